/*
 * Keeps per-thread limits on lock waits in thread_local values, which the scoped objects change
 * and their destructors put back; the free functions apply them to the wait a caller passes.
 * Scopes must end in reverse order on the thread that made them, or an outdated value is restored.
 */
#include "core/LockWaitBound.h"

#include <algorithm>

namespace lockwait
{
namespace
{
thread_local bool g_bounded = false;
thread_local std::chrono::steady_clock::time_point g_until;
thread_local bool g_startsService = true;
thread_local std::chrono::milliseconds g_stoppedHolderWait{0}; // 0: the lock's usual wait
} // namespace

ScopedBound::ScopedBound(std::chrono::steady_clock::time_point until, bool startsService)
    : hadBound_(g_bounded), previous_(g_until), previousStarts_(g_startsService)
{
    // time_point::max() sets no bound, only the service rule.
    if (until != std::chrono::steady_clock::time_point::max()) {
        g_until = g_bounded ? std::min(g_until, until) : until;
        g_bounded = true;
    }
    // Once an outer scope has refused the start, an inner one cannot allow it again.
    g_startsService = g_startsService && startsService;
}

ScopedBound::~ScopedBound()
{
    g_bounded = hadBound_;
    g_until = previous_;
    g_startsService = previousStarts_;
}

std::chrono::milliseconds within(std::chrono::milliseconds wait)
{
    if (!g_bounded)
        return wait;
    // With 3 s left a 10 s wait becomes 3 s; past the bound, left is negative and the result is 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_until - std::chrono::steady_clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(wait, left));
}

bool serviceStartAllowed()
{
    return g_startsService;
}

ScopedStoppedHolderWait::ScopedStoppedHolderWait(std::chrono::milliseconds wait) : previous_(g_stoppedHolderWait)
{
    g_stoppedHolderWait = std::max(g_stoppedHolderWait, wait);
}

ScopedStoppedHolderWait::~ScopedStoppedHolderWait()
{
    g_stoppedHolderWait = previous_;
}

std::chrono::milliseconds stoppedHolderWait(std::chrono::milliseconds usual)
{
    return std::max(usual, g_stoppedHolderWait);
}

} // namespace lockwait
