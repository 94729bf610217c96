// Block cursors through unixODBC against the fake BI server: the C client
// block_cursor_client runs its table of rowset sizes and bindings over a
// query and over SQLColumns, and reads rows of a rowset with SQLSetPos and
// SQLGetData.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

namespace
{

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [
    {"name": "A", "type": "integer"}, {"name": "B", "type": "varchar"}, {"name": "C", "type": "double"},
    {"name": "D", "type": "date"}, {"name": "E", "type": "timestamp"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Blk\"",
     "columns": [{"name": "I", "type": "integer"}, {"name": "V", "type": "varchar"}, {"name": "Dt", "type": "date"}],
     "rows": [[1, "one", "2026-01-01"], [2, null, "2026-01-02"], [3, "three", "2026-01-03"],
              [4, "four", "2026-01-04"], [5, "five", "2026-01-05"], [6, "six", "2026-01-06"],
              [7, "seven", "2026-01-07"]]}
  ]
})";

TEST(BlockCursorEndToEndTest, RowsetsOfQueriesAndCatalogListsLandWhereTheBindingsSay)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const CommandResult r = runCommand(std::string(BLOCK_CURSOR_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", dsn.env());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output;
}

} // namespace
