#include "statement/CatalogPatterns.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <boost/regex.hpp>

#include <algorithm>

std::wstring makePatternRegex(const wchar_t* pattern)
{
    std::wstring regex;
    if (!pattern)
        return regex;
    for (const wchar_t* p = pattern; *p; ++p) {
        switch (*p) {
        case L'%':
            regex += L".*";
            break;
        case L'_':
            regex += L'.';
            break;
        case L'\\': // the ODBC escape character; the wildcard after it stays a wildcard
        case L'(':
        case L')':
            break;
        case L'.':
        case L'+':
        case L'*':
        case L'?':
        case L'{':
        case L'}':
        case L'^':
        case L'|':
        case L'[':
        case L']':
        case L'$':
            regex += L'\\';
            regex += *p;
            break;
        default:
            regex += *p;
        }
    }
    return regex;
}

namespace {

// Case is ignored by folding both sides with the locale-independent folding
// of the text helpers: the driver never depends on the host's locale.
std::wstring folded(std::wstring text)
{
    for (wchar_t& c : text)
        c = toLowerChar(c);
    return text;
}

} // namespace

bool matchTableNamePattern(const wchar_t* pattern, const std::wstring& name)
{
    std::wstring subject = name;
    if (subject.find(L'(') != std::wstring::npos) {
        subject.erase(std::remove_if(subject.begin(), subject.end(), [](wchar_t c) { return c == L'(' || c == L')'; }),
                      subject.end());
    }
    try {
        const boost::wregex regex(folded(makePatternRegex(pattern)),
                                  boost::regex::perl | boost::regex::icase | boost::regex::no_mod_m |
                                      boost::regex::no_mod_s);
        return boost::regex_match(folded(subject), regex);
    } catch (const boost::regex_error& e) {
        if (e.code() == boost::regex_constants::error_badrepeat)
            KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
        else
            KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
    return false;
}

void escapeSlashesInName(std::wstring& text, const std::wstring& name)
{
    if (name.find(L'/') == std::wstring::npos)
        return;
    std::wstring escaped = name;
    replaceAll(escaped, L"/", L"\\/");
    replaceAll(text, name, escaped);
}
