#include "core/KSSharedMemory.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/SharedFiles.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>
#include <boost/interprocess/permissions.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace bip = boost::interprocess;

KSInterprocessMutex::KSInterprocessMutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust: the next locker is told when a holder died (EOWNERDEAD)
    // instead of waiting for ever, as Windows does with abandoned mutexes.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Error-checking: a second lock on the owning thread fails at once
    // rather than deadlocking, and unlock by a non-owner is refused.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

struct KSSharedMemory::Segment {
    bip::managed_mapped_file file;
    explicit Segment(const std::string& path) : file(bip::open_only, path.c_str()) {}
};

namespace
{

void logSegment(uint64_t level, bool exception, const std::string& segment, const std::string& object, const char* what)
{
    if (exception)
        KSLOG(level, L"Exception: KSSharedMemory:%hs(obj:%hs), %hs", segment, object, what);
    else
        KSLOG(level, L"KSSharedMemory:%hs(obj:%hs), %hs", segment, object, what);
}

// Builds the segment under a private name and links it into place, so the
// published name only ever shows a fully initialised segment. When another
// process published first, its segment is kept and ours is dropped.
void publishSegment(const std::string& path)
{
    static std::atomic<unsigned> serial{0};
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    ::unlink(temp.c_str());
    {
        bip::permissions perm(ksplatform::kSharedFileMode);
        bip::managed_mapped_file created(bip::create_only, temp.c_str(), KSSharedMemory::kSegmentBytes, nullptr, perm);
    }
    grantUsersFullAccess(utf8ToWideLenient(temp));
    const int rc = ::link(temp.c_str(), path.c_str());
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && linkErrno != EEXIST)
        throw bip::interprocess_exception(bip::error_info(bip::system_error_code()));
}

// A published segment is complete, so its first word is the library's
// "initialised" mark (2). Any other file (truncated, zero-filled) would make
// the library wait for ever for an initialisation that never comes.
bool looksInitialised(const std::string& path)
{
    // Never through a link, and never a FIFO or device that would hang or
    // answer anything.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st = {};
    uint32_t mark = 0;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size >= static_cast<off_t>(KSSharedMemory::kSegmentBytes) &&
                    ::pread(fd, &mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark) && mark == 2;
    ::close(fd);
    return ok;
}

} // namespace

KSSharedMemory::KSSharedMemory(const std::string& segmentName) : name_(segmentName) {}

KSSharedMemory::~KSSharedMemory() = default;

std::string KSSharedMemory::segmentPath() const
{
    return getSharedDir() + "/" + name_;
}

bool KSSharedMemory::isOpen() const
{
    return segment_ != nullptr;
}

bool KSSharedMemory::open()
{
    std::lock_guard<std::mutex> guard(openMutex_);
    if (segment_)
        return true;
    // Nothing is made or opened in a sessions folder that is not this
    // user's own: another user could hold its mutexes or change the segment
    // under us (KSSharedMutex2 then takes turns within this process only).
    if (!sharedDirProblem().empty())
        return false;
    try {
        const std::string path = segmentPath();
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0)
            publishSegment(path);
        if (!looksInitialised(path))
            throw std::runtime_error("corrupt segment file " + path);
        segment_ = std::make_unique<Segment>(path);
        return true;
    } catch (const std::exception&) {
        logSegment(TL_ERROR, true, name_, "", "Initialize()->Create Shared Memory");
    }
    return false;
}

KSInterprocessMutex* KSSharedMemory::GetAllocPtr(const std::string& objectName)
{
    open();
    if (!segment_) {
        logSegment(TL_ERROR, false, name_, objectName, "GetAllocPtr()->shmem is not initialized");
        return nullptr;
    }
    const std::string fullName = name_ + objectName;
    KSInterprocessMutex* object = nullptr;
    try {
        object = segment_->file.find<KSInterprocessMutex>(fullName.c_str()).first;
        if (!object) {
            logSegment(TL_INFO3, false, name_, objectName, "creating...");
            object = segment_->file.find_or_construct<KSInterprocessMutex>(fullName.c_str())();
        }
    } catch (const std::exception&) {
        logSegment(TL_ERROR, true, name_, objectName, "GetAllocPtr()->find_or_construct");
        return nullptr;
    }
    if (!object)
        logSegment(TL_ERROR, false, name_, objectName, "GetAllocPtr()->unable to initialize object");
    return object;
}
