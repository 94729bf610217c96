// Cursor names, positioned operations and cancelling.
#include "odbc/Dispatch.h"
#include "odbc/StatementOps.h"

QV_EXPORT SQLRETURN SQL_API SQLGetCursorNameW(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT bufferChars,
                                              SQLSMALLINT* nameLength)
{
    KSLOGF(TL_FUNC, "SQLGetCursorNameW", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (bufferChars < 0)
            throw OdbcError(SqlState::InvalidLength);
        return writeOutText(stmt.diagnostics(), stmt.cursorName(), name, bufferChars, lengthUnitOf("SQLGetCursorNameW"),
                            nameLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetCursorNameW(SQLHSTMT handle, SQLWCHAR* name, SQLSMALLINT length)
{
    KSLOGF(TL_FUNC, "SQLSetCursorNameW", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (!name)
            throw OdbcError(SqlState::InvalidNullPointer);
        if (!isValidLength(length))
            throw OdbcError(SqlState::InvalidLength);
        stmt.setCursorName(fromSqlW(name, length, L"the cursor name"));
        return SQL_SUCCESS;
    });
}

// The BI server's results are read only: the cursor can be positioned on a
// row of the rowset for SQLGetData (SQL_POS_OPERATIONS is SQL_POS_POSITION).
QV_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT handle, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType)
{
    KSLOGF(TL_FUNC, "SQLSetPos", L"stmt:%p, row:%llu, operation:%d, lock:%d", handle,
           static_cast<unsigned long long>(row), operation, lockType);
    return onStatement(
        handle, [&](CKSodbcStatement& stmt) -> SQLRETURN { return setPosition(stmt, row, operation, lockType); });
}

QV_EXPORT SQLRETURN SQL_API SQLCancelHandle(SQLSMALLINT handleType, SQLHANDLE handle)
{
    KSLOGF(TL_FUNC, "SQLCancelHandle", L"hType:%d, handle:%p", handleType, handle);
    // On a statement, as SQLCancel. The driver runs no connection function
    // asynchronously (SQL_ASYNC_DBC_FUNCTIONS is 0): there is nothing in
    // progress to cancel on a connection.
    if (handleType == SQL_HANDLE_STMT)
        return cancelStatement(handle, [](CKSodbcStatement& stmt) -> SQLRETURN {
            stmt.cancelIdle();
            return SQL_SUCCESS;
        });
    if (handleType == SQL_HANDLE_DBC)
        return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear,
                                           [](CKSodbcConnection&) -> SQLRETURN { return SQL_SUCCESS; });
    return SQL_INVALID_HANDLE;
}
