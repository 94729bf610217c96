// Text rewrites shared by the statement engine, the report rewriting and the
// Power BI and Qlik rewriting: the sub-query after "FROM (", a bracketed UNION
// made plain, a filter condition added to WHERE clauses, and a query's WHERE
// clause. Most come twice: over the text with regular expressions, and through
// the parse tree ("UsingParser").
//
// Every scan over the text reads its code only (the lexical reading): a
// keyword or parenthesis inside a literal, a quoted name or a comment never
// counts. The text-pattern functions work on the query blocks the text
// stands for at its own level (the statement, or each branch of its set
// operation); the clauses of a sub-query are never taken for its block's. Conditions are
// inserted literally ("$" and "\" in them stay as they are), and a condition
// added to an existing one reads "(added) AND (existing)".
//
// Note_text_rewrite_failure: the functions that place or find a condition
// (a WHERE added to each block or union branch, the metadata-only condition,
// a query's WHERE clause) log an error of the regular-expression library or
// the parse and throw it on: a condition dropped, or a union of some of its
// branches, would send a statement that gives other rows, so the caller
// refuses the statement instead. extractFromSubQuery(UsingParser) give ""
// on a failure, which their callers read as "no derived table": the report's
// SQL is then used whole.
#pragma once
#include "sqlparser/SqlQueryBlocks.h"

#include <functional>
#include <string>

namespace kssqlparser
{

// The text of the derived table the FROM clause of the text's first own
// block starts with ("FROM (" ... ")", the closing one not included), "" when
// that FROM reads none; with a union keyword the result goes through
// dropUnionBrackets.
std::wstring extractFromSubQuery(const std::wstring& query, bool addCondition, const std::wstring& unionKeyword,
                                 const std::wstring& condition);
// The same, read from the parsed FROM list; with useDescriptions the union
// branches are taken from the block descriptions.
std::wstring extractFromSubQueryUsingParser(const std::wstring& query, bool addCondition,
                                            const std::wstring& unionKeyword, const std::wstring& condition,
                                            const QueryBlockInfoList& descriptions, bool useDescriptions);

// removeBracketsFromUnionQuery when the text starts with "(".
void dropUnionBrackets(std::wstring& text, bool addCondition, const std::wstring& unionKeyword,
                       const std::wstring& condition);
// "(SELECT ...) UNION (SELECT ...)" -> "SELECT ... UNION SELECT ..."; only the
// union's own branches count (one without brackets is taken as it stands);
// with addCondition each branch gets " WHERE " + condition in its own block.
void removeBracketsFromUnionQuery(std::wstring& text, bool addCondition, const std::wstring& unionKeyword,
                                  const std::wstring& condition);
// The same from block descriptions: the direct branches of the union, each
// its block's SQL, joined by the union text of the first description.
void removeBracketsFromUnionQueryUsingParser(std::wstring& text, const QueryBlockInfoList& descriptions,
                                             bool addCondition, const std::wstring& condition);

// Adds whereText (" WHERE " + condition) to each own block of the query (the
// statement, each branch of its set operation): in front of the block's own
// WHERE condition, else before its first GROUP BY, HAVING, ORDER BY, LIMIT,
// OFFSET or FETCH, else at its end (before a comment that ends it). A
// sub-query's WHERE is never changed. Nothing when addWhere is false.
void ModifyQueryForWhereClause(std::wstring& query, const std::wstring& whereText, bool addWhere);

// The metadata-only condition of the setting WhereCondition without a
// leading WHERE keyword (in any case), trimmed.
std::wstring conditionWithoutWhere(const std::wstring& setting);

// Adds the filter (trimmed, a leading "WHERE" or "where" removed; the caller's
// text changes) to the WHERE of the main block, its union branches and every
// FROM sub-query, through the parser. Nothing when addCondition is false or
// the text does not parse.
void ModifyQueryToRetrieveMetaData(std::wstring& query, std::wstring& filter, bool addCondition);
// The same; `parsed` is shown the statement's tree as parsed from the text,
// before the condition goes in (another step can read what it needs of the
// parse without parsing the text again).
void ModifyQueryToRetrieveMetaData(
    std::wstring& query, std::wstring& filter, bool addCondition,
    const std::function<void(const std::wstring&, CSqlQueryMain&, CSqlQueryBlock*)>& parsed);

// The WHERE clause of the first own block of the text that has one, with the
// white space around it, up to the block's next clause or its end (a comment
// after the condition left out); "" when none has one. A sub-query's WHERE is
// not the text's.
std::wstring findWhereClause(const std::wstring& query);
// The same, with where the clause starts in the text (npos when there is
// none): a rule that takes the clause out takes it from that place only, not
// from wherever the same text stands (a sub-query, a literal, a comment).
std::wstring findWhereClause(const std::wstring& query, size_t* at);
// The regenerated WHERE clause of the first block that has one, or "".
std::wstring findWhereClauseUsingParser(const std::wstring& query);

} // namespace kssqlparser
