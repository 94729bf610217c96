// WebAuth: the identity provider's login form (passing its pages for browsers
// without JavaScript), the WebAuth cookie collector and the form-action finder
// that the WebAuth providers share.
#include "core/AppConstants.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

int GetSSOCookie(const std::wstring& text, std::wstring& accumulator)
{
    ssoflow::appendFirstCookie(text, L"(webauth_at[^=]*=[^;]*;)", L"GetSSOCookie: [Cookie]:%ws",
                               L"GetWebAuthCookie: Regex Exception : [%hs]",
                               L"GetWebAuthCookie: Some other regex Exception : [%hs]", accumulator);
    return 0;
}

int GetFormData_actionUrl(const std::wstring& page, std::wstring& action)
{
    action.clear();
    try {
        static const std::pair<const wchar_t*, int> patterns[] = {
            {L"(form name\\=\"login\"\\s)(method\\=\"post\"\\s)(autocomplete\\=\"OFF\"\\s)(action\\=)(\")([^\"]*)(\")",
             6},
            {L"(form name\\=\"login\"\\s)(action\\=)(\")([^\"]*)(\")(\\s*)(method\\=\"post\"\\s)", 4},
            {L"(form\\s*).*(action\\=)(\")([^\"]*)(\")(\\s*)(method\\=\"post\")", 4},
        };
        for (const auto& [pattern, group] : patterns) {
            boost::wsmatch match;
            if (boost::regex_search(page, match, ssoRegex(pattern, true))) {
                action = match[group].str();
                return 0;
            }
        }
        return -1;
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"SSO:WebAuth->GetFormData_actionUrl Regex Exception : [%hs]",
                      L"SSO:WebAuth->GetFormData_actionUrl Some other regex Exception : [%hs]");
    } catch (const std::runtime_error& e) {
        KSLOG(TL_ERROR, L"SSO:WebAuth->GetFormData_actionUrl Some other regex Exception : [%hs]",
              std::string(e.what()));
    }
    action.clear();
    return -1;
}

namespace
{
// The answer to the credentials is the login form once more (no second
// factor's frame, no SAML answer in it).
bool isLoginFormAgain(const std::wstring& page)
{
    return ssoflow::contains(page, L"<form") && ssoflow::contains(page, L"name=\"login\"") &&
           !ssoflow::contains(page, L"iframe") && !ssoflow::contains(page, L"SAMLResponse");
}
} // namespace

const std::wstring& CKSssoWebAuth::ssoUrlOf(const HttpExchange& exchange) const
{
    return runSsoUrl.empty() ? exchange.url : runSsoUrl;
}

int CKSssoWebAuth::login(kshttp_windows& client, HttpExchange& exchange, const std::wstring& ssoUrl,
                         const std::wstring& user, const std::wstring& password, std::wstring* outCookie)
{
    KSFUNC(TL_FUNC, "CKSssoWebAuth::login");
    const bool qaDuo = app && app->qaSwitch(L"@SSODuo");
    if (outCookie)
        outCookie->clear();
    const int32_t init = client.Initialize();
    if (init != 0) {
        errorText = "Single sign-on (WebAuth): the HTTP client could not start (" + wideToUtf8Lenient(ssoUrl) + ")";
        return init;
    }

    // Only this run's answers count: a cookie left from an earlier login (the
    // one a relogin replaces) would end the steps before the credentials go.
    cookie.clear();
    // Absolute form actions move the exchange to the identity provider; the
    // SAML post and Duo's parent page still belong to the SSO URL.
    runSsoUrl = ssoUrl;
    exchange.url = ssoUrl;
    exchange.reset();
    exchange.method = L"GET";
    exchange.relativeUrl = L"/";
    if (qaDuo) {
        exchange.host = ssoSetting(app, L"QADuoIdpHost", L"duo-qa-idp.kestrova.com");
        exchange.port = L"443";
        exchange.scheme = L"https";
        exchange.relativeUrl = L"/login";
    }
    int r = client.SendRequestEx(exchange);
    if (r != 0) {
        errorText = ssoflow::failedSend("Single sign-on (WebAuth): the sign-on page " + wideToUtf8Lenient(ssoUrl) +
                                            "/ could not be loaded",
                                        exchange);
        return r;
    }

    GetSSOCookie(exchange.requestCookies, cookie);
    if (!cookie.empty()) {
        KSLOG(TL_INFO, L"WebAuth->Login: found auth cookie:%ws", maskCookieValues(cookie));
        return 2;
    }

    auto where = [&] { return ssoflow::at(exchange); };
    // The identity provider's pages for browsers without JavaScript come before
    // the login form; a provider that keeps sending them is not followed forever.
    for (int form1Pages = 0;; ++form1Pages) {
        const std::wstring& page = exchange.responseBody;
        const bool hasForm = ssoflow::contains(page, L"<form");
        if (hasForm && (ssoflow::contains(page, L"name=\"login\"") ||
                        (qaDuo && ssoflow::contains(page, L"class=\"formtastic user\""))))
            break;
        if (!hasForm || !ssoflow::contains(page, L"name=\"form1\"")) {
            KSLOG(TL_ERROR, L"WebAuth->Login: could not find sso form");
            return fail("Single sign-on (WebAuth): the identity provider's login form was not found" + where());
        }
        if (form1Pages == kMaxForm1Pages) {
            KSLOG(TL_ERROR, L"WebAuth->Login: could not find sso form");
            return fail("Single sign-on (WebAuth): the identity provider sent its page for browsers without "
                        "JavaScript " +
                        std::to_string(kMaxForm1Pages) + " times without the login form" + where());
        }
        KSLOG(TL_INFO, L"WebAuth->Login: found sso form: Received form1 (JavaScript Disabled)");
        std::string body;
        if (ssoflow::contains(page, L"class=\"info-box\"") &&
            ssoflow::contains(page, L"browser does not support JavaScript")) {
            std::wstring proceed;
            if (GetFormDataValue(page, L"_eventId_proceed", proceed) == 0)
                body = "&" + formPair("_eventId_proceed", wideToUtf8Lenient(proceed));
        }
        std::wstring action;
        GetFormData_actionUrl(page, action);
        if (action.empty()) // nothing to post: the same page would come back
            return fail("Single sign-on (WebAuth): the identity provider's form has no action" + where());
        if (!ssoflow::aimAtAction(exchange, action))
            return fail("Single sign-on (WebAuth): the identity provider's form would leave https" + where());
        exchange.postData = body;
        exchange.method = L"POST";
        r = client.SendRequestEx(exchange);
        if (r != 0) {
            errorText =
                ssoflow::failedSend("Single sign-on (WebAuth): posting the identity provider's form failed", exchange);
            return r;
        }
        KSLOG(TL_INFO, L"WebAuth->Login: isJavaScriptDisabled: true");
    }

    KSLOG(TL_INFO, L"WebAuth->Login: found sso form: ");
    const std::wstring page = exchange.responseBody;
    std::string body;
    std::wstring proceed;
    if (GetFormDataValue(page, L"_eventId_proceed", proceed) == 0)
        body = formPair("username", wideToUtf8Lenient(user)) + "&" + formPair("password", wideToUtf8Lenient(password)) +
               "&" + formPair("_eventId_proceed", wideToUtf8Lenient(proceed));
    if (qaDuo) {
        std::wstring token;
        if (GetFormDataValue(page, L"authenticity_token", token) == 0)
            body += formPair("authenticity_token", wideToUtf8Lenient(token)) + "&" +
                    formPair("email", wideToUtf8Lenient(app->qaDuoMail())) + "&" +
                    formPair("password", wideToUtf8Lenient(app->qaDuoPassword())) + "&commit=Log+in&_=";
    }
    std::wstring action;
    GetFormData_actionUrl(page, action);
    if (qaDuo)
        action = L"/sessions";
    if (action.empty())
        return fail("Single sign-on (WebAuth): the login form has no action" + where());
    if (!ssoflow::aimAtAction(exchange, action))
        return fail("Single sign-on (WebAuth): the login form would send the password over plain http" + where());
    exchange.postData = body;
    exchange.method = L"POST";
    exchange.secretAnswers = true; // signed requests, tokens and assertions from here on
    r = client.SendRequestEx(exchange);
    if (r != 0) {
        errorText = ssoflow::failedSend("Single sign-on (WebAuth): posting the login form failed", exchange);
        return r;
    }
    if (isLoginFormAgain(exchange.responseBody)) {
        // The identity provider answered the credentials with its login form:
        // it did not accept them (no second factor or service provider follows).
        KSLOG(TL_ERROR, L"WebAuth->Login: the identity provider answered with its login form again");
        errorText =
            "Single sign-on (WebAuth): the identity provider did not accept the user name or password" + where();
        return SSO_REJECTED;
    }
    KSLOG(TL_INFO, L"WebAuth->Login: successful");
    return r;
}
