// Node construction, linking, organizing, copying and numbering.
#include "sqlparser/SqlNodes.h"

#include "core/TextHelpers.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace kssqlparser
{

namespace
{

// Builds and maintains the SQL parse tree, in which a node owns the nodes below it through raw
// pointers and ownership moves in and out as NodePtr. addObj builds the tree, keeping, merging or
// handing back the child; organize then groups lists into items, splits dotted names and fills a
// query block's clauses vector. setParent and indexQueryBlocks walk the organized tree to link
// parents and number blocks. After organize a list's items and children share the same group
// nodes, while a fresh copy holds two separate sets until its own organize.
const char* nameOrEmpty(int32_t kind)
{
    const char* name = nodeKindName(kind);
    return name ? name : "";
}

bool contains(const NodeList& list, const CSqlBase* node)
{
    return std::find(list.begin(), list.end(), node) != list.end();
}

// Empties the list; its nodes that are not among keep are deleted.
void clearKeeping(NodeList& list, const NodeList& keep)
{
    // A node to be deleted must stand in the list once, since the loop below does not look for
    // duplicates. The set keeps the test fast for long lists.
    const std::unordered_set<const CSqlBase*> kept(keep.begin(), keep.end());
    NodeList old;
    old.swap(list);
    for (CSqlBase* node : old)
        if (!kept.count(node))
            delete node;
}

// The kinds for which addObj keeps a nested call as a child instead of merging it.
bool isCallKind(int32_t kind)
{
    return kind == NK_FUNCTION || kind == NK_FUNCTION_FN || kind == NK_LITERAL_FN;
}

// Adds a node that the caller hands over for good: whatever the parent hands
// back (a node it does not keep, an emptied expression list) is deleted.
void addOwned(CSqlBase& parent, NodePtr child)
{
    NodePtr back = parent.addObj(std::move(child), false);
}

} // namespace

const char* nodeKindName(int32_t kind)
{
    // Two kinds share the text FUNCTION, so a name cannot be turned back into its kind.
    static const std::map<int32_t, const char*> names = {
        {NK_UNKNOWN, "UNKNOWN"},
        {NK_SQLQUERY, "SQLQUERY"},
        {NK_SELECT, "SELECT"},
        {NK_SUBQUERY, "SUBQUERY"},
        {NK_QUERYBLOCK, "QUERYBLOCK"},
        {NK_SELECT_OPTIONS, "SELECT_OPTIONS"},
        {NK_SELECT_LIST, "SELECT_LIST"},
        {NK_FROM_LIST, "FROM_LIST"},
        {NK_WHERE, "WHERE"},
        {NK_GROUP_BY, "GROUP BY"},
        {NK_ORDER_BY, "ORDER BY"},
        {NK_HAVING, "HAVING"},
        {NK_FETCH, "FETCH"},
        {NK_ELEMENT_NAME, "ELEMENT_NAME"},
        {NK_FUNCTION_ANY, "FUNCTION"},
        {NK_FUNCTION, "FUNCTION"},
        {NK_FUNCTION_FN, "FUNCTION(fn)"},
        {NK_LITERAL_FN, "LITERAL(fn)"},
        {NK_FUNCTION_NOPAREN, "FUNCTION*"},
        {NK_EXPRESSION, "EXPRESSION"},
        {NK_EXPRESSION_LIST, "EXPRESSION_LIST"},
        {NK_EXPRESSION_BLOCK, "EXPRESSION_BLOCK"},
        {NK_SCHEMA, "SCHEMA"},
        {NK_TABLE, "TABLE"},
        {NK_COLUMN, "COLUMN"},
        {NK_COLUMN_STAR, "COLUMN_STAR"},
        {NK_EXPR_SEPERATOR, "EXPR_SEPERATOR"},
        {NK_EXPR_ALIAS, "EXPR_ALIAS"},
        {NK_EXPR_ALIAS_AS, "EXPR_ALIAS(AS)"},
        {NK_EXPR_OPERATOR, "EXPR_OPERATOR"},
        {NK_EXPR_COMMA, "EXPR_COMMA"},
        {NK_EXPR_WORD, "EXPR_WORD"},
        {NK_EXPR_NUMBER, "EXPR_NUMBER"},
        {NK_EXPR_COMPARE, "EXPR_COMPARE"},
        {NK_EXPR_CALC, "EXPR_CALC"},
        {NK_EXPR_LOGIC, "EXPR_LOGIC"},
        {NK_EXPR_STRING, "EXPR_STRING"},
        {NK_EXPR_STRING_LITERAL, "EXPR_STRING_LITERAL"},
        {NK_EXPR_LEFT_PARANTHESIS, "EXPR_LEFT_PARANTHESIS"},
        {NK_EXPR_RIGHT_PARANTHESIS, "EXPR_RIGHT_PARANTHESIS"},
        {NK_EXPR_DATAFORMAT, "EXPR_DATAFORMAT"},
        {NK_EXPR_NULL, "EXPR_NULL"},
        {NK_EXPR_UNION, "EXPR_UNION"},
        {NK_EXPR_JOIN, "EXPR_JOIN"},
        {NK_EXPR_JOIN_INNER, "EXPR_JOIN_INNER"},
        {NK_EXPR_JOIN_OUTER, "EXPR_JOIN_OUTER"},
        {NK_EXPR_ON, "EXPR_ON"},
        {NK_EXPR_SET_VARIABLE, "EXPR_SET_VARIABLE"},
    };
    auto it = names.find(kind);
    return it == names.end() ? nullptr : it->second;
}

// ---- CSqlBase -------------------------------------------------------------

CSqlBase::CSqlBase(SqlParserContext* ctx, int32_t nodeKind, bool withChildList, bool traceAllocation)
    : kind(nodeKind), children(withChildList ? &ownChildren_ : nullptr), context(ctx)
{
    // CSqlExpression passes traceAllocation as false and writes its own line, because its token is
    // not set yet when this constructor runs.
    if (traceAllocation && allocTrace())
        printLog("allocated [%p] type[%hs] expr[%hs]", static_cast<const void*>(this), nameOrEmpty(kind),
                 withChildList ? "VALID" : "nullptr");
}

CSqlBase::~CSqlBase()
{
    // Derived parts are already gone here, so this clears the base child list alone; classes that
    // hold nodes elsewhere delete them in their own destructors.
    CSqlBase::deleteChildren();
    if (allocTrace())
        printLog("removed   [%p] type[%hs] token[%hs]", static_cast<const void*>(this), nameOrEmpty(kind), token);
}

bool CSqlBase::logActive() const
{
    return context && context->logStream && context->logStream->active();
}

void CSqlBase::writeLog(const char* format, const FmtArg* args, size_t count) const
{
    try {
        // The context and its stream are used without a check, so logActive has to be true before
        // this is called.
        context->logStream->printLine(msFormatArgsA(format, args, count));
    } catch (...) {
        // A trace line is never worth failing the rewrite for.
    }
}

void CSqlBase::indexQueryBlocks(QueryBlockList& record, CSqlQueryBlock* enclosing)
{
    if (!children)
        return;
    // Plain nodes take no number and pass the enclosing block on unchanged, so a block deep inside
    // an expression still learns which block surrounds it.
    for (CSqlBase* child : *children)
        child->indexQueryBlocks(record, enclosing);
}

void CSqlBase::addObjList(OwnedNodes& nodes, int32_t separatorKind)
{
    bool first = true;
    for (NodePtr& node : nodes) {
        // Separators go between nodes only: three nodes give five additions. Their text is a comma
        // whatever separatorKind is.
        if (!first)
            addOwned(*this, std::make_unique<CSqlExpression>(context, separatorKind, ","));
        first = false;
        addOwned(*this, std::move(node));
    }
    nodes.clear();
}

NodePtr CSqlBase::addObjAtFront(NodePtr child)
{
    if (allocTrace())
        printLog("addObj: this[%hs:%p] expr[%hs:%p]  token[%hs]", nameOrEmpty(kind), static_cast<const void*>(this),
                 nameOrEmpty(child ? child->kind : 0), static_cast<const void*>(child.get()),
                 child ? child->token : std::string());
    // A null child or a parent without a child list gives the child back. Unlike addObj nothing is
    // merged here: a list goes in front as one node.
    if (!child || !children)
        return child;
    children->insert(children->begin(), child.release());
    return nullptr;
}

// Moves the nodes of other behind the ones held here, keeping their order. This node must have a
// child list, which is used without a check.
void CSqlBase::mergeChildrenOf(CSqlBase& other)
{
    // The items of an organized list are the same nodes as its children. They are forgotten before
    // the children move, or the destructor of other would delete nodes that now belong to this
    // one.
    if (auto* list = dynamic_cast<CSqlItemList*>(&other))
        list->items.clear();
    if (!other.children)
        return;
    // The grammar builds every list anew from the list before it: taking the
    // vector whole keeps long lists (client SQL of 200 KB) linear.
    if (children->empty()) {
        children->swap(*other.children);
        return;
    }
    children->insert(children->end(), other.children->begin(), other.children->end());
    // Emptied so that other does not delete the moved nodes.
    other.children->clear();
}

// A null result means the child was taken in or deleted; otherwise the caller gets it back and
// still owns it. The order of the tests matters, since the same child kind is treated differently
// by blocks, calls and plain lists. Parent links are not set here; setParent does that later.
NodePtr CSqlBase::addObj(NodePtr child, bool release)
{
    if (allocTrace())
        printLog("addObj: this[%hs:%p] expr[%hs:%p]  token[%hs]", nameOrEmpty(kind), static_cast<const void*>(this),
                 nameOrEmpty(child ? child->kind : 0), static_cast<const void*>(child.get()),
                 child ? child->token : std::string());
    if (!child)
        return nullptr;
    // Expression blocks and dotted names merge their own kind and keep lists as children.
    if ((kind == NK_EXPRESSION_BLOCK || kind == NK_ELEMENT_NAME) && children) {
        // A block inside a block is dissolved into the outer one, while other nodes, lists
        // included, stay whole.
        if (child->kind == kind)
            mergeChildrenOf(*child);
        else
            children->push_back(child.release());
        return nullptr;
    }
    if (isCallKind(kind)) {
        // This has to come before the merge of equal kinds below: otherwise the inner call of
        // f(g(x)) would be dissolved and leave f(x).
        if (child->kind == kind && children) { // a nested call
            children->push_back(child.release());
            return nullptr;
        }
        // Returning without a release deletes the parenthesis token.
        if (context->dropParenthesisTokens &&
            (child->kind == NK_EXPR_LEFT_PARANTHESIS || child->kind == NK_EXPR_RIGHT_PARANTHESIS))
            return nullptr;
    }
    if (!children)
        return child;
    // Lists of the same kind become one, which is how a list grows when the grammar adds to it
    // piece by piece.
    if (child->kind == kind) {
        mergeChildrenOf(*child);
        return nullptr;
    }
    if (child->kind == NK_EXPRESSION_LIST) {
        mergeChildrenOf(*child);
        // The contents have moved; release tells whether the empty list is deleted here or
        // returned, as the GROUP BY rewrite expects.
        return release ? nullptr : std::move(child);
    }
    children->push_back(child.release());
    return nullptr;
}

void CSqlBase::organize()
{
    if (!children)
        return;
    for (CSqlBase* child : *children)
        child->organize();
}

// Turns a flat token list into one group per comma-separated item, or refreshes groups made
// before. From a, comma, b the first run makes groups [a] and [b], and flat becomes [a], comma,
// [b] with a new comma node. Later runs keep the groups and rebuild flat around them, so changes
// made inside groups survive.
void CSqlBase::groupByComma(NodeList& flat, NodeList& groups)
{
    if (groups.empty()) {
        std::unique_ptr<CSqlExpressionList> open;
        for (CSqlBase* node : flat) {
            // Opened by the next node, a comma included: a, comma, comma, b gives an empty middle
            // group, while a trailing comma opens none.
            if (!open)
                open = std::make_unique<CSqlExpressionList>(context);
            if (node->kind == NK_EXPR_COMMA) {
                delete node;
                open->organize();
                groups.push_back(open.release());
            } else {
                addOwned(*open, NodePtr(node));
            }
        }
        // The nodes now belong to the groups or, for the commas, are deleted, so flat must drop
        // its pointers.
        flat.clear();
        if (open) {
            open->organize();
            groups.push_back(open.release());
        }
    } else {
        // In an organized list this removes the commas alone; in a copied list it also removes the
        // copied children, which are separate from the copied groups.
        clearKeeping(flat, groups);
        // Copied groups are organized here (name parts, nested blocks); for
        // groups organized before this changes nothing.
        for (CSqlBase* group : groups)
            group->organize();
    }
    for (CSqlBase* group : groups) {
        // flat is empty for the first group, so commas stand only between groups.
        if (!flat.empty())
            flat.push_back(new CSqlExpression(context, NK_EXPR_COMMA, ","));
        flat.push_back(group);
    }
}

void CSqlBase::adoptChildren(const NodeList& nodes)
{
    for (CSqlBase* node : nodes)
        node->setParent(this);
}

void CSqlBase::setParent(CSqlBase* newParent)
{
    // Links the whole subtree, so one call at the top repairs the links of nodes that were added
    // or moved since.
    parent = newParent;
    if (!children)
        return;
    for (CSqlBase* child : *children)
        child->setParent(this);
}

void CSqlBase::deleteChildren()
{
    if (!children)
        return;
    NodeList doomed;
    // The list is emptied before the nodes are deleted, so a second call, such as the one in the
    // destructor, finds nothing.
    doomed.swap(*children);
    for (CSqlBase* child : doomed)
        delete child;
}

void CSqlBase::copyInto(CSqlBase& copy) const
{
    copy.kind = kind;
    copy.token = token;
    if (!children || !copy.children)
        return;
    // Children are pushed directly, because addObj would merge nested nodes of the same kind and
    // change the shape of the tree.
    for (CSqlBase* child : *children)
        copy.children->push_back(child->clone().release());
}

// Groups copies of the children and leaves this node unchanged. The separators are left out, and a
// trailing one adds no empty group.
void CSqlBase::splitByKind(OwnedNodes& out, int32_t separatorKind) const
{
    out.clear();
    if (!children)
        return;
    std::unique_ptr<CSqlExpressionList> open;
    for (CSqlBase* child : *children) {
        if (!open)
            open = std::make_unique<CSqlExpressionList>(context);
        if (child->kind == separatorKind) {
            open->organize();
            // The move leaves open null, so the next child starts a new group.
            out.push_back(std::move(open));
        } else {
            addOwned(*open, child->clone());
        }
    }
    if (open) {
        open->organize();
        out.push_back(std::move(open));
    }
}

CSqlBase* CSqlBase::findChild(int32_t childKind) const
{
    if (!children)
        return nullptr;
    // Looks at direct children and returns the first match. A query block has no child list, so
    // its clauses are not found this way; clauseOf reads them.
    for (CSqlBase* child : *children)
        if (child->kind == childKind)
            return child;
    return nullptr;
}

CSqlBase* CSqlBase::findAncestor(int32_t ancestorKind) const
{
    // Starts at the parent, so the node itself does not count. The links have to be set by
    // setParent beforehand.
    for (CSqlBase* node = parent; node; node = node->parent)
        if (node->kind == ancestorKind)
            return node;
    return nullptr;
}

std::string CSqlBase::refText() const
{
    return std::to_string(ref);
}

std::string CSqlBase::refName() const
{
    // A query block with ref 3 gives QUERYBLOCK@3.
    return std::string(nameOrEmpty(kind)) + "@" + refText();
}

// ---- statement nodes ------------------------------------------------------

CSqlQueryMain::CSqlQueryMain(SqlParserContext* ctx) : CSqlBase(ctx, NK_SQLQUERY, true) {}

NodePtr CSqlQueryMain::clone()
{
    return cloneAs<CSqlQueryMain>();
}

CSqlQuerySelect* CSqlQueryMain::findSelect() const
{
    return dynamic_cast<CSqlQuerySelect*>(findChild(NK_SELECT));
}

CSqlQuerySelect::CSqlQuerySelect(SqlParserContext* ctx) : CSqlBase(ctx, NK_SELECT, true) {}

NodePtr CSqlQuerySelect::clone()
{
    return cloneAs<CSqlQuerySelect>();
}

CSqlSubQuery* CSqlQuerySelect::findSubQuery() const
{
    return dynamic_cast<CSqlSubQuery*>(findChild(NK_SUBQUERY));
}

CSqlSubQuery::CSqlSubQuery(SqlParserContext* ctx) : CSqlBase(ctx, NK_SUBQUERY, true) {}

NodePtr CSqlSubQuery::clone()
{
    return cloneAs<CSqlSubQuery>();
}

CSqlQueryBlock* CSqlSubQuery::findQueryBlock() const
{
    return dynamic_cast<CSqlQueryBlock*>(findChild(NK_QUERYBLOCK));
}

// ---- query block ----------------------------------------------------------

CSqlQueryBlock::CSqlQueryBlock(SqlParserContext* ctx) : CSqlBase(ctx, NK_QUERYBLOCK, false) {}

CSqlQueryBlock::~CSqlQueryBlock()
{
    // The block is built without a child list, so the base destructor would leave its clauses
    // undeleted.
    CSqlQueryBlock::deleteChildren();
}

bool CSqlQueryBlock::isClauseKind(int32_t clauseKind)
{
    // A new clause kind has to be added here and also in clauseOf, setClauseView, organize,
    // deleteChildren and clone, which each name the clauses one by one.
    switch (clauseKind) {
    case NK_SELECT_OPTIONS:
    case NK_SELECT_LIST:
    case NK_FROM_LIST:
    case NK_WHERE:
    case NK_GROUP_BY:
    case NK_HAVING:
    case NK_ORDER_BY:
    case NK_FETCH:
        return true;
    default:
        return false;
    }
}

CSqlBase* CSqlQueryBlock::clauseOf(int32_t clauseKind) const
{
    switch (clauseKind) {
    case NK_SELECT_OPTIONS:
        return selectOpts;
    case NK_SELECT_LIST:
        return selectList;
    case NK_FROM_LIST:
        return fromList;
    case NK_WHERE:
        return whereList;
    case NK_GROUP_BY:
        return groupBy;
    case NK_HAVING:
        return having;
    case NK_ORDER_BY:
        return orderBy;
    case NK_FETCH:
        return fetch;
    default:
        return nullptr;
    }
}

// Stores the view of a clause; the node's class matches its kind (the grammar and
// the clone build them so), checked so that a foreign node is never stored.
bool CSqlQueryBlock::setClauseView(int32_t clauseKind, CSqlBase* node)
{
    switch (clauseKind) {
    case NK_SELECT_OPTIONS:
        return assignView(selectOpts, node);
    case NK_SELECT_LIST:
        return assignView(selectList, node);
    case NK_FROM_LIST:
        return assignView(fromList, node);
    case NK_WHERE:
        return assignView(whereList, node);
    case NK_GROUP_BY:
        return assignView(groupBy, node);
    case NK_HAVING:
        return assignView(having, node);
    case NK_ORDER_BY:
        return assignView(orderBy, node);
    case NK_FETCH:
        return assignView(fetch, node);
    default:
        return false;
    }
}

NodePtr CSqlQueryBlock::detachClause(int32_t clauseKind)
{
    CSqlBase* node = clauseOf(clauseKind);
    if (!node)
        return nullptr;
    setClauseView(clauseKind, nullptr);
    // The entry becomes null instead of being erased, so the other clauses keep their places;
    // loops over clauses therefore test for null.
    std::replace(clauses.begin(), clauses.end(), node, static_cast<CSqlBase*>(nullptr));
    return NodePtr(node);
}

NodePtr CSqlQueryBlock::addObj(NodePtr child, bool /*release*/)
{
    if (allocTrace())
        printLog("addObj(QB): this[%hs:%p] expr[%hs:%p]", nameOrEmpty(kind), static_cast<const void*>(this),
                 nameOrEmpty(child ? child->kind : 0), static_cast<const void*>(child.get()));
    if (!child)
        return nullptr;
    const int32_t clauseKind = child->kind;
    if (!isClauseKind(clauseKind))
        return child; // not a clause: the block does not keep it
    if (clauseKind == NK_ORDER_BY && context->dropOrderBy) {
        // The ORDER BY held so far is deleted too, because the returned pointer is dropped at
        // once.
        detachClause(NK_ORDER_BY);
        return nullptr; // the child is deleted here
    }
    if (clauseOf(clauseKind) == child.get())
        return nullptr;
    // The block owns its clauses: a clause it replaces is deleted.
    NodePtr previous = detachClause(clauseKind);
    if (!setClauseView(clauseKind, child.get()))
        return child; // a node of the wrong class for its kind stays with the caller
    // The clause pointer owns the node from here on. It is not in clauses until the next organize,
    // so indexing and parent links reach it after that.
    child.release();
    return nullptr;
}

void CSqlQueryBlock::organize()
{
    // An options clause is created when the query has none, so an organized block has one to work
    // with.
    if (!selectOpts)
        selectOpts = new CSqlSelectOpts(context);
    // Rebuilt from the clause pointers on each run, which brings in clauses added or replaced
    // since. This order is also the order in which nested blocks are numbered.
    clauses = {selectOpts, selectList, fromList, whereList, groupBy, having, orderBy, fetch};
    for (CSqlBase* clause : clauses)
        if (clause)
            clause->organize();
}

void CSqlQueryBlock::indexQueryBlocks(QueryBlockList& record, CSqlQueryBlock* enclosing)
{
    // The number is taken before the clauses are visited, so an outer block comes before its
    // sub-queries. Starting at 1, a block with a sub-query in the select list and one in FROM gets
    // 1, and they get 2 and 3.
    ref = record.nextRef++;
    record.blocks.push_back(this);
    enclosingBlock = enclosing;
    // A new or copied block has an empty clauses vector, and its nested blocks would be skipped
    // without this.
    if (clauses.empty())
        organize();
    for (CSqlBase* clause : clauses)
        if (clause)
            clause->indexQueryBlocks(record, this);
}

void CSqlQueryBlock::setParent(CSqlBase* newParent)
{
    parent = newParent;
    // Goes through clauses, so in a block that was not organized yet the clauses themselves stay
    // unlinked.
    for (CSqlBase* clause : clauses)
        if (clause)
            clause->setParent(this);
}

void CSqlQueryBlock::deleteChildren()
{
    // The clause pointers are set before `clauses` is built (and after a clone),
    // so every distinct clause of both is deleted once.
    NodeList doomed;
    for (CSqlBase* clause : clauses)
        if (clause && !contains(doomed, clause))
            doomed.push_back(clause);
    CSqlBase* slots[] = {selectOpts, selectList, fromList, whereList, groupBy, having, orderBy, fetch};
    for (CSqlBase* clause : slots)
        if (clause && !contains(doomed, clause))
            doomed.push_back(clause);
    // Both the vector and the pointers are cleared before anything is deleted, so the destructor's
    // own call cannot delete a clause again.
    clauses.clear();
    selectOpts = nullptr;
    selectList = nullptr;
    fromList = nullptr;
    whereList = nullptr;
    groupBy = nullptr;
    having = nullptr;
    orderBy = nullptr;
    fetch = nullptr;
    for (CSqlBase* clause : doomed)
        delete clause;
}

NodePtr CSqlQueryBlock::clone()
{
    // The copy gets its own clauses, but its clauses vector stays empty, and number, parent and
    // enclosing block are not carried over. It has to be organized, linked and indexed again.
    auto copy = std::make_unique<CSqlQueryBlock>(context);
    copy->kind = kind;
    copy->token = token;
    auto cloneAs = [](auto* clause) {
        using T = std::remove_pointer_t<decltype(clause)>;
        return clause ? static_cast<T*>(clause->clone().release()) : nullptr;
    };
    copy->selectOpts = cloneAs(selectOpts);
    copy->selectList = cloneAs(selectList);
    copy->fromList = cloneAs(fromList);
    copy->whereList = cloneAs(whereList);
    copy->groupBy = cloneAs(groupBy);
    copy->having = cloneAs(having);
    copy->orderBy = cloneAs(orderBy);
    copy->fetch = cloneAs(fetch);
    return copy;
}

// ---- select options -------------------------------------------------------

CSqlSelectOpts::CSqlSelectOpts(SqlParserContext* ctx, const char* name, const char* value)
    : CSqlBase(ctx, NK_SELECT_OPTIONS, false)
{
    // Without a name there are no options; a name without a value is stored with an empty text.
    if (name)
        options.emplace_back(name, value ? value : "");
}

NodePtr CSqlSelectOpts::clone()
{
    auto copy = std::make_unique<CSqlSelectOpts>(context);
    copy->kind = kind;
    copy->token = token;
    copy->options = options;
    return copy;
}

// ---- select and FROM lists ------------------------------------------------

CSqlItemList::~CSqlItemList()
{
    // items belongs to this class and is gone when the base destructor runs, so groups that are
    // not among the children are deleted here.
    CSqlItemList::deleteChildren();
}

void CSqlItemList::setParent(CSqlBase* newParent)
{
    parent = newParent;
    for (CSqlBase* child : *children)
        child->setParent(this);
    // In an organized list these are the same nodes as above; in a fresh copy they are separate
    // and need their own links.
    for (CSqlBase* item : items)
        item->setParent(this);
}

void CSqlItemList::deleteChildren()
{
    // A copied list holds its own item groups until its next organize.
    NodeList extra;
    extra.swap(items);
    std::sort(extra.begin(), extra.end());
    // A group listed twice would otherwise be deleted twice; sorting puts equal pointers side by
    // side so that unique can drop them.
    extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
    // Groups that are also children are spared here, because the base call on the next line
    // deletes them.
    clearKeeping(extra, *children);
    CSqlBase::deleteChildren();
}

void CSqlItemList::cloneItemsInto(CSqlItemList& copy) const
{
    // These copies are separate from the copied children. At the copy's next organize the groups
    // win: the copied children are deleted and the child list is rebuilt from the groups.
    for (CSqlBase* item : items)
        copy.items.push_back(item->clone().release());
}

CSqlSelectList::CSqlSelectList(SqlParserContext* ctx) : CSqlItemList(ctx, NK_SELECT_LIST) {}

void CSqlSelectList::organize()
{
    groupByComma(*children, items);
}

NodePtr CSqlSelectList::clone()
{
    auto copy = std::make_unique<CSqlSelectList>(context);
    copyInto(*copy);
    cloneItemsInto(*copy);
    return copy;
}

CSqlFromList::CSqlFromList(SqlParserContext* ctx) : CSqlItemList(ctx, NK_FROM_LIST) {}

void CSqlFromList::organize()
{
    groupItems(*children, items);
}

// Groups like groupByComma but leaves each comma at the end of its item: A, comma, B gives [A,
// comma] and [B], with no comma nodes between the groups. addAlias depends on this when it looks
// for a trailing comma.
void CSqlFromList::groupItems(NodeList& list, NodeList& groups)
{
    if (groups.empty()) {
        std::unique_ptr<CSqlExpressionList> open;
        NodeList old;
        old.swap(list);
        for (CSqlBase* node : old) {
            if (!open)
                open = std::make_unique<CSqlExpressionList>(context);
            // Read before the node is handed over, since an expression list is merged and deleted
            // by addOwned.
            const bool separator = node->kind == NK_EXPR_COMMA;
            addOwned(*open, NodePtr(node));
            if (separator) {
                open->organize();
                groups.push_back(open.release());
            }
        }
        // The last item has no comma to close it.
        if (open) {
            open->organize();
            groups.push_back(open.release());
        }
    } else {
        clearKeeping(list, groups);
        for (CSqlBase* group : groups)
            group->organize();
    }
    // Both lists now hold the same pointers; CSqlItemList::deleteChildren sees to it that they are
    // deleted once.
    list = groups;
}

NodePtr CSqlFromList::clone()
{
    // Changes the source too: its groups are made first, so that the copy receives them along with
    // the children.
    organize();
    auto copy = std::make_unique<CSqlFromList>(context);
    copyInto(*copy);
    cloneItemsInto(*copy);
    return copy;
}

// ---- clauses --------------------------------------------------------------

CSqlWhereList::CSqlWhereList(SqlParserContext* ctx) : CSqlClauseList(ctx, NK_WHERE, "WHERE \n", "Where List: ") {}

NodePtr CSqlWhereList::clone()
{
    return cloneAs<CSqlWhereList>();
}

CSqlGroupByClause::CSqlGroupByClause(SqlParserContext* ctx)
    : CSqlClauseList(ctx, NK_GROUP_BY, "GROUP BY \n", "GroupBy List: ")
{
}

NodePtr CSqlGroupByClause::clone()
{
    return cloneAs<CSqlGroupByClause>();
}

CSqlOrderByClause::CSqlOrderByClause(SqlParserContext* ctx)
    : CSqlClauseList(ctx, NK_ORDER_BY, "ORDER BY \n", "OrderBy List: ")
{
}

NodePtr CSqlOrderByClause::clone()
{
    return cloneAs<CSqlOrderByClause>();
}

CSqlHavingList::CSqlHavingList(SqlParserContext* ctx) : CSqlClauseList(ctx, NK_HAVING, "HAVING \n", "Having List: ") {}

NodePtr CSqlHavingList::clone()
{
    return cloneAs<CSqlHavingList>();
}

CSqlFetchClause::CSqlFetchClause(SqlParserContext* ctx) : CSqlBase(ctx, NK_FETCH, true) {}

NodePtr CSqlFetchClause::clone()
{
    return cloneAs<CSqlFetchClause>();
}

// ---- functions and expressions --------------------------------------------

CSqlFunction::CSqlFunction(SqlParserContext* ctx, const char* name, int32_t functionKind)
    : CSqlBase(ctx, functionKind, true)
{
    setToken(name);
}

void CSqlFunction::organize()
{
    CSqlBase::organize();
}

void CSqlFunction::deleteChildren()
{
    CSqlBase::deleteChildren();
}

NodePtr CSqlFunction::clone()
{
    auto copy = std::make_unique<CSqlFunction>(context, token.c_str(), kind);
    copyInto(*copy);
    return copy;
}

CSqlExpression::CSqlExpression(SqlParserContext* ctx, int32_t exprKind, const char* text)
    : CSqlBase(ctx, exprKind, false, false)
{
    setToken(text);
    if (allocTrace())
        printLog("allocated [%p] type[%hs] token[%hs]", static_cast<const void*>(this), nameOrEmpty(kind), token);
}

NodePtr CSqlExpression::clone()
{
    return std::make_unique<CSqlExpression>(context, kind, token.c_str());
}

CSqlExpressionList::CSqlExpressionList(SqlParserContext* ctx, int32_t listKind) : CSqlBase(ctx, listKind, true) {}

NodePtr CSqlExpressionList::clone()
{
    auto copy = std::make_unique<CSqlExpressionList>(context, kind);
    copyInto(*copy);
    return copy;
}

CSqlExpression* CSqlExpressionList::addExpression(int32_t exprKind, const char* text)
{
    auto leaf = std::make_unique<CSqlExpression>(context, exprKind, text);
    CSqlExpression* view = leaf.get();
    // Added directly, without the merging of addObj. The list owns the leaf, and the returned
    // pointer is valid as long as the list keeps it.
    children->push_back(leaf.release());
    return view;
}

CSqlElementName::CSqlElementName(SqlParserContext* ctx) : CSqlExpressionList(ctx, NK_ELEMENT_NAME) {}

void CSqlElementName::organize()
{
    // Parts that are already set stay, so organizing again does not undo a rename by reading the
    // old tokens.
    if (!objectName.empty())
        return;
    outerQualifier.clear();
    qualifier.clear();
    for (CSqlBase* child : *children) {
        if (child->kind == NK_EXPR_STRING) {
            objectName = child->token;
        } else if (child->kind == NK_EXPR_SEPERATOR) {
            // Each separator shifts the parts to the left. For a.b.c the first one makes a the
            // qualifier, the second makes a the outer qualifier and b the qualifier, and c remains
            // as the object name. For a.b.c.d the third finds the outer qualifier filled and joins
            // b.c into the qualifier.
            if (outerQualifier.empty()) {
                outerQualifier = qualifier;
                qualifier = objectName;
            } else {
                qualifier = qualifier + "." + objectName;
            }
        }
    }
    for (std::string* part : {&outerQualifier, &qualifier}) {
        // A part that starts with a quote counts as quoted already and is left alone. A joined
        // part such as b."c" becomes "b.""c""".
        if (!part->empty() && (*part)[0] != '"') {
            // Inside double quotes only `"` is doubled; an apostrophe is a
            // character of the name like any other.
            // The middle parts of a longer name are joined into one: a quoted
            // part among them keeps its quotes, doubled inside the new ones.
            replaceAllA(*part, "\"", "\"\"");
            *part = "\"" + *part + "\"";
        }
    }
    quoteStringA(objectName);
}

NodePtr CSqlElementName::clone()
{
    // The name parts as they stand (a rename changes them, not the tokens).
    NodePtr copy = cloneAs<CSqlElementName>();
    auto* name = static_cast<CSqlElementName*>(copy.get());
    name->outerQualifier = outerQualifier;
    name->qualifier = qualifier;
    // With the object name filled, organize on the copy returns early and keeps these parts.
    name->objectName = objectName;
    return copy;
}

CSqlExpressionBlock::CSqlExpressionBlock(SqlParserContext* ctx) : CSqlExpressionList(ctx, NK_EXPRESSION_BLOCK) {}

NodePtr CSqlExpressionBlock::clone()
{
    return cloneAs<CSqlExpressionBlock>();
}

// Has the same kind as CSqlExpressionBlock, so a test of the kind cannot tell them apart; addAlias
// uses dynamic_cast for that.
CSqlJoin::CSqlJoin(SqlParserContext* ctx) : CSqlExpressionList(ctx, NK_EXPRESSION_BLOCK) {}

NodePtr CSqlJoin::clone()
{
    // The copy has to be a CSqlJoin as well, or an alias for a copied joined table would be placed
    // after its ON condition.
    return cloneAs<CSqlJoin>();
}

// Has a kind of its own, so an expression block keeps the condition as one child and the FROM
// getItem passes over it.
CSqlOn::CSqlOn(SqlParserContext* ctx) : CSqlExpressionList(ctx, NK_EXPR_ON) {}

NodePtr CSqlOn::clone()
{
    return cloneAs<CSqlOn>();
}

CSqlSetVariable::CSqlSetVariable(SqlParserContext* ctx) : CSqlExpressionList(ctx, NK_EXPR_SET_VARIABLE) {}

NodePtr CSqlSetVariable::clone()
{
    return cloneAs<CSqlSetVariable>();
}

} // namespace kssqlparser
