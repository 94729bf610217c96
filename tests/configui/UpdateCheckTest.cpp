// The update check against a fake version document over HTTPS, and its
// upgrade link in the advanced settings dialog.
#include "configui/UpdateCheck.h"
#include "configui/AdvancedSettingsDialog.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "tests/configui/AdvancedDialogHost.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/core/HttpTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

using namespace configui;
using namespace configuitest;

namespace
{

const char* kScenario = R"({"routes": [
 {"path": "/newer/Downloads/Version.json", "status": 200,
  "body": "{\"Version\": \"5.12.1.0001\", \"Desktop-Default\": \"https://dl.example.com/desktop.run\", \"Server-Default\": \"https://dl.example.com/server.run\"}"},
 {"path": "/same/Downloads/Version.json", "status": 200, "body": "{\"Version\": \"5.12.0.9999\"}"},
 {"path": "/plainlink/Downloads/Version.json", "status": 200,
  "body": "{\"Version\": \"9.0.0.0\", \"Desktop-Default\": \"file:///etc/passwd\"}"},
 {"path": "/broken/Downloads/Version.json", "status": 200, "body": "{\"Version\": \"6.0"},
 {"path": "/gone/Downloads/Version.json", "status": 404, "body": "no"},
 {"path": "/endless/Downloads/Version.json", "status": 200, "endless": "fast", "body": "{\"Version\": \"9.0.0.0\", "},
 {"path": "/dripped/Downloads/Version.json", "status": 200, "endless": "drip", "drip_ms": 100, "body": " "},
 {"path": "/oversized/Downloads/Version.json", "status": 200, "pad_kb": 4096,
  "body": "{\"Version\": \"9.0.0.0\", \"Desktop-Default\": \"https://dl.example.com/desktop.run\"}"}
]})";

class UpdateCheckTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        site_ = new FakeWebSite(kScenario);
        ASSERT_TRUE(site_->start());
    }
    static void TearDownTestSuite()
    {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override
    {
        clearVersionValues();
        site_->clearRequests();
    }
    static UpdateCheckOptions options(const std::string& route)
    {
        UpdateCheckOptions o;
        o.address = utf8ToWide(site_->httpsUrl() + "/" + route + "/Downloads/Version.json");
        o.tls.caFile = site_->caFile();
        o.deadline = std::chrono::seconds(3);
        return o;
    }
    static inline FakeWebSite* site_ = nullptr;
};

TEST(VersionComparison, FirstThreeNumbers)
{
    struct Case {
        const wchar_t* document;
        bool newer;
    };
    const Case cases[] = {
        {L"5.12.1.0001", true}, {L"5.12.0.9999", false}, {L"5.11.9.9999", false},
        {L"6.0.0.0", true},     {L"5.13.0", true},       {L"6.0", false},
        {L"", false},           {L"x.13.0.0", false},    {L"5.99999999999.0.0", false},
        {L" 5. 13.+0.1", true}, {L"5..13.0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNewerVersion(c.document, L"5.12.0.0523"), c.newer) << wideToUtf8Lenient(c.document);
}

TEST_F(UpdateCheckTest, FetchNewerSameBrokenUnreachable)
{
    ASSERT_TRUE(checkLatestVersion(options("newer")));
    EXPECT_EQ(versionValues().at("Version"), "5.12.1.0001");
    EXPECT_EQ(site_->requests().back().header("User-Agent"), "Mozilla/5.0 Firefox/9.0");
    EXPECT_EQ(upgradeAddress(L"Default", false), L"https://dl.example.com/desktop.run");
    EXPECT_EQ(upgradeAddress(L"Default", true), L"https://dl.example.com/server.run");
    EXPECT_EQ(upgradeAddress(L"Other", true), L"");

    // A document that never ends, comes a byte at a time or is larger than a
    // version document can be: no check, within the fetch's time and without
    // holding more than its bound (run in a child process that measures both).
    struct Case {
        const char* route;
        bool newer;
        bool hostile;
    };
    for (const Case c : {Case{"newer", true, false}, Case{"same", false, false}, Case{"broken", false, false},
                         Case{"gone", false, false}, Case{"endless", false, true}, Case{"dripped", false, true},
                         Case{"oversized", false, true}}) {
        SCOPED_TRACE(c.route);
        clearVersionValues();
        site_->clearRequests();
        const auto check = [&] {
            const UpdateCheckResult r = runUpdateCheck(options(c.route), L"Default", true, [] { return false; });
            return std::string(r.newer ? "newer " : "not-newer ") + wideToUtf8Lenient(r.address);
        };
        if (!c.hostile) {
            EXPECT_EQ(check(), c.newer ? "newer https://dl.example.com/desktop.run" : "not-newer ");
            continue;
        }
        const ChildOutcome o = runStepInChild(check);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.said, "not-newer ");
        EXPECT_LT(o.seconds, 5.0);
        EXPECT_LT(o.growthMB, 48);
        EXPECT_EQ(site_->requests().size(), 1u);
    }

    UpdateCheckOptions unreachable;
    unreachable.address = L"https://localhost:" + std::to_wstring(unusedLocalPort()) + L"/Downloads/Version.json";
    EXPECT_FALSE(checkLatestVersion(unreachable));
    // Only https; and the certificate is checked.
    UpdateCheckOptions plain = options("newer");
    plain.address = utf8ToWide(site_->httpUrl() + "/newer/Downloads/Version.json");
    EXPECT_FALSE(checkLatestVersion(plain));
    UpdateCheckOptions untrusted = options("newer");
    untrusted.tls.caFile.clear();
    EXPECT_FALSE(checkLatestVersion(untrusted));
    const std::string log = logText();
    EXPECT_NE(log.find("checkLatestVersion: Unable to fetch the latest version information."), std::string::npos);
    EXPECT_NE(log.find("checkLatestVersion: Exception :"), std::string::npos);
}

// The document's address is read as an address (libcurl's URL parser): the
// same document in other spellings of it is fetched from its path, and what
// is no https address with a usable port is refused before any request.
TEST_F(UpdateCheckTest, TheAddressIsReadAsAnAddress)
{
    const std::string port = std::to_string(site_->httpsPort());
    const struct {
        std::string address;
        const char* target; // the request sent, or null for none
    } cases[] = {
        {"HTTPS://LocalHost:" + port + "/newer/Downloads/Version.json", "/newer/Downloads/Version.json"},
        {"https://localhost:" + port + "/newer/./x/../Downloads/Version.json#top", "/newer/Downloads/Version.json"},
        {"https://localhost:" + port + "/newer/Downloads/Version.json?a=b", "/newer/Downloads/Version.json?a=b"},
        {"https://localhost:99999/newer/Downloads/Version.json", nullptr},
        {"https://localhost:" + port + "x/newer/Downloads/Version.json", nullptr},
        {"localhost:" + port + "/newer/Downloads/Version.json", nullptr},
        {"ftp://localhost:" + port + "/newer/Downloads/Version.json", nullptr},
        {"ftp://vu:LEAKPW-9z@localhost:" + port + "/newer/Downloads/Version.json?key=LEAKPW-9z", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        clearVersionValues();
        site_->clearRequests();
        UpdateCheckOptions o = options("newer");
        o.address = utf8ToWide(c.address);
        EXPECT_EQ(c.target != nullptr, checkLatestVersion(o));
        const std::vector<FakeRequest> requests = site_->requests();
        if (!c.target) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
    }
    // A refused address is named in the log without its credentials.
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find("not an https address [ftp://localhost:")) << log;
    EXPECT_EQ(std::string::npos, log.find("LEAKPW")) << log;
}

// The dialog shows the link only for a newer version, opens https addresses
// only, and a second opening reuses the values fetched by the first.
TEST_F(UpdateCheckTest, AdvancedSettingsDialogShowsTheUpgradeLink)
{
    RecordingShell shell;
    struct Case {
        const char* route;
        bool shown;
        size_t opened;
    };
    for (const Case c : {Case{"same", false, 0}, Case{"newer", true, 1}, Case{"plainlink", true, 0}}) {
        SCOPED_TRACE(c.route);
        clearVersionValues();
        shell.urls.clear();
        writeFile(configPath(), "UpdateCheckUrl=" + wideToUtf8(options(c.route).address) + "\n");
        AdvancedDialogHost host(true);
        host.services.updateTls.caFile = site_->caFile();
        for (int opening = 0; opening < 2; ++opening) {
            site_->clearRequests();
            ksplatform::Dialog& d = host.open();
            ASSERT_TRUE(d.waitWorker(host.procedure->updateCheckWorker(), std::chrono::seconds(30)));
            d.pump();
            EXPECT_EQ(d.isVisible(IDC_ADV_UPGRADE_LINK), c.shown);
            EXPECT_EQ(d.isVisible(IDC_ADV_UPGRADE_TEXT), c.shown);
            EXPECT_EQ(site_->requests().size(), opening == 0 ? 1u : 0u);
            d.activateLink(IDC_ADV_UPGRADE_LINK);
        }
        EXPECT_EQ(shell.urls.size(), c.opened * 2);
        if (c.opened) {
            EXPECT_EQ(shell.urls[0], "https://dl.example.com/server.run");
        }
    }
}

} // namespace

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A version host that takes the connection and never answers: closing the
// dialog stops the fetch instead of waiting for the transfer's time-out.
TEST(UpdateCheckCancel, ClosingTheDialogStopsAStalledFetch)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    clearVersionValues();
    writeFile(configPath(), "UpdateCheckUrl=https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v.json\n");
    AdvancedDialogHost host;
    const auto start = std::chrono::steady_clock::now();
    {
        ksplatform::Dialog& d = host.open();
        EXPECT_FALSE(d.waitWorker(host.procedure->updateCheckWorker(), std::chrono::milliseconds(1500)));
        d.click(2);
        host.dialog.reset();
    }
    // The transfer's own limits are a minute and more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(versionValues().empty());
    ::close(listener);
}

} // namespace
