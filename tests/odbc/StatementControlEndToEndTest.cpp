// What an application controls on a statement, through unixODBC against the
// fake BI server: statement attributes honoured or refused (a C table of
// cases), the query time-out and SQLCancel from another thread stopping a
// wait for the server (pyodbc), the same for catalog functions, connection
// strings with braces, and the messages of statements the driver or the
// server rejects.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace
{

std::string scenario()
{
    std::string many;
    for (int i = 1; i <= 250; ++i)
        many += (i > 1 ? "," : "") + std::string("[") + std::to_string(i) + "]";
    const std::string hang = R"({"operation":"executeSQLQuery","kind":"hang","hangMs":30000,)";
    return R"({
  "users": [{"name": "alice", "password": "pw"}, {"name": "brace", "password": "p;w}d=1"}],
  "catalog": {"subjectAreas": [{"name": "S", "description": "Sales", "tables": [
      {"name": "T", "description": "Orders placed", "columns": [
        {"name": "I", "type": "integer", "description": "Order number"},
        {"name": "J", "type": "varchar", "description": ""},
        {"name": "J2", "type": "varchar", "description": ""}]},
      {"name": "U", "description": "", "columns": [{"name": "K", "type": "integer", "description": ""}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Many\"", "columns": [{"name": "I", "type": "integer"}], "rows": [)" +
           many + R"(]},
    {"match": "substring", "sql": "AS \"Fast\"", "columns": [{"name": "I", "type": "integer"}], "rows": [[1], [2], [3]]},
    {"match": "substring", "sql": "SlowFetch", "columns": [{"name": "I", "type": "integer"}], "rows": [[1], [2]]},
    {"match": "substring", "sql": "Stalled", "columns": [{"name": "I", "type": "integer"}], "generateRows": 20000},
    {"match": "substring", "sql": "WHERE ORDER", "fault": {"nqsError": "27002",
     "nqsMessage": "Near <ORDER>: Syntax error [nQSError: 26012] ."}}
  ],
  "faults": [)" +
           hang + R"("sqlContains": "SlowExec", "times": 0},)" + hang +
           R"("sqlContains": "SlowFetchA", "onCall": 2, "times": 1},)" + hang +
           R"("sqlContains": "SlowFetchB", "onCall": 2, "times": 1},)" + hang +
           R"("sqlContains": "SlowFetchC", "onCall": 2, "times": 1},
    {"operation": "executeSQLQuery", "kind": "stall", "hangMs": 30000, "served": true, "sqlContains": "StalledA",
     "onCall": 2, "times": 1},
    {"operation": "executeSQLQuery", "kind": "stall", "hangMs": 30000, "served": true, "sqlContains": "StalledB",
     "onCall": 2, "times": 1},
    {"operation": "executeSQLQuery", "kind": "stall", "hangMs": 30000, "served": true, "sqlContains": "StalledC",
     "onCall": 2, "times": 1},
    {"operation": "executeSQLQuery", "kind": "drop", "sqlContains": "Dropped", "times": 0}
  ]
})";
}

class StatementControlTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};

    CommandResult python(const std::string& script) { return dsn.python(script); }
};

TEST_F(StatementControlTest, AttributeTableAndSqlConnectWithEmptyArguments)
{
    // A second data source that carries the user and password itself.
    {
        std::ofstream ini(dir.path() / "odbc.ini", std::ios::app);
        ini << "\n[qvuid]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" << dsn.server().port()
            << "\nUID=alice\nPWD=pw\n";
    }
    const CommandResult r = runCommand(std::string(ATTRIBUTE_PROBE_PATH) +
                                           " 'DSN=qv;UID=alice;PWD=pw' 'SELECT \"T\".\"I\" AS \"Many\" FROM "
                                           "\"S\".\"T\"' qvuid",
                                       dsn.env());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0 failures"), std::string::npos) << r.output;
}

TEST_F(StatementControlTest, QueryTimeOutAndCancelStopTheWaitAndLeaveTheConnectionUsable)
{
    // The server takes 30 seconds; the time-out is 2 seconds and the cancel
    // comes after 1 second. "QUICK" is a generous bound well below the
    // server's 30 seconds.
    const CommandResult r = python(R"(import pyodbc, threading, time
def q(alias):
    return 'SELECT "T"."I" AS "%s" FROM "S"."T"' % alias
def timed(label, work):
    start = time.monotonic()
    try:
        work()
        outcome = 'no error'
    except pyodbc.Error as e:
        outcome = e.args[0]
    print(label, outcome, 'QUICK' if time.monotonic() - start < 15 else 'SLOW %.1f' % (time.monotonic() - start))
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
c.timeout = 2
cur = c.cursor()
timed('TIMEOUT_EXECUTE', lambda: cur.execute(q('SlowExec')))
print('AFTER_TIMEOUT_EXECUTE', len(cur.execute(q('Fast')).fetchall()))
timed('TIMEOUT_FETCH', lambda: cur.execute(q('SlowFetchA')).fetchall())
print('AFTER_TIMEOUT_FETCH', len(cur.execute(q('Fast')).fetchall()))
# A lost connection is waited for 30 seconds before the request is sent
# again, but only when the time-out leaves that long: with 2 seconds the
# lost connection is reported at once, as what it is.
timed('TIMEOUT_RESEND_PAUSE', lambda: cur.execute(q('Dropped')))
c.timeout = 0
cur = c.cursor()
t = threading.Timer(1.0, cur.cancel)
t.start()
timed('CANCEL_EXECUTE', lambda: cur.execute(q('SlowExec')))
t.join()
print('AFTER_CANCEL_EXECUTE', len(cur.execute(q('Fast')).fetchall()))
cur.execute(q('SlowFetchB'))
t = threading.Timer(1.0, cur.cancel)
t.start()
timed('CANCEL_FETCH', lambda: cur.fetchall())
t.join()
print('AFTER_CANCEL_FETCH', len(cur.execute(q('Fast')).fetchall()))
cur.cancel()
print('IDLE_CANCEL', len(cur.execute(q('Fast')).fetchall()))
# SQL_ATTR_QUERY_TIMEOUT (0) set on the connection: statements allocated
# afterwards start with it (pyodbc's own timeout sets it on each cursor).
c.set_attr(0, 2)
cur = c.cursor()
timed('CONNECTION_TIMEOUT_EXECUTE', lambda: cur.execute(q('SlowExec')))
c.set_attr(0, 0)
print('AFTER_CONNECTION_TIMEOUT', len(c.cursor().execute(q('Fast')).fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {
             "TIMEOUT_EXECUTE HYT00 QUICK\n",
             "AFTER_TIMEOUT_EXECUTE 3\n",
             "TIMEOUT_FETCH HYT00 QUICK\n",
             "AFTER_TIMEOUT_FETCH 3\n",
             "TIMEOUT_RESEND_PAUSE 08S01 QUICK\n",
             "CANCEL_EXECUTE HY008 QUICK\n",
             "AFTER_CANCEL_EXECUTE 3\n",
             "CANCEL_FETCH HY008 QUICK\n",
             "AFTER_CANCEL_FETCH 3\n",
             "IDLE_CANCEL 3\n",
             "CONNECTION_TIMEOUT_EXECUTE HYT00 QUICK\n",
             "AFTER_CONNECTION_TIMEOUT 3\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
}

// SQLCancel leaves the statement where the Driver Manager takes it to be: a
// C client that follows unixODBC's states (no SQLCloseCursor after a cancel,
// which the Driver Manager takes as closing the cursor) runs its next
// statement on the first try, after a cancel on an idle statement with an
// open cursor and after one from another thread during a fetch and during
// an execute that wait for the server.
TEST_F(StatementControlTest, CancelLeavesTheStatementInTheDriverManagersState)
{
    const CommandResult r =
        runCommand(std::string(CANCEL_STATES_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", dsn.env(), std::string(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0 failures"), std::string::npos) << r.output;
}

// The subject area's description is not answered the first two times it is
// asked for (30 seconds each), then it is.
class CatalogWaitTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "description": "", "tables": [
      {"name": "T", "description": "", "columns": [{"name": "I", "type": "integer", "description": ""},
                                                    {"name": "J", "type": "varchar", "description": ""}]}]}]},
  "queries": [{"match": "substring", "sql": "AS \"Fast\"", "columns": [{"name": "I", "type": "integer"}],
               "rows": [[1], [2], [3]]}],
  "faults": [{"operation": "describeSubjectArea", "kind": "hang", "hangMs": 30000, "onCall": 1, "times": 2}]
})",
                  QV_DRIVER_PATH};
};

TEST_F(CatalogWaitTest, QueryTimeOutAndCancelStopACatalogFunctionAndLeaveTheConnectionUsable)
{
    // "QUICK" is a generous bound well below the server's 30 seconds.
    writeFile(dir.path() / "script.py", R"(import pyodbc, threading, time
def timed(label, work):
    start = time.monotonic()
    try:
        outcome = 'rows %d' % len(work())
    except pyodbc.Error as e:
        outcome = e.args[0]
    print(label, outcome, 'QUICK' if time.monotonic() - start < 15 else 'SLOW %.1f' % (time.monotonic() - start))
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
c.timeout = 2
cur = c.cursor()
timed('TIMEOUT_COLUMNS', lambda: cur.columns(schema='S', table='T').fetchall())
c.timeout = 0
cur = c.cursor()
t = threading.Timer(1.0, cur.cancel)
t.start()
timed('CANCEL_COLUMNS', lambda: cur.columns(schema='S', table='T').fetchall())
t.join()
timed('AFTER_COLUMNS', lambda: cur.columns(schema='S', table='T').fetchall())
timed('AFTER_QUERY', lambda: cur.execute('SELECT "T"."I" AS "Fast" FROM "S"."T"').fetchall())
)");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), dsn.env());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {
             "TIMEOUT_COLUMNS HYT00 QUICK\n",
             "CANCEL_COLUMNS HY008 QUICK\n",
             "AFTER_COLUMNS rows 3 QUICK\n", // KSID, I and J
             "AFTER_QUERY rows 3 QUICK\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
}

TEST_F(StatementControlTest, MetadataIdTakesCatalogArgumentsAsIdentifiers)
{
    // By default the arguments are patterns; with SQL_ATTR_METADATA_ID
    // (10014) set on the connection, statements allocated afterwards take
    // them as identifiers: quoted ones exactly, unquoted ones ignoring case,
    // "%" and "_" as plain characters. Identifiers are all given: the
    // catalog too, as the data source names it.
    const CommandResult r = python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
def names(cur, **args):
    return sorted(str(row[3]) for row in cur.columns(catalog='127.0.0.1', **args).fetchall())
cur = c.cursor()
print('PATTERN_PERCENT', names(cur, schema='S', table='T', column='J%'))
print('PATTERN_TABLE', names(cur, schema='%', table='_', column='I'))
c.set_attr(10014, 1)
cur = c.cursor()
print('ID_PERCENT', names(cur, schema='S', table='T', column='J%'))
print('ID_TABLE_PATTERN', names(cur, schema='%', table='_', column='I'))
print('ID_QUOTED', names(cur, schema='"S"', table='"T"', column='"J2"'))
print('ID_QUOTED_CASE', names(cur, schema='"s"', table='"T"', column='"J2"'))
print('ID_UNQUOTED_CASE', names(cur, schema='s', table='t', column='j2'))
c.set_attr(10014, 0)
cur = c.cursor()
print('PATTERN_AGAIN', names(cur, schema='S', table='T', column='J%'))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {
             "PATTERN_PERCENT ['J', 'J2']\n",
             "PATTERN_TABLE ['I']\n",
             "ID_PERCENT []\n",
             "ID_TABLE_PATTERN []\n",
             "ID_QUOTED ['J2']\n",
             "ID_QUOTED_CASE []\n",
             "ID_UNQUOTED_CASE ['J2']\n",
             "PATTERN_AGAIN ['J', 'J2']\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
}

TEST_F(StatementControlTest, RowsOfAPageComeWhileItArrivesAndAStalledPageCanBeLeft)
{
    // The server sends half of a 20,000-row page and then nothing for 30
    // seconds. The rows that arrived are fetched at once; closing the cursor
    // leaves the stalled answer, a query time-out stops the wait for the
    // rest, and the connection serves the next query each time.
    const auto started = std::chrono::steady_clock::now();
    const CommandResult r = python(R"(import pyodbc, time
def q(alias):
    return 'SELECT "T"."I" AS "%s" FROM "S"."T"' % alias
def quick(start):
    return 'QUICK' if time.monotonic() - start < 15 else 'SLOW %.1f' % (time.monotonic() - start)
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
start = time.monotonic()
rows = cur.execute(q('StalledA')).fetchmany(500)
print('FIRST_ROWS', len(rows), rows[0][0], rows[499][0], quick(start))
start = time.monotonic()
cur.close()
print('LEFT', quick(start))
print('AFTER_LEAVING', len(c.cursor().execute(q('Fast')).fetchall()))
c.timeout = 2
cur = c.cursor()
cur.execute(q('StalledB'))
start = time.monotonic()
got = 0
try:
    while cur.fetchone() is not None:
        got += 1
    outcome = 'no error'
except pyodbc.Error as e:
    outcome = e.args[0]
print('STALL', outcome, 'SOME_ROWS' if 500 < got < 20000 else 'ROWS %d' % got, quick(start))
print('AFTER_STALL', len(c.cursor().execute(q('Fast')).fetchall()))
c.timeout = 0
open_page = c.cursor()
print('EXIT_WITH_A_PAGE_OPEN', len(open_page.execute(q('StalledC')).fetchmany(10)))
)");
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The process ended with a stalled page open, without waiting for it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(ended - started).count(), 25) << r.output;
    for (const char* expected : {
             "FIRST_ROWS 500 1 500 QUICK\n",
             "LEFT QUICK\n",
             "AFTER_LEAVING 3\n",
             "STALL HYT00 SOME_ROWS QUICK\n",
             "AFTER_STALL 3\n",
             "EXIT_WITH_A_PAGE_OPEN 10\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
}

TEST_F(StatementControlTest, BracedValuesWithDoubledClosingBraces)
{
    const CommandResult r = python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=brace;PWD={p;w}}d=1}')
print('ROWS', len(c.cursor().execute('SELECT "T"."I" AS "Fast" FROM "S"."T"').fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ROWS 3\n"), std::string::npos) << r.output;
}

TEST_F(StatementControlTest, MessagesSayWhatWasWrong)
{
    const CommandResult r = python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
for label, sql in [('INSERT', 'INSERT INTO "S"."T" ("I") VALUES (1)'),
                   ('UPDATE', '  update "S"."T" set "I" = 2'),
                   ('PROBE', 'SELECT 1'),
                   ('CASE', 'SELECT "T"."I" FROM "s"."T"'),
                   ('UNQUOTED', 'SELECT t.i FROM s.t'),
                   ('SYNTAX', 'SELECT "T"."I" FROM "S"."T" WHERE ORDER BY 1')]:
    try:
        cur.execute(sql)
        print(label, 'no error')
    except pyodbc.Error as e:
        print(label, e.args[0], e.args[1].replace('\r', ' ').replace('\n', ' '))
print('AFTER', len(cur.execute('SELECT "T"."I" AS "Fast" FROM "S"."T"').fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const struct {
        const char* label;
        std::vector<std::string> says;
    } cases[] = {
        {"INSERT", {"HY000", "reads data only", "begins with INSERT"}},
        {"UPDATE", {"reads data only", "begins with UPDATE"}},
        {"PROBE", {"reads from no subject area", "case-sensitive", "double quotes"}},
        {"CASE", {"subject area \"s\" does not exist", "case-sensitive", "double quotes", "Did you mean \"S\"?"}},
        // Unquoted dotted names are read as written, in their case.
        {"UNQUOTED", {"subject area \"s\" does not exist", "case-sensitive", "Did you mean \"S\"?"}},
        {"SYNTAX", {"Near <ORDER>: Syntax error [nQSError: 26012]"}},
    };
    for (const auto& c : cases) {
        const std::string line = outputLine(r, c.label);
        for (const std::string& part : c.says)
            EXPECT_NE(line.find(part), std::string::npos) << c.label << ": " << part << "\n" << r.output;
        EXPECT_EQ(line.find("command executed successfully"), std::string::npos) << line;
    }
    EXPECT_NE(r.output.find("AFTER 3\n"), std::string::npos) << r.output;
    // Nothing that is not a query reached the server.
    EXPECT_EQ(r.output.find("INSERT no error"), std::string::npos);
}

TEST_F(StatementControlTest, CatalogEnumerationsPatternsAndRemarks)
{
    const CommandResult r = python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
def names(rows, i):
    return sorted(str(row[i]) for row in rows)
print('ALL_TABLES', names(cur.tables(table='%').fetchall(), 2))
print('ALL_TABLES_TYPED', names(cur.tables(table='%', tableType="'TABLE'").fetchall(), 2))
print('VIEWS_ONLY', names(cur.tables(schema='S', table='', tableType='VIEW').fetchall(), 1))
print('NO_VIEW_TABLES', names(cur.tables(schema='S', tableType='VIEW').fetchall(), 1))
print('EVERY_TABLE', names(cur.tables().fetchall(), 2))
print('BOTH_PATTERNS', names(cur.tables(schema='%', table='%').fetchall(), 2))
print('CATALOGS', [tuple(row)[:5] for row in cur.tables(catalog='%', schema='', table='').fetchall()])
print('SCHEMAS', names(cur.tables(catalog='', schema='%', table='').fetchall(), 1))
print('TYPES', names(cur.tables(catalog='', schema='', table='', tableType='%').fetchall(), 3))
t = [row for row in cur.tables(schema='S', table='T').fetchall() if row[2] == 'T']
print('TABLE_REMARKS', t[0].remarks)
print('COLUMNS_J', names(cur.columns(schema='S', table='T', column='J%').fetchall(), 3))
print('COLUMNS_ONE', names(cur.columns(schema='S', table='T', column='J_').fetchall(), 3))
print('COLUMNS_ALL', len(cur.columns(schema='S', table='T').fetchall()))
print('COLUMNS_TABLE_PATTERN', names(cur.columns(schema='S', table='_', column='K').fetchall(), 2))
i = [row for row in cur.columns(schema='S', table='T', column='I').fetchall()]
print('COLUMN_REMARKS', i[0].remarks)
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {
             "ALL_TABLES ['T', 'U']\n",
             "ALL_TABLES_TYPED ['T', 'U']\n",
             "VIEWS_ONLY ['S']\n",
             // A null table pattern is every table; a subject area is no view.
             "NO_VIEW_TABLES []\n",
             "EVERY_TABLE ['T', 'U']\n",
             "BOTH_PATTERNS ['T', 'U']\n",
             "SCHEMAS ['S']\n",
             "TYPES ['TABLE', 'VIEW']\n",
             "TABLE_REMARKS Orders placed\n",
             "COLUMNS_J ['J', 'J2']\n",
             "COLUMNS_ONE ['J2']\n",
             "COLUMNS_TABLE_PATTERN ['U']\n",
             "COLUMN_REMARKS Order number\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
    // One catalog row: its name and nothing else.
    EXPECT_NE(r.output.find("CATALOGS [('"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("', None, None, None, None)]"), std::string::npos) << r.output;
}

} // namespace
