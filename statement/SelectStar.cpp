/*
 * Deals with SELECT * before a statement goes out: a bare select of one table is answered from the
 * catalog, and in other statements a star is written out as column names. answerOrExpandSelectStar
 * chooses between the two and is the place where the request's options change. Expansion reads the
 * FROM list with a hand-written scanner over [from, end) index ranges; when the scanner meets
 * something it cannot read, it reports npos or false and the star stays. The caller must have set
 * request.options, which is used without a test.
 */
#include "statement/SelectStar.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/RewriteRegex.h"
#include "statement/RewriteSupport.h"

#include <algorithm>
#include <map>

namespace rewrite
{

const wchar_t* const kSelectStarAnsweredMessage =
    L"SELECT * was answered with the table's columns from the catalog; no rows were asked of the BI server "
    L"(setting SuppressSelectStar). Name the columns, or set SuppressSelectStar=0, to read the rows.";

namespace
{

// Makes a form for comparing conditions; blanks inside literals go too, so the result is not
// usable as SQL.
std::wstring withoutBlanks(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text)
        if (!isWhiteSpaceChar(c))
            out += toLowerChar(c);
    return out;
}

// The condition without one pair of parentheses that encloses all of it.
std::wstring unwrapped(const std::wstring& condition)
{
    // Checking where the first parenthesis closes keeps (a)or(b) intact: it closes at index 2, not
    // at the end.
    if (condition.size() >= 2 && condition.front() == L'(' && findClosingParen(condition, 1) == condition.size() - 1)
        return condition.substr(1, condition.size() - 2);
    return condition;
}

// Tells a word that may follow a table apart from a bare alias, so that WHERE in "a"."t" WHERE is
// not read as one.
bool isKeyword(std::wstring word)
{
    static const wchar_t* const kKeywords[] = {L"ON",    L"WHERE", L"INNER",  L"LEFT",  L"RIGHT",     L"FULL",
                                               L"CROSS", L"JOIN",  L"GROUP",  L"ORDER", L"HAVING",    L"UNION",
                                               L"FETCH", L"LIMIT", L"OUTER",  L"AS",    L"INTERSECT", L"EXCEPT",
                                               L"MINUS", L"USING", L"NATURAL"};
    for (wchar_t& c : word)
        c = static_cast<wchar_t>(toupper(static_cast<int>(c)));
    for (const wchar_t* k : kKeywords)
        if (word == k)
            return true;
    return false;
}

bool isWordChar(wchar_t c)
{
    // Characters beyond ASCII count as part of a word, so an accented name is not split in the
    // middle.
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'$' ||
           c == L'#' || c == L'@' || c > 0x7F;
}

struct FromItem {
    std::wstring area, table, alias; // names without their quotes; alias as written (quoted or not)
};

size_t skipBlanks(const std::wstring& text, size_t i, size_t end)
{
    while (i < end && isWhiteSpaceChar(text[i]))
        ++i;
    return i;
}

// A quoted name at i: its text without quotes and the index after it; npos
// when there is none.
size_t quotedNameAt(const std::wstring& text, size_t i, size_t end, std::wstring& name)
{
    if (i >= end || text[i] != L'"')
        return std::wstring::npos;
    const size_t close = text.find(L'"', i + 1);
    if (close == std::wstring::npos || close >= end)
        return std::wstring::npos;
    name = text.substr(i + 1, close - i - 1);
    return close + 1;
}

size_t wordEnd(const std::wstring& text, size_t i, size_t end)
{
    while (i < end && isWordChar(text[i]))
        ++i;
    return i;
}

std::wstring upperWord(const std::wstring& text, size_t i, size_t e)
{
    std::wstring word = text.substr(i, e - i);
    for (wchar_t& c : word)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return word;
}

// One quoted "area"."table" item with its optional alias (with or without
// AS) at i; the index after it, or npos.
size_t readItem(const std::wstring& text, size_t i, size_t end, FromItem& item)
{
    i = skipBlanks(text, i, end);
    size_t next = quotedNameAt(text, i, end, item.area);
    if (next == std::wstring::npos)
        return next;
    i = skipBlanks(text, next, end);
    if (i >= end || text[i] != L'.')
        return std::wstring::npos;
    i = skipBlanks(text, i + 1, end);
    next = quotedNameAt(text, i, end, item.table);
    if (next == std::wstring::npos)
        return next;
    // Without an alias the item ends here; the word looked at next then belongs to the following
    // clause or join.
    const size_t afterName = next;
    i = skipBlanks(text, next, end);
    if (i < end && text[i] == L'.')
        return std::wstring::npos; // a longer path: not one table of a subject area
    size_t w = wordEnd(text, i, end);
    bool as = false;
    if (w - i == 2 && upperWord(text, i, w) == L"AS") {
        as = true;
        i = skipBlanks(text, w, end);
    }
    std::wstring aliasName;
    next = quotedNameAt(text, i, end, aliasName);
    if (next != std::wstring::npos) {
        item.alias = text.substr(i, next - i);
        return next;
    }
    w = wordEnd(text, i, end);
    if (w > i && !(text[i] >= L'0' && text[i] <= L'9') && !isKeyword(text.substr(i, w - i))) {
        // A bare alias is stored with quotes: x becomes "x", ready to be put before a column name.
        item.alias = L"\"" + text.substr(i, w - i) + L"\"";
        return w;
    }
    // After AS an alias is required, so its absence makes the item unreadable; without AS it is
    // optional.
    return as ? std::wstring::npos : afterName;
}

// Reads the FROM list of [from, end): only quoted "area"."table" items with
// an optional alias, joined by commas or by JOIN with an ON condition. False
// when the list holds anything else (a derived table, a bare name).
bool readFromList(const std::wstring& text, size_t from, size_t end, std::vector<FromItem>& items)
{
    size_t i = from;
    // A round reads one table, then an optional ON condition, then the comma or join words that
    // lead to the next table. Reaching end after a table or its condition is the one way to
    // succeed, so a trailing comma or JOIN fails.
    for (int guard = 0; guard < 1024; ++guard) {
        FromItem item;
        i = readItem(text, i, end, item);
        if (i == std::wstring::npos)
            return false;
        items.push_back(item);
        i = skipBlanks(text, i, end);
        if (i < end && upperWord(text, i, wordEnd(text, i, end)) == L"ON") {
            // The condition runs to the next join word or comma at depth 0.
            int depth = 0;
            // p starts right after ON, so text[p - 1] below stays within the text.
            size_t p = wordEnd(text, i, end);
            for (; p < end; ++p) {
                const wchar_t c = text[p];
                if (c == L'"' || c == L'\'') {
                    const size_t close = text.find(c, p + 1);
                    if (close == std::wstring::npos || close >= end)
                        return false;
                    p = close;
                } else if (c == L'(') {
                    ++depth;
                } else if (c == L')') {
                    --depth;
                } else if (depth == 0 && c == L',') {
                    // A comma inside a function call has depth 1 or more and does not end the
                    // condition.
                    break;
                } else if (depth == 0 && isWordChar(c) && !isWordChar(text[p - 1])) {
                    const size_t e = wordEnd(text, p, end);
                    const std::wstring word = upperWord(text, p, e);
                    // OUTER need not be listed here, since LEFT, RIGHT or FULL comes before it and
                    // stops the scan first.
                    if (word == L"INNER" || word == L"LEFT" || word == L"RIGHT" || word == L"FULL" ||
                        word == L"CROSS" || word == L"JOIN")
                        break;
                    p = e - 1;
                }
            }
            i = p;
        }
        if (i >= end)
            return true;
        if (text[i] == L',') {
            ++i;
            continue;
        }
        // Join words up to JOIN.
        bool joined = false;
        while (i < end && !joined) {
            const size_t e = wordEnd(text, i, end);
            if (e == i)
                return false;
            const std::wstring word = upperWord(text, i, e);
            if (word == L"JOIN")
                joined = true;
            else if (word != L"INNER" && word != L"LEFT" && word != L"RIGHT" && word != L"FULL" && word != L"OUTER" &&
                     word != L"CROSS")
                return false;
            i = skipBlanks(text, e, end);
        }
        if (!joined)
            return false;
    }
    return false;
}

// End of the block's FROM list: the first WHERE, GROUP, ORDER, HAVING,
// UNION, FETCH, LIMIT, INTERSECT, EXCEPT or MINUS at depth 0, or the end.
size_t fromListEnd(const std::wstring& text, size_t from, size_t end)
{
    // Words inside parentheses or quotes do not end the list, and neither does a longer word such
    // as ORDERS, because whole words are compared. A quote left open gives end.
    int depth = 0;
    for (size_t p = from; p < end; ++p) {
        const wchar_t c = text[p];
        if (c == L'"' || c == L'\'') {
            const size_t close = text.find(c, p + 1);
            if (close == std::wstring::npos || close >= end)
                return end;
            p = close;
            continue;
        }
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        else if (depth == 0 && isWordChar(c) && (p == 0 || !isWordChar(text[p - 1]))) {
            const size_t e = wordEnd(text, p, end);
            std::wstring word = text.substr(p, e - p);
            for (wchar_t& ch : word)
                ch = static_cast<wchar_t>(toupper(static_cast<int>(ch)));
            static const wchar_t* const kEnds[] = {L"WHERE", L"GROUP", L"ORDER",     L"HAVING", L"UNION",
                                                   L"FETCH", L"LIMIT", L"INTERSECT", L"EXCEPT", L"MINUS"};
            for (const wchar_t* k : kEnds)
                if (word == k)
                    return p;
            p = e - 1;
        }
    }
    return end;
}

} // namespace

bool isBareSelectStar(const std::wstring& text, const std::wstring& metadataCondition)
{
    // The lookahead keeps WHERE from being taken as the alias. \A and \z tie the pattern to the
    // whole text, so a comma with a second table makes the query not bare. Group 4 is the WHERE
    // part, group 5 its condition.
    static const Pattern bare = compile(L"\\A\\s*SELECT\\s+\\*\\s+FROM\\s+\"[^\"]*\"\\s*\\.\\s*\"[^\"]*\""
                                        L"(\\s+(AS\\s+)?(\"[^\"]*\"|(?!WHERE\\b)[A-Za-z_][\\w$#@]*))?"
                                        L"(\\s+WHERE\\s+([\\s\\S]*?))?\\s*;?\\s*\\z",
                                        Dialect::Perl, true);
    Match m;
    if (!search(text, bare, &m))
        return false;
    if (!m[4].matched)
        return true;
    const std::wstring condition = withoutBlanks(m[5].str());
    const std::wstring wanted = withoutBlanks(metadataCondition);
    // The condition passes when it equals the configured one, leaving aside blanks, case and one
    // enclosing pair of parentheses: (1 = 0) equals 1=0. With no configured condition, a query
    // that has a WHERE is not bare.
    return !wanted.empty() && (condition == wanted || unwrapped(condition) == wanted ||
                               unwrapped(condition) == unwrapped(wanted) || condition == unwrapped(wanted));
}

int expandSelectStars(std::wstring& text, TableMetadataLookup& lookup)
{
    if (!holdsKeyword(text, L"*", false))
        return 0;
    static const Pattern star = compile(L"\\bSELECT(\\s+DISTINCT)?\\s+(\\*)\\s*FROM\\b", Dialect::Ecma, true);
    const std::wstring masked = maskQuoted(text);
    struct Hit {
        size_t star, from;
    };
    std::vector<Hit> hits;
    Match m;
    size_t at = 0;
    for (int guard = 0; guard < 4096 && at < masked.size() &&
                        search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), star, &m);
         ++guard) {
        // Match positions are relative to at. The star's index and the index just after FROM are
        // kept for use on text, which relies on masking keeping the length.
        const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        hits.push_back({at + static_cast<size_t>(m.position(2)), start + static_cast<size_t>(m.length(0))});
        at = start + static_cast<size_t>(m.length(0));
    }
    int expanded = 0;
    // Last first: the earlier positions stay valid.
    for (auto h = hits.rbegin(); h != hits.rend(); ++h) {
        // The search starts inside the block, so an unmatched closing parenthesis marks the end of
        // a sub-query; at the top level there is none, and the block runs to the end of text.
        const size_t close = findClosingParen(text, h->from);
        const size_t blockEnd = close == std::wstring::npos ? text.size() : close;
        const size_t listEnd = fromListEnd(text, h->from, blockEnd);
        std::vector<FromItem> items;
        // An outer star over a derived table stays, while the star inside that table comes later
        // in the text and has had its turn already.
        if (!readFromList(text, h->from, listEnd, items) || items.empty())
            continue;
        std::vector<std::pair<std::wstring, std::wstring>> columns; // qualifier, name
        bool known = true;
        for (const FromItem& item : items) {
            std::vector<std::wstring> names;
            // One unknown table leaves this block's star alone, since a partial list would drop
            // columns; the other blocks are still tried.
            if (!lookup.tableColumnNames(item.area, item.table, names) || names.empty()) {
                known = false;
                break;
            }
            const std::wstring qualifier =
                item.alias.empty() ? L"\"" + item.area + L"\".\"" + item.table + L"\"" : item.alias;
            for (const std::wstring& n : names)
                columns.emplace_back(qualifier, n);
        }
        if (!known)
            continue;
        std::map<std::wstring, int> uses;
        for (const auto& c : columns)
            ++uses[c.second];
        std::wstring list;
        for (const auto& c : columns) {
            if (!list.empty())
                list += L", ";
            list += c.first + L".\"" + c.second + L"\"";
            // A name found in two tables gets no AS, which would give two columns the same alias.
            // With x(id, a) and y(id, b) the list is "x"."id", "x"."a" AS "a", "y"."id", "y"."b"
            // AS "b".
            if (uses[c.second] == 1)
                list += L" AS \"" + c.second + L"\"";
        }
        text.replace(h->star, 1, list);
        ++expanded;
    }
    if (expanded > 0)
        KSLOGBLOCK(TL_INFO2, L"Select star expanded from the catalog :", text);
    return expanded;
}

// Returns the value of handleSelectStar, 0 or more, when the catalog answered, and -1 when the
// statement has still to be sent, with or without expanded stars.
int answerOrExpandSelectStar(QueryRequest& request, std::wstring& text, TableMetadataLookup& lookup,
                             const RewriteSettings& settings)
{
    QueryOptions& options = *request.options;
    // skipSend starts at 1 in QueryOptions, so it has to be cleared before the first return; below
    // it goes back to 1 just for an answered query.
    options.skipSend = 0;
    if (settings.SuppressSelectStar == 0)
        return -1;
    if (isBareSelectStar(text, settings.WhereCondition)) {
        const int answered = lookup.handleSelectStar(text);
        if (answered >= 0) {
            options.skipSend = 1;
            options.selectStarAnswered = 1;
            return answered;
        }
        // A bare select that the catalog did not answer goes on with its star unexpanded.
        return -1;
    }
    if (!options.reportsQuery)
        expandSelectStars(text, lookup);
    return -1;
}

} // namespace rewrite
