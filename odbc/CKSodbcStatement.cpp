// The statement handle: attributes, descriptors, result, query text and
// bindings.
#include "odbc/CKSodbcStatement.h"

#include "core/TraceLog.h"
#include "ksobiee/WaitControl.h"
#include "odbc/AttributeValue.h"
#include "odbc/OdbcError.h"

#include <atomic>
#include <chrono>
#include <cwctype>

namespace
{
// The counter is shared by all statements of the process and is atomic, so two threads never get
// the same name; the first is SQL_CUR1. These names are not claimed on the connection:
// setCursorName refuses their prefix, so an application's name cannot equal one of them.
std::wstring generatedCursorName()
{
    static std::atomic<uint64_t> counter{0};
    return L"SQL_CUR" + std::to_wstring(++counter);
}

// Only the text is folded to upper case, so the prefix must be given in upper case. A text shorter
// than the prefix does not match: "sql_cursor" starts with SQL_CUR, "sql" does not.
bool startsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (i >= text.size() || static_cast<wchar_t>(std::towupper(text[i])) != prefix[i])
            return false;
    }
    return true;
}
} // namespace

// The descriptors are not made here. createDescriptors must run before any attribute call, because
// the attribute functions use all four descriptors without checking for null.
CKSodbcStatement::CKSodbcStatement(const std::shared_ptr<CKSodbcConnection>& connection)
    : HandleBase(SQL_HANDLE_STMT), attributes_({
                                       {SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF},
                                       {SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY},
                                       {SQL_ATTR_CURSOR_SCROLLABLE, SQL_NONSCROLLABLE},
                                       {SQL_ATTR_CURSOR_SENSITIVITY, SQL_UNSPECIFIED},
                                       {SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY},
                                       {SQL_ATTR_ENABLE_AUTO_IPD, SQL_FALSE},
                                       {SQL_ATTR_KEYSET_SIZE, 0},
                                       {SQL_ATTR_MAX_ROWS, 0},
                                       {SQL_ATTR_METADATA_ID, SQL_FALSE},
                                       {SQL_ATTR_NOSCAN, SQL_NOSCAN_OFF},
                                       {SQL_ATTR_QUERY_TIMEOUT, 0},
                                       {SQL_ATTR_RETRIEVE_DATA, SQL_RD_ON},
                                   }),
      connection_(connection), cursorName_(generatedCursorName())
{
    // Statement attributes set on the connection are where a new statement
    // starts (SQLSetConnectAttr with a statement attribute); the connection
    // checked them as a statement does. SQL_ATTR_MAX_LENGTH and
    // SQL_ATTR_USE_BOOKMARKS have one value, the row binding type is the
    // ARD's (createDescriptors).
    if (connection) {
        // The values are copied once, over the defaults above. With SQL_ATTR_MAX_ROWS 100 on the
        // connection this statement starts at 100, and a later change on the connection does not
        // reach it.
        for (const SQLINTEGER inherited :
             {SQL_ATTR_QUERY_TIMEOUT, SQL_ATTR_MAX_ROWS, SQL_ATTR_NOSCAN, SQL_ATTR_METADATA_ID, SQL_ATTR_ASYNC_ENABLE,
              SQL_ATTR_CURSOR_TYPE, SQL_ATTR_CONCURRENCY, SQL_ATTR_KEYSET_SIZE, SQL_ATTR_RETRIEVE_DATA}) {
            SQLULEN value = 0;
            if (connection->getIntAttribute(inherited, value))
                attributes_.set(inherited, value);
        }
        // The rowset size has a field of its own, outside the attribute table, so it is copied
        // separately.
        SQLULEN rowset = 0;
        if (connection->getIntAttribute(SQL_ROWSET_SIZE, rowset))
            rowsetSize_ = rowset;
    }
}

CKSodbcStatement::~CKSodbcStatement()
{
    KSLOGF(TL_FUNC, "CKSodbcStatement::~CKSodbcStatement", L"%p", this);
    // Names are keyed by the statement's address, so an entry left behind would block its name and
    // could be mistaken for that of a later statement at the same address. If the connection is
    // itself being destroyed the lock fails, and its name map goes with it.
    if (auto conn = connection_.lock())
        conn->releaseCursorName(this);
}

void CKSodbcStatement::setCursorName(const std::wstring& name)
{
    // ODBC keeps names beginning with SQLCUR and SQL_CUR for the driver's own.
    if (name.empty() || startsWithNoCase(name, L"SQLCUR") || startsWithNoCase(name, L"SQL_CUR"))
        throw OdbcError(SqlState::InvalidCursorName, name);
    if (cursorOpen())
        throw OdbcError(SqlState::InvalidCursorState, L"the statement has an open result");
    // The claim replaces any name this statement had claimed before, which frees the old one for
    // others. cursorName_ changes only after the claim succeeds, so a duplicate leaves the current
    // name in force. Without a live connection there is nothing to be unique against.
    auto conn = connection_.lock();
    if (conn && !conn->claimCursorName(this, name))
        throw OdbcError(SqlState::DuplicateCursorName, name);
    cursorName_ = name;
}

// Completes the statement after construction. Each descriptor is given a pointer back to this
// statement, and the ARD takes the row binding type set on the connection, if there is one.
void CKSodbcStatement::createDescriptors()
{
    ard_ = makeHandle<Descriptor>(DESC_ARD, this);
    ird_ = makeHandle<Descriptor>(DESC_IRD, this);
    apd_ = makeHandle<Descriptor>(DESC_APD, this);
    ipd_ = makeHandle<Descriptor>(DESC_IPD, this);
    SQLULEN bindType = SQL_BIND_BY_COLUMN;
    if (auto conn = connection_.lock(); conn && conn->getIntAttribute(SQL_ATTR_ROW_BIND_TYPE, bindType))
        ard_->setBindType(bindType);
}

// The statement keeps ownership of the descriptor it returns. The null at the end is reached only
// by a value outside the four kinds.
Descriptor* CKSodbcStatement::descriptor(DescriptorKind kind) const
{
    switch (kind) {
    case DESC_ARD:
        return ard_.get();
    case DESC_IRD:
        return ird_.get();
    case DESC_APD:
        return apd_.get();
    case DESC_IPD:
        return ipd_.get();
    }
    return nullptr;
}

bool CKSodbcStatement::getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const
{
    return attributes_.get(attribute, value);
}

bool CKSodbcStatement::setIntAttribute(SQLINTEGER attribute, SQLULEN value)
{
    return attributes_.set(attribute, value);
}

// Starts a result with fresh fetch counters and no kept rowset. Unlike closeCursor it leaves the
// query text and the data-at-execution state alone, so a result can begin for the text that
// storeQuery has kept.
void CKSodbcStatement::beginResult(int kind, bool blockReading)
{
    resultKind_ = kind;
    describeOnly_ = false;
    resultSet_.resetFetch();
    resultSet_.blockReading = blockReading;
    resultSet_.blocksRead = 0;
    resultSet_.lastBlockResult = 0;
    rowset_.kept = false;
    rowset_.rows.release();
    rowsRead_ = 0;
    nextRowSerial();
}

// closeCursor empties queryText_, so it has to run before the new text is stored. For the same
// reason the argument must not be a reference to queryText_ itself.
void CKSodbcStatement::storeQuery(const std::wstring& text)
{
    // Every new text starts a new paged query on the server.
    closeCursor();
    queryText_ = text;
    hasQuery_ = true;
}

// Drops a half-supplied execution and the cursor at once. The hasResult test guards only the log
// line: closeCursor runs in either case, so a stored query text is discarded even when there is no
// result.
void CKSodbcStatement::cancelIdle()
{
    cancelDataAtExecution();
    if (hasResult())
        KSLOG(TL_INFO, L"SQLCancel: stmt:%p, the cursor is closed", this);
    closeCursor();
}

// Settles a cancel that arrived while a call was running, given the code that call was about to
// return. The flag is cleared first, so that the statement's next call does not see the old
// request.
SQLRETURN CKSodbcStatement::endCancelledCall(SQLRETURN rc)
{
    cancelRequested_.store(false);
    KSLOG(TL_INFO, L"SQLCancel: stmt:%p, the call it came during ends; the cursor is closed", this);
    closeCursor();
    // A call that already failed keeps its own code and diagnostics. SQL_SUCCESS,
    // SQL_SUCCESS_WITH_INFO and SQL_NEED_DATA become SQL_ERROR, because closeCursor has just
    // removed the result, or the pending parameter data, that those codes promise to the
    // application.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NEED_DATA)
        return rc;
    postDiagMessage(diagnostics(), SqlState::OperationCanceled,
                    L"The statement was cancelled (SQLCancel) while the call ran; its cursor is closed and the "
                    L"statement can be used again");
    return SQL_ERROR;
}

// Returns the statement to the state of having no query and no result. Column and parameter
// bindings, attributes and the cursor name are left as they are, so the application can execute
// again without binding anew.
void CKSodbcStatement::closeCursor()
{
    queryText_.clear();
    hasQuery_ = false;
    resultSet_.resetResultRows();
    resultSet_.resetFetch();
    resultKind_ = RESULT_NONE;
    describeOnly_ = false;
    resetQueryState();
    cancelDataAtExecution();
    rowset_.kept = false;
    rowset_.rows.release();
    rowsRead_ = 0;
    // A value kept for SQLGetData's pieces goes with the cursor.
    getData_ = GetDataState{};
    nextRowSerial();
}

// Gives the current row's number in the result, or 0 when there is no current row. With a kept
// rowset it is counted from the rowset's first row: firstRowNumber 11 and position 2 give 13,
// while a position at or past the end gives 0. Otherwise rowsRead_ is the number, provided the
// result set still stands on a row.
uint64_t CKSodbcStatement::currentRowNumber()
{
    if (!hasResult())
        return 0;
    if (rowset_.kept)
        return rowset_.position < rowset_.rows.size() ? rowset_.firstRowNumber + rowset_.position : 0;
    return resultSet_.currentRow() < resultSet_.rows().size() ? rowsRead_ : 0;
}

const ColumnBinding& CKSodbcStatement::bindColumn(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER data,
                                                  SQLLEN bufferLength, SQLLEN* lengthPtr)
{
    // Binding a column again replaces its earlier binding whole. The caller's one length pointer
    // fills both of the last two pointer fields.
    ColumnBinding& b = columns_[column];
    b = ColumnBinding{column, cType, data, bufferLength, lengthPtr, lengthPtr};
    return b;
}

void CKSodbcStatement::unbindColumn(SQLUSMALLINT column)
{
    columns_.erase(column);
}

// The binding is stored under its own number and replaces any earlier one. Neither count field is
// touched here; parameterRecordCount derives the raised count from the highest bound number.
const ParameterBinding& CKSodbcStatement::bindParameter(const ParameterBinding& binding)
{
    ParameterBinding& b = parameters_[binding.number];
    b = binding;
    return b;
}

const ColumnBinding* CKSodbcStatement::getColumnBinding(SQLUSMALLINT column) const
{
    auto it = columns_.find(column);
    return it == columns_.end() ? nullptr : &it->second;
}

// Having an entry in columns_ is not enough: bound() decides for each one.
bool CKSodbcStatement::hasBoundColumns() const
{
    for (const auto& entry : columns_)
        if (entry.second.bound())
            return true;
    return false;
}

// Parameters and their record counts stay; releaseBindings drops those as well.
void CKSodbcStatement::releaseColumnBindings()
{
    columns_.clear();
}

void CKSodbcStatement::releaseBindings()
{
    columns_.clear();
    parameters_.clear();
    // The counts must be cleared with the bindings, or parameterRecordCount would go on reporting
    // records that an earlier explicit count had added.
    apdCount_ = 0;
    ipdCount_ = 0;
}

// Note_parameter_records: a parameter is one record of the APD (its buffer)
// and one of the IPD (its SQL type), and the driver keeps the two as one
// binding, made whole by SQLBindParameter; execution never sees half of one.
// SQL_DESC_COUNT follows ODBC: SQLBindParameter raises both counts to the
// parameter's number, a higher count adds unbound records, a lower one
// deletes the records past it. Deleting a record of either descriptor
// unbinds the parameter: its buffer and type go together, and the other
// descriptor keeps its count, its records past the new count reading as
// unbound ones.
SQLSMALLINT CKSodbcStatement::parameterRecordCount(bool application) const
{
    // The larger of the explicit count and the highest bound parameter number wins. With an
    // explicit count of 2 and parameter 5 bound the answer is 5, even if 3 and 4 were never bound.
    int count = application ? apdCount_ : ipdCount_;
    if (!parameters_.empty() && parameters_.rbegin()->first > count)
        count = parameters_.rbegin()->first;
    return static_cast<SQLSMALLINT>(count);
}

void CKSodbcStatement::setParameterRecordCount(bool application, SQLSMALLINT count)
{
    // The other descriptor's count may exist only through the bindings erased below, so it is read
    // first and then stored as an explicit count. With parameters 1 to 3 bound and both fields 0,
    // setting the APD to 1 stores 1 for the APD and 3 for the IPD, then erases parameters 2 and 3.
    const SQLSMALLINT otherCount = parameterRecordCount(!application);
    (application ? apdCount_ : ipdCount_) = count;
    (application ? ipdCount_ : apdCount_) = otherCount;
    // upper_bound finds the first number greater than count, so the parameter numbered count
    // itself stays.
    parameters_.erase(parameters_.upper_bound(static_cast<SQLUSMALLINT>(count)), parameters_.end());
}

namespace
{
// Statement attributes that live in a descriptor header.
bool getDescriptorAttribute(const CKSodbcStatement& stmt, SQLINTEGER attribute, SQLPOINTER value,
                            SQLINTEGER* stringLength)
{
    // False means that the attribute is not handled here and nothing was written, which lets
    // getAttribute go on to its other sources. A new case here usually needs its counterpart in
    // setDescriptorAttribute.
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    Descriptor* apd = stmt.descriptor(DESC_APD);
    Descriptor* ird = stmt.descriptor(DESC_IRD);
    Descriptor* ipd = stmt.descriptor(DESC_IPD);
    auto number = [&](SQLULEN v) { writeAttributeValue<SQLULEN>(value, v, stringLength); };
    auto pointer = [&](SQLPOINTER p) { writeAttributeValue<SQLPOINTER>(value, p, stringLength); };
    switch (attribute) {
    case SQL_ATTR_ROW_BIND_TYPE:
        number(ard->bindType());
        return true;
    // The exception among these cases: the value comes from the statement, not from a descriptor.
    case SQL_ROWSET_SIZE:
        number(stmt.rowsetSize());
        return true;
    case SQL_ATTR_ROW_ARRAY_SIZE:
        number(ard->arraySize());
        return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
        pointer(ard->bindOffsetPtr());
        return true;
    // The operation and status arrays use the same kind of descriptor field and differ only in the
    // descriptor: for rows, the ARD holds the operations that the application asks for and the IRD
    // the statuses that the driver reports. Parameters follow the same pattern with the APD and
    // the IPD.
    case SQL_ATTR_ROW_OPERATION_PTR:
        pointer(ard->arrayStatusPtr());
        return true;
    case SQL_ATTR_ROW_STATUS_PTR:
        pointer(ird->arrayStatusPtr());
        return true;
    case SQL_ATTR_ROWS_FETCHED_PTR:
        pointer(ird->rowsProcessedPtr());
        return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
        pointer(apd->bindOffsetPtr());
        return true;
    case SQL_ATTR_PARAM_BIND_TYPE:
        number(apd->bindType());
        return true;
    case SQL_ATTR_PARAM_OPERATION_PTR:
        pointer(apd->arrayStatusPtr());
        return true;
    case SQL_ATTR_PARAMSET_SIZE:
        number(apd->arraySize());
        return true;
    case SQL_ATTR_PARAM_STATUS_PTR:
        pointer(ipd->arrayStatusPtr());
        return true;
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
        pointer(ipd->rowsProcessedPtr());
        return true;
    // The application gets the descriptor as an ODBC handle made by toHandle, not as the plain
    // object pointer that is logged.
    case SQL_ATTR_APP_ROW_DESC:
        KSLOG(TL_INFO3, L"ARD:%p", ard);
        pointer(toHandle(ard));
        return true;
    case SQL_ATTR_APP_PARAM_DESC:
        KSLOG(TL_INFO3, L"APD:%p", apd);
        pointer(toHandle(apd));
        return true;
    case SQL_ATTR_IMP_ROW_DESC:
        KSLOG(TL_INFO3, L"IRD:%p", ird);
        pointer(toHandle(ird));
        return true;
    case SQL_ATTR_IMP_PARAM_DESC:
        KSLOG(TL_INFO3, L"IPD:%p", ipd);
        pointer(toHandle(ipd));
        return true;
    default:
        return false;
    }
}

// Mirrors getDescriptorAttribute, except that the four descriptor handles are missing: for them it
// answers false, and setAttribute decides which assignments to accept.
bool setDescriptorAttribute(CKSodbcStatement& stmt, SQLINTEGER attribute, SQLPOINTER value)
{
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    Descriptor* apd = stmt.descriptor(DESC_APD);
    Descriptor* ird = stmt.descriptor(DESC_IRD);
    Descriptor* ipd = stmt.descriptor(DESC_IPD);
    switch (attribute) {
    case SQL_ATTR_ROW_BIND_TYPE:
        ard->setBindType(attributeNumber(value));
        return true;
    case SQL_ROWSET_SIZE:
        // SQLExtendedFetch's rowset, apart from SQLFetch's row array: an
        // ODBC 2 rowset size never makes SQLFetch write more rows than the
        // application bound for.
        stmt.setRowsetSize(attributeNumber(value));
        return true;
    case SQL_ATTR_ROW_ARRAY_SIZE:
        ard->setArraySize(attributeNumber(value));
        return true;
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
        // For the pointer attributes the argument is the application's address and is handed on as
        // it is; only the numeric ones go through attributeNumber.
        ard->setBindOffsetPtr(value);
        return true;
    case SQL_ATTR_ROW_OPERATION_PTR:
        ard->setArrayStatusPtr(value);
        return true;
    case SQL_ATTR_ROW_STATUS_PTR:
        ird->setArrayStatusPtr(value);
        return true;
    case SQL_ATTR_ROWS_FETCHED_PTR:
        ird->setRowsProcessedPtr(value);
        return true;
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
        apd->setBindOffsetPtr(value);
        return true;
    case SQL_ATTR_PARAM_BIND_TYPE:
        apd->setBindType(attributeNumber(value));
        return true;
    case SQL_ATTR_PARAM_OPERATION_PTR:
        apd->setArrayStatusPtr(value);
        return true;
    case SQL_ATTR_PARAMSET_SIZE:
        // One set of parameters per execution (Note_parameter_sets in
        // odbc/StatementOps.cpp).
        if (attributeNumber(value) > 1)
            throw OdbcError(SqlState::OptionalFeatureNotImplemented,
                            L"SQL_ATTR_PARAMSET_SIZE " + std::to_wstring(attributeNumber(value)) +
                                L": the driver runs one set of parameters per execution");
        apd->setArraySize(attributeNumber(value));
        return true;
    case SQL_ATTR_PARAM_STATUS_PTR:
        ipd->setArrayStatusPtr(value);
        return true;
    case SQL_ATTR_PARAMS_PROCESSED_PTR:
        ipd->setRowsProcessedPtr(value);
        return true;
    default:
        return false;
    }
}
} // namespace

void CKSodbcStatement::getAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                    SQLINTEGER* stringLength)
{
    // Descriptor attributes are tried first, then those with a fixed or computed value, and last
    // the attribute table.
    if (getDescriptorAttribute(*this, attribute, value, stringLength))
        return;
    SQLULEN number = 0;
    switch (attribute) {
    case SQL_ATTR_MAX_LENGTH:
        number = 0;
        break;
    case SQL_ATTR_ROW_NUMBER:
        // Computed on each read from the cursor's position; it is not in the attribute table.
        number = currentRowNumber();
        break;
    case SQL_ATTR_USE_BOOKMARKS:
        number = SQL_UB_OFF;
        break;
    default:
        if (!getIntAttribute(attribute, number)) {
            KSLOG(TL_ERROR, L"SQLGetStmtAttrW(Unknown Attribute) hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", this,
                  attribute, value, bufferLength);
            throw OdbcError(SqlState::InvalidAttribute);
        }
    }
    // Whatever reaches this point is written as a full SQLULEN, so the application's variable must
    // be that wide: 8 bytes in a 64-bit process.
    writeAttributeValue<SQLULEN>(value, number, stringLength);
}

namespace
{
// Note_cursor_attributes: the driver's cursor is forward-only, read-only and
// insensitive (the server's pages are read once, in order). A value it does
// not have is replaced by the one it has, with 01S02, as ODBC defines.
// Asynchronous execution is replaced in the same way (kSynchronousOnly).
struct OnlyValue {
    SQLINTEGER attribute;
    const wchar_t* name;
    SQLULEN value;
    SQLULEN alsoAccepted; // a second value the driver has, or the same value again
    const wchar_t* why;   // what the value the driver uses means
};
const wchar_t* const kCursorOnly = L" (a forward-only, read-only cursor)";
// Both statements and connections are checked against this table through checkStatementAttribute,
// so a change to a row affects both. Cursor sensitivity is the one row with two different accepted
// values.
const OnlyValue kOnlyValues[] = {
    {SQL_ATTR_CURSOR_TYPE, L"SQL_ATTR_CURSOR_TYPE", SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_FORWARD_ONLY, kCursorOnly},
    {SQL_ATTR_CURSOR_SCROLLABLE, L"SQL_ATTR_CURSOR_SCROLLABLE", SQL_NONSCROLLABLE, SQL_NONSCROLLABLE, kCursorOnly},
    {SQL_ATTR_CONCURRENCY, L"SQL_ATTR_CONCURRENCY", SQL_CONCUR_READ_ONLY, SQL_CONCUR_READ_ONLY, kCursorOnly},
    {SQL_ATTR_CURSOR_SENSITIVITY, L"SQL_ATTR_CURSOR_SENSITIVITY", SQL_UNSPECIFIED, SQL_INSENSITIVE, kCursorOnly},
    {SQL_ATTR_MAX_LENGTH, L"SQL_ATTR_MAX_LENGTH", 0, 0, L" (whole values)"},
    {SQL_ATTR_ASYNC_ENABLE, L"SQL_ATTR_ASYNC_ENABLE", SQL_ASYNC_ENABLE_OFF, SQL_ASYNC_ENABLE_OFF, kSynchronousOnly},
    {SQL_ATTR_USE_BOOKMARKS, L"SQL_ATTR_USE_BOOKMARKS", SQL_UB_OFF, SQL_UB_OFF, L" (the driver has no bookmarks)"},
};
} // namespace

// Decides what becomes of a requested value without storing anything or posting a diagnostic; both
// are left to the caller. An empty result means that there is no rule for the attribute, which is
// not the same as accepting it: the caller must still find out whether the attribute exists.
std::optional<StatementAttributeChoice> checkStatementAttribute(SQLINTEGER attribute, SQLULEN asked)
{
    StatementAttributeChoice choice;
    choice.kept = asked;
    for (const OnlyValue& only : kOnlyValues) {
        if (only.attribute != attribute)
            continue;
        // kept still holds the value asked for, so a request for SQL_INSENSITIVE is kept as that
        // and not turned into SQL_UNSPECIFIED.
        if (asked == only.value || asked == only.alsoAccepted)
            return choice;
        // For example, SQL_ATTR_CURSOR_TYPE with SQL_CURSOR_STATIC (3) gives kept 0 and the
        // message "SQL_ATTR_CURSOR_TYPE 3 is not supported; the driver uses 0 (a forward-only,
        // read-only cursor)".
        choice.outcome = StatementAttributeChoice::Outcome::Changed;
        choice.kept = only.value;
        choice.message = std::wstring(only.name) + L" " + std::to_wstring(asked) +
                         L" is not supported; the driver uses " + std::to_wstring(only.value) + only.why;
        return choice;
    }
    // Neither value can stand in for an unknown one here, so it is invalid rather than replaced.
    // kept then still holds the bad value, which is why callers look at the outcome before they
    // use it.
    if (attribute == SQL_ATTR_RETRIEVE_DATA) {
        if (asked != SQL_RD_ON && asked != SQL_RD_OFF) {
            choice.outcome = StatementAttributeChoice::Outcome::Invalid;
            choice.message = L"Invalid attribute value: SQL_ATTR_RETRIEVE_DATA " + std::to_wstring(asked) +
                             L" is neither SQL_RD_ON nor SQL_RD_OFF";
        }
        return choice;
    }
    return std::nullopt;
}

// SQL_ATTR_ASYNC_ENABLE (4) needs no test of its own because it lies inside the range;
// SQL_ATTR_METADATA_ID (10014) lies far outside it.
bool isConnectionStatementOption(SQLINTEGER attribute)
{
    // SQL_QUERY_TIMEOUT (0) to SQL_USE_BOOKMARKS (12): ODBC 2's statement
    // options that can be set; SQL_GET_BOOKMARK and SQL_ROW_NUMBER are read.
    return (attribute >= SQL_ATTR_QUERY_TIMEOUT && attribute <= SQL_ATTR_USE_BOOKMARKS) ||
           attribute == SQL_ATTR_METADATA_ID;
}

// The first range starts just after the one in isConnectionStatementOption, so no attribute
// satisfies both functions. The cursor attributes are negative numbers and need their own tests.
// The descriptor handles end at 10013, just below SQL_ATTR_METADATA_ID, which a connection does
// take.
bool isStatementOnlyAttribute(SQLINTEGER attribute)
{
    return (attribute > SQL_ATTR_USE_BOOKMARKS && attribute <= SQL_ATTR_ROW_ARRAY_SIZE) ||
           attribute == SQL_ATTR_CURSOR_SCROLLABLE || attribute == SQL_ATTR_CURSOR_SENSITIVITY ||
           (attribute >= SQL_ATTR_APP_ROW_DESC && attribute <= SQL_ATTR_IMP_PARAM_DESC);
}

// Works in stages, and the first that knows the attribute settles it: the row array size of zero,
// the descriptor fields, the values that checkStatementAttribute judges, and finally the switch.
SQLRETURN CKSodbcStatement::setAttribute(SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER stringLength)
{
    // A row array of no rows is no array: a fetch would hand out nothing.
    if (attribute == SQL_ATTR_ROW_ARRAY_SIZE && attributeNumber(value) == 0) {
        // This has to be tested before setDescriptorAttribute, which passes any row array size on
        // to the ARD.
        addDiagState(diagnostics(), L"HY024",
                     L"Invalid attribute value: SQL_ATTR_ROW_ARRAY_SIZE 0; a row array has at least one row");
        return SQL_ERROR;
    }
    if (setDescriptorAttribute(*this, attribute, value))
        return SQL_SUCCESS;
    const SQLULEN asked = attributeNumber(value);
    if (const std::optional<StatementAttributeChoice> choice = checkStatementAttribute(attribute, asked)) {
        // An invalid value ends here, before anything is stored, so the attribute keeps its
        // earlier value.
        if (choice->outcome == StatementAttributeChoice::Outcome::Invalid) {
            addDiagState(diagnostics(), L"HY024", choice->message);
            return SQL_ERROR;
        }
        // SQL_ATTR_MAX_LENGTH and SQL_ATTR_USE_BOOKMARKS read their one value.
        if (attribute != SQL_ATTR_MAX_LENGTH && attribute != SQL_ATTR_USE_BOOKMARKS)
            (void)setIntAttribute(attribute, choice->kept); // a plain attribute: always kept
        if (choice->outcome == StatementAttributeChoice::Outcome::Kept)
            return SQL_SUCCESS;
        KSLOG(TL_INFO, L"SQLSetStmtAttr: %ws", choice->message);
        // The replacement value is already stored by now; the 01S02 diagnostic goes with
        // SQL_SUCCESS_WITH_INFO so that the application can learn of the change.
        postDiag(diagnostics(), SqlState::OptionValueChanged, choice->message);
        return SQL_SUCCESS_WITH_INFO;
    }
    // Reached only by attributes that neither a descriptor nor checkStatementAttribute has
    // handled.
    switch (attribute) {
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC:
        // Only the implicit descriptors exist; a null handle selects them.
        if (value == nullptr)
            return SQL_SUCCESS;
        throw OdbcError(SqlState::OptionalFeatureNotImplemented);
    // The implementation descriptors belong to the statement and can be read but not assigned, not
    // even with a null handle.
    case SQL_ATTR_IMP_ROW_DESC:
    case SQL_ATTR_IMP_PARAM_DESC:
        throw OdbcError(SqlState::InvalidAutoDescriptorUse);
    // Accepted without being stored. The connection likewise accepts SQL_ATTR_SIMULATE_CURSOR
    // without keeping it.
    case SQL_ATTR_SIMULATE_CURSOR:
    case SQL_ATTR_FETCH_BOOKMARK_PTR:
        return SQL_SUCCESS;
    default:
        // The table takes only the attributes it was built with in the constructor.
        // SQL_ATTR_ROW_NUMBER, which can only be read, is not among them and so is refused here.
        if (!setIntAttribute(attribute, attributeNumber(value))) {
            KSLOG(TL_ERROR, L"SQLSetStmtAttr(Unknown Attribute) hstmt:%p, attr:%d, valuePtr:%p, valueSize:%d", this,
                  attribute, value, stringLength);
            throw OdbcError(SqlState::InvalidAttribute, L"statement attribute " + std::to_wstring(attribute));
        }
        return SQL_SUCCESS;
    }
}

// Prepares the control for one wait. It receives the address of this statement's cancel flag, so
// the statement must outlive the wait. The deadline counts from this call, which therefore belongs
// directly before the work it limits.
CallTimeout CKSodbcStatement::boundCallWait(WaitControl& control)
{
    control.cancel = &cancelFlag();
    CallTimeout timeout;
    SQLULEN query = 0;
    SQLULEN link = 0;
    getIntAttribute(SQL_ATTR_QUERY_TIMEOUT, query);
    if (const std::shared_ptr<CKSodbcConnection> conn = connection())
        conn->getIntAttribute(SQL_ATTR_CONNECTION_TIMEOUT, link);
    // Zero means no limit, and the shorter of two real limits applies. A query limit of 30 with a
    // connection limit of 10 gives 10 from the connection; 0 with 60 gives 60 from the connection;
    // 10 with 10 counts as the query's.
    timeout.connection = link > 0 && (query == 0 || link < query);
    timeout.seconds = timeout.connection ? link : query;
    // With neither limit set, the control's deadline and limit text are left untouched. The steady
    // clock keeps a change of the system time from moving the deadline.
    if (timeout.seconds > 0) {
        control.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout.seconds);
        control.limit = timeout.connection ? "the connection time-out (SQL_ATTR_CONNECTION_TIMEOUT)"
                                           : "the query time-out (SQL_ATTR_QUERY_TIMEOUT)";
    }
    // Tells the caller which of the two limits was in force and for how many seconds, with 0 for
    // none.
    return timeout;
}
