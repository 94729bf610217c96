// Which cookie goes with which request (RFC 6265 scoping), as a table, and the
// scoping of a cookie text by the hosts that set its cookies.
#include "core/CookieJar.h"

#include <gtest/gtest.h>

namespace
{

CookieTarget target(const char* url)
{
    CookieTarget t;
    EXPECT_TRUE(cookieTargetOf(url, t)) << url;
    return t;
}

TEST(CookieJarTest, TargetsOfUrls)
{
    const CookieTarget a = target("HTTPS://User@BI.Example.com:9804/analytics/saw.dll?SoapImpl=x#f");
    EXPECT_EQ("bi.example.com", a.host);
    EXPECT_EQ("/analytics/saw.dll", a.path);
    EXPECT_TRUE(a.https);
    const CookieTarget b = target("http://[::1]:80");
    EXPECT_EQ("::1", b.host);
    EXPECT_EQ("/", b.path);
    EXPECT_FALSE(b.https);
    CookieTarget c;
    EXPECT_FALSE(cookieTargetOf("/relative", c));
    EXPECT_FALSE(cookieTargetOf("ftp://host/x", c));
}

// A cookie set by `from` for `requestPath` with the Set-Cookie text, then
// asked for by `to`: set (accepted at all) and sent.
TEST(CookieJarTest, ScopeTable)
{
    struct Case {
        const char* from;
        const char* requestPath;
        const char* setCookie;
        const char* to;
        bool accepted;
        bool sent;
    } cases[] = {
        // Host-only: the setting host alone, whatever its port.
        {"idp.corp.example", "/login", "LB=1", "http://idp.corp.example:8080/x", true, true},
        {"idp.corp.example", "/login", "LB=1", "http://bi.corp.example/x", true, false},
        {"idp.corp.example", "/login", "LB=1", "http://corp.example/x", true, false},
        {"idp.corp.example", "/login", "LB=1", "http://sub.idp.corp.example/x", true, false},
        // A Domain the host belongs to: every host of that domain.
        {"idp.corp.example", "/", "S=1; Domain=.corp.example", "http://bi.corp.example/x", true, true},
        {"idp.corp.example", "/", "S=1; Domain=corp.example", "http://corp.example/x", true, true},
        {"idp.corp.example", "/", "S=1; Domain=corp.example", "http://evilcorp.example/x", true, false},
        {"idp.corp.example", "/", "S=1; Domain=idp.corp.example", "http://bi.corp.example/x", true, false},
        // A Domain naming the setting host itself: a domain cookie all the
        // same, for the hosts under it too.
        {"corp.localhost", "/", "S=1; Domain=corp.localhost", "http://bi.corp.localhost/x", true, true},
        {"corp.localhost", "/", "S=1; Domain=.CORP.localhost", "http://bi.corp.localhost/x", true, true},
        {"corp.localhost", "/", "S=1; Domain=corp.localhost", "http://corp.localhost/x", true, true},
        {"corp.localhost", "/", "S=1; Domain=corp.localhost", "http://notcorp.localhost/x", true, false},
        {"idp.corp.example", "/", "S=1; Domain=idp.corp.example", "http://sub.idp.corp.example/x", true, true},
        // A Domain the host does not belong to, or a top-level name: refused.
        {"idp.corp.example", "/", "S=1; Domain=other.example", "http://other.example/x", false, false},
        {"idp.corp.example", "/", "S=1; Domain=example", "http://bi.example/x", false, false},
        {"a.localhost", "/", "S=1; Domain=localhost", "http://b.localhost/x", false, false},
        {"127.0.0.1", "/", "S=1; Domain=0.0.1", "http://1.0.0.1/x", false, false},
        // Secure: over https only.
        {"bi.example", "/", "T=1; Secure", "https://bi.example/x", true, true},
        {"bi.example", "/", "T=1; Secure", "http://bi.example/x", true, false},
        {"bi.example", "/", "T=1; secure; HttpOnly", "http://bi.example/x", true, false},
        // Path: under the cookie's path, and the default path of the request.
        {"bi.example", "/", "N=1; Path=/analytics", "http://bi.example/analytics/saw.dll", true, true},
        {"bi.example", "/", "N=1; Path=/analytics", "http://bi.example/analytics", true, true},
        {"bi.example", "/", "N=1; Path=/analytics", "http://bi.example/analytics-ws/saw.dll", true, false},
        {"bi.example", "/", "N=1; Path=/analytics/", "http://bi.example/analytics/x", true, true},
        {"bi.example", "/a/b/page", "N=1", "http://bi.example/a/b/other", true, true},
        {"bi.example", "/a/b/page", "N=1", "http://bi.example/a/c", true, false},
        {"bi.example", "/a/b/page", "N=1; Path=relative", "http://bi.example/a/b/x", true, true},
        // Removed again.
        {"bi.example", "/", "N=1; Max-Age=0", "http://bi.example/x", true, false},
        {"bi.example", "/", "N=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://bi.example/x", true, false},
        // Not a cookie.
        {"bi.example", "/", "=1", "http://bi.example/x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.setCookie + " -> " + c.to);
        StoredCookie cookie;
        EXPECT_EQ(c.accepted, cookieFromSetCookie(c.setCookie, c.from, c.requestPath, cookie));
        CookieJar jar;
        jar.store(c.from, c.requestPath, {c.setCookie});
        std::vector<CookiePair> sent;
        jar.addTo(target(c.to), sent);
        EXPECT_EQ(c.sent ? 1u : 0u, sent.size());
    }
}

// A Domain attribute is checked against the public suffix list: a suffix
// under which anyone can hold a name (co.uk, github.io) covers hosts of
// many owners, and a cookie for it is refused; a name registered under one
// is a domain like any other. An IP address host sets host-only cookies.
TEST(CookieJarTest, DomainsThatArePublicSuffixesAreRefused)
{
    struct Case {
        const char* from;
        const char* domain;
        const char* to; // another host under the domain
        bool accepted;
        bool hostOnly;
    } cases[] = {
        {"idp.corp.example.co.uk", "co.uk", "bank.co.uk", false, false},
        {"idp.corp.example.co.uk", ".CO.UK", "bank.co.uk", false, false},
        {"idp.corp.example.co.uk", "uk", "bank.uk", false, false},
        {"idp.example.github.io", "github.io", "attacker.github.io", false, false},
        {"a.b.com", "com", "c.com", false, false},
        {"idp.corp.localhost", "localhost", "bi.localhost", false, false},
        {"idp.corp.example.co.uk", "example.co.uk", "bi.example.co.uk", true, false},
        {"idp.corp.example.co.uk", ".corp.example.co.uk", "bi.corp.example.co.uk", true, false},
        {"idp.example.github.io", "example.github.io", "bi.example.github.io", true, false},
        {"idp.corp.localhost", "corp.localhost", "bi.corp.localhost", true, false},
        // A public suffix that is the host itself: a host-only cookie.
        {"co.uk", "co.uk", "bank.co.uk", true, true},
        {"github.io", ".github.io", "attacker.github.io", true, true},
        // A Domain that is the host, not a public suffix: a domain cookie.
        {"corp.localhost", "corp.localhost", "bi.corp.localhost", true, false},
        {"example.co.uk", "example.co.uk", "bi.example.co.uk", true, false},
        // IP addresses: host-only, whatever the Domain.
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", true, true},
        {"10.1.2.3", "1.2.3", "9.1.2.3", false, false},
        {"10.1.2.3", "2.3", "9.1.2.3", false, false},
        {"::1", "::1", "::2", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " Domain=" + c.domain);
        const std::string setCookie = std::string("S=1; Domain=") + c.domain;
        StoredCookie cookie;
        EXPECT_EQ(c.accepted, cookieFromSetCookie(setCookie, c.from, "/", cookie));
        if (c.accepted) {
            EXPECT_EQ(c.hostOnly, cookie.hostOnly);
        }
        CookieJar jar;
        jar.store(c.from, "/", {setCookie});
        std::vector<CookiePair> sent;
        jar.addTo(target((std::string("https://") + (std::string(c.to).find(':') != std::string::npos ? "[" : "") +
                          c.to + (std::string(c.to).find(':') != std::string::npos ? "]" : "") + "/")
                             .c_str()),
                  sent);
        EXPECT_EQ(c.accepted && !c.hostOnly ? 1u : 0u, sent.size()) << "sent to " << c.to;
    }
}

// RFC 6265bis's prefixes: a "__Secure-" cookie comes with Secure; a
// "__Host-" one also without a Domain and with the path "/". A browser
// refuses the others.
TEST(CookieJarTest, PrefixedCookiesKeepTheirPromise)
{
    const std::pair<const char*, bool> cases[] = {
        {"__Host-S=1; Secure; Path=/", true},
        {"__Host-S=1; Secure; Path=/; Domain=corp.localhost", false},
        {"__Host-S=1; Secure; Path=/; Domain=idp.corp.localhost", false},
        {"__host-S=1; Secure; Path=/; Domain=corp.localhost", false},
        {"__Host-S=1; Path=/", false},
        {"__Host-S=1; Secure", false},
        {"__Host-S=1; Secure; Path=/x", false},
        {"__Secure-S=1; Secure; Domain=corp.localhost", true},
        {"__Secure-S=1", false},
        {"Host-S=1; Domain=corp.localhost", true},
    };
    for (const auto& [setCookie, accepted] : cases) {
        StoredCookie cookie;
        EXPECT_EQ(accepted, cookieFromSetCookie(setCookie, "idp.corp.localhost", "/", cookie)) << setCookie;
    }
}

TEST(CookieJarTest, NewerValuesReplaceAndLongerPathsGoFirst)
{
    CookieJar jar;
    jar.store("bi.example", "/", {"A=old", "B=root; Path=/"});
    jar.store("bi.example", "/", {"A=new", "B=deep; Path=/analytics"});
    std::vector<CookiePair> sent;
    jar.addTo(target("http://bi.example/analytics/saw.dll"), sent);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("B", sent[0].name); // the /analytics one
    EXPECT_EQ("deep", sent[0].value);
    EXPECT_EQ("A", sent[1].name);
    EXPECT_EQ("new", sent[1].value);
    EXPECT_EQ("A=new; B=deep", jar.cookiesFor("BI.example"));
}

// A login's cookie text keeps what the target host may receive; cookies the
// jar never saw set (from the cookie cache, or made by a flow) stay.
TEST(CookieJarTest, CookieTextsAreScopedByTheHostsThatSetThem)
{
    CookieJar seen;
    seen.store("idp.example", "/oam/server/auth", {"BIGipServeridentity=lb9", "OAM_ID=s1; Domain=idp.example"});
    seen.store("bi.example", "/obrar.cgi", {"OAMAuthnCookie_obiee=t1; Path=/", "ORA_BIPS_NQID=n1; Path=/analytics"});
    seen.store("bi.example", "/", {"SEC=s; Secure"});
    seen.store("corp.bi.example", "/", {"WIDE=w; Domain=bi.example"});
    const std::wstring text =
        L"BIGipServeridentity=lb9;OAMAuthnCookie_obiee=t1;ORA_BIPS_NQID=n1;SEC=s;WIDE=w;FROMCACHE=c;";
    EXPECT_EQ(L"OAMAuthnCookie_obiee=t1;ORA_BIPS_NQID=n1;SEC=s;WIDE=w;FROMCACHE=c;",
              seen.scopeText(text, target("https://bi.example:9804/analytics-ws/saw.dll"), false));
    // Plain http: no Secure cookie; with the path checked, not the /analytics one.
    EXPECT_EQ(L"OAMAuthnCookie_obiee=t1;WIDE=w;FROMCACHE=c;",
              seen.scopeText(text, target("http://bi.example/analytics-ws/saw.dll"), true));
    // The identity provider keeps its own.
    EXPECT_EQ(L"BIGipServeridentity=lb9;FROMCACHE=c;", seen.scopeText(text, target("https://idp.example/"), false));
    // The same name with another value than the one seen set is not that cookie.
    EXPECT_EQ(L"BIGipServeridentity=other;",
              seen.scopeText(L"BIGipServeridentity=other;", target("https://bi.example/"), false));
}

} // namespace
