// Shared set-up of the HTTP client tests: a trace log in a temporary data
// folder (every level on, dumps included) and an environment without proxies.
#pragma once
#include "core/TraceLog.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class HttpTestLog
{
  public:
    HttpTestLog()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_http_XXXXXX").string();
        folder_ = mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
        setenv("ALLUSERSPROFILE", folder_.c_str(), 1);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        previous_ = mainTraceLog;
        log_ = new TraceLog(&mainTraceLog);
        log_->initialize(std::filesystem::path(folder_).wstring(), L"quorvane", 0xFFFF);
    }
    ~HttpTestLog()
    {
        delete log_;
        mainTraceLog = previous_;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    TraceLog& log() { return *log_; }
    // Everything written so far to the log file and the HTTP dump file.
    std::string logText() const { return read(log_->filePath()); }
    std::string dumpText() const { return read(log_->filePath() + L"-w.txt"); }
    bool dumpExists() const { return std::filesystem::exists(log_->filePath() + L"-w.txt"); }

  private:
    static std::string read(const std::wstring& path)
    {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder_;
    TraceLog* log_ = nullptr;
    TraceLog* previous_ = nullptr;
};

// A suite sharing one fake site, started once per process from
// Derived::scenario(); each test starts with an empty request log.
template <class Derived> class WebSiteTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        site_ = new FakeWebSite(Derived::scenario());
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite()
    {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override { site_->clearRequests(); }

    HttpTestLog log_;
    static inline FakeWebSite* site_ = nullptr;
};
