#include "SettingsTestEnv.h"

#include "core/KSSharedMutex2.h"
#include "core/ProcessNamedLock.h"
#include "core/kssync_shared_lock.h"
#include "tests/ScopedOwnership.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

using namespace settingstest;
using namespace std::chrono_literals;

namespace
{

// The trace log's lines written since the mark was made: a line another test
// of this program wrote earlier cannot satisfy a check.
class LogMark
{
  public:
    LogMark() : at_(logText().size()) {}
    std::string since() const
    {
        const std::string all = logText();
        return all.size() > at_ ? all.substr(at_) : std::string();
    }

  private:
    size_t at_;
};

// Runs hold() in a forked child that then waits to be killed; returns its pid
// once the child reports that it holds the lock (-1 on failure).
pid_t forkHolder(const std::function<bool()>& hold)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        ::close(ready[0]);
        const char ok = hold() ? 'y' : 'n';
        (void)::write(ready[1], &ok, 1);
        for (int i = 0; i < 600; ++i) // bounded: the parent kills us long before
            ::sleep(1);
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 'n';
    const bool got = pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!got && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void killHolder(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Thread A takes the lock and releases it after a pause; thread B, started
// while A holds, must get the lock only after A's release.
template <class Lock> void expectThreadsExclude(const std::string& name)
{
    std::atomic<bool> aHolds{false}, aReleasing{false}, bSawRelease{false}, bLocked{false};
    std::thread a([&] {
        Lock lock(name);
        ASSERT_TRUE(lock.lock());
        aHolds = true;
        std::this_thread::sleep_for(200ms);
        aReleasing = true;
        EXPECT_TRUE(lock.unlock());
    });
    for (int waited = 0; waited < 30000 && !aHolds; ++waited)
        std::this_thread::sleep_for(1ms);
    if (!aHolds) {
        ADD_FAILURE() << "thread A never took the lock";
        a.join();
        return;
    }
    std::thread b([&] {
        Lock lock(name);
        bLocked = lock.lock();
        bSawRelease = aReleasing.load();
        if (bLocked)
            lock.unlock();
    });
    a.join();
    b.join();
    EXPECT_TRUE(bLocked);
    EXPECT_TRUE(bSawRelease);
}

// A forked child takes the lock and is killed with SIGKILL while holding it:
// until then a waiter times out, afterwards the lock is had without waiting.
template <class Lock> void expectKilledHolderFreesTheLock(const std::string& name)
{
    const pid_t child = forkHolder([name] {
        static Lock lock(name);
        return lock.lock();
    });
    ASSERT_GT(child, 0);
    Lock::setWaitTimeout(150ms);
    Lock next(name);
    EXPECT_FALSE(next.lock());
    killHolder(child);
    Lock::setWaitTimeout(0ms); // one attempt, no waiting
    EXPECT_TRUE(next.lock());
    EXPECT_TRUE(next.unlock());
    EXPECT_TRUE(next.lock()); // and it stays usable
    EXPECT_TRUE(next.unlock());
}

} // namespace

TEST(LockFile, TwoObjectsOnTwoThreadsExcludeEachOther)
{
    kssync_shared_lock::setWaitTimeout(10s);
    expectThreadsExclude<kssync_shared_lock>("quorvnae_obisession");
    struct stat st = {};
    ASSERT_EQ(::stat((sharedDir() + "/quorvnae_obisession.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
}

TEST(LockFile, TimedOutWaitFailsAndLogs)
{
    const LogMark log;
    kssync_shared_lock holder("quorvnae_query");
    ASSERT_TRUE(holder.lock());
    kssync_shared_lock::setWaitTimeout(100ms);
    kssync_shared_lock waiter("quorvnae_query");
    EXPECT_FALSE(waiter.lock());
    EXPECT_FALSE(waiter.isLocked());
    EXPECT_NE(log.since().find("kssync_shared_lock:(obj:quorvnae_query), Lock failed with timeout"), std::string::npos);
    // The holder's lock was not disturbed by the failed wait.
    EXPECT_FALSE(waiter.lock());
    EXPECT_TRUE(holder.unlock());
    EXPECT_TRUE(waiter.lock());
}

TEST(LockFile, LockOfAKilledHolderIsFreeAtOnce)
{
    const LogMark log;
    expectKilledHolderFreesTheLock<kssync_shared_lock>("quorvane_config");
    EXPECT_NE(log.since().find("kssync_shared_lock:(obj:quorvane_config), Lock failed with timeout"),
              std::string::npos);
}

// A process that takes the lock again the moment it lets go (one change
// after another) must not keep a waiter out: waiters are served in the order
// they came, so every take of ours gets the lock within its wait.
TEST(LockFile, AWaiterIsServedBeforeAProcessThatTakesTheLockAgainAndAgain)
{
    const pid_t looper = testchild::forkBound();
    ASSERT_GE(looper, 0);
    if (looper == 0) {
        kssync_shared_lock::setWaitTimeout(60s);
        kssync_shared_lock lock("quorvane_config");
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            if (!lock.lock())
                ::_exit(1);
            std::this_thread::sleep_for(10ms);
            lock.unlock();
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(100ms); // the looper is under way
    kssync_shared_lock::setWaitTimeout(10s);
    for (int take = 0; take < 20; ++take) {
        kssync_shared_lock lock("quorvane_config");
        ASSERT_TRUE(lock.lock()) << "take " << take;
        EXPECT_TRUE(lock.unlock());
    }
    killHolder(looper);
}

// A waiter that came first but does not move (a stopped process) orders the
// others, it never blocks them: they get the lock within their wait.
TEST(LockFile, AStoppedWaiterAheadDoesNotKeepOthersOut)
{
    kssync_shared_lock holder("quorvnae_query");
    ASSERT_TRUE(holder.lock());
    const pid_t first = testchild::forkBound();
    ASSERT_GE(first, 0);
    if (first == 0) {
        kssync_shared_lock::setWaitTimeout(60s);
        kssync_shared_lock lock("quorvnae_query");
        ::_exit(lock.lock() ? 0 : 1);
    }
    std::this_thread::sleep_for(300ms); // it queued
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    EXPECT_TRUE(holder.unlock());
    kssync_shared_lock::setWaitTimeout(2s);
    kssync_shared_lock next("quorvnae_query");
    EXPECT_TRUE(next.lock());
    EXPECT_TRUE(next.unlock());
    killHolder(first);
}

// A holder that is stopped (SIGSTOP, Ctrl-Z) answers nobody: a waiter gives
// up on it after a moment instead of its whole wait, and goes on without the
// lock; once the holder goes on and lets go, the lock is had again.
TEST(LockFile, AStoppedHolderIsWaitedForOnlyAMoment)
{
    const pid_t child = forkHolder([] {
        static kssync_shared_lock lock("quorvnae_obisession");
        return lock.lock();
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    kssync_shared_lock::setWaitTimeout(20s);
    kssync_shared_lock next("quorvnae_obisession");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(next.lock());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "waited for a stopped holder";
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    killHolder(child);
    EXPECT_TRUE(next.lock());
    EXPECT_TRUE(next.unlock());
}

TEST(LockFile, LockFileThatCannotBeCreated)
{
    ASSERT_EQ(::mkdir((sharedDir() + "/blocked.lock").c_str(), 0700), 0);
    kssync_shared_lock lock("blocked");
    EXPECT_FALSE(lock.hasHandle());
    EXPECT_FALSE(lock.lock());
    EXPECT_FALSE(lock.unlock());
    const std::string log = logText();
    EXPECT_NE(log.find("Exception: kssync_shared_lock:(obj:blocked), kssync_shared_lock->createlock"),
              std::string::npos);
    EXPECT_NE(log.find("Exception: kssync_shared_lock:(obj:blocked), kssync_shared_lock->lock"), std::string::npos);
}

namespace
{
std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}
} // namespace

// A sessions folder that another user owns or may change (a HOME others can
// write to): another user could hold its lock files and named mutexes and
// keep every connect of ours waiting, or plant a file or a link in it. No
// lock file or segment is opened or made there, so a lock another process
// holds in it delays nobody; the threads of this process still take turns.
// Given back to us, the folder's locks are shared again (and still held).
TEST(LockFile, AFolderNotTheUsersOwnIsNeverWaitedOnNorWritten)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string dir = sharedDir();
    const std::string data = dataDir();
    // Another process holds the logon lock file and a named mutex there.
    const pid_t holder = forkHolder([] {
        static kssync_shared_lock file("quorvnae_obisession");
        static KSSharedMutex2 mutex("KS_CACHE_MUTEX");
        return file.lock() && mutex.lock();
    });
    ASSERT_GT(holder, 0);
    struct Case {
        const char* name;
        std::string path;
        mode_t mode; // 0: left as it is
        uid_t owner; // 0: left as it is
    } const cases[] = {
        {"sessions folder of another user", dir, 0, 65534},
        {"sessions folder open to others", dir, 0777, 0},
        {"folder above of another user", data, 0, 65534},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testowner::ScopedOwnership spoiled(c.path, c.mode, c.owner);
        ASSERT_TRUE(spoiled.applied());
        const std::set<std::string> names = namesIn(dir);
        kssync_shared_lock::setWaitTimeout(20s);
        KSSharedMutex2::setWaitTimeout(20s);
        const auto start = std::chrono::steady_clock::now();
        for (const char* name : {"quorvnae_obisession", "quorvane_config", "quorvnae_query", "quorvane_lists"}) {
            kssync_shared_lock lock(name);
            EXPECT_TRUE(lock.isProcessLocal()) << name;
            EXPECT_TRUE(lock.lock()) << name;
            EXPECT_TRUE(lock.unlock()) << name;
        }
        {
            KSSharedMutex2 mutex("KS_CACHE_MUTEX");
            EXPECT_TRUE(mutex.lock());
            EXPECT_TRUE(mutex.unlock());
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited on a lock in another user's folder";
        expectThreadsExclude<kssync_shared_lock>("quorvnae_obisession");
        expectThreadsExclude<KSSharedMutex2>("KS_VECTOR_MUTEX");
        EXPECT_EQ(namesIn(dir), names) << "a file was made in another user's folder";
    }
    // Ours again: the other process's holds count once more.
    kssync_shared_lock::setWaitTimeout(100ms);
    KSSharedMutex2::setWaitTimeout(100ms);
    kssync_shared_lock file("quorvnae_obisession");
    EXPECT_FALSE(file.isProcessLocal());
    EXPECT_FALSE(file.lock());
    KSSharedMutex2 mutex("KS_CACHE_MUTEX");
    EXPECT_FALSE(mutex.lock());
    killHolder(holder);
    EXPECT_TRUE(file.lock());
    EXPECT_TRUE(file.unlock());
    // The tests after this one meet no segment yet, as on a new machine.
    ::unlink((dir + "/quorvane_shared").c_str());
}

// A link or a FIFO planted under a lock file's name in our own folder is
// never followed nor waited on: the lock fails at once, and the link's
// target is not made.
// A lock of this process alone (what a lock in a refused sessions folder
// becomes) that a thread of the parent holds is free in a child forked
// meanwhile, and the parent's own table is not disturbed: the thread that
// holds it does not exist in the child and would never let go.
TEST(LockFile, AProcessLocalLockHeldByAThreadIsFreeInAForkedChild)
{
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ASSERT_TRUE(processlock::lock("quorvane_test_lock", soon()));
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        processlock::unlock("quorvane_test_lock");
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = testchild::forkBound();
    if (child == 0) {
        const auto start = std::chrono::steady_clock::now();
        const bool had = processlock::lock("quorvane_test_lock", soon());
        ::_exit(had && std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? 0 : 1);
    }
    EXPECT_EQ(0, testchild::waitFor(child, std::chrono::seconds(20))) << "the child waited for its parent's thread";
    EXPECT_FALSE(processlock::lock("quorvane_test_lock", std::chrono::steady_clock::now()))
        << "still held by the parent's thread";
    release = true;
    holder.join();
    EXPECT_TRUE(processlock::lock("quorvane_test_lock", soon()));
    processlock::unlock("quorvane_test_lock");
}

TEST(LockFile, ALinkOrFifoUnderTheNameIsNeverFollowed)
{
    const std::string target = dataDir() + "/planted-target";
    ::unlink(target.c_str());
    const std::string link = sharedDir() + "/planted_link.lock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = sharedDir() + "/planted_fifo.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kssync_shared_lock::setWaitTimeout(10s);
    for (const char* name : {"planted_link", "planted_fifo"}) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        kssync_shared_lock lock(name);
        EXPECT_FALSE(lock.hasHandle());
        EXPECT_FALSE(lock.lock());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    struct stat st {
    };
    EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link was followed";
    ::unlink(link.c_str());
    ::unlink(fifo.c_str());
}

TEST(NamedMutex, FirstLockCreatesTheSegmentAndTheMutex)
{
    KSSharedMutex2 mutex("KS_CACHE_MUTEX");
    const std::string segment = sharedDir() + "/quorvane_shared";
    struct stat st = {};
    EXPECT_NE(::stat(segment.c_str(), &st), 0); // nothing opened by construction
    ASSERT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.heldByThisThread());
    ASSERT_EQ(::stat(segment.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    const std::string log = logText();
    EXPECT_NE(log.find("KSSharedMemory:quorvane_shared(obj:KS_CACHE_MUTEX), creating..."), std::string::npos);
    EXPECT_NE(log.find("KSSharedMemory:quorvane_shared(obj:KS_CACHE_MUTEX), Lock successful"), std::string::npos);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_NE(logText().find("(obj:KS_CACHE_MUTEX), Unlock successful"), std::string::npos);
}

TEST(NamedMutex, TwoObjectsOnTwoThreadsExcludeEachOther)
{
    KSSharedMutex2::setWaitTimeout(10s);
    expectThreadsExclude<KSSharedMutex2>("KS_VECTOR_MUTEX");
}

TEST(NamedMutex, HolderInAnotherProcessBlocksUntilKilled)
{
    expectKilledHolderFreesTheLock<KSSharedMutex2>("KS_CLI_MUTEX");
    EXPECT_NE(logText().find("KSSharedMemory:quorvane_shared(obj:KS_CLI_MUTEX), Lock failed with timeout"),
              std::string::npos);
}

// The mutex records its owner, but unlock() must also refuse to end a hold
// that another object, or this object on another thread, took.
TEST(NamedMutex, UnlockReleasesOnlyThisObjectsHold)
{
    KSSharedMutex2::setWaitTimeout(100ms);
    auto holder = std::make_unique<KSSharedMutex2>("KS_CACHE_MUTEX");
    KSSharedMutex2 other("KS_CACHE_MUTEX");
    ASSERT_TRUE(holder->lock());
    EXPECT_FALSE(other.unlock());
    EXPECT_NE(logText().find("(obj:KS_CACHE_MUTEX), Unlock failed"), std::string::npos);
    bool lockedElsewhere = true, unlockedElsewhere = true;
    std::thread([&] {
        KSSharedMutex2 third("KS_CACHE_MUTEX");
        lockedElsewhere = third.lock();
        unlockedElsewhere = holder->unlock();
    }).join();
    EXPECT_FALSE(lockedElsewhere);
    EXPECT_FALSE(unlockedElsewhere);
    EXPECT_TRUE(holder->heldByThisThread());
    // Destroying the holder ends its hold.
    holder.reset();
    bool lockedAfter = false;
    std::thread([&] {
        KSSharedMutex2 third("KS_CACHE_MUTEX");
        lockedAfter = third.lock();
    }).join();
    EXPECT_TRUE(lockedAfter);
}

TEST(NamedMutex, CorruptSegmentFileFailsInsteadOfHanging)
{
    writeFile(sharedDir() + "/quorvane_shared", std::string(65536, '\0'));
    KSSharedMutex2 mutex("KS_CACHE_MUTEX");
    EXPECT_FALSE(mutex.lock());
    EXPECT_FALSE(mutex.unlock());
    const std::string log = logText();
    EXPECT_NE(log.find("Exception: KSSharedMemory:quorvane_shared(obj:), Initialize()->Create Shared Memory"),
              std::string::npos);
    EXPECT_NE(log.find("(obj:KS_CACHE_MUTEX), lock failed"), std::string::npos);
}
