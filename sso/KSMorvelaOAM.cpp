// MorvelaOAM portal: the BI server's "/analytics" page redirects to the
// university's services portal; its form is posted (with the portal's
// cookies) and the portal and BI session cookies are taken from the answer.
// This flow keeps nothing in the shared cookie table.
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

// The setting replaces the default host name; in the code here it is used for the names of the
// portal's cookies, not for choosing where requests go.
std::wstring CKSMorvelaOAM::portalHost() const
{
    return ssoSetting(app, L"MorvelaPortalHost", L"portal.morvela.es");
}

int CKSMorvelaOAM::GetmorvelaoamCookies(const std::wstring& hopText, std::wstring& collected)
{
    // The host becomes part of two patterns below, so it is escaped to match as plain text and not
    // as regex syntax.
    const std::wstring host = escapeForRegex(portalHost());
    // Each pattern has one group that runs from the cookie's name through its closing semicolon:
    // "JSESSIONID=ab12; path=/" gives "JSESSIONID=ab12;". A cookie with no semicolon after it does
    // not match. The part [^=]* lets a name carry a suffix before the equals sign. The host's
    // OAMAuthnCookie is listed twice because its port may be joined with a colon or an underscore.
    const CookieCollector collector{
        "CKSMorvelaOAM::GetmorvelaoamCookies",
        L"GetBrannickCookies: [All Cookies]: \n\n",
        {L"(JSESSIONID[^=]*=[^;]*;)", L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)", L"(_WL_AUTHCOOKIE_JSESSIONID[^=]*=[^;]*;)",
         L"(ORA_BIPS_NQID[^=]*=[^;]*;)", L"(OAMAuthnCookie_" + host + L":443[^=]*=[^;]*;)",
         L"(OAMAuthnCookie_" + host + L"_443[^=]*=[^;]*;)", L"(OAMAuthnHintCookie[^=]*=[^;]*;)"},
        L"Get MorvelaCookies: Regex Exception : [%hs]",
        L"Get MorvelaCookies: Some other regex Exception : [%hs]",
    };
    return collectCookies(collector, hopText, collected);
}

int CKSMorvelaOAM::login(SSOLoginInfo& info)
{
    KSFUNC(TL_FUNC, "CKSMorvelaOAM::login");
    errorText.clear();
    beginRun();
    if (info.outCookie)
        info.outCookie->clear();
    const std::string site = " (" + wideToUtf8Lenient(info.ssoUrl) + ")";

    auto client = newHttpClient();
    if (client->Initialize() != 0) {
        KSLOG(TL_ERROR, L"Morvela->login: could not get login form information");
        return fail("Single sign-on (Morvela): the HTTP client could not start" + site);
    }
    HttpExchange exchange;
    exchange.url = info.ssoUrl;
    exchange.method = L"GET";
    exchange.relativeUrl = L"/analytics";
    KSLOG(TL_INFO, L"Morvela Main URL : %ws ", maskTokensForLog(exchange.url));
    if (client->SendRequestEx6(exchange) != 0) {
        KSLOG(TL_ERROR, L"Morvela->login: could not get login form information");
        return fail(ssoflow::failedSend("Single sign-on (Morvela): the sign-on pages" + site + " could not be loaded",
                                        exchange));
    }
    // Host and port are not set before the GET, so this text can be built only after it. It stays
    // fixed from then on, and later errors name the page that held the form even after the POST
    // has changed the exchange.
    const std::string page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);

    std::vector<HtmlFormInfo> pages;
    // The whole-page record is needed for its title, which tells whether this is the portal page;
    // the forms supply the action and the fields.
    getPageLinks(pages, exchange.responseBody);
    std::vector<HtmlFormInfo> forms;
    getPageForms(forms, exchange.responseBody);
    std::wstring action;
    try {
        // Group 3 starts at the scheme, after "action=" and the opening quote. The pattern demands
        // http or https, so a relative action can come only from the parsed form.
        const boost::wregex actionPattern = ssoRegex(
            L"(action\\s*=?)(\\s*\"\\s*)((((http[s]?:\\/?\\/?)([^:\\/\\s]+))(:?[\\d]*))([\\s\\S])+)(\")", true);
        boost::wsmatch match;
        if (!pages.empty() &&
            ssoflow::attribute(pages[0].attributes, "title")
                    .find("Acceso al Portal de Servicios Universidad de Morvela") != std::string::npos) {
            // The portal form's own action, as a browser reads the form (any
            // address form); else the first absolute action of the page.
            if (!forms.empty() && !ssoflow::attribute(forms[0].attributes, "action").empty())
                action = ssoflow::attributeWide(forms[0].attributes, "action");
            else if (boost::regex_search(exchange.responseBody, match, actionPattern))
                action = match[3].str();
        }
    } catch (const boost::regex_error& e) {
        // Logging is enough here: action is still empty after an exception, and the test below
        // turns that into the login's failure.
        logRegexError(e, L"Morvela->login: Regex Exception : [%hs]",
                      L"Morvela->login: Some other regex Exception : [%hs]");
    } catch (const std::runtime_error& e) {
        KSLOG(TL_ERROR, L"Morvela->login: Some other regex Exception : [%hs]", std::string(e.what()));
    }
    // Reached with an empty action when the page has another title, no action was found or the
    // pattern failed; all of these end with the same message.
    if (action.empty()) {
        KSLOG(TL_ERROR, L"Morvela->login: could not find Morvela Home page");
        return fail("Single sign-on (Morvela): the portal's home page was not found" + page);
    }
    KSLOG(TL_INFO, L"OrgReqUrl  %ws ", maskTokensForLog(action));
    if (!forms.empty())
        KSLOG(TL_INFO, L"Action URL Initial: %ws ", maskTokensForLog(action));
    std::string body;
    bool userFound = false, passwordFound = false;
    if (!forms.empty()) {
        for (const HtmlAttributeMap& input : forms[0].inputs) {
            // Inputs without a type or name are left out, as are choices that are not checked. The
            // rest, hidden fields included, go back with the value the page gave them.
            if (!hasAttribute(input, "type") || !hasAttribute(input, "name") || ssoflow::isUncheckedChoice(input))
                continue;
            const std::string name = ssoflow::attribute(input, "name");
            const std::string id = ssoflow::attribute(input, "id");
            std::string pair;
            // The two fields are recognised by id, but sent under the name the page gives them. An
            // input with id "c2" and name "u" thus sends the user under "u", and its own value
            // attribute is ignored.
            if (id == "c2") {
                pair = formPair(name, wideToUtf8Lenient(info.user));
                userFound = true;
            } else if (id == "c3") {
                pair = formPair(name, wideToUtf8Lenient(info.password));
                passwordFound = true;
            } else {
                pair = formPair(name, ssoflow::attribute(input, "value"));
            }
            // Only the first pair goes in without a separator: a=1 followed by b=2 gives a=1&b=2.
            body += (body.empty() ? "" : "&") + pair;
        }
    }
    // Both fields must have been seen before anything is posted. With no parsed form the flags
    // stay false, so the login ends here even if the pattern above found an action.
    if (!userFound || !passwordFound) {
        KSLOG(TL_ERROR, L"Morvela : could not find username & passsword field in the html form");
        return fail("Single sign-on (Morvela): the portal form has no user name or password field" + page);
    }

    // The portal takes its form back, with the cookies it set on the way
    // (the run's cookie store sends them, as a browser does, and only them:
    // the cookies the BI server set on its redirect stay with the BI
    // server); the user name and password go only to the portal's own server.
    if (const auto aim = ssoflow::aimAtAction(exchange, action); !aim)
        return fail("Single sign-on (Morvela): " +
                    aim.refusal("the portal form", "would send the password over plain http" + page));
    // The exchange still carries what the GET left in it. This is done once aimAtAction has
    // accepted the target, so a refused action returns before the password is put into postData.
    exchange.requestCookies.clear();
    exchange.cookie.clear();
    exchange.postData = body;
    exchange.method = L"POST";
    exchange.sendCookies = false;
    if (client->SendRequestEx4(exchange) != 0) {
        // The portal's answer may repeat the submitted password, so the page is masked with it
        // before it reaches the log.
        KSLOGBLOCK(TL_INFO, L"Morvela->login: (POST) redirection failed - Unable to get NQID",
                   maskSecretPageForLog(exchange.responseBody, info.password));
        return fail(ssoflow::failedSend("Single sign-on (Morvela): posting the portal form failed", exchange));
    }

    std::wstring collected;
    bool found = false;
    // The cookie patterns are built during this scan, partly from the configured host, so a
    // pattern error can still appear here. Unlike the catch above, this one returns at once, since
    // no later test would tell it from a refused password.
    try {
        found = ssoflow::scanHopsForNqid(
            exchange.cookiesPerHop, L"Morvela->login: Found NQID: [Cookie]:", false,
            [this](const std::wstring& hop, std::wstring& text) { return GetmorvelaoamCookies(hop, text); }, collected);
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"Morvela->login: Regex Exception : [%hs]",
                      L"Morvela->login: Some other regex Exception : [%hs]");
        return fail("Single sign-on (Morvela): the sign-on cookies could not be read" + page);
    }
    // Both conditions are needed: a session cookie seen in some hop and cookie text actually
    // gathered. Otherwise the portal did answer, so the result is SSO_REJECTED and not a technical
    // failure; errorText is set directly because the return code differs from that of fail().
    if (!found || collected.empty()) {
        KSLOGBLOCK(TL_INFO, L"Morvela->login: Unable to get NQID :",
                   maskSecretPageForLog(exchange.responseBody, info.password));
        errorText = "Single sign-on (Morvela): the portal did not accept the user name or password" + page;
        return SSO_REJECTED;
    }
    cookie = collected;
    info.biUrl = info.ssoUrl;
    info.biHost = info.ssoUrl;
    // This is the port as the exchange holds it after the POST, while the URL and host fields both
    // take the configured sign-on address.
    info.biPort = exchange.port;
    return SSO_LOGGED_IN;
}
