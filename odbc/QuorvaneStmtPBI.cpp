/*
 * Joins Power BI and Qlik statement handles to the query rewriters and catalog answers of their
 * client. A driver object's AllocStmtObj creates the statement, ExecuteSqlQuery passes a request
 * on to runRequest, and the two ModifyQuery methods build a fresh rewriter for each call from the
 * driver's family and settings. The row limit goes into the rewriter through maxRows() and comes
 * back through setMaxRows(). Qlik inherits both pipelines and replaces just the objects they are
 * built from, through virtual factory methods.
 */
#include "odbc/QuorvaneStmtPBI.h"

#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TraceLog.h"
#include "odbc/QuorvaneConn.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/tools/PowerBICatalog.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIParserRewriter.h"
#include "statement/tools/PowerBIRegexRewriter.h"

// Starts at 1 because takeRowsHalvingRetry grants a retry only from a value above 0.
std::atomic<int32_t> pbiSendRetryCounter{1};

namespace
{

const CBIConfigData& settingsOfDriver()
{
    // Static because a reference to it is returned and must stay valid after the call.
    static const CBIConfigData kDefaults;
    CKSQuorvane* driver = getConnector();
    return driver ? driver->getConfigData() : kDefaults;
}

// Without a driver object the family is Power BI's, for Qlik statements too.
int familyOfDriver()
{
    CKSQuorvane* driver = getConnector();
    return driver ? driver->family() : CLIENT_FAMILY_POWERBI;
}

// The generic parser route with the Power BI count of distinct KSID values.
class PowerBIParserFallback : public ParserQueryRewriter
{
  public:
    using ParserQueryRewriter::ParserQueryRewriter;
    void modifyQueryforCount(std::wstring& text) override { PowerBIRegexRewriter::modifyQueryforCount(text); }
};

} // namespace

// ---- CKSQuorvaneStmt_PBI ----

CKSQuorvaneStmt_PBI::~CKSQuorvaneStmt_PBI() = default;

std::unique_ptr<SubjectAreaNormaliser> CKSQuorvaneStmt_PBI::makeNormaliser(int family) const
{
    return std::make_unique<PowerBINormaliser>(family);
}

// Builds the text rewriter with the parser route as its fallback, runs it on the text in place and
// hands back its result code. The factory methods are virtual, so a Qlik statement runs this same
// code with its own normaliser and report rewrites.
int CKSQuorvaneStmt_PBI::ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text)
{
    const int family = familyOfDriver();
    const ParserRewriteSettings settings = ParserRewriteSettings::fromConfig(settingsOfDriver());
    std::unique_ptr<SubjectAreaNormaliser> normaliser = makeNormaliser(family);
    // The rewriters receive raw pointers to the normaliser, the reports and this parser. Keep
    // these locals declared before the rewriter that uses them: destruction runs in reverse order,
    // so they outlive it.
    PowerBIParserFallback parser(family, settings, maxRows(), this, normaliser.get());
    std::unique_ptr<PowerBIReportRewrite> reports = makeReportRewrite();
    PowerBIRegexRewriter rewriter(family, settings, maxRows(), this, normaliser.get(), reports.get(), &parser);
    const int rc = rewriter.ModifyQueryUsingRegex(request, text);
    // Done whatever rc is, so a failed rewrite also writes its row limit back to the statement.
    setMaxRows(rewriter.maxRows());
    return rc;
}

// The callback captures this, so the returned object must not be used after the statement is gone.
// Both pipelines keep it as a local of one call.
std::unique_ptr<PowerBIReportRewrite> CKSQuorvaneStmt_PBI::makeReportRewrite()
{
    return std::make_unique<PowerBIReportRewrite>(
        kssqlparser::conditionWithoutWhere(settingsOfDriver().WhereCondition),
        [this](const std::function<void(CatalogConnection&)>& f) { return withConnectionCatalog(f); });
}

// Returns false without calling f when the connection is gone or is not a CKSQuorvaneConn; true
// says only that f ran, not that it found anything.
bool CKSQuorvaneStmt_PBI::withConnectionCatalog(const std::function<void(CatalogConnection&)>& f)
{
    // This shared pointer keeps the connection alive while f runs. It is declared before the lock,
    // so the mutex is released before the connection can be destroyed.
    std::shared_ptr<CKSodbcConnection> owner = connection();
    auto* conn = dynamic_cast<CKSQuorvaneConn*>(owner.get());
    if (!conn)
        return false;
    // std::timed_mutex is not recursive: f must not come back into this method on the same thread.
    std::lock_guard<std::timed_mutex> lock(conn->catalogMutex());
    f(*conn);
    return true;
}

// ---- CKSQuorvaneStmt_PBI_Parser ----

CKSQuorvaneStmt_PBI_Parser::~CKSQuorvaneStmt_PBI_Parser() = default;

int CKSQuorvaneStmt_PBI_Parser::ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt_PBI_Parser::ExecuteSqlQuery");
    if (!hasQuery() || queryText().empty())
        return -1;
    const AppConstants& app = getAppConstants();
    // The switch is looked up only in QA mode; otherwise useParser is false.
    const bool useParser = app.qaMode() && app.qaSwitch(L"@UseParser");
    return runRequest(kind, rowOffset, rowsPerFetch, useParser, pbiSendRetryCounter);
}

// Runs the parser rewriter and gives it a callback into ModifyQueryUsingRegex for texts that the
// text rules must handle. That nested call builds its own normaliser and reports.
int CKSQuorvaneStmt_PBI_Parser::ModifyQueryUsingParser(QueryRequest& request, std::wstring& text)
{
    const int family = familyOfDriver();
    std::unique_ptr<SubjectAreaNormaliser> normaliser = makeNormaliser(family);
    bool textRules = false;
    std::unique_ptr<PowerBIReportRewrite> reports = makeReportRewrite();
    PowerBIParserRewriter parser(family, ParserRewriteSettings::fromConfig(settingsOfDriver()), maxRows(), this,
                                 normaliser.get(), reports.get(), [this, &textRules](QueryRequest& r, std::wstring& t) {
                                     // Set before the call, so the flag holds even when the text
                                     // rules fail. Without it, the parser's own row limit would be
                                     // written over the one they stored, for example over the 10
                                     // of a SELECT TOP 10.
                                     textRules = true;
                                     return ModifyQueryUsingRegex(r, t);
                                 });
    const int rc = parser.ModifyQueryUsingParser(request, text);
    // The text rules set the row limit themselves.
    if (!textRules)
        setMaxRows(parser.maxRows());
    return rc;
}

std::wstring CKSQuorvaneStmt_PBI_Parser::getNullDate() const
{
    static const std::wstring kZeroDate = L"0000-00-00";
    const std::wstring& value = settingsOfDriver().NullDateValue;
    // Only the length is checked, not the digits: "1900-01-01" has 10 characters and is returned,
    // while "1900-1-1" has 8 and is logged and replaced. An empty value is replaced without a log
    // line.
    if (value.size() == 10)
        return value;
    if (!value.empty())
        KSLOG(TL_ERROR, L"Invalid Null date in config file. Reset to default null date:%ws", kZeroDate);
    return kZeroDate;
}

std::unique_ptr<StatementCatalog> CKSQuorvaneStmt_PBI_Parser::catalogListing(CatalogConnection& connection,
                                                                             ResultSet& result,
                                                                             StatementCatalogOptions options)
{
    return std::make_unique<PowerBICatalog>(connection, result, std::move(options));
}

// ---- CKSQuorvaneStmt_QLIK_Parser ----

CKSQuorvaneStmt_QLIK_Parser::~CKSQuorvaneStmt_QLIK_Parser() = default;

std::unique_ptr<SubjectAreaNormaliser> CKSQuorvaneStmt_QLIK_Parser::makeNormaliser(int family) const
{
    return std::make_unique<QlikNormaliser>(family);
}

std::unique_ptr<StatementCatalog> CKSQuorvaneStmt_QLIK_Parser::catalogListing(CatalogConnection& connection,
                                                                              ResultSet& result,
                                                                              StatementCatalogOptions options)
{
    return std::make_unique<QlikCatalog>(connection, result, std::move(options));
}

// Takes the same condition and locked catalog access as the Power BI version; only the class
// created differs.
std::unique_ptr<PowerBIReportRewrite> CKSQuorvaneStmt_QLIK_Parser::makeReportRewrite()
{
    return std::make_unique<QlikReportRewrite>(
        kssqlparser::conditionWithoutWhere(settingsOfDriver().WhereCondition),
        [this](const std::function<void(CatalogConnection&)>& f) { return withConnectionCatalog(f); });
}

// ---- driver objects ----

namespace
{
template <class Statement>
std::shared_ptr<CKSodbcStatement> allocateStatement(const std::shared_ptr<CKSodbcConnection>& connection)
{
    auto stmt = makeHandle<Statement>(connection);
    stmt->createDescriptors();
    // Added last, so that the connection's list receives a statement that already has its
    // descriptors.
    connection->statements().add(stmt);
    return stmt;
}
} // namespace

CKSQuorvane_PBI::~CKSQuorvane_PBI() = default;

std::shared_ptr<CKSodbcStatement> CKSQuorvane_PBI::AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection)
{
    KSFUNC(TL_FUNC3, "CKSQuorvane_PBI::AllocStmtObj");
    return allocateStatement<CKSQuorvaneStmt_PBI_Parser>(connection);
}

CKSQuorvane_QLIK::CKSQuorvane_QLIK(int family, int clientType) : CKSQuorvane(family, clientType)
{
    KSFUNC(TL_FUNC, "CKSQuorvane_QLIK::CKSQuorvane_QLIK");
}

CKSQuorvane_QLIK::~CKSQuorvane_QLIK()
{
    KSFUNC(TL_FUNC, "CKSQuorvane_QLIK::~CKSQuorvane_QLIK");
}

std::shared_ptr<CKSodbcStatement> CKSQuorvane_QLIK::AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection)
{
    KSFUNC(TL_FUNC3, "CKSQuorvane_QLIK::AllocStmtObj");
    return allocateStatement<CKSQuorvaneStmt_QLIK_Parser>(connection);
}
