// Ending the processes that hold this installation's driver library.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct EndedProcess {
    long pid = 0;
    std::string name;
    bool forced = false; // SIGKILL was needed
};

struct ProcessCleanupOptions {
    std::string driverLibrary; // the driver file whose holders are ended
    std::string program;       // this program's file: its other running copies are ended too
    std::chrono::milliseconds grace{5000};
    std::chrono::milliseconds poll{100};
};

// Every process (other than this one and its parent) that has the driver
// library loaded (an executable mapping of it), or runs this program, gets SIGTERM; those still alive after
// the grace period get SIGKILL. Files are compared by device and inode, so
// another installation's driver (or a test's copy) is left alone. Processes
// that may not be signalled are skipped and logged. Returns the ended ones.
std::vector<EndedProcess> killRunningProcesses(const ProcessCleanupOptions& options);
