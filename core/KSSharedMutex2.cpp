#include "core/KSSharedMutex2.h"

#include "core/FileHelpers.h"
#include "core/LockWaitBound.h"
#include "core/ProcessNamedLock.h"

#include "core/TraceLog.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace
{

std::atomic<long long> g_waitMs{40000};

const char* const kSegmentName = "quorvane_shared";

} // namespace

void KSSharedMutex2::setWaitTimeout(std::chrono::milliseconds wait)
{
    g_waitMs = wait.count();
}

std::chrono::milliseconds KSSharedMutex2::waitTimeout()
{
    return std::chrono::milliseconds(g_waitMs.load());
}

KSSharedMutex2::KSSharedMutex2(const std::string& lockName) : name_(lockName), memory_(kSegmentName) {}

KSSharedMutex2::~KSSharedMutex2()
{
    if (heldByThisThread())
        unlock();
}

bool KSSharedMutex2::heldByThisThread() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return holder_ == std::this_thread::get_id();
}

bool KSSharedMutex2::lock()
{
    return lockWithin(waitTimeout());
}

bool KSSharedMutex2::lockWithin(std::chrono::milliseconds wait)
{
    const std::string& segment = memory_.name();
    if (!memory_.isOpen() && !sharedDirProblem().empty()) {
        // Another user's sessions folder: no segment there, no wait on a
        // mutex another user could hold; the threads of this process take turns.
        if (heldByThisThread())
            return true;
        if (!processlock::lock(segment + name_, std::chrono::steady_clock::now() + lockwait::within(wait))) {
            KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "Lock failed with timeout");
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            holder_ = std::this_thread::get_id();
            processLocal_ = true;
        }
        KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "Lock successful");
        return true;
    }
    KSInterprocessMutex* object = memory_.GetAllocPtr(name_);
    if (!object) {
        KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "lock failed");
        return false;
    }
    if (heldByThisThread())
        return true;

    // A blocking wait with a deadline in universal time: the thread sleeps in
    // the kernel until the holder releases or the time is up.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // Within the bound its thread set (a close that must end by its own time).
    const long long bounded = lockwait::within(wait).count();
    const long long waitMs = bounded > 0 ? bounded : 0;
    deadline.tv_sec += static_cast<time_t>(waitMs / 1000);
    deadline.tv_nsec += static_cast<long>((waitMs % 1000) * 1000000);
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc = pthread_mutex_timedlock(&object->mutex, &deadline);
    if (rc == EOWNERDEAD) {
        // The previous holder ended without releasing: the mutex is ours, and
        // what it guards is re-read from the files by every user anyway.
        KSLOG(TL_WARN, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "previous holder ended without unlock");
        rc = pthread_mutex_consistent(&object->mutex);
    }
    if (rc == 0) {
        {
            std::lock_guard<std::mutex> guard(stateMutex_);
            holder_ = std::this_thread::get_id();
        }
        KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "Lock successful");
        return true;
    }
    if (rc == ETIMEDOUT)
        KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "Lock failed with timeout");
    else
        KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "lock failed");
    return false;
}

bool KSSharedMutex2::unlock()
{
    const std::string& segment = memory_.name();
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (processLocal_ && holder_ == std::this_thread::get_id()) {
            holder_ = std::thread::id();
            processLocal_ = false;
            processlock::unlock(segment + name_);
            KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_, "Unlock successful");
            return true;
        }
    }
    KSInterprocessMutex* object = memory_.GetAllocPtr(name_);
    bool released = false;
    if (object) {
        std::lock_guard<std::mutex> guard(stateMutex_);
        // Only a hold this object took on this thread is ended; the holder
        // mark is cleared before the release so the next holder's mark stands.
        if (holder_ == std::this_thread::get_id()) {
            holder_ = std::thread::id();
            released = pthread_mutex_unlock(&object->mutex) == 0;
        }
    }
    KSLOG(TL_INFO3, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, name_,
          released ? "Unlock successful" : "Unlock failed");
    return released;
}
