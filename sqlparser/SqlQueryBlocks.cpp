// Query-block descriptions.
#include "sqlparser/SqlQueryBlocks.h"

#include "core/TextHelpers.h"
#include "sqlparser/SqlItems.h"

namespace kssqlparser
{

namespace
{

std::wstring wideOf(const std::string& text)
{
    return utf8ToWideLenient(text);
}

// For a node that is not itself a query block this yields the path of the block around it, so a
// FROM item gets the same path as the block that holds it.
std::wstring pathOf(const CSqlBase* node)
{
    std::string path;
    appendBlockPath(node, path);
    return wideOf(path);
}

// A FROM-list item group that continues the previous item: a join (its
// joined table opens a FROM item of its own) or an ON condition alone.
bool continuesPreviousItem(const CSqlBase* item)
{
    // Only the first child decides. Three groups starting with a table name, a join and an ON give
    // two FROM items: the name opens one here in the list walk, the join opens its own when it is
    // described, and the ON opens none.
    if (!item->children || item->children->empty())
        return false;
    const CSqlBase* first = item->children->front();
    return dynamic_cast<const CSqlJoin*>(first) || first->kind == NK_EXPR_ON;
}

void describeBlock(CSqlQueryBlock* block, QueryBlockInfoList& out, QueryBlockInfo* parent, bool inFromItem);

// Walks the tree in one of three modes: plain descent to the next block, inside a FROM item
// (inFromItem), or collecting WHERE text (inCondition). The parent is the record being filled,
// null above the outermost block. inJoin says that an enclosing join node has already opened the
// FROM item.
void describe(CSqlBase* node, QueryBlockInfoList& out, QueryBlockInfo* parent, bool inFromItem, bool inCondition,
              bool inJoin)
{
    if (!node)
        return;
    if (node->kind == NK_QUERYBLOCK) {
        if (auto* block = dynamic_cast<CSqlQueryBlock*>(node))
            describeBlock(block, out, parent, inFromItem);
        // The block's own description walks its FROM and WHERE, so the descent stops here; going
        // on would describe the nested blocks twice.
        return;
    }
    if (node->kind == NK_FROM_LIST) {
        auto* from = dynamic_cast<CSqlFromList*>(node);
        if (!from || !parent)
            return;
        for (CSqlBase* item : from->items) {
            if (!continuesPreviousItem(item))
                parent->addFromItem(false);
            if (item->kind != NK_ELEMENT_NAME && item->kind != NK_EXPR_ALIAS && item->kind != NK_EXPR_ALIAS_AS)
                describe(item, out, parent, true, false, false);
        }
        return;
    }
    if (!node->children)
        return;
    // Nested lists and expression blocks are flattened in text order; every other child is written
    // out whole. A sub-query among those children therefore ends up as condition text and gets no
    // record of its own. With no FROM item to attach to, the text is dropped.
    if (inCondition) {
        for (CSqlBase* child : *node->children) {
            if (child->kind == NK_EXPRESSION_LIST || child->kind == NK_EXPRESSION_BLOCK) {
                describe(child, out, parent, false, true, false);
            } else if (FromItemInfo* current = parent ? parent->currentFromItem() : nullptr) {
                std::string text;
                child->toSql(text, child->kind, 0);
                current->conditionText += L" " + wideOf(text);
            }
        }
        return;
    }
    if (!inFromItem) {
        for (CSqlBase* child : *node->children)
            describe(child, out, parent, false, false, false);
        return;
    }
    if (!parent)
        return;
    // ON conditions are skipped with everything beneath them, so neither their names nor their
    // sub-queries reach the records.
    for (CSqlBase* child : *node->children) {
        if (child->kind == NK_EXPR_ON)
            continue;
        const bool joinBlock = dynamic_cast<CSqlJoin*>(child) != nullptr;
        if (joinBlock) {
            // One FROM item per join, whatever the number of its join words.
            parent->addFromItem(true);
            parent->hasJoin = true;
        }
        // Fetched anew for each child, after a join may have added an item: growing the vector can
        // move the items and leave an older pointer dangling.
        FromItemInfo* current = parent->currentFromItem();
        switch (child->kind) {
        case NK_ELEMENT_NAME:
            if (auto* name = dynamic_cast<CSqlElementName*>(child); name && current) {
                current->tableName = wideOf(name->qualifier + "." + name->objectName);
                current->blockPath = pathOf(child);
            }
            break;
        case NK_EXPR_ALIAS:
        case NK_EXPR_ALIAS_AS:
            if (!child->token.empty() && current) {
                current->alias = wideOf(child->token);
                current->blockPath = pathOf(child);
            }
            break;
        case NK_EXPR_JOIN:
            // Inside a join node the item is already open, so LEFT, OUTER and JOIN as three word
            // nodes add three words to joinText but only one FROM item. A join word outside such a
            // node opens the item itself.
            if (!inJoin)
                parent->addFromItem(true);
            parent->hasJoin = true;
            parent->joinText += L" " + wideOf(child->token);
            break;
        case NK_EXPR_UNION:
            if (!child->token.empty()) {
                parent->hasUnion = true;
                parent->unionText = wideOf(child->token);
            }
            break;
        case NK_EXPR_STRING:
            // The first non-empty string names the table; later ones leave it alone, as they do a
            // name already taken from an element name.
            if (current && current->tableName.empty() && !child->token.empty()) {
                current->tableName = wideOf(child->token);
                current->blockPath = pathOf(child);
            }
            break;
        default:
            break;
        }
        // The switch reads only the child itself; names, aliases and blocks deeper down are found
        // by this descent, still filling the same parent record.
        describe(child, out, parent, true, false, inJoin || joinBlock);
    }
}

void describeBlock(CSqlQueryBlock* block, QueryBlockInfoList& out, QueryBlockInfo* parent, bool inFromItem)
{
    // The mark goes on the enclosing block's current item, before this block gets a record of its
    // own.
    if (inFromItem && parent)
        if (FromItemInfo* current = parent->currentFromItem())
            current->isSubQuery = true;
    auto info = std::make_unique<QueryBlockInfo>();
    info->block = block;
    info->blockNumber = block->ref;
    info->blockPath = pathOf(block);
    if (block->selectList) {
        for (size_t i = 0; i < block->selectList->items.size(); ++i) {
            std::string expression;
            std::string alias;
            getItem(*block->selectList, i, expression, alias, 0);
            SelectItemInfo item;
            item.expression = wideOf(expression);
            item.alias = wideOf(alias);
            info->selectItems.push_back(std::move(item));
        }
    }
    std::string text;
    block->toSql(text, 0, 0);
    info->blockSql = wideOf(text);
    std::string head = "SELECT ";
    if (block->selectOpts)
        block->selectOpts->toSql(head, 0, 0);
    head += "\n";
    if (block->selectList)
        block->selectList->toSql(head, 0, 0);
    head += "FROM";
    info->headSql = wideOf(head);
    std::string tail;
    appendTailSql(*block, tail);
    info->tailSql = wideOf(tail);
    // The raw pointer stays valid while nested blocks append to the list: the vector may move its
    // unique_ptrs, but not the records they own. Pushing before the FROM walk is what puts a block
    // ahead of its nested blocks.
    QueryBlockInfo* record = info.get();
    out.push_back(std::move(info));
    if (block->fromList) {
        // FROM must come before WHERE, because the condition text is added to the last FROM item.
        // For two items A and B, B receives it. Without a FROM list there is no item, and the
        // WHERE is not walked.
        describe(block->fromList, out, record, false, false, false);
        if (block->whereList)
            describe(block->whereList, out, record, false, true, false);
    }
}

} // namespace

// The returned pointer, like any earlier one into fromItems, holds only until the next item is
// added.
FromItemInfo* QueryBlockInfo::addFromItem(bool addedByJoin)
{
    fromItems.emplace_back();
    fromItems.back().addedByJoin = addedByJoin;
    return &fromItems.back();
}

void describeQueryBlocks(CSqlBase* node, QueryBlockInfoList& out, QueryBlockInfo* parent, bool inFromItem,
                         bool inCondition)
{
    describe(node, out, parent, inFromItem, inCondition, false);
}

void appendBlockPath(const CSqlBase* node, std::string& path)
{
    if (!node)
        return;
    // Recursing first writes the outermost block first. For block 2 inside block 1, the inner call
    // leaves "QB@1", then "." and "QB@2" follow. The path is appended to, so callers start with an
    // empty string.
    if (const CSqlBase* enclosing = node->findAncestor(NK_QUERYBLOCK))
        appendBlockPath(enclosing, path);
    if (node->kind == NK_QUERYBLOCK) {
        if (!path.empty())
            path += ".";
        path += "QB@" + node->refText();
    }
}

void appendTailSql(const CSqlQueryBlock& block, std::string& text)
{
    // The array order is the order of the clauses in the SQL text, so keep it when adding one. A
    // block with only WHERE and ORDER BY yields two lines, each led by its line break.
    const CSqlBase* tail[] = {block.whereList, block.groupBy, block.having, block.orderBy, block.fetch};
    for (const CSqlBase* clause : tail) {
        if (!clause)
            continue;
        text += "\n";
        clause->toSql(text, 0, 0);
    }
}

} // namespace kssqlparser
