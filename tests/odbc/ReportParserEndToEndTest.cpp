// Report tables on the generic client's parser route, through unixODBC and
// pyodbc against the fake BI server in reports mode. The server answers only
// the texts of report_parser_route.json (any other text is a fault):
// the report loader's schema query, then for each client query its schema
// request (with the metadata-only condition) and its data request:
// - a general query on an aggregate report: the report's SQL whole as the
//   derived table "T1" exposing its columns by name, the client's WHERE
//   outside it (a filter on the report's aggregate applies to its result),
//   the numeric column read converted;
// - a filter query (one column, DISTINCT): the same derived table, the
//   client's DISTINCT over the report's rows;
// - DISTINCT over a UNION report: the report's SQL as the derived table
//   "T1" exposing its columns by name, the client's DISTINCT over the whole
//   union (a region of both branches comes once); both routes send it.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace
{

std::string scenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_parser_route.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With useParser the parser route runs at once (QA switch); without, only
// after the server rejected the regular-expression route's text.
class ReportParserEndToEndTest : public testing::TestWithParam<bool>
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};

    CommandResult python(const std::string& script)
    {
        writeDriverSettings(dir, GetParam() ? qaFeatureSettings("@UseParser") : "LogLevel=3\n");
        return dsn.python("import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')\n"
                          "cur = c.cursor()\n" +
                          script);
    }

    // The server's outcome of each executeSQLQuery ("ok" or the fault).
    std::vector<std::string> queryOutcomes() const { return dsn.queryOutcomes(); }
};

TEST_P(ReportParserEndToEndTest, ReportQueriesReachTheServerRewrittenAndTheirRowsTheClient)
{
    const CommandResult r = python(R"(
cur.execute('SELECT "T1"."Brand" AS "Brand", "T1"."Revenue" AS "Revenue" FROM "/shared/Sales/Margins"."Margins" "T1" WHERE ("T1"."Revenue" > 1000)')
print('GENERAL', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT DISTINCT "T1"."Brand" AS "Brand" FROM "/shared/Sales/Margins"."Margins" "T1"')
print('FILTER', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT DISTINCT "T1"."Region" AS "Region" FROM "/shared/Sales/Regions"."Regions" "T1"')
print('UNION', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "GENERAL"), "[('Acme', 1250.5)]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTER"), "[('Acme',), ('Bolt',)]") << r.output;
    EXPECT_EQ(outputLine(r, "UNION"), "[('East',), ('West',)]") << r.output;

    // Per report its loader's schema query, then per client query the schema
    // and the data request, each answered; the regular-expression route's
    // texts, when that route runs first, are not in the scenario.
    const std::vector<std::string> outcomes = queryOutcomes();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 8);
    if (GetParam())
        EXPECT_EQ(outcomes.size(), 8u);
    else
        EXPECT_GT(outcomes.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Routes, ReportParserEndToEndTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ParserAtOnce" : "ParserAfterRejection";
                         });

} // namespace
