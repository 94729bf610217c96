/*
 * Gives the test process a temporary data folder, runs GoogleTest and removes the folder
 * afterwards. main creates the folder and starts the trace log before any test runs, and logText
 * reads that log back through readFile. The fork helpers end their children with _exit, so a child
 * never returns into the test runner or removes the folder its parent still uses.
 */
#include "SettingsTestEnv.h"

#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace settingstest
{

std::string dataDir()
{
    return wideToUtf8(getAppConstants().dataFolder());
}
std::string configPath()
{
    return wideToUtf8(getAppConstants().configFile());
}
std::string sharedDir()
{
    return getSharedDir();
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty file.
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

std::string logText()
{
    return readFile(dataDir() + "/logs/quorvane.log");
}

int waitChild(pid_t pid, std::chrono::seconds limit)
{
    return testchild::waitFor(pid, limit);
}

int holdUntilReplaced(const std::string& path, const int ready[2])
{
    ::close(ready[0]);
    const int old = ::open(path.c_str(), O_RDONLY);
    struct stat st = {}, now = {};
    if (old < 0 || ::fstat(old, &st) != 0 || ::write(ready[1], "r", 1) != 1)
        ::_exit(2);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The open descriptor keeps the old inode allocated, so its number cannot be reused and a
    // different number at the path means another file. The loop spins without sleeping to notice
    // the rename at once, and also ends when the path no longer exists.
    while (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino) {
        if (std::chrono::steady_clock::now() > end)
            ::_exit(3);
    }
    return old;
}

void waitUntilUnnamed(int fd)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st = {};
    // fstat works on the descriptor even after the last name is gone, when the link count drops to
    // 0.
    while (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
        if (std::chrono::steady_clock::now() > end)
            ::_exit(3);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

pid_t forkWriterOfReplaced(const std::string& path, const std::function<int(int replaced)>& writer)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = testchild::forkBound();
    if (child == 0) {
        const int old = holdUntilReplaced(path, ready);
        ::_exit(writer(old));
    }
    ::close(ready[1]);
    char byte = 0;
    // With the parent's write end closed above, a child that exits before sending its byte gives
    // end of file here instead of blocking the read forever.
    const bool holds = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && !holds) {
        (void)waitChild(child, std::chrono::seconds(30));
        return -1;
    }
    return child;
}

int runSubjectToFileModes(const std::function<int()>& body)
{
    const pid_t pid = testchild::forkBound();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Stays 98 when body throws, which keeps an exception apart from the 97 of a failed
        // capability call.
        int rc = 98;
        if (::geteuid() == 0) {
            // Root passes every permission check through these two
            // capabilities; without them its files' modes apply to it too.
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            if (::syscall(SYS_capget, &header, data) != 0)
                ::_exit(97);
            // Each data element holds 32 capabilities: CAP_DAC_OVERRIDE is 1, so it clears bit 1
            // of data[0].
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                data[cap / 32].effective &= ~(1u << (cap % 32));
            if (::syscall(SYS_capset, &header, data) != 0)
                ::_exit(97);
        }
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    return waitChild(pid, std::chrono::seconds(60));
}

} // namespace settingstest

int main(int argc, char** argv)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/quorvane_settings_XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    ::setenv("ALLUSERSPROFILE", folder, 1);
    testing::InitGoogleTest(&argc, argv);
    AppConstants& app = getAppConstants();
    fs::create_directories(app.dataFolder());
    // Every level on, so tests can read the lines the code logs.
    app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
    const int rc = RUN_ALL_TESTS();
    // With an error code, a failed removal neither throws nor changes the test result.
    std::error_code ec;
    fs::remove_all(folder, ec);
    return rc;
}
