// Text helpers of the Power BI parser rewrites (query optimisation and outer
// columns): the block records by block number, the quoted-name chains of a
// text, the generated "C<n>" column names and the mark of a rewritten name.
//
// Note on names from the client's text: a name found in the query is never
// used as a pattern. Every replacement of a name is a literal text
// replacement, and the text put in its place is inserted as it stands.
//
// Note on the rewritten-name mark: a name that has just been rewritten gets
// kRewrittenMark after its first character, so that a later replacement over
// the same text cannot match it again. The mark is a Unicode noncharacter,
// which never occurs in interchange text; a query that holds it is not
// rewritten here, and every mark is removed before a text goes on.
#pragma once
#include "sqlparser/SqlQueryBlocks.h"

#include <functional>
#include <string>
#include <vector>

namespace powerbi
{

// The block records of a statement by block number: the record of block n at
// position n - 1. Not owning.
using OrderedBlockList = std::vector<kssqlparser::QueryBlockInfo*>;

extern const wchar_t kRewrittenMark;

// Fills ordered (empty on entry) from the descriptions: the record of block
// number n at position n - 1 (a number outside 1..size keeps the record's own
// position), then setChildID. Returns setChildID's result.
int addingAllQueryBlockToList(const kssqlparser::QueryBlockInfoList& descriptions, OrderedBlockList& ordered);
// The childBlockIndex of every FROM item holding a sub-query: the position
// in the ordered list of the block it holds, read from the block paths (a
// count estimate where the paths do not tell). Returns size - 1 (0 for one
// entry).
int setChildID(OrderedBlockList& ordered);
// True when position i holds the record of block i + 1 for every position
// (the parse numbered exactly the described blocks).
bool isCompleteBlockList(const OrderedBlockList& ordered);

// The block numbers of a block path ("QB@1.QB@2.QB@12" gives 12, 2, 1): from
// the innermost block outwards, numbers of any length. Empty when a segment
// is not "QB@" followed by digits, or a number does not fit.
std::vector<int> getBlockNumbersFromPath(const std::wstring& path);

// Note on the lexical reading: the helpers below read the code and the
// quoted names of their text only. An occurrence that starts inside a
// literal or a comment is none: it is neither found nor replaced.

// Literal replacement of every occurrence (nothing for an empty `what`).
std::wstring replaced(std::wstring text, const std::wstring& what, const std::wstring& with);
// Literal replacement of the first occurrence.
std::wstring replacedFirst(std::wstring text, const std::wstring& what, const std::wstring& with);
std::wstring removed(std::wstring text, const std::wstring& what);
bool contains(const std::wstring& text, const std::wstring& part);
std::wstring trimmed(const std::wstring& text);

// The name with the mark after its first character.
std::wstring marked(const std::wstring& name);
void removeMarks(std::wstring& text);
bool holdsMark(const std::wstring& text);

// Each chain of quoted names ("SA"."T"."Col", a dot or digits may follow
// each name) of the text, in order.
std::vector<std::wstring> quotedChains(const std::wstring& text);
// The last quoted name of a chain ("Col" of "SA"."T"."Col"), or "".
std::wstring lastQuotedName(const std::wstring& chain);
// The text holds a generated column name, a quoted "C" and digits.
bool containsGeneratedName(const std::wstring& text);
// The text begins with a generated column name.
bool startsWithGeneratedName(const std::wstring& text);

// The qualifier of a qualified name: for "OTBL"."Region" whole = "OTBL".
// and name = "OTBL" (for "SA"."T"."C": "SA"."T". and "SA"."T"). False when
// the text holds no quoted name followed by a dot.
bool findQualifier(const std::wstring& text, std::wstring& whole, std::wstring& name);
// The text with every qualifier (quoted names and the dot after them) removed.
std::wstring withoutQualifiers(const std::wstring& text);
// The name chain after the first qualifier's dot ("Region" of "OTBL"."Region").
bool findAfterDot(const std::wstring& text, std::wstring& chain);

// The text's code holds a brace group or a parenthesised group (balanced).
bool holdsBracketedGroup(const std::wstring& text);
// The texts joined by the separator.
std::wstring joined(const std::vector<std::wstring>& texts, const std::wstring& separator);
// " (c1) AND  (c2) ..." of the conditions; "" when there are none.
std::wstring conditionList(const std::vector<std::wstring>& conditions);

// The GROUP BY clause of the outermost block of a block text (a sub-query's
// is not that block's), or "" when it has none.
std::wstring outerGroupBy(const std::wstring& blockSql);

} // namespace powerbi
