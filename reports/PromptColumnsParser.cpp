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

std::wstring blockTable(const kssqlparser::QueryBlockInfo& block)
{
    return block.fromItems.empty() ? std::wstring() : trimmed(block.fromItems.front().tableName);
}

// The select-clause text without its closing FROM (and the character before it).
bool selectClauseHead(const kssqlparser::QueryBlockInfo& block, std::wstring& sel)
{
    if (block.headSql.size() < 5)
        return false;
    sel = trimmed(block.headSql.substr(0, block.headSql.size() - 5));
    return true;
}

} // namespace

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
        if (!tables.empty() && tables.back() == table)
            distinct = false;
        tables.push_back(table);
    }
    return distinct;
}

void CQuorvaneEx2::ModifyReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                                std::wstring& query,
                                                                std::vector<PromptedFilter> prompts,
                                                                std::vector<PromptFilterSet> filters)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::ModifyReportQueryForPromptColumnsUsingParser");
    if (query.empty())
        return;
    std::vector<std::wstring> tables;
    const bool distinct = collectUnionBranchTablesUsingParser(query, tables, blocks);
    UnionBranchTable branches = promptBranchTable(tables, filters);
    const int32_t last =
        report.unionReport
            ? ModifyUnionReportQueryForPromptColumnsUsingParser(blocks, report, query, prompts, filters, branches,
                                                                distinct)
            : ModifyNonUnionReportQueryForPromptColumnsUsingParser(blocks, report, query, prompts, filters, branches);
    if (report.item.subqueryText.empty()) {
        report.item.reportSql = query;
        return;
    }
    if (blocks.empty())
        return;
    const kssqlparser::QueryBlockInfo& first = *blocks.front();
    std::wstring outer;
    if (first.headSql.empty() || !selectClauseHead(first, outer))
        return;
    replaceFirst(report.item.reportSql, first.headSql,
                 outerSelectWithAliases(outer, report.item.lastAliasNumber, last));
}

int CQuorvaneEx2::ModifyNonUnionReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                                       std::wstring& query,
                                                                       std::vector<PromptedFilter> prompts,
                                                                       std::vector<PromptFilterSet> filters,
                                                                       UnionBranchTable& branches)
{
    (void)filters;
    ReportParse parsed(query);
    const kssqlparser::QueryBlockInfo* first = parsed.first();
    if (blocks.empty() || !first)
        return report.item.lastAliasNumber;
    const std::wstring copy = query;
    const int32_t n = ModifyIndividualQueryForPromptColumnsUsingParser(*first, report, prompts, branches, -1);
    const int32_t e =
        ModifyIndividualQueryForPromptColumns2UsingParser(*first, report, query, prompts, branches, -1, false, n);
    if (!report.item.reportSql.empty())
        replaceFirst(report.item.reportSql, copy, query);
    return e;
}

int CQuorvaneEx2::ModifyUnionReportQueryForPromptColumnsUsingParser(ReportBlockList& blocks, SubjectAreaInfo& report,
                                                                    std::wstring& query,
                                                                    std::vector<PromptedFilter> prompts,
                                                                    std::vector<PromptFilterSet> filters,
                                                                    UnionBranchTable& branches, bool distinctTables)
{
    (void)query;
    (void)filters;
    int32_t n = -1;
    for (size_t i = 1; i < blocks.size(); ++i)
        n = ModifyIndividualQueryForPromptColumnsUsingParser(*blocks[i], report, prompts, branches,
                                                             static_cast<int32_t>(i));
    int32_t e = n;
    std::wstring rebuilt;
    for (size_t i = 1; i < blocks.size(); ++i) {
        std::wstring branch = blocks[i]->blockSql;
        e = ModifyIndividualQueryForPromptColumns2UsingParser(*blocks[i], report, branch, prompts, branches,
                                                              static_cast<int32_t>(i), distinctTables, n);
        rebuilt += L"(" + branch + L")";
        if (i + 1 < blocks.size())
            rebuilt += L" " + report.unionKeyword + L" ";
    }
    if (blocks.empty())
        return e;
    const kssqlparser::QueryBlockInfo& first = *blocks.front();
    if (rebuilt.empty() || first.headSql.empty())
        return e;
    std::wstring sql = first.headSql + L"(" + rebuilt + L")";
    if (!first.fromItems.empty() && !first.fromItems.front().alias.empty())
        sql += first.fromItems.front().alias;
    sql += first.tailSql;
    report.item.reportSql = sql;
    return e;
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
        if (aliasNumber(item.alias, number))
            last = number;
        takeSelectedPrompts(report, table, item.expression, last, prompts, branches, branch);
    }
    report.item.lastAliasNumber = last;
    return last;
}

int CQuorvaneEx2::ModifyIndividualQueryForPromptColumns2UsingParser(const kssqlparser::QueryBlockInfo& block,
                                                                    SubjectAreaInfo& report, std::wstring& query,
                                                                    std::vector<PromptedFilter>& prompts,
                                                                    UnionBranchTable& branches, int32_t branch,
                                                                    bool distinctTables, int32_t start)
{
    query = block.blockSql;
    const std::wstring table = blockTable(block);
    std::wstring sel;
    if (block.headSql.empty() || !selectClauseHead(block, sel))
        return start;
    const int32_t n = appendPromptColumns(report, sel, table, prompts, branches, branch, distinctTables, start);
    replaceFirst(query, block.headSql, sel);
    return n;
}
