// What a bare name in GROUP BY or HAVING means, told with the catalog's
// columns of the tables the block reads. SQL reads such a name as a column of
// the FROM tables first, and as a select item's alias only when no table has
// that column; the BI server does the same. A rewrite that writes an alias
// where a table has a column of that name, or a column where the client named
// an alias, gives other rows. Both routes ask these rules; where the columns
// cannot be known, the rules choose the form that keeps the rows.
#pragma once
#include "statement/rules/QueryBlocks.h"

#include <functional>
#include <string>
#include <vector>

class TableMetadataLookup;

namespace grain
{

// The names of the columns of "area"."table" (KSID aside): true when they are
// known, false when they are not (a report, a table the catalog lacks, a
// subject area the server did not describe).
using TableColumns =
    std::function<bool(const std::wstring& area, const std::wstring& table, std::vector<std::wstring>& names)>;

// While it lives, the rules on the calling thread read the columns of a
// statement's tables from the statement's catalog lookup (the connection's
// catalog, described once per connection). Without one no column is known.
// Scopes nest; the inner one is used.
class CatalogColumnsInScope
{
  public:
    explicit CatalogColumnsInScope(TableMetadataLookup& lookup);
    explicit CatalogColumnsInScope(TableColumns columns);
    ~CatalogColumnsInScope();
    CatalogColumnsInScope(const CatalogColumnsInScope&) = delete;
    CatalogColumnsInScope& operator=(const CatalogColumnsInScope&) = delete;

  private:
    TableColumns columns_;
    const TableColumns* previous_;
};

// One table a FROM list reads (names without their quotes): a table of a
// subject area, or a derived table whose columns its select list names.
struct FromTable {
    std::wstring area;
    std::wstring table;
    std::wstring alias; // as a quoted name; empty when it has none
    bool derived = false;
    bool columnsKnown = false;         // derived: every item of its select list has a name
    std::vector<std::wstring> columns; // derived: those names
};

enum class ColumnOfTables {
    Yes,    // some table of the list has a column of that name
    No,     // none has (every table's columns are known)
    Unknown // the list holds something else, or a table's columns are not known
};

// Whether name (without quotes; case ignored) is a column of one of the
// tables, as the thread's catalog tells. known: the list is the whole FROM
// list (false when the block reads a derived table, a report or a name the
// reading did not take). owner: for Yes, the one table that has it (npos
// when more than one has).
ColumnOfTables columnOfTables(const std::wstring& name, const std::vector<FromTable>& tables, bool known,
                              size_t* owner = nullptr);

// The tables of a block of the text, each an "area"."table" (its parts
// quoted or not) with an optional alias, or a derived table with its alias;
// false when its FROM list holds anything else.
bool fromTables(const std::wstring& text, const queryblocks::Block& block, std::vector<FromTable>& tables);

// The same question for a block of the text.
ColumnOfTables columnOfBlockTables(const std::wstring& text, const queryblocks::Block& block, const std::wstring& name);

// Each bare name in a block's GROUP BY or HAVING that is no column of an item
// and is the alias of exactly one select item: where it is no column of the
// block's tables (the catalog knows them all) it is written as that item's
// expression, so that the server reads the item and no column of that name
// (a HAVING reads an aggregate's alias as the aggregate); where one table
// has that column it is written as that table's column (qualified), so that
// no later rewrite of the FROM list leaves it to be read as the alias. A
// name the catalog cannot tell stays as written: it means the column where a
// table has one. True when the text changed.
bool writeItemAliasesAsTheirItems(std::wstring& text);

// Each bare name in the ORDER BY of a block below the statement (a derived
// table, a sub-query) that is the alias of exactly one
// select item written as that item's expression: SQL reads an ORDER BY name
// as an alias first, also where a table has a column of that name, and a
// rewrite that qualifies bare names with their table, or reads the FROM
// list as the subject area, would read it as that column. Constants and
// the ORDER BY of a set operation stay; the statement's own ORDER BY is
// left to the rewrites that send it as written or as ordinals. True when the
// text changed.
bool writeOrderByAliasesAsTheirItems(std::wstring& text);

} // namespace grain
