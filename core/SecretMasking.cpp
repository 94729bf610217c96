#include "core/SecretMasking.h"

#include "core/TextHelpers.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

std::wstring maskCookieValues(const std::wstring& cookieText)
{
    // Keeps each piece's name (and the separators) so a log still shows which
    // cookies travelled; the values are session secrets.
    std::wstring out;
    size_t start = 0;
    while (start <= cookieText.size()) {
        size_t end = cookieText.find(L';', start);
        const bool last = end == std::wstring::npos;
        if (last)
            end = cookieText.size();
        const std::wstring piece = cookieText.substr(start, end - start);
        const size_t eq = piece.find(L'=');
        if (eq == std::wstring::npos)
            out += piece;
        else
            out += piece.substr(0, eq + 1) + L"****";
        if (last)
            break;
        out += L';';
        start = end + 1;
    }
    return out;
}

namespace
{

// An attribute (at the start of the text or after a ";") of a connection
// string whose keyword names a secret: PWD,
// PASSWORD or a longer name ending in either (SSOPassword), any case, blanks
// around the keyword and the "=". Its value runs to the closing brace that
// ends the attribute when it is in braces ("}}" inside standing for one "}"),
// to the next ";" when it is not (or when its brace is never closed).
// Groups: 1 blanks before, 2 keyword, 3 blanks and "=", 4 value (with the
// blanks before it), 5 ";".
const boost::wregex& secretAttribute()
{
    static const boost::wregex pattern(L"(?:^|(?<=;))(\\s*)([\\w-]*(?:PWD|PASSWORD))(\\s*=)"
                                       L"(\\s*(?:\\{(?:[^}]|\\}\\})*\\}\\s*(?=;|$)|\\{[^;]*|[^;]*))(;?)",
                                       boost::regex::perl | boost::regex::icase);
    return pattern;
}

} // namespace

std::wstring maskConnectionString(const std::wstring& text)
{
    try {
        return boost::regex_replace(text, secretAttribute(), L"$1$2$3***$5");
    } catch (...) {
        return L"***";
    }
}

std::wstring withoutUnreadSecrets(const std::wstring& text)
{
    try {
        std::wstring out;
        auto at = text.cbegin();
        boost::wsregex_iterator it(text.cbegin(), text.cend(), secretAttribute()), end;
        for (; it != end; ++it) {
            const boost::wsmatch& m = *it;
            const bool readByDriver = boost::iequals(m[2].str(), L"PWD") && m[3].str() == L"=";
            out.append(at, m[0].first);
            if (readByDriver)
                out.append(m[0].first, m[0].second);
            at = m[0].second;
        }
        out.append(at, text.cend());
        return out;
    } catch (...) {
        return maskConnectionString(text);
    }
}

std::wstring maskTokensForLog(const std::wstring& text)
{
    // Query parameters (after "?" or "&", "&amp;" in a page included), form
    // inputs' values, and script or JSON members with a telling name.
    static const boost::wregex query(L"((?:&amp;|[?&])[^=&#\\s\"'<>;]+=)([^&#\\s\"'<>]+)", boost::regex::perl);
    static const boost::wregex input(L"(<input\\b[^>]*?\\bvalue\\s*=\\s*)(\"[^\"]*\"|'[^']*')",
                                     boost::regex::perl | boost::regex::icase);
    static const boost::wregex member(
        L"([\"']?[\\w-]*(?:token|ticket|code|state|nonce|canary|sft|ctx|sig|sid|session|saml|assertion|pass|"
        L"secret|key)[\\w-]*[\"']?\\s*[:=]\\s*)(\"[^\"]*\"|'[^']*')",
        boost::regex::perl | boost::regex::icase);
    try {
        std::wstring out = boost::regex_replace(text, query, L"$1****");
        out = boost::regex_replace(out, input, L"$1\"****\"");
        return boost::regex_replace(out, member, L"$1\"****\"");
    } catch (...) {
        return L"****";
    }
}

namespace
{

std::string maskA(const std::string& value, size_t front, size_t back)
{
    return wideToUtf8Lenient(maskString(utf8ToWideLenient(value), front, back));
}

// Replaces the text of every element with the given local name, whatever its
// prefix and attributes ("<v6:sessionID>", "<sawsoap:sessionID xsi:type=...>").
void maskElements(std::string& text, const std::string& tag, bool fullMask)
{
    size_t pos = 0;
    while ((pos = text.find(tag, pos)) != std::string::npos) {
        const size_t tagAt = pos;
        pos += tag.size();
        if (pos >= text.size() || (text[pos] != '>' && !std::isspace(static_cast<unsigned char>(text[pos]))))
            continue;
        const size_t lt = text.rfind('<', tagAt);
        if (lt == std::string::npos)
            continue;
        const std::string between = text.substr(lt + 1, tagAt - lt - 1);
        const bool isStart = between.empty() || (between[0] != '/' && between.back() == ':' &&
                                                 between.find_first_of("> \t\r\n/") == std::string::npos);
        const size_t gt = text.find('>', pos);
        if (!isStart || gt == std::string::npos || text[gt - 1] == '/')
            continue;
        const size_t start = gt + 1;
        const size_t end = text.find('<', start);
        if (end == std::string::npos)
            break;
        const std::string value = text.substr(start, end - start);
        const std::string masked = fullMask ? std::string(value.empty() ? 0 : 6, '*') : maskA(value, 3, 3);
        text.replace(start, end - start, masked);
        pos = start + masked.size();
    }
}

// Every value of the named header lines becomes what `mask` makes of it.
template <class Mask> void maskHeaderLine(std::string& text, const std::string& name, Mask mask)
{
    const std::string head = "\n" + name + ": ";
    size_t pos = 0;
    while ((pos = text.find(head, pos)) != std::string::npos) {
        const size_t start = pos + head.size();
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string masked = mask(text.substr(start, end - start));
        text.replace(start, end - start, masked);
        pos = start + masked.size();
    }
}

} // namespace

std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId)
{
    std::string out = text;
    maskElements(out, "sessionID", false);
    maskElements(out, "password", true);
    // Cookie values whole: a short cookie name would leave most of a value
    // standing beside the ten characters kept in front.
    maskHeaderLine(out, "Cookie", [](const std::string& value) {
        return wideToUtf8Lenient(maskCookieValues(utf8ToWideLenient(value)));
    });
    // The id may also stand elsewhere (an attribute, a fault text).
    const std::wstring trimmed = sessionId == L" " ? std::wstring() : sessionId;
    if (trimmed.size() >= 4) {
        const std::string id = wideToUtf8Lenient(trimmed);
        replaceAllA(out, id, maskA(id, 3, 3));
    }
    return out;
}

void KnownSecrets::addSessionId(const std::wstring& id)
{
    if (id.size() >= 4 && std::find(sessionIds.begin(), sessionIds.end(), id) == sessionIds.end())
        sessionIds.push_back(id);
}

void KnownSecrets::addPassword(const std::wstring& password)
{
    if (!password.empty() && std::find(passwords.begin(), passwords.end(), password) == passwords.end())
        passwords.push_back(password);
}

namespace
{

std::wstring xmlEscaped(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

template <class Text, class Convert> Text maskKnown(Text text, const KnownSecrets& secrets, Convert convert)
{
    auto replaceAll = [&text](const Text& what, const Text& with) {
        if (what.empty())
            return;
        for (size_t at = text.find(what); at != Text::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    };
    // The longer secret first: a password inside a session id (or the
    // reverse) leaves no piece of the longer one standing.
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (const std::wstring& id : secrets.sessionIds)
        if (id.size() >= 4)
            pairs.emplace_back(id, maskString(id, 3, 3));
    for (const std::wstring& password : secrets.passwords) {
        pairs.emplace_back(password, L"******");
        const std::wstring escaped = xmlEscaped(password);
        if (escaped != password)
            pairs.emplace_back(escaped, L"******");
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& p : pairs)
        replaceAll(convert(p.first), convert(p.second));
    return text;
}

} // namespace

std::wstring maskKnownSecrets(std::wstring text, const KnownSecrets& secrets)
{
    if (secrets.empty())
        return text;
    return maskKnown(std::move(text), secrets, [](const std::wstring& t) { return t; });
}

std::string maskKnownSecrets(std::string text, const KnownSecrets& secrets)
{
    if (secrets.empty())
        return text;
    return maskKnown(std::move(text), secrets, [](const std::wstring& t) { return wideToUtf8Lenient(t); });
}
