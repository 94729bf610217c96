// The data-source dialogs' tests run in a temporary folder of their own: data
// folder, odbcinst.ini (the built driver registered) and odbc.ini, which
// pyodbc child processes read as well.
#include "core/AppConstants.h"
#include "tests/configui/DsnSetupTestSupport.h"

#include <gtest/gtest.h>

#include <odbcinst.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace dsnsetuptest
{
std::string rootFolder;
}

int main(int argc, char** argv)
{
    char folder[] = "/tmp/quorvane_dsnsetup_XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    dsnsetuptest::rootFolder = folder;
    const std::string root = folder;
    std::ofstream(root + "/odbcinst.ini") << "[Quorvane Driver]\nDriver=" << QV_DRIVER_PATH << "\n";
    std::ofstream(root + "/odbc.ini") << "";
    ::setenv("ALLUSERSPROFILE", folder, 1);
    ::setenv("ODBCSYSINI", folder, 1);
    ::setenv("ODBCINI", (root + "/odbc.ini").c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    testing::InitGoogleTest(&argc, argv);
    AppConstants& app = getAppConstants();
    fs::create_directories(app.dataFolder());
    app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
    // The test's data sources are the user's, in $ODBCINI.
    SQLSetConfigMode(ODBC_USER_DSN);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return rc;
}
