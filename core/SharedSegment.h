// Shared segments: the tables that all driver processes on the machine share
// (single-sign-on cookies, BI sessions), each a vector of fixed-size records in
// a Boost.Interprocess managed mapped file in the shared folder, guarded by a
// mutex object in the same segment.
//
// The session service creates the segments (creator-mode holders) and removes
// them when it stops; drivers only open them (SharedVector::getVector starts
// the service when a segment is missing and tries once more).
//
// Segments never grow. A segment is created as a file large enough for every
// realistic table, its disk space taken whole when it is made (a page of a
// mapped file that a full disk cannot hold would be a bus error in whichever
// process writes it first), so every process maps the whole of it once and no
// process can ever address memory past its own mapping. A full segment means
// the record is not shared (WARN line).
//
// Passwords never go into a segment: records hold passwordKey(), a SHA-256
// over the segment's own random salt and the password, and match on it.
#pragma once
#include "core/LockWaitBound.h"
#include "core/TraceLog.h"

#include <boost/container/vector.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/indexes/iset_index.hpp>
#include <boost/interprocess/managed_mapped_file.hpp>
#include <boost/interprocess/mem_algo/rbtree_best_fit.hpp>
#include <boost/interprocess/sync/mutex_family.hpp>

#include <atomic>
#include <mutex>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace bip = boost::interprocess;

// The library's segment manager takes no lock of its own (null mutexes): its
// process-shared mutexes are not robust, and a process killed inside one
// (an allocation, a lookup) held every later process back. Every call on a
// segment is made under the table lock (shmem_mutex) instead.
using ShmSegment = bip::basic_managed_mapped_file<char, bip::rbtree_best_fit<bip::null_mutex_family>, bip::iset_index>;
template <class T> using ShmAllocator = bip::allocator<T, ShmSegment::segment_manager>;
template <class T> using ShmVector = boost::container::vector<T, ShmAllocator<T>>;

// Names of the two tables the service owns.
constexpr const char* kSSOSegmentName = "quorvane_shared_sso_420";
constexpr const char* kSessionSegmentName = "quorvane_shared_session_420";

// <shared folder>/<segment name>.
std::string sharedSegmentPath(const std::string& segmentName);
// What was found wrong with the segment's file when this process last opened
// it (garbage in the library's header below the records): such a segment is
// not used. Empty when it was sound, or not yet opened.
std::string sharedSegmentDamage(const std::string& segmentName);
// Why the segment is not used because it, or the sessions folder, is not
// this user's own (another user's, or open to others), naming the path; empty
// when it is not refused for that (a missing folder that is made is no
// refusal). Said to the client at connect: its BI session is not shared.
std::string sharedSegmentRefusal(const std::string& segmentName);

// Identity of a segment's backing file: a holder notices that the service
// replaced the file (restart) and opens the new one.
struct SegmentFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const SegmentFileId& o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const SegmentFileId& o) const { return !(*this == o); }
};

// Removes the named segment's file when destroyed (when a name is set).
struct shmem_remover {
    std::string name;
    shmem_remover() = default;
    ~shmem_remover();
    shmem_remover(const shmem_remover&) = delete;
    shmem_remover& operator=(const shmem_remover&) = delete;
    // Deletes the segment file; a missing file is no error.
    static bool remove(const std::string& segmentName);
};

// The table lock: an open-file-description lock (fcntl F_OFD_SETLK) on the
// segment's own file, which the kernel gives back when its holder ends, however
// it ends, so a process killed while it holds the table never holds anybody
// back. Every access to a segment (its records, and the library's own index
// and free lists, which take no lock of their own: see ShmSegment) is made
// under it. Threads of one process take it in turn (one holder object each,
// or one shared object: both exclude each other); a thread that holds it may
// take it again.
class shmem_mutex
{
  public:
    explicit shmem_mutex(std::string segmentName);
    ~shmem_mutex();
    shmem_mutex(const shmem_mutex&) = delete;
    shmem_mutex& operator=(const shmem_mutex&) = delete;

    // true when taken within lockTimeout() (30 seconds), on the segment file
    // now in the shared folder. A holder that is stopped (SIGSTOP) is waited
    // for only for a moment: the holder also holds a shared lock on the byte
    // at 1 + its pid, which tells a waiter who it is.
    bool lock();
    // true when this thread held it and released it.
    bool unlock();
    // Lets go of the file (after unlock).
    void close();
    // The file the lock was taken on.
    const SegmentFileId& fileId() const { return fileId_; }
    // The last lock() failed because another process held the table past the
    // wait (not because the file is missing or not to be used).
    bool timedOut() const { return timedOut_; }

    static void setLockTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds lockTimeout();
    // How long a stopped holder of the lock is waited for.
    static constexpr std::chrono::milliseconds kStoppedHolderBound{1500};

  private:
    bool openFile();
    bool ownedHere() const;

    std::string segmentName_;
    std::string path_; // the segment file, looked up on first use
    int fd_ = -1;
    pid_t fdPid_ = 0; // the process that opened fd_ (a forked child opens its own)
    SegmentFileId fileId_;
    std::timed_mutex local_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
    bool timedOut_ = false;
};

// Scope guard over a table lock (lock() -> bool, unlock()): locks on
// construction, unlocks when it goes; owns() says whether it was taken.
template <class Lockable> class shmem_scoped_lock
{
  public:
    explicit shmem_scoped_lock(Lockable& l) : l_(l), owns_(l.lock()) {}
    ~shmem_scoped_lock()
    {
        if (owns_)
            l_.unlock();
    }
    shmem_scoped_lock(const shmem_scoped_lock&) = delete;
    shmem_scoped_lock& operator=(const shmem_scoped_lock&) = delete;
    bool owns() const { return owns_; }

  private:
    Lockable& l_;
    bool owns_;
};

using shmem_mutex_guard = shmem_scoped_lock<shmem_mutex>;

// Everything of a holder that does not depend on the record type.
class SharedSegmentBase
{
  public:
    SharedSegmentBase(const SharedSegmentBase&) = delete;
    SharedSegmentBase& operator=(const SharedSegmentBase&) = delete;

    const std::string& segmentName() const { return segmentName_; }
    const std::string& vectorName() const { return vectorName_; }
    bool created() const { return created_; }
    // Creator side: why the last Create made no table (the system's words);
    // empty when it did.
    const std::string& createProblem() const { return createProblem_; }
    shmem_mutex& mutex() { return mutex_; }

    // Hex SHA-256 of the segment's salt followed by the UTF-8 password: what a
    // record keeps in place of the password. false without an open segment.
    bool passwordKey(const std::wstring& password, std::wstring& key) const;
    // The salt's bytes (empty without an open segment); creator side, while
    // the segment is being made: takes the salt of the table it replaces, so
    // that the records carried over still match their passwords.
    std::string salt() const;
    bool takeSalt(const std::string& bytes);
    // Creator side: the file stays when this holder goes (it holds sessions
    // that live on; the next service carries them over).
    void keepFile() { remover_.name.clear(); }
    // The view is of the file now in the shared folder.
    bool viewCurrent();
    // The last Find could not have the table lock in time (its holder is
    // stopped, or held it past the wait): the segment is there.
    bool lockFailed() const { return lockFailed_; }

    // Takes the table mutex of the very file this holder has mapped; false
    // (records must not be touched) when it cannot be had in time. A holder
    // found to have ended while it held the table (killed) has the segment
    // checked first: a damaged one is refused (false).
    bool lock();
    void unlock();
    // The last lock() found that the holder before it ended while it held the
    // table (killed): a change it was making of several entries may be half
    // done.
    bool lastHolderEnded() const { return lastHolderEnded_; }

    // Why the sessions folder may not hold a segment (see sharedDirProblem);
    // empty when it may.
    static std::string folderProblem();

    // Size of a segment when created (all of it on the disk); tests make it small.
    static void setCreateSize(size_t bytes);
    static size_t createSize();
    static constexpr size_t kDefaultCreateSize = size_t(32) << 20;

  protected:
    SharedSegmentBase(const std::string& segmentName, bool created);
    ~SharedSegmentBase();

    // Open-only view of the existing segment; a view of a replaced file is
    // dropped first. Throws bip::interprocess_exception when there is none.
    // Returns true when a new view was opened (pointers into it must be looked up again).
    bool openView();
    // The existing segment mapped, its index not looked into (no lock is
    // held): true when it is mapped. Throws as openView.
    bool mapView();
    // The salt and the holder's mark, looked up in the index (under the lock).
    void lookUpMarks();
    // Creator side: a new segment file (mode 0600) with a fresh salt, made
    // under a name of its own; publishView gives it the segment's name once
    // its tables are in it, so no driver ever sees it half made.
    void createView();
    void publishView();
    void closeView();
    void logFailure(const char* function) const;
    // The segment is open and sound below its records, but its table cannot
    // be used (`damage` says why): logged and kept as the segment's damage
    // for the holders' reasons, the view dropped. Logged unless `said`.
    void refuseTable(const std::string& damage, bool said = false);
    // The segment file in the shared folder, looked up once.
    const std::string& segmentPath();

    shmem_remover remover_;
    std::string segmentName_;
    std::string vectorName_;
    std::string path_;
    std::unique_ptr<ShmSegment> view_;
    SegmentFileId viewId_;
    const unsigned char* salt_ = nullptr;
    volatile int64_t* holderMark_ = nullptr; // the pid of the process holding the table, 0 when free
    std::string buildPath_;                  // creator side: the file while it is being made
    bool lockFailed_ = false;                // the last Find could not have the table lock
    bool lastHolderEnded_ = false;           // see lastHolderEnded()
    bool created_ = false;
    std::string createProblem_;
    shmem_mutex mutex_;
};

// Holds a holder's table mutex for one operation (see SharedSegmentBase::lock);
// the records may be read or changed only while owns() is true.
using SharedTableLock = shmem_scoped_lock<SharedSegmentBase>;

// Starts the session service when a segment is missing (defined with the
// service start; tests replace it through setServiceStarter).
bool StartService();

// The holder of one table's segment, for a record type.
template <class T> class SharedVector : public SharedSegmentBase
{
  public:
    using vector_type = ShmVector<T>;

    // Driver side (created false): opens the existing segment. Creator side
    // (the service): removes a stale segment of the name and creates a fresh one.
    // seed (creator side) fills the new segment before any driver can see it
    // (the records of a table it replaces): the file is given the segment's
    // name, replacing any file of that name at once, only after it.
    explicit SharedVector(const std::string& segmentName, bool created = false,
                          std::function<void(SharedVector&)> seed = nullptr)
        : SharedSegmentBase(segmentName, created), seed_(std::move(seed))
    {
        try {
            if (created_) {
                remover_.name = segmentName_;
                Create();
            } else {
                Find();
            }
        } catch (...) {
            KSLOG(TL_ERROR, L"shmem:%hs, exception", segmentName_);
        }
    }

    // Creator side: the segment file already in the shared folder becomes
    // this holder's own, in place, without its lock. Only for a table whose
    // holder does not go on (stopped inside it): the changes that holder makes
    // once continued land in the same file, where a copy would lose them.
    // The file is only mapped here (its index is looked into under the lock,
    // later); adopted() is false when there is no such file or it is damaged.
    struct Adopt {
    };
    SharedVector(const std::string& segmentName, Adopt) : SharedSegmentBase(segmentName, true)
    {
        try {
            adopted_ = mapView();
        } catch (const std::exception&) {
            adopted_ = false;
        }
        if (adopted_)
            remover_.name = segmentName_;
        else
            closeView();
    }

    ~SharedVector()
    {
        if (created_ && !remover_.name.empty())
            Destroy();
    }

    vector_type* vector() const { return vector_; }
    // The table is this holder's: made here, or taken over in place.
    bool usable() const { return vector_ || adopted_; }

    vector_type* Find()
    {
        lockFailed_ = false;
        if (vector_ && viewCurrent())
            return vector_;
        // Opening a view looks into the library's index: under the table lock.
        if (!mutex_.lock()) {
            lockFailed_ = mutex_.timedOut();
            return vector_ = nullptr;
        }
        struct Unlock {
            shmem_mutex& m;
            ~Unlock() { m.unlock(); }
        } unlock{mutex_};
        try {
            const bool opened = openView();
            if (opened || !vector_) {
                if (!opened)
                    lookUpMarks(); // a view mapped without the lock (adopted)
                vector_ = view_->template find<vector_type>(vectorName_.c_str()).first;
                if (vector_ && !vectorSound(*vector_)) {
                    const std::string damage = "the header of its table " + vectorName_ + " is damaged (" +
                                               std::to_string(vector_->size()) + " records of " +
                                               std::to_string(vector_->capacity()) + " room)";
                    vector_ = nullptr;
                    refuseTable(damage);
                }
            }
            return vector_;
        } catch (const std::exception&) {
            vector_ = nullptr;
            logFailure("Find");
            return nullptr;
        }
    }

    vector_type* Create()
    {
        try {
            Destroy();
            createView();
            vector_ = view_->template find_or_construct<vector_type>(vectorName_.c_str())(
                ShmAllocator<T>(view_->get_segment_manager()));
            if (seed_)
                seed_(*this);
            publishView();
            return vector_;
        } catch (const std::exception& e) {
            vector_ = nullptr;
            createProblem_ = e.what();
            logFailure("Create");
            // A file that was not made whole is no table: nothing is left
            // for a driver to open.
            view_.reset();
            if (!buildPath_.empty())
                ::unlink(buildPath_.c_str());
            buildPath_.clear();
            return nullptr;
        }
    }

    void Destroy()
    {
        if (!view_ || !vector_)
            return;
        SharedTableLock hold(*this);
        if (!hold.owns()) {
            vector_ = nullptr;
            return;
        }
        try {
            view_->template destroy<vector_type>(vectorName_.c_str());
        } catch (const std::exception&) {
            logFailure("Destroy");
        }
        vector_ = nullptr;
    }

    // Find; when the segment is missing, start the session service and Find
    // once more. Not where the calling thread forbids the start (a logoff: a
    // table that is not there holds no session to give back through it).
    vector_type* getVector()
    {
        if (Find())
            return vector_;
        if (!folderProblem().empty()) {
            // Another user's folder: no service is started to make a table there.
        } else if (lockFailed_) {
            // The segment is there, its lock was not had in time: no service start mends that.
        } else if (!lockwait::serviceStartAllowed()) {
            KSLOG(TL_INFO2, L"shmem:%hs missing; the session service is not started for this call", segmentName_);
        } else {
            KSLOG(TL_INFO2, L"attempting start quorvane service");
            if (StartService() && Find())
                return vector_;
        }
        if (view_ && !vector_)
            lookForTheTableAgain();
        return vector_;
    }

    // A second vector of the segment, named after it with the suffix, made
    // when missing; under the caller's hold of the table mutex. Null when the
    // segment has no room for it.
    template <class U> ShmVector<U>* companion(const char* suffix)
    {
        if (!view_)
            return nullptr;
        try {
            return view_->template find_or_construct<ShmVector<U>>((segmentName_ + suffix).c_str())(
                ShmAllocator<U>(view_->get_segment_manager()));
        } catch (const std::exception&) {
            logFailure("Companion");
            return nullptr;
        }
    }

    // A second vector of the segment as it stands, never made; null when
    // missing.
    template <class U> ShmVector<U>* findCompanion(const char* suffix)
    {
        if (!view_)
            return nullptr;
        try {
            return view_->template find<ShmVector<U>>((segmentName_ + suffix).c_str()).first;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // Appends under the caller's hold of the table mutex. A full segment
    // leaves the vector as it was and the record unshared: false.
    bool append(const T& record)
    {
        if (!vector_)
            return false;
        try {
            vector_->push_back(record);
            return true;
        } catch (const std::exception&) {
            logFailure("Append");
            return false;
        }
    }

  private:
    // A sound segment without the table: the service makes the table just
    // after the segment, so a look in between misses it; looked for again
    // for a moment, once per segment file. Still missing, the segment's index
    // of named objects is damaged: refused with that reason.
    void lookForTheTableAgain()
    {
        const std::string damage = "its index of named objects holds no table " + vectorName_;
        if (viewId_ == missingTableIn_) {
            refuseTable(damage, true);
            return;
        }
        const SegmentFileId file = viewId_;
        for (int i = 0; i < 10 && view_ && !vector_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Find();
        }
        if (view_ && !vector_) {
            missingTableIn_ = file;
            refuseTable(damage);
        }
    }

    // The vector's own header (its count, its room, where its records are)
    // lies in the segment: records outside the segment, or more of them than
    // the room, are a damaged table, never read.
    bool vectorSound(const vector_type& v) const
    {
        const size_t size = v.size();
        const size_t room = v.capacity();
        if (size > room || room > view_->get_size() / sizeof(T))
            return false;
        if (room == 0)
            return true;
        const T* first = v.data();
        return first && view_->belongs_to_segment(first) && view_->belongs_to_segment(first + room - 1);
    }

    vector_type* vector_ = nullptr;
    bool adopted_ = false;
    SegmentFileId missingTableIn_; // the segment file found without the table
    std::function<void(SharedVector&)> seed_;
};
