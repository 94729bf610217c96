#include "core/CurlSupport.h"

#include "core/AsciiText.h"
#include "core/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

namespace kscurl
{

namespace
{

constexpr uint32_t kInvalidUrl = 12005;
constexpr uint32_t kOtherScheme = 12006;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A part of a parsed address; empty when it has none.
std::string urlPart(CURLU* url, CURLUPart what, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, what, &text, flags) != CURLUE_OK || !text)
        return std::string();
    std::string out(text);
    curl_free(text);
    return out;
}

// The clean-up a browser makes of an address before it reads it: tabs and
// line ends dropped, blanks and control characters around it trimmed, a
// backslash before the query taken for "/".
std::string cleaned(const std::string& raw)
{
    std::string s;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r')
            s += c;
    size_t first = 0;
    while (first < s.size() && static_cast<unsigned char>(s[first]) <= 0x20)
        ++first;
    size_t last = s.size();
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= 0x20)
        --last;
    s = s.substr(first, last - first);
    const size_t query = std::min(s.find_first_of("?#"), s.size());
    std::replace(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(query), '\\', '/');
    return s;
}

// The scheme an address text starts with, in lower case ("" when it names
// none: RFC 3986's scheme, a letter and then letters, digits, "+", "-" or
// ".", before a ":" that comes before any "/", "?" or "#").
std::string schemeOf(const std::string& text, size_t& colon)
{
    colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > text.find_first_of("/?#") ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::string();
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return std::string();
    }
    return lowerAscii(text.substr(0, colon));
}

// Path and query with what no request line may hold percent-encoded: bytes
// up to the blank and from DEL on (non-ASCII text as its UTF-8 bytes),
// quotes and angle brackets, in the path also back quotes and braces, in
// the query also the apostrophe. What is already percent-encoded stays.
std::string encodeTarget(const std::string& target)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    bool query = false;
    for (char c : target) {
        query = query || c == '?';
        const unsigned char u = static_cast<unsigned char>(c);
        const bool encode = u <= 0x20 || u >= 0x7F || c == '"' || c == '<' || c == '>' ||
                            (!query && (c == '`' || c == '{' || c == '}')) || (query && c == '\'');
        if (!encode) {
            out += c;
            continue;
        }
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
    }
    return out;
}

// The reference made ready for libcurl's parser, its fragment taken off
// into `fragment`; kOtherScheme for a scheme other than http(s).
uint32_t prepareReference(const std::string& raw, const std::string& baseScheme, std::string& reference,
                          std::string& fragment)
{
    std::string s = cleaned(raw);
    const size_t hash = s.find('#');
    fragment = hash == std::string::npos ? std::string() : s.substr(hash + 1);
    if (hash != std::string::npos)
        s.erase(hash);
    size_t colon = 0;
    const std::string scheme = schemeOf(s, colon);
    size_t authority = std::string::npos; // where the host part starts
    if (!scheme.empty()) {
        if (scheme != "http" && scheme != "https")
            return kOtherScheme;
        std::string rest = s.substr(colon + 1);
        if (scheme == baseScheme && rest.compare(0, 2, "//") != 0) {
            s = rest; // "http:path" on an http page: a path of that page's server
        } else {
            const size_t host = rest.find_first_not_of('/');
            s = scheme + "://" + (host == std::string::npos ? std::string() : rest.substr(host));
            authority = scheme.size() + 3;
        }
    } else if (s.compare(0, 2, "//") == 0) {
        const size_t host = s.find_first_not_of('/');
        s = "//" + (host == std::string::npos ? std::string() : s.substr(host));
        authority = 2;
    }
    size_t targetStart = 0;
    if (authority != std::string::npos) {
        targetStart = std::min(s.find_first_of("/?", authority), s.size());
        // The user part ends at the last "@" of the authority.
        const size_t lastAt = s.rfind('@', targetStart == 0 ? 0 : targetStart - 1);
        if (lastAt != std::string::npos && lastAt >= authority) {
            std::string user = s.substr(authority, lastAt - authority);
            size_t at = 0;
            while ((at = user.find('@', at)) != std::string::npos)
                user.replace(at, 1, "%40");
            s = s.substr(0, authority) + user + s.substr(lastAt);
            targetStart = std::min(s.find_first_of("/?", authority), s.size());
        }
    }
    reference = s.substr(0, targetStart) + encodeTarget(s.substr(targetStart));
    return 0;
}

// The parts of the address libcurl holds: 0, or kInvalidUrl.
uint32_t readParts(CURLU* url, UrlParts& parts)
{
    UrlParts read;
    read.scheme = lowerAscii(urlPart(url, CURLUPART_SCHEME));
    if (read.scheme != "http" && read.scheme != "https")
        return kOtherScheme;
    read.host = lowerAscii(urlPart(url, CURLUPART_HOST));
    if (read.host.empty() || read.host == "[]")
        return kInvalidUrl;
    const std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return kInvalidUrl;
    const long number = std::stol(port);
    if (number <= 0 || number > 65535)
        return kInvalidUrl;
    read.port = std::to_string(number);
    read.path = urlPart(url, CURLUPART_PATH);
    if (read.path.empty() || read.path.front() != '/')
        read.path.insert(0, "/");
    char* query = nullptr;
    if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
        read.path += "?" + std::string(query);
        curl_free(query);
    }
    parts = read;
    return 0;
}

} // namespace

uint32_t resolveUrl(const std::string& base, const std::string& reference, UrlParts& parts)
{
    CurlUrl url(curl_url());
    if (!url)
        return kInvalidUrl;
    std::string baseScheme;
    if (!base.empty()) {
        size_t colon = 0;
        baseScheme = schemeOf(base, colon);
        if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
            return kInvalidUrl;
        curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    }
    std::string prepared, fragment;
    const uint32_t refused = prepareReference(reference, baseScheme, prepared, fragment);
    if (refused != 0)
        return refused;
    // Nothing but a fragment is the base page itself (libcurl would take
    // its directory).
    if (!prepared.empty() || base.empty()) {
        if (curl_url_set(url.get(), CURLUPART_URL, prepared.c_str(), 0) != CURLUE_OK)
            return kInvalidUrl;
    }
    const uint32_t read = readParts(url.get(), parts);
    if (read == 0)
        parts.fragment = fragment;
    return read;
}

uint32_t splitUrl(const std::string& url, UrlParts& parts)
{
    size_t colon = 0;
    const std::string text = cleaned(url);
    const std::string scheme = schemeOf(text, colon);
    if (scheme.empty())
        return 1;
    if (scheme != "http" && scheme != "https")
        return kOtherScheme;
    return resolveUrl(std::string(), text, parts);
}

uint32_t readServerName(const std::string& text, UrlParts& parts, bool* portWritten)
{
    ServerNameReading written;
    const uint32_t read = readServerNameAs(text, "https", parts, written);
    if (read == 0 && portWritten)
        *portWritten = written.portWritten;
    return read;
}

uint32_t readServerNameAs(const std::string& text, const std::string& defaultScheme, UrlParts& parts,
                          ServerNameReading& written)
{
    written = ServerNameReading();
    CurlUrl url(curl_url());
    if (!url)
        return kInvalidUrl;
    const std::string given = trim(text);
    // libcurl takes a scheme only where "scheme:/" is written; otherwise the
    // text is a host (with a port and path when written) of the default
    // scheme.
    if (curl_url_set(url.get(), CURLUPART_URL, given.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK)
        return kInvalidUrl;
    size_t colon = 0;
    written.schemeWritten = !schemeOf(given, colon).empty() && given.compare(colon + 1, 1, "/") == 0;
    if (!written.schemeWritten &&
        curl_url_set(url.get(), CURLUPART_SCHEME, defaultScheme.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return kInvalidUrl;
    const uint32_t read = readParts(url.get(), parts);
    if (read == 0) {
        char* port = nullptr;
        written.portWritten = curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK;
        curl_free(port);
        written.userWritten =
            !urlPart(url.get(), CURLUPART_USER).empty() || !urlPart(url.get(), CURLUPART_PASSWORD).empty();
        written.pathWritten = parts.path != "/" || !urlPart(url.get(), CURLUPART_FRAGMENT).empty();
    }
    return read;
}

bool readPort(const std::string& text, std::string& decimal)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos || text.size() - first > 5)
        return false;
    const long value = std::stol(text.substr(first));
    if (value < 1 || value > 65535)
        return false;
    decimal = std::to_string(value);
    return true;
}

std::string defaultProxyPort(const std::string& scheme)
{
    if (scheme == "https")
        return "443";
    if (scheme.compare(0, 5, "socks") == 0)
        return "1080";
    return "8080";
}

namespace
{
// Where the user information of a proxy text starts and ends (before its
// last "@"), false when it has none: a proxy address has no path that could
// hold an "@", so a password may hold "/", "?", "#" or "@" unescaped.
bool proxyUserSpan(const std::string& s, size_t& authority, size_t& lastAt, bool& schemeWritten)
{
    size_t colon = 0;
    const std::string scheme = schemeOf(s, colon);
    schemeWritten = !scheme.empty() && s.compare(colon + 1, 2, "//") == 0;
    authority = schemeWritten ? colon + 3 : 0;
    lastAt = s.rfind('@');
    return lastAt != std::string::npos && lastAt >= authority;
}
} // namespace

std::string percentEncoded(const std::string& bytes)
{
    if (bytes.empty())
        return std::string();
    char* escaped = curl_easy_escape(nullptr, bytes.data(), static_cast<int>(bytes.size()));
    if (!escaped)
        throw std::bad_alloc();
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

std::string withoutUserInfo(const std::string& text)
{
    // A text libcurl reads as an address loses the user information libcurl
    // finds (the authority ends at its first "/", "?" or "#":
    // "http://u:p@h/path@x" keeps its path), read as the masking of every
    // text reads it. A text it cannot read loses everything from its scheme
    // to its last "@".
    CurlUrl url(curl_url());
    if (url && curl_url_set(url.get(), CURLUPART_URL, trim(text).c_str(),
                            CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        size_t colon = 0;
        const bool schemeWritten = !schemeOf(text, colon).empty() && colon + 1 < text.size() &&
                                   (text[colon + 1] == '/' || text[colon + 1] == '\\');
        if (schemeWritten)
            return withoutAddressUserInfo(text);
        static const std::string kScheme = "http://";
        const std::string read = withoutAddressUserInfo(kScheme + text);
        return read.compare(0, kScheme.size(), kScheme) == 0 ? read.substr(kScheme.size()) : read;
    }
    size_t authority = 0, lastAt = 0;
    bool schemeWritten = false;
    if (!proxyUserSpan(text, authority, lastAt, schemeWritten))
        return withoutAddressUserInfo(text);
    return text.substr(0, authority) + text.substr(lastAt + 1);
}

std::string proxyWithoutUserInfo(const std::string& text)
{
    // A proxy address has no path: its user part runs to its last "@".
    size_t authority = 0, lastAt = 0;
    bool schemeWritten = false;
    if (!proxyUserSpan(text, authority, lastAt, schemeWritten))
        return withoutAddressUserInfo(text);
    return text.substr(0, authority) + text.substr(lastAt + 1);
}

std::wstring withoutUserInfo(const std::wstring& text)
{
    return utf8ToWideLenient(withoutUserInfo(wideToUtf8Lenient(text)));
}

uint32_t readProxy(const std::string& text, ProxyAddress& proxy)
{
    proxy = ProxyAddress();
    std::string s = cleaned(text);
    size_t authority = 0, lastAt = 0;
    bool schemeWritten = false;
    if (proxyUserSpan(s, authority, lastAt, schemeWritten)) {
        static const char* hex = "0123456789ABCDEF";
        std::string user;
        for (size_t i = authority; i < lastAt; ++i) {
            const unsigned char u = static_cast<unsigned char>(s[i]);
            if (u <= 0x20 || u >= 0x7F || std::strchr("@/?#[]\\", s[i])) {
                user += '%';
                user += hex[u >> 4];
                user += hex[u & 15];
            } else {
                user += s[i];
            }
        }
        s = s.substr(0, authority) + user + s.substr(lastAt);
    }
    CurlUrl url(curl_url());
    if (!url)
        return kInvalidUrl;
    if (curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return kInvalidUrl;
    // No scheme: libcurl takes an http proxy.
    if (!schemeWritten && curl_url_set(url.get(), CURLUPART_SCHEME, "http", 0) != CURLUE_OK)
        return kInvalidUrl;
    proxy.scheme = lowerAscii(urlPart(url.get(), CURLUPART_SCHEME));
    static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), proxy.scheme) == std::end(kSchemes))
        return kOtherScheme;
    proxy.host = lowerAscii(urlPart(url.get(), CURLUPART_HOST));
    if (proxy.host.empty() || proxy.host == "[]")
        return kInvalidUrl;
    const std::string port = urlPart(url.get(), CURLUPART_PORT);
    proxy.portWritten = !port.empty();
    if (proxy.portWritten) {
        if (!readPort(port, proxy.port))
            return kInvalidUrl;
    } else {
        proxy.port = defaultProxyPort(proxy.scheme);
        if (curl_url_set(url.get(), CURLUPART_PORT, proxy.port.c_str(), 0) != CURLUE_OK)
            return kInvalidUrl;
    }
    proxy.hasUser = !urlPart(url.get(), CURLUPART_USER).empty();
    // The path, query and fragment mean nothing to a proxy.
    curl_url_set(url.get(), CURLUPART_PATH, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    proxy.url = urlPart(url.get(), CURLUPART_URL);
    return proxy.url.empty() ? kInvalidUrl : 0;
}

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool applyProxy(CURL* curl, const ProxyInfo& proxy, bool secure, const std::string& host, const std::string& port)
{
    const std::string given = proxy.proxyFor(secure, host, port);
    ProxyAddress address;
    if (!given.empty() && readProxy(given, address) != 0) {
        // Not a proxy address: a proxy text libcurl refuses without a look-up
        // (CURLE_COULDNT_RESOLVE_PROXY), rather than libcurl reading part of
        // it (a password, perhaps) as a host to look up.
        curl_easy_setopt(curl, CURLOPT_PROXY, "http://[");
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, address.url.c_str()); // "" = direct, not the environment
    if (!given.empty()) {
        const std::string bypass = proxy.bypassListFor(port);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, bypass.c_str()); // libcurl copies it
    }
    return true;
}

void applyTls(CURL* curl, const HttpTlsSettings& tls)
{
    const long verify = tls.ignoreInvalidCert ? 0L : 1L;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, tls.ignoreInvalidCert ? 0L : 2L);
    if (!tls.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, tls.caFile.c_str());
}

uint32_t errorNumber(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return 12007;
    case CURLE_COULDNT_CONNECT:
        return 12029;
    case CURLE_OPERATION_TIMEDOUT:
        return 12002;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return 12175;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return 12005;
    case CURLE_SEND_ERROR:
        return 12030;
    default:
        return 12152;
    }
}

bool isConnectFailure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return true;
    default:
        return false;
    }
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace kscurl
