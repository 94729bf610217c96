/*
 * Runs the linked tests in a temporary data folder and gives them file, log and child-process
 * helpers. The main program points ALLUSERSPROFILE at that folder before it asks for the app
 * constants, starts logging, runs the tests, then deletes the folder.
 */
#include "CacheTestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace cachetest {

std::string cacheDir() { return wideToUtf8(getAppConstants().getCacheFolderPath()); }

std::string readFile(const std::string& path)
{
    // A file that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string logText() { return readFile(wideToUtf8(getAppConstants().dataFolder()) + "/logs/quorvane.log"); }

// Polls every 10 ms and returns the child's exit code. Gives -1 if a signal ended it or the limit
// passed, in which case it is killed and reaped, leaving no zombie.
int waitChild(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

} // namespace cachetest

int main(int argc, char** argv)
{
    // A writable array, since mkdtemp replaces the X's in place.
    char folder[] = "/tmp/quorvane_cache_XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    ::setenv("ALLUSERSPROFILE", folder, 1);
    testing::InitGoogleTest(&argc, argv);
    AppConstants& app = getAppConstants();
    fs::create_directories(app.dataFolder());
    // Every level on, so tests can read the lines the code logs.
    app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing and hiding the test result.
    fs::remove_all(folder, ec);
    return rc;
}
