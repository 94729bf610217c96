// Statement exports: execute, prepare, parameters, cursor and statement end.
#include "odbc/Dispatch.h"
#include "odbc/StatementOps.h"
#include "odbc/TypeTable.h"

namespace
{

// The statement text argument: HY009 without one, HY090 for a bad length,
// 22018 for an unpaired surrogate.
std::wstring statementText(const SQLWCHAR* text, SQLINTEGER length)
{
    if (!text)
        throw OdbcError(SqlState::InvalidNullPointer);
    if (!isValidLength(length))
        throw OdbcError(SqlState::InvalidLength);
    return fromSqlW(text, length, L"the statement text");
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length)
{
    KSLOGF(TL_FUNC, "SQLExecDirectW", L"hstmt:%p, queryLen:%ld", handle, static_cast<long>(length));
    return onStatement(handle,
                       [&](CKSodbcStatement& stmt) { return executeDirect(stmt, statementText(text, length)); });
}

QV_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length)
{
    KSLOGF(TL_FUNC, "SQLPrepareW", L"stmt:%p", handle);
    return onStatement(handle,
                       [&](CKSodbcStatement& stmt) { return prepareStatement(stmt, statementText(text, length)); });
}

QV_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLExecute", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return executePrepared(stmt); });
}

QV_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT handle, SQLUSMALLINT option)
{
    KSLOGF(TL_FUNC3, "SQLFreeStmt", L"stmt:%p, option: %d", handle, option);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return freeStatement(stmt, option); });
}

QV_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLCloseCursor", L"stmt:%p", handle);
    // ODBC: closing when no cursor is open is an error (a prepared statement
    // that was only described has none).
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (!stmt.cursorOpen())
            throw OdbcError(SqlState::InvalidCursorState, L"SQLCloseCursor: no cursor is open");
        return freeStatement(stmt, SQL_CLOSE);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLCancel", L"stmt:%p", handle);
    // From another thread, the running call ends with HY008; on an idle
    // statement, parameters waiting for their data are given up and the
    // cursor is closed (Note_cancel_states in odbc/CKSodbcStatement.h).
    return cancelStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        stmt.cancelIdle();
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLMoreResults", L"stmt: %p", handle);
    // Every statement has one result: there is no next one, and the cursor
    // on this one is closed (ODBC), so the statement can be run again.
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (stmt.hasResult())
            stmt.closeCursor();
        return SQL_NO_DATA;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT handle, SQLSMALLINT* count)
{
    KSLOGF(TL_FUNC, "SQLNumParams", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (count)
            *count = parameterMarkerCount(stmt);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT ioType,
                                             SQLSMALLINT valueType, SQLSMALLINT parameterType, SQLULEN columnSize,
                                             SQLSMALLINT decimalDigits, SQLPOINTER value, SQLLEN bufferLength,
                                             SQLLEN* lengthPtr)
{
    KSLOGF(TL_FUNC, "SQLBindParameter", L"stmt:%p [%d]: ioType[%d], valType[%d], paramType[%d], ptr[%p]", handle,
           number, ioType, valueType, parameterType, value);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (number < 1) {
            throw OdbcError(SqlState::InvalidDescriptorIndex, L"parameter 0");
        }
        if (checkParameterDirection(stmt, number, ioType) != SQL_SUCCESS)
            return SQL_ERROR;
        // A type ODBC does not define would only fail at the execution, or
        // send the value as something the application did not ask for.
        if (!isOdbcCType(valueType)) {
            addDiagState(stmt.diagnostics(), L"HY003",
                         L"Invalid application buffer type: parameter " + std::to_wstring(number) +
                             L" is bound with the C type " + std::to_wstring(valueType) +
                             L", which ODBC does not define");
            return SQL_ERROR;
        }
        if (!isOdbcSqlType(parameterType)) {
            addDiagState(stmt.diagnostics(), L"HY004",
                         L"Invalid SQL data type: parameter " + std::to_wstring(number) + L" is bound as type " +
                             std::to_wstring(parameterType) + L", which is not an SQL data type");
            return SQL_ERROR;
        }
        stmt.bindParameter(ParameterBinding{number, ioType, valueType, parameterType, columnSize, decimalDigits, value,
                                            bufferLength, lengthPtr, lengthPtr});
        return SQL_SUCCESS;
    });
}

// The ODBC 2 form: an input parameter, its buffer's length unknown (the value
// is read by its length or its terminator). Without it the Driver Manager
// binds the parameter as input/output, which a query cannot serve.
QV_EXPORT SQLRETURN SQL_API SQLSetParam(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT valueType,
                                        SQLSMALLINT parameterType, SQLULEN lengthPrecision, SQLSMALLINT scale,
                                        SQLPOINTER value, SQLLEN* lengthPtr)
{
    return SQLBindParameter(handle, number, SQL_PARAM_INPUT, valueType, parameterType, lengthPrecision, scale, value, 0,
                            lengthPtr);
}

QV_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT handle, SQLPOINTER* value)
{
    KSLOGF(TL_FUNC, "SQLParamData", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return paramData(stmt, value); });
}

QV_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT handle, SQLPOINTER data, SQLLEN length)
{
    KSLOGF(TL_FUNC, "SQLPutData", L"stmt:%p, len:%lld", handle, static_cast<long long>(length));
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return putData(stmt, data, length); });
}

QV_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT handle, SQLUSMALLINT number, SQLSMALLINT* dataType, SQLULEN* size,
                                             SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable)
{
    KSLOGF(TL_FUNC, "SQLDescribeParam", L"stmt:%p, param:%d", handle, number);
    return onStatement(handle, [&](CKSodbcStatement& stmt) {
        return describeParameter(stmt, number, dataType, size, decimalDigits, nullable);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT handle, SQLSMALLINT dataType)
{
    KSLOGF(TL_FUNC, "SQLGetTypeInfoW", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return getTypeInfo(stmt, dataType); });
}
