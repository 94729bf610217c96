// quorvanecfg's command line, registration of the driver and the service,
// and the child-process runner.
#pragma once
#include <string>
#include <vector>

// The whole program on an argument vector (argv[0] is the program's own
// name). 0 on every path, except 2 for an element that is no option (usage
// on standard output, nothing done).
int cfgProgramMain(int argc, char** argv);

// One run of a child program, waited for.
struct ChildProcessInfo {
    std::string program;           // path of the program file
    std::vector<std::string> args; // its arguments (without the program name)
    int exitCode = -1;             // filled after the child ends
    int startError = 0;            // errno of a start that failed
    // The child's whole environment ("NAME=value" each) when not empty;
    // else it keeps this process's.
    std::vector<std::string> environment;
};
// fork/exec with the argument vector (no shell); 0 when the child was started
// and has ended, -1 when it could not be started (logged).
[[nodiscard]] int RunChildProcess(ChildProcessInfo& child);

// Where this installation keeps its driver library and its service program:
// beside this program, else in the installed layout relative to it.
std::string driverLibraryPath();
std::string serviceProgramPath();

// The usage text.
extern const char* const kCfgUsage;
