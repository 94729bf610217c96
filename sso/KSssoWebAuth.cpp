// WebAuth: the identity provider's login form (passing its pages for browsers
// without JavaScript), the WebAuth cookie collector and the form-action finder
// that the WebAuth providers share.
#include "core/AppConstants.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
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

std::vector<PageTag> pageTags(const std::wstring& page)
{
    std::vector<PageTag> tags;
    size_t at = 0;
    while ((at = page.find(L'<', at)) != std::wstring::npos) {
        if (page.compare(at, 4, L"<!--") == 0) {
            const size_t end = page.find(L"-->", at + 4);
            at = end == std::wstring::npos ? page.size() : end + 3;
            continue;
        }
        // A start tag: "<" and a letter, the name up to a blank, "/" or ">".
        if (at + 1 >= page.size() || !std::iswalpha(page[at + 1])) {
            ++at;
            continue;
        }
        size_t nameEnd = at + 1;
        while (nameEnd < page.size() && !isTagSpace(page[nameEnd]) && page[nameEnd] != L'/' && page[nameEnd] != L'>')
            ++nameEnd;
        PageTag tag;
        tag.name = page.substr(at + 1, nameEnd - at - 1);
        for (wchar_t& c : tag.name)
            c = toLowerChar(c);
        at = nameEnd;
        tag.attributes = readTagAttributes(page, at);
        const bool raw = tag.name == L"script" || tag.name == L"style";
        tags.push_back(std::move(tag));
        if (raw) {
            // Script and style text holds no tags, whatever it looks like.
            const std::wstring close = L"</" + tags.back().name;
            size_t end = at;
            while ((end = page.find(L"</", end)) != std::wstring::npos && !startsWithNoCase(page, end, close.c_str()))
                end += 2;
            at = end == std::wstring::npos ? page.size() : end;
        }
    }
    return tags;
}

std::vector<FormTag> formTags(const std::wstring& page)
{
    std::vector<FormTag> forms;
    for (PageTag& tag : pageTags(page))
        if (tag.name == L"form")
            forms.push_back(std::move(tag.attributes));
    return forms;
}

std::wstring tagAttribute(const PageTag& tag, const wchar_t* name)
{
    const auto found = tag.attributes.find(name);
    return found == tag.attributes.end() ? std::wstring() : found->second;
}

bool hasNamedTag(const std::vector<PageTag>& tags, const wchar_t* tagName, const wchar_t* name)
{
    for (const PageTag& tag : tags) {
        const auto found = tag.attributes.find(L"name");
        if ((!tagName || tag.name == tagName) && found != tag.attributes.end() && found->second == name)
            return true;
    }
    return false;
}

bool hasClass(const PageTag& tag, const wchar_t* classes)
{
    const auto found = tag.attributes.find(L"class");
    if (found == tag.attributes.end())
        return false;
    // Every class named (blank-separated) must be among the tag's.
    auto tokens = [](const std::wstring& text) {
        std::vector<std::wstring> out;
        size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && isTagSpace(text[at]))
                ++at;
            size_t end = at;
            while (end < text.size() && !isTagSpace(text[end]))
                ++end;
            if (end > at)
                out.push_back(text.substr(at, end - at));
            at = end;
        }
        return out;
    };
    const std::vector<std::wstring> have = tokens(found->second);
    for (const std::wstring& wanted : tokens(classes))
        if (std::find(have.begin(), have.end(), wanted) == have.end())
            return false;
    return true;
}

bool fieldValue(const std::vector<PageTag>& tags, const std::wstring& name, std::wstring& value)
{
    value.clear();
    const PageTag* field = nullptr;
    for (const PageTag& tag : tags) {
        if (tag.name != L"input" && tag.name != L"button")
            continue;
        const auto found = tag.attributes.find(L"name");
        if (found != tag.attributes.end() && equalsIgnoringCase(found->second, name.c_str())) {
            field = &tag;
            break;
        }
    }
    if (!field)
        return false;
    const auto own = field->attributes.find(L"value");
    if (own != field->attributes.end()) {
        value = own->second;
        return true;
    }
    // A button without a value is sent empty, as a browser sends the button
    // pressed. Another field written without a value takes the value of the
    // page's submit button, when that has one.
    if (field->name == L"button" || equalsIgnoringCase(tagAttribute(*field, L"type"), L"submit"))
        return true;
    for (const PageTag& tag : tags) {
        if ((tag.name != L"input" && tag.name != L"button") ||
            !equalsIgnoringCase(tagAttribute(tag, L"type"), L"submit"))
            continue;
        const auto submit = tag.attributes.find(L"value");
        if (submit != tag.attributes.end()) {
            value = submit->second;
            break;
        }
    }
    return true;
}

} // namespace ssoflow

namespace
{

bool isPostForm(const TagAttributes& form)
{
    const auto method = form.find(L"method");
    return method != form.end() && equalsIgnoringCase(method->second, L"post");
}

} // namespace

int GetFormData_actionUrl(const std::wstring& page, std::wstring& action)
{
    action.clear();
    // The login form (named "login") first, else the first form posted with
    // an action; whatever the order of their attributes. An empty action, or
    // none on the login form, is the page itself (as a browser posts it).
    const std::vector<TagAttributes> forms = ssoflow::formTags(page);
    for (const TagAttributes& form : forms) {
        const auto name = form.find(L"name");
        if (isPostForm(form) && name != form.end() && equalsIgnoringCase(name->second, L"login")) {
            const auto found = form.find(L"action");
            if (found != form.end())
                action = found->second;
            return 0;
        }
    }
    for (const TagAttributes& form : forms) {
        if (isPostForm(form) && form.count(L"action")) {
            action = form.at(L"action");
            return 0;
        }
    }
    return -1;
}

namespace
{
// The identity provider's login form: a page with a form and an element
// named "login" (the form itself, as a rule), read from the tags whatever
// their attribute order and quoting.
bool isLoginForm(const std::vector<ssoflow::PageTag>& tags)
{
    const bool hasForm =
        std::any_of(tags.begin(), tags.end(), [](const ssoflow::PageTag& tag) { return tag.name == L"form"; });
    return hasForm && ssoflow::hasNamedTag(tags, nullptr, L"login");
}

// The answer to the credentials is the login form once more (no second
// factor's frame, no SAML answer in it), judged by the page's tags in any
// letter case.
bool isLoginFormAgain(const std::wstring& page)
{
    const std::vector<ssoflow::PageTag> tags = ssoflow::pageTags(page);
    const bool frame =
        std::any_of(tags.begin(), tags.end(), [](const ssoflow::PageTag& tag) { return tag.name == L"iframe"; });
    return isLoginForm(tags) && !frame && !ssoflow::hasNamedTag(tags, nullptr, L"SAMLResponse");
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
        const std::vector<ssoflow::PageTag> tags = ssoflow::pageTags(page);
        const bool qaForm = qaDuo && std::any_of(tags.begin(), tags.end(), [](const ssoflow::PageTag& tag) {
                                return tag.name == L"form" && ssoflow::hasClass(tag, L"formtastic user");
                            });
        if (isLoginForm(tags) || qaForm)
            break;
        if (!ssoflow::hasNamedTag(tags, L"form", L"form1")) {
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
        const bool infoBox = std::any_of(
            tags.begin(), tags.end(), [](const ssoflow::PageTag& tag) { return ssoflow::hasClass(tag, L"info-box"); });
        if (infoBox && ssoflow::contains(page, L"browser does not support JavaScript")) {
            std::wstring proceed;
            if (GetFormDataValue(page, L"_eventId_proceed", proceed) == 0)
                body = "&" + formPair("_eventId_proceed", wideToUtf8Lenient(proceed));
        }
        std::wstring action;
        if (GetFormData_actionUrl(page, action) != 0)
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
    // The user name and password go whenever the login form is there; the
    // submit field goes with them when the form has one (an input or a
    // button, its attributes in any order), with its value, as a browser
    // sends the button pressed.
    std::string body;
    std::wstring proceed;
    const bool hasProceed = GetFormDataValue(page, L"_eventId_proceed", proceed) == 0;
    if (!qaDuo || hasProceed)
        body = formPair("username", wideToUtf8Lenient(user)) + "&" + formPair("password", wideToUtf8Lenient(password));
    if (hasProceed)
        body += "&" + formPair("_eventId_proceed", wideToUtf8Lenient(proceed));
    if (qaDuo) {
        std::wstring token;
        if (GetFormDataValue(page, L"authenticity_token", token) == 0)
            body += formPair("authenticity_token", wideToUtf8Lenient(token)) + "&" +
                    formPair("email", wideToUtf8Lenient(app->qaDuoMail())) + "&" +
                    formPair("password", wideToUtf8Lenient(app->qaDuoPassword())) + "&commit=Log+in&_=";
    }
    std::wstring action;
    const int found = GetFormData_actionUrl(page, action);
    if (qaDuo)
        action = L"/sessions";
    else if (found != 0)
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
