/*
 * Gives each test process its own temporary data folder and drives the service program as a child
 * process. A static object sets up the folder and the log during static initialization, and the
 * path and file helpers then read from there. ServiceProcess starts the program with its standard
 * output on a pipe, waitReady reads that pipe, and waitExit and terminate collect the exit code
 * through waitChild, which polls against a deadline.
 */
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string g_root;
pid_t g_mainPid = 0;

// Removes the temporary data folder when the test program ends (forked
// children leave with _exit and never get here).
void removeDataFolder()
{
    if (::getpid() == g_mainPid && !g_root.empty()) {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
}

// One temporary ALLUSERSPROFILE per test process, set before anything builds
// the application constants; the log goes to its logs folder.
struct Init {
    Init()
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/qvsegXXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir)
            std::abort();
        g_root = dir;
        g_mainPid = ::getpid();
        ::setenv("ALLUSERSPROFILE", g_root.c_str(), 1);
        AppConstants& app = getAppConstants();
        app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
        app.createDataFolder();
        std::atexit(removeDataFolder);
    }
};
Init g_init;

long long elapsedMs(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

std::string testDataFolder()
{
    return wideToUtf8Lenient(getAppConstants().dataFolder());
}

std::string testSharedDir()
{
    return getSharedDir();
}

std::string readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    s << in.rdbuf();
    return s.str();
}

std::string readLogFile()
{
    return readFileBytes(testDataFolder() + "/logs/quorvane.log");
}

bool fileExists(const std::string& path)
{
    // symlink_status does not follow links, so a dangling link counts as existing; an error counts
    // as absent.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

int waitChild(pid_t pid, int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Death by a signal maps to 128 plus its number, so SIGTERM (15) gives 143.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (elapsedMs(start) > timeoutMs) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args)
{
    int out[2];
    // On failure pid_ and out_ stay -1, which makes waitReady return false and waitExit return -1.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> all{KSQVSERVICE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of all, which must not change before execv.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, a child that exits early ends the read in waitReady
    // instead of using up the timeout.
    out_ = out[0];
}

ServiceProcess::~ServiceProcess()
{
    if (pid_ > 0)
        terminate(5000);
    if (out_ >= 0)
        ::close(out_);
}

bool ServiceProcess::waitReady(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    // seen_ keeps the text of earlier reads, so a ready line split across two reads is still
    // found.
    while (seen_.find("ksqvservice: ready\n") == std::string::npos) {
        const long long left = timeoutMs - elapsedMs(start);
        if (left <= 0 || out_ < 0)
            return false;
        struct pollfd p {
            out_, POLLIN, 0
        };
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[256];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int ServiceProcess::waitExit(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    int rc = waitChild(pid_, timeoutMs);
    // The child has been reaped, so its number may be reused; -1 keeps the destructor from
    // signalling another process.
    pid_ = -1;
    return rc;
}

int ServiceProcess::terminate(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    return waitExit(timeoutMs);
}

int runServiceProgram(const std::vector<std::string>& args, int timeoutMs)
{
    ServiceProcess p(args);
    return p.waitExit(timeoutMs);
}
