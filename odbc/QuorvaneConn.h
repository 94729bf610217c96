// The product's connection: connect sequence, disconnect, catalog loading and
// the connection's data-source record (with its catalog) and BI client.
#pragma once
#include "odbc/BISession.h"
#include "odbc/CKSodbcConnection.h"
#include "odbc/DSNinfo.h"
#include "odbc/DsnCatalogInfo.h"
#include "statement/catalog/CatalogConnection.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sys/types.h>

class CKSQuorvaneConn : public CKSodbcConnection, public CatalogConnection
{
  public:
    explicit CKSQuorvaneConn(const std::shared_ptr<CKSodbcEnv>& environment, DsnStore& store = odbcIniStore());
    ~CKSQuorvaneConn() override;

    // Parses the connection string into the record, merges ODBC.INI, logs on
    // and gives the output connection string. 0 on success; negative with
    // a diagnostic record on the handle otherwise. family: the driver
    // object's client family.
    [[nodiscard]] int connectToDBServer(void* window, const std::wstring& input, int completion, int family,
                                        std::wstring& output);
    // Logs off (the BI client is kept for a later connect). -1 without a BI
    // client. The wait for the server's answer is bounded by
    // SQL_ATTR_CONNECTION_TIMEOUT when the application set one; problem
    // then says what was not answered in time (empty otherwise).
    [[nodiscard]] int disConnectToDBServer(std::wstring* problem = nullptr);
    // The process exits, or the library is unloaded, with this connection
    // still connected: its session is logged off as the last disconnect
    // would (a shared session only at its last use in the machine), the
    // whole close ending by `deadline` and nothing logged on again. A
    // connection still busy in a call on another thread at the deadline is
    // left, and so is a session this process only inherited by fork (the
    // process that logged it on ends it).
    void closeForExit(std::chrono::steady_clock::time_point deadline);

    std::wstring getCurrentCatalog() const override;
    // SERVER without its user information.
    std::wstring shownServer() const;
    std::wstring getDataSourceName() const override { return dsn_.DSN; }
    std::wstring getUserName() const override { return dsn_.UID; }
    std::wstring getServerName() const override { return shownServer(); }
    std::wstring getDbmsVersion() const override { return serverVersion_; }
    bool isConnected() const override { return connected_; }

    const DSNinfo& dsnInfo() const { return dsn_; }
    BISession* biClient() const { return biClient_.get(); }

    // ---- catalog loading (the statements' table listing) ----
    // The reports and folders of the name ("%" and "" the list only; a
    // trailing "%", and then a leading one, is dropped) when the data source
    // shows reports; nothing otherwise. refresh reloads the list. true.
    [[nodiscard]] bool loadReports(const std::wstring& name, bool refresh);
    // The subject-area list and the named subject area (same trimming). true.
    [[nodiscard]] bool loadSubjectArea(const std::wstring& name);
    // loadReports or loadSubjectArea, by the data source's ShowReports. true.
    [[nodiscard]] bool loadCatalog(const std::wstring& name, bool refresh) override;
    CatalogMap& catalog() override { return dsn_.catalog; }
    const FolderList& folders() const { return dsn_.folders; }
    std::wstring dataSourceServer() const override { return shownServer(); }
    bool showReports() const override { return dsn_.showReportsOn(); }
    Outcome getTables(SubjectAreaInfo& entry, ErrorInfo& why) override;
    [[nodiscard]] int updateReportsData(SubjectAreaInfo& entry, ErrorInfo& why) override;
    Outcome serverListsSubjectArea(const std::wstring& name, bool& listed) override;
    std::wstring currentCatalog() const override { return getCurrentCatalog(); }
    std::wstring dataSourceSchemas() const override { return dsn_.Schemas; }
    void setDataSourceSchemas(const std::wstring& schemas) override { dsn_.Schemas = schemas; }
    bool catalogTruncated() const override { return reportsTruncated_; }
    std::vector<std::wstring> goneFolders() const override { return dsn_.goneFolders; }
    std::wstring catalogFailure() const override { return catalogFailure_; }
    // Held by a statement's catalog answer for its whole length: statements of
    // one connection share its catalog, and loading replaces it.
    std::timed_mutex& catalogMutex() { return catalogMutex_; }

  private:
    // The longest wait for the logoff of a connection freed while connected
    // (its connection time-out when shorter).
    static constexpr int kCloseAtFreeSeconds = 5;
    std::chrono::seconds closeAtFreeLimit() const;
    // Why a session is closed, which names its time limit in messages.
    enum class CloseReason { Disconnect, Freed, Exit };
    // Ends the running call and logs off (the disconnect's work). A limit of 0
    // waits without bound. At exit the wait for a call still running on
    // another thread stays within the limit too.
    [[nodiscard]] int closeSession(std::chrono::milliseconds limit, CloseReason reason, std::wstring* problem);

    std::timed_mutex catalogMutex_;
    std::unique_ptr<BISession> biClient_;
    DsnCatalogInfo dsn_;
    bool connected_ = false;
    // The process that logged the session on: a child forked with the
    // connection open never logs it off.
    std::atomic<pid_t> ownerPid_{0};
    bool reportsTruncated_ = false; // the last report list load left folders out
    std::wstring catalogFailure_;   // why the last catalog load failed
    // The version the BI server reported at logon (empty when it did not).
    std::wstring serverVersion_;
};
