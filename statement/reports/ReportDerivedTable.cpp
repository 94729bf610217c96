#include "statement/reports/ReportDerivedTable.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/tools/PowerBIRegexRewriter.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <map>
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

// Index just after the '...' or "..." section (a doubled quote stays inside
// it) or the comment that starts at i; the text's size when it is left open.
size_t skipQuoted(const std::wstring& text, size_t i)
{
    return sqllexis::skipQuotedOrComment(text, i);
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
        const size_t skipped = skipQuoted(text, i);
        if (skipped != i) {
            i = skipped;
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

bool hasReportData(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

// The report's SQL without the blanks, the ";" and the comments that may end it.
std::wstring reportBody(const std::wstring& sql)
{
    return trimWhiteSpace(sqllexis::withoutTrailingSeparators(sql));
}

// A quoted name without its quotes (a doubled quote single); any other
// token as it is.
std::wstring nameOf(const std::wstring& token)
{
    std::wstring name = token;
    if (name.size() > 1 && name.front() == L'"') {
        name = name.substr(1, name.size() - 2);
        for (size_t at = name.find(L"\"\""); at != std::wstring::npos; at = name.find(L"\"\"", at + 1))
            name.erase(at, 1);
    }
    return name;
}

// A name a statement's WITH clause defines, or a one-part FROM item: a
// quoted name (its quotes off, a doubled quote single) or a word.
struct DefinedName {
    std::wstring name;
    bool quoted = false;
};

// Quoted names are equal only as written; a word equals another name in any
// letter case, as the engine compares words everywhere else.
bool sameName(const DefinedName& a, const DefinedName& b)
{
    if (a.quoted && b.quoted)
        return a.name == b.name;
    return asciiUpper(a.name) == asciiUpper(b.name);
}

// Index after the white space and comments from i.
size_t skipSpaceAndComments(const std::wstring& text, size_t i)
{
    for (;;) {
        i = skipBlanks(text, i);
        if (i >= text.size() || (text[i] != L'-' && text[i] != L'/'))
            return i;
        const size_t after = sqllexis::skipQuotedOrComment(text, i);
        if (after == i)
            return i;
        i = after;
    }
}

// Index after the name (a closed quoted name or a word) at i, which is read
// into name; i when none stands there.
size_t readDefinedName(const std::wstring& text, size_t i, DefinedName& name)
{
    if (i < text.size() && text[i] == L'"') {
        const size_t end = sqllexis::skipQuotedOrComment(text, i);
        if (end < i + 2 || text[end - 1] != L'"')
            return i; // left open
        name.name = nameOf(text.substr(i, end - i));
        name.quoted = true;
        return end;
    }
    size_t end = i;
    while (end < text.size() && wordChar(text[end]))
        ++end;
    name.name = text.substr(i, end - i);
    name.quoted = false;
    return end;
}

// Index after the parenthesis that closes the one at i (literals, quoted
// names and comments read as such); the text's size when none does.
size_t afterClosingParenthesis(const std::wstring& text, size_t i)
{
    int depth = 0;
    while (i < text.size()) {
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        if (text[i] == L'(')
            ++depth;
        else if (text[i] == L')' && --depth == 0)
            return i + 1;
        ++i;
    }
    return text.size();
}

bool keywordAt(const std::wstring& text, size_t i, const wchar_t* keyword)
{
    const size_t n = std::wcslen(keyword);
    return i + n <= text.size() && asciiUpper(text.substr(i, n)) == keyword &&
           (i + n == text.size() || !wordChar(text[i + n]));
}

// The names the WITH clause whose keyword ends at i defines:
// "name [(columns)] AS (query)", separated by commas, each name a word or a
// quoted name.
void readWithClause(const std::wstring& text, size_t i, std::vector<DefinedName>& names)
{
    i = skipSpaceAndComments(text, i);
    if (keywordAt(text, i, L"RECURSIVE"))
        i = skipSpaceAndComments(text, i + 9);
    for (;;) {
        DefinedName name;
        const size_t end = readDefinedName(text, i, name);
        if (end == i)
            return;
        i = skipSpaceAndComments(text, end);
        if (i < text.size() && text[i] == L'(')
            i = skipSpaceAndComments(text, afterClosingParenthesis(text, i));
        if (!keywordAt(text, i, L"AS"))
            return;
        i = skipSpaceAndComments(text, i + 2);
        if (i >= text.size() || text[i] != L'(')
            return;
        names.push_back(name);
        i = skipSpaceAndComments(text, afterClosingParenthesis(text, i));
        if (i >= text.size() || text[i] != L',')
            return;
        i = skipSpaceAndComments(text, i + 1);
    }
}

// A FROM item of some query block: what follows FROM, JOIN or a comma of a
// FROM clause.
struct FromItem {
    size_t at = 0; // its first character
    int depth = 0; // parentheses around it
};

// Index after an ODBC outer-join escape's opening "{oj" at i (and the blanks
// after it); i when none starts there.
size_t skipOuterJoinEscape(const std::wstring& text, size_t i)
{
    if (i + 3 < text.size() && text[i] == L'{' && (text[i + 1] | 0x20) == L'o' && (text[i + 2] | 0x20) == L'j' &&
        !wordChar(text[i + 3]))
        return skipBlanks(text, i + 3);
    return i;
}

// Every FROM item of every query block, in text order: what follows FROM,
// JOIN or a comma of the FROM clause (also after a join's ON condition),
// inside a parenthesised join and inside an ODBC "{oj ...}" escape. FROM
// inside a call (EXTRACT(YEAR FROM x), TRIM(... FROM x)) names no table and
// is skipped. A parenthesised join is an item itself (starting with "(") and
// its members are items too; a name the statement's WITH clause defines is
// no table and is left out.
std::vector<FromItem> fromItems(const std::wstring& text)
{
    std::vector<FromItem> items;
    std::vector<DefinedName> withNames;
    // Per open parenthesis: whether it opens a query block, whether the
    // block is inside its FROM clause, whether its first word is still to
    // come, and whether it opened where a FROM item stands (a sub-query or a
    // parenthesised join).
    struct Level {
        bool query = false;
        bool inFrom = false;
        bool fresh = true;
        bool fromItem = false;
    };
    std::vector<Level> levels(1);
    levels.front().query = true;
    levels.front().fresh = false;
    // Where the next FROM item begins, when one is expected.
    size_t expected = std::wstring::npos;
    auto itemAfter = [&](size_t from) {
        const size_t at = skipOuterJoinEscape(text, skipBlanks(text, from));
        expected = at;
        if (at < text.size())
            items.push_back({at, static_cast<int>(levels.size()) - 1});
    };
    size_t i = 0;
    while (i < text.size()) {
        const wchar_t c = text[i];
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i) {
            if (c == L'\'' || c == L'"')
                levels.back().fresh = false;
            i = skipped;
            continue;
        }
        if (c == L'(') {
            Level level;
            if (i == expected) {
                // A parenthesised join: its members are FROM items of the
                // block; a SELECT or WITH first makes it a sub-query.
                level.fromItem = true;
                level.query = true;
                level.inFrom = true;
                levels.push_back(level);
                itemAfter(i + 1);
            } else {
                levels.push_back(level);
            }
            ++i;
            continue;
        }
        if (c == L')') {
            if (levels.size() > 1)
                levels.pop_back();
            ++i;
            continue;
        }
        if (c == L',' && levels.back().query && levels.back().inFrom) {
            itemAfter(i + 1);
            ++i;
            continue;
        }
        if (!wordChar(c)) {
            if (!isWhiteSpaceChar(c))
                levels.back().fresh = false;
            ++i;
            continue;
        }
        const size_t begin = i;
        while (i < text.size() && wordChar(text[i]))
            ++i;
        const std::wstring upper = asciiUpper(text.substr(begin, i - begin));
        Level& level = levels.back();
        if (level.fresh) {
            level.fresh = false;
            if (level.fromItem) {
                if (upper == L"SELECT" || upper == L"WITH") {
                    // A derived table, not a join: its first word is no item.
                    if (!items.empty() && items.back().at == begin)
                        items.pop_back();
                    level.inFrom = false;
                }
            } else {
                level.query = upper == L"SELECT" || upper == L"WITH";
            }
        }
        if (!level.query)
            continue;
        const bool qualifies = (begin > 0 && text[begin - 1] == L'.') ||
                               (skipBlanks(text, i) < text.size() && text[skipBlanks(text, i)] == L'.');
        if (qualifies)
            continue;
        if (upper == L"WITH")
            readWithClause(text, i, withNames);
        if (upper == L"FROM" || upper == L"JOIN") {
            level.inFrom = true;
            itemAfter(i);
        } else if (upper == L"WHERE" || upper == L"GROUP" || upper == L"ORDER" || upper == L"HAVING" ||
                   upper == L"UNION" || upper == L"EXCEPT" || upper == L"INTERSECT" || upper == L"MINUS" ||
                   upper == L"LIMIT" || upper == L"FETCH" || upper == L"OFFSET" || upper == L"SELECT") {
            level.inFrom = false;
        }
    }
    if (!withNames.empty()) {
        // A name the WITH clause defined, standing alone (not the first part
        // of a dotted name).
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const FromItem& item) {
                                       DefinedName name;
                                       const size_t end = readDefinedName(text, item.at, name);
                                       if (end == item.at)
                                           return false;
                                       const size_t next = skipSpaceAndComments(text, end);
                                       if (next < text.size() && text[next] == L'.')
                                           return false;
                                       return std::any_of(withNames.begin(), withNames.end(),
                                                          [&](const DefinedName& w) { return sameName(w, name); });
                                   }),
                    items.end());
    }
    return items;
}

bool startsReportPath(const std::wstring& text, size_t at)
{
    return at + 1 < text.size() && text[at] == L'"' && text[at + 1] == L'/';
}

// The report path as the catalog lookup reads it: every part quoted
// (MS Query writes the table's name bare).
std::wstring quotedPath(const std::wstring& path)
{
    std::wstring out;
    size_t i = 0;
    while (i < path.size()) {
        const wchar_t c = path[i];
        if (c == L'"') {
            const size_t end = skipQuoted(path, i);
            out += path.substr(i, end - i);
            i = end;
        } else if (wordChar(c)) {
            const size_t begin = i;
            while (i < path.size() && wordChar(path[i]))
                ++i;
            out += rewrite::quotedIdentifier(path.substr(begin, i - begin));
        } else if (c == L'.') {
            out += c;
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

// Function names whose presence in a report's SQL makes its rows something
// else than rows of the subject area read as they are.
bool isSetFunction(const std::wstring& upper)
{
    static const std::set<std::wstring> names = {
        L"SUM",        L"COUNT",      L"AVG",  L"MIN",     L"MAX",   L"COUNTDISTINCT", L"AGGREGATE",
        L"RANK",       L"DENSE_RANK", L"TOPN", L"BOTTOMN", L"NTILE", L"PERCENTILE",    L"RCOUNT",
        L"RSUM",       L"RMAX",       L"RMIN", L"MAVG",    L"MSUM",  L"MEDIAN",        L"STDDEV",
        L"STDDEV_POP", L"FIRST",      L"LAST", L"FILTER",  L"MODE",  L"EVALUATE_AGGR"};
    return names.count(upper) != 0 || upper.rfind(L"REPORT_", 0) == 0;
}

// The report's SQL reads its subject area row for row: one block, no
// DISTINCT, grouping, aggregate, row limit, union or derived table.
bool reportIsPlain(const SubjectAreaInfo& record)
{
    if (record.unionReport)
        return false;
    static const std::set<std::wstring> clauses = {L"DISTINCT", L"GROUP",  L"HAVING", L"TOP",       L"LIMIT",  L"FETCH",
                                                   L"UNION",    L"EXCEPT", L"MINUS",  L"INTERSECT", L"OFFSET", L"OVER"};
    bool plain = true;
    int selects = 0;
    eachWord(record.item.reportSql, [&](const Word& w) {
        if (w.qualifies)
            return true;
        if (w.upper == L"SELECT" && ++selects > 1)
            plain = false;
        if (clauses.count(w.upper) || (w.opensParens && isSetFunction(w.upper)))
            plain = false;
        return plain;
    });
    return plain;
}

// The items of a select list, split at its top-level commas.
std::vector<std::pair<size_t, size_t>> selectItems(const std::wstring& text, size_t begin, size_t end)
{
    std::vector<std::pair<size_t, size_t>> items;
    int depth = 0;
    size_t itemBegin = begin;
    for (size_t i = begin; i < end;) {
        const wchar_t c = text[i];
        const size_t skipped = skipQuoted(text, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        else if (c == L',' && depth == 0) {
            items.emplace_back(itemBegin, i);
            itemBegin = i + 1;
        }
        ++i;
    }
    items.emplace_back(itemBegin, std::min(end, text.size()));
    return items;
}

// Where the outermost block's select list begins (after SELECT, DISTINCT,
// ALL and TOP n) and ends (at its FROM); false when there is none.
bool outerSelectList(const std::wstring& text, size_t& begin, size_t& end)
{
    begin = end = std::wstring::npos;
    bool topCount = false;
    eachWord(text, [&](const Word& w) {
        if (w.depth != 0 || w.qualifies)
            return true;
        if (begin == std::wstring::npos) {
            if (w.upper == L"SELECT")
                begin = w.end;
            return true;
        }
        if (trimWhiteSpace(text.substr(begin, w.begin - begin)).empty() &&
            (w.upper == L"DISTINCT" || w.upper == L"ALL" || w.upper == L"TOP" ||
             (topCount && std::iswdigit(static_cast<wint_t>(w.upper[0]))))) {
            topCount = w.upper == L"TOP";
            begin = w.end;
            return true;
        }
        if (w.upper == L"FROM") {
            end = w.begin;
            return false;
        }
        return true;
    });
    return begin != std::wstring::npos && end != std::wstring::npos;
}

// A select item that is a column reference: its names (quoted as written or
// bare words) joined by dots; empty when it is anything else.
std::vector<std::wstring> columnReference(const std::wstring& item)
{
    const std::vector<std::wstring> t = itemTokens(item);
    std::vector<std::wstring> names;
    for (size_t k = 0; k < t.size(); ++k) {
        if (k % 2 == 1) {
            if (t[k] != L".")
                return {};
            continue;
        }
        if (!isNameToken(t[k]) && t[k] != L"*")
            return {};
        names.push_back(t[k]);
    }
    if (t.empty() || t.size() % 2 == 0)
        return {};
    return names;
}

// The name a report read without a correlation name goes by: its table's
// name, else the last segment of its path.
std::wstring tableNameOf(const SubjectAreaInfo& record, const std::wstring& path)
{
    std::wstring name = record.tables.front().name;
    if (name.empty()) {
        const std::wstring quoted = quotedPath(path);
        const size_t open = quoted.rfind(L"\".\"");
        name = nameOf(open == std::wstring::npos ? quoted : quoted.substr(open + 2));
        const size_t slash = name.rfind(L'/');
        if (slash != std::wstring::npos)
            name = name.substr(slash + 1);
    }
    return rewrite::quotedIdentifier(name);
}

// The statement is, provably, the report's own query with fewer columns:
// the report reads its subject area row for row, and the client reads the
// report alone, in one block, selecting two or more plain columns of it
// through its correlation name with no filter, grouping, order, limit or
// call. Only then may the client's query be merged into the report's SQL.
// ("*" alone is left to the SELECT * handling.)
bool mergeKeepsMeaning(const std::wstring& text, const ReportPathUse& use, const SubjectAreaInfo& record)
{
    // The report rewrites read the path and the correlation name quoted
    // (no doubled quote inside), and the report's columns through that name.
    if (use.depth != 0 || !reportIsPlain(record) || use.alias.empty() || use.alias.front() != L'"' ||
        quotedPath(use.path) != use.path || text.find(L"\"\"") != std::wstring::npos)
        return false;
    static const std::set<std::wstring> clauses = {L"DISTINCT", L"GROUP",  L"HAVING",    L"WHERE",  L"TOP",   L"LIMIT",
                                                   L"FETCH",    L"ORDER",  L"UNION",     L"EXCEPT", L"MINUS", L"JOIN",
                                                   L"CASE",     L"OFFSET", L"INTERSECT", L"OVER",   L"WITH"};
    bool plain = true;
    eachWord(text, [&](const Word& w) {
        if (w.depth != 0 || w.opensParens || (!w.qualifies && clauses.count(w.upper)))
            plain = false;
        return plain;
    });
    if (!plain)
        return false;
    size_t begin = 0, end = 0;
    if (!outerSelectList(text, begin, end))
        return false;
    // Nothing after the report and its correlation name.
    if (!trimWhiteSpace(text.substr(use.end)).empty())
        return false;
    std::set<std::wstring> columns;
    for (const SubjectAreaColumn& c : record.tables.front().columns)
        columns.insert(c.name);
    const auto items = selectItems(text, begin, end);
    // "*" alone is left to the SELECT * handling.
    if (items.size() == 1 && trimWhiteSpace(text.substr(items[0].first, items[0].second - items[0].first)) == L"*")
        return true;
    // One column is a tool's filter list, which the report rewrites read
    // from the subject area without the report's other columns: fewer or
    // other rows than the report has, unless the report has no other.
    if (items.size() < 2 && record.tables.front().columns.size() != 1)
        return false;
    // That read has no order either: a report with an order of its own is
    // read whole.
    if (items.size() < 2 && rewrite::findTopLevelOrderBy(asciiUpper(record.item.reportSql)) != std::wstring::npos)
        return false;
    auto ownColumn = [&](const std::vector<std::wstring>& names) {
        return names.size() == 2 && names[0] == use.alias && names[1].front() == L'"' &&
               columns.count(nameOf(names[1])) != 0;
    };
    for (const auto& item : items) {
        const std::wstring itemText = text.substr(item.first, item.second - item.first);
        const std::vector<std::wstring> names = columnReference(itemText);
        // A plain column, maybe with the name it already has as alias.
        std::vector<std::wstring> t = itemTokens(itemText);
        if (names.empty()) {
            if (t.size() < 3 || asciiUpper(t[t.size() - 2]) != L"AS")
                return false;
            const std::wstring alias = t.back();
            t.resize(t.size() - 2);
            std::wstring ref;
            for (const std::wstring& token : t)
                ref += token;
            const std::vector<std::wstring> inner = columnReference(ref);
            if (!ownColumn(inner) || nameOf(inner.back()) != nameOf(alias))
                return false;
            continue;
        }
        if (!ownColumn(names))
            return false;
    }
    return true;
}

// Every column reference qualified by the report's path as written
// ("/shared/Sales/Best"."Best"."Region") qualified by the name the report
// goes by instead ("Best"."Region"); literals and comments keep their text.
void replacePathQualifiers(std::wstring& text, const std::wstring& path, const std::wstring& name)
{
    const std::wstring qualifier = path + L".";
    std::wstring out;
    size_t copied = 0;
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        if (span.run != sqllexis::Run::Name || span.begin < copied ||
            text.compare(span.begin, qualifier.size(), qualifier) != 0)
            continue;
        out.append(text, copied, span.begin - copied);
        out += name + L".";
        copied = span.begin + qualifier.size();
    }
    if (copied == 0)
        return;
    out.append(text, copied, std::wstring::npos);
    text = out;
}

// A "*" (or "name.*") of the
// outermost select list over reports is written out as the reports' columns,
// each qualified by the name its report goes by and named by its own name.
// A block that reads anything but reports keeps its "*".
void expandReportStars(std::wstring& text, const std::vector<ReportPathUse>& uses,
                       const std::map<std::wstring, SubjectAreaInfo>& records)
{
    size_t begin = 0, end = 0;
    if (text.find(L'*') == std::wstring::npos || !outerSelectList(text, begin, end))
        return;
    struct Source {
        std::wstring name;
        const SubjectAreaInfo* record;
    };
    std::vector<Source> sources;
    for (const FromItem& item : fromItems(text)) {
        if (item.depth != 0)
            continue;
        const auto use =
            std::find_if(uses.begin(), uses.end(), [&](const ReportPathUse& u) { return u.begin == item.at; });
        if (use == uses.end())
            return; // a derived table or another item: its columns are not known here
        const auto found = records.find(quotedPath(use->path));
        if (found == records.end())
            return;
        sources.push_back({use->alias.empty() ? tableNameOf(found->second, use->path) : use->alias, &found->second});
    }
    auto columnsOf = [](const Source& source) {
        std::wstring list;
        for (const SubjectAreaColumn& c : source.record->tables.front().columns) {
            if (!list.empty())
                list += L", ";
            list +=
                source.name + L"." + rewrite::quotedIdentifier(c.name) + L" AS " + rewrite::quotedIdentifier(c.name);
        }
        return list;
    };
    const auto items = selectItems(text, begin, end);
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        const std::vector<std::wstring> names = columnReference(text.substr(item->first, item->second - item->first));
        if (names.empty() || names.back() != L"*")
            continue;
        std::wstring list;
        for (const Source& source : sources) {
            if (names.size() == 2 && nameOf(names[0]) != nameOf(source.name))
                continue;
            if (names.size() > 2)
                continue;
            list += (list.empty() ? L"" : L", ") + columnsOf(source);
        }
        if (list.empty())
            continue;
        text.replace(item->first, item->second - item->first, L" " + list + L" ");
    }
}

} // namespace

// Every column reference of the outermost select list without a name of its
// own (qualified, or a quoted name alone) gets its column's own name as its
// alias: a result column
// is named as the client named it, never by its qualifier.
void nameResultColumns(std::wstring& text)
{
    size_t begin = 0, end = 0;
    if (!outerSelectList(text, begin, end))
        return;
    const auto items = selectItems(text, begin, end);
    // A name two columns would share is left to the server (SELECT *
    // written out over a join names only the columns no other table has).
    std::map<std::wstring, int> uses;
    for (const auto& item : items) {
        const std::vector<std::wstring> names = columnReference(text.substr(item.first, item.second - item.first));
        if (!names.empty())
            ++uses[nameOf(names.back())];
    }
    for (auto item = items.rbegin(); item != items.rend(); ++item) {
        const std::vector<std::wstring> names = columnReference(text.substr(item->first, item->second - item->first));
        if (!names.empty() && uses[nameOf(names.back())] > 1)
            continue;
        // A quoted name alone would be named with its quotes.
        if (names.empty() || names.back() == L"*" || (names.size() == 1 && names.front().front() != L'"'))
            continue;
        size_t at = item->second;
        while (at > item->first && isWhiteSpaceChar(text[at - 1]))
            --at;
        text.insert(at, L" AS " + rewrite::quotedIdentifier(nameOf(names.back())));
    }
}

std::vector<ReportPathUse> findReportPaths(const std::wstring& text)
{
    std::vector<ReportPathUse> uses;
    for (const FromItem& item : fromItems(text)) {
        const size_t at = item.at;
        if (!startsReportPath(text, at))
            continue;
        ReportPathUse use;
        use.begin = at;
        use.depth = item.depth;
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
    }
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
                              int clientFamily, const RewriteSettings& settings, uint64_t& maxRows, int& rc)
{
    if (!request.options || text.find(L"\"/") == std::wstring::npos)
        return false;
    // A tool's probe is left to the pipeline, which does not send it.
    try {
        if (rewrite::isClientProbe(text, false))
            return false;
    } catch (const rewrite::RegexFailure&) {
        return false;
    }
    std::vector<ReportPathUse> uses = findReportPaths(text);
    if (uses.empty())
        return false;
    QueryOptions& options = *request.options;
    options.reportsQuery = 1;
    // MS Query's outer joins come in the ODBC escape, which the server does
    // not read.
    if (text.find(L'{') != std::wstring::npos) {
        rewrite::removeOuterJoinEscapes(text);
        uses = findReportPaths(text);
    }

    // A report beside a table of a subject area: the report's rows and the
    // subject area's are read by different queries the server cannot join.
    for (const FromItem& item : fromItems(text)) {
        if (startsReportPath(text, item.at) || text[item.at] == L'(')
            continue;
        rc = rewrite::refuseStatement(request, kReportWithTableMessage, L"ModifyReportsQuery");
        return true;
    }

    // Every report the statement reads, looked up by its own path.
    std::map<std::wstring, SubjectAreaInfo> records;
    for (const ReportPathUse& use : uses) {
        const std::wstring path = quotedPath(use.path);
        if (records.count(path))
            continue;
        SubjectAreaInfo record;
        metadata.GetTableMetaData(L"SELECT * FROM " + path, record);
        if (!hasReportData(record)) {
            rewrite::refuseFailedReportRewrite(request, record, -1, L"ModifyReportsQuery");
            rc = -1;
            return true;
        }
        records.emplace(path, record);
    }

    const bool ownNames = clientFamily == kPowerBIFamily || clientFamily == kQlikFamily;
    // Power BI's and Qlik's correlation names ("$Table", "_") and Qlik's own
    // column aliases name columns the merge would not keep.
    bool shaped = uses.size() != 1 || (clientFamily == kQlikFamily && namesItsColumns(text));
    for (const ReportPathUse& use : uses)
        if (!use.alias.empty() &&
            (ownNames || !std::iswalpha(static_cast<wint_t>(use.alias[use.alias.front() == L'"' ? 1 : 0]))))
            shaped = true;
    if (!shaped && mergeKeepsMeaning(text, uses.front(), records.begin()->second)) {
        // The report's own query with fewer columns: merged into the
        // report's SQL by the report rewrites, the result columns under
        // the client's names.
        nameResultColumns(text);
        return false;
    }

    options.skipSend = 0;
    if (ownNames)
        PowerBIRegexRewriter::replaceDummyColumn(text, options);
    static const rewrite::Pattern top = rewrite::compile(rewrite::kTopClause, rewrite::Dialect::Perl, true);
    static const rewrite::Pattern limit = rewrite::compile(rewrite::kLimitClause, rewrite::Dialect::Perl, true);
    // A sub-query's LIMIT n stays with its block as that block's FETCH FIRST
    // n ROWS ONLY; only the outermost limit caps the rows.
    int64_t n = rewrite::holdsKeyword(text, L"top", true) ? rewrite::rewriteTopClauses(text, top, false) : 0;
    if (rewrite::holdsKeyword(text, L"limit", true)) {
        int64_t limited = 0;
        if (rewrite::rewriteLimitClauses(text, limit, limited))
            n = rewrite::smallerRowLimit(n, limited);
    }
    n = rewrite::withOuterFetchFirst(text, n);
    rewrite::applyServerDialectRules(text);
    // "*" over reports follows the rule of "*" over subject-area tables: with
    // SuppressSelectStar on it is written out; off, the server fills it from
    // the derived tables, whose columns carry the reports' names.
    if (settings.SuppressSelectStar != 0)
        expandReportStars(text, findReportPaths(text), records);
    nameResultColumns(text);

    const bool schemaOnly = request.kind == REQUEST_SCHEMA || options.reportsMetadataCondition != 0;
    // The paths again: the steps above changed the text around them.
    std::vector<ReportPathUse> again = findReportPaths(text);
    // The reports' SET VARIABLE prefixes: the statement reads every report
    // under one setting, so they must be the same (or absent); it goes in
    // front once.
    std::wstring prefix;
    for (const ReportPathUse& use : again) {
        const auto found = records.find(quotedPath(use.path));
        if (found == records.end())
            continue;
        const std::wstring own = trimWhiteSpace(found->second.item.reportSqlPrefix);
        if (own.empty())
            continue;
        if (!prefix.empty() && trimWhiteSpace(prefix) != own) {
            rc = rewrite::refuseStatement(request, kReportSettingsMessage, L"ModifyReportsQuery");
            return true;
        }
        prefix = found->second.item.reportSqlPrefix;
    }
    bool prefixless = false;
    for (const ReportPathUse& use : again) {
        const auto found = records.find(quotedPath(use.path));
        if (found != records.end() && trimWhiteSpace(found->second.item.reportSqlPrefix).empty())
            prefixless = true;
    }
    if (!prefix.empty() && prefixless) {
        rc = rewrite::refuseStatement(request, kReportSettingsMessage, L"ModifyReportsQuery");
        return true;
    }
    // Column references qualified by a report's path (DBeaver writes them
    // so) name the report by the name it goes by in the statement.
    std::vector<std::pair<std::wstring, std::wstring>> pathNames;
    for (auto use = again.rbegin(); use != again.rend(); ++use) {
        const auto found = records.find(quotedPath(use->path));
        if (found == records.end()) {
            rc = rewrite::refuseStatement(request, kReportWithTableMessage, L"ModifyReportsQuery");
            return true;
        }
        const SubjectAreaInfo& record = found->second;
        const std::wstring report = L"(" + exposedReportSql(record, schemaOnly ? settings.WhereCondition : L"") + L")";
        const std::wstring alias = use->alias.empty() ? tableNameOf(record, use->path) : use->alias;
        if (use->alias.empty())
            pathNames.emplace_back(use->path, alias);
        size_t begin = use->begin;
        size_t end = use->end;
        // A report alone in parentheses: the parentheses go.
        size_t open = begin;
        while (open > 0 && isWhiteSpaceChar(text[open - 1]))
            --open;
        const size_t close = skipBlanks(text, end);
        if (open > 0 && text[open - 1] == L'(' && close < text.size() && text[close] == L')') {
            begin = open - 1;
            end = close + 1;
        }
        text.replace(begin, end - begin, report + L" " + alias);
    }
    for (const auto& name : pathNames)
        replacePathQualifiers(text, name.first, name.second);
    if (!prefix.empty())
        text.insert(0, prefix);
    if (n > 0)
        maxRows = static_cast<uint64_t>(n);
    else if (n == rewrite::kNoRows)
        request.kind = REQUEST_SCHEMA; // LIMIT 0, TOP 0: the columns only
    KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Reports Query (the report as a derived table):", text);
    rc = 0;
    return true;
}

} // namespace reportrewrite
