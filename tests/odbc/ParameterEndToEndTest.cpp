// Parameters end to end, through unixODBC against the fake BI server: the C
// client parameter_client binds them as C applications do (bind offsets,
// refused arrays and output parameters, timestamps, describing a prepared
// text with markers), pyodbc's fast_executemany binds offsets; the test
// reads what the server was sent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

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
        {"{ts '2026-03-04 10:11:12.000000005'", 0},
        {"\"B\" = '2026-03-04 10:11:12.000000005'", 1}, // a character column takes text
        // The prepared text is described with NULL, then run with its value
        // (the schema, then the rows).
        {"\"B\" = NULL", 1},
        {"\"B\" = 'x'", 2},
    };
    for (const auto& e : expected)
        EXPECT_EQ(sentHolding(e.fragment), e.times) << e.fragment << "\n" << all;
    // Values are sent as the SQL type they were bound to, or not at all:
    // the client's table says which text each became, and what a refused
    // one must never have become.
    size_t lines = 0;
    std::istringstream output(r.output);
    for (std::string line; std::getline(output, line);) {
        if (line.rfind("SENT ", 0) == 0) {
            ++lines;
            EXPECT_GE(sentHolding(line.substr(5)), 1u) << line << "\n" << all;
        } else if (line.rfind("NEVER ", 0) == 0) {
            ++lines;
            EXPECT_EQ(sentHolding(line.substr(6)), 0u) << line << "\n" << all;
        }
    }
    EXPECT_GE(lines, 30u) << r.output;
    EXPECT_GE(sentHolding("\"B\" <> 'y'"), 1u) << all;
    EXPECT_EQ(sentHolding("12.5abc"), 0u) << all;
    EXPECT_EQ(sentHolding("123.456"), 0u) << all; // DECIMAL(5,2) keeps two digits
}

// pyodbc's setinputsizes names the SQL type a Python value is bound to: the
// value is sent as that type, or refused with nothing sent.
TEST_F(ParameterEndToEndTest, PyodbcSetinputsizesValuesMeetTheSqlTypeTheyAreBoundTo)
{
    const CommandResult r = dsn.python(R"(import decimal, pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
base = 'SELECT "T"."A" AS "P" FROM "S"."T" WHERE "T"."%s" = ?'
rows = [
    ('smallint 70000', 'A', (pyodbc.SQL_SMALLINT, 0, 0), 70000),
    ('tinyint 300', 'A', (pyodbc.SQL_TINYINT, 0, 0), 300),
    ('integer 3e9', 'A', (pyodbc.SQL_INTEGER, 0, 0), 3000000000),
    ('bit 2', 'A', (pyodbc.SQL_BIT, 0, 0), 2),
    ('integer 42', 'A', (pyodbc.SQL_INTEGER, 0, 0), 42),
    ('varchar 5', 'B', (pyodbc.SQL_VARCHAR, 10, 0), 5),
    ('varchar 2.5', 'B', (pyodbc.SQL_VARCHAR, 10, 0), 2.5),
    ('decimal(5,2) 123.456', 'A', (pyodbc.SQL_DECIMAL, 5, 2), decimal.Decimal('123.456')),
    ('date text', 'D', (pyodbc.SQL_TYPE_DATE, 10, 0), '2024-03-05'),
    ('date text no day', 'D', (pyodbc.SQL_TYPE_DATE, 10, 0), '2023-02-29'),
    ('date text no date', 'D', (pyodbc.SQL_TYPE_DATE, 10, 0), 'not a date'),
]
for name, column, size, value in rows:
    cur.setinputsizes([size])
    try:
        cur.execute(base % column, value)
        cur.fetchall()
        print('ROW', name, '=', 'sent')
    except pyodbc.Error as e:
        print('ROW', name, '=', e.args[0])
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string all = allSent();
    const struct {
        const char* name;
        const char* result; // "sent" or the SQLSTATE
        const char* text;   // sent: the text the server gets; refused: what it never gets
    } rows[] = {
        {"smallint 70000", "22003", "70000"},
        {"tinyint 300", "22003", "\"A\" = 300"},
        {"integer 3e9", "22003", "3000000000"},
        {"bit 2", "22003", "\"A\" = 2"},
        {"integer 42", "sent", "\"A\" = 42"},
        {"varchar 5", "sent", "\"B\" = '5'"},
        {"varchar 2.5", "sent", "\"B\" = '2.5'"},
        // pyodbc binds a Decimal as its text: fraction digits past the
        // scale are refused (22001), never cut.
        {"decimal(5,2) 123.456", "22001", "\"A\" = 123.45"},
        {"date text", "sent", "\"D\" = {d '2024-03-05'}"},
        {"date text no day", "22007", "2023-02-29"},
        {"date text no date", "22018", "not a date"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(outputLine(r, (std::string("ROW ") + row.name + " =").c_str()), row.result) << r.output;
        if (std::string(row.result) == "sent")
            EXPECT_GE(sentHolding(row.text), 1u) << row.name << "\n" << all;
        else
            EXPECT_EQ(sentHolding(row.text), 0u) << row.name << "\n" << all;
    }
    EXPECT_EQ(sentHolding("123.456"), 0u) << all;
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
    // (fast_executemany binds every value to the SQL type SQLDescribeParam
    // gives before anything is bound: the type of the column each marker is
    // compared with. The number and the datetime go as a number and a
    // timestamp; the datetime's fraction is cut by pyodbc itself, to the
    // decimal digits described.)
    EXPECT_EQ(sentHolding("\"A\" = 7 AND \"T\".\"B\" = 'seven' AND \"T\".\"E\" = {ts '2026-03-04 10:11:12'}"), 1u)
        << all;
    EXPECT_EQ(sentHolding("'eight'") + sentHolding("'nine'") + sentHolding("'ten'"), 0u) << all;
    EXPECT_EQ(sentHolding("\"A\" = 11 AND \"T\".\"B\" = 'eleven' AND \"T\".\"E\" = {ts '2026-03-04 10:11:12.123456'}"),
              2u)
        << all;
}

} // namespace
