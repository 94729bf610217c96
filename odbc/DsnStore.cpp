#include "odbc/DsnStore.h"

#include "core/TextHelpers.h"
#include "odbc/Registration.h"

#include <odbcinst.h>

#include <boost/algorithm/string/predicate.hpp>

#include <filesystem>
#include <system_error>
#include <vector>

namespace
{
class OdbcInstDsnStore : public DsnStore
{
  public:
    bool sectionExists(const std::wstring& dsn) override
    {
        if (dsn.empty())
            return false;
        std::vector<char> keys(8192, 0);
        const int n = SQLGetPrivateProfileString(wideToUtf8Lenient(dsn).c_str(), nullptr, "", keys.data(),
                                                 static_cast<int>(keys.size()), "ODBC.INI");
        return n > 0;
    }

    std::wstring readKey(const std::wstring& dsn, const std::wstring& key) override
    {
        if (dsn.empty())
            return std::wstring();
        // 300 characters of UTF-8 may take up to 4 bytes each.
        std::vector<char> value(1204, 0);
        const int n = SQLGetPrivateProfileString(wideToUtf8Lenient(dsn).c_str(), wideToUtf8Lenient(key).c_str(), "",
                                                 value.data(), static_cast<int>(value.size()), "ODBC.INI");
        if (n <= 0)
            return std::wstring();
        return utf8ToWideLenient(std::string(value.data()));
    }

    bool writeDsn(const std::wstring& dsn, const std::wstring& driver) override
    {
        return SQLWriteDSNToIni(wideToUtf8Lenient(dsn).c_str(), wideToUtf8Lenient(driver).c_str()) != 0;
    }

    bool writeKey(const std::wstring& dsn, const std::wstring& key, const std::wstring& value) override
    {
        return SQLWritePrivateProfileString(wideToUtf8Lenient(dsn).c_str(), wideToUtf8Lenient(key).c_str(),
                                            wideToUtf8Lenient(value).c_str(), "ODBC.INI") != 0;
    }

    bool removeDsn(const std::wstring& dsn) override
    {
        return SQLRemoveDSNFromIni(wideToUtf8Lenient(dsn).c_str()) != 0;
    }

    std::wstring lastError() override
    {
        DWORD code = 0;
        char message[1001] = {0};
        WORD len = 0;
        if (SQLInstallerError(1, &code, message, sizeof(message) - 1, &len) == SQL_SUCCESS)
            return utf8ToWideLenient(message);
        return std::wstring();
    }
};
} // namespace

DsnStore& odbcIniStore()
{
    static OdbcInstDsnStore* store = new OdbcInstDsnStore();
    return *store;
}

namespace
{
constexpr const char* kLibraryName = "libksquorvane.so";

// The library odbcinst.ini registers for this driver (empty when none).
std::string registeredLibrary()
{
    std::vector<char> value(4096, 0);
    const int n = SQLGetPrivateProfileString(kRegisteredDriverName, "Driver", "", value.data(),
                                             static_cast<int>(value.size()), "ODBCINST.INI");
    return n > 0 ? std::string(value.data()) : std::string();
}

// A Driver key that is a path to this driver's library: the registered file,
// or a file of the library's own name.
bool isThisDriversLibrary(const std::wstring& driver)
{
    namespace fs = std::filesystem;
    const fs::path given(wideToUtf8Lenient(driver));
    if (!given.has_parent_path())
        return false;
    if (given.filename() == kLibraryName)
        return true;
    const std::string registered = registeredLibrary();
    if (registered.empty())
        return false;
    std::error_code ec;
    return fs::equivalent(given, fs::path(registered), ec) && !ec;
}
} // namespace

DsnOwner dsnOwner(DsnStore& store, const std::wstring& dsn, std::wstring* driver)
{
    if (!store.sectionExists(dsn))
        return DsnOwner::None;
    const std::wstring value = store.readKey(dsn, L"Driver");
    if (driver)
        *driver = value;
    const std::wstring ours = utf8ToWideLenient(kRegisteredDriverName);
    if (boost::algorithm::iequals(value, ours) || isThisDriversLibrary(value))
        return DsnOwner::ThisDriver;
    return DsnOwner::OtherDriver;
}

std::wstring otherDriverDsnText(const std::wstring& dsn, const std::wstring& driver)
{
    return L"The data source \"" + dsn + L"\" belongs to another driver (" +
           (driver.empty() ? std::wstring(L"no Driver key") : L"Driver=" + driver) +
           L"); Quorvane does not read or change it.";
}
