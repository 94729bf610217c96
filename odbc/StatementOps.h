// What the statement exports do, below the boundary: execute, fetch, read
// cells, describe. Each takes the statement the dispatcher has locked and
// leaves a diagnostic record for every SQL_ERROR and SQL_SUCCESS_WITH_INFO.
#pragma once
#include "odbc/CKSodbcStatement.h"

#include <string>
#include <utility>

// SQL_DESC_TYPE and SQL_DESC_DATETIME_INTERVAL_CODE of a concise SQL or C
// type: the datetime types are SQL_DATETIME with a subcode.
std::pair<SQLSMALLINT, SQLSMALLINT> verboseType(SQLSMALLINT concise);

// SQLNativeSqlW: the text as an execution sends it in the ODBC escapes the
// driver itself reads ({oj ...} outer joins become the joins they hold);
// everything else the driver rewrites only as it runs a statement.
std::wstring nativeSqlText(const std::wstring& text);

// SQLExecDirectW: stores the text with its parameters put in and executes it.
[[nodiscard]] SQLRETURN executeDirect(CKSodbcStatement& stmt, const std::wstring& text);
// SQLPrepareW: keeps the text; nothing is sent until SQLExecute.
[[nodiscard]] SQLRETURN prepareStatement(CKSodbcStatement& stmt, const std::wstring& text);
// SQLExecute: the prepared text with the parameters bound now.
[[nodiscard]] SQLRETURN executePrepared(CKSodbcStatement& stmt);
// SQLNumResultCols, SQLDescribeColW and SQLColAttributeW between SQLPrepareW
// and SQLExecute: runs a prepared text without parameter markers so that its
// columns are known; SQLExecute then takes that result instead of sending
// the text again.
[[nodiscard]] SQLRETURN describePrepared(CKSodbcStatement& stmt);
// Data at execution: SQLParamData names the next parameter that waits for
// its value (SQL_NEED_DATA, *value = the parameter's bound value pointer) or,
// when all have it, runs the text; SQLPutData adds a piece of the value of
// the parameter SQLParamData named last.
[[nodiscard]] SQLRETURN paramData(CKSodbcStatement& stmt, SQLPOINTER* value);
[[nodiscard]] SQLRETURN putData(CKSodbcStatement& stmt, SQLPOINTER data, SQLLEN length);
// SQLBindParameter's InputOutputType: input only, since every value goes
// into the query's text and a query gives nothing back through a parameter.
// SQL_ERROR with HYC00 for output and input/output parameters (streamed or
// not), with HY105 for a value ODBC does not have; else SQL_SUCCESS.
[[nodiscard]] SQLRETURN checkParameterDirection(CKSodbcStatement& stmt, SQLUSMALLINT number, SQLSMALLINT ioType);
// SQLDescribeParam: how the driver sends a parameter of the statement's text.
[[nodiscard]] SQLRETURN describeParameter(CKSodbcStatement& stmt, SQLUSMALLINT number, SQLSMALLINT* dataType,
                                          SQLULEN* size, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);
// SQLFreeStmt's options.
[[nodiscard]] SQLRETURN freeStatement(CKSodbcStatement& stmt, SQLUSMALLINT option);

// SQLFetch, the block fetch behind it, SQLExtendedFetch and SQLFetchScroll.
[[nodiscard]] SQLRETURN fetch(CKSodbcStatement& stmt);
[[nodiscard]] SQLRETURN ksodbcFetch(CKSodbcStatement& stmt, SQLULEN rowCount, SQLULEN* rowsFetched,
                                    SQLUSMALLINT* rowStatus);
[[nodiscard]] SQLRETURN extendedFetch(CKSodbcStatement& stmt, SQLUSMALLINT fetchType, SQLULEN* rowCount,
                                      SQLUSMALLINT* rowStatus);
[[nodiscard]] SQLRETURN fetchScroll(CKSodbcStatement& stmt, SQLSMALLINT orientation);
// SQLSetPos: SQL_POSITION on a row of the fetched rowset.
[[nodiscard]] SQLRETURN setPosition(CKSodbcStatement& stmt, SQLSETPOSIROW row, SQLUSMALLINT operation,
                                    SQLUSMALLINT lockType);

// SQLGetData, piecewise for character and binary targets.
[[nodiscard]] SQLRETURN getData(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                                SQLLEN bufferLength, SQLLEN* indicator);

// SQLDescribeColW and SQLColAttributeW.
[[nodiscard]] SQLRETURN describeColumn(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLWCHAR* name,
                                       SQLSMALLINT bufferChars, SQLSMALLINT* nameLength, SQLSMALLINT* dataType,
                                       SQLULEN* columnSize, SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable);
[[nodiscard]] SQLRETURN columnAttribute(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLUSMALLINT field,
                                        SQLPOINTER text, SQLSMALLINT bufferBytes, SQLSMALLINT* textLength,
                                        SQLLEN* number);

// SQLNumResultCols, SQLRowCount, SQLNumParams.
SQLSMALLINT resultColumnCount(CKSodbcStatement& stmt);
// False, with an error record, for a result of more columns than a
// SQLSMALLINT counts: never a count that wrapped round.
bool resultColumnCountFits(CKSodbcStatement& stmt);
SQLLEN resultRowCount(CKSodbcStatement& stmt);
SQLSMALLINT parameterMarkerCount(CKSodbcStatement& stmt);

// SQLGetTypeInfoW: the type-information result for one type or all.
[[nodiscard]] SQLRETURN getTypeInfo(CKSodbcStatement& stmt, SQLSMALLINT dataType);
