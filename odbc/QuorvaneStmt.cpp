// The statement classes' execute: rewriting, the send with its retries, the
// block reads of the paged query. The QA hooks, the error report, the fetch
// wait and the rows-halving counter have their own files.
#include "odbc/QuorvaneStmt.h"

#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/SqlLexis.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/RequestKind.h"
#include "ksobiee/WaitControl.h"
#include "odbc/CatalogOps.h"
#include "odbc/ColumnDescriptor.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/SqlState.h"
#include "odbc/TypeTable.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/reports/ReportQueryRewriter.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"
#include "statement/rules/SubjectAreaNormaliser.h"

#include <chrono>
#include <cwctype>

namespace
{
const CBIConfigData& driverSettings()
{
    static const CBIConfigData kDefaults;
    CKSQuorvane* driver = getConnector();
    return driver ? driver->getConfigData() : kDefaults;
}

// A cancel or the query time-out stopped the wait for the server: nothing
// more is sent for this request (Note_wait_control).
bool waitStopped()
{
    const WaitControl* control = currentWaitControl();
    return control && control->stopped();
}

// TRIM, BOTH or SUBSTRING in the code (also inside a longer word: LTRIM);
// never in a literal, a quoted name or a comment.
bool mentionsParserOnlyFunctions(const std::wstring& text)
{
    std::wstring upper = sqllexis::codeOnly(text);
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    return upper.find(L"TRIM") != std::wstring::npos || upper.find(L"BOTH") != std::wstring::npos ||
           upper.find(L"SUBSTRING") != std::wstring::npos;
}
} // namespace

// ---- CKSQuorvaneStmt ----

CKSQuorvaneStmt::CKSQuorvaneStmt(const std::shared_ptr<CKSodbcConnection>& connection) : CKSodbcStatement(connection)
{
    KSLOGF(TL_FUNC, "CKSQuorvaneStmt::CKSQuorvaneStmt", L"%p", this);
    if (CKSQuorvane* driver = getConnector())
        driver->RefreshSettingsIfUpdated();
}

CKSQuorvaneStmt::~CKSQuorvaneStmt()
{
    KSLOGF(TL_FUNC, "CKSQuorvaneStmt::~CKSQuorvaneStmt", L"%p", this);
}

void CKSQuorvaneStmt::resetQueryState()
{
    // A new text or a closed cursor: the next block read starts a new paged
    // query instead of fetching from the last one.
    queryId_.clear();
    done_ = false;
    maxRows_ = 0;
    pendingPage_.reset();
    resultSet().pagePending = false;
    describedColumns_.clear();
}

void CKSQuorvaneStmt::pageEnded(const std::wstring& queryId, bool done)
{
    if (!queryId.empty())
        queryId_ = queryId;
    done_ = done;
}

void CKSQuorvaneStmt::GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record)
{
    statementTableMetaData(*this, text, record);
}

Result<bool> CKSQuorvaneStmt::handleSelectStar(const std::wstring& text)
{
    return statementSelectStar(*this, text);
}

Result<bool> CKSQuorvaneStmt::tableColumnNames(const std::wstring& area, const std::wstring& table,
                                               std::vector<std::wstring>& names)
{
    return statementTableColumns(*this, area, table, names);
}

std::wstring CKSQuorvaneStmt::catalogName()
{
    auto conn = std::dynamic_pointer_cast<CKSQuorvaneConn>(connection());
    return conn ? conn->dataSourceServer() : std::wstring();
}

std::unique_ptr<StatementCatalog> CKSQuorvaneStmt::catalogListing(CatalogConnection& connection, ResultSet& result,
                                                                  StatementCatalogOptions options)
{
    return std::make_unique<StatementCatalog>(connection, result, std::move(options));
}

BISession* CKSQuorvaneStmt::biClient() const
{
    auto conn = std::dynamic_pointer_cast<CKSQuorvaneConn>(connection());
    return conn ? conn->biClient() : nullptr;
}

uint64_t CKSQuorvaneStmt::getRowsPerFetch()
{
    const CBIConfigData& s = driverSettings();
    if (s.UseWSDLv5 == 1)
        return 0;
    if (s.MaxRowsFetched <= 100)
        return 100;
    return s.MaxRowsFetched / 100 * 100;
}

uint64_t CKSQuorvaneStmt::getMaxRows()
{
    const CBIConfigData& s = driverSettings();
    uint64_t limit = s.UseWSDLv5 == 1 ? 0 : s.TotalRecordsPerReport;
    // The smallest of the settings' limit, the query's own (TOP n) and the
    // application's SQL_ATTR_MAX_ROWS; 0 is no limit.
    SQLULEN applicationLimit = 0;
    getIntAttribute(SQL_ATTR_MAX_ROWS, applicationLimit);
    for (const uint64_t other : {maxRows_, static_cast<uint64_t>(applicationLimit)})
        if (other != 0)
            limit = limit == 0 ? other : std::min(limit, other);
    return limit;
}

void CKSQuorvaneStmt::collectNumericColumns(ResultSet& rs)
{
    numericColumns_.clear();
    for (const ColumnInfo& c : rs.columns())
        if (c.serverType == sqltype::NUMERIC)
            numericColumns_.push_back(rewrite::quotedIdentifier(c.name));
}

int CKSQuorvaneStmt::sendOnce(const wchar_t* label, QueryRequest& request, std::wstring& text, bool paged)
{
    BISession* client = biClient();
    if (!client) {
        // Nothing was sent: no answer (and no rows) may stand for one.
        KSLOG(TL_ERROR, paged ? L"sendAsyncSqlQuery(%ws) obiee obj is null" : L"sendSqlQuery(%ws) obiee obj is null",
              label);
        if (request.error && request.error->message.empty())
            request.error->message = L"The statement was not sent: the connection has no session with the BI server";
        return -1;
    }
    // Columns the server reported as numeric at the execute are read as
    // doubles: block and data requests ask for them converted.
    if ((request.kind == REQUEST_BLOCK_READ || request.kind == REQUEST_DATA) && !numericColumns_.empty())
        ParserQueryRewriter::wrapNumericColumns(text, numericColumns_);
    request.sqlText = &text;
    KSLOG(TL_INFO, paged ? L"stmt:%p, sendSqlQueryAsync(%ws)" : L"stmt:%p, sendSqlQuery(%ws)", this, label);
    KSLOGBLOCK(TL_INFO, L"    -->Query", text);
    const auto start = std::chrono::steady_clock::now();
    ErrorInfo local;
    const int rc = paged ? client->executeSqlQueryPaged(request)
                         : client->executeSqlQuerySync(text, request.kind, *request.resultSet,
                                                       request.error ? *request.error : local, *request.options);
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    KSLOG(TL_INFO,
          paged ? L"stmt:%p, sendSqlQueryAsync(%ws) --> completed in %lld seconds"
                : L"stmt:%p, sendSqlQuery(%ws) --> completed in %lld seconds",
          this, label, seconds);
    return rc;
}

int CKSQuorvaneStmt::sendSqlQuery(const wchar_t* label, QueryRequest& request, std::wstring& text)
{
    const int rc = sendOnce(label, request, text, false);
    if (request.kind == REQUEST_SCHEMA)
        collectNumericColumns(*request.resultSet);
    return rc;
}

int CKSQuorvaneStmt::sendSqlQueryAsync(const wchar_t* label, QueryRequest& request, std::wstring& text)
{
    if (!biClient())
        return sendOnce(label, request, text, true);
    int rc = sendOnce(label, request, text, true);
    if (rc >= 0) {
        KSLOG(TL_INFO2, L"QueryID created: %ws", request.queryId);
        queryId_ = request.queryId;
        done_ = request.done;
    }
    if (rc == 2 && !done_)
        rc = asyncFetch(request);
    if (request.kind == REQUEST_SCHEMA)
        collectNumericColumns(*request.resultSet);
    return rc;
}

int CKSQuorvaneStmt::asyncFetch(QueryRequest& request)
{
    if (done_) {
        // The server has said the query is finished: the data has ended.
        request.resultSet->rows().clear();
        return 0;
    }
    if (request.rowsPerFetch == 0)
        return 0;
    BISession* client = biClient();
    if (!client) {
        KSLOG(TL_ERROR, L"asyncFetch: obiee obj is null");
        return 0;
    }
    const int64_t limitSeconds = static_cast<int64_t>(driverSettings().httpTimeout) * 60;
    const int64_t start = fetchWaitNowSeconds();
    int rc = 2;
    for (;;) {
        rc = client->fetchNextPage(request);
        const int64_t t = fetchWaitNowSeconds();
        KSLOG(TL_INFO2, L"asyncFetch: QueryID[%ws] fetched %d rows", request.queryId,
              static_cast<int>(request.resultSet->rows().size()));
        if (rc != 2) {
            if (rc >= 0)
                done_ = request.done;
            return rc;
        }
        if (t - start >= limitSeconds)
            break;
        fetchWaitSleepSeconds(5);
        if (WaitControl* control = currentWaitControl(); control && control->shouldStop()) {
            KSLOG(TL_INFO, L"asyncFetch: QueryID[%ws] the wait for rows was stopped", request.queryId);
            return -1;
        }
        KSLOG(TL_INFO2, L"asyncFetch: No data received. Retrying after 5 secs");
    }
    // A time-out is a failure of the read, not a short result.
    if (request.error)
        request.error->SetError(8);
    KSLOG(TL_ERROR, L"asyncFetch: Waiting time exceeded. But no data received.");
    done_ = request.done;
    return -1;
}

int CKSQuorvaneStmt::sendWithRetry(QueryRequest& request, std::wstring& text, bool paged)
{
    const AppConstants& app = getAppConstants();
    int rc = 0;
    if (request.options->skipSend) {
        rc = 0;
    } else if (app.qaSwitch(L"@PyodbcTestMode")) {
        rc = recordForQa(text, request);
    } else {
        rc = paged ? sendSqlQueryAsync(L"ExecuteSqlQuery", request, text)
                   : sendSqlQuery(L"ExecuteSqlQuery", request, text);
        if (app.qaSwitch(L"@PyodbcTestWithOBIEE"))
            rc = qaRecordAfterSend(rc, text, request);
        ErrorInfo* error = request.error;
        if (rc < 0 && error && error->codeText == L"OY6IVZ6M" &&
            error->detailMessages.find(L"[nQSError: 42020]") != std::wstring::npos) {
            if (removeGroupByClause(text)) {
                *error = ErrorInfo();
                const wchar_t* label = L"ExecuteSqlQuery - after removing groupby";
                rc = paged ? sendSqlQueryAsync(label, request, text) : sendSqlQuery(label, request, text);
            } else {
                // Without its GROUP BY the query would give other rows: the
                // user is told so, with the server's own word after it.
                error->detailMessages = std::wstring(rewrite::kGroupByGrainMessage) + L" " + error->detailMessages;
            }
        }
    }
    // A SELECT * the server answered without columns may be answered from
    // the catalog when the settings let it through. A failure of the server
    // stands: the catalog's columns are no answer to it.
    if (driverSettings().SuppressSelectStar == 0 && rc >= 0 && request.resultSet->columns().empty() && !waitStopped()) {
        const Result<bool> answered = handleSelectStar(text);
        if (!answered) {
            if (request.error && request.error->message.empty())
                request.error->message = answered.reason();
            return -1;
        }
        return answered.value() ? 0 : -1;
    }
    return rc;
}

int CKSQuorvaneStmt::sendQueryWithRetry(QueryRequest& request, std::wstring& text)
{
    return sendWithRetry(request, text, false);
}

int CKSQuorvaneStmt::sendQueryAsyncWithRetry(QueryRequest& request, std::wstring& text)
{
    return sendWithRetry(request, text, true);
}

bool CKSQuorvaneStmt::removeGroupByClause(std::wstring& text)
{
    return ParserQueryRewriter::removeGroupByClause(text, queryText());
}

// ---- CKSQuorvaneStmt2 ----

CKSQuorvaneStmt2::~CKSQuorvaneStmt2() = default;

namespace
{
// The rewriters' view of the statement for one request: its catalog lookups,
// the subject-area normalisation and the parser-based rewrites, with the
// driver's client family and settings.
struct StatementRewriters {
    explicit StatementRewriters(CKSQuorvaneStmt& stmt)
        : family(getConnector() ? getConnector()->family() : CLIENT_FAMILY_TABLEAU), lookup(stmt), normaliser(family),
          parser(family, ParserRewriteSettings::fromConfig(driverSettings()), stmt.maxRows(), &lookup, &normaliser),
          reports(kssqlparser::conditionWithoutWhere(driverSettings().WhereCondition))
    {
    }
    int family;
    TableMetadataLookup& lookup;
    SubjectAreaNormaliser normaliser;
    ParserQueryRewriter parser;
    ReportTableRewrite reports;
};
} // namespace

int CKSQuorvaneStmt2::ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text)
{
    CKSQuorvane* driver = getConnector();
    StatementRewriters rewriters(*this);
    RegexQueryRewriter rewriter(rewriters.family, driver ? driver->clientType() : 0,
                                RewriteSettings::fromConfig(driverSettings()), maxRows(), &rewriters.lookup,
                                &rewriters.normaliser, &rewriters.reports, &rewriters.parser);
    const int rc = rewriter.ModifyQueryUsingRegex(request, text);
    setMaxRows(rewriter.maxRows());
    return rc;
}

int CKSQuorvaneStmt2::ModifyQueryUsingParser(QueryRequest& request, std::wstring& text)
{
    StatementRewriters rewriters(*this);
    const int rc = rewriters.parser.ModifyQueryUsingParser(request, text);
    setMaxRows(rewriters.parser.maxRows());
    return rc;
}

// Note_fallback_message: when the server refused the text route's statement
// and the parser route then fails as well (the driver refuses to rewrite it,
// or the server refuses the second text), the user is told what finally
// failed and why: the first refusal is set aside before the parser route
// runs, so that its reason, or the server's answer to the second text, is
// the error; the first refusal follows as a further record. Only when the
// second attempt failed without a word is the first refusal the error.
int CKSQuorvaneStmt2::rewriteAndSend(QueryRequest& request, std::wstring& working, bool paged)
{
    int rc = 0;
    ErrorInfo firstRefusal;
    bool fellBack = false;
    if (!request.useParser) {
        rc = ModifyQueryUsingRegex(request, working);
        if (rc >= 0) {
            rc = paged ? sendQueryAsyncWithRetry(request, working) : sendQueryWithRetry(request, working);
            if (rc < 0 && !(request.error && isTransportFailure(*request.error)) && !waitStopped()) {
                // The server rejected the regular-expression result: the
                // parser-based rewrite starts again from the client's text.
                request.useParser = true;
                working = queryText();
                if (request.error) {
                    firstRefusal = *request.error;
                    *request.error = ErrorInfo();
                    fellBack = true;
                }
            }
        }
        if (!request.useParser)
            return rc;
    }
    rc = ModifyQueryUsingParser(request, working);
    if (rc >= 0)
        rc = paged ? sendQueryAsyncWithRetry(request, working) : sendQueryWithRetry(request, working);
    if (fellBack && rc < 0) {
        ErrorInfo& last = *request.error;
        const bool said = !last.message.empty() || !last.detailMessages.empty() || !last.codeText.empty() ||
                          last.definition != nullptr;
        if (!said) {
            last = firstRefusal;
        } else {
            const auto words = [](const ErrorInfo& e) {
                return !e.detailMessages.empty() ? e.detailMessages : !e.message.empty() ? e.message : e.codeText;
            };
            // The same refusal twice is said once.
            if (words(firstRefusal) != words(last))
                earlierRefusal_ = words(firstRefusal);
        }
    }
    return rc;
}

int CKSQuorvaneStmt2::ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch)
{
    KSLOGF(TL_FUNC2, "CKSQuorvaneStmt2::ExecuteSqlQuery", L"");
    if (!hasQuery() || queryText().empty())
        return -1;
    const AppConstants& app = getAppConstants();
    const bool useParser = (app.qaMode() && app.qaSwitch(L"@UseParser")) || mentionsParserOnlyFunctions(queryText());
    return runRequest(kind, rowOffset, rowsPerFetch, useParser, sendRetryCounter);
}

namespace
{
// Note_wait_control: SQLCancel from another thread and the query time-out
// stop the wait for the server's answer.
struct StatementWait {
    explicit StatementWait(CKSodbcStatement& stmt) : timeout(stmt.boundCallWait(control)) {}
    WaitControl control;
    CallTimeout timeout;
};
} // namespace

int CKSQuorvaneStmt2::runRequest(int kind, uint64_t rowOffset, uint64_t rowsPerFetch, bool useParser,
                                 std::atomic<int32_t>& retryCounter)
{
    StatementWait wait(*this);
    ScopedWaitControl scope(wait.control);
    const int rc = sendRequest(kind, rowOffset, rowsPerFetch, useParser, retryCounter);
    if (rc < 0 && wait.control.stopped())
        reportStoppedWait(wait.control, wait.timeout);
    return rc;
}

int CKSQuorvaneStmt2::continuePage()
{
    ResultSet& rs = resultSet();
    const std::shared_ptr<PageFeed> page = pendingPage_;
    if (!page) {
        rs.pagePending = false;
        return 0;
    }
    StatementWait wait(*this);
    ScopedWaitControl scope(wait.control);
    ErrorInfo error;
    const PageFeed::Pull pulled = page->pull(rs.rows(), pageRoom_, error);
    if (pulled == PageFeed::Pull::rows)
        return 0;
    rs.pagePending = false;
    pendingPage_.reset();
    if (pulled == PageFeed::Pull::end) {
        KSLOG(TL_INFO2, L"stmt:%p, page complete: %I64u rows", this, static_cast<uint64_t>(rs.rows().size()));
        pageEnded(page->queryId(), page->done());
        return 0;
    }
    // A page that broke off is an error at the row where it did: the rows
    // before it were handed out, none after it is.
    if (wait.control.stopped()) {
        reportStoppedWait(wait.control, wait.timeout);
    } else {
        KSLOG(TL_ERROR, L"    Error: [%ws][%ws]", error.codeText, error.message);
        std::wstring text = queryText();
        reportQueryError(error, text);
    }
    return -1;
}

void CKSQuorvaneStmt2::reportStoppedWait(const WaitControl& control, const CallTimeout& timeout)
{
    clearDiagnostics();
    const uint64_t timeoutSeconds = static_cast<uint64_t>(timeout.seconds);
    if (control.cancelled) {
        KSLOG(TL_INFO, L"stmt:%p, the request was cancelled", this);
        postDiagMessage(diagnostics(), SqlState::OperationCanceled,
                        L"The statement was cancelled while it waited for the BI server; the connection can be used "
                        L"again");
    } else if (timeout.connection) {
        KSLOG(TL_INFO, L"stmt:%p, the connection time-out of %I64u seconds expired", this, timeoutSeconds);
        addDiagState(diagnostics(), L"HYT01",
                     L"The BI server did not answer within the connection time-out of " +
                         std::to_wstring(timeoutSeconds) +
                         L" seconds (SQL_ATTR_CONNECTION_TIMEOUT); the statement can be run again");
    } else {
        KSLOG(TL_INFO, L"stmt:%p, the query time-out of %I64u seconds expired", this, timeoutSeconds);
        postDiagMessage(diagnostics(), SqlState::TimeoutExpired,
                        L"The BI server did not answer within the query time-out of " +
                            std::to_wstring(timeoutSeconds) +
                            L" seconds (SQL_ATTR_QUERY_TIMEOUT); the statement can be run again");
    }
}

int CKSQuorvaneStmt2::sendRequest(int kind, uint64_t rowOffset, uint64_t rowsPerFetch, bool useParser,
                                  std::atomic<int32_t>& retryCounter)
{
    QueryOptions options;
    ErrorInfo error;
    QueryRequest request;
    request.kind = kind;
    request.options = &options;
    request.rowOffset = rowOffset;
    request.rowsPerFetch = rowsPerFetch;
    if (kind == REQUEST_BLOCK_READ)
        options.ksidFirstRow = resultSet().firstRowOfBlock;
    request.done = done();
    request.queryId = queryId();
    request.resultSet = &resultSet();
    request.error = &error;
    std::wstring working = queryText();
    request.useParser = useParser;
    earlierRefusal_.clear();

    int rc = 0;
    if (kind == REQUEST_NONE)
        return 0;
    // Note_request_failure: a request of the execute that got no answer (the
    // catalog look-up before the query, the query, a page) ends the execute's
    // requests, and is what the execute reports, whatever the steps after it
    // made of the missing answer.
    ScopedRequestFailureNote unanswered;
    pendingPage_.reset();
    resultSet().pagePending = false;
    if (kind == REQUEST_SCHEMA || kind == REQUEST_DATA) {
        rc = rewriteAndSend(request, working, false);
    } else if (kind == REQUEST_BLOCK_READ) {
        for (;;) {
            if (!queryId().empty())
                rc = asyncFetch(request);
            else
                rc = rewriteAndSend(request, working, true);
            if (!takeRowsHalvingRetry(error.codeText == L"ILQWWCUT" && rc == -1, retryCounter))
                break;
            request.rowsPerFetch /= 2;
            resultSet().rowsPerBlock = request.rowsPerFetch;
            KSLOG(TL_INFO, L"Updated rows to fetch after C-Runtime error : [%d],[%d]",
                  static_cast<int>(request.rowsPerFetch), static_cast<int>(request.rowsPerFetch));
            error = ErrorInfo();
            working = queryText();
        }
    }

    ResultSet& rs = resultSet();
    if (kind == REQUEST_BLOCK_READ && rc >= 0) {
        // A page of the server's size may run past the row limit: the rows
        // beyond it are not part of the result.
        const uint64_t room = rs.rowLimit == 0 ? UINT64_MAX : (rs.rowLimit > rowOffset ? rs.rowLimit - rowOffset : 0);
        if (rs.rows().size() > room)
            rs.rows().resize(static_cast<size_t>(room));
        if (request.pendingPage) {
            // The page is still arriving: its rows come as they are fetched.
            pendingPage_ = std::move(request.pendingPage);
            pageRoom_ = room >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(room);
            rs.pagePending = true;
        }
    }
    request.pendingPage.reset();
    // A stopped wait is reported by the execute (reportStoppedWait).
    if (rc < 0 && waitStopped()) {
        rs.rows().clear();
        return rc;
    }
    if (options.ignored)
        return rc;
    if (rc < 0 && unanswered.failure() && !isTransportFailure(error) && !isLinkLostFailure(error)) {
        const RequestFailure& lost = *unanswered.failure();
        error = lost.error;
        // A refusal says what it was for (the folder of the walk, the
        // report), as a catalog call's message does.
        if (lost.refused && !lost.subject.empty() && error.message.find(lost.subject) == std::wstring::npos)
            error.message = L"The BI server's answer to #" + lost.operation + L" about [" + lost.subject + L"]: " +
                            (error.message.empty() ? std::wstring(L"no reason given") : error.message);
    }
    if (rs.columns().empty()) {
        KSLOG(TL_ERROR, L"    Error: [%ws][%ws]", error.codeText, error.message);
        reportQueryError(error, working);
        return -1;
    }
    KSLOG(TL_INFO, L"    Table:  ColSize[%I64u] rowSize[%I64u]", static_cast<uint64_t>(rs.columns().size()),
          static_cast<uint64_t>(rs.rows().size()));
    if (kind == REQUEST_BLOCK_READ && !describedColumns_.empty() && describedColumns_.size() == rs.columns().size()) {
        // One description per column for the result's whole life: the
        // execute's, whatever the page's schema says.
        rs.columns() = describedColumns_;
    } else {
        const std::shared_ptr<CKSodbcConnection> conn = connection();
        const ColumnOrigin origin = queryOrigin(queryText(), conn ? conn->getCurrentCatalog() : std::wstring());
        for (ColumnInfo& column : rs.columns()) {
            setTypeAttributes(column);
            fillDescriptorFields(column, origin);
            KSLOG(TL_INFO2, L"    Col: [%ws][type:%d]", column.name, column.sqlType);
        }
        if (kind == REQUEST_SCHEMA)
            describedColumns_ = rs.columns();
    }
    // Every failure is reported: a page that did not arrive is never the
    // end of the data.
    if (rc < 0) {
        reportQueryError(error, working);
        return rc;
    }
    // The client is told that its SELECT * got the columns and no rows.
    if (options.selectStarAnswered && kind != REQUEST_BLOCK_READ)
        postDiagMessage(diagnostics(), SqlState::GeneralWarning, rewrite::kSelectStarAnsweredMessage);
    // And that its SELECT TOP 1 * got the columns and no row.
    else if (options.topOneStarSchemaOnly)
        postDiagMessage(diagnostics(), SqlState::GeneralWarning, rewrite::kTopOneStarSchemaMessage);
    return rc;
}
