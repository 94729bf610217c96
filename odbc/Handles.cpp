// The registry of issued handles, the handle base and the attribute table.
#include "odbc/HandleBase.h"

#include "core/TraceLog.h"

#include <unordered_map>

namespace
{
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

namespace handles_detail
{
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
