#include "statement/rules/ClientSpelling.h"

#include "core/ClientKinds.h"
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"
#include "statement/rules/SubjectAreaNormaliser.h"

#include <algorithm>
#include <set>
#include <vector>

namespace rewrite
{
namespace
{

enum class Tok { quoted, literal, word, other };

struct Token {
    Tok kind;
    size_t begin, end; // [begin, end) in the text
};

bool isWordStart(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L'$' || c == L'#' || c == L'@' ||
           c > 0x7F;
}

bool isWordChar(wchar_t c)
{
    return isWordStart(c) || (c >= L'0' && c <= L'9');
}

// The text's tokens; blanks and comments are no tokens. An unclosed quote
// runs to the end.
std::vector<Token> tokens(const std::wstring& text)
{
    std::vector<Token> out;
    for (size_t i = 0; i < text.size();) {
        const wchar_t c = text[i];
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i) {
            if (c == L'"' || c == L'\'')
                out.push_back({c == L'"' ? Tok::quoted : Tok::literal, i, skipped});
            i = skipped;
        } else if (isWhiteSpaceChar(c)) {
            ++i;
        } else if (isWordStart(c)) {
            size_t j = i;
            while (j < text.size() && isWordChar(text[j]))
                ++j;
            out.push_back({Tok::word, i, j});
            i = j;
        } else if (c >= L'0' && c <= L'9') {
            size_t j = i;
            while (j < text.size() && (isWordChar(text[j]) || text[j] == L'.'))
                ++j;
            out.push_back({Tok::other, i, j});
            i = j;
        } else {
            out.push_back({Tok::other, i, i + 1});
            ++i;
        }
    }
    return out;
}

bool isDot(const std::wstring& text, const std::vector<Token>& t, size_t k)
{
    return k < t.size() && t[k].kind == Tok::other && text[t[k].begin] == L'.';
}

bool isChar(const std::wstring& text, const std::vector<Token>& t, size_t k, wchar_t c)
{
    return k < t.size() && t[k].kind == Tok::other && text[t[k].begin] == c;
}

bool isName(const std::vector<Token>& t, size_t k)
{
    return k < t.size() && (t[k].kind == Tok::quoted || t[k].kind == Tok::word);
}

const std::set<std::wstring>& clauseKeywords()
{
    static const std::set<std::wstring> words = {
        L"SELECT", L"FROM", L"WHERE", L"GROUP", L"BY",       L"HAVING", L"ORDER", L"JOIN", L"INNER", L"LEFT",
        L"RIGHT",  L"FULL", L"OUTER", L"CROSS", L"ON",       L"AS",     L"LIMIT", L"TOP",  L"FETCH", L"FIRST",
        L"NEXT",   L"ROWS", L"ROW",   L"ONLY",  L"DISTINCT", L"UNION",  L"ALL",   L"ASC",  L"DESC",  L"OFFSET"};
    return words;
}

// Words that are never names to quote.
bool isSqlWord(const std::wstring& word)
{
    static const std::set<std::wstring> more = {
        L"AND",  L"OR",  L"NOT",     L"IN",     L"IS",    L"NULL",    L"LIKE",      L"CASE",   L"WHEN", L"THEN",
        L"ELSE", L"END", L"BETWEEN", L"EXISTS", L"USING", L"NATURAL", L"INTERSECT", L"EXCEPT", L"MINUS"};
    const std::wstring u = asciiUpper(word);
    return clauseKeywords().count(u) > 0 || more.count(u) > 0;
}

// The text with the given token ranges replaced.
struct Edit {
    size_t begin, end;
    std::wstring with;
};

void applyEdits(std::wstring& text, std::vector<Edit> edits)
{
    // Last first, so the earlier positions stay valid.
    for (auto e = edits.rbegin(); e != edits.rend(); ++e)
        text.replace(e->begin, e->end - e->begin, e->with);
}

// The name of a token without its quotes (doubled quotes undone).
std::wstring nameOf(const std::wstring& text, const Token& t)
{
    if (t.kind != Tok::quoted)
        return text.substr(t.begin, t.end - t.begin);
    std::wstring out;
    for (size_t i = t.begin + 1; i + 1 < t.end; ++i) {
        out += text[i];
        if (text[i] == L'"' && i + 1 < t.end - 1 && text[i + 1] == L'"')
            ++i;
    }
    return out;
}

// What the spelling steps would find to do, from one scan outside quoted
// names and literals that allocates nothing: a statement written as the
// tools mostly write it (upper-case keywords, every name quoted, no escape,
// no catalog) skips every step.
struct SpellingNeeds {
    bool braces = false;         // an ODBC escape may be open
    bool lowerCaseWord = false;  // a keyword may be written in lower case
    bool bareDottedName = false; // a name part is written bare
    bool longChain = false;      // a name of three parts or more: maybe the catalog's
};

SpellingNeeds spellingNeeds(const std::wstring& text)
{
    SpellingNeeds needs;
    bool lastName = false, lastDot = false, lastBareWord = false;
    int chainDots = 0;
    for (size_t i = 0; i < text.size();) {
        const wchar_t c = text[i];
        if (isWhiteSpaceChar(c)) {
            ++i;
            continue;
        }
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i && c != L'"' && c != L'\'') {
            i = skipped; // a comment
            continue;
        }
        if (skipped != i) {
            i = skipped;
            if (c == L'"') {
                if (!lastDot)
                    chainDots = 0;
                lastName = true;
            } else {
                lastName = false;
                chainDots = 0;
            }
            lastDot = lastBareWord = false;
            continue;
        }
        if (isWordStart(c)) {
            size_t j = i;
            while (j < text.size() && isWordChar(text[j])) {
                if (text[j] >= L'a' && text[j] <= L'z')
                    needs.lowerCaseWord = true;
                ++j;
            }
            if (lastDot)
                needs.bareDottedName = true;
            else
                chainDots = 0;
            lastName = lastBareWord = true;
            lastDot = false;
            i = j;
            continue;
        }
        if (c == L'.' && lastName) {
            if (lastBareWord)
                needs.bareDottedName = true;
            if (++chainDots >= 2)
                needs.longChain = true;
            lastDot = true;
            lastName = lastBareWord = false;
            ++i;
            continue;
        }
        if (c >= L'0' && c <= L'9') {
            // A number, decimals included.
            while (i < text.size() && (isWordChar(text[i]) || text[i] == L'.'))
                ++i;
        } else {
            if (c == L'{')
                needs.braces = true;
            // "alias.*" names the alias.
            if (c == L'*' && lastDot)
                needs.bareDottedName = true;
            ++i;
        }
        lastName = lastDot = lastBareWord = false;
        chainDots = 0;
    }
    return needs;
}

} // namespace

void upperCaseKeywords(std::wstring& text)
{
    const std::vector<Token> t = tokens(text);
    for (size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind != Tok::word || isDot(text, t, k + 1) || (k > 0 && isDot(text, t, k - 1)))
            continue;
        const std::wstring word = text.substr(t[k].begin, t[k].end - t[k].begin);
        const std::wstring u = asciiUpper(word);
        if (u != word && clauseKeywords().count(u))
            text.replace(t[k].begin, word.size(), u);
    }
}

void removeOuterJoinEscapes(std::wstring& text)
{
    for (int guard = 0; guard < 256; ++guard) {
        const std::vector<Token> t = tokens(text);
        size_t open = t.size();
        for (size_t k = 0; k + 1 < t.size(); ++k)
            if (isChar(text, t, k, L'{') && t[k + 1].kind == Tok::word &&
                asciiUpper(text.substr(t[k + 1].begin, t[k + 1].end - t[k + 1].begin)) == L"OJ") {
                open = k;
                break;
            }
        if (open == t.size())
            return;
        int depth = 0;
        size_t close = t.size();
        for (size_t k = open; k < t.size(); ++k) {
            if (isChar(text, t, k, L'{'))
                ++depth;
            else if (isChar(text, t, k, L'}') && --depth == 0) {
                close = k;
                break;
            }
        }
        if (close == t.size())
            return; // an escape left open: the text stays as the client wrote it
        const size_t innerBegin = t[open + 1].end;
        std::wstring inner = text.substr(innerBegin, t[close].begin - innerBegin);
        while (!inner.empty() && isWhiteSpaceChar(inner.back()))
            inner.pop_back();
        inner.erase(0, std::min(inner.size(), inner.find_first_not_of(L" \t\r\n")));
        text.replace(t[open].begin, t[close].end - t[open].begin, L" " + inner + L" ");
    }
}

void quoteDottedNames(std::wstring& text)
{
    const std::vector<Token> t = tokens(text);
    std::set<std::wstring> qualifiers;
    std::vector<bool> quote(t.size(), false);
    for (size_t k = 0; k < t.size(); ++k) {
        if (!isName(t, k) || (k > 0 && isDot(text, t, k - 1)))
            continue;
        size_t e = k;
        while (isDot(text, t, e + 1) && isName(t, e + 2))
            e += 2;
        if (e == k) {
            // alias.* names the alias too.
            if (t[k].kind == Tok::word && isDot(text, t, k + 1) && isChar(text, t, k + 2, L'*') &&
                !isSqlWord(nameOf(text, t[k]))) {
                quote[k] = true;
                qualifiers.insert(nameOf(text, t[k]));
            }
            continue;
        }
        // A dotted name: the function call a.b(...) is left alone.
        if (isChar(text, t, e + 1, L'('))
            continue;
        for (size_t p = k; p <= e; p += 2)
            if (t[p].kind == Tok::word && !isSqlWord(nameOf(text, t[p])))
                quote[p] = true;
        if (t[k].kind == Tok::word && !isSqlWord(nameOf(text, t[k])))
            qualifiers.insert(nameOf(text, t[k]));
        k = e;
    }
    // The same word standing alone names the same thing (a table's alias).
    for (size_t k = 0; k < t.size(); ++k)
        if (t[k].kind == Tok::word && !quote[k] && qualifiers.count(nameOf(text, t[k])) &&
            !isChar(text, t, k + 1, L'(') && !(k > 0 && isDot(text, t, k - 1)) && !isDot(text, t, k + 1))
            quote[k] = true;
    std::vector<Edit> edits;
    for (size_t k = 0; k < t.size(); ++k)
        if (quote[k])
            edits.push_back({t[k].begin, t[k].end, quotedIdentifier(nameOf(text, t[k]))});
    applyEdits(text, edits);
}

bool removeCatalogPart(std::wstring& text, const std::wstring& catalog, std::wstring& problem)
{
    const std::vector<Token> t = tokens(text);
    std::vector<Edit> edits;
    // Per parenthesis depth: a SELECT was seen there, and the names there are
    // FROM items (a FROM inside EXTRACT(... FROM ...) reads a column).
    std::vector<bool> select(1, false), from(1, false);
    for (size_t k = 0; k < t.size(); ++k) {
        if (isChar(text, t, k, L'(')) {
            select.push_back(false);
            from.push_back(false);
            continue;
        }
        if (isChar(text, t, k, L')')) {
            if (select.size() > 1) {
                select.pop_back();
                from.pop_back();
            }
            continue;
        }
        if (t[k].kind == Tok::word && !isDot(text, t, k + 1) && !(k > 0 && isDot(text, t, k - 1))) {
            const std::wstring u = asciiUpper(text.substr(t[k].begin, t[k].end - t[k].begin));
            if (u == L"SELECT")
                select.back() = true;
            else if ((u == L"FROM" || u == L"JOIN") && select.back())
                from.back() = true;
            else if (u == L"WHERE" || u == L"GROUP" || u == L"ORDER" || u == L"HAVING" || u == L"ON" || u == L"UNION")
                from.back() = false;
            if (clauseKeywords().count(u) || isSqlWord(u))
                continue;
        }
        if (!isName(t, k) || (k > 0 && isDot(text, t, k - 1)))
            continue;
        size_t e = k, parts = 1;
        while (isDot(text, t, e + 1) && isName(t, e + 2)) {
            e += 2;
            ++parts;
        }
        // A table has up to two parts (subject area, table), a column up to
        // three; one more in front is the catalog.
        const size_t own = from.back() ? 2 : 3;
        if (parts == own + 1) {
            const std::wstring named = nameOf(text, t[k]);
            if (named != catalog) {
                problem = L"The statement names the catalog \"" + named + L"\", which is not this data source's" +
                          (catalog.empty() ? std::wstring()
                                           : L" (its catalog is \"" + catalog + L"\", the data source's SERVER)") +
                          L". Write the table as \"Subject Area\".\"Table\", with or without this data source's "
                          L"catalog in front.";
                return false;
            }
            edits.push_back({t[k].begin, t[k + 2].begin, std::wstring()});
        } else if (parts > own + 1) {
            problem = L"The name " + text.substr(t[k].begin, t[e].end - t[k].begin) +
                      L" has more parts than catalog, subject area, table and column. Write tables as "
                      L"\"Subject Area\".\"Table\" and columns as \"Table\".\"Column\".";
            return false;
        }
        k = e;
    }
    applyEdits(text, edits);
    return true;
}

namespace
{

// A row limit the server's FETCH FIRST cannot say: a share of the rows, or
// the rows tied with the last one.
bool limitCannotBeKept(const std::wstring& text, std::wstring& problem)
{
    if (!holdsKeyword(text, L"percent", true) && !holdsKeyword(text, L"ties", true))
        return false;
    static const Pattern kinds =
        compile(L"\\bTOP\\s*\\(?\\s*\\d+\\s*\\)?\\s+PERCENT\\b|\\bWITH\\s+TIES\\b", Dialect::Ecma, true);
    Match m;
    if (!searchOutsideQuotes(text, kinds, &m))
        return false;
    problem = L"The row limit \"" +
              text.substr(static_cast<size_t>(m.position(static_cast<int>(0))),
                          static_cast<size_t>(m.length(static_cast<int>(0)))) +
              L"\" cannot be kept: the BI server limits a result to a number of rows only. The query was not sent; "
              L"write the limit as TOP n or FETCH FIRST n ROWS ONLY.";
    return true;
}

// A name path ("t"."KSID", KSID, "SA"."T"."KSID") from token k: the
// index past it, or k when there is none; rowKey tells whether it ends in
// the driver's KSID.
size_t namePathEnd(const std::wstring& text, const std::vector<Token>& t, size_t k, bool& rowKey)
{
    size_t end = k;
    rowKey = false;
    while (isName(t, end)) {
        rowKey = asciiUpper(nameOf(text, t[end])) == L"KSID";
        if (!isDot(text, t, end + 1))
            return end + 1;
        end += 2;
    }
    return k;
}

// An aggregate other than a count of the driver's KSID (MAX("KSID"),
// SUM(DISTINCT "t"."KSID")): the driver numbers the rows as they come (or,
// to a plain client, leaves the cells empty), so the server has no value to
// aggregate. Its text, or an empty text.
std::wstring rowKeyValueTaken(const std::wstring& text)
{
    if (!holdsKeyword(text, L"ksid", true))
        return std::wstring();
    static const std::set<std::wstring> aggregates = {
        L"MAX",         L"MIN",      L"SUM",     L"AVG",      L"MEDIAN", L"STDDEV", L"STDDEV_POP",
        L"STDDEV_SAMP", L"VARIANCE", L"VAR_POP", L"VAR_SAMP", L"FIRST",  L"LAST"};
    const std::vector<Token> t = tokens(text);
    for (size_t k = 0; k + 1 < t.size(); ++k) {
        if (t[k].kind != Tok::word || !isChar(text, t, k + 1, L'(') ||
            !aggregates.count(asciiUpper(nameOf(text, t[k]))))
            continue;
        size_t a = k + 1;
        size_t open = 0;
        while (isChar(text, t, a, L'(')) {
            ++a;
            ++open;
        }
        if (t.size() > a && t[a].kind == Tok::word &&
            (asciiUpper(nameOf(text, t[a])) == L"DISTINCT" || asciiUpper(nameOf(text, t[a])) == L"ALL"))
            ++a;
        while (isChar(text, t, a, L'(')) {
            ++a;
            ++open;
        }
        bool rowKey = false;
        size_t end = namePathEnd(text, t, a, rowKey);
        if (end == a || !rowKey)
            continue;
        size_t closed = 0;
        while (closed < open && isChar(text, t, end, L')')) {
            ++end;
            ++closed;
        }
        if (closed == open)
            return text.substr(t[k].begin, t[end - 1].end - t[k].begin);
    }
    return std::wstring();
}

} // namespace

bool dropOrderingByRowKey(std::wstring& text)
{
    if (!holdsKeyword(text, L"ksid", true) || !holdsKeyword(text, L"order", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> reading = queryblocks::readKept(text);
    std::vector<queryblocks::TextEdit> edits;
    for (const queryblocks::Block& block : *reading) {
        if (!block.orderBy.present() || block.orderByItems.empty())
            continue;
        std::vector<bool> gone(block.orderByItems.size(), false);
        size_t goneCount = 0;
        for (size_t i = 0; i < block.orderByItems.size(); ++i) {
            const queryblocks::Range& item = block.orderByItems[i];
            const std::wstring itemText = text.substr(item.begin, item.size());
            const std::vector<Token> t = tokens(itemText);
            bool rowKey = false;
            size_t end = namePathEnd(itemText, t, 0, rowKey);
            if (end == 0 || !rowKey)
                continue;
            // ASC or DESC, NULLS FIRST or LAST after it, and nothing else.
            std::wstring rest;
            for (size_t k = end; k < t.size(); ++k)
                rest += L" " + asciiUpper(nameOf(itemText, t[k]));
            if (rest.empty() || rest == L" ASC" || rest == L" DESC" || rest == L" NULLS FIRST" ||
                rest == L" NULLS LAST" || rest == L" ASC NULLS FIRST" || rest == L" ASC NULLS LAST" ||
                rest == L" DESC NULLS FIRST" || rest == L" DESC NULLS LAST") {
                gone[i] = true;
                ++goneCount;
            }
        }
        if (goneCount == 0)
            continue;
        if (goneCount == gone.size()) {
            // The whole clause goes, with the blanks before it, up to the
            // next clause of the block.
            size_t begin = block.orderBy.begin;
            while (begin > 0 && isWhiteSpaceChar(text[begin - 1]))
                --begin;
            edits.push_back({begin, block.orderBy.end - begin, L""});
            continue;
        }
        // The items that stay, in their order, after the ORDER BY words.
        std::wstring kept;
        for (size_t i = 0; i < gone.size(); ++i)
            if (!gone[i])
                kept += (kept.empty() ? L"" : L", ") +
                        text.substr(block.orderByItems[i].begin, block.orderByItems[i].size());
        const size_t first = block.orderByItems.front().begin;
        const size_t last = block.orderByItems.back().end;
        edits.push_back({first, last - first, kept});
    }
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

const wchar_t* const kKsidCountOverAJoin =
    L"The query counts the KSID of one table over a join (a distinct count over any join, or a count over an "
    L"outer join): the BI server has no KSID column and counts only the joined rows, which is not the number of "
    L"that table's rows among them. The query was not sent; count a column of the table or count its rows in a "
    L"sub-query of that table alone.";

const wchar_t* const kDistinctKsidOverAJoin =
    L"The query selects DISTINCT rows with the KSID of a table over a join: the BI server has no KSID column, and "
    L"without it cannot tell apart the joined rows the KSID makes distinct. The query was not sent; select the "
    L"KSID without DISTINCT or the distinct rows without the KSID.";

bool readCatalogAndEscapes(QueryRequest& request, std::wstring& text, TableMetadataLookup& lookup, const wchar_t* name)
{
    if (request.options && request.options->reportsQuery)
        return true;
    std::wstring problem;
    if (!limitCannotBeKept(text, problem)) {
        const SpellingNeeds needs = spellingNeeds(text);
        if (needs.braces)
            removeOuterJoinEscapes(text);
        if (!needs.longChain || removeCatalogPart(text, lookup.catalogName(), problem)) {
            // Before any rule drops KSID conditions: a table joined with
            // itself on them would become a join without a condition.
            try {
                SubjectAreaNormaliser::readKsidSelfJoinsOnce(text);
                // The rules send a count of KSID as a count of rows: only
                // where that counts the same rows.
                const std::wstring rowKeyValue = rowKeyValueTaken(text);
                if (!rowKeyValue.empty()) {
                    problem = L"The query takes " + rowKeyValue +
                              L": KSID is the driver's own column, which numbers the rows as they come (or is empty "
                              L"for this client), so the BI server has no value of it to aggregate; only a count of "
                              L"it (the number of rows) is answered. The query was not sent.";
                } else if (!grain::ksidCountsKeepTheirRows(text)) {
                    problem = kKsidCountOverAJoin;
                } else if (!grain::dropDistinctOfKsidRows(text)) {
                    problem = kDistinctKsidOverAJoin;
                } else {
                    // An alias named in GROUP BY or HAVING that no table's
                    // column bears is written as its item, on every route alike.
                    grain::writeItemAliasesAsTheirItems(text);
                    // The driver numbers the rows in the order they come: an
                    // order by that number is that order, on every route.
                    dropOrderingByRowKey(text);
                    return true;
                }
            } catch (const RefusedStatement& e) {
                problem = e.message();
            }
        }
    }
    refuseStatement(request, problem, name);
    return false;
}

bool prepareClientText(QueryRequest& request, std::wstring& text, int clientFamily, TableMetadataLookup& lookup,
                       const wchar_t* name)
{
    QueryOptions& options = *request.options;
    if (options.reportsQuery) {
        // A report's table has no KSID column (SQLColumnsW lists the report's
        // own): the result is the report's columns the statement selects.
        if (!isPowerBIOrQlikFamily(clientFamily))
            options.ksidPlacesKnown = 1;
        return true;
    }
    if (!readCatalogAndEscapes(request, text, lookup, name))
        return false;
    const SpellingNeeds needs = spellingNeeds(text);
    if (needs.lowerCaseWord)
        upperCaseKeywords(text);
    if (needs.bareDottedName)
        quoteDottedNames(text);
    if (!isPowerBIOrQlikFamily(clientFamily)) {
        options.ksidPlacesKnown = 1;
        ksidPlacesOfSelectList(text, lookup, options.ksidPlaces);
    }
    return true;
}

} // namespace rewrite
