#include "odbc/Registration.h"

#include "core/SharedTextFile.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <odbcinst.h>

#include <filesystem>
#include <functional>
#include <vector>

const char* const kRegisteredDriverName = "Quorvane Driver";

// unixODBC's folder and name of odbcinst.ini ($ODBCSYSINI or its built-in place).
extern "C" char* odbcinst_system_file_path(char* buffer);
extern "C" char* odbcinst_system_file_name(char* buffer);

std::string odbcinstIniPath()
{
    char folder[4096] = {0};
    char name[4096] = {0};
    const char* path = odbcinst_system_file_path(folder);
    const char* file = odbcinst_system_file_name(name);
    return std::string(path ? path : "") + "/" + (file ? file : "odbcinst.ini");
}

namespace
{

// The registered library as the installer reads it now, past the answers it
// remembers for a while (they are keyed by the default text, among others).
std::string registeredDriverNow()
{
    static int question = 0;
    const std::string absent = std::string("\x01") + "absent " + std::to_string(++question);
    std::vector<char> value(4096, 0);
    const int n = SQLGetPrivateProfileString(kRegisteredDriverName, "Driver", absent.c_str(), value.data(),
                                             static_cast<int>(value.size()), "ODBCINST.INI");
    const std::string text = n >= 0 ? std::string(value.data()) : std::string();
    return text == absent ? std::string() : text;
}

// Logs the failure and hands its text to the installer's error queue, where
// the caller of DllInstall reads it; -1.
int registrationFailed(const std::string& text)
{
    KSLOG(TL_ERROR, L"%hs", text);
    SQLPostInstallerError(ODBC_ERROR_GENERAL_ERR, text.c_str());
    return -1;
}

// One locked change of odbcinst.ini: refused, naming the reason, when the
// file is one unixODBC would not read whole.
bool editOdbcinstIni(const std::string& iniPath, const std::function<void(IniText&)>& change, std::string& why)
{
    return editSharedTextFile(
        iniPath,
        [&](std::string& bytes, std::string& reason) {
            const std::string unreadable = unixOdbcReadProblem(bytes);
            if (!unreadable.empty()) {
                reason = iniPath + " is not changed: " + unreadable + ".";
                return false;
            }
            IniText ini(bytes, true);
            change(ini);
            bytes = ini.bytes();
            return true;
        },
        why, 0644);
}

} // namespace

int installDriver(const std::string& libraryPath)
{
    if (libraryPath.empty() || !std::filesystem::path(libraryPath).is_absolute()) {
        return registrationFailed("Cannot get dll path (0)");
    }
    if (libraryPath.find_first_of("\r\n") != std::string::npos) {
        return registrationFailed("Cannot install driver: the library path holds a line break");
    }
    const std::filesystem::path path(libraryPath);
    KSLOG(TL_INFO, L"dll path [%ws]", utf8ToWideLenient(libraryPath));
    KSLOG(TL_INFO, L"filename [%ws]", utf8ToWideLenient(path.filename().string()));
    KSLOG(TL_INFO, L"file path[%ws]", utf8ToWideLenient(path.parent_path().string()));

    // One change of odbcinst.ini under its lock: the entry is written where
    // it stands (an administrator's own keys in it, such as Threading, stay),
    // or added at the end; repeats of it further down go; every other line
    // stays as it was. The installer's own calls would rewrite the whole file
    // without a lock and drop its comments.
    const std::string iniPath = odbcinstIniPath();
    bool repeats = false;
    std::string why;
    const bool written = editOdbcinstIni(
        iniPath,
        [&](IniText& ini) {
            repeats = ini.removeSectionIf(kRegisteredDriverName, [](size_t n) { return n > 0; });
            if (!ini.value(kRegisteredDriverName, "Description"))
                ini.set(kRegisteredDriverName, "Description", "Quorvane ODBC driver for BI servers");
            ini.set(kRegisteredDriverName, "Driver", libraryPath);
            ini.set(kRegisteredDriverName, "Setup", libraryPath);
            ini.set(kRegisteredDriverName, "UsageCount", "1");
        },
        why);
    if (repeats)
        KSLOG(TL_INFO, L"ODBC Driver Uninstall : Success");
    if (!written)
        return registrationFailed("Cannot install driver: " + why);
    // Installed is what reads back from odbcinst.ini. A read in the middle
    // of another program's rewrite of the file (odbcinst writes it in place)
    // finds half of it: it is read again once the file is whole.
    std::string registered = registeredDriverNow();
    for (int again = 0; registered != libraryPath && again < 3 && sharedTextFileWhole(iniPath); ++again)
        registered = registeredDriverNow();
    if (registered != libraryPath)
        return registrationFailed("Cannot install driver: " + iniPath + " reads Driver=" + registered + " back");
    KSLOG(TL_INFO, L"Successfully installed the driver");
    return 0;
}

int uninstallDriver(bool quiet)
{
    bool removed = false;
    std::string why;
    const std::string iniPath = odbcinstIniPath();
    const bool written = editOdbcinstIni(
        iniPath, [&](IniText& ini) { removed = ini.removeSection(kRegisteredDriverName); }, why);
    if (!written)
        return registrationFailed("ODBC Driver Uninstall : Error(" + std::to_string(ODBC_ERROR_GENERAL_ERR) + ")(" +
                                  why + ")");
    if (removed)
        KSLOG(TL_INFO, L"ODBC Driver Uninstall : Success");
    else if (!quiet)
        KSLOG(TL_ERROR, L"ODBC Driver Uninstall : Error(%d)(%ws)", static_cast<int>(ODBC_ERROR_COMPONENT_NOT_FOUND),
              std::wstring(L"The driver is not registered"));
    return 0;
}
