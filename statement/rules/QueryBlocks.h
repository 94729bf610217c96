// The query blocks of a statement, read once from its lexical reading: the
// statement itself, every parenthesised query (a derived table, an IN or
// EXISTS sub-query, a scalar sub-query, a WITH body, a bracketed branch of a
// set operation) and every branch of a set operation, each with the places of
// its own clauses. A rule that looks for a clause asks for the block it
// stands in, so that a clause of a sub-query is never taken for its outer
// block's, and text inside a literal, a quoted name or a comment is never
// taken for a keyword.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace queryblocks
{

constexpr size_t npos = std::wstring::npos;

// [begin, end) of the text; begin == npos when absent.
struct Range {
    size_t begin = npos;
    size_t end = npos;
    bool present() const { return begin != npos; }
    size_t size() const { return present() ? end - begin : 0; }
};

enum class Place {
    Statement,    // the whole statement (block 0)
    DerivedTable, // FROM ( ... ) / JOIN ( ... ) / , ( ... ) in a FROM clause
    InList,       // IN ( ... )
    Exists,       // EXISTS ( ... )
    Scalar,       // any other parenthesised query in an expression
    WithBody,     // name AS ( ... ) of a WITH clause
    SetBranch,    // one branch of a set operation (bracketed or not)
};

struct Block {
    Place place = Place::Statement;
    int parent = -1;                // index of the enclosing block; -1 for block 0
    Range text;                     // the block's text (inside its parentheses, blanks trimmed)
    Range brackets;                 // the parentheses around it, both included; absent when none
    bool setOperation = false;      // made of branches: the blocks whose parent it is and place SetBranch
    std::vector<int> branches;      // those branches, in order
    size_t select = npos;           // the SELECT keyword
    Range top;                      // TOP n (both words)
    Range topCount;                 // its n
    std::vector<Range> selectItems; // each item, split at the block's own commas, blanks trimmed
    // Each clause from its keyword up to the next clause of the block (blanks
    // trimmed); absent when the block has none. A set operation has only the
    // clauses after its last branch (ORDER BY, LIMIT, OFFSET, FETCH).
    Range from, where, groupBy, having, orderBy, limit, offset, fetch;
    Range limitCount;                // the n of LIMIT n (a number or a name); of LIMIT m, n the n
    Range limitOffsetCount;          // the m of LIMIT m, n (a number); absent otherwise
    Range offsetCount;               // the m of OFFSET m [ROW|ROWS] (a number)
    Range fetchCount;                // the n of FETCH FIRST|NEXT n ROW[S] ONLY
    std::vector<Range> fromItems;    // FROM items, split at the block's own commas
    std::vector<Range> groupByItems; // after GROUP BY, split at the block's own commas
    std::vector<Range> orderByItems; // after ORDER BY, split at the block's own commas
};

// The blocks of the statement: block 0 is the statement (for a set operation
// the whole of it, its branches following as blocks of their own). Parents
// come before their children; blocks of one parent in text order.
std::vector<Block> read(const std::wstring& text);

// The same reading, kept for the calling thread with the text it was made
// of: the rules of one statement ask for the blocks of the same text one
// after another, and the text is read again only when a rule changed it.
// The reading stays valid for as long as the caller holds it.
std::shared_ptr<const std::vector<Block>> readKept(const std::wstring& text);

// The innermost block whose text holds pos (0 when none does).
int blockAt(const std::vector<Block>& blocks, size_t pos);

// One change of a text read into blocks: `length` characters at `at`
// replaced by `with` (an insertion when `length` is 0).
struct TextEdit {
    size_t at, length;
    std::wstring with;
};

// Makes the changes, the last position first so that the positions read
// before stay valid; of two changes at one position the later in the list
// ends up first in the text. A change overlapping one after it is left out
// (never for changes taken from distinct clauses).
void applyEdits(std::wstring& text, std::vector<TextEdit> edits);

// The block whose own row limit (TOP, LIMIT, FETCH) is the statement's: block
// 0 for a plain statement, also for a set operation (its limit after the last
// branch).
inline bool isOutermost(const std::vector<Block>& blocks, int block)
{
    return block == 0 && !blocks.empty();
}

// The alias of a select item: the name after its own AS, or a quoted name
// that follows the expression after a blank; absent when it has none.
Range itemAlias(const std::wstring& text, const Range& item);

// The item is a constant: one number or one string literal, with or without
// an alias.
bool isConstantItem(const std::wstring& text, const Range& item);

// The text of a range.
inline std::wstring textOf(const std::wstring& text, const Range& r)
{
    return r.present() ? text.substr(r.begin, r.end - r.begin) : std::wstring();
}

} // namespace queryblocks
