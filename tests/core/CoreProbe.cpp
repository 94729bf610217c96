// A small program for tests that need a process of their own:
//   core_probe datafolder   prints the data folder and the settings file path
//   core_probe exitlog      logs, then lets exit close the main logger while
//                           late exit handlers and static destructors still log
//   core_probe logwriter F N T   writes N lines named T into the log of the data
//                           folder F (the size limit from the environment),
//                           each followed by a dump text; creates F/ready-T,
//                           waits for F/go, writes N more and "T last line"
//   core_probe logstorm F N T   waits for F/go, then writes N lines and N dump
//                           texts named T as fast as it can; every backup a
//                           rotation deletes is first appended to F/kept-<name>
#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{

void lateExitHandler()
{
    // Runs after the application constants closed the main logger.
    KSLOG(TL_ERROR, L"late exit handler line");
    AppConstants& app = getAppConstants();
    app.traceLog().log(TL_ERROR, L"late direct line %ws", app.dataFolder());
    app.traceLog().writeLine(L"late raw line");
    app.traceLog().appendHttpDump(L"late dump", true);
}

struct LateStatic {
    ~LateStatic()
    {
        KSLOG(TL_ERROR, L"static destructor line");
        getAppConstants().traceLog().log(TL_ERROR, L"static destructor direct line");
    }
};

std::string keptFolder;

// A backup about to be deleted: its bytes are appended to kept-<its name>,
// so a test can count every line ever written.
void keepBackup(const std::wstring& backupPath)
{
    std::ifstream in(wideToUtf8(backupPath), std::ios::binary);
    if (!in)
        return;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    const std::string name = wideToUtf8(backupPath.substr(backupPath.find_last_of(L'/') + 1));
    const int fd = ::open((keptFolder + "/kept-" + name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "datafolder") == 0) {
        const AppConstants& app = getAppConstants();
        std::printf("%s\n%s\n", wideToUtf8(app.dataFolder()).c_str(), wideToUtf8(app.configFile()).c_str());
        return 0;
    }
    if (std::strcmp(argv[1], "exitlog") == 0) {
        static LateStatic lateStatic; // destroyed after the exit handlers below
        std::atexit(lateExitHandler); // registered first, so it runs last
        AppConstants& app = getAppConstants();
        app.traceLog().initialize(app.dataFolder(), L"quorvane", 287);
        KSLOG(TL_INFO, L"last regular line");
        return 0;
    }
    if (std::strcmp(argv[1], "logwriter") == 0 && argc == 5) {
        TraceLog log(&mainTraceLog);
        if (log.initialize(utf8ToWide(argv[2]), L"quorvane", 287 | TL_HTTP) != 0)
            return 3;
        const std::wstring name = utf8ToWide(argv[4]);
        const int lines = std::atoi(argv[3]);
        const auto write = [&] {
            for (int i = 0; i < lines; ++i) {
                log.log(TL_INFO, L"%ws line %d %ws", name, i, std::wstring(120, L'w'));
                log.appendHttpDump(name + L" dump " + std::to_wstring(i) + L" " + std::wstring(120, L'd') + L"\n",
                                   true);
            }
        };
        write();
        const std::string folder = argv[2];
        std::ofstream(folder + "/ready-" + argv[4]) << "ready";
        for (int waited = 0; waited < 3000 && !std::ifstream(folder + "/go"); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        write();
        log.log(TL_INFO, L"%ws last line", name);
        log.appendHttpDump(name + L" last dump\n", true);
        return 0;
    }
    if (std::strcmp(argv[1], "logstorm") == 0 && argc == 5) {
        keptFolder = argv[2];
        TraceLog::setBackupObserver(&keepBackup);
        TraceLog log(&mainTraceLog);
        if (log.initialize(utf8ToWide(argv[2]), L"quorvane", 287 | TL_HTTP) != 0)
            return 3;
        const std::wstring name = utf8ToWide(argv[4]);
        const int lines = std::atoi(argv[3]);
        for (int waited = 0; waited < 3000 && !std::ifstream(keptFolder + "/go"); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < lines; ++i) {
            log.log(TL_INFO, L"%ws line %d %ws", name, i, std::wstring(100, L'w'));
            log.appendHttpDump(name + L" dump " + std::to_wstring(i) + L" " + std::wstring(100, L'd') + L"\n", true);
        }
        return 0;
    }
    return 2;
}
