// The statement handle.
#pragma once
#include "ksobiee/ResultSet.h"
#include "odbc/CKSodbcConnection.h"
#include "odbc/Descriptor.h"
#include "odbc/OdbcText.h"
#include "odbc/StatementState.h"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

// What a statement's result holds.
enum ResultKind : int {
    RESULT_NONE = 0,
    RESULT_TABLE_LIST = 1,   // SQLTablesW
    RESULT_CATALOG_LIST = 2, // SQLColumnsW, the key, statistics and type lists
    RESULT_QUERY = 3,        // a query's paged rows
};

// Statement handle with its attributes, four descriptors, bindings and
// result set. The statement engine's classes (odbc/QuorvaneStmt.h) derive
// from it and answer the block requests of the result set's cursor.
struct WaitControl;

// Note_wait_control: the time-out that bounds one call's wait for the BI
// server: the statement's query time-out, or the connection's
// (SQL_ATTR_CONNECTION_TIMEOUT) when that is set and shorter.
struct CallTimeout {
    SQLULEN seconds = 0;     // 0: none
    bool connection = false; // the connection's time-out is the one in force
};

// What a statement keeps of a value asked for one of its attributes that it
// checks (Note_cursor_attributes): the value kept, and whether the value
// asked was kept, replaced (01S02) or refused (HY024), with the diagnostic's
// text. SQLSetStmtAttr and SQLSetConnectAttr (the default of statements
// allocated later) decide with it alike.
struct StatementAttributeChoice {
    enum class Outcome { Kept, Changed, Invalid };
    Outcome outcome = Outcome::Kept;
    SQLULEN kept = 0;
    std::wstring message; // for Changed and Invalid
};
// Nothing for an attribute whose every value is kept as asked.
std::optional<StatementAttributeChoice> checkStatementAttribute(SQLINTEGER attribute, SQLULEN asked);

// The statement options of ODBC 2 that may be set on a connection, as the
// default of the statements allocated on it afterwards (ODBC 3 keeps them for
// ODBC 2 applications; its own statement attributes are set on statements,
// but for SQL_ATTR_METADATA_ID and SQL_ATTR_ASYNC_ENABLE, which are
// connection attributes too).
bool isConnectionStatementOption(SQLINTEGER attribute);
// A statement attribute ODBC defines that a connection does not take:
// read-only ones and those ODBC 3 brought.
bool isStatementOnlyAttribute(SQLINTEGER attribute);

class CKSodbcStatement : public HandleBase, public ResultSetOwner
{
  public:
    explicit CKSodbcStatement(const std::shared_ptr<CKSodbcConnection>& connection);
    ~CKSodbcStatement() override;

    // Builds the four descriptors (needs the statement to be shared already),
    // the ARD with the connection's row binding type.
    void createDescriptors();
    Descriptor* descriptor(DescriptorKind kind) const;

    // SQLGetStmtAttrW and SQLSetStmtAttrW: the descriptor-header attributes
    // go to the descriptors, the others to the attribute table (OdbcError
    // HY092 for an id the statement does not know, HY017 and HYC00 for
    // descriptor handles it cannot take).
    void getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* stringLength);
    // SQL_SUCCESS_WITH_INFO with 01S02 when a value was replaced by the one
    // the driver has (Note_cursor_attributes).
    [[nodiscard]] SQLRETURN setAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength);

    // SQLCancel from another thread while a call on this statement waits for
    // the BI server (Note_wait_control in ksobiee/WaitControl.h). Each call
    // on the statement starts with it cleared.
    std::atomic<bool>& cancelFlag() { return cancelRequested_; }
    // Note_cancel_states: the Driver Manager takes a statement that
    // SQLCancel succeeded on as closed (unixODBC 2.3 does for every state
    // but data-at-execution and asynchronous ones, where it goes back to
    // before the execution), so the driver closes it too: SQLCancel on an
    // idle statement closes its cursor and gives up parameters waiting for
    // their data; a call that another thread's SQLCancel came during closes
    // them as it ends and, had it succeeded, fails with HY008, so that what
    // it opened is not left open where the Driver Manager sees it closed,
    // whichever of the two threads the Driver Manager hears last.
    SQLRETURN endCancelledCall(SQLRETURN rc);
    void cancelIdle();
    // Sets up the wait control of one call: the cancel flag and the deadline
    // of the time-out in force (see CallTimeout), which it returns.
    CallTimeout boundCallWait(WaitControl& control);

    // Plain statement attributes (ODBC id -> value); false for other ids.
    bool getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const;
    [[nodiscard]] bool setIntAttribute(SQLINTEGER attribute, SQLULEN value);

    std::shared_ptr<CKSodbcConnection> connection() const { return connection_.lock(); }

    // SQLGetCursorNameW and SQLSetCursorNameW: "SQL_CUR" and a number of the
    // process until the application names the cursor. setCursorName throws
    // OdbcError 34000 for a name ODBC reserves or an empty one, 3C000 for a
    // name another statement of the connection has, 24000 while a result is
    // open.
    const std::wstring& cursorName() const { return cursorName_; }
    void setCursorName(const std::wstring& name);

    // ---- result and query text ----
    ResultSet& resultSet() { return resultSet_; }
    // A ResultKind.
    int resultKind() const { return resultKind_; }
    // A result is there to describe and fetch (of any kind but RESULT_NONE).
    bool hasResult() const { return resultKind_ >= RESULT_TABLE_LIST && resultKind_ <= RESULT_QUERY; }
    // A cursor the application opened: a result other than the one run only
    // to describe a prepared statement, which the application never sees as
    // a cursor (it is in the prepared state until SQLExecute).
    bool cursorOpen() const { return hasResult() && !describeOnly_; }
    bool describeOnly() const { return describeOnly_ && hasResult(); }
    void setDescribeOnly(bool v) { describeOnly_ = v; }
    // A catalog function's list (read without block requests).
    bool hasCatalogResult() const { return resultKind_ == RESULT_TABLE_LIST || resultKind_ == RESULT_CATALOG_LIST; }
    // A new result: its kind, fetch state reset, block reading on for queries.
    void beginResult(int kind, bool blockReading);
    const std::wstring& queryText() const { return queryText_; }
    bool hasQuery() const { return hasQuery_; }
    // Stores the text to run (the has-query flag set, the result emptied).
    void storeQuery(const std::wstring& text);
    // SQLFreeStmt(SQL_CLOSE): text, flag and rows go, the paged query too.
    void closeCursor();
    // The text of SQLPrepareW, kept for every SQLExecute until the next
    // prepare or execute-direct (closing the cursor keeps it, as ODBC says).
    bool prepared() const { return prepared_; }
    const std::wstring& preparedText() const { return preparedText_; }
    void setPreparedText(const std::wstring& text)
    {
        preparedText_ = text;
        prepared_ = true;
        describedWithPlaceholders_ = false;
    }
    void clearPrepared()
    {
        preparedText_.clear();
        prepared_ = false;
        describedWithPlaceholders_ = false;
    }
    // The open result holds the columns of the prepared text run with NULL
    // for its parameter markers, to describe it before SQLExecute.
    bool describedWithPlaceholders() const { return describedWithPlaceholders_; }
    void setDescribedWithPlaceholders(bool v) { describedWithPlaceholders_ = v; }
    // The row serial right after a prepared text was run to describe its
    // result (0: none): SQLExecute takes that result while it is untouched.
    uint64_t describedRunSerial() const { return describedRunSerial_; }
    void setDescribedRunSerial(uint64_t serial) { describedRunSerial_ = serial; }
    // The warnings of that run (such as a SELECT * answered from the
    // catalog): SQLExecute taking its result gives them again.
    void setDescribedWarnings(DiagList warnings) { describedWarnings_ = std::move(warnings); }
    DiagList takeDescribedWarnings() { return std::exchange(describedWarnings_, DiagList()); }
    // Counts cursor steps, so that SQLGetData knows a new row has come.
    uint64_t rowSerial() const { return rowSerial_; }
    void nextRowSerial() { ++rowSerial_; }
    GetDataState& getDataState() { return getData_; }
    // SQL_ROWSET_SIZE: the rowset of SQLExtendedFetch (SQLFetch and
    // SQLFetchScroll take the ARD's array size).
    SQLULEN rowsetSize() const { return rowsetSize_; }
    void setRowsetSize(SQLULEN rows) { rowsetSize_ = rows; }
    // Rows of the result the cursor has stepped onto (the number of the last
    // one), and the number of the row it stands on (SQL_ATTR_ROW_NUMBER; 0
    // when it stands on none).
    uint64_t rowsRead() const { return rowsRead_; }
    void countRowRead() { ++rowsRead_; }
    uint64_t currentRowNumber();
    // The rows of the last fetch of a rowset of more than one row, for
    // SQLSetPos(SQL_POSITION) and SQLGetData on any row of it.
    FetchedRowset& fetchedRowset() { return rowset_; }
    DataAtExecution& dataAtExecution() { return dataAtExecution_; }
    // SQLCancel: the parameters waiting for data are given up.
    void cancelDataAtExecution() { dataAtExecution_ = DataAtExecution{}; }

    // ---- bindings ----
    const ColumnBinding& bindColumn(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER data, SQLLEN bufferLength,
                                    SQLLEN* lengthPtr);
    // A whole ARD record (the descriptor functions), precision and scale
    // included.
    void setColumnBinding(const ColumnBinding& binding) { columns_[binding.column] = binding; }
    // SQLBindCol with a null data pointer unbinds the column.
    void unbindColumn(SQLUSMALLINT column);
    const ParameterBinding& bindParameter(const ParameterBinding& binding);
    const ColumnBinding* getColumnBinding(SQLUSMALLINT column) const;
    // Every column binding by column number (the ARD's records).
    const std::map<SQLUSMALLINT, ColumnBinding>& columnBindings() const { return columns_; }
    const std::map<SQLUSMALLINT, ParameterBinding>& parameterBindings() const { return parameters_; }
    // SQL_DESC_COUNT of the APD (application) or the IPD: the highest bound
    // parameter, or more where the application set the count higher.
    SQLSMALLINT parameterRecordCount(bool application) const;
    // Sets that count (Note_parameter_records in odbc/CKSodbcStatement.cpp).
    void setParameterRecordCount(bool application, SQLSMALLINT count);
    // A record with its data pointer set (ODBC binds nothing else).
    bool hasBoundColumns() const;
    const ColumnBinding* boundColumn(SQLUSMALLINT column) const
    {
        const ColumnBinding* b = getColumnBinding(column);
        return b && b->bound() ? b : nullptr;
    }
    void releaseColumnBindings();
    // SQL_RESET_PARAMS: the APD's count becomes 0; the IPD keeps its count.
    void releaseParameterBindings() { setParameterRecordCount(true, 0); }
    void releaseBindings();

    // ---- operations of the statement classes ----
    uint64_t getRowsPerFetch() override { return 50000; }
    uint64_t getMaxRows() override { return 0; }
    [[nodiscard]] int ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch) override { return -1; }
    // The text taken for a date whose year is 0.
    virtual std::wstring getNullDate() const { return L"0000-00-00"; }

  protected:
    // A new execution or a closed cursor: the engine forgets its paged query.
    virtual void resetQueryState() {}

  private:
    AttributeTable attributes_;
    std::atomic<bool> cancelRequested_{false};
    std::weak_ptr<CKSodbcConnection> connection_;
    std::wstring cursorName_;
    std::shared_ptr<Descriptor> ard_, ird_, apd_, ipd_;
    ResultSet resultSet_{this};
    int resultKind_ = RESULT_NONE;
    std::wstring queryText_;
    bool hasQuery_ = false;
    bool prepared_ = false;
    std::wstring preparedText_;
    uint64_t rowSerial_ = 0;
    uint64_t describedRunSerial_ = 0;
    DiagList describedWarnings_;
    bool describedWithPlaceholders_ = false;
    bool describeOnly_ = false;
    SQLULEN rowsetSize_ = 1;
    uint64_t rowsRead_ = 0;
    GetDataState getData_;
    FetchedRowset rowset_;
    DataAtExecution dataAtExecution_;
    std::map<SQLUSMALLINT, ColumnBinding> columns_;
    std::map<SQLUSMALLINT, ParameterBinding> parameters_;
    // The counts the application set on the APD and the IPD (0: none).
    SQLSMALLINT apdCount_ = 0;
    SQLSMALLINT ipdCount_ = 0;
};
