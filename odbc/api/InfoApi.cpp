// SQLGetInfoW and SQLGetFunctions.
#include "odbc/Dispatch.h"
#include "odbc/DriverInfo.h"
#include "odbc/ExportTable.h"
#include "odbc/KSQuorvane.h"

#include <cstring>

// infoAnswer decides the value and its kind from the info type and the connection's names; this
// function only copies it out. bufferLength matters for text alone, as the numeric kinds have a
// fixed size.
QV_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC handle, SQLUSMALLINT infoType, SQLPOINTER value,
                                        SQLSMALLINT bufferLength, SQLSMALLINT* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetInfoW", L"hdbc:%p, infoType[%d(%ws)], pinfo:%p, cmaxinfo:%d, cinfo:%p", handle, infoType,
           infoTypeName(infoType), value, bufferLength, stringLength);
    return callOdbc<CKSodbcConnection>(
        SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
            CKSQuorvane* driver = getConnector();
            // With no driver object the tool check counts as false, and the answer is still built.
            const InfoAnswer answer =
                infoAnswer(infoType, driver && driver->isPowerBIOrQlik(), conn.getDataSourceName(), conn.getUserName(),
                           conn.getServerName(), conn.getDbmsVersion());
            switch (answer.kind) {
            case InfoAnswer::Kind::UInt16:
                if (value) {
                    // The value is narrowed first so that exactly 2 bytes are copied; memcpy makes
                    // no demand on the alignment of the caller's buffer.
                    const SQLUSMALLINT v = static_cast<SQLUSMALLINT>(answer.number);
                    std::memcpy(value, &v, sizeof(v));
                }
                // The length is stored even when value is null, so a caller can ask for the size
                // alone: 2 here, 4 for the UInt32 kind.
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
                // A negative length is refused (HY090) before anything is written.
                if (bufferLength < 0)
                    throw OdbcError(SqlState::InvalidLength);
                return writeOutText(conn.diagnostics(), answer.text, value, bufferLength, lengthUnitOf("SQLGetInfoW"),
                                    stringLength);
            }
            // Breaks out to the throw below the switch, which reports an unknown info type as
            // HY096.
            case InfoAnswer::Kind::None:
                break;
            }
            throw OdbcError(SqlState::InfoTypeOutOfRange);
        });
}

QV_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC handle, SQLUSMALLINT functionId, SQLUSMALLINT* supported)
{
    KSLOGF(TL_FUNC, "SQLGetFunctions", L"hdbc:%p, id:%d", handle, functionId);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection&) -> SQLRETURN {
        // getFunctions answers through this pointer, so null is refused (HY009) beforehand.
        if (!supported)
            throw OdbcError(SqlState::InvalidNullPointer);
        // A false result means the id was not accepted, which becomes HY095.
        if (!getFunctions(functionId, supported))
            throw OdbcError(SqlState::FunctionTypeOutOfRange);
        return SQL_SUCCESS;
    });
}
