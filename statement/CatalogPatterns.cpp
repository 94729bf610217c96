/*
 * Translates ODBC search patterns into regular expressions, tests names against them, and escapes
 * slashes in names inside a longer text. matchTableNamePattern compiles what makePatternRegex
 * returns and matches it against the whole name, so the expression needs no anchors. A failure
 * there ends in the log and a false result.
 */
#include "statement/CatalogPatterns.h"
#include "statement/RewriteSupport.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/RewriteRegex.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cwchar>

// For example, ORD\_%(x) becomes ORD_.*x: the escaped underscore stays literal and the bare
// parentheses vanish.
std::wstring makePatternRegex(const wchar_t* pattern)
{
    std::wstring regex;
    if (!pattern)
        return regex;
    for (const wchar_t* p = pattern; *p; ++p) {
        // The search-pattern escape (SQL_SEARCH_PATTERN_ESCAPE, a backslash):
        // the character after it stands for itself ("\_" is an underscore,
        // "\%" a percent sign, "\\" a backslash).
        if (*p == L'\\' && p[1]) {
            ++p;
            // p[1] was checked above, so *p is not the terminator, which wcschr would find in
            // every string.
            if (std::wcschr(L".+*?{}^|[]$()\\", *p))
                regex += L'\\';
            regex += *p;
            continue;
        }
        switch (*p) {
        case L'%':
            regex += L".*";
            break;
        case L'_':
            regex += L'.';
            break;
        case L'\\': // a trailing escape escapes nothing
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

bool matchTableNamePattern(const wchar_t* pattern, const std::wstring& name)
{
    std::wstring subject = name;
    if (subject.find(L'(') != std::wstring::npos) {
        subject.erase(std::remove_if(subject.begin(), subject.end(), [](wchar_t c) { return c == L'(' || c == L')'; }),
                      subject.end());
    }
    try {
        const rewrite::Pattern regex =
            rewrite::compile(makePatternRegex(pattern).c_str(), rewrite::Dialect::Ecma, true);
        // Boost can throw while matching too, when an expression proves too complex, so this stays
        // inside the try.
        return boost::regex_match(subject, regex.re);
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(e);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
    }
    return false;
}

void escapeSlashesInName(std::wstring& text, const std::wstring& name)
{
    if (name.find(L'/') == std::wstring::npos)
        return;
    // An empty name has returned already, so replaceAll never searches for empty text. With name
    // A/B, X/A/B becomes X/A\/B.
    std::wstring escaped = name;
    replaceAll(escaped, L"/", L"\\/");
    replaceAll(text, name, escaped);
}
