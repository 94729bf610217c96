// HTTP client of the single-sign-on flows: the interface `kshttp` and its
// libcurl implementation `kshttp_curl`.
//
// The flows drive identity-provider pages like a browser: they fill an
// HttpExchange, call one of the SendRequestEx variants, which follow 301/302/
// 303 redirects themselves (libcurl's own redirect handling stays off), and
// read the answer and the cookies back. A session (one kshttp_curl, or all the
// clients sharing one cookie store) keeps the cookies that servers set and
// sends each back as a browser does: to the host that set it (or the hosts of
// the Domain it named), under its Path, and a Secure one over https only. A
// cookie text the caller hands over is held to the same rules for every
// cookie in it that the store saw set.
#pragma once
#include "core/CookieJar.h"
#include "core/HttpExchange.h"
#include "core/ProxyInfo.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class AppConstants;
struct HttpConnection; // one server connection (opaque)
struct HttpRequest;    // one request and its answer (opaque)
typedef void CURL;

constexpr int32_t KSHTTP_E_FAIL = static_cast<int32_t>(0x80004005);

// Header query levels of QueryHeaderEx (the WinHTTP numbers).
enum HttpQueryLevel : uint32_t {
    HTTP_QUERY_STATUS_CODE_LEVEL = 19,
    HTTP_QUERY_RAW_HEADERS_CRLF_LEVEL = 22,
    HTTP_QUERY_LOCATION_LEVEL = 33,
    HTTP_QUERY_SET_COOKIE_LEVEL = 43,
    HTTP_QUERY_HOST_LEVEL = 55,
    HTTP_QUERY_FLAG_REQUEST_HEADERS_BIT = 0x80000000,
};

// "Mozilla/5.0 (Windows NT 6.1; Win64; x64) " + ("Unknow/X.X" when app is null) + " Safari/537.36".
std::wstring buildUserAgent(const AppConstants* app);

// Options of a client; the defaults are what the flows use.
struct HttpClientOptions {
    HttpTlsSettings tls;   // certificates verified unless tls.ignoreInvalidCert
    int maxRedirects = 20; // hops followed by one send; one more fails it
    long connectTimeoutSeconds = 60;
    long receiveTimeoutSeconds = 30; // no byte for this long ends the answer
    // The most one send (every hop of it, its answers whole) may take when
    // the connect sets no earlier deadline (no login time-out): the BI
    // transport's request time-out (httpTimeout), so a site that sends its
    // answer a byte at a time cannot hold a connect without end.
    std::chrono::milliseconds requestTimeout{std::chrono::minutes(5)};
    // The most an answer may hold: sign-on pages are small, and a site (or
    // anything on the way) that sends without end must not fill the client's
    // process. Past it the answer is given up and the send fails.
    size_t maxAnswerBytes = 64u << 20;
    std::wstring qaRefererUrl; // Referer sent in QA mode with "@SSODuo"; empty = none
    // The session's cookie store. Clients given the same store are one
    // browser session (the clients of one sign-on run): every cookie any of
    // them is set goes back, by the rules of RFC 6265, with the requests of
    // all of them, and the caller can tell which host set a cookie. Null: the
    // client keeps a store of its own.
    std::shared_ptr<CookieJar> cookieStore;
    // Set when a send of the client failed at the transport (no connection,
    // the request not sent, an answer cut short, closed or reset); null: not
    // told.
    std::shared_ptr<std::atomic<bool>> transportFailed;
};

class kshttp
{
  public:
    virtual ~kshttp();
    virtual int32_t Initialize();
    virtual HttpConnection* Connect(const std::wstring& host, uint16_t port);
    virtual int SendRequestEx(HttpExchange& exchange);
    virtual int SendRequestEx2(HttpConnection*& connection, HttpExchange& exchange);
    virtual int SendRequestEx3(HttpExchange& exchange, std::wstring& ssi00Cookie);
    virtual int SendRequestEx4(HttpExchange& exchange);
    virtual int SendRequestEx5(HttpExchange& exchange);
    virtual int SendRequestEx6(HttpExchange& exchange);
    virtual int32_t GetResponseData(HttpRequest* request, std::wstring& out);
    virtual int32_t GetHostPortFromUrl(const std::wstring& url, HttpExchange& exchange);
    virtual int32_t QueryHeader_Request(HttpRequest* request);
    virtual int32_t QueryHeader_Host(HttpRequest* request);
    virtual int32_t QueryHeader_Response(HttpRequest* request, std::wstring* out = nullptr);
    virtual int32_t QueryHeader_Location(HttpRequest* request, std::wstring& out);
    virtual int32_t QueryHeaderEx(HttpRequest* request, uint32_t level, std::wstring* out);
    virtual int32_t QueryHeader_SetCookie(HttpRequest* request);
    virtual int32_t QueryHeader_HostValue(HttpRequest* request, std::wstring& out);
    virtual int32_t GetStatusCode(HttpRequest* request);
    virtual int32_t GetResponseCookies(std::wstring headers, std::wstring& out);
    virtual int32_t GetRequestCookies(std::wstring headers, std::wstring& out);
    virtual int32_t BoolToStatus(bool flag);
};

class kshttp_curl : public kshttp
{
  public:
    explicit kshttp_curl(AppConstants* app, HttpClientOptions options = HttpClientOptions());
    ~kshttp_curl() override;
    kshttp_curl(const kshttp_curl&) = delete;
    kshttp_curl& operator=(const kshttp_curl&) = delete;

    int32_t Initialize() override;
    HttpConnection* Connect(const std::wstring& host, uint16_t port) override;
    // Closes a connection returned by Connect (SendRequestEx2 leaves it to the caller).
    void CloseConnection(HttpConnection* connection);

    int SendRequestEx(HttpExchange& exchange) override;
    int SendRequestEx2(HttpConnection*& connection, HttpExchange& exchange) override;
    int SendRequestEx3(HttpExchange& exchange, std::wstring& ssi00Cookie) override;
    int SendRequestEx4(HttpExchange& exchange) override;
    int SendRequestEx5(HttpExchange& exchange) override;
    int SendRequestEx6(HttpExchange& exchange) override;

    int32_t GetResponseData(HttpRequest* request, std::wstring& out) override;
    int32_t GetHostPortFromUrl(const std::wstring& url, HttpExchange& exchange) override;
    int32_t QueryHeader_Request(HttpRequest* request) override;
    int32_t QueryHeader_Host(HttpRequest* request) override;
    int32_t QueryHeader_Response(HttpRequest* request, std::wstring* out = nullptr) override;
    int32_t QueryHeader_Location(HttpRequest* request, std::wstring& out) override;
    int32_t QueryHeaderEx(HttpRequest* request, uint32_t level, std::wstring* out) override;
    int32_t QueryHeader_SetCookie(HttpRequest* request) override;
    int32_t QueryHeader_HostValue(HttpRequest* request, std::wstring& out) override;
    int32_t GetStatusCode(HttpRequest* request) override;
    int32_t GetResponseCookies(std::wstring headers, std::wstring& out) override;
    int32_t GetRequestCookies(std::wstring headers, std::wstring& out) override;
    int32_t BoolToStatus(bool flag) override;

    // The cookies the session keeps for a host ("NAME=value" joined by "; ").
    std::string sessionCookiesFor(const std::string& host) const;
    const ProxyInfo& proxyInfo() const { return proxy_; }

    struct SendPolicy; // what distinguishes the six send variants

  private:
    struct SendState; // what one send carries from hop to hop

    // One send: hops until an answer that is not a redirect (or a 401 the
    // policy follows), a failure or the redirect limit.
    int sendLoop(HttpExchange& caller, const SendPolicy& policy, HttpConnection** heldConnection,
                 std::wstring* ssi00Cookie);
    void beginSend(SendState& state, HttpExchange& caller, const SendPolicy& policy);
    // The hop's connection and request target; null after a failure.
    HttpConnection* openHop(SendState& state, const SendPolicy& policy, HttpConnection** heldConnection,
                            std::string& target);
    void setHopOptions(SendState& state, HttpConnection& connection, const std::string& target);
    void addHopHeaders(SendState& state, const HttpExchange& caller, const SendPolicy& policy, bool held,
                       const HttpConnection& connection);
    // Sends the hop and reads its answer; false after a failure.
    bool performHop(SendState& state, HttpExchange& caller, const SendPolicy& policy, CURL* easy);
    // The redirect policies: true when another hop follows.
    bool followRedirect(SendState& state, HttpExchange& caller, const SendPolicy& policy, std::wstring* ssi00Cookie);
    void closeHop(SendState& state);
    // Copies the exchange back to the caller; 0 or -1.
    int finishSend(SendState& state, HttpExchange& caller, const SendPolicy& policy);
    void storeSessionCookies(const std::string& host, const std::string& requestPath, const std::string& rawHeaders);
    // Tells the owner of the options that a send failed at the transport.
    void noteTransportFailure() const
    {
        if (options_.transportFailed)
            options_.transportFailed->store(true);
    }

    AppConstants* app_;
    HttpClientOptions options_;
    bool session_ = false;
    ProxyInfo proxy_;
    std::string userAgent_;
    std::shared_ptr<CookieJar> jar_;
};

// The flows name the client after the WinHTTP original; on this platform it is
// the libcurl client.
using kshttp_windows = kshttp_curl;
