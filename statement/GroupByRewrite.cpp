// GROUP BY rewriting of one query block: ordinals replaced by the select
// items they number, and computed expressions by their select-list aliases.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/RegexQueryRewriter.h"
#include "statement/RewriteRegex.h"
#include "statement/RewriteSupport.h"

#include <algorithm>
#include <map>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::search;

namespace
{

// One select item: quoted names joined by dots, an ODBC escape in balanced
// braces, or a call with balanced parentheses; then an optional AS and quoted
// alias (group 6) and a comma. Group 1 is the item's last expression element.
const wchar_t* const kSelectItem = L"(((\"[^\\\"]*\")[.]*)|(\\{(?>[^}{]*(?R)?)*\\})|([A-Za-z]*\\s*\\((?>[^)(]*(?R)?)*"
                                   L"\\)))+[\\sAS\\s]*(\"[^\\\"]*\")*[,]*";

// Nothing before pos leaves a literal, a quoted name or a parenthesis open.
bool isTopLevel(const std::wstring& text, size_t pos)
{
    int depth = 0;
    wchar_t quote = 0;
    for (size_t i = 0; i < pos && i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == L'"' || c == L'\'') {
            quote = c;
        } else if (c == L'(') {
            ++depth;
        } else if (c == L')') {
            --depth;
        }
    }
    return quote == 0 && depth <= 0;
}

// The first match of the clause pattern outside literals, quoted names and
// parentheses: the block's own clause, not that of a sub-query in its WHERE.
// Its position in text, or npos.
size_t searchTopLevel(const std::wstring& text, const Pattern& p, Match& m)
{
    auto from = text.cbegin();
    while (from != text.cend() && search(from, text.cend(), p, &m)) {
        const size_t at = static_cast<size_t>(m[0].first - text.cbegin());
        if (isTopLevel(text, at))
            return at;
        from = m[0].first + 1;
    }
    return std::wstring::npos;
}

// One item of an ordinal list from item on: returns where it ends (its comma
// or the end); [first, last) are its digits when the item is a number alone
// between blanks, else first == last.
size_t ordinalItem(const std::wstring& clause, size_t item, size_t& first, size_t& last)
{
    size_t next = clause.find(L',', item);
    if (next == std::wstring::npos)
        next = clause.size();
    first = item;
    while (first < next && isWhiteSpaceChar(clause[first]))
        ++first;
    last = first;
    while (last < next && clause[last] >= L'0' && clause[last] <= L'9')
        ++last;
    size_t rest = last;
    while (rest < next && isWhiteSpaceChar(clause[rest]))
        ++rest;
    if (rest != next)
        last = first;
    return next;
}

void trimBlanks(std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t\r\n\f\v");
    if (first == std::wstring::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(L" \t\r\n\f\v") + 1);
    text.erase(0, first);
}

} // namespace

void RegexQueryRewriter::UpdateGroupByInfo(std::wstring& text)
{
    try {
        static const Pattern lowerCase = compile(L"(case)", Dialect::Ecma, false);
        static const Pattern from = compile(L"(\\s+FROM\\s+)", Dialect::Ecma, true);
        static const Pattern column = compile(kSelectItem, Dialect::Perl, true);
        static const Pattern ordinals = compile(L"(GROUP BY\\s*)([0-9,\\s]+)", Dialect::Ecma, true);

        // The clause first: the select items are needed only up to its
        // largest ordinal.
        Match m;
        const size_t clauseAt = searchTopLevel(text, ordinals, m);
        if (clauseAt == std::wstring::npos)
            return;
        const size_t listAt = clauseAt + static_cast<size_t>(m.length(1));
        const size_t runEnd = clauseAt + static_cast<size_t>(m.length(0));
        // Only the items of the run that stand alone are ordinals; a number
        // going on past the run is the client's constant and keeps its text
        // (see the note on numbers).
        const size_t listEnd = rewrite::wholeOrdinalListEnd(text, listAt, runEnd);
        std::wstring clause = text.substr(clauseAt, listEnd - clauseAt);
        int64_t largest = 0;
        for (size_t item = listAt - clauseAt; item < clause.size();) {
            size_t first = 0, last = 0;
            const size_t next = ordinalItem(clause, item, first, last);
            largest = std::max(largest, last > first ? rewrite::leadingRowCount(clause, first, last - first) : 0);
            item = next + 1;
        }

        // Element 0 stays empty so that ordinal n indexes column n.
        std::vector<std::wstring> columns(1);
        if (largest > 0 && search(text, lowerCase)) {
            // CASE expressions defeat the column pattern: the parser gives the items.
            std::vector<std::wstring> items;
            if (parser_->selectItemsFromParse(text, items))
                columns.insert(columns.end(), items.begin(), items.end());
        } else if (largest > 0 && search(text, from, &m)) {
            const std::wstring selectPart = text.substr(0, static_cast<size_t>(m.position()));
            auto at = selectPart.cbegin();
            while (columns.size() <= static_cast<uint64_t>(largest) && search(at, selectPart.cend(), column, &m) &&
                   m[0].second != at) {
                columns.push_back(m[6].matched && m.length(6) > 0 ? m.str(6) : m.str(1));
                at = m[0].second;
            }
        }

        for (size_t item = listAt - clauseAt; item < clause.size();) {
            size_t first = 0, last = 0;
            size_t next = ordinalItem(clause, item, first, last);
            const int64_t n = last > first ? rewrite::leadingRowCount(clause, first, last - first) : 0;
            if (n > 0 && static_cast<uint64_t>(n) < columns.size()) {
                const std::wstring& name = columns[static_cast<size_t>(n)];
                clause.replace(first, last - first, name);
                next = next - (last - first) + name.size();
            }
            item = next + 1;
        }
        // A whole run gets one blank after it, as the clause always had.
        if (listEnd == runEnd)
            clause += L" ";
        // Only this block's clause: another GROUP BY of the text (a UNION
        // branch, a sub-query in WHERE) numbers the items of its own
        // select list.
        text.replace(clauseAt, listEnd - clauseAt, clause);
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(L"UpdateGroupByInfo", e);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"UpdateGroupByInfo : Exception : [%hs]", e.what());
    }
}

void RegexQueryRewriter::ModifyGroupBy(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyGroupBy");
    static const Pattern selectList =
        compile(L"(SELECT\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=FROM)|[\\s\\S])+)(FROM)", Dialect::Perl, true);
    // The clause ends also where a set operator starts the next branch.
    static const Pattern groupBy = compile(L"(\\s+GROUP BY\\s+)((?=ORDER BY )|(?=WHERE )|(?=FETCH )|(?=HAVING )|"
                                           L"(?=UNION )|(?=INTERSECT )|(?=EXCEPT )|(?=MINUS )|[\\s\\S])+",
                                           Dialect::Perl, false);
    static const Pattern item = compile(kSelectItem, Dialect::Perl, false);
    static const Pattern computed =
        compile(L"(\\{(?>[^}{]*(?R)?)*\\})|([A-Za-z]*\\s*\\((?>[^)(]*(?R)?)*\\))", Dialect::Perl, false);
    static const Pattern leadingSelect = compile(L"^SELECT", Dialect::Perl, true);

    // The clause is looked at first: every expression the select list can
    // give holds a quote, a brace or a parenthesis, so a clause without any
    // (ordinals, plain names) has nothing to replace.
    Match m;
    const size_t clauseAt = searchTopLevel(text, groupBy, m);
    if (clauseAt == std::wstring::npos)
        return;
    std::wstring clause = m.str(0);
    const size_t clauseLength = static_cast<size_t>(m.length());
    if (clause.find_first_of(L"\"({") == std::wstring::npos)
        return;

    // The select list runs to the text's last FROM (any character may come
    // before it): the matcher is given the text up to there only, so that it
    // does not walk the rest and back again.
    const size_t lastFrom = rewrite::lastKeyword(text, L"from", true);
    if (lastFrom == std::wstring::npos)
        return;
    if (!search(text.cbegin(), text.cbegin() + static_cast<std::ptrdiff_t>(lastFrom + 4), selectList, &m))
        return;
    const std::wstring selectPart = m.str(0);

    // Expression -> alias, walked in text order of the expressions.
    std::map<std::wstring, std::wstring> aliases;
    auto at = selectPart.cbegin();
    while (search(at, selectPart.cend(), item, &m) && m[0].second != at) {
        const std::wstring whole = m.str(0);
        if (search(whole, computed)) {
            std::wstring expression = m.str(1);
            if (search(expression, leadingSelect)) {
                expression.erase(0, 6);
                trimBlanks(expression);
            }
            // Only an item with a quoted alias can be grouped by that alias;
            // without one the clause keeps the expression.
            if (!expression.empty() && m[6].matched && m.length(6) > 0)
                aliases[expression] = m.str(6);
        }
        at = m[0].second;
    }

    if (aliases.empty())
        return;
    for (const auto& [expression, alias] : aliases) {
        const size_t pos = clause.find(expression);
        if (pos == std::wstring::npos)
            continue;
        if (pos >= 1 && clause[pos - 1] == L'.')
            continue;
        if (pos >= 2 && clause[pos - 2] == L'"')
            continue;
        clause.replace(pos, expression.size(), alias);
    }
    // Only this block's clause, and literally: a second GROUP BY of the text
    // (a UNION branch, a sub-query in WHERE) belongs to another select list.
    text.replace(clauseAt, clauseLength, clause);
}
