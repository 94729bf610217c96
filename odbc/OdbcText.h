// The one place where text crosses the ODBC boundary.
//
// SQLWCHAR is UTF-16 (unixODBC's default build); the driver works on wide
// text (UTF-32) inside. Every string that an export hands back goes through
// writeOutString, which knows the caller's capacity and whether the function
// counts bytes or characters (see LengthUnit and kLengthUnits below).
//
// The narrow twins of the wide functions (SQLGetInfo beside SQLGetInfoW...)
// run the wide function's body inside a NarrowCall: their text is UTF-8,
// whatever the process locale, and every length of it counts bytes.
#pragma once
#include "core/SecretMasking.h"
#include "odbc/DiagRecord.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <type_traits>

static_assert(sizeof(SQLWCHAR) == 2, "the driver expects UTF-16 SQLWCHAR");
static_assert(sizeof(SQLLEN) == 8 && sizeof(SQLULEN) == 8, "64-bit ODBC build expected");

// Input text of an export: length in characters (UTF-16 units) or SQL_NTS.
// A null pointer gives an empty text. A negative length other than SQL_NTS
// is the caller's error and is reported by the caller (see isValidLength).
// The text is read strictly: an unpaired surrogate is no character, and is
// refused with 22018 (OdbcError) naming what the text is (what) and where
// the unit stands, never run or stored as U+FFFD in its place; the narrow
// functions refuse bytes that are not UTF-8 the same way.
std::wstring fromSqlW(const SQLWCHAR* text, SQLLEN lengthChars = SQL_NTS, const wchar_t* what = L"the text");
// The same for the narrow installer callbacks (UTF-8 bytes).
std::wstring fromUtf8Lenient(const char* text);

// The text of a string attribute's value: UTF-16 with its length in bytes, or
// UTF-8 in a narrow call (HY090 for a negative length other than SQL_NTS,
// 22018 for bytes that are no UTF-8).
std::wstring fromSqlAttributeText(const void* value, SQLINTEGER lengthBytes);

// Marks the calls made on this thread while it lives as a narrow function's:
// writeOutString writes UTF-8 and counts bytes. Nested scopes are allowed.
class NarrowCall
{
  public:
    NarrowCall() noexcept;
    ~NarrowCall();
    NarrowCall(const NarrowCall&) = delete;
    NarrowCall& operator=(const NarrowCall&) = delete;

  private:
    bool outer_;
};
// True inside a NarrowCall on this thread.
bool inNarrowCall() noexcept;

// True for SQL_NTS and for lengths >= 0.
inline bool isValidLength(SQLLEN length)
{
    return length == SQL_NTS || length >= 0;
}

// How a function counts the buffer length it is given and the length it
// returns (ODBC 3.8 reference, "Unicode Drivers" and each function's page).
// A narrow function counts bytes for every string: its characters are bytes.
enum class LengthUnit { Bytes, Chars };

struct LengthUnitEntry {
    const char* function;
    LengthUnit unit;
};
// The counting table of every string output the driver writes.
inline constexpr LengthUnitEntry kLengthUnits[] = {
    {"SQLDriverConnectW", LengthUnit::Chars},  // OutConnectionString
    {"SQLGetDiagRecW", LengthUnit::Chars},     // MessageText
    {"SQLNativeSqlW", LengthUnit::Chars},      // OutStatementText
    {"SQLGetCursorNameW", LengthUnit::Chars},  // CursorName
    {"SQLGetDiagFieldW", LengthUnit::Bytes},   // string fields
    {"SQLGetInfoW", LengthUnit::Bytes},        // InfoValue
    {"SQLGetConnectAttrW", LengthUnit::Bytes}, // string attributes
    {"SQLGetStmtAttrW", LengthUnit::Bytes},    // string attributes
};
constexpr LengthUnit lengthUnitOf(const char* function)
{
    for (const auto& e : kLengthUnits) {
        const char* a = e.function;
        const char* b = function;
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        if (*a == 0 && *b == 0)
            return e.unit;
    }
    return LengthUnit::Bytes;
}

// Result of writing one output string.
struct OutStringResult {
    SQLRETURN rc = SQL_SUCCESS; // SQL_SUCCESS_WITH_INFO when the text was cut (01004)
    SQLLEN fullLength = 0;      // whole text's length in the function's unit, without the terminator
    bool truncated = false;
};

// Copies text into buffer (capacity in the given unit), NUL-terminated, never
// splitting a surrogate pair; a null buffer or zero capacity writes nothing
// and still reports the full length. In a NarrowCall the text is UTF-8, the
// capacity and the length are bytes whatever the unit, and a cut never
// splits a character.
OutStringResult writeOutString(const std::wstring& text, SQLPOINTER buffer, SQLLEN capacity, LengthUnit unit);

// Stores a length in the caller's length field of whatever width; a value
// that does not fit is clamped.
template <class L> void storeLength(L* target, SQLLEN value)
{
    if (!target)
        return;
    constexpr SQLLEN maxValue = static_cast<SQLLEN>(static_cast<std::make_unsigned_t<L>>(~0) >> 1);
    *target = static_cast<L>(value > maxValue ? maxValue : value);
}

// An export's string output: writes the text (writeOutString), stores its
// full length in lengthOut and, when the text was cut, posts the 01004
// record on the handle's list; SQL_SUCCESS_WITH_INFO then.
SQLRETURN postTruncation(DiagList& diagnostics);
template <class L>
SQLRETURN writeOutText(DiagList& diagnostics, const std::wstring& text, SQLPOINTER buffer, SQLLEN capacity,
                       LengthUnit unit, L* lengthOut)
{
    const OutStringResult written = writeOutString(text, buffer, capacity, unit);
    storeLength(lengthOut, written.fullLength);
    return written.truncated ? postTruncation(diagnostics) : written.rc;
}
