// Select and FROM items, generated aliases and the GROUP BY rewrite.
#include "sqlparser/SqlItems.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <set>
#include <vector>

namespace kssqlparser
{

namespace
{

// Reads the items of organized select and FROM lists by index and completes or rewrites them. The
// getItem functions collect an item's text, name parts and alias from its children; the functions
// that fill in aliases call them first to see whether one is missing, then put an alias leaf into
// the same item, so item indexes stay stable. Item groups exist once a list has been organized;
// before that an index finds nothing. The GROUP BY rewrite splits the clause into copied entries,
// asks the target callback for each entry's new text and rebuilds the clause from the copies.
bool isAliasKind(int32_t kind)
{
    return kind == NK_EXPR_ALIAS || kind == NK_EXPR_ALIAS_AS;
}

// Null for an index past the end, which callers treat as nothing to do.
CSqlBase* itemAt(const CSqlItemList& list, size_t index)
{
    return index < list.items.size() ? list.items[index] : nullptr;
}

// A true result also means that children->front() may be read, which the alias functions rely on.
bool hasChildren(const CSqlBase* node)
{
    return node && node->children && !node->children->empty();
}

// Sets the two name parts of an element name as a FROM item reads them.
void readElementName(const CSqlBase* node, std::string& qualifier, std::string& table)
{
    // A node of another class leaves both texts as they were. The parts are those that
    // CSqlElementName::organize split from the tokens, or a later rename set.
    if (const auto* name = dynamic_cast<const CSqlElementName*>(node)) {
        qualifier = name->qualifier;
        table = name->objectName;
    }
}

// The generated alias "KS_<prefix><i>" in double quotes.
std::string generatedAlias(const char* prefix, size_t index)
{
    return std::string("\"KS_") + prefix + std::to_string(index) + "\"";
}

void addLeaf(CSqlBase& group, int32_t kind, const std::string& token)
{
    // A group without a child list hands the leaf back, and it is deleted with back at the end of
    // this function.
    NodePtr back = group.addObj(std::make_unique<CSqlExpression>(group.context, kind, token.c_str()), true);
}

bool hasAlias(const CSqlSelectList& list, size_t index)
{
    std::string expression;
    std::string alias;
    // getItem trims the alias, so one made of blanks counts as missing.
    getItem(list, index, expression, alias, -1);
    return !alias.empty();
}

} // namespace

std::string trimCopy(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone has no first character to keep, and substr would throw on npos.
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(blanks);
    // For two blanks, "a b" and one blank, first is 2 and last is 4, so 3 characters are taken
    // from position 2.
    return text.substr(first, last - first + 1);
}

void getItem(const CSqlSelectList& list, size_t index, std::string& expression, std::string& alias, int level)
{
    const CSqlBase* item = itemAt(list, index);
    if (hasChildren(item)) {
        // Level -1 writes the children at level 0, while level 0 writes them at level 1.
        const int childLevel = level < 0 ? 0 : level + 1;
        for (const CSqlBase* child : *item->children) {
            if (isAliasKind(child->kind))
                alias = child->token;
            else
                child->toSql(expression, child->kind, childLevel);
        }
    }
    // The item's text was appended to what the caller passed in, so the trim covers both together.
    expression = trimCopy(expression);
    alias = trimCopy(alias);
}

// Parts that the item does not have keep the value the caller passed in, so the texts should be
// empty at the call. CSqlJoin shares the expression block kind, so joined tables are read by that
// case too.
void getItem(const CSqlFromList& list, size_t index, std::string& qualifier, std::string& table, NodeList* subQueries,
             std::string& alias)
{
    const CSqlBase* item = itemAt(list, index);
    if (!hasChildren(item))
        return;
    for (CSqlBase* child : *item->children) {
        switch (child->kind) {
        case NK_SUBQUERY:
            // Here the SUBQUERY node itself is recorded, and only if it holds a query block; for a
            // parenthesised sub-query below, the inner QUERYBLOCK is recorded instead.
            if (subQueries && child->findChild(NK_QUERYBLOCK))
                subQueries->push_back(child);
            break;
        case NK_QUERYBLOCK:
            if (subQueries)
                subQueries->push_back(child);
            break;
        case NK_ELEMENT_NAME:
            readElementName(child, qualifier, table);
            break;
        case NK_EXPRESSION_BLOCK: {
            // The alias written without AS is preferred; the AS form is looked up only while alias
            // is still empty.
            if (const CSqlBase* named = child->findChild(NK_EXPR_ALIAS))
                alias = named->token;
            if (alias.empty())
                if (const CSqlBase* named = child->findChild(NK_EXPR_ALIAS_AS))
                    alias = named->token;
            // A sub-query wins over a name: when the block holds one, no element name is read from
            // it.
            if (const CSqlBase* sub = child->findChild(NK_SUBQUERY)) {
                if (CSqlBase* block = sub->findChild(NK_QUERYBLOCK))
                    if (subQueries)
                        subQueries->push_back(block);
            } else if (const CSqlBase* name = child->findChild(NK_ELEMENT_NAME)) {
                readElementName(name, qualifier, table);
            }
            break;
        }
        case NK_EXPR_SEPERATOR:
        case NK_EXPR_STRING:
            // Plain name tokens are joined in table in the order they stand, and qualifier is not
            // touched.
            child->toSql(table, child->kind, 0);
            break;
        case NK_EXPR_ALIAS:
        case NK_EXPR_ALIAS_AS:
            alias = child->token;
            break;
        default:
            break; // join words, ON conditions, separators
        }
    }
}

size_t addMissingAliases(CSqlSelectList& list)
{
    const size_t count = list.items.size();
    // The alias is numbered by position, not by how many were missing: in a list of x AS y,
    // followed by an unnamed sum, the sum gets "KS_C1".
    for (size_t i = 0; i < count; ++i)
        if (!hasAlias(list, i))
            addGeneratedAlias(list, i);
    return count;
}

void addGeneratedAlias(CSqlSelectList& list, size_t index)
{
    CSqlBase* item = itemAt(list, index);
    if (!item)
        return;
    std::string alias;
    if (hasChildren(item)) {
        // The first child alone decides the name, so an expression that starts with a matching
        // number or column is treated like that number or column.
        const CSqlBase* first = item->children->front();
        std::string name;
        if (first->kind == NK_EXPR_NUMBER || first->kind == NK_EXPR_STRING)
            name = first->token;
        else if (const auto* element = dynamic_cast<const CSqlElementName*>(first))
            name = element->objectName;
        // The comparison is exact: KSID has to carry its double quotes and be in upper case.
        if (name == "1" || name == "\"KSID\"")
            alias = "\"KS_KSID\"";
    }
    if (alias.empty())
        alias = generatedAlias("C", index);
    addLeaf(*item, NK_EXPR_ALIAS_AS, alias);
}

void addSelectAlias(CSqlSelectList& list, size_t index, const std::string& alias)
{
    // The leaf goes to the end of the item, and since getItem keeps the last alias token, this is
    // the alias read back afterwards.
    if (CSqlBase* item = itemAt(list, index))
        addLeaf(*item, NK_EXPR_ALIAS_AS, alias);
}

void addMissingAliases(CSqlFromList& list)
{
    const size_t count = list.items.size();
    for (size_t i = 0; i < count; ++i) {
        // These are declared inside the loop because getItem leaves absent parts untouched: an
        // alias kept from the item before would hide a missing one here.
        std::string qualifier;
        std::string table;
        NodeList subQueries;
        std::string alias;
        getItem(list, i, qualifier, table, &subQueries, alias);
        if (alias.empty())
            addGeneratedAlias(list, i);
    }
    // The aliases went into the item groups; organizing rebuilds the child list from those groups.
    list.organize();
}

void addGeneratedAlias(CSqlFromList& list, size_t index)
{
    addAlias(list, index, generatedAlias("T", index));
}

void addAlias(CSqlFromList& list, size_t index, const std::string& alias)
{
    CSqlBase* item = itemAt(list, index);
    if (!item)
        return;
    if (item->kind != NK_EXPRESSION_LIST || !item->children) {
        KSLOG(TL_WARN, L"sqlparser->update table alias->Invalid expr type");
        return;
    }
    auto node = std::make_unique<CSqlExpression>(item->context, NK_EXPR_ALIAS, alias.c_str());
    NodeList& children = *item->children;
    // A joined table is its own item (join block, then ON condition): its alias
    // belongs right after the joined table, inside the join, not after the ON
    // condition where the server would reject it.
    if (!children.empty() && dynamic_cast<CSqlJoin*>(children.front())) {
        // The join block keeps the leaf as its last child, and the ON condition stays behind it in
        // the outer item.
        NodePtr back = children.front()->addObj(std::move(node), true);
        return;
    }
    // FROM groups keep their trailing comma, so name, comma has to become name, alias, comma.
    // Appending would put the alias into the text of the next item.
    if (children.size() >= 2 && children.back()->kind == NK_EXPR_COMMA) {
        // Inserting into the vector does not link the node, so its parent is set by hand.
        node->parent = item;
        children.insert(children.end() - 1, node.release());
        return;
    }
    NodePtr back = item->addObj(std::move(node), true);
}

namespace
{
// The quoted alias as compared for clashes: without its quotes, ASCII letters
// in lower case (the server takes names without regard to case).
std::string aliasKey(const std::string& alias)
{
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // "Sales" with its quotes gives sales.
    std::string key =
        alias.size() >= 2 && alias.front() == '"' && alias.back() == '"' ? alias.substr(1, alias.size() - 2) : alias;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}
} // namespace

size_t addColumnAliases(CSqlSelectList& list)
{
    const size_t count = list.items.size();
    // Aliases are unique within the list: a name an earlier item (or an
    // alias the client wrote) already has gets "_<n>" with the smallest n
    // from 2 that is free, as report column names do.
    std::set<std::string> taken;
    // This pass runs over the whole list before any alias is made, so that a generated name cannot
    // take one the client wrote on a later item.
    for (size_t i = 0; i < count; ++i) {
        std::string expression;
        std::string alias;
        getItem(list, i, expression, alias, -1);
        if (!alias.empty())
            taken.insert(aliasKey(alias));
    }
    for (size_t i = 0; i < count; ++i) {
        if (hasAlias(list, i))
            continue;
        CSqlBase* item = list.items[i];
        std::string alias;
        std::string name;
        if (hasChildren(item)) {
            const CSqlBase* first = item->children->front();
            if (first->kind == NK_EXPR_NUMBER || first->kind == NK_EXPR_STRING)
                name = first->token;
            else if (const auto* element = dynamic_cast<const CSqlElementName*>(first))
                name = element->objectName;
        }
        if (name.empty())
            alias = generatedAlias("C", i);
        else if (name[0] == '"')
            alias = name;
        else
            alias = "\"" + name + "\"";
        // Three columns called Name become "Name", "Name_2" and "Name_3": the second finds name
        // taken, and the third finds name_2 taken as well.
        if (taken.count(aliasKey(alias))) {
            const std::string base = alias.substr(1, alias.size() - 2);
            // The loop ends because taken is finite and a new n gives a new key.
            for (int n = 2;; ++n) {
                const std::string candidate = "\"" + base + "_" + std::to_string(n) + "\"";
                if (!taken.count(aliasKey(candidate))) {
                    alias = candidate;
                    break;
                }
            }
        }
        // Recorded at once, so that later items in this pass see the name as used.
        taken.insert(aliasKey(alias));
        addLeaf(*item, NK_EXPR_ALIAS_AS, alias);
    }
    return count;
}

void modifyGroupBy(CSqlQueryBlock& block, const GroupByTarget& target)
{
    if (!block.selectList || !block.groupBy)
        return;
    rewriteFromSelectList(*block.groupBy, block, target);
    std::string contents;
    block.groupBy->childrenToSql(contents);
    block.groupBy->printLog("modified GroupBy [%hs]\n", contents);
}

std::vector<SelectItemText> selectItemTexts(const CSqlSelectList& select)
{
    std::vector<SelectItemText> names(select.items.size());
    for (size_t i = 0; i < names.size(); ++i) {
        getItem(select, i, names[i].expression, names[i].alias, 0);
        const CSqlBase* only = nullptr;
        size_t parts = 0;
        if (hasChildren(select.items[i]))
            for (const CSqlBase* child : *select.items[i]->children)
                if (!isAliasKind(child->kind))
                    only = child, ++parts;
        // An item such as a + b has several parts besides its alias and gets no column name; a
        // single function call has one part but is not an element name.
        if (const auto* name = parts == 1 ? dynamic_cast<const CSqlElementName*>(only) : nullptr)
            names[i].column = trimCopy(name->objectName);
    }
    return names;
}

void rewriteFromSelectList(CSqlGroupByClause& groupBy, CSqlQueryBlock& block, const GroupByTarget& target)
{
    // Calling an empty std::function would throw, so a missing target leaves the clause as it is.
    if (!block.selectList || !groupBy.children || !target)
        return;
    OwnedNodes groups;
    // The entries are copies, so the clause stays whole while target is asked, and its own nodes
    // can be deleted before the copies move in.
    groupBy.splitByKind(groups, NK_EXPR_COMMA);

    // Each entry is decided once, against the items as the client wrote them.
    // Every entry stays: one that names no select item still decides which
    // rows are grouped together.
    for (NodePtr& group : groups) {
        std::string text;
        group->childrenToSql(text);
        const std::string with = target(text);
        if (with.empty())
            continue;
        // The old nodes of the entry give way to a single leaf that carries the target's text.
        group->deleteChildren();
        addLeaf(*group, NK_EXPR_ALIAS, with);
    }

    groupBy.deleteChildren();
    bool first = true;
    for (NodePtr& group : groups) {
        if (!first) {
            NodePtr back = groupBy.addObj(std::make_unique<CSqlExpression>(groupBy.context, NK_EXPR_COMMA, ","), false);
        }
        first = false;
        // The group's nodes move into the clause; the emptied group comes back
        // and is released with the others below.
        group = groupBy.addObj(std::move(group), false);
    }
    // addObj stores nodes without setting their parent, so the rebuilt clause is linked again from
    // the block down; findAncestor follows these links.
    groupBy.setParent(&block);
}

} // namespace kssqlparser
