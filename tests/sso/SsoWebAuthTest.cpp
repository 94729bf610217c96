// The WebAuth providers against fake sites: a SAML service provider behind a
// WebAuth identity provider with a Duo second factor (Duo over HTTPS with the
// run's test CA), and a WebAuth site with its credential service and the BI
// login that yields the BI session cookie. Duo's answers are scripted per
// test; the polls' pauses go to a fake clock.
#include "core/SSOTable.h"
#include "core/TextHelpers.h"
#include "sso/KSssoProviders.h"
#include "tests/fakes/website/FakeWebSite.h"
#include "tests/sso/SsoTestSupport.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <vector>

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
const char* const kPasswordForm = "p%26w%3D%252B%2B%20%C3%BC%3B";

std::string json(const char* stat, const std::string& response)
{
    return R"({"body": "{\"stat\": \")" + std::string(stat) + R"(\", \"response\": )" + response + "}\"}";
}
const std::string kPushed = json("OK", R"({\"status_code\": \"pushed\", \"status\": \"Pushed a login request\"})");
const std::string kSuccess = json("OK", R"({\"result\": \"SUCCESS\", \"result_url\": \"/frame/status/tx-1\"})");

// An action naming evil.localhost for a form served by `pageHost`: plainly
// (1), behind "pageHost:port@" (2), protocol-relative (3).
std::string foreignAction(int variant, const std::string& pageHost, const std::string& path)
{
    return variant == 1   ? "{scheme}://evil.localhost:{port}" + path
           : variant == 2 ? "{scheme}://" + pageHost + ":{port}@evil.localhost:{port}" + path
                          : "//evil.localhost:{port}" + path;
}

const char* const kSamlLoginAction = "/idp/profile/SAML2/Redirect/SSO?execution=e1s2";

// The identity provider (idp), the service provider (sp) and Duo (duo, https
// only). `statusAnswers` are Duo's answers to the successive status requests.
// `loginAction` is the action of the identity provider's login form,
// `promptAction` the action of Duo's prompt. evil.localhost answers both
// posts the way the identity provider and Duo do.
const char* const kDuoFrame =
    R"(<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe>)";

// `duoFrame` is the frame of the page after the password (JSON-escaped).
std::string samlScenario(const std::string& statusAnswers, const std::string& loginAction = kSamlLoginAction,
                         const std::string& promptAction = "/frame/prompt", const std::string& duoFrame = kDuoFrame)
{
    return R"JSON({"routes": [
 {"host": "sp.localhost", "path": "/", "when_cookie": "_shibsession_", "status": 200, "body": "home"},
 {"host": "sp.localhost", "path": "/", "status": 302,
  "headers": [["Location", "{scheme}://idp.localhost:{port}/idp/profile/SAML2/Redirect/SSO?execution=e1s1"]]},
 {"host": "idp.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "GET", "when_query": "execution=e1s1", "status": 200,
  "headers": [["Set-Cookie", "JSESSIONID=idpJs; Path=/idp"]],
  "body": "<html><body>\n<form name=\"form1\" action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s1\" method=\"post\">\n<div class=\"info-box\">Since your browser does not support JavaScript, press Continue.</div>\n<input type=\"submit\" name=\"_eventId_proceed\" value=\"Continue\"/>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "POST", "when_query": "execution=e1s1",
  "when_cookie": "JSESSIONID=idpJs", "when_form": {"_eventId_proceed": "Continue"}, "status": 200,
  "body": "<html><body>\n<form name=\"login\" action=\")JSON" +
           loginAction +
           R"JSON(\" method=\"post\" autocomplete=\"off\">\n<input type=\"text\" name=\"username\"/>\n<input type=\"password\" name=\"password\"/>\n<button type=\"submit\" name=\"_eventId_proceed\" value=\"\">Login</button>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "POST", "when_query": "execution=e1s2",
  "when_form": {"username": "alice", "password": "p&w=%2B+ \u00fc;", "_eventId_proceed": ""}, "status": 200,
  "body": "<html><body>\n)JSON" +
           duoFrame +
           R"JSON(\n<form method=\"post\" id=\"duo_form\">\n<input type=\"hidden\" name=\"_eventId\" value=\"proceed\"/>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "POST", "when_query": "execution=e1s2",
  "when_form": {"username": "nodup", "password": "p&w=%2B+ \u00fc;", "_eventId_proceed": ""}, "status": 200,
  "body": "<html><body>\n<form action=\"{scheme}://sp.localhost:{port}/Shibboleth.sso/SAML2/POST\" method=\"post\">\n<input type=\"hidden\" name=\"SAMLResponse\" value=\"x\"/>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "POST", "when_query": "execution=e1s3",
  "when_form": {"_eventId": "proceed", "sig_response": "AUTH|ZHVv:APP|YXBw"}, "status": 200,
  "body": "<html><body onload=\"document.forms[0].submit()\">\n<form action=\"https://idp.localhost/Shibboleth.sso/SAML2/POST\" method=\"post\">\n<input type=\"hidden\" name=\"RelayState\" value=\"ss&amp;mem:abc\"/>\n<input type=\"hidden\" name=\"SAMLResponse\" value=\"PHNh+bWw/x==\"/>\n</form></body></html>"},
 {"host": "evil.localhost", "path": "/idp/profile/SAML2/Redirect/SSO", "method": "POST", "status": 200,
  "body": "<html><body>\n<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe>\n</body></html>"},
 {"host": "sp.localhost", "path": "/Shibboleth.sso/SAML2/POST", "method": "POST",
  "when_form": {"RelayState": "ss&mem:abc", "SAMLResponse": "PHNh+bWw/x=="}, "status": 302,
  "headers": [["Set-Cookie", "_shibsession_64656661756c74=shibVal1; Path=/; Secure; HttpOnly"], ["Location", "/"]]},

 {"host": "duo.localhost", "path": "/frame/web/v1/auth", "method": "GET", "when_query": "tx=TX%7CdHg%3D&parent=", "status": 200,
  "body": "<html><body>loading</body></html>"},
 {"host": "duo.localhost", "path": "/frame/web/v1/auth", "method": "POST", "when_form": {"screen_resolution_width": "1280"}, "status": 200,
  "body": "<html><body>\n<form id=\"login-form\" action=\")JSON" +
           promptAction +
           R"JSON(\" method=\"post\">\n<input type=\"hidden\" name=\"sid\" value=\"s&#x7c;id=1\">\n<input type=\"hidden\" name=\"preferred_factor\" value=\"Passcode\">\n<input type=\"hidden\" name=\"preferred_device\" value=\"\">\n<input type=\"hidden\" name=\"out_of_date\" value=\"False\">\n</form></body></html>"},
 {"host": "evil.localhost", "path": "/frame/prompt", "method": "POST", "status": 200,
  "headers": [["Content-Type", "application/json"]], "body": "{\"stat\": \"OK\", \"response\": {\"txid\": \"tx-1\"}}"},
 {"host": "duo.localhost", "path": "/frame/prompt", "method": "POST",
  "when_form": {"sid": "s|id=1", "device": "phone1", "factor": "Duo Push", "out_of_date": "False"}, "status": 200,
  "headers": [["Content-Type", "application/json"]], "body": "{\"stat\": \"OK\", \"response\": {\"txid\": \"tx-1\"}}"},
 {"host": "duo.localhost", "path": "/frame/status", "method": "POST", "when_form": {"sid": "s|id=1", "txid": "tx-1"},
  "headers": [["Content-Type", "application/json"]], "sequence": [)JSON" +
           statusAnswers + R"JSON(]},
 {"host": "duo.localhost", "path": "/frame/status/tx-1", "method": "POST", "when_form": {"sid": "s|id=1", "txid": "tx-1"}, "status": 200,
  "headers": [["Content-Type", "application/json"]], "body": "{\"stat\": \"OK\", \"response\": {\"cookie\": \"AUTH|ZHVv\", \"parent\": \"x\"}}"}
]})JSON";
}

// A WebAuth site whose credential service hands out the BI credentials. The
// site sets its WebAuth cookie itself when the login server sends the user
// back with the token (WEBAUTHR).
const char* kCalvenorScenario = R"JSON({"routes": [
 {"host": "cal.localhost", "path": "/", "status": 302, "headers": [["Location", "{scheme}://wa.localhost:{port}/login?service=bi"]]},
 {"host": "wa.localhost", "path": "/login", "method": "GET", "status": 200,
  "body": "<html><body>\n<form name=\"login\" action=\"/login\" method=\"post\" >\n<input type=\"text\" name=\"username\">\n<input type=\"hidden\" name=\"_eventId_proceed\" value=\"go\">\n</form></body></html>"},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"rm": "multifactor", "RT": "rt 1", "username": "carol", "device_id": "d9"},
  "status": 302, "headers": [["Location", "{scheme}://cal.localhost:{port}/done?WEBAUTHR=carol"]]},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"username": "carol", "password": "p&w=%2B+ \u00fc;", "_eventId_proceed": "go"},
  "status": 200,
  "body": "<html><body>\n<form name=\"multifactor_send\" action=\"/login\" method=\"post\">\n<input type=\"hidden\" name=\"RT\" value=\"rt 1\">\n<input type=\"hidden\" name=\"device_id\" value=\"d9\">\n</form></body></html>"},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"username": "dave", "_eventId_proceed": "go"},
  "status": 302, "headers": [["Location", "{scheme}://cal.localhost:{port}/done?WEBAUTHR=dave"]]},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "status": 200, "body": "<html><body>Wrong password</body></html>"},
 {"host": "cal.localhost", "path": "/done", "when_query": "WEBAUTHR=carol", "status": 200,
  "headers": [["Set-Cookie", "webauth_at=watCal1; Path=/"]], "body": "done"},
 {"host": "cal.localhost", "path": "/done", "when_query": "WEBAUTHR=dave", "status": 200,
  "headers": [["Set-Cookie", "webauth_at=watDave; Path=/"]], "body": "done"},
 {"host": "cal.localhost", "path": "/secapi/stoapi.cgi", "method": "POST", "when_cookie": "webauth_at=watCal1", "status": 200,
  "headers": [["Content-Type", "application/json"]],
  "body": "{\"status\": \"success\", \"uid\": \"biCarol\", \"uip\": \"bi&Pw=1\", \"uwk\": \"wk+9\"}"},
 {"host": "cal.localhost", "path": "/secapi/stoapi.cgi", "method": "POST", "when_cookie": "webauth_at=watDave", "status": 200,
  "body": "{\"status\": \"locked\", \"uid\": \"biDave\"}"},
 {"host": "cal.localhost", "path": "/secapi/stoapi.cgi", "method": "POST", "when_cookie": "webauth_at=watEve", "status": 200,
  "body": "{\"status\": \"success\", \"uid\": \"biEve\", \"uip\": \"e\", \"uwk\": \"k\"}"},
 {"host": "cal.localhost", "path": "/analytics/saw.dll", "method": "POST", "when_query": "Go", "when_cookie": "webauth_at=watCal1",
  "when_form": {"NQUser": "biCarol", "NQPassword": "bi&Pw=1", "WKEY": "wk+9"}, "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=calNqid; Path=/analytics"], ["Location", "/analytics/saw.dll?bieehome"]]},
 {"host": "cal.localhost", "path": "/analytics/saw.dll", "method": "GET", "status": 200, "body": "home"}
]})JSON";

// Login forms of the WebAuth site on hosts of their own: calr's form lists its
// attributes in another order; calx1..3's actions name evil.localhost
// (foreignAction 1..3), which would send the user back signed on. mfx1..3's
// multifactor forms name evil.localhost the same ways.
std::string calvenorScenario()
{
    std::string routes = R"(,
 {"host": "calr.localhost", "path": "/", "status": 302, "headers": [["Location", "{scheme}://wa.localhost:{port}/login2"]]},
 {"host": "wa.localhost", "path": "/login2", "method": "GET", "status": 200,
  "body": "<html><body>\n<form name=\"login\" method=\"post\" action=\"/login\">\n<input type=\"hidden\" name=\"_eventId_proceed\" value=\"go\">\n</form></body></html>"},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"rm": "multifactor", "RT": "rt 2", "username": "erin", "device_id": "d2"},
  "status": 302, "headers": [["Location", "{scheme}://cal.localhost:{port}/done?WEBAUTHR=dave"]]},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"username": "erin", "password": "pw", "_eventId_proceed": "go"},
  "status": 200,
  "body": "<html><body>\n<form method='post' action='/login' name='multifactor_send'>\n<input type=\"hidden\" name=\"RT\" value=\"rt 2\">\n<input type=\"hidden\" name=\"device_id\" value=\"d2\">\n</form></body></html>"},
 {"host": "evil.localhost", "path": "/login", "method": "POST", "status": 302,
  "headers": [["Location", "{scheme}://cal.localhost:{port}/done?WEBAUTHR=dave"]]})";
    for (int v = 1; v <= 3; ++v) {
        const std::string host = "calx" + std::to_string(v) + ".localhost";
        routes +=
            R"(,
 {"host": ")" +
            host + R"(", "path": "/", "status": 200,
  "body": "<html><body>\n<form name=\"login\" action=\")" +
            foreignAction(v, host, "/login") +
            R"(\" method=\"post\" >\n<input type=\"hidden\" name=\"_eventId_proceed\" value=\"go\">\n</form></body></html>"},
 {"host": "wa.localhost", "path": "/login", "method": "POST", "when_form": {"username": "mfx)" +
            std::to_string(v) + R"(", "password": "p&w=%2B+ \u00fc;", "_eventId_proceed": "go"}, "status": 200,
  "body": "<html><body>\n<form name=\"multifactor_send\" action=\")" +
            foreignAction(v, "wa.localhost", "/login") +
            R"(\" method=\"post\">\n<input type=\"hidden\" name=\"RT\" value=\"rt 3\">\n<input type=\"hidden\" name=\"device_id\" value=\"d3\">\n</form></body></html>"})";
    }
    // Ahead of the site's routes: the first route that matches answers.
    std::string text = kCalvenorScenario;
    text.insert(text.find('[') + 1, routes.substr(1) + ",");
    return text;
}

class SsoWebAuthTest : public ::testing::Test
{
  protected:
    void TearDown() override { site.reset(); }

    void startSite(const std::string& scenario)
    {
        site = std::make_unique<FakeWebSite>(scenario);
        ASSERT_TRUE(site->start());
    }
    std::wstring url(const std::string& host) const { return utf8ToWide(site->httpsUrl(host)); }

    // A provider whose polls wait on the test's clock.
    std::unique_ptr<CKSsso> provider(const wchar_t* name)
    {
        std::unique_ptr<CKSsso> p(createSsoProvider(name));
        p->httpOptions.tls.caFile = site->caFile();
        p->pacing.now = [this] { return std::chrono::steady_clock::time_point() + waited; };
        p->pacing.sleep = [this](std::chrono::milliseconds d) {
            waited += d;
            ++pauses;
        };
        return p;
    }
    int duoRequests(const std::string& path) const
    {
        int n = 0;
        for (const FakeRequest& r : site->requests())
            n += r.target == path;
        return n;
    }

    std::unique_ptr<FakeWebSite> site;
    std::chrono::milliseconds waited{0};
    int pauses = 0;
};

std::wstring cachedCookie(const std::wstring& url, const std::wstring& user, const std::wstring& password)
{
    std::wstring cookie;
    (void)SSOTable().get(url, user, password, cookie);
    return cookie;
}

TEST_F(SsoWebAuthTest, SamlThroughWebAuthAndADuoPushApprovedAfterThreePolls)
{
    startSite(samlScenario(kPushed + "," + kPushed + "," + kPushed + "," + kSuccess));
    auto p = provider(L"WebAuth(with SAML)");
    ASSERT_EQ(0, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr)) << p->errorText << p->customInfo.message;
    const std::wstring expected = L"_shibsession_64656661756c74=shibVal1;";
    EXPECT_EQ(expected, p->cookie);
    EXPECT_EQ(expected, cachedCookie(url("sp.localhost"), L"alice", kPasswordW));
    // The txid answer and three "pushed" answers are each followed by a status
    // request; every one after "pushed" waits a poll interval first.
    EXPECT_EQ(4, duoRequests("/frame/status"));
    EXPECT_EQ(3, pauses);

    bool samlPosted = false, signedAnswer = false;
    for (const FakeRequest& r : site->requests()) {
        EXPECT_EQ(std::string::npos, r.target.find(kPasswordForm)) << "no password in an address";
        if (r.target == "/Shibboleth.sso/SAML2/POST") {
            samlPosted = true;
            EXPECT_EQ("sp.localhost:" + std::to_string(site->httpsPort()), r.host) << "posted to the service provider";
            EXPECT_EQ("RelayState=ss%26mem%3Aabc&SAMLResponse=PHNh%2BbWw%2Fx%3D%3D", r.body);
        }
        if (r.target == "/idp/profile/SAML2/Redirect/SSO?execution=e1s3") {
            signedAnswer = true;
            EXPECT_EQ("_eventId=proceed&sig_response=AUTH%7CZHVv%3AAPP%7CYXBw", r.body);
        }
        if (r.target.rfind("/frame/web/v1/auth", 0) == 0) {
            EXPECT_EQ("https", r.scheme);
        }
    }
    EXPECT_TRUE(samlPosted);
    EXPECT_TRUE(signedAnswer);

    // Another connection finds the cookie without any request.
    site->clearRequests();
    auto again = provider(L"WebAuth(with SAML)");
    std::wstring out;
    EXPECT_EQ(0, again->login(url("sp.localhost"), L"alice", kPasswordW, &out));
    EXPECT_EQ(expected, out);
    EXPECT_TRUE(site->requests().empty());
    (void)SSOTable().remove(url("sp.localhost"), L"alice");

    // Nor the service provider's relay state for this sign-on.
    expectNoSecretInLog({kPassword, kPasswordForm, "shibVal1", "AUTH|ZHVv", "PHNh+bWw", "mem:abc"});
}

// A login form whose action names the identity provider in full moves the
// exchange there; the SAML answer still goes to the service provider of the
// SSO URL, and Duo's parent page is still the SSO URL's.
TEST_F(SsoWebAuthTest, AbsoluteLoginActionStillPostsTheAssertionToTheServiceProvider)
{
    startSite(samlScenario(kSuccess, "{scheme}://idp.localhost:{port}/idp/profile/SAML2/Redirect/SSO?execution=e1s2"));
    auto p = provider(L"WebAuth(with SAML)");
    ASSERT_EQ(0, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr)) << p->errorText << p->customInfo.message;
    EXPECT_EQ(L"_shibsession_64656661756c74=shibVal1;", p->cookie);
    const std::string sp = "sp.localhost:" + std::to_string(site->httpsPort());
    bool samlPosted = false, duoAsked = false;
    for (const FakeRequest& r : site->requests()) {
        if (r.target == "/Shibboleth.sso/SAML2/POST") {
            samlPosted = true;
            EXPECT_EQ(sp, r.host);
        }
        if (r.target.rfind("/frame/web/v1/auth?", 0) == 0 && r.method == "GET") {
            duoAsked = true;
            EXPECT_NE(std::string::npos, r.target.find("parent=https%3A%2F%2Fsp.localhost%3A" +
                                                       std::to_string(site->httpsPort()) + "%2Fidp%2F"))
                << r.target;
        }
    }
    EXPECT_TRUE(samlPosted);
    EXPECT_TRUE(duoAsked);
    (void)SSOTable().remove(url("sp.localhost"), L"alice");
}

// A form asking for credentials whose action names another server than the
// page's gets nothing; the failure names both servers, and nothing reaches
// evil.localhost. The login forms of both WebAuth providers, the WebAuth
// multifactor form and Duo's prompt, each with foreignAction 1..3.
TEST_F(SsoWebAuthTest, LoginFormsNamingAnotherServerGetNoCredentials)
{
    enum class Form { samlLogin, duoPrompt, webAuthLogin, multifactor };
    const struct {
        Form form;
        const char* pageHost;   // the server of the page holding the form
        const char* passwordTo; // the one server whose login form before it gets the password
    } rows[] = {{Form::samlLogin, "idp.localhost", ""},
                {Form::duoPrompt, "duo.localhost", "idp.localhost:"},
                {Form::webAuthLogin, "calx%d.localhost", ""},
                {Form::multifactor, "wa.localhost", "wa.localhost:"}};
    std::string running;
    for (const auto& row : rows) {
        for (int v = 1; v <= 3; ++v) {
            std::string pageHost = row.pageHost;
            if (pageHost.find("%d") != std::string::npos)
                pageHost.replace(pageHost.find("%d"), 2, std::to_string(v));
            SCOPED_TRACE(pageHost + " " + std::to_string(static_cast<int>(row.form)) + " variant " + std::to_string(v));
            const bool saml = row.form == Form::samlLogin || row.form == Form::duoPrompt;
            const std::string scenario =
                row.form == Form::samlLogin ? samlScenario(kSuccess, foreignAction(v, pageHost, kSamlLoginAction))
                : row.form == Form::duoPrompt
                    ? samlScenario(kSuccess, kSamlLoginAction, foreignAction(v, pageHost, "/frame/prompt"))
                    : calvenorScenario();
            if (scenario != running) {
                startSite(scenario);
                running = scenario;
            }
            site->clearRequests();
            const std::string ssoHost = saml                            ? "sp.localhost"
                                        : row.form == Form::multifactor ? "calr.localhost"
                                                                        : pageHost;
            const std::wstring user = saml                            ? L"alice"
                                      : row.form == Form::multifactor ? L"mfx" + std::to_wstring(v)
                                                                      : L"dave";
            auto p = provider(saml ? L"WebAuth(with SAML)" : L"WebAuth");
            EXPECT_EQ(-1, p->login(url(ssoHost), user, kPasswordW, nullptr));

            const std::string port = std::to_string(site->httpsPort());
            EXPECT_NE(std::string::npos, p->errorText.find("another server")) << p->errorText;
            EXPECT_NE(std::string::npos, p->errorText.find(pageHost + ":" + port)) << p->errorText;
            EXPECT_NE(std::string::npos, p->errorText.find("evil.localhost:" + port)) << p->errorText;
            EXPECT_EQ(std::string::npos, p->errorText.find("user name or password")) << p->errorText;
            EXPECT_TRUE(p->cookie.empty());
            EXPECT_TRUE(p->customInfo.uid.empty());
            EXPECT_TRUE(cachedCookie(url(ssoHost), user, kPasswordW).empty());
            for (const FakeRequest& r : site->requests()) {
                EXPECT_EQ(std::string::npos, r.host.find("evil")) << r.method << " " << r.target;
                if (!*row.passwordTo || r.host.rfind(row.passwordTo, 0) != 0) {
                    EXPECT_EQ(std::string::npos, r.body.find(kPasswordForm)) << r.host << r.target;
                }
            }
        }
    }
}

// The login form, and the multifactor form after it, are found whatever the
// order and quoting of their attributes.
TEST_F(SsoWebAuthTest, FormsWithTheirAttributesInAnotherOrder)
{
    startSite(calvenorScenario());
    for (const wchar_t* user : {L"dave", L"erin"}) {
        SCOPED_TRACE(wideToUtf8(user));
        site->clearRequests();
        auto p = provider(L"WebAuth");
        EXPECT_NE(0, p->login(url("calr.localhost"), user, L"pw", nullptr));
        // Signed on: the next step (the credential service) is what fails here.
        EXPECT_NE(std::string::npos, p->errorText.find("credential service")) << p->errorText;
        int posts = 0;
        for (const FakeRequest& r : site->requests())
            posts += r.method == "POST" && r.target == "/login" && r.host.rfind("wa.localhost", 0) == 0;
        EXPECT_EQ(std::wstring(user) == L"erin" ? 2 : 1, posts);
    }
}

// Login pages as identity providers write them, each on a host of its own
// (reln.localhost): attributes in single quotes or none, the submit field a
// button without a value or an input with its value before its name, and
// actions relative to the page (/sso/pages/login.jsp?flow=n), which are
// posted where a browser posts them. The site signs the user on only there.
struct RelativeActionCase {
    const char* action;
    const char* submit;
    const char* proceed; // the submit field's value as posted
    const char* posted;  // the target the form is posted to
};
const RelativeActionCase kRelativeActions[] = {
    {"", "<button type='submit' name='_eventId_proceed'>Login</button>", "", "/sso/pages/login.jsp?flow=1"},
    {"#", "<input type=hidden value=go name=_eventId_proceed>", "go", "/sso/pages/login.jsp?flow=2"},
    {"?x=1", "<button class='b' name='_eventId_proceed' type='submit'>Go</button>", "", "/sso/pages/login.jsp?x=1"},
    {"login.do", "<input value='go' type='hidden' name='_eventId_proceed'>", "go", "/sso/pages/login.do"},
    {"do it.jsp?a b=1", "<button type=submit name=_eventId_proceed value=go>Go</button>", "go",
     "/sso/pages/do%20it.jsp?a%20b=1"},
    {"../auth/./login.do", "<button name='_eventId_proceed'>Go</button>", "", "/sso/auth/login.do"},
};

std::string relativeActionScenario()
{
    std::string routes;
    for (size_t i = 0; i < std::size(kRelativeActions); ++i) {
        const RelativeActionCase& c = kRelativeActions[i];
        const std::string n = std::to_string(i + 1), host = "rel" + n + ".localhost";
        const std::string posted = c.posted;
        const size_t query = posted.find('?');
        routes +=
            R"(,
 {"host": ")" +
            host +
            R"(", "path": "/", "status": 302, "headers": [["Location", "{scheme}://wa.localhost:{port}/sso/pages/login.jsp?flow=)" +
            n + R"("]]},
 {"host": "wa.localhost", "path": "/sso/pages/login.jsp", "method": "GET", "when_query": "flow=)" +
            n + R"(", "status": 200,
  "body": "<html><body>\n<FORM method='post' name='login' action=')" +
            c.action + R"('>\n<input type='text' name='username'>\n<input type='password' name='password'>\n)" +
            c.submit + R"(\n</FORM></body></html>"},
 {"host": "wa.localhost", "path": ")" +
            posted.substr(0, query) + R"(", "method": "POST", "when_query": ")" +
            (query == std::string::npos ? std::string() : posted.substr(query + 1)) +
            R"(", "when_form": {"username": "rel", "password": "pw&1", "_eventId_proceed": ")" + c.proceed +
            R"("}, "status": 302, "headers": [["Location", "{scheme}://)" + host + R"(:{port}/reldone"]]})";
    }
    routes += R"(,
 {"path": "/reldone", "status": 200, "headers": [["Set-Cookie", "webauth_at=watRel; Path=/"]], "body": "done"},
 {"path": "/secapi/stoapi.cgi", "method": "POST", "when_cookie": "webauth_at=watRel", "status": 200,
  "body": "{\"status\": \"success\", \"uid\": \"biRel\", \"uip\": \"r\", \"uwk\": \"k\"}"},
 {"path": "/analytics/saw.dll", "method": "POST", "when_cookie": "webauth_at=watRel", "status": 200,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=relNqid; Path=/analytics"]], "body": "home"})";
    std::string text = kCalvenorScenario;
    text.insert(text.rfind("\n]}"), routes);
    return text;
}

TEST_F(SsoWebAuthTest, LoginPagesAreReadAndTheirActionsResolvedAsABrowserDoes)
{
    startSite(relativeActionScenario());
    for (size_t i = 0; i < std::size(kRelativeActions); ++i) {
        const RelativeActionCase& c = kRelativeActions[i];
        const std::string host = "rel" + std::to_string(i + 1) + ".localhost";
        SCOPED_TRACE(host + " action '" + c.action + "'");
        site->clearRequests();
        auto p = provider(L"WebAuth");
        EXPECT_EQ(0, p->login(url(host), L"rel", L"pw&1", nullptr)) << p->errorText;
        EXPECT_EQ(L"webauth_at=watRel;", p->cookie);
        std::vector<std::string> posts;
        for (const FakeRequest& r : site->requests())
            if (r.method == "POST" && r.host.rfind("wa.localhost", 0) == 0)
                posts.push_back(r.target);
        EXPECT_EQ(std::vector<std::string>{c.posted}, posts);
        (void)SSOTable().remove(url(host), L"rel");
    }
}

// Duo's refusals and broken answers end the login with the text the user sees.
TEST_F(SsoWebAuthTest, DuoRefusalsAndBrokenAnswersGiveTheUserATextAndNoCookie)
{
    const struct {
        std::string answers;
        const char* message;
        // Duo's answer, logged with the failure: the token it carries, and
        // that token as the log must show it.
        const char* pageToken;
        const char* maskedAs;
    } cases[] = {
        {kPushed + "," +
             json("OK", R"({\"status_code\": \"denied\", \"reason\": \"User mistake\", \"status\": \"Login )"
                        R"(request denied.\", \"sid\": \"duoSidDenied9\"})"),
         "Message from Duo: User mistake\nLogin request denied.", "duoSidDenied9", "\"sid\": \"****\""},
        {json("OK", R"({\"result\": \"FAILURE\", \"reason\": \"Timeout\", \"status\": \"Your request timed )"
                    R"(out\", \"session\": \"duoSessionFail8\"})"),
         "Message from Duo: Timeout\nYour request timed out", "duoSessionFail8", "\"session\": \"****\""},
        {R"({"status": 502, "body": "<html><body>Bad gateway<a href=\"/frame/prompt?sid=duoGateway7\">retry</a></body></html>"})",
         "Unable to get Response from Duo\nPlease check your internet connection", "duoGateway7", "?sid=****"},
        {R"({"body": "{\"stat\": \"FAIL\", \"code\": 40002, \"message\": \"Invalid request parameters\"}"})",
         "Message from Duo: Invalid request parameters"},
        {R"({"body": "{\"stat\": \"FAIL\"}"})", "Duo authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        startSite(samlScenario(c.answers));
        auto p = provider(L"WebAuth(with SAML)");
        const size_t logBefore = ssoTestLogText().size();
        EXPECT_EQ(-1, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr));
        EXPECT_EQ(c.message, p->customInfo.message);
        if (c.pageToken) {
            const std::string log = ssoTestLogText().substr(logBefore);
            EXPECT_NE(std::string::npos, log.find(c.maskedAs)) << log;
            EXPECT_EQ(std::string::npos, log.find(c.pageToken)) << log;
        }
        EXPECT_TRUE(p->cookie.empty());
        EXPECT_TRUE(cachedCookie(url("sp.localhost"), L"alice", kPasswordW).empty());
        EXPECT_EQ(0, duoRequests("/frame/status/tx-1"));
    }
}

// Duo's prompt names the push it is for by its session id: a prompt page
// without one fails the sign-on with that reason before anything is asked of
// Duo (was: the prompt was answered with an empty id).
TEST_F(SsoWebAuthTest, ADuoPromptWithoutItsSessionIdFailsBeforeAnyPush)
{
    std::string scenario = samlScenario(kPushed);
    const std::string sid = R"(<input type=\"hidden\" name=\"sid\" value=\"s&#x7c;id=1\">)";
    const size_t at = scenario.find(sid);
    ASSERT_NE(at, std::string::npos);
    scenario.erase(at, sid.size());
    startSite(scenario);
    auto p = provider(L"WebAuth(with SAML)");
    EXPECT_EQ(-1, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr));
    EXPECT_EQ("Single sign-on (Duo): Duo's prompt page holds no session id (sid)", p->customInfo.message);
    EXPECT_EQ(0, duoRequests("/frame/prompt"));
    EXPECT_TRUE(p->cookie.empty());
}

TEST_F(SsoWebAuthTest, AnUnansweredPushEndsAfterTheTimeOut)
{
    startSite(samlScenario(kPushed));
    auto p = provider(L"WebAuth(with SAML)");
    p->httpTimeoutMinutes = 1;
    EXPECT_EQ(-1, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr));
    EXPECT_NE(std::string::npos, p->customInfo.message.find("timed out")) << p->customInfo.message;
    EXPECT_EQ(60, pauses);
    EXPECT_GE(waited, std::chrono::minutes(1));
}

TEST_F(SsoWebAuthTest, SamlWithoutADuoFrameFails)
{
    startSite(samlScenario(kSuccess));
    auto p = provider(L"WebAuth(with SAML)");
    EXPECT_EQ(-1, p->login(url("sp.localhost"), L"nodup", kPasswordW, nullptr));
    EXPECT_EQ("Unable to load Duo Login Web page\nPlease check your internet connection", p->customInfo.message);
    EXPECT_EQ(0, duoRequests("/Shibboleth.sso/SAML2/POST"));
}

// Duo's frame as pages write it: its data attributes are read from the
// iframe's tag as a browser reads them (any order, quoted with ' or not at
// all, names in any case, character references decoded), and only from
// Duo's frame: another element's data attributes are not the frame's.
TEST_F(SsoWebAuthTest, TheDuoFrameIsReadFromItsTag)
{
    const char* const frames[] = {
        R"(<iframe data-post-action='/idp/profile/SAML2/Redirect/SSO?execution=e1s3' data-sig-request='TX|dHg=:APP|YXBw' id='duo_iframe' data-host='duo.localhost:{https_port}'></iframe>)",
        R"(<IFRAME ID=duo_iframe DATA-HOST=duo.localhost:{https_port} Data-Sig-Request=TX|dHg=:APP|YXBw DATA-POST-ACTION=/idp/profile/SAML2/Redirect/SSO?execution=e1s3></IFRAME>)",
        R"(<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX&#124;dHg&#61;&#x3A;APP&#x7c;YXBw\" data-post-action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe>)",
        R"(<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-title=\"\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe>)",
        // A page that also holds a login form is the second factor's page
        // still, whatever the case of its frame's tag.
        R"(<form name=\"login\" method=\"post\" action=\"/x\"></form><IFRAME DATA-HOST=duo.localhost:{https_port} DATA-SIG-REQUEST=TX|dHg=:APP|YXBw DATA-POST-ACTION=/idp/profile/SAML2/Redirect/SSO?execution=e1s3></IFRAME>)",
        // The post action as pages write it: relative to the page, or the
        // identity provider's own server written out.
        R"(<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"SSO?execution=e1s3\"></iframe>)",
        R"(<iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"{scheme}://idp.localhost:{port}/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe>)",
        R"(<iframe src=\"/ads\" data-host=\"ads.localhost\"></iframe><iframe id=\"duo_iframe\" data-host=\"duo.localhost:{https_port}\" data-sig-request=\"TX|dHg=:APP|YXBw\" data-post-action=\"/idp/profile/SAML2/Redirect/SSO?execution=e1s3\"></iframe><div data-host=\"other.localhost\" data-post-action=\"/elsewhere\"></div><!-- <iframe data-sig-request=\"OLD:X\"> -->)",
    };
    for (const char* frame : frames) {
        SCOPED_TRACE(frame);
        startSite(samlScenario(kSuccess, kSamlLoginAction, "/frame/prompt", frame));
        auto p = provider(L"WebAuth(with SAML)");
        EXPECT_EQ(0, p->login(url("sp.localhost"), L"alice", kPasswordW, nullptr))
            << p->errorText << p->customInfo.message;
        EXPECT_EQ(L"_shibsession_64656661756c74=shibVal1;", p->cookie);
        bool signedAnswer = false;
        for (const FakeRequest& r : site->requests()) {
            if (r.target.rfind("/frame/web/v1/auth", 0) == 0) {
                EXPECT_EQ("duo.localhost:" + std::to_string(site->httpsPort()), r.host);
            }
            if (r.target == "/idp/profile/SAML2/Redirect/SSO?execution=e1s3") {
                signedAnswer = true;
                EXPECT_EQ("idp.localhost:" + std::to_string(site->httpsPort()), r.host);
                EXPECT_EQ("_eventId=proceed&sig_response=AUTH%7CZHVv%3AAPP%7CYXBw", r.body);
            }
        }
        EXPECT_TRUE(signedAnswer);
        (void)SSOTable().remove(url("sp.localhost"), L"alice");
        site.reset();
    }
}

// The frame's signed request must be exactly two parts; nothing goes to Duo otherwise.
TEST_F(SsoWebAuthTest, DuoFrameChecks)
{
    startSite(R"({"routes": []})");
    const struct {
        const wchar_t* page;
        const char* message;
        const char* error = ""; // a part of the failure's text
    } cases[] = {
        {L"<html>no frame</html>", "Unable to load Duo Login Web page\nPlease check your internet connection"},
        {L"<iframe id=\"d\"></iframe>", "Unable to load Duo Login Web page\nPlease check your internet connection"},
        // Written but empty is no signed request.
        {L"<iframe data-host=\"duo.localhost:1\" data-sig-request=\"\" data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection"},
        {L"<iframe data-host=\"duo.localhost:1\" data-sig-request=\"TX|a\" data-post-action=\"/x\"></iframe>", ""},
        {L"<iframe data-host=\"duo.localhost:1\" data-sig-request=\"a:b:c\" data-post-action=\"/x\"></iframe>", ""},
        // Duo's server is a host and a port: a text holding more names none.
        {L"<iframe data-host=\"duo.localhost:1/x?\" data-sig-request=\"TX|a:APP|b\" data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection", "Duo's frame names no server"},
        {L"<iframe data-host=\"duo.localhost:1@evil.localhost\" data-sig-request=\"TX|a:APP|b\" "
         L"data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection", "Duo's frame names no server"},
        {L"<iframe data-host=\"http://duo.localhost:1\" data-sig-request=\"TX|a:APP|b\" "
         L"data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection", "Duo's frame names no server"},
        {L"<iframe data-host=\"duo .localhost\" data-sig-request=\"TX|a:APP|b\" data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection", "Duo's frame names no server"},
        {L"<iframe data-host=\"\" data-sig-request=\"TX|a:APP|b\" data-post-action=\"/x\"></iframe>",
         "Unable to load Duo Login Web page\nPlease check your internet connection", "Duo's frame names no server"},
        // The signed answer goes back only to the page's own server, over https.
        {L"<iframe data-host=\"duo.localhost:1\" data-sig-request=\"TX|a:APP|b\" "
         L"data-post-action=\"https://evil.localhost:1/x\"></iframe>",
         "", "to another server than the one that asks for them"},
        {L"<iframe data-host=\"duo.localhost:1\" data-sig-request=\"TX|a:APP|b\" "
         L"data-post-action=\"http://sp.localhost:1/x\"></iframe>",
         "", "Duo's answer form"},
    };
    for (const auto& c : cases) {
        auto p = provider(L"WebAuth(with SAML)");
        auto* webAuth = dynamic_cast<CKSssoWebAuth*>(p.get());
        ASSERT_NE(nullptr, webAuth);
        kshttp_windows client(nullptr, p->httpOptions);
        client.Initialize();
        HttpExchange exchange;
        exchange.url = L"https://sp.localhost:1";
        exchange.responseBody = c.page;
        EXPECT_EQ(-1, webAuth->HandleMultiFactorDuoAuthentication(client, exchange));
        EXPECT_EQ(c.message, p->customInfo.message);
        EXPECT_NE(std::string::npos, webAuth->errorText.find(c.error)) << webAuth->errorText;
    }
    EXPECT_TRUE(site->requests().empty());
}

TEST_F(SsoWebAuthTest, CustomCredentialsGiveTheBISessionCookie)
{
    startSite(kCalvenorScenario);
    auto p = provider(L"WebAuth");
    ASSERT_TRUE(p->usesCustomOBIinfo(L""));
    std::wstring out;
    ASSERT_EQ(0, p->login(url("cal.localhost"), L"carol", kPasswordW, &out)) << p->errorText;
    EXPECT_EQ(L"webauth_at=watCal1;", p->cookie);
    EXPECT_EQ(L"webauth_at=watCal1;", out);
    EXPECT_EQ("success", p->customInfo.status);
    EXPECT_EQ("biCarol", p->customInfo.uid);
    EXPECT_EQ("bi&Pw=1", p->customInfo.uip);
    EXPECT_EQ("wk+9", p->customInfo.uwk);
    EXPECT_EQ("ORA_BIPS_NQID=calNqid", p->customInfo.nqidCookie);
    EXPECT_EQ(L"webauth_at=watCal1;", cachedCookie(url("cal.localhost"), L"carol", kPasswordW));
    for (const FakeRequest& r : site->requests()) {
        EXPECT_EQ(std::string::npos, r.target.find("NQPassword")) << "BI credentials only in a form body";
        if (r.target == "/analytics/saw.dll?Go") {
            EXPECT_EQ("NQUser=biCarol&NQPassword=bi%26Pw%3D1&WKEY=wk%2B9", r.body);
        }
    }

    // What the BI client does after a cache hit: only the credential call.
    site->clearRequests();
    auto again = provider(L"WebAuth");
    ASSERT_EQ(0, again->login(url("cal.localhost"), L"carol", kPasswordW, nullptr));
    EXPECT_TRUE(site->requests().empty());
    ASSERT_EQ(0, again->GetCustomOBIinfo(url("cal.localhost")));
    EXPECT_EQ("bi&Pw=1", again->customInfo.uip);
    EXPECT_EQ(3u, site->requests().size()); // the service, the BI login and its redirect
    (void)SSOTable().remove(url("cal.localhost"), L"carol");

    expectNoSecretInLog({kPassword, "watCal1", "bi&Pw=1", "bi%26Pw", "wk+9", "calNqid"});
}

// What the BI client does after its session or the sign-on expired: remove
// the cookie-table entry and log in again with the same provider object. The
// cookie of the first login must not stand in for the second.
TEST_F(SsoWebAuthTest, ReloginOnTheSameProviderSignsOnAgain)
{
    startSite(kCalvenorScenario);
    auto p = provider(L"WebAuth");
    ASSERT_EQ(0, p->login(url("cal.localhost"), L"carol", kPasswordW, nullptr)) << p->errorText;
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        (void)SSOTable().remove(url("cal.localhost"), L"carol");
        site->clearRequests();
        ASSERT_EQ(0, p->login(url("cal.localhost"), L"carol", kPasswordW, nullptr)) << p->errorText;
        EXPECT_EQ(L"webauth_at=watCal1;", p->cookie);
        EXPECT_EQ("ORA_BIPS_NQID=calNqid", p->customInfo.nqidCookie);
        int credentialPosts = 0;
        for (const FakeRequest& r : site->requests())
            credentialPosts +=
                r.method == "POST" && r.target == "/login" && r.body.find("password=") != std::string::npos;
        EXPECT_EQ(1, credentialPosts) << "the credentials are posted again";
    }
    (void)SSOTable().remove(url("cal.localhost"), L"carol");
}

TEST_F(SsoWebAuthTest, CustomCredentialFailuresStoreNoCookie)
{
    startSite(kCalvenorScenario);
    {
        // Signed on, but the credential service refuses.
        auto p = provider(L"WebAuth");
        EXPECT_EQ(-1, p->login(url("cal.localhost"), L"dave", L"pw", nullptr));
        EXPECT_TRUE(p->customInfo.uip.empty());
        EXPECT_NE(std::string::npos, p->errorText.find("locked")) << p->errorText;
        EXPECT_TRUE(cachedCookie(url("cal.localhost"), L"dave", L"pw").empty());
    }
    {
        // Wrong password: no WebAuth cookie.
        auto p = provider(L"WebAuth");
        EXPECT_EQ(-1, p->login(url("cal.localhost"), L"carol", L"wrong", nullptr));
        EXPECT_TRUE(p->cookie.empty());
    }
    {
        // Answers that are not the service's JSON, and a BI login without the cookie.
        auto p = provider(L"WebAuth");
        EXPECT_EQ(-1, p->GetCustomOBIinfo(url("cal.localhost"))) << "no cookie to ask with";
        p->cookie = L"webauth_at=other;";
        EXPECT_EQ(-2, p->GetCustomOBIinfo(url("cal.localhost"))); // 404 page
        p->cookie = L"webauth_at=watEve;";
        EXPECT_EQ(-1, p->GetCustomOBIinfo(url("cal.localhost"))); // the BI login sets no session cookie
        EXPECT_NE(std::string::npos, p->errorText.find("ORA_BIPS_NQID")) << p->errorText;
    }
}

} // namespace
