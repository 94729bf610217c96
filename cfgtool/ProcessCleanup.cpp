/*
 * Finds processes through /proc and ends them in two passes. The configured paths become device
 * and inode pairs, and each pid is matched against them by its executable mappings or its exe
 * link. The first pass sends SIGTERM to every match; the second waits on each in turn and sends
 * SIGKILL to those that remain. Signalling all before waiting lets them shut down side by side.
 */
#include "cfgtool/ProcessCleanup.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool valid = false;
};

// An empty path or a failed stat leaves valid false, and the caller must test it before comparing.
FileId fileIdOf(const std::string& path)
{
    struct stat st {
    };
    FileId id;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.valid = true;
    }
    return id;
}

std::vector<long> allPids()
{
    std::vector<long> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // The whole name must be a number: "self" gives 0, and "12ab" stops at the "a".
        if (pid > 0 && end && *end == '\0')
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// A maps line: "start-end perms offset major:minor inode path". Only an
// executable mapping is the library loaded: a process that maps the file to
// read it (a checksum or backup tool) does not run its code.
bool mapsHold(long pid, const FileId& file)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms, offset, device;
        unsigned long long inode = 0;
        // Inode 0 marks a mapping with no file behind it, such as the heap.
        if (!(in >> range >> perms >> offset >> device >> inode) || inode == 0)
            continue;
        if (perms.size() < 3 || perms[2] != 'x')
            continue;
        const size_t colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        // Both halves are hexadecimal: "08:10" is major 8, minor 16.
        const unsigned major = static_cast<unsigned>(std::strtoul(device.substr(0, colon).c_str(), nullptr, 16));
        const unsigned minor = static_cast<unsigned>(std::strtoul(device.substr(colon + 1).c_str(), nullptr, 16));
        if (static_cast<ino_t>(inode) == file.ino && makedev(major, minor) == file.dev)
            return true;
    }
    return false;
}

bool runs(long pid, const FileId& program)
{
    struct stat st {
    };
    // stat follows the exe link to the running file itself, however the program was started.
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 && st.st_dev == program.dev &&
           st.st_ino == program.ino;
}

// Gone, or a zombie waiting for its parent.
bool ended(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    // The name in parentheses may itself hold spaces or ")", so the last ")" is the anchor: in "42
    // (a) b) S 1" the state S stands two characters after it.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool waitEnded(long pid, const ProcessCleanupOptions& options)
{
    // poll must be above zero, or waited never advances. With 5000 and 100 the loop checks 51
    // times, then once more after the last sleep.
    for (auto waited = std::chrono::milliseconds(0); waited <= options.grace; waited += options.poll) {
        if (ended(pid))
            return true;
        std::this_thread::sleep_for(options.poll);
    }
    return ended(pid);
}

} // namespace

std::vector<EndedProcess> killRunningProcesses(const ProcessCleanupOptions& options)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::killRunningProcesses");
    std::vector<EndedProcess> endedProcesses;
    const FileId driver = fileIdOf(options.driverLibrary);
    const FileId program = fileIdOf(options.program);
    // One resolved file is enough to go on.
    if (!driver.valid && !program.valid) {
        KSLOG(TL_INFO, L"killRunningProcesses -  Invalid process handle snapshot");
        return endedProcesses;
    }
    const long self = ksplatform::currentProcessId();
    const long parent = ksplatform::getParentPid(self);

    std::vector<EndedProcess> asked;
    for (long pid : allPids()) {
        // A zombie still accepts signals, so without ended() it would be reported as ended here.
        if (pid == self || pid == parent || ended(pid))
            continue;
        const bool holds = (driver.valid && mapsHold(pid, driver)) || (program.valid && runs(pid, program));
        if (!holds)
            continue;
        EndedProcess process;
        process.pid = pid;
        process.name = ksplatform::getProcessBaseName(pid);
        // A process that exits just before the signal also lands here and is not returned.
        if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
            KSLOG(TL_ERROR, L"killRunningProcesses - cannot end process %d [%hs] (%d)", static_cast<int>(pid),
                  process.name, errno);
            continue;
        }
        KSLOG(TL_INFO, L"killRunningProcesses - ending process %d [%hs]", static_cast<int>(pid), process.name);
        asked.push_back(process);
    }
    for (EndedProcess& process : asked) {
        if (!waitEnded(process.pid, options)) {
            process.forced = true;
            ::kill(static_cast<pid_t>(process.pid), SIGKILL);
            KSLOG(TL_INFO, L"killRunningProcesses - process %d killed", static_cast<int>(process.pid));
        }
        endedProcesses.push_back(process);
    }
    return endedProcesses;
}
