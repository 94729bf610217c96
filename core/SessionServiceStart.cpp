/*
 * Brings up the session service through the platform's service control and waits a bounded time
 * for it to run. StartService calls the replacement starter if one is set, otherwise it opens the
 * service manager, opens the service, starts it when stopped and polls its status. An open that
 * fails because nothing is registered sets a process-wide flag, which sessionServiceMissing
 * reports until a later start opens the service. The timing and the flags are atomics and the
 * starter has a mutex, so threads may start and configure at once.
 */
#include "core/SessionServiceStart.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/ServiceControl.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace
{

std::atomic<long long> g_pollMs{500};
std::atomic<long long> g_budgetMs{5000};
std::mutex g_starterMutex;
std::function<bool()> g_starter;
std::atomic<bool> g_missing{false};
std::atomic<bool> g_missingTold{false};

// No registration (or no installation folder): said once per process, at
// INFO; the driver works without the service, its connections log on each
// by itself.
bool notRegistered(int error)
{
    // Any other error is left to the caller, which logs it as a real failure.
    if (error != ENOENT && error != ENOTDIR)
        return false;
    g_missing = true;
    // exchange lets just one thread see false, so racing first starts still give a single INFO
    // line.
    if (!g_missingTold.exchange(true))
        KSLOG(TL_INFO, L"Session service %hs is not registered: BI sessions are not shared between connections",
              kSessionServiceName);
    else
        KSLOG(TL_INFO2, L"StartService: %hs is not registered (%d)", kSessionServiceName, error);
    return true;
}

std::string currentUserName()
{
    struct passwd pw {
    };
    struct passwd* found = nullptr;
    char buf[1024];
    // A zero return with found null means the user has no entry; then, or when the entry does not
    // fit buf, the numeric id stands in for the name.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(::geteuid());
}

bool startRegisteredService()
{
    using namespace ksplatform;
    const std::wstring name = utf8ToWideLenient(kSessionServiceName);
    KSLOG(g_missingTold.load() ? TL_INFO2 : TL_INFO, L"UserName:(%ws)", utf8ToWideLenient(currentUserName()));
    int error = 0;
    ServiceManagerHandle manager;
    // Registered by root in the installation folder; run as this user, with
    // its pid file in this user's own sessions folder.
    if (!openServiceManager(wideToUtf8Lenient(getAppConstants().settingsFolder()), manager, error, getSharedDir())) {
        if (!notRegistered(error))
            KSLOG(TL_ERROR, L"StartService: OpenSCManager failed (%d)", error);
        return false;
    }
    ServiceHandle service;
    if (!openService(manager, kSessionServiceName, service, error)) {
        if (!notRegistered(error))
            KSLOG(TL_ERROR, L"StartService: OpenService failed (%d)", error);
        return false;
    }
    // Cleared only once both opens succeeded; a failure of another kind leaves the earlier answer
    // standing.
    g_missing = false;
    ServiceState state;
    if (!queryServiceStatus(service, state, error)) {
        KSLOG(TL_ERROR, L"StartService: QueryServiceStatus failed (%d)", error);
        return false;
    }
    // A service in any state but Stopped is not started again, only waited for.
    if (state == ServiceState::Stopped && !startService(service, error)) {
        KSLOG(TL_ERROR, L"StartService: starting of service failed (%d)", error);
        KSLOG(TL_INFO, L"StartService:[%ws] failed\n", name);
        return false;
    }
    const std::chrono::milliseconds interval(g_pollMs.load());
    long long budget = g_budgetMs.load();
    while (state != ServiceState::Running && budget > 0) {
        if (!queryServiceStatus(service, state, error)) {
            KSLOG(TL_ERROR, L"StartService: QueryServiceStatus failed (%d)", error);
            return false;
        }
        if (state == ServiceState::Running)
            break;
        std::this_thread::sleep_for(interval);
        // The budget counts sleeps, not clock time: 5000 at 500 a turn gives at most ten polls. A
        // zero interval still costs 1, so the loop ends.
        budget -= interval.count() > 0 ? interval.count() : 1;
    }
    if (state == ServiceState::Running)
        KSLOG(TL_INFO, L"StartService:[%ws] started succesfully", name);
    else
        KSLOG(TL_INFO, L"StartService:[%ws] failed\n", name);
    return true;
}

} // namespace

void setServiceStartTiming(std::chrono::milliseconds interval, std::chrono::milliseconds budget)
{
    g_pollMs = interval.count();
    g_budgetMs = budget.count();
}

void setServiceStarter(std::function<bool()> starter)
{
    std::lock_guard<std::mutex> lock(g_starterMutex);
    g_starter = std::move(starter);
}

bool sessionServiceMissing()
{
    return g_missing.load();
}

bool StartService()
{
    try {
        std::function<bool()> starter;
        {
            std::lock_guard<std::mutex> lock(g_starterMutex);
            // Copied so that the starter runs without the mutex: it may take long, or call
            // setServiceStarter itself.
            starter = g_starter;
        }
        return starter ? starter() : startRegisteredService();
    } catch (...) {
        return false;
    }
}
