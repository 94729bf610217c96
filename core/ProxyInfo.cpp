#include "core/ProxyInfo.h"

#include "core/AsciiText.h"
#include "core/CurlSupport.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace
{

std::string envFirst(const char* lower, const char* upper)
{
    std::string value = ksplatform::getEnv(lower).value_or("");
    return value.empty() ? ksplatform::getEnv(upper).value_or("") : value;
}

using kscurl::trim;

// no_proxy as libcurl reads it (Note_no_proxy): entries apart by ",", ";"
// or blanks; "*" bypasses everything; a name matches the host itself and
// every name below it (".example.com" and "example.com" alike, a trailing
// "." ignored); an IP address host is matched only by addresses and CIDR
// ranges of its family ("10.0.0.0/8", "fd00::/8"), never by a name. An
// entry may name a port ("bi.corp:9704", "[::1]:8080", "10.1.2.3:80"): it
// then bypasses that port only (libcurl ignores such an entry; a user who
// writes one means it). An IPv6 entry is read with or without brackets.
struct NoProxyEntry {
    std::string name; // lower case, no brackets, no leading or trailing "."; may end in "/bits"
    std::string port; // decimal, empty for every port
};

std::vector<NoProxyEntry> noProxyEntries(const std::string& list)
{
    std::vector<NoProxyEntry> entries;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find_first_of(",; \t", start);
        if (end == std::string::npos)
            end = list.size();
        std::string token = lowerAscii(list.substr(start, end - start));
        start = end + 1;
        if (token.empty())
            continue;
        NoProxyEntry entry;
        if (token.front() == '[') {
            const size_t close = token.find(']');
            if (close == std::string::npos)
                continue;
            entry.name = token.substr(1, close - 1);
            const std::string rest = token.substr(close + 1);
            if (rest.size() > 1 && rest.front() == ':')
                kscurl::readPort(rest.substr(1), entry.port);
            else if (rest.size() > 1 && rest.front() == '/')
                entry.name += rest; // "[fd00::]/8"
        } else if (std::count(token.begin(), token.end(), ':') == 1) {
            const size_t colon = token.find(':');
            std::string port;
            if (!kscurl::readPort(token.substr(colon + 1), port))
                continue; // "host:" or "host:x" names no port: no entry
            entry.name = token.substr(0, colon);
            entry.port = port;
        } else {
            entry.name = token;
        }
        if (!entry.name.empty() && entry.name.front() == '.')
            entry.name.erase(0, 1);
        if (!entry.name.empty() && entry.name.back() == '.')
            entry.name.pop_back();
        if (!entry.name.empty())
            entries.push_back(entry);
    }
    return entries;
}

std::string withoutBrackets(const std::string& host)
{
    return host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
}

// An address in the CIDR range "network/bits" (or equal to "network"),
// both of one family.
bool inRange(const std::string& entry, int family, const unsigned char* address)
{
    const size_t slash = entry.find('/');
    const std::string network = entry.substr(0, slash);
    const int width = family == AF_INET ? 32 : 128;
    int bits = width;
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(digits);
        if (bits == 0)
            bits = width; // as libcurl reads "/0"
        if (bits > width)
            return false;
    }
    unsigned char check[16] = {0};
    if (inet_pton(family, network.c_str(), check) != 1)
        return false;
    const int whole = bits / 8, rest = bits % 8;
    if (std::memcmp(address, check, static_cast<size_t>(whole)) != 0)
        return false;
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address[whole] & mask) == (check[whole] & mask);
}

bool bypassed(const std::string& bypassList, const std::string& hostIn, const std::string& port)
{
    std::string host = withoutBrackets(lowerAscii(kscurl::trim(hostIn)));
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    unsigned char address[16] = {0};
    int family = 0;
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), address) == 1)
        family = AF_INET6;
    for (const NoProxyEntry& entry : noProxyEntries(bypassList)) {
        if (entry.name == "*")
            return true;
        if (!entry.port.empty() && entry.port != port)
            continue;
        if (family != 0) {
            if (inRange(entry.name, family, address))
                return true;
            continue;
        }
        if (host == entry.name)
            return true;
        if (host.size() > entry.name.size() &&
            host.compare(host.size() - entry.name.size(), entry.name.size(), entry.name) == 0 &&
            host[host.size() - entry.name.size() - 1] == '.')
            return true;
    }
    return false;
}

// What one exchange has received so far, and its bound.
struct Received {
    std::string* body;
    uint64_t bound;
    uint64_t headerBytes = 0;
    bool tooLarge = false;
};

size_t takeBody(char* data, size_t size, size_t count, void* target)
{
    auto* r = static_cast<Received*>(target);
    const size_t n = size * count;
    if (r->body->size() + r->headerBytes + n > r->bound) {
        r->tooLarge = true;
        return 0; // ends the transfer: not a byte past the bound is kept
    }
    r->body->append(data, n);
    return n;
}

size_t countHeader(char*, size_t size, size_t count, void* target)
{
    auto* r = static_cast<Received*>(target);
    const size_t n = size * count;
    r->headerBytes += n;
    if (r->headerBytes > r->bound) {
        r->tooLarge = true;
        return 0;
    }
    return n;
}

std::string inKB(uint64_t bytes)
{
    return std::to_string((bytes + 1023) / 1024) + " KB";
}

} // namespace

namespace
{

// The items of a proxy setting: one proxy for every scheme (name empty), or
// the Windows list form "http=<proxy>;https=<proxy>" (what
// getConfiguredProxyInfo writes when the two differ), read as a list only
// when it begins with "http=" or "https=" (no proxy address can: a scheme
// or host holds no "="), an item ending only where the next "http=" or
// "https=" begins, so a password may hold ";" or "=".
std::vector<std::pair<std::string, std::string>> proxyListItems(const std::string& setting)
{
    std::vector<std::pair<std::string, std::string>> items;
    auto nameAt = [&](size_t at) -> std::string {
        for (const char* name : {"http=", "https="})
            if (lowerAscii(setting.substr(at, std::strlen(name))) == name)
                return std::string(name, std::strlen(name) - 1);
        return std::string();
    };
    const size_t first = setting.find_first_not_of(" \t");
    if (first == std::string::npos || nameAt(first).empty()) {
        items.emplace_back(std::string(), setting);
        return items;
    }
    size_t at = first;
    while (at < setting.size()) {
        const std::string name = nameAt(at);
        const size_t from = at + name.size() + 1;
        size_t end = from;
        for (;;) {
            end = setting.find(';', end);
            if (end == std::string::npos) {
                end = setting.size();
                break;
            }
            const size_t next = setting.find_first_not_of(" \t", end + 1);
            if (next == std::string::npos || !nameAt(next).empty())
                break;
            ++end;
        }
        items.emplace_back(name, setting.substr(from, end - from));
        at = setting.find_first_not_of(" \t", end + 1);
        if (at == std::string::npos)
            break;
    }
    return items;
}

} // namespace

std::string ProxyInfo::proxyFor(bool secure, const std::string& host, const std::string& port) const
{
    if (accessType != PROXY_ACCESS_NAMED || proxy.empty())
        return {};
    if (bypassed(wideToUtf8Lenient(bypassList), host, port))
        return {};
    for (const auto& [name, url] : proxyListItems(wideToUtf8Lenient(proxy)))
        if (name.empty() || name == (secure ? "https" : "http"))
            return trim(url);
    return {};
}

std::string ProxyInfo::bypassListFor(const std::string& port) const
{
    std::string list;
    for (const NoProxyEntry& entry : noProxyEntries(wideToUtf8Lenient(bypassList))) {
        if (entry.name == "*")
            return "*";
        if (entry.port.empty() || entry.port == port)
            list += (list.empty() ? "" : ",") + entry.name;
    }
    return list;
}

std::string proxyForLog(const std::string& proxy)
{
    std::string out;
    for (const auto& [name, url] : proxyListItems(proxy)) {
        if (!out.empty())
            out += ';';
        out += (name.empty() ? std::string() : name + "=") + kscurl::proxyWithoutUserInfo(url);
    }
    return out;
}

std::wstring proxyForLog(const std::wstring& proxy)
{
    return utf8ToWideLenient(proxyForLog(wideToUtf8Lenient(proxy)));
}

std::string proxySourceFor(bool secure, const std::string& proxyUrl)
{
    const char* const secureOrder[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",   "http_proxy",  "HTTP_PROXY"};
    const char* const plainOrder[] = {"http_proxy", "HTTP_PROXY",  "all_proxy",
                                      "ALL_PROXY",  "https_proxy", "HTTPS_PROXY"};
    for (const char* name : secure ? secureOrder : plainOrder)
        if (!proxyUrl.empty() && trim(ksplatform::getEnv(name).value_or("")) == proxyUrl)
            return name;
    return "the proxy settings";
}

int getConfiguredProxyInfo(ProxyInfo& info)
{
    // As libcurl reads them: all_proxy (or ALL_PROXY) stands for a scheme
    // that has no proxy of its own.
    const std::string all = trim(envFirst("all_proxy", "ALL_PROXY"));
    std::string http = trim(envFirst("http_proxy", "HTTP_PROXY"));
    std::string https = trim(envFirst("https_proxy", "HTTPS_PROXY"));
    if (http.empty())
        http = all;
    if (https.empty())
        https = all;
    const std::string noProxy = trim(envFirst("no_proxy", "NO_PROXY"));
    if (!http.empty() || !https.empty()) {
        info.accessType = PROXY_ACCESS_NAMED;
        if (https.empty() || http == https)
            info.proxy = utf8ToWideLenient(http.empty() ? https : http);
        else if (http.empty())
            info.proxy = utf8ToWideLenient("https=" + https);
        else
            info.proxy = utf8ToWideLenient("http=" + http + ";https=" + https);
        if (!noProxy.empty())
            info.bypassList = utf8ToWideLenient(noProxy);
        KSLOG(TL_INFO, L"getConfiguredProxyInfo->For current user AutoDetect:[%d], proxy:[%ws], bypassList:[%ws]", 0,
              proxyForLog(info.proxy), info.bypassList);
        return 0;
    }
    KSLOG(TL_INFO, L"getConfiguredProxyInfo->For current user AutoDetect:[%d]", 0);
    return 0;
}

// True when a transfer through a proxy ended at the proxy: its name not
// found, no connection to it, or its refusal of the tunnel.
static bool proxyFailed(CURL* c, CURLcode code)
{
    long tunnel = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || tunnel >= 300;
}

// Progress callback: a non-zero answer aborts the transfer. libcurl calls it
// at least about once a second, also while nothing arrives.
static int stopWhenCancelled(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

HttpGetAnswer httpExchange(const HttpCall& call)
{
    HttpGetAnswer answer;
    // Note_address_masking: the address as a message shows it.
    const std::string shown = maskAddressesForText(call.url);
    kscurl::globalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        answer.failure = shown + ": no HTTP client";
        return answer;
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const std::string& line : call.headers)
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    // Neither a wait for "100 Continue" nor a connection kept for later.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    const long deadlineMs = static_cast<long>(std::max<int64_t>(1, call.deadline.count()));
    Received received{&answer.body, std::max<uint64_t>(call.maxAnswerBytes, 1)};
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    // Only the scheme asked for: an https call never goes out in clear.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, call.secure ? "https" : "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, call.userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // One deadline for the whole exchange; the connect has its own, shorter
    // one inside it.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadlineMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(deadlineMs, 60000L));
    // An announced length past the bound is refused before a byte of the body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(received.bound));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, countHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    if (call.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    if (call.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopWhenCancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(call.cancel));
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    kscurl::UrlParts target;
    const std::string port = kscurl::splitUrl(call.url, target) == 0 ? target.port : std::string();
    const std::string proxy = call.proxy.proxyFor(call.secure, call.host, port);
    if (!kscurl::applyProxy(c, call.proxy, call.secure, call.host, port)) {
        answer.failure = shown + ": the proxy " + proxyForLog(proxy) + " (from " + proxySourceFor(call.secure, proxy) +
                         ") is not a proxy address; nothing was sent";
        return answer;
    }
    kscurl::applyTls(c, call.tls);
    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        std::string().swap(answer.body);
        if (received.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            answer.tooLarge = true;
            answer.failure = shown + ": the answer is larger than " + inKB(received.bound) +
                             "; it was given up and the connection closed";
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            answer.timedOut = true;
            answer.failure = shown + ": no whole answer within " + std::to_string((deadlineMs + 999) / 1000) +
                             " seconds; the exchange was given up (" +
                             (errorText[0] ? errorText : curl_easy_strerror(code)) + ")";
        } else if (!proxy.empty() && proxyFailed(c, code)) {
            // The proxy, not the server, could not be reached or refused
            // the tunnel: said so, naming it.
            long tunnel = 0;
            curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel);
            const std::string named =
                "the proxy " + proxyForLog(proxy) + " (from " + proxySourceFor(call.secure, proxy) + ")";
            answer.failure = tunnel >= 300
                                 ? shown + ": " + named + " refused the tunnel (response " + std::to_string(tunnel) +
                                       "); nothing was sent"
                                 : shown + ": " + named + " could not be reached (" +
                                       (errorText[0] ? errorText : curl_easy_strerror(code)) + "); nothing was sent";
        } else if (code == CURLE_ABORTED_BY_CALLBACK) {
            answer.failure = shown + ": stopped before the answer was whole";
        } else {
            answer.failure = shown + ": " + (errorText[0] ? errorText : curl_easy_strerror(code));
        }
        return answer;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.answered = true;
    return answer;
}

HttpGetAnswer httpGet(const std::string& url, const std::string& host, const ProxyInfo& proxy, bool secure,
                      const HttpTlsSettings& tls, const std::atomic<bool>* cancel, const HttpCall* limits)
{
    HttpCall call = limits ? *limits : HttpCall();
    call.method = "GET";
    call.url = url;
    call.host = host;
    call.proxy = proxy;
    call.secure = secure;
    call.tls = tls;
    call.cancel = cancel;
    return httpExchange(call);
}

HttpGetAnswer httpGetAt(const std::wstring& host, int32_t port, const std::wstring& path, const ProxyInfo& proxy,
                        bool secure, const HttpTlsSettings& tls, const std::atomic<bool>* cancel,
                        const HttpCall* limits)
{
    const std::string hostA = wideToUtf8Lenient(host);
    const std::string url =
        std::string(secure ? "https://" : "http://") + hostA + ":" + std::to_string(port) + wideToUtf8Lenient(path);
    return httpGet(url, hostA, proxy, secure, tls, cancel, limits);
}

bool httpGetText(const std::wstring& host, const std::wstring& path, int32_t port, std::wstring& out, ProxyInfo proxy,
                 bool secure, const HttpTlsSettings& tls, const std::atomic<bool>* cancel, const HttpCall* limits)
{
    out.clear();
    try {
        if (port == 0)
            port = secure ? 443 : 80;
        const std::wstring rooted = !path.empty() && path.front() == L'/' ? path : L"/" + path;
        const HttpGetAnswer answer = httpGetAt(host, port, rooted, proxy, secure, tls, cancel, limits);
        if (!answer.answered)
            KSLOG(TL_INFO, L"httpGetText: %hs", answer.failure);
        if (!answer.answered || answer.status < 200 || answer.status > 299)
            return false;
        out = utf8ToWideLenient(answer.body);
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}

bool isHostReachable(const std::wstring& urlOrHost, const HttpTlsSettings& tls)
{
    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);
    // Only the host (and a port, when one is written) names the server; a
    // path after it is not part of the host name. Asked over https, on 443
    // unless a port is written.
    kscurl::UrlParts parts;
    bool portWritten = false;
    if (kscurl::readServerName(wideToUtf8Lenient(urlOrHost), parts, &portWritten) != 0)
        return false;
    const std::wstring host = utf8ToWideLenient(parts.host);
    const int32_t port = portWritten ? std::stoi(parts.port) : 443;
    // Any answer, whatever its status, shows the host is there: a mail host
    // may well answer its root with a redirect, 401 or 404.
    try {
        const HttpGetAnswer answer = httpGetAt(host, port, L"/", proxy, true, tls, nullptr);
        if (!answer.answered)
            KSLOG(TL_INFO, L"isHostReachable: no answer from %hs", answer.failure);
        return answer.answered;
    } catch (...) {
        return false;
    }
}
