// The parts the regular-expression and the parser-based rewriters share: the
// sub-query splitter, and the steps after the per-block rewrite (catalog
// check, SELECT * answer, report or subject-area rewrite).
//
// Note on sub-query pieces: the splitter cuts every derived table out of its
// parentheses and leaves a numbered mark in its place, "\uFDD0" number
// "\uFDD1" (Unicode noncharacters, which never occur in interchange text).
// The rewritten pieces go back by their marks, so a piece can neither land at
// the wrong place nor be lost: a mark without its piece, or a piece whose mark
// has gone, fails the rewrite. Client text holding a mark character is
// refused.
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteRegex.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace rewrite
{

// True when the text holds a character of the piece marks.
bool holdsPieceMarks(const std::wstring& text);
// Cuts the first derived table out of text (what stands between its own
// parentheses) and leaves the mark of id in its place. A derived table is
// found by the query blocks of the text: a parenthesised query in a FROM
// clause (after FROM, JOIN, LATERAL or a comma of the FROM list, comments
// aside), at any depth, but not one that another derived table holds.
// False when there is none.
bool cutFirstSubQuery(std::wstring& text, size_t id, std::wstring& piece);
// The same for every such derived table at once, from one reading of the
// text: the pieces in text order, marked firstId, firstId + 1, ...; their
// number.
size_t cutSubQueries(std::wstring& text, size_t firstId, std::vector<std::wstring>& pieces);
// Puts every piece back at its mark. False, with the reason, when a mark has
// no piece, a mark is damaged or a piece has no mark.
bool putPiecesBack(const std::wstring& blocks, const std::map<size_t, std::wstring>& pieces, std::wstring& out,
                   std::wstring& problem);

struct SplitterSetup {
    const wchar_t* name;       // in regular-expression failure lines
    const wchar_t* errorName;  // in the other failure lines
    int maxNesting;            // deeper sub-queries fail the rewrite
    bool topOneStarAnySpacing; // TOP1* without blanks also asks for the schema
};

// Every FROM/JOIN sub-query rewritten on its own (innermost first), the outer
// block with the pieces cut out, all by `block` (told whether the block is
// the statement's outermost one or a derived table); then the pieces put back.
// SELECT TOP 1 * FROM a table (isTopOneStarProbe), and "jtest" in the whole
// text (depth -1), make the request a schema request; every sub-query keeps its ORDER BY. First
// call with depth -1. The result of the outer block's rewrite; negative when
// a block fails or the nesting is too deep, the text then as it was.
// True when the text's first SELECT TOP 1 * (the pattern, outside quotes)
// is the tools' probe for the columns: its block reads the table with no
// condition, order, grouping or join. With any of those it asks for the first
// row of a query, and the rows are read.
bool isTopOneStarProbe(const std::wstring& text, const Pattern& topOneStar);

int splitSubQueries(QueryRequest& request, std::wstring& text, int depth, const SplitterSetup& setup,
                    const std::function<int(std::wstring&, bool outermost)>& block);

// The interface given, or its default (which leaves the text as it is).
TableMetadataLookup* orDefault(TableMetadataLookup* given);
SubjectAreaQueryRewrite* orDefault(SubjectAreaQueryRewrite* given);
ReportQueryRewrite* orDefault(ReportQueryRewrite* given);
ParserAssistedRewrite* orDefault(ParserAssistedRewrite* given);

// The steps after the per-block rewrite that returned rc: an ignored probe
// or a failure ends here (a failure empties the request's result set); then
// the catalog entry of the query (unknown subject area: the error line
// "<name> -> GetTableMetaData [...]" and -1), the SELECT * answer, and
// `finish` with the catalog entry.
int finishRewrite(QueryRequest& request, std::wstring& text, int rc, const wchar_t* name, TableMetadataLookup& metadata,
                  const RewriteSettings& settings, const std::function<int(SubjectAreaInfo&)>& finish);

// What a query on a report that could not be loaded fails with.
inline constexpr wchar_t kNoReportMessage[] =
    L"The Report does not exist. \nPlease enter a valid Report Path / verify the user has permission to access the "
    L"Report.";

// After a report rewrite that returned rc: false when it succeeded; else
// true, with the reason in the request's error (the report could not be
// loaded) and its result set emptied, so nothing is sent.
bool refuseFailedReportRewrite(QueryRequest& request, const SubjectAreaInfo& record, int rc, const wchar_t* name);

// A report query: its report's SQL (filter or plain) with the report's
// prefix statement; otherwise the subject-area rewrite. Then CROSS JOIN.
// -1 when the report rewrite failed (refuseFailedReportRewrite), else 0.
int rewriteForCatalogEntry(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                           const RewriteSettings& settings, ParserAssistedRewrite& parser, ReportQueryRewrite& reports,
                           SubjectAreaQueryRewrite& subjectArea);

// A statement a step refused (RefusedStatement): the reason logged and put in
// the request's error, its result set emptied. Always -1.
int refuseStatement(QueryRequest& request, const std::wstring& reason, const wchar_t* name);

// Columns and rows of the request's result set removed.
void clearResult(QueryRequest& request);

// A route's whole rewrite of the request's statement `text` (`name` in the
// log): -1 for a request without options; the statement's own row limit read
// before any rule takes it out (a limited SELECT * is sent); then `steps`
// with the request's options. A statement a step refused (RefusedStatement)
// is refused with its reason (refuseStatement); any other failure below the
// steps' own handlers (catalog lookups, memory) sends nothing half-rewritten:
// it is refused naming the route and the cause (failedStepMessage).
int guardedRewrite(QueryRequest& request, const std::wstring& text, const wchar_t* name,
                   const std::function<int(QueryOptions&)>& steps);

} // namespace rewrite
