#include "core/ProcessNamedLock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <pthread.h>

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
// objects of other files are built and torn down. A child forked while a
// thread of its parent held one of the locks (or was inside the table) gets
// a table of its own with nothing held: the threads that held them do not
// exist in it, and would never let go.
std::atomic<Locks*> g_locks{nullptr};

void beforeFork()
{
    g_locks.load()->mutex.lock();
}

void afterForkInParent()
{
    g_locks.load()->mutex.unlock();
}

void afterForkInChild()
{
    g_locks.store(new Locks); // the parent's table stays as it was, unused
}

Locks& locks()
{
    static const bool made = [] {
        g_locks.store(new Locks);
        ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
        return true;
    }();
    (void)made;
    return *g_locks.load();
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
