// GROUP BY rewriting of one query block: ordinals replaced by the select
// items they number, and computed expressions by their select-list aliases.
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <memory>
#include <vector>

void RegexQueryRewriter::UpdateGroupByInfo(std::wstring& text)
{
    try {
        rewrite::stepPoint(L"UpdateGroupByInfo");
        rewrite::replaceGroupByOrdinals(text);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // An ordinal left as it is groups by a constant.
        rewrite::failStep(L"UpdateGroupByInfo", e);
    }
}

namespace rewrite
{

bool replaceGroupByOrdinals(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"group", true))
        return false;
    const std::shared_ptr<grain::Statement> statement = grain::Statement::of(text);
    const std::vector<queryblocks::Block>& blocks = statement->blocks();
    std::vector<queryblocks::TextEdit> edits;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const queryblocks::Block& block = blocks[b];
        if (block.groupByItems.empty() || block.selectItems.empty())
            continue;
        // Each entry that is an ordinal alone: the n-th item of this block's
        // own select list (constants counted), by its alias when it has one,
        // else the whole expression. A constant groups nothing and goes.
        std::vector<queryblocks::TextEdit> own;
        size_t kept = 0;
        for (const queryblocks::Range& entry : block.groupByItems) {
            const std::wstring digits = queryblocks::textOf(text, entry);
            const bool ordinal = isDigits(digits) && digits.size() <= 9;
            const size_t n = ordinal ? static_cast<size_t>(std::stoul(digits)) : 0;
            if (n < 1 || n > block.selectItems.size()) {
                ++kept;
                continue;
            }
            const queryblocks::Range& item = block.selectItems[n - 1];
            if (queryblocks::isConstantItem(text, item)) {
                own.push_back({entry.begin, entry.size(), std::wstring()});
                continue;
            }
            ++kept;
            // Written so that the server reads this item and no other: an
            // alias that another item's column bears would be read as that
            // column.
            own.push_back({entry.begin, entry.size(), statement->groupingText(b, n - 1)});
        }
        if (own.empty())
            continue;
        if (kept == 0) {
            // Every entry was a constant: the block groups by nothing but
            // still gives its rows once each, and none over no rows.
            dropGroupByOfConstants(text, block, edits);
            continue;
        }
        // A dropped entry takes the comma that joins it to the list with it.
        for (queryblocks::TextEdit& e : own) {
            if (!e.with.empty())
                continue;
            size_t after = e.at + e.length;
            while (after < text.size() && isWhiteSpaceChar(text[after]))
                ++after;
            if (after < block.groupBy.end && text[after] == L',') {
                e.length = after + 1 - e.at;
                continue;
            }
            size_t before = e.at;
            while (before > block.groupBy.begin && isWhiteSpaceChar(text[before - 1]))
                --before;
            if (before > block.groupBy.begin && text[before - 1] == L',')
                e.length += e.at - (before - 1), e.at = before - 1;
        }
        edits.insert(edits.end(), own.begin(), own.end());
    }
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

} // namespace rewrite

void RegexQueryRewriter::ModifyGroupBy(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyGroupBy");
    // The clause in any case, with any blanks or line ends between its
    // words (the blocks read it on the code); nothing to do when the text
    // holds no "group" at all.
    if (!rewrite::holdsKeyword(text, L"group", true))
        return;
    const std::shared_ptr<grain::Statement> statement = grain::Statement::of(text);
    const std::vector<queryblocks::Block>& blocks = statement->blocks();
    std::vector<queryblocks::TextEdit> edits;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const queryblocks::Block& block = blocks[b];
        if (block.groupByItems.empty() || block.selectItems.empty())
            continue;
        // The block's own computed items (a call or an escape in braces)
        // that have a quoted alias: the alias is what the server groups by.
        struct Computed {
            std::wstring expression; // comparable
            std::wstring alias;
            bool used = false;
        };
        std::vector<Computed> computed;
        for (size_t i = 0; i < block.selectItems.size(); ++i) {
            const queryblocks::Range& item = block.selectItems[i];
            const queryblocks::Range alias = queryblocks::itemAlias(text, item);
            if (!alias.present() || text[alias.begin] != L'"')
                continue;
            std::wstring expression = text.substr(item.begin, alias.begin - item.begin);
            const std::wstring code = sqllexis::codeOnly(expression);
            size_t end = code.find_last_not_of(L" \t\r\n\f\v");
            // The AS before the alias.
            if (end != std::wstring::npos && end >= 1 && (code[end] | 0x20) == L's' && (code[end - 1] | 0x20) == L'a' &&
                (end < 2 || !sqllexis::isWordChar(code[end - 2])))
                end = end < 2 ? std::wstring::npos : code.find_last_not_of(L" \t\r\n\f\v", end - 2);
            if (end == std::wstring::npos)
                continue;
            if (code.find_first_of(L"({") == std::wstring::npos)
                continue; // a plain column groups as written
            if (!statement->names(b).aliasNamesOnlyItsItem(i))
                continue; // another item's column of that name would be read
            if (!statement->aliasNamesNoColumn(b, i))
                continue; // a column of the tables (or one that may be) would be read
            expression.erase(end + 1);
            computed.push_back({rewrite::comparable(expression), queryblocks::textOf(text, alias)});
        }
        if (computed.empty())
            continue;
        // Each entry that repeats such an item whole: its alias, the first
        // time the item is repeated.
        for (const queryblocks::Range& entry : block.groupByItems) {
            const std::wstring key = rewrite::comparable(queryblocks::textOf(text, entry));
            for (Computed& c : computed) {
                if (c.used || c.expression != key)
                    continue;
                c.used = true;
                edits.push_back({entry.begin, entry.size(), c.alias});
                break;
            }
        }
    }
    queryblocks::applyEdits(text, std::move(edits));
}
