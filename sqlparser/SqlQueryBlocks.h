// Descriptions of the query blocks of a parsed statement: texts, select items
// and FROM items of each block, with the block's number and path ("QB@1",
// "QB@1.QB@2", ...). The rewriters read these records instead of the tree.
//
// A record points to its block: use the records only while the tree lives.
#pragma once
#include "sqlparser/SqlNodes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kssqlparser
{

struct SelectItemInfo {
    int64_t itemIndex = 0;
    std::wstring expression;  // the item's expression, trimmed
    std::wstring alias;       // its alias, trimmed; empty when it has none
    std::wstring outerColumn; // the item against table names (filled by the Power BI rewriters)
    int64_t flags = 0;        // 1 once outerColumn is filled
};

struct FromItemInfo {
    bool isSubQuery = false;  // a query block was described beneath this item
    bool addedByJoin = false; // opened by a join, not by a comma-separated item
    int32_t childBlockIndex = 0;
    std::wstring tableName; // the table reference ("SA"."Orders", or a plain name)
    std::wstring alias;
    std::wstring conditionText; // the block's WHERE tokens, each after a blank (last item only)
    std::wstring blockPath;     // path of the block that holds the item
};

struct QueryBlockInfo {
    CSqlQueryBlock* block = nullptr; // not owned
    std::vector<SelectItemInfo> selectItems;
    std::vector<FromItemInfo> fromItems;
    bool hasJoin = false;
    bool hasUnion = false;   // a set operator was met inside a FROM item
    std::wstring joinText;   // " " and the token of every join word met
    std::wstring unionText;  // token of the last set operator met inside a FROM item
    std::wstring blockSql;   // the whole block
    std::wstring headSql;    // "SELECT ", options, "\n", select list, "FROM"
    std::wstring tailSql;    // "\n" + each of WHERE, GROUP BY, HAVING, ORDER BY, FETCH present
    int64_t blockNumber = 0; // the block's ref
    std::wstring blockPath;

    // The FROM item being filled: the last one, or null before the first.
    FromItemInfo* currentFromItem() { return fromItems.empty() ? nullptr : &fromItems.back(); }
    const FromItemInfo* currentFromItem() const { return fromItems.empty() ? nullptr : &fromItems.back(); }
    // Appends an empty FROM item and returns it.
    FromItemInfo* addFromItem(bool addedByJoin);
};

using QueryBlockInfoList = std::vector<std::unique_ptr<QueryBlockInfo>>;

// Appends a record per query block reached from the node, in pre-order (a
// block before the blocks of its FROM list). Callers pass a root, SELECT,
// SUBQUERY or QUERYBLOCK node and leave the other arguments at their defaults;
// every block reached must have a select list.
void describeQueryBlocks(CSqlBase* node, QueryBlockInfoList& out, QueryBlockInfo* parent = nullptr,
                         bool inFromItem = false, bool inCondition = false);

// Appends the path of the node's block: the enclosing blocks' paths, then
// "QB@" and the block's number, joined with ".".
void appendBlockPath(const CSqlBase* node, std::string& path);

// Appends "\n" and the SQL of each of WHERE, GROUP BY, HAVING, ORDER BY and
// FETCH that the block has.
void appendTailSql(const CSqlQueryBlock& block, std::string& text);

} // namespace kssqlparser
