#include "statement/PowerBINormaliser.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"

using namespace kssqlparser;

void PowerBINormaliser::aliasOutermostSelectList(CSqlSelectList& list)
{
    addMissingAliases(list);
}

void PowerBINormaliser::NormalizeQuery(CSqlQueryMain& root)
{
    NodeList blocks;
    collectQueryBlocks(&root, blocks);
    bool outermost = true;
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->selectList || !block->fromList)
            continue;
        addMissingAliases(*block->fromList);
        if (outermost && node == blocks.front())
            aliasOutermostSelectList(*block->selectList);
        else
            addMissingAliases(*block->selectList);
        outermost = false;
    }
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block)
            continue;
        mapSubQueryColumns(*block);
        resolveColumnReferences(block);
    }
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
