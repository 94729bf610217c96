// Small helpers shared by the foundation tests: temporary folders, whole-file
// reads, child programs with a time limit, and a capture of the debugger channel.
#pragma once
#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport
{

namespace fs = std::filesystem;

// A fresh folder (under the system's temporary folder unless another base is
// given), removed with its content.
class TempDir
{
  public:
    explicit TempDir(const fs::path& base = fs::temp_directory_path())
    {
        std::string pattern = (base / "qvtest-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::wstring wide() const { return path_.wstring(); }

  private:
    fs::path path_;
};

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The mode bits of the path itself (a link is not followed); 0 when missing.
inline mode_t modeOf(const fs::path& path)
{
    struct stat st {
    };
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

struct ChildResult {
    int exitCode = -1; // -1: killed after the time limit or by a signal
    std::string output;
};

// Runs argv[0] with the extra environment (a nullopt value unsets the
// variable) and collects its standard output; kills it after timeoutSeconds.
inline ChildResult runProgram(const std::vector<std::string>& argv,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              int timeoutSeconds = 20)
{
    ChildResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{pipeFds[0], POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// Runs body in a forked child and returns its exit code, or -1 when it did
// not end within timeoutSeconds (it is then killed) or died by a signal.
template <class F> int runInChild(F body, int timeoutSeconds = 20)
{
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return testchild::waitFor(pid, std::chrono::seconds(timeoutSeconds));
}

// One row of a table of text cases: a function of text and what it must give.
struct WideCase {
    const wchar_t* text;
    const wchar_t* expected;
};

// Checks every row: transform(text) == expected.
template <class F> void expectWideCases(std::initializer_list<WideCase> cases, F transform)
{
    for (const auto& c : cases)
        EXPECT_EQ(transform(std::wstring(c.text)), std::wstring(c.expected)) << wideToUtf8Lenient(c.text);
}

// Adapts a function that changes its text in place for expectWideCases.
inline auto inPlace(void (*change)(std::wstring&))
{
    return [change](std::wstring text) {
        change(text);
        return text;
    };
}

// Collects what reaches the debugger channel while it lives.
class DebuggerCapture
{
  public:
    DebuggerCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        previous_ = ksplatform::setDebuggerSink(&DebuggerCapture::sink);
    }
    ~DebuggerCapture() { ksplatform::setDebuggerSink(previous_); }
    std::vector<std::string> taken() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    bool contains(const std::string& part) const
    {
        for (const auto& l : taken())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

  private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text);
    }
    ksplatform::DebuggerSink previous_ = nullptr;
};

} // namespace testsupport
