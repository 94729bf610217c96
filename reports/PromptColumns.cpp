// Prompt columns and prompted filters of a report: the server's prompted
// filters, the prompted columns added to the report SQL as s_N items, and the
// "Prompt-" headings of the result columns that stand for them.
#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/ksobiee.h"
#include "platform/Platform.h"
#include "reports/PromptColumnSteps.h"
#include "reports/ReportSqlText.h"
#include "reports/ReportTables.h"

#include <cerrno>

using namespace reportsql;

namespace
{

const wchar_t* const kPromptedFiltersBody =
    L"<v6:getPromptedFilters> <v6:report><v6:reportPath>[path]</v6:reportPath><v6:reportXml>?</v6:reportXml>"
    L"</v6:report><v6:sessionID>[sId]</v6:sessionID></v6:getPromptedFilters>";

// The first element child of a node, whatever its name.
XmlNode* firstElementChild(const XmlNode* node)
{
    for (XmlNode* c = node ? node->first_node() : nullptr; c; c = c->next_sibling())
        if (c->type() == rapidxml::node_element)
            return c;
    return nullptr;
}

// The prompted columns of one filter document (Note_prompted_filter_guard:
// each document is parsed by a document object of its own that outlives
// every node read from it; a document that is not well-formed XML
// contributes nothing and is reported with the report's path).
void readPromptedFilter(const std::string& text, const std::wstring& reportPath, std::vector<PromptFilterSet>& filters,
                        std::vector<PromptedFilter>& prompts)
{
    XmlDocument document;
    try {
        document.parse(text);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"GetPromptedFilters : prompted filter of report [%ws] is not well-formed XML: %hs", reportPath,
              e.what());
        return;
    }
    const XmlNode* filter = document.top("saw:filter");
    if (!filter)
        return;
    std::wstring subjectArea;
    if (const char* attr = xmlAttr(filter, "subjectArea"))
        assignFromUtf8(subjectArea, attr);
    int32_t count = 0;
    for (const XmlNode* expr = xmlChild(filter, "sawx:expr"); expr; expr = xmlNext(expr)) {
        // Only the chain of first children below the expression's first
        // nested expression is searched.
        for (const XmlNode* e = xmlChild(expr, "sawx:expr"); e; e = firstElementChild(e)) {
            const char* type = xmlAttr(e, "xsi:type");
            if (!type || std::string(type) != "sawx:sqlExpression")
                continue;
            PromptedFilter prompt;
            prompt.subjectArea = subjectArea;
            assignFromUtf8(prompt.formula, xmlText(e));
            ++count;
            KSLOG(TL_INFO, L"Prompt Columns : [%ws][%ws]", prompt.subjectArea, prompt.formula);
            prompts.push_back(std::move(prompt));
        }
    }
    filters.push_back(PromptFilterSet{subjectArea, count});
}

std::wstring fromTableOf(const std::wstring& query)
{
    boost::wsmatch m;
    if (boost::regex_search(query, m, fromTable()))
        return trimmed(m[2].str());
    return std::wstring();
}

// The union step puts the rebuilt union in place of the parenthesised group
// that follows the select list's FROM, and only that one (later groups, such
// as a sub-query in the WHERE clause, stay as they are).
void replaceGroupAfterFrom(std::wstring& rest, const std::wstring& rebuilt)
{
    size_t i = 0;
    while (i < rest.size() && isWhiteSpaceChar(rest[i]))
        ++i;
    if (i >= rest.size() || rest[i] != L'(')
        return;
    boost::wsmatch m;
    if (!boost::regex_search(rest.cbegin() + static_cast<std::ptrdiff_t>(i), rest.cend(), m, balancedParentheses(),
                             boost::match_continuous))
        return;
    rest.replace(i, static_cast<size_t>(m.length(0)), rebuilt);
}

} // namespace

UnionBranchTable promptBranchTable(const std::vector<std::wstring>& tables, const std::vector<PromptFilterSet>& filters)
{
    UnionBranchTable branches;
    for (size_t k = 0; k < tables.size(); ++k) {
        UnionBranchInfo info;
        for (const PromptFilterSet& set : filters)
            if (set.subjectArea == tables[k])
                info = UnionBranchInfo{set.subjectArea, set.promptColumnCount};
        branches[static_cast<int32_t>(k + 1)] = info;
    }
    return branches;
}

void takeSelectedPrompts(SubjectAreaInfo& report, const std::wstring& table, std::wstring expression, int32_t alias,
                         std::vector<PromptedFilter>& prompts, UnionBranchTable& branches, int32_t branch)
{
    if (!expression.empty()) {
        boost::wsmatch three;
        if (boost::regex_search(expression, three, threePartName())) {
            const std::wstring first = three[2].str();
            size_t at;
            while (!first.empty() && (at = expression.find(first)) != std::wstring::npos)
                expression.erase(at, first.size());
        }
        expression = withoutChar(expression, L'"');
    }
    for (size_t i = 0; i < prompts.size(); ++i) {
        const std::wstring formula = withoutChar(prompts[i].formula, L'"');
        if (table != prompts[i].subjectArea || expression.find(formula) == std::wstring::npos)
            continue;
        report.item.promptColumns.emplace(std::make_pair(alias, table),
                                          std::make_pair(prompts[i].formula, std::wstring()));
        prompts.erase(prompts.begin() + static_cast<std::ptrdiff_t>(i));
        // A missing branch entry is created with 0 first.
        --branches[branch].outstanding;
    }
}

int32_t appendPromptColumns(SubjectAreaInfo& report, std::wstring& sel, const std::wstring& table,
                            const std::vector<PromptedFilter>& prompts, const UnionBranchTable& branches,
                            int32_t branch, bool distinctTables, int32_t start)
{
    auto positive = [&](int32_t k) {
        const auto it = branches.find(k);
        return it != branches.end() && it->second.outstanding > 0 ? it->second.outstanding : 0;
    };
    int32_t n = start;
    if (n == -1) {
        sel += L" s_0";
        n = 0;
    }
    int32_t pre = 0, post = 0;
    if (branch != -1 && distinctTables) {
        const int32_t size = static_cast<int32_t>(branches.size());
        for (int32_t k = branch + 1; k <= size; ++k)
            post += positive(k);
        for (int32_t k = branch - 1; k >= 1; --k)
            pre += positive(k);
    }
    for (int32_t i = 0; i < pre; ++i)
        sel += L", 0 s_" + std::to_wstring(++n);
    for (const PromptedFilter& prompt : prompts) {
        if (prompt.subjectArea != table)
            continue;
        ++n;
        sel += L", " + prompt.formula + L" s_" + std::to_wstring(n);
        report.item.promptColumns.emplace(std::make_pair(n, table), std::make_pair(prompt.formula, std::wstring()));
    }
    for (int32_t i = 0; i < post; ++i)
        sel += L", 0 s_" + std::to_wstring(++n);
    sel += L" FROM";
    return n;
}

std::wstring outerSelectWithAliases(const std::wstring& select, int32_t lastFound, int32_t last)
{
    std::wstring outer = select;
    for (int32_t i = lastFound + 1; i <= last; ++i)
        outer += L", s_" + std::to_wstring(i);
    return outer + L" FROM";
}

int CQuorvaneEx2::GetPromptedFilters(const SubjectAreaInfo& report, std::vector<PromptFilterSet>& filters,
                                     std::vector<PromptedFilter>& prompts)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::GetPromptedFilters");
    const SoapBody body{kPromptedFiltersBody, {{L"[path]", escapeXml(report.caption)}}};
    std::string answer;
    ErrorInfo error;
    XmlDocument document;
    const int r =
        transport->PostRequest(L"SoapImpl=xmlViewService", L"#getPromptedFilters", body, answer, &error, document);
    if (r != 0)
        return r;
    if (parseXML(document, answer, &error) != 0)
        return -1;
    const XmlNode* result = xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:getPromptedFiltersResult"});
    if (!result)
        return 0;
    std::vector<std::string> texts;
    for (const XmlNode* f = xmlChild(result, "sawsoap:promptedFilter"); f; f = xmlNext(f))
        texts.push_back(xmlText(f));
    for (const std::string& text : texts)
        readPromptedFilter(text, report.caption, filters, prompts);
    return 0;
}

bool collectUnionBranchTables(const std::wstring& query, std::vector<std::wstring>& tables)
{
    bool distinct = true;
    const std::wstring copy = query;
    for (boost::wsregex_iterator it(copy.begin(), copy.end(), unionBranch()), end; it != end; ++it) {
        const std::wstring table = fromTableOf((*it)[0].str());
        if (table.empty())
            continue;
        if (!tables.empty() && tables.back() == table)
            distinct = false;
        tables.push_back(table);
    }
    return distinct;
}

void CQuorvaneEx2::ModifyReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                     std::vector<PromptedFilter> prompts,
                                                     std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::ModifyReportQueryForPromptColumns");
    if (query.empty())
        return;
    std::vector<std::wstring> tables;
    const bool distinct = collectUnionBranchTables(query, tables);
    UnionBranchTable branches = promptBranchTable(tables, filters);
    const int32_t last =
        report.unionReport ? ModifyUnionReportQueryForPromptColumns(report, query, prompts, filters, branches, distinct)
                           : ModifyNonUnionReportQueryForPromptColumns(report, query, prompts, filters, branches);
    if (report.item.subqueryText.empty()) {
        report.item.reportSql = query;
        return;
    }
    std::wstring& sql = report.item.reportSql;
    boost::wsmatch head;
    if (!boost::regex_search(sql, head, selectFrom()))
        return;
    const std::wstring headText = head[0].str();
    boost::wsmatch select;
    if (!boost::regex_search(headText, select, selectOnly()))
        return;
    replaceFirst(sql, headText, outerSelectWithAliases(trimmed(select[0].str()), report.item.lastAliasNumber, last));
}

int CQuorvaneEx2::ModifyNonUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                            std::vector<PromptedFilter> prompts,
                                                            std::vector<PromptFilterSet> filters,
                                                            UnionBranchTable& branches)
{
    (void)filters;
    const std::wstring copy = query;
    const int32_t n = ModifyIndividualQueryForPromptColumns(report, query, prompts, branches, -1);
    const int32_t e = ModifyIndividualQueryForPromptColumns2(report, query, prompts, branches, -1, false, n);
    std::wstring& sql = report.item.reportSql;
    if (!sql.empty())
        replaceFirst(sql, copy, query);
    return e;
}

int CQuorvaneEx2::ModifyUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                         std::vector<PromptedFilter> prompts,
                                                         std::vector<PromptFilterSet> filters,
                                                         UnionBranchTable& branches, bool distinctTables)
{
    (void)filters;
    const std::wstring copy = query;
    int32_t n = -1;
    int32_t k = 1;
    for (boost::wsregex_iterator it(copy.begin(), copy.end(), unionBranch()), end; it != end; ++it, ++k)
        n = ModifyIndividualQueryForPromptColumns(report, (*it)[0].str(), prompts, branches, k);

    int32_t e = n;
    std::wstring rebuilt;
    k = 1;
    for (boost::wsregex_iterator it(copy.begin(), copy.end(), unionBranch()), end; it != end; ++it, ++k) {
        std::wstring branch = (*it)[0].str();
        e = ModifyIndividualQueryForPromptColumns2(report, branch, prompts, branches, k, distinctTables, n);
        std::wstring piece = L"(" + branch + L")";
        const std::wstring after = (*it).suffix().str();
        if (!report.unionKeyword.empty() && after.find(report.unionKeyword) != std::wstring::npos)
            piece += L" " + report.unionKeyword + L" ";
        rebuilt += piece;
    }
    if (rebuilt.empty())
        return e;
    rebuilt = L"(" + rebuilt + L")";
    std::wstring& sql = report.item.reportSql;
    boost::wsmatch head;
    if (!boost::regex_search(sql, head, selectFrom()))
        return e;
    std::wstring rest = head.suffix().str();
    replaceGroupAfterFrom(rest, rebuilt);
    sql = head[0].str() + rest;
    return e;
}

int CQuorvaneEx2::ModifyIndividualQueryForPromptColumns(SubjectAreaInfo& report, const std::wstring& query,
                                                        std::vector<PromptedFilter>& prompts,
                                                        UnionBranchTable& branches, int32_t branch)
{
    const std::wstring copy = query;
    const std::wstring table = fromTableOf(copy);
    int32_t last = -1;
    boost::wsmatch select;
    if (boost::regex_search(copy, select, selectFrom())) {
        const std::wstring list = select[2].str();
        auto begin = list.cbegin();
        boost::wsmatch item;
        while (begin != list.cend() && boost::regex_search(begin, list.cend(), item, selectItem()) &&
               item.length(0) > 0) {
            begin = item[0].second;
            int32_t number = 0;
            if (aliasNumber(item[8].str(), number))
                last = number;
            takeSelectedPrompts(report, table, item[2].str(), last, prompts, branches, branch);
        }
    }
    report.item.lastAliasNumber = last;
    return last;
}

int CQuorvaneEx2::ModifyIndividualQueryForPromptColumns2(SubjectAreaInfo& report, std::wstring& query,
                                                         std::vector<PromptedFilter>& prompts,
                                                         UnionBranchTable& branches, int32_t branch,
                                                         bool distinctTables, int32_t start)
{
    const std::wstring table = fromTableOf(query);
    boost::wsmatch head;
    if (!boost::regex_search(query, head, selectFrom()))
        return start;
    const std::wstring headText = head[0].str();
    boost::wsmatch select;
    if (!boost::regex_search(headText, select, selectOnly()))
        return start;
    std::wstring sel = trimmed(select[0].str());
    const int32_t n = appendPromptColumns(report, sel, table, prompts, branches, branch, distinctTables, start);
    replaceFirst(query, headText, sel);
    return n;
}

void CQuorvaneEx2::PrefixPromptColumns(SubjectAreaInfo& report, ResultSet& schemaColumns)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::PrefixPromptColumns");
    for (auto& entry : report.item.promptColumns) {
        const int32_t number = entry.first.first;
        const std::wstring& formula = entry.second.first;
        for (ColumnInfo& column : schemaColumns.columns()) {
            int32_t columnNumber = 0;
            // A display formula too short or not numeric after its fourth
            // character names no report column.
            if (column.prompt || !numberAt(column.displayFormula, 4, columnNumber) || columnNumber != number)
                continue;
            entry.second.second = column.name;
            const std::wstring& heading = column.name;
            if ((report.unionReport && heading == L"0") || heading == L"0_" + column.displayFormula.substr(4)) {
                column.hidden = 0;
                std::wstring name = formula;
                const std::wstring work = name;
                for (boost::wsregex_iterator it(work.begin(), work.end(), quotedPair()), end; it != end; ++it) {
                    const std::wstring whole = (*it)[0].str();
                    const std::wstring second = withoutChar((*it)[3].str(), L'"');
                    size_t at = 0;
                    while ((at = name.find(whole, at)) != std::wstring::npos) {
                        name.replace(at, whole.size(), second);
                        at += second.size();
                    }
                }
                column.name = name;
            }
            column.name = L"Prompt-" + column.name;
            column.prompt = 1;
            KSLOG(TL_INFO, L"PrefixPromptColumns: ColName:[%ws]\tDisplayFormula:[%ws]\tDataType:[%d]", column.name,
                  column.displayFormula, static_cast<int>(column.sqlType));
            break;
        }
    }
    makeReportColumnNamesUnique(schemaColumns.columns(),
                                reportColumnNameLimit((settings ? settings : &getAppConstants())->clientFamily()));
}

void loadQaReportSql(SubjectAreaInfo& report, uint64_t maxBytes)
{
    // Read no further than a live answer may hold (MaxAnswerMB): a file past
    // it is logged and left unread, and the report keeps its own SQL.
    std::string content;
    if (!readReplayText(report.item.caption, L"_generateReportSQL.txt", maxBytes, content))
        return;
    const std::wstring sql = utf8ToWideLenient(content);
    if (!sql.empty())
        report.item.reportSql = sql;
}
