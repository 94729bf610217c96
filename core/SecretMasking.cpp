#include "core/SecretMasking.h"

#include "core/TextHelpers.h"

#include <boost/regex.hpp>

#include <cctype>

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
    // A keyword PWD (any case, not part of a longer name) followed by a
    // braced value up to the closing brace that ends the attribute, or by a
    // plain value up to the next ";".
    static const boost::wregex pattern(L"((?<![\\w-])PWD\\s*=)(\\{.*?\\}(?=\\s*;|\\s*$)|\\{[^;]*|[^;]*)",
                                       boost::regex::perl | boost::regex::icase);
    try {
        return boost::regex_replace(text, pattern, L"$1***");
    } catch (...) {
        return L"***";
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

void maskHeaderLine(std::string& text, const std::string& name, size_t front, size_t back)
{
    const std::string head = "\n" + name + ": ";
    size_t pos = 0;
    while ((pos = text.find(head, pos)) != std::string::npos) {
        const size_t start = pos + head.size();
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string masked = maskA(text.substr(start, end - start), front, back);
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
    maskHeaderLine(out, "Cookie", 10, 5);
    // The id may also stand elsewhere (an attribute, a fault text).
    const std::wstring trimmed = sessionId == L" " ? std::wstring() : sessionId;
    if (trimmed.size() >= 4) {
        const std::string id = wideToUtf8Lenient(trimmed);
        replaceAllA(out, id, maskA(id, 3, 3));
    }
    return out;
}
