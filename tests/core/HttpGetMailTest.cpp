// Proxy settings from the environment, the plain GET, the mail post, and the
// rule that no log or dump shows a secret.
#include "core/MailPost.h"
#include "core/ProxyInfo.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "core/kshttp.h"
#include "tests/TestChild.h"
#include "tests/core/HttpTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

TEST(ProxyInfoTest, SettingsFromTheEnvironment)
{
    HttpTestLog log; // clears every proxy variable
    struct Case {
        const char *http, *https, *noProxy;
        int32_t accessType;
        const wchar_t *proxy, *bypass;
        const char *forHttp, *forHttps; // proxy chosen for example.com
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0, L"", L"", "", ""},
        {nullptr, nullptr, "localhost", 0, L"", L"", "", ""},
        {"http://p:3128", nullptr, nullptr, 3, L"http://p:3128", L"", "http://p:3128", "http://p:3128"},
        {"http://p:3128", "http://p:3128", "a.com,.b.com", 3, L"http://p:3128", L"a.com,.b.com", "http://p:3128",
         "http://p:3128"},
        {"http://p:1", "http://s:2", nullptr, 3, L"http=http://p:1;https=http://s:2", L"", "http://p:1", "http://s:2"},
        {nullptr, "http://s:2", nullptr, 3, L"https=http://s:2", L"", "", "http://s:2"},
        {"http://p:1", nullptr, "*", 3, L"http://p:1", L"*", "", ""},
        {"http://p:1", nullptr, "example.com", 3, L"http://p:1", L"example.com", "", ""},
        {"http://p:1", nullptr, "ample.com", 3, L"http://p:1", L"ample.com", "http://p:1", "http://p:1"},
        // One proxy whose password holds "=" or ";" is one proxy, not a
        // list (was: no proxy at all for "u:Pw=1@p:1").
        {"u:Pw=1@p:1", nullptr, nullptr, 3, L"u:Pw=1@p:1", L"", "u:Pw=1@p:1", "u:Pw=1@p:1"},
        {"http://u:a;https=b@p:1", nullptr, nullptr, 3, L"http://u:a;https=b@p:1", L"", "http://u:a;https=b@p:1",
         "http://u:a;https=b@p:1"},
        {"http://u:a;b=c@p:1", "http://s:2", nullptr, 3, L"http=http://u:a;b=c@p:1;https=http://s:2", L"",
         "http://u:a;b=c@p:1", "http://s:2"},
        {"[::1]:3128", nullptr, "[::1],localhost", 3, L"[::1]:3128", L"[::1],localhost", "[::1]:3128", "[::1]:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.http ? c.http : "-") + " " + (c.https ? c.https : "-") + " " +
                     (c.noProxy ? c.noProxy : "-"));
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"})
            unsetenv(name);
        if (c.http)
            setenv("http_proxy", c.http, 1);
        if (c.https)
            setenv("HTTPS_PROXY", c.https, 1); // the upper-case forms count too
        if (c.noProxy)
            setenv("no_proxy", c.noProxy, 1);
        ProxyInfo info;
        EXPECT_EQ(0, getConfiguredProxyInfo(info));
        EXPECT_EQ(c.accessType, info.accessType);
        EXPECT_EQ(0, info.autoDetect);
        EXPECT_EQ(c.proxy, info.proxy);
        EXPECT_EQ(c.bypass, info.bypassList);
        EXPECT_EQ(c.forHttp, info.proxyFor(false, "www.example.com"));
        EXPECT_EQ(c.forHttps, info.proxyFor(true, "www.example.com"));
        unsetenv("HTTPS_PROXY");
    }
}

// all_proxy (or ALL_PROXY) stands, as libcurl reads it, for the scheme that
// has no proxy of its own.
TEST(ProxyInfoTest, AllProxyStandsForASchemeWithoutItsOwn)
{
    HttpTestLog log; // clears every proxy variable
    struct Case {
        const char *name, *all, *http, *https;
        const char *forHttp, *forHttps;
    } cases[] = {
        {"ALL_PROXY", "http://all:1", nullptr, nullptr, "http://all:1", "http://all:1"},
        {"all_proxy", "socks5h://all:1080", nullptr, nullptr, "socks5h://all:1080", "socks5h://all:1080"},
        {"ALL_PROXY", "http://all:1", "http://p:2", nullptr, "http://p:2", "http://all:1"},
        {"all_proxy", "http://all:1", nullptr, "http://s:3", "http://all:1", "http://s:3"},
        {"ALL_PROXY", "http://all:1", "http://p:2", "http://s:3", "http://p:2", "http://s:3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.all);
        setenv(c.name, c.all, 1);
        if (c.http)
            setenv("http_proxy", c.http, 1);
        if (c.https)
            setenv("https_proxy", c.https, 1);
        ProxyInfo info;
        EXPECT_EQ(0, getConfiguredProxyInfo(info));
        EXPECT_EQ(c.forHttp, info.proxyFor(false, "www.example.com"));
        EXPECT_EQ(c.forHttps, info.proxyFor(true, "www.example.com"));
        EXPECT_EQ(c.name, proxySourceFor(c.https == nullptr, c.all)) << "the source named";
        for (const char* name : {"all_proxy", "ALL_PROXY", "http_proxy", "https_proxy"})
            unsetenv(name);
    }
}

// A proxy's user information never reaches a log line or a message, in
// whatever form the setting gives it.
TEST(ProxyInfoTest, ProxyCredentialsAreLeftOutOfWhatIsLogged)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://puser:Proxy-Pw_66@host:3128", "http://host:3128"},
        {"http://puser:Proxy-Pw_66@host:3128/", "http://host:3128/"},
        {"puser:Proxy-Pw_66@host:3128", "host:3128"},
        {"http://puser:Pro@xy/Pw?6;6@host:3128", "http://host:3128"},
        {"http=http://u:Pw_1@p:1;https=https://u:Pw_2@s:2", "http=http://p:1;https=https://s:2"},
        {"http=u:Pw_1@p:1;https=s:2", "http=p:1;https=s:2"},
        {"u:Pw=1@p:1", "p:1"},
        {"http=http://u:a;b=c@p:1;https=s:2", "http=http://p:1;https=s:2"},
        {"HTTPS=https://u:Pw;x@[::1]:3", "https=https://[::1]:3"},
        {"http://host:3128", "http://host:3128"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, proxyForLog(std::string(in))) << in;
        EXPECT_EQ(utf8ToWideLenient(out), proxyForLog(utf8ToWideLenient(in))) << in;
    }
    HttpTestLog log;
    setenv("http_proxy", "http://puser:Proxy-Pw_66@127.0.0.1:3128", 1);
    ProxyInfo info;
    EXPECT_EQ(0, getConfiguredProxyInfo(info));
    unsetenv("http_proxy");
    EXPECT_EQ("http://puser:Proxy-Pw_66@127.0.0.1:3128", info.proxyFor(false, "www.example.com"));
    // The bypass list holds IPv6 hosts with or without their brackets.
    ProxyInfo v6;
    v6.accessType = PROXY_ACCESS_NAMED;
    v6.proxy = L"http://p:1";
    for (const wchar_t* bypass : {L"::1", L"[::1]", L"a.example,::1"}) {
        v6.bypassList = bypass;
        EXPECT_EQ("", v6.proxyFor(false, "[::1]")) << wideToUtf8Lenient(bypass);
        EXPECT_EQ("http://p:1", v6.proxyFor(false, "[::2]")) << wideToUtf8Lenient(bypass);
    }
    const std::string text = log.logText();
    EXPECT_NE(std::string::npos, text.find("proxy:[http://127.0.0.1:3128]")) << text;
    EXPECT_EQ(std::string::npos, text.find("Proxy-Pw_66")) << text;
}

const char* kScenario = R"({"routes": [
 {"host": "moved.localhost", "path": "/", "status": 302, "headers": [["Location", "https://elsewhere.invalid/"]]},
 {"host": "locked.localhost", "path": "/", "status": 401, "headers": [["WWW-Authenticate", "Basic realm=\"mail\""]]},
 {"host": "up.localhost", "path": "/", "status": 200, "body": "hello"},
 {"host": "big.localhost", "path": "/", "status": 200, "pad_kb": 512, "body": "{}"},
 {"path": "/version.txt", "status": 200, "body": "5.12 \u00e9"},
 {"path": "/missing", "status": 404, "body": "no"},
 {"path": "/s200/v3/mail/send", "status": 200, "body": "{\"ok\":200}"},
 {"path": "/s202/v3/mail/send", "status": 202, "body": ""},
 {"path": "/s201/v3/mail/send", "status": 201, "body": "{\"odd\":201}"},
 {"path": "/s500/v3/mail/send", "status": 500, "body": "{\"errors\":[\"bad\"]}"},
 {"path": "/endless/v3/mail/send", "status": 200, "endless": "fast", "body": "{\"pad\": \"endless\"}"},
 {"path": "/dripped/v3/mail/send", "status": 200, "endless": "drip", "drip_ms": 100, "body": " "},
 {"path": "/oversized/v3/mail/send", "status": 202, "pad_kb": 4096, "body": "{}"}
]})";

class HttpServiceTest : public WebSiteTest<HttpServiceTest>
{
  public:
    static const char* scenario() { return kScenario; }
};

// Note_no_proxy: a bypass list read as libcurl reads no_proxy (CIDR
// ranges, names and the names below them, "*"), entries with a port for
// that port only. Each row is asked of the proxy choice and of a real GET
// through a proxy that refuses every connection: the page is reached
// exactly when the row says the proxy is bypassed, so what messages name
// and where libcurl goes agree.
TEST_F(HttpServiceTest, BypassListsAreReadAsLibcurlReadsThem)
{
    HttpTestLog log;
    const std::string port = std::to_string(site_->httpPort());
    const std::string other = std::to_string(site_->httpPort() == 65535 ? 1 : site_->httpPort() + 1);
    struct Case {
        std::string list;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/24,10.0.0.0/8", "127.0.0.1", true},
        {"127.1.0.0/16", "127.0.0.1", false},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"localhost", "127.0.0.1", false}, // a name never covers an address
        {"127.0.0.1:" + port, "127.0.0.1", true},
        {"127.0.0.1:" + other, "127.0.0.1", false},
        {"up.localhost", "up.localhost", true},
        {"localhost", "up.localhost", true},
        {".localhost", "up.localhost", true},
        {"localhost.", "up.localhost", true},
        {"p.localhost", "up.localhost", false},
        {"up.localhost:" + port, "up.localhost", true},
        {"up.localhost:" + other, "up.localhost", false},
        {"a.example up.localhost", "up.localhost", true},
        {"a.example;up.localhost", "up.localhost", true},
        {"*", "up.localhost", true},
        {"::1,fd00::/8", "127.0.0.1", false},
    };
    const std::string refusedProxy = "http://127.0.0.1:" + std::to_string(unusedLocalPort());
    for (const Case& c : cases) {
        SCOPED_TRACE("no_proxy=" + c.list + " host " + c.host);
        ProxyInfo proxy;
        proxy.accessType = PROXY_ACCESS_NAMED;
        proxy.proxy = utf8ToWide(refusedProxy);
        proxy.bypassList = utf8ToWide(c.list);
        EXPECT_EQ(c.bypassed ? "" : refusedProxy, proxy.proxyFor(false, c.host, port));
        const HttpGetAnswer answer = httpGet("http://" + std::string(c.host) + ":" + port + "/version.txt", c.host,
                                             proxy, false, HttpTlsSettings(), nullptr);
        EXPECT_EQ(c.bypassed, answer.answered) << answer.failure;
        if (!c.bypassed) {
            EXPECT_NE(std::string::npos,
                      answer.failure.find("the proxy " + refusedProxy + " (from the proxy settings)"))
                << answer.failure;
        }
    }
    // IPv6 entries with or without brackets, with a range or a port.
    struct V6 {
        const wchar_t* list;
        const char* host;
        const char* port;
        bool bypassed;
    };
    const V6 v6Cases[] = {
        {L"::1", "[::1]", "80", true},
        {L"[::1]", "::1", "80", true},
        {L"::/64", "[::1]", "80", true},
        {L"a.example, ::1/128", "[::1]", "80", true},
        {L"[::1]:80", "[::1]", "80", true},
        {L"[::1]:80", "[::1]", "81", false},
        {L"::1", "[fe80::1]", "80", false},
        {L"fe80::/10", "[fe80::1]", "80", true},
        {L"[fe80::]/10", "[fe80::1]", "80", true},
    };
    for (const V6& c : v6Cases) {
        ProxyInfo v6;
        v6.accessType = PROXY_ACCESS_NAMED;
        v6.proxy = L"http://p:1";
        v6.bypassList = c.list;
        EXPECT_EQ(c.bypassed ? "" : "http://p:1", v6.proxyFor(false, c.host, c.port))
            << wideToUtf8Lenient(c.list) << " " << c.host << ":" << c.port;
    }
}

TEST_F(HttpServiceTest, PlainGet)
{
    HttpTlsSettings trusted;
    trusted.caFile = site_->caFile();
    std::wstring out = L"stale";
    EXPECT_TRUE(httpGetText(L"localhost", L"/version.txt", site_->httpPort(), out, ProxyInfo(), false));
    EXPECT_EQ(L"5.12 \u00e9", out);
    EXPECT_TRUE(httpGetText(L"localhost", L"version.txt", site_->httpsPort(), out, ProxyInfo(), true, trusted));
    EXPECT_EQ(L"5.12 \u00e9", out);
    EXPECT_EQ("https", site_->requests().back().scheme);
    EXPECT_EQ("Mozilla/5.0 Firefox/9.0", site_->requests().back().header("User-Agent"));

    // Failures: a non-2xx answer, an untrusted certificate, a refused port.
    EXPECT_FALSE(httpGetText(L"localhost", L"/missing", site_->httpPort(), out, ProxyInfo(), false));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(httpGetText(L"localhost", L"/version.txt", site_->httpsPort(), out, ProxyInfo(), true));
    EXPECT_FALSE(httpGetText(L"localhost", L"/", unusedLocalPort(), out, ProxyInfo(), false));

    // A named proxy is used: the fake site plays the proxy and sees the absolute target.
    ProxyInfo viaProxy;
    viaProxy.accessType = PROXY_ACCESS_NAMED;
    viaProxy.proxy = utf8ToWide(site_->httpUrl());
    site_->clearRequests();
    httpGetText(L"update.example.invalid", L"/version.txt", 0, out, viaProxy, false);
    ASSERT_EQ(1u, site_->requests().size());
    EXPECT_EQ("http://update.example.invalid/version.txt", site_->requests()[0].target);

    EXPECT_FALSE(isHostReachable(L"https://localhost:" + std::to_wstring(unusedLocalPort()) + L"/path"));
}

// A host counts as reachable when it answers at all, whatever the status:
// mail hosts commonly answer their root page with a redirect or a 401. The
// mail service's check asks only an endpoint the post would be sent to, at
// its host and port, over verified https, and sends no key.
TEST_F(HttpServiceTest, AnyAnswerMakesAHostReachable)
{
    HttpTlsSettings trusted;
    trusted.caFile = site_->caFile();
    const std::wstring port = std::to_wstring(site_->httpsPort());
    const std::wstring httpPort = std::to_wstring(site_->httpPort());
    const struct {
        std::wstring target;
        bool reachable;
        bool mailReachable; // the target as the mail account's endpoint
    } cases[] = {
        {L"up.localhost:" + port, true, false}, // not a URL: no mail is ever posted to it
        {L"https://moved.localhost:" + port, true, true},
        {L"http://locked.localhost:" + port + L"/some/path", true, false}, // http: the key never goes there
        {L"http://up.localhost:" + httpPort + L"/v3/mail/send", false, false},
        {L"https://locked.localhost:" + port + L"/v3/mail/send", true, true},
        {L"HTTPS://d.localhost:" + port, true, true},   // 404
        {L"https://big.localhost:" + port, true, true}, // past the mail's answer bound, but there
        {L"https://localhost:" + std::to_wstring(unusedLocalPort()), false, false},
        {L"https://localhost:" + httpPort, false, false}, // no TLS there: no HTTP answer
        {L"https://", false, false},
    };
    MailPostSettings mail;
    mail.apiKey = L"SG.mailApiKeySecret42";
    mail.tls.caFile = site_->caFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(c.target));
        EXPECT_EQ(c.reachable, isHostReachable(c.target, trusted));
        site_->clearRequests();
        mail.endpoint = c.target;
        EXPECT_EQ(c.mailReachable, isMailServiceReachable(mail));
        const auto requests = site_->requests();
        EXPECT_EQ(c.mailReachable ? 1u : 0u, requests.size());
        for (const auto& r : requests) {
            EXPECT_EQ("https", r.scheme);
            EXPECT_EQ("/", r.target);
            EXPECT_EQ("", r.header("authorization"));
        }
    }
    // An answer that cannot be trusted is no answer.
    EXPECT_FALSE(isHostReachable(L"up.localhost:" + port));
    mail.endpoint = L"https://up.localhost:" + port + L"/v3/mail/send";
    mail.tls.caFile.clear();
    EXPECT_FALSE(isMailServiceReachable(mail));
    // A check whose dialog closes ends at once.
    mail.tls.caFile = site_->caFile();
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(isMailServiceReachable(mail, &cancelled));
}

// The service's answer decides the result; an answer that never ends, comes
// a byte at a time or is larger than any mail service's ends the post within
// its time-out, without holding more than the bound (run in a child process
// that measures both).
TEST_F(HttpServiceTest, MailPostStatuses)
{
    struct Case {
        const char* path;
        bool accepted;
        const char* answer; // the answer's body, or a text of what failed
        bool hostile;
    };
    const Case cases[] = {
        {"/s200", true, "{\"ok\":200}", false},
        {"/s202", true, "", false},
        {"/s201", false, "{\"odd\":201}", false},
        {"/s500", false, "{\"errors\":[\"bad\"]}", false},
        {"/endless", false, "is larger than 256 KB", true},
        {"/dripped", false, "no whole answer within 3 seconds", true},
        {"/oversized", false, "is larger than 256 KB", true},
    };
    MailPostSettings settings;
    settings.apiKey = L"SG.mailApiKeySecret42";
    settings.tls.caFile = site_->caFile();
    settings.timeout = std::chrono::seconds(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        site_->clearRequests();
        settings.endpoint = utf8ToWide(site_->httpsUrl() + c.path + "/v3/mail/send");
        if (c.hostile) {
            const ChildOutcome o = runStepInChild([&] {
                std::string answer = "stale";
                const bool accepted = postMailRequest(settings, L"{}", answer);
                return std::string(accepted ? "accepted " : "refused ") + answer;
            });
            ASSERT_TRUE(o.exited);
            EXPECT_EQ(0u, o.said.find("refused ")) << o.said;
            EXPECT_NE(std::string::npos, o.said.find(c.answer)) << o.said;
            EXPECT_NE(std::string::npos, o.said.find(site_->httpsUrl() + c.path)) << o.said; // where
            EXPECT_LT(o.seconds, 5.0);
            EXPECT_LT(o.growthMB, 48);
        } else {
            std::string answer = "stale";
            EXPECT_EQ(c.accepted, postMailRequest(settings, L"{\"subject\":\"Query failed \u00e9\"}", answer));
            EXPECT_EQ(c.answer, answer);
        }
        const auto seen = site_->requests();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("POST", seen[0].method);
        EXPECT_EQ("https", seen[0].scheme);
        EXPECT_EQ("Bearer SG.mailApiKeySecret42", seen[0].header("authorization"));
        EXPECT_EQ("application/json; charset=utf-8", seen[0].header("Content-Type"));
        if (!c.hostile) {
            EXPECT_EQ("{\"subject\":\"Query failed \xc3\xa9\"}", seen[0].body);
        }
    }
    EXPECT_NE(std::string::npos, log_.logText().find("PostRequest->Server returned returned status code : 500"));

    // An untrusted certificate or a dead service: false, logged, no throw.
    settings.endpoint = utf8ToWide(site_->httpsUrl() + "/s200/v3/mail/send");
    settings.tls.caFile.clear();
    std::string answer;
    EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
    // Not even when the BI server's certificates are not checked: the key
    // goes only to a service that proves who it is.
    settings.tls.ignoreInvalidCert = true;
    EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
    settings.tls.ignoreInvalidCert = false;
    settings.endpoint = L"https://localhost:" + std::to_wstring(unusedLocalPort()) + L"/v3/mail/send";
    EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
    settings.endpoint = L"not a url";
    EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
    EXPECT_NE(std::string::npos, log_.logText().find("PostRequest->"));

    // The key never goes out in clear: an http endpoint is refused, and says so.
    site_->clearRequests();
    settings.tls.caFile = site_->caFile();
    for (const std::string& plain : {site_->httpUrl() + "/s200/v3/mail/send",
                                     "HTTP://localhost:" + std::to_string(site_->httpPort()) + "/s200/v3/mail/send"}) {
        settings.endpoint = utf8ToWide(plain);
        EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
        EXPECT_NE(std::string::npos, answer.find("is not https")) << answer;
        EXPECT_NE(std::string::npos, answer.find(plain)) << answer;
    }
    EXPECT_TRUE(site_->requests().empty());
    // A redirect to another host is an answer, never followed with the key.
    settings.endpoint = utf8ToWide(site_->httpsUrl("moved.localhost") + "/");
    EXPECT_FALSE(postMailRequest(settings, L"{}", answer));
    EXPECT_EQ(1u, site_->requests().size());
}

// A process that exits while its mail worker waits on a slow service ends at
// once and cleanly: the post under way is given up and the worker joined
// before the code it runs goes away (no crash, no wait for the time-out).
TEST_F(HttpServiceTest, ExitWithAMailUnderWay)
{
    MailPostSettings settings;
    settings.apiKey = L"SG.mailApiKeySecret42";
    settings.tls.caFile = site_->caFile();
    settings.endpoint = utf8ToWide(site_->httpsUrl() + "/dripped/v3/mail/send");
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        queueMailPost(settings, "{}");
        for (int i = 0; i < 100 && site_->requests().empty(); ++i)
            ::usleep(50 * 1000);
        std::exit(site_->requests().empty() ? 3 : 0); // static destructors run
    }
    int status = -1;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        ::usleep(50 * 1000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(HttpServiceTest, MailDumpOnlyWithTheDumpBit)
{
    MailPostSettings settings;
    settings.apiKey = L"mailApiKeySecret42";
    settings.tls.caFile = site_->caFile();
    settings.endpoint = utf8ToWide(site_->httpsUrl() + "/s200/v3/mail/send");
    std::string answer;
    log_.log().setFlags(log_.log().flags() & ~static_cast<uint64_t>(TL_HTTP));
    EXPECT_TRUE(postMailRequest(settings, L"{\"a\":1}", answer));
    EXPECT_FALSE(log_.dumpExists());

    log_.log().setFlags(log_.log().flags() | TL_HTTP);
    EXPECT_TRUE(postMailRequest(settings, L"{\"a\":1}", answer));
    const std::string dump = log_.dumpText();
    EXPECT_NE(std::string::npos, dump.find("HTTP-REQUEST: <<<"));
    EXPECT_NE(std::string::npos, dump.find("authorization: Bearer ****"));
    EXPECT_NE(std::string::npos, dump.find("{\"a\":1}"));
    EXPECT_NE(std::string::npos, dump.find("HTTP-RESPONSE:<<<"));
    EXPECT_NE(std::string::npos, dump.find("{\"ok\":200}"));
}

// Every level and the dump bit on, a login-like flow with cookies, a form
// password and a mail post: no file written holds one of the secrets.
TEST_F(HttpServiceTest, NoSecretInLogsOrDumps)
{
    FakeWebSite idp(R"({"routes": [
     {"path": "/login", "status": 302, "headers": [["Set-Cookie", "SESSIONID=cookieSecretValue123456789; Path=/"],
                                                   ["Location", "/app"]]},
     {"path": "/app", "status": 200, "headers": [["Set-Cookie", "s=shortCookieSecretABCDEFGHIJKLMNOPQRSTUVWXYZ"]], "body": "ok"}
    ]})",
                    false);
    ASSERT_TRUE(idp.start());
    kshttp_curl http(nullptr);
    ASSERT_EQ(0, http.Initialize());
    HttpExchange ex;
    ex.url = utf8ToWide(idp.httpUrl());
    ex.method = L"POST";
    ex.relativeUrl = L"/login";
    ex.postData = "user=u&password=formPasswordSecret987";
    ex.cookie = "PRE=callerCookieSecret555";
    ex.sendCookies = true;
    ASSERT_EQ(0, http.SendRequestEx(ex));
    ex.printAllSetCookies();
    std::wstring text;
    http.GetRequestCookies(L"X\r\nCookie: PRE=callerCookieSecret555", text);
    http.QueryHeaderEx(nullptr, HTTP_QUERY_SET_COOKIE_LEVEL, nullptr);

    MailPostSettings settings;
    settings.apiKey = L"mailApiKeySecret42";
    settings.tls.caFile = site_->caFile();
    settings.endpoint = utf8ToWide(site_->httpsUrl() + "/s200/v3/mail/send");
    std::string answer;
    postMailRequest(settings, L"{}", answer);

    const std::string written = log_.logText() + log_.dumpText();
    ASSERT_NE(std::string::npos, written.find("SendRequestEx: Status code --> [200]"));
    ASSERT_NE(std::string::npos, written.find("SESSIONID=****"));
    for (const char* secret : {"cookieSecretValue", "shortCookieSecret", "formPasswordSecret987",
                               "callerCookieSecret555", "mailApiKeySecret42"})
        EXPECT_EQ(std::string::npos, written.find(secret)) << secret;
}

// Note_address_masking: every place an address or a proxy reaches a text
// (the sign-on client's proxy line and redirects, the plain GET, the mail
// post, the proxy settings), given one holding a user and a password, at
// the driver's default level and at every level with the dump bit: neither
// the message the caller gets nor any file written holds the password.
TEST_F(HttpServiceTest, NoAddressCredentialReachesAnyTextAtAnyLevel)
{
    const std::string secret = "LEAKPW-9z";
    FakeWebSite pages(R"({"routes": [
     {"path": "/toftp", "status": 302, "headers": [["Location", "ftp://ftpuser:LEAKPW-9z@files.localhost/x"]]},
     {"path": "/touser", "status": 302,
      "headers": [["Location", "http://ui-user:LEAKPW-9z@localhost:{port}/dir/landing?t=LEAKPW-9z"]]},
     {"path": "/torel", "status": 302, "headers": [["Location", "//rel-user:LEAKPW-9z@localhost:{port}/dir/landing"]]},
     {"path": "/dir/landing", "status": 200, "body": "landed"},
     {"path": "/post307", "method": "POST", "status": 307,
      "headers": [["Location", "http://pu:LEAKPW-9z@localhost:{port}/take"]]},
     {"path": "/tofragment", "status": 302,
      "headers": [["Location", "http://localhost:{port}/dir/landing#access_token=LEAKPW-9z&id_token=LEAKPW-9z"]]},
     {"path": "/toencoded", "status": 302,
      "headers": [["Location", "/dir/landing?next=http%3A%2F%2Fnu%3ALEAKPW-9z%40files.localhost%2F"]]}
    ]})",
                      false);
    ASSERT_TRUE(pages.start());
    const std::string refusedProxy = "127.0.0.1:" + std::to_string(unusedLocalPort());
    auto send = [&](const char* path, const char* method = "GET") {
        kshttp_curl http(nullptr);
        if (http.Initialize() != 0)
            return std::string("no client");
        HttpExchange ex;
        ex.url = utf8ToWide(pages.httpUrl());
        ex.relativeUrl = utf8ToWide(path);
        ex.method = utf8ToWide(method);
        if (std::string(method) == "POST")
            ex.postData = "user=u";
        http.SendRequestEx(ex);
        return wideToUtf8Lenient(ex.failure + L"\n" + ex.responseBody);
    };
    struct Place {
        const char* name;
        std::function<std::string()> run; // what the caller is told
        const char* told;                 // the message holds this (the address without its secret)
    };
    const Place places[] = {
        {"sign-on client through a proxy with credentials",
         [&] {
             setenv("http_proxy", ("http://pxuser:" + secret + "@" + refusedProxy).c_str(), 1);
             const std::string said = send("/dir/landing");
             unsetenv("http_proxy");
             return said;
         },
         "the proxy http://127.0.0.1:"},
        {"sign-on redirect to another scheme", [&] { return send("/toftp"); }, "ftp://files.localhost/x"},
        {"sign-on redirect with user information", [&] { return send("/touser"); }, "landed"},
        {"sign-on scheme-relative redirect", [&] { return send("/torel"); }, "landed"},
        {"sign-on 307 of a post", [&] { return send("/post307", "POST"); }, "http://localhost:"},
        {"plain GET of an address with user information",
         [&] {
             return httpGet("http://guser:" + secret + "@localhost:" + std::to_string(unusedLocalPort()) +
                                "/x?k=" + secret,
                            "localhost", ProxyInfo(), false, HttpTlsSettings(), nullptr)
                 .failure;
         },
         "http://localhost:"},
        {"plain GET through a proxy with credentials",
         [&] {
             ProxyInfo proxy;
             proxy.accessType = PROXY_ACCESS_NAMED;
             proxy.proxy = utf8ToWide("http=pxuser:" + secret + "@" + refusedProxy + ";https=h:1");
             return httpGet(pages.httpUrl() + "/dir/landing", "localhost", proxy, false, HttpTlsSettings(), nullptr)
                 .failure;
         },
         "the proxy 127.0.0.1:"},
        {"mail post through a proxy with credentials",
         [&] {
             setenv("https_proxy", ("pxuser:" + secret + "@" + refusedProxy).c_str(), 1);
             MailPostSettings settings;
             settings.endpoint = utf8ToWide(site_->httpsUrl() + "/s200/v3/mail/send");
             settings.tls.caFile = site_->caFile();
             std::string answer;
             postMailRequest(settings, L"{}", answer);
             unsetenv("https_proxy");
             return answer;
         },
         "the proxy 127.0.0.1:"},
        {"sign-on redirect whose fragment carries tokens", [&] { return send("/tofragment"); }, "landed"},
        {"sign-on redirect naming an encoded address with credentials", [&] { return send("/toencoded"); }, "landed"},
        {"plain GET of an address with a token, a code and a session in its query and fragment",
         [&] {
             return httpGet("http://localhost:" + std::to_string(unusedLocalPort()) + "/cb;jsessionid=" + secret +
                                "?code=" + secret + "&NQPassword=" + secret + "#access_token=" + secret,
                            "localhost", ProxyInfo(), false, HttpTlsSettings(), nullptr)
                 .failure;
         },
         "http://localhost:"},
        {"mail endpoint with credentials and a key in its query, refused",
         [&] {
             MailPostSettings settings;
             settings.endpoint = utf8ToWide("http://mu:" + secret + "@localhost:1/v3/mail/send?api_key=" + secret);
             std::string answer;
             postMailRequest(settings, L"{}", answer);
             return answer;
         },
         "is not https"},
        {"mail post whose body names an address with credentials",
         [&] {
             MailPostSettings settings;
             settings.endpoint = utf8ToWide(site_->httpsUrl() + "/s200/v3/mail/send?key=" + secret);
             settings.tls.caFile = site_->caFile();
             std::string answer;
             postMailRequest(
                 settings,
                 utf8ToWide("{\"ErrorMessage\":\"https://eu:" + secret + "@bi.localhost/x?ticket=" + secret + "\"}"),
                 answer);
             return std::string("posted");
         },
         "posted"},
        {"a log line naming addresses",
         [&] {
             KSLOG(TL_ERROR, L"failed: %hs",
                   ("https://lu:" + secret + "@[::1]:9/cb?state=" + secret + "#id_token=" + secret +
                    " and /x?redirect_uri=https%3A%2F%2Fru%3A" + secret + "%40h%2F")
                       .c_str());
             return std::string("logged");
         },
         "logged"},
        {"proxy settings read",
         [&] {
             setenv("http_proxy", ("socks5h://pxuser:" + secret + "@" + refusedProxy).c_str(), 1);
             ProxyInfo info;
             getConfiguredProxyInfo(info);
             unsetenv("http_proxy");
             return wideToUtf8Lenient(proxyForLog(info.proxy));
         },
         "socks5h://127.0.0.1:"},
    };
    for (const uint64_t level : {uint64_t(287), uint64_t(0xFFFF)}) {
        for (const Place& place : places) {
            SCOPED_TRACE(std::string(place.name) + " at level " + std::to_string(level));
            HttpTestLog log(level);
            const std::string told = place.run();
            EXPECT_NE(std::string::npos, told.find(place.told)) << told;
            EXPECT_EQ(std::string::npos, told.find(secret)) << told;
            const std::string written = log.logText() + log.dumpText();
            EXPECT_FALSE(log.logText().empty());
            EXPECT_EQ(std::string::npos, written.find(secret)) << written;
        }
    }
}

} // namespace
