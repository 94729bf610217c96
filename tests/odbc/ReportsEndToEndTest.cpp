// Reports mode of the shipped driver through unixODBC and pyodbc against the
// fake BI server's three-level report catalog: the user's own folder walked
// when no cached list serves, a folder named by the client walked and kept in
// the cache file, the reports listed as schemas and tables, a report's columns
// from its XML schema, and a second process walking the cached folders.
#include "FakeBiDsn.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

std::string catalogScenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_catalog.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* const kConnect = "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes;IncludeMyFolderReports=yes')";

class ReportsEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(), QV_DRIVER_PATH};

    CommandResult python(const std::string& script)
    {
        return dsn.python("import pyodbc\nc = " + std::string(kConnect) + "\ncur = c.cursor()\n" + script);
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }

    std::vector<std::string> walked()
    {
        std::vector<std::string> out;
        for (const std::string& op : dsn.operations())
            if (op == "getSubItems" || op == "getItemInfo")
                out.push_back(op);
        return out;
    }

    std::filesystem::path cacheFolder() const { return dir.path() / "Kestrova" / "Quorvane" / "cache"; }
};

TEST_F(ReportsEndToEndTest, PyodbcListsReportsAndTheirColumns)
{
    const CommandResult r = python(R"(
print('MINE', [(r.table_cat, r.table_schem, r.table_name, r.table_type) for r in cur.tables(catalog='', schema='%', table='')])
print('FOLDER', cur.tables(schema='/shared/Sales').fetchall())
print('ALL', [(r.table_schem, r.table_type) for r in cur.tables(catalog='', schema='%', table='')])
print('REPORT', [(r.table_cat, r.table_schem, r.table_name, r.table_type, r.remarks) for r in cur.tables(schema='/shared/Sales/Revenue', table='')])
print('REPORTTABLES', [(r.table_schem, r.table_name, r.table_type) for r in cur.tables(schema='/shared/Sales/Revenue')])
cols = cur.columns(schema='/shared/Sales/Revenue', table='Revenue').fetchall()
print('COLS', [(r.table_schem, r.table_name, r.column_name, r.data_type, r.ordinal_position) for r in cols])
print('SINGLE', [(r.table_schem, r.table_name) for r in cur.tables(schema='/shared/HR/Headcount', table='')])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // No cached list: the user's own folder.
    EXPECT_EQ(line(r, "MINE"), "[('127.0.0.1', '/users/alice/My Report', None, 'VIEW')]") << r.output;
    EXPECT_EQ(line(r, "FOLDER"), "[]") << "a folder is no schema; its reports are added";
    EXPECT_EQ(line(r, "ALL"), "[('/shared/Sales/EMEA/Germany', 'VIEW'), ('/shared/Sales/EMEA/Q1\\\\Plan', 'VIEW'), "
                              "('/shared/Sales/Revenue', 'VIEW'), ('/users/alice/My Report', 'VIEW')]");
    // ODBC's order: the report's table, then its own row.
    EXPECT_EQ(line(r, "REPORT"), "[('127.0.0.1', '/shared/Sales/Revenue', 'Revenue', 'TABLE', 'Revenue'), "
                                 "('127.0.0.1', '/shared/Sales/Revenue', None, 'VIEW', '/shared/Sales/Revenue')]");
    EXPECT_EQ(line(r, "REPORTTABLES"), "[('/shared/Sales/Revenue', 'Revenue', 'TABLE')]")
        << "no table name: its tables";
    EXPECT_EQ(line(r, "COLS"), "[('/shared/Sales/Revenue', 'Revenue', 'Region', -9, 1), "
                               "('/shared/Sales/Revenue', 'Revenue', 'Revenue', 8, 2)]");
    EXPECT_EQ(line(r, "SINGLE"), "[('/shared/HR/Headcount', 'Headcount'), ('/shared/HR/Headcount', None)]");

    // The folder and the single report named by the client are kept in the
    // data source's cache file; the report's schema answer in its ".resp" file.
    const std::string list = readFile(cacheFolder() / (wideToUtf8(cacheFileBaseName(L"qv")) + ".Reports.List"));
    EXPECT_NE(list.find("\"/shared/Sales\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"/shared/HR/Headcount\""), std::string::npos) << list;
    int answers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder()))
        answers += entry.path().extension() == ".resp";
    EXPECT_EQ(answers, 2);

    // A second process: the cached folder is walked again (in parallel, level
    // by level), the user's own folder too (the user's section lists nothing).
    const CommandResult again = python(R"(
print('ALL', [r.table_schem for r in cur.tables(catalog='', schema='%', table='')])
)");
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(line(again, "ALL"),
              "['/shared/HR/Headcount', '/shared/Sales/EMEA/Germany', '/shared/Sales/EMEA/Q1\\\\Plan', "
              "'/shared/Sales/Revenue', '/users/alice/My Report']");
}

TEST(ReportsViewsEndToEndTest, CraftedCatalogIsWalkedOnceAndAGoneReportIsAskedForByEachListing)
{
    // The user's folder holds a folder that lists itself and its parent, and
    // a report named "sl/ash" beside folder "sl" with its report "ash"; the
    // user's cached list names a report the server no longer has.
    std::string scenario = catalogScenario();
    const std::string alice = R"({"path": "/users/alice", "type": "Folder"})";
    ASSERT_NE(scenario.find(alice), std::string::npos);
    scenario.replace(
        scenario.find(alice), alice.size(),
        R"({"path": "/users/alice", "type": "Folder", "alsoIn": ["/users/alice/loop"]},)"
        R"({"path": "/users/alice/loop", "type": "Folder", "alsoIn": ["/users/alice/loop"]},)"
        R"({"path": "/users/alice/E", "type": "Folder"}, {"path": "/users/alice/E/sl", "type": "Folder"})");
    const std::string reports = "\"reports\": [";
    ASSERT_NE(scenario.find(reports), std::string::npos);
    scenario.insert(
        scenario.find(reports) + reports.size(),
        R"({"path": "/users/alice/E/sl\\/ash", "sql": "SELECT \"Markets\".\"City\" saw_0 FROM \"Markets\"",)"
        R"( "columns": [{"name": "City", "type": "varchar", "tableHeading": "Markets", "columnHeading": "City"}]},)"
        R"({"path": "/users/alice/E/sl/ash", "sql": "SELECT \"People\".\"Count\" saw_0 FROM \"People\"",)"
        R"( "columns": [{"name": "Count", "type": "integer", "tableHeading": "People", "columnHeading": "Count"}]},)");
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const std::filesystem::path cache = dir.path() / "Kestrova" / "Quorvane" / "cache";
    const std::filesystem::path list = cache / (wideToUtf8(cacheFileBaseName(L"qv")) + ".Reports.List");
    std::filesystem::create_directories(cache);
    writeFile(list, R"({"alice":{"reportList":[{"path":"/users/alice/Gone","caption":"Gone"}],)"
                    R"("folderList":[{"path":"/users/alice"}]}})");

    const CommandResult r = dsn.python(R"(
import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
cur = c.cursor()
for label in ('FIRST', 'SECOND'):
    print(label, sorted((t.table_schem, t.table_name) for t in cur.tables() if t.table_type == 'TABLE'))
print('ESCAPED', [col.column_name for col in cur.columns(schema='/users/alice/E/sl\\/ash')])
print('PATTERN', [t.table_name for t in cur.tables(schema='/users/alice/E/sl\\\\/ash') if t.table_type == 'TABLE'])
print('SELF', [(t.table_schem, t.table_name) for t in cur.tables(schema='/users/alice/E/sl\\/ash')])
print('ESCAPEDCOLS', [col.column_name for col in cur.columns(schema='/users/alice/E/sl\\\\/ash', table='sl/ash')])
print('PLAIN', [col.column_name for col in cur.columns(schema='/users/alice/E/sl/ash')])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Names as the server gives them; the gone report is left out of each
    // listing (with a warning), and asked for again by the next. A
    // schema name as listed finds its columns.
    const std::string tables = "[('/users/alice/E/sl/ash', 'ash'), ('/users/alice/E/sl\\\\/ash', 'sl/ash'), "
                               "('/users/alice/My Report', 'My Report')]";
    EXPECT_EQ(outputLine(r, "FIRST"), tables) << r.output;
    EXPECT_EQ(outputLine(r, "SECOND"), tables) << r.output;
    EXPECT_EQ(outputLine(r, "ESCAPED"), "['City']") << r.output;
    EXPECT_EQ(outputLine(r, "PLAIN"), "['Count']") << r.output;
    EXPECT_EQ(outputLine(r, "PATTERN"), "['sl/ash']") << "a pattern escapes the backslash: " << r.output;
    // A listed schema fed back selects itself only, as written or with its
    // backslash escaped.
    EXPECT_EQ(outputLine(r, "SELF"), "[('/users/alice/E/sl\\\\/ash', 'sl/ash')]") << r.output;
    EXPECT_EQ(outputLine(r, "ESCAPEDCOLS"), "['City']") << r.output;

    int walked = 0, goneAsked = 0;
    for (const std::string& line : dsn.server().logLines()) {
        if (line.find("\"operation\":\"getSubItems\"") != std::string::npos &&
            line.find("path>/users/alice/E/sl\\\\\\\\/ash<") == std::string::npos)
            ++walked;
        if (line.find("\"operation\":\"generateReportSQL\"") != std::string::npos &&
            line.find("/users/alice/Gone") != std::string::npos)
            ++goneAsked;
    }
    EXPECT_EQ(walked, 4) << "/users/alice, its loop, E and E/sl: each once";
    EXPECT_EQ(goneAsked, 2) << "a report the server says is gone is asked for again by each listing";
    EXPECT_NE(readFile(list).find("/users/alice/Gone"), std::string::npos)
        << "one answer deletes nothing from the list file: " << readFile(list);
}

TEST(ReportsViewsEndToEndTest, TwoConnectionsOfOneProcessEachSeeTheirOwnCatalog)
{
    // The same data source and user, ShowReports No and Yes in the
    // connection strings of one pyodbc process, in both orders: each
    // connection lists what its own settings show.
    std::string scenario = catalogScenario();
    const std::string at = "\"catalog\": {";
    ASSERT_NE(scenario.find(at), std::string::npos);
    scenario.insert(scenario.find(at) + at.size(),
                    R"("subjectAreas": [{"name": "Sales", "tables": [{"name": "Orders", "columns": )"
                    R"([{"name": "Id", "type": "integer"}]}]}],)");
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const std::string script = R"(
import pyodbc, sys
def schemas(c):
    return sorted(set(r.table_schem for r in c.cursor().tables(catalog='', schema='%', table='')))
base = 'DSN=qv;UID=alice;PWD=s3cret;IncludeMyFolderReports=yes;ShowReports='
order = sys.argv[1].split(',')
conns = {v: pyodbc.connect(base + v) for v in order}
for v in order:
    print(v.upper(), schemas(conns[v]))
for v in order:
    print(v.upper() + '2', schemas(conns[v]))
)";
    for (const char* order : {"No,Yes", "Yes,No"}) {
        SCOPED_TRACE(order);
        const CommandResult r = dsn.python(script, order);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const char* label : {"NO", "NO2"})
            EXPECT_EQ(outputLine(r, label), "['Sales']") << r.output;
        for (const char* label : {"YES", "YES2"})
            EXPECT_EQ(outputLine(r, label), "['/users/alice/My Report']") << r.output;
    }
}

} // namespace

namespace
{

std::string tablesScenario()
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_tables.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A report as a table through pyodbc: its columns from the report pipeline
// (SET VARIABLE prefix, GROUP BY, prompted filters, a numeric column), and its
// rows read with SELECT * and with a filtered query, each sent with the
// report's SQL whole as a derived table in place of its path.
class ReportTablesEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, tablesScenario(), QV_DRIVER_PATH};

    CommandResult python(const std::string& script)
    {
        // A SELECT * is sent (not answered from the catalog), so its rows come back.
        writeDriverSettings(dir, "SuppressSelectStar=0\n");
        return dsn.python(
            "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')\ncur = c.cursor()\n" +
            script);
    }

    // The logical SQL of the queries the server received, in order.
    std::vector<std::string> sentSql()
    {
        std::vector<std::string> out;
        for (const std::string& line : dsn.server().logLines()) {
            if (line.find("\"operation\":\"executeSQLQuery\"") == std::string::npos)
                continue;
            const size_t at = line.find("sql>");
            if (at == std::string::npos)
                continue;
            const size_t end = line.find("</", at);
            out.push_back(line.substr(at + 4, end - at - 4));
        }
        return out;
    }
};

TEST_F(ReportTablesEndToEndTest, PyodbcReadsAReportAsATable)
{
    const CommandResult r = python(R"(
cols = cur.columns(schema='/shared/Sales/Margins', table='Margins').fetchall()
print('COLS', [(x.column_name, x.data_type, x.ordinal_position) for x in cols])
cur.execute('SELECT * FROM "/shared/Sales/Margins"."Margins"')
print('DESC', [d[0] for d in cur.description])
print('ROWS', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT "Margins"."Prompt-Brand" AS "Brand", "Margins"."Revenue" AS "Revenue" FROM "/shared/Sales/Margins"."Margins" "Margins" WHERE ("Margins"."Revenue" > 1000)')
print('FILTERED', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "COLS"), "[('Prompt-Brand', -9, 1), ('Revenue', 8, 2), ('Prompt-Region', -9, 3)]")
        << r.output;
    // The report's columns, as SQLColumnsW lists them.
    EXPECT_EQ(outputLine(r, "DESC"), "['Prompt-Brand', 'Revenue', 'Prompt-Region']") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "[('Acme', 1250.5, 'North'), ('Bolt', 750.0, 'South')]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTERED"), "[('Acme', 1250.5)]") << r.output;

    // The schema query of the report, then each client query (execute and
    // block read) with the report's SET VARIABLE prefix and its SQL whole as
    // a derived table exposing the report's columns by name; the client's
    // condition stays outside it, on the report's columns.
    const std::vector<std::string> sql = sentSql();
    ASSERT_EQ(sql.size(), 5u);
    EXPECT_EQ(sql[0].rfind("SELECT\\n   0 s_0,", 0), 0u) << sql[0];
    for (size_t i = 1; i < sql.size(); ++i) {
        EXPECT_EQ(sql[i].rfind("SET VARIABLE QUERY_SRC_CD", 0), 0u) << sql[i];
        EXPECT_NE(sql[i].find("\\\"ks_report\\\""), std::string::npos) << sql[i];
    }
    // SuppressSelectStar is off: the "*" goes to the server as the client
    // wrote it, over the derived table whose columns carry the report's names
    // (the names DESC shows above).
    EXPECT_NE(sql[1].find("SELECT * FROM (SELECT s_1 AS \\\"Prompt-Brand\\\", s_2 AS \\\"Revenue\\\", s_4 AS "
                          "\\\"Prompt-Region\\\" FROM ("),
              std::string::npos)
        << sql[1];
    // The block read: the numeric column read converted, the filter outside.
    EXPECT_NE(sql[4].find("fn convert(\\\"Margins\\\".\\\"Revenue\\\", SQL_DOUBLE)"), std::string::npos) << sql[4];
    EXPECT_NE(sql[4].find("\\\"Margins\\\".\\\"Revenue\\\" &gt; 1000"), std::string::npos) << sql[4];
}

TEST(ReportAnswersEndToEndTest, AUserTheServerRefusesNeverGetsAnotherUsersHeadings)
{
    // alice reads a report's columns and rows; the server refuses bob that
    // report's schema. On the same machine and account, first as a second
    // connection of alice's process, then in a process of his own (where
    // only alice's cached answer on disk could stand in), bob gets no
    // columns and his query fails: nothing of alice's is shown or sent.
    std::string scenario = tablesScenario();
    const std::string users = R"("users": [{"name": "alice", "password": "s3cret"})";
    ASSERT_NE(scenario.find(users), std::string::npos);
    scenario.replace(scenario.find(users), users.size(),
                     std::string(users) + R"(, {"name": "bob", "password": "b0b"}], "faults": [)"
                                          R"({"operation": "executeXMLQuery", "user": "bob", "times": 0,)"
                                          R"( "sqlContains": "/shared/Sales/Margins", "kind": "soap",)"
                                          R"( "fault": {"code": "U9KP7Q94",)"
                                          R"J( "message": "Path not found (/shared/Sales/Margins)"}})J");
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const std::string script = R"(
import pyodbc, sys
query = ('SELECT "Margins"."Prompt-Brand" AS "Brand", "Margins"."Revenue" AS "Revenue" '
         'FROM "/shared/Sales/Margins"."Margins" "Margins" WHERE ("Margins"."Revenue" > 1000)')
def read(label, user, password):
    cur = pyodbc.connect('DSN=qv;ShowReports=Yes;UID=' + user + ';PWD=' + password).cursor()
    try:
        print(label + 'COLS', [x.column_name for x in cur.columns(schema='/shared/Sales/Margins', table='Margins')])
    except pyodbc.Error as e:
        print(label + 'COLS', 'error', e.args[0], 'Path not found' in e.args[1])
    try:
        cur.execute(query)
        print(label + 'ROWS', [tuple(x) for x in cur.fetchall()])
    except pyodbc.Error as e:
        print(label + 'ROWS', 'error', e.args[0], ' '.join(str(e.args[1]).split()))
    return cur
if sys.argv[1] == 'both':
    alice = read('ALICE', 'alice', 's3cret')
bob = read('BOB', 'bob', 'b0b')
)";
    const auto refusals = [&dsn] {
        int n = 0;
        for (const std::string& line : dsn.server().logLines())
            n += line.find("\"operation\":\"executeXMLQuery\"") != std::string::npos &&
                 line.find("\"outcome\":\"fault:U9KP7Q94\"") != std::string::npos;
        return n;
    };
    const auto reportQueries = [&dsn] {
        int n = 0;
        for (const std::string& line : dsn.server().logLines())
            n += line.find("\"operation\":\"executeSQLQuery\"") != std::string::npos &&
                 line.find("\\\"ks_report\\\"") != std::string::npos;
        return n;
    };

    int refused = 0;
    for (const char* run : {"both", "bob"}) {
        SCOPED_TRACE(run);
        const int sent = reportQueries();
        const CommandResult r = dsn.python(script, run);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        if (std::string(run) == "both") {
            ASSERT_EQ(outputLine(r, "ALICECOLS"), "['Prompt-Brand', 'Revenue', 'Prompt-Region']") << r.output;
            ASSERT_EQ(outputLine(r, "ALICEROWS"), "[('Acme', 1250.5)]") << r.output;
            // alice's answer is on disk, for bob's own process to pass over.
            int answers = 0;
            for (const auto& entry :
                 std::filesystem::directory_iterator(dir.path() / "Kestrova" / "Quorvane" / "cache"))
                answers += entry.path().extension() == ".resp";
            ASSERT_EQ(answers, 1);
        } else {
            EXPECT_EQ(reportQueries(), sent) << "bob's query is never sent";
        }
        // The server's refusal, not an empty column list.
        EXPECT_EQ(outputLine(r, "BOBCOLS"), "error HY000 True") << r.output;
        // Refused before anything is sent (sent, the server would give him
        // alice's rows), with the server's reason.
        EXPECT_EQ(outputLine(r, "BOBROWS").rfind("error HY000 ", 0), 0u) << r.output;
        EXPECT_NE(outputLine(r, "BOBROWS").find("Path not found"), std::string::npos) << r.output;
        // bob's request reached the server and was refused, so the cached
        // answers were looked for.
        EXPECT_GT(refusals(), refused) << "bob was refused in this run";
        refused = refusals();
    }
}

} // namespace

namespace
{

// The report catalog scenario with its JSON text changed: `at` (which must
// occur) is followed by `inserted`.
std::string catalogWith(const std::string& at, const std::string& inserted)
{
    std::string scenario = catalogScenario();
    const size_t where = scenario.find(at);
    if (where == std::string::npos)
        throw std::runtime_error("the scenario has no " + at);
    scenario.insert(where + at.size(), inserted);
    return scenario;
}

const char* const kItems = "\"items\": [";
const char* const kReports = "\"reports\": [";
// A report whose SQL and columns the scenario answers (those of "My Report").
std::string reportAt(const std::string& path)
{
    return R"({"path": ")" + path + R"(", "sql": "SELECT \"Mine\".\"Note\" saw_0 FROM \"Mine\"",)" +
           R"( "columns": [{"name": "\"Mine\".\"Note\"", "type": "varchar", "tableHeading": "Mine",)" +
           R"( "columnHeading": "Note"}]},)";
}
const char* const kUsers = R"("users": [{"name": "alice", "password": "s3cret"})";

std::filesystem::path reportListFile(const TempDir& dir)
{
    return dir.path() / "Kestrova" / "Quorvane" / "cache" / (wideToUtf8(cacheFileBaseName(L"qv")) + ".Reports.List");
}

int requestsFor(fakebi::FakeBiProcess& server, const std::string& operation, const std::string& text)
{
    int n = 0;
    for (const std::string& line : server.logLines())
        n += line.find("\"operation\":\"" + operation + "\"") != std::string::npos &&
             line.find(text) != std::string::npos;
    return n;
}

TEST(ReportServersEndToEndTest, TwoServersOnOneHostKeepTheirOwnCatalogsAndAnswers)
{
    // Server B, on another port of the same host, has a report of its own in
    // alice's folder and cannot give the schema of a report both servers
    // have. One process connects to A, then (another PORT) to B, then a
    // process of its own reads B alone: B is walked, lists only its reports,
    // and never shows the headings A gave for the report of the same path.
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(), QV_DRIVER_PATH};
    const auto folderB = dir.path() / "fakeB";
    std::filesystem::create_directories(folderB);
    fakebi::FakeBiProcess::Options options;
    options.folder = folderB.string();
    options.scenarioJson = catalogWith(kReports, reportAt("/users/alice/Only On B"));
    const std::string failing = R"(, "faults": [{"operation": "executeXMLQuery", "times": 0, "kind": "soap",)"
                                R"( "sqlContains": "/shared/Sales/Revenue",)"
                                R"( "fault": {"code": "ILQWWCUT", "message": "Presentation server down"}}])";
    options.scenarioJson.insert(options.scenarioJson.rfind('}'), failing);
    fakebi::FakeBiProcess serverB(options);
    serverB.start();

    const std::string script = R"(
import pyodbc, sys
base = 'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes;IncludeMyFolderReports=yes'
def show(label, c):
    cur = c.cursor()
    print(label, sorted(t.table_schem for t in cur.tables() if t.table_type == 'TABLE'))
    try:
        print(label + 'COLS', [x.column_name for x in cur.columns(schema='/shared/Sales/Revenue')])
    except pyodbc.Error as e:
        print(label + 'COLS', 'error', e.args[0], 'Presentation server down' in e.args[1])
if sys.argv[1] == 'both':
    show('A', pyodbc.connect(base))
show('B', pyodbc.connect(base + ';PORT=' + sys.argv[2]))
)";
    for (const char* run : {"both", "bonly"}) {
        SCOPED_TRACE(run);
        const CommandResult r = dsn.python(script, std::string(run) + " " + std::to_string(serverB.port()));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        if (std::string(run) == "both") {
            EXPECT_EQ(outputLine(r, "A"), "['/users/alice/My Report']") << r.output;
            EXPECT_EQ(outputLine(r, "ACOLS"), "['Region', 'Revenue']") << r.output;
        }
        // The report A's connection named is in the data source's list file.
        EXPECT_EQ(outputLine(r, "B"), "['/shared/Sales/Revenue', '/users/alice/My Report', '/users/alice/Only On B']")
            << r.output;
        EXPECT_EQ(outputLine(r, "BCOLS"), "error HY000 True") << "never server A's headings: " << r.output;
    }
    EXPECT_GT(requestsFor(serverB, "getSubItems", "/users/alice"), 0) << "server B is asked for its folders";
    EXPECT_EQ(requestsFor(dsn.server(), "generateReportSQL", "/shared/Sales/Revenue"), 1)
        << "B's report requests go to B";
}

TEST(ReportServersEndToEndTest, WhatAnAdministratorListedStaysListed)
{
    // quorvanecfg /Add-Report lists a shared report and one of alice's by
    // path alone (no caption, no dates). The server refuses each once: the
    // shared one to a user named "shared", alice's to alice. Each is then
    // missing from that one answer only, and stays in the list file
    // for every user and for the next process. (Listing a report asks for
    // its columns, so the refusal comes with the first listing, which leaves
    // it out with a warning; the next call asks again and gets it.)
    std::string scenario = catalogScenario();
    scenario.replace(scenario.find(kUsers), std::string(kUsers).size(),
                     std::string(kUsers) + R"(, {"name": "shared", "password": "sh4red"}], "faults": [)"
                                           R"({"operation": "generateReportSQL", "user": "shared", "times": 1,)"
                                           R"( "sqlContains": "/shared/HR/Headcount", "kind": "soap",)"
                                           R"( "fault": {"code": "U9KP7Q94", "message": "Path not found"}},)"
                                           R"({"operation": "generateReportSQL", "user": "alice", "times": 1,)"
                                           R"( "sqlContains": "/users/alice/My Report", "kind": "soap",)"
                                           R"( "fault": {"code": "U9KP7Q94", "message": "Path not found"}})");
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    // The data source shows reports, as quorvanecfg's report lists need.
    std::string ini = readFile(dir.path() / "odbc.ini");
    writeFile(dir.path() / "odbc.ini", ini + "ShowReports=Yes\n");
    std::map<std::string, std::string> env = dsn.env();
    env["HOME"] = dir.str();
    const auto cfg = [&](const std::string& word) {
        const auto file = dir.path() / "reports.json";
        writeFile(file, R"({"DataSourceName":"qv","UserName":"alice",)"
                        R"("ReportList":"/shared/HR/Headcount,/users/alice/My Report"})");
        return runCommand(std::string(QV_CFG_PATH) + " /" + word + " " + file.string(), env);
    };
    const CommandResult added = cfg("Add-Report");
    ASSERT_EQ(added.exitCode, 0) << added.output;

    const std::string script = R"(
import pyodbc, sys
user, password, path = sys.argv[1], sys.argv[2], sys.argv[3]
cur = pyodbc.connect('DSN=qv;ShowReports=Yes;UID=' + user + ';PWD=' + password).cursor()
def tables():
    return sorted((t.table_schem, t.table_name) for t in cur.tables() if t.table_type == 'TABLE')
print('BEFORE', tables())
print('COLS', [x.column_name for x in cur.columns(schema=path)])
print('AFTER', tables())
)";
    const std::string both = "[('/shared/HR/Headcount', 'Headcount'), ('/users/alice/My Report', 'My Report')]";
    struct Run {
        const char* user;
        const char* password;
        const char* path;
        const char* before;
        const char* cols;
        const char* after;
    };
    const std::string sharedOnly = "[('/shared/HR/Headcount', 'Headcount')]";
    for (const Run& run :
         {Run{"shared", "sh4red", "/shared/HR/Headcount", "[]", "['Count']", sharedOnly.c_str()},
          Run{"alice", "s3cret", "/users/alice/My Report", sharedOnly.c_str(), "['Note']", both.c_str()},
          Run{"alice", "s3cret", "/users/alice/My Report", both.c_str(), "['Note']", both.c_str()},
          Run{"shared", "sh4red", "/shared/HR/Headcount", sharedOnly.c_str(), "['Count']", sharedOnly.c_str()}}) {
        SCOPED_TRACE(std::string(run.user) + " " + run.cols);
        const CommandResult r = dsn.python(script, std::string(run.user) + " " + run.password + " '" + run.path + "'");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Tables listed by path alone are named by the path's last part.
        EXPECT_EQ(outputLine(r, "BEFORE"), run.before) << r.output;
        EXPECT_EQ(outputLine(r, "COLS"), run.cols) << r.output;
        EXPECT_EQ(outputLine(r, "AFTER"), run.after) << "a refused report is asked for again: " << r.output;
        const std::string list = readFile(reportListFile(dir));
        EXPECT_NE(list.find(R"("shared":{"reportList":[{"path":"/shared/HR/Headcount")"), std::string::npos) << list;
        EXPECT_NE(list.find(R"("path":"/users/alice/My Report")"), std::string::npos) << list;
        const CommandResult listed = cfg("Get-Report");
        EXPECT_NE(listed.output.find("/users/alice/My Report"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("/shared/HR/Headcount"), std::string::npos) << listed.output;
    }
}

TEST(ReportServersEndToEndTest, TheUsersFolderIsWalkedWheneverTheDataSourceSaysSo)
{
    // alice's section lists a report of her folder (the driver records a
    // report a client names, here without her folder included); her folder
    // has another. With
    // IncludeMyFolderReports=yes both are listed, through the data source and
    // without one.
    TempDir dir;
    std::string scenario = catalogWith(kReports, reportAt("/users/alice/Sub/Deep"));
    scenario.insert(scenario.find(kItems) + std::string(kItems).size(),
                    R"({"path": "/users/alice/Sub", "type": "Folder"},)");
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const std::string script = R"(
import pyodbc, sys
rest = 'UID=alice;PWD=s3cret;ShowReports=Yes;IncludeMyFolderReports=yes'
def names(connect):
    return sorted(t.table_schem for t in pyodbc.connect(connect).cursor().tables() if t.table_type == 'TABLE')
if sys.argv[1] == 'name':
    cur = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes').cursor()
    print('NAMED', [t.table_name for t in cur.tables(schema='/users/alice/Sub/Deep') if t.table_type == 'TABLE'])
print('DSN', names('DSN=qv;' + rest))
print('NODSN', names('DRIVER={Quorvane Driver};SERVER=127.0.0.1;PORT=' + sys.argv[2] + ';' + rest))
)";
    const std::string all = "['/users/alice/My Report', '/users/alice/Sub/Deep']";
    const CommandResult first = dsn.python(script, "name " + std::to_string(dsn.server().port()));
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(outputLine(first, "NAMED"), "['Deep']") << first.output;
    ASSERT_NE(readFile(reportListFile(dir)).find("/users/alice/Sub/Deep"), std::string::npos)
        << "the named report is recorded in alice's section";
    const CommandResult again = dsn.python(script, "list " + std::to_string(dsn.server().port()));
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(outputLine(again, "DSN"), all) << again.output;
    EXPECT_EQ(outputLine(again, "NODSN"), all) << again.output;
}

TEST(ReportServersEndToEndTest, TheFolderWalkObeysTheTimeOutCancelAndFailures)
{
    // Two configured folders are walked in parallel. Requests for /shared/HR
    // hang (with a time-out, then with SQLCancel), then one is dropped: each
    // call ends promptly with its error and keeps nothing; a new connection
    // then lists the reports of both folders.
    std::string scenario = catalogScenario();
    const std::string faults =
        R"(, "faults": [)"
        R"({"operation": "getSubItems", "sqlContains": "/shared/HR", "onCall": 1, "times": 1, "kind": "hang", "hangMs": 20000},)"
        R"({"operation": "getSubItems", "sqlContains": "/shared/HR", "onCall": 2, "times": 1, "kind": "hang", "hangMs": 20000},)"
        R"({"operation": "getSubItems", "sqlContains": "/shared/HR", "onCall": 3, "times": 1, "kind": "drop"}])";
    scenario.insert(scenario.rfind('}'), faults);
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    std::filesystem::create_directories(reportListFile(dir).parent_path());
    writeFile(reportListFile(dir), R"({"shared":{"folderList":[{"path":"/shared/Sales"},{"path":"/shared/HR"}]}})");

    const CommandResult r = dsn.python(R"(
import pyodbc, threading, time
connect = 'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes'
def attempt(label, c, timeout, cancel_after=None):
    c.timeout = timeout
    cur = c.cursor()
    if cancel_after:
        threading.Timer(cancel_after, cur.cancel).start()
    start = time.time()
    try:
        print(label, sorted(t.table_schem for t in cur.tables() if t.table_type == 'TABLE'))
    except pyodbc.Error as e:
        print(label, 'error', e.args[0])
    print(label + 'PROMPT', time.time() - start < 10)
c = pyodbc.connect(connect)
attempt('HUNG', c, 3)
attempt('CANCELLED', c, 0, 1.0)
attempt('DROPPED', c, 3)
attempt('AGAIN', pyodbc.connect(connect), 3)
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "HUNG"), "error HYT00") << r.output;
    EXPECT_EQ(outputLine(r, "CANCELLED"), "error HY008") << r.output;
    EXPECT_EQ(outputLine(r, "DROPPED").rfind("error ", 0), 0u) << r.output;
    for (const char* label : {"HUNGPROMPT", "CANCELLEDPROMPT", "DROPPEDPROMPT", "AGAINPROMPT"})
        EXPECT_EQ(outputLine(r, label), "True") << label << ": " << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), "['/shared/HR/Headcount', '/shared/Sales/EMEA/Germany', "
                                      "'/shared/Sales/EMEA/Q1\\\\Plan', '/shared/Sales/Revenue']")
        << r.output;
}

// The catalog with a folder chain below /shared/Deep deeper than the walk
// reads, and a report at its top.
std::string deepChainScenario(const std::string& faults = "")
{
    std::string scenario = catalogWith(kReports, reportAt("/shared/Deep/Top"));
    std::string chain, folder = "/shared/Deep";
    for (int level = 0; level <= 130; ++level, folder += "/d")
        chain += R"({"path": ")" + folder + R"(", "type": "Folder"},)";
    scenario.insert(scenario.find(kItems) + std::string(kItems).size(), chain);
    if (!faults.empty())
        scenario.insert(scenario.rfind('}'), faults);
    return scenario;
}

// SQLTables through the ODBC calls themselves, as pyodbc keeps no catalog
// call's messages: each call given as "LABEL=schema" ("LABEL=" for none)
// prints its label, return code, first record's state, whether that record
// says the list is incomplete, and the schemas listed. Each call has a query
// time-out of 3 seconds, or of the seconds a first "TIMEOUT=n" gives (a walk
// of a hundred levels one request at a time takes longer on a loaded machine).
const char* const kTablesThroughOdbc = R"(
import ctypes, sys
odbc = ctypes.CDLL('libodbc.so.2')
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
conn = ctypes.create_string_buffer(b'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
print('CONNECT', odbc.SQLDriverConnect(dbc, None, conn, -3, None, 0, None, 0))
calls, timeout = sys.argv[1:], 3
if calls and calls[0].startswith('TIMEOUT='):
    timeout, calls = int(calls[0].split('=', 1)[1]), calls[1:]
for call in calls:
    label, schema = call.split('=', 1)
    stmt = ctypes.c_void_p()
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    odbc.SQLSetStmtAttr(stmt, 0, ctypes.c_void_p(timeout), 0)
    name = ctypes.create_string_buffer(schema.encode()) if schema else None
    rc = odbc.SQLTables(stmt, None, 0, name, -3 if schema else 0, None, 0, None, 0)
    state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(512), ctypes.c_short()
    if odbc.SQLGetDiagRec(3, stmt, 1, state, ctypes.byref(native), text, 512, ctypes.byref(length)) not in (0, 1):
        state.value, text.value = b'-', b''
    schemas, cell, got = set(), ctypes.create_string_buffer(1024), ctypes.c_long()
    while rc in (0, 1) and odbc.SQLFetch(stmt) in (0, 1):
        if odbc.SQLGetData(stmt, 2, 1, cell, 1024, ctypes.byref(got)) in (0, 1) and got.value > 0:
            schemas.add(cell.value.decode())
    odbc.SQLFreeHandle(3, stmt)
    print(label, rc, state.value.decode(), b'incomplete' in text.value, sorted(schemas))
)";

TEST(ReportServersEndToEndTest, AListingPastTheWalksBoundsSaysSo)
{
    // Whether the chain is walked as a configured folder (in parallel) or as
    // the folder a client names (one request at a time), SQLTables gives what
    // it found with SQL_SUCCESS_WITH_INFO and a 01000 record, and so does a
    // later listing of that catalog.
    struct Case {
        const char* name;
        bool configured;
        std::string calls;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::string top = "['/shared/Deep/Top']";
    const Case cases[] = {
        {"configured folder", true, "ALL=", {{"ALL", "1 01000 True " + top}}},
        {"folder named by the client",
         false,
         "NAMED=/shared/Deep ALL=",
         {{"NAMED", "1 01000 True []"}, {"ALL", "1 01000 True " + top}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeBiDsn dsn{dir, deepChainScenario(), QV_DRIVER_PATH};
        if (c.configured) {
            std::filesystem::create_directories(reportListFile(dir).parent_path());
            writeFile(reportListFile(dir), R"({"shared":{"folderList":[{"path":"/shared/Deep"}]}})");
        }
        // Only the walk's own bounds end it here, never the query time-out.
        const CommandResult r = dsn.python(kTablesThroughOdbc, "TIMEOUT=60 " + c.calls);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const auto& [label, line] : c.expected)
            EXPECT_EQ(outputLine(r, label), line) << label << ": " << r.output;
    }
}

TEST(ReportServersEndToEndTest, AFailedWalkOfANamedFolderKeepsNothing)
{
    // The walk of a folder the client names waits past the query time-out two
    // levels down, after /shared/Deep/Top was found: the call is an error
    // (HYT00), and a listing
    // after it holds nothing of that walk. Named again, the folder is walked
    // again, whole as far as the bounds go.
    TempDir dir;
    FakeBiDsn dsn{dir,
                  deepChainScenario(R"(, "faults": [{"operation": "getSubItems", "sqlContains": "/shared/Deep/d/d",)"
                                    R"( "onCall": 1, "times": 1, "kind": "hang", "hangMs": 20000}])"),
                  QV_DRIVER_PATH};
    const CommandResult r = dsn.python(kTablesThroughOdbc, "FAILED=/shared/Deep AFTER= AGAIN=/shared/Deep ALL=");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "FAILED"), "-1 HYT00 False []") << r.output;
    EXPECT_EQ(outputLine(r, "AFTER"), "0 - False []") << "nothing of the failed walk is listed: " << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), "1 01000 True []") << r.output;
    EXPECT_EQ(outputLine(r, "ALL"), "1 01000 True ['/shared/Deep/Top']") << r.output;
}

} // namespace
