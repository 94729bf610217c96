#include "configui/LogBundle.h"

#include "configui/ControlHelpers.h"

#include "configui/DriverSettings.h"
#include "configui/ZipWriter.h"
#include "core/AppConstants.h"
#include "core/ConfigFile.h"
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

Outcome startTracing(CBIConfig& config)
{
    CBIConfigData& s = config.getSettings();
    s.IsTracingStarted = true;
    s.LogTimestamp = getLogTimestamp();
    std::wstring unopened;
    if (TraceLog* log = mainTraceLog) {
        // Session first: a line logged while reopening must not fall back
        // to the file outside the session.
        log->setTracingSession(true, s.LogTimestamp);
        const AppConstants& app = getAppConstants();
        if (log->initialize(getUserDataFolder(app.maker(), app.product()), L"quorvane_" + s.LogTimestamp, s.LogLevel) !=
            0)
            unopened = log->openProblem();
    }
    std::wstring said;
    // This process traces already; other processes start only from saved
    // settings.
    if (saveSettings(config) < 0) {
        const std::wstring why = settingsNotSavedReason(config);
        KSLOG(TL_ERROR, L"Tracing: the settings could not be saved; other processes do not trace: %ws", why);
        said = L"Tracing has started in this program only: the settings could not be saved, so other programs using "
               L"the driver do not trace.\n" +
               why;
    }
    // The session goes on (other programs may write their files), but the
    // person who started it learns that this program's lines are lost.
    if (!unopened.empty())
        said += std::wstring(said.empty() ? L"" : L"\n") +
                L"Tracing has started, but this program's lines are not kept: " + unopened + L".";
    return said.empty() ? Outcome::success() : Outcome::failure(said);
}

std::wstring settingsNotSavedReason(const CBIConfig& config)
{
    std::string why;
    const std::string path = wideToUtf8Lenient(getAppConstants().configFile());
    if (configFileWritable(path, why))
        why = "The settings file " + path + " could not be written" +
              (config.lastSaveError().empty() ? std::string() : ": " + config.lastSaveError()) + ".";
    return utf8ToWideLenient(why);
}

Outcome writeLogBundle(const TracingFiles& files)
{
    std::vector<std::wstring> failed;
    // The files are this user's own folder's: one another user may read or
    // change is neither read nor written.
    const AppConstants& app = getAppConstants();
    const std::wstring logs = joinPath(getUserDataFolder(app.maker(), app.product()), L"logs");
    const bool inOwnFolder = files.archive.compare(0, logs.size() + 1, logs + L"/") == 0;
    if (const std::string refused = inOwnFolder ? userFolderProblem() : std::string(); !refused.empty())
        return Outcome::failure(L"The log bundle " + files.archive + L" was not made: " + utf8ToWideLenient(refused) +
                                L".");
    try {
        ZipWriter zip(nativePath(files.archive));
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
                    failed.push_back(file + L" could not be read or added");
                }
            } catch (const std::exception& e) {
                KSLOG(TL_ERROR, L"Log bundle: %hs", e.what());
                failed.push_back(file + L" could not be added (" + utf8ToWideLenient(e.what()) + L")");
            }
        }
        if (!zip.close()) {
            KSLOG(TL_ERROR, L"Log bundle: unable to write %ws", files.archive);
            failed.push_back(L"the archive " + files.archive +
                             L" could not be written (a full disk, or a folder that is not writable?); an older "
                             L"archive of that name stays as it was");
        }
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Log bundle: %hs", e.what());
        failed.push_back(L"the archive " + files.archive + L" could not be made (" + utf8ToWideLenient(e.what()) +
                         L")");
    }
    if (failed.empty())
        return Outcome::success();
    std::wstring reason;
    for (const std::wstring& one : failed)
        reason += (reason.empty() ? L"" : L"; ") + one;
    return Outcome::failure(reason);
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
        const Outcome bundled = writeLogBundle(files);
        if (bundled) {
            showLogFolder(owner, files.archive);
        } else {
            shell.messageBox(owner, L"Unable to create the zip of the log files:\n" + bundled.reason() + L".",
                             L"Tracing", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            result = false;
        }
    }
    // Tracing stays on in other processes while the settings say so.
    if (!saved) {
        shell.messageBox(
            owner, L"The settings could not be saved: other processes keep tracing.\n" + settingsNotSavedReason(config),
            L"Tracing", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        result = false;
    }
    return result;
}

} // namespace configui
