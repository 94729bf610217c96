// What pyodbc users do beyond one fetchall: NULLs in every type, TIME
// values, fetchmany, two cursors of one connection, a cursor executed again,
// a second connection, and a failed query that leaves the cursor usable.
// The shipped driver through unixODBC against the fake BI server.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

namespace
{

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "I", "type": "integer"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Typed\"",
     "columns": [{"name": "I", "type": "integer"}, {"name": "D", "type": "double"}, {"name": "N", "type": "decimal"},
                 {"name": "Dt", "type": "date"}, {"name": "Ts", "type": "timestamp"}, {"name": "Tm", "type": "time"},
                 {"name": "V", "type": "varchar"}],
     "rows": [[null, null, null, null, null, null, null],
              [1, 2.5, "3.25", "2026-01-02", "2026-01-02T03:04:05", "12:34:56", "J\u00f6rg \u03a9"]]},
    {"match": "substring", "sql": "AS \"Five\"",
     "columns": [{"name": "I", "type": "integer"}, {"name": "V", "type": "varchar"}],
     "rows": [[1, "a"], [2, "b"], [3, "c"], [4, "d"], [5, "e"]]}
  ]
})";

TEST(ClientUsageEndToEndTest, PyodbcCursorsFetchTypedValuesAndStayUsable)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    writeFile(dir.path() / "script.py", R"(import pyodbc, datetime, decimal
typed = 'SELECT "T"."I" AS "Typed" FROM "S"."T"'
five = 'SELECT "T"."I" AS "Five" FROM "S"."T"'
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
cur.execute(typed)
print('TYPES', [d[1].__name__ for d in cur.description])
print('NULLS', cur.fetchone())
row = cur.fetchone()
print('ROW', row[0], row[1], row[2], row[3], row[4], row[5], row[6] == 'J\u00f6rg \u03a9')
print('END', cur.fetchone())
cur.execute(five)
print('MANY', [len(cur.fetchmany(2)) for _ in range(4)])
first, second = c.cursor(), c.cursor()
first.execute(five)
second.execute(typed)
print('TWO', first.fetchone()[0], second.fetchone()[0], first.fetchone()[0], second.fetchone()[0])
first.execute(five)
print('AGAIN', len(first.fetchall()))
try:
    cur.execute('SELECT "T"."I" AS "Unknown" FROM "S"."T"')
    print('FAILED no error')
except pyodbc.Error as e:
    print('FAILED', e.args[0])
print('AFTER', len(cur.execute(five).fetchall()))
c.close()
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
print('RECONNECT', len(c.cursor().execute(five).fetchall()))
c.close()
)");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), dsn.env());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected : {
             "TYPES ['int', 'float', 'float', 'date', 'datetime', 'time', 'str']\n",
             "NULLS (None, None, None, None, None, None, None)\n",
             // A TIME column arrives through a timestamp structure.
             "ROW 1 2.5 3.25 2026-01-02 2026-01-02 03:04:05 12:34:56 True\n",
             "END None\n",
             "MANY [2, 2, 1, 0]\n",
             "TWO 1 None 2 1\n",
             "AGAIN 5\n",
             "FAILED HY000\n",
             "AFTER 5\n",
             "RECONNECT 5\n",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << r.output;
}

TEST(ClientUsageEndToEndTest, IsqlShowsTimeAndTimestampWhole)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    // Boxed output: each column as wide as its display size (or its name).
    const CommandResult r =
        runCommand("isql -b qv alice pw", dsn.env(), "SELECT \"T\".\"I\" AS \"Typed\" FROM \"S\".\"T\"\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("| 12:34:56"), std::string::npos) << r.output;
    // A timestamp read as text has a blank between date and time.
    EXPECT_NE(r.output.find("| 2026-01-02 03:04:05"), std::string::npos) << r.output;
}

} // namespace
