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

namespace
{

std::string scenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_powerbi_qlik.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PowerBIReportEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    CommandResult python(const std::string& appType, const std::string& script)
    {
        writeDriverSettings(dir, qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(), QV_DRIVER_PATH);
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

} // namespace
