/*
 * Turns a statement's row limits and groupings into a form for the BI server: TOP and LIMIT become
 * FETCH FIRST or a row cap handed back to the caller, and a GROUP BY goes where the rows' grain
 * survives without it. The rules read the query blocks, collect edits against the unchanged text
 * and apply them together at the end, so block offsets stay valid meanwhile. In row counts 0 means
 * no limit and kNoRows a limit of zero rows. A statement whose meaning cannot be kept ends in
 * RefusedStatement, and failStep turns a step's other failures into the same exception.
 */
#include "statement/rules/RewriteSupport.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/QueryBlocks.h"

#include <algorithm>
#include <climits>
#include <cwctype>
#include <utility>
#include <vector>

namespace rewrite
{

namespace
{

// Walks text from `from` outside '...' literals, "..." names and comments, keeping the
// parenthesis depth (counting the character at hand); the first index at
// which stop(index, depth) holds, or npos.
template <class Stop> size_t walkOutsideQuotes(const std::wstring& text, size_t from, int depth, Stop stop)
{
    for (size_t i = from; i < text.size(); ++i) {
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i) {
            // The quoted run or comment reaches the end of the text, so no character is left to
            // test.
            if (skipped >= text.size())
                return std::wstring::npos;
            // skipped is the first index after the run; the loop's increment brings i there.
            i = skipped - 1;
            continue;
        }
        const wchar_t c = text[i];
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        // The depth already includes this character: at a closing parenthesis, stop sees the depth
        // outside it.
        if (stop(i, depth))
            return i;
    }
    return std::wstring::npos;
}

} // namespace

// The walk starts at depth 1 because from stands after the opening parenthesis. In "a(b)c)" from 0
// the depth is 2 at index 1, 1 at index 3 and 0 at index 5, which is returned; npos when the
// parenthesis stays open.
size_t findClosingParen(const std::wstring& text, size_t from)
{
    return walkOutsideQuotes(text, from, 1, [&](size_t i, int depth) { return text[i] == L')' && depth < 1; });
}

// Gives the depth just before pos, as the character at pos is not counted. In "(a)" position 0
// gives 0, and positions 1 and 2 both give 1. A pos past the end gives the depth at the end of the
// text.
int parenDepthAt(const std::wstring& text, size_t pos)
{
    int at = 0;
    walkOutsideQuotes(text, 0, 0, [&](size_t i, int depth) {
        if (i >= pos)
            return true;
        at = depth;
        return false;
    });
    return at;
}

// Returns the outermost block's count: 0 when it has no TOP this rule takes, kNoRows for TOP 0.
// With outerFetchFirst false that limit is removed from the text and lives on only in the return
// value, so the caller has to apply it. Limits of the other blocks are written into the text in
// both cases.
int64_t rewriteTopClauses(std::wstring& text, const Pattern& top, bool outerFetchFirst)
{
    (void)top; // the clauses are read from the query blocks
    // The shared pointer must outlive blocks, which refers into the list it holds.
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    int64_t outer = 0;
    std::vector<queryblocks::TextEdit> edits;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        if (!block.top.present() || block.select == queryblocks::npos)
            continue;
        // TOP n of a whole number: "TOP 5.5" or "TOP 5e1" is no row count
        // this rule knows, and reaches the server as written.
        const queryblocks::Range& n = block.topCount;
        if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(n.begin),
                         text.begin() + static_cast<std::ptrdiff_t>(n.end),
                         [](wchar_t c) { return c >= L'0' && c <= L'9'; }) ||
            (n.end < text.size() && text[n.end] == L'.'))
            continue;
        const int64_t count = leadingRowCount(text, n.begin, n.size());
        const std::wstring fetch = L" FETCH FIRST " + std::to_wstring(count) + L" ROWS ONLY";
        // A branch without brackets cannot just get a FETCH at its end, which would limit the
        // whole set operation. It becomes "(select a FROM t FETCH FIRST 3 ROWS ONLY) UNION ...".
        const bool bareBranch = block.place == queryblocks::Place::SetBranch && !block.brackets.present();
        // "SELECT TOP n" becomes "select " (a DISTINCT between them stays).
        size_t afterSelect = block.select + 6;
        while (afterSelect < block.top.begin && isWhiteSpaceChar(text[afterSelect]))
            ++afterSelect;
        const std::wstring head = bareBranch ? L"(select " : L"select ";
        // Only blanks stand between SELECT and TOP, so one edit replaces both words. Otherwise a
        // word such as DISTINCT stands there, and only the TOP clause may go.
        if (afterSelect == block.top.begin) {
            edits.push_back({block.select, block.top.end - block.select, head});
        } else {
            if (bareBranch)
                edits.push_back({block.select, 0, L"("});
            // The blanks after the count go too: "SELECT DISTINCT TOP 5 a" becomes "SELECT
            // DISTINCT a".
            size_t end = block.top.end;
            while (end < block.text.end && isWhiteSpaceChar(text[end]))
                ++end;
            edits.push_back({block.top.begin, end - block.top.begin, L""});
        }
        if (bareBranch) {
            // One branch of a set operation: its limit is that branch's, kept
            // inside the branch in parentheses.
            edits.push_back({block.text.end, 0, fetch + L")"});
            continue;
        }
        if (queryblocks::isOutermost(blocks, static_cast<int>(i))) {
            // TOP 0 needs its own value, because a plain 0 tells the caller that there is no
            // limit.
            outer = count == 0 ? kNoRows : count;
            if (!outerFetchFirst)
                continue;
            // After the statement's code: a comment that ends the text
            // stays after it.
            const size_t codeEnd = block.brackets.present() ? block.brackets.end : block.text.end;
            // When only blanks follow the code, the clause goes to the very end of the text; when
            // anything else follows, it goes directly after the code.
            size_t rest = codeEnd;
            while (rest < text.size() && isWhiteSpaceChar(text[rest]))
                ++rest;
            edits.push_back({rest == text.size() ? text.size() : codeEnd, 0, fetch});
            continue;
        }
        // A block in parentheses (a derived table, an IN, EXISTS or scalar
        // sub-query, a WITH body, a bracketed branch): its FETCH FIRST goes
        // before its closing parenthesis.
        size_t close = block.brackets.present() ? block.brackets.end - 1 : block.text.end;
        if (!block.brackets.present())
            while (close < text.size() && isWhiteSpaceChar(text[close]))
                ++close;
        if (close < text.size() && text[close] == L')')
            edits.push_back({close, 0, fetch + L" "});
        else
            edits.push_back({block.text.end, 0, fetch}); // left open: at its end
    }
    // All edits carry offsets into the text as it was read, so none may be applied before the loop
    // is done.
    queryblocks::applyEdits(text, std::move(edits));
    return outer;
}

// Touches only a statement whose first block belongs to a set operation; any other text is left as
// it is. The keyword check comes first because it costs less than reading the blocks.
void limitBranchTops(std::wstring& text)
{
    if (!holdsKeyword(text, L"top", true))
        return;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    if (kept->empty() || !kept->front().setOperation)
        return;
    static const Pattern top = compile(kTopClause, Dialect::Perl, true);
    rewriteTopClauses(text, top, false);
}

// The derived table arrives as a text of its own, so its block is the outermost one and the TOP
// and LIMIT rules hand its limit back instead of writing it. It is then appended here: "SELECT a
// FROM t LIMIT 5" ends in "FETCH FIRST 5 ROWS ONLY", and 5 is returned.
int64_t limitDerivedTable(std::wstring& text, const Pattern& top, const Pattern& limit)
{
    int64_t n = holdsKeyword(text, L"top", true) ? rewriteTopClauses(text, top, false) : 0;
    int64_t limited = 0;
    // limited stays 0 when only an OFFSET was rewritten or the LIMIT's count is no number; the
    // TOP's count then stands.
    if (rewriteLimitClauses(text, limit, limited) && limited != 0)
        n = limited;
    if (n == 0)
        return 0;
    if (n == kNoRows)
        n = 0; // no row of the derived table: FETCH FIRST 0 ROWS ONLY
    static const Pattern fetch = compile(L"\\bFETCH\\s+FIRST\\b", Dialect::Ecma, true);
    Match m;
    // m's position is worked out from iterators into this copy, so it has to live until the depth
    // check is done.
    std::wstring masked;
    if (holdsKeyword(text, L"fetch", true) && searchOutsideQuotes(text, fetch, &m, &masked) &&
        parenDepthAt(text, static_cast<size_t>(m.position(static_cast<int>(0)))) == 0)
        return n; // the block carries its own FETCH FIRST already
    text += L" FETCH FIRST " + std::to_wstring(n) + L" ROWS ONLY";
    return n;
}

// Hands the matches to found from left to right, at most `most` of them, and stops with true as
// soon as found returns true. Positions in m count from base, so group k starts at base +
// m.position(k) in the text; offset is already the place of the whole match.
bool eachMatchOutsideQuotes(const std::wstring& text, const Pattern& p,
                            const std::function<bool(size_t offset, size_t base, const Match& m)>& found, int most)
{
    const std::wstring masked = maskQuoted(text);
    Match m;
    size_t at = 0;
    for (int guard = 0; guard < most && at < masked.size() &&
                        search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), p, &m);
         ++guard) {
        const size_t offset = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        if (found(offset, at, m))
            return true;
        // An empty match still moves on by one character; otherwise the next search would find the
        // same place again.
        at = offset + std::max<size_t>(1, static_cast<size_t>(m.length(static_cast<int>(0))));
    }
    return false;
}

// Joins n with the count of the statement's own FETCH FIRST or FETCH NEXT and leaves the text
// alone. With FETCH FIRST 20 ROWS ONLY, n = 100 gives 20 and n = 0 (no limit) gives 20 as well.
int64_t withOuterFetchFirst(const std::wstring& text, int64_t n)
{
    if (!holdsKeyword(text, L"fetch", true))
        return n;
    // The statement's own FETCH only: one of a set operation's branch
    // limits that branch.
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    if (blocks.empty() || !blocks[0].fetch.present())
        return n;
    const size_t own = blocks[0].fetch.begin;
    static const Pattern fetch =
        compile(L"\\bFETCH\\s+(FIRST|NEXT)\\s+(\\d+)\\s+ROWS?\\s+ONLY\\b", Dialect::Ecma, true);
    eachMatchOutsideQuotes(
        text, fetch,
        [&](size_t offset, size_t base, const Match& m) {
            // Only the match at the place where the block reader saw the statement's own clause
            // counts; a FETCH of a sub-query starts elsewhere.
            if (offset != own)
                return false;
            const int64_t count =
                leadingRowCount(text, base + static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)));
            // FETCH FIRST 0 asks for no rows, which smallerRowLimit would otherwise take as no
            // limit.
            n = smallerRowLimit(n, count == 0 ? kNoRows : count);
            return false;
        },
        64);
    return n;
}

const wchar_t* const kReportOrderMessage =
    L"The query's ORDER BY cannot be kept on the report: it may order only by columns or aliases of the query's "
    L"select list. The query was not sent, because the server would return its rows in another order.";
const wchar_t* const kReportColumnsMessage =
    L"The outer query's columns cannot be kept on the report: it selects other columns (a part of them, in another "
    L"order, or expressions over them) than the sub-query it reads. The query was not sent, because the server would "
    L"return other columns than those asked for.";

// The base class is initialised first, so what() gets its UTF-8 text before the message is moved
// into message_.
RefusedStatement::RefusedStatement(std::wstring message)
    : std::runtime_error(wideToUtf8Lenient(message)), message_(std::move(message))
{
}

// The four keyword scans spare most statements the reading of their blocks. A hit proves nothing
// yet, since the word may stand in a literal or a name.
bool holdsNestedRowLimit(const std::wstring& text)
{
    if (!holdsKeyword(text, L"top", true) && !holdsKeyword(text, L"limit", true) &&
        !holdsKeyword(text, L"fetch", true) && !holdsKeyword(text, L"offset", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    // Starts at 1 because block 0 is the statement's own, and its limit is not a nested one.
    for (size_t i = 1; i < blocks.size(); ++i) {
        const queryblocks::Block& b = blocks[i];
        if (b.top.present() || b.limit.present() || b.fetch.present() || b.offset.present())
            return true;
    }
    return false;
}

// An inner double quote is doubled, as SQL asks: a"b becomes "a""b".
std::wstring quotedIdentifier(const std::wstring& name)
{
    std::wstring out = L"\"";
    for (wchar_t c : name) {
        if (c == L'"')
            out += L'"';
        out += c;
    }
    return out + L"\"";
}

// Compares exactly, in upper case and with a single blank, so "order by" is not found. An ORDER BY
// inside parentheses, quotes or a comment is passed over; npos when there is none.
size_t findTopLevelOrderBy(const std::wstring& text)
{
    static const std::wstring kOrderBy = L"ORDER BY";
    return walkOutsideQuotes(
        text, 0, 0, [&](size_t i, int depth) { return depth == 0 && text.compare(i, kOrderBy.size(), kOrderBy) == 0; });
}

// Reads digits up to the first other character, and gives 0 when there are none: "25 x" gives 25.
int64_t leadingRowCount(const std::wstring& text, size_t pos, size_t count)
{
    // npos is handled apart because pos + npos would wrap around.
    const size_t end = count == std::wstring::npos ? text.size() : std::min(text.size(), pos + count);
    int64_t value = 0;
    for (size_t i = pos; i < end && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // "3000000000" reaches this at its last digit and gives 2147483647. Clamping in each round
        // also keeps the next multiplication by ten far inside 64 bits.
        if (value > INT32_MAX)
            value = INT32_MAX; // stays clamped: later digits only grow it
    }
    return value;
}

// The look-ahead bars word characters as well as the point, so that backtracking cannot settle for
// fewer digits: in "TOP 55.5" the shorter match "5" is followed by another digit and fails too.
const wchar_t* const kTopClause = L"\\b(SELECT\\s+TOP\\s+)(\\d+)(?![\\w.])";
// The third group takes a whole number, a quoted name or a word that does not begin with a digit,
// so a LIMIT with something other than a number is matched as well.
const wchar_t* const kLimitClause = L"\\b(LIMIT)(\\s+)(\\d+(?![\\w.])|\"[^\"]*\"|[^\\W\\d]\\w*)";

// Returns the index after the number that starts at pos, or pos itself when no number starts
// there. From 0, "12.5e3" gives 6, ".5" and "5." give 2, and a lone "." gives 0.
size_t numericLiteralEnd(const std::wstring& text, size_t pos)
{
    auto digitsEnd = [&](size_t i) {
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9')
            ++i;
        return i;
    };
    size_t end = digitsEnd(pos);
    const bool whole = end > pos;
    if (end < text.size() && text[end] == L'.') {
        const size_t fraction = digitsEnd(end + 1);
        if (!whole && fraction == end + 1)
            return pos; // a lone point
        end = fraction;
    } else if (!whole) {
        return pos;
    }
    if (end < text.size() && (text[end] == L'e' || text[end] == L'E')) {
        size_t i = end + 1;
        if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
            ++i;
        const size_t exponent = digitsEnd(i);
        // An "e" without digits after it is not part of the number: "12e" and "12e+" both end at
        // 2.
        if (exponent > i)
            end = exponent;
    }
    return end;
}

// Tells how much of the ordinal list in [from, to) stands on its own. In "1, 2+x" with to = 4 the
// "+" makes the last item an expression, so the result is 2, just after the comma; in "1, 2
// HAVING" with to = 5 the whole list counts.
size_t wholeOrdinalListEnd(const std::wstring& text, size_t from, size_t to)
{
    size_t lastItem = from;
    for (size_t i = from; i < to; ++i)
        if (text[i] == L',')
            lastItem = i + 1;
    size_t digits = lastItem;
    while (digits < to && isWhiteSpaceChar(text[digits]))
        ++digits;
    if (digits == to)
        return to; // nothing after the last comma
    if (to == text.size() || text[to] == L')' || text[to] == L';')
        return to;
    // A word after a blank is the next clause (ORDER BY, HAVING, UNION ...);
    // anything else continues the last item.
    const wchar_t next = text[to];
    const bool word = (next >= L'a' && next <= L'z') || (next >= L'A' && next <= L'Z') || next == L'_';
    // The blank decides: in "1, 2e3" the letter follows the digit directly and continues the
    // number, so the item is not whole. The list is not empty here, so to - 1 is a valid index.
    if (word && isWhiteSpaceChar(text[to - 1]))
        return to;
    return lastItem;
}

// The two special values come before the comparison: kNoRows wins over everything, and 0 gives way
// to the other limit. So (0, 20) and (100, 20) both give 20.
int64_t smallerRowLimit(int64_t a, int64_t b)
{
    if (a == kNoRows || b == kNoRows)
        return kNoRows;
    if (a == 0)
        return b;
    if (b == 0)
        return a;
    return std::min(a, b);
}

namespace
{

// The count at r is a whole number standing alone ("1e3", "2.5" are no row
// counts: see the note on numbers).
bool isWholeCount(const std::wstring& text, const queryblocks::Range& r)
{
    // A range may hold only the digits of a longer number. For "1e3" with the range on "1" the
    // literal ends two characters later, and the count is turned down.
    return r.present() && text[r.begin] >= L'0' && text[r.begin] <= L'9' && isDigits(queryblocks::textOf(text, r)) &&
           numericLiteralEnd(text, r.begin) == r.end;
}

// End of OFFSET m [ROW|ROWS] whose count is at count.
size_t offsetClauseEnd(const std::wstring& text, const queryblocks::Range& count)
{
    size_t i = count.end;
    while (i < text.size() && isWhiteSpaceChar(text[i]))
        ++i;
    size_t e = i;
    while (e < text.size() && sqllexis::isWordChar(text[e]))
        ++e;
    const std::wstring word = asciiUpper(text.substr(i, e - i));
    return word == L"ROW" || word == L"ROWS" ? e : count.end;
}

} // namespace

// Takes LIMIT and OFFSET out of each block that has a usable one. Block 0 hands its LIMIT back in
// n, while other blocks get a FETCH in the text: "LIMIT 5, 10" in a sub-query becomes "OFFSET 5
// ROWS FETCH NEXT 10 ROWS ONLY", and in block 0 "OFFSET 5 ROWS" with n = 10. False, with text and
// n untouched, when no block has such a clause.
bool rewriteLimitClauses(std::wstring& text, const Pattern&, int64_t& n)
{
    if (!holdsKeyword(text, L"limit", true) && !holdsKeyword(text, L"offset", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    std::vector<queryblocks::TextEdit> edits;
    bool found = false;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        // A LIMIT without its count is no clause this rule knows; a number
        // going on past its digits is no row count: such a clause reaches
        // the server as written, and so does an OFFSET whose count is not a
        // whole number (the server says what it makes of it).
        bool limit = block.limit.present() && block.limitCount.present();
        const bool digitFirst = limit && text[block.limitCount.begin] >= L'0' && text[block.limitCount.begin] <= L'9';
        const bool number = digitFirst && isWholeCount(text, block.limitCount);
        if (digitFirst && !number)
            limit = false;
        if (limit && block.limitOffsetCount.present() && !isWholeCount(text, block.limitOffsetCount))
            limit = false;
        const bool offset = block.offset.present() && isWholeCount(text, block.offsetCount);
        if (!limit && !offset)
            continue;
        found = true;
        // A count that is a name or other non-number gives 0; in block 0 this leaves n at no
        // limit.
        const int64_t count = number ? leadingRowCount(text, block.limitCount.begin, block.limitCount.size()) : 0;
        // The rows skipped: OFFSET m, or the m of LIMIT m, n.
        std::wstring skipped;
        if (offset)
            skipped = queryblocks::textOf(text, block.offsetCount);
        else if (limit && block.limitOffsetCount.present())
            skipped = queryblocks::textOf(text, block.limitOffsetCount);
        // The block's row clauses in the server's dialect: OFFSET m ROWS
        // (the server skips the rows), then this block's FETCH.
        std::wstring clause = skipped.empty() ? std::wstring() : L"OFFSET " + skipped + L" ROWS";
        if (i == 0) {
            // The statement's own limit is the driver's row cap.
            if (limit)
                n = number && count == 0 ? kNoRows : count;
        } else if (limit && number && !block.fetch.present()) {
            clause += std::wstring(clause.empty() ? L"" : L" ") + (skipped.empty() ? L"FETCH FIRST " : L"FETCH NEXT ") +
                      std::to_wstring(count) + L" ROWS ONLY";
        }
        // What goes: the LIMIT clause and the OFFSET clause.
        std::vector<queryblocks::TextEdit> removed;
        if (limit)
            removed.push_back({block.limit.begin, block.limitCount.end - block.limit.begin, L" "});
        if (offset)
            removed.push_back(
                {block.offset.begin, offsetClauseEnd(text, block.offsetCount) - block.offset.begin, L" "});
        // OFFSET may stand before LIMIT, and the clause written below must take the place of
        // whichever comes first.
        std::sort(removed.begin(), removed.end(),
                  [](const queryblocks::TextEdit& a, const queryblocks::TextEdit& b) { return a.at < b.at; });
        size_t replaced = 0; // the removed clauses before it become the written one
        if (!clause.empty()) {
            if (block.fetch.present() && block.fetch.begin < removed.front().at) {
                // The block's FETCH comes first: the OFFSET goes before it.
                edits.push_back({block.fetch.begin, 0, clause + L" "});
            } else {
                removed.front().with = clause;
                replaced = 1;
            }
            // The others go with the blanks before them.
            for (size_t k = replaced; k < removed.size(); ++k) {
                queryblocks::TextEdit& e = removed[k];
                // Widening to the left takes the blanks along, so that removing the second clause
                // leaves no gap. The widened edit still ends where its clause ended.
                while (e.at > 0 && isWhiteSpaceChar(text[e.at - 1]))
                    --e.at, ++e.length;
                e.with.clear();
            }
        }
        edits.insert(edits.end(), removed.begin(), removed.end());
        if (i != 0 && !clause.empty() && block.place == queryblocks::Place::SetBranch && !block.brackets.present()) {
            // A bare branch: in brackets, so that its rows clauses stay its own.
            edits.push_back({block.text.begin, 0, L"("});
            edits.push_back({block.text.end, 0, L")"});
        }
    }
    if (!found)
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

// Asks only for the bare word outside quotes and comments, without reading the blocks, so an
// unquoted column called limit counts too.
bool holdsRowClauseWord(const std::wstring& text)
{
    if (!holdsKeyword(text, L"limit", true) && !holdsKeyword(text, L"offset", true) &&
        !holdsKeyword(text, L"fetch", true))
        return false;
    static const Pattern words = compile(L"\\b(LIMIT|OFFSET|FETCH)\\b", Dialect::Ecma, true);
    return searchOutsideQuotes(text, words);
}

// Looks at all blocks, so a GROUP BY in a sub-query counts as well.
bool holdsGroupBy(const std::wstring& text)
{
    if (!holdsKeyword(text, L"group", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    return std::any_of(kept->begin(), kept->end(), [](const queryblocks::Block& b) { return b.groupBy.present(); });
}

// The counterpart of holdsNestedRowLimit: only block 0 counts, and a limit inside a sub-query does
// not.
bool limitsItsRows(const std::wstring& text)
{
    if (!holdsKeyword(text, L"top", true) && !holdsKeyword(text, L"limit", true) &&
        !holdsKeyword(text, L"fetch", true) && !holdsKeyword(text, L"offset", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    return !blocks.empty() && (blocks[0].top.present() || blocks[0].limit.present() || blocks[0].fetch.present() ||
                               blocks[0].offset.present());
}

// Gives a form for comparing two pieces of SQL, not for sending: comments and the blanks in code
// go, and ASCII letters in code become upper case, while quoted runs stay as they are. For
// example, a + "b c" becomes A+"b c".
std::wstring comparable(const std::wstring& text)
{
    std::wstring out;
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        if (span.run == sqllexis::Run::Comment)
            continue;
        for (size_t i = span.begin; i < span.end; ++i) {
            const wchar_t c = text[i];
            if (span.run != sqllexis::Run::Code)
                out += c;
            else if (!isWhiteSpaceChar(c))
                out += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
        }
    }
    return out;
}

const wchar_t* const kGroupByGrainMessage =
    L"The server refused the query's GROUP BY, and the query cannot be sent without it: its GROUP BY does not list "
    L"exactly the select list's columns that are no aggregate, or a HAVING condition needs it, so the server would "
    L"group the rows otherwise. The query was not sent again.";

namespace
{

// The edits that take a block's GROUP BY away (the blanks before it with
// it), DISTINCT in its place where it made the rows distinct.
void dropGrouping(const std::wstring& text, const queryblocks::Block& block, std::vector<queryblocks::TextEdit>& edits)
{
    size_t begin = block.groupBy.begin;
    while (begin > 0 && isWhiteSpaceChar(text[begin - 1]))
        --begin;
    edits.push_back({begin, block.groupBy.end - begin, std::wstring()});
    keepRowsDistinctWithoutGrouping(text, block, edits);
}

} // namespace

// A GROUP BY without aggregates yields one row per group, so duplicates would come back once it is
// gone: "SELECT a FROM t GROUP BY a" has to become "SELECT DISTINCT a FROM t". With an aggregate
// in the select list nothing is added.
void keepRowsDistinctWithoutGrouping(const std::wstring& text, const queryblocks::Block& block,
                                     std::vector<queryblocks::TextEdit>& edits)
{
    const std::vector<grain::SelectItem> items = grain::selectItems(text, block);
    if (block.select == queryblocks::npos ||
        std::any_of(items.begin(), items.end(), [](const grain::SelectItem& item) { return item.aggregate; }))
        return;
    size_t word = block.select + 6;
    while (word < text.size() && isWhiteSpaceChar(text[word]))
        ++word;
    // The check of the ninth character keeps a column such as DISTINCT_ID from passing for the
    // keyword, which would leave the rows without their DISTINCT.
    if (comparable(text.substr(word, 8)) == L"DISTINCT" &&
        (word + 8 >= text.size() || (!iswalnum(text[word + 8]) && text[word + 8] != L'_')))
        return;
    edits.push_back({block.select + 6, 0, L" DISTINCT"});
}

// Expects a block whose GROUP BY lists constants only; this is not checked here. "SELECT 'x',
// COUNT(*) FROM t GROUP BY 'x'" becomes "SELECT 'x', COUNT(*) FROM t HAVING COUNT(*) > 0". A
// refusal is thrown before any edit is added.
void dropGroupByOfConstants(const std::wstring& text, const queryblocks::Block& block,
                            std::vector<queryblocks::TextEdit>& edits)
{
    size_t begin = block.groupBy.begin;
    while (begin > 0 && isWhiteSpaceChar(text[begin - 1]))
        --begin;
    const std::vector<grain::SelectItem> items = grain::selectItems(text, block);
    // Grouped by constants only, every row is in one group: an item that is
    // neither a constant nor an aggregate has no one value for it (SQL
    // refuses it; a lenient engine takes some row's). No rewrite keeps that.
    for (size_t i = 0; i < items.size() && i < block.selectItems.size(); ++i)
        if (!items[i].aggregate && !queryblocks::isConstantItem(text, block.selectItems[i]))
            throw RefusedStatement(L"The statement was not sent: its GROUP BY lists constants only, so all its rows "
                                   L"are one group, and the select item " +
                                   trimWhiteSpace(queryblocks::textOf(text, block.selectItems[i])) +
                                   L" is neither a constant nor an aggregate, so it has no one value for the group.");
    // A HAVING makes the block an aggregating one even when its select list holds constants only.
    const bool aggregates = block.having.present() ||
                            std::any_of(items.begin(), items.end(), [](const auto& item) { return item.aggregate; });
    // With GROUP BY an empty table gives no group and so no row, but an aggregate query without it
    // gives one row. This condition takes that row away again.
    static const wchar_t* const kSomeRow = L"COUNT(*) > 0";
    if (!aggregates || block.having.present())
        edits.push_back({begin, block.groupBy.end - begin, std::wstring()});
    else
        edits.push_back({begin, block.groupBy.end - begin, std::wstring(L" HAVING ") + kSomeRow});
    if (block.having.present()) {
        // After the keyword: the block's own condition, in parentheses.
        const size_t condition = block.having.begin + 6;
        // HAVING has six letters, so condition starts just after the word. The parentheses matter
        // when the condition holds an OR: "a OR b" must become "(a OR b) AND COUNT(*) > 0", since
        // AND binds tighter.
        const std::wstring own = text.substr(condition, block.having.end - condition);
        edits.push_back({condition, block.having.end - condition, L" (" + trimWhiteSpace(own) + L") AND " + kSomeRow});
    }
    keepRowsDistinctWithoutGrouping(text, block, edits);
}

// groupByMayGo decides whether the rows stay the same without the grouping. On false the text is
// unchanged, and the caller has to deal with the GROUP BY in another way.
bool dropOuterGroupByKeepingGrain(std::wstring& text)
{
    const std::shared_ptr<grain::Statement> statement = grain::Statement::of(text);
    const std::vector<queryblocks::Block>& blocks = statement->blocks();
    if (blocks.empty() || !statement->groupByMayGo(0))
        return false;
    std::vector<queryblocks::TextEdit> edits;
    dropGrouping(text, blocks[0], edits);
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

// Does the same for each block of the statement and returns true when at least one GROUP BY went.
// With oneItemOnly a block qualifies only if it has exactly one grouping item and one select item.
bool dropGroupByKeepingGrainEverywhere(std::wstring& text, bool oneItemOnly)
{
    const std::shared_ptr<grain::Statement> statement = grain::Statement::of(text);
    const std::vector<queryblocks::Block>& blocks = statement->blocks();
    std::vector<queryblocks::TextEdit> edits;
    // Every block is judged on the statement as it came in, because the edits are applied only
    // after the loop.
    for (size_t b = 0; b < blocks.size(); ++b)
        if ((!oneItemOnly || (blocks[b].groupByItems.size() == 1 && blocks[b].selectItems.size() == 1)) &&
            statement->groupByMayGo(b))
            dropGrouping(text, blocks[b], edits);
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

void logRegexFailure(const wchar_t* op, const RegexFailure& e)
{
    const std::wstring name(op);
    // This test comes first: the code of a failure that is no regex error says nothing about the
    // pattern, and a Perl rule can fail this way too.
    if (!e.regexError())
        KSLOGBLOCKA(TL_ERROR, name + L" : Boost Other Exception :", std::string(e.what()));
    else if (e.dialect() == Dialect::Perl)
        KSLOG(TL_ERROR, name + L" : Boost Regex Exception : [%hs]", e.what());
    else if (e.badRepeat())
        KSLOG(TL_ERROR, name + L" : Regex Exception : [%hs]", e.what());
    else
        KSLOG(TL_ERROR, name + L" : Some other regex Exception : [%hs]", e.what());
}

void logRegexFailure(const RegexFailure& e)
{
    if (e.badRepeat())
        KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
    else
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
}

namespace
{

// The step a test armed on this thread (empty: none) and its hits.
thread_local std::wstring armedStep;
thread_local int armedHits = 0;

} // namespace

// The cause arrives as narrow text and is converted leniently.
std::wstring failedStepMessage(const wchar_t* step, const std::exception& cause)
{
    return L"The statement was not sent: the driver could not rewrite it for the BI server (step " +
           std::wstring(step) + L" failed: " + utf8ToWideLenient(cause.what()) + L").";
}

// Does not return: it logs the failure and throws RefusedStatement. Pass the caught exception
// itself, because the dynamic_cast finds a RegexFailure only by its real type.
void failStep(const wchar_t* step, const std::exception& cause)
{
    if (const auto* regex = dynamic_cast<const RegexFailure*>(&cause))
        logRegexFailure(step, *regex);
    else
        KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", step, cause.what());
    throw RefusedStatement(failedStepMessage(step, cause));
}

// Does nothing unless this very step is armed on the calling thread. The exception imitates the
// matcher giving up on a pattern, and with regexError false it takes the same path as the
// library's other failures.
void stepPoint(const wchar_t* step)
{
    if (armedStep.empty() || armedStep != step)
        return;
    // Counted before the throw, so hits() shows that the step was reached even when a handler
    // swallows the failure.
    ++armedHits;
    throw RegexFailure(Dialect::Perl, false, boost::regex_constants::error_complexity,
                       "The complexity of matching the regular expression exceeded predefined bounds.  Try "
                       "refactoring the regular expression to make each choice made by the state machine "
                       "unambiguous.  This exception is thrown to prevent \"eternal\" matches that take an "
                       "indefinite period time to locate.");
}

// One step can be armed per thread: a second object replaces the first one's step and sets the
// hits back to 0. The destructor of either one disarms the thread.
ArmedStepFailure::ArmedStepFailure(std::wstring step)
{
    armedStep = std::move(step);
    armedHits = 0;
}

ArmedStepFailure::~ArmedStepFailure()
{
    // The hit count stays as it is; only the next arming resets it.
    armedStep.clear();
}

// Reads the calling thread's counter, so ask on the thread that ran the step.
int ArmedStepFailure::hits() const
{
    return armedHits;
}

} // namespace rewrite
