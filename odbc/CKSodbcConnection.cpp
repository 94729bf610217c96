#include "odbc/CKSodbcConnection.h"

#include "odbc/AttributeValue.h"
#include "odbc/CKSodbcStatement.h"
#include "odbc/OdbcError.h"
#include "odbc/OdbcText.h"

#include <boost/algorithm/string/predicate.hpp>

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
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_CURSOR_TYPE:
    case SQL_ATTR_CONCURRENCY:
    case SQL_ATTR_KEYSET_SIZE:
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_RETRIEVE_DATA:
    case SQL_ATTR_USE_BOOKMARKS:
        return true;
    default:
        return false;
    }
}
// The connection attributes ODBC defines (the statement options a
// connection passes on to its statements are handled apart).
bool isOdbcConnectAttribute(SQLINTEGER attribute)
{
    return (attribute >= SQL_ATTR_ACCESS_MODE && attribute <= 121) || attribute == SQL_ATTR_ENLIST_IN_DTC ||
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
                                      // The other statement options of ODBC 2
                                      // a connection keeps for its statements.
                                      {SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN},
                                      {SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY},
                                      {SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY},
                                      {SQL_ATTR_KEYSET_SIZE, 0},
                                      {SQL_ROWSET_SIZE, 1},
                                      {SQL_ATTR_RETRIEVE_DATA, SQL_RD_ON},
                                      {SQL_ATTR_USE_BOOKMARKS, SQL_UB_OFF},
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
    if (attribute == SQL_ATTR_CURRENT_CATALOG) {
        // A text attribute's buffer length is a count: a negative one is
        // refused, not taken as a buffer without room.
        if (bufferLength < 0)
            throw OdbcError(SqlState::InvalidLength, L"SQL_ATTR_CURRENT_CATALOG is text: the buffer length " +
                                                         std::to_wstring(bufferLength) + L" is negative");
        return writeOutText(diagnostics(), getCurrentCatalog(), value, bufferLength, lengthUnitOf("SQLGetConnectAttrW"),
                            stringLength);
    }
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

SQLRETURN CKSodbcConnection::setAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength)
{
    if (attribute == SQL_ATTR_PACKET_SIZE)
        throw OdbcError(SqlState::OptionalFeatureNotImplemented);
    if (attribute == SQL_ATTR_CURRENT_CATALOG)
        return setCurrentCatalog(value, stringLength);
    // Read-only attributes.
    if (attribute == SQL_ATTR_AUTO_IPD || attribute == SQL_ATTR_CONNECTION_DEAD)
        throw OdbcError(SqlState::InvalidAttribute,
                        L"connection attribute " + std::to_wstring(attribute) + L" can be read, not set");
    // What the driver does not have is refused, never accepted without effect:
    // character translation, distributed transactions, asynchronous connection
    // functions.
    const SQLULEN given = attributeNumber(value);
    const bool translation = attribute == SQL_ATTR_TRANSLATE_LIB || attribute == SQL_ATTR_TRANSLATE_OPTION;
    if ((translation && given != 0) ||
        ((attribute == SQL_ATTR_ENLIST_IN_DTC || attribute == SQL_ATTR_ENLIST_IN_XA) && given != 0) ||
        (attribute == SQL_ATTR_ASYNC_DBC_FUNCTIONS_ENABLE && given != SQL_ASYNC_DBC_ENABLE_OFF)) {
        throw OdbcError(SqlState::OptionalFeatureNotImplemented,
                        translation ? std::wstring(L"the driver does no character translation")
                                    : L"connection attribute " + std::to_wstring(attribute) + L" is not supported");
    }
    // The BI server has no transactions (SQL_TXN_CAPABLE is SQL_TC_NONE):
    // there is no isolation level to choose.
    if (attribute == SQL_ATTR_TXN_ISOLATION && static_cast<SQLUINTEGER>(given) != 0) {
        (void)setIntAttribute(attribute, 0); // a plain attribute: always kept
        postDiag(diagnostics(), SqlState::OptionValueChanged,
                 L"SQL_ATTR_TXN_ISOLATION " + std::to_wstring(static_cast<SQLUINTEGER>(given)) +
                     L" is not supported: the BI server has no transactions; the driver keeps 0");
        return SQL_SUCCESS_WITH_INFO;
    }
    if (isConnectionStatementOption(attribute))
        return setStatementDefault(attribute, attributeNumber(value));
    if (isStatementOnlyAttribute(attribute))
        throw OdbcError(SqlState::InvalidAttribute,
                        L"statement attribute " + std::to_wstring(attribute) +
                            L" is set on each statement (SQLSetStmtAttr): a connection takes only the statement "
                            L"options of ODBC 2, SQL_ATTR_METADATA_ID and SQL_ATTR_ASYNC_ENABLE");
    const SQLULEN number =
        isWideConnectAttribute(attribute) ? attributeNumber(value) : static_cast<SQLUINTEGER>(attributeNumber(value));
    // The Driver Manager's own attributes are accepted (it acts on them); a
    // number ODBC does not define is refused.
    if (!setIntAttribute(attribute, number) && !isOdbcConnectAttribute(attribute))
        throw OdbcError(SqlState::InvalidAttribute, L"connection attribute " + std::to_wstring(attribute));
    return SQL_SUCCESS;
}

SQLRETURN CKSodbcConnection::setStatementDefault(SQLINTEGER attribute, SQLULEN asked)
{
    // The value is checked as a statement checks it: a new statement starts
    // with what the connection answered, never with a value it would refuse.
    const std::optional<StatementAttributeChoice> choice = checkStatementAttribute(attribute, asked);
    if (choice && choice->outcome == StatementAttributeChoice::Outcome::Invalid) {
        addDiagState(diagnostics(), L"HY024", choice->message);
        return SQL_ERROR;
    }
    const SQLULEN kept = choice ? choice->kept : asked;
    // SQL_ATTR_SIMULATE_CURSOR: a statement takes any value and keeps none
    // (its cursor is never positioned for an update); so does the connection.
    if (!setIntAttribute(attribute, isWideConnectAttribute(attribute) ? kept : static_cast<SQLUINTEGER>(kept)) &&
        attribute != SQL_ATTR_SIMULATE_CURSOR)
        throw OdbcError(SqlState::InvalidAttribute, L"statement attribute " + std::to_wstring(attribute));
    if (!choice || choice->outcome == StatementAttributeChoice::Outcome::Kept)
        return SQL_SUCCESS;
    postDiag(diagnostics(), SqlState::OptionValueChanged, choice->message);
    return SQL_SUCCESS_WITH_INFO;
}

SQLRETURN CKSodbcConnection::setCurrentCatalog(SQLPOINTER value, SQLINTEGER stringLength)
{
    if (!value)
        throw OdbcError(SqlState::InvalidNullPointer);
    // The length of a text attribute is in bytes.
    const std::wstring wanted = fromSqlAttributeText(value, stringLength);
    // A connection has one catalog, its server, that the catalog functions
    // name: making it current changes nothing; any other is refused.
    const std::wstring catalog = isConnected() ? getCurrentCatalog() : std::wstring();
    if (!catalog.empty() && boost::algorithm::iequals(wanted, catalog))
        return SQL_SUCCESS;
    addDiagState(diagnostics(), L"HY024",
                 isConnected() ? L"SQL_ATTR_CURRENT_CATALOG: the connection has one catalog, \"" + catalog + L"\"; \"" +
                                     wanted + L"\" cannot be made current"
                               : L"SQL_ATTR_CURRENT_CATALOG: the catalog is the server the connection reaches, "
                                 L"named once connected; \"" +
                                     wanted + L"\" cannot be made current before");
    return SQL_ERROR;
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
