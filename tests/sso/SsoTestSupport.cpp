/*
 * Prepares the process during static initialisation, before any test runs, and undoes it at exit.
 * The constructor of one global object builds the folder, environment, log and cookie table in
 * that order. The helper functions then work on this shared state: settings and QA mode go in
 * through the application constants, and the log is read back from its file.
 */
#include "tests/sso/SsoTestSupport.h"

#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/SSOTable.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace
{

std::string g_root;
pid_t g_mainPid = 0;
std::unique_ptr<SSOTable> g_segment; // the service's side of the cookie table

void cleanUp()
{
    g_segment.reset();
    // A forked child inherits this exit handler; without the pid check its exit would delete the
    // folder the parent still uses.
    if (::getpid() == g_mainPid && !g_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_root, ec);
    }
}

struct Init {
    Init()
    {
        char tmpl[] = "/tmp/qvssoXXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir)
            std::abort();
        g_root = dir;
        g_mainPid = ::getpid();
        ::setenv("ALLUSERSPROFILE", g_root.c_str(), 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        AppConstants& app = getAppConstants();
        app.createDataFolder();
        app.traceLog().initialize(app.dataFolder(), L"quorvane", 0xFFFF);
        g_segment = std::make_unique<SSOTable>(kSSOSegmentName, true);
        // Registered after the globals above are constructed, so it runs before their destructors.
        std::atexit(cleanUp);
    }
};
Init g_init;

} // namespace

std::string ssoTestLogText()
{
    std::ifstream in(std::filesystem::path(getAppConstants().traceLog().filePath()), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void setSsoSetting(const std::wstring& key, const std::wstring& value)
{
    ConfigFile file(getAppConstants());
    file.SetValue(L"sso", key, value);
    file.commit();
}

void setQaFeature(bool on, const std::wstring& feature)
{
    getAppConstants().setQAMode(on, feature);
}

void expectNoSecretInLog(std::initializer_list<const char*> secrets)
{
    const std::string log = ssoTestLogText();
    for (const char* secret : secrets) {
        const size_t at = log.find(secret);
        // Evaluated only on failure, so substr never sees npos. A hit at 1000 prints characters
        // 700 to 1099.
        EXPECT_EQ(std::string::npos, at) << secret << " in: " << log.substr(at < 300 ? 0 : at - 300, 400);
    }
}
