/*
 * Text and block-list helpers for rewriting SQL that quotes its names. One group puts the parser's
 * block records in order by block number and links each sub-query FROM item to the record of its
 * block. The other group searches, cuts and replaces quoted names in statement text. Searches run
 * on a masked copy or consult a map of hidden characters, so words inside literals and comments
 * don't count, while results are cut from the real text by position. Names can carry an invisible
 * mark that keeps later replacements off them until the marks are removed.
 */
#include "statement/tools/PowerBIBlockText.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/tools/SubQueryFlattening.h"

#include <climits>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace powerbi
{

// U+FDD2 is a Unicode noncharacter, reserved for internal use, so ordinary statement text has no
// reason to hold it.
const wchar_t kRewrittenMark = L'\uFDD2';

namespace
{

const Pattern& chainPattern()
{
    // Takes adjoining quoted names as one chain, with dots and digits after each: "o"."Id" =
    // "c"."Id" holds two chains, split at the first blank.
    static const Pattern p = compile(L"((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Ecma, false);
    return p;
}

const Pattern& qualifierPattern()
{
    // The chain is greedy but must leave a dot for the last group, so on "SA"."Orders"."Id" it
    // backs off to "SA"."Orders" and the final name stays outside the match.
    static const Pattern p = compile(L"((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\.)", Dialect::Perl, false);
    return p;
}

// Cuts by position and length because the match was made on a masked copy, whose own characters
// may differ. This needs the copy to be as long as the text. A group that took no part gives an
// empty string.
std::wstring group(const std::wstring& text, const Match& m, int i)
{
    if (!m[i].matched)
        return std::wstring();
    return text.substr(static_cast<size_t>(m.position(i)), static_cast<size_t>(m.length(i)));
}

// The characters no text rule reads: those inside a literal (not its
// quotes) and every character of a comment.
std::vector<bool> hiddenCharacters(const std::wstring& text)
{
    std::vector<bool> hidden(text.size(), false);
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        if (span.run == sqllexis::Run::Comment) {
            std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(span.begin),
                      hidden.begin() + static_cast<std::ptrdiff_t>(span.end), true);
        } else if (span.run == sqllexis::Run::Literal && span.end > span.begin + 1) {
            // For a literal 'abc' spanning 5 to 10, positions 6 to 8 are hidden and the quotes at
            // 5 and 9 stay visible, so a search text that begins with the quote itself is still
            // found.
            const size_t last = std::min(span.end - 1, text.size());
            std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(span.begin + 1),
                      hidden.begin() + static_cast<std::ptrdiff_t>(std::max(last, span.begin + 1)), true);
        }
    }
    return hidden;
}

// The first occurrence of what at or after from that starts in the code or
// in a quoted name (an occurrence starting inside a literal or a comment is
// none); npos when there is none.
size_t findInCode(const std::wstring& text, const std::wstring& what, size_t from, const std::vector<bool>& hidden)
{
    // Only the first character of an occurrence is tested. After a hidden hit the search moves on
    // by one character, so an overlapping occurrence isn't missed.
    for (size_t at = text.find(what, from); at != std::wstring::npos; at = text.find(what, at + 1))
        if (!hidden[at])
            return at;
    return std::wstring::npos;
}

// The pattern's first match on the copy whose literals and comments are
// hidden (quoted names read as they are), its groups read from the text.
bool searchNames(const std::wstring& text, const Pattern& p, Match* m)
{
    const std::wstring& names = sqllexis::keptWithoutLiterals(text);
    return rewrite::search(names, p, m);
}

} // namespace

// Stores each record at its block number less one, so numbers 2, 1 land at positions 1, 0. A
// number outside 1..size falls back to the record's own position. Repeated numbers overwrite one
// another and leave a null slot, which isCompleteBlockList reports. The list borrows its pointers,
// so the descriptions must outlive it.
int addingAllQueryBlockToList(const kssqlparser::QueryBlockInfoList& descriptions, OrderedBlockList& ordered)
{
    KSFUNC(TL_FUNC, "addingAllQueryBlockToList");
    ordered.assign(descriptions.size(), nullptr);
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const int64_t n = descriptions[i]->blockNumber;
        const size_t at = n >= 1 && static_cast<uint64_t>(n) <= descriptions.size() ? static_cast<size_t>(n - 1) : i;
        ordered[at] = descriptions[i].get();
    }
    return setChildID(ordered);
}

namespace
{

// The positions of the records whose blocks stand directly in the FROM list
// of the block at position i (their paths continue its path by one step).
std::vector<int32_t> childPositions(const OrderedBlockList& ordered, size_t i)
{
    std::vector<int32_t> children;
    const std::wstring prefix = ordered[i]->blockPath + L".";
    for (size_t j = i + 1; j < ordered.size(); ++j) {
        const std::wstring& path = ordered[j] ? ordered[j]->blockPath : std::wstring();
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path.find(L'.', prefix.size()) == std::wstring::npos)
            children.push_back(static_cast<int32_t>(j));
    }
    return children;
}

} // namespace

// Fills childBlockIndex with zero-based positions in the ordered list and returns the last
// position, or 0 for a list of at most one record. The last record is not visited as a parent,
// because children are looked for only after their parent.
int setChildID(OrderedBlockList& ordered)
{
    KSFUNC(TL_FUNC, "setChildID");
    if (ordered.size() <= 1)
        return 0;
    // Position of the last child handed out, carried from block to block so that the estimate
    // below can step over it.
    int32_t c = 0;
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        kssqlparser::QueryBlockInfo* block = ordered[i];
        if (!block)
            continue;
        size_t subQueries = 0;
        for (const kssqlparser::FromItemInfo& item : block->fromItems)
            subQueries += item.isSubQuery ? 1 : 0;
        // The block paths tell which record each sub-query item holds; the
        // count estimate is only the fall-back for paths that do not (a FROM
        // item holding a set of blocks).
        const std::vector<int32_t> children = childPositions(ordered, i);
        // Equal counts let the sub-query items and the child records be paired in order, the first
        // item with the first child.
        if (children.size() == subQueries) {
            size_t next = 0;
            for (kssqlparser::FromItemInfo& item : block->fromItems)
                if (item.isSubQuery)
                    item.childBlockIndex = children[next++];
            if (!children.empty())
                c = children.back();
        } else if (block->fromItems.size() >= 2) {
            // Counts on from the block's own position, skipping the child last given out: with i =
            // 1, c = 2 and two sub-queries, the items get 3 and 4, and c becomes 4.
            int32_t k = static_cast<int32_t>(i);
            for (kssqlparser::FromItemInfo& item : block->fromItems) {
                if (!item.isSubQuery)
                    continue;
                ++k;
                if (k == c)
                    ++k;
                item.childBlockIndex = k;
            }
            c = k;
        } else {
            for (kssqlparser::FromItemInfo& item : block->fromItems)
                if (item.isSubQuery)
                    item.childBlockIndex = static_cast<int32_t>(i + 1);
        }
    }
    return static_cast<int>(ordered.size() - 1);
}

// True when position i holds block number i + 1 throughout, which also makes an empty list
// complete.
bool isCompleteBlockList(const OrderedBlockList& ordered)
{
    for (size_t i = 0; i < ordered.size(); ++i)
        if (!ordered[i] || ordered[i]->blockNumber != static_cast<int64_t>(i + 1))
            return false;
    return true;
}

std::vector<int> getBlockNumbersFromPath(const std::wstring& path)
{
    std::vector<int> numbers;
    for (const std::wstring& segment : splitString(path, L'.')) {
        // At most nine digits are accepted, which keeps std::stoi within the range of a 32-bit
        // int.
        const std::wstring digits = segment.size() > 3 && segment.compare(0, 3, L"QB@") == 0 ? segment.substr(3) : L"";
        if (digits.empty() || !isDigits(digits) || digits.size() > 9)
            return {};
        numbers.insert(numbers.begin(), std::stoi(digits));
    }
    return numbers;
}

// One pass from left to right over the unchanged input, so the hidden map stays valid and inserted
// text is not searched again, even when it contains the search text. Replacing aa by b in aaa
// gives ba.
std::wstring replaced(std::wstring text, const std::wstring& what, const std::wstring& with)
{
    if (what.empty() || text.find(what) == std::wstring::npos)
        return text;
    const std::vector<bool> hidden = hiddenCharacters(text);
    std::wstring out;
    size_t copied = 0;
    for (size_t at = findInCode(text, what, 0, hidden); at != std::wstring::npos;
         at = findInCode(text, what, copied, hidden)) {
        out.append(text, copied, at - copied);
        out += with;
        copied = at + what.size();
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

std::wstring replacedFirst(std::wstring text, const std::wstring& what, const std::wstring& with)
{
    if (what.empty() || text.find(what) == std::wstring::npos)
        return text;
    const size_t at = findInCode(text, what, 0, hiddenCharacters(text));
    if (at != std::wstring::npos)
        text.replace(at, what.size(), with);
    return text;
}

std::wstring removed(std::wstring text, const std::wstring& what)
{
    return replaced(std::move(text), what, L"");
}

bool contains(const std::wstring& text, const std::wstring& part)
{
    // Answers both early cases at once: an empty part counts as contained, a part found nowhere
    // does not.
    if (part.empty() || text.find(part) == std::wstring::npos)
        return part.empty();
    return findInCode(text, part, 0, hiddenCharacters(text)) != std::wstring::npos;
}

std::wstring trimmed(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// The mark goes in after the first character, normally the opening quote, so a later search for
// the plain quoted name no longer matches this one. Call removeMarks before the text is used as
// SQL.
std::wstring marked(const std::wstring& name)
{
    if (name.empty())
        return name;
    return name.substr(0, 1) + kRewrittenMark + name.substr(1);
}

void removeMarks(std::wstring& text)
{
    text.erase(std::remove(text.begin(), text.end(), kRewrittenMark), text.end());
}

bool holdsMark(const std::wstring& text)
{
    return text.find(kRewrittenMark) != std::wstring::npos;
}

std::vector<std::wstring> quotedChains(const std::wstring& text)
{
    std::vector<std::wstring> chains;
    if (text.find(L'"') == std::wstring::npos)
        return chains;
    // Names only: a quote inside a literal or a comment opens none.
    const std::wstring names = sqllexis::withoutLiterals(text);
    // Each match position is relative to the current start, hence the added offset. The chain is
    // then cut from the original text, and the step of at least one character guarantees progress.
    auto at = names.cbegin();
    Match m;
    while (at != names.cend() && rewrite::search(at, names.cend(), chainPattern(), &m)) {
        const size_t start = static_cast<size_t>(at - names.cbegin() + m.position(static_cast<int>(0)));
        chains.push_back(text.substr(start, static_cast<size_t>(m.length(0))));
        at += m.position(static_cast<int>(0)) + std::max<std::ptrdiff_t>(m.length(0), 1);
    }
    return chains;
}

// Gives the name with its quotes: "SA"."Orders"."Id" yields "Id". Dots or digits after the closing
// quote are dropped.
std::wstring lastQuotedName(const std::wstring& chain)
{
    const size_t close = chain.find_last_of(L'"');
    // A lone quote at position 0 has no partner, and close - 1 would wrap round to a search of the
    // whole string.
    if (close == std::wstring::npos || close == 0)
        return std::wstring();
    const size_t open = chain.find_last_of(L'"', close - 1);
    if (open == std::wstring::npos)
        return std::wstring();
    return chain.substr(open, close - open + 1);
}

bool containsGeneratedName(const std::wstring& text)
{
    // The whole name must be C and digits: "C1" matches, "Cost1" does not.
    static const Pattern p = compile(L"(\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    Match m;
    return text.find(L'"') != std::wstring::npos && searchNames(text, p, &m);
}

bool startsWithGeneratedName(const std::wstring& text)
{
    static const Pattern p = compile(L"(^\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    Match m;
    return text.find(L'"') != std::wstring::npos && searchNames(text, p, &m);
}

// For "SA"."Orders"."Id", whole receives "SA"."Orders". with its dot and name the same without it.
// Both stay untouched when nothing is found.
bool findQualifier(const std::wstring& text, std::wstring& whole, std::wstring& name)
{
    Match m;
    if (text.find(L'"') == std::wstring::npos || !searchNames(text, qualifierPattern(), &m))
        return false;
    whole = group(text, m, 0);
    name = group(text, m, 1);
    return true;
}

std::wstring withoutQualifiers(const std::wstring& text)
{
    return rewrite::replaceAllOutsideLiterals(text, qualifierPattern(), L"");
}

// Starts at the first dot directly followed by a quoted name, so "SA"."Orders"."Id" yields
// "Orders"."Id". The output is set only on success.
bool findAfterDot(const std::wstring& text, std::wstring& chain)
{
    static const Pattern p = compile(L"(\\.)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Perl, false);
    Match m;
    if (text.find(L'"') == std::wstring::npos || !searchNames(text, p, &m))
        return false;
    chain = group(text, m, 2);
    return true;
}

bool holdsBracketedGroup(const std::wstring& text)
{
    // The pattern calls itself for nested brackets, and the atomic groups limit backtracking when
    // a bracket is never closed.
    static const Pattern p = compile(L"(\\{(?>[^}{]*(?R)?)*\\})|(\\((?>[^)(]*(?R)?)*\\))", Dialect::Perl, false);
    // Brackets of the code only: one inside a literal, a name or a comment
    // is no group.
    return rewrite::search(sqllexis::keptCodeOnly(text), p);
}

// The separator depends on what is already written, so leading empty texts add none: an empty text
// and a give just a, but a, an empty text and b keep two separators.
std::wstring joined(const std::vector<std::wstring>& texts, const std::wstring& separator)
{
    std::wstring out;
    for (const std::wstring& text : texts)
        out += (out.empty() ? L"" : separator) + text;
    return out;
}

// Parentheses keep an OR within its own condition. Two conditions a and b give " (a) AND  (b)",
// with a leading blank, and an empty list gives an empty string.
std::wstring conditionList(const std::vector<std::wstring>& conditions)
{
    std::wstring out;
    for (const std::wstring& condition : conditions)
        out += (out.empty() ? L" (" : L" AND  (") + condition + L")";
    return out;
}

std::wstring outerGroupBy(const std::wstring& blockSql)
{
    if (blockSql.empty())
        return std::wstring();
    // The block's own GROUP BY, whole: a sub-query's, or the words in a
    // literal or a comment, are not the block's.
    const std::vector<queryblocks::Block> blocks = queryblocks::read(blockSql);
    if (blocks.empty() || !blocks[0].groupBy.present())
        return std::wstring();
    return trimmed(queryblocks::textOf(blockSql, blocks[0].groupBy));
}

} // namespace powerbi
