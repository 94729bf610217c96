// Text pieces of the report-query rewrites: searching on from a position,
// token rewrites outside quoted sections, and cutting FROM/JOIN sub-queries
// out of a text and putting them back into their holes.
#pragma once
#include "statement/RewriteRegex.h"

#include <functional>
#include <string>
#include <vector>

namespace reportrewrite
{

// Search from position from on; the text before it is still seen by
// lookbehinds and word boundaries.
bool searchFrom(const std::wstring& text, size_t from, const rewrite::Pattern& p, rewrite::Match& m);

// Every match of p found outside '...' and "..." sections replaced by
// make(matched text); the replacement is inserted literally.
std::wstring replaceOutsideQuotes(const std::wstring& text, const rewrite::Pattern& p,
                                  const std::function<std::wstring(const std::wstring&)>& make);

// Index of the character that closes the parenthesis opened before start
// (depth 1 at start; "(" and ")" inside double-quoted names do not count); the
// text's size when it never closes or a quoted name is left open.
size_t subQueryEnd(const std::wstring& text, size_t start);

// "FROM <path> <alias>": group 2 the report path (quoted names joined by
// dots), group 6 the quoted alias after it.
const rewrite::Pattern& fromReportWithAlias(bool ignoreCase);
// The select list of a query block, from SELECT up to the first FROM outside
// quoted names and parenthesised groups (case ignored).
const rewrite::Pattern& selectUpToFrom();

std::wstring quoted(const std::wstring& name);

// The report's SQL made ready to stand in place of the report path.
struct PreparedReport {
    std::wstring block;  // the report SQL to put in place of the path
    std::wstring prefix; // s_, or ks_s_ when the report reads from a FROM sub-query
    std::wstring where;  // the report's WHERE clause
    bool whereRemoved = false;
};

// A report that selects from a FROM sub-query gets its select list (the
// first match of selectList, from SELECT up to FROM) rewritten by nameHead,
// which names the outer s_N columns ks_s_N; the prefix is then "ks_s_". A
// sub-query that sits in the report's WHERE clause takes that clause out (to
// be added back by the caller) and the report keeps its s_N names. When the
// select list is not found, block and prefix stay empty.
PreparedReport prepareReport(const std::wstring& reportSql, const std::wstring& whereCondition,
                             const rewrite::Pattern& selectList,
                             const std::function<std::wstring(const std::wstring&)>& nameHead);

// "(\s+)(FROM|JOIN)(\s+\(\s*)(SELECT\s+)": a FROM or JOIN sub-query opening.
const rewrite::Pattern& subQueryOpening();

// Cuts the sub-query that the first opening match of text starts (from its
// SELECT up to its closing parenthesis) out of text, leaving "( )" behind.
// False when there is no opening match.
bool cutFirstSubQuery(std::wstring& text, std::wstring& piece);

// The pieces put back, in order, into the holes "(\s+)(FROM|JOIN)(\s+\(\s*\))"
// of text. Throws std::out_of_range when a hole has no piece and
// std::runtime_error when a piece finds no hole.
std::wstring fillHoles(const std::wstring& text, const std::vector<std::wstring>& pieces);

// ERROR line for a failed operation: "<op> : Exception : [...]" for an error
// of the regular-expression library, "<op> : Exception :" and the error's
// text for any other.
void logFailure(const wchar_t* op, const std::exception& e);

} // namespace reportrewrite
