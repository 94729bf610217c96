// Hand-built catalog records of reports, as the report loader leaves them:
// the report's SQL and one table with the report's columns.
#pragma once
#include "ksobiee/obidefs.h"

#include <cstdint>
#include <string>
#include <vector>

// A report column: the name the client uses and its N (s_N in the SQL).
struct ReportColumn {
    std::wstring name;
    int32_t number;
};

// A UNION report when unionKeyword is given. tableName and server as the
// catalog would fill them (some rewrites read the table's name).
inline SubjectAreaInfo makeReportRecord(const std::wstring& sql, const std::vector<ReportColumn>& columns,
                                        const std::wstring& unionKeyword = L"", const std::wstring& tableName = L"",
                                        const std::wstring& server = L"")
{
    SubjectAreaInfo record(server);
    record.report = true;
    record.item.reportSql = sql;
    record.unionReport = !unionKeyword.empty();
    record.unionKeyword = unionKeyword;
    TableInfo table;
    table.name = tableName;
    for (const ReportColumn& c : columns) {
        SubjectAreaColumn column;
        column.name = c.name;
        column.reportColumnNumber = c.number;
        table.columns.push_back(column);
    }
    record.tables.push_back(table);
    return record;
}
