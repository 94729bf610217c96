/*
 * Stands in for the BI client behind createBISession, so connecting and querying can be tested
 * without a server. A logon checks its arguments, records the attempt and compares the password;
 * success sets the flag that lets logoff write its line. Query calls go to one process-wide
 * StubQueries object if installed, otherwise to the BISession base.
 */
#include "StubBISession.h"

#include "core/TextHelpers.h"

#include <cstdlib>
#include <fstream>

namespace
{
void record(const std::string& line)
{
    // Looked up on every call, so a test can switch files between calls; unset or empty turns
    // recording off.
    const char* path = std::getenv("QV_STUB_LOG");
    if (!path || !*path)
        return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

std::wstring acceptedPassword()
{
    const char* p = std::getenv("QV_STUB_PASSWORD");
    return p ? utf8ToWideLenient(p) : std::wstring(L"pwd");
}
} // namespace

int StubBISession::logonWithCredentials(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                                        const std::wstring& password, LogonError& error)
{
    if (server.empty() || port.empty()) {
        error = {1, 1, L"Unknown failure"};
        return -1;
    }
    if (user.empty() || password.empty()) {
        error = {3, 4, L"OBIEE authentication failure. An invalid User Name or Password was entered."};
        return -1;
    }
    // Recorded before the password check: a wrong password still leaves a line, empty arguments do
    // not.
    record("#logon " + wideToUtf8Lenient(server) + ":" + wideToUtf8Lenient(port) + " " + wideToUtf8Lenient(user));
    if (password != acceptedPassword()) {
        error = {3, 4, L"OBIEE authentication failure. An invalid User Name or Password was entered."};
        return -1;
    }
    server_ = L"http://" + server;
    loggedOn_ = true;
    return 0;
}

int StubBISession::getSessionEnvironment(std::wstring& version)
{
    record("#getSessionEnvironment");
    version = L"12.2.1.4.0";
    return 0;
}

int StubBISession::logoff(ErrorInfo&)
{
    // Logging off twice, or without a logon, succeeds and records nothing.
    if (!loggedOn_)
        return 0;
    record("#logoff");
    loggedOn_ = false;
    return 0;
}

namespace
{
StubQueries* installedQueries = nullptr;
} // namespace

void setStubQueries(StubQueries* queries)
{
    // The pointer is borrowed: the caller keeps the object alive until it installs another or
    // nullptr.
    installedQueries = queries;
}

int StubBISession::executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                                       QueryOptions& options)
{
    if (!installedQueries)
        return BISession::executeSqlQuerySync(query, kind, resultSet, error, options);
    return installedQueries->sync(query, kind, resultSet, error, options);
}

int StubBISession::executeSqlQueryPaged(QueryRequest& request)
{
    return installedQueries ? installedQueries->paged(request) : BISession::executeSqlQueryPaged(request);
}

int StubBISession::fetchNextPage(QueryRequest& request)
{
    return installedQueries ? installedQueries->next(request) : BISession::fetchNextPage(request);
}

std::unique_ptr<BISession> createBISession(const BISessionOptions& options)
{
    return std::make_unique<StubBISession>(options);
}
