// The driver object: one per process, owner of every environment handle.
#pragma once
#include "core/CBIConfig.h"
#include "core/ClientKinds.h"
#include "odbc/BISession.h"
#include "odbc/DsnCatalogInfo.h"
#include "odbc/Handles.h"
#include "statement/catalog/DsnCatalogStore.h"

#include <chrono>
#include <memory>
#include <string>

class CKSodbc
{
  public:
    CKSodbc(int family, int clientType);
    virtual ~CKSodbc();
    CKSodbc(const CKSodbc&) = delete;
    CKSodbc& operator=(const CKSodbc&) = delete;

    // New handles, registered with their parent; null when allocation failed.
    virtual std::shared_ptr<CKSodbcEnv> AllocEnvObj() = 0;
    virtual std::shared_ptr<CKSodbcConnection> AllocConnObj(const std::shared_ptr<CKSodbcEnv>& environment) = 0;
    virtual std::shared_ptr<CKSodbcStatement> AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection) = 0;
    // Takes a freed environment out of the driver's map.
    std::shared_ptr<CKSodbcEnv> releaseEnv(const HandleBase* environment) { return environments_.remove(environment); }

    const std::wstring& GetDriverName() const;
    const std::wstring& GetDriverVersion() const;
    // Adds, configures or removes a data source (ConfigDSNW); true on success.
    virtual bool configDSN(void* window, int request, const std::wstring& driver, const std::wstring& attributes) = 0;

    int family() const { return family_; }
    int clientType() const { return clientType_; }
    // Power BI and Qlik clients get their own answers in several places.
    bool isPowerBIOrQlik() const { return isPowerBIOrQlikFamily(family_); }

  protected:
    HandleMap<CKSodbcEnv>& environments() { return environments_; }

  private:
    int family_;
    int clientType_;
    HandleMap<CKSodbcEnv> environments_;
};

class CKSQuorvane : public CKSodbc
{
  public:
    CKSQuorvane(int family, int clientType);
    ~CKSQuorvane() override;

    std::shared_ptr<CKSodbcEnv> AllocEnvObj() override;
    std::shared_ptr<CKSodbcConnection> AllocConnObj(const std::shared_ptr<CKSodbcEnv>& environment) override;
    std::shared_ptr<CKSodbcStatement> AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection) override;
    bool configDSN(void* window, int request, const std::wstring& driver, const std::wstring& attributes) override;

    // Opens the trace log and loads the settings.
    void InitDriver();
    // Reloads the settings and applies them to the main trace log.
    void ApplyLogSettings();
    // Saves the settings and applies them; the save's result.
    [[nodiscard]] int SaveSettings();
    // Re-applies the settings when the settings file changed since loaded.
    void RefreshSettingsIfUpdated();

    // The values a new BI client is built with (driver settings).
    BISessionOptions biSessionOptions(bool useSso, const std::wstring& ssoProvider) const;

    CBIConfig& settings() { return config_; }
    const CBIConfigData& getConfigData() const { return config_.getSettings(); }

    // Catalog lookups: the process-wide catalog of the connection's data
    // source, server and user (loaded once, from the cache file or the
    // server), the named subject area added when the server has it; the
    // connection's catalog is topped up by copy. A failure says why (the
    // list not given, the named area listed but not described); otherwise
    // the caller looks the name up in its catalog afterwards.
    Outcome GetSubjectArea(SubjectAreaSource& client, DsnCatalogInfo& record, const std::wstring& name);
    // The same for reports and folders; refresh loads the list and walks the
    // folders again. 1 when the walk's bounds left folders out; -1 when the
    // walk was stopped or lost a request (the caller's wait control and
    // failure note say which).
    // failure, when given, gets why a failed lookup failed when no request
    // of the server did (DsnCatalogStore's ConnectionCatalog::failure).
    [[nodiscard]] int GetReportsList(ReportSource& client, DsnCatalogInfo& record, const std::wstring& name,
                                     bool refresh, std::wstring* failure = nullptr);
    DsnCatalogStore& catalogStore() { return catalogStore_; }
    // Logs off the session of every connection still connected, within the
    // deadline (CKSQuorvaneConn::closeForExit).
    void closeOpenSessions(std::chrono::steady_clock::time_point deadline);

  private:
    CBIConfig config_;
    DsnCatalogStore catalogStore_;
};

// The process's driver object, built on first call (null after teardown).
CKSQuorvane* getConnector();
// Opens the main trace log in <data>/logs (level mask 287 until the settings
// are applied).
void initMainTraceLog();
// Destroys the driver object and every handle it owns (library unload).
void releaseConnector();

// Note_exit_close: every session the driver logged on is logged off by the
// last disconnect or, for connections the application left open, when the
// process exits or the library is unloaded. The close is an exit handler
// registered once, by the first connect that logged on: exit handlers run in
// the reverse order of their registration, so it runs before the destruction
// of everything built until then, which holds what a logoff uses (the HTTP
// library's global state from the first request, the trace log, the shared
// tables). The library's teardown runs it too (unload without exit); it runs
// once. The sessions are logged off at once, each on its own thread, so a
// server that does not answer holds no other server's logoff. It keeps
// within kExitCloseSeconds in all (its waits for locks other processes hold
// too, and it never starts the session service), each session within its
// connection time-out or kCloseAtFreeSeconds, never logs on again, and from
// its start every connect is refused.
void armSessionCloseAtExit();
void closeSessionsAtExit();
// The exit close has started: no connect logs on any more.
bool sessionsClosedForExit();
constexpr int kExitCloseSeconds = 10;
