// Text fields of shared-memory records: fixed-size char16_t arrays (UTF-16,
// NUL-terminated, zero-filled behind the text), the same bytes in every
// process that maps the segment.
#pragma once
#include <cstddef>
#include <string>

// Zero-fills the field and copies at most units-1 UTF-16 code units of the
// text; a surrogate pair that would be split at the cut is left out whole.
void storeRecordText(char16_t* field, size_t units, const std::wstring& text);
// The text up to the first NUL (or the whole field).
std::wstring loadRecordText(const char16_t* field, size_t units);
// Exact comparison (with case) of the whole stored text with the whole given
// text: a text longer than the field never equals what was stored from it.
bool recordTextEquals(const char16_t* field, size_t units, const std::wstring& text);
// True when the whole text (and its NUL) fits the field. A text that does not
// is never stored: another process would read it cut (a session id, a cookie)
// and use it as if it were whole.
bool recordTextFits(size_t units, const std::wstring& text);

template <size_t N> void storeRecordText(char16_t (&field)[N], const std::wstring& text)
{
    storeRecordText(field, N, text);
}
template <size_t N> std::wstring loadRecordText(const char16_t (&field)[N])
{
    return loadRecordText(field, N);
}
template <size_t N> bool recordTextEquals(const char16_t (&field)[N], const std::wstring& text)
{
    return recordTextEquals(field, N, text);
}
template <size_t N> bool recordTextFits(const char16_t (&)[N], const std::wstring& text)
{
    return recordTextFits(N, text);
}
