// Thin operating-system layer: everything that differs between the system the
// driver was designed on and Linux lives behind these calls.
#pragma once
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <sys/types.h>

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

// When a process started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat); 0 when it cannot be read. With the id it names one
// process: an id used again later has another start time.
uint64_t processStartTime(long pid);
// The process's state letter from /proc/<pid>/stat ('R', 'S', 'D', 'T' stopped,
// 't' stopped by a tracer, 'Z' zombie, 'X' dead...), with its start time
// (see processStartTime); 0 when there is no such process.
char processState(long pid, uint64_t* startTime = nullptr);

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

// ---- Folders ----
// Two folders, never one shared by every user of the machine:
//  - the installation folder <ALLUSERSPROFILE>/Kestrova/Quorvane (default
//    /var/lib/...) holds the installation's settings: root's, readable by all;
//  - each user's own folder holds what that user's processes share among
//    themselves (logs, sessions with the segments, the lock files and the
//    service's pid file, cache, report answers, QA output), mode 0700:
//    root's is the installation folder itself, anyone else's is
//    $XDG_STATE_HOME/Kestrova/Quorvane (default ~/.local/state/...).
//    A user who owns the folder ALLUSERSPROFILE names (a test's temporary
//    folder) keeps both in the installation folder.
// These give the base folders; the maker and product names are core's.

// The base of the installation folder: "ALLUSERSPROFILE" (getEnvOrDefault).
std::string installationBase();
// The base of this user's own folder (rule above); under "/nonexistent" when
// no home folder is known (nothing can be made there).
std::string userStateBase();

// ---- Files and folders of one user ----
// What the system once granted the local group "Users" is here the owner's
// alone: files 0600, folders 0700. Symbolic links are never followed.

// Removes group and other access from an existing file or folder owned by
// the effective user (the installation's public folders keep read and search
// for others: publicFolder). A path owned by someone else is left as it is:
// EPERM (0 for a public folder, which others may own and only read). 0, or
// the errno value (ELOOP for a symbolic link).
int restrictToOwner(const std::string& path, bool publicFolder = false);

// Why the folder may not hold what only this user's processes may read or
// change (session ids, cookies), as ssh judges its own folder: the folder
// must be the effective user's, a real folder (no symbolic link) open to
// nobody else (no group or other access), and every folder above it owned by
// root or the user and writable by nobody else unless sticky (so nobody else
// can put another folder in its place). Each level is opened without
// following links and judged on what was opened. Empty when it may be used.
std::string privateFolderProblem(const std::string& path);

// Why the folder may not be (or become) this user's own folder: judged as
// privateFolderProblem, except that the folder itself may be read and
// searched by others, and changed by the user's own group only (an older
// layout's mode, made owner-only by the caller), and, with mayBeMissing,
// levels missing at its end (or a file in a level's place, whose making then
// fails) are no problem (the deepest folder there is judged as a folder above
// it: this user makes the rest). Empty when it may.
std::string ownFolderPlaceProblem(const std::string& path, bool mayBeMissing);

// Why an opened file may not hold this user's secrets: not a regular file,
// owned by another user, or open to the group or others. Empty when fine.
std::string privateFileProblem(int fd);

// Creates one folder with exactly mode (whatever the umask). 0, or the errno
// value (EEXIST when something exists there).
int makeDirectory(const std::string& path, mode_t mode = 0700);

// Outcome of openOutputFile.
struct OpenFileResult {
    int error = 0;        // 0 when the stream is open, else an errno value
    bool created = false; // the file did not exist and was created here
    uint64_t device = 0;  // identity of the file opened (its st_dev and st_ino):
    uint64_t inode = 0;   // tells whether the path still names it later
};

// Opens stream on the regular file at path with mode (plus out), creating it
// (0600) when missing. A final symbolic link, a FIFO, a device or a folder
// is refused, and nothing ever blocks on the open. A file we own that others
// could write loses that bit.
OpenFileResult openOutputFile(const std::string& path, std::ofstream& stream, std::ios::openmode mode);

// Files whose content may steer the driver (test replay files): a regular
// file, not reached through a final symbolic link, owned by the effective user
// or root, and writable by neither group nor others. 0 when the file passes,
// ENOENT when it is missing, EPERM when it fails the test, else the errno.
int checkOwnerOnlyFile(const std::string& path);
// The same test on the opened file, then its whole content.
int readOwnerOnlyFile(const std::string& path, std::string& content);
// The same, for a file that may hold at most maxBytes: a larger one (by its
// size before the read, or found larger while read) gives EFBIG, and no more
// than maxBytes + 1 bytes are ever read or held.
int readOwnerOnlyFile(const std::string& path, std::string& content, uint64_t maxBytes);

} // namespace ksplatform
