// SQL texts as tests compare them.
#pragma once
#include <string>

// The SQL with every run of white space made one blank, none at either end.
inline std::string squeezedSql(const std::string& sql)
{
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    std::string out;
    for (char c : sql) {
        const bool isBlank = blank(c);
        if (isBlank && (out.empty() || out.back() == ' '))
            continue;
        out += isBlank ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}
