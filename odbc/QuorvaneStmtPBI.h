// The statement classes of Power BI and Qlik Sense clients, and the driver
// objects that hand them out.
//
// CKSQuorvaneStmt_PBI carries the Power BI text pipeline
// (statement/PowerBIRegexRewriter.h); CKSQuorvaneStmt_PBI_Parser is the class
// a Power BI statement handle has: its own execute operation, catalog answers,
// null-date text and subject-area normalisation. CKSQuorvaneStmt_QLIK_Parser
// differs in its catalog answers and its normalisation (column names kept as
// aliases).
#pragma once
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneStmt.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/rules/SubjectAreaNormaliser.h"

#include <atomic>
#include <memory>

// Note_rows_halving for the Power BI and Qlik statements: their own
// process-wide counter, apart from the generic statements' one.
extern std::atomic<int32_t> pbiSendRetryCounter;

class CKSQuorvaneStmt_PBI : public CKSQuorvaneStmt2
{
  public:
    using CKSQuorvaneStmt2::CKSQuorvaneStmt2;
    ~CKSQuorvaneStmt_PBI() override;

    // The Power BI text pipeline; the row limit it finds (SELECT TOP n)
    // becomes the statement's.
    int ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text) override;

  protected:
    // The subject-area normalisation of this client (Power BI: generated aliases).
    virtual std::unique_ptr<SubjectAreaNormaliser> makeNormaliser(int family) const;
    // The report rewrites of this client, over the connection's catalog.
    virtual std::unique_ptr<PowerBIReportRewrite> makeReportRewrite();
    // Runs the function on the connection's catalog, locked.
    bool withConnectionCatalog(const std::function<void(CatalogConnection&)>& f);
};

class CKSQuorvaneStmt_PBI_Parser : public CKSQuorvaneStmt_PBI
{
  public:
    using CKSQuorvaneStmt_PBI::CKSQuorvaneStmt_PBI;
    ~CKSQuorvaneStmt_PBI_Parser() override;

    // Execute (kinds 1, 2), block read (0) or nothing (3, any other). The
    // parser route runs first only under the QA switch "@UseParser", or after
    // the server rejected the text rules' result.
    [[nodiscard]] int ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch) override;
    // The parser route (statement/PowerBIParserRewriter.h): after the server
    // rejected the text rules' result, when they ask for it, or under
    // "@UseParser". A text that does not parse goes through the text rules.
    int ModifyQueryUsingParser(QueryRequest& request, std::wstring& text) override;
    // NullDateValue when it has exactly 10 characters; "0000-00-00" when it is
    // empty or (logged) of another length.
    std::wstring getNullDate() const override;
    std::unique_ptr<StatementCatalog> catalogListing(CatalogConnection& connection, ResultSet& result,
                                                     StatementCatalogOptions options) override;
};

class CKSQuorvaneStmt_QLIK_Parser : public CKSQuorvaneStmt_PBI_Parser
{
  public:
    using CKSQuorvaneStmt_PBI_Parser::CKSQuorvaneStmt_PBI_Parser;
    ~CKSQuorvaneStmt_QLIK_Parser() override;

    std::unique_ptr<StatementCatalog> catalogListing(CatalogConnection& connection, ResultSet& result,
                                                     StatementCatalogOptions options) override;

  protected:
    std::unique_ptr<SubjectAreaNormaliser> makeNormaliser(int family) const override;
    std::unique_ptr<PowerBIReportRewrite> makeReportRewrite() override;
};

// The driver object of Power BI clients (client types 4 and 5).
class CKSQuorvane_PBI : public CKSQuorvane
{
  public:
    using CKSQuorvane::CKSQuorvane;
    ~CKSQuorvane_PBI() override;
    std::shared_ptr<CKSodbcStatement> AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection) override;
};

// The driver object of Qlik Sense (client type 6).
class CKSQuorvane_QLIK : public CKSQuorvane
{
  public:
    CKSQuorvane_QLIK(int family, int clientType);
    ~CKSQuorvane_QLIK() override;
    std::shared_ptr<CKSodbcStatement> AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection) override;
};
