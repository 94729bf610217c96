// Small pieces shared by the rewriting steps: parenthesis scanning that skips
// quoted sections, clamped number parsing and the error lines of the rules.
#pragma once
#include "statement/RewriteRegex.h"

#include <cstdint>
#include <string>

namespace rewrite
{

// Index of the ")" that closes a parenthesis opened before from (depth 1 at
// from), skipping '...' literals and "..." names; npos when it never closes.
size_t findClosingParen(const std::wstring& text, size_t from);

// Parenthesis depth (outside quoted sections) just before index pos.
int parenDepthAt(const std::wstring& text, size_t pos);

// Rewrites every "SELECT TOP n" of the pattern top (groups: 1 "SELECT TOP ",
// 2 the number). A TOP inside a parenthesised sub-query (an IN list, a scalar
// sub-query) limits that sub-query only: it gets " FETCH FIRST n ROWS ONLY"
// before its closing parenthesis. The block's own TOP gets FETCH FIRST at the
// end of the text when outerFetchFirst is set. Returns the block's own n (0
// when it has no TOP).
int64_t rewriteTopClauses(std::wstring& text, const Pattern& top, bool outerFetchFirst);

// First "ORDER BY" outside parentheses and quoted sections; npos when none.
size_t findTopLevelOrderBy(const std::wstring& text);

// The leading decimal digits at pos as a number: 0 when there are none,
// clamped to INT32_MAX so that a row limit never overflows.
int64_t leadingRowCount(const std::wstring& text, size_t pos = 0, size_t count = std::wstring::npos);

// ERROR line for a failed rule of operation op: "<op> : Regex Exception" (bad
// repetition) or "<op> : Some other regex Exception" for ECMAScript rules,
// "<op> : Boost Regex Exception" for Perl rules, "<op> : Boost Other
// Exception :" for other failures of the library.
void logRegexFailure(const wchar_t* op, const RegexFailure& e);
// The same lines without an operation name: "Regex Exception : [...]" for a
// bad repetition, "Some other regex Exception : [...]" otherwise.
void logRegexFailure(const RegexFailure& e);

} // namespace rewrite
