// The driver's one reading of addresses: references resolved against the
// page they came with, as RFC 3986 and a browser resolve them.
#include "core/CurlSupport.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>

namespace
{

// The address read, as "scheme://host:port/path?query#fragment", or the
// error number.
std::string read(const std::string& base, const std::string& reference)
{
    kscurl::UrlParts parts;
    const uint32_t result = kscurl::resolveUrl(base, reference, parts);
    if (result != 0)
        return std::to_string(result);
    return parts.origin() + parts.path + (parts.fragment.empty() ? "" : "#" + parts.fragment);
}

// RFC 3986 section 5.4: every example of the RFC against its base. Ports are
// written out; only http and https are read ("g:h" names another scheme),
// and "http:g" is read the way the RFC allows for backward compatibility
// and browsers do.
TEST(UrlReading, Rfc3986Examples)
{
    const std::string base = "http://a/b/c/d;p?q";
    const struct {
        const char* reference;
        const char* resolved;
    } cases[] = {
        // 5.4.1 normal examples
        {"g:h", "12006"},
        {"g", "http://a:80/b/c/g"},
        {"./g", "http://a:80/b/c/g"},
        {"g/", "http://a:80/b/c/g/"},
        {"/g", "http://a:80/g"},
        {"//g", "http://g:80/"},
        {"?y", "http://a:80/b/c/d;p?y"},
        {"g?y", "http://a:80/b/c/g?y"},
        {"#s", "http://a:80/b/c/d;p?q#s"},
        {"g#s", "http://a:80/b/c/g#s"},
        {"g?y#s", "http://a:80/b/c/g?y#s"},
        {";x", "http://a:80/b/c/;x"},
        {"g;x", "http://a:80/b/c/g;x"},
        {"g;x?y#s", "http://a:80/b/c/g;x?y#s"},
        {"", "http://a:80/b/c/d;p?q"},
        {".", "http://a:80/b/c/"},
        {"./", "http://a:80/b/c/"},
        {"..", "http://a:80/b/"},
        {"../", "http://a:80/b/"},
        {"../g", "http://a:80/b/g"},
        {"../..", "http://a:80/"},
        {"../../", "http://a:80/"},
        {"../../g", "http://a:80/g"},
        // 5.4.2 abnormal examples
        {"../../../g", "http://a:80/g"},
        {"../../../../g", "http://a:80/g"},
        {"/./g", "http://a:80/g"},
        {"/../g", "http://a:80/g"},
        {"g.", "http://a:80/b/c/g."},
        {".g", "http://a:80/b/c/.g"},
        {"g..", "http://a:80/b/c/g.."},
        {"..g", "http://a:80/b/c/..g"},
        {"./../g", "http://a:80/b/g"},
        {"./g/.", "http://a:80/b/c/g/"},
        {"g/./h", "http://a:80/b/c/g/h"},
        {"g/../h", "http://a:80/b/c/h"},
        {"g;x=1/./y", "http://a:80/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a:80/b/c/y"},
        {"g?y/./x", "http://a:80/b/c/g?y/./x"},
        {"g?y/../x", "http://a:80/b/c/g?y/../x"},
        {"g#s/./x", "http://a:80/b/c/g#s/./x"},
        {"g#s/../x", "http://a:80/b/c/g#s/../x"},
        {"http:g", "http://a:80/b/c/g"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.resolved, read(base, c.reference)) << "reference [" << c.reference << "]";
}

// Location headers and form actions as sign-on pages write them, read
// against the page's address.
TEST(UrlReading, ReferencesOfSignOnPages)
{
    const struct {
        const char* page;
        const char* reference;
        const char* resolved;
    } cases[] = {
        // A query holding "://" is still a path of the same server.
        {"https://idp.localhost:8443/login", "/dir/landing?back=https://a.example/x",
         "https://idp.localhost:8443/dir/landing?back=https://a.example/x"},
        {"https://idp.localhost:8443/login", "landing?back=http://a.example/x",
         "https://idp.localhost:8443/landing?back=http://a.example/x"},
        // Scheme-relative: another server, the page's scheme.
        {"https://idp.localhost:8443/login", "//b.example:8443/landing", "https://b.example:8443/landing"},
        {"http://idp.localhost/login", "//b.example/landing", "http://b.example:80/landing"},
        {"https://idp.localhost/x", "///c.example/p", "https://c.example:443/p"},
        {"https://idp.localhost/x", "/\\c.example/p", "https://c.example:443/p"},
        // Relative paths: next to the page, not at the root.
        {"https://idp.localhost/dir/rel", "next", "https://idp.localhost:443/dir/next"},
        {"https://idp.localhost/dir/sub/page?x=1", "../up?y#f", "https://idp.localhost:443/dir/up?y#f"},
        {"https://idp.localhost/dir/page?x=1", "?q", "https://idp.localhost:443/dir/page?q"},
        {"https://idp.localhost/dir/page?x=1", "#f", "https://idp.localhost:443/dir/page?x=1#f"},
        // Upper-case schemes and hosts, user parts, ports.
        {"https://idp.localhost/x", "HTTPS://B.Example:8443/P", "https://b.example:8443/P"},
        {"https://idp.localhost/x", "HTTP://b.example/p", "http://b.example:80/p"},
        {"https://idp.localhost/x", "https://idp.localhost@evil.example/p", "https://evil.example:443/p"},
        {"https://idp.localhost/x", "https://a@idp.localhost@evil.example/p", "https://evil.example:443/p"},
        {"https://idp.localhost/x", "https://[::1]:8443/p", "https://[::1]:8443/p"},
        {"https://idp.localhost/x", "https://b.example:0/p", "12005"},
        {"https://idp.localhost/x", "https://b.example:99999/p", "12005"},
        {"https://idp.localhost/x", "https:///p", "https://p:443/"},
        {"https://idp.localhost/x", "https:///", "12005"},
        {"https://idp.localhost/x", "https://good.example%2Fevil.example/p", "12005"},
        // "scheme:rest" without slashes: a path on a page of that scheme,
        // the host named on a page of the other.
        {"https://idp.localhost/dir/x", "https:p", "https://idp.localhost:443/dir/p"},
        {"http://idp.localhost/x", "https:b.example/p", "https://b.example:443/p"},
        // What a browser drops or reads differently.
        {"https://idp.localhost/dir/x", "  next\t\n ", "https://idp.localhost:443/dir/next"},
        {"https://idp.localhost/dir/x", "a\\b?c\\d", "https://idp.localhost:443/dir/a/b?c\\d"},
        {"https://idp.localhost/x", "/a b/\xc3\xbc?q='1'", "https://idp.localhost:443/a%20b/%C3%BC?q=%271%27"},
        // Only http and https are read.
        {"https://idp.localhost/x", "javascript:post()", "12006"},
        {"https://idp.localhost/x", "JavaScript:post()", "12006"},
        {"https://idp.localhost/x", "ftp://b.example/p", "12006"},
        {"https://idp.localhost/x", "mailto:a@b.example", "12006"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.resolved, read(c.page, c.reference)) << c.page << " + [" << c.reference << "]";
}

TEST(UrlReading, AbsoluteAddressesAlone)
{
    kscurl::UrlParts parts;
    EXPECT_EQ(0u, kscurl::splitUrl("HTTPS://User:pw@BI.Example.com:9804/analytics/saw.dll?x=1#f", parts));
    EXPECT_EQ("https", parts.scheme);
    EXPECT_EQ("bi.example.com", parts.host);
    EXPECT_EQ("9804", parts.port);
    EXPECT_EQ("/analytics/saw.dll?x=1", parts.path);
    EXPECT_EQ("f", parts.fragment);
    EXPECT_EQ(0u, kscurl::splitUrl("http://bi.example", parts));
    EXPECT_EQ("http://bi.example:80", parts.origin());
    EXPECT_EQ("/", parts.path);
    EXPECT_EQ(1u, kscurl::splitUrl("/relative?back=https://a.example/", parts));
    EXPECT_EQ(1u, kscurl::splitUrl("relative", parts));
    EXPECT_EQ(12006u, kscurl::splitUrl("ftp://b.example/", parts));
    EXPECT_EQ(12005u, kscurl::splitUrl("https://", parts));
}

// A server the user names: a host, "host:port" or an http(s) address; a host
// alone is one of https, and a "host:port" is no scheme.
TEST(UrlReading, ServerNamesAsTheUserWritesThem)
{
    const struct {
        const char* text;
        uint32_t result;
        const char* origin;
        bool portWritten;
    } cases[] = {
        {"mail.example.com", 0, "https://mail.example.com:443", false},
        {" Mail.Example.com:8443 ", 0, "https://mail.example.com:8443", true},
        {"up.localhost:443/path?q", 0, "https://up.localhost:443", true},
        {"http://mail.example.com", 0, "http://mail.example.com:80", false},
        {"HTTPS://[::1]:9804/x", 0, "https://[::1]:9804", true},
        {"mail.example.com:99999", 12005, "", false},
        {"mail.example.com:44x", 12005, "", false},
        {"ftp://mail.example.com", 12006, "", false},
        {"", 12005, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kscurl::UrlParts parts;
        bool portWritten = false;
        EXPECT_EQ(c.result, kscurl::readServerName(c.text, parts, &portWritten));
        if (c.result == 0) {
            EXPECT_EQ(c.origin, parts.origin());
            EXPECT_EQ(c.portWritten, portWritten);
        }
    }
}

// The BI server's SERVER: a text without "scheme://" is a host of http,
// whatever it looks like ("host:9704" is no scheme); hosts of every form.
TEST(UrlReading, ServerSettingsReadAsHostsOfHttp)
{
    const struct {
        const char* text;
        uint32_t result;
        const char* origin;
        bool schemeWritten;
        bool portWritten;
    } cases[] = {
        {"127.0.0.1", 0, "http://127.0.0.1:80", false, false},
        {"[::1]", 0, "http://[::1]:80", false, false},
        {"[::1]:9704", 0, "http://[::1]:9704", false, true},
        {"HTTPS://[::1]", 0, "https://[::1]:443", true, false},
        {"Bi.Example.COM:9704", 0, "http://bi.example.com:9704", false, true},
        {"HTTP://bi.example.com:09704/analytics", 0, "http://bi.example.com:9704", true, true},
        {"https://alice:p%40ss%2Fw@bi.example.com", 0, "https://bi.example.com:443", true, false},
        {"bi.example.com:0", 12005, "", false, false},
        {"bi.example.com:65536", 12005, "", false, false},
        {"bi.example.com:x", 12005, "", false, false},
        {"::1", 12005, "", false, false},
        {"http://bad host", 12005, "", false, false},
        {"ldap://bi.example.com", 12006, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kscurl::UrlParts parts;
        kscurl::ServerNameReading written;
        EXPECT_EQ(c.result, kscurl::readServerNameAs(c.text, "http", parts, written));
        if (c.result == 0) {
            EXPECT_EQ(c.origin, parts.origin());
            EXPECT_EQ(c.schemeWritten, written.schemeWritten);
            EXPECT_EQ(c.portWritten, written.portWritten);
        }
    }
}

TEST(UrlReading, PortsAsSettingsHoldThem)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},         {"65535", "65535"}, {"09704", "9704"}, {"0", nullptr}, {"00000", nullptr},
        {"65536", nullptr}, {"x", nullptr},     {"97x4", nullptr}, {"", nullptr},  {"-1", nullptr},
        {" 80", nullptr},   {"+80", nullptr},   {"0000080", "80"},
    };
    for (const auto& [text, decimal] : cases) {
        std::string read;
        EXPECT_EQ(decimal != nullptr, kscurl::readPort(text, read)) << text;
        if (decimal) {
            EXPECT_EQ(decimal, read) << text;
        }
    }
}

// A proxy as the user names it: read as libcurl reads CURLOPT_PROXY (no
// scheme: http), its user information up to the last "@" whatever the
// password holds, the port the transport connects to (written, else the
// default of its scheme) written into the address libcurl is given; the
// password never in host, port or hostPort().
TEST(UrlReading, ProxiesReadAsLibcurlConnectsToThem)
{
    const struct {
        const char* text;
        uint32_t result;
        const char* hostPort;
        bool portWritten;
        const char* url; // as libcurl is given it
    } cases[] = {
        {"proxy.example", 0, "proxy.example:8080", false, "http://proxy.example:8080/"},
        {"Proxy.Example:3128", 0, "proxy.example:3128", true, "http://Proxy.Example:3128/"},
        {"HTTP://proxy.example", 0, "proxy.example:8080", false, "http://proxy.example:8080/"},
        {"https://proxy.example", 0, "proxy.example:443", false, "https://proxy.example:443/"},
        {"socks5h://proxy.example", 0, "proxy.example:1080", false, "socks5h://proxy.example:1080/"},
        {"127.0.0.1:3128", 0, "127.0.0.1:3128", true, "http://127.0.0.1:3128/"},
        {"[::1]:3128", 0, "[::1]:3128", true, "http://[::1]:3128/"},
        {"http://[::1]", 0, "[::1]:8080", false, "http://[::1]:8080/"},
        {"http://user@proxy.example", 0, "proxy.example:8080", false, "http://user@proxy.example:8080/"},
        {"http://alice:p@ss:w/rd?x#y@proxy.example:3128", 0, "proxy.example:3128", true,
         "http://alice:p%40ss:w%2Frd%3Fx%23y@proxy.example:3128/"},
        {"alice:1234/5678@proxy.example:3128/", 0, "proxy.example:3128", true,
         "http://alice:1234%2F5678@proxy.example:3128/"},
        {"proxy.example:0", 12005, "", false, ""},
        {"proxy.example:65536", 12005, "", false, ""},
        {"proxy.example:x", 12005, "", false, ""},
        {"ftp://proxy.example", 12006, "", false, ""},
        {"", 12005, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kscurl::ProxyAddress proxy;
        EXPECT_EQ(c.result, kscurl::readProxy(c.text, proxy));
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.hostPort, proxy.hostPort());
        EXPECT_EQ(c.portWritten, proxy.portWritten);
        EXPECT_EQ(c.url, proxy.url);
        for (const char* secret : {"p@ss", "rd", "1234", "5678"})
            EXPECT_EQ(std::string::npos, proxy.hostPort().find(secret));
        // libcurl reads the address it is given as the same host and port.
        kscurl::ProxyAddress again;
        EXPECT_EQ(0u, kscurl::readProxy(proxy.url, again));
        EXPECT_EQ(proxy.hostPort(), again.hostPort());
        EXPECT_EQ(proxy.url, again.url);
    }
}

// Form and query values: every byte but the unreserved ones encoded, NUL
// and non-ASCII bytes included.
TEST(UrlReading, ValuesArePercentEncodedByteByByte)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string encoded = kscurl::percentEncoded(all);
    std::string expected;
    static const char* hex = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~')
            expected += static_cast<char>(b);
        else
            expected += std::string("%") + hex[b >> 4] + hex[b & 15];
    }
    EXPECT_EQ(expected, encoded);
    EXPECT_EQ("", kscurl::percentEncoded(""));
}

} // namespace
