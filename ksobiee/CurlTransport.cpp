// The SOAP transport over libcurl (makeCurlTransport).
//
// Why libcurl: every byte of an answer is the server's (or a proxy's) to
// choose, and the HTTP parser must survive all of them. libcurl reads chunk
// sizes as unsigned numbers with an overflow check, refuses a header line
// past its own bound and hands a body on in pieces of a fixed size whatever
// a chunk announces; the transport adds its own bounds on top (the whole
// answer's bytes, headers included) and measures the time of a request as
// one deadline, not as a timer that restarts with every byte.
//
// Threads: each request runs on a worker thread of its own, which drives
// one libcurl multi handle and puts the body's pieces into the exchange;
// the caller's thread waits for them, asking the request's wait control
// (Note_wait_control) and the request's own time budget every 20 ms. A
// caller that gives up wakes the worker, which ends the transfer (closing
// the connection) at once; the worker is always joined before the exchange
// goes away.
#include "core/AsciiText.h"
#include "core/CurlSupport.h"
#include "core/ProxyInfo.h"
#include "core/TextHelpers.h"
#include "core/WaitControl.h"
#include "ksobiee/HttpFailureWords.h"
#include "ksobiee/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace
{

using Clock = std::chrono::steady_clock;

// The most the status line and headers of one answer may hold, in all.
// libcurl refuses a single line past 100 KB on its own.
constexpr uint64_t kMaxHeaderBytes = 256 * 1024;
// What is held for a reader that keeps up; past it a piece waits (at most
// kWriterWait) for the reader to take some, so a reader that stops for a
// while does not hold the server up long enough for it to give up, while
// the bound on the whole answer still holds.
constexpr size_t kSoftLimit = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kWriterWait{50};
constexpr std::chrono::milliseconds kPoll{20};
// libcurl's receive buffer: the size of the pieces a body is handed on in.
constexpr long kReceiveBuffer = 256 * 1024;

// "Content-Length" of a header line, read as an unsigned decimal number;
// false when the line is another header or the value is not a number that
// fits (a length that cannot be read is left to libcurl, which refuses it).
bool contentLengthOf(const std::string& line, uint64_t& length)
{
    static const char kName[] = "content-length:";
    if (line.size() < sizeof kName - 1 || lowerAscii(line.substr(0, sizeof kName - 1)) != kName)
        return false;
    const std::string value = kscurl::trim(line.substr(sizeof kName - 1));
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoull(value);
    return true;
}

// One request and its answer, shared by the caller's thread and the worker.
class CurlExchange
{
  public:
    enum class Stop { none, tooLarge, headersTooLarge, abandoned };

    CurlExchange(const HttpClientSettings& s, const std::string& url, const HttpPost& post, uint64_t maxAnswerBytes,
                 const std::string& proxyUrl)
        : body_(post.body), maxAnswerBytes_(maxAnswerBytes), plainHttp_(lowerAscii(url.substr(0, 7)) == "http://")
    {
        kscurl::globalInit();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        if (!easy_ || !multi_)
            throw std::runtime_error("libcurl could not be initialised");
        errorText_[0] = '\0';
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
        // A redirect is never followed: the request, with its session id and
        // cookies, would go to whatever host the Location names. The
        // transport's caller reports it instead.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // One connection per request, closed once its answer is read (the
        // policy of the REST transport too): a request never goes onto a
        // connection that served another one, and nothing is sent twice by
        // the library on its own.
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

        std::string contentType = "text/xml; charset=utf-8";
        for (const auto& h : post.headers) {
            if (lowerAscii(h.first) == "content-type")
                contentType = h.second;
            else if (lowerAscii(h.first) != "connection" && lowerAscii(h.first) != "content-length")
                headers_ = curl_slist_append(headers_, (h.first + ": " + h.second).c_str());
        }
        headers_ = curl_slist_append(headers_, ("Content-Type: " + contentType).c_str());
        // The connection serves this request only: the server is told so.
        headers_ = curl_slist_append(headers_, "Connection: close");
        // Neither a wait for "100 Continue" nor an Accept the REST transport
        // never sent.
        headers_ = curl_slist_append(headers_, "Expect:");
        headers_ = curl_slist_append(headers_, "Accept:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

        // Only the user's proxy for this server; never one libcurl would
        // take from the environment on its own.
        // The proxy as kscurl::readProxy wrote it (its port always written),
        // so libcurl connects where the messages say.
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxyUrl.c_str());
        if (!proxyUrl.empty())
            curl_easy_setopt(easy_, CURLOPT_NOPROXY, s.noProxy.c_str()); // read as no_proxy is
        HttpTlsSettings tls;
        tls.ignoreInvalidCert = !s.validateCertificates;
        kscurl::applyTls(easy_, tls);
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, tls.ignoreInvalidCert ? 0L : 1L);
        curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, tls.ignoreInvalidCert ? 0L : 2L);
        if (s.useServerCredentials) {
            user_ = wideToUtf8Lenient(s.user);
            password_ = wideToUtf8Lenient(s.password);
            curl_easy_setopt(easy_, CURLOPT_USERNAME, user_.c_str());
            curl_easy_setopt(easy_, CURLOPT_PASSWORD, password_.c_str());
            curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        }
        curl_multi_add_handle(multi_, easy_);
    }

    ~CurlExchange()
    {
        stop(Stop::abandoned);
        if (worker_.joinable())
            worker_.join();
        curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_); // closes the connection
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
        if (!password_.empty())
            std::fill(password_.begin(), password_.end(), '\0');
    }

    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    void start()
    {
        worker_ = std::thread([this] { run(); });
    }

    // Ends the transfer (from any thread but the worker): the worker wakes
    // and gives the answer up.
    void stop(Stop why)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stop_ == Stop::none)
                stop_ = why;
            pieces_.clear();
            held_ = 0;
        }
        writerCv_.notify_all();
        curl_multi_wakeup(multi_);
    }

    // Waits until the headers are in (`forHeaders`) or a piece of the body
    // is there, or the transfer has ended: true then. False when the wait
    // was to stop first: `stopped` filled with the wait control that said
    // so, or null when the request's own time ran out.
    bool wait(bool forHeaders, Clock::time_point ownDeadline, WaitControl*& stopped)
    {
        WaitControl* control = currentWaitControl();
        stopped = nullptr;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (done_ || (forHeaders ? headersDone_ : !pieces_.empty()))
                return true;
            if (control && control->shouldStop()) {
                stopped = control;
                return false;
            }
            const auto now = Clock::now();
            if (ownDeadline != Clock::time_point() && now >= ownDeadline)
                return false;
            auto until = now + kPoll;
            if (ownDeadline != Clock::time_point())
                until = std::min(until, ownDeadline);
            cv_.wait_until(lock, until);
        }
    }

    // Up to max bytes of what has arrived; 0 when nothing is there.
    size_t take(char* into, size_t max)
    {
        size_t got = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            while (got < max && !pieces_.empty()) {
                std::string& front = pieces_.front();
                const size_t n = std::min(max - got, front.size() - frontRead_);
                std::memcpy(into + got, front.data() + frontRead_, n);
                frontRead_ += n;
                got += n;
                held_ -= n;
                if (frontRead_ == front.size()) {
                    pieces_.pop_front();
                    frontRead_ = 0;
                }
            }
        }
        if (got > 0)
            writerCv_.notify_one();
        return got;
    }

    // Appends what has arrived to `into`. Room beyond what was reserved
    // grows by half at a time and never past the bound of the answer, so
    // the copy made while it grows is bounded too.
    void takeAll(std::string& into)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            while (!pieces_.empty()) {
                const size_t n = pieces_.front().size() - frontRead_;
                if (into.capacity() - into.size() < n) {
                    const uint64_t wanted = std::max<uint64_t>(into.size() + n, into.size() + into.size() / 2);
                    into.reserve(static_cast<size_t>(std::min<uint64_t>(
                        std::max<uint64_t>(wanted, 1u << 20), std::max<uint64_t>(maxAnswerBytes_, into.size() + n))));
                }
                into.append(pieces_.front(), frontRead_, std::string::npos);
                held_ -= n;
                pieces_.pop_front();
                frontRead_ = 0;
            }
        }
        writerCv_.notify_one();
    }

    // What is known once the headers are in.
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::string& location() const { return location_; }
    uint64_t announcedLength() const { return announced_; } // UINT64_MAX: none

    // What is known once the transfer has ended.
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return done_ && pieces_.empty();
    }
    CURLcode result() const { return result_; }
    Stop stopReason() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return stop_;
    }
    bool headersIn() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return headersDone_;
    }
    bool connected() const { return connected_.load(); }
    bool plainHttp() const { return plainHttp_; }
    long osErrno() const { return osErrno_; }
    long connectCode() const { return connectCode_; }
    std::string errorText() const { return errorText_; }

  private:
    void run()
    {
        int running = 1;
        CURLcode result = CURLE_OK;
        while (running) {
            if (stopRequested())
                break;
            if (curl_multi_perform(multi_, &running) != CURLM_OK)
                break;
            if (!connected_.load()) {
                curl_off_t connectTime = 0;
                if (curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK && connectTime > 0)
                    connected_ = true;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            if (running)
                curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno_);
        curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode_);
        {
            std::lock_guard<std::mutex> lock(m_);
            result_ = running ? CURLE_ABORTED_BY_CALLBACK : result;
            done_ = true;
        }
        cv_.notify_all();
    }

    bool stopRequested() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return stop_ != Stop::none;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* target)
    {
        auto* self = static_cast<CurlExchange*>(target);
        const size_t n = size * count;
        const std::string line(data, n);
        std::lock_guard<std::mutex> lock(self->m_);
        if (self->stop_ != Stop::none)
            return 0;
        self->headerBytes_ += n;
        if (self->headerBytes_ > kMaxHeaderBytes) {
            self->stop_ = Stop::headersTooLarge;
            return 0;
        }
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A status line: an interim answer (1xx) starts over.
            const size_t space = line.find(' ');
            const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            self->status_ = 0;
            if (rest.size() >= 3 &&
                std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
                self->status_ = std::stoi(rest.substr(0, 3));
            self->reason_ = rest.size() > 4 ? kscurl::trim(rest.substr(4)) : std::string();
            self->location_.clear();
            self->announced_ = UINT64_MAX;
            return n;
        }
        if (kscurl::trim(line).empty()) {
            if (self->status_ >= 200) {
                self->headersDone_ = true;
                self->cv_.notify_all();
            }
            return n;
        }
        uint64_t length = 0;
        if (contentLengthOf(line, length)) {
            self->announced_ = length;
            // Announced larger than the bound: not a byte of it is read.
            if (length > self->maxAnswerBytes_) {
                self->stop_ = Stop::tooLarge;
                return 0;
            }
        } else if (lowerAscii(line.substr(0, 9)) == "location:") {
            self->location_ = kscurl::trim(line.substr(9));
        }
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* target)
    {
        auto* self = static_cast<CurlExchange*>(target);
        const size_t n = size * count;
        std::unique_lock<std::mutex> lock(self->m_);
        if (self->stop_ == Stop::none && self->held_ + n > kSoftLimit)
            self->writerCv_.wait_for(lock, kWriterWait,
                                     [&] { return self->stop_ != Stop::none || self->held_ + n <= kSoftLimit; });
        if (self->stop_ != Stop::none)
            return 0;
        self->received_ += n;
        if (self->received_ > self->maxAnswerBytes_) {
            self->stop_ = Stop::tooLarge;
            return 0;
        }
        self->pieces_.emplace_back(data, n);
        self->held_ += n;
        lock.unlock();
        self->cv_.notify_all();
        return n;
    }

    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_; // the request's body, which libcurl reads from here
    std::string user_;
    std::string password_;
    char errorText_[CURL_ERROR_SIZE];
    const uint64_t maxAnswerBytes_;
    std::thread worker_;
    std::atomic<bool> connected_{false};
    bool plainHttp_ = false;
    long osErrno_ = 0;
    long connectCode_ = 0;

    mutable std::mutex m_;
    std::condition_variable cv_;       // the caller waits for headers, pieces or the end
    std::condition_variable writerCv_; // a piece waits for room
    Stop stop_ = Stop::none;
    bool headersDone_ = false;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    std::string reason_;
    std::string location_;
    uint64_t announced_ = UINT64_MAX;
    uint64_t headerBytes_ = 0;
    uint64_t received_ = 0; // bytes of the body received
    std::deque<std::string> pieces_;
    size_t frontRead_ = 0; // bytes of the first piece already taken
    size_t held_ = 0;      // bytes received and not yet taken
};

// The time a request may still wait of its own budget (httpTimeout): what it
// waits for counts, what its reader does between two reads does not.
class Budget
{
  public:
    explicit Budget(unsigned seconds) : left_(std::chrono::seconds(seconds)), unlimited_(seconds == 0) {}
    Clock::time_point begin()
    {
        started_ = Clock::now();
        return unlimited_ ? Clock::time_point() : started_ + left_;
    }
    void end()
    {
        if (!unlimited_)
            left_ -= std::min<Clock::duration>(left_, Clock::now() - started_);
    }

  private:
    Clock::duration left_;
    bool unlimited_;
    Clock::time_point started_;
};

// Says what ended an exchange that gave no (whole) answer.
void describeEnd(const CurlExchange& x, const FailureContext& where, bool headersIn, HttpFailure& failure)
{
    switch (x.stopReason()) {
    case CurlExchange::Stop::tooLarge:
        describeTooLarge(where, failure);
        return;
    case CurlExchange::Stop::headersTooLarge:
        failure.code = kHttpErrorAnswerTooLarge;
        failure.text = "headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
        failure.where = "the headers of the answer of " + where.server.text() + " to " + where.request +
                        " are larger than " + std::to_string(kMaxHeaderBytes / 1024) +
                        " KB; the answer was given up and the connection closed";
        return;
    default:
        break;
    }
    const CURLcode code = x.result();
    if (!headersIn && code == CURLE_OUT_OF_MEMORY && x.connected()) {
        // libcurl refuses a header line past its bound (100 KB) this way.
        failure.code = kHttpErrorAnswerTooLarge;
        failure.text = x.errorText();
        failure.where = "a header line of the answer of " + where.server.text() + " to " + where.request +
                        " is longer than 100 KB; the answer was given up and the connection closed";
        return;
    }
    const std::string said = x.errorText().empty() ? std::string(curl_easy_strerror(code)) : x.errorText();
    failure.text = said;
    int errorValue = static_cast<int>(x.osErrno());
    std::string words = said;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        failure.code = kHttpErrorCannotConnect;
        words = "error resolving: " + said;
        break;
    case CURLE_COULDNT_CONNECT:
        failure.code = mapTransportError(errorValue, false, "Failed to connect");
        words = "Failed to connect: " + said;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        failure.code = kHttpErrorTimeout;
        words = x.connected() ? said : "Failed to connect: " + said;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        failure.code = kHttpErrorCannotConnect;
        words = "TLS handshake: " + said;
        errorValue = 0;
        break;
    default:
        if (x.connectCode() >= 300 && !where.proxy.empty()) {
            // The proxy answered the tunnel request with an error.
            failure.code = kHttpErrorCannotConnect;
            failure.text = "CONNECT tunnel failed, response " + std::to_string(x.connectCode());
            describeProxyFailure(where, failure, 0);
            return;
        }
        failure.code = kHttpErrorConnectionLost;
        errorValue = 0;
        break;
    }
    if (failure.code == kHttpErrorConnectionLost && headersIn) {
        const std::string lower = lowerAscii(said);
        // An answer that broke the rules of HTTP (a chunk size that is not
        // one, a header past libcurl's bound) says so.
        if (lower.find("chunk") != std::string::npos || lower.find("header") != std::string::npos ||
            lower.find("malformed") != std::string::npos || code == CURLE_WEIRD_SERVER_REPLY) {
            failure.where = "the answer of " + where.server.text() + " to " + where.request + " is not valid HTTP (" +
                            said + "); it was given up and the connection closed";
            return;
        }
    }
    if (failure.code == kHttpErrorConnectionLost && !headersIn && x.connected() &&
        (code == CURLE_OUT_OF_MEMORY || code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL ||
         lowerAscii(said).find("header") != std::string::npos)) {
        failure.where = "the answer of " + where.server.text() + " to " + where.request + " is not valid HTTP (" +
                        said + "); it was given up and the connection closed";
        return;
    }
    // https to a port that speaks plain HTTP: a server that closed at the
    // TLS greeting rather than answering it with text.
    if (code == CURLE_SSL_CONNECT_ERROR && where.proxy.empty() && !x.plainHttp() &&
        lowerAscii(said).find("certificate") == std::string::npos && speaksPlainHttp(where.server)) {
        failure.code = kHttpErrorCannotConnect;
        failure.where = "the server at " + where.server.text() + " answered in plain HTTP: use http://";
        return;
    }
    // Plain http to a port that speaks TLS: the server closed, reset or
    // answered with a TLS record, which no HTTP answer starts with.
    if (!headersIn && x.connected() && x.plainHttp() && where.proxy.empty() && speaksTls(where.server)) {
        failure.code = kHttpErrorCannotConnect;
        failure.where = "the server at " + where.server.text() + " speaks TLS: use https://";
        return;
    }
    failure.where = describeTransportFailure(failure.code, errorValue, words, where.server, where.timeoutSeconds,
                                             where.elapsedSeconds);
    if (!where.proxy.empty())
        describeProxyFailure(where, failure, errorValue);
}

// The request's own time (httpTimeout) has run out.
void describeOwnTimeout(const CurlExchange& x, const FailureContext& where, HttpFailure& failure)
{
    failure.code = kHttpErrorTimeout;
    failure.text = "no answer within " + std::to_string(where.timeoutSeconds) + " seconds";
    failure.where = describeTransportFailure(kHttpErrorTimeout, 0, x.connected() ? "" : "failed to connect",
                                             x.connected() || where.proxy.empty() ? where.server : where.proxy,
                                             where.timeoutSeconds);
    // A TLS server waiting for a greeting that plain http never sends.
    if (!x.headersIn() && x.connected() && x.plainHttp() && where.proxy.empty() && speaksTls(where.server))
        failure.where += ": the server at " + where.server.text() + " speaks TLS: use https://";
}

// Ends a wait that stopped: the transfer is given up and the failure says why.
void describeStop(CurlExchange& x, WaitControl* stopped, const FailureContext& where, HttpFailure& failure)
{
    x.stop(CurlExchange::Stop::abandoned);
    if (stopped)
        describeStoppedWait(*stopped, where.server.text(), failure);
    else
        describeOwnTimeout(x, where, failure);
}

// The body of a 200 answer, read as it arrives.
class CurlBody : public HttpBodyReader
{
  public:
    CurlBody(std::unique_ptr<CurlExchange> exchange, Budget budget, FailureContext where)
        : x_(std::move(exchange)), budget_(budget), where_(std::move(where))
    {
    }

    long read(char* into, size_t max, HttpFailure& failure) override
    {
        if (finished_ || max == 0)
            return 0;
        for (;;) {
            const size_t got = x_->take(into, max);
            if (got > 0)
                return static_cast<long>(got);
            if (x_->ended()) {
                finished_ = true;
                if (x_->result() == CURLE_OK && x_->stopReason() == CurlExchange::Stop::none)
                    return 0;
                describeEnd(*x_, where_, true, failure);
                // The answer had begun: it was lost, not refused.
                if (failure.code != kHttpErrorTimeout && failure.code != kHttpErrorAnswerTooLarge)
                    failure.code = kHttpErrorConnectionLost;
                return -1;
            }
            WaitControl* stopped = nullptr;
            const Clock::time_point deadline = budget_.begin();
            const bool ready = x_->wait(false, deadline, stopped);
            budget_.end();
            if (!ready) {
                finished_ = true;
                describeStop(*x_, stopped, where_, failure);
                return -1;
            }
        }
    }

  private:
    std::unique_ptr<CurlExchange> x_; // its end closes the connection
    Budget budget_;
    FailureContext where_;
    bool finished_ = false;
};

class CurlTransport : public HttpTransport
{
  public:
    explicit CurlTransport(const HttpClientSettings& s)
        : settings_(s), server_(serverOfUrl(s.url)), base_(wideToUtf8Lenient(s.url))
    {
        kscurl::UrlParts parts;
        if (kscurl::splitUrl(base_, parts) != 0)
            throw std::invalid_argument("not an http(s) URL: " + base_);
        while (!base_.empty() && base_.back() == '/')
            base_.pop_back();
        if (!s.proxyUrl.empty()) {
            proxySource_ = s.proxySource.empty() ? std::string("the proxy settings") : s.proxySource;
            kscurl::ProxyAddress proxy;
            if (kscurl::readProxy(s.proxyUrl, proxy) == 0) {
                proxy_ = HostPort{proxy.host, proxy.port};
                proxyUrl_ = proxy.url;
            } else {
                proxyProblem_ = "the proxy " + proxyForLog(s.proxyUrl) + " (from " + proxySource_ + ", for " +
                                server_.text() +
                                ") is not a proxy address (a host, host:port or http://host:port); nothing was sent";
            }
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
    FailureContext failureContext(const HttpPost& request) const
    {
        FailureContext where;
        where.server = server_;
        where.proxy = proxy_;
        where.proxySource = proxySource_;
        where.timeoutSeconds = settings_.timeoutSeconds;
        where.request = requestInWords(request);
        where.maxAnswerBytes = settings_.maxAnswerBytes;
        return where;
    }

    bool exchange(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>* streamed,
                  HttpFailure& failure)
    {
        const FailureContext where = failureContext(request);
        // Stopped before it began (a cancel, or a time-out spent on earlier
        // requests of the same call): nothing is sent.
        if (WaitControl* control = currentWaitControl(); control && control->shouldStop()) {
            describeStoppedWait(*control, server_.text(), failure);
            return false;
        }
        if (!proxyProblem_.empty()) {
            failure.code = kHttpErrorCannotConnect;
            failure.text = "not a proxy address";
            failure.where = proxyProblem_;
            return false;
        }
        std::unique_ptr<CurlExchange> x;
        try {
            x = std::make_unique<CurlExchange>(settings_, base_ + request.relativeUri, request,
                                               settings_.maxAnswerBytes, proxyUrl_);
        } catch (const std::exception& e) {
            failure.code = kHttpErrorCannotConnect;
            failure.text = e.what();
            failure.where = "cannot connect to " + server_.text() + " (" + e.what() + ")";
            return false;
        }
        // One budget for the whole request: connect, send, headers and body.
        Budget budget(settings_.timeoutSeconds);
        x->start();

        WaitControl* stopped = nullptr;
        Clock::time_point deadline = budget.begin();
        const bool ready = x->wait(true, deadline, stopped);
        budget.end();
        if (!ready) {
            describeStop(*x, stopped, where, failure);
            return false;
        }
        if (!x->headersIn()) {
            describeEnd(*x, where, false, failure);
            return false;
        }
        answer.status = x->status();
        answer.reason = x->reason();
        answer.location = answer.status >= 300 && answer.status < 400 ? x->location() : std::string();
        answer.body.clear();
        if (streamed && answer.status == 200) {
            *streamed = std::make_unique<CurlBody>(std::move(x), budget, where);
            return true;
        }
        // Read whole: into room reserved from the announced length when it
        // is within the bound, else grown by the pieces as they come.
        std::string& body = answer.body;
        const uint64_t announced = x->announcedLength();
        if (announced != UINT64_MAX && announced <= settings_.maxAnswerBytes)
            body.reserve(static_cast<size_t>(announced));
        for (;;) {
            x->takeAll(body);
            if (x->ended()) {
                x->takeAll(body);
                if (x->result() == CURLE_OK && x->stopReason() == CurlExchange::Stop::none)
                    return true;
                std::string().swap(body);
                describeEnd(*x, where, true, failure);
                if (failure.code != kHttpErrorTimeout && failure.code != kHttpErrorAnswerTooLarge)
                    failure.code = kHttpErrorConnectionLost;
                return false;
            }
            deadline = budget.begin();
            const bool more = x->wait(false, deadline, stopped);
            budget.end();
            if (!more) {
                std::string().swap(body);
                describeStop(*x, stopped, where, failure);
                return false;
            }
        }
    }

    HttpClientSettings settings_;
    HostPort server_;
    std::string base_;     // the web-service URL without a trailing "/"
    HostPort proxy_;       // empty without a proxy
    std::string proxyUrl_; // as libcurl is given it: holds the credentials, never for a message
    std::string proxySource_;
    std::string proxyProblem_; // the proxy setting is no proxy address: every request fails with this
};

} // namespace

std::unique_ptr<HttpTransport> makeCurlTransport(const HttpClientSettings& settings)
{
    return std::make_unique<CurlTransport>(settings);
}
