// Steps that the regular-expression and the parser forms of the prompt-column
// rewriting share (defined in PromptColumns.cpp).
#pragma once
#include "ksobiee/ksobiee.h"

#include <string>
#include <vector>

// Branch k (from 1) of a union: the last filter set whose subject area is the
// k-th branch table, with its count; (empty, 0) when none.
UnionBranchTable promptBranchTable(const std::vector<std::wstring>& tables,
                                   const std::vector<PromptFilterSet>& filters);

// One select item against the prompted columns: the expression without the
// subject area of a three-part name and without double quotes; every
// prompted column of the table whose formula (without quotes) it contains is
// recorded under the alias number and leaves the list, lowering the branch's
// outstanding count. The filter that moves into a removed one's place is
// compared with the next item only.
void takeSelectedPrompts(SubjectAreaInfo& report, const std::wstring& table, std::wstring expression, int32_t alias,
                         std::vector<PromptedFilter>& prompts, UnionBranchTable& branches, int32_t branch);

// Appends to the select list (without FROM) the s_0 alias when start is -1,
// the placeholders for the other branches' outstanding columns, and the
// remaining prompted columns of the table; then " FROM". The last alias
// number used.
int32_t appendPromptColumns(SubjectAreaInfo& report, std::wstring& sel, const std::wstring& table,
                            const std::vector<PromptedFilter>& prompts, const UnionBranchTable& branches,
                            int32_t branch, bool distinctTables, int32_t start);

// The outer select list (without FROM) with ", s_i" for the aliases after the
// last one found up to last, then " FROM".
std::wstring outerSelectWithAliases(const std::wstring& select, int32_t lastFound, int32_t last);

// The failure of a report whose prompted columns cannot be placed: `where`
// (the part of its SQL) has no SELECT ... FROM the steps can read. Logged.
Outcome promptColumnsWithoutPlace(const SubjectAreaInfo& report, const wchar_t* where);
