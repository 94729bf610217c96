/*
 * Takes TOP and LIMIT out of a statement and gives them back as FETCH FIRST or as a number for the
 * caller. walkOutsideQuotes carries the parenthesis scans, so findClosingParen, parenDepthAt and
 * findTopLevelOrderBy count depth the same way. The depth of a clause decides whose limit it is:
 * above 0 it belongs to a sub-query, at 0 to a set-operation branch or to the statement itself.
 * leadingRowCount supplies the counts, where 0 also means that no number was read.
 */
#include "statement/RewriteSupport.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <algorithm>
#include <climits>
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
            if (skipped >= text.size())
                return std::wstring::npos;
            // The loop's own increment then lands on skipped, the first character after the quoted
            // part.
            i = skipped - 1;
            continue;
        }
        const wchar_t c = text[i];
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        if (stop(i, depth))
            return i;
    }
    return std::wstring::npos;
}

} // namespace

size_t findClosingParen(const std::wstring& text, size_t from)
{
    return walkOutsideQuotes(text, from, 1, [&](size_t i, int depth) { return text[i] == L')' && depth < 1; });
}

int parenDepthAt(const std::wstring& text, size_t pos)
{
    int at = 0;
    walkOutsideQuotes(text, 0, 0, [&](size_t i, int depth) {
        // The walk may jump over pos when it lies inside a quoted section, hence >= and not ==. at
        // keeps the depth after the last visited character before pos: in "a (b" it is 0 for pos 2
        // and 1 for pos 3.
        if (i >= pos)
            return true;
        at = depth;
        return false;
    });
    return at;
}

int64_t rewriteTopClauses(std::wstring& text, const Pattern& top, bool outerFetchFirst)
{
    int64_t outer = 0;
    Match m;
    // A rewrite removes one TOP, so the search starts again from the front of the changed text;
    // the guard ends the loop even if a round changes nothing.
    for (int guard = 0; guard < 1024 && searchOutsideQuotes(text, top, &m); ++guard) {
        const size_t at = static_cast<size_t>(m.position(static_cast<int>(0)));
        const size_t len = static_cast<size_t>(m.length(static_cast<int>(0)));
        const int64_t count = leadingRowCount(text, static_cast<size_t>(m.position(static_cast<int>(2))),
                                              static_cast<size_t>(m.length(static_cast<int>(2))));
        const std::wstring fetch = L" FETCH FIRST " + std::to_wstring(count) + L" ROWS ONLY";
        // Depth is tested before the branches, so a TOP in a sub-query of a UNION branch limits
        // that sub-query: IN (SELECT TOP 3 id FROM t) becomes IN (select id FROM t FETCH FIRST 3
        // ROWS ONLY ).
        if (parenDepthAt(text, at) > 0) {
            const size_t close = findClosingParen(text, at + len);
            if (close == std::wstring::npos) {
                text = text.substr(0, at) + L"select " + text.substr(at + len);
                continue;
            }
            text = text.substr(0, at) + L"select " + text.substr(at + len, close - at - len) + fetch + L" " +
                   text.substr(close);
            continue;
        }
        // One branch of a set operation: its limit is that branch's, kept
        // inside the branch in parentheses; only a limit of the whole
        // statement limits the result.
        const std::vector<std::pair<size_t, size_t>> branches = sqllexis::setOperationBranches(text);
        if (branches.size() > 1) {
            for (const auto& branch : branches) {
                if (at < branch.first || at >= branch.second)
                    continue;
                size_t end = branch.second;
                // Trailing blanks stay outside the new parentheses, so the set operator that
                // follows is still set apart: the branch ends in "FETCH FIRST 5 ROWS ONLY) UNION".
                while (end > at + len && isWhiteSpaceChar(text[end - 1]))
                    --end;
                text = text.substr(0, at) + L"(select " + text.substr(at + len, end - at - len) + fetch + L")" +
                       text.substr(end);
                break;
            }
            continue;
        }
        outer = count;
        text = text.substr(0, at) + L"select " + text.substr(at + len);
        // When FETCH FIRST is not appended, the returned count is the sole trace of the
        // statement's own limit, and the caller has to apply it.
        if (outerFetchFirst)
            text += fetch;
    }
    return outer;
}

void limitBranchTops(std::wstring& text)
{
    if (!holdsKeyword(text, L"top", true) || sqllexis::setOperationBranches(text).size() < 2)
        return;
    static const Pattern top = compile(kTopClause, Dialect::Perl, true);
    rewriteTopClauses(text, top, false);
}

int64_t limitDerivedTable(std::wstring& text, const Pattern& top, const Pattern& limit)
{
    int64_t n = holdsKeyword(text, L"top", true) ? rewriteTopClauses(text, top, false) : 0;
    int64_t limited = 0;
    // A LIMIT with a nonzero count wins over TOP: SELECT TOP 10 a FROM t LIMIT 5 ends in FETCH
    // FIRST 5 ROWS ONLY. The TOP was taken out above without a FETCH FIRST of its own, so that the
    // block does not get two.
    if (holdsKeyword(text, L"limit", true) && rewriteLimitClauses(text, limit, limited) && limited != 0)
        n = limited;
    if (n == 0)
        return 0;
    static const Pattern fetch = compile(L"\\bFETCH\\s+FIRST\\b", Dialect::Ecma, true);
    Match m;
    std::wstring masked;
    if (holdsKeyword(text, L"fetch", true) && searchOutsideQuotes(text, fetch, &m, &masked) &&
        parenDepthAt(text, static_cast<size_t>(m.position(static_cast<int>(0)))) == 0)
        return n; // the block carries its own FETCH FIRST already
    text += L" FETCH FIRST " + std::to_wstring(n) + L" ROWS ONLY";
    return n;
}

bool eachMatchOutsideQuotes(const std::wstring& text, const Pattern& p,
                            const std::function<bool(size_t offset, size_t base, const Match& m)>& found, int most)
{
    const std::wstring masked = maskQuoted(text);
    Match m;
    size_t at = 0;
    for (int guard = 0; guard < most && at < masked.size() &&
                        search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), p, &m);
         ++guard) {
        // Match positions count from the start of the searched range, not of the text. The
        // callback gets that start as base: with base 40 and m.position(2) 12, group 2 lies at 52.
        const size_t offset = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        if (found(offset, at, m))
            return true;
        at = offset + std::max<size_t>(1, static_cast<size_t>(m.length(static_cast<int>(0))));
    }
    return false;
}

int64_t withOuterFetchFirst(const std::wstring& text, int64_t n)
{
    if (!holdsKeyword(text, L"fetch", true))
        return n;
    static const Pattern fetch =
        compile(L"\\bFETCH\\s+(FIRST|NEXT)\\s+(\\d+)\\s+ROWS?\\s+ONLY\\b", Dialect::Ecma, true);
    // Returning false keeps the walk going, so the smallest nonzero count among the top-level
    // clauses is kept: n 100 with FETCH FIRST 20 gives 20, and n 0, meaning no limit yet, gives 20
    // as well.
    eachMatchOutsideQuotes(
        text, fetch,
        [&](size_t offset, size_t base, const Match& m) {
            if (parenDepthAt(text, offset) != 0)
                return false;
            const int64_t count =
                leadingRowCount(text, base + static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)));
            if (count > 0)
                n = n == 0 ? count : std::min(n, count);
            return false;
        },
        64);
    return n;
}

const wchar_t* const kNestedRowLimitMessage =
    L"The query has a sub-query with a row limit (TOP, LIMIT or FETCH FIRST) whose order cannot be kept for this "
    L"client; the query was not sent, because the server would return other rows than those asked for.";
const wchar_t* const kReportOrderMessage =
    L"The query's ORDER BY cannot be kept on the report: it may order only by columns or aliases of the query's "
    L"select list. The query was not sent, because the server would return its rows in another order.";
const wchar_t* const kReportColumnsMessage =
    L"The outer query's columns cannot be kept on the report: it selects other columns (a part of them, in another "
    L"order, or expressions over them) than the sub-query it reads. The query was not sent, because the server would "
    L"return other columns than those asked for.";

// The base class is built before message_, so message is still whole when it is converted and is
// moved from afterwards; what() gives UTF-8 while message_ keeps the wide text.
RefusedStatement::RefusedStatement(std::wstring message)
    : std::runtime_error(wideToUtf8Lenient(message)), message_(std::move(message))
{
}

bool holdsNestedRowLimit(const std::wstring& text)
{
    if (!holdsKeyword(text, L"top", true) && !holdsKeyword(text, L"limit", true) && !holdsKeyword(text, L"fetch", true))
        return false;
    static const Pattern limited =
        compile(L"\\b(SELECT\\s+TOP\\s*\\d+|LIMIT\\s+\\d+|FETCH\\s+FIRST)\\b", Dialect::Ecma, true);
    return eachMatchOutsideQuotes(text, limited,
                                  [&](size_t offset, size_t, const Match&) { return parenDepthAt(text, offset) > 0; });
}

// A quote inside the name is doubled: a"b becomes "a""b".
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

size_t findTopLevelOrderBy(const std::wstring& text)
{
    static const std::wstring kOrderBy = L"ORDER BY";
    // The comparison is exact: upper case, with a single blank between the words.
    return walkOutsideQuotes(
        text, 0, 0, [&](size_t i, int depth) { return depth == 0 && text.compare(i, kOrderBy.size(), kOrderBy) == 0; });
}

int64_t leadingRowCount(const std::wstring& text, size_t pos, size_t count)
{
    const size_t end = count == std::wstring::npos ? text.size() : std::min(text.size(), pos + count);
    int64_t value = 0;
    for (size_t i = pos; i < end && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Clamping at each digit keeps the product far below the int64_t limit however many digits
        // follow; 99999999999 reads as 2147483647.
        if (value > INT32_MAX)
            value = INT32_MAX; // stays clamped: later digits only grow it
    }
    return value;
}

// The lookahead rejects a number that goes on: in TOP 10.5 the match fails at the point, and
// backing off to 1 fails at the 0.
const wchar_t* const kTopClause = L"\\b(SELECT\\s+TOP\\s+)(\\d+)(?![\\w.])";
// Group 3 may also be a quoted name or a word in place of a number; leadingRowCount reads those as
// 0.
const wchar_t* const kLimitClause = L"\\b(LIMIT)(\\s+)(\\d+(?![\\w.])|\"[^\"]*\"|[^\\W\\d]\\w*)";

// Returns pos when no number starts there. From 12.5e3 it takes the whole, from 3e just the 3,
// since an exponent needs a digit; .5 and 5. both count as numbers.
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
        if (exponent > i)
            end = exponent;
    }
    return end;
}

// Decides how much of an ordinal list in [from, to) is complete. In "1, 2+x" with to at the plus,
// the 2 begins an expression, so the end returned is just after the comma. to must lie past
// trailing blanks, because the word test reads the character before it.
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
    if (word && isWhiteSpaceChar(text[to - 1]))
        return to;
    return lastItem;
}

bool rewriteLimitClauses(std::wstring& text, const Pattern& limit, int64_t& n)
{
    Match m;
    if (!searchOutsideQuotes(text, limit, &m))
        return false;
    // The count comes from the first LIMIT and has to be read before the replacement shifts the
    // text; without a LIMIT, n keeps its value.
    n = leadingRowCount(text, static_cast<size_t>(m.position(3)), static_cast<size_t>(m.length(3)));
    text = replaceAllOutsideQuotes(text, limit, L" ");
    return true;
}

void logRegexFailure(const wchar_t* op, const RegexFailure& e)
{
    const std::wstring name(op);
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

} // namespace rewrite
