// The Power BI and Qlik text pipeline: client SQL in, logical SQL and request
// state out, rule family by rule family, with the catalog steps faked.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "statement/reports/PowerBIReportText.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/tools/PowerBIBlockText.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIRegexRewriter.h"
#include "statement/tools/SubQueryFlattening.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct PipelineRun {
    int rc = 0;
    std::wstring text;
    int kind = 0;
    QueryOptions options;
    uint64_t maxRows = 0;
    bool useParser = false;
};

enum class Step { Block, ModifyQuery };

PipelineRun run(Step step, const std::wstring& sql, int kind)
{
    PipelineRun out;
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
    // A sub-query's TOP limits that sub-query: its FETCH FIRST, not the
    // result's row limit.
    {"top_further_on", Step::Block, 0,
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" IN (SELECT TOP 5 \"b\" FROM \"S\".\"P\")",
     L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" IN (SELECT \"b\" FROM \"S\".\"P\" FETCH FIRST 5 ROWS ONLY)", 0, 0, 0,
     0, 0},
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
     L"SELECT DISTINCT \"a\" FROM \"S\".\"T\"", 0, 0, 1, 0, 0},
    {"group_by_without_comma_keeps_the_grain", Step::Block, 0,
     L"SELECT SUM(\"x\") AS \"t\" FROM \"S\".\"T\" GROUP BY \"r\"",
     L"SELECT SUM(\"x\") AS \"t\" FROM \"S\".\"T\" GROUP BY \"r\"", 0, 0, 1, 0, 0},
    {"group_by_ordinals", Step::Block, 0, L"SELECT \"a\", \"b\" FROM \"S\".\"T\" GROUP BY 1, 2",
     L"SELECT \"a\", \"b\" FROM \"S\".\"T\" GROUP BY \"a\", \"b\"", 0, 0, 1, 0, 0},
    // One select item grouped by itself, read per block: a comma of a
    // literal, a function's arguments or another block does not keep the
    // GROUP BY (DISTINCT takes its place: the grouping made the rows
    // distinct); one in the block's own select list does; a HAVING keeps it
    // (without it the HAVING would test all rows as one group). A GROUP BY
    // in any letter case marks the query as one that groups.
    {"group_by_one_item_beside_a_literal_comma", Step::Block, 0,
     L"select \"a\" from \"S\".\"T\" where \"b\" = 'x, y' group by \"a\"",
     L"select DISTINCT \"a\" from \"S\".\"T\" where \"b\" = 'x, y'", 0, 0, 1, 0, 0},
    {"group_by_one_item_in_a_derived_table", Step::Block, 0,
     L"SELECT \"d\".\"a\", \"d\".\"a\" AS \"b\" FROM (SELECT SUBSTRING(\"a\", 1, 2) AS \"a\" FROM \"S\".\"T\" GROUP BY "
     L"SUBSTRING(\"a\", 1, 2)) \"d\"",
     L"SELECT \"d\".\"a\", \"d\".\"a\" AS \"b\" FROM (SELECT DISTINCT SUBSTRING(\"a\", 1, 2) AS \"a\" FROM "
     L"\"S\".\"T\") "
     L"\"d\"",
     0, 0, 1, 0, 0},
    {"group_by_beside_an_aggregate_stays", Step::Block, 0, L"SELECT \"a\", SUM(\"x\") FROM \"S\".\"T\" GROUP BY \"a\"",
     nullptr, 0, 0, 1, 0, 0},
    {"group_by_with_having_stays", Step::Block, 0, L"SELECT \"a\" FROM \"S\".\"T\" GROUP BY \"a\" HAVING COUNT(*) > 1",
     nullptr, 0, 0, 1, 0, 0},
    {"group_by_ordinal_in_lower_case", Step::Block, 0, L"select \"a\", sum(\"x\") from \"S\".\"T\" group by 1",
     L"select \"a\", sum(\"x\") from \"S\".\"T\" group by \"a\"", 0, 0, 1, 0, 0},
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
    const PipelineRun out = run(c.step, c.sql, c.kind);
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
    // A join level read through the aliases of its levels ("OTBL"."a",
    // "_"."a", "$Outer"."a") stays nested: flat, "OTBL" would name no table.
    {"join_level",
     L"select \"OTBL\".\"a\" as \"C1\" from ( select \"_\".\"a\" from ( select \"$Outer\".\"a\", \"$Inner\".\"b\" "
     L"from \"Sales\".\"Orders\" as \"$Outer\" inner join \"Sales\".\"Items\" as \"$Inner\" on (\"$Outer\".\"k\" = "
     L"\"$Inner\".\"k\") ) as \"_\" ) as \"OTBL\"",
     nullptr},
    // Levels the flat statement cannot keep stay nested: a row limit, a
    // grouping, DISTINCT, a set operation, a CROSS JOIN.
    {"limited_level",
     L"select \"Region\" from ( select \"Region\" from \"Sales\".\"Orders\" as \"$Table\" order by \"Amount\" "
     L"fetch first 3 rows only ) as \"_\"",
     nullptr},
    {"distinct_level",
     L"select \"Region\" from ( select distinct \"Region\" from \"Sales\".\"Orders\" as \"$Table\" ) as \"_\"",
     nullptr},
    {"set_operation_level",
     L"select \"Region\" from ( select \"Region\" from \"Sales\".\"Orders\" union select \"Region\" from "
     L"\"Sales\".\"Customers\" ) as \"_\"",
     nullptr},
    {"cross_join_level",
     L"select \"Region\" from ( select \"Region\", \"Name\" from \"Sales\".\"Orders\" as \"o\" cross join "
     L"\"Sales\".\"Customers\" as \"c\" ) as \"_\"",
     nullptr},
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
        // Only the statement's own first FROM item: a "from (" in a literal,
        // a comment, an expression or a sub-query of another clause is none.
        {L"select \"a\" from \"S\".\"T\" where \"b\" = ' from ( select 1 ) '", L"",
         L"select \"a\" from \"S\".\"T\" where \"b\" = ' from ( select 1 ) '"},
        {L"select \"a\" -- from ( select 1 )\nfrom \"S\".\"T\"", L"",
         L"select \"a\" -- from ( select 1 )\nfrom \"S\".\"T\""},
        {L"select \"a\" from \"S\".\"T\" where \"b\" in (select \"c\" from (select \"c\" from \"S\".\"U\") as \"u\")",
         L"",
         L"select \"a\" from \"S\".\"T\" where \"b\" in (select \"c\" from (select \"c\" from \"S\".\"U\") as \"u\")"},
        {L"select (select max(\"c\") from (select \"c\" from \"S\".\"U\") as \"u\") from \"S\".\"T\"", L"",
         L"select (select max(\"c\") from (select \"c\" from \"S\".\"U\") as \"u\") from \"S\".\"T\""},
        {L"select \"a\" from /* ( */ ( select \"b\" from \"S\".\"T\" ) as \"_\"", L"select \"b\" from \"S\".\"T\" ",
         L"select \"a\" from /* ( */ ( ) as \"_\""},
    };
    for (const CutCase& c : cases) {
        std::wstring text = c.text;
        EXPECT_EQ(powerbi::cutFromSubQuery(text), c.cut) << wideToUtf8(c.text);
        EXPECT_EQ(text, c.left) << wideToUtf8(c.text);
    }
}

// Each rule of the flattening crossed with text that holds its trigger in a
// literal, a quoted name, a line comment and a block comment: the flat
// statement keeps that text as written, and the rule still works on the code.
TEST(Flattening, NoRuleReadsALiteralACommentOrAName)
{
    const std::wstring plain = L"select \"Region\" as \"C1\" from ( select \"Region\", \"Amount\" from "
                               L"\"Sales\".\"Orders\" as \"$Table\" where \"Amount\" > 10{I} ) as \"_\" where \"C1\" = "
                               L"'x'{O}";
    // Triggers of the rules: the cut ("from ("), the WHERE merge ("where"),
    // the qualification of a level's columns ("Region"), the C names
    // ("C1") and the mark of a rewritten column.
    const wchar_t* const triggers[] = {L" from ( select 1 ) ", L" where x = 1 ", L"\"Region\" ", L"\"C1\" ",
                                       L"<<ModifiedColumn>>"};
    struct Holder {
        const char* name;
        std::wstring (*wrap)(const std::wstring&);
    };
    const Holder holders[] = {
        {"literal", [](const std::wstring& t) { return L" and \"Region\" <> '" + t + L"'"; }},
        {"quoted name",
         [](const std::wstring& t) {
             std::wstring name;
             for (wchar_t c : t)
                 if (c != L'"')
                     name += c;
             return L" and \"" + name + L"\" is not null";
         }},
        {"line comment", [](const std::wstring& t) { return L" -- " + t + L"\n"; }},
        {"block comment", [](const std::wstring& t) { return L" /* " + t + L" */"; }},
    };
    for (const wchar_t* trigger : triggers) {
        for (const Holder& h : holders) {
            // The mark is the flattening's own, put inside the names it
            // rewrites: a client name spelled as the mark is not kept.
            if (std::wstring(trigger) == L"<<ModifiedColumn>>" && std::string(h.name) == "quoted name")
                continue;
            for (const char* where : {"inner level", "outer level"}) {
                const std::wstring held = h.wrap(trigger);
                std::wstring sql = plain;
                const bool inner = std::string(where) == "inner level";
                sql.replace(sql.find(L"{I}"), 3, inner ? held : L"");
                sql.replace(sql.find(L"{O}"), 3, inner ? L"" : held);
                std::wstring text = sql;
                powerbi::modifyQueryWithOutParser(text);
                SCOPED_TRACE(std::string(h.name) + " in the " + where + ": " + wideToUtf8(sql));
                // The held text reaches the statement whole (a name held is
                // qualified like any other column: its own text stays).
                const std::wstring kept = h.name == std::string("quoted name") ? held.substr(5) : held;
                EXPECT_NE(text.find(kept.substr(0, kept.find(L"\" is not null") + 1)), std::wstring::npos)
                    << wideToUtf8(text);
                // Flattened: the level's table replaces the sub-query, its
                // condition is qualified, the outer condition kept.
                EXPECT_EQ(text.find(L"as \"_\""), std::wstring::npos) << wideToUtf8(text);
                EXPECT_NE(text.find(L"\"Sales\".\"Orders\".\"Amount\" > 10"), std::wstring::npos) << wideToUtf8(text);
                EXPECT_NE(text.find(L"\"C1\" = 'x'"), std::wstring::npos) << wideToUtf8(text);
                EXPECT_EQ(text.find(L"\"<<ModifiedColumn>>"), std::wstring::npos) << wideToUtf8(text);
                EXPECT_EQ(text.find(L"from \"Sales\".\"Orders\""), text.rfind(L"from \"Sales\".\"Orders\""))
                    << wideToUtf8(text);
            }
        }
    }
}

// A level's WHERE is its own: a sub-query of its condition keeps its own
// "where", and the outer condition goes into the statement's block, never
// into a sub-query's.
TEST(Flattening, ConditionsGoIntoTheirOwnBlock)
{
    std::wstring text = L"select \"Region\" as \"C1\" from ( select \"Region\", \"Cust\" from \"Sales\".\"Orders\" as "
                        L"\"$Table\" where \"Cust\" in (select \"Cust\" from \"Sales\".\"Customers\" where \"Name\" = "
                        L"'a') ) as \"_\"";
    powerbi::modifyQueryWithOutParser(text);
    EXPECT_NE(text.find(L"in (select \"Cust\" from \"Sales\".\"Customers\" where \"Name\" = 'a')"), std::wstring::npos)
        << wideToUtf8(text);
    EXPECT_NE(text.find(L" from \"Sales\".\"Orders\""), std::wstring::npos) << wideToUtf8(text);

    // The outer WHERE with an IN sub-query: one statement WHERE, the IN's
    // own WHERE left as it was.
    text = L"select \"Region\" as \"C1\" from ( select \"Region\", \"Amount\" from \"Sales\".\"Orders\" as "
           L"\"$Table\" where \"Amount\" > 1 ) as \"_\" where \"C1\" in (select \"Region\" from "
           L"\"Sales\".\"Customers\" where \"Name\" = 'a')";
    powerbi::modifyQueryWithOutParser(text);
    EXPECT_NE(text.find(L"(select \"Region\" from \"Sales\".\"Customers\" where \"Name\" = 'a')"), std::wstring::npos)
        << wideToUtf8(text);
    EXPECT_NE(text.find(L"\"Sales\".\"Orders\".\"Amount\" > 1"), std::wstring::npos) << wideToUtf8(text);
    EXPECT_EQ(text.find(L"'a') AND"), std::wstring::npos) << wideToUtf8(text);
}

// The text helpers of the Power BI block rewrites read the code and the
// quoted names only: each crossed with its trigger in a literal, a line
// comment and a block comment (found nowhere there) and in the code.
TEST(PowerBIBlockTextHelpers, NoHelperReadsALiteralOrAComment)
{
    const struct {
        const char* name;
        std::wstring (*wrap)(const std::wstring&);
    } holders[] = {
        {"literal", [](const std::wstring& t) { return L"'" + t + L"'"; }},
        {"line comment", [](const std::wstring& t) { return L"-- " + t + L"\n"; }},
        {"block comment", [](const std::wstring& t) { return L"/* " + t + L" */"; }},
    };
    for (const auto& h : holders) {
        SCOPED_TRACE(h.name);
        const std::wstring held = h.wrap(L"\"t\".\"c\" case (x) \"C1\" {y}");
        const std::wstring text = L"\"a\" = " + held;
        EXPECT_EQ(powerbi::replaced(text, L"\"t\"", L"X"), text);
        EXPECT_EQ(powerbi::replacedFirst(text, L"\"t\"", L"X"), text);
        EXPECT_EQ(powerbi::removed(text, L"\"c\""), text);
        EXPECT_FALSE(powerbi::contains(text, L"case"));
        EXPECT_EQ(powerbi::quotedChains(text), std::vector<std::wstring>{L"\"a\""});
        std::wstring whole, name, chain;
        EXPECT_FALSE(powerbi::findQualifier(text, whole, name));
        EXPECT_EQ(powerbi::withoutQualifiers(text), text);
        EXPECT_FALSE(powerbi::findAfterDot(text, chain));
        EXPECT_FALSE(powerbi::holdsBracketedGroup(text));
        EXPECT_FALSE(powerbi::containsGeneratedName(text));
        // The same words in the code are found, the held ones kept.
        const std::wstring code = L"\"t\".\"c\" = case when f(x) then \"C1\" end || " + held;
        EXPECT_EQ(powerbi::replaced(code, L"\"t\"", L"\"u\""),
                  L"\"u\".\"c\" = case when f(x) then \"C1\" end || " + held);
        EXPECT_TRUE(powerbi::contains(code, L"case"));
        EXPECT_EQ(powerbi::quotedChains(code), (std::vector<std::wstring>{L"\"t\".\"c\"", L"\"C1\""}));
        EXPECT_TRUE(powerbi::findQualifier(code, whole, name));
        EXPECT_EQ(whole, L"\"t\".");
        EXPECT_EQ(powerbi::withoutQualifiers(code), L"\"c\" = case when f(x) then \"C1\" end || " + held);
        EXPECT_TRUE(powerbi::findAfterDot(code, chain));
        EXPECT_EQ(chain, L"\"c\"");
        EXPECT_TRUE(powerbi::holdsBracketedGroup(code));
        EXPECT_TRUE(powerbi::containsGeneratedName(code));
    }
    // The outermost block's own GROUP BY, whole: not a sub-query's, not the
    // words of a literal.
    EXPECT_EQ(powerbi::outerGroupBy(L"select \"a\" from (select \"b\" from \"S\".\"T\" group by \"b\") \"x\" where "
                                    L"\"c\" = 'group by z' group by \"a\", {fn UCASE(\"d\")}"),
              L"group by \"a\", {fn UCASE(\"d\")}");
    EXPECT_EQ(powerbi::outerGroupBy(L"select \"a\" from (select \"b\" from \"S\".\"T\" group by \"b\") \"x\" where "
                                    L"\"c\" = 'group by z'"),
              L"");
}

// The report text steps crossed with their triggers in a literal and a
// comment: the report head's s_N repairs, the splice of the report in place
// of its FROM, the client's condition and the levels' qualifiers.
TEST(PowerBIReportTextSteps, NoStepReadsALiteralOrAComment)
{
    using namespace powerbi::reporttext;
    const wchar_t* const holders[] = {L"'{t}'", L"/* {t} */", L"-- {t}\n"};
    for (const wchar_t* holder : holders) {
        auto hold = [&](const std::wstring& t) {
            std::wstring h = holder;
            h.replace(h.find(L"{t}"), 3, t);
            return h;
        };
        SCOPED_TRACE(wideToUtf8(holder));
        // Report aliases: the code's s_1 is aliased, the held one stays.
        std::wstring head = L"SELECT \"T\".\"a\" s_1, " + hold(L"x s_2 s_2") + L" s_3 FROM \"R\"";
        const std::wstring heldAlias = hold(L"x s_2 s_2");
        repairReportHead(head, kRepeatedAlias | kSumRepair | kParenRepair | kCaseRepair);
        EXPECT_NE(head.find(L"s_1 AS ks_s_1"), std::wstring::npos) << wideToUtf8(head);
        EXPECT_NE(head.find(heldAlias), std::wstring::npos) << wideToUtf8(head);
        // The report goes in place of the code's FROM "path" only.
        std::wstring text = L"select \"a\" from \"/shared/R\" where \"b\" <> " + hold(L"from \"/shared/R\"");
        spliceReport(text, L"(REPORT)");
        EXPECT_EQ(text, L"select \"a\" (REPORT) where \"b\" <> " + hold(L"from \"/shared/R\""));
        // The client's condition is the query's own WHERE.
        const std::wstring own =
            clientCondition(L"select \"a\" from \"/shared/R\" " + hold(L"where 1 = 1") +
                                L" where \"a\" in (select \"b\" from \"/shared/R\" where \"c\" = 1)",
                            false);
        EXPECT_EQ(own.substr(own.find_first_not_of(L" \n")),
                  L"where \"a\" in (select \"b\" from \"/shared/R\" where \"c\" = 1)");
    }
    // A sub-query's WHERE is not the client's condition.
    EXPECT_EQ(clientCondition(L"select \"a\" from \"/shared/R\" group by \"a\" having max(\"b\") in (select \"c\" "
                              L"from \"/shared/R\" where \"d\" = 1)",
                              false),
              L"");
}

// ---------------------------------------------------------------------------
// Row limits of sub-queries: each block keeps its own, as the server's FETCH
// FIRST n ROWS ONLY, with its order; only the statement's limit caps the
// rows. Crossed with every block position and with the limit's words held in
// a literal, a quoted name and comments (never read as a limit).

struct LimitPlace {
    const char* name;
    const wchar_t* sql; // {L}: the block's limit clause, {T}: its TOP; {D}: decoy text
};

const LimitPlace kLimitPlaces[] = {
    {"derived table", L"select \"_\".\"Region\" as \"C1\" from (select {T}\"o\".\"Region\" as \"Region\" from "
                      L"\"Sales\".\"Orders\" \"o\" "
                      L"where \"o\".\"Cust\" > 0{D} order by \"o\".\"Amount\" desc{L}) \"_\""},
    {"IN",
     L"select \"o\".\"Amount\" from \"Sales\".\"Orders\" \"o\" where \"o\".\"Cust\" in (select {T}\"c\".\"Cust\" from "
     L"\"Sales\".\"Customers\" \"c\" where \"c\".\"Cust\" > 0{D} order by \"c\".\"Cust\"{L})"},
    {"EXISTS", L"select \"o\".\"Amount\" from \"Sales\".\"Orders\" \"o\" where exists (select {T}\"c\".\"Name\" from "
               L"\"Sales\".\"Customers\" \"c\" where \"c\".\"Cust\" = \"o\".\"Cust\"{D} order by \"c\".\"Name\"{L})"},
    {"scalar",
     L"select \"o\".\"Amount\", (select {T}\"c\".\"Cust\" from \"Sales\".\"Customers\" \"c\" where \"c\".\"Cust\" > "
     L"0{D} order by \"c\".\"Cust\"{L}) as \"M\" from \"Sales\".\"Orders\" \"o\""},
    {"WITH body",
     L"with \"w\" as (select {T}\"o\".\"Amount\" as \"Amount\" from \"Sales\".\"Orders\" \"o\" where \"o\".\"Cust\" > "
     L"0{D} order by \"o\".\"Amount\"{L}) select \"w\".\"Amount\" from \"w\""},
    {"bracketed set branch",
     L"select \"o\".\"Amount\" from \"Sales\".\"Orders\" \"o\" union all (select {T}\"o\".\"Amount\" from "
     L"\"Sales\".\"Orders\" \"o\" where \"o\".\"Cust\" > 0{D} order by \"o\".\"Amount\"{L})"},
};

TEST(PowerBISubQueryLimits, EachBlockKeepsItsOwnLimit)
{
    struct Form {
        const char* name;
        const wchar_t* top;
        const wchar_t* limit;
        int count;
    };
    const Form forms[] = {
        {"top 3", L"top 3 ", L"", 3},
        {"limit 3", L"", L" limit 3", 3},
        {"top 0", L"top 0 ", L"", 0},
        {"limit 0", L"", L" limit 0", 0},
    };
    const wchar_t* const decoys[] = {L"", L" and \"c\" <> 'limit 9 top 9 order by x'", L" and \"top 9 limit 9\" = 1",
                                     L" -- limit 9 top 9\n", L" /* limit 9 ) top 9 */"};
    for (const LimitPlace& place : kLimitPlaces) {
        for (const Form& form : forms) {
            for (const wchar_t* decoy : decoys) {
                for (bool outerLimit : {false, true}) {
                    std::wstring sql = place.sql;
                    sql.replace(sql.find(L"{T}"), 3, form.top);
                    sql.replace(sql.find(L"{D}"), 3, decoy);
                    sql.replace(sql.find(L"{L}"), 3, form.limit);
                    if (outerLimit)
                        sql += L" limit 10";
                    SCOPED_TRACE(std::string(place.name) + ", " + form.name + ": " + wideToUtf8(sql));
                    const PipelineRun out = run(Step::ModifyQuery, sql, 0);
                    EXPECT_EQ(out.rc, 0);
                    EXPECT_EQ(out.kind, 0) << "an inner limit 0 is no request for the columns only";
                    EXPECT_EQ(out.maxRows, outerLimit ? 10u : 0u) << wideToUtf8(out.text);
                    // The limit and its order are the block's own.
                    const std::vector<queryblocks::Block> blocks = queryblocks::read(out.text);
                    int limited = -1;
                    for (size_t i = 1; i < blocks.size(); ++i)
                        if (blocks[i].fetch.present())
                            limited = static_cast<int>(i);
                    ASSERT_GT(limited, 0) << wideToUtf8(out.text);
                    const queryblocks::Block& block = blocks[static_cast<size_t>(limited)];
                    EXPECT_EQ(queryblocks::textOf(out.text, block.fetchCount), std::to_wstring(form.count))
                        << wideToUtf8(out.text);
                    EXPECT_TRUE(block.orderBy.present()) << wideToUtf8(out.text);
                    EXPECT_FALSE(block.top.present() || block.limit.present()) << wideToUtf8(out.text);
                    EXPECT_FALSE(blocks[0].top.present() || blocks[0].limit.present()) << wideToUtf8(out.text);
                    // The decoy text is untouched.
                    EXPECT_NE(out.text.find(decoy), std::wstring::npos) << wideToUtf8(out.text);
                }
            }
        }
    }
}

// A bare branch of a set operation: bracketed with its limit; Power BI's
// preview TOP of the statement stays its row cap.
TEST(PowerBISubQueryLimits, BareBranchAndStatementLimits)
{
    PipelineRun out =
        run(Step::ModifyQuery,
            L"select \"a\" from \"S\".\"T\" union all select \"b\" from \"S\".\"U\" limit 2 union all select "
            L"\"c\" from \"S\".\"V\"",
            0);
    EXPECT_NE(out.text.find(L"(select \"b\" from \"S\".\"U\" FETCH FIRST 2 ROWS ONLY)"), std::wstring::npos)
        << wideToUtf8(out.text);
    EXPECT_EQ(out.maxRows, 0u);
    out = run(Step::ModifyQuery,
              L"select top 100 \"_\".\"a\" from (select top 5 \"a\" from \"S\".\"T\" order by \"b\") as \"_\"", 0);
    EXPECT_EQ(out.maxRows, 100u) << wideToUtf8(out.text);
    EXPECT_NE(out.text.find(L"order by \"b\" FETCH FIRST 5 ROWS ONLY"), std::wstring::npos) << wideToUtf8(out.text);
}

// ---------------------------------------------------------------------------
// The metadata-only condition of an execute request goes into the
// statement's own WHERE (each branch's of a set operation), never into a
// sub-query's (derived table, IN, EXISTS, scalar, WITH body), nor into a
// literal or a comment.

TEST(PowerBIMetadataCondition, GoesIntoTheStatementsOwnBlocks)
{
    const struct {
        const char* name;
        const wchar_t* sql;
        const wchar_t* expected;
    } cases[] = {
        {"IN sub-query with a WHERE",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" NOT IN (SELECT \"b\" FROM \"S\".\"U\" WHERE \"c\" = 1)",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) AND (\"b\" NOT IN (SELECT \"b\" FROM \"S\".\"U\" WHERE \"c\" = "
         L"1))"},
        {"IN sub-query, no WHERE of the statement",
         L"SELECT \"a\", (SELECT MAX(\"b\") FROM \"S\".\"U\" WHERE \"c\" = 1) AS \"m\" FROM \"S\".\"T\"",
         L"SELECT \"a\", (SELECT MAX(\"b\") FROM \"S\".\"U\" WHERE \"c\" = 1) AS \"m\" FROM \"S\".\"T\" WHERE (1=2)"},
        {"EXISTS sub-query with GROUP BY",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE NOT EXISTS (SELECT \"b\", \"c\" FROM \"S\".\"U\" GROUP BY \"b\", "
         L"\"c\")",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) AND (NOT EXISTS (SELECT \"b\", \"c\" FROM \"S\".\"U\" GROUP BY "
         L"\"b\", \"c\"))"},
        {"derived table", L"SELECT \"d\".\"a\" FROM (SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" = 1) \"d\"",
         L"SELECT \"d\".\"a\" FROM (SELECT \"a\" FROM \"S\".\"T\" WHERE \"b\" = 1) \"d\" WHERE (1=2)"},
        {"set operation", L"SELECT \"a\" FROM \"S\".\"T\" UNION ALL SELECT \"a\" FROM \"S\".\"U\" WHERE \"b\" = 1",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) UNION ALL SELECT \"a\" FROM \"S\".\"U\" WHERE (1=2) AND (\"b\" = "
         L"1)"},
        {"where in a literal and a comment",
         L"SELECT \"a\" FROM \"S\".\"T\" -- where\nGROUP BY \"a\", \"b\" HAVING MAX('x where y') > ''",
         L"SELECT \"a\" FROM \"S\".\"T\" -- where\n WHERE (1=2) GROUP BY \"a\", \"b\" HAVING MAX('x where y') > ''"},
        {"trailing comment", L"SELECT \"a\" FROM \"S\".\"T\" -- rows",
         L"SELECT \"a\" FROM \"S\".\"T\" WHERE (1=2) -- rows"},
    };
    for (const auto& c : cases) {
        const PipelineRun out = run(Step::Block, c.sql, 1);
        EXPECT_EQ(out.text, c.expected) << c.name;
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
        // The probe's words in a literal are no probe: the query is sent
        // as written.
        {L"select count(\"KSID\") as \"C1\" from ( select \"KSID\" from \"Sales\".\"Orders\" where \"n\" <> "
         L"'fn convert(count(distinct(\"KSID\")) when \"KSID\" is null' ) as \"ITBL\"",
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
    bool selectStar = false; // answered from the catalog
    std::vector<std::string> calls;
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& record) override
    {
        calls.push_back("GetTableMetaData");
        if (numericReport)
            record = makeReportRecord(L"SELECT 0 s_0, SUM(\"F\".\"Amount\") s_1 FROM \"S\"", {{L"Amount", 1}});
        record.flag3 = numericReport;
    }
    Result<bool> handleSelectStar(const std::wstring&) override
    {
        calls.push_back("handleSelectStar");
        return Result<bool>::success(selectStar);
    }
    void ModifySubjectAreaQuery(std::wstring&) override { calls.push_back("ModifySubjectAreaQuery"); }
};

PipelineRun pipeline(const std::wstring& sql, int kind, FakeCatalog& catalog, int family = 2)
{
    PipelineRun out;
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
    const PipelineRun out = pipeline(L"SELECT \"a\" FROM \"S\".\"T\" WHERE \"d\" = {ts '2020-01-02'} AND \"e\" = {TS "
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
    PipelineRun out = pipeline(L"SELECT 1", 1, catalog);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.options.ignored, 1);
    EXPECT_TRUE(catalog.calls.empty());

    catalog.selectStar = true;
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
    const PipelineRun out = pipeline(L"select \"a\" from \"S\".\"T\"", 0, catalog, 3);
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

// A derived table's column is renamed only together with its readers: one
// read through the table's alias, quoted or bare, follows the generated
// name; one read by a bare name that no catalog tells the owner of keeps its
// own name, so that the bare name still reads it.
TEST(PowerBINormalisation, DerivedColumnsAreRenamedOnlyWithTheirReaders)
{
    const struct {
        const char* sql;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    } rows[] = {
        {R"(SELECT t."Order Number" FROM (SELECT "Order Number", "Amount" FROM "SA"."Orders" WHERE "Amount" > 100) t)",
         {R"("t"."KS_C0" AS "Order Number")", R"("SA"."Orders"."Order Number" AS "KS_C0")"},
         {R"("t"."Order Number")"}},
        {R"(SELECT u."Cust" FROM (SELECT "Cust" FROM "SA"."Orders" UNION SELECT "Cust" FROM "SA"."Customers") u)",
         {R"("u"."KS_C0" AS "Cust")"},
         {R"("u"."Cust")"}},
        {R"(select "Amount", "c"."Name" from (select "Amount", "Cust" from "SA"."Orders") "t" inner join "SA"."Customers" "c" on "t"."Cust" = "c"."Cust")",
         {R"("SA"."Orders"."Amount" AS "Amount")", R"("t"."KS_C1" = )"},
         {R"("t"."Cust")"}},
    };
    for (const auto& row : rows)
        for (int family : {2, 3}) {
            std::wstring text = utf8ToWide(row.sql);
            if (family == 2)
                PowerBINormaliser(family).ModifySubjectAreaQuery(text);
            else
                QlikNormaliser(family).ModifySubjectAreaQuery(text);
            const std::string sent = wideToUtf8(text);
            for (const char* want : row.present)
                EXPECT_NE(sent.find(want), std::string::npos) << family << ": " << want << "\n" << sent;
            for (const char* gone : row.absent)
                EXPECT_EQ(sent.find(gone), std::string::npos) << family << ": " << gone << "\n" << sent;
        }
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
