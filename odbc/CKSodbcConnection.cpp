#include "odbc/CKSodbcConnection.h"

#include "odbc/AttributeValue.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/OdbcError.h"

namespace
{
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
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_NOSCAN:
        return true;
    default:
        return false;
    }
}
// The connection attributes ODBC defines (statement attributes included,
// which a connection passes on to its statements).
bool isOdbcConnectAttribute(SQLINTEGER attribute)
{
    return (attribute >= SQL_ATTR_QUERY_TIMEOUT && attribute <= SQL_ATTR_ROWS_FETCHED_PTR) ||
           (attribute >= SQL_ATTR_ACCESS_MODE && attribute <= 121) || attribute == SQL_ATTR_ENLIST_IN_DTC ||
           attribute == SQL_ATTR_ENLIST_IN_XA || attribute == SQL_ATTR_CONNECTION_DEAD ||
           attribute == SQL_ATTR_AUTO_IPD || attribute == SQL_ATTR_METADATA_ID;
}
} // namespace

CKSodbcConnection::CKSodbcConnection(const std::shared_ptr<CKSodbcEnv>& environment)
    : HandleBase(SQL_HANDLE_DBC), attributes_({
                                      {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_ONLY},
                                      {SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF},
                                      {SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON},
                                      {SQL_ATTR_CONNECTION_TIMEOUT, 0},
                                      {SQL_ATTR_LOGIN_TIMEOUT, 0},
                                      {SQL_ATTR_METADATA_ID, SQL_FALSE},
                                      {SQL_ATTR_ODBC_CURSORS, SQL_CUR_USE_DRIVER},
                                      {SQL_ATTR_QUIET_MODE, 0},
                                      {SQL_ATTR_TXN_ISOLATION, 0},
                                      {SQL_ATTR_MAX_ROWS, 0},
                                      {SQL_ATTR_QUERY_TIMEOUT, 0},
                                      {SQL_ATTR_MAX_LENGTH, 0},
                                      {SQL_ATTR_NOSCAN, SQL_NOSCAN_OFF},
                                  }),
      environment_(environment)
{
}

CKSodbcConnection::~CKSodbcConnection()
{
    statements_.clear();
}

bool CKSodbcConnection::getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const
{
    return attributes_.get(attribute, value);
}

bool CKSodbcConnection::setIntAttribute(SQLINTEGER attribute, SQLULEN value)
{
    return attributes_.set(attribute, value);
}

SQLRETURN CKSodbcConnection::getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                          SQLINTEGER* stringLength)
{
    if (attribute == SQL_ATTR_CURRENT_CATALOG)
        return writeOutText(diagnostics(), getCurrentCatalog(), value, bufferLength, lengthUnitOf("SQLGetConnectAttrW"),
                            stringLength);
    if (attribute == SQL_ATTR_CONNECTION_DEAD) {
        writeAttributeValue<SQLUINTEGER>(value, connectionDead_.load() ? SQL_CD_TRUE : SQL_CD_FALSE, stringLength);
        return SQL_SUCCESS;
    }
    if (attribute == SQL_ATTR_PACKET_SIZE)
        throw OdbcError(SqlState::OptionalFeatureNotImplemented);
    SQLULEN number = 0;
    if (!getIntAttribute(attribute, number))
        throw OdbcError(SqlState::InvalidAttribute);
    if (isWideConnectAttribute(attribute))
        writeAttributeValue<SQLULEN>(value, number, stringLength);
    else
        writeAttributeValue<SQLUINTEGER>(value, static_cast<SQLUINTEGER>(number), stringLength);
    return SQL_SUCCESS;
}

SQLRETURN CKSodbcConnection::setAttribute(SQLINTEGER attribute, SQLPOINTER value)
{
    if (attribute == SQL_ATTR_PACKET_SIZE)
        throw OdbcError(SqlState::OptionalFeatureNotImplemented);
    const SQLULEN number =
        isWideConnectAttribute(attribute) ? attributeNumber(value) : static_cast<SQLUINTEGER>(attributeNumber(value));
    // Statements read whole values, whatever the limit (as the statement's
    // own SQL_ATTR_MAX_LENGTH answers).
    if (attribute == SQL_ATTR_MAX_LENGTH && number != 0) {
        postDiag(diagnostics(), SqlState::OptionValueChanged,
                 L"SQL_ATTR_MAX_LENGTH " + std::to_wstring(number) +
                     L" is not supported; the driver uses 0 (whole values)");
        return SQL_SUCCESS_WITH_INFO;
    }
    if (attribute == SQL_ATTR_ASYNC_ENABLE && number != SQL_ASYNC_ENABLE_OFF) {
        setIntAttribute(attribute, SQL_ASYNC_ENABLE_OFF);
        postDiag(diagnostics(), SqlState::OptionValueChanged,
                 L"SQL_ATTR_ASYNC_ENABLE " + std::to_wstring(number) + L" is not supported; the driver uses " +
                     std::to_wstring(SQL_ASYNC_ENABLE_OFF) + kSynchronousOnly);
        return SQL_SUCCESS_WITH_INFO;
    }
    // Attributes of ODBC that the driver does not keep (the current catalog,
    // the Driver Manager's own ones) are accepted and have no effect; a
    // number ODBC does not define is refused.
    if (!setIntAttribute(attribute, number) && !isOdbcConnectAttribute(attribute))
        throw OdbcError(SqlState::InvalidAttribute, L"connection attribute " + std::to_wstring(attribute));
    return SQL_SUCCESS;
}

bool CKSodbcConnection::claimCursorName(const CKSodbcStatement* statement, const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(cursorNamesMutex_);
    for (const auto& entry : cursorNames_) {
        if (entry.first != statement && entry.second == name)
            return false;
    }
    cursorNames_[statement] = name;
    return true;
}

void CKSodbcConnection::releaseCursorName(const CKSodbcStatement* statement)
{
    std::lock_guard<std::mutex> lock(cursorNamesMutex_);
    cursorNames_.erase(statement);
}
