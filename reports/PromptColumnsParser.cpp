// The prompt-column rewriting of a report SQL through the SQL parser: the
// same steps as the regular-expression family (PromptColumns.cpp), with the
// select items, FROM tables and union branches taken from the parsed report
// SQL's query-block descriptions.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "reports/PromptColumnSteps.h"
#include "reports/ReportParse.h"
#include "reports/ReportSqlText.h"
#include "reports/ReportTables.h"

using namespace reportsql;

namespace
{

// Adds prompt columns to a report's SQL by working on its parsed query blocks instead of matching
// its text. The entry method gathers the union branches' tables, hands over to the union or the
// non-union path, and then either stores the query as the report SQL or rewrites the outer select.
// Both paths work in two passes: the first matches prompts to select items and finds the last
// alias number, the second builds the new select clause from those results. The passes share the
// prompt list and the branch table by reference, so the first must finish before the second
// starts.
std::wstring blockTable(const kssqlparser::QueryBlockInfo& block)
{
    return block.fromItems.empty() ? std::wstring() : trimmed(block.fromItems.front().tableName);
}

// The select-clause text without its closing FROM (and the character before it).
bool selectClauseHead(const kssqlparser::QueryBlockInfo& block, std::wstring& sel)
{
    if (block.headSql.size() < 5)
        return false;
    // Cuts five characters, the four of FROM and the one before it: "SELECT a FROM" has 13 and
    // leaves "SELECT a". A head of exactly five characters gives an empty text and still counts as
    // success.
    sel = trimmed(block.headSql.substr(0, block.headSql.size() - 5));
    return true;
}

} // namespace

// Block 0 is the outer query, so the branches start at index 1. Blocks without a table name add
// nothing to the list.
bool collectUnionBranchTablesUsingParser(const std::wstring& query, std::vector<std::wstring>& tables,
                                         const ReportBlockList& blocks)
{
    (void)query;
    bool distinct = true;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const kssqlparser::FromItemInfo* item = blocks[i]->currentFromItem();
        const std::wstring table = item ? trimmed(item->tableName) : std::wstring();
        if (table.empty())
            continue;
        // Each table is compared with the one collected just before it, and a repeat clears the
        // flag but is still added: A, A returns false with two entries.
        if (!tables.empty() && tables.back() == table)
            distinct = false;
        tables.push_back(table);
    }
    return distinct;
}

Outcome CQuorvaneEx2::ModifyReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                                   std::wstring& query,
                                                                   std::vector<PromptedFilter> prompts,
                                                                   std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::ModifyReportQueryForPromptColumnsUsingParser");
    if (query.empty())
        return promptColumnsWithoutPlace(report, L"the report's query is empty and");
    std::vector<std::wstring> tables;
    const bool distinct = collectUnionBranchTablesUsingParser(query, tables, blocks);
    UnionBranchTable branches = promptBranchTable(tables, filters);
    const Result<int32_t> last =
        report.unionReport
            ? ModifyUnionReportQueryForPromptColumnsUsingParser(blocks, report, query, prompts, filters, branches,
                                                                distinct)
            : ModifyNonUnionReportQueryForPromptColumnsUsingParser(blocks, report, query, prompts, filters, branches);
    // On failure this returns before the steps below store or rewrite the report SQL.
    if (!last)
        return last.outcome();
    if (report.item.subqueryText.empty()) {
        report.item.reportSql = query;
        return Outcome::success();
    }
    if (blocks.empty())
        return promptColumnsWithoutPlace(report, L"the report's outer query");
    const kssqlparser::QueryBlockInfo& first = *blocks.front();
    std::wstring outer;
    if (first.headSql.empty() || !selectClauseHead(first, outer))
        return promptColumnsWithoutPlace(report, L"the report's outer query");
    // The search text is the outer block's head exactly as parsed, so the report SQL must still
    // contain it unchanged here. The two numbers are the last alias the first pass found and the
    // one the second pass ended with.
    replaceFirst(report.item.reportSql, first.headSql,
                 outerSelectWithAliases(outer, report.item.lastAliasNumber, last.value()));
    return Outcome::success();
}

Result<int32_t> CQuorvaneEx2::ModifyNonUnionReportQueryForPromptColumnsUsingParser(
    ReportBlockList& blocks, SubjectAreaInfo& report, std::wstring& query, std::vector<PromptedFilter> prompts,
    std::vector<PromptFilterSet> filters, UnionBranchTable& branches)
{
    (void)filters;
    // The block used below comes from this parse of the query, while the caller's blocks are only
    // checked for being empty. Keep this object in scope as long as its block is used.
    ReportParse parsed(query);
    const kssqlparser::QueryBlockInfo* first = parsed.first();
    if (blocks.empty() || !first)
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"the report's query"));
    // The second pass overwrites the query, so the old text is kept to find its place inside the
    // report SQL.
    const std::wstring copy = query;
    // Branch -1 marks a query outside a union; union branches are numbered from 1.
    const int32_t n = ModifyIndividualQueryForPromptColumnsUsingParser(*first, report, prompts, branches, -1);
    const Result<int32_t> e =
        ModifyIndividualQueryForPromptColumns2UsingParser(*first, report, query, prompts, branches, -1, false, n);
    if (!e)
        return e;
    if (!report.item.reportSql.empty())
        replaceFirst(report.item.reportSql, copy, query);
    return e;
}

Result<int32_t> CQuorvaneEx2::ModifyUnionReportQueryForPromptColumnsUsingParser(
    ReportBlockList& blocks, SubjectAreaInfo& report, std::wstring& query, std::vector<PromptedFilter> prompts,
    std::vector<PromptFilterSet> filters, UnionBranchTable& branches, bool distinctTables)
{
    (void)query;
    (void)filters;
    int32_t n = -1;
    // This loop covers every branch before any is rewritten. Only the last branch's alias number
    // survives, and all branches then start from it.
    for (size_t i = 1; i < blocks.size(); ++i)
        n = ModifyIndividualQueryForPromptColumnsUsingParser(*blocks[i], report, prompts, branches,
                                                             static_cast<int32_t>(i));
    int32_t e = n;
    std::wstring rebuilt;
    for (size_t i = 1; i < blocks.size(); ++i) {
        std::wstring branch = blocks[i]->blockSql;
        const Result<int32_t> placed = ModifyIndividualQueryForPromptColumns2UsingParser(
            *blocks[i], report, branch, prompts, branches, static_cast<int32_t>(i), distinctTables, n);
        if (!placed)
            return placed;
        e = placed.value();
        rebuilt += L"(" + branch + L")";
        // The keyword goes between branches only: with three blocks it follows branch 1 but not
        // branch 2, giving "(A) UNION (B)" when the keyword is UNION.
        if (i + 1 < blocks.size())
            rebuilt += L" " + report.unionKeyword + L" ";
    }
    if (blocks.empty() || rebuilt.empty())
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"the report's union"));
    const kssqlparser::QueryBlockInfo& first = *blocks.front();
    if (first.headSql.empty())
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"the report's outer query"));
    // The outer head goes in unchanged because the caller may search for it afterwards. With alias
    // D the result reads head, "((A) UNION (B))D", then the tail.
    std::wstring sql = first.headSql + L"(" + rebuilt + L")";
    if (!first.fromItems.empty() && !first.fromItems.front().alias.empty())
        sql += first.fromItems.front().alias;
    sql += first.tailSql;
    report.item.reportSql = sql;
    return Result<int32_t>::success(e);
}

int CQuorvaneEx2::ModifyIndividualQueryForPromptColumnsUsingParser(const kssqlparser::QueryBlockInfo& block,
                                                                   SubjectAreaInfo& report,
                                                                   std::vector<PromptedFilter>& prompts,
                                                                   UnionBranchTable& branches, int32_t branch)
{
    const std::wstring table = blockTable(block);
    int32_t last = -1;
    for (const kssqlparser::SelectItemInfo& item : block.selectItems) {
        int32_t number = 0;
        // An item whose alias has no number keeps the previous one: numbers 0, none, 2 are passed
        // on as 0, 0, 2. Until a numbered alias appears the value is -1.
        if (aliasNumber(item.alias, number))
            last = number;
        takeSelectedPrompts(report, table, item.expression, last, prompts, branches, branch);
    }
    report.item.lastAliasNumber = last;
    return last;
}

Result<int32_t> CQuorvaneEx2::ModifyIndividualQueryForPromptColumns2UsingParser(
    const kssqlparser::QueryBlockInfo& block, SubjectAreaInfo& report, std::wstring& query,
    std::vector<PromptedFilter>& prompts, UnionBranchTable& branches, int32_t branch, bool distinctTables,
    int32_t start)
{
    // The incoming text is discarded, even when the call then fails, so a caller that needs it
    // must copy it first.
    query = block.blockSql;
    const std::wstring table = blockTable(block);
    std::wstring sel;
    if (block.headSql.empty() || !selectClauseHead(block, sel))
        return Result<int32_t>::failure(promptColumnsWithoutPlace(report, L"a query of the report"));
    const int32_t n = appendPromptColumns(report, sel, table, prompts, branches, branch, distinctTables, start);
    // The whole head is replaced, its FROM included, although the clause was handed to the append
    // step without one.
    replaceFirst(query, block.headSql, sel);
    return Result<int32_t>::success(n);
}
