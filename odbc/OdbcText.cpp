#include "odbc/OdbcText.h"

#include "core/TextHelpers.h"
#include "odbc/SqlState.h"

#include <cstring>

std::wstring fromSqlW(const SQLWCHAR* text, SQLLEN lengthChars)
{
    if (!text)
        return std::wstring();
    size_t units = 0;
    if (lengthChars == SQL_NTS) {
        while (text[units])
            ++units;
    } else if (lengthChars > 0) {
        units = static_cast<size_t>(lengthChars);
    }
    return utf16ToWide(reinterpret_cast<const char16_t*>(text), units);
}

std::wstring fromUtf8Lenient(const char* text)
{
    return text ? utf8ToWideLenient(text) : std::wstring();
}

OutStringResult writeOutString(const std::wstring& text, SQLPOINTER buffer, SQLLEN capacity, LengthUnit unit)
{
    const std::u16string u16 = wideToUtf16(text);
    OutStringResult result;
    result.fullLength =
        unit == LengthUnit::Bytes ? static_cast<SQLLEN>(u16.size() * 2) : static_cast<SQLLEN>(u16.size());
    if (!buffer || capacity <= 0) {
        // Only the length was asked for (null buffer), or there is no room
        // at all: ODBC reports the cut for a buffer that was given.
        result.truncated = buffer != nullptr && !u16.empty();
        result.rc = result.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        return result;
    }
    // Room in UTF-16 units, one of them for the terminator.
    const size_t roomUnits = static_cast<size_t>(unit == LengthUnit::Bytes ? capacity / 2 : capacity);
    if (roomUnits == 0) {
        result.truncated = !u16.empty();
        result.rc = result.truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
        return result;
    }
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
