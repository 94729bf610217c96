// Steps the form flows share, the native-authentication provider and the
// cloud login's entry and cookie collector.
#include "core/CurlSupport.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <cwctype>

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
    static const boost::wregex split = ssoRegex(L"(^((http[s]?:\\/?\\/?)([^:\\/\\s]+))(:?[\\d]*))([\\s\\S]+)", true);
    boost::wsmatch match;
    if (!boost::regex_search(url, match, split) || match[6].length() == 0)
        return false;
    origin = match[1].str();
    rest = match[6].str();
    if (schemeHost)
        *schemeHost = match[2].str();
    if (port) {
        const std::wstring p = match[5].str();
        *port = p.size() > 1 ? p.substr(1) : std::wstring();
    }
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

namespace
{

// The position of "://" when the target is an absolute URL, else npos.
size_t schemeEnd(const std::wstring& target)
{
    const size_t sep = target.find(L"://");
    return sep != std::wstring::npos && target.find_first_of(L"/?#") > sep ? sep : std::wstring::npos;
}

} // namespace

bool staysOnHttps(const std::wstring& pageScheme, const std::wstring& target)
{
    const size_t sep = schemeEnd(target);
    if (sep == std::wstring::npos || !equalsIgnoringCase(pageScheme, L"https"))
        return true;
    if (equalsIgnoringCase(target.substr(0, sep), L"https"))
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

std::wstring defaultPort(const std::wstring& scheme)
{
    return scheme == L"https" ? L"443" : L"80";
}

// The server that served the page in the exchange: the last hop of its last
// send, the way the next send would reach it (host and port of the hop, its
// scheme), or the exchange's URL before any send.
Origin pageOrigin(const HttpExchange& exchange)
{
    Origin page;
    if (!exchange.host.empty() && !exchange.port.empty()) {
        page.host = lower(exchange.host);
        page.port = exchange.port;
        if (!exchange.scheme.empty())
            page.scheme = lower(exchange.scheme);
        else if (exchange.url.find(L"://") != std::wstring::npos)
            page.scheme = lower(exchange.url.substr(0, exchange.url.find(L"://")));
        else
            page.scheme = exchange.port == L"443" ? L"https" : L"http";
        return page;
    }
    kscurl::UrlParts parts;
    if (kscurl::splitUrl(wideToUtf8Lenient(exchange.url), parts) == 0) {
        page.scheme = utf8ToWideLenient(parts.scheme);
        page.host = lower(utf8ToWideLenient(parts.host));
        page.port = utf8ToWideLenient(parts.port);
    }
    return page;
}

enum class ActionKind { relative, absolute, unusable };

// The authority of an absolute action ("user@host:port"): the host and port
// it names, the user-info part dropped, as a browser reads it.
bool readAuthority(const std::wstring& authority, Origin& target)
{
    std::wstring hostPort =
        authority.substr(authority.rfind(L'@') == std::wstring::npos ? 0 : authority.rfind(L'@') + 1);
    std::wstring port;
    if (!hostPort.empty() && hostPort.front() == L'[') {
        const size_t close = hostPort.find(L']');
        if (close == std::wstring::npos)
            return false;
        if (close + 1 < hostPort.size()) {
            if (hostPort[close + 1] != L':')
                return false;
            port = hostPort.substr(close + 2);
        }
        hostPort.erase(close + 1);
    } else {
        const size_t colon = hostPort.find(L':');
        if (colon != std::wstring::npos) {
            port = hostPort.substr(colon + 1);
            hostPort.erase(colon);
        }
    }
    if (hostPort.empty() || hostPort.find_first_of(L" %<>\"\\^`{|}") != std::wstring::npos)
        return false;
    target.host = lower(hostPort);
    if (port.empty()) {
        target.port = defaultPort(target.scheme);
        return true;
    }
    if (port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    const long number = std::stol(port);
    if (number <= 0 || number > 65535)
        return false;
    target.port = std::to_wstring(number);
    return true;
}

// A target's path and query as a browser sends them: the characters no
// request line may hold (blanks, controls, quotes, angle brackets, and in
// the path also back quotes and braces) and every non-ASCII character
// percent-encoded, as UTF-8; what is already percent-encoded stays.
std::wstring encodeTarget(const std::wstring& target)
{
    static const wchar_t* hex = L"0123456789ABCDEF";
    std::wstring out;
    bool query = false;
    for (wchar_t c : target) {
        query = query || c == L'?';
        const unsigned u = static_cast<unsigned>(c);
        const bool encode = u <= 0x20 || u >= 0x7F || c == L'"' || c == L'<' || c == L'>' ||
                            (!query && (c == L'`' || c == L'{' || c == L'}')) || (query && c == L'\'');
        if (!encode) {
            out += c;
            continue;
        }
        for (unsigned char byte : wideToUtf8Lenient(std::wstring(1, c))) {
            out += L'%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// RFC 3986 5.2.4: "." and ".." segments of a path removed.
std::wstring removeDotSegments(const std::wstring& path)
{
    std::vector<std::wstring> segments;
    size_t start = 1;
    if (path.empty() || path.front() != L'/')
        return path;
    bool trailingSlash = false;
    while (start <= path.size()) {
        size_t end = path.find(L'/', start);
        if (end == std::wstring::npos)
            end = path.size();
        const std::wstring segment = path.substr(start, end - start);
        trailingSlash = end < path.size() || segment == L"." || segment == L"..";
        if (segment == L"..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (segment != L".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::wstring out;
    for (size_t i = 0; i < segments.size(); ++i)
        out += L"/" + segments[i];
    if (out.empty() || (trailingSlash && (segments.empty() || !segments.back().empty())))
        out += L"/";
    return out;
}

// A relative reference (no scheme, no authority; fragment already dropped)
// resolved against the path and query of the page it came with, as a browser
// resolves it: nothing at all is the page itself, "?q" the page's path with
// that query, "/p" a path of the server, anything else a path next to the
// page's own.
std::wstring resolveAgainstPage(const std::wstring& reference, std::wstring page)
{
    if (page.empty() || page.front() != L'/')
        page.insert(0, L"/");
    const size_t pageQuery = page.find(L'?');
    const std::wstring pagePath = page.substr(0, pageQuery);
    if (reference.empty())
        return page;
    if (reference.front() == L'?')
        return pagePath + reference;
    const size_t query = reference.find(L'?');
    const std::wstring refPath = reference.substr(0, query);
    const std::wstring refQuery = query == std::wstring::npos ? std::wstring() : reference.substr(query);
    if (!refPath.empty() && refPath.front() == L'/')
        return removeDotSegments(refPath) + refQuery;
    return removeDotSegments(pagePath.substr(0, pagePath.rfind(L'/') + 1) + refPath) + refQuery;
}

// Reads a form's action the way a browser resolves it against the page: the
// blanks and control characters around it and any tab or line end in it are
// dropped, a backslash before the query counts as "/", the fragment is not
// sent; "//host/path" (any number of slashes) names a host with the page's
// scheme; "scheme:..." names its own (only http and https are usable). A
// path keeps the page's server.
ActionKind resolveAction(const std::wstring& raw, const Origin& page, Origin& target, std::wstring& path)
{
    std::wstring s;
    for (wchar_t c : raw)
        if (c != L'\t' && c != L'\n' && c != L'\r')
            s += c;
    while (!s.empty() && static_cast<unsigned>(s.front()) <= 0x20)
        s.erase(0, 1);
    while (!s.empty() && static_cast<unsigned>(s.back()) <= 0x20)
        s.pop_back();
    const size_t fragment = s.find(L'#');
    if (fragment != std::wstring::npos)
        s.erase(fragment);
    const size_t query = s.find(L'?');
    for (size_t i = 0; i < s.size() && i < query; ++i)
        if (s[i] == L'\\')
            s[i] = L'/';

    std::wstring rest = s;
    bool authority = false;
    size_t colon = s.find(L':');
    const bool hasScheme = colon != std::wstring::npos && colon > 0 && colon < s.find_first_of(L"/?") &&
                           std::iswalpha(s[0]) &&
                           s.substr(0, colon).find_first_not_of(L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                L"0123456789+-.") == std::wstring::npos;
    if (hasScheme) {
        target.scheme = lower(s.substr(0, colon));
        if (target.scheme != L"http" && target.scheme != L"https")
            return ActionKind::unusable;
        rest = s.substr(colon + 1);
        // "http:path" on an http page is a path of that page's server.
        authority = target.scheme != page.scheme || rest.compare(0, 2, L"//") == 0;
    } else if (s.compare(0, 2, L"//") == 0) {
        target.scheme = page.scheme;
        authority = true;
    }
    if (!authority) {
        path = rest;
        return ActionKind::relative;
    }
    if (target.scheme.empty())
        return ActionKind::unusable;
    const size_t hostStart = rest.find_first_not_of(L'/');
    if (hostStart == std::wstring::npos)
        return ActionKind::unusable;
    const size_t hostEnd = rest.find_first_of(L"/?", hostStart);
    if (!readAuthority(rest.substr(hostStart, hostEnd == std::wstring::npos ? std::wstring::npos : hostEnd - hostStart),
                       target))
        return ActionKind::unusable;
    path = hostEnd == std::wstring::npos ? std::wstring(L"/") : rest.substr(hostEnd);
    return ActionKind::absolute;
}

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

ActionAim aimAtAction(HttpExchange& exchange, const std::wstring& action, FormPost post)
{
    ActionAim aim;
    const Origin page = pageOrigin(exchange);
    Origin target;
    std::wstring path;
    aim.pageOrigin = page.text();
    const ActionKind kind = resolveAction(action, page, target, path);
    if (kind == ActionKind::relative) {
        exchange.relativeUrl = encodeTarget(resolveAgainstPage(path, exchange.pageTarget));
        return aim;
    }
    path = encodeTarget(resolveAgainstPage(path, L"/"));
    aim.actionOrigin = target.text();
    if (kind == ActionKind::unusable) {
        KSLOG(TL_ERROR, L"SSO: form action is not a usable address: %ws", maskTokensForLog(action));
        aim.outcome = ActionAim::unusable;
        return aim;
    }
    const bool leavesHttps = page.scheme == L"https" && target.scheme != L"https";
    if (post == FormPost::credentials && !(target == page)) {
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
    if (target == page) { // the page's own server, whichever way the action writes it
        exchange.relativeUrl = path;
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
