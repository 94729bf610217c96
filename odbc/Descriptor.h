// The implicit descriptors of a statement.
#pragma once
#include "odbc/HandleBase.h"

#include <cstdint>

class CKSodbcStatement;

// Descriptor kinds, in the order a statement builds them.
enum DescriptorKind : int16_t { DESC_ARD = 1, DESC_IRD = 2, DESC_APD = 3, DESC_IPD = 4 };

// One of the four implicit descriptors of a statement: header fields only
// (the driver keeps no descriptor records).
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
    int16_t count() const { return count_; }

    // SQLGetDescFieldW and SQLSetDescFieldW on the header fields (OdbcError
    // HY009, 07009 for a record field, HY091 for a field the kind lacks).
    void getField(SQLSMALLINT field, SQLPOINTER value, SQLINTEGER* stringLength) const;
    void setField(SQLSMALLINT field, SQLPOINTER value);
    // SQLSetDescRec: there are no records to set (OdbcError HY016 or 07009).
    void setRecord(SQLSMALLINT record);
    // SQLCopyDesc into this descriptor: the array and binding header fields.
    void copyFrom(const Descriptor& source);
    // The application descriptors (ARD, APD).
    bool isApplication() const { return kind_ == DESC_ARD || kind_ == DESC_APD; }

  private:
    DescriptorKind kind_;
    CKSodbcStatement* owner_;
    SQLULEN arraySize_ = 1;
    SQLULEN bindType_ = SQL_BIND_BY_COLUMN;
    SQLPOINTER arrayStatusPtr_ = nullptr;
    SQLPOINTER bindOffsetPtr_ = nullptr;
    SQLPOINTER rowsProcessedPtr_ = nullptr;
    int16_t count_ = 0;
};
