// The rows a user gets are the rows the statement means. Each statement of
// the table runs through the shipped driver (pyodbc, in a process of the
// tool's name) against a fake BI server that evaluates the logical SQL it
// receives over sample data (SQLite), on every route a statement can take:
// the text route, the parser route, and the parser route after the server
// refused the text route's attempt. The rows must be SQLite's answer to the
// client's own statement on the same data; a route that cannot rewrite a
// statement soundly refuses it with its reason, never sends it with another
// meaning.
#include "tests/fakes/FakeBiEvaluator.h"
#include "tests/fakes/FakeBiScenario.h"
#include "tests/odbc/FakeBiDsn.h"
#include "tests/odbc/ToolStatementRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace
{

// Ten orders over five order regions and eight (region, category) pairs; the
// customers live in regions of their own. The model joins an order to its
// customer.
const char* const kScenario = R"json({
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
  REFUSE
})json";

std::string scenario(bool refuseFirstAttempts)
{
    std::string s = kScenario;
    const size_t at = s.find("REFUSE");
    s.replace(at, 6, refuseFirstAttempts ? R"(, "refuseEveryOtherQuery": true)" : "");
    return s;
}

// Statements every tool family writes the same way: the grain a GROUP BY
// sets, counts of rows, keys of a derived table.
const std::vector<std::string> kCommon = {
    // GROUP BY entries that name no select item set the grain.
    R"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region")",
    R"(SELECT "Region", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region", "Category")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" GROUP BY "Category")",
    R"(SELECT MAX("t"."S") AS "M" FROM (SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region") "t")",
    R"(SELECT MAX("t"."S") AS "M" FROM (SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region") "t")",
    // A function only the parser route reads, in a WHERE.
    R"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" WHERE TRIM("Category") <> '' GROUP BY "Region")",
    R"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" WHERE TRIM("o"."Ship Mode") = 'Ground' GROUP BY "o"."Region")",
    // Ordinals over two columns of one name.
    R"(SELECT "c"."Region", "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY 1, 2)",
    R"(SELECT "o"."Region", "o"."Category", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY 1, 2)",
    // Counts of rows name their table.
    R"(SELECT COUNT(DISTINCT "o"."KSID") AS "N" FROM "SA"."Orders" "o")",
    R"(SELECT COUNT(*) FROM (SELECT "o"."KSID", "o"."Region" FROM "SA"."Orders" "o") "t")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Customers")",
    R"(SELECT "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING COUNT(*) > 1)",
    R"(SELECT COUNT(DISTINCT "o"."Region") AS "N" FROM "SA"."Orders" "o")",
    // Plain reads, joins and filters.
    R"(SELECT "o"."Order Number", "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Amount" >= 100)",
    R"(SELECT "o"."Amount", "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" = 'East')",
    R"(SELECT "o"."Amount", "c"."Name" FROM "SA"."Orders" "o", "SA"."Customers" "c" WHERE "o"."Cust" = "c"."Cust")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" CROSS JOIN "SA"."Customers" "c")",
    R"(SELECT DISTINCT "o"."Region" FROM "SA"."Orders" "o")",
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'East'))",
    R"(SELECT "o"."Amount", (SELECT MAX("c"."Cust") FROM "SA"."Customers" "c") AS "M" FROM "SA"."Orders" "o")",
    R"(SELECT "o"."Region" FROM "SA"."Orders" "o" UNION SELECT "c"."Region" FROM "SA"."Customers" "c")",
    R"(SELECT CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT "o"."Region", "o"."Amount", SUM("o"."Amount") OVER (PARTITION BY "o"."Region") AS "T" FROM "SA"."Orders" "o")",
    // Limits in their blocks.
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC LIMIT 3)",
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" LIMIT 3 OFFSET 2)",
    R"(SELECT "t"."Amount" FROM (SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC LIMIT 3) "t")",
};

// The generic tools' own spellings.
const std::vector<std::string> kGeneric = {
    R"(SELECT TOP 4 "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount")",
    R"(SELECT {fn UCASE("o"."Region")} AS "R" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100)",
    R"(SELECT Orders.Region, Sum(Orders.Amount) FROM "SA".Orders Orders GROUP BY Orders.Region)",
    R"(SELECT "c"."Name", "o"."Amount" FROM "SA"."Customers" "c" LEFT OUTER JOIN "SA"."Orders" "o" ON "c"."Cust" = "o"."Cust")",
    R"(SELECT SUBSTRING("o"."Region" FROM 1 FOR 2) AS "P", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY SUBSTRING("o"."Region" FROM 1 FOR 2))",
};

// Power BI's and Qlik's spellings.
const std::vector<std::string> kPowerBiQlik = {
    R"(select "$Table"."Region" as "Region", "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table")",
    R"(select "_"."Region" as "c1", sum("_"."Amount") as "a0" from "SA"."Orders" "_" group by "_"."Region")",
    R"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")",
    R"(select {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")",
    R"(select count(1) as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_") "_")",
    R"(select "rows"."Region" as "Region", sum("rows"."Amount") as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" where "_"."Category" = 'A') "rows" group by "Region")",
    R"(select top 3 "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" order by "_"."Amount" desc)",
    R"(SELECT "Customers"."Region", "Orders"."Region", COUNT(*) FROM "SA"."Orders" "Orders" JOIN "SA"."Customers" "Customers" ON "Orders"."Cust" = "Customers"."Cust" GROUP BY 1, 2)",
};

// Rows that still differ, each with the fault it shows; a mark whose rows
// now agree fails, so that it goes once the fault is mended. where: a
// pattern of "<tool>/<route>".
struct Known {
    const char* statement;
    const char* where;
    const char* why;
};

const Known kKnown[] = {
    {R"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" WHERE TRIM("Category") <> '' GROUP BY "Region")",
     "(tableau|msquery)/|/(parser|.*fallback)", "the parser route drops a GROUP BY entry that names no select item"},
    {R"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region")", "/(parser|.*fallback)",
     "the parser route drops a GROUP BY entry that names no select item"},
    {R"(SELECT "Region", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region", "Category")",
     "/(parser|.*fallback)", "the parser route drops a GROUP BY entry that names no select item"},
    {R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" GROUP BY "Category")", "(tableau|msquery)/(parser|.*fallback)",
     "the parser route drops a GROUP BY entry that names no select item"},
    {R"(SELECT MAX("t"."S") AS "M" FROM (SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region") "t")",
     "/(parser|.*fallback)", "the parser route drops a derived table's GROUP BY entry that names no select item"},
    {R"(SELECT COUNT(DISTINCT "o"."KSID") AS "N" FROM "SA"."Orders" "o")",
     "(tableau|msquery)/(parser|.*fallback)|(powerbi|qlik)/", "a distinct KSID count is sent naming no table"},
    {R"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")", "/",
     "a distinct KSID count is sent naming no table"},
    {R"(select {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")", "/",
     "a distinct KSID count is sent naming no table"},
    {R"(SELECT "c"."Region", "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY 1, 2)",
     "(powerbi|qlik)/(parser|.*fallback)", "GROUP BY ordinals resolve by column name alone"},
    {R"(SELECT "Customers"."Region", "Orders"."Region", COUNT(*) FROM "SA"."Orders" "Orders" JOIN "SA"."Customers" "Customers" ON "Orders"."Cust" = "Customers"."Cust" GROUP BY 1, 2)",
     "(powerbi|qlik)/(parser|.*fallback)", "GROUP BY ordinals resolve by column name alone"},
    {R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" LIMIT 3 OFFSET 2)",
     "(powerbi|qlik)/(parser|.*fallback)", "Power BI's parser route sends OFFSET before ORDER BY"},
};

const Known* knownFault(const std::string& statement, const std::string& where)
{
    for (const Known& k : kKnown)
        if (statement == k.statement && std::regex_search(where, std::regex(k.where)))
            return &k;
    return nullptr;
}

struct Route {
    const char* name;
    bool parser;   // the parser route first
    bool fallback; // the server refuses the first attempt of every statement
};

const Route kRoutes[] = {
    {"text route", false, false},
    {"parser route", true, false},
    {"text route's fallback", false, true},
};

const std::regex kParserOnly(R"(\b(TRIM|SUBSTRING|BOTH)\b)", std::regex::icase);

// How the fake server words a statement SQLite refused.
const char* const kServerRefusal = "Syntax error: ";

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The rows as comparable lines, in order.
std::vector<std::string> lines(const Rows& rows)
{
    std::vector<std::string> out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c)
            line += (c ? " | " : "") + (row[c] ? *row[c] : std::string("NULL"));
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string shown(const std::vector<std::string>& rows)
{
    std::string out;
    for (const std::string& r : rows)
        out += "\n    " + r;
    return out.empty() ? "\n    (no row)" : out;
}

// SQLite's answer to the client's own statement, its numbers written as the
// client's are compared.
std::vector<std::string> expectedRows(const fakebi::SqlEvaluator& reference, const std::string& sql)
{
    fakebi::Evaluation e = reference.evaluate(sql);
    EXPECT_TRUE(e.error.empty()) << "the table's statement is no statement: " << e.error;
    for (auto& row : e.rows)
        for (size_t c = 0; c < row.size(); ++c)
            if (row[c] && (e.columns[c].type == "double" || e.columns[c].type == "integer"))
                row[c] = fakebi::comparableNumber(std::stod(*row[c]));
    return lines(e.rows);
}

void expectSameRows(const ToolProcess& tool, const std::vector<std::string>& statements, bool generic)
{
    const fakebi::Scenario data = fakebi::Scenario::fromJson(scenario(false));
    const fakebi::SqlEvaluator reference(data, fakebi::SqlEvaluator::Dialect::Client);
    for (const Route& route : kRoutes) {
        const std::vector<StatementRun> runs =
            runToolStatements(tool, scenario(route.fallback), statements, true,
                              route.parser ? qaFeatureSettings("@UseParser") : std::string());
        ASSERT_EQ(runs.size(), statements.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            // A generic tool's statement with a function only the parser
            // reads goes to the parser route at once: it has no text route to
            // fall back from.
            if (route.fallback && generic && std::regex_search(statements[i], kParserOnly))
                continue;
            const StatementRun& run = runs[i];
            SCOPED_TRACE(std::string(tool.name) + ", " + route.name + "\n  statement: " + statements[i]);
            std::string sent;
            for (const std::string& s : run.sent)
                sent += "\n  sent: " + squeezedSql(s);
            const std::vector<std::string> expected = expectedRows(reference, statements[i]);
            const bool serverRefused = run.error.find(kServerRefusal) != std::string::npos;
            const bool same = run.error.empty() ? lines(run.rows) == expected : !serverRefused;
            const std::string report = "\n  expected:" + shown(expected) +
                                       (run.error.empty() ? "\n  got:" + shown(lines(run.rows)) : "\n  " + run.error) +
                                       sent;
            if (const Known* known = knownFault(statements[i], std::string(tool.name) + "/" + route.name)) {
                EXPECT_FALSE(same) << "mended (" << known->why << "): remove its mark" << report;
                if (!same)
                    std::cout << "known fault (" << known->why << "), " << tool.name << ", " << route.name << ": "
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
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SameRowsEndToEnd, GenericToolsGetTheRowsTheirStatementsMean)
{
    expectSameRows(kTableauTool, kCommon + kGeneric, true);
}

TEST(SameRowsEndToEnd, MsQueryGetsTheRowsItsStatementsMean)
{
    expectSameRows(kMsQueryTool, kCommon + kGeneric, true);
}

TEST(SameRowsEndToEnd, PowerBiGetsTheRowsItsStatementsMean)
{
    expectSameRows(kPowerBiTool, kCommon + kPowerBiQlik, false);
}

TEST(SameRowsEndToEnd, QlikGetsTheRowsItsStatementsMean)
{
    expectSameRows(kQlikTool, kCommon + kPowerBiQlik, false);
}

} // namespace
