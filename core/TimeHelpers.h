// Local-time texts of the trace log, the settings file and tracing sessions.
// Parsing and formatting use fixed numeric forms, never the process locale.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// The current local time formatted with strftime (numeric fields only).
std::wstring formatLocalTime(const char* format);
// Same for a given time.
std::wstring formatLocalTime(const char* format, std::time_t when);

// "%m/%d/%Y %H:%M:%S" in local time -> seconds since 1970, or -1 when the
// text is not such a time (an empty text fails without a log line).
int64_t stringToTime(const std::wstring& text);

// The "%m/%d/%Y %H:%M:%S" stamp of a settings change replacing `previous`:
// the local time, or a second past `previous` when that is not earlier, so
// that every save reads as a change to drivers that loaded the one before.
std::wstring settingsChangeStamp(const std::wstring& previous);

// The local time as "%m%d%y_%H%M": the stamp that names a tracing session.
std::wstring getLogTimestamp();
