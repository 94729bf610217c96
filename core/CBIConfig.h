// The driver's settings: the record CBIConfigData kept in the root section of
// the INI settings file, its defaults, and the failure-mail account settings.
//
// Fields are named after their INI keys; other code refers to a setting by
// its key (getSettings().MaxRowsFetched).
#pragma once
#include "core/ConfigFile.h"
#include "core/MailPost.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct CBIConfigData {
    std::wstring LastUpdatedTime;  // "%m/%d/%Y %H:%M:%S" of the last settings change
    int32_t httpTimeout = 5;       // BI server request time-out, minutes
    int32_t IgnoreInvalidCert = 0; // non-zero: BI server certificate not validated
    uint64_t LogLevel = 0x11F;     // main logger level mask; bit 0x1000 = EnableQueryLogging
    int32_t SuppressSelectStar = 1;
    int32_t LoadAllTableInfoAtLogon = 0;
    int32_t IgnoreEmptyTables = 1;
    int32_t ShowFolderInTableName = 0;
    int32_t UseWSDLv5 = 0;
    int32_t EnableQueryLogging = 0;
    bool IsConfigInfoMovedToIni = false;
    std::wstring NullDateValue; // YYYY-MM-DD given to Power BI for null dates
    bool IgnoreCatalogName = true;
    std::wstring WhereCondition; // read only: edited in the file by hand
    std::wstring WhereExclusion; // read only
    uint64_t MaxRowsFetched = 50000;
    uint64_t MaxAnswerMB = 256; // read only: the most one answer of the BI server may hold, MiB (0 counts as 256)
    uint64_t TotalRecordsPerReport = 0;
    bool IshttpTimeoutChecked = false;
    bool IsTracingStarted = false;
    std::wstring LogTimestamp;
    bool IsNotifyReportFailuresEnabled = false;
    std::wstring NotificationEmailID;
    // The version document of the update check (https); read only, edited in
    // the file by hand (tests point it at a local server).
    std::wstring UpdateCheckUrl;

    // Failure-mail account, read only from the administrator's account file
    // (CBIConfig::mailAccountFilePath), never from the settings file and never
    // written by the driver. None configured: mail is off.
    std::wstring MailEndpoint;            // full URL of the mail API's send operation
    std::wstring MailApiKey;              // sent as "authorization: Bearer <key>"; never logged
    std::wstring MailSender;              // sender address of the failure mails
    std::wstring MailTemplateQueryErrors; // template id of the mail kind "QueryErrors"
    std::wstring MailCAFile;              // CA bundle (PEM) that verifies the mail service; empty: the system's

    // Mail kind -> template id, rebuilt from the settings above by every load.
    std::map<std::wstring, std::wstring> mailTemplates;
};

// One failure notification: what the client sent, what reached the server and
// what the user was told. Product empty: chosen from the client family.
struct QueryErrorMail {
    std::wstring Product;
    std::wstring OriginalQuery;
    std::wstring ModifiedQuery;
    std::wstring ErrorMessage;
};

// The maker's version document, the default of UpdateCheckUrl.
constexpr const wchar_t* kDefaultUpdateCheckUrl = L"https://downloads.kestrova.com/Downloads/Version.json";

// One row per stored field, in file order; ends with a null key.
extern const SettingDef<CBIConfigData> cbiConfigSettingsTable[];

class CBIConfig
{
  public:
    // Defaults without a table; nothing is read.
    CBIConfig();
    ~CBIConfig();
    CBIConfig(const CBIConfig&) = delete;
    CBIConfig& operator=(const CBIConfig&) = delete;

    // Stores the table and resets every field to its default.
    void setDefaults(const SettingDef<CBIConfigData>* table);
    // Clears IsTracingStarted, loads the root section, then EnableQueryLogging =
    // bit 0x1000 of LogLevel. 0, or -1 without a table.
    int loadSettings(void* context = nullptr);
    // Makes bit 0x1000 of LogLevel match EnableQueryLogging and saves the root
    // section. 0; -1 without a table; -2 when nothing could be written (the
    // reason is then lastSaveError()). After a load, the fields changed since
    // are saved and no other key: a change another process saved meanwhile
    // stays. A switch that an untrusted file's load cleared (IgnoreInvalidCert,
    // the dump bits of LogLevel) and that is left as shown keeps the file's
    // value; one changed, or named by settingGiven, is saved as set.
    int saveSettings(void* context = nullptr);
    // The user gave a value for the key ("IgnoreInvalidCert", "LogLevel", or
    // "EnableQueryLogging" for its bit of LogLevel): it is saved as set even
    // where it equals the value shown.
    void settingGiven(const std::wstring& key);
    // Why the last save failed (empty after a success).
    const std::string& lastSaveError() const { return saveError_; }
    // loadSettings, then (when it succeeded) applyToMainTraceLog. The load's result.
    int refreshSettings();
    // Main logger flags = LogLevel | 0x10003 (| 0x40000 with the flush byte);
    // tracing session from IsTracingStarted and LogTimestamp.
    void applyToMainTraceLog() const;

    CBIConfigData& getSettings() { return data_; }
    const CBIConfigData& getSettings() const { return data_; }
    const SettingDef<CBIConfigData>* settingsTable() const { return table_; }
    const std::wstring& maker() const { return maker_; }
    const std::wstring& driverName() const { return driverName_; }

    // <data>/Quorvane.mail.config: the failure-mail account (MailEndpoint,
    // MailApiKey, MailSender, MailTemplateQueryErrors, MailCAFile in its root section),
    // honoured only when owned by root or this user and writable by nobody else.
    static std::wstring mailAccountFilePath();
    // Failure mails can be posted: endpoint and API key are configured.
    bool mailConfigured() const;
    const std::wstring& mailEndpoint() const { return data_.MailEndpoint; }
    // "Bearer <key>", or empty when no key is configured.
    std::wstring mailAuthorization() const;
    const std::wstring& mailSender() const { return data_.MailSender; }
    // Template id of a mail kind ("QueryErrors"); empty when unknown.
    std::wstring mailTemplate(const std::wstring& kind) const;

    // Posts a JSON body to the mail API and waits for the answer; true for
    // status 200 or 202. The answer's body goes to response in every case an
    // answer came, else what failed.
    bool PostRequest(std::wstring body, std::string& response);
    // The post's settings: the account's endpoint, key and CA bundle.
    MailPostSettings mailPostSettings() const;
    // Mails a query failure when notifications are on, a recipient is set and
    // the client is a server deployment (types 2 and 5). Never throws and
    // never waits for the mail service: the post is queued for the mail
    // worker (queueMailPost), and the query's own error handling goes on at
    // once.
    void sendMail(QueryErrorMail mail, const std::wstring& kind);
    // The mail API body for a notification (pretty-printed JSON, strings only).
    std::string buildMailBody(const QueryErrorMail& mail, const std::wstring& kind) const;

  private:
    void loadMailAccount();
    // IgnoreInvalidCert and the dump levels of LogLevel cleared unless the
    // settings file is one nobody else can have written.
    void honourOnlyTrustedSwitches();
    // Takes the record as the file's (stored_), then clears the untrusted
    // switches in it (shown_: what the user sees).
    void rememberStored();
    const SettingDef<CBIConfigData>* table_ = nullptr;
    CBIConfigData data_;
    // The record as last loaded or saved: what a save compares with to know
    // which fields were changed.
    CBIConfigData stored_;
    // The record as shown after the load: the untrusted switches cleared.
    CBIConfigData shown_;
    // Keys (of the settings file) the user gave a value for since the load.
    std::set<std::wstring> given_;
    bool haveStored_ = false;
    std::string saveError_;
    std::wstring maker_;
    std::wstring driverName_;
};
