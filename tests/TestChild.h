// A forked child of a test that never outlives the test: when the test
// process ends (killed by ctest's timeout, a signal, a failed assertion that
// returns early), the kernel ends the child too. A child that loops (a
// writer beside the code under test, a lock holder) would otherwise go on
// for ever and disturb every later run.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testchild
{

// fork(), with the child bound to end with the calling process. Call it from
// the thread that lives as long as the child (the death signal follows the
// thread that forked).
inline pid_t forkBound()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone before the line above: nothing would
        // send the signal then.
        if (::getppid() != parent)
            ::_exit(121);
    }
    return pid;
}

// Waits for the child to end within the limit: its exit status, or -1 when
// it was ended by a signal or did not end in time (it is killed then).
inline int waitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace testchild
