#include "odbc/CatalogOps.h"

#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/WaitControl.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/QuorvaneStmt.h"
#include "odbc/SqlState.h"
#include "odbc/TypeTable.h"
#include "statement/catalog/ParameterColumns.h"
#include "statement/catalog/StatementCatalog.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace
{

// Note_catalog_labels: every column of a catalog result gets its describe
// fields, whatever the client.
void describeColumns(ResultSet& result)
{
    for (ColumnInfo& column : result.columns())
        setTypeAttributes(column);
}

SQLRETURN finish(CKSodbcStatement& stmt, int kind)
{
    describeColumns(stmt.resultSet());
    stmt.beginResult(kind, false);
    return SQL_SUCCESS;
}

StatementCatalogOptions catalogOptions(const CKSodbcStatement& stmt)
{
    StatementCatalogOptions options;
    SQLULEN metadataId = SQL_FALSE;
    options.identifierArguments = stmt.getIntAttribute(SQL_ATTR_METADATA_ID, metadataId) && metadataId == SQL_TRUE;
    CKSQuorvane* driver = getConnector();
    options.ignoreEmptyTables = !driver || driver->getConfigData().IgnoreEmptyTables != 0;
    options.ignoreCatalogName = !driver || driver->getConfigData().IgnoreCatalogName;
    options.fillTypeAttributes = [](ColumnInfo& column) { setTypeAttributes(column); };
    return options;
}

// Runs a catalog answer over the statement's connection, with the
// connection's catalog locked: two statements of one connection may list at
// once on two threads, and loading replaces the catalog they share. False
// without a connection of this driver.
template <class Answer> bool withCatalog(CKSodbcStatement& stmt, Answer&& answer)
{
    std::shared_ptr<CKSodbcConnection> owner = stmt.connection();
    auto* connection = dynamic_cast<CKSQuorvaneConn*>(owner.get());
    if (!connection)
        return false;
    std::lock_guard<std::timed_mutex> lock(connection->catalogMutex());
    // The statement class chooses the answers (Power BI and Qlik have their own).
    auto* engine = dynamic_cast<CKSQuorvaneStmt*>(&stmt);
    std::unique_ptr<StatementCatalog> listing =
        engine ? engine->catalogListing(*connection, stmt.resultSet(), catalogOptions(stmt))
               : std::make_unique<StatementCatalog>(*connection, stmt.resultSet(), catalogOptions(stmt));
    answer(*listing);
    return true;
}

} // namespace

namespace
{
// What the catalog asked for with a request, in the user's words.
std::wstring requestedItems(const std::wstring& operation)
{
    static const std::pair<const wchar_t*, const wchar_t*> items[] = {
        {L"getSubjectAreas", L"the list of subject areas"},
        {L"describeSubjectArea", L"the tables of a subject area"},
        {L"describeTable", L"the columns of a table"},
        {L"getItemInfo", L"the catalog's folders and reports"},
        {L"getSubItems", L"the catalog's folders and reports"},
        {L"generateReportSQL", L"the columns of a report"},
        {L"executeXMLQuery", L"the columns of a report"},
        {L"executeSQLQuery", L"the columns of a report"},
        {L"getPromptedFilters", L"the columns of a report"},
        {L"logon", L"a new session"},
    };
    for (const auto& item : items) {
        if (operation == item.first)
            return item.second;
    }
    return L"the answer to " + operation;
}

// A catalog request without an answer, as the query's is reported: no answer
// within the BI client's time-out (httpTimeout) is ODBC's connection time-out
// (HYT01), a server lost since the logon a communication link failure
// (08S01). The message says what was asked for and what failed where.
void reportUnansweredRequest(CKSodbcStatement& stmt, const RequestFailure& lost)
{
    const ErrorInfo& error = lost.error;
    if (lost.refused) {
        // The server answered, with a refusal: the answer would lack what it
        // refused, so the call fails with the server's reason and names what
        // is missing (a folder of the catalog walk, a report).
        const std::wstring reason = !error.message.empty() ? error.message : L"no reason given";
        const std::wstring what = lost.subject.empty()
                                      ? requestedItems(lost.operation)
                                      : requestedItems(lost.operation) +
                                            (lost.operation == L"getSubItems" ? L" of folder [" : L" of [") +
                                            lost.subject + L"]";
        const std::wstring message = L"The BI server refused " + what + L": " + reason +
                                     L"; nothing of the answer is kept, and the next call asks again";
        KSLOG(TL_ERROR, L"stmt:%p, catalog request %ws was refused: %ws", &stmt, lost.operation, message);
        postDiagMessage(stmt.diagnostics(), SqlState::GeneralError, message, 3);
        return;
    }
    const std::wstring where = !error.failedWhere.empty() ? error.failedWhere
                               : !error.message.empty()   ? error.message
                                                          : L"no answer from the BI server";
    const std::wstring what = lost.subject.empty() ? requestedItems(lost.operation)
                                                   : requestedItems(lost.operation) + L" of [" + lost.subject + L"]";
    const std::wstring message = L"The BI server did not give " + what + L" (" + where + L")";
    KSLOG(TL_ERROR, L"stmt:%p, catalog request %ws got no answer: %ws", &stmt, lost.operation, where);
    if (isTimeoutFailure(error))
        addDiagState(stmt.diagnostics(), L"HYT01", message, 3);
    else if (isLinkLostFailure(error)) {
        addDiagState(stmt.diagnostics(), L"08S01", message, 3);
        if (const std::shared_ptr<CKSodbcConnection> conn = stmt.connection())
            conn->markConnectionDead();
    } else
        postDiagMessage(stmt.diagnostics(), SqlState::GeneralError, message, 3);
}

// Runs the answer on the statement's catalog with the statement's waits in
// force: SQLCancel from another thread and its time-outs stop the catalog's
// requests to the BI server (control tells whether they did). Returns the
// time-out that bounds them.
template <class Answer> CallTimeout withCatalogWaits(CKSodbcStatement& stmt, WaitControl& control, Answer&& answer)
{
    const CallTimeout bound = stmt.boundCallWait(control);
    ScopedWaitControl scope(control);
    withCatalog(stmt, std::forward<Answer>(answer));
    return bound;
}

// A catalog result: its columns stand even when the statement's connection is
// not one of this driver's; the answer adds the rows.
// An answer of -1 (the BI server gave no catalog) is an error with a record,
// not an empty list the client would take for an empty catalog.
template <class Answer>
SQLRETURN catalogResult(CKSodbcStatement& stmt, int kind, void (*populate)(ResultSet&), Answer&& answer)
{
    ResultSet& result = stmt.resultSet();
    result.resetResultRows();
    populate(result);
    int rc = 0;
    std::wstring failure;
    bool truncated = false;
    std::vector<std::wstring> warnings;
    // Note_wait_control: SQLCancel from another thread and the query
    // time-out stop the catalog's waits for the BI server, as they stop an
    // execute's. A list whose requests were stopped is not complete: it is
    // an error, and the next call asks the server again.
    WaitControl control;
    // Note_request_failure: the first request that got no answer ends the
    // catalog's requests; the list built without its answer is not given.
    ScopedRequestFailureNote unanswered;
    const CallTimeout bound = withCatalogWaits(stmt, control, [&](StatementCatalog& listing) {
        rc = answer(listing);
        failure = listing.failureMessage();
        truncated = listing.catalogTruncated();
        warnings = listing.warnings();
    });
    const SQLULEN timeout = bound.seconds;
    if (control.stopped()) {
        stmt.closeCursor();
        if (control.cancelled) {
            KSLOG(TL_INFO, L"stmt:%p, the catalog request was cancelled", &stmt);
            postDiagMessage(stmt.diagnostics(), SqlState::OperationCanceled,
                            L"The catalog function was cancelled while it waited for the BI server; the connection "
                            L"can be used again");
        } else if (bound.connection) {
            KSLOG(TL_INFO, L"stmt:%p, the connection time-out of %I64u seconds expired in a catalog function", &stmt,
                  static_cast<uint64_t>(timeout));
            addDiagState(stmt.diagnostics(), L"HYT01",
                         L"The BI server did not answer the catalog function within the connection time-out of " +
                             std::to_wstring(timeout) +
                             L" seconds (SQL_ATTR_CONNECTION_TIMEOUT); it can be called again");
        } else {
            KSLOG(TL_INFO, L"stmt:%p, the query time-out of %I64u seconds expired in a catalog function", &stmt,
                  static_cast<uint64_t>(timeout));
            postDiagMessage(stmt.diagnostics(), SqlState::TimeoutExpired,
                            L"The BI server did not answer the catalog function within the query time-out of " +
                                std::to_wstring(timeout) +
                                L" seconds (SQL_ATTR_QUERY_TIMEOUT); it can be called again");
        }
        return SQL_ERROR;
    }
    if (const RequestFailure* lost = unanswered.failure()) {
        stmt.closeCursor();
        reportUnansweredRequest(stmt, *lost);
        return SQL_ERROR;
    }
    if (rc < 0) {
        stmt.closeCursor();
        if (failure.empty())
            postDiagMessage(stmt.diagnostics(), SqlState::GeneralError,
                            L"The BI server did not give the list of subject areas");
        else
            postDiagMessage(stmt.diagnostics(), SqlState::GeneralError, failure, 3);
        return SQL_ERROR;
    }
    const SQLRETURN done = finish(stmt, kind);
    if (truncated && done == SQL_SUCCESS) {
        // The answer stands, but the client learns that it is not whole.
        addDiagState(stmt.diagnostics(), L"01000",
                     L"The report list is incomplete: the catalog walk reached its bound of folders or levels "
                     L"below its start folders, and further folders were not read");
        return SQL_SUCCESS_WITH_INFO;
    }
    if (!warnings.empty() && done == SQL_SUCCESS) {
        // The rest stands; the client learns what was left out and why.
        for (const std::wstring& warning : warnings)
            addDiagState(stmt.diagnostics(), L"01000", warning);
        return SQL_SUCCESS_WITH_INFO;
    }
    return done;
}
} // namespace

SQLRETURN catalogTables(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                        const std::wstring& table, const std::wstring& type, CatalogArgsGiven given)
{
    return catalogResult(stmt, RESULT_TABLE_LIST, populateResultTableInfo, [&](StatementCatalog& listing) {
        return listing.getTableInfo(given.catalog ? catalog.c_str() : nullptr, given.schema ? schema.c_str() : nullptr,
                                    given.table ? table.c_str() : nullptr, type.c_str());
    });
}

SQLRETURN catalogColumns(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                         const std::wstring& table, const std::wstring& column, CatalogArgsGiven given)
{
    return catalogResult(stmt, RESULT_CATALOG_LIST, populateResultColInfo, [&](StatementCatalog& listing) {
        if (given.emptyColumnPattern)
            return 0; // the column list without rows: no column has an empty name
        return listing.getColumnInfo(given.catalog ? catalog.c_str() : nullptr, given.schema ? schema.c_str() : nullptr,
                                     given.table ? table.c_str() : nullptr, column.c_str());
    });
}

SQLRETURN catalogStatistics(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                            const std::wstring& table, CatalogArgsGiven given)
{
    return catalogResult(stmt, RESULT_CATALOG_LIST, populateStatisticsInfo, [&](StatementCatalog& listing) {
        return listing.getStatisticsInfo(given.catalog ? catalog.c_str() : nullptr,
                                         given.schema ? schema.c_str() : nullptr, table.c_str());
    });
}

SQLRETURN catalogEmptyList(CKSodbcStatement& stmt, EmptyCatalogList list)
{
    ResultSet& result = stmt.resultSet();
    result.resetResultRows();
    switch (list) {
    case EmptyCatalogList::PrimaryKeys:
        populatePrimaryKeyInfo(result);
        break;
    case EmptyCatalogList::ForeignKeys:
        populateForeignKeyInfo(result);
        KSLOG(TL_INFO, L"Col size = [%d]", static_cast<int>(result.columns().size()));
        break;
    case EmptyCatalogList::SpecialColumns:
        populateSpecialColumnsInfo(result);
        break;
    case EmptyCatalogList::TablePrivileges:
        populateTablePrivilegesInfo(result);
        break;
    case EmptyCatalogList::ColumnPrivileges:
        populateColumnPrivilegesInfo(result);
        break;
    case EmptyCatalogList::Procedures:
        populateProceduresInfo(result);
        break;
    case EmptyCatalogList::ProcedureColumns:
        populateProcedureColumnsInfo(result);
        break;
    }
    return finish(stmt, RESULT_CATALOG_LIST);
}

void statementTableMetaData(CKSodbcStatement& stmt, const std::wstring& text, SubjectAreaInfo& record)
{
    withCatalog(stmt, [&](StatementCatalog& listing) { listing.GetTableMetaData(text, record); });
}

Result<bool> statementTableColumns(CKSodbcStatement& stmt, const std::wstring& area, const std::wstring& table,
                                   std::vector<std::wstring>& names)
{
    Result<bool> known = Result<bool>::success(false);
    withCatalog(stmt, [&](StatementCatalog& listing) { known = listing.tableColumnNames(area, table, names); });
    return known;
}

bool statementMarkerColumn(CKSodbcStatement& stmt, const std::wstring& text, size_t markerAt, ColumnInfo& column)
{
    // The catalog's requests wait as a catalog function's do (cancel, time-outs).
    WaitControl control;
    ScopedRequestFailureNote unanswered;
    bool found = false;
    withCatalogWaits(stmt, control, [&](StatementCatalog& listing) {
        found = paramcolumns::markerColumn(
            text, markerAt,
            [&](const std::wstring& area, const std::wstring& table, std::vector<ColumnInfo>& columns) {
                return listing.tableColumnTypes(area, table, columns);
            },
            column);
    });
    if (control.stopped() || unanswered.failure()) {
        KSLOG(TL_INFO, L"stmt:%p, the catalog gave no column for a parameter marker", &stmt);
        return false;
    }
    return found;
}

Result<bool> statementSelectStar(CKSodbcStatement& stmt, const std::wstring& text)
{
    Result<bool> answered = Result<bool>::success(false);
    if (!withCatalog(stmt, [&](StatementCatalog& listing) { answered = listing.handleSelectStar(text); }))
        stmt.resultSet().resetResultRows();
    return answered;
}
