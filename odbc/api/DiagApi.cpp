// SQLGetDiagRecW and SQLGetDiagFieldW. Reading records never clears them.
#include "odbc/Dispatch.h"

#include <cstring>

namespace
{
// Diagnostics are read on every kind of handle the driver issues.
template <class Body> SQLRETURN onAnyHandle(SQLSMALLINT handleType, SQLHANDLE handle, Body&& body)
{
    // The type is checked first, so a value outside these four is answered without any handle
    // lookup.
    switch (handleType) {
    case SQL_HANDLE_ENV:
    case SQL_HANDLE_DBC:
    case SQL_HANDLE_STMT:
    case SQL_HANDLE_DESC:
        // Keep matters here: under Clear, a caller reading record 1 and then record 2 would lose
        // the list on the first call. The body takes a HandleBase, so one lambda serves all four
        // kinds.
        return callOdbc<HandleBase>(handleType, handle, DiagPolicy::Keep, std::forward<Body>(body));
    default:
        return SQL_INVALID_HANDLE;
    }
}

// "ISO 9075" for SQLSTATE classes of the SQL standard, "ODBC 3.0" for the
// classes ODBC defines (IM, HY, 01S and the like).
std::wstring originOf(const std::wstring& state, bool subclass)
{
    // A state too short to hold a two-character class is given to ODBC.
    if (state.size() < 2)
        return L"ODBC 3.0";
    const std::wstring cls = state.substr(0, 2);
    // These classes belong to ODBC as a whole, so HY009 gives "ODBC 3.0" for class and subclass
    // alike.
    if (cls == L"IM" || cls == L"HY")
        return L"ODBC 3.0";
    // The class alone decides here: 01S02 has class 01, which is the standard's.
    if (!subclass)
        return L"ISO 9075";
    // An S in third place marks a subclass defined by ODBC: 01S02 gives "ODBC 3.0", while 22018
    // gives "ISO 9075". The size test covers a state of just two characters.
    return state.size() >= 3 && state[2] == L'S' ? L"ODBC 3.0" : L"ISO 9075";
}

// A connection names its own data source and a statement that of its connection. An environment, a
// descriptor or a statement without a connection gives an empty name.
std::wstring serverNameOf(HandleBase& handle)
{
    if (auto* conn = dynamic_cast<CKSodbcConnection*>(&handle))
        return conn->getDataSourceName();
    if (auto* stmt = dynamic_cast<CKSodbcStatement*>(&handle)) {
        if (auto conn = stmt->connection())
            return conn->getDataSourceName();
    }
    return std::wstring();
}

// The width written is that of T, so each caller must name the type ODBC sets for the field:
// SQLLEN is 8 bytes in a 64-bit build, SQLINTEGER 4. The copy by memcpy asks no alignment of the
// target, and a null target still gets the length reported.
template <class T> SQLRETURN writeNumber(SQLPOINTER target, T value, SQLSMALLINT* stringLength)
{
    if (target)
        std::memcpy(target, &value, sizeof(value));
    storeLength(stringLength, sizeof(T));
    return SQL_SUCCESS;
}

SQLRETURN writeText(const std::wstring& text, SQLPOINTER target, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength)
{
    // Returned, not thrown as OdbcError as the other exports do, because ODBC posts no records for
    // the diagnostic functions themselves.
    if (bufferLength < 0)
        return SQL_ERROR;
    const OutStringResult written = writeOutString(text, target, bufferLength, lengthUnitOf("SQLGetDiagFieldW"));
    storeLength(stringLength, written.fullLength);
    return written.rc;
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                                           SQLWCHAR* sqlState, SQLINTEGER* nativeError, SQLWCHAR* message,
                                           SQLSMALLINT bufferLength, SQLSMALLINT* textLength)
{
    KSLOGF(TL_FUNC, "SQLGetDiagRecW", L"hType:%d, handle:%p, rec:%d, msgText:%p msgLen:%d", handleType, handle,
           recordNumber, message, bufferLength);
    return onAnyHandle(handleType, handle, [&](HandleBase& object) -> SQLRETURN {
        // Records count from 1. A number below that is an error, while one past the last is
        // SQL_NO_DATA, which ends a caller's loop: with two records, the third call gets it.
        if (recordNumber < 1 || bufferLength < 0)
            return SQL_ERROR;
        const DiagRecord* record = getDiagRecord(object.diagnostics(), recordNumber);
        if (!record)
            return SQL_NO_DATA;
        // Room for the five characters of an SQLSTATE and its terminator, always counted in
        // characters, whereas the message buffer's unit is looked up by function name.
        if (sqlState)
            writeOutString(record->sqlState, sqlState, 6, LengthUnit::Chars);
        if (nativeError)
            *nativeError = record->nativeError;
        const OutStringResult written =
            writeOutString(record->message, message, bufferLength, lengthUnitOf("SQLGetDiagRecW"));
        storeLength(textLength, written.fullLength);
        // Only the message decides the return code; the state and the native error do not affect
        // it.
        return written.rc;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT handleType, SQLHANDLE handle, SQLSMALLINT recordNumber,
                                             SQLSMALLINT field, SQLPOINTER value, SQLSMALLINT bufferLength,
                                             SQLSMALLINT* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetDiagFieldW", L"hType:%d, handle:%p, rec:%d, field:%d, bufLen:%d", handleType, handle,
           recordNumber, field, bufferLength);
    return onAnyHandle(handleType, handle, [&](HandleBase& object) -> SQLRETURN {
        // Header fields (record number ignored).
        switch (field) {
        // Header fields must be answered before the record number is tested, since callers may
        // pass 0 with them.
        case SQL_DIAG_NUMBER:
            return writeNumber<SQLINTEGER>(value, static_cast<SQLINTEGER>(object.diagnostics().size()), stringLength);
        case SQL_DIAG_ROW_COUNT:
        case SQL_DIAG_CURSOR_ROW_COUNT:
            return writeNumber<SQLLEN>(value, 0, stringLength);
        case SQL_DIAG_DYNAMIC_FUNCTION:
            return writeText(L"", value, bufferLength, stringLength);
        case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
            // Goes with the empty function name above: ODBC's pair for a statement that is not
            // known.
            return writeNumber<SQLINTEGER>(value, SQL_DIAG_UNKNOWN_STATEMENT, stringLength);
        case SQL_DIAG_RETURNCODE:
            // Kept by the Driver Manager.
            return SQL_ERROR;
        default:
            // Leaves this switch only; a field that is not in the header goes on to the record
            // fields below.
            break;
        }
        if (recordNumber < 1)
            return SQL_ERROR;
        const DiagRecord* record = getDiagRecord(object.diagnostics(), recordNumber);
        if (!record)
            return SQL_NO_DATA;
        switch (field) {
        case SQL_DIAG_SQLSTATE:
            return writeText(record->sqlState, value, bufferLength, stringLength);
        case SQL_DIAG_NATIVE:
            return writeNumber<SQLINTEGER>(value, record->nativeError, stringLength);
        case SQL_DIAG_MESSAGE_TEXT:
            return writeText(record->message, value, bufferLength, stringLength);
        case SQL_DIAG_CLASS_ORIGIN:
            return writeText(originOf(record->sqlState, false), value, bufferLength, stringLength);
        case SQL_DIAG_SUBCLASS_ORIGIN:
            return writeText(originOf(record->sqlState, true), value, bufferLength, stringLength);
        case SQL_DIAG_CONNECTION_NAME:
            return writeText(L"", value, bufferLength, stringLength);
        case SQL_DIAG_SERVER_NAME:
            // Taken from the handle, not the record, so it is the same for every record on that
            // handle.
            return writeText(serverNameOf(object), value, bufferLength, stringLength);
        case SQL_DIAG_COLUMN_NUMBER:
            return writeNumber<SQLINTEGER>(value, record->columnNumber, stringLength);
        case SQL_DIAG_ROW_NUMBER:
            return writeNumber<SQLLEN>(value, static_cast<SQLLEN>(record->rowNumber), stringLength);
        // Reached only once a record was found: an unknown field asked of a record past the last
        // gives SQL_NO_DATA instead.
        default:
            return SQL_ERROR;
        }
    });
}
