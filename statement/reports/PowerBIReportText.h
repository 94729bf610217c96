// The patterns and text steps the Power BI and Qlik report rewrites share
// (statement/PowerBIReportRewriter.h): both routes, text and parser.
//
// Report aliases s_N are matched as whole tokens: never right after a word
// character or a double quote, never followed by one (Note_report_text in
// the rewriter's header).
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/RewriteRegex.h"

#include <exception>
#include <functional>
#include <string>

namespace powerbi::reporttext
{

struct Patterns {
    rewrite::Pattern quotedChain, quotedRun, fromName, fromReplacement, selectHead, caseWord, whereWordPerl,
        whereWordEcma, groupByPerl, groupByEcma, repeatedAlias, reportAlias, aggregateCall, sumCall, parenAlias,
        caseSpan, endAlias, parenItemAlias, doubleAlias, extraAlias, aliasAfterAs, qualifier, emptyFrom,
        emptyFromWithAlias, cAlias, singleColumn, severalColumns, countColumn, countAndMore, selectItem, lastItem,
        leadingSelect, leadingCase, bracketed, unionBranch, quotedKsName, doubledKsName, doubledKsNameAs, quotedSName,
        doubledSName, doubledSNameAs, caseEndAs, leadingSelectPerl, fromNameAlias, fromNamePerl;
};
const Patterns& pats();

// Group i of the match, "" when it did not take part.
std::wstring group(const rewrite::Match& m, int i);
// Where a scan continues after the match m of a search begun at `at`.
size_t nextScanPosition(const rewrite::Match& m, size_t at);
// Calls f(match, absolute position) for every match, each search running on
// the text after the previous match.
void forEachMatch(const std::wstring& text, const rewrite::Pattern& p,
                  const std::function<void(const rewrite::Match&, size_t)>& f);
// Every match replaced by a fixed format ("$&", "$1", ...), matches found
// in the code and the quoted names only (a literal or a comment is neither
// matched nor changed). Throws rewrite::RegexFailure.
std::wstring replaceFormat(const std::wstring& text, const rewrite::Pattern& p, const wchar_t* format);
// Each match of span in the code of text, fixed in its place.
void repairSpans(std::wstring& text, const rewrite::Pattern& span,
                 const std::function<std::wstring(const std::wstring&)>& fix);

std::wstring quoted(const std::wstring& name);
// "s_" and the column's number.
std::wstring reportAlias(const SubjectAreaColumn& column);
// The report has a first table with columns and report SQL.
bool hasTableInformation(const SubjectAreaInfo& record);

// "<name> : Exception : [...]" for a pattern error, the block "<name> :
// Exception :" for any other failure.
void logFailure(const std::wstring& name, const std::exception& e);

// The repairs of a report head after every s_N got " AS ks_s_N".
enum HeadRepair {
    kRepeatedAlias = 1, // s_N s_N -> s_N first
    kSumRepair = 2,     // no ks_s_ alias inside SUM(...)
    kParenRepair = 4,   // ") s_N AS ks_s_N" -> ") ks_s_N"
    kCaseRepair = 8     // CASE ... END s_N AS ks_s_N -> END ks_s_N
};
void repairReportHead(std::wstring& head, int repairs);

// A client query whose FROM sub-query has one of its own, and whose outer
// part has no WHERE and no GROUP BY, becomes its sub-query.
void dropOuterWrapper(std::wstring& text);
// The client's sub-query levels taken apart and put together again, each
// level's qualifiers replaced by its alias, every inner level's report names
// aliased (aliasGeneratedColumns). keepTail: a level without a select head
// reads the alias off the previous level's tail.
void rebuildLevels(std::wstring& text, bool keepTail);
// The WHERE clause of the query that reads the report: the text's, its
// sub-query's, or that sub-query's own sub-query's (each the block's own,
// never a WHERE of an IN, EXISTS or scalar sub-query of it).
std::wstring clientCondition(const std::wstring& text, bool usingParser);
// Every "FROM <report path>" replaced by the block, by position.
void spliceReport(std::wstring& text, const std::wstring& block);
// The client's outermost ORDER BY (clause, as cut from the text; "" for
// none) written as the positions of the text's outermost select items
// ("ORDER BY 2 desc, 1"), in positions. False when an item orders by
// something that select list does not give, or the text does not parse.
bool reportOrderPositions(const std::wstring& text, const std::wstring& clause, std::wstring& positions);
// The positions of the outermost select items of outer moved to those of
// inner, the level that outer reads and that stands in its place: each
// ordered item must name a column of inner (by its alias, or the last name
// of its column reference). False, positions unchanged, when one does not.
bool orderPositionsBelow(const std::wstring& outer, const std::wstring& inner, std::wstring& positions);
// The outermost select items of outer are the columns of inner, the level
// that outer reads, in inner's order: each names inner's column at its own
// position (by alias or column name, as orderPositionsBelow matches), its
// alias too when it has one; or outer selects * alone. False when a column
// would be dropped, moved, renamed or computed, or a text does not parse.
bool sameColumnsBelow(const std::wstring& outer, const std::wstring& inner);

// The condition (" WHERE ...") added to every union branch of the report.
void addUnionCondition(std::wstring& block, const std::wstring& condition, const std::wstring& unionKeyword,
                       const std::wstring& whereCondition);

} // namespace powerbi::reporttext
