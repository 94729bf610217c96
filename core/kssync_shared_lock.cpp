#include "core/kssync_shared_lock.h"

#include "core/FairFileLock.h"
#include "core/LockWaitBound.h"
#include "core/ProcessNamedLock.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/SharedFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace
{

std::atomic<long long> g_waitMs{40000};

void logLockException(const std::string& name, const char* where)
{
    KSLOG(TL_ERROR, L"Exception: kssync_shared_lock:(obj:%hs), %hs", name, where);
}

} // namespace

void kssync_shared_lock::setWaitTimeout(std::chrono::milliseconds wait)
{
    g_waitMs = wait.count();
}

std::chrono::milliseconds kssync_shared_lock::waitTimeout()
{
    return std::chrono::milliseconds(g_waitMs.load());
}

kssync_shared_lock::kssync_shared_lock(const std::string& name) : name_(name)
{
    createlock();
}

kssync_shared_lock::~kssync_shared_lock()
{
    if (processLocal_ && locked_)
        processlock::unlock(name_);
    if (fd_ >= 0) {
        if (locked_) {
            fairlock::unmarkHolder(fd_);
            ::flock(fd_, LOCK_UN);
        }
        ::close(fd_);
    }
}

void kssync_shared_lock::createlock()
{
    path_ = getSharedDir() + "/" + name_ + ".lock";
    if (processLocal_ && locked_)
        processlock::unlock(name_);
    if (fd_ >= 0) {
        if (locked_) {
            fairlock::unmarkHolder(fd_);
            ::flock(fd_, LOCK_UN);
        }
        ::close(fd_);
        fd_ = -1;
    }
    locked_ = false;
    // Another user's folder, or one others may change: nothing is opened
    // there (the reason is logged once by sharedDirProblem).
    processLocal_ = !sharedDirProblem().empty();
    if (processLocal_)
        return;
    struct stat st = {};
    const bool existed = ::lstat(path_.c_str(), &st) == 0;
    // flock needs no write access: a lock file made by another user that we
    // may only read still serves. O_NONBLOCK: something other than a file
    // under the name (a FIFO) must not hang the opener; it is refused below.
    fd_ = ksplatform::openSharedFile(path_, O_RDONLY | O_NONBLOCK);
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        logLockException(name_, "kssync_shared_lock->createlock");
        return;
    }
    if (!existed)
        grantUsersFullAccess(utf8ToWideLenient(path_));
}

// The file at the path may have been removed or replaced by hand while we
// waited; a lock on an unlinked inode would exclude nobody.
bool kssync_shared_lock::stillNamesOurFile() const
{
    struct stat mine = {};
    struct stat named = {};
    if (::fstat(fd_, &mine) != 0 || ::stat(path_.c_str(), &named) != 0)
        return false;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool kssync_shared_lock::lock()
{
    if (processLocal_) {
        if (!locked_)
            locked_ = processlock::lock(name_, std::chrono::steady_clock::now() + lockwait::within(waitTimeout()));
        if (!locked_)
            KSLOG(TL_ERROR, L"kssync_shared_lock:(obj:%hs), %hs", name_, "Lock failed with timeout");
        return locked_;
    }
    if (fd_ < 0) {
        logLockException(name_, "kssync_shared_lock->lock");
        return false;
    }
    if (locked_)
        return true;
    using clock = std::chrono::steady_clock;
    // Within the bound its thread set (a close that must end by its own time).
    const auto deadline = clock::now() + lockwait::within(waitTimeout());
    // Waiters are served in the order they came (core/FairFileLock.h): a
    // process that takes the lock again and again no longer starves the
    // others past their wait.
    const uint64_t ticket = fairlock::newTicket();
    for (int reopened = 0;;) {
        // After three reopens the file is waited for as it stands.
        const int result = reopened < 3
                               ? fairlock::lockInTurn(fd_, ticket, deadline, [this] { return stillNamesOurFile(); })
                               : fairlock::lockInTurn(fd_, ticket, deadline);
        if (result == 0 && (stillNamesOurFile() || reopened >= 3)) {
            locked_ = true;
            fairlock::markHolder(fd_);
            return true;
        }
        if (result == 0 || (result == ESTALE && reopened < 3)) {
            // The file was removed or replaced by hand: a lock on the old
            // inode would exclude nobody.
            ++reopened;
            createlock();
            if (fd_ < 0) {
                logLockException(name_, "kssync_shared_lock->lock");
                return false;
            }
            continue;
        }
        if (result == EWOULDBLOCK) {
            KSLOG(TL_ERROR, L"kssync_shared_lock:(obj:%hs), %hs", name_, "Lock failed with timeout");
            return false;
        }
        logLockException(name_, "kssync_shared_lock->lock");
        return false;
    }
}

bool kssync_shared_lock::unlock()
{
    if (processLocal_) {
        // As flock's release: letting go of no hold is no error.
        if (locked_)
            processlock::unlock(name_);
        locked_ = false;
        return true;
    }
    if (fd_ >= 0)
        fairlock::unmarkHolder(fd_);
    if (fd_ < 0 || ::flock(fd_, LOCK_UN) != 0) {
        logLockException(name_, "kssync_shared_lock->unlock");
        return false;
    }
    locked_ = false;
    return true;
}
