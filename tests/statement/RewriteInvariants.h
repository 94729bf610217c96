// A check of what a rewrite did to a client's statement, for the tests of
// every rewriting route: given the statement as the tool wrote it and what
// the driver did with it (the text sent to the BI server and the driver's
// row cap, or a refusal with its message), it lists the ways the sent text
// lost the statement's meaning or cannot be read by the server:
// - quotes and parentheses that do not balance;
// - a qualified reference that names nothing its block (or an enclosing
//   block) exposes: an unknown table, alias or subject area, a column a
//   derived table does not select, a column the catalog does not have;
//   the driver's KSID column, which the server does not know;
// - a row limit (TOP n, LIMIT n, FETCH FIRST n, any letter case) of the
//   outermost block that neither reaches the server as FETCH FIRST n nor is
//   the driver's row cap; a nested limit lost; LIMIT sent to the server;
// - an ORDER BY whose keys (count, names, directions) were not kept;
// - a filter or join condition (each AND-ed part of WHERE, ON and HAVING)
//   that is missing from the sent text;
// - a GROUP BY key whose names reach the server neither in a GROUP BY nor
//   in a select list (the rows would be grouped coarser);
// - a count of rows over a subject area alone, naming no table's column.
// What the driver drops on purpose is not a loss: conditions that equate two
// KSID columns, HAVING COUNT(...) > 0 probes, always-true conditions, and the
// join condition of two different tables of one subject area when the block
// is sent as FROM "area" (the server joins those itself).
// A refused statement passes when its message is not empty.
//
// The check reads SQL with a small tokenizer of its own and knows nothing of
// the rewriters, so it cannot share their mistakes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rewritecheck
{

// Subject area -> table -> column names (KSID not among them).
using Catalog = std::map<std::wstring, std::map<std::wstring, std::vector<std::wstring>>>;

struct Outcome {
    std::wstring sent;    // the text the server got (empty when nothing was sent)
    uint64_t rowCap = 0;  // the driver's row cap (0 = none)
    bool refused = false; // refused before anything was sent
    std::wstring message; // the refusal's message
};

// The problems found, each one line; empty when the rewrite kept the
// statement's meaning. Without a catalog, table and column names are not
// checked against one.
std::vector<std::string> check(const std::wstring& client, const Outcome& outcome, const Catalog* catalog = nullptr);

// Only the sent text's own soundness: balance and references.
std::vector<std::string> checkSentText(const std::wstring& sent, const Catalog* catalog = nullptr);

// All problems joined, one per line (for failure messages).
std::string describe(const std::vector<std::string>& problems);

} // namespace rewritecheck
