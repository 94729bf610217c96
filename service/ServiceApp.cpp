#include "service/ServiceApp.h"

#include "core/AppConstants.h"
#include "core/BISessionRecord.h"
#include "core/FileHelpers.h"
#include "core/SSOTable.h"
#include "core/SessionServiceStart.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"
#include "platform/ServiceControl.h"
#include "platform/SharedFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// Root registers the service in the installation folder, where every user's
// driver finds it; each running instance keeps its pid file in its own user's
// "sessions" folder, beside the segments it owns.
std::string registrationFolderA()
{
    return wideToUtf8Lenient(getAppConstants().settingsFolder());
}

std::string stateFolderA()
{
    return getSharedDir();
}

std::wstring serviceNameW()
{
    return utf8ToWideLenient(kSessionServiceName);
}

// Why `folder` is not there as a folder, naming the level that stands in the
// way; empty when it is a folder.
std::string folderProblem(const std::string& folder)
{
    struct stat st {
    };
    if (folder.empty() || (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return std::string();
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        const std::string level = folder.substr(0, at);
        if (::stat(level.c_str(), &st) != 0) {
            const std::string parent = level.substr(0, std::max<size_t>(1, level.rfind('/')));
            const int error = ::access(parent.c_str(), W_OK | X_OK) != 0 ? errno : ENOENT;
            return "cannot create the folder " + folder + ": " + level + " cannot be made (" + std::strerror(error) +
                   ")";
        }
        if (!S_ISDIR(st.st_mode))
            return "cannot create the folder " + folder + ": " + level + " is a file, not a folder";
        if (at == std::string::npos)
            break;
    }
    return "cannot create the folder " + folder;
}

// The service ends before it was ready: said where the person who started
// it sees it, and in the log. error: an errno value, or 0 when what is
// said already holds the cause.
void sayNotStarted(const std::string& what, int error)
{
    const std::string cause =
        error ? ": " + std::string(std::strerror(error)) + " (" + std::to_string(error) + ")" : "";
    std::fprintf(stderr, "ksqvservice: %s%s; the service does not start\n", what.c_str(), cause.c_str());
    KSLOG(TL_ERROR, L"ksqvservice: %hs%hs; the service does not start", what, cause);
}

// Lets the state file go; a text that could not be emptied is said (the lock
// goes all the same, so readers find the service stopped).
void releaseState(ksplatform::ServiceInstanceLock& instance)
{
    int error = 0;
    if (!instance.release(error))
        KSLOG(TL_WARN, L"ksqvservice: the state file %hs could not be emptied: %hs (%d)", instance.path(),
              std::string(std::strerror(error)), error);
}

void initLog()
{
    AppConstants& app = getAppConstants();
    // Every level, to the file, flushed per line; never the debugger channel.
    // Opened first: nothing may be logged before the file has its folder.
    app.traceLog().initialize(app.dataFolder(), L"ksqvservice", 0xFFFF);
    app.createDataFolder();
    // A log that cannot be opened keeps nothing: the person who started the
    // program is told where it would have been.
    const std::wstring unopened = app.traceLog().openProblem();
    if (!unopened.empty())
        std::fprintf(stderr, "ksqvservice: %s; its lines are not kept\n", wideToUtf8Lenient(unopened).c_str());
}

} // namespace

using SessionTable = SharedVector<_BISessionInfo>;

// The session table. A table left by the service before this one (stopped
// with sessions in it, or killed) holds sessions that live on in the drivers:
// its records, the uses counted for each process and its salt go into the new
// table before the new file takes its name, all under the old table's lock,
// so that no change a driver makes meanwhile is lost. The drivers then meet
// their sessions in the new table: each is logged off once, by its last
// user, and a second process of the user joins rather than logs on again.
//
// A table whose lock stays with a process that does not go on (stopped
// inside it, Ctrl-Z) cannot be copied whole: what that process writes once
// it is continued would land in a file nobody reads any more, and the
// sessions it publishes or gives back would be lost. Such a table is taken
// over in place, as it stands.
std::unique_ptr<SessionTable> makeSessionTable()
{
    // Declared first: the old table's lock is held until the new file has
    // taken its name.
    SessionTable left(kSessionSegmentName);
    std::unique_ptr<SharedTableLock> hold;
    std::string salt;
    std::vector<_BISessionInfo> records;
    std::vector<_BISessionUse> uses;
    // A process that holds the old table and is stopped (its look gives up
    // on it after a moment) does not go on while it stays stopped.
    if (left.vector())
        hold = std::make_unique<SharedTableLock>(left);
    if (left.lockFailed() || (hold && !hold->owns())) {
        hold.reset();
        auto taken = std::make_unique<SessionTable>(kSessionSegmentName, SessionTable::Adopt{});
        if (taken->usable()) {
            KSLOG(TL_WARN, L"ksqvservice: the table before this service is held by a process that does not go on; "
                           L"this service takes it over in place");
            return taken;
        }
        KSLOG(TL_WARN, L"ksqvservice: the table before this service is held by a process that does not go on, and "
                       L"cannot be used; a new table replaces it");
    } else if (left.vector()) {
        salt = left.salt();
        records.assign(left.vector()->begin(), left.vector()->end());
        if (ShmVector<_BISessionUse>* u = left.companion<_BISessionUse>("_Uses"))
            uses.assign(u->begin(), u->end());
    }
    auto table = std::make_unique<SessionTable>(kSessionSegmentName, true, [&](SessionTable& made) {
        if (salt.empty() || !made.takeSalt(salt))
            return;
        ShmVector<_BISessionUse>* u = made.companion<_BISessionUse>("_Uses");
        try {
            for (const _BISessionInfo& r : records)
                made.vector()->push_back(r);
            if (u)
                for (const _BISessionUse& use : uses)
                    u->push_back(use);
            if (!records.empty())
                KSLOG(TL_INFO, L"ksqvservice: %d session(s) of the table before this service carried over",
                      static_cast<int>(records.size()));
        } catch (const std::exception& e) {
            KSLOG(TL_WARN, L"ksqvservice: the sessions of the table before this service were not all carried over: %hs",
                  std::string(e.what()));
        }
    });
    return table;
}

// At the stop, a table that still holds sessions stays for the next service
// (the drivers go on using it meanwhile); an empty one goes.
void keepLiveSessions(SessionTable& table)
{
    SharedTableLock hold(table);
    if (hold.owns() && !table.vector())
        (void)table.Find(); // a table taken over in place is looked into only now
    if (!hold.owns()) {
        // Whether it holds sessions cannot be told (a stopped process holds
        // it): it stays, as a table that does.
        KSLOG(TL_INFO, L"ksqvservice: the table could not be examined; it stays for the next service");
        table.keepFile();
    } else if (table.vector() && !table.vector()->empty()) {
        KSLOG(TL_INFO, L"ksqvservice: %d live session(s) in the table; it stays for the next service",
              static_cast<int>(table.vector()->size()));
        table.keepFile();
    }
}

std::string systemdUnitFolder()
{
    // A systemd unit serves only the system's own data folder (no
    // ALLUSERSPROFILE override), written by root on a machine that runs systemd.
    struct stat st {
    };
    const bool wanted = ::geteuid() == 0 && !ksplatform::getEnv("ALLUSERSPROFILE") &&
                        ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
    return wanted ? "/etc/systemd/system" : std::string();
}

int SvcInstall()
{
    return SvcInstall(systemdUnitFolder());
}

int SvcInstall(const std::string& unitFolder)
{
    const std::string path = ksplatform::getExecutablePath();
    if (path.empty()) {
        KSLOG(TL_ERROR, L"ksqvservice[SvcInstall]: Cannot install service (%d)", errno);
        return -1;
    }
    int error = 0;
    if (ksplatform::registerService(registrationFolderA(), kSessionServiceName, path, error))
        KSLOG(TL_INFO, L"ksqvservice: Service installed successfully");
    else
        KSLOG(TL_ERROR, L"ksqvservice: CreateService failed (%d)", error);
    if (!unitFolder.empty()) {
        if (!ksplatform::writeSystemdUnit(unitFolder, kSessionServiceName, "Quorvane service", path, error))
            KSLOG(TL_ERROR, L"ksqvservice: CreateService failed (%d)", error);
    }
    return 0;
}

int SvcSetSecurity()
{
    KSFUNC(TL_FUNC, "SvcSetSecurity");
    // The user's own folder, its sessions and the segments: owner-only (the
    // installation folder, root's own, stays readable for the settings).
    const std::wstring data = getAppConstants().dataFolder();
    const std::wstring shared = utf8ToWideLenient(getSharedDir());
    // Another user's folder is not ours to change, and a name in it may
    // lead anywhere: nothing there is touched.
    const std::string refused = sharedDirProblem();
    if (!refused.empty()) {
        KSLOG(TL_ERROR, L"ksqvservice: %hs; its modes are not set", refused);
        return -1;
    }
    // The first step that failed, by its file, with the system's error.
    std::string failedPath;
    int failedError = 0;
    auto step = [&](const std::wstring& path, bool done) {
        if (!done && failedPath.empty()) {
            failedError = errno;
            failedPath = wideToUtf8Lenient(path);
        }
    };
    step(data, grantUsersFullAccess(data) == 0);
    step(shared, grantUsersFullAccess(shared) == 0);
    for (const char* name : {kSSOSegmentName, kSessionSegmentName}) {
        const std::wstring seg = utf8ToWideLenient(sharedSegmentPath(name));
        if (checkFileExists(seg) == 0) {
            step(seg, grantUsersFullAccess(seg) == 0);
            step(seg, ::chmod(wideToUtf8Lenient(seg).c_str(), ksplatform::kSharedFileMode) == 0);
        }
    }
    if (!failedPath.empty()) {
        KSLOG(TL_ERROR, L"ksqvservice: Set value to ServiceObject failed (%d)", failedError);
        KSLOG(TL_ERROR, L"ksqvservice: the mode of %hs could not be set: %hs", failedPath,
              std::string(std::strerror(failedError)));
        return -1;
    }
    KSLOG(TL_INFO, L"ksqvservice: Set value to ServiceObject Successful");
    return 0;
}

int StopService()
{
    using namespace ksplatform;
    int error = 0;
    ServiceState before = ServiceState::Stopped;
    const std::string folder = stateFolderA();
    // No service of ours runs from a folder that is not this user's own (it
    // refuses to start there), and what such a folder says is not read.
    const std::string refused = sharedDirProblem();
    if (!refused.empty()) {
        KSLOG(TL_ERROR, L"ksqvservice[StopService]: %hs; no service is stopped through it", refused);
        return -1;
    }
    if (!stopService(folder, kSessionServiceName, error, &before)) {
        if (error == ESRCH && before == ServiceState::Stopped) {
            KSLOG(TL_INFO, L"ksqvservice[StopService]: Service Stopped Successfully");
            return 0;
        }
        KSLOG(TL_ERROR, L"ksqvservice[StopService]: ControlService failed (%d)", error);
        return -1;
    }
    ServiceHandle handle;
    handle.name = kSessionServiceName;
    handle.pidFile = servicePidFile(folder, kSessionServiceName);
    bool stopped = false;
    for (int budget = 5000; budget > 0 && !stopped; budget -= 500) {
        ServiceState state;
        if (!queryServiceStatus(handle, state, error)) {
            KSLOG(TL_ERROR, L"ksqvservice[StopService]: QueryServiceStatus failed (%d)", error);
            break;
        }
        stopped = state == ServiceState::Stopped;
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (stopped) {
        KSLOG(TL_INFO, L"ksqvservice[StopService]: [ControlService] Service Stopped Successfully");
        return 0;
    }
    KSLOG(TL_INFO, L"ksqvservice[StopService]: [%ws] failed", serviceNameW());
    return -1;
}

int SvcUnInstall()
{
    return SvcUnInstall(systemdUnitFolder());
}

int SvcUnInstall(const std::string& unitFolder)
{
    int error = 0;
    if (ksplatform::unregisterService(registrationFolderA(), kSessionServiceName, error))
        KSLOG(TL_INFO, L"ksqvservice[SvcUnInstall]: Service deleted sucessfully ");
    else if (error == ENOENT) // a first install removes what is not there yet
        KSLOG(TL_INFO, L"ksqvservice[SvcUnInstall]: no service entry to delete");
    else
        KSLOG(TL_ERROR, L"ksqvservice[SvcUnInstall]: DeleteService failed (%d)", error);
    // A unit left behind would have systemd start a program that is gone.
    if (!unitFolder.empty() && !ksplatform::removeSystemdUnit(unitFolder, kSessionServiceName) && errno != ENOENT)
        KSLOG(TL_ERROR, L"ksqvservice[SvcUnInstall]: the unit %hs/%hs.service could not be removed: %hs", unitFolder,
              std::string(kSessionServiceName), std::string(std::strerror(errno)));
    return 0;
}

int ServiceRun()
{
    KSLOG(TL_INFO3, L"ksqvservice: SvcMain enter");
    // The stop signals are taken with sigwait only; blocked before anything
    // else so that an early SIGTERM waits for the segments to be built.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The segments and the pid file live in the user's sessions folder: a
    // folder that cannot be made is said, by name, where the person sees it.
    const std::string stateFolder = stateFolderA();
    std::string problem = folderProblem(stateFolder);
    // Segments in a folder another user owns or may change would hand that
    // user every session id: the service makes none there.
    if (problem.empty())
        problem = sharedDirProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "ksqvservice: %s\n", problem.c_str());
        KSLOG(TL_ERROR, L"ksqvservice: %hs", problem);
        return 1;
    }
    ksplatform::ServiceInstanceLock instance;
    int error = 0;
    if (!instance.acquire(stateFolder, kSessionServiceName, error)) {
        if (error == EWOULDBLOCK) {
            // Another instance owns the segments: they must stay as they are.
            KSLOG(TL_ERROR, L"ksqvservice: already running, this instance ends (%d)", error);
        } else {
            // Without its state file no driver could tell that it runs.
            sayNotStarted("the state file " + instance.path() + " cannot be used", error);
        }
        return 1;
    }
    {
        auto sso = std::make_unique<SSOTable>(kSSOSegmentName, true);
        auto sessions = makeSessionTable();
        // A table that could not be made shares nothing: the service is not
        // ready, and says which file stopped it.
        const SharedSegmentBase* unmade = !sso->vector()        ? static_cast<SharedSegmentBase*>(sso.get())
                                          : !sessions->usable() ? sessions.get()
                                                                : nullptr;
        const std::string unmadeWhy = unmade ? unmade->createProblem() : std::string();
        const std::string unmadePath = unmade ? sharedSegmentPath(unmade->segmentName()) : std::string();
        // Drivers believe "running" only from the state file: a service
        // that cannot say so there would hold segments nobody is told of.
        const bool said = !unmade && instance.setState(ksplatform::ServiceState::Running, error);
        if (!said) {
            sessions.reset();
            sso.reset();
            if (unmade)
                sayNotStarted("the shared table " + unmadePath + " could not be made" +
                                  (unmadeWhy.empty() ? std::string() : " (" + unmadeWhy + ")"),
                              0);
            else
                sayNotStarted("the state file " + instance.path() + " could not be written", error);
            releaseState(instance);
            return 1;
        }
        std::printf("ksqvservice: ready\n");
        std::fflush(stdout);
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        KSLOG(TL_INFO3, L"ksqvservice: stop requested (signal %d)", signal);
        // Drivers go on seeing "running" until the lock goes below, a moment
        // later: the stop itself does not wait for this text.
        if (!instance.setState(ksplatform::ServiceState::StopPending, error))
            KSLOG(TL_WARN, L"ksqvservice: the state file %hs could not be written while stopping: %hs (%d)",
                  instance.path(), std::string(std::strerror(error)), error);
        keepLiveSessions(*sessions);
        sessions.reset();
        sso.reset();
    }
    releaseState(instance);
    KSLOG(TL_INFO3, L"ksqvservice: SvcMain exit");
    return 0;
}

int serviceProgramMain(const std::vector<std::string>& args)
{
    try {
        initLog();
        for (const std::string& arg : args) {
            if (arg == "/install")
                return SvcInstall();
            if (arg == "/uninstall") {
                // A service that does not run cannot be stopped: the
                // uninstall goes on and reports its own result.
                (void)StopService();
                return SvcUnInstall();
            }
            if (arg == "/setsecurity")
                return SvcSetSecurity();
        }
        int rc = ServiceRun();
        KSLOG(TL_INFO3, L"ksqvservice: main exit");
        return rc;
    } catch (const std::exception& e) {
        KSLOGBLOCKA(TL_ERROR, L"ksqvservice: Exception :", std::string(e.what()));
        return 1;
    }
}
