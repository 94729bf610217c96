/*
 * Turns time values into local-time text and reads one fixed form of that text back. Reading goes
 * through a strict character-by-character parser and then mktime. The change stamp uses both
 * directions: it parses the previous stamp, chooses a second and formats it again, so its format
 * and the parser must stay in step.
 */
#include "core/TimeHelpers.h"

#include "core/TraceLog.h"

std::wstring formatLocalTime(const char* format, std::time_t when)
{
    std::tm local{};
    if (!localtime_r(&when, &local))
        return std::wstring();
    char buf[64];
    // strftime returns 0 when the result does not fit in buf, which gives an empty text. Bytes are
    // widened one by one, so the output has to be ASCII.
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::wstring(buf, buf + n);
}

std::wstring formatLocalTime(const char* format)
{
    return formatLocalTime(format, std::time(nullptr));
}

namespace
{

// Reads 1 to maxDigits decimal digits at pos.
bool readNumber(const std::wstring& text, size_t& pos, size_t maxDigits, int& value)
{
    size_t digits = 0;
    value = 0;
    // The digit limit also keeps value from overflowing; a surplus digit is left at pos, so "123/"
    // fails at the next expect.
    while (pos < text.size() && digits < maxDigits && text[pos] >= L'0' && text[pos] <= L'9') {
        value = value * 10 + (text[pos] - L'0');
        ++pos;
        ++digits;
    }
    return digits > 0;
}

bool expect(const std::wstring& text, size_t& pos, wchar_t c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

bool parseTime(const std::wstring& text, std::tm& tmv)
{
    size_t pos = 0;
    int month, day, year, hour, minute, second;
    if (!(readNumber(text, pos, 2, month) && expect(text, pos, L'/') && readNumber(text, pos, 2, day) &&
          expect(text, pos, L'/') && readNumber(text, pos, 4, year) && expect(text, pos, L' ') &&
          readNumber(text, pos, 2, hour) && expect(text, pos, L':') && readNumber(text, pos, 2, minute) &&
          expect(text, pos, L':') && readNumber(text, pos, 2, second)))
        return false;
    while (pos < text.size() && (text[pos] == L' ' || text[pos] == L'\t'))
        ++pos;
    if (pos != text.size())
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 59)
        return false;
    tmv = std::tm{};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tmv.tm_isdst = -1;
    return true;
}

} // namespace

int64_t stringToTime(const std::wstring& text)
{
    if (text.empty())
        return -1;
    std::tm tmv{};
    if (parseTime(text, tmv)) {
        // Saved first because mktime normalises tmv in place.
        const int wantDay = tmv.tm_mday;
        const int wantMonth = tmv.tm_mon;
        const std::time_t t = std::mktime(&tmv);
        // mktime moves 02/30 to March: such a date is not a time we wrote.
        if (t != static_cast<std::time_t>(-1) && tmv.tm_mday == wantDay && tmv.tm_mon == wantMonth)
            return static_cast<int64_t>(t);
    }
    KSLOG(TL_ERROR, L"Failed to convert time structure to time_t : [%ws]", text);
    return -1;
}

std::wstring settingsChangeStamp(const std::wstring& previous)
{
    const std::time_t now = std::time(nullptr);
    const int64_t before = previous.empty() ? -1 : stringToTime(previous);
    // With a previous stamp of 12:00:05 and a clock at 12:00:05 or 12:00:03, the result is
    // 12:00:06; an unreadable previous gives -1 and so the current time.
    const std::time_t when = before >= now ? static_cast<std::time_t>(before + 1) : now;
    return formatLocalTime("%m/%d/%Y %H:%M:%S", when);
}

std::wstring getLogTimestamp()
{
    return formatLocalTime("%m%d%y_%H%M");
}
