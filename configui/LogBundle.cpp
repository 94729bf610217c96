#include "configui/LogBundle.h"

#include "configui/DriverSettings.h"
#include "configui/ZipWriter.h"
#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "core/TraceLog.h"

namespace configui
{

void applyLogSettings(CBIConfig& config)
{
    config.refreshSettings();
}

int saveSettings(CBIConfig& config)
{
    // Drivers running in other processes see the new stamp at their next
    // statement and load what was saved (a tracing session included).
    CBIConfigData& s = config.getSettings();
    s.LastUpdatedTime = settingsChangeStamp(s.LastUpdatedTime);
    const int rc = config.saveSettings();
    if (rc >= 0)
        applyLogSettings(config);
    return rc;
}

TracingFiles tracingFiles(const std::wstring& dataFolder, const std::wstring& logTimestamp)
{
    const std::wstring logs = joinPath(dataFolder, L"logs");
    const std::wstring base = joinPath(logs, L"quorvane_" + logTimestamp);
    TracingFiles files;
    files.driverLog = base + L".log";
    files.httpDump = base + L".log" + L"-w.txt";
    files.cfgLog = joinPath(logs, L"quorvanecfg.log");
    files.archive = base + L".zip";
    return files;
}

void startTracing(CBIConfig& config)
{
    CBIConfigData& s = config.getSettings();
    s.IsTracingStarted = true;
    s.LogTimestamp = getLogTimestamp();
    if (TraceLog* log = mainTraceLog) {
        // Session first: a line logged while reopening must not fall back
        // to the file outside the session.
        log->setTracingSession(true, s.LogTimestamp);
        const AppConstants& app = getAppConstants();
        log->initialize(getUserDataFolder(app.maker(), app.product()), L"quorvane_" + s.LogTimestamp, s.LogLevel);
    }
    // This process traces already; other processes start only from saved
    // settings: a save that failed is logged (the writer logged why).
    if (saveSettings(config) < 0)
        KSLOG(TL_ERROR, L"Tracing: the settings could not be saved; other processes do not trace");
}

bool writeLogBundle(const TracingFiles& files)
{
    try {
        ZipWriter zip(nativePath(files.archive));
        bool all = true;
        // Each file with its backup: a file rotated while the session ran
        // keeps the session's earlier lines in <name>.bak.
        std::vector<std::wstring> paths;
        for (const std::wstring* file : {&files.driverLog, &files.httpDump, &files.cfgLog}) {
            paths.push_back(*file + L".bak");
            paths.push_back(*file);
        }
        for (const std::wstring& file : paths) {
            if (checkFileExists(file) != 0)
                continue; // a missing file is no failure
            try {
                if (!zip.addFile(nativePath(file))) {
                    KSLOG(TL_ERROR, L"Log bundle: unable to add %ws", file);
                    all = false;
                }
            } catch (const std::exception& e) {
                KSLOG(TL_ERROR, L"Log bundle: %hs", e.what());
                all = false;
            }
        }
        if (!zip.close()) {
            KSLOG(TL_ERROR, L"Log bundle: unable to write %ws", files.archive);
            all = false;
        }
        return all;
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Log bundle: %hs", e.what());
        return false;
    }
}

bool endTracing(ksplatform::Dialog* owner, CBIConfig& config)
{
    CBIConfigData& s = config.getSettings();
    s.IsTracingStarted = false;
    const AppConstants& app = getAppConstants();
    const TracingFiles files = tracingFiles(getUserDataFolder(app.maker(), app.product()), s.LogTimestamp);
    // Tracing stops before the bundle is made, here and (through the saved
    // settings) in the other processes: the bundle holds every line traced
    // until then, the lines of the stop included; later ones go to the
    // normal log.
    const bool saved = saveSettings(config) >= 0;
    bool result = true;
    ksplatform::DialogShell& shell = ksplatform::dialogShell();
    if (shell.messageBox(owner, L"Do you want to create a zip of the generated log files?", L"Tracing",
                         ksplatform::MB_OKCANCEL) == ksplatform::IDOK) {
        if (writeLogBundle(files)) {
            openLogFolder(files.archive);
        } else {
            shell.messageBox(owner, L"Unable to create the zip of the log files", L"Tracing",
                             ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            result = false;
        }
    }
    // Tracing stays on in other processes while the settings say so.
    if (!saved) {
        shell.messageBox(owner, L"The settings could not be saved: other processes keep tracing", L"Tracing",
                         ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        result = false;
    }
    return result;
}

} // namespace configui
