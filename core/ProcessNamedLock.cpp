#include "core/ProcessNamedLock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace processlock
{
namespace
{

struct Locks {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string> held;
};

// Built on first use and never destroyed: locks are taken while static
// objects of other files are built and torn down.
Locks& locks()
{
    static Locks* const all = new Locks;
    return *all;
}

} // namespace

bool lock(const std::string& name, std::chrono::steady_clock::time_point deadline)
{
    Locks& all = locks();
    std::unique_lock<std::mutex> guard(all.mutex);
    if (!all.released.wait_until(guard, deadline, [&] { return all.held.count(name) == 0; }))
        return false;
    all.held.insert(name);
    return true;
}

void unlock(const std::string& name)
{
    Locks& all = locks();
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        all.held.erase(name);
    }
    all.released.notify_all();
}

} // namespace processlock
