// Text conversions and small text utilities used at every boundary.
// Wide text (std::wstring, UTF-32 on Linux) inside; UTF-8 on the wire and in
// files; UTF-16 at the ODBC boundary. Nothing here depends on the process locale.
#pragma once
#include <string>
#include <vector>

// UTF-8 -> wide. Invalid UTF-8 throws std::range_error.
std::wstring utf8ToWide(const std::string& text);
// Wide -> UTF-8. A surrogate code point or a value past U+10FFFF throws std::range_error.
std::string wideToUtf8(const std::wstring& text);

// Lenient forms for logs and paths: every invalid sequence becomes U+FFFD.
std::wstring utf8ToWideLenient(const std::string& text);
std::string wideToUtf8Lenient(const std::wstring& text);

// UTF-16 <-> wide. An unpaired surrogate becomes U+FFFD; a character past
// U+FFFF is written as a surrogate pair.
std::wstring utf16ToWide(const char16_t* text, size_t units);
std::u16string wideToUtf16(const std::wstring& text);

// Replaces every occurrence of what by with, left to right, without overlap.
void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with);
void replaceAllA(std::string& text, const std::string& what, const std::string& with);

// "<", ">" and "&" escaped; quotes are left alone.
std::wstring escapeXml(const std::wstring& text);

// Copy for a log line: the first keepFront and last keepBack characters stay
// when together they are at most 30 % of the text, otherwise all stars.
std::wstring maskString(const std::wstring& text, size_t keepFront, size_t keepBack);
