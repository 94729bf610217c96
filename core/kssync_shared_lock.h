// Lock files: an exclusive flock on <data>/sessions/<name>.lock.
//
// Each object opens its own descriptor, so two objects with the same name
// exclude each other even on two threads of one process, and the kernel frees
// the lock of a holder that dies. The lock file is never deleted.
//
// Names in use: "quorvane_config" (settings file), "quorvnae_obisession"
// (a whole logon or logoff), "quorvnae_query" (report answer cache files),
// "quorvane_logbundle" (the log bundle archive).
//
// In a sessions folder that is not this user's own (sharedDirProblem) no lock
// file is opened or made: another user could hold it and keep every connect
// waiting, or plant a file or a link under its name. The lock is then this
// process's alone (core/ProcessNamedLock.h): what it guards is not shared
// with the user's other processes through that folder anyway.
#pragma once
#include <chrono>
#include <string>

class kssync_shared_lock
{
  public:
    // Stores the name and opens the lock file (createlock).
    explicit kssync_shared_lock(const std::string& name);
    // Releases a hold of this object and closes its descriptor.
    ~kssync_shared_lock();
    kssync_shared_lock(const kssync_shared_lock&) = delete;
    kssync_shared_lock& operator=(const kssync_shared_lock&) = delete;

    // (Re)opens the lock file, creating it when missing; no handle on failure.
    void createlock();
    // Waits up to waitTimeout() for the exclusive lock; false on timeout or error.
    bool lock();
    // Releases this object's hold; false when there is no handle or the release failed.
    bool unlock();

    bool hasHandle() const { return fd_ >= 0; }
    // Whether the lock is this process's alone: the sessions folder was refused.
    bool isProcessLocal() const { return processLocal_; }
    bool isLocked() const { return locked_; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

    // Process-wide wait of lock(): 40 seconds unless a test shortens it.
    static void setWaitTimeout(std::chrono::milliseconds wait);
    static std::chrono::milliseconds waitTimeout();

  private:
    bool stillNamesOurFile() const;

    std::string name_;
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
    bool processLocal_ = false;
};
