// What ODBC 3 says a driver answers, through unixODBC against the fake BI
// server: the C client odbc_conformance_client runs its tables of catalog
// argument forms, type lists, conversions, bindings, descriptors, cursor
// states and attributes; pyodbc meets a long statement that fails.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

namespace
{

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [
    {"name": "A", "type": "integer"}, {"name": "B", "type": "varchar"},
    {"name": "D", "type": "date"}, {"name": "E", "type": "timestamp"}, {"name": "TM", "type": "time"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Edge\"",
     "columns": [{"name": "TMF", "type": "time"}, {"name": "BAD", "type": "timestamp"}, {"name": "Z", "type": "timestamp"},
                 {"name": "TINY", "type": "double"}, {"name": "FMAX", "type": "double"}, {"name": "NUM", "type": "integer"}],
     "rows": [["23:59:59.999999999", "2024-01-02T25:61:61", "2024-01-02T03:04:05Z", "1e-300", "3.4028235e38", "123456"]]},
    {"match": "substring", "sql": "AS \"Conv\"",
     "columns": [{"name": "N", "type": "double"}, {"name": "I", "type": "integer"}, {"name": "D", "type": "date"},
                 {"name": "TS", "type": "timestamp"}, {"name": "TM", "type": "time"}],
     "rows": [[2.5, 7, "2026-03-04", "2026-03-04T10:11:12", "10:11:12"]]}
  ]
})";

TEST(OdbcConformanceEndToEndTest, CatalogTypesConversionsDescriptorsAndCursorStates)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const CommandResult r =
        runCommand(std::string(ODBC_CONFORMANCE_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", dsn.env(), std::string(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output;
}

TEST(OdbcConformanceEndToEndTest, PyodbcGetsTheErrorOfALongStatementWithAShortMessage)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const CommandResult r = dsn.python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
text = 'SELECT "T"."A" AS "Long" FROM "S"."T" WHERE "T"."B" IN (' + ','.join(["'v%05d'" % i for i in range(8000)]) + ')'
print('CHARS', len(text) > 70000)
try:
    c.cursor().execute(text)
    print('RAN')
except pyodbc.Error as e:
    m = e.args[1]
    print('ERROR', e.args[0], len(m) < 5000, 'Unresolved query' in m, 'v00001' in m, 'v07999' in m, '...' in m)
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "CHARS"), "True") << r.output;
    // The server's reason and the statement's beginning; not its 70,000
    // characters.
    EXPECT_EQ(outputLine(r, "ERROR"), "HY000 True True True False True") << r.output;
}

} // namespace
