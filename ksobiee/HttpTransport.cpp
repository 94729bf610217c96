#include "ksobiee/HttpTransport.h"
#include "ksobiee/HttpFailureWords.h"

#include "core/AsciiText.h"
#include "core/LargePages.h"
#include "core/TextHelpers.h"
#include "ksobiee/WaitControl.h"

#include <cpprest/http_client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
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

bool readRestOfBody(HttpBodyReader& body, std::string& into, HttpFailure& failure)
{
    constexpr size_t kPiece = 64 * 1024;
    for (;;) {
        const size_t at = into.size();
        // Room grows by half at a time (not doubled): the copy made while
        // it grows stays near the size of the answer, whose bound the
        // transport keeps.
        if (into.capacity() < at + kPiece)
            into.reserve(std::max({at + kPiece, at + at / 2, size_t(1) << 20}));
        into.resize(at + kPiece);
        const long got = body.read(&into[at], kPiece, failure);
        into.resize(at + static_cast<size_t>(std::max(got, 0L)));
        if (got <= 0)
            return got == 0;
    }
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

std::string describeAnswerTooLarge(const std::string& hostPort, const std::string& request, uint64_t maxAnswerBytes)
{
    const uint64_t mb = maxAnswerBytes >> 20;
    const std::string bound = maxAnswerBytes % (uint64_t(1) << 20) == 0 ? std::to_string(mb) + " MB"
                                                                        : std::to_string(maxAnswerBytes) + " bytes";
    return "the answer of " + hostPort + " to " + request + " is larger than " + bound +
           " (MaxAnswerMB); it was given up and the connection closed";
}

std::string requestInWords(const HttpPost& post)
{
    std::string service;
    const size_t at = post.relativeUri.find("SoapImpl=");
    if (at != std::string::npos)
        service = post.relativeUri.substr(at + 9, post.relativeUri.find('&', at) - at - 9);
    std::string action;
    for (const auto& h : post.headers)
        if (lowerAscii(h.first) == "soapaction")
            action = h.second;
    if (service.empty())
        return post.relativeUri + (action.empty() ? std::string() : " " + action);
    return action.empty() ? service : service + " " + action;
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

std::string describeRefusedRedirect(int status, const std::string& reason, const std::string& location,
                                    const std::wstring& url)
{
    // The Location is the server's text: printable ASCII only, and bounded.
    std::string where;
    for (char c : location)
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e)
            where += c;
    if (where.size() > 300)
        where = where.substr(0, 300) + "...";
    return describeHttpStatus(status, reason, url) + " redirects the request to " +
           (where.empty() ? std::string("no Location") : where) +
           "; SOAP requests never follow a redirect, so nothing was sent there (check SERVER, PORT and the "
           "scheme of the data source)";
}

std::string describeTransportFailure(int code, int errorValue, const std::string& text, const std::string& hostPort,
                                     unsigned timeoutSeconds, double elapsedSeconds)
{
    if (code == kHttpErrorTimeout) {
        const bool connecting = mentions(text, "failed to connect");
        // Our own time-out did not run out: the system gave up (a TCP
        // connect without an answer, a connection whose packets stopped).
        if (elapsedSeconds >= 0 && elapsedSeconds + 1 < timeoutSeconds) {
            const std::string after = std::to_string(static_cast<unsigned>(elapsedSeconds + 0.5)) + " seconds";
            return connecting
                       ? "no answer from " + hostPort + " to the connection request: the system gave up after " + after
                       : "the connection to " + hostPort + " timed out in the system after " + after;
        }
        return "no answer from " + hostPort + (connecting ? " to the connection request" : "") + " within " +
               timeoutInWords(timeoutSeconds) + " (httpTimeout)";
    }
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

// What the wait control's stop means for the user.
void describeStoppedWait(const WaitControl& control, const std::string& hostPort, HttpFailure& failure)
{
    failure.code = kHttpErrorCancelled;
    const std::string limit = control.limit ? control.limit : "the query time-out";
    failure.text = control.timedOut ? "time-out expired" : "cancelled";
    failure.where = control.timedOut ? "no answer from " + hostPort + " within " + limit
                                     : "the wait for the answer from " + hostPort + " was cancelled";
}

// The answer has passed the bound: the failure says so (the caller closes
// the connection).
void describeTooLarge(const FailureContext& where, HttpFailure& failure)
{
    failure.code = kHttpErrorAnswerTooLarge;
    failure.text = "answer larger than " + std::to_string(where.maxAnswerBytes) + " bytes";
    failure.where = describeAnswerTooLarge(where.hostPort, where.request, where.maxAnswerBytes);
}

// Through a proxy, a failure to connect is the proxy's: the BI server is
// only ever reached through it. The message names the proxy and where its
// address came from.
void describeProxyFailure(const FailureContext& where, HttpFailure& failure, int errorValue)
{
    const std::string via = " (the proxy from " + where.proxySource + ", for " + where.hostPort + ")";
    const std::string text = lowerAscii(failure.text);
    // The REST library's and libcurl's words for a tunnel the proxy refused.
    static const char* const kRefused[] = {"expected a 200 response from proxy, received: ",
                                           "connect tunnel failed, response "};
    size_t answered = std::string::npos;
    size_t skip = 0;
    for (const char* words : kRefused)
        if (answered == std::string::npos && (answered = text.find(words)) != std::string::npos)
            skip = std::strlen(words);
    if (answered != std::string::npos) {
        failure.code = kHttpErrorCannotConnect;
        failure.where = "the proxy " + where.proxyHostPort + " refused to open a tunnel: HTTP " +
                        failure.text.substr(answered + skip) + via;
    } else if (failure.code == kHttpErrorCannotConnect || mentions(text, "resolv")) {
        failure.where = describeTransportFailure(failure.code, errorValue, failure.text, where.proxyHostPort,
                                                 where.timeoutSeconds, where.elapsedSeconds) +
                        via;
    }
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

// A failure the REST library reported, in the Windows number and in words.
void describeException(const FailureContext& where, const std::exception& e, HttpFailure& failure)
{
    if (const auto* http = dynamic_cast<const http_exception*>(&e)) {
        const std::error_code ec = http->error_code();
        const bool timedOut = ec == std::errc::timed_out;
        failure.code = mapTransportError(ec.value(), timedOut, e.what());
        failure.text = e.what();
        failure.where = describeTransportFailure(failure.code, ec.value(), failure.text + " " + ec.message(),
                                                 where.hostPort, where.timeoutSeconds, where.elapsedSeconds);
        if (!where.proxyHostPort.empty())
            describeProxyFailure(where, failure, ec.value());
        return;
    }
    failure.code = kHttpErrorConnectionLost;
    failure.text = e.what();
    failure.where = describeTransportFailure(failure.code, 0, failure.text, where.hostPort, where.timeoutSeconds,
                                             where.elapsedSeconds);
}

// Where the REST library writes a streamed answer's body (the request's
// response stream): its threads put the bytes into blocks here as they
// arrive, and the caller's thread takes them out. The reader is woken only
// when it is waiting, and blocks read out are used again, so a page costs
// no allocation per piece and no hand-over per piece.
//
// While the reader keeps reading, what is held stays near kSoftLimit: a
// write past it waits (at most kWriterWait) for the reader to take some.
// A reader that stops (the application does something else between
// fetches) does not stall the answer: each write goes on after that short
// wait, the body arrives whole in memory as with the library's own buffer,
// and the server's connection is never held up for long enough to time out.
class ReceivedBody : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
  public:
    // The blocks for what is held while the reader keeps up are taken here,
    // on the caller's thread, in one piece: memory taken on the library's
    // threads would stay with those threads' malloc arenas once given back.
    // A slab a finished answer gave back is taken first: its pages are
    // already mapped, so the next page does not fault them in again.
    ReceivedBody() : streambuf_state_manager<uint8_t>(std::ios_base::out), slab_(takeSlab())
    {
        spare_.reserve(kSlabBlocks);
        for (size_t i = kSlabBlocks; i-- > 0;)
            spare_.push_back(slab_.get() + i * kBlock);
    }

    ~ReceivedBody() override { giveSlabBack(std::move(slab_)); }

    // Up to max bytes of what has arrived; 0 when nothing is there.
    size_t take(uint8_t* into, size_t max)
    {
        std::unique_lock<std::mutex> lock(m_);
        const size_t got = takeLocked(into, max);
        const bool wakeWriter = writerWaiting_ && held_ <= kSoftLimit - kBlock;
        lock.unlock();
        if (wakeWriter)
            writerCv_.notify_one();
        return got;
    }

    // Waits until bytes are there or the body has ended: true then, false
    // when the wait control said stop first (asked every 20 ms).
    bool waitForBytes(WaitControl* control)
    {
        std::unique_lock<std::mutex> lock(m_);
        readerWaiting_ = true;
        bool ready = false;
        for (;;) {
            ready = ended_ || hasBytes();
            if (ready || (control && control->shouldStop()))
                break;
            if (control)
                cv_.wait_for(lock, std::chrono::milliseconds(20));
            else
                cv_.wait(lock);
        }
        readerWaiting_ = false;
        return ready;
    }

    bool ended() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return ended_ && !hasBytes();
    }

    // The request has completed (whole, failed or cancelled): every byte it
    // wrote is here.
    void markEnded()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
        }
        cv_.notify_all();
    }

    // Nothing more is taken: a write from now on fails, which ends the
    // request, and what is held is let go.
    void abandon()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            abandoned_ = true;
            blocks_.clear();
            held_ = 0;
        }
        writerCv_.notify_all();
    }

    // The write side, on the library's threads.
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override
    {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (held_ + count > kSoftLimit && !abandoned_) {
                writerWaiting_ = true;
                writerCv_.wait_for(lock, kWriterWait, [&] { return abandoned_ || held_ + count <= kSoftLimit; });
                writerWaiting_ = false;
            }
            if (abandoned_)
                return pplx::task_from_exception<size_t>(
                    std::make_exception_ptr(std::runtime_error("the answer was abandoned by its reader")));
            size_t done = 0;
            while (done < count) {
                if (blocks_.empty() || blocks_.back().written == kBlock)
                    blocks_.push_back(newBlock());
                Block& back = blocks_.back();
                const size_t n = std::min(count - done, kBlock - back.written);
                std::memcpy(back.data + back.written, ptr + done, n);
                back.written += n;
                done += n;
            }
            held_ += count;
            wake = readerWaiting_;
        }
        if (wake)
            cv_.notify_one();
        return pplx::task_from_result<size_t>(count);
    }
    pplx::task<int_type> _putc(uint8_t ch) override
    {
        return _putn(&ch, 1).then([ch](size_t n) { return n == 1 ? int_type(ch) : traits::eof(); });
    }
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }

    // Nothing is read back through the library: the read side is take().
    bool can_seek() const override { return false; }
    bool has_size() const override { return false; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return 0; }
    pos_type getpos(std::ios_base::openmode) const override { return pos_type(traits::eof()); }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(traits::eof()); }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(traits::eof());
    }
    bool acquire(uint8_t*& ptr, size_t& count) override
    {
        ptr = nullptr;
        count = 0;
        return false;
    }
    void release(uint8_t*, size_t) override {}
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}
    pplx::task<int_type> _bumpc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sbumpc() override { return traits::eof(); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    int_type _sgetc() override { return traits::eof(); }
    pplx::task<int_type> _nextc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<int_type> _ungetc() override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _getn(uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    size_t _scopy(uint8_t*, size_t) override { return 0; }

  private:
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kSoftLimit = 4 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kWriterWait{50};
    // Blocks that hold the soft limit and one more.
    static constexpr size_t kSlabBlocks = kSoftLimit / kBlock + 1;
    struct Block {
        uint8_t* data = nullptr; // in the slab or in overflow_
        size_t written = 0;
        size_t read = 0;
    };

    // Slabs of finished answers, kept for the next ones: as many as answers
    // are usually read at once, so a process holds a few megabytes at most.
    static std::mutex& idleSlabsMutex()
    {
        static std::mutex* m = new std::mutex(); // left to the process's end, like the slabs
        return *m;
    }
    static std::vector<std::unique_ptr<uint8_t[]>>& idleSlabs()
    {
        static auto* slabs = new std::vector<std::unique_ptr<uint8_t[]>>();
        return *slabs;
    }
    static constexpr size_t kIdleSlabs = 2;
    static std::unique_ptr<uint8_t[]> takeSlab()
    {
        {
            std::lock_guard<std::mutex> lock(idleSlabsMutex());
            auto& idle = idleSlabs();
            if (!idle.empty()) {
                std::unique_ptr<uint8_t[]> slab = std::move(idle.back());
                idle.pop_back();
                return slab;
            }
        }
        std::unique_ptr<uint8_t[]> slab(new uint8_t[kSlabBlocks * kBlock]);
        adviseLargePages(slab.get(), kSlabBlocks * kBlock);
        return slab;
    }
    static void giveSlabBack(std::unique_ptr<uint8_t[]> slab)
    {
        if (!slab || transportsAtExit.load())
            return;
        std::lock_guard<std::mutex> lock(idleSlabsMutex());
        if (idleSlabs().size() < kIdleSlabs)
            idleSlabs().push_back(std::move(slab));
    }

    Block newBlock()
    {
        Block b;
        if (!spare_.empty()) {
            b.data = spare_.back();
            spare_.pop_back();
        } else {
            // The reader has fallen behind by more than the slab.
            overflow_.emplace_back(new uint8_t[kBlock]);
            b.data = overflow_.back().get();
        }
        return b;
    }
    size_t takeLocked(uint8_t* into, size_t max)
    {
        size_t got = 0;
        while (got < max && !blocks_.empty()) {
            Block& front = blocks_.front();
            const size_t n = std::min(max - got, front.written - front.read);
            std::memcpy(into + got, front.data + front.read, n);
            front.read += n;
            got += n;
            held_ -= n;
            if (front.read == front.written) {
                if (blocks_.size() == 1) {
                    // The block being written to: it starts over.
                    front.read = front.written = 0;
                    break;
                }
                spare_.push_back(front.data);
                blocks_.pop_front();
            }
        }
        return got;
    }

    bool hasBytes() const { return !blocks_.empty() && blocks_.front().written > blocks_.front().read; }

    mutable std::mutex m_;
    std::condition_variable cv_;       // the reader waits for bytes
    std::condition_variable writerCv_; // a write waits for room
    std::deque<Block> blocks_;
    size_t held_ = 0; // bytes written and not yet taken
    std::unique_ptr<uint8_t[]> slab_;
    std::vector<std::unique_ptr<uint8_t[]>> overflow_;
    std::vector<uint8_t*> spare_;
    bool readerWaiting_ = false;
    bool writerWaiting_ = false;
    bool ended_ = false;
    bool abandoned_ = false;
};

// The body of a 200 answer, read as it arrives. It holds the request's
// client, so the connection lives until the body has been read or the
// reader is dropped (which cancels the request and closes it).
// After what receives a body has refused more, waits for the request's end.
// The library ends it itself at its next write, on its own thread; only a
// server that sends nothing more has its request cancelled, after a second
// (cancelling from here while the library's threads are between two reads
// of a sending server closes the connection under them: a race inside the
// library that crashes now and then).
void awaitRefusedAnswer(const http_response& response, pplx::cancellation_token_source& stop)
{
    pplx::task<http_response> done = response.content_ready();
    for (int i = 0; i < 100 && !done.is_done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done.is_done())
        stop.cancel();
    try {
        done.wait();
    } catch (const std::exception&) {
        // The refused write's or the cancelled request's own failure.
    }
}

class CpprestBody : public HttpBodyReader
{
  public:
    CpprestBody(std::unique_ptr<http_client> client, http_response response, pplx::cancellation_token_source stop,
                std::shared_ptr<ReceivedBody> received, FailureContext where)
        : client_(std::move(client)), response_(std::move(response)), stop_(std::move(stop)),
          received_(std::move(received)), where_(std::move(where))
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
            for (;;) {
                const size_t got = received_->take(reinterpret_cast<uint8_t*>(into), max);
                if (got > 0) {
                    taken_ += got;
                    if (taken_ > where_.maxAnswerBytes) {
                        describeTooLarge(where_, failure);
                        abandon();
                        return -1;
                    }
                    return static_cast<long>(got);
                }
                if (received_->ended()) {
                    // A body cut short reports the transport's failure here.
                    finished_ = true;
                    response_.content_ready().get();
                    return 0;
                }
                if (!received_->waitForBytes(currentWaitControl())) {
                    describeStoppedWait(*currentWaitControl(), where_.hostPort, failure);
                    abandon();
                    return -1;
                }
            }
        } catch (const std::exception& e) {
            describeException(where_, e, failure);
            if (failure.code != kHttpErrorTimeout)
                failure.code = kHttpErrorConnectionLost; // the answer had begun: it was lost, not refused
            finished_ = true;
            return -1;
        }
    }

  private:
    // Gives the answer up: what receives it refuses more, and the request's
    // end is waited for, so nothing writes on afterwards.
    void abandon()
    {
        finished_ = true;
        received_->abandon();
        awaitRefusedAnswer(response_, stop_);
    }

    std::unique_ptr<http_client> client_;
    http_response response_;
    pplx::cancellation_token_source stop_;
    std::shared_ptr<ReceivedBody> received_;
    FailureContext where_;
    uint64_t taken_ = 0; // bytes of the body read so far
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
          hostPort_(hostPortOf(s.url)), timeoutSeconds_(s.timeoutSeconds), maxAnswerBytes_(s.maxAnswerBytes)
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
        const auto started = std::chrono::steady_clock::now();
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
            std::shared_ptr<ReceivedBody> received;
            if (streamed) {
                received = std::make_shared<ReceivedBody>();
                req.set_response_stream(concurrency::streams::streambuf<uint8_t>(received).create_ostream());
            }
            pplx::cancellation_token_source stop;
            pplx::task<http_response> pending = client->request(req, stop.get_token());
            if (stoppedWaiting(pending, stop, failure)) {
                if (received)
                    received->abandon();
                return false;
            }
            http_response resp = pending.get();
            answer.status = resp.status_code();
            answer.reason = utility::conversions::to_utf8string(resp.reason_phrase());
            answer.location.clear();
            if (answer.status >= 300 && answer.status < 400) {
                const auto location = resp.headers().find(header_names::location);
                if (location != resp.headers().end())
                    answer.location = utility::conversions::to_utf8string(location->second);
            }
            if (!streamed)
                return readBody(resp, answer.body, stop, failureContext(request), failure);
            if (resp.headers().content_length() > maxAnswerBytes_) {
                // Announced larger than the bound: not a byte of it is read.
                giveUpAnswer(resp, stop, failureContext(request), failure, received.get());
                return false;
            }
            // The end of the body, however it comes, wakes the reader.
            resp.content_ready().then([received](pplx::task<http_response> done) {
                try {
                    done.wait(); // its failure is read by the reader
                } catch (...) {
                }
                received->markEnded();
            });
            auto body = std::make_unique<CpprestBody>(std::move(client), resp, stop, received, failureContext(request));
            if (answer.status == 200) {
                *streamed = std::move(body);
                return true;
            }
            // Any other answer is read whole.
            answer.body.clear();
            return readRestOfBody(*body, answer.body, failure);
        } catch (const std::exception& e) {
            FailureContext where = failureContext();
            where.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            describeException(where, e, failure);
        }
        return false;
    }

    FailureContext failureContext() const
    {
        return FailureContext{hostPort_, proxyHostPort_, proxySource_,   timeoutSeconds_,
                              -1,        std::string(),  maxAnswerBytes_};
    }
    FailureContext failureContext(const HttpPost& request) const
    {
        FailureContext where = failureContext();
        where.request = requestInWords(request);
        return where;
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

    // Gives an answer larger than the bound up: what receives its body
    // refuses more (see awaitRefusedAnswer), and the request's end is waited for.
    static void giveUpAnswer(const http_response& resp, pplx::cancellation_token_source& stop,
                             const FailureContext& where, HttpFailure& failure, ReceivedBody* received = nullptr)
    {
        if (received) {
            received->abandon();
        } else {
            auto body = resp.body().streambuf();
            body.close(std::ios_base::out,
                       std::make_exception_ptr(std::runtime_error("the answer is larger than its bound")));
        }
        awaitRefusedAnswer(resp, stop);
        describeTooLarge(where, failure);
    }

    // The body as received (what extract_utf8string(true) gives), read here
    // on the caller's thread while it arrives: the library's continuation
    // would build the whole answer on one of its own threads, and pages of
    // tens of megabytes would then live in that thread's malloc arena.
    // An answer larger than the bound (announced so, or found so while it
    // arrives) is given up: the request is cancelled, which closes its
    // connection, and the failure says why.
    static bool readBody(const http_response& resp, std::string& body, pplx::cancellation_token_source& stop,
                         const FailureContext& where, HttpFailure& failure)
    {
        body.clear();
        auto giveUp = [&]() {
            std::string().swap(body);
            giveUpAnswer(resp, stop, where, failure);
            return false;
        };
        const utility::size64_t announced = resp.headers().content_length();
        if (announced > where.maxAnswerBytes)
            return giveUp();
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
            if (body.size() > where.maxAnswerBytes)
                return giveUp();
        }
        // A body cut short reports the transport's failure here.
        resp.content_ready().get();
        return true;
    }

    static http_client_config makeConfig(const HttpClientSettings& s)
    {
        http_client_config config;
        config.set_timeout(std::chrono::seconds(s.timeoutSeconds));
        config.set_validate_certificates(s.validateCertificates);
        // The library hands a body on in reads of this size, each read a
        // hand-over between its threads: 256 KB instead of its 64 KB takes
        // most of that cost off a page of rows, and is still a small fraction
        // of a second on a slow link before the first rows are handed out.
        config.set_chunksize(256 * 1024);
        // A redirect is never followed: the library would send the request
        // again, session id and cookies included, to whatever host the
        // Location names. The transport's caller reports it instead.
        config.set_max_redirects(0);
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
    uint64_t maxAnswerBytes_;
};

} // namespace

std::unique_ptr<HttpTransport> makeCpprestTransport(const HttpClientSettings& settings)
{
    return std::make_unique<CpprestTransport>(settings);
}
