// The evaluating fake reads logical SQL as the server does: a table of
// statements and the rows they mean over a small sample.
#include "tests/fakes/FakeBiEvaluator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

const char* const kData = R"json({
  "catalog": {"subjectAreas": [{"name": "SA", "tables": [
    {"name": "Orders", "columns": [{"name": "Cust", "type": "integer"}, {"name": "Region"},
                                   {"name": "Amount", "type": "double"}],
     "rows": [[1, "East", 10], [2, "West", 20.5], [1, "East", 5], [3, "North", 1]]},
    {"name": "Customers", "columns": [{"name": "Cust", "type": "integer"}, {"name": "Name"}],
     "rows": [[1, "Ann"], [2, "Bob"], [3, "Cid"]]},
    {"name": "Notes", "columns": [{"name": "Name"}, {"name": "Text"}],
     "rows": [["Ann", "a"], ["Bob", "b"]]}],
   "joins": [{"left": "Orders", "leftColumn": "Cust", "right": "Customers", "rightColumn": "Cust"},
             {"left": "Customers", "leftColumn": "Name", "right": "Notes", "rightColumn": "Name"}]}]}
})json";

std::vector<std::string> rowsOf(const fakebi::Evaluation& e)
{
    std::vector<std::string> out;
    for (const auto& row : e.rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c] ? *row[c] : "NULL";
            if (row[c] && e.columns[c].type == "double")
                cell = fakebi::comparableNumber(std::stod(cell));
            line += (c ? "|" : "") + cell;
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FakeBiEvaluator, ReadsLogicalSqlAsTheServerDoes)
{
    const fakebi::Scenario s = fakebi::Scenario::fromJson(kData);
    const fakebi::SqlEvaluator server(s, fakebi::SqlEvaluator::Dialect::Server);
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    } const cases[] = {
        // The subject area read whole: the tables named, joined by the model
        // (Notes through Customers).
        {R"(SELECT "SA"."Orders"."Amount", "SA"."Customers"."Name" FROM "SA" WHERE "SA"."Orders"."Cust" = 2)",
         {"20.5|Bob"}},
        {R"(SELECT "Orders"."Amount", "Notes"."Text" FROM "SA" WHERE "Orders"."Cust" = 1)", {"10|a", "5|a"}},
        {R"(SELECT "SA"."Customers"."Name" FROM "SA")", {"Ann", "Bob", "Cid"}},
        // Aggregates with other items and no GROUP BY: grouped by the others.
        {R"(SELECT "SA"."Orders"."Region" AS "R", SUM("SA"."Orders"."Amount") FROM "SA")",
         {"East|15", "North|1", "West|20.5"}},
        {R"(SELECT SUM("SA"."Orders"."Amount") FROM "SA")", {"36.5"}},
        {R"(SELECT 'k', COUNT(*) FROM "SA"."Orders")", {"k|4"}},
        // Limits in the server's words, in any block.
        {R"(SELECT "Cust" FROM "SA"."Orders" ORDER BY "Amount" FETCH FIRST 2 ROWS ONLY)", {"1", "3"}},
        {R"(SELECT "Cust" FROM "SA"."Orders" ORDER BY "Amount" OFFSET 1 ROWS FETCH NEXT 2 ROWS ONLY)", {"1", "1"}},
        {R"(SELECT "Cust" FROM "SA"."Orders" ORDER BY "Amount" OFFSET 3 ROWS)", {"2"}},
        {R"(SELECT COUNT(*) FROM (SELECT "Cust" FROM "SA"."Orders" FETCH FIRST 3 ROWS ONLY) t)", {"3"}},
        // Functions the driver sends, mapped.
        {R"(SELECT SUBSTRING("Region" FROM 2 FOR 2) FROM "SA"."Orders" WHERE "Cust" = 2)", {"es"}},
        {R"(SELECT TRIM(BOTH 'E' FROM "Region") FROM "SA"."Orders" WHERE "Cust" = 2)", {"West"}},
        {R"(SELECT {fn UCASE("Region")} FROM "SA"."Orders" WHERE "Cust" = 3)", {"NORTH"}},
        // A bracketed branch of a set operation.
        {R"(SELECT "Name" FROM "SA"."Customers" WHERE "Cust" = 1 UNION ALL (SELECT "Name" FROM "SA"."Customers" WHERE "Cust" = 2))",
         {"Ann", "Bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const fakebi::Evaluation e = server.evaluate(c.sql);
        EXPECT_EQ(e.error, "") << server.translated(c.sql);
        EXPECT_EQ(rowsOf(e), c.rows) << server.translated(c.sql);
    }
    // What SQLite cannot read is refused with its reason; the server's
    // tables have no KSID.
    EXPECT_NE(server.evaluate(R"(SELECT COUNT(1) FROM "SA")").error, "");
    EXPECT_NE(server.evaluate(R"(SELECT "KSID" FROM "SA"."Orders")").error, "");
    EXPECT_NE(server.evaluate(R"(SELECT "Nope" FROM "SA"."Orders")").error.find("Nope"), std::string::npos);
}

// A model join of kind "left" keeps the left table's rows that match none,
// whichever of its tables the statement names first.
TEST(FakeBiEvaluator, AModelsLeftJoinKeepsTheUnmatchedRows)
{
    const std::string join = R"("right": "Customers", "rightColumn": "Cust")";
    auto withKind = [&](const std::string& kind) {
        std::string data = kData;
        data.insert(data.find(join) + join.size(), R"(, "kind": ")" + kind + "\"");
        // An order of a customer the sample does not hold.
        const std::string last = R"([3, "North", 1])";
        data.insert(data.find(last) + last.size(), R"(, [7, "South", 2])");
        return data;
    };
    const fakebi::Scenario s = fakebi::Scenario::fromJson(withKind("left"));
    const fakebi::SqlEvaluator server(s, fakebi::SqlEvaluator::Dialect::Server);
    const struct {
        const char* sql;
        std::vector<std::string> rows;
    } cases[] = {
        {R"(SELECT "SA"."Orders"."Region", "SA"."Customers"."Name" FROM "SA")",
         {"East|Ann", "East|Ann", "North|Cid", "South|NULL", "West|Bob"}},
        {R"(SELECT "SA"."Customers"."Name", "SA"."Orders"."Region" FROM "SA")",
         {"Ann|East", "Ann|East", "Bob|West", "Cid|North", "NULL|South"}},
    };
    for (const auto& c : cases) {
        const fakebi::Evaluation e = server.evaluate(c.sql);
        EXPECT_EQ(e.error, "") << server.translated(c.sql);
        EXPECT_EQ(rowsOf(e), c.rows) << server.translated(c.sql);
    }
    // Inner stays the default; another kind is a scenario fault.
    const fakebi::Scenario inner = fakebi::Scenario::fromJson(withKind("inner"));
    EXPECT_EQ(rowsOf(fakebi::SqlEvaluator(inner, fakebi::SqlEvaluator::Dialect::Server).evaluate(cases[0].sql)).size(),
              4u);
    EXPECT_THROW(fakebi::Scenario::fromJson(withKind("sideways")), std::exception);
}

TEST(FakeBiEvaluator, ReadsTheClientsOwnStatement)
{
    const fakebi::Scenario s = fakebi::Scenario::fromJson(kData);
    const fakebi::SqlEvaluator client(s, fakebi::SqlEvaluator::Dialect::Client);
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    } const cases[] = {
        {R"(SELECT TOP 2 "Cust" FROM "SA"."Orders" ORDER BY "Amount" DESC)", {"1", "2"}},
        {R"(SELECT COUNT(DISTINCT "o"."KSID") FROM "SA"."Orders" "o")", {"4"}},
        {R"(SELECT {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} FROM "SA"."Orders" "_")", {"4"}},
        {R"(SELECT "o"."Amount" FROM {oj "SA"."Orders" "o" LEFT OUTER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust"} WHERE "c"."Name" = 'Bob')",
         {"20.5"}},
        {R"(SELECT "Cust" FROM "SA"."Orders" ORDER BY "Amount" LIMIT 1 OFFSET 3)", {"2"}},
        // A branch's TOP limits that branch alone.
        {R"(SELECT "Cust" FROM "SA"."Orders" UNION ALL SELECT TOP 1 "Cust" FROM "SA"."Orders" ORDER BY "Cust")",
         {"1", "1", "1", "2", "3"}},
        {R"(SELECT TOP 1 "Cust" FROM "SA"."Orders" UNION ALL SELECT "Cust" FROM "SA"."Customers")",
         {"1", "1", "2", "3"}},
        // Bracketed branches, the first one too.
        {R"(SELECT "C" FROM ((SELECT "Cust" "C" FROM "SA"."Orders" WHERE "Cust" > 1) UNION ALL (SELECT "Cust" "C" FROM "SA"."Customers")) djm)",
         {"1", "2", "2", "3", "3"}},
        // A table named with its catalog; the server's own spelling.
        {R"(SELECT COUNT(*) FROM "127.0.0.1"."SA"."Orders" "o")", {"4"}},
        {R"(SELECT COUNT(*) FROM "SA" WHERE "SA"."Orders"."Cust" > 0)", {"4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const fakebi::Evaluation e = client.evaluate(c.sql);
        EXPECT_EQ(e.error, "") << client.translated(c.sql);
        EXPECT_EQ(rowsOf(e), c.rows) << client.translated(c.sql);
    }
}

// Orders whose Amount is summed, Units taken at their highest and Shops
// counted once each wherever a request names them without an aggregate.
const char* const kMeasureData = R"json({
  "semantics": "bi",
  "catalog": {"subjectAreas": [{"name": "SA", "tables": [
    {"name": "Orders", "columns": [{"name": "Cust", "type": "integer"}, {"name": "Region"}, {"name": "Category"},
                                   {"name": "Amount", "type": "double", "aggregation": "sum"},
                                   {"name": "Units", "type": "integer", "aggregation": "max"},
                                   {"name": "Shop", "aggregation": "countDistinct"}],
     "rows": [[1, "East", "A", 10, 2, "s1"], [2, "West", "A", 20, 1, "s1"], [1, "East", "B", 5, 3, "s2"],
              [3, "North", "A", 1, 1, "s3"], [1, "East", "A", 4, 5, "s1"]]},
    {"name": "Customers", "columns": [{"name": "Cust", "type": "integer"}, {"name": "Name"}],
     "rows": [[1, "Ann"], [2, "Bob"], [3, "Cid"]]}],
   "joins": [{"left": "Orders", "leftColumn": "Cust", "right": "Customers", "rightColumn": "Cust"}]}]}
})json";

// A request means what the server makes of it: measures named bare are
// aggregated at the grain of the other items, attribute-only requests give
// distinct rows; the client's own statement means the same.
TEST(FakeBiEvaluator, AggregatesMeasuresAndAttributesAsTheServerDoes)
{
    const fakebi::Scenario s = fakebi::Scenario::fromJson(kMeasureData);
    const fakebi::SqlEvaluator server(s, fakebi::SqlEvaluator::Dialect::Server);
    const fakebi::SqlEvaluator client(s, fakebi::SqlEvaluator::Dialect::Client);
    struct Case {
        const char* sql;
        std::vector<std::string> rows;
    } const cases[] = {
        {R"(SELECT "Region", "Amount" FROM "SA"."Orders")", {"East|19", "North|1", "West|20"}},
        {R"(SELECT "Amount" FROM "SA"."Orders")", {"40"}},
        {R"(SELECT "Region", "Category", "Units", "Shop" FROM "SA"."Orders")",
         {"East|A|5|1", "East|B|3|1", "North|A|1|1", "West|A|1|1"}},
        {R"(SELECT "Region", "Shop" FROM "SA"."Orders")", {"East|2", "North|1", "West|1"}},
        // Attribute-only: distinct rows.
        {R"(SELECT "Region" FROM "SA"."Orders")", {"East", "North", "West"}},
        {R"(SELECT "Region", "Category" FROM "SA"."Orders")", {"East|A", "East|B", "North|A", "West|A"}},
        {R"(SELECT "Region" FROM "SA"."Orders" WHERE "Cust" = 1 UNION ALL SELECT "Region" FROM "SA"."Orders" WHERE "Cust" = 3)",
         {"East", "North"}},
        {R"(SELECT "Region" FROM "SA"."Orders" WHERE "Cust" IN (SELECT "Cust" FROM "SA"."Customers" WHERE "Name" = 'Ann'))",
         {"East"}},
        // Every way to name a measure: the area read whole, an alias, an
        // expression; an aggregate written stays as written.
        {R"(SELECT "SA"."Customers"."Name", "SA"."Orders"."Amount" FROM "SA")", {"Ann|19", "Bob|20", "Cid|1"}},
        {R"(SELECT "Customers"."Name", "Orders"."Amount" FROM "SA" WHERE "Orders"."Category" = 'A')",
         {"Ann|14", "Bob|20", "Cid|1"}},
        {R"(SELECT o."Region", o."Amount" * 2 AS "Twice" FROM "SA"."Orders" o)", {"East|38", "North|2", "West|40"}},
        {R"(SELECT "Region", SUM("Amount"), COUNT(*) FROM "SA"."Orders" GROUP BY "Region")",
         {"East|19|3", "North|1|1", "West|20|1"}},
        {R"(SELECT 'k', "Amount" FROM "SA"."Orders")", {"k|40"}},
        // WHERE filters rows; HAVING and ORDER BY read the aggregated measure.
        {R"(SELECT "Region", "Amount" FROM "SA"."Orders" WHERE "Amount" > 4)", {"East|15", "West|20"}},
        {R"(SELECT "Region", "Amount" FROM "SA"."Orders" HAVING "Amount" > 10)", {"East|19", "West|20"}},
        {R"(SELECT "Region" FROM "SA"."Orders" HAVING "Amount" > 10)", {"East", "West"}},
        {R"(SELECT "Region" FROM "SA"."Orders" ORDER BY "Amount" DESC LIMIT 1)", {"West"}},
        {R"(SELECT "Orders"."Region" FROM "SA"."Orders" HAVING "Orders"."Amount" > 1 ORDER BY "Orders"."Amount" LIMIT 1)",
         {"East"}},
        {R"(SELECT Orders.Region, Orders.Amount FROM "SA".Orders Orders WHERE (Orders.Cust=1) ORDER BY Orders.Amount)",
         {"East|19"}},
        // A derived table's columns are its own: read as SQL reads them.
        {R"(SELECT MAX(t."Amount") FROM (SELECT "Region", "Amount" FROM "SA"."Orders") t)", {"20"}},
        {R"(SELECT COUNT(*) FROM (SELECT "Region" FROM "SA"."Orders") t)", {"3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        for (const fakebi::SqlEvaluator* e : {&server, &client}) {
            const fakebi::Evaluation got = e->evaluate(c.sql);
            EXPECT_EQ(got.error, "") << e->translated(c.sql);
            EXPECT_EQ(rowsOf(got), c.rows) << e->translated(c.sql);
        }
    }
    // The client's own forms.
    EXPECT_EQ(rowsOf(client.evaluate(R"(SELECT TOP 2 "Region", "Amount" FROM "SA"."Orders" ORDER BY "Amount" DESC)")),
              (std::vector<std::string>{"East|19", "West|20"}));
    EXPECT_EQ(
        rowsOf(client.evaluate(
            R"(SELECT "c"."Name", "o"."Amount" FROM {oj "SA"."Orders" "o" LEFT OUTER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust"})")),
        (std::vector<std::string>{"Ann|19", "Bob|20", "Cid|1"}));
    // A star is the tables' columns; the client's KSID is the driver's
    // constant, which tells no rows apart, and is known as a row key.
    const fakebi::Evaluation star = client.evaluate(R"(SELECT * FROM "SA"."Customers" "c" WHERE "c"."Cust" < 3)");
    EXPECT_EQ(rowsOf(star), (std::vector<std::string>{"(row key)|1|Ann", "(row key)|2|Bob"}));
    EXPECT_EQ(star.rowKeys, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(rowsOf(server.evaluate(R"(SELECT o.* FROM "SA"."Orders" o WHERE "Category" = 'A')")),
              (std::vector<std::string>{"1|East|A|14|5|1", "2|West|A|20|1|1", "3|North|A|1|1|1"}));
    for (const fakebi::SqlEvaluator* e : {&server, &client}) {
        const auto got = e->evaluate(
            R"(SELECT "c".*, "o"."Amount" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")");
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.rows.size(), 3u) << e->translated(
            R"(SELECT "c".*, "o"."Amount" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")");
        const auto window = e->evaluate(
            R"(SELECT "o"."Region", "o"."Amount", SUM("o"."Amount") OVER (PARTITION BY "o"."Region") AS "T" FROM "SA"."Orders" "o")");
        EXPECT_EQ(window.error, "");
    }
    EXPECT_EQ(rowsOf(client.evaluate(R"(SELECT COUNT(*) FROM (SELECT o."KSID", o."Region" FROM "SA"."Orders" o) t)")),
              (std::vector<std::string>{"3"}));
    EXPECT_EQ(rowsOf(client.evaluate(R"(SELECT COUNT(DISTINCT o."KSID") FROM "SA"."Orders" o)")),
              (std::vector<std::string>{"5"}));
    // Without the server's semantics an attribute-only request is read as
    // SQL reads it; measures are still aggregated.
    std::string sqlJson = kMeasureData;
    sqlJson.replace(sqlJson.find("\"bi\""), 4, "\"sql\"");
    const fakebi::Scenario plain = fakebi::Scenario::fromJson(sqlJson);
    const fakebi::SqlEvaluator plainServer(plain, fakebi::SqlEvaluator::Dialect::Server);
    EXPECT_EQ(plainServer.evaluate(R"(SELECT "Region" FROM "SA"."Orders")").rows.size(), 5u);
    EXPECT_EQ(rowsOf(plainServer.evaluate(R"(SELECT "Region", "Amount" FROM "SA"."Orders")")),
              (std::vector<std::string>{"East|19", "North|1", "West|20"}));
}

// The columns that read a table's KSID row key are known as such, under any
// name; other columns are not.
TEST(FakeBiEvaluator, KnowsTheColumnsThatReadARowKey)
{
    const fakebi::Scenario s = fakebi::Scenario::fromJson(kData);
    const fakebi::SqlEvaluator client(s, fakebi::SqlEvaluator::Dialect::Client);
    const fakebi::SqlEvaluator server(s, fakebi::SqlEvaluator::Dialect::Server);
    const auto keys = [](const fakebi::Evaluation& e) {
        EXPECT_EQ(e.error, "");
        std::string out;
        for (bool k : e.rowKeys)
            out += k ? 'K' : '-';
        return out;
    };
    EXPECT_EQ(keys(client.evaluate(R"(SELECT * FROM "SA"."Orders")")), "K---");
    EXPECT_EQ(keys(client.evaluate(R"(SELECT "o"."Amount", "o"."KSID" AS "Row" FROM "SA"."Orders" "o")")), "-K");
    EXPECT_EQ(keys(client.evaluate(R"(SELECT "t"."K" FROM (SELECT "o"."KSID" AS "K" FROM "SA"."Orders" "o") "t")")),
              "K");
    EXPECT_EQ(keys(server.evaluate(R"(SELECT * FROM "SA"."Orders")")), "---");
}

} // namespace
