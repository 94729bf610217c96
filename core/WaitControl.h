// Note_wait_control: a request to the BI server is waited for on the
// caller's thread. A statement bounds that wait (its query time-out) and lets
// another thread stop it (SQLCancel) by installing a wait control on its
// thread for the time of the request; the HTTP transport and the page polling
// look at it while they wait; so does the sign-on client of a connect, whose
// flow counts against the login time-out. What the server still runs is left
// to it.
#pragma once
#include <atomic>
#include <chrono>

struct WaitControl {
    const std::atomic<bool>* cancel = nullptr;      // set from another thread: stop waiting
    std::chrono::steady_clock::time_point deadline; // the epoch: no deadline
    bool cancelled = false;                         // the wait was stopped by the cancel flag
    bool timedOut = false;                          // the wait was stopped by the deadline
    const char* limit = nullptr;                    // what set the deadline, for messages ("the query time-out")

    // True (recording why) when the wait is to stop now.
    bool shouldStop();
    bool stopped() const { return cancelled || timedOut; }
};

// The control of the calling thread's request, or null.
WaitControl* currentWaitControl();

// Installs a control on the calling thread for its lifetime.
class ScopedWaitControl
{
  public:
    explicit ScopedWaitControl(WaitControl& control);
    ~ScopedWaitControl();
    ScopedWaitControl(const ScopedWaitControl&) = delete;
    ScopedWaitControl& operator=(const ScopedWaitControl&) = delete;

  private:
    WaitControl* previous_;
};

// Sleeps for up to `duration`, returning early (true) when the calling
// thread's wait control says stop.
bool sleepUnlessStopped(std::chrono::milliseconds duration);
