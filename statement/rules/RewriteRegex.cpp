/*
 * Compiles the rewriting rules' patterns with Boost.Regex and runs searches and literal
 * replacements with them. What the library raises while compiling or matching passes through
 * rethrowAs, which tags it with the pattern's dialect. Keyword rules match on a masked copy taken
 * from sqllexis and splice the replacement into the real text at the same offsets, so both copies
 * must have equal length. findFolded keeps one folded text per thread, which makes a run of
 * keyword checks on the same statement cheap.
 */
#include "statement/rules/RewriteRegex.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"

#include <locale>

namespace rewrite
{
namespace
{

// Call this only from inside a catch handler: the bare throw raises the exception in flight again,
// and without one the program terminates. An exception that is no std::runtime_error, such as
// std::bad_alloc, passes through unchanged.
[[noreturn]] void rethrowAs(Dialect dialect)
{
    try {
        throw;
    } catch (const boost::regex_error& e) {
        throw RegexFailure(dialect, true, e.code(), e.what());
    } catch (const RegexFailure&) {
        // RegexFailure is itself a std::runtime_error, so without this clause the general one
        // below would replace its code and flag.
        throw;
    } catch (const std::runtime_error& e) {
        // Other failures of the library (memory for the matcher's states).
        throw RegexFailure(dialect, false, boost::regex_constants::error_unknown, e.what());
    }
}

} // namespace

Pattern compile(const wchar_t* pattern, Dialect dialect, bool ignoreCase)
{
    boost::wregex::flag_type flags = boost::regex::perl;
    if (dialect == Dialect::Ecma)
        flags |= boost::regex::no_mod_m | boost::regex::no_mod_s;
    if (ignoreCase)
        flags |= boost::regex::icase;
    Pattern p{boost::wregex(), dialect};
    try {
        // The locale goes in before assign: imbue discards a pattern already held, and assign
        // takes case folding and character classes from the locale.
        p.re.imbue(utf8Locale());
        p.re.assign(pattern, flags);
    } catch (...) {
        rethrowAs(dialect);
    }
    return p;
}

// The match holds iterators into the searched text, which must stay alive and unchanged as long as
// m is read.
bool search(Iter begin, Iter end, const Pattern& p, Match* m)
{
    try {
        if (m)
            return boost::regex_search(begin, end, *m, p.re);
        return boost::regex_search(begin, end, p.re);
    } catch (...) {
        rethrowAs(p.dialect);
    }
}

bool search(const std::wstring& text, const Pattern& p, Match* m)
{
    return search(text.begin(), text.end(), p, m);
}

std::wstring replaceAll(const std::wstring& text, const Pattern& p, const std::wstring& replacement)
{
    try {
        // Without format_literal a "$1" or a backslash in the replacement would be read as a group
        // reference or an escape.
        return boost::regex_replace(text, p.re, replacement, boost::regex_constants::format_literal);
    } catch (...) {
        rethrowAs(p.dialect);
    }
}

std::wstring replaceFirst(const std::wstring& text, const Pattern& p, const std::wstring& replacement)
{
    try {
        return boost::regex_replace(text, p.re, replacement,
                                    boost::regex_constants::format_literal | boost::regex_constants::format_first_only);
    } catch (...) {
        rethrowAs(p.dialect);
    }
}

namespace
{

// The first (or last) position at which every character of the text, folded
// to lower case as the patterns fold it, equals the keyword's.
//
// The rewrites ask this of one text for many keywords in a row: the text's
// folded copy is kept for the calling thread and made again only when the
// text differs from the one it was made of (a comparison of the two texts
// costs far less than folding every character once per keyword).
size_t findFolded(const std::wstring& text, std::wstring_view keyword, bool last)
{
    if (keyword.size() > text.size())
        return std::wstring::npos;
    thread_local std::wstring original;
    thread_local std::wstring folded;
    if (original.size() != text.size() || original != text) {
        const auto& ctype = std::use_facet<std::ctype<wchar_t>>(utf8Locale());
        original = text;
        folded.resize(text.size());
        // Folding goes character by character, so a position in folded is the same position in the
        // text.
        for (size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            folded[i] =
                c < 0x80 ? (c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c) : ctype.tolower(c);
        }
    }
    return last ? folded.rfind(keyword) : folded.find(keyword);
}

} // namespace

// Finds a run of characters, not a word: "stop" holds "top". A hit therefore only says that the
// real rule is worth running.
bool holdsKeyword(const std::wstring& text, std::wstring_view keyword, bool ignoreCase)
{
    if (!ignoreCase)
        return text.find(keyword) != std::wstring::npos;
    return keyword.empty() || findFolded(text, keyword, false) != std::wstring::npos;
}

size_t lastKeyword(const std::wstring& text, std::wstring_view keyword, bool ignoreCase)
{
    if (!ignoreCase)
        return text.rfind(keyword);
    return findFolded(text, keyword, true);
}

std::wstring maskQuoted(const std::wstring& text)
{
    return sqllexis::codeOnly(text);
}

// maskedMatch points into the masked copy, so a caller that reads the match passes masked too; the
// local copy ends with this call.
bool searchOutsideQuotes(const std::wstring& text, const Pattern& p, Match* maskedMatch, std::wstring* masked)
{
    std::wstring local;
    std::wstring& copy = masked ? *masked : local;
    copy = sqllexis::keptCodeOnly(text);
    return search(copy.begin(), copy.end(), p, maskedMatch);
}

namespace
{

// copied is the end of the last match. For "a LIMIT 5 b" with a match at 2 of length 7, the result
// takes text[0,2), the replacement, then the tail from 9.
std::wstring replaceAllIn(const std::wstring& text, const std::wstring& masked, const Pattern& p,
                          const std::wstring& replacement)
{
    std::wstring out;
    out.reserve(text.size());
    size_t copied = 0;
    try {
        boost::regex_iterator<Iter> it(masked.begin(), masked.end(), p.re), last;
        for (; it != last; ++it) {
            const size_t at = static_cast<size_t>(it->position());
            out.append(text, copied, at - copied);
            out += replacement;
            copied = at + static_cast<size_t>(it->length());
        }
    } catch (...) {
        rethrowAs(p.dialect);
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

} // namespace

std::wstring replaceAllOutsideQuotes(const std::wstring& text, const Pattern& p, const std::wstring& replacement)
{
    return replaceAllIn(text, sqllexis::keptCodeOnly(text), p, replacement);
}

std::wstring replaceAllOutsideQuotesAt(const std::wstring& text, const Pattern& p, const std::wstring& replacement,
                                       const std::vector<size_t>& places)
{
    const std::wstring& masked = sqllexis::keptCodeOnly(text);
    std::wstring out;
    size_t copied = 0;
    try {
        Match m;
        for (size_t at : places) {
            if (at < copied || at >= masked.size())
                continue; // inside the last match
            // match_continuous ties the match to this place; match_prev_avail lets "\b" look at
            // the character before it, which position 0 does not have.
            const auto flags = at > 0 ? boost::match_continuous | boost::match_prev_avail : boost::match_continuous;
            if (!boost::regex_search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), m, p.re, flags))
                continue;
            if (out.empty())
                out.reserve(text.size());
            out.append(text, copied, at - copied);
            out += replacement;
            copied = at + static_cast<size_t>(m.length(0));
        }
    } catch (...) {
        rethrowAs(p.dialect);
    }
    // Both tests are needed: an empty replacement at the start leaves out empty but moves copied,
    // and an empty match at 0 does the reverse.
    if (copied == 0 && out.empty())
        return text;
    out.append(text, copied, std::wstring::npos);
    return out;
}

std::wstring replaceAllOutsideLiterals(const std::wstring& text, const Pattern& p, const std::wstring& replacement)
{
    return replaceAllIn(text, sqllexis::keptWithoutLiterals(text), p, replacement);
}

} // namespace rewrite
