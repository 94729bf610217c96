// The application's buffers through unixODBC against the fake BI server: the
// C client application_buffer_client binds and reads as an application does
// (rowset sizes, buffers too small for a character, numbers and dates cut to
// fit, numeric structures, row numbers, descriptor records), and reads one
// large cell in 64 KB pieces in a time that grows with the cell's length.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace
{

// T has a two-byte, a three-byte and a four-byte character (é, 東, 😀);
// row 2 is NULL in every column.
const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [
    {"name": "T", "type": "varchar"}, {"name": "N", "type": "numeric"}, {"name": "I", "type": "integer"},
    {"name": "D", "type": "date"}, {"name": "TS", "type": "timestamp"}, {"name": "X", "type": "double"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Bufs\"",
     "columns": [{"name": "T", "type": "varchar"}, {"name": "N", "type": "numeric"}, {"name": "I", "type": "integer"},
                 {"name": "D", "type": "date"}, {"name": "TS", "type": "timestamp"}, {"name": "X", "type": "double"}],
     "rows": [["\u00e9\u6771\ud83d\ude00ab", 12345.6, 42, "2024-05-06", "2024-05-06T07:08:09.125", 12.5],
              [null, null, null, null, null, null],
              ["three", 3, 3, "2024-05-03", "2024-05-03T03:03:03", 3],
              ["four", 4, 4, "2024-05-04", "2024-05-04T04:04:04", 4],
              ["five", 5, 5, "2024-05-05", "2024-05-05T05:05:05", 5],
              ["six", 6, 6, "2024-05-06", "2024-05-06T06:06:06", 6],
              ["seven", 7, 7, "2024-05-07", "2024-05-07T07:07:07", 7]]},
    {"match": "substring", "sql": "AS \"Blank\"", "columns": [{"name": "T", "type": "varchar"}],
     "rows": [[" "], ["\t\n"], ["  tab\n"], [""], [null], ["x"]]}
  ]
})";

TEST(ApplicationBufferEndToEndTest, BuffersAreUsedAsBoundAndEveryReadMakesProgressOrSaysWhy)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const CommandResult r = runCommand(std::string(APPLICATION_BUFFER_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'", dsn.env(),
                                       std::string(), 120);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output;
}

// Blank values through pyodbc, read as wide and as narrow text: each reads
// back as itself, an empty or missing cell as None.
TEST(ApplicationBufferEndToEndTest, BlankValuesReadBackAsThemselvesInPyodbc)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const CommandResult r = dsn.python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
for name, ctype, encoding in (('wide', pyodbc.SQL_WCHAR, 'utf-16le'), ('narrow', pyodbc.SQL_CHAR, 'utf-8')):
    for sqltype in (pyodbc.SQL_CHAR, pyodbc.SQL_WCHAR):
        c.setdecoding(sqltype, encoding=encoding, ctype=ctype)
    rows = c.cursor().execute('SELECT "T"."T" AS "Blank" FROM "S"."T"').fetchall()
    print('VALUES %s %r' % (name, [row[0] for row in rows]))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* path : {"wide", "narrow"})
        EXPECT_EQ(outputLine(r, std::string("VALUES ") + path), R"([' ', '\t\n', '  tab\n', None, None, 'x'])")
            << r.output;
}

// The same cases under valgrind's memcheck: no byte is written past a
// buffer, nor read uninitialised, in the driver or the Driver Manager.
TEST(ApplicationBufferEndToEndTest, TheCasesRunCleanUnderMemcheck)
{
    if (!std::filesystem::exists("/usr/bin/valgrind"))
        GTEST_SKIP() << "valgrind is not installed";
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    // glibc's vectorised wmemcmp reads whole 32-byte words past the end of
    // a string, within its page; memcheck reports those reads, which are
    // not the program's.
    const auto suppressions = dir.path() / "vectorised.supp";
    writeFile(suppressions, "{\n  vectorised-wmemcmp\n  Memcheck:Addr32\n  fun:__wmemcmp_avx2_movbe\n}\n");
    const CommandResult r =
        runCommand("/usr/bin/valgrind -q --error-exitcode=99 --leak-check=no --suppressions=" + suppressions.string() +
                       " " + std::string(APPLICATION_BUFFER_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw'",
                   dsn.env(), std::string(), 280);
    EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 6000);
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output.substr(0, 6000);
}

// A cell of 40 MB (an "é" every 64 KB) read in 64 KB pieces: each piece is
// the next bytes of the value converted once. Converting the whole cell for
// every piece took 16 s for 40 MB. The client measures the CPU time of its
// reading thread, so a loaded machine does not stretch it; the bound leaves
// room for a sanitizer build.
// The whole read, from the execution on, costs the client process in
// proportion to the cell's length too: a cell of 40 MB no more than twice
// its share beside one of 2.5 MB. Reading the page's unfinished row again from its
// start after every piece that arrived cost 8 s for 40 MB, on the driver's
// own threads, and more the slower the server sent it.
TEST(ApplicationBufferEndToEndTest, ALargeCellReadInPiecesTakesTimeInProportionToItsLength)
{
    const size_t kChunks = 640;
    const size_t kSmallChunks = kChunks / 16;
    const std::string chunk = std::string(64 * 1024 - 2, 'x') + "\\u00e9";
    // The fake server makes the cells from one chunk: its scenario stays
    // small, and so does its start.
    auto query = [&](const char* alias, size_t chunks) {
        return R"({"match": "substring", "sql": "AS \")" + std::string(alias) +
               R"(\"", "columns": [{"name": "T", "type": "varchar"}], "rows": [[{"repeat": ")" + chunk +
               R"(", "times": )" + std::to_string(chunks) + "}]]}";
    };
    const std::string scenario = R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "T", "type": "varchar"}]}]}]},
  "queries": [)" + query("Big", kChunks) +
                                 ",\n" + query("Small", kSmallChunks) + "]\n}";
    TempDir dir;
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const CommandResult r = runCommand(std::string(APPLICATION_BUFFER_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw' large",
                                       dsn.env(), std::string(), 240);
    ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
    std::istringstream in(outputLine(r, "LARGE"));
    size_t chars = 0, wideBytes = 0, charAccents = 0, wideAccents = 0;
    double charSeconds = 0, wideSeconds = 0;
    in >> chars >> wideBytes >> charSeconds >> wideSeconds >> charAccents >> wideAccents;
    const size_t characters = kChunks * (64 * 1024 - 1);
    EXPECT_EQ(chars, characters + kChunks) << "UTF-8 bytes, each é two";
    EXPECT_EQ(wideBytes, characters * 2);
    EXPECT_EQ(charAccents, kChunks);
    EXPECT_EQ(wideAccents, kChunks);
    std::istringstream whole(outputLine(r, "WHOLE"));
    double smallWhole = 0, bigWhole = 0;
    whole >> smallWhole >> bigWhole;
    std::cout << "40 MB in 64 KB pieces: " << charSeconds << " CPU s as SQL_C_CHAR, " << wideSeconds
              << " CPU s as SQL_C_WCHAR; read whole as both from the execution on, the client's CPU s: " << smallWhole
              << " for 2.5 MB, " << bigWhole << " for 40 MB" << std::endl;
    EXPECT_LT(charSeconds, 8.0);
    EXPECT_LT(wideSeconds, 8.0);
    ASSERT_GT(smallWhole, 0.0) << r.output.substr(0, 2000);
    EXPECT_LT(bigWhole / smallWhole, 2.0 * kChunks / kSmallChunks)
        << kChunks / kSmallChunks << " times the length, " << bigWhole / smallWhole << " times the cost";
}

} // namespace
