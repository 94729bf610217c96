// The functions the driver library exports, and SQLGetFunctions' answers.
//
// unixODBC asks SQLGetFunctions(SQL_API_ODBC3_ALL_FUNCTIONS) right after
// connect and switches off every exported function that is not reported, so
// this table must list exactly the ODBC functions in exports.map (a test
// compares it with the library's dynamic symbols).
#pragma once
#include "odbc/OdbcText.h"

struct ExportedFunction {
    const char* name;
    SQLUSMALLINT apiId;
};

// The ODBC functions the library exports.
extern const ExportedFunction kExportedFunctions[];
extern const size_t kExportedFunctionCount;
// Exports that are not ODBC functions (installer entry points).
extern const char* const kSetupExports[];
extern const size_t kSetupExportCount;

// SQLGetFunctions: writes one SQL_TRUE/SQL_FALSE for a single function id,
// the 100-entry array for SQL_API_ALL_FUNCTIONS, or the 250-word bitmap for
// SQL_API_ODBC3_ALL_FUNCTIONS. False for an id outside those.
bool getFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported);
