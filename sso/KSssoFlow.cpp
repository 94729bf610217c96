// Steps the form flows share, the native-authentication provider and the
// cloud login's entry and cookie collector.
#include "core/CurlSupport.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

namespace ssoflow
{

std::string attribute(const HtmlAttributeMap& map, const char* name)
{
    const auto found = map.find(name);
    return found == map.end() ? std::string() : found->second;
}

std::wstring attributeWide(const HtmlAttributeMap& map, const char* name)
{
    return utf8ToWideLenient(attribute(map, name));
}

std::string inputType(const HtmlAttributeMap& input)
{
    std::string type = attribute(input, "type");
    for (char& c : type)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return type;
}

bool isUncheckedChoice(const HtmlAttributeMap& input)
{
    const std::string type = inputType(input);
    return (type == "checkbox" || type == "radio") && input.find("checked") == input.end();
}

const HtmlFormInfo* firstFormWith(const std::vector<HtmlFormInfo>& forms, std::initializer_list<const char*> names)
{
    for (const HtmlFormInfo& form : forms) {
        bool all = true;
        for (const char* name : names)
            all = all && hasAttribute(form.attributes, name);
        if (all)
            return &form;
    }
    return nullptr;
}

bool splitUrl(const std::wstring& url, std::wstring& origin, std::wstring& rest, std::wstring* schemeHost,
              std::wstring* port)
{
    kscurl::UrlParts parts;
    if (kscurl::splitUrl(wideToUtf8Lenient(url), parts) != 0)
        return false;
    origin = utf8ToWideLenient(parts.origin());
    rest = utf8ToWideLenient(parts.path);
    if (schemeHost)
        *schemeHost = utf8ToWideLenient(parts.scheme + "://" + parts.host);
    if (port)
        *port = utf8ToWideLenient(parts.port);
    return true;
}

bool scanHopsForNqid(const std::vector<std::wstring>& hops, const wchar_t* heading, bool collectEvery,
                     const std::function<int(const std::wstring&, std::wstring&)>& collect, std::wstring& collected)
{
    static const boost::wregex nqid = ssoRegex(L"(ORA_BIPS_NQID[^=]*=[^;]*;)", true);
    bool found = false;
    for (const std::wstring& hop : hops) {
        boost::wsmatch match;
        const bool here = boost::regex_search(hop, match, nqid);
        if (here) {
            KSLOGBLOCK(TL_INFO, heading, maskCookieValues(match[0].str()));
            found = true;
        }
        if (here || collectEvery)
            collect(hop, collected);
    }
    return found;
}

bool staysOnHttps(const std::wstring& pageScheme, const std::wstring& target)
{
    if (!equalsIgnoringCase(pageScheme, L"https"))
        return true;
    // Read against a page of that scheme: a relative target keeps it.
    kscurl::UrlParts parts;
    if (kscurl::resolveUrl("https://page.invalid/", wideToUtf8Lenient(target), parts) != 0 || parts.scheme == "https")
        return true;
    KSLOG(TL_ERROR, L"SSO: target leaves https: %ws", maskTokensForLog(target));
    return false;
}

namespace
{

// Scheme, host and port of a server as the sign-on compares them: scheme and
// host in lower case, the port in decimal (the scheme's default when none is
// written).
struct Origin {
    std::wstring scheme, host, port;
    bool known() const { return !scheme.empty() && !host.empty() && !port.empty(); }
    bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
    std::string text() const
    {
        return known() ? wideToUtf8Lenient(scheme + L"://" + host + L":" + port) : std::string("an unknown server");
    }
};

std::wstring lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = toLowerChar(c);
    return text;
}

Origin originOf(const kscurl::UrlParts& parts)
{
    return Origin{utf8ToWideLenient(parts.scheme), lower(utf8ToWideLenient(parts.host)), utf8ToWideLenient(parts.port)};
}

// The server that served the page in the exchange: the last hop of its last
// send, the way the next send would reach it (host and port of the hop, its
// scheme), or the exchange's URL before any send.
Origin pageOrigin(const HttpExchange& exchange)
{
    Origin page;
    kscurl::UrlParts parts;
    const bool urlRead = kscurl::splitUrl(wideToUtf8Lenient(exchange.url), parts) == 0;
    if (!exchange.host.empty() && !exchange.port.empty()) {
        page.host = lower(exchange.host);
        if (page.host.find(L':') != std::wstring::npos && page.host.front() != L'[')
            page.host = L"[" + page.host + L"]"; // an IPv6 address as an address writes it
        page.port = exchange.port;
        if (!exchange.scheme.empty())
            page.scheme = lower(exchange.scheme);
        else if (urlRead)
            page.scheme = utf8ToWideLenient(parts.scheme);
        else
            page.scheme = exchange.port == L"443" ? L"https" : L"http";
        return page;
    }
    if (urlRead)
        page = originOf(parts);
    return page;
}

// A stand-in server for reading a reference when the page's own is not
// known: a reserved name no address can reach.
constexpr const wchar_t* kUnknownPageHost = L"page.invalid";

} // namespace

std::string ActionAim::refusal(const std::string& form, const std::string& httpsText) const
{
    switch (outcome) {
    case leavesHttps:
        return form + " " + httpsText;
    case otherOrigin:
        return form +
               " would send the credentials to another server than the one that asks for them: the page "
               "came from " +
               pageOrigin + ", its action names " + actionOrigin + "; nothing was sent there";
    case unusable:
        return form + "'s action is not an http or https address that can be posted to (the page came from " +
               pageOrigin + ")";
    case aimed:
        break;
    }
    return std::string();
}

namespace
{

// The address of the page the exchange last received (its server and the
// target it answered), the stand-in server when that is not known.
std::wstring pageAddress(const HttpExchange& exchange, const Origin& page)
{
    std::wstring pageTarget = exchange.pageTarget;
    if (pageTarget.empty() || pageTarget.front() != L'/')
        pageTarget.insert(0, L"/");
    return page.known() ? page.scheme + L"://" + page.host + L":" + page.port + pageTarget
                        : std::wstring(L"https://") + kUnknownPageHost + pageTarget;
}

} // namespace

bool readOnPage(const HttpExchange& exchange, const std::wstring& reference, kscurl::UrlParts& parts)
{
    const std::string base = wideToUtf8Lenient(pageAddress(exchange, pageOrigin(exchange)));
    return kscurl::resolveUrl(base, wideToUtf8Lenient(reference), parts) == 0;
}

ActionAim aimAtAction(HttpExchange& exchange, const std::wstring& action, FormPost post)
{
    ActionAim aim;
    const Origin page = pageOrigin(exchange);
    aim.pageOrigin = page.text();
    // The action is read against the address of the page that holds the form.
    const std::wstring base = pageAddress(exchange, page);
    kscurl::UrlParts parts;
    if (kscurl::resolveUrl(wideToUtf8Lenient(base), wideToUtf8Lenient(action), parts) != 0) {
        KSLOG(TL_ERROR, L"SSO: form action is not a usable address: %ws", maskTokensForLog(action));
        aim.outcome = ActionAim::unusable;
        return aim;
    }
    const Origin target = originOf(parts);
    const std::wstring path = utf8ToWideLenient(parts.path);
    if (target == page || (!page.known() && target.host == kUnknownPageHost)) {
        // The page's own server, whichever way the action writes it.
        exchange.relativeUrl = path;
        return aim;
    }
    aim.actionOrigin = target.text();
    const bool leavesHttps = page.scheme == L"https" && target.scheme != L"https";
    if (post == FormPost::credentials) {
        // User name, password and one-time codes go back only to the server
        // that served the form asking for them.
        aim.outcome = leavesHttps && target.host == page.host ? ActionAim::leavesHttps : ActionAim::otherOrigin;
        KSLOG(TL_ERROR, L"SSO: form of %ws names another server (%ws): the credentials are not sent",
              utf8ToWideLenient(aim.pageOrigin), utf8ToWideLenient(aim.actionOrigin));
        return aim;
    }
    if (leavesHttps) {
        KSLOG(TL_ERROR, L"SSO: target leaves https: %ws", maskTokensForLog(action));
        aim.outcome = ActionAim::leavesHttps;
        return aim;
    }
    exchange.url = target.scheme + L"://" + target.host + L":" + target.port;
    exchange.host.clear();
    exchange.port.clear();
    exchange.hostPort.clear();
    exchange.scheme.clear();
    exchange.relativeUrl = path;
    return aim;
}

std::string at(const HttpExchange& exchange)
{
    return " at " + wideToUtf8Lenient(exchange.host) + ":" + wideToUtf8Lenient(exchange.port);
}

std::string failedSend(const std::string& what, const HttpExchange& exchange)
{
    if (exchange.failure.empty())
        return what + at(exchange);
    return what + ": " + wideToUtf8Lenient(exchange.failure);
}

void appendFirstCookie(const std::wstring& text, const wchar_t* pattern, const wchar_t* logText,
                       const wchar_t* badRepetition, const wchar_t* otherError, std::wstring& accumulator)
{
    try {
        boost::wsmatch match;
        if (boost::regex_search(text, match, ssoRegex(pattern, true))) {
            KSLOG(TL_INFO3, logText, maskCookieValues(match[1].str()));
            accumulator += match[1].str();
        }
    } catch (const boost::regex_error& e) {
        logRegexError(e, badRepetition, otherError);
    } catch (const std::runtime_error& e) {
        KSLOG(TL_ERROR, otherError, std::string(e.what()));
    }
}

} // namespace ssoflow

// ---------------------------------------------------------------- native authentication

int CKSssoWinNativeAuth::login(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring* outCookie)
{
    KSLOG(TL_INFO, L"SSO(WNA):login: ");
    if (outCookie)
        outCookie->clear();
    // The SOAP transport cannot negotiate Kerberos (SPNEGO) on this platform,
    // and sending the password as Basic credentials instead is not an option.
    KSLOG(TL_ERROR, L"SSO(WNA):login: Windows Native Authentication is not supported on this platform");
    return fail("Windows Native Authentication (Kerberos/SPNEGO) is not supported on this platform");
}

// ---------------------------------------------------------------- Oracle Analytics Cloud

int CKSsso::cloudLogin(SSOLoginInfo& info)
{
    return CKSOACSAML::login(*this, info);
}

int CKSOACSAML::GetOACSAMLCookies(const std::wstring& hopText, std::wstring& collected)
{
    static const CookieCollector collector{
        "CKSOACSAML::GetOACSAMLCookies",
        L"GetOACCookies: [All Cookies]: \n\n",
        {L"(ORA_OCIS_CG_SESSION_idcs[^=]*=[^;]*;)", L"(ORA_BIPS_LBINFO[^=]*=[^;]*;)", L"(ORA_BIPS_NQID[^=]*=[^;]*;)"},
        L"Get OAC Cookies: Regex Exception : [%hs]",
        L"Get OAC Cookies: Some other regex Exception : [%hs]",
    };
    return collectCookies(collector, hopText, collected);
}
