// Single-sign-on providers as the BI client sees them: the provider table and
// its lookups, the factory, the provider base object `CKSsso` with the per-user
// cookie cache in shared memory, and the cookie, page and form helpers every
// site login uses. The provider classes themselves are in KSssoProviders.h.
#pragma once
#include "core/kshttp.h"
#include "sso/HtmlScanner.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AppConstants;
class SSOTable;

// Provider codes of the provider table.
enum SSOProviderType : int {
    SSO_DEFAULT = 0,
    SSO_OAM = 1,
    SSO_WEBAUTH = 2,
    SSO_WEBAUTH_SAML = 3,
    SSO_WINDOWS_NATIVE = 4,
    SSO_TALEO = 5,
    SSO_ORACLE_EBS = 6,
    SSO_MORVELA = 7,
    SSO_TEST_WEBAUTH_SAML = 8, // QA row; builds the SAML provider with type 3
};

struct SSOProviderRow {
    int code;
    const wchar_t* displayName;
    bool enabled;
};

// The nine rows in table order (codes 6 and 7 stand before 5; the QA row last).
extern const SSOProviderRow ssoProviderTable[9];

// 9 when QA mode is on with "@TestSSO", else 8 (the QA row stays hidden).
int ssoProviderCount();
// Code of the first visible, enabled row whose display name equals the name
// ignoring case; 0 ("Default") when none does.
int ssoProviderCodeFromName(const std::wstring& name);
// Display name of the first visible, enabled row with the code; "Unknown" for
// a negative code, a code not below ssoProviderCount() or a code no row has.
const wchar_t* ssoProviderNameFromCode(int code);

// Login results of every flow.
enum SSOLoginResult : int {
    SSO_LOGGED_IN = 0,
    SSO_FAILED = -1,
    SSO_REJECTED = -2,     // no BI session cookie after posting the credentials
    SSO_OAC_NO_AZURE = -3, // counts as success
    SSO_OAC_TRY_AGAIN = -5,
    SSO_OAC_REFUSED = -6,
};

// Custom BI credentials of the WebAuth credential site, all UTF-8.
struct CustomOBIInfo {
    std::string status;     // "success" when the credential service worked
    std::string uid;        // BI account name
    std::string uip;        // BI password; the BI client logs on with it
    std::string uwk;        // BI work key
    std::string nqidCookie; // "ORA_BIPS_NQID=value"; sent after ";" with every SOAP request
    std::string message;    // text for the user (second factor); a failed login carries it
    void clear() { *this = CustomOBIInfo(); }
};

// Record through which the BI client hands connection data to the site logins
// (Oracle EBS, Taleo, Morvela, Oracle Analytics Cloud) and reads results back.
struct SSOLoginInfo {
    std::wstring ssoServer;            // in: server address as the connection holds it
    std::wstring user;                 // in
    std::wstring password;             // in
    std::wstring ssoUrl;               // in: scheme://host:port
    std::wstring ssoPort;              // in
    std::wstring biHost;               // out
    std::wstring biPort;               // out
    std::wstring biUrl;                // out: the BI server the login reached
    std::wstring* outCookie = nullptr; // optional: emptied first, the cookie on a cache hit
};

struct HttpCookie {
    std::wstring name;
    std::wstring value;
};
using HttpCookieMap = std::map<std::wstring, HttpCookie>;

// "a=1; b=2" -> {a:1, b:2}: pieces split at ";", each split at "=" and blanks;
// only pieces of exactly two tokens count (the later wins).
void parseCookies(const std::wstring& text, HttpCookieMap& out);
// "ORA_BIPS_NQID=value" (no ";") when the text holds that cookie; otherwise
// `out` is left as it was.
void getNQIDCookie(const std::wstring& text, std::wstring& out);
// Whether an attribute map holds the name.
bool hasAttribute(const HtmlAttributeMap& attributes, const std::string& name);

// A cookie collector: the list of cookie patterns a flow keeps and its log texts.
struct CookieCollector {
    const char* function;   // entry trace
    const wchar_t* heading; // INFO block heading of the hop text
    std::vector<std::wstring> patterns;
    const wchar_t* badRepetition; // "... Regex Exception : [%hs]"
    const wchar_t* otherError;    // "... Some other regex Exception : [%hs]"
};
// For each pattern in order that matches the hop text: every match of it is
// removed from `collected` and the hop's first match appended. Always 0.
int collectCookies(const CookieCollector& collector, const std::wstring& hopText, std::wstring& collected);

// Form bodies: every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~)
// as %XX, so any password arrives byte-exact.
std::string formEncode(const std::string& utf8);
std::string formEncodeWide(const std::wstring& text);
std::string formPair(const std::string& name, const std::string& utf8Value);

// A hidden setting of the single-sign-on flows: key of section "sso" of the
// settings file, or the default when the file does not set it.
std::wstring ssoSetting(AppConstants* app, const wchar_t* key, const std::wstring& defaultValue);

// The clock and the pause of the flows that wait for a person (the second
// factor's polls); tests replace both so that nothing sleeps for real.
struct SsoPacing {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
    void pause(std::chrono::milliseconds d) const;
};

class CKSsso
{
  public:
    explicit CKSsso(AppConstants* app = nullptr, int type = SSO_DEFAULT);
    virtual ~CKSsso();
    CKSsso(const CKSsso&) = delete;
    CKSsso& operator=(const CKSsso&) = delete;

    // Login of the providers the BI client calls by URL (codes 1 to 4):
    // 0 with the cookie field set, -2 when the credentials are rejected, -1
    // or the HTTP client's code otherwise. The base has nothing to log in to.
    [[nodiscard]] virtual int login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                                    std::wstring* outCookie);
    // Whether the BI client must fetch custom BI credentials after login.
    virtual bool usesCustomOBIinfo(const std::wstring& ssoUrl);
    // 0 found / -1: the value of a form field of the page (see the .cpp).
    [[nodiscard]] virtual int GetFormDataValue(const std::wstring& page, const std::wstring& fieldName,
                                               std::wstring& value);

    // The site logins (codes 5 to 7) and the Oracle Analytics Cloud login,
    // reached by the BI client through these; a provider without one fails
    // with a record in errorText, never with 0.
    [[nodiscard]] virtual int siteLogin(SSOLoginInfo& info);
    [[nodiscard]] virtual int cloudLogin(SSOLoginInfo& info);
    // Custom BI credentials after a WebAuth login (credential site).
    [[nodiscard]] virtual int GetCustomOBIinfo(const std::wstring& biBaseUrl);

    // Cookie cache in the shared table; the key is (server key, user, password).
    bool getCachedCookie(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password);
    bool getCachedCookieWithBIUrl(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                                  std::wstring& biUrl);
    void cacheCookie(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password);
    void cacheCookieWithBIUrl(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                              const std::wstring& biUrl);
    // The cookie text without the cookies this provider's last sign-on run
    // saw set for another host than the URL's (or Secure, for an http URL);
    // cookies it did not see set are kept. The two cache operations store the
    // cookie field scoped this way to their BI server, and the BI client sends
    // its Cookie header scoped to its web-service URL.
    std::wstring cookieTextFor(const std::wstring& text, const std::wstring& url) const;
    // Drops the cookie entry of (SSO URL, user) from the shared table.
    void removeSsoEntry(const std::wstring& ssoUrl, const std::wstring& user);
    SSOTable& ssoTable();

    // Page helpers: every form of the page, or the one record of the whole
    // page (title, inputs, links, buttons), added to out. Any text is read as
    // a page: one without forms or links adds nothing, which the flows say
    // as the form or link they did not find.
    void getPageForms(std::vector<HtmlFormInfo>& out, const std::wstring& page);
    void getPageLinks(std::vector<HtmlFormInfo>& out, const std::wstring& page);
    // The data-* attributes of a text (second-factor pages). 0 when any was found.
    [[nodiscard]] int getDataAttributes(const std::wstring& text, std::map<std::wstring, std::wstring>& out);

    // Starts a sign-on run: a new, empty cookie store, which every HTTP
    // client the run creates shares (one browser session).
    void beginRun();
    // A new HTTP client of this provider's run (not yet initialised).
    std::unique_ptr<kshttp_windows> newHttpClient() const;
    // Whether a send of the running (or last) run failed at the transport: a
    // failure then is no answer of the sign-on's servers.
    bool failedAtTransport() const { return transportFailed_->load(); }

    AppConstants* app = nullptr;
    std::wstring cookie; // sent as the "Cookie" header
    // The last cookie-table lookup found the user's cookie: a login that
    // returns it posted no password.
    bool cookieFromCache = false;
    CustomOBIInfo customInfo;
    std::unique_ptr<HtmlScanner> scanner;
    int typeCode = SSO_DEFAULT;
    // Options of every HTTP client a login creates (TLS verification, limits).
    HttpClientOptions httpOptions;
    // Why the last login failed, for the connect's diagnostic record; UTF-8.
    std::string errorText;
    // The connection's httpTimeout (minutes): how long a flow waits for a
    // person to answer (the second factor's push).
    int httpTimeoutMinutes = 5;
    SsoPacing pacing;

  protected:
    // Records the failure text and returns -1.
    int fail(const std::string& text);

  private:
    std::unique_ptr<SSOTable> ssoTable_;
    // The cookie store of the running (or last) sign-on run: every cookie
    // its HTTP clients were set, with the host, Domain, Path and Secure flag
    // it was set with.
    std::shared_ptr<CookieJar> cookieStore_ = std::make_shared<CookieJar>();
    std::shared_ptr<std::atomic<bool>> transportFailed_ = std::make_shared<std::atomic<bool>>(false);
};

// New provider for the display name, owned by the caller; the class and type
// code follow the provider table. Null only when memory runs out.
CKSsso* createSsoProvider(const std::wstring& providerName);
