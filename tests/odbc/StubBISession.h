// A BI client stand-in for connect tests: accepts one password and records
// the requests a real client would send ("#logon", "#getSessionEnvironment",
// "#logoff") in a file named by QV_STUB_LOG, one per line.
//
// QV_STUB_PASSWORD: the accepted password ("pwd" when unset).
#pragma once
#include "odbc/BISession.h"

class StubBISession : public BISession {
public:
    explicit StubBISession(const BISessionOptions& options) : options_(options) {}
    int logonWithCredentials(const std::wstring& server, const std::wstring& port, const std::wstring& user,
                             const std::wstring& password, LogonError& error) override;
    int getSessionEnvironment(std::wstring& version) override;
    int logoff() override;
    std::wstring biServer() const override { return server_; }

    const BISessionOptions& options() const { return options_; }

private:
    BISessionOptions options_;
    std::wstring server_;
    bool loggedOn_ = false;
};
