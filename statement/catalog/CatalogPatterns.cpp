/*
 * Turns a catalog argument into a list of items once, in the matcher's constructor, and then tests
 * names against that list. The constructor also records a literal or a prefix when the argument
 * has that shape. Comparison goes through foldNameCase unless the argument was a quoted
 * identifier. matchTableNamePattern builds a matcher for one test, and escapeSlashesInName works
 * on plain text apart from the matcher.
 */
#include "statement/catalog/CatalogPatterns.h"

#include "core/TextHelpers.h"

#include <algorithm>
#include <locale>

namespace
{

bool isPatternSpecial(wchar_t c)
{
    return c == L'%' || c == L'_' || c == L'\\';
}

} // namespace

wchar_t foldNameCase(wchar_t c)
{
    // Looked up once and kept by reference, so the facet must stay held by some locale for as long
    // as names are compared.
    static const std::ctype<wchar_t>& ctype = std::use_facet<std::ctype<wchar_t>>(utf8Locale());
    return ctype.tolower(c);
}

bool namesEqualIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    // Folding maps one character to one character, so names of different length can't be equal.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && foldNameCase(a[i]) != foldNameCase(b[i]))
            return false;
    }
    return true;
}

CatalogNameMatcher::CatalogNameMatcher(const std::wstring& argument, CatalogArgument kind, bool identifiers)
{
    std::wstring text;
    if (identifiers) {
        // Blanks around a quoted identifier go; an unquoted one loses its
        // trailing blanks.
        const size_t first = argument.find_first_not_of(L' ');
        const size_t last = argument.find_last_not_of(L' ');
        // last > first keeps a lone quote character from counting as both the opening and the
        // closing quote.
        const bool quoted =
            first != std::wstring::npos && last > first && argument[first] == L'"' && argument[last] == L'"';
        if (quoted) {
            exactCase_ = true;
            for (size_t i = first + 1; i < last; ++i) {
                text += argument[i];
                if (argument[i] == L'"' && i + 1 < last && argument[i + 1] == L'"')
                    ++i;
            }
        } else {
            text = last == std::wstring::npos ? std::wstring() : argument.substr(0, last + 1);
        }
    } else if (kind == CatalogArgument::Ordinary) {
        text = argument;
    } else {
        bool wildcard = false;
        for (size_t i = 0; i < argument.size(); ++i) {
            const wchar_t c = argument[i];
            // The escaped character becomes a plain Char item: a\_b% gives the items a, _, b and
            // AnyRun, and the prefix "a_b".
            if (c == L'\\' && i + 1 < argument.size() && isPatternSpecial(argument[i + 1])) {
                items_.push_back({Token::Char, argument[++i]});
                text += argument[i];
            } else if (c == L'%') {
                wildcard = true;
                items_.push_back({Token::AnyRun, c});
            } else if (c == L'_') {
                wildcard = true;
                items_.push_back({Token::AnyOne, c});
            } else {
                items_.push_back({Token::Char, c});
                text += c;
            }
        }
        // "%" alone has an empty prefix; "a%b" and "a%%" get neither a literal nor a prefix.
        if (!wildcard)
            literal_ = text;
        else if (!items_.empty() && items_.back().token == Token::AnyRun &&
                 std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.token != Token::Char; }) == 1)
            prefix_ = text;
        // The items are complete here; going on would append the text a second time.
        return;
    }
    for (wchar_t c : text)
        items_.push_back({Token::Char, c});
    literal_ = text;
}

bool CatalogNameMatcher::matchesEverything() const
{
    // An empty argument matches only the empty name.
    if (items_.empty())
        return false;
    for (const Item& item : items_) {
        if (item.token != Token::AnyRun)
            return false;
    }
    return true;
}

bool CatalogNameMatcher::matches(const std::wstring& name) const
{
    auto same = [this](wchar_t a, wchar_t b) { return a == b || (!exactCase_ && foldNameCase(a) == foldNameCase(b)); };
    // Wildcard matching with one step back to the last "%" (linear in
    // practice, never exponential).
    size_t p = 0, n = 0;
    size_t starItem = std::wstring::npos, starName = 0;
    while (n < name.size()) {
        if (p < items_.size() && items_[p].token == Token::AnyRun) {
            starItem = p++;
            starName = n;
        } else if (p < items_.size() && (items_[p].token == Token::AnyOne ||
                                         (items_[p].token == Token::Char && same(items_[p].c, name[n])))) {
            ++p;
            ++n;
        } else if (starItem != std::wstring::npos) {
            // On a mismatch the last "%" takes one more character. With %ab and "aab", the second
            // "a" fails against b, so matching restarts at name index 1 and succeeds.
            p = starItem + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Trailing "%" items may stand for nothing, so "ab%" matches "ab".
    while (p < items_.size() && items_[p].token == Token::AnyRun)
        ++p;
    return p == items_.size();
}

bool matchTableNamePattern(const wchar_t* pattern, const std::wstring& name)
{
    return CatalogNameMatcher(pattern ? std::wstring(pattern) : std::wstring(), CatalogArgument::Pattern).matches(name);
}

void escapeSlashesInName(std::wstring& text, const std::wstring& name)
{
    if (name.find(L'/') == std::wstring::npos)
        return;
    // Only slashes inside the name change: "a/b" in "/shared/a/b" gives "/shared/a\/b".
    std::wstring escaped = name;
    replaceAll(escaped, L"/", L"\\/");
    replaceAll(text, name, escaped);
}
