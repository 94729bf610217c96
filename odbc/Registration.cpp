#include "odbc/Registration.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <odbcinst.h>

#include <filesystem>
#include <vector>

const char* const kRegisteredDriverName = "Quorvane Driver";

namespace
{
// A usage count is a small number; the bound only guards against an
// installer that never reports 0.
constexpr int kMaxRemovals = 1000;

// Removes registrations while the installer accepts; true when at least one
// call succeeded.
bool removeRegistrations(bool quiet)
{
    bool removedAny = false;
    for (int i = 0; i < kMaxRemovals; ++i) {
        DWORD usageCount = 0;
        if (!SQLRemoveDriver(kRegisteredDriverName, 0, &usageCount)) {
            if (!removedAny && !quiet) {
                DWORD code = 0;
                char message[1001] = {0};
                WORD length = 0;
                SQLInstallerError(1, &code, message, sizeof(message) - 1, &length);
                KSLOG(TL_ERROR, L"ODBC Driver Uninstall : Error(%d)(%ws)", static_cast<int>(code),
                      utf8ToWideLenient(message));
            }
            return removedAny;
        }
        removedAny = true;
        if (usageCount == 0) {
            KSLOG(TL_INFO, L"ODBC Driver Uninstall : Success");
            return true;
        }
    }
    return removedAny;
}
} // namespace

int installDriver(const std::string& libraryPath)
{
    if (libraryPath.empty() || !std::filesystem::path(libraryPath).is_absolute()) {
        KSLOG(TL_ERROR, L"Cannot get dll path (%d)", 0);
        return -1;
    }
    const std::filesystem::path path(libraryPath);
    KSLOG(TL_INFO, L"dll path [%ws]", utf8ToWideLenient(libraryPath));
    KSLOG(TL_INFO, L"filename [%ws]", utf8ToWideLenient(path.filename().string()));
    KSLOG(TL_INFO, L"file path[%ws]", utf8ToWideLenient(path.parent_path().string()));

    // "name\0Description=...\0Driver=path\0Setup=path\0\0": unixODBC keeps
    // the Driver and Setup values as written, so both carry the absolute
    // path; the description is what driver lists show.
    std::vector<char> attributes;
    auto append = [&attributes](const std::string& text) {
        attributes.insert(attributes.end(), text.begin(), text.end());
        attributes.push_back('\0');
    };
    append(kRegisteredDriverName);
    append("Description=Quorvane ODBC driver for BI servers");
    append("Driver=" + libraryPath);
    append("Setup=" + libraryPath);
    attributes.push_back('\0');

    removeRegistrations(true);

    char pathOut[4096] = {0};
    WORD pathOutLength = 0;
    DWORD usageCount = 0;
    if (!SQLInstallDriverEx(attributes.data(), nullptr, pathOut, sizeof(pathOut) - 1, &pathOutLength,
                            ODBC_INSTALL_COMPLETE, &usageCount)) {
        DWORD code = 0;
        char message[1001] = {0};
        WORD length = 0;
        SQLInstallerError(1, &code, message, sizeof(message) - 1, &length);
        KSLOG(TL_ERROR, L"Cannot install driver (%d)", static_cast<int>(code));
        return -1;
    }
    KSLOG(TL_INFO, L"Successfully installed the driver");
    return 0;
}

int uninstallDriver(bool quiet)
{
    removeRegistrations(quiet);
    return 0;
}
