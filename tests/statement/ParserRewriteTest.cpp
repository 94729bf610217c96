// The parser-assisted rewrites, the subject-area normalisation and the generic
// parser pipeline: client SQL in, logical SQL and request state out.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SubjectAreaNormaliser.h"
#include "tests/sqlparser/SqlParsedQuery.h"
#include "tests/statement/SqlLiterals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Request {
    QueryOptions options;
    ResultSet result;
    QueryRequest request;
    explicit Request(int kind)
    {
        request.kind = kind;
        request.options = &options;
        request.resultSet = &result;
    }
};

ParserRewriteSettings settingsWith(const std::wstring& exclusion = L"", const std::wstring& condition = L"(1=2)")
{
    ParserRewriteSettings s;
    s.WhereExclusion = exclusion;
    s.WhereCondition = condition;
    return s;
}

// ---- Rules of one query block ----

struct BlockCase {
    const char* name;
    int family;
    const wchar_t* in;
    int64_t rc;
    const char* out; // null: unchanged
    int kind;        // request kind afterwards
    uint64_t maxRows;
    int ignored;
    const char* dropped = nullptr; // client literals the rules drop by design
};

TEST(ParserBlockRules, TableOfCases)
{
    const BlockCase cases[] = {
        {"probe SELECT 1", 1, L"SELECT 1", -1, nullptr, 0, 0, 1},
        {"lower-case select 1 is no probe", 1, L"select 1", 0, nullptr, 0, 0, 0},
        {"probe phrase", 4, L"DROP TABLE \"x\"", -1, nullptr, 0, 0, 1},
        {"probe phrase inside a literal is no probe", 4, L"SELECT a FROM t WHERE b = 'DROP TABLE x'", 0, nullptr, 0, 0,
         0},
        {"probe phrase inside a quoted name is no probe", 4, L"SELECT \"INSERT INTO\" FROM t", 0, nullptr, 0, 0, 0},
        {"escape probe", 4, L"select {fn ucase('a')} AS \"COL\"", -1, nullptr, 0, 0, 1},
        {"SUM(1) probe asks for the schema", 4, L"SELECT SUM(1) AS \"COL\" FROM t", 0, "SELECT * FROM t", 1, 0, 0, "1"},
        {"Tableau TOP", 1, L"SELECT TOP 10 a FROM t", 0, "select a FROM t FETCH FIRST 10 ROWS ONLY", 0, 10, 0},
        {"Power BI keeps TOP", 2, L"SELECT TOP 10 a FROM t", 0, nullptr, 0, 0, 0},
        // The row limit is the smallest the statement gives, as the FETCH
        // FIRST sent gives it.
        {"TOP and LIMIT", 1, L"SELECT TOP 5 a FROM t LIMIT 20", 0, "select a FROM t FETCH FIRST 5 ROWS ONLY", 0, 5, 0},
        {"TOP and a LIMIT without number", 1, L"SELECT TOP 5 a FROM t LIMIT x", 0,
         "select a FROM t FETCH FIRST 5 ROWS ONLY", 0, 5, 0},
        {"lower-case limit", 4, L"select a from t limit 7", 0, "select a from t", 0, 7, 0},
        {"FETCH FIRST is the statement's row limit too", 4, L"SELECT a FROM t fetch first 4 rows only", 0, nullptr, 0,
         4, 0},
        {"LIMIT alone keeps its row limit", 4, L"SELECT a FROM t LIMIT 20", 0, "SELECT a FROM t", 0, 20, 0},
        {"TOP inside a literal stays", 1, L"SELECT a FROM t WHERE b = 'SELECT TOP 3'", 0, nullptr, 0, 0, 0},
        {"LIMIT ending a longer name stays", 4, L"SELECT t.TOPLIMIT AS x, t.CREDIT_LIMIT AS y FROM t", 0, nullptr, 0, 0,
         0},
        {"SELECT ending a longer name is no TOP", 1, L"SELECT t.XSELECT TOP 5 FROM t", 0, nullptr, 0, 0, 0},
        {"KSID join", 4, L"SELECT a FROM \"T1\" JOIN \"T2\" ON (\"T1\".\"KSID\" = \"T2\".\"KSID\") WHERE b = 1", 0,
         "SELECT a FROM \"T1\" JOIN \"T2\" WHERE b = 1", 0, 0, 0},
        {"CURRENT_TIMESTAMP", 4, L"SELECT CURRENT_TIMESTAMP() FROM t", 0, "SELECT NOW() FROM t", 0, 0, 0},
        {"CURRENT_DATE", 4, L"SELECT CURRENT_DATE( ) FROM t", 0, "SELECT CURDATE() FROM t", 0, 0, 0},
        {"HAVING COUNT probe", 4, L"SELECT a FROM t GROUP BY a HAVING COUNT(1) > 0", 0, "SELECT a FROM t GROUP BY a", 0,
         0, 0, "1|0"},
        {"HAVING COUNT filter stays", 4, L"SELECT a FROM t GROUP BY a HAVING COUNT(1) > 5", 0, nullptr, 0, 0, 0},
        {"SELECT 1 AS COL FROM asks for the schema", 4, L"SELECT 1 AS \"COL\" FROM t", 0, nullptr, 1, 0, 0},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(0);
        ParserQueryRewriter rewriter(c.family, settingsWith());
        std::wstring text = c.in;
        EXPECT_EQ(c.rc, rewriter.ModifySqlQueryUsingParser(r.request, text));
        EXPECT_EQ(c.out ? std::string(c.out) : oneLine(c.in), oneLine(text));
        EXPECT_EQ(c.kind, r.request.kind);
        EXPECT_EQ(c.maxRows, rewriter.maxRows());
        EXPECT_EQ(c.ignored, r.options.ignored);
        if (c.rc >= 0) {
            EXPECT_EQ(sqlliterals::missingLiterals(c.in, text), c.dropped ? c.dropped : "");
        }
    }
}

TEST(ParserBlockRules, KsidOrJoinMarksTheResultAsWithoutDriverColumn)
{
    const std::pair<const wchar_t*, int> cases[] = {
        {L"SELECT \"KSID\" FROM t", 1},
        {L"SELECT a FROM t JOIN u ON a = b", 1},
        {L"SELECT a AS \"A\" FROM t", 1},
        {L"SELECT a FROM t", 0},
    };
    for (const auto& c : cases) {
        Request r(0);
        std::wstring text = c.first;
        ParserQueryRewriter(4, settingsWith()).ModifySqlQueryUsingParser(r.request, text);
        EXPECT_EQ(c.second, r.options.ksidReplaced) << wideToUtf8(c.first);
    }
}

// ---- Clause rewrites over the tree ----

struct TextCase {
    const wchar_t* in;
    const char* out;               // null: unchanged
    const char* dropped = nullptr; // client literals the rewrite drops by design
};

void expectRewrites(void (*rewrite)(std::wstring&), const std::vector<TextCase>& cases)
{
    for (const TextCase& c : cases) {
        std::wstring text = c.in;
        rewrite(text);
        EXPECT_EQ(c.out ? std::string(c.out) : wideToUtf8(c.in), c.out ? oneLine(text) : wideToUtf8(text))
            << wideToUtf8(c.in);
        EXPECT_EQ(sqlliterals::missingLiterals(c.in, text), c.dropped ? c.dropped : "") << wideToUtf8(c.in);
    }
}

TEST(ParserClauses, GroupByAndOrderByRemoval)
{
    // Only the outermost block's GROUP BY goes, and only where the server's
    // own grouping by the select list gives the same rows; a block of no
    // aggregate says DISTINCT in its place.
    expectRewrites(
        [](std::wstring& text) { ParserQueryRewriter::removeGroupByClause(text, text); },
        {
            {L"SELECT \"a\", SUM(\"b\") FROM \"SA\" GROUP BY \"a\" ORDER BY \"a\"",
             "SELECT \"a\", SUM(\"b\") FROM \"SA\" ORDER BY \"a\""},
            {L"SELECT \"x\" FROM (SELECT \"a\" AS \"x\" FROM \"SA\" GROUP BY \"a\") \"d\" GROUP BY \"x\"",
             "SELECT DISTINCT \"x\" FROM (SELECT \"a\" AS \"x\" FROM \"SA\" GROUP BY \"a\") \"d\""},
            {L"SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? GROUP BY \"a\"",
             "SELECT DISTINCT \"a\" FROM \"SA\" WHERE \"a\" = ?"},
            {L"SELECT \"P\".\"Region\" AS \"R\", COUNT(*) FROM \"SA\".\"P\" \"P\" GROUP BY \"P\".\"Region\"",
             "SELECT \"P\".\"Region\" AS \"R\", COUNT(*) FROM \"SA\".\"P\" \"P\""},
            {L"select case when \"a\" > 1 then 'big' else 'small' end, count(*) from \"SA\" group by 1",
             "select case when \"a\" > 1 then 'big' else 'small' end, count(*) from \"SA\""},
            // Without it the grain would change: a grand total, or
            // groups of a column the select list does not show.
            {L"SELECT SUM(\"b\") AS \"t\" FROM \"SA\" \"P\" GROUP BY \"P\".\"Region\"", nullptr},
            {L"SELECT \"a\", \"b\", SUM(\"c\") FROM \"SA\" GROUP BY \"a\"", nullptr},
            // A column item named by its alias alone: "R" may be a column of
            // the table that the select list does not show.
            {L"SELECT \"P\".\"Region\" AS \"R\", COUNT(*) FROM \"SA\".\"P\" \"P\" GROUP BY \"R\"", nullptr},
            // A HAVING needs its GROUP BY: without it the condition would
            // test all rows as one group.
            {L"SELECT \"a\", SUM(\"b\") FROM \"SA\" GROUP BY \"a\" HAVING SUM(\"b\") > 10", nullptr},
            {L"SELECT \"a\" FROM \"SA\" GROUP BY \"a\" HAVING COUNT(*) > 1 ORDER BY \"a\"", nullptr},
            {L"SELECT * FROM \"SA\" GROUP BY \"a\"", nullptr},
            {L"SELECT \"a\" FROM \"SA\" GROUP BY \"a\" UNION SELECT \"b\" FROM \"SA\" GROUP BY \"b\"", nullptr},
            {L"", nullptr},
        });
    expectRewrites(ParserQueryRewriter::removeOrderByClause,
                   {
                       {L"SELECT \"a\" FROM \"SA\" ORDER BY \"a\" DESC", "SELECT \"a\" FROM \"SA\""},
                       {L"SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? ORDER BY \"a\"", nullptr},
                   });
}

// The outer ORDER BY as ordinals: a name is an item's alias first, as SQL
// reads it, also where an earlier item is a column of that name.
TEST(ParserClauses, OuterOrderByNamesBecomeTheOrdinalsOfTheirItems)
{
    struct Case {
        const char* name;
        const wchar_t* sql;
        const wchar_t* orderBy;
    } cases[] = {
        {"an alias that an earlier item's column bears",
         LR"(SELECT "Region" AS "R2", UPPER("Category") AS "Region", "N" FROM "SA"."T" ORDER BY "Region", "N")",
         L"ORDER BY 2, 3"},
        {"a column no alias names", LR"(SELECT "Region", "Category" AS "C" FROM "SA"."T" ORDER BY "Region" DESC)",
         L"ORDER BY 1 DESC"},
        {"ordinals stay", LR"(SELECT "a", "b" FROM "SA"."T" ORDER BY 2, 1 DESC)", L"ORDER BY 2, 1 DESC"},
        {"an expression", LR"(SELECT "a", UPPER("b") AS "u" FROM "SA"."T" ORDER BY UPPER("b"))", L"ORDER BY 2"},
    };
    for (const Case& c : cases) {
        std::wstring orderBy;
        ASSERT_TRUE(ParserQueryRewriter::outerOrderByOrdinals(c.sql, orderBy)) << c.name;
        EXPECT_EQ(wideToUtf8(orderBy), wideToUtf8(c.orderBy)) << c.name;
    }
    // A column no item shows has no ordinal.
    std::wstring orderBy;
    EXPECT_FALSE(ParserQueryRewriter::outerOrderByOrdinals(LR"(SELECT "a" FROM "SA"."T" ORDER BY "z")", orderBy));
}

TEST(ParserClauses, DeeplyNestedDerivedTablesAreLeftAlone)
{
    std::wstring deep = L"SELECT \"a\" FROM \"SA\".\"T\" \"t\" GROUP BY \"a\"";
    for (int i = 0; i < 70; ++i)
        deep = L"SELECT \"a\" FROM (" + deep + L") \"x\"";
    for (void (*rewrite)(std::wstring&) :
         {+[](std::wstring& text) { ParserQueryRewriter::removeGroupByClause(text, text); },
          ParserQueryRewriter::replaceKsidReferences, ParserQueryRewriter::ModifyGroupByUsingParser}) {
        std::wstring text = deep;
        rewrite(text);
        EXPECT_EQ(deep, text);
    }
    std::wstring text = deep;
    SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text);
    EXPECT_EQ(deep, text);
}

TEST(ParserClauses, GroupByOrdinalsResolveToExpressions)
{
    expectRewrites(
        ParserQueryRewriter::UpdateGroupByInfoUsingParser,
        {
            {L"SELECT \"T\".\"A\" AS X, \"T\".\"B\" FROM \"SA\".\"T\" \"T\" GROUP BY 2, 1",
             "SELECT \"T\".\"A\" AS X, \"T\".\"B\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"B\", \"T\".\"A\""},
            // 0 and past the end are no ordinals of this list.
            {L"SELECT \"T\".\"A\" FROM \"SA\".\"T\" \"T\" GROUP BY 0, 3",
             "SELECT \"T\".\"A\" FROM \"SA\".\"T\" \"T\" GROUP BY 0 , 3"},
            // A constant never replaces a grouping column; its own
            // ordinal is dropped.
            {L"SELECT \"T\".\"A\", 5 FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"A\", 2",
             "SELECT \"T\".\"A\", 5 FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"A\""},
            // Constants only: the block still gives no row over no rows
            // (HAVING COUNT(*) > 0, ANDed with its own), and a block of no
            // aggregate its distinct rows, as the text route writes it.
            {L"SELECT 5, SUM(\"T\".\"A\") FROM \"SA\".\"T\" \"T\" GROUP BY 1",
             "SELECT 5 , SUM(\"T\".\"A\") FROM \"SA\".\"T\" \"T\" HAVING COUNT(*) > 0"},
            {L"SELECT 5, SUM(\"T\".\"A\") FROM \"SA\".\"T\" \"T\" GROUP BY 1 HAVING SUM(\"T\".\"A\") > 2",
             "SELECT 5 , SUM(\"T\".\"A\") FROM \"SA\".\"T\" \"T\" HAVING ( SUM(\"T\".\"A\") > 2 ) AND COUNT(*) > 0"},
            {L"SELECT 'k', 5 FROM \"SA\".\"T\" \"T\" GROUP BY 1, 2", "SELECT DISTINCT 'k', 5 FROM \"SA\".\"T\" \"T\""},
            {L"SELECT DISTINCT 'k' FROM \"SA\".\"T\" \"T\" GROUP BY 1", "SELECT DISTINCT 'k' FROM \"SA\".\"T\" \"T\""},
            {L"SELECT \"x\".\"N\" FROM (SELECT 'k', COUNT(*) AS \"N\" FROM \"SA\".\"T\" \"T\" GROUP BY 1) \"x\"",
             "SELECT \"x\".\"N\" FROM ( SELECT 'k', COUNT(*) AS \"N\" FROM \"SA\".\"T\" \"T\" HAVING COUNT(*) > 0 ) "
             "\"x\""},
            // Not parseable (a parameter marker): the ordinal is still its
            // block's own item.
            {L"SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? GROUP BY 1",
             "SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? GROUP BY \"a\""},
        });
}

TEST(ParserClauses, ModifyGroupByUsesAliases)
{
    // The catalog's columns of "SA"."T": no column bears a computed item's alias.
    const grain::CatalogColumnsInScope catalog(
        [](const std::wstring& area, const std::wstring& table, std::vector<std::wstring>& names) {
            if (area != L"SA" || table != L"T")
                return false;
            names = {L"A", L"B"};
            return true;
        });
    expectRewrites(
        ParserQueryRewriter::ModifyGroupByUsingParser,
        {
            {L"SELECT \"T\".\"A\" AS \"X\", SUM(\"T\".\"B\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY 1",
             "SELECT \"T\".\"A\" AS \"X\", SUM(\"T\".\"B\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"A\""},
            // A computed item groups by its alias.
            {L"SELECT UPPER(\"T\".\"A\") AS \"X\", SUM(\"T\".\"B\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY 1",
             "SELECT UPPER(\"T\".\"A\") AS \"X\", SUM(\"T\".\"B\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY \"X\""},
            // Not parseable (a parameter marker): the ordinal is still the
            // block's own select item.
            {L"SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? GROUP BY 1",
             "SELECT \"a\" FROM \"SA\" WHERE \"a\" = ? GROUP BY \"a\""},
            // Keys the select list does not show still split the groups:
            // every block keeps them.
            {L"SELECT SUM(\"Amount\") FROM \"SA\".\"Orders\" GROUP BY \"Region\"",
             "SELECT SUM(\"Amount\" ) FROM \"SA\".\"Orders\" GROUP BY \"Region\""},
            {L"SELECT \"Region\" AS \"R\", SUM(\"Amount\") AS \"S\" FROM \"SA\".\"Orders\" GROUP BY \"Region\", "
             L"\"Category\"",
             "SELECT \"Region\" AS \"R\", SUM(\"Amount\" ) AS \"S\" FROM \"SA\".\"Orders\" GROUP BY \"Region\" , "
             "\"Category\""},
            {L"SELECT MAX(\"t\".\"S\") AS \"M\" FROM (SELECT SUM(\"o\".\"Amount\") AS \"S\" FROM \"SA\".\"Orders\" "
             L"\"o\" "
             L"GROUP BY \"o\".\"Region\") \"t\"",
             "SELECT MAX(\"t\".\"S\") AS \"M\" FROM ( SELECT SUM(\"o\".\"Amount\") AS \"S\" FROM \"SA\".\"Orders\" "
             "\"o\" GROUP BY "
             "\"o\".\"Region\" ) \"t\""},
            // Ordinals of two columns of one name: each names its own item
            // by its whole name.
            {L"SELECT \"C\".\"Region\" AS \"Region\", \"O\".\"Region\" AS \"Region_2\", COUNT(*) AS \"N\" FROM "
             L"\"SA\".\"Orders\" \"O\", \"SA\".\"Customers\" \"C\" GROUP BY 1, 2",
             "SELECT \"C\".\"Region\" AS \"Region\", \"O\".\"Region\" AS \"Region_2\", COUNT(*) AS \"N\" FROM "
             "\"SA\".\"Orders\" \"O\", \"SA\".\"Customers\" \"C\" GROUP BY \"C\".\"Region\", \"O\".\"Region\""},
        });
}

TEST(ParserClauses, KsidReferencesAndJoins)
{
    expectRewrites(ParserQueryRewriter::replaceKsidReferences,
                   {
                       {L"SELECT \"T\".\"KSID\", \"T\".\"A\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"KSID\" > 3",
                        "SELECT 1 , \"T\".\"A\" FROM \"SA\".\"T\" \"T\" WHERE 1 > 3"},
                       // In a derived table, qualified by a bare alias, as the
                       // text rules read it.
                       {L"SELECT COUNT(*) FROM (SELECT o.\"KSID\", o.\"Region\" FROM \"SA\".\"Orders\" o) t",
                        "SELECT COUNT(*) FROM ( SELECT 1 , \"o\".\"Region\" FROM \"SA\".\"Orders\" o ) t"},
                       // A bare alias D, T or TS is a name, not an escape's type word.
                       {L"SELECT d.\"Region\" FROM (SELECT ts.\"KSID\", ts.\"Region\" FROM \"SA\".\"Orders\" ts) d",
                        "SELECT \"d\".\"Region\" FROM ( SELECT 1 , \"ts\".\"Region\" FROM \"SA\".\"Orders\" ts ) d"},
                   });
    expectRewrites(ParserQueryRewriter::removeKsidJoinConditions,
                   {
                       {L"SELECT \"a\".\"x\" FROM \"SA\".\"T\" \"a\" LEFT OUTER JOIN \"SA\".\"U\" \"b\" ON "
                        L"(\"a\".\"KSID\" = \"b\".\"KSID\")",
                        "SELECT \"a\".\"x\" FROM \"SA\".\"T\" \"a\" left OUTER JOIN \"SA\".\"U\" \"b\""},
                       {L"SELECT \"a\".\"x\" FROM \"SA\".\"T\" \"a\" LEFT OUTER JOIN \"SA\".\"U\" \"b\" ON "
                        L"(\"a\".\"y\" = \"b\".\"y\")",
                        "SELECT \"a\".\"x\" FROM \"SA\".\"T\" \"a\" left OUTER JOIN \"SA\".\"U\" \"b\" ON "
                        "(\"a\".\"y\" = \"b\".\"y\")"},
                   });
}

// The statement's own items that were the KSID column, through derived
// tables too, are the places whose cells the rows' numbers fill; a 1 the
// statement selects, a KSID inside an expression or an aggregate, and a
// column of a derived table that is a constant are none.
TEST(ParserClauses, KsidPlacesAreTheItemsThatWereTheKsidColumn)
{
    const struct {
        const wchar_t* sql;
        std::vector<uint32_t> places;
    } cases[] = {
        {L"SELECT \"T\".\"KSID\", 1, \"T\".\"A\" FROM \"SA\".\"T\" \"T\"", {0}},
        {L"SELECT 1 AS \"C1\", \"KSID\" AS \"C2\", '1' AS \"C3\" FROM \"SA\".\"T\"", {1}},
        {L"SELECT DISTINCT (\"T\".\"KSID\") AS \"K\", \"T\".\"KSID\" FROM \"SA\".\"T\" \"T\"", {0, 1}},
        {L"SELECT 1, '1', 1.5 AS \"KSID\" FROM \"SA\".\"T\"", {}},
        {L"SELECT COUNT(DISTINCT \"KSID\"), \"KSID\" + 1 FROM \"SA\".\"T\" WHERE \"KSID\" > 1", {}},
        {L"SELECT \"_\".\"C1\", \"_\".\"C2\" FROM (SELECT \"KSID\" AS \"C1\", 1 AS \"C2\" FROM \"SA\".\"T\") \"_\"",
         {0}},
        {L"SELECT \"C1\" FROM (SELECT \"I\".\"K\" AS \"C1\" FROM (SELECT \"KSID\" AS \"K\" FROM \"SA\".\"T\") \"I\") "
         L"\"O\"",
         {0}},
        {L"SELECT \"X\".\"K\", \"Y\".\"K\" FROM (SELECT \"KSID\" AS \"K\" FROM \"SA\".\"T\") \"X\", (SELECT 1 AS "
         L"\"K\" FROM \"SA\".\"U\") \"Y\"",
         {0}},
        {L"SELECT \"X\".\"KSID\" FROM (SELECT \"Region\" AS \"KSID\" FROM \"SA\".\"T\") \"X\"", {0}},
        {L"SELECT \"X\".\"A\" FROM (SELECT \"KSID\" FROM \"SA\".\"T\") \"X\"", {}},
    };
    for (const auto& c : cases) {
        std::wstring text = c.sql;
        std::vector<uint32_t> places = {99};
        ParserQueryRewriter::replaceKsidReferencesNoting(text, places);
        EXPECT_EQ(c.places, places) << wideToUtf8(c.sql) << "\n -> " << wideToUtf8(text);
    }
}

// ---- The metadata-only condition ----

TEST(MetadataCondition, ExclusionListAndRequestKinds)
{
    struct Case {
        const char* name;
        int kind;
        const wchar_t* exclusion;
        const wchar_t* in;
        int wanted;
        const char* out; // null: unchanged
    };
    const Case cases[] = {
        {"no exclusion", 1, L"", L"SELECT \"a\" FROM \"SA\".\"T\"", 1, "SELECT \"a\" FROM \"SA\".\"T\" WHERE (1=2)"},
        {"existing WHERE kept after the condition", 1, L"",
         L"SELECT \"a\" FROM \"SA\".\"T\" WHERE \"a\" = 1 OR \"a\" = 2", 1,
         "SELECT \"a\" FROM \"SA\".\"T\" WHERE (1=2) AND ( \"a\" = 1 OR \"a\" = 2 )"},
        {"exclusion hit", 1, L" Other , sa ", L"SELECT \"a\" FROM \"SA\".\"T\"", 0, nullptr},
        {"exclusion miss", 1, L"Other", L"SELECT \"a\" FROM \"SA\".\"T\"", 1,
         "SELECT \"a\" FROM \"SA\".\"T\" WHERE (1=2)"},
        {"FROM holding only a sub-query has no deciding name", 1, L"SA",
         L"SELECT \"x\" FROM (SELECT \"a\" AS \"x\" FROM \"SA\".\"T\") \"d\"", 1,
         "SELECT \"x\" FROM ( SELECT \"a\" AS \"x\" FROM \"SA\".\"T\" WHERE (1=2) ) \"d\" WHERE (1=2)"},
        {"block read", 0, L"", L"SELECT \"a\" FROM \"SA\".\"T\"", 1, nullptr},
        {"data request", 2, L"", L"SELECT \"a\" FROM \"SA\".\"T\"", 1, nullptr},
        {"not parseable", 1, L"", L"SELECT \"a\" FROM \"SA\".\"T\" WHERE \"a\" = ?", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r(c.kind);
        ParserQueryRewriter rewriter(1, settingsWith(c.exclusion));
        std::wstring text = c.in;
        rewriter.applyMetadataOnlyCondition(r.request, text);
        EXPECT_EQ(c.wanted, r.options.usesConfiguredSubjectArea);
        if (c.out)
            EXPECT_EQ(c.out, oneLine(text));
        else
            EXPECT_EQ(wideToUtf8(c.in), wideToUtf8(text));
    }
}

TEST(MetadataCondition, WhereKeywordOfTheSetting)
{
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"where (1=2)", "SELECT \"a\" FROM \"SA\".\"T\" WHERE (1=2)"},
        {L"WHERE (1=2)", "SELECT \"a\" FROM \"SA\".\"T\" WHERE (1=2)"},
    };
    for (const auto& c : cases) {
        Request r(1);
        std::wstring text = L"SELECT \"a\" FROM \"SA\".\"T\"";
        ParserQueryRewriter(1, settingsWith(L"", c.first)).applyMetadataOnlyCondition(r.request, text);
        EXPECT_EQ(c.second, oneLine(text)) << wideToUtf8(c.first);
    }
}

TEST(MetadataCondition, NameList)
{
    EXPECT_FALSE(ParserQueryRewriter::isNameNotInList(L"\"SA\"", L"x, sa"));
    EXPECT_TRUE(ParserQueryRewriter::isNameNotInList(L"\"SA\"", L"x, sales"));
    EXPECT_TRUE(ParserQueryRewriter::isNameNotInList(L"\"SA\"", L""));
    EXPECT_FALSE(ParserQueryRewriter::isNameNotInList(L"\"My Area\"", L"\"my area\""));
    EXPECT_TRUE(ParserQueryRewriter::isNameNotInList(L"\"ab c\"", L"a bc"));
}

// ---- Filter queries and counts ----

TEST(FilterQueries, CountOneAgainstCountStar)
{
    const std::pair<const wchar_t*, bool> cases[] = {
        {L"SELECT \"x\" FROM \"sa\"", true},
        {L"SELECT COUNT(*) FROM \"sa\"", false},
        {L"SELECT * FROM \"sa\"", false},
        {L"SELECT \"x\", COUNT(*) FROM \"sa\"", false},
        {L"SELECT \"x\", COUNT(1) FROM \"sa\"", true},
        {L"SELECT \"x\", \"y\", COUNT(1) FROM \"sa\"", false},
        {L"SELECT \"x\" FROM (SELECT \"x\" FROM \"sa\") \"d\"", false},
        {L"SELECT \"x\" FROM \"sa\" WHERE \"x\" = ?", false},
    };
    ParserQueryRewriter rewriter(1, settingsWith());
    for (const auto& c : cases)
        EXPECT_EQ(c.second, rewriter.isReportsFilterQueryUsingParser(c.first)) << wideToUtf8(c.first);
}

TEST(FilterQueries, NestedSubQueryCounts)
{
    struct Case {
        const wchar_t* in;
        std::vector<int32_t> counts;
        bool ok;
    };
    std::wstring deep = L"SELECT a FROM t";
    for (int i = 0; i < 70; ++i)
        deep = L"SELECT a FROM (" + deep + L") x";
    const Case cases[] = {
        {L"SELECT * FROM (SELECT a FROM (SELECT b FROM t) x) y JOIN (SELECT c FROM u) z ON 1=1", {2, 1}, true},
        {L"SELECT * FROM (", {1}, true},
        {L"SELECT * FROM () x FROM ()", {2}, true},
        {L"SELECT \"FROM (\" FROM t", {}, true},
        {deep.c_str(), std::vector<int32_t>(64, 1), false},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> counts;
        EXPECT_EQ(c.ok, ParserQueryRewriter::countNestedSubQueries(c.in, counts, 0)) << wideToUtf8(c.in).substr(0, 60);
        EXPECT_EQ(c.counts, counts) << wideToUtf8(c.in).substr(0, 60);
    }
}

// ---- Subject-area normalisation ----

TEST(SubjectArea, Normalisation)
{
    const TextCase cases[] = {
        {L"", nullptr},
        {L"SELECT COUNT(*) FROM \"SA\".\"Orders\" \"o\"", nullptr},
        {L"SELECT \"o\".\"Amount\", \"c\".\"Name\" FROM \"SA\".\"Orders\" \"o\", \"SA\".\"Customers\" \"c\" WHERE "
         L"\"o\".\"Id\" = \"c\".\"Id\"",
         "SELECT \"SA\".\"Orders\".\"Amount\", \"SA\".\"Customers\".\"Name\" FROM \"SA\" WHERE "
         "\"SA\".\"Orders\".\"Id\" = \"SA\".\"Customers\".\"Id\""},
        // Columns of other names compared: the client's own join, each table
        // read apart, the condition as written.
        {L"SELECT \"o\".\"Amount\", \"c\".\"Name\" FROM \"SA\".\"Orders\" \"o\", \"SA\".\"Customers\" \"c\" WHERE "
         L"\"o\".\"Cust\" = \"c\".\"Id\"",
         "SELECT \"o\".\"Amount\", \"c\".\"Name\" FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\", "
         "\"SA\".\"Orders\".\"Cust\" AS \"Cust\" FROM \"SA\" ) \"o\", (SELECT \"SA\".\"Customers\".\"Name\" AS "
         "\"Name\", "
         "\"SA\".\"Customers\".\"Id\" AS \"Id\" FROM \"SA\" ) \"c\" WHERE \"o\".\"Cust\" = \"c\".\"Id\""},
        // A plain alias qualifies the quoted references the same way.
        {L"SELECT o.\"Amount\" FROM \"SA\".\"Orders\" o", "SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
        // Two tables with no condition between them: their cross product,
        // kept as written (one read of "Bee" would lose it).
        {L"SELECT \"z\".\"a\", \"b\".\"c\" FROM \"Zed\" \"z\", \"Bee\" \"b\"", nullptr},
        // Two derived tables and no table: left alone (the inner blocks are
        // normalised on their own).
        {L"SELECT \"d\".\"x\", \"e\".\"y\" FROM (SELECT \"t\".\"x\" AS \"x\" FROM \"SA\".\"T\" \"t\") \"d\", (SELECT "
         L"\"u\".\"y\" AS \"y\" FROM \"SA\".\"U\" \"u\") \"e\"",
         "SELECT \"d\".\"x\", \"e\".\"y\" FROM ( SELECT \"SA\".\"T\".\"x\" AS \"x\" FROM \"SA\" ) \"d\", ( SELECT "
         "\"SA\".\"U\".\"y\" AS \"y\" FROM \"SA\" ) \"e\""},
        {L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" WHERE \"o\".\"x\" = ?", nullptr},
        // A joined table named only in the join itself: read from the subject
        // area, the block would read the other table alone (a customer once,
        // where the join gives a row per order), so the tables stay as written.
        {L"SELECT \"c\".\"Name\", COUNT(*) FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
         L"\"o\".\"Id\" = \"c\".\"Id\" GROUP BY \"c\".\"Name\"",
         nullptr},
        {L"SELECT \"c\".\"Name\" FROM \"SA\".\"Customers\" \"c\" INNER JOIN \"SA\".\"Orders\" \"o\" ON "
         L"(\"c\".\"Id\" = \"o\".\"Id\")",
         nullptr},
        // Named beside the join (a filter of its condition), it is read.
        {L"SELECT \"c\".\"Name\" FROM \"SA\".\"Customers\" \"c\" JOIN \"SA\".\"Orders\" \"o\" ON \"c\".\"Id\" = "
         L"\"o\".\"Id\" AND \"o\".\"Amount\" > 5",
         "SELECT \"SA\".\"Customers\".\"Name\" FROM \"SA\" WHERE (\"SA\".\"Orders\".\"Amount\" > 5)"},
    };
    SubjectAreaNormaliser normaliser(1);
    for (const TextCase& c : cases) {
        std::wstring text = c.in;
        normaliser.ModifySubjectAreaQuery(text);
        EXPECT_EQ(c.out ? std::string(c.out) : wideToUtf8(c.in), c.out ? oneLine(text) : wideToUtf8(text))
            << wideToUtf8(c.in);
        EXPECT_EQ(sqlliterals::missingLiterals(c.in, text), c.dropped ? c.dropped : "") << wideToUtf8(c.in);
    }
}

TEST(SubjectArea, TableJoinedWithDerivedTableIsMerged)
{
    std::wstring text = L"SELECT \"o\".\"Amount\", \"d\".\"Total\" FROM \"SA\".\"Orders\" \"o\", (SELECT "
                        L"\"c\".\"Total\" AS \"Total\" FROM \"SA\".\"Customers\" \"c\") \"d\"";
    SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text);
    EXPECT_EQ("SELECT \"o\".\"KS_C0\", \"d\".\"Total\" FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"KS_C0\" FROM "
              "\"SA\" ) \"o\", ( SELECT \"SA\".\"Customers\".\"Total\" AS \"Total\" FROM \"SA\" ) \"d\"",
              oneLine(text));

    // Two tables after the derived table: the second table's item goes, and
    // the first one's takes the merged derived table.
    text = L"SELECT \"d\".\"y\", \"o\".\"Amount\", \"c\".\"Name\" FROM (SELECT \"u\".\"y\" AS \"y\" FROM "
           L"\"SA\".\"U\" \"u\") \"d\", \"SA\".\"Orders\" \"o\", \"SA\".\"Customers\" \"c\"";
    SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text);
    EXPECT_EQ("SELECT \"d\".\"y\", \"o\".\"KS_C0\", \"o\".\"KS_C1\" FROM ( SELECT \"SA\".\"U\".\"y\" AS \"y\" FROM "
              "\"SA\" ) \"d\", (SELECT \"SA\".\"Orders\".\"Amount\" AS \"KS_C0\", \"SA\".\"Customers\".\"Name\" AS "
              "\"KS_C1\" FROM \"SA\" ) \"o\"",
              oneLine(text));
}

// The merged tables are one request to the server, one row per combination
// of the columns it names: a count of the block's rows is refused with the
// reason; a distinct count, which those combinations keep, is rewritten.
TEST(SubjectArea, ACountOfRowsBesideADerivedTableIsRefused)
{
    const wchar_t* const derived = L" (SELECT \"u\".\"Cust\" AS \"Cust\" FROM \"SA\".\"U\" \"u\") \"d\" ";
    const struct {
        const wchar_t* select;
        bool refused;
    } cases[] = {
        {L"SELECT \"c\".\"Name\", COUNT(*) AS \"N\"", true},
        {L"SELECT \"c\".\"Name\", count ( 1 )", true},
        {L"SELECT \"c\".\"Name\", COUNT(\"o\".\"Amount\") AS \"N\"", true},
        {L"SELECT \"c\".\"Name\", COUNT(DISTINCT \"o\".\"Amount\") AS \"N\"", false},
        {L"SELECT \"c\".\"Name\", SUM(\"o\".\"Amount\") AS \"S\"", false},
    };
    for (const auto& c : cases) {
        std::wstring text = std::wstring(c.select) +
                            L" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON \"o\".\"Cust\" = "
                            L"\"c\".\"Cust\" JOIN" +
                            derived + L"ON \"c\".\"Cust\" = \"d\".\"Cust\" GROUP BY \"c\".\"Name\"";
        if (c.refused)
            EXPECT_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text), rewrite::RefusedStatement)
                << wideToUtf8(c.select);
        else
            EXPECT_NO_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text)) << wideToUtf8(c.select);
    }
    // A HAVING that counts rows counts them too.
    std::wstring having = L"SELECT \"c\".\"Name\" FROM \"SA\".\"Orders\" \"o\", \"SA\".\"Customers\" \"c\"," +
                          std::wstring(derived) +
                          L"WHERE \"o\".\"Cust\" = \"c\".\"Cust\" GROUP BY \"c\".\"Name\" HAVING COUNT(*) > 1";
    EXPECT_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(having), rewrite::RefusedStatement);
}

// A derived table joined on a column that is unique in it (its one GROUP BY
// key, or the only column of a SELECT DISTINCT) and named nowhere else only
// filters the rows a count counts: it becomes an IN filter, and the block
// reads its one table from the subject area, where the server counts its own
// rows. A derived table that does more, or whose column is not known to be
// unique, leaves the count refused.
TEST(SubjectArea, ACountBesideADerivedTableThatOnlyFiltersIsAnInFilter)
{
    const std::wstring count =
        L"SELECT \"o\".\"Ship Mode\", COUNT(*) AS \"N\" FROM \"SA\".\"Orders\" \"o\" INNER JOIN ";
    const struct {
        const wchar_t* derived;
        const char* out; // nullptr: refused
    } cases[] = {
        // Tableau's top N: GROUP BY 1 and a row limit.
        {L"(SELECT \"o\".\"Cust\" AS \"Cust\", SUM(\"o\".\"Amount\") AS \"$__alias__0\" FROM \"SA\".\"Orders\" \"o\" "
         L"GROUP BY 1 ORDER BY 2 DESC FETCH FIRST 2 ROWS ONLY) \"t0\" ON (\"o\".\"Cust\" = \"t0\".\"Cust\")",
         "SELECT \"SA\".\"Orders\".\"Ship Mode\", COUNT(*) AS \"N\" FROM \"SA\" WHERE ( \"SA\".\"Orders\".\"Cust\" IN "
         "( "
         "SELECT \"t0\".\"Cust\" FROM ( SELECT \"SA\".\"Orders\".\"Cust\" AS \"Cust\", "
         "SUM(\"SA\".\"Orders\".\"Amount\") "
         "AS \"$__alias__0\" FROM \"SA\" GROUP BY 1 ORDER BY 2 DESC FETCH FIRST 2 ROWS ONLY ) \"t0\" ) ) GROUP BY "
         "\"SA\".\"Orders\".\"Ship Mode\""},
        // The key by its expression, by its alias, and DISTINCT.
        {L"(SELECT \"x\".\"Cust\" AS \"K\" FROM \"SA\".\"Customers\" \"x\" GROUP BY \"x\".\"Cust\") \"t\" ON "
         L"\"t\".\"K\" = \"o\".\"Cust\"",
         "SELECT \"SA\".\"Orders\".\"Ship Mode\", COUNT(*) AS \"N\" FROM \"SA\" WHERE ( \"SA\".\"Orders\".\"Cust\" IN "
         "( "
         "SELECT \"t\".\"K\" FROM ( SELECT \"SA\".\"Customers\".\"Cust\" AS \"K\" FROM \"SA\" GROUP BY "
         "\"SA\".\"Customers\".\"Cust\" ) \"t\" ) ) GROUP BY \"SA\".\"Orders\".\"Ship Mode\""},
        {L"(SELECT \"x\".\"Cust\" AS \"K\", MAX(\"x\".\"Name\") AS \"M\" FROM \"SA\".\"Customers\" \"x\" GROUP BY "
         L"\"K\") \"t\" ON \"t\".\"K\" = \"o\".\"Cust\"",
         "SELECT \"SA\".\"Orders\".\"Ship Mode\", COUNT(*) AS \"N\" FROM \"SA\" WHERE ( \"SA\".\"Orders\".\"Cust\" IN "
         "( "
         "SELECT \"t\".\"K\" FROM ( SELECT \"SA\".\"Customers\".\"Cust\" AS \"K\", MAX(\"SA\".\"Customers\".\"Name\") "
         "AS "
         "\"M\" FROM \"SA\" GROUP BY \"K\" ) \"t\" ) ) GROUP BY \"SA\".\"Orders\".\"Ship Mode\""},
        {L"(SELECT DISTINCT \"x\".\"Cust\" FROM \"SA\".\"Customers\" \"x\" WHERE \"x\".\"Region\" = 'East') \"t\" "
         L"ON \"o\".\"Cust\" = \"t\".\"Cust\"",
         "SELECT \"SA\".\"Orders\".\"Ship Mode\", COUNT(*) AS \"N\" FROM \"SA\" WHERE ( \"SA\".\"Orders\".\"Cust\" IN "
         "( "
         "SELECT \"t\".\"Cust\" FROM ( SELECT DISTINCT \"SA\".\"Customers\".\"Cust\" FROM \"SA\" WHERE "
         "\"SA\".\"Customers\".\"Region\" = 'East' ) \"t\" ) ) GROUP BY \"SA\".\"Orders\".\"Ship Mode\""},
        // Not known to be unique: no key, two keys, DISTINCT of two columns,
        // a set operation.
        {L"(SELECT \"x\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Customers\" \"x\") \"t\" ON \"o\".\"Cust\" = "
         L"\"t\".\"Cust\"",
         nullptr},
        {L"(SELECT \"x\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Customers\" \"x\" GROUP BY \"x\".\"Cust\", "
         L"\"x\".\"Name\") \"t\" ON \"o\".\"Cust\" = \"t\".\"Cust\"",
         nullptr},
        {L"(SELECT DISTINCT \"x\".\"Cust\", \"x\".\"Name\" FROM \"SA\".\"Customers\" \"x\") \"t\" ON \"o\".\"Cust\" "
         L"= \"t\".\"Cust\"",
         nullptr},
        {L"(SELECT \"x\".\"Cust\" FROM \"SA\".\"Customers\" \"x\" UNION SELECT \"y\".\"Cust\" FROM \"SA\".\"Orders\" "
         L"\"y\") \"t\" ON \"o\".\"Cust\" = \"t\".\"Cust\"",
         nullptr},
        // More than a filter: a second condition, an outer join.
        {L"(SELECT \"x\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Customers\" \"x\" GROUP BY 1) \"t\" ON \"o\".\"Cust\" = "
         L"\"t\".\"Cust\" AND \"o\".\"Amount\" > 100",
         nullptr},
    };
    for (const auto& c : cases) {
        std::wstring text = count + c.derived + L" GROUP BY \"o\".\"Ship Mode\"";
        SCOPED_TRACE(wideToUtf8(text));
        if (!c.out) {
            EXPECT_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text), rewrite::RefusedStatement);
            continue;
        }
        SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text);
        EXPECT_EQ(c.out, oneLine(text));
    }
    // The derived table named in the select list is more than a filter.
    std::wstring named = L"SELECT \"t\".\"Cust\", COUNT(*) AS \"N\" FROM \"SA\".\"Orders\" \"o\" INNER JOIN (SELECT "
                         L"\"x\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Customers\" \"x\" GROUP BY 1) \"t\" ON "
                         L"\"o\".\"Cust\" = \"t\".\"Cust\" GROUP BY \"t\".\"Cust\"";
    EXPECT_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(named), rewrite::RefusedStatement);
    std::wstring left = L"SELECT \"o\".\"Region\", COUNT(*) AS \"N\" FROM \"SA\".\"Orders\" \"o\" LEFT JOIN (SELECT "
                        L"\"x\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Customers\" \"x\" GROUP BY 1) \"t\" ON "
                        L"\"o\".\"Cust\" = \"t\".\"Cust\" GROUP BY \"o\".\"Region\"";
    EXPECT_THROW(SubjectAreaNormaliser(1).ModifySubjectAreaQuery(left), rewrite::RefusedStatement);
}

TEST(SubjectArea, AliasThatIsPartOfATableName)
{
    // The alias r occurs inside "Orders" and "Order": only the names it
    // qualifies go into the merged select.
    std::wstring text = L"SELECT r.\"Amount\", \"d\".\"Order\" FROM \"SA\".\"Orders\" r, (SELECT \"u\".\"Order\" AS "
                        L"\"Order\" FROM \"SA\".\"U\" \"u\") \"d\"";
    SubjectAreaNormaliser(1).ModifySubjectAreaQuery(text);
    EXPECT_EQ("SELECT \"r\".\"KS_C0\", \"d\".\"Order\" FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"KS_C0\" FROM "
              "\"SA\" ) r, "
              "( SELECT \"SA\".\"U\".\"Order\" AS \"Order\" FROM \"SA\" ) \"d\"",
              oneLine(text));
}

TEST(SubjectArea, NormalizeQueryOnlyForPowerBiAndQlik)
{
    struct Counting : SubjectAreaNormaliser {
        using SubjectAreaNormaliser::SubjectAreaNormaliser;
        int calls = 0;
        void NormalizeQuery(kssqlparser::CSqlQueryMain&) override { ++calls; }
    };
    for (int family = 1; family <= 4; ++family) {
        Counting normaliser(family);
        std::wstring text = L"SELECT \"o\".\"a\" FROM \"SA\".\"T\" \"o\"";
        normaliser.ModifySubjectAreaQuery(text);
        EXPECT_EQ(family == 2 || family == 3 ? 1 : 0, normaliser.calls) << family;
    }
}

// ---- Numeric columns ----

TEST(NumericColumns, WrappedInConvert)
{
    std::wstring text = L"SELECT \"T\".\"A\" AS \"A\", \"T\".\"B\" AS \"B\" FROM \"SA\".\"T\" \"T\"";
    EXPECT_EQ(0, ParserQueryRewriter::wrapNumericColumns(text, {L"\"B\""}));
    EXPECT_EQ("SELECT \"T\".\"A\" AS \"A\", { fn convert(\"T\".\"B\", SQL_DOUBLE) } AS \"B\" FROM \"SA\".\"T\" \"T\"",
              oneLine(text));
    // Sent again (the GROUP BY retry): wrapped once only.
    const std::wstring once = text;
    ParserQueryRewriter::wrapNumericColumns(text, {L"\"B\""});
    EXPECT_EQ(once, text);
    std::wstring unparsed = L"SELECT \"T\".\"B\" AS \"B\" FROM \"SA\".\"T\" \"T\" WHERE \"B\" = ?";
    const std::wstring before = unparsed;
    EXPECT_EQ(-1, ParserQueryRewriter::wrapNumericColumns(unparsed, {L"\"B\""}));
    EXPECT_EQ(before, unparsed);
}

// ---- The generic pipeline ----

struct FakeCatalog : TableMetadataLookup, SubjectAreaQueryRewrite {
    bool known = true;
    std::vector<std::wstring> seen;
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override
    {
        seen.push_back(text);
        record.tablesLoaded = known;
    }
    Result<bool> handleSelectStar(const std::wstring&) override { return Result<bool>::success(false); }
};

TEST(ParserPipeline, SubQueriesRewrittenInPlace)
{
    Request r(2);
    FakeCatalog catalog;
    ParserQueryRewriter rewriter(1, settingsWith(), 0, &catalog, &catalog);
    std::wstring text = L"SELECT \"d\".\"x\" FROM (SELECT TOP 3 \"t\".\"x\" AS \"x\" FROM \"SA\".\"T\" \"t\" ORDER BY "
                        L"\"x\") \"d\" WHERE \"d\".\"x\" = ')' LIMIT 7";
    EXPECT_EQ(0, rewriter.ModifyQueryUsingParser(r.request, text));
    // The derived table keeps its order with its limit.
    EXPECT_EQ(
        "SELECT \"d\".\"x\" FROM ( SELECT \"t\".\"x\" AS \"x\" FROM \"SA\".\"T\" \"t\" ORDER BY \"x\" FETCH FIRST 3 "
        "ROWS ONLY ) "
        "\"d\" WHERE \"d\".\"x\" = ')'",
        oneLine(text));
    // The outer block, rewritten last, gives the statement its row limit.
    EXPECT_EQ(7u, rewriter.maxRows());

    // A derived table's TOP stays in its own FETCH FIRST: the joined result
    // gets no row limit from it.
    Request joined(2);
    ParserQueryRewriter tableau(1, settingsWith(), 0, &catalog, &catalog);
    text = L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" INNER JOIN (SELECT TOP 5 \"o\".\"c\" AS \"c\" FROM "
           L"\"SA\".\"O\" \"o\") \"t0\" ON (\"o\".\"c\" = \"t0\".\"c\")";
    EXPECT_EQ(0, tableau.ModifyQueryUsingParser(joined.request, text));
    EXPECT_NE(std::string::npos, oneLine(text).find("FETCH FIRST 5 ROWS ONLY ) \"t0\"")) << oneLine(text);
    EXPECT_EQ(0u, tableau.maxRows());
}

TEST(ParserPipeline, FailuresAndProbes)
{
    {
        // A probe inside a sub-query: nothing to send, no diagnostic.
        Request r(1);
        std::wstring text = L"SELECT * FROM (SELECT \"SUBCOL\" AS \"COL\" FROM t) x";
        EXPECT_EQ(-1, ParserQueryRewriter(4, settingsWith()).ModifyQueryUsingParser(r.request, text));
        EXPECT_EQ(1, r.options.ignored);
    }
    {
        // Unknown subject area.
        Request r(1);
        FakeCatalog catalog;
        catalog.known = false;
        std::wstring text = L"SELECT \"a\" FROM \"Nowhere\".\"T\"";
        EXPECT_EQ(-1, ParserQueryRewriter(4, settingsWith(), 0, &catalog).ModifyQueryUsingParser(r.request, text));
        EXPECT_EQ(0, r.options.ignored);
    }
    {
        // Sub-queries nested deeper than the splitter goes.
        Request r(2);
        std::wstring text = L"SELECT a FROM t";
        for (int i = 0; i < 70; ++i)
            text = L"SELECT a FROM (" + text + L") x";
        const std::wstring before = text;
        EXPECT_EQ(-1, ParserQueryRewriter(4, settingsWith()).ProcessQueryUsingParser(r.request, text, -1));
        EXPECT_EQ(before, text);
    }
    {
        // The splitter's marks in client text are refused.
        Request r(2);
        std::wstring text = L"SELECT a FROM t WHERE b = '\uFDD0"
                            L"0\uFDD1'";
        EXPECT_EQ(-1, ParserQueryRewriter(4, settingsWith()).ProcessQueryUsingParser(r.request, text, -1));
    }
}

TEST(ParserPipeline, SchemaRequestOfAJoinIsNormalisedWithCondition)
{
    Request r(1);
    FakeCatalog catalog;
    SubjectAreaNormaliser normaliser(1);
    ParserQueryRewriter rewriter(1, settingsWith(), 0, &catalog, &normaliser);
    std::wstring text = L"SELECT \"o\".\"Amount\" AS \"Amount\", \"c\".\"Name\" AS \"Name\" FROM \"SA\".\"Orders\" "
                        L"\"o\" INNER JOIN \"SA\".\"Customers\" \"c\" ON (\"o\".\"Cust\" = \"c\".\"Cust\")";
    EXPECT_EQ(0, rewriter.ModifyQueryUsingParser(r.request, text));
    EXPECT_EQ("SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\", \"SA\".\"Customers\".\"Name\" AS \"Name\" FROM "
              "\"SA\" WHERE ( 1 = 2 )",
              oneLine(text));
}

TEST(ParserPipeline, ReportSplitterRewritesLeavesThenTheWhole)
{
    std::vector<std::pair<std::string, bool>> seen;
    auto leaf = [&](std::wstring& text, bool condition) {
        seen.emplace_back(oneLine(text), condition);
        text += L" /*r*/";
        return 0;
    };
    ParserQueryRewriter rewriter(4, settingsWith());
    std::wstring text = L"SELECT a FROM (SELECT b FROM (SELECT c FROM t) x) y";
    EXPECT_EQ(0, rewriter.SplitSubQueryUsingParser(0, text, false, leaf));
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(std::make_pair(std::string("SELECT c FROM t"), true), seen[0]);
    EXPECT_EQ(std::make_pair(std::string("SELECT b FROM (SELECT c FROM t /*r*/) x"), true), seen[1]);
    EXPECT_FALSE(seen[2].second);
    EXPECT_EQ("SELECT a FROM (SELECT b FROM (SELECT c FROM t /*r*/) x /*r*/) y /*r*/", oneLine(text));
}

} // namespace

TEST(ParserPipeline, TopInsideAWhereSubQueryStaysInsideIt)
{
    // The sub-query's TOP limits the IN list only, never the statement's rows.
    Request r(2);
    FakeCatalog catalog;
    ParserQueryRewriter rewriter(1, settingsWith(), 0, &catalog, &catalog);
    std::wstring text = L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN (SELECT TOP 5 "
                        L"\"p\".\"c\" AS \"c\" FROM \"SA\".\"P\" \"p\")";
    ASSERT_EQ(0, rewriter.ModifyQueryUsingParser(r.request, text));
    EXPECT_EQ("SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN ( SELECT \"p\".\"c\" AS \"c\" "
              "FROM \"SA\".\"P\" \"p\" FETCH FIRST 5 ROWS ONLY )",
              oneLine(text));
    EXPECT_EQ(0u, rewriter.maxRows());
}

namespace
{

// A sub-query of a WHERE (IN, NOT IN, a comparison), a HAVING or a select
// list reads the subject area as the statement does, at any depth, under its
// own names (an alias the outer block uses too names the sub-query's own
// table there). A correlated one keeps every table as written.
TEST(ParserClauses, SubQueriesOfEveryClauseReadTheSubjectArea)
{
    expectRewrites(
        [](std::wstring& text) { SubjectAreaNormaliser(0).ModifySubjectAreaQuery(text); },
        {
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'x'))",
             R"(SELECT "SA"."Orders"."Amount" FROM "SA" WHERE "SA"."Orders"."Cust" IN ( SELECT "SA"."Customers"."Cust" FROM "SA" WHERE "SA"."Customers"."Region" = 'x' ))"},
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "o"."Cust" FROM "SA"."Customers" "o" WHERE "o"."Region" = 'x'))",
             R"(SELECT "SA"."Orders"."Amount" FROM "SA" WHERE "SA"."Orders"."Cust" IN ( SELECT "SA"."Customers"."Cust" FROM "SA" WHERE "SA"."Customers"."Region" = 'x' ))"},
            {LR"(SELECT "o"."Amount", (SELECT MAX("c"."Cust") FROM "SA"."Customers" "c") AS "M" FROM "SA"."Orders" "o")",
             R"(SELECT "SA"."Orders"."Amount", ( SELECT MAX("SA"."Customers"."Cust") FROM "SA" ) AS "M" FROM "SA")"},
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Amount" > (SELECT AVG("x"."Amount") FROM "SA"."Orders" "x"))",
             R"(SELECT "SA"."Orders"."Amount" FROM "SA" WHERE "SA"."Orders"."Amount" > ( SELECT AVG("SA"."Orders"."Amount") FROM "SA" ))"},
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Cust" IN (SELECT "d"."Cust" FROM "SA"."Orders" "d" WHERE "d"."Amount" > 5)))",
             R"(SELECT "SA"."Orders"."Amount" FROM "SA" WHERE "SA"."Orders"."Cust" IN ( SELECT "SA"."Customers"."Cust" FROM "SA" WHERE "SA"."Customers"."Cust" IN ( SELECT "SA"."Orders"."Cust" FROM "SA" WHERE "SA"."Orders"."Amount" > 5 ) ))"},
            {LR"(SELECT "o"."Region", SUM("o"."Amount") FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING SUM("o"."Amount") > (SELECT AVG("x"."Amount") FROM "SA"."Orders" "x"))",
             R"(SELECT "SA"."Orders"."Region", SUM("SA"."Orders"."Amount") FROM "SA" GROUP BY "SA"."Orders"."Region" HAVING SUM("SA"."Orders"."Amount") > ( SELECT AVG("SA"."Orders"."Amount") FROM "SA" ))"},
            // Correlated: the outer row's column stays the outer row's.
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Amount" > (SELECT AVG("x"."Amount") FROM "SA"."Orders" "x" WHERE "x"."Cust" = "o"."Cust"))",
             nullptr},
            {LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = "o"."Region"))",
             nullptr},
        });
}

} // namespace
