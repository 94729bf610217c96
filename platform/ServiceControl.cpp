#include "platform/ServiceControl.h"

#include "platform/Platform.h"
#include "platform/SharedFiles.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ksplatform
{

namespace
{

bool readSmallFile(int fd, std::string& text)
{
    char buf[512];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0)
        return false;
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

// Trusted: a regular file owned by root or by us, not writable by group or others.
bool ownerOnlyWritable(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string trimLine(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

const char* stateWord(ServiceState state)
{
    switch (state) {
    case ServiceState::StartPending:
        return "starting";
    case ServiceState::Running:
        return "running";
    case ServiceState::StopPending:
        return "stopping";
    default:
        return "stopped";
    }
}

} // namespace

std::string serviceRegistrationFile(const std::string& folder, const std::string& name)
{
    return folder + "/" + name + ".path";
}

std::string servicePidFile(const std::string& folder, const std::string& name)
{
    return folder + "/" + name + ".pid";
}

bool openServiceManager(const std::string& folder, ServiceManagerHandle& manager, int& error,
                        const std::string& stateFolder)
{
    struct stat st {
    };
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0) {
        error = folder.empty() ? ENOENT : errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    manager.folder = folder;
    manager.stateFolder = stateFolder.empty() ? folder : stateFolder;
    return true;
}

bool openService(const ServiceManagerHandle& manager, const std::string& name, ServiceHandle& service, int& error)
{
    const std::string reg = serviceRegistrationFile(manager.folder, name);
    int fd = ::open(reg.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st {
    };
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && ownerOnlyWritable(st) && readSmallFile(fd, text);
    ::close(fd);
    if (!ok) {
        error = EPERM;
        return false;
    }
    const std::string binary = trimLine(text);
    struct stat bst {
    };
    if (binary.empty() || binary[0] != '/' || ::stat(binary.c_str(), &bst) != 0 || !ownerOnlyWritable(bst) ||
        ::access(binary.c_str(), X_OK) != 0) {
        error = EPERM;
        return false;
    }
    service.name = name;
    service.binaryPath = binary;
    service.pidFile = servicePidFile(manager.stateFolder, name);
    return true;
}

static bool queryPidFile(const std::string& pidFile, ServiceState& state, int& error, long* pid)
{
    state = ServiceState::Stopped;
    if (pid)
        *pid = 0;
    // O_NONBLOCK: a FIFO under the name must not hang the reader.
    int fd = ::open(pidFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = errno;
        return false;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return true;
    }
    if (errno != EWOULDBLOCK) {
        error = errno;
        ::close(fd);
        return false;
    }
    std::string text;
    readSmallFile(fd, text);
    ::close(fd);
    // "<pid> <state>"; a holder that has not written yet is starting.
    state = ServiceState::StartPending;
    if (text.find("running") != std::string::npos)
        state = ServiceState::Running;
    else if (text.find("stopping") != std::string::npos)
        state = ServiceState::StopPending;
    if (pid)
        *pid = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

bool queryServiceStatus(const ServiceHandle& service, ServiceState& state, int& error, long* pid)
{
    return queryPidFile(service.pidFile, state, error, pid);
}

std::vector<std::string> serviceEnvironment()
{
    std::vector<std::string> out = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    static const char* const passed[] = {"HOME",        "XDG_STATE_HOME", "ALLUSERSPROFILE", "QUORVANE_DEBUG_SYSLOG",
                                         "TZ",          "ASAN_OPTIONS",   "LSAN_OPTIONS",    "UBSAN_OPTIONS",
                                         "TSAN_OPTIONS"};
    for (const char* name : passed)
        if (auto value = getEnv(name))
            out.push_back(std::string(name) + "=" + *value);
    return out;
}

bool startService(const ServiceHandle& service, int& error)
{
    // Everything the child needs is prepared before fork: the caller may be a
    // multi-threaded host process, so the child only makes system calls.
    std::vector<char> path(service.binaryPath.begin(), service.binaryPath.end());
    path.push_back('\0');
    char* const argv[] = {path.data(), nullptr};
    std::vector<std::string> environment = serviceEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        if (::chdir("/") != 0) {
            // stays in the caller's folder; harmless
        }
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // The report pipe moves to descriptor 3 (close-on-exec, so a
        // successful exec closes it); nothing else of the caller survives.
        if (report[1] != 3) {
            ::dup3(report[1], 3, O_CLOEXEC);
        }
        ::close_range(4, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, envp.data());
        int e = errno;
        ssize_t w = ::write(3, &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        error = execError;
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = ECHILD;
        return false;
    }
    return true;
}

namespace
{

// Nobody but us (or root) can change what the file says: a regular file of
// ours, not writable by group or others, in a folder of ours (or root's) that
// group and others cannot write either.
bool pidFileTrusted(int fd, const std::string& pidFile)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    const auto slash = pidFile.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : pidFile.substr(0, slash));
    struct stat dir {
    };
    return ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) &&
           (dir.st_uid == ::geteuid() || dir.st_uid == 0) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The process is ours and has the pid file itself open (the instance keeps
// its locked descriptor for its whole life).
bool processHoldsFile(long pid, const struct stat& file)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat pst {
    };
    if (::stat(proc.c_str(), &pst) != 0 || pst.st_uid != ::geteuid())
        return false;
    DIR* dir = ::opendir((proc + "/fd").c_str());
    if (!dir)
        return false;
    bool found = false;
    // Bounded by the process's descriptor count.
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat target {
        };
        if (::fstatat(::dirfd(dir), e->d_name, &target, 0) == 0 && target.st_dev == file.st_dev &&
            target.st_ino == file.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

bool stopService(const std::string& stateFolder, const std::string& name, int& error, ServiceState* stateBefore)
{
    const std::string pidFile = servicePidFile(stateFolder, name);
    ServiceState state;
    long pid = 0;
    if (!queryPidFile(pidFile, state, error, &pid))
        return false;
    if (stateBefore)
        *stateBefore = state;
    if (state == ServiceState::Stopped || pid <= 0) {
        error = ESRCH;
        return false;
    }
    const int fd = ::open(pidFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat file {
    };
    const bool trusted = pidFileTrusted(fd, pidFile) && ::fstat(fd, &file) == 0;
    ::close(fd);
    if (!trusted || pid == ::getpid() || !processHoldsFile(pid, file)) {
        error = EPERM;
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        error = errno;
        return false;
    }
    return true;
}

namespace
{
// Puts text at path as a whole file (mode 0644): written and synced under a
// name of its own beside it, then renamed over path (replace) or linked to
// it (not replace: EEXIST when something is there). A reader finds no file,
// the old one or the whole new one, never an empty or cut one; a full disk or
// a kill leaves the old one. A symbolic link at path is refused (ELOOP).
bool putWholeFile(const std::string& path, const std::string& text, bool replace, int& error)
{
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            error = ELOOP;
            return false;
        }
        if (!replace) {
            error = EEXIST;
            return false;
        }
    }
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        return false;
    }
    ::fchmod(fd, 0644);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    error = ok ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    if (ok && (replace ? ::rename(temporary.c_str(), path.c_str()) : ::link(temporary.c_str(), path.c_str())) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok || !replace)
        ::unlink(temporary.c_str());
    return ok;
}
} // namespace

bool registerService(const std::string& folder, const std::string& name, const std::string& binaryPath, int& error)
{
    if (binaryPath.empty() || binaryPath[0] != '/') {
        error = EINVAL;
        return false;
    }
    return putWholeFile(serviceRegistrationFile(folder, name), binaryPath + "\n", false, error);
}

bool unregisterService(const std::string& folder, const std::string& name, int& error)
{
    if (::unlink(serviceRegistrationFile(folder, name).c_str()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool writeSystemdUnit(const std::string& unitDir, const std::string& name, const std::string& description,
                      const std::string& binaryPath, int& error)
{
    const std::string text = "[Unit]\nDescription=" + description +
                             "\n\n[Service]\nType=simple\nExecStart=" + binaryPath +
                             "\nKillSignal=SIGTERM\n\n[Install]\nWantedBy=multi-user.target\n";
    return putWholeFile(unitDir + "/" + name + ".service", text, true, error);
}

bool removeSystemdUnit(const std::string& unitDir, const std::string& name)
{
    return ::unlink((unitDir + "/" + name + ".service").c_str()) == 0;
}

ServiceInstanceLock::~ServiceInstanceLock()
{
    release();
}

bool ServiceInstanceLock::acquire(const std::string& folder, const std::string& name, int& error)
{
    release();
    path_ = servicePidFile(folder, name);
    int fd = openSharedFile(path_, O_RDWR);
    if (fd < 0) {
        error = errno;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd);
        return false;
    }
    // The user's own drivers read the status: a file left with another mode
    // gets the shared one (it is ours, so this only fails on a broken file
    // system, and the write below says that).
    (void)::fchmod(fd, kSharedFileMode);
    fd_ = fd;
    if (!setState(ServiceState::StartPending, error)) {
        const int failed = error;
        release();
        error = failed;
        return false;
    }
    return true;
}

bool ServiceInstanceLock::setState(ServiceState state, int& error)
{
    if (fd_ < 0) {
        error = EBADF;
        return false;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%ld %s\n", static_cast<long>(::getpid()), stateWord(state));
    // The new text over the old one, then whatever a longer old text left
    // cut off. A short write (a size limit) goes on from where it stopped;
    // one that writes nothing is a full disk.
    for (off_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(fd_, text + done, static_cast<size_t>(n - done), done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            error = w < 0 ? errno : ENOSPC;
            return false;
        }
        done += w;
    }
    if (::ftruncate(fd_, n) != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool ServiceInstanceLock::release(int& error)
{
    if (fd_ < 0)
        return true;
    const bool emptied = ::ftruncate(fd_, 0) == 0;
    if (!emptied)
        error = errno;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    return emptied;
}

} // namespace ksplatform
