// The text route of the Power BI and Qlik report rewrites (see the header).
#include "statement/reports/PowerBIReportRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "reports/ReportParse.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/catalog/CatalogConnection.h"
#include "statement/reports/PowerBIReportText.h"
#include "statement/reports/ReportQueryParserRewriter.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/tools/PowerBIRegexRewriter.h"
#include "statement/tools/SubQueryFlattening.h"

#include <vector>

using powerbi::cutFromSubQuery;
using rewrite::Match;
using rewrite::Pattern;
using namespace powerbi::reporttext;
namespace lexis = powerbi::lexis;

// ---- the lexical reading ----

namespace
{

// The text's literals and comments hidden, its quoted names kept (a doubled
// quote inside a name hidden too): the same length as the text.
std::wstring codeAndNames(const std::wstring& text)
{
    return sqllexis::withoutLiterals(text);
}

// pos starts a token of the text: it lies in plain code, or is where a
// literal, a name or a comment begins (or the text's end).
bool tokenBoundary(const std::vector<sqllexis::Span>& spans, size_t pos)
{
    // Spans are half-open, so a position belongs to the span whose begin it reaches and whose end
    // it lies before.
    for (const sqllexis::Span& span : spans) {
        if (pos < span.begin || pos >= span.end)
            continue;
        // For a literal spanning 10 to 15, position 10 is a boundary and 12 is not; inside a Code
        // run each position passes, and the word checks in find() do the finer work there.
        return span.run == sqllexis::Run::Code || pos == span.begin;
    }
    // A position equal to the text's length lies in no span and counts as a boundary, so a match
    // may end where the text ends.
    return true;
}

} // namespace

// Gives the offset of the first place at or after from where what stands as code of its own, or
// npos. Looking for "a" in x = '"a"' AND "a" = 1 meets offset 5 first, which is inside the literal
// and is passed over, and returns 14. The replace functions below rest on this test, so what they
// change is never the inside of a literal, a comment or a longer word.
size_t powerbi::lexis::find(const std::wstring& text, const std::wstring& what, size_t from)
{
    // An empty search text is turned away here because front() and back() below need at least one
    // character, and because replaceAll() would otherwise find a match at each position.
    if (what.empty() || from >= text.size())
        return std::wstring::npos;
    // The plain search comes first so that the text is masked and split into spans only when the
    // characters occur at all.
    size_t at = text.find(what, from);
    if (at == std::wstring::npos)
        return at;
    // The masked copy has the text's length, so one offset serves for both. The wanted text is
    // masked in the same way; a literal that is part of it then compares equal to its hidden form.
    const std::wstring masked = codeAndNames(text);
    const std::wstring wanted = codeAndNames(what);
    const std::vector<sqllexis::Span> spans = sqllexis::read(text);
    // A rejected place moves the search on by one character, not by the length of what, so an
    // overlapping occurrence still gets its turn.
    for (; at != std::wstring::npos; at = text.find(what, at + 1)) {
        // The copy reads the same there: no part lies in a literal or a
        // comment the text has and the wanted text has not.
        if (masked.compare(at, wanted.size(), wanted) != 0)
            continue;
        const size_t end = at + what.size();
        // Not cut out of a longer name, literal or word.
        if (!tokenBoundary(spans, at) || !tokenBoundary(spans, end))
            continue;
        // The check applies only when what itself begins with a word character: CASE is not found
        // in LOWERCASE, while a quoted name, which begins with its quote, is left to the boundary
        // test above.
        if (sqllexis::isWordChar(what.front()) && at > 0 && sqllexis::isWordChar(text[at - 1]))
            continue;
        if (sqllexis::isWordChar(what.back()) && end < text.size() && sqllexis::isWordChar(text[end]))
            continue;
        return at;
    }
    return std::wstring::npos;
}

// Returns false and leaves the text as it was when what does not occur as code; the caller then
// has no other sign that nothing was replaced.
bool powerbi::lexis::replaceFirst(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    const size_t at = find(text, what);
    if (at == std::wstring::npos)
        return false;
    text.replace(at, what.size(), with);
    return true;
}

size_t powerbi::lexis::replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    size_t count = 0;
    // The search resumes behind the inserted text. Replacing "a" by "T"."a" therefore ends,
    // although the new text holds the old one. find() masks the changed text anew each round, so
    // the offset stays valid.
    for (size_t at = find(text, what); at != std::wstring::npos; at = find(text, what, at + with.size())) {
        text.replace(at, what.size(), with);
        ++count;
    }
    return count;
}

// The match refers into masked, not into text, which is why the caller supplies that string and
// has to keep it alive and unchanged while it reads m. Offsets and lengths hold for both strings.
bool powerbi::lexis::search(const std::wstring& text, const Pattern& p, std::wstring& masked, Match& m)
{
    masked = codeAndNames(text);
    return rewrite::search(masked, p, &m);
}

bool powerbi::lexis::search(const std::wstring& text, const Pattern& p)
{
    std::wstring masked;
    Match m;
    return search(text, p, masked, m);
}

// Reads the group out of the real text, since the characters in m come from the masked copy and
// lack the literals. The text must still be the one that was searched: after an edit the offsets
// no longer fit. A group that is out of range or took no part in the match gives an empty string.
std::wstring powerbi::lexis::groupOf(const std::wstring& text, const Match& m, int i)
{
    if (i < 0 || static_cast<size_t>(i) >= m.size() || !m[i].matched)
        return std::wstring();
    return text.substr(static_cast<size_t>(m.position(i)), static_cast<size_t>(m.length(i)));
}

// Puts with in place of each match exactly as it is written; a "$1" in it is not expanded, unlike
// in replaceFormat. That matters where the inserted text is a whole report block.
std::wstring powerbi::lexis::replaceAllMatches(const std::wstring& text, const Pattern& p, const std::wstring& with)
{
    std::wstring out;
    // The end of the last match copied so far. With matches at 5 to 8 and 12 to 15 the output
    // takes 0 to 5, with, 8 to 12, with, and then the rest from 15 on.
    size_t done = 0;
    forEachMatch(text, p, [&](const std::wstring& matched, size_t at) {
        out.append(text, done, at - done);
        out += with;
        done = at + matched.size();
    });
    out.append(text, done, std::wstring::npos);
    return out;
}

// Matches against the masked copy but hands the callback the text's own characters with their
// offset. The callback must not change the string passed as text, because later matches are still
// cut out of it; callers that edit while they scan pass a copy.
void powerbi::lexis::forEachMatch(const std::wstring& text, const Pattern& p,
                                  const std::function<void(const std::wstring&, size_t)>& f)
{
    const std::wstring masked = codeAndNames(text);
    powerbi::reporttext::forEachMatch(masked, p, [&](const Match& m, size_t at) {
        f(text.substr(at, static_cast<size_t>(m.length(static_cast<int>(0)))), at);
    });
}

// ---- aliasGeneratedColumns ----

namespace
{

// The duplication "$& $1" on every quoted name of the form, then undone inside
// the spans that must not get an alias.
void aliasNames(std::wstring& head, const Pattern& quoted, const Pattern& doubled, const Pattern& beforeAs,
                const Pattern& caseEnd)
{
    // Every matching name is doubled first and the unwanted doublings are taken back afterwards.
    // The order is fixed, since the repair patterns look for the doubled form that this line
    // creates.
    head = replaceFormat(head, quoted, L"$& $1");
    for (const Pattern* span : {&pats().bracketed, &beforeAs, &caseEnd}) {
        repairSpans(head, *span, [&](const std::wstring& s) { return replaceFormat(s, doubled, L"$1"); });
    }
}

} // namespace

// Only the select head is rewritten; what follows it is cut off beforehand and joined on again
// unchanged, so names in the FROM and WHERE parts get no alias. A text without a select head stays
// as it is.
void powerbi::aliasGeneratedColumns(std::wstring& text)
{
    const Patterns& p = pats();
    Match m;
    std::wstring masked;
    if (!lexis::search(text, p.selectHead, masked, m))
        return;
    const size_t end = static_cast<size_t>(m.position(static_cast<int>(0)) + m.length(static_cast<int>(0)));
    // Cut from the text, not from the masked copy, so the literals in the head survive the
    // rewrite.
    std::wstring head = text.substr(static_cast<size_t>(m.position(static_cast<int>(0))),
                                    static_cast<size_t>(m.length(static_cast<int>(0))));
    const std::wstring tail = text.substr(end);
    // One of the two name forms is handled per call: the second is tried only when the head holds
    // no name of the first.
    if (rewrite::search(head, p.quotedKsName))
        aliasNames(head, p.quotedKsName, p.doubledKsName, p.doubledKsNameAs, p.caseEndAs);
    else if (rewrite::search(head, p.quotedSName))
        aliasNames(head, p.quotedSName, p.doubledSName, p.doubledSNameAs, p.caseEndAs);
    text = head + tail;
}

// Runs before the rewrite and turns the ORDER BY clause into positions in the select list, because
// the names in the clause may not outlive the rewrite. The positions go to the caller and, when
// the rewriter is of this family, into the rewriter too, where dropOuterLevel checks them against
// the level that stays. False means that no positions could be made.
bool powerbi::prepareReportOrder(ReportQueryRewrite* reports, const std::wstring& text, const std::wstring& clause,
                                 std::wstring& order)
{
    if (!reportOrderPositions(text, clause, order)) {
        KSLOGBLOCK(TL_ERROR, L"The ORDER BY names no select item of the report query: ", clause);
        return false;
    }
    if (auto* own = dynamic_cast<PowerBIReportRewrite*>(reports))
        own->setOuterOrder(order);
    return true;
}

// To be asked after the rewrite, since dropOuterLevel sets the flag during it. A null pointer or
// another kind of rewriter counts as having kept its columns.
bool powerbi::reportColumnsKept(const ReportQueryRewrite* reports)
{
    const auto* own = dynamic_cast<const PowerBIReportRewrite*>(reports);
    return !own || !own->columnsLost();
}

// The counterpart of prepareReportOrder, for use after the rewrite. A rewriter of this family
// supplies its own stored order, and the parameter counts only for the others. False means that
// the order was lost with a dropped level, and the text is then not touched.
bool powerbi::restoreReportOrder(ReportQueryRewrite* reports, std::wstring& text, const std::wstring& order)
{
    const auto* own = dynamic_cast<PowerBIReportRewrite*>(reports);
    if (own && own->orderLost())
        return false;
    ParserQueryRewriter::putOuterOrderBy(text, own ? own->outerOrder() : order);
    return true;
}

// ---- PowerBIReportRewrite ----

PowerBIReportRewrite::PowerBIReportRewrite(std::wstring whereCondition, ReportCatalogAccess catalog)
    : whereCondition_(std::move(whereCondition)), catalog_(std::move(catalog))
{
}

// The tests depend on their order: countAndMore rules a text out before countColumn can accept it,
// and severalColumns does so before singleColumn. Both accepting cases also require that the text
// has no sub-query in its FROM.
bool PowerBIReportRewrite::isReportsFilterQuery(const std::wstring& text)
{
    try {
        rewrite::stepPoint(L"isReportsFilterQuery");
        const Patterns& p = pats();
        // cutFromSubQuery changes the string it is given, so it works on a copy.
        std::wstring copy = text;
        if (lexis::search(text, p.countAndMore))
            return false;
        if (lexis::search(text, p.countColumn))
            return cutFromSubQuery(copy).empty();
        if (lexis::search(text, p.severalColumns))
            return false;
        if (lexis::search(text, p.singleColumn))
            return cutFromSubQuery(copy).empty();
    } catch (const rewrite::RefusedStatement&) {
        // A refusal goes on to the caller as it stands; the handler below turns other exceptions
        // into a failed step.
        throw;
    } catch (const std::exception& e) {
        // Which of the report's rewrites applies is not known.
        rewrite::failStep(L"isReportsFilterQuery", e);
    }
    return false;
}

// ---- filter queries ----

int PowerBIReportRewrite::ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::ModifyReportsQueryforfilterquery");
    return reportsFilterQueryText(text, record, tenG);
}

int QlikReportRewrite::ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::ModifyReportsQueryforfilterquery");
    return reportsFilterQueryText(text, record, tenG);
}

// Rewrites a filter query so that it reads the report's source directly: the client's report
// columns are collected, the part of the report's SQL that defines them is chosen, and the
// definitions are put into the text. Returns -1 when the record has no table information and 0
// otherwise, which also covers texts that name no report and stay as they are.
int PowerBIReportRewrite::reportsFilterQueryText(std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    try {
        rewrite::stepPoint(L"ModifyReportsQueryforfilterquery");
        const Patterns& p = pats();
        if (!lexis::search(text, p.fromName))
            return 0;
        if (!hasTableInformation(record))
            return -1;
        Match head;
        std::wstring masked;
        if (!lexis::search(text, p.selectHead, masked, head))
            return 0;
        const std::wstring selectPart = lexis::groupOf(text, head, 0);

        ReportColumnMap columns;
        const TableInfo& table = record.tables.front();
        // Links each report column that the text names to the alias it has in the report's SQL.
        // The alias is the key that filterRewriteText looks for, and the quoted client name is the
        // value it replaces. Only the record's first table is consulted.
        lexis::forEachMatch(text, p.quotedChain, [&](const std::wstring& chain, size_t) {
            for (const SubjectAreaColumn& c : table.columns) {
                if (chain == quoted(c.name)) {
                    columns.emplace(reportAlias(c), chain);
                    break;
                }
            }
        });
        // The text names no report column, so there is no definition to put in.
        if (columns.empty())
            return 0;

        const std::wstring& reportSql = record.item.reportSql;
        const std::wstring where = kssqlparser::findWhereClause(reportSql);
        std::wstring reportPart =
            kssqlparser::extractFromSubQuery(reportSql, false, record.unionKeyword, whereCondition_);
        // A sub-query found inside the report's WHERE clause, as in x IN (SELECT ...), is part of
        // a condition and not the report's source. It is discarded, and the whole report SQL is
        // used below.
        if (!where.empty() && !reportPart.empty() && where.find(reportPart) != std::wstring::npos)
            reportPart.clear();
        if (reportPart.empty())
            reportPart = reportSql;

        // A union report needs the client's query once per branch; any other report is rewritten
        // in one pass.
        if (record.unionReport)
            modifyUnionQueryforFilter(text, reportPart, selectPart, columns, std::wstring(), record.unionKeyword, tenG);
        else
            modifyQueryforFilter2(text, reportPart, selectPart, columns, std::wstring(), tenG);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryforfilterquery", e);
    }
    return 0;
}

bool PowerBIReportRewrite::modifyQueryforFilter2(std::wstring& text, const std::wstring& reportPart,
                                                 const std::wstring& selectPart, const ReportColumnMap& columns,
                                                 std::wstring extra, bool tenG)
{
    (void)selectPart;
    (void)extra;
    (void)tenG;
    // Without the Qlik flag the client's column becomes the bare expression, or gets a "ks_" alias
    // where the query is grouped.
    return filterRewriteText(text, reportPart, columns, false);
}

bool QlikReportRewrite::modifyQueryforFilter2(std::wstring& text, const std::wstring& reportPart,
                                              const std::wstring& selectPart, const ReportColumnMap& columns,
                                              std::wstring extra, bool tenG)
{
    (void)selectPart;
    (void)extra;
    (void)tenG;
    // With the Qlik flag the client's own column name is kept as the alias of the expression.
    return filterRewriteText(text, reportPart, columns, true);
}

// For each collected column, finds the select item of the report that carries its alias, puts that
// item's expression where the client named the column, and points the FROM at the report's own
// source. Returns true once at least one column was replaced; the report's WHERE is added in
// either case.
bool PowerBIReportRewrite::filterRewriteText(std::wstring& text, const std::wstring& reportPart,
                                             const ReportColumnMap& columns, bool qlik)
{
    if (reportPart.empty())
        return false;
    bool result = false;
    try {
        rewrite::stepPoint(L"modifyQueryforFilter2");
        const Patterns& p = pats();
        const std::wstring where = kssqlparser::findWhereClause(reportPart);
        for (const auto& [key, value] : columns) {
            size_t at = 0;
            Match m;
            // The bound is tested before the iterator is formed, because the scan position may
            // have moved past the end and an iterator beyond it must not be made.
            while (at <= reportPart.size() && rewrite::search(reportPart.cbegin() + static_cast<std::ptrdiff_t>(at),
                                                              reportPart.cend(), p.selectItem, &m)) {
                // Keeps the start of this round. The position is advanced right away, so that each
                // continue below makes progress, while the search for the FROM part has to begin
                // where the item itself was searched.
                const size_t scanFrom = at;
                at = nextScanPosition(m, at);
                std::wstring expr = group(m, 2);
                // Group 6 has to be the alias looked for and group 2 its expression; other items
                // are stepped over.
                if (group(m, 6) != key || expr.empty())
                    continue;
                // The first item of a select list can be matched together with its SELECT, which
                // must not get into the client's expression.
                expr = rewrite::replaceAll(expr, p.leadingSelect, L"");

                // The first quoted name after the report's FROM: its subject area.
                Match last;
                if (!rewrite::search(reportPart.cbegin() + static_cast<std::ptrdiff_t>(scanFrom), reportPart.cend(),
                                     p.lastItem, &last))
                    continue;
                // Match positions count from where the search began, not from the start of
                // reportPart. With scanFrom 40, a group at 12 and a length of 4, the token ends at
                // 40 + 12 + 4 = 56.
                const size_t afterToken =
                    scanFrom + static_cast<size_t>(last.position(1)) + static_cast<size_t>(last.length(1));
                Match run;
                if (!rewrite::search(reportPart.cbegin() + static_cast<std::ptrdiff_t>(afterToken), reportPart.cend(),
                                     p.quotedRun, &run))
                    continue;
                const std::wstring subjectArea = run[0].str();

                // The prefix goes inside the opening quote: "Region" becomes "ks_Region". Qlik
                // keeps "Region".
                const std::wstring newAlias = qlik ? value : value.substr(0, 1) + L"ks_" + value.substr(1);
                // The parentheses keep a CASE expression together as one operand wherever the
                // client's text uses the column.
                if (rewrite::search(expr, p.leadingCase))
                    expr = L"(" + expr + L")";
                Match g;
                std::wstring masked;
                // In a grouped query the column stands in both the select list and the GROUP BY,
                // and the two need different replacements. The text is therefore split at the
                // GROUP BY: "Region" becomes the expression with AS "ks_Region" in front of it,
                // and just "ks_Region" inside it. One replaceFirst on the whole text would reach
                // the first place only.
                if (rewrite::search(expr, p.bracketed) && lexis::search(text, p.groupByEcma, masked, g)) {
                    const size_t at = static_cast<size_t>(g.position(static_cast<int>(0)));
                    const size_t end = at + static_cast<size_t>(g.length(static_cast<int>(0)));
                    std::wstring before = text.substr(0, at);
                    std::wstring groupBy = text.substr(at, end - at);
                    const std::wstring after = text.substr(end);
                    lexis::replaceFirst(groupBy, value, newAlias);
                    lexis::replaceFirst(before, value, expr + L" AS " + newAlias);
                    text = before + L" " + groupBy + L" " + after;
                } else {
                    // Without grouping one replacement is enough, and only Qlik needs the name to
                    // come back as a column alias.
                    lexis::replaceFirst(text, value, qlik ? expr + L" AS " + value : expr);
                }
                text = lexis::replaceAllMatches(text, p.fromName, L"FROM " + subjectArea);
                result = true;
                // The first select item with the alias decides; the outer loop goes on with the
                // next column.
                break;
            }
        }
        // Added once and after the loop, so that the column and FROM replacements above do not run
        // over the names in the report's own condition.
        if (!where.empty())
            kssqlparser::ModifyQueryForWhereClause(text, where, true);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"modifyQueryforFilter2", e);
    }
    return result;
}

// Rewrites the client's query against each branch of a union report and joins the results. Two
// accepted branches A and B with the keyword UNION give "(A) UNION (B)". The outcome is delivered
// through text, and the caller in reportsFilterQueryText does not read the return value.
bool PowerBIReportRewrite::modifyUnionQueryforFilter(std::wstring& text, const std::wstring& reportPart,
                                                     const std::wstring& selectPart, const ReportColumnMap& columns,
                                                     std::wstring extra, std::wstring unionKeyword, bool tenG)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::modifyUnionQueryforFilter");
    if (reportPart.empty())
        return false;
    std::wstring joined;
    const std::wstring saved = text;
    int count = 0;
    try {
        rewrite::stepPoint(L"modifyUnionQueryforFilter");
        forEachMatch(reportPart, pats().unionBranch, [&](const Match& m, size_t) {
            // Each branch starts from the client's query as it came; otherwise the second branch
            // would be worked into the result of the first.
            text = saved;
            // A branch that defines none of the columns adds nothing to the union.
            if (!modifyQueryforFilter2(text, m[0].str(), selectPart, columns, extra, tenG))
                return;
            PowerBIRegexRewriter::modifyCountColumn(text);
            text = count == 0 ? L"(" + text + L")" : L" " + unionKeyword + L" (" + text + L")";
            joined += text;
            // Counts the accepted branches, not the ones seen, so the first accepted branch gets
            // no keyword in front even when earlier ones were skipped.
            ++count;
        });
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"modifyUnionQueryforFilter", e);
    }
    if (!joined.empty())
        text = joined;
    return false;
}

// ---- data queries ----

void PowerBIReportRewrite::dropOuterLevel(std::wstring& text)
{
    // Kept for comparing the two levels and for putting the text back if the inner level cannot
    // stand in for the outer one.
    const std::wstring outer = text;
    dropOuterWrapper(text);
    if (text == outer)
        return;
    // The stored positions refer to the outer select list and must also fit the level that
    // remains. If they do not, the order is dropped and the loss is noted, and restoreReportOrder
    // then returns false.
    if (!outerOrder_.empty() && !orderPositionsBelow(outer, text, outerOrder_)) {
        KSLOG(TL_ERROR, L"the ORDER BY of the outer level names no column of the level that replaces it");
        outerOrder_.clear();
        orderLost_ = true;
    }
    // The level that takes the outer one's place gives its own columns: it
    // may stand in only when they are the outer level's, in its order.
    if (!sameColumnsBelow(outer, text)) {
        KSLOGBLOCK(TL_ERROR, L"the outer level selects other columns than the level that would replace it: ", outer);
        // The drop is undone, and columnsLost_ lets reportColumnsKept tell the caller. This method
        // sets the two loss flags but does not reset them, so a loss stays noted in the object.
        text = outer;
        columnsLost_ = true;
    }
}

int PowerBIReportRewrite::ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::ModifyReportsQuery");
    return modifyReportsQueryText(request, text, record, false);
}

int QlikReportRewrite::ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::ModifyReportsQuery");
    return modifyReportsQueryText(request, text, record, true);
}

PowerBIReportRewrite::PreparedReport PowerBIReportRewrite::prepareReport(const std::wstring& reportSql,
                                                                         HeadRepairs repairs) const
{
    int flags = 0;
    // Chooses which repairs the select head of the report's SQL gets. The route for CASE queries
    // leaves the flags at 0.
    switch (repairs) {
    case HeadRepairs::PowerBI:
        flags = kRepeatedAlias;
        break;
    case HeadRepairs::PowerBICase:
        break;
    case HeadRepairs::Qlik:
        flags = kSumRepair | kParenRepair | kCaseRepair;
        break;
    }
    return reportrewrite::prepareReport(reportSql, whereCondition_, pats().selectHead, [flags](std::wstring head) {
        repairReportHead(head, flags);
        return head;
    });
}

// Works the conditions into the report's block and then wraps the block as a derived table named
// table. It must run once per report and before the block is spliced into the client's text,
// because afterwards the block is a FROM clause and no longer a query.
void PowerBIReportRewrite::mergeConditions(PreparedReport& report, std::wstring cond, const std::wstring& table,
                                           const SubjectAreaInfo& record, bool usingParser) const
{
    auto add = [&](const std::wstring& where) {
        // The report's outer block only: the blocks below it define the s_N
        // names the condition reads.
        const std::wstring before = report.block;
        // The parser-based insertion is tried first. A block that is unchanged afterwards shows
        // that the condition was not placed, and the text-based insertion takes over unless the
        // caller works with the parser.
        ReportParserRewrite::addConditionToMainBlock(report.block, where);
        if (!usingParser && report.block == before)
            kssqlparser::ModifyQueryForWhereClause(report.block, where, true);
    };
    // The report's own condition first, so that the client's goes in front
    // of it: "(client) AND (report)".
    if (report.whereRemoved && !report.where.empty())
        add(report.where);
    if (!cond.empty()) {
        // The report's table qualifier goes: inside the report block the
        // names are the block's own.
        lexis::replaceAll(cond, table + L".", L"");
        // The name is rebuilt from the second group of the match: if that group holds 3, the
        // result is s_3.
        cond = replaceFormat(cond, pats().extraAlias, L"s_$2");
        if (record.unionReport && !usingParser)
            addUnionCondition(report.block, cond, record.unionKeyword, whereCondition_);
        else
            add(cond);
    }
    // The derived table takes the client's table alias, so the references of the form
    // table."prefixN" written by the renaming resolve against it.
    report.block = L"FROM (" + report.block + L") " + table;
}

// Replaces each report column in the text by its generated name in the report block. With the
// alias "T", the prefix s_ and the column number 3, the result is "T"."s_3". It scans a copy while
// it edits the text, so the offsets of the matches stay fixed.
void PowerBIReportRewrite::renameReportColumns(std::wstring& text, const std::wstring& fromName,
                                               const std::wstring& table, const std::wstring& prefix,
                                               const TableInfo& columns, bool qlikAlias)
{
    const std::wstring copy = text;
    // Qlik's column names stay as aliases in the select list only.
    size_t headEnd = 0;
    Match head;
    std::wstring masked;
    if (qlikAlias && lexis::search(copy, pats().selectHead, masked, head))
        headEnd = static_cast<size_t>(head.position(static_cast<int>(0)) + head.length(static_cast<int>(0)));
    ptrdiff_t shift = 0; // how far the text has moved against the copy
    lexis::forEachMatch(copy, pats().quotedChain, [&](const std::wstring& chain, size_t at) {
        // The report's own name is a quoted chain as well, but it is the place where the block
        // goes in later and must stay recognisable.
        if (chain == fromName)
            return;
        for (const SubjectAreaColumn& c : columns.columns) {
            if (chain != quoted(c.name))
                continue;
            std::wstring ref = table + L"." + quoted(prefix + std::to_wstring(c.reportColumnNumber));
            if (qlikAlias && at < headEnd)
                ref += L" AS " + chain;
            // In SELECT "Qty", "Amt" the names begin at 7 and 14. Once "Qty" with its 5 characters
            // has become "T"."s_3" with 9, shift is 4 and "Amt" is replaced at 18.
            const size_t place = static_cast<size_t>(static_cast<ptrdiff_t>(at) + shift);
            text.replace(place, chain.size(), ref);
            shift += static_cast<ptrdiff_t>(ref.size()) - static_cast<ptrdiff_t>(chain.size());
            break;
        }
    });
}

// Replaces the report named in a data query by the report's SQL. Returns 1 when the text holds a
// CASE and was passed to that route, -1 when the table information is missing, and 0 otherwise.
int PowerBIReportRewrite::modifyReportsQueryText(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                                 bool qlik)
{
    try {
        rewrite::stepPoint(L"ModifyReportsQuery");
        const Patterns& p = pats();
        // CASE as a word of the code: a literal, a comment or a name holding
        // it takes the ordinary route.
        if (rewrite::searchOutsideQuotes(text, p.caseWord)) {
            // Without access to a catalog the text stays as it came; the result is 1 all the same.
            if (catalog_) {
                catalog_([&](CatalogConnection& connection) {
                    // The CASE is rewritten with what the connection holds; a
                    // catalog the server did not give is reported by the
                    // execute from its request note.
                    if (!connection.loadCatalog(L"%", false))
                        KSLOG(TL_WARN, L"ModifyReportsQueryHasCase: the report catalog could not be loaded");
                    ModifyReportsQueryHasCase(text, connection);
                });
            }
            return 1;
        }
        std::wstring copy = text;
        // Noted before dropOuterLevel, which may remove the very level that shows the nesting.
        const bool hadSubQuery = !cutFromSubQuery(copy).empty();

        Match m;
        std::wstring masked;
        if (!lexis::search(text, p.fromName, masked, m))
            return 0;
        // Both names are read while the client's text is still whole; the renaming, the conditions
        // and the derived table's alias all depend on them.
        const std::wstring fromName = lexis::groupOf(text, m, 2);
        const std::wstring table = lexis::groupOf(text, m, 3);
        if (!hasTableInformation(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", fromName);
            return -1;
        }
        PreparedReport report = prepareReport(record.item.reportSql, qlik ? HeadRepairs::Qlik : HeadRepairs::PowerBI);

        // Comes before the renaming, so that the outer and the inner level are compared while both
        // still use the client's names.
        dropOuterLevel(text);
        if (!text.empty())
            renameReportColumns(text, fromName, table, report.prefix, record.tables.front(), qlik);
        if (hadSubQuery)
            rebuildLevels(text, false);
        // The client's condition is taken after the renaming, so it already speaks of the report
        // block's columns; mergeConditions then only has to remove the table qualifier.
        mergeConditions(report, clientCondition(text, false), table, record, false);
        spliceReport(text, report.block);

        // This condition goes onto the finished text and not into the report block.
        // whereCondition_ holds no WHERE keyword of its own, so one is put in front.
        if (request.options && request.options->reportsMetadataCondition)
            kssqlparser::ModifyQueryForWhereClause(text, L" WHERE " + whereCondition_,
                                                   request.options->usesConfiguredSubjectArea != 0);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQuery", e);
    }
    return 0;
}

// ---- CASE ----

bool PowerBIReportRewrite::collapseSubQueryNesting(const kssqlparser::QueryBlockInfoList& blocks, std::wstring& text)
{
    // There is a level to collapse only when a block lies between the outermost and the last one.
    if (blocks.size() < 3)
        return false;
    bool changed = false;
    const std::wstring last = blocks.back()->blockSql;
    for (const kssqlparser::FromItemInfo& item : blocks[1]->fromItems) {
        // An item with a table name is a plain table; only one without a name can stand for a
        // sub-query.
        if (!item.tableName.empty())
            continue;
        std::wstring copy = text;
        const std::wstring inner = cutFromSubQuery(copy);
        if (!inner.empty() && !last.empty()) {
            // The sub-query in the FROM is overwritten by the last block, which removes the levels
            // between. The true result also tells the caller to look up aliases in the last block
            // instead of the second.
            lexis::replaceAll(text, inner, last);
            changed = true;
        }
    }
    return changed;
}

// The route for queries with a CASE. It moves an inner condition outwards, finds the report in the
// connection's catalog, replaces the column names and puts the report block in. Returns -1 when no
// matching report has table information and 0 otherwise, also when the text cannot be parsed.
int PowerBIReportRewrite::ModifyReportsQueryHasCase(std::wstring& text, CatalogConnection& connection)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::ModifyReportsQueryHasCase");
    try {
        rewrite::stepPoint(L"ModifyReportsQueryHasCase");
        const Patterns& p = pats();
        // The client's blocks, described from a parse of the text as it came.
        ReportParse parsed(text);
        if (!parsed.ok() || parsed.blocks.empty()) {
            KSLOG(TL_ERROR, L"ModifyReportsQueryHasCase : ListQueryInfo empty");
            return 0;
        }
        // The blocks describe the text as it was parsed and are not updated by the edits below.
        // The alias lookup further down relies on that, since it needs definitions that have been
        // cut out of the text by then.
        const kssqlparser::QueryBlockInfoList& blocks = parsed.blocks;
        const size_t n = blocks.size();
        const bool single = n == 1;
        bool changed = false;
        if (n > 1)
            changed = collapseSubQueryNesting(blocks, text);

        // The inner condition goes up to the outer query.
        // Taken out of the sub-query's own block where it stands; the same
        // text elsewhere (another block, a literal, a comment) stays.
        std::wstring copy = text;
        size_t subAt = std::wstring::npos;
        // The sub-query is cut from the copy only, so the offset it reports is valid in the
        // untouched text.
        const std::wstring sub = cutFromSubQuery(copy, &subAt);
        if (!sub.empty()) {
            size_t whereAt = std::wstring::npos;
            const std::wstring wc = kssqlparser::findWhereClause(sub, &whereAt);
            if (!wc.empty() && whereAt != std::wstring::npos) {
                // whereAt counts from the start of the sub-query: with subAt 20 and whereAt 30 the
                // clause is erased at 50. The erasing comes before the insertion, which could move
                // the offsets.
                text.erase(subAt + whereAt, wc.size());
                kssqlparser::ModifyQueryForWhereClause(text, wc, true);
            }
        }

        Match m;
        std::wstring masked;
        if (!lexis::search(text, p.fromName, masked, m))
            return 0;
        const std::wstring fromName = lexis::groupOf(text, m, 2);
        const std::wstring table = lexis::groupOf(text, m, 3);

        SubjectAreaInfo* entry = nullptr;
        for (auto& [name, candidate] : connection.catalog()) {
            (void)name;
            // A report is identified by its quoted path and caption joined with a dot, and its
            // columns are requested only after this match.
            if (quoted(candidate.item.path) + L"." + quoted(candidate.item.caption) != fromName)
                continue;
            // A candidate whose columns could not be read is passed over; when
            // none has them, the rewrite fails below with the reason logged.
            ErrorInfo why;
            if (connection.updateReportsData(candidate, why) < 0)
                KSLOG(TL_ERROR, L"Report [%ws] without its columns: %ws", candidate.name, why.message);
            if (hasTableInformation(candidate)) {
                entry = &candidate;
                break;
            }
        }
        if (!entry) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", fromName);
            return -1;
        }
        PreparedReport report = prepareReport(entry->item.reportSql, HeadRepairs::PowerBICase);
        dropOuterLevel(text);

        if (lexis::search(text, p.selectHead)) {
            // Cutting the sub-query leaves an empty FROM with its alias, which is the place where
            // the report block is put in at the end.
            if (!single)
                cutFromSubQuery(text);
            const TableInfo& columns = entry->tables.front();
            // The callback edits the text itself, so the scan runs over a snapshot.
            const std::wstring scan = text;
            lexis::forEachMatch(scan, p.quotedChain, [&](const std::wstring& chain, size_t) {
                if (chain == fromName)
                    return;
                auto referenceOf = [&](const SubjectAreaColumn& column) {
                    return table + L"." + quoted(report.prefix + std::to_wstring(column.reportColumnNumber));
                };
                // Such a name was defined by the sub-query that has just been cut, so it has to be
                // replaced by its defining expression. When the nesting was collapsed that
                // definition is in the last block, otherwise in the second.
                if (rewrite::search(chain, p.cAlias) && n > 1) {
                    const kssqlparser::QueryBlockInfo& block = changed ? *blocks.back() : *blocks[1];
                    for (const kssqlparser::SelectItemInfo& item : block.selectItems) {
                        if (item.alias != chain)
                            continue;
                        std::wstring expr = item.expression;
                        const std::wstring exprScan = expr;
                        // The expression still uses the client's column names; they are turned
                        // into references to the report block before it goes into the text.
                        lexis::forEachMatch(exprScan, p.quotedChain, [&](const std::wstring& name, size_t) {
                            for (const SubjectAreaColumn& column : columns.columns) {
                                if (name == quoted(column.name)) {
                                    lexis::replaceAll(expr, name, referenceOf(column));
                                    break;
                                }
                            }
                        });
                        lexis::replaceAll(text, chain, expr);
                        break;
                    }
                    // A name of this form is not tried as an ordinary report column, even when no
                    // select item defines it.
                    return;
                }
                for (const SubjectAreaColumn& column : columns.columns) {
                    if (chain == quoted(column.name)) {
                        lexis::replaceAll(text, chain, referenceOf(column));
                        break;
                    }
                }
            });
        }

        size_t condAt = std::wstring::npos;
        const std::wstring cond = kssqlparser::findWhereClause(text, &condAt);
        // The condition moves into the report block through mergeConditions, so it is removed here
        // and does not stand in the query twice.
        if (!cond.empty() && condAt != std::wstring::npos)
            text.erase(condAt, cond.size());
        mergeConditions(report, cond, table, *entry, false);
        // A nested query takes the block at the empty FROM left by the cut above, while a single
        // block has it spliced in where the report was named.
        if (!single)
            text = lexis::replaceAllMatches(text, p.emptyFromWithAlias, report.block);
        else
            spliceReport(text, report.block);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryHasCase", e);
    }
    return 0;
}
