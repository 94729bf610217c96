/*
 * Turns a provider name from the settings into a sign-on object and gives all providers their
 * common base: cookie gathering, form encoding, page scanning and the shared table of sign-ons. A
 * run begins with beginRun, which creates the cookie store and failure flag that newHttpClient
 * then hands to the clients it makes. Pages go through one scanner into forms and links, and
 * cookie text from the answers ends up in the member cookie. The caching methods narrow that
 * cookie to its target address and offer it to the shared table, where a later lookup can find it
 * and spare the sign-on.
 */
#include "sso/KSsso.h"

#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/CurlSupport.h"
#include "core/HttpExchange.h"
#include "core/SSOTable.h"
#include "core/SessionServiceStart.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sso/KSssoProviders.h"
#include "sso/SsoRegex.h"

#include <algorithm>
#include <cwctype>
#include <new>
#include <thread>

// ---------------------------------------------------------------- provider table

const SSOProviderRow ssoProviderTable[9] = {
    {0, L"Default", true},
    {1, L"OAM (Oracle Access Manager)", true},
    {2, L"WebAuth", true},
    {3, L"WebAuth(with SAML)", true},
    {4, L"Windows Native Authentication", true},
    {6, L"Oracle EBS", true},
    {7, L"Morvela", true},
    {5, L"Taleo", true},
    {8, L"TEST:WebAuth(with SAML)", true},
};

int ssoProviderCount()
{
    // The test provider is the last row of the table, so a count of 8 hides it from every loop
    // that runs to this limit.
    return getAppConstants().qaSwitch(L"@TestSSO") ? 9 : 8;
}

// An empty or unknown name gives 0, the default provider, and so does the name of the test row
// while it is hidden. Callers cannot tell these cases from a real "Default".
int ssoProviderCodeFromName(const std::wstring& name)
{
    const int visible = ssoProviderCount();
    for (int i = 0; i < visible; ++i) {
        const SSOProviderRow& row = ssoProviderTable[i];
        // The code comes from the row, not from its position: Oracle EBS is at index 5 with code
        // 6, Taleo at index 7 with code 5.
        if (row.enabled && equalsIgnoringCase(name, row.displayName))
            return row.code;
    }
    return 0;
}

const wchar_t* ssoProviderNameFromCode(int code)
{
    const int visible = ssoProviderCount();
    // The limit works for codes as well as for rows because the first eight rows hold exactly the
    // codes 0 to 7. Code 8 gives "Unknown" unless the test row is visible. A new row must keep
    // this match.
    if (code < 0 || code >= visible)
        return L"Unknown";
    for (int i = 0; i < visible; ++i)
        if (ssoProviderTable[i].enabled && ssoProviderTable[i].code == code)
            return ssoProviderTable[i].displayName;
    return L"Unknown";
}

// The caller owns the returned object. The result is null when there is no memory for it, so it
// has to be checked before use.
CKSsso* createSsoProvider(const std::wstring& providerName)
{
    if (!providerName.empty())
        KSLOG(TL_INFO, L"SSO->CreateObject Provider- %ws", providerName);
    const int code = ssoProviderCodeFromName(providerName);
    AppConstants* app = &getAppConstants();
    switch (code) {
    case SSO_OAM:
        return new (std::nothrow) CKSssoOAM(app, SSO_OAM);
    case SSO_WEBAUTH:
        return new (std::nothrow) CKSssoCalvenorWebAuth(app, SSO_WEBAUTH);
    case SSO_WEBAUTH_SAML:
    // The test provider runs the ordinary SAML class and also gets its type code, so messages name
    // the ordinary provider.
    case SSO_TEST_WEBAUTH_SAML:
        return new (std::nothrow) CKSssoWebAuthWithSAML(app, SSO_WEBAUTH_SAML);
    case SSO_WINDOWS_NATIVE:
        return new (std::nothrow) CKSssoWinNativeAuth(app, SSO_WINDOWS_NATIVE);
    case SSO_TALEO:
        return new (std::nothrow) CKSTaleo(app, SSO_TALEO);
    case SSO_ORACLE_EBS:
        return new (std::nothrow) CKSOracleEBS(app, SSO_ORACLE_EBS);
    case SSO_MORVELA:
        return new (std::nothrow) CKSMorvelaOAM(app, SSO_MORVELA);
    default:
        return new (std::nothrow) CKSsso(app, SSO_DEFAULT);
    }
}

// ---------------------------------------------------------------- cookie helpers

void parseCookies(const std::wstring& text, HttpCookieMap& out)
{
    out.clear();
    for (const std::wstring& piece : tokenizeString(text, L";")) {
        const std::vector<std::wstring> tokens = tokenizeString(piece, L"= ");
        // A piece that does not split into exactly two tokens, such as the flag "Secure", is
        // dropped. If a name occurs twice, the later value stays.
        if (tokens.size() == 2)
            out[tokens[0]] = HttpCookie{tokens[0], tokens[1]};
    }
}

// out is left untouched when the cookie is missing, so the caller should pass an empty string. The
// name must match in full, without the suffix that the collector patterns allow, and the result
// has no closing ";".
void getNQIDCookie(const std::wstring& text, std::wstring& out)
{
    HttpCookieMap cookies;
    parseCookies(text, cookies);
    const auto found = cookies.find(L"ORA_BIPS_NQID");
    if (found != cookies.end())
        out = found->second.name + L"=" + found->second.value;
}

// Tells a missing attribute from an empty one, which the attribute's text alone would not show.
bool hasAttribute(const HtmlAttributeMap& attributes, const std::string& name)
{
    return attributes.find(name) != attributes.end();
}

// Merges one hop into the cookies gathered so far. With collected "JSESSIONID=1;ORA_BIPS_NQID=a;"
// and the hop text "JSESSIONID=2;" the old JSESSIONID is taken out and the new one appended,
// giving "ORA_BIPS_NQID=a;JSESSIONID=2;". The result is 0 even after an error; collected then
// keeps what was merged before it.
int collectCookies(const CookieCollector& collector, const std::wstring& hopText, std::wstring& collected)
{
    KSFUNC(TL_FUNC, collector.function);
    KSLOGBLOCK(TL_INFO, collector.heading, maskCookieValues(hopText));
    try {
        for (const std::wstring& pattern : collector.patterns) {
            const boost::wregex re = ssoRegex(pattern, true);
            boost::wsmatch match;
            // Only the first match in the hop counts. Without one, a value from an earlier hop
            // stays.
            if (!boost::regex_search(hopText, match, re))
                continue;
            collected = boost::regex_replace(collected, re, L"", boost::regex_constants::format_literal);
            collected += match[0].str();
        }
    } catch (const boost::regex_error& e) {
        // regex_error derives from runtime_error, so this handler must stand before the general
        // one.
        logRegexError(e, collector.badRepetition, collector.otherError);
    } catch (const std::runtime_error& e) { // complexity limits of the matcher
        KSLOG(TL_ERROR, collector.otherError, std::string(e.what()));
    }
    return 0;
}

std::string formEncode(const std::string& utf8)
{
    return kscurl::percentEncoded(utf8);
}

std::string formEncodeWide(const std::wstring& text)
{
    return formEncode(wideToUtf8Lenient(text));
}

// Both halves are encoded before they are joined: the name "a&b" with the value "c=d" becomes
// "a%26b=c%3Dd".
std::string formPair(const std::string& name, const std::string& utf8Value)
{
    return formEncode(name) + "=" + formEncode(utf8Value);
}

// A null app, a failed read and an empty entry all lead to the default, so an empty setting cannot
// be used to override it.
std::wstring ssoSetting(AppConstants* app, const wchar_t* key, const std::wstring& defaultValue)
{
    if (!app)
        return defaultValue;
    std::wstring value;
    ConfigFile file(*app);
    if (file.GetValue(L"sso", key, value) == 0 && !value.empty())
        return value;
    return defaultValue;
}

// ---------------------------------------------------------------- CKSsso

void SsoPacing::pause(std::chrono::milliseconds d) const
{
    // A sleep function that has been set takes the place of the real wait, so a run can go through
    // its pauses without spending the time.
    if (sleep)
        sleep(d);
    else
        std::this_thread::sleep_for(d);
}

// appConstants is kept as a pointer and must outlive the provider. The scanner is created here so
// that the page methods can use it without a check.
CKSsso::CKSsso(AppConstants* appConstants, int type)
    : app(appConstants), scanner(std::make_unique<HtmlScanner>()), typeCode(type)
{
}

// Defined here, where HtmlScanner and SSOTable are complete types, as the unique_ptr members need
// for deleting them.
CKSsso::~CKSsso() = default;

// Returns the code along with storing the text, so a login step can end with "return fail(...)".
int CKSsso::fail(const std::string& text)
{
    errorText = text;
    return SSO_FAILED;
}

// The base provider sends no request and hands back an empty cookie; outCookie may be null.
int CKSsso::login(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring* outCookie)
{
    if (outCookie)
        outCookie->clear();
    return 0;
}

bool CKSsso::usesCustomOBIinfo(const std::wstring&)
{
    return false;
}

int CKSsso::siteLogin(SSOLoginInfo&)
{
    return fail("The single-sign-on provider \"" + wideToUtf8Lenient(ssoProviderNameFromCode(typeCode)) +
                "\" has no site login");
}

int CKSsso::GetCustomOBIinfo(const std::wstring&)
{
    // Credentials from an earlier call must not remain readable after this failure.
    customInfo.uip.clear();
    return fail("Custom BI credentials are not available for this single-sign-on provider");
}

SSOTable& CKSsso::ssoTable()
{
    // Created at the first lookup or store and then kept, so a provider that does neither never
    // opens the table.
    if (!ssoTable_)
        ssoTable_ = std::make_unique<SSOTable>(kSSOSegmentName);
    return *ssoTable_;
}

bool CKSsso::getCachedCookie(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password)
{
    std::wstring found;
    const Result<bool> had = ssoTable().get(ssoUrl, user, password, found);
    // A lookup that could not be made is logged and then treated like a miss: the caller signs on
    // itself.
    if (!had)
        KSLOG(TL_WARN, L"SSO: no shared sign-on of user:%ws is looked up: %ws", user, had.reason());
    // had must be tested before its value is read. A record with an empty cookie counts as a miss.
    // The member cookie changes only on a hit, whereas cookieFromCache is set either way.
    if (had && had.value() && !found.empty()) {
        KSLOG(TL_INFO, L"SSO: user:%ws already logged in", user);
        KSLOG(TL_INFO, L"SSO: Found cookie for user:%ws ", maskCookieValues(found));
        cookie = found;
        cookieFromCache = true;
        return true;
    }
    KSLOG(TL_INFO, L"SSO: user:%ws not logged in", user);
    cookieFromCache = false;
    return false;
}

bool CKSsso::getCachedCookieWithBIUrl(const std::wstring& ssoUrl, const std::wstring& user,
                                      const std::wstring& password, std::wstring& biUrl)
{
    // Locals take the result first, so on a miss the caller's biUrl keeps the value it came with.
    std::wstring found, url;
    const Result<bool> had = ssoTable().getWithBIUrl(ssoUrl, user, password, found, url);
    if (!had)
        KSLOG(TL_WARN, L"SSO: no shared sign-on of user:%ws is looked up: %ws", user, had.reason());
    if (had && had.value() && !found.empty()) {
        KSLOG(TL_INFO, L"SSO: user:%ws already logged in", user);
        KSLOG(TL_INFO, L"SSO: Found cookie for user:%ws ", maskCookieValues(found));
        cookie = found;
        biUrl = url;
        cookieFromCache = true;
        return true;
    }
    KSLOG(TL_INFO, L"SSO: user:%ws not logged in", user);
    cookieFromCache = false;
    return false;
}

std::wstring CKSsso::cookieTextFor(const std::wstring& text, const std::wstring& url) const
{
    CookieTarget target;
    // A URL that yields no target gives nothing to filter by, so the text is returned whole.
    // Otherwise the cookie store decides, which must exist by then; beginRun creates it.
    if (!cookieTargetOf(wideToUtf8Lenient(url), target))
        return text;
    // The path is not looked at: the cookie text goes to the BI server's web
    // services, whose path is not the one its pages set their cookies for.
    const std::wstring scoped = cookieStore_->scopeText(text, target, false);
    if (scoped != text)
        KSLOG(TL_INFO, L"SSO: cookies set for other hosts (or for https only) are not sent to %ws: kept [%ws] of [%ws]",
              url, maskCookieValues(scoped), maskCookieValues(text));
    return scoped;
}

void CKSsso::cacheCookie(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password)
{
    // The member itself is narrowed, not just the stored copy, so this connection and those that
    // take the record from the table send the same cookies.
    cookie = cookieTextFor(cookie, ssoUrl);
    if (const Outcome kept = ssoTable().add(ssoUrl, user, password, cookie); !kept)
        KSLOG(TL_WARN, L"SSO: the sign-on of user:%ws at %ws stays this connection's own: %ws", user,
              kscurl::withoutUserInfo(ssoUrl), kept.reason());
}

void CKSsso::cacheCookieWithBIUrl(const std::wstring& ssoUrl, const std::wstring& user, const std::wstring& password,
                                  const std::wstring& biUrl)
{
    // Narrowed to the BI address rather than the sign-on address, because the BI server is where
    // this cookie is sent.
    cookie = cookieTextFor(cookie, biUrl);
    // Without the session service no table is shared: that is said once
    // where the service is found missing, not again at every sign-on.
    if (const Outcome kept = ssoTable().addWithBIUrl(ssoUrl, user, password, cookie, biUrl); !kept)
        KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN,
              L"SSO: the sign-on of user:%ws at %ws stays this connection's own: %ws", user,
              kscurl::withoutUserInfo(ssoUrl), kept.reason());
}

// The record is addressed by URL and user, so no password is needed. Failure is only logged, and
// more quietly when the session service is known to be missing.
void CKSsso::removeSsoEntry(const std::wstring& ssoUrl, const std::wstring& user)
{
    // A record that cannot be taken out is refused at its next use: the
    // server's refusal of its cookie takes it out then.
    if (const Outcome removed = ssoTable().remove(ssoUrl, user); !removed)
        KSLOG(sessionServiceMissing() ? TL_INFO2 : TL_WARN,
              L"SSO: the shared sign-on of user:%ws at %ws was not taken out: %ws", user,
              kscurl::withoutUserInfo(ssoUrl), removed.reason());
}

void CKSsso::getPageForms(std::vector<HtmlFormInfo>& out, const std::wstring& page)
{
    // If parsing fails, out is not touched. A caller that reuses a list must clear it first, or it
    // will read the previous page's forms.
    if (scanner->parse(wideToUtf8Lenient(page)))
        scanner->getAllFormInfo(out);
}

void CKSsso::getPageLinks(std::vector<HtmlFormInfo>& out, const std::wstring& page)
{
    if (scanner->parse(wideToUtf8Lenient(page)))
        scanner->getAllLinkInfo(out);
}

void CKSsso::beginRun()
{
    // New objects are made instead of clearing the old ones: a client from an earlier run may
    // still hold those, and its cookies must not mix with this run's.
    cookieStore_ = std::make_shared<CookieJar>();
    transportFailed_ = std::make_shared<std::atomic<bool>>(false);
}

std::unique_ptr<kshttp_windows> CKSsso::newHttpClient() const
{
    // Works on a copy, so the provider's own httpOptions never hold the objects of a particular
    // run.
    HttpClientOptions options = httpOptions;
    options.cookieStore = cookieStore_;
    options.transportFailed = transportFailed_;
    return std::make_unique<kshttp_windows>(app, options);
}

int CKSsso::GetFormDataValue(const std::wstring& page, const std::wstring& fieldName, std::wstring& value)
{
    // The page's fields read as a browser reads them: any attribute order,
    // any quoting, character references decoded.
    return ssoflow::fieldValue(ssoflow::pageTags(page), fieldName, value) ? 0 : -1;
}

namespace
{

bool isDataAttribute(const std::wstring& name)
{
    // The bare name "data-" has exactly 5 characters and does not count; "data-host" does.
    return name.size() > 5 && name.compare(0, 5, L"data-") == 0;
}

// The second-factor frame of a page: the iframe with Duo's id, else the
// first iframe that carries data-* attributes; null when there is none.
const ssoflow::PageTag* duoFrameTag(const std::vector<ssoflow::PageTag>& tags)
{
    // The result points into tags, so the caller must keep that vector alive while using it.
    const ssoflow::PageTag* frame = nullptr;
    for (const ssoflow::PageTag& tag : tags) {
        if (tag.name != L"iframe")
            continue;
        // The id decides at once, even if an earlier iframe with data-* attributes has already
        // been remembered.
        if (ssoflow::tagAttribute(tag, L"id") == L"duo_iframe")
            return &tag;
        if (!frame && std::any_of(tag.attributes.begin(), tag.attributes.end(),
                                  [](const auto& attribute) { return isDataAttribute(attribute.first); }))
            frame = &tag;
    }
    return frame;
}

} // namespace

// Entries are added to out and it is not cleared, while the result depends only on whether it is
// empty. Pass an empty map, or old entries will look like success.
int CKSsso::getDataAttributes(const std::wstring& text, std::map<std::wstring, std::wstring>& out)
{
    if (!(app && app->qaSwitch(L"@SSODuo"))) {
        // The frame's data-* attributes, read from its tag as a browser reads
        // them: in any order, quoted with " or ' or not at all, character
        // references decoded, names in lower case.
        const std::vector<ssoflow::PageTag> tags = ssoflow::pageTags(text);
        if (const ssoflow::PageTag* frame = duoFrameTag(tags))
            for (const auto& attribute : frame->attributes)
                if (isDataAttribute(attribute.first))
                    out[attribute.first] = attribute.second;
        return out.empty() ? -1 : 0;
    }
    // The QA test page holds the frame's data in a script block.
    try {
        // The search is limited to the text from "Duo.init" up to "Application.Helpers". The front
        // is cut first, so a helpers marker ahead of it has no effect. If a marker is missing,
        // that end stays uncut.
        std::wstring rest = text;
        const size_t init = rest.find(L"Duo.init");
        if (init != std::wstring::npos)
            rest.erase(0, init);
        const size_t helpers = rest.find(L"Application.Helpers");
        if (helpers != std::wstring::npos)
            rest.erase(helpers);
        // Group 2 is the key and group 4 the value: 'host': f("h1") gives host and h1. After the
        // colon the pattern needs a white space and at least one more character before the opening
        // quote.
        const boost::wregex re = ssoRegex(L"(\\'(.+?)\\':\\s.+?)(\")(.+?)(\")", true);
        auto begin = rest.cbegin();
        boost::wsmatch match;
        // Every match consumes at least its quotes, so the loop ends.
        while (boost::regex_search(begin, rest.cend(), match, re)) {
            // A key that occurs again overwrites the earlier value.
            out[match[2].str()] = match[4].str();
            begin = match[0].second;
        }
    } catch (const boost::regex_error& e) {
        logRegexError(e, L"GetFormDataValue: Regex Exception : [%hs]",
                      L"GetFormDataValue: Some other regex Exception : [%hs]");
        // Pairs read before the error stay in out, so the caller must go by the result and not by
        // the map.
        return -1;
    } catch (const std::runtime_error& e) {
        KSLOG(TL_ERROR, L"GetFormDataValue: Some other regex Exception : [%hs]", std::string(e.what()));
        return -1;
    }
    return out.empty() ? -1 : 0;
}
