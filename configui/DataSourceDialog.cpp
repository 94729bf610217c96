/*
 * Runs a modal dialog in which the user enters, tests and stores the values of one ODBC data
 * source. onInit fills the controls from record_, onCommand and onNotify turn clicks into a test,
 * a save or a list dialog, and a save goes through a successful logon before anything is written.
 * Logons run on a worker thread and post their answer back to the dialog; checkNumber_ tells a
 * current answer from an abandoned one, and busy_ locks the buttons meanwhile. tested_ and
 * changed_ decide whether Save may skip the logon. In Configure, opened_ keeps the values as first
 * shown, so that a save under the same name writes just the differences.
 */
#include "configui/DataSourceDialog.h"

#include "configui/AdvancedSettingsDialog.h"
#include "configui/CatalogListDialogs.h"
#include "configui/ControlHelpers.h"
#include "configui/DriverSettings.h"
#include "configui/LogBundle.h"
#include "core/AppConstants.h"
#include "core/FileSystem.h"
#include "core/ProcessHelpers.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/WaitControl.h"
#include "ksobiee/ksobiee.h"
#include "odbc/ServerAddress.h"
#include "sso/KSsso.h"
#include "statement/catalog/BICache.h"

#include <cwchar>
#include <odbcinst.h>

namespace configui
{

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogControl;
using ksplatform::DialogNotify;
using ksplatform::DialogTemplate;

// Also serves as a marker: startTest puts this text into an outcome's message and finishTest
// recognises it by comparing the contents, so both must keep using this one constant.
const wchar_t* const kEmptyPasswordText = L"Empty password field.\nPlease enter a valid password";
const wchar_t* const kUnableToConnectText = L"Unable to connect to the BI server.\nPlease check the connection "
                                            L"information or your network connectivity to the BI server.";
const wchar_t* const kInvalidCredentialsText = L"The User ID or Password is invalid";

// The reason goes on a line of its own below the general text. With an empty reason the general
// text stands alone, without a trailing line break.
std::wstring unableToConnectText(const std::wstring& reason)
{
    std::wstring text = kUnableToConnectText;
    if (!reason.empty())
        text += L"\n" + reason;
    return text;
}
// finishTest searches the message of a successful logon for this text; a message without it is not
// shown as a warning.
const wchar_t* const kPrivilegeText = L"The user does not have access to the following privilege(s):";

namespace
{

// Length limit for the reads made for a logon, for the enable rule and for the password. Values
// that Save stores are read with the larger limit below.
constexpr size_t kMaxChars = 256;
// The values Save writes are read whole, up to what an odbc.ini line holds:
// a longer one is refused at Save, never cut.
constexpr size_t kStoredMaxChars = kIniKeyValueBytes + 1;
constexpr int kLogoResource = 103;
constexpr int kIconAdvanced = 132;
constexpr int kIconPortInfo = 161;
// The two texts of one link control. applyEnableRule and onCommand swap them to follow the chosen
// data source type.
const wchar_t* const kManageReports = L"<a>Manage Report List</a>";
const wchar_t* const kManageSubjectAreas = L"<a>Manage Subject Area List</a>";
const char* const kSupportPage = "https://www.kestrova.com/support";

// Controls that carry an id are reached through it from the methods below, while the plain
// captions share -1 because nothing addresses them. Each row gives id, kind, text, then position
// and size, then optional style flags. Hidden controls appear when onInit, applyEnableRule or the
// update check shows them.
const DialogTemplate kTemplate{
    IDD_DATA_SOURCE,
    L"Data Source",
    300,
    236,
    {
        {IDC_DSN_UPGRADE_TEXT, ControlKind::Label, L"A new version of Quorvane is available...", 0, 0, 190, 10,
         ksplatform::CS_HIDDEN},
        {IDC_DSN_UPGRADE_LINK, ControlKind::Link, L"<a>Upgrade Now!</a>", 200, 0, 90, 10, ksplatform::CS_HIDDEN},
        {IDC_DSN_LOGO, ControlKind::Picture, L"", 10, 12, 15, 13},
        {IDC_DSN_WELCOME, ControlKind::Label, L"Welcome to Quorvane", 30, 12, 120, 10, ksplatform::CS_BOLD},
        {IDC_DSN_VERSION, ControlKind::Label, L"", 160, 12, 60, 10},
        {IDC_DSN_EDITION, ControlKind::Label, L"Server Edition", 230, 12, 60, 10, ksplatform::CS_HIDDEN},
        {-1, ControlKind::Label, L"Data Source Name *", 10, 28, 80, 10},
        {IDC_DSN_NAME, ControlKind::Edit, L"", 100, 26, 190, 12},
        {-1, ControlKind::Label, L"Description", 10, 44, 80, 10},
        {IDC_DSN_DESCRIPTION, ControlKind::Edit, L"", 100, 42, 190, 12},
        {-1, ControlKind::Label, L"Server Name *", 10, 60, 80, 10},
        {IDC_DSN_SERVER, ControlKind::Edit, L"", 100, 58, 190, 12},
        {-1, ControlKind::Label, L"Port *", 10, 76, 80, 10},
        {IDC_DSN_PORT, ControlKind::Edit, L"", 100, 74, 60, 12, ksplatform::CS_DIGITS},
        {IDC_DSN_PORT_HINT, ControlKind::IconButton, L"", 170, 74, 120, 12},
        {IDC_DSN_USE_SSO, ControlKind::CheckBox, L"External Authentication", 10, 92, 110, 10},
        {IDC_DSN_SSO_PROVIDER, ControlKind::DropDownList, L"", 130, 90, 160, 12, ksplatform::CS_DISABLED},
        {-1, ControlKind::Label, L"User ID *", 10, 108, 80, 10},
        {IDC_DSN_UID, ControlKind::Edit, L"", 100, 106, 190, 12},
        {-1, ControlKind::Label, L"Password *", 10, 124, 80, 10},
        {IDC_DSN_PWD, ControlKind::Edit, L"", 100, 122, 130, 12, ksplatform::CS_PASSWORD},
        {IDC_DSN_SHOW_PWD, ControlKind::IconButton, L"", 235, 122, 55, 12},
        {-1, ControlKind::Label, L"Data Source Type", 10, 140, 80, 10},
        {IDC_DSN_SUBJECT_AREAS, ControlKind::RadioButton, L"Subject Areas", 100, 140, 80, 10,
         ksplatform::CS_GROUPSTART},
        {IDC_DSN_REPORTS, ControlKind::RadioButton, L"Reports", 190, 140, 80, 10},
        {IDC_DSN_MANAGE_LIST, ControlKind::Link, kManageSubjectAreas, 100, 156, 120, 10, ksplatform::CS_HIDDEN},
        {IDC_DSN_ADVANCED, ControlKind::IconButton, L"", 230, 156, 60, 12},
        {IDC_DSN_TRACING_GROUP, ControlKind::Label, L"Tracing", 10, 172, 40, 10, ksplatform::CS_HIDDEN},
        {IDC_DSN_TRACING_TEXT, ControlKind::Label, L"A tracing session is running", 55, 172, 120, 10,
         ksplatform::CS_HIDDEN},
        {IDC_DSN_END_TRACING, ControlKind::PushButton, L"End Tracing", 200, 172, 60, 12, ksplatform::CS_HIDDEN},
        {IDC_DSN_STATUS, ControlKind::Label, L"", 10, 188, 280, 10},
        {IDC_DSN_TEST, ControlKind::PushButton, L"Test Connection", 10, 204, 80, 14},
        {IDC_DSN_SAVE, ControlKind::PushButton, L"Save", 120, 204, 50, 14, ksplatform::CS_DEFAULT},
        {IDC_DSN_CANCEL, ControlKind::PushButton, L"Cancel", 180, 204, 50, 14},
        {IDC_DSN_SUPPORT, ControlKind::Link, L"<a>Support</a>", 240, 206, 50, 10},
    },
};

// Returns the data stored with the selected entry, not its position, so the unknown-provider entry
// can carry its own code. A missing list, no selection or an index past the end gives -1, which
// differs from the -2 of that entry.
int providerCodeOf(const Dialog& dialog, int listId)
{
    const DialogControl* list = dialog.item(listId);
    const int index = dialog.selection(listId);
    if (!list || index < 0 || index >= static_cast<int>(list->items.size()))
        return -1;
    return static_cast<int>(list->items[static_cast<size_t>(index)].data);
}

// Cuts blanks, tabs and line ends from both ends and keeps those inside. For two blanks followed
// by "bi01" and a tab, first is 2 and the last kept position is 5, so 5 - 2 + 1 = 4 characters are
// returned. Text made of nothing but blanks gives an empty string, which the early return handles
// before substr could get npos as a start.
std::wstring trimmed(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// Reads the proxy settings and sets useProxy when either automatic detection is on or a proxy
// address is present. Both clients built below take the pair, so a test and a list logon go out
// the same way.
ProxyInfo userProxy(bool& useProxy)
{
    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);
    useProxy = proxy.autoDetect != 0 || !proxy.proxy.empty();
    return proxy;
}

} // namespace

// Used where the port field is blank, by startTest as well as by readForSave, so that the port
// tried in a logon is the one that gets stored.
std::wstring derivePortFromServer(const std::wstring& server)
{
    // The connect's own reading of SERVER.
    return serverPort(server);
}

// Request codes other than 1 and 2, such as the negative ones onInit checks for, get the neutral
// title.
std::wstring dataSourceTitle(int request)
{
    switch (request) {
    case 1:
        return L"Create a New Data Source";
    case 2:
        return L"Configure a Data Source";
    default:
        return L"Data Source";
    }
}

// These functions capture no dialog state, so the logon functions can run on a worker thread. Each
// call builds a client of its own instead of sharing one.
DataSourceServices defaultDataSourceServices()
{
    DataSourceServices services;
    // A complete round trip: log on, ask for the privileges, log off. The client lives no longer
    // than the call, and what the dialog needs leaves in the outcome: ok with a possible privilege
    // text, or the error code and message.
    services.testLogon = [](const ConnectionTestInput& in) {
        ConnectionTestOutcome outcome;
        bool useProxy = false;
        const ProxyInfo proxy = userProxy(useProxy);
        auto client =
            std::make_unique<CQuorvaneEx>(&getAppConstants(), in.settings.httpTimeout, in.settings.ignoreInvalidCert,
                                          in.useSso, in.provider, &proxy, useProxy, in.settings.useWsdlV5);
        ErrorInfo error;
        if (client->logonWithCredentials(in.server, in.port, in.uid, in.pwd, error)) {
            std::wstring privileges;
            // -1 comes with the message of the privileges the user lacks
            // (shown); a privilege request the server did not answer leaves
            // only that warning out: the logon, which is tested, succeeded.
            (void)client->getUserRolesAndPrivileges(privileges);
            // The test's answer stands; a session the server did not end is
            // left to its time-out.
            (void)client->logoff();
            outcome.ok = true;
            outcome.message = privileges;
            return outcome;
        }
        // finishTest chooses its text by this code: 3 stands for refused credentials, and 4 has
        // its own message shown as it is.
        outcome.code = error.getErrorCode();
        outcome.message = error.message;
        if (!error.failedWhere.empty())
            KSLOG(TL_ERROR, L"testDsnConnection: %ws", error.failedWhere);
        return outcome;
    };
    services.looksLikeSso = [](const DSNConnectionInfo& values, const DiagnosticsSettings& settings) {
        return ksDlgValidateSSOURL(values, settings);
    };
    // Unlike testLogon this hands back a client that is still logged on. The caller owns it and
    // must log it off when the list dialog is done. On failure the result is null and the reason
    // is in failure.
    services.listClient = [](const ConnectionTestInput& in,
                             ConnectionTestOutcome& failure) -> std::unique_ptr<CQuorvaneEx2> {
        bool useProxy = false;
        const ProxyInfo proxy = userProxy(useProxy);
        auto client = std::make_unique<CQuorvaneEx2>(
            &getAppConstants(), in.settings.httpTimeout, in.settings.ignoreInvalidCert, in.useSso, in.provider, &proxy,
            useProxy, in.settings.useWsdlV5, in.whereCondition, in.whereExclusion);
        ErrorInfo error;
        if (!client->logonWithCredentials(in.server, in.port, in.uid, in.pwd, error)) {
            failure.code = error.getErrorCode();
            failure.message = error.message;
            return nullptr;
        }
        // Starts from a fresh outcome so that nothing left in the caller's object from before
        // survives next to ok.
        failure = ConnectionTestOutcome();
        failure.ok = true;
        return client;
    };
    services.clientFamily = getAppConstants().clientFamily();
    services.updateCheck = [](const UpdateCheckOptions& options, const std::atomic<bool>* cancel) {
        return runUpdateCheck(
            options, L"Default", false, [] { return isWindowsServer(); }, cancel);
    };
    return services;
}

// The caller may supply some of the functions and leave others empty; each empty one is filled
// from the defaults, so later code can call them without a check. clientFamily is not filled in
// here and keeps the value the caller passed.
DataSourceDialog::DataSourceDialog(CBIConfig& config, DSNinfo& record, DataSourceServices services)
    : config_(config), record_(record), services_(std::move(services))
{
    const DataSourceServices defaults = defaultDataSourceServices();
    if (!services_.testLogon)
        services_.testLogon = defaults.testLogon;
    if (!services_.looksLikeSso)
        services_.looksLikeSso = defaults.looksLikeSso;
    if (!services_.listClient)
        services_.listClient = defaults.listClient;
    if (!services_.updateCheck)
        services_.updateCheck = defaults.updateCheck;
}

const DialogTemplate& DataSourceDialog::dialogTemplate()
{
    return kTemplate;
}

namespace
{
// The list entry of a stored provider this driver does not know.
constexpr int64_t kUnknownProviderItem = -2;
} // namespace

// The provider list must already hold the known names, since the search runs over its entries.
// Exactly one entry ends up selected: the one whose name matches, or a new one added for the
// unknown name.
void DataSourceDialog::showStoredProvider(Dialog& dialog, const std::wstring& stored)
{
    // The entry of exactly that name (in any case), never one it begins.
    const DialogControl* list = dialog.item(IDC_DSN_SSO_PROVIDER);
    for (size_t i = 0; list && i < list->items.size(); ++i) {
        // The whole name is compared without regard to case: for an entry named "Abc", a stored
        // "ABC" selects it but "Ab" does not.
        if (::wcscasecmp(list->items[i].text.c_str(), stored.c_str()) == 0) {
            dialog.select(IDC_DSN_SSO_PROVIDER, static_cast<int>(i));
            return;
        }
    }
    // A provider this driver does not know is shown as stored and named, so
    // that Save never writes another one in its place unseen, and never
    // keeps it where a connect would refuse it.
    unknownProvider_ = stored;
    // The entry's text is the name plus a remark, so it cannot be read back as the name. Its code
    // of -2 sends shownProvider to unknownProvider_ for the exact stored spelling.
    const int index = dialog.addItem(IDC_DSN_SSO_PROVIDER, stored + L" (unknown provider)", kUnknownProviderItem);
    dialog.select(IDC_DSN_SSO_PROVIDER, index);
    dialog.setText(IDC_DSN_STATUS, L"The stored single sign-on provider \"" + stored +
                                       L"\" is not one this driver knows; choose another to use single sign-on.");
}

// The reverse of showStoredProvider: a known entry yields the name for its code, the added entry
// the stored name without the remark. Testing, saving and the list dialogs read the provider
// through here and thus see the same name.
std::wstring DataSourceDialog::shownProvider(const Dialog& dialog) const
{
    const int code = providerCodeOf(dialog, IDC_DSN_SSO_PROVIDER);
    if (code == kUnknownProviderItem)
        return unknownProvider_;
    return ssoProviderNameFromCode(code);
}

// Returns an empty string when both values pass, otherwise one sentence on the first that fails,
// with the provider checked before the port. Callers pass the result of readForSave, so a blank
// port field is checked with the port derived from the server.
std::wstring DataSourceDialog::valuesProblem(const DSNConnectionInfo& info) const
{
    // The connect's own check of each value, with the label the dialog
    // shows for it.
    const bool sso = ::wcscasecmp(info.UseSSO.c_str(), L"Yes") == 0;
    // The table points into info instead of copying, which holds because info outlives the loop.
    // The keyword id selects the check and the label goes into the message.
    const std::pair<int, std::pair<const wchar_t*, const std::wstring*>> values[] = {
        {KW_SSOPROVIDER, {L"The single sign-on provider", &info.SSOProvider}},
        {KW_PORT, {L"The port", &info.PORT}},
    };
    for (const auto& [id, labelled] : values) {
        const std::wstring problem = keywordValueProblem(id, *labelled.second, sso);
        if (!problem.empty())
            return std::wstring(labelled.first) + L" is \"" + *labelled.second + L"\"; " + problem + L".";
    }
    return std::wstring();
}

// The order matters here: the provider list is filled before a stored provider is looked up in it,
// the record is loaded before its values are shown, and opened_ is read after the controls have
// their final contents.
void DataSourceDialog::onInit(Dialog& dialog)
{
    const int request = record_.request();
    setIconButton(dialog, IDC_DSN_ADVANCED, kIconAdvanced, L"Advanced Settings");
    setIconButton(dialog, IDC_DSN_SHOW_PWD, kIconPasswordHidden, L"Show Password");
    setIconButton(dialog, IDC_DSN_PORT_HINT, kIconPortInfo, L"Click here for Port Info");
    dialog.show(IDC_DSN_EDITION, true);
    dialog.setText(IDC_DSN_VERSION, L"v5.12.0.0523");
    dialog.setCaption(dataSourceTitle(request));

    // The code is stored as the entry's data, which is what providerCodeOf later returns.
    for (int code = 0; code < ssoProviderCount(); ++code)
        dialog.addItem(IDC_DSN_SSO_PROVIDER, ssoProviderNameFromCode(code), code);
    // The first provider is the starting choice and stays selected when the record names none.
    dialog.select(IDC_DSN_SSO_PROVIDER, 0);

    dialog.setPasswordChar(IDC_DSN_PWD, ksplatform::kPasswordChar);
    // A new data source starts with empty fields and the Subject Areas type. Configure and the
    // negative requests take the branch below and show the record's values.
    if (request == DSN_REQ_ADD) {
        dialog.setChecked(IDC_DSN_SUBJECT_AREAS, true);
    } else if (request == DSN_REQ_CONFIG || request < 0) {
        std::wstring error;
        // A data source without a section yet opens with the values the
        // caller gave (nothing stored is lost); saving then writes it.
        if (record_.LoadDSNinfo(error) != 0)
            KSLOG(TL_INFO, L"DataSourceDialog: [%ws] %ws; the given values are shown", record_.DSN, error);
        dialog.setText(IDC_DSN_NAME, record_.DSN);
        dialog.setText(IDC_DSN_DESCRIPTION, record_.DESCRIPTION);
        dialog.setText(IDC_DSN_SERVER, record_.SERVER);
        dialog.setText(IDC_DSN_PORT, record_.PORT);
        dialog.setText(IDC_DSN_UID, record_.UID);
        dialog.setChecked(IDC_DSN_USE_SSO, record_.useSsoOn());
        if (!record_.SSOProvider.empty())
            showStoredProvider(dialog, record_.SSOProvider);
        if (record_.showReportsOn()) {
            dialog.setChecked(IDC_DSN_REPORTS, true);
        } else {
            dialog.setChecked(IDC_DSN_SUBJECT_AREAS, true);
            dialog.setText(IDC_DSN_MANAGE_LIST, kManageSubjectAreas);
        }
        dialog.show(IDC_DSN_MANAGE_LIST, true);
        // The password field is not filled from the record, so the focus goes to the field the
        // user has to complete.
        dialog.setFocus(IDC_DSN_PWD);
    }
    // Must follow the setting of the check box, because the list is enabled according to its
    // state.
    dialog.enable(IDC_DSN_SSO_PROVIDER, dialog.isChecked(IDC_DSN_USE_SSO));
    // For negative requests the name and description cannot be edited. Disabling the name has a
    // second effect: save skips its check of the name when the field is disabled.
    if (request < 0) {
        dialog.enable(IDC_DSN_NAME, false);
        dialog.enable(IDC_DSN_DESCRIPTION, false);
        if (request == DSN_REQ_COMPLETE)
            dialog.setFocus(IDC_DSN_SERVER);
    }
    dialog.show(IDC_DSN_UPGRADE_LINK, false);
    dialog.show(IDC_DSN_UPGRADE_TEXT, false);
    applyEnableRule(dialog);
    if (request == DSN_REQ_CONFIG) {
        // Read with readForSave, the same way finishSave reads later, so the two sets compare like
        // with like. If the port is blank both times and the server is the same, both hold the
        // same derived port and it does not count as a change.
        opened_ = readForSave(dialog);
        haveOpened_ = true;
    }
    applyLogSettings(config_);
    const bool tracing = config_.getSettings().IsTracingStarted;
    for (int id : {IDC_DSN_TRACING_GROUP, IDC_DSN_TRACING_TEXT, IDC_DSN_END_TRACING})
        dialog.show(id, tracing);
    startUpdateCheck(dialog);
    loadPngImage(dialog, IDC_DSN_LOGO, kLogoResource);
    // Applies the rule once more when the message comes back through onPrivate, after this method
    // has returned.
    dialog.postMessage(kMsgApplyEnableRule);
}

// The settings and the check function are copied into the worker's function, so the check itself
// does not touch this object. A found address is kept in upgradeAddress_, which onNotify opens
// when the upgrade link is clicked.
void DataSourceDialog::startUpdateCheck(Dialog& dialog)
{
    UpdateCheckOptions options;
    options.address = config_.getSettings().UpdateCheckUrl;
    auto check = services_.updateCheck;
    startDialogUpdateCheck(
        dialog, [options, check](const std::atomic<bool>* cancel) { return check(options, cancel); },
        IDC_DSN_UPGRADE_LINK, IDC_DSN_UPGRADE_TEXT, [this](const std::wstring& address) { upgradeAddress_ = address; });
}

void DataSourceDialog::onPrivate(Dialog& dialog, int message)
{
    if (message == kMsgApplyEnableRule)
        applyEnableRule(dialog);
}

// Recomputes the state of the buttons and the list link from the current fields, so it can be
// called at any time and must be called after a change of the server, the user, busy_ or the type.
// A missing password does not block the buttons; startTest reports that itself.
void DataSourceDialog::applyEnableRule(Dialog& dialog)
{
    // Both fields need text: with server "bi01" and an empty user, ready is false, Test and Save
    // are disabled and the list link is hidden.
    const bool ready =
        !dialog.getText(IDC_DSN_SERVER, kMaxChars).empty() && !dialog.getText(IDC_DSN_UID, kMaxChars).empty();
    // Cancel is left out of this list on purpose of use: while busy_ is set it is the button that
    // stops the wait.
    for (int id : {IDC_DSN_SUBJECT_AREAS, IDC_DSN_REPORTS, IDC_DSN_SAVE, IDC_DSN_TEST, IDC_DSN_SHOW_PWD})
        dialog.enable(id, ready && !busy_);
    dialog.setText(IDC_DSN_MANAGE_LIST, dialog.isChecked(IDC_DSN_REPORTS) ? kManageReports : kManageSubjectAreas);
    const int family = services_.clientFamily;
    // The list link needs a server and a user. It stays hidden for client family 2, and for family
    // 1 when the request is DSN_REQ_COMPLETE.
    dialog.show(IDC_DSN_MANAGE_LIST, ready && family != 2 && !(family == 1 && record_.request() == DSN_REQ_COMPLETE));
}

// Takes over what the controls show and nothing from the record, so Driver and
// IncludeMyFolderReports are not set here. Check boxes become the "Yes" and "No" texts that the
// stored keywords use.
DSNConnectionInfo DataSourceDialog::readDialog(const Dialog& dialog) const
{
    // The blanks around a value are dropped, as the command line drops them
    // (odbc.ini cannot keep them); the password is taken as typed.
    DSNConnectionInfo info;
    info.DSN = trimmed(dialog.getText(IDC_DSN_NAME, kStoredMaxChars));
    info.DESCRIPTION = trimmed(dialog.getText(IDC_DSN_DESCRIPTION, kStoredMaxChars));
    info.SERVER = trimmed(dialog.getText(IDC_DSN_SERVER, kStoredMaxChars));
    info.PORT = trimmed(dialog.getText(IDC_DSN_PORT, kStoredMaxChars));
    info.UID = trimmed(dialog.getText(IDC_DSN_UID, kStoredMaxChars));
    info.PWD = dialog.getText(IDC_DSN_PWD, kMaxChars);
    info.UseSSO = dialog.isChecked(IDC_DSN_USE_SSO) ? L"Yes" : L"No";
    info.SSOProvider = shownProvider(dialog);
    info.ShowReports = dialog.isChecked(IDC_DSN_REPORTS) ? L"Yes" : L"No";
    return info;
}

// Completes the dialog's values with what has no control here: the driver and the My Folder choice
// come from record_, and a blank port is derived from the server. Code that stores or compares
// values uses this form.
DSNConnectionInfo DataSourceDialog::readForSave(const Dialog& dialog) const
{
    DSNConnectionInfo info = readDialog(dialog);
    if (info.PORT.empty())
        info.PORT = derivePortFromServer(info.SERVER);
    info.Driver = record_.Driver;
    info.IncludeMyFolderReports = record_.IncludeMyFolderReports;
    info.Schemas.clear();
    return info;
}

// busy_ has to be set before the rule is applied, since the rule reads it to disable the buttons.
void DataSourceDialog::setBusy(Dialog& dialog, const std::wstring& status)
{
    busy_ = true;
    dialog.setText(IDC_DSN_STATUS, status);
    applyEnableRule(dialog);
}

// Forgets the worker and empties the status line. A caller that wants to leave a message there, as
// Cancel does, must set it after this call.
void DataSourceDialog::endBusy(Dialog& dialog)
{
    busy_ = false;
    checkWorker_ = 0;
    dialog.setText(IDC_DSN_STATUS, std::wstring());
    applyEnableRule(dialog);
}

// Starts a logon with the values on screen and returns while it is still running; the result
// arrives later in finishTest. The after argument travels along and decides whether the result is
// just shown or leads on to the save. Refused values and an empty password are answered here,
// without a worker.
void DataSourceDialog::startTest(Dialog& dialog, After after)
{
    applyLogSettings(config_);
    // A value a connect refuses is neither tested with another in its place
    // nor saved.
    const std::wstring refused = valuesProblem(readForSave(dialog));
    if (!refused.empty()) {
        dialog.shell().messageBox(&dialog, refused,
                                  after == After::Show ? std::wstring(L"Test Connection")
                                                       : dataSourceTitle(record_.request()),
                                  ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        dialog.setFocus(IDC_DSN_SSO_PROVIDER);
        dialog.show(IDC_DSN_MANAGE_LIST, true);
        return;
    }
    ConnectionTestInput input;
    // Tested as Save stores it: without the blanks around the values.
    input.server = trimmed(dialog.getText(IDC_DSN_SERVER, kMaxChars));
    input.port = trimmed(dialog.getText(IDC_DSN_PORT, kMaxChars));
    input.uid = trimmed(dialog.getText(IDC_DSN_UID, kMaxChars));
    input.pwd = dialog.getText(IDC_DSN_PWD, kMaxChars);
    input.useSso = dialog.isChecked(IDC_DSN_USE_SSO);
    input.provider = shownProvider(dialog);
    input.settings = DiagnosticsSettings::from(config_.getSettings());
    // With a server or port given, an empty password never reaches the server. The prepared
    // failure goes through finishTest, so that Test and Save each report it under their own title.
    if (input.pwd.empty() && (!input.server.empty() || !input.port.empty())) {
        ConnectionTestOutcome outcome;
        outcome.message = kEmptyPasswordText;
        finishTest(dialog, after, outcome);
        return;
    }
    if (input.port.empty())
        input.port = derivePortFromServer(input.server); // as Save stores it

    // Values for the question whether a single sign-on page stands in front of the server. They
    // carry the port used in the logon, not a blank field, and leave out the driver and the
    // description.
    DSNConnectionInfo probeValues = readDialog(dialog);
    probeValues.Driver.clear();
    probeValues.DESCRIPTION.clear();
    probeValues.PORT = input.port;
    const DiagnosticsSettings probeSettings = input.settings;

    setBusy(dialog, L"Connecting to " + input.server + L" ... (Cancel stops waiting)");
    // Each check gets its own number. If check 5 is running and Cancel raises checkNumber_ to 6,
    // the answer of 5 finds 5 != 6 and is dropped.
    const uint64_t number = ++checkNumber_;
    // The functions are copied so that the worker calls its own copies instead of reading members
    // of the dialog object while it runs.
    auto testLogon = services_.testLogon;
    auto looksLikeSso = services_.looksLikeSso;
    checkWorker_ = dialog.startWorker([=](const ksplatform::WorkerContext& context) {
        // Cancel, or the dialog's end, stops the wait for the server at once.
        WaitControl control;
        control.cancel = context.cancelFlag();
        // Declared after control and therefore destroyed before it, so the installed control is
        // never left pointing at a dead object. It stays in force to the end of the worker, which
        // covers the sign-on probe below as well as the logon.
        ScopedWaitControl installed(control);
        ConnectionTestOutcome outcome = testLogon(input);
        // Only the unexplained failures ask whether a single-sign-on gate is in the way.
        if (!outcome.ok && outcome.code != 3 && outcome.code != 4 && !context.cancelled() && after == After::Show)
            outcome.looksLikeSso = looksLikeSso(probeValues, probeSettings);
        // The members are used in this posted function, which receives the dialog, and not in the
        // worker's own code.
        context.post([this, number, after, outcome](Dialog& d) {
            if (number != checkNumber_)
                return; // abandoned with Cancel
            // The busy state ends first, because finishTest may open message boxes or close the
            // dialog.
            endBusy(d);
            finishTest(d, after, outcome);
        });
    });
}

// Handles the four combinations of success or failure with Test or Save. Success records that the
// values work; for Save it goes on to finishSave. A failure with a known cause gets a plain
// message, another one the offer of diagnostics.
void DataSourceDialog::finishTest(Dialog& dialog, After after, const ConnectionTestOutcome& outcome)
{
    const std::wstring privilegeMessage =
        outcome.ok && outcome.message.find(kPrivilegeText) != std::wstring::npos ? outcome.message : std::wstring();
    if (outcome.ok) {
        // From here on Save can go without a new logon, until onCommand sets changed_ again for a
        // value that affects the logon.
        tested_ = true;
        changed_ = false;
        if (after == After::Show) {
            if (!privilegeMessage.empty())
                dialog.shell().messageBox(&dialog,
                                          L"Successfully connected to the BI Server.\nWarning: " + privilegeMessage,
                                          L"Test Connection", ksplatform::MB_OK | ksplatform::MB_ICONWARNING);
            else
                showSuccessDialog(&dialog);
            return;
        }
        // Missing privileges are a warning and do not stop the save, which follows once the box is
        // closed.
        if (!privilegeMessage.empty())
            dialog.shell().messageBox(&dialog, L"Warning: " + privilegeMessage, L"Save Connection",
                                      ksplatform::MB_OK | ksplatform::MB_ICONWARNING);
        KSLOG(TL_INFO, L"Logon Successful...");
        finishSave(dialog);
        return;
    }

    // An empty text means the cause is not known well enough for a plain message. That includes
    // code 4 with an empty message, which then leads to the diagnostics like other unexplained
    // failures.
    std::wstring text;
    if (outcome.code == 4)
        text = outcome.message;
    else if (outcome.message == kEmptyPasswordText)
        text = kEmptyPasswordText;
    else if (outcome.code == 3)
        text = kInvalidCredentialsText;
    if (after == After::Show) {
        if (!text.empty()) {
            dialog.shell().messageBox(&dialog, text, L"Test Connection", ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            return;
        }
        offerDiagnostics(dialog, unableToConnectText(outcome.message), outcome.looksLikeSso);
        return;
    }
    if (text.empty()) {
        // The sign-on probe runs for Test alone, so there is no finding to pass on after a Save.
        offerDiagnostics(dialog, unableToConnectText(outcome.message), false);
    } else {
        dialog.shell().messageBox(&dialog, text, dataSourceTitle(record_.request()),
                                  ksplatform::MB_OK | ksplatform::MB_ICONERROR);
    }
    dialog.show(IDC_DSN_MANAGE_LIST, true);
    applyEnableRule(dialog);
}

// A suspected single sign-on page leads to its help dialog and nothing more. Otherwise the failure
// is shown first, and the diagnostics open unless that dialog returns 0.
void DataSourceDialog::offerDiagnostics(Dialog& dialog, const std::wstring& text, bool looksLikeSso)
{
    if (looksLikeSso) {
        showSsoHelpDialog(&dialog, text);
        return;
    }
    if (showTestConnectionDialog(&dialog, text) == 0)
        return;
    // The fields are read again at this point, so the diagnostics work with what the dialog shows
    // now.
    DSNConnectionInfo values = readDialog(dialog);
    values.Driver.clear();
    values.DESCRIPTION.clear();
    values.IncludeMyFolderReports = L"No";
    showDiagnosticsDialog(&dialog, config_, values);
}

// The checks run from cheap to costly: the name itself, who owns it, the user's consent to
// replace, and last the logon. Each one that fails returns before anything is written. When a
// logon is needed this method ends after starting it, and finishTest completes the save.
void DataSourceDialog::save(Dialog& dialog)
{
    // The name field is disabled for the negative requests, where the user could not correct a
    // refused name.
    if (dialog.isEnabled(IDC_DSN_NAME)) {
        // Any name odbc.ini holds and the Driver Manager connects to, as a
        // hand-written section may have it ("a;b", "{c}"): it is quoted
        // wherever it goes on.
        const std::wstring refused = dsnNameRefusal(readDialog(dialog).DSN);
        if (!refused.empty()) {
            dialog.shell().messageBox(&dialog, refused + L".", dataSourceTitle(record_.request()),
                                      ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            dialog.show(IDC_DSN_MANAGE_LIST, true);
            return;
        }
    }
    // These two requests can write under a name typed by the user, so they need the look at who
    // already owns it.
    if (record_.request() == DSN_REQ_ADD || record_.request() == DSN_REQ_CONFIG) {
        // Saving re-creates the section: another driver's data source of that
        // name is refused before anything is tried.
        const std::wstring name = readDialog(dialog).DSN;
        std::wstring owner;
        const DsnOwner taken = dsnOwner(record_.store(), name, &owner);
        if (taken == DsnOwner::OtherDriver) {
            dialog.shell().messageBox(&dialog, otherDriverDsnText(name, owner), dataSourceTitle(record_.request()),
                                      ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            dialog.setFocus(IDC_DSN_NAME);
            return;
        }
        // Another data source of this driver under that name (a new one, or
        // a rename onto it) is replaced only when the user says so.
        const bool otherName = record_.request() == DSN_REQ_ADD || ::wcscasecmp(record_.DSN.c_str(), name.c_str()) != 0;
        if (taken == DsnOwner::ThisDriver && otherName &&
            dialog.shell().messageBox(&dialog,
                                      L"A data source named \"" + name +
                                          L"\" already exists.\nReplace it? Its server, port, user and "
                                          L"description are then lost.",
                                      dataSourceTitle(record_.request()),
                                      ksplatform::MB_YESNO | ksplatform::MB_ICONWARNING | ksplatform::MB_DEFBUTTON2) !=
                ksplatform::IDYES) {
            dialog.setFocus(IDC_DSN_NAME);
            return;
        }
    }
    // Saving needs a successful logon made in this dialog with no relevant change since. Otherwise
    // one is started here, and its success calls finishSave.
    if (changed_ || !tested_) {
        startTest(dialog, After::Save);
        return;
    }
    KSLOG(TL_INFO, L"Logon Successful...");
    // startTest makes this check before its logon. On this path no logon is started, so the check
    // is made here before the values are written.
    const std::wstring refused = valuesProblem(readForSave(dialog));
    if (!refused.empty()) {
        dialog.shell().messageBox(&dialog, refused, dataSourceTitle(record_.request()),
                                  ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        return;
    }
    finishSave(dialog);
}

// Relies on finishSave having put the dialog's values into record_ first: info and opened_ tell
// what changed, while the text that is written comes from record_. Returns true when the changes
// are stored or there are none, and false with a message in error.
bool DataSourceDialog::saveChangedValues(const DSNConnectionInfo& info, std::wstring& error)
{
    DsnStore& store = record_.store();
    if (record_.checkForIni(error) != 0)
        return false;
    std::wstring owner;
    // Ownership is looked up again because a logon and message boxes may have passed since save
    // checked it, and another program can change the file in that time.
    switch (dsnOwner(store, record_.DSN, &owner)) {
    case DsnOwner::OtherDriver:
        error = otherDriverDsnText(record_.DSN, owner);
        return false;
    case DsnOwner::None:
        // Removed by another program while the dialog was open: not brought
        // back with only the values changed here.
        error = L"The data source \"" + record_.DSN +
                L"\" no longer exists: another program removed it while this dialog was open. Nothing was saved.";
        return false;
    case DsnOwner::ThisDriver:
        break;
    }
    // Pairs each keyword with the member that holds it, so that comparing and writing share one
    // loop. The password is not in the table and is therefore not written here.
    const std::pair<int, std::wstring DSNConnectionInfo::*> fields[] = {
        {KW_DESCRIPTION, &DSNConnectionInfo::DESCRIPTION},
        {KW_USESSO, &DSNConnectionInfo::UseSSO},
        {KW_SSOPROVIDER, &DSNConnectionInfo::SSOProvider},
        {KW_SHOWREPORTS, &DSNConnectionInfo::ShowReports},
        {KW_SERVER, &DSNConnectionInfo::SERVER},
        {KW_PORT, &DSNConnectionInfo::PORT},
        {KW_UID, &DSNConnectionInfo::UID},
        // Set by the reports list dialog.
        {KW_INCLUDEMYFOLDERREPORTS, &DSNConnectionInfo::IncludeMyFolderReports},
    };
    DsnStore::KeyValues keys;
    for (const auto& [id, field] : fields) {
        if (info.*field == opened_.*field)
            continue; // not changed here: the file's value, whoever wrote it, stays
        // The value as checked for the file (without surrounding blanks).
        const std::wstring& value = record_.*field;
        const bool yesNo = id == KW_USESSO || id == KW_SHOWREPORTS || id == KW_INCLUDEMYFOLDERREPORTS;
        // An absent key reads as empty or as "No", so such a value is not added when the key is
        // missing. Changing UseSSO to "No" over a stored "Yes" is passed on, because readKey then
        // returns text; the same holds for a description that was emptied.
        if ((value.empty() || (yesNo && ::wcscasecmp(value.c_str(), L"No") == 0)) &&
            store.readKey(record_.DSN, dsnKeywordName(id)).empty())
            continue; // its absence says as much
        keys.emplace_back(dsnKeywordName(id), value);
    }
    // With nothing to write the file is left alone, and the save counts as successful.
    if (keys.empty())
        return true;
    KSLOG(TL_INFO, L"SaveDSNinfo - [%ws]: %d changed value(s) written", record_.DSN, static_cast<int>(keys.size()));
    // Update only: a data source removed between the check above and this
    // locked change is refused here too, never brought back.
    if (!store.updateDsn(record_.DSN, keys, DsnStore::Write::Update)) {
        const std::wstring reason = store.lastError();
        error = L"Unable to create Data Source" + (reason.empty() ? std::wstring() : L" (" + reason + L")");
        return false;
    }
    return true;
}

// The last step of both ways to save. It moves the dialog's values into record_, writes them,
// tidies up after a rename and closes the dialog with 1. If the writing fails, the message is
// shown and the dialog stays open for another try.
void DataSourceDialog::finishSave(Dialog& dialog)
{
    const DSNConnectionInfo info = readForSave(dialog);
    const std::wstring driver = record_.Driver;
    // Copied before setAttributes, which replaces the name in record_. The driver is copied for a
    // similar reason: a pointer to it is passed to the call that changes the record.
    const std::wstring previousName = record_.DSN;
    record_.setAttributes(&driver, record_.buildConnectionString(&info));
    std::wstring error;
    // Configure under the same name changes only what the user changed; a
    // new data source or a new name is written whole.
    const bool sameName = record_.request() == DSN_REQ_CONFIG && haveOpened_ && !opened_.DSN.empty() &&
                          ::wcscasecmp(opened_.DSN.c_str(), record_.DSN.c_str()) == 0;
    // The two functions report in opposite ways: saveChangedValues returns true on success,
    // SaveDSNinfo returns 0. The condition turns both into "failed".
    if (sameName ? !saveChangedValues(info, error) : record_.SaveDSNinfo(error) != 0) {
        if (sameName)
            KSLOG(TL_ERROR, L"SaveDSNinfo - [%ws]", error);
        dialog.shell().messageBox(&dialog, error, dataSourceTitle(record_.request()),
                                  ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        dialog.show(IDC_DSN_MANAGE_LIST, true);
        return;
    }
    // A new name in Configure renames: the data source is now written under
    // the new name, its subject-area and report lists go with it, and the
    // section of the old name goes.
    if (record_.request() == DSN_REQ_CONFIG && !previousName.empty() &&
        ::wcscasecmp(previousName.c_str(), record_.DSN.c_str()) != 0) {
        // Reached after the new section has been written, so a failed write leaves the old data
        // source and its lists in place. The lists move before the old section is removed.
        moveCatalogLists(previousName, record_.DSN);
        if (!record_.store().removeDsn(previousName)) {
            KSLOG(TL_ERROR, L"SaveDSNinfo - the renamed data source [%ws] could not be removed", previousName);
            // The new data source is already stored at this point, so the user is told about the
            // leftover and the dialog still closes as saved.
            dialog.shell().messageBox(&dialog,
                                      L"The data source was saved as \"" + record_.DSN + L"\", but the data source \"" +
                                          previousName + L"\" could not be removed. " + record_.store().lastError(),
                                      dataSourceTitle(record_.request()), ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        }
    }
    dialog.show(IDC_DSN_MANAGE_LIST, true);
    dialog.end(1);
}

// A data source can have two list files, one for subject areas (ShowReports "No") and one for
// reports ("Yes"). The path is worked out from the name and that setting, so a new name means a
// new path for each.
void DataSourceDialog::moveCatalogLists(const std::wstring& from, const std::wstring& to)
{
    BICache cache;
    for (const wchar_t* reports : {L"No", L"Yes"}) {
        CacheDataSource oldSource, newSource;
        oldSource.DSN = from;
        newSource.DSN = to;
        oldSource.ShowReports = newSource.ShowReports = reports;
        const std::wstring oldPath = cache.getCacheFilePath(oldSource);
        const std::wstring newPath = cache.getCacheFilePath(newSource);
        // A list the new name has already is kept; the old one then stays behind.
        if (oldPath.empty() || newPath.empty() || checkFileExists(oldPath) != 0 || checkFileExists(newPath) == 0)
            continue;
        // A failed move is logged and does not undo the save; the other list is still tried.
        if (!renamePath(oldPath, newPath))
            KSLOG(TL_WARN, L"The list [%ws] could not be moved to [%ws]", oldPath, newPath);
    }
}

std::wstring DataSourceDialog::listCaption(const Dialog& dialog) const
{
    return dialog.isChecked(IDC_DSN_REPORTS) ? L"Reports Configuration" : L"Subject Area Configuration";
}

// Opens the list dialog for the chosen type, which needs a logged-on client. The values go into
// record_ first because the list dialogs work on that record, and the logon then runs on a worker
// as in startTest. Nothing is written to the data source's section here.
void DataSourceDialog::manageList(Dialog& dialog)
{
    const DSNConnectionInfo info = readForSave(dialog);
    const std::wstring driver = record_.Driver;
    const std::wstring password = info.PWD;
    record_.setAttributes(&driver, record_.buildConnectionString(&info));
    // Set separately, so that the record holds the password exactly as typed whatever the
    // connection string did to it.
    record_.PWD = password;
    std::wstring problem;
    // The first problem found is the one reported, and no logon is tried. The port is rarely the
    // cause, since readForSave has already derived one for a blank field.
    if (record_.DSN.empty())
        problem = L"DSN Name is empty. Please enter a valid DSN Name";
    else if (record_.UID.empty() || record_.PWD.empty())
        problem = kEmptyPasswordText;
    else if (record_.UseSSO.empty() || record_.SSOProvider.empty() || record_.ShowReports.empty() ||
             record_.SERVER.empty() || record_.PORT.empty())
        problem = kUnableToConnectText;
    if (!problem.empty()) {
        dialog.shell().messageBox(&dialog, problem, listCaption(dialog), ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        return;
    }
    ConnectionTestInput input;
    input.server = record_.SERVER;
    input.port = record_.PORT;
    input.uid = record_.UID;
    input.pwd = record_.PWD;
    input.useSso = record_.useSsoOn();
    input.provider = record_.SSOProvider;
    input.settings = DiagnosticsSettings::from(config_.getSettings());
    // The two filter settings matter when lists are fetched, so they are filled in here and left
    // unset by startTest.
    input.whereCondition = config_.getSettings().WhereCondition;
    input.whereExclusion = config_.getSettings().WhereExclusion;
    // Taken before the wait, so the dialog that opens matches the type chosen when the link was
    // clicked.
    const bool reports = dialog.isChecked(IDC_DSN_REPORTS);

    setBusy(dialog, L"Logging on to " + input.server + L" ... (Cancel stops waiting)");
    // Shares the counter with startTest, so Cancel and closing the dialog give up either kind of
    // check in the same way.
    const uint64_t number = ++checkNumber_;
    auto listClient = services_.listClient;
    checkWorker_ = dialog.startWorker([=](const ksplatform::WorkerContext& context) {
        ConnectionTestOutcome failure;
        // Shared ownership lets the posted function carry the client by copy, which a unique_ptr
        // would not allow. The client then lives as long as that function does.
        std::shared_ptr<CQuorvaneEx2> client;
        {
            // The inner block ends the wait control as soon as the logon is over, before the
            // answer is posted.
            WaitControl control;
            control.cancel = context.cancelFlag();
            ScopedWaitControl installed(control);
            client.reset(listClient(input, failure).release());
        }
        context.post([this, number, client, failure, reports](Dialog& d) {
            if (number != checkNumber_) {
                // If the user cancelled just as the logon succeeded, nobody else holds this
                // session, so it is logged off here.
                if (client)
                    (void)client->logoff(); // a stale check: its session is dropped either way
                return;
            }
            endBusy(d);
            // The list dialogs are modal and use the client while they are open, so the logoff has
            // to come after them.
            if (client) {
                if (reports)
                    showReportsDialog(&d, *client, record_);
                else
                    showSubjectAreaDialog(&d, *client, record_);
                (void)client->logoff(); // the dialog is done; a failed logoff changes nothing of it
                return;
            }
            if (failure.code == 3)
                d.shell().messageBox(&d, kInvalidCredentialsText, listCaption(d),
                                     ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            else
                offerDiagnostics(d, unableToConnectText(failure.message), false);
        });
    });
}

// Fields that affect the logon set changed_, which makes the next Save test again. Name and
// description are not among them, because the server does not see them in the logon.
void DataSourceDialog::onCommand(Dialog& dialog, int id, DialogNotify code)
{
    switch (id) {
    case IDC_DSN_SERVER:
    case IDC_DSN_PORT:
    case IDC_DSN_UID:
    case IDC_DSN_PWD:
        if (code == DialogNotify::Changed) {
            changed_ = true;
            applyEnableRule(dialog);
        }
        break;
    case IDC_DSN_SUBJECT_AREAS:
    case IDC_DSN_REPORTS:
        // The check on isChecked skips the notification of a button that is being cleared, which
        // would otherwise put the wrong text on the link.
        if (record_.request() != DSN_REQ_COMPLETE && dialog.isChecked(id)) {
            dialog.setText(IDC_DSN_MANAGE_LIST, id == IDC_DSN_REPORTS ? kManageReports : kManageSubjectAreas);
            dialog.show(IDC_DSN_MANAGE_LIST, true);
        }
        break;
    case IDC_DSN_USE_SSO:
        // The logon a test made no longer says whether this one works.
        changed_ = true;
        dialog.enable(IDC_DSN_SSO_PROVIDER, dialog.isChecked(IDC_DSN_USE_SSO));
        break;
    case IDC_DSN_SSO_PROVIDER:
        if (code == DialogNotify::SelChange)
            changed_ = true;
        break;
    case IDC_DSN_SHOW_PWD:
        switchPasswordDisplay(dialog, IDC_DSN_PWD, IDC_DSN_SHOW_PWD, passwordShown_);
        break;
    case IDC_DSN_TEST:
        // The button is disabled while a check runs; testing busy_ here as well keeps a second
        // check from starting if a click still gets through.
        if (!busy_)
            startTest(dialog, After::Show);
        break;
    case IDC_DSN_SAVE:
        if (!busy_)
            save(dialog);
        break;
    case IDC_DSN_CANCEL:
        // Cancel has two meanings: during a wait it stops the wait and keeps the dialog open,
        // otherwise it closes the dialog with 0.
        if (busy_) {
            // Stop waiting: the request is given up, and an answer that
            // still comes is dropped.
            ++checkNumber_;
            // Comes before endBusy, which resets checkWorker_ to 0 and would lose the worker to
            // cancel. The status text comes after it, because endBusy empties that line.
            dialog.cancelWorker(checkWorker_);
            endBusy(dialog);
            dialog.setText(IDC_DSN_STATUS, L"Stopped waiting for the BI server.");
            break;
        }
        dialog.end(0);
        break;
    case IDC_DSN_ADVANCED:
        startUpdateCheck(dialog);
        if (launchAdvancedConfigDialog(config_, &dialog) != 1)
            KSLOG(TL_INFO, L"LaunchAdvancedConfigDialog->Error [%d] ", 0);
        break;
    case IDC_DSN_END_TRACING:
        endTracing(&dialog, config_);
        // The tracing row was shown by onInit for a running session and has no use once the
        // session has ended.
        for (int hide : {IDC_DSN_TRACING_GROUP, IDC_DSN_TRACING_TEXT, IDC_DSN_END_TRACING})
            dialog.show(hide, false);
        break;
    case IDC_DSN_PORT_HINT:
        showInfoBalloon(
            {&dialog, IDC_DSN_PORT, L"Use 80 for HTTP url.\nUse 443 for HTTPS url.\n", L"No Port Number in the URL?"});
        break;
    default:
        break;
    }
}

// Links report through here and buttons through onCommand. The list link cannot be disabled the
// way the buttons are in applyEnableRule, so busy_ is checked at the click.
void DataSourceDialog::onNotify(Dialog& dialog, int id, DialogNotify code)
{
    if (code != DialogNotify::LinkClick)
        return;
    if (id == IDC_DSN_MANAGE_LIST) {
        if (!busy_)
            manageList(dialog);
    } else if (id == IDC_DSN_SUPPORT) {
        openAddress(dialog, kSupportPage);
    } else if (id == IDC_DSN_UPGRADE_LINK) {
        const std::string address = wideToUtf8Lenient(upgradeAddress_);
        if (!ksplatform::isHttpsAddress(address))
            KSLOG(TL_WARN, L"Upgrade address refused (https only): [%ws]", upgradeAddress_);
        openAddress(dialog, address); // a refused address is said there
    }
}

// Closes the dialog even during a wait, unlike the Cancel button. Raising the number makes a late
// answer stale, so it does not act on a dialog that is ending.
void DataSourceDialog::onClose(Dialog& dialog)
{
    ++checkNumber_;
    dialog.end(0);
}

// Returns 1 after a save and 0 after Cancel or closing the window; a negative result is logged as
// an error and passed on. The procedure is created before the dialog that uses it and so is
// destroyed after it.
int launchDataSourceDialog(CBIConfig& config, DSNinfo& record, Dialog* parent, DataSourceServices services)
{
    DataSourceDialog procedure(config, record, std::move(services));
    Dialog dialog(DataSourceDialog::dialogTemplate(), procedure, parent);
    const int result = dialog.runModal();
    if (result < 0)
        KSLOG(TL_INFO, L"LaunchConfigDialog->Error [%d] ", result);
    return result;
}

} // namespace configui
