// Whether a column's cells can read as NULL, one rule for every answer that
// tells it (SQLDescribeCol of a query's column, SQLColumns of a table's).
#pragma once
#include <cstdint>

// SQL_NULLABLE (1) or SQL_NO_NULLS (0) for a column's cells as the driver
// hands them out; SQLDescribeCol (from the rowset schema: a column whose
// element has minOccurs of 1 or more is not nullable) and SQLColumns (from
// the catalog's nullable flag) both answer from it. A character column is
// nullable whatever the server says of it, since an empty text reads as
// NULL; the KSID column is unless the driver numbers it (Power BI).
inline int16_t cellsNullable(bool serverNullable, int16_t sqlType, bool ksid, bool numberedKsid)
{
    if (ksid)
        return numberedKsid ? 0 : 1;
    const bool character =
        sqlType == 1 || sqlType == 12 || sqlType == -1 || sqlType == -8 || sqlType == -9 || sqlType == -10;
    return serverNullable || character ? 1 : 0;
}
