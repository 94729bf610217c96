// A small program for tests that need a process of their own:
//   core_probe datafolder   prints the data folder and the settings file path
//   core_probe exitlog      logs, then lets exit close the main logger while
//                           late exit handlers and static destructors still log
//   core_probe logwriter F N T   writes N lines named T into the log of the data
//                           folder F (the size limit from the environment),
//                           each followed by a dump text; creates F/ready-T,
//                           waits for F/go, writes N more and "T last line"
#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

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
    return 2;
}
