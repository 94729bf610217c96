// The base of every handle class, the registry of issued handles and the
// parent's map of its children.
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
#include "odbc/DiagRecord.h"

#include <sql.h>
#include <sqlext.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class HandleBase : public std::enable_shared_from_this<HandleBase>
{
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
template <class T, class... A> std::shared_ptr<T> makeHandle(A&&... args);

// The live object behind a handle value of the given type, or null when the
// value was not issued by this driver (or the object is gone).
std::shared_ptr<HandleBase> findHandle(const void* handle, SQLSMALLINT handleType);
// Number of registered handles (tests and teardown checks).
size_t registeredHandleCount();

// The value handed to the Driver Manager for a handle object.
inline void* toHandle(HandleBase* object)
{
    return object;
}

namespace handles_detail
{
void registerHandle(const std::shared_ptr<HandleBase>& handle);
}

template <class T, class... A> std::shared_ptr<T> makeHandle(A&&... args)
{
    auto handle = std::make_shared<T>(std::forward<A>(args)...);
    handles_detail::registerHandle(handle);
    return handle;
}

// An ordered handle map with its own lock (Note_handle_locks).
template <class Child> class HandleMap
{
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
class AttributeTable
{
  public:
    explicit AttributeTable(std::map<SQLINTEGER, SQLULEN> initial) : values_(std::move(initial)) {}
    // False for an id the handle does not keep.
    bool get(SQLINTEGER attribute, SQLULEN& value) const;
    bool set(SQLINTEGER attribute, SQLULEN value);

  private:
    std::map<SQLINTEGER, SQLULEN> values_;
};
