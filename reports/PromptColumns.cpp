// Prompt columns and prompted filters of a report: the server's prompted
// filters, the prompted columns added to the report SQL as s_N items, and the
// "Prompt-" headings of the result columns that stand for them.
#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/SoapFault.h"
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
// every node read from it; a document that is not well-formed XML, or not
// a filter, contributes nothing and is the failure with its reason).
Outcome readPromptedFilter(const std::string& text, const std::wstring& reportPath,
                           std::vector<PromptFilterSet>& filters, std::vector<PromptedFilter>& prompts)
{
    XmlDocument document;
    try {
        document.parse(text);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"GetPromptedFilters : prompted filter of report [%ws] is not well-formed XML: %hs", reportPath,
              e.what());
        return Outcome::failure(L"not well-formed XML (" + utf8ToWideLenient(e.what()) + L")");
    }
    const XmlNode* filter = document.top("saw:filter");
    if (!filter) {
        KSLOG(TL_ERROR, L"GetPromptedFilters : prompted filter of report [%ws] holds no saw:filter", reportPath);
        return Outcome::failure(L"no saw:filter element");
    }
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
    return Outcome::success();
}

// Note_report_code_reading: every pattern below is searched on the code of
// the report SQL, the text a group stands for taken from the SQL itself.

std::wstring fromTableOf(const std::wstring& query)
{
    const std::wstring code = sqllexis::codeOnly(query);
    boost::wsmatch m;
    if (searchCode(code, 0, m, fromTable()))
        return trimmed(groupText(query, code, m, 2));
    return std::wstring();
}

// A quoted name's quotes off (a doubled quote single) wherever a name stands;
// literals and the rest as they are.
std::wstring withoutNameQuotes(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        if (span.run != sqllexis::Run::Name) {
            out.append(text, span.begin, span.end - span.begin);
            continue;
        }
        for (size_t i = span.begin + 1; i < span.end; ++i) {
            if (text[i] != L'"')
                out += text[i];
            else if (i + 1 < span.end && text[i + 1] == L'"')
                out += text[i++];
        }
    }
    return out;
}

// The branches of the set operation the query is (one branch, the whole
// query, when it is none), each without the blanks before it and the
// parentheses of a bracketed branch; the set operators are read at the
// query's own level only, so a UNION of a branch's sub-query, a literal or a
// name splits nothing. tail gets what follows the last branch (its ORDER BY).
std::vector<std::wstring> setBranches(const std::wstring& query, std::wstring* tail = nullptr)
{
    std::vector<std::wstring> out;
    const auto ranges = sqllexis::setOperationBranches(query);
    for (const auto& [b, e] : ranges) {
        std::wstring branch = query.substr(b, e - b);
        size_t lead = 0;
        while (lead < branch.size() && isWhiteSpaceChar(branch[lead]))
            ++lead;
        branch.erase(0, lead);
        const std::wstring bare = trimmed(branch);
        if (bare.size() > 1 && bare.front() == L'(' && sqllexis::skipQuotedOrComment(bare, 0) == 0) {
            // "( ... )" as a whole: the parenthesis at 0 closes at the end.
            int depth = 0;
            size_t close = std::wstring::npos;
            for (size_t i = 0; i < bare.size();) {
                const size_t skipped = sqllexis::skipQuotedOrComment(bare, i);
                if (skipped != i) {
                    i = skipped;
                    continue;
                }
                if (bare[i] == L'(')
                    ++depth;
                else if (bare[i] == L')' && --depth == 0) {
                    close = i;
                    break;
                }
                ++i;
            }
            if (close == bare.size() - 1)
                branch = trimmed(bare.substr(1, bare.size() - 2));
        }
        out.push_back(branch);
    }
    if (tail)
        *tail = ranges.size() > 1 ? query.substr(ranges.back().second) : std::wstring();
    return out;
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
    // A parenthesis inside a literal, a name or a comment counts for nothing.
    const std::wstring code = sqllexis::codeOnly(rest);
    boost::wsmatch m;
    if (!searchCode(code, i, m, balancedParentheses(), boost::match_continuous))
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
    // The names compared without their quotes; a literal of the expression
    // stays a literal, and a formula found only inside one is not selected.
    if (!expression.empty()) {
        const std::wstring code = sqllexis::codeOnly(expression);
        boost::wsmatch three;
        if (searchCode(code, 0, three, threePartName())) {
            const std::wstring first = groupText(expression, code, three, 2);
            size_t at;
            while (!first.empty() && (at = findAsCode(expression, first)) != std::wstring::npos)
                expression.erase(at, first.size());
        }
        expression = withoutNameQuotes(expression);
    }
    for (size_t i = 0; i < prompts.size(); ++i) {
        const std::wstring formula = withoutNameQuotes(prompts[i].formula);
        const bool selected = formula.empty() || findAsCode(expression, formula) != std::wstring::npos;
        if (table != prompts[i].subjectArea || !selected)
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
                                     std::vector<PromptedFilter>& prompts, std::wstring* skipped)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::GetPromptedFilters");
    const SoapBody body{kPromptedFiltersBody, {{L"[path]", escapeXml(report.caption)}}};
    std::string answer;
    ErrorInfo error;
    XmlDocument document;
    const int r =
        transport->PostRequest(L"SoapImpl=xmlViewService", L"#getPromptedFilters", body, answer, &error, document);
    // Without the prompted filters the report's table would lack its prompted
    // columns: a refusal, an answer that is not XML or one without its
    // result is the call's failure, its reason noted for the caller.
    const auto refused = [&](int code) {
        if (error.message.empty())
            error.message = L"The BI server's answer to #getPromptedFilters holds no result";
        KSLOG(TL_ERROR, L"GetPromptedFilters [%ws]: %ws", report.name, error.message);
        if (!currentRequestFailure())
            noteRequestRefusal(L"#getPromptedFilters", report.name, error);
        return code;
    };
    if (r != 0)
        return refused(r);
    if (parseXML(document, answer, &error) != 0)
        return refused(-1);
    const XmlNode* result = xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:getPromptedFiltersResult"});
    if (!result) {
        (void)parseSoapFault(document, &error);
        return refused(-1);
    }
    std::vector<std::string> texts;
    for (const XmlNode* f = xmlChild(result, "sawsoap:promptedFilter"); f; f = xmlNext(f))
        texts.push_back(xmlText(f));
    // A filter that cannot be read is left out, as the rest still makes the
    // report's table; the caller is told which, and why.
    std::wstring left;
    size_t number = 0;
    for (const std::string& text : texts) {
        ++number;
        if (const Outcome read = readPromptedFilter(text, report.caption, filters, prompts); !read)
            left += (left.empty() ? L"" : L"; ") + std::wstring(L"filter ") + std::to_wstring(number) + L" of " +
                    std::to_wstring(texts.size()) + L": " + read.reason();
    }
    if (skipped)
        *skipped = left.empty()
                       ? std::wstring()
                       : L"Prompted filters of report [" + report.name +
                             L"] could not be read and are left out (their prompted columns are missing): " + left;
    return 0;
}

bool collectUnionBranchTables(const std::wstring& query, std::vector<std::wstring>& tables)
{
    bool distinct = true;
    for (const std::wstring& branch : setBranches(query)) {
        const std::wstring table = fromTableOf(branch);
        if (table.empty())
            continue;
        if (!tables.empty() && tables.back() == table)
            distinct = false;
        tables.push_back(table);
    }
    return distinct;
}

Outcome promptColumnsWithoutPlace(const SubjectAreaInfo& report, const wchar_t* where)
{
    const std::wstring reason = L"The prompted columns of report [" + report.name + L"] have no place in its SQL: " +
                                where + L" has no SELECT ... FROM the driver can read";
    KSLOG(TL_ERROR, L"%ws", reason);
    return Outcome::failure(reason);
}

Outcome CQuorvaneEx2::ModifyReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                        std::vector<PromptedFilter> prompts,
                                                        std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::ModifyReportQueryForPromptColumns");
    if (query.empty())
        return promptColumnsWithoutPlace(report, L"the report's query is empty and");
    std::vector<std::wstring> tables;
    const bool distinct = collectUnionBranchTables(query, tables);
    UnionBranchTable branches = promptBranchTable(tables, filters);
    const Result<int32_t> last =
        report.unionReport ? ModifyUnionReportQueryForPromptColumns(report, query, prompts, filters, branches, distinct)
                           : ModifyNonUnionReportQueryForPromptColumns(report, query, prompts, filters, branches);
    if (!last)
        return last.outcome();
    if (report.item.subqueryText.empty()) {
        report.item.reportSql = query;
        return Outcome::success();
    }
    std::wstring& sql = report.item.reportSql;
    const std::wstring code = sqllexis::codeOnly(sql);
    boost::wsmatch head;
    if (!searchCode(code, 0, head, selectFrom()))
        return promptColumnsWithoutPlace(report, L"the report's outer query");
    const size_t at = groupBegin(code, head);
    const size_t headSize = static_cast<size_t>(head.length(0));
    const std::wstring headCode = code.substr(at, headSize);
    boost::wsmatch select;
    if (!searchCode(headCode, 0, select, selectOnly()))
        return promptColumnsWithoutPlace(report, L"the report's outer query");
    const std::wstring selectText = groupText(sql.substr(at, headSize), headCode, select);
    sql.replace(at, headSize,
                outerSelectWithAliases(trimmed(sqllexis::withoutTrailingSeparators(selectText)),
                                       report.item.lastAliasNumber, last.value()));
    return Outcome::success();
}

Result<int32_t> CQuorvaneEx2::ModifyNonUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                                        std::vector<PromptedFilter> prompts,
                                                                        std::vector<PromptFilterSet> filters,
                                                                        UnionBranchTable& branches)
{
    (void)filters;
    const std::wstring copy = query;
    const int32_t n = ModifyIndividualQueryForPromptColumns(report, query, prompts, branches, -1);
    const Result<int32_t> e = ModifyIndividualQueryForPromptColumns2(report, query, prompts, branches, -1, false, n);
    if (!e)
        return e;
    std::wstring& sql = report.item.reportSql;
    if (!sql.empty())
        replaceFirst(sql, copy, query);
    return e;
}

Result<int32_t> CQuorvaneEx2::ModifyUnionReportQueryForPromptColumns(SubjectAreaInfo& report, std::wstring& query,
                                                                     std::vector<PromptedFilter> prompts,
                                                                     std::vector<PromptFilterSet> filters,
                                                                     UnionBranchTable& branches, bool distinctTables)
{
    (void)filters;
    // The branches of the union's own level (Note_report_code_reading).
    std::wstring tail;
    const std::vector<std::wstring> parts = setBranches(query, &tail);
    int32_t n = -1;
    int32_t k = 1;
    for (const std::wstring& part : parts)
        n = ModifyIndividualQueryForPromptColumns(report, part, prompts, branches, k++);

    int32_t e = n;
    std::wstring rebuilt;
    k = 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::wstring branch = parts[i];
        const Result<int32_t> placed =
            ModifyIndividualQueryForPromptColumns2(report, branch, prompts, branches, k++, distinctTables, n);
        if (!placed)
            return placed;
        e = placed.value();
        std::wstring piece = L"(" + branch + L")";
        if (!report.unionKeyword.empty() && i + 1 < parts.size())
            piece += L" " + report.unionKeyword + L" ";
        rebuilt += piece;
    }
    if (rebuilt.empty())
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"the report's union"));
    // An ORDER BY of the whole union stays after its last branch.
    if (!trimmed(tail).empty())
        rebuilt += L" " + trimmed(tail);
    rebuilt = L"(" + rebuilt + L")";
    std::wstring& sql = report.item.reportSql;
    const std::wstring code = sqllexis::codeOnly(sql);
    boost::wsmatch head;
    if (!searchCode(code, 0, head, selectFrom()))
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"the report's outer query"));
    const size_t after = groupBegin(code, head) + static_cast<size_t>(head.length(0));
    std::wstring rest = sql.substr(after);
    replaceGroupAfterFrom(rest, rebuilt);
    sql = sql.substr(0, after) + rest;
    return Result<int32_t>::success(e);
}

int CQuorvaneEx2::ModifyIndividualQueryForPromptColumns(SubjectAreaInfo& report, const std::wstring& query,
                                                        std::vector<PromptedFilter>& prompts,
                                                        UnionBranchTable& branches, int32_t branch)
{
    const std::wstring table = fromTableOf(query);
    int32_t last = -1;
    const std::wstring code = sqllexis::codeOnly(query);
    boost::wsmatch select;
    if (searchCode(code, 0, select, selectFrom())) {
        const size_t listAt = groupBegin(code, select, 2);
        const std::wstring list = groupText(query, code, select, 2);
        const std::wstring listCode = code.substr(listAt, list.size());
        size_t from = 0;
        boost::wsmatch item;
        while (from < listCode.size() && searchCode(listCode, from, item, selectItem()) && item.length(0) > 0) {
            from = groupBegin(listCode, item) + static_cast<size_t>(item.length(0));
            int32_t number = 0;
            if (aliasNumber(groupText(list, listCode, item, 8), number))
                last = number;
            takeSelectedPrompts(report, table, groupText(list, listCode, item, 2), last, prompts, branches, branch);
        }
    }
    report.item.lastAliasNumber = last;
    return last;
}

Result<int32_t> CQuorvaneEx2::ModifyIndividualQueryForPromptColumns2(SubjectAreaInfo& report, std::wstring& query,
                                                                     std::vector<PromptedFilter>& prompts,
                                                                     UnionBranchTable& branches, int32_t branch,
                                                                     bool distinctTables, int32_t start)
{
    const std::wstring table = fromTableOf(query);
    const std::wstring code = sqllexis::codeOnly(query);
    boost::wsmatch head;
    if (!searchCode(code, 0, head, selectFrom()))
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"a query of the report"));
    const size_t at = groupBegin(code, head);
    const size_t headSize = static_cast<size_t>(head.length(0));
    const std::wstring headCode = code.substr(at, headSize);
    boost::wsmatch select;
    if (!searchCode(headCode, 0, select, selectOnly()))
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"a query of the report"));
    // Without a comment that ends the list: the columns added after it
    // would be inside it.
    std::wstring sel =
        trimmed(sqllexis::withoutTrailingSeparators(groupText(query.substr(at, headSize), headCode, select)));
    const int32_t n = appendPromptColumns(report, sel, table, prompts, branches, branch, distinctTables, start);
    query.replace(at, headSize, sel);
    return Result<int32_t>::success(n);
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
                // Each "table"."column" of the formula's code as its column.
                const std::wstring code = sqllexis::codeOnly(formula);
                std::wstring name;
                size_t copied = 0;
                for (boost::wsregex_iterator it(code.begin(), code.end(), quotedPair()), end; it != end; ++it) {
                    const size_t at = groupBegin(code, *it);
                    name.append(formula, copied, at - copied);
                    name += withoutChar(groupText(formula, code, *it, 3), L'"');
                    copied = at + static_cast<size_t>(it->length(0));
                }
                name.append(formula, copied, std::wstring::npos);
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

Outcome loadQaReportSql(SubjectAreaInfo& report, uint64_t maxBytes)
{
    // Read no further than a live answer may hold (MaxAnswerMB): a file past
    // it is not read, and says so.
    std::string content;
    if (!readReplayText(report.item.caption, L"_generateReportSQL.txt", maxBytes, content)) {
        if (!qaReplayHonoured())
            return Outcome::success();
        return Outcome::failure(L"the QA replay file " +
                                qaReplayFilePath(report.item.caption, L"_generateReportSQL.txt") +
                                L" cannot be read (larger than MaxAnswerMB, or not the user's own)");
    }
    const std::wstring sql = utf8ToWideLenient(content);
    if (!sql.empty())
        report.item.reportSql = sql;
    return Outcome::success();
}
