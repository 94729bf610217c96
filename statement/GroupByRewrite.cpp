// GROUP BY rewriting of one query block: ordinals replaced by the select
// items they number, and computed expressions by their select-list aliases.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/QueryBlocks.h"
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
        rewrite::replaceGroupByOrdinals(text);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"UpdateGroupByInfo : Exception : [%hs]", e.what());
    }
}

namespace rewrite
{

bool replaceGroupByOrdinals(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"group", true))
        return false;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    struct Edit {
        size_t at, length;
        std::wstring with;
    };
    std::vector<Edit> edits;
    for (const queryblocks::Block& block : blocks) {
        if (block.groupByItems.empty() || block.selectItems.empty())
            continue;
        // Each entry that is an ordinal alone: the n-th item of this block's
        // own select list (constants counted), by its alias when it has one,
        // else the whole expression. A constant groups nothing and goes.
        std::vector<Edit> own;
        size_t kept = 0;
        for (const queryblocks::Range& entry : block.groupByItems) {
            const std::wstring digits = queryblocks::textOf(text, entry);
            const bool ordinal = isDigits(digits) && digits.size() <= 9;
            const size_t n = ordinal ? static_cast<size_t>(std::stoul(digits)) : 0;
            if (n < 1 || n > block.selectItems.size()) {
                ++kept;
                continue;
            }
            const queryblocks::Range& item = block.selectItems[n - 1];
            if (queryblocks::isConstantItem(text, item)) {
                own.push_back({entry.begin, entry.size(), std::wstring()});
                continue;
            }
            ++kept;
            const queryblocks::Range alias = queryblocks::itemAlias(text, item);
            std::wstring with;
            if (alias.present()) {
                with = queryblocks::textOf(text, alias);
            } else {
                with = queryblocks::textOf(text, item);
            }
            own.push_back({entry.begin, entry.size(), with});
        }
        if (own.empty())
            continue;
        if (kept == 0) {
            // Every entry was a constant: the block groups by nothing.
            size_t begin = block.groupBy.begin;
            while (begin > 0 && isWhiteSpaceChar(text[begin - 1]))
                --begin;
            edits.push_back({begin, block.groupBy.end - begin, std::wstring()});
            continue;
        }
        // A dropped entry takes the comma that joins it to the list with it.
        for (Edit& e : own) {
            if (!e.with.empty())
                continue;
            size_t after = e.at + e.length;
            while (after < text.size() && isWhiteSpaceChar(text[after]))
                ++after;
            if (after < block.groupBy.end && text[after] == L',') {
                e.length = after + 1 - e.at;
                continue;
            }
            size_t before = e.at;
            while (before > block.groupBy.begin && isWhiteSpaceChar(text[before - 1]))
                --before;
            if (before > block.groupBy.begin && text[before - 1] == L',')
                e.length += e.at - (before - 1), e.at = before - 1;
        }
        edits.insert(edits.end(), own.begin(), own.end());
    }
    if (edits.empty())
        return false;
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    size_t limit = std::wstring::npos;
    for (const Edit& e : edits) {
        if (e.at + e.length > limit)
            continue; // overlapping (never for well-formed lists)
        text.replace(e.at, e.length, e.with);
        limit = e.at;
    }
    return true;
}

} // namespace rewrite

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

    // The select list of the block the clause stands in, up to its own FROM:
    // a FROM of a sub-query in its WHERE is another block's.
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    const queryblocks::Block& block = blocks[static_cast<size_t>(queryblocks::blockAt(blocks, clauseAt + 1))];
    if (block.select == std::wstring::npos || !block.from.present())
        return;
    const size_t ownFrom = block.from.begin;
    if (!search(text.cbegin() + static_cast<std::ptrdiff_t>(block.select),
                text.cbegin() + static_cast<std::ptrdiff_t>(ownFrom + 4), selectList, &m))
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
