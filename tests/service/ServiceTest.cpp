// ksqvservice as a real process against a temporary data folder: its segment
// lifetime, its switches, its start through the service-control layer, and
// driver processes sharing the cookie table through it.
#include "../TestChild.h"
#include "TestSupport.h"

#include "core/BISessionRecord.h"
#include "core/SSOTable.h"
#include "core/SessionServiceStart.h"
#include "core/SharedRecordText.h"
#include "core/TextHelpers.h"
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A cookie lookup as these cases check it: 0 found, -1 not found, -2 the
// table could not be used.
[[maybe_unused]] static int lookupCode(const Result<bool>& found)
{
    return !found ? -2 : found.value() ? 0 : -1;
}

namespace
{

std::string segmentFile(const char* name)
{
    return testSharedDir() + "/" + name;
}

ino_t inodeOf(const std::string& path)
{
    struct stat st {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ksplatform::ServiceState serviceState()
{
    ksplatform::ServiceHandle h;
    h.pidFile = ksplatform::servicePidFile(testSharedDir(), kSessionServiceName);
    ksplatform::ServiceState state = ksplatform::ServiceState::Stopped;
    int error = 0;
    EXPECT_TRUE(ksplatform::queryServiceStatus(h, state, error));
    return state;
}

// Registered runs leave no service behind, whatever the test did.
class RegisteredServiceTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        runServiceProgram({"/uninstall"});
        setServiceStartTiming(std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
    }
};

TEST(ServiceProcessTest, SegmentsLiveExactlyWhileTheServiceRuns)
{
    // Files left by a crashed run are replaced.
    for (const char* name : {kSSOSegmentName, kSessionSegmentName})
        std::ofstream(segmentFile(name), std::ios::binary) << std::string(100, 'x');

    ServiceProcess service;
    ASSERT_TRUE(service.waitReady());
    for (const char* name : {kSSOSegmentName, kSessionSegmentName}) {
        struct stat st {
        };
        ASSERT_EQ(::stat(segmentFile(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Running);
    {
        // Opening them proves the stale files were replaced by real segments.
        SSOTable sso;
        ASSERT_NE(sso.vector(), nullptr);
        EXPECT_TRUE(sso.vector()->empty());
        SharedVector<_BISessionInfo> sessions(kSessionSegmentName);
        ASSERT_NE(sessions.vector(), nullptr);
        EXPECT_TRUE(sessions.vector()->empty());
    }

    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, testSharedDir().c_str(), IN_DELETE), 0);
    EXPECT_EQ(service.terminate(), 0);
    std::vector<std::string> deleted;
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        if (ev->len)
            deleted.emplace_back(ev->name);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    ::close(watch);
    EXPECT_EQ(deleted, (std::vector<std::string>{kSessionSegmentName, kSSOSegmentName}));
    EXPECT_FALSE(fileExists(segmentFile(kSSOSegmentName)));
    EXPECT_FALSE(fileExists(segmentFile(kSessionSegmentName)));
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Stopped);
    const std::string log = readLogFile();
    EXPECT_NE(log.find("ksqvservice: SvcMain exit"), std::string::npos);
    EXPECT_NE(log.find("ksqvservice: main exit"), std::string::npos);
}

// A folder it cannot make (a file stands in its place, or in the place of a
// folder above it) is said on its standard error, with what is in the way:
// without the sessions folder the service ends with 1; without the logs
// folder it still does its work, saying which log keeps nothing and why.
TEST(ServiceProcessTest, AFolderItCannotCreateIsNamed)
{
    const std::string root = testDataFolder() + "/blocked";
    auto logLost = [](const std::string& profile) {
        return "ksqvservice: the log file " + profile +
               "/Kestrova/Quorvane/logs/quorvane.log could not be opened: " + std::strerror(ENOTDIR) +
               "; its lines are not kept\n";
    };
    auto noSessions = [](const std::string& profile, const std::string& file) {
        return "ksqvservice: cannot create the folder " + profile + "/Kestrova/Quorvane/sessions: " + file +
               " is a file, not a folder\n";
    };
    const struct {
        std::string file;    // what stands in the way
        std::string profile; // ALLUSERSPROFILE
        std::string args;
        int exitCode;
        std::string said;
    } rows[] = {
        {root + "/a/Kestrova", root + "/a", "", 1,
         logLost(root + "/a") + noSessions(root + "/a", root + "/a/Kestrova")},
        {root + "/b/Kestrova/Quorvane/sessions", root + "/b", "", 1,
         noSessions(root + "/b", root + "/b/Kestrova/Quorvane/sessions")},
        {root + "/c/Kestrova/Quorvane/logs", root + "/c", "/setsecurity", 0, logLost(root + "/c")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_EQ(std::system(
                      ("mkdir -p '" + row.file.substr(0, row.file.rfind('/')) + "' && : > '" + row.file + "'").c_str()),
                  0);
        const std::string err = row.profile + "/err.txt";
        const int status =
            std::system(("ALLUSERSPROFILE='" + row.profile + "' timeout 20 '" + std::string(KSQVSERVICE_PATH) + "' " +
                         row.args + " > /dev/null 2> '" + err + "'")
                            .c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exitCode) << status;
        EXPECT_EQ(readFileBytes(err), row.said);
    }
}

// A sessions folder that another user owns (or may change) would hand that
// user every session id the segments get: the service makes none there, and
// says which folder and why where the person who started it sees it.
TEST(ServiceProcessTest, NoSegmentIsMadeInAFolderOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string profile = testDataFolder() + "/foreign";
    const std::string sessions = profile + "/Kestrova/Quorvane/sessions";
    ASSERT_EQ(std::system(("mkdir -p '" + sessions + "' && chmod 700 '" + profile + "' && chown 65534 '" + sessions +
                           "' && chmod 777 '" + sessions + "'")
                              .c_str()),
              0);
    const std::string err = profile + "/err.txt";
    const int status = std::system(("ALLUSERSPROFILE='" + profile + "' timeout 20 '" + std::string(KSQVSERVICE_PATH) +
                                    "' > /dev/null 2> '" + err + "'")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string said = readFileBytes(err);
    EXPECT_NE(said.find("the sessions folder " + sessions + " is not this user's own"), std::string::npos) << said;
    EXPECT_NE(said.find("belongs to user id 65534"), std::string::npos) << said;
    EXPECT_FALSE(fileExists(sessions + "/" + kSessionSegmentName));
    EXPECT_FALSE(fileExists(sessions + "/" + kSSOSegmentName));

    // What the other user planted there is neither followed nor waited on:
    // a link under a segment's name (to a file of ours, which keeps its
    // mode) and a FIFO under the pid file's name (the uninstall's stop would
    // wait on it for ever).
    const std::string ours = profile + "/ours.txt";
    ASSERT_EQ(std::system(("umask 022 && : > '" + ours + "' && ln -s '" + ours + "' '" + sessions + "/" +
                           kSessionSegmentName + "' && mkfifo '" + sessions + "/ksqvservice.pid'")
                              .c_str()),
              0);
    for (const char* sw : {"/setsecurity", "/uninstall"}) {
        SCOPED_TRACE(sw);
        const int ended = std::system(("ALLUSERSPROFILE='" + profile + "' timeout 20 '" +
                                       std::string(KSQVSERVICE_PATH) + "' " + sw + " > /dev/null 2>&1")
                                          .c_str());
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) != 124) << "waited on the FIFO";
        struct stat st {
        };
        ASSERT_EQ(::stat(ours.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the link was followed";
    }
}

TEST(ServiceProcessTest, ASecondInstanceLeavesTheLiveSegmentsAlone)
{
    ServiceProcess first;
    ASSERT_TRUE(first.waitReady());
    const ino_t sso = inodeOf(segmentFile(kSSOSegmentName));
    const ino_t sessions = inodeOf(segmentFile(kSessionSegmentName));
    SSOTable table;
    (void)table.add(L"https://idp.test", L"u", L"pw", L"kept");

    ServiceProcess second;
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_EQ(inodeOf(segmentFile(kSSOSegmentName)), sso);
    EXPECT_EQ(inodeOf(segmentFile(kSessionSegmentName)), sessions);
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table.get(L"https://idp.test", L"u", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, L"kept");
    EXPECT_EQ(first.terminate(), 0);
}

TEST(ServiceProcessTest, OnlyAnExactSwitchIsASwitch)
{
    const std::string registration = ksplatform::serviceRegistrationFile(testDataFolder(), kSessionServiceName);
    // "/INSTALL" and "/install " are not switches: the program runs as the service.
    for (const char* arg : {"/INSTALL", "/install "}) {
        ServiceProcess service({arg});
        ASSERT_TRUE(service.waitReady()) << arg;
        EXPECT_EQ(service.terminate(), 0);
        EXPECT_FALSE(fileExists(registration));
    }
    // The first switch among the arguments decides.
    EXPECT_EQ(runServiceProgram({"extra", "/install", "/uninstall"}), 0);
    ASSERT_TRUE(fileExists(registration));
    EXPECT_EQ(readFileBytes(registration), std::string(KSQVSERVICE_PATH) + "\n");
    struct stat st {
    };
    ASSERT_EQ(::stat(registration.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);

    EXPECT_EQ(runServiceProgram({"/install"}), 0); // already there: logged, still 0
    EXPECT_NE(readLogFile().find("ksqvservice: CreateService failed (17)"), std::string::npos);
    EXPECT_EQ(runServiceProgram({"/setsecurity"}), 0);
    EXPECT_EQ(runServiceProgram({"/uninstall"}), 0);
    EXPECT_FALSE(fileExists(registration));
    // Nothing to remove (a first install runs "/uninstall" first): no error.
    EXPECT_EQ(runServiceProgram({"/uninstall"}), 0);
    EXPECT_NE(readLogFile().find("ksqvservice[SvcUnInstall]: no service entry to delete"), std::string::npos);
    EXPECT_EQ(readLogFile().find("DeleteService failed"), std::string::npos);
}

TEST_F(RegisteredServiceTest, ADriverStartsTheRegisteredServiceAndThenSharesThroughIt)
{
    // The driver polls until the service runs; a loaded machine (the parallel
    // sanitizer stage) may need longer than the product's 5 s budget, and a
    // run that is on time is not slowed by a larger one.
    setServiceStartTiming(std::chrono::milliseconds(100), std::chrono::milliseconds(60000));
    ASSERT_EQ(runServiceProgram({"/install"}), 0);
    // The caller's environment (a password for quorvanecfg, anything of the
    // host application) does not pass to the service it starts.
    ::setenv("QUORVANE_PASSWORD", "Env-Pw_68", 1);
    ::setenv("APP_SECRET_TOKEN", "Env-Tok_68", 1);
    SSOTable table; // built while the service is down
    EXPECT_EQ(table.vector(), nullptr);
    (void)table.add(L"https://idp.test", L"u", L"pw", L"cookie-1");
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table.get(L"https://idp.test", L"u", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, L"cookie-1");
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Running);
    ::unsetenv("QUORVANE_PASSWORD");
    ::unsetenv("APP_SECRET_TOKEN");
    ksplatform::ServiceHandle handle;
    handle.pidFile = ksplatform::servicePidFile(testSharedDir(), kSessionServiceName);
    ksplatform::ServiceState state = ksplatform::ServiceState::Stopped;
    int error = 0;
    long pid = 0;
    ASSERT_TRUE(ksplatform::queryServiceStatus(handle, state, error, &pid));
    ASSERT_GT(pid, 0);
    const std::string environment = readFileBytes("/proc/" + std::to_string(pid) + "/environ");
    const std::set<std::string> allowed = {
        "PATH", "HOME",         "XDG_STATE_HOME", "ALLUSERSPROFILE", "QUORVANE_DEBUG_SYSLOG",
        "TZ",   "ASAN_OPTIONS", "LSAN_OPTIONS",   "UBSAN_OPTIONS",   "TSAN_OPTIONS"};
    std::map<std::string, std::string> seen;
    for (size_t at = 0; at < environment.size();) {
        const size_t end = std::min(environment.find('\0', at), environment.size());
        const std::string entry = environment.substr(at, end - at);
        const size_t eq = entry.find('=');
        seen[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        at = end + 1;
    }
    for (const auto& [name, value] : seen)
        EXPECT_TRUE(allowed.count(name)) << name << " passed to the service";
    EXPECT_EQ(seen["ALLUSERSPROFILE"], std::string(std::getenv("ALLUSERSPROFILE")));
    EXPECT_EQ(seen["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(environment.find("Env-Pw_68"), std::string::npos);
    EXPECT_EQ(environment.find("Env-Tok_68"), std::string::npos);
    const std::string log = readLogFile();
    EXPECT_NE(log.find("attempting start quorvane service"), std::string::npos);
    EXPECT_NE(log.find("StartService:[ksqvservice] started succesfully"), std::string::npos);

    EXPECT_EQ(runServiceProgram({"/uninstall"}), 0);
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Stopped);
    EXPECT_FALSE(fileExists(segmentFile(kSSOSegmentName)));
    EXPECT_NE(readLogFile().find("ksqvservice[StopService]: [ControlService] Service Stopped Successfully"),
              std::string::npos);
}

TEST_F(RegisteredServiceTest, WithoutARegistrationTheDriverGoesOnWithoutSharing)
{
    SSOTable table;
    // The sign-on is not shared, and the caller learns why.
    const Outcome added = table.add(L"https://idp.test", L"u", L"pw", L"cookie-1");
    EXPECT_FALSE(added.ok());
    EXPECT_NE(added.reason().find(L"cannot be opened"), std::wstring::npos) << wideToUtf8Lenient(added.reason());
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table.get(L"https://idp.test", L"u", L"pw", cookie)), -2);
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Stopped);
    // Said once, as information: no registration is a way to run, not a failure.
    const std::string log = readLogFile();
    const std::string line = "Session service ksqvservice is not registered: BI sessions are not shared";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("OpenService failed"), std::string::npos) << log;
}

TEST_F(RegisteredServiceTest, ARegistrationOthersCanChangeIsNotFollowed)
{
    ASSERT_EQ(runServiceProgram({"/install"}), 0);
    const std::string registration = ksplatform::serviceRegistrationFile(testDataFolder(), kSessionServiceName);
    ASSERT_EQ(::chmod(registration.c_str(), 0666), 0);
    SSOTable table;
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table.get(L"https://idp.test", L"u", L"pw", cookie)), -2);
    EXPECT_EQ(serviceState(), ksplatform::ServiceState::Stopped);
    EXPECT_NE(readLogFile().find("StartService: OpenService failed (1)"), std::string::npos);
}

// One driver process: random adds, gets and removes on its own users,
// checked against its own model after every step. Exit code: mismatches.
int driverProcess(int id, int operations)
{
    SSOTable table;
    std::mt19937 random(static_cast<unsigned>(1234 + id));
    std::map<std::wstring, std::wstring> model;
    const std::wstring key = L"https://idp.test/login";
    int mismatches = 0;
    for (int i = 0; i < operations; ++i) {
        const std::wstring user = L"p" + std::to_wstring(id) + L"-u" + std::to_wstring(random() % 12);
        const std::wstring password = L"pw-" + user;
        const unsigned op = random() % 10;
        std::wstring cookie;
        if (op < 4) {
            cookie = user + L"=" + std::to_wstring(i) + std::wstring(random() % 3 == 0 ? 5000 : 10, L'z');
            (void)table.add(key, user, password, cookie);
            model[user] = cookie;
        } else if (op < 8) {
            auto it = model.find(user);
            const int rc = lookupCode(table.get(key, user, password, cookie));
            if (it == model.end() ? rc != -1 : (rc != 0 || cookie != it->second))
                ++mismatches;
            if (lookupCode(table.get(key, user, password + L"x", cookie)) != -1)
                ++mismatches;
        } else {
            (void)table.remove(key, user);
            model.erase(user);
        }
    }
    for (const auto& [user, expected] : model) {
        std::wstring cookie;
        if (lookupCode(table.get(key, user, L"pw-" + user, cookie)) != 0 || cookie != expected)
            ++mismatches;
    }
    return std::min(mismatches, 100);
}

TEST(ServiceProcessTest, TwoDriverProcessesShareTheTableWithoutLossOrDamage)
{
    ServiceProcess service;
    ASSERT_TRUE(service.waitReady());
    pid_t drivers[2];
    for (int id = 0; id < 2; ++id) {
        drivers[id] = ::fork();
        if (drivers[id] == 0)
            ::_exit(driverProcess(id, 500));
    }
    for (pid_t pid : drivers)
        EXPECT_EQ(waitChild(pid, 120000), 0);

    // Every record left is whole: its cookie begins with its own user.
    SSOTable table;
    ASSERT_NE(table.vector(), nullptr);
    ASSERT_FALSE(table.vector()->empty()) << "the drivers left no record to check";
    for (const _SSoInfo& r : *table.vector()) {
        const std::wstring user = loadRecordText(r.user);
        EXPECT_EQ(loadRecordText(r.cookie).rfind(user + L"=", 0), 0u) << wideToUtf8Lenient(user);
        EXPECT_EQ(loadRecordText(r.serverKey), L"https://idp.test/login");
    }
    EXPECT_EQ(service.terminate(), 0);
}

} // namespace
