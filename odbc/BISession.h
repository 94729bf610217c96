// The seam between a connection and its BI client.
//
// The connect sequence needs four things of the BI client: log on with the
// data source's server, port, user and password; ask for the session
// environment (the server version); log off; and name the BI server. The
// driver library supplies createBISession (odbc/BISessionFactory.cpp wraps
// the SOAP client); test drivers link their own.
#pragma once
#include "ksobiee/obidefs.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class SubjectAreaSource;
class ReportSource;

// What a failed logon reports: the error table's code, its diagnostic kind
// (4 = authentication, see DiagRecord.h) and the message for the user.
struct LogonError {
    int32_t code = 0;
    int32_t diagCode = 1;
    std::wstring message;
    bool timedOut = false; // the logon got no answer within the time-out
};

// Values the connect sequence hands to a new BI client.
struct BISessionOptions {
    int32_t httpTimeoutMinutes = 5;
    uint64_t maxAnswerMB = 1024; // the most one answer may hold, MiB
    bool ignoreInvalidCert = false;
    bool useSso = false;
    std::wstring ssoProvider;
    std::wstring whereCondition = L"(1=2)";
    std::wstring whereExclusion;
    bool useWsdlV5 = false;
};

class BISession
{
  public:
    virtual ~BISession() = default;

    // Catalog requests of the connection's catalog loading. A client without
    // them answers null and leaves tables as they are: its catalog stays empty.
    // The subject-area and report requests the driver's catalog store makes.
    virtual SubjectAreaSource* subjectAreaSource() { return nullptr; }
    virtual ReportSource* reportSource() { return nullptr; }
    // The entry's tables, described by the server on first use
    // (SubjectAreaInfo::getTables): a success, or the failure with the reason
    // (the server's error as it came in why).
    virtual Outcome getTables(SubjectAreaInfo& entry, bool showFolder, ErrorInfo& why) { return Outcome::success(); }
    // Loads a report's SQL and columns into its entry: 0, or negative with
    // the server's reason in why.
    [[nodiscard]] virtual int updateReportsData(SubjectAreaInfo& entry, ErrorInfo& why) { return 0; }

    // 0 when logged on; negative with error filled otherwise.
    [[nodiscard]] virtual int logonWithCredentials(const std::wstring& server, const std::wstring& port,
                                                   const std::wstring& user, const std::wstring& password,
                                                   LogonError& error) = 0;
    // The server's version text; 0 or negative.
    [[nodiscard]] virtual int getSessionEnvironment(std::wstring& version) = 0;
    // 0, or the failing result of the logoff request with why filled (the
    // server's refusal, or the request that got no answer).
    [[nodiscard]] virtual int logoff(ErrorInfo& why) = 0;
    // From now on nothing but the logoff goes to the server, and the client
    // does not log on again by itself (a disconnect, before it waits for the
    // connection's running call).
    virtual void beginClose() {}
    // The BI server text in use (the current catalog).
    virtual std::wstring biServer() const = 0;

    // Query calls of the statement engine, as the BI client defines them:
    // a synchronous query (schema or data by request kind), a paged query
    // (request.queryId and request.done set by the client) and the next page
    // of it. A client without query support answers -1 with error code 9.
    [[nodiscard]] virtual int executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet,
                                                  ErrorInfo& error, QueryOptions& options);
    [[nodiscard]] virtual int executeSqlQueryPaged(QueryRequest& request);
    [[nodiscard]] virtual int fetchNextPage(QueryRequest& request);
};

// Builds the BI client of a connection; null when none can be built.
std::unique_ptr<BISession> createBISession(const BISessionOptions& options);
