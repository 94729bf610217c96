// The clock and sleep of the fetch wait (Note_fetch_wait).
#include "odbc/FetchWait.h"

#include "ksobiee/WaitControl.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace
{
std::mutex& fetchWaitMutex()
{
    static std::mutex m;
    return m;
}

// Callers hold fetchWaitMutex() while they use the reference. Both members start empty, which
// selects the real clock and sleep.
FetchWait& currentFetchWait()
{
    static FetchWait wait;
    return wait;
}

} // namespace

FetchWait setFetchWait(FetchWait wait)
{
    std::lock_guard<std::mutex> lock(fetchWaitMutex());
    FetchWait previous = currentFetchWait();
    currentFetchWait() = std::move(wait);
    return previous;
}

int64_t fetchWaitNowSeconds()
{
    std::function<int64_t()> f;
    {
        // Only the copy is made under the lock; the call comes after it, so a replacement may
        // itself call setFetchWait without deadlock.
        std::lock_guard<std::mutex> lock(fetchWaitMutex());
        f = currentFetchWait().nowSeconds;
    }
    if (f)
        return f();
    // Steady time is unaffected by changes to the system clock; only differences between readings
    // mean anything.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void fetchWaitSleepSeconds(int seconds)
{
    std::function<void(int)> f;
    {
        // Copied out so that a long sleep does not block other threads' waits.
        std::lock_guard<std::mutex> lock(fetchWaitMutex());
        f = currentFetchWait().sleepSeconds;
    }
    if (f)
        f(seconds);
    else
        sleepUnlessStopped(std::chrono::seconds(seconds)); // a cancel or time-out ends it early
}
