#include "core/SecretMasking.h"

#include "core/ConnectionStringReader.h"
#include "core/HtmlPage.h"
#include "core/TextHelpers.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <cwctype>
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

std::wstring maskConnectionString(const std::wstring& text)
{
    // Between the attributes the reading finds stand only blanks and ";",
    // which stay. A secret's value goes whole as written, braces and blanks
    // included, with any text that follows its closing brace and the pieces
    // without "=" after it: they may be the rest of a password whose braces
    // were not written as ODBC writes them.
    const ConnectionAttributes read = readConnectionAttributes(text);
    std::wstring out;
    size_t at = 0;
    bool afterSecret = false;
    for (const ConnectionAttribute& item : read.items) {
        if (item.nameAt < at)
            continue;
        if (afterSecret && !item.hasValue) {
            at = item.endAt;
            continue;
        }
        out.append(text, at, item.nameAt - at);
        out.append(text, item.nameAt, item.valueAt - item.nameAt);
        afterSecret = item.hasValue && isSecretAttributeName(item.keyword);
        if (afterSecret) {
            out += L"***";
            at = item.endAt;
        } else {
            // Text after a closing brace is read as the next attribute.
            at = item.valueAt + item.valueLength;
            out.append(text, item.valueAt, at - item.valueAt);
        }
    }
    out.append(text, at, std::wstring::npos);
    return out;
}

namespace
{

bool isSecretHtmlName(const std::string& name)
{
    static const boost::regex word(wideToUtf8Lenient(secretNameWords()), boost::regex::perl | boost::regex::icase);
    return boost::regex_search(name, word);
}

// Form values and attributes with a telling name, read by the sign-on's own
// HTML reader: whatever the spelling a browser takes (no quotes, single
// quotes, references, any order or case), the value as written becomes
// "****".
std::wstring maskHtmlAttributes(const std::wstring& text)
{
    if (text.find(L'<') == std::wstring::npos)
        return text;
    const std::string page = wideToUtf8Lenient(text);
    const std::vector<HtmlAttributeText> attributes = readHtmlAttributes(page);
    std::string out;
    size_t at = 0;
    bool changed = false;
    for (const HtmlAttributeText& attribute : attributes) {
        if (attribute.at < at)
            continue;
        if (attribute.name != "value" && !isSecretHtmlName(attribute.name))
            continue;
        out.append(page, at, attribute.at - at);
        out += "\"****\"";
        at = attribute.at + attribute.length;
        changed = true;
    }
    if (!changed)
        return text;
    out.append(page, at, std::string::npos);
    return utf8ToWideLenient(out);
}

} // namespace

namespace
{

const boost::wregex& queryValuePattern()
{
    // Query parameters after "?" or "&" ("&amp;" in a page included), and
    // the parameters of a fragment ("#access_token=...&id_token=...").
    static const boost::wregex query(L"((?:&amp;|[?&#])[^=&#\\s\"'<>;]+=)([^&#\\s\"'<>]+)", boost::regex::perl);
    return query;
}

} // namespace

std::wstring maskAddressesForText(const std::wstring& text)
{
    // The net's secrets (path parameters such as ";jsessionid=" among them),
    // then every query value.
    const std::wstring out = maskAddressSecretsForText(text);
    try {
        return boost::regex_replace(out, queryValuePattern(), L"$1****");
    } catch (...) {
        return L"****";
    }
}

std::string maskAddressesForText(const std::string& text)
{
    return wideToUtf8Lenient(maskAddressesForText(utf8ToWideLenient(text)));
}

std::wstring maskTokensForLog(const std::wstring& text)
{
    // Addresses (their user information and query values), form inputs'
    // values, and script or JSON members with a telling name.
    // Tags inside script text, which the HTML reader leaves as text.
    static const boost::wregex input(L"(<input\\b[^>]*?\\bvalue\\s*=\\s*)(\"[^\"]*\"|'[^']*'|[^\\s\"'>]+)",
                                     boost::regex::perl | boost::regex::icase);
    static const boost::wregex member(L"([\"']?[\\w-]*(?:" + std::wstring(secretNameWords()) +
                                          L")[\\w-]*[\"']?\\s*[:=]\\s*)(\"[^\"]*\"|'[^']*')",
                                      boost::regex::perl | boost::regex::icase);
    try {
        std::wstring out = maskAddressesForText(maskHtmlAttributes(text));
        out = boost::regex_replace(out, input, L"$1\"****\"");
        return boost::regex_replace(out, member, L"$1\"****\"");
    } catch (...) {
        return L"****";
    }
}

std::wstring maskSecretPageForLog(const std::wstring& page, const KnownSecrets& secrets)
{
    return maskKnownSecrets(maskTokensForLog(page), secrets);
}

std::wstring maskSecretPageForLog(const std::wstring& page, const std::wstring& password)
{
    KnownSecrets secrets;
    secrets.addPassword(password);
    return maskSecretPageForLog(page, secrets);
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

bool isWordChar(wchar_t c)
{
    return c == L'_' || std::iswalnum(c);
}

bool isWordChar(char c)
{
    // A byte of a multi-byte character belongs to a letter as far as a word
    // is concerned.
    const unsigned char b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || std::isalnum(b);
}

// The character an XML reference at text[at] ("&amp;", "&#38;", "&#x26;")
// stands for and its length; 0 when there is none.
template <class Text> size_t referenceAt(const Text& text, size_t at, unsigned long& code)
{
    if (at >= text.size() || text[at] != '&')
        return 0;
    const size_t semicolon = text.find(';', at + 1);
    if (semicolon == Text::npos || semicolon - at > 10)
        return 0;
    std::string name;
    for (size_t i = at + 1; i < semicolon; ++i) {
        const unsigned long c = static_cast<unsigned long>(text[i]);
        if (c >= 0x80)
            return 0;
        name += static_cast<char>(c);
    }
    static const std::pair<const char*, unsigned long> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, value] : named)
        if (name == entity) {
            code = value;
            return semicolon - at + 1;
        }
    if (name.size() < 2 || name[0] != '#')
        return 0;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return 0;
    code = std::stoul(digits, nullptr, hex ? 16 : 10);
    return semicolon - at + 1;
}

// The bytes of one character in UTF-8.
std::string utf8Of(wchar_t c)
{
    return wideToUtf8Lenient(std::wstring(1, c));
}

int hexValue(unsigned long c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The length of the URL-encoded UTF-8 bytes of a character ("%C3%A4" for
// "\u00e4", "%26" for "&", "+" for a blank) at text[at]; 0 when they do not
// stand there.
template <class Text> size_t urlEncodedAt(const Text& text, size_t at, const std::string& bytes)
{
    if (bytes == " " && at < text.size() && text[at] == '+')
        return 1;
    size_t j = at;
    for (const char byte : bytes) {
        if (j + 2 >= text.size())
            return 0;
        if (text[j] != '%')
            return 0;
        const int high = hexValue(static_cast<unsigned long>(text[j + 1]));
        const int low = hexValue(static_cast<unsigned long>(text[j + 2]));
        if (high < 0 || low < 0 || static_cast<unsigned char>(byte) != high * 16 + low)
            return 0;
        j += 3;
    }
    return j - at;
}

// The length of the password standing at text[at], each of its characters
// as it is, as an XML reference (the driver's own "&amp;" "&lt;" "&gt;", a
// server's "&quot;" "&apos;" or a numeric one, "&#228;" or "&#xE4;" for any
// character) or URL-encoded ("%C3%A4"); 0 when it does not stand there. A
// narrow text holds the password's characters as UTF-8.
template <class Text> size_t passwordAt(const Text& text, size_t at, const std::wstring& password)
{
    size_t j = at;
    for (const wchar_t c : password) {
        // A reference first: "&amp;" is the password's "&" when it holds one.
        unsigned long code = 0;
        const size_t length = referenceAt(text, j, code);
        if (length && code == static_cast<unsigned long>(c)) {
            j += length;
            continue;
        }
        const std::string bytes = utf8Of(c);
        if (sizeof(text[0]) == 1) {
            if (text.compare(j, bytes.size(), Text(bytes.begin(), bytes.end())) == 0) {
                j += bytes.size();
                continue;
            }
        } else if (j < text.size() && static_cast<wchar_t>(text[j]) == c) {
            ++j;
            continue;
        }
        const size_t encoded = urlEncodedAt(text, j, bytes);
        if (!encoded)
            return 0;
        j += encoded;
    }
    return j - at;
}

// Every place the password stands as a word of its own becomes "******": a
// password that starts (ends) with a letter or digit is not taken where a
// letter or digit stands before (after) it, so masking never cuts a longer
// word and never shows where the password's letters occur inside one.
template <class Text>
Text maskPasswordWords(const Text& text, const Text& converted, const std::wstring& password, const Text& mask)
{
    if (password.empty() || converted.empty())
        return text;
    const bool wordFront = isWordChar(password.front());
    const bool wordBack = isWordChar(password.back());
    Text out;
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 0;
        const bool maybe = text[i] == converted.front() || text[i] == '&' || text[i] == '%' || text[i] == '+';
        if (maybe && (!wordFront || i == 0 || !isWordChar(text[i - 1]))) {
            length = passwordAt(text, i, password);
            if (length && wordBack && i + length < text.size() && isWordChar(text[i + length]))
                length = 0;
        }
        if (length) {
            out += mask;
            i += length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

template <class Text, class Convert> Text maskKnown(Text text, const KnownSecrets& secrets, Convert convert)
{
    // Session ids are long random words: every occurrence goes, the longer
    // first, so an id inside another leaves no piece standing.
    std::vector<std::wstring> ids;
    for (const std::wstring& id : secrets.sessionIds)
        if (id.size() >= 4)
            ids.push_back(id);
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::wstring& id : ids) {
        const Text what = convert(id), with = convert(maskString(id, 3, 3));
        for (size_t at = text.find(what); at != Text::npos; at = text.find(what, at + with.size()))
            text.replace(at, what.size(), with);
    }
    std::vector<std::wstring> passwords = secrets.passwords;
    std::stable_sort(passwords.begin(), passwords.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::wstring& password : passwords)
        text = maskPasswordWords(text, convert(password), password, convert(L"******"));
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
