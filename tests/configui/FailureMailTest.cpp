// The failure-notification mail posted to a fake mail service.
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/MailPost.h"
#include "core/TextHelpers.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

using namespace configuitest;
namespace pt = boost::property_tree;

namespace
{

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(FailureMailPost, QueryFailureReachesTheMailService)
{
    FakeWebSite site(R"({"routes": [{"method": "POST", "path": "/v3/mail/send", "status": 202, "body": ""}]})");
    ASSERT_TRUE(site.start());
    writeMailAccount("MailEndpoint=" + site.httpsUrl("mail.localhost") +
                     "/v3/mail/send\nMailApiKey=SG.key42\nMailCAFile=" + site.caFile() +
                     "\nMailSender=driver@example.com\nMailTemplateQueryErrors=d-0123456789abcdef0123456789abcdef\n");
    writeFile(configPath(), "IsNotifyReportFailuresEnabled=1\nNotificationEmailID=ops@example.com\n");
    CBIConfig config;
    config.setDefaults(cbiConfigSettingsTable);
    ASSERT_EQ(config.loadSettings(), 0);

    // Tableau Desktop: no mail.
    getAppConstants().setClient(1, 1);
    config.sendMail(QueryErrorMail{L"", L"SELECT 1", L"SELECT 1", L"failed"}, L"QueryErrors");
    EXPECT_TRUE(site.requests().empty());
    EXPECT_NE(logText().find("Notify Report Failures: [1], Email Address: [ops@example.com]"), std::string::npos);

    // A Power BI gateway: the body names the product and carries the query intact.
    getAppConstants().setClient(5, 2);
    config.sendMail(QueryErrorMail{L"", L"SELECT \"a\"\nFROM 'T'", L"SELECT 2", L"Bad column"}, L"QueryErrors");
    ASSERT_TRUE(waitForQueuedMails(std::chrono::seconds(30)));
    const auto seen = site.requests();
    ASSERT_EQ(seen.size(), 1u) << logText();
    EXPECT_EQ(seen[0].header("authorization"), "Bearer SG.key42");
    EXPECT_EQ(seen[0].scheme, "https");
    pt::ptree root;
    std::istringstream in(seen[0].body);
    pt::read_json(in, root);
    const pt::ptree& p = root.get_child("personalizations").begin()->second;
    EXPECT_EQ(p.get_child("to").begin()->second.get<std::string>("email"), "ops@example.com");
    EXPECT_EQ(p.get<std::string>("dynamic_template_data.Product"), "Power BI");
    EXPECT_EQ(p.get<std::string>("dynamic_template_data.OriginalQuery"), "SELECT \"a\"\nFROM 'T'");
    EXPECT_EQ(p.get<std::string>("dynamic_template_data.ErrorMessage"), "Bad column");
    EXPECT_EQ(root.get<std::string>("from.email"), "driver@example.com");
    EXPECT_EQ(root.get<std::string>("template_id"), "d-0123456789abcdef0123456789abcdef");
    EXPECT_NE(logText().find("Mail sent successfully"), std::string::npos);

    // A dead service: logged, nothing thrown.
    site.stop();
    config.sendMail(QueryErrorMail{L"Qlik", L"q", L"q", L"e"}, L"QueryErrors");
    ASSERT_TRUE(waitForQueuedMails(std::chrono::seconds(30)));
    EXPECT_NE(logText().find("Error in sending the mail: "), std::string::npos);
    getAppConstants().setClient(0, 0);
}

// The failed query never waits for the mail service: a service that answers a
// byte at a time holds only the mail worker, and only for the post's time-out.
// Failures while it is held queue at most 16 posts; the rest are dropped with
// a warning, and no failure waits for room. An http endpoint is refused
// before anything is sent: the key goes over https only.
TEST(FailureMailPost, NeitherASlowServiceNorPlainHttpHoldsTheQueryOrGetsTheKey)
{
    FakeWebSite site(R"({"routes": [{"method": "POST", "path": "/v3/mail/send", "status": 200,
                                     "endless": "drip", "drip_ms": 200, "body": " "}]})");
    ASSERT_TRUE(site.start());
    writeFile(configPath(), "IsNotifyReportFailuresEnabled=1\nNotificationEmailID=ops@example.com\n");
    getAppConstants().setClient(2, 1); // Tableau Server
    const std::string dropped = "the mail was dropped: the mail service has not taken the earlier ones yet";
    const struct {
        std::string endpoint;
        int failures;
        size_t requests;
        size_t dropped; // with a warning each
        const char* logged;
    } cases[] = {
        {site.httpUrl("mail.localhost") + "/v3/mail/send", 1, 0, 0,
         "is not https: the mail service's key is sent over https only"},
        // One post held by the service, 16 waiting, 3 dropped.
        {site.httpsUrl("mail.localhost") + "/v3/mail/send", 20, 1, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        site.clearRequests();
        writeMailAccount("MailEndpoint=" + c.endpoint + "\nMailApiKey=SG.key42\nMailCAFile=" + site.caFile() +
                         "\nMailSender=driver@example.com\nMailTemplateQueryErrors=d-0\n");
        CBIConfig config;
        config.setDefaults(cbiConfigSettingsTable);
        ASSERT_EQ(config.loadSettings(), 0);
        const size_t droppedBefore = countOf(logText(), dropped);
        std::chrono::steady_clock::duration failing{};
        for (int i = 0; i < c.failures; ++i) {
            const auto started = std::chrono::steady_clock::now();
            config.sendMail(QueryErrorMail{L"", L"SELECT " + std::to_wstring(i), L"SELECT 1", L"failed"},
                            L"QueryErrors");
            failing += std::chrono::steady_clock::now() - started;
            // The first post reaches the service before the others fail.
            for (int wait = 0; i == 0 && c.requests && wait < 200 && site.requests().empty(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(failing, std::chrono::seconds(2));
        // The dripping post goes on within its own time-out (the worker is
        // still at it a moment later; the query is not).
        ASSERT_EQ(waitForQueuedMails(std::chrono::milliseconds(c.requests ? 1500 : 10000)), !c.requests);
        EXPECT_EQ(site.requests().size(), c.requests);
        EXPECT_EQ(countOf(logText(), dropped) - droppedBefore, c.dropped);
        if (*c.logged) {
            EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
        }
    }
    // Unloading the driver ends the post under way and joins the worker
    // after a short grace, not the post's time-out; the waiting posts are
    // dropped, and no mail is taken after that.
    const auto stopping = std::chrono::steady_clock::now();
    stopMailPosts();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_EQ(site.requests().size(), 1u);
    EXPECT_TRUE(waitForQueuedMails(std::chrono::milliseconds(100)));
    EXPECT_FALSE(queueMailPost(MailPostSettings(), "{}"));
    getAppConstants().setClient(0, 0);
}

} // namespace
