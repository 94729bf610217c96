// Tree services: collecting, editing and normalizing column references.
#include "sqlparser/SqlTreeServices.h"

#include "core/AsciiText.h"
#include "sqlparser/SqlItems.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace kssqlparser
{

namespace
{

bool hasChildren(const CSqlBase* node)
{
    return node && node->children && !node->children->empty();
}

bool isAliasKind(int32_t kind)
{
    return kind == NK_EXPR_ALIAS || kind == NK_EXPR_ALIAS_AS;
}

std::string sqlOf(const CSqlBase* node, int32_t parentKind)
{
    std::string text;
    node->toSql(text, parentKind, 0);
    return text;
}

// The sub-query that holds the main block of a root, SELECT or SUBQUERY node.
CSqlSubQuery* mainSubQuery(CSqlBase* node)
{
    if (!node)
        return nullptr;
    switch (node->kind) {
    case NK_SQLQUERY: {
        auto* root = dynamic_cast<CSqlQueryMain*>(node);
        CSqlQuerySelect* select = root ? root->findSelect() : nullptr;
        return select ? select->findSubQuery() : nullptr;
    }
    case NK_SELECT: {
        auto* select = dynamic_cast<CSqlQuerySelect*>(node);
        return select ? select->findSubQuery() : nullptr;
    }
    case NK_SUBQUERY:
        return dynamic_cast<CSqlSubQuery*>(node);
    default:
        return nullptr;
    }
}

// Replaces child `index` of the holder, keeping the item view of a select or
// FROM list pointing at live nodes.
CSqlBase* replaceChildOf(CSqlBase* holder, size_t index, NodePtr node)
{
    if (!holder->children || index >= holder->children->size())
        throw std::out_of_range("replaceChildAt: index past the end of the child list");
    if (auto* list = dynamic_cast<CSqlItemList*>(holder))
        std::replace(list->items.begin(), list->items.end(), (*holder->children)[index], node.get());
    CSqlBase* placed = replaceChildAt(*holder->children, index, std::move(node));
    placed->setParent(holder);
    return placed;
}

// True when the whole text is one parenthesised group: its first "(" is closed
// by its last ")". Quoted names and literals are skipped.
bool isParenthesised(const std::string& text)
{
    if (text.size() < 2 || text.front() != '(' || text.back() != ')')
        return false;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"')
            quote = c;
        else if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0 && i + 1 != text.size())
            return false;
    }
    return depth == 0 && !quote;
}

// The existing condition of a WHERE clause as one parenthesised group, so
// that an OR in it cannot widen the added condition.
void parenthesiseCondition(CSqlWhereList& where)
{
    NodeList& children = *where.children;
    if (children.size() == 1 && children[0]->kind == NK_EXPRESSION_BLOCK && hasChildren(children[0]) &&
        children[0]->children->front()->kind == NK_EXPR_LEFT_PARANTHESIS &&
        children[0]->children->back()->kind == NK_EXPR_RIGHT_PARANTHESIS)
        return;
    auto inner = std::make_unique<CSqlExpressionList>(where.context);
    inner->children->swap(children);
    auto group = std::make_unique<CSqlExpressionBlock>(where.context);
    group->addExpression(NK_EXPR_LEFT_PARANTHESIS, "(");
    group->children->push_back(inner.release());
    group->addExpression(NK_EXPR_RIGHT_PARANTHESIS, ")");
    children.push_back(group.release());
}

void addConditionToSubQuery(CSqlSubQuery* subQuery, const std::string& condition);

void addConditionInFrom(CSqlBase* node, const std::string& condition)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        if (child->kind == NK_SUBQUERY)
            addConditionToSubQuery(dynamic_cast<CSqlSubQuery*>(child), condition);
        else
            addConditionInFrom(child, condition);
    }
}

void addConditionToBlock(CSqlQueryBlock* block, const std::string& condition)
{
    auto list = std::make_unique<CSqlExpressionList>(block->context);
    list->addExpression(NK_EXPR_STRING, condition.c_str());
    if (block->whereList && hasChildren(block->whereList)) {
        list->addExpression(NK_EXPR_LOGIC, "AND");
        parenthesiseCondition(*block->whereList);
        NodePtr back = block->whereList->addObjAtFront(std::move(list));
    } else {
        if (!block->whereList) {
            NodePtr back = block->addObj(std::make_unique<CSqlWhereList>(block->context));
        }
        NodePtr back = block->whereList->addObjAtFront(std::move(list));
    }
    block->organize();
    block->whereList->setParent(block);
    addConditionInFrom(block->fromList, condition);
}

// The sub-query's block, then the other branches of its union.
void addConditionToSubQuery(CSqlSubQuery* subQuery, const std::string& condition)
{
    if (!subQuery)
        return;
    CSqlQueryBlock* block = subQuery->findQueryBlock();
    if (block)
        addConditionToBlock(block, condition);
    for (CSqlBase* child : *subQuery->children)
        if (child != block)
            addConditionInFrom(child, condition);
}

void collectQueryBlocksInto(CSqlBase* node, NodeList& out)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        if (child->kind == NK_QUERYBLOCK) {
            out.push_back(child);
            if (auto* block = dynamic_cast<CSqlQueryBlock*>(child))
                collectQueryBlocksInto(block->fromList, out);
        }
        collectQueryBlocksInto(child, out);
    }
}

const std::string& aliasOfItem(const CSqlBase* item)
{
    const CSqlBase* alias = nullptr;
    for (const CSqlBase* child : *item->children)
        if (isAliasKind(child->kind))
            alias = child;
    if (!alias)
        throw std::out_of_range("matchSubQueryColumn: the sub-query column has no alias");
    return alias->token;
}

void matchLeading(const CSqlBase* item, CSqlBase* outer, const CSqlBase* topItem)
{
    if (!hasChildren(item) || !outer)
        return;
    const CSqlBase* first = item->children->front();
    auto* outerName = dynamic_cast<CSqlElementName*>(outer);
    std::string column;
    if (first->kind == NK_EXPR_STRING) {
        column = first->token;
    } else if (const auto* name = dynamic_cast<const CSqlElementName*>(first)) {
        column = name->objectName;
    } else {
        matchLeading(first, outer, topItem);
        return;
    }
    if (outer->kind == NK_EXPR_STRING && outer->token == column)
        outer->token = aliasOfItem(topItem);
    else if (outerName && outerName->objectName == column)
        outerName->objectName = aliasOfItem(topItem);
}

std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A bare word that is not a column whatever the tables hold: the "*" of a
// select list and the interval words SQL_TSI_... of TIMESTAMPADD and
// TIMESTAMPDIFF.
bool isNeverAColumn(const std::string& token)
{
    if (token == "*")
        return true;
    return !token.empty() && token.front() != '"' && upperAscii(token).rfind("SQL_TSI_", 0) == 0;
}

// The first argument of these calls is a word of the function (the part of
// EXTRACT(part FROM x), the interval of TIMESTAMPADD and TIMESTAMPDIFF), not
// a column.
bool takesAWordFirst(const CSqlBase* node)
{
    if (node->kind < NK_FUNCTION || node->kind > NK_LITERAL_FN)
        return false;
    const std::string name = upperAscii(node->token);
    return name == "EXTRACT" || name == "TIMESTAMPADD" || name == "TIMESTAMPDIFF";
}

// A name as SQL compares it: a quoted name by its text, a bare word in
// upper case.
std::string nameAsCompared(const std::string& token)
{
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"')
        return token.substr(1, token.size() - 2);
    return upperAscii(token);
}

// Each bare name below the node gets the qualifier `owner` gives it (a
// name it gives none for stays bare). keep: names left bare (an ORDER BY
// names the block's own output columns first).
void qualifyBareNamesBy(CSqlBase* node, const std::function<std::string(const std::string&)>& owner,
                        const std::set<std::string>* keep)
{
    if (!node || !node->children)
        return;
    // In EXTRACT, TIMESTAMPADD and TIMESTAMPDIFF the leading argument (up to
    // FROM or the first comma) is left as it is.
    bool skipping = takesAWordFirst(node);
    for (size_t i = 0; i < node->children->size(); ++i) {
        CSqlBase* child = (*node->children)[i];
        if (skipping) {
            if ((child->kind == NK_EXPR_LOGIC && upperAscii(child->token) == "FROM") || child->kind == NK_EXPR_COMMA)
                skipping = false;
            continue;
        }
        if (child->kind == NK_ELEMENT_NAME)
            continue; // qualified already
        if (child->kind == NK_EXPR_STRING) {
            if (isNeverAColumn(child->token) || (keep && keep->count(nameAsCompared(child->token))))
                continue;
            const std::string alias = owner(child->token);
            if (alias.empty())
                continue;
            auto name = std::make_unique<CSqlElementName>(node->context);
            name->addExpression(NK_EXPR_STRING, alias.c_str());
            name->addExpression(NK_EXPR_SEPERATOR, ".");
            name->addExpression(NK_EXPR_STRING, child->token.c_str());
            name->organize();
            replaceChildOf(node, i, std::move(name));
        } else if (!isAliasKind(child->kind) && child->kind != NK_SUBQUERY && child->kind != NK_QUERYBLOCK) {
            // A sub-query's names are its own tables' first.
            qualifyBareNamesBy(child, owner, keep);
        }
    }
}

void qualifyBareNames(CSqlBase* node, const std::string& alias, const std::set<std::string>* keep = nullptr)
{
    qualifyBareNamesBy(
        node, [&alias](const std::string&) { return alias; }, keep);
}

bool replaceFirstOfKind(NodePtr& newNode, CSqlBase* holder, int32_t kind)
{
    if (!holder->children)
        return false;
    for (size_t i = 0; i < holder->children->size(); ++i) {
        CSqlBase* child = (*holder->children)[i];
        if (child->kind == kind) {
            replaceChildOf(holder, i, std::move(newNode));
            holder->organize();
            return true;
        }
        if (replaceFirstOfKind(newNode, child, kind))
            return true;
    }
    return false;
}

bool isKsidName(const CSqlBase* node)
{
    const auto* name = dynamic_cast<const CSqlElementName*>(node);
    return name && name->objectName == "\"KSID\"";
}

bool isKsidJoinList(const NodeList& list)
{
    // The first and last terms, inside the parentheses of an ON condition
    // written as "ON (...)" (its parenthesis tokens stand in the list itself).
    size_t first = 0;
    size_t last = list.empty() ? 0 : list.size() - 1;
    if (list.size() > 2 && list.front()->kind == NK_EXPR_LEFT_PARANTHESIS &&
        list.back()->kind == NK_EXPR_RIGHT_PARANTHESIS) {
        ++first;
        --last;
    }
    for (const CSqlBase* child : list) {
        if (child->kind == NK_ELEMENT_NAME) {
            if (isKsidName(list[first]) && isKsidName(list[last]))
                return true;
        } else if ((child->kind == NK_EXPRESSION_LIST || child->kind == NK_EXPRESSION_BLOCK) && child->children) {
            return isKsidJoinList(*child->children);
        }
    }
    return false;
}

void forEachOnCondition(CSqlFromList* from, void (*apply)(CSqlBase*, void*), void* data)
{
    if (!from)
        return;
    for (CSqlBase* item : from->items)
        if (item->children)
            for (CSqlBase* child : *item->children)
                if (child->kind == NK_EXPR_ON)
                    apply(child, data);
}

// The columns of a derived table whose output name differs from the name
// its select item reads (the leading column name of the item): name -> the
// output alias. A name that is itself an output alias of the table is not
// renamed (it names that column), and the first item reading a name wins.
std::map<std::string, std::string> renamedColumns(const CSqlSelectList& list)
{
    std::set<std::string> aliases;
    std::vector<std::pair<std::string, std::string>> reads;
    for (size_t j = 0; j < list.items.size(); ++j) {
        std::string expression, alias;
        getItem(list, j, expression, alias, 0);
        if (alias.empty())
            continue;
        aliases.insert(alias);
        std::string qualifier;
        CSqlBase* leading =
            hasChildren(list.items[j]) ? findLeadingName(list.items[j]->children->front(), qualifier) : nullptr;
        if (!leading)
            continue;
        const auto* element = dynamic_cast<const CSqlElementName*>(leading);
        reads.emplace_back(element ? element->objectName : leading->token, alias);
    }
    std::map<std::string, std::string> renames;
    for (const auto& [name, alias] : reads)
        if (!name.empty() && name != alias && !aliases.count(name))
            renames.emplace(name, alias);
    return renames;
}

// A qualifier names the FROM item of that alias whether either is written
// quoted or bare (the parser writes a bare qualifier quoted, and leaves a
// bare alias as written).
bool sameQualifier(const std::string& qualifier, const std::string& alias)
{
    auto bare = [](const std::string& name) {
        std::string t = trimCopy(name);
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
            t = t.substr(1, t.size() - 2);
        return upperAscii(t);
    };
    return !alias.empty() && bare(qualifier) == bare(alias);
}

struct DerivedColumns {
    std::string alias; // the derived table's name in the block
    std::map<std::string, std::string> renames;
    bool bare = false; // bare names are the derived table's too
};

// References through the derived table's name (and, when it is the block's
// only table, bare names) follow the renames; a bare name that is one of
// `keep` (the block's own output names) stays.
void renameDerivedColumns(CSqlBase* node, const DerivedColumns& derived, const std::set<std::string>* keep)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        if (child->kind == NK_ELEMENT_NAME) {
            auto* name = dynamic_cast<CSqlElementName*>(child);
            if (!name || !name->outerQualifier.empty() || !sameQualifier(name->qualifier, derived.alias))
                continue;
            auto renamed = derived.renames.find(name->objectName);
            if (renamed != derived.renames.end())
                name->objectName = renamed->second;
        } else if (child->kind == NK_EXPR_STRING) {
            if (!derived.bare || (keep && keep->count(child->token)))
                continue;
            auto renamed = derived.renames.find(child->token);
            if (renamed != derived.renames.end())
                child->token = renamed->second;
        } else if (!isAliasKind(child->kind)) {
            renameDerivedColumns(child, derived, keep);
        }
    }
}

} // namespace

void collectQueryBlocks(CSqlBase* node, NodeList& out)
{
    collectQueryBlocksInto(node, out);
}

void collectQuotedNamesAndSums(CSqlBase* node, std::vector<std::string>& out)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        switch (child->kind) {
        case NK_ELEMENT_NAME:
            out.push_back(sqlOf(child, child->kind));
            break;
        case NK_EXPR_STRING:
            out.push_back(child->token);
            break;
        case NK_FUNCTION_ANY:
        case NK_FUNCTION:
            if (child->token == "SUM" && hasChildren(child) && child->children->front()->kind == NK_ELEMENT_NAME)
                out.push_back(sqlOf(child, child->kind));
            else
                collectQuotedNamesAndSums(child, out);
            break;
        case NK_FUNCTION_FN:
        case NK_LITERAL_FN:
        case NK_EXPRESSION_LIST:
        case NK_EXPRESSION_BLOCK:
        case NK_EXPR_ON:
            collectQuotedNamesAndSums(child, out);
            break;
        default:
            break;
        }
    }
}

void addWhereCondition(CSqlBase* node, const std::string& condition)
{
    std::string text = trimCopy(condition);
    if (text.empty())
        return;
    if (!isParenthesised(text))
        text = "(" + text + ")";
    addConditionToSubQuery(mainSubQuery(node), text);
}

void addBlockCondition(CSqlQueryBlock& block, const std::string& condition)
{
    std::string text = trimCopy(condition);
    if (text.empty())
        return;
    if (!isParenthesised(text))
        text = "(" + text + ")";
    addConditionToBlock(&block, text);
}

void replaceFromList(CSqlQueryBlock& block, std::string text)
{
    NodePtr old = block.detachClause(NK_FROM_LIST);
    old.reset();
    auto from = std::make_unique<CSqlFromList>(block.context);
    auto item = std::make_unique<CSqlExpressionList>(block.context);
    item->addExpression(NK_EXPR_STRING, text.c_str());
    NodePtr back = from->addObjAtFront(std::move(item));
    back = block.addObj(std::move(from));
    block.organize();
    if (block.fromList)
        block.fromList->setParent(&block);
}

void renameReferences(CSqlBase* node, ColumnRenameContext& context)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        switch (child->kind) {
        case NK_ELEMENT_NAME: {
            auto* name = dynamic_cast<CSqlElementName*>(child);
            if (!name)
                break;
            if (!context.columnMap.empty()) {
                auto column = context.columnMap.find(name->objectName);
                if (context.qualifierMap.count(name->qualifier) && column != context.columnMap.end())
                    name->objectName = column->second;
            } else {
                name->outerQualifier = context.firstPart;
                auto qualifier = context.qualifierMap.find(name->qualifier);
                if (qualifier != context.qualifierMap.end())
                    name->qualifier = qualifier->second;
            }
            break;
        }
        case NK_EXPR_STRING: {
            auto column = context.columnMap.find(child->token);
            if (column != context.columnMap.end())
                child->token = column->second;
            break;
        }
        case NK_FUNCTION:
        case NK_FUNCTION_FN:
        case NK_LITERAL_FN:
        case NK_EXPRESSION_LIST:
        case NK_EXPRESSION_BLOCK:
            renameReferences(child, context);
            break;
        default:
            break;
        }
    }
}

void renameInClauses(CSqlQueryBlock& block, ColumnRenameContext& context, bool withSelectList)
{
    if (withSelectList)
        renameReferences(block.selectList, context);
    renameReferences(block.whereList, context);
    renameReferences(block.groupBy, context);
    renameReferences(block.having, context);
    renameReferences(block.orderBy, context);
    forEachOnCondition(
        block.fromList,
        [](CSqlBase* on, void* data) { renameReferences(on, *static_cast<ColumnRenameContext*>(data)); }, &context);
}

CSqlBase* findLeadingName(CSqlBase* node, std::string& qualifier)
{
    while (node) {
        if (node->kind == NK_EXPR_STRING)
            return node;
        if (node->kind == NK_ELEMENT_NAME) {
            const NodeList& tokens = *node->children;
            for (size_t k = tokens.size() >= 3 ? tokens.size() - 2 : 0; k-- > 0;)
                qualifier += tokens[k]->token;
            return node;
        }
        node = hasChildren(node) ? node->children->front() : nullptr;
    }
    return nullptr;
}

void matchSubQueryColumn(CSqlBase* subItem, CSqlBase* outer)
{
    if (!hasChildren(subItem))
        return;
    matchLeading(subItem, outer, subItem);
}

void mapSubQueryColumns(CSqlQueryBlock& block)
{
    if (!block.fromList || !block.selectList)
        return;
    // The block's own output names: a bare name in its ORDER BY may be one.
    std::set<std::string> ownAliases;
    for (size_t i = 0; i < block.selectList->items.size(); ++i) {
        std::string expression, alias;
        getItem(*block.selectList, i, expression, alias, 0);
        if (!alias.empty())
            ownAliases.insert(alias);
    }
    const bool single = block.fromList->items.size() == 1;
    for (size_t i = 0; i < block.fromList->items.size(); ++i) {
        DerivedColumns derived;
        std::string qualifier, table;
        NodeList subQueries;
        getItem(*block.fromList, i, qualifier, table, &subQueries, derived.alias);
        if (subQueries.empty() || subQueries.front()->kind != NK_QUERYBLOCK)
            continue;
        auto* sub = dynamic_cast<CSqlQueryBlock*>(subQueries.front());
        if (!sub || !sub->selectList)
            continue;
        derived.renames = renamedColumns(*sub->selectList);
        if (derived.renames.empty())
            continue;
        // A bare name belongs to the derived table only when it is the
        // block's one FROM item.
        derived.bare = single;
        renameDerivedColumns(block.selectList, derived, nullptr);
        renameDerivedColumns(block.whereList, derived, nullptr);
        renameDerivedColumns(block.groupBy, derived, nullptr);
        renameDerivedColumns(block.having, derived, nullptr);
        renameDerivedColumns(block.orderBy, derived, &ownAliases);
        forEachOnCondition(
            block.fromList,
            [](CSqlBase* on, void* data) { renameDerivedColumns(on, *static_cast<DerivedColumns*>(data), nullptr); },
            &derived);
    }
    block.organize();
}

void resolveColumnReferences(CSqlBase* node)
{
    CSqlQueryBlock* block = nullptr;
    if (node && node->kind == NK_QUERYBLOCK) {
        block = dynamic_cast<CSqlQueryBlock*>(node);
    } else if (CSqlSubQuery* sub = mainSubQuery(node)) {
        block = sub->findQueryBlock();
    }
    if (!block || !block->fromList || block->fromList->items.size() != 1)
        return;
    std::string qualifier;
    std::string table;
    std::string alias;
    getItem(*block->fromList, 0, qualifier, table, nullptr, alias);
    qualifyBareNames(block->selectList, alias);
    qualifyBareNames(block->whereList, alias);
    qualifyBareNames(block->groupBy, alias);
    qualifyBareNames(block->having, alias);
    // An ORDER BY name that is one of the block's output names orders by
    // that column, whatever the table holds: it stays bare.
    std::set<std::string> ownNames;
    if (block->selectList)
        for (size_t i = 0; i < block->selectList->items.size(); ++i) {
            std::string expression, itemAlias;
            getItem(*block->selectList, i, expression, itemAlias, 0);
            if (!itemAlias.empty())
                ownNames.insert(nameAsCompared(itemAlias));
        }
    qualifyBareNames(block->orderBy, alias, &ownNames);
    forEachOnCondition(
        block->fromList, [](CSqlBase* on, void* data) { qualifyBareNames(on, *static_cast<std::string*>(data)); },
        &alias);
}

void qualifyBareNamesOfBlock(CSqlQueryBlock& block, const std::function<std::string(const std::string&)>& owner)
{
    std::set<std::string> ownNames;
    if (block.selectList)
        for (size_t i = 0; i < block.selectList->items.size(); ++i) {
            std::string expression, itemAlias;
            getItem(*block.selectList, i, expression, itemAlias, 0);
            if (!itemAlias.empty())
                ownNames.insert(nameAsCompared(itemAlias));
        }
    qualifyBareNamesBy(block.selectList, owner, nullptr);
    qualifyBareNamesBy(block.whereList, owner, nullptr);
    qualifyBareNamesBy(block.groupBy, owner, nullptr);
    qualifyBareNamesBy(block.having, owner, nullptr);
    qualifyBareNamesBy(block.orderBy, owner, &ownNames);
    if (block.fromList)
        for (CSqlBase* item : block.fromList->items)
            if (item->children)
                for (CSqlBase* child : *item->children)
                    if (child->kind == NK_EXPR_ON)
                        qualifyBareNamesBy(child, owner, nullptr);
    block.organize();
}

bool replaceNodeOfKind(NodePtr newNode, CSqlBase* root, int32_t kind)
{
    if (!root || !newNode)
        return false;
    return replaceFirstOfKind(newNode, root, kind);
}

CSqlBase* replaceChildAt(NodeList& children, size_t index, NodePtr node)
{
    if (index >= children.size())
        throw std::out_of_range("replaceChildAt: index past the end of the child list");
    CSqlBase* old = children[index];
    if (node && !node->parent)
        node->parent = old->parent;
    children[index] = node.release();
    delete old;
    return children[index];
}

namespace
{
bool isKsidReference(const CSqlBase* node)
{
    return isKsidName(node) || (node->kind == NK_EXPR_STRING && (node->token == "\"KSID\"" || node->token == "KSID"));
}

// 1 when the node is a KSID reference, maybe in parentheses; 0 when it is
// parentheses alone; -1 when it holds anything else.
int ksidOnly(const CSqlBase* node)
{
    if (isKsidReference(node))
        return 1;
    if (node->kind == NK_EXPR_LEFT_PARANTHESIS || node->kind == NK_EXPR_RIGHT_PARANTHESIS)
        return 0;
    if (!node->children || !node->token.empty())
        return -1;
    int found = 0;
    for (const CSqlBase* child : *node->children) {
        const int r = ksidOnly(child);
        if (r < 0)
            return -1;
        found = std::max(found, r);
    }
    return found;
}
} // namespace

bool isKsidItem(const CSqlBase* item)
{
    if (!item)
        return false;
    if (!item->children)
        return isKsidReference(item);
    int found = 0;
    for (const CSqlBase* child : *item->children) {
        if (child->kind == NK_EXPR_ALIAS || child->kind == NK_EXPR_ALIAS_AS ||
            (child->kind == NK_EXPR_LOGIC && (child->token == "DISTINCT" || child->token == "ALL")))
            continue;
        const int r = ksidOnly(child);
        if (r < 0)
            return false;
        found = std::max(found, r);
    }
    return found == 1;
}

void replaceKsidWithOne(CSqlBase* node)
{
    if (!node || !node->children)
        return;
    // DISTINCT over KSID alone: KSID numbers the rows, so its distinct count
    // is the count of rows, which COUNT(1) gives; COUNT(DISTINCT 1) would
    // give 1.
    for (size_t i = 0; i < node->children->size(); ++i) {
        const CSqlBase* child = (*node->children)[i];
        if (child->kind != NK_EXPR_LOGIC || child->token != "DISTINCT")
            continue;
        int rest = 0;
        for (size_t k = i + 1; k < node->children->size() && rest >= 0; ++k) {
            const CSqlBase* next = (*node->children)[k];
            if (next->kind == NK_EXPR_RIGHT_PARANTHESIS && k + 1 == node->children->size())
                break;
            const int r = ksidOnly(next);
            rest = r < 0 ? -1 : std::max(rest, r);
        }
        if (rest == 1) {
            delete (*node->children)[i];
            node->children->erase(node->children->begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
    }
    for (size_t i = 0; i < node->children->size(); ++i) {
        CSqlBase* child = (*node->children)[i];
        const bool ksid = isKsidName(child) ||
                          (child->kind == NK_EXPR_STRING && (child->token == "\"KSID\"" || child->token == "KSID"));
        if (ksid)
            replaceChildOf(node, i, std::make_unique<CSqlExpression>(node->context, NK_EXPR_NUMBER, "1"));
        else if (child->children)
            replaceKsidWithOne(child);
    }
}

namespace
{
void removeNullTestsOf(CSqlBase* node);

// True when the node's text holds nothing but its keyword, blanks and
// parentheses (an ON whose every term was a NULL test).
bool holdsNoCondition(const CSqlBase* node)
{
    std::string text;
    for (const CSqlBase* child : *node->children)
        text += sqlOf(child, node->kind);
    for (char c : text)
        if (c != '(' && c != ')' && c != ' ' && c != '\n' && c != '\t' && c != '\r')
            return false;
    return true;
}
} // namespace

void removeNullTests(CSqlBase* node)
{
    if (!node || !node->children)
        return;
    // A join condition made only of NULL tests keeps them: an ON without a
    // condition is no statement.
    if (node->kind == NK_EXPR_ON) {
        NodePtr trial = node->clone();
        removeNullTestsOf(trial.get());
        if (trial->children && holdsNoCondition(trial.get()))
            return;
    }
    removeNullTestsOf(node);
}

namespace
{
void removeNullTestsOf(CSqlBase* node)
{
    if (!node || !node->children)
        return;
    NodeList& list = *node->children;

    // 1. Find the tests from the end: [AND|OR] name IS [NOT] NULL.
    struct Range {
        size_t first;
        size_t last;
        bool joined;
    };
    std::vector<Range> ranges;
    int state = 0;
    size_t nullPos = 0;
    for (size_t k = list.size(); k-- > 0;) {
        CSqlBase* child = list[k];
        const std::string token = lowerAscii(child->token);
        if (token == "null") {
            nullPos = k;
            state = 2;
        } else if (state == 2) {
            state = token == "not" ? 2 : token == "is" ? 3 : 0;
        } else if (state == 3) {
            if (child->kind == NK_ELEMENT_NAME || child->kind == NK_EXPR_STRING) {
                ranges.push_back({k, nullPos, false});
                state = 4;
            } else {
                state = 0;
            }
        } else if (state == 4 && token == "not") {
            // NOT "B" IS NULL: the NOT belongs to the test and goes with it.
            ranges.back().first = k;
        } else if (state == 4 && (token == "and" || token == "or")) {
            ranges.back().first = k;
            ranges.back().joined = true;
            state = 0;
        }
        if (child->children && child->kind != NK_ELEMENT_NAME)
            removeNullTestsOf(child);
    }

    // A test that leads its list takes the AND or OR after it, so that the
    // rest does not start with a dangling operator.
    std::vector<bool> doomed(list.size(), false);
    for (const Range& range : ranges)
        for (size_t k = range.first; k <= range.last; ++k)
            doomed[k] = true;
    for (const Range& range : ranges) {
        const size_t next = range.last + 1;
        if (!range.joined && next < list.size() && !doomed[next]) {
            const std::string token = lowerAscii(list[next]->token);
            if (token == "and" || token == "or")
                doomed[next] = true;
        }
    }

    // 2. Remove them.
    NodeList kept;
    for (size_t k = 0; k < list.size(); ++k) {
        if (doomed[k])
            delete list[k];
        else
            kept.push_back(list[k]);
    }
    list.swap(kept);

    // 3. Remove parts left empty and parentheses around nothing.
    bool mark = false;
    size_t right = 0;
    for (size_t k = list.size(); k-- > 0;) {
        CSqlBase* child = list[k];
        if (child->kind == NK_EXPR_RIGHT_PARANTHESIS) {
            right = k;
            mark = true;
        } else if (child->kind == NK_EXPR_LEFT_PARANTHESIS) {
            if (mark) {
                for (size_t r = k; r <= right; ++r)
                    delete list[r];
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(k),
                           list.begin() + static_cast<std::ptrdiff_t>(right) + 1);
                mark = false;
            }
        } else if (child->children) {
            if (trimCopy(sqlOf(child, node->kind)).empty()) {
                size_t from = k;
                if (k > 0 && list[k - 1]->kind == NK_EXPR_LOGIC)
                    from = k - 1;
                const size_t removed = k - from + 1;
                for (size_t r = from; r <= k; ++r)
                    delete list[r];
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(from),
                           list.begin() + static_cast<std::ptrdiff_t>(k) + 1);
                if (mark)
                    right -= removed;
                k = from;
            } else {
                mark = false;
            }
        } else {
            mark = false;
        }
    }
}
} // namespace

bool isKsidJoin(const CSqlBase* on)
{
    return on && on->children && isKsidJoinList(*on->children);
}

} // namespace kssqlparser
