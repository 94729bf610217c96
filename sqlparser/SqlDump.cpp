// Debug dump of a parse tree into the parser log: one section per query block,
// one line per node, three blanks per depth. The dump also numbers the root and
// the query blocks (the numbers a freshly parsed tree carries).
#include "sqlparser/SqlNodes.h"

#include <algorithm>

namespace kssqlparser
{

namespace
{

// Builds a numbered title such as "Col[2]: ", with the separator included so that a node can
// append its own text directly.
std::string label(const char* text, size_t number)
{
    return std::string(text) + "[" + std::to_string(number) + "]: ";
}

} // namespace

void CSqlBase::dumpLine(int depth, const std::string& text) const
{
    // The "%*s" pads an empty string to depth * 3 blanks, so depth 2 indents the text by six.
    printLog("%*s%hs", depth * 3, "", text);
}

void CSqlBase::dumpChildren(QueryBlockList& record, const NodeList& list, const char* title, int level)
{
    for (CSqlBase* child : list)
        child->dump(record, title, level);
}

// Each group is dumped even when the log is off, because a subquery inside it must still get its
// number. Only the title text, which nobody would read then, is left out.
void CSqlBase::dumpItems(QueryBlockList& record, const NodeList& groups, const char* itemLabel, int level)
{
    const bool lines = logActive();
    size_t number = 0;
    for (CSqlBase* group : groups) {
        const std::string title = lines ? label(itemLabel, ++number) : std::string();
        group->dump(record, lines ? title.c_str() : nullptr, level);
    }
}

void CSqlBase::dumpTree(CSqlBase* root, QueryBlockList& record)
{
    if (!root)
        return;
    // The root takes its number before any subquery is reached, so blocks are numbered in the
    // order in which they are queued.
    root->ref = record.nextRef++;
    record.blocks.push_back(root);
    // The list grows while sections are written.
    for (size_t i = 0; i < record.blocks.size(); ++i) {
        // The pointer is copied out and the loop runs by index because dump() may append to
        // record.blocks, and a reallocation would invalidate iterators and references into it.
        CSqlBase* entry = record.blocks[i];
        root->printLog("\nRef: %hs", entry->refName());
        entry->dump(record, nullptr, 0);
    }
    root->printLog("%hs", "----------------------------------------------------------\n");
}

void CSqlBase::dump(QueryBlockList& record, const char* title, int level)
{
    if (title)
        dumpLine(level + 1, title);
    if (children)
        dumpChildren(record, *children, nullptr, level + 1);
}

// The incoming level is ignored: the heading is always at depth 1 and the children start from
// level 1.
void CSqlQueryMain::dump(QueryBlockList& record, const char*, int)
{
    dumpLine(1, "QueryMain: ");
    dumpChildren(record, *children, nullptr, 1);
}

void CSqlQuerySelect::dump(QueryBlockList& record, const char*, int level)
{
    dumpLine(level + 1, "QuerySelect: ");
    dumpChildren(record, *children, nullptr, level + 1);
}

void CSqlSubQuery::dump(QueryBlockList& record, const char*, int level)
{
    for (CSqlBase* child : *children) {
        if (child->kind != NK_QUERYBLOCK) {
            child->dump(record, "SubQuery: ", level);
            continue;
        }
        const bool listed = std::any_of(record.blocks.begin(), record.blocks.end(),
                                        [this](const CSqlBase* entry) { return entry->ref == ref; });
        if (listed) {
            dumpLine(level + 1, "SubQuery: " + child->refName());
            child->dump(record, nullptr, level + 1);
        } else {
            // The block gets a section of its own.
            child->ref = record.nextRef++;
            // Queuing the block is what gets its section written: the loop in dumpTree is still
            // running and reaches it after the blocks queued earlier. Here only a line with its
            // new number appears.
            record.blocks.push_back(child);
            dumpLine(level + 1, "SubQuery: " + child->refName());
        }
    }
}

void CSqlQueryBlock::dump(QueryBlockList& record, const char*, int level)
{
    if (logActive()) {
        std::string line = "QueryBlock:";
        line += enclosingBlock ? "(Parent: " + enclosingBlock->refText() + ")" : std::string("(Parent: null)");
        dumpLine(level + 1, line);
    }
    // This stays outside the log check so that subqueries in the clauses are numbered with the log
    // off too. A clause the query does not have is a null entry.
    for (CSqlBase* clause : clauses)
        if (clause)
            clause->dump(record, nullptr, level + 1);
}

// The heading goes at level, not level + 1 as in the other clauses. Under a block dumped at level
// 0, "QueryBlock:" and this heading are both at depth 1, the options text at depth 2.
void CSqlSelectOpts::dump(QueryBlockList&, const char* title, int level)
{
    if (options.empty())
        return;
    dumpLine(level, title ? title : "SELECT_OPTS");
    dumpLine(level + 1, optionsText());
}

// With selectListDetail set, the raw children are written first and the grouped items follow under
// their own heading.
void CSqlSelectList::dump(QueryBlockList& record, const char*, int level)
{
    if (context && context->selectListDetail) {
        dumpLine(level + 1, "SelectList(all expr): ");
        dumpChildren(record, *children, nullptr, level + 1);
    }
    dumpLine(level + 1, "SelectList: ");
    dumpItems(record, items, "Col", level + 1);
}

void CSqlFromList::dump(QueryBlockList& record, const char*, int level)
{
    if (allocTrace()) {
        dumpLine(level + 1, "FromList(all expr): ");
        dumpChildren(record, *children, nullptr, level + 1);
    }
    dumpLine(level + 1, "FromList: ");
    dumpItems(record, items, "Tbl", level + 1);
}

void CSqlClauseList::dump(QueryBlockList& record, const char*, int level)
{
    dumpLine(level + 1, dumpLabel_);
    dumpChildren(record, *children, nullptr, level + 1);
}

void CSqlFetchClause::dump(QueryBlockList& record, const char*, int level)
{
    dumpLine(level + 1, "Fetch List: ");
    dumpChildren(record, *children, nullptr, level + 1);
}

// Shared body of the list-like nodes. A title from the parent, such as "param[1]: ", replaces the
// default heading; the children get none and fall back to their own.
void CSqlExpressionList::dumpAs(QueryBlockList& record, const char* title, const char* defaultTitle, int level)
{
    dumpLine(level + 1, title ? title : defaultTitle);
    dumpChildren(record, *children, nullptr, level + 1);
}

void CSqlExpressionList::dump(QueryBlockList& record, const char* title, int level)
{
    dumpAs(record, title, "List:", level);
}

void CSqlExpressionBlock::dump(QueryBlockList& record, const char* title, int level)
{
    dumpAs(record, title, "Block:", level);
}

void CSqlJoin::dump(QueryBlockList& record, const char* title, int level)
{
    dumpAs(record, title, "Join:", level);
}

void CSqlOn::dump(QueryBlockList& record, const char* title, int level)
{
    dumpAs(record, title, "On:", level);
}

void CSqlSetVariable::dump(QueryBlockList& record, const char* title, int level)
{
    dumpAs(record, title, "Set Variable:", level);
}

void CSqlElementName::dump(QueryBlockList&, const char* title, int level)
{
    if (!logActive())
        return;
    dumpLine(level + 1, std::string(title ? title : "Element: ") + nameText());
}

void CSqlExpression::dump(QueryBlockList&, const char* title, int level)
{
    if (!logActive())
        return; // a leaf: nothing below it to number
    // The name may be null for a kind, and appending a null pointer to a string is undefined, so
    // an empty text stands in below.
    const char* name = nodeKindName(kind);
    dumpLine(level + 1, std::string(title ? title : "expr:") + (name ? name : "") + ": " + token);
}

void CSqlFunction::dump(QueryBlockList& record, const char* title, int level)
{
    if (logActive())
        dumpLine(level + 1, std::string(title ? title : "") + "Function: " + token);
    // Runs with the log off as well, since an argument may hold a subquery that needs its number.
    dumpParams(record, *children, nullptr, level);
}

// Commas are not printed; they only advance the argument number. For the children a, +, b, comma,
// c, node a is titled "param[1]: " at level + 1, + and b follow untitled one level deeper, and c
// becomes "param[2]: ".
void CSqlFunction::dumpParams(QueryBlockList& record, const NodeList& list, const char*, int level)
{
    size_t number = 1;
    bool firstOfArgument = true;
    for (CSqlBase* child : list) {
        if (child->kind == NK_EXPR_COMMA) {
            ++number;
            firstOfArgument = true;
            continue;
        }
        if (firstOfArgument) {
            const std::string title = logActive() ? label("param", number) : std::string();
            child->dump(record, title.empty() ? nullptr : title.c_str(), level + 1);
            firstOfArgument = false;
        } else {
            child->dump(record, nullptr, level + 2);
        }
    }
}

} // namespace kssqlparser
