// The benchmark table: ten columns of mixed types whose values are generated from
// the row number exactly as the fake BI server generates them ("generateRows"),
// and the SOAP pages the server answers a paged query with, built ahead of time so
// that serving a page costs no more than copying it to the socket.
#pragma once

#include "tests/fakes/FakeBiScenario.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvbench
{

// "Bench"."Rows_<n>": Id integer, Name varchar, Price double, OrderDate date,
// Qty integer, Category varchar, CreatedAt timestamp, Amount double, Code varchar,
// Region varchar.
std::vector<fakebi::ResultColumn> benchColumns(std::uint64_t rows);
std::string benchTableName(std::uint64_t rows);

// The query answer the fake would build for the table (generated rows).
fakebi::QueryAnswer benchAnswer(std::uint64_t rows);

// The inner rowset text of one page, entity-escaped as it travels inside
// sawsoap:rowset. Page 0 carries the schema.
std::string escapedRowsetPage(const fakebi::QueryAnswer& answer, std::uint64_t first, std::uint64_t count,
                              bool withSchema);

// A whole executeSQLQuery/fetchNext answer around an escaped rowset.
std::string pageEnvelope(const std::string& resultName, const std::string& escapedRowset, const std::string& queryId,
                         bool finished);

// Every page of a paged read of the table: rows [k*pageRows, (k+1)*pageRows).
struct PreparedPages {
    std::uint64_t rows = 0;
    std::uint64_t pageRows = 0;
    std::vector<std::string> escaped; // escaped rowset text per page
    std::string firstWithoutSchema;   // page 0 for the data-only output format
    std::size_t bytes() const;
};
PreparedPages preparePages(std::uint64_t rows, std::uint64_t pageRows);

// Seconds of wall clock and of this process's CPU time (user + system).
double wallSeconds();
double cpuSeconds();
// Peak and current resident set size of this process, MB.
double peakRssMb();
double currentRssMb();

} // namespace qvbench
