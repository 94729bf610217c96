// The transport's streamed answers against a raw HTTP server on 127.0.0.1
// that writes exactly what each case needs: large bodies in every framing,
// a reader that pauses far longer than the request time-out, a body cut
// short, an error status, and a reader that gives up while the server is
// still sending.
#include "ksobiee/HttpTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{

// A server for one connection: reads the request, then leaves the socket to
// `answer`, which writes what it likes.
class RawServer
{
  public:
    explicit RawServer(std::function<void(int)> answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t size = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/analytics"; }
    // Whether a write failed because the client had closed the connection.
    bool clientLeft() const { return clientLeft_.load(); }
    bool finished() const { return finished_.load(); }

    // Writes all of text; false when the client has gone. A client that
    // closed its end while its window was full is not always answered with a
    // reset: a write that cannot go on looks whether the client's end of the
    // connection is closed (a read at its end).
    bool send(int fd, const std::string& text)
    {
        size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 100) == 0 && clientClosed(fd)) {
                    clientLeft_ = true;
                    return false;
                }
                continue;
            }
            if (n <= 0) {
                clientLeft_ = true;
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }

  private:
    static bool clientClosed(int fd)
    {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void serve()
    {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        // The request: headers, then a body of Content-Length bytes.
        std::string request;
        char buf[4096];
        size_t need = std::string::npos;
        for (int i = 0; i < 10000; ++i) {
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                // "Content-Length:7" or "content-length: 7".
                std::string lower = request.substr(0, end);
                for (char& ch : lower)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const size_t at = lower.find("content-length:");
                need = end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 15)));
            }
            if (need != std::string::npos && request.size() >= need)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        answer_(fd);
        finished_ = true;
        ::close(fd);
    }

    std::function<void(int)> answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> clientLeft_{false};
    std::atomic<bool> finished_{false};
};

// size bytes of a text that shows where every byte belongs.
std::string pattern(size_t size)
{
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

std::string head(int status, const std::string& reason, const std::string& framing)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml; charset=utf-8\r\n" +
           framing + "\r\n";
}

struct Posted {
    bool ok = false;
    HttpAnswer answer;
    HttpFailure failure;
    std::unique_ptr<HttpBodyReader> body;
};

// A next-page request; its answer left to a reader (streaming) or read whole.
Posted post(const RawServer& server, unsigned timeoutSeconds = 60, uint64_t maxAnswerBytes = uint64_t(1) << 30,
            bool streaming = true)
{
    HttpClientSettings settings;
    settings.url = server.url();
    settings.timeoutSeconds = timeoutSeconds;
    settings.maxAnswerBytes = maxAnswerBytes;
    auto transport = makeCurlTransport(settings);
    HttpPost request;
    request.relativeUri = "/saw.dll?SoapImpl=xmlViewService";
    request.headers.emplace_back("SOAPAction", "#fetchNext");
    request.body = "<soap/>";
    Posted p;
    p.ok = streaming ? transport->postStreaming(request, p.answer, p.body, p.failure)
                     : transport->post(request, p.answer, p.failure);
    return p;
}

// Reads the body to its end in pieces of `piece` bytes; false with the
// failure when a read fails.
bool readAll(HttpBodyReader& body, std::string& into, HttpFailure& failure, size_t piece = 64 * 1024)
{
    std::string buf(piece, '\0');
    for (int i = 0; i < 1000000; ++i) {
        const long n = body.read(&buf[0], buf.size(), failure);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        into.append(buf, 0, static_cast<size_t>(n));
    }
    return false;
}

TEST(StreamedAnswer, LargeBodiesArriveByteForByteInEveryFraming)
{
    const std::string body = pattern(12 * 1024 * 1024 + 17);
    const struct {
        const char* name;
        std::function<void(RawServer&, int)> write;
    } cases[] = {
        {"content-length",
         [&](RawServer& s, int fd) {
             s.send(fd, head(200, "OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
         }},
        {"chunks larger than the held limit",
         [&](RawServer& s, int fd) {
             // A chunk of 5 MB, then the rest in one chunk.
             std::string out = head(200, "OK", "Transfer-Encoding: chunked\r\n");
             const size_t first = size_t(5) << 20;
             for (const auto& part : {std::make_pair(size_t(0), first), std::make_pair(first, body.size() - first)}) {
                 char size[32];
                 std::snprintf(size, sizeof size, "%zx\r\n", part.second);
                 out += size + body.substr(part.first, part.second) + "\r\n";
             }
             s.send(fd, out + "0\r\n\r\n");
         }},
        {"closed at the end",
         [&](RawServer& s, int fd) { s.send(fd, head(200, "OK", "Connection: close\r\n") + body); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer* self = nullptr;
        RawServer server([&](int fd) { c.write(*self, fd); });
        self = &server;
        Posted p = post(server);
        ASSERT_TRUE(p.ok) << p.failure.where << " / " << p.failure.text;
        ASSERT_EQ(p.answer.status, 200);
        ASSERT_TRUE(p.body);
        std::string got;
        ASSERT_TRUE(readAll(*p.body, got, p.failure, 1000)) << p.failure.where;
        EXPECT_EQ(got.size(), body.size());
        EXPECT_TRUE(got == body);
    }
}

TEST(StreamedAnswer, AReaderThatPausesLongerThanTheTimeOutStillGetsTheWholeBody)
{
    // While the reader does something else for three seconds, the body
    // keeps arriving (the request time-out is one second): the server's
    // connection is never held up long enough for it to expire.
    const std::string body = pattern(9 * 1024 * 1024);
    RawServer* self = nullptr;
    RawServer server([&](int fd) {
        self->send(fd, head(200, "OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    });
    self = &server;
    Posted p = post(server, 1);
    ASSERT_TRUE(p.ok) << p.failure.where << " / " << p.failure.text;
    ASSERT_TRUE(p.body);
    std::string got(1000, '\0');
    const long first = p.body->read(&got[0], got.size(), p.failure);
    ASSERT_GT(first, 0);
    got.resize(static_cast<size_t>(first));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(readAll(*p.body, got, p.failure)) << p.failure.where;
    EXPECT_TRUE(got == body);
}

TEST(StreamedAnswer, ABodyCutShortGivesWhatCameThenTheLostConnection)
{
    const std::string body = pattern(6 * 1024 * 1024);
    RawServer* self = nullptr;
    RawServer server([&](int fd) {
        // Ten megabytes announced, six sent.
        self->send(fd, head(200, "OK", "Content-Length: " + std::to_string(10 * 1024 * 1024) + "\r\n") + body);
    });
    self = &server;
    Posted p = post(server);
    ASSERT_TRUE(p.ok) << p.failure.where << " / " << p.failure.text;
    ASSERT_TRUE(p.body);
    std::string got;
    EXPECT_FALSE(readAll(*p.body, got, p.failure));
    EXPECT_EQ(p.failure.code, kHttpErrorConnectionLost);
    EXPECT_NE(p.failure.where.find("127.0.0.1:"), std::string::npos) << p.failure.where;
    EXPECT_TRUE(got == body.substr(0, got.size()));
    // Nothing past what the server sent, and no byte of it taken for more.
    EXPECT_LE(got.size(), body.size());
}

TEST(StreamedAnswer, AnErrorStatusComesWithItsBodyWhole)
{
    const std::string fault = "<soap:Fault>" + pattern(300000) + "</soap:Fault>";
    RawServer* self = nullptr;
    RawServer server([&](int fd) {
        self->send(fd, head(500, "Internal Server Error", "Content-Length: " + std::to_string(fault.size()) + "\r\n") +
                           fault);
    });
    self = &server;
    Posted p = post(server);
    ASSERT_TRUE(p.ok) << p.failure.where << " / " << p.failure.text;
    EXPECT_EQ(p.answer.status, 500);
    EXPECT_EQ(p.answer.reason, "Internal Server Error");
    EXPECT_FALSE(p.body);
    EXPECT_TRUE(p.answer.body == fault) << p.failure.text;
}

TEST(StreamedAnswer, AReaderThatGivesUpClosesTheConnectionWhileTheServerStillSends)
{
    // The server has 200 MB to send; the reader takes a little and drops the
    // body. The drop returns promptly and the server sees the connection go.
    const std::string piece = pattern(1024 * 1024);
    RawServer* self = nullptr;
    RawServer server([&](int fd) {
        if (!self->send(fd, head(200, "OK", "Content-Length: " + std::to_string(200 * piece.size()) + "\r\n")))
            return;
        for (int i = 0; i < 200; ++i)
            if (!self->send(fd, piece))
                return;
    });
    self = &server;
    Posted p = post(server);
    ASSERT_TRUE(p.ok) << p.failure.where << " / " << p.failure.text;
    ASSERT_TRUE(p.body);
    std::string got(100, '\0');
    ASSERT_GT(p.body->read(&got[0], got.size(), p.failure), 0);
    // Let the held limit fill, so the library's write is waiting for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    p.body.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    for (int i = 0; i < 200 && !server.finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(server.clientLeft());
}

TEST(StreamedAnswer, AnAnswerPastTheBoundIsGivenUpAndItsConnectionClosed)
{
    // The bound is 4 MB; each server has far more to send, or says so.
    const uint64_t bound = 4u << 20;
    const std::string piece = pattern(256 * 1024);
    char chunkSize[32];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", piece.size());
    const struct {
        const char* name;
        std::string head;  // status line and headers
        std::string piece; // sent again and again after them
        int pieces;
    } framings[] = {
        {"chunks without end", head(200, "OK", "Transfer-Encoding: chunked\r\n"), chunkSize + piece + "\r\n", 4000},
        {"no length, closed at the end that never comes", head(200, "OK", "Connection: close\r\n"), piece, 4000},
        {"a length past the bound", head(200, "OK", "Content-Length: " + std::to_string(1000 * piece.size()) + "\r\n"),
         piece, 1000},
        {"an error status without end", head(500, "Internal Server Error", "Connection: close\r\n"), piece, 4000},
    };
    for (const bool streaming : {false, true}) {
        for (const auto& f : framings) {
            SCOPED_TRACE(std::string(f.name) + (streaming ? ", read as it arrives" : ", read whole"));
            RawServer* self = nullptr;
            RawServer server([&](int fd) {
                if (!self->send(fd, f.head))
                    return;
                for (int i = 0; i < f.pieces; ++i)
                    if (!self->send(fd, f.piece))
                        return;
            });
            self = &server;
            Posted p = post(server, 60, bound, streaming);
            std::string got;
            bool ok = p.ok;
            if (ok && p.body) {
                ok = readAll(*p.body, got, p.failure);
                p.body.reset();
            }
            EXPECT_FALSE(ok);
            const HttpFailure& failure = p.failure;
            EXPECT_EQ(failure.code, kHttpErrorAnswerTooLarge) << failure.text;
            EXPECT_LE(got.size(), bound);
            EXPECT_LE(p.answer.body.size(), bound);
            EXPECT_NE(failure.where.find("127.0.0.1:"), std::string::npos) << failure.where;
            EXPECT_NE(failure.where.find("xmlViewService #fetchNext"), std::string::npos) << failure.where;
            EXPECT_NE(failure.where.find("4 MB (MaxAnswerMB)"), std::string::npos) << failure.where;
            for (int i = 0; i < 200 && !server.finished(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(server.clientLeft()) << "the connection was closed, not drained";
        }
    }
}

} // namespace
