// The Power BI and Qlik report rewrites over hand-built report records: the
// report's SQL in place of its path, the client's report column names turned
// into the report's s_N / ks_s_N names, filter queries turned into queries on
// the report's subject area, UNION reports, the CASE path over the
// connection's catalog; text route and parser route. The client's outermost
// ORDER BY through each family's whole pipeline.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "reports/ReportParse.h"
#include "statement/catalog/CatalogConnection.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/PowerBIReportText.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIParserRewriter.h"
#include "statement/tools/PowerBIRegexRewriter.h"
#include "tests/odbc/SqlText.h"

#include <gtest/gtest.h>

#include <cctype>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace
{

// The Power BI report table is named Rev, on the server http://bi.
SubjectAreaInfo report(const std::wstring& sql, const std::vector<ReportColumn>& columns,
                       const std::wstring& unionKeyword = L"")
{
    return makeReportRecord(sql, columns, unionKeyword, L"Rev", L"http://bi");
}

// A report that reads its subject area directly, and one that selects from a
// FROM sub-query.
const wchar_t* const kPlainReport = L"SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM "
                                    L"\"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) ORDER BY 2";
const wchar_t* const kNestedReport =
    L"SELECT s_0, s_1, s_2 FROM (SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM "
    L"\"Sales A\") djm ORDER BY 2";
const std::vector<ReportColumn> kColumns = {{L"Region", 1}, {L"Revenue", 2}};
// The plain report as the parser writes it, the client's condition in front
// of the report's.
const wchar_t* const kPlainParsed =
    L"select \"Rev\".\"s_1\", \"Rev\".\"s_2\" FROM (SELECT \n   0  s_0, \n   \"Markets\".\"Region\" s_1, \n   "
    L"\"Facts\".\"Revenue\" s_2\nFROM \n   \"Sales A\" \nWHERE \n   (\"s_2\" > 10) AND (\n      \"Markets\".\"Year\" = "
    L"2024 "
    L"\n   ) \nORDER BY \n   2 \n) \"Rev\" where \"Rev\".\"s_2\" > 10";

// The nested report as the parser writes it, with the client's condition on
// its outer block.
#define NESTED_PARSED                                                                                                  \
    L"(SELECT \n   s_0  AS ks_s_0, \n   s_1  AS ks_s_1, \n   s_2  AS ks_s_2\nFROM \n   (\n      SELECT \n         0  " \
    L"s_0, \n         \"Markets\".\"Region\" s_1, \n         \"Facts\".\"Revenue\" s_2\n      FROM \n         "        \
    L"\"Sales A\" \n   \n   ) djm\nWHERE \n   (\"s_2\" > 10) \nORDER BY \n   2 \n)"

enum class Route { Text, Parser };
enum class Client { PowerBI, Qlik };

struct DataCase {
    const char* name;
    Client client;
    Route route;
    const wchar_t* reportSql;
    const wchar_t* query;
    const wchar_t* expected;
};

std::wstring runData(const DataCase& c, const SubjectAreaInfo& rec, int* rc = nullptr, uint8_t metadataCondition = 0)
{
    PowerBIReportRewrite pbi;
    QlikReportRewrite qlik;
    PowerBIReportRewrite& rewrite = c.client == Client::Qlik ? qlik : pbi;
    SubjectAreaInfo record = rec;
    QueryOptions options;
    options.reportsMetadataCondition = metadataCondition;
    QueryRequest request;
    request.kind = 1;
    request.options = &options;
    std::wstring text = c.query;
    const int result = c.route == Route::Text ? rewrite.ModifyReportsQuery(request, text, record)
                                              : rewrite.ModifyReportsQueryUsingParser(request, text, record, {});
    if (rc)
        *rc = result;
    return text;
}

class ReportDataQuery : public testing::TestWithParam<DataCase>
{
};

TEST_P(ReportDataQuery, ReportSqlInPlaceOfThePath)
{
    const DataCase& c = GetParam();
    int rc = -2;
    EXPECT_EQ(runData(c, report(c.reportSql, kColumns), &rc), c.expected);
    EXPECT_EQ(rc, 0);
}

const DataCase kDataCases[] = {
    // No FROM sub-query in the report: its SQL as it is, names s_N; the
    // client's condition joins the report's as (client) AND (report).
    {"PlainReportText", Client::PowerBI, Route::Text, kPlainReport,
     L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10", kPlainParsed},
    // A FROM sub-query in the report: its outer items get ks_s_N aliases.
    {"NestedReportText", Client::PowerBI, Route::Text, kNestedReport,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Rev\".\"ks_s_1\" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM (SELECT 0 s_0, "
     L"\"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\") djm ORDER BY 2) \"Rev\""},
    // A column named like the report is renamed; the path is not.
    {"ColumnNamedLikeTheReport", Client::PowerBI, Route::Text, kPlainReport,
     L"select \"Rev\", \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Rev\", \"Rev\".\"s_1\" FROM (SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 "
     L"FROM \"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) ORDER BY 2) \"Rev\""},
    // Qlik keeps the column name as the alias.
    {"QlikKeepsNames", Client::Qlik, Route::Text, kNestedReport, L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Rev\".\"ks_s_1\" AS \"Region\" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM (SELECT "
     L"0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\") djm ORDER BY 2) \"Rev\""},
    // Parser route.
    {"NestedReportParser", Client::PowerBI, Route::Parser, kNestedReport,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10",
     L"select \"Rev\".\"ks_s_1\" FROM " NESTED_PARSED L" \"Rev\" where \"Rev\".\"ks_s_2\" > 10"},
    {"PlainReportParser", Client::PowerBI, Route::Parser, kPlainReport,
     L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10", kPlainParsed},
    {"QlikParser", Client::Qlik, Route::Parser, kNestedReport,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10",
     L"SELECT \n   \"Rev\".\"ks_s_1\" AS \"Region\" "
     L"\nFROM " NESTED_PARSED L" \"Rev\"\nWHERE \n   \"Rev\".\"ks_s_2\"  > 10 \n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportDataQuery, testing::ValuesIn(kDataCases),
                         [](const testing::TestParamInfo<DataCase>& i) { return std::string(i.param.name); });

// A UNION report: the client's condition goes to every branch.
TEST(ReportDataQueryTest, UnionReportBranchesGetTheCondition)
{
    const DataCase c{"",
                     Client::PowerBI,
                     Route::Text,
                     L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"B\".\"x\" s_1 FROM \"B\") UNION ALL (SELECT 0 s_0, "
                     L"\"C\".\"y\" s_1 FROM \"C\")) djm",
                     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" where \"Region\" = 'N'",
                     L""};
    EXPECT_EQ(
        runData(c, report(c.reportSql, kColumns, L"UNION ALL")),
        L"select \"Rev\".\"ks_s_1\" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1 FROM (SELECT 0 s_0, \"B\".\"x\" s_1 "
        L"FROM \"B\"  where \"s_1\" = 'N' UNION ALL SELECT 0 s_0, \"C\".\"y\" s_1 FROM \"C\" where \"s_1\" = 'N') djm) "
        L"\"Rev\" where \"Rev\".\"ks_s_1\" = 'N'");
}

TEST(ReportDataQueryTest, MetadataConditionOnlyAfterTheDummyColumn)
{
    const DataCase c{
        "", Client::PowerBI, Route::Text, kPlainReport, L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"", L""};
    const std::wstring without = runData(c, report(c.reportSql, kColumns), nullptr, 0);
    EXPECT_EQ(without.find(L"(1=2)"), std::wstring::npos) << without;
    const std::wstring with = runData(c, report(c.reportSql, kColumns), nullptr, 1);
    // In the statement's own block, not the report's derived table.
    EXPECT_EQ(with, L"select \"Rev\".\"s_1\" FROM (SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 "
                    L"FROM \"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) ORDER BY 2) \"Rev\" WHERE (1=2)");
}

// A client sub-query with one of its own, and an outer part without WHERE
// or GROUP BY, is reduced to it; the levels are put back around the report.
TEST(ReportDataQueryTest, ClientSubQueryLevels)
{
    const DataCase c{"",
                     Client::PowerBI,
                     Route::Text,
                     kPlainReport,
                     L"select \"C1\" from (select \"Region\" as \"C1\" from (select \"Region\" from "
                     L"\"/shared/f/Rev\".\"Rev\") as \"_\") as \"ITBL\"",
                     L""};
    EXPECT_EQ(
        runData(c, report(c.reportSql, kColumns)),
        L"select \"_\".\"s_1\" as \"C1\" from (select \"Rev\".\"s_1\" s_1 FROM (SELECT 0 s_0, \"Markets\".\"Region\" "
        L"s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) ORDER BY 2) \"Rev\") as "
        L"\"_\"");
}

// ---- filter queries ----

struct FilterCase {
    const char* name;
    Client client;
    Route route;
    const wchar_t* reportSql;
    std::vector<ReportColumn> columns;
    bool unionReport;
    const wchar_t* query;
    const wchar_t* expected;
};

class ReportFilterQuery : public testing::TestWithParam<FilterCase>
{
};

TEST_P(ReportFilterQuery, ColumnBecomesTheReportExpression)
{
    const FilterCase& c = GetParam();
    for (const bool tenG : {false, true}) {
        PowerBIReportRewrite pbi;
        QlikReportRewrite qlik;
        PowerBIReportRewrite& rewrite = c.client == Client::Qlik ? qlik : pbi;
        SubjectAreaInfo record = report(c.reportSql, c.columns, c.unionReport ? L"UNION ALL" : L"");
        std::wstring text = c.query;
        ReportParse client(text); // the client's block descriptions, for the parser route
        EXPECT_EQ(c.route == Route::Text
                      ? rewrite.ModifyReportsQueryforfilterquery(text, record, tenG)
                      : rewrite.ModifyReportsQueryforfilterqueryUsingParser(text, record, tenG, client.blocks),
                  0);
        EXPECT_EQ(text, c.expected) << "tenG " << tenG;
    }
}

const FilterCase kFilterCases[] = {
    // The expression with the blank after it, FROM the subject area, the
    // report's WHERE added.
    {"OneColumn", Client::PowerBI, Route::Text, kPlainReport, kColumns, false,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Markets\".\"Region\"  FROM \"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) "},
    // A qualified column matches no column: nothing changes.
    {"QualifiedColumn", Client::PowerBI, Route::Text, kPlainReport, kColumns, false,
     L"select \"Rev\".\"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Rev\".\"Region\" from \"/shared/f/Rev\".\"Rev\""},
    // A computed expression with GROUP BY: "ks_" alias in the select list,
    // the alias in GROUP BY.
    {"GroupedExpression",
     Client::PowerBI,
     Route::Text,
     L"SELECT 0 s_0, SUM(\"Facts\".\"Revenue\") s_1 FROM \"Sales A\"",
     {{L"Total", 1}},
     false,
     L"select \"Total\" from \"/shared/f/Rev\".\"Rev\" group by \"Total\"",
     L"select SUM(\"Facts\".\"Revenue\")  AS \"ks_Total\" FROM \"Sales A\"  group by \"ks_Total\" "},
    {"QlikGroupedExpression",
     Client::Qlik,
     Route::Text,
     L"SELECT 0 s_0, SUM(\"Facts\".\"Revenue\") s_1 FROM \"Sales A\"",
     {{L"Total", 1}},
     false,
     L"select \"Total\" from \"/shared/f/Rev\".\"Rev\" group by \"Total\"",
     L"select SUM(\"Facts\".\"Revenue\")  AS \"Total\" FROM \"Sales A\"  group by \"Total\" "},
    {"QlikOneColumn", Client::Qlik, Route::Text, kPlainReport, kColumns, false,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"select \"Markets\".\"Region\"  AS \"Region\" FROM \"Sales A\" WHERE (\"Markets\".\"Year\" = 2024) "},
    // The map is walked as text: s_10 before s_2 (the s_10 expression names
    // the s_2 column, so the order shows).
    {"TenBeforeTwo",
     Client::PowerBI,
     Route::Text,
     L"SELECT \"T\".\"Two\" s_2, \"Two\" + 1 s_10 FROM \"SA\"",
     {{L"Two", 2}, {L"Ten", 10}},
     false,
     L"select \"Ten\", \"Two\" from \"/shared/f/R\".\"R\"",
     L"select  \"T\".\"Two\"  + 1 , \"Two\" FROM \"SA\""},
    // s_1 is not read inside abs_1 or a quoted name.
    {"WholeAliasTokens",
     Client::PowerBI,
     Route::Text,
     L"SELECT \"T\".\"abs_1\" x, \"T\".\"s_1\" s_1 FROM \"SA\"",
     {{L"One", 1}},
     false,
     L"select \"One\" from \"/shared/f/R\".\"R\"",
     L"select  \"T\".\"abs_1\" x, \"T\".\"s_1\"  FROM \"SA\""},
    // UNION report: only the branches that hold the column, the first
    // without keyword; the count column made countable.
    {"UnionBranches",
     Client::PowerBI,
     Route::Text,
     L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, 1 s_9 FROM \"A\") UNION ALL (SELECT 0 s_0, \"B\".\"x\" s_1 FROM \"B\") "
     L"UNION ALL (SELECT 0 s_0, \"C\".\"y\" s_1 FROM \"C\")) djm",
     {{L"Col", 1}},
     true,
     L"select \"Col\" from \"/shared/f/R\".\"R\"",
     L"(select \"B\".\"x\"  FROM \"B\") UNION ALL (select \"C\".\"y\"  FROM \"C\")"},
    // Parser route.
    {"OneColumnParser", Client::PowerBI, Route::Parser, kPlainReport, kColumns, false,
     L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" as \"$Table\"",
     L"SELECT \n   \"Markets\".\"Region\"\nFROM \n   \"Sales A\" \nWHERE \n   (\n         \"Markets\".\"Year\" = 2024 "
     L"\n      ) \n"},
    {"GroupedParser", Client::PowerBI, Route::Parser, kNestedReport, kColumns, false,
     L"select \"Region\", count(1) as \"a0\" from \"/shared/f/Rev\".\"Rev\" group by \"Region\"",
     L"SELECT \n   \"Markets\".\"Region\" AS \"ks_Region\", \n   count(1 ) AS \"a0\"\nFROM \n   "
     L"\"Sales A\" "
     L"\nGROUP BY \n   \"Markets\".\"Region\"\n"},
    {"QlikBareNameParser", Client::Qlik, Route::Parser, kPlainReport, kColumns, false,
     L"select Region from \"/shared/f/Rev\".\"Rev\"",
     L"SELECT \n   \"Markets\".\"Region\" AS Region\nFROM \n   \"Sales A\" \nWHERE \n   (\n         "
     L"\"Markets\".\"Year\" = 2024 "
     L"\n      ) \n"},
    {"UnionReportParser", Client::PowerBI, Route::Parser,
     L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"B\".\"x\" s_1 FROM \"B\") UNION ALL (SELECT 0 s_0, \"C\".\"y\" s_1 "
     L"FROM \"C\")) djm",
     kColumns, true, L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"",
     L"(SELECT \n   \"B\".\"x\"\nFROM \n   \"B\" \n) UNION ALL (SELECT \n   \"C\".\"y\"\nFROM \n   \"C\" \n)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportFilterQuery, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

TEST(ReportFilterQueryTest, FilterQueryShapes)
{
    struct Shape {
        const wchar_t* sql;
        bool filter;
    } const shapes[] = {
        {L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"", true},
        {L"select \"Rev\".\"Region\" AS \"R\" from \"/shared/f/Rev\".\"Rev\"", true},
        {L"select \"Region\", count(1) as \"a0\" from \"/shared/f/Rev\".\"Rev\" group by \"Region\"", true},
        {L"select \"Region\", count(1) as \"a0\", \"X\" from \"/shared/f/Rev\".\"Rev\"", false},
        {L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\"", false},
        {L"select sum(\"Revenue\") from \"/shared/f/Rev\".\"Rev\"", false},
        {L"select \"C1\" from (select \"Region\" as \"C1\" from \"/shared/f/Rev\".\"Rev\") as \"_\"", false},
    };
    PowerBIReportRewrite rewrite;
    for (const Shape& s : shapes)
        EXPECT_EQ(rewrite.isReportsFilterQuery(s.sql), s.filter) << std::string(s.sql, s.sql + wcslen(s.sql));
}

TEST(ReportRecordTest, MissingTableInformationFailsWithoutChange)
{
    const std::wstring query = L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"";
    for (SubjectAreaInfo record : {report(L"", kColumns), report(kPlainReport, {})}) {
        PowerBIReportRewrite rewrite;
        QueryOptions options;
        QueryRequest request;
        request.options = &options;
        std::wstring text = query;
        EXPECT_EQ(rewrite.ModifyReportsQuery(request, text, record), -1);
        EXPECT_EQ(text, query);
        EXPECT_EQ(rewrite.ModifyReportsQueryforfilterquery(text, record, false), -1);
        EXPECT_EQ(text, query);
        EXPECT_EQ(rewrite.ModifyReportsQueryUsingParser(request, text, record, {}), -1);
        EXPECT_EQ(text, query);
    }
    // No quoted name after FROM: nothing to do.
    PowerBIReportRewrite rewrite;
    SubjectAreaInfo record = report(kPlainReport, kColumns);
    QueryOptions options;
    QueryRequest request;
    request.options = &options;
    std::wstring text = L"select 1 from dual";
    EXPECT_EQ(rewrite.ModifyReportsQuery(request, text, record), 0);
    EXPECT_EQ(text, L"select 1 from dual");
}

// ---- report heads ----

TEST(ReportHeadTest, NumberedNamesGetTheirExtraAliases)
{
    using namespace powerbi::reporttext;
    struct Case {
        int repairs;
        const wchar_t* head;
        const wchar_t* expected;
    } const cases[] = {
        {0, L"SELECT s_0, s_1, s_10 FROM", L"SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_10 AS ks_s_10 FROM"},
        // Names that merely end in s_N, and quoted ones, are not aliases.
        {kRepeatedAlias, L"SELECT D1.s_1 s_1, \"T\".\"s_2\" abs_3 FROM",
         L"SELECT D1.s_1 AS ks_s_1, \"T\".\"s_2\" abs_3 FROM"},
        {0, L"SELECT REPORT_AGGREGATE(s_2 BY s_1) s_3 FROM", L"SELECT REPORT_AGGREGATE(s_2 BY s_1) s_3 AS ks_s_3 FROM"},
        {kSumRepair | kParenRepair, L"SELECT s_0, SUM(s_2) s_3 FROM", L"SELECT s_0 AS ks_s_0, SUM(s_2) ks_s_3 FROM"},
        // Every CASE ... END item is repaired.
        {kCaseRepair, L"SELECT CASE WHEN s_0 = 1 THEN 'a' END s_1, CASE WHEN s_0 = 2 THEN 'b' END s_2 FROM",
         L"SELECT CASE WHEN ks_s_0 = 1 THEN 'a' END ks_s_1, CASE WHEN ks_s_0 = 2 THEN 'b' END ks_s_2 FROM"},
    };
    for (const Case& c : cases) {
        std::wstring head = c.head;
        repairReportHead(head, c.repairs);
        EXPECT_EQ(head, c.expected);
    }
}

TEST(ReportHeadTest, GeneratedColumnsGetBareAliases)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    } const cases[] = {
        {L"x select \"_\".\"ks_s_1\", SUM(\"_\".\"ks_s_2\"), \"_\".\"ks_s_3\" AS \"C\" from ( ) as \"_\"",
         L"select \"_\".\"ks_s_1\" ks_s_1, SUM(\"_\".\"ks_s_2\"), \"_\".\"ks_s_3\" AS \"C\" from ( ) as \"_\""},
        {L"select \"t\".\"s_1\" from x", L"select \"t\".\"s_1\" s_1 from x"},
        {L"no select here", L"no select here"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        powerbi::aliasGeneratedColumns(text);
        EXPECT_EQ(text, c.expected);
    }
}

} // namespace

namespace
{

// ---- the CASE path ----

// A connection whose catalog holds one report, loaded on demand.
class ReportCatalog : public CatalogConnection
{
  public:
    CatalogMap entries;
    std::vector<std::wstring> loads;
    int reportLoads = 0;

    CatalogMap& catalog() override { return entries; }
    bool loadCatalog(const std::wstring& name, bool) override
    {
        loads.push_back(name);
        SubjectAreaInfo entry = report(kNestedReport, kColumns);
        entry.item.path = L"/shared/f/Rev";
        entry.item.caption = L"Rev";
        entries[L"/shared/f/Rev"] = entry;
        return true;
    }
    std::wstring dataSourceServer() const override { return L"127.0.0.1"; }
    bool showReports() const override { return true; }
    Outcome getTables(SubjectAreaInfo&, ErrorInfo&) override { return Outcome::success(); }
    int updateReportsData(SubjectAreaInfo&, ErrorInfo&) override
    {
        ++reportLoads;
        return 0;
    }
};

TEST(ReportCaseQueryTest, CaseOverAClientSubQueryReadsTheReportFromTheCatalog)
{
    ReportCatalog connection;
    PowerBIReportRewrite rewrite(L"(1=2)", [&](const std::function<void(CatalogConnection&)>& f) {
        f(connection);
        return true;
    });
    SubjectAreaInfo unused; // the CASE path looks the report up itself
    QueryOptions options;
    QueryRequest request;
    request.options = &options;
    std::wstring text = L"select \"C1\" from (select CASE when \"Region\" = 'N' then 1 else 0 end as \"C1\" from "
                        L"\"/shared/f/Rev\".\"Rev\") as \"_\"";
    EXPECT_EQ(rewrite.ModifyReportsQuery(request, text, unused), 1);
    EXPECT_EQ(connection.loads, std::vector<std::wstring>{L"%"});
    EXPECT_EQ(connection.reportLoads, 1);
    EXPECT_EQ(text,
              L"select CASE \n      \n      when \"Rev\".\"ks_s_1\"  = 'N'\n      then 1 \n      else 0 \n   \n   end "
              L"FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM (SELECT 0 s_0, "
              L"\"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\") djm ORDER BY 2) \"Rev\"");
}

// Table: Power BI's outer wrapper over a nested sub-query goes only when it
// passes its sub-query on as it is: its own GROUP BY in any case or with a
// line end or a tab between the words, a join, a comma-joined table or a
// sub-query beside it keeps it.
TEST(PowerBIReportTextSteps, OuterWrapperGoesOnlyWhenItAddsNothing)
{
    const std::wstring sub = L"select \"a\" from (select \"a\" from \"/r\".\"R\") as \"i\"";
    struct Row {
        const char* what;
        const wchar_t* after; // the outer level after its sub-query
        bool kept;
    };
    const Row rows[] = {
        {"own group by across a line end", L" /* x */ Group\nBy \"o\".\"a\"", true},
        {"own GROUP BY with a tab between the words", L" GROUP\tBY \"o\".\"a\"", true},
        {"a join of a derived table without a WHERE", L" join (select \"a\" from \"S\".\"T\") \"j\" on 1=1", true},
        {"an inner join of a table", L" Inner Join \"S\".\"T\" \"t\" on 1=1", true},
        {"a comma-joined table", L", \"S\".\"T\" \"t\"", true},
    };
    for (const Row& row : rows) {
        const std::wstring text = L"select \"o\".\"a\" from (" + sub + L") as \"o\"" + row.after;
        std::wstring got = text;
        powerbi::reporttext::dropOuterWrapper(got);
        EXPECT_EQ(wideToUtf8(got), wideToUtf8(row.kept ? text : sub)) << row.what;
    }
    // A wrapper that only passes its sub-query on goes.
    std::wstring plain = L"select \"o\".\"a\" from (" + sub + L") as \"o\"";
    powerbi::reporttext::dropOuterWrapper(plain);
    EXPECT_EQ(wideToUtf8(plain), wideToUtf8(sub));
}

// Table: the CASE path moves the client sub-query's own WHERE up to the
// outer query and takes the statement's WHERE into the report; each is taken
// out at its own block's place only. The same clause text in another block
// (an IN or EXISTS sub-query of the outer WHERE, a scalar sub-query) stays
// there, in every letter case and with a line end in the clause.
TEST(ReportCaseQueryTest, ConditionsMoveOutOfTheirOwnBlockOnly)
{
    struct Row {
        const char* what;
        const wchar_t* where; // the sub-query's WHERE, repeated in another block
        const wchar_t* other; // the other block; {W} the same clause
    };
    const Row rows[] = {
        {"IN sub-query, upper case", L" WHERE 1 = 1", L" where \"C1\" IN (select \"C1\" from \"SA\".\"T\"{W})"},
        {"IN sub-query, lower case", L" where 1 = 1", L" WHERE \"C1\" IN (select \"C1\" from \"SA\".\"T\"{W})"},
        {"IN sub-query, mixed case, line ends", L"\nWhere\n1 = 1",
         L" WHERE \"C1\" > 0 AND \"C1\" IN (select \"C1\" from \"SA\".\"T\"{W})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReportCatalog connection;
        PowerBIReportRewrite rewrite(L"(1=2)", [&](const std::function<void(CatalogConnection&)>& f) {
            f(connection);
            return true;
        });
        SubjectAreaInfo unused;
        QueryOptions options;
        QueryRequest request;
        request.options = &options;
        std::wstring other = row.other;
        other.replace(other.find(L"{W}"), 3, row.where);
        const std::wstring inOther = L"from \"SA\".\"T\"" + std::wstring(row.where) + L")";
        std::wstring text = L"select \"C1\" from (select CASE when \"Region\" = 'N' then 1 else 0 end as \"C1\" from "
                            L"\"/shared/f/Rev\".\"Rev\"" +
                            std::wstring(row.where) + L") as \"_\"" + other;
        EXPECT_EQ(rewrite.ModifyReportsQuery(request, text, unused), 1);
        // The parser lays the text out anew: compared with single blanks.
        auto oneBlank = [](const std::wstring& t) {
            std::wstring out;
            for (wchar_t c : t) {
                const bool blank = c == L' ' || c == L'\n' || c == L'\r' || c == L'\t';
                if (blank && (out.empty() || out.back() == L' '))
                    continue;
                out += blank ? L' ' : c;
            }
            return out;
        };
        EXPECT_NE(oneBlank(text).find(oneBlank(inOther)), std::wstring::npos) << wideToUtf8(text);
        EXPECT_EQ(text.find(L"/shared/"), std::wstring::npos) << wideToUtf8(text);
    }
}

} // namespace

namespace
{

// ---- the client's outermost ORDER BY, through the whole pipeline ----

// The catalog: every query reads the report.
struct ReportLookup : TableMetadataLookup {
    SubjectAreaInfo record;
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& found) override { found = record; }
};

struct Piped {
    int rc = 0;
    std::wstring text;
    std::wstring message;
    uint64_t maxRows = 0;
};

// The client's statement through one route of its family's pipeline, with
// the family's own report rewrite.
Piped throughPipeline(Client client, Route route, const std::wstring& sql, const SubjectAreaInfo& record)
{
    QueryOptions options;
    ErrorInfo error;
    ResultSet rs;
    QueryRequest request;
    request.options = &options;
    request.kind = 2;
    request.error = &error;
    request.resultSet = &rs;
    ReportLookup lookup;
    lookup.record = record;
    PowerBIReportRewrite pbi;
    QlikReportRewrite qlik;
    PowerBIReportRewrite& reports = client == Client::Qlik ? qlik : pbi;
    const int family = client == Client::Qlik ? 3 : 2;
    QlikNormaliser qlikNormaliser(family);
    PowerBINormaliser pbiNormaliser(family);
    SubjectAreaNormaliser& normaliser =
        client == Client::Qlik ? static_cast<SubjectAreaNormaliser&>(qlikNormaliser) : pbiNormaliser;
    Piped run;
    run.text = sql;
    if (route == Route::Parser) {
        PowerBIParserRewriter r(family, ParserRewriteSettings{}, 0, &lookup, &normaliser, &reports);
        run.rc = r.ModifyQueryUsingParser(request, run.text);
        run.maxRows = r.maxRows();
    } else {
        PowerBIRegexRewriter r(family, ParserRewriteSettings{}, 0, &lookup, &normaliser, &reports);
        run.rc = r.ModifyQueryUsingRegex(request, run.text);
        run.maxRows = r.maxRows();
    }
    run.message = error.message;
    return run;
}

std::string squeezed(const std::wstring& text)
{
    return squeezedSql(wideToUtf8(text));
}

// Text without white space, in upper case: the routes write keywords and
// blanks each their own way.
std::string bare(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// The client's statement over the report, and what must follow the report's
// derived table in the text every route sends (the client's own clauses).
struct OrderCase {
    const char* name;
    const wchar_t* query;
    const char* after;
    uint64_t maxRows; // the client's TOP, kept by the driver
};

// The report's SQL whole, as the derived table every route sends.
#define REPORT_DERIVED                                                                                                 \
    "FROM (SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\" WHERE "                \
    "(\"Markets\".\"Year\" = 2024) ORDER BY 2) \"ks_report\") \"Rev\""

// The outermost ORDER BY goes to the server as the client wrote it, after
// the report's own; with TOP n the driver keeps the first n.
const OrderCase kOrderCases[] = {
    {"TopByAColumnDescending",
     L"select top 3 \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" order by \"Revenue\" desc",
     REPORT_DERIVED " order by \"Revenue\" desc", 3},
    {"ByPositionTwoKeys", L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" order by 2 desc, 1",
     REPORT_DERIVED " order by 2 desc, 1", 0},
    {"ByAliasNullsLast",
     L"select top 4 \"Region\" as \"R\", \"Revenue\" as \"V\" from \"/shared/f/Rev\".\"Rev\" order by \"V\" desc nulls "
     L"last, \"R\"",
     REPORT_DERIVED " order by \"V\" desc nulls last, \"R\"", 4},
    // A filter list: the report's rows, in the client's order.
    {"FilterListInOrder", L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" order by \"Region\"",
     REPORT_DERIVED " order by \"Region\"", 0},
    // Every level of a tower stays as written around the report.
    {"TopFiveOfAnAggregateTower",
     L"select top 5 \"OTBL\".\"Region\", \"OTBL\".\"a0\" from (select \"ITBL\".\"Region\", sum(\"ITBL\".\"Revenue\") "
     L"as "
     L"\"a0\" from (select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\") \"ITBL\" group by "
     L"\"ITBL\".\"Region\") \"OTBL\" order by \"OTBL\".\"a0\" desc nulls last, \"OTBL\".\"Region\"",
     REPORT_DERIVED ") \"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\" order by \"OTBL\".\"a0\" desc nulls last, "
                    "\"OTBL\".\"Region\"",
     5},
    {"StarOverAnAggregateTower",
     L"select * from (select \"ITBL\".\"Region\", sum(\"ITBL\".\"Revenue\") as \"a0\" from (select \"Region\", "
     L"\"Revenue\" from \"/shared/f/Rev\".\"Rev\") \"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\"",
     REPORT_DERIVED ") \"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\"", 0},
    // Qlik's own nesting, the outer level naming every column in order.
    {"QlikLevelsOfTheSameColumns",
     L"SELECT \"Region\", \"Revenue\" FROM (SELECT \"Region\", \"Revenue\" FROM (SELECT \"Region\", \"Revenue\" "
     L"FROM \"/shared/f/Rev\".\"Rev\") \"T1\") \"T2\"",
     REPORT_DERIVED ") \"T1\") \"T2\"", 0},
};

class ReportOrder : public testing::TestWithParam<OrderCase>
{
};

const std::pair<Client, Route> kRoutes[] = {{Client::PowerBI, Route::Text},
                                            {Client::PowerBI, Route::Parser},
                                            {Client::Qlik, Route::Text},
                                            {Client::Qlik, Route::Parser}};

std::string routeName(size_t i)
{
    return std::string(i < 2 ? "Power BI" : "Qlik") + (i % 2 == 0 ? ", text route" : ", parser route");
}

TEST_P(ReportOrder, OutermostOrderIsSentAfterTheReport)
{
    const OrderCase& c = GetParam();
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(routeName(i));
        const Piped run = throughPipeline(kRoutes[i].first, kRoutes[i].second, c.query, report(kPlainReport, kColumns));
        ASSERT_GE(run.rc, 0) << wideToUtf8(run.message);
        EXPECT_NE(bare(squeezed(run.text)).find(bare(c.after)), std::string::npos) << squeezed(run.text);
        EXPECT_EQ(run.maxRows, c.maxRows);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportOrder, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& i) { return std::string(i.param.name); });

// The statement is sent in all four routes, the report whole inside it and
// the client's text around it (part of it given).
void expectSentAroundTheReport(const wchar_t* query, const char* around, const SubjectAreaInfo& record)
{
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(routeName(i) + ": " + wideToUtf8(query));
        const Piped run = throughPipeline(kRoutes[i].first, kRoutes[i].second, query, record);
        ASSERT_GE(run.rc, 0) << wideToUtf8(run.message);
        const std::string sent = bare(squeezed(run.text));
        EXPECT_NE(sent.find(bare("\"ks_report\")")), std::string::npos) << squeezed(run.text);
        EXPECT_NE(sent.find(bare(around)), std::string::npos) << squeezed(run.text);
        EXPECT_EQ(sent.find("/SHARED"), std::string::npos) << squeezed(run.text);
    }
}

// An order on a column the client does not select, and an order on an
// expression of an outer level: the report's rows ordered as asked, after the
// report's own order (nothing of it dropped, so nothing refused).
TEST(ReportOrderTest, OrderOnColumnsNotSelectedIsKeptAroundTheReport)
{
    expectSentAroundTheReport(L"select top 3 \"Region\" from \"/shared/f/Rev\".\"Rev\" order by \"Revenue\" desc",
                              "\"Rev\" order by \"Revenue\" desc", report(kPlainReport, kColumns));
    expectSentAroundTheReport(
        L"select top 5 \"OTBL\".\"Region\", \"OTBL\".\"a0\" * 2 as \"x\" from (select \"ITBL\".\"Region\", "
        L"sum(\"ITBL\".\"Revenue\") as \"a0\" from (select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\") "
        L"\"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\" order by 2 desc",
        "\"OTBL\" order by 2 desc", report(kPlainReport, kColumns));
}

// A filter list of a UNION report: the order is the whole union's.
TEST(ReportOrderTest, UnionFilterListOrdersTheWholeUnion)
{
    const SubjectAreaInfo record =
        report(L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"B\".\"x\" s_1 FROM \"B\") UNION ALL (SELECT 0 s_0, \"C\".\"y\" "
               L"s_1 FROM \"C\")) djm",
               kColumns, L"UNION ALL");
    expectSentAroundTheReport(L"select \"Region\" from \"/shared/f/Rev\".\"Rev\" order by \"Region\" desc",
                              "UNION ALL (SELECT 0 s_0, \"C\".\"y\" s_1 FROM \"C\")) djm) \"ks_report\") \"Rev\" order "
                              "by \"Region\" desc",
                              record);
}

// An outer level that selects other columns than the level it reads gives,
// reorders, renames or computes over them: every level stays as written
// around the report, so each is sent as the client wrote it.
TEST(ReportColumnsTest, OuterColumnsAreKeptAroundTheReport)
{
#define TOWER                                                                                                          \
    L" from (select \"ITBL\".\"Region\", sum(\"ITBL\".\"Revenue\") as \"a0\" from (select \"Region\", \"Revenue\" "    \
    L"from \"/shared/f/Rev\".\"Rev\") \"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\""
    const std::pair<const wchar_t*, const char*> kept[] = {
        // A part of the columns.
        {L"select \"OTBL\".\"a0\"" TOWER, "\"ITBL\" group by \"ITBL\".\"Region\") \"OTBL\""},
        // Every column, in another order; with TOP and an order.
        {L"select \"OTBL\".\"a0\", \"OTBL\".\"Region\"" TOWER, "\"OTBL\""},
        {L"select top 3 \"OTBL\".\"a0\", \"OTBL\".\"Region\"" TOWER L" order by \"OTBL\".\"Region\"",
         "\"OTBL\" order by \"OTBL\".\"Region\""},
        // An expression, or an aggregate, over the columns.
        {L"select \"OTBL\".\"Region\", \"OTBL\".\"a0\" * 2 as \"x\"" TOWER, "\"OTBL\".\"a0\" * 2"},
        {L"select sum(\"OTBL\".\"a0\") as \"t\"" TOWER, "sum(\"OTBL\".\"a0\")"},
        // The columns in order, one under another name.
        {L"select \"OTBL\".\"Region\", \"OTBL\".\"a0\" as \"Total\"" TOWER, "as \"Total\""},
        // The same columns, with duplicates taken out by the outer level.
        {L"select distinct \"OTBL\".\"Region\", \"OTBL\".\"a0\"" TOWER, "distinct"},
        // Qlik's nesting, one column of two.
        {L"SELECT \"Revenue\" FROM (SELECT \"Region\", \"Revenue\" FROM (SELECT \"Region\", \"Revenue\" FROM "
         L"\"/shared/f/Rev\".\"Rev\") \"T1\") \"T2\"",
         "\"Rev\") \"T1\") \"T2\""},
    };
#undef TOWER
    for (const auto& [query, around] : kept)
        expectSentAroundTheReport(query, around, report(kPlainReport, kColumns));
}

// The family's report rewrite as its routes call it for a statement over a
// report (a filter list or a data query; the text route tells them apart by
// its own test), with the connection's catalog for the CASE path: the text
// the route goes on with, or the refusal's message.
Piped throughReportRewrite(Client client, Route route, bool filter, const std::wstring& sql,
                           const SubjectAreaInfo& given, const ReportCatalogAccess& catalog)
{
    PowerBIReportRewrite pbi(L"(1=2)", catalog);
    QlikReportRewrite qlik(L"(1=2)", catalog);
    PowerBIReportRewrite& rewrite = client == Client::Qlik ? qlik : pbi;
    SubjectAreaInfo record = given;
    QueryOptions options;
    QueryRequest request;
    request.kind = 2;
    request.options = &options;
    Piped run;
    run.text = sql;
    try {
        if (route == Route::Text) {
            run.rc = rewrite.isReportsFilterQuery(run.text)
                         ? rewrite.ModifyReportsQueryforfilterquery(run.text, record, false)
                         : rewrite.ModifyReportsQuery(request, run.text, record);
        } else {
            const ReportParse client(run.text); // the statement's block descriptions
            run.rc = filter
                         ? rewrite.ModifyReportsQueryforfilterqueryUsingParser(run.text, record, false, client.blocks)
                         : rewrite.ModifyReportsQueryUsingParser(request, run.text, record, client.blocks);
        }
    } catch (const rewrite::RefusedStatement& e) {
        run.rc = -1;
        run.message = e.message();
    }
    return run;
}

// Every step of Power BI's and Qlik's own report rewrites, on both routes
// of each family, made to fail in turn (as the regular-expression library
// fails when a match grows too complex): the statement is refused naming the
// step; or, for a step that only tidies, the text goes on as the unarmed
// rewrite gives it. Never a text rewritten in part. Data queries over a
// plain, a nested and a UNION report, with TOP and an order, through the
// client's own levels; filter lists with and without a count, over a plain
// and a UNION report; the CASE path over the connection's catalog.
TEST(PowerBIReportSteps, AStepThatFailsRefusesTheStatementNamingIt)
{
    const SubjectAreaInfo unionReport =
        report(L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"B\".\"x\" s_1 FROM \"B\") UNION ALL (SELECT 0 s_0, \"C\".\"y\" "
               L"s_1 FROM \"C\")) djm",
               kColumns, L"UNION ALL");
    ReportCatalog connection;
    const ReportCatalogAccess catalog = [&](const std::function<void(CatalogConnection&)>& f) {
        f(connection);
        return true;
    };
    struct Statement {
        const char* name;
        bool filter;
        const wchar_t* sql;
        SubjectAreaInfo record;
    };
    const Statement statements[] = {
        {"data, plain report", false,
         L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10",
         report(kPlainReport, kColumns)},
        {"data, nested report", false,
         L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10",
         report(kNestedReport, kColumns)},
        {"data, UNION report", false,
         L"select \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" where \"Revenue\" > 10", unionReport},
        {"data, top and order", false,
         L"select top 3 \"Region\", \"Revenue\" from \"/shared/f/Rev\".\"Rev\" order by 2 desc",
         report(kPlainReport, kColumns)},
        {"data, the client's levels", false,
         L"select \"ITBL\".\"Region\", sum(\"ITBL\".\"Revenue\") as \"a0\" from (select \"Region\", \"Revenue\" from "
         L"\"/shared/f/Rev\".\"Rev\") \"ITBL\" group by \"ITBL\".\"Region\"",
         report(kNestedReport, kColumns)},
        {"filter list", true, L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"", report(kPlainReport, kColumns)},
        {"filter list with a count", true,
         L"select \"Region\", count(1) as \"a0\" from \"/shared/f/Rev\".\"Rev\" group by \"Region\"",
         report(kNestedReport, kColumns)},
        {"filter list, UNION report", true, L"select \"Region\" from \"/shared/f/Rev\".\"Rev\"", unionReport},
        {"CASE over the catalog", false,
         L"select \"C1\" from (select CASE when \"Region\" = 'N' then 1 else 0 end as \"C1\" from "
         L"\"/shared/f/Rev\".\"Rev\") as \"_\"",
         report(kNestedReport, kColumns)},
    };
    // The steps of each route; each must be reached by some statement of its
    // route, and none by the other's.
    const std::vector<std::wstring> textSteps = {
        L"isReportsFilterQuery",  L"ModifyReportsQuery",        L"ModifyReportsQueryforfilterquery",
        L"modifyQueryforFilter2", L"modifyUnionQueryforFilter", L"ModifyReportsQueryHasCase"};
    const std::vector<std::wstring> parserSteps = {L"ModifyReportsQueryUsingParser",
                                                   L"ModifyReportsQueryforfilterqueryUsingParser",
                                                   L"modifyQueryforFilter2UsingParser"};
    for (size_t r = 0; r < 4; ++r) {
        const Route route = kRoutes[r].second;
        const std::vector<std::wstring>& own = route == Route::Text ? textSteps : parserSteps;
        const std::vector<std::wstring>& other = route == Route::Text ? parserSteps : textSteps;
        for (const std::vector<std::wstring>* steps : {&own, &other}) {
            for (const std::wstring& step : *steps) {
                SCOPED_TRACE(routeName(r) + ", step " + wideToUtf8(step));
                int reached = 0;
                for (const Statement& st : statements) {
                    SCOPED_TRACE(st.name);
                    const Piped plain =
                        throughReportRewrite(kRoutes[r].first, route, st.filter, st.sql, st.record, catalog);
                    ASSERT_GE(plain.rc, 0) << wideToUtf8(plain.message);
                    ASSERT_EQ(plain.text.find(L"/shared/"), std::wstring::npos) << wideToUtf8(plain.text);
                    rewrite::ArmedStepFailure armed(step);
                    const Piped got =
                        throughReportRewrite(kRoutes[r].first, route, st.filter, st.sql, st.record, catalog);
                    if (armed.hits() == 0)
                        continue;
                    ++reached;
                    if (got.rc < 0) {
                        EXPECT_NE(got.message.find(L"(step " + step + L" failed: "), std::wstring::npos)
                            << wideToUtf8(got.message);
                    } else {
                        EXPECT_EQ(wideToUtf8(got.text), wideToUtf8(plain.text));
                    }
                }
                if (steps == &own) {
                    EXPECT_GT(reached, 0) << "no statement reaches the step";
                } else {
                    EXPECT_EQ(reached, 0) << "a step of the other route";
                }
            }
        }
    }
}

} // namespace

namespace
{

// The report rewrites find and replace the client's names in its code and
// quoted names only: a literal, a comment or a longer name holding the same
// text is left as written.
TEST(ReportLexisTest, NamesAreReplacedInTheCodeOnly)
{
    namespace lexis = powerbi::lexis;
    const struct {
        const char* place;
        const wchar_t* text; // the one code occurrence of "Region" comes last
        const wchar_t* expected;
    } cases[] = {
        {"literal", LR"('x "Region"' = "Region")", LR"('x "Region"' = "T"."s_1")"},
        {"line comment", L"-- \"Region\"\n\"Region\"", L"-- \"Region\"\n\"T\".\"s_1\""},
        {"block comment", LR"(/* "Region" */ "Region")", LR"(/* "Region" */ "T"."s_1")"},
        {"longer name", LR"("My ""Region""" , "Region")", LR"("My ""Region""" , "T"."s_1")"},
        {"bare word of a longer word", LR"(Regions, "Region")", LR"(Regions, "T"."s_1")"},
    };
    for (const auto& c : cases) {
        std::wstring first = c.text;
        EXPECT_TRUE(lexis::replaceFirst(first, L"\"Region\"", L"\"T\".\"s_1\"")) << c.place;
        EXPECT_EQ(first, c.expected) << c.place;
        std::wstring all = c.text;
        EXPECT_EQ(lexis::replaceAll(all, L"\"Region\"", L"\"T\".\"s_1\""), 1u) << c.place;
        EXPECT_EQ(all, c.expected) << c.place;
        std::vector<size_t> found;
        lexis::forEachMatch(c.text, powerbi::reporttext::pats().quotedChain, [&](const std::wstring& name, size_t at) {
            if (name == L"\"Region\"")
                found.push_back(at);
        });
        ASSERT_EQ(found.size(), 1u) << c.place;
        EXPECT_EQ(found.front(), std::wstring(c.text).rfind(L"\"Region\"")) << c.place;
    }
    // A name quoted with a doubled quote inside is read whole.
    std::vector<std::wstring> names;
    lexis::forEachMatch(LR"(select "a""b" from x)", powerbi::reporttext::pats().quotedChain,
                        [&](const std::wstring& name, size_t) { names.push_back(name); });
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.front(), LR"("a""b")");
}

// Every report rewrite (data and filter query, each client, both routes)
// with the column's name and the words it looks for in a literal: the
// literal reaches the server as written, the code's name is the report's.
TEST(ReportLexisTest, ReportRewritesLeaveLiteralsAsWritten)
{
    const wchar_t* const literal = LR"('"Revenue" case FROM "x"."y" group by')";
    for (const Client client : {Client::PowerBI, Client::Qlik}) {
        for (const Route route : {Route::Text, Route::Parser}) {
            const std::string label = std::string(client == Client::Qlik ? "Qlik" : "Power BI") +
                                      (route == Route::Text ? ", text" : ", parser");
            // Data query.
            const std::wstring data =
                std::wstring(LR"(select "Region", "Revenue" from "/shared/f/Rev"."Rev" where "Region" <> )") + literal;
            DataCase c{"data", client, route, kPlainReport, nullptr, nullptr};
            c.query = data.c_str();
            int rc = -2;
            const std::wstring out = runData(c, report(kPlainReport, kColumns), &rc);
            EXPECT_EQ(rc, 0) << label << ": " << wideToUtf8Lenient(out);
            EXPECT_NE(out.find(literal), std::wstring::npos) << label << ": " << wideToUtf8Lenient(out);
            EXPECT_NE(out.find(L"s_2"), std::wstring::npos) << label << ": " << wideToUtf8Lenient(out);

            // Filter query.
            PowerBIReportRewrite pbi;
            QlikReportRewrite qlik;
            PowerBIReportRewrite& rewrite = client == Client::Qlik ? qlik : pbi;
            SubjectAreaInfo record = report(kPlainReport, kColumns);
            std::wstring text =
                std::wstring(LR"(select "Region" from "/shared/f/Rev"."Rev" where "Region" <> )") + literal;
            ReportParse parsed(text);
            EXPECT_EQ(route == Route::Text
                          ? rewrite.ModifyReportsQueryforfilterquery(text, record, false)
                          : rewrite.ModifyReportsQueryforfilterqueryUsingParser(text, record, false, parsed.blocks),
                      0)
                << label;
            EXPECT_NE(text.find(literal), std::wstring::npos) << label << " filter: " << wideToUtf8Lenient(text);
            EXPECT_NE(text.find(L"\"Markets\".\"Region\""), std::wstring::npos)
                << label << " filter: " << wideToUtf8Lenient(text);
        }
    }
}

} // namespace
