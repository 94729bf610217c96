// The spellings of the client tools, read as what they are before the rules
// of the generic clients' rewriters see the statement. Those rules look for
// keywords in upper case and for names in double quotes; the tools write
//   - keywords in any letter case (select ... group by ... limit 7);
//   - names partly quoted, as MS Query does ("SA".Orders Orders, Orders.Amount);
//   - a catalog part in front of the subject area, taken from SQLTablesW
//     ("<catalog>"."SA"."Orders");
//   - outer joins in the ODBC escape {oj ...}.
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <string>

namespace rewrite
{

// Clause keywords (SELECT, FROM, WHERE, GROUP BY, ORDER BY, JOIN, LIMIT,
// TOP, FETCH FIRST ...) outside quoted names and literals written in upper
// case; a word next to a dot is a name and stays as written.
void upperCaseKeywords(std::wstring& text);

// Every {oj ...} escape replaced by the join it holds, its ON condition kept.
void removeOuterJoinEscapes(std::wstring& text);

// Bare words in dotted names quoted as written ("SA".Orders -> "SA"."Orders",
// Orders.Amount -> "Orders"."Amount"), and so every other bare use of a word
// that qualifies a name (the alias Orders after its table).
void quoteDottedNames(std::wstring& text);

// A leading catalog part equal to `catalog` removed from the FROM items
// ("<catalog>"."SA"."T") and the column references ("<catalog>"."SA"."T"."C").
// False, with the reason in `problem`, when a name has a catalog part that is
// another catalog, or more parts than catalog, subject area, table and column.
bool removeCatalogPart(std::wstring& text, const std::wstring& catalog, std::wstring& problem);

// Each ORDER BY item that is the driver's KSID (ASC or DESC, under any
// qualifier) removed, and the ORDER BY with it when no other item is left:
// the driver numbers the rows in the order they come, so that is their
// order. False when nothing changed.
bool dropOrderingByRowKey(std::wstring& text);

// {oj} escapes and the catalog part (removeOuterJoinEscapes,
// removeCatalogPart with the lookup's catalog name), and a row limit the
// server cannot take refused (TOP n PERCENT, WITH TIES): the steps every
// client's statement goes through; an aggregate of the driver's KSID other
// than its count refused, and an order by it dropped (dropOrderingByRowKey),
// alike on every route. False, with the reason in the request's
// error (and its result set emptied), when the statement is refused.
bool readCatalogAndEscapes(QueryRequest& request, std::wstring& text, TableMetadataLookup& lookup, const wchar_t* name);

// The steps above, then the places of the KSID column in the result
// (ksidPlacesOfSelectList) for the clients other than Power BI and Qlik; a
// query on a report is left as written and its result has no KSID column. False, with the reason in the
// request's error (and its result set emptied), when the statement is
// refused; name heads the log line.
bool prepareClientText(QueryRequest& request, std::wstring& text, int clientFamily, TableMetadataLookup& lookup,
                       const wchar_t* name);

} // namespace rewrite
