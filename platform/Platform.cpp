#include "platform/Platform.h"

#include "platform/SharedFiles.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ksplatform
{

std::optional<std::string> getEnv(const std::string& name)
{
    const char* v = std::getenv(name.c_str());
    if (!v)
        return std::nullopt;
    return std::string(v);
}

std::string getEnvOrDefault(const std::string& name)
{
    auto v = getEnv(name);
    if (v)
        return *v;
    if (name == "ALLUSERSPROFILE")
        return "/var/lib";
    return std::string();
}

static std::string readLink(const std::string& path)
{
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    return std::string(buf);
}

std::string getModulePath(const void* addressInModule)
{
    Dl_info info{};
    if (addressInModule && ::dladdr(addressInModule, &info) && info.dli_fname && info.dli_fname[0]) {
        char resolved[PATH_MAX + 1];
        if (::realpath(info.dli_fname, resolved))
            return std::string(resolved);
        return std::string(info.dli_fname);
    }
    return getExecutablePath();
}

std::string getExecutablePath()
{
    return readLink("/proc/self/exe");
}

static std::string baseNameOf(const std::string& path)
{
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string getProcessBaseName(long pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string exe = readLink(proc + "/exe");
    if (!exe.empty()) {
        std::string base = baseNameOf(exe);
        const std::string deleted = " (deleted)";
        if (base.size() > deleted.size() && base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
            base.resize(base.size() - deleted.size());
        return base;
    }
    // Another user's process: its exe link is closed to us, its name is not.
    std::ifstream commFile(proc + "/comm");
    std::string comm;
    if (!commFile || !std::getline(commFile, comm))
        return std::string();
    // comm keeps only 15 bytes; the program path in the command line has the
    // whole name when it starts with what comm holds.
    if (comm.size() == 15) {
        std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
        std::string argv0;
        if (cmdline && std::getline(cmdline, argv0, '\0')) {
            const std::string base = baseNameOf(argv0);
            if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0)
                return base;
        }
    }
    return comm;
}

long getParentPid(long pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!st || !std::getline(st, line))
        return -1;
    // The command name is in parentheses and may itself hold blanks or ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return rest ? ppid : -1;
}

uint64_t processStartTime(long pid)
{
    uint64_t start = 0;
    (void)processState(pid, &start);
    return start;
}

char processState(long pid, uint64_t* startTime)
{
    if (startTime)
        *startTime = 0;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !st || !std::getline(st, line))
        return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    if (!(rest >> state) || state.empty())
        return 0;
    if (startTime) {
        std::string field;
        for (int i = 4; i < 22 && rest >> field; ++i) {
        }
        uint64_t start = 0;
        if (rest >> start)
            *startTime = start;
    }
    return state[0];
}

bool processExists(long pid)
{
    struct stat st {
    };
    return pid > 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::string getOwnProcessName()
{
    return getProcessBaseName(currentProcessId());
}

static bool hasEntries(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool isServerSystem()
{
    return isServerSystem("");
}

bool isServerSystem(const std::string& root)
{
    struct stat st {
    };
    const bool displayManager = ::stat((root + "/etc/X11/default-display-manager").c_str(), &st) == 0;
    return !(displayManager || hasEntries(root + "/usr/share/xsessions") ||
             hasEntries(root + "/usr/share/wayland-sessions"));
}

// Process and thread ids go into every trace line: each is asked of the
// kernel once and kept. A forked child asks again (its ids are new).
namespace
{
std::atomic<long> cachedProcessId{0};
thread_local unsigned long cachedThreadId = 0;

void forgetIdsInChild()
{
    cachedProcessId.store(0, std::memory_order_relaxed);
    cachedThreadId = 0;
}

void watchForks()
{
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forgetIdsInChild) == 0; }();
    (void)registered;
}
} // namespace

long currentProcessId()
{
    long id = cachedProcessId.load(std::memory_order_relaxed);
    if (id == 0) {
        watchForks();
        id = static_cast<long>(::getpid());
        cachedProcessId.store(id, std::memory_order_relaxed);
    }
    return id;
}

unsigned long currentThreadId()
{
    if (cachedThreadId == 0) {
        watchForks();
        cachedThreadId = static_cast<unsigned long>(::syscall(SYS_gettid));
    }
    return cachedThreadId;
}

static bool syslogEnabled()
{
    static const bool enabled = [] {
        const char* v = std::getenv("QUORVANE_DEBUG_SYSLOG");
        return v && v[0] == '1';
    }();
    return enabled;
}

static std::atomic<DebuggerSink> debuggerSink{nullptr};

DebuggerSink setDebuggerSink(DebuggerSink sink)
{
    return debuggerSink.exchange(sink);
}

void debuggerOutputA(const std::string& text)
{
    if (DebuggerSink sink = debuggerSink.load()) {
        sink(text);
        return;
    }
    if (!syslogEnabled())
        return;
    ::syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

// ---- Folders ----

std::string installationBase()
{
    return getEnvOrDefault("ALLUSERSPROFILE");
}

static bool absolutePath(const std::optional<std::string>& value)
{
    return value && !value->empty() && (*value)[0] == '/';
}

static std::string homeFolder()
{
    // HOME first: a process started under another id with HOME set (setpriv,
    // su -m) has no password entry of its own.
    auto home = getEnv("HOME");
    if (absolutePath(home))
        return *home;
    struct passwd pw {
    };
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    // Debian's home for users without one: nothing can be made there, so
    // such a process keeps no files rather than someone else's.
    return "/nonexistent";
}

std::string userStateBase()
{
    const std::string installation = installationBase();
    if (::geteuid() == 0)
        return installation;
    // A user who owns the folder ALLUSERSPROFILE names keeps everything there
    // (the folder is theirs alone to begin with).
    if (getEnv("ALLUSERSPROFILE") && !installation.empty()) {
        struct stat st {
        };
        if (::stat(installation.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return installation;
    }
    auto state = getEnv("XDG_STATE_HOME");
    if (absolutePath(state))
        return *state;
    return homeFolder() + "/.local/state";
}

// ---- Files and folders of one user ----

static std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int restrictToOwner(const std::string& path, bool publicFolder)
{
    // O_PATH with O_NOFOLLOW pins the object itself (a link stays a link);
    // its /proc alias then lets chmod act on exactly that object.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = 0;
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        rc = errno;
    } else if (S_ISLNK(st.st_mode)) {
        rc = ELOOP;
    } else if (st.st_uid != ::geteuid()) {
        // Another user's: not ours to change, and not ours to trust.
        rc = publicFolder ? 0 : EPERM;
    } else {
        const mode_t current = st.st_mode & 07777;
        mode_t mode = current & ~static_cast<mode_t>(S_ISGID | 077);
        if (S_ISDIR(st.st_mode))
            mode |= S_IRWXU | (publicFolder ? (S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) : 0);
        else
            mode |= S_IRUSR | S_IWUSR;
        if (mode != current && ::chmod(fdPath(fd).c_str(), mode) != 0)
            rc = errno;
    }
    ::close(fd);
    return rc;
}

namespace
{
std::string modeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
} // namespace

namespace
{
// The walk of privateFolderProblem. missingAllowed: levels missing at the end
// are no problem (this user will make them); readableByAll: the folder itself
// may be read and searched by others, and changed by the user's own group
// only.
std::string folderWalkProblem(const std::string& path, bool missingAllowed, bool readableByAll)
{
    if (path.empty() || path[0] != '/')
        return "it is not an absolute path";
    const uid_t me = ::geteuid();
    const gid_t myGroup = ::getegid();
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::string("/ cannot be opened: ") + std::strerror(errno);
    std::string walked;
    size_t at = 1;
    std::string problem;
    while (problem.empty()) {
        struct stat st {
        };
        if (::fstat(fd, &st) != 0) {
            problem = (walked.empty() ? "/" : walked) + " cannot be examined: " + std::strerror(errno);
            break;
        }
        const bool last = at >= path.size();
        const std::string here = walked.empty() ? "/" : walked;
        if (last) {
            if (st.st_uid != me)
                problem = here + " belongs to user id " + std::to_string(st.st_uid) + ", not to this user (" +
                          std::to_string(me) + ")";
            else if (readableByAll
                         ? (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != myGroup)
                         : (st.st_mode & 077) != 0)
                problem = here + " is open to others (mode " + modeText(st.st_mode) + ")";
            break;
        }
        if (st.st_uid != 0 && st.st_uid != me)
            problem = here + ", a folder above it, belongs to user id " + std::to_string(st.st_uid);
        else if ((st.st_mode & S_ISVTX) == 0 &&
                 ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != myGroup)))
            problem = here + ", a folder above it, may be changed by others (mode " + modeText(st.st_mode) + ")";
        if (!problem.empty())
            break;
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        walked += "/" + name;
        if (name == "..") {
            problem = path + " names a parent folder (..)";
            break;
        }
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            struct stat link {
            };
            const bool isLink = ::fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            // Missing, or a file in its place (whose making then fails and
            // says so): made by this user below a folder judged sound.
            if (missingAllowed && !isLink && (error == ENOENT || error == ENOTDIR))
                break;
            problem = isLink ? walked + " is a symbolic link"
                             : walked + " cannot be opened as a folder: " + std::strerror(error);
            break;
        }
        ::close(fd);
        fd = next;
        if (at >= path.size())
            at = path.size();
    }
    ::close(fd);
    return problem;
}
} // namespace

std::string privateFolderProblem(const std::string& path)
{
    return folderWalkProblem(path, false, false);
}

std::string ownFolderPlaceProblem(const std::string& path, bool mayBeMissing)
{
    return folderWalkProblem(path, mayBeMissing, true);
}

std::string privateFileProblem(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return std::string("it cannot be examined: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_uid != ::geteuid())
        return "it belongs to user id " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::geteuid()) + ")";
    if ((st.st_mode & 077) != 0)
        return "it is open to others (mode " + modeText(st.st_mode) + ")";
    return std::string();
}

int makeDirectory(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0)
        return errno;
    // The umask may have taken bits the folder needs (the installation
    // folder is readable by all) or left some it must not have.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fchmod(fd, mode);
        ::close(fd);
    }
    return 0;
}

OpenFileResult openOutputFile(const std::string& path, std::ofstream& stream, std::ios::openmode mode)
{
    OpenFileResult result;
    if (stream.is_open())
        stream.close();
    stream.clear();
    // O_NONBLOCK: a FIFO without a reader must not hang the caller.
    const int common = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openSharedFile(path, common | O_EXCL);
    if (fd >= 0) {
        result.created = true;
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), common);
    }
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0) {
        result.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        result.error = EINVAL;
    } else {
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && st.st_uid == ::geteuid())
            (void)::fchmod(fd, st.st_mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH) & 07777);
        // Reopening through the descriptor's alias opens the very file
        // checked above, whatever happens to the name meanwhile.
        stream.open(fdPath(fd), mode | std::ios::out);
        if (!stream.is_open())
            result.error = errno ? errno : EIO;
        result.device = static_cast<uint64_t>(st.st_dev);
        result.inode = static_cast<uint64_t>(st.st_ino);
    }
    ::close(fd);
    return result;
}

// ---- Owner-only files ----

static int openOwnerOnlyFile(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? EPERM : errno;
    struct stat st {
    };
    int rc = 0;
    if (::fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) ||
             (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        rc = EPERM;
    if (rc != 0) {
        ::close(fd);
        fd = -1;
    }
    return rc;
}

int checkOwnerOnlyFile(const std::string& path)
{
    int fd = -1;
    const int rc = openOwnerOnlyFile(path, fd);
    if (fd >= 0)
        ::close(fd);
    return rc;
}

int readOwnerOnlyFile(const std::string& path, std::string& content)
{
    return readOwnerOnlyFile(path, content, UINT64_MAX);
}

int readOwnerOnlyFile(const std::string& path, std::string& content, uint64_t maxBytes)
{
    content.clear();
    int fd = -1;
    int rc = openOwnerOnlyFile(path, fd);
    if (rc != 0)
        return rc;
    struct stat st {
    };
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return EFBIG;
    }
    if (st.st_size > 0)
        content.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        // The file may grow while it is read: never more than the bound.
        const uint64_t room = maxBytes - std::min<uint64_t>(maxBytes, content.size());
        // One byte more than the room left, to see a file past the bound.
        const size_t want = room < sizeof buf ? static_cast<size_t>(room) + 1 : sizeof buf;
        const ssize_t n = ::read(fd, buf, want);
        if (n > 0) {
            if (static_cast<uint64_t>(n) > room) {
                rc = EFBIG;
                std::string().swap(content);
                break;
            }
            content.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            rc = errno;
            content.clear();
            break;
        }
    }
    ::close(fd);
    return rc;
}

} // namespace ksplatform
