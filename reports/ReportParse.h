// One parse of a report SQL text: a context of its own (parenthesis tokens in
// functions dropped, every other option off, no log stream opened), the tree,
// the outermost block and the block descriptions, released together. The
// descriptions point into the tree: they live exactly as long as it does.
#pragma once
#include "core/TextHelpers.h"
#include "ksobiee/ksobiee.h"
#include "sqlparser/SqlNodes.h"
#include "sqlparser/SqlQueryBlocks.h"

#include <memory>
#include <string>

struct ReportParse {
    kssqlparser::SqlParserContext context; // outlives the tree
    std::unique_ptr<kssqlparser::CSqlQueryMain> root;
    kssqlparser::CSqlQueryBlock* block = nullptr;
    ReportBlockList blocks;

    explicit ReportParse(const std::wstring& text) : root(new kssqlparser::CSqlQueryMain(&context))
    {
        context.dropParenthesisTokens = true;
        context.dropOrderBy = false;
        context.selectListDetail = false;
        context.allocationTrace = false;
        context.logEnabled = false;
        context.parserTrace = false;
        if (!text.empty())
            block = root->parse(text);
        if (ok())
            kssqlparser::describeQueryBlocks(block, blocks);
    }
    ~ReportParse()
    {
        blocks.clear(); // before the tree they point into
        root.reset();
    }
    ReportParse(const ReportParse&) = delete;
    ReportParse& operator=(const ReportParse&) = delete;

    bool ok() const { return block && block->selectList; }
    const kssqlparser::QueryBlockInfo* first() const { return blocks.empty() ? nullptr : blocks.front().get(); }
    // The whole statement regenerated from the tree.
    std::wstring sql() const
    {
        std::string out;
        root->toSql(out, 0, 0);
        return utf8ToWideLenient(out);
    }
    // One node regenerated.
    static std::wstring sqlOf(const kssqlparser::CSqlBase& node)
    {
        std::string out;
        node.toSql(out, 0, 0);
        return utf8ToWideLenient(out);
    }
};
