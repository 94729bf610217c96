// Statement exports: result description, bound columns, fetch and SQLGetData.
#include "odbc/Dispatch.h"
#include "odbc/StatementOps.h"
#include "odbc/TypeTable.h"

QV_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT handle, SQLSMALLINT* count)
{
    KSLOGF(TL_FUNC2, "SQLNumResultCols", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        // A describing run that succeeded with a warning (its record is on
        // the statement) is a success with information, never an error.
        const SQLRETURN described = describePrepared(stmt);
        if (!SQL_SUCCEEDED(described))
            return SQL_ERROR;
        if (!resultColumnCountFits(stmt))
            return SQL_ERROR;
        const SQLSMALLINT n = resultColumnCount(stmt);
        KSLOG(TL_INFO2, L"num cols[%d]", n);
        if (count)
            *count = n;
        return described;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT handle, SQLLEN* count)
{
    KSLOGF(TL_FUNC, "SQLRowCount", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        const SQLLEN n = resultRowCount(stmt);
        KSLOG(TL_INFO, L"num rows[%d]", static_cast<int>(n));
        if (count)
            *count = n;
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT handle, SQLUSMALLINT column, SQLWCHAR* name,
                                            SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* dataType,
                                            SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable)
{
    KSLOGF(TL_FUNC, "SQLDescribeColW", L"col:%d", column);
    return onStatement(handle, [&](CKSodbcStatement& stmt) {
        return describeColumn(stmt, column, name, bufferLength, nameLength, dataType, columnSize, decimalDigits,
                              nullable);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT handle, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                             SQLSMALLINT bufferLength, SQLSMALLINT* textLength, SQLLEN* number)
{
    KSLOGF(TL_FUNC3, "SQLColAttributeW", L"SQLColAttributeW: col[%d]  field[%d]", column, field);
    return onStatement(handle, [&](CKSodbcStatement& stmt) {
        return columnAttribute(stmt, column, field, text, bufferLength, textLength, number);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER value,
                                       SQLLEN bufferLength, SQLLEN* lengthPtr)
{
    KSLOGF(TL_FUNC3, "SQLBindCol", L"stmt:%p col:%d tType:%d tValPtr:%p, tBufLen:%lld, lenPtr:%p", handle, column,
           cType, value, static_cast<long long>(bufferLength), lengthPtr);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        // A null data pointer unbinds the column (ODBC SQLBindCol).
        if (!value) {
            stmt.unbindColumn(column);
            return SQL_SUCCESS;
        }
        // Column 0 is the bookmark, which the driver has not (SQL_UB_OFF); a
        // column past the last of the result there is cannot be bound.
        if (column == 0)
            throw OdbcError(SqlState::InvalidDescriptorIndex, L"column 0: the statement has no bookmarks");
        // A type ODBC does not define is refused here, not at every fetch.
        if (!isOdbcCType(cType)) {
            addDiagState(stmt.diagnostics(), L"HY003",
                         L"Invalid application buffer type: column " + std::to_wstring(column) +
                             L" is bound with the C type " + std::to_wstring(cType) + L", which ODBC does not define");
            return SQL_ERROR;
        }
        if (bufferLength < 0)
            throw OdbcError(SqlState::InvalidLength,
                            L"column " + std::to_wstring(column) + L": a buffer length is not below 0");
        if (stmt.hasResult() && column > stmt.resultSet().columns().size())
            throw OdbcError(SqlState::InvalidDescriptorIndex,
                            L"column " + std::to_wstring(column) + L" of a result of " +
                                std::to_wstring(stmt.resultSet().columns().size()) + L" columns");
        stmt.bindColumn(column, cType, value, bufferLength, lengthPtr);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT handle)
{
    // The entry line of the first fetch of a result is written at the
    // function level (100), those of the fetches after it at the detailed one
    // (400, as SQLGetData's): at the default level a line per row would be
    // most of the time a read of rows takes, and would grow the log by about
    // a hundred bytes a row.
    bool traced = false;
    const SQLRETURN rc = onStatement(handle, [&](CKSodbcStatement& stmt) {
        traced = true;
        KSLOGF(stmt.resultSet().fetchStarted() ? TL_FUNC3 : TL_FUNC, "SQLFetch", L"stmt:%p", handle);
        return fetch(stmt);
    });
    if (!traced)
        KSLOGF(TL_FUNC, "SQLFetch", L"stmt:%p", handle);
    return rc;
}

QV_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN offset)
{
    KSLOGF(TL_FUNC, "SQLFetchScroll", L"stmt:%p, orientation:%d", handle, orientation);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return fetchScroll(stmt, orientation); });
}

QV_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT handle, SQLUSMALLINT fetchType, SQLLEN row, SQLULEN* rowCount,
                                             SQLUSMALLINT* rowStatus)
{
    KSLOGF(TL_FUNC, "SQLExtendedFetch", L"fetchType[%d] irow[%d]", fetchType, static_cast<int>(row));
    return onStatement(handle,
                       [&](CKSodbcStatement& stmt) { return extendedFetch(stmt, fetchType, rowCount, rowStatus); });
}

QV_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT handle, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                       SQLLEN bufferLength, SQLLEN* indicator)
{
    KSLOGF(TL_FUNC3, "SQLGetData", L"stmt: %p, col[%d] type[%d] bufLen[%d]", handle, column, cType,
           static_cast<int>(bufferLength));
    return onStatement(
        handle, [&](CKSodbcStatement& stmt) { return getData(stmt, column, cType, target, bufferLength, indicator); });
}
