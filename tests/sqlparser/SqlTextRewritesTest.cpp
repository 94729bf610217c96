// Shared text rewrites: FROM sub-query text, union brackets, WHERE insertion.
#include "sqlparser/SqlTextRewrites.h"
#include "SqlParsedQuery.h"

#include <gtest/gtest.h>

using namespace kssqlparser;

namespace
{

struct ExtractCase {
    const char* name;
    const wchar_t* query;
    const wchar_t* unionKeyword;
    const wchar_t* expected;
};

const ExtractCase kExtractCases[] = {
    {"InnerParenthesesCounted", L"SELECT a FROM (SELECT b FROM sales WHERE c IN (1,2)) x", L"",
     L"SELECT b FROM sales WHERE c IN (1,2)"},
    {"QuotedNameWithParenthesis", L"SELECT a FROM ( SELECT \"b)\" FROM sales) x", L"", L"SELECT \"b)\" FROM sales"},
    {"LiteralWithParenthesis", L"SELECT a FROM (SELECT b FROM sales WHERE c = ')') x", L"",
     L"SELECT b FROM sales WHERE c = ')'"},
    {"KeywordInsideLiteral", L"SELECT 'from (x' FROM sales", L"UNION", L""},
    {"NoFromSubQuery", L"SELECT a FROM sales", L"UNION", L""},
    {"UnclosedRunsToTheEnd", L"select a from (select b from sales", L"", L"select b from sales"},
    {"UnionBracketsDropped", L"SELECT x FROM ((SELECT a FROM sales) UNION (SELECT b FROM stock)) u", L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
};

class ExtractFromSubQuery : public ::testing::TestWithParam<ExtractCase>
{
};

TEST_P(ExtractFromSubQuery, TextOfTheFirstFromSubQuery)
{
    const ExtractCase& c = GetParam();
    EXPECT_EQ(extractFromSubQuery(c.query, false, c.unionKeyword, L"(1=2)"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Queries, ExtractFromSubQuery, ::testing::ValuesIn(kExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnionCase {
    const char* name;
    const wchar_t* text;
    bool addCondition;
    const wchar_t* unionKeyword;
    const wchar_t* expected;
};

const UnionCase kUnionCases[] = {
    {"TwoBracketedBranches", L"(SELECT a FROM sales) UNION (SELECT b FROM stock)", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
    {"ConditionOnEachBranch", L"(SELECT a FROM sales) UNION (SELECT b FROM stock WHERE b > 0)", true, L"UNION",
     L"SELECT a FROM sales WHERE (1=2) UNION SELECT b FROM stock WHERE (1=2) AND (b > 0)"},
    {"UnbracketedBranchDropped", L"(SELECT a FROM sales) UNION SELECT b FROM stock", false, L"UNION",
     L"SELECT a FROM sales UNION "},
    {"NestedUnionStaysInItsBranch",
     L"(SELECT a FROM (SELECT x FROM s1 UNION SELECT y FROM s2) q) UNION ALL (SELECT b FROM stock)", false,
     L"UNION ALL", L"SELECT a FROM (SELECT x FROM s1 UNION SELECT y FROM s2) q UNION ALL SELECT b FROM stock"},
    {"UnionInsideLiteral", L"(SELECT a FROM sales WHERE b = ') UNION (') union (SELECT b FROM stock)", false, L"union",
     L"SELECT a FROM sales WHERE b = ') UNION (' union SELECT b FROM stock"},
    {"RedundantBrackets", L"((SELECT a FROM sales)) UNION ( ( SELECT b FROM stock ) )", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
    {"NothingBracketedKeepsText", L"SELECT a FROM sales UNION SELECT b FROM stock", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
};

class RemoveBracketsFromUnionQuery : public ::testing::TestWithParam<UnionCase>
{
};

TEST_P(RemoveBracketsFromUnionQuery, BranchesWithoutTheirBrackets)
{
    const UnionCase& c = GetParam();
    std::wstring text = c.text;
    removeBracketsFromUnionQuery(text, c.addCondition, c.unionKeyword, L"(1=2)");
    EXPECT_EQ(text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, RemoveBracketsFromUnionQuery, ::testing::ValuesIn(kUnionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DropUnionBrackets, OnlyTextsStartingWithABracket)
{
    std::wstring text = L" (SELECT a FROM sales) UNION (SELECT b FROM stock)";
    dropUnionBrackets(text, false, L"UNION", L"");
    EXPECT_EQ(text, L" (SELECT a FROM sales) UNION (SELECT b FROM stock)");
    text = L"(SELECT a FROM sales) UNION (SELECT b FROM stock)";
    dropUnionBrackets(text, false, L"UNION", L"");
    EXPECT_EQ(text, L"SELECT a FROM sales UNION SELECT b FROM stock");
}

struct WhereCase {
    const char* name;
    const wchar_t* query;
    const wchar_t* whereText;
    const wchar_t* expected;
};

const WhereCase kWhereCases[] = {
    {"BeforeGroupBy", L"SELECT a FROM sales GROUP BY a", L" WHERE (1=2)",
     L"SELECT a FROM sales  WHERE (1=2) GROUP BY a"},
    {"BeforeOrderByLowerCase", L"select a from sales order by 1", L" WHERE (1=2)",
     L"select a from sales  WHERE (1=2) order by 1"},
    {"InFrontOfExistingWhere", L"SELECT a FROM sales WHERE x = 1", L" WHERE (1=2)",
     L"SELECT a FROM sales WHERE (1=2) AND (x = 1)"},
    {"OrNeverWidens", L"SELECT a FROM sales WHERE x = 1 OR y = 2 ORDER BY a", L" WHERE z = 3 OR w = 4",
     L"SELECT a FROM sales WHERE (z = 3 OR w = 4) AND (x = 1 OR y = 2) ORDER BY a"},
    {"AppendedAtTheEnd", L"SELECT a FROM sales", L" WHERE (1=2)", L"SELECT a FROM sales WHERE (1=2)"},
    {"DollarAndBackslashLiteral", L"SELECT a FROM sales GROUP BY a", L" WHERE x = '$& $1 \\1 \\n'",
     L"SELECT a FROM sales  WHERE x = '$& $1 \\1 \\n' GROUP BY a"},
    {"DollarIntoExistingWhere", L"SELECT a FROM sales WHERE b = 1", L" WHERE c = '$0\\'",
     L"SELECT a FROM sales WHERE (c = '$0\\') AND (b = 1)"},
    {"WhereInsideLiteral", L"SELECT a FROM sales WHERE b = ' where ' GROUP BY a", L" WHERE (1=2)",
     L"SELECT a FROM sales WHERE (1=2) AND (b = ' where ') GROUP BY a"},
    {"OnlyLiteralWhere", L"SELECT ' where ', \" group by \" FROM sales", L" WHERE (1=2)",
     L"SELECT ' where ', \" group by \" FROM sales WHERE (1=2)"},
    {"EveryWhere", L"SELECT a FROM (SELECT b FROM s WHERE c = 1) q WHERE d = 2", L" WHERE (1=2)",
     L"SELECT a FROM (SELECT b FROM s WHERE (1=2) AND (c = 1)) q WHERE (1=2) AND (d = 2)"},
    {"TwoGroups", L"SELECT a FROM sales WHERE (x = 1) OR (y = 2)", L" WHERE (z = 1) OR (w = 2)",
     L"SELECT a FROM sales WHERE ((z = 1) OR (w = 2)) AND ((x = 1) OR (y = 2))"},
    {"ParenthesisedConditionNotWrappedTwice", L"SELECT a FROM sales WHERE (x = 1 OR y = 2)", L" WHERE (1=2)",
     L"SELECT a FROM sales WHERE (1=2) AND (x = 1 OR y = 2)"},
};

class ModifyQueryForWhereClauseTest : public ::testing::TestWithParam<WhereCase>
{
};

TEST_P(ModifyQueryForWhereClauseTest, ConditionGoesIntoTheWhere)
{
    const WhereCase& c = GetParam();
    std::wstring query = c.query;
    ModifyQueryForWhereClause(query, c.whereText, true);
    EXPECT_EQ(query, c.expected);
    std::wstring untouched = c.query;
    ModifyQueryForWhereClause(untouched, c.whereText, false);
    EXPECT_EQ(untouched, c.query);
}

INSTANTIATE_TEST_SUITE_P(Queries, ModifyQueryForWhereClauseTest, ::testing::ValuesIn(kWhereCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModifyQueryToRetrieveMetaData, FilterWithoutKeywordGoesFirst)
{
    std::wstring query = L"SELECT \"A\" FROM \"SA\".\"T\" WHERE \"A\" = 1 OR \"B\" = 2";
    std::wstring filter = L"  where x = 1 ";
    ModifyQueryToRetrieveMetaData(query, filter, true);
    EXPECT_EQ(oneLine(query), R"(SELECT "A" FROM "SA"."T" WHERE (x = 1) AND ( "A" = 1 OR "B" = 2 ))");
    EXPECT_EQ(filter, L" x = 1");

    std::wstring sub = L"SELECT a FROM (SELECT b FROM sales) \"S\"";
    std::wstring condition = L"WHERE (1=2)";
    ModifyQueryToRetrieveMetaData(sub, condition, true);
    EXPECT_EQ(oneLine(sub), R"(SELECT a FROM ( SELECT b FROM sales WHERE (1=2) ) "S" WHERE (1=2))");
}

// The setting's WHERE keyword in any case: never a condition of its own.
TEST(ModifyQueryToRetrieveMetaData, KeywordInAnyCase)
{
    for (const wchar_t* setting : {L"Where (1=2)", L"WHERE (1=2)", L"wHeRe\t(1=2)", L"(1=2)"}) {
        std::wstring query = L"SELECT a FROM sales";
        std::wstring filter = setting;
        ModifyQueryToRetrieveMetaData(query, filter, true);
        EXPECT_EQ(oneLine(query), "SELECT a FROM sales WHERE (1=2)");
    }
    EXPECT_EQ(conditionWithoutWhere(L" Where (1=2) "), L" (1=2)");
    EXPECT_EQ(conditionWithoutWhere(L"WHEREABOUTS = 1"), L"WHEREABOUTS = 1");
}

TEST(ModifyQueryToRetrieveMetaData, NothingToDo)
{
    std::wstring query = L"SELECT a FROM sales";
    std::wstring filter = L"(1=2)";
    ModifyQueryToRetrieveMetaData(query, filter, false);
    EXPECT_EQ(query, L"SELECT a FROM sales");

    std::wstring broken = L"SELECT FROM sales";
    ModifyQueryToRetrieveMetaData(broken, filter, true);
    EXPECT_EQ(broken, L"SELECT FROM sales");

    std::wstring named = L"SELECT a FROM sales";
    std::wstring wordFilter = L"WHEREABOUTS = 1";
    ModifyQueryToRetrieveMetaData(named, wordFilter, true);
    EXPECT_EQ(oneLine(named), "SELECT a FROM sales WHERE (WHEREABOUTS = 1)");
}

TEST(FindWhereClause, TextUpToTheNextClause)
{
    EXPECT_EQ(findWhereClause(L"SELECT a FROM sales WHERE x = 1 ORDER BY a"), L" WHERE x = 1 ");
    EXPECT_EQ(findWhereClause(L"SELECT a FROM sales where x = 1"), L" where x = 1");
    EXPECT_EQ(findWhereClause(L"SELECT a FROM sales"), L"");
    EXPECT_EQ(findWhereClause(L"SELECT ' where x ' FROM sales"), L"");
    EXPECT_EQ(findWhereClause(L"SELECT a FROM sales WHERE x = ' ORDER BY ' GROUP BY a"), L" WHERE x = ' ORDER BY ' ");
}

TEST(FindWhereClauseUsingParser, FirstBlockWithAWhere)
{
    EXPECT_EQ(oneLine(findWhereClauseUsingParser(L"SELECT a FROM (SELECT b FROM s1 WHERE c = 1) q")), "WHERE c = 1");
    EXPECT_EQ(findWhereClauseUsingParser(L"SELECT a FROM sales WHERE c = 1"), L"WHERE \n   c  = 1 \n");
    EXPECT_EQ(findWhereClauseUsingParser(L"SELECT a FROM sales"), L"");
    EXPECT_EQ(findWhereClauseUsingParser(L"SELECT FROM sales"), L"");
}

TEST(UnionThroughDescriptions, OnlyTheDirectBranches)
{
    const std::wstring query =
        L"SELECT x FROM ((SELECT a FROM sales) UNION ALL (SELECT b FROM (SELECT c FROM s3) q)) \"U\"";
    ParsedQuery parsed(wideToUtf8(query));
    ASSERT_NE(parsed.block, nullptr);
    QueryBlockInfoList descriptions;
    describeQueryBlocks(parsed.root.get(), descriptions);
    ASSERT_EQ(descriptions.size(), 4u);

    std::wstring text = L"(placeholder)";
    removeBracketsFromUnionQueryUsingParser(text, descriptions, false, L"");
    EXPECT_EQ(oneLine(text), "SELECT a FROM sales UNION ALL SELECT b FROM ( SELECT c FROM s3 ) q");

    std::wstring filtered = L"(placeholder)";
    removeBracketsFromUnionQueryUsingParser(filtered, descriptions, true, L"(1=2)");
    EXPECT_EQ(oneLine(filtered), "SELECT a FROM sales WHERE (1=2) UNION ALL "
                                 "SELECT b FROM ( SELECT c FROM s3 WHERE (1=2) ) q WHERE (1=2)");

    EXPECT_EQ(oneLine(extractFromSubQueryUsingParser(query, false, L"UNION ALL", L"", descriptions, true)),
              "SELECT a FROM sales UNION ALL SELECT b FROM ( SELECT c FROM s3 ) q");
    EXPECT_EQ(oneLine(extractFromSubQueryUsingParser(query, false, L"UNION ALL", L"", descriptions, false)),
              "SELECT a FROM sales UNION ALL SELECT b FROM ( SELECT c FROM s3 ) q");
    EXPECT_EQ(extractFromSubQueryUsingParser(L"SELECT a FROM sales", false, L"", L"", descriptions, true), L"");

    std::wstring empty;
    removeBracketsFromUnionQueryUsingParser(empty, descriptions, false, L"");
    EXPECT_EQ(empty, L"");
}

} // namespace

namespace
{

// Client SQL of a few hundred kilobytes is rewritten, not skipped.
TEST(LargeQueries, RewrittenWhole)
{
    std::wstring condition = L"x = 0";
    while (condition.size() < 200000)
        condition += L" OR x = 'a value (with parenthesis'";
    const std::wstring query = L"SELECT a FROM (SELECT x FROM sales WHERE " + condition + L") q ORDER BY a";

    std::wstring modified = query;
    ModifyQueryForWhereClause(modified, L" WHERE (1=2)", true);
    const std::wstring head = L"SELECT a FROM (SELECT x FROM sales WHERE (1=2) AND (x = 0 OR";
    const std::wstring tail = L"parenthesis')) q ORDER BY a";
    EXPECT_EQ(modified.substr(0, head.size()), head);
    EXPECT_EQ(modified.substr(modified.size() - tail.size()), tail);

    const std::wstring where = findWhereClause(query);
    EXPECT_EQ(where, L" WHERE " + condition + L") q ");

    EXPECT_EQ(extractFromSubQuery(query, false, L"", L""), L"SELECT x FROM sales WHERE " + condition);

    std::wstring unionText = L"(SELECT x FROM sales WHERE " + condition + L") UNION (SELECT y FROM stock)";
    removeBracketsFromUnionQuery(unionText, false, L"UNION", L"");
    EXPECT_EQ(unionText, L"SELECT x FROM sales WHERE " + condition + L" UNION SELECT y FROM stock");
}

} // namespace
