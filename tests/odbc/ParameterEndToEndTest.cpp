// Parameters end to end, through unixODBC against the fake BI server: the C
// client parameter_client binds them as C applications do (bind offsets,
// refused arrays and output parameters, timestamps, describing a prepared
// text with markers), pyodbc's fast_executemany binds offsets; the test
// reads what the server was sent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [
    {"name": "A", "type": "integer"}, {"name": "B", "type": "varchar"},
    {"name": "D", "type": "date"}, {"name": "E", "type": "timestamp"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"P\"",
     "columns": [{"name": "A", "type": "integer"}, {"name": "B", "type": "varchar"}],
     "rows": [[1, "x"]]}
  ]
})";

class ParameterEndToEndTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // No metadata-only condition: the text arrives as the values made it.
        writeDriverSettings(dir, "WhereExclusion=S\n");
    }

    // The statements sent whose text holds the fragment.
    size_t sentHolding(const std::string& fragment) const
    {
        const std::vector<std::string> sent = dsn.sentSql();
        return static_cast<size_t>(std::count_if(
            sent.begin(), sent.end(), [&](const std::string& sql) { return sql.find(fragment) != std::string::npos; }));
    }

    std::string allSent() const
    {
        std::string all;
        for (const std::string& sql : dsn.sentSql())
            all += sql + "\n";
        return all;
    }

    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
};

TEST_F(ParameterEndToEndTest, CClientParametersAreSentAsBoundOrRefused)
{
    const CommandResult r =
        runCommand(std::string(PARAMETER_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", dsn.env(), std::string(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output;
    const std::string all = allSent();
    const struct {
        const char* fragment;
        size_t times;
    } expected[] = {
        // Each offset case sends the row its offset points at, never row 0's
        // value where another row was meant.
        {"\"A\" = 41", 1},
        {"\"A\" = 63", 1},
        {"\"A\" = 52", 1},
        // Timestamps keep their fraction; refused ones are never sent.
        {"{ts '2026-03-04 10:11:12.123456'", 1},
        {"{ts '2026-03-04 10:11:12.12'", 1},
        {"{ts '2026-03-04 10:11:12.123'", 0},
        {"{ts '2026-03-04 10:11:12.5'", 0},
        {"{ts '2026-03-04 10:11:12.000000005'", 1},
        // The prepared text is described with NULL, then run with its value
        // (the schema, then the rows).
        {"\"B\" = NULL", 1},
        {"\"B\" = 'x'", 2},
    };
    for (const auto& e : expected)
        EXPECT_EQ(sentHolding(e.fragment), e.times) << e.fragment << "\n" << all;
    // Values are sent as bound or not at all: what the refused ones would
    // have become (a bare word, a cut or replaced text, a day no calendar
    // has, a text compared as a number) never reaches the server.
    for (const char* sent : {"\"B\" = 'abc'", "\"B\" = 'half'", "{d '2024-02-29'}", "\"B\" <> 'y'"})
        EXPECT_GE(sentHolding(sent), 1u) << sent << "\n" << all;
    for (const char* never : {"= inf", "= -inf", "nan", "\"B\" = 'a'", "\"B\" = 'ab'", "\"B\" = 'hal'", "\xEF\xBF\xBD",
                              "\"B\" = ''", "2023-02-29", "12.5abc"})
        EXPECT_EQ(sentHolding(never), 0u) << never << "\n" << all;
}

TEST_F(ParameterEndToEndTest, PyodbcFastExecutemanyBindsOffsetsAndArraysAreRefusedCleanly)
{
    const CommandResult r = dsn.python(R"(import datetime, pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
cur.fast_executemany = True
sql = 'SELECT "T"."A" AS "P" FROM "S"."T" WHERE "T"."A" = ? AND "T"."B" = ? AND "T"."E" = ?'
cur.executemany(sql, [(7, 'seven', datetime.datetime(2026, 3, 4, 10, 11, 12))])
print('ONE SET RAN')
try:
    cur.executemany(sql, [(8, 'eight', None), (9, 'nine', None), (10, 'ten', None)])
    print('THREE SETS RAN')
except pyodbc.Error as e:
    print('THREE SETS', e.args[0])
cur.fast_executemany = False
cur.execute(sql, 11, 'eleven', datetime.datetime(2026, 3, 4, 10, 11, 12, 123456))
print('ROWS', [tuple(row) for row in cur.fetchall()])
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ONE SET RAN"), std::string::npos) << r.output;
    // pyodbc does not fall back to one set at a time: the refusal is its error.
    EXPECT_EQ(outputLine(r, "THREE SETS"), "HYC00") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "[(1, 'x')]") << r.output;
    const std::string all = allSent();
    // (fast_executemany cuts a datetime's fraction itself, to the decimal
    // digits SQLDescribeParam gives before anything is bound: none for the
    // wide text the driver sends an unbound marker as.)
    EXPECT_EQ(sentHolding("\"A\" = 7 AND \"T\".\"B\" = 'seven' AND \"T\".\"E\" = {ts '2026-03-04 10:11:12'}"), 1u)
        << all;
    EXPECT_EQ(sentHolding("'eight'") + sentHolding("'nine'") + sentHolding("'ten'"), 0u) << all;
    EXPECT_EQ(sentHolding("\"A\" = 11 AND \"T\".\"B\" = 'eleven' AND \"T\".\"E\" = {ts '2026-03-04 10:11:12.123456'}"),
              2u)
        << all;
}

} // namespace
