// One parse of a query text for a rewrite: its own context, the tree and the
// outermost query block, released together when the object goes away.
#pragma once
#include "core/TextHelpers.h"
#include "sqlparser/SqlNodes.h"

#include <memory>
#include <string>

struct ParsedText {
    kssqlparser::SqlParserContext context; // outlives the tree
    std::unique_ptr<kssqlparser::CSqlQueryMain> root;
    kssqlparser::CSqlQueryBlock* block = nullptr;

    explicit ParsedText(const std::wstring& text) : root(new kssqlparser::CSqlQueryMain(&context))
    {
        if (!text.empty())
            block = root->parse(text);
    }
    // The parse gave an outermost block with a select list: the only state
    // from which a rewrite writes SQL back.
    bool ok() const { return block && block->selectList; }
    // The statement regenerated from the tree.
    std::wstring sql() const
    {
        std::string out;
        root->toSql(out, 0, 0);
        return utf8ToWide(out);
    }
};
