// The grain of a statement: which rows it groups together. Every rewrite
// that touches a GROUP BY asks these rules, on both routes: which select
// item a GROUP BY entry names, how an entry is written so that the server
// reads that item and no other, and whether a block's GROUP BY may go
// because the server's own grouping by the select list gives the same rows.
// An entry that names no select item is never taken for one: it stays, and
// a GROUP BY that holds one never goes.
#pragma once
#include "statement/QueryBlocks.h"

#include <memory>
#include <string>
#include <vector>

namespace kssqlparser
{
class CSqlSelectList;
}

namespace grain
{

// One select item as the rules compare it.
struct SelectItem {
    std::wstring expression; // the item without its alias, as rewrite::comparable gives it
    std::wstring alias;      // as written, quotes included; empty when it has none
    std::wstring aliasName;  // the alias without its quotes (an unquoted one in upper case)
    std::wstring column;     // the column's own name (last part, no quotes) when the item is one column
    bool constant = false;   // one number or one string literal
    bool aggregate = false;  // calls an aggregate function
    bool star = false;       // * or t.*
};

constexpr int kNoItem = -1;   // the entry names no select item
constexpr int kTwoItems = -2; // a bare column name two items are

// The select item a GROUP BY entry names in its own block: an ordinal alone
// numbers it (constants counted); else the item's whole expression, its
// qualifiers included ("Customers"."Region" is not "Orders"."Region"); else
// a bare name is the column of the one item that is that column (SQL reads
// a name as a column before an alias), then an item's alias.
int itemNamed(const std::wstring& entry, const std::vector<SelectItem>& items);

// The alias of item i names that item alone in a GROUP BY: no other item is
// a column of that name (which a server reads before the alias), and no
// other item has that alias too.
bool aliasNamesOnlyItsItem(const std::vector<SelectItem>& items, size_t i);

// What a GROUP BY entry that names item i is written as: the item's alias
// when that names it alone, else the item's expression as written.
std::wstring groupingText(const std::wstring& text, const queryblocks::Range& item,
                          const std::vector<SelectItem>& items, size_t i);

// The select items of a block of the text.
std::vector<SelectItem> selectItems(const std::wstring& text, const queryblocks::Block& block);

// The names of a block's items alone (alias, aliasName and column; what
// aliasNamesOnlyItsItem and groupingText read), without the rest's cost.
std::vector<SelectItem> itemNames(const std::wstring& text, const queryblocks::Block& block);

// The select items of a parsed select list (the parser route's view).
std::vector<SelectItem> selectItems(const kssqlparser::CSqlSelectList& list);

// Without its GROUP BY the block gives the same rows: the clause lists
// exactly the select items that are no aggregate and no constant, each
// entry naming its item, no item is a star, and no HAVING needs the groups.
bool groupByMayGo(const std::wstring& text, const queryblocks::Block& block);

// The rules over the statement the client wrote, read once. A retry or a
// fallback judges by it, never by a text an earlier rewrite produced.
class Rule
{
  public:
    explicit Rule(const std::wstring& clientText);

    // The client's outermost block groups by exactly its select list.
    bool outerGroupByMayGo() const;

    // Removes the outermost GROUP BY of the text about to be sent again, when
    // that keeps the rows of both the client's statement (where the client
    // wrote one) and the text; false, text untouched, otherwise.
    bool dropOuterGroupBy(std::wstring& sent) const;

  private:
    std::wstring text_;
    std::shared_ptr<const std::vector<queryblocks::Block>> blocks_;
};

} // namespace grain
