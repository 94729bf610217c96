// A report entry's columns: the report's column list (getReportsData2) copied
// into the entry's table the first time the statement engine needs them.
#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"

// The report's columns as its XML result schema gives them (headings, SQL
// types), without the KSID pseudo-column; auxiliary columns are marked hidden.
// The report-SQL form of the pipeline (logical SQL, prompted filters, column
// mapping) builds on this entry point.
int CQuorvaneEx2::getReportsData2(SubjectAreaInfo& report, ResultSet& columns)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsData2");
    QueryOptions options;
    options.trimHeadings = getAppConstants().clientFamily() == 3 ? 1 : 0;
    options.ksidReplaced = 1;
    ErrorInfo error;
    sendXmlQuery_Reports(report, columns, error, options);
    if (columns.columns().empty()) {
        KSLOG(TL_WARN, L"sendXmlQuery_Reports : Empty column list");
        return -1;
    }
    for (ColumnInfo& column : columns.columns())
        hideCalculatedColumns(column);
    return 0;
}

int CQuorvaneEx2::updateReportsData(SubjectAreaInfo& entry)
{
    // Loaded once: the catalog functions ask again on every call.
    if (!entry.report || entry.tables.empty() || entry.reportDataLoaded)
        return 0;
    ResultSet columns;
    const int result = getReportsData2(entry, columns);
    if (result < 0)
        return result;
    entry.reportDataLoaded = true;
    KSLOG(TL_INFO, L"Updating Reports Data : %ws", entry.name);
    TableInfo& table = entry.tables.front();
    int32_t ordinal = 0;
    bool numeric = false;
    for (const ColumnInfo& c : columns.columns()) {
        if (c.serverType == sqltype::NUMERIC)
            numeric = true;
        if (c.hidden)
            continue;
        SubjectAreaColumn column;
        column.name = c.name;
        if (column.name.size() > 1 && column.name.front() == L'"')
            column.name = column.name.substr(1, column.name.size() - 2);
        column.reportedSqlType = c.sqlType;
        column.sqlType = sqltype::WVARCHAR;
        column.nullable = c.nullable != 0;
        column.aggregatable = c.aggregatable != 0;
        column.ordinal = ++ordinal;
        column.reportColumnNumber = c.sid;
        table.columns.push_back(std::move(column));
    }
    entry.flag3 = numeric;
    return result;
}
