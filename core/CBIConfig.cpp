#include "core/CBIConfig.h"

#include "core/ConfigFile.h"
#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

#include <cerrno>
#include <sstream>

#include "core/AppConstants.h"
#include "core/TraceLog.h"

namespace
{

constexpr uint64_t kQueryLoggingBit = TL_HTTP; // 0x1000
// The levels that write requests, answers and row values into the log.
constexpr uint64_t kUntrustedLogBits = TL_HTTP | TL_ROWVALUES;

using D = CBIConfigData;

} // namespace

const SettingDef<CBIConfigData> cbiConfigSettingsTable[] = {
    {L"LastUpdatedTime", 0, ST_TEXT, &D::LastUpdatedTime},
    {L"httpTimeout", 0, ST_INT32, &D::httpTimeout},
    {L"IgnoreInvalidCert", 0, ST_INT32, &D::IgnoreInvalidCert},
    {L"LogLevel", 0, ST_HEX64, &D::LogLevel},
    {L"SuppressSelectStar", 0, ST_INT32, &D::SuppressSelectStar},
    {L"LoadAllTableInfoAtLogon", 0, ST_INT32, &D::LoadAllTableInfoAtLogon},
    {L"IgnoreEmptyTables", 0, ST_INT32, &D::IgnoreEmptyTables},
    {L"ShowFolderInTableName", 0, ST_INT32, &D::ShowFolderInTableName},
    {L"UseWSDLv5", 0, ST_INT32, &D::UseWSDLv5},
    {L"EnableQueryLogging", 0, ST_INT32, &D::EnableQueryLogging},
    {L"IsConfigInfoMovedToIni", 0, ST_BOOL, &D::IsConfigInfoMovedToIni},
    {L"NullDateValue", 0, ST_TEXT, &D::NullDateValue},
    {L"IgnoreCatalogName", 0, ST_BOOL, &D::IgnoreCatalogName},
    {L"WhereCondition", 1, ST_TEXT, &D::WhereCondition},
    {L"WhereExclusion", 1, ST_TEXT, &D::WhereExclusion},
    {L"MaxRowsFetched", 0, ST_UINT64, &D::MaxRowsFetched},
    {L"MaxAnswerMB", 1, ST_UINT64, &D::MaxAnswerMB},
    {L"TotalRecordsPerReport", 0, ST_UINT64, &D::TotalRecordsPerReport},
    {L"IshttpTimeoutChecked", 0, ST_BOOL, &D::IshttpTimeoutChecked},
    {L"IsTracingStarted", 0, ST_BOOL, &D::IsTracingStarted},
    {L"LogTimestamp", 0, ST_TEXT, &D::LogTimestamp},
    {L"IsNotifyReportFailuresEnabled", 0, ST_BOOL, &D::IsNotifyReportFailuresEnabled},
    {L"NotificationEmailID", 0, ST_TEXT, &D::NotificationEmailID},
    {L"UpdateCheckUrl", 1, ST_TEXT, &D::UpdateCheckUrl},
    {nullptr, 0, ST_TEXT, &D::LastUpdatedTime},
};

CBIConfig::CBIConfig() : maker_(L"Kestrova"), driverName_(L"Quorvane Driver")
{
    setDefaults(nullptr);
}

CBIConfig::~CBIConfig() = default;

void CBIConfig::setDefaults(const SettingDef<CBIConfigData>* table)
{
    table_ = table;
    haveStored_ = false;
    data_ = CBIConfigData();
    data_.NullDateValue = L"1900-12-31";
    data_.WhereCondition = L"(1=2)";
    data_.UpdateCheckUrl = kDefaultUpdateCheckUrl;
    data_.mailTemplates[L"QueryErrors"] = data_.MailTemplateQueryErrors;
}

int CBIConfig::loadSettings(void*)
{
    if (!table_)
        return -1;
    data_.IsTracingStarted = false;
    AppConstants& app = getAppConstants();
    const int rc = loadSettingsTable(app, L"", table_, data_);
    loadMailAccount();
    rememberStored();
    return rc;
}

void CBIConfig::rememberStored()
{
    // What the file holds, before the switches of an untrusted file are
    // cleared: a save compares with it, so that a value the user sets is
    // written even where it equals the cleared one.
    data_.EnableQueryLogging = (data_.LogLevel & kQueryLoggingBit) ? 1 : 0;
    stored_ = data_;
    honourOnlyTrustedSwitches();
    data_.EnableQueryLogging = (data_.LogLevel & kQueryLoggingBit) ? 1 : 0;
    shown_ = data_;
    given_.clear();
    haveStored_ = true;
}

void CBIConfig::settingGiven(const std::wstring& key)
{
    given_.insert(key);
}

void CBIConfig::honourOnlyTrustedSwitches()
{
    // Switches that weaken security or write queries and rows into the log
    // are honoured only from a settings file nobody else can have written.
    const AppConstants& app = getAppConstants();
    if (!configFileTrusted(nativePath(app.configFile())) &&
        (data_.IgnoreInvalidCert != 0 || (data_.LogLevel & kUntrustedLogBits) != 0)) {
        KSLOG(TL_WARN,
              L"IgnoreInvalidCert and the dump levels ignored: the settings file can be changed by other users: %ws",
              app.configFile());
        data_.IgnoreInvalidCert = 0;
        data_.LogLevel &= ~kUntrustedLogBits;
    }
}

std::wstring CBIConfig::mailAccountFilePath()
{
    const AppConstants& app = getAppConstants();
    return joinPath(app.settingsFolder(), app.product() + L".mail.config");
}

void CBIConfig::loadMailAccount()
{
    data_.MailEndpoint.clear();
    data_.MailApiKey.clear();
    data_.MailSender.clear();
    data_.MailTemplateQueryErrors.clear();
    data_.MailCAFile.clear();
    // The account decides where failure mails (with users' queries) go and
    // holds the service's key: it is taken only from a file that the
    // administrator (root) or the process's own user owns and that nobody
    // else can write, never from the group-writable settings file.
    std::string content;
    const int rc = ksplatform::readOwnerOnlyFile(wideToUtf8Lenient(mailAccountFilePath()), content);
    if (rc == 0) {
        // Read as the settings file is: a repeated or broken line is skipped
        // with a warning, never the whole account with it.
        ConfigTree tree;
        parseSettingsText(content, wideToUtf8Lenient(mailAccountFilePath()), tree);
        auto text = [&](const wchar_t* key) { return tree.get<std::wstring>(key, L""); };
        data_.MailEndpoint = text(L"MailEndpoint");
        data_.MailApiKey = text(L"MailApiKey");
        data_.MailSender = text(L"MailSender");
        data_.MailTemplateQueryErrors = text(L"MailTemplateQueryErrors");
        data_.MailCAFile = text(L"MailCAFile");
    } else if (rc != ENOENT) {
        KSLOG(TL_WARN, L"Mail account file ignored (owner or permissions): %ws", mailAccountFilePath());
    }
    data_.mailTemplates[L"QueryErrors"] = data_.MailTemplateQueryErrors;
}

int CBIConfig::saveSettings(void*)
{
    if (!table_)
        return -1;
    if (data_.EnableQueryLogging)
        data_.LogLevel |= kQueryLoggingBit;
    else
        data_.LogLevel &= ~kQueryLoggingBit;
    if (haveStored_) {
        // A switch cleared because the file is untrusted, and left as shown,
        // keeps what the file holds: only a value the user gave or changed
        // is written.
        if (!given_.count(L"IgnoreInvalidCert") && data_.IgnoreInvalidCert == shown_.IgnoreInvalidCert)
            data_.IgnoreInvalidCert = stored_.IgnoreInvalidCert;
        // The same bit by bit for the dump bits of LogLevel (query logging
        // is one of them).
        const uint64_t given = given_.count(L"LogLevel")             ? kUntrustedLogBits
                               : given_.count(L"EnableQueryLogging") ? kQueryLoggingBit
                                                                     : 0;
        const uint64_t changed = (data_.LogLevel ^ shown_.LogLevel) & kUntrustedLogBits;
        const uint64_t keep = kUntrustedLogBits & ~given & ~changed;
        data_.LogLevel = (data_.LogLevel & ~keep) | (stored_.LogLevel & keep);
        data_.EnableQueryLogging = (data_.LogLevel & kQueryLoggingBit) ? 1 : 0;
    }
    std::string why;
    const int rc = haveStored_ ? saveChangedSettingsTable(getAppConstants(), L"", table_, data_, stored_, &why)
                               : saveSettingsTable(getAppConstants(), L"", table_, data_, &why);
    saveError_ = rc == 0 ? std::string() : why;
    if (rc == 0) {
        // The record now holds the file's values of the keys it did not
        // change, the switches among them.
        rememberStored();
    } else if (haveStored_) {
        honourOnlyTrustedSwitches();
    }
    return rc;
}

int CBIConfig::refreshSettings()
{
    const int rc = loadSettings();
    if (rc >= 0)
        applyToMainTraceLog();
    return rc;
}

void CBIConfig::applyToMainTraceLog() const
{
    TraceLog* log = mainTraceLog;
    if (!log)
        return;
    log->applyLevel(data_.LogLevel);
    log->setTracingSession(data_.IsTracingStarted, data_.LogTimestamp);
}

bool CBIConfig::mailConfigured() const
{
    return !data_.MailEndpoint.empty() && !data_.MailApiKey.empty();
}

std::wstring CBIConfig::mailAuthorization() const
{
    return data_.MailApiKey.empty() ? std::wstring() : L"Bearer " + data_.MailApiKey;
}

std::wstring CBIConfig::mailTemplate(const std::wstring& kind) const
{
    auto it = data_.mailTemplates.find(kind);
    return it == data_.mailTemplates.end() ? std::wstring() : it->second;
}
