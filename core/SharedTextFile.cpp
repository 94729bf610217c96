#include "core/SharedTextFile.h"

#include "core/FairFileLock.h"
#include "core/TextHelpers.h"
#include "core/kssync_shared_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

std::string errnoText(int code)
{
    return std::strerror(code);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::string& out)
{
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool namesFile(const std::string& target, int fd)
{
    struct stat held = {}, named = {};
    return ::fstat(fd, &held) == 0 && ::stat(target.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Opens (creating when missing) and locks the file at target; on return the
// descriptor is locked and the path names the locked file. Waiters are
// served in the order they came (core/FairFileLock.h); one whose file is
// replaced while it waits queues at the new file at once, with its place.
bool openLocked(const std::string& target, mode_t newFileMode, Fd& file, std::string& why)
{
    const auto deadline = std::chrono::steady_clock::now() + kssync_shared_lock::waitTimeout();
    const uint64_t ticket = fairlock::newTicket();
    for (;;) {
        Fd candidate;
        candidate.fd = ::open(target.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, newFileMode);
        if (candidate.fd < 0) {
            why = target + " cannot be opened: " + errnoText(errno);
            return false;
        }
        const int fd = candidate.fd;
        const int result =
            fairlock::lockInTurn(candidate.fd, ticket, deadline, [&target, fd] { return namesFile(target, fd); });
        if (result == EWOULDBLOCK) {
            why = target + " is locked by another process; nothing was written";
            return false;
        }
        if (result != 0 && result != ESTALE) {
            why = target + " cannot be locked: " + errnoText(result);
            return false;
        }
        // The holder before us may have replaced the file: lock the new one.
        if (result == 0 && namesFile(target, candidate.fd)) {
            std::swap(file.fd, candidate.fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = target + " keeps being replaced by another process; nothing was written";
            return false;
        }
    }
}

// The name of our new files beside the target: ".<name>.quorvane-XXXXXX".
std::string tempPrefix(const std::string& base)
{
    return "." + base + ".quorvane-";
}

// New files left behind by a writer that was killed before it renamed its
// file. Two writers may each hold the lock of another file of the path (one
// locked the file that the other's rename, or sed -i, then replaced), so
// holding the lock says nothing of another's new file: a writer keeps its new
// file locked from the moment it made it (a byte-range lock while it writes
// it, then the flock it renames it with), and only a file that nobody holds
// so, and that was not written for a while (a writer between making it and
// locking it), is left over. The kernel drops a killed writer's locks.
constexpr std::chrono::seconds kLeftoverAge{5};

bool tempHeldByItsWriter(int fd)
{
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type != F_UNLCK)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    (void)::flock(fd, LOCK_UN);
    return false;
}

void removeLeftoverTemps(const std::string& folder, const std::string& base)
{
    const std::string prefix = tempPrefix(base);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            leftovers.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    const time_t now = ::time(nullptr);
    for (const std::string& path : leftovers) {
        Fd candidate;
        candidate.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st = {}, named = {};
        if (candidate.fd < 0 || ::fstat(candidate.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            now - st.st_mtime < kLeftoverAge.count() || tempHeldByItsWriter(candidate.fd))
            continue;
        // Still the file looked at (not one of a writer that made a new one
        // of the same name since).
        if (::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino)
            (void)::unlink(path.c_str());
    }
}

// Why a file of `size` bytes cannot be written by this process (its file
// size limit, `ulimit -f`), or empty. Writing past the limit would end the
// process with SIGXFSZ instead of failing the write.
std::string sizeLimitProblem(size_t size)
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        static_cast<unsigned long long>(size) <= static_cast<unsigned long long>(limit.rlim_cur))
        return std::string();
    return "the file size limit of this process (ulimit -f) is " + std::to_string(limit.rlim_cur) +
           " bytes, and the new content is " + std::to_string(size) + " bytes";
}

// Copies the extended attributes of the file `from` onto the new file `to`
// (among them its POSIX ACL, system.posix_acl_access): the file that replaces
// the old one grants and denies what it did. Attributes the new file took
// from its folder (a default ACL) and the old file has not are removed. Empty
// when done, else the attribute that cannot be carried and why.
std::string copyAttributes(int from, int to)
{
    const auto names = [](int fd, std::vector<std::string>& out) -> int {
        out.clear();
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? 0 : errno;
        std::string list(static_cast<size_t>(size) + 1, '\0');
        size = ::flistxattr(fd, list.data(), list.size());
        if (size < 0)
            return errno == ENOTSUP ? 0 : errno;
        for (size_t at = 0; at < static_cast<size_t>(size);) {
            const std::string name(list.c_str() + at);
            at += name.size() + 1;
            if (!name.empty())
                out.push_back(name);
        }
        return 0;
    };
    const auto valueOf = [](int fd, const std::string& name, std::string& value) -> bool {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        value.assign(static_cast<size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0)
            return false;
        value.resize(static_cast<size_t>(got));
        return true;
    };
    std::vector<std::string> oldNames, newNames;
    if (const int code = names(from, oldNames))
        return "its extended attributes cannot be listed (" + errnoText(code) + ")";
    if (const int code = names(to, newNames))
        return "the new file's extended attributes cannot be listed (" + errnoText(code) + ")";
    for (const std::string& name : newNames) {
        if (std::find(oldNames.begin(), oldNames.end(), name) == oldNames.end() &&
            ::fremovexattr(to, name.c_str()) != 0)
            return "the new file took the attribute " + name + " from its folder and it cannot be removed (" +
                   errnoText(errno) + ")";
    }
    for (const std::string& name : oldNames) {
        std::string value, present;
        if (!valueOf(from, name, value))
            return "its extended attribute " + name + " cannot be read (" + errnoText(errno) + ")";
        if (valueOf(to, name, present) && present == value)
            continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return "its extended attribute " + name + " cannot be given to a new file (" + errnoText(errno) + ")";
    }
    return std::string();
}

// How long the new file's sync is drawn out, for tests that make another
// program write the file in that time (QUORVANE_TEST_SYNC_DELAY_MS).
std::chrono::milliseconds testSyncDelay()
{
    const char* text = std::getenv("QUORVANE_TEST_SYNC_DELAY_MS");
    return std::chrono::milliseconds(text ? std::strtol(text, nullptr, 10) : 0);
}

// Locks our new file before it is renamed into place (nobody else knows it
// yet, so the lock is free): another writer of ours that opens the path then
// waits until what we put there stands.
void lockOurFile(int fd)
{
    if (fd >= 0)
        (void)::flock(fd, LOCK_EX | LOCK_NB);
}

// Writes the new content into a new file beside the target, with the old
// file's owner, group, mode and extended attributes, synced to disk. True
// with `temp` naming it and `held` a descriptor of it (read-only, so that
// it keeps no lease away) that holds its flock; else false with why (and no
// new file left). From the moment it is made the file is held so (a
// byte-range lock of its writing descriptor until the flock is taken), so
// that another writer never takes it for one left over.
bool writeReplacement(const std::string& target, int oldFd, const struct stat& old, const std::string& bytes,
                      std::string& temp, Fd& held, std::string& why)
{
    const std::string folder = folderOf(target);
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The file is replaced whole, never written over in place: a full disk or
    // a kill in the middle of writing it in place would leave it cut or mixed.
    // Where replacing cannot keep what others rely on, nothing is written.
    const std::string unsafe = " writing it in place instead could leave it cut by a full disk or a kill; nothing "
                               "was written.";
    if (old.st_nlink > 1) {
        why = target + " has " + std::to_string(old.st_nlink) +
              " hard links: replacing it would leave its other names with the old content, and" + unsafe +
              " Make the other names symbolic links to it (ln -sf " + target + " <other name>).";
        return false;
    }
    const std::string limit = sizeLimitProblem(bytes.size());
    if (!limit.empty()) {
        why = target + " could not be written: " + limit + "; the file keeps its old content.";
        return false;
    }
    temp = folder + "/" + tempPrefix(base) + "XXXXXX";
    Fd out;
    out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out.fd < 0) {
        why = target + " cannot be changed safely: no new file can be made in " + folder + " (" + errnoText(errno) +
              ") to replace it, and" + unsafe + " Run the command as a user who can write " + folder + " (root).";
        temp.clear();
        return false;
    }
    {
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = 0;
        range.l_len = 1;
        (void)::fcntl(out.fd, F_OFD_SETLK, &range);
    }
    auto discard = [&temp]() {
        ::unlink(temp.c_str());
        temp.clear();
    };
    // The same owner, group and mode as the file it replaces.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(out.fd, old.st_uid, old.st_gid) != 0) {
        const int code = errno;
        discard();
        why = target + " cannot be changed safely: it belongs to user " + std::to_string(old.st_uid) + ", group " +
              std::to_string(old.st_gid) + ", and a new file made by user " + std::to_string(::geteuid()) +
              " to replace it cannot keep that owner (" + errnoText(code) + "), and" + unsafe +
              " Run the command as root or as the file's owner.";
        return false;
    }
    if (::fchmod(out.fd, old.st_mode & 07777) != 0) {
        why = target + " could not be written: " + errnoText(errno) + "; the file keeps its old content.";
        discard();
        return false;
    }
    // Its ACL and other extended attributes too: without them the new file
    // would grant what the old one did not, or deny what it granted.
    const std::string attributes = copyAttributes(oldFd, out.fd);
    if (!attributes.empty()) {
        discard();
        why = target + " cannot be changed safely: " + attributes + ", so a new file replacing it would not grant " +
              "and deny what it does, and" + unsafe + " Run the command as root or as the file's owner.";
        return false;
    }
    if (!writeAll(out.fd, bytes) || ::fsync(out.fd) != 0) {
        why = target + " could not be written: " + errnoText(errno) + "; the file keeps its old content.";
        discard();
        return false;
    }
    if (testSyncDelay().count() > 0)
        std::this_thread::sleep_for(testSyncDelay());
    Fd reader;
    reader.fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader.fd < 0) {
        why = target + " could not be written: " + errnoText(errno) + "; the file keeps its old content.";
        discard();
        return false;
    }
    lockOurFile(reader.fd);
    std::swap(held.fd, reader.fd);
    return true;
}

void syncFolderOf(const std::string& target)
{
    Fd dir;
    dir.fd = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0)
        (void)::fsync(dir.fd);
}

// How the new file took the target's place.
enum class RenameWay {
    Failed,       // it did not (the new file is removed, why says so)
    Replacing,    // the old file went in the same step
    KeepingTheOld // the old file took the new file's name (the caller removes it)
};

// Puts the new file in the target's place. With KeepingTheOld the two names
// are exchanged in one step where the file system can, so that the old file
// can be put back as it was; else (and with Replacing) the old one goes.
RenameWay renameIntoPlace(const std::string& temp, const std::string& target, RenameWay way, std::string& why)
{
    if (way == RenameWay::KeepingTheOld &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        syncFolderOf(target);
        return RenameWay::KeepingTheOld;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        why = target + " could not be replaced: " + errnoText(errno) + "; the file keeps its old content.";
        ::unlink(temp.c_str());
        return RenameWay::Failed;
    }
    syncFolderOf(target);
    return RenameWay::Replacing;
}

bool renameIntoPlace(const std::string& temp, const std::string& target, std::string& why)
{
    return renameIntoPlace(temp, target, RenameWay::Replacing, why) == RenameWay::Replacing;
}

bool sameFileAs(int fd, int other)
{
    struct stat a = {}, b = {};
    return fd >= 0 && other >= 0 && ::fstat(fd, &a) == 0 && ::fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Exchanges the names back after ours took the old file's place by an
// exchange: the old file at the target again, ours (open at `ours`) under
// its own name. When a program renamed a file of its own over ours in the
// moment between, that file is what came back: it takes the path again, as
// its rename gave it, and the old file goes as that rename would have taken
// it.
enum class PutBack { Done, AnotherFileCame, Failed /* errno says why */ };
PutBack putBack(const std::string& temp, const std::string& target, int ours)
{
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return PutBack::Failed;
    Fd back;
    back.fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (back.fd >= 0 && !sameFileAs(back.fd, ours)) {
        (void)::rename(temp.c_str(), target.c_str());
        syncFolderOf(target);
        return PutBack::AnotherFileCame;
    }
    syncFolderOf(target);
    return PutBack::Done;
}

// How our new file took the place of the file we locked and read.
enum class Swap {
    Failed,    // it did not (the new file is removed, why says so)
    Exchanged, // the names were exchanged with that very file, now at temp
    Replaced,  // it replaced that file (no exchange on this file system)
    OtherFile, // another program had put a file of its own at the path after
               // our last look (its rename: sed -i, an editor): that file is
               // at the path again, ours is removed, and the change is to be
               // made again on it
};

// Puts our new file (temp, its flock held at ours) in the place of the file
// `locked`, which our change was made on. The names are exchanged, so that
// what was swapped out is known: a program that renamed its finished text
// into place after our last look has its file back at the path at once,
// never unlinked unread. Where the file system cannot exchange names, the
// path is looked at right before a plain rename.
Swap swapIntoPlace(const std::string& temp, const std::string& target, const struct stat& locked, int ours,
                   std::string& why)
{
    const auto sameFile = [](int fd, const struct stat& st) {
        struct stat now = {};
        return fd >= 0 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    };
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            why = target + " was removed by another program while this change was made; nothing was written.";
            ::unlink(temp.c_str());
            return Swap::Failed;
        }
        Fd atPath;
        atPath.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (!sameFile(atPath.fd, locked)) {
            ::unlink(temp.c_str());
            return Swap::OtherFile;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            why = target + " could not be replaced: " + errnoText(errno) + "; the file keeps its old content.";
            ::unlink(temp.c_str());
            return Swap::Failed;
        }
        syncFolderOf(target);
        return Swap::Replaced;
    }
    syncFolderOf(target);
    Fd out;
    out.fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (out.fd < 0 || sameFile(out.fd, locked))
        return Swap::Exchanged;
    // Another program's file: back at the path, as it left it (or a third
    // program's, which renamed its file over ours in that moment: it takes
    // the place its rename gave it, as it would have without us).
    if (putBack(temp, target, ours) == PutBack::Failed) {
        why = target + " was replaced by another program right before this change replaced it, and its file " +
              "could not be put back (" + errnoText(errno) + "): it is kept as " + temp +
              "; the path holds this change. Compare the two and put back what is missing.";
        return Swap::Failed;
    }
    ::unlink(temp.c_str());
    return Swap::OtherFile;
}

// A file is taken as whole only when it has held the same bytes for a while
// since they were read (unixODBC's installer writes odbc.ini in place, in
// blocks of 4096 bytes, after emptying it, without a lock) and no other
// process holds it open for writing; an empty file, or one cut at a block's
// end in the middle of a line, waits the longer time. The time is measured
// on this process's own clock since the read, never from the file's
// modification time (which a file dated ahead would keep in the future).
constexpr std::chrono::milliseconds kQuietTime{40};
constexpr std::chrono::milliseconds kQuietTimeOfACutFile{400};
// How long after our rename we look for a program that read the old file and
// writes its change: odbcinst does so within a millisecond of its read
// (tests that play such a program on a busy machine set a longer time in
// QUORVANE_TEST_LATE_WRITER_MS).
constexpr std::chrono::milliseconds kLateWriterTime{10};
// How long a program that opened the file to append to it before our rename
// is given to close it again (unixODBC opens a user's odbc.ini so at each
// read and closes it at once; a loaded machine may hold it between the two).
constexpr std::chrono::milliseconds kAppenderGrace{300};

bool looksCut(const std::string& bytes)
{
    return bytes.empty() || (bytes.size() % 4096 == 0 && bytes.back() != '\n');
}

// The last line of a text that does not end with a line end (empty when it
// does).
std::string unendedLine(const std::string& bytes)
{
    if (bytes.empty() || bytes.back() == '\n')
        return std::string();
    const size_t end = bytes.find_last_of('\n');
    return bytes.substr(end == std::string::npos ? 0 : end + 1);
}

// Whether the last line of a text that does not end with a line end is cut:
// a key's name without its "=", or a section header without its "]". A
// complete "key=value", "[section]" or comment line is whole (a finished
// text without a final line end, as many editors and `printf` write it).
bool lastLineCut(const std::string& bytes)
{
    std::string line = unendedLine(bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const char lead = line[first];
    if (lead == ';' || lead == '#')
        return false;
    if (lead == '[')
        return line.find(']', first) == std::string::npos;
    return line.find('=', first) == std::string::npos;
}

// Whether another writer's text, written over `from`, is half of its rewrite:
// empty, cut at a block's end, or ending inside a key or a section header
// (unless the text it was written over ended with that very line). A text
// that ends without a line end after a whole key or section is finished.
bool halfText(const std::string& bytes, const std::string& from)
{
    return looksCut(bytes) || (lastLineCut(bytes) && unendedLine(bytes) != unendedLine(from));
}

// Which processes we may see hold the file open for writing, read from
// /proc: all of them for root, the user's own otherwise.
enum class Openers {
    None,       // no such process seen
    AppendOnly, // only descriptors opened for appending: unixODBC opens a
                // user's odbc.ini so each time it reads it, and writes nothing
    Rewriter,   // a descriptor that can write anywhere in the file
};

Openers openForWritingPerProc(const struct stat& file, std::string* who = nullptr)
{
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr)
        return Openers::None;
    const std::string self = std::to_string(::getpid());
    const uid_t me = ::geteuid();
    Openers seen = Openers::None;
    while (seen != Openers::Rewriter) {
        const struct dirent* p = ::readdir(procs);
        if (p == nullptr)
            break;
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name)
            continue;
        const std::string base = std::string("/proc/") + p->d_name;
        // Processes whose descriptors we may not read are passed over
        // without opening their folders.
        struct stat owner = {};
        if (me != 0 && (::stat(base.c_str(), &owner) != 0 || owner.st_uid != me))
            continue;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr)
            continue;
        while (const struct dirent* f = ::readdir(fds)) {
            if (f->d_name[0] < '0' || f->d_name[0] > '9')
                continue;
            struct stat st = {};
            if (::stat((base + "/fd/" + f->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
                st.st_ino != file.st_ino)
                continue;
            // "flags:\t0102001": the open flags in octal; any access mode
            // other than read-only can write, O_APPEND only at the end.
            Fd info;
            info.fd = ::open((base + "/fdinfo/" + f->d_name).c_str(), O_RDONLY | O_CLOEXEC);
            std::string text;
            if (info.fd < 0 || !readAll(info.fd, text))
                continue;
            const size_t at = text.find("flags:");
            if (at == std::string::npos)
                continue;
            const unsigned long flags = std::strtoul(text.c_str() + at + 6, nullptr, 8);
            if ((flags & O_ACCMODE) == O_RDONLY)
                continue;
            if (who != nullptr) {
                std::string name;
                Fd comm;
                comm.fd = ::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
                if (comm.fd >= 0 && readAll(comm.fd, name) && !name.empty() && name.back() == '\n')
                    name.pop_back();
                *who = "process " + std::string(p->d_name) + (name.empty() ? "" : " (" + name + ")") +
                       ((flags & O_APPEND) != 0 ? " holds it open to append to it" : " holds it open for writing");
            }
            if ((flags & O_APPEND) == 0) {
                seen = Openers::Rewriter;
                break;
            }
            seen = Openers::AppendOnly;
        }
        ::closedir(fds);
    }
    ::closedir(procs);
    return seen;
}

enum class LeaseAnswer { NotHeld, Held, Unknown };

// The child that asks for the lease: a copy of this process made by clone(2)
// with no exit signal, so that the process (which may be an application that
// loaded the driver) gets no SIGCHLD for it and its own waits for children
// never see it; only a wait with __WCLONE does. It makes only
// async-signal-safe calls and ends with _exit.
int leaseChild(const char* path)
{
    // A lease broken by a writer is signalled with SIGIO. The disposition
    // this copy inherited is the application's (a handler, perhaps writing
    // to a wake-up descriptor it shares with the application, or the signal
    // blocked or ignored): the child takes the signal's default action, which
    // ends it, and nothing of the application's runs.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (::sigaction(SIGIO, &dfl, nullptr) != 0)
        return 2;
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    if (::sigprocmask(SIG_UNBLOCK, &io, nullptr) != 0)
        return 2;
    const int again = ::open(path, O_RDONLY | O_CLOEXEC);
    if (again < 0)
        return 2;
    if (::fcntl(again, F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(again, F_SETLEASE, F_UNLCK);
        return 0;
    }
    return errno == EAGAIN ? 1 : 2;
}

// Asks the kernel for a read lease on the file open at fd, which it grants
// only while no descriptor of the file is open for writing (the file's owner
// or root may ask), and gives it back at once. The lease is taken by a child
// process on a descriptor of its own: a process opening the file for writing
// while a lease is held breaks it, and the kernel then signals the lease's
// holder with SIGIO, whose default action ends a process. unixODBC opens a
// user's odbc.ini for appending each time it reads it, so that happens; the
// child takes the signal, never this process.
LeaseAnswer askReadLease(int fd)
{
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    const char* path = own.c_str();
    // No exit signal (the low byte of the flags), no shared memory: the child
    // runs on a copy of this stack, as after fork.
    const long made = ::syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, 0L);
    if (made < 0)
        return LeaseAnswer::Unknown;
    if (made == 0)
        ::_exit(leaseChild(path));
    const pid_t child = static_cast<pid_t>(made);
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(child, &status, __WCLONE)) < 0 && errno == EINTR) {
    }
    if (done != child)
        return LeaseAnswer::Unknown;
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGIO ? LeaseAnswer::Held : LeaseAnswer::Unknown; // broken by a writer
    if (!WIFEXITED(status))
        return LeaseAnswer::Unknown;
    return WEXITSTATUS(status) == 0 ? LeaseAnswer::NotHeld
                                    : (WEXITSTATUS(status) == 1 ? LeaseAnswer::Held : LeaseAnswer::Unknown);
}

// Reads the file of the descriptor from its start.
bool readFrom(int fd, std::string& bytes)
{
    return ::lseek(fd, 0, SEEK_SET) == 0 && readAll(fd, bytes);
}

// The child that holds a writer gate (below): it takes a read lease on the
// file, says so ('h'; 'w' when a writer holds the file open, 'n' when no
// lease can be had), says 'b' as soon as a process opening the file for
// writing breaks the lease (that process then waits in its open), and gives
// the lease back when told to, when the parent is gone, or after
// kGateLife at the latest. Only async-signal-safe calls, ends with _exit.
constexpr int kGateLifeMs = 20000;

int gateChild(const char* path, int commands, int answers)
{
    // The break is signalled with SIGIO: blocked here and read through a
    // descriptor, so that it ends nothing and is seen at once.
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    if (::sigprocmask(SIG_BLOCK, &io, nullptr) != 0)
        return 2;
    const int signals = ::signalfd(-1, &io, SFD_CLOEXEC);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (signals < 0 || fd < 0) {
        (void)::write(answers, "n", 1);
        return 2;
    }
    // Every other descriptor of the copy is closed: the locks of the files
    // this process holds, and the pipes of other gates, are not kept by it.
    int keep[4] = {commands, answers, signals, fd};
    std::sort(keep, keep + 4);
    unsigned from = 3;
    for (const int k : keep) {
        if (k >= static_cast<int>(from) && static_cast<unsigned>(k) > from)
            (void)::syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0u);
        if (k >= static_cast<int>(from))
            from = static_cast<unsigned>(k) + 1;
    }
    (void)::syscall(SYS_close_range, from, ~0u, 0u);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        (void)::write(answers, errno == EAGAIN ? "w" : "n", 1);
        return 1;
    }
    if (::write(answers, "h", 1) != 1) {
        (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
        return 2;
    }
    bool told = false;
    for (;;) {
        struct pollfd watch[2] = {{commands, POLLIN, 0}, {signals, POLLIN, 0}};
        const int ready = ::poll(watch, told ? 1 : 2, kGateLifeMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char command = 0;
            if (::read(commands, &command, 1) != 1 || command != 'q')
                break;
            // The kernel's word on the lease now: a writer in its open has
            // started the break, whether or not its signal was read yet.
            const int type = ::fcntl(fd, F_GETLEASE);
            if (::write(answers, type == F_RDLCK ? "h" : "b", 1) != 1)
                break;
            told = told || type != F_RDLCK;
            continue;
        }
        if (!told && (watch[1].revents & POLLIN) != 0) {
            struct signalfd_siginfo info = {};
            (void)::read(signals, &info, sizeof info);
            told = ::write(answers, "b", 1) == 1;
            if (!told)
                break;
        }
    }
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}

// A gate before the writers of one file: from the moment it is taken until
// it is let go, a process that opens the file for writing (as unixODBC's
// odbcinst does, without a lock, to rewrite it in place) waits in its open,
// before it has emptied the file, and the gate says so at once. A change
// that is to replace the file uses it to know that no such write reaches the
// file it replaced behind its back: one that came is either let in before
// the change is made (the change is then made again on what it wrote), or
// its write is merged the moment it is done.
//
// The gate is a read lease, which the kernel grants only to the file's
// owner (or root) and only while no process holds the file open for
// writing; it is held by a child process (its break is signalled to the
// holder), so that this process, which may be an application that loaded
// the driver, takes no signal for it. Where no lease can be had the gate is
// not held, and callers look for late writes as without it. So too where
// programs keep opening the file for appending and write nothing (unixODBC
// opens a user's odbc.ini so each time it reads it): each such open comes
// into the gate, and the lease can be had only between them; a gate that
// such writers keep coming into is given up, and the change goes on as
// without one rather than waiting on programs that never write.
class WriterGate
{
  public:
    enum class State { NotHeld, WriterInside, Held };

    WriterGate() = default;
    ~WriterGate() { release(); }
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    State take(int fd)
    {
        release();
        if (fd < 0)
            return state_ = State::NotHeld;
        // Commands go through a socket: one sent to a child already gone
        // fails without a SIGPIPE to this process.
        int commands[2], answers[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0)
            return state_ = State::NotHeld;
        if (::pipe2(answers, O_CLOEXEC) != 0) {
            ::close(commands[0]);
            ::close(commands[1]);
            return state_ = State::NotHeld;
        }
        const std::string own = "/proc/self/fd/" + std::to_string(fd);
        const char* path = own.c_str();
        // As for askReadLease: no exit signal, a copy of this process.
        const long made = ::syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, 0L);
        if (made == 0) {
            ::close(commands[1]);
            ::close(answers[0]);
            ::_exit(gateChild(path, commands[0], answers[1]));
        }
        ::close(commands[0]);
        ::close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        if (made < 0) {
            release();
            return state_ = State::NotHeld;
        }
        child_ = static_cast<pid_t>(made);
        char said = 0;
        ssize_t n;
        while ((n = ::read(answers_, &said, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1 || said != 'h') {
            release();
            return state_ = said == 'w' ? State::WriterInside : State::NotHeld;
        }
        broken_ = false;
        return state_ = State::Held;
    }

    bool held() const { return state_ == State::Held; }

    // Takes the gate, waiting (until `until`) for the writers that hold the
    // file open to let go: true when held. A writer that came into the gate
    // and was let in is still in its open for a moment, where /proc does not
    // show it; one in the middle of its rewrite shows there. Programs that
    // only opened the file for appending (/proc shows them so) may never all
    // let go at once: after the quiet time the gate is given up for them (one
    // that keeps holding the file is found after the rename, when no new
    // opener can reach the file it replaced). Nor is it waited for long
    // where nothing that /proc shows holds it.
    //
    // Each try costs a child process, and a look at /proc reads the
    // descriptors of every process we may see: the tries come the further
    // apart the longer the writer holds the file (a gate had at most a
    // quarter of the time waited after the writer let go), and /proc is
    // looked at once per quiet time.
    bool takeWhenFree(int fd, std::chrono::steady_clock::time_point until)
    {
        struct stat file = {};
        if (::fstat(fd, &file) != 0) {
            release();
            return false;
        }
        const auto from = std::chrono::steady_clock::now();
        auto lookedAt = from;
        for (;;) {
            if (take(fd) == State::Held)
                return true;
            if (state_ == State::NotHeld)
                return false;
            const auto at = std::chrono::steady_clock::now();
            const auto waited = at - from;
            bool giveUp = at >= until;
            if (!giveUp && at - lookedAt >= kQuietTime) {
                lookedAt = at;
                const Openers seen = openForWritingPerProc(file);
                giveUp = seen == Openers::AppendOnly || (seen == Openers::None && waited >= kUnseenWriterWait);
            }
            if (giveUp) {
                state_ = State::NotHeld;
                return false;
            }
            std::this_thread::sleep_for(
                std::clamp<std::chrono::steady_clock::duration>(waited / 4, kFirstRetakePause, kLongestRetakePause));
        }
    }

    void swap(WriterGate& other)
    {
        std::swap(state_, other.state_);
        std::swap(child_, other.child_);
        std::swap(commands_, other.commands_);
        std::swap(answers_, other.answers_);
        std::swap(broken_, other.broken_);
        std::swap(lost_, other.lost_);
        std::swap(letIns_, other.letIns_);
    }

    // Whether a process has opened the file for writing since the gate was
    // taken (it waits in its open until the gate is let go); waits for that
    // until `until` at most.
    bool writerCame(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point())
    {
        if (!held())
            return false;
        // The child's word, as soon as a writer breaks the lease, until
        // `until`; then the kernel's word on the lease, asked of the child.
        bool asked = false;
        while (!broken_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !asked) {
                if (::send(commands_, "q", 1, MSG_NOSIGNAL) != 1) {
                    lost_ = broken_ = true;
                    break;
                }
                asked = true;
            }
            struct pollfd watch = {answers_, POLLIN, 0};
            const int ready =
                ::poll(&watch, 1, asked ? kGateLifeMs : static_cast<int>(std::max<long>(left.count(), 0)) + 1);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0 && !asked)
                continue;
            char said = 0;
            if (ready <= 0 || ::read(answers_, &said, 1) != 1 || (said != 'b' && said != 'h')) {
                // The child is gone (past its life): no gate any more, and
                // nothing known of the time since.
                lost_ = broken_ = true;
                break;
            }
            if (said == 'b')
                broken_ = true;
            else if (asked)
                break;
        }
        return broken_;
    }

    // Whether the gate ended without a word (its child is gone): what came
    // meanwhile is not known.
    bool lost() const { return lost_; }

    // Lets a writer that came in, waits until it let go of the file, and
    // takes the gate again (until `until`): true when held again. What the
    // writer wrote is then whole in the file. When false, the gate is not
    // held, and what the writer does is looked for as without one. Writers
    // that keep coming in (programs that open the file for appending over
    // and over) are let in a few times; then, once the last let go, the
    // gate is given up.
    bool letWriterInAndRetake(int fd, std::chrono::steady_clock::time_point until)
    {
        release();
        if (!takeWhenFree(fd, until))
            return false;
        if (++letIns_ <= kLetInsPerGate)
            return true;
        release();
        return false;
    }

    void release()
    {
        if (commands_ >= 0) {
            // The child gives the lease back and ends.
            (void)::send(commands_, "r", 1, MSG_NOSIGNAL);
            ::close(commands_);
        }
        if (child_ > 0) {
            int status = 0;
            while (::waitpid(child_, &status, __WCLONE) < 0 && errno == EINTR) {
            }
        }
        if (answers_ >= 0)
            ::close(answers_);
        commands_ = answers_ = -1;
        child_ = -1;
        state_ = State::NotHeld;
        broken_ = lost_ = false;
    }

  private:
    static constexpr int kLetInsPerGate = 3;
    // The pause between two tries of takeWhenFree: from the shortest, a
    // quarter of the time waited so far, up to the longest.
    static constexpr std::chrono::microseconds kFirstRetakePause{500};
    static constexpr std::chrono::milliseconds kLongestRetakePause{10};
    // How long a file held open for writing by no process /proc shows is
    // waited for (a writer let in shows up within it, however busy the
    // machine; a process of another user may never show).
    static constexpr std::chrono::milliseconds kUnseenWriterWait{1000};

    State state_ = State::NotHeld;
    pid_t child_ = -1;
    int commands_ = -1, answers_ = -1;
    bool broken_ = false, lost_ = false;
    int letIns_ = 0;
};

// Whether our file (open at fd) still holds exactly what we wrote, and no
// other process holds it open for writing, as the kernel says.
bool ourFileUntouched(int fd, const std::string& ours)
{
    std::string bytes;
    return readFrom(fd, bytes) && bytes == ours && askReadLease(fd) == LeaseAnswer::NotHeld;
}

// Whether another process holds the file (open read-only at fd) open for
// writing, as unixODBC's installer does for the whole of its rewrite: the
// kernel answers through a read lease, and /proc says which process it is
// (`who`, when given). A lease is refused for any writer, also one that
// opened the file for appending and writes nothing (unixODBC opens a user's
// odbc.ini so each time it reads it, and closes it at once): at the path,
// only a descriptor that can write anywhere counts, an append being seen in
// the file's bytes. `appendsToo` counts one that holds the file to append to
// it as well (`exec 3>>odbc.ini`): asked of a file a change replaced, which
// no new opener can reach, where what it appends later would go into a file
// with no name. Where no lease can be asked, /proc alone answers.
bool heldOpenForWritingElsewhere(int fd, const struct stat& file, std::string* who = nullptr, bool appendsToo = false)
{
    const LeaseAnswer lease = askReadLease(fd);
    if (lease == LeaseAnswer::NotHeld)
        return false;
    const Openers seen = openForWritingPerProc(file, who);
    return seen == Openers::Rewriter || (appendsToo && seen == Openers::AppendOnly);
}

// How long a change waits, in all, for another process to stop holding the
// file open for writing. unixODBC's installer holds it for milliseconds; a
// loaded machine can stretch that far, and the wait is a deadline, never a
// count of tries, so that a slow writer is waited out however busy the
// machine is and a writer that never lets go is reported in bounded time.
constexpr std::chrono::seconds kWriterWait{10};

// The pause between two looks at a file another process holds open for
// writing: short at first, longer while it keeps holding it.
std::chrono::milliseconds holdPause(int looks)
{
    return std::min(kQuietTime * (looks + 1), std::chrono::milliseconds(200));
}

// Whether the file at target is whole as `read` (read at readAt): still the
// locked file, holding exactly those bytes its quiet time after the read,
// and open for writing by no other process. While another process holds it
// open with the bytes unchanged, the look is taken again until `deadline`.
bool confirmedWhole(const std::string& target, const struct stat& locked, const std::string& read,
                    std::chrono::steady_clock::time_point readAt, std::chrono::steady_clock::time_point deadline)
{
    std::chrono::milliseconds quiet = looksCut(read) ? kQuietTimeOfACutFile : kQuietTime;
    // Where the kernel itself says that no process holds the file open for
    // writing (it grants a read lease), the same bytes read again are whole
    // at once: a rewrite in place holds the file open from its emptying to
    // its last block, and one that ended since the read changed the bytes.
    // The quiet time is waited only where the kernel cannot say (a file of
    // another owner, a file system without leases) or a writer holds it; an
    // empty or cut text waits it too.
    if (!looksCut(read)) {
        Fd now;
        now.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st = {};
        std::string bytes, again;
        if (now.fd < 0 || ::fstat(now.fd, &st) != 0 || st.st_dev != locked.st_dev || st.st_ino != locked.st_ino ||
            !readAll(now.fd, bytes) || bytes != read)
            return false;
        if (askReadLease(now.fd) == LeaseAnswer::NotHeld)
            return readFrom(now.fd, again) && again == read;
    }
    for (int looks = 0;; ++looks) {
        const auto waited = std::chrono::steady_clock::now() - readAt;
        if (waited < quiet)
            std::this_thread::sleep_for(quiet - waited);
        Fd now;
        now.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st = {};
        if (now.fd < 0 || ::fstat(now.fd, &st) != 0 || st.st_dev != locked.st_dev || st.st_ino != locked.st_ino)
            return false;
        std::string bytes;
        if (!readAll(now.fd, bytes) || bytes != read)
            return false;
        // Read again after the look: a writer that let go during it has
        // changed the bytes when it wrote anything.
        if (!heldOpenForWritingElsewhere(now.fd, st)) {
            std::string again;
            return ::lseek(now.fd, 0, SEEK_SET) == 0 && readAll(now.fd, again) && again == read;
        }
        // A writer may pause between its blocks longer than the quiet time:
        // while it holds the file, what was read may be half of it.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        readAt = std::chrono::steady_clock::now();
        quiet = std::max(quiet, holdPause(looks));
    }
}

// confirmedWhole with a gate before the file's writers (gated: where one
// can be had) from before the look on, so that no writer can have come
// since: one that comes meanwhile is let in, and the look is taken again on
// what it left (the same bytes when it only opened the file to append). The
// gate is held on true when it could be had; where it could not, or was given
// up, the look alone decides, as confirmedWhole does.
bool wholeBehindGate(WriterGate& gate, bool gated, int fd, const std::string& target, const struct stat& locked,
                     const std::string& read, std::chrono::steady_clock::time_point readAt,
                     std::chrono::steady_clock::time_point deadline)
{
    if (gated)
        (void)gate.takeWhenFree(fd, deadline);
    for (;;) {
        if (!confirmedWhole(target, locked, read, readAt, deadline))
            return false;
        if (!gate.writerCame())
            return true;
        // The writer let in may have opened the file and not written yet:
        // without the gate back, the bytes are to stay the same for the
        // quiet time from now.
        if (!gate.letWriterInAndRetake(fd, deadline))
            readAt = std::chrono::steady_clock::now();
    }
}

// A refusal (a section not found, or another's) stands only on a file that
// stayed the same for this long: the same inode, size, modification time and
// bytes. unixODBC's odbcinst rewrites the file in place; a loaded machine may
// hold it between its writes longer than the quiet time.
constexpr std::chrono::milliseconds kSettleTime{300};

bool settled(const std::string& target, const struct stat& locked, const std::string& read)
{
    struct stat before = {}, after = {};
    if (::stat(target.c_str(), &before) != 0 || before.st_dev != locked.st_dev || before.st_ino != locked.st_ino)
        return false;
    std::this_thread::sleep_for(kSettleTime);
    Fd now;
    now.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    if (now.fd < 0 || ::fstat(now.fd, &after) != 0 || !readAll(now.fd, bytes))
        return false;
    return after.st_dev == before.st_dev && after.st_ino == before.st_ino && after.st_size == before.st_size &&
           after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           bytes == read && !heldOpenForWritingElsewhere(now.fd, after);
}

// Whether a change the file's other writer got in the way of is tried once
// more: a few times, and then until the deadline. odbcinst run one time after
// another by a script writes the file every few milliseconds, leaving it
// quiet for no try until the script is done; that is waited out, a writer
// that never stops is reported.
bool anotherTry(int attempt, std::chrono::steady_clock::time_point deadline)
{
    return attempt < 6 || std::chrono::steady_clock::now() < deadline;
}

std::chrono::milliseconds retryPause(int attempt)
{
    return std::min(kQuietTime * attempt, std::chrono::milliseconds(200));
}

// Reads the file at path (not locked): false when it cannot be read.
bool readPath(const std::string& path, std::string& bytes)
{
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return file.fd >= 0 && readAll(file.fd, bytes);
}

// Whether what a change put in place stands: a program that read the file
// before the change and writes it after, from what it read (odbcinst does so
// in place, without a lock, as late as a loaded machine lets it), is taken to
// have written within the settle time after the rename (at placedAt). Once
// that time is over, the file it replaced (open at replacedFd) still holds
// replacedBytes, and the file at target is whole (the same bytes for its
// quiet time, open for writing by nobody else): `pathBytes` receives what it
// holds, for the caller to look for its change. Later writes made from a
// text that holds the change keep it, and need no waiting.
bool changeStood(const std::string& target, int replacedFd, const std::string& replacedBytes,
                 std::chrono::steady_clock::time_point placedAt, WriterGate& gate, std::string& pathBytes)
{
    // A writer that comes into the gate of the replaced file meanwhile ends
    // the wait at once: what it writes is merged the moment it is done.
    const auto due = placedAt + kSettleTime;
    if (gate.held()) {
        if (gate.writerCame(due))
            return false;
    } else if (std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_until(due);
    }
    struct stat replacedStat = {};
    std::string replacedNow;
    if (!readFrom(replacedFd, replacedNow) || replacedNow != replacedBytes || ::fstat(replacedFd, &replacedStat) != 0 ||
        heldOpenForWritingElsewhere(replacedFd, replacedStat, nullptr, true))
        return false;
    Fd now;
    now.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (now.fd < 0 || ::fstat(now.fd, &st) != 0 || !readAll(now.fd, pathBytes))
        return false;
    const auto readAt = std::chrono::steady_clock::now();
    return confirmedWhole(target, st, pathBytes, readAt, readAt + kWriterWait);
}

// When the path no longer names the file locked at `file` (sed -i or an
// editor renamed a new file over it, or a writer of ours replaced it), lets
// go of that one and locks the file the path names now, with `st` its
// state: the change goes on with what the path holds, never with a file no
// reader finds any more. False with why when it cannot be locked.
bool followPath(const std::string& target, mode_t newFileMode, Fd& file, struct stat& st, std::string& why)
{
    if (namesFile(target, file.fd))
        return true;
    {
        Fd old;
        std::swap(old.fd, file.fd);
    }
    if (!openLocked(target, newFileMode, file, why))
        return false;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = target + " is not a regular file";
        return false;
    }
    return true;
}

// The changes of the other writers merged with ours. `read` is what our
// change was made on and `ours` what replaced it; `replaced` is what another
// program then wrote into the replaced file (made from `read`, it opened that
// file before the rename), and `now` what the path holds. `now` was made
// either from our file (another program's later change, or ours alone) or,
// by a program that read the old file and wrote after the rename, from
// `read`: it then holds none of our change, and its own change is what it
// has beyond `read`.
IniMergeResult mergeLateChanges(const std::string& read, const std::string& ours, const std::string& replaced,
                                const std::string& now, bool ignoreCase, std::string& lost)
{
    lost.clear();
    IniMergeResult first =
        replaced == read ? IniMergeResult{ours, {}} : mergeIniChanges(read, ours, replaced, ignoreCase);
    if (replaced != read)
        lost = iniMergeLoss(read, ours, replaced, first.bytes, ignoreCase);
    if (now == ours || !lost.empty())
        return first;
    const std::vector<std::string> changed = iniChangesMissing(read, ours, read, ignoreCase);
    const bool fromTheOldFile =
        !changed.empty() && iniChangesMissing(read, ours, now, ignoreCase).size() == changed.size();
    const std::string& base = fromTheOldFile ? read : ours;
    IniMergeResult second = mergeIniChanges(base, first.bytes, now, ignoreCase);
    lost = iniMergeLoss(base, first.bytes, now, second.bytes, ignoreCase);
    second.conflicts.insert(second.conflicts.begin(), first.conflicts.begin(), first.conflicts.end());
    return second;
}

// The reason a call fails whose changes `missing` (as iniChangesMissing
// names them) another program's change at the same moment left out.
std::string lateChangeText(const std::string& target, const std::vector<std::string>& missing, const std::string& final,
                           bool ignoreCase, const std::string& whatToDo)
{
    std::string sections, keys, back;
    const auto add = [](std::string& list, const std::string& name) { list += (list.empty() ? "" : ", ") + name; };
    std::vector<std::string> gone;
    const IniText finalText(final, ignoreCase);
    for (const std::string& name : missing) {
        const std::string removed = " (removed)";
        const size_t close = name.find("] ");
        if (name.size() > removed.size() && name.compare(name.size() - removed.size(), removed.size(), removed) == 0) {
            add(back, name.substr(0, name.size() - removed.size()));
        } else if (!name.empty() && name.back() == ']') {
            gone.push_back(name), add(sections, name);
        } else if (!name.empty() && name[0] == '[' && close != std::string::npos &&
                   finalText.sectionCount(name.substr(1, close - 1)) == 0 &&
                   std::find(gone.begin(), gone.end(), name.substr(0, close + 1)) == gone.end()) {
            // A key of a section the other program removed.
            gone.push_back(name.substr(0, close + 1));
            add(sections, name.substr(0, close + 1));
        }
    }
    for (const std::string& name : missing) {
        const bool inGone = std::any_of(gone.begin(), gone.end(), [&name](const std::string& section) {
            return name.compare(0, section.size() + 1, section + " ") == 0;
        });
        if (!inGone && name.back() != ']' && name.find(" (removed)") == std::string::npos)
            add(keys, name);
    }
    std::vector<std::string> clauses;
    if (!sections.empty())
        clauses.push_back("removed " + sections + " (or put another driver's section of the name in its place)");
    if (!keys.empty())
        clauses.push_back("changed " + keys);
    if (!back.empty())
        clauses.push_back("kept " + back + ", which this change removed");
    std::string what;
    for (size_t i = 0; i < clauses.size(); ++i)
        what += (i == 0 ? "" : " and ") + clauses[i];
    return target + ": another program that does not lock the file (such as unixODBC's odbcinst) " + what +
           " at the same moment as this change, after it; " +
           (keys.empty() ? std::string("that stands") : std::string("its values were kept")) +
           " and this change of them is not in the file." + whatToDo;
}

// The failure of a change after which another program that takes no lock
// left the file it replaced empty or cut (`late`): half of a rewrite, never
// merged; the file holds the change.
std::string halfRewriteText(const std::string& target, const std::string& late)
{
    return target + " was changed, but another program that does not lock it (such as unixODBC's odbcinst) " +
           (late.empty() ? std::string("emptied the file this change replaced and wrote nothing into it")
                         : "left the file this change replaced cut (" + std::to_string(late.size()) +
                               " bytes, in the middle of a line)") +
           "; that is half of a rewrite, so nothing of it was merged, and the file holds this change. Check the "
           "file and run the command again when that program is done.";
}

// After `ours`, made on `read`, replaced the file open at `replaced` (whose
// lock is held): programs that take no lock may have written into the
// replaced file (opened just before the rename), or into the new one from a
// read of the old. Once they let go, their changes are merged with ours and
// the merge replaces the file, which is checked the same way, a few times at
// most. True when nothing of theirs is lost and every change of ours is in
// the file.
bool keepLateChanges(const std::string& target, mode_t newFileMode, Fd& replaced, Fd& placed, std::string read,
                     std::string ours, bool ignoreCase, const SharedMergeCheck& acceptMerge, WriterGate& gate,
                     std::string& why)
{
    // When our file (or our last merge) was renamed into place.
    auto placedAt = std::chrono::steady_clock::now();
    const std::string firstRead = read, firstOurs = ours;
    // odbcinst writes the file a moment after it read it: one that read the
    // old file and is about to write is given that moment before we look
    // (with a gate before the replaced file's writers, it says when one came).
    const char* testWait = std::getenv("QUORVANE_TEST_LATE_WRITER_MS");
    // (The settings file has no such writer: only people's editors, which
    // no moment waited here would catch.)
    if (testWait != nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(testWait, nullptr, 10)));
    else if (ignoreCase && !gate.held())
        std::this_thread::sleep_for(kLateWriterTime);
    const std::string whatToDo = " Check the file and run the command again when that program is done.";
    // Merges are carried until what is in place stands for the settle time,
    // a few times and then until this deadline.
    const auto carryDeadline = std::chrono::steady_clock::now() + 2 * kWriterWait;
    for (int carries = 0;; ++carries) {
        // A writer waiting at the replaced file's gate is let in, and what it
        // wrote is read the moment it let go of the file.
        if (gate.writerCame())
            (void)gate.letWriterInAndRetake(replaced.fd, std::chrono::steady_clock::now() + kWriterWait);
        struct stat replacedStat = {};
        if (::fstat(replaced.fd, &replacedStat) != 0) {
            why = target + " cannot be read: " + errnoText(errno);
            return false;
        }
        // Whatever reached the replaced file would be lost with it: it is
        // read once nobody writes it any more.
        const auto lateDeadline = std::chrono::steady_clock::now() + kWriterWait;
        bool held = false;
        std::string who;
        for (int looks = 0; (held = heldOpenForWritingElsewhere(replaced.fd, replacedStat, &who, true)) &&
                            std::chrono::steady_clock::now() < lateDeadline;
             ++looks)
            std::this_thread::sleep_for(holdPause(looks));
        std::string late, now;
        if (!readFrom(replaced.fd, late)) {
            why = target + " cannot be read: " + errnoText(errno);
            return false;
        }
        // An empty or cut text is another program in the middle of its
        // rewrite (it emptied the file and has not written it yet): it is
        // waited for, and never merged. Merged, it would read as that
        // program's removal of every line it has not written yet.
        while (!held && late != read && halfText(late, read) && std::chrono::steady_clock::now() < lateDeadline) {
            std::this_thread::sleep_for(kQuietTimeOfACutFile);
            std::string again;
            if (!readFrom(replaced.fd, again)) {
                why = target + " cannot be read: " + errnoText(errno);
                return false;
            }
            held = heldOpenForWritingElsewhere(replaced.fd, replacedStat, &who, true);
            if (again == late && !held)
                break;
            late.swap(again);
        }
        if (held) {
            why = target + " was changed, but another program that does not lock it (" +
                  (who.empty() ? std::string("such as unixODBC's odbcinst") : who) +
                  ") still writes the file this change replaced, and what it writes there is lost." + whatToDo;
            return false;
        }
        if (late != read && halfText(late, read)) {
            why = halfRewriteText(target, late);
            return false;
        }
        // Our file still holding ours: what is at the path now, if another
        // file, was made from it by a writer that renames (one of ours, under
        // the lock), which takes up what reaches the file it replaced itself.
        std::string mine;
        const bool mineRead = placed.fd >= 0 && readFrom(placed.fd, mine);
        struct stat placedStat = {}, pathStat = {};
        if (::stat(target.c_str(), &pathStat) != 0 && errno == ENOENT) {
            why = target + " was changed, but another program removed it right after; nothing was written again." +
                  whatToDo;
            return false;
        }
        // The path naming our file still: else another program renamed its
        // file over ours, perhaps made from the old one, and it is merged.
        const bool pathOurs = mineRead && ::fstat(placed.fd, &placedStat) == 0 &&
                              placedStat.st_dev == pathStat.st_dev && placedStat.st_ino == pathStat.st_ino;
        // Another file at the path that holds every change of ours was made
        // from ours (a writer of ours renames only under the lock of the file
        // it replaces, after reading it); one made from the old file is merged.
        const bool oursKept =
            pathOurs || (readPath(target, now) && iniChangesMissing(read, ours, now, ignoreCase).empty());
        if (late == read && (mineRead ? mine == ours && oursKept : readPath(target, now) && now == ours)) {
            // In unixODBC's files (names ignoring case) it stands only when
            // the file holds it once the settle time after our last rename is
            // over: odbcinst, which takes no lock, may have read the file
            // before that rename and write it after, from what it read, as
            // late as a loaded machine lets it; that is merged like any other
            // late change.
            std::string stood;
            if (!ignoreCase)
                break;
            // A writer waiting at the gate by now is let in and merged
            // first: a write the call was told of before it ends is not lost.
            if (changeStood(target, replaced.fd, read, placedAt, gate, stood) &&
                (stood == ours || iniChangesMissing(read, ours, stood, ignoreCase).empty()) && !gate.writerCame())
                break;
        }
        if (carries >= 3 && std::chrono::steady_clock::now() >= carryDeadline) {
            why = target + " keeps being written by another program that does not lock it (such as unixODBC's " +
                  "odbcinst) while this change replaces it; its last change may be lost." + whatToDo;
            return false;
        }
        // The merge replaces the file now in place, under its lock, once it
        // is whole. Our own file at the path is locked by us already.
        Fd next;
        struct stat placedNow = {}, pathNow = {};
        if (placed.fd >= 0 && ::fstat(placed.fd, &placedNow) == 0 && ::stat(target.c_str(), &pathNow) == 0 &&
            placedNow.st_dev == pathNow.st_dev && placedNow.st_ino == pathNow.st_ino) {
            next.fd = ::fcntl(placed.fd, F_DUPFD_CLOEXEC, 0);
            if (next.fd < 0) {
                why = target + " cannot be read: " + errnoText(errno);
                return false;
            }
        } else if (!openLocked(target, newFileMode, next, why)) {
            why = target + " was changed, but the change another program wrote at the same moment is not kept: " + why;
            return false;
        }
        struct stat nextStat = {};
        if (::fstat(next.fd, &nextStat) != 0 || !S_ISREG(nextStat.st_mode)) {
            why = target + " is not a regular file";
            return false;
        }
        // The merge is tried until the carries' deadline (at least the
        // writer wait): odbcinst run one time after another leaves the file
        // quiet only now and then on a loaded machine.
        const auto writerDeadline = std::max(std::chrono::steady_clock::now() + kWriterWait, carryDeadline);
        bool replacedAgain = false, unchanged = false;
        std::string merged, half;
        for (int attempt = 0; !replacedAgain && !unchanged && anotherTry(attempt, writerDeadline); ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(retryPause(attempt));
            if (!followPath(target, newFileMode, next, nextStat, why)) {
                why = target +
                      " was changed, but the change another program wrote at the same moment is not kept: " + why;
                return false;
            }
            if (!readFrom(next.fd, now)) {
                why = target + " cannot be read: " + errnoText(errno);
                return false;
            }
            const auto readAt = std::chrono::steady_clock::now();
            // The path's file empty or cut, whole so (its writer let go of
            // it): another program's rewrite that stopped half way, never
            // merged.
            // The path's file empty or cut: another program in the middle of
            // its rewrite, waited for until the deadline, never merged.
            if (now != ours && halfText(now, ours)) {
                half = now.empty() ? std::string("empty") : "cut (" + std::to_string(now.size()) + " bytes)";
                continue;
            }
            half.clear();
            std::string lost;
            merged = mergeLateChanges(read, ours, late, now, ignoreCase, lost).bytes;
            if (lost.empty() && acceptMerge && merged != ours && !acceptMerge(firstRead, firstOurs, merged, lost))
                lost = lost.empty() ? std::string("the merge was refused") : lost;
            if (!lost.empty()) {
                if (!confirmedWhole(target, nextStat, now, readAt, writerDeadline))
                    continue;
                why = target + " was changed, but another program that does not lock it (such as unixODBC's " +
                      "odbcinst) wrote it at the same moment, and the changes cannot be merged without losing one " +
                      "(" + lost + "); the file was left as that program wrote it, and this change may not be in it." +
                      whatToDo;
                return false;
            }
            // A file that already means the merge (say, formatted anew by
            // odbcinst) is left as it is.
            if (merged == now || iniChangesMissing(now, merged, now, ignoreCase).empty()) {
                unchanged = confirmedWhole(target, nextStat, now, readAt, writerDeadline);
                continue;
            }
            std::string temp;
            Fd merge;
            if (!writeReplacement(target, next.fd, nextStat, merged, temp, merge, why))
                return false;
            // The file the merge replaces gets a gate of its own from the
            // last look at it on.
            WriterGate nextGate;
            if (!wholeBehindGate(nextGate, ignoreCase, next.fd, target, nextStat, now, readAt, writerDeadline)) {
                ::unlink(temp.c_str());
                continue;
            }
            // A file another program renamed into place after the last look
            // is put back and merged on the next try.
            const Swap swapped = swapIntoPlace(temp, target, nextStat, merge.fd, why);
            if (swapped == Swap::Failed)
                return false;
            if (swapped == Swap::OtherFile)
                continue;
            if (swapped == Swap::Exchanged)
                ::unlink(temp.c_str());
            placedAt = std::chrono::steady_clock::now();
            std::swap(placed.fd, merge.fd);
            gate.swap(nextGate);
            replacedAgain = true;
        }
        if (unchanged) {
            // The file at the path, which means the merge, is taken as ours
            // (locked by us), and what the replaced file holds as merged: it
            // stands once it stays so for the settle time.
            ours = now;
            read = late;
            std::swap(placed.fd, next.fd);
            continue;
        }
        if (!replacedAgain && !half.empty()) {
            why = target + " was changed, but another program that does not lock it (such as unixODBC's " +
                  "odbcinst) then left it " + half +
                  " until now; that is half of a rewrite, so nothing was merged with it and the file was left as "
                  "it is." +
                  whatToDo;
            return false;
        }
        if (!replacedAgain) {
            why = target + " was changed, but another program that does not lock it (such as unixODBC's odbcinst) " +
                  "keeps changing it, and its change written at the same moment as this one is not kept yet." +
                  whatToDo;
            return false;
        }
        // The merge replaced `now`: what reaches that file is taken up in turn.
        std::swap(replaced.fd, next.fd);
        read = now;
        ours = merged;
    }
    // Our own file in place: nothing to look for.
    const std::vector<std::string> missing =
        ours == firstOurs ? std::vector<std::string>() : iniChangesMissing(firstRead, firstOurs, ours, ignoreCase);
    if (!missing.empty()) {
        why = lateChangeText(target, missing, ours, ignoreCase, whatToDo);
        return false;
    }
    std::string refused;
    if (acceptMerge && ours != firstOurs && !acceptMerge(firstRead, firstOurs, ours, refused)) {
        why = target + ": another program that does not lock the file (such as unixODBC's odbcinst) changed it at " +
              "the same moment as this change: " + refused + "." + whatToDo;
        return false;
    }
    return true;
}

} // namespace

std::string sharedFileTarget(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st = {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return current;
        std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0)
            return current;
        link.resize(static_cast<size_t>(n));
        current = !link.empty() && link[0] == '/' ? link : folderOf(current) + "/" + link;
    }
    return std::string();
}

bool editSharedTextFile(const std::string& path, const std::function<bool(std::string& bytes, std::string& why)>& edit,
                        std::string& why, mode_t newFileMode, bool namesIgnoreCase, const SharedMergeCheck& acceptMerge)
{
    const std::string target = sharedFileTarget(path);
    if (target.empty()) {
        why = path + " is a chain of symbolic links too long to follow";
        return false;
    }
    Fd file;
    if (!openLocked(target, newFileMode, file, why))
        return false;
    struct stat old = {};
    if (::fstat(file.fd, &old) != 0 || !S_ISREG(old.st_mode)) {
        why = target + " is not a regular file";
        return false;
    }
    {
        const size_t slash = target.find_last_of('/');
        removeLeftoverTemps(folderOf(target), slash == std::string::npos ? target : target.substr(slash + 1));
    }
    // Programs that take no lock (unixODBC's installer) may write the file
    // at any time. The change is made on the file as read under the lock; the
    // new file is written and synced, and only then, right before the rename,
    // the file is checked to hold exactly what was read, whole: what another
    // program wrote meanwhile is never renamed away. Else it is read and
    // changed again. A decision of the edit that leaves the file alone (a
    // refusal, or nothing to change) stands only on bytes confirmed whole.
    // What others write around the rename itself is merged in after it
    // (keepLateChanges). In unixODBC's files a writer let in before our
    // change costs a try: odbcinst run by a script one time after another is
    // waited out as long as the merges after the rename are.
    const auto writerDeadline = std::chrono::steady_clock::now() + (namesIgnoreCase ? 2 * kWriterWait : kWriterWait);
    // Writers let in with the old file put back (each costs a try): a few,
    // then a writer in the instant of the rename is merged after it.
    int putBacks = 0;
    for (int attempt = 0; anotherTry(attempt, writerDeadline); ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(retryPause(attempt));
        // The path given a new file meanwhile (sed -i, an editor): that one
        // is locked and read, and the change made on it.
        if (!followPath(target, newFileMode, file, old, why))
            return false;
        std::string current;
        if (!readFrom(file.fd, current)) {
            why = target + " cannot be read: " + errnoText(errno);
            return false;
        }
        const auto readAt = std::chrono::steady_clock::now();
        std::string bytes = current;
        std::string reason;
        const bool accepted = edit(bytes, reason);
        if (!accepted || bytes == current) {
            if (!confirmedWhole(target, old, current, readAt, writerDeadline))
                continue;
            if (!accepted && !settled(target, old, current))
                continue;
            if (!accepted)
                why = reason;
            return accepted;
        }
        std::string temp;
        // Our new file stays open to us, to see what others write into it,
        // and locked: writers of ours wait until it stands.
        Fd placed;
        if (!writeReplacement(target, file.fd, old, bytes, temp, placed, why))
            return false;
        // In unixODBC's files, whose other writer odbcinst takes no lock, a
        // gate before the file's writers from the last look at it on: a
        // write that would reach the file after that look, and after the
        // rename no longer be at the path, waits in its open instead.
        // A writer that comes meanwhile is let in, and the change goes on
        // only when it wrote nothing (it opened the file to append, as
        // unixODBC does to a user's odbc.ini whenever it reads it); what one
        // wrote is read on the next try.
        WriterGate gate;
        if (!wholeBehindGate(gate, namesIgnoreCase, file.fd, target, old, current, readAt, writerDeadline)) {
            ::unlink(temp.c_str());
            continue;
        }
        // The old file keeps a name (ours) until no write can reach it
        // unseen: one that came into the gate in the instant of the rename
        // is let in with the old file back at the path.
        // A program that renamed its own file into place after that look
        // (sed -i, an editor) has it back at the path, and the change is
        // made again on it.
        // (Tests that play another program between that look and the rename
        // hold the rename back by QUORVANE_TEST_BEFORE_RENAME_MS.)
        if (const char* pause = std::getenv("QUORVANE_TEST_BEFORE_RENAME_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(pause, nullptr, 10)));
        const Swap done = swapIntoPlace(temp, target, old, placed.fd, why);
        if (done == Swap::Failed)
            return false;
        if (done == Swap::OtherFile) {
            gate.release();
            continue;
        }
        if (done == Swap::Exchanged && !gate.held()) {
            // A program holding the old file open to append to it (`exec
            // 3>>odbc.ini`; a gate cannot be had while it does) would append
            // its later lines to a file with no name: now that no new opener
            // reaches that file, one that still holds it after a moment is
            // such a program. The old file goes back to the path, and the
            // change waits for it to let go, as for a rewriter.
            std::string who;
            const auto graceEnd = std::chrono::steady_clock::now() + kAppenderGrace;
            bool holding = false;
            for (int looks = 0; (holding = heldOpenForWritingElsewhere(file.fd, old, &who, true)) &&
                                std::chrono::steady_clock::now() < graceEnd;
                 ++looks)
                std::this_thread::sleep_for(std::min(kQuietTime, std::chrono::milliseconds(5 * (looks + 1))));
            const PutBack back =
                holding && ourFileUntouched(placed.fd, bytes) ? putBack(temp, target, placed.fd) : PutBack::Failed;
            if (back == PutBack::AnotherFileCame) {
                // Another program's file came to the path meanwhile: the
                // change is made again on it.
                gate.release();
                continue;
            }
            if (back == PutBack::Done) {
                ::unlink(temp.c_str());
                for (int looks = 0; heldOpenForWritingElsewhere(file.fd, old, &who, true); ++looks) {
                    if (std::chrono::steady_clock::now() >= writerDeadline) {
                        why = target + " keeps being changed by another program that does not lock it: " + who +
                              ", all the while this change waited (what it writes after a change would go into a "
                              "file that no longer has a name); nothing was written. Try again when that program "
                              "has closed the file.";
                        return false;
                    }
                    std::this_thread::sleep_for(holdPause(looks));
                }
                continue;
            }
        }
        if (done == Swap::Exchanged) {
            // A writer that found the old file by its name just before the
            // rename may reach the gate a moment after it (tests that play
            // such a writer on a busy machine set a longer moment in
            // QUORVANE_TEST_PUT_BACK_MS).
            const char* testMoment = std::getenv("QUORVANE_TEST_PUT_BACK_MS");
            const auto moment = testMoment != nullptr ? std::chrono::milliseconds(std::strtol(testMoment, nullptr, 10))
                                                      : kLateWriterTime;
            if (gate.writerCame(std::chrono::steady_clock::now() + moment) && !gate.lost() && putBacks < 3 &&
                ourFileUntouched(placed.fd, bytes) && putBack(temp, target, placed.fd) == PutBack::Done) {
                ++putBacks;
                // The old file is at the path again, as it was: the writer
                // writes into it, and the change is made again on that.
                const bool gone = gate.letWriterInAndRetake(file.fd, writerDeadline);
                // What it left is read with the gate taken again, before it
                // is let go: odbcinst writes the file once per driver or key
                // it installs, one write right after the other, and its next
                // open, let through, would empty the file under this read.
                const char* testPause = std::getenv("QUORVANE_TEST_LET_IN_READ_MS");
                if (gone && testPause != nullptr)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(testPause, nullptr, 10)));
                std::string left;
                bool writerDone = gone && readFrom(file.fd, left);
                if (!gone)
                    gate.release();
                // Without the gate back (programs that keep opening the file
                // to append keep it from being had), the writer is done once
                // its text stays the same for the quiet time and no program
                // holds the file open to rewrite it.
                for (int looks = 0; !gone && !writerDone && readFrom(file.fd, left); ++looks) {
                    const auto leftAt = std::chrono::steady_clock::now();
                    writerDone = confirmedWhole(target, old, left, leftAt, writerDeadline);
                    struct stat atPath = {};
                    if (writerDone || leftAt >= writerDeadline || ::stat(target.c_str(), &atPath) != 0 ||
                        atPath.st_dev != old.st_dev || atPath.st_ino != old.st_ino)
                        break;
                    std::this_thread::sleep_for(holdPause(looks));
                }
                // One that let go of it empty or cut stopped half way through
                // its rewrite: that is never taken for the file's text (as
                // when it reaches the file after the rename), and ours takes
                // the path again, unless another file came there meanwhile.
                // The gate is still held then: a writer that comes meanwhile
                // rewrites the file, and its text is read on the next try.
                struct stat atPath = {};
                if (writerDone && left != current && halfText(left, current) && !gate.writerCame() &&
                    ::stat(target.c_str(), &atPath) == 0 && atPath.st_dev == old.st_dev &&
                    atPath.st_ino == old.st_ino) {
                    if (renameIntoPlace(temp, target, why))
                        why = halfRewriteText(target, left);
                    return false;
                }
                gate.release();
                ::unlink(temp.c_str());
                continue;
            }
            ::unlink(temp.c_str());
        }
        return keepLateChanges(target, newFileMode, file, placed, current, bytes, namesIgnoreCase, acceptMerge, gate,
                               why);
    }
    std::string who;
    if (followPath(target, newFileMode, file, old, why) && heldOpenForWritingElsewhere(file.fd, old, &who)) {
        why = target + " keeps being changed by another program that does not lock it: " + who +
              ", all the while this change waited; nothing was written. Try again when that program is done (has "
              "closed the file).";
        return false;
    }
    why = target + " keeps being changed by another program that does not lock it (such as unixODBC's odbcinst) " +
          "while this change is made; nothing was written. Try again when that program is done.";
    return false;
    // The lock ends when the descriptor of the old file is closed.
}

bool sharedTextFileWhole(const std::string& path, std::string* whole)
{
    if (whole != nullptr)
        whole->clear();
    const std::string target = sharedFileTarget(path);
    if (target.empty())
        return false;
    // odbcinst run one time after another keeps changing the file for as
    // long as its script runs: that is waited out until the deadline.
    const auto writerDeadline = std::chrono::steady_clock::now() + kWriterWait;
    for (int attempt = 0; attempt < 8 || std::chrono::steady_clock::now() < writerDeadline; ++attempt) {
        Fd file;
        file.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0)
            return errno == ENOENT;
        struct stat st = {};
        std::string bytes;
        if (::fstat(file.fd, &st) != 0 || !readAll(file.fd, bytes))
            return false;
        if (confirmedWhole(target, st, bytes, std::chrono::steady_clock::now(), writerDeadline)) {
            if (whole != nullptr)
                whole->swap(bytes);
            return true;
        }
    }
    return false;
}

SharedFileLock::SharedFileLock(const std::string& path, mode_t newFileMode)
{
    const std::string target = sharedFileTarget(path);
    if (target.empty()) {
        why_ = path + " is a chain of symbolic links too long to follow";
        return;
    }
    Fd file;
    if (openLocked(target, newFileMode, file, why_))
        std::swap(fd_, file.fd);
}

SharedFileLock::~SharedFileLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// ---- IniText ----

namespace
{
bool isBlankChar(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isBlankChar(text[begin]))
        ++begin;
    while (end > begin && isBlankChar(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}
} // namespace

IniText::IniText(std::string bytes, bool namesIgnoreCase) : bytes_(std::move(bytes)), ignoreCase_(namesIgnoreCase)
{
    parse();
}

void IniText::parse()
{
    lines_.clear();
    std::string section;
    size_t at = 0;
    while (at < bytes_.size()) {
        size_t next = bytes_.find('\n', at);
        next = next == std::string::npos ? bytes_.size() : next + 1;
        Line line;
        line.begin = at;
        line.end = next;
        size_t contentEnd = next;
        if (contentEnd > at && bytes_[contentEnd - 1] == '\n')
            --contentEnd;
        size_t first = at;
        if (at == 0 && bytes_.compare(0, 3, "\xEF\xBB\xBF") == 0) // a byte-order mark left by an editor
            first = std::min<size_t>(3, contentEnd);
        while (first < contentEnd && isBlankChar(bytes_[first]))
            ++first;
        if (first == contentEnd) {
            line.kind = Kind::Blank;
        } else if (bytes_[first] == '[') {
            line.kind = Kind::Section;
            size_t close = bytes_.find(']', first);
            if (close == std::string::npos || close > contentEnd)
                close = contentEnd;
            line.name = trimmed(bytes_, first + 1, close);
            section = line.name;
        } else if (bytes_[first] == ';' || bytes_[first] == '#') {
            line.kind = Kind::Comment;
        } else {
            line.kind = Kind::Key;
            size_t eq = bytes_.find('=', first);
            if (eq == std::string::npos || eq > contentEnd)
                eq = contentEnd;
            line.name = trimmed(bytes_, first, eq);
            size_t valueBegin = eq < contentEnd ? eq + 1 : contentEnd;
            while (valueBegin < contentEnd && isBlankChar(bytes_[valueBegin]))
                ++valueBegin;
            size_t valueEnd = contentEnd;
            for (size_t i = eq + 1; inlineComments_ && i < contentEnd; ++i) {
                if ((bytes_[i] == ';' || bytes_[i] == '#') && (bytes_[i - 1] == ' ' || bytes_[i - 1] == '\t')) {
                    valueEnd = i;
                    break;
                }
            }
            while (valueEnd > valueBegin && isBlankChar(bytes_[valueEnd - 1]))
                --valueEnd;
            line.valueBegin = valueBegin;
            line.valueEnd = valueEnd;
        }
        line.section = section;
        lines_.push_back(std::move(line));
        at = next;
    }
}

bool IniText::same(const std::string& a, const std::string& b) const
{
    if (!ignoreCase_)
        return a == b;
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

long IniText::findSection(const std::string& section) const
{
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind == Kind::Section && same(lines_[i].name, section))
            return static_cast<long>(i);
    }
    return -1;
}

bool IniText::hasSection(const std::string& section) const
{
    return section.empty() || findSection(section) >= 0;
}

std::vector<std::string> IniText::sectionNames() const
{
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        if (line.kind != Kind::Section)
            continue;
        bool known = false;
        for (const std::string& name : names)
            known = known || same(name, line.name);
        if (!known)
            names.push_back(line.name);
    }
    return names;
}

long IniText::findKey(const std::string& section, const std::string& key) const
{
    // Readers take the first section of a name; its keys run to the next header.
    long i = section.empty() ? 0 : findSection(section);
    if (i < 0)
        return -1;
    if (!section.empty())
        ++i;
    for (; i < static_cast<long>(lines_.size()) && lines_[static_cast<size_t>(i)].kind != Kind::Section; ++i) {
        const Line& line = lines_[static_cast<size_t>(i)];
        if (line.kind == Kind::Key && same(line.name, key))
            return i;
    }
    return -1;
}

bool IniText::hasKeys(const std::string& section) const
{
    long i = section.empty() ? 0 : findSection(section);
    if (i < 0)
        return false;
    if (!section.empty())
        ++i;
    for (; i < static_cast<long>(lines_.size()) && lines_[static_cast<size_t>(i)].kind != Kind::Section; ++i) {
        if (lines_[static_cast<size_t>(i)].kind == Kind::Key)
            return true;
    }
    return false;
}

std::optional<std::string> IniText::value(const std::string& section, const std::string& key) const
{
    const long i = findKey(section, key);
    if (i < 0)
        return std::nullopt;
    const Line& line = lines_[static_cast<size_t>(i)];
    return bytes_.substr(line.valueBegin, line.valueEnd - line.valueBegin);
}

std::string IniText::lineEnd() const
{
    // New lines end as the file's lines do.
    for (const Line& line : lines_) {
        if (line.end > line.begin && bytes_[line.end - 1] == '\n')
            return line.end - line.begin >= 2 && bytes_[line.end - 2] == '\r' ? "\r\n" : "\n";
    }
    return "\n";
}

void IniText::set(const std::string& section, const std::string& key, const std::string& value)
{
    const long at = findKey(section, key);
    if (at >= 0) {
        const Line& line = lines_[static_cast<size_t>(at)];
        if (bytes_.compare(line.valueBegin, line.valueEnd - line.valueBegin, value) == 0)
            return;
        const bool hadEquals = bytes_.find('=', line.begin) < line.valueBegin || line.valueBegin != line.valueEnd;
        std::string replacement = hadEquals ? value : "=" + value;
        // A comment right after an empty value stays apart from the new one.
        if (inlineComments_ && !value.empty() && line.valueEnd < bytes_.size() &&
            (bytes_[line.valueEnd] == ';' || bytes_[line.valueEnd] == '#'))
            replacement += ' ';
        bytes_.replace(line.valueBegin, line.valueEnd - line.valueBegin, replacement);
        parse();
        return;
    }
    const std::string end = lineEnd();
    const std::string newLine = key + "=" + value + end;
    const long header = section.empty() ? -1 : findSection(section);
    if (!section.empty() && header < 0) {
        // A new section at the end, after a blank line.
        std::string tail;
        if (!bytes_.empty() && bytes_.back() != '\n')
            tail += end;
        if (blankBeforeSection_ && !lines_.empty() && lines_.back().kind != Kind::Blank)
            tail += end;
        bytes_ += tail + "[" + section + "]" + end + newLine;
        parse();
        return;
    }
    // After the last key of the section, else right after its header (the
    // root: before the first section).
    size_t insertAt = header >= 0 ? lines_[static_cast<size_t>(header)].end : 0;
    for (size_t i = header >= 0 ? static_cast<size_t>(header) + 1 : 0;
         i < lines_.size() && lines_[i].kind != Kind::Section; ++i) {
        if (lines_[i].kind == Kind::Key)
            insertAt = lines_[i].end;
    }
    std::string text = newLine;
    if (insertAt > 0 && bytes_[insertAt - 1] != '\n')
        text = end + text;
    bytes_.insert(insertAt, text);
    parse();
}

std::vector<long> IniText::sectionHeaders(const std::string& section) const
{
    std::vector<long> headers;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].kind == Kind::Section && same(lines_[i].name, section))
            headers.push_back(static_cast<long>(i));
    }
    return headers;
}

size_t IniText::sectionCount(const std::string& section) const
{
    return sectionHeaders(section).size();
}

std::optional<std::string> IniText::value(const std::string& section, const std::string& key, size_t occurrence) const
{
    const std::vector<long> headers = sectionHeaders(section);
    if (occurrence >= headers.size())
        return std::nullopt;
    for (size_t i = static_cast<size_t>(headers[occurrence]) + 1; i < lines_.size() && lines_[i].kind != Kind::Section;
         ++i) {
        const Line& line = lines_[i];
        if (line.kind == Kind::Key && same(line.name, key))
            return bytes_.substr(line.valueBegin, line.valueEnd - line.valueBegin);
    }
    return std::nullopt;
}

bool IniText::removeSection(const std::string& section)
{
    return removeSectionIf(section, [](size_t) { return true; });
}

bool IniText::removeSectionIf(const std::string& section, const std::function<bool(size_t occurrence)>& which)
{
    if (section.empty())
        return false;
    const std::vector<long> headers = sectionHeaders(section);
    bool removed = false;
    // From the last to the first, so that the earlier ones keep their lines.
    for (size_t n = headers.size(); n-- > 0;) {
        if (!which(n))
            continue;
        removeSectionAt(static_cast<size_t>(headers[n]));
        removed = true;
    }
    return removed;
}

bool IniText::removeKey(const std::string& section, const std::string& key)
{
    const long at = findKey(section, key);
    if (at < 0)
        return false;
    const Line& line = lines_[static_cast<size_t>(at)];
    bytes_.erase(line.begin, line.end - line.begin);
    parse();
    return true;
}

std::optional<std::pair<size_t, std::string>> IniText::indentedKey(const std::string& section) const
{
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        if (line.kind != Kind::Key || !same(line.section, section) || !isBlankChar(bytes_[line.begin]))
            continue;
        size_t end = line.end;
        while (end > line.begin && (bytes_[end - 1] == '\n' || bytes_[end - 1] == '\r'))
            --end;
        return std::make_pair(i + 1, bytes_.substr(line.begin, end - line.begin));
    }
    return std::nullopt;
}

void IniText::removeSectionAt(size_t header)
{
    size_t first = header;
    size_t last = first + 1; // one past the section's last line
    while (last < lines_.size() && lines_[last].kind != Kind::Section)
        ++last;
    // Comments (and the blanks between them) right before the next header
    // stay with that section; the blank lines before them go.
    size_t keepFrom = last;
    if (last < lines_.size()) {
        size_t i = last;
        while (i > first + 1 && (lines_[i - 1].kind == Kind::Comment || lines_[i - 1].kind == Kind::Blank))
            --i;
        while (i < last && lines_[i].kind == Kind::Blank)
            ++i;
        keepFrom = i;
    }
    // The last section of the text takes the blank lines that set it off
    // along, so that adding and removing it leaves the text as it was.
    if (keepFrom == lines_.size()) {
        while (first > 0 && lines_[first - 1].kind == Kind::Blank)
            --first;
    }
    const size_t begin = lines_[first].begin;
    const size_t end = keepFrom < lines_.size() ? lines_[keepFrom].begin : bytes_.size();
    bytes_.erase(begin, end - begin);
    parse();
}

namespace
{
// unixODBC reads a line of its files in pieces of at most this many bytes
// (a buffer of 1000 with its terminator): the rest of a longer line is read as
// a line of its own.
constexpr size_t kUnixOdbcLineBytes = 999;

// The longest rest of a line that is taken for a key name of its own when it
// is one word: keys are short words; a longer rest is plain text.
constexpr size_t kBareKeyBytes = 64;

// The first line whose rest beyond that length unixODBC would read as a
// section header or a key of its own, which this program's reading of the
// file does not see: a change made on the file would not read back as made.
// A rest that is one short word is a key name without "=" (unixODBC reads
// "PORT" as PORT with an empty value, before the line that sets it); a rest
// of longer plain text is read as a key no program asks for, and kept.
std::string cutLineProblem(const std::string& bytes)
{
    size_t at = 0;
    for (int number = 1; at < bytes.size(); ++number) {
        size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end;
        for (size_t piece = at + kUnixOdbcLineBytes; piece < end; piece += kUnixOdbcLineBytes) {
            const std::string text = trimmed(bytes, piece, std::min(end, piece + kUnixOdbcLineBytes));
            // A rest that opens a section, holds a key's "=" or is a key's
            // name: unixODBC reads a section or a key there that this
            // reading does not.
            const bool bareKey = !text.empty() && text[0] != ';' && text[0] != '#' && text.size() <= kBareKeyBytes &&
                                 text.find_first_of(" \t") == std::string::npos;
            if (text.empty() || (text[0] != '[' && text.find('=') == std::string::npos && !bareKey))
                continue;
            return "its line " + std::to_string(number) + " is " + std::to_string(end - at) +
                   " bytes long; unixODBC reads at most " + std::to_string(kUnixOdbcLineBytes) +
                   " bytes of a line and takes the rest (\"" + maskAddressSecretsForText(text).substr(0, 40) +
                   "\") for a line of its own, so the file would not read back as changed. Shorten that line "
                   "(or split it) and run the command again";
        }
        at = end + 1;
    }
    return std::string();
}
} // namespace

std::string unixOdbcReadProblem(const std::string& bytes)
{
    // unixODBC takes a file whose first section header does not start its
    // line, or that has anything but blank and comment lines before it, for
    // no INI file at all: it then reads no section of it.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return "it begins with a byte-order mark (the bytes EF BB BF), with which unixODBC reads none of its "
               "sections; save it without one";
    const std::string cut = cutLineProblem(bytes);
    if (!cut.empty())
        return cut;
    size_t at = 0;
    for (int number = 1; at < bytes.size(); ++number) {
        size_t next = bytes.find('\n', at);
        next = next == std::string::npos ? bytes.size() : next + 1;
        if (bytes[at] == '[')
            return std::string();
        const std::string text = trimmed(bytes, at, next > at && bytes[next - 1] == '\n' ? next - 1 : next);
        if (!text.empty() && text[0] != ';' && text[0] != '#')
            return "its line " + std::to_string(number) + " (\"" + maskAddressSecretsForText(text).substr(0, 60) +
                   "\") stands before the first section header that starts its line, with which unixODBC reads none "
                   "of its sections; remove the line or put the header at the start of its line";
        at = next;
    }
    return std::string();
}

// ---- Merging the changes of several writers ----

namespace
{
// One key line with the comment and blank lines right before it.
struct MergeUnit {
    std::string id;    // the key's name (compared as the file compares names) and its occurrence
    std::string name;  // the key's name as written, for messages
    std::string lead;  // comment and blank lines before the key line
    std::string line;  // the key line, its line end included
    std::string sense; // what a reader takes from the line: name and value
};

// A section: the comments that describe it (right before its header), its
// header, its keys, and the comment and blank lines after its last key. The
// lines before the first header are the root section, with an empty header.
struct MergeBlock {
    std::string id;
    std::string identity; // its folded Driver value in unixODBC's files, else empty
    std::string name;
    std::string pre;
    std::string header;
    std::vector<MergeUnit> units;
    std::string tail;
};

struct MergeText {
    std::vector<MergeBlock> blocks;
    bool finalNewline = true; // false when the text's last line has no line end
    std::string lineEnd;      // the first line end of the text ("" when it has none)
};

// The meaning of comment and blank lines: their text without the blanks at
// either end and without the line ends (odbcinst writes "\n" where an editor
// wrote "\r\n").
std::string commentSense(const std::string& text)
{
    std::string sense;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        sense += trimmed(text, at, next > at && text[next - 1] == '\n' ? next - 1 : next);
        sense += '\n';
        at = next;
    }
    return sense;
}

std::string foldedName(const std::string& name, bool ignoreCase)
{
    if (!ignoreCase)
        return name;
    std::string folded = name;
    for (char& c : folded)
        c = lowerAscii(c);
    return folded;
}

// In unixODBC's files (names compared without regard to case) a section's
// Driver key says whose it is: a data source of one driver put in the place
// of another's under the same name is another section, never a change of it.
std::string identityOf(const MergeBlock& block, bool ignoreCase)
{
    if (!ignoreCase)
        return std::string();
    for (const MergeUnit& unit : block.units) {
        if (unit.id == "driver\x1f"
                       "0")
            return foldedName(unit.sense.substr(unit.sense.find('=') + 1), true);
    }
    return std::string();
}

// Reads the text as the IniText reading does (leading blanks skipped, "["
// a header, ";" or "#" a comment, any other line a key up to its first "=").
MergeText readForMerge(std::string text, bool ignoreCase)
{
    MergeText out;
    const size_t firstEnd = text.find('\n');
    if (firstEnd != std::string::npos)
        out.lineEnd = firstEnd > 0 && text[firstEnd - 1] == '\r' ? "\r\n" : "\n";
    if (!text.empty() && text.back() != '\n') {
        out.finalNewline = false;
        text += out.lineEnd.empty() ? "\n" : out.lineEnd;
    }
    std::unordered_map<std::string, int> sectionsSeen; // folded name -> occurrences before
    std::unordered_map<std::string, int> keysSeen;
    const auto occurrence = [](std::unordered_map<std::string, int>& seen, const std::string& folded) {
        return std::to_string(seen[folded]++);
    };
    MergeBlock block; // the root section
    block.id = std::string("\x01root");
    std::string loose; // comment and blank lines since the last key or header
    size_t at = 0;
    while (at < text.size()) {
        size_t next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        const std::string line = text.substr(at, next - at);
        // A byte-order mark an editor left is no part of the first line's sense.
        const size_t from = at == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : at;
        const std::string content =
            trimmed(text, std::min(from, next), next > at && text[next - 1] == '\n' ? next - 1 : next);
        at = next;
        if (content.empty() || content[0] == ';' || content[0] == '#') {
            loose += line;
            continue;
        }
        if (content[0] == '[') {
            // The comment and blank lines right before the header go with
            // its section: the comments describe it, and the blank lines set
            // it off from the one before (in the files that have them).
            MergeBlock section;
            section.pre = loose;
            loose.clear();
            out.blocks.push_back(std::move(block));
            size_t close = content.find(']');
            section.name = trimmed(content, 1, close == std::string::npos ? content.size() : close);
            const std::string folded = foldedName(section.name, ignoreCase);
            section.id = folded + '\x1f' + occurrence(sectionsSeen, folded);
            section.header = line;
            keysSeen.clear();
            block = std::move(section);
            continue;
        }
        MergeUnit unit;
        const size_t eq = content.find('=');
        unit.name = trimmed(content, 0, eq == std::string::npos ? content.size() : eq);
        const std::string folded = foldedName(unit.name, ignoreCase);
        unit.id = folded + '\x1f' + occurrence(keysSeen, folded);
        unit.sense =
            folded + '=' + (eq == std::string::npos ? std::string() : trimmed(content, eq + 1, content.size()));
        unit.lead = loose;
        unit.line = line;
        loose.clear();
        block.units.push_back(std::move(unit));
    }
    block.tail = loose;
    out.blocks.push_back(std::move(block));
    for (MergeBlock& each : out.blocks)
        each.identity = identityOf(each, ignoreCase);
    return out;
}

// What a reader takes from a section besides its name: whose it is and its keys.
std::string blockContent(const MergeBlock& block)
{
    std::string sense = block.identity + '\n';
    for (const MergeUnit& unit : block.units)
        sense += unit.sense + '\n';
    return sense;
}

// Sections of a name that a file holds more than once are told apart by what
// they hold, not by their place alone: in a version of the text, a section
// that holds what a section of the name in the versions it is matched to
// (the base, and for a merge also what it was made of) holds is that one, at
// the same place first; the others are matched to the remaining ones of the
// same Driver, at the same place first, then in their order; any left are
// new. A writer that removed the first of two sections of a name so changed
// neither the second nor the first.
void matchRepeats(const std::vector<const MergeText*>& references, MergeText& side)
{
    const auto nameOf = [](const std::string& id) { return id.substr(0, id.find('\x1f')); };
    struct Candidate {
        std::string id, content, identity;
        size_t place; // among the sections of the name in its version
    };
    std::unordered_map<std::string, std::vector<Candidate>> known;
    std::unordered_map<std::string, size_t> most; // the most sections of a name in one version
    for (const MergeText* reference : references) {
        std::unordered_map<std::string, size_t> places;
        for (const MergeBlock& block : reference->blocks) {
            if (block.id == "\x01root")
                continue;
            const std::string name = nameOf(block.id);
            const size_t place = places[name]++;
            most[name] = std::max(most[name], place + 1);
            std::vector<Candidate>& list = known[name];
            const std::string content = blockContent(block);
            if (std::none_of(list.begin(), list.end(), [&](const Candidate& c) {
                    return c.id == block.id && c.content == content && c.place == place;
                }))
                list.push_back({block.id, content, block.identity, place});
        }
    }
    std::unordered_map<std::string, std::vector<MergeBlock*>> sideByName;
    std::vector<std::string> names; // the side's names in file order
    for (MergeBlock& block : side.blocks) {
        if (block.id == "\x01root")
            continue;
        auto& list = sideByName[nameOf(block.id)];
        if (list.empty())
            names.push_back(nameOf(block.id));
        list.push_back(&block);
    }
    for (const std::string& name : names) {
        std::vector<MergeBlock*>& list = sideByName[name];
        static const std::vector<Candidate> none;
        const auto found = known.find(name);
        const std::vector<Candidate>& from = found == known.end() ? none : found->second;
        if (list.size() < 2 && most[name] < 2)
            continue;
        std::vector<std::string> used;
        std::vector<bool> matched(list.size(), false);
        std::vector<std::string> contents;
        for (const MergeBlock* block : list)
            contents.push_back(blockContent(*block));
        // Alike at the same place first, then anywhere (sections alike in
        // every way keep their order).
        const auto pass = [&](bool samePlace, bool sameContent) {
            for (size_t i = 0; i < list.size(); ++i) {
                for (size_t j = 0; !matched[i] && j < from.size(); ++j) {
                    const Candidate& c = from[j];
                    if ((samePlace && c.place != i) ||
                        (sameContent ? c.content != contents[i] : c.identity != list[i]->identity) ||
                        std::find(used.begin(), used.end(), c.id) != used.end())
                        continue;
                    list[i]->id = c.id;
                    used.push_back(c.id);
                    matched[i] = true;
                }
            }
        };
        pass(true, true);
        pass(false, true);
        pass(true, false);
        pass(false, false);
        size_t next = 0;
        for (const Candidate& c : from)
            next = std::max(next,
                            static_cast<size_t>(std::strtoul(c.id.c_str() + c.id.find('\x1f') + 1, nullptr, 10)) + 1);
        for (size_t i = 0; i < list.size(); ++i) {
            if (!matched[i])
                list[i]->id = name + '\x1f' + std::to_string(next++);
        }
    }
}

// The text with its line ends made `end` where its own first one is the
// other kind: a writer that wrote the whole file with other line ends (odbcinst
// writes "\n") gives its lines those of the text it changed. A text of the
// same kind keeps each line's end as it is.
std::string withLineEnds(const std::string& text, const std::string& end)
{
    const size_t first = text.find('\n');
    if (end.empty() || first == std::string::npos)
        return text;
    const bool crlf = first > 0 && text[first - 1] == '\r';
    if (crlf == (end == "\r\n"))
        return text;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            const bool hadCr = i > 0 && text[i - 1] == '\r';
            if (crlf && hadCr)
                out.pop_back();
            else if (!crlf && !hadCr)
                out += '\r';
        }
        out += text[i];
    }
    return out;
}

// A version of the text read with its sections matched to the base's.
MergeText readMatched(const std::vector<const MergeText*>& references, const std::string& text, bool ignoreCase,
                      const std::string& end)
{
    MergeText read = readForMerge(withLineEnds(text, end), ignoreCase);
    matchRepeats(references, read);
    return read;
}

std::string headerSense(const MergeBlock& block)
{
    return block.id + '\x1d' + block.identity;
}

// What readers take from a section: its header and keys, not its comments.
std::string blockSense(const MergeBlock& block)
{
    std::string sense = headerSense(block) + '\n';
    for (const MergeUnit& unit : block.units)
        sense += unit.sense + '\n';
    return sense;
}

std::string sectionLabel(const MergeBlock& block)
{
    return block.id == "\x01root" ? std::string("the lines before the first section") : "[" + block.name + "]";
}

// One part of three versions: a side that left its meaning alone takes the
// other's; both changing it the same way agree; two different changes are a
// conflict the later writer wins. Unchanged meaning keeps the base's bytes.
enum class Taken { Base, Early, Late, LateOverEarly };

Taken mergePart(const std::string* base, const std::string& baseSense, const std::string& earlySense,
                const std::string& lateSense)
{
    const bool earlyChanged = base == nullptr || earlySense != baseSense;
    const bool lateChanged = base == nullptr || lateSense != baseSense;
    if (!earlyChanged && !lateChanged)
        return Taken::Base;
    if (!lateChanged)
        return Taken::Early;
    return earlyChanged && earlySense != lateSense ? Taken::LateOverEarly : Taken::Late;
}

// The comment lines of three versions merged (a conflict keeps the later's).
std::string mergeComments(const std::string* base, const std::string& early, const std::string& late)
{
    switch (mergePart(base, base != nullptr ? commentSense(*base) : std::string(), commentSense(early),
                      commentSense(late))) {
    case Taken::Base:
        return *base;
    case Taken::Early:
        return early;
    default:
        return late;
    }
}

// Merges lists of things named by id: each kept thing is merged by
// `mergeOne(base or null, early, late)`; a thing one side removed stays
// removed unless the other changed what it means (`sense`), a conflict the
// later writer wins. The order is the later side's, with what only the
// earlier side has placed after its predecessor there.
template <class T, class Sense, class MergeOne, class Removed>
std::vector<T> mergeById(const std::vector<T>& base, const std::vector<T>& early, const std::vector<T>& late,
                         Sense sense, MergeOne mergeOne, Removed removedConflict)
{
    // Each side indexed once by id (ids are unique within a side; the first
    // of a repeat is the one found): a file of thousands of sections merges
    // in linear time.
    using Index = std::unordered_map<std::string, const T*>;
    const auto indexOf = [](const std::vector<T>& list) {
        Index index;
        index.reserve(list.size());
        for (const T& item : list)
            index.emplace(item.id, &item);
        return index;
    };
    const Index baseIndex = indexOf(base), earlyIndex = indexOf(early), lateIndex = indexOf(late);
    const auto find = [&](const std::vector<T>& list, const std::string& id) -> const T* {
        const Index& index = &list == &base ? baseIndex : &list == &early ? earlyIndex : lateIndex;
        const auto found = index.find(id);
        return found == index.end() ? nullptr : found->second;
    };
    // Whether a thing of that id goes into the result, and how.
    const auto take = [&](const std::string& id, T& out) {
        const T* b = find(base, id);
        const T* e = find(early, id);
        const T* l = find(late, id);
        if (e == nullptr && l == nullptr)
            return false;
        if (b != nullptr && e == nullptr) { // removed by the earlier writer
            if (sense(*l) == sense(*b))
                return false;
            removedConflict(*l, true);
            out = *l;
            return true;
        }
        if (b != nullptr && l == nullptr) { // removed by the later writer
            if (sense(*e) != sense(*b))
                removedConflict(*e, false);
            return false;
        }
        if (e == nullptr || l == nullptr) {
            out = e != nullptr ? *e : *l;
            return true;
        }
        out = mergeOne(b, *e, *l);
        return true;
    };
    std::vector<T> result;
    std::vector<std::string> taken;
    for (const T& item : late) {
        T out;
        if (take(item.id, out)) {
            result.push_back(std::move(out));
            taken.push_back(item.id);
        }
    }
    for (size_t i = 0; i < early.size(); ++i) {
        if (find(late, early[i].id) != nullptr)
            continue;
        T out;
        if (!take(early[i].id, out))
            continue;
        // After the nearest thing before it in the earlier side that is kept.
        size_t at = 0;
        for (size_t j = i; j-- > 0;) {
            const auto kept = std::find(taken.begin(), taken.end(), early[j].id);
            if (kept != taken.end()) {
                at = static_cast<size_t>(kept - taken.begin()) + 1;
                break;
            }
        }
        result.insert(result.begin() + static_cast<long>(at), std::move(out));
        taken.insert(taken.begin() + static_cast<long>(at), early[i].id);
    }
    return result;
}

std::string valueText(const MergeUnit& unit)
{
    const size_t eq = unit.sense.find('=');
    return unit.sense.substr(eq + 1);
}

std::string serialized(const std::vector<MergeBlock>& blocks)
{
    std::string text;
    for (const MergeBlock& block : blocks) {
        text += block.pre + block.header;
        for (const MergeUnit& unit : block.units)
            text += unit.lead + unit.line;
        text += block.tail;
    }
    return text;
}

} // namespace

IniMergeResult mergeIniChanges(const std::string& base, const std::string& earlier, const std::string& later,
                               bool namesIgnoreCase)
{
    const MergeText b = readForMerge(base, namesIgnoreCase);
    // Lines of a side written with other line ends than the base's take the
    // base's; every other line keeps its own.
    std::string end = b.lineEnd;
    if (end.empty()) {
        const size_t first = earlier.find('\n') != std::string::npos ? earlier.find('\n') : later.find('\n');
        const std::string& from = earlier.find('\n') != std::string::npos ? earlier : later;
        if (first != std::string::npos)
            end = first > 0 && from[first - 1] == '\r' ? "\r\n" : "\n";
    }
    const MergeText e = readMatched({&b}, earlier, namesIgnoreCase, end);
    const MergeText l = readMatched({&b}, later, namesIgnoreCase, end);
    IniMergeResult result;
    std::vector<std::string>& conflicts = result.conflicts;

    const auto mergeUnits = [&](const MergeBlock* baseBlock, const MergeBlock& early, const MergeBlock& late) {
        static const std::vector<MergeUnit> none;
        const std::string label = sectionLabel(late);
        return mergeById(
            baseBlock != nullptr ? baseBlock->units : none, early.units, late.units,
            [](const MergeUnit& u) { return u.sense; },
            [&](const MergeUnit* bu, const MergeUnit& eu, const MergeUnit& lu) {
                MergeUnit out = lu;
                out.lead = mergeComments(bu != nullptr ? &bu->lead : nullptr, eu.lead, lu.lead);
                const Taken line =
                    mergePart(bu != nullptr ? &bu->line : nullptr, bu != nullptr ? bu->sense : "", eu.sense, lu.sense);
                if (line == Taken::Base) {
                    out.line = bu->line;
                    out.sense = bu->sense;
                } else if (line == Taken::Early) {
                    out.line = eu.line;
                    out.sense = eu.sense;
                } else if (line == Taken::LateOverEarly) {
                    conflicts.push_back(label + " " + lu.name + ": one writer set \"" + valueText(eu) +
                                        "\" and a later one \"" + valueText(lu) + "\"; \"" + valueText(lu) +
                                        "\" was kept");
                }
                return out;
            },
            [&](const MergeUnit& changed, bool keptByLater) {
                conflicts.push_back(label + " " + changed.name +
                                    (keptByLater ? ": one writer removed it and a later one set \"" +
                                                       valueText(changed) + "\"; the later one's key was kept"
                                                 : ": one writer set \"" + valueText(changed) +
                                                       "\" and a later one removed it; it stays removed"));
            });
    };

    std::vector<MergeBlock> blocks = mergeById(
        b.blocks, e.blocks, l.blocks, blockSense,
        [&](const MergeBlock* bb, const MergeBlock& eb, const MergeBlock& lb) {
            // A section put in the place of another (another Driver) takes
            // no change made to the one it replaced.
            if (eb.identity != lb.identity) {
                const bool lateReplaced = bb != nullptr && bb->identity == eb.identity;
                const bool earlyReplaced = bb != nullptr && bb->identity == lb.identity;
                if (lateReplaced && blockSense(eb) == blockSense(*bb))
                    return lb;
                if (earlyReplaced && blockSense(lb) == blockSense(*bb))
                    return eb;
                conflicts.push_back(sectionLabel(lb) +
                                    (earlyReplaced ? ": one writer put another driver's section in its place and a "
                                                     "later one changed it; the later one's section was kept"
                                                   : ": one writer changed it and a later one put another driver's "
                                                     "section in its place; the later one's section was kept"));
                return lb;
            }
            if (bb != nullptr && bb->identity != eb.identity)
                bb = nullptr; // both put the same other section in its place
            MergeBlock out = lb;
            out.pre = mergeComments(bb != nullptr ? &bb->pre : nullptr, eb.pre, lb.pre);
            // The same id is the same name (as names compare): the spelling of
            // the later writer that changed it.
            out.header = mergeComments(bb != nullptr ? &bb->header : nullptr, eb.header, lb.header);
            out.units = mergeUnits(bb, eb, lb);
            out.tail = mergeComments(bb != nullptr ? &bb->tail : nullptr, eb.tail, lb.tail);
            return out;
        },
        [&](const MergeBlock& changed, bool keptByLater) {
            conflicts.push_back(sectionLabel(changed) +
                                (keptByLater ? ": one writer removed it and a later one changed it; the later one's "
                                               "section was kept"
                                             : ": one writer changed it and a later one removed it; it stays removed"));
        });

    std::string text = serialized(blocks);
    // A text none of whose versions ended its last line keeps it so.
    const bool noFinalNewline = (base.empty() || !b.finalNewline) && (earlier.empty() || !e.finalNewline) &&
                                (later.empty() || !l.finalNewline) &&
                                !(base.empty() && earlier.empty() && later.empty());
    if (noFinalNewline && !text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r' && end == "\r\n")
            text.pop_back();
    }
    result.bytes = std::move(text);
    return result;
}

namespace
{
// Every section and key of a text by id, with what a reader takes from it.
struct IniEntry {
    std::string id, label, sense;
};
struct IniEntries {
    std::vector<IniEntry> list;
    std::unordered_map<std::string, size_t> index;       // the first of a repeated id
    std::unordered_map<std::string, std::string> blocks; // a section's id: all it means

    explicit IniEntries(const MergeText& text)
    {
        for (const MergeBlock& block : text.blocks) {
            blocks.emplace(block.id, blockSense(block));
            const std::string label = sectionLabel(block);
            list.push_back({block.id, label, headerSense(block)});
            for (const MergeUnit& unit : block.units)
                list.push_back({block.id + '\x1e' + unit.id, label + " " + unit.name, unit.sense});
        }
        index.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i)
            index.emplace(list[i].id, i);
    }
    std::optional<std::string> sense(const std::string& id) const
    {
        const auto found = index.find(id);
        if (found == index.end())
            return std::nullopt;
        return list[found->second].sense;
    }
    std::optional<std::string> block(const std::string& id) const
    {
        const auto found = blocks.find(id);
        if (found == blocks.end())
            return std::nullopt;
        return found->second;
    }
    const IniEntry* entry(const std::string& id) const
    {
        const auto found = index.find(id);
        return found == index.end() ? nullptr : &list[found->second];
    }
};

std::string shownSense(const std::optional<std::string>& sense)
{
    if (!sense)
        return "missing";
    const size_t driver = sense->find('\x1d');
    if (driver != std::string::npos)
        return "there (Driver \"" + sense->substr(driver + 1) + "\")";
    const size_t eq = sense->find('=');
    return eq == std::string::npos ? std::string("there") : "\"" + sense->substr(eq + 1) + "\"";
}
} // namespace

std::vector<std::string> iniChangesMissing(const std::string& base, const std::string& ours, const std::string& result,
                                           bool namesIgnoreCase)
{
    const MergeText baseText = readForMerge(base, namesIgnoreCase);
    const MergeText oursText = readMatched({&baseText}, ours, namesIgnoreCase, baseText.lineEnd);
    const IniEntries b(baseText), o(oursText),
        r(readMatched({&oursText, &baseText}, result, namesIgnoreCase, baseText.lineEnd));
    std::vector<std::string> missing;
    for (const IniEntry& entry : o.list) {
        if (b.sense(entry.id) != entry.sense && r.sense(entry.id) != entry.sense)
            missing.push_back(entry.label);
    }
    for (const IniEntry& entry : b.list) {
        // Removed by ours: only the section is named when it went whole.
        if (o.sense(entry.id) || !r.sense(entry.id))
            continue;
        const size_t cut = entry.id.find('\x1e');
        if (cut != std::string::npos && !o.sense(entry.id.substr(0, cut)) && r.sense(entry.id.substr(0, cut)))
            continue;
        missing.push_back(entry.label + " (removed)");
    }
    return missing;
}

std::string iniMergeLoss(const std::string& base, const std::string& earlier, const std::string& later,
                         const std::string& result, bool namesIgnoreCase)
{
    const MergeText baseText = readForMerge(base, namesIgnoreCase);
    const MergeText earlyText = readMatched({&baseText}, earlier, namesIgnoreCase, baseText.lineEnd);
    const MergeText lateText = readMatched({&baseText}, later, namesIgnoreCase, baseText.lineEnd);
    const IniEntries b(baseText), e(earlyText), l(lateText),
        r(readMatched({&lateText, &earlyText, &baseText}, result, namesIgnoreCase, baseText.lineEnd));
    using Sense = std::optional<std::string>;
    // What the result is to hold of one thing, given its three versions.
    const auto expected = [](const Sense& sb, const Sense& se, const Sense& sl, const Sense& sr) {
        if (se == sb)
            return sr == sl;
        if (sl == sb || se == sl)
            return sr == se;
        return sr == se || sr == sl; // set two ways: either writer's version
    };
    const auto check = [&](const IniEntry& entry) -> std::string {
        const Sense sb = b.sense(entry.id), se = e.sense(entry.id), sl = l.sense(entry.id), sr = r.sense(entry.id);
        const size_t cut = entry.id.find('\x1e');
        bool kept = true;
        if (cut == std::string::npos) {
            // A section both writers changed, one by putting another driver's
            // in its place: either writer's.
            const Sense bb = b.block(entry.id), eb = e.block(entry.id), lb = l.block(entry.id);
            kept = expected(sb, se, sl, sr) || (se != sl && eb != bb && lb != bb && (sr == se || sr == sl));
        } else {
            // A key goes with its section where the writers disagree about
            // the section itself (one removed it, or put another in its place).
            const std::string section = entry.id.substr(0, cut);
            const Sense hb = b.sense(section), he = e.sense(section), hl = l.sense(section), hr = r.sense(section);
            if (he != hl) {
                if (!hr)
                    kept = !sr;
                else
                    kept = (hr == he && sr == se) || (hr == hl && sr == sl);
            } else {
                kept = expected(hb == he ? sb : std::nullopt, se, sl, sr);
            }
        }
        if (kept)
            return std::string();
        return entry.label + " would be " + shownSense(sr) + " where the base has " + shownSense(sb) + ", one writer " +
               shownSense(se) + " and the later one " + shownSense(sl);
    };
    for (const IniEntries* side : {&b, &e, &l}) {
        for (const IniEntry& entry : side->list) {
            const std::string lost = check(entry);
            if (!lost.empty())
                return lost;
        }
    }
    for (const IniEntry& entry : r.list) {
        if (!b.entry(entry.id) && !e.entry(entry.id) && !l.entry(entry.id))
            return entry.label + " is in the merge and in none of the versions it was made of";
    }
    return std::string();
}
