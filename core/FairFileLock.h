// The exclusive flock(2) of a shared file, taken in the order its waiters
// came.
//
// flock has no queue and no timed form: waiters that look for the lock every
// few milliseconds lose it again and again to a process that lets it go and
// takes it back at once (one change after another), and on a loaded machine
// one of them waits past its bound. Here each waiter holds its place while it
// waits: a shared byte-range lock (an open file description lock, fcntl
// F_OFD_SETLK) of one byte far beyond the end of the same file, at an offset
// that grows with the time it came. A waiter tries for the flock only when no
// waiter that came before it still holds its place; a process that comes back
// for the lock queues behind those already waiting.
//
// - Nothing else is written or created: the places are locks of the file
//   itself, which the kernel drops with the descriptor, so a waiter that dies
//   (kill -9) leaves no place behind, and a holder that dies leaves the flock
//   free as before.
// - The exclusion itself is the flock of the whole file, as every program
//   that shares these files takes it (earlier versions, which look for it
//   without a place, still exclude and are excluded; they just do not queue).
// - Byte-range locks and flock locks are apart on Linux, and a shared lock
//   needs only read access: a lock file of another user that we may only read
//   still queues.
// - A waiter that came before but does not move (a stopped process) is passed
//   after half of the wait: the queue orders, it never blocks.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace fairlock
{

// A place in the queue: when the waiter came (the machine's monotonic clock,
// microseconds) with the low bits of its process id. Kept across a reopen of
// a file that was replaced meanwhile, so the waiter keeps its turn.
uint64_t newTicket();

// Takes the exclusive flock of fd, in turn behind the waiters that came
// before ticket, until deadline. 0 when taken; EWOULDBLOCK when the deadline
// passed; ESTALE as soon as stillCurrent (when given, asked between tries)
// says the path no longer names fd's file (it was replaced: the caller opens
// the new one and queues there with the same ticket, before the holder lets
// go of it); another errno when the file cannot be locked.
// A holder that marked itself (markHolder) and stays stopped (SIGSTOP,
// Ctrl-Z) for a moment is not waited for: EWOULDBLOCK then.
int lockInTurn(int fd, uint64_t ticket, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stillCurrent = std::function<bool()>());

// The holder of the flock says who it is: a shared byte-range lock of the
// byte at 1 + its pid (given back with the descriptor, or by unmarkHolder
// before the flock goes), which waiters read to tell a stopped holder.
void markHolder(int fd);
void unmarkHolder(int fd);

} // namespace fairlock
