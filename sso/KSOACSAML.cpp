// Oracle Analytics Cloud whose identity domain hands the sign-in to Azure AD:
// the instance's "/analytics" redirects to the Azure AD sign-in page; the user
// name and password are posted there, the offer to register a second factor is
// skipped, the stay-signed-in question answered, and the three hidden forms
// carry the sign-in back through the identity domain to the instance's cloud
// gate, whose answers set the instance's session cookies.
#include "core/CurlSupport.h"
#include "core/HttpExchange.h"
#include "core/JsonAnswer.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace
{

// Group `group` of the first match of the pattern, or nothing.
bool searchGroup(const std::wstring& text, const wchar_t* pattern, int group, std::wstring& out)
{
    boost::wsmatch match;
    if (!boost::regex_search(text, match, ssoRegex(pattern, true)))
        return false;
    out = match[group].str();
    return true;
}

const wchar_t* const kPostUrl = L"((\"urlPost\":\")([^,]*)(\"))";
const wchar_t* const kSkipMfaUrl = L"((\"urlSkipMfaRegistration\":\")([^,]*)(\"))";
const wchar_t* const kFlowToken = L"(\"sFT\"[^:]*(:\")([^,]*)(\"))";
const wchar_t* const kContext = L"(\"sCtx\"[^:]*(:\")([^,]*)(\"))";
const wchar_t* const kCanary = L"(\"canary\":*(:\")([^,]*)(\"))";
const wchar_t* const kSessionId = L"(\"sessionId\"[^:]*(:\")([^,]*)(\"))";

struct Tokens {
    std::wstring flow, context, canary, session;
    bool complete() const { return !flow.empty() && !context.empty() && !canary.empty() && !session.empty(); }
    void readFrom(const std::wstring& page)
    {
        std::wstring v;
        if (searchGroup(page, kFlowToken, 3, v))
            flow = v;
        if (searchGroup(page, kContext, 3, v))
            context = v;
        if (searchGroup(page, kCanary, 3, v))
            canary = v;
        if (searchGroup(page, kSessionId, 3, v))
            session = v;
    }
    std::string form() const
    {
        return formPair("flowToken", wideToUtf8Lenient(flow)) + "&" + formPair("ctx", wideToUtf8Lenient(context)) +
               "&" + formPair("canary", wideToUtf8Lenient(canary)) + "&" +
               formPair("hpgrequestid", wideToUtf8Lenient(session));
    }
};

// A member's text of the page's $Config as the JSON string it is ("\/" for
// "/", "\u0026" for "&"); the text as written when it is no JSON string.
std::wstring jsonStringText(const std::wstring& written)
{
    try {
        boost::property_tree::ptree tree;
        readJsonAnswer("{\"v\":\"" + wideToUtf8Lenient(written) + "\"}", tree);
        return utf8ToWideLenient(tree.get<std::string>("v"));
    } catch (const std::exception&) {
        return written;
    }
}

// The skip link's address with the sign-in's state in its query, built by
// libcurl's URL API: the link's own parameters but ctx, then ctx (the link's
// own value when it has one, which `context` then receives, else `context`),
// flowToken and skipmfaregistration=1, each value percent-encoded by libcurl.
// Empty when libcurl cannot read or write it.
std::string skipAddress(const kscurl::UrlParts& link, const std::string& flow, std::string& context)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, (link.origin() + link.path).c_str(), 0) != CURLUE_OK)
        return std::string();
    auto text = [](char* part) {
        std::string out = part ? part : "";
        curl_free(part);
        return out;
    };
    char* part = nullptr;
    const std::string query = curl_url_get(url.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK ? text(part) : "";
    std::string kept;
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) != "ctx") {
            kept += (kept.empty() ? "" : "&") + pair;
            continue;
        }
        if (eq == std::string::npos)
            continue;
        // A query value's "+" is a blank, as a form sends it.
        std::string value = pair.substr(eq + 1);
        std::replace(value.begin(), value.end(), '+', ' ');
        int length = 0;
        char* decoded = curl_easy_unescape(nullptr, value.c_str(), static_cast<int>(value.size()), &length);
        if (!decoded)
            return std::string();
        if (length > 0)
            context.assign(decoded, static_cast<size_t>(length));
        curl_free(decoded);
    }
    if (curl_url_set(url.get(), CURLUPART_QUERY, kept.empty() ? nullptr : kept.c_str(), 0) != CURLUE_OK)
        return std::string();
    for (const std::string& added : {"ctx=" + context, "flowToken=" + flow, std::string("skipmfaregistration=1")}) {
        if (curl_url_set(url.get(), CURLUPART_QUERY, added.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK)
            return std::string();
    }
    return curl_url_get(url.get(), CURLUPART_URL, &part, 0) == CURLUE_OK ? text(part) : std::string();
}

} // namespace

int CKSOACSAML::login(CKSsso& provider, SSOLoginInfo& info)
{
    KSFUNC(TL_FUNC, "CKSOACSAML::login");
    provider.errorText.clear();
    provider.beginRun();
    if (info.outCookie)
        info.outCookie->clear();

    std::wstring cachedBiUrl;
    if (provider.getCachedCookieWithBIUrl(info.ssoServer, info.user, info.password, cachedBiUrl)) {
        if (info.outCookie)
            *info.outCookie = provider.cookie;
        // The port of the stored BI address, read as an address (the
        // scheme's own when it names none).
        kscurl::UrlParts stored;
        if (info.biPort.empty() && kscurl::splitUrl(wideToUtf8Lenient(cachedBiUrl), stored) == 0)
            info.biPort = utf8ToWideLenient(stored.port);
        return SSO_LOGGED_IN;
    }

    const std::string where = " (" + wideToUtf8Lenient(info.ssoUrl) + ")";
    HttpExchange ex;
    auto at = [&] { return ssoflow::at(ex); };
    auto failWith = [&](const std::string& text) {
        provider.errorText = "Single sign-on (Oracle Analytics Cloud): " + text;
        return SSO_FAILED;
    };
    auto formError = [&](const std::string& what) {
        KSLOG(TL_ERROR, L"OAC->login: could not get login form information");
        return failWith(what + at());
    };
    // A send that failed: what the HTTP client saw (a host that could not be
    // reached, a redirect of the post not followed), else the step's words.
    auto lostAnswer = [&](const std::string& what) {
        if (ex.failure.empty())
            return formError(what);
        KSLOG(TL_ERROR, L"OAC->login: could not get login form information");
        return failWith(ssoflow::failedSend(what, ex));
    };

    auto client = provider.newHttpClient();
    const int32_t init = client->Initialize();
    if (init != 0) {
        provider.errorText = "Single sign-on (Oracle Analytics Cloud): the HTTP client could not start" + where;
        return init;
    }
    ex.url = info.ssoUrl;
    ex.host.clear();
    ex.method = L"GET";
    ex.relativeUrl = L"/analytics";
    KSLOG(TL_INFO, L"OAC URL : %ws ", maskTokensForLog(info.ssoUrl));
    if (client->SendRequestEx(ex) != 0)
        return failWith(ssoflow::failedSend("the instance's /analytics page" + where + " could not be loaded", ex));

    const std::wstring signInHost = ssoSetting(provider.app, L"AzureSignInHost", L"login.microsoftonline.com");
    // Host names are compared as hosts: whatever the case either is written in.
    if (!equalsIgnoringCase(ex.host, signInHost.c_str())) {
        KSLOG(TL_INFO, L"OAC->login:: Does Not have Azure AD for this account");
        return SSO_OAC_NO_AZURE;
    }

    auto signInPage = [&](std::vector<HtmlFormInfo>& items) {
        items.clear();
        provider.getPageLinks(items, ex.responseBody);
        return !items.empty() &&
               ssoflow::attribute(items.front().attributes, "title").find("Sign in to your account") !=
                   std::string::npos;
    };
    // Answers that end the run: a page Azure AD wants tried again, or a refusal.
    auto answerTest = [&]() -> int {
        if (ssoflow::contains(ex.responseBody, L"Invalid Request")) {
            provider.errorText =
                "Single sign-on (Oracle Analytics Cloud): Azure AD answered \"Invalid Request\"" + at();
            return SSO_OAC_TRY_AGAIN;
        }
        if (ssoflow::contains(ex.responseBody, L"login parameter is empty or not valid.")) {
            provider.errorText = "Single sign-on (Oracle Analytics Cloud): Azure AD refused the sign-in" + at();
            return SSO_OAC_REFUSED;
        }
        return 0;
    };

    try {
        Tokens tokens;
        std::vector<HtmlFormInfo> items;
        std::wstring target;

        // The Azure AD sign-in page.
        if (!signInPage(items))
            return formError("the Azure AD sign-in page was not found");
        std::wstring postUrl;
        if (searchGroup(ex.responseBody, kPostUrl, 3, postUrl) && !postUrl.empty())
            target = postUrl;
        if (target.find(L"/login") != std::wstring::npos)
            tokens.readFrom(ex.responseBody);
        if (target.empty()) {
            KSLOG(TL_ERROR, L"OAC->login:: could not find Azure Home page");
            return failWith("the Azure AD sign-in page has no address to post to" + at());
        }

        // The user name and password; the answers carry tokens and assertions.
        ex.secretAnswers = true;
        if (const auto aim = ssoflow::aimAtAction(ex, target); !aim)
            return failWith(aim.refusal("the Azure AD sign-in page", "would send the password over plain http" + at()));
        ex.method = L"POST";
        ex.postData.clear();
        if (!info.user.empty() && !info.password.empty() && tokens.complete())
            ex.postData = formPair("login", wideToUtf8Lenient(info.user)) + "&" +
                          formPair("loginfmt", wideToUtf8Lenient(info.user)) + "&" +
                          formPair("passwd", wideToUtf8Lenient(info.password)) + "&" + tokens.form() +
                          "&IsFidoSupported=1";
        int sent = client->SendRequestEx(ex);
        if (const int end = answerTest())
            return end;

        // The offer to register a second factor, skipped.
        std::wstring skip;
        if (searchGroup(ex.responseBody, kSkipMfaUrl, 3, skip)) {
            if (sent != 0)
                return lostAnswer("the answer to the sign-in was lost");
            if (!signInPage(items) || skip.empty())
                return formError("the second-factor registration page was not understood");
            // The link is read against the page it is on (after the
            // redirects that led there), as a browser follows it; it carries
            // the sign-in's state, so it may name another server, never one
            // over plain http from https.
            std::wstring flow;
            if (searchGroup(ex.responseBody, kFlowToken, 3, flow))
                tokens.flow = flow;
            kscurl::UrlParts link;
            if (!ssoflow::readOnPage(ex, jsonStringText(skip), link))
                return failWith("the second-factor registration page's skip link is not an http or https address" +
                                at());
            std::string context = wideToUtf8Lenient(tokens.context);
            const std::string address = skipAddress(link, wideToUtf8Lenient(tokens.flow), context);
            if (address.empty())
                return failWith("the second-factor registration page's skip link could not be read" + at());
            tokens.context = utf8ToWideLenient(context);
            if (const auto aim = ssoflow::aimAtAction(ex, utf8ToWideLenient(address), ssoflow::FormPost::handOver);
                !aim)
                return failWith(
                    aim.refusal("the second-factor registration page's skip link", "would leave https" + at()));
            ex.method = L"GET";
            ex.postData.clear();
            sent = client->SendRequestEx(ex);
            if (const int end = answerTest())
                return end;
        }

        // Stay signed in?
        if (sent != 0)
            return lostAnswer("the answer to the sign-in was lost");
        if (!signInPage(items) || !searchGroup(ex.responseBody, kPostUrl, 3, target) || target.empty())
            return formError("the stay-signed-in page was not understood");
        if (target.find(L"/kmsi") != std::wstring::npos)
            tokens.readFrom(ex.responseBody);
        // The sign-in's tokens go back only to the server that asked.
        if (const auto aim = ssoflow::aimAtAction(ex, target); !aim)
            return failWith(aim.refusal("the stay-signed-in page", "would leave https" + at()));
        ex.method = L"POST";
        ex.postData = tokens.complete() ? tokens.form() : std::string();
        sent = client->SendRequestEx(ex);
        if (const int end = answerTest())
            return end;
        if (sent != 0)
            return lostAnswer("the answer to the stay-signed-in page was lost");

        // The hidden forms back through the identity domain to the cloud gate.
        const std::initializer_list<const char*> steps[] = {
            {"SAMLResponse", "RelayState"}, {"OCIS_REQ_SP"}, {"state", "IDCS_CG_ENC", "id_token"}};
        for (int step = 0; step < 3; ++step) {
            std::vector<HtmlFormInfo> forms;
            provider.getPageForms(forms, ex.responseBody);
            if (forms.empty())
                return formError("the hidden form of step " + std::to_string(step + 1) + " was not found");
            const HtmlFormInfo& form = forms.front();
            const std::wstring action = ssoflow::attributeWide(form.attributes, "action");
            KSLOG(TL_INFO, L"Action URL Initial: %ws ", maskTokensForLog(action));
            std::string body;
            for (const HtmlAttributeMap& input : form.inputs) {
                if (!hasAttribute(input, "type") || !hasAttribute(input, "name"))
                    continue;
                const std::string name = ssoflow::attribute(input, "name");
                for (const char* wanted : steps[step])
                    if (name == wanted)
                        body += (body.empty() ? "" : "&") + formPair(name, ssoflow::attribute(input, "value"));
            }
            // The hidden forms hand the sign-in on from server to server.
            if (action.empty() || !ssoflow::aimAtAction(ex, action, ssoflow::FormPost::handOver))
                return formError("the hidden form of step " + std::to_string(step + 1) + " has no usable action");
            ex.method = L"POST";
            ex.postData = body;
            if (client->SendRequestEx(ex) != 0) {
                if (step < 2)
                    return formError("posting the hidden form of step " + std::to_string(step + 1) + " failed");
                KSLOG(TL_ERROR, L"OAC->login: (POST) redirection failed - Unable to get NQID");
                return failWith("the cloud gate's answer was lost" + at());
            }
        }

        // The instance's session cookies.
        static const boost::wregex nqid = ssoRegex(L"(ORA_BIPS_NQID[^=]*=[^;]*;)", true);
        static const boost::wregex lbinfo = ssoRegex(L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)", true);
        std::wstring collected;
        bool nqidSeen = false;
        for (const std::wstring& hop : ex.cookiesPerHop) {
            boost::wsmatch match;
            if (boost::regex_search(hop, match, nqid)) {
                KSLOGBLOCK(TL_INFO, L"OAC->login: Found NQID: [Cookie]:", maskCookieValues(match[0].str()));
                nqidSeen = true;
            } else if (boost::regex_search(hop, match, lbinfo)) {
                KSLOGBLOCK(TL_INFO, L"OAC->login: Found LBI: [Cookie]:", maskCookieValues(match[0].str()));
            } else {
                continue;
            }
            GetOACSAMLCookies(hop, collected);
        }
        // Without the BI session cookie the instance has not let the user in.
        if (!nqidSeen || collected.find(L"ORA_BIPS_NQID") == std::wstring::npos) {
            KSLOGBLOCK(TL_INFO, L"OAC->login: Unable to get NQID :",
                       maskSecretPageForLog(ex.responseBody, info.password));
            return failWith("the instance set no ORA_BIPS_NQID cookie" + at());
        }
        provider.cookie = collected;
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"OAC->login: Regex Exception : [%hs]", L"OAC->login: Some other regex Exception : [%hs]");
        return failWith("a page could not be read" + at());
    } catch (const std::runtime_error& e) {
        KSLOG(TL_ERROR, L"OAC->login: Some other regex Exception : [%hs]", std::string(e.what()));
        return failWith("a page could not be read" + at());
    }

    info.biUrl = info.ssoUrl;
    info.biHost = info.ssoUrl;
    info.biPort = ex.port;
    // A cookie the shared table does not take (no session service, a full
    // table) stays this sign-on's own; other connections sign on themselves.
    provider.cacheCookieWithBIUrl(info.ssoServer, info.user, info.password, info.biUrl);
    return SSO_LOGGED_IN;
}
