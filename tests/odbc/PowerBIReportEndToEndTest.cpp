// Report tables for Power BI and Qlik Sense clients (the QA client-type
// switches) through unixODBC and pyodbc against the fake BI server in reports
// mode. The server answers only the exact texts of report_powerbi_qlik.json,
// any other text is a fault: a data query on a report reaches it as
// FROM (<report SQL>) with the client's WHERE merged, a filter query (one
// column, DISTINCT) as a query on the report's subject area.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::string scenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_powerbi_qlik.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scenario with further answers, each to the text whose squeezed form is
// given (white space aside), put in front of its own.
std::string scenarioAnswering(const std::vector<std::pair<std::string, std::string>>& answers)
{
    std::string json = scenario();
    std::string entries;
    for (const auto& [sql, rest] : answers)
        entries += R"({"match": "regex", "sql": ")" + exactSqlPatternJson(sql) + "\", " + rest + "},\n";
    const std::string queries = "\"queries\": [";
    json.insert(json.find(queries) + queries.size(), entries);
    return json;
}

class PowerBIReportEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    CommandResult python(const std::string& appType, const std::string& script,
                         const std::string& scenarioJson = scenario())
    {
        writeDriverSettings(dir, qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, scenarioJson, QV_DRIVER_PATH);
        return dsn->python(
            "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes', autocommit=True)\n"
            "cur = c.cursor()\n" +
            script);
    }

    // The server's outcome of each executeSQLQuery ("ok" or the fault).
    std::vector<std::string> outcomes() const { return dsn->queryOutcomes(); }
};

// Power BI: a data query and a filter query on a report through the text
// route; a report with a numeric column through the parser route at once.
TEST_F(PowerBIReportEndToEndTest, PowerBIQueriesOnAReport)
{
    const CommandResult r = python("@AppTypePBI", R"(
cur.execute('select "Region", "City" from "/shared/Sales/Regions"."Regions" where "City" = \'Lyon\'')
print('DATA', [tuple(x) for x in cur.fetchall()])
cur.execute('select "Region" from "/shared/Sales/Regions"."Regions"')
print('FILTER', [tuple(x) for x in cur.fetchall()])
cur.execute('select "Brand", "Revenue" from "/shared/Sales/Margins"."Margins" where "Revenue" > 1000')
print('PARSER', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "DATA"), "[('North', 'Lyon')]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTER"), "[('North',), ('South',)]") << r.output;
    EXPECT_EQ(outputLine(r, "PARSER"), "[('Acme', 1250.5)]") << r.output;
    // Two report loads, then per query its schema request and its data
    // request, every one of them a text the server knows.
    EXPECT_EQ(outcomes(), std::vector<std::string>(8, "ok"));
}

// Qlik Sense: the same shapes, the column names kept as aliases.
TEST_F(PowerBIReportEndToEndTest, QlikQueriesOnAReport)
{
    const CommandResult r = python("@AppTypeQlik", R"(
cur.execute('select "Region", "City" from "/shared/Sales/Regions"."Regions" where "City" = \'Lyon\'')
print('DATA', [tuple(x) for x in cur.fetchall()])
cur.execute('select "Region" from "/shared/Sales/Regions"."Regions"')
print('FILTER', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "DATA"), "[('North', 'Lyon')]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTER"), "[('North',), ('South',)]") << r.output;
    EXPECT_EQ(outcomes(), std::vector<std::string>(5, "ok"));
}

// Power BI's TOP n by an ORDER BY on a report: the order goes to the server
// after the report's query, by position (the server knows only these texts),
// and the client gets the first n rows of the server's answer, in its order.
TEST_F(PowerBIReportEndToEndTest, PowerBITopRowsOfAReportComeInTheClientsOrder)
{
    const std::string columns =
        R"("columns": [{"name": "Region", "type": "varchar"}, {"name": "City", "type": "varchar"}], )";
    const std::string execute =
        R"(select "Regions"."ks_s_1", "Regions"."ks_s_2" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 )"
        R"(FROM ( SELECT 0 s_0, "Markets"."Region" s_1, "Markets"."City" s_2 FROM "Sales A" WHERE ( )"
        R"("Markets"."Country" = 'FR' ) ) djm WHERE (1=2) ORDER BY 2 ) "Regions" WHERE (1=2) ORDER BY 2 desc)";
    const std::string blockRead =
        R"(select "Regions"."ks_s_1", "Regions"."ks_s_2" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 )"
        R"(FROM (SELECT 0 s_0, "Markets"."Region" s_1, "Markets"."City" s_2 FROM "Sales A" WHERE )"
        R"(("Markets"."Country" = 'FR')) djm ORDER BY 2) "Regions" ORDER BY 2 desc)";
    const CommandResult r =
        python("@AppTypePBI", R"(
cur.execute('select top 2 "Region", "City" from "/shared/Sales/Regions"."Regions" order by "City" desc')
print('ROWS', [tuple(x) for x in cur.fetchall()])
)",
               scenarioAnswering({{execute, columns + R"("rows": [])"},
                                  {blockRead, columns + R"("rows": [["South", "Nice"], )"
                                                        R"(["North", "Lyon"], ["North", "Caen"]])"}}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "[('South', 'Nice'), ('North', 'Lyon')]") << r.output;
    // The report load, then the execute and the block read, both with the
    // client's order.
    std::string sent;
    for (const std::string& text : dsn->squeezedSentSql())
        sent += "\n  " + text;
    EXPECT_EQ(outcomes(), std::vector<std::string>(3, "ok")) << sent;
}

} // namespace

namespace
{

// Power BI's nesting on a report whose outer level selects one column of
// the two the level below gives. The execute carries the driver's WHERE
// (1=2), so its outer level stays, and it is answered; the data query, which
// would read the level below in its place, is refused with the reason and
// not sent.
TEST_F(PowerBIReportEndToEndTest, PowerBIOuterLevelOfOtherColumnsIsRefused)
{
    const std::string execute =
        R"(select "OTBL"."City" from (select "ITBL"."Region", "ITBL"."City" from (select "Regions"."ks_s_1" ks_s_1, )"
        R"("Regions"."ks_s_2" ks_s_2 FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM (SELECT 0 s_0, )"
        R"("Markets"."Region" s_1, "Markets"."City" s_2 FROM "Sales A" WHERE ("Markets"."Country" = 'FR')) djm )"
        R"(ORDER BY 2) "Regions") "ITBL") "OTBL" WHERE (1=2))";
    const CommandResult r = python("@AppTypePBI", R"(
try:
    cur.execute('select "OTBL"."City" from (select "ITBL"."Region", "ITBL"."City" from (select "Region", "City" '
                'from "/shared/Sales/Regions"."Regions") "ITBL") "OTBL"')
    print('ROWS', [tuple(x) for x in cur.fetchall()])
except pyodbc.Error as e:
    print('ERROR', e.args[1])
)",
                                   scenarioAnswering({{execute, R"("columns": [{"name": "City", "type": "varchar"}], )"
                                                                R"("rows": [])"}}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(outputLine(r, "ERROR").find("columns cannot be kept on the report"), std::string::npos) << r.output;
    // The report load and the execute; no data query.
    std::string sent;
    for (const std::string& text : dsn->squeezedSentSql())
        sent += "\n  " + text;
    EXPECT_EQ(outcomes(), std::vector<std::string>(2, "ok")) << sent;
}

} // namespace
