#include "odbc/KSQuorvane.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "odbc/ClientDetection.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/QuorvaneStmt.h"
#include "odbc/QuorvaneStmtPBI.h"
#include "platform/Platform.h"

#include <odbcinst.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace
{
std::mutex connectorMutex;
CKSQuorvane* connector = nullptr;
bool connectorReleased = false;
// Note_exit_close: set when the exit close starts (never cleared).
std::atomic<bool> exitCloseStarted{false};
std::atomic<bool> exitCloseArmed{false};

// The main trace log's level mask until the settings say otherwise.
constexpr uint64_t kDefaultLogLevel = 287;
} // namespace

// ---- CKSodbc ----

CKSodbc::CKSodbc(int family, int clientType) : family_(family), clientType_(clientType) {}

CKSodbc::~CKSodbc()
{
    environments_.clear();
}

const std::wstring& CKSodbc::GetDriverName() const
{
    static const std::wstring name = L"Quorvane Driver";
    return name;
}

const std::wstring& CKSodbc::GetDriverVersion() const
{
    static const std::wstring version = L"5.12.0";
    return version;
}

// ---- CKSQuorvane ----

CKSQuorvane::CKSQuorvane(int family, int clientType) : CKSodbc(family, clientType)
{
    KSLOGF(TL_FUNC, "CKSQuorvane::CKSQuorvane", L"(%p) appType:%d", this, clientType);
}

CKSQuorvane::~CKSQuorvane()
{
    KSFUNC(TL_FUNC, "CKSQuorvane::~CKSQuorvane");
    environments().clear();
}

std::shared_ptr<CKSodbcEnv> CKSQuorvane::AllocEnvObj()
{
    auto env = makeHandle<CKSQuorvaneEnv>();
    environments().add(env);
    return env;
}

std::shared_ptr<CKSodbcConnection> CKSQuorvane::AllocConnObj(const std::shared_ptr<CKSodbcEnv>& environment)
{
    auto conn = makeHandle<CKSQuorvaneConn>(environment);
    environment->connections().add(conn);
    return conn;
}

std::shared_ptr<CKSodbcStatement> CKSQuorvane::AllocStmtObj(const std::shared_ptr<CKSodbcConnection>& connection)
{
    auto stmt = makeHandle<CKSQuorvaneStmt2>(connection);
    stmt->createDescriptors();
    connection->statements().add(stmt);
    return stmt;
}

namespace
{
// Saves the record; a refusal goes to the installer's error queue, where the
// caller of SQLConfigDataSource reads why with SQLInstallerError. What the
// file cannot hold is refused first, then a value the connect refuses (a
// data source stored so would never connect): nothing is written then.
bool savedOrPosted(DSNinfo& record, const AttributeMap& given)
{
    std::wstring error;
    if (record.checkForIni(error) == 0) {
        const std::wstring problem = record.valueProblem(given, false);
        if (!problem.empty()) {
            error = problem + L"; nothing was written.";
            KSLOG(TL_ERROR, L"configDSN - [%ws]", error);
        } else if (record.SaveDSNinfo(error) == 0) {
            return true;
        }
    }
    if (!error.empty())
        SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, wideToUtf8Lenient(error).c_str());
    return false;
}
} // namespace

bool CKSQuorvane::configDSN(void* window, int request, const std::wstring& driver, const std::wstring& attributes)
{
    KSLOGF(TL_FUNC, "CKSQuorvane::configDSN", L"request:%d, driver:%ws, attr:%ws", request, driver,
           maskConnectionString(attributes));
    // A value the connect would refuse or drop is refused here, before
    // anything is written: the caller learns why from SQLInstallerError.
    auto refuse = [](const std::wstring& why) {
        const std::wstring text = why + L"; nothing was written.";
        KSLOG(TL_ERROR, L"configDSN - [%ws]", text);
        SQLPostInstallerError(ODBC_ERROR_INVALID_KEYWORD_VALUE, wideToUtf8Lenient(text).c_str());
        return false;
    };
    const ConnectionStringReading reading = readConnectionString(attributes);
    if ((request == ODBC_ADD_DSN || request == ODBC_CONFIG_DSN) && !reading.refusal.empty())
        return refuse(reading.refusal);
    DSNinfo record;
    record.setAttributes(&driver, reading.attributes);
    record.setRequest(request);
    std::wstring error;
    switch (request) {
    case ODBC_REMOVE_DSN: {
        // Only this driver's data source of exactly that name, and only one
        // that exists in odbc.ini as it stands whole; the reason of a refusal
        // goes to the installer's error queue.
        if (!removeThisDriversDsn(odbcIniStore(), record.DSN, error)) {
            KSLOG(TL_ERROR, L"RemoveDSNinfo - [%ws]", error);
            SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, wideToUtf8Lenient(error).c_str());
            return false;
        }
        return true;
    }
    case ODBC_CONFIG_DSN: {
        // Note_no_dialog: without a dialog, configuring changes only the
        // keywords given and keeps the rest of the data source.
        DSNinfo current;
        current.DSN = record.DSN;
        if (current.LoadDSNinfo(error) == 0) {
            current.setAttributes(&driver, reading.attributes);
            current.setRequest(request);
            // Only the keywords given are written, on the file as it is then.
            std::vector<int> named;
            for (const auto& entry : reading.attributes) {
                if (entry.first >= KW_DESCRIPTION && entry.first <= KW_INCLUDEMYFOLDERREPORTS)
                    named.push_back(entry.first);
            }
            current.setOnlyKeys(named);
            return savedOrPosted(current, reading.attributes);
        }
        return savedOrPosted(record, reading.attributes);
    }
    case ODBC_ADD_DSN:
        return savedOrPosted(record, reading.attributes);
    default:
        KSLOG(TL_ERROR, L"configDSN: unknown request %d", request);
        return false;
    }
    (void)window;
}

namespace
{
const int moduleAnchor = 0;
} // namespace

void initMainTraceLog()
{
    // The log is the user's own (root's is in the installation folder, which
    // falls back to the library's folder when ALLUSERSPROFILE is set empty).
    const std::wstring dataFolder = getUserDataFolder(L"Kestrova", L"Quorvane", &moduleAnchor);
    getAppConstants().traceLog().initialize(dataFolder, L"quorvane", kDefaultLogLevel);
}

void CKSQuorvane::InitDriver()
{
    const std::wstring modulePath = utf8ToWideLenient(ksplatform::getModulePath(&moduleAnchor));
    const std::wstring moduleFolder = std::filesystem::path(modulePath).parent_path().wstring();
    initMainTraceLog();
    config_.setDefaults(cbiConfigSettingsTable);
    ApplyLogSettings();
    KSLOG(TL_INFO, L"Module Path: %ws", moduleFolder);
    KSLOG(TL_INFO, L"Quorvane version: %hs", "5.12.0.0523");
    KSLOG(TL_INFO, isWindowsServer() ? L"Windows OS Info : Server" : L"Windows OS Info : Desktop");
}

void CKSQuorvane::ApplyLogSettings()
{
    AppConstants& app = getAppConstants();
    if (app.qaMode() || app.previewMode())
        KSLOG(TL_INFO, L"<<<< QAMode: %d, PreviewMode: %d  >>>>", app.qaMode() ? 1 : 0, app.previewMode() ? 1 : 0);
    if (config_.loadSettings() < 0 || !mainTraceLog)
        return;
    config_.applyToMainTraceLog();
}

int CKSQuorvane::SaveSettings()
{
    // Drivers running in other processes see the new stamp at their next
    // statement and load the saved settings.
    CBIConfigData& s = config_.getSettings();
    s.LastUpdatedTime = settingsChangeStamp(s.LastUpdatedTime);
    const int result = config_.saveSettings();
    if (result >= 0)
        ApplyLogSettings();
    return result;
}

void CKSQuorvane::RefreshSettingsIfUpdated()
{
    const int64_t loaded = stringToTime(config_.getSettings().LastUpdatedTime);
    AppConstants& app = getAppConstants();
    app.loadQAMode();
    const int64_t onFile = stringToTime(app.lastUpdatedTime());
    // Apply when exactly one of the two times is known, or both are and differ.
    if ((loaded == -1) != (onFile == -1) || (loaded != -1 && loaded != onFile))
        ApplyLogSettings();
}

BISessionOptions CKSQuorvane::biSessionOptions(bool useSso, const std::wstring& ssoProvider) const
{
    const CBIConfigData& s = config_.getSettings();
    BISessionOptions options;
    options.httpTimeoutMinutes = s.httpTimeout;
    options.maxAnswerMB = s.MaxAnswerMB;
    options.ignoreInvalidCert = s.IgnoreInvalidCert == 1;
    options.useWsdlV5 = s.UseWSDLv5 == 1;
    options.whereCondition = s.WhereCondition;
    options.whereExclusion = s.WhereExclusion;
    options.useSso = useSso;
    options.ssoProvider = useSso ? ssoProvider : std::wstring();
    return options;
}

// ---- the process's driver object ----

CKSQuorvane* getConnector()
{
    std::lock_guard<std::mutex> lock(connectorMutex);
    if (connector || connectorReleased)
        return connector;
    // The log goes to the data folder from the first line on, never to the
    // host's working folder.
    initMainTraceLog();
    const ClientProcessRow& row = detectClientProcess();
    AppConstants& app = getAppConstants();
    app.loadQAMode();
    app.setClient(row.clientType, row.family);
    applyQaAppTypeOverride();

    const int type = app.clientType();
    switch (type) {
    case CLIENT_TYPE_TABLEAU_DESKTOP:
    case CLIENT_TYPE_TABLEAU_SERVER:
    case CLIENT_TYPE_TABLEAU_PREP:
        connector = new CKSQuorvane(app.clientFamily(), type);
        break;
    case CLIENT_TYPE_POWERBI_DESKTOP:
    case CLIENT_TYPE_POWERBI_SERVER:
        connector = new CKSQuorvane_PBI(app.clientFamily(), type);
        break;
    case CLIENT_TYPE_QLIK_SENSE:
        connector = new CKSQuorvane_QLIK(app.clientFamily(), type);
        break;
    case CLIENT_TYPE_ODBC_ADMINISTRATOR:
        connector = new CKSQuorvane(app.clientFamily(), type);
        app.createDataFolder();
        break;
    default:
        connector = new CKSQuorvane(CLIENT_FAMILY_TABLEAU, CLIENT_TYPE_TABLEAU_DESKTOP);
        break;
    }
    connector->InitDriver();
    return connector;
}

void releaseConnector()
{
    CKSQuorvane* object = nullptr;
    {
        std::lock_guard<std::mutex> lock(connectorMutex);
        object = connector;
        connector = nullptr;
        connectorReleased = true;
    }
    delete object;
}

// ---- the close of open sessions at exit (Note_exit_close) ----

namespace
{
extern "C" void closeSessionsAtExitHandler()
{
    closeSessionsAtExit();
}
} // namespace

void armSessionCloseAtExit()
{
    if (exitCloseArmed.exchange(true))
        return;
    // Registered from the library, the handler is also run when the library
    // is unloaded (before its own teardown).
    if (std::atexit(closeSessionsAtExitHandler) != 0)
        KSLOG(TL_WARN, L"The close of open sessions at process exit could not be registered: connections the "
                       L"application leaves open keep their sessions until the BI server ends them");
}

bool sessionsClosedForExit()
{
    return exitCloseStarted.load();
}

void closeSessionsAtExit()
{
    if (exitCloseStarted.exchange(true))
        return;
    CKSQuorvane* driver = nullptr;
    {
        std::lock_guard<std::mutex> lock(connectorMutex);
        driver = connector;
    }
    if (!driver)
        return;
    try {
        driver->closeOpenSessions(std::chrono::steady_clock::now() + std::chrono::seconds(kExitCloseSeconds));
    } catch (...) {
        // Nothing may leave an exit handler; what was not closed is left to
        // the server's time-out.
    }
}

void CKSQuorvane::closeOpenSessions(std::chrono::steady_clock::time_point deadline)
{
    // The snapshots keep every connection alive until its close has ended.
    std::vector<std::shared_ptr<CKSodbcConnection>> connections;
    for (const auto& environment : environments().snapshot()) {
        for (auto& connection : environment->connections().snapshot())
            connections.push_back(std::move(connection));
    }
    std::vector<CKSQuorvaneConn*> open;
    for (const auto& connection : connections) {
        if (auto* own = dynamic_cast<CKSQuorvaneConn*>(connection.get()))
            open.push_back(own);
    }
    const auto closeOne = [deadline](CKSQuorvaneConn* own) {
        try {
            own->closeForExit(deadline);
        } catch (...) {
            // What was not closed is left to the server's time-out.
        }
    };
    if (open.size() == 1) {
        closeOne(open.front());
        return;
    }
    // Each session is logged off on its own thread, all within the one
    // deadline: a server that does not answer holds only its own sessions'
    // logoffs, never uses up the time of the others. Each close ends by the
    // deadline (its waits for the server and for locks are bounded by it),
    // so every thread is joined.
    std::vector<std::thread> closing;
    closing.reserve(open.size());
    for (CKSQuorvaneConn* own : open) {
        try {
            closing.emplace_back(closeOne, own);
        } catch (const std::system_error&) {
            // No thread to be had: this one closes it, within the same deadline.
            closeOne(own);
        }
    }
    for (std::thread& thread : closing)
        thread.join();
}

// ---- catalog lookups ----

Outcome CKSQuorvane::GetSubjectArea(SubjectAreaSource& client, DsnCatalogInfo& record, const std::wstring& name)
{
    return catalogStore_.GetSubjectArea(client, cacheDataSourceOf(record),
                                        ConnectionCatalog{record.catalog, record.folders}, name, config_.getSettings());
}

int CKSQuorvane::GetReportsList(ReportSource& client, DsnCatalogInfo& record, const std::wstring& name, bool refresh,
                                std::wstring* failure)
{
    return catalogStore_.GetReportsList(client, cacheDataSourceOf(record),
                                        ConnectionCatalog{record.catalog, record.folders, failure, &record.goneFolders},
                                        name, refresh);
}
