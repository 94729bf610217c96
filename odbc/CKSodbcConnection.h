// The connection handle.
#pragma once
#include "odbc/CKSodbcEnv.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class CKSodbcStatement;

// Connection handle: attributes, its statements, and the connect operations
// that the product's connection class implements.
class CKSodbcConnection : public HandleBase
{
  public:
    explicit CKSodbcConnection(const std::shared_ptr<CKSodbcEnv>& environment);
    ~CKSodbcConnection() override;

    // SQLGetConnectAttrW: the attribute's value in the caller's buffer
    // (OdbcError HY092 for an unknown id, HYC00 for the packet size).
    [[nodiscard]] SQLRETURN getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                         SQLINTEGER* stringLength);
    // SQLSetConnectAttrW. An attribute the driver cannot apply is refused
    // (HYC00; HY024 for a catalog other than the connection's one; HY092 for
    // a read-only one) or answered with 01S02 and the value kept; the Driver
    // Manager's own attributes are accepted. The statement options of ODBC 2
    // (and SQL_ATTR_METADATA_ID, SQL_ATTR_ASYNC_ENABLE) are checked as a
    // statement checks them (01S02, HY024) and kept as the values statements
    // allocated afterwards start with, as ODBC defines for attributes set on
    // the connection; statements allocated before keep theirs. Statement
    // attributes ODBC 3 brought are refused (HY092): they are set on
    // statements. SQL_SUCCESS_WITH_INFO (01S02) when a value was replaced.
    [[nodiscard]] SQLRETURN setAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength = SQL_NTS);

    // Connection attributes kept as plain values (ODBC attribute id -> value).
    // Unknown ids answer false.
    bool getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const;
    [[nodiscard]] bool setIntAttribute(SQLINTEGER attribute, SQLULEN value);

    HandleMap<CKSodbcStatement>& statements() { return statements_; }

    // Cursor names set with SQLSetCursorNameW, one per statement and unique
    // on the connection. claimCursorName gives false when another statement
    // already has the name; releaseCursorName drops a statement's entry.
    // Kept here under a lock of their own, so that checking a name never
    // takes another statement's call mutex (Note_handle_locks).
    [[nodiscard]] bool claimCursorName(const CKSodbcStatement* statement, const std::wstring& name);
    void releaseCursorName(const CKSodbcStatement* statement);
    std::shared_ptr<CKSodbcEnv> environment() const { return environment_.lock(); }

    virtual std::wstring getCurrentCatalog() const = 0;
    virtual std::wstring getDataSourceName() const = 0;
    // The user the connection logged on as (SQL_USER_NAME).
    virtual std::wstring getUserName() const { return std::wstring(); }
    // The server the connection is on (SQL_SERVER_NAME) and the version that
    // server reported at logon (SQL_DBMS_VER; empty when it did not).
    virtual std::wstring getServerName() const { return std::wstring(); }
    virtual std::wstring getDbmsVersion() const { return std::wstring(); }
    virtual bool isConnected() const = 0;

    // The link to the server was lost (a request ended in 08S01):
    // SQL_ATTR_CONNECTION_DEAD reads SQL_CD_TRUE until the next connect.
    void markConnectionDead() { connectionDead_ = true; }
    void clearConnectionDead() { connectionDead_ = false; }
    bool connectionDead() const { return connectionDead_.load(); }

  private:
    [[nodiscard]] SQLRETURN setCurrentCatalog(SQLPOINTER value, SQLINTEGER stringLength);
    [[nodiscard]] SQLRETURN setStatementDefault(SQLINTEGER attribute, SQLULEN asked);

    std::atomic<bool> connectionDead_{false};
    AttributeTable attributes_;
    std::weak_ptr<CKSodbcEnv> environment_;
    HandleMap<CKSodbcStatement> statements_;
    std::mutex cursorNamesMutex_;
    std::map<const CKSodbcStatement*, std::wstring> cursorNames_;
};
