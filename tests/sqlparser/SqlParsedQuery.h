// A parsed statement for tests: context, root and outermost block, with the
// regenerated SQL in a form that is easy to compare.
#pragma once
#include "core/TextHelpers.h"
#include "sqlparser/SqlNodes.h"

#include <memory>
#include <string>

struct ParsedQuery {
    kssqlparser::SqlParserContext context; // outlives the tree
    std::unique_ptr<kssqlparser::CSqlQueryMain> root;
    kssqlparser::CSqlQueryBlock* block = nullptr;

    explicit ParsedQuery(const std::string& text) : root(new kssqlparser::CSqlQueryMain(&context))
    {
        block = root->parse(utf8ToWide(text));
    }
    // The statement as the server would receive it.
    std::string sql() const
    {
        std::string out;
        root->toSql(out, 0, 0);
        return out;
    }
};

// The text with every run of white space made one blank and both ends trimmed.
inline std::string oneLine(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

inline std::string oneLine(const std::wstring& text)
{
    return oneLine(wideToUtf8(text));
}
