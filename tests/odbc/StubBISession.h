// A BI client stand-in for connect tests: accepts one password and records
// the requests a real client would send ("#logon", "#getSessionEnvironment",
// "#logoff") in a file named by QV_STUB_LOG, one per line.
//
// QV_STUB_PASSWORD: the accepted password ("pwd" when unset).
#pragma once
#include "odbc/BISession.h"

class StubBISession : public BISession
{
  public:
    explicit StubBISession(const BISessionOptions& options) : options_(options) {}
    int logonWithCredentials(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                             const std::wstring& password, LogonError& error) override;
    int getSessionEnvironment(std::wstring& version) override;
    int logoff(ErrorInfo& why) override;
    std::wstring biServer() const override { return server_; }
    int executeSqlQuerySync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                            QueryOptions& options) override;
    int executeSqlQueryPaged(QueryRequest& request) override;
    int fetchNextPage(QueryRequest& request) override;

    const BISessionOptions& options() const { return options_; }

  private:
    BISessionOptions options_;
    std::wstring server_;
    bool loggedOn_ = false;
};

// Scripted answers to the statement engine's query calls, installed by unit
// tests (none installed: the calls fail as a client without query support).
class StubQueries
{
  public:
    virtual ~StubQueries() = default;
    virtual int sync(const std::wstring& query, int kind, ResultSet& resultSet, ErrorInfo& error,
                     QueryOptions& options) = 0;
    virtual int paged(QueryRequest& request) = 0;
    virtual int next(QueryRequest& request) = 0;
};
void setStubQueries(StubQueries* queries);
