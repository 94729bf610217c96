// Descriptor exports. The driver keeps the header fields of the four
// implicit descriptors of each statement; the records are the statement's
// result columns (IRD) and column bindings (ARD) (odbc/Descriptor.h).
#include "odbc/Dispatch.h"

// The descriptor's own return code goes back to the application unchanged, unlike in the setters
// below, which answer SQL_SUCCESS whenever their call on the descriptor returns.
QV_EXPORT SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                             SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    // The last value traced is what the caller's length variable holds on entry, not the length
    // this call reports; a null pointer is traced as 0.
    KSLOGF(TL_FUNC2, "SQLGetDescFieldW", L"hanlde:%p, Type:%d, rec:%d, field:%d, ptr:%p, bufLen:%d bufLenPtr:%ld",
           handle, 0, record, field, value, bufferLength, static_cast<long>(stringLength ? *stringLength : 0));
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        return d.getField(record, field, value, bufferLength, stringLength);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                             SQLINTEGER bufferLength)
{
    KSLOGF(TL_FUNC2, "SQLSetDescFieldW", L"Desc: %p, Type: %d, Recnum: %d, Fld: %d, DataPtr: %p, DataSize: %d", handle,
           0, record, field, value, bufferLength);
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        // The buffer length goes to the trace only: setField works from the record, the field and
        // the value.
        d.setField(record, field, value);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC handle, SQLSMALLINT record, SQLWCHAR* name,
                                           SQLSMALLINT bufferLength, SQLSMALLINT* nameLength, SQLSMALLINT* type,
                                           SQLSMALLINT* subType, SQLLEN* length, SQLSMALLINT* precision,
                                           SQLSMALLINT* scale, SQLSMALLINT* nullable)
{
    KSLOGF(TL_FUNC2, "SQLGetDescRecW", L"Desc: %p, Type: %d, Recnum: %d", handle, 0, record);
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        // Refused before getRecord sees the buffer; a length of 0 passes. With -1 the message
        // reads "the name's buffer length -1 is negative".
        if (bufferLength < 0)
            throw OdbcError(SqlState::InvalidLength,
                            L"the name's buffer length " + std::to_wstring(bufferLength) + L" is negative");
        return d.getRecord(record, name, bufferLength, nameLength, type, subType, length, precision, scale, nullable);
    });
}

QV_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC handle, SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subType,
                                          SQLLEN length, SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data,
                                          SQLLEN* stringLength, SQLLEN* indicator)
{
    KSLOGF(TL_FUNC, "SQLSetDescRec", L"Desc:%p, Type: %d, Recnum: %d, descType:%d", handle, 0, record, type);
    return onDescriptor(handle, [&](Descriptor& d) -> SQLRETURN {
        // In ODBC the last three arguments are deferred pointers, so the application's buffers
        // must stay valid after this call returns.
        d.setRecord(record, type, subType, length, precision, scale, data, stringLength, indicator);
        return SQL_SUCCESS;
    });
}

QV_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC source, SQLHDESC target)
{
    KSLOGF(TL_FUNC, "SQLCopyDesc", L"src:%p, dst:%p", source, target);
    // Only the implicit descriptors exist: the array and binding header
    // fields are copied, and an ARD's bindings into another statement's ARD.
    std::shared_ptr<HandleBase> from = findHandle(source, SQL_HANDLE_DESC);
    // onDescriptor resolves the target only, so the source is looked up by hand. An unknown source
    // ends the call before the target is touched. The shared pointer keeps the source alive until
    // the copy is done.
    if (!from)
        return SQL_INVALID_HANDLE;
    return onDescriptor(target, [&](Descriptor& d) -> SQLRETURN {
        // The cast rests on findHandle having been asked for SQL_HANDLE_DESC; a lookup of another
        // handle type would make it invalid.
        d.copyFrom(static_cast<Descriptor&>(*from));
        return SQL_SUCCESS;
    });
}
