#include "odbc/DsnStore.h"

#include "core/TextHelpers.h"

#include <odbcinst.h>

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
