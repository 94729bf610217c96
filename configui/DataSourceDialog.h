// The data-source setup dialog (resource 153): create or edit one data source
// of the driver, test its connection, save it, and reach the advanced
// settings, the report and subject-area list dialogs and the connection
// diagnostics.
//
// Every check against the BI server (the test logon, the single-sign-on
// probe, the list logon) runs on a worker thread of the dialog and posts its
// outcome back; while one runs, the screen stays live and Cancel ends the
// wait (the outcome that arrives later is dropped). The password is never
// written to ODBC.INI: the record's saver leaves PWD out.
#pragma once
#include "configui/ConnectionDiagnostics.h"
#include "configui/UpdateCheck.h"
#include "core/CBIConfig.h"
#include "odbc/DSNinfo.h"
#include "platform/Dialogs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CQuorvaneEx2;

namespace configui
{

enum DataSourceDialogId : int {
    IDD_DATA_SOURCE = 153,
    IDC_DSN_LOGO = 1019,
    IDC_DSN_WELCOME = 1024,
    IDC_DSN_VERSION = 1108,
    IDC_DSN_EDITION = 1118,
    IDC_DSN_NAME = 1013,
    IDC_DSN_DESCRIPTION = 1012,
    IDC_DSN_SERVER = 1033,
    IDC_DSN_PORT = 1035,
    IDC_DSN_PORT_HINT = 1247,
    IDC_DSN_UID = 1036,
    IDC_DSN_PWD = 1038,
    IDC_DSN_SHOW_PWD = 1014,
    IDC_DSN_USE_SSO = 1091,
    IDC_DSN_SSO_PROVIDER = 1132,
    IDC_DSN_SUBJECT_AREAS = 1103,
    IDC_DSN_REPORTS = 1119,
    IDC_DSN_MANAGE_LIST = 1175,
    IDC_DSN_TEST = 1011,
    IDC_DSN_ADVANCED = 1050,
    IDC_DSN_SUPPORT = 1123,
    IDC_DSN_TRACING_GROUP = 1230,
    IDC_DSN_TRACING_TEXT = 1231,
    IDC_DSN_END_TRACING = 1180,
    IDC_DSN_UPGRADE_LINK = 1235,
    IDC_DSN_UPGRADE_TEXT = 1236,
    // The line that says which server check is running.
    IDC_DSN_STATUS = 1250,
    IDC_DSN_SAVE = 1,
    IDC_DSN_CANCEL = 2,
};

// Private message: apply the enabling rule again.
constexpr int kMsgApplyEnableRule = 1124;

// Texts of the dialog's failures.
extern const wchar_t* const kEmptyPasswordText;   // "Empty password field.\nPlease enter a valid password"
extern const wchar_t* const kUnableToConnectText; // "Unable to connect to the BI server.\n..."
// kUnableToConnectText, then on a line of its own what failed and where (the
// transport's words: "connection refused by host:port", "host name h not
// found", ...) when the failure said it.
std::wstring unableToConnectText(const std::wstring& reason);
extern const wchar_t* const kInvalidCredentialsText;
extern const wchar_t* const kPrivilegeText; // "The user does not have access to the following privilege(s):"

// The port for an empty port box, from the server text: the digits after
// "scheme://host:", else "443" for an https scheme or "80" for http (the
// scheme words looked for in lower case only); empty when nothing applies.
std::wstring derivePortFromServer(const std::wstring& server);

// The window title (and error caption) of a request: 1 "Create a New Data
// Source", 2 "Configure a Data Source", else "Data Source".
std::wstring dataSourceTitle(int request);

// What one test logon found.
struct ConnectionTestOutcome {
    bool ok = false;
    int code = 0;              // the error table's code of a failure
    std::wstring message;      // the error object's message (privilege text on success)
    bool looksLikeSso = false; // a failure whose server seems to sit behind single sign-on
};

// The values of a test logon, read from the dialog.
struct ConnectionTestInput {
    std::wstring server, port, uid, pwd;
    bool useSso = false;
    std::wstring provider;
    // The driver settings at the time of the check.
    DiagnosticsSettings settings;
    std::wstring whereCondition, whereExclusion;
};

// What the dialog asks of the network; tests and the terminal program use the
// defaults, which build real BI clients with the driver settings.
struct DataSourceServices {
    // One test logon (with the privilege check and the logoff). Default: a
    // CQuorvaneEx with the settings' time-out, certificate and SOAP choices.
    std::function<ConnectionTestOutcome(const ConnectionTestInput&)> testLogon;
    // Whether a server that refused the test seems to need single sign-on.
    std::function<bool(const DSNConnectionInfo&, const DiagnosticsSettings&)> looksLikeSso;
    // A logged-on BI client for the list dialogs; null with the failure's
    // code (3 for refused credentials) and words when the logon failed.
    std::function<std::unique_ptr<CQuorvaneEx2>(const ConnectionTestInput&, ConnectionTestOutcome& failure)> listClient;
    // The client family (1 Tableau, 2 Power BI) that decides the list link.
    int clientFamily = 0;
    // The update check at opening (on a worker); default: the version
    // document named by the settings' UpdateCheckUrl.
    std::function<UpdateCheckResult(const UpdateCheckOptions&, const std::atomic<bool>*)> updateCheck;
};

// The default services: real BI clients and probes.
DataSourceServices defaultDataSourceServices();

class DataSourceDialog : public ksplatform::DialogProcedure
{
  public:
    // record: the caller's data-source record; its request code chooses
    // the dialog's mode (1 add, 2 configure, negative: connect prompt).
    DataSourceDialog(CBIConfig& config, DSNinfo& record, DataSourceServices services);
    static const ksplatform::DialogTemplate& dialogTemplate();

    void onInit(ksplatform::Dialog& dialog) override;
    void onCommand(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;
    void onNotify(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;
    void onClose(ksplatform::Dialog& dialog) override;
    void onPrivate(ksplatform::Dialog& dialog, int message) override;

    bool tested() const { return tested_; }
    bool changed() const { return changed_; }
    // The server check running now (0: none).
    int checkWorker() const { return checkWorker_; }

    // Reads the dialog into a record (DSN, description, server, port, user,
    // password, single sign-on, provider, type).
    DSNConnectionInfo readDialog(const ksplatform::Dialog& dialog) const;
    // What Save stores (and the list logon uses): the dialog as readDialog
    // reads it, with the port the connection test uses, so that a data
    // source that tested well connects: an empty port box gives the port
    // derived from the server text.
    DSNConnectionInfo readForSave(const ksplatform::Dialog& dialog) const;

  private:
    enum class After { Show, Save };
    void applyEnableRule(ksplatform::Dialog& dialog);
    void startTest(ksplatform::Dialog& dialog, After after);
    void finishTest(ksplatform::Dialog& dialog, After after, const ConnectionTestOutcome& outcome);
    void offerDiagnostics(ksplatform::Dialog& dialog, const std::wstring& text, bool looksLikeSso);
    void save(ksplatform::Dialog& dialog);
    void finishSave(ksplatform::Dialog& dialog);
    // Configure under the data source's own name: writes only the values
    // changed since the dialog opened, into the file as it is now. False with
    // the reason when nothing could be written.
    [[nodiscard]] bool saveChangedValues(const DSNConnectionInfo& info, std::wstring& error);
    // Selects the stored provider in the list; one this driver does not know
    // is added as it is stored, named as unknown.
    void showStoredProvider(ksplatform::Dialog& dialog, const std::wstring& stored);
    // The provider the list shows (a stored unknown one as stored).
    std::wstring shownProvider(const ksplatform::Dialog& dialog) const;
    // Why a connect would refuse these values, naming the value; empty when
    // it would not.
    std::wstring valuesProblem(const DSNConnectionInfo& info) const;
    // The subject-area and report lists kept for a data source, moved to its new name.
    static void moveCatalogLists(const std::wstring& from, const std::wstring& to);
    void manageList(ksplatform::Dialog& dialog);
    void setBusy(ksplatform::Dialog& dialog, const std::wstring& status);
    void startUpdateCheck(ksplatform::Dialog& dialog);
    void endBusy(ksplatform::Dialog& dialog);
    std::wstring listCaption(const ksplatform::Dialog& dialog) const;

    CBIConfig& config_;
    DSNinfo& record_;
    DataSourceServices services_;
    bool tested_ = false;
    bool changed_ = false;
    // Configure: the values as the dialog showed them when it opened.
    DSNConnectionInfo opened_;
    // A stored provider the list did not hold (shown as stored).
    std::wstring unknownProvider_;
    bool haveOpened_ = false;
    uint8_t passwordShown_ = 0;
    // Each check gets a number; an outcome of an abandoned check is dropped.
    uint64_t checkNumber_ = 0;
    bool busy_ = false;
    int checkWorker_ = 0;
    std::wstring upgradeAddress_;
};

// Opens the dialog modally over parent on the record; 1 after a Save, 0 on
// Cancel, -1 when nothing can show it.
int launchDataSourceDialog(CBIConfig& config, DSNinfo& record, ksplatform::Dialog* parent = nullptr,
                           DataSourceServices services = DataSourceServices());

} // namespace configui
