// One parse of a query text for a rewrite: its own context, the tree and the
// outermost query block, released together when the object goes away.
#pragma once
#include "core/TextHelpers.h"
#include "sqlparser/SqlNodes.h"
#include "sqlparser/SqlTreeServices.h"

#include <algorithm>
#include <memory>
#include <string>

struct ParsedText {
    // Query blocks nested deeper than this (derived tables in derived
    // tables) are not rewritten: the text is left as it was.
    static constexpr int kMaxNesting = 64;

    kssqlparser::SqlParserContext context; // outlives the tree
    std::unique_ptr<kssqlparser::CSqlQueryMain> root;
    kssqlparser::CSqlQueryBlock* block = nullptr;

    explicit ParsedText(const std::wstring& text) : root(new kssqlparser::CSqlQueryMain(&context))
    {
        if (!text.empty())
            block = root->parse(text);
        if (block && nestingOf(block) > kMaxNesting)
            block = nullptr;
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
    // Every query block of the tree: the outermost first, then those below.
    kssqlparser::NodeList blocks() const
    {
        kssqlparser::NodeList found;
        kssqlparser::collectQueryBlocks(root.get(), found);
        return found;
    }

    // The deepest chain of query blocks below the block, itself included.
    static int nestingOf(const kssqlparser::CSqlBase* node, int depth = 0)
    {
        if (node->kind == kssqlparser::NK_QUERYBLOCK && ++depth > kMaxNesting)
            return depth;
        int deepest = depth;
        if (const auto* block = dynamic_cast<const kssqlparser::CSqlQueryBlock*>(node)) {
            for (const kssqlparser::CSqlBase* clause : block->clauses)
                if (clause && deepest <= kMaxNesting)
                    deepest = std::max(deepest, nestingOf(clause, depth));
        } else if (node->children) {
            for (const kssqlparser::CSqlBase* child : *node->children)
                if (deepest <= kMaxNesting)
                    deepest = std::max(deepest, nestingOf(child, depth));
        }
        return deepest;
    }
};
