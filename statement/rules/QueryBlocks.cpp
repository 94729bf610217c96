/*
 * Reads SQL text into a flat list of query blocks, with the clauses, row limits and list items of
 * each given as offsets into the text, and offers small helpers that work on those offsets. One
 * pass pairs the parentheses of a masked copy, then a recursive descent records a block before the
 * queries inside it: query() splits at set operators, simple() reads WITH bodies, clauses() finds
 * the clauses and subQueries() descends into parentheses. Since a block precedes its inner
 * queries, index 0 is the whole statement and blockAt can take the last match as the innermost.
 * Offsets hold for the text that was read, so after applyEdits changes it, it has to be read
 * again.
 */
#include "statement/rules/QueryBlocks.h"

#include "core/SqlLexis.h"

#include <algorithm>
#include <cwctype>

namespace queryblocks
{

namespace
{

// A fixed set of blanks, independent of the locale; a no-break space, for one, is not a blank
// here.
bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// Folds a to z and the three letters below; any other character comes back unchanged, whatever the
// locale.
wchar_t upper(wchar_t c)
{
    // The letters a tool's upper-casing may give for ASCII ones (a Turkish
    // locale writes LIMIT as L\u0130MIT) read as those.
    if (c == 0x130 || c == 0x131)
        return L'I';
    if (c == 0x17F)
        return L'S';
    if (c == 0x212A)
        return L'K';
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// The word of masked that starts at i equals keyword (upper case), whole.
bool wordIs(const std::wstring& masked, size_t i, size_t end, const wchar_t* keyword)
{
    // Checks the right-hand border only: the caller has to pass an i where a word starts. LIMIT
    // does not match in LIMITS, because the S after it is a word character.
    size_t k = 0;
    for (; keyword[k]; ++k)
        if (i + k >= end || upper(masked[i + k]) != keyword[k])
            return false;
    // A word that reaches end counts as whole, and the character at end is not looked at.
    return i + k >= end || !sqllexis::isWordChar(masked[i + k]);
}

// Holds the state of one reading. Methods take half-open [begin, end) bounds in the masked text
// and do not look past end for a clause or query.
class Reader
{
  public:
    // masked_ is declared before close_, so it is already filled when close_ takes its size;
    // swapping the two members would break this.
    explicit Reader(const std::wstring& text) : masked_(sqllexis::keptCodeOnly(text)), close_(masked_.size(), npos)
    {
        // A stack of the parentheses still open. In "a(b(c))" the ")" at 5 closes the "(" at 3,
        // and the one at 6 closes the one at 1. A ")" with nothing open is ignored.
        std::vector<size_t> open;
        for (size_t i = 0; i < masked_.size(); ++i) {
            if (masked_[i] == L'(') {
                open.push_back(i);
            } else if (masked_[i] == L')' && !open.empty()) {
                close_[open.back()] = i;
                open.pop_back();
            }
        }
        // An unclosed parenthesis runs to the end of the text.
        for (size_t o : open)
            close_[o] = masked_.size();
    }

    // Moves the list out, so a Reader is good for one call. Even an empty text gives one block,
    // with an empty range.
    std::vector<Block> run()
    {
        query(0, masked_.size(), Place::Statement, -1, Range());
        return std::move(blocks_);
    }

  private:
    const std::wstring masked_;
    // For the position of a "(", that of its ")", or the text's length when it is unclosed; npos
    // at any other position.
    std::vector<size_t> close_;
    // Grows while the recursion runs, so a reference into it may dangle after a nested query()
    // call; blocks are therefore addressed by index across such calls.
    std::vector<Block> blocks_;
    // Depth shared by query() and subQueries(), so the limit of 200 bounds nested queries and
    // nested expression parentheses together.
    int nesting_ = 0;

    // One past the parenthesis group that opens at i (its ")" included).
    size_t groupEnd(size_t i, size_t end) const { return std::min(end, close_[i] == npos ? end : close_[i] + 1); }

    size_t skipBlanks(size_t i, size_t end) const
    {
        while (i < end && isBlank(masked_[i]))
            ++i;
        return i;
    }

    size_t trimEnd(size_t begin, size_t end) const
    {
        while (end > begin && isBlank(masked_[end - 1]))
            --end;
        return end;
    }

    size_t wordEnd(size_t i, size_t end) const
    {
        while (i < end && sqllexis::isWordChar(masked_[i]))
            ++i;
        return i;
    }

    // Has no bounds check of its own: i must lie inside the masked text.
    bool wordStart(size_t i) const
    {
        return sqllexis::isWordChar(masked_[i]) && (i == 0 || !sqllexis::isWordChar(masked_[i - 1]));
    }

    // The next word at or after i (blanks skipped); npos when something else
    // comes first.
    size_t nextWord(size_t i, size_t end) const
    {
        i = skipBlanks(i, end);
        return i < end && wordStart(i) ? i : npos;
    }

    // The text at [begin, end) is a query: SELECT or WITH after any opening
    // parentheses.
    bool isQueryStart(size_t begin, size_t end) const
    {
        // Looks through several parentheses, so "((SELECT 1))" is a query at its first "(" too.
        size_t i = skipBlanks(begin, end);
        while (i < end && masked_[i] == L'(')
            i = skipBlanks(i + 1, end);
        return i < end && (wordIs(masked_, i, end, L"SELECT") || wordIs(masked_, i, end, L"WITH"));
    }

    // The word that ends just before i (blanks skipped back); [b, e) or b == e.
    std::pair<size_t, size_t> wordBefore(size_t i, size_t begin) const
    {
        // The look-back stops at begin, so a word outside the range being read is not seen. For
        // the "(" of "x IN (SELECT" it gives the range of IN; after a comma or an operator the
        // pair is empty.
        size_t e = i;
        while (e > begin && isBlank(masked_[e - 1]))
            --e;
        size_t b = e;
        while (b > begin && sqllexis::isWordChar(masked_[b - 1]))
            --b;
        return {b, e};
    }

    // Trims the item and drops it when nothing is left, so an empty list gives no items and "a,,b"
    // gives two.
    static void push(std::vector<Range>& items, const Reader& r, size_t b, size_t e)
    {
        b = r.skipBlanks(b, e);
        e = r.trimEnd(b, e);
        if (e > b)
            items.push_back(Range{b, e});
    }

    // [begin, end) split at the commas of its own level.
    std::vector<Range> splitAtCommas(size_t begin, size_t end) const
    {
        // Groups are jumped over whole, which keeps a function's arguments together: "a, f(b, c),
        // d" gives three items.
        std::vector<Range> items;
        size_t start = begin;
        for (size_t i = begin; i < end;) {
            if (masked_[i] == L'(') {
                i = groupEnd(i, end);
                continue;
            }
            if (masked_[i] == L',') {
                push(items, *this, start, i);
                start = i + 1;
            }
            ++i;
        }
        push(items, *this, start, end);
        return items;
    }

    // Adds the block for [begin, end) to the list, reads everything inside it and returns its
    // index. The block is added first, before its inner queries, which gives the list its
    // parent-before-child order.
    int query(size_t begin, size_t end, Place place, int parent, Range brackets)
    {
        begin = skipBlanks(begin, end);
        end = trimEnd(begin, end);
        // A query in parentheses of its own: ((SELECT ...)).
        while (begin < end && masked_[begin] == L'(' && close_[begin] == end - 1 && isQueryStart(begin + 1, end - 1)) {
            // Reached only when the first "(" closes at the very end, so "(SELECT 1) UNION (SELECT
            // 2)" keeps its parentheses here and its branches shed theirs later. With several
            // pairs, brackets ends up as the innermost one.
            brackets = Range{begin, end};
            const size_t b = skipBlanks(begin + 1, end - 1);
            end = trimEnd(b, end - 1);
            begin = b;
        }
        const int index = static_cast<int>(blocks_.size());
        Block block;
        block.place = place;
        block.parent = parent;
        block.text = Range{begin, end};
        block.brackets = brackets;
        blocks_.push_back(block);
        // The block stays in the list with its text range, but its clauses and inner queries are
        // not read.
        if (++nesting_ > 200) { // far deeper than any tool writes; the rest is read as text
            --nesting_;
            return index;
        }

        // Set operators of this level.
        std::vector<std::pair<size_t, size_t>> branches; // [begin, end)
        // start is where the current branch begins and tail where the clauses after the last
        // branch begin. In "SELECT 1 UNION ALL SELECT 2 ORDER BY 1" the branches are [0, 9) and
        // [18, 28), and tail is 28.
        size_t start = begin;
        size_t tail = end;
        for (size_t i = begin; i < end;) {
            if (masked_[i] == L'(') {
                i = groupEnd(i, end);
                continue;
            }
            if (!wordStart(i)) {
                ++i;
                continue;
            }
            const size_t e = wordEnd(i, end);
            if (wordIs(masked_, i, end, L"UNION") || wordIs(masked_, i, end, L"INTERSECT") ||
                wordIs(masked_, i, end, L"EXCEPT") || wordIs(masked_, i, end, L"MINUS")) {
                branches.emplace_back(start, i);
                size_t next = e;
                // ALL or DISTINCT belongs to the operator, so the next branch starts after it.
                const size_t w = nextWord(e, end);
                if (w != npos && (wordIs(masked_, w, end, L"ALL") || wordIs(masked_, w, end, L"DISTINCT")))
                    next = wordEnd(w, end);
                start = next;
                // An ORDER BY or LIMIT seen before this operator was not the tail of the whole
                // operation, so the search for the tail starts again.
                tail = end;
                i = next;
                continue;
            }
            // The first such keyword after the last operator starts the tail, and later ones stay
            // inside it. Before any operator has been seen the keyword is left to the first
            // branch.
            if (!branches.empty() && tail == end &&
                (wordIs(masked_, i, end, L"ORDER") || wordIs(masked_, i, end, L"LIMIT") ||
                 wordIs(masked_, i, end, L"FETCH") || wordIs(masked_, i, end, L"OFFSET")))
                tail = i;
            i = e;
        }
        // Operators were found: the last branch ends where the tail begins. A leading WITH stays
        // in the first branch, so its bodies become children of that branch and not of the set
        // operation.
        if (!branches.empty()) {
            branches.emplace_back(start, tail);
            blocks_[static_cast<size_t>(index)].setOperation = true;
            for (const auto& [b, e] : branches) {
                // The index goes into a local first: the recursive call may move blocks_, so the
                // parent is looked up again afterwards.
                const int branch = query(b, e, Place::SetBranch, index, Range());
                blocks_[static_cast<size_t>(index)].branches.push_back(branch);
            }
            // The set operation's own block gets just the trailing clauses; it has no SELECT, and
            // an empty tail gives it no clauses.
            clauses(index, tail, end, false);
        } else {
            simple(index, begin, end);
        }
        --nesting_;
        return index;
    }

    // A query without set operators of its level: its WITH bodies, clauses
    // and the queries inside them.
    void simple(int index, size_t begin, size_t end)
    {
        size_t i = begin;
        // Groups are jumped over, so a SELECT inside a body does not end this loop; the first one
        // at this level is the main SELECT.
        if (wordIs(masked_, i, end, L"WITH")) {
            i = wordEnd(i, end);
            while (i < end) {
                if (masked_[i] == L'(') {
                    const size_t g = groupEnd(i, end);
                    const auto [wb, we] = wordBefore(i, begin);
                    // Only a group after AS that starts a query is a body; the column list in "t
                    // (a, b) AS (SELECT ...)" is passed over.
                    if (we > wb && wordIs(masked_, wb, we, L"AS") && isQueryStart(i + 1, g - 1))
                        query(i + 1, g - 1, Place::WithBody, index, Range());
                    i = g;
                    continue;
                }
                if (wordStart(i) && wordIs(masked_, i, end, L"SELECT"))
                    break;
                ++i;
            }
        }
        // Starts at the main SELECT, which keeps the WITH bodies from being read a second time. If
        // a WITH has no SELECT after it, the range is empty.
        clauses(index, i, end, true);
    }

    // None marks a word that opens no clause; such words are not recorded, and its case below just
    // completes the switch.
    enum Clause { None, Select, From, Where, GroupBy, Having, OrderBy, Limit, Offset, Fetch };

    // The clauses of block index at [begin, end) and the queries inside them.
    void clauses(int index, size_t begin, size_t end, bool withSelect)
    {
        // Clause keywords in text order. A clause runs from its keyword to the next recorded one,
        // so the order of this list sets the ranges.
        std::vector<std::pair<Clause, size_t>> starts;
        size_t selectEnd = npos;
        for (size_t i = begin; i < end;) {
            if (masked_[i] == L'(') {
                i = groupEnd(i, end);
                continue;
            }
            if (!wordStart(i)) {
                ++i;
                continue;
            }
            const size_t e = wordEnd(i, end);
            Clause c = None;
            // SELECT counts only as the first clause of the block.
            if (withSelect && starts.empty() && wordIs(masked_, i, end, L"SELECT"))
                c = Select;
            else if (wordIs(masked_, i, end, L"FROM"))
                c = From;
            else if (wordIs(masked_, i, end, L"WHERE"))
                c = Where;
            else if (wordIs(masked_, i, end, L"HAVING"))
                c = Having;
            else if (wordIs(masked_, i, end, L"LIMIT"))
                c = Limit;
            else if (wordIs(masked_, i, end, L"OFFSET"))
                c = Offset;
            else if (wordIs(masked_, i, end, L"FETCH"))
                c = Fetch;
            else if (wordIs(masked_, i, end, L"GROUP") || wordIs(masked_, i, end, L"ORDER")) {
                // GROUP and ORDER open a clause only with BY as the next word; the GROUP in
                // "WITHIN GROUP (" is followed by a parenthesis and is passed over.
                const size_t by = nextWord(e, end);
                if (by != npos && wordIs(masked_, by, end, L"BY"))
                    c = upper(masked_[i]) == L'G' ? GroupBy : OrderBy;
            }
            // A keyword of a clause the block has already passed (FROM of
            // EXTRACT(YEAR FROM x) is inside parentheses and never seen here)
            // is taken once only: the first of each kind.
            if (c != None && std::none_of(starts.begin(), starts.end(), [c](const auto& s) { return s.first == c; }))
                starts.emplace_back(c, i);
            if (c == Select)
                selectEnd = e;
            i = e;
        }
        // This reference is usable up to the subQueries call below, which may add blocks and move
        // the list.
        Block& block = blocks_[static_cast<size_t>(index)];
        for (size_t k = 0; k < starts.size(); ++k) {
            const size_t b = starts[k].second;
            const size_t e = trimEnd(b, k + 1 < starts.size() ? starts[k + 1].second : end);
            const Range r{b, e};
            switch (starts[k].first) {
            case Select: {
                block.select = b;
                // Moves past DISTINCT or ALL and then past TOP n, so that these do not become part
                // of the first item. "SELECT DISTINCT TOP 10 a, b" gives topCount "10" and the
                // items a and b.
                size_t items = selectEnd;
                size_t w = nextWord(items, e);
                if (w != npos && (wordIs(masked_, w, e, L"DISTINCT") || wordIs(masked_, w, e, L"ALL"))) {
                    items = wordEnd(w, e);
                    w = nextWord(items, e);
                }
                if (w != npos && wordIs(masked_, w, e, L"TOP")) {
                    const size_t n = nextWord(wordEnd(w, e), e);
                    // TOP is a row limit only when a digit follows; otherwise the word is left in
                    // the items, as a column's name would be.
                    if (n != npos && masked_[n] >= L'0' && masked_[n] <= L'9') {
                        block.top = Range{w, wordEnd(n, e)};
                        block.topCount = Range{n, wordEnd(n, e)};
                        items = block.top.end;
                    }
                }
                block.selectItems = splitAtCommas(items, e);
                break;
            }
            case From:
                block.from = r;
                // The split is at commas alone, so a chain of joins stays one item: "FROM a JOIN b
                // ON a.x = b.x, c" gives two.
                block.fromItems = splitAtCommas(wordEnd(b, e), e);
                break;
            case Where:
                block.where = r;
                break;
            case GroupBy:
                block.groupBy = r;
                // The inner nextWord finds BY and cannot give npos here, because the scan above
                // records GROUP only when BY follows it. ORDER BY below relies on the same rule.
                block.groupByItems = splitAtCommas(wordEnd(nextWord(wordEnd(b, e), e), e), e);
                break;
            case Having:
                block.having = r;
                break;
            case OrderBy:
                block.orderBy = r;
                block.orderByItems = splitAtCommas(wordEnd(nextWord(wordEnd(b, e), e), e), e);
                break;
            case Limit: {
                block.limit = r;
                const size_t n = skipBlanks(wordEnd(b, e), e);
                // A count in double quotes is taken with its quotes; without a closing quote it
                // runs to the end of the clause.
                if (n < e && masked_[n] == L'"') {
                    size_t q = n + 1;
                    while (q < e && masked_[q] != L'"')
                        ++q;
                    block.limitCount = Range{n, std::min(e, q + 1)};
                } else if (n < e && wordStart(n)) {
                    // Any word is accepted, so limitCount may cover a name or ALL; a caller must
                    // not assume digits.
                    block.limitCount = Range{n, wordEnd(n, e)};
                    // LIMIT m, n: m rows skipped, then n.
                    const size_t comma = skipBlanks(block.limitCount.end, e);
                    const size_t second = comma < e && masked_[comma] == L',' ? skipBlanks(comma + 1, e) : e;
                    // Both values must start with a digit for the pair form. "LIMIT 5, 10" then
                    // gives limitOffsetCount "5" and limitCount "10".
                    if (second < e && masked_[second] >= L'0' && masked_[second] <= L'9' && masked_[n] >= L'0' &&
                        masked_[n] <= L'9') {
                        block.limitOffsetCount = block.limitCount;
                        block.limitCount = Range{second, wordEnd(second, e)};
                    }
                }
                break;
            }
            case Offset: {
                block.offset = r;
                const size_t n = skipBlanks(wordEnd(b, e), e);
                if (n < e && masked_[n] >= L'0' && masked_[n] <= L'9')
                    block.offsetCount = Range{n, wordEnd(n, e)};
                break;
            }
            case Fetch: {
                block.fetch = r;
                // Skips the word after FETCH without checking it, so FIRST and NEXT read alike.
                // "FETCH FIRST 10 ROWS ONLY" gives "10"; "FETCH FIRST ROW ONLY" leaves fetchCount
                // unset.
                const size_t first = nextWord(wordEnd(b, e), e);
                const size_t n = first == npos ? npos : nextWord(wordEnd(first, e), e);
                if (n != npos && masked_[n] >= L'0' && masked_[n] <= L'9')
                    block.fetchCount = Range{n, wordEnd(n, e)};
                break;
            }
            case None:
                break;
            }
        }
        // A copy, because subQueries adds blocks while it still needs this range.
        const Range from = block.from;
        subQueries(index, begin, end, from);
    }

    // The parenthesised queries of [begin, end), at any depth below the block
    // (an expression's parentheses are looked into).
    void subQueries(int index, size_t begin, size_t end, const Range& from)
    {
        for (size_t i = begin; i < end; ++i) {
            if (masked_[i] != L'(')
                continue;
            const size_t g = groupEnd(i, end);
            // The group's content without its ")"; an unclosed group has none to leave out and is
            // read up to g.
            const size_t inner =
                g > i + 1 && g <= masked_.size() && g - 1 < masked_.size() && masked_[g - 1] == L')' ? g - 1 : g;
            if (!isQueryStart(i + 1, inner)) {
                // An expression's parentheses; past a depth no tool writes,
                // the rest is read as text.
                if (nesting_ < 200) {
                    // The FROM range is passed down unchanged, so a sub-query within a
                    // parenthesised join can still be recognised as a derived table.
                    ++nesting_;
                    subQueries(index, i + 1, inner, from);
                    --nesting_;
                }
                // The loop's ++i then lands just after the group, so its content is not visited
                // twice.
                i = g - 1;
                continue;
            }
            // WITH bodies were read with the block's WITH clause.
            const auto [wb, we] = wordBefore(i, begin);
            if (we > wb && wordIs(masked_, wb, we, L"AS") && blocks_[static_cast<size_t>(index)].select != npos &&
                i < blocks_[static_cast<size_t>(index)].select) {
                i = g - 1;
                continue;
            }
            // The word before the parenthesis decides. IN and EXISTS are tested before the FROM
            // range, so a sub-query after IN in a join's ON condition is an InList and no derived
            // table.
            Place place = Place::Scalar;
            if (we > wb && wordIs(masked_, wb, we, L"IN"))
                place = Place::InList;
            else if (we > wb && wordIs(masked_, wb, we, L"EXISTS"))
                place = Place::Exists;
            else if (from.present() && i >= from.begin && i < from.end) {
                size_t p = i;
                while (p > from.begin && isBlank(masked_[p - 1]))
                    --p;
                // Being inside FROM is not enough: in "JOIN b ON b.x = (SELECT ...)" neither a
                // comma nor one of the keywords precedes the parenthesis, and the sub-query stays
                // Scalar.
                const bool afterComma = p > from.begin && masked_[p - 1] == L',';
                const bool afterKeyword =
                    we > wb && (wordIs(masked_, wb, we, L"FROM") || wordIs(masked_, wb, we, L"JOIN") ||
                                wordIs(masked_, wb, we, L"LATERAL"));
                if (afterComma || afterKeyword || p == from.begin)
                    place = Place::DerivedTable;
            }
            query(i + 1, inner, place, index, Range());
            i = g - 1;
        }
    }
};

} // namespace

// Reads the text afresh and gives the caller a list of its own.
std::vector<Block> read(const std::wstring& text)
{
    return Reader(text).run();
}

// Keeps the last reading per thread, so asking again about an unchanged text costs one comparison.
// The shared pointer keeps a list valid for its holder after another text has replaced it here.
std::shared_ptr<const std::vector<Block>> readKept(const std::wstring& text)
{
    thread_local std::wstring original;
    thread_local std::shared_ptr<const std::vector<Block>> kept;
    // Compares the full text and not just its length, since an edit may keep the length.
    if (!kept || original.size() != text.size() || original != text) {
        kept = std::make_shared<const std::vector<Block>>(Reader(text).run());
        original = text;
    }
    return kept;
}

// All positions are those of the text before any edit. Working from the end backwards keeps the
// earlier ones true while the text changes length. An edit that starts beyond the end of the text
// makes replace throw std::out_of_range.
void applyEdits(std::wstring& text, std::vector<TextEdit> edits)
{
    // Stable, so edits at the same position are applied in the order given; of two insertions
    // there, the one given later ends up in front.
    std::stable_sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) { return a.at > b.at; });
    size_t limit = npos;
    for (const TextEdit& e : edits) {
        // limit is the start of the edit applied last, and an edit reaching past it is dropped.
        // After one at 10, an edit at 8 of length 3 ends at 11 and is skipped, while one of length
        // 2 is applied.
        if (e.at + e.length > limit)
            continue;
        text.replace(e.at, e.length, e.with);
        limit = e.at;
    }
}

// Index of the innermost block around pos. Inner blocks come later in the list, so the last match
// wins; a position in no block gives 0, the statement.
int blockAt(const std::vector<Block>& blocks, size_t pos)
{
    int at = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The wider range, where there is one, so a position on a query's own extra parentheses
        // counts as inside it.
        const Range& r = blocks[i].brackets.present() ? blocks[i].brackets : blocks[i].text;
        if (pos >= r.begin && pos < r.end)
            at = static_cast<int>(i);
    }
    return at;
}

// Range of the item's alias in the whole text, absent when there is none. Two forms are
// recognised: a name after AS, and a quoted name set after the expression. An unquoted name
// without AS, as in "Amount A", is not reported.
Range itemAlias(const std::wstring& text, const Range& item)
{
    if (!item.present())
        return Range();
    // Positions from here on are relative to the item; item.begin is added back in the ranges
    // returned.
    const std::wstring masked = sqllexis::codeOnly(textOf(text, item));
    auto word = [&](size_t i) {
        return sqllexis::isWordChar(masked[i]) && (i == 0 || !sqllexis::isWordChar(masked[i - 1]));
    };
    // The last AS of the item's own level.
    size_t as = npos;
    // Depth keeps out the AS of a CAST: in CAST(x AS INTEGER) AS "A" only the second one is at
    // depth 0.
    int depth = 0;
    for (size_t i = 0; i < masked.size(); ++i) {
        if (masked[i] == L'(')
            ++depth;
        else if (masked[i] == L')')
            --depth;
        else if (depth == 0 && word(i) && wordIs(masked, i, masked.size(), L"AS"))
            as = i;
    }
    if (as != npos) {
        size_t b = as + 2;
        while (b < masked.size() && isBlank(masked[b]))
            ++b;
        size_t e = masked.size();
        // Nothing after AS, or a parenthesis there, is not a plain name, so no alias is given.
        if (b >= e || masked.find(L'(', b) != npos)
            return Range();
        return Range{item.begin + b, item.begin + e};
    }
    // A quoted name after the expression and a blank: "o"."Amount" "A".
    if (masked.size() < 3 || masked.back() != L'"')
        return Range();
    size_t open = masked.size() - 1;
    while (open > 0 && masked[open - 1] != L'"')
        --open;
    if (open == 0)
        return Range();
    --open; // the opening quote
    // A blank must come before the opening quote: in "o"."Amount" a dot does, so the last name is
    // part of the column reference.
    if (open == 0 || !isBlank(masked[open - 1]))
        return Range();
    size_t p = open;
    while (p > 0 && isBlank(masked[p - 1]))
        --p;
    if (p == 0)
        return Range();
    const wchar_t before = masked[p - 1];
    // These characters can end an expression, such as a call, a quoted name, a literal or an
    // escape in braces, so the quoted name after them is an alias.
    if (before == L')' || before == L'"' || before == L'\'' || before == L'}') {
        return Range{item.begin + open, item.end};
    }
    // After an operator, as in a + "b", the quoted name is an operand.
    if (!sqllexis::isWordChar(before))
        return Range();
    size_t w = p;
    while (w > 0 && sqllexis::isWordChar(masked[w - 1]))
        --w;
    // After one of these words the quoted name is still part of the expression, as in DISTINCT "A"
    // or x AND "b"; after another word, as in Amount "A", it is the alias.
    static const wchar_t* const kKeywords[] = {
        L"ELSE", L"THEN", L"WHEN",    L"AND",  L"OR",  L"NOT", L"DISTINCT", L"SELECT",  L"BY",       L"IN",
        L"IS",   L"LIKE", L"BETWEEN", L"CASE", L"ALL", L"ON",  L"NULL",     L"LEADING", L"TRAILING", L"BOTH"};
    for (const wchar_t* k : kKeywords)
        if (wordIs(masked, w, p, k))
            return Range();
    return Range{item.begin + open, item.end};
}

// True for a single number or a single string literal, with or without an alias. NULL, expressions
// such as 1+1 and an absent item give false.
bool isConstantItem(const std::wstring& text, const Range& item)
{
    if (!item.present())
        return false;
    const Range alias = itemAlias(text, item);
    size_t end = alias.present() ? alias.begin : item.end;
    const std::wstring part = text.substr(item.begin, end - item.begin);
    const std::wstring masked = sqllexis::codeOnly(part);
    size_t b = 0, e = masked.size();
    while (b < e && isBlank(masked[b]))
        ++b;
    while (e > b && isBlank(masked[e - 1]))
        --e;
    // An alias range starts at the name, so the AS before it is still in the part and is cut off
    // here. The check of the character before it makes sure that AS is a word of its own.
    if (alias.present() && e >= b + 2 && wordIs(masked, e - 2, e, L"AS") &&
        (e == b + 2 || !sqllexis::isWordChar(masked[e - 3]))) {
        e -= 2;
        while (e > b && isBlank(masked[e - 1]))
            --e;
    }
    if (b >= e)
        return false;
    if (masked[b] == L'\'') {
        // One literal: its closing quote is the last character.
        const std::vector<sqllexis::Span> spans = sqllexis::read(part.substr(b, e - b));
        return spans.size() == 1 && spans.front().run == sqllexis::Run::Literal;
    }
    // One sign may stand directly before the number; a blank after it fails in the loop below.
    size_t i = b;
    if (masked[i] == L'-' || masked[i] == L'+')
        ++i;
    if (i >= e)
        return false;
    // At least one digit is needed, so a lone "." or "e" is no number, while -1.5e3 is.
    bool digits = false;
    for (; i < e; ++i) {
        const wchar_t c = masked[i];
        if (c >= L'0' && c <= L'9')
            digits = true;
        else if (c != L'.' && c != L'e' && c != L'E')
            return false;
    }
    return digits;
}

} // namespace queryblocks
