// Cells to C types with guard bytes around every target, and parameter values
// put into the query text.
#include "odbc/CellConversion.h"

#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "ksobiee/ResultRows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

namespace
{

// A caller's buffer with a margin on each side, so that a conversion writing too much shows up as
// changed fill instead of corrupting memory unnoticed. Tests pass data() to the conversion, then
// ask untouchedBeyond() how far it wrote and as() what it wrote. A size of 0 works too: the vector
// then holds the two margins alone, which is how a zero-length buffer is tested.
struct Target {
    // Sixteen bytes catch an overrun as wide as the largest fixed type used here short of a
    // numeric structure. A write that strays further than this leaves the vector, and the check
    // can then no longer report it.
    static constexpr size_t kGuard = 16;
    std::vector<unsigned char> bytes;
    size_t size;
    explicit Target(size_t n) : bytes(n + 2 * kGuard, 0xCD), size(n) {}
    // The address is worked out from the vector on each call and not kept, so a copied or moved
    // Target still hands out its own memory.
    SQLPOINTER data() { return bytes.data() + kGuard; }
    // Bytes outside [0, written) of the target still hold the fill.
    bool untouchedBeyond(size_t written) const
    {
        // The margin in front must keep its fill whatever the conversion was allowed to write, so
        // it is checked in full and does not depend on the argument.
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != 0xCD)
                return false;
        // The scan starts right after the permitted bytes, inside the target itself, and runs
        // through the rear margin. With a size of 4 and 4 bytes written it covers bytes 20 to 35;
        // with 0 written it starts at byte 16, which makes untouchedBeyond(0) the test for
        // "nothing was written". A stray byte that happens to equal the fill goes unnoticed.
        for (size_t i = kGuard + written; i < bytes.size(); ++i)
            if (bytes[i] != 0xCD)
                return false;
        return true;
    }
    // Reads the start of the target as a value of the named type. T has to be trivially copyable,
    // and its size has to match what was written: there is no check against the target's size, so
    // a wider T would pick up fill bytes as part of the value.
    template <class T> T as() const
    {
        T v;
        // A copy and not a pointer cast, because the bytes carry no alignment promise for T and
        // reading them through a T pointer would break the aliasing rule.
        std::memcpy(&v, bytes.data() + kGuard, sizeof(T));
        return v;
    }
};

// The date text that stands for NULL, passed to every conversion in these tests. A cell holding it
// gives SQL_NULL_DATA for date and timestamp targets, and the form with a midnight time after it
// does so for a timestamp target as well.
const std::wstring kNullDate = L"0000-00-00";

// Runs one cell per C type through the conversion and compares the value, the state, the indicator
// and the bytes around the target. A row whose rc is left at its default expects no state; a row
// that names SQL_SUCCESS_WITH_INFO expects 01S07, so 12.75 read as a long is 12 with a warning
// while 12.0 gives 12 without one.
TEST(CellConversion, FixedSizeTargetsGetExactlyTheirType)
{
    struct Case {
        const char* name;
        const wchar_t* cell;
        int16_t sqlType;
        SQLSMALLINT cType;
        size_t size;
        // One double serves as the expected value of every type. That works because each integer
        // in the table is exact in a double; 9000000000 lies far below 2^53, where doubles start
        // to skip integers.
        double expected;
        // A fraction the target has no room for is cut, with 01S07.
        SQLRETURN rc = SQL_SUCCESS;
    } cases[] = {
        {"long", L"123", SQL_INTEGER, SQL_C_SLONG, 4, 123},
        {"long from a fraction", L"12.75", SQL_DOUBLE, SQL_C_LONG, 4, 12, SQL_SUCCESS_WITH_INFO},
        {"long from a whole number written with a fraction", L"12.0", SQL_DOUBLE, SQL_C_LONG, 4, 12},
        {"bit from a fraction", L"0.5", SQL_DOUBLE, SQL_C_BIT, 1, 0, SQL_SUCCESS_WITH_INFO},
        {"short", L"-7", SQL_INTEGER, SQL_C_SSHORT, 2, -7},
        {"tinyint", L"5", SQL_INTEGER, SQL_C_STINYINT, 1, 5},
        {"bigint", L"9000000000", SQL_INTEGER, SQL_C_SBIGINT, 8, 9000000000.0},
        {"bit", L"1", SQL_INTEGER, SQL_C_BIT, 1, 1},
        {"bit zero", L"0", SQL_INTEGER, SQL_C_BIT, 1, 0},
        {"4-byte float", L"2.5", SQL_DOUBLE, SQL_C_FLOAT, 4, 2.5},
        {"double", L"0.1", SQL_DOUBLE, SQL_C_DOUBLE, 8, 0.1},
        {"default of an integer column", L"77", SQL_INTEGER, SQL_C_DEFAULT, 4, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target t(c.size);
        SQLLEN ind = 0;
        // The buffer length is 0 on purpose. For fixed-size C types ODBC takes the size from the
        // type and ignores the length argument, so a conversion that honoured it here would fail
        // each row.
        const ConvertResult r = convertCell(c.cell, c.sqlType, c.cType, t.data(), 0, &ind, kNullDate);
        ASSERT_EQ(r.rc, c.rc);
        // sqlState is null when there is nothing to report, and a std::wstring must not be built
        // from a null pointer, hence the empty text in its place.
        EXPECT_EQ(std::wstring(r.sqlState ? r.sqlState : L""), c.rc == SQL_SUCCESS ? L"" : L"01S07");
        EXPECT_EQ(ind, static_cast<SQLLEN>(c.size));
        EXPECT_TRUE(t.untouchedBeyond(c.size));
        double got = 0;
        // The size picks the width to read and the C type separates the types that share it.
        // SQL_C_DEFAULT on an integer column has size 4 and is not SQL_C_FLOAT, so it is read as a
        // 32-bit integer.
        switch (c.size) {
        case 1:
            got = c.cType == SQL_C_BIT ? t.as<unsigned char>() : t.as<signed char>();
            break;
        case 2:
            got = t.as<int16_t>();
            break;
        case 4:
            // Both arms of the conditional have the common type float, so an integer passes
            // through a float on its way to the double. The values used, 123, 12 and 77, survive
            // that; a row with an integer above 2^24 could be rounded here and compare wrongly.
            got = c.cType == SQL_C_FLOAT ? t.as<float>() : t.as<int32_t>();
            break;
        case 8:
            got = c.cType == SQL_C_DOUBLE ? t.as<double>() : static_cast<double>(t.as<int64_t>());
            break;
        }
        // Exact comparison is intended. The text 0.1 has to give the same double as the literal
        // 0.1, and 2.5 is exact in a float.
        EXPECT_EQ(got, c.expected);
    }
}

// Covers the structure targets: first a numeric structure, then a table of date, time and
// timestamp cells. The table passes the same SQL type for each row, so what differs between rows
// is the cell's text and the C type asked for.
TEST(CellConversion, NumericStructDatesAndTimes)
{
    Target n(sizeof(SQL_NUMERIC_STRUCT));
    SQLLEN ind = 0;
    // No precision or scale is passed, so the scale comes from the digits of the cell: -123.45 has
    // two fraction digits and becomes the whole number 12345 with scale 2.
    ASSERT_EQ(convertCell(L"-123.45", SQL_DOUBLE, SQL_C_NUMERIC, n.data(), 0, &ind, kNullDate).rc, SQL_SUCCESS);
    EXPECT_TRUE(n.untouchedBeyond(sizeof(SQL_NUMERIC_STRUCT)));
    const auto num = n.as<SQL_NUMERIC_STRUCT>();
    // In SQL_NUMERIC_STRUCT a sign of 0 means negative and 1 means positive, the opposite of what
    // one may expect.
    EXPECT_EQ(num.sign, 0);
    EXPECT_EQ(num.scale, 2);
    // The magnitude is stored with its lowest byte first. 12345 is 0x3039, so val[0] is 0x39 and
    // val[1] is 0x30, and two bytes are enough to put it together again.
    EXPECT_EQ(num.val[0] | (num.val[1] << 8), 12345);

    struct Case {
        const char* name;
        const wchar_t* cell;
        SQLSMALLINT cType;
        int year, month, day, hour, minute, second;
        // The indicator is the size of the structure written: 6 for a date or a time, which are
        // three 16-bit fields, and 16 for a timestamp with six such fields and a 32-bit fraction.
        // A NULL row expects SQL_NULL_DATA instead.
        SQLLEN indicator;
        // A time of day (or a fraction of a second) the target drops: 01S07.
        SQLRETURN rc = SQL_SUCCESS;
    } cases[] = {
        {"date", L"2021-03-04", SQL_C_TYPE_DATE, 2021, 3, 4, 0, 0, 0, 6},
        {"date of a timestamp", L"2021-03-04T10:11:12", SQL_C_TYPE_DATE, 2021, 3, 4, 0, 0, 0, 6, SQL_SUCCESS_WITH_INFO},
        {"date of a timestamp at midnight", L"2021-03-04T00:00:00", SQL_C_TYPE_DATE, 2021, 3, 4, 0, 0, 0, 6},
        {"time of a timestamp with a fraction", L"2021-03-04T10:11:12.5", SQL_C_TYPE_TIME, 0, 0, 0, 10, 11, 12, 6,
         SQL_SUCCESS_WITH_INFO},
        {"timestamp", L"2021-03-04T10:11:12", SQL_C_TYPE_TIMESTAMP, 2021, 3, 4, 10, 11, 12, 16},
        {"timestamp of a date", L"2021-03-04", SQL_C_TYPE_TIMESTAMP, 2021, 3, 4, 0, 0, 0, 16},
        {"compact date", L"20210304", SQL_C_TYPE_DATE, 2021, 3, 4, 0, 0, 0, 6},
        {"time", L"10:11:12", SQL_C_TYPE_TIME, 0, 0, 0, 10, 11, 12, 6},
        {"year 0 is NULL", L"0000-00-00", SQL_C_TYPE_DATE, 0, 0, 0, 0, 0, 0, SQL_NULL_DATA},
        {"timestamp written with a blank", L"2021-03-04 10:11:12", SQL_C_TYPE_TIMESTAMP, 2021, 3, 4, 10, 11, 12, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target gets exactly the structure's size, so that a conversion writing a timestamp
        // where a date was asked for runs into the rear margin.
        const size_t size = c.cType == SQL_C_TYPE_TIMESTAMP ? sizeof(SQL_TIMESTAMP_STRUCT)
                            : c.cType == SQL_C_TYPE_DATE    ? sizeof(SQL_DATE_STRUCT)
                                                            : sizeof(SQL_TIME_STRUCT);
        Target t(size);
        SQLLEN indicator = 0;
        ASSERT_EQ(convertCell(c.cell, SQL_TYPE_TIMESTAMP, c.cType, t.data(), 0, &indicator, kNullDate).rc, c.rc);
        EXPECT_EQ(indicator, c.indicator);
        // For a NULL only the indicator may change. The structure keeps its fill, so its fields
        // must not be compared and the row ends here.
        if (c.indicator == SQL_NULL_DATA) {
            EXPECT_TRUE(t.untouchedBeyond(0));
            continue;
        }
        EXPECT_TRUE(t.untouchedBeyond(size));
        if (c.cType == SQL_C_TYPE_TIMESTAMP) {
            const auto ts = t.as<SQL_TIMESTAMP_STRUCT>();
            EXPECT_EQ(ts.year, c.year);
            EXPECT_EQ(ts.month, c.month);
            EXPECT_EQ(ts.day, c.day);
            EXPECT_EQ(ts.hour, c.hour);
            EXPECT_EQ(ts.minute, c.minute);
            EXPECT_EQ(ts.second, c.second);
            // No timestamp row of the table has a fraction, so the field must have been set to
            // zero and not left with the fill, which would read as a huge number.
            EXPECT_EQ(ts.fraction, 0u);
        } else if (c.cType == SQL_C_TYPE_DATE) {
            const auto d = t.as<SQL_DATE_STRUCT>();
            EXPECT_EQ(d.year, c.year);
            EXPECT_EQ(d.month, c.month);
            EXPECT_EQ(d.day, c.day);
        } else {
            const auto tm = t.as<SQL_TIME_STRUCT>();
            EXPECT_EQ(tm.hour, c.hour);
            EXPECT_EQ(tm.minute, c.minute);
            EXPECT_EQ(tm.second, c.second);
        }
    }
}

TEST(CellConversion, TimeReadAsTimestampKeepsItsTimeOnTodaysDate)
{
    // pyodbc fetches TIME columns into a timestamp structure.
    Target t(sizeof(SQL_TIMESTAMP_STRUCT));
    SQLLEN indicator = 0;
    // The date is taken before and after the conversion, since midnight may pass between the two.
    // The converted date must equal one of them; comparing with a single reading would make the
    // test fail now and then around midnight.
    const std::wstring before = formatLocalTime("%Y-%m-%d");
    ASSERT_EQ(convertCell(L"12:34:56", SQL_TYPE_TIME, SQL_C_TYPE_TIMESTAMP, t.data(), 0, &indicator, kNullDate).rc,
              SQL_SUCCESS);
    const std::wstring after = formatLocalTime("%Y-%m-%d");
    EXPECT_TRUE(t.untouchedBeyond(sizeof(SQL_TIMESTAMP_STRUCT)));
    const auto ts = t.as<SQL_TIMESTAMP_STRUCT>();
    EXPECT_EQ(ts.hour, 12);
    EXPECT_EQ(ts.minute, 34);
    EXPECT_EQ(ts.second, 56);
    wchar_t date[16];
    // swprintf takes the room in characters, not bytes. The text is 10 characters and a
    // terminator, which fits the 16 elements.
    std::swprintf(date, 16, L"%04d-%02d-%02d", ts.year, ts.month, ts.day);
    EXPECT_TRUE(date == before || date == after) << ts.year << "-" << ts.month << "-" << ts.day;
}

TEST(CellConversion, TextIsCutInsideTheBufferWithAWarning)
{
    // The lone surrogate is built as an array because a string literal may not name the code point
    // U+D800 with a universal character name.
    static const wchar_t kLoneSurrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    // The indicator is the whole length in bytes without terminator, even when the text was cut: 8
    // for abcdefgh in a 5-byte buffer. byteCount is what may be written, terminator included. Wide
    // targets use two bytes per unit, so "abc" in 6 bytes keeps two letters and a terminator with
    // an indicator of 6, and a 5-byte buffer has room for one letter and a terminator, its fifth
    // byte left alone.
    struct Case {
        const char* name;
        const wchar_t* cell;
        SQLSMALLINT cType;
        SQLLEN bufferBytes;
        const char* bytes; // expected content, terminator included
        size_t byteCount;
        SQLLEN indicator;
        SQLRETURN rc;
    } cases[] = {
        {"fits", L"abc", SQL_C_CHAR, 8, "abc", 4, 3, SQL_SUCCESS},
        {"8 characters into 5 bytes", L"abcdefgh", SQL_C_CHAR, 5, "abcd", 5, 8, SQL_SUCCESS_WITH_INFO},
        // A piece fills the buffer but for the terminator, even when that
        // ends it inside a character: the next piece goes on from there.
        {"UTF-8 split at the buffer's end", L"a\u00e9\u00e9", SQL_C_CHAR, 3, "a\xc3", 3, 5, SQL_SUCCESS_WITH_INFO},
        {"wide text in bytes", L"abc", SQL_C_WCHAR, 6, "a\0b\0\0", 6, 6, SQL_SUCCESS_WITH_INFO},
        {"odd wide buffer", L"abc", SQL_C_WCHAR, 5, "a\0\0", 4, 6, SQL_SUCCESS_WITH_INFO},
        {"binary has no terminator", L"abcd", SQL_C_BINARY, 4, "abcd", 4, 4, SQL_SUCCESS},
        // Characters past the Basic Multilingual Plane take a surrogate pair,
        // which a piece splits like any other two units; a lone surrogate in
        // the cell reads as U+FFFD.
        {"wide pair whole", L"a\U0001F600", SQL_C_WCHAR, 8, "a\0\x3d\xd8\x00\xde\0", 8, 6, SQL_SUCCESS},
        {"wide pair split at the buffer's end", L"a\U0001F600", SQL_C_WCHAR, 6, "a\0\x3d\xd8\0", 6, 6,
         SQL_SUCCESS_WITH_INFO},
        {"odd wide buffer splits a pair", L"a\U0001F600", SQL_C_WCHAR, 7, "a\0\x3d\xd8\0", 6, 6, SQL_SUCCESS_WITH_INFO},
        {"lone surrogate", kLoneSurrogate, SQL_C_WCHAR, 6, "a\0\xfd\xff\0", 6, 4, SQL_SUCCESS},
        {"UTF-8 of non-ASCII", L"\u00e9\U0001F600", SQL_C_CHAR, 8, "\xc3\xa9\xf0\x9f\x98\x80", 7, 6, SQL_SUCCESS},
        {"zero buffer writes nothing", L"abc", SQL_C_CHAR, 0, "", 0, 3, SQL_SUCCESS_WITH_INFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is as large as the length passed to the conversion, so writing a terminator
        // one byte past it is caught. In the zero-buffer row even the terminator has no room, and
        // any write at all fails the check.
        Target t(static_cast<size_t>(c.bufferBytes));
        SQLLEN ind = 0;
        const ConvertResult r = convertCell(c.cell, SQL_WVARCHAR, c.cType, t.data(), c.bufferBytes, &ind, kNullDate);
        EXPECT_EQ(r.rc, c.rc);
        if (r.rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_STREQ(r.sqlState, L"01004");
        }
        EXPECT_EQ(ind, c.indicator);
        // Compares raw bytes and not strings, because the wide rows contain zero bytes in the
        // middle. The literal's own closing NUL supplies the last expected byte in several rows:
        // "a\xc3" is compared over 3 bytes.
        EXPECT_EQ(std::memcmp(t.data(), c.bytes, c.byteCount), 0);
        EXPECT_TRUE(t.untouchedBeyond(c.byteCount));
    }
}

// Numbers, dates and times read as text (ODBC's SQL-to-character tables):
// whole digits, a date, or a time up to its seconds that do not fit are
// 22003 with nothing written; a cut fraction is 01004. The stored (UTF-8)
// and the wide reading agree.
TEST(CellConversion, NumbersAndDatesCutToFitACharacterBufferKeepTheirMeaningOrFail)
{
    // The room is the buffer less its terminator. For 12.5 a 4-byte buffer leaves 3 characters and
    // gives "12." with 01004, 3 bytes give "12", and 2 bytes would leave "1", a different number,
    // so the read fails with 22003. 1.5e+20 may not be cut at all within 5 bytes, since losing the
    // exponent changes its size. A timestamp needs 20 bytes for its 19 characters up to the
    // seconds; at 19 it is refused.
    struct Case {
        const char* cell;
        int16_t sqlType;
        SQLSMALLINT cType;
        SQLLEN bufferBytes;
        const wchar_t* state; // nullptr: SQL_SUCCESS
        const char* text;     // what the buffer holds (ASCII), for a success
    } cases[] = {
        {"42", SQL_INTEGER, SQL_C_CHAR, 3, nullptr, "42"},
        {"42", SQL_INTEGER, SQL_C_CHAR, 2, L"22003", nullptr},
        {"-42", SQL_INTEGER, SQL_C_CHAR, 3, L"22003", nullptr},
        {"12.5", SQL_DOUBLE, SQL_C_CHAR, 4, L"01004", "12."},
        {"12.5", SQL_DOUBLE, SQL_C_CHAR, 3, L"01004", "12"},
        {"12.5", SQL_DOUBLE, SQL_C_CHAR, 2, L"22003", nullptr},
        {"1.5e+20", SQL_DOUBLE, SQL_C_CHAR, 5, L"22003", nullptr},
        {"42", SQL_INTEGER, SQL_C_WCHAR, 6, nullptr, "42"},
        {"42", SQL_INTEGER, SQL_C_WCHAR, 5, L"22003", nullptr},
        {"12.5", SQL_DOUBLE, SQL_C_WCHAR, 8, L"01004", "12."},
        {"2024-05-06", SQL_TYPE_DATE, SQL_C_CHAR, 11, nullptr, "2024-05-06"},
        {"2024-05-06", SQL_TYPE_DATE, SQL_C_CHAR, 10, L"22003", nullptr},
        {"2024-05-06", SQL_TYPE_DATE, SQL_C_CHAR, 5, L"22003", nullptr},
        {"2024-05-06", SQL_TYPE_DATE, SQL_C_WCHAR, 20, L"22003", nullptr},
        {"07:08:09.5", SQL_TYPE_TIME, SQL_C_CHAR, 9, L"01004", "07:08:09"},
        {"07:08:09", SQL_TYPE_TIME, SQL_C_CHAR, 8, L"22003", nullptr},
        {"2024-05-06T07:08:09.125", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 24, nullptr, "2024-05-06 07:08:09.125"},
        {"2024-05-06T07:08:09.125", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 22, L"01004", "2024-05-06 07:08:09.1"},
        {"2024-05-06T07:08:09.125", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 20, L"01004", "2024-05-06 07:08:09"},
        {"2024-05-06T07:08:09.125", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 19, L"22003", nullptr},
        {"2024-05-06T07:08:09", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 15, L"22003", nullptr},
        {"2024-05-06", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 10, L"22003", nullptr},
        // Text is text: cut with a warning, whatever it looks like.
        {"42", SQL_WVARCHAR, SQL_C_CHAR, 2, L"01004", "4"},
        {"2024-05-06", SQL_WVARCHAR, SQL_C_CHAR, 5, L"01004", "2024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cell) + " into " + std::to_string(c.bufferBytes) + " bytes" +
                     (c.cType == SQL_C_WCHAR ? " (wide)" : ""));
        const std::wstring wide = utf8ToWide(c.cell);
        // Each row is read twice, first from its wide text and then from the same text as UTF-8,
        // and both overloads must meet the same expectations.
        for (int stored = 0; stored < 2; ++stored) {
            Target t(static_cast<size_t>(c.bufferBytes));
            SQLLEN ind = 0;
            const ConvertResult r =
                stored ? convertCell(std::string_view(c.cell), c.sqlType, c.cType, t.data(), c.bufferBytes, &ind,
                                     kNullDate)
                       : convertCell(wide, c.sqlType, c.cType, t.data(), c.bufferBytes, &ind, kNullDate);
            if (!c.state) {
                EXPECT_EQ(r.rc, SQL_SUCCESS);
            } else {
                EXPECT_STREQ(r.sqlState, c.state);
                // The second character of the state tells warnings from errors: 01004 has a 1
                // there and is a success with information, 22003 has a 2 and is an error. A state
                // of another class added to the table would need this line looked at again.
                EXPECT_EQ(r.rc, c.state[1] == L'1' ? SQL_SUCCESS_WITH_INFO : SQL_ERROR);
            }
            if (r.rc == SQL_ERROR) {
                EXPECT_TRUE(t.untouchedBeyond(0)) << "nothing is written";
                continue;
            }
            const bool isWide = c.cType == SQL_C_WCHAR;
            std::string got;
            const auto* bytes = static_cast<const unsigned char*>(t.data());
            // Collects characters up to the terminator, or to the buffer's end if there is none.
            // For a wide target it looks at the first byte of every two, the low byte of a UTF-16
            // unit, which is enough because the expected texts are ASCII.
            for (size_t i = 0; i < static_cast<size_t>(c.bufferBytes) && bytes[i]; i += isWide ? 2 : 1)
                got += static_cast<char>(bytes[i]);
            EXPECT_EQ(got, c.text);
            // Only the margins are checked here, because the whole buffer length counts as
            // written; what lies between the terminator and the buffer's end is left open.
            EXPECT_TRUE(t.untouchedBeyond(static_cast<size_t>(c.bufferBytes)));
        }
    }
}

// A numeric structure takes the precision and scale of the application's
// row descriptor: the value is cut to the scale (01S07 when fraction digits
// go), and more digits than the precision is 22003.
TEST(CellConversion, NumericStructsTakeTheDescriptorsPrecisionAndScale)
{
    // value is the number without its decimal point: 12.5 at scale 2 is 1250. Cutting goes toward
    // zero, so -12.345 at scale 2 is 1234 with a negative sign. The precision counts those scaled
    // digits, which is why 12.5 does not fit precision 2 at scale 2: 1250 has four. A negative
    // scale drops whole digits, and 1250 at scale -2 becomes 12 with a warning.
    struct Case {
        const wchar_t* cell;
        SQLSMALLINT precision, scale;
        unsigned long long value; // the unscaled value
        bool negative;
        const wchar_t* state;
    } cases[] = {
        {L"12.5", 38, 0, 12, false, L"01S07"},
        {L"12", 38, 0, 12, false, nullptr},
        {L"12.5", 10, 2, 1250, false, nullptr},
        {L"-12.345", 10, 2, 1234, true, L"01S07"},
        {L"12345.6", 5, 0, 12345, false, L"01S07"},
        {L"12345.6", 4, 0, 0, false, L"22003"},
        {L"12.5", 2, 2, 0, false, L"22003"},
        {L"1e3", 10, 1, 10000, false, nullptr},
        {L"1250", 10, -2, 12, false, L"01S07"},
        {L"0.001", 10, 2, 0, false, L"01S07"},
        {L"99999999999999999999.99", 38, 0, 0, false, L"01S07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(wideToUtf8(c.cell)) + " at precision " + std::to_string(c.precision) + " scale " +
                     std::to_string(c.scale));
        Target t(sizeof(SQL_NUMERIC_STRUCT));
        SQLLEN ind = 0;
        // Stands for the precision and scale fields of the application's descriptor. It is passed
        // as the last argument, after a null piece cursor, as a numeric structure is not read in
        // pieces here.
        NumericLayout layout;
        layout.precision = c.precision;
        layout.scale = c.scale;
        const ConvertResult r =
            convertCell(c.cell, SQL_DOUBLE, SQL_C_NUMERIC, t.data(), 0, &ind, kNullDate, nullptr, &layout);
        if (c.state)
            EXPECT_STREQ(r.sqlState, c.state);
        else
            EXPECT_EQ(r.rc, SQL_SUCCESS);
        // The table does not mark which states are errors, so the return code decides. A refused
        // value must leave the structure as it was; a 01S07 row goes on to the value checks.
        if (r.rc == SQL_ERROR) {
            EXPECT_TRUE(t.untouchedBeyond(0));
            continue;
        }
        EXPECT_TRUE(t.untouchedBeyond(sizeof(SQL_NUMERIC_STRUCT)));
        const auto n = t.as<SQL_NUMERIC_STRUCT>();
        EXPECT_EQ(n.precision, c.precision);
        EXPECT_EQ(n.scale, c.scale);
        EXPECT_EQ(n.sign, c.negative ? 0 : 1);
        unsigned long long value = 0;
        // Puts the low eight bytes together from the highest down, since val[0] is the lowest
        // byte. A magnitude of more than 64 bits does not fit, and the larger number of the table
        // is handled apart below.
        for (int b = 7; b >= 0; --b)
            value = (value << 8) | n.val[b];
        // 99999999999999999999 needs 67 bits, so the 64-bit value built above lacks its top. Its
        // row carries 0 as a mere filler, and the ninth byte is compared instead: the hexadecimal
        // form has 17 digits, the first of which, 5, lands in val[8].
        if (std::wstring(c.cell) != L"99999999999999999999.99")
            EXPECT_EQ(value, c.value);
        else
            EXPECT_EQ(n.val[8] | n.val[9], 0x05) << "99999999999999999999 = 0x56BC75E2D630FFFFF"; // high bytes
    }
}

// A piecewise read hands out the value made once: every piece but the last
// holds the buffer's room (its length less the terminator), wherever that
// ends, and the pieces joined by that count are the whole value.
TEST(CellConversion, PiecesOfAValueMadeOnceMakeTheWholeValue)
{
    // cellIsValue says whether the stored bytes can be handed out as they are or a converted copy
    // is needed. UTF-8 read as char or binary is its own value; wide text and timestamps, whose T
    // becomes a blank, have to be made. Piece sizes are in bytes with the terminator counted:
    // "abcdefghij" in pieces of 4 comes as abc, def, ghi and j, with indicators 10, 7, 4 and 1.
    struct Case {
        const char* name;
        std::string cell;
        int16_t sqlType;
        SQLSMALLINT cType;
        SQLLEN pieceBytes;
        bool cellIsValue;
    } cases[] = {
        {"ASCII as char", "abcdefghij", SQL_WVARCHAR, SQL_C_CHAR, 4, true},
        {"UTF-8 as char", "\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80xyz", SQL_WVARCHAR, SQL_C_CHAR, 5, true},
        {"UTF-8 as wide", "\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80xyz", SQL_WVARCHAR, SQL_C_WCHAR, 6, false},
        // The first piece holds the seconds; only the fraction comes later.
        {"timestamp as char", "2024-05-06T07:08:09.123456", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, 21, false},
        {"timestamp as wide", "2024-05-06T07:08:09.123456", SQL_TYPE_TIMESTAMP, SQL_C_WCHAR, 42, false},
        {"binary", "\xc3\xa9xyz", SQL_WVARCHAR, SQL_C_BINARY, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The piecewise calls below only make sense for a pair of types that can be read in parts,
        // so the row stops here if this one is not.
        ASSERT_TRUE(readsInPieces(c.sqlType, c.cType));
        // The whole value in one read.
        std::vector<char> whole(256, 0);
        SQLLEN wholeLength = 0;
        ASSERT_EQ(
            convertCell(std::string_view(c.cell), c.sqlType, c.cType, whole.data(), 256, &wholeLength, kNullDate).rc,
            SQL_SUCCESS);
        // The buffer lives as long as the row, because the value below is a view into either this
        // string or the cell. Changing or reusing it during the loop would leave the view pointing
        // at other bytes.
        std::string bytes;
        bool useCell = false;
        // Either fills the buffer with the converted value or sets the flag to say that the cell
        // itself is the value. This happens once, before the first piece, so the pieces need no
        // second conversion.
        valueBytes(c.cell, c.sqlType, c.cType, bytes, useCell);
        EXPECT_EQ(useCell, c.cellIsValue);
        const std::string_view value = useCell ? std::string_view(c.cell) : std::string_view(bytes);
        EXPECT_EQ(static_cast<SQLLEN>(value.size()), wholeLength);
        // The cursor is the only state carried from one piece to the next: the offset already
        // handed out, in bytes of the value and without terminators, and whether the value is
        // finished. A fresh one starts at the beginning.
        PieceCursor piece;
        std::string got;
        // Two bytes for wide text, one for narrow, none for binary, whose pieces therefore fill
        // the buffer to the last byte.
        const size_t terminator = c.cType == SQL_C_WCHAR ? 2 : c.cType == SQL_C_CHAR ? 1 : 0;
        // The limit keeps a cursor that never finishes from looping for ever; the check after the
        // loop then reports it.
        for (int calls = 0; calls < 50 && !piece.finished; ++calls) {
            Target t(static_cast<size_t>(c.pieceBytes));
            SQLLEN ind = 0;
            const size_t before = piece.offsetBytes;
            const ConvertResult r = putPiece(value, c.sqlType, c.cType, t.data(), c.pieceBytes, &ind, piece);
            // 01004 is the normal answer for every piece but the last, so only a real error ends
            // the row.
            ASSERT_NE(r.rc, SQL_ERROR);
            EXPECT_EQ(ind, wholeLength - static_cast<SQLLEN>(before)) << "the length still to come";
            ASSERT_GT(piece.offsetBytes, before) << "every piece moves on";
            // The count an application takes from the piece: the room on
            // 01004, the length given otherwise.
            const size_t room = static_cast<size_t>(c.pieceBytes) - terminator;
            // A cut piece reports the length still to come and not the bytes in the buffer, so the
            // application has to work out the room itself. For the UTF-8 row with pieces of 5, the
            // room is 4 and the 12 bytes come as three pieces of 4, two of which end inside a
            // character.
            const size_t taken = r.rc == SQL_SUCCESS_WITH_INFO ? room : static_cast<size_t>(ind);
            EXPECT_EQ(piece.offsetBytes - before, taken);
            got.append(static_cast<const char*>(t.data()), taken);
            EXPECT_TRUE(t.untouchedBeyond(piece.offsetBytes - before + terminator));
        }
        EXPECT_TRUE(piece.finished);
        // Joining the pieces must give the same bytes as the single read did, which shows that no
        // byte was lost, repeated or replaced where a piece split a character.
        EXPECT_EQ(got, std::string(whole.data(), static_cast<size_t>(wholeLength)));
    }
}

// A cell no text carries (a NUL, a lone surrogate as the XML parser writes
// one, bytes that are not UTF-8) is refused when it is read, as any C type,
// with 22018: never handed out cut at the NUL or with U+FFFD in its place.
TEST(CellConversion, ACellNoTextCarriesIsRefused)
{
    // Cells with a NUL are built with an explicit length, because a plain literal would end at the
    // NUL. The bytes ED A0 80 are a surrogate written in three bytes, FF does not occur in UTF-8,
    // C3 28 is a lead byte without its follower, and C0 AF is an overlong form. Some literals are
    // split in two so that a following letter is not taken as another hexadecimal digit.
    const std::string cells[] = {std::string("a\0b", 3),
                                 "c\xed\xa0\x80"
                                 "d",
                                 "e\xff\xc3\x28"
                                 "f",
                                 "\xc0\xaf", std::string("12\0", 3)};
    for (const std::string& cell : cells) {
        SCOPED_TRACE(testing::PrintToString(cell));
        EXPECT_STREQ(checkCellText(cell).sqlState, L"22018");
        // The check comes before the choice of target, so a long and a default target must answer
        // 22018 just like text, although "12" followed by a NUL would otherwise look close to a
        // number.
        for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_LONG, SQL_C_DEFAULT}) {
            std::vector<char> target(64, 'x');
            SQLLEN ind = 0;
            const ConvertResult r =
                convertCell(std::string_view(cell), SQL_WVARCHAR, cType, target.data(), 64, &ind, kNullDate);
            EXPECT_EQ(r.rc, SQL_ERROR) << cType;
            EXPECT_STREQ(r.sqlState, L"22018") << cType;
            EXPECT_EQ(target[0], 'x') << "nothing is written";
        }
    }
    // The other side of the rule: text with two-byte and four-byte characters passes, and so does
    // an empty cell, which stands for NULL and must not be taken for damaged text.
    EXPECT_EQ(checkCellText("plain \xc3\xa9\xf0\x9f\x98\x80").rc, SQL_SUCCESS);
    EXPECT_EQ(checkCellText("").rc, SQL_SUCCESS);
}

// The server writes a T between date and time, ODBC writes a blank. The change is made for
// timestamp columns under both the ODBC 3 and the ODBC 2 type code, leaves a bare date without a
// time, and must not touch a text column that merely looks like a timestamp.
TEST(CellConversion, TimestampsReadAsTextTakeTheOdbcForm)
{
    struct Case {
        const wchar_t* cell;
        int16_t sqlType;
        SQLSMALLINT cType;
        const char* text;
    } cases[] = {
        {L"2026-03-04T05:06:07", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, "2026-03-04 05:06:07"},
        {L"2026-03-04T05:06:07.125", SQL_TYPE_TIMESTAMP, SQL_C_WCHAR, "2026-03-04 05:06:07.125"},
        {L"2026-03-04T05:06:07", SQL_TIMESTAMP, SQL_C_CHAR, "2026-03-04 05:06:07"},
        {L"2026-03-04 05:06:07", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, "2026-03-04 05:06:07"},
        {L"2026-03-04", SQL_TYPE_TIMESTAMP, SQL_C_CHAR, "2026-03-04"},
        // Only timestamp columns: a text column keeps its "T".
        {L"2026-03-04T05:06:07", SQL_WVARCHAR, SQL_C_CHAR, "2026-03-04T05:06:07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Zeroed so that the loop that collects the text ends at a zero byte whatever the
        // conversion wrote.
        char buffer[64] = {0};
        SQLLEN ind = 0;
        const bool wide = c.cType == SQL_C_WCHAR;
        const ConvertResult r = convertCell(c.cell, c.sqlType, c.cType, buffer, sizeof(buffer), &ind, kNullDate);
        ASSERT_EQ(r.rc, SQL_SUCCESS);
        std::string got;
        for (size_t i = 0; i < sizeof(buffer) && buffer[i]; i += wide ? 2 : 1)
            got += buffer[i];
        EXPECT_EQ(got, c.text);
        // The indicator counts bytes without the terminator, so wide text counts double: the 23
        // characters with milliseconds give 46.
        EXPECT_EQ(ind, static_cast<SQLLEN>(std::strlen(c.text) * (wide ? 2 : 1)));
    }
}

TEST(CellConversion, NullAndUnsupportedTargets)
{
    // One target serves the whole test and is never refilled. Each later check for untouched bytes
    // therefore also covers the calls made before it.
    Target t(8);
    SQLLEN ind = 0;
    // NULL: only the indicator is written; without one the call fails.
    EXPECT_EQ(convertCell(L"", SQL_INTEGER, SQL_C_SLONG, t.data(), 0, &ind, kNullDate).rc, SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    EXPECT_TRUE(t.untouchedBeyond(0));
    // A NULL can only be told through the indicator. Without one the application could not know
    // that its buffer holds no value, so the call is an error, 22002, and not a silent success.
    const ConvertResult noIndicator = convertCell(L"", SQL_INTEGER, SQL_C_SSHORT, t.data(), 0, nullptr, kNullDate);
    EXPECT_EQ(noIndicator.rc, SQL_ERROR);
    EXPECT_STREQ(noIndicator.sqlState, L"22002");
    EXPECT_TRUE(t.untouchedBeyond(0));

    // Whether a conversion exists is settled before the cell is looked at or the buffer used: the
    // length says 16 while the target has 8 bytes, which does no harm because a GUID is refused.
    const ConvertResult guid = convertCell(L"x", SQL_WVARCHAR, SQL_C_GUID, t.data(), 16, &ind, kNullDate);
    EXPECT_EQ(guid.rc, SQL_ERROR);
    EXPECT_STREQ(guid.sqlState, L"07006");
    const ConvertResult notANumber = convertCell(L"abc", SQL_WVARCHAR, SQL_C_SLONG, t.data(), 0, &ind, kNullDate);
    EXPECT_STREQ(notANumber.sqlState, L"22018");
    // The text is a good number but 70000 is above 32767, so the state is 22003, out of range, and
    // not 22018, which is for text that is no number.
    const ConvertResult tooBig = convertCell(L"70000", SQL_INTEGER, SQL_C_SSHORT, t.data(), 0, &ind, kNullDate);
    EXPECT_STREQ(tooBig.sqlState, L"22003");
    EXPECT_TRUE(t.untouchedBeyond(0));
}

// Cells no integer or float holds (found by fuzzing: converting such a
// double was undefined, and a 20-digit integer came back as LLONG_MAX).
TEST(CellConversion, NumbersBeyondTheTargetAreOutOfRange)
{
    // Infinity and NaN are recognized as numeric words, so they answer 22003 and not 22018. For
    // integer targets the range has to be checked before any cast, because casting a double
    // outside the range to an integer is undefined in C++.
    struct Case {
        const wchar_t* cell;
        SQLSMALLINT cType;
        const wchar_t* state;
    } cases[] = {
        {L"inf", SQL_C_SLONG, L"22003"},
        {L"-inf", SQL_C_SBIGINT, L"22003"},
        {L".5e30", SQL_C_SBIGINT, L"22003"},
        {L"99999999999999999999", SQL_C_SBIGINT, L"22003"},
        {L"-99999999999999999999", SQL_C_SBIGINT, L"22003"},
        {L"nan", SQL_C_SLONG, L"22003"},
        {L"1e300", SQL_C_FLOAT, L"22003"},
        {L"-1e300", SQL_C_FLOAT, L"22003"},
    };
    for (const Case& c : cases) {
        // Eight bytes hold the widest type in the table, so the same size does for the narrower
        // ones too, and a refused value must leave all of them as they were.
        Target t(8);
        SQLLEN ind = 0;
        const ConvertResult r = convertCell(c.cell, SQL_DOUBLE, c.cType, t.data(), 0, &ind, kNullDate);
        EXPECT_EQ(r.rc, SQL_ERROR) << c.cell;
        EXPECT_STREQ(r.sqlState, c.state) << c.cell;
        EXPECT_TRUE(t.untouchedBeyond(0)) << c.cell;
    }
    // The largest bigint still converts.
    Target t(8);
    SQLLEN ind = 0;
    // The column is a double, yet the result must be 2^63-1 to the last digit. A conversion by way
    // of a double would round this text to 2^63, which is one too many for the type.
    EXPECT_EQ(convertCell(L"9223372036854775807", SQL_DOUBLE, SQL_C_SBIGINT, t.data(), 0, &ind, kNullDate).rc,
              SQL_SUCCESS);
    EXPECT_EQ(t.as<int64_t>(), INT64_MAX);
}

// The value a fixed-size target holds, as text ("NULL" for SQL_NULL_DATA).
std::string renderTarget(SQLSMALLINT cType, const Target& t, SQLLEN indicator)
{
    // Comes first, because a NULL leaves the target with its fill and any case below would format
    // that as a value.
    if (indicator == SQL_NULL_DATA)
        return "NULL";
    // Starts empty, so a C type without a case gives an empty text. That makes the comparison in
    // the test fail visibly instead of passing by chance. The longest form, a timestamp with
    // nanoseconds, takes 29 characters.
    char out[64] = "";
    switch (cType) {
    case SQL_C_SLONG:
        std::snprintf(out, sizeof out, "%d", t.as<int32_t>());
        break;
    case SQL_C_SSHORT:
        std::snprintf(out, sizeof out, "%d", t.as<int16_t>());
        break;
    case SQL_C_SBIGINT:
        std::snprintf(out, sizeof out, "%lld", static_cast<long long>(t.as<int64_t>()));
        break;
    case SQL_C_BIT:
    case SQL_C_UTINYINT:
        std::snprintf(out, sizeof out, "%d", t.as<unsigned char>());
        break;
    case SQL_C_STINYINT:
        std::snprintf(out, sizeof out, "%d", t.as<signed char>());
        break;
    case SQL_C_USHORT:
        std::snprintf(out, sizeof out, "%u", static_cast<unsigned>(t.as<uint16_t>()));
        break;
    case SQL_C_ULONG:
        std::snprintf(out, sizeof out, "%u", t.as<uint32_t>());
        break;
    case SQL_C_UBIGINT:
        std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(t.as<uint64_t>()));
        break;
    case SQL_C_FLOAT:
        // Nine significant digits are enough to tell any two floats apart, and seventeen do the
        // same for doubles below. A value off by a single step therefore shows in the text, as in
        // 3.40282347e+38 for the largest float.
        std::snprintf(out, sizeof out, "%.9g", t.as<float>());
        break;
    case SQL_C_DOUBLE:
        std::snprintf(out, sizeof out, "%.17g", t.as<double>());
        break;
    case SQL_C_NUMERIC: {
        const auto n = t.as<SQL_NUMERIC_STRUCT>();
        // Takes the two low bytes of the magnitude only, so a numeric row of the table needs an
        // unscaled value below 65536. The sign field is 1 for positive, hence the minus when it is
        // 0.
        std::snprintf(out, sizeof out, "%s%u scale %d", n.sign ? "" : "-", n.val[0] | (n.val[1] << 8), n.scale);
        break;
    }
    case SQL_C_TYPE_DATE: {
        const auto d = t.as<SQL_DATE_STRUCT>();
        std::snprintf(out, sizeof out, "%04d-%02d-%02d", d.year, d.month, d.day);
        break;
    }
    case SQL_C_TYPE_TIME: {
        const auto tm = t.as<SQL_TIME_STRUCT>();
        std::snprintf(out, sizeof out, "%02d:%02d:%02d", tm.hour, tm.minute, tm.second);
        break;
    }
    case SQL_C_TYPE_TIMESTAMP: {
        const auto ts = t.as<SQL_TIMESTAMP_STRUCT>();
        // The fraction field counts nanoseconds, and nine digits with leading zeros show it in
        // full: 500000000 prints as .500000000.
        std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%09u", ts.year, ts.month, ts.day, ts.hour,
                      ts.minute, ts.second, static_cast<unsigned>(ts.fraction));
        break;
    }
    }
    return out;
}

// Gives the exact width of a C type, since the overrun check is only as sharp as this number. The
// default of 8 stands for the two 64-bit integers and the double. A C type added to the table
// needs its size here and a case in renderTarget as well.
size_t targetSize(SQLSMALLINT cType)
{
    switch (cType) {
    case SQL_C_SLONG:
    case SQL_C_ULONG:
        return 4;
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
        return 2;
    case SQL_C_BIT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
        return 1;
    case SQL_C_FLOAT:
        return 4;
    case SQL_C_NUMERIC:
        return sizeof(SQL_NUMERIC_STRUCT);
    case SQL_C_TYPE_DATE:
        return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TYPE_TIME:
        return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TYPE_TIMESTAMP:
        return sizeof(SQL_TIMESTAMP_STRUCT);
    default:
        return 8;
    }
}

// Cell texts per C target type: the whole cell is read, a number or a date
// only when it is one; otherwise an error and nothing written. A value
// (second column) or the SQLSTATE (third).
TEST(CellConversion, WholeCellsAndCalendarChecksPerTargetType)
{
    // The columns together choose among three outcomes: a value alone is a success, a state alone
    // an error, and both a value cut with a warning. For dates and times 22018 means the text has
    // the wrong shape, 22007 that the shape is right but no such day or time exists: "2024/01/01"
    // gives the first and "2023-02-29" the second. With numbers the whole part decides: 1.2345E3
    // is 1234.5 and gives 1234 with 01S07, while 2147483648.5 has a whole part no long holds.
    struct Case {
        const wchar_t* cell;
        SQLSMALLINT cType;
        const char* value;
        const wchar_t* state;
    } cases[] = {
        // numbers
        {L"12", SQL_C_SLONG, "12", nullptr},
        {L" 42 ", SQL_C_SLONG, "42", nullptr},
        {L"+7", SQL_C_SSHORT, "7", nullptr},
        {L"1e3", SQL_C_SLONG, "1000", nullptr},
        {L"-2147483648", SQL_C_SLONG, "-2147483648", nullptr},
        {L"2147483648", SQL_C_SLONG, nullptr, L"22003"},
        {L"12abc", SQL_C_SLONG, nullptr, L"22018"},
        {L"0x10", SQL_C_SLONG, nullptr, L"22018"},
        {L"1,5", SQL_C_SLONG, nullptr, L"22018"},
        {L"-", SQL_C_SLONG, nullptr, L"22018"},
        {L"12abc", SQL_C_SBIGINT, nullptr, L"22018"},
        {L"NaN", SQL_C_SBIGINT, nullptr, L"22003"},
        {L"1.5e2", SQL_C_DOUBLE, "150", nullptr},
        {L"-0.25", SQL_C_DOUBLE, "-0.25", nullptr},
        {L"1.7976931348623157e308", SQL_C_DOUBLE, "1.7976931348623157e+308", nullptr},
        {L"12abc", SQL_C_DOUBLE, nullptr, L"22018"},
        {L"0x10", SQL_C_DOUBLE, nullptr, L"22018"},
        {L"1,5", SQL_C_DOUBLE, nullptr, L"22018"},
        {L".", SQL_C_DOUBLE, nullptr, L"22018"},
        {L"1e", SQL_C_DOUBLE, nullptr, L"22018"},
        {L"1e999", SQL_C_DOUBLE, nullptr, L"22003"},
        {L"NaN", SQL_C_DOUBLE, nullptr, L"22003"},
        {L"-Infinity", SQL_C_DOUBLE, nullptr, L"22003"},
        {L"inf", SQL_C_FLOAT, nullptr, L"22003"},
        {L"3.5e38", SQL_C_FLOAT, nullptr, L"22003"},
        // FLT_MAX as written with a float's 8 digits is FLT_MAX; what rounds
        // past it is out of range, what rounds to zero keeps no digit (01S07).
        {L"3.4028235e38", SQL_C_FLOAT, "3.40282347e+38", nullptr},
        {L"-3.4028235e38", SQL_C_FLOAT, "-3.40282347e+38", nullptr},
        {L"3.4028236e38", SQL_C_FLOAT, nullptr, L"22003"},
        {L"1e-300", SQL_C_FLOAT, "0", L"01S07"},
        {L"1e-400", SQL_C_DOUBLE, "0", L"01S07"},
        {L"1e-400", SQL_C_SLONG, "0", L"01S07"},
        {L"0e-400", SQL_C_DOUBLE, "0", nullptr},
        {L"1", SQL_C_BIT, "1", nullptr},
        {L"0", SQL_C_BIT, "0", nullptr},
        {L"2", SQL_C_BIT, nullptr, L"22003"},
        {L"yes", SQL_C_BIT, nullptr, L"22018"},
        // Integer and bit targets take the whole part from the digits, not
        // from a double: 0.99999999999999999 is 0 (a double reads 1), and
        // every digit of a big integer stays. A cut fraction is 01S07; only
        // a whole part the type does not hold is 22003.
        {L"0.99999999999999999", SQL_C_SLONG, "0", L"01S07"},
        {L"0.99999999999999999", SQL_C_BIT, "0", L"01S07"},
        {L"1.99999999999999999", SQL_C_BIT, "1", L"01S07"},
        {L"1.0", SQL_C_BIT, "1", nullptr},
        {L"1e0", SQL_C_BIT, "1", nullptr},
        {L"-0.5", SQL_C_BIT, nullptr, L"22003"},
        {L"2.0", SQL_C_BIT, nullptr, L"22003"},
        {L"2.99999999999999999", SQL_C_SSHORT, "2", L"01S07"},
        {L"-2.99999999999999999", SQL_C_SSHORT, "-2", L"01S07"},
        {L"1234567890123456789.5", SQL_C_SBIGINT, "1234567890123456789", L"01S07"},
        {L"9007199254740993.0", SQL_C_SBIGINT, "9007199254740993", nullptr},
        {L"-9223372036854775808.9", SQL_C_SBIGINT, "-9223372036854775808", L"01S07"},
        {L"9223372036854775808.0", SQL_C_SBIGINT, nullptr, L"22003"},
        {L"2147483647.9999999999", SQL_C_SLONG, "2147483647", L"01S07"},
        {L"-2147483648.9999999999", SQL_C_SLONG, "-2147483648", L"01S07"},
        {L"2147483648.5", SQL_C_SLONG, nullptr, L"22003"},
        {L"1.5E3", SQL_C_SLONG, "1500", nullptr},
        {L"1.2345E3", SQL_C_SLONG, "1234", L"01S07"},
        {L"12345e-2", SQL_C_SSHORT, "123", L"01S07"},
        {L"1e400", SQL_C_SBIGINT, nullptr, L"22003"},
        {L"127.9", SQL_C_STINYINT, "127", L"01S07"},
        {L"-128.5", SQL_C_STINYINT, "-128", L"01S07"},
        {L"128", SQL_C_STINYINT, nullptr, L"22003"},
        {L"255.5", SQL_C_UTINYINT, "255", L"01S07"},
        {L"256", SQL_C_UTINYINT, nullptr, L"22003"},
        {L"65535.99", SQL_C_USHORT, "65535", L"01S07"},
        {L"65536", SQL_C_USHORT, nullptr, L"22003"},
        {L"4294967295.5", SQL_C_ULONG, "4294967295", L"01S07"},
        {L"4294967296", SQL_C_ULONG, nullptr, L"22003"},
        // An unsigned target holds what rounds down to 0 from below; -1 not.
        {L"-0.5", SQL_C_ULONG, "0", L"01S07"},
        {L"-1", SQL_C_ULONG, nullptr, L"22003"},
        // SQL_C_UBIGINT holds the whole range up to 2^64-1.
        {L"9223372036854775808", SQL_C_UBIGINT, "9223372036854775808", nullptr},
        {L"18446744073709551615", SQL_C_UBIGINT, "18446744073709551615", nullptr},
        {L"18446744073709551615.5", SQL_C_UBIGINT, "18446744073709551615", L"01S07"},
        {L"1.8446744073709551615E19", SQL_C_UBIGINT, "18446744073709551615", nullptr},
        {L"18446744073709551616", SQL_C_UBIGINT, nullptr, L"22003"},
        {L"-1", SQL_C_UBIGINT, nullptr, L"22003"},
        {L"12.5", SQL_C_NUMERIC, "125 scale 1", nullptr},
        {L"1e2", SQL_C_NUMERIC, "100 scale 0", nullptr},
        {L"12abc", SQL_C_NUMERIC, nullptr, L"22018"},
        {L"nan", SQL_C_NUMERIC, nullptr, L"22003"},
        {L"1e-300", SQL_C_NUMERIC, "0 scale 0", L"01S07"},
        {L"1.5e-37", SQL_C_NUMERIC, "15 scale 38", nullptr},
        // dates
        {L"2024-02-29", SQL_C_TYPE_DATE, "2024-02-29", nullptr},
        {L"2000-02-29", SQL_C_TYPE_DATE, "2000-02-29", nullptr},
        {L"2024-12-31T23:59:59", SQL_C_TYPE_DATE, "2024-12-31", L"01S07"},
        // A timestamp gives its date only when it is a timestamp.
        {L"2024-01-02T25:61:61", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"2024-01-02T03:04:05Z", SQL_C_TYPE_DATE, nullptr, L"22018"},
        {L"2024-01-02 03:04", SQL_C_TYPE_DATE, nullptr, L"22018"},
        {L"0000-00-00", SQL_C_TYPE_DATE, "NULL", nullptr},
        {L"2023-02-29", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"1900-02-29", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"2024-02-30", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"2024-13-45", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"2024-04-31", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"2024-00-10", SQL_C_TYPE_DATE, nullptr, L"22007"},
        {L"not a date", SQL_C_TYPE_DATE, nullptr, L"22018"},
        {L"2024-1-011", SQL_C_TYPE_DATE, nullptr, L"22018"},
        {L"2024/01/01", SQL_C_TYPE_DATE, nullptr, L"22018"},
        // times
        {L"23:59:59", SQL_C_TYPE_TIME, "23:59:59", nullptr},
        {L"00:00:00", SQL_C_TYPE_TIME, "00:00:00", nullptr},
        {L"23:59:59.999999", SQL_C_TYPE_TIME, "23:59:59", L"01S07"},
        {L"23:59:59.000", SQL_C_TYPE_TIME, "23:59:59", nullptr},
        {L"25:61:61", SQL_C_TYPE_TIME, nullptr, L"22007"},
        {L"24:00:00", SQL_C_TYPE_TIME, nullptr, L"22007"},
        {L"12:60:00", SQL_C_TYPE_TIME, nullptr, L"22007"},
        {L"12:00:60", SQL_C_TYPE_TIME, nullptr, L"22007"},
        {L"12:00", SQL_C_TYPE_TIME, nullptr, L"22018"},
        {L"12:00:00pm", SQL_C_TYPE_TIME, nullptr, L"22018"},
        {L"2024-02-30T10:00:00", SQL_C_TYPE_TIME, nullptr, L"22007"},
        // timestamps: the date part as for DATE targets
        {L"2024-02-29T23:59:59.999999", SQL_C_TYPE_TIMESTAMP, "2024-02-29 23:59:59.999999000", nullptr},
        {L"2024-02-29 00:00:00", SQL_C_TYPE_TIMESTAMP, "2024-02-29 00:00:00.000000000", nullptr},
        {L"2024-02-29", SQL_C_TYPE_TIMESTAMP, "2024-02-29 00:00:00.000000000", nullptr},
        {L"2024-01-01T10:11:12.5", SQL_C_TYPE_TIMESTAMP, "2024-01-01 10:11:12.500000000", nullptr},
        {L"0000-00-00T00:00:00", SQL_C_TYPE_TIMESTAMP, "NULL", nullptr},
        {L"2024-13-45", SQL_C_TYPE_TIMESTAMP, nullptr, L"22007"},
        {L"2024-02-30T00:00:00", SQL_C_TYPE_TIMESTAMP, nullptr, L"22007"},
        {L"2024-01-01T25:61:61", SQL_C_TYPE_TIMESTAMP, nullptr, L"22007"},
        {L"not a date", SQL_C_TYPE_TIMESTAMP, nullptr, L"22018"},
        {L"2024-01-01T10:11", SQL_C_TYPE_TIMESTAMP, nullptr, L"22018"},
        // Digits past the nanoseconds go with 01S07; zeros go without a word.
        {L"2024-01-01T10:11:12.1234567891", SQL_C_TYPE_TIMESTAMP, "2024-01-01 10:11:12.123456789", L"01S07"},
        {L"2024-01-01T10:11:12.123456789000", SQL_C_TYPE_TIMESTAMP, "2024-01-01 10:11:12.123456789", nullptr},
        {L"2024-01-01T10:11:12.1234567890x", SQL_C_TYPE_TIMESTAMP, nullptr, L"22018"},
        {L"2024-01-01T10:11:12Z", SQL_C_TYPE_TIMESTAMP, nullptr, L"22018"},
    };
    for (const Case& c : cases) {
        // The cell is narrowed character by character for the message, which is enough because the
        // cells of this table are ASCII.
        SCOPED_TRACE(testing::Message() << "cell \"" << std::string(c.cell, c.cell + std::wcslen(c.cell))
                                        << "\" as C type " << c.cType);
        const size_t size = targetSize(c.cType);
        Target t(size);
        SQLLEN ind = 0;
        // The column is a character one because ODBC lets text be converted to any of these
        // targets. With a date or number column some rows would be refused as undefined
        // conversions before their text was read.
        const ConvertResult r = convertCell(c.cell, SQL_VARCHAR, c.cType, t.data(), 0, &ind, kNullDate);
        // Rows with both columns have to be sorted out first. The next test looks at the state
        // alone and would expect a warning row to fail and write nothing.
        if (c.state && c.value) {
            // A warning: the value without the part the target cannot hold.
            EXPECT_EQ(r.rc, SQL_SUCCESS_WITH_INFO);
            EXPECT_STREQ(r.sqlState, c.state);
            EXPECT_EQ(renderTarget(c.cType, t, ind), c.value);
            continue;
        }
        if (c.state) {
            EXPECT_EQ(r.rc, SQL_ERROR);
            EXPECT_STREQ(r.sqlState, c.state);
            EXPECT_TRUE(t.untouchedBeyond(0));
            continue;
        }
        // The message copies exactly five characters, the length of an SQLSTATE. It is needed here
        // because a row that should succeed would otherwise fail without saying which state came
        // back.
        ASSERT_EQ(r.rc, SQL_SUCCESS) << (r.sqlState ? std::string(r.sqlState, r.sqlState + 5) : "");
        EXPECT_EQ(renderTarget(c.cType, t, ind), c.value);
        // A NULL may write nothing, any other success may write the type's full width.
        EXPECT_TRUE(t.untouchedBeyond(ind == SQL_NULL_DATA ? 0 : size));
    }
}

// A cell that is no value of its column's type is refused by every target,
// a character or binary one too: no C type reads a timestamp that is none.
// A number or date read as binary is handed out whole or not at all.
TEST(CellConversion, CellsThatAreNoValueOfTheirTypeAreRefusedByEveryTarget)
{
    // Each cell looks close to a value of its column but is none. The state follows the same
    // division as for typed targets: 22007 for an hour 25 or a February 30, 22018 for a trailing Z
    // or a word.
    const struct {
        const char* cell;
        int16_t sqlType;
        const wchar_t* state;
    } cells[] = {
        {"2024-01-02T25:61:61", SQL_TYPE_TIMESTAMP, L"22007"},
        {"2024-01-02T03:04:05Z", SQL_TYPE_TIMESTAMP, L"22018"},
        {"2024-02-30", SQL_TYPE_DATE, L"22007"},
        {"24:00:00", SQL_TYPE_TIME, L"22007"},
        {"noon", SQL_TYPE_TIME, L"22018"},
    };
    const SQLSMALLINT targets[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY, SQL_C_TYPE_TIMESTAMP, SQL_C_DEFAULT};
    for (const auto& c : cells) {
        for (const SQLSMALLINT cType : targets) {
            SCOPED_TRACE(testing::Message() << c.cell << " as C type " << cType);
            Target t(64);
            // An odd starting value, so that an indicator set on the way to the error would be
            // noticed. An application must not find a length there after a refused read.
            SQLLEN ind = 12345;
            const std::wstring wide(c.cell, c.cell + std::strlen(c.cell));
            const ConvertResult r = convertCell(wide, c.sqlType, cType, t.data(), 64, &ind, kNullDate);
            EXPECT_EQ(r.rc, SQL_ERROR);
            EXPECT_STREQ(r.sqlState, c.state);
            // The stored text goes into the same target right after the wide one. Because neither
            // call may write, the check that follows holds for both.
            const ConvertResult stored =
                convertCell(std::string_view(c.cell), c.sqlType, cType, t.data(), 64, &ind, kNullDate);
            EXPECT_STREQ(stored.sqlState, c.state);
            EXPECT_TRUE(t.untouchedBeyond(0));
            EXPECT_EQ(ind, 12345);
            // The check on its own must give the same state as the conversions do, so a caller
            // that tests a cell before reading it gets no different answer.
            EXPECT_STREQ(checkDatetimeCell(c.cell, c.sqlType).sqlState, c.state);
        }
    }
    // Binary has no terminator, so the five digits of 12345 fit five bytes exactly. In four bytes
    // they would read as another number, hence 22003, and a date one byte short is refused
    // likewise. Plain text has no such meaning to lose and is cut with 01004.
    const struct {
        const char* cell;
        int16_t sqlType;
        SQLLEN bufferLength;
        const wchar_t* state; // null: all of it, 01004: cut
    } binaries[] = {
        {"12345", SQL_INTEGER, 5, nullptr},
        {"12345", SQL_INTEGER, 4, L"22003"},
        {"2024-01-02", SQL_TYPE_DATE, 9, L"22003"},
        {"abcde", SQL_VARCHAR, 4, L"01004"},
    };
    for (const auto& c : binaries) {
        SCOPED_TRACE(c.cell);
        Target t(static_cast<size_t>(c.bufferLength));
        SQLLEN ind = 0;
        const ConvertResult r =
            convertCell(std::string_view(c.cell), c.sqlType, SQL_C_BINARY, t.data(), c.bufferLength, &ind, kNullDate);
        if (!c.state) {
            EXPECT_EQ(r.rc, SQL_SUCCESS);
            EXPECT_EQ(ind, static_cast<SQLLEN>(std::strlen(c.cell)));
        } else {
            EXPECT_STREQ(r.sqlState, c.state);
            // Only the refused rows promise an untouched buffer. The text row also has a state,
            // but its first four bytes are written.
            if (r.rc == SQL_ERROR) {
                EXPECT_TRUE(t.untouchedBeyond(0));
            }
        }
    }
}

TEST(CellConversion, ConversionsOdbcDoesNotDefineAre07006)
{
    // Clients take 07006 to read the value as text instead: a date is no
    // number, a number no date or time, a date no time and a time no date,
    // whatever the cell holds (NULL too).
    struct Case {
        // defined says whether ODBC has a conversion from the column's type to the C type. The row
        // with an empty cell is a NULL and is still refused, so the types are compared before the
        // cell is read. Text columns convert to numbers and dates, which is why the same texts
        // succeed there.
        const char* cell;
        int16_t sqlType;
        SQLSMALLINT cType;
        bool defined;
    } cases[] = {
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_SLONG, false},
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_DOUBLE, false},
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_NUMERIC, false},
        {"2024-02-29", SQL_DATE, SQL_C_BIT, false},
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_TYPE_TIME, false},
        {"", SQL_TYPE_DATE, SQL_C_SLONG, false},
        {"10:11:12", SQL_TYPE_TIME, SQL_C_TYPE_DATE, false},
        {"10:11:12", SQL_TYPE_TIME, SQL_C_SBIGINT, false},
        {"2024-02-29T10:11:12", SQL_TYPE_TIMESTAMP, SQL_C_SSHORT, false},
        {"12", SQL_INTEGER, SQL_C_TYPE_DATE, false},
        {"12.5", SQL_DOUBLE, SQL_C_TYPE_TIMESTAMP, false},
        {"12", SQL_NUMERIC, SQL_C_TYPE_TIME, false},
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_CHAR, true},
        {"2024-02-29", SQL_TYPE_DATE, SQL_C_TYPE_TIMESTAMP, true},
        {"2024-02-29T00:00:00", SQL_TYPE_TIMESTAMP, SQL_C_TYPE_DATE, true},
        {"2024-02-29T10:11:12", SQL_TYPE_TIMESTAMP, SQL_C_TYPE_TIME, true},
        {"10:11:12", SQL_TYPE_TIME, SQL_C_TYPE_TIMESTAMP, true},
        {"12", SQL_INTEGER, SQL_C_WCHAR, true},
        {"12", SQL_WVARCHAR, SQL_C_SLONG, true},
        {"2024-02-29", SQL_WVARCHAR, SQL_C_TYPE_DATE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.cell << "\" of SQL type " << c.sqlType << " as C type "
                                        << c.cType);
        // Sixteen bytes are enough for every row that succeeds, including a date as text with its
        // terminator, which takes 11. The numeric structure is larger but appears only in a row
        // that is refused.
        Target t(sizeof(SQL_TIMESTAMP_STRUCT));
        SQLLEN ind = 0;
        const ConvertResult r = convertCell(std::string_view(c.cell), c.sqlType, c.cType, t.data(),
                                            sizeof(SQL_TIMESTAMP_STRUCT), &ind, kNullDate);
        if (c.defined) {
            EXPECT_EQ(r.rc, SQL_SUCCESS) << (r.sqlState ? std::string(r.sqlState, r.sqlState + 5) : "");
            continue;
        }
        EXPECT_EQ(r.rc, SQL_ERROR);
        EXPECT_STREQ(r.sqlState, L"07006");
        EXPECT_TRUE(t.untouchedBeyond(0));
        EXPECT_EQ(ind, 0) << "nothing written";
    }
}

// Binds narrow text as an input parameter of a VARCHAR column, with column size, decimal digits
// and buffer length left at 0. The binding holds the caller's pointers, so the text and the
// indicator have to outlive it. The const is cast away because one binding type serves input and
// output; for input the text is only read.
ParameterBinding textParameter(SQLUSMALLINT n, const char* text, SQLLEN* ind)
{
    return ParameterBinding{n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 0, 0, const_cast<char*>(text), 0, ind};
}

// Runs the two steps a statement goes through: each bound value becomes SQL text, then the texts
// replace the markers. What matters is that a value cannot become part of the statement's syntax
// and that a question mark inside a literal, a quoted name or a comment is not a marker.
TEST(ParameterSubstitution, ValuesAreQuotedAndMarkersFoundOutsideLiterals)
{
    SQLLEN nts = SQL_NTS, null = SQL_NULL_DATA;
    SQLINTEGER five = 5, minusFive = -5;
    double half = 0.5;
    SQL_DATE_STRUCT date{2021, 3, 4};
    SQL_TIMESTAMP_STRUCT stamp{2021, 3, 4, 10, 11, 12, 0};
    const SQLWCHAR wide[] = {u'\u00e9', u'\'', 0};
    // In the row with b-?, putting -5 straight after the minus would form two dashes and turn the
    // rest of the line into a comment, so a blank is set between them. In the first row the quote
    // inside the value is doubled, which keeps the whole text within one literal.
    struct Case {
        const char* name;
        std::wstring text;
        std::vector<ParameterBinding> parameters;
        std::wstring expected;
    } cases[] = {
        {"injection stays a value",
         L"SELECT a FROM t WHERE n = ?",
         {textParameter(1, "' OR 1=1 --", &nts)},
         L"SELECT a FROM t WHERE n = ''' OR 1=1 --'"},
        {"a value holding a marker is not scanned again",
         L"WHERE a = ? AND b = ?",
         {textParameter(1, "what?", &nts), ParameterBinding{2, 1, SQL_C_SLONG, SQL_INTEGER, 0, 0, &five, 0, nullptr}},
         L"WHERE a = 'what?' AND b = 5"},
        {"markers in literals, names and comments are text",
         L"SELECT '?', \"a?\" -- ?\n, /* ? */ ? FROM t",
         {ParameterBinding{1, 1, SQL_C_SLONG, SQL_INTEGER, 0, 0, &five, 0, nullptr}},
         L"SELECT '?', \"a?\" -- ?\n, /* ? */ 5 FROM t"},
        {"doubled quotes stay inside a literal",
         L"WHERE a = 'it''s ?' AND b = ?",
         {textParameter(1, "x", &nts)},
         L"WHERE a = 'it''s ?' AND b = 'x'"},
        {"NULL indicator", L"WHERE a = ?", {textParameter(1, "ignored", &null)}, L"WHERE a = NULL"},
        {"a negative number after a minus starts no comment",
         L"WHERE a = b-? AND c = 1",
         {ParameterBinding{1, 1, SQL_C_SLONG, SQL_INTEGER, 0, 0, &minusFive, 0, nullptr}},
         L"WHERE a = b- -5 AND c = 1"},
        {"double, date and timestamp",
         L"?, ?, ?",
         {ParameterBinding{1, 1, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &half, 0, nullptr},
          ParameterBinding{2, 1, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 0, 0, &date, 0, nullptr},
          ParameterBinding{3, 1, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 0, 0, &stamp, 0, nullptr}},
         L"0.5, {d '2021-03-04'}, {ts '2021-03-04 10:11:12'}"},
        {"wide text",
         L"?",
         {ParameterBinding{1, 1, SQL_C_WCHAR, SQL_WVARCHAR, 0, 0, const_cast<SQLWCHAR*>(wide), 0, &nts}},
         L"'\u00e9'''"},
        {"numeric text for a numeric column stays bare", L"?", {textParameter(1, "42", &nts)}, L"'42'"},
        {"a line comment ends at CR and at CRLF",
         L"SELECT a -- ?\r? FROM t -- ?\r\n, ?",
         {ParameterBinding{1, 1, SQL_C_SLONG, SQL_INTEGER, 0, 0, &five, 0, nullptr},
          ParameterBinding{2, 1, SQL_C_SLONG, SQL_INTEGER, 0, 0, &five, 0, nullptr}},
         L"SELECT a -- ?\r5 FROM t -- ?\r\n, 5"},
    };
    // textParameter always binds as VARCHAR, so the row named for a numeric column gets its type
    // and its expected text here, bare 42 instead of quoted. The index counts rows from 0: a row
    // added above it would shift these two lines onto another case.
    cases[8].parameters[0].sqlType = SQL_INTEGER;
    cases[8].expected = L"42";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> values;
        for (const ParameterBinding& p : c.parameters) {
            std::wstring value;
            const wchar_t* state = nullptr;
            ASSERT_TRUE(getBindParamInfo(p, value, state));
            // The values are collected in parameter order, because the substitution matches them
            // to the markers by position.
            values.push_back(value);
        }
        // Counting and substituting must agree on what a marker is. Were a question mark in a
        // comment counted but not replaced, the number of values and markers would no longer
        // match.
        EXPECT_EQ(countParameterMarkers(c.text), c.parameters.size());
        // The replaced text is not scanned again, so the value what? in the second row keeps its
        // question mark and the next value goes to the real marker.
        EXPECT_EQ(substituteParameters(c.text, values), c.expected);
    }
}

// A length and an indicator set apart (the APD's SQL_DESC_OCTET_LENGTH_PTR
// and SQL_DESC_INDICATOR_PTR): the value is NULL by its indicator alone and
// takes its length from the length buffer; one buffer reads as before.
TEST(ParameterSubstitution, LengthAndIndicatorApart)
{
    const char text[] = "abcdef";
    SQLLEN three = 3, notNull = 0, null = SQL_NULL_DATA, nts = SQL_NTS;
    const struct {
        const char* name;
        SQLLEN* length;
        SQLLEN* indicator;
        const wchar_t* expected;
    } cases[] = {
        {"length apart, not NULL", &three, &notNull, L"'abc'"},
        {"NULL by the indicator, whatever the length says", &three, &null, L"NULL"},
        {"no length buffer: terminated", nullptr, &notNull, L"'abcdef'"},
        {"no indicator: the length buffer alone", &three, nullptr, L"'abc'"},
        {"NULL in one buffer", &null, &null, L"NULL"},
        {"terminated in one buffer", &nts, &nts, L"'abcdef'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer given to textParameter becomes the length pointer; the indicator is set on
        // its own in the next line. Passing the same address for both gives the usual single
        // buffer.
        ParameterBinding p = textParameter(1, text, c.length);
        p.indicatorPtr = c.indicator;
        std::wstring value;
        const wchar_t* state = nullptr;
        ASSERT_TRUE(getBindParamInfo(p, value, state));
        EXPECT_EQ(value, c.expected);
    }
}

// A terminated value is read to its terminator: the buffer length of a
// single input value is no limit on it (ODBC steps through arrays with it),
// and "hello" with a buffer length of 2 is never sent as 'he'.
TEST(ParameterSubstitution, TerminatedValuesAreSentWhole)
{
    const char hello[] = "hello";
    const SQLWCHAR wideHello[] = {u'h', u'e', u'l', u'l', u'o', 0};
    SQLLEN nts = SQL_NTS, atExec = SQL_DATA_AT_EXEC;
    ParameterBinding p = textParameter(1, hello, &nts);
    // Two is less than the text's five characters on purpose: if the length limited a terminated
    // value, the result would be 'he'.
    p.bufferLength = 2;
    std::wstring value;
    const wchar_t* state = nullptr;
    ASSERT_TRUE(getBindParamInfo(p, value, state));
    EXPECT_EQ(value, L"'hello'");
    // The buffer length is in bytes, so 4 stands for two of the five wide characters, and here too
    // the terminator alone must end the value.
    ParameterBinding w{1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 0, 0, const_cast<SQLWCHAR*>(wideHello), 4, &nts};
    ASSERT_TRUE(getBindParamInfo(w, value, state));
    EXPECT_EQ(value, L"'hello'");
    // SQL_NTS works for binary data as well: the bytes are read up to the NUL and sent as quoted
    // text.
    ParameterBinding b{1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARCHAR, 0, 0, const_cast<char*>(hello), 2, &nts};
    ASSERT_TRUE(getBindParamInfo(b, value, state));
    EXPECT_EQ(value, L"'hello'");
    // A value promised for execution time is not in the buffer yet, so rendering it is refused
    // with HY090. Reading the buffer anyway would send whatever it happens to hold.
    p.lengthPtr = &atExec;
    EXPECT_FALSE(getBindParamInfo(p, value, state));
    EXPECT_STREQ(state, L"HY090");
    SQLGUID guid{};
    ParameterBinding g{1, SQL_PARAM_INPUT, SQL_C_GUID, SQL_GUID, 0, 0, &guid, 0, nullptr};
    EXPECT_FALSE(getBindParamInfo(g, value, state));
    EXPECT_STREQ(state, L"07006");
}

// A value is sent as the application bound it, or refused with ODBC's state
// (and nothing is sent): never cut, replaced or sent as another value.
TEST(ParameterSubstitution, ValuesAreSentAsBoundOrRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float infF = std::numeric_limits<float>::infinity();
    const SQLWCHAR abc[] = {u'a', u'b', u'c', 0};
    const SQLWCHAR emoji[] = {0xD83D, 0xDE00, u'x', 0};
    const SQLWCHAR loneHigh[] = {u'a', 0xD83D, 0};
    const SQLWCHAR loneLow[] = {0xDE00, u'a', 0};
    const SQL_DATE_STRUCT feb29in2023{2023, 2, 29}, feb29in2024{2024, 2, 29}, month13{2024, 13, 1}, year0{0, 1, 1};
    const SQL_TIME_STRUCT hour24{24, 0, 0}, leap{23, 59, 60}, hour23{23, 59, 59};
    const SQL_TIMESTAMP_STRUCT stampSecond61{2024, 4, 30, 23, 59, 61, 0};
    const SQLWCHAR twelvePointNine[] = {u'1', u'2', u'.', u'9', 0};
    const double twelve = 12;
    const SQL_TIMESTAMP_STRUCT stampApr31{2024, 4, 31, 1, 2, 3, 0}, stampMinute60{2024, 4, 30, 1, 60, 3, 0};
    const char notUtf8[] = "a\xff";
    const double twelveAndAHalf = 12.5, pastFloat = 3.5e38;
    const SQLUBIGINT ubigMax = UINT64_MAX;
    const SQLBIGINT twoTo31 = 2147483648LL;
    const SQLINTEGER minus129 = -129, minus128 = -128;
    const float tenthF = 0.1f;
    const unsigned char bitOne = 1;
    const SQL_TIMESTAMP_STRUCT midnight{2024, 4, 30, 0, 0, 0, 0}, stampMinute59{2024, 4, 30, 1, 59, 3, 0};
    // Each row binds one value and names the text sent, the state, or both; a row with both is
    // sent with a warning. Text and numbers differ when a fraction is lost: "12.5" as an integer
    // is refused with 22001, while the double 12.5 is sent as 12 with 01S07. Lengths of wide text
    // are bytes, so 2 covers just the first half of the surrogate pair and is refused with 22018.
    struct Case {
        const char* name;
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        const void* value;
        SQLLEN length;           // the indicator (SQL_NTS for a terminated text)
        const wchar_t* expected; // the SQL text sent, or null
        const wchar_t* state;    // the state of a refused value, or the warning of one sent
    } cases[] = {
        {"double", SQL_C_DOUBLE, SQL_DOUBLE, &inf, 0, nullptr, L"22003"},
        {"-infinity", SQL_C_DOUBLE, SQL_DOUBLE, nullptr, 0, nullptr, L"22003"},
        {"NaN", SQL_C_DOUBLE, SQL_DOUBLE, &nan, 0, nullptr, L"22003"},
        {"NaN as an integer", SQL_C_DOUBLE, SQL_INTEGER, &nan, 0, nullptr, L"22003"},
        {"float infinity to a text column", SQL_C_FLOAT, SQL_VARCHAR, &infF, 0, nullptr, L"22003"},
        {"wide text of 6 bytes", SQL_C_WCHAR, SQL_WVARCHAR, abc, 6, L"'abc'", nullptr},
        {"wide text of an odd byte count", SQL_C_WCHAR, SQL_WVARCHAR, abc, 5, nullptr, L"HY090"},
        {"wide text of 3 bytes", SQL_C_WCHAR, SQL_WVARCHAR, abc, 3, nullptr, L"HY090"},
        {"wide length -5", SQL_C_WCHAR, SQL_WVARCHAR, abc, -5, nullptr, L"HY090"},
        {"a pair kept whole", SQL_C_WCHAR, SQL_WVARCHAR, emoji, SQL_NTS, L"'\U0001F600x'", nullptr},
        {"a length that splits a pair", SQL_C_WCHAR, SQL_WVARCHAR, emoji, 2, nullptr, L"22018"},
        {"a lone high surrogate", SQL_C_WCHAR, SQL_WVARCHAR, loneHigh, SQL_NTS, nullptr, L"22018"},
        {"a lone low surrogate", SQL_C_WCHAR, SQL_WVARCHAR, loneLow, SQL_NTS, nullptr, L"22018"},
        {"narrow text that is not UTF-8", SQL_C_CHAR, SQL_VARCHAR, notUtf8, SQL_NTS, nullptr, L"22018"},
        {"no such day", SQL_C_TYPE_DATE, SQL_TYPE_DATE, &feb29in2023, 0, nullptr, L"22007"},
        {"a leap day", SQL_C_TYPE_DATE, SQL_TYPE_DATE, &feb29in2024, 0, L"{d '2024-02-29'}", nullptr},
        {"month 13", SQL_C_DATE, SQL_DATE, &month13, 0, nullptr, L"22007"},
        {"year 0", SQL_C_TYPE_DATE, SQL_TYPE_DATE, &year0, 0, nullptr, L"22007"},
        {"hour 24", SQL_C_TYPE_TIME, SQL_TYPE_TIME, &hour24, 0, nullptr, L"22007"},
        // Second 60 or 61 is refused as the same text is.
        {"a leap second", SQL_C_TYPE_TIME, SQL_TYPE_TIME, &leap, 0, nullptr, L"22007"},
        {"second 61 of a timestamp", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, &stampSecond61, 0, nullptr, L"22007"},
        {"second 60 as text", SQL_C_CHAR, SQL_TYPE_TIME, "23:59:60", SQL_NTS, nullptr, L"22007"},
        {"April 31", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, &stampApr31, 0, nullptr, L"22007"},
        {"minute 60", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, &stampMinute60, 0, nullptr, L"22007"},
        {"text that is no number, as an integer", SQL_C_CHAR, SQL_INTEGER, "12.5abc", SQL_NTS, nullptr, L"22018"},
        {"an empty text as a double", SQL_C_CHAR, SQL_DOUBLE, "", SQL_NTS, nullptr, L"22018"},
        {"the word inf as a float", SQL_C_CHAR, SQL_FLOAT, "inf", SQL_NTS, nullptr, L"22018"},
        {"a number in blanks, as a decimal", SQL_C_CHAR, SQL_DECIMAL, " -12.5e3 ", SQL_NTS, L"-12.5e3", nullptr},
        {"wide text that is no number", SQL_C_WCHAR, SQL_BIGINT, abc, SQL_NTS, nullptr, L"22018"},
        {"text that is no number, as text", SQL_C_CHAR, SQL_VARCHAR, "12.5abc", SQL_NTS, L"'12.5abc'", nullptr},
        // An integer type holds no fraction: text with one is refused
        // (22001, ODBC's table for character data); a number of a numeric C
        // type loses it with 01S07 (ODBC's table for numeric data).
        {"a fraction as an integer", SQL_C_CHAR, SQL_INTEGER, "12.5", SQL_NTS, nullptr, L"22001"},
        {"a negative fraction as a small integer", SQL_C_CHAR, SQL_SMALLINT, " -12.9 ", SQL_NTS, nullptr, L"22001"},
        {"less than one as a big integer", SQL_C_CHAR, SQL_BIGINT, "-.5", SQL_NTS, nullptr, L"22001"},
        {"wide text with a fraction as a tiny integer", SQL_C_WCHAR, SQL_TINYINT, twelvePointNine, SQL_NTS, nullptr,
         L"22001"},
        {"a zero fraction as an integer", SQL_C_CHAR, SQL_INTEGER, "12.000", SQL_NTS, L"12", nullptr},
        {"an exponent as an integer", SQL_C_CHAR, SQL_INTEGER, "1.5e3", SQL_NTS, L"1500", nullptr},
        {"a whole part no integer holds", SQL_C_CHAR, SQL_BIGINT, "1e30", SQL_NTS, nullptr, L"22003"},
        {"a double as an integer", SQL_C_DOUBLE, SQL_INTEGER, &twelveAndAHalf, 0, L"12", L"01S07"},
        {"a whole double as an integer", SQL_C_DOUBLE, SQL_INTEGER, &twelve, 0, L"12", nullptr},
        {"a double as a decimal keeps its fraction", SQL_C_DOUBLE, SQL_DECIMAL, &twelveAndAHalf, 0, L"12.5", nullptr},
        // Each integer type and BIT holds its own range (22003).
        {"2^63 as a big integer", SQL_C_CHAR, SQL_BIGINT, "9223372036854775808", SQL_NTS, nullptr, L"22003"},
        {"-2^63 as a big integer", SQL_C_CHAR, SQL_BIGINT, "-9223372036854775808", SQL_NTS, L"-9223372036854775808",
         nullptr},
        {"2^64-1 as a big integer", SQL_C_UBIGINT, SQL_BIGINT, &ubigMax, 0, nullptr, L"22003"},
        {"2^31 as an integer", SQL_C_SBIGINT, SQL_INTEGER, &twoTo31, 0, nullptr, L"22003"},
        {"-129 as a tiny integer", SQL_C_SLONG, SQL_TINYINT, &minus129, 0, nullptr, L"22003"},
        {"-128 as a tiny integer", SQL_C_SLONG, SQL_TINYINT, &minus128, 0, L"-128", nullptr},
        {"32768 as a small integer", SQL_C_CHAR, SQL_SMALLINT, "32768", SQL_NTS, nullptr, L"22003"},
        {"-0.5 as an integer", SQL_C_CHAR, SQL_INTEGER, "-0.5", SQL_NTS, nullptr, L"22001"},
        {"1.0 as a bit", SQL_C_CHAR, SQL_BIT, "1.0", SQL_NTS, L"1", nullptr},
        {"2 as a bit", SQL_C_CHAR, SQL_BIT, "2", SQL_NTS, nullptr, L"22003"},
        {"-0.5 as a bit", SQL_C_CHAR, SQL_BIT, "-0.5", SQL_NTS, nullptr, L"22003"},
        {"1.5 as a bit", SQL_C_CHAR, SQL_BIT, "1.5", SQL_NTS, nullptr, L"22001"},
        // Floating types hold finite values of their range.
        {"1.5e400 as a double", SQL_C_CHAR, SQL_DOUBLE, "1.5e400", SQL_NTS, nullptr, L"22003"},
        {"1e-400 as a double", SQL_C_CHAR, SQL_DOUBLE, "1e-400", SQL_NTS, nullptr, L"22003"},
        {"3.5e38 as a real", SQL_C_DOUBLE, SQL_REAL, &pastFloat, 0, nullptr, L"22003"},
        {"FLT_MAX's text as a real", SQL_C_CHAR, SQL_REAL, "3.4028235e38", SQL_NTS, L"3.4028235e38", nullptr},
        // Character types take the value as character text.
        {"an integer as varchar", SQL_C_SLONG, SQL_VARCHAR, &minus128, 0, L"'-128'", nullptr},
        {"a float as wide varchar", SQL_C_FLOAT, SQL_WVARCHAR, &tenthF, 0, L"'0.1'", nullptr},
        {"a bit as char", SQL_C_BIT, SQL_CHAR, &bitOne, 0, L"'1'", nullptr},
        {"a date as varchar", SQL_C_TYPE_DATE, SQL_VARCHAR, &feb29in2024, 0, L"'2024-02-29'", nullptr},
        {"a time as varchar", SQL_C_TYPE_TIME, SQL_VARCHAR, &hour23, 0, L"'23:59:59'", nullptr},
        // Dates and times meet the date and time types ODBC converts them to.
        {"a date as a timestamp", SQL_C_TYPE_DATE, SQL_TYPE_TIMESTAMP, &feb29in2024, 0, L"{ts '2024-02-29 00:00:00'}",
         nullptr},
        {"a timestamp at midnight as a date", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_DATE, &midnight, 0, L"{d '2024-04-30'}",
         nullptr},
        {"a timestamp with a time as a date", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_DATE, &stampMinute59, 0, nullptr,
         L"22008"},
        {"a date as a time", SQL_C_TYPE_DATE, SQL_TYPE_TIME, &feb29in2024, 0, nullptr, L"07006"},
        {"a number as a date", SQL_C_SLONG, SQL_TYPE_DATE, &minus128, 0, nullptr, L"07006"},
        {"a date as an integer", SQL_C_TYPE_DATE, SQL_INTEGER, &feb29in2024, 0, nullptr, L"07006"},
        // Text bound to a date or time type is checked and sent as one.
        {"a date text", SQL_C_CHAR, SQL_TYPE_DATE, "2024-02-29", SQL_NTS, L"{d '2024-02-29'}", nullptr},
        {"a date text as a timestamp", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2024-02-29", SQL_NTS,
         L"{ts '2024-02-29 00:00:00'}", nullptr},
        {"a time text", SQL_C_CHAR, SQL_TYPE_TIME, "10:11:12", SQL_NTS, L"{t '10:11:12'}", nullptr},
        {"the server's T", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2024-02-29T10:11:12", SQL_NTS,
         L"{ts '2024-02-29 10:11:12'}", nullptr},
        {"no such day as text", SQL_C_CHAR, SQL_TYPE_DATE, "2023-02-29", SQL_NTS, nullptr, L"22007"},
        {"hour 25 as text", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2023-01-01 25:00:00", SQL_NTS, nullptr, L"22007"},
        {"no date as text", SQL_C_CHAR, SQL_TYPE_DATE, "not a date", SQL_NTS, nullptr, L"22018"},
        {"a time text as a date", SQL_C_CHAR, SQL_TYPE_DATE, "10:11:12", SQL_NTS, nullptr, L"22018"},
        {"a time of day as a date", SQL_C_CHAR, SQL_TYPE_DATE, "2024-02-29 10:11:12", SQL_NTS, nullptr, L"22008"},
        {"a fraction as a time", SQL_C_CHAR, SQL_TYPE_TIME, "10:11:12.5", SQL_NTS, nullptr, L"22008"},
        {"a fraction past the digits", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2024-02-29 10:11:12.5", SQL_NTS, nullptr,
         L"22008"},
    };
    // The second row is filled in here because its value needs an address of its own. The index
    // depends on that row staying second in the table.
    const double minusInf = -inf;
    cases[1].value = &minusInf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for the binding to point at, since it wants a pointer that is not const and the
        // table is read as const.
        SQLLEN length = c.length;
        // The number 3 has no other use than to show up in the message: each detail must name the
        // parameter, so that an application with many of them finds the wrong one.
        const ParameterBinding p{3, SQL_PARAM_INPUT, c.cType, c.sqlType, 0, 0, const_cast<void*>(c.value), 0, &length};
        std::wstring value, detail;
        const wchar_t* state = nullptr;
        const bool ok = getBindParamInfo(p, value, state, &detail);
        if (c.expected) {
            // The state may be null even when the call failed, so the message tests it before
            // converting it to text.
            ASSERT_TRUE(ok) << (state ? wideToUtf8(state) : std::string());
            EXPECT_EQ(wideToUtf8(value), wideToUtf8(c.expected));
            if (c.state) {
                EXPECT_STREQ(state, c.state);
                EXPECT_NE(detail.find(L"parameter 3 "), std::wstring::npos) << wideToUtf8(detail);
            } else {
                // Streaming the state does not touch a null pointer, since the text after << is
                // evaluated only when the expectation fails, and then the state is not null.
                EXPECT_EQ(state, nullptr) << wideToUtf8(state);
            }
        } else {
            ASSERT_FALSE(ok) << wideToUtf8(value);
            EXPECT_STREQ(state, c.state);
            EXPECT_NE(detail.find(L"parameter 3 "), std::wstring::npos) << wideToUtf8(detail);
        }
    }
}

// A decimal with a precision holds its bound scale: text with more fraction
// digits is refused (22001) and nothing is sent; a number of a numeric C
// type is cut to the scale with 01S07.
TEST(ParameterSubstitution, DecimalsHoldTheirBoundScale)
{
    const double oneTwoThree = 123.456;
    // A hand-made 123.456: the unscaled number 123456 with scale 3, its bytes stored from the
    // lowest up. Bound to a scale of 2 it loses the 6 and is sent as 123.45.
    SQL_NUMERIC_STRUCT numeric{};
    numeric.precision = 6;
    numeric.scale = 3;
    numeric.sign = 1;
    numeric.val[0] = 0x40; // 123456 = 0x01E240
    numeric.val[1] = 0xE2;
    numeric.val[2] = 0x01;
    // The parameter is a DECIMAL of 10 digits, 2 of them after the point, so 8 remain before it.
    // 123456789.5 has 9 whole digits and is out of range, whereas zeros past the scale lose
    // nothing and are dropped without a warning.
    const struct {
        const char* name;
        SQLSMALLINT cType;
        const void* value;
        const wchar_t* expected; // null: refused
        const wchar_t* state;
    } cases[] = {
        {"text within the scale", SQL_C_CHAR, "123.45", L"123.45", nullptr},
        {"text with zeros past the scale", SQL_C_CHAR, "123.4500", L"123.45", nullptr},
        {"text past the scale", SQL_C_CHAR, "123.456", nullptr, L"22001"},
        {"a double past the scale", SQL_C_DOUBLE, &oneTwoThree, L"123.45", L"01S07"},
        {"a numeric structure past the scale", SQL_C_NUMERIC, &numeric, L"123.45", L"01S07"},
        {"text past the precision", SQL_C_CHAR, "123456789.5", nullptr, L"22003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text needs SQL_NTS to be read to its terminator. A double and a numeric structure have a
        // fixed size, and 0 there only says that the value is not NULL.
        SQLLEN length = c.cType == SQL_C_CHAR ? SQL_NTS : 0;
        const ParameterBinding p{1, SQL_PARAM_INPUT, c.cType, SQL_DECIMAL, 10, 2, const_cast<void*>(c.value),
                                 0, &length};
        std::wstring value, detail;
        const wchar_t* state = nullptr;
        const bool ok = getBindParamInfo(p, value, state, &detail);
        EXPECT_EQ(ok, c.expected != nullptr) << wideToUtf8(value);
        if (c.expected) {
            EXPECT_EQ(value, c.expected);
        }
        // The state is checked whether or not the value was sent, because a value cut to the scale
        // is a success that still carries 01S07.
        if (c.state) {
            EXPECT_STREQ(state, c.state);
        } else {
            EXPECT_EQ(state, nullptr);
        }
    }
}

TEST(ParameterSubstitution, TimestampsKeepTheirFractionToTheParametersDigits)
{
    // The fraction counts nanoseconds: 123456000 is .123456 and fits six digits, while 123400000
    // is .1234 and needs four where three are allowed. Such a value is refused and not rounded,
    // since it would reach the server as another time. A count of 1000000000 is a full second and
    // no fraction at all.
    const struct {
        const char* name;
        SQLSMALLINT sqlType;
        SQLSMALLINT decimalDigits;
        SQLUINTEGER fraction;
        const wchar_t* expected; // null: refused with 22008
    } cases[] = {
        {"no fraction", SQL_TYPE_TIMESTAMP, 0, 0, L"{ts '2021-03-04 10:11:12'}"},
        {"microseconds (pyodbc, ODBC 2 type)", SQL_TIMESTAMP, 6, 123456000, L"{ts '2021-03-04 10:11:12.123456'}"},
        {"milliseconds, zeros left out", SQL_TYPE_TIMESTAMP, 3, 100000000, L"{ts '2021-03-04 10:11:12.1'}"},
        {"nanoseconds at nine digits", SQL_TYPE_TIMESTAMP, 9, 1, L"{ts '2021-03-04 10:11:12.000000001'}"},
        {"more digits than the parameter's", SQL_TYPE_TIMESTAMP, 3, 123400000, nullptr},
        {"a fraction without digits", SQL_TYPE_TIMESTAMP, 0, 1, nullptr},
        {"a fraction of a second or more", SQL_TYPE_TIMESTAMP, 9, 1000000000, nullptr},
        {"a character column keeps all nine, as text", SQL_WVARCHAR, 0, 5, L"'2021-03-04 10:11:12.000000005'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQL_TIMESTAMP_STRUCT stamp{2021, 3, 4, 10, 11, 12, c.fraction};
        // The parameter's decimal digits set the limit for a timestamp type. The character column
        // has 0 there and still keeps all nine places, because text has room for them.
        const ParameterBinding p{2, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, c.sqlType, 26, c.decimalDigits, &stamp,
                                 0, nullptr};
        std::wstring value, detail;
        const wchar_t* state = nullptr;
        const bool ok = getBindParamInfo(p, value, state, &detail);
        if (c.expected) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(value, c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(state, L"22008");
            EXPECT_NE(detail.find(L"parameter 2"), std::wstring::npos) << wideToUtf8(detail);
        }
    }
}

// A result block keeps its cells as UTF-8; reading a stored cell must give
// exactly what reading its wide text gives: codes, indicator and every byte
// of the target, whole or in pieces.
TEST(CellConversion, StoredCellsReadLikeTheirWideText)
{
    // The list mixes ordinary values with near misses such as "1." or "1e", because numbers in
    // stored cells and in wide text may be read by different code and would differ first at such
    // edges. The lone surrogate at the end cannot come from valid UTF-8 and has to survive storing
    // in a form that reads the same.
    const std::wstring cells[] = {
        L"",
        L"0",
        L"123",
        L"-7",
        L"  42 ",
        L"999999999999999999",
        L"9223372036854775808",
        L"4294967296",
        L"12.75",
        L"-1.5e3",
        // Decimal literals at the edges of the plain reading.
        L"1.",
        L".5",
        L"+1.5",
        L"-",
        L"-0",
        L"-inf",
        L"1e",
        L"1e+5",
        L"-12.5e-3",
        L"1e999",
        L"00012.50",
        L"1.5 ",
        L"inf",
        L"NaN",
        L"12abc",
        L"2021-03-04",
        L"20210304",
        L"2021-02-30",
        L"0000-00-00",
        L"2021-03-04T10:11:12.123",
        L"2021-03-04 10:11:12",
        L"10:11:12",
        L"abcdefghijklmnopqrstuvwxyz",
        L"Gr\u00fc\u00dfe \u65e5\u672c",
        L"x\U0001F600y",
        std::wstring(1, static_cast<wchar_t>(0xD800)) + L"z",
    };
    const SQLSMALLINT types[] = {SQL_C_CHAR,    SQL_C_WCHAR,     SQL_C_BINARY,         SQL_C_SBIGINT,   SQL_C_SLONG,
                                 SQL_C_ULONG,   SQL_C_SSHORT,    SQL_C_DOUBLE,         SQL_C_FLOAT,     SQL_C_BIT,
                                 SQL_C_NUMERIC, SQL_C_TYPE_DATE, SQL_C_TYPE_TIMESTAMP, SQL_C_TYPE_TIME, SQL_C_DEFAULT};
    const int16_t sqlTypes[] = {SQL_WVARCHAR, SQL_TYPE_TIMESTAMP, SQL_INTEGER};
    for (const std::wstring& cell : cells) {
        ResultRows rows;
        rows.push_back(ResultRow{cell});
        // A view into the rows' own storage. It stays usable because the rows are not changed
        // again before the next cell gets a container of its own.
        const std::string_view stored = rows.cell(0, 0);
        for (const int16_t sqlType : sqlTypes) {
            for (const SQLSMALLINT cType : types) {
                // 64 bytes take each of these values whole in one call, 7 force the long texts
                // into pieces. Being odd, 7 also tests that a wide read leaves the last byte
                // unused.
                for (const SQLLEN room : {SQLLEN(64), SQLLEN(7)}) {
                    SCOPED_TRACE(testing::Message() << "cell " << wideToUtf8Lenient(cell) << " type " << cType
                                                    << " sql " << sqlType << " room " << room);
                    // The same reads in pieces, a bounded number of them.
                    Target wideTarget(64), storedTarget(64);
                    PieceCursor widePiece, storedPiece;
                    // The longest wide text has 26 letters; 7 bytes hold two of them and a
                    // terminator, so 13 pieces are enough and the limit of 40 is not met in normal
                    // reading. Neither target is refilled between pieces, which is harmless
                    // because both must have received the same bytes each time.
                    for (int piece = 0; piece < 40 && !widePiece.finished; ++piece) {
                        // A value neither call would give as a length, so an indicator written by
                        // one reading and left alone by the other shows as a difference.
                        SQLLEN wideInd = -99, storedInd = -99;
                        const ConvertResult a =
                            convertCell(cell, sqlType, cType, wideTarget.data(), room, &wideInd, kNullDate, &widePiece);
                        const ConvertResult b = convertCell(stored, sqlType, cType, storedTarget.data(), room,
                                                            &storedInd, kNullDate, &storedPiece);
                        ASSERT_EQ(a.rc, b.rc) << piece;
                        ASSERT_EQ(a.sqlState == nullptr, b.sqlState == nullptr);
                        if (a.sqlState) {
                            ASSERT_STREQ(a.sqlState, b.sqlState);
                        }
                        ASSERT_EQ(wideInd, storedInd);
                        // Compares the whole vectors with their margins, so a byte written too far
                        // by only one of the two readings is found as well.
                        ASSERT_EQ(wideTarget.bytes, storedTarget.bytes);
                        ASSERT_EQ(widePiece.offsetBytes, storedPiece.offsetBytes);
                        ASSERT_EQ(widePiece.finished, storedPiece.finished);
                        if (a.rc != SQL_SUCCESS_WITH_INFO)
                            break;
                    }
                }
            }
        }
    }
}

// Text bound as a character type for a marker compared with a numeric column
// goes as the number the server would read from it, but only when it is a
// plain numeric literal: anything else stays quoted text, so no value can
// change the statement around it.
TEST(CellConversion, TextComparedWithANumberGoesBareOnlyAsAPlainLiteral)
{
    // Blanks or a tab in front and blanks behind are taken off, and the rest has to be a sign,
    // digits, a point and an exponent in plain ASCII. Words like NaN, digits of other scripts, a
    // trailing newline and a no-break space stay quoted, and so does anything that could end the
    // number and start new SQL, such as "1;DROP".
    const struct {
        const wchar_t* text;
        const wchar_t* sent; // when compared with a number
    } cases[] = {
        {L"10", L"10"},
        {L"12.9", L"12.9"},
        {L"1e5", L"1e5"},
        {L"2.5E-3", L"2.5E-3"},
        {L" 7 ", L"7"},
        {L"\t7", L"7"},
        {L"+3", L"+3"},
        {L"-0.5", L"-0.5"},
        {L".5", L".5"},
        {L"5.", L"5."},
        {L"9007199254740993", L"9007199254740993"},
        {L"123456789012345678901234567890.123456789", L"123456789012345678901234567890.123456789"},
        {L"1;DROP", L"'1;DROP'"},
        {L"1' OR '1'='1", L"'1'' OR ''1''=''1'"},
        {L"1 -- x", L"'1 -- x'"},
        {L"0x10", L"'0x10'"},
        {L"1 2", L"'1 2'"},
        {L"", L"''"},
        {L"   ", L"'   '"},
        {L"NaN", L"'NaN'"},
        {L"Infinity", L"'Infinity'"},
        {L"-inf", L"'-inf'"},
        {L"\u0661\u0662", L"'\u0661\u0662'"}, // Arabic-Indic digits
        {L"\uff11", L"'\uff11'"},             // a full-width digit
        {L"1,5", L"'1,5'"},
        {L"1e", L"'1e'"},
        {L"e5", L"'e5'"},
        {L".", L"'.'"},
        {L"+", L"'+'"},
        {L"--1", L"'--1'"},
        {L"+-1", L"'+-1'"},
        {L"1.2.3", L"'1.2.3'"},
        {L"1e5.5", L"'1e5.5'"},
        {L"1\n", L"'1\n'"},
        {L"1\u00a0", L"'1\u00a0'"},
        {L"1)", L"'1)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.text));
        // The expected text itself says which kind of row it is: one that starts with a quote was
        // not accepted as a number. isNumericLiteral must come to the same result as the binding
        // code.
        const bool literal = c.sent[0] != L'\'';
        EXPECT_EQ(isNumericLiteral(c.text), literal);
        const std::string narrow = wideToUtf8(c.text);
        std::u16string wide;
        for (const wchar_t ch : std::wstring(c.text))
            wide += static_cast<char16_t>(ch);
        // The same text is bound in four ways: by length, by terminator, with the default C type,
        // and as wide text whose length is counted in bytes, two per unit. The pointers lead into
        // the two strings above, which must stay unchanged while these bindings are in use.
        const struct {
            SQLSMALLINT cType;
            SQLSMALLINT sqlType;
            const void* value;
            SQLLEN length;
        } binds[] = {
            {SQL_C_CHAR, SQL_VARCHAR, narrow.c_str(), static_cast<SQLLEN>(narrow.size())},
            {SQL_C_CHAR, SQL_CHAR, narrow.c_str(), SQL_NTS},
            {SQL_C_DEFAULT, SQL_LONGVARCHAR, narrow.c_str(), SQL_NTS},
            {SQL_C_WCHAR, SQL_WVARCHAR, wide.c_str(), static_cast<SQLLEN>(wide.size() * 2)},
        };
        for (const auto& b : binds) {
            SCOPED_TRACE(b.sqlType);
            SQLLEN length = b.length;
            const ParameterBinding p{1, SQL_PARAM_INPUT, b.cType, b.sqlType, 0, 0, const_cast<void*>(b.value),
                                     0, &length};
            std::wstring value;
            const wchar_t* state = nullptr;
            // The last argument tells the conversion that the marker is compared with a number.
            // The caller has to know this from the statement; the binding alone does not show it.
            ASSERT_TRUE(getBindParamInfo(p, value, state, nullptr, true));
            EXPECT_EQ(wideToUtf8(value), wideToUtf8(c.sent));
            EXPECT_EQ(state, nullptr);
            // Not compared with a number: quoted text, as always.
            ASSERT_TRUE(getBindParamInfo(p, value, state, nullptr, false));
            // Here even a plain literal such as 10 must be quoted, as a text column compares texts
            // and a bare number would change the comparison.
            EXPECT_EQ(value.front(), L'\'') << wideToUtf8(value);
        }
    }
    // Bytes bound as SQL_C_BINARY are no character data: quoted.
    const char bytes[] = "10";
    SQLLEN length = 2;
    const ParameterBinding binary{1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARCHAR, 0, 0, const_cast<char*>(bytes),
                                  0, &length};
    std::wstring value;
    const wchar_t* state = nullptr;
    ASSERT_TRUE(getBindParamInfo(binary, value, state, nullptr, true));
    EXPECT_EQ(wideToUtf8(value), "'10'");
}

// Numeric C data bound to a character SQL type for a marker compared with a
// numeric column goes as its number, for every numeric C type and every
// character SQL type: quoted, the server would compare texts ('10' > '9' is
// false). Not compared with a number, it stays quoted text.
TEST(CellConversion, NumbersComparedWithANumberGoBareWhateverTheirCharacterType)
{
    const SQLINTEGER longValue = 10;
    const SQLSMALLINT shortValue = -7;
    const SQLSCHAR tinyValue = 9;
    // 2^53+1, which no double holds; it would come out as 9007199254740992 if the conversion went
    // through one. The next value, 2^64-1, in turn does not fit a signed 64-bit integer.
    const SQLBIGINT bigValue = 9007199254740993LL;
    const SQLUBIGINT ubigValue = 18446744073709551615ULL;
    const SQLDOUBLE doubleValue = 12.5;
    const SQLREAL floatValue = 0.25F;
    const unsigned char bitValue = 1;
    // 12345 is 0x3039, stored with the lowest byte first, and scale 2 makes it 123.45.
    SQL_NUMERIC_STRUCT numericValue{};
    numericValue.precision = 5;
    numericValue.scale = 2;
    numericValue.sign = 1;
    numericValue.val[0] = 0x39; // 12345 -> 123.45
    numericValue.val[1] = 0x30;
    // Some rows share a variable between signed and unsigned C types. That is possible because 10
    // and 9 have the same bytes in both; the negative short is read only as a signed type.
    const struct {
        SQLSMALLINT cType;
        const void* value;
        const char* number;
    } numbers[] = {
        {SQL_C_LONG, &longValue, "10"},
        {SQL_C_SLONG, &longValue, "10"},
        {SQL_C_ULONG, &longValue, "10"},
        {SQL_C_SHORT, &shortValue, "-7"},
        {SQL_C_SSHORT, &shortValue, "-7"},
        {SQL_C_STINYINT, &tinyValue, "9"},
        {SQL_C_UTINYINT, &tinyValue, "9"},
        {SQL_C_TINYINT, &tinyValue, "9"},
        {SQL_C_SBIGINT, &bigValue, "9007199254740993"},
        {SQL_C_UBIGINT, &ubigValue, "18446744073709551615"},
        {SQL_C_DOUBLE, &doubleValue, "12.5"},
        {SQL_C_FLOAT, &floatValue, "0.25"},
        {SQL_C_BIT, &bitValue, "1"},
        {SQL_C_NUMERIC, &numericValue, "123.45"},
    };
    for (const auto& n : numbers) {
        for (const SQLSMALLINT sqlType :
             {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR}) {
            SCOPED_TRACE(std::to_string(n.cType) + " as " + std::to_string(sqlType));
            // For these fixed-size C types a length of 0 is ignored and simply means "not NULL".
            SQLLEN length = 0;
            const ParameterBinding p{1, SQL_PARAM_INPUT, n.cType, sqlType, 0, 0, const_cast<void*>(n.value),
                                     0, &length};
            std::wstring value;
            const wchar_t* state = nullptr;
            ASSERT_TRUE(getBindParamInfo(p, value, state, nullptr, true));
            EXPECT_EQ(wideToUtf8(value), n.number);
            EXPECT_EQ(state, nullptr);
            ASSERT_TRUE(getBindParamInfo(p, value, state, nullptr, false));
            // The same digits in quotes: the flag changes only how the value is written, not which
            // digits are sent.
            EXPECT_EQ(wideToUtf8(value), std::string("'") + n.number + "'");
        }
    }
}

// Exercises the row container that stores cells as UTF-8 and gives back wide text: rows of
// different widths side by side, an empty row, then shrinking, adding after the cut and growing
// again.
TEST(ResultRows, KeepRowsOfAnyWidthAndCutOrGrow)
{
    ResultRows rows;
    rows.push_back(ResultRow{L"a", L"", L"\u00e9t\u00e9"});
    // Adds a row without cells, while the next line adds one with two cells that both hold the
    // same text. Rows need not have equal widths, so each keeps its own count.
    rows.emplace_back();
    rows.emplace_back(2, L"kept");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (ResultRow{L"a", L"", L"\u00e9t\u00e9"}));
    // The two ways to read differ: cell() gives the stored UTF-8 bytes, the index operator a row
    // of wide text made from them.
    EXPECT_EQ(rows.cell(0, 2), "\xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(rows[1].empty());
    EXPECT_EQ(rows.cell(1, 0), ""); // past a row's end reads as NULL
    EXPECT_EQ(rows.back()[1], L"kept");
    rows.resize(1);
    ASSERT_EQ(rows.size(), 1u);
    // Adding right after a cut must take the place of the dropped rows: the new row is number 1
    // and holds only its own cell, with nothing left of the old second row, and the row before it
    // still reads the same.
    rows.push_back(ResultRow{L"b"});
    EXPECT_EQ(rows[1], (ResultRow{L"b"}));
    EXPECT_EQ(rows[0][2], L"\u00e9t\u00e9");
    // Growing adds rows without cells, unlike a row of empty cells, whose width would not be 0.
    rows.resize(3);
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].size(), 0u);
    rows.clear();
    EXPECT_TRUE(rows.empty());
}

} // namespace
