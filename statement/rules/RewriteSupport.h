// Small pieces shared by the rewriting steps: parenthesis scanning that skips
// quoted sections, clamped number parsing and the error lines of the rules.
#pragma once
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rewrite
{

// Index of the ")" that closes a parenthesis opened before from (depth 1 at
// from), skipping '...' literals and "..." names; npos when it never closes.
size_t findClosingParen(const std::wstring& text, size_t from);

// Parenthesis depth (outside quoted sections) just before index pos.
int parenDepthAt(const std::wstring& text, size_t pos);

// Rewrites the TOP n of every query block (read from the blocks; the
// pattern is kept for the callers' sake): "SELECT TOP n" becomes "select "
// (a DISTINCT before TOP stays). A TOP of a block below the statement (a
// derived table, an IN, EXISTS or scalar sub-query, a WITH body, a bracketed
// branch) limits that block only: it gets " FETCH FIRST n ROWS ONLY" before
// its closing parenthesis. The statement's own TOP gets FETCH FIRST after
// its code (a comment ending the text stays after it) when outerFetchFirst
// is set. A TOP of an unbracketed branch of a set operation limits that
// branch only: the branch goes in parentheses with its FETCH FIRST inside.
// A TOP of no whole number ("TOP 5.5") is sent as written. Returns the
// statement's own n (0 when it has no TOP of the whole statement, kNoRows
// for its TOP 0).
int64_t rewriteTopClauses(std::wstring& text, const Pattern& top, bool outerFetchFirst);

// The TOP n of each branch of a set operation written as that branch's
// FETCH FIRST inside parentheses (as rewriteTopClauses does); for the rules
// that take the first TOP as the statement's row limit. Nothing is done to a
// statement of one branch.
void limitBranchTops(std::wstring& text);

// A derived table's row limit (the block's own TOP n, or LIMIT n) written as
// " FETCH FIRST n ROWS ONLY" at the end of the block, after its ORDER BY: the
// limit and the order stay with the rows the derived table gives, and the
// statement's own row limit is not touched. TOPs of sub-queries inside the
// block are handled as rewriteTopClauses does. The count written (0 when the
// block has no limit).
int64_t limitDerivedTable(std::wstring& text, const Pattern& top, const Pattern& limit);

// Calls found(offset, match) for each match of p outside quoted sections, in
// order, offset being where the match's text starts (the match's positions
// count from `offset - match.position(0)`), until found returns true or
// `most` matches were seen. True when found returned true.
bool eachMatchOutsideQuotes(const std::wstring& text, const Pattern& p,
                            const std::function<bool(size_t offset, size_t base, const Match& m)>& found,
                            int most = 4096);

// The row limit n together with the block's own FETCH FIRST m ROWS (outside
// parentheses and quoted sections, any letter case): the smaller of those
// that are not 0 (kNoRows when one of them asks for no row). The driver caps the rows at it as well, so the client gets
// no more rows than it asked for whatever the server does with the clause.
int64_t withOuterFetchFirst(const std::wstring& text, int64_t n);

// True when a block below the statement's outermost one (a derived table,
// an IN, EXISTS or scalar sub-query, a WITH body, a branch of a set
// operation) has a row limit of its own: TOP n, LIMIT, FETCH or OFFSET, read
// from the query blocks.
bool holdsNestedRowLimit(const std::wstring& text);
// The message of a report query whose outermost ORDER BY cannot be kept.
extern const wchar_t* const kReportOrderMessage;
// The message of a report query whose outer level's columns cannot be kept.
extern const wchar_t* const kReportColumnsMessage;

// Thrown by a step that cannot rewrite the statement without changing the
// rows it gives (a join condition, an order or a limit would be lost): the
// pipeline's entry sends nothing and gives the client the message, which
// names what could not be kept.
class RefusedStatement : public std::runtime_error
{
  public:
    explicit RefusedStatement(std::wstring message);
    const std::wstring& message() const { return message_; }

  private:
    std::wstring message_;
};

// The name as a quoted identifier: in double quotes, a double quote inside
// it doubled ("Ship ""Mode""").
std::wstring quotedIdentifier(const std::wstring& name);

// First "ORDER BY" outside parentheses and quoted sections; npos when none.
size_t findTopLevelOrderBy(const std::wstring& text);

// The leading decimal digits at pos as a number: 0 when there are none,
// clamped to INT32_MAX so that a row limit never overflows.
int64_t leadingRowCount(const std::wstring& text, size_t pos = 0, size_t count = std::wstring::npos);

// Note on numbers: the rules that read a number out of the client's text
// (TOP n, LIMIT n, GROUP BY ordinals) read whole numeric literals. A number
// that goes on past its digits ("1.1000000000000001", "1e3", "2.5") is a
// constant of the client's statement, never a count or an ordinal followed by
// other text, and reaches the server as written.

// TOP n: groups 1 "SELECT TOP ", 2 the count, an integer standing alone.
extern const wchar_t* const kTopClause;
// LIMIT n: groups 1 "LIMIT", 2 the blanks, 3 the count (an integer standing
// alone) or a name in its place.
extern const wchar_t* const kLimitClause;

// End of the numeric literal that starts at pos: digits with an optional
// fraction and exponent, or a fraction alone ("12", "1.5", "1.", "1e3",
// ".5e-2"); pos when none starts there.
size_t numericLiteralEnd(const std::wstring& text, size_t pos);

// An ordinal list is the run of digits, commas and blanks at [from, to) that
// follows GROUP BY. The end of the part of it whose items stand alone: its
// last item is cut off (back to the last comma of the run) when it does not
// end where the run ends - a number going on past the run ("1.5", "1e3") or
// the operand of an expression ("1 + x").
size_t wholeOrdinalListEnd(const std::wstring& text, size_t from, size_t to);

// A row limit of 0 (LIMIT 0, TOP 0, FETCH FIRST 0 ROWS ONLY): the client asks
// for the columns and no row. The count 0 itself stands for "no limit".
constexpr int64_t kNoRows = -1;

// Two row limits of one block together: the smaller one (0 none, kNoRows
// no rows at all).
int64_t smallerRowLimit(int64_t a, int64_t b);

// Each LIMIT clause of the text, in the query block it stands in. The
// outermost block's LIMIT n is removed (replaced by one blank) and n is its
// count (0 when a name stands in its place, kNoRows for LIMIT 0): the
// statement's row limit. A LIMIT of any other block (a derived table, an IN,
// EXISTS or scalar sub-query, a WITH body, a bracketed set-operation branch)
// stays with that block as its " FETCH FIRST n ROWS ONLY"; one of a branch of
// a set operation written without brackets puts that branch in brackets with
// its FETCH FIRST inside. False, with text and n untouched, when there is no
// LIMIT; n is untouched when only inner blocks have one. The pattern is kept
// for the callers' sake; the clauses are found from the query blocks.
//
// Rows skipped (LIMIT n OFFSET m, LIMIT m, n, OFFSET m [ROW[S]]) are the
// server's to skip, in its dialect, in the block they belong to: the block
// gets "OFFSET m ROWS" (before its FETCH when it has one), and an inner
// block's limit after it becomes "FETCH NEXT n ROWS ONLY". The statement's
// row cap stays n: the rows the server gives start after the skipped ones.
// An OFFSET is never dropped: one whose count is no whole number is sent as
// written.
bool rewriteLimitClauses(std::wstring& text, const Pattern& limit, int64_t& n);

// The code (outside literals, quoted names and comments) holds one of the
// words of a row clause: LIMIT, OFFSET or FETCH. The gate of the row-clause
// rules: a statement holding any of them goes through rewriteLimitClauses.
bool holdsRowClauseWord(const std::wstring& text);

// Some query block of the text has a GROUP BY of its code (any letter case,
// any blanks between the words; never one in a literal, a name or a
// comment).
bool holdsGroupBy(const std::wstring& text);

// The statement's outermost block limits its rows (TOP, LIMIT, FETCH FIRST
// or OFFSET), read from the client's text before any rewrite.
bool limitsItsRows(const std::wstring& text);

// Each GROUP BY entry that is an ordinal alone, in every query block of the
// text, becomes the n-th item of that block's own select list (its alias when
// it has one, else the whole expression; constants counted); an entry that
// numbers a constant is dropped, and a clause of such entries only gives way
// to dropGroupByOfConstants (which may refuse the statement). The one rule
// of ordinals for both routes. True when the text changed.
bool replaceGroupByOrdinals(std::wstring& text);

// The GROUP BY of the statement's outermost block removed, for a server that
// groups by the select list itself, only where that keeps the rows' grain:
// the clause lists exactly the block's select items that are no aggregate
// (by expression, alias or ordinal), and the block has no HAVING (which
// would then test the whole block as one group). A GROUP BY of a sub-query,
// a derived table or a report's own SQL is never touched. False, text untouched, when
// the block has no GROUP BY or its removal would group the rows otherwise.
bool dropOuterGroupByKeepingGrain(std::wstring& text);
// The same in every block of the text: each GROUP BY that only repeats its
// block's select items that are no aggregate, in a block without HAVING;
// with oneItemOnly only in a block whose select list and GROUP BY are one
// item each (no comma of their own level).
bool dropGroupByKeepingGrainEverywhere(std::wstring& text, bool oneItemOnly = false);
// The edit that keeps a block's rows as its GROUP BY made them once the
// clause goes: a block without an aggregate item had its rows made distinct
// by the grouping alone, so DISTINCT goes after its SELECT (unless it says
// DISTINCT already); none for a block that aggregates.
void keepRowsDistinctWithoutGrouping(const std::wstring& text, const queryblocks::Block& block,
                                     std::vector<queryblocks::TextEdit>& edits);
// The edits that take away a block's GROUP BY whose entries are constants
// only. Grouped so, the block gives one row when it reads rows and none when
// it reads none; without the clause its aggregates (in the select list or a
// HAVING) give one row even over no rows. HAVING COUNT(*) > 0 keeps that
// (ANDed with a HAVING of the block's own); a block of no aggregate gets
// DISTINCT (keepRowsDistinctWithoutGrouping). A block that also selects an
// item that is neither a constant nor an aggregate has no one value for it in
// its one group: RefusedStatement, with the item.
void dropGroupByOfConstants(const std::wstring& text, const queryblocks::Block& block,
                            std::vector<queryblocks::TextEdit>& edits);

// The text with the blanks of its code and its comments removed and its code
// in upper case, literals and quoted names as they are: two expressions that
// read the same compare equal.
std::wstring comparable(const std::wstring& text);

// The message of a query whose GROUP BY the server refused and which cannot
// go without it.
extern const wchar_t* const kGroupByGrainMessage;

// ERROR line for a failed rule of operation op: "<op> : Regex Exception" (bad
// repetition) or "<op> : Some other regex Exception" for ECMAScript rules,
// "<op> : Boost Regex Exception" for Perl rules, "<op> : Boost Other
// Exception :" for other failures of the library.
void logRegexFailure(const wchar_t* op, const RegexFailure& e);
// The same lines without an operation name: "Regex Exception : [...]" for a
// bad repetition, "Some other regex Exception : [...]" otherwise.
void logRegexFailure(const RegexFailure& e);

// Note on failed steps: a rewriting step that fails part way (an error of the
// regular-expression library, a parse that throws, an index out of range)
// leaves its text half rewritten, and the text before it is not what the
// statement means either where the step keeps a grouping, a count, a KSID,
// a row limit or the quoting. Such a step never lets the text go on: it calls
// failStep, and the route's entry refuses the statement with the message
// (nothing is sent). A step that is only an optimisation, whose failure
// leaves a text meaning the same, goes on with the text from before it and
// says so where it catches.

// Logs the failure under the step's name and throws RefusedStatement whose
// message names the step and the cause.
[[noreturn]] void failStep(const wchar_t* step, const std::exception& cause);
// The message of a statement refused because the step failed.
std::wstring failedStepMessage(const wchar_t* step, const std::exception& cause);

// Test seam: where a rewriting step begins. When a test has armed this step
// (ArmedStepFailure, on this thread), it throws as the regular-expression
// library does when a match grows too complex; otherwise nothing happens.
void stepPoint(const wchar_t* step);

// Arms stepPoint(step) on the calling thread for the object's life (tests
// only; nothing in the driver arms a step). hits(): how often it threw.
class ArmedStepFailure
{
  public:
    explicit ArmedStepFailure(std::wstring step);
    ~ArmedStepFailure();
    ArmedStepFailure(const ArmedStepFailure&) = delete;
    ArmedStepFailure& operator=(const ArmedStepFailure&) = delete;
    int hits() const;
};

} // namespace rewrite
