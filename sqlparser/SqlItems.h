// Reading and completing the items of select and FROM lists, and the GROUP BY
// rewrite against the select list.
//
// Items are the item groups of an organized list (one CSqlExpressionList per
// comma-separated item, numbered from 0). Texts are UTF-8, as in the tree.
#pragma once
#include "sqlparser/SqlNodes.h"

#include <functional>
#include <string>
#include <vector>

namespace kssqlparser
{

// Appends the expression SQL of select item `index` to `expression` and sets
// `alias` from its alias token (EXPR_ALIAS or EXPR_ALIAS(AS); the last one
// wins); both are trimmed afterwards. Level -1 writes at level 0. An index out
// of range only trims the two texts.
void getItem(const CSqlSelectList& list, size_t index, std::string& expression, std::string& alias, int level = 0);

// Reads FROM item `index`: schema and table of its element name (or the table
// text of plain name tokens), the sub-query nodes found in it (SUBQUERY nodes
// standing in the item, QUERYBLOCK nodes of parenthesised sub-queries) when
// `subQueries` is given, and its alias. Nothing happens for an index out of range.
void getItem(const CSqlFromList& list, size_t index, std::string& qualifier, std::string& table, NodeList* subQueries,
             std::string& alias);

// Gives every select item without alias a generated one ("KS_C<i>" or
// "KS_KSID", in double quotes). Returns the number of select items.
size_t addMissingAliases(CSqlSelectList& list);
// Adds the generated alias to select item `index` (AS form).
void addGeneratedAlias(CSqlSelectList& list, size_t index);

// Gives select item `index` the alias (a token as written, quotes included;
// AS form).
void addSelectAlias(CSqlSelectList& list, size_t index, const std::string& alias);

// Gives every FROM item without alias the alias "KS_T<i>" (in double quotes),
// then organizes the list.
void addMissingAliases(CSqlFromList& list);
// Adds the generated alias to FROM item `index`; an item group that is not an
// expression list gets none and a WARN line is logged.
void addGeneratedAlias(CSqlFromList& list, size_t index);
// The FROM item gets the alias (a token as written, quotes included): after a
// joined table inside its join, before a trailing separator, else at the end.
void addAlias(CSqlFromList& list, size_t index, const std::string& alias);

// Gives every select item without alias its column name as alias (the name of
// its leading number, quoted name or element name, in double quotes), or
// "KS_C<i>" when it has no such name. Returns the number of select items.
size_t addColumnAliases(CSqlSelectList& list);

// What a GROUP BY entry (its SQL text) is to be written as; empty when it
// stays as written. The statement's grain rules decide it.
using GroupByTarget = std::function<std::string(const std::string& entry)>;

// Rewrites the block's GROUP BY entry by entry as target says and logs the
// result to the parse context; nothing unless the block has both clauses.
void modifyGroupBy(CSqlQueryBlock& block, const GroupByTarget& target);
// The rewrite itself: each entry target names a text for becomes that text;
// every other entry stays as written. No entry is ever removed.
void rewriteFromSelectList(CSqlGroupByClause& groupBy, CSqlQueryBlock& block, const GroupByTarget& target);

// One select item as written: its expression, its alias (quotes included;
// empty when none), and the column's own name when the item is one element
// name.
struct SelectItemText {
    std::string expression;
    std::string alias;
    std::string column;
};
std::vector<SelectItemText> selectItemTexts(const CSqlSelectList& select);

// Trims blanks, tabs and line ends at both ends (narrow text).
std::string trimCopy(const std::string& text);

} // namespace kssqlparser
