#include "odbc/CellConversion.h"

#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ResultSet.h"
#include "odbc/SqlState.h"
#include "odbc/TypeTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace
{

ConvertResult failure(SqlState state)
{
    const SqlStateEntry& entry = sqlStateEntry(state);
    return ConvertResult{SQL_ERROR, entry.state, entry.text};
}

const ConvertResult kTruncated{SQL_SUCCESS_WITH_INFO, sqlStateEntry(SqlState::StringTruncated).state,
                               sqlStateEntry(SqlState::StringTruncated).text};

template <class T> void put(SQLPOINTER target, const T& value, SQLLEN* indicator)
{
    if (target)
        std::memcpy(target, &value, sizeof(T));
    if (indicator)
        *indicator = static_cast<SQLLEN>(sizeof(T));
}

// A number's fraction, or a timestamp's time of day, that the target has no
// room for: the value is given without it, with a warning.
const ConvertResult kFractionTruncated{SQL_SUCCESS_WITH_INFO, L"01S07", L"Fractional truncation"};

const ConvertResult kNotANumber = failure(SqlState::InvalidCharacterValue);
const ConvertResult kOutOfRange = failure(SqlState::NumericOutOfRange);
const ConvertResult kNotADatetime = failure(SqlState::InvalidCharacterValue);
const ConvertResult kInvalidDatetime = failure(SqlState::InvalidDatetimeFormat);

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// What a cell holds when read as a number. The whole cell counts (blanks
// around it aside): "12abc", "0x10" or "1,5" are not numbers, and the words
// for infinity and NaN, which no numeric target holds, are told apart so
// that they are reported as out of range.
enum class NumberKind { Integer, Decimal, NotFinite, Invalid };

struct NumberText {
    NumberKind kind = NumberKind::Invalid;
    std::string literal; // ASCII, without blanks and without a leading "+"
};

NumberText readNumberText(const std::wstring& cell)
{
    NumberText out;
    size_t begin = 0, end = cell.size();
    while (begin < end && isBlank(cell[begin]))
        ++begin;
    while (end > begin && isBlank(cell[end - 1]))
        --end;
    size_t i = begin;
    const bool negative = i < end && cell[i] == L'-';
    if (i < end && (cell[i] == L'-' || cell[i] == L'+'))
        ++i;
    // Infinity and NaN in any case (a digit starts neither).
    if (i < end && (cell[i] < L'0' || cell[i] > L'9')) {
        wchar_t lowered[9];
        size_t letters = 0;
        for (size_t j = i; j < end && letters < 9; ++j)
            lowered[letters++] = static_cast<wchar_t>(std::towlower(cell[j]));
        const std::wstring_view word(lowered, letters);
        if (end - i == word.size() && (word == L"inf" || word == L"infinity" || word == L"nan")) {
            out.kind = NumberKind::NotFinite;
            return out;
        }
    }
    if (negative)
        out.literal += '-';
    size_t digits = 0;
    bool fraction = false, exponent = false;
    for (; i < end && cell[i] >= L'0' && cell[i] <= L'9'; ++i, ++digits)
        out.literal += static_cast<char>(cell[i]);
    if (i < end && cell[i] == L'.') {
        fraction = true;
        out.literal += '.';
        for (++i; i < end && cell[i] >= L'0' && cell[i] <= L'9'; ++i, ++digits)
            out.literal += static_cast<char>(cell[i]);
    }
    if (digits == 0)
        return out;
    if (i < end && (cell[i] == L'e' || cell[i] == L'E')) {
        exponent = true;
        out.literal += 'e';
        ++i;
        if (i < end && (cell[i] == L'-' || cell[i] == L'+'))
            out.literal += static_cast<char>(cell[i++]);
        size_t expDigits = 0;
        for (; i < end && cell[i] >= L'0' && cell[i] <= L'9'; ++i, ++expDigits)
            out.literal += static_cast<char>(cell[i]);
        if (expDigits == 0)
            return out;
    }
    if (i != end)
        return out;
    out.kind = fraction || exponent ? NumberKind::Decimal : NumberKind::Integer;
    return out;
}

// The cell as a finite double; 22018 or 22003 otherwise. A number too
// close to zero for a double reads as zero; tiny (when given) says a value
// that is not zero became zero so.
ConvertResult readDouble(const std::wstring& cell, double& value, bool* tiny = nullptr)
{
    if (tiny)
        *tiny = false;
    const NumberText n = readNumberText(cell);
    if (n.kind == NumberKind::Invalid)
        return kNotANumber;
    if (n.kind == NumberKind::NotFinite)
        return kOutOfRange;
    const std::string& t = n.literal;
    const size_t e = t.find_first_of("eE");
    const bool nonZero = t.substr(0, e).find_first_of("123456789") != std::string::npos;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
    if (r.ec == std::errc::result_out_of_range && nonZero && e != std::string::npos && e + 1 < t.size() &&
        t[e + 1] == '-') {
        // Past the smallest double: as close as a double comes is zero.
        value = t[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(value)) {
        return kOutOfRange;
    }
    if (tiny)
        *tiny = value == 0 && nonZero;
    return {};
}

// A number as exact decimal digits: whole part without leading zeros and
// fraction without trailing zeros (both empty for zero). An exponent that
// puts digits past any SQL number makes it huge; a tiny one keeps the
// fraction's first digits far enough out that any scale cuts them.
struct Decimal {
    bool negative = false;
    bool huge = false;
    std::string whole;
    std::string fraction;
};

Decimal readDecimal(const std::wstring& text)
{
    Decimal d;
    size_t i = 0;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        d.negative = text[i++] == L'-';
    std::string digits;
    long point = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        digits += static_cast<char>(text[i]);
    point = static_cast<long>(digits.size());
    if (i < text.size() && text[i] == L'.')
        for (++i; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
            digits += static_cast<char>(text[i]);
    if (i < text.size() && (text[i] == L'e' || text[i] == L'E')) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
            minus = text[i++] == L'-';
        long exponent = 0;
        for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
            exponent = std::min(exponent * 10 + (text[i] - L'0'), 100000L);
        point += minus ? -exponent : exponent;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        d.negative = false;
        return d;
    }
    constexpr long kFar = 400; // past DOUBLE's and DECIMAL's digits
    if (point > kFar) {
        d.huge = true;
        return d;
    }
    if (point < -kFar) {
        d.fraction = std::string(static_cast<size_t>(kFar), '0') + digits.substr(first);
    } else if (point <= 0) {
        d.fraction = std::string(static_cast<size_t>(-point), '0') + digits;
    } else {
        if (static_cast<size_t>(point) > digits.size())
            digits.append(static_cast<size_t>(point) - digits.size(), '0');
        d.whole = digits.substr(0, static_cast<size_t>(point));
        d.fraction = digits.substr(static_cast<size_t>(point));
    }
    d.whole.erase(0, std::min(d.whole.find_first_not_of('0'), d.whole.size()));
    d.fraction.erase(d.fraction.find_last_not_of('0') + 1);
    if (d.whole.empty() && d.fraction.empty())
        d.negative = false;
    return d;
}

std::wstring decimalText(const Decimal& d)
{
    std::string s = d.negative ? "-" : "";
    s += d.whole.empty() ? "0" : d.whole;
    if (!d.fraction.empty())
        s += "." + d.fraction;
    return std::wstring(s.begin(), s.end());
}

// The whole part within [-lowest, highest] (magnitudes).
bool wholeFits(const Decimal& d, unsigned long long highest, unsigned long long lowest)
{
    if (d.huge || d.whole.size() > 20)
        return false;
    unsigned long long magnitude = 0;
    for (const char c : d.whole) {
        const auto digit = static_cast<unsigned long long>(c - '0');
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    return d.negative ? magnitude <= lowest : magnitude <= highest;
}

// The cell's number read exactly from its digits; 22018 for text that is
// no number, 22003 for one that is not finite.
ConvertResult readCellDecimal(const std::wstring& cell, Decimal& d)
{
    const NumberText n = readNumberText(cell);
    if (n.kind == NumberKind::Invalid)
        return kNotANumber;
    if (n.kind == NumberKind::NotFinite)
        return kOutOfRange;
    d = readDecimal(std::wstring(n.literal.begin(), n.literal.end()));
    return {};
}

// The whole part's magnitude of a number wholeFits has passed.
unsigned long long wholeMagnitude(const Decimal& d)
{
    unsigned long long magnitude = 0;
    for (const char c : d.whole)
        magnitude = magnitude * 10 + static_cast<unsigned long long>(c - '0');
    return magnitude;
}

template <class T> ConvertResult putInteger(const std::wstring& cell, SQLPOINTER target, SQLLEN* indicator)
{
    long long v = 0;
    size_t i = 0;
    // Plain digits (what the server sends for integer columns) are read
    // straight; anything else is read as a literal.
    if (cell.size() <= 18) {
        while (i < cell.size() && cell[i] >= L'0' && cell[i] <= L'9')
            v = v * 10 + (cell[i++] - L'0');
    }
    if (i != 0 && i == cell.size()) {
        if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            return kOutOfRange;
        put<T>(target, static_cast<T>(v), indicator);
        return {};
    }
    Decimal d;
    if (const ConvertResult read = readCellDecimal(cell, d); read.rc != SQL_SUCCESS)
        return read;
    const unsigned long long highest = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    const unsigned long long lowest =
        std::numeric_limits<T>::is_signed ? highest + 1 : 0; // the magnitude of the type's minimum
    if (!wholeFits(d, highest, lowest))
        return kOutOfRange;
    const unsigned long long magnitude = wholeMagnitude(d);
    T value = static_cast<T>(magnitude);
    if (d.negative && magnitude != 0) // a signed type here: the minimum's magnitude is highest + 1
        value = static_cast<T>(-static_cast<long long>(magnitude - 1) - 1);
    put<T>(target, value, indicator);
    return d.fraction.empty() ? ConvertResult{} : kFractionTruncated;
}

// Character and binary targets: the bytes of the converted text, from the
// piece cursor on, cut to the buffer with room for the terminator (a wide
// buffer of an odd length holds its whole units less one).
ConvertResult putBytes(std::string_view bytes, size_t terminatorBytes, size_t unitBytes, SQLPOINTER target,
                       SQLLEN bufferLength, SQLLEN* indicator, PieceCursor* piece)
{
    const size_t start = piece ? std::min(piece->offsetBytes, bytes.size()) : 0;
    const size_t remaining = bytes.size() - start;
    if (indicator)
        *indicator = static_cast<SQLLEN>(remaining);
    if (!target || bufferLength <= 0) {
        if (remaining == 0 && piece)
            piece->finished = true;
        return remaining > 0 ? kTruncated : ConvertResult{};
    }
    size_t room = static_cast<size_t>(bufferLength);
    room = room > terminatorBytes ? room - terminatorBytes : 0;
    room -= room % unitBytes;
    // ODBC's pieces: each fills the buffer but for the terminator, whatever
    // falls at its end (the first bytes of a UTF-8 sequence, the first half
    // of a surrogate pair), and the next goes on from there; the pieces
    // joined by their counts are the value byte for byte. A piece that
    // stopped before a whole character instead holds fewer bytes than an
    // application counting ODBC's way takes from it, and what it joins has
    // the terminator in the middle and bytes missing.
    const size_t copy = std::min(room, remaining);
    auto* out = static_cast<char*>(target);
    std::memcpy(out, bytes.data() + start, copy);
    if (terminatorBytes > 0 && static_cast<size_t>(bufferLength) >= copy + terminatorBytes)
        std::memset(out + copy, 0, terminatorBytes);
    if (piece) {
        piece->offsetBytes = start + copy;
        piece->finished = copy == remaining;
    }
    return copy < remaining ? kTruncated : ConvertResult{};
}

// The characters of a number, date or time read as text that must reach
// the buffer whole (ODBC's SQL-to-character tables): all of a date; a
// number up to its decimal point (all of it when it has an exponent); a
// time or timestamp up to its seconds. Only what follows may be cut.
template <class Ch> size_t charsKeptWhole(std::basic_string_view<Ch> text, bool number, bool clock)
{
    if (number) {
        for (const Ch c : text)
            if (c == Ch('e') || c == Ch('E'))
                return text.size();
        const size_t point = text.find(Ch('.'));
        return point == std::basic_string_view<Ch>::npos ? text.size() : point;
    }
    if (clock) {
        const size_t colon = text.rfind(Ch(':'));
        if (colon == std::basic_string_view<Ch>::npos)
            return text.size();
        const size_t point = text.find(Ch('.'), colon);
        return point == std::basic_string_view<Ch>::npos ? text.size() : point;
    }
    return text.size();
}

// Character targets are filled from a conversion buffer that each thread
// keeps between calls: reading a cell costs no allocation. A buffer grown by
// an unusually long value is given back before the next one.
template <class S> S& scratch(size_t chars)
{
    thread_local S buffer;
    constexpr size_t kKeptUnits = 64 * 1024;
    if (buffer.capacity() > kKeptUnits && chars <= kKeptUnits)
        S().swap(buffer);
    buffer.clear();
    return buffer;
}

// The UTF-16 bytes of a text (wideToUtf16): one unit per character in the
// Basic Multilingual Plane, the library's conversion otherwise.
std::string_view utf16Bytes(const std::wstring& text)
{
    std::u16string& units = scratch<std::u16string>(text.size());
    units.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto cp = static_cast<char32_t>(text[i]);
        if (cp >= 0x10000) {
            units = wideToUtf16(text);
            break;
        }
        units[i] = cp >= 0xD800 && cp <= 0xDFFF ? char16_t(0xFFFD) : static_cast<char16_t>(cp);
    }
    return std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
}

// The UTF-8 bytes of a text (wideToUtf8Lenient), ASCII copied straight.
std::string_view utf8Bytes(const std::wstring& text)
{
    std::string& bytes = scratch<std::string>(text.size());
    bytes.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto cp = static_cast<char32_t>(text[i]);
        if (cp >= 0x80) {
            bytes = wideToUtf8Lenient(text);
            break;
        }
        bytes[i] = static_cast<char>(cp);
    }
    return bytes;
}

// Date and time fields: a run of exactly count ASCII digits at the position.
bool digitsAt(std::wstring_view text, size_t at, size_t count, int& value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        value = value * 10 + (text[i] - L'0');
    }
    return true;
}

bool isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool isCalendarDate(int year, int month, int day)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    return day <= kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
}

// "HH:MM:SS" with an optional fraction of 1 to 9 digits, and nothing else.
// -1 when the text has another shape, -2 for a time no clock shows; the
// fraction in nanoseconds. With cut given, a fraction of more digits is one
// too: its first nine are kept, and cut says whether a digit that is not 0
// went (a cell of a server that keeps finer time).
int readTimeOfDay(std::wstring_view text, SQL_TIME_STRUCT& time, SQLUINTEGER& fraction, bool* cut = nullptr)
{
    int h = 0, m = 0, sec = 0;
    if (cut)
        *cut = false;
    if (text.size() < 8 || text[2] != L':' || text[5] != L':' || !digitsAt(text, 0, 2, h) || !digitsAt(text, 3, 2, m) ||
        !digitsAt(text, 6, 2, sec))
        return -1;
    fraction = 0;
    if (text.size() > 8) {
        const size_t digits = text.size() - 9;
        const size_t kept = std::min<size_t>(digits, 9);
        int part = 0;
        if (text[8] != L'.' || digits < 1 || (digits > 9 && !cut) || !digitsAt(text, 9, kept, part))
            return -1;
        for (size_t i = 9 + kept; i < text.size(); ++i) {
            if (text[i] < L'0' || text[i] > L'9')
                return -1;
            if (text[i] != L'0')
                *cut = true;
        }
        fraction = static_cast<SQLUINTEGER>(part);
        for (size_t i = kept; i < 9; ++i)
            fraction *= 10;
    }
    if (h > 23 || m > 59 || sec > 59)
        return -2;
    time.hour = static_cast<SQLUSMALLINT>(h);
    time.minute = static_cast<SQLUSMALLINT>(m);
    time.second = static_cast<SQLUSMALLINT>(sec);
    return 0;
}

// A numeric structure from a decimal text: sign, digits, scale from the
// digits after the point (less the exponent); precision = number of digits.
ConvertResult toNumericStruct(const std::wstring& text, SQL_NUMERIC_STRUCT& out)
{
    std::memset(&out, 0, sizeof(out));
    const NumberText n = readNumberText(text);
    if (n.kind == NumberKind::Invalid)
        return kNotANumber;
    if (n.kind == NumberKind::NotFinite)
        return kOutOfRange;
    const std::string& t = n.literal;
    size_t i = 0;
    const bool negative = i < t.size() && t[i] == '-';
    if (negative)
        ++i;
    unsigned __int128 value = 0;
    int digits = 0, scale = 0;
    bool point = false, cut = false;
    for (; i < t.size() && t[i] != 'e'; ++i) {
        if (t[i] == '.') {
            point = true;
            continue;
        }
        if (digits >= 38 && point) {
            // Fraction digits past what a numeric holds are cut (01S07).
            cut = cut || t[i] != '0';
            continue;
        }
        if (digits >= 38)
            return kOutOfRange;
        value = value * 10 + static_cast<unsigned>(t[i] - '0');
        if (value != 0 || point)
            ++digits;
        if (point)
            ++scale;
    }
    if (i < t.size()) {
        long exponent = 0;
        const auto r = std::from_chars(t.data() + i + 1 + (t[i + 1] == '+' ? 1 : 0), t.data() + t.size(), exponent);
        if (r.ec != std::errc() || exponent > 1000)
            return kOutOfRange;
        exponent = std::max(exponent, -1000L);
        scale -= static_cast<int>(exponent);
        for (; scale < 0 && value != 0; ++scale) {
            if (++digits > 38)
                return kOutOfRange;
            value *= 10;
        }
        if (scale < 0 || value == 0)
            scale = std::max(scale, 0);
        // A fraction past the 38 digits a numeric holds is cut, down to
        // zero for a number as small as 1e-300 (01S07).
        for (; scale > 38; --scale) {
            cut = cut || value % 10 != 0;
            value /= 10;
        }
        if (value == 0) {
            scale = 0;
            digits = 0;
        } else {
            digits = 0;
            for (unsigned __int128 rest = value; rest != 0; rest /= 10)
                ++digits;
        }
    }
    out.precision = static_cast<SQLCHAR>(digits == 0 ? 1 : digits);
    out.scale = static_cast<SQLSCHAR>(scale);
    out.sign = negative ? 0 : 1;
    for (int b = 0; b < SQL_MAX_NUMERIC_LEN; ++b) {
        out.val[b] = static_cast<SQLCHAR>(value & 0xFF);
        value >>= 8;
    }
    return cut ? kFractionTruncated : ConvertResult{};
}

std::wstring numericStructText(const SQL_NUMERIC_STRUCT& n)
{
    unsigned __int128 value = 0;
    for (int b = SQL_MAX_NUMERIC_LEN - 1; b >= 0; --b)
        value = (value << 8) | n.val[b];
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    if (n.scale > 0) {
        const size_t scale = static_cast<size_t>(n.scale);
        if (digits.size() <= scale)
            digits.insert(0, scale - digits.size() + 1, L'0');
        digits.insert(digits.size() - scale, 1, L'.');
    } else if (n.scale < 0) {
        digits.append(static_cast<size_t>(-n.scale), L'0');
    }
    return n.sign == 0 ? L"-" + digits : digits;
}

// A numeric structure (from toNumericStruct) brought to the target's
// precision and scale: digits of the fraction past the scale are cut
// (01S07); a value with more digits than the precision, or one the
// structure cannot hold at that scale, is 22003.
ConvertResult rescaleNumeric(SQL_NUMERIC_STRUCT& n, const NumericLayout& layout)
{
    const int precision = layout.precision >= 1 && layout.precision <= 38 ? layout.precision : 38;
    const int scale = layout.scale;
    if (scale > precision || scale < -38)
        return kOutOfRange;
    unsigned __int128 value = 0;
    for (int b = SQL_MAX_NUMERIC_LEN - 1; b >= 0; --b)
        value = (value << 8) | n.val[b];
    static const unsigned __int128 kLimit = [] {
        unsigned __int128 v = 1;
        for (int i = 0; i < 38; ++i)
            v *= 10;
        return v;
    }();
    bool cut = false;
    int current = n.scale;
    for (; current < scale; ++current) {
        if (value >= kLimit / 10)
            return kOutOfRange;
        value *= 10;
    }
    for (; current > scale; --current) {
        cut = cut || value % 10 != 0;
        value /= 10;
    }
    unsigned __int128 bound = 1;
    for (int i = 0; i < precision; ++i)
        bound *= 10;
    if (value >= bound)
        return kOutOfRange;
    n.precision = static_cast<SQLCHAR>(precision);
    n.scale = static_cast<SQLSCHAR>(scale);
    if (value == 0)
        n.sign = 1;
    for (int b = 0; b < SQL_MAX_NUMERIC_LEN; ++b) {
        n.val[b] = static_cast<SQLCHAR>(value & 0xFF);
        value >>= 8;
    }
    return cut ? kFractionTruncated : ConvertResult{};
}

bool hasNonZeroDigit(std::wstring_view text)
{
    for (const wchar_t c : text)
        if (c >= L'1' && c <= L'9')
            return true;
    return false;
}

enum class ValueKind { Text, Number, Date, Time, Timestamp };

ValueKind sqlValueKind(int16_t sqlType)
{
    if (isNumericSqlType(sqlType))
        return ValueKind::Number;
    switch (sqlType) {
    case SQL_TYPE_DATE:
    case SQL_DATE:
        return ValueKind::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
        return ValueKind::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return ValueKind::Timestamp;
    default:
        return ValueKind::Text;
    }
}

ValueKind cValueKind(SQLSMALLINT cType)
{
    switch (cType) {
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_BIT:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_C_NUMERIC:
        return ValueKind::Number;
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE:
        return ValueKind::Date;
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME:
        return ValueKind::Time;
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP:
        return ValueKind::Timestamp;
    default:
        return ValueKind::Text;
    }
}

// ODBC's table of conversions from SQL to C types: a date or time is no
// number and a number no date or time; a date has no time of day, a time no
// date. Text converts to anything, anything to text.
bool conversionDefined(int16_t sqlType, SQLSMALLINT cType)
{
    const ValueKind from = sqlValueKind(sqlType);
    const ValueKind to = cValueKind(cType);
    if (from == ValueKind::Text || to == ValueKind::Text || from == to)
        return true;
    if (from == ValueKind::Number || to == ValueKind::Number)
        return false;
    // Between the datetime kinds: a timestamp gives either part, a date or a
    // time becomes a timestamp; a date is never a time, nor a time a date.
    return from == ValueKind::Timestamp || to == ValueKind::Timestamp;
}

// A character target (terminator and unit of 1 byte for SQL_C_CHAR, 2 for
// SQL_C_WCHAR) from the value's bytes. The first piece of a number, date or
// time is refused with 22003 when the buffer cannot hold what may not be
// cut (charsKeptWhole); a probe for the length (no buffer) is answered.
ConvertResult putText(std::string_view bytes, int16_t sqlType, size_t unitBytes, SQLPOINTER target, SQLLEN bufferLength,
                      SQLLEN* indicator, PieceCursor* piece)
{
    const ValueKind kind = sqlValueKind(sqlType);
    const bool firstPiece = !piece || piece->offsetBytes == 0;
    if (kind != ValueKind::Text && firstPiece && target && bufferLength > 0) {
        const bool number = kind == ValueKind::Number;
        const bool clock = kind == ValueKind::Time || kind == ValueKind::Timestamp;
        size_t kept = 0;
        if (unitBytes == 2)
            kept = charsKeptWhole(
                std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2), number, clock);
        else
            kept = charsKeptWhole(bytes, number, clock);
        const size_t roomChars = static_cast<size_t>(bufferLength) / unitBytes;
        if (kept + 1 > roomChars)
            return kOutOfRange;
    }
    return putBytes(bytes, unitBytes, unitBytes, target, bufferLength, indicator, piece);
}

// A binary target: the value's bytes. A number, date or time is handed out
// whole or not at all (22003), as ODBC's SQL-to-binary tables say; text
// may be cut (01004).
ConvertResult putBinary(std::string_view bytes, int16_t sqlType, SQLPOINTER target, SQLLEN bufferLength,
                        SQLLEN* indicator, PieceCursor* piece)
{
    const bool firstPiece = !piece || piece->offsetBytes == 0;
    if (sqlValueKind(sqlType) != ValueKind::Text && firstPiece && target && bufferLength >= 0 &&
        bytes.size() > static_cast<size_t>(bufferLength))
        return kOutOfRange;
    return putBytes(bytes, 0, 1, target, bufferLength, indicator, piece);
}

} // namespace

SQLSMALLINT defaultCType(int16_t sqlType)
{
    switch (sqlType) {
    case SQL_INTEGER:
        return SQL_C_SLONG;
    case SQL_SMALLINT:
        return SQL_C_SSHORT;
    case SQL_BIGINT:
        return SQL_C_SBIGINT;
    case SQL_TINYINT:
        return SQL_C_STINYINT;
    case SQL_BIT:
        return SQL_C_BIT;
    case SQL_REAL:
        return SQL_C_FLOAT;
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return SQL_C_DOUBLE;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
        return SQL_C_CHAR;
    case SQL_TYPE_DATE:
    case SQL_DATE:
        return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIME:
    case SQL_TIME:
        return SQL_C_TYPE_TIME;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return SQL_C_TYPE_TIMESTAMP;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
        return SQL_C_CHAR;
    default:
        return SQL_C_WCHAR;
    }
}

int parseDateValue(const std::wstring& input, SQLLEN* indicator, SQL_DATE_STRUCT& date, const std::wstring& nullDate)
{
    std::wstring_view text = input;
    // A timestamp gives its date when it is a timestamp as a whole: a time
    // of day no clock shows, or text after it, makes no date of it.
    int timeResult = 0;
    if (text.size() > 10 && (text[10] == L'T' || text[10] == L' ')) {
        SQL_TIME_STRUCT time{};
        SQLUINTEGER fraction = 0;
        bool cut = false;
        timeResult = readTimeOfDay(text.substr(11), time, fraction, &cut);
        if (timeResult == -1)
            return -1;
        text = text.substr(0, 10);
    }
    // "YYYY-MM-DD" or "YYYYMMDD", digits in every field.
    int year = 0, month = 0, day = 0;
    auto readFields = [&](std::wstring_view t) {
        if (t.size() == 10)
            return t[4] == L'-' && t[7] == L'-' && digitsAt(t, 0, 4, year) && digitsAt(t, 5, 2, month) &&
                   digitsAt(t, 8, 2, day);
        return t.size() == 8 && digitsAt(t, 0, 4, year) && digitsAt(t, 4, 2, month) && digitsAt(t, 6, 2, day);
    };
    if (!text.empty() && !readFields(text))
        return -1;
    // "0000-00-00" stands for no date: the statement's text for it is
    // taken. A year 0 with a month or a day is a date no calendar has
    // (22007 for this cell alone), never NULL without a word.
    if (!text.empty() && year == 0 && (month != 0 || day != 0))
        return -2;
    if (text.empty() || year == 0) {
        if (!readFields(nullDate) || nullDate.size() != 10)
            return -1;
        if (year == 0 && month == 0) {
            if (indicator)
                *indicator = SQL_NULL_DATA;
            return 0;
        }
    }
    if (!isCalendarDate(year, month, day) || timeResult != 0)
        return -2;
    date.year = static_cast<SQLSMALLINT>(year);
    date.month = static_cast<SQLUSMALLINT>(month);
    date.day = static_cast<SQLUSMALLINT>(day);
    return 0;
}

int parseTimeValue(const std::wstring& input, SQLLEN* indicator, SQL_TIME_STRUCT& time)
{
    if (input.empty()) {
        if (indicator)
            *indicator = SQL_NULL_DATA;
        return 0;
    }
    // A timestamp gives its time of day (its date must be one, too).
    std::wstring_view text = input;
    if (input.size() >= 19 && (input[10] == L'T' || input[10] == L' ')) {
        SQL_DATE_STRUCT date{};
        SQLLEN ind = 0;
        const int r = parseDateValue(input, &ind, date, L"0000-00-00");
        if (r != 0)
            return r;
        text = text.substr(11);
    }
    SQLUINTEGER fraction = 0;
    bool cut = false;
    return readTimeOfDay(text, time, fraction, &cut);
}

int parseTimestampValue(const std::wstring& text, SQLLEN* indicator, SQL_TIMESTAMP_STRUCT& stamp,
                        const std::wstring& nullDate, bool* fractionCut)
{
    SQL_TIME_STRUCT time{};
    SQLUINTEGER fraction = 0;
    bool cutHere = false;
    bool& cut = fractionCut ? *fractionCut : cutHere;
    cut = false;
    if (text.size() >= 8 && text[2] == L':' && text[5] == L':') {
        // A time of day read as a timestamp (pyodbc fetches TIME columns so):
        // ODBC gives the current date with the cell's time.
        SQL_DATE_STRUCT today{};
        const int r = readTimeOfDay(text, time, fraction, &cut);
        if (r != 0)
            return r;
        if (parseDateValue(formatLocalTime("%Y-%m-%d"), nullptr, today, nullDate) != 0)
            return -1;
        stamp = SQL_TIMESTAMP_STRUCT{today.year, today.month, today.day, time.hour, time.minute, time.second, fraction};
        return 0;
    }
    SQL_DATE_STRUCT date{};
    SQLLEN ind = 0;
    const int dateResult = parseDateValue(text, &ind, date, nullDate);
    if (dateResult == -1)
        return -1;
    const bool hasTime = text.size() > 10 && (text[10] == L'T' || text[10] == L' ');
    if (!hasTime && text.size() != 10 && text.size() != 8)
        return -1;
    if (hasTime) {
        const int r = readTimeOfDay(std::wstring_view(text).substr(11), time, fraction, &cut);
        if (r != 0)
            return r;
    }
    if (dateResult != 0)
        return dateResult;
    if (ind == SQL_NULL_DATA) {
        if (indicator)
            *indicator = SQL_NULL_DATA;
        return 0;
    }
    stamp = SQL_TIMESTAMP_STRUCT{date.year, date.month, date.day, time.hour, time.minute, time.second, fraction};
    return 0;
}

namespace
{
bool isDatetimeSqlType(int16_t sqlType)
{
    return sqlType == SQL_TYPE_DATE || sqlType == SQL_DATE || sqlType == SQL_TYPE_TIME || sqlType == SQL_TIME ||
           sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP;
}
} // namespace

namespace
{
// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): such a cell is its own SQL_C_CHAR value.
bool isWellFormedUtf8(std::string_view text)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (i + length > n)
            return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high)
            return false;
        for (size_t k = 2; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}
} // namespace

ConvertResult checkCellText(std::string_view cell)
{
    // A NUL, a surrogate or bytes that are no UTF-8 are no character any text
    // holds: the cell is refused (22018), never handed out cut or with a
    // replacement character.
    if (cell.find('\0') == std::string_view::npos && isWellFormedUtf8(cell))
        return {};
    return ConvertResult{SQL_ERROR, L"22018",
                         L"Invalid character value for cast specification: the cell holds a NUL, a surrogate or "
                         L"bytes that are not UTF-8, which no text can carry"};
}

ConvertResult checkDatetimeCell(std::string_view cell, int16_t sqlType)
{
    if (cell.empty() || !isDatetimeSqlType(sqlType))
        return {};
    const std::wstring text = utf8ToWideLenient(std::string(cell));
    int r = 0;
    switch (sqlType) {
    case SQL_TYPE_DATE:
    case SQL_DATE: {
        SQL_DATE_STRUCT d{};
        SQLLEN ind = 0;
        r = parseDateValue(text, &ind, d, L"0000-00-00");
        break;
    }
    case SQL_TYPE_TIME:
    case SQL_TIME: {
        SQL_TIME_STRUCT t{};
        r = parseTimeValue(text, nullptr, t);
        break;
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT t{};
        SQLLEN ind = 0;
        r = parseTimestampValue(text, &ind, t, L"0000-00-00");
        break;
    }
    default:
        return {};
    }
    return r == 0 ? ConvertResult{} : r == -2 ? kInvalidDatetime : kNotADatetime;
}

namespace
{
// A timestamp read as text takes ODBC's form "YYYY-MM-DD hh:mm:ss[.f]": the
// server's "T" between date and time becomes a blank.
std::wstring odbcDatetimeText(const std::wstring& cell, int16_t sqlType)
{
    if ((sqlType != SQL_TYPE_TIMESTAMP && sqlType != SQL_TIMESTAMP) || cell.size() <= 10 || cell[10] != L'T')
        return cell;
    std::wstring text = cell;
    text[10] = L' ';
    return text;
}
} // namespace

ConvertResult convertCell(const std::wstring& cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, SQLLEN* indicator, const std::wstring& nullDate, PieceCursor* piece,
                          const NumericLayout* numeric)
{
    if (cType == SQL_C_DEFAULT)
        cType = defaultCType(sqlType);
    if (!conversionDefined(sqlType, cType)) {
        KSLOG(TL_ERROR, L"BindInfo: no conversion of SQL type %d to C type %d", sqlType, cType);
        return failure(SqlState::RestrictedDataType);
    }
    if (cell.empty()) {
        if (!indicator)
            return failure(SqlState::IndicatorRequired);
        *indicator = SQL_NULL_DATA;
        if (piece)
            piece->finished = true;
        return {};
    }
    if ((cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY) && isDatetimeSqlType(sqlType)) {
        // A date or time cell that is none is no text of it either.
        const ConvertResult valid = checkDatetimeCell(utf8Bytes(cell), sqlType);
        if (valid.rc == SQL_ERROR)
            return valid;
    }
    switch (cType) {
    case SQL_C_CHAR:
        return putText(utf8Bytes(odbcDatetimeText(cell, sqlType)), sqlType, 1, target, bufferLength, indicator, piece);
    case SQL_C_WCHAR:
        return putText(utf16Bytes(odbcDatetimeText(cell, sqlType)), sqlType, 2, target, bufferLength, indicator, piece);
    case SQL_C_BINARY:
        return putBinary(utf8Bytes(cell), sqlType, target, bufferLength, indicator, piece);
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
        return putInteger<SQLSMALLINT>(cell, target, indicator);
    case SQL_C_USHORT:
        return putInteger<SQLUSMALLINT>(cell, target, indicator);
    case SQL_C_LONG:
    case SQL_C_SLONG:
        return putInteger<SQLINTEGER>(cell, target, indicator);
    case SQL_C_ULONG:
        return putInteger<SQLUINTEGER>(cell, target, indicator);
    case SQL_C_SBIGINT:
        return putInteger<SQLBIGINT>(cell, target, indicator);
    case SQL_C_UBIGINT:
        return putInteger<SQLUBIGINT>(cell, target, indicator);
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
        return putInteger<SQLSCHAR>(cell, target, indicator);
    case SQL_C_UTINYINT:
        return putInteger<SQLCHAR>(cell, target, indicator);
    case SQL_C_BIT: {
        // 0 and 1; a value between them reads as its whole part (01S07), one
        // below 0 or from 2 on is out of range. Read from the digits: 1.5 is
        // 1, and 0.99999999999999999 is 0, not a double's 1.
        Decimal d;
        if (const ConvertResult read = readCellDecimal(cell, d); read.rc != SQL_SUCCESS)
            return read;
        if (d.huge || d.negative || d.whole.size() > 1 || (d.whole.size() == 1 && d.whole > "1"))
            return kOutOfRange;
        put<SQLCHAR>(target, d.whole.empty() ? 0 : 1, indicator);
        return d.fraction.empty() ? ConvertResult{} : kFractionTruncated;
    }
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_FLOAT:
    case SQL_DECIMAL: {
        double d = 0;
        bool tiny = false;
        const ConvertResult r = readDouble(cell, d, &tiny);
        if (r.rc != SQL_SUCCESS)
            return r;
        if (cType == SQL_C_FLOAT) {
            // A float holds what rounds to one: FLT_MAX written with the
            // usual 8 digits (3.4028235e38) is FLT_MAX. A value that rounds
            // past it is out of range; one that rounds to zero keeps no
            // digit of it (01S07).
            const double largest = static_cast<double>(std::numeric_limits<SQLREAL>::max());
            const double limit = largest + std::ldexp(1.0, 103);
            if (std::fabs(d) >= limit)
                return kOutOfRange;
            const SQLREAL f = std::fabs(d) > largest ? std::copysign(std::numeric_limits<SQLREAL>::max(), d)
                                                     : static_cast<SQLREAL>(d);
            put<SQLREAL>(target, f, indicator);
            return (f == 0 && (d != 0 || tiny)) ? kFractionTruncated : ConvertResult{};
        }
        put<SQLDOUBLE>(target, d, indicator);
        return tiny ? kFractionTruncated : ConvertResult{};
    }
    case SQL_C_NUMERIC: {
        SQL_NUMERIC_STRUCT n;
        ConvertResult r = toNumericStruct(cell, n);
        if (r.rc != SQL_ERROR && numeric) {
            const ConvertResult scaled = rescaleNumeric(n, *numeric);
            if (scaled.rc != SQL_SUCCESS)
                r = scaled;
        }
        if (r.rc == SQL_ERROR)
            return r;
        put(target, n, indicator);
        return r;
    }
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: {
        SQL_DATE_STRUCT d{};
        SQLLEN ind = sizeof(d);
        const int r = parseDateValue(cell, &ind, d, nullDate);
        if (r != 0)
            return r == -2 ? kInvalidDatetime : kNotADatetime;
        if (ind == SQL_NULL_DATA)
            return convertCell(std::wstring(), sqlType, cType, target, bufferLength, indicator, nullDate, piece);
        put(target, d, indicator);
        // A timestamp whose time of day is not midnight loses it.
        const bool withTime = cell.size() > 11 && (cell[10] == L'T' || cell[10] == L' ');
        return withTime && hasNonZeroDigit(std::wstring_view(cell).substr(11)) ? kFractionTruncated : ConvertResult{};
    }
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: {
        SQL_TIME_STRUCT t{};
        const int r = parseTimeValue(cell, nullptr, t);
        if (r != 0)
            return r == -2 ? kInvalidDatetime : kNotADatetime;
        put(target, t, indicator);
        // The time structure has no fraction of a second.
        const size_t point = cell.rfind(L'.');
        const bool fraction = point != std::wstring::npos && cell.find(L':') != std::wstring::npos &&
                              point > cell.rfind(L':') && hasNonZeroDigit(std::wstring_view(cell).substr(point + 1));
        return fraction ? kFractionTruncated : ConvertResult{};
    }
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        SQLLEN ind = sizeof(ts);
        bool cut = false;
        const int r = parseTimestampValue(cell, &ind, ts, nullDate, &cut);
        if (r != 0)
            return r == -2 ? kInvalidDatetime : kNotADatetime;
        if (ind == SQL_NULL_DATA)
            return convertCell(std::wstring(), sqlType, cType, target, bufferLength, indicator, nullDate, piece);
        put(target, ts, indicator);
        // Nanoseconds are the structure's finest: finer digits go (01S07).
        return cut ? kFractionTruncated : ConvertResult{};
    }
    default:
        KSLOG(TL_ERROR, L"BindInfo: unsupported C type: tarType:%d, inType:%d", cType, sqlType);
        return failure(SqlState::RestrictedDataType);
    }
}

namespace
{
bool isAsciiCell(std::string_view cell)
{
    for (const char c : cell)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// The server's "T" between date and time read as ODBC's blank (see
// odbcDatetimeText).
bool swapsDatetimeT(std::string_view cell, int16_t sqlType)
{
    return (sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP) && cell.size() > 10 && cell[10] == 'T';
}

// Whole plain digits of an integer cell, read without a wide copy; false
// when the cell needs the full reading.
template <class T> bool putPlainInteger(std::string_view cell, SQLPOINTER target, SQLLEN* indicator)
{
    if (cell.empty() || cell.size() > 18)
        return false;
    long long v = 0;
    for (const char c : cell) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return false;
    put<T>(target, static_cast<T>(v), indicator);
    return true;
}

// A double target from a cell that is a plain finite decimal literal
// ("-12.5", "3e-4"); anything else (blanks, "+", ".5", words, out of range)
// is left to the general reading, which gives the same value or says why.
bool putPlainDouble(std::string_view cell, SQLPOINTER target, SQLLEN* indicator)
{
    const char* begin = cell.data();
    const char* end = begin + cell.size();
    const char* digit = begin < end && *begin == '-' ? begin + 1 : begin;
    if (digit >= end || *digit < '0' || *digit > '9')
        return false;
    double d = 0;
    const auto r = std::from_chars(begin, end, d);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d))
        return false;
    put<SQLDOUBLE>(target, d, indicator);
    return true;
}
} // namespace

ConvertResult convertCell(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, SQLLEN* indicator, const std::wstring& nullDate, PieceCursor* piece,
                          const NumericLayout* numeric)
{
    const SQLSMALLINT type = cType == SQL_C_DEFAULT ? defaultCType(sqlType) : cType;
    if (const ConvertResult text = checkCellText(cell); text.rc == SQL_ERROR)
        return text;
    if (type == SQL_C_CHAR || type == SQL_C_WCHAR || type == SQL_C_BINARY) {
        const ConvertResult valid = checkDatetimeCell(cell, sqlType);
        if (valid.rc == SQL_ERROR && conversionDefined(sqlType, type))
            return valid;
    }
    if (!cell.empty() && isAsciiCell(cell) && conversionDefined(sqlType, type)) {
        // ASCII text (nearly every cell) goes to character targets and
        // integers straight from the stored bytes.
        switch (type) {
        case SQL_C_CHAR:
        case SQL_C_WCHAR: {
            const bool wide = type == SQL_C_WCHAR;
            const bool swapT = swapsDatetimeT(cell, sqlType);
            if (!wide && !swapT)
                return putText(cell, sqlType, 1, target, bufferLength, indicator, piece);
            if (!wide) {
                std::string& bytes = scratch<std::string>(cell.size());
                bytes.assign(cell.data(), cell.size());
                bytes[10] = ' ';
                return putText(bytes, sqlType, 1, target, bufferLength, indicator, piece);
            }
            std::u16string& units = scratch<std::u16string>(cell.size());
            units.resize(cell.size());
            for (size_t i = 0; i < cell.size(); ++i)
                units[i] = static_cast<char16_t>(cell[i]);
            if (swapT)
                units[10] = u' ';
            return putText(std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * 2), sqlType, 2,
                           target, bufferLength, indicator, piece);
        }
        case SQL_C_BINARY:
            return putBinary(cell, sqlType, target, bufferLength, indicator, piece);
        case SQL_C_SBIGINT:
            if (putPlainInteger<SQLBIGINT>(cell, target, indicator))
                return {};
            break;
        case SQL_C_LONG:
        case SQL_C_SLONG:
            if (putPlainInteger<SQLINTEGER>(cell, target, indicator))
                return {};
            break;
        case SQL_C_DOUBLE:
            if (putPlainDouble(cell, target, indicator))
                return {};
            break;
        default:
            break;
        }
    }
    // Everything else reads the wide text, as it always has.
    std::wstring& wide = scratch<std::wstring>(cell.size());
    if (isAsciiCell(cell))
        wide.assign(cell.begin(), cell.end());
    else
        wide = utf8ToWideLenient(std::string(cell));
    return convertCell(wide, sqlType, cType, target, bufferLength, indicator, nullDate, piece, numeric);
}

ConvertResult convertCell(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, LengthPlaces places, const std::wstring& nullDate,
                          const NumericLayout* numeric)
{
    if (places.length == places.indicator)
        return convertCell(cell, sqlType, cType, target, bufferLength, places.length, nullDate, nullptr, numeric);
    // Two buffers: the conversion's length/indicator is taken here and
    // handed to the one it belongs in.
    constexpr SQLLEN kUnwritten = std::numeric_limits<SQLLEN>::min();
    SQLLEN got = kUnwritten;
    const ConvertResult r = convertCell(cell, sqlType, cType, target, bufferLength, &got, nullDate, nullptr, numeric);
    if (r.rc == SQL_ERROR)
        return r;
    if (got == SQL_NULL_DATA) {
        if (!places.indicator)
            return failure(SqlState::IndicatorRequired);
        *places.indicator = SQL_NULL_DATA;
        return r;
    }
    if (places.length && got != kUnwritten)
        *places.length = got;
    if (places.indicator)
        *places.indicator = 0;
    return r;
}

bool readsInPieces(int16_t sqlType, SQLSMALLINT cType)
{
    return (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY) && conversionDefined(sqlType, cType);
}

void valueBytes(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, std::string& bytes, bool& useCell)
{
    bytes.clear();
    useCell = false;
    const bool swapT = cType != SQL_C_BINARY && swapsDatetimeT(cell, sqlType);
    if (cType != SQL_C_WCHAR && !swapT && isWellFormedUtf8(cell)) {
        useCell = true;
        return;
    }
    if (isAsciiCell(cell) && cType != SQL_C_WCHAR) {
        bytes.assign(cell.data(), cell.size());
        bytes[10] = ' '; // swapT: the only reason an ASCII cell is copied
        return;
    }
    if (cType == SQL_C_WCHAR && isWellFormedUtf8(cell)) {
        // UTF-8 decoded straight into UTF-16 units: one pass, no wide copy.
        bytes.resize(cell.size() * 2);
        size_t out = 0;
        auto put = [&](char16_t unit) {
            std::memcpy(&bytes[out], &unit, 2);
            out += 2;
        };
        for (size_t i = 0; i < cell.size();) {
            const auto c = static_cast<unsigned char>(cell[i]);
            char32_t cp = c;
            size_t length = 1;
            if (c >= 0xF0) {
                cp = c & 0x07;
                length = 4;
            } else if (c >= 0xE0) {
                cp = c & 0x0F;
                length = 3;
            } else if (c >= 0xC0) {
                cp = c & 0x1F;
                length = 2;
            }
            for (size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(cell[i + k]) & 0x3F);
            i += length;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                put(static_cast<char16_t>(0xD800 + (cp >> 10)));
                put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                put(swapT && out == 20 ? u' ' : static_cast<char16_t>(cp));
            }
        }
        bytes.resize(out);
        return;
    }
    const std::wstring wide = utf8ToWideLenient(std::string(cell));
    if (cType == SQL_C_BINARY) {
        const std::string_view v = utf8Bytes(wide);
        bytes.assign(v.data(), v.size());
        return;
    }
    const std::wstring text = odbcDatetimeText(wide, sqlType);
    const std::string_view v = cType == SQL_C_WCHAR ? utf16Bytes(text) : utf8Bytes(text);
    bytes.assign(v.data(), v.size());
}

ConvertResult putPiece(std::string_view bytes, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                       SQLLEN bufferLength, SQLLEN* indicator, PieceCursor& piece)
{
    if (cType == SQL_C_BINARY)
        return putBinary(bytes, sqlType, target, bufferLength, indicator, &piece);
    return putText(bytes, sqlType, cType == SQL_C_WCHAR ? 2 : 1, target, bufferLength, indicator, &piece);
}

// ---- parameters ----

namespace
{
std::wstring quotedText(std::wstring text)
{
    replaceAll(text, L"'", L"''");
    return L"'" + text + L"'";
}

// A plain decimal number (sign, digits, one point, exponent) and nothing else.
bool isPlainNumber(const std::wstring& text)
{
    static const std::wstring kChars = L"0123456789+-.eE";
    if (text.empty() || text.find_first_not_of(kChars) != std::wstring::npos)
        return false;
    // Read without the C locale's say: a decimal comma locale leaves "2.5"
    // a number.
    const std::string narrow(text.begin() + (text[0] == L'+' ? 1 : 0), text.end());
    if (narrow.empty() || (text[0] == L'+' && narrow[0] == '-'))
        return false;
    double value = 0;
    const auto r = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    return r.ptr == narrow.data() + narrow.size() && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range);
}

std::wstring doubleText(double v)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), v);
    return utf8ToWideLenient(std::string(buffer, r.ptr));
}

std::wstring twoDigits(int v)
{
    wchar_t b[16];
    std::swprintf(b, 16, L"%02d", v);
    return b;
}

template <class T> T read(const void* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

bool isTimestampSqlType(SQLSMALLINT sqlType)
{
    return sqlType == SQL_TYPE_TIMESTAMP || sqlType == SQL_TIMESTAMP;
}

// The fraction of a C timestamp (nanoseconds) as the text after the seconds
// (".5", ".123456", nothing for none). A timestamp column takes the
// parameter's decimal digits, other columns all nine. ODBC's conversion of
// a C timestamp refuses a fraction that would be cut (22008): the
// application asked for that precision, and a value that compares
// differently from the one bound would come back without a word.
bool timestampFraction(const ParameterBinding& b, SQLUINTEGER nanoseconds, std::wstring& out, std::wstring& why)
{
    if (nanoseconds > 999999999u) {
        why = L"the fraction " + std::to_wstring(nanoseconds) + L" of parameter " + std::to_wstring(b.number) +
              L" is more than 999999999 nanoseconds";
        return false;
    }
    wchar_t nine[16];
    std::swprintf(nine, 16, L"%09u", static_cast<unsigned>(nanoseconds));
    const std::wstring digits(nine);
    size_t keep = 9;
    if (isTimestampSqlType(b.sqlType))
        keep = b.decimalDigits < 0 ? 0 : std::min<size_t>(static_cast<size_t>(b.decimalDigits), 9);
    if (digits.find_first_not_of(L'0', keep) != std::wstring::npos) {
        why = L"the fraction ." + digits + L" of parameter " + std::to_wstring(b.number) +
              L" has more digits than its " + std::to_wstring(keep) + L" decimal digits";
        return false;
    }
    std::wstring kept = digits.substr(0, keep);
    const size_t last = kept.find_last_not_of(L'0');
    kept.resize(last == std::wstring::npos ? 0 : last + 1);
    out = kept.empty() ? std::wstring() : L"." + kept;
    return true;
}
} // namespace

namespace
{
// UTF-16 bytes (the platform's order) as wide text; an odd byte count or an
// unpaired surrogate throws std::range_error.
std::wstring utf16ToWideStrict(const char* bytes, size_t n)
{
    if (n % 2 != 0)
        throw std::range_error("odd UTF-16 byte count");
    std::u16string units(n / 2, u'\0');
    std::memcpy(units.data(), bytes, n);
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            ++i;
        else if (u >= 0xD800 && u <= 0xDFFF)
            throw std::range_error("unpaired UTF-16 surrogate");
    }
    return utf16ToWide(units.data(), units.size());
}
} // namespace

namespace
{
// Refuses a parameter's value: nothing is sent, the execution fails with
// the state and says which parameter and what is wrong.
bool refuseValue(const ParameterBinding& b, const wchar_t* state, const wchar_t* stateText, const std::wstring& why,
                 const wchar_t*& sqlState, std::wstring* detail)
{
    KSLOG(TL_ERROR, L"getBindParamInfo[%d]-->%ws: %ws", b.number, state, why);
    sqlState = state;
    if (detail)
        *detail = std::wstring(stateText) + L": parameter " + std::to_wstring(b.number) + L" " + why;
    return false;
}

// Blanks before and after a number are no part of it (ODBC's conversion of
// a character value to a numeric type ignores them).
std::wstring trimmedBlanks(const std::wstring& text)
{
    const size_t from = text.find_first_not_of(L" \t");
    if (from == std::wstring::npos)
        return std::wstring();
    const size_t to = text.find_last_not_of(L" \t");
    return text.substr(from, to - from + 1);
}

// A bound value as its C type gives it, before it meets the SQL type it was
// bound to.
struct BoundValue {
    enum class Kind { Text, Number, Date, Time, Timestamp } kind = Kind::Text;
    // Text: the characters; Number: a plain decimal number (sign, digits,
    // point, exponent) as the C value writes itself.
    std::wstring text;
    SQL_TIMESTAMP_STRUCT stamp{}; // Date, Time and Timestamp: their fields
};

// The SQL types a bound value is converted to, grouped as ODBC's conversion
// tables group them.
enum class SqlFamily { Character, Integer, Bit, Exact, Approximate, Date, Time, Timestamp, Other };

SqlFamily familyOf(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
        return SqlFamily::Character;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
        return SqlFamily::Integer;
    case SQL_BIT:
        return SqlFamily::Bit;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
        return SqlFamily::Exact;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return SqlFamily::Approximate;
    case SQL_TYPE_DATE:
    case SQL_DATE:
        return SqlFamily::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
        return SqlFamily::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        return SqlFamily::Timestamp;
    default:
        return SqlFamily::Other;
    }
}

bool refuseRange(const ParameterBinding& b, const std::wstring& value, const wchar_t*& sqlState, std::wstring* detail)
{
    return refuseValue(b, L"22003", L"Numeric value out of range",
                       L"is " + value + L", which SQL type " + std::to_wstring(b.sqlType) + L" does not hold", sqlState,
                       detail);
}

bool refuseConversion(const ParameterBinding& b, const wchar_t* what, const wchar_t*& sqlState, std::wstring* detail)
{
    return refuseValue(b, L"07006", L"Restricted data type attribute violation",
                       std::wstring(L"is ") + what + L", which does not convert to SQL type " +
                           std::to_wstring(b.sqlType),
                       sqlState, detail);
}

// Text whose fraction digits the SQL type it is bound to has no room for.
bool refuseFraction(const ParameterBinding& b, const std::wstring& value, const wchar_t*& sqlState,
                    std::wstring* detail)
{
    const SqlFamily family = familyOf(b.sqlType);
    std::wstring type = L"SQL type " + std::to_wstring(b.sqlType);
    if (family == SqlFamily::Exact)
        type += L" with " + std::to_wstring(std::max<SQLSMALLINT>(b.decimalDigits, 0)) + L" decimal digits";
    return refuseValue(b, L"22001", L"String data, right truncated",
                       L"is the text " + value + L", whose fraction digits " + type +
                           L" does not hold: it would not be sent as given",
                       sqlState, detail);
}

// A number for a numeric SQL type, as ODBC converts it: an integer type
// holds only its own range and a decimal with a precision only its whole
// digits (22003 past them); a bit is 0 or 1 (22001 between 0 and 2, 22003
// outside); a floating type holds only a finite value in its range.
// Fraction digits that an integer type, or a decimal's bound scale, has no
// room for: character data is refused with 22001 (ODBC's table for
// character C data), since the value compared or written would not be the
// one the application gave; a number from a numeric C type loses them, as
// ODBC's table for numeric C data allows, and says so with 01S07
// (fractionCut is set and the value is sent).
bool numberForType(const ParameterBinding& b, SqlFamily family, const std::wstring& number, bool characterData,
                   std::wstring& out, bool& fractionCut, const wchar_t*& sqlState, std::wstring* detail)
{
    if (family == SqlFamily::Approximate) {
        // Read without the C locale's say (a decimal comma locale).
        const std::string narrow(number.begin() + (number[0] == L'+' ? 1 : 0), number.end());
        double v = 0;
        const auto read = std::from_chars(narrow.data(), narrow.data() + narrow.size(), v);
        // Past the type's range either way: too large, or too small to be
        // anything but zero.
        const bool underflow =
            read.ec == std::errc::result_out_of_range ||
            (v == 0 && hasNonZeroDigit(std::wstring_view(number).substr(0, number.find_first_of(L"eE"))));
        // A REAL holds what rounds to a finite float.
        const double realLimit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
        if (!std::isfinite(v) || underflow || (b.sqlType == SQL_REAL && std::fabs(v) >= realLimit))
            return refuseRange(b, number, sqlState, detail);
        out = number;
        return true;
    }
    Decimal d = readDecimal(number);
    switch (family) {
    case SqlFamily::Integer: {
        // Whole digits lost are the graver fault (22003) and are told first.
        const bool hasFraction = !d.fraction.empty();
        d.fraction.clear();
        if (d.whole.empty())
            d.negative = false;
        unsigned long long highest = 9223372036854775807ULL, lowest = 9223372036854775808ULL;
        if (b.sqlType == SQL_TINYINT)
            highest = 127, lowest = 128;
        else if (b.sqlType == SQL_SMALLINT)
            highest = 32767, lowest = 32768;
        else if (b.sqlType == SQL_INTEGER)
            highest = 2147483647, lowest = 2147483648ULL;
        if (!wholeFits(d, highest, lowest))
            return refuseRange(b, number, sqlState, detail);
        if (hasFraction) {
            if (characterData)
                return refuseFraction(b, number, sqlState, detail);
            fractionCut = true;
        }
        out = decimalText(d);
        return true;
    }
    case SqlFamily::Bit:
        if (d.huge || d.negative || d.whole.size() > 1 || (d.whole.size() == 1 && d.whole > "1"))
            return refuseRange(b, number, sqlState, detail);
        if (!d.fraction.empty())
            return refuseValue(b, L"22001", L"String data, right truncated",
                               L"is " + number + L", which a bit holds only as 0 or 1", sqlState, detail);
        out = d.whole.empty() ? L"0" : L"1";
        return true;
    case SqlFamily::Exact: {
        if (d.huge)
            return refuseRange(b, number, sqlState, detail);
        if (b.columnSize == 0) {
            // No precision given: the number as written.
            out = number;
            return true;
        }
        const size_t precision = static_cast<size_t>(std::min<SQLULEN>(b.columnSize, 1000));
        const size_t scale = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(b.decimalDigits, 0)), precision);
        if (d.whole.size() + scale > precision)
            return refuseRange(b, number, sqlState, detail);
        if (d.fraction.size() > scale) {
            if (characterData)
                return refuseFraction(b, number, sqlState, detail);
            fractionCut = true;
            d.fraction.resize(scale);
            d.fraction.erase(d.fraction.find_last_not_of('0') + 1);
            if (d.whole.empty() && d.fraction.empty())
                d.negative = false;
        }
        out = decimalText(d);
        return true;
    }
    default:
        out = number;
        return true;
    }
}

// A date or time written in ODBC's literal forms: "YYYY-MM-DD",
// "hh:mm:ss[.f]" or "YYYY-MM-DD hh:mm:ss[.f]" (the server's "T" in place
// of the blank too). -1 for another shape, -2 for a date or time no
// calendar or clock has.
int readDatetimeText(std::wstring_view text, bool& hasDate, bool& hasTime, SQL_TIMESTAMP_STRUCT& t)
{
    hasDate = hasTime = false;
    t = SQL_TIMESTAMP_STRUCT{};
    std::wstring_view clock = text;
    if (text.size() >= 10 && text[4] == L'-' && text[7] == L'-') {
        int y = 0, m = 0, d = 0;
        if (!digitsAt(text, 0, 4, y) || !digitsAt(text, 5, 2, m) || !digitsAt(text, 8, 2, d))
            return -1;
        if (text.size() > 10 && text[10] != L' ' && text[10] != L'T')
            return -1;
        if (!isCalendarDate(y, m, d))
            return -2;
        t.year = static_cast<SQLSMALLINT>(y);
        t.month = static_cast<SQLUSMALLINT>(m);
        t.day = static_cast<SQLUSMALLINT>(d);
        hasDate = true;
        if (text.size() == 10)
            return 0;
        clock = text.substr(11);
    }
    SQL_TIME_STRUCT time{};
    SQLUINTEGER fraction = 0;
    const int r = readTimeOfDay(clock, time, fraction);
    if (r != 0)
        return r;
    t.hour = time.hour;
    t.minute = time.minute;
    t.second = time.second;
    t.fraction = fraction;
    hasTime = true;
    return 0;
}

std::wstring dateText(const SQL_TIMESTAMP_STRUCT& t)
{
    wchar_t buffer[32];
    std::swprintf(buffer, 32, L"%04d-%02d-%02d", t.year, t.month, t.day);
    return buffer;
}

std::wstring timeText(const SQL_TIMESTAMP_STRUCT& t)
{
    return twoDigits(t.hour) + L":" + twoDigits(t.minute) + L":" + twoDigits(t.second);
}

// A date, time or timestamp for the SQL type it was bound to: the escape
// literal of a date, time or timestamp type, the text in single quotes for
// a character type. ODBC drops no part of a value here: a date type takes
// no time of day, a time type no fraction (22008); a number type no date
// (07006). A time bound as a timestamp takes today's date.
bool datetimeForType(const ParameterBinding& b, SqlFamily family, BoundValue::Kind kind, SQL_TIMESTAMP_STRUCT t,
                     std::wstring& out, const wchar_t*& sqlState, std::wstring* detail)
{
    using Kind = BoundValue::Kind;
    const bool hasDate = kind != Kind::Time, hasTime = kind != Kind::Date;
    const auto overflow = [&](const wchar_t* why) {
        return refuseValue(b, L"22008", L"Datetime field overflow",
                           L"is " + (hasDate ? dateText(t) : std::wstring()) + (hasDate && hasTime ? L" " : L"") +
                               (hasTime ? timeText(t) : std::wstring()) + L", " + why,
                           sqlState, detail);
    };
    switch (family) {
    case SqlFamily::Date:
        if (!hasDate)
            return refuseConversion(b, L"a time", sqlState, detail);
        if (t.hour || t.minute || t.second || t.fraction)
            return overflow(L"whose time of day a date does not hold");
        out = L"{d '" + dateText(t) + L"'}";
        return true;
    case SqlFamily::Time:
        if (!hasTime)
            return refuseConversion(b, L"a date", sqlState, detail);
        if (t.fraction)
            return overflow(L"whose fraction of a second a time does not hold");
        out = L"{t '" + timeText(t) + L"'}";
        return true;
    case SqlFamily::Timestamp:
    case SqlFamily::Character:
    case SqlFamily::Other: {
        if (!hasDate) {
            if (family == SqlFamily::Character) {
                out = L"'" + timeText(t) + L"'";
                return true;
            }
            if (family == SqlFamily::Other) {
                out = L"{t '" + timeText(t) + L"'}";
                return true;
            }
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            t.year = static_cast<SQLSMALLINT>(local.tm_year + 1900);
            t.month = static_cast<SQLUSMALLINT>(local.tm_mon + 1);
            t.day = static_cast<SQLUSMALLINT>(local.tm_mday);
        }
        if (!hasTime && family != SqlFamily::Timestamp) {
            out = family == SqlFamily::Character ? L"'" + dateText(t) + L"'" : L"{d '" + dateText(t) + L"'}";
            return true;
        }
        std::wstring fraction, why;
        ParameterBinding digits = b;
        if (family == SqlFamily::Character)
            digits.sqlType = SQL_WVARCHAR; // all nine digits
        if (!timestampFraction(digits, t.fraction, fraction, why)) {
            KSLOG(TL_ERROR, L"getBindParamInfo[%d]-->%ws", b.number, why);
            sqlState = L"22008";
            if (detail)
                *detail = L"Datetime field overflow: " + why;
            return false;
        }
        const std::wstring stamp = dateText(t) + L" " + timeText(t) + fraction;
        out = family == SqlFamily::Character ? L"'" + stamp + L"'" : L"{ts '" + stamp + L"'}";
        return true;
    }
    default:
        return refuseConversion(b,
                                kind == Kind::Date   ? L"a date"
                                : kind == Kind::Time ? L"a time"
                                                     : L"a timestamp",
                                sqlState, detail);
    }
}

// The bound value converted to the SQL type it was bound to (ODBC's tables
// of conversions from C to SQL types); a value the type does not hold is
// refused and nothing is sent.
// Character data: a value of SQL_C_CHAR or SQL_C_WCHAR (SQL_C_DEFAULT of a
// character SQL type is SQL_C_CHAR).
bool isCharacterData(const ParameterBinding& b)
{
    const SQLSMALLINT cType = b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType;
    return cType == SQL_C_CHAR || cType == SQL_C_WCHAR;
}

bool valueForType(const ParameterBinding& b, const BoundValue& v, bool comparedWithNumber, std::wstring& out,
                  bool& fractionCut, const wchar_t*& sqlState, std::wstring* detail)
{
    const SqlFamily family = familyOf(b.sqlType);
    switch (v.kind) {
    case BoundValue::Kind::Text: {
        if (family == SqlFamily::Character && comparedWithNumber && isCharacterData(b) && isNumericLiteral(v.text)) {
            // The number the server would read from the text in the
            // comparison, as the application wrote it.
            out = trimmedBlanks(v.text);
            return true;
        }
        if (family == SqlFamily::Character || family == SqlFamily::Other) {
            out = quotedText(v.text);
            return true;
        }
        const std::wstring trimmed = trimmedBlanks(v.text);
        if (family == SqlFamily::Date || family == SqlFamily::Time || family == SqlFamily::Timestamp) {
            bool hasDate = false, hasTime = false;
            SQL_TIMESTAMP_STRUCT t{};
            const int r = readDatetimeText(trimmed, hasDate, hasTime, t);
            if (r == -2)
                return refuseValue(b, L"22007", L"Invalid datetime format",
                                   L"is '" + trimmed + L"', which no calendar or clock shows", sqlState, detail);
            // A timestamp takes a time of day alone (on today's date, as a
            // C time structure does) as well as a date or a whole timestamp.
            const bool fits = r == 0 && (family == SqlFamily::Time        ? hasTime
                                         : family == SqlFamily::Timestamp ? hasDate || hasTime
                                                                          : hasDate);
            if (!fits)
                return refuseValue(b, L"22018", L"Invalid character value for cast specification",
                                   L"is bound as a date or time (SQL type " + std::to_wstring(b.sqlType) +
                                       L") but its text is not one",
                                   sqlState, detail);
            const BoundValue::Kind kind = hasDate && hasTime ? BoundValue::Kind::Timestamp
                                          : hasDate          ? BoundValue::Kind::Date
                                                             : BoundValue::Kind::Time;
            return datetimeForType(b, family, kind, t, out, sqlState, detail);
        }
        if (!isPlainNumber(trimmed))
            return refuseValue(b, L"22018", L"Invalid character value for cast specification",
                               L"is bound as a number (SQL type " + std::to_wstring(b.sqlType) +
                                   L") but its text is not one",
                               sqlState, detail);
        return numberForType(b, family, trimmed, true, out, fractionCut, sqlState, detail);
    }
    case BoundValue::Kind::Number:
        if (family == SqlFamily::Character) {
            // Compared with a numeric column, a number goes as that number:
            // quoted, the server would compare texts ("10" < "9").
            out = comparedWithNumber && isNumericLiteral(v.text) ? trimmedBlanks(v.text) : quotedText(v.text);
            return true;
        }
        if (family == SqlFamily::Date || family == SqlFamily::Time || family == SqlFamily::Timestamp)
            return refuseConversion(b, L"a number", sqlState, detail);
        return numberForType(b, family, v.text, false, out, fractionCut, sqlState, detail);
    default:
        return datetimeForType(b, family, v.kind, v.stamp, out, sqlState, detail);
    }
}

std::wstring floatText(float v)
{
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof(buffer), v);
    return utf8ToWideLenient(std::string(buffer, r.ptr));
}

// A float or double: infinity and NaN have no SQL literal.
bool floatingValue(const ParameterBinding& b, double v, std::wstring number, BoundValue& out, const wchar_t*& sqlState,
                   std::wstring* detail)
{
    // NaN is outside every SQL number's range (22003, as a NaN cell read
    // as a number is): ODBC's table for numeric C data has no other state.
    if (std::isnan(v))
        return refuseValue(b, L"22003", L"Numeric value out of range", L"is NaN, which no SQL number holds", sqlState,
                           detail);
    if (std::isinf(v))
        return refuseValue(b, L"22003", L"Numeric value out of range",
                           v > 0 ? L"is infinity, which no SQL number holds"
                                 : L"is -infinity, which no SQL number holds",
                           sqlState, detail);
    out.kind = BoundValue::Kind::Number;
    out.text = std::move(number);
    return true;
}

bool validDate(int year, int month, int day)
{
    return year <= 9999 && isCalendarDate(year, month, day);
}

bool validTime(int hour, int minute, int second)
{
    // A second of 60 or 61 is refused as the same time written as text is
    // (22007): the BI server's times have no leap second.
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

bool readBoundValue(const ParameterBinding& b, BoundValue& out, const wchar_t*& sqlState, std::wstring* detail);
} // namespace

bool getBindParamInfo(const ParameterBinding& b, std::wstring& out, const wchar_t*& sqlState, std::wstring* detail,
                      bool comparedWithNumber)
{
    sqlState = nullptr;
    if (b.lengthOrIndicator() == SQL_NULL_DATA) {
        out = L"NULL";
        return true;
    }
    BoundValue value;
    if (!readBoundValue(b, value, sqlState, detail))
        return false;
    bool fractionCut = false;
    if (!valueForType(b, value, comparedWithNumber, out, fractionCut, sqlState, detail))
        return false;
    if (fractionCut) {
        // Sent, but not as given: the warning goes with the execution.
        KSLOG(TL_INFO, L"getBindParamInfo[%d]-->01S07: %ws sent as %ws", b.number, value.text, out);
        sqlState = L"01S07";
        if (detail)
            *detail = L"Fractional truncation: parameter " + std::to_wstring(b.number) + L" is " + value.text +
                      L", sent as " + out + L" (SQL type " + std::to_wstring(b.sqlType) +
                      L" does not hold its fraction)";
    }
    return true;
}

namespace
{
bool readBoundValue(const ParameterBinding& b, BoundValue& out, const wchar_t*& sqlState, std::wstring* detail)
{
    const SQLLEN ind = b.lengthOrIndicator();
    if (!b.value) {
        KSLOG(TL_ERROR, L"getBindParamInfo[%d]-->NULL ptr: paramType:%d, valType:%d valPtr:%p", b.number, b.sqlType,
              b.cType, b.value);
        sqlState = sqlStateEntry(SqlState::InvalidNullPointer).state;
        return false;
    }
    if (ind < 0 && ind != SQL_NTS) {
        // No length ODBC defines for a value here (SQL_DEFAULT_PARAM is for
        // procedure calls only). Data-at-execution values come here as the
        // bytes sent with SQLPutData, with their length.
        return refuseValue(b, L"HY090", L"Invalid string or buffer length",
                           L"has the length " + std::to_wstring(static_cast<long long>(ind)) +
                               L", which is neither a length nor SQL_NTS nor SQL_NULL_DATA",
                           sqlState, detail);
    }
    const void* v = b.value;
    const SQLSMALLINT cType = b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType;
    const auto number = [&](std::wstring text) {
        out.kind = BoundValue::Kind::Number;
        out.text = std::move(text);
        return true;
    };
    switch (cType) {
    case SQL_C_BINARY: {
        // ODBC hands binary values to character columns unchanged: the bytes
        // are the text, UTF-16 for the wide SQL types and UTF-8 for the
        // others (the BI server keeps no binary columns). Bytes that are not
        // such a text are refused (22018), never changed.
        const char* bytes = static_cast<const char*>(v);
        const size_t n = ind == SQL_NTS ? std::strlen(bytes) : static_cast<size_t>(ind);
        const bool wide = b.sqlType == SQL_WCHAR || b.sqlType == SQL_WVARCHAR || b.sqlType == SQL_WLONGVARCHAR;
        try {
            out.text = wide ? utf16ToWideStrict(bytes, n) : utf8ToWide(std::string(bytes, n));
        } catch (const std::range_error&) {
            KSLOG(TL_ERROR, L"getBindParamInfo[%d]-->binary value is not text: paramType:%d, bytes:%d", b.number,
                  b.sqlType, static_cast<int>(n));
            sqlState = sqlStateEntry(SqlState::InvalidCharacterValue).state;
            return false;
        }
        out.kind = BoundValue::Kind::Text;
        return true;
    }
    case SQL_C_CHAR:
    case SQL_C_WCHAR: {
        // A terminated text (SQL_NTS) is read to its terminator: the buffer
        // length of a single input value is no limit on it (ODBC uses it to
        // step through arrays of values only), and a value cut to it would
        // be sent as another value without a word.
        // The text is sent as it was bound or not at all: bytes that are no
        // UTF-8 (narrow) or UTF-16 (wide) text are not replaced or dropped.
        if (cType == SQL_C_CHAR) {
            const char* s = static_cast<const char*>(v);
            const size_t n = ind == SQL_NTS ? std::strlen(s) : static_cast<size_t>(ind);
            try {
                out.text = utf8ToWide(std::string(s, n));
            } catch (const std::range_error&) {
                return refuseValue(b, L"22018", L"Invalid character value for cast specification", L"is not UTF-8 text",
                                   sqlState, detail);
            }
        } else {
            size_t bytes = 0;
            if (ind == SQL_NTS) {
                const auto* s = static_cast<const char16_t*>(v);
                while (s[bytes / 2])
                    bytes += 2;
            } else {
                bytes = static_cast<size_t>(ind);
            }
            if (bytes % 2 != 0)
                return refuseValue(b, L"HY090", L"Invalid string or buffer length",
                                   L"is a wide text of " + std::to_wstring(bytes) +
                                       L" bytes, which is no whole number of UTF-16 units",
                                   sqlState, detail);
            try {
                out.text = utf16ToWideStrict(static_cast<const char*>(v), bytes);
            } catch (const std::range_error&) {
                return refuseValue(b, L"22018", L"Invalid character value for cast specification",
                                   L"holds half of a UTF-16 surrogate pair, which is no character", sqlState, detail);
            }
        }
        out.kind = BoundValue::Kind::Text;
        return true;
    }
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
        return number(std::to_wstring(read<SQLSMALLINT>(v)));
    case SQL_C_USHORT:
        return number(std::to_wstring(read<SQLUSMALLINT>(v)));
    case SQL_C_LONG:
    case SQL_C_SLONG:
        return number(std::to_wstring(read<SQLINTEGER>(v)));
    case SQL_C_ULONG:
        return number(std::to_wstring(read<SQLUINTEGER>(v)));
    case SQL_C_SBIGINT:
        return number(std::to_wstring(read<SQLBIGINT>(v)));
    case SQL_C_UBIGINT:
        return number(std::to_wstring(read<SQLUBIGINT>(v)));
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
        return number(std::to_wstring(read<SQLSCHAR>(v)));
    case SQL_C_UTINYINT:
        return number(std::to_wstring(read<SQLCHAR>(v)));
    case SQL_C_BIT:
        return number(read<SQLCHAR>(v) ? L"1" : L"0");
    case SQL_C_FLOAT: {
        const SQLREAL f = read<SQLREAL>(v);
        return floatingValue(b, f, std::isfinite(f) ? floatText(f) : std::wstring(), out, sqlState, detail);
    }
    case SQL_C_DOUBLE: {
        const SQLDOUBLE d = read<SQLDOUBLE>(v);
        return floatingValue(b, d, std::isfinite(d) ? doubleText(d) : std::wstring(), out, sqlState, detail);
    }
    case SQL_C_NUMERIC:
        return number(numericStructText(read<SQL_NUMERIC_STRUCT>(v)));
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE: {
        const auto d = read<SQL_DATE_STRUCT>(v);
        if (!validDate(d.year, d.month, d.day))
            return refuseValue(b, L"22007", L"Invalid datetime format",
                               L"is the date " + std::to_wstring(d.year) + L"-" + std::to_wstring(d.month) + L"-" +
                                   std::to_wstring(d.day) + L", which no calendar has",
                               sqlState, detail);
        out.kind = BoundValue::Kind::Date;
        out.stamp = SQL_TIMESTAMP_STRUCT{d.year, d.month, d.day, 0, 0, 0, 0};
        return true;
    }
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME: {
        const auto t = read<SQL_TIME_STRUCT>(v);
        if (!validTime(t.hour, t.minute, t.second))
            return refuseValue(b, L"22007", L"Invalid datetime format",
                               L"is the time " + std::to_wstring(t.hour) + L":" + std::to_wstring(t.minute) + L":" +
                                   std::to_wstring(t.second) + L", which no clock shows",
                               sqlState, detail);
        out.kind = BoundValue::Kind::Time;
        out.stamp = SQL_TIMESTAMP_STRUCT{0, 0, 0, t.hour, t.minute, t.second, 0};
        return true;
    }
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP: {
        const auto t = read<SQL_TIMESTAMP_STRUCT>(v);
        if (!validDate(t.year, t.month, t.day) || !validTime(t.hour, t.minute, t.second))
            return refuseValue(b, L"22007", L"Invalid datetime format",
                               L"is the timestamp " + std::to_wstring(t.year) + L"-" + std::to_wstring(t.month) + L"-" +
                                   std::to_wstring(t.day) + L" " + std::to_wstring(t.hour) + L":" +
                                   std::to_wstring(t.minute) + L":" + std::to_wstring(t.second) +
                                   L", which no calendar and clock show",
                               sqlState, detail);
        if (t.fraction > 999999999u)
            return refuseValue(b, L"22008", L"Datetime field overflow",
                               L"has the fraction " + std::to_wstring(t.fraction) +
                                   L", which is more than 999999999 nanoseconds",
                               sqlState, detail);
        out.kind = BoundValue::Kind::Timestamp;
        out.stamp = t;
        return true;
    }
    default:
        KSLOG(TL_ERROR, L"getBindParamInfo[%d]-->Not Impl: valType:%d valPtr:%p", b.number, b.cType, b.value);
        sqlState = sqlStateEntry(SqlState::RestrictedDataType).state;
        return false;
    }
}
} // namespace

bool isNumericLiteral(const std::wstring& whole)
{
    const std::wstring text = trimmedBlanks(whole);
    const auto digit = [&](size_t i) { return i < text.size() && text[i] >= L'0' && text[i] <= L'9'; };
    size_t i = 0;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        ++i;
    size_t digits = 0;
    while (digit(i)) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == L'.') {
        ++i;
        while (digit(i)) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < text.size() && (text[i] == L'e' || text[i] == L'E')) {
        ++i;
        if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
            ++i;
        if (!digit(i))
            return false;
        while (digit(i))
            ++i;
    }
    return i == text.size();
}

size_t countParameterMarkers(const std::wstring& text)
{
    size_t count = 0;
    forEachParameterMarker(text, [&](size_t) { ++count; });
    return count;
}

std::wstring substituteParameters(const std::wstring& text, const std::vector<std::wstring>& values)
{
    std::wstring out;
    out.reserve(text.size());
    size_t copied = 0, n = 0;
    forEachParameterMarker(text, [&](size_t at) {
        out.append(text, copied, at - copied);
        if (n < values.size()) {
            // "a -?" with -5 must not become "a --5": that starts a comment
            // and drops the rest of the line.
            if (!out.empty() && out.back() == L'-' && !values[n].empty() && values[n].front() == L'-')
                out += L' ';
            out += values[n];
        }
        ++n;
        copied = at + 1;
    });
    out.append(text, copied, std::wstring::npos);
    return out;
}
