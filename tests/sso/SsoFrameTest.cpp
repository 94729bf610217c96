// The provider frame: table lookups, the factory's class tree, the cookie and
// form helpers, the cookie cache, and the providers that must refuse to log on.
#include "core/HttpExchange.h"
#include "core/SSOTable.h"
#include "core/TextHelpers.h"
#include "sso/KSssoProviders.h"
#include "tests/sso/SsoTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace
{

struct QaOff {
    ~QaOff() { setQaFeature(false, L""); }
};

TEST(SsoProviderTable, LookupsFollowTheVisibleRows)
{
    QaOff restore;
    setQaFeature(false, L"");
    EXPECT_EQ(8, ssoProviderCount());
    EXPECT_EQ(1, ssoProviderCodeFromName(L"oam (oracle access manager)"));
    EXPECT_EQ(5, ssoProviderCodeFromName(L"TALEO"));
    EXPECT_EQ(0, ssoProviderCodeFromName(L"TEST:WebAuth(with SAML)"));
    EXPECT_EQ(0, ssoProviderCodeFromName(L""));
    EXPECT_EQ(0, ssoProviderCodeFromName(L"Taleo "));
    EXPECT_STREQ(L"Unknown", ssoProviderNameFromCode(8));
    EXPECT_STREQ(L"Unknown", ssoProviderNameFromCode(-1));
    EXPECT_STREQ(L"Oracle EBS", ssoProviderNameFromCode(6));
    EXPECT_STREQ(L"Morvela", ssoProviderNameFromCode(7));

    setQaFeature(true, L"x@TestSSO");
    EXPECT_EQ(9, ssoProviderCount());
    EXPECT_EQ(8, ssoProviderCodeFromName(L"TEST:WebAuth(with SAML)"));
    EXPECT_STREQ(L"TEST:WebAuth(with SAML)", ssoProviderNameFromCode(8));
    EXPECT_STREQ(L"Unknown", ssoProviderNameFromCode(9));
}

TEST(SsoProviderFactory, BuildsTheClassOfEachRow)
{
    QaOff restore;
    setQaFeature(true, L"@TestSSO");
    struct Case {
        const wchar_t* name;
        const std::type_info& type;
        int code;
    } cases[] = {
        {L"", typeid(CKSsso), 0},
        {L"Default", typeid(CKSsso), 0},
        {L"nobody knows", typeid(CKSsso), 0},
        {L"OAM (Oracle Access Manager)", typeid(CKSssoOAM), 1},
        {L"WebAuth", typeid(CKSssoCalvenorWebAuth), 2},
        {L"WebAuth(with SAML)", typeid(CKSssoWebAuthWithSAML), 3},
        {L"Windows Native Authentication", typeid(CKSssoWinNativeAuth), 4},
        {L"Taleo", typeid(CKSTaleo), 5},
        {L"Oracle EBS", typeid(CKSOracleEBS), 6},
        {L"Morvela", typeid(CKSMorvelaOAM), 7},
        {L"TEST:WebAuth(with SAML)", typeid(CKSssoWebAuthWithSAML), 3},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CKSsso> p(createSsoProvider(c.name));
        ASSERT_TRUE(p);
        EXPECT_TRUE(c.type == typeid(*p)) << c.name;
        EXPECT_EQ(c.code, p->typeCode) << c.name;
        EXPECT_TRUE(p->cookie.empty());
        EXPECT_EQ(dynamic_cast<CKSssoCalvenorWebAuth*>(p.get()) != nullptr, p->usesCustomOBIinfo(L"u")) << c.name;
    }
}

// A provider that cannot sign on (here: nothing listens) stops the logon with a
// record, never passes it.
TEST(SsoProviderFactory, ProvidersWithoutAFlowFailWithARecord)
{
    for (const wchar_t* name : {L"WebAuth", L"WebAuth(with SAML)", L"Windows Native Authentication"}) {
        std::unique_ptr<CKSsso> p(createSsoProvider(name));
        std::wstring out = L"old";
        EXPECT_EQ(-1, p->login(L"http://bi.localhost:1", L"u", L"p", &out)) << name;
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(p->errorText.empty()) << name;
    }
    std::unique_ptr<CKSsso> native(createSsoProvider(L"Windows Native Authentication"));
    native->login(L"http://bi.localhost:1", L"u", L"p", nullptr);
    EXPECT_NE(std::string::npos, native->errorText.find("not supported on this platform"));

    std::unique_ptr<CKSsso> def(createSsoProvider(L""));
    SSOLoginInfo info;
    EXPECT_EQ(-1, def->cloudLogin(info));
    EXPECT_FALSE(def->errorText.empty());
    EXPECT_EQ(-1, def->siteLogin(info));
    EXPECT_EQ(-1, def->GetCustomOBIinfo(L"http://bi.localhost:1"));
}

TEST(SsoCookies, ParseCookiesKeepsPiecesOfTwoTokens)
{
    HttpCookieMap map;
    parseCookies(L"a=1; b=2;c; x=abc==; y=a=b; z=a b;;", map);
    ASSERT_EQ(3u, map.size());
    EXPECT_EQ(L"1", map[L"a"].value);
    EXPECT_EQ(L"2", map[L"b"].value);
    EXPECT_EQ(L"abc", map[L"x"].value);

    std::wstring nqid = L"previous";
    getNQIDCookie(L"ORA_BIPS_LBINFO=lb;ORA_BIPS_NQID=XYZ;", nqid);
    EXPECT_EQ(L"ORA_BIPS_NQID=XYZ", nqid);
    getNQIDCookie(L"ORA_BIPS_LBINFO=lb;", nqid);
    EXPECT_EQ(L"ORA_BIPS_NQID=XYZ", nqid);
}

TEST(SsoCookies, CollectorKeepsTheNewestOfEachInOrderOfLastAppearance)
{
    std::wstring collected;
    GetOAMCookies(L"ORA_BIPS_LBINFO=one;X=1;", collected);
    GetOAMCookies(L"OAMAuthnCookie_obiee=tok;BIGipServeridentity=bip;", collected);
    GetOAMCookies(L"ORA_BIPS_LBINFO=two;ORA_BIPS_LBINFO=three;", collected);
    EXPECT_EQ(L"BIGipServeridentity=bip;OAMAuthnCookie_obiee=tok;ORA_BIPS_LBINFO=two;", collected);

    // The JSESSIONID pattern also takes the tail of _WL_AUTHCOOKIE_JSESSIONID.
    collected.clear();
    CKSTaleo::GetTaleoCookies(L"_WL_AUTHCOOKIE_JSESSIONID=wl;ORA_BIPS_NQID=n;", collected);
    EXPECT_EQ(L"JSESSIONID=wl;_WL_AUTHCOOKIE_JSESSIONID=wl;ORA_BIPS_NQID=n;", collected);
}

TEST(SsoForms, FormEncodingIsByteExact)
{
    EXPECT_EQ("p%26%3D%25%2B%20%C3%BC~-._Az9", formEncodeWide(L"p&=%+ \u00fc~-._Az9"));
    EXPECT_EQ("_FORM_SUBMIT_BUTTON=GoButton", formPair("_FORM_SUBMIT_BUTTON", "GoButton"));
}

// Fields are read from their tags as a browser reads them: attributes in any
// order and on any line, quoted with " or ' or not at all, character
// references decoded; a field without a value takes the submit button's.
TEST(SsoForms, GetFormDataValueReadsTheFieldOrTheSubmitButton)
{
    CKSsso p;
    struct Case {
        const wchar_t* page;
        const wchar_t* field;
        int result;
        const wchar_t* value;
    } cases[] = {
        {L"<input name=\"RelayState\" type=\"hidden\" value=\"r&amp;1\">", L"RelayState", 0, L"r&1"},
        {L"<input NAME=\"tok\" value=\"\">", L"tok", 0, L""},
        {L"<input name=\"tok\" \n value=\"x\">\n<input type=\"submit\" value=\"Go\">", L"tok", 0, L"x"},
        {L"<input name=\"tok\">\n<input type=\"submit\" value=\"Go\">", L"tok", 0, L"Go"},
        {L"<input type=\"hidden\" value=\"go\" name=\"_eventId_proceed\">", L"_eventId_proceed", 0, L"go"},
        {L"<input type='hidden' name='_eventId_proceed' value='go'>", L"_eventId_proceed", 0, L"go"},
        {L"<input type=hidden value=go name=_eventId_proceed>", L"_eventId_proceed", 0, L"go"},
        {L"<button type=\"submit\" name=\"_eventId_proceed\">Login</button>", L"_eventId_proceed", 0, L""},
        {L"<button name=\"_eventId_proceed\">Go</button><input type=submit name=c value=Cancel>", L"_eventId_proceed",
         0, L""},
        {L"<button name='_eventId_proceed' value='Continue' type='submit'>", L"_eventId_proceed", 0, L"Continue"},
        {L"<input name=\"other\" value=\"x\">", L"tok", -1, L""},
        {L"<!-- <input name=\"tok\" value=\"x\"> --><script>'<input name=\"tok\" value=\"y\">'</script>", L"tok", -1,
         L""},
        {L"<input name=\"a(\" value=\"x\">", L"a(", 0, L"x"}, // read as written, never as a pattern
    };
    for (const Case& c : cases) {
        std::wstring value = L"stale";
        EXPECT_EQ(c.result, p.GetFormDataValue(c.page, c.field, value)) << c.page;
        EXPECT_EQ(c.value, value) << c.page;
    }
}

// The form-action reader finds the login form whatever the order of its
// attributes, the way a browser reads the tag.
TEST(SsoForms, FormActionWhateverTheAttributeOrder)
{
    const struct {
        const wchar_t* page;
        int result;
        const wchar_t* action;
    } cases[] = {
        {L"<form name=\"login\" method=\"post\" action=\"/idp/login\">", 0, L"/idp/login"},
        {L"<form name=\"login\" method=\"post\" autocomplete=\"OFF\" action=\"/a\">", 0, L"/a"},
        {L"<form name=\"login\" action=\"/b\" method=\"post\" >", 0, L"/b"},
        {L"<FORM Method='POST'\n  Action='/c?x=1&amp;y=2' NAME=login>", 0, L"/c?x=1&y=2"},
        {L"<form action=/d method=post>", 0, L"/d"},
        // The login form before another post form, wherever it stands.
        {L"<form method=\"post\" action=\"/other\"></form><form action=\"/e\" name=\"login\" method=\"post\">", 0,
         L"/e"},
        {L"<form method=\"post\" id=\"duo_form\"></form><form id=\"f\" action=\"/f\" method=\"post\">", 0, L"/f"},
        // No forms to a browser: in a comment, in a script, a get form, a tag named otherwise.
        {L"<!-- <form name=\"login\" method=\"post\" action=\"/g\"> --><formx method=\"post\" action=\"/h\">", -1, L""},
        {L"<script>var s='<form name=\"login\" method=\"post\" action=\"/i\">';</script>", -1, L""},
        {L"<form name=\"login\" action=\"/j\">", -1, L""},
        // A login form whose action is empty or missing posts to its own page.
        {L"<form name='login' method='post' action=''>", 0, L""},
        {L"<form name='login' method='post'>", 0, L""},
    };
    for (const auto& c : cases) {
        std::wstring action = L"stale";
        EXPECT_EQ(c.result, GetFormData_actionUrl(c.page, action)) << c.page;
        EXPECT_EQ(c.action, action) << c.page;
    }
}

// Credentials go only back to the server (scheme, host, port) that served
// the form asking for them; hand-overs may move on but never leave https.
TEST(SsoForms, FormActionsAreAimedAsABrowserReadsThem)
{
    using ssoflow::ActionAim;
    using ssoflow::FormPost;
    const FormPost creds = FormPost::credentials, handOver = FormPost::handOver;
    const struct {
        const wchar_t* pageScheme;
        const wchar_t* action;
        FormPost post;
        ActionAim::Outcome outcome;
        const wchar_t* url; // of the exchange afterwards (empty: unchanged)
        const wchar_t* relative;
    } cases[] = {
        {L"https", L"/idp/login?x=1", creds, ActionAim::aimed, L"", L"/idp/login?x=1"},
        {L"https", L"login", creds, ActionAim::aimed, L"", L"/login"},
        {L"https", L"https://IDP.localhost:8443/p#frag", creds, ActionAim::aimed, L"", L"/p"},
        {L"https", L"  https://idp.localhost:8443\n/p ", creds, ActionAim::aimed, L"", L"/p"},
        {L"https", L"//idp.localhost:8443/p", creds, ActionAim::aimed, L"", L"/p"},
        {L"http", L"http://idp.localhost:80/p", creds, ActionAim::aimed, L"", L"/p"},
        {L"http", L"http:/p", creds, ActionAim::aimed, L"", L"/p"},
        {L"https", L"https://evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"https://idp.localhost:8443@evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"",
         L"unchanged"},
        {L"https", L"https://idp.localhost:8443:x@evil.localhost/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"//evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"///evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"/\\evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"\\\\evil.localhost:8443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"https:evil.localhost/p", creds, ActionAim::aimed, L"", L"/evil.localhost/p"}, // a path
        {L"http", L"https:evil.localhost/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"https://idp.localhost:9443/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"https://idp.localhost/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"http", L"https://idp.localhost:80/p", creds, ActionAim::otherOrigin, L"", L"unchanged"},
        {L"https", L"http://idp.localhost:8443/p", creds, ActionAim::leavesHttps, L"", L"unchanged"},
        {L"https", L"javascript:post()", creds, ActionAim::unusable, L"", L"unchanged"},
        {L"https", L"https:///", creds, ActionAim::unusable, L"", L"unchanged"},
        {L"https", L"https://evil.localhost:99999/p", creds, ActionAim::unusable, L"", L"unchanged"},
        // Hand-overs carry nothing the user typed.
        {L"https", L"https://sp.localhost/acs", handOver, ActionAim::aimed, L"https://sp.localhost:443", L"/acs"},
        {L"https", L"//sp.localhost:8443", handOver, ActionAim::aimed, L"https://sp.localhost:8443", L"/"},
        {L"http", L"https://sp.localhost/acs", handOver, ActionAim::aimed, L"https://sp.localhost:443", L"/acs"},
        {L"https", L"http://sp.localhost/acs", handOver, ActionAim::leavesHttps, L"", L"unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.pageScheme) + L" page, action " + c.action);
        HttpExchange exchange;
        exchange.url = L"https://start.localhost:1";
        exchange.scheme = c.pageScheme;
        exchange.host = L"idp.localhost";
        exchange.port = std::wstring(c.pageScheme) == L"https" ? L"8443" : L"80";
        exchange.relativeUrl = L"unchanged";
        const ActionAim aim = ssoflow::aimAtAction(exchange, c.action, c.post);
        EXPECT_EQ(c.outcome, aim.outcome);
        EXPECT_EQ(c.relative, exchange.relativeUrl);
        if (*c.url) {
            EXPECT_EQ(c.url, exchange.url);
            EXPECT_TRUE(exchange.host.empty());
        } else {
            EXPECT_EQ(L"https://start.localhost:1", exchange.url);
            EXPECT_EQ(L"idp.localhost", exchange.host);
        }
        if (c.outcome == ActionAim::otherOrigin) {
            const std::string text = aim.refusal("the login form", "unused");
            EXPECT_NE(std::string::npos, text.find("idp.localhost")) << text;
            EXPECT_NE(std::string::npos, text.find(aim.actionOrigin)) << text;
        }
    }
    // The failure names the page's server and the one the action names.
    HttpExchange exchange;
    exchange.scheme = L"http";
    exchange.host = L"idp.localhost";
    exchange.port = L"8080";
    const ActionAim aim = ssoflow::aimAtAction(exchange, L"http://idp.localhost:8080@evil.localhost:8080/x");
    EXPECT_EQ("the login form would send the credentials to another server than the one that asks for them: the "
              "page came from http://idp.localhost:8080, its action names http://evil.localhost:8080; nothing was "
              "sent there",
              aim.refusal("the login form", "unused"));
}

// A relative action is resolved against the address of the page that holds
// the form, and what no request line may hold is percent-encoded, as a
// browser sends it.
TEST(SsoForms, RelativeActionsResolveAgainstThePage)
{
    const struct {
        const wchar_t* action;
        const wchar_t* relative;
    } cases[] = {
        {L"", L"/sso/pages/login.jsp?flow=1"},
        {L"#top", L"/sso/pages/login.jsp?flow=1"},
        {L"?x=1", L"/sso/pages/login.jsp?x=1"},
        {L"login.do", L"/sso/pages/login.do"},
        {L"./login.do?a=1#f", L"/sso/pages/login.do?a=1"},
        {L"../auth/login.do", L"/sso/auth/login.do"},
        {L"../../../../x", L"/x"},
        {L"sub/", L"/sso/pages/sub/"},
        {L"/abs/p", L"/abs/p"},
        {L"do it.jsp?a b=1&c='d'", L"/sso/pages/do%20it.jsp?a%20b=1&c=%27d%27"},
        {L"/p\u00fc\"<>`{}?q\u00fc`", L"/p%C3%BC%22%3C%3E%60%7B%7D?q%C3%BC`"},
        {L"https://idp.localhost:8443/a b/../c", L"/c"},
        {L"https://idp.localhost:8443?x=1", L"/?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        HttpExchange exchange;
        exchange.scheme = L"https";
        exchange.host = L"idp.localhost";
        exchange.port = L"8443";
        exchange.pageTarget = L"/sso/pages/login.jsp?flow=1";
        EXPECT_TRUE(ssoflow::aimAtAction(exchange, c.action));
        EXPECT_EQ(c.relative, exchange.relativeUrl);
    }
}

// Actions whose text holds "://" in its query, or names the page's own
// server in another spelling (upper case, an IPv6 address with or without
// its brackets), stay on that server with the credentials.
TEST(SsoForms, ActionsNamingThePagesOwnServerInOtherSpellings)
{
    const struct {
        const wchar_t* host;
        const wchar_t* action;
        const wchar_t* relative;
    } cases[] = {
        {L"idp.localhost", L"submit?back=https://evil.localhost/x", L"/sso/pages/submit?back=https://evil.localhost/x"},
        {L"idp.localhost", L"/submit?back=http://evil.localhost/x", L"/submit?back=http://evil.localhost/x"},
        {L"idp.localhost", L"HTTPS://IDP.LOCALHOST:8443/p", L"/p"},
        {L"idp.localhost", L"//idp.localhost:8443/p?to=//evil.localhost", L"/p?to=//evil.localhost"},
        {L"::1", L"../p", L"/sso/p"},
        {L"::1", L"https://[::1]:8443/p", L"/p"},
        {L"[::1]", L"https://[0:0::1]:8443/p", L"/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::wstring(c.host) + L" " + c.action);
        HttpExchange exchange;
        exchange.scheme = L"https";
        exchange.host = c.host;
        exchange.port = L"8443";
        exchange.pageTarget = L"/sso/pages/login.jsp?flow=1";
        const auto aim = ssoflow::aimAtAction(exchange, c.action);
        EXPECT_TRUE(aim) << aim.refusal("the form", "leaves https");
        EXPECT_EQ(c.relative, exchange.relativeUrl);
        EXPECT_EQ(c.host, exchange.host);
    }
}

TEST(SsoForms, DataAttributesOfASecondFactorPage)
{
    CKSsso p;
    std::map<std::wstring, std::wstring> attrs;
    EXPECT_EQ(0, p.getDataAttributes(L"<iframe data-host=\"api.localhost\" data-sig-request=\"s:1\"></iframe>", attrs));
    EXPECT_EQ(L"api.localhost", attrs[L"data-host"]);
    EXPECT_EQ(L"s:1", attrs[L"data-sig-request"]);
    std::map<std::wstring, std::wstring> none;
    EXPECT_EQ(-1, p.getDataAttributes(L"<p>nothing</p>", none));

    // Only the frame's own attributes: Duo's iframe by its id, else the first
    // iframe with data; not another element's, nor a tag in a comment or script.
    const struct {
        const wchar_t* page;
        const wchar_t* host; // data-host as read; null: nothing read
    } pages[] = {
        {L"<iframe data-host=ads.localhost></iframe><IFRAME Id='duo_iframe' DATA-HOST='api.localhost'>",
         L"api.localhost"},
        {L"<iframe src=x></iframe><iframe data-host=\"a&amp;b\"></iframe><div data-host=\"c\"></div>", L"a&b"},
        {L"<!-- <iframe data-host=\"old\"> --><script>'<iframe data-host=\"js\">'</script><p data-host=\"p\">",
         nullptr},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(wideToUtf8(c.page));
        std::map<std::wstring, std::wstring> read;
        EXPECT_EQ(c.host ? 0 : -1, p.getDataAttributes(c.page, read));
        EXPECT_EQ(c.host ? c.host : L"", read[L"data-host"]);
    }
}

TEST(SsoCookieCache, AnotherProviderFindsTheStoredCookieWithItsBIUrl)
{
    CKSsso first;
    first.cookie = L"OAMAuthnCookie_obiee=cached1;";
    first.cacheCookieWithBIUrl(L"http://cache.localhost:1", L"carl", L"pw1", L"http://bi.localhost:9704");

    CKSsso second;
    std::wstring biUrl;
    EXPECT_FALSE(second.getCachedCookieWithBIUrl(L"http://cache.localhost:1", L"carl", L"other", biUrl));
    EXPECT_FALSE(second.getCachedCookie(L"http://cache.localhost:2", L"carl", L"pw1"));
    ASSERT_TRUE(second.getCachedCookieWithBIUrl(L"http://cache.localhost:1", L"carl", L"pw1", biUrl));
    EXPECT_EQ(L"OAMAuthnCookie_obiee=cached1;", second.cookie);
    EXPECT_EQ(L"http://bi.localhost:9704", biUrl);

    second.removeSsoEntry(L"http://cache.localhost:1", L"carl");
    CKSsso third;
    EXPECT_FALSE(third.getCachedCookie(L"http://cache.localhost:1", L"carl", L"pw1"));
    EXPECT_EQ(std::string::npos, ssoTestLogText().find("cached1"));

    // A cookie the table cannot keep stays the sign-on's own, and the log
    // says why; nothing of it is stored.
    CKSsso big;
    big.cookie = L"OAMAuthnCookie_obiee=" + std::wstring(12000, L'c') + L";";
    big.cacheCookie(L"http://cache.localhost:3", L"dora", L"pw1");
    EXPECT_FALSE(CKSsso().getCachedCookie(L"http://cache.localhost:3", L"dora", L"pw1"));
    EXPECT_NE(std::string::npos, ssoTestLogText().find("the sign-on of user:dora at http://cache.localhost:3 stays "
                                                       "this connection's own: the sign-on of user dora is not shared: "
                                                       "its cookie or URL is longer than the shared record keeps"))
        << ssoTestLogText();
}

} // namespace
