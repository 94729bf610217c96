// Handle classes of the ODBC surface and the registry of issued handles.
//
// Note_handle_ownership: every handle is a shared object. The parent keeps
// its children in a handle map (address -> object) and so owns them; the
// registry keeps a weak reference per issued address so that the boundary
// can check a handle value before it touches it, and the dispatcher holds a
// strong reference for the length of one call, so a handle freed by another
// thread is destroyed only after that call has finished.
//
// Note_handle_locks: each handle has one call mutex, taken by the boundary
// for every call on it. A parent's handle map has its own small mutex, held
// only while the map itself is read or changed and never while another lock
// is taken, so freeing a child never waits for its parent's call mutex.
#pragma once
#include "ksobiee/ResultSet.h"
#include "odbc/DiagRecord.h"
#include "odbc/OdbcText.h"
#include "odbc/StatementState.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class HandleBase : public std::enable_shared_from_this<HandleBase> {
public:
    explicit HandleBase(SQLSMALLINT handleType);
    virtual ~HandleBase();
    HandleBase(const HandleBase&) = delete;
    HandleBase& operator=(const HandleBase&) = delete;

    // SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT or SQL_HANDLE_DESC.
    SQLSMALLINT handleType() const { return handleType_; }
    DiagList& diagnostics() { return diagnostics_; }
    const DiagList& diagnostics() const { return diagnostics_; }
    void clearDiagnostics() { diagnostics_.clear(); }
    std::mutex& callMutex() { return callMutex_; }

private:
    SQLSMALLINT handleType_;
    DiagList diagnostics_;
    std::mutex callMutex_;
};

// Builds a handle object and enters it in the registry of issued handles.
template <class T, class... A>
std::shared_ptr<T> makeHandle(A&&... args);

// The live object behind a handle value of the given type, or null when the
// value was not issued by this driver (or the object is gone).
std::shared_ptr<HandleBase> findHandle(const void* handle, SQLSMALLINT handleType);
// Number of registered handles (tests and teardown checks).
size_t registeredHandleCount();

// The value handed to the Driver Manager for a handle object.
inline void* toHandle(HandleBase* object) { return object; }

namespace handles_detail {
void registerHandle(const std::shared_ptr<HandleBase>& handle);
}

template <class T, class... A>
std::shared_ptr<T> makeHandle(A&&... args)
{
    auto handle = std::make_shared<T>(std::forward<A>(args)...);
    handles_detail::registerHandle(handle);
    return handle;
}

// An ordered handle map with its own lock (Note_handle_locks).
template <class Child>
class HandleMap {
public:
    void add(const std::shared_ptr<Child>& child)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        children_[static_cast<const HandleBase*>(child.get())] = child;
    }
    // Takes the child out of the map; the caller's reference keeps it alive.
    std::shared_ptr<Child> remove(const HandleBase* child)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = children_.find(child);
        if (it == children_.end())
            return nullptr;
        auto keep = it->second;
        children_.erase(it);
        return keep;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return children_.size();
    }
    std::vector<std::shared_ptr<Child>> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Child>> out;
        for (const auto& entry : children_)
            out.push_back(entry.second);
        return out;
    }
    // Destroys every child, one at a time, first entry first. The map is
    // emptied under its lock, the children are released outside it, so a
    // child's destructor never runs while the lock is held.
    void clear()
    {
        std::map<const HandleBase*, std::shared_ptr<Child>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(children_);
        }
        while (!taken.empty())
            taken.erase(taken.begin());
    }
    ~HandleMap() { clear(); }

private:
    mutable std::mutex mutex_;
    std::map<const HandleBase*, std::shared_ptr<Child>> children_;
};

// Integer attributes of a handle (ODBC attribute id -> value), with the
// ids the handle keeps fixed at construction.
class AttributeTable {
public:
    explicit AttributeTable(std::map<SQLINTEGER, SQLULEN> initial) : values_(std::move(initial)) {}
    // False for an id the handle does not keep.
    bool get(SQLINTEGER attribute, SQLULEN& value) const;
    bool set(SQLINTEGER attribute, SQLULEN value);

private:
    std::map<SQLINTEGER, SQLULEN> values_;
};

class CKSodbcConnection;
class CKSodbcStatement;

// Environment handle.
class CKSodbcEnv : public HandleBase {
public:
    CKSodbcEnv();
    ~CKSodbcEnv() override;

    int32_t odbcVersion() const { return odbcVersion_; }
    void setOdbcVersion(int32_t v) { odbcVersion_ = v; }
    int32_t outputNts() const { return outputNts_; }
    void setOutputNts(int32_t v) { outputNts_ = v; }
    HandleMap<CKSodbcConnection>& connections() { return connections_; }

private:
    int32_t odbcVersion_ = SQL_OV_ODBC3;
    int32_t outputNts_ = 0;
    HandleMap<CKSodbcConnection> connections_;
};

class CKSQuorvaneEnv : public CKSodbcEnv {
public:
    CKSQuorvaneEnv();
    ~CKSQuorvaneEnv() override;
};

// Connection handle: attributes, its statements, and the connect operations
// that the product's connection class implements.
class CKSodbcConnection : public HandleBase {
public:
    explicit CKSodbcConnection(const std::shared_ptr<CKSodbcEnv>& environment);
    ~CKSodbcConnection() override;

    // Connection attributes kept as plain values (ODBC attribute id -> value).
    // Unknown ids answer false.
    bool getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const;
    bool setIntAttribute(SQLINTEGER attribute, SQLULEN value);

    HandleMap<CKSodbcStatement>& statements() { return statements_; }
    std::shared_ptr<CKSodbcEnv> environment() const { return environment_.lock(); }

    virtual std::wstring getCurrentCatalog() const = 0;
    virtual std::wstring getDataSourceName() const = 0;
    // The user the connection logged on as (SQL_USER_NAME).
    virtual std::wstring getUserName() const { return std::wstring(); }
    virtual bool isConnected() const = 0;

private:
    AttributeTable attributes_;
    std::weak_ptr<CKSodbcEnv> environment_;
    HandleMap<CKSodbcStatement> statements_;
};

// Descriptor kinds, in the order a statement builds them.
enum DescriptorKind : int16_t { DESC_ARD = 1, DESC_IRD = 2, DESC_APD = 3, DESC_IPD = 4 };

// One of the four implicit descriptors of a statement: header fields only
// (the driver keeps no descriptor records).
class Descriptor : public HandleBase {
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

// Statement handle with its attributes, four descriptors, bindings and
// result set. The statement engine's classes (odbc/QuorvaneStmt.h) derive
// from it and answer the block requests of the result set's cursor.
class CKSodbcStatement : public HandleBase, public ResultSetOwner {
public:
    explicit CKSodbcStatement(const std::shared_ptr<CKSodbcConnection>& connection);
    ~CKSodbcStatement() override;

    // Builds the four descriptors (needs the statement to be shared already).
    void createDescriptors();
    Descriptor* descriptor(DescriptorKind kind) const;

    // Plain statement attributes (ODBC id -> value); false for other ids.
    bool getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const;
    bool setIntAttribute(SQLINTEGER attribute, SQLULEN value);

    std::shared_ptr<CKSodbcConnection> connection() const { return connection_.lock(); }

    // ---- result and query text ----
    ResultSet& resultSet() { return resultSet_; }
    // 0 none, 1 table list, 2 column/key/type list, 3 query.
    int resultKind() const { return resultKind_; }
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
    }
    void clearPrepared()
    {
        preparedText_.clear();
        prepared_ = false;
    }
    // The row serial right after a prepared text was run to describe its
    // result (0: none): SQLExecute takes that result while it is untouched.
    uint64_t describedRunSerial() const { return describedRunSerial_; }
    void setDescribedRunSerial(uint64_t serial) { describedRunSerial_ = serial; }
    // Counts cursor steps, so that SQLGetData knows a new row has come.
    uint64_t rowSerial() const { return rowSerial_; }
    void nextRowSerial() { ++rowSerial_; }
    GetDataState& getDataState() { return getData_; }

    // ---- bindings ----
    const ColumnBinding& bindColumn(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER data, SQLLEN bufferLength,
                                    SQLLEN* lengthPtr);
    // SQLBindCol with a null data pointer unbinds the column.
    void unbindColumn(SQLUSMALLINT column);
    const ParameterBinding& bindParameter(const ParameterBinding& binding);
    const ColumnBinding* getColumnBinding(SQLUSMALLINT column) const;
    const std::map<SQLUSMALLINT, ParameterBinding>& parameterBindings() const { return parameters_; }
    bool hasBoundColumns() const { return !columns_.empty(); }
    void releaseColumnBindings();
    void releaseParameterBindings() { parameters_.clear(); }
    void releaseBindings();

    // ---- operations of the statement classes ----
    uint64_t getRowsPerFetch() override { return 50000; }
    uint64_t getMaxRows() override { return 0; }
    int ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch) override { return -1; }
    // The text taken for a date whose year is 0.
    virtual std::wstring getNullDate() const { return L"0000-00-00"; }

protected:
    // A new execution or a closed cursor: the engine forgets its paged query.
    virtual void resetQueryState() {}

private:
    AttributeTable attributes_;
    std::weak_ptr<CKSodbcConnection> connection_;
    std::shared_ptr<Descriptor> ard_, ird_, apd_, ipd_;
    ResultSet resultSet_{this};
    int resultKind_ = 0;
    std::wstring queryText_;
    bool hasQuery_ = false;
    bool prepared_ = false;
    std::wstring preparedText_;
    uint64_t rowSerial_ = 0;
    uint64_t describedRunSerial_ = 0;
    GetDataState getData_;
    std::map<SQLUSMALLINT, ColumnBinding> columns_;
    std::map<SQLUSMALLINT, ParameterBinding> parameters_;
};
