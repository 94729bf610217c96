// Node operations, SQL regeneration of hand-built trees, tree dump, context
// and log stream.
#include "sqlparser/SqlNodes.h"
#include "core/TraceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kssqlparser;

namespace
{

// One token node. It has no child list, so addObj on it hands the argument back.
NodePtr leaf(SqlParserContext& context, int32_t kind, const char* text)
{
    return std::make_unique<CSqlExpression>(&context, kind, text);
}

// A dotted name from its parts, e.g. {"\"T\"", "\"A\""}.
NodePtr element(SqlParserContext& context, std::initializer_list<const char*> parts)
{
    auto name = std::make_unique<CSqlElementName>(&context);
    // Skips the dot before the first part, so n parts give 2n - 1 children: {"a", "b"} becomes
    // `a`, `.`, `b`. The qualifier fields stay unset until the caller or an enclosing node runs
    // organize().
    bool first = true;
    for (const char* part : parts) {
        if (!first)
            name->addObj(leaf(context, NK_EXPR_SEPERATOR, "."));
        first = false;
        name->addObj(leaf(context, NK_EXPR_STRING, part));
    }
    return name;
}

// Builds a clause from loose tokens. addObj returns null once it has taken a node over, so a token
// the clause refuses fails the test at this point and not later as odd SQL. Grouping into items is
// left to organize().
template <class T> std::unique_ptr<T> clause(SqlParserContext& context, std::vector<NodePtr> nodes)
{
    auto node = std::make_unique<T>(&context);
    for (NodePtr& n : nodes)
        EXPECT_EQ(node->addObj(std::move(n)), nullptr);
    return node;
}

// Gathers named tokens into one vector. It takes pointers because the elements of an
// initializer_list are const and cannot be moved from. The callers' variables are null afterwards,
// so a token can be used in one clause only.
std::vector<NodePtr> nodes(std::initializer_list<NodePtr*> list)
{
    std::vector<NodePtr> out;
    for (NodePtr* n : list)
        out.push_back(std::move(*n));
    return out;
}

// parentKind matters for tokens whose layout depends on their surroundings, such as AND, which
// starts a new line in a WHERE and stays on the line in a call.
std::string sqlOf(const CSqlBase& node, int32_t parentKind = 0, int level = 0)
{
    std::string out;
    node.toSql(out, parentKind, level);
    return out;
}

// Tokens of the direct children, not of the whole subtree. The node must have a child list, since
// it is dereferenced unchecked; a group or a dotted name shows up as its own token, not as its
// parts.
std::vector<std::string> tokensOf(const CSqlBase& node)
{
    std::vector<std::string> out;
    for (const CSqlBase* child : *node.children)
        out.push_back(child->token);
    return out;
}

// A temporary parser log: the context's stream opened on a file, logging on.
class SqlParserLog : public ::testing::Test
{
  protected:
    // Opens the file first and then turns logging on; the stream counts as active only with both.
    // The ASSERTs end the set-up early, and the test body is then not run.
    void SetUp() override
    {
        char pattern[] = "/tmp/sqlparser_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/parser.log";
        // The path is widened character by character, which is enough for the plain ASCII name
        // built above.
        ASSERT_EQ(context_.logStream->open(std::wstring(path_.begin(), path_.end())), 0);
        context_.logEnabled = true;
    }
    // The stream may still be open here, as the context outlives this call. Removing an open file
    // is allowed on POSIX systems.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Reads through a second handle while the stream is still open, so the tests rely on a printed
    // line having reached the file by the time printLine returns.
    std::string logText()
    {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A member of the fixture, so it outlives the nodes a test body creates. Those nodes keep
    // using it up to their destructors, which log their removal when the allocation trace is on.
    SqlParserContext context_;
    std::string folder_;
    std::string path_;
};

} // namespace

// ---- SQL regeneration ------------------------------------------------------

TEST(SqlWriter, FirstWorkedExample)
{
    SqlParserContext ctx;
    auto a = leaf(ctx, NK_EXPR_STRING, "a"), c1 = leaf(ctx, NK_EXPR_COMMA, ","), b = leaf(ctx, NK_EXPR_STRING, "b"),
         x = leaf(ctx, NK_EXPR_ALIAS_AS, "x"), t = leaf(ctx, NK_EXPR_STRING, "t");
    auto wa = leaf(ctx, NK_EXPR_STRING, "a"), eq = leaf(ctx, NK_EXPR_COMPARE, "="),
         five = leaf(ctx, NK_EXPR_NUMBER, "5"), andNode = leaf(ctx, NK_EXPR_LOGIC, "AND"),
         wb = leaf(ctx, NK_EXPR_STRING, "b"), gt = leaf(ctx, NK_EXPR_COMPARE, ">"),
         zero = leaf(ctx, NK_EXPR_NUMBER, "0");
    auto block = std::make_unique<CSqlQueryBlock>(&ctx);
    block->addObj(clause<CSqlSelectList>(ctx, nodes({&a, &c1, &b, &x})));
    block->addObj(clause<CSqlFromList>(ctx, nodes({&t})));
    block->addObj(clause<CSqlWhereList>(ctx, nodes({&wa, &eq, &five, &andNode, &wb, &gt, &zero})));
    // Needed before writing: the block's clause list is filled here, and without it the block
    // writes just "SELECT ".
    block->organize();
    // Double blanks are two tokens meeting: `b ` ends with a blank and ` AS x` begins with one. In
    // the same way `a ` and ` = ` give `a  = 5`. AND begins a line of its own because its parent
    // is the WHERE.
    EXPECT_EQ(sqlOf(*block, NK_SUBQUERY), "SELECT \n"
                                          "   a , \n"
                                          "   b  AS x\n"
                                          "FROM \n"
                                          "   t \n"
                                          "WHERE \n"
                                          "   a  = 5 \n"
                                          "   AND b  > 0 \n");
}

TEST(SqlWriter, SecondWorkedExample)
{
    SqlParserContext ctx; // parenthesis flag on
    auto ta = element(ctx, {"\"T\"", "\"A\""}), x = leaf(ctx, NK_EXPR_ALIAS_AS, "\"X\""),
         comma = leaf(ctx, NK_EXPR_COMMA, ",");
    // No parenthesis tokens are added to this call; the writer supplies the pair itself.
    NodePtr sum = std::make_unique<CSqlFunction>(&ctx, "SUM", NK_FUNCTION);
    sum->addObj(element(ctx, {"\"T\"", "\"B\""}));
    auto sat = element(ctx, {"\"SA\"", "\"T\""}), alias = leaf(ctx, NK_EXPR_ALIAS, "\"T\"");
    auto wa = element(ctx, {"\"T\"", "\"A\""}), eq = leaf(ctx, NK_EXPR_COMPARE, "="),
         lit = leaf(ctx, NK_EXPR_STRING_LITERAL, "'a'"), andNode = leaf(ctx, NK_EXPR_LOGIC, "AND"),
         wb = element(ctx, {"\"T\"", "\"B\""}), gt = leaf(ctx, NK_EXPR_COMPARE, ">"),
         zero = leaf(ctx, NK_EXPR_NUMBER, "0");
    auto ga = element(ctx, {"\"T\"", "\"A\""});
    auto block = std::make_unique<CSqlQueryBlock>(&ctx);
    block->addObj(clause<CSqlSelectList>(ctx, nodes({&ta, &x, &comma, &sum})));
    block->addObj(clause<CSqlFromList>(ctx, nodes({&sat, &alias})));
    block->addObj(clause<CSqlWhereList>(ctx, nodes({&wa, &eq, &lit, &andNode, &wb, &gt, &zero})));
    block->addObj(clause<CSqlGroupByClause>(ctx, nodes({&ga})));
    block->organize();
    // Dotted names and string literals write no blank after themselves, so `"T"."A" AS "X"` has
    // single blanks where the example with plain names has double ones. The number 0 still leaves
    // its blank before the line end.
    EXPECT_EQ(sqlOf(*block), "SELECT \n"
                             "   \"T\".\"A\" AS \"X\", \n"
                             "   SUM(\"T\".\"B\")\n"
                             "FROM \n"
                             "   \"SA\".\"T\" \"T\"\n"
                             "WHERE \n"
                             "   \"T\".\"A\" = 'a'\n"
                             "   AND \"T\".\"B\" > 0 \n"
                             "GROUP BY \n"
                             "   \"T\".\"A\"\n");
}

TEST(SqlWriter, LeafAndFunctionForms)
{
    SqlParserContext ctx;
    // The blanks around a token belong to the token, not to the clause that holds it, so a change
    // to one row shifts the text of all statements using that kind. NK_EXPR_LOGIC is listed four
    // times because it alone is tried under several parents: a new line in a WHERE, none in the
    // three function kinds.
    struct Case {
        int32_t kind;
        int32_t parentKind;
        const char* sql;
    } cases[] = {
        {NK_EXPR_ALIAS, 0, " w"},
        {NK_EXPR_ALIAS_AS, 0, " AS w"},
        {NK_EXPR_OPERATOR, 0, " w "},
        {NK_EXPR_COMMA, 0, "w "},
        {NK_EXPR_NUMBER, 0, "w "},
        {NK_EXPR_COMPARE, 0, " w "},
        {NK_EXPR_LOGIC, NK_WHERE, "\nw "},
        {NK_EXPR_LOGIC, NK_FUNCTION, "w "},
        {NK_EXPR_LOGIC, NK_FUNCTION_FN, "w "},
        {NK_EXPR_LOGIC, NK_LITERAL_FN, "w "},
        {NK_EXPR_STRING, 0, "w "},
        {NK_EXPR_UNION, 0, "w\n"},
        {NK_EXPR_JOIN, 0, " w"},
        {NK_EXPR_STRING_LITERAL, 0, "w"},
        {NK_EXPR_CALC, 0, "w"},
        {NK_EXPR_NULL, 0, "w"},
        {NK_EXPR_JOIN_INNER, 0, "w"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sqlOf(CSqlExpression(&ctx, c.kind, "w"), c.parentKind), c.sql) << c.kind << "/" << c.parentKind;

    // The flag is read while tokens are added, so it has to be set before the first addObj. With
    // it on, the two parenthesis tokens are swallowed; with it off, they become children. For
    // NK_FUNCTION_FN the text must be the same either way, with one pair and not two. The flag
    // stays in the shared context after the call.
    auto call = [&](int32_t kind, bool dropParentheses) {
        ctx.dropParenthesisTokens = dropParentheses;
        CSqlFunction f(&ctx, "F", kind);
        f.addObj(leaf(ctx, NK_EXPR_LEFT_PARANTHESIS, "("));
        f.addObj(leaf(ctx, NK_EXPR_STRING, "a"));
        f.addObj(leaf(ctx, NK_EXPR_RIGHT_PARANTHESIS, ")"));
        return sqlOf(f);
    };
    EXPECT_EQ(call(NK_FUNCTION_FN, true), "{ fn F(a ) }");
    EXPECT_EQ(call(NK_FUNCTION_FN, false), "{ fn F(a ) }");
    EXPECT_EQ(call(NK_FUNCTION, true), "F(a )");
    ctx.dropParenthesisTokens = true;
    // The escape form for literals: the name follows the brace directly, with neither "fn" nor
    // parentheses.
    CSqlFunction literal(&ctx, "d", NK_LITERAL_FN);
    literal.addObj(leaf(ctx, NK_EXPR_STRING_LITERAL, "'2020-01-01'"));
    EXPECT_EQ(sqlOf(literal), "{d '2020-01-01' }");
    // This kind separates name and argument by a blank where the others write parentheses.
    CSqlFunction bare(&ctx, "date", NK_FUNCTION_NOPAREN);
    bare.addObj(leaf(ctx, NK_EXPR_STRING_LITERAL, "'2020-01-01'"));
    EXPECT_EQ(sqlOf(bare), "date '2020-01-01'");
}

TEST(SqlWriter, ClauseShapes)
{
    SqlParserContext ctx;
    CSqlSelectOpts opts(&ctx, "UNSUPPRESSED");
    EXPECT_EQ(sqlOf(opts), "UNSUPPRESSED  ");
    // An empty clause still writes its keyword and an indented empty line. Leaving out a clause is
    // up to the block, not to the clause.
    CSqlWhereList empty(&ctx);
    EXPECT_EQ(sqlOf(empty), "WHERE \n   \n");
    // The semicolon separates statements and does not end them: two statements give one ";\n", and
    // nothing follows the last.
    CSqlQueryMain root(&ctx);
    root.addObj(std::make_unique<CSqlSetVariable>(&ctx));
    root.addObj(std::make_unique<CSqlSetVariable>(&ctx));
    EXPECT_EQ(sqlOf(root), "SET VARIABLE ;\nSET VARIABLE ");
    std::string text = "a\nb\n";
    // Three blanks per level, so level 2 gives six. They go to the start of the text and after
    // each newline, the last one included, which is why the result ends in six blanks.
    indentText(text, 2);
    EXPECT_EQ(text, "      a\n      b\n      ");
    CSqlQueryBlock unorganized(&ctx);
    EXPECT_EQ(sqlOf(unorganized), "SELECT ");
}

// ---- linking, grouping, copying --------------------------------------------

TEST(SqlNodes, AddObjFlattensMergesAndNests)
{
    SqlParserContext ctx;
    CSqlWhereList where(&ctx);
    auto list = std::make_unique<CSqlExpressionList>(&ctx);
    list->addExpression(NK_EXPR_STRING, "a");
    list->addExpression(NK_EXPR_COMPARE, "=");
    // An expression list is a mere carrier: its tokens move into the clause, and with the release
    // flag set the emptied list is freed, hence the null result.
    EXPECT_EQ(where.addObj(std::move(list), true), nullptr);
    EXPECT_EQ(tokensOf(where), (std::vector<std::string>{"a", "="}));

    auto kept = std::make_unique<CSqlExpressionList>(&ctx);
    kept->addExpression(NK_EXPR_NUMBER, "1");
    NodePtr back = where.addObj(std::move(kept), false);
    ASSERT_NE(back, nullptr); // with the release flag clear the emptied list stays with the caller
    EXPECT_TRUE(back->children->empty());
    EXPECT_EQ(tokensOf(where), (std::vector<std::string>{"a", "=", "1"}));

    auto name = element(ctx, {"a"});
    // Two dotted names merge into one flat child list, but no dot is put between them: `a` and
    // `b.c` give a, b, ., c. A caller who needs the dot has to add it first.
    EXPECT_EQ(name->addObj(element(ctx, {"b", "c"})), nullptr);
    EXPECT_EQ(tokensOf(*name), (std::vector<std::string>{"a", "b", ".", "c"}));

    CSqlFunction outer(&ctx, "f", NK_FUNCTION);
    // A call inside a call stays one child, unlike the lists above, so the nesting of arguments
    // survives.
    EXPECT_EQ(outer.addObj(std::make_unique<CSqlFunction>(&ctx, "g", NK_FUNCTION)), nullptr);
    ASSERT_EQ(outer.children->size(), 1u);
    EXPECT_EQ(outer.children->front()->token, "g");

    CSqlExpression token(&ctx, NK_EXPR_STRING, "x");
    EXPECT_NE(token.addObj(leaf(ctx, NK_EXPR_STRING, "y")), nullptr); // no child list: handed back
    // Null in gives null out, so a null result alone does not prove that something was linked.
    EXPECT_EQ(where.addObj(nullptr), nullptr);
    EXPECT_EQ(where.addObjAtFront(leaf(ctx, NK_EXPR_LOGIC, "NOT")), nullptr);
    EXPECT_EQ(where.children->front()->token, "NOT");

    std::vector<NodePtr> items;
    items.push_back(leaf(ctx, NK_EXPR_STRING, "p"));
    items.push_back(leaf(ctx, NK_EXPR_STRING, "q"));
    CSqlGroupByClause group(&ctx);
    // Puts a new separator token between neighbours and none at either end, so two items make
    // three children.
    group.addObjList(items, NK_EXPR_COMMA);
    EXPECT_EQ(tokensOf(group), (std::vector<std::string>{"p", ",", "q"}));
}

TEST(SqlNodes, ParenthesisTokensOfCalls)
{
    SqlParserContext ctx;
    CSqlFunction dropped(&ctx, "f", NK_FUNCTION_FN);
    // With the flag at its default the token is dropped on the way in, so the child list stays
    // empty. Nothing is removed later.
    dropped.addObj(leaf(ctx, NK_EXPR_LEFT_PARANTHESIS, "("));
    dropped.addObj(leaf(ctx, NK_EXPR_RIGHT_PARANTHESIS, ")"));
    EXPECT_TRUE(dropped.children->empty());
    // Affects tokens added from now on.
    ctx.dropParenthesisTokens = false;
    CSqlFunction kept(&ctx, "f", NK_FUNCTION_FN);
    kept.addObj(leaf(ctx, NK_EXPR_LEFT_PARANTHESIS, "("));
    kept.addObj(leaf(ctx, NK_EXPR_RIGHT_PARANTHESIS, ")"));
    EXPECT_EQ(kept.children->size(), 2u);
}

TEST(SqlNodes, QueryBlockOwnsOneClauseOfEachKind)
{
    SqlParserContext ctx;
    CSqlQueryBlock block(&ctx);
    block.addObj(std::make_unique<CSqlWhereList>(&ctx));
    auto second = std::make_unique<CSqlWhereList>(&ctx);
    // Taken before the move, as the unique_ptr is null afterwards and the address is needed to
    // tell the second WHERE from the first.
    CSqlWhereList* view = second.get();
    block.addObj(std::move(second)); // the first WHERE is deleted, not leaked
    EXPECT_EQ(block.whereList, view);
    // A bare token is no clause, so the block refuses it and ownership goes back to the caller.
    EXPECT_NE(block.addObj(leaf(ctx, NK_EXPR_STRING, "x")), nullptr);
    // Builds the table of eight clause slots, one fixed position per kind, and creates the select
    // options although none were added.
    block.organize();
    ASSERT_EQ(block.clauses.size(), 8u);
    EXPECT_NE(block.selectOpts, nullptr);
    // Ownership passes to the caller, so the block must forget the clause in both places, the
    // whereList pointer and slot 3. A pointer left in either would dangle once `detached` is
    // destroyed.
    NodePtr detached = block.detachClause(NK_WHERE);
    EXPECT_EQ(detached.get(), view);
    EXPECT_EQ(block.whereList, nullptr);
    EXPECT_EQ(block.clauses[3], nullptr);
}

TEST(SqlNodes, SelectListGroupsItsItems)
{
    SqlParserContext ctx;
    auto build = [&](std::initializer_list<const char*> tokens) {
        auto list = std::make_unique<CSqlSelectList>(&ctx);
        for (const char* t : tokens)
            list->addObj(leaf(ctx, std::string(t) == "," ? NK_EXPR_COMMA : NK_EXPR_STRING, t));
        // Turns the flat token list into items: the tokens between two commas move under one group
        // node.
        list->organize();
        return list;
    };
    auto list = build({"a", ",", "b", ",", "c"});
    // In a select list the commas stay between the groups as children of the list: a , b , c gives
    // three items but five children, with item i at child 2 * i.
    ASSERT_EQ(list->items.size(), 3u);
    ASSERT_EQ(list->children->size(), 5u);
    EXPECT_EQ((*list->children)[0], list->items[0]);
    EXPECT_EQ((*list->children)[1]->kind, NK_EXPR_COMMA);
    // A copy of the pointers. A second organize() has to find the same group nodes again; wrapping
    // them once more would change the addresses and add a level to the tree.
    const NodeList groups = list->items;
    list->organize();
    EXPECT_EQ(list->items, groups);
    EXPECT_EQ(list->children->size(), 5u);
    EXPECT_EQ((*list->children)[2], groups[1]);

    // The two ends differ: a leading comma leaves an empty group before it, so there are two
    // items, while a trailing comma opens no further group. Code walking the items must cope with
    // a group that has no children.
    auto leading = build({",", "a"});
    ASSERT_EQ(leading->items.size(), 2u);
    EXPECT_TRUE(leading->items[0]->children->empty());
    auto trailing = build({"a", ","});
    EXPECT_EQ(trailing->items.size(), 1u);
}

TEST(SqlNodes, FromListGroupsKeepTheirSeparators)
{
    SqlParserContext ctx;
    CSqlFromList from(&ctx);
    from.addObj(leaf(ctx, NK_EXPR_STRING, "t1"));
    from.addObj(leaf(ctx, NK_EXPR_COMMA, ","));
    from.addObj(leaf(ctx, NK_EXPR_STRING, "t2"));
    from.organize();
    ASSERT_EQ(from.items.size(), 2u);
    // Here the comma lies inside the group before it, so children and items are the same nodes in
    // the same order. This differs from the select list, where the commas are children in their
    // own right; index arithmetic from one does not fit the other.
    EXPECT_EQ(*from.children, from.items);
    EXPECT_EQ(tokensOf(*from.items[0]), (std::vector<std::string>{"t1", ","}));
    EXPECT_EQ(tokensOf(*from.items[1]), (std::vector<std::string>{"t2"}));
    // The three blanks of indentation are written before each group, and the comma ends with a
    // blank of its own, which makes four blanks before t2.
    EXPECT_EQ(sqlOf(from), "FROM \n   t1 ,    t2 \n");
}

TEST(SqlNodes, ElementNameParts)
{
    SqlParserContext ctx;
    // The last part is the object and, from three parts on, the first is the outer qualifier. What
    // lies between is joined with dots into one quoted name, and quotes inside it are doubled: b
    // and `"c"` give `b."c"`, written `"b.""c"""`. Parts without quotes get them.
    struct Case {
        std::initializer_list<const char*> parts;
        const char* outer;
        const char* qualifier;
        const char* object;
    } cases[] = {
        {{"c"}, "", "", "\"c\""},
        {{"b", "c"}, "", "\"b\"", "\"c\""},
        {{"a", "b", "c"}, "\"a\"", "\"b\"", "\"c\""},
        {{"a", "b", "c", "d"}, "\"a\"", "\"b.c\"", "\"d\""},
        {{"a", "b", "\"c\"", "d"}, "\"a\"", "\"b.\"\"c\"\"\"", "\"d\""},
        {{"\"S\"", "\"T\""}, "", "\"S\"", "\"T\""},
        // An apostrophe stays as it is inside double quotes (was doubled:
        // "O''Brien" names another table).
        {{"O'Brien", "x"}, "", "\"O'Brien\"", "\"x\""},
        {{"a", "b", "\"It's\"", "d"}, "\"a\"", "\"b.\"\"It's\"\"\"", "\"d\""},
        {{"a", "It's", "c"}, "\"a\"", "\"It's\"", "\"c\""},
    };
    for (const Case& c : cases) {
        auto name = element(ctx, c.parts);
        // The three fields are computed here from the child tokens; before that they say nothing
        // about the name.
        name->organize();
        auto* parts = static_cast<CSqlElementName*>(name.get());
        EXPECT_EQ(parts->outerQualifier, c.outer);
        EXPECT_EQ(parts->qualifier, c.qualifier);
        EXPECT_EQ(parts->objectName, c.object);
    }
    // A name without parts yields a pair of quotes, not an empty string, so testing objectName for
    // emptiness does not detect it.
    CSqlElementName empty(&ctx);
    empty.organize();
    EXPECT_EQ(empty.objectName, "\"\"");
}

TEST(SqlNodes, SplitByKindCopiesTheGroups)
{
    SqlParserContext ctx;
    CSqlGroupByClause group(&ctx);
    group.addObj(leaf(ctx, NK_EXPR_STRING, "x"));
    group.addObj(leaf(ctx, NK_EXPR_COMMA, ","));
    group.addObj(leaf(ctx, NK_EXPR_STRING, "y"));
    OwnedNodes parts;
    parts.push_back(leaf(ctx, NK_EXPR_STRING, "stale")); // replaced
    // Replaces whatever the output held, so the stale entry goes. The separators themselves land
    // in no group.
    group.splitByKind(parts, NK_EXPR_COMMA);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(tokensOf(*parts[0]), (std::vector<std::string>{"x"}));
    EXPECT_EQ(tokensOf(*parts[1]), (std::vector<std::string>{"y"}));
    // The groups hold copies of the tokens. They can be changed or freed without touching the
    // clause, which keeps its three children.
    EXPECT_NE(parts[0]->children->front(), group.children->front());
    EXPECT_EQ(group.children->size(), 3u);
}

TEST(SqlNodes, ClonesAreDeepAndWriteTheSameSql)
{
    SqlParserContext ctx;
    CSqlQueryMain root(&ctx);
    // The returned block belongs to root and is a plain view; it is gone when root is.
    CSqlQueryBlock* block =
        root.parse(L"SELECT a, SUM(b) AS s FROM \"SA\".\"T\" x, (SELECT c FROM u) y WHERE a = 1 GROUP BY a ORDER BY a");
    ASSERT_NE(block, nullptr);
    NodePtr copy = block->clone();
    auto* copied = static_cast<CSqlQueryBlock*>(copy.get());
    // The clause table is not carried over by the copy, so it has to be rebuilt with organize()
    // before the copy can write its SQL. The clause nodes themselves are there already, as new
    // objects.
    EXPECT_TRUE(copied->clauses.empty());
    EXPECT_NE(copied->selectList, block->selectList);
    copied->organize();
    EXPECT_EQ(sqlOf(*copied), sqlOf(*block));
    // Changing one token in the copy must not show in the original, which it would if both trees
    // shared a node.
    copied->whereList->children->front()->setToken("changed");
    EXPECT_NE(sqlOf(*copied), sqlOf(*block));

    // Lists copied before and after their organize; neither leaks nor frees twice.
    NodePtr listCopy = block->selectList->clone();
    NodePtr fromCopy = block->fromList->clone();
    listCopy->organize();
    EXPECT_EQ(sqlOf(*listCopy), sqlOf(*block->selectList));
    // This copy and fromCopy are never organized; what counts is that they can be destroyed in
    // that state.
    NodePtr unorganized = block->fromList->clone();

    NodePtr rootCopy = root.clone();
    // One call on the root is enough: it reaches down to the copied block and rebuilds its clause
    // table too.
    rootCopy->organize();
    EXPECT_EQ(sqlOf(*rootCopy), sqlOf(root));
}

TEST(SqlNodes, IndexQueryBlocksNumbersInPreOrder)
{
    SqlParserContext ctx;
    CSqlQueryMain root(&ctx);
    CSqlQueryBlock* outer = root.parse(L"SELECT a FROM (SELECT b FROM u) x WHERE a IN (SELECT c FROM v)");
    ASSERT_NE(outer, nullptr);
    QueryBlockList record;
    // Numbering starts at 0 with the block it is called on, and null says that nothing encloses
    // it. The sub-query in FROM comes next and the one in WHERE last. Both name `outer` as
    // enclosing block, since neither lies in the other.
    outer->indexQueryBlocks(record, nullptr);
    ASSERT_EQ(record.blocks.size(), 3u);
    EXPECT_EQ(outer->ref, 0);
    EXPECT_EQ(record.blocks[1]->ref, 1);
    EXPECT_EQ(record.blocks[1]->enclosingBlock, outer);
    EXPECT_EQ(record.blocks[2]->enclosingBlock, outer);
    // A block that was never numbered has -1, which shows up as such in its name.
    CSqlQueryBlock fresh(&ctx);
    EXPECT_EQ(fresh.refName(), "QUERYBLOCK@-1");
    EXPECT_STREQ(nodeKindName(NK_EXPR_ALIAS_AS), "EXPR_ALIAS(AS)");
    EXPECT_STREQ(nodeKindName(NK_FUNCTION_ANY), "FUNCTION");
    // An unknown kind gives a null pointer, not a placeholder text, so a caller has to test the
    // result before printing it.
    EXPECT_EQ(nodeKindName(5000), nullptr);
}

TEST(SqlNodes, FindersFollowTheTree)
{
    SqlParserContext ctx;
    CSqlQueryMain root(&ctx);
    CSqlQueryBlock* block = root.parse(L"SELECT a FROM sales");
    ASSERT_NE(block, nullptr);
    // The list's first item is a group node; the column token is the child below it.
    CSqlBase* column = block->selectList->items[0]->children->front();
    EXPECT_EQ(column->findAncestor(NK_QUERYBLOCK), block);
    EXPECT_EQ(column->findAncestor(NK_SQLQUERY), &root);
    // The search follows the parent links to the root and gives null if it meets no such kind on
    // the way.
    EXPECT_EQ(column->findAncestor(NK_WHERE), nullptr);
    EXPECT_EQ(column->findChild(NK_EXPR_STRING), nullptr);
}

// ---- context, log stream and dump -------------------------------------------

TEST(SqlParserContextTest, DefaultsAndClosedStream)
{
    SqlParserContext ctx;
    EXPECT_TRUE(ctx.dropParenthesisTokens);
    EXPECT_FALSE(ctx.dropOrderBy || ctx.selectListDetail || ctx.allocationTrace || ctx.logEnabled || ctx.parserTrace);
    ASSERT_NE(ctx.logStream, nullptr);
    EXPECT_FALSE(ctx.logStream->isOpen());
    ctx.logEnabled = true;
    // The flag alone does not make the stream active; a file has to be open as well.
    EXPECT_FALSE(ctx.logStream->active());
}

TEST_F(SqlParserLog, PrintLineNeedsLogEnabled)
{
    // The fixture has opened the file already, so this shows that the flag is looked at for each
    // line. A line printed while it is off is dropped, not kept for later.
    context_.logEnabled = false;
    context_.logStream->printLine("hidden");
    context_.logEnabled = true;
    context_.logStream->printLine("shown");
    EXPECT_EQ(logText(), "shown\n");
}

TEST_F(SqlParserLog, DumpOfOneBlockStatement)
{
    CSqlQueryMain root(&context_);
    // The parse itself writes the dump, as logging is on in the fixture.
    ASSERT_NE(root.parse(L"SELECT a FROM sales"), nullptr);
    // Numbers run through the whole tree: the root takes 0 and its block 1, unlike
    // indexQueryBlocks called on the block itself, where it gets 0. A nested node appears in its
    // parent's part as a reference and has a part of its own below. Columns and tables count from
    // 1.
    EXPECT_EQ(logText(), "\nRef: SQLQUERY@0\n"
                         "   QueryMain: \n"
                         "      QuerySelect: \n"
                         "         SubQuery: QUERYBLOCK@1\n"
                         "\nRef: QUERYBLOCK@1\n"
                         "   QueryBlock:(Parent: null)\n"
                         "      SelectList: \n"
                         "         Col[1]: \n"
                         "            expr:EXPR_STRING: a\n"
                         "      FromList: \n"
                         "         Tbl[1]: \n"
                         "            expr:EXPR_STRING: sales\n"
                         "----------------------------------------------------------\n\n");
}

TEST_F(SqlParserLog, DumpOfSelectItemsAndFunctionArguments)
{
    CSqlQueryMain root(&context_);
    CSqlQueryBlock* block = root.parse(L"SELECT TOP 3 f(a, b + c), x, \"S\".\"y\" FROM sales");
    ASSERT_NE(block, nullptr);
    const std::string text = logText();
    EXPECT_NE(text.find("\n   SELECT_OPTS\n      TOP 3 \n"), std::string::npos) << text;
    // An argument of several tokens puts its first one on the param line and the others below it,
    // one level deeper: `b + c` gives param[2] with b, then + and c. The comma between arguments
    // is not listed.
    EXPECT_NE(text.find("      SelectList: \n"
                        "         Col[1]: \n"
                        "            Function: f\n"
                        "               param[1]: EXPR_STRING: a\n"
                        "               param[2]: EXPR_STRING: b\n"
                        "                  expr:EXPR_CALC: +\n"
                        "                  expr:EXPR_STRING: c\n"
                        "         Col[2]: \n"
                        "            expr:EXPR_STRING: x\n"
                        "         Col[3]: \n"
                        "            Element: \"S\".\"y\"\n"),
              std::string::npos)
        << text;
}

TEST_F(SqlParserLog, AllocationTraceListsRemovalsChildrenFirst)
{
    context_.allocationTrace = true;
    {
        // The inner scope ends the clause's life before the log is read, as the removal lines come
        // from the destructors.
        CSqlWhereList where(&context_);
        where.addObj(leaf(context_, NK_EXPR_STRING, "a"));
    }
    const std::string text = logText();
    // The search starts at the first "removed", because the same type and token text may also
    // stand in the lines written when the nodes were made.
    const size_t childRemoved = text.find("type[EXPR_STRING] token[a]", text.find("removed"));
    const size_t clauseRemoved = text.find("type[WHERE] token[]", text.find("removed"));
    ASSERT_NE(childRemoved, std::string::npos) << text;
    ASSERT_NE(clauseRemoved, std::string::npos) << text;
    // A parent's line follows those of its children, so it is written after they have been
    // destroyed.
    EXPECT_LT(childRemoved, clauseRemoved);
    EXPECT_NE(text.find("allocated ["), std::string::npos);
    EXPECT_NE(text.find("addObj: this[WHERE:"), std::string::npos);
}

TEST_F(SqlParserLog, ParserNeverWritesToTheStandardStreams)
{
    context_.allocationTrace = true;
    context_.selectListDetail = true;
    context_.parserTrace = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The scope makes both trees go away while the capture is still running, so that output
        // from the destructors would be noticed as well.
        CSqlQueryMain good(&context_);
        good.parse(L"SELECT a, b FROM sales s1 JOIN stock s2 ON s1.k = s2.k");
        CSqlQueryMain bad(&context_);
        bad.parse(L"SELECT a FROM sales WHERE x = ?");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Proves that the traces were really on; with nothing logged at all, the two checks above
    // would pass without meaning.
    EXPECT_FALSE(logText().empty());
}

// The failure line and the parser log both reach the main trace log.
TEST_F(SqlParserLog, FailuresAndDumpLinesGoToTheTraceLog)
{
    TraceLog traceLog(&mainTraceLog);
    const std::wstring folder(folder_.begin(), folder_.end());
    // Opened at error level, and the dump of the good statement is still expected in the file.
    ASSERT_EQ(traceLog.initialize(folder, L"parsertest", TL_ERROR), 0);
    {
        CSqlQueryMain bad(&context_);
        // A statement without select items fails to parse, and failure shows as a null block.
        EXPECT_EQ(bad.parse(L"SELECT FROM sales"), nullptr);
        CSqlQueryMain good(&context_);
        EXPECT_NE(good.parse(L"SELECT a FROM sales"), nullptr);
    }
    std::ostringstream text;
    // The trace log makes a "logs" folder below the one it was given. All files in it are joined,
    // so the test depends on none of their names.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/logs")) {
        std::ifstream in(entry.path(), std::ios::binary);
        text << in.rdbuf();
    }
    EXPECT_NE(text.str().find("Parser failed for query"), std::string::npos) << text.str();
    // The statement text follows the failure message, set in by eight blanks.
    EXPECT_NE(text.str().find("        SELECT FROM sales"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Ref: QUERYBLOCK@1"), std::string::npos) << text.str();
}
