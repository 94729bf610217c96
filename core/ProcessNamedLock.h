// A named lock of this process alone: what a lock file or a named mutex
// falls back to when the sessions folder is not this user's own (another
// user's, or one others may change). Nothing is opened in such a folder, and
// no process of another user can hold a connect back; the threads of this
// process still take turns, as two objects of the same name do elsewhere.
#pragma once
#include <chrono>
#include <string>

namespace processlock
{

// Takes the lock of this name by the deadline; false when it was still held.
bool lock(const std::string& name, std::chrono::steady_clock::time_point deadline);
// Lets go of a hold that lock() gave.
void unlock(const std::string& name);

} // namespace processlock
