// The Power BI and Qlik text pipeline: client SQL in, logical SQL and request
// state out, rule family by rule family, with the catalog steps faked.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "statement/PowerBINormaliser.h"
#include "statement/PowerBIRegexRewriter.h"
#include "statement/SubQueryFlattening.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Outcome {
    int rc = 0;
    std::wstring text;
    int kind = 0;
    QueryOptions options;
    uint64_t maxRows = 0;
    bool useParser = false;
};

enum class Step { Block, ModifyQuery };

Outcome run(Step step, const std::wstring& sql, int kind)
{
    Outcome out;
    ResultSet rs;
    QueryRequest request;
    request.kind = kind;
    request.options = &out.options;
    request.resultSet = &rs;
    out.text = sql;
    PowerBIRegexRewriter rewriter(2, ParserRewriteSettings{}, 0);
    out.rc = step == Step::Block ? rewriter.ModifySqlQuery_PowerBI(request, out.text)
                                 : rewriter.modifyQuery(request, out.text);
    out.kind = request.kind;
    out.maxRows = rewriter.maxRows();
    return out;
}

struct Case {
    const char* name;
    Step step;
    int kind;
    const wchar_t* sql;
    const wchar_t* expected; // null: unchanged
    int rc;
    int kindAfter;
    int ksidReplaced;
    int ignored;
    uint64_t maxRows;
};

// Columns: name, step, kind in | client SQL | SQL sent | rc, kind out, ksidReplaced, ignored, row limit.
const Case kCases[] = {
    // Probes are not sent; only the exact text "SELECT 1" and the probe phrases
    // as the statement's own words count.
    {"probe_select_1", Step::Block, 1, L"SELECT 1", nullptr, -1, 1, 0, 1, 0},
    {"select_1_from_is_no_probe", Step::Block, 0, L"SELECT 1 FROM \"S\".\"T\"", nullptr, 0, 0, 0, 0, 0},
    {"probe_temp_table", Step::Block, 1, L"CREATE LOCAL TEMPORARY TABLE \"x\" (\"a\" INTEGER)", nullptr, -1, 1, 0, 1,
     0},
    {"probe_phrase_in_literal", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" = 'AS \"SUBQUERY\"'",
     nullptr, 0, 0, 0, 0, 0},
    // SUM(1) AS "COL" asks for the schema.
    {"sum_1_as_col", Step::Block, 0, L"SELECT SUM(1) AS \"COL\" FROM \"S\".\"T\"",
     L"SELECT * FROM \"S\".\"T\" WHERE (1=2)", 0, 1, 0, 0, 0},
    // TOP: SELECT TOP n sets the row limit (clamped), any other TOP n goes.
    {"select_top", Step::ModifyQuery, 0, L"select top 7 \"a\" from \"S\".\"T\"", L"select  \"a\" from \"S\".\"T\"", 0,
     0, 0, 0, 7},
    {"select_top_past_32_bits", Step::ModifyQuery, 0, L"SELECT TOP 99999999999 \"a\" FROM \"S\".\"T\"",
     L"select  \"a\" FROM \"S\".\"T\"", 0, 0, 0, 0, 2147483647},
    {"top_further_on", Step::Block, 0,
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" IN (SELECT TOP 5 \"b\" FROM \"S\".\"P\")",
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" IN (SELECT  \"b\" FROM \"S\".\"P\")", 0, 0, 0, 0, 0},
    {"top_in_name_and_literal", Step::Block, 0, L"SELECT \"TOP 5\" FROM \"S\".\"T\" WHERE \"s\" = 'TOP 5'", nullptr, 0,
     0, 0, 0, 0},
    // KSCOL_DONOT_USE.
    {"dummy_column", Step::ModifyQuery, 0,
     L"SELECT \"S\".\"T\".\"KSCOL_DONOT_USE\" AS \"x\", \"KSCOL_DONOT_USE\" FROM \"S\".\"T\"",
     L"SELECT 1 AS \"x\", 1 FROM \"S\".\"T\"", 0, 0, 1, 0, 0},
    // KSID joins: an ON condition that only equates two KSID columns goes.
    {"ksid_join", Step::Block, 0,
     L"SELECT \"a\" FROM \"S\".\"O\" AS \"o\" INNER JOIN \"S\".\"P\" AS \"p\" ON (\"o\".\"KSID\" = \"p\".\"KSID\")",
     L"SELECT \"a\" FROM \"S\".\"O\" AS \"o\" INNER JOIN \"S\".\"P\" AS \"p\"", 0, 0, 1, 0, 0},
    {"ksid_join_with_other_term", Step::Block, 0,
     L"SELECT \"a\" FROM \"S\".\"O\" AS \"o\" INNER JOIN \"S\".\"P\" AS \"p\" ON (\"o\".\"KSID\" = \"p\".\"KSID\" AND "
     L"\"o\".\"k\" = \"p\".\"k\")",
     nullptr, 0, 0, 1, 0, 0},
    // LIMIT goes, its count becoming the statement's row limit (in any
    // letter case); the word inside names and literals stays.
    {"limit", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" LIMIT 10", L"SELECT \"a\" FROM \"S\".\"T\"  ", 0, 0, 0, 0,
     10},
    {"lower_case_limit", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" limit 6", L"SELECT \"a\" FROM \"S\".\"T\"  ",
     0, 0, 0, 0, 6},
    {"limit_in_name_and_literal", Step::Block, 0, L"SELECT \"CREDIT_LIMIT\" FROM \"S\".\"T\" WHERE \"c\" = 'LIMIT 5'",
     nullptr, 0, 0, 0, 0, 0},
    // HAVING: the COUNT > 0 probe goes, a real HAVING COUNT filter stays.
    {"having_count_probe", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" HAVING COUNT(1) > 0",
     L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" ", 0, 0, 1, 0, 0},
    {"having_count_probe_parenthesised", Step::Block, 0,
     L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" HAVING ( COUNT(1) > 0 )",
     L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" ", 0, 0, 1, 0, 0},
    {"having_count_filter", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" HAVING COUNT(1) > 5",
     L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\" HAVING COUNT(1) > 5", 0, 0, 1, 0, 0},
    // CURRENT_* functions.
    {"current_functions", Step::Block, 0,
     L"SELECT CURRENT_DATE( ), CURRENT_TIME(), CURRENT_TIMESTAMP() FROM \"S\".\"T\" WHERE \"d\" <> 'x CURRENT_DATE()'",
     L"SELECT CURDATE(), CURTIME(), NOW() FROM \"S\".\"T\" WHERE \"d\" <> 'x CURRENT_DATE()'", 0, 0, 0, 0, 0},
    // GROUP BY: in a text without a comma, one that only repeats the select
    // item goes, one that groups an aggregate by another column stays;
    // ordinals named.
    {"group_by_without_comma", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\"",
     L"SELECT \"a\" FROM \"S\".\"T\"", 0, 0, 1, 0, 0},
    {"group_by_without_comma_keeps_the_grain", Step::Block, 0,
     L"SELECT SUM(\"x\") AS \"t\" FROM \"S\".\"T\" GROUP BY \"r\"",
     L"SELECT SUM(\"x\") AS \"t\" FROM \"S\".\"T\" GROUP BY \"r\"", 0, 0, 1, 0, 0},
    {"group_by_ordinals", Step::Block, 0, L"SELECT \"a\", \"b\" FROM \"S\".\"T\" GROUP BY 1, 2",
     L"SELECT \"a\", \"b\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\"", 0, 0, 1, 0, 0},
    // The outermost ORDER BY stays: by the select items' positions, or as
    // written when it orders by something the select list does not give.
    {"order_by", Step::ModifyQuery, 0, L"SELECT \"a\" FROM \"S\".\"T\" ORDER BY \"a\" DESC, {fn UCASE(\"b\")}, 2",
     nullptr, 0, 0, 0, 0, 0},
    {"order_by_positions", Step::ModifyQuery, 0, L"SELECT \"a\", \"b\" FROM \"S\".\"T\" ORDER BY \"b\" DESC, \"a\"",
     L"SELECT \"a\", \"b\" FROM \"S\".\"T\" ORDER BY 2 DESC, 1", 0, 0, 0, 0, 0},
    // The metadata-only condition of an execute request: (1=2) AND (existing).
    {"where_1_2_with_where", Step::Block, 1, L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" = 1 OR \"c\" = 2",
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) AND (\"b\" = 1 OR \"c\" = 2)", 0, 1, 0, 0, 0},
    {"where_1_2_before_group_by", Step::Block, 1, L"SELECT \"a\", \"b\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\"",
     L"SELECT \"a\", \"b\" FROM \"S\".\"T\"  WHERE (1=2) GROUP BY \"a\", \"b\"", 0, 1, 1, 0, 0},
    {"where_1_2_before_order_by", Step::Block, 1, L"SELECT \"a\", \"b\" FROM \"S\".\"T\" ORDER BY \"a\"",
     L"SELECT \"a\", \"b\" FROM \"S\".\"T\"  WHERE (1=2) ORDER BY \"a\"", 0, 1, 0, 0, 0},
    {"where_1_2_appended", Step::Block, 1, L"SELECT \"a\" FROM \"S\".\"T\"",
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2)", 0, 1, 0, 0, 0},
    {"where_1_2_where_in_literal", Step::Block, 1, L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" = 'x where y'",
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) AND (\"b\" = 'x where y')", 0, 1, 0, 0, 0},
    {"block_read_without_1_2", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\"", nullptr, 0, 0, 0, 0, 0},
    {"sql_execute_without_1_2", Step::Block, 3, L"SELECT \"a\" FROM \"S\".\"T\"", nullptr, 0, 3, 0, 0, 0},
    {"quoted_alias_skips_ksid", Step::Block, 0, L"SELECT \"a\" AS \"x\" FROM \"S\".\"T\"", nullptr, 0, 0, 1, 0, 0},
};

class PowerBIRulesTest : public testing::TestWithParam<Case>
{
};

TEST_P(PowerBIRulesTest, ClientTextGivesTheTextSentAndTheRequestKind)
{
    const Case& c = GetParam();
    const Outcome out = run(c.step, c.sql, c.kind);
    EXPECT_EQ(out.text, c.expected ? std::wstring(c.expected) : std::wstring(c.sql));
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_EQ(out.kind, c.kindAfter);
    EXPECT_EQ(out.options.ksidReplaced, c.ksidReplaced);
    EXPECT_EQ(out.options.ignored, c.ignored);
    EXPECT_EQ(out.maxRows, c.maxRows);
    if (std::string(c.name) == "dummy_column") {
        EXPECT_EQ(out.options.reportsMetadataCondition, 1) << "dummyColumnReplaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, PowerBIRulesTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sub-query flattening.

struct FlattenCase {
    const char* name;
    const wchar_t* sql;
    const wchar_t* expected; // null: unchanged
};

const FlattenCase kFlattenCases[] = {
    // Two levels: the table replaces the sub-query, the level's condition
    // is qualified with it.
    {"two_levels",
     L"select \"Region\" as \"C1\" from ( select \"Region\", \"Amount\" from \"Sales\".\"Orders\" as \"$Table\" where "
     L"\"Amount\" > 10 ) as \"_\" where \"C1\" = 'x'",
     L"select \"Sales\".\"Orders\".\"Region\" as \"C1\"  from \"Sales\".\"Orders\"  where (  "
     L"\"Sales\".\"Orders\".\"Amount\" > 10) AND (  \"C1\" = 'x' )"},
    // Three levels: the level conditions joined in level order, the first
    // keeping its opening.
    {"three_levels",
     L"select \"C1\" from ( select \"Region\" as \"C1\" from ( select \"Region\" from ( select \"Region\" from "
     L"\"Sales\".\"Orders\" as \"$Table\" where \"Region\" = 'a' ) as \"_\" where \"Region\" <> 'b' ) as \"_\" ) as "
     L"\"ITBL\"",
     L"select \"C1\" from ( select \"Sales\".\"Orders\".\"Region\" as \"C1\"  from \"Sales\".\"Orders\"   where (  "
     L"\"Sales\".\"Orders\".\"Region\" <> 'b') AND (  \"Sales\".\"Orders\".\"Region\" = 'a')) as \"ITBL\""},
    // The "C<n>" wrapper keeps its select list around the flattened query.
    {"c_wrapper",
     L"select \"C1\" from ( select \"Region\" as \"C1\" from ( select \"Region\", \"Amount\" from "
     L"\"Sales\".\"Orders\" as \"$Table\" where \"Amount\" > 10 ) as \"_\" ) as \"ITBL\"",
     L"select \"C1\" from ( select \"Sales\".\"Orders\".\"Region\" as \"C1\"  from \"Sales\".\"Orders\"   where (  "
     L"\"Sales\".\"Orders\".\"Amount\" > 10)) as \"ITBL\""},
    // WHERE merging: the query's own WHERE is wrapped and kept.
    {"own_where_wrapped",
     L"select \"C1\" from ( select \"Region\" as \"C1\", \"Amount\" as \"C2\" from ( select \"Region\", \"Amount\" "
     L"from \"Sales\".\"Orders\" as \"$Table\" ) as \"_\" where \"C2\" > 10 ) as \"ITBL\"",
     L"select \"C1\" from ( select \"Sales\".\"Orders\".\"Region\" as \"C1\", \"Sales\".\"Orders\".\"Amount\" as "
     L"\"C2\"  from \"Sales\".\"Orders\"  where (  \"C2\" > 10  )) as \"ITBL\""},
    // A join level: JOIN table first, no blank after the comma.
    {"join_level",
     L"select \"OTBL\".\"a\" as \"C1\" from ( select \"_\".\"a\" from ( select \"$Outer\".\"a\", \"$Inner\".\"b\" "
     L"from \"Sales\".\"Orders\" as \"$Outer\" inner join \"Sales\".\"Items\" as \"$Inner\" on (\"$Outer\".\"k\" = "
     L"\"$Inner\".\"k\") ) as \"_\" ) as \"OTBL\"",
     L"select \"OTBL\".\"a\" as \"C1\"  from \"Sales\".\"Items\",\"Sales\".\"Orders\""},
    // What is not flattened stays whole: the KSID count, a sub-query without
    // an alias, a chain without a quoted table.
    {"ksid_count",
     L"select { fn convert(count(distinct(\"KSID\")), SQL_DOUBLE) } as \"C1\" from ( select \"KSID\" from \"S\".\"T\" "
     L") as \"ITBL\"",
     nullptr},
    {"sub_query_without_alias", L"select count(*) from ( select \"a\" from \"S\".\"T\" )", nullptr},
    {"no_quoted_table", L"select a from ( select a from t ) as \"x\"", nullptr},
};

class FlatteningTest : public testing::TestWithParam<FlattenCase>
{
};

TEST_P(FlatteningTest, NestedShapeBecomesOneQuery)
{
    const FlattenCase& c = GetParam();
    std::wstring text = c.sql;
    powerbi::modifyQueryWithOutParser(text);
    EXPECT_EQ(text, c.expected ? std::wstring(c.expected) : std::wstring(c.sql));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlatteningTest, testing::ValuesIn(kFlattenCases),
                         [](const testing::TestParamInfo<FlattenCase>& info) { return std::string(info.param.name); });

TEST(Flattening, CNamesInALevelConditionResolveToTheirColumns)
{
    powerbi::SubQueryLevelList levels(1);
    levels[0].joinTable = L"\"S\".\"I\"";
    levels[0].joinColumns = {{L"\"qty\"", L"\"C2\""}};
    std::wstring condition = L"  where (\"C2\" > 5)";
    // The text defines "C2" itself: it stays there, the condition is resolved.
    std::wstring text = L"select \"x\" as \"C2\" from \"S\".\"I\"";
    powerbi::resolveCColumns(text, condition, levels);
    EXPECT_EQ(condition, L"  where (\"S\".\"I\".\"<<ModifiedColumn>>qty\" > 5)");
    EXPECT_EQ(text, L"select \"x\" as \"C2\" from \"S\".\"I\"");
    // A text that only uses it gets it replaced too.
    levels[0].joinColumns = {{L"\"qty\"", L"\"C2\""}};
    condition = L"  where (\"C2\" > 5)";
    text = L"select \"C2\" from \"S\".\"I\"";
    powerbi::resolveCColumns(text, condition, levels);
    EXPECT_EQ(text, L"select \"S\".\"I\".\"<<ModifiedColumn>>qty\" from \"S\".\"I\"");
}

struct CutCase {
    const wchar_t* text;
    const wchar_t* cut;
    const wchar_t* left;
};

TEST(Flattening, CutFromSubQuery)
{
    const CutCase cases[] = {
        {L"select \"a\" from ( select \"b\" from \"S\".\"T\" where \"x\" = ')' ) as \"_\"",
         L"select \"b\" from \"S\".\"T\" where \"x\" = ')' ", L"select \"a\" from ( ) as \"_\""},
        {L"select \"a\" from ( select \"b)\" from \"S\".\"T\") as \"_\"", L"select \"b)\" from \"S\".\"T\"",
         L"select \"a\" from ( ) as \"_\""},
        {L"select \"a\" from \"S\".\"T\"", L"", L"select \"a\" from \"S\".\"T\""},
        {L"select \"x from (\" from \"S\".\"T\"", L"", L"select \"x from (\" from \"S\".\"T\""},
        {L"select \"a\" from ( select \")(\" from \"S\".\"T\"", L"select \")(\" from \"S\".\"T\"",
         L"select \"a\" from ( "},
    };
    for (const CutCase& c : cases) {
        std::wstring text = c.text;
        EXPECT_EQ(powerbi::cutFromSubQuery(text), c.cut) << wideToUtf8(c.text);
        EXPECT_EQ(text, c.left) << wideToUtf8(c.text);
    }
}

// ---------------------------------------------------------------------------
// Counts.

TEST(PowerBICounts, DistinctKsidCountAndCountColumn)
{
    const struct {
        const wchar_t* sql;
        const wchar_t* expected;
        bool countColumn; // modifyCountColumn, else modifyQueryforCount
    } cases[] = {
        {L"select { fn convert(count(distinct(\"KSID\")), SQL_DOUBLE) } as \"C1\" from ( select \"KSID\", case when "
         L"\"KSID\" is null then 1 else 0 end as \"n\" from \"Sales\".\"Orders\" ) as \"ITBL\"",
         L"select 10 as \"C1\", 10 as \"C2\"  from \"Sales\".\"Orders\"", false},
        // Without the null test it is a real count.
        {L"select { fn convert(count(distinct(\"KSID\")), SQL_DOUBLE) } as \"C1\" from ( select \"KSID\" from "
         L"\"Sales\".\"Orders\" ) as \"ITBL\"",
         nullptr, false},
        // count(1) counts the rows of each group, those whose "Region" is NULL too.
        {L"select \"Region\", count(1) as \"cnt\" from \"Sales\".\"Orders\"", nullptr, true},
        {L"select count(1) as \"cnt\" from \"Sales\".\"Orders\"", nullptr, true},
    };
    for (const auto& c : cases) {
        std::wstring text = c.sql;
        if (c.countColumn)
            PowerBIRegexRewriter::replaceCountColumn(text);
        else
            PowerBIRegexRewriter::modifyQueryforCount(text);
        EXPECT_EQ(text, c.expected ? std::wstring(c.expected) : std::wstring(c.sql));
    }
}

// ---------------------------------------------------------------------------
// The whole pipeline with a fake catalog.

struct FakeCatalog : TableMetadataLookup, SubjectAreaQueryRewrite {
    bool numericReport = false;
    int selectStar = -1;
    std::vector<std::string> calls;
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& record) override
    {
        calls.push_back("GetTableMetaData");
        if (numericReport)
            record = makeReportRecord(L"SELECT 0 s_0, SUM(\"F\".\"Amount\") s_1 FROM \"S\"", {{L"Amount", 1}});
        record.flag3 = numericReport;
    }
    int handleSelectStar(const std::wstring&) override
    {
        calls.push_back("handleSelectStar");
        return selectStar;
    }
    void ModifySubjectAreaQuery(std::wstring&) override { calls.push_back("ModifySubjectAreaQuery"); }
};

Outcome pipeline(const std::wstring& sql, int kind, FakeCatalog& catalog, int family = 2)
{
    Outcome out;
    ResultSet rs;
    QueryRequest request;
    request.kind = kind;
    request.options = &out.options;
    request.resultSet = &rs;
    out.text = sql;
    PowerBIRegexRewriter rewriter(family, ParserRewriteSettings{}, 0, &catalog, &catalog);
    out.rc = rewriter.ModifyQueryUsingRegex(request, out.text);
    out.kind = request.kind;
    out.useParser = request.useParser;
    return out;
}

TEST(PowerBIPipeline, DateEscapesGetMidnightAndTheCatalogStepsRun)
{
    FakeCatalog catalog;
    const Outcome out = pipeline(L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"d\" = {ts '2020-01-02'} AND \"e\" = {TS "
                                 L"'2020-01-02 10:00:00'} AND \"f\" = {Ts '2021-12-31'}",
                                 0, catalog);
    EXPECT_EQ(out.rc, 0);
    EXPECT_NE(out.text.find(L"{ts '2020-01-02 00:00:00' }"), std::wstring::npos) << wideToUtf8(out.text);
    EXPECT_NE(out.text.find(L"{TS '2020-01-02 10:00:00' }"), std::wstring::npos) << wideToUtf8(out.text);
    EXPECT_NE(out.text.find(L"{Ts '2021-12-31 00:00:00' }"), std::wstring::npos) << wideToUtf8(out.text);
    // Only a bare SELECT * is answered from the catalog.
    EXPECT_EQ(catalog.calls, (std::vector<std::string>{"GetTableMetaData", "ModifySubjectAreaQuery"}));
    EXPECT_EQ(out.options.skipSend, 0);
}

TEST(PowerBIPipeline, ProbesSelectStarAndNumericReports)
{
    FakeCatalog catalog;
    Outcome out = pipeline(L"SELECT 1", 1, catalog);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.options.ignored, 1);
    EXPECT_TRUE(catalog.calls.empty());

    catalog.selectStar = 0;
    out = pipeline(L"SELECT * FROM \"S\".\"T\"", 1, catalog);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.options.skipSend, 1) << "answered from the catalog, nothing sent: " << wideToUtf8(out.text);

    // A report with a numeric column: the report as a derived table under
    // the client's name for it (its numeric column read as a double when the
    // rows are asked for), on this route.
    catalog.numericReport = true;
    out = pipeline(L"SELECT \"Amount\" FROM \"/shared/R\".\"R\"", 1, catalog);
    EXPECT_EQ(out.rc, 0);
    EXPECT_FALSE(out.useParser);
    EXPECT_EQ(out.options.reportsQuery, 1);
    EXPECT_NE(out.text.find(L"SELECT s_1 AS \"Amount\" FROM (SELECT 0 s_0"), std::wstring::npos)
        << wideToUtf8(out.text);
}

TEST(PowerBIPipeline, QlikTextIsTheParsersForm)
{
    FakeCatalog catalog;
    const Outcome out = pipeline(L"select \"a\" from \"S\".\"T\"", 0, catalog, 3);
    EXPECT_EQ(out.text, L"SELECT \n   \"a\" \nFROM \n   \"S\".\"T\"\n");
}

// ---------------------------------------------------------------------------
// Normalisation: the result columns of Power BI and Qlik keep their own
// names (the KSID column its generated mark).

TEST(PowerBINormalisation, QlikKeepsColumnNamesAsAliases)
{
    const std::wstring sql = L"SELECT \"Orders\".\"Region\", \"Orders\".\"Amount\" FROM \"Sales\".\"Orders\"";
    std::wstring powerBI = sql, qlik = sql;
    PowerBINormaliser(2).ModifySubjectAreaQuery(powerBI);
    QlikNormaliser(3).ModifySubjectAreaQuery(qlik);
    EXPECT_NE(powerBI.find(L"\"Sales\".\"Orders\".\"Region\" AS \"Region\""), std::wstring::npos)
        << wideToUtf8(powerBI);
    EXPECT_EQ(powerBI.find(L"KS_C"), std::wstring::npos) << wideToUtf8(powerBI);
    std::wstring ksid = L"SELECT \"Orders\".\"KSID\", \"Orders\".\"Amount\" FROM \"Sales\".\"Orders\"";
    PowerBINormaliser(2).ModifySubjectAreaQuery(ksid);
    EXPECT_NE(ksid.find(L"AS \"KS_KSID\""), std::wstring::npos) << wideToUtf8(ksid);
    EXPECT_NE(qlik.find(L"\"Sales\".\"Orders\".\"Region\" AS \"Region\""), std::wstring::npos) << wideToUtf8(qlik);
    EXPECT_NE(qlik.find(L"\"Sales\".\"Orders\".\"Amount\" AS \"Amount\""), std::wstring::npos) << wideToUtf8(qlik);
}

// An outer level that names no column, as Power BI and Qlik fold a row count,
// is put on the subject area like one that names a column: it counts the rows
// of its derived table, or of a derived table of its table's columns.
TEST(PowerBINormalisation, RowCountOfAFoldedLevelIsRewrittenLikeAnyOther)
{
    SubjectAreaInfo record;
    TableInfo orders;
    orders.name = L"Orders";
    orders.catalogPath = L"Sales";
    for (const wchar_t* name : {L"Region", L"Amount"}) {
        SubjectAreaColumn column;
        column.name = name;
        orders.columns.push_back(column);
    }
    record.tables.push_back(orders);
    const std::wstring inner = L"SELECT \"Sales\".\"Orders\".\"Region\" AS \"KS_C0\", \"Sales\".\"Orders\".\"Amount\" "
                               L"AS \"KS_C1\" FROM \"Sales\"";
    const struct {
        const wchar_t* sql;
        std::wstring expected; // white space squeezed
    } cases[] = {
        {L"select count(1) as \"$RowCount\" from (select \"_\".\"Region\", \"_\".\"Amount\" from \"Sales\".\"Orders\" "
         L"\"_\" where \"_\".\"Region\" = 'East') \"$Table\"",
         L"SELECT count(1 ) AS \"$RowCount\" FROM ( " + inner +
             L" WHERE \"Sales\".\"Orders\".\"Region\" = 'East' ) "
             L"\"$Table\""},
        {L"select count(*) as \"a0\" from \"Sales\".\"Orders\" \"_\"",
         L"SELECT count(*) AS \"a0\" FROM ( " + inner + L" ) \"_\""},
        {L"SELECT COUNT(*) FROM \"Sales\".\"Orders\" \"_\" WHERE \"_\".\"Amount\" > 10 -- rows;",
         L"SELECT COUNT(*) AS \"KS_C0\" FROM ( " + inner + L" WHERE \"Sales\".\"Orders\".\"Amount\" > 10 ) \"_\""},
        // The same with a column named was already rewritten so.
        {L"select count(\"$Table\".\"Region\") as \"$RowCount\" from (select \"_\".\"Region\", \"_\".\"Amount\" from "
         L"\"Sales\".\"Orders\" \"_\" where \"_\".\"Region\" = 'East') \"$Table\"",
         L"SELECT count(\"$Table\".\"KS_C0\") AS \"$RowCount\" FROM ( " + inner +
             L" WHERE \"Sales\".\"Orders\".\"Region\" = 'East' ) \"$Table\""},
    };
    auto squeezed = [](const std::wstring& text) {
        std::wstring out;
        for (wchar_t c : text) {
            const bool blank = c == L' ' || c == L'\n' || c == L'\t';
            if (blank && (out.empty() || out.back() == L' '))
                continue;
            out += blank ? L' ' : c;
        }
        if (!out.empty() && out.back() == L' ')
            out.pop_back();
        return out;
    };
    for (int family : {2, 3}) {
        for (const auto& c : cases) {
            std::wstring text = c.sql;
            SubjectAreaNormaliser::countRowsOfTableColumns(text, record);
            if (family == 3)
                QlikNormaliser(3).ModifySubjectAreaQuery(text);
            else
                PowerBINormaliser(2).ModifySubjectAreaQuery(text);
            EXPECT_EQ(squeezed(text), c.expected) << family << ": " << wideToUtf8(c.sql);
        }
    }
    // Not a row count of one table: left to the other steps.
    for (const wchar_t* sql : {L"select count(*) from \"Sales\".\"Orders\"",
                               L"select count(*) from \"Sales\".\"Orders\" \"_\" group by \"_\".\"Region\"",
                               L"select count(*) from \"Sales\".\"Other\" \"_\"",
                               L"select count(\"_\".\"Region\") from \"Sales\".\"Orders\" \"_\""}) {
        std::wstring text = sql;
        EXPECT_FALSE(SubjectAreaNormaliser::countRowsOfTableColumns(text, record)) << wideToUtf8(sql);
        EXPECT_EQ(text, sql);
    }
}

// A folded level read through its alias keeps its nesting on the text route:
// flattened, the alias would be left as a table ("SA"."_"."Region") or
// undefined ("$Outer").
TEST(PowerBINormalisation, LevelsReadThroughTheirAliasesAreFound)
{
    const struct {
        const wchar_t* sql;
        bool throughAlias;
    } cases[] = {
        {L"select \"_\".\"Region\" as \"C1\" from (select \"Region\" from \"Sales\".\"Orders\" as \"$Table\") as \"_\"",
         true},
        {L"select \"OTBL\".\"a\" as \"C1\" from ( select \"_\".\"a\" from ( select \"$Outer\".\"a\", \"$Inner\".\"b\" "
         L"from \"Sales\".\"Orders\" as \"$Outer\" inner join \"Sales\".\"Items\" as \"$Inner\" on (\"$Outer\".\"k\" = "
         L"\"$Inner\".\"k\") ) as \"_\" ) as \"OTBL\"",
         true},
        // Bare names, and an alias's text in a literal, in a longer quoted
        // name or as a table's own qualifier, read through no alias.
        {L"select \"C1\" from ( select \"Region\" as \"C1\" from ( select \"Region\" from \"Sales\".\"Orders\" as "
         L"\"$Table\" ) as \"_\" ) as \"ITBL\"",
         false},
        {L"select \"Region\" from (select \"Region\" from \"Sales\".\"Orders\" as \"$Table\" where \"Region\" = "
         L"'\"_\".x') as \"_\"",
         false},
        {L"select \"x_\".\"Region\" from (select \"Region\" from \"Sales\".\"_\" as \"$Table\") as \"_\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubjectAreaNormaliser::readsThroughAliases(c.sql), c.throughAlias) << wideToUtf8(c.sql);
}

} // namespace
