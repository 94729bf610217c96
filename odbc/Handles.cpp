#include "odbc/Handles.h"

#include "core/TraceLog.h"

#include <unordered_map>

namespace {
struct Registry {
    std::mutex mutex;
    std::unordered_map<const void*, std::weak_ptr<HandleBase>> handles;
};
Registry& registry()
{
    // Deliberately leaked: handles still open at process exit are destroyed
    // by the library's teardown, which may run after other static objects.
    static Registry* r = new Registry();
    return *r;
}
} // namespace

namespace handles_detail {
void registerHandle(const std::shared_ptr<HandleBase>& handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.handles[handle.get()] = handle;
}
} // namespace handles_detail

std::shared_ptr<HandleBase> findHandle(const void* handle, SQLSMALLINT handleType)
{
    if (!handle)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(handle);
    if (it == r.handles.end())
        return nullptr;
    auto strong = it->second.lock();
    if (!strong || strong->handleType() != handleType)
        return nullptr;
    return strong;
}

size_t registeredHandleCount()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.handles.size();
}

HandleBase::HandleBase(SQLSMALLINT handleType) : handleType_(handleType) {}

HandleBase::~HandleBase()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handles.find(this);
    // Only our own entry: the weak reference of a dying object has expired.
    if (it != r.handles.end() && it->second.expired())
        r.handles.erase(it);
}

// ---- environment ----

CKSodbcEnv::CKSodbcEnv() : HandleBase(SQL_HANDLE_ENV) {}

CKSodbcEnv::~CKSodbcEnv() { connections_.clear(); }

CKSQuorvaneEnv::CKSQuorvaneEnv() { KSLOGF(TL_FUNC, "CKSQuorvaneEnv::CKSQuorvaneEnv", L"%p", this); }

CKSQuorvaneEnv::~CKSQuorvaneEnv() { KSLOGF(TL_FUNC, "CKSQuorvaneEnv::~CKSQuorvaneEnv", L"%p", this); }

// ---- connection ----

bool AttributeTable::get(SQLINTEGER attribute, SQLULEN& value) const
{
    auto it = values_.find(attribute);
    if (it == values_.end())
        return false;
    value = it->second;
    return true;
}

bool AttributeTable::set(SQLINTEGER attribute, SQLULEN value)
{
    auto it = values_.find(attribute);
    if (it == values_.end())
        return false;
    it->second = value;
    return true;
}

CKSodbcConnection::CKSodbcConnection(const std::shared_ptr<CKSodbcEnv>& environment)
    : HandleBase(SQL_HANDLE_DBC),
      attributes_({
        {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_ONLY},
        {SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF},
        {SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON},
        {SQL_ATTR_CONNECTION_TIMEOUT, 0},
        {SQL_ATTR_LOGIN_TIMEOUT, 0},
        {SQL_ATTR_METADATA_ID, 1},
        {SQL_ATTR_ODBC_CURSORS, SQL_CUR_USE_DRIVER},
        {SQL_ATTR_QUIET_MODE, 0},
        {SQL_ATTR_TXN_ISOLATION, 0},
        {SQL_ATTR_MAX_ROWS, 0},
        {SQL_ATTR_QUERY_TIMEOUT, 0},
      }),
      environment_(environment)
{
}

CKSodbcConnection::~CKSodbcConnection() { statements_.clear(); }

bool CKSodbcConnection::getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const
{
    return attributes_.get(attribute, value);
}

bool CKSodbcConnection::setIntAttribute(SQLINTEGER attribute, SQLULEN value)
{
    // Login and connection time-outs are fixed by the BI client's settings.
    if (attribute == SQL_ATTR_LOGIN_TIMEOUT || attribute == SQL_ATTR_CONNECTION_TIMEOUT)
        return true;
    return attributes_.set(attribute, value);
}

// ---- descriptors and statements ----

Descriptor::Descriptor(DescriptorKind kind, CKSodbcStatement* owner) : HandleBase(SQL_HANDLE_DESC), kind_(kind), owner_(owner) {}

CKSodbcStatement::CKSodbcStatement(const std::shared_ptr<CKSodbcConnection>& connection)
    : HandleBase(SQL_HANDLE_STMT),
      attributes_({
        {SQL_ATTR_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF},
        {SQL_ATTR_CONCURRENCY, SQL_CONCUR_READ_ONLY},
        {SQL_ATTR_CURSOR_SCROLLABLE, SQL_NONSCROLLABLE},
        {SQL_ATTR_CURSOR_SENSITIVITY, SQL_UNSPECIFIED},
        {SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY},
        {SQL_ATTR_ENABLE_AUTO_IPD, SQL_FALSE},
        {SQL_ATTR_KEYSET_SIZE, 0},
        {SQL_ATTR_METADATA_ID, 1},
        {SQL_ATTR_NOSCAN, SQL_NOSCAN_OFF},
        {SQL_ATTR_QUERY_TIMEOUT, 0},
        {SQL_ATTR_RETRIEVE_DATA, SQL_RD_ON},
      }),
      connection_(connection)
{
}

CKSodbcStatement::~CKSodbcStatement() { KSLOGF(TL_FUNC, "CKSodbcStatement::~CKSodbcStatement", L"%p", this); }

void CKSodbcStatement::createDescriptors()
{
    ard_ = makeHandle<Descriptor>(DESC_ARD, this);
    ird_ = makeHandle<Descriptor>(DESC_IRD, this);
    apd_ = makeHandle<Descriptor>(DESC_APD, this);
    ipd_ = makeHandle<Descriptor>(DESC_IPD, this);
}

Descriptor* CKSodbcStatement::descriptor(DescriptorKind kind) const
{
    switch (kind) {
    case DESC_ARD: return ard_.get();
    case DESC_IRD: return ird_.get();
    case DESC_APD: return apd_.get();
    case DESC_IPD: return ipd_.get();
    }
    return nullptr;
}

bool CKSodbcStatement::getIntAttribute(SQLINTEGER attribute, SQLULEN& value) const
{
    return attributes_.get(attribute, value);
}

bool CKSodbcStatement::setIntAttribute(SQLINTEGER attribute, SQLULEN value) { return attributes_.set(attribute, value); }
