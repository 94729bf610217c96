// A bound on the waits of the calling thread for locks other processes share
// (the lock files, the table mutexes of the shared segments, the named
// mutexes), and whether the session service may be started from it.
//
// A close that must end by a time of its own (the logoff of every session as
// the process exits) sets the bound for its thread: a lock another process
// holds is then waited for until that time at most, not for the lock's own
// 10-40 seconds, and the caller goes on as for any lock not had in time.
// Without a bound, the locks keep their own waits.
#pragma once
#include <chrono>

namespace lockwait
{

class ScopedBound
{
  public:
    // Waits of this thread end by until (an earlier bound already set stays
    // when it is sooner; time_point::max() sets none). startsService false: a shared segment that is
    // missing is not made by starting the session service.
    ScopedBound(std::chrono::steady_clock::time_point until, bool startsService);
    ~ScopedBound();
    ScopedBound(const ScopedBound&) = delete;
    ScopedBound& operator=(const ScopedBound&) = delete;

  private:
    bool hadBound_;
    std::chrono::steady_clock::time_point previous_;
    bool previousStarts_;
};

// The wait a lock may take on this thread: wait, or what is left of the
// bound when that is shorter (never below zero).
std::chrono::milliseconds within(std::chrono::milliseconds wait);

// Whether a missing shared segment may start the session service from this
// thread.
bool serviceStartAllowed();

// A lock whose holder is stopped (SIGSTOP, Ctrl-Z) is given up on after a
// moment, `usual`; a caller that has no way to do its work later sets a
// longer wait for its thread (a logoff: the use of a session it cannot give
// back keeps the session open). The bound above still applies.
class ScopedStoppedHolderWait
{
  public:
    explicit ScopedStoppedHolderWait(std::chrono::milliseconds wait);
    ~ScopedStoppedHolderWait();
    ScopedStoppedHolderWait(const ScopedStoppedHolderWait&) = delete;
    ScopedStoppedHolderWait& operator=(const ScopedStoppedHolderWait&) = delete;

  private:
    std::chrono::milliseconds previous_;
};

std::chrono::milliseconds stoppedHolderWait(std::chrono::milliseconds usual);

} // namespace lockwait
