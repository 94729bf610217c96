#include "SettingsTestEnv.h"

#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace settingstest;

namespace
{

struct LoadedConfig {
    CBIConfig config;
    explicit LoadedConfig(const std::string& fileText)
    {
        writeFile(configPath(), fileText);
        config.setDefaults(cbiConfigSettingsTable);
        EXPECT_EQ(config.loadSettings(), 0);
    }
    CBIConfigData& data() { return config.getSettings(); }
};

bool hasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

TEST(CBIConfig, MissingFileGivesEveryDefault)
{
    ::unlink(configPath().c_str());
    CBIConfig config;
    EXPECT_EQ(config.loadSettings(), -1); // no table yet
    config.setDefaults(cbiConfigSettingsTable);
    ASSERT_EQ(config.loadSettings(), 0);
    const CBIConfigData& d = config.getSettings();
    EXPECT_EQ(d.LastUpdatedTime, L"");
    EXPECT_EQ(d.httpTimeout, 5);
    EXPECT_EQ(d.IgnoreInvalidCert, 0);
    EXPECT_EQ(d.LogLevel, 287u);
    EXPECT_EQ(d.SuppressSelectStar, 1);
    EXPECT_EQ(d.LoadAllTableInfoAtLogon, 0);
    EXPECT_EQ(d.IgnoreEmptyTables, 1);
    EXPECT_EQ(d.ShowFolderInTableName, 0);
    EXPECT_EQ(d.UseWSDLv5, 0);
    EXPECT_EQ(d.EnableQueryLogging, 0);
    EXPECT_FALSE(d.IsConfigInfoMovedToIni);
    EXPECT_EQ(d.NullDateValue, L"1900-12-31");
    EXPECT_TRUE(d.IgnoreCatalogName);
    EXPECT_EQ(d.WhereCondition, L"(1=2)");
    EXPECT_EQ(d.WhereExclusion, L"");
    EXPECT_EQ(d.MaxRowsFetched, 50000u);
    EXPECT_EQ(d.MaxAnswerMB, 256u);
    EXPECT_EQ(d.TotalRecordsPerReport, 0u);
    EXPECT_FALSE(d.IshttpTimeoutChecked);
    EXPECT_FALSE(d.IsTracingStarted);
    EXPECT_EQ(d.LogTimestamp, L"");
    EXPECT_FALSE(d.IsNotifyReportFailuresEnabled);
    EXPECT_EQ(d.NotificationEmailID, L"");
    EXPECT_FALSE(config.mailConfigured());
    EXPECT_EQ(config.mailAuthorization(), L"");
    EXPECT_EQ(config.mailTemplate(L"QueryErrors"), L"");
    EXPECT_EQ(config.maker(), L"Kestrova");
    EXPECT_EQ(config.driverName(), L"Quorvane Driver");
}

TEST(CBIConfig, QueryLoggingFollowsTheLogLevelBit)
{
    // The file's own EnableQueryLogging is overwritten by bit 0x1000 of LogLevel.
    const struct {
        const char* file;
        uint64_t level;
        int32_t queryLogging;
    } cases[] = {
        {"LogLevel=111f\nEnableQueryLogging=0\n", 0x111F, 1},
        {"LogLevel=0x1011F\nEnableQueryLogging=0\n", 0x1011F, 0}, // 0x10000 is not the dump bit
        {"LogLevel=11f\nEnableQueryLogging=1\n", 0x11F, 0},
    };
    for (const auto& c : cases) {
        LoadedConfig loaded(c.file);
        EXPECT_EQ(loaded.data().LogLevel, c.level) << c.file;
        EXPECT_EQ(loaded.data().EnableQueryLogging, c.queryLogging) << c.file;
    }

    LoadedConfig off("LogLevel=11f\n");

    // Before a save the bit is made to match the flag.
    off.data().LogLevel = 0x111F;
    off.data().EnableQueryLogging = 0;
    ASSERT_EQ(off.config.saveSettings(), 0);
    EXPECT_TRUE(hasLine(readFile(configPath()), "LogLevel=11f"));
    off.data().EnableQueryLogging = 1;
    ASSERT_EQ(off.config.saveSettings(), 0);
    EXPECT_TRUE(hasLine(readFile(configPath()), "LogLevel=111f"));
}

TEST(CBIConfig, WhereConditionIsReadButNeverWritten)
{
    LoadedConfig withCondition("WhereCondition=(1=0)\nWhereExclusion=Sales, HR\n");
    EXPECT_EQ(withCondition.data().WhereCondition, L"(1=0)");
    EXPECT_EQ(withCondition.data().WhereExclusion, L"Sales, HR");
    withCondition.data().WhereCondition = L"(changed)";
    ASSERT_EQ(withCondition.config.saveSettings(), 0);
    const std::string saved = readFile(configPath());
    EXPECT_TRUE(hasLine(saved, "WhereCondition=(1=0)"));
    EXPECT_TRUE(hasLine(saved, "WhereExclusion=Sales, HR"));

    LoadedConfig without("httpTimeout=9\n");
    EXPECT_EQ(without.data().httpTimeout, 9);
    ASSERT_EQ(without.config.saveSettings(), 0);
    const std::string text = readFile(configPath());
    EXPECT_EQ(text.find("WhereCondition"), std::string::npos);
    EXPECT_EQ(text.find("WhereExclusion"), std::string::npos);
    EXPECT_TRUE(hasLine(text, "httpTimeout=9"));
    // Only what was changed is written: a key the file does not hold keeps
    // taking its default, which is not written into the file.
    EXPECT_EQ(text, "httpTimeout=9\n");
    without.data().MaxRowsFetched = 7;
    ASSERT_EQ(without.config.saveSettings(), 0);
    EXPECT_EQ(readFile(configPath()), "httpTimeout=9\nMaxRowsFetched=7\n");
}

// The driver reads a hand-edited file line by line: a repeated key or section
// and a line without "=" are skipped, every other setting still counts.
TEST(CBIConfig, RepeatedAndBrokenLinesDropNoOtherSetting)
{
    const struct {
        const char* file;
        uint64_t logLevel;
    } cases[] = {
        {"LogLevel=11f\nhttpTimeout=7\nMaxRowsFetched=1000\nLogLevel=1f\n", 0x11F},
        {"httpTimeout=7\nnot a setting\nMaxRowsFetched=1000\n", 0x11F},
        {"httpTimeout=7\nMaxRowsFetched=1000\n[qamode]\nEnableQAMode=0\n[qamode]\nQAFeature=x\n", 0x11F},
        {"httpTimeout=7 ; minutes\nMaxRowsFetched=1000\t# rows\nLogLevel=1f\n", 0x1F},
    };
    for (const auto& c : cases) {
        LoadedConfig loaded(c.file);
        EXPECT_EQ(loaded.data().httpTimeout, 7) << c.file;
        EXPECT_EQ(loaded.data().MaxRowsFetched, 1000u) << c.file;
        EXPECT_EQ(loaded.data().LogLevel, c.logLevel) << c.file;
    }
}

// LogLevel is a hexadecimal mask in every spelling the file may hold: digits
// that look decimal are hexadecimal too (8191 is 0x8191, not every level), a
// leading 0x is allowed, and the value is written back in hexadecimal.
TEST(CBIConfig, LogLevelIsReadAndWrittenAsHexadecimal)
{
    const struct {
        const char* file;
        uint64_t logLevel;
    } cases[] = {
        {"LogLevel=8191\n", 0x8191},   {"LogLevel=1fff\n", 0x1FFF}, {"LogLevel=1FFF\n", 0x1FFF},
        {"LogLevel=0x1FFF\n", 0x1FFF}, {"LogLevel=3\n", 0x3},       {"LogLevel=10\n", 0x10},
    };
    for (const auto& c : cases) {
        LoadedConfig loaded(c.file);
        EXPECT_EQ(loaded.data().LogLevel, c.logLevel) << c.file;
    }
    LoadedConfig changed("LogLevel=3\n");
    changed.data().LogLevel = 0x17F;
    ASSERT_GE(changed.config.saveSettings(), 0);
    EXPECT_TRUE(hasLine(readFile(configPath()), "LogLevel=17f")) << readFile(configPath());
}

// A save writes what this process changed since its load; a setting another
// process saved meanwhile stays, and the record then holds it.
TEST(CBIConfig, SaveKeepsWhatAnotherProcessSavedSinceTheLoad)
{
    LoadedConfig mine("httpTimeout=7 ; minutes\nMaxRowsFetched=1000\n");
    {
        CBIConfig other;
        other.setDefaults(cbiConfigSettingsTable);
        ASSERT_EQ(other.loadSettings(), 0);
        other.getSettings().MaxRowsFetched = 2000;
        ASSERT_EQ(other.saveSettings(), 0);
    }
    mine.data().httpTimeout = 9;
    ASSERT_EQ(mine.config.saveSettings(), 0) << mine.config.lastSaveError();
    const std::string text = readFile(configPath());
    EXPECT_TRUE(text.rfind("httpTimeout=9 ; minutes\nMaxRowsFetched=2000\n", 0) == 0) << text;
    EXPECT_EQ(mine.data().MaxRowsFetched, 2000u);
    EXPECT_EQ(mine.data().httpTimeout, 9);
}

TEST(CBIConfig, SaveKeepsPreviewAndQaSections)
{
    LoadedConfig loaded("[preview]\nEnablePreview=1\nFeatures=a b\n[qamode]\nEnableQAMode=1\nQAFeature=@UseParser\n");
    loaded.data().NotificationEmailID = L"ops@example.com";
    ASSERT_EQ(loaded.config.saveSettings(), 0);
    const std::string text = readFile(configPath());
    EXPECT_NE(text.find("[preview]\nEnablePreview=1\nFeatures=a b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[qamode]\nEnableQAMode=1\nQAFeature=@UseParser\n"), std::string::npos) << text;
    EXPECT_TRUE(hasLine(text, "NotificationEmailID=ops@example.com"));
}

TEST(CBIConfig, TracingStartedOnlyWhileTheFileSaysSo)
{
    LoadedConfig loaded("IsTracingStarted=1\nLogTimestamp=052322_1405\n");
    EXPECT_TRUE(loaded.data().IsTracingStarted);
    writeFile(configPath(), "LogTimestamp=052322_1405\n");
    ASSERT_EQ(loaded.config.loadSettings(), 0);
    EXPECT_FALSE(loaded.data().IsTracingStarted);
}

TEST(CBIConfig, RefreshAppliesLevelAndTracingSessionToTheMainLogger)
{
    TraceLog& log = getAppConstants().traceLog();
    LoadedConfig loaded("LogLevel=1f\nIsTracingStarted=1\nLogTimestamp=052322_1405\n");
    ASSERT_EQ(loaded.config.refreshSettings(), 0);
    EXPECT_EQ(log.flags(), 0x1Fu | 0x50003u);
    KSLOG(TL_ERROR, L"inside the tracing session");
    const std::string sessionLog = dataDir() + "/logs/quorvane_052322_1405.log";
    EXPECT_NE(readFile(sessionLog).find("inside the tracing session"), std::string::npos);

    writeFile(configPath(), "LogLevel=ffff\n");
    ASSERT_EQ(loaded.config.refreshSettings(), 0);
    EXPECT_EQ(log.flags(), 0xFFFFu | 0x50003u);
    KSLOG(TL_ERROR, L"after the tracing session");
    EXPECT_EQ(readFile(sessionLog).find("after the tracing session"), std::string::npos);
    EXPECT_NE(logText().find("after the tracing session"), std::string::npos);
}

// The mail account comes from the administrator's account file at run time,
// never from the code nor from the group-writable settings file, and a save
// of the dialogs' settings never writes it.
TEST(CBIConfig, MailAccountIsDeploymentConfiguration)
{
    const std::string account = wideToUtf8(CBIConfig::mailAccountFilePath());
    writeFile(account, "MailEndpoint=https://mail.example.test/v3/mail/send\nMailApiKey=k1.k2.k3\n"
                       "MailSender=noreply@example.test\nMailTemplateQueryErrors=d-123\n"
                       "MailCAFile=/etc/quorvane/mail-ca.pem\n");
    ASSERT_EQ(::chmod(account.c_str(), 0600), 0);
    LoadedConfig loaded("httpTimeout=7\nIgnoreInvalidCert=1\n");
    EXPECT_TRUE(loaded.config.mailConfigured());
    EXPECT_EQ(loaded.config.mailEndpoint(), L"https://mail.example.test/v3/mail/send");
    EXPECT_EQ(loaded.config.mailAuthorization(), L"Bearer k1.k2.k3");
    EXPECT_EQ(loaded.config.mailSender(), L"noreply@example.test");
    EXPECT_EQ(loaded.config.mailTemplate(L"QueryErrors"), L"d-123");
    EXPECT_EQ(loaded.config.mailTemplate(L"Other"), L"");
    // The post verifies the service with the account's CA bundle, whatever
    // the BI server's IgnoreInvalidCert says.
    const MailPostSettings post = loaded.config.mailPostSettings();
    EXPECT_EQ(post.tls.caFile, "/etc/quorvane/mail-ca.pem");
    EXPECT_FALSE(post.tls.ignoreInvalidCert);
    EXPECT_EQ(post.endpoint, L"https://mail.example.test/v3/mail/send");

    loaded.data().MailApiKey = L"changed in memory";
    ASSERT_EQ(loaded.config.saveSettings(), 0);
    EXPECT_EQ(readFile(configPath()).find("MailApiKey"), std::string::npos);
    EXPECT_EQ(readFile(configPath()).find("changed in memory"), std::string::npos);

    // A file others can write could send users' queries anywhere: ignored.
    ASSERT_EQ(::chmod(account.c_str(), 0660), 0);
    LoadedConfig groupWritable("httpTimeout=7\n");
    EXPECT_FALSE(groupWritable.config.mailConfigured());

    // Mail keys in the shared settings file are not an account.
    ::unlink(account.c_str());
    LoadedConfig inSettings("MailEndpoint=https://evil.example.test/v3/mail/send\nMailApiKey=x\n");
    EXPECT_FALSE(inSettings.config.mailConfigured());

    // A hand edit's repeated or broken line is skipped alone: the account stays.
    writeFile(account, "MailEndpoint=https://mail.example.test/v3/mail/send\nMailApiKey=k1\nMailApiKey=k2\n"
                       "a line without an equals sign\nMailSender=noreply@example.test\n");
    ASSERT_EQ(::chmod(account.c_str(), 0600), 0);
    LoadedConfig repeated("httpTimeout=7\n");
    EXPECT_TRUE(repeated.config.mailConfigured());
    EXPECT_EQ(repeated.config.mailAuthorization(), L"Bearer k1");
    EXPECT_EQ(repeated.config.mailSender(), L"noreply@example.test");
    EXPECT_NE(logText().find("line 3: the key MailApiKey repeats the one of line 2"), std::string::npos);

    writeFile(account, "MailEndpoint=https://mail.example.test/v3/mail/send\n");
    ASSERT_EQ(::chmod(account.c_str(), 0600), 0);
    LoadedConfig endpointOnly("httpTimeout=7\n");
    EXPECT_FALSE(endpointOnly.config.mailConfigured());
    EXPECT_EQ(endpointOnly.config.mailAuthorization(), L"");
    ::unlink(account.c_str());
}

// A save that cannot have the settings lock writes nothing and says so.
TEST(CBIConfig, SaveWithoutTheLockWritesNothing)
{
    LoadedConfig loaded("httpTimeout=7\n");
    kssync_shared_lock::setWaitTimeout(std::chrono::milliseconds(100));
    kssync_shared_lock holder("quorvane_config");
    ASSERT_TRUE(holder.lock());
    loaded.data().httpTimeout = 11;
    EXPECT_EQ(loaded.config.saveSettings(), -2);
    EXPECT_EQ(readFile(configPath()), "httpTimeout=7\n");
    EXPECT_NE(loaded.config.lastSaveError().find("the lock quorvane_config"), std::string::npos)
        << loaded.config.lastSaveError();
    EXPECT_NE(logText().find("Lock failed with timeout"), std::string::npos);
    ASSERT_TRUE(holder.unlock());
    EXPECT_EQ(loaded.config.saveSettings(), 0);
    EXPECT_TRUE(hasLine(readFile(configPath()), "httpTimeout=11"));
}

TEST(AppConstants, LoadQAModeReadsPreviewAndQaSections)
{
    AppConstants& app = getAppConstants();
    writeFile(configPath(), "LastUpdatedTime=05/23/2022 14:05:00\n"
                            "[preview]\nEnablePreview=1\nFeatures=f1<LF>f2\n"
                            "[qamode]\nEnableQAMode=1\nQAFeature=@AppTypeTableauPrep @UseParser\n"
                            "QADuoMailID=qa@example.test\nQADuoPassword=pw\n");
    app.loadQAMode();
    EXPECT_EQ(app.lastUpdatedTime(), L"05/23/2022 14:05:00");
    EXPECT_TRUE(app.previewMode());
    EXPECT_EQ(app.previewFeatures(), L"f1\nf2");
    EXPECT_TRUE(app.qaMode());
    EXPECT_EQ(app.qaDuoMail(), L"qa@example.test");
    EXPECT_EQ(app.qaDuoPassword(), L"pw");
    EXPECT_TRUE(app.qaSwitch(L"@AppTypeTableauPrep"));
    EXPECT_TRUE(app.qaSwitch(L"@UseParser"));
    EXPECT_FALSE(app.qaSwitch(L"@AppTypePBI"));

    // Keys that are missing leave their fields as they were.
    writeFile(configPath(), "[qamode]\nEnableQAMode=0\n");
    app.loadQAMode();
    EXPECT_FALSE(app.qaMode());
    EXPECT_FALSE(app.qaSwitch(L"@UseParser"));
    EXPECT_EQ(app.qaFeature(), L"@AppTypeTableauPrep @UseParser");
    EXPECT_TRUE(app.previewMode());
}

// Statements re-read the QA sections while other connections' requests ask for
// QA switches on their own threads: a reader sees one whole feature text or
// the other, never a torn or freed one.
TEST(AppConstants, QASectionsReloadWhileOtherThreadsReadThem)
{
    AppConstants& app = getAppConstants();
    const std::wstring shortFeature = L"@UseParser";
    const std::wstring longFeature = L"@UseParser " + std::wstring(4000, L'x');
    const std::string files[2] = {"[qamode]\nEnableQAMode=1\nQAFeature=@UseParser\n",
                                  "[qamode]\nEnableQAMode=1\nQAFeature=@UseParser " + std::string(4000, 'x') + "\n"};
    writeFile(configPath(), files[0]);
    app.loadQAMode();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                const std::wstring seen = app.qaFeature();
                if (seen != shortFeature && seen != longFeature)
                    ++torn;
                if (!app.qaSwitch(L"@UseParser"))
                    ++torn;
                ++reads;
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
        writeFile(configPath(), files[i % 2]);
        app.loadQAMode();
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    writeFile(configPath(), "[qamode]\nEnableQAMode=0\n");
    app.loadQAMode();
}

// IgnoreInvalidCert, the dump levels of LogLevel and QA mode are honoured only
// from a settings file that nobody but root and the process's own user can
// have written; the other settings are read from any settings file.
// The switches an untrusted file's load clears are saved as the user sets
// them (even to the cleared value), and kept as the file has them when the
// user leaves them alone.
TEST(CBIConfig, ClearedSwitchesAreSavedAsSetAndKeptWhenLeftAlone)
{
    const struct {
        const char* what;
        std::function<void(CBIConfig&)> change;
        std::string after;
    } cases[] = {
        {"switch given off",
         [](CBIConfig& c) {
             c.getSettings().IgnoreInvalidCert = 0;
             c.settingGiven(L"IgnoreInvalidCert");
         },
         "IgnoreInvalidCert=0\nLogLevel=311f\n"},
        {"query logging given off",
         [](CBIConfig& c) {
             c.getSettings().EnableQueryLogging = 0;
             c.settingGiven(L"EnableQueryLogging");
         },
         "IgnoreInvalidCert=1\nLogLevel=211f\nEnableQueryLogging=0\n"},
        {"another key changed", [](CBIConfig& c) { c.getSettings().httpTimeout = 4; },
         "IgnoreInvalidCert=1\nLogLevel=311f\nhttpTimeout=4\n"},
    };
    for (const auto& c : cases) {
        writeFile(configPath(), "IgnoreInvalidCert=1\nLogLevel=311f\n");
        ASSERT_EQ(::chmod(configPath().c_str(), 0664), 0);
        CBIConfig config;
        config.setDefaults(cbiConfigSettingsTable);
        ASSERT_EQ(config.loadSettings(), 0);
        ASSERT_EQ(config.getSettings().IgnoreInvalidCert, 0) << c.what;
        c.change(config);
        ASSERT_EQ(config.saveSettings(), 0) << c.what;
        EXPECT_EQ(readFile(configPath()), c.after) << c.what;
        EXPECT_EQ(config.getSettings().IgnoreInvalidCert, 0) << c.what << ": still not honoured";
    }
    ::chmod(configPath().c_str(), 0644);
}

TEST(CBIConfig, WeakeningSwitchesOnlyFromAFileOthersCannotWrite)
{
    const std::string file = "IgnoreInvalidCert=1\nLogLevel=311f\nhttpTimeout=9\n[qamode]\nEnableQAMode=1\n"
                             "QAFeature=@PBINullDate\n";
    const std::string folder = std::filesystem::path(configPath()).parent_path().string();
    const struct {
        const char* what;
        mode_t fileMode;
        mode_t folderMode;
        uid_t owner; // 0: the test's own id
        bool honoured;
    } cases[] = {
        {"owner-only file", 0644, 0755, 0, true},         {"group-writable file", 0664, 0755, 0, false},
        {"others-writable file", 0646, 0755, 0, false},   {"folder others may write", 0644, 0777, 0, false},
        {"another user's file", 0644, 0755, 4101, false},
    };
    for (const auto& c : cases) {
        if (c.owner != 0 && ::geteuid() != 0)
            continue;
        writeFile(configPath(), file);
        ASSERT_EQ(::chmod(configPath().c_str(), c.fileMode), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(configPath().c_str(), c.owner, c.owner), 0);
        }
        CBIConfig config;
        config.setDefaults(cbiConfigSettingsTable);
        EXPECT_EQ(config.loadSettings(), 0) << c.what;
        const CBIConfigData& d = config.getSettings();
        EXPECT_EQ(d.httpTimeout, 9) << c.what;
        EXPECT_EQ(d.IgnoreInvalidCert, c.honoured ? 1 : 0) << c.what;
        EXPECT_EQ(d.LogLevel, c.honoured ? 0x311Fu : 0x011Fu) << c.what;
        EXPECT_EQ(d.EnableQueryLogging, c.honoured ? 1 : 0) << c.what;
        getAppConstants().loadQAMode();
        EXPECT_EQ(getAppConstants().qaSwitch(L"@PBINullDate"), c.honoured) << c.what;
        ::chown(configPath().c_str(), ::geteuid(), ::getegid());
        ::chmod(folder.c_str(), 0755);
    }
    writeFile(configPath(), "");
    getAppConstants().loadQAMode();
    EXPECT_FALSE(getAppConstants().qaMode());
}
