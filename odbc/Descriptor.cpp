// The implicit descriptors: header fields of their own, records from the
// statement (the result's columns, the column bindings).
#include "odbc/Descriptor.h"

#include "core/TraceLog.h"
#include "odbc/AttributeValue.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/OdbcError.h"
#include "odbc/StatementOps.h"
#include "odbc/TypeTable.h"

#include <map>
#include <type_traits>
#include <utility>
#include <vector>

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

// A parameter's record is the binding SQLBindParameter makes, buffer and
// type together (Note_parameter_records in odbc/CKSodbcStatement.cpp): a
// field of it alone is not set.
[[noreturn]] void parameterRecordsAreBound()
{
    throw OdbcError(SqlState::OptionalFeatureNotImplemented,
                    L"a parameter's record is set by SQLBindParameter, not field by field");
}

bool isHeaderField(SQLSMALLINT field)
{
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
    case SQL_DESC_BIND_TYPE:
    case SQL_DESC_BIND_OFFSET_PTR:
    case SQL_DESC_ARRAY_STATUS_PTR:
    case SQL_DESC_ROWS_PROCESSED_PTR:
    case SQL_DESC_ALLOC_TYPE:
    case SQL_DESC_COUNT:
        return true;
    default:
        return false;
    }
}

// Whether a descriptor of this kind has the header field: the array size,
// bind type and bind offset are the application descriptors', the rows
// processed pointer the implementation descriptors'.
bool headerFieldApplies(const Descriptor& d, SQLSMALLINT field)
{
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
    case SQL_DESC_BIND_TYPE:
    case SQL_DESC_BIND_OFFSET_PTR:
        return d.isApplication();
    case SQL_DESC_ROWS_PROCESSED_PTR:
        return !d.isApplication();
    default:
        return true;
    }
}

[[noreturn]] void notThisKindsField(const Descriptor& d, SQLSMALLINT field)
{
    throw OdbcError(SqlState::InvalidDescriptorField, L"field " + std::to_wstring(field) + L" is not a field of the " +
                                                          (d.kind() == DESC_ARD   ? L"ARD"
                                                           : d.kind() == DESC_APD ? L"APD"
                                                           : d.kind() == DESC_IRD ? L"IRD"
                                                                                  : L"IPD"));
}

bool isTextField(SQLSMALLINT field)
{
    switch (field) {
    case SQL_DESC_BASE_COLUMN_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
    case SQL_DESC_CATALOG_NAME:
    case SQL_DESC_LABEL:
    case SQL_DESC_LITERAL_PREFIX:
    case SQL_DESC_LITERAL_SUFFIX:
    case SQL_DESC_LOCAL_TYPE_NAME:
    case SQL_DESC_NAME:
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_TYPE_NAME:
        return true;
    default:
        return false;
    }
}

// A record field's value in the width ODBC gives the field.
void writeRecordNumber(SQLSMALLINT field, SQLLEN number, SQLPOINTER value, SQLINTEGER* stringLength)
{
    switch (field) {
    case SQL_DESC_AUTO_UNIQUE_VALUE:
    case SQL_DESC_CASE_SENSITIVE:
    case SQL_DESC_DATETIME_INTERVAL_PRECISION:
    case SQL_DESC_NUM_PREC_RADIX:
        writeAttributeValue<SQLINTEGER>(value, static_cast<SQLINTEGER>(number), stringLength);
        return;
    case SQL_DESC_DISPLAY_SIZE:
    case SQL_DESC_OCTET_LENGTH:
        writeAttributeValue<SQLLEN>(value, number, stringLength);
        return;
    case SQL_DESC_LENGTH:
        writeAttributeValue<SQLULEN>(value, static_cast<SQLULEN>(number < 0 ? 0 : number), stringLength);
        return;
    default:
        writeAttributeValue<SQLSMALLINT>(value, static_cast<SQLSMALLINT>(number), stringLength);
        return;
    }
}

// The concise C type of a verbose SQL_DATETIME type and its subcode; 0 for
// a subcode that names no date or time.
SQLSMALLINT datetimeCType(SQLLEN code)
{
    switch (code) {
    case SQL_CODE_DATE:
        return SQL_C_TYPE_DATE;
    case SQL_CODE_TIME:
        return SQL_C_TYPE_TIME;
    case SQL_CODE_TIMESTAMP:
        return SQL_C_TYPE_TIMESTAMP;
    default:
        return 0;
    }
}

// The signed value an integer field was set to (the value argument carries
// it in the pointer's bits).
SQLLEN signedField(SQLPOINTER value)
{
    return static_cast<SQLLEN>(reinterpret_cast<intptr_t>(value));
}

// The SQL types whose size is a length (characters or bytes), not a
// precision.
bool hasLengthNotPrecision(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void inconsistentType(SQLLEN type)
{
    throw OdbcError(SqlState::InconsistentDescriptor, L"the type " + std::to_wstring(static_cast<long long>(type)) +
                                                          L" is not a C type ODBC defines for an application buffer");
}

// A buffer length or octet length: never below 0.
void checkLength(SQLLEN length)
{
    if (length < 0)
        throw OdbcError(SqlState::InvalidLength,
                        L"the octet length " + std::to_wstring(static_cast<long long>(length)) + L" is below 0");
}

} // namespace

Descriptor::Descriptor(DescriptorKind kind, CKSodbcStatement* owner)
    : HandleBase(SQL_HANDLE_DESC), kind_(kind), owner_(owner)
{
}

int16_t Descriptor::count() const
{
    if (!owner_)
        return 0;
    if (kind_ == DESC_IRD)
        return owner_->hasResult() ? static_cast<int16_t>(owner_->resultSet().columns().size()) : 0;
    if (kind_ == DESC_ARD) {
        const auto& bindings = owner_->columnBindings();
        return bindings.empty() ? 0 : static_cast<int16_t>(bindings.rbegin()->first);
    }
    return owner_->parameterRecordCount(kind_ == DESC_APD);
}

void Descriptor::takeStatementRecords(size_t before)
{
    DiagList& statementRecords = owner_->diagnostics();
    for (size_t i = before; i < statementRecords.size(); ++i) {
        DiagRecord moved = statementRecords[i];
        moved.recordNumber = static_cast<int32_t>(diagnostics().size()) + 1;
        diagnostics().push_back(std::move(moved));
    }
    statementRecords.resize(before);
}

void Descriptor::describePreparedResult()
{
    // A prepared statement's columns are known once the text has run
    // (describePrepared), as SQLDescribeColW would have run it.
    if (kind_ != DESC_IRD || !owner_ || !owner_->prepared() || owner_->hasResult())
        return;
    const size_t before = owner_->diagnostics().size();
    // A failure is passed on as the statement's records, taken into the
    // descriptor's below; the field asked for then reads as not described.
    (void)describePrepared(*owner_);
    takeStatementRecords(before);
}

SQLRETURN Descriptor::getField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength,
                               SQLINTEGER* stringLength)
{
    describePreparedResult();
    // A header field the descriptor does not have is refused, not answered
    // with a success that leaves the caller's buffer as it was. Without a
    // value buffer ODBC asks for the length only: every field is written
    // through writeAttributeValue or the text copy, which then write nothing
    // and give the length.
    if (isHeaderField(field) && !headerFieldApplies(*this, field))
        notThisKindsField(*this, field);
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
        writeAttributeValue<SQLULEN>(value, arraySize_, stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_BIND_TYPE:
        writeAttributeValue<SQLINTEGER>(value, static_cast<SQLINTEGER>(bindType_), stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_BIND_OFFSET_PTR:
        writeAttributeValue<SQLPOINTER>(value, bindOffsetPtr_, stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_ARRAY_STATUS_PTR:
        writeAttributeValue<SQLPOINTER>(value, arrayStatusPtr_, stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_ROWS_PROCESSED_PTR:
        writeAttributeValue<SQLPOINTER>(value, rowsProcessedPtr_, stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_ALLOC_TYPE:
        writeAttributeValue<SQLSMALLINT>(value, SQL_DESC_ALLOC_AUTO, stringLength);
        return SQL_SUCCESS;
    case SQL_DESC_COUNT:
        writeAttributeValue<SQLSMALLINT>(value, count(), stringLength);
        return SQL_SUCCESS;
    default:
        break;
    }
    if (!recordFieldAllowed(*this, field)) {
        KSLOG(TL_ERROR, L"SQLGetDescField - Invalid field %d for descriptor %d", field, static_cast<int>(kind_));
        throw OdbcError(SqlState::InvalidDescriptorField);
    }
    if (record < 1)
        throw OdbcError(SqlState::InvalidDescriptorIndex, L"record 0: the statement has no bookmarks");
    if (record > count())
        return SQL_NO_DATA;
    if (kind_ == DESC_IRD)
        return getRowRecordField(record, field, value, bufferLength, stringLength);
    if (kind_ == DESC_ARD)
        return getBindingField(record, field, value, stringLength);
    return getParameterField(record, field, value, bufferLength, stringLength);
}

SQLRETURN Descriptor::getRowRecordField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                        SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    const ColumnInfo& c = owner_->resultSet().columns()[static_cast<size_t>(record) - 1];
    switch (field) {
    case SQL_DESC_TYPE:
    case SQL_DESC_DATETIME_INTERVAL_CODE: {
        const auto verbose = verboseType(c.sqlType);
        writeRecordNumber(field, field == SQL_DESC_TYPE ? verbose.first : verbose.second, value, stringLength);
        return SQL_SUCCESS;
    }
    case SQL_DESC_DATETIME_INTERVAL_PRECISION:
    case SQL_DESC_ROWVER:
        writeRecordNumber(field, 0, value, stringLength);
        return SQL_SUCCESS;
    default:
        break;
    }
    // The other fields are the column's attributes, as SQLColAttributeW
    // gives them; what that call records goes to this descriptor.
    const size_t before = owner_->diagnostics().size();
    SQLSMALLINT textLength = 0;
    SQLLEN number = 0;
    const bool text = isTextField(field);
    const SQLSMALLINT room =
        static_cast<SQLSMALLINT>(bufferLength < 0 ? 0 : (bufferLength > 0x7FFE ? 0x7FFE : bufferLength));
    const SQLRETURN rc = columnAttribute(*owner_, static_cast<SQLUSMALLINT>(record), static_cast<SQLUSMALLINT>(field),
                                         text ? value : nullptr, room, &textLength, &number);
    takeStatementRecords(before);
    if (!SQL_SUCCEEDED(rc))
        return rc;
    if (text)
        storeLength(stringLength, textLength);
    else
        writeRecordNumber(field, number, value, stringLength);
    return rc;
}

namespace
{
// The fields of one application or parameter record as SQLGetDescField
// reads them, whether the record is a column binding or a parameter's.
struct RecordFields {
    SQLSMALLINT concise = SQL_C_DEFAULT;
    SQLPOINTER data = nullptr;
    SQLLEN* lengthPtr = nullptr;
    SQLLEN* indicatorPtr = nullptr;
    SQLLEN octetLength = 0;
    SQLLEN length = 0;
    SQLLEN precision = 0;
    SQLLEN scale = 0;
    // Parameter records only: the parameter's direction, its nullability,
    // its unnamed mark and its (empty) names.
    bool parameter = false;
    SQLSMALLINT ioType = 0;
};

SQLRETURN writeRecordField(DiagList& diagnostics, const RecordFields& r, SQLSMALLINT field, SQLPOINTER value,
                           SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    const auto verbose = verboseType(r.concise);
    switch (field) {
    case SQL_DESC_CONCISE_TYPE:
        writeRecordNumber(field, r.concise, value, stringLength);
        break;
    case SQL_DESC_TYPE:
        writeRecordNumber(field, verbose.first, value, stringLength);
        break;
    case SQL_DESC_DATETIME_INTERVAL_CODE:
        writeRecordNumber(field, verbose.second, value, stringLength);
        break;
    case SQL_DESC_DATA_PTR:
        writeAttributeValue<SQLPOINTER>(value, r.data, stringLength);
        break;
    case SQL_DESC_INDICATOR_PTR:
        writeAttributeValue<SQLPOINTER>(value, r.indicatorPtr, stringLength);
        break;
    case SQL_DESC_OCTET_LENGTH_PTR:
        writeAttributeValue<SQLPOINTER>(value, r.lengthPtr, stringLength);
        break;
    case SQL_DESC_OCTET_LENGTH:
        writeRecordNumber(field, r.octetLength, value, stringLength);
        break;
    case SQL_DESC_LENGTH:
        writeRecordNumber(field, r.length, value, stringLength);
        break;
    case SQL_DESC_PRECISION:
        writeRecordNumber(field, r.precision, value, stringLength);
        break;
    case SQL_DESC_SCALE:
        writeRecordNumber(field, r.scale, value, stringLength);
        break;
    case SQL_DESC_PARAMETER_TYPE:
        writeRecordNumber(field, r.parameter ? r.ioType : 0, value, stringLength);
        break;
    case SQL_DESC_NULLABLE:
        writeRecordNumber(field, r.parameter ? SQL_NULLABLE : 0, value, stringLength);
        break;
    case SQL_DESC_UNNAMED:
        writeRecordNumber(field, r.parameter ? SQL_UNNAMED : 0, value, stringLength);
        break;
    case SQL_DESC_NAME:
    case SQL_DESC_TYPE_NAME:
    case SQL_DESC_LOCAL_TYPE_NAME:
        if (r.parameter)
            return writeOutText(diagnostics, std::wstring(), value, bufferLength, LengthUnit::Bytes, stringLength);
        writeRecordNumber(field, 0, value, stringLength);
        break;
    default:
        writeRecordNumber(field, 0, value, stringLength);
        break;
    }
    return SQL_SUCCESS;
}
} // namespace

SQLRETURN Descriptor::getParameterField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value,
                                        SQLINTEGER bufferLength, SQLINTEGER* stringLength)
{
    // An unbound record below the count reads as an empty one.
    ParameterBinding b;
    b.cType = SQL_C_DEFAULT;
    auto bound = owner_->parameterBindings().find(static_cast<SQLUSMALLINT>(record));
    if (bound != owner_->parameterBindings().end())
        b = bound->second;
    // The APD describes the application's buffer, the IPD the parameter;
    // SQLBindParameter's column size is the IPD's length or precision, by
    // the parameter's type.
    const bool application = kind_ == DESC_APD;
    RecordFields r;
    r.concise = application ? b.cType : b.sqlType;
    r.data = b.value;
    r.lengthPtr = b.lengthPtr;
    r.indicatorPtr = b.indicatorPtr;
    r.octetLength = application ? b.bufferLength : 0;
    const bool hasLength = hasLengthNotPrecision(b.sqlType);
    r.length = !application && hasLength ? static_cast<SQLLEN>(b.columnSize) : 0;
    r.precision = !application && !hasLength ? static_cast<SQLLEN>(b.columnSize) : 0;
    r.scale = application ? 0 : b.decimalDigits;
    r.parameter = true;
    r.ioType = b.ioType;
    return writeRecordField(diagnostics(), r, field, value, bufferLength, stringLength);
}

bool Descriptor::setParameterPointer(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value)
{
    if (field != SQL_DESC_DATA_PTR && field != SQL_DESC_OCTET_LENGTH_PTR && field != SQL_DESC_INDICATOR_PTR)
        return false;
    auto bound = owner_->parameterBindings().find(static_cast<SQLUSMALLINT>(record));
    if (bound == owner_->parameterBindings().end())
        return false; // an unbound record has no type to go with a buffer
    ParameterBinding b = bound->second;
    if (field == SQL_DESC_DATA_PTR)
        b.value = value;
    else if (field == SQL_DESC_OCTET_LENGTH_PTR)
        b.lengthPtr = static_cast<SQLLEN*>(value);
    else
        b.indicatorPtr = static_cast<SQLLEN*>(value);
    owner_->bindParameter(b);
    return true;
}

SQLRETURN Descriptor::getBindingField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER* stringLength)
{
    // An unbound record below the count reads as an empty one.
    ColumnBinding b;
    b.cType = SQL_C_DEFAULT;
    if (const ColumnBinding* bound = owner_->getColumnBinding(static_cast<SQLUSMALLINT>(record)))
        b = *bound;
    RecordFields r;
    r.concise = b.cType;
    r.data = b.data;
    r.lengthPtr = b.lengthPtr;
    r.indicatorPtr = b.indicatorPtr;
    r.octetLength = b.bufferLength;
    r.length = b.bufferLength;
    r.precision = b.precision;
    r.scale = b.scale;
    return writeRecordField(diagnostics(), r, field, value, 0, stringLength);
}

void Descriptor::setField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value)
{
    // The application sets no field of the IRD but its two pointers, and no
    // header field a descriptor of this kind does not have.
    if (kind_ == DESC_IRD && field != SQL_DESC_ARRAY_STATUS_PTR && field != SQL_DESC_ROWS_PROCESSED_PTR &&
        (isHeaderField(field) || recordFieldAllowed(*this, field)))
        throw OdbcError(SqlState::CannotModifyIrd);
    if (isHeaderField(field) && !headerFieldApplies(*this, field))
        notThisKindsField(*this, field);
    switch (field) {
    case SQL_DESC_ARRAY_SIZE:
        // The APD takes one set of parameters (Note_parameter_sets in
        // odbc/StatementOps.cpp).
        if (kind_ == DESC_APD && attributeNumber(value) > 1)
            throw OdbcError(SqlState::OptionalFeatureNotImplemented,
                            L"SQL_DESC_ARRAY_SIZE " + std::to_wstring(attributeNumber(value)) +
                                L" of the parameters: the driver runs one set of parameters per execution");
        arraySize_ = attributeNumber(value);
        return;
    case SQL_DESC_BIND_TYPE:
        bindType_ = attributeNumber(value);
        return;
    case SQL_DESC_BIND_OFFSET_PTR:
        bindOffsetPtr_ = value;
        return;
    case SQL_DESC_ARRAY_STATUS_PTR:
        arrayStatusPtr_ = value;
        return;
    case SQL_DESC_ROWS_PROCESSED_PTR:
        rowsProcessedPtr_ = value;
        return;
    case SQL_DESC_COUNT: {
        if (kind_ == DESC_IRD)
            throw OdbcError(SqlState::CannotModifyIrd);
        // A count is 0 to 32767 (a record number is 16 bits): any other value
        // is refused, never cut to 16 bits.
        const SQLLEN n = signedField(value);
        if (n < 0 || n > 32767)
            throw OdbcError(SqlState::InvalidDescriptorIndex, L"SQL_DESC_COUNT " +
                                                                  std::to_wstring(static_cast<long long>(n)) +
                                                                  L": a count is 0 to 32767");
        // The count is the records: a smaller one unbinds the columns or
        // parameters past it, a larger one adds unbound records up to it.
        if (kind_ != DESC_ARD && owner_)
            owner_->setParameterRecordCount(kind_ == DESC_APD, static_cast<SQLSMALLINT>(n));
        if (kind_ == DESC_ARD && owner_) {
            std::vector<SQLUSMALLINT> past;
            for (const auto& entry : owner_->columnBindings())
                if (static_cast<SQLLEN>(entry.first) > n)
                    past.push_back(entry.first);
            for (SQLUSMALLINT column : past)
                owner_->unbindColumn(column);
            if (n > 0 && count() < n) {
                ColumnBinding unbound;
                unbound.column = static_cast<SQLUSMALLINT>(n);
                unbound.cType = SQL_C_DEFAULT;
                owner_->setColumnBinding(unbound);
            }
        }
        return;
    }
    default:
        break;
    }
    if (!recordFieldAllowed(*this, field) || isHeaderField(field)) {
        KSLOG(TL_INFO, L"SQLSetDescField - invalid field for descriptor: %d, %d", field, static_cast<int>(kind_));
        throw OdbcError(SqlState::InvalidDescriptorField);
    }
    if (kind_ == DESC_IRD)
        throw OdbcError(SqlState::CannotModifyIrd);
    if (kind_ == DESC_APD && owner_ && record >= 1 && setParameterPointer(record, field, value))
        return;
    if (kind_ != DESC_ARD || !owner_)
        parameterRecordsAreBound();
    if (record < 1)
        throw OdbcError(SqlState::InvalidDescriptorIndex, L"record 0: the statement has no bookmarks");
    // The ARD's records are the column bindings.
    const auto column = static_cast<SQLUSMALLINT>(record);
    ColumnBinding b;
    b.column = column;
    b.cType = SQL_C_DEFAULT;
    if (const ColumnBinding* bound = owner_->getColumnBinding(column))
        b = *bound;
    switch (field) {
    case SQL_DESC_TYPE:
    case SQL_DESC_CONCISE_TYPE: {
        // A new type starts from its default precision and scale (ODBC). A
        // type that is no C type is refused here, not at the fetch.
        const SQLLEN type = signedField(value);
        if (!isOdbcCType(type))
            inconsistentType(type);
        b.cType = static_cast<SQLSMALLINT>(type);
        b.precision = kDefaultNumericPrecision;
        b.scale = 0;
        break;
    }
    case SQL_DESC_DATETIME_INTERVAL_CODE: {
        // The subcode of SQL_DATETIME names the date or time type.
        if (b.cType != SQL_DATETIME)
            return;
        const SQLSMALLINT concise = datetimeCType(signedField(value));
        if (concise == 0)
            throw OdbcError(SqlState::InconsistentDescriptor, L"SQL_DESC_DATETIME_INTERVAL_CODE " +
                                                                  std::to_wstring(signedField(value)) +
                                                                  L" names no date or time type");
        b.cType = concise;
        break;
    }
    case SQL_DESC_PRECISION:
        b.precision = static_cast<SQLSMALLINT>(attributeNumber(value));
        break;
    case SQL_DESC_SCALE:
        b.scale = static_cast<SQLSMALLINT>(attributeNumber(value));
        break;
    case SQL_DESC_DATA_PTR:
        b.data = value;
        break;
    case SQL_DESC_INDICATOR_PTR:
        b.indicatorPtr = static_cast<SQLLEN*>(value);
        break;
    case SQL_DESC_OCTET_LENGTH_PTR:
        b.lengthPtr = static_cast<SQLLEN*>(value);
        break;
    case SQL_DESC_OCTET_LENGTH:
        checkLength(signedField(value));
        b.bufferLength = signedField(value);
        break;
    default:
        return; // the interval fields and the like: the conversion does not use them
    }
    owner_->setColumnBinding(b);
}

SQLRETURN Descriptor::getRecord(SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT bufferChars, SQLSMALLINT* nameLength,
                                SQLSMALLINT* type, SQLSMALLINT* subType, SQLLEN* length, SQLSMALLINT* precision,
                                SQLSMALLINT* scale, SQLSMALLINT* nullable)
{
    describePreparedResult();
    if (record < 1) {
        if (kind_ == DESC_IRD || kind_ == DESC_ARD)
            throw OdbcError(SqlState::InvalidDescriptorIndex, L"record 0: the statement has no bookmarks");
        return SQL_NO_DATA;
    }
    if (record > count())
        return SQL_NO_DATA;
    auto put = [](auto* target, auto v) {
        if (target)
            *target = static_cast<std::remove_pointer_t<decltype(target)>>(v);
    };
    if (kind_ == DESC_IRD) {
        const ColumnInfo& c = owner_->resultSet().columns()[static_cast<size_t>(record) - 1];
        const auto verbose = verboseType(c.sqlType);
        put(type, verbose.first);
        put(subType, verbose.second);
        put(length, c.octetLength);
        put(precision, c.precision);
        put(scale, c.scale);
        put(nullable, c.nullable ? SQL_NULLABLE : SQL_NO_NULLS);
        return writeOutText(diagnostics(), c.name, name, bufferChars, LengthUnit::Chars, nameLength);
    }
    if (kind_ != DESC_ARD) {
        // A parameter's record, field by field as SQLGetDescField reads it.
        auto number = [&](SQLSMALLINT field, auto* target) {
            SQLLEN v = 0;
            if (field == SQL_DESC_OCTET_LENGTH)
                getParameterField(record, field, &v, 0, nullptr);
            else {
                SQLSMALLINT small = 0;
                getParameterField(record, field, &small, 0, nullptr);
                v = small;
            }
            put(target, v);
        };
        number(SQL_DESC_TYPE, type);
        number(SQL_DESC_DATETIME_INTERVAL_CODE, subType);
        number(SQL_DESC_OCTET_LENGTH, length);
        number(SQL_DESC_PRECISION, precision);
        number(SQL_DESC_SCALE, scale);
        put(nullable, kind_ == DESC_IPD ? SQL_NULLABLE : SQL_NULLABLE_UNKNOWN);
        return writeOutText(diagnostics(), std::wstring(), name, bufferChars, LengthUnit::Chars, nameLength);
    }
    ColumnBinding b;
    b.cType = SQL_C_DEFAULT;
    if (const ColumnBinding* bound = owner_->getColumnBinding(static_cast<SQLUSMALLINT>(record)))
        b = *bound;
    const auto verbose = verboseType(b.cType);
    put(type, verbose.first);
    put(subType, verbose.second);
    put(length, b.bufferLength);
    put(precision, b.precision);
    put(scale, b.scale);
    put(nullable, SQL_NULLABLE_UNKNOWN);
    return writeOutText(diagnostics(), std::wstring(), name, bufferChars, LengthUnit::Chars, nameLength);
}

void Descriptor::setRecord(SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subType, SQLLEN bufferLength,
                           SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data, SQLLEN* length, SQLLEN* indicator)
{
    if (kind_ == DESC_IRD) {
        KSLOG(TL_ERROR, L"SQLSetDescRec - Invalid descriptor handle");
        throw OdbcError(SqlState::CannotModifyIrd);
    }
    if (kind_ != DESC_ARD || !owner_)
        parameterRecordsAreBound();
    if (record < 1) {
        KSLOG(TL_ERROR, L"SQLSetDescRec - invalid desc[%d] item", record);
        throw OdbcError(SqlState::InvalidDescriptorIndex, L"record 0: the statement has no bookmarks");
    }
    // Every value is checked before any is taken: a refused record is left
    // as it was.
    if (!isOdbcCType(type))
        inconsistentType(type);
    if (type == SQL_DATETIME && subType != 0) {
        type = datetimeCType(subType);
        if (type == 0)
            throw OdbcError(SqlState::InconsistentDescriptor,
                            L"the subtype " + std::to_wstring(subType) + L" names no date or time type");
    }
    checkLength(bufferLength);
    ColumnBinding b{static_cast<SQLUSMALLINT>(record), type, data, bufferLength, length, indicator};
    b.precision = precision;
    b.scale = scale;
    owner_->setColumnBinding(b);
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
    // The bindings of one statement's ARD become another's.
    if (kind_ == DESC_ARD && source.kind_ == DESC_ARD && owner_ && source.owner_ && owner_ != source.owner_) {
        const std::map<SQLUSMALLINT, ColumnBinding> bindings = source.owner_->columnBindings();
        owner_->releaseColumnBindings();
        for (const auto& entry : bindings)
            owner_->setColumnBinding(entry.second);
    }
}
