// A client's query over a report table sent with the report as a derived
// table under the client's own correlation name.
//
// Note_report_derived_table: the report rewrites move the client's column
// references, filters and grouping into the report's own SQL. For some shapes
// that cannot keep the statement's meaning: a UNION report would get the
// client's DISTINCT, GROUP BY, aggregates, WHERE or row limit once per union
// branch (duplicate groups, duplicate filter values, no order of the whole
// result); Power BI's and Qlik's correlation names ("$Table", "_", "rows")
// would qualify columns no block exposes; the client's own column aliases
// would be doubled or replaced. Those statements are sent in one sound form
// instead: the report's SQL, its result columns named by their display names
// (the names SQLColumns gives the report table), stands as a derived table in
// place of the report path, and the client's query around it stays as
// written (its row limit taken as the driver's, its ODBC spellings read).
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/RegexQueryRewriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace reportrewrite
{

// One report path in a FROM or JOIN clause of the client's text.
struct ReportPathUse {
    size_t begin = 0;   // where the path's first quoted name starts
    size_t pathEnd = 0; // just after the path
    size_t end = 0;     // just after the correlation name (pathEnd without one)
    std::wstring path;  // as written
    std::wstring alias; // the correlation name as written ("" when none)
    int depth = 0;      // parentheses around it (0 in the outermost block)
};

// Every report path ("/..." quoted names joined by dots) that follows FROM or
// JOIN outside literals and quoted names, in text order.
std::vector<ReportPathUse> findReportPaths(const std::wstring& text);

// The report's SQL as a derived table's body: its result columns s_N under
// the report table's column names, the metadata-only condition added when
// condition is not empty.
std::wstring exposedReportSql(const SubjectAreaInfo& record, const std::wstring& condition);

// The statement over a report sent in the derived-table form when its shape
// needs it (see the note above). True when the statement was handled: rc is
// then 0 with the text to send in text and the row cap in maxRows, or -1
// with the reason in the request's error. False leaves everything as it was
// for the report rewrites.
bool rewriteOverDerivedReport(QueryRequest& request, std::wstring& text, TableMetadataLookup& metadata,
                              int clientFamily, const std::wstring& whereCondition, uint64_t& maxRows, int& rc);

} // namespace reportrewrite
