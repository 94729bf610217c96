// The implicit descriptors: header fields only, no records.
#include "odbc/Descriptor.h"

#include "core/TraceLog.h"
#include "odbc/AttributeValue.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/OdbcError.h"

namespace
{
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
    case SQL_DESC_OCTET_LENGTH:
        return true;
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
    case SQL_DESC_UPDATABLE:
        return d.kind() == DESC_IRD;
    case SQL_DESC_UNSIGNED:
    case SQL_DESC_FIXED_PREC_SCALE:
    case SQL_DESC_CASE_SENSITIVE:
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME:
    case SQL_DESC_ROWVER:
    case SQL_DESC_NULLABLE:
    case SQL_DESC_NAME:
    case SQL_DESC_UNNAMED:
        return d.kind() == DESC_IRD || d.kind() == DESC_IPD;
    case SQL_DESC_PARAMETER_TYPE:
        return d.kind() == DESC_IPD;
    case SQL_DESC_DATA_PTR:
    case SQL_DESC_INDICATOR_PTR:
    case SQL_DESC_OCTET_LENGTH_PTR:
        return d.isApplication();
    default:
        return false;
    }
}

[[noreturn]] void noRecords()
{
    throw OdbcError(SqlState::InvalidDescriptorIndex, L"the descriptor has no records");
}
} // namespace

Descriptor::Descriptor(DescriptorKind kind, CKSodbcStatement* owner)
    : HandleBase(SQL_HANDLE_DESC), kind_(kind), owner_(owner)
{
}

void Descriptor::getField(SQLSMALLINT field, SQLPOINTER value, SQLINTEGER* stringLength) const
{
    if (!value) {
        KSLOG(TL_INFO, L"SQLGetDescField - invalid params");
        throw OdbcError(SqlState::InvalidNullPointer);
    }
    const bool app = isApplication();
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
        if (app)
            writeAttributeValue<SQLULEN>(value, arraySize_, stringLength);
        return;
    case SQL_DESC_BIND_TYPE:
        if (app)
            writeAttributeValue<SQLINTEGER>(value, static_cast<SQLINTEGER>(bindType_), stringLength);
        return;
    case SQL_DESC_BIND_OFFSET_PTR:
        if (app)
            writeAttributeValue<SQLPOINTER>(value, bindOffsetPtr_, stringLength);
        return;
    case SQL_DESC_ARRAY_STATUS_PTR:
        writeAttributeValue<SQLPOINTER>(value, arrayStatusPtr_, stringLength);
        return;
    case SQL_DESC_ROWS_PROCESSED_PTR:
        if (!app)
            writeAttributeValue<SQLPOINTER>(value, rowsProcessedPtr_, stringLength);
        return;
    case SQL_DESC_ALLOC_TYPE:
        writeAttributeValue<SQLSMALLINT>(value, SQL_DESC_ALLOC_AUTO, stringLength);
        return;
    case SQL_DESC_COUNT: {
        // The row descriptor of a result counts its columns.
        SQLSMALLINT n = count_;
        if (kind_ == DESC_IRD && owner_ && owner_->resultKind() != RESULT_NONE)
            n = static_cast<SQLSMALLINT>(owner_->resultSet().columns().size());
        writeAttributeValue<SQLSMALLINT>(value, n, stringLength);
        return;
    }
    default:
        if (recordFieldAllowed(*this, field))
            noRecords();
        KSLOG(TL_ERROR, L"SQLGetDescField - Invalid field %d for descriptor %d", field, static_cast<int>(kind_));
        throw OdbcError(SqlState::InvalidDescriptorField);
    }
}

void Descriptor::setField(SQLSMALLINT field, SQLPOINTER value)
{
    const bool app = isApplication();
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
        if (app)
            arraySize_ = attributeNumber(value);
        return;
    case SQL_DESC_BIND_TYPE:
        if (app)
            bindType_ = attributeNumber(value);
        return;
    case SQL_DESC_BIND_OFFSET_PTR:
        if (app)
            bindOffsetPtr_ = value;
        return;
    case SQL_DESC_ARRAY_STATUS_PTR:
        arrayStatusPtr_ = value;
        return;
    case SQL_DESC_ROWS_PROCESSED_PTR:
        if (!app)
            rowsProcessedPtr_ = value;
        return;
    case SQL_DESC_COUNT:
        return;
    default:
        if (recordFieldAllowed(*this, field) && kind_ != DESC_IRD)
            noRecords();
        KSLOG(TL_INFO, L"SQLSetDescField - invalid field for descriptor: %d, %d", field, static_cast<int>(kind_));
        throw OdbcError(SqlState::InvalidDescriptorField);
    }
}

void Descriptor::setRecord(SQLSMALLINT record)
{
    if (kind_ == DESC_IRD) {
        KSLOG(TL_ERROR, L"SQLSetDescRec - Invalid descriptor handle");
        throw OdbcError(SqlState::CannotModifyIrd);
    }
    KSLOG(TL_ERROR, L"SQLSetDescRec - invalid desc[%d] item", record);
    noRecords();
}

void Descriptor::copyFrom(const Descriptor& source)
{
    if (kind_ == DESC_IRD)
        throw OdbcError(SqlState::CannotModifyIrd);
    if (&source == this)
        return;
    arrayStatusPtr_ = source.arrayStatusPtr_;
    if (source.isApplication() && isApplication()) {
        arraySize_ = source.arraySize_;
        bindType_ = source.bindType_;
        bindOffsetPtr_ = source.bindOffsetPtr_;
    }
    if (!source.isApplication() && !isApplication())
        rowsProcessedPtr_ = source.rowsProcessedPtr_;
}
