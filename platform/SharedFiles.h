// The files one user's processes share among themselves (lock files, the
// service's pid file, shared segments, logs): one mode and one way to open
// them. They live in that user's own folder (platform/Platform.h).
#pragma once
#include <sys/types.h>

#include <string>

namespace ksplatform
{

// Owner read/write, nothing for anyone else.
constexpr mode_t kSharedFileMode = 0600;
// The installation's settings files: written by root, read by every user.
constexpr mode_t kSettingsFileMode = 0644;

// open(2) of a shared file with the given access flags (O_RDONLY, O_WRONLY,
// O_RDWR, plus O_EXCL, O_NONBLOCK and the like): created with
// kSharedFileMode when missing, a final symbolic link never followed, closed
// on exec. The descriptor, or -1 with errno.
int openSharedFile(const std::string& path, int flags);

} // namespace ksplatform
