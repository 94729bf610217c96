// Parse-tree nodes of the driver's SQL parser.
//
// The grammar builds a tree of these nodes under a CSqlQueryMain root; the
// rewriters search, edit, copy and delete nodes and write the tree back out
// as logical SQL with toSql (the exact text the BI server receives).
//
// Ownership: a node owns the nodes of its child list, a query block owns its
// clauses. Nodes change hands as std::unique_ptr: addObj/addObjAtFront take a
// child and hand it back when the node did not keep it; clone and splitByKind
// give the caller new nodes. `items`, the clause pointers, `parent`,
// `context` and `enclosingBlock` are views and own nothing.
#pragma once
#include "core/MsFormat.h"
#include "sqlparser/SqlParserContext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kssqlparser
{

enum SqlNodeKind : int32_t {
    NK_UNKNOWN = 0,
    NK_SQLQUERY = 1,
    NK_SELECT = 2,
    NK_SUBQUERY = 3,
    NK_QUERYBLOCK = 4,
    NK_SELECT_OPTIONS = 5,
    NK_SELECT_LIST = 6,
    NK_FROM_LIST = 7,
    NK_WHERE = 8,
    NK_GROUP_BY = 9,
    NK_ORDER_BY = 10,
    NK_HAVING = 11,
    NK_FETCH = 12,
    NK_ELEMENT_NAME = 13,
    NK_FUNCTION_ANY = 100,
    NK_FUNCTION = 101,
    NK_FUNCTION_FN = 102,      // ODBC escape call {fn f(...)}
    NK_LITERAL_FN = 103,       // ODBC escape literal {d '...'}
    NK_FUNCTION_NOPAREN = 104, // name followed by its arguments, no parentheses
    NK_EXPRESSION = 200,
    NK_EXPRESSION_LIST = 201,
    NK_EXPRESSION_BLOCK = 202,
    NK_SCHEMA = 203,
    NK_TABLE = 204,
    NK_COLUMN = 205,
    NK_COLUMN_STAR = 206,
    NK_EXPR_SEPERATOR = 207,
    NK_EXPR_ALIAS = 208,
    NK_EXPR_ALIAS_AS = 209,
    NK_EXPR_OPERATOR = 210,
    NK_EXPR_COMMA = 211,
    NK_EXPR_WORD = 212,
    NK_EXPR_NUMBER = 213,
    NK_EXPR_COMPARE = 214,
    NK_EXPR_CALC = 215,
    NK_EXPR_LOGIC = 216,
    NK_EXPR_STRING = 217,
    NK_EXPR_STRING_LITERAL = 218,
    NK_EXPR_LEFT_PARANTHESIS = 219,
    NK_EXPR_RIGHT_PARANTHESIS = 220,
    NK_EXPR_DATAFORMAT = 221,
    NK_EXPR_NULL = 222,
    NK_EXPR_UNION = 223,
    NK_EXPR_JOIN = 300,
    NK_EXPR_JOIN_INNER = 301,
    NK_EXPR_JOIN_OUTER = 302,
    NK_EXPR_ON = 303,
    NK_EXPR_SET_VARIABLE = 304,
};

// Name of a kind as traces and dumps print it ("SQLQUERY", "EXPR_ALIAS(AS)"...);
// null for a kind without a name. The table is built once, thread-safely.
const char* nodeKindName(int32_t kind);

class CSqlBase;
class CSqlQueryBlock;
using NodeList = std::vector<CSqlBase*>;
using NodePtr = std::unique_ptr<CSqlBase>;
using OwnedNodes = std::vector<NodePtr>;

// Worklist and counter with which indexQueryBlocks and the tree dump number nodes.
struct QueryBlockList {
    NodeList blocks; // not owned
    int32_t nextRef = 0;
};

// Prefixes every line of the text with level times 3 blanks, in place.
void indentText(std::string& text, int level);

class CSqlBase_Shared
{
  public:
    virtual ~CSqlBase_Shared() = default;
};

class CSqlBase : public CSqlBase_Shared
{
  public:
    ~CSqlBase() override;
    CSqlBase(const CSqlBase&) = delete;
    CSqlBase& operator=(const CSqlBase&) = delete;

    // Numbers query blocks in pre-order and links them to their enclosing block.
    virtual void indexQueryBlocks(QueryBlockList& record, CSqlQueryBlock* enclosing);
    // Adds each node, with a new separator (token ",") of the given kind between two.
    // Nodes the list does not keep are deleted; the vector is emptied.
    virtual void addObjList(OwnedNodes& nodes, int32_t separatorKind);
    // Puts the child before the first child. Null when taken; the child back when
    // this node has no child list.
    virtual NodePtr addObjAtFront(NodePtr child);
    // Appends, merges or flattens the child (see the node rules). Null when the
    // node took the child; otherwise the child (or, with release clear, an emptied
    // expression list) comes back to the caller.
    virtual NodePtr addObj(NodePtr child, bool release = true);
    // Rebuilds derived views: clause order, item groups, name parts.
    virtual void organize();
    // Appends the node's SQL text.
    virtual void toSql(std::string& out, int32_t parentKind, int level) const;
    // Groups a flat list at its separators (select lists).
    virtual void groupByComma(NodeList& flat, NodeList& groups);
    // Sets this node as parent of each node of the list.
    virtual void adoptChildren(const NodeList& nodes);
    // Stores the parent and links the parent pointers of the subtree.
    virtual void setParent(CSqlBase* newParent);
    // Deletes every child (or clause).
    virtual void deleteChildren();
    // Deep copy on the same context (parent, ref, enclosingBlock unset).
    virtual NodePtr clone() = 0;
    // Appends the SQL of each child, without the node's own keywords and indentation.
    virtual void childrenToSql(std::string& out) const;
    // Copies of the children grouped at each child of the separator kind; the
    // previous content of out is deleted. The node is unchanged.
    virtual void splitByKind(OwnedNodes& out, int32_t separatorKind) const;
    // Writes the node's debug dump lines.
    virtual void dump(QueryBlockList& record, const char* title, int level);

    // Writes the whole tree as dump sections and numbers root and query blocks.
    static void dumpTree(CSqlBase* root, QueryBlockList& record);

    void setToken(const char* text)
    {
        if (text)
            token = text;
    }
    CSqlBase* findChild(int32_t childKind) const;
    CSqlBase* findAncestor(int32_t ancestorKind) const;
    std::string refText() const;
    std::string refName() const;
    bool hasChildList() const { return children != nullptr; }

    // Hands the formatted line (Microsoft printf conventions) to the context's log stream.
    template <class... A> void printLog(const char* format, const A&... args) const
    {
        if (!logActive())
            return;
        const FmtArg list[] = {FmtArg(args)..., FmtArg()};
        writeLog(format, list, sizeof...(A));
    }
    bool logActive() const;

    int32_t kind;
    std::string token;
    NodeList* children; // null for classes without a child list
    CSqlBase* parent = nullptr;
    SqlParserContext* context;
    CSqlBase* enclosingBlock = nullptr;
    int64_t ref = -1;

  protected:
    // Writes the allocation trace unless the class writes its own (leaf tokens).
    CSqlBase(SqlParserContext* ctx, int32_t nodeKind, bool withChildList, bool traceAllocation = true);
    // Kind, token and deep copies of the children into copy.
    void copyInto(CSqlBase& copy) const;
    // A new node of class T on the same context with kind, token and copied children.
    template <class T> NodePtr cloneAs() const
    {
        auto copy = std::make_unique<T>(context);
        copyInto(*copy);
        return copy;
    }
    // Appends the children of other to this node's list and empties other's.
    void mergeChildrenOf(CSqlBase& other);
    // Dump helpers.
    void dumpLine(int depth, const std::string& text) const;
    void dumpChildren(QueryBlockList& record, const NodeList& list, const char* title, int level);
    void dumpItems(QueryBlockList& record, const NodeList& groups, const char* label, int level);
    bool allocTrace() const { return context && context->allocationTrace; }

    NodeList ownChildren_;

  private:
    void writeLog(const char* format, const FmtArg* args, size_t count) const;
};

class CSqlQuerySelect;
class CSqlSubQuery;

class CSqlQueryMain : public CSqlBase
{
  public:
    explicit CSqlQueryMain(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;

    // Parses the text under this root; the outermost query block of the first
    // SELECT statement, or null. The root owns whatever was built.
    CSqlQueryBlock* parse(const std::wstring& text);
    CSqlQuerySelect* findSelect() const;
};

class CSqlQuerySelect : public CSqlBase
{
  public:
    explicit CSqlQuerySelect(SqlParserContext* ctx);
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    CSqlSubQuery* findSubQuery() const;
};

class CSqlSubQuery : public CSqlBase
{
  public:
    explicit CSqlSubQuery(SqlParserContext* ctx);
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    CSqlQueryBlock* findQueryBlock() const;
};

class CSqlSelectOpts;
class CSqlSelectList;
class CSqlFromList;
class CSqlWhereList;
class CSqlGroupByClause;
class CSqlHavingList;
class CSqlOrderByClause;
class CSqlFetchClause;

class CSqlQueryBlock : public CSqlBase
{
  public:
    explicit CSqlQueryBlock(SqlParserContext* ctx);
    ~CSqlQueryBlock() override;
    void indexQueryBlocks(QueryBlockList& record, CSqlQueryBlock* enclosing) override;
    // Stores a clause in its place; a clause already there is deleted.
    NodePtr addObj(NodePtr child, bool release = true) override;
    void organize() override;
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    void setParent(CSqlBase* newParent) override;
    void deleteChildren() override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;

    // Takes the clause of the given kind out of the block (its place becomes
    // null, also in `clauses`); null when there is none.
    NodePtr detachClause(int32_t clauseKind);

    // Views of the clauses (the block owns them).
    CSqlSelectOpts* selectOpts = nullptr;
    CSqlSelectList* selectList = nullptr;
    CSqlFromList* fromList = nullptr;
    CSqlWhereList* whereList = nullptr;
    CSqlGroupByClause* groupBy = nullptr;
    CSqlHavingList* having = nullptr;
    CSqlOrderByClause* orderBy = nullptr;
    CSqlFetchClause* fetch = nullptr;
    // The eight clauses in writing order, null entries included; rebuilt by organize.
    NodeList clauses;

    CSqlBase* clauseOf(int32_t clauseKind) const;

  private:
    static bool isClauseKind(int32_t clauseKind);
    bool setClauseView(int32_t clauseKind, CSqlBase* node);
    template <class T> static bool assignView(T*& field, CSqlBase* node)
    {
        if (!node) {
            field = nullptr;
            return true;
        }
        T* typed = dynamic_cast<T*>(node);
        if (!typed)
            return false;
        field = typed;
        return true;
    }
};

class CSqlSelectOpts : public CSqlBase
{
  public:
    // With a null name the option list starts empty.
    CSqlSelectOpts(SqlParserContext* ctx, const char* name = nullptr, const char* value = nullptr);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    std::string optionsText() const;

    std::vector<std::pair<std::string, std::string>> options;
};

// Shared behaviour of select and FROM lists: the item groups beside the child list.
class CSqlItemList : public CSqlBase
{
  public:
    void setParent(CSqlBase* newParent) override;
    void deleteChildren() override;
    ~CSqlItemList() override;

    NodeList items; // one CSqlExpressionList per item; views of child-list nodes
  protected:
    CSqlItemList(SqlParserContext* ctx, int32_t nodeKind) : CSqlBase(ctx, nodeKind, true) {}
    void cloneItemsInto(CSqlItemList& copy) const;
};

class CSqlSelectList : public CSqlItemList
{
  public:
    explicit CSqlSelectList(SqlParserContext* ctx);
    void organize() override;
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlFromList : public CSqlItemList
{
  public:
    explicit CSqlFromList(SqlParserContext* ctx);
    void organize() override;
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    void groupItems(NodeList& list, NodeList& groups);
};

// WHERE, GROUP BY, ORDER BY, HAVING: keyword line, then the indented content.
class CSqlClauseList : public CSqlBase
{
  public:
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    void dump(QueryBlockList& record, const char* title, int level) override;

  protected:
    CSqlClauseList(SqlParserContext* ctx, int32_t nodeKind, const char* keyword, const char* dumpLabel)
        : CSqlBase(ctx, nodeKind, true), keyword_(keyword), dumpLabel_(dumpLabel)
    {
    }
    const char* keyword_;
    const char* dumpLabel_;
};

class CSqlWhereList : public CSqlClauseList
{
  public:
    explicit CSqlWhereList(SqlParserContext* ctx);
    NodePtr clone() override;
};

class CSqlGroupByClause : public CSqlClauseList
{
  public:
    explicit CSqlGroupByClause(SqlParserContext* ctx);
    NodePtr clone() override;
};

class CSqlOrderByClause : public CSqlClauseList
{
  public:
    explicit CSqlOrderByClause(SqlParserContext* ctx);
    NodePtr clone() override;
};

class CSqlHavingList : public CSqlClauseList
{
  public:
    explicit CSqlHavingList(SqlParserContext* ctx);
    NodePtr clone() override;
};

class CSqlFetchClause : public CSqlBase
{
  public:
    explicit CSqlFetchClause(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlFunction : public CSqlBase
{
  public:
    CSqlFunction(SqlParserContext* ctx, const char* name, int32_t functionKind);
    void organize() override;
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    void deleteChildren() override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    void dumpParams(QueryBlockList& record, const NodeList& list, const char* text, int level);
};

// Leaf token.
class CSqlExpression : public CSqlBase
{
  public:
    CSqlExpression(SqlParserContext* ctx, int32_t exprKind, const char* text);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlExpressionList : public CSqlBase
{
  public:
    explicit CSqlExpressionList(SqlParserContext* ctx, int32_t listKind = NK_EXPRESSION_LIST);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    // Appends a new leaf directly to the child list (no addObj rules).
    CSqlExpression* addExpression(int32_t exprKind, const char* text);

  protected:
    void dumpAs(QueryBlockList& record, const char* title, const char* defaultTitle, int level);
    void childrenIndentedSql(std::string& out, int32_t parentKind, int childLevel, int level) const;
};

class CSqlElementName : public CSqlExpressionList
{
  public:
    explicit CSqlElementName(SqlParserContext* ctx);
    void organize() override;
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
    std::string nameText() const;

    std::string outerQualifier;
    std::string qualifier;
    std::string objectName;
};

class CSqlExpressionBlock : public CSqlExpressionList
{
  public:
    explicit CSqlExpressionBlock(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlJoin : public CSqlExpressionList
{
  public:
    explicit CSqlJoin(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlOn : public CSqlExpressionList
{
  public:
    explicit CSqlOn(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

class CSqlSetVariable : public CSqlExpressionList
{
  public:
    explicit CSqlSetVariable(SqlParserContext* ctx);
    void toSql(std::string& out, int32_t parentKind, int level) const override;
    NodePtr clone() override;
    void dump(QueryBlockList& record, const char* title, int level) override;
};

} // namespace kssqlparser
