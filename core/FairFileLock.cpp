#include "core/FairFileLock.h"

#include "core/LockWaitBound.h"
#include "platform/Platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace fairlock
{
namespace
{

// Places lie from 2^52 on: far beyond the end of any file these locks guard,
// and a place number (about 2^51 after a year of uptime) fits after it.
constexpr off_t kQueueStart = off_t(1) << 52;
constexpr uint64_t kPidBits = 6;

struct flock placeRange(short type, off_t start, off_t length)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// Whether another waiter (another open file description, in this process or
// another) holds a place in [first, last).
bool someoneAhead(int fd, uint64_t first, uint64_t last)
{
    if (last <= first)
        return false;
    struct flock probe = placeRange(F_WRLCK, kQueueStart + static_cast<off_t>(first), static_cast<off_t>(last - first));
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return false; // no queue on this file: the flock alone decides
    return probe.l_type != F_UNLCK;
}

constexpr off_t kHolderBase = 1;
// Every waiter also holds the byte at kWaiterBase + its pid while it waits,
// so that a waiter ahead that is stopped (SIGSTOP, Ctrl-Z) can be told: the
// queue then no longer orders anybody behind it.
constexpr off_t kWaiterBase = off_t(1) << 40;
constexpr auto kStoppedHolderBound = std::chrono::milliseconds(1500);

// The pid the holder of the flock marked, or 0.
pid_t markedHolder(int fd)
{
    struct flock probe = placeRange(F_WRLCK, kHolderBase, kWaiterBase - kHolderBase);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_start < kHolderBase)
        return 0;
    return static_cast<pid_t>(probe.l_start - kHolderBase);
}

// Whether one of the waiters is stopped now.
bool aWaiterIsStopped(int fd)
{
    off_t from = kWaiterBase;
    for (int looked = 0; looked < 256; ++looked) {
        struct flock probe = placeRange(F_WRLCK, from, kQueueStart - from);
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_start < from)
            return false;
        const char state = ksplatform::processState(static_cast<long>(probe.l_start - kWaiterBase));
        if (state == 'T' || state == 't')
            return true;
        from = probe.l_start + 1;
    }
    return false;
}

} // namespace

void markHolder(int fd)
{
    struct flock mark = placeRange(F_RDLCK, kHolderBase + ::getpid(), 1);
    (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

void unmarkHolder(int fd)
{
    struct flock mark = placeRange(F_UNLCK, kHolderBase + ::getpid(), 1);
    (void)::fcntl(fd, F_OFD_SETLK, &mark);
}

uint64_t newTicket()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    return (micros << kPidBits) | (static_cast<uint64_t>(::getpid()) & ((1u << kPidBits) - 1));
}

int lockInTurn(int fd, uint64_t ticket, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stillCurrent)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    // After half of the wait the queue no longer holds this waiter back: one
    // ahead of it that does not move (stopped) costs it no more than that.
    const auto passAt = start + (deadline > start ? (deadline - start) / 2 : clock::duration::zero());
    struct flock place = placeRange(F_RDLCK, kQueueStart + static_cast<off_t>(ticket), 1);
    const bool queued = ::fcntl(fd, F_OFD_SETLK, &place) == 0;
    struct flock waiter = placeRange(F_RDLCK, kWaiterBase + ::getpid(), 1);
    (void)::fcntl(fd, F_OFD_SETLK, &waiter);
    clock::time_point waiterStoppedSince;
    // A waiter of its own age or older that stopped long ago is not waited for
    // either: only places of the last minute count.
    const uint64_t window = uint64_t(60) * 1000000u << kPidBits;
    const uint64_t oldest = ticket > window ? ticket - window : 0;
    auto pause = std::chrono::microseconds(500);
    int result = 0;
    pid_t stopped = 0;
    clock::time_point stoppedSince;
    for (;;) {
        const auto now = clock::now();
        // A stopped waiter ahead would hold everybody behind it until half of
        // their wait: after a moment the queue no longer orders.
        bool passing = false;
        if (queued && now < passAt && aWaiterIsStopped(fd)) {
            if (waiterStoppedSince == clock::time_point())
                waiterStoppedSince = now;
            passing = now - waiterStoppedSince >= kStoppedHolderBound;
        } else {
            waiterStoppedSince = clock::time_point();
        }
        if (!queued || passing || now >= passAt || !someoneAhead(fd, oldest, ticket)) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                result = errno;
                break;
            }
        }
        // A holder that is stopped answers nobody: waited for a moment only.
        const pid_t holder = markedHolder(fd);
        const char state = holder > 0 ? ksplatform::processState(holder) : 0;
        if (state == 'T' || state == 't') {
            if (stopped != holder) {
                stopped = holder;
                stoppedSince = now;
            } else if (now - stoppedSince >= lockwait::stoppedHolderWait(kStoppedHolderBound)) {
                result = EWOULDBLOCK;
                break;
            }
        } else {
            stopped = 0;
        }
        if (now >= deadline) {
            result = EWOULDBLOCK;
            break;
        }
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(4000));
        if (stillCurrent && !stillCurrent()) {
            result = ESTALE;
            break;
        }
    }
    waiter.l_type = F_UNLCK;
    (void)::fcntl(fd, F_OFD_SETLK, &waiter);
    if (queued) {
        place.l_type = F_UNLCK;
        (void)::fcntl(fd, F_OFD_SETLK, &place);
    }
    return result;
}

} // namespace fairlock
