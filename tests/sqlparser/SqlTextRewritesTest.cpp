// Shared text rewrites: FROM sub-query text, union brackets, WHERE insertion.
#include "sqlparser/SqlTextRewrites.h"
#include "SqlParsedQuery.h"

#include <gtest/gtest.h>

#include <cwchar>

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
    // A branch without brackets is kept (it was dropped, leaving "... UNION ").
    {"UnbracketedBranchKept", L"(SELECT a FROM sales) UNION SELECT b FROM stock", true, L"UNION",
     L"SELECT a FROM sales WHERE (1=2) UNION SELECT b FROM stock WHERE (1=2)"},
    {"NestedUnionStaysInItsBranch",
     L"(SELECT a FROM (SELECT x FROM s1 UNION SELECT y FROM s2) q) UNION ALL (SELECT b FROM stock)", false,
     L"UNION ALL", L"SELECT a FROM (SELECT x FROM s1 UNION SELECT y FROM s2) q UNION ALL SELECT b FROM stock"},
    {"UnionInsideLiteral", L"(SELECT a FROM sales WHERE b = ') UNION (') union (SELECT b FROM stock)", false, L"union",
     L"SELECT a FROM sales WHERE b = ') UNION (' union SELECT b FROM stock"},
    {"RedundantBrackets", L"((SELECT a FROM sales)) UNION ( ( SELECT b FROM stock ) )", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
    {"NothingBracketedKeepsText", L"SELECT a FROM sales UNION SELECT b FROM stock", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock"},
    // The clauses after the last bracketed branch order or limit the whole
    // union: the last branch and they stay (both were dropped).
    {"TrailingOrderByKept", L"(SELECT a FROM sales) UNION (SELECT b FROM stock) ORDER BY 1 DESC", false, L"UNION",
     L"SELECT a FROM sales UNION SELECT b FROM stock ORDER BY 1 DESC"},
    {"TrailingOrderByKeptWithTheCondition",
     L"(SELECT a FROM sales) UNION ALL (SELECT b FROM stock WHERE b > 0)\n ORDER BY 1 FETCH FIRST 5 ROWS ONLY", true,
     L"UNION ALL",
     L"SELECT a FROM sales WHERE (1=2) UNION ALL SELECT b FROM stock WHERE (1=2) AND (b > 0) ORDER BY 1 FETCH FIRST 5 "
     L"ROWS ONLY"},
    {"TrailingLimitKept", L"(SELECT a FROM sales) MINUS ( (SELECT b FROM stock) ) LIMIT 3", false, L"MINUS",
     L"SELECT a FROM sales MINUS SELECT b FROM stock LIMIT 3"},
    // ORDER BY in a literal or a comment after the last branch is no clause.
    {"TrailingCommentStays", L"(SELECT a FROM sales) UNION (SELECT b FROM stock) /* ORDER BY 1 */", false, L"UNION",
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

// A report's derived table of bracketed branches with the union's own ORDER
// BY: what the report rewrite reads of it keeps every branch and the order.
TEST(DropUnionBrackets, TheUnionsOrderInADerivedTableStays)
{
    const std::wstring report = L"SELECT s.a FROM ((SELECT a FROM sales WHERE a > 1) UNION (SELECT b FROM stock) "
                                L"ORDER BY 1) s WHERE s.a <> 'ORDER BY 2'";
    EXPECT_EQ(extractFromSubQuery(report, false, L"UNION", L"(1=2)"),
              L"SELECT a FROM sales WHERE a > 1 UNION SELECT b FROM stock ORDER BY 1");
    EXPECT_EQ(extractFromSubQuery(report, true, L"UNION", L"(1=2)"),
              L"SELECT a FROM sales WHERE (1=2) AND (a > 1) UNION SELECT b FROM stock WHERE (1=2) ORDER BY 1");
}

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
    // The query's own WHERE only (a sub-query's got the condition as well).
    {"OwnWhereOnly", L"SELECT a FROM (SELECT b FROM s WHERE c = 1) q WHERE d = 2", L" WHERE (1=2)",
     L"SELECT a FROM (SELECT b FROM s WHERE c = 1) q WHERE (1=2) AND (d = 2)"},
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

    // The condition goes into the query's own block; the sub-query's WHERE
    // is not the query's.
    std::wstring modified = query;
    ModifyQueryForWhereClause(modified, L" WHERE (1=2)", true);
    const std::wstring head = L"SELECT a FROM (SELECT x FROM sales WHERE x = 0 OR";
    const std::wstring tail = L"parenthesis') q  WHERE (1=2) ORDER BY a";
    EXPECT_EQ(modified.substr(0, head.size()), head);
    EXPECT_EQ(modified.substr(modified.size() - tail.size()), tail);
    std::wstring inner = extractFromSubQuery(query, false, L"", L"");
    ModifyQueryForWhereClause(inner, L" WHERE (1=2)", true);
    EXPECT_EQ(inner.substr(0, 50), std::wstring(L"SELECT x FROM sales WHERE (1=2) AND (x = 0 OR x = ").substr(0, 50));

    EXPECT_EQ(findWhereClause(query), L"");
    EXPECT_EQ(findWhereClause(L"SELECT x FROM sales WHERE " + condition), L" WHERE " + condition);

    EXPECT_EQ(extractFromSubQuery(query, false, L"", L""), L"SELECT x FROM sales WHERE " + condition);

    std::wstring unionText = L"(SELECT x FROM sales WHERE " + condition + L") UNION (SELECT y FROM stock)";
    removeBracketsFromUnionQuery(unionText, false, L"UNION", L"");
    EXPECT_EQ(unionText, L"SELECT x FROM sales WHERE " + condition + L" UNION SELECT y FROM stock");
}

} // namespace

namespace
{

// Text that reads as SQL (WHERE, GROUP BY, ORDER BY, FROM (, a set operator
// and a parenthesis) in each place the lexical reading hides: in the select
// list (x) and after a WHERE condition (condition), with what each helper
// must make of that condition.
struct Hidden {
    const char* name;
    const wchar_t* item;      // follows the select item a
    const wchar_t* condition; // a WHERE condition holding the text
    const wchar_t* wrapped;   // the condition after the added one
    const wchar_t* branch;    // the same as the last code of a union branch
    const wchar_t* code;      // the condition's code as findWhereClause gives it (trailing blanks off)
};

const Hidden kHidden[] = {
    {"literal", L", 'x WHERE y GROUP BY z FROM (SELECT 1) UNION SELECT 2'", L"b = 1 AND c <> 'x WHERE y ORDER BY z)'",
     L"(b = 1 AND c <> 'x WHERE y ORDER BY z)')", L"(b = 1 AND c <> 'x WHERE y ORDER BY z)')",
     L"b = 1 AND c <> 'x WHERE y ORDER BY z)'"},
    {"quoted name", L" AS \"x WHERE y GROUP BY z FROM (SELECT 1) UNION SELECT 2\"",
     L"b = 1 AND \"x WHERE y ORDER BY z)\" = 2", L"(b = 1 AND \"x WHERE y ORDER BY z)\" = 2)",
     L"(b = 1 AND \"x WHERE y ORDER BY z)\" = 2)", L"b = 1 AND \"x WHERE y ORDER BY z)\" = 2"},
    {"line comment", L" -- x WHERE y GROUP BY z FROM (SELECT 1) UNION SELECT 2\n", L"b = 1 -- x WHERE y ORDER BY z)\n",
     L"(b = 1) -- x WHERE y ORDER BY z)\n", L"(b = 1)", L"b = 1"},
    {"block comment", L" /* x WHERE y GROUP BY z FROM (SELECT 1) UNION SELECT 2 */",
     L"b = 1 /* x WHERE y ORDER BY z) */", L"(b = 1) /* x WHERE y ORDER BY z) */", L"(b = 1)", L"b = 1"},
};

// A block position: the query ({X} the hidden item, {C} the condition), and
// what each helper gives ({W} the wrapped condition, {B} the branch's).
struct Position {
    const char* name;
    const wchar_t* query;
    const wchar_t* modified; // ModifyQueryForWhereClause with " WHERE (1=2)"
    const wchar_t* where;    // findWhereClause, trailing blanks off ({F} the condition's code)
    const wchar_t* sub;      // extractFromSubQuery without a union keyword
};

const Position kPositions[] = {
    {"statement", L"SELECT a{X} FROM s WHERE {C}", L"SELECT a{X} FROM s WHERE (1=2) AND {W}", L" WHERE {F}", L""},
    {"derived table", L"SELECT a FROM (SELECT a{X} FROM s WHERE {C}) q",
     L"SELECT a FROM (SELECT a{X} FROM s WHERE {C}) q WHERE (1=2)", L"", L"SELECT a{X} FROM s WHERE {C}"},
    {"IN sub-query", L"SELECT a FROM s WHERE a IN (SELECT a{X} FROM t WHERE {C})",
     L"SELECT a FROM s WHERE (1=2) AND (a IN (SELECT a{X} FROM t WHERE {C}))",
     L" WHERE a IN (SELECT a{X} FROM t WHERE {C})", L""},
    {"union branch", L"SELECT a{X} FROM s WHERE {C} UNION SELECT a FROM t ORDER BY 1",
     L"SELECT a{X} FROM s WHERE (1=2) AND {W} UNION SELECT a FROM t  WHERE (1=2) ORDER BY 1", L" WHERE {F}", L""},
    {"bracketed union branch", L"(SELECT a{X} FROM s WHERE {C}) UNION ALL (SELECT a FROM t GROUP BY a)",
     L"(SELECT a{X} FROM s WHERE (1=2) AND {W}) UNION ALL (SELECT a FROM t  WHERE (1=2) GROUP BY a)", L" WHERE {F}",
     L""},
};

std::wstring filled(std::wstring text, const Hidden& h)
{
    const std::pair<const wchar_t*, std::wstring> marks[] = {
        {L"{X}", h.item}, {L"{C}", h.condition}, {L"{W}", h.wrapped}, {L"{B}", h.branch}, {L"{F}", h.code}};
    for (const auto& [mark, with] : marks)
        for (size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at + with.size()))
            text.replace(at, std::wcslen(mark), with);
    return text;
}

std::wstring withoutTrailingBlanks(std::wstring text)
{
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\n'))
        text.pop_back();
    return text;
}

// Every helper in every block position, with SQL words in a literal, a
// quoted name, a line comment and a block comment: the condition goes into
// the block's own WHERE (each branch's), never a sub-query's or a comment;
// the WHERE found and the derived table cut are the block's own.
TEST(TextRewritesInTheirBlock, EveryHelperCrossedWithEveryHiddenPlaceAndBlockPosition)
{
    for (const Hidden& h : kHidden)
        for (const Position& p : kPositions) {
            SCOPED_TRACE(std::string(h.name) + " in " + p.name);
            const std::wstring query = filled(p.query, h);
            std::wstring modified = query;
            ModifyQueryForWhereClause(modified, L" WHERE (1=2)", true);
            EXPECT_EQ(modified, filled(p.modified, h));
            EXPECT_EQ(withoutTrailingBlanks(findWhereClause(query)), filled(p.where, h));
            EXPECT_EQ(extractFromSubQuery(query, false, L"", L"(1=2)"), filled(p.sub, h));
        }
}

// A union report's derived table: each branch loses its brackets and gets
// the condition in its own WHERE; a comment ending a branch does not swallow
// the operator after it.
TEST(TextRewritesInTheirBlock, UnionBranchesEachGetTheConditionWhateverTheyHide)
{
    for (const Hidden& h : kHidden) {
        SCOPED_TRACE(h.name);
        const std::wstring query =
            filled(L"SELECT a FROM ((SELECT a{X} FROM s WHERE {C}) UNION (SELECT a FROM t WHERE d IN (SELECT e FROM v "
                   L"WHERE f = 1))) u",
                   h);
        EXPECT_EQ(extractFromSubQuery(query, true, L"UNION", L"(1=2)"),
                  filled(L"SELECT a{X} FROM s WHERE (1=2) AND {B} UNION SELECT a FROM t WHERE (1=2) AND (d IN (SELECT "
                         L"e FROM v WHERE f = 1))",
                         h));
        const std::wstring minus =
            filled(L"SELECT a FROM ((SELECT a{X} FROM s WHERE {C}) MINUS (SELECT a FROM t)) u", h);
        EXPECT_EQ(extractFromSubQuery(minus, true, L"UNION", L"(1=2)"),
                  filled(L"SELECT a{X} FROM s WHERE (1=2) AND {B} MINUS SELECT a FROM t WHERE (1=2)", h));
    }
}

// The report loader's schema request of a report whose SQL ends with a line
// comment, or holds one before its clause: the condition is code.
TEST(TextRewritesInTheirBlock, ConditionNeverLandsInAComment)
{
    const struct {
        const wchar_t* query;
        const wchar_t* expected;
    } cases[] = {
        {L"SELECT a FROM s -- every row", L"SELECT a FROM s WHERE (1=2) -- every row"},
        {L"SELECT a FROM s /* GROUP BY a */", L"SELECT a FROM s WHERE (1=2) /* GROUP BY a */"},
        {L"SELECT a FROM s -- the brands\nGROUP BY a", L"SELECT a FROM s -- the brands\n WHERE (1=2) GROUP BY a"},
        {L"SELECT a FROM s WHERE b <> 'x' -- not x\nGROUP BY a",
         L"SELECT a FROM s WHERE (1=2) AND (b <> 'x') -- not x\nGROUP BY a"},
        {L"select a from s Group  By a", L"select a from s  WHERE (1=2) Group  By a"},
        // A comment that ends the FROM line keeps its line end: the WHERE
        // after it stays code.
        {L"SELECT a FROM s -- brand A only\nWHERE b = 'A'",
         L"SELECT a FROM s -- brand A only\n WHERE (1=2) AND (b = 'A')"},
        {L"SELECT a FROM s -- brand A only\r\n  WHERE (b = 'A')",
         L"SELECT a FROM s -- brand A only\r\n WHERE (1=2) AND (b = 'A')"},
        {L"SELECT a FROM s -- one\n-- two\n\tWHERE b = 'A' GROUP BY a",
         L"SELECT a FROM s -- one\n-- two\n WHERE (1=2) AND (b = 'A') GROUP BY a"},
        {L"SELECT a FROM s /* x */ WHERE b = 1", L"SELECT a FROM s /* x */ WHERE (1=2) AND (b = 1)"},
    };
    for (const auto& c : cases) {
        std::wstring query = c.query;
        ModifyQueryForWhereClause(query, L" WHERE (1=2)", true);
        EXPECT_EQ(query, c.expected);
    }
    EXPECT_EQ(findWhereClause(L"SELECT a FROM s WHERE b = 1 -- x ORDER BY\n"), L" WHERE b = 1 ");
    EXPECT_EQ(findWhereClause(L"SELECT a FROM s /* WHERE b = 1 */"), L"");
    EXPECT_EQ(extractFromSubQuery(L"SELECT a FROM s -- FROM (SELECT b FROM t)\n", false, L"", L""), L"");
    EXPECT_EQ(extractFromSubQuery(L"SELECT a FROM /* x */ ( SELECT b FROM t -- )\n) q", false, L"", L""),
              L"SELECT b FROM t -- )\n");
}

} // namespace
