// Thin operating-system layer: everything that differs between the system the
// driver was designed on and Linux lives behind these calls.
#pragma once
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace ksplatform
{

// All texts here are UTF-8 (the system's own encoding); core converts.

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// Environment lookup with the data-folder default: "ALLUSERSPROFILE" answers
// "/var/lib" when the process environment does not set it.
std::string getEnvOrDefault(const std::string& name);

// Absolute path of the shared object or executable that holds the address.
std::string getModulePath(const void* addressInModule);

// Absolute path of the running executable (/proc/self/exe).
std::string getExecutablePath();

// Image base name of a process (from /proc/<pid>/exe, else /proc/<pid>/comm);
// empty when the process cannot be read.
std::string getProcessBaseName(long pid);

// Parent process id of a process; -1 when unknown.
long getParentPid(long pid);

// True when a process with that id runs (whether or not we may inspect it).
bool processExists(long pid);

// Image base name of the running process.
std::string getOwnProcessName();

// The counterpart of "not a workstation edition": true unless the machine
// offers a graphical desktop login (a display manager or installed desktop
// sessions).
bool isServerSystem();
// The same answer for the system whose root folder is root ("" for "/").
bool isServerSystem(const std::string& root);

long currentProcessId();
unsigned long currentThreadId();

// The debugger channel: syslog at debug priority when enabled by
// QUORVANE_DEBUG_SYSLOG=1, otherwise nothing. Never the host's stdout/stderr.
void debuggerOutputA(const std::string& text);
// Replaces where debugger lines go (null restores the default channel);
// returns the previous sink. Lets tests read what reached the debugger.
using DebuggerSink = void (*)(const std::string& text);
DebuggerSink setDebuggerSink(DebuggerSink sink);

// ---- Shared files and folders ----
// "Grant the local group Users full control" on this system: owner and group
// read/write (folders also search and setgid), group "quorvane" when that group
// exists, never writable by others. Symbolic links are never followed.

// Applies the grant to an existing file or folder. 0, or the errno value
// (ELOOP for a symbolic link).
int grantGroupAccess(const std::string& path);

// Creates one folder (mode 0770 before the umask). 0, or the errno value
// (EEXIST when something exists there).
int makeDirectory(const std::string& path);

// Outcome of openOutputFile.
struct OpenFileResult {
    int error = 0;        // 0 when the stream is open, else an errno value
    bool created = false; // the file did not exist and was created here
};

// Opens stream on the regular file at path with mode (plus out), creating it
// (0660 before the umask) when missing. A final symbolic link, a FIFO, a
// device or a folder is refused, and nothing ever blocks on the open. A file
// found writable by others loses that bit when we own it.
OpenFileResult openOutputFile(const std::string& path, std::ofstream& stream, std::ios::openmode mode);

// Files whose content may steer the driver (test replay files): a regular
// file, not reached through a final symbolic link, owned by the effective user
// or root, and writable by neither group nor others. 0 when the file passes,
// ENOENT when it is missing, EPERM when it fails the test, else the errno.
int checkOwnerOnlyFile(const std::string& path);
// The same test on the opened file, then its whole content.
int readOwnerOnlyFile(const std::string& path, std::string& content);

} // namespace ksplatform
