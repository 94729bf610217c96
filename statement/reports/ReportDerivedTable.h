// A client's query over report tables: the one place that decides how it is
// sent, for every route and client family.
//
// Note_report_derived_table: a report table is the report's result, rows the
// report's SQL gives after its own filter, grouping, order and row limit. The
// report rewrites merge the client's column references and filter into the
// report's SQL; that keeps the query's meaning only when the report reads
// its subject area row for row (no DISTINCT, grouping, aggregate, row limit,
// union or derived table of its own) and the client's query reads that one
// report alone, selecting two or more plain columns of it through its quoted
// correlation name with nothing else (no filter, grouping, order, limit or
// call). Every other statement that names a report,
// wherever it stands (any FROM or JOIN, a sub-query, IN or EXISTS, the same
// report twice, two reports), is sent in one form: each report's SQL whole
// and unchanged, its result columns named by their display names (the names
// SQLColumns gives the report table), stands as a derived table in place of
// its catalog path under the client's correlation name, and the client's
// query around it stays as written (its WHERE, grouping, order and row limit
// applied after the report's own; its row limit taken as the driver's, its
// ODBC spellings read). A report beside a subject-area table is refused with
// the reason: the two are read by queries the server cannot join. Either
// way every result column keeps the client's name for it.
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/RegexQueryRewriter.h"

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

// Every report path ("/..." quoted names joined by dots, the last maybe
// bare) that stands as a FROM item of any query block (after FROM, JOIN or a
// comma of a FROM clause) outside literals and quoted names, in text order.
std::vector<ReportPathUse> findReportPaths(const std::wstring& text);

// The report's SQL as a derived table's body: its result columns s_N under
// the report table's column names, the metadata-only condition added when
// condition is not empty.
std::wstring exposedReportSql(const SubjectAreaInfo& record, const std::wstring& condition);

// What a statement reading a report beside a subject-area table fails with.
// The message of a statement over reports whose SQL runs under different
// SET VARIABLE settings.
inline constexpr wchar_t kReportSettingsMessage[] =
    L"The reports of this query set their variables differently (SET VARIABLE): the BI server reads one query under "
    L"one setting, so they cannot be read together in one query. Query each report on its own.";

// Every column reference of the outermost select list that the client did
// not alias (qualified, or a quoted name alone) gets its column's own name as
// its alias: the server names such a column by its text, which the rewrites
// change (a qualifier, a derived table's internal name).
void nameResultColumns(std::wstring& text);

inline constexpr wchar_t kReportWithTableMessage[] =
    L"A report table cannot be read together with a subject-area table in one query: the BI server answers them "
    L"by different queries it cannot join.";

// A statement that names a report, decided as the note above says. True when
// the statement was handled: rc is then 0 with the text to send in text and
// the row cap in maxRows, or -1 with the reason in the request's error.
// False when the statement names no report, is a tool's probe, or is merged
// by the report rewrites (its result columns then already named by the
// client's names).
bool rewriteOverDerivedReport(QueryRequest& request, std::wstring& text, TableMetadataLookup& metadata,
                              int clientFamily, const RewriteSettings& settings, uint64_t& maxRows, int& rc);

} // namespace reportrewrite
