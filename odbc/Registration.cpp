#include "odbc/Registration.h"

#include "core/SharedTextFile.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <odbcinst.h>

#include <filesystem>
#include <vector>

const char* const kRegisteredDriverName = "Quorvane Driver";

// unixODBC's folder and name of odbcinst.ini ($ODBCSYSINI or its built-in place).
extern "C" char* odbcinst_system_file_path(char* buffer);
extern "C" char* odbcinst_system_file_name(char* buffer);

namespace
{
std::string odbcinstIniPath()
{
    char folder[4096] = {0};
    char name[4096] = {0};
    const char* path = odbcinst_system_file_path(folder);
    const char* file = odbcinst_system_file_name(name);
    return std::string(path ? path : "") + "/" + (file ? file : "odbcinst.ini");
}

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

} // namespace

int installDriver(const std::string& libraryPath)
{
    if (libraryPath.empty() || !std::filesystem::path(libraryPath).is_absolute()) {
        KSLOG(TL_ERROR, L"Cannot get dll path (%d)", 0);
        return -1;
    }
    if (libraryPath.find_first_of("\r\n") != std::string::npos) {
        KSLOG(TL_ERROR, L"Cannot install driver: the library path holds a line break");
        return -1;
    }
    const std::filesystem::path path(libraryPath);
    KSLOG(TL_INFO, L"dll path [%ws]", utf8ToWideLenient(libraryPath));
    KSLOG(TL_INFO, L"filename [%ws]", utf8ToWideLenient(path.filename().string()));
    KSLOG(TL_INFO, L"file path[%ws]", utf8ToWideLenient(path.parent_path().string()));

    // One change of odbcinst.ini under its lock: earlier registrations
    // (however often made) go, one entry with the absolute path comes, and
    // every other line stays as it was. The installer's own calls would
    // rewrite the whole file without a lock and drop its comments.
    const std::string iniPath = odbcinstIniPath();
    bool removed = false;
    std::string why;
    const bool written = editSharedTextFile(
        iniPath,
        [&](std::string& bytes, std::string&) {
            IniText ini(bytes, true);
            removed = ini.removeSection(kRegisteredDriverName);
            ini.set(kRegisteredDriverName, "Description", "Quorvane ODBC driver for BI servers");
            ini.set(kRegisteredDriverName, "Driver", libraryPath);
            ini.set(kRegisteredDriverName, "Setup", libraryPath);
            ini.set(kRegisteredDriverName, "UsageCount", "1");
            bytes = ini.bytes();
            return true;
        },
        why, 0644);
    if (removed)
        KSLOG(TL_INFO, L"ODBC Driver Uninstall : Success");
    if (!written) {
        KSLOG(TL_ERROR, L"Cannot install driver: %hs", why);
        return -1;
    }
    // Installed is what reads back from odbcinst.ini.
    const std::string registered = registeredDriverNow();
    if (registered != libraryPath) {
        KSLOG(TL_ERROR, L"Cannot install driver: %hs reads Driver=%hs back", iniPath, registered);
        return -1;
    }
    KSLOG(TL_INFO, L"Successfully installed the driver");
    return 0;
}

int uninstallDriver(bool quiet)
{
    bool removed = false;
    std::string why;
    const bool written = editSharedTextFile(
        odbcinstIniPath(),
        [&removed](std::string& bytes, std::string&) {
            IniText ini(bytes, true);
            removed = ini.removeSection(kRegisteredDriverName);
            bytes = ini.bytes();
            return true;
        },
        why, 0644);
    if (!written)
        KSLOG(TL_ERROR, L"ODBC Driver Uninstall : Error(%d)(%hs)", static_cast<int>(ODBC_ERROR_GENERAL_ERR), why);
    else if (removed)
        KSLOG(TL_INFO, L"ODBC Driver Uninstall : Success");
    else if (!quiet)
        KSLOG(TL_ERROR, L"ODBC Driver Uninstall : Error(%d)(%ws)", static_cast<int>(ODBC_ERROR_COMPONENT_NOT_FOUND),
              std::wstring(L"The driver is not registered"));
    return 0;
}
