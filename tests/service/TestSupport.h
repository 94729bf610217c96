// Shared pieces of the segment and service tests: an isolated data folder
// per test process, the service program as a child process, file reading.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// The data folder (<ALLUSERSPROFILE>/Kestrova/Quorvane) and its shared folder.
std::string testDataFolder();
std::string testSharedDir();
std::string readFileBytes(const std::string& path);
std::string readLogFile();
bool fileExists(const std::string& path);

// ksqvservice as a child process with the test's environment; its standard
// output is read for the ready line.
class ServiceProcess
{
  public:
    explicit ServiceProcess(const std::vector<std::string>& args = {});
    ~ServiceProcess(); // kills a child that is still running
    pid_t pid() const { return pid_; }
    // true when "ksqvservice: ready" was printed within the time.
    bool waitReady(int timeoutMs = 10000);
    // Exit code, or -1 when it did not end within the time (then killed).
    int waitExit(int timeoutMs = 10000);
    int terminate(int timeoutMs = 10000);

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
};

// Runs the program with the arguments to its end; its exit code.
int runServiceProgram(const std::vector<std::string>& args, int timeoutMs = 15000);

// Waits for a forked child; its exit code, or -1 after the time (killed).
int waitChild(pid_t pid, int timeoutMs);
