// Installer entry points: ConfigDSNW and DllInstall.
#include "odbc/DSNinfo.h"
#include "odbc/Dispatch.h"
#include "odbc/KSQuorvane.h"
#include "odbc/Registration.h"
#include "platform/Platform.h"

#include <odbcinst.h>

namespace
{
// The installer's attribute list ("key=value" texts, each NUL-terminated,
// the list ended by an empty text) as a connection string.
std::wstring attributeListToConnectionString(const SQLWCHAR* list)
{
    std::wstring out;
    if (!list)
        return out;
    const SQLWCHAR* p = list;
    // Bounded: an attribute list longer than this is not a setup request.
    for (int i = 0; *p && i < 1024; ++i) {
        const std::wstring item = fromSqlW(p);
        const size_t eq = item.find(L'=');
        const std::wstring value = eq == std::wstring::npos ? std::wstring() : item.substr(eq + 1);
        out += (eq == std::wstring::npos ? item : item.substr(0, eq)) + L"=" + connectionValue(value) + L";";
        while (*p)
            ++p;
        ++p;
    }
    return out;
}
} // namespace

QV_EXPORT BOOL INSTAPI ConfigDSNW(HWND window, WORD request, LPCWSTR driver, LPCWSTR attributes)
{
    return callNoHandle<BOOL>(0, [&]() -> BOOL {
        const std::wstring driverName = fromSqlW(reinterpret_cast<const SQLWCHAR*>(driver));
        const std::wstring attributeText =
            attributeListToConnectionString(reinterpret_cast<const SQLWCHAR*>(attributes));
        KSLOGF(TL_FUNC, "ConfigDSNW", L"hwnd:%p, req:%d, driver:%ws, attr:%ws", window, request, driverName,
               maskConnectionString(attributeText));
        CKSQuorvane* driverObject = getConnector();
        if (!driverObject)
            return 0;
        return driverObject->configDSN(window, request, driverName, attributeText) ? 1 : 0;
    });
}

QV_EXPORT int DllInstall(BOOL install, LPCWSTR commandLine)
{
    (void)commandLine;
    return callNoHandle<int>(-1, [&]() -> int {
        static const int anchor = 0;
        if (install)
            return installDriver(ksplatform::getModulePath(&anchor));
        return uninstallDriver(false);
    });
}
