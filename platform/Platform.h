// Thin operating-system layer: everything that differs between the system the
// driver was designed on and Linux lives behind these calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ksplatform {

// All texts here are UTF-8 (the system's own encoding); core converts.

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// Environment lookup with the data-folder default: "ALLUSERSPROFILE" answers
// "/var/lib" when the process environment does not set it.
std::string getEnvOrDefault(const std::string& name);

// Absolute path of the shared object or executable that holds the address.
std::string getModulePath(const void* addressInModule);

// Absolute path of the running executable (/proc/self/exe).
std::string getExecutablePath();

// Image base name of a process (from /proc/<pid>/exe, else /proc/<pid>/comm);
// empty when the process cannot be read.
std::string getProcessBaseName(long pid);

// Parent process id of a process; -1 when unknown.
long getParentPid(long pid);

long currentProcessId();
unsigned long currentThreadId();

// The debugger channel: syslog at debug priority when enabled by
// QUORVANE_DEBUG_SYSLOG=1, otherwise nothing. Never the host's stdout/stderr.
void debuggerOutputA(const std::string& text);

} // namespace ksplatform
