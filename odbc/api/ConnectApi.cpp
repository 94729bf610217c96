// Connect and disconnect.
#include "core/FileHelpers.h"
#include "core/SharedSegment.h"
#include "core/TextHelpers.h"
#include "odbc/DSNinfo.h"
#include "odbc/Dispatch.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/StatementOps.h"

namespace
{
SQLRETURN connect(CKSodbcConnection& base, const std::wstring& input, SQLSMALLINT completion, SQLWCHAR* out,
                  SQLSMALLINT outChars, SQLSMALLINT* outLength)
{
    auto& conn = static_cast<CKSQuorvaneConn&>(base);
    CKSQuorvane* driver = getConnector();
    const int family = driver ? driver->family() : CLIENT_FAMILY_TABLEAU;
    std::wstring output;
    const int result = conn.connectToDBServer(nullptr, input, completion, family, output);
    if (result != 0) {
        if (conn.diagnostics().empty())
            throw OdbcError(SqlState::UnableToConnect);
        return SQL_ERROR;
    }
    SQLRETURN rc =
        writeOutText(conn.diagnostics(), output, out, outChars, lengthUnitOf("SQLDriverConnectW"), outLength);
    // A client's process has no window: a trace the user asked for that
    // keeps nothing is said to the application, once per connect, and
    // never fails it.
    if (TraceLog* log = mainTraceLog) {
        const std::wstring problem = log->tracingProblem();
        if (!problem.empty()) {
            postDiagMessage(conn.diagnostics(), SqlState::GeneralWarning,
                            L"Tracing is on, but this program's trace lines are not kept: " + problem + L".");
            rc = SQL_SUCCESS_WITH_INFO;
        }
    }
    // A sessions folder or table that is not the user's own is never used:
    // the user learns here, not only in the log, why every program of theirs
    // logs on by itself.
    // A data folder that is not the user's own keeps nothing of theirs either
    // (no log, the metadata cache in memory only): one record says both.
    const std::string refused = sharedSegmentRefusal(kSessionSegmentName);
    const std::string folder = userFolderProblem();
    if (!refused.empty() || !folder.empty()) {
        std::wstring said;
        if (folder.empty())
            said = L"The BI session of this connection is not shared with this user's other programs: " +
                   utf8ToWideLenient(refused);
        else if (!refused.empty())
            said = L"The BI session of this connection is not shared with this user's other programs, and its trace "
                   L"log and metadata cache are not kept: " +
                   utf8ToWideLenient(folder);
        else
            said = L"The trace log and metadata cache of this connection are not kept: " + utf8ToWideLenient(folder);
        postDiagMessage(conn.diagnostics(), SqlState::GeneralWarning, said + L".");
        rc = SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC handle, SQLHWND window, SQLWCHAR* inString, SQLSMALLINT inLength,
                                              SQLWCHAR* outString, SQLSMALLINT outChars, SQLSMALLINT* outLength,
                                              SQLUSMALLINT completion)
{
    return callOdbc<CKSodbcConnection>(
        SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
            if (!isValidLength(inLength) || outChars < 0) {
                throw OdbcError(SqlState::InvalidLength);
            }
            const std::wstring input = fromSqlW(inString, inLength, L"the connection string");
            KSLOGF(TL_FUNC, "SQLDriverConnectW", L"hdbc:%p, hwnd:%p, connStr:%ws, fDriverCompletion:%d", handle, window,
                   maskConnectionString(input), completion);
            KSLOGF(TL_FUNC, "SQLDriverConnectW", L"hdbc:%p, hwnd:%p, inLen:%d, outStr:%p, outStrLen:%d", handle, window,
                   inLength, outString, outChars);
            return connect(conn, input, static_cast<SQLSMALLINT>(completion), outString, outChars, outLength);
        });
}

QV_EXPORT SQLRETURN SQL_API SQLConnectW(SQLHDBC handle, SQLWCHAR* server, SQLSMALLINT serverLength, SQLWCHAR* user,
                                        SQLSMALLINT userLength, SQLWCHAR* password, SQLSMALLINT passwordLength)
{
    KSLOGF(TL_FUNC, "SQLConnectW", L"hdbc: %p", handle);
    return callOdbc<CKSodbcConnection>(
        SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
            if (!isValidLength(serverLength) || !isValidLength(userLength) || !isValidLength(passwordLength)) {
                throw OdbcError(SqlState::InvalidLength);
            }
            // The same connect as SQLDriverConnectW without prompting. An
            // empty user name or password is no value: the data source's
            // own keys are used then.
            const std::wstring uid = fromSqlW(user, userLength, L"the user name");
            const std::wstring pwd = fromSqlW(password, passwordLength, L"the password");
            std::wstring input = L"DSN=" + connectionValue(fromSqlW(server, serverLength, L"the data source name"));
            if (!uid.empty())
                input += L";UID=" + connectionValue(uid);
            if (!pwd.empty())
                input += L";PWD=" + connectionValue(pwd);
            return connect(conn, input, uid.empty() || pwd.empty() ? SQL_DRIVER_COMPLETE : SQL_DRIVER_NOPROMPT, nullptr,
                           0, nullptr);
        });
}

QV_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC handle)
{
    KSLOGF(TL_FUNC, "SQLDisconnect", L"Handle:%p", handle);
    return callOdbc<CKSodbcConnection>(
        SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& base) -> SQLRETURN {
            auto& conn = static_cast<CKSQuorvaneConn&>(base);
            const bool hadClient = conn.biClient() != nullptr;
            std::wstring problem;
            const int result = conn.disConnectToDBServer(&problem);
            if (hadClient && result != 0) {
                // The connection is closed all the same; the server keeps the
                // session until it times out.
                postDiag(conn.diagnostics(), SqlState::DisconnectError,
                         problem.empty() ? L"the BI server did not confirm the logoff" : problem, result);
                return SQL_SUCCESS_WITH_INFO;
            }
            return SQL_SUCCESS;
        });
}

// The native text is the text with the ODBC escapes an execution reads
// itself put as it sends them (nativeSqlText).
QV_EXPORT SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC handle, SQLWCHAR* inText, SQLINTEGER inLength, SQLWCHAR* outText,
                                          SQLINTEGER outChars, SQLINTEGER* outLength)
{
    KSLOGF(TL_FUNC, "SQLNativeSqlW", L"hdbc:%p", handle);
    return callOdbc<CKSodbcConnection>(
        SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
            if (!inText)
                throw OdbcError(SqlState::InvalidNullPointer);
            if (!isValidLength(inLength) || outChars < 0)
                throw OdbcError(SqlState::InvalidLength);
            return writeOutText(conn.diagnostics(), nativeSqlText(fromSqlW(inText, inLength, L"the statement text")),
                                outText, outChars, lengthUnitOf("SQLNativeSqlW"), outLength);
        });
}

// SQLBrowseConnect is not exported: browsing needs a dialogue of attribute
// lists the driver does not hold, and a function the driver has not is one
// the Driver Manager neither offers (SQLGetFunctions) nor passes on (IM001).
// Applications connect with SQLDriverConnectW.
