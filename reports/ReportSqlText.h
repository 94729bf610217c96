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
#include "core/SqlLexis.h"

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

// Note_report_code_reading: the report SQL is read on its code only. Every
// pattern above is searched in a copy of the text of the same length whose
// literals, quoted names and comments are masked (sqllexis::codeOnly: a
// quoted name keeps its quotes, a literal its quotes, a comment is blank),
// and the text a group stands for is then taken from the real SQL at the
// same place. So a report filter such as 'x FROM y', "Labour Union" or a
// comment holding SELECT never moves where a clause or a branch is found,
// and every value reaches the server as the report wrote it.

// A search on the code of text: m refers into code, which must be
// sqllexis::codeOnly(text) (or any copy of the same length); from is where
// the search starts (the text before it is still seen by word boundaries).
bool searchCode(const std::wstring& code, size_t from, boost::wsmatch& m, const boost::wregex& re,
                boost::regex_constants::match_flag_type flags = boost::match_default);
// The real text of group g of a match found on code.
std::wstring groupText(const std::wstring& text, const std::wstring& code, const boost::wsmatch& m, int g = 0);
// Where group g of a match found on code begins in the text.
size_t groupBegin(const std::wstring& code, const boost::wsmatch& m, int g = 0);

// The first occurrence of what at or after from that stands in the text as
// code does in what: a literal, quoted name or comment of what meets one of
// the text, and none of what's code falls inside one (a select list written
// again inside a literal is not the select list). npos when there is none.
size_t findAsCode(const std::wstring& text, const std::wstring& what, size_t from = 0);

// White space removed at both ends.
std::wstring trimmed(const std::wstring& text);
// Replaces the first occurrence of what that stands as code (findAsCode);
// false when there is none.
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
