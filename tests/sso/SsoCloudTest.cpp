// The Oracle Analytics Cloud login against three fake hosts: the instance
// (oac.oraclecloud.localhost), its identity domain (idcs.localhost) and the
// Azure AD sign-in service (azure.localhost, named by the setting
// AzureSignInHost), over HTTP and HTTPS, with the second-factor service
// (mfa.localhost, over HTTPS) that a skip link may name.
#include "core/SSOTable.h"
#include "core/TextHelpers.h"
#include "sso/KSssoProviders.h"
#include "tests/fakes/website/FakeWebSite.h"
#include "tests/sso/SsoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

// A cookie lookup as these cases check it: 0 found, -1 not found, -2 the
// table could not be used.
[[maybe_unused]] static int lookupCode(const Result<bool>& found)
{
    return !found ? -2 : found.value() ? 0 : -1;
}

namespace
{

const char* const kPassword = "p&w=%2B+ \u00fc;";
const std::wstring kPasswordW = L"p&w=%2B+ \u00fc;";

// An Azure AD page: its title and the $Config members the login reads.
std::string azurePage(const std::string& config)
{
    return "<html><head><title>Sign in to your account</title></head><body><script>$Config={" + config +
           ",\\\"end\\\":1};</script></body></html>";
}
std::string tokens(const std::string& n)
{
    return "\\\"sFT\\\":\\\"ft" + n + "\\\",\\\"sCtx\\\":\\\"ctx" + n + "\\\",\\\"canary\\\":\\\"can" + n +
           "\\\",\\\"sessionId\\\":\\\"sid" + n + "\\\"";
}
// Three hidden forms back to the instance; `tag` tells the chains apart.
std::string hiddenForms(const std::string& tag, const std::string& finalCookies, const std::string& finalBody = "home")
{
    return R"(
 {"host": "idcs.localhost", "path": "/fed/v1/sp/sso", "method": "POST", "when_form": {"SAMLResponse": "PHN+/x=)" +
           tag + R"(", "RelayState": "rs"}, "status": 200,
  "body": "<html><head><title>Working</title></head><body><form method=\"POST\" action=\"{scheme}://idcs.localhost:{port}/sso/v1/sp/finish\"><input type=\"hidden\" name=\"OCIS_REQ_SP\" value=\"ocis)" +
           tag + R"(\"/></form></body></html>"},
 {"host": "idcs.localhost", "path": "/sso/v1/sp/finish", "method": "POST", "when_form": {"OCIS_REQ_SP": "ocis)" +
           tag + R"("}, "status": 200,
  "body": "<html><head><title>Working</title></head><body><form method=\"POST\" action=\"{scheme}://oac.oraclecloud.localhost:{port}/cloudgate/v1/oauth2/callback\"><input type=\"hidden\" name=\"state\" value=\"st)" +
           tag +
           R"(\"/><input type=\"hidden\" name=\"IDCS_CG_ENC\" value=\"enc\"/><input type=\"hidden\" name=\"id_token\" value=\"idt+1\"/><input type=\"hidden\" name=\"unwanted\" value=\"u\"/></form></body></html>"},
 {"host": "oac.oraclecloud.localhost", "path": "/cloudgate/v1/oauth2/callback", "method": "POST", "when_form": {"state": "st)" +
           tag + R"(", "IDCS_CG_ENC": "enc", "id_token": "idt+1"}, "status": 302,
  "headers": [["Set-Cookie", "ORA_OCIS_CG_SESSION_idcs_1=cg)" +
           tag + R"(; Path=/"], ["Set-Cookie", "ORA_BIPS_LBINFO=lb1"], ["Location", "/analytics/saw.dll?bieehome&)" +
           tag + R"("]]},
 {"host": "oac.oraclecloud.localhost", "path": "/analytics/saw.dll", "method": "GET", "when_query": ")" +
           tag + R"(", "status": 200,
  "headers": [)" +
           finalCookies + R"(], "body": ")" + finalBody + R"("})";
}
std::string kmsiAnswer(const std::string& n, const std::string& tag, const std::string& host = "azure.localhost")
{
    return R"(
 {"host": ")" +
           host + R"(", "path": "/kmsi", "method": "POST", "when_form": {"flowToken": "ft)" + n + R"(", "ctx": "ctx)" +
           n + R"(", "canary": "can)" + n + R"(", "hpgrequestid": "sid)" + n +
           R"("}, "status": 200,
  "body": "<html><head><title>Working</title></head><body><form method=\"POST\" name=\"hiddenform\" action=\"{scheme}://idcs.localhost:{port}/fed/v1/sp/sso\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"PHN+/x=)" +
           tag + R"(\"/><input type=\"hidden\" name=\"RelayState\" value=\"rs\"/></form></body></html>"},)";
}
std::string signInAnswer(const std::string& user, const std::string& body)
{
    return R"(
 {"host": "azure.localhost", "path": "/common/login", "method": "POST", "when_form": {"login": ")" +
           user + R"(", "loginfmt": ")" + user +
           R"(", "passwd": "p&w=%2B+ \u00fc;", "flowToken": "ft1", "ctx": "ctx1", "canary": "can1", "hpgrequestid": "sid1", "IsFidoSupported": "1"},
  "status": 200, "body": ")" +
           body + R"("},)";
}

// The sign-in's answer offering to register a second factor: its skip link
// (as the page's $Config writes it) and flow token.
std::string skipPage(const std::string& link, const std::string& flow)
{
    return azurePage("\\\"urlSkipMfaRegistration\\\":\\\"" + link + "\\\",\\\"sFT\\\":\\\"" + flow + "\\\"");
}
// The skip link's page on `host`, when the query holds `query`: the
// stay-signed-in question.
std::string skipAnswer(const std::string& host, const std::string& query)
{
    return R"(
 {"host": ")" +
           host + R"(", "path": "/common/SAS/ProcessAuth", "method": "GET", "when_query": ")" + query +
           R"(", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"/kmsi\\\"," + tokens("3")) + R"("},)";
}

std::string scenario()
{
    const std::string nqidCookies =
        R"(["Set-Cookie", "ORA_BIPS_NQID=oacNq1; Path=/analytics"], ["Set-Cookie", "ORA_BIPS_LBINFO=lb2"])";
    return R"({"routes": [
 {"host": "oac.oraclecloud.localhost", "path": "/analytics", "method": "GET", "status": 302,
  "headers": [["Location", "{scheme}://idcs.localhost:{port}/oauth2/v1/authorize?client_id=x"]]},
 {"host": "idcs.localhost", "path": "/oauth2/v1/authorize", "status": 302,
  "headers": [["Set-Cookie", "IDCS_REQ=r1"], ["Location", "{scheme}://azure.localhost:{port}/common/saml2?SAMLRequest=abc"]]},
 {"host": "azure.localhost", "path": "/common/saml2", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"/common/login\\\"," + tokens("1")) + R"("},)" +
           signInAnswer("amy", azurePage("\\\"urlPost\\\":\\\"/kmsi\\\"," + tokens("3"))) +
           signInAnswer("bob",
                        skipPage("https://mfa.localhost:{https_port}/common/SAS/ProcessAuth?x=1&ctx=ctx2", "ft2")) +
           signInAnswer("rel", skipPage("SAS/ProcessAuth?x=5&ctx=ctx5", "ft5")) +
           signInAnswer("esc", skipPage("https:\\\\/\\\\/mfa.localhost:{https_port}\\\\/common\\\\/SAS\\\\/"
                                        "ProcessAuth?x=6\\\\u0026ctx=c%2B6%20%C3%BC+y\\\\u0026z=%2F",
                                        "f t+6")) +
           signInAnswer("down",
                        skipPage("http://mfa.localhost:{http_port}/common/SAS/ProcessAuth?x=7&ctx=ctx7", "ft7")) +
           signInAnswer("jsl", skipPage("javascript:void(0)", "ft8")) +
           signInAnswer("nonq", azurePage("\\\"urlPost\\\":\\\"/kmsi\\\"," + tokens("4"))) +
           signInAnswer("kx1",
                        azurePage("\\\"urlPost\\\":\\\"{scheme}://evil.localhost:{port}/kmsi\\\"," + tokens("3"))) +
           signInAnswer("kx2", azurePage("\\\"urlPost\\\":\\\"{scheme}://azure.localhost:{port}@evil.localhost:{port}/"
                                         "kmsi\\\"," +
                                         tokens("3"))) +
           signInAnswer("kx3", azurePage("\\\"urlPost\\\":\\\"//evil.localhost:{port}/kmsi\\\"," + tokens("3"))) +
           signInAnswer("inv", "<html><body>AADSTS90014: Invalid Request</body></html>") +
           signInAnswer("ref", "<html><body>The login parameter is empty or not valid.</body></html>") +
           skipAnswer("mfa.localhost", "x=1&ctx=ctx2&flowToken=ft2&skipmfaregistration=1") +
           skipAnswer("azure.localhost", "x=5&ctx=ctx5&flowToken=ft5&skipmfaregistration=1") +
           skipAnswer("mfa.localhost", "x=6&z=%2f&ctx=") +
           skipAnswer("mfa.localhost", "x=7&ctx=ctx7&flowToken=ft7&skipmfaregistration=1") +
           kmsiAnswer("3", "A", "mfa.localhost") + kmsiAnswer("3", "A") + kmsiAnswer("4", "B") +
           hiddenForms("A", nqidCookies) + "," +
           hiddenForms(
               "B", R"(["Set-Cookie", "ORA_BIPS_LBINFO=lb3"])",
               R"(<html><body>No session<input type=\"hidden\" name=\"oac_req\" value=\"oacReqFail44\"></body></html>)") +
           R"(,
 {"host": "oacx1.oraclecloud.localhost", "path": "/analytics", "status": 302, "headers": [["Location", "{scheme}://azure.localhost:{port}/common/saml2x1"]]},
 {"host": "azure.localhost", "path": "/common/saml2x1", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"{scheme}://evil.localhost:{port}/common/login\\\"," + tokens("1")) + R"("},
 {"host": "oacx2.oraclecloud.localhost", "path": "/analytics", "status": 302, "headers": [["Location", "{scheme}://azure.localhost:{port}/common/saml2x2"]]},
 {"host": "azure.localhost", "path": "/common/saml2x2", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"{scheme}://azure.localhost:{port}@evil.localhost:{port}/common/login\\\"," +
                     tokens("1")) +
           R"("},
 {"host": "oacx3.oraclecloud.localhost", "path": "/analytics", "status": 302, "headers": [["Location", "{scheme}://azure.localhost:{port}/common/saml2x3"]]},
 {"host": "azure.localhost", "path": "/common/saml2x3", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"//evil.localhost:{port}/common/login\\\"," + tokens("1")) + R"("},
 {"host": "evil.localhost", "path": "/common/login", "method": "POST", "status": 200,
  "body": ")" +
           azurePage("\\\"urlPost\\\":\\\"/kmsi\\\"," + tokens("3")) + R"("},
 {"host": "evil.localhost", "path": "/kmsi", "method": "POST", "status": 200,
  "body": "<html><head><title>Working</title></head><body><form method=\"POST\" name=\"hiddenform\" action=\"{scheme}://idcs.localhost:{port}/fed/v1/sp/sso\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"PHN+/x=A\"/><input type=\"hidden\" name=\"RelayState\" value=\"rs\"/></form></body></html>"},
 {"host": "plain.oraclecloud.localhost", "path": "/analytics", "status": 200, "body": "<html><head><title>BI</title></head><body>home</body></html>"},
 {"host": "notitle.oraclecloud.localhost", "path": "/analytics", "status": 302, "headers": [["Location", "{scheme}://azure.localhost:{port}/other"]]},
 {"host": "azure.localhost", "path": "/other", "status": 200, "body": "<html><head><title>Pick an account</title></head><body>x</body></html>"}
]})";
}

class SsoCloudTest : public ::testing::TestWithParam<bool>
{
  protected:
    static void SetUpTestSuite()
    {
        site_ = new FakeWebSite(scenario());
        ASSERT_TRUE(site_->start());
        setSsoSetting(L"AzureSignInHost", L"azure.localhost");
    }
    static void TearDownTestSuite()
    {
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override { site_->clearRequests(); }

    bool tls() const { return GetParam(); }
    std::wstring server(const std::string& host) const { return utf8ToWide((tls() ? "https://" : "http://") + host); }
    std::wstring port() const { return std::to_wstring(tls() ? site_->httpsPort() : site_->httpPort()); }

    int run(const std::string& host, const std::wstring& user, std::unique_ptr<CKSsso>& p, SSOLoginInfo& info)
    {
        p.reset(createSsoProvider(L""));
        p->httpOptions.tls.caFile = site_->caFile();
        info = SSOLoginInfo();
        info.ssoServer = server(host);
        info.ssoPort = port();
        info.ssoUrl = server(host) + L":" + port();
        info.user = user;
        info.password = kPasswordW;
        return p->cloudLogin(info);
    }
    // A request of the site's log as read by loadRequests().
    void loadRequests() { requests_ = site_->requests(); }
    const FakeRequest* request(const std::string& target) const
    {
        for (const FakeRequest& r : requests_)
            if (r.target == target)
                return &r;
        return nullptr;
    }

    static inline FakeWebSite* site_ = nullptr;
    std::vector<FakeRequest> requests_;
};

TEST_P(SsoCloudTest, SignsOnAcrossTheThreeHostsWithAndWithoutTheSecondFactorOffer)
{
    for (const wchar_t* user : {L"amy", L"bob"}) {
        SCOPED_TRACE(wideToUtf8(user));
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        ASSERT_EQ(0, run("oac.oraclecloud.localhost", user, p, info)) << p->errorText;
        const std::wstring expected = L"ORA_OCIS_CG_SESSION_idcs_1=cgA;ORA_BIPS_LBINFO=lb2;ORA_BIPS_NQID=oacNq1;";
        EXPECT_EQ(expected, p->cookie);
        EXPECT_EQ(info.ssoUrl, info.biUrl);
        EXPECT_EQ(info.ssoUrl, info.biHost);
        // Bob's skip link moves the sign-in to https (mfa.localhost), where it stays.
        EXPECT_EQ(std::wstring(user) == L"bob" ? std::to_wstring(site_->httpsPort()) : port(), info.biPort);

        loadRequests();
        const FakeRequest* signIn = request("/common/login");
        ASSERT_NE(nullptr, signIn);
        EXPECT_EQ("login=" + wideToUtf8(user) + "&loginfmt=" + wideToUtf8(user) +
                      "&passwd=p%26w%3D%252B%2B%20%C3%BC%3B&flowToken=ft1&ctx=ctx1&canary=can1&hpgrequestid=sid1&"
                      "IsFidoSupported=1",
                  signIn->body);
        const FakeRequest* skip = request("/common/SAS/ProcessAuth?x=1&ctx=ctx2&flowToken=ft2&skipmfaregistration=1");
        EXPECT_EQ(std::wstring(user) == L"bob", skip != nullptr);
        if (skip) { // the link's own server, not a path on Azure AD's
            EXPECT_EQ("mfa.localhost:" + std::to_string(site_->httpsPort()), skip->host);
        }
        const FakeRequest* saml = request("/fed/v1/sp/sso");
        ASSERT_NE(nullptr, saml);
        EXPECT_EQ("SAMLResponse=PHN%2B%2Fx%3DA&RelayState=rs", saml->body);
        const FakeRequest* callback = request("/cloudgate/v1/oauth2/callback");
        ASSERT_NE(nullptr, callback);
        EXPECT_EQ("state=stA&IDCS_CG_ENC=enc&id_token=idt%2B1", callback->body) << "only the step's fields";
        for (const FakeRequest& r : requests_)
            EXPECT_EQ(std::string::npos, r.target.find("p%26w")) << r.target;

        // Cache hit, keyed by the server: no request, the port of the stored BI URL.
        site_->clearRequests();
        std::unique_ptr<CKSsso> again;
        SSOLoginInfo second;
        ASSERT_EQ(0, run("oac.oraclecloud.localhost", user, again, second));
        EXPECT_EQ(expected, again->cookie);
        EXPECT_EQ(port(), second.biPort);
        EXPECT_TRUE(site_->requests().empty());
        (void)SSOTable().remove(info.ssoUrl, user);
    }
    expectNoSecretInLog({kPassword, "p%26w", "oacNq1", "cgA", "idt+1", "PHN+/x"});
}

// The sign-in host is compared as a host name: written in another case in
// the setting (or in the instance's redirect), it is still Azure AD's.
TEST_P(SsoCloudTest, TheAzureSignInHostIsComparedWhateverItsCase)
{
    setSsoSetting(L"AzureSignInHost", L"AZURE.Localhost");
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    for (const char* key : {"http://oac.oraclecloud.localhost", "https://oac.oraclecloud.localhost"})
        (void)SSOTable().remove(utf8ToWide(key), L"amy"); // no cookie of another test answers
    site_->clearRequests();
    const int result = run("oac.oraclecloud.localhost", L"amy", p, info);
    setSsoSetting(L"AzureSignInHost", L"azure.localhost");
    EXPECT_EQ(0, result) << p->errorText;
    EXPECT_EQ(L"ORA_OCIS_CG_SESSION_idcs_1=cgA;ORA_BIPS_LBINFO=lb2;ORA_BIPS_NQID=oacNq1;", p->cookie);
    EXPECT_FALSE(site_->requests().empty());
    (void)SSOTable().remove(info.ssoServer, L"amy");
    (void)SSOTable().remove(info.ssoUrl, L"amy");
}

// The skip link of the second-factor offer is read as a browser reads it:
// against the page's own address, JSON escapes of the page's $Config
// decoded, its query values percent-encoded by libcurl, and followed to the
// server it names, never from https to plain http.
TEST_P(SsoCloudTest, TheSecondFactorSkipLinkIsReadAgainstItsPageAndFollowedToItsServer)
{
    const struct {
        const wchar_t* user;
        bool signsOn;        // over http; over https only when the link stays on https
        bool leavesHttps;    // a plain http link
        const char* host;    // where the skip request goes
        const char* target;  // the skip request as sent
        const char* message; // the failure's words, when the run fails
    } cases[] = {
        {L"rel", true, false, "azure.localhost",
         "/common/SAS/ProcessAuth?x=5&ctx=ctx5&flowToken=ft5&skipmfaregistration=1", ""},
        {L"esc", true, false, "mfa.localhost",
         "/common/SAS/ProcessAuth?x=6&z=%2f&ctx=c%2b6+%c3%bc+y&flowToken=f+t%2b6&skipmfaregistration=1", ""},
        {L"down", true, true, "mfa.localhost",
         "/common/SAS/ProcessAuth?x=7&ctx=ctx7&flowToken=ft7&skipmfaregistration=1", "would leave https"},
        {L"jsl", false, false, nullptr, nullptr, "not an http or https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.user));
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        const bool signsOn = c.signsOn && !(c.leavesHttps && tls());
        const int result = run("oac.oraclecloud.localhost", c.user, p, info);
        loadRequests();
        const FakeRequest* skip = nullptr;
        for (const FakeRequest& r : requests_)
            if (r.target.rfind("/common/SAS/", 0) == 0)
                skip = &r;
        if (signsOn) {
            EXPECT_EQ(0, result) << p->errorText;
            EXPECT_EQ(L"ORA_OCIS_CG_SESSION_idcs_1=cgA;ORA_BIPS_LBINFO=lb2;ORA_BIPS_NQID=oacNq1;", p->cookie);
            ASSERT_NE(nullptr, skip);
            EXPECT_EQ(c.target, skip->target);
            EXPECT_EQ(0u, skip->host.rfind(std::string(c.host) + ":", 0)) << skip->host;
        } else {
            EXPECT_EQ(-1, result);
            EXPECT_NE(std::string::npos, p->errorText.find(c.message)) << p->errorText;
            EXPECT_NE(std::string::npos, p->errorText.find("skip link")) << p->errorText;
            EXPECT_EQ(nullptr, skip) << skip->host << skip->target;
            EXPECT_TRUE(p->cookie.empty());
        }
        (void)SSOTable().remove(info.ssoServer, c.user);
        (void)SSOTable().remove(info.ssoUrl, c.user);
    }
}

TEST_P(SsoCloudTest, ResultsOfTheRunsThatDoNotSignOn)
{
    const struct {
        const char* host;
        const wchar_t* user;
        int result;
        const char* message;
        // A page that the failure logs: the request token it carries, and
        // that token as the log must show it.
        const char* pageToken;
        const char* maskedAs;
    } cases[] = {
        {"oac.oraclecloud.localhost", L"inv", -5, "Invalid Request"},
        {"oac.oraclecloud.localhost", L"ref", -6, "refused"},
        {"oac.oraclecloud.localhost", L"nonq", -1, "no ORA_BIPS_NQID", "oacReqFail44",
         "name=\"oac_req\" value=\"****\""},
        {"plain.oraclecloud.localhost", L"amy", -3, ""},
        {"notitle.oraclecloud.localhost", L"amy", -1, "sign-in page was not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + std::string(" ") + wideToUtf8(c.user));
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        const size_t logBefore = ssoTestLogText().size();
        EXPECT_EQ(c.result, run(c.host, c.user, p, info));
        if (c.pageToken) {
            const std::string log = ssoTestLogText().substr(logBefore);
            EXPECT_NE(std::string::npos, log.find(c.maskedAs)) << log;
            EXPECT_EQ(std::string::npos, log.find(c.pageToken)) << log;
        }
        EXPECT_NE(std::string::npos, p->errorText.find(c.message)) << p->errorText;
        EXPECT_TRUE(p->cookie.empty());
        EXPECT_TRUE(info.biPort.empty());
        std::wstring cached, biUrl;
        EXPECT_EQ(-1, lookupCode(SSOTable().getWithBIUrl(info.ssoServer, c.user, kPasswordW, cached, biUrl)));
    }

    // An Azure AD page whose sign-in address (oacx1..3) or stay-signed-in
    // address (kx1..3) names another server (plainly, behind
    // "azure.localhost:port@", protocol-relative) gets nothing: no password,
    // no sign-in tokens. evil.localhost would carry the sign-on on.
    const struct {
        const char* host;
        const wchar_t* user;
        int signInPosts; // the password's post to azure.localhost before the refused form
    } foreign[] = {
        {"oacx1.oraclecloud.localhost", L"amy", 0}, {"oacx2.oraclecloud.localhost", L"amy", 0},
        {"oacx3.oraclecloud.localhost", L"amy", 0}, {"oac.oraclecloud.localhost", L"kx1", 1},
        {"oac.oraclecloud.localhost", L"kx2", 1},   {"oac.oraclecloud.localhost", L"kx3", 1},
    };
    for (const auto& c : foreign) {
        SCOPED_TRACE(c.host + std::string(" ") + wideToUtf8(c.user));
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        EXPECT_EQ(-1, run(c.host, c.user, p, info));
        EXPECT_NE(std::string::npos, p->errorText.find("another server")) << p->errorText;
        EXPECT_NE(std::string::npos, p->errorText.find("azure.localhost:" + wideToUtf8(port()))) << p->errorText;
        EXPECT_NE(std::string::npos, p->errorText.find("evil.localhost:" + wideToUtf8(port()))) << p->errorText;
        EXPECT_TRUE(p->cookie.empty());
        int posts = 0;
        for (const FakeRequest& r : site_->requests()) {
            EXPECT_EQ(std::string::npos, r.host.find("evil")) << r.method << " " << r.target;
            if (r.method == "POST") {
                ++posts;
                EXPECT_EQ("/common/login", r.target) << r.host;
                EXPECT_EQ(0u, r.host.rfind("azure.localhost:", 0)) << r.host;
            }
        }
        EXPECT_EQ(c.signInPosts, posts);
        std::wstring cached, biUrl;
        EXPECT_EQ(-1, lookupCode(SSOTable().getWithBIUrl(info.ssoServer, c.user, kPasswordW, cached, biUrl)));
    }

    // A transport failure is a failure, not an account without Azure AD.
    std::unique_ptr<CKSsso> p(createSsoProvider(L""));
    SSOLoginInfo info;
    info.ssoServer = L"http://dead.oraclecloud.localhost";
    info.ssoUrl = L"http://dead.oraclecloud.localhost:" + std::to_wstring(unusedLocalPort());
    info.user = L"amy";
    info.password = kPasswordW;
    EXPECT_EQ(-1, p->cloudLogin(info));
    EXPECT_NE(std::string::npos, p->errorText.find("could not be reached")) << p->errorText;
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SsoCloudTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

} // namespace
