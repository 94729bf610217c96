// A client's query on a report table through pyodbc, unixODBC and the shipped
// driver against the fake BI server in reports mode: the server answers only
// the exact logical SQL written out below (anything else is a query fault),
// so a rewrite that loses or changes a clause fails the test.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM
// "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = 'North'): the
// schema request (the client's text regenerated with the metadata condition)
// and the data request.
const char* const kGeneralSchemaSql =
    "SELECT \n   \"B\".\"ks_s_0\" AS \"Brand\", \n   \"B\".\"ks_s_1\" AS \"Region\"\nFROM (SELECT s_0 AS ks_s_0, "
    "s_1 AS ks_s_1 FROM (SELECT \"Products\".\"Brand\" s_0, \"Markets\".\"Region\" s_1 FROM \"Sample Sales\"\n"
    "WHERE \n   ((1=2) \n   AND (\n      \"s_1\" = 'North'\n   ))\n AND (\"Products\".\"Brand\" <> 'Generic')) djm "
    "ORDER BY s_0) \"B\"\nWHERE \n   (1=2) \n   AND (\n      \"B\".\"ks_s_1\" = 'North'\n   )\n";
const char* const kGeneralDataSql =
    R"(SELECT "B"."ks_s_0" AS "Brand", "B"."ks_s_1" AS "Region" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1 FROM )"
    R"((SELECT "Products"."Brand" s_0, "Markets"."Region" s_1 FROM "Sample Sales" WHERE ("s_1" = 'North') AND )"
    R"(("Products"."Brand" <> 'Generic')) djm ORDER BY s_0) "B" WHERE ("B"."ks_s_1" = 'North'))";

// SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands"
// "B": the report's expression for Brand over its subject area, with the
// report's filter, DISTINCT kept in both requests.
const char* const kFilterSchemaSql =
    "SELECT DISTINCT  \n    \"Products\".\"Brand\"  AS \"Brand\"\nFROM \"Sample Sales\" WHERE "
    "(\"Products\".\"Brand\" <> 'Generic') AND (1=2) \n";
const char* const kFilterDataSql =
    R"(SELECT DISTINCT  "Products"."Brand"  AS "Brand" FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic'))";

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

TEST_F(ReportQueryEndToEndTest, PyodbcQueriesAReportWithItsWhereMergedAndFillsAFilterList)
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

} // namespace
