// Oracle Access Manager: GET the BI server's "/analytics/", which the access
// manager redirects to its login page; post the login form; keep the access
// manager's cookies once the BI server has set its session cookie.
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

int GetOAMCookies(const std::wstring& hopText, std::wstring& collected)
{
    static const CookieCollector collector{
        "GetOAMCookies",
        L"GetOAMCookies: [All Cookies]:\n\n",
        {L"(_WL_AUTHCOOKIE_JSESSIONID[^=]*=[^;]*;)", L"(BIGipServeridentity[^=]*=[^;]*;)",
         L"(OAMAuthnCookie_obiee[^=]*=[^;]*;)", L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)"},
        L"SSO:GetOAMCookies: Regex Exception : [%hs]",
        L"SSO:GetOAMCookies: Some other regex Exception : [%hs]",
    };
    return collectCookies(collector, hopText, collected);
}

namespace
{
// Whether a browser sends an input of this type when it has no value: every
// field but the buttons (sent only when pressed), unchecked boxes and files.
bool sentWithoutValue(const std::string& type)
{
    for (const char* skipped : {"submit", "button", "reset", "image", "checkbox", "radio", "file"})
        if (type == skipped)
            return false;
    return true;
}

} // namespace

int CKSssoOAM::login(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                     std::wstring* outCookie)
{
    KSFUNC(TL_FUNC, "CKSssoOAM::login");
    errorText.clear();
    beginRun();
    if (outCookie)
        outCookie->clear();
    if (getCachedCookie(ssoUrl, user, password)) {
        if (outCookie)
            *outCookie = cookie;
        return SSO_LOGGED_IN;
    }
    const std::string where = " (" + wideToUtf8Lenient(ssoUrl) + ")";

    auto client = newHttpClient();
    const int32_t init = client->Initialize();
    if (init != 0) {
        errorText = "Single sign-on (OAM): the HTTP client could not start" + where;
        return init;
    }

    HttpExchange exchange;
    {
        // End any access-manager session this client may still hold.
        auto logout = newHttpClient();
        logout->Initialize();
        exchange.url = ssoUrl;
        exchange.method = L"GET";
        exchange.relativeUrl = L"/oam/server/logout.html";
        logout->SendRequestEx(exchange);
        exchange.reset();
    }

    exchange.url = ssoUrl;
    exchange.method = L"GET";
    exchange.relativeUrl = L"/analytics/";
    if (client->SendRequestEx(exchange) != 0)
        return fail(ssoflow::failedSend("Single sign-on (OAM): the sign-on pages from " + wideToUtf8Lenient(ssoUrl) +
                                            "/analytics/ could not be loaded",
                                        exchange));

    std::vector<HtmlFormInfo> forms;
    getPageForms(forms, exchange.responseBody);
    const HtmlFormInfo* form = nullptr;
    for (const HtmlFormInfo& f : forms) {
        if (hasAttribute(f.attributes, "id") && hasAttribute(f.attributes, "action") &&
            ssoflow::attribute(f.attributes, "action").find("oam") != std::string::npos) {
            form = &f;
            break;
        }
    }
    const std::string page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
    if (!form) {
        KSLOG(TL_ERROR, L"SSO: OAM->login: could not find oam sso form");
        return fail("Single sign-on (OAM): the access manager's login form was not found" + page);
    }

    std::string body;
    bool userFound = false, passwordFound = false;
    for (const HtmlAttributeMap& input : form->inputs) {
        if (!hasAttribute(input, "type") || !hasAttribute(input, "name"))
            continue;
        const std::string name = ssoflow::attribute(input, "name");
        const std::string id = ssoflow::attribute(input, "id");
        std::string piece;
        if (id == "username") {
            piece = formPair(name, wideToUtf8Lenient(user));
            userFound = true;
        } else if (id == "password") {
            piece = formPair(name, wideToUtf8Lenient(password));
            passwordFound = true;
        } else if (ssoflow::isUncheckedChoice(input)) {
            // A box or radio that is not checked is not part of the form's data.
        } else if (hasAttribute(input, "value") || sentWithoutValue(ssoflow::inputType(input))) {
            // A field without a value goes as "name=", as a browser sends it.
            piece = formPair(name, ssoflow::attribute(input, "value"));
        }
        if (!piece.empty())
            body += (body.empty() ? "" : "&") + piece;
    }
    if (!userFound || !passwordFound) {
        KSLOG(TL_ERROR, L"SSO: OAM->login: could not find username passsword field in the html form");
        return fail("Single sign-on (OAM): the login form has no user name or password field" + page);
    }

    if (const auto aim = ssoflow::aimAtAction(exchange, ssoflow::attributeWide(form->attributes, "action")); !aim)
        return fail("Single sign-on (OAM): " +
                    aim.refusal("the login form", "would send the password over plain http" + page));
    exchange.postData = body;
    exchange.method = L"POST";
    if (client->SendRequestEx(exchange) != 0) {
        KSLOGBLOCK(TL_INFO, L"SSO->Login(OAM): (POST) redirection failed - Unable to get NQID",
                   maskSecretPageForLog(exchange.responseBody, password));
        return fail(ssoflow::failedSend("Single sign-on (OAM): posting the login form failed", exchange));
    }

    bool nqidSeen = false;
    std::wstring collected;
    try {
        nqidSeen = ssoflow::scanHopsForNqid(exchange.cookiesPerHop, L"SSO->Login(OAM):Found NQID: [Cookie]:", true,
                                            GetOAMCookies, collected);
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"SSO->Login(OAM): Regex Exception : [%hs]",
                      L"SSO->Login(OAM): Some other regex Exception : [%hs]");
        return fail("Single sign-on (OAM): the sign-on cookies could not be read" + page);
    }
    if (!nqidSeen) {
        KSLOGBLOCK(TL_INFO, L"SSO->Login(OAM): Unable to get NQID :",
                   maskSecretPageForLog(exchange.responseBody, password));
        errorText = "Single sign-on (OAM): the access manager did not accept the user name or password" + page;
        return SSO_REJECTED;
    }
    if (collected.empty())
        return fail("Single sign-on (OAM): the BI server set its session cookie but the access manager set none of "
                    "its cookies" +
                    page);
    KSLOGBLOCK(TL_INFO, L"SSO->Login(OAM): Cookie :", maskCookieValues(collected));
    cookie = collected;
    // A cookie the shared table does not take (no session service, a full
    // table) stays this sign-on's own; other connections sign on themselves.
    cacheCookie(ssoUrl, user, password);
    return SSO_LOGGED_IN;
}
