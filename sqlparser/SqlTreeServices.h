// Services over a parsed tree that the rewriters call instead of walking the
// tree themselves: collecting blocks and names, editing clauses and nodes, and
// normalizing column references. They work in place, on the caller's thread,
// and never log or parse.
//
// Failures: a node of an unexpected kind or a missing clause ends a service
// without a change. A bad position (replaceChildAt) and a lookup that must
// succeed (a sub-query column that matched but has no alias, a FROM item that
// must exist) throw std::out_of_range; nothing else throws.
#pragma once
#include "sqlparser/SqlNodes.h"

#include <functional>
#include <map>
#include <string>

namespace kssqlparser
{

// Working data of renameReferences: the outer qualifier to set, and the
// qualifier and column renamings (keys compared byte for byte).
struct ColumnRenameContext {
    std::string firstPart;
    std::map<std::string, std::string> qualifierMap;
    std::map<std::string, std::string> columnMap;
};

// Appends every query block below the node in pre-order: a block, then the
// blocks of its FROM list. The node itself is never appended (pass the root or
// a sub-query); blocks in select lists and WHERE clauses are not collected.
void collectQueryBlocks(CSqlBase* node, NodeList& out);

// Appends the quoted names below the node and the text of every SUM over an
// element name (the whole call).
void collectQuotedNamesAndSums(CSqlBase* node, std::vector<std::string>& out);

// Puts the condition first into the WHERE clause of the node's main block
// (root, SELECT or SUBQUERY node), into the other branches of its union and
// into every sub-query of its FROM list, at any depth. An existing condition is
// kept as "(added) AND (existing)"; a blank condition changes nothing.
void addWhereCondition(CSqlBase* node, const std::string& condition);
// The same for one query block (and the sub-queries of its FROM list).
void addBlockCondition(CSqlQueryBlock& block, const std::string& condition);

// Replaces the block's FROM list by one holding the text as its only item.
void replaceFromList(CSqlQueryBlock& block, std::string text);

// Renames element names and quoted names below the node (see ColumnRenameContext).
void renameReferences(CSqlBase* node, ColumnRenameContext& context);
// renameReferences over the select list (when asked), WHERE, GROUP BY, HAVING,
// ORDER BY and every ON condition of the FROM items.
void renameInClauses(CSqlQueryBlock& block, ColumnRenameContext& context, bool withSelectList);

// Follows first children to the leading quoted name or element name of an
// expression; for an element name the qualifier tokens are appended to
// `qualifier` from the one before the column down to the first. Null when none.
CSqlBase* findLeadingName(CSqlBase* node, std::string& qualifier);

// Renames the leading name `outer` to the alias of the sub-query select item
// `subItem` when it names that item's leading column.
void matchSubQueryColumn(CSqlBase* subItem, CSqlBase* outer);

// Rewrites references to the columns of FROM sub-queries to the sub-queries'
// output aliases, in the select list, WHERE, GROUP BY, HAVING, ORDER BY and ON.
void mapSubQueryColumns(CSqlQueryBlock& block);

// Qualifies bare column names of the node's block with the alias of its only
// FROM item (nothing when the FROM list has another number of items).
void resolveColumnReferences(CSqlBase* node);

// Qualifies each bare column name of the block (select list, WHERE, GROUP
// BY, HAVING, ORDER BY, ON) with the alias `owner` gives for it; a name it
// gives none for stays bare, and so does an ORDER BY name that is one of
// the block's output names.
void qualifyBareNamesOfBlock(CSqlQueryBlock& block, const std::function<std::string(const std::string&)>& owner);

// Replaces the first node of the kind below the root (depth first, the root
// itself not tested) and organizes the node that held it. False when none.
bool replaceNodeOfKind(NodePtr newNode, CSqlBase* root, int32_t kind);
// Deletes the child at the index and stores the new node there; returns it.
// Throws std::out_of_range when the index is past the end.
CSqlBase* replaceChildAt(NodeList& children, size_t index, NodePtr node);

// Replaces every reference to the KSID column below the node by the number 1.
void replaceKsidWithOne(CSqlBase* node);
// True when the select item (one item group of a select list) is the KSID
// column alone, qualified or not, maybe in parentheses, whatever its alias.
bool isKsidItem(const CSqlBase* item);

// Removes IS NULL and IS NOT NULL tests, with the AND or OR joining them, and
// the parentheses left empty.
void removeNullTests(CSqlBase* node);

// True when the ON condition only equates two KSID columns.
bool isKsidJoin(const CSqlBase* on);

} // namespace kssqlparser
