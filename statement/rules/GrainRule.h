// The grain of a statement: which rows it groups together. Every rewrite
// that touches a GROUP BY asks these rules, on both routes: which select
// item a GROUP BY entry names, how an entry is written so that the server
// reads that item and no other, and whether a block's GROUP BY may go
// because the server's own grouping by the select list gives the same rows.
// An entry that names no select item is never taken for one: it stays, and
// a GROUP BY that holds one never goes.
#pragma once
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/QueryBlocks.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kssqlparser
{
class CSqlSelectList;
}
struct SubjectAreaInfo;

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

// The alias of item i names that item alone in a GROUP BY: the item is
// computed (a column item is written as itself: its alias may be the name
// of a column of its tables the select list does not show, which a server
// reads before the alias), no other item is a column of that name, and no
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
// entry naming its item (a column item not by its alias alone: a column of
// that name may be what the entry groups by), no item is a star, and no
// HAVING needs the groups.
bool groupByMayGo(const std::wstring& text, const queryblocks::Block& block);

// A select item as written without its alias (and the AS before it),
// trimmed.
std::wstring writtenExpression(const std::wstring& text, const queryblocks::Range& item);

// The argument of a COUNT counts the rows of its table: 1, *, or the
// table's KSID (DISTINCT or not, under any qualifier), in any parentheses.
// A rewrite keeps such a count a count of the same table's rows; a count of
// anything else counts values and is never taken for one.
bool countsRows(const std::wstring& argument);

// The code of the text (literals and comments not read) converts a count of
// rows: {fn convert(count(<argument>), <type>)} with an argument countsRows
// takes, blanks anywhere between the words. Power BI and Qlik count a
// table's rows so.
bool convertsARowCount(const std::wstring& text);

// Every count of a table's KSID in the text keeps its meaning when the KSID
// goes (the server has no such column; the rewrites count rows instead): it
// stands in a block that reads one table, or, without DISTINCT, in a block
// whose joins are all inner (the KSID is never null there). Over a join a
// distinct count of one table's KSID counts that table's rows among the
// joined rows, which a count of the joined rows does not say; over an outer
// join the KSID of the side that matched nothing is null and not counted.
bool ksidCountsKeepTheirRows(const std::wstring& text);

// SELECT DISTINCT of a block that selects a KSID: the KSID makes each row of
// one table distinct, and once the rewrites send it as a constant the
// DISTINCT would fold rows the client sees apart. The DISTINCT of such a
// block of one table goes (the rows stay the same); false, the text
// unchanged, when such a block reads more than one table.
bool dropDistinctOfKsidRows(std::wstring& text);

// What the catalog tells of a subject area's columns, as far as the rules
// need it: which columns are measures (the catalog marks them aggregatable).
// Knowing nothing (no catalog record), every column may be anything.
class ColumnFacts
{
  public:
    // (table, column) -> the column is a measure; names without quotes,
    // letter case as the client wrote them.
    using IsMeasure = std::function<bool(const std::wstring& table, const std::wstring& column)>;

    ColumnFacts() = default;
    // The columns of a described subject area (its tables and their columns).
    explicit ColumnFacts(const SubjectAreaInfo& record);
    // Another source's answer (a catalog callback of the caller's own).
    explicit ColumnFacts(IsMeasure isMeasure) : isMeasure_(std::move(isMeasure)) {}

    bool isMeasure(const std::wstring& table, const std::wstring& column) const;

    // The facts of no catalog.
    static const ColumnFacts& none();

  private:
    IsMeasure isMeasure_;
};

// An equality of a column of one table with a column of another may stand
// for the model's own join of the two tables (a server reads a FROM of the
// subject area through that join): the two columns bear one name and
// neither is a measure. A measure is a value the server sums, never the key
// it joins by: a join on it is the client's own and keeps its meaning only
// as written.
bool mayBeModelJoin(const std::wstring& leftTable, const std::wstring& leftColumn, const std::wstring& rightTable,
                    const std::wstring& rightColumn, const ColumnFacts& facts);

// The names of one block's items with the counts a GROUP BY rule asks for,
// so that each question costs one look-up, not a pass over the list.
class BlockNames
{
  public:
    BlockNames() = default;
    explicit BlockNames(std::vector<SelectItem> items);

    const std::vector<SelectItem>& items() const { return items_; }

    // As grain::aliasNamesOnlyItsItem, for item i of this block.
    bool aliasNamesOnlyItsItem(size_t i) const;

  private:
    std::vector<SelectItem> items_;
    std::unordered_map<std::wstring, int> columns_; // folded column name -> items that are that column
    std::unordered_map<std::wstring, int> aliases_; // folded alias name -> items that bear it
};

// One text read once: its blocks, and each block's item names and whether
// its GROUP BY may go, read the first time a rule asks and kept. Every rule
// that works on the same text asks the same reading (Statement::of).
class Statement
{
  public:
    explicit Statement(const std::wstring& text);

    // The reading of this text kept for the calling thread: read again only
    // when the text is not the one the last reading was made of.
    static std::shared_ptr<Statement> of(const std::wstring& text);

    const std::wstring& text() const { return text_; }
    const std::vector<queryblocks::Block>& blocks() const { return *blocks_; }

    // Block b's item names (alias, aliasName and column only).
    const BlockNames& names(size_t b);

    // As grain::groupByMayGo for block b.
    bool groupByMayGo(size_t b);

    // The alias of item i of block b is no column of the block's tables, as
    // the thread's catalog tells (GrainCatalog.h); false when not known.
    bool aliasNamesNoColumn(size_t b, size_t i);

    // How the GROUP BY entry that names item i of block b is written: as
    // grain::groupingText, the alias only where it is no column of the
    // block's tables.
    std::wstring groupingText(size_t b, size_t i);

  private:
    std::wstring text_;
    std::shared_ptr<const std::vector<queryblocks::Block>> blocks_;
    std::vector<std::unique_ptr<BlockNames>> names_;
    std::vector<signed char> mayGo_; // -1 not asked yet
    // Each block's plain tables, read on first ask (-1 not read, 0 not plain).
    std::vector<signed char> tablesRead_;
    std::vector<std::vector<FromTable>> tables_;
};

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
    std::shared_ptr<Statement> client_;
};

} // namespace grain
