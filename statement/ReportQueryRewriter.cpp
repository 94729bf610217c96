#include "statement/ReportQueryRewriter.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/ParserQueryRewriter.h"
#include "statement/ReportQueryParserRewriter.h"
#include "statement/ReportRewriteText.h"
#include "statement/RewriteSupport.h"

#include <boost/regex.hpp>

#include <stdexcept>
#include <vector>

using kssqlparser::findWhereClause;
using kssqlparser::ModifyQueryForWhereClause;
using reportrewrite::PreparedReport;
using reportrewrite::quoted;
using reportrewrite::searchFrom;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::RegexFailure;

namespace
{

// FROM and the report path without an alias after it.
const Pattern& fromReportWithoutAlias()
{
    static const Pattern p = compile(L"(FROM\\s+)((\"[^\"]*\"[\\.]*)+)", Dialect::Ecma, true);
    return p;
}

// FROM (in any case) and a run of quoted names joined by dots.
const Pattern& reportPath()
{
    static const Pattern p = compile(L"(FROM\\s+)(\"[^\"]*\"[\\.]*)+", Dialect::Ecma, true);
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
    Match s;
    if (!rewrite::search(text, star, &s) || s.position() != 0)
        return;
    std::wstring list;
    for (const SubjectAreaColumn& c : table.columns) {
        if (!list.empty())
            list += L", ";
        list += reference(c) + L" " + quoted(c.name);
    }
    text = s[1].str() + list + s[2].str() + s.suffix().str();
}

// Every match of the path pattern replaced by the report text, by position.
void spliceReport(std::wstring& text, const std::wstring& report)
{
    std::wstring out;
    size_t copied = 0;
    Match p;
    while (searchFrom(text, copied, reportPath(), p)) {
        const size_t at = static_cast<size_t>(p[0].first - text.cbegin());
        out.append(text, copied, at - copied);
        out += report;
        copied = at + static_cast<size_t>(p.length(0));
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
    Match p;
    while (searchFrom(text, copied, reportPath(), p)) {
        const size_t at = static_cast<size_t>(p[0].first - text.cbegin());
        parts.push_back(text.substr(copied, at - copied));
        copied = at + static_cast<size_t>(p.length(0));
    }
    parts.push_back(text.substr(copied));
    auto renamed = [&](const SubjectAreaColumn& c) {
        return quoted(report.prefix + std::to_wstring(c.reportColumnNumber));
    };
    for (std::wstring& part : parts)
        for (const SubjectAreaColumn& c : table.columns)
            replaceAll(part, quoted(c.name), renamed(c));
    expandSelectStar(parts.front(), table, renamed);
    const std::wstring fromReport = L"FROM (" + report.block + L")";
    std::wstring out = parts.front();
    for (size_t i = 1; i < parts.size(); ++i)
        out += fromReport + parts[i];
    text.swap(out);
    return 0;
}

bool hasReportData(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

} // namespace

ReportTableRewrite::ReportTableRewrite(std::wstring whereCondition) : whereCondition_(std::move(whereCondition)) {}

std::wstring ReportTableRewrite::columnReferencePattern(const std::wstring& alias)
{
    const std::wstring base = L"(\\.)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)";
    return base.substr(0, 1) + escapeForRegex(alias) + base.substr(1);
}

int ReportTableRewrite::ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyReportsQuery");
    try {
        Match m;
        if (!rewrite::search(text, reportrewrite::fromReportWithAlias(true), &m)) {
            // A path without an alias: the columns are named bare.
            Match bare;
            if (!rewrite::search(text, fromReportWithoutAlias(), &bare))
                return 0;
            if (!hasReportData(record)) {
                KSLOG(TL_ERROR, L"Unable to find table information for: %ws", bare[2].str());
                return -1;
            }
            return rewriteWithoutAlias(text, record.item.reportSql, record.tables.front(), whereCondition_);
        }
        const std::wstring path = m[2].str();
        const std::wstring alias = m[6].str();
        const std::wstring pattern = columnReferencePattern(alias);
        if (!hasReportData(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", path);
            return -1;
        }
        const TableInfo& table = record.tables.front();
        // "*" stands for the report's columns, under their display names.
        expandSelectStar(text, table, [&](const SubjectAreaColumn& c) { return alias + L"." + quoted(c.name); });

        std::vector<int32_t> counters;
        if (!ParserQueryRewriter::countNestedSubQueries(text, counters, 0))
            return -1;
        bool split = false;
        for (int32_t n : counters)
            split = split || n > 1;
        const bool usesConfigured = !request.options || request.options->usesConfiguredSubjectArea != 0;
        if (split)
            SplitSubQuery(-1, text, record.item.reportSql, pattern, table, record.unionReport, record.unionKeyword,
                          request.kind);
        else
            ProcessReportsQuery(text, record.item.reportSql, pattern, table, record.unionReport, record.unionKeyword,
                                request.kind, usesConfigured);
        return 0;
    } catch (const std::exception& e) {
        reportrewrite::logFailure(L"ModifyReportsQuery", e);
        return -1;
    }
}

int ReportTableRewrite::SplitSubQuery(int number, std::wstring& text, const std::wstring& reportSql,
                                      const std::wstring& columnPattern, const TableInfo& table, bool unionReport,
                                      const std::wstring& unionKeyword, int kind)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::SplitSubQuery");
    int rc = 0;
    try {
        std::wstring rest = text;
        std::vector<std::wstring> pieces;
        std::wstring piece;
        while (reportrewrite::cutFirstSubQuery(rest, piece)) {
            ++number;
            KSLOG(TL_INFO, L"SubQuery:%d, Query:%ws", number, piece);
            SplitSubQuery(number, piece, reportSql, columnPattern, table, unionReport, unionKeyword, kind);
            pieces.push_back(piece);
        }
        rc = ProcessReportsQuery(pieces.empty() ? text : rest, reportSql, columnPattern, table, unionReport,
                                 unionKeyword, kind, true);
        if (!pieces.empty())
            text = reportrewrite::fillHoles(rest, pieces);
    } catch (const RegexFailure& e) {
        rewrite::logRegexFailure(L"SplitSubQuery", e);
    } catch (const std::out_of_range&) {
        KSLOG(TL_ERROR, L"SplitSubQuery : Exception : [%hs]", "invalid map<K, T> key");
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"SplitSubQuery : Exception : [%hs]", e.what());
    }
    return rc;
}

int ReportTableRewrite::ProcessReportsQuery(std::wstring& text, const std::wstring& reportSql,
                                            const std::wstring& columnPattern, const TableInfo& table, bool unionReport,
                                            const std::wstring& unionKeyword, int kind, bool usesConfiguredSubjectArea)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ProcessReportsQuery");
    PreparedReport report = prepareReport(reportSql, whereCondition_);
    std::wstring& inner = report.block;

    // The client's references alias."Name" become alias."<prefix>N".
    const Pattern reference = compile(columnPattern.c_str(), Dialect::Ecma, false);
    const std::wstring scanned = text;
    std::wstring lastAlias;
    size_t from = 0;
    Match m;
    while (searchFrom(scanned, from, reference, m)) {
        const std::wstring whole = m[0].str();
        lastAlias = m[1].str();
        for (const SubjectAreaColumn& c : table.columns) {
            if (whole != lastAlias + quoted(c.name))
                continue;
            const size_t at = text.find(whole);
            if (at != std::wstring::npos)
                text.replace(at, whole.size(),
                             lastAlias + quoted(report.prefix + std::to_wstring(c.reportColumnNumber)));
            break;
        }
        from = static_cast<size_t>(m[0].second - scanned.cbegin());
    }

    // A report WHERE clause that was taken out goes back before the client's
    // is merged, so the two read "(client) AND (report)" and an OR in either
    // keeps to its own side.
    const bool whereBackFirst = report.whereRemoved && !unionReport;
    if (whereBackFirst)
        ModifyQueryForWhereClause(inner, report.where, true);

    // The client's WHERE goes into the report, on the report's own names.
    std::wstring clientWhere = findWhereClause(text);
    if (!clientWhere.empty()) {
        if (!lastAlias.empty()) {
            const Pattern aliasWord = compile(escapeForRegex(lastAlias).c_str(), Dialect::Ecma, false);
            clientWhere = rewrite::replaceAll(clientWhere, aliasWord, L"");
        }
        static const Pattern renamed = compile(L"(?<![\\w])ks_(s_[0-9]+)", Dialect::Ecma, false);
        clientWhere = boost::regex_replace(clientWhere, renamed.re, L"$1");
        if (unionReport)
            ModifyUnionQueryforWhereClause(inner, clientWhere, unionKeyword, true);
        else
            ModifyQueryForWhereClause(inner, clientWhere, true);
    }
    if (report.whereRemoved && !whereBackFirst) {
        static const Pattern where = compile(L"(\\s+)(where)(\\s+)", Dialect::Ecma, true);
        if (rewrite::search(inner, where))
            inner = rewrite::replaceAll(inner, where, report.where + L" AND ");
        else
            ModifyQueryForWhereClause(inner, report.where, true);
    }
    // The schema request asks for no rows: every union branch gets the
    // metadata-only condition.
    if (unionReport && kind == REQUEST_SCHEMA && !inner.empty())
        ModifyUnionQueryforWhereClause(inner, L" WHERE " + whereCondition_, unionKeyword, usesConfiguredSubjectArea);

    spliceReport(text, L"FROM (" + inner + L")");
    return 0;
}
