/*
 * Answers which ODBC functions the driver offers from one table that pairs each exported name with
 * its ODBC API id. The lookup reads only the ids and walks the whole table on each call, writing
 * its answer into the caller's buffer in one of three shapes chosen by the requested id. The table
 * and its count are constant, so lookups need no lock. The setup entry points sit in a separate
 * list that the lookup never consults.
 */
#include "odbc/ExportTable.h"

// A wide function and its narrow twin carry the same id, so ids repeat here and a lookup by id may
// match two rows. The order of rows has no effect on the answers. These const objects are visible
// to other source files only because the header declares them extern first; without that include
// they would be local to this one.
const ExportedFunction kExportedFunctions[] = {
    {"SQLAllocHandle", SQL_API_SQLALLOCHANDLE},
    {"SQLFreeHandle", SQL_API_SQLFREEHANDLE},
    {"SQLSetEnvAttr", SQL_API_SQLSETENVATTR},
    {"SQLGetEnvAttr", SQL_API_SQLGETENVATTR},
    {"SQLEndTran", SQL_API_SQLENDTRAN},
    {"SQLConnectW", SQL_API_SQLCONNECT},
    {"SQLDriverConnectW", SQL_API_SQLDRIVERCONNECT},
    {"SQLDisconnect", SQL_API_SQLDISCONNECT},
    {"SQLGetConnectAttrW", SQL_API_SQLGETCONNECTATTR},
    {"SQLSetConnectAttrW", SQL_API_SQLSETCONNECTATTR},
    {"SQLGetInfoW", SQL_API_SQLGETINFO},
    {"SQLNativeSqlW", SQL_API_SQLNATIVESQL},
    {"SQLGetFunctions", SQL_API_SQLGETFUNCTIONS},
    {"SQLGetDiagRecW", SQL_API_SQLGETDIAGREC},
    {"SQLGetDiagFieldW", SQL_API_SQLGETDIAGFIELD},
    {"SQLGetStmtAttrW", SQL_API_SQLGETSTMTATTR},
    {"SQLSetStmtAttrW", SQL_API_SQLSETSTMTATTR},
    {"SQLExecDirectW", SQL_API_SQLEXECDIRECT},
    {"SQLPrepareW", SQL_API_SQLPREPARE},
    {"SQLExecute", SQL_API_SQLEXECUTE},
    {"SQLFreeStmt", SQL_API_SQLFREESTMT},
    {"SQLCloseCursor", SQL_API_SQLCLOSECURSOR},
    {"SQLCancel", SQL_API_SQLCANCEL},
    {"SQLCancelHandle", SQL_API_SQLCANCELHANDLE},
    {"SQLGetCursorNameW", SQL_API_SQLGETCURSORNAME},
    {"SQLSetCursorNameW", SQL_API_SQLSETCURSORNAME},
    {"SQLSetPos", SQL_API_SQLSETPOS},
    {"SQLMoreResults", SQL_API_SQLMORERESULTS},
    {"SQLNumParams", SQL_API_SQLNUMPARAMS},
    {"SQLBindParameter", SQL_API_SQLBINDPARAMETER},
    {"SQLParamData", SQL_API_SQLPARAMDATA},
    {"SQLPutData", SQL_API_SQLPUTDATA},
    {"SQLDescribeParam", SQL_API_SQLDESCRIBEPARAM},
    {"SQLGetTypeInfoW", SQL_API_SQLGETTYPEINFO},
    {"SQLNumResultCols", SQL_API_SQLNUMRESULTCOLS},
    {"SQLRowCount", SQL_API_SQLROWCOUNT},
    {"SQLDescribeColW", SQL_API_SQLDESCRIBECOL},
    {"SQLColAttributeW", SQL_API_SQLCOLATTRIBUTE},
    {"SQLBindCol", SQL_API_SQLBINDCOL},
    {"SQLFetch", SQL_API_SQLFETCH},
    {"SQLFetchScroll", SQL_API_SQLFETCHSCROLL},
    {"SQLExtendedFetch", SQL_API_SQLEXTENDEDFETCH},
    {"SQLSetParam", SQL_API_SQLSETPARAM},
    {"SQLGetData", SQL_API_SQLGETDATA},
    {"SQLGetDescFieldW", SQL_API_SQLGETDESCFIELD},
    {"SQLSetDescFieldW", SQL_API_SQLSETDESCFIELD},
    {"SQLGetDescRecW", SQL_API_SQLGETDESCREC},
    {"SQLSetDescRec", SQL_API_SQLSETDESCREC},
    {"SQLCopyDesc", SQL_API_SQLCOPYDESC},
    {"SQLTablesW", SQL_API_SQLTABLES},
    {"SQLColumnsW", SQL_API_SQLCOLUMNS},
    {"SQLPrimaryKeysW", SQL_API_SQLPRIMARYKEYS},
    {"SQLForeignKeysW", SQL_API_SQLFOREIGNKEYS},
    {"SQLStatisticsW", SQL_API_SQLSTATISTICS},
    {"SQLSpecialColumnsW", SQL_API_SQLSPECIALCOLUMNS},
    {"SQLTablePrivilegesW", SQL_API_SQLTABLEPRIVILEGES},
    {"SQLColumnPrivilegesW", SQL_API_SQLCOLUMNPRIVILEGES},
    {"SQLProceduresW", SQL_API_SQLPROCEDURES},
    {"SQLProcedureColumnsW", SQL_API_SQLPROCEDURECOLUMNS},
    // The narrow twins of the wide functions above.
    {"SQLConnect", SQL_API_SQLCONNECT},
    {"SQLDriverConnect", SQL_API_SQLDRIVERCONNECT},
    {"SQLNativeSql", SQL_API_SQLNATIVESQL},
    {"SQLGetInfo", SQL_API_SQLGETINFO},
    {"SQLGetConnectAttr", SQL_API_SQLGETCONNECTATTR},
    {"SQLSetConnectAttr", SQL_API_SQLSETCONNECTATTR},
    {"SQLGetStmtAttr", SQL_API_SQLGETSTMTATTR},
    {"SQLSetStmtAttr", SQL_API_SQLSETSTMTATTR},
    {"SQLGetDiagRec", SQL_API_SQLGETDIAGREC},
    {"SQLGetDiagField", SQL_API_SQLGETDIAGFIELD},
    {"SQLExecDirect", SQL_API_SQLEXECDIRECT},
    {"SQLPrepare", SQL_API_SQLPREPARE},
    {"SQLGetCursorName", SQL_API_SQLGETCURSORNAME},
    {"SQLSetCursorName", SQL_API_SQLSETCURSORNAME},
    {"SQLGetTypeInfo", SQL_API_SQLGETTYPEINFO},
    {"SQLDescribeCol", SQL_API_SQLDESCRIBECOL},
    {"SQLColAttribute", SQL_API_SQLCOLATTRIBUTE},
    {"SQLGetDescField", SQL_API_SQLGETDESCFIELD},
    {"SQLSetDescField", SQL_API_SQLSETDESCFIELD},
    {"SQLGetDescRec", SQL_API_SQLGETDESCREC},
    {"SQLTables", SQL_API_SQLTABLES},
    {"SQLColumns", SQL_API_SQLCOLUMNS},
    {"SQLPrimaryKeys", SQL_API_SQLPRIMARYKEYS},
    {"SQLForeignKeys", SQL_API_SQLFOREIGNKEYS},
    {"SQLStatistics", SQL_API_SQLSTATISTICS},
    {"SQLSpecialColumns", SQL_API_SQLSPECIALCOLUMNS},
    {"SQLTablePrivileges", SQL_API_SQLTABLEPRIVILEGES},
    {"SQLColumnPrivileges", SQL_API_SQLCOLUMNPRIVILEGES},
    {"SQLProcedures", SQL_API_SQLPROCEDURES},
    {"SQLProcedureColumns", SQL_API_SQLPROCEDURECOLUMNS},
};
// Counted here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere. A new row is counted automatically.
const size_t kExportedFunctionCount = sizeof(kExportedFunctions) / sizeof(kExportedFunctions[0]);

// Kept apart from the table above because these names have no ODBC API id to report.
const char* const kSetupExports[] = {"ConfigDSNW", "ConfigDSN", "DllInstall"};
const size_t kSetupExportCount = sizeof(kSetupExports) / sizeof(kSetupExports[0]);

// The buffer's length is not passed in, so the caller must provide what the id calls for:
// SQL_API_ODBC3_ALL_FUNCTIONS_SIZE words for the bitmap, 100 for the ODBC 2 array, otherwise one.
bool getFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported)
{
    if (!supported)
        return false;
    if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
        // The bits are ORed in below, so whatever the caller's buffer held must be cleared first.
        for (int i = 0; i < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE; ++i)
            supported[i] = 0;
        for (size_t i = 0; i < kExportedFunctionCount; ++i) {
            const SQLUSMALLINT id = kExportedFunctions[i].apiId;
            // The upper bits of the id pick the 16-bit word and the low four pick the bit.
            // SQLAllocHandle has id 1001: 1001 >> 4 is 62 and 1001 & 15 is 9, so bit 9 of word 62
            // is set. A twin's repeated id sets the same bit again, harmlessly.
            supported[id >> 4] |= static_cast<SQLUSMALLINT>(1u << (id & 0x000F));
        }
        return true;
    }
    if (functionId == SQL_API_ALL_FUNCTIONS) {
        // ODBC 2 form: only ids below 100 fit.
        for (int i = 0; i < 100; ++i)
            supported[i] = SQL_FALSE;
        for (size_t i = 0; i < kExportedFunctionCount; ++i) {
            // Keeps the write inside the 100 entries: SQLAllocHandle, id 1001, cannot be reported
            // in this form and is skipped.
            if (kExportedFunctions[i].apiId < 100)
                supported[kExportedFunctions[i].apiId] = SQL_TRUE;
        }
        return true;
    }
    *supported = SQL_FALSE;
    for (size_t i = 0; i < kExportedFunctionCount; ++i) {
        if (kExportedFunctions[i].apiId == functionId)
            *supported = SQL_TRUE;
    }
    // An id that is not in the table still counts as answered: SQL_FALSE is written and the result
    // is true.
    return true;
}
