/*
 * Keeps one wait control per thread, installed in nested scopes, and sleeps in slices that poll it
 * for a cancel or a passed deadline.
 */
#include "core/WaitControl.h"

#include <algorithm>
#include <thread>

namespace
{
thread_local WaitControl* installed = nullptr;
} // namespace

bool WaitControl::shouldStop()
{
    // The flag goes first: a call that finds both records the cancel. Neither result is ever reset
    // here, so a stop lasts.
    if (cancel && cancel->load())
        cancelled = true;
    else if (deadline != std::chrono::steady_clock::time_point() && std::chrono::steady_clock::now() >= deadline)
        timedOut = true;
    return stopped();
}

WaitControl* currentWaitControl()
{
    return installed;
}

ScopedWaitControl::ScopedWaitControl(WaitControl& control) : previous_(installed)
{
    installed = &control;
}

ScopedWaitControl::~ScopedWaitControl()
{
    // Nested scopes must end in reverse order, on the thread that opened them.
    installed = previous_;
}

bool sleepUnlessStopped(std::chrono::milliseconds duration)
{
    WaitControl* control = installed;
    if (!control) {
        std::this_thread::sleep_for(duration);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (control->shouldStop())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return false;
        // Short slices let a cancel be noticed mid-sleep: 120 ms runs as about 50, 50 and 20.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
}
