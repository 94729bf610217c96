// The provider classes the factory builds, one per identity-provider flow.
//
//   CKSsso
//   +- CKSssoOAM               Oracle Access Manager form login
//   +- CKSssoWebAuth           shared WebAuth steps (never built itself)
//   |  +- CKSssoCalvenorWebAuth  WebAuth with the site's custom BI credentials
//   |     +- CKSssoWebAuthWithSAML  WebAuth with a SAML post
//   +- CKSssoWinNativeAuth     native (Kerberos) authentication
//   +- CKSOracleEBS            Oracle E-Business Suite (site login)
//   +- CKSTaleo                Oracle Taleo (site login)
//   +- CKSMorvelaOAM           MorvelaOAM portal (site login)
//   +- CKSOACSAML              Oracle Analytics Cloud (run on any provider)
//
// A flow that fails leaves a record in errorText (what failed, and where);
// none lets a logon go on without its credentials. Native authentication is
// not available on this platform and always fails that way.
#pragma once
#include "core/CurlSupport.h"
#include "sso/KSsso.h"

#include <functional>
#include <initializer_list>

class CKSssoOAM : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] int login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                            std::wstring* outCookie) override;
};
// Collector of the access manager's cookies (see collectCookies).
int GetOAMCookies(const std::wstring& hopText, std::wstring& collected);

// The WebAuth steps both WebAuth providers share: the identity provider's
// login form (and its pages for browsers without JavaScript) and the Duo
// second factor. Never built by the factory itself.
class CKSssoWebAuth : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    using CKSsso::login;
    // GET "/" of the SSO URL, then the identity provider's form1 pages and its
    // login form. Empties the cookie field first. 0 posted, 2 a WebAuth cookie
    // came with the first answer, -2 the login form came back after the
    // credentials (refused), -1 no form, or the HTTP client's code.
    [[nodiscard]] int login(kshttp_windows& client, HttpExchange& exchange, const std::wstring& ssoUrl,
                            const std::wstring& user, const std::wstring& password, std::wstring* outCookie);

    using DuoFrame = std::map<std::wstring, std::wstring>;
    // The Duo frame of the page in the exchange: push, polls, the signed answer
    // posted back to the identity provider. The post's result, or -1 with a
    // text for the user in customInfo.message.
    [[nodiscard]] int HandleMultiFactorDuoAuthentication(kshttp_windows& client, HttpExchange& exchange);
    [[nodiscard]] int HandleDuoIframeCalls(kshttp_windows& client, const std::wstring& txPart, DuoFrame frame,
                                           std::wstring& duoCookie);
    // Reads Duo's answers until the cookie, a refusal or the time-out.
    [[nodiscard]] int getDuoStatus(kshttp_windows& client, HttpExchange& duo, DuoFrame frame, std::wstring& duoCookie,
                                   std::wstring& sid, std::wstring& txid);

    // Pause between two status requests while the push is unanswered.
    static constexpr std::chrono::milliseconds kDuoPollInterval{1000};
    // Pages for browsers without JavaScript passed before the login form.
    static constexpr int kMaxForm1Pages = 5;

  protected:
    int failDuo(const std::string& message);
    // The SSO URL of the running login, kept apart from the exchange's URL
    // (which an absolute form action replaces).
    std::wstring runSsoUrl;
    // The SSO URL of the running login; the exchange's URL when the steps
    // did not run.
    const std::wstring& ssoUrlOf(const HttpExchange& exchange) const;
};
// Appends the first "webauth_at..." cookie of the text (with its ";"). Always 0.
int GetSSOCookie(const std::wstring& text, std::wstring& accumulator);
// The action of the page's form named "login" (else of its first form with
// method post and an action), whatever the order of the form's attributes,
// character references decoded; 0 when found, -1 when the page has none.
[[nodiscard]] int GetFormData_actionUrl(const std::wstring& page, std::wstring& action);

// WebAuth with the site's custom BI credentials: after the sign-on the site's
// credential service gives the BI account, password and work key, and a BI
// login with them gives the BI session cookie.
class CKSssoCalvenorWebAuth : public CKSssoWebAuth
{
  public:
    using CKSssoWebAuth::CKSssoWebAuth;
    [[nodiscard]] int login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                            std::wstring* outCookie) override;
    bool usesCustomOBIinfo(const std::wstring& ssoUrl) override;
    [[nodiscard]] int GetCustomOBIinfo(const std::wstring& url) override;
    [[nodiscard]] int postMultifactorForm(kshttp_windows& client, HttpExchange& exchange, const std::wstring& user);
    [[nodiscard]] int GetOBI_NQID(const std::wstring& url, CustomOBIInfo& info);
};

// WebAuth in front of a SAML service provider, with a Duo second factor.
class CKSssoWebAuthWithSAML : public CKSssoCalvenorWebAuth
{
  public:
    using CKSssoCalvenorWebAuth::CKSssoCalvenorWebAuth;
    [[nodiscard]] int login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                            std::wstring* outCookie) override;
    // Posts the identity provider's SAML answer to the service provider.
    [[nodiscard]] virtual int postSAMLResponse(kshttp_windows& client, HttpExchange& exchange);

    std::wstring samlText; // state of the SAML post
};
// Appends the first "_shibsession_..." cookie of the text. Always 0.
int GetSAMLCookie(const std::wstring& text, std::wstring& accumulator);

class CKSssoWinNativeAuth : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] int login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                            std::wstring* outCookie) override;
};

class CKSOracleEBS : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] int login(SSOLoginInfo& info);
    [[nodiscard]] int siteLogin(SSOLoginInfo& info) override { return login(info); }
    static int GetEBSCookies(const std::wstring& hopText, std::wstring& collected);
    // "name=value" of the hidden submit field the suite's Login button sets.
    static std::wstring submitForm(const HtmlFormInfo& form);
    using CKSsso::login;
};

class CKSTaleo : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] int login(SSOLoginInfo& info);
    [[nodiscard]] int siteLogin(SSOLoginInfo& info) override { return login(info); }
    static int GetTaleoCookies(const std::wstring& hopText, std::wstring& collected);
    static std::wstring getCmdSubmitValue(const HtmlFormInfo& form, const HtmlAttributeMap& input);
    using CKSsso::login;
};

class CKSMorvelaOAM : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] int login(SSOLoginInfo& info);
    [[nodiscard]] int siteLogin(SSOLoginInfo& info) override { return login(info); }
    int GetmorvelaoamCookies(const std::wstring& hopText, std::wstring& collected);
    // The portal host of the access-manager cookie names (setting "MorvelaPortalHost").
    std::wstring portalHost() const;
    using CKSsso::login;
};

// Oracle Analytics Cloud: uses only the base's fields, so the BI client runs
// it on whatever provider it holds (CKSsso::cloudLogin).
class CKSOACSAML : public CKSsso
{
  public:
    using CKSsso::CKSsso;
    [[nodiscard]] static int login(CKSsso& provider, SSOLoginInfo& info);
    static int GetOACSAMLCookies(const std::wstring& hopText, std::wstring& collected);
};

// Shared steps of the form flows.
namespace ssoflow
{
// " at host:port" of the exchange's last hop, for failure records.
std::string at(const HttpExchange& exchange);
// A failure record of a send: what was being done, then what failed and
// where as the HTTP client saw it (the host that could not be reached, the
// redirect refused), or " at host:port" when it said nothing.
std::string failedSend(const std::string& what, const HttpExchange& exchange);
// Appends the first match of the cookie pattern in the text (logged masked
// under logText); regular-expression errors are logged with the two texts.
void appendFirstCookie(const std::wstring& text, const wchar_t* pattern, const wchar_t* logText,
                       const wchar_t* badRepetition, const wchar_t* otherError, std::wstring& accumulator);
// Plain, case-sensitive substring test of a page.
inline bool contains(const std::wstring& text, const wchar_t* part)
{
    return text.find(part) != std::wstring::npos;
}
// What a post to a form's action carries.
enum class FormPost {
    // The user name, password or a one-time code: only to the server (scheme,
    // host and port) that served the page holding the form.
    credentials,
    // Nothing the user typed (a SAML answer, Duo's result, a page for browsers
    // without JavaScript): any server, but never from https to plain http.
    handOver,
};
// How aimAtAction went; false when the form is not to be posted.
struct ActionAim {
    enum Outcome { aimed, leavesHttps, otherOrigin, unusable };
    Outcome outcome = aimed;
    std::string pageOrigin;   // "scheme://host:port" of the page holding the form
    std::string actionOrigin; // the same for the action, as a browser reads it
    explicit operator bool() const { return outcome == aimed; }
    // Why the form was not posted, for the failure record: `form` names it
    // ("the login form"), `httpsText` says what leaving https would have done.
    // The other refusals name the page's server and the action's.
    std::string refusal(const std::string& form, const std::string& httpsText) const;
};
// The exchange aimed at a form's action, read against the page it last
// received the way a browser reads it: a path stays on that page's server;
// "//host/path" names a host with the page's scheme; an absolute action names
// its own server (a "user@" part is not the host). Credentials go only to the
// page's own server; a hand-over may go to another one (which then replaces
// URL, host and port). Leaves the exchange as it was when refused.
ActionAim aimAtAction(HttpExchange& exchange, const std::wstring& action, FormPost post = FormPost::credentials);
// A link, action or other reference of the page the exchange last received,
// read against that page's address as a browser reads it; false when it is
// no http(s) address.
bool readOnPage(const HttpExchange& exchange, const std::wstring& reference, kscurl::UrlParts& parts);
// False (logged) when a page that came over https names an absolute target of
// another scheme: the check aimAtAction applies, for targets that the flows
// follow themselves (links, hand-over forms). Relative targets stay put.
bool staysOnHttps(const std::wstring& pageScheme, const std::wstring& target);
// The first form that has all the attributes named.
const HtmlFormInfo* firstFormWith(const std::vector<HtmlFormInfo>& forms, std::initializer_list<const char*> names);
std::string attribute(const HtmlAttributeMap& map, const char* name);
std::wstring attributeWide(const HtmlAttributeMap& map, const char* name);
// The input's type in lower case, as HTML compares it.
std::string inputType(const HtmlAttributeMap& input);
// A check box or radio button the page does not check: a browser leaves it
// out of the posted form, whatever its value.
bool isUncheckedChoice(const HtmlAttributeMap& input);
// Scans each hop's cookie text for the BI session cookie (logging the match
// under the heading) and hands to the collector the hops that held it, or
// every hop with collectEvery. True when any hop held it. Throws
// boost::regex_error.
bool scanHopsForNqid(const std::vector<std::wstring>& hops, const wchar_t* heading, bool collectEvery,
                     const std::function<int(const std::wstring&, std::wstring&)>& collect, std::wstring& collected);
// The attributes of a form's start tag: names in lower case, values with
// character references decoded, the first of a repeated name kept.
using FormTag = std::map<std::wstring, std::wstring>;
// One start tag of a page: its name in lower case and its attributes.
struct PageTag {
    std::wstring name;
    FormTag attributes;
};
// The start tags of the page in page order, read as a browser reads them
// (attributes in any order, quoted with " or ' or not at all); tags in
// comments and in script or style text are no tags and are skipped.
std::vector<PageTag> pageTags(const std::wstring& page);
// The start tags of the page's forms, read the same way.
std::vector<FormTag> formTags(const std::wstring& page);
// An attribute of a tag, empty when it has none.
std::wstring tagAttribute(const PageTag& tag, const wchar_t* name);
// Whether a tag (of the name given, or any when null) has exactly the name
// attribute given.
bool hasNamedTag(const std::vector<PageTag>& tags, const wchar_t* tagName, const wchar_t* name);
// Whether the tag's class attribute holds every class of the text.
bool hasClass(const PageTag& tag, const wchar_t* classes);
// The value of the first input or button named `name`
// (ignoring case): its value attribute, decoded; without one, empty for a
// button (as a browser sends it) and for another field the value of the
// page's submit button when that has one. False when no such field exists.
bool fieldValue(const std::vector<PageTag>& tags, const std::wstring& name, std::wstring& value);
// Scheme, host and port of an absolute URL ("origin") and the rest.
bool splitUrl(const std::wstring& url, std::wstring& origin, std::wstring& rest, std::wstring* schemeHost = nullptr,
              std::wstring* port = nullptr);
} // namespace ssoflow
