// Power BI and Qlik Sense clients end to end: the shipped driver under the QA
// client-type switches, through unixODBC and pyodbc, against the fake BI
// server. What the client gets, and what the server was sent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// The nested shape Power BI writes: a "C<n>" wrapper around a chain of FROM
// sub-queries with aliases.
const char* const kNested = "select \"C1\" from ( select \"Region\" as \"C1\" from ( select \"Region\", \"Amount\" "
                            "from \"Sales\".\"Orders\" as "
                            "\"$Table\" where \"Amount\" > 10 ) as \"_\" ) as \"ITBL\"";

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [
      {"name": "Orders", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]},
      {"name": "Empty", "columns": []}]},
    {"name": "HR_Data", "tables": [
      {"name": "People", "columns": [{"name": "Name", "type": "varchar"}]}]}]},
  "queries": [
    {"match": "regex", "sql": "\"Sales\"\\.\"Orders\"\\.\"Region\" AS \"C1\"\\s+FROM\\s+\"Sales\"\\s+WHERE[\\s\\S]*\"Amount\"\\s*>\\s*10",
     "columns": [{"name": "C1", "type": "varchar"}], "rows": [["East"], ["West"]]},
    {"match": "substring", "sql": "'big1'", "columns": [{"name": "Region", "type": "varchar"}], "rows": [["B1"]]},
    {"match": "substring", "sql": "'big2'", "columns": [{"name": "Region", "type": "varchar"}], "rows": [["B2"]]},
    {"match": "substring", "sql": "'qlik'", "columns": [{"name": "Region", "type": "varchar"}], "rows": [["Q"]]}],
  "faults": [
    {"operation": "executeSQLQuery", "sqlContains": "'big1'", "onCall": 2, "times": 2, "kind": "soap",
     "fault": {"code": "ILQWWCUT", "message": "C-Runtime error"}},
    {"operation": "executeSQLQuery", "sqlContains": "'big2'", "onCall": 2, "times": 0, "kind": "soap",
     "fault": {"code": "ILQWWCUT", "message": "C-Runtime error"}}]
})";

const char* const kConnect = "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret', autocommit=True)";

class ClientEndToEnd : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    void start(const std::string& appType)
    {
        writeDriverSettings(dir, qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, kScenario, QV_DRIVER_PATH);
    }

    CommandResult python(const std::string& script)
    {
        return dsn->python("import pyodbc\nc = " + std::string(kConnect) + "\ncur = c.cursor()\n" + script);
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }

    // The bodies of the executeSQLQuery requests, in order.
    std::vector<std::string> queryBodies() const { return dsn->executes(); }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(ClientEndToEnd, PowerBIQueriesFlattenedProbedPagedAndHalvedOnce)
{
    start("@AppTypePBI");
    // The first block read of the process fails with ILQWWCUT (both routes):
    // it is read again with half the rows. A later one is not.
    const CommandResult r = python(std::string(R"(
cur.execute("select \"Region\" from \"Sales\".\"Orders\" where \"Region\" = 'big1'")
print('BIG1', [tuple(x) for x in cur.fetchall()])
cur.execute(''')") + kNested + R"(''')
print('ROWS', [tuple(x) for x in cur.fetchall()])
try:
    cur.execute('SELECT 1')
    print('PROBE', 'accepted')
except pyodbc.Error as e:
    print('PROBE', 'refused')
cur.execute("select \"Region\" from \"Sales\".\"Orders\" where \"Region\" = 'big2'")
try:
    print('BIG2', [tuple(x) for x in cur.fetchall()])
except pyodbc.Error as e:
    print('BIG2', 'error', e.args[0])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "BIG1"), "[('B1',)]") << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('East',), ('West',)]") << r.output;
    EXPECT_EQ(line(r, "PROBE"), "refused");
    EXPECT_EQ(line(r, "BIG2").substr(0, 11), "error HY000") << r.output;

    const std::vector<std::string> bodies = queryBodies();
    ASSERT_GE(bodies.size(), 9u) << r.output;
    // big1: the probe, the first block read failing by both routes, the same
    // read once more with half the rows.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_TRUE(contains(bodies[i], "big1") && contains(bodies[i], "<v6:maxRowsPerPage>50000<")) << bodies[i];
    EXPECT_TRUE(contains(bodies[3], "big1")) << bodies[3];
    EXPECT_TRUE(contains(bodies[3], "<v6:maxRowsPerPage>25000<")) << bodies[3];
    // The nested query: one flat query, (1=2) on the execute probe only.
    for (size_t i = 4; i < 6; ++i) {
        EXPECT_FALSE(contains(bodies[i], "$Table")) << bodies[i];
        EXPECT_TRUE(contains(bodies[i], "\\\"Sales\\\".\\\"Orders\\\".\\\"Region\\\" AS \\\"C1\\\"")) << bodies[i];
    }
    EXPECT_TRUE(contains(bodies[4], "1  = 2")) << bodies[4];
    EXPECT_FALSE(contains(bodies[4], "<v6:async>true")) << "the probe runs synchronously";
    EXPECT_FALSE(contains(bodies[5], "1  = 2")) << bodies[5];
    EXPECT_TRUE(contains(bodies[5], "<v6:async>true")) << bodies[5];
    // "SELECT 1" sent nothing: the next request is the big2 probe.
    EXPECT_TRUE(contains(bodies[6], "big2")) << bodies[6];
    // big2 fails the same way later in the process: no second halving.
    for (size_t i = 7; i < bodies.size(); ++i)
        EXPECT_FALSE(contains(bodies[i], "<v6:maxRowsPerPage>25000<")) << bodies[i];
}

TEST_F(ClientEndToEnd, PowerBISqlExecuteAfterExecDirectSendsNothing)
{
    start("@AppTypePBI");
    // pyodbc has no bare SQLExecute: the Driver Manager is called directly.
    writeFile(dir.path() / "execute.py", R"(import ctypes
odbc = ctypes.CDLL('libodbc.so.2')
env = ctypes.c_void_p(); odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
dbc = ctypes.c_void_p(); odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
def w(s): return ctypes.create_string_buffer(s.encode('utf-16-le') + b'\0\0')
cs = 'DSN=qv;UID=alice;PWD=s3cret'
print('CONNECT', odbc.SQLDriverConnectW(dbc, None, w(cs), len(cs), None, 0, None, 0))
stmt = ctypes.c_void_p(); odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
q = "select \"Region\" from \"Sales\".\"Orders\" where \"Region\" = 'qlik'"
print('EXEC', odbc.SQLExecDirectW(stmt, w(q), len(q)), odbc.SQLExecute(stmt))
)");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "execute.py").string(), dsn->env());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "CONNECT"), "0") << r.output;
    // SQLExecute without a prepared text is a function sequence error and
    // sends nothing; the execute probe was the only request.
    EXPECT_EQ(line(r, "EXEC"), "0 -1") << r.output;
    EXPECT_EQ(queryBodies().size(), 1u);
}

TEST_F(ClientEndToEnd, PowerBIListings)
{
    start("@AppTypePBI");
    const CommandResult r = python(R"(
print('ENUM', [tuple(x) for x in cur.tables(catalog='%', schema='', table='')])
print('ALL', sorted((x.table_schem, x.table_name, x.table_type) for x in cur.tables()))
print('SALES', [(x.table_schem, x.table_name) for x in cur.tables(schema='Sales', table='%')])
print('COLS', [(x.column_name, x.ordinal_position) for x in cur.columns(table='Orders', schema='Sales')])
print('ONECOL', [(x.column_name, x.ordinal_position) for x in cur.columns(table='Orders', schema='Sales', column='Amount')])
print('COLPATTERN', [x.column_name for x in cur.columns(table='Orders', schema='Sales', column='r%')])
print('NOCOL', cur.columns(table='Orders', schema='Sales', column='Amount2').fetchall())
print('ESCAPED', [x.column_name for x in cur.columns(table='People', schema='HR\\_Data')])
print('PLAIN', [x.column_name for x in cur.columns(table='People', schema='HR_Data')])
try:
    print('NONE', cur.columns(table='People', schema='HR\\_Dat').fetchall())
except pyodbc.Error as e:
    print('NONE', 'error', 'does not exist' in e.args[1])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ENUM"), "[('127.0.0.1', None, None, 'VIEW', None)]") << r.output;
    EXPECT_EQ(line(r, "ALL"), "[('HR_Data', 'People', 'TABLE'), ('Sales', 'Orders', 'TABLE')]")
        << "the table without server columns is left out\n"
        << r.output;
    EXPECT_EQ(line(r, "SALES"), "[('Sales', 'Orders')]") << r.output;
    EXPECT_EQ(line(r, "COLS"), "[('KSID', 1), ('Region', 2), ('Amount', 3)]") << r.output;
    // The column name selects the columns, as for every other client; the
    // position stays the column's place in the table.
    EXPECT_EQ(line(r, "ONECOL"), "[('Amount', 3)]") << r.output;
    EXPECT_EQ(line(r, "COLPATTERN"), "['Region']") << r.output;
    EXPECT_EQ(line(r, "NOCOL"), "[]") << r.output;
    EXPECT_EQ(line(r, "ESCAPED"), "['KSID', 'Name']") << r.output;
    // An unescaped "_" is a wildcard, which the name's own "_" matches too.
    EXPECT_EQ(line(r, "PLAIN"), "['KSID', 'Name']") << r.output;
    EXPECT_EQ(line(r, "NONE"), "error True") << "a schema that matches nothing\n" << r.output;
}

TEST_F(ClientEndToEnd, QlikListingsAndColumnAliases)
{
    start("@AppTypeQlik");
    const CommandResult r = python(R"(
print('ENUM', [tuple(x) for x in cur.tables()])
print('SCHEMAS', [(x.table_schem, x.table_type, x.remarks) for x in cur.tables(catalog='%')])
print('SALES', [(x.table_schem, x.table_name) for x in cur.tables(catalog='%', schema='Sales', table='')])
print('COLS', [x.column_name for x in cur.columns(table='Orders', schema='Sales')])
print('PATTERN', [x.column_name for x in cur.columns(table='Orders', schema='Sal%')])
print('ONECOL', [(x.column_name, x.ordinal_position) for x in cur.columns(table='Orders', schema='Sales', column='region')])
print('COLPATTERN', [x.column_name for x in cur.columns(schema='Sales', column='_mount')])
print('NOMATCH', cur.columns(table='Orders', schema='Sal').fetchall())
cur.execute("select \"Orders\".\"Region\" from \"Sales\".\"Orders\" where \"Orders\".\"Region\" = 'qlik'")
print('ROWS', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ENUM"), "[('127.0.0.1', None, None, 'VIEW', None)]") << r.output;
    EXPECT_EQ(line(r, "SCHEMAS"), "[('HR_Data', 'VIEW', 'HR_Data'), ('Sales', 'VIEW', 'Sales')]") << r.output;
    EXPECT_EQ(line(r, "SALES"), "[('Sales', 'Orders')]") << r.output;
    EXPECT_EQ(line(r, "COLS"), "['KSID', 'Region', 'Amount']") << r.output;
    // The schema is a search pattern, as for every other client.
    EXPECT_EQ(line(r, "PATTERN"), "['KSID', 'Region', 'Amount']") << r.output;
    // So is the column name.
    EXPECT_EQ(line(r, "ONECOL"), "[('Region', 2)]") << r.output;
    EXPECT_EQ(line(r, "COLPATTERN"), "['Amount']") << r.output;
    EXPECT_EQ(line(r, "NOMATCH"), "[]") << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('Q',)]") << r.output;
    const std::vector<std::string> bodies = queryBodies();
    ASSERT_FALSE(bodies.empty());
    // The outermost select item keeps its column name as alias.
    EXPECT_TRUE(contains(bodies[0], "AS \\\"Region\\\"")) << bodies[0];
}

} // namespace
