// Named mutexes shared by every process on the machine ("KS_CACHE_MUTEX",
// "KS_VECTOR_MUTEX", "KS_CLI_MUTEX"), kept in the segment "quorvane_shared".
//
// Like a Windows named mutex, a holder that dies does not block the next
// locker (the mutex is robust), and a hold belongs to one thread: unlock()
// releases only a hold this object took on the calling thread. When the
// sessions folder is not this user's own the segment is never opened there:
// the mutex is then this process's alone (core/ProcessNamedLock.h).
#pragma once
#include "core/KSSharedMemory.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

class KSSharedMutex2
{
  public:
    // Stores the names only; the segment is opened by the first lock or unlock.
    explicit KSSharedMutex2(const std::string& lockName);
    // Ends this object's own hold, if the destroying thread still has it.
    ~KSSharedMutex2();
    KSSharedMutex2(const KSSharedMutex2&) = delete;
    KSSharedMutex2& operator=(const KSSharedMutex2&) = delete;

    // Waits up to waitTimeout() without spinning; true when the mutex was taken.
    bool lock();
    // Waits up to `wait` (a slice of a longer wait its caller can stop).
    [[nodiscard]] bool lockWithin(std::chrono::milliseconds wait);
    // True when this object's hold on the calling thread was released.
    bool unlock();
    // Whether this object holds the mutex on the calling thread.
    bool heldByThisThread() const;

    const std::string& name() const { return name_; }

    // Process-wide wait of lock(): 40 seconds unless a test shortens it.
    static void setWaitTimeout(std::chrono::milliseconds wait);
    static std::chrono::milliseconds waitTimeout();

  private:
    std::string name_;
    KSSharedMemory memory_;
    mutable std::mutex stateMutex_;
    std::thread::id holder_;
    // The hold is of this process's own lock (the folder was refused).
    bool processLocal_ = false;
};
