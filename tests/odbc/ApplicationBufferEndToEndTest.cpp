// The application's buffers through unixODBC against the fake BI server: the
// C client application_buffer_client binds and reads as an application does
// (rowset sizes, buffers too small for a character, numbers and dates cut to
// fit, numeric structures, row numbers, descriptor records), and reads one
// large cell in 64 KB pieces in a time that grows with the cell's length.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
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

// Texts of one- to four-byte characters (a, ß, €, 東, 𝄞, 😀) for the pieces:
// the scenario's escapes of a text and its UTF-8.
std::string jsonEscapes(const std::u32string& text)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kDigits[(unit >> shift) & 0xF];
    };
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x10000) {
            escape(static_cast<unsigned>(c));
        } else {
            const unsigned v = static_cast<unsigned>(c) - 0x10000;
            escape(0xD800 + (v >> 10));
            escape(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::string utf8Hex(const std::u32string& text)
{
    std::string bytes;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | (c >> 6));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += static_cast<char>(0xE0 | (c >> 12));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (c >> 18));
            bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char b : bytes) {
        hex += kDigits[static_cast<unsigned char>(b) >> 4];
        hex += kDigits[static_cast<unsigned char>(b) & 0xF];
    }
    return hex;
}

// Characters drawn from the six, the same for a seed everywhere.
std::u32string mixedText(std::mt19937& random, size_t length)
{
    static const char32_t kChars[] = {U'a', U'\u00df', U'\u20ac', U'\u6771', U'\U0001D11E', U'\U0001F600'};
    std::u32string text;
    for (size_t i = 0; i < length; ++i)
        text += kChars[random() % 6];
    return text;
}

std::string textScenario(const std::vector<std::u32string>& pieces, const std::vector<std::u32string>& longTexts)
{
    auto rows = [](const std::vector<std::u32string>& texts) {
        std::string out;
        for (const std::u32string& t : texts)
            out += std::string(out.empty() ? "" : ", ") + "[\"" + jsonEscapes(t) + "\"]";
        return out;
    };
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "S", "tables": [{"name": "T", "columns": [{"name": "T", "type": "varchar"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "AS \"Pieces\"", "columns": [{"name": "T", "type": "varchar"}], "rows": [)" +
           rows(pieces) + R"(]},
    {"match": "substring", "sql": "AS \"Long\"", "columns": [{"name": "T", "type": "varchar"}], "rows": [)" +
           rows(longTexts) + "]}\n  ]\n}";
}

// SQLGetData and bound columns hand out a long value in ODBC's pieces,
// SQL_C_CHAR and SQL_C_WCHAR: each 01004 piece fills the buffer but for the
// terminator, even when that splits a UTF-8 sequence or a surrogate pair,
// and the pieces joined by that count are the value byte for byte; the
// length is what remains. Pieces that stopped before a character that did
// not fit held fewer bytes than the application took ("é€𝄞abc" with a
// buffer of 4 gave c3 a9 00), so every count-joined read of such a cell
// was another text. Every buffer size from 1 to past the value, for the
// cells below and cells made from fixed seeds, then random sizes for each
// call (seeds 1 to 8; a longer run: application_buffer_client
// 'DSN=...' pieces 1 1000 against the same scenario).
TEST(ApplicationBufferEndToEndTest, PiecesFillTheBufferAndJoinByOdbcsCountToTheValue)
{
    std::vector<std::u32string> cells = {
        U"\u00e9\u20ac\U0001D11Eabc",     U"a", U"\u00df", U"\u20ac", U"\U0001D11E", U"\U0001F600\U0001D11E",
        U"ab\u20ac\u6771\u00df\U0001F600"};
    std::mt19937 random(108);
    while (cells.size() < 24)
        cells.push_back(mixedText(random, 1 + random() % 24));
    TempDir dir;
    FakeBiDsn dsn{dir, textScenario(cells, {}), QV_DRIVER_PATH};
    const CommandResult r = runCommand(std::string(APPLICATION_BUFFER_CLIENT) + " 'DSN=qv;UID=alice;PWD=pw' pieces 1 8",
                                       dsn.env(), std::string(), 240);
    EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 6000);
    EXPECT_NE(r.output.find("DONE 0\n"), std::string::npos) << r.output.substr(0, 6000);
    EXPECT_EQ(outputLine(r, "PIECES"), std::to_string(cells.size())) << r.output.substr(0, 6000);
    for (size_t i = 0; i < cells.size(); ++i)
        EXPECT_EQ(outputLine(r, "CELL " + std::to_string(i)), utf8Hex(cells[i])) << "cell " << i;
}

// pyodbc reads a long non-ASCII text as itself, by its default wide reading
// and as UTF-8 through SQL_C_CHAR: it joins the pieces by their length, so a
// piece that stopped early put a U+0000 into the value (before "𝄞" or "€").
// The texts are 2,400 characters and more, with pieces falling at every
// kind of character.
TEST(ApplicationBufferEndToEndTest, PyodbcReadsALongNonAsciiTextAsItselfBothWays)
{
    std::mt19937 random(2400);
    std::vector<std::u32string> texts;
    for (size_t shift = 0; shift < 4; ++shift)
        texts.push_back(std::u32string(shift, U'a') + U"\u20ac\U0001D11E" + mixedText(random, 2400 + shift * 37));
    TempDir dir;
    FakeBiDsn dsn{dir, textScenario({U"a"}, texts), QV_DRIVER_PATH};
    std::string expected;
    for (const std::u32string& t : texts)
        expected += std::string(expected.empty() ? "" : " ") + utf8Hex(t);
    const CommandResult r = dsn.python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
def read(name):
    try:
        rows = c.cursor().execute('SELECT "T"."T" AS "Long" FROM "S"."T"').fetchall()
    except Exception as e:
        print('NULS %s error %r' % (name, e))
        return
    print('NULS %s %d' % (name, sum(row[0].count('\0') for row in rows)))
    print('TEXT %s %s' % (name, ' '.join(row[0].encode('utf-8').hex() for row in rows)))
read('wide')
for sqltype in (pyodbc.SQL_CHAR, pyodbc.SQL_WCHAR):
    c.setdecoding(sqltype, encoding='utf-8', ctype=pyodbc.SQL_CHAR)
read('narrow')
)");
    ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
    for (const char* way : {"wide", "narrow"}) {
        EXPECT_EQ(outputLine(r, std::string("NULS ") + way), "0") << way;
        EXPECT_TRUE(outputLine(r, std::string("TEXT ") + way) == expected) << way << " reads another text";
    }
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
