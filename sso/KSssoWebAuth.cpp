// WebAuth: the identity provider's login form (passing its pages for browsers
// without JavaScript), the WebAuth cookie collector and the form-action finder
// that the WebAuth providers share.
#include "core/AppConstants.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <cwchar>
#include <map>
#include <vector>

int GetSSOCookie(const std::wstring& text, std::wstring& accumulator)
{
    ssoflow::appendFirstCookie(text, L"(webauth_at[^=]*=[^;]*;)", L"GetSSOCookie: [Cookie]:%ws",
                               L"GetWebAuthCookie: Regex Exception : [%hs]",
                               L"GetWebAuthCookie: Some other regex Exception : [%hs]", accumulator);
    return 0;
}

namespace
{
using TagAttributes = ssoflow::FormTag;

bool startsWithNoCase(const std::wstring& text, size_t at, const wchar_t* word)
{
    for (size_t i = 0; word[i]; ++i)
        if (at + i >= text.size() || toLowerChar(text[at + i]) != word[i])
            return false;
    return true;
}

bool isTagSpace(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f';
}

// The attributes of the start tag whose name ends at `at`, read as a browser
// reads them: in any order, quoted with " or ' (across line ends), unquoted,
// or bare; names in lower case, character references decoded, the first of
// a repeated name kept. `at` is left after the tag.
TagAttributes readTagAttributes(const std::wstring& page, size_t& at)
{
    TagAttributes attributes;
    while (at < page.size()) {
        while (at < page.size() && (isTagSpace(page[at]) || page[at] == L'/'))
            ++at;
        if (at >= page.size() || page[at] == L'>')
            break;
        const size_t nameStart = at;
        while (at < page.size() && !isTagSpace(page[at]) && page[at] != L'>' && page[at] != L'/' &&
               (page[at] != L'=' || at == nameStart))
            ++at;
        std::wstring name = page.substr(nameStart, at - nameStart);
        for (wchar_t& c : name)
            c = toLowerChar(c);
        size_t look = at;
        while (look < page.size() && isTagSpace(page[look]))
            ++look;
        std::wstring value;
        if (look < page.size() && page[look] == L'=') {
            at = look + 1;
            while (at < page.size() && isTagSpace(page[at]))
                ++at;
            if (at < page.size() && (page[at] == L'"' || page[at] == L'\'')) {
                const size_t close = page.find(page[at], at + 1);
                const size_t stop = close == std::wstring::npos ? page.size() : close;
                value = page.substr(at + 1, stop - at - 1);
                at = close == std::wstring::npos ? page.size() : close + 1;
            } else {
                const size_t valueStart = at;
                while (at < page.size() && !isTagSpace(page[at]) && page[at] != L'>')
                    ++at;
                value = page.substr(valueStart, at - valueStart);
            }
            decodeHtmlEntities(value);
        }
        attributes.emplace(std::move(name), std::move(value));
    }
    if (at < page.size())
        ++at; // the ">"
    return attributes;
}

} // namespace

namespace ssoflow
{

std::vector<FormTag> formTags(const std::wstring& page)
{
    std::vector<FormTag> forms;
    size_t at = 0;
    while ((at = page.find(L'<', at)) != std::wstring::npos) {
        if (page.compare(at, 4, L"<!--") == 0) {
            const size_t end = page.find(L"-->", at + 4);
            at = end == std::wstring::npos ? page.size() : end + 3;
            continue;
        }
        for (const wchar_t* raw : {L"script", L"style"}) {
            const size_t length = std::wcslen(raw);
            if (startsWithNoCase(page, at + 1, raw) &&
                (at + 1 + length >= page.size() || isTagSpace(page[at + 1 + length]) ||
                 page[at + 1 + length] == L'>')) {
                const std::wstring close = L"</" + std::wstring(raw);
                size_t end = at + 1;
                while ((end = page.find(L"</", end)) != std::wstring::npos &&
                       !startsWithNoCase(page, end, close.c_str()))
                    end += 2;
                at = end == std::wstring::npos ? page.size() : end;
                break;
            }
        }
        if (at >= page.size())
            break;
        if (startsWithNoCase(page, at + 1, L"form") &&
            (at + 5 >= page.size() || isTagSpace(page[at + 5]) || page[at + 5] == L'>' || page[at + 5] == L'/')) {
            at += 5;
            forms.push_back(readTagAttributes(page, at));
            continue;
        }
        ++at;
    }
    return forms;
}

} // namespace ssoflow

namespace
{

bool isPostForm(const TagAttributes& form)
{
    const auto method = form.find(L"method");
    return method != form.end() && equalsIgnoringCase(method->second, L"post") && form.count(L"action");
}

} // namespace

int GetFormData_actionUrl(const std::wstring& page, std::wstring& action)
{
    action.clear();
    // The login form (named "login") first, else the first form posted with
    // an action; whatever the order of their attributes.
    const std::vector<TagAttributes> forms = ssoflow::formTags(page);
    for (const TagAttributes& form : forms) {
        const auto name = form.find(L"name");
        if (isPostForm(form) && name != form.end() && equalsIgnoringCase(name->second, L"login")) {
            action = form.at(L"action");
            return 0;
        }
    }
    for (const TagAttributes& form : forms) {
        if (isPostForm(form)) {
            action = form.at(L"action");
            return 0;
        }
    }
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
        // Nothing the user typed goes with this page's post.
        if (const auto aim = ssoflow::aimAtAction(exchange, action, ssoflow::FormPost::handOver); !aim)
            return fail("Single sign-on (WebAuth): " +
                        aim.refusal("the identity provider's form", "would leave https" + where()));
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
    if (const auto aim = ssoflow::aimAtAction(exchange, action); !aim)
        return fail("Single sign-on (WebAuth): " +
                    aim.refusal("the login form", "would send the password over plain http" + where()));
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
