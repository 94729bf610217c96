// Service control for the session service on Linux.
//
// The driver starts the session service on demand, the way it would ask a
// service manager: open the manager, open the service, query its status,
// start it. Here the "manager" is two folders: the installation folder, where
// root registers a service by a file "<name>.path" holding the absolute path
// of its program, and the user's own "sessions" folder, where a running
// instance holds an exclusive flock on "<name>.pid", whose text says how far
// it has come ("starting", "running", "stopping"). So every user runs an
// instance of their own, in their own folder, started by their first connect.
// The kernel frees the lock of a dead instance, so a crash never leaves a
// service that looks alive. Starting runs the registered program detached
// (own session, no inherited descriptors); the program itself refuses to run
// twice because it must take the pid-file lock first.
//
// All texts are UTF-8. Error codes are errno values.
#pragma once
#include <string>
#include <vector>

namespace ksplatform
{

enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceManagerHandle {
    std::string folder;      // registrations
    std::string stateFolder; // pid files (the user's own)
};

struct ServiceHandle {
    std::string name;
    std::string binaryPath;
    std::string pidFile;
};

// "<folder>/<name>.path" and "<folder>/<name>.pid".
std::string serviceRegistrationFile(const std::string& folder, const std::string& name);
std::string servicePidFile(const std::string& folder, const std::string& name);

// The manager is usable when its registration folder exists; pid files are
// kept in stateFolder (the registration folder when empty). false with the
// error set.
bool openServiceManager(const std::string& folder, ServiceManagerHandle& manager, int& error,
                        const std::string& stateFolder = std::string());

// Reads the registration. A registration is trusted only when neither it nor
// the program it names can be changed by anyone but its owner (root or this
// user): every driver process would otherwise run whatever a writer put there.
bool openService(const ServiceManagerHandle& manager, const std::string& name, ServiceHandle& service, int& error);

// Stopped when no process holds the pid-file lock. pid (optional) receives the
// holder's process id when it is running.
bool queryServiceStatus(const ServiceHandle& service, ServiceState& state, int& error, long* pid = nullptr);

// The whole environment the session service program is started with, never
// the caller's (which may hold a password, QUORVANE_PASSWORD, or anything of
// the host application): a fixed PATH, and of the caller's only what names
// the same data folders the caller uses (HOME, XDG_STATE_HOME,
// ALLUSERSPROFILE) plus the switches of the program's own diagnostics
// (QUORVANE_DEBUG_SYSLOG, TZ, the sanitizers' options).
std::vector<std::string> serviceEnvironment();

// Runs the registered program without arguments, detached from the caller
// (double fork, new session, standard streams on /dev/null, no inherited
// descriptors, the environment of serviceEnvironment()). true once the
// program has been executed.
bool startService(const ServiceHandle& service, int& error);

// Sends SIGTERM to the running instance found through the pid file in
// stateFolder. The pid is believed only when the pid file is a regular file
// of ours that nobody else can write, in a folder of ours that nobody else can
// write, and the process it names is ours and holds that very file open (the
// instance's flock): a process never signals a pid another user could have
// put there. false with ESRCH when no instance runs, EPERM when the file or
// the process fails those checks.
bool stopService(const std::string& stateFolder, const std::string& name, int& error,
                 ServiceState* stateBefore = nullptr);

// Writes the registration (mode 0644, put in place whole and exclusively: an
// existing entry makes it fail with EEXIST; a reader never finds it empty or
// cut). binaryPath must be absolute.
bool registerService(const std::string& folder, const std::string& name, const std::string& binaryPath, int& error);
// Deletes the registration; ENOENT when there was none.
bool unregisterService(const std::string& folder, const std::string& name, int& error);

// systemd unit "<unitDir>/<name>.service" (Type=simple, stopped with SIGTERM,
// wanted by multi-user.target once the package enables it), replacing an
// older one whole (a new file renamed over it: never left cut by a full
// disk); a symbolic link in its place is refused (ELOOP).
bool writeSystemdUnit(const std::string& unitDir, const std::string& name, const std::string& description,
                      const std::string& binaryPath, int& error);
bool removeSystemdUnit(const std::string& unitDir, const std::string& name);

// The running side: the single-instance lock and the status text.
class ServiceInstanceLock
{
  public:
    ServiceInstanceLock() = default;
    ~ServiceInstanceLock();
    ServiceInstanceLock(const ServiceInstanceLock&) = delete;
    ServiceInstanceLock& operator=(const ServiceInstanceLock&) = delete;

    // Takes the lock without waiting and says "starting" in the file; false
    // with EWOULDBLOCK when another instance holds it, with the system's error
    // when the file cannot be opened or that first state cannot be written
    // (then nothing is held). The file is never deleted (deleting a locked
    // file would let a second instance lock a new one beside it).
    [[nodiscard]] bool acquire(const std::string& folder, const std::string& name, int& error);
    // Puts "<pid> <state>" in the file, whole; false with the error when the
    // text did not reach the file whole (a full disk, a size limit): readers
    // may then find the earlier state, or none.
    [[nodiscard]] bool setState(ServiceState state, int& error);
    // Empties the file and lets the lock go. The lock goes in any case (a
    // reader then finds the service stopped whatever the text says); false
    // with the error when the file could not be emptied.
    bool release(int& error);
    void release()
    {
        int ignored = 0;
        (void)release(ignored);
    }
    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

} // namespace ksplatform
