/*
 * Edits the driver-wide settings held in a CBIConfig through a modal dialog.
 * launchAdvancedConfigDialog first makes sure the user may write the settings file, then builds
 * the procedure and runs the dialog over it. onInit copies the settings into the controls and
 * starts the mail-service and update checks as workers; the mail check's answer reaches the
 * controls through a posted callback. Start/End Tracing acts at once, without waiting for OK. onOk
 * reads the controls into a copy, refuses bad values with a balloon, puts the copy in place of the
 * live settings just before saving, and restores the old ones if the save fails.
 */
#include "configui/AdvancedSettingsDialog.h"

#include "configui/ControlHelpers.h"
#include "configui/DriverSettings.h"
#include "configui/LogBundle.h"
#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/FileHelpers.h"
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <chrono>
#include <climits>
#include <ctime>

namespace configui
{

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogDate;
using ksplatform::DialogNotify;
using ksplatform::DialogTemplate;

namespace
{

// The most characters onOk takes from the recipient box.
constexpr size_t kEmailMaxChars = 256;
// OK and Cancel are not in the header's id list; onCommand tells the two buttons apart by these
// values.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kLogoResource = 103;
// The two labels double as the tracing button's state: toggleTracing reads the label back and
// compares it with them, so a button text set from anything else would make the button do nothing.
const wchar_t* const kStartTracing = L"Start Tracing";
const wchar_t* const kEndTracing = L"End Tracing";
const wchar_t* const kInvalidDateText = L"Please provide the date in the following format: YYYY-MM-DD";

// What is wrong with a date the person typed: the format, or (for text written
// as year-month-day) a day the calendar does not have, such as 2023-02-30.
std::wstring dateProblem(const std::wstring& typed)
{
    // Judges only the shape, and the caller must already know that the text is not a date.
    // "30/02/2023" fails the shape and gets the format message; "2023-13-01" has the shape, so the
    // calendar is blamed. regex_match needs the whole text to fit, so trailing words count as a
    // wrong format too.
    static const boost::wregex shape(L"[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}");
    if (!boost::regex_match(typed, shape))
        return kInvalidDateText;
    return L"There is no such day as " + typed + L". Please provide a date of the calendar as YYYY-MM-DD";
}

// Empty for text that is no calendar date. Boost reports a bad format or an impossible day by
// throwing, so every exception is turned into an empty result here and callers need no try of
// their own.
std::optional<DialogDate> parseDate(const std::wstring& text)
{
    try {
        const boost::gregorian::date d = boost::gregorian::from_simple_string(wideToUtf8Lenient(text));
        // Boost's special values (not-a-date, the infinities) have no year, month or day to hand
        // on.
        if (d.is_special())
            return std::nullopt;
        return DialogDate{d.year(), d.month(), d.day()};
    } catch (...) {
        return std::nullopt;
    }
}

std::wstring formatDate(const DialogDate& date)
{
    // Pads with zeros, so 7 March 2024 becomes 2024-03-07. onInit reads the stored text back
    // through parseDate, so both must keep to the year-month-day order.
    return utf8ToWideLenient((boost::format("%1$04d-%2$02d-%3$02d") % date.year % date.month % date.day).str());
}

DialogDate today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and leaves as
    // 2024 and 3.
    return DialogDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Why failure notifications cannot be sent whatever the service answers:
// no account, or an endpoint the driver never sends the key to. Empty when
// the account can be used.
std::wstring mailAccountProblem(const CBIConfig& config)
{
    const std::wstring file = CBIConfig::mailAccountFilePath();
    // The missing account is looked for first, so the endpoint is judged only when there is an
    // account to use it.
    if (!config.mailConfigured())
        return L"No mail account is set up, so no failure notification can be sent: the driver takes MailEndpoint "
               L"and MailApiKey from " +
               file + L".";
    const std::string refusal = mailEndpointRefusal(config.mailEndpoint());
    if (refusal.empty())
        return std::wstring();
    KSLOG(TL_WARN, L"AdvancedDlg: failure notifications cannot be sent: %hs", refusal);
    return L"The MailEndpoint of " + file +
           L" is not an https address: the driver sends the mail service's key over https only, so no failure "
           L"notification can be sent.";
}

// The id -1 marks the group frames and fixed labels that no handler addresses; a control that code
// must reach needs an id of its own. The upgrade text and link start hidden, and onInit hides them
// again before the update check is started with their ids.
const DialogTemplate kTemplate{
    IDD_ADVANCED_SETTINGS,
    L"Quorvane: Advanced settings",
    287,
    364,
    {
        {IDC_ADV_UPGRADE_TEXT, ControlKind::Label, L"A new version of Quorvane is available...", 0, 0, 180, 11,
         ksplatform::CS_RIGHT | ksplatform::CS_HIDDEN},
        {IDC_ADV_UPGRADE_LINK, ControlKind::Link, L"   <a>Upgrade Now!</a>", 179, 0, 108, 11, ksplatform::CS_HIDDEN},
        {IDC_ADV_LOGO, ControlKind::Picture, L"", 12, 18, 15, 13},
        {IDC_ADV_WELCOME, ControlKind::Label, L"Welcome to Quorvane ", 96, 19, 120, 8, ksplatform::CS_BOLD},
        {IDC_ADV_VERSION, ControlKind::Label, L"", 220, 20, 56, 8},
        {IDC_ADV_EDITION, ControlKind::Label, L"Server Edition", 96, 31, 46, 8},
        {IDC_ADV_HELP, ControlKind::Link, L"<a>Help ?</a>", 13, 44, 60, 14},
        {-1, ControlKind::Group, L"Network options", 7, 64, 270, 42},
        {IDC_ADV_CUSTOM_TIMEOUT, ControlKind::CheckBox, L"Use custom http timeout", 14, 74, 90, 10},
        {IDC_ADV_TIMEOUT, ControlKind::Edit, L"", 112, 72, 25, 14, ksplatform::CS_DIGITS},
        {-1, ControlKind::Label, L"minutes", 142, 75, 26, 8},
        {IDC_ADV_IGNORE_CERT, ControlKind::CheckBox, L"Ignore invalid certificate error when connecting to BI server",
         14, 90, 202, 10},
        {-1, ControlKind::Group, L"Connector options", 7, 111, 270, 123},
        {IDC_ADV_SUPPRESS_STAR, ControlKind::CheckBox, L"Suppress query - select  *", 14, 122, 206, 10},
        {IDC_ADV_IGNORE_EMPTY, ControlKind::CheckBox, L"Ignore tables with no columns", 14, 137, 111, 10},
        {IDC_ADV_FOLDER_PREFIX, ControlKind::CheckBox, L"Prefix folder name to table name", 14, 153, 121, 10},
        {IDC_ADV_NULL_DATE, ControlKind::CheckBox, L"Enable Null date value (for PowerBI)", 13, 169, 131, 10},
        {IDC_ADV_NULL_DATE_PICKER, ControlKind::DatePicker, L"", 189, 167, 80, 12},
        // Disabled until the mail-service check has answered.
        {IDC_ADV_NOTIFY, ControlKind::CheckBox, L"Send Notifications on Report Failures (For Server)", 13, 184, 175, 10,
         ksplatform::CS_DISABLED},
        {IDC_ADV_NOTIFY_EMAIL, ControlKind::Edit, L"", 189, 183, 80, 14, ksplatform::CS_DISABLED},
        // Shown when the mail account rules the notifications out.
        {IDC_ADV_MAIL_STATUS, ControlKind::Label, L"", 13, 199, 256, 30, ksplatform::CS_HIDDEN},
        {-1, ControlKind::Group, L"Query limits", 7, 240, 270, 32},
        {-1, ControlKind::Label, L"Maximum number of rows per fetch", 14, 252, 125, 10},
        {IDC_ADV_MAX_ROWS, ControlKind::Edit, L"", 149, 250, 66, 14, ksplatform::CS_DIGITS},
        {-1, ControlKind::Group, L"Tracing", 7, 278, 270, 51},
        {IDC_ADV_QUERY_LOGGING, ControlKind::CheckBox, L"Enable Query logging", 14, 289, 84, 10},
        {IDC_ADV_TRACING, ControlKind::PushButton, kStartTracing, 13, 305, 54, 14},
        {IDC_ADV_OPEN_LOGS, ControlKind::Link, L"<a>Open Log Folder</a>", 94, 309, 60, 14},
        {kIdOk, ControlKind::PushButton, L"OK", 91, 335, 50, 14, ksplatform::CS_DEFAULT},
        {kIdCancel, ControlKind::PushButton, L"Cancel", 147, 335, 50, 14},
    },
};

} // namespace

bool ksvalidateEmailAddressRegex(const std::wstring& text)
{
    try {
        static const boost::wregex pattern(LR"(^[\w+.#!$'|%&*=?`{}~^()<>;:,\/-]+@([\w-]+\.)+.+[a-zA-Z]$)",
                                           boost::regex::perl | boost::regex::icase);
        return boost::regex_search(text, pattern);
    } catch (const std::exception& e) {
        // The address cannot be judged: it is not accepted.
        KSLOG(TL_ERROR, L"ksvalidateEmailAddressRegex : %hs", e.what());
        return false;
    }
}

// Keeps a reference to config, which must outlive this object. Services the caller left empty get
// their defaults here, so the later code calls them without testing. Both functions are run by
// workers, so a replacement must not touch the dialog's controls or rely on running in its thread.
AdvancedSettingsDialog::AdvancedSettingsDialog(CBIConfig& config, AdvancedSettingsServices services)
    : config_(config), services_(std::move(services))
{
    if (!services_.isServer)
        services_.isServer = [] { return isWindowsServer(); };
    if (!services_.mailServiceReachable)
        services_.mailServiceReachable = [](const MailPostSettings& mail, const std::atomic<bool>* cancel) {
            return isMailServiceReachable(mail, cancel);
        };
}

const DialogTemplate& AdvancedSettingsDialog::dialogTemplate()
{
    return kTemplate;
}

// The order matters: the controls are filled before applyEnableRule reads the check boxes, and the
// workers start last, once appType_ and the controls they depend on are set.
void AdvancedSettingsDialog::onInit(Dialog& dialog)
{
    appType_ = L"Default";
    dialog.show(IDC_ADV_EDITION, true);
    dialog.setText(IDC_ADV_VERSION, L"v" + getAppConstants().version());
    dialog.show(IDC_ADV_UPGRADE_LINK, false);
    dialog.show(IDC_ADV_UPGRADE_TEXT, false);

    applyLogSettings(config_);
    CBIConfigData& s = config_.getSettings();

    dialog.setUnsigned(IDC_ADV_TIMEOUT, static_cast<uint32_t>(s.httpTimeout));
    // Any time-out other than 5 ticks the box even when the stored flag is off. With the box
    // clear, applyEnableRule below would write 5 over the value, so a stored 30 would be lost just
    // by opening the dialog and pressing OK.
    dialog.setChecked(IDC_ADV_CUSTOM_TIMEOUT, s.httpTimeout != 5 || s.IshttpTimeoutChecked);
    dialog.setChecked(IDC_ADV_IGNORE_CERT, s.IgnoreInvalidCert != 0);
    dialog.setChecked(IDC_ADV_SUPPRESS_STAR, s.SuppressSelectStar != 0);
    dialog.setChecked(IDC_ADV_IGNORE_EMPTY, s.IgnoreEmptyTables != 0);
    dialog.setChecked(IDC_ADV_FOLDER_PREFIX, s.ShowFolderInTableName != 0);
    dialog.setChecked(IDC_ADV_QUERY_LOGGING, s.EnableQueryLogging != 0);
    // The whole 64-bit limit is shown and saved.
    dialog.setUnsigned(IDC_ADV_MAX_ROWS, s.MaxRowsFetched);

    dialog.setChecked(IDC_ADV_NULL_DATE, !s.NullDateValue.empty());
    // The picker needs a date even when none is stored; today stands there until the person ticks
    // the box or a stored date replaces it.
    dialog.setDate(IDC_ADV_NULL_DATE_PICKER, today());
    if (!s.NullDateValue.empty()) {
        if (auto date = parseDate(s.NullDateValue)) {
            dialog.setDate(IDC_ADV_NULL_DATE_PICKER, *date);
        } else {
            dialog.shell().messageBox(dialog.parent(),
                                      L"Invalid Null Date value in config file. \nResetting to default value",
                                      L"Load Config information", ksplatform::MB_OK | ksplatform::MB_ICONINFORMATION);
            KSLOG(TL_ERROR, L"AdvancedDlg: Exception: Invalid Date time [%ws]", s.NullDateValue);
            // s refers to the live settings, so this reset takes effect at once, not on OK: Cancel
            // does not bring the unreadable text back.
            s.NullDateValue = L"1900-12-31";
            dialog.setDate(IDC_ADV_NULL_DATE_PICKER, DialogDate{1900, 12, 31});
        }
    }
    applyEnableRule(dialog);
    dialog.setText(IDC_ADV_TRACING, s.IsTracingStarted ? kEndTracing : kStartTracing);
    loadPngImage(dialog, IDC_ADV_LOGO, kLogoResource);

    startMailServiceCheck(dialog);
    startUpdateCheck(dialog);
}

// Makes the picker and the time-out box follow their check boxes. Run at opening and after each
// click on either box; clearing the custom time-out puts the default 5 back, so onOk reads a valid
// number from the disabled box.
void AdvancedSettingsDialog::applyEnableRule(Dialog& dialog)
{
    dialog.enable(IDC_ADV_NULL_DATE_PICKER, dialog.isChecked(IDC_ADV_NULL_DATE));
    const bool custom = dialog.isChecked(IDC_ADV_CUSTOM_TIMEOUT);
    dialog.enable(IDC_ADV_TIMEOUT, custom);
    if (!custom)
        dialog.setUnsigned(IDC_ADV_TIMEOUT, 5);
}

void AdvancedSettingsDialog::startMailServiceCheck(Dialog& dialog)
{
    // The service the driver would post to, with the post's TLS; the check
    // sends no key.
    MailPostSettings mail = config_.mailPostSettings();
    mail.apiKey.clear();
    // Worked out before the worker starts, since it reads the settings. The same text serves
    // twice: it is shown in the status label, and when not empty it keeps the worker from
    // contacting the service.
    const std::wstring problem = mailAccountProblem(config_);
    dialog.setText(IDC_ADV_MAIL_STATUS, problem);
    dialog.show(IDC_ADV_MAIL_STATUS, !problem.empty());
    // The worker gets copies: it never reads the settings or the controls.
    const std::wstring recipient = config_.getSettings().NotificationEmailID;
    const bool enabled = config_.getSettings().IsNotifyReportFailuresEnabled;
    auto reachable = services_.mailServiceReachable;
    auto isServer = services_.isServer;
    // The lambda uses only local copies, so [=] does not capture this. Use of a member such as
    // config_ here would bring in the object itself and let the worker read settings the dialog
    // may be changing.
    mailWorker_ = dialog.startWorker([=](const ksplatform::WorkerContext& context) {
        const bool answered = problem.empty() && reachable(mail, context.cancelFlag());
        // The machine is asked about only after the service has answered; the notification
        // controls need both.
        const bool server = answered && isServer();
        if (answered)
            KSLOG(TL_INFO, server ? L"Windows OS Info : Server" : L"Windows OS Info : Desktop");
        // The cancel flag also ends the reachability check early, so a false answer may only mean
        // that the dialog is closing; nothing is posted then.
        if (context.cancelled())
            return;
        context.post([=](Dialog& d) {
            if (server) {
                d.setText(IDC_ADV_NOTIFY_EMAIL, recipient.empty() ? std::wstring(kEmailHint) : recipient);
                d.enable(IDC_ADV_NOTIFY, true);
                // Ticked only with an address and the stored flag both present; with no address
                // the box shows the hint and stays unticked. The address box is then enabled from
                // the tick just set, so this line must come before the next.
                d.setChecked(IDC_ADV_NOTIFY, !recipient.empty() && enabled);
                d.enable(IDC_ADV_NOTIFY_EMAIL, d.isChecked(IDC_ADV_NOTIFY));
            } else {
                d.enable(IDC_ADV_NOTIFY_EMAIL, false);
                d.enable(IDC_ADV_NOTIFY, false);
                d.setChecked(IDC_ADV_NOTIFY, false);
            }
        });
    });
}

void AdvancedSettingsDialog::startUpdateCheck(Dialog& dialog)
{
    UpdateCheckOptions options;
    options.address = config_.getSettings().UpdateCheckUrl;
    options.tls = services_.updateTls;
    // Copied, like the options and isServer, so that the fetch does not read this object's
    // members. The last callback does capture this, to keep the address for the upgrade link, so
    // the procedure must still exist when it runs.
    const std::wstring appType = appType_;
    auto isServer = services_.isServer;
    // This dialog fetches only while the version values are empty.
    updateWorker_ = startDialogUpdateCheck(
        dialog,
        [options, appType, isServer](const std::atomic<bool>* cancel) {
            return runUpdateCheck(options, appType, false, isServer, cancel);
        },
        IDC_ADV_UPGRADE_LINK, IDC_ADV_UPGRADE_TEXT, [this](const std::wstring& address) { upgradeAddress_ = address; });
}

void AdvancedSettingsDialog::onCommand(Dialog& dialog, int id, DialogNotify code)
{
    switch (id) {
    case IDC_ADV_CUSTOM_TIMEOUT:
    case IDC_ADV_NULL_DATE:
        if (code == DialogNotify::Clicked)
            applyEnableRule(dialog);
        break;
    case IDC_ADV_TIMEOUT:
    case IDC_ADV_MAX_ROWS:
        // Only a warning while typing: the value stays in the box, and onOk makes the same test
        // again before anything is saved.
        if (code == DialogNotify::Changed && dialog.getUnsigned(id) == 0)
            showErrorBalloon({&dialog, id, L"Please provide a value greater than zero", L"Invalid input"});
        break;
    case IDC_ADV_NOTIFY:
        if (code == DialogNotify::Clicked) {
            const bool checked = dialog.isChecked(IDC_ADV_NOTIFY);
            dialog.enable(IDC_ADV_NOTIFY_EMAIL, checked);
            const std::wstring& recipient = config_.getSettings().NotificationEmailID;
            // Ticking shows the saved address, or empties the box if there is none, so that the
            // hint is not left to be read as an address. Unticking brings the saved address or the
            // hint back. Either way, text typed but not yet saved is replaced.
            dialog.setText(IDC_ADV_NOTIFY_EMAIL, !checked && recipient.empty() ? std::wstring(kEmailHint) : recipient);
        }
        break;
    case IDC_ADV_TRACING:
        if (code == DialogNotify::Clicked)
            toggleTracing(dialog);
        break;
    case kIdOk:
        onOk(dialog);
        break;
    case kIdCancel:
        // Result 0. Values still only in the controls are dropped, while tracing started or ended
        // in the meantime is not undone.
        dialog.end(0);
        break;
    default:
        break;
    }
}

void AdvancedSettingsDialog::onNotify(Dialog& dialog, int id, DialogNotify code)
{
    if (id == IDC_ADV_NULL_DATE_PICKER && code == DialogNotify::DateChange) {
        // Checked when the person leaves the box; the text stays as typed.
        if (dialog.isEnabled(id) && !dialog.getDate(id))
            showErrorBalloon({&dialog, id, dateProblem(dialog.getText(id)), L"Invalid input"});
        return;
    }
    if (code != DialogNotify::LinkClick)
        return;
    switch (id) {
    case IDC_ADV_OPEN_LOGS:
        showLogFolder(&dialog, std::wstring());
        break;
    case IDC_ADV_UPGRADE_LINK: {
        const std::string address = wideToUtf8Lenient(upgradeAddress_);
        if (!ksplatform::isHttpsAddress(address))
            KSLOG(TL_WARN, L"Upgrade address refused (https only): [%ws]", upgradeAddress_);
        openAddress(dialog, address); // a refused address is said there
        break;
    }
    case IDC_ADV_HELP:
        openAddress(dialog, kSupportPage);
        break;
    default:
        break;
    }
}

void AdvancedSettingsDialog::toggleTracing(Dialog& dialog)
{
    const std::wstring text = dialog.getText(IDC_ADV_TRACING);
    Dialog* parent = dialog.parent();
    bool showParent = false;
    // The button's label decides the direction; a label that is neither of the two leaves both the
    // session and the parent alone.
    if (text == kStartTracing) {
        dialog.setText(IDC_ADV_TRACING, kEndTracing);
        const Outcome started = startTracing(config_);
        if (!started)
            dialog.shell().messageBox(&dialog, started.reason(), L"Tracing",
                                      ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        showParent = true;
    } else if (text == kEndTracing) {
        dialog.setText(IDC_ADV_TRACING, kStartTracing);
        endTracing(&dialog, config_);
    } else {
        return;
    }
    // The setup dialog has its own tracing controls, one of them under the same id as this
    // dialog's button. They are shown after a start and hidden after an end; without a parent
    // there is nothing to update.
    if (parent) {
        for (int id : {IDC_SETUP_TRACING_GROUP, IDC_SETUP_TRACING_TEXT, IDC_ADV_TRACING})
            parent->show(id, showParent);
    }
}

void AdvancedSettingsDialog::onOk(Dialog& dialog)
{
    // The mail-service check may still be about to set the notification
    // controls: give it a second, then apply what it posted.
    if (mailWorker_)
        dialog.waitWorker(mailWorker_, std::chrono::milliseconds(1000));
    // Runs the callback the mail check posted. Without it the notification box could still be in
    // its opening state, unticked, and OK would store the notifications as off.
    dialog.pump();

    // The values are checked on a copy: a refused value never reaches the
    // settings, which Start/End Tracing and later saves write to the file.
    CBIConfigData s = config_.getSettings();
    const uint64_t timeout = dialog.getUnsigned(IDC_ADV_TIMEOUT);
    // A time-out beyond the setting's range is refused like a zero.
    s.httpTimeout = timeout > static_cast<uint64_t>(INT32_MAX) ? 0 : static_cast<int32_t>(timeout);
    s.IshttpTimeoutChecked = dialog.isChecked(IDC_ADV_CUSTOM_TIMEOUT);
    s.MaxRowsFetched = dialog.getUnsigned(IDC_ADV_MAX_ROWS);
    s.IgnoreInvalidCert = dialog.isChecked(IDC_ADV_IGNORE_CERT) ? 1 : 0;
    s.SuppressSelectStar = dialog.isChecked(IDC_ADV_SUPPRESS_STAR) ? 1 : 0;
    s.IgnoreEmptyTables = dialog.isChecked(IDC_ADV_IGNORE_EMPTY) ? 1 : 0;
    s.ShowFolderInTableName = dialog.isChecked(IDC_ADV_FOLDER_PREFIX) ? 1 : 0;
    s.EnableQueryLogging = dialog.isChecked(IDC_ADV_QUERY_LOGGING) ? 1 : 0;

    if (s.MaxRowsFetched == 0 || s.httpTimeout == 0) {
        // The balloon says which box is wrong (it may have been typed long ago).
        const int id = s.MaxRowsFetched == 0 ? IDC_ADV_MAX_ROWS : IDC_ADV_TIMEOUT;
        showErrorBalloon({&dialog, id, L"Please provide a value greater than zero", L"Invalid input"});
        return;
    }

    if (dialog.isChecked(IDC_ADV_NULL_DATE)) {
        // The date as typed; text that is not a date is refused, never replaced.
        const auto date = dialog.getDate(IDC_ADV_NULL_DATE_PICKER);
        if (!date) {
            showErrorBalloon({&dialog, IDC_ADV_NULL_DATE_PICKER, dateProblem(dialog.getText(IDC_ADV_NULL_DATE_PICKER)),
                              L"Invalid input"});
            return;
        }
        s.NullDateValue = formatDate(*date);
    } else {
        // An empty value is how the settings say "no null date": onInit ticks the box only when
        // the text is not empty.
        s.NullDateValue.clear();
    }
    s.IsNotifyReportFailuresEnabled = dialog.isChecked(IDC_ADV_NOTIFY);
    // With the box clear, the address is not read from the control, so the one already in the
    // settings is kept for the next time.
    if (s.IsNotifyReportFailuresEnabled) {
        s.NotificationEmailID = dialog.getText(IDC_ADV_NOTIFY_EMAIL, kEmailMaxChars);
        if (s.NotificationEmailID.empty()) {
            // Ticked but left blank counts as switched off, not as an error, so OK goes on to
            // save.
            s.IsNotifyReportFailuresEnabled = false;
        } else if (!ksvalidateEmailAddressRegex(s.NotificationEmailID)) {
            showErrorBalloon(
                {&dialog, IDC_ADV_NOTIFY_EMAIL, L"Please provide a valid email address", L"Invalid input"});
            return;
        }
    }
    const CBIConfigData before = config_.getSettings();
    // saveSettings takes the whole config, so the checked copy has to be in place before the call;
    // `before` is what makes a failed save reversible.
    config_.getSettings() = s;
    if (saveSettings(config_) < 0) {
        // Nothing was saved: say so and stay open, the settings as they were.
        config_.getSettings() = before;
        dialog.shell().messageBox(&dialog, settingsNotSavedReason(config_) + L"\nNothing was saved.",
                                  L"Advanced Settings", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        return;
    }
    // Reached only after a successful save, which is why the launcher's callers can take 1 to mean
    // "saved".
    dialog.end(1);
}

std::wstring advancedSettingsRefusal()
{
    std::string why;
    // configFileWritable gives its reason in `why`, which ends the message below.
    if (configFileWritable(wideToUtf8Lenient(getAppConstants().configFile()), why))
        return std::wstring();
    return L"The advanced settings are this installation's and only its administrator (root) can change them. " +
           utf8ToWideLenient(why) + L".";
}

int launchAdvancedConfigDialog(CBIConfig& config, Dialog* parent, AdvancedSettingsServices services)
{
    // Settings this user cannot save are said at once, not after OK.
    const std::wstring refusal = advancedSettingsRefusal();
    if (!refusal.empty()) {
        KSLOG(TL_ERROR, L"LaunchAdvancedConfigDialog: %ws", refusal);
        if (parent)
            parent->shell().messageBox(parent, refusal, L"Advanced Settings",
                                       ksplatform::MB_OK | ksplatform::MB_ICONINFORMATION);
        return -1;
    }
    // Declared before the dialog so that it is destroyed after it: the dialog calls this object's
    // handlers, and the update check's callback writes into it.
    AdvancedSettingsDialog procedure(config, std::move(services));
    Dialog dialog(AdvancedSettingsDialog::dialogTemplate(), procedure, parent);
    const int result = dialog.runModal();
    if (result != 1)
        KSLOG(TL_INFO, L"LaunchAdvancedConfigDialog->Error [%d] ", result);
    return result;
}

} // namespace configui
