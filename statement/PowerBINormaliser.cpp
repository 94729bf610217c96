/*
 * Rewrites a parsed query tree in place, in passes over one list of its query blocks: FROM lists
 * first, then bare names, then select lists, and column references last. The outermost select list
 * gets its own aliasing step, and QlikNormaliser has a simpler version of that step while reusing
 * the same passes.
 */
#include "statement/PowerBINormaliser.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"

using namespace kssqlparser;

void PowerBINormaliser::aliasOutermostSelectList(CSqlSelectList& list)
{
    // The KSID column keeps its generated mark (the driver numbers its rows);
    // every other column reaches the client under its own name, as for Qlik,
    // never under a made-up one.
    for (size_t i = 0; i < list.items.size(); ++i) {
        std::string expression, alias;
        getItem(list, i, expression, alias, -1);
        if (!alias.empty())
            continue;
        const std::string item = trimCopy(expression);
        // The size test keeps the subtraction from wrapping. "T"."KSID" has 10 characters and its
        // last 7 match, while "MYKSID" fails for want of the dot.
        if (item == "1" || item == "\"KSID\"" ||
            (item.size() > 7 && item.compare(item.size() - 7, 7, ".\"KSID\"") == 0))
            addGeneratedAlias(list, i);
    }
    addColumnAliases(list);
}

void PowerBINormaliser::NormalizeQuery(CSqlQueryMain& root)
{
    // These are plain pointers into the tree, collected once for all the loops, so no pass may
    // free a block.
    NodeList blocks;
    collectQueryBlocks(&root, blocks);
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (block && block->selectList && block->fromList)
            addMissingAliases(*block->fromList);
    }
    // Before any derived table's columns get their generated names.
    for (CSqlBase* node : blocks)
        if (auto* block = dynamic_cast<CSqlQueryBlock*>(node))
            qualifyBareNamesByOwner(*block);
    bool outermost = true;
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->selectList || !block->fromList)
            continue;
        // Only the first collected block can take this branch; if it was skipped above, no later
        // block replaces it.
        if (outermost && node == blocks.front())
            aliasOutermostSelectList(*block->selectList);
        else
            addMissingAliases(*block->selectList);
        outermost = false;
    }
    // A separate loop, so every select list has been through aliasing before references are
    // resolved.
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block)
            continue;
        mapSubQueryColumns(*block);
        resolveColumnReferences(block);
    }
    // This text serves the log alone; the caller's result is the changed tree.
    std::string sql;
    root.toSql(sql, 0, 0);
    KSLOG(TL_INFO, L"Query normalized");
    KSLOGBLOCK(TL_INFO2, L"Query normalized:", utf8ToWideLenient(sql));
}

void QlikNormaliser::aliasOutermostSelectList(CSqlSelectList& list)
{
    addColumnAliases(list);
}

void QlikNormaliser::NormalizeQuery(CSqlQueryMain& root)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::NormalizeQuery");
    PowerBINormaliser::NormalizeQuery(root);
}
