// Shared set-up of the HTTP client tests: a trace log in a temporary data
// folder (every level on, dumps included) and an environment without proxies.
#pragma once
#include "core/TraceLog.h"
#include "tests/TestChild.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class HttpTestLog
{
  public:
    // Every level on unless told (the driver's default is 287).
    explicit HttpTestLog(uint64_t level = 0xFFFF)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_http_XXXXXX").string();
        folder_ = mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
        setenv("ALLUSERSPROFILE", folder_.c_str(), 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                                 "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        previous_ = mainTraceLog;
        log_ = new TraceLog(&mainTraceLog);
        log_->initialize(std::filesystem::path(folder_).wstring(), L"quorvane", level);
    }
    ~HttpTestLog()
    {
        delete log_;
        mainTraceLog = previous_;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    TraceLog& log() { return *log_; }
    // Everything written so far to the log file and the HTTP dump file.
    std::string logText() const { return read(log_->filePath()); }
    std::string dumpText() const { return read(log_->filePath() + L"-w.txt"); }
    bool dumpExists() const { return std::filesystem::exists(log_->filePath() + L"-w.txt"); }

  private:
    static std::string read(const std::wstring& path)
    {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder_;
    TraceLog* log_ = nullptr;
    TraceLog* previous_ = nullptr;
};

// A suite sharing one fake site, started once per process from
// Derived::scenario(); each test starts with an empty request log.
template <class Derived> class WebSiteTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        site_ = new FakeWebSite(Derived::scenario());
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite()
    {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override { site_->clearRequests(); }

    HttpTestLog log_;
    static inline FakeWebSite* site_ = nullptr;
};

// ---- a step run in a child process, for the cases about time and memory ----

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// How a child's step ended: the text it reported, its time, its peak
// resident memory over what it started with, and whether it ended by itself.
struct ChildOutcome {
    bool exited = false; // ended normally (not by a signal, not by the watchdog)
    std::string said;    // what the step returned
    double seconds = 0;  // the step's own time
    long growthMB = 0;   // peak resident memory past the parent's at the fork
};

// Runs `step` in a forked child, with a watchdog of `mostSeconds` (the child
// is killed past it, and the outcome then says it did not exit).
inline ChildOutcome runStepInChild(const std::function<std::string()>& step, int mostSeconds = 60)
{
    auto residentMB = [] {
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(f);
        }
        return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
    };
    using Clock = std::chrono::steady_clock;
    ChildOutcome o;
    int out[2];
    if (::pipe(out) != 0)
        return o;
    const long before = residentMB();
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        ::close(out[0]);
        const auto started = Clock::now();
        std::string said;
        try {
            said = step();
        } catch (const std::exception& e) {
            said = std::string("exception: ") + e.what();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const std::string line = std::to_string(seconds) + "\n" + said;
        (void)!::write(out[1], line.data(), line.size());
        ::close(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    const auto giveUp = Clock::now() + std::chrono::seconds(mostSeconds);
    bool killed = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) == 1) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        } else if (Clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    o.exited = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    o.growthMB = usage.ru_maxrss / 1024 - before;
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        o.seconds = std::atof(text.substr(0, nl).c_str());
        o.said = text.substr(nl + 1);
    }
    return o;
}
