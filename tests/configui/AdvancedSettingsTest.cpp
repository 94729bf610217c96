// The advanced settings dialog driven through the headless layer: what it
// shows, its enable rules, and what OK writes to Quorvane.config.
#include "configui/AdvancedSettingsDialog.h"
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "tests/configui/AdvancedDialogHost.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

using namespace configui;
using namespace configuitest;
using ksplatform::Dialog;
using ksplatform::DialogDate;

namespace
{

// Fixture for tests that write a settings file, open the dialog over it, drive its controls and
// read back either the file or config_. One test may open the dialog several times; config_,
// shell_ and the strings below last for the whole test, while the procedure and the dialog are
// made anew at each opening.
class AdvancedSettingsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        clearVersionValues();
        // Never the maker's host: an address nothing listens on.
        noUpdates_ =
            "UpdateCheckUrl=https://localhost:" + std::to_string(unusedLocalPort()) + "/Downloads/Version.json\n";
    }
    void TearDown() override
    {
        // The dialog was built over *procedure_ and works through it, so it has to go first; the
        // other order would leave it holding a reference to a destroyed procedure.
        dialog_.reset();
        procedure_.reset();
    }

    // Writes the settings file, then opens the dialog and lets its two checks finish.
    Dialog& open(const std::string& ini, bool server = true, bool reachable = true, Dialog* parent = nullptr)
    {
        // The update address is appended as a line of its own, so a non-empty ini has to end with
        // a line break. Without one the address would run into the last setting and spoil both.
        writeFile(configPath(), ini + noUpdates_);
        // The account is on disk before the dialog opens, because the mail check that starts with
        // the dialog takes its endpoint and CA file from it.
        writeMailAccount(mailAccount_);
        return reopen(server, reachable, parent);
    }
    // Opens the dialog on the settings file as it is.
    Dialog& reopen(bool server = true, bool reachable = true, Dialog* parent = nullptr)
    {
        // The old dialog ends before procedure_ is replaced further down, so there is no moment in
        // which a dialog refers to a procedure that is gone.
        dialog_.reset();
        config_.setDefaults(cbiConfigSettingsTable);
        AdvancedSettingsServices services;
        services.isServer = [server] { return server; };
        // Emptied at each opening, so that a value afterwards means this opening's check asked the
        // service. The account table relies on it: rows that expect no question follow rows that
        // did ask.
        probed_.reset();
        // Stands in for the network call and keeps its argument. It writes probed_ while the check
        // is running, which is why tests look at probed_ after the waits below and not before.
        services.mailServiceReachable = [this, reachable](const MailPostSettings& mail, const std::atomic<bool>*) {
            probed_ = mail;
            return reachable;
        };
        procedure_ = std::make_unique<AdvancedSettingsDialog>(config_, services);
        dialog_ = std::make_unique<Dialog>(AdvancedSettingsDialog::dialogTemplate(), *procedure_, parent);
        dialog_->initialize();
        // Both checks have to end, and the pump after them has to deliver their outcome, before a
        // test can rely on the enabled state of the notification controls. The 30 seconds are an
        // upper bound and not a delay.
        EXPECT_TRUE(dialog_->waitWorker(procedure_->mailCheckWorker(), std::chrono::seconds(30)));
        EXPECT_TRUE(dialog_->waitWorker(procedure_->updateCheckWorker(), std::chrono::seconds(30)));
        dialog_->pump();
        return *dialog_;
    }

    // The settings as a fresh reader finds them in the file.
    CBIConfigData saved()
    {
        // A new reader is used in place of config_, so that a value which was changed in memory
        // but did not reach the file fails the test.
        CBIConfig fresh;
        fresh.setDefaults(cbiConfigSettingsTable);
        fresh.loadSettings();
        return fresh.getSettings();
    }

    // Registers itself as the dialog shell when the fixture is built. As the first member it is
    // destroyed last, so message boxes are recorded for as long as a dialog of this fixture
    // exists.
    RecordingShell shell_;
    CBIConfig config_;
    std::unique_ptr<AdvancedSettingsDialog> procedure_;
    std::unique_ptr<Dialog> dialog_;
    // A usable account: an https address and a key. A test that needs another one assigns it
    // before calling open, which writes whatever stands here.
    std::string mailAccount_ = "MailEndpoint=https://mail.localhost/v3/mail/send\nMailApiKey=k\n";
    std::optional<MailPostSettings> probed_; // what the mail check asked about
    std::string noUpdates_;
};

// The table covers how the time-out box is derived from two stored values; the second half opens
// one file that sets many values away from the plain case and compares the controls one by one.
TEST_F(AdvancedSettingsTest, OpeningShowsTheSettings)
{
    struct Case {
        const char* ini;
        bool customChecked;
        bool timeoutEnabled;
        const wchar_t* timeout;
    };
    // The custom box is ticked when the stored flag says so or when the stored time-out differs
    // from 5. So 7 with flag 0 is shown ticked and editable, 5 with flag 0 is unticked and
    // disabled, and 5 with flag 1 is ticked again.
    const Case cases[] = {
        {"httpTimeout=5\nIshttpTimeoutChecked=0\n", false, false, L"5"},
        {"httpTimeout=7\nIshttpTimeoutChecked=0\n", true, true, L"7"},
        {"httpTimeout=5\nIshttpTimeoutChecked=1\n", true, true, L"5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        Dialog& d = open(c.ini);
        EXPECT_EQ(d.isChecked(IDC_ADV_CUSTOM_TIMEOUT), c.customChecked);
        EXPECT_EQ(d.isEnabled(IDC_ADV_TIMEOUT), c.timeoutEnabled);
        EXPECT_EQ(d.getText(IDC_ADV_TIMEOUT), c.timeout);
    }

    // Values picked for their edges: LogLevel is hexadecimal without a prefix, and 111f contains
    // bit 1000; 6000000000 is larger than 4294967295, the most 32 bits hold; 2020-02-29 exists
    // because 2020 is a leap year.
    Dialog& d = open("IgnoreInvalidCert=1\nSuppressSelectStar=0\nIgnoreEmptyTables=1\nShowFolderInTableName=1\n"
                     "LogLevel=111f\nMaxRowsFetched=6000000000\nNullDateValue=2020-02-29\n");
    EXPECT_EQ(d.caption(), L"Quorvane: Advanced settings");
    EXPECT_EQ(d.getText(IDC_ADV_VERSION), L"v5.12.0.0523");
    EXPECT_TRUE(d.isChecked(IDC_ADV_IGNORE_CERT));
    EXPECT_FALSE(d.isChecked(IDC_ADV_SUPPRESS_STAR));
    EXPECT_TRUE(d.isChecked(IDC_ADV_IGNORE_EMPTY));
    EXPECT_TRUE(d.isChecked(IDC_ADV_FOLDER_PREFIX));
    EXPECT_TRUE(d.isChecked(IDC_ADV_QUERY_LOGGING)); // bit 0x1000 of LogLevel
    EXPECT_EQ(d.getText(IDC_ADV_MAX_ROWS), L"6000000000");
    EXPECT_TRUE(d.isChecked(IDC_ADV_NULL_DATE));
    EXPECT_TRUE(d.isEnabled(IDC_ADV_NULL_DATE_PICKER));
    EXPECT_EQ(d.getDate(IDC_ADV_NULL_DATE_PICKER), (DialogDate{2020, 2, 29}));
    EXPECT_EQ(d.getText(IDC_ADV_TRACING), L"Start Tracing");
    // The update address leads to a port nobody listens on, so the check finds no newer version
    // and both upgrade controls stay hidden.
    EXPECT_FALSE(d.isVisible(IDC_ADV_UPGRADE_LINK));
    EXPECT_FALSE(d.isVisible(IDC_ADV_UPGRADE_TEXT));
    // Stops the test here when the service was not asked, since the next lines dereference the
    // optional.
    ASSERT_TRUE(probed_);
    EXPECT_EQ(probed_->endpoint, L"https://mail.localhost/v3/mail/send");
    EXPECT_EQ(probed_->apiKey, L"") << "the check sends no key";
    EXPECT_FALSE(d.isVisible(IDC_ADV_MAIL_STATUS));
}

TEST_F(AdvancedSettingsTest, EnableRules)
{
    // The two settings start the boxes in opposite states: 9 differs from 5, so the custom
    // time-out is ticked, while an empty null date leaves its box unticked and the picker
    // disabled.
    Dialog& d = open("httpTimeout=9\nNullDateValue=\n");
    EXPECT_FALSE(d.isChecked(IDC_ADV_NULL_DATE));
    EXPECT_FALSE(d.isEnabled(IDC_ADV_NULL_DATE_PICKER));
    d.click(IDC_ADV_NULL_DATE);
    EXPECT_TRUE(d.isEnabled(IDC_ADV_NULL_DATE_PICKER));

    EXPECT_TRUE(d.isEnabled(IDC_ADV_TIMEOUT));
    // Unticking does two things at once: it disables the box and puts 5 back in place of the
    // stored 9.
    d.click(IDC_ADV_CUSTOM_TIMEOUT);
    EXPECT_FALSE(d.isEnabled(IDC_ADV_TIMEOUT));
    EXPECT_EQ(d.getText(IDC_ADV_TIMEOUT), L"5");
    d.type(IDC_ADV_TIMEOUT, L"12"); // disabled: typing does nothing
    EXPECT_EQ(d.getText(IDC_ADV_TIMEOUT), L"5");
    // Ticked again, the box takes typing, and emptying it raises the balloon straight away,
    // without OK being pressed. An empty box counts as a value that is not greater than zero.
    d.click(IDC_ADV_CUSTOM_TIMEOUT);
    d.type(IDC_ADV_TIMEOUT, L"");
    ASSERT_TRUE(d.item(IDC_ADV_TIMEOUT)->balloon);
    EXPECT_EQ(d.item(IDC_ADV_TIMEOUT)->balloon->title, L"Invalid input");
    EXPECT_EQ(d.item(IDC_ADV_TIMEOUT)->balloon->text, L"Please provide a value greater than zero");
}

TEST_F(AdvancedSettingsTest, EverySettingRoundTripsThroughTheFile)
{
    Dialog& d = open("NotificationEmailID=ops@example.com\nIsNotifyReportFailuresEnabled=1\n"
                     "WhereCondition=(9=9)\n");
    EXPECT_TRUE(d.isChecked(IDC_ADV_NOTIFY));
    EXPECT_TRUE(d.isEnabled(IDC_ADV_NOTIFY_EMAIL));
    EXPECT_EQ(d.getText(IDC_ADV_NOTIFY_EMAIL), L"ops@example.com");

    // The file names none of the settings changed from here on, so each box click turns a default
    // round. SuppressSelectStar and IgnoreEmptyTables are on by default and are expected as 0
    // below; the others go from off to on.
    d.click(IDC_ADV_CUSTOM_TIMEOUT);
    d.type(IDC_ADV_TIMEOUT, L"17");
    d.click(IDC_ADV_IGNORE_CERT);
    d.click(IDC_ADV_SUPPRESS_STAR);
    d.click(IDC_ADV_IGNORE_EMPTY);
    d.click(IDC_ADV_FOLDER_PREFIX);
    d.click(IDC_ADV_QUERY_LOGGING);
    d.type(IDC_ADV_MAX_ROWS, L"5000000000"); // beyond 32 bits: kept whole
    d.pickDate(IDC_ADV_NULL_DATE_PICKER, DialogDate{2021, 3, 4});
    d.type(IDC_ADV_NOTIFY_EMAIL, L"bi.team@example.org");
    // Button 1 is OK and button 2, used further down, is Cancel. They end the dialog with the
    // results 1 and 0.
    d.click(1);
    ASSERT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 1);

    const CBIConfigData s = saved();
    EXPECT_EQ(s.httpTimeout, 17);
    EXPECT_TRUE(s.IshttpTimeoutChecked);
    EXPECT_EQ(s.IgnoreInvalidCert, 1);
    EXPECT_EQ(s.SuppressSelectStar, 0);
    EXPECT_EQ(s.IgnoreEmptyTables, 0);
    EXPECT_EQ(s.ShowFolderInTableName, 1);
    EXPECT_EQ(s.EnableQueryLogging, 1);
    // Masked with the one bit the query logging box stands for, so the other bits of the default
    // log level don't matter to the test.
    EXPECT_EQ(s.LogLevel & 0x1000, 0x1000u);
    // Cut to 32 bits the number would come back as 705032704, which is 5000000000 less 4294967296.
    EXPECT_EQ(s.MaxRowsFetched, 5000000000ull);
    EXPECT_EQ(s.NullDateValue, L"2021-03-04");
    EXPECT_TRUE(s.IsNotifyReportFailuresEnabled);
    EXPECT_EQ(s.NotificationEmailID, L"bi.team@example.org");
    // The time depends on the clock, so it is enough that one was written.
    EXPECT_FALSE(s.LastUpdatedTime.empty());
    const std::string file = readFile(configPath());
    EXPECT_NE(file.find("WhereCondition=(9=9)"), std::string::npos); // hand-edited keys stay
    EXPECT_EQ(file.find("MailEndpoint"), std::string::npos);         // the mail account is never written here

    // Opening again shows what was saved; Cancel writes nothing.
    Dialog& d2 = reopen();
    EXPECT_EQ(d2.getText(IDC_ADV_MAX_ROWS), L"5000000000");
    EXPECT_EQ(d2.getText(IDC_ADV_TIMEOUT), L"17");
    // An edit is made before Cancel so that there is something that could be written. Comparing
    // the whole text afterwards would also show a renewed LastUpdatedTime.
    d2.type(IDC_ADV_MAX_ROWS, L"7");
    d2.click(2);
    EXPECT_EQ(d2.result(), 0);
    EXPECT_EQ(readFile(configPath()), file);
}

TEST_F(AdvancedSettingsTest, OkRefusesZeroLimitsAndBadRecipients)
{
    Dialog& d = open("MaxRowsFetched=100\n");
    // Taken after the dialog has opened, so whatever opening does to the file is part of the
    // reference and a difference later can come from OK alone.
    const std::string before = readFile(configPath());
    d.type(IDC_ADV_MAX_ROWS, L"");
    ASSERT_TRUE(d.item(IDC_ADV_MAX_ROWS)->balloon);
    d.click(1);
    EXPECT_FALSE(d.ended());
    EXPECT_EQ(readFile(configPath()), before);

    // The row limit is made valid first; the refusal that follows can then be due to the recipient
    // and to nothing else.
    d.type(IDC_ADV_MAX_ROWS, L"10");
    d.click(IDC_ADV_NOTIFY);
    EXPECT_TRUE(d.isEnabled(IDC_ADV_NOTIFY_EMAIL));
    EXPECT_EQ(d.getText(IDC_ADV_NOTIFY_EMAIL), L""); // the hint gives way to the (empty) stored recipient
    d.type(IDC_ADV_NOTIFY_EMAIL, L"not an address");
    d.click(1);
    EXPECT_FALSE(d.ended());
    ASSERT_TRUE(d.item(IDC_ADV_NOTIFY_EMAIL)->balloon);
    EXPECT_EQ(d.item(IDC_ADV_NOTIFY_EMAIL)->balloon->text, L"Please provide a valid email address");
    EXPECT_EQ(readFile(configPath()), before);

    // Checked with an empty box: saved with notifications off.
    d.type(IDC_ADV_NOTIFY_EMAIL, L"");
    d.click(IDC_ADV_NULL_DATE); // unchecking stores an empty null date
    d.click(1);
    ASSERT_TRUE(d.ended());
    const CBIConfigData s = saved();
    EXPECT_FALSE(s.IsNotifyReportFailuresEnabled);
    EXPECT_EQ(s.MaxRowsFetched, 10u);
    EXPECT_EQ(s.NullDateValue, L"");
}

// An OK whose save fails says so and leaves the dialog open; the settings
// keep their values.
TEST_F(AdvancedSettingsTest, OkThatCannotSaveSaysSoAndStaysOpen)
{
    Dialog& d = open("MaxRowsFetched=100\n");
    // A folder where the file was: not writable as a file, even by root.
    std::filesystem::remove(configPath());
    // The folder appears after the dialog has read its settings, so opening succeeds and the save
    // is the step that fails.
    std::filesystem::create_directory(configPath());
    d.type(IDC_ADV_MAX_ROWS, L"10");
    d.click(1);
    EXPECT_FALSE(d.ended());
    ASSERT_EQ(shell_.boxes.size(), 1u);
    // The path stands in the text twice: once as the file that could not be written and once
    // inside the reason.
    EXPECT_EQ(shell_.boxes[0].text, L"The settings file " + utf8ToWide(configPath()) + L" could not be written: " +
                                        utf8ToWide(configPath()) +
                                        L" is not a file that can be read.\nNothing was saved.");
    EXPECT_EQ(shell_.boxes[0].caption, L"Advanced Settings");
    // Still 100 and not the 10 that was typed: the settings in memory take over the dialog's
    // values when the save succeeds, not before.
    EXPECT_EQ(config_.getSettings().MaxRowsFetched, 100u);
    // Removes the empty folder, so that later tests in this process can write their settings file
    // at the same path.
    std::filesystem::remove(configPath());
}

// OK saves what was changed in the dialog into the file as it is then: a
// setting another program saved while the dialog was open stays.
TEST_F(AdvancedSettingsTest, OkKeepsASettingSavedMeanwhile)
{
    Dialog& d = open("MaxRowsFetched=100\nIgnoreEmptyTables=1\n");
    std::string text = readFile(configPath());
    // 18 is the length of "MaxRowsFetched=100". The dialog's box goes on showing 100 after this
    // change on disk.
    text.replace(text.find("MaxRowsFetched=100"), 18, "MaxRowsFetched=250");
    writeFile(configPath(), text);
    // This is the one edit in the dialog. OK has to write it and leave the row limit alone,
    // although the box and the file now disagree: 250 is kept, in the file and then in config_ as
    // well.
    d.click(IDC_ADV_IGNORE_EMPTY);
    d.click(1);
    ASSERT_TRUE(d.ended());
    const CBIConfigData s = saved();
    EXPECT_EQ(s.MaxRowsFetched, 250u);
    EXPECT_EQ(s.IgnoreEmptyTables, 0);
    EXPECT_EQ(config_.getSettings().MaxRowsFetched, 250u);
}

// A value that OK refuses stays out of the settings: Start and End Tracing,
// which save the settings, write the values the file had.
TEST_F(AdvancedSettingsTest, RefusedValuesNeverReachTheFileThroughTracing)
{
    Dialog& d = open("MaxRowsFetched=100\nhttpTimeout=7\nNullDateValue=2020-01-02\nSuppressSelectStar=1\n");
    const struct {
        int id;
        const wchar_t* text;
    } refused[] = {{IDC_ADV_MAX_ROWS, L"0"}, {IDC_ADV_TIMEOUT, L"0"}};
    // Each round makes one field invalid next to a valid change. A refused OK must take over
    // neither, so an implementation that copied fields one after another until it met the bad one
    // would fail here.
    for (const auto& r : refused) {
        d.type(r.id, r.text);
        // Clicked once in each of the two rounds, so the box ends as it started, at 1.
        d.click(IDC_ADV_SUPPRESS_STAR); // a value that is fine on its own
        d.click(1);
        EXPECT_FALSE(d.ended());
        EXPECT_EQ(config_.getSettings().MaxRowsFetched, 100u) << "refused: nothing taken over";
        EXPECT_EQ(config_.getSettings().httpTimeout, 7);
        // Makes the field valid again, so that the next round is refused for its own field. The 5
        // stays in the dialog as an unsaved edit, and the tracing part below expects the file's
        // 100 and 7 in spite of it.
        d.type(r.id, L"5");
    }
    d.enterDate(IDC_ADV_NULL_DATE_PICKER, L"2020-11-3x");
    d.type(IDC_ADV_MAX_ROWS, L"0");
    d.click(1);
    EXPECT_FALSE(d.ended());
    // Starting and ending the trace both save the settings. The flag is true after the first click
    // and false after the second; the values the dialog still shows must not travel along.
    for (int click = 0; click < 2; ++click) { // Start, then End Tracing
        d.click(IDC_ADV_TRACING);
        const CBIConfigData s = saved();
        EXPECT_EQ(s.MaxRowsFetched, 100u) << click;
        EXPECT_EQ(s.httpTimeout, 7) << click;
        EXPECT_EQ(s.SuppressSelectStar, 1) << click;
        EXPECT_EQ(s.NullDateValue, L"2020-01-02") << click;
        EXPECT_EQ(s.IsTracingStarted, click == 0) << click;
    }
}

// The null date is read as typed, when the person leaves the box or presses
// OK; text that is not a date is refused with a balloon and left in the box.
TEST_F(AdvancedSettingsTest, NullDateKeepsWhatWasTyped)
{
    Dialog& d = open("NullDateValue=2020-01-02\n");
    EXPECT_EQ(d.getText(IDC_ADV_NULL_DATE_PICKER), L"2020-01-02");
    const std::wstring wrongFormat = L"Please provide the date in the following format: YYYY-MM-DD";
    // A day the calendar lacks is said to be one, not a wrong format.
    const std::pair<const wchar_t*, std::wstring> cases[] = {
        {L"2020-11-3x", wrongFormat},
        {L"20-11-30", wrongFormat},
        {L"2020/11/30", wrongFormat},
        {L"", wrongFormat},
        {L"2021-02-29", L"There is no such day as 2021-02-29. Please provide a date of the calendar as YYYY-MM-DD"},
        {L"2023-02-30", L"There is no such day as 2023-02-30. Please provide a date of the calendar as YYYY-MM-DD"},
        {L"2023-13-01", L"There is no such day as 2023-13-01. Please provide a date of the calendar as YYYY-MM-DD"},
    };
    // The first four texts fail on their shape, among them a year of two digits and slashes in
    // place of dashes. The last three have the right shape but name no day: 2021 and 2023 are not
    // leap years, and there is no month 13. One dialog serves all seven, since a refused OK leaves
    // it open.
    for (const auto& [bad, message] : cases) {
        // Entering a date includes leaving the box, which is when the first check runs; the
        // balloon is therefore expected before OK is pressed.
        d.enterDate(IDC_ADV_NULL_DATE_PICKER, bad);
        ASSERT_TRUE(d.item(IDC_ADV_NULL_DATE_PICKER)->balloon) << wideToUtf8(bad);
        EXPECT_EQ(d.item(IDC_ADV_NULL_DATE_PICKER)->balloon->text, message);
        EXPECT_EQ(d.getText(IDC_ADV_NULL_DATE_PICKER), bad) << "kept as typed";
        d.click(1);
        EXPECT_FALSE(d.ended()) << wideToUtf8(bad);
        EXPECT_EQ(saved().NullDateValue, L"2020-01-02");
    }
    d.enterDate(IDC_ADV_NULL_DATE_PICKER, L"2020-11-30");
    // A date that can be read takes away the balloon left by the last bad one.
    EXPECT_FALSE(d.item(IDC_ADV_NULL_DATE_PICKER)->balloon);
    d.click(1);
    ASSERT_TRUE(d.ended());
    EXPECT_EQ(saved().NullDateValue, L"2020-11-30");

    // A box that is switched off is not checked.
    Dialog& again = reopen();
    again.click(IDC_ADV_NULL_DATE);
    again.enterDate(IDC_ADV_NULL_DATE_PICKER, L"nonsense"); // disabled: ignored
    again.click(1);
    ASSERT_TRUE(again.ended());
    EXPECT_EQ(saved().NullDateValue, L"");
}

// The mail check asks about the service the driver would post to, with the
// account's CA file; an account the driver cannot use is said in the dialog
// and nothing is asked.
TEST_F(AdvancedSettingsTest, NotificationsNeedAServerAndTheMailService)
{
    const std::wstring file = CBIConfig::mailAccountFilePath();
    const std::wstring noAccount = L"No mail account is set up, so no failure notification can be sent: the driver "
                                   L"takes MailEndpoint and MailApiKey from " +
                                   file + L".";
    const std::wstring notHttps = L"The MailEndpoint of " + file +
                                  L" is not an https address: the driver sends the mail service's key over https "
                                  L"only, so no failure notification can be sent.";
    const std::string https = "MailEndpoint=https://mail.localhost/v3/mail/send\nMailApiKey=k\n";
    struct Case {
        bool server, reachable;
        std::string account;
        bool enabled;
        const wchar_t* probed; // the endpoint asked about, or none
        std::wstring status;   // what the dialog says about the account
        const char* caFile;
    };
    // The first three rows share a good account and show that both a server installation and a
    // reachable service are needed; the service is asked even where the installation is no server.
    // The rows with an unusable account ask nothing and explain themselves, and the last one shows
    // that this explanation appears without a server too.
    const Case cases[] = {
        {false, true, https, false, L"https://mail.localhost/v3/mail/send", L"", ""},
        {true, false, https, false, L"https://mail.localhost/v3/mail/send", L"", ""},
        {true, true, https, true, L"https://mail.localhost/v3/mail/send", L"", ""},
        {true, true, "MailEndpoint=https://mail.localhost:8443/send\nMailApiKey=k\nMailCAFile=/etc/mail/ca.pem\n", true,
         L"https://mail.localhost:8443/send", L"", "/etc/mail/ca.pem"},
        {true, true, "MailEndpoint=http://mail.localhost/v3/mail/send\nMailApiKey=k\n", false, nullptr, notHttps, ""},
        {true, true, "MailEndpoint=mail.localhost/v3/mail/send\nMailApiKey=k\n", false, nullptr, notHttps, ""},
        {true, true, "MailEndpoint=https://mail.localhost/v3/mail/send\n", false, nullptr, noAccount, ""},
        {true, true, "", false, nullptr, noAccount, ""},
        {false, false, "", false, nullptr, noAccount, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.server) + std::to_string(c.reachable) + " " + c.account);
        mailAccount_ = c.account;
        // The file asks for notifications but stores no recipient, so the box starts unticked in
        // every row, even where it is enabled.
        Dialog& d = open("NotificationEmailID=\nIsNotifyReportFailuresEnabled=1\n", c.server, c.reachable);
        EXPECT_EQ(d.isEnabled(IDC_ADV_NOTIFY), c.enabled);
        EXPECT_FALSE(d.isChecked(IDC_ADV_NOTIFY)); // no recipient stored
        EXPECT_FALSE(d.isEnabled(IDC_ADV_NOTIFY_EMAIL));
        if (c.enabled) {
            EXPECT_EQ(d.getText(IDC_ADV_NOTIFY_EMAIL), AdvancedSettingsDialog::kEmailHint);
        }
        // Compares whether a question was asked with whether one was expected, and stops before
        // the endpoint, CA file and key of a missing question are read.
        ASSERT_EQ(probed_.has_value(), c.probed != nullptr);
        if (probed_) {
            EXPECT_EQ(probed_->endpoint, c.probed);
            EXPECT_EQ(probed_->tls.caFile, c.caFile);
            EXPECT_EQ(probed_->apiKey, L"");
        }
        EXPECT_EQ(d.isVisible(IDC_ADV_MAIL_STATUS), !c.status.empty());
        if (!c.status.empty()) {
            EXPECT_EQ(d.getText(IDC_ADV_MAIL_STATUS), c.status);
        }
        // OK stores notifications as off although the file said 1, because the box was unticked
        // when it was pressed.
        d.click(1);
        ASSERT_TRUE(d.ended());
        EXPECT_FALSE(saved().IsNotifyReportFailuresEnabled);
    }
}

TEST_F(AdvancedSettingsTest, InvalidStoredNullDateIsReset)
{
    // The shape is right but February has no 30th day. The dialog reports this while it opens,
    // shows 1900-12-31 in its place, and OK then stores that date.
    Dialog& d = open("NullDateValue=2021-02-30\n");
    ASSERT_EQ(shell_.boxes.size(), 1u);
    EXPECT_EQ(shell_.boxes[0].text, L"Invalid Null Date value in config file. \nResetting to default value");
    EXPECT_EQ(shell_.boxes[0].caption, L"Load Config information");
    EXPECT_EQ(d.getDate(IDC_ADV_NULL_DATE_PICKER), (DialogDate{1900, 12, 31}));
    EXPECT_NE(logText().find("AdvancedDlg: Exception: Invalid Date time [2021-02-30]"), std::string::npos);
    d.click(1);
    EXPECT_EQ(saved().NullDateValue, L"1900-12-31");
}

TEST(EmailValidation, Pattern)
{
    struct Case {
        const wchar_t* text;
        bool valid;
    };
    // Capitals, a plus sign, an apostrophe and several domain levels are accepted. A digit in the
    // last domain part, a missing last part, a missing name, a blank and an empty text are
    // refused.
    const Case cases[] = {
        {L"ops@example.com", true},
        {L"First.Last+bi@Sub.Example.ORG", true},
        {L"o'brien@example.co.uk", true},
        {L"ops@example.c0", false},
        {L"ops@example", false},
        {L"@example.com", false},
        {L"ops example@example.com", false},
        {L"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ksvalidateEmailAddressRegex(c.text), c.valid) << wideToUtf8Lenient(c.text);
}

TEST_F(AdvancedSettingsTest, LinksOpenThroughTheShell)
{
    Dialog& d = open("");
    d.activateLink(IDC_ADV_OPEN_LOGS);
    ASSERT_EQ(shell_.folders.size(), 1u);
    EXPECT_EQ(shell_.folders[0], dataDir() + "/logs");
    d.activateLink(IDC_ADV_HELP);
    ASSERT_EQ(shell_.urls.size(), 1u);
    EXPECT_EQ(shell_.urls[0], AdvancedSettingsDialog::kSupportPage);
    // The link is hidden as long as no newer version is known, so the test shows it by hand to be
    // able to follow it. The count of opened addresses stays at the one from the help link.
    d.show(IDC_ADV_UPGRADE_LINK, true);
    d.activateLink(IDC_ADV_UPGRADE_LINK); // no address found: nothing opened
    EXPECT_EQ(shell_.urls.size(), 1u);
}

TEST(AdvancedSettingsLaunch, NothingIsShownWithoutAPresenter)
{
    CBIConfig config;
    config.setDefaults(cbiConfigSettingsTable);
    // A precondition: with a presenter left over from elsewhere the launch would show a dialog and
    // the expected -1 would mean nothing.
    ASSERT_EQ(ksplatform::dialogPresenter(), nullptr);
    EXPECT_EQ(launchAdvancedConfigDialog(config), -1);
    EXPECT_NE(logText().find("LaunchAdvancedConfigDialog->Error [-1] "), std::string::npos);
}

// A link or a folder that cannot be shown on this machine (no desktop
// session; no opener on the desktop) is said, naming the address or the
// folder and why; nothing fails silently.
TEST(AdvancedSettingsShellCalls, WhatCannotBeOpenedIsSaidNamingItAndWhy)
{
    RecordingShell shell;
    // Lets the recorded calls go on to the real shell functions, whose failure messages are what
    // this test is about.
    shell.desktop = true;
    writeFile(configPath(), noUpdateCheck());
    AdvancedDialogHost host;
    Dialog& d = host.open();
    // Both workers have to be finished before the environment is changed below, because setenv is
    // not safe while another thread may be reading the environment.
    ASSERT_TRUE(d.waitWorker(host.procedure->updateCheckWorker(), std::chrono::seconds(30)));
    ASSERT_TRUE(d.waitWorker(host.procedure->mailCheckWorker(), std::chrono::seconds(30)));
    const std::string logs = dataDir() + "/logs";
    // A PATH of one empty folder: no xdg-open to find.
    std::string noOpener = std::filesystem::temp_directory_path().string() + "/qv_no_opener_XXXXXX";
    // mkdtemp replaces the six X in place, so noOpener holds the real folder name from here on.
    // The table below copies it and has to come after this call.
    ASSERT_NE(::mkdtemp(noOpener.data()), nullptr);
    struct Row {
        const char* display; // null: no desktop session
        std::string path;
        std::string why;
    };
    // The old values are copied into strings, since the pointers getenv returns may not survive
    // setenv. Further down, display and wayland serve as marks of whether the variable existed.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const std::string savedWayland = wayland ? wayland : "";
    // The first row has a normal PATH but no display, so it fails on the missing session. The
    // second names a display and gets past that test, then fails because its PATH has no xdg-open.
    const Row rows[] = {
        {nullptr, savedPath, "there is no desktop session here (DISPLAY and WAYLAND_DISPLAY are not set)"},
        {":99", noOpener, "xdg-open could not be started: " + std::string(std::strerror(ENOENT))},
    };
    ::unsetenv("WAYLAND_DISPLAY");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.display)
            ::setenv("DISPLAY", row.display, 1);
        else
            ::unsetenv("DISPLAY");
        ::setenv("PATH", row.path.c_str(), 1);
        // Cleared per row so that box 0 belongs to the help link and box 1 to the log folder, in
        // the order they are followed below.
        shell.boxes.clear();
        d.activateLink(IDC_ADV_HELP);
        d.activateLink(IDC_ADV_OPEN_LOGS);
        ASSERT_EQ(shell.boxes.size(), 2u);
        EXPECT_EQ(wideToUtf8(shell.boxes[0].text), "Unable to open https://www.kestrova.com/support: " + row.why + ".");
        EXPECT_EQ(wideToUtf8(shell.boxes[1].text), "Unable to show " + logs + " in the file manager: " + row.why + ".");
        for (const RecordedBox& box : shell.boxes)
            EXPECT_EQ(box.flags & ksplatform::MB_ICONERROR, ksplatform::MB_ICONERROR);
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    // A variable that was not set is unset again; writing back the empty copy would leave it
    // defined but empty.
    if (display)
        ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    if (wayland)
        ::setenv("WAYLAND_DISPLAY", savedWayland.c_str(), 1);
    std::filesystem::remove_all(noOpener);
}

} // namespace
