#include "platform/Platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ksplatform {

std::optional<std::string> getEnv(const std::string& name)
{
    const char* v = std::getenv(name.c_str());
    if (!v)
        return std::nullopt;
    return std::string(v);
}

std::string getEnvOrDefault(const std::string& name)
{
    auto v = getEnv(name);
    if (v)
        return *v;
    if (name == "ALLUSERSPROFILE")
        return "/var/lib";
    return std::string();
}

static std::string readLink(const std::string& path)
{
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    return std::string(buf);
}

std::string getModulePath(const void* addressInModule)
{
    Dl_info info{};
    if (addressInModule && ::dladdr(addressInModule, &info) && info.dli_fname && info.dli_fname[0]) {
        char resolved[PATH_MAX + 1];
        if (::realpath(info.dli_fname, resolved))
            return std::string(resolved);
        return std::string(info.dli_fname);
    }
    return getExecutablePath();
}

std::string getExecutablePath() { return readLink("/proc/self/exe"); }

std::string getProcessBaseName(long pid)
{
    std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (!exe.empty()) {
        auto pos = exe.find_last_of('/');
        std::string base = pos == std::string::npos ? exe : exe.substr(pos + 1);
        const std::string deleted = " (deleted)";
        if (base.size() > deleted.size() && base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
            base.resize(base.size() - deleted.size());
        return base;
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name))
        return name;
    return std::string();
}

long getParentPid(long pid)
{
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!st || !std::getline(st, line))
        return -1;
    // The command name is in parentheses and may itself hold blanks or ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return rest ? ppid : -1;
}

long currentProcessId() { return static_cast<long>(::getpid()); }

unsigned long currentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

static bool syslogEnabled()
{
    static const bool enabled = [] {
        const char* v = std::getenv("QUORVANE_DEBUG_SYSLOG");
        return v && v[0] == '1';
    }();
    return enabled;
}

void debuggerOutputA(const std::string& text)
{
    if (!syslogEnabled())
        return;
    ::syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

} // namespace ksplatform
