// The files the system shares with its group (settings, lock files, status
// files, shared segments): one mode and one way to open them.
#pragma once
#include <sys/types.h>

#include <string>

namespace ksplatform
{

// Owner and group read/write, nothing for others (before the umask; the
// group grant of grantGroupAccess sets it whatever the umask).
constexpr mode_t kSharedFileMode = 0660;

// open(2) of a shared file with the given access flags (O_RDONLY, O_WRONLY,
// O_RDWR, plus O_EXCL, O_NONBLOCK and the like): created with
// kSharedFileMode when missing, a final symbolic link never followed, closed
// on exec. The descriptor, or -1 with errno.
int openSharedFile(const std::string& path, int flags);

} // namespace ksplatform
