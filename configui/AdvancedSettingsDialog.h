// The advanced settings dialog (resource 128): the driver-wide settings of the
// root section of the INI settings file, tracing sessions, the update check's
// upgrade link and the failure-notification recipient.
#pragma once
#include "configui/UpdateCheck.h"
#include "core/CBIConfig.h"
#include "core/MailPost.h"
#include "platform/Dialogs.h"

#include <atomic>
#include <functional>
#include <string>

namespace configui
{

// Control ids of dialog 128.
enum AdvancedSettingsId : int {
    IDD_ADVANCED_SETTINGS = 128,
    IDC_ADV_UPGRADE_TEXT = 1238,
    IDC_ADV_UPGRADE_LINK = 1237,
    IDC_ADV_LOGO = 1019,
    IDC_ADV_WELCOME = 1024,
    IDC_ADV_VERSION = 1108,
    IDC_ADV_EDITION = 1118,
    IDC_ADV_HELP = 1105,
    IDC_ADV_CUSTOM_TIMEOUT = 1051,
    IDC_ADV_TIMEOUT = 1052,
    IDC_ADV_IGNORE_CERT = 1053,
    IDC_ADV_SUPPRESS_STAR = 1090,
    IDC_ADV_IGNORE_EMPTY = 1120,
    IDC_ADV_FOLDER_PREFIX = 1121,
    IDC_ADV_NULL_DATE = 1152,
    IDC_ADV_NULL_DATE_PICKER = 1151,
    IDC_ADV_NOTIFY = 1153,
    IDC_ADV_NOTIFY_EMAIL = 1241,
    IDC_ADV_MAIL_STATUS = 1242,
    IDC_ADV_MAX_ROWS = 1189,
    IDC_ADV_QUERY_LOGGING = 1133,
    IDC_ADV_TRACING = 1180,
    IDC_ADV_OPEN_LOGS = 1229,
    // Tracing controls of the setup dialog that opens this one.
    IDC_SETUP_TRACING_GROUP = 1230,
    IDC_SETUP_TRACING_TEXT = 1231,
};

// What the dialog asks of the machine and the network; tests replace parts.
struct AdvancedSettingsServices {
    std::function<bool()> isServer; // default: isWindowsServer
    // Whether the mail service of the account answers; a set flag ends the
    // check (the dialog is closing). Default: isMailServiceReachable.
    std::function<bool(const MailPostSettings&, const std::atomic<bool>*)> mailServiceReachable;
    HttpTlsSettings updateTls; // TLS of the version document's fetch
};

// Matches the text, ignoring case, against the recipient pattern. A text the
// pattern cannot judge (the matcher fails) is invalid.
bool ksvalidateEmailAddressRegex(const std::wstring& text);

class AdvancedSettingsDialog : public ksplatform::DialogProcedure
{
  public:
    static constexpr const wchar_t* kEmailHint = L"e.g: name@example.com";
    static constexpr const char* kSupportPage = "https://www.kestrova.com/support";

    explicit AdvancedSettingsDialog(CBIConfig& config, AdvancedSettingsServices services = AdvancedSettingsServices());
    static const ksplatform::DialogTemplate& dialogTemplate();

    void onInit(ksplatform::Dialog& dialog) override;
    void onCommand(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;
    void onNotify(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;

    // The download address found by the update check (empty before).
    const std::wstring& upgradeAddress() const { return upgradeAddress_; }
    // The workers started at opening (0 before): the mail-service check and
    // the update check.
    int mailCheckWorker() const { return mailWorker_; }
    int updateCheckWorker() const { return updateWorker_; }

  private:
    void applyEnableRule(ksplatform::Dialog& dialog);
    void startMailServiceCheck(ksplatform::Dialog& dialog);
    void startUpdateCheck(ksplatform::Dialog& dialog);
    void toggleTracing(ksplatform::Dialog& dialog);
    void onOk(ksplatform::Dialog& dialog);

    CBIConfig& config_;
    AdvancedSettingsServices services_;
    std::wstring appType_;
    std::wstring upgradeAddress_;
    int mailWorker_ = 0;
    int updateWorker_ = 0;
};

// Why this user cannot change the advanced settings (the settings file or
// its folder is not theirs to write), or empty when they can.
std::wstring advancedSettingsRefusal();

// Opens the dialog modally over parent (may be null); its result: 1 after a
// saving OK, 0 on Cancel, -1 when nothing can show it or when this user
// cannot save the settings (said at once in a message box owned by parent,
// when given). A result other than 1 is logged.
int launchAdvancedConfigDialog(CBIConfig& config, ksplatform::Dialog* parent = nullptr,
                               AdvancedSettingsServices services = AdvancedSettingsServices());

} // namespace configui
