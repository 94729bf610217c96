// CQuorvaneCLI: the advanced-settings commands and the connection test.
#include "cfgtool/QuorvaneCLI.h"

#include "cfgtool/DialogHooks.h"
#include "configui/DataSourceDialog.h"
#include "core/AppConstants.h"
#include "core/ErrorInfo.h"
#include "core/ProxyInfo.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "odbc/DSNinfo.h"
#include "odbc/KSQuorvane.h"
#include "odbc/ServerAddress.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace
{

const wchar_t* const kIntegerMessage = L"\n Please enter an integer value for the [configSetting].";
const wchar_t* const kGreaterThanZeroMessage = L"\n Please enter a value greater than zero for the [configSetting].";
const wchar_t* const kTrueFalseMessage =
    L"\n Only the following values are allowed for the [configSetting] setting: \"true\" , \"false\".";
const wchar_t* const kDateMessage =
    L"Please provide the value for NullDateValue(forPowerBI) in the following format: YYYY-MM-DD";

std::wstring messageFor(const wchar_t* pattern, const std::wstring& key)
{
    std::wstring text = pattern;
    const std::wstring placeholder = L"[configSetting]";
    const size_t at = text.find(placeholder);
    if (at != std::wstring::npos)
        text.replace(at, placeholder.size(), key);
    return text;
}

enum class Kind { Timeout, Flag, Date, Count };

struct SettingKey {
    const wchar_t* key;
    Kind kind;
};

// Read, checked and printed in this order.
const SettingKey kSettingKeys[] = {
    {L"CustomHTTPTimeout", Kind::Timeout},        {L"IgnoreInvalidCertificate", Kind::Flag},
    {L"SuppressSelectStar", Kind::Flag},          {L"IgnoreTablesWithNoColumns", Kind::Flag},
    {L"PrefixFolderNameInTableName", Kind::Flag}, {L"NullDateValue(forPowerBI)", Kind::Date},
    {L"TotalRecordsPerReport", Kind::Count},      {L"MaxRowsFetched", Kind::Count},
    {L"EnableQueryLogging", Kind::Flag},
};

int32_t* flagOf(CBIConfigData& s, const std::wstring& key)
{
    if (key == L"IgnoreInvalidCertificate")
        return &s.IgnoreInvalidCert;
    if (key == L"SuppressSelectStar")
        return &s.SuppressSelectStar;
    if (key == L"IgnoreTablesWithNoColumns")
        return &s.IgnoreEmptyTables;
    if (key == L"PrefixFolderNameInTableName")
        return &s.ShowFolderInTableName;
    return &s.EnableQueryLogging;
}

uint64_t* countOf(CBIConfigData& s, const std::wstring& key)
{
    return key == L"TotalRecordsPerReport" ? &s.TotalRecordsPerReport : &s.MaxRowsFetched;
}

// A digit string as a number; false when it does not fit.
bool toUnsigned(const std::wstring& digits, uint64_t limit, uint64_t& value)
{
    value = 0;
    for (wchar_t c : digits) {
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool validDate(const std::wstring& text)
{
    try {
        const boost::gregorian::date date = boost::gregorian::from_string(wideToUtf8Lenient(text));
        return !date.is_special();
    } catch (const std::exception&) {
        return false;
    }
}

// The failures of testSubjectAreas and testReports, as the check's answer
// says them after "Data source validation failed: ".
// Invalid entries could not be removed.
const wchar_t* const kListNotCleaned = L"the invalid entries are still in the list.";
// The server's list could not be read: nothing was verified.
const wchar_t* const kListNotRead = L"the BI server did not give its list.";
// The server did not answer for some stored reports or folders: those are
// kept, unverified.
const wchar_t* const kListNotChecked = L"the BI server did not answer for every report or folder.";
// The stored list (the data source's list file) could not be read.
const wchar_t* const kStoredListNotRead = L"the stored list could not be read.";

// The error row the transport gives the server's "Path not found" faults.
constexpr int kPathInvalid = 6;

// What the server said of one stored path: it has it, it does not have it
// (its "Path not found" fault), or no answer about it (an error page, any
// other fault, an answer without the item, a request that failed; reason
// says which).
enum class ItemCheck { Valid, NotFound, Unchecked };

ItemCheck checkItem(CQuorvaneEx2& client, const std::wstring& path, CatalogMap& found, std::wstring& reason)
{
    ErrorInfo error;
    const int r = client.getItemInfo(path, found, error);
    if (r == 0)
        return ItemCheck::Valid;
    if (!error.codeText.empty() && ErrorInfo(error).getErrorCode() == kPathInvalid)
        return ItemCheck::NotFound;
    reason = !error.message.empty()       ? error.message
             : !error.failedWhere.empty() ? error.failedWhere
             : error.httpStatus != 0
                 ? L"HTTP status " + std::to_wstring(error.httpStatus)
                 : L"the BI server's answer did not describe the item (" + std::to_wstring(r) + L")";
    KSLOG(TL_ERROR, L"testReports - [%ws] not checked: %ws", path, reason);
    return ItemCheck::Unchecked;
}

CKSQuorvane& driverWithFreshSettings()
{
    CKSQuorvane* driver = getConnector();
    if (!driver)
        throw std::runtime_error("driver object not available");
    driver->ApplyLogSettings();
    return *driver;
}

} // namespace

std::vector<const wchar_t*> CQuorvaneCLI::settingsKeys()
{
    std::vector<const wchar_t*> keys;
    for (const SettingKey& setting : kSettingKeys)
        keys.push_back(setting.key);
    return keys;
}

int CQuorvaneCLI::parseBoolean(const std::wstring& text)
{
    if (boost::algorithm::iequals(text, L"true"))
        return 1;
    if (boost::algorithm::iequals(text, L"false"))
        return 0;
    return -1;
}

bool CQuorvaneCLI::isAllDigits(const std::wstring& text)
{
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
    }
    return true;
}

int CQuorvaneCLI::updateAdvancedSettings(const CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::updateAdvancedSettings");
    CKSQuorvane& driver = driverWithFreshSettings();
    CBIConfigData& s = driver.settings().getSettings();
    std::wstring messages;
    for (const SettingKey& setting : kSettingKeys) {
        const std::wstring key = setting.key;
        const std::wstring value = args.get(key);
        if (setting.kind == Kind::Date) {
            // Given empty, the null date is cleared; not given, it stays.
            if (value.empty()) {
                if (args.count(key))
                    s.NullDateValue.clear();
            } else if (validDate(value))
                s.NullDateValue = value;
            else
                messages += kDateMessage;
            continue;
        }
        if (value.empty())
            continue;
        if (setting.kind == Kind::Flag) {
            const int flag = parseBoolean(value);
            if (flag < 0) {
                messages += messageFor(kTrueFalseMessage, key);
            } else {
                *flagOf(s, key) = flag;
                // Saved as given, also where an untrusted file's value was
                // cleared to the same value on load.
                if (key == L"IgnoreInvalidCertificate")
                    driver.settings().settingGiven(L"IgnoreInvalidCert");
                else if (key == L"EnableQueryLogging")
                    driver.settings().settingGiven(L"EnableQueryLogging");
            }
            continue;
        }
        uint64_t number = 0;
        const uint64_t limit = setting.kind == Kind::Timeout
                                   ? static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                   : std::numeric_limits<uint64_t>::max();
        if (!isAllDigits(value) || !toUnsigned(value, limit, number)) {
            messages += messageFor(kIntegerMessage, key);
        } else if (setting.kind == Kind::Timeout) {
            s.httpTimeout = static_cast<int32_t>(number);
        } else if (number == 0) {
            messages += messageFor(kGreaterThanZeroMessage, key);
        } else {
            *countOf(s, key) = number;
        }
    }
    if (!messages.empty()) {
        output = kFailureHead + messages;
        return -1;
    }
    // The installation's settings are root's: anyone else's save fails, and
    // says so (never a success that wrote nothing).
    if (driver.SaveSettings() < 0) {
        const std::wstring path = getAppConstants().configFile();
        const std::string why = driver.settings().lastSaveError();
        output = std::wstring(kFailureHead) + L"The settings could not be saved to " + path +
                 (why.empty() ? std::wstring() : L": " + utf8ToWideLenient(why)) +
                 (::geteuid() == 0 ? std::wstring(L".")
                                   : std::wstring(L". Only the administrator (root) can change the settings."));
        KSLOG(TL_ERROR, L"updateAdvancedSettings: unable to save the settings file [%ws] (%hs)", path, why);
        return -1;
    }
    output = std::wstring(kSuccessHead) + L"Settings updated successfully.";
    return 0;
}

int CQuorvaneCLI::getAdvancedSettings(std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getAdvancedSettings");
    CBIConfigData& s = driverWithFreshSettings().settings().getSettings();
    output = kSuccessListHead;
    for (const SettingKey& setting : kSettingKeys) {
        const std::wstring key = setting.key;
        std::wstring value;
        switch (setting.kind) {
        case Kind::Timeout:
            value = std::to_wstring(s.httpTimeout);
            break;
        case Kind::Flag:
            value = *flagOf(s, key) ? L"true" : L"false";
            break;
        case Kind::Date:
            value = s.NullDateValue;
            break;
        case Kind::Count:
            value = std::to_wstring(*countOf(s, key));
            break;
        }
        output += L"\n " + key + L": " + value;
    }
    return 0;
}

int CQuorvaneCLI::launchAdvancedSettings(std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::launchAdvancedSettings");
    getConnector();
    std::wstring reason;
    output.clear();
    if (cfgdialogs::launchAdvancedSettings(reason) != 0) {
        KSLOG(TL_INFO, L"LaunchAdvancedConfigDialog->Error [%d] ", errno);
        output = kFailureHead + reason;
        return -1;
    }
    return 0;
}

int CQuorvaneCLI::testDataSource(std::wstring name, std::wstring user, std::wstring password, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::testDataSource");
    // A name or user given in double quotes is read without them. The
    // password is passed on as given: quotes, blanks and braces are part of it.
    for (std::wstring* word : {&name, &user}) {
        if (word->size() >= 2 && word->front() == L'"' && word->back() == L'"')
            *word = word->substr(1, word->size() - 2);
    }
    CliArgs args;
    args[L"DataSourceName"] = name;
    args[L"UserName"] = user;
    DSNinfo stored;
    // A test reads the user's and the machine's data sources, as a
    // connect through unixODBC does.
    DsnLookupOfBoth both;
    std::wstring why;
    if (findDSN(args, why, &stored) != 0) {
        // Another driver's data source, a file that cannot be read: said as
        // every other command says it.
        const std::wstring head = kFailureHead;
        if (why.compare(0, head.size(), head) == 0)
            why.erase(0, head.size());
        output = L"Connection failed. " + (why == L"Provided Data Source name does not exist."
                                               ? std::wstring(L"The Data source with the provided name does not exist.")
                                               : why);
        return -1;
    }
    // The stored values as a connect checks them: one a connect refuses is
    // named here the same way, never tested as some default.
    const std::wstring unusable = stored.valueProblem(AttributeMap(), false);
    if (!unusable.empty()) {
        output = L"Connection failed. " + unusable + L".";
        return -1;
    }
    DSNConnectionInfo test;
    test.DSN = trimText(args.get(L"DataSourceName"));
    test.SERVER = args.get(L"ServerName");
    test.PORT = args.get(L"Port");
    test.UID = user;
    test.PWD = password;
    // Single sign-on as the connect decides it: by UseSSO, the provider
    // being read only then.
    test.UseSSO = stored.useSsoOn() ? L"Yes" : L"No";
    const std::wstring provider = stored.useSsoOn() ? args.get(L"Single Sign-On") : std::wstring();
    const bool reports = args.get(L"DataSourceType") == L"Reports";
    // SERVER and PORT as the connect checks them: a key that cannot be used
    // is named, not passed off as a server that does not answer.
    const std::wstring addressProblem = checkServerAndPort(test.DSN, test.SERVER, test.PORT);
    if (!addressProblem.empty()) {
        output = L"Connection failed. " + addressProblem + L".";
        return -1;
    }
    // The driver as the Driver Manager finds it for a client's connect: a
    // data source no client can connect to is not reported as working.
    const std::wstring driverProblem = driverLoadProblem(stored.DSN, odbcIniStore().readKey(stored.DSN, L"Driver"));
    if (!driverProblem.empty()) {
        output = L"Connection failed. " + driverProblem + L".";
        return -1;
    }

    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);
    const bool useProxy = proxy.accessType != 0 || !proxy.proxy.empty();

    CKSQuorvane& driver = driverWithFreshSettings();
    const CBIConfigData& s = driver.getConfigData();
    // The catalog lookup of the report verification is the reports client's.
    auto client = std::make_unique<CQuorvaneEx2>(&getAppConstants(), s.httpTimeout, s.IgnoreInvalidCert == 1,
                                                 test.UseSSO == L"Yes", provider, &proxy, useProxy, s.UseWSDLv5 == 1,
                                                 s.WhereCondition, s.WhereExclusion);
    ErrorInfo error;
    if (!client->logonWithCredentials(test.SERVER, test.PORT, test.UID, test.PWD, error)) {
        const int code = error.getErrorCode();
        if (code == 4)
            output = error.message;
        else if (error.detailMessages == L"Empty password field.\nPlease enter a valid password")
            output = error.detailMessages;
        else if (code == 3)
            output = L"The User ID or Password is invalid";
        else if (test.UseSSO == L"Yes" && !error.message.empty())
            // The sign-on failed before the BI server was asked: its own
            // words say what failed and where, not the network's.
            output = L"Single sign-on through \"" + provider + L"\" failed: " + error.message;
        else
            output = configui::unableToConnectText(error.message);
        return -1;
    }
    std::wstring text = L" Successfully connected to the BI Server. ";
    std::wstring privileges;
    // -1 comes with the message of the privileges the user lacks (shown);
    // a privilege request the server did not answer leaves only that
    // warning out: the logon, which is what is checked, succeeded.
    (void)client->getUserRolesAndPrivileges(privileges);
    if (privileges.find(L"The user does not have access to the following privilege(s):") != std::wstring::npos) {
        const size_t lineEnd = privileges.find(L'\n');
        if (lineEnd != std::wstring::npos)
            privileges.replace(lineEnd, 1, L"\n ");
        text += L"\n Warning: " + privileges;
    }
    writeOut(text);
    const Outcome verified = reports ? testReports(*client, args) : testSubjectAreas(*client, args);
    (void)client->logoff(); // the check's answer stands; the session is dropped either way
    // Invalid entries that are still listed, a list not read, entries not
    // checked: the command fails with the reason.
    if (!verified) {
        output = L" Data source validation failed: " + verified.reason();
        return -1;
    }
    output = L" Data source validation completed successfully.";
    return 0;
}

Outcome CQuorvaneCLI::testSubjectAreas(CQuorvane& client, CliArgs& args)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::testSubjectAreas");
    writeOut(L"\n Verifying the added Subject Areas...\n");
    CatalogMap stored;
    std::wstring listed;
    // A list that cannot be read is no empty list: its reason is the check's.
    if (getSubjectAreaList(args, listed, &stored) != 0) {
        writeOut(L" " + listed + L"\n");
        return Outcome::failure(kStoredListNotRead);
    }
    // Nothing stored: nothing to verify (the data source lists every subject area).
    if (stored.empty()) {
        writeOut(L" Subject Area list is empty.\n");
        return Outcome::success();
    }
    std::vector<std::wstring> names;
    // A list the server did not give says nothing of the stored names: none
    // is taken for invalid (and deleted) then.
    if (const int r = client.getSubjectAreas(names); r != 0) {
        KSLOG(TL_ERROR, L"testSubjectAreas - the subject area list was not read: %d", r);
        writeOut(L" Unable to read the Subject Areas from the BI server; the list is kept as it is.\n");
        return Outcome::failure(kListNotRead);
    }
    std::vector<std::wstring> invalid;
    for (const auto& area : stored) {
        if (std::find(names.begin(), names.end(), area.first) == names.end()) {
            KSLOG(TL_INFO, L"testSubjectAreas - Invalid Subject Area Name : [%ws]", area.first);
            invalid.push_back(area.first);
        }
    }
    Outcome result = Outcome::success();
    std::wstring text;
    if (invalid.empty()) {
        text = L" Subject Areas verified successfully.";
    } else {
        text = L" The following Subject Area(s) are invalid: \n";
        std::wstring joined;
        for (const std::wstring& name : invalid) {
            text += name + L"\n";
            joined += (joined.empty() ? L"" : L", ") + name;
        }
        CliArgs remove;
        remove[L"DataSourceName"] = args.get(L"DataSourceName");
        remove[L"UserName"] = args.get(L"UserName");
        remove[L"SubjectAreas"] = joined;
        std::wstring removeOutput;
        if (deleteSubjectArea(remove, removeOutput) != 0) {
            text += L" Error deleting the Subject Area(s) from the list.";
            KSLOG(TL_ERROR, L"testSubjectAreas - [%ws]", removeOutput);
            result = Outcome::failure(std::wstring(kListNotCleaned) + L" " + trimText(removeOutput));
        } else {
            text += L" Deleted the Subject Area(s) from the list.";
        }
    }
    writeOut(text + L"\n");
    return result;
}

Outcome CQuorvaneCLI::testReports(CQuorvaneEx2& client, CliArgs& args)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::testReports");
    writeOut(L"\n Verifying the added Reports...\n");
    CatalogMap reports;
    FolderList folders;
    std::wstring listed;
    // A list that cannot be read is no empty list: its reason is the check's.
    if (getReports(args, listed, &folders, &reports) != 0) {
        writeOut(L" " + listed + L"\n");
        return Outcome::failure(kStoredListNotRead);
    }
    // Nothing stored: nothing to verify.
    if (reports.empty() && folders.empty()) {
        writeOut(L" Report/Folder list is empty.\n");
        return Outcome::success();
    }
    CatalogMap found, valid;
    std::vector<std::wstring> invalidReports, invalidFolders;
    // Only the server's "not found" makes an entry invalid (and deleted); a
    // path it gave no answer about is kept as it is, and the check fails
    // with the server's reason.
    std::wstring unchecked;
    for (const auto& report : reports) {
        const std::wstring& path = report.second.item.path;
        std::wstring reason;
        const ItemCheck check = checkItem(client, path, found, reason);
        if (check == ItemCheck::NotFound) {
            invalidReports.push_back(path);
            continue;
        }
        if (check == ItemCheck::Unchecked)
            unchecked += L" " + path + L": " + reason + L"\n";
        auto entry = found.find(path);
        valid[path] = check == ItemCheck::Valid && entry != found.end() ? entry->second : report.second;
        valid[path].item.path = path;
    }
    for (const std::wstring& folder : folders) {
        std::wstring reason;
        const ItemCheck check = checkItem(client, folder, found, reason);
        if (check == ItemCheck::NotFound)
            invalidFolders.push_back(folder);
        else if (check == ItemCheck::Unchecked)
            unchecked += L" " + folder + L": " + reason + L"\n";
    }
    // The lists keep only what the server still has, also when no report
    // is left: an invalid entry said to be deleted is deleted.
    const bool invalid = !invalidReports.empty() || !invalidFolders.empty();
    // (A failed refresh of valid entries' details alone is no failure.)
    const Outcome saved = keepReports(args, valid, invalidReports, invalidFolders);
    if (!saved)
        KSLOG(TL_ERROR, L"testReports - the lists were not saved: %ws", saved.reason());
    const bool kept = saved || !invalid;
    std::wstring text;
    if (!invalidReports.empty()) {
        text += L" The following Report(s) are invalid: \n";
        for (const std::wstring& path : invalidReports)
            text += L" " + path + L"\n";
    }
    if (!invalidFolders.empty()) {
        text += L" The following Report folder(s) are invalid: \n";
        for (const std::wstring& path : invalidFolders)
            text += L" " + path + L"\n";
    }
    if (!invalid)
        text = unchecked.empty() ? L" Reports verified successfully." : L"";
    else if (kept)
        text += L" Deleted the Report(s) from the list.";
    else
        text += L" Error deleting the Report(s) from the list.";
    if (!unchecked.empty()) {
        if (!text.empty())
            text += L"\n";
        text += L" The BI server did not answer for the following Report(s) or folder(s); they are kept in the "
                L"list: \n" +
                unchecked;
    }
    writeOut(text + L"\n");
    if (!kept)
        return Outcome::failure(std::wstring(kListNotCleaned) + L" " + saved.reason());
    return unchecked.empty() ? Outcome::success() : Outcome::failure(kListNotChecked);
}
