// SQLGetInfoW and SQLGetFunctions.
#include "odbc/Dispatch.h"
#include "odbc/DriverInfo.h"
#include "odbc/ExportTable.h"
#include "odbc/KSQuorvane.h"

#include <cstring>

QV_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                                        SQLSMALLINT* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetInfoW", L"hdbc:%p, infoType[%d(%ws)], pinfo:%p, cmaxinfo:%d, cinfo:%p", handle, infoType,
           infoTypeName(infoType), value, bufferLength, stringLength);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
        CKSQuorvane* driver = getConnector();
        const InfoAnswer answer = infoAnswer(infoType, driver && driver->isPowerBIOrQlik(), conn.getDataSourceName(),
                                              conn.getUserName());
        switch (answer.kind) {
        case InfoAnswer::Kind::UInt16:
            if (value) {
                const SQLUSMALLINT v = static_cast<SQLUSMALLINT>(answer.number);
                std::memcpy(value, &v, sizeof(v));
            }
            storeLength(stringLength, sizeof(SQLUSMALLINT));
            return SQL_SUCCESS;
        case InfoAnswer::Kind::UInt32:
            if (value) {
                const SQLUINTEGER v = answer.number;
                std::memcpy(value, &v, sizeof(v));
            }
            storeLength(stringLength, sizeof(SQLUINTEGER));
            return SQL_SUCCESS;
        case InfoAnswer::Kind::Text: {
            if (bufferLength < 0) {
                addDiagState(conn.diagnostics(), L"HY090", L"Invalid string or buffer length");
                return SQL_ERROR;
            }
            const OutStringResult written = writeOutString(answer.text, value, bufferLength, lengthUnitOf("SQLGetInfoW"));
            storeLength(stringLength, written.fullLength);
            if (written.truncated) {
                addDiagState(conn.diagnostics(), L"01004", L"String data, right truncated");
                return SQL_SUCCESS_WITH_INFO;
            }
            return SQL_SUCCESS;
        }
        case InfoAnswer::Kind::None:
            break;
        }
        addDiagState(conn.diagnostics(), L"HY096", L"Information type out of range");
        return SQL_ERROR;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT functionId, SQLUSMALLINT* supported)
{
    KSLOGF(TL_FUNC, "SQLGetFunctions", L"hdbc:%p, id:%d", handle, functionId);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
        if (!supported) {
            addDiagState(conn.diagnostics(), L"HY009", L"Invalid use of null pointer");
            return SQL_ERROR;
        }
        if (!getFunctions(functionId, supported)) {
            addDiagState(conn.diagnostics(), L"HY095", L"Function type out of range");
            return SQL_ERROR;
        }
        return SQL_SUCCESS;
    });
}
