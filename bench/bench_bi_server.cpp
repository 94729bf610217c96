// bench_bi_server: the fake BI server with the benchmark table's pages built ahead
// of time. A paged query on "Rows_<n>" (executeSQLQuery with async, then fetchNext)
// is answered from pages prepared before the timed run, so serving a page costs
// a socket write; every other request (logon, session environment, metadata, ...)
// goes on unchanged to an in-process fake BI server, which checks it as in the
// tests. (The paged query itself is not checked against the session: logon and
// session handling are the fake's, and the tests cover them.)
//
//   bench_bi_server --port-file FILE [--tables 10000,100000] [--user NAME --password PW]
//
// Control requests for the harness (loopback only):
//   GET /bench/prepare?rows=N&page=P  builds the pages of Rows_N for page size P
//   GET /bench/page?k=K               answers page K of the prepared table as a
//                                     fetchNext answer (the floor's loopback loop)

#include "bench/BenchTable.h"
#include "tests/fakes/FakeBiServer.h"
#include "tests/fakes/FakeBiSoap.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/regex.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace
{

// The position of one paged read. Holding the pages by shared pointer lets a read finish on its
// own table even after another table has been prepared.
struct Cursor {
    std::shared_ptr<const qvbench::PreparedPages> pages;
    // Index of the page the next fetchNext gets. It is set to 1 when the cursor is made, because
    // page 0 travels in the executeSQLQuery answer.
    std::size_t next = 0;
    bool dataOnly = false;
};

// One instance serves all connections, each on its own thread. Requests it can answer from
// prepared pages are written directly, and the others are relayed to the fake server on
// upstreamPort_. Where both locks are needed, prepareMutex_ is taken before mutex_; the reverse
// order could deadlock.
class BenchServer
{
  public:
    BenchServer(std::uint16_t upstreamPort) : upstreamPort_(upstreamPort) {}

    void serve(tcp::socket socket)
    {
        // Lives as long as the connection, because a read may take in bytes of the following
        // request, which must still be there for the next round.
        beast::flat_buffer buffer;
        // The connection to the fake belongs to this client connection and is opened by the first
        // request that has to be forwarded.
        std::optional<beast::tcp_stream> upstream;
        for (;;) {
            // A Beast parser handles a single message, so each request needs a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(512u * 1024u * 1024u);
            parser.header_limit(256u * 1024u);
            beast::error_code ec;
            http::read(socket, buffer, parser, ec);
            // This includes the ordinary case of the client closing its end between requests.
            if (ec)
                return;
            const auto& req = parser.get();
            const bool keepAlive = req.keep_alive();
            bool ok = true;
            try {
                ok = answer(socket, req, keepAlive, upstream);
            } catch (const std::exception& e) {
                std::cerr << "bench_bi_server: " << e.what() << std::endl;
                // No HTTP reply is sent for an exception: the socket is closed as it goes out of
                // scope. A row count refused by prepared() ends this way.
                return;
            }
            if (!ok || !keepAlive)
                return;
        }
    }

  private:
    // True when the connection may go on.
    bool answer(tcp::socket& socket, const http::request<http::string_body>& req, bool keepAlive,
                std::optional<beast::tcp_stream>& upstream)
    {
        const std::string target(req.target());
        if (target.rfind("/bench/prepare", 0) == 0) {
            const std::uint64_t rows = queryNumber(target, "rows");
            // A missing page parameter reads as 0, which accepts pages of any size already
            // prepared for these rows, or else builds the table as a single page.
            const std::uint64_t page = queryNumber(target, "page");
            const double t0 = qvbench::wallSeconds();
            auto pages = prepared(rows, page);
            std::ostringstream s;
            s << "prepared rows=" << rows << " page=" << pages->pageRows << " pages=" << pages->escaped.size()
              << " bytes=" << pages->bytes() << " s=" << (qvbench::wallSeconds() - t0) << "\n";
            return sendText(socket, 200, s.str(), keepAlive);
        }
        if (target.rfind("/bench/page", 0) == 0) {
            std::shared_ptr<const qvbench::PreparedPages> pages;
            {
                // Only the pointer is copied under the lock. The copy keeps the pages alive while
                // they are written, so a slow client does not hold up other threads.
                std::lock_guard<std::mutex> g(mutex_);
                pages = current_;
            }
            const std::uint64_t k = queryNumber(target, "k");
            // k counts from 0, so with three pages the valid values are 0 to 2, and 2 is answered
            // as finished.
            if (!pages || k >= pages->escaped.size())
                return sendText(socket, 404, "no such page\n", keepAlive);
            return sendPage(socket, pages, k, "fetchNextResult", "QID_FLOOR", k + 1 == pages->escaped.size(), false,
                            keepAlive);
        }
        if (req.method() == http::verb::post && target.rfind("/analytics", 0) == 0) {
            fakebi::SoapRequest soap;
            // An empty result is taken to mean that the envelope was decoded. Anything else falls
            // through to forward(), which leaves the reply to the fake.
            if (fakebi::decodeEnvelope(req.body(), soap).empty()) {
                if (soap.operation == "executeSQLQuery" && soap.field("async") == "true") {
                    static const boost::regex table("Rows_(\\d+)", boost::regex::icase);
                    boost::smatch m;
                    const std::string sql = soap.field("sql");
                    const std::string format = soap.field("outputFormat");
                    const std::string maxRows = soap.field("maxRowsPerPage");
                    // At most 18 digits are accepted for the page size, so the conversion below
                    // fits in 64 bits. A request that fails one of these tests, such as one for
                    // the schema alone, is forwarded.
                    if (boost::regex_search(sql, m, table) && format != "SAWRowsetSchema" && !maxRows.empty() &&
                        maxRows.size() < 19 && maxRows.find_first_not_of("0123456789") == std::string::npos) {
                        // This normally finds the pages already built. The last argument makes a
                        // build at this point show up on stderr.
                        auto pages = prepared(std::stoull(m[1].str()), std::stoull(maxRows), true);
                        std::string id;
                        {
                            std::lock_guard<std::mutex> g(mutex_);
                            id = "QID_BENCH_" + std::to_string(++queryCounter_);
                            // A cursor is kept only if there are pages left to fetch. A table that
                            // fits in one page is answered as finished at once and leaves nothing
                            // in the map.
                            if (pages->escaped.size() > 1)
                                cursors_[id] = Cursor{pages, 1, format == "SAWRowsetData"};
                        }
                        return sendPage(socket, pages, 0, "executeSQLQueryResult", id, pages->escaped.size() == 1,
                                        format == "SAWRowsetData", keepAlive);
                    }
                } else if (soap.operation == "fetchNext") {
                    std::optional<Cursor> cursor;
                    std::size_t k = 0;
                    const std::string id = soap.field("queryID");
                    {
                        std::lock_guard<std::mutex> g(mutex_);
                        auto it = cursors_.find(id);
                        if (it != cursors_.end()) {
                            // Copied before the entry may be erased, so the pages outlive the map
                            // entry until the answer has been written.
                            cursor = it->second;
                            // With three pages the cursor starts at 1. The first fetchNext takes
                            // page 1 and leaves next at 2; the second takes page 2, moves next to
                            // 3 and removes the entry. Taking the page and advancing under one
                            // lock keeps two requests from getting the same page.
                            k = it->second.next++;
                            if (it->second.next >= it->second.pages->escaped.size())
                                cursors_.erase(it);
                        }
                    }
                    // An ID not found in the map goes on to the fake, which may have issued it.
                    // Here k is at least 1, and those pages are built without a schema, so the
                    // data-only variant does not matter.
                    if (cursor)
                        return sendPage(socket, cursor->pages, k, "fetchNextResult", id,
                                        k + 1 == cursor->pages->escaped.size(), false, keepAlive);
                }
            }
        }
        return forward(socket, req, keepAlive, upstream);
    }

    // The pages of Rows_<rows>; built now when another table or page size was
    // prepared (late: inside a timed run, which the harness reports).
    std::shared_ptr<const qvbench::PreparedPages> prepared(std::uint64_t rows, std::uint64_t pageRows,
                                                           bool late = false)
    {
        // Held for the whole build, so that a second request for the same table waits and then
        // finds it ready instead of building it again.
        std::lock_guard<std::mutex> g(prepareMutex_);
        {
            // This lock is released before the build starts, so reads through existing cursors can
            // go on during a long build.
            std::lock_guard<std::mutex> g2(mutex_);
            if (current_ && current_->rows == rows && (current_->pageRows == pageRows || pageRows == 0))
                return current_;
            // The memory is released only when no cursor or running write still holds these pages.
            // Until the new set is stored, /bench/page answers 404.
            current_.reset(); // free the old pages before building the new ones
        }
        // Checked before any page is built. The exception leaves current_ empty, so the next
        // request has to prepare its table again.
        if (rows > 10000000)
            throw std::runtime_error("more than 10^7 rows to prepare (about 4 GB of pages)");
        if (late)
            std::cerr << "bench_bi_server: late prepare rows=" << rows << " page=" << pageRows << std::endl;
        auto pages = std::make_shared<qvbench::PreparedPages>(qvbench::preparePages(rows, pageRows));
        std::lock_guard<std::mutex> g2(mutex_);
        current_ = pages;
        return pages;
    }

    static std::uint64_t queryNumber(const std::string& target, const std::string& name)
    {
        // The leading ? or & makes the whole parameter name match, not the end of a longer one.
        // For "?rows=1000&page=50" the name page gives 50. Eighteen digits fit in 64 bits, and an
        // absent parameter gives 0. The name goes into the pattern unescaped, so it must hold no
        // regex characters.
        const boost::regex re("[?&]" + name + "=(\\d{1,18})");
        boost::smatch m;
        return boost::regex_search(target, m, re) ? std::stoull(m[1].str()) : 0;
    }

    static bool sendText(tcp::socket& socket, int status, const std::string& text, bool keepAlive)
    {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain");
        res.keep_alive(keepAlive);
        res.body() = text;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        beast::error_code ec;
        http::write(socket, res, ec);
        return !ec;
    }

    // The page is written straight from the prepared text: head, rowset, tail.
    static bool sendPage(tcp::socket& socket, const std::shared_ptr<const qvbench::PreparedPages>& pages, std::size_t k,
                         const std::string& resultName, const std::string& queryId, bool finished, bool dataOnly,
                         bool keepAlive)
    {
        // Only page 0 exists in two forms, with and without the schema.
        const std::string& rowset = (k == 0 && dataOnly) ? pages->firstWithoutSchema : pages->escaped[k];
        // The envelope is built around a single marker byte instead of the rowset, which avoids
        // copying a large page into a new string for each answer.
        const std::string shell = qvbench::pageEnvelope(resultName, "\x01", queryId, finished);
        const std::size_t at = shell.find('\x01');
        // The marker is counted in the shell but not sent. A shell of 400 bytes and a rowset of
        // 10000 give 400 - 1 + 10000 = 10399.
        const std::size_t length = shell.size() - 1 + rowset.size();
        const std::string head = "HTTP/1.1 200 OK\r\nServer: FakeBI\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(length) + "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
                                 "\r\n\r\n";
        // The buffers only point at their data and go out in order as one gathered write. head,
        // shell and the pages must stay unchanged until the blocking write returns. The last
        // buffer starts one byte after the marker.
        std::array<asio::const_buffer, 4> buffers = {asio::buffer(head), asio::buffer(shell.data(), at),
                                                     asio::buffer(rowset),
                                                     asio::buffer(shell.data() + at + 1, shell.size() - at - 1)};
        beast::error_code ec;
        asio::write(socket, buffers, ec);
        return !ec;
    }

    // Relays one request to the fake and its reply to the client. The upstream connection is kept
    // between calls, so a stale one is dropped and the request sent once more over a new one.
    // Returns false when the client connection should end.
    bool forward(tcp::socket& socket, const http::request<http::string_body>& req, bool keepAlive,
                 std::optional<beast::tcp_stream>& upstream)
    {
        http::request<http::string_body> up{req.method(), req.target(), 11};
        for (const auto& f : req) {
            // These headers describe the client's connection and framing. The body has already
            // been decoded, so a copied Transfer-Encoding would contradict the Content-Length
            // computed below.
            if (f.name() == http::field::host || f.name() == http::field::connection ||
                f.name() == http::field::content_length || f.name() == http::field::transfer_encoding)
                continue;
            up.set(f.name_string(), f.value());
        }
        up.set(http::field::host, "127.0.0.1:" + std::to_string(upstreamPort_));
        up.keep_alive(true);
        up.body() = req.body();
        up.prepare_payload();
        http::response<http::string_body> res;
        for (int attempt = 0; attempt < 2; ++attempt) {
            beast::error_code ec;
            if (!upstream) {
                upstream.emplace(ioc_);
                upstream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort_), ec);
                if (ec) {
                    upstream.reset();
                    continue;
                }
            }
            http::write(*upstream, up, ec);
            if (!ec) {
                beast::flat_buffer ub;
                http::response_parser<http::string_body> parser;
                // Raised because Beast's default body limit is far too small for a large result
                // page.
                parser.body_limit(512u * 1024u * 1024u);
                http::read(*upstream, ub, parser, ec);
                if (!ec) {
                    res = parser.release();
                    // The fake has announced that it will close, so the next request must open a
                    // new connection.
                    if (!res.keep_alive())
                        upstream.reset();
                    break;
                }
            }
            upstream.reset(); // the fake closed a kept-alive connection: one more try
            if (attempt == 1)
                return false; // the fake dropped the request: so does this server
        }
        // The client's own keep-alive choice replaces the one the fake made for the upstream
        // connection.
        res.keep_alive(keepAlive);
        res.prepare_payload();
        beast::error_code ec;
        http::write(socket, res, ec);
        return !ec;
    }

    // Never run, because the reads and writes here are blocking. It only supplies the executor the
    // upstream streams need.
    asio::io_context ioc_;
    std::uint16_t upstreamPort_;
    std::mutex prepareMutex_;
    // Guards current_, cursors_ and queryCounter_. It is held for short lookups and updates, not
    // while pages are built or written.
    std::mutex mutex_;
    std::shared_ptr<const qvbench::PreparedPages> current_;
    std::map<std::string, Cursor> cursors_;
    // Incremented before use, so the first ID is QID_BENCH_1. IDs are not reused within a run,
    // which keeps cursors apart.
    std::uint64_t queryCounter_ = 0;
};

int usage(const std::string& why)
{
    std::cerr << "bench_bi_server: " << why << "\n"
              << "usage: bench_bi_server --port-file FILE [--tables N,N,...] [--user NAME --password PW]\n";
    // main returns this value as the exit status for bad arguments.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string portFile, user = "bench", password = "bench", tables = "10000,100000,1000000";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so one check at the top of the loop covers them all and
        // makes argv[++i] below stay in range.
        if (i + 1 >= argc)
            return usage(a + " needs a value");
        if (a == "--port-file")
            portFile = argv[++i];
        else if (a == "--tables")
            tables = argv[++i];
        else if (a == "--user")
            user = argv[++i];
        else if (a == "--password")
            password = argv[++i];
        else
            return usage("unknown argument " + a);
    }
    if (portFile.empty())
        return usage("--port-file is required");

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Must happen before any thread is started, because threads inherit the mask. Otherwise a
    // signal could be delivered to one of them and end the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client that disconnects during a write then produces an error code instead of killing the
    // server.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        fakebi::Scenario scenario;
        scenario.users.push_back({user, password});
        scenario.userAgentPrefix.clear(); // the benchmark is not where the agent is checked
        fakebi::SubjectArea sa;
        sa.name = "Bench";
        std::stringstream list(tables);
        std::string item;
        while (std::getline(list, item, ',')) {
            // An empty item, as in "10000,,5000", is refused. Twelve digits at most keep the
            // conversion below within range.
            if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 12)
                return usage("bad table size " + item);
            const std::uint64_t n = std::stoull(item);
            fakebi::CatalogTable t;
            t.name = qvbench::benchTableName(n);
            // The catalog takes its columns from the same function as the answers, so metadata and
            // results agree on names and types.
            for (const auto& c : qvbench::benchColumns(n)) {
                fakebi::CatalogColumn cc;
                cc.name = c.columnHeading;
                cc.type = c.type;
                t.columns.push_back(cc);
            }
            sa.tables.push_back(t);
            // Queries that are forwarded rather than served from prepared pages need an answer in
            // the fake as well.
            scenario.queries.push_back(qvbench::benchAnswer(n));
        }
        scenario.subjectAreas.push_back(sa);
        fakebi::FakeBiServer fake(scenario);
        fake.start();

        BenchServer server(fake.port());
        asio::io_context ioc;
        // Port 0 lets the system choose a free port. The acceptor is already listening after
        // construction, so clients may connect as soon as they learn the port, even before the
        // accept loop runs.
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        {
            // The block closes and flushes the file before it is renamed. The rename puts it in
            // place in one step, so a harness waiting for the file does not read a half-written
            // port number.
            std::ofstream pf(portFile + ".tmp");
            pf << acceptor.local_endpoint().port() << "\n";
        }
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
        std::thread acceptLoop([&] {
            for (;;) {
                beast::error_code ec;
                tcp::socket s(ioc);
                acceptor.accept(s, ec);
                if (ec)
                    return;
                // Each connection gets its own thread, since serve() blocks. The lambda is mutable
                // because the captured socket has to be moved out of it.
                std::thread([&server, sock = std::move(s)]() mutable { server.serve(std::move(sock)); }).detach();
            }
        });
        int sig = 0;
        sigwait(&signals, &sig);
        fake.stop();
        // _Exit does not flush stdio, so it is done here. Leaving by return instead would destroy
        // the joinable accept thread, which calls std::terminate, and the server object that
        // connection threads still use.
        std::fflush(nullptr);
        std::_Exit(0); // connection threads are detached; nothing of theirs needs to outlive the process
    } catch (const std::exception& e) {
        std::cerr << "bench_bi_server: " << e.what() << std::endl;
        return 1;
    }
}
