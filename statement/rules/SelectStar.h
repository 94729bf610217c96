// SELECT * in the client's statements. The BI server takes no "*" select
// list; with the setting SuppressSelectStar on (the default) the driver
// answers the bare statement "SELECT * FROM one table" - the client's way of
// asking for a table's columns - from the catalog, without the server, and
// sends every other statement with each "*" written out as the columns of
// the tables its block reads.
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rewrite
{

// True when the whole text is SELECT * FROM one quoted "area"."table", with
// at most an alias, the metadata-only condition (WHERE and the condition,
// blanks and an outer pair of parentheses aside) and a closing semicolon.
bool isBareSelectStar(const std::wstring& text, const std::wstring& metadataCondition);

// Every block whose select list is "*" (optionally DISTINCT) and whose FROM
// list names only quoted "area"."table" items that the lookup knows gets the
// columns of those tables in place of the "*", each qualified by the item's
// alias or its path and named by an AS when no other table of the block has
// a column of that name (names written as quoted identifiers). The KSID
// column is left out, except in the statement's outermost block when
// ksidInResult is set: there each table's columns are led by the number 1,
// which stands for its KSID column in the result. A block reading anything
// else keeps its "*". The number of blocks expanded; a failure with the
// reason when the lookup could not read a table's subject area from the
// server (blocks after it in the text may be expanded already).
Result<int> expandSelectStars(std::wstring& text, TableMetadataLookup& lookup, bool ksidInResult = false);

// The tables of the FROM list in [begin, end) (the text after the FROM
// keyword up to the block's next clause) when it names only quoted
// "area"."table" items, each with an optional alias, joined by commas or by
// JOIN with an ON condition: each item's area and table, without quotes, and
// its alias as a quoted name (empty when it has none), in order. False for any
// other list (a derived table, a bare or longer name).
struct PlainTable {
    std::wstring area, table, alias;
    size_t derived = std::wstring::npos; // a derived table: its opening parenthesis (area and table empty)
};
bool plainFromTables(const std::wstring& text, size_t begin, size_t end, std::vector<PlainTable>& tables);

// The same reading, also taking a derived table with its alias and a name
// whose parts are not quoted (as MS Query writes "SA".Orders), each part as
// written.
bool fromSources(const std::wstring& text, size_t begin, size_t end, std::vector<PlainTable>& tables);

// The places (0-based) of the KSID column in the result of the statement's
// outermost select list: each item that names the KSID column, and, for a
// "*" or "alias.*" over tables the lookup knows, the first place of each
// table's columns. False when a "*" stands for columns that cannot be
// counted (a derived table, an unknown table, one the lookup could not
// read); places is then empty.
bool ksidPlacesOfSelectList(const std::wstring& text, TableMetadataLookup& lookup, std::vector<uint32_t>& places);

// The SELECT * step of the pipelines, after the catalog check: with
// SuppressSelectStar on, the bare form is answered from the catalog (0, the
// option skipSend and selectStarAnswered set); any other text has its "*"
// expanded (report queries excepted: the report rewrite writes the reports'
// columns itself, under the same setting) and -1 is returned, the text to
// be sent. A lookup that could not read the catalog from the server refuses
// the statement with the reason (RefusedStatement): nothing is sent.
int answerOrExpandSelectStar(QueryRequest& request, std::wstring& text, TableMetadataLookup& lookup,
                             const RewriteSettings& settings);

// The warning that goes with a catalog answer to SELECT *.
extern const wchar_t* const kSelectStarAnsweredMessage;
// The warning for a SELECT TOP 1 * sent as a request for the result's columns
// alone.
extern const wchar_t* const kTopOneStarSchemaMessage;

} // namespace rewrite
