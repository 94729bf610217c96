// Tree services: conditions, FROM replacement, renaming, KSID and NULL-test edits.
#include "sqlparser/SqlTreeServices.h"
#include "SqlParsedQuery.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kssqlparser;

namespace
{

// One row of a table-driven rewrite test, shared by the WHERE suite and the NULL-test suite. The
// members only point at string literals, so rows can be copied freely by ValuesIn.
struct RewriteCase {
    // Becomes the last part of the test name, so it must be unique within its table and use only
    // characters that GoogleTest accepts in names, with no blanks or dashes.
    const char* name;
    const char* query;
    // The condition to add in the WHERE suite; the NULL-test rows leave it empty because
    // removeNullTests takes no text.
    const char* argument;
    // The WHERE suite compares the whole statement with this, the NULL-test suite only the WHERE
    // clause.
    const char* expected; // one-line SQL after the rewrite
};

// Gives the WHERE rows a suite of their own, so that they run and are named apart from the
// NULL-test rows, which use the same parameter type.
class AddWhereCondition : public ::testing::TestWithParam<RewriteCase>
{
};

// Both parts end up as one group each before AND joins them. "x = 1 OR y = 2" gains parentheses,
// while "(1=2)" already is a group and gains none. "(x = 1) OR (y = 2)" starts and ends with a
// parenthesis but is two groups, so it is wrapped as well. The new condition keeps its own
// spacing, whereas the parsed one is printed with blanks inside its parentheses.
const RewriteCase kWhereCases[] = {
    {"NoWhere", "SELECT a FROM sales", "(1=2)", "SELECT a FROM sales WHERE (1=2)"},
    {"ExistingWhere", R"(SELECT "A" FROM "SA"."T" WHERE "A" = 1)", "(1=2)",
     R"(SELECT "A" FROM "SA"."T" WHERE (1=2) AND ( "A" = 1 ))"},
    // An OR in either part cannot widen the result.
    {"OrOnBothSides", R"(SELECT "A" FROM "SA"."T" WHERE "A" = 1 OR "B" = 2)", "x = 1 OR y = 2",
     R"(SELECT "A" FROM "SA"."T" WHERE (x = 1 OR y = 2) AND ( "A" = 1 OR "B" = 2 ))"},
    {"ExistingGroupKeptAsIs", R"(SELECT "A" FROM "SA"."T" WHERE ("A" = 1 OR "B" = 2))", "(1=2)",
     R"(SELECT "A" FROM "SA"."T" WHERE (1=2) AND ( "A" = 1 OR "B" = 2 ))"},
    {"FromSubQueryToo", R"(SELECT a FROM (SELECT b FROM sales WHERE c = 1) "S")", "(1=2)",
     R"(SELECT a FROM ( SELECT b FROM sales WHERE (1=2) AND ( c = 1 ) ) "S" WHERE (1=2))"},
    {"EveryUnionBranch", "SELECT a FROM sales UNION SELECT b FROM stock", "(1=2)",
     "SELECT a FROM sales WHERE (1=2) UNION SELECT b FROM stock WHERE (1=2)"},
    {"LiteralTextKept", "SELECT a FROM sales", R"(x = '$1 \ where ')",
     R"(SELECT a FROM sales WHERE (x = '$1 \ where '))"},
    {"TwoGroupsJoinedByOr", R"(SELECT "A" FROM "SA"."T" WHERE ("A" = 1) OR ("B" = 2))", "(x = 1) OR (y = 2)",
     R"(SELECT "A" FROM "SA"."T" WHERE ((x = 1) OR (y = 2)) AND ( ( "A" = 1 ) OR ( "B" = 2 ) ))"},
    {"BlankConditionChangesNothing", "SELECT a FROM sales", "  ", "SELECT a FROM sales"},
};

// Each row runs on a freshly parsed tree, because the rewrite edits the tree in place.
TEST_P(AddWhereCondition, PutsTheConditionFirst)
{
    const RewriteCase& c = GetParam();
    ParsedQuery parsed(c.query);
    ASSERT_NE(parsed.block, nullptr);
    // The call starts at the root, not at parsed.block: from there it reaches both UNION branches
    // and the blocks of derived tables, while a call on a block changes nothing.
    addWhereCondition(parsed.root.get(), c.argument);
    EXPECT_EQ(oneLine(parsed.sql()), c.expected);
}

// The lambda names each instance after its row instead of its index, so inserting a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Queries, AddWhereCondition, ::testing::ValuesIn(kWhereCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Adding a condition is a no-op for a query block, a select list and a null pointer. A caller that
// holds only a block must therefore not expect its WHERE clause to change.
TEST(AddWhereConditionNodes, OtherNodeKindsAreLeftAlone)
{
    ParsedQuery parsed("SELECT a FROM sales");
    ASSERT_NE(parsed.block, nullptr);
    const std::string before = parsed.sql();
    addWhereCondition(parsed.block, "(1=2)");
    addWhereCondition(parsed.block->selectList, "(1=2)");
    addWhereCondition(nullptr, "(1=2)");
    EXPECT_EQ(parsed.sql(), before);
}

// Both old items go, the aliased table as well as the derived table with its inner query, and the
// WHERE clause after them stays.
TEST(ReplaceFromList, TheTextBecomesTheOnlyItem)
{
    ParsedQuery parsed(R"(SELECT a FROM "SA"."T1" "X", (SELECT b FROM stock) "Y" WHERE a = 1)");
    ASSERT_NE(parsed.block, nullptr);
    replaceFromList(*parsed.block, R"("SA"."New")");
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT a FROM "SA"."New" WHERE a = 1)");
    // The list is read again through the block after the call, and its size shows that the tree
    // itself holds one item, not just that the printed text looks right.
    ASSERT_NE(parsed.block->fromList, nullptr);
    EXPECT_EQ(parsed.block->fromList->items.size(), 1u);
}

// Blocks come in the order they appear in the text: a UNION branch after the one before it, an
// inner block after the one that encloses it. The results are plain pointers into the parsed tree,
// so that tree must outlive the list.
TEST(CollectQueryBlocks, PreOrderThroughFromListsOnly)
{
    ParsedQuery unionQuery("SELECT a FROM sales UNION SELECT b FROM stock");
    ASSERT_NE(unionQuery.block, nullptr);
    NodeList blocks;
    collectQueryBlocks(unionQuery.root.get(), blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], unionQuery.block);
    EXPECT_EQ(blocks[1]->ref, 2);

    // Starting at a block yields nothing, not even the block itself, so callers have to pass the
    // root.
    NodeList none;
    collectQueryBlocks(unionQuery.block, none);
    EXPECT_TRUE(none.empty());

    // Three levels give three blocks from the outside in: the outer SELECT has ref 1, the one
    // aliased "O" ref 2 and the innermost, aliased "I", ref 3.
    ParsedQuery nested(R"(SELECT a FROM (SELECT b FROM (SELECT c FROM s3) "I") "O" WHERE a = 1)");
    ASSERT_NE(nested.block, nullptr);
    NodeList found;
    collectQueryBlocks(nested.root.get(), found);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]->ref, 1);
    EXPECT_EQ(found[1]->ref, 2);
    EXPECT_EQ(found[2]->ref, 3);
}

// A SUM over a quoted name is kept as the whole call, qualifier included. MAX is not kept, only
// the name inside it. SUM(x), with an unquoted argument, yields just x.
TEST(CollectQuotedNamesAndSums, NamesAndWholeSumCalls)
{
    ParsedQuery parsed(R"(SELECT SUM("T"."A"), "B", MAX("T"."C"), SUM(x) FROM "SA"."T")");
    ASSERT_NE(parsed.block, nullptr);
    std::vector<std::string> names;
    collectQuotedNamesAndSums(parsed.block->selectList, names);
    const std::vector<std::string> expected = {R"(SUM("T"."A"))", R"("B")", R"("T"."C")", "x"};
    EXPECT_EQ(names, expected);
}

// The qualifier is built from the column outwards: "S"."T"."C" gives "T"."S", not "S"."T". It
// suits comparison with text built the same way, but cannot be pasted in front of a column as it
// stands.
TEST(FindLeadingName, QualifierTokensInDescendingOrder)
{
    ParsedQuery parsed(R"(SELECT "S"."T"."C", UPPER("T"."D"), "E" FROM "SA"."T")");
    ASSERT_NE(parsed.block, nullptr);
    const NodeList& items = parsed.block->selectList->items;
    std::string qualifier;
    CSqlBase* leading = findLeadingName(items[0], qualifier);
    ASSERT_NE(leading, nullptr);
    EXPECT_EQ(leading->kind, NK_ELEMENT_NAME);
    EXPECT_EQ(qualifier, R"("T"."S")");
    // Cleared before each further call, so that text left from the previous item cannot influence
    // the next check.
    qualifier.clear();
    // The search goes into function arguments: UPPER("T"."D") leads to the name inside it, with
    // "T" as qualifier.
    leading = findLeadingName(items[1], qualifier);
    ASSERT_NE(leading, nullptr);
    EXPECT_EQ(qualifier, R"("T")");
    qualifier.clear();
    // An unqualified name is still found, and the qualifier then stays empty.
    leading = findLeadingName(items[2], qualifier);
    ASSERT_NE(leading, nullptr);
    EXPECT_EQ(leading->token, R"("E")");
    EXPECT_TRUE(qualifier.empty());
}

// For "T1"."Col" the derived table "T1" is searched for an item named "Col", and its alias "KS_C3"
// replaces the column part while the qualifier stays. The alias counts with or without AS. "U"."K"
// belongs to a plain table and is not touched, nor is the text of the derived table itself.
TEST(MapSubQueryColumns, ReferencesFollowTheSubQueryAliasesInEveryClause)
{
    ParsedQuery parsed(
        R"(SELECT "T1"."Col", "T1"."Other" FROM (SELECT "Col" "KS_C3", "Other" AS "KS_C4" FROM "SA"."T") "T1" )"
        R"(JOIN "SA"."U" "U" ON "T1"."Col" = "U"."K" WHERE "T1"."Col" = 1 GROUP BY "T1"."Col" )"
        R"(HAVING "T1"."Other" > 0 ORDER BY "T1"."Other")");
    ASSERT_NE(parsed.block, nullptr);
    mapSubQueryColumns(*parsed.block);
    EXPECT_EQ(
        oneLine(parsed.sql()),
        R"(SELECT "T1"."KS_C3", "T1"."KS_C4" FROM ( SELECT "Col" "KS_C3", "Other" AS "KS_C4" FROM "SA"."T" ) "T1" )"
        R"(JOIN "SA"."U" "U" ON "T1"."KS_C3" = "U"."K" WHERE "T1"."KS_C3" = 1 GROUP BY "T1"."KS_C3" )"
        R"(HAVING "T1"."KS_C4" > 0 ORDER BY "T1"."KS_C4")");
}

// The item SUM("x") is matched by the name inside it, so "T1"."x" becomes "T1"."KS_C0". Without
// this the outer query would ask for a column that the derived table does not offer.
TEST(MapSubQueryColumns, LeadingNameInsideAnExpressionTakesTheItemAlias)
{
    ParsedQuery parsed(R"(SELECT "T1"."x" FROM (SELECT SUM("x") AS "KS_C0" FROM "SA"."T") "T1")");
    ASSERT_NE(parsed.block, nullptr);
    mapSubQueryColumns(*parsed.block);
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT "T1"."KS_C0" FROM ( SELECT SUM("x" ) AS "KS_C0" FROM "SA"."T" ) "T1")");
}

// The derived table gives a column without alias under its own name: the
// reference stays as it is.
TEST(MapSubQueryColumns, MatchedColumnWithoutAliasKeepsItsName)
{
    ParsedQuery parsed(R"(SELECT "T1"."Col" FROM (SELECT "Col" FROM "SA"."T") "T1")");
    ASSERT_NE(parsed.block, nullptr);
    mapSubQueryColumns(*parsed.block);
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT "T1"."Col" FROM ( SELECT "Col" FROM "SA"."T" ) "T1")");
}

// The alias "T1" matches here too, but it stands for a table and not a subquery, so there are no
// item aliases to map to. The raw text is compared, so even the layout must stay the same.
TEST(MapSubQueryColumns, PlainTablesChangeNothing)
{
    ParsedQuery parsed(R"(SELECT "T1"."Col" FROM "SA"."T" "T1" WHERE "T1"."Col" = 1)");
    ASSERT_NE(parsed.block, nullptr);
    const std::string before = parsed.sql();
    mapSubQueryColumns(*parsed.block);
    EXPECT_EQ(parsed.sql(), before);
}

// A bare quoted name gets the alias of the single table, also inside a function call. "T"."C"
// already has a qualifier and keeps it, although "T" is not the alias in use.
TEST(ResolveColumnReferences, BareNamesTakeTheOnlyAlias)
{
    ParsedQuery parsed(R"(SELECT "A", UPPER("E") FROM "SA"."T" "KS_T1" WHERE "B" = 1 AND "T"."C" = 2 AND "D" = 3)");
    ASSERT_NE(parsed.block, nullptr);
    resolveColumnReferences(parsed.root.get());
    // A bare name after a qualified one is the only table's too.
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT "KS_T1"."A", UPPER("KS_T1"."E") FROM "SA"."T" "KS_T1" )"
                                     R"(WHERE "KS_T1"."B" = 1 AND "T"."C" = 2 AND "KS_T1"."D" = 3)");

    // With two tables a bare "A" could belong to either one, so nothing is qualified.
    ParsedQuery two(R"(SELECT "A" FROM "SA"."T" "P", "SA"."U" "Q")");
    ASSERT_NE(two.block, nullptr);
    const std::string before = two.sql();
    resolveColumnReferences(two.block);
    EXPECT_EQ(two.sql(), before);
}

// Words that are no columns stay bare: the interval of TIMESTAMPADD and
// TIMESTAMPDIFF, the part of EXTRACT, and "*".
TEST(ResolveColumnReferences, WordsThatAreNotColumnsStayBare)
{
    // The expected texts follow the printer's spacing, such as the blank before the comma in
    // "SQL_TSI_DAY , 1 ,", so a change of the printer's layout changes them too.
    struct Row {
        const char* sql;
        const char* expected;
    };
    // The last row shows that an interval word is recognised in lower case and outside a date
    // function as well.
    const Row rows[] = {
        {R"(SELECT TIMESTAMPADD(SQL_TSI_DAY, 1, "D") FROM "SA"."T" "KS_T1")",
         R"(SELECT TIMESTAMPADD(SQL_TSI_DAY , 1 , "KS_T1"."D") FROM "SA"."T" "KS_T1")"},
        {R"(SELECT {fn TIMESTAMPDIFF(SQL_TSI_MONTH, "A", "B")} FROM "SA"."T" "KS_T1")",
         R"(SELECT { fn TIMESTAMPDIFF(SQL_TSI_MONTH , "KS_T1"."A", "KS_T1"."B") } FROM "SA"."T" "KS_T1")"},
        {R"(SELECT EXTRACT(YEAR FROM "D") FROM "SA"."T" "KS_T1")",
         R"(SELECT EXTRACT(YEAR FROM "KS_T1"."D") FROM "SA"."T" "KS_T1")"},
        {R"(SELECT *, "A" FROM "SA"."T" "KS_T1")", R"(SELECT * , "KS_T1"."A" FROM "SA"."T" "KS_T1")"},
        {R"(SELECT "A" FROM "SA"."T" "KS_T1" WHERE sql_tsi_week = 1)",
         R"(SELECT "KS_T1"."A" FROM "SA"."T" "KS_T1" WHERE sql_tsi_week = 1)"},
    };
    for (const Row& row : rows) {
        ParsedQuery parsed(row.sql);
        // A failed ASSERT leaves the whole test, so later rows do not run; the streamed SQL tells
        // which row stopped it.
        ASSERT_NE(parsed.block, nullptr) << row.sql;
        resolveColumnReferences(parsed.root.get());
        EXPECT_EQ(oneLine(parsed.sql()), row.expected) << row.sql;
    }
}

// The steps build on each other: the tree keeps each edit, and every later expected text contains
// the earlier ones.
TEST(ReplaceNodes, FirstNodeOfKindAndPositionChecks)
{
    SqlParserContext context;
    ParsedQuery parsed(R"(SELECT a FROM sales WHERE b = 1 AND c = 2)");
    ASSERT_NE(parsed.block, nullptr);
    // The WHERE clause holds two numbers, 1 and 2, and only the first is replaced. The new node is
    // created on the context of the tree it joins.
    EXPECT_TRUE(replaceNodeOfKind(std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_NUMBER, "7"),
                                  parsed.block->whereList, NK_EXPR_NUMBER));
    EXPECT_EQ(oneLine(parsed.sql()), "SELECT a FROM sales WHERE b = 7 AND c = 2");
    // Without a node of the wanted kind the call returns false and leaves the tree as it was.
    EXPECT_FALSE(replaceNodeOfKind(std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_NUMBER, "7"),
                                   parsed.block->whereList, NK_EXPR_UNION));
    // The search does not descend from a block into its clauses: the WHERE clause still holds
    // numbers, yet the result is false. Pass the clause list itself.
    EXPECT_FALSE(replaceNodeOfKind(std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_NUMBER, "7"), parsed.block,
                                   NK_EXPR_NUMBER));

    // An item group of a select list replaced through its list keeps the list writable.
    auto group = std::make_unique<CSqlExpressionList>(&parsed.context);
    group->addExpression(NK_EXPR_STRING, "z");
    EXPECT_TRUE(replaceNodeOfKind(std::move(group), parsed.block->selectList, NK_EXPRESSION_LIST));
    EXPECT_EQ(oneLine(parsed.sql()), "SELECT z FROM sales WHERE b = 7 AND c = 2");

    // A reference to the live child list, so the replacement below is visible both through it and
    // in the printed SQL.
    NodeList& children = *parsed.block->whereList->children;
    // An index equal to the size is one past the end and throws instead of appending. The final
    // text shows that the failed call changed nothing.
    EXPECT_THROW(replaceChildAt(children, children.size(),
                                std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_NUMBER, "1")),
                 std::out_of_range);
    // The caller gives up ownership of the new node and gets back a plain pointer to it in its
    // place. Child 0 is the column b, not the WHERE keyword, so only b turns into q.
    CSqlBase* placed =
        replaceChildAt(children, 0, std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_STRING, "q"));
    EXPECT_EQ(placed, children[0]);
    EXPECT_EQ(oneLine(parsed.sql()), "SELECT z FROM sales WHERE q = 7 AND c = 2");
}

// The match is case-sensitive: "T"."ksid" and ksid stay, while KSID is replaced with or without
// quotes. A qualifier goes together with its column, so COUNT("T"."KSID") becomes COUNT(1) and not
// COUNT("T".1).
TEST(ReplaceKsidWithOne, ExactKsidReferencesOnly)
{
    ParsedQuery parsed(
        R"(SELECT COUNT("T"."KSID"), "T"."ksid", "KSID", KSID, ksid FROM "SA"."T" WHERE "T"."KSID" > 0)");
    ASSERT_NE(parsed.block, nullptr);
    replaceKsidWithOne(parsed.block->selectList);
    replaceKsidWithOne(parsed.block->whereList);
    // A null pointer is accepted, so a clause that the query does not have needs no check by the
    // caller.
    replaceKsidWithOne(nullptr);
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT COUNT(1 ), "T"."ksid", 1 , 1 , ksid FROM "SA"."T" WHERE 1 > 0)");
}

// One AND or OR has to go with each test, or the clause would start or end with an operator: the
// one before a trailing test, the one after a leading test. Parentheses that held only the test
// disappear as well.
const RewriteCase kNullTestCases[] = {
    {"TrailingTest", R"(SELECT a FROM sales WHERE "A" = 1 AND "B" IS NOT NULL)", "", R"(WHERE "A" = 1)"},
    {"NoTest", R"(SELECT a FROM sales WHERE "A" = 1 OR "B" = 2)", "", R"(WHERE "A" = 1 OR "B" = 2)"},
    {"LeadingTest", R"(SELECT a FROM sales WHERE "B" IS NULL AND "A" = 1)", "", R"(WHERE "A" = 1)"},
    {"TestInParentheses", R"(SELECT a FROM sales WHERE "A" = 1 AND ("B" IS NULL))", "", R"(WHERE "A" = 1)"},
    {"LowerCaseWords", R"(SELECT a FROM sales WHERE "A" = 1 or "B" is not null)", "", R"(WHERE "A" = 1)"},
    // A NOT in front of the test goes with it: no bare NOT is left.
    {"NotBeforeTest", R"(SELECT a FROM sales WHERE "A" = 1 AND NOT "B" IS NULL)", "", R"(WHERE "A" = 1)"},
    {"LeadingNotTest", R"(SELECT a FROM sales WHERE NOT "B" IS NULL AND "A" = 1)", "", R"(WHERE "A" = 1)"},
};

class RemoveNullTests : public ::testing::TestWithParam<RewriteCase>
{
};

// Only the WHERE list is edited and printed, so the select list and FROM clause of a row do not
// appear in its expected text.
TEST_P(RemoveNullTests, TestsAndTheirOperatorGo)
{
    const RewriteCase& c = GetParam();
    ParsedQuery parsed(c.query);
    ASSERT_NE(parsed.block, nullptr);
    ASSERT_NE(parsed.block->whereList, nullptr);
    removeNullTests(parsed.block->whereList);
    std::string where;
    parsed.block->whereList->toSql(where, 0, 0);
    EXPECT_EQ(oneLine(where), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Conditions, RemoveNullTests, ::testing::ValuesIn(kNullTestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A join condition made only of NULL tests keeps them; one with another term
// loses only its tests.
TEST(RemoveNullTestsOfJoins, OnConditionNeverLeftEmpty)
{
    // Removing the only test here would leave ON without a condition, which is not valid SQL, so
    // the join must print exactly as before.
    ParsedQuery only(R"(SELECT a FROM "SA"."T" "x" INNER JOIN "SA"."U" "y" ON ("x"."k" IS NULL))");
    ASSERT_NE(only.block, nullptr);
    const std::string before = oneLine(only.sql());
    // The first table has no ON child, so findChild returns null for it and the loop moves on to
    // the joined one.
    for (CSqlBase* item : only.block->fromList->items)
        if (CSqlBase* on = item->findChild(NK_EXPR_ON))
            removeNullTests(on);
    EXPECT_EQ(oneLine(only.sql()), before);

    // Here the comparison of the two "k" columns remains as the join condition, so the NULL test
    // can go.
    ParsedQuery mixed(
        R"(SELECT a FROM "SA"."T" "x" INNER JOIN "SA"."U" "y" ON ("x"."k" = "y"."k" AND "x"."j" IS NULL))");
    ASSERT_NE(mixed.block, nullptr);
    for (CSqlBase* item : mixed.block->fromList->items)
        if (CSqlBase* on = item->findChild(NK_EXPR_ON))
            removeNullTests(on);
    EXPECT_EQ(oneLine(mixed.sql()).find("IS NULL"), std::string::npos) << oneLine(mixed.sql());
    EXPECT_NE(oneLine(mixed.sql()).find(R"("x"."k" = "y"."k")"), std::string::npos) << oneLine(mixed.sql());
}

// Returns the ON node of the first FROM item that has one, or null when none does. The block must
// have a FROM list, and the node still belongs to the parsed tree.
CSqlBase* firstOnCondition(const CSqlQueryBlock& block)
{
    for (CSqlBase* item : block.fromList->items)
        if (CSqlBase* on = item->findChild(NK_EXPR_ON))
            return on;
    return nullptr;
}

// Enclosing parentheses do not matter, but the comparison must be the whole condition: a further
// term joined by AND makes it false, as does "Ksid" in another case or a constant on one side.
TEST(IsKsidJoin, OnlyAConditionBetweenTwoKsidColumns)
{
    const std::pair<const char*, bool> cases[] = {
        {R"("T1"."KSID" = "T2"."KSID")", true},
        {R"(("T1"."KSID" = "T2"."KSID"))", true},
        {R"("T1"."A" = "T2"."A" AND "T1"."KSID" = "T2"."KSID")", false},
        {R"("T1"."KSID" = "T2"."Ksid")", false},
        {R"(1 = 1)", false},
        {R"(("T1"."KSID" = 1))", false},
    };
    for (const auto& [condition, expected] : cases) {
        // Adds the condition to any failure message in this pass, since the checks below do not
        // print it themselves.
        SCOPED_TRACE(condition);
        ParsedQuery parsed(std::string(R"(SELECT "T1"."A" FROM "SA"."T1" "T1" LEFT OUTER JOIN "SA"."T2" "T2" ON )") +
                           condition);
        ASSERT_NE(parsed.block, nullptr);
        // Points into the tree of this pass and must not be kept beyond it, because parsed is
        // destroyed at the end of each iteration.
        CSqlBase* on = firstOnCondition(*parsed.block);
        ASSERT_NE(on, nullptr);
        EXPECT_EQ(isKsidJoin(on), expected);
    }
    // A join without an ON node can be passed as null and counts as no KSID join.
    EXPECT_FALSE(isKsidJoin(nullptr));
}

} // namespace
