// The outer-column rewrite of Power BI joins: an outer query selecting
// generated "C<n>" names from a sub-query that joins tables with a left outer
// join (aliases such as "OTBL" and "ITBL") becomes one flat query, SELECT the
// outer columns against the table names, FROM the comma list of the tables,
// WHERE the conditions of all blocks, and the outer GROUP BY. The join
// conditions are dropped.
//
// The steps work on the block records of the parsed statement by block
// number (PowerBIBlockText.h); they write only the select items' outerColumn,
// flags and alias. Names are replaced literally (see the note there). A
// statement the rewrite finds no anchor in is left as it was, and the step
// says so in the log.
#pragma once
#include "statement/tools/PowerBIBlockText.h"

#include <string>
#include <vector>

namespace powerbi
{

// Table names and WHERE conditions of the FROM items; select items qualified
// by a table's alias get outerColumn against the table's name.
void modifyAliasNameIntoTblName(OrderedBlockList& ordered, std::vector<std::wstring>& tableNames,
                                std::vector<std::wstring>& conditions);
// The flat statement from the records and the two lists; text unchanged (and
// logged) when no block selects a qualified column, no column or table is
// left to write, or a condition names a join alias whose table is not known.
void modifyOuterQueryColumns(std::wstring& text, OrderedBlockList& ordered, const std::vector<std::wstring>& tableNames,
                             const std::vector<std::wstring>& conditions);

// The GROUP BY clause of the outermost block of a block's text, into groupBy
// (unchanged when there is none).
void findGroupbyAndFilter(const std::wstring& blockSql, std::wstring& groupBy);
// Outer items without outerColumn take the one of the inner item they name.
void copyInnerTableColumns(std::vector<kssqlparser::SelectItemInfo>& outer,
                           const std::vector<kssqlparser::SelectItemInfo>& inner);
// Columns one level further out: each outer item in terms of the inner items'
// outerColumn; the GROUP BY text rewritten alike.
void modifyOuterColumnsFromInner(std::vector<kssqlparser::SelectItemInfo>& outer,
                                 const std::vector<kssqlparser::SelectItemInfo>& inner, std::wstring& groupBy);
// Items whose expression is a generated name get " as " and that name.
void addGeneratedColumnAliases(std::vector<kssqlparser::SelectItemInfo>& items);
// outerColumn (or the expression) of each item, with " as " alias, joined by ", ".
std::wstring buildSelectColumnList(const std::vector<kssqlparser::SelectItemInfo>& items);
// Names of the WHERE text against the tables of the records; false when a
// name of a join alias is left whose table cannot be told.
bool modifyWhereColumns(std::wstring& where, const OrderedBlockList& ordered);
// Names qualified by the join aliases "OTBL" and "ITBL" against the table of
// the FROM item of that alias, in the block whose conditions hold them; false
// (those names left as they are) when the block has no FROM item of the alias.
bool replaceJoinTableAliases(std::wstring& text, const OrderedBlockList& ordered);

} // namespace powerbi
