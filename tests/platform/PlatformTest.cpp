/*
 * Checks the platform layer against the real system: environment lookup, process identity, file
 * and folder modes, debugger output, server detection, the task pool, state folders and stopping a
 * service by its pid file. Many tests are tables whose rows put a temporary folder into one exact
 * state, make one call and compare the result. Changes to environment variables, user ids or
 * standard output are made in a child through runInChild, so they never reach later tests; the
 * child's return number tells which check failed. Rows that hand files to another user need root,
 * so a run without root checks less.
 */
#include "platform/Platform.h"
#include "platform/ServiceControl.h"
#include "platform/TaskPool.h"

#include "core/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::runInChild;
using testsupport::runProgram;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(PlatformEnv, AllUsersProfileDefaultsToVarLib)
{
    // The variables are changed in a child because the environment belongs to the whole process.
    // Each check returns its own number, so a failing rc names the step.
    const int rc = runInChild([] {
        ::unsetenv("ALLUSERSPROFILE");
        ::unsetenv("QV_NOT_SET");
        if (ksplatform::getEnvOrDefault("ALLUSERSPROFILE") != "/var/lib")
            return 1;
        // getEnv reports an unset variable as absent; the built-in "/var/lib" comes from
        // getEnvOrDefault alone, and a name without a built-in default gives an empty string
        // there.
        if (ksplatform::getEnv("ALLUSERSPROFILE") || !ksplatform::getEnvOrDefault("QV_NOT_SET").empty())
            return 2;
        ::setenv("ALLUSERSPROFILE", "", 1);
        if (ksplatform::getEnvOrDefault("ALLUSERSPROFILE") != "")
            return 3; // set but empty is not "unset"
        ::setenv("ALLUSERSPROFILE", "/srv/x", 1);
        return ksplatform::getEnvOrDefault("ALLUSERSPROFILE") == "/srv/x" ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST(PlatformProcess, OwnAndParentIdsAndNames)
{
    const long self = ksplatform::currentProcessId();
    EXPECT_EQ(self, static_cast<long>(::getpid()));
    EXPECT_EQ(ksplatform::getParentPid(self), static_cast<long>(::getppid()));
    // No process can have this id, as it lies far above the kernel's largest pid. The lookups must
    // then answer -1, an empty name and false instead of failing.
    EXPECT_EQ(ksplatform::getParentPid(999999999), -1);
    // The expected name is that of the test executable, so renaming the build target means
    // changing it here and in the next check.
    EXPECT_EQ(ksplatform::getOwnProcessName(), "platform_tests");
    EXPECT_EQ(ksplatform::getProcessBaseName(self), "platform_tests");
    EXPECT_EQ(ksplatform::getProcessBaseName(999999999), "");
    EXPECT_TRUE(ksplatform::processExists(self));
    EXPECT_FALSE(ksplatform::processExists(999999999));
    EXPECT_EQ(ksplatform::getExecutablePath(), fs::canonical("/proc/self/exe").string());
    // Code linked into the program belongs to the program; libc's to libc.
    EXPECT_EQ(ksplatform::getModulePath(reinterpret_cast<const void*>(&modeOf)), ksplatform::getExecutablePath());
    EXPECT_NE(ksplatform::getModulePath(reinterpret_cast<const void*>(&::getpid)).find("libc"), std::string::npos);
    // A null address belongs to no module, and the answer falls back to the program's own path.
    EXPECT_EQ(ksplatform::getModulePath(nullptr), ksplatform::getExecutablePath());
    EXPECT_NE(ksplatform::currentThreadId(), 0u);
}

// The probe prints getParentProcessName(); copies of it named like host
// applications start it through a helper copy, so the chain of parents is known.
TEST(PlatformProcess, ParentProcessNameAndTheHostRule)
{
    const fs::path probe = PARENT_PROBE_PATH;
    // Next to the build output: a temporary folder might not allow execution.
    TempDir dir(probe.parent_path());
    // Gives the probe another name on disk and returns that path. Several rows share names such as
    // "launcher", so an existing copy is used again; a real copy is made only where a hard link is
    // refused.
    auto copyNamed = [&](const std::string& name) {
        const fs::path copy = dir.path() / name;
        if (!fs::exists(copy)) {
            std::error_code ec;
            fs::create_hard_link(probe, copy, ec);
            if (ec)
                fs::copy_file(probe, copy);
        }
        return copy.string();
    };
    // With {"tabsvc.exe", "launcher"} the probe's parent is launcher, but launcher's own parent is
    // a host application, so the host's name is expected. "Excel.exe" is no such host, so that row
    // stays with "launcher".
    const struct {
        std::vector<std::string> chain; // outermost first; the probe runs under the last
        std::string expected;
    } cases[] = {
        {{"launcher"}, "launcher"},
        {{"tabsvc.exe"}, "tabsvc.exe"},
        {{"tabsvc.exe", "launcher"}, "tabsvc.exe"},
        {{"TabSvc", "launcher"}, "TabSvc"},
        {{"PBIDesktop.exe", "launcher"}, "PBIDesktop.exe"},
        {{"QlikSense", "launcher"}, "QlikSense"},
        {{"RSHostingService.exe", "launcher"}, "RSHostingService.exe"},
        {{"Excel.exe", "launcher"}, "launcher"},
        {{"tabsvc.exe", "launcher", "helper"}, "helper"}, // the host rule looks one level up only
    };
    for (const auto& c : cases) {
        // Builds one nested command line. {"tabsvc.exe", "launcher"} becomes: tabsvc.exe spawn
        // launcher spawn probe print. Each helper drops its own first two words and runs the rest
        // as its child, so the last name in the chain becomes the probe's parent.
        std::vector<std::string> argv;
        for (const auto& name : c.chain) {
            argv.push_back(copyNamed(name));
            argv.push_back("spawn");
        }
        argv.push_back(probe.string());
        argv.push_back("print");
        const auto result = runProgram(argv);
        // Every helper passes on its child's exit code, so 0 here means that the whole chain ran.
        // A program that could not be started shows up as 127.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.expected + "\n") << c.chain.front();
    }
}

TEST(PlatformFiles, RestrictToOwnerLeavesOnlyTheOwner)
{
    TempDir dir;
    // The owner's bits are kept and the rest dropped: 0770 becomes 0700, and 02770 loses its
    // set-group bit as well. With publicFolder the result is 0755 whatever came before, so even
    // 0700 is widened.
    const struct {
        const char* name;
        bool folder;
        bool publicFolder;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"private.txt", false, false, 0600, 0600}, {"group.txt", false, false, 0660, 0600},
        {"open.txt", false, false, 0666, 0600},    {"script.sh", false, false, 0770, 0700},
        {"folder", true, false, 02770, 0700},      {"openfolder", true, false, 0777, 0700},
        {"installation", true, true, 02770, 0755}, {"installation2", true, true, 0777, 0755},
        {"installation3", true, true, 0700, 0755},
    };
    for (const auto& c : cases) {
        const fs::path p = dir.path() / c.name;
        if (c.folder)
            fs::create_directory(p);
        else
            std::ofstream(p) << "x";
        // The mode is set explicitly because the umask would have cut the mode given at creation.
        ASSERT_EQ(::chmod(p.c_str(), c.before), 0);
        EXPECT_EQ(ksplatform::restrictToOwner(p.string(), c.publicFolder), 0) << c.name;
        EXPECT_EQ(modeOf(p) & 07777, c.after) << c.name;
    }
    const fs::path target = dir.path() / "private.txt";
    // 0640 is chosen so that a followed link would show: restricting the target would turn it into
    // 0600.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    // Failures come back as errno values: ELOOP for a symbolic link, ENOENT for a missing path.
    EXPECT_EQ(ksplatform::restrictToOwner(link.string()), ELOOP);
    EXPECT_EQ(modeOf(target) & 07777, 0640u); // the link's target is left alone
    EXPECT_EQ(ksplatform::restrictToOwner((dir.path() / "missing").string()), ENOENT);
}

// A folder or file of another user is neither changed nor trusted: what
// holds session ids must be the user's own, open to nobody else, below
// folders nobody else may change (as ssh judges its folder).
TEST(PlatformFiles, OnlyTheUsersOwnFolderIsPrivate)
{
    TempDir dir;
    const fs::path own = dir.path() / "own";
    ASSERT_EQ(ksplatform::makeDirectory(own.string(), 0700), 0);
    EXPECT_EQ(ksplatform::privateFolderProblem(own.string()), "");
    // A trailing slash must not change the verdict on the same folder.
    EXPECT_EQ(ksplatform::privateFolderProblem(own.string() + "/"), "");
    const fs::path link = dir.path() / "link";
    fs::create_directory_symlink(own, link);
    EXPECT_NE(ksplatform::privateFolderProblem(link.string()).find(link.string() + " is a symbolic link"),
              std::string::npos);
    EXPECT_NE(ksplatform::privateFolderProblem((dir.path() / "missing").string()).find("cannot be opened"),
              std::string::npos);
    ASSERT_EQ(::chmod(own.c_str(), 0750), 0);
    EXPECT_NE(ksplatform::privateFolderProblem(own.string()).find("open to others (mode 0750)"), std::string::npos);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    if (::geteuid() != 0)
        return; // the rest gives folders to another user
    const uid_t other = 65534;
    // One change to the folder itself or to the one above it, and the text expected in the answer;
    // an empty problem means the folder is accepted. Write access for others, as in 0772, is
    // refused on the folder above unless the sticky bit is set.
    struct Case {
        fs::path changed;
        mode_t mode;
        uid_t owner;
        const char* problem;
    } cases[] = {
        {own, 0700, other, "belongs to user id 65534, not to this user (0)"},
        {dir.path(), 0700, other, "a folder above it, belongs to user id 65534"},
        {dir.path(), 0777, 0, "a folder above it, may be changed by others (mode 0777)"},
        {dir.path(), 0772, 0, "a folder above it, may be changed by others (mode 0772)"},
        {dir.path(), 01777, 0, ""}, // sticky: nobody else can move what is ours
        {dir.path(), 0775, 0, ""},  // written by the user's own group only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed.string() + " " + std::to_string(c.mode));
        // The group is set to 0, the group of the root user running this part, which is what makes
        // the 0775 row one of the user's own group.
        ASSERT_EQ(::chown(c.changed.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        const std::string problem = ksplatform::privateFolderProblem(own.string());
        if (*c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
        if (c.changed == own && c.owner != 0) {
            // Nor is it changed: another user's folder stays as it is.
            ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
            // Root would be able to change this folder, so EPERM shows that restrictToOwner itself
            // checks the owner first.
            EXPECT_EQ(ksplatform::restrictToOwner(own.string()), EPERM);
            EXPECT_EQ(modeOf(own) & 07777, 0777u);
        }
        // Puts owner and mode back, so that the next row's verdict comes from its own change
        // alone.
        ASSERT_EQ(::chown(c.changed.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(c.changed.c_str(), 0700), 0);
    }
    const fs::path file = own / "segment";
    std::ofstream(file) << "x";
    // The same rules for a file inside the folder: any access for group or others is a problem, so
    // 0644 is refused although others could only read.
    const struct {
        mode_t mode;
        uid_t owner;
        const char* problem;
    } files[] = {{0600, 0, ""}, {0644, 0, "open to others (mode 0644)"}, {0600, other, "belongs to user id 65534"}};
    for (const auto& f : files) {
        ASSERT_EQ(::chown(file.c_str(), f.owner, 0), 0);
        ASSERT_EQ(::chmod(file.c_str(), f.mode), 0);
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The file is judged through the open descriptor and not by its path, so the verdict is
        // about the very file that was opened, even if the name were replaced meanwhile.
        const std::string problem = ksplatform::privateFileProblem(fd);
        ::close(fd);
        if (*f.problem) {
            EXPECT_NE(problem.find(f.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
    }
}

// A data folder is judged before anything is made in it: levels still
// missing are this user's to make, below folders nobody else may change; one
// that is there is this user's, and changed by nobody else (read by all is
// fine: root's is the installation folder). A link in the way is never followed.
TEST(PlatformFiles, AFolderToMakeIsJudgedBeforeAnythingIsMade)
{
    TempDir dir;
    const fs::path own = dir.path() / "own";
    ASSERT_EQ(ksplatform::makeDirectory(own.string(), 0700), 0);
    std::ofstream(own / "file") << "x";
    fs::create_directory_symlink(own, dir.path() / "link");
    const uid_t other = 65534;
    // Only a folder that others may write is refused here: 0755 passes, while privateFolderProblem
    // above already objects to 0750. The texts also tell which level is at fault, the folder
    // itself ("own is open to others") or one above the missing level ("own, a folder above it").
    struct Case {
        const char* name;
        fs::path path;
        fs::path changed; // empty: nothing changed
        mode_t mode;
        uid_t owner;
        bool needsRoot;
        const char* problem; // "": may be made or used
    } cases[] = {
        {"own folder", own, {}, 0, 0, false, ""},
        {"levels missing below it", own / "a" / "b", {}, 0, 0, false, ""},
        {"read by all", own, own, 0755, 0, false, ""},
        {"written by the own group", own, own, 02770, 0, false, ""},
        {"written by all", own, own, 0757, 0, false, "own is open to others (mode 0757)"},
        {"missing below one written by all", own / "a", own, 0777, 0, false,
         "own, a folder above it, may be changed by others (mode 0777)"},
        {"missing below a sticky one", own / "a", own, 01777, 0, false, ""},
        {"a file in a level's place", own / "file" / "a", {}, 0, 0, false, ""},
        {"a link in the way", dir.path() / "link" / "a", {}, 0, 0, false, "link is a symbolic link"},
        {"another user's", own, own, 0700, other, true, "belongs to user id 65534, not to this user (0)"},
        {"missing below another user's", own / "a", own, 0700, other, true,
         "own, a folder above it, belongs to user id 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue; // giving a folder to another user needs root
        if (!c.changed.empty()) {
            // Owner 0 in a row means the user running the test, which keeps those rows usable
            // without root. Setting the group to the user's own is what the 02770 row relies on.
            ASSERT_EQ(::chown(c.changed.c_str(), c.owner ? c.owner : ::geteuid(), ::getegid()), 0);
            ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
        }
        // With true as the second argument, levels that do not exist yet are accepted, and the
        // verdict rests on the nearest folders that do exist.
        const std::string problem = ksplatform::ownFolderPlaceProblem(c.path.string(), true);
        if (*c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        } else {
            EXPECT_EQ(problem, "");
        }
        EXPECT_FALSE(fs::exists(own / "a")) << "nothing is made by the judgement";
        // Undone before the next row, because several rows judge the same folder and expect it at
        // 0700 unless they change it.
        if (!c.changed.empty()) {
            ASSERT_EQ(::chown(c.changed.c_str(), ::geteuid(), ::getegid()), 0);
            ASSERT_EQ(::chmod(c.changed.c_str(), 0700), 0);
        }
    }
    // Without mayBeMissing a missing folder is a problem.
    EXPECT_NE(ksplatform::ownFolderPlaceProblem((own / "a").string(), false).find("cannot be opened"),
              std::string::npos);
}

TEST(PlatformFiles, MakeDirectorySetsExactlyTheModeWhateverTheUmask)
{
    TempDir dir;
    // A plain mkdir with 0755 under umask 077 would give 0700, so the mode has to be set apart
    // from the umask. The umask is process-wide; only EXPECT checks stand before it is put back,
    // since an ASSERT could leave the test early with the wrong one.
    const mode_t saved = ::umask(077);
    EXPECT_EQ(ksplatform::makeDirectory((dir.path() / "public").string(), 0755), 0);
    ::umask(0);
    EXPECT_EQ(ksplatform::makeDirectory((dir.path() / "private").string()), 0);
    ::umask(saved);
    EXPECT_EQ(modeOf(dir.path() / "public") & 07777, 0755u);
    EXPECT_EQ(modeOf(dir.path() / "private") & 07777, 0700u);
    // An existing folder is reported as EEXIST and not as success, so callers can tell a folder
    // they made from one they found.
    EXPECT_EQ(ksplatform::makeDirectory((dir.path() / "private").string()), EEXIST);
}

TEST(PlatformFiles, OpenOutputFileCreatesRegularFilesOnly)
{
    TempDir dir;
    const fs::path file = dir.path() / "f.log";
    std::ofstream out;
    auto r = ksplatform::openOutputFile(file.string(), out, std::ios::app);
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.created);
    out << "a";
    // The stream is still open from the first call. The final "ab" shows that the pending "a" was
    // written out before the file was opened again, and that appending kept it.
    r = ksplatform::openOutputFile(file.string(), out, std::ios::app);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.created);
    out << "b";
    out.close();
    EXPECT_EQ(readFile(file), "ab");

    const fs::path fifo = dir.path() / "fifo";
    // Opening a pipe for writing waits until a reader comes, and none ever does here. That is why
    // the loop below is timed: a blocking open would hang instead of returning an error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir.path() / "link";
    fs::create_symlink(file, link);
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& p : {fifo, link, dir.path()}) {
        r = ksplatform::openOutputFile(p.string(), out, std::ios::app);
        EXPECT_NE(r.error, 0) << p;
        EXPECT_FALSE(r.created);
        // A refused path must also leave the stream closed, so that nothing is written to the file
        // of an earlier call.
        EXPECT_FALSE(out.is_open());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ksplatform::makeDirectory((dir.path() / "d").string()), 0);
    EXPECT_EQ(ksplatform::makeDirectory((dir.path() / "d").string()), EEXIST);
}

// The driver runs inside someone else's process: debugger lines never reach
// its standard output or error, with the syslog channel on or off.
TEST(PlatformDebugger, NeverWritesToTheHostsOutput)
{
    TempDir dir;
    const fs::path captured = dir.path() / "out.txt";
    for (const char* syslogSwitch : {"0", "1"}) {
        const int rc = runInChild([&] {
            // Mode "w" empties the file, so each round of the loop judges its own output only.
            FILE* sink = std::fopen(captured.c_str(), "w");
            if (!sink)
                return 1;
            ::dup2(fileno(sink), STDOUT_FILENO);
            ::dup2(fileno(sink), STDERR_FILENO);
            ::setenv("QUORVANE_DEBUG_SYSLOG", syslogSwitch, 1);
            ksplatform::debuggerOutputA("debugger line\n");
            // Text still held in the stdio buffers is pushed into the file, or a stray write could
            // go unnoticed.
            std::fflush(stdout);
            std::fflush(stderr);
            return 0;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readFile(captured), "") << syslogSwitch;
    }
}

TEST(PlatformSystem, ServerUnlessADesktopLoginIsInstalled)
{
    // Each case: files made under a root folder of its own -> server system.
    struct Case {
        const char* name;
        // A name ending in "/" makes an empty folder, any other a file with its parent folders.
        // Session folders count only by their entries: ".keep" leaves the system a server,
        // "xfce.desktop" makes it a desktop.
        std::vector<const char*> files;
        bool server;
    } cases[] = {
        {"neither", {}, true},
        {"empty session folders", {"usr/share/xsessions/", "usr/share/wayland-sessions/"}, true},
        {"hidden entry only", {"usr/share/xsessions/.keep"}, true},
        {"display manager", {"etc/X11/default-display-manager"}, false},
        {"x sessions", {"usr/share/xsessions/xfce.desktop"}, false},
        {"wayland sessions", {"usr/share/wayland-sessions/gnome.desktop"}, false},
    };
    for (const Case& c : cases) {
        // A fresh root for each case keeps one row's files from deciding the next.
        TempDir root;
        for (const std::string file : c.files) {
            const fs::path path = root.path() / file;
            fs::create_directories(file.back() == '/' ? path : path.parent_path());
            if (file.back() != '/')
                std::ofstream(path) << "x\n";
        }
        EXPECT_EQ(ksplatform::isServerSystem(root.path().string()), c.server) << c.name;
    }
}

// ---- Task pool ----

TEST(TaskPool, EveryIndexRunsOnceOnAtMostTheGivenThreads)
{
    // 0 asks for the pool's default size, which is then the bound checked below.
    for (const size_t threads : {size_t(1), size_t(3), size_t(0)}) {
        SCOPED_TRACE(threads);
        std::mutex mutex;
        // The range is 5 up to but not including 40, so slots 0 to 4 must stay 0 and the other 35
        // must be exactly 1; a count of 2 would mean an index was handed out twice.
        std::vector<int> runs(40, 0);
        std::set<std::thread::id> workers;
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        platform::parallelFor(
            5, 40,
            [&](size_t i) {
                const int now = ++running;
                int seen = mostAtOnce.load();
                // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3
                // and seen = 2, if another thread stores 3 first, seen becomes 3 and the loop
                // ends.
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                }
                {
                    // The lock covers only the shared vector and set. The counting stays outside
                    // it, since counting under the lock would never see two tasks at once.
                    std::lock_guard<std::mutex> guard(mutex);
                    ++runs[i];
                    workers.insert(std::this_thread::get_id());
                }
                --running;
            },
            threads);
        for (size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(i < 5 ? 0 : 1, runs[i]) << i;
        const size_t bound = threads == 0 ? platform::defaultTaskPoolSize() : threads;
        EXPECT_LE(workers.size(), bound);
        // The set of ids alone is not enough, because the id of a finished thread may be given to
        // a new one; the peak count bounds how many ran together.
        EXPECT_LE(static_cast<size_t>(mostAtOnce.load()), bound);
    }
}

TEST(TaskPool, OneIndexRunsOnTheCallingThreadAndFailuresComeBackAfterAll)
{
    std::thread::id ranOn;
    platform::parallelFor(7, 8, [&](size_t) { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
    // An empty range must return without calling the body at all.
    platform::parallelFor(3, 3, [](size_t) { ADD_FAILURE() << "empty range"; });

    std::atomic<int> done{0};
    // Indexes 0, 3, 6 and 9 throw, yet the caller gets one exception, and only after all ten have
    // run. The counter goes up before the throw, so failing iterations are counted too.
    EXPECT_THROW(platform::parallelFor(0, 10,
                                       [&](size_t i) {
                                           ++done;
                                           if (i % 3 == 0)
                                               throw std::runtime_error("task failed");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(10, done.load()) << "the other iterations still ran";
}

// Which folder a process keeps its own files in, by who it is and what its
// environment says. Each case runs in a child that takes the case's
// effective id (root only for the non-root rows).
TEST(PlatformFolders, EachUserHasAFolderOfTheirOwn)
{
    TempDir dir;
    const fs::path owned = dir.path() / "owned"; // ALLUSERSPROFILE owned by 4101
    fs::create_directories(owned);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(owned.c_str(), 4101, 4101), 0);
    }
    // The user ids 4101 and 4102 must be able to pass through this folder to reach the one inside
    // it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // For an ordinary user ALLUSERSPROFILE counts only if the folder is their own: 4101 gets the
    // owned folder, 4102 falls back to the home folder. XDG_STATE_HOME comes next and must be
    // absolute, so "relative" is ignored; the last choice is .local/state under the home folder.
    const struct {
        uid_t uid; // 0: the test's own id, whatever it is
        const char* profile;
        const char* home;
        const char* xdg;
        std::string expected;
    } cases[] = {
        {0, nullptr, "/home/x", nullptr, "/var/lib"},
        {0, "/srv/q", "/home/x", "/x/state", "/srv/q"},
        {4101, nullptr, "/home/u1", nullptr, "/home/u1/.local/state"},
        {4101, nullptr, "/home/u1", "/x/state", "/x/state"},
        {4101, nullptr, "/home/u1", "relative", "/home/u1/.local/state"},
        {4101, "/var/lib", "/home/u1", nullptr, "/home/u1/.local/state"},
        {4101, owned.c_str(), "/home/u1", "/x/state", owned.string()},
        {4102, owned.c_str(), "/home/u2", nullptr, "/home/u2/.local/state"},
        {4101, nullptr, nullptr, nullptr, "/nonexistent/.local/state"},
    };
    for (const auto& c : cases) {
        if (c.uid != 0 && !root)
            continue;
        // Rows with uid 0 expect what root gets, so they are passed over when the test runs as
        // another user.
        const std::string expected = (c.uid == 0 && !root) ? std::string() : c.expected;
        if (expected.empty())
            continue;
        const int rc = runInChild([&] {
            // Groups go first and the user id last: once the user id is given up, the process may
            // no longer change its groups.
            if (c.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(c.uid, c.uid, c.uid) != 0 ||
                               ::setresuid(c.uid, c.uid, c.uid) != 0))
                return 2;
            // All three variables are set or removed in each row, so nothing from the tester's own
            // environment can influence the result.
            for (auto [name, value] :
                 {std::pair{"ALLUSERSPROFILE", c.profile}, {"HOME", c.home}, {"XDG_STATE_HOME", c.xdg}}) {
                if (value)
                    ::setenv(name, value, 1);
                else
                    ::unsetenv(name);
            }
            return ksplatform::userStateBase() == expected ? 0 : 1;
        });
        EXPECT_EQ(rc, 0) << "uid " << c.uid << " profile " << (c.profile ? c.profile : "(unset)") << " home "
                         << (c.home ? c.home : "(unset)") << " expected " << expected;
    }
}

// A pid file is believed only when nobody but us can have written it and the
// process it names holds it: otherwise stopping signals nothing.
TEST(PlatformService, StoppingSignalsOnlyTheProcessThatHoldsATrustedPidFile)
{
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    const std::string pidFile = ksplatform::servicePidFile(dir.path().string(), "svc");
    // Starts a process that runs the body and then just waits, so that it ends early only if
    // something signals it.
    auto startChild = [](const std::function<void()>& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            for (int i = 0; i < 600; ++i) // ended by the test; 60 s at most
                ::usleep(100000);
            ::_exit(0);
        }
        return pid;
    };
    // With WNOHANG, waitpid gives 0 only while the child still runs. Sending signal 0 would not
    // do, as that also succeeds for a child that has ended but was not yet waited for.
    auto alive = [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    // Started before the decoy, which needs this pid to write it into the file.
    const pid_t victim = startChild([] {});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The decoy holds the lock; the file names the victim.
    const pid_t decoy = startChild([&] {
        // The descriptor is never closed, because the lock lasts only as long as it is open; the
        // decoy thus holds the file until it ends.
        const int fd = ::open(pidFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        ::flock(fd, LOCK_EX);
        const std::string text = std::to_string(victim) + " running\n";
        ssize_t w = ::write(fd, text.data(), text.size());
        w = ::write(ready[1], "x", 1);
        (void)w;
    });
    char byte = 0;
    // Waits for the decoy's byte, which it sends after locking and writing the file. Without this
    // the first case could run before there is a pid file.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    int error = 0;
    ksplatform::ServiceState before;
    // In each row the file names the victim while the decoy holds the lock; the later rows add a
    // wrong mode or owner on top. What a row changes is put back at the end of the loop.
    const struct {
        const char* what;
        std::function<void()> prepare;
        bool rootOnly;
    } cases[] = {
        {"a pid its holder does not match", [] {}, false},
        {"a file others may write", [&] { ::chmod(pidFile.c_str(), 0666); }, false},
        {"a file in a folder others may write", [&] { ::chmod(dir.path().c_str(), 0777); }, false},
        {"another user's file", [&] { ASSERT_EQ(::chown(pidFile.c_str(), 4101, 4101), 0); }, true},
    };
    for (const auto& c : cases) {
        if (c.rootOnly && ::geteuid() != 0)
            continue;
        c.prepare();
        EXPECT_FALSE(ksplatform::stopService(dir.path().string(), "svc", error, &before)) << c.what;
        EXPECT_EQ(error, EPERM) << c.what;
        // The service counts as running even though stopping is refused, so a caller can tell a
        // refusal from a service that was not there.
        EXPECT_EQ(before, ksplatform::ServiceState::Running) << c.what;
        EXPECT_TRUE(alive(victim)) << c.what;
        EXPECT_TRUE(alive(decoy)) << c.what;
        ::chown(pidFile.c_str(), ::geteuid(), ::getegid());
        ::chmod(pidFile.c_str(), 0600);
        ::chmod(dir.path().c_str(), 0700);
    }
    // The file names its own holder: that process is stopped.
    {
        // The text is changed in place, without making a new file: the decoy's lock belongs to
        // this very file and would not cover a replacement.
        const int fd = ::open(pidFile.c_str(), O_WRONLY | O_NOFOLLOW);
        const std::string text = std::to_string(decoy) + " running\n";
        // Written from the start and then cut to length, since the decoy's pid may have fewer
        // digits than the victim's and the old text would leave a tail.
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::ftruncate(fd, static_cast<off_t>(text.size()));
        ::close(fd);
    }
    EXPECT_TRUE(ksplatform::stopService(dir.path().string(), "svc", error, &before));
    int status = 0;
    // Waiting for the decoy also fetches its status, which must show an end by SIGTERM and not by
    // its own exit after the waiting time.
    ASSERT_EQ(::waitpid(decoy, &status, 0), decoy);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(alive(victim));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}
