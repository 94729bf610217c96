// Filter queries on reports and the WHERE clause of UNION reports (the
// second half of ReportTableRewrite). Every search reads the code only
// (Note_report_code_reading in ReportRewriteText.h).
#include "statement/reports/ReportQueryRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/reports/ReportRewriteText.h"
#include "statement/rules/RewriteSupport.h"

#include <cwctype>
#include <vector>

using reportrewrite::matchBegin;
using reportrewrite::matchText;
using reportrewrite::quoted;
using reportrewrite::searchCode;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::RegexFailure;

namespace
{

// A report select item: group 2 the expression, group 6 its s_N alias (a
// whole token). The normal form steps over quoted names and parenthesised
// groups without nesting; the 10g form only over quoted names.
const Pattern& selectItem(bool tenG)
{
    static const Pattern normal = compile(L"(\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=(?<![\\w])s_\\d+(?![\\w]))|"
                                          L"[\\s\\S])+)((?<![\\w])s_\\d+(?![\\w]))(\\s*[,]*)",
                                          Dialect::Ecma, false);
    static const Pattern tenGForm = compile(L"(\\s*)((((\\\"[^\\\"]*\\\"))|(?=(?<![\\w])s_\\d+(?![\\w]))|[\\s\\S])+)"
                                            L"((?<![\\w])s_\\d+(?![\\w]))(\\s*[,]*)",
                                            Dialect::Ecma, false);
    return tenG ? tenGForm : normal;
}

} // namespace

int ReportTableRewrite::ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyReportsQueryforfilterquery");
    try {
        rewrite::stepPoint(L"ModifyReportsQueryforfilterquery");
        const std::wstring names = sqllexis::withoutLiterals(text);
        Match m;
        if (!searchCode(names, reportrewrite::fromReportWithAlias(false), m))
            return 0;
        const std::wstring path = matchText(text, names, m, 2);
        const std::wstring alias = matchText(text, names, m, 6);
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
        if (!searchCode(names, selectList, select))
            return 0;
        const std::wstring clientSelect = matchText(text, names, select, 0);

        ReportColumnMap columns;
        for (const reportrewrite::AliasReference& r : reportrewrite::aliasReferences(text, alias)) {
            for (const SubjectAreaColumn& c : table.columns) {
                if (r.names == quoted(c.name)) {
                    columns.emplace(L"s_" + std::to_wstring(c.reportColumnNumber), r.names);
                    break;
                }
            }
        }
        if (columns.empty())
            return 0;
        const std::wstring& reportSql = record.item.reportSql;
        const std::wstring reportWhere = reportrewrite::ownWhereClause(reportSql);
        // The report's FROM sub-query as the query blocks read it.
        std::wstring sub = reportrewrite::fromSubQueryText(reportSql);
        if (!sub.empty() && !record.unionKeyword.empty())
            kssqlparser::dropUnionBrackets(sub, false, record.unionKeyword, whereCondition_);
        if (!reportWhere.empty() && !sub.empty() && reportWhere.find(sub) != std::wstring::npos)
            sub.clear();
        if (sub.empty())
            sub = reportSql;
        if (!record.unionReport)
            modifyQueryforFilter2(text, sub, clientSelect, columns, alias, tenG);
        else
            modifyUnionQueryforFilter(text, sub, clientSelect, columns, alias, record.unionKeyword, tenG);
        return 0;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryforfilterquery", e);
    }
}

void ReportTableRewrite::ModifyUnionQueryforWhereClause(std::wstring& text, const std::wstring& whereText,
                                                        const std::wstring& unionKeyword, bool add)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyUnionQueryforWhereClause");
    try {
        rewrite::stepPoint(L"ModifyUnionQueryforWhereClause");
        if (text.empty())
            return;
        std::wstring body = reportrewrite::fromSubQueryText(text);
        if (!body.empty() && !unionKeyword.empty())
            kssqlparser::dropUnionBrackets(body, false, unionKeyword, whereCondition_);
        std::wstring result;
        // The branches of the union's own level; a UNION inside a branch's
        // sub-query, a literal or a name is none.
        for (const reportrewrite::SetBranch& part : reportrewrite::setBranches(body)) {
            std::wstring branch = part.text;
            if (trimWhiteSpace(branch).empty())
                continue;
            // The branch's own sub-queries (derived tables wherever they
            // stand, IN, EXISTS and scalar sub-queries) are cut out, so that
            // the condition reaches only the branch's WHERE.
            std::vector<std::wstring> pieces;
            while (reportrewrite::cutFirstSubQuery(branch, pieces)) {
            }
            if (add)
                reportrewrite::addToOwnWhere(branch, whereText);
            if (!pieces.empty())
                branch = reportrewrite::fillHoles(branch, pieces);
            if (!part.followingOperator.empty())
                branch += L" " + part.followingOperator + L" ";
            result += branch;
        }
        if (result.empty())
            return;
        result = L"(" + result + L")";
        // The new body goes in place of the FROM sub-query of the text's select.
        const std::wstring code = sqllexis::codeOnly(text);
        Match s;
        if (!searchCode(code, reportrewrite::selectUpToFrom(), s))
            return;
        const size_t after = matchBegin(code, s) + static_cast<size_t>(s.length(0));
        size_t open = after;
        while (open < text.size() && iswspace(text[open]))
            ++open;
        if (open >= text.size() || text[open] != L'(')
            return;
        const size_t close = reportrewrite::subQueryEnd(text, open + 1);
        if (close >= text.size())
            return;
        text = text.substr(0, open) + result + text.substr(close + 1);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyUnionQueryforWhereClause", e);
    }
}

bool ReportTableRewrite::filterOneBlock(std::wstring& text, const std::wstring& reportSelect,
                                        const ReportColumnMap& columns, const std::wstring& alias, bool tenG,
                                        const wchar_t* name)
{
    bool replaced = false;
    try {
        rewrite::stepPoint(name);
        if (reportSelect.empty())
            return false;
        static const Pattern quotedRun = compile(L"((\\\"[^\\\"]*\\\")+)", Dialect::Ecma, false);
        static const Pattern lastColumn = compile(L"(?<![\\w])(s_\\d+)\\s*(FROM)", Dialect::Ecma, false);
        static const Pattern leadingSelect = compile(L"^(SELECT)", Dialect::Ecma, false);
        static const Pattern leadingCase = compile(L"^(case)", Dialect::Ecma, true);
        const std::wstring reportWhere = reportrewrite::ownWhereClause(reportSelect);
        // The report's items, its FROM table and its aliases read on its code.
        const std::wstring reportCode = sqllexis::codeOnly(reportSelect);
        for (const auto& [key, display] : columns) {
            size_t at = 0; // where the rest of the report's text begins
            while (at < reportCode.size()) {
                // The rest read as a text of its own, as the items are taken
                // one by one.
                const std::wstring restCode = reportCode.substr(at);
                const std::wstring rest = reportSelect.substr(at);
                Match item;
                if (!searchCode(restCode, selectItem(tenG), item))
                    break;
                const size_t itemEnd = matchBegin(restCode, item) + static_cast<size_t>(item.length(0));
                std::wstring expression = matchText(rest, restCode, item, 2);
                if (matchText(rest, restCode, item, 6) == key && !expression.empty()) {
                    // The expression starts with code: "^" never meets a literal.
                    expression = rewrite::replaceFirst(expression, leadingSelect, L"");
                    Match last;
                    Match subject;
                    const bool hasLast = searchCode(restCode, lastColumn, last);
                    const size_t afterAt =
                        hasLast ? matchBegin(restCode, last, 1) + static_cast<size_t>(last.length(1)) : restCode.size();
                    const std::wstring afterCode = restCode.substr(afterAt);
                    if (hasLast && searchCode(afterCode, quotedRun, subject)) {
                        const std::wstring subjectArea = matchText(rest.substr(afterAt), afterCode, subject, 0);
                        const std::wstring replacement =
                            rewrite::search(expression, leadingCase) ? L"(" + expression + L")" : expression;
                        // The client's reference replaced where it stands as
                        // code, the text taken literally.
                        text = reportrewrite::replaceTextAsCode(text, alias + L"." + display, replacement, true);
                        text = rewrite::replaceAllOutsideLiterals(text, reportrewrite::fromReportWithAlias(true),
                                                                  L"FROM " + subjectArea);
                        replaced = true;
                        break;
                    }
                }
                if (itemEnd == 0)
                    break;
                at += itemEnd;
            }
        }
        if (!reportWhere.empty())
            reportrewrite::addToOwnWhere(text, reportWhere);
        // Every block's own GROUP BY, in any case (ModifyGroupBy reads them).
        RegexQueryRewriter::ModifyGroupBy(text);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(name, e);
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

void ReportTableRewrite::unionFilter(std::wstring& text, const std::wstring& reportSelect,
                                     const std::wstring& clientSelect, const ReportColumnMap& columns,
                                     const std::wstring& alias, const std::wstring& unionKeyword, bool tenG,
                                     const wchar_t* name)
{
    try {
        rewrite::stepPoint(name);
        const std::wstring original = text;
        std::wstring result;
        // The branches of the report's union at its own level.
        const std::vector<reportrewrite::SetBranch> branches =
            reportSelect.empty() ? std::vector<reportrewrite::SetBranch>() : reportrewrite::setBranches(reportSelect);
        for (const reportrewrite::SetBranch& branch : branches) {
            text = original;
            if (modifyQueryforFilter2(text, branch.text, clientSelect, columns, alias, tenG))
                result += (result.empty() ? L"(" : L" " + unionKeyword + L" (") + text + L")";
        }
        if (!result.empty())
            text = result;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(name, e);
    }
}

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

bool ReportTableRewrite::isReportsFilterQuery(const std::wstring& text)
{
    try {
        rewrite::stepPoint(L"isReportsFilterQuery");
        static const Pattern several =
            compile(L"(SELECT\\s*)(\"[^\\\"]*\"\\.*(\\sAS)*(\\s*))+(,)", Dialect::Perl, true);
        static const Pattern one = compile(L"(SELECT\\s*)(\"[^\\\"]*\"\\.*(\\sAS)*(\\s*))+", Dialect::Perl, true);
        // On the code with the quoted names: a comma or a name in a literal
        // or a comment counts for nothing.
        const std::wstring& names = sqllexis::keptWithoutLiterals(text);
        if (rewrite::search(names, several))
            return false;
        return rewrite::search(names, one);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // Which of the report's rewrites applies is not known.
        rewrite::failStep(L"isReportsFilterQuery", e);
    }
}
