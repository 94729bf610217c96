// Flattening of the sub-query towers Power BI writes: each level selects from
// the level below under a short quoted alias and renames its columns to
// generated "C<n>" names; CASE expressions are computed at an inner level;
// related tables come in as further sub-queries with "left outer join".
//
// Two shapes: with a left outer join the whole tower is written anew as one
// SELECT over the comma list of its base tables, with the collected WHERE
// conditions joined by AND and the outer GROUP BY (join shape); without one,
// the outer select list keeps its form with the innermost block's
// expressions in place of the C names, over the innermost block's table and
// WHERE clause (CASE shape).
//
// Text work on the block records by block number (PowerBIBlockText.h); names
// are replaced literally. A tower the steps cannot anchor (a block position
// outside the list, a column without its base-table form) leaves the
// statement as it was, and the step says so in the log.
#pragma once
#include "statement/tools/PowerBIBlockText.h"

#include <string>
#include <vector>

namespace powerbi
{

// Three records or more: the join shape when the text holds a left outer
// join, the CASE shape otherwise.
void queryOptimization(std::wstring& text, OrderedBlockList& ordered);

// Join shape, collection pass: every base table of the tower, the select
// items of each level in terms of the level below, the WHERE conditions.
void modifyQueryHasJoinwithSubQuery2(OrderedBlockList& ordered, std::vector<std::wstring>& tables,
                                     std::vector<std::wstring>& conditions);
// Join shape, assembly: the flat statement.
void modifyOuterQuery_HasJoinwithSubQuery(std::wstring& text, OrderedBlockList& ordered,
                                          const std::vector<std::wstring>& tables,
                                          const std::vector<std::wstring>& conditions);
// CASE shape.
void modifyQueryHasCase(std::wstring& text, OrderedBlockList& ordered, std::vector<std::wstring> tables);

// One level of a tower: the block at innerPos seen from the block at
// outerPos (later: a step further out, already mapped below).
void modifyBlockPair(int innerPos, int outerPos, OrderedBlockList& ordered, std::vector<std::wstring>& conditions,
                     bool later);
void mapOuterSelectItems(std::vector<kssqlparser::SelectItemInfo>& outer,
                         const std::vector<kssqlparser::SelectItemInfo>& inner, const std::wstring& table,
                         const std::wstring& innerAlias, const std::wstring& outerAlias);
void propagateOuterSelectItems(std::vector<kssqlparser::SelectItemInfo>& outer,
                               const std::vector<kssqlparser::SelectItemInfo>& inner);
void qualifyConditionWithSelectItems(std::wstring& condition, const std::vector<kssqlparser::SelectItemInfo>& inner,
                                     const std::wstring& table, const std::wstring& alias);
// Every quoted-name chain of the condition gets the table in front, once.
void qualifyConditionColumns(std::wstring& condition, const std::wstring& table);
void replaceAliasWithTableName(std::vector<kssqlparser::SelectItemInfo>& items, const std::wstring& table,
                               const std::wstring& alias);
void modifyWhereClauseColumns(std::wstring& where, const OrderedBlockList& ordered);

} // namespace powerbi
