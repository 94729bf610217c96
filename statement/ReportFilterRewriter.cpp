// Filter queries on reports and the WHERE clause of UNION reports (the
// second half of ReportTableRewrite).
#include "statement/ReportQueryRewriter.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/ReportRewriteText.h"
#include "statement/RewriteSupport.h"

#include <cwctype>
#include <vector>

using kssqlparser::extractFromSubQuery;
using kssqlparser::findWhereClause;
using kssqlparser::ModifyQueryForWhereClause;
using reportrewrite::quoted;
using reportrewrite::searchFrom;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::RegexFailure;

namespace
{

// One query block of a UNION: from SELECT up to the next UNION keyword or the end.
const Pattern& unionBranch()
{
    // The two lookaheads stand ahead of the any-character alternative, so at UNION the repeat
    // takes an empty turn and ends there. The keyword itself is left out of the match, and callers
    // put it back between branches.
    static const Pattern p = compile(L"(SELECT\\s*)((?=UNION ALL)|(?=UNION)|[\\s\\S])+", Dialect::Ecma, true);
    return p;
}

// A report select item: group 2 the expression, group 6 its s_N alias (a
// whole token). The normal form steps over quoted names and parenthesised
// groups without nesting; the 10g form only over quoted names.
const Pattern& selectItem(bool tenG)
{
    // The lookahead ends the expression where a bare s_N starts. An s_N inside a quoted name or a
    // parenthesised group is stepped over as part of it, and the word checks on both sides keep
    // ks_s_1 from counting as s_1.
    static const Pattern normal = compile(L"(\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=(?<![\\w])s_\\d+(?![\\w]))|"
                                          L"[\\s\\S])+)((?<![\\w])s_\\d+(?![\\w]))(\\s*[,]*)",
                                          Dialect::Ecma, false);
    // The doubled parentheses around the quoted name make up for the missing parenthesis group, so
    // the alias is group 6 here too. filterOneBlock reads item[6] for both forms, so a group added
    // or removed in either pattern must keep that number.
    static const Pattern tenGForm = compile(L"(\\s*)((((\\\"[^\\\"]*\\\"))|(?=(?<![\\w])s_\\d+(?![\\w]))|[\\s\\S])+)"
                                            L"((?<![\\w])s_\\d+(?![\\w]))(\\s*[,]*)",
                                            Dialect::Ecma, false);
    return tenG ? tenGForm : normal;
}

} // namespace

// Turns a client query that lists plain report columns into one on the report's own expressions.
// It collects the columns the client names through its alias, picks the block of report SQL that
// defines them, and passes both to the single-block or the UNION route. -1 is returned only for a
// record without a table, columns or report SQL; a query of another shape returns 0 with the text
// untouched.
int ReportTableRewrite::ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyReportsQueryforfilterquery");
    try {
        Match m;
        if (!rewrite::search(text, reportrewrite::fromReportWithAlias(false), &m))
            return 0;
        const std::wstring path = m[2].str();
        const std::wstring alias = m[6].str();
        // Group 1 of this pattern is the alias with its dot and group 2 the quoted name after it,
        // so "T"."Region" yields "Region" in r[2].
        const Pattern reference = compile(columnReferencePattern(alias).c_str(), Dialect::Ecma, false);
        if (record.tables.empty() || record.tables.front().columns.empty() || record.item.reportSql.empty()) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", path);
            return -1;
        }
        const TableInfo& table = record.tables.front();
        // Quoted names, dots, commas, AS, blanks, "*" and "1" up to FROM; a
        // DISTINCT after SELECT stays with the query.
        static const Pattern selectList = compile(
            L"(SELECT)(\\s+DISTINCT(?=\\s))?(\\s*)((\"[^\\\"]*\")|[\\.,AS\\s\\*1])+(?=FROM)", Dialect::Ecma, true);
        Match select;
        // A select list with anything else in it, such as a function call, does not match, and the
        // query is left as it is.
        if (!rewrite::search(text, selectList, &select))
            return 0;
        const std::wstring clientSelect = select[0].str();

        ReportColumnMap columns;
        const std::wstring scanned = text;
        size_t from = 0;
        Match r;
        // Maps each column the client uses from its s_N alias in the report SQL to its quoted
        // display name. With report column number 3, "T"."Region" gives the pair s_3 and "Region".
        // A name that is no column of the table is passed over.
        while (searchFrom(scanned, from, reference, r)) {
            const std::wstring name = r[2].str();
            for (const SubjectAreaColumn& c : table.columns) {
                if (name == quoted(c.name)) {
                    columns.emplace(L"s_" + std::to_wstring(c.reportColumnNumber), name);
                    break;
                }
            }
            from = static_cast<size_t>(r[0].second - scanned.cbegin());
        }
        // Without a known column there is no expression to put in, so the query stays as written.
        if (columns.empty())
            return 0;
        const std::wstring& reportSql = record.item.reportSql;
        const std::wstring reportWhere = findWhereClause(reportSql);
        std::wstring sub = extractFromSubQuery(reportSql, false, record.unionKeyword, whereCondition_);
        // A sub-query found inside the report's WHERE belongs to its filter and does not define
        // the s_N columns. It is dropped, and the whole report SQL serves as the block instead.
        if (!reportWhere.empty() && !sub.empty() && reportWhere.find(sub) != std::wstring::npos)
            sub.clear();
        if (sub.empty())
            sub = reportSql;
        if (!record.unionReport)
            modifyQueryforFilter2(text, sub, clientSelect, columns, alias, tenG);
        else
            modifyUnionQueryforFilter(text, sub, clientSelect, columns, alias, record.unionKeyword, tenG);
        return 0;
    } catch (const RegexFailure& e) {
        rewrite::logRegexFailure(e);
        return 0;
    } catch (const std::exception& e) {
        reportrewrite::logFailure(L"ModifyReportsQueryforfilterquery", e);
        return 0;
    }
}

// Merges a condition into each branch of the UNION that stands as the FROM sub-query of text.
// Branches are cut from the body one by one, changed and joined again, and the new body then
// replaces the old one. The text is assigned only in the last step, so an early return or an
// exception leaves it as it was.
void ReportTableRewrite::ModifyUnionQueryforWhereClause(std::wstring& text, const std::wstring& whereText,
                                                        const std::wstring& unionKeyword, bool add)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyUnionQueryforWhereClause");
    try {
        if (text.empty())
            return;
        const std::wstring body = extractFromSubQuery(text, false, unionKeyword, whereCondition_);
        std::wstring result;
        size_t from = 0;
        Match m;
        while (searchFrom(body, from, unionBranch(), m)) {
            std::wstring branch = m[0].str();
            from = static_cast<size_t>(m[0].second - body.cbegin());
            // The branch's own FROM/JOIN sub-queries are cut out, so that the
            // condition reaches only the branch's WHERE.
            std::vector<std::wstring> pieces;
            std::wstring piece;
            // Each call takes one sub-query out of the branch. The pieces are kept in the order
            // they were cut, which is the order they are handed to fillHoles after the merge.
            while (reportrewrite::cutFirstSubQuery(branch, piece))
                pieces.push_back(piece);
            ModifyQueryForWhereClause(branch, whereText, add);
            if (!pieces.empty())
                branch = reportrewrite::fillHoles(branch, pieces);
            // The match ended just before UNION, so a keyword at or after this offset means
            // another branch follows. The last branch finds none and gets no trailing keyword.
            if (body.find(unionKeyword, from) != std::wstring::npos)
                branch += L" " + unionKeyword + L" ";
            result += branch;
        }
        if (result.empty())
            return;
        result = L"(" + result + L")";
        // The new body goes in place of the FROM sub-query of the text's select.
        Match s;
        if (!rewrite::search(text, reportrewrite::selectUpToFrom(), &s))
            return;
        const size_t after = static_cast<size_t>(s[0].second - text.cbegin());
        size_t open = after;
        while (open < text.size() && iswspace(text[open]))
            ++open;
        // Only a parenthesised sub-query directly after FROM can be replaced; a plain table name
        // there ends the work without a change.
        if (open >= text.size() || text[open] != L'(')
            return;
        // The search starts inside the opening parenthesis and gives the position of the one that
        // closes it. A position at or past the end of the text means it is never closed.
        const size_t close = reportrewrite::subQueryEnd(text, open + 1);
        if (close >= text.size())
            return;
        // Both old parentheses go, since result brings its own pair. What follows the sub-query,
        // such as a correlation name or an outer WHERE, is kept.
        text = text.substr(0, open) + result + text.substr(close + 1);
    } catch (const std::exception& e) {
        reportrewrite::logFailure(L"ModifyUnionQueryforWhereClause", e);
    }
}

// Rewrites the client's query against one SELECT block of the report and tells whether at least
// one column was replaced, which unionFilter uses to decide if the branch counts. The text is
// edited in place, so after an exception it keeps the changes made up to then.
bool ReportTableRewrite::filterOneBlock(std::wstring& text, const std::wstring& reportSelect,
                                        const ReportColumnMap& columns, const std::wstring& alias, bool tenG,
                                        const wchar_t* name)
{
    bool replaced = false;
    try {
        if (reportSelect.empty())
            return false;
        static const Pattern quotedRun = compile(L"((\\\"[^\\\"]*\\\")+)", Dialect::Ecma, false);
        // The s_N that stands directly before FROM closes the select list; what follows it is
        // searched for the name the block reads from.
        static const Pattern lastColumn = compile(L"(?<![\\w])(s_\\d+)\\s*(FROM)", Dialect::Ecma, false);
        static const Pattern leadingSelect = compile(L"^(SELECT)", Dialect::Ecma, false);
        static const Pattern leadingCase = compile(L"^(case)", Dialect::Ecma, true);
        const std::wstring reportWhere = findWhereClause(reportSelect);
        // For the pair s_2 and "Region", the block SELECT "A"."Year" s_1, "A"."Region" s_2 FROM
        // "Sales" is walked item by item: s_1 is skipped, s_2 yields "A"."Region". The client's
        // "T"."Region" becomes that expression, and its report path with alias becomes "Sales".
        for (const auto& [key, display] : columns) {
            std::wstring rest = reportSelect;
            Match item;
            while (rewrite::search(rest, selectItem(tenG), &item)) {
                std::wstring expression = item[2].str();
                if (item[6].str() == key && !expression.empty()) {
                    // The first item's match starts at the block's SELECT, so the keyword is part
                    // of its expression and has to come off before the expression is put into the
                    // client's text.
                    expression = rewrite::replaceFirst(expression, leadingSelect, L"");
                    Match last;
                    Match subject;
                    // Searched in rest while the current item is still part of it, so the last
                    // column of the list also finds its own alias before FROM.
                    const bool hasLast = rewrite::search(rest, lastColumn, &last);
                    const std::wstring afterLast = hasLast ? std::wstring(last[1].second, rest.cend()) : L"";
                    if (hasLast && rewrite::search(afterLast, quotedRun, &subject)) {
                        // The parentheses keep a CASE expression together as one operand wherever
                        // the client used the column, for instance in a comparison.
                        const std::wstring replacement =
                            rewrite::search(expression, leadingCase) ? L"(" + expression + L")" : expression;
                        replaceAll(text, alias + L"." + display, replacement);
                        text = rewrite::replaceAll(text, reportrewrite::fromReportWithAlias(true),
                                                   L"FROM " + subject[0].str());
                        replaced = true;
                        break;
                    }
                }
                // The match points into rest, so the tail is copied out before rest is
                // overwritten. Each round drops at least one s_N, which ends the loop.
                const std::wstring next = item.suffix().str();
                rest = next;
            }
        }
        // The client's query now reads the report's source directly, so the report's own filter
        // has to be added or rows the report leaves out would appear.
        if (!reportWhere.empty())
            ModifyQueryForWhereClause(text, reportWhere, true);
        // Done last, when the column references in GROUP BY have already become report
        // expressions.
        if (text.find(L"GROUP BY ", 1) != std::wstring::npos)
            RegexQueryRewriter::ModifyGroupBy(text);
    } catch (const std::exception& e) {
        reportrewrite::logFailure(name, e);
    }
    return replaced;
}

bool ReportTableRewrite::modifyQueryforFilter2(std::wstring& text, const std::wstring& reportSelect,
                                               const std::wstring& clientSelect, const ReportColumnMap& columns,
                                               const std::wstring& alias, bool tenG)
{
    if (tenG)
        return modifyQueryforFilter2_10g(text, reportSelect, clientSelect, columns, alias);
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::modifyQueryforFilter2");
    return filterOneBlock(text, reportSelect, columns, alias, false, L"modifyQueryforFilter2");
}

bool ReportTableRewrite::modifyQueryforFilter2_10g(std::wstring& text, const std::wstring& reportSelect,
                                                   const std::wstring&, const ReportColumnMap& columns,
                                                   const std::wstring& alias)
{
    return filterOneBlock(text, reportSelect, columns, alias, true, L"modifyQueryforFilter2_10g");
}

// Builds one full copy of the client's query per branch of the report and joins the copies with
// the report's UNION keyword, each in parentheses. Two branches under UNION ALL give (query on
// branch 1) UNION ALL (query on branch 2).
void ReportTableRewrite::unionFilter(std::wstring& text, const std::wstring& reportSelect,
                                     const std::wstring& clientSelect, const ReportColumnMap& columns,
                                     const std::wstring& alias, const std::wstring& unionKeyword, bool tenG,
                                     const wchar_t* name)
{
    try {
        const std::wstring original = text;
        std::wstring result;
        size_t from = 0;
        Match m;
        while (!reportSelect.empty() && searchFrom(reportSelect, from, unionBranch(), m)) {
            // The previous round replaced the column references and the path in text, so every
            // branch has to start again from the client's own query.
            text = original;
            // A branch in which none of the client's columns was replaced adds nothing. The
            // keyword is written before every copy but the first kept one, so a skipped branch
            // leaves no stray UNION.
            if (modifyQueryforFilter2(text, m[0].str(), clientSelect, columns, alias, tenG))
                result += (result.empty() ? L"(" : L" " + unionKeyword + L" (") + text + L")";
            from = static_cast<size_t>(m[0].second - reportSelect.cbegin());
        }
        if (!result.empty())
            text = result;
    } catch (const std::exception& e) {
        reportrewrite::logFailure(name, e);
    }
}

// Entry for UNION reports. The tenG flag travels through unionFilter down to selectItem, where it
// picks the pattern that splits the select list.
void ReportTableRewrite::modifyUnionQueryforFilter(std::wstring& text, const std::wstring& reportSelect,
                                                   const std::wstring& clientSelect, const ReportColumnMap& columns,
                                                   const std::wstring& alias, const std::wstring& unionKeyword,
                                                   bool tenG)
{
    if (tenG) {
        modifyUnionQueryforFilter_10g(text, reportSelect, clientSelect, columns, alias, unionKeyword);
        return;
    }
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::modifyUnionQueryforFilter");
    unionFilter(text, reportSelect, clientSelect, columns, alias, unionKeyword, false, L"modifyUnionQueryforFilter");
}

void ReportTableRewrite::modifyUnionQueryforFilter_10g(std::wstring& text, const std::wstring& reportSelect,
                                                       const std::wstring& clientSelect, const ReportColumnMap& columns,
                                                       const std::wstring& alias, const std::wstring& unionKeyword)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::modifyUnionQueryforFilter_10g");
    unionFilter(text, reportSelect, clientSelect, columns, alias, unionKeyword, true, L"modifyUnionQueryforFilter_10g");
}

// Tells whether the query selects a single quoted column. SELECT "T"."Region" AS "R" FROM
// qualifies, while SELECT "T"."Region", "T"."Year" FROM does not. A pattern failure counts as no.
bool ReportTableRewrite::isReportsFilterQuery(const std::wstring& text)
{
    try {
        static const Pattern several =
            compile(L"(SELECT\\s*)(\"[^\\\"]*\"\\.*(\\sAS)*(\\s*))+(,)", Dialect::Perl, true);
        static const Pattern one = compile(L"(SELECT\\s*)(\"[^\\\"]*\"\\.*(\\sAS)*(\\s*))+", Dialect::Perl, true);
        // This test has to come first: the pattern for one column also matches the start of a
        // longer list, so only the comma tells them apart.
        if (rewrite::search(text, several))
            return false;
        return rewrite::search(text, one);
    } catch (const std::exception& e) {
        reportrewrite::logFailure(L"isReportsFilterQuery", e);
        return false;
    }
}
