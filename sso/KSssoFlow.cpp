// Steps the form flows share, the native-authentication provider and the
// cloud login's entry and cookie collector.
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
    KSLOG(TL_ERROR, L"SSO: target leaves https: %ws", target);
    return false;
}

bool aimAtAction(HttpExchange& exchange, const std::wstring& action)
{
    const size_t sep = schemeEnd(action);
    if (sep == std::wstring::npos) {
        exchange.relativeUrl = action;
        return true;
    }
    if (!staysOnHttps(exchange.scheme, action))
        return false;
    // An absolute action names the server it goes to, as a browser reads it.
    exchange.url = action;
    exchange.host.clear();
    exchange.port.clear();
    exchange.scheme.clear();
    const size_t pathStart = action.find_first_of(L"/?#", sep + 3);
    exchange.relativeUrl = pathStart == std::wstring::npos ? std::wstring() : action.substr(pathStart);
    return true;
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
