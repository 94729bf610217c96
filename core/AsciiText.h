// ASCII lower case, whatever the locale: header and host names, cookie
// pieces, URL schemes and SQL keywords are ASCII by their grammar.
#pragma once
#include <string>

inline char lowerAsciiChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline wchar_t lowerAsciiChar(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

inline std::string lowerAscii(std::string text)
{
    for (char& c : text)
        c = lowerAsciiChar(c);
    return text;
}

inline std::wstring lowerAscii(std::wstring text)
{
    for (wchar_t& c : text)
        c = lowerAsciiChar(c);
    return text;
}

// True when the text holds the prefix at `at`, ASCII letters compared
// ignoring case.
template <class Char> bool startsWithAsciiNoCase(const std::basic_string<Char>& text, const Char* prefix, size_t at = 0)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (at + i >= text.size() || lowerAsciiChar(text[at + i]) != lowerAsciiChar(prefix[i]))
            return false;
    return true;
}
