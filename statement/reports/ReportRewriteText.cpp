/*
 * Holds the text tools of the report rewrite: finding names, splitting set operations, merging
 * WHERE clauses, preparing the report's SQL and setting sub-queries aside. The common method is to
 * search a masked or code-only copy of the SQL and to cut from the original at the same positions,
 * which requires both to have equal length. WHERE merging collects its edits first and applies
 * them from the end of the text backwards. Sub-queries are cut out one call at a time into a list
 * of pieces, each leaving a numbered mark, and fillHoles later needs that same list to put them
 * back.
 */
#include "statement/reports/ReportRewriteText.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace reportrewrite
{

using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

// The match holds iterators into text, so the string must outlive m and stay unchanged while m is
// read. A start equal to the text's size is allowed and can still give an empty match.
bool searchFrom(const std::wstring& text, size_t from, const Pattern& p, Match& m)
{
    if (from > text.size())
        return false;
    // Tells the engine that a character precedes the start, so a word boundary there is judged by
    // the real neighbour and not as the beginning of the text.
    const auto flags = from > 0 ? boost::match_prev_avail : boost::match_default;
    try {
        return boost::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), m, p.re, flags);
    } catch (const boost::regex_error& e) {
        // boost::regex_error derives from std::runtime_error, so its handler has to come first or
        // its error code would be lost.
        throw rewrite::RegexFailure(p.dialect, true, e.code(), e.what());
    } catch (const std::runtime_error& e) {
        throw rewrite::RegexFailure(p.dialect, false, boost::regex_constants::error_unknown, e.what());
    }
}

// Matches are found in the masked copy, but make receives the original characters of the match and
// its result is inserted literally.
std::wstring replaceOutsideQuotes(const std::wstring& text, const Pattern& p,
                                  const std::function<std::wstring(const std::wstring&)>& make)
{
    const std::wstring masked = rewrite::maskQuoted(text);
    std::wstring out;
    size_t copied = 0;
    size_t from = 0;
    Match m;
    while (from <= masked.size() && searchFrom(masked, from, p, m)) {
        const size_t at = static_cast<size_t>(m[0].first - masked.cbegin());
        const size_t length = static_cast<size_t>(m.length(0));
        out.append(text, copied, at - copied);
        out += make(text.substr(at, length));
        copied = at + length;
        // An empty match moves the search one character on, or the loop would find it again
        // without end. The character stepped over is still copied, because copied stays behind.
        from = length == 0 ? copied + 1 : copied;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

// start lies just after the opening parenthesis, which is why depth begins at 1. For "(a(b)c)" and
// start 1 the depth goes to 2 at position 2, back to 1 at 4 and to 0 at 6, so 6 is returned. The
// text's size means that no closing parenthesis was found.
size_t subQueryEnd(const std::wstring& text, size_t start)
{
    int depth = 1;
    for (size_t i = start; i < text.size();) {
        // A quoted part or comment is jumped over whole, so parentheses inside it do not count.
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        const wchar_t c = text[i];
        if (c == L'(')
            ++depth;
        else if (c == L')' && --depth < 1)
            return i;
        ++i;
    }
    return text.size();
}

bool searchCode(const std::wstring& code, const Pattern& p, Match& m, size_t from)
{
    return searchFrom(code, from, p, m);
}

// m must come from a search of this very code string, since its iterators are measured against it.
// A group that took no part in the match gives an empty string.
std::wstring matchText(const std::wstring& text, const std::wstring& code, const Match& m, int g)
{
    if (!m[g].matched)
        return std::wstring();
    return text.substr(static_cast<size_t>(m[g].first - code.cbegin()), static_cast<size_t>(m.length(g)));
}

// Does not test whether the group matched, so ask for one that took part in the match.
size_t matchBegin(const std::wstring& code, const Match& m, int g)
{
    return static_cast<size_t>(m[g].first - code.cbegin());
}

// The whole name span must equal name, case included; a name that merely contains it is left
// alone.
std::wstring replaceQuotedName(const std::wstring& text, const std::wstring& name, const std::wstring& with)
{
    std::wstring out;
    size_t copied = 0;
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        if (span.run != sqllexis::Run::Name || text.compare(span.begin, span.end - span.begin, name) != 0)
            continue;
        out.append(text, copied, span.begin - copied);
        out += with;
        copied = span.end;
    }
    // A replaced span ends after position 0, so 0 here means that nothing was replaced.
    if (copied == 0)
        return text;
    out.append(text, copied, std::wstring::npos);
    return out;
}

// Collects alias."Name" references with their positions, taking a chain of quoted names as one.
// With alias r, the text r."T"."C", 1 gives the range 0 to 9 and the names "T"."C"; the comma ends
// the chain.
std::vector<AliasReference> aliasReferences(const std::wstring& text, const std::wstring& alias)
{
    std::vector<AliasReference> out;
    if (alias.empty())
        return out;
    const std::wstring qualifier = alias + L".";
    for (size_t at = reportsql::findAsCode(text, qualifier); at != std::wstring::npos;
         at = reportsql::findAsCode(text, qualifier, at + 1)) {
        // The alias whole: no word or name goes on into it from before.
        if (at > 0 && (sqllexis::isWordChar(text[at - 1]) || text[at - 1] == L'"'))
            continue;
        size_t p = at + qualifier.size();
        const size_t namesBegin = p;
        while (p < text.size() && text[p] == L'"') {
            const size_t close = text.find(L'"', p + 1);
            // An unclosed quote ends the chain before it, so the reference covers the names
            // completed so far.
            if (close == std::wstring::npos)
                break;
            p = close + 1;
            while (p < text.size() && (text[p] == L'.' || (text[p] >= L'0' && text[p] <= L'9')))
                ++p;
        }
        // No quoted name follows the qualifier, as in r.*, so this is no column reference.
        if (p == namesBegin)
            continue;
        out.push_back(AliasReference{at, p, qualifier, text.substr(namesBegin, p - namesBegin)});
    }
    return out;
}

// Replaces each match by the original text of one of its groups. If that group took no part in the
// match, the match is simply dropped.
std::wstring formatOnCode(const std::wstring& text, const std::wstring& code, const Pattern& p, int group)
{
    std::wstring out;
    size_t copied = 0;
    size_t from = 0;
    Match m;
    while (from <= code.size() && searchCode(code, p, m, from)) {
        const size_t at = matchBegin(code, m);
        const size_t end = at + static_cast<size_t>(m.length(0));
        out.append(text, copied, at - copied);
        out += matchText(text, code, m, group);
        copied = end;
        from = end > at ? end : end + 1;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

std::vector<SetBranch> setBranches(const std::wstring& text)
{
    std::vector<SetBranch> out;
    const auto ranges = sqllexis::setOperationBranches(text);
    for (size_t k = 0; k < ranges.size(); ++k) {
        size_t b = ranges[k].first;
        // The last branch keeps what follows it (an ORDER BY of the whole).
        const size_t e = k + 1 < ranges.size() ? ranges[k].second : text.size();
        while (b < e && (text[b] == L' ' || text[b] == L'\t' || text[b] == L'\r' || text[b] == L'\n'))
            ++b;
        SetBranch branch;
        branch.text = text.substr(b, e - b);
        // The brackets go only when the first one closes at the last non-blank character. A last
        // branch such as (SELECT 2) ORDER BY 1 keeps them, because its closing bracket is followed
        // by more text. A text with a single branch is not unwrapped either.
        if (ranges.size() > 1 && branch.text.size() > 1 && branch.text.front() == L'(' &&
            subQueryEnd(branch.text, 1) + 1 == branch.text.find_last_not_of(L" \t\r\n") + 1) {
            // A bracketed branch: its query without the brackets.
            const size_t close = subQueryEnd(branch.text, 1);
            branch.text = branch.text.substr(1, close - 1);
        }
        if (k + 1 < ranges.size()) {
            // The operator is what stands between two branches, trimmed at both ends, for example
            // UNION ALL. The last branch gets none.
            const std::wstring op = text.substr(ranges[k].second, ranges[k + 1].first - ranges[k].second);
            const size_t ob = op.find_first_not_of(L" \t\r\n");
            branch.followingOperator = ob == std::wstring::npos ? std::wstring() : op.substr(ob);
            const size_t oe = branch.followingOperator.find_last_not_of(L" \t\r\n");
            branch.followingOperator.erase(oe == std::wstring::npos ? 0 : oe + 1);
        }
        out.push_back(branch);
    }
    return out;
}

namespace
{

bool isBlankChar(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// The code [b, e) is one parenthesised group.
bool isOneGroup(const std::wstring& code, size_t b, size_t e)
{
    // Expects text whose literals and comments are already masked. Looking at both ends is not
    // enough: (a) OR (b) starts and ends with parentheses, but its depth returns to 0 at position
    // 2 and not at the last one, so it is no single group.
    if (e <= b + 1 || code[b] != L'(' || code[e - 1] != L')')
        return false;
    int depth = 0;
    for (size_t i = b; i < e; ++i) {
        if (code[i] == L'(')
            ++depth;
        else if (code[i] == L')' && --depth == 0)
            return i == e - 1;
    }
    return false;
}

// The block whose WHERE a condition of the text's own level belongs to:
// the innermost block holding at (the statement, or the branch of a set
// operation that holds it).
int ownBlock(const std::vector<queryblocks::Block>& blocks, size_t at)
{
    // A position outside the known blocks falls back to block 0, so callers must first make sure
    // that the list is not empty.
    int b = queryblocks::blockAt(blocks, at);
    // A position inside a sub-query names that sub-query's block; the
    // callers give a position of the block's own text.
    return b < 0 ? 0 : b;
}

// Replaces length characters at position at; a length of 0 inserts. Positions refer to the text
// before any edit is applied.
struct TextEdit {
    size_t at;
    size_t length;
    std::wstring text;
};

// Records edits without touching sql, so that several branches can be handled against one reading
// of the blocks. With " WHERE b=2" to add, " WHERE a=1" becomes " WHERE (b=2) AND (a=1)". The
// parentheses keep an OR on either side from changing what the AND applies to.
void addToBlock(const std::wstring& sql, const std::wstring& code, const queryblocks::Block& block,
                const std::wstring& whereText, std::vector<TextEdit>& edits)
{
    if (block.where.present()) {
        // " WHERE cond" becomes whereText (its condition in parentheses)
        // AND (cond): the blanks before the keyword and after it replaced.
        size_t start = block.where.begin;
        while (start > block.text.begin && isBlankChar(code[start - 1]))
            --start;
        // Skips the five letters of WHERE and the blanks after it, to reach the condition itself.
        size_t condition = block.where.begin + 5;
        while (condition < block.where.end && isBlankChar(code[condition]))
            ++condition;
        const std::wstring added = parenthesisedWhere(whereText);
        if (condition >= block.where.end) {
            // The keyword has no condition after it, so the added clause takes its place without
            // an AND.
            edits.push_back({start, condition - start, added + L" "});
        } else if (isOneGroup(code, condition, block.where.end)) {
            // A condition that is already one parenthesised group needs no second pair.
            edits.push_back({start, condition - start, added + L" AND "});
        } else {
            edits.push_back({start, condition - start, added + L" AND ("});
            edits.push_back({block.where.end, 0, L")"});
        }
        return;
    }
    // Before the block's first clause that follows WHERE, else at its end.
    size_t before = std::wstring::npos;
    // The blocks' clauses are compared by position and the earliest one after SELECT wins, as the
    // new WHERE has to precede them all.
    for (const queryblocks::Range* r :
         {&block.groupBy, &block.having, &block.orderBy, &block.limit, &block.offset, &block.fetch})
        if (r->present() && r->begin > block.select && (before == std::wstring::npos || r->begin < before))
            before = r->begin;
    if (before != std::wstring::npos)
        edits.push_back({before, 0, whereText + L" "});
    else {
        // After the blanks that end the block (not past a comment there).
        size_t end = block.text.end;
        // The blanks are read in sql and not in code, so a comment's own characters stop the walk
        // and the clause is not put behind a line comment that would swallow it.
        while (end < code.size() && isBlankChar(sql[end]))
            ++end;
        edits.push_back({end, 0, whereText});
    }
}

} // namespace

// Puts the condition of a WHERE text in parentheses so that it can be joined with AND: " WHERE a=1
// OR b=2 " becomes " WHERE (a=1 OR b=2) ", with the outer blanks kept. Text that does not start
// with WHERE and a blank comes back unchanged.
std::wstring parenthesisedWhere(const std::wstring& whereText)
{
    const std::wstring code = sqllexis::codeOnly(whereText);
    size_t i = 0;
    while (i < code.size() && isBlankChar(code[i]))
        ++i;
    if (code.size() < i + 6 || asciiUpper(code.substr(i, 5)) != L"WHERE" || !isBlankChar(code[i + 5]))
        return whereText;
    size_t start = i + 5;
    while (start < code.size() && isBlankChar(code[start]))
        ++start;
    size_t end = code.size();
    while (end > start && isBlankChar(code[end - 1]))
        --end;
    // An empty condition or one that is already a single group is returned as it is; (a) OR (b) is
    // not one and gets the outer pair.
    if (start >= end || isOneGroup(code, start, end))
        return whereText;
    return whereText.substr(0, start) + L"(" + whereText.substr(start, end - start) + L")" + whereText.substr(end);
}

// Returns the first derived table whose parent is the statement itself. One nested deeper, or
// standing in a branch of a set operation, is passed over, and without a match the result is
// empty.
std::wstring fromSubQueryText(const std::wstring& sql)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(sql);
    for (const queryblocks::Block& block : blocks)
        if (block.parent == 0 && block.place == queryblocks::Place::DerivedTable)
            return queryblocks::textOf(sql, block.text);
    return std::wstring();
}

std::wstring ownWhereClause(const std::wstring& sql, size_t at)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(sql);
    if (blocks.empty())
        return std::wstring();
    const queryblocks::Block& block = blocks[static_cast<size_t>(ownBlock(blocks, at))];
    if (!block.where.present())
        return std::wstring();
    // With the blanks before the keyword, as the clause is added elsewhere.
    size_t start = block.where.begin;
    // The walk back over blanks stops at the block's beginning, so the clause takes nothing from
    // the text around the block.
    while (start > 0 && isBlankChar(sql[start - 1]) && start > block.text.begin)
        --start;
    return sql.substr(start, block.where.end - start);
}

// Merges whereText into the block that holds position at, or into each branch when that block is a
// set operation. A blank whereText changes nothing.
void addToOwnWhere(std::wstring& sql, const std::wstring& whereText, size_t at)
{
    if (trimWhiteSpace(whereText).empty())
        return;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(sql);
    if (blocks.empty())
        return;
    const std::wstring code = sqllexis::codeOnly(sql);
    std::vector<TextEdit> edits;
    const int own = ownBlock(blocks, at);
    const queryblocks::Block& block = blocks[static_cast<size_t>(own)];
    if (block.setOperation) {
        // Every branch of the set operation gets it.
        for (int branch : block.branches)
            addToBlock(sql, code, blocks[static_cast<size_t>(branch)], whereText, edits);
    } else {
        addToBlock(sql, code, block, whereText, edits);
    }
    // Working from the end backwards keeps the positions of the remaining edits valid. At equal
    // positions the longer edit goes first, because a replacement applied after an insertion would
    // overwrite the inserted text.
    std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
        return a.at != b.at ? a.at > b.at : a.length > b.length;
    });
    for (const TextEdit& edit : edits)
        sql.replace(edit.at, edit.length, edit.text);
}

// The search goes on in the original text after the replaced part, so inserted text is not
// searched again, even when it contains what. With all false the first occurrence alone is
// replaced.
std::wstring replaceTextAsCode(const std::wstring& text, const std::wstring& what, const std::wstring& with, bool all)
{
    std::wstring out;
    size_t copied = 0;
    for (size_t at = reportsql::findAsCode(text, what); at != std::wstring::npos;
         at = reportsql::findAsCode(text, what, copied)) {
        out.append(text, copied, at - copied);
        out += with;
        copied = at + what.size();
        if (!all)
            break;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

// Group 2 is the whole path and group 6 the alias: FROM "/shared/r"."T" "a" gives "/shared/r"."T"
// and "a". The alias must be quoted for the pattern to match.
const Pattern& fromReportWithAlias(bool ignoreCase)
{
    // The path's first name starts with "/": a subject-area table is no report.
    static const wchar_t* const text = L"(FROM\\s+)((\"/[^\"]*\"[\\.]*)(\"[^\"]*\"[\\.]*)*)(\\s+)((\"[^\"]*\"[\\.]*)+)";
    static const Pattern anyCase = rewrite::compile(text, Dialect::Ecma, true);
    static const Pattern exactCase = rewrite::compile(text, Dialect::Ecma, false);
    return ignoreCase ? anyCase : exactCase;
}

// The alternatives are tried in order, so a quoted name or a bracketed part up to its first
// closing parenthesis is taken whole and a FROM in it is passed over. The empty lookahead ends the
// repeat at the next FROM; without it the match would run on to the last one.
const Pattern& selectUpToFrom()
{
    static const Pattern p = rewrite::compile(
        L"(SELECT\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=FROM)|[\\s\\S])+)(FROM)", Dialect::Ecma, true);
    return p;
}

std::wstring quoted(const std::wstring& name)
{
    return rewrite::quotedIdentifier(name);
}

// Chooses the column prefix and the text to insert. A report without a derived table in FROM goes
// in unchanged with s_; one that selects from a sub-query gets ks_s_, and nameHead rewrites its
// select list.
PreparedReport prepareReport(const std::wstring& reportSql, const std::wstring& whereCondition,
                             const Pattern& selectList,
                             const std::function<std::wstring(const std::wstring&)>& nameHead)
{
    PreparedReport out;
    std::wstring report = reportSql;
    out.where = ownWhereClause(report);
    (void)whereCondition;
    std::wstring sub = fromSubQueryText(report);
    // When the report's own WHERE contains the text of the FROM sub-query, the clause is cut from
    // the report but kept in out.where. Clearing sub then leads to the s_ form below.
    if (!out.where.empty() && !sub.empty() && out.where.find(sub) != std::wstring::npos) {
        // The clause where it stands as code, not a copy of it in a literal.
        const size_t at = reportsql::findAsCode(report, out.where);
        if (at != std::wstring::npos) {
            report.erase(at, out.where.size());
            out.whereRemoved = true;
            sub.clear();
        }
    }
    if (sub.empty()) {
        out.prefix = L"s_";
        out.block = report;
        return out;
    }
    // The select list read on the code: a FROM in a literal or a comment of
    // it does not end it.
    const std::wstring code = sqllexis::codeOnly(report);
    Match m;
    // Without a recognisable select list the result returns with neither prefix nor block filled
    // in, though where may be set.
    if (!searchCode(code, selectList, m))
        return out;
    out.prefix = L"ks_s_";
    const size_t end = matchBegin(code, m, 0) + static_cast<size_t>(m.length(0));
    out.block = nameHead(matchText(report, code, m, 0)) + report.substr(end);
    return out;
}

namespace
{

// A cut-out sub-query's place: a comment no client writes, so that every
// rule reading the code passes over it, with the piece's number between two
// noncharacters.
constexpr wchar_t kMarkOpen = 0xFDD2;
constexpr wchar_t kMarkClose = 0xFDD3;

std::wstring markOf(size_t number)
{
    return L"/*" + std::wstring(1, kMarkOpen) + std::to_wstring(number) + kMarkClose + L"*/";
}

// The piece number of a comment that is a mark; false for any other text.
bool markNumber(const std::wstring& comment, size_t& number)
{
    // Seven is the shortest mark: three characters to open, one digit and three to close.
    if (comment.size() < 7 || comment.compare(0, 3, L"/*" + std::wstring(1, kMarkOpen)) != 0 ||
        comment.compare(comment.size() - 3, 3, std::wstring(1, kMarkClose) + L"*/") != 0)
        return false;
    const std::wstring digits = comment.substr(3, comment.size() - 6);
    // At most nine digits keeps the number within the range of unsigned long.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
        return false;
    number = static_cast<size_t>(std::stoul(digits));
    return true;
}

// The block stands right below the text's own: its parent is the statement
// or a branch of the statement's set operation (itself no sub-query).
bool standsBelowTheStatement(const std::vector<queryblocks::Block>& blocks, size_t index)
{
    const queryblocks::Block& block = blocks[index];
    if (block.place == queryblocks::Place::Statement || block.place == queryblocks::Place::SetBranch)
        return false;
    // Climbs towards the statement, block 0, and allows set branches on the way. A derived table
    // in a UNION branch therefore qualifies, while a sub-query inside another sub-query does not
    // and stays part of the outer piece.
    for (int parent = block.parent; parent > 0; parent = blocks[static_cast<size_t>(parent)].parent)
        if (blocks[static_cast<size_t>(parent)].place != queryblocks::Place::SetBranch)
            return false;
    return block.parent >= 0;
}

} // namespace

// Each call cuts one sub-query, the leftmost, and returns true; false means that nothing was cut.
// The parentheses stay in the text around the mark, and the next call finds the following
// sub-query because the mark holds no query.
bool cutFirstSubQuery(std::wstring& text, std::vector<std::wstring>& pieces)
{
    // A text that holds the marks' characters itself is not cut.
    if (pieces.empty() && text.find(kMarkOpen) != std::wstring::npos)
        return false;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    const queryblocks::Block* first = nullptr;
    for (size_t i = 1; i < blocks.size(); ++i)
        if (standsBelowTheStatement(blocks, i) && (!first || blocks[i].text.begin < first->text.begin))
            first = &blocks[i];
    if (!first || !first->text.present())
        return false;
    // Its closing parenthesis: a sub-query that never closes has no place to
    // go back to.
    size_t close = first->text.end;
    while (close < text.size() &&
           (text[close] == L' ' || text[close] == L'\t' || text[close] == L'\r' || text[close] == L'\n'))
        ++close;
    // Thrown before text or pieces is changed, so both still agree with each other.
    if (close >= text.size() || text[close] != L')')
        throw std::runtime_error("a sub-query never closes");
    // The piece is stored first, so its index, size minus 1, is the number written into the mark.
    pieces.push_back(text.substr(first->text.begin, first->text.size()));
    text.replace(first->text.begin, first->text.size(), markOf(pieces.size() - 1));
    return true;
}

// Other comments are copied through unchanged. A mark that occurs twice is filled twice, and a
// number outside pieces makes at() throw. Pieces are inserted as they are, without looking for
// marks inside them.
std::wstring fillHoles(const std::wstring& text, const std::vector<std::wstring>& pieces)
{
    std::wstring out;
    size_t copied = 0;
    std::set<size_t> used;
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        size_t number = 0;
        if (span.run != sqllexis::Run::Comment || !markNumber(text.substr(span.begin, span.end - span.begin), number))
            continue;
        out.append(text, copied, span.begin - copied);
        out += pieces.at(number);
        used.insert(number);
        copied = span.end;
    }
    // Counts the distinct numbers put back. If a rewrite step dropped a mark, this throws, so the
    // sub-query is not lost silently.
    if (used.size() != pieces.size())
        throw std::runtime_error("a cut-out sub-query has no place to go back to");
    out.append(text, copied, std::wstring::npos);
    return out;
}

void logFailure(const wchar_t* op, const std::exception& e)
{
    const auto* failure = dynamic_cast<const rewrite::RegexFailure*>(&e);
    // Errors of the regular-expression engine go out as a plain log line, others as a block. In
    // the first case op becomes part of the format string, so it must contain no percent sign.
    if (failure || dynamic_cast<const boost::regex_error*>(&e))
        KSLOG(TL_ERROR, std::wstring(op) + L" : Exception : [%hs]", e.what());
    else
        KSLOGBLOCKA(TL_ERROR, std::wstring(op) + L" : Exception :", std::string(e.what()));
}

} // namespace reportrewrite
