// Free functions of the report tables and their column mapping (the BI
// client's report operations are declared in ksobiee/ksobiee.h).
#pragma once
#include "ksobiee/ksobiee.h"

#include <string>
#include <vector>

// False when the report path, without backslashes and in double quotes, is
// one of the comma-separated entries of the exclusion list (case ignored):
// the report's schema query then gets no WhereCondition.
bool needToAddWhere(std::wstring reportPath, std::wstring whereExclusion);

// Numbers the XML columns from the query's s_N select items by comparing
// each item's expression with the columns' SQL formulas. Nothing when the
// formulas are saw_N names (sawFormulas).
void getS_idfromQuery_1(ResultSet& xmlColumns, std::wstring query, bool sawFormulas);
// The same over the parsed query's first block; nothing unless skip is 0.
void getSidUsingParser(ResultSet& xmlColumns, std::wstring query, int skip);

// The branch tables of a union query in order (a branch without a quoted FROM
// table is skipped); false when a branch reads the table the one before it read.
[[nodiscard]] bool collectUnionBranchTables(const std::wstring& query, std::vector<std::wstring>& tables);
[[nodiscard]] bool collectUnionBranchTablesUsingParser(const std::wstring& query, std::vector<std::wstring>& tables,
                                                       const ReportBlockList& blocks);

// QA replay: the report SQL from "<data>/QA/<caption>_generateReportSQL.txt",
// read no further than maxBytes (the connection's MaxAnswerMB). A missing or
// empty file leaves the report's own SQL; one that cannot be read (larger
// than the bound, not trusted) is a failure naming it.
Outcome loadQaReportSql(SubjectAreaInfo& report, uint64_t maxBytes);

// Note_unique_report_names: makes the column names unique by appending
// "_<n>" (smallest n from 2) inside the length bound.
void makeReportColumnNamesUnique(std::vector<ColumnInfo>& columns, size_t limit);
// The bound of a report column name for the client family (100 for Power BI, else 125).
size_t reportColumnNameLimit(int clientFamily);
