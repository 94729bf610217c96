// Connection and statement attributes; the rules are the handles' own
// (CKSodbcConnection::getAttribute, CKSodbcStatement::getAttribute).
#include "odbc/Dispatch.h"

// Holds no attribute rules itself: the lambda forwards the four arguments untouched, and what the
// connection's getAttribute returns becomes the lambda's result.
QV_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                               SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetConnectAttrW", L"attr: %d, ", attribute);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) {
        return conn.getAttribute(attribute, value, bufferLength, stringLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                               SQLINTEGER stringLength)
{
    // Traced before the handle is resolved, so a call with a bad handle still leaves a line; the
    // handle is only printed as a pointer here.
    KSLOGF(TL_FUNC, "SQLSetConnectAttrW", L"hdbc:%p, attr:%d", handle, attribute);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) {
        return conn.setAttribute(attribute, value, stringLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC2, "SQLGetStmtAttrW", L"hstmt:%p ,objStmt:%p, attr:%d", handle, handle, attribute);
    // The return type is spelled out because SQL_SUCCESS is a plain integer constant, from which
    // the lambda would otherwise deduce int.
    return onStatement(handle, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        // Unlike the connection's getter, no result is passed on: once this returns the answer is
        // SQL_SUCCESS, so a failure must leave as an exception.
        stmt.getAttribute(attribute, value, bufferLength, stringLength);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER stringLength)
{
    // The value is logged as a pointer and never dereferenced, since integer attributes travel in
    // the pointer itself: SQL_TRUE for SQL_ATTR_METADATA_ID arrives as address 1.
    KSLOGF(TL_FUNC3, "SQLSetStmtAttrW", L"hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", handle, attribute, value,
           stringLength);
    return onStatement(
        handle, [&](CKSodbcStatement& stmt) -> SQLRETURN { return stmt.setAttribute(attribute, value, stringLength); });
}
