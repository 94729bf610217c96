// Text helpers shared by the report pipeline: the Perl-syntax patterns the
// report SQL is read with, trimming, first-occurrence replacement and the
// reading of s_N / saw_N numbers.
//
// Note_report_patterns: the patterns are written exactly as the report SQL
// rules define them (raw strings, so no character is escaped twice). In the
// select-item pattern the alternative "\\(...\\)" stands for a backslash
// followed by a group: it never matches report SQL, so parenthesised text is
// read character by character and the item's alias is group 8
// (ReportPatterns.SelectItemGroups tests this numbering).
#pragma once
#include <boost/regex.hpp>

#include <cstdint>
#include <string>

namespace reportsql
{

// select-from: group 2 is the select list, up to the first FROM outside
// double-quoted names and parentheses without nesting (case ignored).
const boost::wregex& selectFrom();
// select: the same without the FROM.
const boost::wregex& selectOnly();
// from-table: group 2 is the quoted table after FROM (case ignored).
const boost::wregex& fromTable();
// select-item: group 2 the item's expression, group 8 its s_N alias.
const boost::wregex& selectItem();
// The select-item pattern of the calculated-column test: group 2 the
// expression, group 6 the alias.
const boost::wregex& selectItemFlat();
// three-part-name: group 2 the first quoted name with its dots.
const boost::wregex& threePartName();
// union-branch: one SELECT up to the next UNION or UNION ALL (case ignored).
const boost::wregex& unionBranch();
// balanced-parentheses.
const boost::wregex& balancedParentheses();
// quoted-pair: group 3 the second quoted name.
const boost::wregex& quotedPair();

// White space removed at both ends.
std::wstring trimmed(const std::wstring& text);
// Replaces the first occurrence of what (literally); false when absent.
bool replaceFirst(std::wstring& text, const std::wstring& what, const std::wstring& with);
// Removes every occurrence of the character.
std::wstring withoutChar(const std::wstring& text, wchar_t c);
// The decimal number that fills text from position from to its end (a sign
// allowed). False when the text is too short, or the rest is no number or out
// of the 32-bit range: such a text matches no number.
bool numberAt(const std::wstring& text, size_t from, int32_t& value);
// The N of an alias s_N (read from its third character); false when the alias
// does not contain "s_" or is not of that form.
bool aliasNumber(const std::wstring& alias, int32_t& value);

// Logs a pattern failure as the report Parts do: "<prefix>Regex Exception :
// [...]" for a pattern error, "<prefix>Exception : [...]" for any other.
void logPatternFailure(const wchar_t* prefix, const std::exception& e);

} // namespace reportsql
