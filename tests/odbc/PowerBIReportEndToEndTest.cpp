// Report tables for Power BI and Qlik Sense clients (the QA client-type
// switches) through unixODBC and pyodbc against the fake BI server in reports
// mode. The server answers only the texts of report_powerbi_qlik.json, any
// other text is a fault: every query on a report reaches it with the
// report's SQL whole as a derived table under the client's name for the
// report, the client's WHERE, order and columns around it.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    const std::string report =
        R"(select "Region" AS "Region", "City" AS "City" from (SELECT s_1 AS "Region", s_2 AS "City" FROM (SELECT s_0, s_1, s_2 FROM )"
        R"((SELECT 0 s_0, "Markets"."Region" s_1, "Markets"."City" s_2 FROM "Sales A" WHERE ("Markets"."Country" )"
        R"(= 'FR')) djm ORDER BY 2) "ks_report")";
    const std::string execute = report + R"( WHERE (1=2)) "Regions" order by "City" desc)";
    const std::string blockRead = report + R"() "Regions" order by "City" desc)";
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
// the two the level below gives: every level stays as the client wrote it
// around the report's derived table, so the execute and the data query are
// both answered with the one column asked for.
TEST_F(PowerBIReportEndToEndTest, PowerBIOuterLevelOfOtherColumnsReadsTheReport)
{
    const std::string inner =
        R"(select "OTBL"."City" AS "City" from (select "ITBL"."Region", "ITBL"."City" from (select "Region", "City" )"
        R"(from (SELECT s_1 AS "Region", s_2 AS "City" FROM (SELECT s_0, s_1, s_2 FROM (SELECT 0 s_0, )"
        R"("Markets"."Region" s_1, "Markets"."City" s_2 FROM "Sales A" WHERE ("Markets"."Country" = 'FR')) djm )"
        R"(ORDER BY 2) "ks_report")";
    const std::string execute = inner + R"( WHERE (1=2)) "Regions") "ITBL") "OTBL")";
    const std::string data = inner + R"() "Regions") "ITBL") "OTBL")";
    const CommandResult r = python("@AppTypePBI", R"(
try:
    cur.execute('select "OTBL"."City" from (select "ITBL"."Region", "ITBL"."City" from (select "Region", "City" '
                'from "/shared/Sales/Regions"."Regions") "ITBL") "OTBL"')
    print('ROWS', [tuple(x) for x in cur.fetchall()])
except pyodbc.Error as e:
    print('ERROR', e.args[1])
)",
                                   scenarioAnswering({{execute, R"("columns": [{"name": "City", "type": "varchar"}], )"
                                                                R"("rows": [])"},
                                                      {data, R"("columns": [{"name": "City", "type": "varchar"}], )"
                                                             R"("rows": [["Lyon"], ["Nice"]])"}}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "[('Lyon',), ('Nice',)]") << r.output;
    // The report load, the execute and the data query.
    std::string sent;
    for (const std::string& text : dsn->squeezedSentSql())
        sent += "\n  " + text;
    EXPECT_EQ(outcomes(), std::vector<std::string>(3, "ok")) << sent;
}

} // namespace

namespace
{

// Power BI's own statements over a report table, run by a process that
// carries Power BI's image names (python started by pycharm64, as the
// driver's client table names them), against a server that answers any
// other text with three rows and the columns of its outer select list (named
// by their formulas). The client gets the columns it selected and the rows,
// where before the server refused what it got; the server gets the report
// as a derived table under Power BI's correlation name, never the report's
// internal column names.
TEST_F(PowerBIReportEndToEndTest, PowerBIProcessLoadsAReportTable)
{
    std::string json = scenario();
    const std::string anyText =
        R"({"match": "regex", "sql": "[\\s\\S]", "columnsFromSelect": true, "generateRows": 3})";
    const size_t queries = json.find("\"queries\": [");
    ASSERT_NE(queries, std::string::npos);
    // After the scenario's own answers (the report loads keep theirs).
    int depth = 0;
    size_t end = json.find('[', queries);
    for (size_t i = end; i < json.size(); ++i) {
        if (json[i] == '"') {
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\')
                    ++i;
            continue;
        }
        if (json[i] == '[')
            ++depth;
        else if (json[i] == ']' && --depth == 0) {
            end = i;
            break;
        }
    }
    json.insert(end, ",\n" + anyText + "\n");
    writeDriverSettings(dir, "LogLevel=3\n");
    dsn = std::make_unique<FakeBiDsn>(dir, json, QV_DRIVER_PATH);
    writeFile(dir.path() / "tool.py", R"py(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes', autocommit=True)
for name, sql in [
    ('NAVIGATOR', 'select "$Table"."Region" as "Region", "$Table"."City" as "City" '
                  'from "/shared/Sales/Regions"."Regions" "$Table"'),
    ('DISTINCT', 'select distinct "_"."Region" from "/shared/Sales/Regions"."Regions" "_"'),
    ('ROWS', 'select "rows"."Region" as "Region", count("rows"."City") as "a0" from (select "_"."Region" as '
             '"Region", "_"."City" as "City" from "/shared/Sales/Regions"."Regions" "_") "rows" '
             'group by "rows"."Region"'),
    ('PART', 'select "_"."City", "_"."Region" || \'!\' as "Loud" from (select "Region", "City" '
             'from "/shared/Sales/Regions"."Regions" "$Table") "_" where "_"."Region" <> \'Oslo\''),
]:
    try:
        cur = c.cursor()
        cur.execute(sql)
        rows = cur.fetchall()
        print(name, [d[0] for d in cur.description], len(rows))
        if name == 'PART':
            print('PARTROWS', [tuple(x) for x in rows])
    except pyodbc.Error as e:
        print(name, 'ERROR', e.args[1])
)py");
    const auto folder = dir.path() / "powerbi";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), folder / "python",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file("/bin/sh", folder / "pycharm64", std::filesystem::copy_options::overwrite_existing);
    // Not the shell's last command: it must stay the parent.
    const std::string command = (folder / "pycharm64").string() + " -c '" + (folder / "python").string() + " " +
                                (dir.path() / "tool.py").string() + "; exit $?'";
    const CommandResult r = runCommand(command, dsn->env(), std::string(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The server names each column by its formula in the outer select list.
    EXPECT_EQ(outputLine(r, "NAVIGATOR"), R"(['"$Table"."Region"', '"$Table"."City"'] 3)") << r.output;
    EXPECT_EQ(outputLine(r, "DISTINCT"), R"(['"_"."Region"'] 3)") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), R"(['"rows"."Region"', 'count("rows"."City")'] 3)") << r.output;
    // An outer level that reorders the level below, computes over it and
    // filters it: read whole, with the columns the outer level asked for.
    EXPECT_EQ(outputLine(r, "PART"), R"(['"_"."City"', '"_"."Region" || \'!\''] 3)") << r.output;
    EXPECT_EQ(outputLine(r, "PARTROWS"), "[('City_1', 'Region_1'), ('City_2', 'Region_2'), ('City_3', 'Region_3')]")
        << r.output;
    std::string sent;
    for (const std::string& text : dsn->squeezedSentSql())
        sent += "\n  " + text;
    for (const char* alias :
         {"\"ks_report\") \"$Table\"", "\"ks_report\") \"_\"", "\"_\") \"rows\" group by",
          "select \"_\".\"City\" AS \"City\", \"_\".\"Region\" || '!' as \"Loud\" from (select \"Region\", "
          "\"City\" from (SELECT s_1 AS \"Region\"",
          "\"ks_report\") \"$Table\") \"_\" where \"_\".\"Region\" <> 'Oslo'"})
        EXPECT_NE(sent.find(alias), std::string::npos) << alias << sent;
    EXPECT_EQ(sent.find("ks_s_"), std::string::npos) << sent;
}

} // namespace
