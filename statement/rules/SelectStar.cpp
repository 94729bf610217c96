#include "statement/rules/SelectStar.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <map>

namespace rewrite
{

const wchar_t* const kSelectStarAnsweredMessage =
    L"SELECT * was answered with the table's columns from the catalog; no rows were asked of the BI server "
    L"(setting SuppressSelectStar). Name the columns, or set SuppressSelectStar=0, to read the rows.";

const wchar_t* const kTopOneStarSchemaMessage =
    L"SELECT TOP 1 * of a table alone was answered with the table's columns only; no rows were asked of the BI "
    L"server (a tool's request for the columns). Add a WHERE or ORDER BY, or name the columns, to read a row.";

namespace
{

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
    if (condition.size() >= 2 && condition.front() == L'(' && findClosingParen(condition, 1) == condition.size() - 1)
        return condition.substr(1, condition.size() - 2);
    return condition;
}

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

using sqllexis::isWordChar;

struct FromItem {
    std::wstring area, table, alias;     // names without their quotes; alias as written (quoted or not)
    size_t derived = std::wstring::npos; // a derived table: its opening parenthesis
};

// What a FROM list may hold besides quoted "area"."table" items.
struct FromForms {
    bool plainNames = false;    // unquoted parts of a name (MS Query's "SA".Orders, SA.Orders)
    bool derivedTables = false; // ( SELECT ... ) alias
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
    // A double quote inside the name is written twice.
    name.clear();
    for (size_t k = i + 1; k < end; ++k) {
        if (text[k] != L'"') {
            name += text[k];
            continue;
        }
        if (k + 1 < end && text[k + 1] == L'"') {
            name += L'"';
            ++k;
            continue;
        }
        return k + 1;
    }
    return std::wstring::npos;
}

size_t wordEnd(const std::wstring& text, size_t i, size_t end)
{
    while (i < end && isWordChar(text[i]))
        ++i;
    return i;
}

// A name at i, quoted or (with plain) a plain word that is no keyword of a
// FROM list; the index after it, or npos.
size_t nameAt(const std::wstring& text, size_t i, size_t end, std::wstring& name, bool plain)
{
    const size_t next = quotedNameAt(text, i, end, name);
    if (next != std::wstring::npos || !plain || i >= end || (text[i] >= L'0' && text[i] <= L'9'))
        return next;
    const size_t w = wordEnd(text, i, end);
    if (w == i || isKeyword(text.substr(i, w - i)))
        return std::wstring::npos;
    name = text.substr(i, w - i);
    return w;
}

std::wstring upperWord(const std::wstring& text, size_t i, size_t e)
{
    return asciiUpper(text.substr(i, e - i));
}

// The alias after a FROM item at i, with or without AS: a quoted name as
// written, a plain word (no keyword, not a number) in double quotes. The
// index after it; without one, `none` (npos where the item must have an
// alias), and npos after an AS that no alias follows.
size_t readAlias(const std::wstring& text, size_t i, size_t end, FromItem& item, size_t none)
{
    size_t w = wordEnd(text, i, end);
    if (w - i == 2 && upperWord(text, i, w) == L"AS") {
        none = std::wstring::npos;
        i = skipBlanks(text, w, end);
    }
    std::wstring aliasName;
    const size_t next = quotedNameAt(text, i, end, aliasName);
    if (next != std::wstring::npos) {
        item.alias = text.substr(i, next - i);
        return next;
    }
    w = wordEnd(text, i, end);
    if (w > i && !(text[i] >= L'0' && text[i] <= L'9') && !isKeyword(text.substr(i, w - i))) {
        item.alias = L"\"" + text.substr(i, w - i) + L"\"";
        return w;
    }
    return none;
}

// One quoted "area"."table" item (or another form the reader takes) with
// its optional alias (with or without AS) at i; the index after it, or npos.
size_t readItem(const std::wstring& text, size_t i, size_t end, FromItem& item, const FromForms& forms)
{
    i = skipBlanks(text, i, end);
    if (forms.derivedTables && i < end && text[i] == L'(') {
        // A derived table has an alias of its own.
        const size_t close = findClosingParen(text, i + 1);
        if (close == std::wstring::npos || close >= end)
            return std::wstring::npos;
        item.derived = i;
        return readAlias(text, skipBlanks(text, close + 1, end), end, item, std::wstring::npos);
    }
    size_t next = nameAt(text, i, end, item.area, forms.plainNames);
    if (next == std::wstring::npos)
        return next;
    i = skipBlanks(text, next, end);
    if (i >= end || text[i] != L'.')
        return std::wstring::npos;
    i = skipBlanks(text, i + 1, end);
    next = nameAt(text, i, end, item.table, forms.plainNames);
    if (next == std::wstring::npos)
        return next;
    i = skipBlanks(text, next, end);
    if (i < end && text[i] == L'.')
        return std::wstring::npos; // a longer path: not one table of a subject area
    return readAlias(text, i, end, item, next);
}

// Reads the FROM list of [from, end): only quoted "area"."table" items with
// an optional alias, joined by commas or by JOIN with an ON condition. False
// when the list holds anything else (a derived table, a bare name).
bool readFromList(const std::wstring& text, size_t from, size_t end, std::vector<FromItem>& items,
                  const FromForms& forms = FromForms())
{
    size_t i = from;
    for (int guard = 0; guard < 1024; ++guard) {
        FromItem item;
        i = readItem(text, i, end, item, forms);
        if (i == std::wstring::npos)
            return false;
        items.push_back(item);
        i = skipBlanks(text, i, end);
        if (i < end && upperWord(text, i, wordEnd(text, i, end)) == L"ON") {
            // The condition runs to the next join word or comma at depth 0.
            int depth = 0;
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
                    break;
                } else if (depth == 0 && isWordChar(c) && !isWordChar(text[p - 1])) {
                    const size_t e = wordEnd(text, p, end);
                    const std::wstring word = upperWord(text, p, e);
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

bool plainFromTables(const std::wstring& text, size_t begin, size_t end, std::vector<PlainTable>& tables)
{
    std::vector<FromItem> items;
    if (!readFromList(text, begin, end, items) || items.empty())
        return false;
    for (const FromItem& item : items)
        tables.push_back({item.area, item.table, item.alias});
    return true;
}

bool fromSources(const std::wstring& text, size_t begin, size_t end, std::vector<PlainTable>& tables)
{
    std::vector<FromItem> items;
    if (!readFromList(text, begin, end, items, FromForms{true, true}) || items.empty())
        return false;
    for (const FromItem& item : items)
        tables.push_back({item.area, item.table, item.alias, item.derived});
    return true;
}

bool isBareSelectStar(const std::wstring& text, const std::wstring& metadataCondition)
{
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
    return !wanted.empty() && (condition == wanted || unwrapped(condition) == wanted ||
                               unwrapped(condition) == unwrapped(wanted) || condition == unwrapped(wanted));
}

Result<int> expandSelectStars(std::wstring& text, TableMetadataLookup& lookup, bool ksidInResult)
{
    if (!holdsKeyword(text, L"*", false))
        return Result<int>::success(0);
    static const Pattern star = compile(L"\\bSELECT(\\s+DISTINCT)?\\s+(\\*)\\s*FROM\\b", Dialect::Ecma, true);
    struct Hit {
        size_t star, from;
    };
    std::vector<Hit> hits;
    eachMatchOutsideQuotes(text, star, [&](size_t offset, size_t base, const Match& m) {
        hits.push_back({base + static_cast<size_t>(m.position(2)), offset + static_cast<size_t>(m.length(0))});
        return false;
    });
    int expanded = 0;
    // Last first: the earlier positions stay valid.
    for (auto h = hits.rbegin(); h != hits.rend(); ++h) {
        const size_t close = findClosingParen(text, h->from);
        const size_t blockEnd = close == std::wstring::npos ? text.size() : close;
        const size_t listEnd = fromListEnd(text, h->from, blockEnd);
        std::vector<FromItem> items;
        if (!readFromList(text, h->from, listEnd, items) || items.empty())
            continue;
        // The statement's own select list: each table's KSID column leads its
        // columns there, as the catalog lists them; the server, which does
        // not know it, gets a number in its place.
        const bool withKsid = ksidInResult && parenDepthAt(text, h->star) == 0;
        std::vector<std::pair<std::wstring, std::wstring>> columns; // qualifier, name ("" = KSID)
        bool known = true;
        for (const FromItem& item : items) {
            std::vector<std::wstring> names;
            const Result<bool> found = lookup.tableColumnNames(item.area, item.table, names);
            if (!found) {
                // The statement cannot be written out on a catalog the
                // server did not give.
                KSLOG(TL_ERROR, L"Select star not expanded: %ws", found.reason());
                return Result<int>::failure(found.reason());
            }
            if (!found.value() || names.empty()) {
                known = false;
                break;
            }
            const std::wstring qualifier =
                item.alias.empty() ? quotedIdentifier(item.area) + L"." + quotedIdentifier(item.table) : item.alias;
            if (withKsid)
                columns.emplace_back(qualifier, std::wstring());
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
            if (c.second.empty()) {
                list += L"1";
                continue;
            }
            list += c.first + L"." + quotedIdentifier(c.second);
            if (uses[c.second] == 1)
                list += L" AS " + quotedIdentifier(c.second);
        }
        text.replace(h->star, 1, list);
        ++expanded;
    }
    if (expanded > 0)
        KSLOGBLOCK(TL_INFO2, L"Select star expanded from the catalog :", text);
    return Result<int>::success(expanded);
}

namespace
{

// The columns a FROM item stands for: the place of its KSID column is the
// first. False when the lookup does not know the table, or could not read
// it (the columns cannot be counted then either).
bool countItemColumns(const FromItem& item, TableMetadataLookup& lookup, uint32_t& place, std::vector<uint32_t>& places)
{
    std::vector<std::wstring> names;
    const Result<bool> found = lookup.tableColumnNames(item.area, item.table, names);
    if (!found) {
        KSLOG(TL_ERROR, L"KSID places not counted: %ws", found.reason());
        return false;
    }
    if (!found.value() || names.empty())
        return false;
    places.push_back(place);
    place += static_cast<uint32_t>(names.size()) + 1;
    return true;
}

// The item names a FROM item: its alias as written (quoted or a word), or
// its table, with or without its subject area.
bool namesFromItem(const std::wstring& qualifier, const FromItem& item)
{
    std::wstring compact;
    for (wchar_t c : qualifier)
        if (!isWhiteSpaceChar(c))
            compact += c;
    if (!item.alias.empty())
        return compact == item.alias || L"\"" + compact + L"\"" == item.alias;
    return compact == quotedIdentifier(item.table) ||
           compact == quotedIdentifier(item.area) + L"." + quotedIdentifier(item.table);
}

} // namespace

bool ksidPlacesOfSelectList(const std::wstring& text, TableMetadataLookup& lookup, std::vector<uint32_t>& places)
{
    places.clear();
    const std::wstring masked = maskQuoted(text);
    auto wordAt = [&](size_t p, const wchar_t* word) {
        const size_t n = std::char_traits<wchar_t>::length(word);
        if (p + n > masked.size() || (p > 0 && isWordChar(masked[p - 1])) ||
            (p + n < masked.size() && isWordChar(masked[p + n])))
            return false;
        for (size_t k = 0; k < n; ++k)
            if (toupper(static_cast<int>(masked[p + k])) != word[k])
                return false;
        return true;
    };
    // The outermost block's select list: from its SELECT to its FROM.
    size_t listStart = std::wstring::npos, fromAt = std::wstring::npos;
    int depth = 0;
    for (size_t p = 0; p < masked.size(); ++p) {
        const wchar_t c = masked[p];
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        else if (depth == 0 && listStart == std::wstring::npos && wordAt(p, L"SELECT"))
            listStart = p + 6;
        else if (depth == 0 && listStart != std::wstring::npos && wordAt(p, L"FROM")) {
            fromAt = p;
            break;
        }
    }
    if (listStart == std::wstring::npos || fromAt == std::wstring::npos)
        return true; // no select list of a table: no KSID column
    size_t i = skipBlanks(text, listStart, fromAt);
    for (const wchar_t* lead : {L"DISTINCT", L"ALL"})
        if (wordAt(i, lead))
            i = skipBlanks(text, i + std::char_traits<wchar_t>::length(lead), fromAt);
    if (wordAt(i, L"TOP")) {
        i = skipBlanks(text, i + 3, fromAt);
        while (i < fromAt && text[i] >= L'0' && text[i] <= L'9')
            ++i;
    }
    std::vector<std::wstring> items;
    depth = 0;
    size_t start = i;
    for (size_t p = i; p <= fromAt; ++p) {
        if (p == fromAt || (depth == 0 && masked[p] == L',')) {
            std::wstring item = text.substr(start, p - start);
            while (!item.empty() && isWhiteSpaceChar(item.back()))
                item.pop_back();
            item.erase(0, skipBlanks(item, 0, item.size()));
            items.push_back(item);
            start = p + 1;
        } else if (masked[p] == L'(') {
            ++depth;
        } else if (masked[p] == L')') {
            --depth;
        }
    }
    std::vector<FromItem> fromItems;
    bool fromRead = false;
    auto readFrom = [&]() {
        if (!fromRead) {
            fromRead = true;
            const size_t close = findClosingParen(text, fromAt);
            const size_t end = close == std::wstring::npos ? text.size() : close;
            if (!readFromList(text, fromAt + 4, fromListEnd(text, fromAt + 4, end), fromItems))
                fromItems.clear();
        }
        return !fromItems.empty();
    };
    static const Pattern ksidItem = compile(L"\\A(((\"(?:[^\"]|\"\")*\")|([\\w$#@]+))\\s*\\.\\s*)+\"KSID\""
                                            L"(\\s+(AS\\s+)?(\"(?:[^\"]|\"\")*\"|[\\w$#@]+))?\\z",
                                            Dialect::Perl, true);
    uint32_t place = 0;
    for (const std::wstring& item : items) {
        if (item == L"*") {
            if (!readFrom())
                return places.clear(), false;
            for (const FromItem& f : fromItems)
                if (!countItemColumns(f, lookup, place, places))
                    return places.clear(), false;
            continue;
        }
        if (item.size() > 2 && item.compare(item.size() - 2, 2, L".*") == 0) {
            const std::wstring qualifier = item.substr(0, item.size() - 2);
            const FromItem* named = nullptr;
            if (readFrom())
                for (const FromItem& f : fromItems)
                    if (namesFromItem(qualifier, f))
                        named = &f;
            if (!named || !countItemColumns(*named, lookup, place, places))
                return places.clear(), false;
            continue;
        }
        if (holdsKeyword(item, L"\"ksid\"", true) && search(item, ksidItem))
            places.push_back(place);
        ++place;
    }
    return true;
}

namespace
{

// The statement's own select list still holds a "*" that the server fills:
// where the columns fall is not known, so no column is taken for KSID.
void forgetKsidPlacesBehindStar(QueryOptions& options, const std::wstring& text)
{
    if (!options.ksidPlacesKnown || options.ksidPlaces.empty())
        return;
    TableMetadataLookup none;
    std::vector<uint32_t> counted;
    if (!ksidPlacesOfSelectList(text, none, counted))
        options.ksidPlaces.clear();
}

} // namespace

int answerOrExpandSelectStar(QueryRequest& request, std::wstring& text, TableMetadataLookup& lookup,
                             const RewriteSettings& settings)
{
    QueryOptions& options = *request.options;
    options.skipSend = 0;
    if (settings.SuppressSelectStar != 0 && !options.rowLimited && isBareSelectStar(text, settings.WhereCondition)) {
        const Result<bool> answered = lookup.handleSelectStar(text);
        if (!answered)
            throw RefusedStatement(answered.reason());
        if (answered.value()) {
            options.skipSend = 1;
            options.selectStarAnswered = 1;
            return 0;
        }
    } else if (settings.SuppressSelectStar != 0 && !options.reportsQuery) {
        const Result<int> expanded = expandSelectStars(text, lookup, options.ksidPlacesKnown != 0);
        if (!expanded)
            throw RefusedStatement(expanded.reason());
    }
    forgetKsidPlacesBehindStar(options, text);
    return -1;
}

} // namespace rewrite
