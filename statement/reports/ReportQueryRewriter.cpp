#include "statement/reports/ReportQueryRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/reports/ReportQueryParserRewriter.h"
#include "statement/reports/ReportRewriteText.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteSupport.h"

#include <stdexcept>
#include <vector>

using reportrewrite::matchBegin;
using reportrewrite::matchText;
using reportrewrite::PreparedReport;
using reportrewrite::quoted;
using reportrewrite::searchCode;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::RegexFailure;

namespace
{

// FROM and the report path without an alias after it (its first name starts
// with "/": a subject-area table is no report).
const Pattern& fromReportWithoutAlias()
{
    static const Pattern p = compile(L"(FROM\\s+)((\"/[^\"]*\"[\\.]*)(\"[^\"]*\"[\\.]*)*)", Dialect::Ecma, true);
    return p;
}

// FROM (in any case) and a report path: quoted names joined by dots, the
// first starting with "/".
const Pattern& reportPath()
{
    static const Pattern p = compile(L"(FROM\\s+)(\"/[^\"]*\"[\\.]*)(\"[^\"]*\"[\\.]*)*", Dialect::Ecma, true);
    return p;
}

// The report's SQL prepared for the client's query: the select list named
// as the parser-based rewrite names it, so that both routes send the same
// text.
PreparedReport prepareReport(const std::wstring& reportSql, const std::wstring& whereCondition)
{
    return reportrewrite::prepareReport(reportSql, whereCondition, reportrewrite::selectUpToFrom(),
                                        ReportParserRewrite::aliasReportHead);
}

// Replaces every "* " select list of the text's leading SELECT by the
// report's columns, each as the column reference and its display name.
void expandSelectStar(std::wstring& text, const TableInfo& table,
                      const std::function<std::wstring(const SubjectAreaColumn&)>& reference)
{
    static const Pattern star = compile(L"(\\s*SELECT\\s+)\\*(\\s+)", Dialect::Ecma, true);
    // On the code: a comment before the SELECT reads as blanks.
    const std::wstring code = sqllexis::codeOnly(text);
    Match s;
    if (!searchCode(code, star, s) || matchBegin(code, s) != 0)
        return;
    std::wstring list;
    for (const SubjectAreaColumn& c : table.columns) {
        if (!list.empty())
            list += L", ";
        list += reference(c) + L" " + quoted(c.name);
    }
    const size_t end = static_cast<size_t>(s.length(0));
    text = matchText(text, code, s, 1) + list + matchText(text, code, s, 2) + text.substr(end);
}

// Where FROM and a path stand in the text's code (quoted names read, literals
// and comments not): [begin, end) of each match.
std::vector<std::pair<size_t, size_t>> pathPlaces(const std::wstring& text)
{
    std::vector<std::pair<size_t, size_t>> places;
    const std::wstring names = sqllexis::withoutLiterals(text);
    size_t from = 0;
    Match p;
    while (searchCode(names, reportPath(), p, from)) {
        const size_t at = matchBegin(names, p);
        from = at + static_cast<size_t>(p.length(0));
        places.emplace_back(at, from);
    }
    return places;
}

// Every match of the path pattern replaced by the report text, by position.
void spliceReport(std::wstring& text, const std::wstring& report)
{
    std::wstring out;
    size_t copied = 0;
    for (const auto& [at, end] : pathPlaces(text)) {
        out.append(text, copied, at - copied);
        out += report;
        copied = end;
    }
    out.append(text, copied, std::wstring::npos);
    text.swap(out);
}

// A report path written without an alias: the client names the columns
// bare ("Name") or through the table name; they become "<prefix>N". The text
// around the paths is renamed, so a report named like one of its columns
// keeps its path.
int rewriteWithoutAlias(std::wstring& text, const std::wstring& reportSql, const TableInfo& table,
                        const std::wstring& whereCondition)
{
    const PreparedReport report = prepareReport(reportSql, whereCondition);
    std::vector<std::wstring> parts;
    size_t copied = 0;
    for (const auto& [at, end] : pathPlaces(text)) {
        parts.push_back(text.substr(copied, at - copied));
        copied = end;
    }
    parts.push_back(text.substr(copied));
    auto renamed = [&](const SubjectAreaColumn& c) {
        return quoted(report.prefix + std::to_wstring(c.reportColumnNumber));
    };
    // Only a quoted name that is the column's: the same text in a literal
    // or a comment stays.
    for (std::wstring& part : parts)
        for (const SubjectAreaColumn& c : table.columns)
            part = reportrewrite::replaceQuotedName(part, quoted(c.name), renamed(c));
    expandSelectStar(parts.front(), table, renamed);
    const std::wstring fromReport = L"FROM (" + report.block + L")";
    std::wstring out = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        out += fromReport + parts[i];
    text.swap(out);
    return 0;
}

// Where the block that names the report's s_N columns begins in its SQL:
// its FROM sub-query when it reads one (the outer block names them ks_s_N),
// else the statement; a condition on s_N belongs to that block.
size_t columnsBlockAt(const std::wstring& inner, bool fromSubQuery)
{
    if (!fromSubQuery)
        return 0;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(inner);
    for (const queryblocks::Block& block : blocks)
        if (block.parent == 0 && block.place == queryblocks::Place::DerivedTable)
            return block.text.begin;
    return 0;
}

bool hasReportData(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

} // namespace

ReportTableRewrite::ReportTableRewrite(std::wstring whereCondition) : whereCondition_(std::move(whereCondition)) {}

int ReportTableRewrite::ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyReportsQuery");
    try {
        rewrite::stepPoint(L"ModifyReportsQuery");
        // The path and its alias read where they stand as code
        // (Note_report_code_reading).
        const std::wstring names = sqllexis::withoutLiterals(text);
        Match m;
        if (!searchCode(names, reportrewrite::fromReportWithAlias(true), m)) {
            // A path without an alias: the columns are named bare.
            Match bare;
            if (!searchCode(names, fromReportWithoutAlias(), bare))
                return 0;
            if (!hasReportData(record)) {
                KSLOG(TL_ERROR, L"Unable to find table information for: %ws", matchText(text, names, bare, 2));
                return -1;
            }
            return rewriteWithoutAlias(text, record.item.reportSql, record.tables.front(), whereCondition_);
        }
        const std::wstring path = matchText(text, names, m, 2);
        const std::wstring alias = matchText(text, names, m, 6);
        if (!hasReportData(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", path);
            return -1;
        }
        const TableInfo& table = record.tables.front();
        // "*" stands for the report's columns, under their display names.
        expandSelectStar(text, table, [&](const SubjectAreaColumn& c) { return alias + L"." + quoted(c.name); });

        // Each query block is rewritten on its own: the sub-queries below the
        // statement's block (wherever they stand) are cut out and rewritten
        // first, so that a clause of one block never reaches another.
        const bool usesConfigured = !request.options || request.options->usesConfiguredSubjectArea != 0;
        SplitSubQuery(-1, text, record.item.reportSql, alias, table, record.unionReport, record.unionKeyword,
                      request.kind, usesConfigured);
        return 0;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQuery", e);
    }
}

int ReportTableRewrite::SplitSubQuery(int number, std::wstring& text, const std::wstring& reportSql,
                                      const std::wstring& alias, const TableInfo& table, bool unionReport,
                                      const std::wstring& unionKeyword, int kind, bool usesConfiguredSubjectArea)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::SplitSubQuery");
    int rc = 0;
    try {
        rewrite::stepPoint(L"SplitSubQuery");
        std::wstring rest = text;
        std::vector<std::wstring> pieces;
        while (reportrewrite::cutFirstSubQuery(rest, pieces)) {
            ++number;
            std::wstring piece = pieces.back();
            KSLOG(TL_INFO, L"SubQuery:%d, Query:%ws", number, piece);
            SplitSubQuery(number, piece, reportSql, alias, table, unionReport, unionKeyword, kind,
                          usesConfiguredSubjectArea);
            pieces.back() = piece;
        }
        rc = ProcessReportsQuery(pieces.empty() ? text : rest, reportSql, alias, table, unionReport, unionKeyword, kind,
                                 usesConfiguredSubjectArea);
        if (!pieces.empty())
            text = reportrewrite::fillHoles(rest, pieces);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"SplitSubQuery", e);
    }
    return rc;
}

int ReportTableRewrite::ProcessReportsQuery(std::wstring& text, const std::wstring& reportSql,
                                            const std::wstring& alias, const TableInfo& table, bool unionReport,
                                            const std::wstring& unionKeyword, int kind, bool usesConfiguredSubjectArea)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ProcessReportsQuery");
    PreparedReport report = prepareReport(reportSql, whereCondition_);
    std::wstring& inner = report.block;

    // The client's references alias."Name" become alias."<prefix>N", each
    // where it stands (a literal or a comment holding the same text keeps
    // it).
    std::wstring lastAlias;
    {
        std::wstring out;
        size_t copied = 0;
        for (const reportrewrite::AliasReference& r : reportrewrite::aliasReferences(text, alias)) {
            lastAlias = r.qualifier;
            for (const SubjectAreaColumn& c : table.columns) {
                if (r.names != quoted(c.name))
                    continue;
                out.append(text, copied, r.begin - copied);
                out += r.qualifier + quoted(report.prefix + std::to_wstring(c.reportColumnNumber));
                copied = r.end;
                break;
            }
        }
        out.append(text, copied, std::wstring::npos);
        text.swap(out);
    }

    // A report WHERE clause that was taken out goes back into the block it
    // was taken from (for a set operation each of its branches), never into
    // a sub-query's or a union branch's WHERE below it; before the client's
    // is merged, so the two read "(client) AND (report)" and an OR in either
    // keeps to its own side.
    if (report.whereRemoved)
        reportrewrite::addToOwnWhere(inner, report.where);

    // The client's WHERE of the block that reads the report (never one of a
    // sub-query, a literal or a comment) goes into the report's block that
    // names the columns, on the report's own names.
    const auto places = pathPlaces(text);
    std::wstring clientWhere =
        places.empty() ? std::wstring() : reportrewrite::ownWhereClause(text, places.front().first);
    if (!clientWhere.empty()) {
        // The qualifier off where it stands as code; ks_s_N back to s_N in
        // the names and the code, never in a literal or a comment.
        if (!lastAlias.empty())
            clientWhere = reportrewrite::replaceTextAsCode(clientWhere, lastAlias, L"", true);
        static const Pattern renamed = compile(L"(?<![\\w])ks_(s_[0-9]+)", Dialect::Ecma, false);
        clientWhere = reportrewrite::formatOnCode(clientWhere, sqllexis::withoutLiterals(clientWhere), renamed, 1);
        if (unionReport)
            ModifyUnionQueryforWhereClause(inner, clientWhere, unionKeyword, true);
        else
            reportrewrite::addToOwnWhere(inner, clientWhere, columnsBlockAt(inner, report.prefix == L"ks_s_"));
    }
    // The schema request asks for no rows: every union branch gets the
    // metadata-only condition.
    if (unionReport && kind == REQUEST_SCHEMA && !inner.empty())
        ModifyUnionQueryforWhereClause(inner, L" WHERE " + whereCondition_, unionKeyword, usesConfiguredSubjectArea);

    spliceReport(text, L"FROM (" + inner + L")");
    return 0;
}
