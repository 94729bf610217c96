// Oracle E-Business Suite: the suite's entry page redirects (by a link) to
// its login page; the login form is posted; the BI session cookie comes from
// the post's answers or from the suite's "SSI BI" link into the BI server.
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <algorithm>

// Passed as a callback to the hop scan in collectNqid, so it works without an object and without
// member state. It updates collected in place: a value found in a later hop replaces the one kept
// from an earlier hop. The result is 0 even when a pattern raises an error.
int CKSOracleEBS::GetEBSCookies(const std::wstring& hopText, std::wstring& collected)
{
    // Built once, at the first call. Each pattern allows a suffix between the cookie's name and
    // its "=", and needs the closing ";", so a cookie that ends the text without one is not picked
    // up.
    static const CookieCollector collector{
        "CKSOracleEBS::GetEBSCookies",
        L"GetEBSCookies: [All Cookies]:\n\n",
        {L"(JSESSIONID[^=]*=[^;]*;)", L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)", L"(_WL_AUTHCOOKIE_JSESSIONID[^=]*=[^;]*;)",
         L"(ORA_BIPS_NQID[^=]*=[^;]*;)", L"(arg_idpsession10[^=]*=[^;]*;)", L"(arg_sessionid[^=]*=[^;]*;)"},
        L"GetEBSCookies: Regex Exception : [%hs]",
        L"GetEBSCookies: Some other regex Exception : [%hs]",
    };
    return collectCookies(collector, hopText, collected);
}

// Builds the pair that the page's own script would submit for the Login button. For onclick
// "submitForm('f',1,{'ev':'Go'})" the call pattern matches, the braces yield "'ev':'Go'", the
// split at ":" gives the tokens ev and Go, and the result is "ev=Go". An empty result means that
// no such button was found, and login then posts the input's own value.
std::wstring CKSOracleEBS::submitForm(const HtmlFormInfo& form)
{
    const boost::wregex call = ssoRegex(L"((submitForm\\()(.+?[^()](?=\\))))", false);
    const boost::wregex braces = ssoRegex(L"\\{(.*?)\\}", true);
    const boost::wregex token = ssoRegex(L"([^:]+?)(?=:|$)", true);
    std::vector<std::wstring> tokens;
    // A button whose script does not have the expected form is passed over; the first one that
    // does ends the loop, so tokens come from a single button.
    for (const HtmlAttributeMap& button : form.buttons) {
        if (ssoflow::attribute(button, "title") != "Login" || !hasAttribute(button, "onclick"))
            continue;
        const std::wstring onclick = ssoflow::attributeWide(button, "onclick");
        boost::wsmatch match;
        if (!boost::regex_search(onclick, match, call) || match[3].length() == 0)
            continue;
        // The braces are looked for in the whole onclick text, not only in the arguments matched
        // just before. The call pattern serves as a check that the button submits the form.
        if (!boost::regex_search(onclick, match, braces) || match[1].length() == 0)
            continue;
        // A copy is needed here: the token loop reuses match, and its iterators must point into a
        // string that stays unchanged while the loop runs.
        const std::wstring inside = match[1].str();
        auto begin = inside.cbegin();
        // Each match takes at least one character, so the loop ends.
        while (begin != inside.cend() && boost::regex_search(begin, inside.cend(), match, token)) {
            std::wstring piece = match[0].str();
            piece.erase(std::remove(piece.begin(), piece.end(), L'\''), piece.end());
            while (!piece.empty() && isWhiteSpaceChar(piece.front()))
                piece.erase(0, 1);
            while (!piece.empty() && isWhiteSpaceChar(piece.back()))
                piece.pop_back();
            tokens.push_back(piece);
            begin = match[0].second;
            if (begin != inside.cend() && *begin == L':')
                ++begin;
        }
        break;
    }
    // A name without a value cannot form a pair. Tokens after the second are not used.
    if (tokens.size() < 2)
        return std::wstring();
    // Name and value are encoded separately and joined afterwards, so a "&" or "=" inside either
    // cannot split the posted body. The result is already encoded and must not go through formPair
    // again.
    return utf8ToWideLenient(formEncodeWide(tokens[0]) + "=" + formEncodeWide(tokens[1]));
}

namespace
{

// Collects the cookies of the hops that carried the BI session cookie.
bool collectNqid(const HttpExchange& exchange, std::wstring& collected)
{
    // GetEBSCookies picks the cookies out of a hop's text, so its six patterns decide what can end
    // up in collected.
    return ssoflow::scanHopsForNqid(exchange.cookiesPerHop, L"EBS->login: Found NQID: [Cookie]:", false,
                                    CKSOracleEBS::GetEBSCookies, collected);
}

} // namespace

// Returns SSO_LOGGED_IN with cookie and the BI address in info set, SSO_REJECTED when the login
// was posted but led to no BI session, and SSO_FAILED through fail for everything that stops the
// run earlier or breaks it. One client and one exchange serve all requests, so the order of reset,
// checks and sends matters throughout.
int CKSOracleEBS::login(SSOLoginInfo& info)
{
    KSFUNC(TL_FUNC, "CKSOracleEBS::login");
    errorText.clear();
    // Has to come before newHttpClient, which hands the cookie store and failure flag of the
    // current run to the client.
    beginRun();
    // Emptied before anything can fail, so the caller does not find an older cookie there after a
    // failed run.
    if (info.outCookie)
        info.outCookie->clear();
    // A hit fills the member cookie and info.biUrl, and no request is sent.
    if (getCachedCookieWithBIUrl(info.ssoUrl, info.user, info.password, info.biUrl)) {
        if (info.outCookie)
            *info.outCookie = cookie;
        if (info.biPort.empty()) {
            const boost::wregex port = ssoRegex(L"(^((http[s]?:\\/?\\/?)([^:\\/\\s]+)):([\\d]*))", true);
            boost::wsmatch match;
            if (boost::regex_search(info.biUrl, match, port))
                info.biPort = match[5].str();
        }
        return SSO_LOGGED_IN;
    }
    const std::string suite = " (" + wideToUtf8Lenient(info.ssoUrl) + ")";

    auto client = newHttpClient();
    if (client->Initialize() != 0) {
        KSLOG(TL_ERROR, L"Oracle EBS->login: could not get login form information");
        return fail("Single sign-on (Oracle EBS): the HTTP client could not start" + suite);
    }
    HttpExchange exchange;
    exchange.url = info.ssoUrl;
    exchange.method = L"GET";
    KSLOG(TL_INFO, L"Oracle E-Business Suite URL : %ws ", maskTokensForLog(exchange.url));
    if (client->SendRequestEx(exchange) != 0) {
        KSLOG(TL_ERROR, L"Oracle EBS->login: could not get login form information");
        return fail(ssoflow::failedSend(
            "Single sign-on (Oracle EBS): the suite's entry page" + suite + " could not be loaded", exchange));
    }

    std::vector<HtmlFormInfo> pages;
    getPageLinks(pages, exchange.responseBody);
    std::wstring action;
    // Only the first entry is looked at, and its title must identify the redirect page. If the
    // page could not be parsed, pages is empty, action stays empty and the login stops below.
    if (!pages.empty() &&
        ssoflow::attribute(pages[0].attributes, "title").find("E-Business Suite Home Page Redirect") !=
            std::string::npos) {
        for (const HtmlAttributeMap& link : pages[0].links) {
            if (hasAttribute(link, "href")) {
                action = ssoflow::attributeWide(link, "href");
                break;
            }
        }
    }
    if (action.empty()) {
        KSLOG(TL_ERROR, L"Oracle EBS->login: could not find EBS Home page");
        return fail("Single sign-on (Oracle EBS): the suite's home page redirect was not found" + suite);
    }
    KSLOG(TL_INFO, L"Action URL : %ws ", maskTokensForLog(action));
    // The link leads to the login form: it may not leave https for http.
    if (!ssoflow::staysOnHttps(exchange.scheme, action))
        return fail("Single sign-on (Oracle EBS): the home page link would leave https" + suite);

    // The https check above reads the scheme of the page just loaded, so it must stay ahead of
    // this reset.
    exchange.reset();
    std::wstring origin, relative;
    if (!ssoflow::splitUrl(action, origin, relative)) {
        KSLOG(TL_ERROR, L"EBS->login: could not match Relative URL and Original URL from action URL(Regex)");
        return fail("Single sign-on (Oracle EBS): the home page link is not an absolute URL" + suite);
    }
    KSLOG(TL_INFO, L"OrgReqUrl & Relative URL : %ws - %ws ", maskTokensForLog(origin), maskTokensForLog(relative));
    exchange.url = origin;
    exchange.relativeUrl = relative;
    exchange.method = L"GET";
    if (client->SendRequestEx(exchange) != 0) {
        KSLOG(TL_ERROR, L"EBS->login: could not get login form information");
        return fail(ssoflow::failedSend("Single sign-on (Oracle EBS): the login page could not be reached (" +
                                            wideToUtf8Lenient(origin) + ")",
                                        exchange));
    }

    std::vector<HtmlFormInfo> forms;
    getPageForms(forms, exchange.responseBody);
    // The pointer refers to an element of forms, so forms must not be changed while form is in
    // use. The later link searches use pages instead.
    const HtmlFormInfo* form = ssoflow::firstFormWith(forms, {"id", "action"});
    // Taken now because later requests change the exchange: the messages below go on naming the
    // server that showed the login form.
    const std::string page = " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
    if (!form) {
        KSLOG(TL_ERROR, L"EBS->login: could not find the Oracle EBS form");
        return fail("Single sign-on (Oracle EBS): the login form was not found" + page);
    }
    KSLOG(TL_INFO, L"Action URL : %ws ", maskTokensForLog(ssoflow::attributeWide(form->attributes, "action")));

    std::string body;
    bool userFound = false, passwordFound = false;
    for (const HtmlAttributeMap& input : form->inputs) {
        // A box or radio that is not checked is not part of the form's data.
        if (!hasAttribute(input, "type") || !hasAttribute(input, "name") || ssoflow::isUncheckedChoice(input))
            continue;
        const std::string name = ssoflow::attribute(input, "name");
        const std::string id = ssoflow::attribute(input, "id");
        std::string piece;
        // The fields are recognised by id but posted under their name, which the page may choose
        // freely.
        if (id == "usernameField") {
            piece = formPair(name, wideToUtf8Lenient(info.user));
            userFound = true;
        } else if (id == "passwordField") {
            piece = formPair(name, wideToUtf8Lenient(info.password));
            passwordFound = true;
        }
        // The pair from the Login button's script stands in for this input's own value. If the
        // input's value is empty and the script holds {'_FORM_SUBMIT_BUTTON':'Go'}, the body gets
        // "_FORM_SUBMIT_BUTTON=Go".
        if (name == "_FORM_SUBMIT_BUTTON") {
            const std::wstring submit = submitForm(*form);
            if (!submit.empty())
                piece += wideToUtf8Lenient(submit);
        }
        // Hidden fields and the like go back with the value the page gave them, since the server
        // may expect them unchanged.
        if (piece.empty())
            piece = formPair(name, ssoflow::attribute(input, "value"));
        body += (body.empty() ? "" : "&") + piece;
    }
    // Checked before anything is posted, so a form that lacks one of the two fields never receives
    // the other's value.
    if (!userFound || !passwordFound) {
        KSLOG(TL_ERROR, L"EBS : could not find username & passsword field in the html form");
        return fail("Single sign-on (Oracle EBS): the login form has no user name or password field" + page);
    }

    // There is no reset before this call: the exchange still describes the login page, against
    // which a relative action is read. A target that would take the password to plain http is
    // refused here, before postData is set.
    if (const auto aim = ssoflow::aimAtAction(exchange, ssoflow::attributeWide(form->attributes, "action")); !aim)
        return fail("Single sign-on (Oracle EBS): " +
                    aim.refusal("the login form", "would send the password over plain http" + page));
    exchange.postData = body;
    exchange.method = L"POST";
    // Filled by the password post, sent along with the SSI BI request if one is needed, and
    // appended to the final cookie.
    std::wstring ssi00;
    if (client->SendRequestEx3(exchange, ssi00) != 0) {
        KSLOGBLOCK(TL_INFO, L"EBS->login: (POST) redirection failed - Unable to get NQID",
                   maskSecretPageForLog(exchange.responseBody, info.password));
        return fail(ssoflow::failedSend("Single sign-on (Oracle EBS): posting the login form failed", exchange));
    }

    std::wstring collected;
    try {
        if (!collectNqid(exchange, collected)) {
            KSLOG(TL_INFO, L"EBS->login: NQID not found. Fetching the BI User Roles.");
            // getPageLinks leaves the list as it is when a page cannot be parsed. Without this the
            // links of the entry page would be searched instead.
            pages.clear();
            getPageLinks(pages, exchange.responseBody);
            std::wstring ssiUrl;
            if (!pages.empty()) {
                for (const HtmlAttributeMap& link : pages[0].links) {
                    if (hasAttribute(link, "class") && hasAttribute(link, "id") &&
                        ssoflow::attribute(link, "title").find("SSI BI") != std::string::npos) {
                        ssiUrl = ssoflow::attributeWide(link, "href");
                        break;
                    }
                }
            }
            if (ssiUrl.empty()) {
                KSLOG(TL_ERROR, L"EBS->login: could not find the Oracle EBS SSI BI URL");
                // The answer to the password post: never logged whole.
                KSLOGBLOCK(TL_INFO, L"EBS->login: Unable to get NQID :",
                           maskSecretPageForLog(exchange.responseBody, info.password));
                // Set directly, because fail would return SSO_FAILED, while this outcome is a
                // refusal of the user.
                errorText = "Single sign-on (Oracle EBS): the suite did not let the user through to the BI server "
                            "(no SSI BI link after the login" +
                            page + ")";
                return SSO_REJECTED;
            }
            KSLOG(TL_INFO, L"SSI BI URL : %ws ", maskTokensForLog(ssiUrl));
            // The link carries the suite's session cookie into the BI server.
            if (!ssoflow::staysOnHttps(exchange.scheme, ssiUrl))
                return fail("Single sign-on (Oracle EBS): the SSI BI link would leave https" + page);
            exchange.reset();
            if (!ssoflow::splitUrl(ssiUrl, origin, relative)) {
                KSLOG(TL_ERROR,
                      L"EBS->login: could not match the SSI BI Relative URL and Original URL from action URL(Regex)");
                return fail("Single sign-on (Oracle EBS): the SSI BI link is not an absolute URL" + page);
            }
            KSLOG(TL_INFO, L"OrgReqUrl & SSI BI Relative URL : %ws - %ws ", maskTokensForLog(origin),
                  maskTokensForLog(relative));
            exchange.url = origin;
            exchange.relativeUrl = relative;
            exchange.method = L"GET";
            // Must follow the reset. The same variable is handed to the call below, so the final
            // cookie gets what it holds after that call.
            exchange.requestCookies = ssi00;
            if (client->SendRequestEx3(exchange, ssi00) != 0)
                return fail(ssoflow::failedSend(
                    "Single sign-on (Oracle EBS): the BI server could not be reached through the SSI BI link (" +
                        wideToUtf8Lenient(origin) + ")",
                    exchange));
            // Only cookies found in the scan after the SSI BI request may count from here on.
            collected.clear();
            if (!collectNqid(exchange, collected)) {
                KSLOGBLOCK(TL_INFO, L"EBS->login: Unable to get NQID :",
                           maskSecretPageForLog(exchange.responseBody, info.password));
                errorText = "Single sign-on (Oracle EBS): the BI server at " + wideToUtf8Lenient(origin) +
                            " did not open a session for the user";
                return SSO_REJECTED;
            }
        }
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"EBS->login: Regex Exception : [%hs]", L"EBS->login: Some other regex Exception : [%hs]");
        return fail("Single sign-on (Oracle EBS): the sign-on cookies could not be read" + page);
    }
    // The cookie and info.biUrl must both be set before the caching call, which narrows the member
    // cookie to the BI address and stores the two together.
    cookie = collected + ssi00;
    info.biUrl = exchange.url;
    info.biHost = exchange.host;
    info.biPort = exchange.port;
    // A cookie the shared table does not take (no session service, a full
    // table) stays this sign-on's own; other connections sign on themselves.
    cacheCookieWithBIUrl(info.ssoUrl, info.user, info.password, info.biUrl);
    return SSO_LOGGED_IN;
}
