// The single-sign-on HTTP client against the scripted web site: redirect
// chains and their cookies per variant, bodies, Location forms, limits, TLS.
#include "core/TextHelpers.h"
#include "core/kshttp.h"
#include "tests/core/HttpTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace
{

// a.localhost /start -302-> b.localhost /second -302 (relative)-> /third 200,
// each answer setting one cookie; plus routes for the edge cases.
const char* kScenario = R"({"routes": [
 {"host": "a.localhost", "path": "/start", "status": 302,
  "headers": [["Set-Cookie", "A=alphaCookieValue1; Path=/; HttpOnly"],
              ["Location", "{scheme}://b.localhost:{port}/second?x=1"]]},
 {"host": "b.localhost", "path": "/second", "status": 302,
  "headers": [["Set-Cookie", "B=bravoCookieValue2"], ["Location", "/third"]]},
 {"host": "b.localhost", "path": "/third", "status": 200,
  "headers": [["Set-Cookie", "C=charlieCookieValue3; Secure"]], "body": "done \u00e9\u20ac"},
 {"path": "/login", "method": "POST", "status": 303, "headers": [["Location", "/welcome"]]},
 {"path": "/welcome", "status": 200, "body": "welcome"},
 {"path": "/nolocation", "status": 302},
 {"path": "/", "status": 200, "body": "root"},
 {"path": "/temporary", "status": 307, "headers": [["Location", "/welcome"]]},
 {"path": "/permanent", "status": 308, "headers": [["Location", "{scheme}://b.localhost:{port}/landing"]]},
 {"path": "/login307", "method": "POST", "status": 307, "headers": [["Location", "{scheme}://b.localhost:{port}/take?t=secretTicket"]]},
 {"path": "/login308", "method": "POST", "status": 308, "headers": [["Location", "/take"]]},
 {"path": "/loop", "status": 302, "headers": [["Location", "/loop"]]},
 {"path": "/tohttp", "status": 302, "headers": [["Location", "http://localhost:{http_port}/welcome"]]},
 {"path": "/fed", "status": 302, "headers": [["Set-Cookie", "PF=federationToken;"], ["Location", "/fed2"]]},
 {"path": "/fed2", "when_cookie": "T=", "status": 200, "body": "federated"},
 {"path": "/fed2", "status": 401, "headers": [["Set-Cookie", "T=ticketValue77"]]},
 {"path": "/drop", "close": true},
 {"path": "/reset", "reset": true},
 {"path": "/cut", "status": 200, "cut": 10, "body": "a page of more than ten bytes"},
 {"path": "/put302", "method": "PUT", "status": 302, "headers": [["Location", "/welcome"]]},
 {"path": "/delete301", "method": "DELETE", "status": 301, "headers": [["Location", "/welcome"]]},
 {"path": "/post302", "method": "POST", "status": 302, "headers": [["Location", "/welcome"]]},
 {"path": "/todrip", "status": 307, "headers": [["Location", "/drip"]]},
 {"path": "/drip", "status": 200, "body": "x", "endless": "drip", "drip_ms": 500},
 {"path": "/qs", "status": 302, "headers": [["Location", "/dir/landing?back=https://a.example/x"]]},
 {"path": "/dir/landing", "status": 200, "body": "landed"},
 {"host": "a.localhost", "path": "/schemerel", "status": 302, "headers": [["Location", "//b.localhost:{port}/landing"]]},
 {"host": "b.localhost", "path": "/landing", "status": 200, "body": "landed on b"},
 {"path": "/dir/rel", "status": 302, "headers": [["Location", "next"]]},
 {"path": "/dir/next", "status": 200, "body": "next"},
 {"path": "/dir/sub/up", "status": 302, "headers": [["Location", "../landing?x=1#frag"]]},
 {"host": "a.localhost", "path": "/upper", "status": 302, "headers": [["Location", "HTTPS://B.LOCALHOST:{https_port}/landing"]]},
 {"path": "/tojs", "status": 302, "headers": [["Location", "javascript:go"]]},
 {"host": "a.localhost", "path": "/logout", "status": 200,
  "headers": [["Set-Cookie", "A=gone; Max-Age=0"], ["Set-Cookie", "D=old; Expires=Wed, 09 Jun 2021 10:18:14 GMT"]]}
]})";

class HttpClientTest : public WebSiteTest<HttpClientTest>
{
  public:
    // The routes above, and a page of 40,000 bytes.
    static const char* scenario()
    {
        static const std::string text = std::string(kScenario).substr(0, std::string(kScenario).rfind(']')) +
                                        R"(, {"path": "/large", "status": 200, "body": ")" + std::string(40000, 'x') +
                                        R"("}]})";
        return text.c_str();
    }

  protected:
    // A client that trusts the run's CA (unless told otherwise).
    std::unique_ptr<kshttp_curl> client(HttpClientOptions options = HttpClientOptions(), bool trustCa = true)
    {
        if (trustCa && options.tls.caFile.empty())
            options.tls.caFile = site_->caFile();
        auto http = std::make_unique<kshttp_curl>(nullptr, options);
        EXPECT_EQ(0, http->Initialize());
        return http;
    }
};

HttpExchange chainExchange(const std::string& base)
{
    HttpExchange ex;
    ex.url = utf8ToWide(base);
    ex.relativeUrl = L"/start";
    ex.method = L"GET";
    return ex;
}

TEST_F(HttpClientTest, RedirectChainGivesCookiesPerVariant)
{
    const std::wstring a = L"A=alphaCookieValue1;", b = L"B=bravoCookieValue2;", c = L"C=charlieCookieValue3;";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string base = tls ? site_->httpsUrl("a.localhost") : site_->httpUrl("a.localhost");
        const std::wstring portB = std::to_wstring(tls ? site_->httpsPort() : site_->httpPort());

        HttpExchange ex = chainExchange(base);
        ex.cookiesPerHop.push_back(L"earlier");
        ASSERT_EQ(0, client()->SendRequestEx(ex));
        EXPECT_EQ((std::vector<std::wstring>{L"earlier", a, b, c}), ex.cookiesPerHop);
        EXPECT_EQ(L"b.localhost", ex.host);
        EXPECT_EQ(portB, ex.port);
        EXPECT_EQ(L"b.localhost:" + portB, ex.hostPort);
        EXPECT_EQ(L"GET", ex.method);
        EXPECT_EQ(c, ex.responseCookies);
        EXPECT_EQ(b, ex.requestCookies); // the cookies of the last answer that redirected
        EXPECT_EQ(L"done \u00e9\u20ac", ex.responseBody);
        EXPECT_NE(std::wstring::npos, ex.responseHeaders.find(L"200"));
        EXPECT_TRUE(ex.relativeUrl.empty());
        EXPECT_FALSE(ex.sendCookies);

        ex = chainExchange(base);
        ex.cookiesPerHop.push_back(L"earlier");
        ASSERT_EQ(0, client()->SendRequestEx4(ex));
        EXPECT_EQ((std::vector<std::wstring>{c + b + a}), ex.cookiesPerHop);
        EXPECT_EQ(c, ex.responseCookies);

        ex = chainExchange(base);
        ASSERT_EQ(0, client()->SendRequestEx6(ex));
        EXPECT_EQ((std::vector<std::wstring>{c + b + a}), ex.cookiesPerHop);
        EXPECT_EQ(c + b + a, ex.responseCookies);
        EXPECT_EQ(L"/third", ex.relativeUrl);

        ex = chainExchange(base);
        std::wstring ssi00 = L"SSI00X=keep;";
        ASSERT_EQ(0, client()->SendRequestEx3(ex, ssi00));
        EXPECT_EQ((std::vector<std::wstring>{a, b, c}), ex.cookiesPerHop);
        EXPECT_EQ(std::wstring(tls ? L"https://" : L"http://") + L"b.localhost:" + portB, ex.url);
        EXPECT_EQ(b + L"SSI00X=keep;", ex.requestCookies);
        EXPECT_TRUE(ex.sendCookies);

        ex = chainExchange(base);
        ASSERT_EQ(0, client()->SendRequestEx5(ex));
        EXPECT_EQ((std::vector<std::wstring>{a, b, c}), ex.cookiesPerHop);

        // Ex2 keeps the caller's connection for every hop; only the Host header follows.
        auto http = client();
        HttpConnection* held = nullptr;
        ex = chainExchange(base);
        ASSERT_EQ(0, http->SendRequestEx2(held, ex));
        EXPECT_NE(nullptr, held);
        EXPECT_EQ((std::vector<std::wstring>{a, b, c}), ex.cookiesPerHop);
        http->CloseConnection(held);
    }
    // Every hop went over the scheme of the URL, to the right host, with only
    // that host's cookies.
    for (const auto& r : site_->requests()) {
        SCOPED_TRACE(r.target);
        if (r.host.rfind("b.localhost", 0) == 0) {
            EXPECT_EQ(std::string::npos, r.cookie.find("alphaCookieValue1"));
        }
        if (r.target == "/third") {
            EXPECT_NE(std::string::npos, r.cookie.find("B=bravoCookieValue2"));
        }
    }
}

TEST_F(HttpClientTest, SessionCookiesStayWithTheirHost)
{
    auto http = client();
    HttpExchange ex = chainExchange(site_->httpUrl("a.localhost"));
    ASSERT_EQ(0, http->SendRequestEx(ex));
    EXPECT_EQ("A=alphaCookieValue1", http->sessionCookiesFor("a.localhost"));
    EXPECT_EQ("B=bravoCookieValue2; C=charlieCookieValue3", http->sessionCookiesFor("B.localhost"));

    // A second request of the same session to a.localhost carries A back; the
    // caller's own cookie text goes only to the host it was meant for.
    site_->clearRequests();
    ex = chainExchange(site_->httpUrl("a.localhost"));
    ex.cookie = "CALLER=callerCookieValue9";
    ex.sendCookies = true;
    std::wstring ssi00;
    ASSERT_EQ(0, http->SendRequestEx3(ex, ssi00));
    const auto seen = site_->requests();
    ASSERT_EQ(3u, seen.size());
    EXPECT_NE(std::string::npos, seen[0].cookie.find("A=alphaCookieValue1"));
    EXPECT_NE(std::string::npos, seen[0].cookie.find("CALLER=callerCookieValue9"));
    EXPECT_EQ(std::string::npos, seen[1].cookie.find("CALLER="));
    EXPECT_EQ(std::string::npos, seen[1].cookie.find("A="));

    // A cookie set again with Max-Age=0 or a past date leaves the session.
    ex = chainExchange(site_->httpUrl("a.localhost"));
    ex.relativeUrl = L"/logout";
    ASSERT_EQ(0, http->SendRequestEx(ex));
    EXPECT_EQ("", http->sessionCookiesFor("a.localhost"));
}

TEST_F(HttpClientTest, PostIsSentOnceAndRedirectsBecomeGets)
{
    HttpExchange ex;
    ex.url = utf8ToWide(site_->httpUrl());
    ex.method = L"POST";
    ex.relativeUrl = L"/login";
    ex.postData = "user=u1&password=pw";
    ASSERT_EQ(0, client()->SendRequestEx(ex));
    const auto seen = site_->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("user=u1&password=pw", seen[0].body);
    EXPECT_EQ("application/x-www-form-urlencoded", seen[0].header("Content-Type"));
    EXPECT_EQ("GET", seen[1].method);
    EXPECT_EQ("/welcome", seen[1].target);
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_EQ(L"welcome", ex.responseBody);
    EXPECT_NE(std::string::npos, seen[0].header("User-Agent").find("Safari/537.36"));
    EXPECT_EQ("en-US,en;q=0.8,es;q=0.6", seen[0].header("Accept-Language"));
}

// A 307 or 308 answer to a post asks for the same post (the password in it)
// elsewhere: it is not followed, and the send fails saying so, never as if
// the answer were the page that came back.
TEST_F(HttpClientTest, APostAnsweredWithA307Or308FailsWithItsOwnText)
{
    for (const char* path : {"/login307", "/login308"}) {
        SCOPED_TRACE(path);
        site_->clearRequests();
        HttpExchange ex;
        ex.url = utf8ToWide(site_->httpUrl("a.localhost"));
        ex.method = L"POST";
        ex.relativeUrl = utf8ToWide(path);
        ex.postData = "user=u1&password=pw";
        EXPECT_EQ(-1, client()->SendRequestEx(ex));
        EXPECT_EQ(1u, site_->requests().size()) << "nothing is posted again";
        const std::string failure = wideToUtf8(ex.failure);
        EXPECT_NE(std::string::npos,
                  failure.find("the post to http://a.localhost:" + std::to_string(site_->httpPort()) + path +
                               " was answered with a " + std::string(path + 6) + " redirect"))
            << failure;
        EXPECT_NE(std::string::npos, failure.find("it was not followed")) << failure;
        EXPECT_EQ(std::string::npos, failure.find("secretTicket")) << failure;
        EXPECT_EQ(std::atoi(path + 6), ex.statusCode);
    }
}

// Clients given one cookie store are one session: what one was set, the
// other sends (by the cookie rules), and a cookie text the caller hands over
// loses the cookies the store saw set for another host.
TEST_F(HttpClientTest, ClientsSharingAStoreAreOneSession)
{
    HttpClientOptions options;
    options.cookieStore = std::make_shared<CookieJar>();
    auto first = client(options);
    HttpExchange ex = chainExchange(site_->httpUrl("a.localhost"));
    ASSERT_EQ(0, first->SendRequestEx(ex));

    site_->clearRequests();
    auto second = client(options);
    ex = chainExchange(site_->httpUrl("b.localhost"));
    ex.relativeUrl = L"/third";
    ex.cookie = "A=alphaCookieValue1; OWN=handed";
    ex.sendCookies = true;
    ASSERT_EQ(0, second->SendRequestEx(ex));
    const auto seen = site_->requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_NE(std::string::npos, seen[0].cookie.find("B=bravoCookieValue2")) << seen[0].cookie;
    EXPECT_NE(std::string::npos, seen[0].cookie.find("OWN=handed")) << seen[0].cookie;
    EXPECT_EQ(std::string::npos, seen[0].cookie.find("A=")) << "a.localhost's cookie: " << seen[0].cookie;
    EXPECT_EQ(std::string::npos, seen[0].cookie.find("C=")) << "Secure, over http: " << seen[0].cookie;
    EXPECT_EQ(L"/third", ex.pageTarget);
}

TEST_F(HttpClientTest, LocationFormsAndStatusesThatEndTheExchange)
{
    struct Case {
        const char* path;
        int result;
        std::vector<std::string> targets; // what the site saw, in order
        const char* failedStep;           // in the ERROR line, or null
    };
    const Case cases[] = {
        {"/nolocation", 0, {"/nolocation"}, nullptr}, // names no address: the answer stands
        // A 307 or 308 of a request without a body is followed as a browser
        // follows it, keeping the method.
        {"/temporary", 0, {"/temporary", "/welcome"}, nullptr},
        {"/permanent", 0, {"/permanent", "/landing"}, nullptr},
        // An answer closed unsent, reset or cut short is a failure of the
        // transport, never an answer of status 0.
        {"/drop", -1, {"/drop"}, "func[WinHttpReceiveResponse]"},
        {"/reset", -1, {"/reset"}, "func[WinHttpReceiveResponse]"},
        {"/cut", -1, {"/cut"}, "func[WinHttpReceiveResponse]"},
        {"/loop", -1, std::vector<std::string>(21, "/loop"), "func[Redirect limit]"},
        {"/tohttp", -1, {"/tohttp"}, "func[Redirect to http]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        site_->clearRequests();
        HttpExchange ex;
        ex.url = utf8ToWide(std::string(c.path) == "/tohttp" ? site_->httpsUrl() : site_->httpUrl());
        ex.relativeUrl = utf8ToWide(c.path);
        ex.method = L"GET";
        EXPECT_EQ(c.result, client()->SendRequestEx(ex));
        std::vector<std::string> targets;
        for (const auto& r : site_->requests())
            targets.push_back(r.target);
        EXPECT_EQ(c.targets, targets);
        if (c.failedStep) {
            EXPECT_NE(std::string::npos, log_.logText().find(c.failedStep));
        }
        if (std::string(c.path) == "/temporary") {
            EXPECT_EQ(L"welcome", ex.responseBody);
            EXPECT_EQ("GET", site_->requests().back().method);
        }
        if (std::string(c.path) == "/permanent") {
            EXPECT_EQ(L"landed on b", ex.responseBody);
            EXPECT_EQ(L"b.localhost", ex.host);
        }
        if (std::string(c.path) == "/drop" || std::string(c.path) == "/reset" || std::string(c.path) == "/cut") {
            // The host and libcurl's reason.
            const std::string failure = wideToUtf8(ex.failure);
            EXPECT_NE(std::string::npos, failure.find("the answer of http://localhost:" +
                                                      std::to_string(site_->httpPort()) + " broke off ("))
                << failure;
            EXPECT_EQ(0, ex.statusCode);
        }
    }
}

// A 301 or 302 turns only a POST into a GET, a 303 every method but HEAD;
// other methods are kept, as browsers and libcurl do.
TEST_F(HttpClientTest, ARedirectKeepsTheMethodButOfAPost)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/put302", "PUT"}, {"/delete301", "DELETE"}, {"/post302", "GET"}, {"/login", "GET"}};
    for (const auto& [path, method] : cases) {
        SCOPED_TRACE(path);
        site_->clearRequests();
        HttpExchange ex;
        ex.url = utf8ToWide(site_->httpUrl());
        ex.relativeUrl = utf8ToWide(path);
        ex.method = std::string(path) == "/put302" ? L"PUT" : std::string(path) == "/delete301" ? L"DELETE" : L"POST";
        if (ex.method == L"POST")
            ex.postData = "a=1";
        EXPECT_EQ(0, client()->SendRequestEx(ex));
        const auto seen = site_->requests();
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ("/welcome", seen[1].target);
        EXPECT_EQ(method, seen[1].method);
        EXPECT_EQ(L"welcome", ex.responseBody);
    }
}

// A Location is read against the address of the page that answered, as a
// browser reads it: a query holding "://" is no absolute address, "//host"
// names another server with the page's scheme, a relative path is resolved
// next to the page, and schemes and hosts are read in any case.
TEST_F(HttpClientTest, LocationsAreReadAgainstThePageThatAnswered)
{
    struct Case {
        const char* host;
        const char* path;
        std::vector<std::string> seen; // "host target" of each request, in order
        bool endsOnHttps;
    };
    for (const bool https : {false, true}) {
        const Case cases[] = {
            {"localhost", "/qs", {"localhost /qs", "localhost /dir/landing?back=https://a.example/x"}, https},
            {"a.localhost", "/schemerel", {"a.localhost /schemerel", "b.localhost /landing"}, https},
            {"localhost", "/dir/rel", {"localhost /dir/rel", "localhost /dir/next"}, https},
            {"localhost", "/dir/sub/up", {"localhost /dir/sub/up", "localhost /dir/landing?x=1"}, https},
            {"a.localhost", "/upper", {"a.localhost /upper", "b.localhost /landing"}, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(https ? "https " : "http ") + c.host + c.path);
            site_->clearRequests();
            HttpExchange ex;
            ex.url = utf8ToWide(https ? site_->httpsUrl(c.host) : site_->httpUrl(c.host));
            ex.relativeUrl = utf8ToWide(c.path);
            ex.method = L"GET";
            EXPECT_EQ(0, client()->SendRequestEx(ex)) << wideToUtf8(ex.failure);
            EXPECT_EQ(200, ex.statusCode);
            std::vector<std::string> seen;
            for (const auto& r : site_->requests())
                seen.push_back(r.host.substr(0, r.host.rfind(':')) + " " + r.target);
            EXPECT_EQ(c.seen, seen);
            ASSERT_FALSE(site_->requests().empty());
            EXPECT_EQ(c.endsOnHttps ? "https" : "http", site_->requests().back().scheme);
            EXPECT_EQ(c.endsOnHttps ? L"https" : L"http", ex.scheme);
        }
    }
    // A Location that is no http(s) address ends the send with its own text.
    site_->clearRequests();
    HttpExchange ex;
    ex.url = utf8ToWide(site_->httpsUrl());
    ex.relativeUrl = L"/tojs";
    ex.method = L"GET";
    EXPECT_EQ(-1, client()->SendRequestEx(ex));
    EXPECT_EQ(1u, site_->requests().size());
    EXPECT_NE(std::wstring::npos, ex.failure.find(L"names no http or https address")) << wideToUtf8(ex.failure);
}

TEST_F(HttpClientTest, Unauthorized401GoesBackWithTheGatheredCookies)
{
    HttpExchange ex;
    ex.url = utf8ToWide(site_->httpUrl());
    ex.relativeUrl = L"/fed";
    ex.method = L"GET";
    ASSERT_EQ(0, client()->SendRequestEx5(ex));
    EXPECT_EQ(L"federated", ex.responseBody);
    EXPECT_EQ(L"T=ticketValue77;", ex.requestCookies); // the PF cookie is taken out
    EXPECT_TRUE(ex.sendCookies);
    std::vector<std::string> targets;
    for (const auto& r : site_->requests())
        targets.push_back(r.target);
    EXPECT_EQ((std::vector<std::string>{"/fed", "/fed2", "/fed2"}), targets);
}

// A page past the client's bound is given up: the send fails and says so,
// with the host; a page within it is read whole.
TEST_F(HttpClientTest, AnAnswerPastTheBoundIsGivenUp)
{
    for (const size_t bound : {size_t(40000), size_t(39999)}) {
        HttpClientOptions options;
        options.maxAnswerBytes = bound;
        HttpExchange ex;
        ex.url = utf8ToWide(site_->httpUrl());
        ex.relativeUrl = L"/large";
        ex.method = L"GET";
        const int rc = client(options)->SendRequestEx5(ex);
        if (bound == 40000) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(40000u, ex.responseBody.size());
            continue;
        }
        EXPECT_EQ(-1, rc);
        EXPECT_TRUE(ex.responseBody.empty());
        EXPECT_NE(std::wstring::npos, ex.failure.find(L"is larger than 39999 bytes; it was given up")) << ex.failure;
        EXPECT_NE(std::wstring::npos, ex.failure.find(L"localhost")) << ex.failure;
    }
}

// A site that sends its page a byte every half second holds a send no
// longer than the request time-out when the connect sets no login time-out
// (a client's default): the send fails saying so, naming the host.
TEST_F(HttpClientTest, ADrippedPageEndsAtTheRequestTimeOut)
{
    HttpClientOptions options;
    options.requestTimeout = std::chrono::milliseconds(1500);
    for (const bool redirected : {false, true}) {
        SCOPED_TRACE(redirected ? "after a redirect" : "first hop");
        HttpExchange ex;
        ex.url = utf8ToWide(site_->httpUrl());
        ex.relativeUrl = redirected ? L"/todrip" : L"/drip";
        ex.method = L"GET";
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, client(options)->SendRequestEx(ex));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(seconds, 1.4);
        EXPECT_LT(seconds, 1.5 + 5); // the bound, not libcurl's 30 s without a byte, nor the page's end
        EXPECT_NE(std::wstring::npos, ex.failure.find(L"localhost:" + std::to_wstring(site_->httpPort()) +
                                                      L" did not send its whole answer within 2 seconds"))
            << ex.failure;
        EXPECT_TRUE(ex.responseBody.empty());
    }
}

TEST_F(HttpClientTest, RefusedPortFailsAtConnect)
{
    HttpExchange ex;
    ex.host = L"localhost";
    ex.port = std::to_wstring(unusedLocalPort());
    ex.method = L"GET";
    EXPECT_EQ(-1, client()->SendRequestEx(ex));
    EXPECT_EQ(L"localhost", ex.host);
    EXPECT_NE(std::string::npos,
              log_.logText().find("SendRequestEx: Error has occurred. func[Connect] lastError[2efd]"))
        << log_.logText();

    kshttp_curl notInitialized(nullptr);
    EXPECT_EQ(-1, notInitialized.SendRequestEx(ex));
}

// An exchange whose address is no http(s) address of a host (a sign-on
// address mistyped in the data source) fails before any connection, saying
// which address it is and why.
TEST_F(HttpClientTest, AnAddressThatIsNoneFailsNamingIt)
{
    struct Case {
        const wchar_t* url;
        const wchar_t* said; // the address as the failure shows it (no credentials)
        const wchar_t* why;
    };
    const Case cases[] = {
        {L"ftp://h.example.com/p", L"ftp://h.example.com/p", L"is not an http or https address"},
        {L"https://h.example.com:99999/p", L"https://h.example.com:99999/p", L"is not a valid URL"},
        {L"/no/host", L"/no/host", L"is not a valid URL"},
        {L"https://", L"https://", L"is not a valid URL"},
        {L"https://user:secret@h.example.com:0/p", L"https://h.example.com:0/p", L"is not a valid URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.url));
        HttpExchange ex;
        ex.url = c.url;
        ex.method = L"GET";
        EXPECT_EQ(-1, client()->SendRequestEx(ex));
        EXPECT_NE(std::wstring::npos, ex.failure.find(std::wstring(L"the address ") + c.said + L" " + c.why))
            << wideToUtf8(ex.failure);
        EXPECT_EQ(std::wstring::npos, ex.failure.find(L"secret")) << wideToUtf8(ex.failure);
    }
    EXPECT_TRUE(site_->requests().empty());
}

TEST_F(HttpClientTest, CertificatesAreCheckedUnlessTheSettingSaysOtherwise)
{
    auto send = [this](std::unique_ptr<kshttp_curl> http) {
        HttpExchange ex;
        ex.url = utf8ToWide(site_->httpsUrl()) + L"/ignored-path";
        ex.relativeUrl = L"/welcome";
        ex.method = L"GET";
        const int result = http->SendRequestEx(ex);
        return result == 0 ? ex.responseBody : std::wstring(L"failed");
    };
    EXPECT_EQ(L"failed", send(client(HttpClientOptions(), false)));
    EXPECT_TRUE(site_->requests().empty());
    EXPECT_NE(std::string::npos, log_.logText().find("func[WinHttpSendRequest] lastError[2f8f]"));

    EXPECT_EQ(L"welcome", send(client())); // the run's CA given
    HttpClientOptions ignore;
    ignore.tls.ignoreInvalidCert = true;
    EXPECT_EQ(L"welcome", send(client(ignore, false)));
    const auto seen = site_->requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("https", seen[0].scheme);
    EXPECT_EQ("/welcome", seen[0].target);
}

TEST(HttpClientParts, UrlSplitting)
{
    kshttp_curl http(nullptr);
    struct Case {
        const wchar_t* url;
        int32_t result;
        const wchar_t *host, *port, *relative;
    };
    const Case cases[] = {
        {L"https://idp.example.com:8443/login?x=1", 0, L"idp.example.com", L"8443", L"/login?x=1"},
        {L"https://idp.example.com", 0, L"idp.example.com", L"443", L"/"},
        {L"HTTP://idp.example.com/a#frag", 0, L"idp.example.com", L"80", L"/a#frag"},
        {L"http://user:pw@h.example.com:81/p", 0, L"h.example.com", L"81", L"/p"},
        {L"/next?c=d", 0, L"old", L"1", L"/next?c=d"},
        {L"", 12005, L"old", L"1", L"keep"},
        {L"http://h.example.com:99999/p", 12005, L"old", L"1", L"keep"},
        {L"ftp://h.example.com/p", 12006, L"old", L"1", L"keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.url));
        HttpExchange ex;
        ex.host = L"old";
        ex.port = L"1";
        ex.relativeUrl = L"keep";
        EXPECT_EQ(c.result, http.GetHostPortFromUrl(c.url, ex));
        EXPECT_EQ(c.host, ex.host);
        EXPECT_EQ(c.port, ex.port);
        EXPECT_EQ(c.relative, ex.relativeUrl);
        if (c.result == 0 && ex.host != L"old") {
            EXPECT_EQ(std::wstring(c.host) + L":" + c.port, ex.hostPort);
        }
    }
}

TEST(HttpClientParts, CookieTextFromHeaderBlocks)
{
    kshttp_curl http(nullptr);
    struct Case {
        const wchar_t* headers;
        const wchar_t* cookies;
    };
    const Case cases[] = {
        {L"HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=abc; Path=/; HttpOnly\r\n", L"JSESSIONID=abc;"},
        {L"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; expires=Wed, 09 Jun 2021 10:18:14 GMT; path=/\r\n", L"a=1;"},
        {L"HTTP/1.1 200 OK\r\nset-cookie: b=2\r\nX: y\r\nSet-Cookie: c=3; Domain=x\r\n", L"b=2;c=3;"},
        {L"HTTP/1.1 200 OK\r\nSet-Cookie: noequals\r\nSet-Cookie: =v\r\nSet-Cookie: e=\r\n", L"e=;"},
        {L"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", L""},
    };
    for (const auto& c : cases) {
        std::wstring out = L"stale";
        EXPECT_EQ(0, http.GetResponseCookies(c.headers, out));
        EXPECT_EQ(c.cookies, out);
    }
    std::wstring out;
    EXPECT_EQ(0, http.GetRequestCookies(L"GET / HTTP/1.1\r\nCookie: a=1; b=2\r\nHost: h\r\n", out));
    EXPECT_EQ(L"a=1;b=2;", out);
}

TEST(HttpClientParts, AgentStatusAndAbstractBase)
{
    AppConstants* none = nullptr;
    EXPECT_EQ(L"Mozilla/5.0 (Windows NT 6.1; Win64; x64) Unknow/X.X Safari/537.36", buildUserAgent(none));
    EXPECT_EQ(L"Mozilla/5.0 (Windows NT 6.1; Win64; x64)  Safari/537.36",
              buildUserAgent(reinterpret_cast<const AppConstants*>(&none)));
    kshttp_curl http(nullptr);
    EXPECT_EQ(0, http.BoolToStatus(true));
    EXPECT_EQ(-1, http.BoolToStatus(false));
    EXPECT_EQ(nullptr, http.Connect(L"localhost", 80)); // no session yet

    kshttp base;
    HttpExchange ex;
    std::wstring text = L"x";
    EXPECT_EQ(KSHTTP_E_FAIL, base.Initialize());
    EXPECT_EQ(nullptr, base.Connect(L"h", 1));
    EXPECT_EQ(KSHTTP_E_FAIL, base.SendRequestEx(ex));
    EXPECT_EQ(KSHTTP_E_FAIL, base.GetStatusCode(nullptr));
    EXPECT_EQ(KSHTTP_E_FAIL, base.GetResponseCookies(L"Set-Cookie: a=1;", text));
    EXPECT_TRUE(text.empty());

    EXPECT_EQ(L"A=****; Path=****; HttpOnly", maskCookieValues(L"A=secret; Path=/; HttpOnly"));
}

TEST(HttpExchangeTest, ResetKeepsUrlListAndFlag)
{
    HttpExchange ex;
    ex.url = L"u";
    ex.host = L"h";
    ex.postData = "p";
    ex.responseBody = L"b";
    ex.statusCode = 200;
    ex.cookiesPerHop = {L"c"};
    ex.sendCookies = true;
    ex.reset();
    EXPECT_EQ(L"u", ex.url);
    EXPECT_TRUE(ex.host.empty() && ex.postData.empty() && ex.responseBody.empty());
    EXPECT_EQ(200, ex.statusCode);
    EXPECT_EQ(1u, ex.cookiesPerHop.size());
    EXPECT_TRUE(ex.sendCookies);
}

} // namespace
