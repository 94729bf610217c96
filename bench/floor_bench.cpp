// floor_bench: the cost a driver cannot avoid when it reads the benchmark table -
// moving the server's pages over loopback and parsing their XML - measured
// without any driver, so the driver's figures can be read against it.
//
//   floor_bench --rows N [--page P] [--port PORT]
//
// Lines printed (one per measure):
//   BENCH floor_pages     the pages as the fake builds them: count, MB, build time
//   BENCH floor_parse     rapidxml over every page: the SOAP envelope (entities of
//                         the rowset decoded by the parse), then the rowset document,
//                         every Row and ColumnN visited
//   BENCH floor_loopback  HTTP/1.1 keep-alive POST loop that receives the same bytes
//                         from bench_bi_server (needs --port)
//   BENCH floor_total     loopback + parse, one after the other as a driver does
//   BENCH floor_reader    the driver's own reading of every page: the envelope
//                         by rapidxml, then the rowset by the driver's rows
//                         reader into its row store (parseRowsetSync)
//   BENCH floor_reader_total  loopback + the driver's reading

#include "bench/BenchTable.h"
#include "ksobiee/ResultSet.h"
#include "ksobiee/ksobiee.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <rapidxml/rapidxml.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace
{

rapidxml::xml_node<>* child(rapidxml::xml_node<>* n, const char* name)
{
    return n ? n->first_node(name) : nullptr;
}

// Parses one answer as a driver must; returns the rows seen, adds the bytes of
// the cell values to cellBytes. -1 when the page is not the expected shape.
long long parsePage(std::vector<char>& text, std::size_t& cellBytes)
{
    rapidxml::xml_document<> envelope;
    envelope.parse<0>(text.data());
    auto* result = child(child(envelope.first_node("soap:Envelope"), "soap:Body"), nullptr);
    auto* rowset = child(child(result, "sawsoap:return"), "sawsoap:rowset");
    if (!rowset)
        return -1;
    std::vector<char> inner(rowset->value(), rowset->value() + rowset->value_size());
    inner.push_back('\0');
    rapidxml::xml_document<> doc;
    doc.parse<0>(inner.data());
    auto* root = doc.first_node("rowset");
    if (!root)
        return -1;
    long long rows = 0;
    for (auto* row = root->first_node("Row"); row; row = row->next_sibling("Row")) {
        for (auto* cell = row->first_node(); cell; cell = cell->next_sibling())
            cellBytes += cell->value_size();
        ++rows;
    }
    return rows;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t rows = 0, page = 50000;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rows")
            rows = std::stoull(argv[i + 1]);
        else if (a == "--page")
            page = std::stoull(argv[i + 1]);
        else if (a == "--port")
            port = std::stoi(argv[i + 1]);
        else {
            std::cerr << "usage: floor_bench --rows N [--page P] [--port PORT]\n";
            return 2;
        }
    }
    if (rows == 0 || page == 0) {
        std::cerr << "usage: floor_bench --rows N [--page P] [--port PORT]\n";
        return 2;
    }

    // The pages, built as the server builds them.
    double t0 = qvbench::wallSeconds();
    qvbench::PreparedPages pages = qvbench::preparePages(rows, page);
    const double genS = qvbench::wallSeconds() - t0;
    std::printf("BENCH floor_pages n=%llu pages=%zu mb=%.1f gen_s=%.3f\n", (unsigned long long)rows,
                pages.escaped.size(), pages.bytes() / 1048576.0, genS);

    // Parse alone: each answer is copied into a writable buffer (rapidxml parses in
    // place) outside the timed part.
    double parseS = 0, parseCpu = 0;
    long long parsedRows = 0;
    std::size_t cellBytes = 0;
    for (std::size_t k = 0; k < pages.escaped.size(); ++k) {
        const std::string answer =
            qvbench::pageEnvelope("fetchNextResult", pages.escaped[k], "QID_FLOOR", k + 1 == pages.escaped.size());
        std::vector<char> text(answer.begin(), answer.end());
        text.push_back('\0');
        const double w = qvbench::wallSeconds(), c = qvbench::cpuSeconds();
        const long long r = parsePage(text, cellBytes);
        parseS += qvbench::wallSeconds() - w;
        parseCpu += qvbench::cpuSeconds() - c;
        if (r < 0) {
            std::printf("BENCH floor_parse n=%llu skipped: page %zu is not a rowset answer\n", (unsigned long long)rows,
                        k);
            return 1;
        }
        parsedRows += r;
    }
    std::printf("BENCH floor_parse n=%llu rows=%lld s=%.3f rows_per_s=%.0f cpu_s=%.3f cell_mb=%.1f\n",
                (unsigned long long)rows, parsedRows, parseS, parseS > 0 ? parsedRows / parseS : 0.0, parseCpu,
                cellBytes / 1048576.0);

    // The driver's reading: the envelope as above, the rowset by the rows
    // reader into the row store.
    double readerS = 0, readerCpu = 0;
    long long readerRows = 0;
    for (std::size_t k = 0; k < pages.escaped.size(); ++k) {
        const std::string answer =
            qvbench::pageEnvelope("fetchNextResult", pages.escaped[k], "QID_FLOOR", k + 1 == pages.escaped.size());
        std::vector<char> text(answer.begin(), answer.end());
        text.push_back('\0');
        const double w = qvbench::wallSeconds(), c = qvbench::cpuSeconds();
        rapidxml::xml_document<> envelope;
        envelope.parse<0>(text.data());
        auto* result = child(child(envelope.first_node("soap:Envelope"), "soap:Body"), nullptr);
        auto* rowset = child(child(result, "sawsoap:return"), "sawsoap:rowset");
        if (rowset) {
            ResultSet rs;
            QueryOptions options;
            (void)parseRowsetSync(std::string(rowset->value(), rowset->value_size()), rs, options);
            readerRows += static_cast<long long>(rs.rows().size());
        }
        readerS += qvbench::wallSeconds() - w;
        readerCpu += qvbench::cpuSeconds() - c;
    }
    std::printf("BENCH floor_reader n=%llu rows=%lld s=%.3f rows_per_s=%.0f cpu_s=%.3f\n", (unsigned long long)rows,
                readerRows, readerS, readerS > 0 ? readerRows / readerS : 0.0, readerCpu);
    if (port <= 0) {
        std::printf("BENCH floor_loopback n=%llu skipped: no server port given\n", (unsigned long long)rows);
        return 0;
    }

    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        beast::flat_buffer buffer;
        auto get = [&](const std::string& target, http::verb verb, std::string& body) {
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1");
            req.set(http::field::content_type, "text/xml; charset=utf-8");
            req.keep_alive(true);
            if (verb == http::verb::post)
                req.body() = "<fetchNext/>";
            req.prepare_payload();
            http::write(stream, req);
            http::response_parser<http::string_body> parser;
            parser.body_limit(1024u * 1024u * 1024u);
            http::read(stream, buffer, parser);
            if (parser.get().result_int() != 200)
                throw std::runtime_error(target + " answered " + parser.get().body());
            body = parser.release().body();
        };
        std::string body;
        get("/bench/prepare?rows=" + std::to_string(rows) + "&page=" + std::to_string(page), http::verb::get, body);

        double loopS = 0, loopCpu = 0;
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < pages.escaped.size(); ++k) {
            const double w = qvbench::wallSeconds(), c = qvbench::cpuSeconds();
            get("/bench/page?k=" + std::to_string(k), http::verb::post, body);
            loopS += qvbench::wallSeconds() - w;
            loopCpu += qvbench::cpuSeconds() - c;
            bytes += body.size();
        }
        std::printf("BENCH floor_loopback n=%llu s=%.3f rows_per_s=%.0f cpu_s=%.3f mb=%.1f mb_per_s=%.0f\n",
                    (unsigned long long)rows, loopS, loopS > 0 ? rows / loopS : 0.0, loopCpu, bytes / 1048576.0,
                    loopS > 0 ? bytes / 1048576.0 / loopS : 0.0);
        const double total = loopS + parseS;
        std::printf("BENCH floor_total n=%llu s=%.3f rows_per_s=%.0f cpu_s=%.3f\n", (unsigned long long)rows, total,
                    total > 0 ? rows / total : 0.0, loopCpu + parseCpu);
        const double readerTotal = loopS + readerS;
        std::printf("BENCH floor_reader_total n=%llu s=%.3f rows_per_s=%.0f cpu_s=%.3f\n", (unsigned long long)rows,
                    readerTotal, readerTotal > 0 ? rows / readerTotal : 0.0, loopCpu + readerCpu);
    } catch (const std::exception& e) {
        std::printf("BENCH floor_loopback n=%llu skipped: %s\n", (unsigned long long)rows, e.what());
    }
    return 0;
}
