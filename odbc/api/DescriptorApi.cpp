// Descriptor exports. The driver keeps the header fields of the four
// implicit descriptors of each statement and no descriptor records.
#include "odbc/Dispatch.h"

#include <cstring>

namespace {
template <class Body>
SQLRETURN onDescriptor(SQLHDESC handle, Body&& body)
{
    return callOdbc<Descriptor>(SQL_HANDLE_DESC, handle, DiagPolicy::Clear, std::forward<Body>(body));
}

bool isApplication(const Descriptor& d) { return d.kind() == DESC_ARD || d.kind() == DESC_APD; }

template <class T>
void writeField(SQLPOINTER target, T value, SQLINTEGER* length)
{
    std::memcpy(target, &value, sizeof(T));
    if (length)
        *length = static_cast<SQLINTEGER>(sizeof(T));
}

SQLULEN asNumber(SQLPOINTER value) { return static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value)); }

// Record fields a descriptor of each kind has (ODBC SQLGetDescField table).
bool recordFieldAllowed(const Descriptor& d, SQLSMALLINT field)
{
    switch (field) {
    case SQL_DESC_CONCISE_TYPE:
    case SQL_DESC_DATETIME_INTERVAL_CODE:
    case SQL_DESC_NUM_PREC_RADIX:
    case SQL_DESC_TYPE:
    case SQL_DESC_LENGTH:
    case SQL_DESC_PRECISION:
    case SQL_DESC_SCALE:
    case SQL_DESC_DATETIME_INTERVAL_PRECISION:
    case SQL_DESC_OCTET_LENGTH: return true;
    case SQL_DESC_DISPLAY_SIZE:
    case SQL_DESC_AUTO_UNIQUE_VALUE:
    case SQL_DESC_SEARCHABLE:
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_LABEL:
    case SQL_DESC_BASE_COLUMN_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
    case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX:
    case SQL_DESC_UPDATABLE: return d.kind() == DESC_IRD;
    case SQL_DESC_UNSIGNED:
    case SQL_DESC_FIXED_PREC_SCALE:
    case SQL_DESC_CASE_SENSITIVE:
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME:
    case SQL_DESC_ROWVER:
    case SQL_DESC_NULLABLE:
    case SQL_DESC_NAME:
    case SQL_DESC_UNNAMED: return d.kind() == DESC_IRD || d.kind() == DESC_IPD;
    case SQL_DESC_PARAMETER_TYPE: return d.kind() == DESC_IPD;
    case SQL_DESC_DATA_PTR:
    case SQL_DESC_INDICATOR_PTR:
    case SQL_DESC_OCTET_LENGTH_PTR: return isApplication(d);
    default: return false;
    }
}

SQLRETURN invalidIndex(Descriptor& d)
{
    addDiagState(d.diagnostics(), L"07009", L"Invalid descriptor index: the descriptor has no records");
    return SQL_ERROR;
}
} // namespace

QV_EXPORT SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                             SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    KSLOGF(TL_FUNC2, "SQLGetDescFieldW", L"hanlde:%p, Type:%d, rec:%d, field:%d, ptr:%p, bufLen:%d bufLenPtr:%ld", handle,
           0, record, field, value, bufferLength, static_cast<long>(stringLength ? *stringLength : 0));
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        if (!value) {
            KSLOG(TL_INFO, L"SQLGetDescField - invalid params");
            addDiagState(d.diagnostics(), L"HY009", L"Invalid use of null pointer");
            return SQL_ERROR;
        }
        const bool app = isApplication(d);
        switch (field) {
        case SQL_DESC_ARRAY_SIZE:
            if (app)
                writeField<SQLULEN>(value, d.arraySize(), stringLength);
            return SQL_SUCCESS;
        case SQL_DESC_BIND_TYPE:
            if (app)
                writeField<SQLINTEGER>(value, static_cast<SQLINTEGER>(d.bindType()), stringLength);
            return SQL_SUCCESS;
        case SQL_DESC_BIND_OFFSET_PTR:
            if (app)
                writeField<SQLPOINTER>(value, d.bindOffsetPtr(), stringLength);
            return SQL_SUCCESS;
        case SQL_DESC_ARRAY_STATUS_PTR: writeField<SQLPOINTER>(value, d.arrayStatusPtr(), stringLength); return SQL_SUCCESS;
        case SQL_DESC_ROWS_PROCESSED_PTR:
            if (!app)
                writeField<SQLPOINTER>(value, d.rowsProcessedPtr(), stringLength);
            return SQL_SUCCESS;
        case SQL_DESC_ALLOC_TYPE: writeField<SQLSMALLINT>(value, SQL_DESC_ALLOC_AUTO, stringLength); return SQL_SUCCESS;
        case SQL_DESC_COUNT: {
            // The row descriptor of a result counts its columns.
            SQLSMALLINT count = d.count();
            if (d.kind() == DESC_IRD && d.owner() && d.owner()->resultKind() != 0)
                count = static_cast<SQLSMALLINT>(d.owner()->resultSet().columns().size());
            writeField<SQLSMALLINT>(value, count, stringLength);
            return SQL_SUCCESS;
        }
        default:
            if (recordFieldAllowed(d, field))
                return invalidIndex(d);
            KSLOG(TL_ERROR, L"SQLGetDescField - Invalid field %d for descriptor %d", field, static_cast<int>(d.kind()));
            addDiagState(d.diagnostics(), L"HY091", L"Invalid descriptor field identifier");
            return SQL_ERROR;
        }
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                             SQLINTEGER bufferLength)
{
    KSLOGF(TL_FUNC2, "SQLSetDescFieldW", L"Desc: %p, Type: %d, Recnum: %d, Fld: %d, DataPtr: %p, DataSize: %d", handle, 0,
           record, field, value, bufferLength);
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        const bool app = isApplication(d);
        switch (field) {
        case SQL_DESC_ARRAY_SIZE:
            if (app)
                d.setArraySize(asNumber(value));
            return SQL_SUCCESS;
        case SQL_DESC_BIND_TYPE:
            if (app)
                d.setBindType(asNumber(value));
            return SQL_SUCCESS;
        case SQL_DESC_BIND_OFFSET_PTR:
            if (app)
                d.setBindOffsetPtr(value);
            return SQL_SUCCESS;
        case SQL_DESC_ARRAY_STATUS_PTR: d.setArrayStatusPtr(value); return SQL_SUCCESS;
        case SQL_DESC_ROWS_PROCESSED_PTR:
            if (!app)
                d.setRowsProcessedPtr(value);
            return SQL_SUCCESS;
        case SQL_DESC_COUNT: return SQL_SUCCESS;
        default:
            if (recordFieldAllowed(d, field) && d.kind() != DESC_IRD)
                return invalidIndex(d);
            KSLOG(TL_INFO, L"SQLSetDescField - invalid field for descriptor: %d, %d", field, static_cast<int>(d.kind()));
            addDiagState(d.diagnostics(), L"HY091", L"Invalid descriptor field identifier");
            return SQL_ERROR;
        }
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC handle, SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT bufferLength,
                                           SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLSMALLINT* subType,
                                           SQLLEN* length, SQLSMALLINT* precision, SQLSMALLINT* scale,
                                           SQLSMALLINT* nullable)
{
    KSLOGF(TL_FUNC2, "SQLGetDescRecW", L"Desc: %p, Type: %d, Recnum: %d", handle, 0, record);
    // No descriptor records are kept: every record number is past the end.
    return onDescriptor(handle, [&](Descriptor&) -> SQLRETURN { return SQL_NO_DATA; });
}

QV_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subType,
                                          SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                                          SQLLEN* stringLength, SQLLEN* indicator)
{
    KSLOGF(TL_FUNC, "SQLSetDescRec", L"Desc:%p, Type: %d, Recnum: %d, descType:%d", handle, 0, record, type);
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        if (d.kind() == DESC_IRD) {
            KSLOG(TL_ERROR, L"SQLSetDescRec - Invalid descriptor handle");
            addDiagState(d.diagnostics(), L"HY016", L"Cannot modify an implementation row descriptor");
            return SQL_ERROR;
        }
        KSLOG(TL_ERROR, L"SQLSetDescRec - invalid desc[%d] item", record);
        return invalidIndex(d);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC source, SQLHDESC target)
{
    KSLOGF(TL_FUNC, "SQLCopyDesc", L"src:%p, dst:%p", source, target);
    // Only the implicit descriptors exist, and they carry no records: the
    // header fields that can be copied are the array and binding fields.
    std::shared_ptr<HandleBase> from = findHandle(source, SQL_HANDLE_DESC);
    if (!from)
        return SQL_INVALID_HANDLE;
    return onDescriptor(target, [&](Descriptor& d) -> SQLRETURN {
        if (d.kind() == DESC_IRD) {
            addDiagState(d.diagnostics(), L"HY016", L"Cannot modify an implementation row descriptor");
            return SQL_ERROR;
        }
        auto& s = static_cast<Descriptor&>(*from);
        if (&s == &d)
            return SQL_SUCCESS;
        d.setArrayStatusPtr(s.arrayStatusPtr());
        if (isApplication(s) && isApplication(d)) {
            d.setArraySize(s.arraySize());
            d.setBindType(s.bindType());
            d.setBindOffsetPtr(s.bindOffsetPtr());
        }
        if (!isApplication(s) && !isApplication(d))
            d.setRowsProcessedPtr(s.rowsProcessedPtr());
        return SQL_SUCCESS;
    });
}
