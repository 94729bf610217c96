// ASCII lower case, whatever the locale: header and host names, cookie
// pieces and SQL keywords are ASCII by their grammar.
#pragma once
#include <string>

inline char lowerAsciiChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string text)
{
    for (char& c : text)
        c = lowerAsciiChar(c);
    return text;
}
