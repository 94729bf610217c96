// Text pieces of the report-query rewrites: searching on from a position,
// token rewrites outside quoted sections, and cutting the sub-queries of a
// query block out of its text and putting them back into their places.
//
// Note_report_code_reading: every search of the report rewrites reads the
// code only. A pattern is searched on a copy of the text of the same length
// in which literals are masked and comments blank (sqllexis::codeOnly, or
// sqllexis::withoutLiterals where the pattern reads quoted names), and the
// text a group stands for is taken from the real text at the same place;
// a name found in the client's text is replaced where it stands as that
// name (replaceQuotedName, replaceTextAsCode), never used as a pattern. So a
// literal, a comment or a quoted name holding FROM, WHERE, UNION, s_N or a
// report path neither steers a rewrite nor is changed by one.
#pragma once
#include "statement/rules/RewriteRegex.h"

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
// (depth 1 at start; "(" and ")" inside literals, quoted names and comments
// do not count); the text's size when it never closes.
size_t subQueryEnd(const std::wstring& text, size_t start);

// "FROM <path> <alias>": group 2 the report path (quoted names joined by
// dots), group 6 the quoted alias after it.
const rewrite::Pattern& fromReportWithAlias(bool ignoreCase);
// The select list of a query block, from SELECT up to the first FROM outside
// quoted names and parenthesised groups (case ignored); searched on the
// code (Note_report_code_reading).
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

// Cuts the first (in text order) query block that stands right below the
// text's own, as the query blocks read it: a derived table wherever it stands
// in FROM (after FROM, JOIN, a comma, LATERAL), an IN, EXISTS or scalar
// sub-query, a WITH body; below a set operation, those of its branches. Its
// text (inside its parentheses) is appended to pieces and leaves a mark in
// its place: a comment that every rule reading the code passes over. False
// when there is none, or when the text holds the marks' characters itself;
// throws std::runtime_error when the sub-query's parenthesis never closes.
bool cutFirstSubQuery(std::wstring& text, std::vector<std::wstring>& pieces);

// Every mark of text replaced by its piece (a mark a rewrite copied is
// filled as well). Throws std::out_of_range when a mark has no piece and
// std::runtime_error when a piece finds no mark.
std::wstring fillHoles(const std::wstring& text, const std::vector<std::wstring>& pieces);

// p searched on code (a masked copy of a text, of the same length) from
// position from on.
bool searchCode(const std::wstring& code, const rewrite::Pattern& p, rewrite::Match& m, size_t from = 0);
// The real text of group g of a match found on code.
std::wstring matchText(const std::wstring& text, const std::wstring& code, const rewrite::Match& m, int g = 0);
// Where group g of a match found on code begins.
size_t matchBegin(const std::wstring& code, const rewrite::Match& m, int g = 0);

// A reference alias."Name" of the client's text: the alias as written
// (found as code, not inside a literal, a comment or a longer name), its
// dot, and the run of quoted names after it.
struct AliasReference {
    size_t begin = 0;       // where the alias starts
    size_t end = 0;         // just after the last quoted name
    std::wstring qualifier; // the alias and its dot
    std::wstring names;     // the quoted names after it ("Brand", or "A"."B")
};
// Every such reference of text through the alias, in text order.
std::vector<AliasReference> aliasReferences(const std::wstring& text, const std::wstring& alias);

// Every quoted name of text that is exactly name (quotes included) replaced
// by with; the same characters in a literal, a comment or inside a longer
// name stay.
std::wstring replaceQuotedName(const std::wstring& text, const std::wstring& name, const std::wstring& with);
// The text of the derived table in the FROM clause of the text's own block
// (the first; "" when it reads none), as the query blocks read it: a
// sub-query of its WHERE, a literal or a comment is none.
std::wstring fromSubQueryText(const std::wstring& sql);

// The WHERE clause of a query block (with the blanks before its keyword),
// read from the query blocks: the block the position at stands in (0: the
// statement, or the first branch of a set operation); "" when it has none.
// A WHERE of a sub-query, a literal or a comment is never it.
std::wstring ownWhereClause(const std::wstring& sql, size_t at = 0);
// whereText (" WHERE " + condition) added to that block: in front of its own
// WHERE condition as "(added) AND (existing)", else before its first clause
// after WHERE (GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET, FETCH), else at its
// end; for a set operation, to each of its branches. The WHEREs of
// sub-queries, literals and comments are never touched.
void addToOwnWhere(std::wstring& sql, const std::wstring& whereText, size_t at = 0);
// " WHERE cond" as " WHERE (cond)" unless cond is one parenthesised group.
std::wstring parenthesisedWhere(const std::wstring& whereText);

// One branch of a set operation, read at the text's own level (a UNION of
// a branch's sub-query, of a literal or of a name splits nothing).
struct SetBranch {
    std::wstring text;              // from its SELECT (blanks before it off, a bracketed branch unbracketed)
    std::wstring followingOperator; // the operator after it as written ("UNION ALL"); "" for the last
};
// The branches of the text (one, the whole text, when it is no set
// operation); the last keeps what follows it (an ORDER BY of the whole).
std::vector<SetBranch> setBranches(const std::wstring& text);

// Every match of p found on code (a masked copy of text) replaced by the
// real text of its group.
std::wstring formatOnCode(const std::wstring& text, const std::wstring& code, const rewrite::Pattern& p, int group);
// The occurrences of what that stand as code (reportsql::findAsCode)
// replaced by with: all of them, or the first only.
std::wstring replaceTextAsCode(const std::wstring& text, const std::wstring& what, const std::wstring& with, bool all);

// ERROR line for a failed operation: "<op> : Exception : [...]" for an error
// of the regular-expression library, "<op> : Exception :" and the error's
// text for any other.
void logFailure(const wchar_t* op, const std::exception& e);

} // namespace reportrewrite
