#include "core/CookieJar.h"

#include "core/AsciiText.h"
#include "core/CurlSupport.h"
#include "core/TextHelpers.h"

#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <ctime>

using kscurl::trim;

std::vector<CookiePair> cookiePairs(const std::string& text)
{
    std::vector<CookiePair> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = trim(text.substr(start, end - start));
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && !trim(piece.substr(0, eq)).empty())
            pairs.push_back({trim(piece.substr(0, eq)), trim(piece.substr(eq + 1))});
        start = end + 1;
    }
    return pairs;
}

bool parseSetCookie(const std::string& value, CookiePair& pair, std::map<std::string, std::string>& attributes)
{
    const size_t semi = value.find(';');
    const std::string first = value.substr(0, semi);
    const size_t eq = first.find('=');
    if (eq == std::string::npos)
        return false;
    pair.name = trim(first.substr(0, eq));
    pair.value = trim(first.substr(eq + 1));
    if (pair.name.empty())
        return false;
    // Attributes, flags without "=" (Secure, HttpOnly) with an empty value.
    size_t start = semi == std::string::npos ? value.size() : semi + 1;
    while (start < value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string piece = value.substr(start, end - start);
        const size_t at = piece.find('=');
        const std::string name = lowerAscii(trim(piece.substr(0, at)));
        if (!name.empty())
            attributes[name] = at == std::string::npos ? std::string() : trim(piece.substr(at + 1));
        start = end + 1;
    }
    return true;
}

namespace
{

// RFC 6265 5.1.4: the directory of the request path.
std::string defaultPath(const std::string& requestPath)
{
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    const size_t last = requestPath.rfind('/');
    return last == 0 ? std::string("/") : requestPath.substr(0, last);
}

bool isIpAddress(const std::string& host)
{
    return host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
}

// The public suffix list: the one the publicsuffix package installs when
// it is newer than the one built into libpsl, else the built-in one. Loaded
// once, kept for the life of the process.
const psl_ctx_t* publicSuffixes()
{
    static const psl_ctx_t* const list = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return list;
}

// RFC 6265 5.3 step 5: a Domain that is a public suffix ("co.uk",
// "github.io") or above one covers hosts of many owners; a server may not
// set a cookie for it. Without any list only single-label names are known
// to be such.
bool isCookieDomainAcceptable(const std::string& host, const std::string& domain)
{
    if (domain.find('.') == std::string::npos)
        return false;
    const psl_ctx_t* list = publicSuffixes();
    return !list || psl_is_cookie_domain_acceptable(list, host.c_str(), domain.c_str()) != 0;
}

// A name under which anyone may hold a name of their own ("co.uk",
// "github.io", any single label).
bool isPublicSuffix(const std::string& domain)
{
    if (domain.find('.') == std::string::npos)
        return true;
    const psl_ctx_t* list = publicSuffixes();
    return list && psl_is_public_suffix(list, domain.c_str()) != 0;
}

bool expiredNow(std::map<std::string, std::string>& attributes)
{
    if (attributes.count("max-age")) {
        try {
            return std::stol(attributes["max-age"]) <= 0;
        } catch (...) {
            return false;
        }
    }
    if (attributes.count("expires")) {
        const time_t when = curl_getdate(attributes["expires"].c_str(), nullptr);
        return when != -1 && when <= std::time(nullptr);
    }
    return false;
}

} // namespace

bool cookieTargetOf(const std::string& url, CookieTarget& target)
{
    kscurl::UrlParts parts;
    if (kscurl::splitUrl(url, parts) != 0)
        return false;
    std::string host = lowerAscii(parts.host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    target.host = host;
    target.https = parts.scheme == "https";
    const std::string path = parts.path.substr(0, parts.path.find_first_of("?#"));
    target.path = path.empty() || path.front() != '/' ? std::string("/") : path;
    return true;
}

bool domainMatches(const std::string& host, const std::string& domain)
{
    if (host == domain)
        return true;
    return !domain.empty() && host.size() > domain.size() + 1 &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return (!cookiePath.empty() && cookiePath.back() == '/') || requestPath[cookiePath.size()] == '/';
}

bool cookieGoesTo(const StoredCookie& cookie, const CookieTarget& target, bool checkPath)
{
    const bool hostOk = cookie.hostOnly ? target.host == cookie.domain : domainMatches(target.host, cookie.domain);
    return hostOk && (!cookie.secure || target.https) && (!checkPath || pathMatches(target.path, cookie.path));
}

bool cookieFromSetCookie(const std::string& setCookie, const std::string& host, const std::string& requestPath,
                         StoredCookie& cookie)
{
    CookiePair pair;
    std::map<std::string, std::string> attributes;
    if (!parseSetCookie(setCookie, pair, attributes))
        return false;
    cookie = StoredCookie();
    cookie.name = pair.name;
    cookie.value = pair.value;
    cookie.expired = expiredNow(attributes);
    cookie.secure = attributes.count("secure") != 0;
    // RFC 6265bis 4.1.3: a "__Secure-" cookie comes with Secure; a
    // "__Host-" one also has no Domain (it stays on its host) and the path
    // "/". A browser refuses the others.
    const std::string prefix = lowerAscii(pair.name.substr(0, 9));
    if ((prefix.compare(0, 7, "__host-") == 0 || prefix == "__secure-") && !cookie.secure)
        return false;
    if (prefix.compare(0, 7, "__host-") == 0 && (attributes.count("domain") != 0 || attributes["path"] != "/"))
        return false;
    const std::string setter = lowerAscii(host);
    std::string domain = lowerAscii(attributes["domain"]);
    if (!domain.empty() && domain.front() == '.')
        domain.erase(0, 1);
    // RFC 6265 5.3 steps 5 and 6: a Domain attribute makes a cookie for
    // that domain and every host under it, also when it names the setting
    // host itself; only a public suffix (or an IP address) equal to the host
    // gives a host-only cookie, and one that is not the host is refused.
    if (domain.empty()) {
        cookie.domain = setter;
        cookie.hostOnly = true;
    } else if (isIpAddress(setter) || isPublicSuffix(domain)) {
        if (domain != setter)
            return false;
        cookie.domain = setter;
        cookie.hostOnly = true;
    } else if (!domainMatches(setter, domain) || !isCookieDomainAcceptable(setter, domain)) {
        // A Domain the host does not belong to: a browser refuses the cookie.
        return false;
    } else {
        cookie.domain = domain;
        cookie.hostOnly = false;
    }
    const std::string path = attributes["path"];
    cookie.path = !path.empty() && path.front() == '/' ? path : defaultPath(requestPath);
    return true;
}

void CookieJar::store(const std::string& host, const std::string& requestPath,
                      const std::vector<std::string>& setCookieValues)
{
    for (const auto& value : setCookieValues) {
        StoredCookie cookie;
        if (!cookieFromSetCookie(value, host, requestPath, cookie))
            continue;
        received_.push_back(cookie);
        cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                      [&](const StoredCookie& c) {
                                          return c.name == cookie.name && c.domain == cookie.domain &&
                                                 c.path == cookie.path;
                                      }),
                       cookies_.end());
        if (!cookie.expired)
            cookies_.push_back(cookie);
    }
}

std::string CookieJar::cookiesFor(const std::string& host) const
{
    std::map<std::string, std::string> byName;
    const std::string h = lowerAscii(host);
    for (const StoredCookie& c : cookies_)
        if (c.hostOnly ? h == c.domain : domainMatches(h, c.domain))
            byName[c.name] = c.value;
    std::string text;
    for (const auto& [name, value] : byName)
        text += (text.empty() ? "" : "; ") + name + "=" + value;
    return text;
}

void CookieJar::addTo(const CookieTarget& target, std::vector<CookiePair>& cookies) const
{
    // Longer paths first (RFC 6265 5.4), then in the order they were set.
    std::vector<const StoredCookie*> going;
    for (const StoredCookie& c : cookies_)
        if (cookieGoesTo(c, target))
            going.push_back(&c);
    std::stable_sort(going.begin(), going.end(),
                     [](const StoredCookie* a, const StoredCookie* b) { return a->path.size() > b->path.size(); });
    for (const StoredCookie* kept : going)
        if (std::none_of(cookies.begin(), cookies.end(), [&](const CookiePair& c) { return c.name == kept->name; }))
            cookies.push_back({kept->name, kept->value});
}

bool CookieJar::mayGoTo(const std::string& name, const std::string& value, const CookieTarget& target,
                        bool checkPath) const
{
    bool seen = false;
    for (const StoredCookie& c : received_) {
        if (c.name != name || c.value != value)
            continue;
        if (cookieGoesTo(c, target, checkPath))
            return true;
        seen = true;
    }
    return !seen;
}

std::wstring CookieJar::scopeText(const std::wstring& text, const CookieTarget& target, bool checkPath) const
{
    std::wstring out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring piece = text.substr(start, end - start);
        const std::string narrow = trim(wideToUtf8Lenient(piece));
        const size_t eq = narrow.find('=');
        bool keep = true;
        if (eq != std::string::npos)
            keep = mayGoTo(trim(narrow.substr(0, eq)), trim(narrow.substr(eq + 1)), target, checkPath);
        if (keep && !narrow.empty())
            out += piece + (end < text.size() ? L";" : L"");
        start = end + 1;
    }
    return out;
}
