// The implicit descriptors of a statement.
#pragma once
#include "odbc/HandleBase.h"

#include <cstddef>
#include <cstdint>

class CKSodbcStatement;

// Descriptor kinds, in the order a statement builds them.
enum DescriptorKind : int16_t { DESC_ARD = 1, DESC_IRD = 2, DESC_APD = 3, DESC_IPD = 4 };

// One of the four implicit descriptors of a statement. The header fields
// are kept here; the records are what the statement holds: the IRD's are the
// result's columns, the ARD's the column bindings (record n binds column n),
// the APD's and IPD's the parameter bindings (Note_parameter_records in
// odbc/CKSodbcStatement.cpp).
class Descriptor : public HandleBase
{
  public:
    Descriptor(DescriptorKind kind, CKSodbcStatement* owner);
    DescriptorKind kind() const { return kind_; }
    CKSodbcStatement* owner() const { return owner_; }

    SQLULEN arraySize() const { return arraySize_; }
    void setArraySize(SQLULEN v) { arraySize_ = v; }
    SQLULEN bindType() const { return bindType_; }
    void setBindType(SQLULEN v) { bindType_ = v; }
    SQLPOINTER arrayStatusPtr() const { return arrayStatusPtr_; }
    void setArrayStatusPtr(SQLPOINTER p) { arrayStatusPtr_ = p; }
    SQLPOINTER bindOffsetPtr() const { return bindOffsetPtr_; }
    void setBindOffsetPtr(SQLPOINTER p) { bindOffsetPtr_ = p; }
    SQLPOINTER rowsProcessedPtr() const { return rowsProcessedPtr_; }
    void setRowsProcessedPtr(SQLPOINTER p) { rowsProcessedPtr_ = p; }
    // SQL_DESC_COUNT: the IRD's result columns, the ARD's highest bound
    // column, the APD's and IPD's highest bound parameter or the count set.
    int16_t count() const;

    // SQLGetDescFieldW and SQLSetDescFieldW (OdbcError 07009 for
    // record 0, HY091 for a field the kind lacks, HY016 for a record field of
    // the IRD). SQL_NO_DATA for a record past the count.
    SQLRETURN getField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength,
                       SQLINTEGER* stringLength);
    void setField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value);
    // SQLGetDescRecW: name (in characters), SQL_DESC_TYPE, its datetime
    // subcode, SQL_DESC_OCTET_LENGTH, precision, scale and nullability.
    SQLRETURN getRecord(SQLSMALLINT record, SQLWCHAR* name, SQLSMALLINT bufferChars, SQLSMALLINT* nameLength,
                        SQLSMALLINT* type, SQLSMALLINT* subType, SQLLEN* length, SQLSMALLINT* precision,
                        SQLSMALLINT* scale, SQLSMALLINT* nullable);
    // SQLSetDescRec: binds the ARD's record (HY016 on the IRD; a parameter's
    // record is set by SQLBindParameter, HYC00), its length and indicator
    // buffers as given: one, two or none (Note_length_and_indicator).
    // Refuses a type that is no C type (HY021) and a negative length (HY090),
    // changing nothing; SQL_DATETIME takes its subtype's date or time type.
    void setRecord(SQLSMALLINT record, SQLSMALLINT type, SQLSMALLINT subType, SQLLEN bufferLength,
                   SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data, SQLLEN* length, SQLLEN* indicator);
    // SQLCopyDesc into this descriptor: the array and binding header fields,
    // and an ARD's bindings into an ARD.
    void copyFrom(const Descriptor& source);
    // The application descriptors (ARD, APD).
    bool isApplication() const { return kind_ == DESC_ARD || kind_ == DESC_APD; }

  private:
    // Runs a prepared statement whose result is not known yet (IRD).
    void describePreparedResult();
    // Moves the statement's diagnostic records from that index on to this
    // descriptor.
    void takeStatementRecords(size_t before);
    SQLRETURN getRowRecordField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength,
                                SQLINTEGER* stringLength);
    SQLRETURN getBindingField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER* stringLength);
    // The APD's buffer pointers (data, octet length, indicator) of a
    // parameter SQLBindParameter bound are moved one by one; true when the
    // field was one of them.
    bool setParameterPointer(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value);
    SQLRETURN getParameterField(SQLSMALLINT record, SQLSMALLINT field, SQLPOINTER value, SQLINTEGER bufferLength,
                                SQLINTEGER* stringLength);

    DescriptorKind kind_;
    CKSodbcStatement* owner_;
    SQLULEN arraySize_ = 1;
    SQLULEN bindType_ = SQL_BIND_BY_COLUMN;
    SQLPOINTER arrayStatusPtr_ = nullptr;
    SQLPOINTER bindOffsetPtr_ = nullptr;
    SQLPOINTER rowsProcessedPtr_ = nullptr;
};
