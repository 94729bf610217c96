// The statement classes of the generic client (Tableau and the ODBC tools):
// query execution through the BI client, block reads of the paged query,
// the known retries and the error report.
//
// They live in odbc/ because they derive from the ODBC statement handle; the
// rewriting they call lives below (statement/, sqlparser/), so the link
// graph stays one-way (odbc -> statement -> sqlparser / ksobiee).
#pragma once
#include "core/ErrorInfo.h"
#include "ksobiee/WaitControl.h"
#include "ksobiee/obidefs.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/FetchWait.h"
#include "odbc/RowsHalving.h"
#include "statement/catalog/StatementCatalog.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class BISession;
struct CBIConfigData;

// The statement is the rewriters' catalog lookup (TableMetadataLookup): the
// catalog functions give it its subject-area answers.
class CKSQuorvaneStmt : public CKSodbcStatement, public TableMetadataLookup
{
  public:
    explicit CKSQuorvaneStmt(const std::shared_ptr<CKSodbcConnection>& connection);
    ~CKSQuorvaneStmt() override;

    // Rows per server page: MaxRowsFetched rounded down to a multiple of 100,
    // at least 100; 0 (no paging) with UseWSDLv5.
    uint64_t getRowsPerFetch() override;
    // Row limit: the smaller of TotalRecordsPerReport and the query's own
    // limit (TOP n, LIMIT n), 0 meaning none.
    uint64_t getMaxRows() override;

    // The send step of an execute (kinds 1, 2) and of a block read (kind 0),
    // with the resend without GROUP BY after "[nQSError: 42020]".
    [[nodiscard]] int sendQueryWithRetry(QueryRequest& request, std::wstring& text);
    [[nodiscard]] int sendQueryAsyncWithRetry(QueryRequest& request, std::wstring& text);
    // One server call each.
    [[nodiscard]] int sendSqlQuery(const wchar_t* label, QueryRequest& request, std::wstring& text);
    [[nodiscard]] int sendSqlQueryAsync(const wchar_t* label, QueryRequest& request, std::wstring& text);
    // The next page of the statement's paged query, polling while the server
    // has no rows yet (Note_fetch_wait); -1 with error 8 after the time-out.
    [[nodiscard]] int asyncFetch(QueryRequest& request);

    // QA hooks: with "@PyodbcTestMode" nothing is sent and the regenerated
    // text goes to <data>/QA/PYODBC/modified_queries.xml (a result without
    // columns gets "Dummy_Column_for_QAMode"); with "@PyodbcTestWithOBIEE"
    // the text is recorded after the send.
    Outcome ExecuteSqlQueryQAMode(std::wstring text, ResultSet& resultSet);
    // The QA record of the text as the statement's result: 0, or -1 with the
    // reason in the request's error when the record could not be written.
    [[nodiscard]] int recordForQa(std::wstring text, QueryRequest& request);
    [[nodiscard]] int qaRecordAfterSend(int rc, const std::wstring& text, QueryRequest& request);

    // The rewriters' catalog lookups, answered from the connection's catalog
    // (odbc/CatalogOps.h): the subject area or report the query reads, and a
    // SELECT * on one table answered without the server.
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override;
    Result<bool> handleSelectStar(const std::wstring& text) override;
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override;
    std::wstring catalogName() override;
    // The SQLTablesW and SQLColumnsW answers of this statement class.
    virtual std::unique_ptr<StatementCatalog> catalogListing(CatalogConnection& connection, ResultSet& result,
                                                             StatementCatalogOptions options);

    // Names of the columns the server reported as numeric, in double quotes;
    // block and data requests send them wrapped in
    // { fn convert(..., SQL_DOUBLE) } (ParserQueryRewriter::wrapNumericColumns).
    void collectNumericColumns(ResultSet& resultSet);
    const std::vector<std::wstring>& numericColumns() const { return numericColumns_; }

    // The paged query being read and whether the server has finished it.
    const std::wstring& queryId() const { return queryId_; }
    bool done() const { return done_; }
    // Row limit found in the client's SQL by the rewriters.
    uint64_t maxRows() const { return maxRows_; }
    void setMaxRows(uint64_t value) { maxRows_ = value; }

  protected:
    void resetQueryState() override;
    // The page of the paged query still arriving (PageFeed), if any, and the
    // rows of it the result may take.
    std::shared_ptr<PageFeed> pendingPage_;
    size_t pageRoom_ = 0;
    // The page has ended: the server's query id (when it gave one) and
    // whether the query is finished.
    void pageEnded(const std::wstring& queryId, bool done);
    // The BI client of the owning connection, or null.
    BISession* biClient() const;
    // The outermost GROUP BY removed (the server's "[nQSError: 42020]"
    // rejects some groupings), only where the statement the client wrote
    // keeps its rows without it; the text stays otherwise.
    virtual bool removeGroupByClause(std::wstring& text);

  private:
    // One server call with its trace lines; 0 without a BI client.
    [[nodiscard]] int sendOnce(const wchar_t* label, QueryRequest& request, std::wstring& text, bool paged);
    [[nodiscard]] int sendWithRetry(QueryRequest& request, std::wstring& text, bool paged);

    std::wstring queryId_;
    bool done_ = false;
    uint64_t maxRows_ = 0;
    std::vector<std::wstring> numericColumns_;

  protected:
    // The result's columns as the execute described them: the pages read
    // later are described the same way (a page's schema may name a numeric
    // column that the execute gave as a double).
    std::vector<ColumnInfo> describedColumns_;
};

class CKSQuorvaneStmt2 : public CKSQuorvaneStmt
{
  public:
    using CKSQuorvaneStmt::CKSQuorvaneStmt;
    ~CKSQuorvaneStmt2() override;

    // The one entry through which a statement runs: kind 1 execute (schema),
    // 0 block read (rows from rowOffset), 3 nothing to do. 0 or more on
    // success; negative on failure, with diagnostics where the result has no
    // columns or the failure is -1.
    [[nodiscard]] int ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch) override;
    // More rows of the page still arriving, under the statement's wait
    // control (SQLCancel, the query time-out).
    [[nodiscard]] int continuePage() override;

    // The regular-expression rewriter (statement/RegexQueryRewriter.h); the
    // row limit it finds (TOP n, LIMIT n) becomes the statement's.
    [[nodiscard]] virtual int ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text);
    // The parser-based rewriter (statement/ParserQueryRewriter.h): the same
    // steps on the parse tree, taken at once for texts the regular
    // expressions cannot handle and for the resend after the server rejected
    // the first text; the row limit it finds becomes the statement's.
    [[nodiscard]] virtual int ModifyQueryUsingParser(QueryRequest& request, std::wstring& text);

    // Diagnostic record and failure mail for a failed request; clears the
    // modified text.
    void reportQueryError(ErrorInfo& error, std::wstring& modifiedText);
    // The subject areas of the connection's catalog as far as it is loaded.
    std::vector<std::wstring> knownSubjectAreas();

  protected:
    // The request behind ExecuteSqlQuery: useParser starts with the parser
    // route; retryCounter is the class family's Note_rows_halving counter.
    [[nodiscard]] int runRequest(int kind, uint64_t rowOffset, uint64_t rowsPerFetch, bool useParser,
                                 std::atomic<int32_t>& retryCounter);

  private:
    [[nodiscard]] int sendRequest(int kind, uint64_t rowOffset, uint64_t rowsPerFetch, bool useParser,
                                  std::atomic<int32_t>& retryCounter);
    [[nodiscard]] int rewriteAndSend(QueryRequest& request, std::wstring& working, bool paged);
    // The record of a request whose wait was cancelled (HY008) or timed out (HYT00).
    void reportStoppedWait(const WaitControl& control, const CallTimeout& timeout);

    // Note_fallback_message: the server's refusal of the text route's
    // statement, when the parser route then failed too; reportQueryError
    // posts it as a further record after the one saying what finally failed.
    std::wstring earlierRefusal_;
};
