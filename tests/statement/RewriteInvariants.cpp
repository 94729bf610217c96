/*
 * Compares a client's SQL statement with the text sent to the server for it and returns, as
 * strings, what the rewrite broke or lost; an empty list means nothing was found. Text is cut into
 * one flat token vector, and parse() lays SELECT blocks, clauses and FROM items over it as index
 * ranges, so a range has meaning only with the Parsed it came from. The sent text is first checked
 * on its own for balance and for references that resolve, then both parses go through the
 * comparisons of conditions, joins, limits, order, grouping and counts. The comparisons leave the
 * parses as they are and append to one shared problem list. They are skipped when the client text
 * itself does not balance.
 */
#include "RewriteInvariants.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>
#include <sstream>

namespace rewritecheck
{
namespace
{

// Writes each wchar_t as one to three UTF-8 bytes: U+00E9 becomes C3 A9 (0xC0 | 3, then 0x80 |
// 0x29). The result goes into problem messages; names and conditions are compared in their wide
// form.
std::string narrow(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Maps character by character through towupper, so the length stays the same and the outcome for
// non-ASCII letters depends on the C locale.
std::wstring upper(std::wstring s)
{
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// Parentheses and braces have kinds of their own: the first carry the nesting that blocks are
// built on, the second mark escapes such as {fn ...}, which normalized() leaves out. Operators,
// commas and dots are all punct and told apart by their text.
enum class Kind { quoted, literal, word, number, punct, open, close, brace };

// The text of a name or literal comes without its quotes, so kind has to be read along with it:
// the quoted name "FROM" and the keyword FROM differ in kind alone.
struct Token {
    Kind kind;
    std::wstring text; // quoted: the name without quotes; word: as written
    int depth = 0;     // parentheses around the token (its own not counted)
};

bool isWordStart(wchar_t c)
{
    // Anything above 0x7F starts a word whatever the locale says of it, so bare names with
    // accented letters stay in one piece. Tokenize tests for white space first, which keeps wide
    // spaces out.
    return std::iswalpha(c) || c == L'_' || c == L'$' || c == L'#' || c == L'@' || c > 0x7F;
}

bool isWordChar(wchar_t c)
{
    return isWordStart(c) || std::iswdigit(c);
}

// Tokens of the text; problems of balance are added to `problems`.
std::vector<Token> tokenize(const std::wstring& text, std::vector<std::string>& problems, const char* which)
{
    std::vector<Token> out;
    int depth = 0;
    // The sum alone would miss ")(", which goes to -1 and returns to 0.
    bool depthWentNegative = false;
    for (size_t i = 0; i < text.size();) {
        const wchar_t c = text[i];
        if (std::iswspace(c)) {
            ++i;
            continue;
        }
        if (c == L'"' || c == L'\'') {
            std::wstring value;
            size_t j = i + 1;
            bool closed = false;
            while (j < text.size()) {
                if (text[j] == c) {
                    // A doubled quote is one quote character of the value: 'it''s' gives the text
                    // it's. Without this test the literal would end early and the rest be read as
                    // a new one.
                    if (j + 1 < text.size() && text[j + 1] == c) {
                        value += c;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                value += text[j++];
            }
            if (!closed) {
                // The offset is that of the opening quote. The rest of the text cannot be split
                // reliably after this, so the tokens read so far are returned and the balance of
                // parentheses and braces is not judged.
                problems.push_back(std::string(which) + ": unbalanced " + (c == L'"' ? "double" : "single") +
                                   " quote at offset " + std::to_string(i));
                return out;
            }
            out.push_back({c == L'"' ? Kind::quoted : Kind::literal, value, depth});
            i = j + 1;
            continue;
        }
        if (isWordStart(c)) {
            size_t j = i;
            while (j < text.size() && isWordChar(text[j]))
                ++j;
            out.push_back({Kind::word, text.substr(i, j - i), depth});
            i = j;
            continue;
        }
        // A dot begins a number only with a digit behind it, as in .5; otherwise it falls through
        // to punct and separates name parts. Digits inside a word such as t0 were already taken by
        // the branch above.
        if (std::iswdigit(c) || (c == L'.' && i + 1 < text.size() && std::iswdigit(text[i + 1]))) {
            size_t j = i;
            while (j < text.size() && (std::iswdigit(text[j]) || text[j] == L'.'))
                ++j;
            if (j < text.size() && (text[j] == L'e' || text[j] == L'E')) {
                // The exponent is taken only when a digit follows it: 2.5E-3 is one number, while
                // 1e gives the number 1 and the word e.
                size_t k = j + 1;
                if (k < text.size() && (text[k] == L'+' || text[k] == L'-'))
                    ++k;
                if (k < text.size() && std::iswdigit(text[k])) {
                    j = k;
                    while (j < text.size() && std::iswdigit(text[j]))
                        ++j;
                }
            }
            out.push_back({Kind::number, text.substr(i, j - i), depth});
            i = j;
            continue;
        }
        if (c == L'(') {
            out.push_back({Kind::open, L"(", depth});
            ++depth;
            ++i;
            continue;
        }
        if (c == L')') {
            // Lowered before the token is stored, so a closing parenthesis has the depth of its
            // opening one: in f(a) both parentheses have depth 0 and a has depth 1. Block ends and
            // join groups are found by this.
            --depth;
            if (depth < 0)
                depthWentNegative = true;
            out.push_back({Kind::close, L")", depth});
            ++i;
            continue;
        }
        if (c == L'{' || c == L'}') {
            out.push_back({Kind::brace, std::wstring(1, c), depth});
            ++i;
            continue;
        }
        // Tried before the single character, so that >= stays one token; isCountProbe looks for
        // ">= 1" written that way. At the last character compare() sees a shorter piece, which
        // equals no entry.
        static const wchar_t* const kTwo[] = {L"<=", L">=", L"<>", L"!=", L"||"};
        bool two = false;
        for (const wchar_t* op : kTwo)
            if (text.compare(i, 2, op) == 0) {
                out.push_back({Kind::punct, op, depth});
                i += 2;
                two = true;
                break;
            }
        if (two)
            continue;
        out.push_back({Kind::punct, std::wstring(1, c), depth});
        ++i;
    }
    if (depth != 0 || depthWentNegative)
        problems.push_back(std::string(which) + ": unbalanced parentheses");
    int braces = 0;
    for (const Token& t : out)
        braces += t.kind == Kind::brace ? (t.text == L"{" ? 1 : -1) : 0;
    if (braces != 0)
        problems.push_back(std::string(which) + ": unbalanced braces");
    return out;
}

bool isWord(const Token& t, const wchar_t* w)
{
    // The word to look for must be given in upper case. A quoted name never matches, whatever it
    // spells.
    return t.kind == Kind::word && upper(t.text) == w;
}

bool isName(const Token& t)
{
    // Keywords pass too, since they are words; callers that must not take one for a name also ask
    // isReservedWord.
    return t.kind == Kind::quoted || t.kind == Kind::word;
}

bool isReservedWord(const Token& t)
{
    // This set decides where a name or alias cannot stand: in FROM "A" WHERE, the word WHERE is
    // not read as an alias of "A". A keyword added to the parser that may follow a table or select
    // item has to be added here as well.
    static const std::set<std::wstring> kWords = {
        L"SELECT", L"FROM",  L"WHERE",  L"GROUP", L"BY",        L"HAVING", L"ORDER", L"FETCH",    L"FIRST",  L"NEXT",
        L"ROWS",   L"ROW",   L"ONLY",   L"LIMIT", L"OFFSET",    L"UNION",  L"ALL",   L"DISTINCT", L"AS",     L"ON",
        L"JOIN",   L"INNER", L"LEFT",   L"RIGHT", L"FULL",      L"OUTER",  L"CROSS", L"AND",      L"OR",     L"NOT",
        L"IN",     L"IS",    L"NULL",   L"LIKE",  L"BETWEEN",   L"CASE",   L"WHEN",  L"THEN",     L"ELSE",   L"END",
        L"ASC",    L"DESC",  L"EXISTS", L"TOP",   L"INTERSECT", L"EXCEPT", L"MINUS", L"USING",    L"NATURAL"};
    return t.kind == Kind::word && kWords.count(upper(t.text)) > 0;
}

// Two names are the same when both are quoted and equal, or, when one is a
// bare word, equal without regard to case.
bool sameName(const Token& a, const Token& b)
{
    // Quoted names differ by case: "Region" and "REGION" are two names, while the bare word region
    // equals either.
    if (a.kind == Kind::quoted && b.kind == Kind::quoted)
        return a.text == b.text;
    return upper(a.text) == upper(b.text);
}

// A half-open span [begin, end) of token indices, not of characters. The default value is empty,
// which stands for a clause that the block does not have.
struct Range {
    size_t begin = 0, end = 0;
    bool empty() const { return begin >= end; }
};

// One entry of a FROM list: a table or subject area given by name, or a derived table in
// parentheses. Items inside parenthesised joins are put in the same flat list, in the order
// written.
struct FromItem {
    std::vector<Token> name; // parts of a named item
    // An index into Parsed::blocks, or -1 for a named item. For a derived table the name stays
    // empty.
    int derived = -1;        // block of a derived table
    Token alias{Kind::word, L"", 0};
    bool hasAlias = false;
    Range declaration;   // the item's own tokens (name and alias)
    Range on;            // its ON condition
    bool joined = false; // after JOIN (not after a comma, not the first item)
    // CROSS JOIN sets joined as well, so unconditionedJoins tests this flag first.
    bool crossJoined = false;
};

// One SELECT with its clauses as token ranges. The branches of a UNION are separate blocks at the
// same depth, and a sub-query is a block inside the range of its enclosing one.
struct Block {
    size_t begin = 0, end = 0; // SELECT .. end of block
    int depth = 0;
    // The index of the innermost enclosing block, -1 when there is none. Name lookup climbs along
    // it.
    int parent = -1;
    bool topLevel = false;
    Range select, from, where, groupBy, having, orderBy;
    std::vector<FromItem> items;
    std::vector<std::wstring> outputs; // output names of the select list
    std::vector<Range> selectItems;    // the select items' tokens
    bool starOutput = false;
    // 0 means no limit was read.
    int64_t top = 0, limit = 0, fetch = 0;
    // Kept apart from the number, because the sent text must not hold the word at all, not even as
    // LIMIT 0.
    bool limitWord = false;
    bool distinct = false; // SELECT DISTINCT (or UNIQUE)
};

struct Parsed {
    std::vector<Token> tokens;
    // Holds tokens.size() for a token that has no partner or is no parenthesis.
    std::vector<size_t> match; // matching parenthesis of an open or close token
    std::vector<Block> blocks;
    // -1 for tokens outside all blocks, such as a UNION between two top-level SELECTs.
    std::vector<int> owner; // innermost block of each token
};

// Reads the leading digits only, so 1.5 gives 1, and a token that is no number, such as a ?
// marker, gives 0, the value for "no limit".
int64_t number(const Token& t)
{
    if (t.kind != Kind::number)
        return 0;
    int64_t v = 0;
    for (wchar_t c : t.text) {
        if (!std::iswdigit(c))
            break;
        // Capped at each digit, so a long number cannot overflow: 5000000000 becomes 2147483647.
        v = std::min<int64_t>(v * 10 + (c - L'0'), INT32_MAX);
    }
    return v;
}

// Turns the tokens of b.from into items, left to right. It looks derived tables up by the position
// of their SELECT, so all blocks must exist and the clause ranges be set before it runs.
void readFromList(Parsed& p, Block& b, int self)
{
    const auto& t = p.tokens;
    size_t i = b.from.begin;
    const size_t end = b.from.end;
    // Parenthesised joins open around the items at hand: their items are
    // items of the block.
    int group = 0;
    auto atBlockDepth = [&](size_t k) { return t[k].depth == b.depth + group; };
    // A group's closing parenthesis lies one level above its items: in a block of depth 0 with one
    // group open, the items are at depth 1 and the closing token at depth 0.
    auto closesGroup = [&](size_t k) {
        return group > 0 && t[k].kind == Kind::close && t[k].depth == b.depth + group - 1;
    };
    auto isJoinWord = [&](size_t k) {
        return isWord(t[k], L"JOIN") || isWord(t[k], L"INNER") || isWord(t[k], L"LEFT") || isWord(t[k], L"RIGHT") ||
               isWord(t[k], L"FULL") || isWord(t[k], L"CROSS") || isWord(t[k], L"NATURAL") || isWord(t[k], L"OUTER");
    };
    // Carried from the join words to the next item, which takes them over and clears them.
    bool joined = false, crossJoined = false;
    for (int guard = 0; i < end && guard < 4096; ++guard) {
        // Escape braces and their keyword are no part of the items.
        if (t[i].kind == Kind::brace || (isWord(t[i], L"OJ") && i > 0 && t[i - 1].kind == Kind::brace) ||
            t[i].text == L"," || isJoinWord(i)) {
            // LEFT OUTER JOIN passes here three times, and JOIN is the word that sets joined; a
            // comma sets neither flag, which is how a comma join is known later.
            joined = joined || isWord(t[i], L"JOIN");
            crossJoined = crossJoined || isWord(t[i], L"CROSS");
            ++i;
            continue;
        }
        if (closesGroup(i)) {
            --group;
            ++i;
            continue;
        }
        if (t[i].kind == Kind::open) {
            // A parenthesis opens a derived table when a query keyword lies directly inside it. In
            // ("A" INNER JOIN (SELECT ...) "B" ON ...) the SELECT is two levels down, so the outer
            // parenthesis is a join group, and the inner one is judged when the walk reaches it.
            bool derivedTable = false;
            for (size_t k = i + 1; k < p.match[i] && !derivedTable; ++k)
                derivedTable = t[k].depth == t[i].depth + 1 &&
                               (isWord(t[k], L"SELECT") || isWord(t[k], L"WITH") || isWord(t[k], L"UNION") ||
                                isWord(t[k], L"INTERSECT") || isWord(t[k], L"EXCEPT") || isWord(t[k], L"MINUS"));
            if (!derivedTable) {
                ++group;
                ++i;
                continue;
            }
        }
        FromItem item;
        item.joined = joined;
        item.crossJoined = crossJoined;
        joined = crossJoined = false;
        const size_t start = i;
        if (t[i].kind == Kind::open) {
            const size_t close = p.match[i];
            // The first SELECT inside gives the block; for a UNION it is thus the first branch
            // whose output names count as the derived table's columns.
            for (size_t k = i + 1; k < close; ++k)
                if (isWord(t[k], L"SELECT")) {
                    for (size_t n = 0; n < p.blocks.size(); ++n)
                        if (p.blocks[n].begin == k)
                            item.derived = static_cast<int>(n);
                    break;
                }
            i = close + 1;
        } else if (isName(t[i]) && !isReservedWord(t[i])) {
            // Collects the dotted parts: "Sales"."Orders" gives two, a lone subject area "Sales"
            // gives one. Later checks tell tables from subject areas by this count.
            item.name.push_back(t[i++]);
            while (i + 1 < end && t[i].text == L"." && t[i].kind == Kind::punct && isName(t[i + 1])) {
                item.name.push_back(t[i + 1]);
                i += 2;
            }
        } else {
            ++i; // something this check does not read
            continue;
        }
        if (i < end && isWord(t[i], L"AS"))
            ++i;
        // The reserved-word test keeps a following WHERE, ON or JOIN from becoming the alias, and
        // the depth test keeps out words that lie in other parentheses.
        if (i < end && isName(t[i]) && !isReservedWord(t[i]) && atBlockDepth(i)) {
            item.alias = t[i++];
            item.hasAlias = true;
        }
        item.declaration = {start, i};
        if (i < end && isWord(t[i], L"ON")) {
            const size_t onStart = ++i;
            // The condition ends at a comma or join word at the level of the items, at the
            // parenthesis closing the group, or at the } of an {oj ...} escape. The commas of a
            // call such as f(a, b) lie deeper and do not end it.
            while (i < end && !closesGroup(i) &&
                   !(atBlockDepth(i) &&
                     (t[i].text == L"," || isJoinWord(i) || (t[i].kind == Kind::brace && t[i].text == L"}"))))
                ++i;
            item.on = {onStart, i};
        }
        b.items.push_back(item);
    }
    (void)self;
}

// Takes DISTINCT and TOP off the front, then splits the rest at commas. SELECT DISTINCT TOP 5 a
// gives distinct, top 5 and the single item a.
void readSelectList(Parsed& p, Block& b)
{
    const auto& t = p.tokens;
    size_t i = b.select.begin;
    if (i < b.select.end && (isWord(t[i], L"DISTINCT") || isWord(t[i], L"UNIQUE") || isWord(t[i], L"ALL"))) {
        b.distinct = !isWord(t[i], L"ALL");
        ++i;
    }
    if (i + 1 < b.select.end && isWord(t[i], L"TOP") && t[i + 1].kind == Kind::number) {
        b.top = number(t[i + 1]);
        i += 2;
    }
    // The range is narrowed for good: from here on b.select starts at the first item.
    b.select.begin = i;
    size_t itemStart = i;
    auto finishItem = [&](size_t itemEnd) {
        if (itemEnd <= itemStart)
            return;
        b.selectItems.push_back({itemStart, itemEnd});
        const Token& last = t[itemEnd - 1];
        // The last token decides the output name: "O"."Region" AS "R" gives R, plain "O"."Region"
        // gives Region. SUM(x) ends in a parenthesis and CASE ... END in a reserved word, so both
        // count as unnamed.
        if (last.text == L"*" && last.kind == Kind::punct) {
            // With a star the columns cannot be listed, so checkChain then accepts any column of
            // this derived table.
            b.starOutput = true;
        } else if (isName(last) && !isReservedWord(last)) {
            b.outputs.push_back(last.text);
        } else {
            b.outputs.push_back(L""); // an expression without a name
        }
    };
    for (; i < b.select.end; ++i) {
        // Commas deeper than the block belong to calls or sub-queries and do not separate items.
        if (t[i].depth == b.depth && t[i].kind == Kind::punct && t[i].text == L",") {
            finishItem(i);
            itemStart = i + 1;
        }
    }
    // The last item has no comma behind it; an empty list adds nothing, since finishItem drops
    // empty spans.
    finishItem(b.select.end);
}

// Builds the whole structure in a fixed order: tokens, matched parentheses, blocks, owners and
// parents, clauses with select lists, then FROM lists. Problems of balance go to the caller's
// list, and a structure is returned even so.
Parsed parse(const std::wstring& text, std::vector<std::string>& problems, const char* which)
{
    Parsed p;
    p.tokens = tokenize(text, problems, which);
    const auto& t = p.tokens;
    p.match.assign(t.size(), t.size());
    std::vector<size_t> stack;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind == Kind::open) {
            stack.push_back(i);
        } else if (t[i].kind == Kind::close && !stack.empty()) {
            p.match[i] = stack.back();
            p.match[stack.back()] = i;
            stack.pop_back();
        }
    }
    // Every SELECT begins a block that runs to the parenthesis closing its
    // group, or to a set operator at its depth.
    for (size_t i = 0; i < t.size(); ++i) {
        // Blocks are made in the order of their SELECT words, so an enclosing block always comes
        // before the ones inside it. The owner and parent steps below depend on that.
        if (!isWord(t[i], L"SELECT"))
            continue;
        Block b;
        b.begin = i;
        b.depth = t[i].depth;
        // For (SELECT a) the SELECT has depth 1 and the closing parenthesis depth 0, so the block
        // ends just before it.
        size_t e = i + 1;
        while (e < t.size() && t[e].depth >= b.depth &&
               !(t[e].depth == b.depth && (isWord(t[e], L"UNION") || isWord(t[e], L"INTERSECT") ||
                                           isWord(t[e], L"EXCEPT") || isWord(t[e], L"MINUS"))))
            ++e;
        b.end = e;
        p.blocks.push_back(b);
    }
    p.owner.assign(t.size(), -1);
    for (size_t n = 0; n < p.blocks.size(); ++n) {
        Block& b = p.blocks[n];
        for (size_t k = b.begin; k < b.end; ++k)
            p.owner[k] = static_cast<int>(n); // later (inner) blocks overwrite
        // No break on a match: among the blocks that enclose this one, the last found starts
        // latest and is therefore the innermost.
        for (size_t m = 0; m < n; ++m) {
            const Block& o = p.blocks[m];
            if (o.begin < b.begin && b.begin < o.end && o.depth < b.depth)
                b.parent = static_cast<int>(m);
        }
        b.topLevel = b.depth == 0;
    }
    for (size_t n = 0; n < p.blocks.size(); ++n) {
        Block& b = p.blocks[n];
        // Clause starts at the block's own depth.
        enum Clause { sel, frm, whr, grp, hav, ord, other };
        Clause current = sel;
        size_t clauseStart = b.begin + 1;
        // Stores the tokens since clauseStart under the clause now being left; it must run before
        // current and clauseStart move on.
        auto close = [&](size_t at) {
            Range r{clauseStart, at};
            switch (current) {
            case sel:
                b.select = r;
                break;
            case frm:
                b.from = r;
                break;
            case whr:
                b.where = r;
                break;
            case grp:
                b.groupBy = r;
                break;
            case hav:
                b.having = r;
                break;
            case ord:
                b.orderBy = r;
                break;
            // What follows LIMIT, OFFSET or FETCH belongs to no clause, which keeps it out of the
            // ORDER BY range before it.
            default:
                break;
            }
        };
        for (size_t k = b.begin + 1; k < b.end; ++k) {
            // Deeper tokens belong to calls or inner blocks, whose clauses are read in their own
            // turn.
            if (t[k].depth != b.depth || t[k].kind != Kind::word)
                continue;
            const std::wstring w = upper(t[k].text);
            Clause next = current;
            // The number of tokens in the keyword: GROUP BY and ORDER BY count two, so that BY
            // does not become part of the clause.
            size_t skip = 1;
            if (w == L"FROM")
                next = frm;
            else if (w == L"WHERE")
                next = whr;
            else if (w == L"GROUP" && k + 1 < b.end && isWord(t[k + 1], L"BY"))
                next = grp, skip = 2;
            else if (w == L"HAVING")
                next = hav;
            else if (w == L"ORDER" && k + 1 < b.end && isWord(t[k + 1], L"BY"))
                next = ord, skip = 2;
            else if (w == L"FETCH" || w == L"LIMIT" || w == L"OFFSET")
                next = other;
            else
                continue;
            if (w == L"FETCH") {
                // Looks at the three tokens after FETCH, enough to reach the 10 in FETCH FIRST 10
                // ROWS ONLY.
                for (size_t m = k + 1; m < b.end && m < k + 4; ++m)
                    if (t[m].kind == Kind::number) {
                        b.fetch = number(t[m]);
                        break;
                    }
            }
            if (w == L"LIMIT") {
                b.limitWord = true;
                if (k + 1 < b.end)
                    b.limit = number(t[k + 1]);
            }
            close(k);
            current = next;
            clauseStart = k + skip;
            k += skip - 1;
        }
        // The last clause has no keyword after it and ends with the block.
        close(b.end);
        readSelectList(p, b);
    }
    for (size_t n = 0; n < p.blocks.size(); ++n)
        readFromList(p, p.blocks[n], static_cast<int>(n));
    return p;
}

// ---------------------------------------------------------------- references

const FromItem* findQualifier(const Parsed& p, int block, const Token& q, int& foundIn)
{
    // Climbs from the inner block outward, so a correlated sub-query may name a table of its
    // enclosing statement, and the nearest match wins.
    for (int b = block; b >= 0; b = p.blocks[b].parent) {
        for (const FromItem& item : p.blocks[b].items) {
            // An alias hides the table's own name. Without one, the last part of a name of two or
            // more parts serves; a single part is taken for a subject area and left to
            // readsSubjectArea.
            if (item.hasAlias ? sameName(item.alias, q)
                              : (!item.name.empty() && item.name.size() >= 2 && sameName(item.name.back(), q))) {
                foundIn = b;
                return &item;
            }
        }
    }
    return nullptr;
}

// Returns nullptr alike for no catalog, an unknown area and an unknown table; a caller that must
// tell these apart looks at the catalog itself.
const std::vector<std::wstring>* catalogColumns(const Catalog* catalog, const std::wstring& area,
                                                const std::wstring& table)
{
    if (!catalog)
        return nullptr;
    auto a = catalog->find(area);
    if (a == catalog->end())
        return nullptr;
    auto tb = a->second.find(table);
    return tb == a->second.end() ? nullptr : &tb->second;
}

bool hasColumn(const std::vector<std::wstring>& columns, const Token& c)
{
    // The catalog's name is wrapped as a quoted token, so a quoted reference must match its case
    // and a bare one need not.
    for (const std::wstring& name : columns)
        if (sameName(Token{Kind::quoted, name, 0}, c))
            return true;
    return false;
}

std::wstring chainText(const std::vector<Token>& parts)
{
    std::wstring out;
    for (const Token& t : parts) {
        if (!out.empty())
            out += L".";
        out += t.kind == Kind::quoted ? L"\"" + t.text + L"\"" : t.text;
    }
    return out;
}

// The server's own form: "Table"."Column" in a block that reads FROM "Area"
// (the report SQL is written so). True when such an area is in the FROM list
// of the block or an enclosing one; the table and column are then checked
// against the catalog when it knows the area.
bool readsSubjectArea(const Parsed& p, int block, const std::vector<Token>& parts, const Catalog* catalog,
                      std::vector<std::string>& problems)
{
    for (int b = block; b >= 0; b = p.blocks[b].parent) {
        for (const FromItem& item : p.blocks[b].items) {
            // Only a one-part item without an alias is read as a subject area.
            if (item.derived >= 0 || item.hasAlias || item.name.size() != 1)
                continue;
            const auto* columns = catalogColumns(catalog, item.name[0].text, parts[0].text);
            // Tells an area the catalog does not know, which is accepted unchecked, from a known
            // area that lacks the table, which is a problem.
            const bool known = catalog && catalog->count(item.name[0].text) != 0;
            if (known && !columns)
                problems.push_back("sent text: reference " + narrow(chainText(parts)) + ": subject area " +
                                   narrow(item.name[0].text) + " has no table " + narrow(parts[0].text));
            else if (columns && parts[1].text != L"*" && !hasColumn(*columns, parts[1]))
                problems.push_back("sent text: reference " + narrow(chainText(parts)) + ": table " +
                                   narrow(parts[0].text) + " has no column " + narrow(parts[1].text));
            // True even when a problem was just added: the reference is dealt with, and the caller
            // must not also report a missing alias. The first such area found settles the matter.
            return true;
        }
    }
    return false;
}

// Checks one dotted name by its number of parts: two are qualifier and column, three are area,
// table and column, and more are reported. At most one problem is added per name.
void checkChain(const Parsed& p, int block, const std::vector<Token>& parts, const Catalog* catalog,
                std::vector<std::string>& problems)
{
    const std::string where = "reference " + narrow(chainText(parts));
    // Comes first, so that a leftover KSID is reported as such and not as a column missing from
    // the catalog. Quoted parts are tested, in any case.
    for (const Token& part : parts)
        if (part.kind == Kind::quoted && upper(part.text) == L"KSID") {
            problems.push_back("sent text: " + where + " names the driver's KSID column, which the server lacks");
            return;
        }
    if (parts.size() == 2) {
        int in = -1;
        const FromItem* item = findQualifier(p, block, parts[0], in);
        // Aliases and table names are tried before the subject area, so "Orders"."Region" goes to
        // the table in FROM "Sales"."Orders" and only with no such item to an enclosing FROM
        // "Sales".
        if (!item && readsSubjectArea(p, block, parts, catalog, problems))
            return;
        if (!item) {
            problems.push_back("sent text: " + where + ": no table or alias " + narrow(parts[0].text) +
                               " in its block");
            return;
        }
        if (parts[1].text == L"*")
            return;
        if (item->derived >= 0) {
            // The columns are the select list's output names, compared as written. For (SELECT
            // "Customers"."Customer Id" AS "cid" ...) "t0", the name "t0"."cid" is found and
            // "t0"."Customer Id" is reported.
            const Block& d = p.blocks[item->derived];
            if (!d.starOutput && std::find(d.outputs.begin(), d.outputs.end(), parts[1].text) == d.outputs.end())
                problems.push_back("sent text: " + where + ": the derived table " + narrow(parts[0].text) +
                                   " has no column " + narrow(parts[1].text));
            return;
        }
        // Only a name of the form area.table can be looked up in the catalog; columns of other
        // items pass unchecked.
        if (item->name.size() == 2) {
            const auto* columns = catalogColumns(catalog, item->name[0].text, item->name[1].text);
            if (catalog && !columns)
                problems.push_back("sent text: " + where + ": the catalog has no table " +
                                   narrow(chainText(item->name)));
            else if (columns && !hasColumn(*columns, parts[1]))
                problems.push_back("sent text: " + where + ": " + narrow(chainText(item->name)) + " has no column " +
                                   narrow(parts[1].text));
        }
        return;
    }
    if (parts.size() == 3) {
        for (int b = block; b >= 0; b = p.blocks[b].parent) {
            for (const FromItem& item : p.blocks[b].items) {
                // Either form of FROM item covers a three-part name: FROM "Sales" covers all its
                // tables, FROM "Sales"."Orders" just that one.
                const bool area = item.name.size() == 1 && sameName(item.name[0], parts[0]);
                const bool table =
                    item.name.size() == 2 && sameName(item.name[0], parts[0]) && sameName(item.name[1], parts[1]);
                if (!area && !table)
                    continue;
                if (parts[2].text == L"*")
                    return;
                const auto* columns = catalogColumns(catalog, parts[0].text, parts[1].text);
                if (catalog && !columns)
                    problems.push_back("sent text: " + where + ": subject area " + narrow(parts[0].text) +
                                       " has no table " + narrow(parts[1].text));
                else if (columns && !hasColumn(*columns, parts[2]))
                    problems.push_back("sent text: " + where + ": table " + narrow(parts[1].text) + " has no column " +
                                       narrow(parts[2].text));
                return;
            }
        }
        problems.push_back("sent text: " + where + ": subject area " + narrow(parts[0].text) +
                           " is not in the FROM list of its block");
        return;
    }
    problems.push_back("sent text: " + where + " has more parts than the server reads");
}

bool inDeclaration(const Parsed& p, int block, size_t k)
{
    if (block < 0)
        return false;
    // The dotted name in FROM "Sales"."Orders" declares a table and must not be checked as a
    // column. Derived tables are left out, because their range holds a whole query.
    for (const FromItem& item : p.blocks[block].items)
        if (k >= item.declaration.begin && k < item.declaration.end && item.derived < 0)
            return true;
    return false;
}

void checkReferences(const Parsed& p, const Catalog* catalog, std::vector<std::string>& problems)
{
    const auto& t = p.tokens;
    for (size_t k = 0; k < t.size(); ++k) {
        // A name behind a dot was taken with the chain it belongs to.
        if (!isName(t[k]) || (k > 0 && t[k - 1].kind == Kind::punct && t[k - 1].text == L"."))
            continue;
        std::vector<Token> parts{t[k]};
        size_t e = k + 1;
        // A star may follow a dot, so "t0".* is collected as two parts and its qualifier is still
        // checked.
        while (e + 1 < t.size() && t[e].kind == Kind::punct && t[e].text == L"." &&
               (isName(t[e + 1]) || (t[e + 1].kind == Kind::punct && t[e + 1].text == L"*"))) {
            parts.push_back(t[e + 1]);
            e += 2;
        }
        const int block = p.owner[k];
        // Single names are not judged, since they may be keywords, functions or aliases; neither
        // are names outside all blocks.
        if (parts.size() >= 2 && !inDeclaration(p, block, k) && block >= 0)
            checkChain(p, block, parts, catalog, problems);
        // Steps to the last token of the chain; the loop's own increment then moves past it.
        k = e - 1;
    }
}

// ---------------------------------------------------------------- conditions

// A name as compared: a quoted name as written, a bare word in upper case.
std::wstring nameKey(const Token& t)
{
    // Makes a map key that agrees with sameName for two quoted or two bare names: orders and
    // ORDERS give the same key, "orders" another.
    return t.kind == Kind::quoted ? t.text : upper(t.text);
}

// The columns a derived table gives under another name: (the derived
// table's alias, the output name) -> the name chain its select item reads.
using Renames = std::map<std::pair<std::wstring, std::wstring>, std::vector<Token>>;

// The name chain of the tokens [begin, end) (dots left out); empty when they
// are anything else.
std::vector<Token> nameChain(const std::vector<Token>& t, size_t begin, size_t end)
{
    std::vector<Token> parts;
    for (size_t k = begin; k < end; ++k) {
        if ((k - begin) % 2 == 0 && isName(t[k]))
            parts.push_back(t[k]);
        else if ((k - begin) % 2 == 1 && t[k].kind == Kind::punct && t[k].text == L".")
            continue;
        else
            return {};
    }
    // Names and dots alternate, so a full chain has an odd number of tokens: "O"."Name" has three.
    // A trailing dot or an empty range gives an empty result.
    return (end - begin) % 2 == 1 ? parts : std::vector<Token>();
}

// The name chain a select item reads, its alias (and AS) left out.
std::vector<Token> itemChain(const std::vector<Token>& t, const Range& item)
{
    // An item without an alias is a chain as it stands. Otherwise the last token and a preceding
    // AS are dropped: "Orders"."Region" AS "Region" leaves "Orders"."Region". An expression is no
    // chain either way and gives an empty result.
    std::vector<Token> whole = nameChain(t, item.begin, item.end);
    if (!whole.empty())
        return whole;
    size_t end = item.end > item.begin ? item.end - 1 : item.begin;
    if (end > item.begin && isWord(t[end - 1], L"AS"))
        --end;
    return nameChain(t, item.begin, end);
}

// Builds the map for all derived tables of the text. (SELECT "Customers"."Customer Id" AS "cid"
// ...) "t0" adds {t0, cid} -> "Customers"."Customer Id". A derived table without an alias is
// skipped, as no qualifier can name it.
Renames derivedRenames(const Parsed& p)
{
    Renames renames;
    for (const Block& b : p.blocks)
        for (const FromItem& item : b.items) {
            if (item.derived < 0 || !item.hasAlias)
                continue;
            const Block& d = p.blocks[static_cast<size_t>(item.derived)];
            for (size_t i = 0; i < d.selectItems.size() && i < d.outputs.size(); ++i) {
                const Range& r = d.selectItems[i];
                std::vector<Token> chain = itemChain(p.tokens, r);
                if (d.outputs[i].empty())
                    continue;
                // An expression's output (an aggregate a report computes): a
                // name of its own, which no rename follows into.
                if (chain.empty()) {
                    renames[{nameKey(item.alias), nameKey(Token{p.tokens[r.end - 1].kind, d.outputs[i], 0})}] = {};
                    continue;
                }
                // A bare name reads the one table of its block: through its
                // alias it can be followed further.
                if (chain.size() == 1 && d.items.size() == 1 && d.items[0].hasAlias)
                    chain.insert(chain.begin(), d.items[0].alias);
                // The output takes the kind of the token that named it, so a bare alias is keyed
                // in upper case and a quoted one as written.
                const Token output{p.tokens[r.end - 1].kind, d.outputs[i], 0};
                renames[{nameKey(item.alias), nameKey(output)}] = chain;
            }
        }
    return renames;
}

// The last name of the chain, followed through the derived tables that give
// it under another name.
Token resolvedLast(std::vector<Token> chain, const Renames* renames)
{
    if (chain.empty())
        return Token{Kind::word, L"", 0};
    // The bound of 16 is needed because a rename can lead back to itself, as when a derived table
    // "t" selects "t"."a" from an inner "t". A chain of one part has no qualifier to follow.
    for (int step = 0; renames && step < 16 && chain.size() >= 2; ++step) {
        auto found = renames->find({nameKey(chain[chain.size() - 2]), nameKey(chain.back())});
        if (found == renames->end() || found->second.empty())
            break;
        const std::vector<Token>& next = found->second;
        if (next.size() >= 2) {
            // Looks one step ahead: if the next name is an expression's output, the present name
            // is kept. With "t1"."total" reading "t0"."s" and "s" being a SUM, the result is
            // total.
            auto deeper = renames->find({nameKey(next[next.size() - 2]), nameKey(next.back())});
            if (deeper != renames->end() && deeper->second.empty())
                break;
        }
        chain = next;
    }
    return chain.back();
}

// A condition's tokens in one comparable form: qualified names by their last
// part (followed through derived tables that rename them when renames are
// given), words in upper case, escape braces written out.
std::wstring normalized(const std::vector<Token>& t, size_t begin, size_t end, const Renames* renames = nullptr)
{
    std::wstring out;
    // Parts are joined by exactly one space, whatever the spacing of the source. The tests for
    // KSID, 1 = 1 and COUNT and the search in checkConditions rely on this form.
    auto add = [&](const std::wstring& s) {
        if (!out.empty())
            out += L' ';
        out += s;
    };
    for (size_t k = begin; k < end; ++k) {
        const Token& tok = t[k];
        if (tok.kind == Kind::brace)
            continue;
        // Only a word right behind { is an escape keyword, so a column named d keeps its name. {ts
        // '2020-01-02'} becomes TIMESTAMP '2020-01-02' and {fn UCASE(x)} becomes UCASE ( X ).
        if (k > begin && t[k - 1].kind == Kind::brace && t[k - 1].text == L"{" && tok.kind == Kind::word) {
            const std::wstring w = upper(tok.text);
            if (w == L"FN" || w == L"OJ")
                continue;
            if (w == L"D") {
                add(L"DATE");
                continue;
            }
            if (w == L"TS") {
                add(L"TIMESTAMP");
                continue;
            }
            if (w == L"T") {
                add(L"TIME");
                continue;
            }
        }
        if (isName(tok)) {
            // Runs to the last part, so "Orders"."Region" and "t0"."Region" both come out as
            // "Region": the rewrite may change qualifiers without a condition counting as lost.
            size_t e = k;
            while (e + 2 < end && t[e + 1].kind == Kind::punct && t[e + 1].text == L"." && isName(t[e + 2]))
                e += 2;
            // A name by its last part, quoted or not (a qualified bare word
            // is a name too); a bare word standing alone may be a keyword.
            const Token last = renames ? resolvedLast(nameChain(t, k, e + 1), renames) : t[e];
            add(last.kind == Kind::quoted || e > k ? L"\"" + last.text + L"\"" : upper(last.text));
            k = e;
            continue;
        }
        // The quotes are put back, so a literal cannot be mistaken for a keyword or number of the
        // same spelling.
        if (tok.kind == Kind::literal) {
            add(L"'" + tok.text + L"'");
            continue;
        }
        add(tok.text);
    }
    return out;
}

// The AND-ed parts of the condition in [begin, end).
void conditionAtoms(const std::vector<Token>& t, const std::vector<size_t>& match, size_t begin, size_t end,
                    std::vector<Range>& atoms)
{
    // Parentheses around the whole condition are no part of it.
    while (begin < end && t[begin].kind == Kind::open && match[begin] == end - 1)
        ++begin, --end;
    if (begin >= end)
        return;
    const int depth = t[begin].depth;
    size_t start = begin;
    // The AND of a BETWEEN is part of it: a BETWEEN 1 AND 2 AND b = 3 splits into two conditions,
    // not three.
    bool between = false;
    std::vector<Range> parts;
    for (size_t k = begin; k < end; ++k) {
        if (t[k].depth != depth)
            continue;
        if (isWord(t[k], L"BETWEEN"))
            between = true;
        if (isWord(t[k], L"OR")) {
            parts.clear(); // an OR at this level: the condition is one part
            // Splitting an OR would demand its sides one by one; whole, it must be found again in
            // the same order.
            atoms.push_back({begin, end});
            return;
        }
        if (isWord(t[k], L"AND")) {
            if (between) {
                between = false;
                continue;
            }
            parts.push_back({start, k});
            start = k + 1;
        }
    }
    parts.push_back({start, end});
    // A single part ends the recursion. Several parts are split again, because a part may be a
    // parenthesised AND: (a = 1 AND b = 2) AND c = 3 gives three conditions.
    if (parts.size() == 1) {
        atoms.push_back(parts[0]);
        return;
    }
    for (const Range& r : parts)
        conditionAtoms(t, match, r.begin, r.end, atoms);
}

// Takes normalized text, where qualifiers are gone: "Orders"."KSID" = "Regions"."KSID" arrives as
// "KSID" = "KSID". Such a join belongs to the driver's own column, and its absence from the sent
// text is no loss.
bool isKsidEquality(const std::wstring& n)
{
    return n == L"\"KSID\" = \"KSID\"";
}

bool isAlwaysTrue(const std::wstring& n)
{
    // Matches 1=1 in any spacing, since normalized() has put one space between tokens.
    return n == L"1 = 1";
}

bool isCountProbe(const std::wstring& n)
{
    // HAVING COUNT(...) > 0 and its variants: every group qualifies.
    if (n.rfind(L"COUNT (", 0) != 0)
        return false;
    return n.size() > 4 && (n.compare(n.size() - 3, 3, L"> 0") == 0 || n.compare(n.size() - 4, 4, L">= 1") == 0);
}

// The item of the client's block that the qualifier names.
const FromItem* clientItem(const Parsed& p, int block, const Token& q)
{
    int in = -1;
    return findQualifier(p, block, q, in);
}

// A join condition X.a = Y.b between two different tables of one subject
// area, when the sent text reads that subject area as a whole: the server
// joins those tables itself.
bool isSubjectAreaJoin(const Parsed& client, int block, const Range& atom, const Parsed& sent)
{
    const auto& t = client.tokens;
    std::vector<std::vector<Token>> chains;
    bool equality = false;
    // Accepts nothing but dotted names and =; a literal, a call or another operator makes the
    // condition the client's own.
    for (size_t k = atom.begin; k < atom.end; ++k) {
        if (t[k].kind == Kind::punct && t[k].text == L"=") {
            equality = true;
            continue;
        }
        if (!isName(t[k]))
            return false;
        std::vector<Token> parts{t[k]};
        while (k + 2 < atom.end && t[k + 1].text == L"." && isName(t[k + 2])) {
            parts.push_back(t[k + 2]);
            k += 2;
        }
        chains.push_back(parts);
    }
    if (!equality || chains.size() != 2 || chains[0].size() < 2 || chains[1].size() < 2)
        return false;
    // Only the equality of same-named columns is the server's own join; any
    // other comparison of two tables' columns is the client's.
    if (!sameName(chains[0].back(), chains[1].back()))
        return false;
    std::vector<std::wstring> area(2), table(2);
    for (int s = 0; s < 2; ++s) {
        const auto& c = chains[s];
        // A two-part name goes through the client's FROM list, so an alias leads to the real area
        // and table; a longer name carries both itself.
        if (c.size() == 2) {
            const FromItem* item = clientItem(client, block, c[0]);
            if (!item || item->name.size() != 2)
                return false;
            area[s] = item->name[0].text;
            table[s] = item->name[1].text;
        } else {
            area[s] = c[c.size() - 3].text;
            table[s] = c[c.size() - 2].text;
        }
    }
    // A table joined to itself is not covered, even on equal columns, so its condition must be
    // found in the sent text.
    if (area[0] != area[1] || table[0] == table[1])
        return false;
    for (const Block& b : sent.blocks)
        for (const FromItem& item : b.items)
            if (item.name.size() == 1 && item.name[0].text == area[0])
                return true;
    return false;
}

// Demands that each AND-ed part of the client's WHERE, HAVING and ON conditions appears somewhere
// in the sent text. The clause does not matter, so a join condition moved into WHERE counts as
// kept.
void checkConditions(const Parsed& client, const Parsed& sent, std::vector<std::string>& problems)
{
    const Renames renames = derivedRenames(sent);
    // The outer spaces, with those around the searched part, make a match end at token borders:
    // "Qty" > 1 is not found in "Qty" > 10. Renames are followed here so that the sent text speaks
    // of the client's column names.
    const std::wstring sentText = L" " + normalized(sent.tokens, 0, sent.tokens.size(), &renames) + L" ";
    for (size_t n = 0; n < client.blocks.size(); ++n) {
        const Block& b = client.blocks[n];
        struct Source {
            Range range;
            const char* what;
        };
        // The labels serve for messages and are also compared below, where the COUNT and
        // subject-area exceptions apply to one kind each; change both together.
        std::vector<Source> sources{{b.where, "filter"}, {b.having, "HAVING condition"}};
        for (const FromItem& item : b.items)
            sources.push_back({item.on, "join condition"});
        for (const Source& s : sources) {
            if (s.range.empty())
                continue;
            std::vector<Range> atoms;
            conditionAtoms(client.tokens, client.match, s.range.begin, s.range.end, atoms);
            for (const Range& a : atoms) {
                // Nested sub-queries are looked at as blocks of their own.
                bool nested = false;
                // A part with a sub-query is passed over as a whole; the WHERE inside it is
                // checked when the loop reaches that block.
                for (size_t k = a.begin; k < a.end; ++k)
                    nested = nested || isWord(client.tokens[k], L"SELECT");
                const std::wstring norm = normalized(client.tokens, a.begin, a.end);
                if (nested || norm.empty() || isKsidEquality(norm) || isAlwaysTrue(norm) ||
                    (std::string(s.what) == "HAVING condition" && isCountProbe(norm)))
                    continue;
                if (sentText.find(L" " + norm + L" ") != std::wstring::npos)
                    continue;
                if (std::string(s.what) == "join condition" && isSubjectAreaJoin(client, static_cast<int>(n), a, sent))
                    continue;
                problems.push_back(std::string(s.what) + " lost: " + narrow(norm));
            }
        }
    }
}

// The joins of the text that have no condition of their own (CROSS JOIN,
// JOIN without ON or with ON 1 = 1, a comma join that no WHERE part names):
// each pairs every row with every row.
std::vector<std::string> unconditionedJoins(const Parsed& p)
{
    std::vector<std::string> found;
    for (const Block& b : p.blocks) {
        std::vector<Range> whereAtoms;
        if (!b.where.empty())
            conditionAtoms(p.tokens, p.match, b.where.begin, b.where.end, whereAtoms);
        // Starts at 1, because the first item is not joined to anything before it.
        for (size_t k = 1; k < b.items.size(); ++k) {
            const FromItem& item = b.items[k];
            const Token name = item.hasAlias       ? item.alias
                               : item.name.empty() ? Token{Kind::word, L"", 0}
                                                   : item.name.back();
            bool conditioned = false;
            if (item.crossJoined) {
                // CROSS JOIN counts as unconditioned even when a WHERE part names its table. The
                // client's text is counted by the same rule, so this alone raises no problem.
                conditioned = false;
            } else if (item.joined) {
                std::vector<Range> atoms;
                if (!item.on.empty())
                    conditionAtoms(p.tokens, p.match, item.on.begin, item.on.end, atoms);
                // One part that is not 1 = 1 is enough.
                for (const Range& a : atoms)
                    conditioned = conditioned || !isAlwaysTrue(normalized(p.tokens, a.begin, a.end));
            } else {
                // A comma join: some WHERE part names the item.
                for (const Range& a : whereAtoms) {
                    if (isAlwaysTrue(normalized(p.tokens, a.begin, a.end)))
                        continue;
                    // The name must be followed by a dot, that is, qualify a column; an
                    // unqualified column does not show which item it belongs to.
                    for (size_t m = a.begin; m + 1 < a.end && !conditioned; ++m)
                        conditioned = isName(p.tokens[m]) && !name.text.empty() && sameName(p.tokens[m], name) &&
                                      p.tokens[m + 1].kind == Kind::punct && p.tokens[m + 1].text == L".";
                }
            }
            if (!conditioned)
                found.push_back(narrow(name.text));
        }
    }
    return found;
}

// Compares the numbers of such joins, not their names, so a join sent under another alias is no
// problem by itself. The message lists all of the sent text's unconditioned joins, including any
// the client also had.
void checkJoins(const Parsed& client, const Parsed& sent, std::vector<std::string>& problems)
{
    const std::vector<std::string> before = unconditionedJoins(client);
    const std::vector<std::string> after = unconditionedJoins(sent);
    if (after.size() <= before.size())
        return;
    std::string names;
    for (const std::string& n : after)
        names += (names.empty() ? "" : ", ") + n;
    problems.push_back("a join sent without a condition, every row paired with every row (" + names + ")");
}

// ---------------------------------------------------------------- limits and order

struct OrderKey {
    std::wstring name; // last name part, ordinal, or the normalized expression
    // False for ASC and for no direction alike, so writing out the default is not a change.
    bool desc = false;
    bool ordinal = false;
};

// Splits the ORDER BY at the commas of the block's own depth; a block without one gives an empty
// list.
std::vector<OrderKey> orderKeys(const Parsed& p, const Block& b)
{
    std::vector<OrderKey> keys;
    if (b.orderBy.empty())
        return keys;
    const auto& t = p.tokens;
    size_t start = b.orderBy.begin;
    auto finish = [&](size_t end) {
        if (end <= start)
            return;
        OrderKey k;
        size_t e = end;
        // Trailing words are taken off from the end, so NULLS FIRST or LAST goes before the
        // direction: "a" DESC NULLS LAST is cut to "a" DESC, then to "a". At least three tokens
        // are needed for a key to remain.
        if (e >= start + 3 && isWord(t[e - 2], L"NULLS"))
            e -= 2;
        if (isWord(t[e - 1], L"DESC"))
            k.desc = true, --e;
        else if (isWord(t[e - 1], L"ASC"))
            --e;
        k.ordinal = e == start + 1 && t[start].kind == Kind::number;
        // The last name of an expression that is one qualified name.
        bool chain = true;
        for (size_t m = start; m < e; ++m)
            chain = chain && (isName(t[m]) || (t[m].kind == Kind::punct && t[m].text == L"."));
        // "Orders"."Region" DESC gives Region, a position gives its digits, and
        // SUM("Orders"."Sales") gives SUM ( "Sales" ).
        k.name = chain && e > start ? t[e - 1].text : normalized(t, start, e);
        keys.push_back(k);
    };
    for (size_t m = b.orderBy.begin; m < b.orderBy.end; ++m) {
        if (t[m].depth == b.depth && t[m].kind == Kind::punct && t[m].text == L",") {
            finish(m);
            start = m + 1;
        }
    }
    finish(b.orderBy.end);
    return keys;
}

// The outermost statement's row limit: its first block's TOP, a LIMIT or
// FETCH FIRST of any top-level block; 0 = none.
int64_t outerLimit(const Parsed& p)
{
    // The smallest limit found wins: TOP 10 together with LIMIT 5 gives 5.
    int64_t n = 0;
    auto take = [&](int64_t v) {
        if (v > 0)
            n = n == 0 ? v : std::min(n, v);
    };
    // A TOP in a later branch of a UNION limits that branch alone, while a LIMIT or FETCH is read
    // from whichever top-level block it was parsed into.
    bool first = true;
    for (const Block& b : p.blocks) {
        if (!b.topLevel)
            continue;
        if (first)
            take(b.top);
        first = false;
        take(b.limit);
        take(b.fetch);
    }
    return n;
}

// The ORDER BY behind a UNION is parsed into the last branch, so that block holds the order of the
// whole result. Null when no SELECT stands at depth 0.
const Block* lastTopLevel(const Parsed& p)
{
    const Block* last = nullptr;
    for (const Block& b : p.blocks)
        if (b.topLevel)
            last = &b;
    return last;
}

void checkLimitsAndOrder(const Parsed& client, const Parsed& sent, const Outcome& outcome,
                         std::vector<std::string>& problems)
{
    for (const Block& b : sent.blocks)
        if (b.limitWord)
            problems.push_back("sent text holds LIMIT, which the server does not read");
    const int64_t wanted = outerLimit(client);
    int64_t kept = outerLimit(sent);
    // A limit may be kept by the driver instead of the server. With LIMIT 100 in the statement, no
    // limit sent and a cap of 100, both sides give 100; a cap of 0 means none.
    if (outcome.rowCap > 0)
        kept = kept == 0 ? static_cast<int64_t>(outcome.rowCap) : std::min(kept, static_cast<int64_t>(outcome.rowCap));
    // Works in both directions: a limit the client never asked for is a problem too.
    if (wanted != kept)
        problems.push_back("row limit " + std::to_string(wanted) + " of the statement became " + std::to_string(kept) +
                           " (sent limit or driver row cap)");
    // Limits of derived tables limit the rows joined: each must reach the
    // server, in order.
    auto nestedLimits = [](const Parsed& p, bool withOrder) {
        // Counts are compared, and only a smaller one is a problem. The second test runs only when
        // no limit is missing, so one lost derived table is not reported twice.
        int count = 0;
        for (const Block& b : p.blocks)
            if (!b.topLevel && (b.top > 0 || b.limit > 0 || b.fetch > 0) && (!withOrder || !b.orderBy.empty()))
                ++count;
        return count;
    };
    if (nestedLimits(sent, false) < nestedLimits(client, false))
        problems.push_back("a row limit of a derived table was lost");
    else if (nestedLimits(sent, true) < nestedLimits(client, true))
        problems.push_back("the ORDER BY of a limited derived table was lost");

    // Duplicate rows the statement takes out must not reach the client.
    auto firstTopLevel = [](const Parsed& p) -> const Block* {
        for (const Block& b : p.blocks)
            if (b.topLevel)
                return &b;
        return nullptr;
    };
    const Block* cf = firstTopLevel(client);
    const Block* sf = firstTopLevel(sent);
    // One direction only: a DISTINCT added to the sent text is not reported.
    if (cf && cf->distinct && !(sf && sf->distinct))
        problems.push_back("the statement's DISTINCT was lost");

    const Block* c = lastTopLevel(client);
    const Block* s = lastTopLevel(sent);
    if (!c)
        return;
    const auto want = orderKeys(client, *c);
    const auto have = s ? orderKeys(sent, *s) : std::vector<OrderKey>();
    // The keys are compared in pairs below, so unequal lists end the check here. Past this point a
    // non-empty list also means that s is not null.
    if (want.size() != have.size()) {
        problems.push_back("ORDER BY with " + std::to_string(want.size()) + " keys became " +
                           std::to_string(have.size()) + " keys");
        return;
    }
    const Renames renames = derivedRenames(sent);
    for (size_t k = 0; k < want.size(); ++k) {
        // A position sent for a name: the name of the select item there.
        OrderKey sentKey = have[k];
        // Positions count from 1 and are used only within the select list. For ORDER BY "Region"
        // sent as ORDER BY 2, the second item "Orders"."Region" AS "c2" yields Region, and the
        // keys agree.
        const int64_t position = sentKey.ordinal ? std::stoll(sentKey.name) : 0;
        if (!want[k].ordinal && position >= 1 && static_cast<size_t>(position) <= s->selectItems.size()) {
            const Token named =
                resolvedLast(itemChain(sent.tokens, s->selectItems[static_cast<size_t>(position - 1)]), &renames);
            if (!named.text.empty())
                sentKey.name = named.text;
        }
        if (want[k].desc != have[k].desc)
            problems.push_back("ORDER BY key " + std::to_string(k + 1) + " changed its direction");
        // When the client itself wrote a position, the names are not compared, only the direction.
        if (!want[k].ordinal && want[k].name != sentKey.name)
            problems.push_back("ORDER BY key " + std::to_string(k + 1) + " " + narrow(want[k].name) + " became " +
                               narrow(sentKey.name));
    }
}

// ---------------------------------------------------------------- grouping and counts

// The names a range reads: every quoted or bare name that is no keyword and
// no function's name, in the form names are compared in.
void namesIn(const std::vector<Token>& t, const Range& r, std::set<std::wstring>& names)
{
    for (size_t k = r.begin; k < r.end; ++k) {
        if (!isName(t[k]) || isReservedWord(t[k]))
            continue;
        // A bare word right before a parenthesis is a function's name, so SUM("Sales") yields
        // SALES alone.
        if (t[k].kind == Kind::word && k + 1 < r.end && t[k + 1].kind == Kind::open)
            continue; // a call
        // Upper case even for quoted names, so a change of case does not make a grouping key look
        // lost.
        names.insert(upper(t[k].text));
    }
}

// Every key the client's statement groups by must still group the rows the
// server gives: it reaches the server in a GROUP BY or, the server grouping
// by what a block selects, in a select list. A key that names no column
// (an ordinal, a constant) or only the driver's KSID is left out.
void checkGrouping(const Parsed& client, const Parsed& sent, std::vector<std::string>& problems)
{
    std::set<std::wstring> sentNames;
    for (const Block& b : sent.blocks) {
        namesIn(sent.tokens, b.groupBy, sentNames);
        for (const Range& item : b.selectItems)
            namesIn(sent.tokens, item, sentNames);
    }
    for (const Block& b : client.blocks) {
        if (b.groupBy.empty())
            continue;
        size_t start = b.groupBy.begin;
        // Reads start by reference, so start must be moved on after each call and not before. One
        // of the key's names found in the sent text is enough for the key to pass.
        auto key = [&](size_t end) {
            std::set<std::wstring> names;
            namesIn(client.tokens, {start, end}, names);
            // Done after collecting, so a key of KSID alone becomes empty and is skipped, just as
            // an ordinal like GROUP BY 2 is.
            names.erase(L"KSID");
            if (names.empty())
                return;
            for (const std::wstring& n : names)
                if (sentNames.count(n))
                    return;
            problems.push_back("GROUP BY key " + narrow(normalized(client.tokens, start, end)) +
                               " no longer groups the rows");
        };
        for (size_t k = b.groupBy.begin; k < b.groupBy.end; ++k)
            if (client.tokens[k].depth == b.depth && client.tokens[k].kind == Kind::punct &&
                client.tokens[k].text == L",") {
                key(k);
                start = k + 1;
            }
        key(b.groupBy.end);
    }
}

// A block that only counts rows must say which rows: FROM a subject area
// alone, with no column of a table anywhere in the block, counts nothing
// the client named (the server answers 1).
void checkCounts(const Parsed& client, const Parsed& sent, std::vector<std::string>& problems)
{
    // The check applies only when the client named a table by two or more parts; a statement that
    // itself reads FROM a bare subject area may count that way.
    bool clientNamesATable = false;
    for (const Block& b : client.blocks)
        for (const FromItem& item : b.items)
            clientNamesATable = clientNamesATable || item.name.size() >= 2;
    if (!clientNamesATable)
        return;
    const auto& t = sent.tokens;
    for (const Block& b : sent.blocks) {
        // Narrowed to blocks reading one subject area and nothing else; a table of two parts or a
        // derived table already says which rows are counted.
        if (b.items.size() != 1 || b.items[0].derived >= 0 || b.items[0].name.size() != 1)
            continue;
        bool counts = false, namesColumn = false;
        for (size_t k = b.begin; k < b.end; ++k) {
            counts = counts || isWord(t[k], L"COUNT");
            // One dotted name anywhere in the block is enough, in WHERE too: SELECT COUNT(1) FROM
            // "Sales" is reported, but not with WHERE "Orders"."Region" = 'x' behind it.
            namesColumn = namesColumn || (isName(t[k]) && k + 2 < b.end && t[k + 1].kind == Kind::punct &&
                                          t[k + 1].text == L"." && isName(t[k + 2]));
        }
        if (counts && !namesColumn)
            problems.push_back("a count of rows names no table: FROM " + narrow(b.items[0].name[0].text) + " alone");
    }
}

} // namespace

std::vector<std::string> checkSentText(const std::wstring& sent, const Catalog* catalog)
{
    std::vector<std::string> problems;
    const Parsed p = parse(sent, problems, "sent text");
    // With unbalanced quotes or parentheses the block borders cannot be relied on, and the
    // references would give misleading follow-up messages. A null catalog still leaves the checks
    // of aliases, derived tables and KSID.
    if (problems.empty())
        checkReferences(p, catalog, problems);
    return problems;
}

// Judges one rewrite. A refusal must carry a message and send nothing, and is not looked at
// further; otherwise text must have been sent, and it is checked alone and then against the
// client's.
std::vector<std::string> check(const std::wstring& client, const Outcome& outcome, const Catalog* catalog)
{
    std::vector<std::string> problems;
    if (outcome.refused) {
        if (outcome.message.empty())
            problems.push_back("refused without a message");
        if (!outcome.sent.empty())
            problems.push_back("refused, yet text was sent");
        return problems;
    }
    if (outcome.sent.empty()) {
        problems.push_back("nothing was sent and the statement was not refused");
        return problems;
    }
    problems = checkSentText(outcome.sent, catalog);
    std::vector<std::string> clientProblems;
    const Parsed c = parse(client, clientProblems, "client text");
    // The sent text is parsed a second time because checkSentText returns messages, not the
    // structure. Its balance problems are already in the list, so this copy is dropped.
    std::vector<std::string> ignored;
    const Parsed s = parse(outcome.sent, ignored, "sent text");
    // A client text that does not balance is not the rewrite's doing; its problems are left out,
    // and what was found in the sent text alone is returned.
    if (!clientProblems.empty())
        return problems; // nothing to compare against
    checkConditions(c, s, problems);
    checkJoins(c, s, problems);
    checkLimitsAndOrder(c, s, outcome, problems);
    checkGrouping(c, s, problems);
    checkCounts(c, s, problems);
    return problems;
}

// Gives one indented line per problem, ready to append to a test's failure message; an empty list
// gives an empty string.
std::string describe(const std::vector<std::string>& problems)
{
    std::ostringstream out;
    for (const std::string& p : problems)
        out << "  - " << p << "\n";
    return out.str();
}

} // namespace rewritecheck
