// The SOAP transport against a server that answers as no server should:
// chunk sizes that are negative or past any size, a chunk announced as 2 GB,
// a header line without end, headers without end, a body without end, a body
// dripped a byte a second, a length followed by silence, no answer at all.
// Each request runs in a child process, so that a crash is a signal the test
// sees; the test measures the child's time and peak memory, and reads what
// the failure says.
#include "core/WaitControl.h"
#include "ksobiee/HttpTransport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssSlackMB = 600; // the sanitizer's own shadow memory
#else
constexpr long kRssSlackMB = 0;
#endif

namespace
{

using Clock = std::chrono::steady_clock;

// Sends all of text; false once the client has gone.
bool sendAll(int fd, const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0) {
            char c = 0;
            const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            continue;
        }
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Holds the connection without a word until the client closes it (at most
// `seconds`).
void silence(int fd, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    }
}

// A server for one connection on 127.0.0.1: reads the request's head and
// leaves the socket to `answer`.
class CraftingServer
{
  public:
    explicit CraftingServer(std::function<void(int)> answer) : answer_(std::move(answer))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t size = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    // Serves the one connection on a thread. Started after the client's
    // process is forked: a process forked while another thread runs may
    // inherit a lock that thread held (the sanitizer's allocator's, say)
    // and wait on it for good.
    void start()
    {
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            char buf[4096];
            while (request.find("</soap>") == std::string::npos && request.size() < 100000) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            answer_(fd);
            ::close(fd);
        });
    }
    ~CraftingServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    int listener() const { return listener_; }
    std::wstring url() const { return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/analytics"; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::function<void(int)> answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

const std::string kOkChunked = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";

// Writes `piece` again and again (at most `times`) while the client reads.
void endless(int fd, const std::string& start, const std::string& piece, int times)
{
    if (!sendAll(fd, start))
        return;
    for (int i = 0; i < times; ++i)
        if (!sendAll(fd, piece))
            return;
}

struct Case {
    const char* name;
    std::function<void(int)> answer;
    int code;           // the failure's number
    const char* says;   // a text of the failure's words
    double mostSeconds; // the child's time at the most
    long mostRssMB;     // its peak memory at the most
    // The query time-out in seconds, or 0 for none (then httpTimeout is 2 s):
    // ample for the cases that end on their own, 3 s where time is the case.
    int queryTimeOut = 30;
};

// The calling process's resident memory now, in MB: a forked child starts
// with it (when the test runs after others in the same process, it is more
// than the few MB of a fresh one).
long residentMB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// What a child reports: "code seconds where".
struct ChildRun {
    bool exited = false;
    int signal = 0;
    long rssMB = 0;
    int code = 0;
    double seconds = 0;
    std::string where;
};

// Posts a next-page request in a child process (read whole, or as it
// arrives) against the server and reports how it ended.
ChildRun runInChild(CraftingServer& server, bool streaming, int queryTimeOut)
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(server.listener());
        HttpClientSettings settings;
        settings.url = server.url();
        settings.timeoutSeconds = queryTimeOut > 0 ? 60 : 2;
        settings.maxAnswerBytes = uint64_t(32) << 20;
        WaitControl control;
        if (queryTimeOut > 0) {
            control.deadline = Clock::now() + std::chrono::seconds(queryTimeOut);
            control.limit = "the query time-out (SQL_ATTR_QUERY_TIMEOUT)";
        }
        ScopedWaitControl scope(control);
        const auto started = Clock::now();
        HttpFailure failure;
        {
            auto transport = makeCurlTransport(settings);
            HttpPost request;
            request.relativeUri = "/saw.dll?SoapImpl=xmlViewService";
            request.headers.emplace_back("SOAPAction", "#fetchNext");
            request.body = "<soap>page</soap>";
            HttpAnswer answer;
            std::unique_ptr<HttpBodyReader> body;
            bool ok = streaming ? transport->postStreaming(request, answer, body, failure)
                                : transport->post(request, answer, failure);
            if (ok && body) {
                std::string buf(64 * 1024, '\0');
                for (long n = 1; n > 0;)
                    n = body->read(&buf[0], buf.size(), failure);
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const std::string line = std::to_string(failure.code) + " " + std::to_string(seconds) + " " + failure.where;
        (void)!::write(out[1], line.data(), line.size());
        ::close(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    server.start();
    ChildRun o;
    std::string text;
    char buf[4096];
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) == 1) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        } else if (Clock::now() > giveUp) {
            ::kill(pid, SIGKILL); // a watchdog: a request that never ends fails the case
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    o.exited = WIFEXITED(status);
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.rssMB = usage.ru_maxrss / 1024;
    char where[2048] = {0};
    if (std::sscanf(text.c_str(), "%d %lf %2047[^\n]", &o.code, &o.seconds, where) >= 2)
        o.where = where;
    return o;
}

TEST(HostileTransport, NoAnswerCrashesTheClientOrOutlivesItsTimeOrMemory)
{
    const std::string piece(256 * 1024, 'x');
    const std::string chunk = "40000\r\n" + piece + "\r\n";
    const Case cases[] = {
        {"chunk size -1",
         [](int fd) {
             if (sendAll(fd, kOkChunked + "-1\r\n<soap/>\r\n"))
                 silence(fd, 20);
         },
         kHttpErrorConnectionLost, "is not valid HTTP", 2, 80},
        {"chunk size FFFFFFFFFFFFFFFF",
         [](int fd) {
             if (sendAll(fd, kOkChunked + "FFFFFFFFFFFFFFFF\r\n<soap/>\r\n"))
                 silence(fd, 20);
         },
         kHttpErrorConnectionLost, "is not valid HTTP", 2, 80},
        {"a chunk announced as 2 GB", [&](int fd) { endless(fd, kOkChunked + "80000000\r\n", piece, 8192); },
         kHttpErrorAnswerTooLarge, "larger than 32 MB (MaxAnswerMB)", 20, 140},
        {"a header line without end", [&](int fd) { endless(fd, "HTTP/1.1 200 OK\r\nX-Pad: ", piece, 4000); },
         kHttpErrorAnswerTooLarge, "header line", 20, 80},
        {"headers without end",
         [](int fd) {
             std::string lines;
             for (int i = 0; i < 1000; ++i)
                 lines += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'h') + "\r\n";
             endless(fd, "HTTP/1.1 200 OK\r\n", lines, 4000);
         },
         kHttpErrorAnswerTooLarge, "headers of the answer", 20, 80},
        {"a body without end", [&](int fd) { endless(fd, kOkChunked, chunk, 8192); }, kHttpErrorAnswerTooLarge,
         "larger than 32 MB (MaxAnswerMB)", 20, 140},
        {"a body dripped a byte a second",
         [](int fd) {
             if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"))
                 return;
             for (int i = 0; i < 60 && sendAll(fd, "<"); ++i)
                 std::this_thread::sleep_for(std::chrono::seconds(1));
         },
         kHttpErrorCancelled, "within the query time-out (SQL_ATTR_QUERY_TIMEOUT)", 4.5, 80, 3},
        {"a length followed by silence",
         [](int fd) {
             if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<soap:Envelope>"))
                 silence(fd, 60);
         },
         kHttpErrorCancelled, "within the query time-out (SQL_ATTR_QUERY_TIMEOUT)", 4.5, 80, 3},
        {"no answer at all", [](int fd) { silence(fd, 60); }, kHttpErrorCancelled,
         "within the query time-out (SQL_ATTR_QUERY_TIMEOUT)", 4.5, 80, 3},
        {"a body dripped a byte a second, httpTimeout",
         [](int fd) {
             if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"))
                 return;
             for (int i = 0; i < 60 && sendAll(fd, "<"); ++i)
                 std::this_thread::sleep_for(std::chrono::seconds(1));
         },
         kHttpErrorTimeout, "within 2 seconds (httpTimeout)", 3.5, 80, 0},
        {"a length followed by silence, httpTimeout",
         [](int fd) {
             if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<soap:Envelope>"))
                 silence(fd, 60);
         },
         kHttpErrorTimeout, "within 2 seconds (httpTimeout)", 3.5, 80, 0},
    };
    for (const Case& c : cases) {
        for (const bool streaming : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (streaming ? ", read as it arrives" : ", read whole"));
            CraftingServer server(c.answer);
            const long before = residentMB();
            const ChildRun o = runInChild(server, streaming, c.queryTimeOut);
            std::printf("%-50s %-8s %5.2f s %5ld MB  %d %s\n", c.name, streaming ? "streamed" : "whole", o.seconds,
                        o.rssMB, o.code, o.where.c_str());
            ASSERT_TRUE(o.exited) << "the client's process ended by signal " << o.signal;
            EXPECT_EQ(o.code, c.code) << o.where;
            EXPECT_NE(o.where.find(c.says), std::string::npos) << o.where;
            EXPECT_NE(o.where.find(server.hostPort()), std::string::npos) << o.where;
            EXPECT_LE(o.seconds, c.mostSeconds);
            EXPECT_LE(o.rssMB, c.mostRssMB + before + kRssSlackMB) << "peak memory of the client";
        }
    }
}

} // namespace
