// What the data-source dialog shows when a connection test succeeds or fails,
// and the connection diagnostics: a fixed sequence of HTTP probes and test
// logons that writes a step-by-step report (dialog 157), run on a worker
// thread of its own.
#pragma once
#include "core/CBIConfig.h"
#include "core/ErrorInfo.h"
#include "core/ProxyInfo.h"
#include "odbc/DSNinfo.h"
#include "platform/Dialogs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace configui
{

enum DiagnosticsDialogId : int {
    IDD_DIAGNOSTICS = 157,
    IDC_DIAG_SERVER = 1207,
    IDC_DIAG_PORT = 1209,
    IDC_DIAG_USE_SSO = 1211,
    IDC_DIAG_SSO_PROVIDER = 1212,
    IDC_DIAG_UID = 1214,
    IDC_DIAG_PWD = 1216,
    IDC_DIAG_SHOW_PWD = 1180,
    IDC_DIAG_RUN = 1210,
    IDC_DIAG_REPORT = 1219,
    IDC_DIAG_OPEN_LOGS = 1223,
    IDC_DIAG_APPLY = 3,
    IDC_DIAG_CANCEL = 2,

    IDD_TEST_CONNECTION = 158,
    IDC_TEST_MESSAGE = 1221,
    IDC_TEST_RUN_DIAGNOSTICS = 1220,

    IDD_SSO_HELP = 168,
    IDC_SSO_HELP_FEEDBACK = 1243,
    IDC_SSO_HELP_TEXT = 1244,
    IDC_SSO_HELP_GET = 2,
    IDC_SSO_HELP_OK = 6,

    IDD_SUCCESS = 169,
};

// One HTTP probe: a GET whose answer counts whatever its status.
struct ProbeResult {
    bool answered = false; // some answer arrived
    std::wstring body;
    std::wstring failure; // why nothing arrived (connection refused, certificate, ...)
};
ProbeResult probeServer(const std::wstring& host, const std::wstring& path, int32_t port, const ProxyInfo& proxy,
                        bool secure, const HttpTlsSettings& tls, const std::atomic<bool>* cancel);

// The settings a diagnostics run and the single-sign-on probe use.
struct DiagnosticsSettings {
    int httpTimeout = 5;
    bool ignoreInvalidCert = false;
    bool useWsdlV5 = false;
    static DiagnosticsSettings from(const CBIConfigData& settings);
};

// One test logon with a short-lived BI client (provider "Default"); the error
// record holds the reason of a failure, or the privilege text.
[[nodiscard]] bool testLoginWithClient(const DSNConnectionInfo& record, bool useSso, const ProxyInfo& proxy,
                                       bool useProxy, ErrorInfo& error, const DiagnosticsSettings& settings);

// True when the server seems to sit behind a single-sign-on sign-in.
bool ksDlgValidateSSOURL(const DSNConnectionInfo& record, const DiagnosticsSettings& settings,
                         const std::atomic<bool>* cancel = nullptr);

// One diagnostics run over the values; append(piece, newLine) receives the
// report pieces in order. The result: whether the run found that single sign-on
// "Default" must be switched on (the dialog then checks it).
struct DiagnosticsRunResult {
    bool ran = false; // false: empty password, nothing reported
    bool enableDefaultSso = false;
};
DiagnosticsRunResult runConnectionDiagnostics(const DSNConnectionInfo& values, const DiagnosticsSettings& settings,
                                              const std::function<void(const std::wstring&, bool)>& append,
                                              const std::atomic<bool>* cancel = nullptr);

// Dialog 157 on the caller's record; Apply Settings copies the values back
// into the record and, when given, into the parent setup dialog's controls.
class DiagnosticsDialog : public ksplatform::DialogProcedure
{
  public:
    DiagnosticsDialog(CBIConfig& config, DSNConnectionInfo& record);
    static const ksplatform::DialogTemplate& dialogTemplate();

    void onInit(ksplatform::Dialog& dialog) override;
    void onCommand(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;
    void onNotify(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;

    bool running() const { return running_; }
    int runWorker() const { return runWorker_; }
    const std::wstring& report() const { return report_; }

  private:
    void startRun(ksplatform::Dialog& dialog);
    void disableControls(ksplatform::Dialog& dialog, bool disable);
    void updateControls(ksplatform::Dialog& dialog, const DSNConnectionInfo& reference);
    DSNConnectionInfo readValues(const ksplatform::Dialog& dialog) const;
    void applySettings(ksplatform::Dialog& dialog);

    CBIConfig& config_;
    DSNConnectionInfo& record_;
    std::wstring report_;
    bool running_ = false;
    bool applyWanted_ = false;
    uint8_t passwordShown_ = 0;
    int runWorker_ = 0;
};

// The small dialogs: 169 success notice, 158 "Test Connection" (1 when Run
// Diagnostics was chosen), 168 single-sign-on help; 157 diagnostics.
int showSuccessDialog(ksplatform::Dialog* parent);
int showTestConnectionDialog(ksplatform::Dialog* parent, const std::wstring& message);
int showSsoHelpDialog(ksplatform::Dialog* parent, const std::wstring& message);
int showDiagnosticsDialog(ksplatform::Dialog* parent, CBIConfig& config, DSNConnectionInfo& record);

// Dialog 158's message: every line end "\r\n" (a message may carry the
// failure's own words on a line of their own).
std::wstring testConnectionMessage(const std::wstring& message);

} // namespace configui
