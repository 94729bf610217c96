// Statement exports: execute, prepare, parameters, cursor and statement end.
#include "odbc/Dispatch.h"
#include "odbc/StatementOps.h"

namespace {
template <class Body>
SQLRETURN onStatement(SQLHSTMT handle, Body&& body)
{
    return callOdbc<CKSodbcStatement>(SQL_HANDLE_STMT, handle, DiagPolicy::Clear, std::forward<Body>(body));
}

// A statement text argument the caller got wrong: HY009 or HY090.
bool badText(CKSodbcStatement& stmt, const SQLWCHAR* text, SQLINTEGER length)
{
    if (text && isValidLength(length))
        return false;
    addDiagState(stmt.diagnostics(), text ? L"HY090" : L"HY009",
                 text ? L"Invalid string or buffer length" : L"Invalid use of null pointer");
    return true;
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length)
{
    KSLOGF(TL_FUNC, "SQLExecDirectW", L"hstmt:%p, queryLen:%ld", handle, static_cast<long>(length));
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (badText(stmt, text, length))
            return SQL_ERROR;
        return executeDirect(stmt, fromSqlW(text, length));
    });
}

QV_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT handle, SQLWCHAR* text, SQLINTEGER length)
{
    KSLOGF(TL_FUNC, "SQLPrepareW", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (badText(stmt, text, length))
            return SQL_ERROR;
        return prepareStatement(stmt, fromSqlW(text, length));
    });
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
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return freeStatement(stmt, SQL_CLOSE); });
}

QV_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLCancel", L"stmt:%p", handle);
    // Queries run on the caller's thread and there is no server call to
    // interrupt from another one: nothing to cancel.
    return onStatement(handle, [&](CKSodbcStatement&) -> SQLRETURN { return SQL_SUCCESS; });
}

QV_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT handle)
{
    KSLOGF(TL_FUNC, "SQLMoreResults", L"stmt: %p", handle);
    return onStatement(handle, [&](CKSodbcStatement&) -> SQLRETURN { return SQL_NO_DATA; });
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
    KSLOGF(TL_FUNC, "SQLBindParameter", L"stmt:%p [%d]: ioType[%d], valType[%d], paramType[%d], ptr[%p]", handle, number,
           ioType, valueType, parameterType, value);
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (number < 1) {
            addDiagState(stmt.diagnostics(), L"07009", L"Invalid descriptor index: parameter 0");
            return SQL_ERROR;
        }
        stmt.bindParameter(ParameterBinding{number, ioType, valueType, parameterType, columnSize, decimalDigits, value,
                                            bufferLength, lengthPtr});
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT handle, SQLSMALLINT dataType)
{
    KSLOGF(TL_FUNC, "SQLGetTypeInfoW", L"stmt:%p", handle);
    return onStatement(handle, [&](CKSodbcStatement& stmt) { return getTypeInfo(stmt, dataType); });
}
