// Oracle Taleo: the "smartorg" sign-in page is filled and posted, the page's
// "Access Oracle Business Intelligence" link is followed, and the two hidden
// forms that carry the sign-in over to the BI server are posted; the BI
// server's answers set its session cookie.
#include "core/CurlSupport.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <algorithm>

namespace
{

const char* const kUserId = "dialogTemplate-dialogForm-content-login-name1";
const char* const kPasswordId = "dialogTemplate-dialogForm-content-login-password";

// name=value of every input with a type and a name, joined by "&" (a check
// box or radio only when checked, as a browser posts them).
std::string formText(const HtmlFormInfo& form)
{
    std::string text;
    for (const HtmlAttributeMap& input : form.inputs) {
        if (!hasAttribute(input, "type") || !hasAttribute(input, "name") || ssoflow::isUncheckedChoice(input))
            continue;
        text +=
            (text.empty() ? "" : "&") + formPair(ssoflow::attribute(input, "name"), ssoflow::attribute(input, "value"));
    }
    return text;
}

} // namespace

int CKSTaleo::GetTaleoCookies(const std::wstring& hopText, std::wstring& collected)
{
    static const CookieCollector collector{
        "CKSTaleo::GetTaleoCookies",
        L"GetTaleoCookies: [All Cookies]:\n\n",
        {L"(JSESSIONID[^=]*=[^;]*;)", L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)", L"(_WL_AUTHCOOKIE_JSESSIONID[^=]*=[^;]*;)",
         L"(ORA_BIPS_NQID[^=]*=[^;]*;)", L"(arg_idpsession10[^=]*=[^;]*;)", L"(arg_sessionid[^=]*=[^;]*;)"},
        L"GetTaleoCookies: Regex Exception : [%hs]",
        L"GetTaleoCookies: Some other regex Exception : [%hs]",
    };
    return collectCookies(collector, hopText, collected);
}

std::wstring CKSTaleo::getCmdSubmitValue(const HtmlFormInfo& form, const HtmlAttributeMap& input)
{
    if (ssoflow::attribute(input, "id") != "jsfCmdId" || hasAttribute(input, "value"))
        return std::wstring();
    const boost::wregex call = ssoRegex(L"((cmdSubmit\\()(.+?[^()](?=\\))))", false);
    const boost::wregex argument = ssoRegex(L"([^,]+?)(?=,|$)", true);
    std::vector<std::wstring> arguments;
    for (const HtmlAttributeMap& link : form.links) {
        if (ssoflow::attribute(link, "title") != "Log in to the system" || !hasAttribute(link, "onclick"))
            continue;
        const std::wstring onclick = ssoflow::attributeWide(link, "onclick");
        boost::wsmatch match;
        if (!boost::regex_search(onclick, match, call) || match[3].length() == 0)
            continue;
        const std::wstring args = match[3].str();
        auto begin = args.cbegin();
        while (begin != args.cend() && boost::regex_search(begin, args.cend(), match, argument)) {
            std::wstring piece = match[0].str();
            piece.erase(std::remove(piece.begin(), piece.end(), L'\''), piece.end());
            arguments.push_back(piece);
            begin = match[0].second;
            if (begin != args.cend() && *begin == L',')
                ++begin;
        }
        break;
    }
    // Without a second argument the field goes empty, like any input without a value.
    const std::wstring value = arguments.size() > 1 ? arguments[1] : std::wstring();
    return ssoflow::attributeWide(input, "name") + L"=" + utf8ToWideLenient(formEncodeWide(value));
}

int CKSTaleo::login(SSOLoginInfo& info)
{
    KSFUNC(TL_FUNC, "CKSTaleo::login");
    errorText.clear();
    beginRun();
    if (info.outCookie)
        info.outCookie->clear();
    if (getCachedCookieWithBIUrl(info.ssoUrl, info.user, info.password, info.biUrl)) {
        if (info.outCookie)
            *info.outCookie = cookie;
        return SSO_LOGGED_IN;
    }
    const std::string site = " (" + wideToUtf8Lenient(info.ssoUrl) + ")";

    auto client = newHttpClient();
    if (client->Initialize() != 0) {
        KSLOG(TL_ERROR, L"Taleo->login: could not get login form information");
        return fail("Single sign-on (Taleo): the HTTP client could not start" + site);
    }
    HttpExchange exchange;
    exchange.url = info.ssoUrl;
    exchange.method = L"GET";
    exchange.relativeUrl = L"smartorg/iam/accessmanagement/login.jsf?lang=en&redirectionURI=" + info.ssoServer;
    KSLOG(TL_INFO, L"Relative URL : %ws ", maskTokensForLog(exchange.relativeUrl));
    if (client->SendRequestEx(exchange) != 0) {
        KSLOG(TL_ERROR, L"Taleo->login: could not get login form information");
        return fail(
            ssoflow::failedSend("Single sign-on (Taleo): the sign-in page" + site + " could not be loaded", exchange));
    }

    std::vector<HtmlFormInfo> forms;
    getPageForms(forms, exchange.responseBody);
    const HtmlFormInfo* form = ssoflow::firstFormWith(forms, {"id", "action"});
    std::string page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
    const std::wstring target = form ? ssoflow::attributeWide(form->attributes, "action") : std::wstring();
    // An empty action is the sign-in page itself, as a browser posts it.
    if (!form) {
        KSLOG(TL_ERROR, L"Taleo->login: could not find Taleo form");
        return fail("Single sign-on (Taleo): the sign-in form was not found" + page);
    }
    KSLOG(TL_INFO, L"Action URL : %ws ", maskTokensForLog(target));

    std::string body;
    bool userFound = false, passwordFound = false;
    for (const HtmlAttributeMap& input : form->inputs) {
        // A box or radio that is not checked is not part of the form's data.
        if (!hasAttribute(input, "type") || !hasAttribute(input, "name") || !hasAttribute(input, "id") ||
            ssoflow::isUncheckedChoice(input))
            continue;
        const std::string name = ssoflow::attribute(input, "name");
        const std::string id = ssoflow::attribute(input, "id");
        std::string pair;
        if (id == kUserId) {
            pair = formPair(name, wideToUtf8Lenient(info.user));
            userFound = true;
        } else if (id == kPasswordId) {
            pair = formPair(name, wideToUtf8Lenient(info.password));
            passwordFound = true;
        }
        const std::wstring command = getCmdSubmitValue(*form, input);
        if (!command.empty())
            pair = wideToUtf8Lenient(command);
        if (pair.empty())
            pair = formPair(name, ssoflow::attribute(input, "value"));
        body += (body.empty() ? "" : "&") + pair;
    }
    if (!userFound || !passwordFound) {
        KSLOG(TL_ERROR, L"Taleo : could not find username & passsword field in the html form");
        return fail("Single sign-on (Taleo): the sign-in form has no user name or password field" + page);
    }
    if (const auto aim = ssoflow::aimAtAction(exchange, target); !aim)
        return fail("Single sign-on (Taleo): " +
                    aim.refusal("the sign-in form", "would send the password over plain http" + page));
    exchange.postData = body;
    exchange.method = L"POST";
    if (client->SendRequestEx(exchange) != 0)
        return fail(ssoflow::failedSend("Single sign-on (Taleo): posting the sign-in form failed", exchange));

    forms.clear();
    getPageForms(forms, exchange.responseBody);
    std::wstring href;
    if (!forms.empty()) {
        for (const HtmlAttributeMap& link : forms[0].links) {
            if (hasAttribute(link, "class") && hasAttribute(link, "id") &&
                ssoflow::attribute(link, "title") == "Access Oracle Business Intelligence") {
                href = ssoflow::attributeWide(link, "href");
                break;
            }
        }
    }
    if (href.empty()) {
        KSLOG(TL_ERROR, L"Taleo : Empty Access Oracle Business Intelligence Relative URL");
        return fail("Single sign-on (Taleo): the page after the sign-in has no \"Access Oracle Business Intelligence\" "
                    "link" +
                    page);
    }

    // The link, and the hand-over forms after it, carry the sign-in: none may
    // leave https for http (the redirects on the way are held to the same).
    if (!ssoflow::staysOnHttps(exchange.scheme, href))
        return fail("Single sign-on (Taleo): the \"Access Oracle Business Intelligence\" link would leave https" +
                    page);
    // The link is read against the page it is on (its server and address),
    // as a browser follows it.
    const HttpExchange linkPage = exchange;
    exchange.reset();
    exchange.url = info.ssoUrl;
    exchange.host = linkPage.host;
    exchange.port = linkPage.port;
    exchange.hostPort = linkPage.hostPort;
    exchange.scheme = linkPage.scheme;
    exchange.pageTarget = linkPage.pageTarget;
    exchange.method = L"GET";
    // Checked above against the page it came from; the link carries no credentials.
    if (const auto aim = ssoflow::aimAtAction(exchange, href, ssoflow::FormPost::handOver); !aim)
        return fail("Single sign-on (Taleo): " +
                    aim.refusal("the \"Access Oracle Business Intelligence\" link", "would leave https" + page));
    if (client->SendRequestEx(exchange) != 0)
        return fail(ssoflow::failedSend("Single sign-on (Taleo): the BI link could not be followed" + site, exchange));

    // The first hidden form carries the sign-in over to the BI server.
    forms.clear();
    getPageForms(forms, exchange.responseBody);
    const HtmlFormInfo* hidden = ssoflow::firstFormWith(forms, {"action"});
    page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
    if (!hidden) {
        KSLOG(TL_ERROR, L"Taleo->login: could not find Taleo form");
        return fail("Single sign-on (Taleo): the hand-over form to the BI server was not found" + page);
    }
    std::wstring formTarget = ssoflow::attributeWide(hidden->attributes, "action");
    KSLOG(TL_INFO, L"Action URL : %ws ", maskTokensForLog(formTarget));

    // A hand-over form is posted where a browser posts it: its action read
    // against the address of the page that holds it (an empty action is that
    // page itself). It carries no credentials, so it may name another server,
    // but never one over plain http from a page that came over https.
    // `origin` and `schemeHost` name the server the post goes to.
    std::wstring origin, schemeHost;
    const auto aimForm = [&](const std::wstring& action, const std::string& formName) -> bool {
        const HttpExchange holder = exchange;
        exchange.reset();
        exchange.url = holder.url;
        exchange.host = holder.host;
        exchange.port = holder.port;
        exchange.hostPort = holder.hostPort;
        exchange.scheme = holder.scheme;
        exchange.pageTarget = holder.pageTarget;
        if (const auto aim = ssoflow::aimAtAction(exchange, action, ssoflow::FormPost::handOver); !aim) {
            fail("Single sign-on (Taleo): " +
                 aim.refusal(formName, "would leave https (" + wideToUtf8Lenient(action) + ")" + page));
            return false;
        }
        if (exchange.host.empty()) { // another server: the action named it (its origin, read again)
            kscurl::UrlParts target;
            if (kscurl::splitUrl(wideToUtf8Lenient(exchange.url), target) != 0) {
                fail("Single sign-on (Taleo): " + formName + " names no server (" + wideToUtf8Lenient(action) + ")" +
                     page);
                return false;
            }
            schemeHost = utf8ToWideLenient(target.scheme + "://" + target.host); // an IPv6 host in its brackets
            origin = utf8ToWideLenient(target.origin());
        } else {
            schemeHost = (exchange.scheme.empty() ? std::wstring(L"https") : exchange.scheme) + L"://" + exchange.host;
            origin = schemeHost + L":" + exchange.port;
        }
        KSLOG(TL_INFO, L"OrgReqUrl & Relative URL : %ws - %ws ", maskTokensForLog(origin),
              maskTokensForLog(exchange.relativeUrl));
        exchange.method = L"POST";
        return true;
    };
    if (!aimForm(formTarget, "the hand-over form to the BI server"))
        return SSO_FAILED;
    exchange.postData = formText(*hidden);
    // Where the first form went, should the second page repeat it.
    const HttpExchange firstPost = exchange;
    if (client->SendRequestEx(exchange) != 0)
        return fail(ssoflow::failedSend("Single sign-on (Taleo): posting the hand-over form failed (" +
                                            wideToUtf8Lenient(formTarget) + ")",
                                        exchange));

    // The second hidden form; without one the first is posted again.
    forms.clear();
    getPageForms(forms, exchange.responseBody);
    hidden = ssoflow::firstFormWith(forms, {"action"});
    page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
    if (hidden) {
        formTarget = ssoflow::attributeWide(hidden->attributes, "action");
        KSLOG(TL_INFO, L"Action URL : %ws ", maskTokensForLog(formTarget));
        if (!aimForm(formTarget, "the second hand-over form"))
            return SSO_FAILED;
        exchange.postData = formText(*hidden);
    } else {
        KSLOG(TL_ERROR, L"Taleo->login: could not find Taleo form");
        std::vector<std::wstring> hops = std::move(exchange.cookiesPerHop); // every hop of the run stays
        exchange = firstPost;
        exchange.cookiesPerHop = std::move(hops);
    }
    if (client->SendRequestEx(exchange) != 0) {
        KSLOGBLOCK(TL_INFO, L"Taleo->login: (POST) redirection failed - Unable to get NQID",
                   maskSecretPageForLog(exchange.responseBody, info.password));
        return fail(ssoflow::failedSend("Single sign-on (Taleo): posting the second hand-over form failed (" +
                                            wideToUtf8Lenient(formTarget) + ")",
                                        exchange));
    }
    const std::wstring lastPort = exchange.port;

    std::wstring collected;
    bool found = false;
    try {
        found = ssoflow::scanHopsForNqid(exchange.cookiesPerHop, L"Taleo->login: Found NQID: [Cookie]:", true,
                                         GetTaleoCookies, collected);
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"Taleo->login: Regex Exception : [%hs]", L"Taleo->login: Some other regex Exception : [%hs]");
        return fail("Single sign-on (Taleo): the sign-on cookies could not be read");
    }
    if (!found || collected.empty()) {
        KSLOGBLOCK(TL_INFO, L"Taleo->login: Unable to get NQID :",
                   maskSecretPageForLog(exchange.responseBody, info.password));
        errorText = "Single sign-on (Taleo): the BI server did not open a session for the user (" +
                    wideToUtf8Lenient(formTarget) + ")";
        return SSO_REJECTED;
    }
    cookie = collected;
    info.biUrl = origin;
    info.biHost = schemeHost;
    info.biPort = lastPort;
    // A cookie the shared table does not take (no session service, a full
    // table) stays this sign-on's own; other connections sign on themselves.
    cacheCookieWithBIUrl(info.ssoUrl, info.user, info.password, info.biUrl);
    return SSO_LOGGED_IN;
}
