/*
 * Builds the columns and query answer of a generated table from nothing but its row count, and
 * turns its pages into escaped XML text ahead of serving. The table name made from the row count
 * feeds both the column names and the answer. preparePages passes that answer to the page writer
 * once per page and keeps the strings, and pageEnvelope later wraps one such string in its SOAP
 * answer. The remaining functions read the clocks and memory counters of the process.
 */
#include "bench/BenchTable.h"

#include "tests/fakes/FakeBiSoap.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace qvbench
{

std::string benchTableName(std::uint64_t rows)
{
    return "Rows_" + std::to_string(rows);
}

std::vector<fakebi::ResultColumn> benchColumns(std::uint64_t rows)
{
    static const char* const names[10][2] = {
        {"Id", "integer"},   {"Name", "varchar"},     {"Price", "double"},        {"OrderDate", "date"},
        {"Qty", "integer"},  {"Category", "varchar"}, {"CreatedAt", "timestamp"}, {"Amount", "double"},
        {"Code", "varchar"}, {"Region", "varchar"},
    };
    const std::string table = benchTableName(rows);
    std::vector<fakebi::ResultColumn> cols;
    for (const auto& n : names) {
        fakebi::ResultColumn c;
        // The name is fully quoted and the heading is bare: for 1000 rows the first column is
        // named "Rows_1000"."Id" with the heading Id.
        c.name = "\"" + table + "\".\"" + n[0] + "\"";
        c.type = n[1];
        c.tableHeading = table;
        c.columnHeading = n[0];
        cols.push_back(c);
    }
    return cols;
}

fakebi::QueryAnswer benchAnswer(std::uint64_t rows)
{
    fakebi::QueryAnswer a;
    a.match = fakebi::SqlMatch::Substring;
    a.sql = benchTableName(rows);
    a.columns = benchColumns(rows);
    a.generatedRows = rows;
    return a;
}

std::string escapedRowsetPage(const fakebi::QueryAnswer& answer, std::uint64_t first, std::uint64_t count,
                              bool withSchema)
{
    return fakebi::xmlEscape(fakebi::rowsetDocument(answer.columns, withSchema, &answer, first, count));
}

std::string pageEnvelope(const std::string& resultName, const std::string& escapedRowset, const std::string& queryId,
                         bool finished)
{
    // The same text the fake builds for a page, in one allocation.
    const std::string marker = "\x01";
    const std::string shell = fakebi::resultEnvelope(fakebi::kNamespaceV6, resultName, marker);
    // The one-byte marker shows where the body belongs, so the envelope can be cut into the parts
    // before and after it.
    const std::size_t at = shell.find(marker);
    std::string out;
    out.reserve(shell.size() + escapedRowset.size() + queryId.size() + 128);
    out.append(shell, 0, at);
    out += "<sawsoap:return><sawsoap:rowset>";
    out += escapedRowset;
    out += "</sawsoap:rowset><sawsoap:queryID>";
    out += fakebi::xmlEscape(queryId);
    out += "</sawsoap:queryID><sawsoap:finished>";
    out += finished ? "true" : "false";
    out += "</sawsoap:finished></sawsoap:return>";
    // Resumes after the marker, because a 0x01 byte is not allowed in XML 1.0.
    out.append(shell, at + marker.size(), std::string::npos);
    return out;
}

std::size_t PreparedPages::bytes() const
{
    std::size_t n = 0;
    for (const auto& p : escaped)
        n += p.size();
    return n;
}

PreparedPages preparePages(std::uint64_t rows, std::uint64_t pageRows)
{
    PreparedPages pp;
    pp.rows = rows;
    // The page size must not be zero, or the loop below would not advance. Zero means one page for
    // the whole table, and an empty table gets size 1.
    pp.pageRows = pageRows == 0 ? (rows == 0 ? 1 : rows) : pageRows;
    const fakebi::QueryAnswer answer = benchAnswer(rows);
    // With 25 rows and pages of 10, first takes 0, 10 and 20, giving three pages. An empty table
    // still gets page 0, which carries its schema.
    for (std::uint64_t first = 0; first < rows || first == 0; first += pp.pageRows) {
        pp.escaped.push_back(escapedRowsetPage(answer, first, pp.pageRows, first == 0));
        if (first == 0)
            pp.firstWithoutSchema = escapedRowsetPage(answer, 0, pp.pageRows, false);
        if (rows == 0)
            break;
    }
    return pp;
}

double wallSeconds()
{
    using namespace std::chrono;
    // The steady clock has an arbitrary start, so only the difference of two readings means
    // anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double peakRssMb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux reports ru_maxrss in kilobytes.
    return ru.ru_maxrss / 1024.0;
}

double currentRssMb()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace qvbench
