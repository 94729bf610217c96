// Statements judged by the rows a user gets: each runs through the shipped
// driver (pyodbc, one process per tool and route) against a fake BI server
// that evaluates the logical SQL it receives over sample data, on the text
// route, the parser route and the text route's fallback, and its rows must be
// SQLite's answer to the client's own statement on the same data.
#pragma once
#include "tests/fakes/FakeBiEvaluator.h"
#include "tests/fakes/FakeBiScenario.h"
#include "tests/odbc/FakeBiDsn.h"
#include "tests/odbc/ToolStatementRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace samerows
{

// Ten orders over five order regions and eight (region, category) pairs; the
// customers live in regions of their own. The model joins an order to its
// customer.
inline const char* const kSameRowsScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [
    {"name": "SA", "description": "", "tables": [
      {"name": "Orders", "description": "", "columns": [
        {"name": "Order Number", "type": "integer"}, {"name": "Cust", "type": "integer"},
        {"name": "Region", "type": "varchar"}, {"name": "Category", "type": "varchar"},
        {"name": "Amount", "type": "double"}, {"name": "Ship Mode", "type": "varchar"}],
       "rows": [[1, 1, "East", "A", 100, "Air"], [2, 2, "East", "B", 200, "Ground"],
                [3, 3, "West", "A", 150, "Air"], [4, 1, "West", "A", 50, "Ground"],
                [5, 2, "North", "C", 300, "Air"], [6, 3, "North", "A", 80, " Ground "],
                [7, 4, "South", "B", 120, "Air"], [8, 5, "South", " ", 60, "Ground"],
                [9, 4, "Central", "A", 90, "Air"], [10, 5, "Central", "A", 210, "Ground"]]},
      {"name": "Customers", "description": "", "columns": [
        {"name": "Cust", "type": "integer"}, {"name": "Name", "type": "varchar"},
        {"name": "Region", "type": "varchar"}],
       "rows": [[1, "Ann", "East"], [2, "Bob", "West"], [3, "Cid", "North"], [4, "Dee", "South"],
                [5, "Eve", "East"]]}],
     "joins": [{"left": "Orders", "leftColumn": "Cust", "right": "Customers", "rightColumn": "Cust"}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";

// The scenario with the server refusing each session's first, third, ...
// query: every statement's first attempt fails, its fallback answers.
inline std::string withRefusals(const std::string& scenarioJson)
{
    const size_t at = scenarioJson.find('{');
    return scenarioJson.substr(0, at + 1) + R"( "refuseEveryOtherQuery": true,)" + scenarioJson.substr(at + 1);
}

// The scenario as the server reads a model with measures: each named column
// (of any table) is a measure with its default aggregation, and a request of
// attributes alone gives distinct rows. The judge reads the client's own
// statement by the same rules: it means what the server makes of it.
inline std::string withServerSemantics(std::string scenarioJson,
                                       const std::vector<std::pair<std::string, std::string>>& measures)
{
    for (const auto& [column, rule] : measures) {
        const std::string before = scenarioJson;
        scenarioJson =
            std::regex_replace(scenarioJson, std::regex("(\\{\"name\": \"" + column + "\", \"type\": \"[a-z]+\")\\}"),
                               "$1, \"aggregation\": \"" + rule + "\"}");
        if (scenarioJson == before)
            throw std::invalid_argument("no column " + column + " with a type to make a measure of");
    }
    const size_t at = scenarioJson.find('{');
    return scenarioJson.substr(0, at + 1) + R"( "semantics": "bi",)" + scenarioJson.substr(at + 1);
}

// Rows that still differ, each with the fault it shows; a mark whose rows
// now agree fails, so that it goes once the fault is mended. where: a
// pattern of "<tool>/<route>".
struct Known {
    const char* statement;
    const char* where;
    const char* why;
};

inline const Known* knownFault(const std::vector<Known>& known, const std::string& statement, const std::string& where)
{
    for (const Known& k : known)
        if (statement == k.statement && std::regex_search(where, std::regex(k.where)))
            return &k;
    return nullptr;
}

struct Route {
    const char* name;
    bool parser;   // the parser route first
    bool fallback; // the server refuses the first attempt of every statement
};

inline const Route kRoutes[] = {
    {"text route", false, false},
    {"parser route", true, false},
    {"text route's fallback", false, true},
};

inline const std::regex kParserOnly(R"(\b(TRIM|SUBSTRING|BOTH)\b)", std::regex::icase);

// How the fake server words a statement SQLite refused.
inline const char* const kServerRefusal = "Syntax error: ";

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The rows as comparable lines: sorted, or in the order they came.
inline std::vector<std::string> lines(const Rows& rows, bool sorted = true)
{
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c)
            line += (c ? " | " : "") + (row[c] ? *row[c] : std::string("NULL"));
        out.push_back(line);
    }
    if (sorted)
        std::sort(out.begin(), out.end());
    return out;
}

inline std::string shown(const std::vector<std::string>& rows)
{
    std::string out;
    for (const std::string& r : rows)
        out += "\n    " + r;
    return out.empty() ? "\n    (no row)" : out;
}

// The columns of a result other than the row key (KSID), whose values are
// the driver's own.
inline Rows withoutColumns(const Rows& rows, const std::vector<bool>& drop)
{
    Rows out;
    for (const auto& row : rows) {
        std::vector<std::optional<std::string>> kept;
        for (size_t c = 0; c < row.size(); ++c)
            if (c >= drop.size() || !drop[c])
                kept.push_back(row[c]);
        out.push_back(std::move(kept));
    }
    return out;
}

// The statement's own ORDER BY (not one of a sub-query or a derived table):
// its last ORDER BY outside parentheses, literals and quoted names.
inline bool ordersItsRows(const std::string& sql)
{
    int depth = 0;
    bool found = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const size_t close = sql.find(c, i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (depth == 0 && (c == 'o' || c == 'O') &&
                   (i == 0 || !std::isalnum(static_cast<unsigned char>(sql[i - 1])))) {
            static const std::regex kOrderBy(R"(^ORDER\s+BY\b)", std::regex::icase);
            found = found || std::regex_search(sql.substr(i, 16), kOrderBy);
        }
    }
    return found;
}

// The data of a scenario with each table's rows in the opposite order: rows
// that come in the same order from both are ordered by the statement, not
// by where they were stored.
inline fakebi::Scenario reversedRows(fakebi::Scenario data)
{
    for (auto& area : data.subjectAreas)
        for (auto& table : area.tables)
            std::reverse(table.rows.begin(), table.rows.end());
    return data;
}

// SQLite's answer to the client's own statement, its numbers written as the
// client's are compared and without the tables' KSID row keys, sorted or in
// SQLite's order; nothing when SQLite does not read the statement.
inline std::optional<std::vector<std::string>> expectedRows(const fakebi::SqlEvaluator& reference,
                                                            const std::string& sql, bool sorted = true)
{
    fakebi::Evaluation e = reference.evaluate(sql);
    if (!e.error.empty())
        return std::nullopt;
    for (auto& row : e.rows)
        for (size_t c = 0; c < row.size(); ++c)
            if (row[c] && (e.columns[c].type == "double" || e.columns[c].type == "integer"))
                row[c] = fakebi::comparableNumber(std::stod(*row[c]));
    return lines(withoutColumns(e.rows, e.rowKeys), sorted);
}

// The rows of a statement whose own ORDER BY decides their whole order
// (SQLite gives them in one order over the data stored either way round), in
// that order; nothing otherwise (the rows are compared as a set then).
inline std::optional<std::vector<std::string>> orderedRows(const fakebi::SqlEvaluator& reference,
                                                           const fakebi::SqlEvaluator& reversed, const std::string& sql)
{
    if (!ordersItsRows(sql))
        return std::nullopt;
    auto rows = expectedRows(reference, sql, false);
    const auto other = expectedRows(reversed, sql, false);
    if (!rows || !other || *rows != *other || rows->size() < 2)
        return std::nullopt;
    return rows;
}

// The columns of the client's own statement that are a table's KSID row key,
// as SQLite reads the statement; nothing when it does not read it.
inline std::vector<bool> meantRowKeys(const fakebi::SqlEvaluator& reference, const std::string& sql)
{
    const fakebi::Evaluation e = reference.evaluate(sql);
    return e.error.empty() ? e.rowKeys : std::vector<bool>();
}

// The KSID columns of what the client got: a generic client's by the name
// the driver gives it; Power BI's and Qlik's where the client's statement
// selects a row key (meant, by place), whatever the server named the column (the
// number 1 the driver sent in its place is named "1", as a 1 the client
// selected is). Their cells are the driver's: a generic client's stay empty;
// Power BI and Qlik number the rows in the order they came, from 1. Problems
// are reported; the columns are returned.
inline std::vector<bool> checkedRowKeys(const StatementRun& run, bool generic, const std::vector<bool>& meant)
{
    std::vector<bool> keys(run.names.size());
    for (size_t c = 0; c < run.names.size(); ++c) {
        // A star's columns are the tables' columns without their KSID: the
        // places of the statement's columns are the client's only when
        // their number is.
        keys[c] = generic ? run.names[c] == "KSID" : meant.size() == run.names.size() && meant[c];
        if (!keys[c])
            continue;
        // The first wrong cell of the column is reported, with what was sent.
        for (size_t r = 0; r < run.rows.size(); ++r) {
            const auto& cell = c < run.rows[r].size() ? run.rows[r][c] : std::nullopt;
            if (generic && cell.has_value()) {
                ADD_FAILURE() << "row " << r << ": a generic client's KSID cell holds " << *cell << run.sentList();
                break;
            }
            if (!generic && cell.value_or("NULL") != std::to_string(r + 1)) {
                ADD_FAILURE() << "row " << r << "'s KSID cell (column " << c + 1 << ") holds " << cell.value_or("NULL")
                              << ", not the row's number " << r + 1 << run.sentList();
                break;
            }
        }
    }
    return keys;
}

inline std::string columnNames(const StatementRun& run)
{
    std::string out;
    for (const std::string& n : run.names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Runs the statements of a tool on every route against the scenario (its
// queries evaluated) and compares the rows; returns the runs of each route
// (in kRoutes' order) for checks of their own. settings: the driver's
// settings besides the route's; dsnLines: more lines of the data source.
inline std::vector<std::vector<StatementRun>>
expectSameRows(const ToolProcess& tool, const std::vector<std::string>& statements, bool generic,
               const std::vector<Known>& known = {}, const std::string& scenarioJson = kSameRowsScenario,
               const std::string& settings = std::string(), const std::string& dsnLines = std::string())
{
    std::vector<std::vector<StatementRun>> all;
    const fakebi::Scenario data = fakebi::Scenario::fromJson(scenarioJson);
    const fakebi::SqlEvaluator reference(data, fakebi::SqlEvaluator::Dialect::Client);
    const fakebi::Scenario reversedData = reversedRows(data);
    const fakebi::SqlEvaluator reversed(reversedData, fakebi::SqlEvaluator::Dialect::Client);
    for (const Route& route : kRoutes) {
        all.push_back(
            runToolStatements(tool, route.fallback ? withRefusals(scenarioJson) : scenarioJson, statements, true,
                              settings + (route.parser ? qaFeatureSettings("@UseParser") : std::string()), dsnLines));
        const std::vector<StatementRun>& runs = all.back();
        if (runs.size() != statements.size()) {
            ADD_FAILURE() << tool.name << ", " << route.name << ": " << runs.size() << " results of "
                          << statements.size() << " statements";
            continue;
        }
        for (size_t i = 0; i < runs.size(); ++i) {
            // A generic tool's statement with a function only the parser
            // reads goes to the parser route at once: it has no text route to
            // fall back from.
            if (route.fallback && generic && std::regex_search(statements[i], kParserOnly))
                continue;
            const StatementRun& run = runs[i];
            SCOPED_TRACE(std::string(tool.name) + ", " + route.name + "\n  statement: " + statements[i]);
            const std::string sent = run.sentList();
            const auto meant = expectedRows(reference, withValuesInPlace(statements[i]));
            if (!meant) {
                std::cout << "not compared (SQLite does not read the client's statement): " << statements[i] << "\n";
                continue;
            }
            // Where the statement's ORDER BY decides the order, the rows
            // must come in it.
            const auto ordered = orderedRows(reference, reversed, statements[i]);
            const std::vector<std::string>& expected = ordered ? *ordered : *meant;
            const std::vector<std::string> got =
                run.error.empty()
                    ? lines(withoutColumns(run.rows,
                                           checkedRowKeys(run, generic,
                                                          meantRowKeys(reference, withValuesInPlace(statements[i])))),
                            !ordered)
                    : std::vector<std::string>();
            const bool serverRefused = run.error.find(kServerRefusal) != std::string::npos;
            const bool same = run.error.empty() ? got == expected : !serverRefused;
            const std::string report =
                std::string(ordered ? "\n  expected, in this order:" : "\n  expected:") + shown(expected) +
                (run.error.empty() ? "\n  got (" + columnNames(run) + "):" + shown(got) : "\n  " + run.error) + sent;
            if (const Known* mark = knownFault(known, statements[i], std::string(tool.name) + "/" + route.name)) {
                EXPECT_FALSE(same) << "mended (" << mark->why << "): remove its mark" << report;
                if (!same)
                    std::cout << "known fault (" << mark->why << "), " << tool.name << ", " << route.name << ": "
                              << statements[i] << "\n";
                continue;
            }
            // The driver may refuse what it cannot rewrite soundly, with its
            // reason; the server refusing what the driver sent means the
            // driver sent a statement that means nothing.
            EXPECT_TRUE(same) << report;
            if (same && !run.error.empty())
                std::cout << "refused by the driver (" << tool.name << ", " << route.name << "): " << statements[i]
                          << "\n  " << run.error << "\n";
        }
    }
    return all;
}

} // namespace samerows
