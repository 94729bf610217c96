// A small program for tests that need a process of their own:
//   core_probe datafolder   prints the data folder and the settings file path
//   core_probe exitlog      logs, then lets exit close the main logger while
//                           late exit handlers and static destructors still log
#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    return 2;
}
