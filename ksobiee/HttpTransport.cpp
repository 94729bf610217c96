#include "ksobiee/HttpTransport.h"

#include "core/AsciiText.h"
#include "core/TextHelpers.h"
#include "ksobiee/WaitControl.h"

#include <cpprest/http_client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<bool> transportsAtExit{false};
} // namespace

void markHttpTransportsAtExit()
{
    transportsAtExit.store(true);
}

int mapTransportError(int errorValue, bool timedOut, const std::string& text)
{
    if (timedOut || errorValue == ETIMEDOUT)
        return kHttpErrorTimeout;
    switch (errorValue) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
        return kHttpErrorCannotConnect;
    default:
        break;
    }
    // The asio client words its connect-phase failures (resolution, connect,
    // TLS handshake) this way; everything else happened after the request
    // went out.
    if (text.find("Failed to connect") != std::string::npos || text.find("resolv") != std::string::npos ||
        text.find("handshake") != std::string::npos || text.find("certificate") != std::string::npos)
        return kHttpErrorCannotConnect;
    return kHttpErrorConnectionLost;
}

namespace
{

bool mentions(const std::string& text, const char* part)
{
    return lowerAscii(text).find(part) != std::string::npos;
}

std::string timeoutInWords(unsigned seconds)
{
    if (seconds >= 60 && seconds % 60 == 0) {
        const unsigned minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// "host:port" of a URL, or the URL itself when it does not parse.
std::string hostPortOf(const std::wstring& url)
{
    try {
        const web::uri uri(utility::conversions::to_string_t(wideToUtf8Lenient(url)));
        const int port = uri.port() > 0 ? uri.port() : (uri.scheme() == "https" ? 443 : 80);
        return uri.host() + ":" + std::to_string(port);
    } catch (const std::exception&) {
        return wideToUtf8Lenient(url);
    }
}

// The REST library reports every failed connect as "no route to host". A
// plain connect to the same address tells the user what really happened:
// the errno of that attempt, 0 when it now succeeds or says nothing.
int probeConnect(const std::string& hostPort)
{
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return 0;
    std::string host = hostPort.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), hostPort.substr(colon + 1).c_str(), &hints, &found) != 0 || !found)
        return 0;
    int result = 0;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            result = errno;
            if (result == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                result = poll(&p, 1, 3000) == 1 ? 0 : ETIMEDOUT;
                if (result == 0) {
                    socklen_t length = sizeof(result);
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                        result = 0;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return result;
}

} // namespace

long HttpBodyInMemory::read(char* into, size_t max, HttpFailure&)
{
    const size_t n = std::min(max, body_.size() - at_);
    std::memcpy(into, body_.data() + at_, n);
    at_ += n;
    if (at_ == body_.size())
        std::string().swap(body_), at_ = 0;
    return static_cast<long>(n);
}

bool HttpTransport::postStreaming(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>& body,
                                  HttpFailure& failure)
{
    body.reset();
    if (!post(request, answer, failure))
        return false;
    if (answer.status == 200) {
        body = std::make_unique<HttpBodyInMemory>(std::move(answer.body));
        answer.body.clear();
    }
    return true;
}

std::string hostPortOfUrl(const std::wstring& url)
{
    return hostPortOf(url);
}

std::string describeHttpStatus(int status, const std::string& reason, const std::wstring& url)
{
    std::string words = reason;
    // A reason phrase is the server's own text: only its printable ASCII is
    // kept, and a missing one is left out.
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](char c) {
                                   return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
                               }),
                words.end());
    if (words.size() > 80)
        words.resize(80);
    return "HTTP " + std::to_string(status) + (words.empty() ? std::string() : " " + words) + " from " +
           hostPortOf(url);
}

std::string describeTransportFailure(int code, int errorValue, const std::string& text, const std::string& hostPort,
                                     unsigned timeoutSeconds)
{
    if (code == kHttpErrorTimeout)
        return "no answer from " + hostPort + " within " + timeoutInWords(timeoutSeconds) + " (httpTimeout)";
    if (mentions(text, "error resolving") || mentions(text, "not known") || mentions(text, "host not found")) {
        const size_t colon = hostPort.rfind(':');
        return "host name " + hostPort.substr(0, colon) + " not found";
    }
    if (code == kHttpErrorCannotConnect && mentions(text, "failed to connect")) {
        const int seen = errorValue == ECONNREFUSED ? ECONNREFUSED : probeConnect(hostPort);
        if (seen == ECONNREFUSED)
            return "connection refused by " + hostPort;
        if (seen == ETIMEDOUT)
            return "no answer from " + hostPort + " to the connection request";
        if (seen == EHOSTUNREACH || seen == ENETUNREACH)
            return hostPort + " cannot be reached from this machine";
        return "cannot connect to " + hostPort;
    }
    if (errorValue == ECONNREFUSED || mentions(text, "refused"))
        return "connection refused by " + hostPort;
    if (mentions(text, "certificate") || mentions(text, "handshake") || mentions(text, "ssl") || mentions(text, "tls"))
        return "TLS: certificate of " + hostPort +
               " not trusted or TLS handshake failed (set IgnoreInvalidCert=1 only for a test server)";
    if (errorValue == EHOSTUNREACH || errorValue == ENETUNREACH)
        return hostPort + " cannot be reached from this machine";
    if (code == kHttpErrorCannotConnect)
        return "cannot connect to " + hostPort;
    return "the connection to " + hostPort + " was lost before the answer was complete";
}

namespace
{

using namespace web::http;
using namespace web::http::client;

// Waits for a task of the REST library on the caller's thread: back as soon
// as it is done, and every 20 ms asking the thread's wait control (if any)
// whether to stop. False when the control said stop first.
template <class T> bool waitForTask(const pplx::task<T>& task, WaitControl* control)
{
    if (!control) {
        task.wait();
        return true;
    }
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    task.then([signal](pplx::task<T> done) {
        // Its failure counts as seen here: the library ends the process for
        // a failed task nobody looked at, and a wait given up looks no more.
        try {
            done.wait();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(signal->m);
        signal->done = true;
        signal->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(signal->m);
    while (!signal->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return signal->done; }))
        if (control->shouldStop())
            return false;
    return true;
}

// What the wait control's stop means for the user.
void describeStoppedWait(const WaitControl& control, const std::string& hostPort, HttpFailure& failure)
{
    failure.code = kHttpErrorCancelled;
    failure.text = control.timedOut ? "query time-out expired" : "cancelled";
    failure.where = control.timedOut ? "no answer from " + hostPort + " within the query time-out"
                                     : "the wait for the answer from " + hostPort + " was cancelled";
}

// What a failure message needs to say where it happened.
struct FailureContext {
    std::string hostPort;
    std::string proxyHostPort; // empty without a proxy
    std::string proxySource;
    unsigned timeoutSeconds = 0;
};

// Through a proxy, a failure to connect is the proxy's: the BI server is
// only ever reached through it. The message names the proxy and where its
// address came from.
void describeProxyFailure(const FailureContext& where, HttpFailure& failure, int errorValue)
{
    const std::string via = " (the proxy from " + where.proxySource + ", for " + where.hostPort + ")";
    const std::string text = lowerAscii(failure.text);
    const size_t answered = text.find("expected a 200 response from proxy, received: ");
    if (answered != std::string::npos) {
        failure.code = kHttpErrorCannotConnect;
        failure.where = "the proxy " + where.proxyHostPort + " refused to open a tunnel: HTTP " +
                        failure.text.substr(answered + 46) + via;
    } else if (failure.code == kHttpErrorCannotConnect || mentions(text, "resolv")) {
        failure.where = describeTransportFailure(failure.code, errorValue, failure.text, where.proxyHostPort,
                                                 where.timeoutSeconds) +
                        via;
    }
}

// A failure the REST library reported, in the Windows number and in words.
void describeException(const FailureContext& where, const std::exception& e, HttpFailure& failure)
{
    if (const auto* http = dynamic_cast<const http_exception*>(&e)) {
        const std::error_code ec = http->error_code();
        const bool timedOut = ec == std::errc::timed_out;
        failure.code = mapTransportError(ec.value(), timedOut, e.what());
        failure.text = e.what();
        failure.where = describeTransportFailure(failure.code, ec.value(), failure.text + " " + ec.message(),
                                                 where.hostPort, where.timeoutSeconds);
        if (!where.proxyHostPort.empty())
            describeProxyFailure(where, failure, ec.value());
        return;
    }
    failure.code = kHttpErrorConnectionLost;
    failure.text = e.what();
    failure.where = describeTransportFailure(failure.code, 0, failure.text, where.hostPort, where.timeoutSeconds);
}

// The body of a 200 answer, read as it arrives. It holds the request's
// client, so the connection lives until the body has been read or the
// reader is dropped (which cancels the request and closes it).
class CpprestBody : public HttpBodyReader
{
  public:
    CpprestBody(std::unique_ptr<http_client> client, http_response response, pplx::cancellation_token_source stop,
                FailureContext where)
        : client_(std::move(client)), response_(std::move(response)), stop_(std::move(stop)),
          in_(response_.body().streambuf()), where_(std::move(where)), piece_(std::make_shared<std::vector<uint8_t>>())
    {
    }

    ~CpprestBody() override
    {
        // At process exit the library's threads may be gone: nothing is
        // waited for then, and the client is left to the operating system.
        if (transportsAtExit.load()) {
            (void)client_.release();
            return;
        }
        if (!finished_)
            abandon();
    }

    long read(char* into, size_t max, HttpFailure& failure) override
    {
        if (finished_ || max == 0)
            return 0;
        try {
            // What has arrived is taken at once: the library completes a
            // read it can satisfy within the call, so it goes straight into
            // the caller's buffer.
            const size_t available = in_.in_avail();
            if (available > 0) {
                const size_t got = in_.getn(reinterpret_cast<uint8_t*>(into), std::min(max, available)).get();
                if (got > 0)
                    return static_cast<long>(got);
            }
            // With nothing there, the wait is for a first few kilobytes, so
            // rows are handed on as soon as they come rather than a full
            // piece at a time.
            const size_t want = std::min(max, size_t(16 * 1024));
            if (piece_->size() < want)
                piece_->resize(std::max(want, size_t(16 * 1024)));
            // The library writes into the piece whenever the read completes;
            // the piece lives as long as that read, even one given up.
            std::shared_ptr<std::vector<uint8_t>> piece = piece_;
            pplx::task<size_t> pending = in_.getn(piece->data(), want);
            pending.then([piece](pplx::task<size_t> done) {
                try {
                    done.wait(); // a read given up may fail unseen
                } catch (...) {
                }
            });
            if (!waitForTask(pending, currentWaitControl())) {
                describeStoppedWait(*currentWaitControl(), where_.hostPort, failure);
                abandon();
                return -1;
            }
            const size_t got = pending.get();
            if (got > 0) {
                std::memcpy(into, piece->data(), got);
                return static_cast<long>(got);
            }
            // A body cut short reports the transport's failure here.
            finished_ = true;
            response_.content_ready().get();
            return 0;
        } catch (const std::exception& e) {
            describeException(where_, e, failure);
            if (failure.code != kHttpErrorTimeout)
                failure.code = kHttpErrorConnectionLost; // the answer had begun: it was lost, not refused
            finished_ = true;
            return -1;
        }
    }

  private:
    // Gives the answer up: the request is cancelled (the library closes its
    // connection) and its end waited for, so nothing writes on afterwards.
    void abandon()
    {
        finished_ = true;
        stop_.cancel();
        try {
            response_.content_ready().wait();
        } catch (const std::exception&) {
            // The cancelled request's own failure.
        }
    }

    std::unique_ptr<http_client> client_;
    http_response response_;
    pplx::cancellation_token_source stop_;
    concurrency::streams::streambuf<uint8_t> in_;
    FailureContext where_;
    std::shared_ptr<std::vector<uint8_t>> piece_;
    bool finished_ = false;
};

// Connection policy: one connection per request, closed by this client as
// soon as the answer has been read.
//
// Each post runs on an HTTP client of its own, made for it and destroyed when
// its answer is in; the connection dies with that client's pool. So no request
// ever goes onto a connection that served another one, whatever the server or
// a proxy in front of it does afterwards: close at once and say so, close
// without saying so (HTTP/1.1 allows both), close when idle, or keep it open
// until the client closes. Keep-alive was the alternative, but the REST
// library decides on its own when a pooled connection may be reused (only a
// "Connection: close" echoed by the server stops it) and silently sends a
// request again when a reused connection fails before the status line; a page
// request sent twice would move the server's cursor past a page. With a fresh
// connection per request neither can happen, and a failure always means the
// server really was lost.
//
// The library writes "Connection: Keep-Alive" into every request itself, so
// that is the request's one Connection header; a second one ("close") would
// contradict it. The price is a TCP (and TLS) handshake per request, small
// beside the time a BI server takes to answer.
class CpprestTransport : public HttpTransport
{
  public:
    explicit CpprestTransport(const HttpClientSettings& s)
        : base_(utility::conversions::to_string_t(wideToUtf8Lenient(s.url))), config_(makeConfig(s)),
          hostPort_(hostPortOf(s.url)), timeoutSeconds_(s.timeoutSeconds)
    {
        if (!s.proxyUrl.empty()) {
            // The library's default proxy port is 8080.
            try {
                const web::uri proxy(utility::conversions::to_string_t(s.proxyUrl));
                proxyHostPort_ = proxy.host() + ":" + std::to_string(proxy.port() > 0 ? proxy.port() : 8080);
            } catch (const std::exception&) {
                proxyHostPort_ = s.proxyUrl;
            }
            proxySource_ = s.proxySource.empty() ? std::string("the proxy settings") : s.proxySource;
        }
    }

    bool post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure) override
    {
        return exchange(request, answer, nullptr, failure);
    }

    bool postStreaming(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>& body,
                       HttpFailure& failure) override
    {
        body.reset();
        return exchange(request, answer, &body, failure);
    }

  private:
    // One request on a client of its own (see the policy above). With
    // `streamed`, a 200 answer's body is left to a reader that takes the
    // client along; any other answer is read whole here.
    bool exchange(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>* streamed,
                  HttpFailure& failure)
    {
        // Past markHttpTransportsAtExit the client is left to the operating
        // system rather than torn down.
        auto client = std::make_unique<http_client>(base_, config_);
        struct ReleaseAtExit {
            std::unique_ptr<http_client>& c;
            ~ReleaseAtExit()
            {
                if (transportsAtExit.load())
                    (void)c.release();
            }
        } releaseAtExit{client};
        try {
            http_request req(methods::POST);
            req.set_request_uri(web::uri(request.relativeUri));
            std::string contentType = "text/xml; charset=utf-8";
            for (const auto& h : request.headers) {
                if (h.first == "Content-Type")
                    contentType = h.second;
                else if (lowerAscii(h.first) != "connection") // the library writes its own
                    req.headers().add(h.first, h.second);
            }
            req.set_body(request.body, contentType);
            pplx::cancellation_token_source stop;
            pplx::task<http_response> pending = client->request(req, stop.get_token());
            if (stoppedWaiting(pending, stop, failure))
                return false;
            http_response resp = pending.get();
            answer.status = resp.status_code();
            answer.reason = utility::conversions::to_utf8string(resp.reason_phrase());
            if (streamed && answer.status == 200) {
                *streamed = std::make_unique<CpprestBody>(std::move(client), resp, stop, failureContext());
                return true;
            }
            readBody(resp, answer.body);
            return true;
        } catch (const std::exception& e) {
            describeException(failureContext(), e, failure);
        }
        return false;
    }

    FailureContext failureContext() const
    {
        return FailureContext{hostPort_, proxyHostPort_, proxySource_, timeoutSeconds_};
    }

    // Note_wait_control: while the statement's wait control lets it, waits
    // for the answer; when it says stop, the request is cancelled (the
    // library closes its connection) and the failure says why.
    bool stoppedWaiting(pplx::task<http_response>& pending, pplx::cancellation_token_source& stop,
                        HttpFailure& failure) const
    {
        WaitControl* control = currentWaitControl();
        if (waitForTask(pending, control))
            return false;
        stop.cancel();
        try {
            pending.wait();
        } catch (const std::exception&) {
            // The cancelled request's own failure: the reason is ours.
        }
        describeStoppedWait(*control, hostPort_, failure);
        return true;
    }

    // The body as received (what extract_utf8string(true) gives), read here
    // on the caller's thread while it arrives: the library's continuation
    // would build the whole answer on one of its own threads, and pages of
    // tens of megabytes would then live in that thread's malloc arena.
    static void readBody(const http_response& resp, std::string& body)
    {
        body.clear();
        const utility::size64_t announced = resp.headers().content_length();
        if (announced > 0 && announced < (utility::size64_t(1) << 31))
            body.reserve(static_cast<size_t>(announced));
        concurrency::streams::streambuf<uint8_t> in = resp.body().streambuf();
        // Read in pieces as they arrive, so the library's buffer never holds
        // the whole answer beside ours: into the answer's reserved room, then
        // (a body longer than announced, or sent in chunks) through a spare
        // piece appended to it.
        constexpr size_t kPiece = 64 * 1024;
        std::vector<uint8_t> spare;
        for (;;) {
            const size_t at = body.size();
            size_t got = 0;
            if (body.capacity() > at) {
                const size_t room = std::min(kPiece, body.capacity() - at);
                body.resize(at + room);
                got = in.getn(reinterpret_cast<uint8_t*>(&body[at]), room).get();
                body.resize(at + got);
            } else {
                spare.resize(kPiece);
                got = in.getn(spare.data(), spare.size()).get();
                body.append(reinterpret_cast<const char*>(spare.data()), got);
            }
            if (got == 0)
                break;
        }
        // A body cut short reports the transport's failure here.
        resp.content_ready().get();
    }

    static http_client_config makeConfig(const HttpClientSettings& s)
    {
        http_client_config config;
        config.set_timeout(std::chrono::seconds(s.timeoutSeconds));
        config.set_validate_certificates(s.validateCertificates);
        if (!s.proxyUrl.empty())
            config.set_proxy(web::web_proxy(web::uri(s.proxyUrl)));
        else if (s.proxyAccessType == 0 || s.proxyAccessType == 3)
            config.set_proxy(web::web_proxy(web::web_proxy::use_default));
        else if (s.proxyAccessType == 4)
            config.set_proxy(web::web_proxy(web::web_proxy::use_auto_discovery));
        if (s.useServerCredentials)
            config.set_credentials(web::credentials(wideToUtf8Lenient(s.user), wideToUtf8Lenient(s.password)));
        return config;
    }

    web::uri base_;
    http_client_config config_;
    std::string hostPort_;
    std::string proxyHostPort_; // empty without a proxy
    std::string proxySource_;
    unsigned timeoutSeconds_;
};

} // namespace

std::unique_ptr<HttpTransport> makeCpprestTransport(const HttpClientSettings& settings)
{
    return std::make_unique<CpprestTransport>(settings);
}
