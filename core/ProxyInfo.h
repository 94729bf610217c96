// The user's proxy settings and the plain HTTP GET used by the configuration
// dialogs (update check, diagnostics probes, reachability of the mail service).
//
// On Linux the user's Internet proxy settings are the conventional environment
// variables http_proxy / https_proxy / no_proxy (or their upper-case forms).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Access types, with the values WinHTTP gives them (kept because settings and
// logs carry the numbers).
enum ProxyAccessType : int32_t {
    PROXY_ACCESS_DEFAULT = 0,   // no proxy configured: connect directly
    PROXY_ACCESS_NAMED = 3,     // `proxy` names the proxy server(s)
    PROXY_ACCESS_AUTOMATIC = 4, // automatic discovery (never chosen on Linux)
};

struct ProxyInfo {
    int32_t accessType = PROXY_ACCESS_DEFAULT;
    int32_t autoDetect = 0;
    // One proxy URL, or "http=<url>;https=<url>" when the two schemes use different ones.
    std::wstring proxy;
    std::wstring unused1;
    // Comma-separated host names/suffixes that bypass the proxy (no_proxy).
    std::wstring bypassList;
    std::wstring unused2;
    std::wstring unused3;

    // The proxy URL for a request of the given scheme to host (and port,
    // decimal), empty when none applies (no named proxy, or the bypass list
    // names the host, as libcurl reads it: Note_no_proxy in ProxyInfo.cpp).
    std::string proxyFor(bool secure, const std::string& host, const std::string& port = std::string()) const;
    // The bypass list as libcurl is given it (CURLOPT_NOPROXY) for a request
    // to `port`: an entry naming another port left out, one naming this
    // port without it, IPv6 entries without brackets.
    std::string bypassListFor(const std::string& port) const;
};

// Where the proxy URL of a request came from, in words for messages: the
// environment variable that holds it ("https_proxy", "HTTP_PROXY", ...), or
// "the proxy settings" when none of them does.
std::string proxySourceFor(bool secure, const std::string& proxyUrl);

// A proxy setting ("http://user:pw@host:3128", or "http=<url>;https=<url>")
// for a log line or a message: the user information of every URL in it left
// out ("http://host:3128"), so that proxy credentials appear nowhere.
std::wstring proxyForLog(const std::wstring& proxy);
std::string proxyForLog(const std::string& proxy);

// TLS policy of a client: certificates are verified unless ignoreInvalidCert
// is set; caFile adds a trusted CA bundle (PEM) to the system's.
struct HttpTlsSettings {
    bool ignoreInvalidCert = false;
    std::string caFile;
};

// Fills `info` from http_proxy/https_proxy/no_proxy. Returns 0 (the
// environment can always be read); an empty environment leaves `info` alone.
int getConfiguredProxyInfo(ProxyInfo& info);

// What one exchange brought back: `answered` when the server sent a whole
// answer of any status (then `status` and the raw `body`), else `failure`
// says why (the URL and what went wrong: the transfer error, the deadline,
// the size bound).
struct HttpGetAnswer {
    bool answered = false;
    long status = 0;
    std::string body;
    std::string failure;
    bool timedOut = false; // the exchange's deadline passed before the answer was whole
    bool tooLarge = false; // the answer passed maxAnswerBytes: given up, the connection closed
};

// One HTTP exchange of the configuration program and the failure mail. The
// deadline is one bound for all of it (name lookup, connect, TLS, sending,
// headers and body), not a timer that restarts with every byte; the answer
// (headers and body) is never held past maxAnswerBytes. A redirect is
// handed back as it came, never followed.
struct HttpCall {
    std::string method = "GET";
    std::string url;  // absolute http(s) URL
    std::string host; // the URL's host (for the proxy bypass list)
    bool secure = true;
    std::vector<std::string> headers; // "Name: value" lines
    std::string body;                 // sent when the method is not GET
    ProxyInfo proxy;
    HttpTlsSettings tls;
    std::chrono::milliseconds deadline{std::chrono::seconds(120)};
    uint64_t maxAnswerBytes = uint64_t(16) << 20;
    const std::atomic<bool>* cancel = nullptr; // set: the exchange ends early
    std::string userAgent = "Mozilla/5.0 Firefox/9.0";
};

HttpGetAnswer httpExchange(const HttpCall& call);

// One GET of `url` (whose host is `host`) through the proxy of `proxy` with the
// TLS policy `tls`; a set `cancel` flag ends it early. Bounded by the
// defaults of HttpCall, or by `limits` when given (its url, host, proxy,
// secure, tls and cancel are taken from the other arguments).
HttpGetAnswer httpGet(const std::string& url, const std::string& host, const ProxyInfo& proxy, bool secure,
                      const HttpTlsSettings& tls, const std::atomic<bool>* cancel, const HttpCall* limits = nullptr);

// The GET of http(s)://host:port followed by `path` as given.
HttpGetAnswer httpGetAt(const std::wstring& host, int32_t port, const std::wstring& path, const ProxyInfo& proxy,
                        bool secure, const HttpTlsSettings& tls, const std::atomic<bool>* cancel,
                        const HttpCall* limits = nullptr);

// GET http(s)://host:port/path through the proxy of `proxy`. Port 0 means 443
// (secure) or 80. Returns true when a 2xx answer arrived and its body was read;
// `out` gets the body decoded from UTF-8 (empty on failure). A set `cancel`
// flag ends the request early (a dialog closing under its worker).
bool httpGetText(const std::wstring& host, const std::wstring& path, int32_t port, std::wstring& out, ProxyInfo proxy,
                 bool secure, const HttpTlsSettings& tls = HttpTlsSettings(), const std::atomic<bool>* cancel = nullptr,
                 const HttpCall* limits = nullptr);

// True when an HTTPS GET of the root of `urlOrHost` (a leading "http://" or
// "https://" is removed; a port written after the host is used, 443 otherwise)
// brings back an HTTP answer of any status.
bool isHostReachable(const std::wstring& urlOrHost, const HttpTlsSettings& tls = HttpTlsSettings());
