#include "core/SharedSegment.h"

#include "core/LockWaitBound.h"

#include "core/FileHelpers.h"
#include "core/SharedRecordText.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "platform/SharedFiles.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kSaltBytes = 32;
// The first word of a managed segment says whether it is fully built; the
// library waits without end for a segment that is not, so it is read first.
constexpr uint32_t kSegmentInitialized = 2;

std::atomic<long long> g_lockTimeoutMs{30000};
std::atomic<size_t> g_createSize{SharedSegmentBase::kDefaultCreateSize};

std::string saltName(const std::string& segment)
{
    return segment + "_Salt";
}

// Where a segment keeps the pid of the process that holds its table lock.
std::string holderName(const std::string& segment)
{
    return segment + "_Holder";
}

[[noreturn]] void throwMissing()
{
    throw bip::interprocess_exception(bip::error_info(bip::not_found_error));
}

bool fileIdOf(const std::string& path, SegmentFileId& id)
{
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
}

// A complete segment file that may be opened: a regular file of this user's,
// open to nobody else, with the library's "initialized" mark. Anything else
// counts as missing; `foreign` says why a file that is there is not used
// (another user's, or open to others: what it holds would be theirs to read
// or change).
bool segmentReady(const std::string& path, SegmentFileId& id, std::string& foreign)
{
    foreign.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    foreign = ksplatform::privateFileProblem(fd);
    struct stat st {
    };
    uint32_t mark = 0;
    bool ok = foreign.empty() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4096 &&
              ::pread(fd, &mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark) && mark == kSegmentInitialized;
    ::close(fd);
    if (ok) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return ok;
}

// Said once per process and reason.
void sayRefused(const std::string& path, const std::string& why)
{
    static std::mutex* const saidMutex = new std::mutex;
    static std::vector<std::string>* const said = new std::vector<std::string>;
    const std::string text = path + ": " + why;
    {
        std::lock_guard<std::mutex> hold(*saidMutex);
        if (std::find(said->begin(), said->end(), text) != said->end())
            return;
        said->push_back(text);
    }
    KSLOG(TL_WARN, L"shmem: the shared segment %hs is not used (sessions and sign-ons are not shared): %hs", path, why);
}

// How long a child's check of a newly opened segment may take: far longer
// than the lookups it makes (microseconds) on a loaded machine.
constexpr std::chrono::seconds kSegmentCheckBound(10);

// The files found sound in this process: one check per file. A file is
// known by its inode and its last change as well: the number of a segment
// removed after a damage is given to the next file made, and a file whose
// inode was found sound once is not therefore sound.
struct SoundFile {
    SegmentFileId id;
    struct timespec changed;
    bool operator==(const SoundFile& o) const
    {
        return id == o.id && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};
std::mutex g_soundFilesMutex;
std::vector<SoundFile> g_soundFiles;

// Damage below the records (garbage in the library's own header: its sizes,
// its index of named objects, its lists of free blocks) would crash or hang
// the process at its first lookup, since the library follows the offsets it
// finds there. So before a new view of a file is used, a child process makes
// the walks the lookups make; a child that dies, hangs past the bound or
// finds the header inconsistent leaves the segment refused. The child takes
// no lock of this process and allocates nothing unless the library throws.
// Empty when sound; else what is wrong.
std::string segmentDamage(ShmSegment& view, const std::string& path, const SegmentFileId& id)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0)
        return "it cannot be examined (" + std::string(std::strerror(errno)) + ")";
    const SoundFile examined{id, st.st_ctim};
    {
        std::lock_guard<std::mutex> hold(g_soundFilesMutex);
        if (std::find(g_soundFiles.begin(), g_soundFiles.end(), examined) != g_soundFiles.end())
            return std::string();
    }
    // Plain fields, read without following anything.
    const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
    const uint64_t size = view.get_size();
    if (size == 0 || size > fileBytes || view.get_free_memory() > size)
        return "its header gives a size of " + std::to_string(size) + " bytes (" +
               std::to_string(view.get_free_memory()) + " free) for a file of " + std::to_string(fileBytes) + " bytes";
    const pid_t child = ::fork();
    if (child < 0)
        return "it could not be examined (fork: " + std::string(std::strerror(errno)) + ")";
    if (child == 0) {
        int rc = 0;
        try {
            if (!view.check_sanity()) {
                rc = 3;
            } else {
                size_t named = 0;
                for (auto it = view.named_begin(); it != view.named_end() && rc == 0; ++it, ++named) {
                    const void* value = it->value();
                    if (!value || !view.belongs_to_segment(value) || it->name_length() == 0 ||
                        it->name_length() > 256 || named > 64)
                        rc = 4;
                }
            }
        } catch (...) {
            rc = 5;
        }
        ::_exit(rc);
    }
    const auto end = std::chrono::steady_clock::now() + kSegmentCheckBound;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == 0) {
        ::kill(child, SIGKILL);
        (void)::waitpid(child, &status, 0);
        return "a lookup in it did not end within " + std::to_string(kSegmentCheckBound.count()) + " seconds";
    }
    if (done < 0)
        return "its examination was lost (waitpid: " + std::string(std::strerror(errno)) + ")";
    if (WIFSIGNALED(status))
        return "a lookup in it ends with signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return rc == 3   ? std::string("its list of free blocks does not add up")
               : rc == 4 ? std::string("its index of named objects points outside it")
                         : "its header cannot be read (" + std::to_string(rc) + ")";
    }
    std::lock_guard<std::mutex> hold(g_soundFilesMutex);
    g_soundFiles.push_back(examined);
    return std::string();
}

// A file to be examined again at its next open (a holder died inside it).
void forgetSound(const SegmentFileId& id)
{
    std::lock_guard<std::mutex> hold(g_soundFilesMutex);
    g_soundFiles.erase(
        std::remove_if(g_soundFiles.begin(), g_soundFiles.end(), [&](const SoundFile& f) { return f.id == id; }),
        g_soundFiles.end());
}

// The damage found at the last open of a segment's view, by segment path
// (the holders of one table share it).
std::mutex g_damageMutex;
std::vector<std::pair<std::string, std::string>> g_damage;

void noteDamage(const std::string& path, const std::string& damage)
{
    std::lock_guard<std::mutex> hold(g_damageMutex);
    auto it = std::find_if(g_damage.begin(), g_damage.end(), [&](const auto& d) { return d.first == path; });
    if (damage.empty()) {
        if (it != g_damage.end())
            g_damage.erase(it);
        return;
    }
    if (it != g_damage.end())
        it->second = damage;
    else
        g_damage.emplace_back(path, damage);
}

// Opens the existing segment when the view is missing or of a replaced file.
// true when a new view was opened. A damaged segment is refused (thrown as
// missing), its damage logged and kept for the holders' reasons.
bool openSegmentView(const std::string& path, std::unique_ptr<ShmSegment>& view, SegmentFileId& viewId)
{
    SegmentFileId current;
    if (view) {
        if (fileIdOf(path, current) && current == viewId)
            return false;
        view.reset();
    }
    const std::string folder = sharedDirProblem();
    if (!folder.empty()) {
        noteDamage(path, folder);
        throwMissing();
    }
    std::string foreign;
    if (!segmentReady(path, current, foreign)) {
        if (!foreign.empty()) {
            foreign = "it is not this user's own: " + foreign;
            noteDamage(path, foreign);
            sayRefused(path, foreign);
        }
        throwMissing();
    }
    auto opened = std::make_unique<ShmSegment>(bip::open_only, path.c_str());
    // The file may have been replaced between the check and the open.
    SegmentFileId after;
    if (!fileIdOf(path, after) || after != current)
        throwMissing();
    const std::string damage = segmentDamage(*opened, path, current);
    noteDamage(path, damage);
    if (!damage.empty()) {
        KSLOG(TL_ERROR,
              L"shmem: the shared segment %hs is damaged and not used (sessions and sign-ons are not shared "
              L"until the session service makes it anew): %hs",
              path, damage);
        throwMissing();
    }
    view = std::move(opened);
    viewId = current;
    return true;
}

} // namespace

std::string sharedSegmentPath(const std::string& segmentName)
{
    return getSharedDir() + "/" + segmentName;
}

std::string sharedSegmentDamage(const std::string& segmentName)
{
    const std::string path = sharedSegmentPath(segmentName);
    std::lock_guard<std::mutex> hold(g_damageMutex);
    for (const auto& d : g_damage)
        if (d.first == path)
            return d.second;
    return std::string();
}

std::string sharedSegmentRefusal(const std::string& segmentName)
{
    const std::string folder = sharedDirProblem();
    if (!folder.empty())
        return folder;
    static const std::string kForeign = "it is not this user's own: ";
    const std::string damage = sharedSegmentDamage(segmentName);
    if (damage.compare(0, kForeign.size(), kForeign) != 0)
        return std::string();
    return "the shared segment " + sharedSegmentPath(segmentName) +
           " is not this user's own: " + damage.substr(kForeign.size());
}

// ---- shmem_remover ---------------------------------------------------------

shmem_remover::~shmem_remover()
{
    if (!name.empty())
        remove(name);
}

bool shmem_remover::remove(const std::string& segmentName)
{
    // Nothing is made or removed in a folder that is not this user's own.
    if (!sharedDirProblem().empty())
        return false;
    return bip::file_mapping::remove(sharedSegmentPath(segmentName).c_str()) || errno == ENOENT;
}

// ---- shmem_mutex -----------------------------------------------------------

namespace
{
// A test's way to end or stop a process while it holds a table:
// QUORVANE_TEST_IN_SEGMENT_LOCK=<kill|stop|exit>@<n> acts at this process's
// n-th hold of a table.
void testHookInLock()
{
    const char* const hook = std::getenv("QUORVANE_TEST_IN_SEGMENT_LOCK");
    if (!hook)
        return;
    static std::atomic<long> taken{0};
    const char* at = std::strchr(hook, '@');
    if (!at || ++taken != std::atol(at + 1))
        return;
    const std::string what(hook, at);
    if (what == "kill")
        ::raise(SIGKILL);
    else if (what == "stop")
        ::raise(SIGSTOP);
    else if (what == "exit")
        ::_exit(9);
}

bool ofdLock(int fd, short type, off_t start = 0)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The holder of a table lock also holds a shared lock on the byte at 1 + its
// pid (the kernel gives both back with it): a waiter learns who holds the
// table from the file alone, before it has looked into the segment.
constexpr off_t kBeaconBase = 1;

pid_t beaconHolder(int fd)
{
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kBeaconBase;
    fl.l_len = 0; // to the end of every possible pid
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_start < kBeaconBase)
        return 0;
    return static_cast<pid_t>(fl.l_start - kBeaconBase);
}
} // namespace

shmem_mutex::shmem_mutex(std::string segmentName) : segmentName_(std::move(segmentName)) {}

shmem_mutex::~shmem_mutex()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void shmem_mutex::setLockTimeout(std::chrono::milliseconds timeout)
{
    g_lockTimeoutMs = timeout.count();
}

std::chrono::milliseconds shmem_mutex::lockTimeout()
{
    return std::chrono::milliseconds(g_lockTimeoutMs.load());
}

bool shmem_mutex::ownedHere() const
{
    return owner_.load() == std::this_thread::get_id() && depth_ > 0 && fdPid_ == ::getpid();
}

// The segment file now in the folder, opened for its lock (again when it was
// replaced, or when this is a forked child: the parent's descriptor would
// share the parent's lock).
bool shmem_mutex::openFile()
{
    if (path_.empty())
        path_ = sharedSegmentPath(segmentName_);
    SegmentFileId current;
    if (fd_ >= 0 && fdPid_ == ::getpid() && fileIdOf(path_, current) && current == fileId_)
        return true;
    if (fd_ >= 0) {
        // A child's copy is closed only here: the parent's lock stays the parent's.
        ::close(fd_);
        fd_ = -1;
    }
    fileId_ = SegmentFileId();
    const std::string folder = sharedDirProblem();
    if (!folder.empty()) {
        noteDamage(path_, folder);
        return false;
    }
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    const std::string foreign = ksplatform::privateFileProblem(fd);
    if (!foreign.empty() || ::fstat(fd, &st) != 0) {
        ::close(fd);
        if (!foreign.empty()) {
            // Another user's file, or one others may open: never used.
            noteDamage(path_, "it is not this user's own: " + foreign);
            sayRefused(path_, "it is not this user's own: " + foreign);
        }
        return false;
    }
    fd_ = fd;
    fdPid_ = ::getpid();
    fileId_.dev = st.st_dev;
    fileId_.ino = st.st_ino;
    return true;
}

bool shmem_mutex::lock()
{
    timedOut_ = false;
    if (ownedHere()) {
        ++depth_;
        return true;
    }
    using clock = std::chrono::steady_clock;
    // Within the bound its thread set (a close that must end by its own time).
    const auto deadline = clock::now() + lockwait::within(std::chrono::milliseconds(g_lockTimeoutMs.load()));
    if (!local_.try_lock_until(deadline)) {
        timedOut_ = true;
        KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Lock failed with timeout");
        return false;
    }
    if (!openFile()) {
        local_.unlock();
        KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Lock failed");
        return false;
    }
    auto pause = std::chrono::microseconds(100);
    clock::time_point stoppedSince{};
    pid_t stopped = 0;
    for (;;) {
        if (ofdLock(fd_, F_WRLCK)) {
            // The service may have put a new file in its place while this
            // process waited (a restart, carrying the records over under the
            // old file's lock): the lock of the file now there is the one.
            SegmentFileId now;
            if (fileIdOf(path_, now) && now == fileId_)
                break;
            (void)ofdLock(fd_, F_UNLCK);
            if (!openFile()) {
                local_.unlock();
                KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Lock failed");
                return false;
            }
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            KSLOG(TL_WARN, L"shmem_mutex:%hs, Lock failed: %hs", segmentName_, std::string(std::strerror(errno)));
            local_.unlock();
            return false;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            local_.unlock();
            timedOut_ = true;
            KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Lock failed with timeout");
            return false;
        }
        // A holder that is stopped answers nobody: waited for a moment only.
        const pid_t holder = beaconHolder(fd_);
        const char state = holder > 0 ? ksplatform::processState(holder) : 0;
        if (state == 'T' || state == 't') {
            if (stopped != holder) {
                stopped = holder;
                stoppedSince = now;
            } else if (now - stoppedSince >= lockwait::stoppedHolderWait(kStoppedHolderBound)) {
                local_.unlock();
                timedOut_ = true;
                KSLOG(TL_WARN,
                      L"shmem_mutex:%hs, the process %d that holds the table is stopped; this process goes on "
                      L"without the table",
                      segmentName_, static_cast<int>(holder));
                return false;
            }
        } else {
            stopped = 0;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    (void)ofdLock(fd_, F_RDLCK, kBeaconBase + ::getpid());
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Lock successful");
    return true;
}

bool shmem_mutex::unlock()
{
    if (!ownedHere()) {
        KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, "Unlock failed");
        return false;
    }
    if (--depth_ > 0)
        return true;
    (void)ofdLock(fd_, F_UNLCK, kBeaconBase + ::getpid());
    const bool released = ofdLock(fd_, F_UNLCK);
    owner_ = std::thread::id();
    local_.unlock();
    KSLOG(TL_INFO3, L"shmem_mutex:%hs, %hs", segmentName_, released ? "Unlock successful" : "Unlock failed");
    return released;
}

void shmem_mutex::close()
{
    if (fd_ >= 0 && !ownedHere()) {
        ::close(fd_);
        fd_ = -1;
        fileId_ = SegmentFileId();
    }
}

// ---- SharedSegmentBase -----------------------------------------------------

SharedSegmentBase::SharedSegmentBase(const std::string& segmentName, bool created)
    : segmentName_(segmentName), vectorName_(segmentName + "_Vector"), created_(created), mutex_(segmentName)
{
}

SharedSegmentBase::~SharedSegmentBase()
{
    mutex_.close();
    closeView();
    // remover_ goes last and deletes the file when this is the creator.
}

const std::string& SharedSegmentBase::segmentPath()
{
    if (path_.empty())
        path_ = sharedSegmentPath(segmentName_);
    return path_;
}

std::string SharedSegmentBase::folderProblem()
{
    return sharedDirProblem();
}

void SharedSegmentBase::setCreateSize(size_t bytes)
{
    g_createSize = bytes;
}

size_t SharedSegmentBase::createSize()
{
    return g_createSize.load();
}

bool SharedSegmentBase::openView()
{
    if (!openSegmentView(segmentPath(), view_, viewId_))
        return false;
    lookUpMarks();
    return true;
}

bool SharedSegmentBase::mapView()
{
    salt_ = nullptr;
    holderMark_ = nullptr;
    (void)openSegmentView(segmentPath(), view_, viewId_);
    return view_ != nullptr;
}

void SharedSegmentBase::lookUpMarks()
{
    salt_ = nullptr;
    holderMark_ = nullptr;
    auto found = view_->find<unsigned char>(saltName(segmentName_).c_str());
    if (found.first && found.second == kSaltBytes)
        salt_ = found.first;
    auto mark = view_->find<int64_t>(holderName(segmentName_).c_str());
    if (mark.first && mark.second == 1)
        holderMark_ = mark.first;
}

bool SharedSegmentBase::viewCurrent()
{
    SegmentFileId current;
    return view_ && fileIdOf(segmentPath(), current) && current == viewId_;
}

namespace
{
// Takes `bytes` of disk for the open file fd; throws the system's reason.
void reserveSpace(int fd, size_t bytes, const std::string& path)
{
    const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    if (rc != 0)
        throw bip::interprocess_exception(
            ("no room for " + std::to_string(bytes) + " bytes at " + path + ": " + std::strerror(rc)).c_str());
}

// Whether the folder has room for a segment file now: a file of that size
// beside it, taken and given back. A segment is mapped and written at once,
// and a page of a mapped file that the disk cannot hold is a crash
// (SIGBUS), never an error, in whichever process touches it first.
void checkSpaceFor(const std::string& path, size_t bytes)
{
    const std::string probe = path + ".space" + std::to_string(::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw bip::interprocess_exception(
            ("cannot create a file beside " + path + ": " + std::strerror(errno)).c_str());
    try {
        reserveSpace(fd, bytes, path);
    } catch (...) {
        ::close(fd);
        ::unlink(probe.c_str());
        throw;
    }
    ::close(fd);
    ::unlink(probe.c_str());
}
} // namespace

void SharedSegmentBase::createView()
{
    closeView();
    createProblem_.clear();
    const std::string& path = segmentPath();
    const std::string folder = sharedDirProblem();
    if (!folder.empty())
        throw bip::interprocess_exception(folder.c_str());
    // Made under a name of its own and given the segment's name once whole
    // (publishView): the library takes no lock of its own, and no driver may
    // look into a segment whose tables are still being made.
    buildPath_ = path + ".new" + std::to_string(::getpid());
    ::unlink(buildPath_.c_str());
    // Every page the table may ever use is taken on the disk up front: the
    // file is mapped by every driver process, and a page that a full disk
    // cannot hold would end the process that first writes a record into it.
    checkSpaceFor(path, createSize());
    // Owner only; the file is created exclusively (a planted file or link of
    // the name makes creation fail instead of being used).
    bip::permissions perms(ksplatform::kSharedFileMode);
    view_ = std::make_unique<ShmSegment>(bip::create_only, buildPath_.c_str(), createSize(), nullptr, perms);
    {
        const int fd = ::open(buildPath_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            throw bip::interprocess_exception(("cannot open " + buildPath_ + ": " + std::strerror(errno)).c_str());
        try {
            reserveSpace(fd, createSize(), path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        (void)::fchmod(fd, ksplatform::kSharedFileMode);
        ::close(fd);
    }
    fileIdOf(buildPath_, viewId_);
    unsigned char* salt = view_->construct<unsigned char>(saltName(segmentName_).c_str())[kSaltBytes](0);
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes)) != 1)
        throw bip::interprocess_exception("no random salt");
    salt_ = salt;
    holderMark_ = view_->construct<int64_t>(holderName(segmentName_).c_str())(0);
}

void SharedSegmentBase::publishView()
{
    const std::string& path = segmentPath();
    if (::rename(buildPath_.c_str(), path.c_str()) != 0) {
        const int error = errno;
        throw bip::interprocess_exception(
            ("cannot give " + buildPath_ + " the name " + path + ": " + std::strerror(error)).c_str());
    }
    buildPath_.clear();
    fileIdOf(path, viewId_);
}

void SharedSegmentBase::closeView()
{
    salt_ = nullptr;
    holderMark_ = nullptr;
    view_.reset();
    viewId_ = SegmentFileId();
}

bool SharedSegmentBase::lock()
{
    if (!mutex_.lock())
        return false;
    if (mutex_.fileId() != viewId_ || !view_) {
        // The service replaced the segment between our lookup and the lock:
        // that mutex does not guard the records this holder sees.
        mutex_.unlock();
        return false;
    }
    lastHolderEnded_ = false;
    if (!holderMark_)
        return true;
    const int64_t before = *holderMark_;
    const int64_t me = static_cast<int64_t>(::getpid());
    if (before != 0 && before != me) {
        // Every holder clears the mark as it lets go: this one ended (was
        // killed) while it held the table, maybe amid a change of the
        // library's lists. The segment is examined again before anything in
        // it is used; a damaged one is refused.
        KSLOG(TL_WARN,
              L"shmem_mutex:%hs, previous holder (process %d) ended while holding the lock; the table is "
              L"examined",
              segmentName_, static_cast<int>(before));
        const SegmentFileId file = viewId_;
        forgetSound(file);
        const std::string damage = segmentDamage(*view_, segmentPath(), file);
        if (!damage.empty()) {
            refuseTable(damage);
            mutex_.unlock();
            return false;
        }
        lastHolderEnded_ = true;
    }
    __atomic_store_n(holderMark_, me, __ATOMIC_RELAXED);
    testHookInLock();
    return true;
}

void SharedSegmentBase::unlock()
{
    if (holderMark_ && view_ && mutex_.fileId() == viewId_)
        __atomic_store_n(holderMark_, int64_t(0), __ATOMIC_RELAXED);
    mutex_.unlock();
}

void SharedSegmentBase::refuseTable(const std::string& damage, bool said)
{
    const std::string& path = segmentPath();
    noteDamage(path, damage);
    if (!said)
        KSLOG(TL_ERROR,
              L"shmem: the shared segment %hs is damaged and not used (sessions and sign-ons are not shared until the "
              L"session service makes it anew): %hs",
              path, damage);
    view_.reset();
    viewId_ = SegmentFileId();
    salt_ = nullptr;
    holderMark_ = nullptr;
}

void SharedSegmentBase::logFailure(const char* function) const
{
    // A segment that is not there yet (the user's service not started) is
    // the normal first look-up, not a warning.
    struct stat st {
    };
    if (std::string(function) == "Find" && ::stat(sharedSegmentPath(segmentName_).c_str(), &st) != 0 && errno == ENOENT)
        KSLOG(TL_INFO2, L"shmem:%hs vec:%hs, fn:%hs : exception", segmentName_, vectorName_, function);
    else
        KSLOG(TL_WARN, L"shmem:%hs vec:%hs, fn:%hs : exception", segmentName_, vectorName_, function);
}

std::string SharedSegmentBase::salt() const
{
    return salt_ ? std::string(reinterpret_cast<const char*>(salt_), kSaltBytes) : std::string();
}

bool SharedSegmentBase::takeSalt(const std::string& bytes)
{
    if (!salt_ || !created_ || buildPath_.empty() || bytes.size() != kSaltBytes)
        return false;
    std::memcpy(const_cast<unsigned char*>(salt_), bytes.data(), kSaltBytes);
    return true;
}

bool SharedSegmentBase::passwordKey(const std::wstring& password, std::wstring& key) const
{
    key.clear();
    if (!salt_)
        return false;
    const std::string text = wideToUtf8Lenient(password);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, salt_, kSaltBytes) == 1 && EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        return false;
    static const wchar_t hex[] = L"0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        key.push_back(hex[digest[i] >> 4]);
        key.push_back(hex[digest[i] & 15]);
    }
    return true;
}

// ---- record texts ----------------------------------------------------------

void storeRecordText(char16_t* field, size_t units, const std::wstring& text)
{
    std::fill(field, field + units, u'\0');
    if (units == 0)
        return;
    const std::u16string u = wideToUtf16(text);
    size_t n = std::min(u.size(), units - 1);
    if (n > 0 && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF)
        --n; // keep the pair whole: leave it out
    std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n), field);
}

std::wstring loadRecordText(const char16_t* field, size_t units)
{
    size_t n = 0;
    while (n < units && field[n] != u'\0')
        ++n;
    return utf16ToWide(field, n);
}

bool recordTextFits(size_t units, const std::wstring& text)
{
    size_t needed = 1; // the NUL
    for (wchar_t c : text) {
        if (c == L'\0')
            return false; // would read back shorter than it is
        needed += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    }
    return needed <= units;
}

bool recordTextEquals(const char16_t* field, size_t units, const std::wstring& text)
{
    const std::u16string u = wideToUtf16(text);
    if (u.size() >= units)
        return false;
    return u.compare(0, u.size(), field, u.size()) == 0 && field[u.size()] == u'\0';
}
