#include "statement/rules/SubjectAreaNormaliser.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

using namespace kssqlparser;

namespace
{

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#' || c == '@' || static_cast<unsigned char>(c) > 0x7F;
}

// The name with its first use of the alias as a qualifier (the alias as the
// first part of a dotted name, outside double quotes) replaced; false when
// the alias qualifies nothing in it. A plain substring is never enough: an
// alias "o" qualifies neither "Orders"."x" nor "SA"."o"."x".
bool replaceQualifier(const std::string& name, const std::string& alias, const std::string& replacement,
                      std::string& out)
{
    if (alias.empty())
        return false;
    bool inQuotes = false;
    for (size_t i = 0; i < name.size(); ++i) {
        // The alias starts the name: nothing of a name, and no dot, before it.
        const bool boundary = i == 0 || (name[i - 1] != '.' && !isNameChar(name[i - 1]));
        if (!inQuotes && boundary && name.compare(i, alias.size(), alias) == 0 && i + alias.size() < name.size() &&
            name[i + alias.size()] == '.') {
            out = name.substr(0, i) + replacement + name.substr(i + alias.size());
            return true;
        }
        if (name[i] == '"')
            inQuotes = !inQuotes;
    }
    return false;
}

// A name as the server compares it: without its double quotes, ASCII letters
// in lower case.
std::string nameKey(const std::string& name)
{
    std::string key = trimCopy(name);
    if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
        key = key.substr(1, key.size() - 2);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The name the block reads a table item by: its alias, or the table's own
// name when it has none.
const std::string& readName(const FromItemParts& item)
{
    return item.alias.empty() ? item.table : item.alias;
}

// The subject area joins different tables of itself (FROM "SA" alone stands
// for such a join). A table read twice (a self-join) or tables of different
// subject areas are joined by the client's condition only.
bool serverJoinsTheTables(const std::vector<FromItemParts>& tables)
{
    for (size_t i = 0; i < tables.size(); ++i)
        for (size_t j = i + 1; j < tables.size(); ++j) {
            if (nameKey(tables[i].schema) != nameKey(tables[j].schema))
                return false;
            if (nameKey(tables[i].table) == nameKey(tables[j].table))
                return false;
        }
    return true;
}

std::wstring wide(const std::string& text)
{
    return utf8ToWideLenient(text);
}

// What the refusal of a join names: both tables as the client wrote them.
std::wstring joinedTables(const std::vector<FromItemParts>& tables)
{
    std::wstring out;
    for (size_t i = 0; i < tables.size(); ++i) {
        const FromItemParts& t = tables[i];
        out += (i ? L" and " : L"") + wide(t.schema.empty() ? t.table : t.schema + "." + t.table);
        if (!t.alias.empty())
            out += L" " + wide(t.alias);
    }
    return out;
}

[[noreturn]] void refuseJoin(const std::vector<FromItemParts>& tables, const std::wstring& reason)
{
    throw rewrite::RefusedStatement(
        L"The query joins " + joinedTables(tables) + L", which the BI server joins only by the query's own join " +
        L"condition, and that condition cannot be kept: " + reason +
        L". The query was not sent, because the server would return other rows than those asked for.");
}

void collectColumnReferences(CSqlBase* node, std::vector<CSqlElementName*>& out)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        if (auto* name = dynamic_cast<CSqlElementName*>(child); name && child->kind == NK_ELEMENT_NAME)
            out.push_back(name);
        else
            collectColumnReferences(child, out);
    }
}

// The column references of every clause of the block, join conditions
// included (not those of the blocks below it).
std::vector<CSqlElementName*> blockColumnReferences(CSqlQueryBlock& block)
{
    std::vector<CSqlElementName*> out;
    for (CSqlBase* clause : {static_cast<CSqlBase*>(block.selectList), static_cast<CSqlBase*>(block.whereList),
                             static_cast<CSqlBase*>(block.groupBy), static_cast<CSqlBase*>(block.having),
                             static_cast<CSqlBase*>(block.orderBy)})
        collectColumnReferences(clause, out);
    if (block.fromList)
        for (CSqlBase* item : block.fromList->items)
            if (item->children)
                for (CSqlBase* child : *item->children)
                    if (child->kind == NK_EXPR_ON)
                        collectColumnReferences(child, out);
    return out;
}

std::string lowerToken(const CSqlBase* node)
{
    std::string token = node->token;
    for (char& c : token)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return token;
}

// The AND-ed parts of a join condition, each as its nodes (one pair of
// parentheses around the whole taken off).
std::vector<std::vector<CSqlBase*>> conditionParts(CSqlBase* on)
{
    std::vector<std::vector<CSqlBase*>> parts;
    if (!on->children)
        return parts;
    const NodeList* list = on->children;
    while (list->size() == 1 && (*list)[0]->children &&
           ((*list)[0]->kind == NK_EXPRESSION_LIST || (*list)[0]->kind == NK_EXPRESSION_BLOCK))
        list = (*list)[0]->children;
    size_t first = 0;
    size_t end = list->size();
    if (end > 2 && list->front()->kind == NK_EXPR_LEFT_PARANTHESIS && list->back()->kind == NK_EXPR_RIGHT_PARANTHESIS) {
        int depth = 0;
        bool whole = true;
        for (size_t i = 0; i + 1 < end && whole; ++i) {
            depth += (*list)[i]->kind == NK_EXPR_LEFT_PARANTHESIS ? 1 : 0;
            depth -= (*list)[i]->kind == NK_EXPR_RIGHT_PARANTHESIS ? 1 : 0;
            whole = depth > 0;
        }
        if (whole) {
            first = 1;
            end -= 1;
        }
    }
    // AND binds closer than OR: with an OR outside parentheses the whole
    // condition is one part.
    int depth = 0;
    for (size_t i = first; i < end; ++i) {
        const CSqlBase* child = (*list)[i];
        depth += child->kind == NK_EXPR_LEFT_PARANTHESIS ? 1 : child->kind == NK_EXPR_RIGHT_PARANTHESIS ? -1 : 0;
        if (depth == 0 && child->kind == NK_EXPR_LOGIC && lowerToken(child) == "or") {
            parts.emplace_back(list->begin() + static_cast<std::ptrdiff_t>(first),
                               list->begin() + static_cast<std::ptrdiff_t>(end));
            return parts;
        }
    }
    std::vector<CSqlBase*> current;
    depth = 0;
    for (size_t i = first; i < end; ++i) {
        CSqlBase* child = (*list)[i];
        if (child->kind == NK_EXPR_LEFT_PARANTHESIS)
            ++depth;
        else if (child->kind == NK_EXPR_RIGHT_PARANTHESIS)
            --depth;
        if (depth == 0 && child->kind == NK_EXPR_LOGIC && lowerToken(child) == "and") {
            parts.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(child);
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

bool holdsConstant(const CSqlBase* node)
{
    if (node->kind == NK_EXPR_NUMBER || node->kind == NK_EXPR_STRING_LITERAL || node->kind == NK_LITERAL_FN)
        return true;
    if (node->children)
        for (const CSqlBase* child : *node->children)
            if (holdsConstant(child))
                return true;
    return false;
}

// A joined table's item joins it with LEFT, RIGHT, FULL or OUTER.
bool isOuterJoin(const CSqlBase* node)
{
    if (!node->children)
        return false;
    for (const CSqlBase* child : *node->children) {
        if (child->kind == NK_EXPR_ON || child->kind == NK_ELEMENT_NAME)
            continue;
        const std::string word = lowerToken(child);
        if (word == "left" || word == "right" || word == "full" || word == "outer" || isOuterJoin(child))
            return true;
    }
    return false;
}

// A copy of the query block in parentheses, as a FROM item's derived table
// of the block's tree.
NodePtr derivedTableOf(CSqlQueryBlock& block, CSqlQueryBlock& query)
{
    auto sub = std::make_unique<CSqlSubQuery>(block.context);
    NodePtr back = sub->addObj(query.clone());
    auto wrapped = std::make_unique<CSqlExpressionList>(block.context, NK_EXPRESSION_BLOCK);
    wrapped->addExpression(NK_EXPR_LEFT_PARANTHESIS, "(");
    back = wrapped->addObj(std::move(sub));
    wrapped->addExpression(NK_EXPR_RIGHT_PARANTHESIS, ")");
    return wrapped;
}

FromItemParts describeFromItem(const CSqlFromList& from, size_t index)
{
    FromItemParts parts;
    parts.index = static_cast<int32_t>(index);
    getItem(from, index, parts.schema, parts.table, &parts.subQueries, parts.alias);
    parts.schema = trimCopy(parts.schema);
    parts.table = trimCopy(parts.table);
    parts.alias = trimCopy(parts.alias);
    // Column references name their qualifier in double quotes whatever the
    // client wrote: a plain alias is compared in that form.
    if (!parts.alias.empty() && parts.alias[0] != '"')
        parts.alias = "\"" + parts.alias + "\"";
    return parts;
}

bool hasBlockBelow(CSqlBase* node)
{
    NodeList below;
    collectQueryBlocks(node, below);
    return !below.empty();
}

// Deletes FROM item index of the list, and the separator the item before it
// then ends with when it was the last item. The item groups are the list's
// own record of its children: organize deletes what they no longer hold.
void removeFromItem(CSqlFromList& from, size_t index)
{
    if (index >= from.items.size())
        return;
    from.items.erase(from.items.begin() + static_cast<std::ptrdiff_t>(index));
    from.organize();
    if (!from.items.empty() && index >= from.items.size()) {
        CSqlBase* last = from.items.back();
        if (last->children && !last->children->empty() && last->children->back()->kind == NK_EXPR_COMMA) {
            delete last->children->back();
            last->children->pop_back();
        }
    }
}

// The leaves of a condition part in order: column references whole, other
// tokens one by one, parentheses left out.
void conditionLeaves(CSqlBase* node, std::vector<CSqlBase*>& out)
{
    if (node->kind == NK_EXPR_LEFT_PARANTHESIS || node->kind == NK_EXPR_RIGHT_PARANTHESIS)
        return;
    if (node->kind == NK_ELEMENT_NAME || !node->children || node->children->empty()) {
        out.push_back(node);
        return;
    }
    for (CSqlBase* child : *node->children)
        conditionLeaves(child, out);
}

// The two column references of a part that is nothing but "a = b"; false
// for anything else.
bool columnEquality(const std::vector<CSqlBase*>& part, CSqlElementName*& left, CSqlElementName*& right)
{
    std::vector<CSqlBase*> leaves;
    for (CSqlBase* node : part)
        conditionLeaves(node, leaves);
    if (leaves.size() != 3 || trimCopy(leaves[1]->token) != "=")
        return false;
    left = leaves[0]->kind == NK_ELEMENT_NAME ? dynamic_cast<CSqlElementName*>(leaves[0]) : nullptr;
    right = leaves[2]->kind == NK_ELEMENT_NAME ? dynamic_cast<CSqlElementName*>(leaves[2]) : nullptr;
    return left && right;
}

// A part that holds for every row ("1 = 1", what a dropped KSID condition
// leaves): no filter to keep.
bool isAlwaysTrue(const std::vector<CSqlBase*>& part)
{
    std::vector<CSqlBase*> leaves;
    for (CSqlBase* node : part)
        conditionLeaves(node, leaves);
    return leaves.size() == 3 && trimCopy(leaves[0]->token) == "1" && trimCopy(leaves[1]->token) == "=" &&
           trimCopy(leaves[2]->token) == "1";
}

// The table item a qualifier names (its alias, or the table's own name when
// it has none); tables.size() when none does.
size_t itemNamed(const std::string& qualifier, const std::vector<FromItemParts>& tables)
{
    for (size_t k = 0; k < tables.size(); ++k)
        if (nameKey(qualifier) == nameKey(readName(tables[k])))
            return k;
    return tables.size();
}

// A part "x.KSID = y.KSID" between two table items: their places in tables.
bool ksidEquality(const std::vector<CSqlBase*>& part, const std::vector<FromItemParts>& tables, size_t& first,
                  size_t& second)
{
    CSqlElementName* left = nullptr;
    CSqlElementName* right = nullptr;
    if (!columnEquality(part, left, right) || nameKey(left->objectName) != "ksid" ||
        nameKey(right->objectName) != "ksid" || !trimCopy(left->outerQualifier).empty() ||
        !trimCopy(right->outerQualifier).empty())
        return false;
    first = itemNamed(trimCopy(left->qualifier), tables);
    second = itemNamed(trimCopy(right->qualifier), tables);
    return first < tables.size() && second < tables.size() && first != second;
}

// The AND-ed parts of a WHERE clause, as conditionParts gives them for ON.
std::vector<std::vector<CSqlBase*>> whereParts(CSqlQueryBlock& block)
{
    if (!block.whereList)
        return {};
    return conditionParts(block.whereList);
}

// Some table of the block is compared with no other in any join condition or
// WHERE part: a CROSS JOIN, a comma join without a condition, or a join ON
// (1=1). Its rows are the cross product of the tables' rows, which one read
// of the subject area (the server joining the tables by its own model) would
// not give.
bool crossesRows(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables)
{
    if (tables.size() < 2)
        return false;
    std::vector<bool> compared(tables.size(), false);
    auto mark = [&](const std::vector<CSqlBase*>& part) {
        std::vector<CSqlElementName*> refs;
        for (CSqlBase* node : part) {
            if (auto* name = dynamic_cast<CSqlElementName*>(node); name && node->kind == NK_ELEMENT_NAME)
                refs.push_back(name);
            else
                collectColumnReferences(node, refs);
        }
        std::vector<size_t> owners;
        for (const CSqlElementName* ref : refs)
            for (size_t k = 0; k < tables.size(); ++k)
                if ((nameKey(ref->qualifier) == nameKey(readName(tables[k])) ||
                     nameKey(ref->qualifier) == nameKey(tables[k].table)) &&
                    std::find(owners.begin(), owners.end(), k) == owners.end())
                    owners.push_back(k);
        if (owners.size() < 2)
            return;
        for (size_t k : owners)
            compared[k] = true;
    };
    for (CSqlBase* item : block.fromList->items)
        if (item->children)
            for (CSqlBase* child : *item->children)
                if (child->kind == NK_EXPR_ON)
                    for (const std::vector<CSqlBase*>& part : conditionParts(child))
                        mark(part);
    for (const std::vector<CSqlBase*>& part : whereParts(block))
        mark(part);
    return std::find(compared.begin(), compared.end(), false) != compared.end();
}

// Deletes a part of a condition (as conditionParts gave it) with the AND
// that joined it to the others; true when nothing of the condition is left.
bool removeConditionPart(CSqlBase* clause, const std::vector<CSqlBase*>& part)
{
    if (part.empty() || !clause->children)
        return false;
    // The list that holds the part's nodes.
    NodeList* list = clause->children;
    while (std::find(list->begin(), list->end(), part.front()) == list->end()) {
        if (list->size() != 1 || !(*list)[0]->children)
            return false;
        list = (*list)[0]->children;
    }
    auto first = std::find(list->begin(), list->end(), part.front());
    auto last = std::find(first, list->end(), part.back());
    if (last == list->end())
        return false;
    ++last;
    // The AND after the part, or else the one before it.
    if (last != list->end() && (*last)->kind == NK_EXPR_LOGIC && lowerToken(*last) == "and")
        ++last;
    else if (first != list->begin() && (*(first - 1))->kind == NK_EXPR_LOGIC && lowerToken(*(first - 1)) == "and")
        --first;
    for (auto it = first; it != last; ++it)
        delete *it;
    list->erase(first, last);
    std::string rest;
    for (const CSqlBase* node : *list) {
        std::string one;
        node->toSql(one, node->kind, 0);
        rest += one;
    }
    return rest.find_first_not_of("() \t\r\n") == std::string::npos;
}

// Every reference of the block through one table item's name goes through
// another's.
void readThrough(CSqlQueryBlock& block, const FromItemParts& from, const FromItemParts& to)
{
    std::string target = readName(to);
    if (!target.empty() && target[0] != '"')
        target = "\"" + target + "\"";
    for (CSqlElementName* ref : blockColumnReferences(block))
        if (trimCopy(ref->outerQualifier).empty() && nameKey(ref->qualifier) == nameKey(readName(from)))
            ref->qualifier = target;
}

// A condition's text with every column reference qualified by one table
// item's name qualified by another's (literals and the inside of quoted
// names left alone).
std::string requalified(const std::string& condition, const FromItemParts& from, const FromItemParts& to)
{
    std::string target = readName(to);
    if (!target.empty() && target[0] != '"')
        target = "\"" + target + "\"";
    const std::string gone = nameKey(readName(from));
    std::string out;
    size_t i = 0;
    auto wordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' || c == '@' ||
               (static_cast<unsigned char>(c) & 0x80);
    };
    while (i < condition.size()) {
        const char c = condition[i];
        size_t end = i;
        if (c == '\'') {
            end = condition.find('\'', i + 1);
            while (end != std::string::npos && end + 1 < condition.size() && condition[end + 1] == '\'')
                end = condition.find('\'', end + 2);
            end = end == std::string::npos ? condition.size() : end + 1;
            out += condition.substr(i, end - i);
            i = end;
            continue;
        }
        if (c == '"') {
            end = condition.find('"', i + 1);
            while (end != std::string::npos && end + 1 < condition.size() && condition[end + 1] == '"')
                end = condition.find('"', end + 2);
            end = end == std::string::npos ? condition.size() : end + 1;
        } else if (wordChar(c)) {
            while (end < condition.size() && wordChar(condition[end]))
                ++end;
        } else {
            out += c;
            ++i;
            continue;
        }
        const std::string name = condition.substr(i, end - i);
        size_t next = end;
        while (next < condition.size() && std::isspace(static_cast<unsigned char>(condition[next])))
            ++next;
        const bool qualifier = next < condition.size() && condition[next] == '.' && (i == 0 || condition[i - 1] != '.');
        out += qualifier && nameKey(name) == gone ? target : name;
        i = end;
    }
    return out;
}

[[noreturn]] void refuseKsidJoin(const FromItemParts& a, const FromItemParts& b, const std::wstring& reason)
{
    throw rewrite::RefusedStatement(L"The query joins " + joinedTables({a, b}) + L" on their KSID columns, " + reason +
                                    L". The query was not sent.");
}

// One KSID self-join of the block read as one table; false when the block
// has none left.
bool readOneKsidSelfJoinOnce(CSqlQueryBlock& block)
{
    std::vector<FromItemParts> tables;
    for (size_t i = 0; i < block.fromList->items.size(); ++i) {
        FromItemParts item = describeFromItem(*block.fromList, i);
        if (!item.table.empty())
            tables.push_back(std::move(item));
    }
    if (tables.size() < 2)
        return false;
    struct Found {
        size_t first, second;
        CSqlBase* on; // null: the part is in WHERE
        std::vector<CSqlBase*> part;
    };
    std::vector<Found> found;
    for (const FromItemParts& table : tables) {
        CSqlBase* item = block.fromList->items[static_cast<size_t>(table.index)];
        if (item->children)
            for (CSqlBase* child : *item->children)
                if (child->kind == NK_EXPR_ON)
                    for (std::vector<CSqlBase*>& part : conditionParts(child)) {
                        size_t a = 0, b = 0;
                        if (ksidEquality(part, tables, a, b))
                            found.push_back({a, b, child, std::move(part)});
                    }
    }
    for (std::vector<CSqlBase*>& part : whereParts(block)) {
        size_t a = 0, b = 0;
        if (ksidEquality(part, tables, a, b))
            found.push_back({a, b, nullptr, std::move(part)});
    }
    for (const Found& f : found) {
        const FromItemParts& a = tables[f.first];
        const FromItemParts& b = tables[f.second];
        if (nameKey(a.schema) != nameKey(b.schema))
            refuseKsidJoin(a, b,
                           L"which number the rows of each subject area apart, so that the join pairs unrelated "
                           L"rows");
        if (nameKey(a.table) != nameKey(b.table))
            refuseKsidJoin(a, b,
                           L"which number the rows of each table's own result apart, so that equal numbers pair "
                           L"unrelated rows; join the tables on their key columns");
        // One table joined with itself on its row numbers: each row pairs
        // with itself. The later item goes; its references read the earlier.
        const FromItemParts& kept = a.index < b.index ? a : b;
        const FromItemParts& gone = a.index < b.index ? b : a;
        CSqlBase* goneItem = block.fromList->items[static_cast<size_t>(gone.index)];
        std::vector<std::string> moved;
        bool ownOn = false;
        if (goneItem->children)
            for (CSqlBase* child : *goneItem->children)
                if (child->kind == NK_EXPR_ON) {
                    ownOn = true;
                    for (const std::vector<CSqlBase*>& part : conditionParts(child)) {
                        size_t x = 0, y = 0;
                        if (!ksidEquality(part, tables, x, y) ||
                            !((x == f.first && y == f.second) || (x == f.second && y == f.first)))
                            // The part now reads the kept item: the gone one's name
                            // would be taken for a table of its own.
                            moved.push_back(requalified(SubjectAreaNormaliser::sqlOfPart(part), gone, kept));
                    }
                }
        if (f.on) {
            // The condition stands in another item's join: nothing here says
            // how the rows of the others meet.
            bool inGone = false;
            if (goneItem->children)
                for (CSqlBase* child : *goneItem->children)
                    inGone = inGone || child == f.on;
            if (!inGone)
                refuseKsidJoin(a, b, L"in a join condition of another table");
        }
        if (!moved.empty() && isOuterJoin(goneItem))
            refuseKsidJoin(a, b,
                           L"and the outer join's condition also filters the joined rows, which a single "
                           L"read of the table cannot keep");
        if (!f.on && ownOn)
            refuseKsidJoin(a, b, L"in WHERE while the table has a join condition of its own");
        if (!f.on && removeConditionPart(block.whereList, f.part))
            NodePtr clause = block.detachClause(NK_WHERE);
        removeFromItem(*block.fromList, static_cast<size_t>(gone.index));
        block.fromList->organize();
        readThrough(block, gone, kept);
        for (const std::string& condition : moved)
            addBlockCondition(block, condition);
        block.organize();
        block.setParent(block.parent);
        return true;
    }
    return false;
}

// Every query block of the statement: those of the FROM lists (what
// collectQueryBlocks gives) and the sub-queries of each block's select list,
// WHERE and HAVING (an IN, EXISTS, comparison or scalar sub-query), which
// read the subject area as any other block does.
NodeList everyQueryBlock(CSqlBase* root)
{
    NodeList blocks;
    collectQueryBlocks(root, blocks);
    for (size_t i = 0; i < blocks.size() && i < 4096; ++i) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(blocks[i]);
        if (!block)
            continue;
        for (CSqlBase* clause : {static_cast<CSqlBase*>(block->selectList), static_cast<CSqlBase*>(block->whereList),
                                 static_cast<CSqlBase*>(block->having)}) {
            NodeList below;
            collectQueryBlocks(clause, below);
            for (CSqlBase* b : below)
                if (std::find(blocks.begin(), blocks.end(), b) == blocks.end())
                    blocks.push_back(b);
        }
    }
    return blocks;
}

// A sub-query of a select list, WHERE or HAVING that reads a name of a block
// around it ("o"."Cust" of the outer "SA"."Orders" "o"): a correlated
// sub-query. Each block read as one FROM of the subject area would lose that
// correlation (the outer row's column would become the sub-query's own
// read), so such a statement keeps its tables as written.
bool holdsCorrelatedSubQuery(CSqlQueryMain& root)
{
    const NodeList blocks = everyQueryBlock(&root);
    NodeList below;
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block)
            continue;
        for (CSqlBase* clause : {static_cast<CSqlBase*>(block->selectList), static_cast<CSqlBase*>(block->whereList),
                                 static_cast<CSqlBase*>(block->having)})
            collectQueryBlocks(clause, below);
    }
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || std::find(below.begin(), below.end(), node) == below.end())
            continue;
        std::vector<std::string> own;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            const FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.alias.empty())
                own.push_back(nameKey(item.alias));
            if (!item.table.empty())
                own.push_back(nameKey(item.table));
        }
        for (CSqlElementName* ref : blockColumnReferences(*block)) {
            // A name qualified by subject area and table ("SA"."T"."c") or
            // not at all reads no outer block's alias.
            if (!trimCopy(ref->outerQualifier).empty() || trimCopy(ref->qualifier).empty())
                continue;
            if (std::find(own.begin(), own.end(), nameKey(ref->qualifier)) == own.end())
                return true;
        }
    }
    return false;
}

// A table of the block that none of the block's own column references
// names (a block that selects only a constant or a sub-query of its own,
// or one that names a joined table only in the server's own join of it,
// which goes with the FROM list: counted rows, or rows repeated per joined
// row, would then be read from the other tables alone); nullptr when each
// is named, or a name without qualifier may be any's.
const FromItemParts* tableNamedByNone(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables,
                                      const grain::ColumnFacts& facts)
{
    std::vector<CSqlElementName*> refs;
    for (CSqlBase* clause : {static_cast<CSqlBase*>(block.selectList), static_cast<CSqlBase*>(block.whereList),
                             static_cast<CSqlBase*>(block.groupBy), static_cast<CSqlBase*>(block.having),
                             static_cast<CSqlBase*>(block.orderBy)})
        collectColumnReferences(clause, refs);
    if (block.fromList)
        for (CSqlBase* item : block.fromList->items)
            if (item->children)
                for (CSqlBase* child : *item->children)
                    if (child->kind == NK_EXPR_ON)
                        for (const std::vector<CSqlBase*>& part : conditionParts(child))
                            if (!SubjectAreaNormaliser::isServerJoinPart(part, tables, facts))
                                for (CSqlBase* node : part) {
                                    if (auto* name = dynamic_cast<CSqlElementName*>(node);
                                        name && node->kind == NK_ELEMENT_NAME)
                                        refs.push_back(name);
                                    else
                                        collectColumnReferences(node, refs);
                                }
    for (CSqlElementName* ref : refs)
        if (trimCopy(ref->qualifier).empty())
            return nullptr;
    for (const FromItemParts& table : tables) {
        bool named = false;
        for (CSqlElementName* ref : refs) {
            const std::string outer = trimCopy(ref->outerQualifier);
            const std::string qualifier = trimCopy(ref->qualifier);
            // By its alias, or by its own name (a generated alias beside it).
            named = named ||
                    (outer.empty()
                         ? nameKey(qualifier) == nameKey(readName(table)) || nameKey(qualifier) == nameKey(table.table)
                         : nameKey(outer) == nameKey(table.schema) && nameKey(qualifier) == nameKey(table.table));
        }
        if (!named)
            return &table;
    }
    return nullptr;
}

// A FROM item naming a table under an alias, in a block that reads no
// derived table: what useSubjectAreaInFromLists rewrites.
bool hasAliasedTableItem(CSqlQueryMain& root)
{
    for (CSqlBase* node : everyQueryBlock(&root)) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || hasBlockBelow(block->fromList))
            continue;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            const FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.table.empty() && !item.alias.empty())
                return true;
        }
    }
    return false;
}

// A FROM list with a table beside a derived table: what
// mergeTableItemsIntoSubQuery may merge.
bool hasTableBesideDerivedTable(CSqlQueryMain& root)
{
    for (CSqlBase* node : everyQueryBlock(&root)) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || block->fromList->items.size() < 2)
            continue;
        bool table = false, derived = false;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            const FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.table.empty())
                table = true;
            else if (!item.subQueries.empty())
                derived = true;
        }
        if (table && derived)
            return true;
    }
    return false;
}

const CSqlQueryBlock* outermostBlock(const CSqlQueryMain& root)
{
    const CSqlQuerySelect* select = root.findSelect();
    const CSqlSubQuery* sub = select ? select->findSubQuery() : nullptr;
    return sub ? sub->findQueryBlock() : nullptr;
}

// True when the outermost block selects "*" alone: the steps have no column
// to put in a subject area's place.
bool selectsOnlyStar(const CSqlQueryMain& root)
{
    const CSqlQueryBlock* block = outermostBlock(root);
    if (!block || !block->selectList || block->selectList->items.size() != 1)
        return false;
    const CSqlBase* item = block->selectList->items.front();
    if (!item->children)
        return false;
    for (const CSqlBase* child : *item->children)
        if ((child->kind == NK_EXPR_STRING || child->kind == NK_EXPR_CALC) && child->token == "*")
            return true;
    return false;
}

// True when the outermost block selects "*" alone, or only count(1) or
// count(*) of plain tables: no column says which table of the subject area
// is read (countRowsOfTableColumns gives the table its columns first). A
// count over a derived table counts that table's rows, and is rewritten like
// any other block.
bool namesNoColumnOfATable(const CSqlQueryMain& root)
{
    if (!ParserQueryRewriter::isCountOrStarQuery(root))
        return false;
    if (selectsOnlyStar(root))
        return true;
    const CSqlQueryBlock* block = outermostBlock(root);
    if (!block || !block->fromList)
        return true;
    for (size_t i = 0; i < block->fromList->items.size(); ++i)
        if (!describeFromItem(*block->fromList, i).subQueries.empty())
            return false;
    return true;
}

// True when the steps leave a statement of this parse as it is: no block
// with a select list (or one nested too deep), only "*" or a count of plain
// tables selected, or none of the steps applies. Power BI and Qlik statements
// have steps of their own first: never true for them.
bool leftAsItIs(int clientFamily, CSqlQueryMain& root, CSqlQueryBlock* block)
{
    if (!block || !block->selectList || ParsedText::nestingOf(block) > ParsedText::kMaxNesting)
        return true;
    if (namesNoColumnOfATable(root))
        return true;
    return clientFamily != 2 && clientFamily != 3 && !hasAliasedTableItem(root) && !hasTableBesideDerivedTable(root);
}

// Shorter texts are parsed again: cheaper than keeping a copy.
constexpr size_t kRememberedMinimum = 10000;

// The last long text the steps were found to leave as it is, with the client
// family it was found for.
struct UnchangedText {
    std::mutex mutex;
    int clientFamily = -1;
    std::wstring text;
};

UnchangedText& unchangedText()
{
    static UnchangedText last;
    return last;
}

std::wstring unquotedName(const std::string& name)
{
    const std::string t = trimCopy(name);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        return utf8ToWideLenient(t.substr(1, t.size() - 2));
    return utf8ToWideLenient(t);
}

// The output names of a derived table's select list: each item's alias, or
// the column it names alone. False when an item is a star (its names are
// the catalog's).
bool outputNames(const CSqlSelectList& list, std::vector<std::wstring>& names)
{
    for (const SelectItemText& item : selectItemTexts(list)) {
        if (trimCopy(item.expression) == "*" || item.expression.find(".*") != std::string::npos)
            return false;
        std::string name = item.alias;
        if (name.empty())
            name = item.column;
        if (name.empty()) {
            const std::string e = trimCopy(item.expression);
            if (!e.empty() && e.front() == '"' && e.back() == '"' && e.find('"', 1) == e.size() - 1)
                name = e;
        }
        if (!name.empty())
            names.push_back(unquotedName(name));
    }
    return true;
}

bool countsRowsOfItsOwn(CSqlQueryBlock& block);

std::string sqlOfNode(const CSqlBase* node)
{
    std::string out;
    node->toSql(out, node->kind, 0);
    return trimCopy(out);
}

// The derived table gives each value of its column `column` in one row at
// most: the column is its one GROUP BY key (by ordinal, alias or
// expression), or the only column of a SELECT DISTINCT. A row limit keeps
// that. Of anything else (a set operation, two keys, no key) it is not known.
bool derivedColumnIsUnique(const std::string& derivedSql, const std::string& column)
{
    const std::wstring text = utf8ToWide(derivedSql);
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    if (blocks.empty() || blocks[0].setOperation || blocks[0].select == queryblocks::npos)
        return false;
    const queryblocks::Block& block = blocks[0];
    ParsedText parsed(text);
    if (!parsed.ok())
        return false;
    const std::vector<kssqlparser::SelectItemText> items = kssqlparser::selectItemTexts(*parsed.block->selectList);
    size_t place = items.size();
    for (size_t i = 0; i < items.size() && place == items.size(); ++i) {
        std::string name = items[i].alias;
        if (name.empty()) {
            // A column's own name: the last part of its reference.
            name = trimCopy(items[i].expression);
            const size_t dot = name.rfind("\".\"");
            if (dot != std::string::npos)
                name = name.substr(dot + 2);
            else if (name.find('"') == std::string::npos && name.rfind('.') != std::string::npos)
                name = name.substr(name.rfind('.') + 1);
        }
        if (!name.empty() && nameKey(trimCopy(name)) == nameKey(column))
            place = i;
    }
    if (place == items.size())
        return false;
    const std::wstring code = sqllexis::keptCodeOnly(text).substr(block.select);
    static const boost::wregex distinct(L"^SELECT\\s+(TOP\\s+\\d+\\s+)?DISTINCT\\b",
                                        boost::regex::perl | boost::regex::icase);
    if (items.size() == 1 && boost::regex_search(code, distinct))
        return true;
    if (block.groupByItems.size() != 1)
        return false;
    const std::wstring key =
        rewrite::comparable(text.substr(block.groupByItems[0].begin, block.groupByItems[0].size()));
    return key == std::to_wstring(place + 1) || key == rewrite::comparable(utf8ToWide(items[place].expression)) ||
           (!items[place].alias.empty() && key == rewrite::comparable(utf8ToWide(items[place].alias)));
}

// A derived table of a block that counts its own rows, inner-joined on one
// equality of its column with a table's column and named nowhere else in
// the block, with that column unique in it, only filters the table's rows:
// it becomes "<the table's column> IN (SELECT <its column> FROM <the derived
// table>)", so the server counts the table's own rows rather than the
// combinations a merged read of the tables would give. Only where every
// derived table of the block goes: a block that keeps one is merged (and
// refused) as before. True when the tree changed (one block at a time).
bool filterThroughDerivedTables(CSqlQueryMain& root)
{
    for (CSqlBase* node : everyQueryBlock(&root)) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || block->fromList->items.size() < 2 || !countsRowsOfItsOwn(*block))
            continue;
        std::vector<FromItemParts> tables, derived;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.table.empty())
                tables.push_back(std::move(item));
            else if (!item.subQueries.empty())
                derived.push_back(std::move(item));
        }
        if (tables.empty() || derived.empty() || tables.size() + derived.size() != block->fromList->items.size())
            continue;
        const std::vector<CSqlElementName*> refs = blockColumnReferences(*block);
        std::vector<std::string> filters;
        bool every = true;
        for (const FromItemParts& item : derived) {
            CSqlBase* from = block->fromList->items[static_cast<size_t>(item.index)];
            CSqlBase* on = nullptr;
            if (from->children)
                for (CSqlBase* child : *from->children)
                    on = child->kind == NK_EXPR_ON ? child : on;
            CSqlElementName* left = nullptr;
            CSqlElementName* right = nullptr;
            const auto parts = on ? conditionParts(on) : std::vector<std::vector<CSqlBase*>>();
            if (item.index == 0 || item.alias.empty() || item.subQueries.size() != 1 || isOuterJoin(from) ||
                parts.size() != 1 || !columnEquality(parts[0], left, right)) {
                every = false;
                break;
            }
            const std::string alias = nameKey(item.alias);
            if (nameKey(trimCopy(left->qualifier)) == alias)
                std::swap(left, right);
            // The derived table's column on the right, a table's on the left.
            if (nameKey(trimCopy(right->qualifier)) != alias || !trimCopy(right->outerQualifier).empty() ||
                itemNamed(trimCopy(left->qualifier), tables) == tables.size() ||
                !trimCopy(left->outerQualifier).empty()) {
                every = false;
                break;
            }
            // Named nowhere else; a name without qualifier may be its.
            for (const CSqlElementName* ref : refs)
                if (ref != left && ref != right &&
                    (trimCopy(ref->qualifier).empty() || nameKey(trimCopy(ref->qualifier)) == alias))
                    every = false;
            const std::string derivedSql = sqlOfNode(item.subQueries.front());
            if (!every || !derivedColumnIsUnique(derivedSql, trimCopy(right->objectName))) {
                every = false;
                break;
            }
            filters.push_back(sqlOfNode(left) + " IN (SELECT " + item.alias + "." + trimCopy(right->objectName) +
                              " FROM (" + derivedSql + ") " + item.alias + ")");
        }
        if (!every)
            continue;
        for (size_t k = derived.size(); k-- > 0;)
            removeFromItem(*block->fromList, static_cast<size_t>(derived[k].index));
        for (const std::string& filter : filters)
            addBlockCondition(*block, filter);
        block->organize();
        // The blocks of the removed items are gone with them: the caller
        // reads the tree again before the next block.
        return true;
    }
    return false;
}

} // namespace

void SubjectAreaNormaliser::noteParsedStatement(const std::wstring& text, CSqlQueryMain& root, CSqlQueryBlock* block)
{
    if (text.size() < kRememberedMinimum || text.find(L'\0') != std::wstring::npos)
        return;
    try {
        if (!leftAsItIs(clientFamily_, root, block))
            return;
        UnchangedText& last = unchangedText();
        std::lock_guard<std::mutex> lock(last.mutex);
        last.clientFamily = clientFamily_;
        last.text = text;
    } catch (const std::exception&) {
        // Only a shortcut: the next call parses.
    }
}

bool SubjectAreaNormaliser::isRememberedUnchanged(const std::wstring& text) const
{
    if (text.size() < kRememberedMinimum)
        return false;
    UnchangedText& last = unchangedText();
    std::lock_guard<std::mutex> lock(last.mutex);
    return last.clientFamily == clientFamily_ && last.text == text;
}

bool SubjectAreaNormaliser::countRowsOfTableColumns(std::wstring& text, const SubjectAreaInfo& record)
{
    if (!rewrite::holdsKeyword(text, L"count", true))
        return false;
    if (countRowsOfOneTable(text, record))
        return true;
    // A count of rows that is a block of its own (a derived table under a
    // tool's wrapper, a scalar or IN sub-query) names its table the same way.
    const std::shared_ptr<const std::vector<queryblocks::Block>> reading = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *reading;
    std::vector<queryblocks::TextEdit> edits;
    for (size_t b = 1; b < blocks.size(); ++b) {
        const queryblocks::Block& block = blocks[b];
        if (block.place == queryblocks::Place::SetBranch || block.place == queryblocks::Place::WithBody ||
            !block.text.present())
            continue;
        bool innermost = true;
        for (size_t c = b + 1; c < blocks.size() && innermost; ++c)
            innermost = blocks[c].parent != static_cast<int>(b);
        if (!innermost)
            continue;
        std::wstring inner = text.substr(block.text.begin, block.text.size());
        if (countRowsOfOneTable(inner, record))
            edits.push_back({block.text.begin, block.text.size(), inner});
    }
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

bool SubjectAreaNormaliser::countRowsOfOneTable(std::wstring& text, const SubjectAreaInfo& record)
{
    try {
        rewrite::stepPoint(L"countRowsOfTableColumns");
        if (!rewrite::holdsKeyword(text, L"count", true))
            return false;
        // Only FROM and WHERE: a grouping or ordering clause would read
        // names of the table the derived table no longer shows by them.
        // Read from the text before the parse, which most statements never
        // need (a copy: the parse may read other texts).
        const std::wstring code = sqllexis::keptCodeOnly(text);
        static const boost::wregex clause(
            L"\\b(GROUP|HAVING|ORDER|UNION|INTERSECT|EXCEPT|MINUS|LIMIT|FETCH|OFFSET|TOP)\\b",
            boost::regex::perl | boost::regex::icase);
        static const boost::wregex from(L"\\bFROM\\b", boost::regex::perl | boost::regex::icase);
        boost::wsmatch found;
        if (boost::regex_search(code, clause) || !boost::regex_search(code, found, from))
            return false;
        ParsedText parsed(text);
        if (!parsed.ok() || parsed.blocks().size() != 1 || !parsed.block->fromList ||
            parsed.block->fromList->items.size() != 1 || !ParserQueryRewriter::isCountOrStarQuery(*parsed.root) ||
            selectsOnlyStar(*parsed.root))
            return false;
        const FromItemParts item = describeFromItem(*parsed.block->fromList, 0);
        if (item.table.empty() || !item.subQueries.empty() || item.alias.empty())
            return false;
        auto bare = [](const std::string& name) {
            std::wstring wide = utf8ToWide(name);
            if (wide.size() >= 2 && wide.front() == L'"' && wide.back() == L'"')
                wide = wide.substr(1, wide.size() - 2);
            return wide;
        };
        auto same = [](const std::wstring& a, const std::wstring& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](wchar_t x, wchar_t y) { return towlower(x) == towlower(y); });
        };
        const std::wstring table = bare(item.table), schema = bare(item.schema);
        const TableInfo* listed = nullptr;
        for (const TableInfo& candidate : record.tables)
            if (same(candidate.name, table) &&
                (schema.empty() || candidate.catalogPath.empty() || same(candidate.catalogPath, schema)))
                listed = &candidate;
        if (!listed)
            return false;
        const std::wstring alias = utf8ToWide(item.alias);
        std::wstring columns;
        for (const SubjectAreaColumn& column : listed->columns) {
            if (column.ksid || column.name.empty())
                continue;
            std::wstring quoted = column.name;
            for (size_t at = quoted.find(L'"'); at != std::wstring::npos; at = quoted.find(L'"', at + 2))
                quoted.insert(at, 1, L'"');
            columns += (columns.empty() ? L"" : L", ") + alias + L".\"" + quoted + L"\"";
        }
        if (columns.empty())
            return false;
        // The FROM and WHERE go inside whole; a line comment at the end
        // cannot swallow the closing parenthesis.
        const size_t at = static_cast<size_t>(found.position(static_cast<boost::wsmatch::size_type>(0)));
        std::wstring rest = text.substr(at);
        const size_t last = code.find_last_not_of(L" \t\r\n");
        if (last != std::wstring::npos && last >= at && code[last] == L';')
            rest.erase(last - at, 1);
        text = text.substr(0, at) + L"FROM (SELECT " + columns + L" " + rest + L"\n) " + alias;
        return true;
    } catch (const std::exception& e) {
        // A count of rows that does not name its table counts something else.
        rewrite::failStep(L"countRowsOfTableColumns", e);
    }
}

void SubjectAreaNormaliser::ModifySubjectAreaQuery(std::wstring& text)
{
    modifySubjectAreaQuery(text, grain::ColumnFacts::none());
}

void SubjectAreaNormaliser::ModifySubjectAreaQueryWithCatalog(std::wstring& text, const SubjectAreaInfo& record)
{
    modifySubjectAreaQuery(text, grain::ColumnFacts(record));
}

void SubjectAreaNormaliser::modifySubjectAreaQuery(std::wstring& text, const grain::ColumnFacts& facts)
{
    if (mainTraceLog && mainTraceLog->enabled(0x100) && mainTraceLog->enabled(0x100000))
        KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifySubjectAreaQuery");
    try {
        rewrite::stepPoint(L"ModifySubjectAreaQuery");
        if (text.empty() || isRememberedUnchanged(text))
            return;
        // A NATURAL JOIN equates every column the two sides share: one FROM
        // of the subject area would drop those conditions, so the statement
        // is sent as written.
        static const boost::wregex naturalJoin(L"\\bNATURAL\\s+((INNER|LEFT|RIGHT|FULL)\\s+)?(OUTER\\s+)?JOIN\\b",
                                               boost::regex::perl | boost::regex::icase);
        if (rewrite::holdsKeyword(text, L"natural", true) &&
            boost::regex_search(sqllexis::keptCodeOnly(text), naturalJoin))
            return;
        ParsedText parsed(text);
        if (!parsed.ok() || namesNoColumnOfATable(*parsed.root) || holdsCorrelatedSubQuery(*parsed.root))
            return;
        // A query none of the steps applies to keeps the client's own text,
        // without writing the tree out twice to compare (a long statement's
        // cost).
        if (clientFamily_ != 2 && clientFamily_ != 3 && !hasAliasedTableItem(*parsed.root) &&
            !hasTableBesideDerivedTable(*parsed.root))
            return;
        // A query the steps leave as it is keeps the client's own text.
        const std::wstring before = parsed.sql();
        // A derived table that only filters a count's rows is read as the
        // IN filter it is (the tree read again from its text, so that the
        // filter's names are the tree's own).
        std::unique_ptr<ParsedText> filtered;
        for (int round = 0; round < 16 && filterThroughDerivedTables(filtered ? *filtered->root : *parsed.root);
             ++round) {
            auto again = std::make_unique<ParsedText>(filtered ? filtered->sql() : parsed.sql());
            if (!again->ok()) {
                filtered = std::make_unique<ParsedText>(before);
                break;
            }
            filtered = std::move(again);
        }
        CSqlQueryMain& root = filtered ? *filtered->root : *parsed.root;
        if (clientFamily_ == 2 || clientFamily_ == 3)
            NormalizeQuery(root);
        // The merge below reads the tables beside a derived table through
        // the names qualified with their aliases.
        for (CSqlBase* node : everyQueryBlock(&root))
            if (auto* block = dynamic_cast<CSqlQueryBlock*>(node))
                qualifyBareNamesByOwner(*block);
        useSubjectAreaInFromLists(root, facts);
        mergeTableItemsIntoSubQuery(root, facts);
        std::wstring after = filtered ? filtered->sql() : parsed.sql();
        if (after != before)
            text.swap(after);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The subject area's FROM, its joins and the counts beside derived
        // tables are what the server reads the statement by.
        rewrite::failStep(L"ModifySubjectAreaQuery", e);
    }
}

// Bare names of a block that reads several FROM items, each qualified with
// the one item that has such a column (a table by the catalog, a derived
// table by its select list): the later steps rename a derived table's
// columns and merge the tables into one, and a bare name would then name
// no column or two. A name no item or more than one has, or one the
// catalog cannot tell, stays as written.
void SubjectAreaNormaliser::qualifyBareNamesByOwner(CSqlQueryBlock& block)
{
    if (!block.fromList || block.fromList->items.size() < 2)
        return;
    std::vector<grain::FromTable> tables;
    std::vector<std::string> aliases;
    for (size_t i = 0; i < block.fromList->items.size(); ++i) {
        std::string qualifier, table, alias;
        NodeList subQueries;
        getItem(*block.fromList, i, qualifier, table, &subQueries, alias);
        if (alias.empty())
            return;
        grain::FromTable from;
        from.alias = utf8ToWideLenient(alias);
        if (!subQueries.empty()) {
            auto* sub = dynamic_cast<CSqlQueryBlock*>(subQueries.front());
            from.derived = true;
            from.columnsKnown = sub && sub->selectList && outputNames(*sub->selectList, from.columns);
        } else if (!table.empty() && !qualifier.empty()) {
            from.area = unquotedName(qualifier);
            from.table = unquotedName(table);
        } else {
            return; // a table without its subject area: the catalog cannot tell
        }
        tables.push_back(std::move(from));
        aliases.push_back(alias);
    }
    qualifyBareNamesOfBlock(block, [&](const std::string& name) {
        size_t owner = std::wstring::npos;
        if (grain::columnOfTables(unquotedName(name), tables, true, &owner) != grain::ColumnOfTables::Yes ||
            owner >= aliases.size())
            return std::string();
        return aliases[owner];
    });
}

void SubjectAreaNormaliser::readKsidSelfJoinsOnce(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"ksid", true))
        return;
    ParsedText parsed(text);
    if (!parsed.ok())
        return;
    bool changed = false;
    for (CSqlBase* node : parsed.blocks()) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        // Bounded: each round takes one FROM item away.
        for (int round = 0; block && block->fromList && round < 64 && readOneKsidSelfJoinOnce(*block); ++round)
            changed = true;
    }
    if (changed)
        text = parsed.sql();
}

void SubjectAreaNormaliser::useSubjectAreaInFromLists(CSqlQueryMain& root, const grain::ColumnFacts& facts)
{
    for (CSqlBase* node : everyQueryBlock(&root)) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || hasBlockBelow(block->fromList))
            continue;
        ColumnRenameContext rename;
        std::string subjectArea;
        std::vector<FromItemParts> tables;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.table.empty() && !item.alias.empty())
                rename.qualifierMap[item.alias] = item.table;
            if (!item.schema.empty() && !item.table.empty())
                subjectArea = item.schema;
            if (!item.table.empty())
                tables.push_back(std::move(item));
        }
        if (rename.qualifierMap.empty())
            continue;
        // A cross product stays as the client wrote it (a CROSS JOIN becomes
        // the INNER JOIN ON (1=1) that the server takes, after this step).
        if (serverJoinsTheTables(tables) && crossesRows(*block, tables))
            continue;
        if (!serverJoinsTheTables(tables)) {
            keepTablesApart(*block, tables);
            continue;
        }
        if (joinsOuter(*block) || !joinFilters(*block, tables) || !comparisonsFitWhere(*block, tables, facts)) {
            // An outer join keeps rows that match nothing, which the subject
            // area's own join (inner, as far as the query can tell) would
            // drop; an outer join's condition that filters the joined rows,
            // and a comparison of two tables' columns that is not beside the
            // server's own join, are kept only by the join itself.
            keepTablesApart(*block, tables);
            continue;
        }
        // The server reads a table of the subject area only through the
        // columns a block names: a block that names none of its table's
        // columns (one that selects a constant or a sub-query of its own)
        // keeps its tables as written, or it would read no table of its own.
        if (tableNamedByNone(*block, tables, facts))
            continue;
        std::vector<std::string> filters;
        if (subjectArea.empty())
            subjectArea = rename.qualifierMap.begin()->second;
        rename.firstPart = subjectArea;
        renameInClauses(*block, rename, true);
        // The parts of the join conditions other than the join itself filter
        // the rows: an inner join's go to WHERE.
        for (CSqlBase* item : block->fromList->items)
            if (item->children)
                for (CSqlBase* child : *item->children)
                    if (child->kind == NK_EXPR_ON)
                        for (const std::vector<CSqlBase*>& part : conditionParts(child))
                            if (!isServerJoinPart(part, tables, facts) && !isAlwaysTrue(part))
                                filters.push_back(sqlOfPart(part));
        replaceFromList(*block, subjectArea);
        for (const std::string& filter : filters)
            addBlockCondition(*block, filter);
    }
}

namespace
{

// The block counts rows in its own select list or HAVING: COUNT(*),
// COUNT(1) or a count of values without DISTINCT (an item holding a
// sub-query of its own is that block's).
bool countsRowsOfItsOwn(CSqlQueryBlock& block)
{
    std::vector<std::wstring> texts;
    if (block.selectList)
        for (const kssqlparser::SelectItemText& item : kssqlparser::selectItemTexts(*block.selectList))
            texts.push_back(wide(item.expression));
    if (block.having && block.having->children)
        texts.push_back(wide(SubjectAreaNormaliser::sqlOfPart(
            std::vector<CSqlBase*>(block.having->children->begin(), block.having->children->end()))));
    for (const std::wstring& text : texts) {
        const std::wstring code = rewrite::comparable(text);
        if (code.find(L"SELECT") != std::wstring::npos)
            continue;
        for (size_t at = code.find(L"COUNT("); at != std::wstring::npos; at = code.find(L"COUNT(", at + 6)) {
            size_t arg = at + 6;
            while (arg < code.size() && code[arg] == L'(')
                ++arg;
            if ((at == 0 || !(iswalnum(code[at - 1]) || code[at - 1] == L'_' || code[at - 1] == L'"')) &&
                code.compare(arg, 8, L"DISTINCT") != 0)
                return true;
        }
    }
    return false;
}

} // namespace

void SubjectAreaNormaliser::mergeTableItemsIntoSubQuery(CSqlQueryMain& root, const grain::ColumnFacts& facts)
{
    for (CSqlBase* node : everyQueryBlock(&root)) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList || block->fromList->items.size() < 2)
            continue;
        std::vector<FromItemParts> tables;
        std::vector<FromItemParts> derived;
        for (size_t i = 0; i < block->fromList->items.size(); ++i) {
            FromItemParts item = describeFromItem(*block->fromList, i);
            if (!item.table.empty())
                tables.push_back(std::move(item));
            else if (!item.subQueries.empty())
                derived.push_back(std::move(item));
        }
        if (tables.empty() || derived.empty())
            continue;
        // The merge reads the tables as one and drops the items of all but
        // the first with their join conditions: only the server's own joins
        // of those tables may go with them.
        bool onlyServerJoins = true;
        for (size_t k = 1; k < tables.size(); ++k) {
            CSqlBase* item = block->fromList->items[static_cast<size_t>(tables[k].index)];
            if (item->children)
                for (CSqlBase* child : *item->children)
                    if (child->kind == NK_EXPR_ON)
                        for (const std::vector<CSqlBase*>& part : conditionParts(child))
                            onlyServerJoins =
                                onlyServerJoins && (isServerJoinPart(part, tables, facts) || isAlwaysTrue(part));
        }
        // Tables joined with an outer join are not one read of the subject
        // area either: the merge would drop the rows that match nothing.
        if (tables.size() > 1)
            for (const FromItemParts& table : tables)
                onlyServerJoins =
                    onlyServerJoins && !isOuterJoin(block->fromList->items[static_cast<size_t>(table.index)]);
        // The server reads the merged tables as one request, which gives
        // each combination of the columns it names once: a count of the
        // block's rows would count those combinations instead.
        if (countsRowsOfItsOwn(*block))
            throw rewrite::RefusedStatement(
                L"The query counts the rows of " + joinedTables(tables) +
                L" joined beside a derived table. The BI server reads such tables through a request of their "
                L"columns, which gives each combination of the columns once, so the count would count those "
                L"combinations instead of the rows. The query was not sent. A derived table joined on its one "
                L"GROUP BY key (or on the one column of a SELECT DISTINCT) and named nowhere else only filters, and "
                L"is answered as an IN filter; the keys of a table are not in the BI server's catalog.");
        if (serverJoinsTheTables(tables) && onlyServerJoins)
            buildMergedSubQuery(*block, tables, derived);
        else
            keepTablesApart(*block, tables);
    }
}

std::string SubjectAreaNormaliser::buildMergedSelectText(CSqlQueryBlock& block,
                                                         const std::vector<FromItemParts>& tables,
                                                         const std::vector<FromItemParts>& derived)
{
    std::vector<std::string> names;
    collectQuotedNamesAndSums(block.selectList, names);
    collectQuotedNamesAndSums(block.whereList, names);
    collectQuotedNamesAndSums(block.having, names);
    // The join conditions of the tables read through the merged table.
    for (const FromItemParts& item : tables)
        if (block.fromList && static_cast<size_t>(item.index) < block.fromList->items.size())
            for (CSqlBase* child : *block.fromList->items[static_cast<size_t>(item.index)]->children)
                if (child->kind == NK_EXPR_ON)
                    collectQuotedNamesAndSums(child, names);
    for (const FromItemParts& item : derived)
        if (block.fromList && static_cast<size_t>(item.index) < block.fromList->items.size())
            collectQuotedNamesAndSums(block.fromList->items[static_cast<size_t>(item.index)], names);

    std::vector<std::string> columns;
    for (const FromItemParts& table : tables) {
        for (const std::string& name : names) {
            std::string qualified;
            if (!replaceQualifier(name, table.alias, table.schema + "." + table.table, qualified))
                continue;
            if (std::find(columns.begin(), columns.end(), qualified) == columns.end())
                columns.push_back(qualified);
        }
    }
    if (columns.empty() || tables.empty())
        return std::string();
    std::string text = "select ";
    for (size_t i = 0; i < columns.size(); ++i)
        text += (i ? ", " : "") + columns[i];
    return text + " from " + tables.front().schema;
}

void SubjectAreaNormaliser::buildMergedSubQuery(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables,
                                                const std::vector<FromItemParts>& derived)
{
    const std::string selectText = buildMergedSelectText(block, tables, derived);
    if (selectText.empty() || !block.fromList)
        return;
    CSqlQueryMain mergedRoot(block.context);
    CSqlQueryBlock* merged = mergedRoot.parse(utf8ToWide(selectText));
    if (!merged || !merged->selectList)
        return;
    addMissingAliases(*merged->selectList);

    // References to the merged columns now name the derived table's aliases.
    for (size_t i = 0; i < merged->selectList->items.size(); ++i) {
        std::string expression, alias;
        getItem(*merged->selectList, i, expression, alias);
        if (alias.empty())
            continue;
        std::string qualifier;
        CSqlBase* leading = findLeadingName(merged->selectList->items[i], qualifier);
        const auto* element = dynamic_cast<const CSqlElementName*>(leading);
        const FromItemParts* owner = nullptr;
        for (const FromItemParts& table : tables) {
            const bool sameTable =
                element ? trimCopy(element->qualifier) == table.table
                        : expression.find(wideToUtf8(removeBlanksOutsideQuotes(utf8ToWide(table.table)))) !=
                              std::string::npos;
            if (sameTable) {
                owner = &table;
                break;
            }
        }
        if (!owner || !leading)
            continue;
        ColumnRenameContext rename;
        rename.qualifierMap[owner->alias] = owner->alias;
        rename.columnMap[element ? element->objectName : leading->token] = alias;
        renameInClauses(block, rename, true);
    }

    NodePtr wrapped = derivedTableOf(block, *merged);

    // The first table's item holds the derived table under that table's
    // alias; the other tables' items go.
    const std::string firstAlias = tables.front().alias;
    for (size_t k = tables.size(); k-- > 1;)
        removeFromItem(*block.fromList, static_cast<size_t>(tables[k].index));
    const size_t firstIndex = static_cast<size_t>(tables.front().index);
    if (firstIndex < block.fromList->items.size())
        replaceNodeOfKind(std::move(wrapped), block.fromList->items[firstIndex], NK_ELEMENT_NAME);

    ColumnRenameContext rename;
    for (const FromItemParts& table : tables)
        if (!table.alias.empty())
            rename.qualifierMap[table.alias] = firstAlias;
    renameInClauses(block, rename, true);
    block.organize();
    block.setParent(block.parent);
}

bool SubjectAreaNormaliser::isFilterPart(const std::vector<CSqlBase*>& part, const std::vector<FromItemParts>& tables)
{
    std::vector<CSqlElementName*> refs;
    bool constant = false;
    for (CSqlBase* node : part) {
        if (auto* name = dynamic_cast<CSqlElementName*>(node); name && node->kind == NK_ELEMENT_NAME)
            refs.push_back(name);
        else
            collectColumnReferences(node, refs);
        constant = constant || holdsConstant(node);
    }
    std::vector<size_t> owners;
    for (const CSqlElementName* ref : refs)
        for (size_t k = 0; k < tables.size(); ++k)
            if (nameKey(ref->qualifier) == nameKey(readName(tables[k])) ||
                nameKey(ref->qualifier) == nameKey(tables[k].table))
                if (std::find(owners.begin(), owners.end(), k) == owners.end())
                    owners.push_back(k);
    // Columns of two tables compared, and nothing else: the join itself.
    return constant || owners.size() < 2;
}

bool SubjectAreaNormaliser::isServerJoinPart(const std::vector<CSqlBase*>& part,
                                             const std::vector<FromItemParts>& tables, const grain::ColumnFacts& facts)
{
    CSqlElementName* left = nullptr;
    CSqlElementName* right = nullptr;
    if (!columnEquality(part, left, right))
        return false;
    // Columns of two different tables.
    auto owner = [&](const CSqlElementName* ref) {
        for (size_t k = 0; k < tables.size(); ++k)
            if (nameKey(ref->qualifier) == nameKey(readName(tables[k])) ||
                nameKey(ref->qualifier) == nameKey(tables[k].table))
                return k;
        return tables.size();
    };
    const size_t a = owner(left);
    const size_t b = owner(right);
    if (a >= tables.size() || b >= tables.size() || a == b)
        return false;
    return grain::mayBeModelJoin(wide(nameKey(tables[a].table)), wide(nameKey(left->objectName)),
                                 wide(nameKey(tables[b].table)), wide(nameKey(right->objectName)), facts);
}

bool SubjectAreaNormaliser::comparisonsFitWhere(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables,
                                                const grain::ColumnFacts& facts)
{
    bool serverJoinAnywhere = false;
    for (CSqlBase* item : block.fromList->items) {
        if (!item->children)
            continue;
        for (CSqlBase* child : *item->children) {
            if (child->kind != NK_EXPR_ON)
                continue;
            bool serverJoin = false;
            bool comparison = false;
            for (const std::vector<CSqlBase*>& part : conditionParts(child)) {
                if (isServerJoinPart(part, tables, facts))
                    serverJoin = true;
                else if (!isFilterPart(part, tables))
                    comparison = true;
            }
            // Beside the server's join, an inner join's comparison filters
            // the joined rows as WHERE does.
            if (comparison && (!serverJoin || isOuterJoin(item)))
                return false;
            serverJoinAnywhere = serverJoinAnywhere || serverJoin;
        }
    }
    // A comma join's condition stands in WHERE: the same holds there.
    bool comparison = false;
    for (const std::vector<CSqlBase*>& part : whereParts(block)) {
        if (isServerJoinPart(part, tables, facts))
            serverJoinAnywhere = true;
        else if (!isFilterPart(part, tables))
            comparison = true;
    }
    return !comparison || serverJoinAnywhere;
}

std::string SubjectAreaNormaliser::sqlOfPart(const std::vector<CSqlBase*>& part)
{
    std::string text;
    for (const CSqlBase* node : part) {
        std::string one;
        node->toSql(one, node->kind, 0);
        one = trimCopy(one);
        if (!one.empty())
            text += (text.empty() ? "" : " ") + one;
    }
    return text;
}

bool SubjectAreaNormaliser::joinFilters(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables)
{
    for (CSqlBase* item : block.fromList->items) {
        if (!item->children || !isOuterJoin(item))
            continue;
        for (CSqlBase* child : *item->children)
            if (child->kind == NK_EXPR_ON)
                for (const std::vector<CSqlBase*>& part : conditionParts(child))
                    if (isFilterPart(part, tables))
                        return false;
    }
    return true;
}

bool SubjectAreaNormaliser::joinsOuter(CSqlQueryBlock& block)
{
    if (block.fromList)
        for (CSqlBase* item : block.fromList->items)
            if (item && isOuterJoin(item))
                return true;
    return false;
}

bool SubjectAreaNormaliser::holdsOuterJoin(const std::wstring& text)
{
    // The words of the code only: a literal or a name holding them is none.
    static const boost::wregex outerJoin(L"\\b(LEFT|RIGHT|FULL)(\\s+OUTER)?\\s+JOIN\\b",
                                         boost::regex::perl | boost::regex::icase);
    if (!rewrite::holdsKeyword(text, L"join", true) || !boost::regex_search(sqllexis::keptCodeOnly(text), outerJoin))
        return false;
    try {
        ParsedText parsed(text);
        if (!parsed.ok())
            return true; // nothing to flatten by: the words say enough
        for (CSqlBase* node : parsed.blocks())
            if (auto* block = dynamic_cast<CSqlQueryBlock*>(node); block && joinsOuter(*block))
                return true;
        return false;
    } catch (const std::exception& e) {
        // Taken as so: the statement keeps its nesting, which means the same.
        KSLOG(TL_ERROR, L"holdsOuterJoin : Exception : [%hs]", e.what());
        return true;
    }
}

bool SubjectAreaNormaliser::readsTablesApart(const std::wstring& text)
{
    try {
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        std::vector<FromItemParts> tables;
        for (CSqlBase* node : parsed.blocks()) {
            auto* block = dynamic_cast<CSqlQueryBlock*>(node);
            if (!block || !block->fromList)
                continue;
            for (size_t i = 0; i < block->fromList->items.size(); ++i) {
                FromItemParts item = describeFromItem(*block->fromList, i);
                if (!item.table.empty())
                    tables.push_back(std::move(item));
            }
        }
        return !serverJoinsTheTables(tables);
    } catch (const std::exception& e) {
        // Taken as so: the statement keeps its nesting, which means the same.
        KSLOG(TL_ERROR, L"readsTablesApart : Exception : [%hs]", e.what());
        return true;
    }
}

bool SubjectAreaNormaliser::readsThroughAliases(const std::wstring& text)
{
    try {
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        std::vector<std::wstring> aliases;
        for (CSqlBase* node : parsed.blocks()) {
            auto* block = dynamic_cast<CSqlQueryBlock*>(node);
            if (!block || !block->fromList)
                continue;
            for (size_t i = 0; i < block->fromList->items.size(); ++i) {
                const FromItemParts item = describeFromItem(*block->fromList, i);
                if (!item.alias.empty())
                    aliases.push_back(utf8ToWide(item.alias) + L".");
            }
        }
        // The code-only copy keeps a quoted name's quotes where the text has
        // them, never a literal's or a comment's.
        const std::wstring& code = sqllexis::keptCodeOnly(text);
        for (const std::wstring& qualifier : aliases) {
            for (size_t at = text.find(qualifier); at != std::wstring::npos; at = text.find(qualifier, at + 1)) {
                const size_t close = at + qualifier.size() - 2;
                if (code[at] == L'"' && code[close] == L'"' && code[close + 1] == L'.' &&
                    (at == 0 || code[at - 1] != L'.'))
                    return true;
            }
        }
        return false;
    } catch (const std::exception& e) {
        // Taken as so: the statement keeps its nesting, which means the same.
        KSLOG(TL_ERROR, L"readsThroughAliases : Exception : [%hs]", e.what());
        return true;
    }
}

void SubjectAreaNormaliser::keepTablesApart(CSqlQueryBlock& block, const std::vector<FromItemParts>& tables)
{
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].schema.empty())
            refuseJoin(tables, L"the table " + wide(tables[i].table) + L" names no subject area");
        for (size_t j = i + 1; j < tables.size(); ++j)
            if (nameKey(readName(tables[i])) == nameKey(readName(tables[j])))
                refuseJoin(tables, L"two of them are read under the one name " + wide(readName(tables[i])));
    }
    // Each reference goes to the one table it names; a reference by subject
    // area and table (three parts) is written through the table's own name.
    std::vector<std::vector<std::string>> columns(tables.size());
    for (CSqlElementName* ref : blockColumnReferences(block)) {
        const std::string outer = trimCopy(ref->outerQualifier);
        const std::string qualifier = trimCopy(ref->qualifier);
        if (qualifier.empty())
            continue;
        size_t owner = tables.size();
        size_t matches = 0;
        for (size_t k = 0; k < tables.size(); ++k) {
            const bool named = outer.empty() ? nameKey(qualifier) == nameKey(readName(tables[k]))
                                             : nameKey(outer) == nameKey(tables[k].schema) &&
                                                   nameKey(qualifier) == nameKey(tables[k].table);
            if (named) {
                owner = k;
                ++matches;
            }
        }
        if (matches == 0)
            continue;
        const std::string column = trimCopy(ref->objectName);
        if (matches > 1 || column == "*")
            refuseJoin(tables, L"the reference " + wide(outer.empty() ? qualifier : outer + "." + qualifier) + L"." +
                                   wide(column) + L" does not say which of them it reads");
        if (!outer.empty()) {
            ref->outerQualifier.clear();
            ref->qualifier = readName(tables[owner]);
        }
        std::vector<std::string>& used = columns[owner];
        if (std::find(used.begin(), used.end(), column) == used.end())
            used.push_back(column);
    }
    for (size_t k = 0; k < tables.size(); ++k)
        if (columns[k].empty())
            refuseJoin(tables, L"no column of " + wide(readName(tables[k])) + L" is named, so it cannot be read alone");

    // Each table becomes a derived table of its own subject area under the
    // name the block reads it by, giving each column under its own name: the
    // block's references and join conditions stay as the client wrote them.
    for (size_t k = 0; k < tables.size(); ++k) {
        const FromItemParts& table = tables[k];
        std::string text = "select ";
        for (size_t c = 0; c < columns[k].size(); ++c)
            text += (c ? ", " : "") + table.schema + "." + table.table + "." + columns[k][c] + " AS " + columns[k][c];
        text += " from " + table.schema;
        CSqlQueryMain ownRoot(block.context);
        CSqlQueryBlock* own = ownRoot.parse(utf8ToWide(text));
        const size_t index = static_cast<size_t>(table.index);
        if (!own || !own->selectList || !block.fromList || index >= block.fromList->items.size())
            refuseJoin(tables, L"the table " + wide(readName(table)) + L" could not be read on its own");
        if (!replaceNodeOfKind(derivedTableOf(block, *own), block.fromList->items[index], NK_ELEMENT_NAME))
            refuseJoin(tables, L"the table " + wide(readName(table)) + L" could not be read on its own");
        if (table.alias.empty())
            addAlias(*block.fromList, index, table.table);
    }
    block.fromList->organize();
    block.organize();
    block.setParent(block.parent);
}
