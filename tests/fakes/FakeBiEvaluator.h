// The fake BI server's evaluating mode: the logical SQL it receives is run
// over the scenario's sample data (each catalog table's rows) with SQLite, as
// the server would run it: a subject area read as a whole ("FROM "SA"") is the
// join of the tables the statement names, as the area's model joins them;
// "SA"."Table"."Column" names a column; FETCH FIRST / OFFSET ... ROWS limit
// the rows; a block with aggregates and no GROUP BY is grouped by its other
// items; a measure (a column with a default aggregation) named outside an
// aggregate is aggregated by it, and with the server's semantics an
// attribute-only block gives distinct rows; the functions the driver sends
// are mapped where SQLite differs. The
// same data answers a client's own statement (ODBC escapes, TOP, LIMIT, the
// tables' KSID row key) so a test can compare what a user got with what the
// statement means.
#pragma once

#include "tests/fakes/FakeBiScenario.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace fakebi
{

struct Evaluation {
    std::vector<ResultColumn> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    // Per column: it reads a table's KSID row key (the client's dialect).
    std::vector<bool> rowKeys;
    std::string error; // not empty: the statement was refused, and why
};

class SqlEvaluator
{
  public:
    enum class Dialect {
        Server, // the logical SQL a BI server receives
        Client, // what an ODBC client writes: escapes, TOP n, LIMIT; tables carry "KSID"
    };

    // Throws std::runtime_error when the sample data cannot be loaded.
    SqlEvaluator(const Scenario& scenario, Dialect dialect);
    ~SqlEvaluator();
    SqlEvaluator(const SqlEvaluator&) = delete;
    SqlEvaluator& operator=(const SqlEvaluator&) = delete;

    Evaluation evaluate(const std::string& sql) const;

    // The statement as SQLite reads it (for messages).
    std::string translated(const std::string& sql) const;

  private:
    std::string translatedAs(const std::string& sql, Dialect dialect) const;

    const Scenario& scenario_;
    Dialect dialect_;
    sqlite3* db_ = nullptr;
};

// A cell as the end-to-end tests compare it: numbers without a trailing
// fraction of zeros and with ten significant digits, text as it is.
std::string comparableNumber(double value);

} // namespace fakebi
