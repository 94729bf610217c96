#include "statement/ReportQueryRewriter.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlTextRewrites.h"

#include <boost/regex.hpp>

namespace
{

// FROM, the report path (quoted names joined by dots), and an optional quoted alias.
const boost::wregex& fromReportPattern()
{
    static const boost::wregex re(LR"re((FROM\s+)((\"[^\"]*\"[\.]*)+)((\s+)(\"[^\"]*\"))?)re",
                                  boost::regex::perl | boost::regex::icase);
    return re;
}

std::wstring quoted(const std::wstring& name)
{
    return L"\"" + name + L"\"";
}

} // namespace

int ReportTableRewrite::ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    (void)request;
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyReportsQuery");
    try {
        boost::wsmatch m;
        if (!boost::regex_search(text, m, fromReportPattern()))
            return 0;
        const std::wstring path = m[2].str();
        const std::wstring alias = m[6].str();
        if (record.tables.empty() || record.tables.front().columns.empty() || record.item.reportSql.empty()) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", path);
            return -1;
        }
        return ProcessReportsQuery(text, record.item.reportSql, path, alias, record.tables.front());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"ModifyReportsQuery : Exception : [%hs]", e.what());
        return -1;
    }
}

int ReportTableRewrite::ProcessReportsQuery(std::wstring& text, const std::wstring& reportSql, const std::wstring& path,
                                            const std::wstring& alias, const TableInfo& table)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ProcessReportsQuery");
    // A report that selects from a FROM sub-query names its outer columns
    // ks_s_N, so that the client's references are unambiguous.
    std::wstring inner = reportSql;
    std::wstring prefix = L"s_";
    const std::wstring where = kssqlparser::findWhereClause(inner);
    const std::wstring sub = kssqlparser::extractFromSubQuery(inner, false, L"", L"");
    if (!sub.empty() && where.find(sub) == std::wstring::npos) {
        static const boost::wregex twoNames(LR"re((((s_)([0-9])+))(\s*)(((s_)([0-9])+)))re", boost::regex::perl);
        static const boost::wregex sName(LR"re((s_)([0-9])+)re", boost::regex::perl);
        boost::wsmatch m;
        if (boost::regex_search(inner, m, reportsql::selectFrom())) {
            std::wstring head = m[0].str();
            head = boost::regex_replace(head, twoNames, L"$1");
            head = boost::regex_replace(head, sName, L"$& AS ks_$&");
            inner = head + m.suffix().str();
            prefix = L"ks_s_";
        }
    }

    // The path is cut out first, so that a report named like one of its
    // columns keeps its path.
    static const boost::wregex pathPattern(LR"re((FROM\s+)(\"[^\"]*\"[\.]*)+)re", boost::regex::perl);
    const std::wstring placeholder = L"<<reports_query>>";
    std::wstring cut;
    auto begin = text.cbegin();
    boost::wsmatch p;
    while (boost::regex_search(begin, text.cend(), p, pathPattern)) {
        cut.append(begin, p[0].first);
        cut += placeholder;
        begin = p[0].second;
    }
    cut.append(begin, text.cend());
    text = cut;

    // Column references: alias."Name" (or the bare "Name" without an alias)
    // become alias."<prefix>N"; "*" is the report's visible columns.
    const std::wstring qualifier = alias.empty() ? std::wstring() : alias + L".";
    for (const SubjectAreaColumn& c : table.columns) {
        const std::wstring from = qualifier + quoted(c.name);
        const std::wstring to = qualifier + quoted(prefix + std::to_wstring(c.reportColumnNumber));
        size_t at = 0;
        while ((at = text.find(from, at)) != std::wstring::npos) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    static const boost::wregex star(LR"re((\s*SELECT\s+)\*(\s+))re", boost::regex::perl | boost::regex::icase);
    boost::wsmatch s;
    if (boost::regex_search(text, s, star, boost::match_continuous)) {
        std::wstring list;
        for (const SubjectAreaColumn& c : table.columns) {
            if (!list.empty())
                list += L", ";
            list += qualifier + quoted(prefix + std::to_wstring(c.reportColumnNumber)) + L" " + quoted(c.name);
        }
        text = s[1].str() + list + s[2].str() + s.suffix().str();
    }

    // The report SQL in place of its path, inserted as it is.
    const std::wstring report = L"FROM (" + inner + L")";
    size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::wstring::npos) {
        text.replace(at, placeholder.size(), report);
        at += report.size();
    }
    return 0;
}
