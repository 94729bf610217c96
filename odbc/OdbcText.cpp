/*
 * Converts text between the caller's ODBC buffers and the driver's wide strings, in both
 * directions. A per-thread flag, raised by NarrowCall, picks the encoding: fromSqlAttributeText
 * and writeOutString read it, so a narrow function must hold the guard while its body runs.
 * Malformed input is refused with an OdbcError, except in fromUtf8Lenient. Output that does not
 * fit is cut at a character boundary and the cut is reported in OutStringResult, for which
 * postTruncation posts the record.
 */
#include "odbc/OdbcText.h"

#include "core/TextHelpers.h"
#include "odbc/OdbcError.h"
#include "odbc/SqlState.h"

#include <cstring>
#include <cwchar>
#include <stdexcept>

std::wstring fromSqlW(const SQLWCHAR* text, SQLLEN lengthChars, const wchar_t* what)
{
    if (!text)
        return std::wstring();
    size_t units = 0;
    // Any other negative length leaves units at 0 and would read as empty text, so the caller has
    // to rule it out first.
    if (lengthChars == SQL_NTS) {
        while (text[units])
            ++units;
    } else if (lengthChars > 0) {
        units = static_cast<size_t>(lengthChars);
    }
    const auto* u16 = reinterpret_cast<const char16_t*>(text);
    // The whole text is checked before any of it is converted. D83D DE00 passes as one pair and
    // both units are skipped; DE00 alone, or D83D as the last unit, throws with its position
    // counted from 1.
    for (size_t i = 0; i < units; ++i) {
        const char16_t u = u16[i];
        if (u < 0xD800 || u > 0xDFFF)
            continue;
        if (u <= 0xDBFF && i + 1 < units && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        wchar_t unit[8];
        std::swprintf(unit, 8, L"%04X", static_cast<unsigned>(u));
        throw OdbcError(SqlState::InvalidCharacterValue,
                        std::wstring(what) + L" is not UTF-16 text: an unpaired surrogate (U+" + unit + L") at unit " +
                            std::to_wstring(i + 1) + L" of " + std::to_wstring(units) + L"; nothing was done with it");
    }
    return utf16ToWide(u16, units);
}

std::wstring fromUtf8Lenient(const char* text)
{
    return text ? utf8ToWideLenient(text) : std::wstring();
}

namespace
{
thread_local bool narrowCall = false;

OutStringResult writeOutUtf8(const std::wstring& text, SQLPOINTER buffer, SQLLEN capacity)
{
    const std::string u8 = wideToUtf8Lenient(text);
    OutStringResult result;
    result.fullLength = static_cast<SQLLEN>(u8.size());
    if (!buffer || capacity <= 0) {
        // A buffer without room for the terminator holds nothing ODBC
        // promises, an empty text included: 01004.
        result.truncated = buffer != nullptr;
        result.rc = result.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        return result;
    }
    size_t copy = u8.size();
    // Capacity is at least 1 here, so the subtraction cannot wrap. With the bytes C3 A9 (one
    // character) and capacity 2, copy becomes 1, byte 1 is a continuation byte, and copy drops to
    // 0: the caller gets an empty text and a full length of 2.
    if (copy > static_cast<size_t>(capacity) - 1) {
        copy = static_cast<size_t>(capacity) - 1;
        // Back to the first byte of the character the cut falls in.
        while (copy > 0 && (static_cast<unsigned char>(u8[copy]) & 0xC0) == 0x80)
            --copy;
        result.truncated = true;
        result.rc = SQL_SUCCESS_WITH_INFO;
    }
    char* out = static_cast<char*>(buffer);
    std::memcpy(out, u8.data(), copy);
    out[copy] = 0;
    return result;
}
} // namespace

// The previous flag is kept so that the end of an inner scope leaves the outer one still narrow.
NarrowCall::NarrowCall() noexcept : outer_(narrowCall)
{
    narrowCall = true;
}

NarrowCall::~NarrowCall()
{
    narrowCall = outer_;
}

bool inNarrowCall() noexcept
{
    return narrowCall;
}

std::wstring fromSqlAttributeText(const void* value, SQLINTEGER lengthBytes)
{
    if (!isValidLength(lengthBytes))
        throw OdbcError(SqlState::InvalidLength);
    if (!value)
        return std::wstring();
    // SQL_NTS is a negative marker, so it is passed on unhalved; a real byte length becomes UTF-16
    // units, 7 bytes giving 3.
    if (!narrowCall)
        return fromSqlW(static_cast<const SQLWCHAR*>(value), lengthBytes == SQL_NTS ? SQL_NTS : lengthBytes / 2,
                        L"the attribute's value");
    const char* bytes = static_cast<const char*>(value);
    const size_t n = lengthBytes == SQL_NTS ? std::strlen(bytes) : static_cast<size_t>(lengthBytes);
    try {
        return utf8ToWide(std::string(bytes, n));
    } catch (const std::range_error&) {
        throw OdbcError(SqlState::InvalidCharacterValue, L"the attribute's value is not UTF-8 text");
    }
}

OutStringResult writeOutString(const std::wstring& text, SQLPOINTER buffer, SQLLEN capacity, LengthUnit unit)
{
    if (narrowCall)
        return writeOutUtf8(text, buffer, capacity);
    const std::u16string u16 = wideToUtf16(text);
    OutStringResult result;
    // Taken before any cut, so the caller can learn the size it needs and call again with a larger
    // buffer.
    result.fullLength =
        unit == LengthUnit::Bytes ? static_cast<SQLLEN>(u16.size() * 2) : static_cast<SQLLEN>(u16.size());
    if (!buffer || capacity <= 0) {
        // Only the length was asked for (null buffer), or there is no room
        // at all: ODBC reports the cut for a buffer that was given, even of
        // an empty text (its terminator did not fit).
        result.truncated = buffer != nullptr;
        result.rc = result.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        return result;
    }
    // Room in UTF-16 units, one of them for the terminator.
    const size_t roomUnits = static_cast<size_t>(unit == LengthUnit::Bytes ? capacity / 2 : capacity);
    // A capacity of 1 byte holds no whole unit, and roomUnits - 1 below would wrap to a huge
    // count.
    if (roomUnits == 0) {
        result.truncated = true;
        result.rc = result.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        return result;
    }
    // Five units a, b, c, D83D, DE00 with a capacity of 10 bytes: roomUnits is 5, copy becomes 4,
    // the last unit kept would be D83D, so copy drops to 3 and "abc" is written.
    size_t copy = u16.size();
    if (copy > roomUnits - 1) {
        copy = roomUnits - 1;
        // Never leave the high half of a surrogate pair at the end.
        if (copy > 0 && u16[copy - 1] >= 0xD800 && u16[copy - 1] <= 0xDBFF)
            --copy;
        result.truncated = true;
        result.rc = SQL_SUCCESS_WITH_INFO;
    }
    char16_t* out = static_cast<char16_t*>(buffer);
    std::memcpy(out, u16.data(), copy * sizeof(char16_t));
    out[copy] = 0;
    return result;
}

SQLRETURN postTruncation(DiagList& diagnostics)
{
    postDiag(diagnostics, SqlState::StringTruncated);
    return SQL_SUCCESS_WITH_INFO;
}
