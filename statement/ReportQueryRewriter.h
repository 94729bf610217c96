// A client's query on a report table: the report's own logical SQL is put in
// place of the report path in FROM, and the client's references to report
// columns become the report SQL's s_N (or ks_s_N) names.
//
// This covers one query block reading one report (with or without a quoted
// alias, "*" standing for the report's visible columns); sub-query splitting,
// filter queries and the WHERE merge of union reports are not done here.
#pragma once
#include "statement/RegexQueryRewriter.h"

class ReportTableRewrite : public ReportQueryRewrite
{
  public:
    // 0 when done or when the query names no report path; -1 when the report
    // has no columns or no report SQL, or a pattern failed.
    int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) override;

    // The report SQL in place of the path; column references renamed. 0.
    static int ProcessReportsQuery(std::wstring& text, const std::wstring& reportSql, const std::wstring& path,
                                   const std::wstring& alias, const TableInfo& table);
};
