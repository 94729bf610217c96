#include "statement/tools/PowerBINormaliser.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"

#include <cctype>
#include <set>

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
        if (item == "1" || item == "\"KSID\"" ||
            (item.size() > 7 && item.compare(item.size() - 7, 7, ".\"KSID\"") == 0))
            addGeneratedAlias(list, i);
    }
    addColumnAliases(list);
}

namespace
{

std::string bareOf(const std::string& name)
{
    std::string t = trimCopy(name);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    for (char& c : t)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

// The columns of the block's derived tables that a bare name of the block
// may read (a name no FROM item could be told to own): such a column keeps
// its own name as its alias, since a generated one would leave the bare
// name reading nothing. Nothing of such a derived table is renamed.
void keepNamesReadBare(CSqlQueryBlock& block)
{
    if (!block.fromList || block.fromList->items.size() < 2)
        return;
    std::set<std::string> bare;
    qualifyBareNamesOfBlock(block, [&bare](const std::string& name) {
        bare.insert(bareOf(name));
        return std::string();
    });
    if (bare.empty())
        return;
    for (size_t i = 0; i < block.fromList->items.size(); ++i) {
        std::string qualifier, table, alias;
        NodeList subQueries;
        getItem(*block.fromList, i, qualifier, table, &subQueries, alias);
        auto* sub = subQueries.empty() ? nullptr : dynamic_cast<CSqlQueryBlock*>(subQueries.front());
        if (!sub || !sub->selectList)
            continue;
        const std::vector<SelectItemText> items = selectItemTexts(*sub->selectList);
        for (size_t k = 0; k < items.size(); ++k) {
            if (!items[k].alias.empty())
                continue;
            std::string name = items[k].column;
            const std::string e = trimCopy(items[k].expression);
            if (name.empty() && e.size() >= 2 && e.front() == '"' && e.find('"', 1) == e.size() - 1)
                name = e;
            if (!name.empty() && bare.count(bareOf(name)))
                addSelectAlias(*sub->selectList, k, name);
        }
    }
}

} // namespace

void PowerBINormaliser::NormalizeQuery(CSqlQueryMain& root)
{
    NodeList blocks;
    collectQueryBlocks(&root, blocks);
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (block && block->selectList && block->fromList)
            addMissingAliases(*block->fromList);
    }
    // Before any derived table's columns get their generated names.
    for (CSqlBase* node : blocks)
        if (auto* block = dynamic_cast<CSqlQueryBlock*>(node)) {
            qualifyBareNamesByOwner(*block);
            keepNamesReadBare(*block);
        }
    bool outermost = true;
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->selectList || !block->fromList)
            continue;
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
