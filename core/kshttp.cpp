#include "core/kshttp.h"

#include "core/AppConstants.h"
#include "core/AsciiText.h"
#include "core/CookieJar.h"
#include "core/CurlSupport.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "core/WaitControl.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <cwctype>

struct HttpConnection {
    std::string host;
    uint16_t port = 0;
    CURL* easy = nullptr; // keeps the connection alive between hops
};

struct HttpRequest {
    HttpConnection* connection = nullptr;
    std::string sentHeaders; // the request header block as sent
    std::string rawHeaders;  // the last answer's header block
    std::string body;        // answer bytes, decoded once by GetResponseData
    long status = 0;
    bool received = false;
    bool quietBody = false; // the answer carries credentials: its text stays out of the log
    size_t maxBody = 0;     // the most the answer may hold; 0 for no bound
    bool tooLarge = false;  // the answer passed maxBody and was given up
};

namespace
{

constexpr uint32_t kErrorInvalidUrl = 12005;
constexpr uint32_t kErrorUnsupportedScheme = 12006;
constexpr uint32_t kErrorCannotConnect = 12029;
constexpr uint32_t kErrorRedirectFailed = 12156;
constexpr uint32_t kErrorTimeout = 12002;
// How far libcurl's clock may run ahead of ours when it ends a hop at the
// connect's deadline.
constexpr std::chrono::milliseconds kDeadlineSlack{50};

using kscurl::trim;

// An address for a message: its query (which may carry tickets) left out.
std::wstring withoutQuery(const std::wstring& address)
{
    return address.substr(0, address.find_first_of(L"?#"));
}

// An address as a server wrote it (a Location), for a message
// (Note_address_masking): no user information, no query.
std::wstring addressForMessage(const std::wstring& address)
{
    return withoutQuery(withoutAddressUserInfo(address));
}

std::vector<std::string> headerLines(const std::string& block)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\n', start);
        if (end == std::string::npos)
            end = block.size();
        std::string line = block.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Values of every header `name` (case-insensitive) of a block; the first line
// (status or request line) is not a header.
std::vector<std::string> headerValues(const std::string& block, const std::string& name)
{
    std::vector<std::string> values;
    const auto lines = headerLines(block);
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon != std::string::npos && lowerAscii(trim(lines[i].substr(0, colon))) == lowerAscii(name))
            values.push_back(trim(lines[i].substr(colon + 1)));
    }
    return values;
}

// A header block for the log: cookie values and credentials masked.
std::wstring maskedHeaderBlock(const std::string& block)
{
    std::wstring out;
    for (const auto& line : headerLines(block)) {
        const size_t colon = line.find(':');
        std::wstring text = utf8ToWideLenient(line);
        if (colon != std::string::npos) {
            const std::string name = lowerAscii(trim(line.substr(0, colon)));
            if (name == "set-cookie" || name == "cookie")
                text = utf8ToWideLenient(line.substr(0, colon + 1)) + L" " +
                       maskCookieValues(utf8ToWideLenient(trim(line.substr(colon + 1))));
            else if (name == "authorization" || name == "proxy-authorization")
                text = utf8ToWideLenient(line.substr(0, colon + 1)) + L" ****";
        }
        out += text + L"\r\n";
    }
    // The request line and Location or Referer headers carry single-use
    // tokens in their queries.
    return maskTokensForLog(out);
}

using kscurl::resolveUrl;
using kscurl::splitUrl;
using kscurl::UrlParts;

uint16_t portNumber(const std::wstring& port)
{
    if (port.empty() || port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
        return 0;
    const unsigned long number = std::stoul(port);
    return number > 65535 ? 0 : static_cast<uint16_t>(number);
}

bool equalNoCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// A host name as the cookie rules compare it: lower case, no IPv6 brackets.
std::string cookieHost(const std::wstring& host)
{
    std::string h = lowerAscii(wideToUtf8Lenient(host));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}

std::wstring sizeInWords(size_t bytes)
{
    const size_t mb = size_t(1) << 20;
    return bytes >= mb && bytes % mb == 0 ? std::to_wstring(bytes / mb) + L" MB" : std::to_wstring(bytes) + L" bytes";
}

size_t onBody(char* data, size_t size, size_t count, void* target)
{
    auto* request = static_cast<HttpRequest*>(target);
    const size_t n = size * count;
    if (request->maxBody != 0 && n > request->maxBody - std::min(request->maxBody, request->body.size())) {
        request->tooLarge = true;
        return 0; // libcurl ends the transfer (CURLE_WRITE_ERROR)
    }
    request->body.append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* target)
{
    auto* request = static_cast<HttpRequest*>(target);
    const std::string line(data, size * count);
    if (line.compare(0, 5, "HTTP/") == 0)
        request->rawHeaders.clear(); // a new answer (after 100 Continue, or a proxy's CONNECT answer)
    request->rawHeaders += line;
    return size * count;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* target)
{
    if (type == CURLINFO_HEADER_OUT)
        static_cast<HttpRequest*>(target)->sentHeaders.assign(data, size);
    return 0;
}

// Asked by libcurl while a hop runs (at least once a second): non-zero ends it.
int onProgress(void* control, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<WaitControl*>(control)->shouldStop() ? 1 : 0;
}

// A hop that the connect's wait control stopped, in words.
std::wstring stoppedWaitText(const WaitControl& control, const std::wstring& origin)
{
    if (!control.timedOut)
        return L"the wait for " + origin + L" was cancelled";
    const std::string limit = control.limit ? control.limit : "the login time-out";
    return origin + L" did not answer within " + utf8ToWideLenient(limit);
}

// A send that its own bound (the request time-out) ended, in words.
std::wstring ownTimeoutText(const std::wstring& origin, std::chrono::milliseconds bound)
{
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(bound).count();
    return origin + L" did not send its whole answer within " + std::to_wstring(seconds) +
           L" seconds (the request time-out, httpTimeout); the exchange was given up";
}

} // namespace

// ---------------------------------------------------------------------------
// User agent and the abstract base

std::wstring buildUserAgent(const AppConstants* app)
{
    std::wstring agent = L"Mozilla/5.0 (Windows NT 6.1; Win64; x64) ";
    if (!app)
        agent += L"Unknow/X.X";
    agent += L" Safari/537.36";
    return agent;
}

kshttp::~kshttp() = default;
int32_t kshttp::Initialize()
{
    return KSHTTP_E_FAIL;
}
HttpConnection* kshttp::Connect(const std::wstring&, uint16_t)
{
    return nullptr;
}
int kshttp::SendRequestEx(HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int kshttp::SendRequestEx2(HttpConnection*&, HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int kshttp::SendRequestEx3(HttpExchange&, std::wstring&)
{
    return KSHTTP_E_FAIL;
}
int kshttp::SendRequestEx4(HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int kshttp::SendRequestEx5(HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int kshttp::SendRequestEx6(HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::GetResponseData(HttpRequest*, std::wstring&)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::GetHostPortFromUrl(const std::wstring&, HttpExchange&)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_Request(HttpRequest*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_Host(HttpRequest*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_Response(HttpRequest*, std::wstring*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_Location(HttpRequest*, std::wstring&)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeaderEx(HttpRequest*, uint32_t, std::wstring*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_SetCookie(HttpRequest*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::QueryHeader_HostValue(HttpRequest*, std::wstring&)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::GetStatusCode(HttpRequest*)
{
    return KSHTTP_E_FAIL;
}
int32_t kshttp::GetResponseCookies(std::wstring, std::wstring& out)
{
    out.clear();
    return KSHTTP_E_FAIL;
}
int32_t kshttp::GetRequestCookies(std::wstring, std::wstring& out)
{
    out.clear();
    return KSHTTP_E_FAIL;
}
int32_t kshttp::BoolToStatus(bool)
{
    return KSHTTP_E_FAIL;
}

// ---------------------------------------------------------------------------
// Session, connections and header queries

kshttp_curl::kshttp_curl(AppConstants* app, HttpClientOptions options)
    : app_(app), options_(std::move(options)),
      jar_(options_.cookieStore ? options_.cookieStore : std::make_shared<CookieJar>())
{
}

kshttp_curl::~kshttp_curl() = default;

int32_t kshttp_curl::Initialize()
{
    try {
        kscurl::globalInit();
        userAgent_ = wideToUtf8Lenient(buildUserAgent(app_));
        ProxyInfo proxy;
        getConfiguredProxyInfo(proxy);
        proxy_ = proxy;
        // Note_address_masking: the proxy's credentials stay out of the log.
        KSLOG(TL_INFO,
              L"WinHttpGetIEProxyConfigForCurrentUser fAutoDetect :[%d]   lpszProxy[%ws]   : lpszProxyBypass[%ws]:",
              proxy_.autoDetect, proxyForLog(proxy_.proxy), proxy_.bypassList);
        session_ = true;
        return 0;
    } catch (...) {
        KSLOG(TL_ERROR, L"kshttp_windows::Initialize with Default Proxy failed, Error %u", 0u);
        return KSHTTP_E_FAIL;
    }
}

HttpConnection* kshttp_curl::Connect(const std::wstring& host, uint16_t port)
{
    if (!session_ || host.empty() || port == 0)
        return nullptr;
    CURL* easy = curl_easy_init();
    if (!easy)
        return nullptr;
    auto* connection = new HttpConnection;
    connection->host = wideToUtf8Lenient(host);
    connection->port = port;
    connection->easy = easy;
    return connection;
}

void kshttp_curl::CloseConnection(HttpConnection* connection)
{
    if (!connection)
        return;
    curl_easy_cleanup(connection->easy);
    delete connection;
}

int32_t kshttp_curl::GetResponseData(HttpRequest* request, std::wstring& out)
{
    out.clear();
    if (request && request->received)
        out = utf8ToWideLenient(request->body); // decoded once: a character may span two reads
    KSLOG(TL_INFO, L"GetResponseData: <received> size:%d", static_cast<int>(out.size()));
    if (request && request->quietBody)
        KSLOG(TL_INFO3, L"GetResponseData: <received> (not logged: the answer carries credentials)");
    else
        KSLOGBLOCK(TL_INFO3, L"GetResponseData: <received>", maskTokensForLog(out));
    return 0;
}

int32_t kshttp_curl::GetHostPortFromUrl(const std::wstring& url, HttpExchange& exchange)
{
    if (url.empty()) {
        KSLOG(TL_ERROR, L"GetHostPortFromUrl: Error %u in WinHttpCrackUrl[]", kErrorInvalidUrl);
        return static_cast<int32_t>(kErrorInvalidUrl);
    }
    UrlParts parts;
    const uint32_t result = splitUrl(wideToUtf8Lenient(url), parts);
    if (result == 1) { // a relative location: same host and port
        exchange.relativeUrl = url;
        return 0;
    }
    if (result != 0) {
        KSLOG(TL_ERROR, L"GetHostPortFromUrl: Error %u in WinHttpCrackUrl[%s]", result, maskTokensForLog(url));
        return static_cast<int32_t>(result);
    }
    exchange.host = utf8ToWideLenient(parts.host);
    exchange.port = utf8ToWideLenient(parts.port);
    exchange.hostPort = exchange.host + L":" + exchange.port;
    exchange.relativeUrl = utf8ToWideLenient(parts.path + (parts.fragment.empty() ? "" : "#" + parts.fragment));
    return 0;
}

int32_t kshttp_curl::QueryHeader_Request(HttpRequest* request)
{
    if (!request || request->sentHeaders.empty())
        return 0;
    const std::wstring text = maskedHeaderBlock(request->sentHeaders);
    KSLOG(TL_INFO, L"QueryHeader_Request: Header contents: size:%d", static_cast<int>(request->sentHeaders.size()));
    KSLOGBLOCK(TL_INFO3, L"QueryHeader_Request: Header contents: ", text);
    return 0;
}

int32_t kshttp_curl::QueryHeader_Host(HttpRequest* request)
{
    return QueryHeaderEx(request, HTTP_QUERY_HOST_LEVEL | HTTP_QUERY_FLAG_REQUEST_HEADERS_BIT, nullptr);
}

int32_t kshttp_curl::QueryHeader_Response(HttpRequest* request, std::wstring* out)
{
    if (!request || !request->received || request->rawHeaders.empty())
        return 0;
    if (out)
        *out = utf8ToWideLenient(request->rawHeaders);
    KSLOG(TL_INFO, L"QueryHeader_Response: Header contents: size-%d", static_cast<int>(request->rawHeaders.size()));
    KSLOGBLOCK(TL_INFO3, L"QueryHeader_Response: Header contents: ", maskedHeaderBlock(request->rawHeaders));
    return 0;
}

int32_t kshttp_curl::QueryHeader_Location(HttpRequest* request, std::wstring& out)
{
    return QueryHeaderEx(request, HTTP_QUERY_LOCATION_LEVEL, &out);
}

int32_t kshttp_curl::QueryHeaderEx(HttpRequest* request, uint32_t level, std::wstring* out)
{
    std::vector<std::string> values;
    bool secret = false;
    if (request) {
        const bool ofRequest = (level & HTTP_QUERY_FLAG_REQUEST_HEADERS_BIT) != 0;
        const std::string& block = ofRequest ? request->sentHeaders : request->rawHeaders;
        switch (level & ~static_cast<uint32_t>(HTTP_QUERY_FLAG_REQUEST_HEADERS_BIT)) {
        case HTTP_QUERY_STATUS_CODE_LEVEL:
            if (!ofRequest && request->received)
                values.push_back(std::to_string(request->status));
            break;
        case HTTP_QUERY_RAW_HEADERS_CRLF_LEVEL:
            if (!block.empty())
                values.push_back(block);
            secret = true;
            break;
        case HTTP_QUERY_LOCATION_LEVEL:
            values = headerValues(block, "Location");
            break;
        case HTTP_QUERY_SET_COOKIE_LEVEL:
            values = headerValues(block, "Set-Cookie");
            secret = true;
            break;
        case HTTP_QUERY_HOST_LEVEL:
            values = headerValues(block, "Host");
            break;
        default:
            break;
        }
    }
    if (values.empty()) {
        KSLOG(TL_INFO, L"QueryHeaderEx: Header contents- NO DATA[%08X]:", level);
        return 0;
    }
    const std::wstring value = utf8ToWideLenient(values.front());
    if (out)
        *out = value;
    KSLOG(TL_INFO, L"QueryHeaderEx: Header contents: size:%d", static_cast<int>(value.size()));
    KSLOGBLOCK(TL_INFO3, L"QueryHeaderEx: Header contents: ",
               secret ? maskedHeaderBlock("X\r\nSet-Cookie: " + values.front()) : maskTokensForLog(value));
    return 0;
}

int32_t kshttp_curl::QueryHeader_SetCookie(HttpRequest* request)
{
    return QueryHeaderEx(request, HTTP_QUERY_SET_COOKIE_LEVEL, nullptr);
}

int32_t kshttp_curl::QueryHeader_HostValue(HttpRequest* request, std::wstring& out)
{
    return QueryHeaderEx(request, HTTP_QUERY_HOST_LEVEL | HTTP_QUERY_FLAG_REQUEST_HEADERS_BIT, &out);
}

int32_t kshttp_curl::GetStatusCode(HttpRequest* request)
{
    return request && request->received ? static_cast<int32_t>(request->status) : 0;
}

int32_t kshttp_curl::GetResponseCookies(std::wstring headers, std::wstring& out)
{
    out.clear();
    KSLOG(TL_INFO, L"GetResponseCookies:\n");
    const std::string block = "X\r\n" + wideToUtf8Lenient(headers); // the first line is never a header
    for (const auto& value : headerValues(block, "Set-Cookie")) {
        KSLOGBLOCK(TL_INFO, L"", maskCookieValues(utf8ToWideLenient(value)));
        CookiePair pair;
        std::map<std::string, std::string> attributes;
        if (parseSetCookie(value, pair, attributes))
            out += utf8ToWideLenient(pair.name + "=" + pair.value + ";");
    }
    return 0;
}

int32_t kshttp_curl::GetRequestCookies(std::wstring headers, std::wstring& out)
{
    out.clear();
    const std::string block = "X\r\n" + wideToUtf8Lenient(headers);
    for (const auto& value : headerValues(block, "Cookie")) {
        KSLOGBLOCK(TL_INFO, L"GetRequestCookies: [Cookie]:", maskCookieValues(utf8ToWideLenient(value)));
        for (const auto& pair : cookiePairs(value))
            out += utf8ToWideLenient(pair.name + "=" + pair.value + ";");
    }
    return 0;
}

int32_t kshttp_curl::BoolToStatus(bool flag)
{
    return flag ? 0 : -1;
}

void kshttp_curl::storeSessionCookies(const std::string& host, const std::string& requestPath,
                                      const std::string& rawHeaders)
{
    jar_->store(host, requestPath, headerValues(rawHeaders, "Set-Cookie"));
}

std::string kshttp_curl::sessionCookiesFor(const std::string& host) const
{
    return jar_->cookiesFor(cookieHost(utf8ToWideLenient(host)));
}

// ---------------------------------------------------------------------------
// The send operations: one hop loop, a policy per variant

struct kshttp_curl::SendPolicy {
    const wchar_t* name = L"SendRequestEx"; // log prefix of the status, redirect and error lines
    bool logStatus = true;
    bool qaReferer = true;
    bool runningCookies = false; // one entry, newest hop first (Ex4, Ex6)
    bool exposeRunning = false;  // responseCookies/relativeUrl from all hops (Ex6)
    bool ssi00 = false;          // Oracle E-Business Suite cookie rules (Ex3)
    bool follow401 = false;      // 401 goes back to the last redirect target (Ex5)
};

// What one send carries from hop to hop.
struct kshttp_curl::SendState {
    HttpExchange w; // the exchange as the hops change it; copied back to the caller at the end
    bool secure = false;
    // Cookie texts are sent only to the host they came from.
    std::wstring cookieOrigin;
    std::wstring requestCookiesOrigin;
    std::wstring running;            // cookies of every hop, newest first
    std::wstring rememberedLocation; // the last redirect target (follow401)
    std::wstring lastRedirectPath;
    boost::wregex pfPattern;
    std::wstring failedStep;
    std::wstring failureText; // for the caller: what failed and where
    std::wstring lastTarget;  // path of the hop under way, without its query
    std::string hopPath;      // the same for the cookie rules
    std::wstring hopTarget;   // path and query of the hop under way
    uint32_t lastError = 0;
    bool failed = false;
    bool hopPosted = false; // the hop under way carried a body
    int redirects = 0;
    // The send's own bound (HttpClientOptions::requestTimeout), for a
    // connect without a login time-out.
    std::chrono::steady_clock::time_point deadline;
    std::string proxy; // the proxy of the hop under way (its credentials: never for a message)
    HttpConnection* owned = nullptr;
    std::unique_ptr<HttpRequest> request;
    curl_slist* headers = nullptr;

    void fail(const wchar_t* step, uint32_t error, std::wstring text = std::wstring())
    {
        if (step)
            failedStep = step;
        lastError = error;
        failed = true;
        if (!text.empty())
            failureText = std::move(text);
    }
    // "scheme://host:port" of the hop under way.
    std::wstring origin() const { return std::wstring(secure ? L"https://" : L"http://") + w.host + L":" + w.port; }
};

void kshttp_curl::beginSend(SendState& s, HttpExchange& caller, const SendPolicy& policy)
{
    HttpExchange& w = s.w;
    // At most a year: a clock's count never overflows.
    s.deadline = std::chrono::steady_clock::now() +
                 std::min<std::chrono::milliseconds>(options_.requestTimeout, std::chrono::hours(24 * 365));
    w.url = caller.url;
    if (!caller.host.empty() && !caller.port.empty()) {
        w.host = caller.host;
        w.port = caller.port;
        w.hostPort = caller.hostPort;
    } else {
        // An address that names no http(s) host (a sign-on address mistyped
        // in the data source): nothing is sent, and the failure says which.
        const int32_t unread = GetHostPortFromUrl(w.url, w);
        if (unread != 0 || w.host.empty())
            s.fail(L"WinHttpCrackUrl", unread != 0 ? static_cast<uint32_t>(unread) : kErrorInvalidUrl,
                   L"the address " + addressForMessage(w.url) +
                       (unread == static_cast<int32_t>(kErrorUnsupportedScheme) ? L" is not an http or https address"
                                                                                : L" is not a valid URL") +
                       L"; nothing was sent");
    }
    w.method = caller.method;
    w.responseCookies = caller.responseCookies;
    w.requestCookies = caller.requestCookies;
    w.relativeUrl = caller.relativeUrl;
    w.postData = caller.postData;
    w.cookie = caller.cookie;

    // TLS follows the scheme of the URL; a bare host and port means TLS on 443.
    // A send that goes on from the last hop's host and port keeps that hop's scheme.
    UrlParts start;
    s.secure = splitUrl(wideToUtf8Lenient(w.url), start) == 0 ? start.scheme == "https" : portNumber(w.port) == 443;
    if (!caller.host.empty() && !caller.port.empty() && !caller.scheme.empty())
        s.secure = caller.scheme == L"https";
    // Cookie texts are sent only to the host they came from.
    s.cookieOrigin = w.host;
    s.requestCookiesOrigin = w.host;
    if (policy.ssi00 && !caller.requestCookies.empty())
        caller.sendCookies = true;
    if (policy.runningCookies)
        caller.cookiesPerHop.clear();
    if (policy.follow401)
        s.pfPattern.assign(L"(PF=[^=]*;)",
                           boost::regex::perl | boost::regex::icase | boost::regex::no_mod_m | boost::regex::no_mod_s);
}

void kshttp_curl::closeHop(SendState& s)
{
    s.request.reset();
    curl_slist_free_all(s.headers);
    s.headers = nullptr;
    CloseConnection(s.owned);
    s.owned = nullptr;
}

HttpConnection* kshttp_curl::openHop(SendState& s, const SendPolicy& policy, HttpConnection** heldConnection,
                                     std::string& target)
{
    HttpExchange& w = s.w;
    const uint16_t port = portNumber(w.port);
    KSLOG(TL_INFO, L"http: Connect: %ws, %u", w.host, static_cast<unsigned>(port));
    HttpConnection* connection = nullptr;
    if (heldConnection) {
        if (!*heldConnection)
            *heldConnection = Connect(w.host, port);
        connection = *heldConnection;
    } else {
        connection = s.owned = Connect(w.host, port);
    }
    if (!connection) {
        s.fail(L"Connect", session_ ? kErrorInvalidUrl : kErrorCannotConnect,
               s.origin() + L" could not be reached (no connection could be opened)");
        return nullptr;
    }

    const std::wstring loggedUrl = maskTokensForLog(w.relativeUrl);
    KSLOGBLOCK(TL_INFO3, L"HttpOpen: ",
               L"Method:" + w.method + (w.relativeUrl.empty() ? L"" : L", relativeUrl:" + loggedUrl));
    if (!policy.logStatus && !w.relativeUrl.empty())
        KSLOGBLOCK(TL_INFO3, L"HttpOpen: Method:, relativeUrl:", loggedUrl);
    const std::wstring relative = w.relativeUrl;
    s.lastTarget = withoutQuery(relative);
    if (s.lastTarget.empty() || s.lastTarget.front() != L'/')
        s.lastTarget.insert(0, L"/");
    s.failedStep = L"WinHttpOpenRequest(" + relative + L")";
    w.relativeUrl.clear();
    target = wideToUtf8Lenient(relative);
    if (target.empty() || target.front() != '/')
        target.insert(0, "/");
    s.hopPath = target.substr(0, target.find_first_of("?#"));
    s.hopTarget = utf8ToWideLenient(target.substr(0, target.find('#')));
    if (target.find_first_of(" \r\n") != std::string::npos) {
        s.fail(nullptr, kErrorInvalidUrl,
               L"the address " + s.origin() + maskAddressesForText(relative) + L" is not a valid URL");
        return nullptr;
    }
    return connection;
}

void kshttp_curl::setHopOptions(SendState& s, HttpConnection& connection, const std::string& target)
{
    CURL* easy = connection.easy;
    curl_easy_reset(easy);
    std::string hostText = connection.host;
    if (hostText.find(':') != std::string::npos && hostText.front() != '[')
        hostText = "[" + hostText + "]";
    const std::string url =
        std::string(s.secure ? "https://" : "http://") + hostText + ":" + std::to_string(connection.port) + target;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str()); // libcurl keeps its own copy
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.receiveTimeoutSeconds);
    // Note_wait_control: a sign-on runs inside a connect and counts against
    // its login time-out: the hop ends at the connect's deadline, whatever
    // the server still sends or holds back, and a cancel ends it at once.
    // Without a login time-out the send's own bound ends it.
    WaitControl* control = currentWaitControl();
    auto deadline = s.deadline;
    if (control && control->deadline != std::chrono::steady_clock::time_point())
        deadline = std::min(deadline, control->deadline);
    // Rounded up: libcurl's limit never ends the hop before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    if (control) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, control);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, s.request.get());
    s.request->maxBody = options_.maxAnswerBytes;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, s.request.get());
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, s.request.get());
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L); // feeds onDebug only
    const std::string port = std::to_string(connection.port);
    s.proxy = proxy_.proxyFor(s.secure, connection.host, port);
    if (!kscurl::applyProxy(easy, proxy_, s.secure, connection.host, port))
        KSLOG(TL_ERROR, L"kshttp_curl: the proxy setting [%hs] is not a proxy address; the request fails",
              proxyForLog(s.proxy));
    kscurl::applyTls(easy, options_.tls);
}

void kshttp_curl::addHopHeaders(SendState& s, const HttpExchange& caller, const SendPolicy& policy, bool held,
                                const HttpConnection& connection)
{
    const HttpExchange& w = s.w;
    if (held && !equalNoCase(utf8ToWideLenient(connection.host), w.host) && !w.host.empty())
        s.headers = curl_slist_append(s.headers, ("Host: " + wideToUtf8Lenient(w.host)).c_str());
    s.headers = curl_slist_append(s.headers,
                                  "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8");
    if (policy.qaReferer && app_ && app_->qaSwitch(L"@SSODuo") && !options_.qaRefererUrl.empty())
        // As a browser's policy sends it to another site: no user
        // information, query or fragment.
        s.headers = curl_slist_append(
            s.headers, ("Referer: " + wideToUtf8Lenient(addressForMessage(options_.qaRefererUrl))).c_str());
    s.headers = curl_slist_append(s.headers, "Accept-Language: en-US,en;q=0.8,es;q=0.6");
    s.headers = curl_slist_append(s.headers, "Expect:");

    // One Cookie header: the caller's texts (when asked for and meant for
    // this host), then what the session keeps for the host. A cookie of the
    // caller's texts that the session saw set goes only where the session
    // itself would send it (the suite's SSI00 hand-over of the SSI00 variant
    // aside, which carries that cookie to the BI server on purpose).
    CookieTarget target;
    target.host = cookieHost(w.host);
    target.path = s.hopPath;
    target.https = s.secure;
    std::vector<CookiePair> cookies;
    auto carry = [&](const std::string& text) {
        for (const auto& pair : cookiePairs(text)) {
            if (policy.ssi00 || jar_->mayGoTo(pair.name, pair.value, target))
                cookies.push_back(pair);
            else
                KSLOG(TL_INFO,
                      L"%ws: cookie %hs is not sent to %ws: it was set for another host or path (or for https "
                      L"only)",
                      std::wstring(policy.name), pair.name, s.origin() + s.lastTarget);
        }
    };
    const bool withBody = !w.postData.empty();
    if (caller.sendCookies && !w.cookie.empty() && equalNoCase(s.cookieOrigin, w.host))
        carry(w.cookie);
    if (!withBody && caller.sendCookies && !w.requestCookies.empty() && equalNoCase(s.requestCookiesOrigin, w.host))
        carry(wideToUtf8Lenient(w.requestCookies));
    jar_->addTo(target, cookies);
    if (!cookies.empty()) {
        std::string line = "Cookie: ";
        for (size_t i = 0; i < cookies.size(); ++i)
            line += (i ? "; " : "") + cookies[i].name + "=" + cookies[i].value;
        s.headers = curl_slist_append(s.headers, line.c_str());
    }
}

bool kshttp_curl::performHop(SendState& s, HttpExchange& caller, const SendPolicy& policy, CURL* easy)
{
    HttpExchange& w = s.w;
    const std::string method = w.method.empty() ? std::string("GET") : wideToUtf8Lenient(w.method);
    if (!w.postData.empty()) {
        s.headers = curl_slist_append(s.headers, "Content-Type: application/x-www-form-urlencoded");
        KSLOG(TL_INFO, L"HttpSend-POST: %d", static_cast<int>(w.postData.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.postData.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, w.postData.c_str());
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        s.failedStep = L"WinHttpSendRequest(Form)";
    } else {
        if (method == "HEAD")
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        else if (method != "GET")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        s.failedStep = L"WinHttpSendRequest";
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.headers);

    WaitControl* control = currentWaitControl();
    if (control && control->shouldStop()) {
        // The connect's time is spent (or it was cancelled): nothing more is sent.
        s.fail(L"WinHttpSendRequest", kErrorTimeout, stoppedWaitText(*control, s.origin()));
        return false;
    }
    if (std::chrono::steady_clock::now() >= s.deadline) {
        s.fail(L"WinHttpSendRequest", kErrorTimeout, ownTimeoutText(s.origin(), options_.requestTimeout));
        return false;
    }
    s.hopPosted = !w.postData.empty();
    const CURLcode result = curl_easy_perform(easy);
    w.postData.clear(); // a redirected request carries no body
    HttpRequest* request = s.request.get();
    // A hop that libcurl ended at the connect's deadline was stopped by it,
    // even when its clock ran a moment ahead of ours.
    if (result == CURLE_OPERATION_TIMEDOUT && control && control->deadline != std::chrono::steady_clock::time_point() &&
        std::chrono::steady_clock::now() + kDeadlineSlack >= control->deadline)
        control->timedOut = true;
    if (result != CURLE_OK && control && control->shouldStop()) {
        s.lastError = kErrorTimeout;
        s.fail(L"WinHttpReceiveResponse", kErrorTimeout, stoppedWaitText(*control, s.origin()));
        return false;
    }
    if (result == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() + kDeadlineSlack >= s.deadline) {
        s.lastError = kErrorTimeout;
        s.fail(L"WinHttpReceiveResponse", kErrorTimeout, ownTimeoutText(s.origin(), options_.requestTimeout));
        return false;
    }
    if (result != CURLE_OK && request->tooLarge) {
        s.lastError = kscurl::errorNumber(result);
        s.fail(L"WinHttpReadData", s.lastError,
               L"the answer of " + s.origin() + L" is larger than " + sizeInWords(options_.maxAnswerBytes) +
                   L"; it was given up and its connection closed");
        return false;
    }
    if (result != CURLE_OK) {
        s.lastError = kscurl::errorNumber(result);
        long connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        const std::wstring reason = utf8ToWideLenient(curl_easy_strerror(result));
        long tunnel = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
        if (!s.proxy.empty() && (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT ||
                                 tunnel >= 300 || (result == CURLE_OPERATION_TIMEDOUT && connected == 0))) {
            // The proxy, not the site, could not be reached or refused the
            // tunnel: the message names it (never its credentials).
            const std::wstring proxy = L"the proxy " + utf8ToWideLenient(proxyForLog(s.proxy)) + L" (from " +
                                       utf8ToWideLenient(proxySourceFor(s.secure, s.proxy)) + L")";
            s.fail(L"Connect", s.lastError,
                   tunnel >= 300
                       ? proxy + L" refused the tunnel to " + s.origin() + L" (response " + std::to_wstring(tunnel) +
                             L")"
                       : proxy + L" could not be reached (" + reason + L"); nothing was sent to " + s.origin());
            return false;
        }
        if (kscurl::isConnectFailure(result) || (result == CURLE_OPERATION_TIMEDOUT && connected == 0)) {
            noteTransportFailure();
            s.fail(L"Connect", s.lastError, s.origin() + L" could not be reached (" + reason + L")");
            return false;
        }
        if (request->sentHeaders.empty() || result == CURLE_SEND_ERROR) {
            // TLS refused or the request could not be written
            noteTransportFailure();
            s.fail(nullptr, s.lastError, L"the request to " + s.origin() + L" could not be sent (" + reason + L")");
            return false;
        }
        noteTransportFailure();
        // An answer cut short, a connection closed with no answer or reset:
        // the hop failed at the transport, named with libcurl's reason. It
        // never reads as an answer (a status 0 a sign-on would take for a
        // refusal of the password).
        s.fail(L"WinHttpReceiveResponse", s.lastError,
               L"the answer of " + s.origin() + L" broke off (" + reason + L")");
        return false;
    } else {
        request->received = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &request->status);
    }

    QueryHeader_Request(request);
    QueryHeader_Response(request, &w.responseHeaders);
    w.statusCode = GetStatusCode(request);
    GetResponseData(request, w.responseBody);
    GetResponseCookies(w.responseHeaders, w.responseCookies);
    if (request->received)
        storeSessionCookies(cookieHost(w.host), s.hopPath, request->rawHeaders);
    if (policy.runningCookies)
        s.running = w.responseCookies + s.running;
    else
        caller.cookiesPerHop.push_back(w.responseCookies);
    if (policy.logStatus)
        KSLOG(TL_INFO, std::wstring(policy.name) + L": Status code --> [%d]", w.statusCode);
    return true;
}

bool kshttp_curl::followRedirect(SendState& s, HttpExchange& caller, const SendPolicy& policy,
                                 std::wstring* ssi00Cookie)
{
    HttpExchange& w = s.w;
    // A 307 or 308 keeps the request as it was: a browser follows it for a
    // request without a body like a 302.
    const bool keepsMethod = w.statusCode == 307 || w.statusCode == 308;
    const bool redirect =
        w.statusCode == 301 || w.statusCode == 302 || w.statusCode == 303 || (keepsMethod && !s.hopPosted);
    const bool retry401 = policy.follow401 && w.statusCode == 401;
    if (keepsMethod && s.hopPosted) {
        // A 307 or 308 asks for the same post (the credentials in it) to be
        // made again elsewhere: it is never followed, and the send does not
        // end as if its answer were the page that came back.
        std::wstring location;
        QueryHeader_Location(s.request.get(), location);
        KSLOG(TL_ERROR, L"%ws: a %d redirect of a post is not followed: %ws", std::wstring(policy.name),
              static_cast<int>(w.statusCode), maskTokensForLog(location));
        s.fail(L"Redirect of a post", kErrorRedirectFailed,
               L"the post to " + s.origin() + s.lastTarget + L" was answered with a " + std::to_wstring(w.statusCode) +
                   L" redirect" + (location.empty() ? std::wstring() : L" to " + addressForMessage(location)) +
                   L", which would post the form again there; it was not followed");
        return false;
    }
    if (!redirect && !retry401)
        return false;
    if (++s.redirects > options_.maxRedirects) {
        s.fail(L"Redirect limit", kErrorRedirectFailed,
               L"more than " + std::to_wstring(options_.maxRedirects) + L" redirects, the last from " + s.origin());
        return false;
    }
    const std::wstring answeringHost = w.host;
    std::wstring location;
    QueryHeader_Location(s.request.get(), location);
    if (retry401)
        location = s.rememberedLocation;
    else if (policy.follow401)
        s.rememberedLocation = location;
    if (kscurl::trim(wideToUtf8Lenient(location)).empty()) {
        // A redirect that names no address leads nowhere: its answer is the
        // page, as a browser shows it.
        KSLOG(TL_INFO, L"%ws: a %d answer without a Location: not followed", std::wstring(policy.name),
              static_cast<int>(w.statusCode));
        return false;
    }
    // The Location is read against the address of the page that answered,
    // as a browser reads it; the checks apply to where it leads.
    UrlParts next;
    const bool bareIpv6 = w.host.find(L':') != std::wstring::npos && w.host.front() != L'[';
    const std::wstring pageHost = bareIpv6 ? L"[" + w.host + L"]" : w.host;
    const std::string base =
        wideToUtf8Lenient(std::wstring(s.secure ? L"https://" : L"http://") + pageHost + L":" + w.port + s.hopTarget);
    const uint32_t unreadable = resolveUrl(base, wideToUtf8Lenient(location), next);
    if (unreadable != 0) {
        KSLOG(TL_ERROR, L"%ws: redirect to an address that is not http(s) refused: %ws", std::wstring(policy.name),
              maskTokensForLog(location));
        s.fail(L"Redirect address", unreadable,
               L"the redirect from " + s.origin() + s.lastTarget + L" names no http or https address (" +
                   addressForMessage(location) + L"); it was not followed");
        return false;
    }
    // An https exchange never continues over plain http.
    const bool nextSecure = next.scheme == "https";
    if (s.secure && !nextSecure) {
        KSLOG(TL_ERROR, L"%ws: redirect from https to plain http refused: %ws", std::wstring(policy.name),
              maskTokensForLog(location));
        s.fail(L"Redirect to http", kErrorRedirectFailed,
               L"the redirect from " + s.origin() + s.lastTarget + L" to plain http (" +
                   withoutQuery(utf8ToWideLenient(next.origin() + next.path)) +
                   L") was refused: the sign-on stays on https");
        return false;
    }
    w.host = utf8ToWideLenient(next.host);
    w.port = utf8ToWideLenient(next.port);
    w.hostPort = w.host + L":" + w.port;
    w.relativeUrl = utf8ToWideLenient(next.path);
    s.secure = nextSecure;
    // As browsers and libcurl do: a 303 becomes a GET (but of a HEAD), a 301
    // or 302 only of a POST; every other method is kept.
    const bool toGet = retry401 || (w.statusCode == 303 && w.method != L"HEAD") ||
                       ((w.statusCode == 301 || w.statusCode == 302) && (w.method == L"POST" || s.hopPosted));
    if (toGet || w.method.empty())
        w.method = L"GET";
    if (retry401) {
        w.requestCookies =
            boost::regex_replace(w.requestCookies, s.pfPattern, L"", boost::regex_constants::format_literal) +
            w.responseCookies;
        s.requestCookiesOrigin = answeringHost;
        KSLOG(TL_INFO3, L"SendRequestEx 401: Redirect --> [%ws,%ws,%ws]", w.host, w.port,
              maskTokensForLog(w.relativeUrl));
        caller.sendCookies = true;
        return true;
    }
    w.requestCookies = w.responseCookies;
    s.requestCookiesOrigin = answeringHost;
    if (policy.ssi00 && ssi00Cookie) {
        static const boost::wregex ssiPattern(L"(SSI00[^=]*=[^;]*;)",
                                              boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s);
        boost::wsmatch match;
        if (boost::regex_search(w.requestCookies, match, ssiPattern))
            *ssi00Cookie = match[1].str();
        if (w.requestCookies.find(L"SSI00=") == std::wstring::npos)
            w.requestCookies += *ssi00Cookie;
        // The scheme is the one the next hop uses: a relative Location
        // after an https hop stays https.
        if (!equalNoCase(w.host, caller.host))
            w.url = std::wstring(s.secure ? L"https://" : L"http://") + w.host + L":" + w.port;
    }
    s.lastRedirectPath = w.relativeUrl;
    KSLOG(TL_INFO3, std::wstring(policy.name) + L": Redirect --> [%ws,%ws,%ws]", w.host, w.port,
          maskTokensForLog(w.relativeUrl));
    caller.sendCookies = policy.ssi00;
    return true;
}

int kshttp_curl::finishSend(SendState& s, HttpExchange& caller, const SendPolicy& policy)
{
    const HttpExchange& w = s.w;
    caller.host = w.host;
    caller.port = w.port;
    caller.scheme = s.secure ? L"https" : L"http";
    caller.statusCode = w.statusCode;
    caller.pageTarget = s.hopTarget;
    caller.failure.clear();
    if (s.failed)
        caller.failure = !s.failureText.empty() ? s.failureText : s.origin() + L" failed (" + s.failedStep + L")";
    caller.method = w.method;
    caller.hostPort = w.hostPort;
    caller.responseCookies = w.responseCookies;
    caller.requestCookies = w.requestCookies;
    caller.relativeUrl = w.relativeUrl;
    caller.responseHeaders = w.responseHeaders;
    caller.responseBody = w.responseBody;
    if (policy.ssi00)
        caller.url = w.url;
    if (policy.runningCookies)
        caller.cookiesPerHop.push_back(s.running);
    if (policy.exposeRunning) {
        caller.responseCookies = s.running;
        caller.relativeUrl = s.lastRedirectPath;
    }
    if (s.failed) {
        KSLOG(TL_ERROR, std::wstring(policy.name) + L": Error has occurred. func[%ws] lastError[%x]",
              maskTokensForLog(s.failedStep), s.lastError);
        return -1;
    }
    return 0;
}

int kshttp_curl::sendLoop(HttpExchange& caller, const SendPolicy& policy, HttpConnection** heldConnection,
                          std::wstring* ssi00Cookie)
{
    SendState s;
    beginSend(s, caller, policy);
    try {
        while (!s.failed) {
            closeHop(s);
            std::string target;
            HttpConnection* connection = openHop(s, policy, heldConnection, target);
            if (!connection)
                break;
            s.request = std::make_unique<HttpRequest>();
            // Every hop of a post with a body (the sign-on's form posts carry
            // a password or a single-use token): its answers may repeat them.
            s.request->quietBody = caller.secretAnswers || !caller.postData.empty();
            s.request->connection = connection;
            setHopOptions(s, *connection, target);
            addHopHeaders(s, caller, policy, heldConnection != nullptr, *connection);
            if (!performHop(s, caller, policy, connection->easy))
                break;
            if (!followRedirect(s, caller, policy, ssi00Cookie))
                break;
        }
    } catch (const std::exception& e) {
        s.fail(nullptr, kErrorRedirectFailed, L"the exchange with " + s.origin() + L" failed");
        KSLOG(TL_ERROR, L"%ws: exception %hs", std::wstring(policy.name), std::string(e.what()));
    }
    closeHop(s);
    return finishSend(s, caller, policy);
}

int kshttp_curl::SendRequestEx(HttpExchange& exchange)
{
    return sendLoop(exchange, SendPolicy(), nullptr, nullptr);
}

int kshttp_curl::SendRequestEx2(HttpConnection*& connection, HttpExchange& exchange)
{
    SendPolicy policy;
    policy.qaReferer = false;
    return sendLoop(exchange, policy, &connection, nullptr);
}

int kshttp_curl::SendRequestEx3(HttpExchange& exchange, std::wstring& ssi00Cookie)
{
    SendPolicy policy;
    policy.name = L"SendRequestEx3";
    policy.ssi00 = true;
    return sendLoop(exchange, policy, nullptr, &ssi00Cookie);
}

int kshttp_curl::SendRequestEx4(HttpExchange& exchange)
{
    SendPolicy policy;
    policy.runningCookies = true;
    return sendLoop(exchange, policy, nullptr, nullptr);
}

int kshttp_curl::SendRequestEx5(HttpExchange& exchange)
{
    SendPolicy policy;
    policy.logStatus = false;
    policy.follow401 = true;
    return sendLoop(exchange, policy, nullptr, nullptr);
}

int kshttp_curl::SendRequestEx6(HttpExchange& exchange)
{
    SendPolicy policy;
    policy.runningCookies = true;
    policy.exposeRunning = true;
    return sendLoop(exchange, policy, nullptr, nullptr);
}
