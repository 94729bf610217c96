// Each of the trace log, the file helpers, the settings file and the
// application constants links with only the files it names (see
// tests/core/CMakeLists.txt) and does its job there: a cycle among them
// would leave an undefined symbol in one of these programs.
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(CORE_ALONE_APPCONSTANTS)
#include "core/AppConstants.h"
#elif defined(CORE_ALONE_CONFIGFILE)
#include "core/ConfigFile.h"
#elif defined(CORE_ALONE_FILEHELPERS)
#include "core/FileHelpers.h"
#else
#include "core/TraceLog.h"
#endif
#include "core/FileSystem.h"
#include "core/TextHelpers.h"

int main()
{
    char pattern[] = "/tmp/quorvane-alone-XXXXXX";
    if (!mkdtemp(pattern))
        return 2;
    const std::wstring folder = utf8ToWideLenient(pattern);
    int rc = 1;
#if defined(CORE_ALONE_APPCONSTANTS)
    setenv("ALLUSERSPROFILE", pattern, 1);
    rc = getAppConstants().dataFolder().rfind(folder, 0) == 0 ? 0 : 1;
#elif defined(CORE_ALONE_CONFIGFILE)
    {
        ConfigFile file(joinPath(folder, L"alone.config"));
        file.SetValue(L"", L"Key", L"value");
    }
    ConfigFile again(joinPath(folder, L"alone.config"));
    std::wstring value;
    rc = again.GetValue(L"", L"Key", value) == 0 && value == L"value" ? 0 : 1;
#elif defined(CORE_ALONE_FILEHELPERS)
    rc = createDirectory(joinPath(folder, L"a/b"), true) == 0 && checkFileExists(joinPath(folder, L"a/b")) == 0 ? 0 : 1;
#else
    {
        TraceLog log;
        log.initialize(folder, L"alone", TL_INFO);
        log.log(TL_INFO, L"alone %ws", std::wstring(L"line"));
    }
    rc = checkFileExists(joinPath(folder, L"logs/alone.log"));
#endif
    std::string command = std::string("rm -rf '") + pattern + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", pattern);
    return rc;
}
