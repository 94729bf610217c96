// Text rewrites shared by the statement engine, the report rewriting and the
// Power BI and Qlik rewriting: the sub-query after "FROM (", a bracketed UNION
// made plain, a filter condition added to WHERE clauses, and a query's WHERE
// clause. Most come twice: over the text with regular expressions, and through
// the parse tree ("UsingParser").
//
// Every scan over the text skips single-quoted literals and double-quoted
// names: a keyword or parenthesis inside them never counts. Conditions are
// inserted literally ("$" and "\" in them stay as they are), and a condition
// added to an existing one reads "(added) AND (existing)". None of these
// functions throws: errors are logged and leave the text as it was.
#pragma once
#include "sqlparser/SqlQueryBlocks.h"

#include <functional>
#include <string>

namespace kssqlparser
{

// The text of the first sub-query after "FROM (" (parentheses counted, the
// closing one not included), "" when there is none; with a union keyword the
// result goes through dropUnionBrackets.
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
// union's own bracketed branches count (an unbracketed branch is dropped);
// with addCondition each branch gets " WHERE " + condition.
void removeBracketsFromUnionQuery(std::wstring& text, bool addCondition, const std::wstring& unionKeyword,
                                  const std::wstring& condition);
// The same from block descriptions: the direct branches of the union, each
// its block's SQL, joined by the union text of the first description.
void removeBracketsFromUnionQueryUsingParser(std::wstring& text, const QueryBlockInfoList& descriptions,
                                             bool addCondition, const std::wstring& condition);

// Adds whereText (" WHERE " + condition) to the query: in front of every
// existing WHERE condition, else before the first GROUP BY, HAVING, ORDER BY,
// OFFSET or FETCH clause, else at the end. Nothing when addWhere is false.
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

// The first WHERE clause of the text, with the white space before it, up to
// the next "ORDER BY ", "GROUP BY " or "FETCH "; "" when there is none.
std::wstring findWhereClause(const std::wstring& query);
// The regenerated WHERE clause of the first block that has one, or "".
std::wstring findWhereClauseUsingParser(const std::wstring& query);

} // namespace kssqlparser
