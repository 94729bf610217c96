#include "statement/ReportDerivedTable.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/BlockTextRules.h"
#include "statement/PowerBIRegexRewriter.h"
#include "statement/RewritePipeline.h"
#include "statement/RewriteSupport.h"

#include <algorithm>
#include <cwctype>
#include <functional>
#include <set>

namespace reportrewrite
{
namespace
{

constexpr int kPowerBIFamily = 2;
constexpr int kQlikFamily = 3;

bool wordChar(wchar_t c)
{
    return std::iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'$' || c == L'#' || c == L'@';
}

// Index just after the '...' or "..." section that starts at i (a doubled
// quote stays inside it); the text's size when it is left open.
size_t skipQuoted(const std::wstring& text, size_t i)
{
    const wchar_t q = text[i++];
    while (i < text.size()) {
        if (text[i] == q) {
            if (i + 1 < text.size() && text[i + 1] == q) {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

size_t skipBlanks(const std::wstring& text, size_t i)
{
    while (i < text.size() && isWhiteSpaceChar(text[i]))
        ++i;
    return i;
}

// One word of the text outside literals and quoted names.
struct Word {
    std::wstring upper; // in upper case
    size_t begin = 0;
    size_t end = 0;
    int depth = 0;            // parentheses around it
    bool qualifies = false;   // a dot follows or comes before it: part of a name
    bool opensParens = false; // "(" follows it (a function call)
};

// Calls seen(word) for every word outside literals and quoted names, in
// order, until it returns false.
void eachWord(const std::wstring& text, const std::function<bool(const Word&)>& seen)
{
    int depth = 0;
    size_t i = 0;
    while (i < text.size()) {
        const wchar_t c = text[i];
        if (c == L'\'' || c == L'"') {
            i = skipQuoted(text, i);
            continue;
        }
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        if (!wordChar(c)) {
            ++i;
            continue;
        }
        Word w;
        w.begin = i;
        while (i < text.size() && wordChar(text[i]))
            ++i;
        w.end = i;
        w.upper = asciiUpper(text.substr(w.begin, w.end - w.begin));
        w.depth = depth;
        const size_t next = skipBlanks(text, i);
        w.qualifies = (w.begin > 0 && text[w.begin - 1] == L'.') || (next < text.size() && text[next] == L'.');
        w.opensParens = next < text.size() && text[next] == L'(';
        if (!seen(w))
            return;
    }
}

// Words that end a FROM item instead of naming it.
bool isClauseWord(const std::wstring& upper)
{
    static const std::set<std::wstring> words = {L"WHERE",     L"GROUP",   L"ORDER", L"HAVING", L"UNION",  L"EXCEPT",
                                                 L"INTERSECT", L"MINUS",   L"INNER", L"LEFT",   L"RIGHT",  L"FULL",
                                                 L"OUTER",     L"CROSS",   L"JOIN",  L"ON",     L"LIMIT",  L"FETCH",
                                                 L"OFFSET",    L"NATURAL", L"USING", L"AS",     L"SELECT", L"FROM"};
    return words.count(upper) != 0;
}

// The statement asks something of the whole result: duplicates taken out,
// groups, aggregates, a filter, an order or a row limit.
bool asksOfTheWholeResult(const std::wstring& text)
{
    static const std::set<std::wstring> clauses = {L"DISTINCT", L"GROUP", L"HAVING", L"WHERE",
                                                   L"TOP",      L"LIMIT", L"FETCH"};
    static const std::set<std::wstring> aggregates = {L"SUM", L"COUNT", L"AVG", L"MIN", L"MAX", L"COUNTDISTINCT"};
    bool found = false;
    eachWord(text, [&](const Word& w) {
        if (!w.qualifies && (clauses.count(w.upper) || (w.opensParens && aggregates.count(w.upper))))
            found = true;
        return !found;
    });
    return found;
}

// A LIMIT inside parentheses: the limit of a sub-query, which the driver's
// row cap cannot stand for.
bool holdsNestedLimit(const std::wstring& text)
{
    bool found = false;
    eachWord(text, [&](const Word& w) {
        found = w.upper == L"LIMIT" && w.depth > 0 && !w.qualifies;
        return !found;
    });
    return found;
}

// AS outside parentheses: the client names result columns itself.
bool namesItsColumns(const std::wstring& text)
{
    bool found = false;
    eachWord(text, [&](const Word& w) {
        found = w.upper == L"AS" && w.depth == 0 && !w.qualifies;
        return !found;
    });
    return found;
}

bool holdsSubQuery(const std::wstring& text)
{
    bool found = false;
    eachWord(text, [&](const Word& w) {
        found = w.upper == L"SELECT" && w.depth > 0 && !w.qualifies;
        return !found;
    });
    return found;
}

// The tokens of a select item that decide whether it names its column: names
// ("..." or words), literals and single characters.
std::vector<std::wstring> itemTokens(const std::wstring& item)
{
    std::vector<std::wstring> tokens;
    size_t i = 0;
    while (i < item.size()) {
        const wchar_t c = item[i];
        if (isWhiteSpaceChar(c)) {
            ++i;
        } else if (c == L'"' || c == L'\'') {
            const size_t end = skipQuoted(item, i);
            tokens.push_back(item.substr(i, end - i));
            i = end;
        } else if (wordChar(c)) {
            const size_t begin = i;
            while (i < item.size() && wordChar(item[i]))
                ++i;
            tokens.push_back(item.substr(begin, i - begin));
        } else {
            tokens.emplace_back(1, c);
            ++i;
        }
    }
    return tokens;
}

bool isNameToken(const std::wstring& token)
{
    return !token.empty() &&
           (token.front() == L'"' || std::iswalpha(static_cast<wint_t>(token.front())) || token.front() == L'_');
}

// Every item of the select list gives its column a name of its own ("x" AS
// "Region", "T"."Brand" b); "*" and a bare column reference do not.
bool everyItemNamed(const std::wstring& list)
{
    std::vector<std::wstring> items(1);
    int depth = 0;
    for (size_t i = 0; i < list.size();) {
        const wchar_t c = list[i];
        if (c == L'"' || c == L'\'') {
            const size_t end = skipQuoted(list, i);
            items.back() += list.substr(i, end - i);
            i = end;
            continue;
        }
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        if (c == L',' && depth == 0)
            items.emplace_back();
        else
            items.back() += c;
        ++i;
    }
    for (const std::wstring& item : items) {
        const std::vector<std::wstring> t = itemTokens(item);
        // CASE ... END ends with a word that names nothing.
        if (t.size() < 2 || !isNameToken(t.back()) || t[t.size() - 2] == L"." || asciiUpper(t.back()) == L"END")
            return false;
    }
    return true;
}

// The select list of the query block that holds position at (between its
// SELECT and its FROM at the same depth); empty when there is none.
std::wstring selectListAround(const std::wstring& text, size_t at)
{
    // The "(" that opens the block: the last one before at still open there.
    std::vector<size_t> open;
    for (size_t i = 0; i < at && i < text.size();) {
        if (text[i] == L'"' || text[i] == L'\'') {
            i = skipQuoted(text, i);
            continue;
        }
        if (text[i] == L'(')
            open.push_back(i);
        else if (text[i] == L')' && !open.empty())
            open.pop_back();
        ++i;
    }
    if (open.empty())
        return L"";
    const size_t begin = open.back() + 1;
    size_t listBegin = std::wstring::npos;
    size_t listEnd = std::wstring::npos;
    const std::wstring block = text.substr(begin, at - begin);
    bool skipCount = false;
    eachWord(block, [&](const Word& w) {
        if (w.depth != 0 || w.qualifies)
            return true;
        if (w.upper == L"SELECT" && listBegin == std::wstring::npos)
            listBegin = w.end;
        else if (listBegin != std::wstring::npos &&
                 trimWhiteSpace(block.substr(listBegin, w.begin - listBegin)).empty() &&
                 (w.upper == L"DISTINCT" || w.upper == L"TOP" ||
                  (skipCount && !w.upper.empty() && std::iswdigit(static_cast<wint_t>(w.upper[0]))))) {
            // DISTINCT and TOP n come before the items.
            skipCount = w.upper == L"TOP";
            listBegin = w.end;
        } else if (w.upper == L"FROM" && listBegin != std::wstring::npos) {
            listEnd = w.begin;
            return false;
        }
        return true;
    });
    if (listBegin == std::wstring::npos || listEnd == std::wstring::npos)
        return L"";
    return block.substr(listBegin, listEnd - listBegin);
}

bool hasReportData(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

// The report's SQL without the blanks and the ";" that may end it.
std::wstring reportBody(const std::wstring& sql)
{
    std::wstring body = trimWhiteSpace(sql);
    while (!body.empty() && (body.back() == L';' || isWhiteSpaceChar(body.back())))
        body.pop_back();
    return body;
}

} // namespace

std::vector<ReportPathUse> findReportPaths(const std::wstring& text)
{
    std::vector<ReportPathUse> uses;
    eachWord(text, [&](const Word& w) {
        if ((w.upper != L"FROM" && w.upper != L"JOIN") || w.qualifies)
            return true;
        const size_t at = skipBlanks(text, w.end);
        if (at == w.end || at + 1 >= text.size() || text[at] != L'"' || text[at + 1] != L'/')
            return true;
        ReportPathUse use;
        use.begin = at;
        use.depth = w.depth;
        size_t end = skipQuoted(text, at);
        for (;;) {
            const size_t dot = skipBlanks(text, end);
            if (dot >= text.size() || text[dot] != L'.')
                break;
            const size_t name = skipBlanks(text, dot + 1);
            if (name < text.size() && text[name] == L'"') {
                end = skipQuoted(text, name);
                continue;
            }
            // MS Query writes the table's name bare.
            if (name >= text.size() || !wordChar(text[name]))
                break;
            end = name;
            while (end < text.size() && wordChar(text[end]))
                ++end;
        }
        use.pathEnd = end;
        use.end = end;
        use.path = text.substr(at, end - at);
        // The correlation name: a quoted name or a word that is no clause
        // keyword, maybe after AS.
        size_t a = skipBlanks(text, end);
        if (a > end && a + 2 < text.size() && asciiUpper(text.substr(a, 2)) == L"AS" && !wordChar(text[a + 2]))
            a = skipBlanks(text, a + 2);
        if (a > end && a < text.size() && text[a] == L'"') {
            use.end = skipQuoted(text, a);
            use.alias = text.substr(a, use.end - a);
        } else if (a > end && a < text.size() && wordChar(text[a])) {
            size_t e = a;
            while (e < text.size() && wordChar(text[e]))
                ++e;
            const std::wstring word = text.substr(a, e - a);
            if (!isClauseWord(asciiUpper(word))) {
                use.alias = word;
                use.end = e;
            }
        }
        uses.push_back(use);
        return true;
    });
    return uses;
}

std::wstring exposedReportSql(const SubjectAreaInfo& record, const std::wstring& condition)
{
    std::wstring list;
    for (const SubjectAreaColumn& c : record.tables.front().columns) {
        if (!list.empty())
            list += L", ";
        list += L"s_" + std::to_wstring(c.reportColumnNumber) + L" AS " + rewrite::quotedIdentifier(c.name);
    }
    std::wstring sql = L"SELECT " + list + L" FROM (" + reportBody(record.item.reportSql) + L") \"ks_report\"";
    const std::wstring bare = kssqlparser::conditionWithoutWhere(condition);
    if (!trimWhiteSpace(bare).empty())
        sql += L" WHERE " + bare;
    return sql;
}

bool rewriteOverDerivedReport(QueryRequest& request, std::wstring& text, TableMetadataLookup& metadata,
                              int clientFamily, const std::wstring& whereCondition, uint64_t& maxRows, int& rc)
{
    if (!request.options || !request.options->reportsQuery)
        return false;
    // A tool's probe is left to the pipeline, which does not send it.
    try {
        if (rewrite::isClientProbe(text, false))
            return false;
    } catch (const rewrite::RegexFailure&) {
        return false;
    }
    const std::vector<ReportPathUse> uses = findReportPaths(text);
    if (uses.empty())
        return false;
    // One report, however often it is read; a statement over two reports
    // stays with the report rewrites.
    for (const ReportPathUse& use : uses)
        if (use.path != uses.front().path)
            return false;

    const bool ownNames = clientFamily == kPowerBIFamily || clientFamily == kQlikFamily;
    bool shaped = false;
    for (const ReportPathUse& use : uses) {
        // Power BI's and Qlik's correlation names, and a report read inside
        // the client's own derived table (Tableau's Custom SQL), name columns
        // the report rewrites do not keep.
        if (!use.alias.empty() && ownNames)
            shaped = true;
        // The report rewrites name the report's columns s_N: a derived table
        // of the client's that reads the report exposes its columns under
        // their own names only when its items name them.
        if (use.depth > 0 && !ownNames && !everyItemNamed(selectListAround(text, use.begin)))
            shaped = true;
        // A correlation name that is no plain word ("$Table", "_"), as
        // Power BI writes them, whatever family the tool was taken for.
        if (!use.alias.empty() && !std::iswalpha(static_cast<wint_t>(use.alias[use.alias.front() == L'"' ? 1 : 0])))
            shaped = true;
    }
    // Qlik's own column aliases over a report read directly.
    if (clientFamily == kQlikFamily && !holdsSubQuery(text) && namesItsColumns(text))
        shaped = true;
    if (!shaped && !asksOfTheWholeResult(text))
        return false;

    SubjectAreaInfo record;
    metadata.GetTableMetaData(std::wstring(text), record);
    // A UNION report takes DISTINCT, groups, aggregates, filters, the order
    // and the row limit only as a whole.
    if (!shaped && !record.unionReport)
        return false;
    if (!hasReportData(record)) {
        rewrite::refuseFailedReportRewrite(request, record, -1, L"ModifyReportsQuery");
        rc = -1;
        return true;
    }

    QueryOptions& options = *request.options;
    options.skipSend = 0;
    if (ownNames)
        PowerBIRegexRewriter::replaceDummyColumn(text, options);
    static const rewrite::Pattern top = rewrite::compile(rewrite::kTopClause, rewrite::Dialect::Perl, true);
    static const rewrite::Pattern limit = rewrite::compile(rewrite::kLimitClause, rewrite::Dialect::Perl, true);
    if (holdsNestedLimit(text)) {
        rc = rewrite::refuseStatement(request, rewrite::kNestedRowLimitMessage, L"ModifyReportsQuery");
        return true;
    }
    int64_t n = rewrite::holdsKeyword(text, L"top", true) ? rewrite::rewriteTopClauses(text, top, false) : 0;
    if (rewrite::holdsKeyword(text, L"limit", true)) {
        int64_t limited = 0;
        if (rewrite::rewriteLimitClauses(text, limit, limited) && limited > 0)
            n = n > 0 ? std::min(n, limited) : limited;
    }
    n = rewrite::withOuterFetchFirst(text, n);
    rewrite::applyServerDialectRules(text);

    const bool schemaOnly = request.kind == REQUEST_SCHEMA || options.reportsMetadataCondition != 0;
    const std::wstring report = L"(" + exposedReportSql(record, schemaOnly ? whereCondition : L"") + L")";
    const std::wstring tableName = rewrite::quotedIdentifier(record.tables.front().name);
    // The paths again: the steps above changed the text around them.
    std::vector<ReportPathUse> again = findReportPaths(text);
    for (auto use = again.rbegin(); use != again.rend(); ++use) {
        const std::wstring alias = use->alias.empty() ? tableName : use->alias;
        text.replace(use->begin, use->end - use->begin, report + L" " + alias);
    }
    if (!record.item.reportSqlPrefix.empty())
        text.insert(0, record.item.reportSqlPrefix);
    if (n > 0)
        maxRows = static_cast<uint64_t>(n);
    KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Reports Query (the report as a derived table):", text);
    rc = 0;
    return true;
}

} // namespace reportrewrite
