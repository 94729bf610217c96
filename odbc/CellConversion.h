// Conversion of result cells (always text) into the caller's C types, and of
// bound parameter values into SQL text.
//
// Note_conversion_bounds: a conversion writes only the target's own size:
// the C type's size for fixed-size types (ODBC ignores the buffer length for
// them), at most the buffer length for character and binary types. NULL is
// written only through the length/indicator (SQL_NULL_DATA); without one the
// conversion fails with 22002 and the target stays untouched.
#pragma once
#include "odbc/StatementState.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ConvertResult {
    SQLRETURN rc = SQL_SUCCESS; // SQL_SUCCESS_WITH_INFO for 01004, SQL_ERROR otherwise
    const wchar_t* sqlState = nullptr;
    const wchar_t* message = nullptr;
};

// Where a piecewise read stands (SQLGetData); null for the one-shot copy of
// a bound column.
struct PieceCursor {
    size_t offsetBytes = 0;
    bool finished = false;
};

// The precision and scale a SQL_C_NUMERIC target takes (the application
// row descriptor's SQL_DESC_PRECISION and SQL_DESC_SCALE): the value is cut
// to that scale (01S07 when digits of its fraction go), and one with more
// digits than the precision is 22003.
struct NumericLayout {
    SQLSMALLINT precision = 38;
    SQLSMALLINT scale = 0;
};

// BindInfo: converts one cell (empty text = NULL) of the given SQL type into
// target as cType. nullDate is the statement's text for a date of year 0.
// The whole cell is read: text that is not a number gives 22018, a number
// no target of the type holds (infinity and NaN included) 22003; text that
// is not a date or time gives 22018, a date or time that does not exist
// 22007. Nothing is written then.
// A number, date or time read as text keeps its meaning or is refused (the
// SQL-to-character tables of ODBC): a number whose whole digits, a date,
// or a time or timestamp whose seconds do not fit the buffer gives 22003;
// only cut fractional digits are a warning (01004).
// Without a numeric layout, a SQL_C_NUMERIC target takes the value's own
// scale.
ConvertResult convertCell(const std::wstring& cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, SQLLEN* indicator, const std::wstring& nullDate,
                          PieceCursor* piece = nullptr, const NumericLayout* numeric = nullptr);

// The same for a cell as a result block stores it (UTF-8, empty = NULL):
// read straight from the stored text, with the same results.
ConvertResult convertCell(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, SQLLEN* indicator, const std::wstring& nullDate,
                          PieceCursor* piece = nullptr, const NumericLayout* numeric = nullptr);

// Where a bound column's length and NULL go (Note_length_and_indicator in
// odbc/StatementState.h): one buffer, or two. NULL goes to the indicator
// alone (22002 without one), a value's length to the length buffer alone,
// with 0 in an indicator of its own.
struct LengthPlaces {
    SQLLEN* length = nullptr;
    SQLLEN* indicator = nullptr;
};
ConvertResult convertCell(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                          SQLLEN bufferLength, LengthPlaces places, const std::wstring& nullDate,
                          const NumericLayout* numeric = nullptr);

// A date, time or timestamp cell that is one (an empty cell, NULL, is);
// 22018 for text of another shape, 22007 for a date or time no calendar or
// clock has. Cells of other SQL types pass. Any target refuses such a cell,
// a character one too.
// 22018 for a cell holding a NUL, a surrogate or bytes that are not UTF-8:
// no text carries it, and it is never handed out altered.
ConvertResult checkCellText(std::string_view cell);
ConvertResult checkDatetimeCell(std::string_view cell, int16_t sqlType);

// Piecewise reads (SQLGetData) of character and binary targets: the value
// is made in the target's form once (valueBytes), and every call hands out
// its next piece (putPiece); a large cell read in many pieces costs its
// length once.
// True when a cell of the SQL type read as cType (SQL_C_DEFAULT resolved
// by the caller) is read that way: character and binary targets of a
// conversion ODBC has.
bool readsInPieces(int16_t sqlType, SQLSMALLINT cType);
// The bytes of a non-NULL cell as the target holds them: UTF-8 for
// SQL_C_CHAR, UTF-16 for SQL_C_WCHAR, the text's UTF-8 for SQL_C_BINARY (a
// timestamp with ODBC's blank between date and time). useCell is true when
// the cell's own bytes are that value; bytes is left empty then.
void valueBytes(std::string_view cell, int16_t sqlType, SQLSMALLINT cType, std::string& bytes, bool& useCell);
// The next piece of such bytes, from piece.offsetBytes on, as convertCell
// would give it (the checks of a number or a date cut apply to the first
// piece).
ConvertResult putPiece(std::string_view bytes, int16_t sqlType, SQLSMALLINT cType, SQLPOINTER target,
                       SQLLEN bufferLength, SQLLEN* indicator, PieceCursor& piece);

// The C type SQL_C_DEFAULT stands for with a column of that SQL type.
SQLSMALLINT defaultCType(int16_t sqlType);

// Date, time and timestamp texts of the BI server ("2021-03-04",
// "20210304", "2021-03-04T10:11:12", a time with a fraction of up to nine
// digits, or more: the structure keeps nine, and parseTimestampValue's
// fractionCut says whether a digit that is not 0 went). 0; -1 for a text of
// another shape; -2 for a date or time that no
// calendar or clock has (2024-02-30, 25:61:61). Year 0 stands for no date:
// the statement's null-date text is read in its place, and the indicator
// (when given) becomes SQL_NULL_DATA when that has year and month 0.
[[nodiscard]] int parseDateValue(const std::wstring& text, SQLLEN* indicator, SQL_DATE_STRUCT& date,
                                 const std::wstring& nullDate);
[[nodiscard]] int parseTimeValue(const std::wstring& text, SQLLEN* indicator, SQL_TIME_STRUCT& time);
[[nodiscard]] int parseTimestampValue(const std::wstring& text, SQLLEN* indicator, SQL_TIMESTAMP_STRUCT& stamp,
                                      const std::wstring& nullDate, bool* fractionCut = nullptr);

// getBindParamInfo: the parameter's value as SQL text, read by its C type and
// indicator (SQL_NULL_DATA gives NULL). Text values are quoted with every
// "'" doubled; numbers stay bare. A timestamp keeps its fraction to the
// parameter's decimal digits (all nine for a character column); a fraction
// with more digits than that is refused with 22008, as ODBC converts C
// timestamps, never cut without a word. False (with sqlState and, when
// given, what was wrong in detail) for a value that cannot be sent. True
// with sqlState "01S07" (and detail) for a number of a numeric C type sent
// without fraction digits its SQL type has no room for: the execution
// warns; text with such digits is refused (22001).
// comparedWithNumber: the marker is compared with a numeric column. A value
// bound to a character SQL type is then read as the BI server reads a text
// compared with a number: character data that is a plain numeric literal
// (isNumericLiteral) goes as that number, unquoted and unchanged, any other
// text quoted; numeric C data (SQL_C_LONG, SQL_C_DOUBLE, ...) goes as its
// number.
bool getBindParamInfo(const ParameterBinding& binding, std::wstring& sqlText, const wchar_t*& sqlState,
                      std::wstring* detail = nullptr, bool comparedWithNumber = false);

// True for a plain SQL numeric literal, blanks (space, tab) around it allowed:
// an optional sign, ASCII digits with an optional fraction (at least one
// digit), an optional exponent (E, optional sign, digits). Nothing else: such
// a text can stand unquoted in a statement without changing it.
bool isNumericLiteral(const std::wstring& text);

// Calls f(position) for every parameter marker "?" outside string literals,
// quoted names and comments, left to right.
template <class F> void forEachParameterMarker(const std::wstring& text, F&& f);
// Number of parameter markers (SQLNumParams).
size_t countParameterMarkers(const std::wstring& text);
// One left-to-right pass over text that writes a new text in which the n-th
// marker is replaced by values[n] (values are never scanned again).
std::wstring substituteParameters(const std::wstring& text, const std::vector<std::wstring>& values);

template <class F> void forEachParameterMarker(const std::wstring& text, F&& f)
{
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const wchar_t c = text[i];
        if (c == L'\'' || c == L'"') {
            // A literal or quoted name; a doubled quote stays inside it.
            ++i;
            while (i < n) {
                if (text[i] == c) {
                    if (i + 1 < n && text[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    break;
                }
                ++i;
            }
            ++i;
        } else if (c == L'-' && i + 1 < n && text[i + 1] == L'-') {
            // A line comment ends at the line's end: LF, CR or CRLF, as the
            // server reads it.
            while (i < n && text[i] != L'\n' && text[i] != L'\r')
                ++i;
        } else if (c == L'/' && i + 1 < n && text[i + 1] == L'*') {
            const size_t end = text.find(L"*/", i + 2);
            i = end == std::wstring::npos ? n : end + 2;
        } else {
            if (c == L'?')
                f(i);
            ++i;
        }
    }
}
