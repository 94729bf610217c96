// A client's query on a report table through pyodbc, unixODBC and the shipped
// driver against the fake BI server in reports mode: the server answers only
// the exact logical SQL written out below (anything else is a query fault),
// so a rewrite that loses or changes a clause fails the test.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// The report: a sub-query over the subject area with a filter of its own.
const char* const kReportSql = "SELECT saw_0, saw_1 FROM (SELECT \"Products\".\"Brand\" saw_0, \"Markets\".\"Region\" "
                               "saw_1 FROM \"Sample Sales\" WHERE (\"Products\".\"Brand\" <> 'Generic')) djm ORDER BY "
                               "saw_0";

// The report loader's schema query of the report's sub-query.
const char* const kReportSchemaSql = R"(SELECT "Products"."Brand" s_0, "Markets"."Region" s_1 FROM "Sample Sales" )"
                                     R"(WHERE (1=2) AND ("Products"."Brand" <> 'Generic'))";

// The report whole, as the derived table "B" exposing its columns by name
// (the metadata condition outside it on the schema request).
#define BRANDS_REPORT                                                                                                  \
    R"(SELECT s_0 AS "Brand", s_1 AS "Region" FROM (SELECT s_0, s_1 FROM (SELECT "Products"."Brand" s_0, )"            \
    R"("Markets"."Region" s_1 FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic')) djm ORDER BY s_0) )"        \
    R"("ks_report")"

// SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM
// "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = 'North'): the
// client's filter outside the report, on the schema request and the data
// request.
const char* const kGeneralSchemaSql = R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ()" BRANDS_REPORT
                                      R"( WHERE (1=2)) "B" WHERE ("B"."Region" = 'North'))";
const char* const kGeneralDataSql = R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ()" BRANDS_REPORT
                                    R"() "B" WHERE ("B"."Region" = 'North'))";

// SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands"
// "B": the client's DISTINCT over the report's rows, in both requests.
const char* const kFilterSchemaSql =
    R"(SELECT DISTINCT "B"."Brand" AS "Brand" FROM ()" BRANDS_REPORT R"( WHERE (1=2)) "B")";
const char* const kFilterDataSql = R"(SELECT DISTINCT "B"."Brand" AS "Brand" FROM ()" BRANDS_REPORT R"() "B")";

std::string column(const std::string& name, const std::string& table, const std::string& heading)
{
    return "{\"name\": " + jsonText(name) + ", \"type\": \"varchar\", \"tableHeading\": " + jsonText(table) +
           ", \"columnHeading\": " + jsonText(heading) + "}";
}

std::string query(const std::string& sql, const std::string& columns, const std::string& rows)
{
    return "{\"match\": \"exact\", \"sql\": " + jsonText(sql) + ", \"columns\": [" + columns + "], \"rows\": " + rows +
           "}";
}

// faults: the scenario's "faults" members, if any.
std::string scenario(const std::string& faults = "")
{
    const std::string brand = column("Brand", "Products", "Brand");
    const std::string region = column("Region", "Markets", "Region");
    const std::string reportColumns =
        column("saw_0", "Products", "Brand") + ", " + column("saw_1", "Markets", "Region");
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n"
           "\"reports\": [{\"path\": \"/shared/Sales/Brands\", \"sql\": " +
           jsonText(kReportSql) + ", \"columns\": [" + reportColumns +
           "]}],\n"
           "\"queries\": [" +
           query(kReportSchemaSql, reportColumns, "[]") + ",\n" +
           query(kGeneralSchemaSql, brand + ", " + region, "[]") + ",\n" +
           query(kGeneralDataSql, brand + ", " + region, "[[\"Acme\", \"North\"], [\"Bolt\", \"North\"]]") + ",\n" +
           query(kFilterSchemaSql, brand, "[]") + ",\n" +
           query(kFilterDataSql, brand, "[[\"Acme\"], [\"Bolt\"], [\"Cube\"]]") + "],\n\"faults\": [" + faults + "]}";
}

class ReportQueryEndToEndTest : public testing::Test
{
  protected:
    explicit ReportQueryEndToEndTest(const std::string& faults = "") : dsn(dir, scenario(faults), QV_DRIVER_PATH) {}

    TempDir dir;
    FakeBiDsn dsn;

    CommandResult python(const std::string& script)
    {
        return dsn.python(
            "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')\ncur = c.cursor()\n" +
            script);
    }
};

TEST_F(ReportQueryEndToEndTest, PyodbcQueriesAReportWithItsWhereOutsideAndFillsAFilterList)
{
    const CommandResult r = python(R"(
cur.execute('SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = \'North\')')
print('GENERAL', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B"')
print('FILTER', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "GENERAL"), "[('Acme', 'North'), ('Bolt', 'North')]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTER"), "[('Acme',), ('Bolt',), ('Cube',)]") << r.output;
    // The report's schema, then each client query's schema and data request;
    // no query was rejected and sent again.
    const std::vector<std::string> operations = dsn.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "executeSQLQuery"), 5);
}

// The report behind the path cannot be loaded: the user may not read it, or
// no such report exists. The query fails with that reason and its text, which
// names a catalog path and no subject area, is never sent; also when the path
// has no alias, on either route (TRIM sends a query to the parser route at
// once).
class MissingReportEndToEndTest : public ReportQueryEndToEndTest
{
  protected:
    MissingReportEndToEndTest()
        : ReportQueryEndToEndTest(R"({"operation": "generateReportSQL", "sqlContains": "/shared/Sales/Brands", )"
                                  R"("times": 0, "fault": {"code": "U9KP7Q94", "message": "Access denied"}})")
    {
    }
};

TEST_F(MissingReportEndToEndTest, PyodbcGetsTheReportDoesNotExistAndNoQueryIsSent)
{
    const CommandResult r = python(R"(
for what, sql in [
    ('UNREADABLE', 'SELECT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = \'North\')'),
    ('UNREADABLE_FILTER', 'SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B"'),
    ('UNKNOWN', 'SELECT "G"."Brand" AS "Brand" FROM "/shared/Sales/Gone"."Gone" "G"'),
    ('UNKNOWN_NO_ALIAS', 'SELECT "Brand", "Region" FROM "/shared/Sales/Gone"."Gone"'),
    ('UNKNOWN_NO_ALIAS_PARSER', 'SELECT TRIM("Brand") AS "Brand", "Region" FROM "/shared/Sales/Gone"."Gone"'),
]:
    try:
        cur.execute(sql)
        print(what, 'ran', cur.fetchall())
    except pyodbc.Error as e:
        print(what, 'Report does not exist' in str(e), 'Please enter a valid Report Path' in str(e))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* what :
         {"UNREADABLE", "UNREADABLE_FILTER", "UNKNOWN", "UNKNOWN_NO_ALIAS", "UNKNOWN_NO_ALIAS_PARSER"})
        EXPECT_EQ(outputLine(r, what), "True True") << what << "\n" << r.output;
    for (const std::string& line : dsn.server().logLines()) {
        if (line.find("\"operation\":\"executeSQLQuery\"") == std::string::npos)
            continue;
        EXPECT_EQ(line.find("/shared/Sales/"), std::string::npos) << line;
    }
}

// Queries over a report with its own order and row limit, as the tools write
// them, each in a process of the tool's image name: the server answers only
// the report's SQL whole inside a derived table with the client's query
// around it (a merge that dropped the report's order or limit, or a catalog
// path sent as a table, matches nothing and fails the query).
const char* const kBestSql = "SELECT \"Markets\".\"Region\" saw_0, \"Facts\".\"Revenue\" saw_1 FROM \"Sample Sales\" "
                             "ORDER BY saw_1 DESC FETCH FIRST 5 ROWS ONLY";

std::string regexQuery(const std::string& pattern, const std::string& columns, const std::string& rows)
{
    return "{\"match\": \"regex\", \"sql\": " + jsonText(pattern) + ", \"columns\": [" + columns +
           "], \"rows\": " + rows + "}";
}

std::string toolScenario()
{
    const std::string region = column("Region", "Markets", "Region");
    const std::string revenue = column("Revenue", "Facts", "Revenue");
    const std::string reportColumns = column("saw_0", "Markets", "Region") + ", " + column("saw_1", "Facts", "Revenue");
    // The report inside, whole: its order and its row limit.
    const std::string report = R"(ORDER BY s_1 DESC FETCH FIRST 5 ROWS ONLY\) "ks_report"( WHERE \(?1 ?= ?2\)?)?\))";
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n"
           "\"reports\": [{\"path\": \"/shared/Sales/Best\", \"sql\": " +
           jsonText(kBestSql) + ", \"columns\": [" + reportColumns + "]}],\n\"queries\": [" +
           regexQuery(report + R"( "Best" WHERE "Best"\."Region" <> 'Ann'$)", region, "[[\"North\"], [\"South\"]]") +
           ",\n" + regexQuery(report + " Best$", region + ", " + revenue, "[[\"North\", \"9\"], [\"South\", \"7\"]]") +
           ",\n" +
           regexQuery(report + R"( a JOIN \(SELECT [\s\S]*\) b ON a\."Region" = b\."Region"$)", region + ", " + revenue,
                      "[[\"North\", \"9\"]]") +
           ",\n" + regexQuery("^SELECT \"Markets\"\\.\"Region\" s_0", reportColumns, "[]") + "]}";
}

class ToolReportQueryEndToEndTest : public testing::Test
{
  protected:
    ToolReportQueryEndToEndTest() : dsn(dir, toolScenario(), QV_DRIVER_PATH) {}

    // The script run by python3 under the image name given ("" = python3).
    CommandResult runAs(const std::string& image, const std::string& script)
    {
        writeFile(dir.path() / "tool.py",
                  "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')\n"
                  "cur = c.cursor()\n" +
                      script);
        std::string program = "/usr/bin/python3";
        if (!image.empty()) {
            const auto copy = dir.path() / "tool" / image;
            std::filesystem::create_directories(copy.parent_path());
            std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), copy,
                                       std::filesystem::copy_options::overwrite_existing);
            program = copy.string();
        }
        return runCommand(program + " " + (dir.path() / "tool.py").string(), dsn.env(), std::string(), 120);
    }

    TempDir dir;
    FakeBiDsn dsn;
};

TEST_F(ToolReportQueryEndToEndTest, EveryToolReadsTheReportsOwnRowsWhereverItNamesIt)
{
    // Tableau (any tool the driver does not know): a filter outside the
    // report's limit, the report joined to itself, a report beside a
    // subject-area table.
    const CommandResult tableau = runAs("", R"(
cur.execute('SELECT "Best"."Region" AS "Region" FROM "/shared/Sales/Best"."Best" "Best" WHERE "Best"."Region" <> \'Ann\'')
print('FILTER', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT a."Region", b."Revenue" FROM "/shared/Sales/Best"."Best" a JOIN "/shared/Sales/Best"."Best" b ON a."Region" = b."Region"')
print('SELF', [tuple(x) for x in cur.fetchall()])
try:
    cur.execute('SELECT r."Region", o."Amount" FROM "/shared/Sales/Best"."Best" r JOIN "Sample Sales"."Orders" o ON r."Region" = o."Region"')
    print('BESIDE ran')
except pyodbc.Error as e:
    print('BESIDE', 'subject-area table' in str(e))
)");
    ASSERT_EQ(tableau.exitCode, 0) << tableau.output;
    EXPECT_EQ(outputLine(tableau, "FILTER"), "[('North',), ('South',)]") << tableau.output;
    EXPECT_EQ(outputLine(tableau, "SELF"), "[('North', '9')]") << tableau.output;
    EXPECT_EQ(outputLine(tableau, "BESIDE"), "True") << tableau.output;
    // MS Query's unquoted names.
    const CommandResult msquery = runAs("msqry32", R"(
cur.execute('SELECT Best.Region, Best.Revenue FROM "/shared/Sales/Best".Best Best')
print('MSQUERY', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(msquery.exitCode, 0) << msquery.output;
    EXPECT_EQ(outputLine(msquery, "MSQUERY"), "[('North', '9'), ('South', '7')]") << msquery.output;
    // No catalog path ever reached the server as a table.
    for (const std::string& sql : dsn.sentSql())
        EXPECT_EQ(sql.find("/shared/"), std::string::npos) << sql;
}

} // namespace
