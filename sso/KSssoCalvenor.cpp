// The two WebAuth providers: WebAuth with the site's custom BI credentials
// (credential service "/secapi/stoapi.cgi" and the BI login that yields the
// BI session cookie), and WebAuth with a Duo second factor in front of a SAML
// service provider. A cookie goes into the shared table only after the whole
// login has succeeded.
#include "core/AppConstants.h"
#include "core/HttpExchange.h"
#include "core/JsonAnswer.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <sstream>

namespace
{

// A credential-service answer for a log line: the password and work key masked.
std::wstring maskCredentialAnswer(const std::wstring& body)
{
    static const boost::wregex secret = ssoRegex(L"(\"(?:uip|uwk)\"\\s*:\\s*\")[^\"]*", true);
    try {
        return boost::regex_replace(body, secret, L"$1****");
    } catch (const std::exception&) {
        return L"****";
    }
}

} // namespace

// ---------------------------------------------------------------- custom BI credentials

bool CKSssoCalvenorWebAuth::usesCustomOBIinfo(const std::wstring&)
{
    return true;
}

int CKSssoCalvenorWebAuth::login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                                 std::wstring* outCookie)
{
    KSFUNC(TL_FUNC, "CKSssoCalvenorWebAuth::login");
    errorText.clear();
    beginRun();
    customInfo.message.clear();
    if (outCookie)
        outCookie->clear();
    if (getCachedCookie(ssoUrl, user, password)) {
        if (outCookie)
            *outCookie = cookie;
        return SSO_LOGGED_IN;
    }
    auto client = newHttpClient();
    HttpExchange exchange;
    // Whatever the steps end with, the pages and hops they reached decide;
    // only a refusal of the credentials ends the login here.
    if (CKSssoWebAuth::login(*client, exchange, ssoUrl, user, password, outCookie) == SSO_REJECTED)
        return SSO_REJECTED;
    int r = postMultifactorForm(*client, exchange, user);
    if (r != 0)
        return r;
    exchange.printAllSetCookies();

    cookie.clear();
    for (const std::wstring& hop : exchange.cookiesPerHop)
        GetSSOCookie(hop, cookie);
    if (cookie.empty()) {
        KSLOG(TL_ERROR, L"WebAuth->Login: could not find auth cookie");
        if (errorText.empty())
            errorText = "Single sign-on (WebAuth): no WebAuth cookie after the sign-on" + ssoflow::at(exchange);
        return SSO_FAILED;
    }
    errorText.clear();
    KSLOG(TL_INFO, L"WebAuth->Login: found auth cookie :%ws", maskCookieValues(cookie));
    if (outCookie)
        *outCookie = cookie;
    r = GetCustomOBIinfo(ssoUrl);
    if (r == 0)
        // A cookie the shared table does not take (no session service, a full
        // table) stays this sign-on's own; other connections sign on themselves.
        cacheCookie(ssoUrl, user, password);
    return r;
}

int CKSssoCalvenorWebAuth::postMultifactorForm(kshttp_windows& client, HttpExchange& exchange, const std::wstring& user)
{
    const std::wstring page = exchange.responseBody;
    // The form named multifactor_send, whatever server its action names: a
    // foreign one is refused below, naming both servers.
    std::wstring action;
    bool multifactor = false;
    for (const ssoflow::FormTag& form : ssoflow::formTags(page)) {
        const auto name = form.find(L"name");
        if (name == form.end() || name->second != L"multifactor_send")
            continue;
        const auto found = form.find(L"action");
        if (found != form.end())
            action = found->second;
        multifactor = true;
        break;
    }
    if (!multifactor) {
        KSLOG(TL_INFO, L"WebAuth->Login: Did not find multifactor form");
        return 0;
    }
    KSLOG(TL_INFO, L"WebAuth->Login: found multifactor form: ");
    auto value = [&](const wchar_t* name) {
        std::wstring v;
        // A field the form does not hold is sent empty; the identity
        // provider's answer says whether it was needed.
        (void)GetFormDataValue(page, name, v);
        return wideToUtf8Lenient(v);
    };
    const std::string body = "rm=multifactor&" + formPair("RT", value(L"RT")) + "&" + formPair("ST", value(L"ST")) +
                             "&" + formPair("username", wideToUtf8Lenient(user)) + "&" +
                             formPair("default_device", value(L"default_device")) + "&default_factor=mp&" +
                             formPair("devices_cache", value(L"devices_cache")) + "&remember_login=no&otp=1&" +
                             formPair("device_id", value(L"device_id")) + "&factor_type=mp&send=Sending...";
    if (action.empty()) {
        KSLOG(TL_ERROR, L"WebAuth->Login: Unable to get multifactor actionUrl ");
        return fail("Single sign-on (WebAuth): the multifactor form has no action");
    }
    if (const auto aim = ssoflow::aimAtAction(exchange, action); !aim)
        return fail("Single sign-on (WebAuth): " + aim.refusal("the multifactor form", "would leave https"));
    exchange.postData = body;
    exchange.method = L"POST";
    const int r = client.SendRequestEx(exchange);
    if (r != 0)
        errorText = ssoflow::failedSend("Single sign-on (WebAuth): posting the multifactor form failed", exchange);
    return r;
}

int CKSssoCalvenorWebAuth::GetCustomOBIinfo(const std::wstring& url)
{
    const bool qaDuo = app && app->qaSwitch(L"@SSODuo");
    KSLOG(TL_INFO, L"WebAuth->Login: Execute Calvenor specific integrations");
    customInfo.clear();
    const std::string where = " (" + wideToUtf8Lenient(url) + ")";
    if (cookie.empty()) {
        KSLOG(TL_ERROR, L"SSO->Login(GetCustomOBIinfo): SSO cookie is empty");
        return fail("Single sign-on (WebAuth): no sign-on cookie to ask the credential service with" + where);
    }
    auto client = newHttpClient();
    const int32_t init = client->Initialize();
    if (init != 0) {
        KSLOG(TL_ERROR, L"SSO->Login(GetCustomOBIinfo): http initialize failed");
        errorText = "Single sign-on (WebAuth): the HTTP client could not start" + where;
        return init;
    }
    HttpExchange exchange;
    exchange.url = qaDuo ? L"http://localhost:9090" : url;
    exchange.postData = " ";
    exchange.cookie = wideToUtf8Lenient(cookie);
    exchange.sendCookies = true;
    exchange.secretAnswers = true; // the BI password and work key
    exchange.relativeUrl = L"/secapi/stoapi.cgi";
    exchange.method = L"POST";
    const int r = client->SendRequestEx(exchange);
    if (r != 0) {
        KSLOG(TL_ERROR, L"SSO->Login(GetCustomOBIinfo): SendRequestEx failed");
        errorText = ssoflow::failedSend("Single sign-on (WebAuth): the credential service " +
                                            wideToUtf8Lenient(exchange.url) + "/secapi/stoapi.cgi could not be asked",
                                        exchange);
        return r;
    }
    exchange.printAllSetCookies();
    const std::wstring masked = maskCredentialAnswer(exchange.responseBody);
    KSLOGBLOCK(TL_INFO3, L"SSO->Login(calvenor): OBI login: got responseData:", masked);
    try {
        namespace pt = boost::property_tree;
        pt::ptree answer;
        readJsonAnswer(wideToUtf8Lenient(exchange.responseBody), answer);
        customInfo.clear();
        customInfo.status = answer.get<std::string>("status");
        if (customInfo.status != "success") {
            KSLOG(TL_ERROR, L"SSO->Login(GetCustomOBIinfo): Unable to get OBI password for user:%hs error[%hs]",
                  customInfo.uid, customInfo.status);
            const std::string status = customInfo.status;
            customInfo.clear();
            return fail("Single sign-on (WebAuth): the credential service refused the BI credentials (status \"" +
                        status + "\")" + where);
        }
        customInfo.uid = answer.get<std::string>("uid");
        customInfo.uip = answer.get<std::string>("uip");
        customInfo.uwk = answer.get<std::string>("uwk");
    } catch (const std::exception&) {
        KSLOG(TL_ERROR, L"SSO->Login(GetCustomOBIinfo): unknown exception");
        KSLOGBLOCK(TL_INFO, L"SSO->Login(GetCustomOBIinfo): unknown exception : response Data", masked);
        customInfo.clear();
        errorText = "Single sign-on (WebAuth): the credential service's answer is not the expected JSON" + where;
        return SSO_REJECTED;
    }
    return GetOBI_NQID(url, customInfo);
}

int CKSssoCalvenorWebAuth::GetOBI_NQID(const std::wstring& url, CustomOBIInfo& info)
{
    auto client = newHttpClient();
    const int32_t init = client->Initialize();
    const std::string where = " (" + wideToUtf8Lenient(url) + ")";
    if (init != 0) {
        KSLOG(TL_ERROR, L"SSO->Login(GetOBI_NQID): http initialize failed");
        errorText = "Single sign-on (WebAuth): the HTTP client could not start" + where;
        return init;
    }
    KSLOG(TL_INFO, L"SSO->Login(GetOBI_NQID): SSO:%ws", maskCookieValues(cookie));
    // The BI credentials go in a form body, never in the address (which servers
    // and proxies log).
    HttpExchange exchange;
    exchange.url = url;
    exchange.cookie = wideToUtf8Lenient(cookie);
    exchange.sendCookies = true;
    exchange.relativeUrl = L"/analytics/saw.dll?Go";
    exchange.postData =
        formPair("NQUser", info.uid) + "&" + formPair("NQPassword", info.uip) + "&" + formPair("WKEY", info.uwk);
    exchange.method = L"POST";
    const int r = client->SendRequestEx(exchange);
    if (r == 0) {
        exchange.printAllSetCookies();
        for (const std::wstring& hop : exchange.cookiesPerHop) {
            std::wstring nqid;
            getNQIDCookie(hop, nqid);
            if (!nqid.empty()) {
                KSLOG(TL_INFO, L"SSO->Login(GetOBI_NQID): found NQID Cookie [%ws]", maskCookieValues(nqid));
                info.nqidCookie = wideToUtf8Lenient(nqid);
                return 0;
            }
        }
    }
    KSLOG(TL_ERROR, L"SSO->Login(GetOBI_NQID): Unable to get NQID");
    errorText = r != 0 ? ssoflow::failedSend("Single sign-on (WebAuth): the BI login " + wideToUtf8Lenient(url) +
                                                 "/analytics/saw.dll?Go could not be reached",
                                             exchange)
                       : "Single sign-on (WebAuth): the BI login with the custom credentials set no ORA_BIPS_NQID "
                         "cookie" +
                             where;
    return r != 0 ? r : SSO_FAILED;
}

// ---------------------------------------------------------------- WebAuth with SAML

int GetSAMLCookie(const std::wstring& text, std::wstring& accumulator)
{
    ssoflow::appendFirstCookie(text, L"(_shibsession_[^=]*=[^;]*;)", L"SSO:GetSAMLCookie: [Cookie]:%ws",
                               L"SSO:GetSAMLCookie: Regex Exception : [%hs]",
                               L"SSO:GetSAMLCookie: Some other regex Exception : [%hs]", accumulator);
    return 0;
}

int CKSssoWebAuthWithSAML::login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                                 std::wstring* outCookie)
{
    errorText.clear();
    beginRun();
    customInfo.message.clear();
    auto client = newHttpClient();
    HttpExchange exchange;
    if (getCachedCookie(ssoUrl, user, password)) {
        if (outCookie)
            *outCookie = cookie;
        return SSO_LOGGED_IN;
    }
    auto failed = [&](int r) {
        KSLOG(TL_ERROR, L"WebAuth(SAML)->Login: failed...");
        if (errorText.empty())
            errorText = "Single sign-on (WebAuth with SAML) failed" + ssoflow::at(exchange);
        return r;
    };
    cookie.clear();
    int r = CKSssoWebAuth::login(*client, exchange, ssoUrl, user, password, outCookie);
    if (r < 0)
        return failed(r);
    if (cookie.empty()) {
        r = HandleMultiFactorDuoAuthentication(*client, exchange);
        if (r < 0)
            return failed(r);
    }
    cookie.clear();
    GetSAMLCookie(exchange.requestCookies, cookie);
    if (!cookie.empty()) {
        KSLOG(TL_INFO, L"WebAuth(SAML)->Login_: found auth cookie:%ws", maskCookieValues(cookie));
        // A cookie the shared table does not take (no session service, a full
        // table) stays this sign-on's own; other connections sign on themselves.
        cacheCookie(ssoUrl, user, password);
        return SSO_LOGGED_IN;
    }
    r = postSAMLResponse(*client, exchange);
    for (const std::wstring& hop : exchange.cookiesPerHop)
        GetSAMLCookie(hop, cookie);
    if (cookie.empty()) {
        KSLOG(TL_ERROR, L"WebAuth(SAML)->Login: could not find SAML cookie");
        if (r >= 0)
            errorText = "Single sign-on (WebAuth with SAML): the service provider set no session cookie" +
                        ssoflow::at(exchange);
        return failed(SSO_FAILED);
    }
    KSLOG(TL_INFO, L"WebAuth(SAML)->Login: found SAML cookie :%ws", maskCookieValues(cookie));
    if (r < 0)
        return failed(r);
    // A cookie the shared table does not take (no session service, a full
    // table) stays this sign-on's own; other connections sign on themselves.
    cacheCookie(ssoUrl, user, password);
    return r;
}

int CKSssoWebAuthWithSAML::postSAMLResponse(kshttp_windows& client, HttpExchange& exchange)
{
    const std::wstring page = exchange.responseBody;
    const std::vector<ssoflow::FormTag> forms = ssoflow::formTags(page);
    const auto withAction = std::find_if(forms.begin(), forms.end(),
                                         [](const ssoflow::FormTag& form) { return form.count(L"action") != 0; });
    std::wstring action, relayState, samlResponse;
    if (withAction == forms.end() || GetFormDataValue(page, L"SAMLResponse", samlResponse) != 0) {
        KSLOG(TL_ERROR, L"WebAuth(SAML)->Login: Could not find SAML Response");
        return fail("Single sign-on (WebAuth with SAML): the identity provider's answer holds no SAML response" +
                    ssoflow::at(exchange));
    }
    KSLOG(TL_INFO, L"WebAuth(SAML)->Login: Found SAML Response");
    if (GetFormData_actionUrl(page, action) != 0)
        action = withAction->at(L"action"); // a form without method="post" still posts its answer here
    // decoded, like the action and the response; a relay state is optional
    // (none is sent back empty)
    (void)GetFormDataValue(page, L"RelayState", relayState);
    const std::string encodedResponse = formEncodeWide(samlResponse);
    const std::string body = "RelayState=" + formEncodeWide(relayState) + "&SAMLResponse=" + encodedResponse;
    // The relay state is the service provider's own state for this sign-on
    // (a key into its session store, or the address to come back to with its
    // tokens): like the assertion, it is logged only as being there.
    KSLOG(TL_INFO3, L"RelayState[%ws] SAMLResponse[size:%d]", relayState.empty() ? L"" : L"****",
          static_cast<int>(encodedResponse.size()));
    if (action.empty()) {
        KSLOG(TL_ERROR, L"WebAuth(SAML)->Login: Unable to get SAML Response actionUrl ");
        return fail("Single sign-on (WebAuth with SAML): the SAML form has no action");
    }
    // The action is read against the page that holds the form; the answer
    // goes to its path and query (from the Shibboleth handler on, when the
    // path names one) on the service provider.
    kscurl::UrlParts target;
    if (!ssoflow::readOnPage(exchange, action, target)) {
        KSLOG(TL_ERROR, L"WebAuth(SAML)->Login: the SAML form's action is no http(s) address: %ws",
              maskTokensForLog(action));
        return fail("Single sign-on (WebAuth with SAML): the SAML form's action is not an http or https address" +
                    ssoflow::at(exchange));
    }
    std::wstring path = utf8ToWideLenient(target.path);
    const size_t shibboleth = path.find(L"Shibboleth");
    if (shibboleth != std::wstring::npos && shibboleth < path.find(L'?'))
        path = L"/" + path.substr(shibboleth);
    // The answer goes to the service provider of the SSO URL, whatever host
    // the form names, and whichever server an absolute login-form action
    // moved the exchange to.
    exchange.url = ssoUrlOf(exchange);
    KSLOG(TL_INFO, L"Host[%ws] ActionUrl[%ws] cstrPostData[size:%d]", exchange.url, maskTokensForLog(action),
          static_cast<int>(body.size()));
    exchange.scheme.clear();
    exchange.host.clear();
    exchange.port.clear();
    exchange.cookie.clear();
    exchange.relativeUrl = path;
    exchange.postData = body;
    exchange.method = L"POST";
    const int r = client.SendRequestEx(exchange);
    exchange.printAllSetCookies();
    if (r != 0)
        errorText = ssoflow::failedSend("Single sign-on (WebAuth with SAML): posting the SAML response to " +
                                            wideToUtf8Lenient(exchange.url) + " failed",
                                        exchange);
    return r;
}
