// Connection and statement attributes.
#include "odbc/Dispatch.h"
#include "odbc/QuorvaneConn.h"

#include <cstring>

namespace {
template <class T>
void writeValue(SQLPOINTER target, T value)
{
    if (target)
        std::memcpy(target, &value, sizeof(value));
}

SQLULEN asNumber(SQLPOINTER value) { return static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value)); }

// Connection attributes whose value ODBC defines as SQLULEN (or a pointer):
// they are written as 64-bit values; the others as SQLUINTEGER.
bool isWideConnectAttribute(SQLINTEGER attribute)
{
    switch (attribute) {
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_ODBC_CURSORS:
    case SQL_ATTR_QUIET_MODE:
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_MAX_ROWS:
        return true;
    default:
        return false;
    }
}

SQLRETURN invalidAttribute(HandleBase& handle)
{
    addDiagState(handle.diagnostics(), L"HY092", L"Invalid attribute/option identifier");
    return SQL_ERROR;
}

SQLRETURN notImplemented(HandleBase& handle)
{
    addDiagRecord(handle.diagnostics(), 0, DIAG_NOT_IMPLEMENTED);
    return SQL_ERROR;
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                               SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC, "SQLGetConnectAttrW", L"attr: %d, ", attribute);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
        if (attribute == SQL_ATTR_CURRENT_CATALOG) {
            const OutStringResult written =
                writeOutString(conn.getCurrentCatalog(), value, bufferLength, lengthUnitOf("SQLGetConnectAttrW"));
            storeLength(stringLength, written.fullLength);
            if (written.truncated) {
                addDiagState(conn.diagnostics(), L"01004", L"String data, right truncated");
                return SQL_SUCCESS_WITH_INFO;
            }
            return SQL_SUCCESS;
        }
        if (attribute == SQL_ATTR_CONNECTION_DEAD) {
            writeValue<SQLUINTEGER>(value, SQL_CD_FALSE);
            storeLength(stringLength, sizeof(SQLUINTEGER));
            return SQL_SUCCESS;
        }
        if (attribute == SQL_ATTR_PACKET_SIZE)
            return notImplemented(conn);
        SQLULEN number = 0;
        if (!conn.getIntAttribute(attribute, number))
            return invalidAttribute(conn);
        if (isWideConnectAttribute(attribute)) {
            writeValue<SQLULEN>(value, number);
            storeLength(stringLength, sizeof(SQLULEN));
        } else {
            writeValue<SQLUINTEGER>(value, static_cast<SQLUINTEGER>(number));
            storeLength(stringLength, sizeof(SQLUINTEGER));
        }
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value,
                                               SQLINTEGER stringLength)
{
    KSLOGF(TL_FUNC, "SQLSetConnectAttrW", L"hdbc:%p, attr:%d", handle, attribute);
    return callOdbc<CKSodbcConnection>(SQL_HANDLE_DBC, handle, DiagPolicy::Clear, [&](CKSodbcConnection& conn) -> SQLRETURN {
        if (attribute == SQL_ATTR_PACKET_SIZE)
            return notImplemented(conn);
        const SQLULEN number = isWideConnectAttribute(attribute) ? asNumber(value)
                                                                 : static_cast<SQLUINTEGER>(asNumber(value));
        // Attributes the driver does not keep (the current catalog, the
        // Driver Manager's own ones) are accepted and have no effect.
        conn.setIntAttribute(attribute, number);
        return SQL_SUCCESS;
    });
}

namespace {
// Statement attributes that live in a descriptor header.
bool getDescriptorAttribute(CKSodbcStatement& stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER* stringLength)
{
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    Descriptor* apd = stmt.descriptor(DESC_APD);
    Descriptor* ird = stmt.descriptor(DESC_IRD);
    Descriptor* ipd = stmt.descriptor(DESC_IPD);
    auto number = [&](SQLULEN v) {
        writeValue<SQLULEN>(value, v);
        storeLength(stringLength, sizeof(SQLULEN));
    };
    auto pointer = [&](SQLPOINTER p) {
        writeValue<SQLPOINTER>(value, p);
        storeLength(stringLength, sizeof(SQLPOINTER));
    };
    switch (attribute) {
    case SQL_ATTR_ROW_BIND_TYPE: number(ard->bindType()); return true;
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE: number(ard->arraySize()); return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR: pointer(ard->bindOffsetPtr()); return true;
    case SQL_ATTR_ROW_OPERATION_PTR: pointer(ard->arrayStatusPtr()); return true;
    case SQL_ATTR_ROW_STATUS_PTR: pointer(ird->arrayStatusPtr()); return true;
    case SQL_ATTR_ROWS_FETCHED_PTR: pointer(ird->rowsProcessedPtr()); return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: pointer(apd->bindOffsetPtr()); return true;
    case SQL_ATTR_PARAM_BIND_TYPE: number(apd->bindType()); return true;
    case SQL_ATTR_PARAM_OPERATION_PTR: pointer(apd->arrayStatusPtr()); return true;
    case SQL_ATTR_PARAMSET_SIZE: number(apd->arraySize()); return true;
    case SQL_ATTR_PARAM_STATUS_PTR: pointer(ipd->arrayStatusPtr()); return true;
    case SQL_ATTR_PARAMS_PROCESSED_PTR: pointer(ipd->rowsProcessedPtr()); return true;
    case SQL_ATTR_APP_ROW_DESC:
        KSLOG(TL_INFO3, L"ARD:%p", ard);
        pointer(toHandle(ard));
        return true;
    case SQL_ATTR_APP_PARAM_DESC:
        KSLOG(TL_INFO3, L"APD:%p", apd);
        pointer(toHandle(apd));
        return true;
    case SQL_ATTR_IMP_ROW_DESC:
        KSLOG(TL_INFO3, L"IRD:%p", ird);
        pointer(toHandle(ird));
        return true;
    case SQL_ATTR_IMP_PARAM_DESC:
        KSLOG(TL_INFO3, L"IPD:%p", ipd);
        pointer(toHandle(ipd));
        return true;
    default:
        return false;
    }
}

bool setDescriptorAttribute(CKSodbcStatement& stmt, SQLINTEGER attribute, SQLPOINTER value)
{
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    Descriptor* apd = stmt.descriptor(DESC_APD);
    Descriptor* ird = stmt.descriptor(DESC_IRD);
    Descriptor* ipd = stmt.descriptor(DESC_IPD);
    switch (attribute) {
    case SQL_ATTR_ROW_BIND_TYPE: ard->setBindType(asNumber(value)); return true;
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE: ard->setArraySize(asNumber(value)); return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR: ard->setBindOffsetPtr(value); return true;
    case SQL_ATTR_ROW_OPERATION_PTR: ard->setArrayStatusPtr(value); return true;
    case SQL_ATTR_ROW_STATUS_PTR: ird->setArrayStatusPtr(value); return true;
    case SQL_ATTR_ROWS_FETCHED_PTR: ird->setRowsProcessedPtr(value); return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR: apd->setBindOffsetPtr(value); return true;
    case SQL_ATTR_PARAM_BIND_TYPE: apd->setBindType(asNumber(value)); return true;
    case SQL_ATTR_PARAM_OPERATION_PTR: apd->setArrayStatusPtr(value); return true;
    case SQL_ATTR_PARAMSET_SIZE: apd->setArraySize(asNumber(value)); return true;
    case SQL_ATTR_PARAM_STATUS_PTR: ipd->setArrayStatusPtr(value); return true;
    case SQL_ATTR_PARAMS_PROCESSED_PTR: ipd->setRowsProcessedPtr(value); return true;
    default: return false;
    }
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC2, "SQLGetStmtAttrW", L"hstmt:%p ,objStmt:%p, attr:%d", handle, handle, attribute);
    return callOdbc<CKSodbcStatement>(SQL_HANDLE_STMT, handle, DiagPolicy::Clear, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (getDescriptorAttribute(stmt, attribute, value, stringLength))
            return SQL_SUCCESS;
        SQLULEN number = 0;
        switch (attribute) {
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_MAX_LENGTH: number = 0; break;
        case SQL_ATTR_ROW_NUMBER: number = 1; break;
        default:
            if (!stmt.getIntAttribute(attribute, number)) {
                KSLOG(TL_ERROR, L"SQLGetStmtAttrW(Unknown Attribute) hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", handle,
                      attribute, value, bufferLength);
                return invalidAttribute(stmt);
            }
        }
        writeValue<SQLULEN>(value, number);
        storeLength(stringLength, sizeof(SQLULEN));
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT handle, SQLINTEGER attribute, SQLPOINTER value,
                                            SQLINTEGER stringLength)
{
    KSLOGF(TL_FUNC3, "SQLSetStmtAttrW", L"hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", handle, attribute, value,
           stringLength);
    return callOdbc<CKSodbcStatement>(SQL_HANDLE_STMT, handle, DiagPolicy::Clear, [&](CKSodbcStatement& stmt) -> SQLRETURN {
        if (setDescriptorAttribute(stmt, attribute, value))
            return SQL_SUCCESS;
        switch (attribute) {
        case SQL_ATTR_APP_ROW_DESC:
        case SQL_ATTR_APP_PARAM_DESC:
            // Only the implicit descriptors exist; a null handle selects them.
            if (value == nullptr)
                return SQL_SUCCESS;
            return notImplemented(stmt);
        case SQL_ATTR_IMP_ROW_DESC:
        case SQL_ATTR_IMP_PARAM_DESC:
            addDiagState(stmt.diagnostics(), L"HY017", L"Invalid use of an automatically allocated descriptor handle");
            return SQL_ERROR;
        case SQL_ATTR_MAX_ROWS:
        case SQL_ATTR_MAX_LENGTH:
        case SQL_ATTR_SIMULATE_CURSOR:
        case SQL_ATTR_FETCH_BOOKMARK_PTR:
            return SQL_SUCCESS;
        default:
            if (!stmt.setIntAttribute(attribute, asNumber(value)))
                KSLOG(TL_ERROR, L"SQLSetStmtAttr(Unknown Attribute) hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", handle,
                      attribute, value, stringLength);
            return SQL_SUCCESS;
        }
    });
}
