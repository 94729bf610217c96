/*
 * Works out which client program started this process and whether the machine counts as a server.
 * getParentProcessName picks a pid from the process tree, and getProcessNameFromPid turns it into
 * a name and traces the outcome. Host names are compared through imageNameMatches, which brings
 * both sides to one form first. A failed lookup comes back as an empty string.
 */
#include "core/ProcessHelpers.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "platform/Platform.h"

#include <cerrno>

std::wstring getProcessBaseName(long pid)
{
    return utf8ToWideLenient(ksplatform::getProcessBaseName(pid));
}

std::wstring getProcessNameFromPid(long pid)
{
    const std::wstring name = getProcessBaseName(pid);
    if (!name.empty()) {
        TraceLog::debugString(L"GetModuleBaseName - parent process: %ws", name);
        return name;
    }
    // Asked only once the name lookup has failed, to choose the traced cause: EACCES for a process
    // that exists but gave no name, ESRCH for one that is gone.
    const bool exists = ksplatform::processExists(pid);
    TraceLog::debugString(L"%hs->%hs: failed(%uld)", "getProcessNameFromPid",
                          exists ? "GetModuleFileNameEx" : "OpenProcess",
                          static_cast<unsigned>(exists ? EACCES : ESRCH));
    return std::wstring();
}

namespace
{

std::wstring normalizedImageName(const std::wstring& name)
{
    std::wstring out;
    out.reserve(name.size());
    for (wchar_t c : name)
        out.push_back(toLowerChar(c));
    const std::wstring exe = L".exe";
    // The size must be strictly greater, so a name that is just ".exe" is kept whole; "Tabsvc.EXE"
    // becomes "tabsvc".
    if (out.size() > exe.size() && out.compare(out.size() - exe.size(), exe.size(), exe) == 0)
        out.resize(out.size() - exe.size());
    return out;
}

} // namespace

bool imageNameMatches(const std::wstring& imageName, const std::wstring& windowsName)
{
    // An unreadable name matches nothing, not even an empty windowsName.
    return !imageName.empty() && normalizedImageName(imageName) == normalizedImageName(windowsName);
}

std::wstring getParentProcessName()
{
    // Host applications that run the ODBC client in a helper process: the
    // host names the client tool, not its helper.
    static const wchar_t* const hosts[] = {L"QlikSense.exe", L"tabsvc.exe", L"PBIDesktop.exe", L"RSHostingService.exe"};

    const long self = ksplatform::currentProcessId();
    long parent = ksplatform::getParentPid(self);
    if (parent > 0) {
        const long grandparent = ksplatform::getParentPid(parent);
        if (grandparent > 0) {
            // The untraced lookup is used since this is only a probe. An empty name matches no
            // host, so the direct parent then stands.
            const std::wstring name = getProcessBaseName(grandparent);
            for (const wchar_t* host : hosts) {
                if (imageNameMatches(name, host)) {
                    parent = grandparent;
                    break;
                }
            }
        }
    }
    if (parent <= 0) {
        TraceLog::debugString(L"getParentProcessName: could not find parent pid for process[%d]", self);
        return std::wstring();
    }
    TraceLog::debugString(L"getParentProcessName: found parent pid[%d] for process[%d]", parent, self);
    return getProcessNameFromPid(parent);
}

bool isWindowsServer()
{
    return ksplatform::isServerSystem();
}

bool checkWindowsServer()
{
    const bool server = isWindowsServer();
    KSLOG(TL_INFO, server ? L"Windows OS Info : Server" : L"Windows OS Info : Desktop");
    return server;
}
