/*
 * Prepares the process the dialog tests run in and gives them file helpers. The entry point makes
 * a temporary folder and names it in the environment before the application constants are first
 * asked for, so that settings and logs land there; it then opens the log, runs the tests and
 * removes the folder. The helpers work on the paths derived from those constants.
 */
#include "tests/configui/ConfigUiTestSupport.h"

#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace configuitest
{

std::string dataDir()
{
    return wideToUtf8(getAppConstants().dataFolder());
}
std::string configPath()
{
    return wideToUtf8(getAppConstants().configFile());
}

std::string readFile(const std::string& path)
{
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

void writeMailAccount(const std::string& text)
{
    const std::string path = wideToUtf8(CBIConfig::mailAccountFilePath());
    writeFile(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string logText()
{
    std::string all;
    // Joins the .log files in whatever order the folder lists them, so callers search for a text
    // and don't rely on its position.
    for (const auto& entry : fs::directory_iterator(dataDir() + "/logs"))
        if (entry.path().extension() == ".log")
            all += readFile(entry.path().string());
    return all;
}

} // namespace configuitest

int main(int argc, char** argv)
{
    char folder[] = "/tmp/quorvane_configui_XXXXXX";
    if (!::mkdtemp(folder))
        return 2;
    ::setenv("ALLUSERSPROFILE", folder, 1);
    // With a proxy set, requests to the local test servers could be sent to it.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    testing::InitGoogleTest(&argc, argv);
    AppConstants& app = getAppConstants();
    fs::create_directories(app.dataFolder());
    app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return rc;
}
