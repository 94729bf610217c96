// The HTTP layer under the SOAP transport, behind an interface so that tests
// and replay can plug in their own. The production form uses libcurl
// (makeCurlTransport).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Windows HTTP error numbers that the BI client reports for transport failures.
constexpr int kHttpErrorTimeout = 12002;
constexpr int kHttpErrorCannotConnect = 12029;
constexpr int kHttpErrorConnectionLost = 12152;
// The wait for the answer was stopped by the request's wait control (a
// cancel or the query time-out, Note_wait_control in WaitControl.h).
constexpr int kHttpErrorCancelled = 12017;
// The answer was larger than the client takes (HttpClientSettings::maxAnswerBytes).
constexpr int kHttpErrorAnswerTooLarge = 12184;

struct HttpClientSettings {
    std::wstring url; // the BI web-service URL
    // The most one request may wait, counted once for the whole request
    // (connect, send, headers and body; 0: no bound of its own). The
    // request's wait control (a query, connection or login time-out, a
    // cancel) ends it sooner.
    unsigned timeoutSeconds = 300;
    // The most one answer's body may hold: past it the answer is given up
    // (the connection closed) with kHttpErrorAnswerTooLarge.
    uint64_t maxAnswerBytes = uint64_t(256) << 20;
    bool validateCertificates = true;
    int proxyAccessType = -1; // -1 no proxy setting; 0/3 default proxy; 4 automatic discovery
    std::string proxyUrl;     // the user's proxy for this server, when one applies
    std::string proxySource;  // where proxyUrl came from ("https_proxy", ...), for messages
    std::string noProxy;      // the bypass list as libcurl is given it (ProxyInfo::bypassListFor)
    bool useServerCredentials = false;
    std::wstring user;
    std::wstring password;
};

struct HttpPost {
    std::string relativeUri; // "/saw.dll?SoapImpl=..."
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // UTF-8
};

struct HttpAnswer {
    int status = 0;
    std::string reason;   // the status line's reason phrase ("Bad Gateway"), as sent
    std::string location; // the Location header of a redirect (3xx), as sent
    std::string body;     // UTF-8, as received
};

// A failure before an HTTP answer could be had: the Windows HTTP error number
// and the library's text.
struct HttpFailure {
    int code = 0;
    std::string text;
    std::string where; // in words: what failed and where ("connection refused by 127.0.0.1:9704")
};

// The process is exiting. The libcurl transport keeps no thread past the
// request that started it, so nothing waits on the way out; the driver's
// exit path still says so, for any transport that would.
void markHttpTransportsAtExit();

// The body of an answer that is still arriving, read on the caller's thread
// as it comes. Dropping it before its end abandons the answer (the
// connection is closed).
class HttpBodyReader
{
  public:
    virtual ~HttpBodyReader() = default;
    // Up to `max` bytes of the body: more than 0, 0 at its end, or -1 with
    // the failure filled (the connection lost before the body was whole, or
    // the wait stopped by the request's wait control).
    virtual long read(char* into, size_t max, HttpFailure& failure) = 0;
};

// Appends the rest of body to into, read straight into its end; false with
// the failure filled when a read fails.
bool readRestOfBody(HttpBodyReader& body, std::string& into, HttpFailure& failure);

// A reader of a body already received whole.
class HttpBodyInMemory : public HttpBodyReader
{
  public:
    explicit HttpBodyInMemory(std::string body) : body_(std::move(body)) {}
    long read(char* into, size_t max, HttpFailure& failure) override;

  private:
    std::string body_;
    size_t at_ = 0;
};

class HttpTransport
{
  public:
    virtual ~HttpTransport() = default;
    // true with the answer filled, or false with the failure filled.
    virtual bool post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure) = 0;
    // Like post, but true as soon as the status line and headers are in:
    // the answer's status and reason are filled and its body is left to
    // `body`. An error status comes with its body whole (in answer.body) and
    // no reader. This form receives the whole answer first.
    virtual bool postStreaming(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>& body,
                               HttpFailure& failure);
};

using HttpTransportFactory = std::function<std::unique_ptr<HttpTransport>(const HttpClientSettings&)>;

// The libcurl client, the one the BI client uses. Throws only from
// construction (invalid URL). It never follows a redirect (a 3xx answer is
// handed back as it came), opens a connection per request, and bounds every
// answer: its headers, its body (maxAnswerBytes, announced or found so while
// it arrives) and its time (timeoutSeconds as one deadline, and the wait
// control of the calling thread).
std::unique_ptr<HttpTransport> makeCurlTransport(const HttpClientSettings& settings);

// Maps an error of the HTTP library to the Windows HTTP error number.
int mapTransportError(int errorValue, bool timedOut, const std::string& text);

// Where a request goes, host and port carried apart (never a "host:port"
// text read again): the host as an address names it, an IPv6 address in its
// brackets.
struct HostPort {
    std::string host;
    std::string port;
    // "host:port" for a message ("[::1]:9704").
    std::string text() const { return port.empty() ? host : host + ":" + port; }
    bool empty() const { return host.empty(); }
};

// Says in words what failed and where, for the user: `code` is the mapped
// number, `errorValue`/`text` what the HTTP library reported, `where` the
// server's (or proxy's) host and port, `timeoutSeconds` the request time-out (httpTimeout);
// `elapsedSeconds`, when known (not negative), how long the request ran: a
// time-out the system reported before ours says so, and after how long.
std::string describeTransportFailure(int code, int errorValue, const std::string& text, const HostPort& where,
                                     unsigned timeoutSeconds, double elapsedSeconds = -1);

// What fails a request whose answer passed the bound: the server
// ("host:port"), the request ("xmlViewService #fetchNext") and the bound.
std::string describeAnswerTooLarge(const std::string& hostPort, const std::string& request, uint64_t maxAnswerBytes);

// The request in words: the service and the SOAP action of a post
// ("xmlViewService #fetchNext"), or its address when it names none.
std::string requestInWords(const HttpPost& post);

// Host and port of an http(s) URL (the scheme's port when it names none),
// read by kscurl::splitUrl; the URL itself as the host when it is none.
HostPort serverOfUrl(const std::wstring& url);

// serverOfUrl(url).text(): "bi.example:9704", "[::1]:9704".
std::string hostPortOfUrl(const std::wstring& url);

// An HTTP error status in words with where it came from:
// "HTTP 502 Bad Gateway from bi.example:9704".
std::string describeHttpStatus(int status, const std::string& reason, const std::wstring& url);

// Host and port of a proxy address ("http://proxy:3128", "proxy:3128",
// "http://user@proxy") as the transport connects to it
// (kscurl::readProxy: a port written, else kscurl::defaultProxyPort); empty
// when the text is no proxy address.
HostPort proxyHostPort(const std::string& proxyUrl);

// The same for an answer to a request sent through a proxy (proxyUrl, from
// proxySource) in plain HTTP, where the proxy itself may answer: a 407 is
// the proxy's and names it; any other status names the server and the
// proxy it passed. Without a proxy, or over HTTPS (a tunnel the proxy only
// opened), describeHttpStatus.
std::string describeHttpStatusThrough(int status, const std::string& reason, const std::wstring& url,
                                      const std::string& proxyUrl, const std::string& proxySource);

// A redirect answer to a SOAP request in words: the status, where it came
// from and the Location it named, which was not followed.
std::string describeRefusedRedirect(int status, const std::string& reason, const std::string& location,
                                    const std::wstring& url);
