// Text rules of one query block that both rewriters (regular expressions and
// parser) apply before anything else: the client tools' probe statements and
// the functions and conditions the BI server's SQL writes differently.
#pragma once
#include <string>

namespace rewrite
{

// A client tool's probe statement, never sent: "SELECT 1" as the whole text,
// one of the probe phrases ("CREATE LOCAL", "DROP TABLE", AS "SUBQUERY"...)
// among the statement's tokens (never inside a literal or a quoted name), or
// a single escape clause selected as "COL" (its SELECT in any case when
// escapeIgnoringCase is set).
bool isClientProbe(const std::wstring& text, bool escapeIgnoringCase);

// The row-count probe SUM(1) AS "COL" becomes "*"; true when it was there
// (the request then asks for the schema only).
bool replaceSumOneProbe(std::wstring& text);

// Join conditions that only equate two KSID columns dropped, HAVING COUNT(n) > 0
// probes dropped, CURRENT_DATE(), CURRENT_TIME() and CURRENT_TIMESTAMP()
// written as the server's CURDATE(), CURTIME() and NOW(), SQL_LONGVARCHAR
// conversions as SQL_BIGINT.
void applyServerDialectRules(std::wstring& text);
// The pieces of it that the Power BI and Qlik rules share.
void dropKsidJoinConditions(std::wstring& text);
void dropHavingCountProbes(std::wstring& text);
void rewriteCurrentDateFunctions(std::wstring& text);

// The text names the KSID column, a join, a grouping or a quoted alias: the
// result then gets no driver KSID column.
bool mentionsKsidJoinGroupingOrAlias(const std::wstring& text);

// SELECT 1 AS "COL" FROM ...: a probe that asks for the schema only.
bool isSchemaProbe(const std::wstring& text);

} // namespace rewrite
