// Regular expressions of the query rewriters: the two dialects the rewriting
// rules are written in, matching that says which dialect failed, and literal
// replacement.
//
// Note on dialects: an "ECMA" rule is compiled perl | no_mod_m | no_mod_s
// ("." stops at a line end, "^" and "$" only at the ends of the text); a
// "Perl" rule is compiled perl with Boost's defaults (recursion "(?R)" and
// atomic groups). Every pattern is imbued with a UTF-8 locale object so that
// case folding and "\w" know non-ASCII letters; the global locale is never
// touched.
//
// Note on keyword rules: rules that look for SQL keywords (TOP, LIMIT,
// HAVING COUNT, CURRENT_*) are matched on a masked copy of the text in which
// everything inside single-quoted literals and double-quoted names is
// replaced by "x", so a keyword inside a literal or a name never matches. The
// copy has the same length, so match positions apply to the real text.
#pragma once
#include <boost/regex.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rewrite
{

enum class Dialect { Ecma, Perl };

struct Pattern {
    boost::wregex re;
    Dialect dialect;
};

// Compiles a pattern of the given dialect (throws RegexFailure on a bad pattern).
Pattern compile(const wchar_t* pattern, Dialect dialect, bool ignoreCase);

// Any error of the regular-expression library while compiling or matching,
// tagged with the dialect of the pattern that raised it.
class RegexFailure : public std::runtime_error
{
  public:
    RegexFailure(Dialect dialect, bool regexError, boost::regex_constants::error_type code, const std::string& what)
        : std::runtime_error(what), dialect_(dialect), regexError_(regexError), code_(code)
    {
    }
    Dialect dialect() const { return dialect_; }
    // True for boost::regex_error, false for other failures of the library.
    bool regexError() const { return regexError_; }
    boost::regex_constants::error_type code() const { return code_; }
    bool badRepeat() const { return regexError_ && code_ == boost::regex_constants::error_badrepeat; }

  private:
    Dialect dialect_;
    bool regexError_;
    boost::regex_constants::error_type code_;
};

using Iter = std::wstring::const_iterator;
using Match = boost::match_results<Iter>;

// Search anywhere in [begin, end), treated as a text of its own.
bool search(Iter begin, Iter end, const Pattern& p, Match* m = nullptr);
bool search(const std::wstring& text, const Pattern& p, Match* m = nullptr);
// Every match replaced by the replacement, inserted literally.
std::wstring replaceAll(const std::wstring& text, const Pattern& p, const std::wstring& replacement);
// The first match replaced by the replacement, inserted literally.
std::wstring replaceFirst(const std::wstring& text, const Pattern& p, const std::wstring& replacement);

// Copy of text of the same length in which the characters inside '...' and
// "..." (not the quotes themselves) are 'x' and comments are blanks; an
// unclosed quote runs to the end (sqllexis::codeOnly).
std::wstring maskQuoted(const std::wstring& text);
// Keyword rules: matches found in the masked copy, replaced in the real text.
bool searchOutsideQuotes(const std::wstring& text, const Pattern& p, Match* maskedMatch = nullptr,
                         std::wstring* masked = nullptr);
std::wstring replaceAllOutsideQuotes(const std::wstring& text, const Pattern& p, const std::wstring& replacement);
// The same where every match can only start at one of the given places
// (ascending): the matcher is asked at those places alone instead of at
// every character of a long text. Each place must be where a leftmost match
// would start (a rule that knows its matches' first words gives them).
std::wstring replaceAllOutsideQuotesAt(const std::wstring& text, const Pattern& p, const std::wstring& replacement,
                                       const std::vector<size_t>& places);
// Rules that match quoted names: matches found in a copy whose literals and
// comments are hidden (sqllexis::withoutLiterals), replaced in the real text.
std::wstring replaceAllOutsideLiterals(const std::wstring& text, const Pattern& p, const std::wstring& replacement);

// Note on keyword checks: a rule whose pattern cannot match without a keyword
// is skipped when the text does not hold the keyword, so a long query pays a
// plain scan instead of the matcher for every rule that has nothing to do.
// With ignoreCase the keyword (ASCII, lower case) is compared the way the
// patterns compare: every character of the text folded to lower case by the
// patterns' locale, so that a non-ASCII letter that folds to an ASCII one
// still counts. A keyword without 'x' that the masked copy (maskQuoted) holds
// is held by the text too, so the check serves the keyword rules as well.
bool holdsKeyword(const std::wstring& text, std::wstring_view keyword, bool ignoreCase);
// Position of the keyword's last occurrence, compared as above; npos if none.
size_t lastKeyword(const std::wstring& text, std::wstring_view keyword, bool ignoreCase);

} // namespace rewrite
