// Note_fetch_wait: a paged query without rows yet is polled every 5 seconds
// on the caller's thread until the BI server time-out has passed. Clock and
// sleep are replaceable so that tests do not wait for real.
#pragma once
#include <cstdint>
#include <functional>

struct FetchWait {
    std::function<int64_t()> nowSeconds;
    std::function<void(int seconds)> sleepSeconds;
};
// Replaces the wait of every statement of the process; an empty member
// keeps the real one. Returns the previous wait.
FetchWait setFetchWait(FetchWait wait);

// The wait's clock and sleep (the real ones unless replaced).
int64_t fetchWaitNowSeconds();
void fetchWaitSleepSeconds(int seconds);
