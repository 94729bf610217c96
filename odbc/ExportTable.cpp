#include "odbc/ExportTable.h"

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
    {"SQLGetFunctions", SQL_API_SQLGETFUNCTIONS},
    {"SQLGetDiagRecW", SQL_API_SQLGETDIAGREC},
    {"SQLGetDiagFieldW", SQL_API_SQLGETDIAGFIELD},
    {"SQLGetStmtAttrW", SQL_API_SQLGETSTMTATTR},
    {"SQLSetStmtAttrW", SQL_API_SQLSETSTMTATTR},
};
const size_t kExportedFunctionCount = sizeof(kExportedFunctions) / sizeof(kExportedFunctions[0]);

const char* const kSetupExports[] = {"ConfigDSNW", "DllInstall"};
const size_t kSetupExportCount = sizeof(kSetupExports) / sizeof(kSetupExports[0]);

bool getFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported)
{
    if (!supported)
        return false;
    if (functionId == SQL_API_ODBC3_ALL_FUNCTIONS) {
        for (int i = 0; i < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE; ++i)
            supported[i] = 0;
        for (size_t i = 0; i < kExportedFunctionCount; ++i) {
            const SQLUSMALLINT id = kExportedFunctions[i].apiId;
            supported[id >> 4] |= static_cast<SQLUSMALLINT>(1u << (id & 0x000F));
        }
        return true;
    }
    if (functionId == SQL_API_ALL_FUNCTIONS) {
        // ODBC 2 form: only ids below 100 fit.
        for (int i = 0; i < 100; ++i)
            supported[i] = SQL_FALSE;
        for (size_t i = 0; i < kExportedFunctionCount; ++i) {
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
    return true;
}
