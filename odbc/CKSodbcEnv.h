// The environment handle.
#pragma once
#include "odbc/HandleBase.h"

#include <cstdint>

class CKSodbcConnection;

// Environment handle.
class CKSodbcEnv : public HandleBase
{
  public:
    CKSodbcEnv();
    ~CKSodbcEnv() override;

    // SQLGetEnvAttr and SQLSetEnvAttr (OdbcError HY092 for an id not kept).
    void getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER* stringLength) const;
    void setAttribute(SQLINTEGER attribute, SQLPOINTER value);

    int32_t odbcVersion() const { return odbcVersion_; }
    void setOdbcVersion(int32_t v) { odbcVersion_ = v; }
    int32_t outputNts() const { return outputNts_; }
    void setOutputNts(int32_t v) { outputNts_ = v; }
    // This is the live map, not a copy: what callers add or remove here is what the destructor
    // later clears.
    HandleMap<CKSodbcConnection>& connections() { return connections_; }

  private:
    // An application that never sets a version reads back ODBC 3.
    int32_t odbcVersion_ = SQL_OV_ODBC3;
    int32_t outputNts_ = 0;
    HandleMap<CKSodbcConnection> connections_;
};

// Adds only trace lines at construction and destruction; attributes and connections are handled by
// the base class.
class CKSQuorvaneEnv : public CKSodbcEnv
{
  public:
    CKSQuorvaneEnv();
    ~CKSQuorvaneEnv() override;
};
