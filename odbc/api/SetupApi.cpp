// Installer entry points: ConfigDSNW, its narrow twin ConfigDSN and DllInstall.
// The installer calls ConfigDSN for an application that calls the narrow
// SQLConfigDataSource: its text is UTF-8, whatever the process locale, and
// reaches odbc.ini unchanged (the installer's own widening of it would keep
// one byte per character).
#include "odbc/DSNinfo.h"
#include "odbc/Dispatch.h"
#include "odbc/KSQuorvane.h"
#include "odbc/Registration.h"
#include "platform/Platform.h"

#include <odbcinst.h>

#include <cstring>
#include <stdexcept>

namespace
{
// The installer's attribute list ("key=value" texts, each NUL-terminated,
// the list ended by an empty text) as a connection string; each item read by
// itemText from its first character to its NUL.
template <class Char, class ItemText>
std::wstring attributeListToConnectionString(const Char* list, ItemText&& itemText)
{
    std::wstring out;
    if (!list)
        return out;
    const Char* p = list;
    // Bounded: an attribute list longer than this is not a setup request.
    for (int i = 0; *p && i < 1024; ++i) {
        const std::wstring item = itemText(p);
        const size_t eq = item.find(L'=');
        const std::wstring value = eq == std::wstring::npos ? std::wstring() : item.substr(eq + 1);
        out += (eq == std::wstring::npos ? item : item.substr(0, eq)) + L"=" + connectionValue(value) + L";";
        while (*p)
            ++p;
        ++p;
    }
    return out;
}

// One request of either entry, its text already wide.
BOOL configDsn(const char* entry, HWND window, WORD request, const std::wstring& driverName,
               const std::wstring& attributeText)
{
    KSLOGF(TL_FUNC, entry, L"hwnd:%p, req:%d, driver:%ws, attr:%ws", window, request, driverName,
           maskConnectionString(attributeText));
    CKSQuorvane* driverObject = getConnector();
    if (!driverObject)
        return 0;
    return driverObject->configDSN(window, request, driverName, attributeText) ? 1 : 0;
}
} // namespace

QV_EXPORT BOOL INSTAPI ConfigDSNW(HWND window, WORD request, LPCWSTR driver, LPCWSTR attributes)
{
    return callNoHandle<BOOL>(0, [&]() -> BOOL {
        std::wstring driverName, attributeText;
        try {
            driverName = fromSqlW(reinterpret_cast<const SQLWCHAR*>(driver), SQL_NTS, L"the driver name");
            attributeText = attributeListToConnectionString(
                reinterpret_cast<const SQLWCHAR*>(attributes),
                [](const SQLWCHAR* item) { return fromSqlW(item, SQL_NTS, L"an attribute"); });
        } catch (const OdbcError& e) {
            // Nothing is written from text that would reach odbc.ini changed.
            const std::wstring why = e.message() + L" (request " + std::to_wstring(request) + L")";
            KSLOG(TL_ERROR, L"ConfigDSNW - [%ws]", why);
            SQLPostInstallerError(ODBC_ERROR_INVALID_KEYWORD_VALUE, wideToUtf8Lenient(why).c_str());
            return 0;
        }
        return configDsn("ConfigDSNW", window, request, driverName, attributeText);
    });
}

QV_EXPORT BOOL INSTAPI ConfigDSN(HWND window, WORD request, LPCSTR driver, LPCSTR attributes)
{
    return callNoHandle<BOOL>(0, [&]() -> BOOL {
        std::wstring driverName, attributeText;
        try {
            driverName = utf8ToWide(driver ? driver : "");
            attributeText = attributeListToConnectionString(
                attributes, [](const char* item) { return utf8ToWide(std::string(item, std::strlen(item))); });
        } catch (const std::range_error&) {
            // Nothing is written from text that would reach odbc.ini changed.
            const std::wstring why = L"The driver name or an attribute of request " + std::to_wstring(request) +
                                     L" is not UTF-8 text (the narrow installer functions read UTF-8); nothing was "
                                     L"written.";
            KSLOG(TL_ERROR, L"ConfigDSN - [%ws]", why);
            SQLPostInstallerError(ODBC_ERROR_INVALID_KEYWORD_VALUE, wideToUtf8Lenient(why).c_str());
            return 0;
        }
        return configDsn("ConfigDSN", window, request, driverName, attributeText);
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
