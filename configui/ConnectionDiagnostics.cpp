/*
 * Tests a BI server connection step by step, reports the findings, and holds the small dialogs
 * around that. A run fetches the web-service description over HTTP, looks for a marker in it and
 * then tries a logon, first plainly and then with single sign-on. The run does not know the
 * dialog: it passes its text to a callback. The diagnostics dialog runs it on a worker, logs each
 * piece of text and posts it back to the controls. Applying copies the values into the caller's
 * record and the parent's controls.
 */
#include "configui/ConnectionDiagnostics.h"

#include "configui/ControlHelpers.h"
#include "configui/DriverSettings.h"
#include "core/AppConstants.h"
#include "core/FileHelpers.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "odbc/ServerAddress.h"
#include "sso/KSsso.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace configui
{

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogControl;
using ksplatform::DialogNotify;
using ksplatform::DialogTemplate;

namespace
{

constexpr size_t kMaxChars = 256;
// Finding this text in an answer is what counts as reaching the web services; an answer without it
// is some other page, such as a sign-on page.
const wchar_t* const kWebServicesMarker = L"urn://oracle.bi.webservices";
// Looked for in the message that a successful logon can leave behind, to tell a privilege warning
// from other text.
const wchar_t* const kPrivilegeMarker = L"The user does not have access to the following privilege(s):";
const wchar_t* const kConnectivityText =
    L"Please contact your OBIEE / network administrator for any connectivity issues. Also send the log file at "
    L"C:\\ProgramData\\Kestrova\\Quorvane\\logs to Quorvane support. A Quorvane team member will contact you soon.";
const wchar_t* const kAuthenticationText =
    L"Login failed: Authentication error. An invalid username or password was entered. Please try connecting with "
    L"the valid username and password.";
const wchar_t* const kConnectionErrorText = L"Failed: Connection error. Unable to connect to the server.";
const wchar_t* const kEndPointText = L"Failed: Unable to access the web services end point.";
const wchar_t* const kAccessedText = L"Successfully accessed the web services.";
const wchar_t* const kLoggingInText = L"Logging in to the OBIEE with the provided username and password...";
const wchar_t* const kApplyText = L"Please click on 'Apply Settings' to apply your changes.";

// Text that does not start with a number, the empty text included, gives 0, which probeServer
// replaces with the default port of the scheme.
int32_t portNumber(const std::wstring& port)
{
    const std::string text = wideToUtf8Lenient(port);
    return static_cast<int32_t>(std::atoi(text.c_str()));
}

bool contains(const std::wstring& text, const wchar_t* what)
{
    return text.find(what) != std::wstring::npos;
}

// The server refused the user name or password: its fault says so, or the
// error table's row for refused credentials (code 3) replaced the fault's text.
bool refusedCredentials(ErrorInfo& error)
{
    return contains(error.message, L"Authentication error") || error.getErrorCode() == 3;
}

// The proxy the user's settings name, and whether to use it.
void prepareProxy(ProxyInfo& proxy, bool& useProxy)
{
    getConfiguredProxyInfo(proxy);
    // The flag is meant for the logon client; the probes are given the ProxyInfo itself. Automatic
    // detection counts as using a proxy even when no proxy name is set.
    useProxy = proxy.autoDetect != 0 || !proxy.proxy.empty();
}

// The diagnostics log (module "quorvane_diagnostics" in the data folder's
// logs); one per process, opened on first use.
std::mutex diagnosticsLogMutex;
// The pointer is set after initialize and under the lock, so a caller on another thread waits and
// gets a log that is already set up. The result of initialize is not looked at here;
// emptyDiagnosticsLog reports on the state of the log when a run starts.
TraceLog* diagnosticsLog()
{
    static TraceLog* log = nullptr;
    std::lock_guard<std::mutex> lock(diagnosticsLogMutex);
    if (!log) {
        static TraceLog instance(&diagnosticsTraceLog); // published in diagnosticsTraceLog
        const std::wstring folder = getAppConstants().dataFolder();
        instance.initialize(folder, L"quorvane_diagnostics", 287);
        log = &instance;
    }
    return log;
}

void logDiagnostics(const std::wstring& text)
{
    diagnosticsLog()->log(TL_INFO, L"%ws", text);
}

// Empties the diagnostics log file: it holds the latest run only. Returns
// why the log keeps nothing of the run (the file and the system's words),
// empty when it is kept.
std::wstring emptyDiagnosticsLog()
{
    // Fetched before the lock is taken: diagnosticsLog locks the same mutex, and a std::mutex must
    // not be locked twice by one thread.
    TraceLog* log = diagnosticsLog();
    std::lock_guard<std::mutex> lock(diagnosticsLogMutex);
    const std::string path = wideToUtf8Lenient(log->filePath());
    if (!path.empty()) {
        // The file itself, never what a link in its place names.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st {
            };
            // The open descriptor is examined and not the path, so the file that was checked is
            // the one that gets emptied. Something other than a regular file is left as it is.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0)
                KSLOG(TL_ERROR, L"Connection diagnostics: cannot empty %ws (%d)", log->filePath(), errno);
            ::close(fd);
        }
    }
    // The log is initialized again after the emptying, and this result decides what is returned. A
    // failed ftruncate is logged but does not by itself count as a log that keeps nothing.
    if (log->initialize(nullptr, log->module(), 287) != 0)
        return log->openProblem();
    return std::wstring();
}

// The provider list and Apply start disabled. onInit enables the list when the record uses single
// sign-on, and Apply waits for a changed value or for a run that suggests one.
const DialogTemplate kDiagnosticsTemplate{
    IDD_DIAGNOSTICS,
    L"Connection Diagnostics",
    300,
    260,
    {
        {-1, ControlKind::Label, L"Server Name *", 10, 10, 70, 10},
        {IDC_DIAG_SERVER, ControlKind::Edit, L"", 85, 8, 200, 12},
        {-1, ControlKind::Label, L"Port *", 10, 26, 70, 10},
        {IDC_DIAG_PORT, ControlKind::Edit, L"", 85, 24, 60, 12, ksplatform::CS_DIGITS},
        {IDC_DIAG_USE_SSO, ControlKind::CheckBox, L"External Authentication", 10, 42, 110, 10},
        {IDC_DIAG_SSO_PROVIDER, ControlKind::DropDownList, L"", 130, 40, 155, 12, ksplatform::CS_DISABLED},
        {-1, ControlKind::Label, L"User ID *", 10, 58, 70, 10},
        {IDC_DIAG_UID, ControlKind::Edit, L"", 85, 56, 200, 12},
        {-1, ControlKind::Label, L"Password *", 10, 74, 70, 10},
        {IDC_DIAG_PWD, ControlKind::Edit, L"", 85, 72, 170, 12, ksplatform::CS_PASSWORD},
        {IDC_DIAG_SHOW_PWD, ControlKind::IconButton, L"", 260, 72, 25, 12},
        {IDC_DIAG_RUN, ControlKind::PushButton, L"Run Diagnostics", 10, 90, 80, 14},
        {-1, ControlKind::Group, L"Running Diagnostics", 10, 108, 280, 110},
        {IDC_DIAG_REPORT, ControlKind::Label, L"", 14, 120, 272, 90},
        {IDC_DIAG_OPEN_LOGS, ControlKind::Link, L"<a>Open Log Folder</a>", 10, 224, 80, 12},
        {IDC_DIAG_APPLY, ControlKind::PushButton, L"Apply Settings", 150, 240, 70, 14, ksplatform::CS_DISABLED},
        {IDC_DIAG_CANCEL, ControlKind::PushButton, L"Cancel", 225, 240, 60, 14},
    },
};

// OK has id 1 but ends the dialog with 0, while Run Diagnostics ends it with 1; the mapping is in
// ButtonsDialog.
const DialogTemplate kTestConnectionTemplate{
    IDD_TEST_CONNECTION,
    L"Test Connection",
    240,
    90,
    {
        {IDC_TEST_MESSAGE, ControlKind::Label, L"", 10, 10, 220, 40},
        {1, ControlKind::PushButton, L"OK", 60, 70, 50, 14, ksplatform::CS_DEFAULT},
        {IDC_TEST_RUN_DIAGNOSTICS, ControlKind::PushButton, L"Run Diagnostics", 120, 70, 70, 14},
    },
};

// The feedback line and OK are hidden at first. Pressing Get Help shows the line, and OK follows
// once the box holds some text.
const DialogTemplate kSsoHelpTemplate{
    IDD_SSO_HELP,
    L"Help is Just a Click Away!",
    260,
    140,
    {
        {1245, ControlKind::Label,
         L"It looks like you're using External Authentication that requires a customized setup on our end.", 10, 8, 240,
         16},
        {1246, ControlKind::Label,
         L"Do you want us to set this up for you? If yes, please provide the details you know.", 10, 26, 240, 16},
        {IDC_SSO_HELP_TEXT, ControlKind::Edit, L"", 10, 46, 240, 40},
        {IDC_SSO_HELP_FEEDBACK, ControlKind::Label, L"", 10, 92, 240, 16, ksplatform::CS_HIDDEN},
        {IDC_SSO_HELP_GET, ControlKind::PushButton, L"Get Help", 90, 118, 60, 14},
        {IDC_SSO_HELP_OK, ControlKind::PushButton, L"OK", 160, 118, 50, 14, ksplatform::CS_HIDDEN},
    },
};

const DialogTemplate kSuccessTemplate{
    IDD_SUCCESS,
    L"Success !",
    200,
    60,
    {
        {-1, ControlKind::Label, L"Successfully connected to BI Server.", 10, 10, 180, 12},
        {1, ControlKind::PushButton, L"OK", 75, 40, 50, 14, ksplatform::CS_DEFAULT},
    },
};

// Dialogs whose buttons end them with a fixed result.
class ButtonsDialog : public ksplatform::DialogProcedure
{
  public:
    // The message matters to the test-connection template; the success dialog is created without
    // one, as its text is fixed in the template.
    explicit ButtonsDialog(std::wstring message = std::wstring()) : message_(std::move(message)) {}
    void onInit(Dialog& dialog) override
    {
        if (dialog.templateId() == IDD_TEST_CONNECTION)
            dialog.setText(IDC_TEST_MESSAGE, testConnectionMessage(message_));
    }
    void onCommand(Dialog& dialog, int id, DialogNotify) override
    {
        // The template id is tested for the second button because this class serves two templates
        // and just one of them has that button.
        if (id == 1)
            dialog.end(0);
        else if (id == IDC_TEST_RUN_DIAGNOSTICS && dialog.templateId() == IDD_TEST_CONNECTION)
            dialog.end(1);
    }

  private:
    std::wstring message_;
};

// Works in two steps within one window. Get Help takes the user's text and, if there is some,
// locks the input and offers OK, which ends the dialog. With an empty box it asks for details and
// can be pressed again.
class SsoHelpDialog : public ksplatform::DialogProcedure
{
  public:
    void onInit(Dialog& dialog) override
    {
        dialog.setText(IDC_SSO_HELP_TEXT, L"Hey Quorvane Team, Help me with a customized Authentication setup.");
    }
    void onCommand(Dialog& dialog, int id, DialogNotify) override
    {
        if (id == IDC_SSO_HELP_OK) {
            dialog.end(0);
            return;
        }
        if (id != IDC_SSO_HELP_GET)
            return;
        const std::wstring text = dialog.getText(IDC_SSO_HELP_TEXT, 256232);
        // Shown before the text is judged, since both outcomes write to this line.
        dialog.show(IDC_SSO_HELP_FEEDBACK, true);
        if (text.empty()) {
            dialog.setText(IDC_SSO_HELP_FEEDBACK, L"Please provide the details you know.");
            return;
        }
        diagnosticsLog()->log(TL_INFO, L"SSO Info from user[%ws]", text);
        dialog.setText(IDC_SSO_HELP_FEEDBACK, L"Thankyou! One of our team members will reach out to you (usually "
                                              L"within 24 hours) to understand your SSO.");
        dialog.show(IDC_SSO_HELP_OK, true);
        // The input is closed once the text is logged, so a second press cannot log it again. The
        // focus then goes to OK, which has been made visible just before.
        dialog.enable(IDC_SSO_HELP_GET, false);
        dialog.enable(IDC_SSO_HELP_TEXT, false);
        dialog.setFocus(IDC_SSO_HELP_OK);
    }
    // Escape acts as "Get Help" (its id is the cancel id); the window's close ends it.
    void onClose(Dialog& dialog) override { dialog.end(0); }
};

} // namespace

// Puts a carriage return before each lone line feed and leaves existing pairs alone, so
// "a\nb\r\nc" becomes "a\r\nb\r\nc".
std::wstring testConnectionMessage(const std::wstring& message)
{
    std::wstring text;
    // Leaves room for four added carriage returns; with more of them the string simply grows.
    text.reserve(message.size() + 4);
    for (size_t i = 0; i < message.size(); ++i) {
        // The test for i == 0 comes first, so that message[i - 1] is not read before the start of
        // the text.
        if (message[i] == L'\n' && (i == 0 || message[i - 1] != L'\r'))
            text += L'\r';
        text += message[i];
    }
    return text;
}

// Fetches one page and puts a failure into the result, including one thrown as a std::exception.
// answered means that a reply came, whatever it says: a page that reports an error counts too, and
// the callers judge the body.
ProbeResult probeServer(const std::wstring& host, const std::wstring& path, int32_t port, const ProxyInfo& proxy,
                        bool secure, const HttpTlsSettings& tls, const std::atomic<bool>* cancel)
{
    ProbeResult result;
    try {
        // A port outside 1 to 65535 is replaced by the default of the scheme: 0 or 70000 becomes
        // 443 with https and 80 without.
        if (port <= 0 || port > 65535)
            port = secure ? 443 : 80;
        const HttpGetAnswer answer = httpGetAt(host, port, path, proxy, secure, tls, cancel);
        if (!answer.answered) {
            result.failure = utf8ToWideLenient(answer.failure);
            return result;
        }
        result.answered = true;
        result.body = utf8ToWideLenient(answer.body);
    } catch (const std::exception& e) {
        result.failure = utf8ToWideLenient(e.what());
    }
    return result;
}

// Copies what a run needs out of the configuration, so that a worker can use the values without
// reaching back into it. Each of the two switches counts as on when it is exactly 1.
DiagnosticsSettings DiagnosticsSettings::from(const CBIConfigData& s)
{
    DiagnosticsSettings out;
    out.httpTimeout = s.httpTimeout;
    out.ignoreInvalidCert = s.IgnoreInvalidCert == 1;
    out.useWsdlV5 = s.UseWSDLv5 == 1;
    return out;
}

// Logs on with a client of its own and drops the session again. The result speaks for the logon
// alone: after a success error.message may hold the text about missing privileges, which the
// caller can show as a warning.
bool testLoginWithClient(const DSNConnectionInfo& record, bool useSso, const ProxyInfo& proxy, bool useProxy,
                         ErrorInfo& error, const DiagnosticsSettings& settings)
{
    // The client gets the provider with code 0, whatever provider the record names, so a logon
    // with useSso tests that one.
    auto client =
        std::make_unique<CQuorvaneEx>(&getAppConstants(), settings.httpTimeout, settings.ignoreInvalidCert, useSso,
                                      ssoProviderNameFromCode(0), &proxy, useProxy, settings.useWsdlV5);
    if (!client->logonWithCredentials(record.SERVER, record.PORT, record.UID, record.PWD, error))
        return false;
    std::wstring privileges;
    // -1 comes with the message of the privileges the user lacks (shown);
    // a privilege request the server did not answer leaves only that
    // warning out: the logon, which is what is checked, succeeded.
    (void)client->getUserRolesAndPrivileges(privileges);
    if (!privileges.empty())
        error.message = privileges;
    (void)client->logoff(); // the check's answer stands; the session is dropped either way
    return true;
}

namespace
{
// The probe of the settings' certificate choice.
HttpTlsSettings probeTls(const DiagnosticsSettings& settings)
{
    // Apart from the certificate choice the defaults of HttpTlsSettings stay. The logon client is
    // given the same choice, so probe and logon do not differ in it.
    HttpTlsSettings tls;
    tls.ignoreInvalidCert = settings.ignoreInvalidCert;
    return tls;
}
} // namespace

// Finds single sign-on by exclusion. The result is true if the web-service address replies without
// the marker and the /analytics page holds none of the listed sign-in, denial and error texts. No
// answer at either step gives false, and so does a page with "404 Not Found" in it.
bool ksDlgValidateSSOURL(const DSNConnectionInfo& record, const DiagnosticsSettings& settings,
                         const std::atomic<bool>* cancel)
{
    KSLOGF(TL_FUNC, "ksDlgValidateSSOURL", L"%ws", L"Validate if URL has SSO or not");
    ProxyInfo proxy;
    bool useProxy = false;
    prepareProxy(proxy, useProxy);
    // The address the connect would use.
    const ServerEndpoint address = serverEndpoint(record.SERVER, record.PORT);
    const std::wstring& host = address.host;
    const bool secure = address.scheme == L"https://";
    const int32_t port = portNumber(address.port);
    const ProbeResult ws =
        probeServer(host, L"/analytics-ws/saw.dll?wsdl", port, proxy, secure, probeTls(settings), cancel);
    if (!ws.answered || contains(ws.body, kWebServicesMarker))
        return false;
    // Behind single sign-on the probes get the identity provider's redirect
    // or sign-on page, with the tokens of the request it started: the log
    // shows the page with those values masked (here and in the run below).
    KSLOG(TL_INFO, L"Received Response contents: %ws", maskTokensForLog(ws.body));
    const ProbeResult page = probeServer(host, L"/analytics", port, proxy, secure, probeTls(settings), cancel);
    if (!page.answered)
        return false;
    KSLOG(TL_INFO, L"Received Response contents: %ws", maskTokensForLog(page.body));
    // A page with one of these texts is an ordinary sign-in form or an error, which accounts for
    // the missing marker without single sign-on.
    for (const wchar_t* text : {L"Oracle Business Intelligence Sign In", L"Access Denied", L"404 Not Found",
                                L"403 Forbidden", L"TimedOut", L"Internal Server Error"})
        if (contains(page.body, text))
            return false;
    return true;
}

// Goes through the checks in order and returns at the first conclusive one. The first path is
// /analytics with a plain logon, skipped when the values already ask for single sign-on; the
// second is /analytics-ws with a single sign-on logon. Text leaves through append, whose flag says
// whether the piece starts a new line. The values are not changed here; enableDefaultSso tells the
// caller what to switch on.
DiagnosticsRunResult runConnectionDiagnostics(const DSNConnectionInfo& values, const DiagnosticsSettings& settings,
                                              const std::function<void(const std::wstring&, bool)>& append,
                                              const std::atomic<bool>* cancel)
{
    KSFUNC(TL_FUNC, "ksDlgConnectionDiagnostics");
    DiagnosticsRunResult result;
    if (values.PWD.empty() && (!values.SERVER.empty() || !values.PORT.empty()))
        return result; // "Empty password field.\nPlease enter a valid password": nothing reported
    // Set once the password test is passed; the return above is the only one that leaves ran
    // false.
    result.ran = true;
    ProxyInfo proxy;
    bool useProxy = false;
    prepareProxy(proxy, useProxy);
    // The probes reach the address the connect would use.
    const ServerEndpoint address = serverEndpoint(values.SERVER, values.PORT);
    const std::wstring& host = address.host;
    const std::wstring& scheme = address.scheme;
    const bool secure = scheme == L"https://";
    const int32_t port = portNumber(address.port);
    if (!address.problem.empty())
        logDiagnostics(address.problem);
    // The logons, too, with the port the connect would take.
    DSNConnectionInfo login = values;
    login.PORT = address.port;
    const HttpTlsSettings tls = probeTls(settings);
    // Done before the first piece is appended, because the dialog's append writes to this same log
    // and a later emptying would lose those pieces.
    const std::wstring unkept = emptyDiagnosticsLog();

    // line starts a new line and more continues the current one, so that an address and its
    // "Successfully accessed" appear side by side.
    auto line = [&](const std::wstring& piece) { append(piece, true); };
    auto more = [&](const std::wstring& piece) { append(piece, false); };
    // The report is what the user sends to support: a log that keeps nothing
    // of it is said first.
    if (!unkept.empty())
        line(L"This report is not kept in the diagnostics log: " + unkept + L".");
    auto urlLine = [&](const wchar_t* path) {
        return L"Accessing OBIEE web services at " + scheme + host + L":" + address.port + path + L"...";
    };
    // A probe that got no answer: the connection-error line, and what failed
    // where (refused, certificate, name) continuing it.
    auto noAnswer = [&](const ProbeResult& probe) {
        line(kConnectionErrorText);
        if (!probe.failure.empty())
            more(L"(" + probe.failure + L")");
    };
    auto privilegeWarning = [&](const ErrorInfo& error) {
        if (contains(error.message, kPrivilegeMarker))
            line(L"Warning: " + error.message);
    };
    // With a null cancel pointer the run cannot be cancelled and this stays false.
    auto cancelled = [&] { return cancel && cancel->load(); };
    const bool sso = values.UseSSO == L"Yes";

    // Three outcomes lead on to the second path: no answer, an answer without the marker, and a
    // logon that failed for another reason than the credentials. A successful logon and refused
    // credentials end the run here.
    if (!sso) {
        line(urlLine(L"/analytics/saw.dll?wsdl"));
        const ProbeResult ws = probeServer(host, L"/analytics/saw.dll?wsdl", port, proxy, secure, tls, cancel);
        // Asked before the answer is judged, because a probe that was cut short could otherwise be
        // reported as a connection error.
        if (cancelled())
            return result;
        if (!ws.answered) {
            noAnswer(ws);
        } else if (!contains(ws.body, kWebServicesMarker)) {
            logDiagnostics(L"Received Response contents: " + maskTokensForLog(ws.body));
            line(kEndPointText);
        } else {
            more(kAccessedText);
            line(kLoggingInText);
            ErrorInfo error;
            if (testLoginWithClient(login, false, proxy, useProxy, error, settings)) {
                more(L"Login Successful");
                // error can hold a message after a successful logon too; it is shown if it is the
                // one about privileges.
                privilegeWarning(error);
                line(kApplyText);
                return result;
            }
            // Refused credentials are final, since the second path would send the same user name
            // and password.
            if (refusedCredentials(error)) {
                line(kAuthenticationText);
                return result;
            }
            line(L"Login failed: Unable to login to your OBIEE Server. Trying now with 'Default' Single-Sign On "
                 L"option...");
        }
    }
    // The logon above is not given the cancel flag, so a cancel that arrives during it is noticed
    // here.
    if (cancelled())
        return result;

    line(urlLine(L"/analytics-ws/saw.dll?wsdl"));
    const ProbeResult ws = probeServer(host, L"/analytics-ws/saw.dll?wsdl", port, proxy, secure, tls, cancel);
    if (cancelled())
        return result;
    // No further address is left to try, so a missing answer ends the run here, unlike on the
    // first path.
    if (!ws.answered) {
        noAnswer(ws);
        line(kConnectivityText);
        return result;
    }
    if (!contains(ws.body, kWebServicesMarker)) {
        logDiagnostics(L"Received Response contents: " + maskTokensForLog(ws.body));
        line(kEndPointText);
        // The start page is fetched to find out why the marker is missing. A sign-in page leads to
        // the advice to enable the web services, a denial or a 404 to the connectivity advice, and
        // a page with none of these texts is read as single sign-on.
        logDiagnostics(L"Accessing OBIEE web services at " + scheme + host + L":" + address.port + L"/analytics");
        const ProbeResult page = probeServer(host, L"/analytics", port, proxy, secure, tls, cancel);
        if (!page.answered) {
            line(kConnectivityText);
            return result;
        }
        logDiagnostics(L"Received Response contents: " + maskTokensForLog(page.body));
        if (contains(page.body, L"Oracle Business Intelligence Sign In"))
            line(L"Please contact your OBIEE / network administrator to enable the web services. Also send the log "
                 L"file at C:\\ProgramData\\Kestrova\\Quorvane\\logs to Quorvane support. A Quorvane team member "
                 L"will contact you soon.");
        else if (contains(page.body, L"Access Denied") || contains(page.body, L"404 Not Found") ||
                 contains(page.body, L"403 Forbidden"))
            line(kConnectivityText);
        else
            line(L"It seems like your OBIEE environment has Single Sign-On. Please send the log files at "
                 L"C:\\ProgramData\\Kestrova\\Quorvane\\logs to Quorvane support. A Quorvane team member will "
                 L"contact you soon.");
        return result;
    }
    more(kAccessedText);
    // Single sign-on "Default" is what this path tries.
    result.enableDefaultSso = !sso || values.SSOProvider != ssoProviderNameFromCode(0);
    // The suggestion is tentative until the logon below has succeeded. It is false when the values
    // already use single sign-on with the provider of code 0, as there is nothing to change then.
    // With single sign-on off it is true whatever provider is named.
    if (result.enableDefaultSso)
        KSLOG(TL_INFO, L"Enabling SSO as default");
    line(kLoggingInText);
    ErrorInfo error;
    if (!testLoginWithClient(login, true, proxy, useProxy, error, settings)) {
        // Withdrawn, so that a failed logon does not make the dialog tick single sign-on.
        result.enableDefaultSso = false;
        if (refusedCredentials(error))
            line(kAuthenticationText);
        else
            line(L"Login failed: Unable to login to your OBIEE server. Please send the log files at "
                 L"C:\\ProgramData\\Kestrova\\Quorvane\\logs to Quorvane support. A Quorvane team member will "
                 L"contact you soon.");
        return result;
    }
    more(L"Login Successful");
    if (result.enableDefaultSso)
        line(L"Please enable Single Sign-On as \u2018Default\u2019 to connect to your OBIEE server.");
    privilegeWarning(error);
    line(kApplyText);
    return result;
}

// ---- dialog 157 ----

DiagnosticsDialog::DiagnosticsDialog(CBIConfig& config, DSNConnectionInfo& record) : config_(config), record_(record) {}

const DialogTemplate& DiagnosticsDialog::dialogTemplate()
{
    return kDiagnosticsTemplate;
}

// Fills the controls from the record and starts a run at once, without waiting for the Run button.
// startRun reads the values back from the controls, so they have to be complete before that call.
void DiagnosticsDialog::onInit(Dialog& dialog)
{
    passwordShown_ = 0;
    dialog.setCaption(L"Connection Diagnostics");
    diagnosticsLog();
    dialog.setText(IDC_DIAG_SERVER, record_.SERVER);
    dialog.setText(IDC_DIAG_PORT, record_.PORT);
    dialog.setText(IDC_DIAG_UID, record_.UID);
    dialog.setText(IDC_DIAG_PWD, record_.PWD);
    dialog.setPasswordChar(IDC_DIAG_PWD, ksplatform::kPasswordChar);
    setIconButton(dialog, IDC_DIAG_SHOW_PWD, kIconPasswordHidden, L"Show Password");
    // The provider's code is stored as the item's data, from which readValues gets back to the
    // name.
    for (int code = 0; code < ssoProviderCount(); ++code)
        dialog.addItem(IDC_DIAG_SSO_PROVIDER, ssoProviderNameFromCode(code), code);
    // The provider with code 0 is the selection unless the record uses single sign-on; then the
    // record's own provider replaces it below.
    dialog.selectPrefix(IDC_DIAG_SSO_PROVIDER, ssoProviderNameFromCode(0));
    if (record_.UseSSO == L"Yes") {
        dialog.setChecked(IDC_DIAG_USE_SSO, true);
        dialog.selectPrefix(IDC_DIAG_SSO_PROVIDER, record_.SSOProvider);
        dialog.enable(IDC_DIAG_SSO_PROVIDER, true);
    }
    dialog.enable(IDC_DIAG_RUN, true);
    // startRun remembers whether Apply was enabled and restores that afterwards. Switched off
    // here, it stays off after the first run unless the run suggests a change.
    dialog.enable(IDC_DIAG_APPLY, false);
    startRun(dialog);
}

// Reads the controls and not record_, so edits count for a run before they are applied. The
// provider is filled in when the box is ticked; a comparison therefore has to look at the box
// first, as updateControls does.
DSNConnectionInfo DiagnosticsDialog::readValues(const Dialog& dialog) const
{
    DSNConnectionInfo values;
    values.SERVER = dialog.getText(IDC_DIAG_SERVER, kMaxChars);
    values.PORT = dialog.getText(IDC_DIAG_PORT, kMaxChars);
    values.UID = dialog.getText(IDC_DIAG_UID, kMaxChars);
    values.PWD = dialog.getText(IDC_DIAG_PWD, kMaxChars);
    values.UseSSO = dialog.isChecked(IDC_DIAG_USE_SSO) ? L"Yes" : L"No";
    if (dialog.isChecked(IDC_DIAG_USE_SSO)) {
        const DialogControl* list = dialog.item(IDC_DIAG_SSO_PROVIDER);
        const int index = dialog.selection(IDC_DIAG_SSO_PROVIDER);
        // With no selection, or an index past the items, the code is -1 and items is not accessed.
        const int code = list && index >= 0 && index < static_cast<int>(list->items.size())
                             ? static_cast<int>(list->items[static_cast<size_t>(index)].data)
                             : -1;
        values.SSOProvider = ssoProviderNameFromCode(code);
    }
    return values;
}

// Locks the controls, copies the values and settings and leaves the run to a worker. The pieces of
// the report and the end of the run come back as posted functions, and it is there, not on the
// worker, that report_ and the controls are changed.
void DiagnosticsDialog::startRun(Dialog& dialog)
{
    running_ = true;
    disableControls(dialog, true);
    applyLogSettings(config_);
    const DSNConnectionInfo values = readValues(dialog);
    const DiagnosticsSettings settings = DiagnosticsSettings::from(config_.getSettings());
    runWorker_ = dialog.startWorker([this, values, settings](const ksplatform::WorkerContext& context) {
        // A new report for each run that reports anything.
        bool first = true;
        // Used on the worker while the run lasts, so first can be captured by reference; the
        // posted function may run later and gets copies. The first piece clears the old report, so
        // a run that reports nothing leaves it standing. Later pieces are joined by a line break
        // or, when they continue a line, by a space.
        auto append = [&](const std::wstring& piece, bool newLine) {
            logDiagnostics(piece);
            const bool fresh = first;
            first = false;
            context.post([this, piece, newLine, fresh](Dialog& d) {
                if (fresh)
                    report_.clear();
                if (!report_.empty())
                    report_ += newLine ? L"\r\n" : L" ";
                report_ += piece;
                d.setText(IDC_DIAG_REPORT, report_);
            });
        };
        const DiagnosticsRunResult result = runConnectionDiagnostics(values, settings, append, context.cancelFlag());
        context.post([this, result](Dialog& d) {
            // The box and applyWanted_ are set before disableControls is called, which reads both
            // to decide whether the provider list and Apply come back enabled.
            if (result.enableDefaultSso) {
                d.setChecked(IDC_DIAG_USE_SSO, true);
                d.selectPrefix(IDC_DIAG_SSO_PROVIDER, ssoProviderNameFromCode(0));
                applyWanted_ = true;
            }
            running_ = false;
            disableControls(d, false);
        });
    });
}

// Switches the inputs off for a run and on again after it. Apply and the provider list are handled
// apart, because their state afterwards depends on applyWanted_ and on the check box. Calls belong
// in pairs: a second call with true would find Apply disabled already and forget that it was
// wanted.
void DiagnosticsDialog::disableControls(Dialog& dialog, bool disable)
{
    static const int inputs[] = {IDC_DIAG_RUN,  IDC_DIAG_CANCEL, IDC_DIAG_OPEN_LOGS, IDC_DIAG_SERVER,  IDC_DIAG_UID,
                                 IDC_DIAG_PORT, IDC_DIAG_PWD,    IDC_DIAG_USE_SSO,   IDC_DIAG_SHOW_PWD};
    if (disable) {
        applyWanted_ = dialog.isEnabled(IDC_DIAG_APPLY);
        for (int id : inputs)
            dialog.enable(id, false);
        dialog.enable(IDC_DIAG_APPLY, false);
        dialog.enable(IDC_DIAG_SSO_PROVIDER, false);
        return;
    }
    for (int id : inputs)
        dialog.enable(id, true);
    dialog.enable(IDC_DIAG_APPLY, applyWanted_);
    dialog.enable(IDC_DIAG_SSO_PROVIDER, dialog.isChecked(IDC_DIAG_USE_SSO));
}

void DiagnosticsDialog::updateControls(Dialog& dialog, const DSNConnectionInfo& reference)
{
    const DSNConnectionInfo values = readValues(dialog);
    // The port is not required, because an empty one ends up as a default port in probeServer.
    const bool ready = !values.SERVER.empty() && !values.UID.empty() && !values.PWD.empty();
    dialog.enable(IDC_DIAG_RUN, ready);
    dialog.enable(IDC_DIAG_SHOW_PWD, ready);
    // The provider is compared just when the box is ticked. readValues does not fill it in
    // otherwise, and a record that names a provider would look changed although single sign-on is
    // off.
    const bool differs = values.SERVER != reference.SERVER || values.UID != reference.UID ||
                         values.PORT != reference.PORT || values.PWD != reference.PWD ||
                         values.UseSSO != reference.UseSSO ||
                         (dialog.isChecked(IDC_DIAG_USE_SSO) && values.SSOProvider != reference.SSOProvider);
    dialog.enable(IDC_DIAG_APPLY, differs);
    if (differs)
        applyWanted_ = true;
}

void DiagnosticsDialog::onCommand(Dialog& dialog, int id, DialogNotify code)
{
    switch (id) {
    case IDC_DIAG_CANCEL:
        dialog.end(0);
        break;
    case IDC_DIAG_APPLY:
        applySettings(dialog);
        break;
    case IDC_DIAG_SHOW_PWD:
        if (code == DialogNotify::Clicked)
            switchPasswordDisplay(dialog, IDC_DIAG_PWD, IDC_DIAG_SHOW_PWD, passwordShown_);
        break;
    // The text boxes react to Changed and the provider list to SelChange; their other notices are
    // ignored.
    case IDC_DIAG_SERVER:
    case IDC_DIAG_PORT:
    case IDC_DIAG_UID:
    case IDC_DIAG_PWD:
        if (code == DialogNotify::Changed)
            updateControls(dialog, record_);
        break;
    case IDC_DIAG_SSO_PROVIDER:
        if (code == DialogNotify::SelChange)
            updateControls(dialog, record_);
        break;
    case IDC_DIAG_USE_SSO:
        dialog.enable(IDC_DIAG_SSO_PROVIDER, dialog.isChecked(IDC_DIAG_USE_SSO));
        updateControls(dialog, record_);
        break;
    case IDC_DIAG_RUN:
        // The button is disabled during a run; running_ also keeps a command that still arrives
        // from starting a second worker.
        if (!running_)
            startRun(dialog);
        break;
    default:
        break;
    }
}

void DiagnosticsDialog::onNotify(Dialog& dialog, int id, DialogNotify code)
{
    // The link reports its click through onNotify and not through onCommand like the buttons.
    if (id == IDC_DIAG_OPEN_LOGS && code == DialogNotify::LinkClick)
        showLogFolder(&dialog, std::wstring());
}

// Copies the controls into record_, then into the controls of the parent if there is one, and
// closes. Without a parent the caller learns of the new settings through the record alone.
void DiagnosticsDialog::applySettings(Dialog& dialog)
{
    const DSNConnectionInfo values = readValues(dialog);
    record_.SERVER = values.SERVER;
    record_.PORT = values.PORT;
    record_.UID = values.UID;
    record_.PWD = values.PWD;
    record_.UseSSO = values.UseSSO;
    // With the box clear readValues has set no provider, so the name for code 0 is written
    // instead.
    record_.SSOProvider =
        dialog.isChecked(IDC_DIAG_USE_SSO) ? values.SSOProvider : std::wstring(ssoProviderNameFromCode(0));
    KSFUNC(TL_FUNC, "updateDSNConnectionInfo");
    // The numbers used below are control ids of the parent dialog, not of this one, so they have
    // to be changed together with its template.
    if (Dialog* parent = dialog.parent()) {
        // Writing the setup dialog's controls runs its own change handling.
        parent->type(1033, record_.SERVER);
        parent->type(1035, record_.PORT);
        parent->type(1036, record_.UID);
        parent->type(1038, record_.PWD);
        const bool sso = dialog.isChecked(IDC_DIAG_USE_SSO);
        if (sso)
            KSLOG(TL_INFO, L"Enabling SSO as default");
        parent->setChecked(1091, sso);
        parent->enable(1132, sso);
        parent->selectPrefix(1132, record_.SSOProvider);
    }
    dialog.end(0);
}

// Hands on the value of runModal as it is, a negative one included, whereas
// showTestConnectionDialog turns a negative one into 0.
int showSuccessDialog(Dialog* parent)
{
    ButtonsDialog procedure;
    Dialog dialog(kSuccessTemplate, procedure, parent);
    return dialog.runModal();
}

// Gives 1 when Run Diagnostics was pressed and 0 for OK. A negative result of runModal is turned
// into 0 as well, so a caller does not take it for a request to run the diagnostics.
int showTestConnectionDialog(Dialog* parent, const std::wstring& message)
{
    ButtonsDialog procedure(message);
    Dialog dialog(kTestConnectionTemplate, procedure, parent);
    const int result = dialog.runModal();
    return result < 0 ? 0 : result;
}

// The second parameter is not used; the dialog fills its box with a text of its own.
int showSsoHelpDialog(Dialog* parent, const std::wstring&)
{
    SsoHelpDialog procedure;
    Dialog dialog(kSsoHelpTemplate, procedure, parent);
    return dialog.runModal();
}

// The settings travel back through record, which Apply has already changed by the time this
// returns. The return value is 0 whether the user applied them or not.
int showDiagnosticsDialog(Dialog* parent, CBIConfig& config, DSNConnectionInfo& record)
{
    DiagnosticsDialog procedure(config, record);
    Dialog dialog(DiagnosticsDialog::dialogTemplate(), procedure, parent);
    dialog.runModal();
    return 0;
}

} // namespace configui
