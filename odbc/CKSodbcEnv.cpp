/*
 * Keeps the environment attributes that an application can set and read back, and drops the
 * environment's connections when it is destroyed.
 */
#include "odbc/CKSodbcEnv.h"

#include "core/TraceLog.h"
#include "odbc/AttributeValue.h"
#include "odbc/CKSodbcConnection.h"
#include "odbc/OdbcError.h"

CKSodbcEnv::CKSodbcEnv() : HandleBase(SQL_HANDLE_ENV) {}

CKSodbcEnv::~CKSodbcEnv()
{
    // Connections go first, while the rest of the environment still exists.
    connections_.clear();
}

CKSQuorvaneEnv::CKSQuorvaneEnv()
{
    KSLOGF(TL_FUNC, "CKSQuorvaneEnv::CKSQuorvaneEnv", L"%p", this);
}

CKSQuorvaneEnv::~CKSQuorvaneEnv()
{
    KSLOGF(TL_FUNC, "CKSQuorvaneEnv::~CKSQuorvaneEnv", L"%p", this);
}

void CKSodbcEnv::getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER* stringLength) const
{
    int32_t number = 0;
    if (attribute == SQL_ATTR_ODBC_VERSION)
        number = odbcVersion_;
    else if (attribute == SQL_ATTR_OUTPUT_NTS)
        number = outputNts_;
    else
        throw OdbcError(SqlState::InvalidEnvAttribute);
    writeAttributeValue<SQLINTEGER>(value, number, stringLength);
}

void CKSodbcEnv::setAttribute(SQLINTEGER attribute, SQLPOINTER value)
{
    // ODBC passes an integer attribute in the pointer argument itself, so the address is the
    // number: a pointer value of 3 means 3 and is never dereferenced.
    const auto number = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
    if (attribute == SQL_ATTR_ODBC_VERSION) {
        KSLOG(TL_INFO, L"ODBC version:%d", number);
        odbcVersion_ = number;
    } else if (attribute == SQL_ATTR_OUTPUT_NTS) {
        outputNts_ = number;
    }
    // Other environment attributes (pooling and the like) belong to the
    // Driver Manager and are accepted unchanged.
}
