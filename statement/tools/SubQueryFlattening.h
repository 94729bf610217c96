// Flattening of the nested FROM sub-queries that Power BI writes: a chain of
// "select ... from (select ... from (select ... from "SA"."T" as "a") as "b")"
// becomes one query whose FROM list names every level's tables, whose WHERE
// joins every level's condition, and whose column references are qualified
// with the table they come from. A wrapper level that only renames columns to
// "C<n>" names keeps its select list around the flattened query.
//
// Each level is read as a query block (its own FROM, WHERE and select list,
// never a sub-query's); keyword searches run outside literals, quoted names
// and comments, and a name is replaced only where it stands as a name, never
// inside a literal or a comment. A chain holding a level the flat statement
// could not keep (a row limit, grouping, DISTINCT, a set operation, a CROSS
// JOIN, a level read through its alias) stays nested.
//
// The functions here catch nothing: a regular-expression failure reaches the
// caller (PowerBIRegexRewriter::modifyQuery), which puts the text back as it
// was before the flattening (Note_flattening_failure there).
#pragma once
#include <string>
#include <vector>

namespace powerbi
{

// Marks a name that has just been rewritten, so that a later replacement over
// the same text cannot match it again; removed before the text goes on.
extern const wchar_t* const kModifiedColumnMarker;

struct ColumnAliasPair {
    std::wstring column; // quoted (dotted) column text
    std::wstring alias;  // its "as" alias; empty when it has none
};

// One level of a nested sub-query chain.
struct SubQueryLevel {
    std::wstring joinTable;                   // quoted (dotted) table after JOIN ... AS
    std::wstring joinAlias;                   // the alias after that AS
    std::wstring fromTable;                   // quoted (dotted) table after FROM
    std::wstring fromAlias;                   // its alias, when written FROM "t" AS "a"
    std::vector<ColumnAliasPair> joinColumns; // columns used through the join alias
    std::vector<ColumnAliasPair> fromColumns; // through the FROM alias, or every quoted name
    std::wstring whereClause;                 // the level's WHERE clause
};
using SubQueryLevelList = std::vector<SubQueryLevel>;

// Cuts the statement's first FROM item out of text when it is a derived
// table, and returns it: the text up to, not including, the parenthesis that
// closes it (an unclosed one runs to the end). The text keeps "FROM (", the
// blanks after it and the closing ")". "" (text unchanged) when the
// statement's own FROM does not start with a derived table (a "FROM (" in a
// literal, a name, a comment or another clause's sub-query is none).
std::wstring cutFromSubQuery(std::wstring& text);
// The same, with where the cut-out text began in text (npos when nothing was
// cut).
std::wstring cutFromSubQuery(std::wstring& text, size_t* begin);

// whereText (" WHERE cond") added to the WHERE of the statement's own block,
// or of each branch of a set operation, with intoDerivedTables also to every
// derived table in their FROM clauses (at any depth of those): ANDed in
// front of an existing condition, else put before the block's first clause
// after FROM, else at its end (before a closing ";" or comment). Never into
// a literal, a comment, or an IN, EXISTS, scalar sub-query or WITH body.
void addStatementCondition(std::wstring& text, const std::wstring& whereText, bool intoDerivedTables);

// The WHERE clause of the statement's own block, from the blanks before its
// keyword up to its next clause; "" when it has none (a sub-query's WHERE,
// or the word in a literal or a comment, is not the statement's).
std::wstring statementWhereClause(const std::wstring& text);

// The whole flattening; text rewritten in place. A text whose chain names no
// quoted table, and a count of distinct KSID values, stay as they are.
void modifyQueryWithOutParser(std::wstring& text);
// Reads one level (its text without the enclosing parentheses) into levels and
// appends its tables (JOIN table first) to fromList, separated by ",".
void parseSubQueryLevel(SubQueryLevelList& levels, const std::wstring& levelText, std::wstring& fromList);
// Qualifies the levels' columns in text with their tables.
void qualifyLevelColumns(std::wstring& text, const SubQueryLevelList& levels);
// "C<n>" aliases in the condition replaced by the qualified columns they name
// (in text too, unless text defines the alias itself with "as").
void resolveCColumns(std::wstring& text, std::wstring& condition, SubQueryLevelList& levels);

} // namespace powerbi
