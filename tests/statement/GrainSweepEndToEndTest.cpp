// The grain a statement sets is the grain the user gets: statements whose
// rows hang on a GROUP BY, a HAVING, a DISTINCT or a count in a block of
// their own (CASE keys, distinct counts beside other aggregates, grouped
// sub-queries, set operations and derived tables of grouped blocks, windows
// over groups, escapes and parameters) and the shapes tools give them, on
// every route, for every tool family, over a plain model and one whose Amount
// is a measure. The rows must be SQLite's answer to the client's own
// statement; a route that cannot rewrite one soundly refuses it with its
// reason.
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{

using namespace samerows;

// Statements every tool family may send, on both models.
const std::vector<std::string> kGrains = {
    // CASE keys by ordinal, by alias and by expression.
    R"(SELECT CASE WHEN "o"."Region" IN ('East', 'West') THEN 'coast' ELSE 'inland' END AS "Zone", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT CASE WHEN "o"."Region" IN ('East', 'West') THEN 'coast' ELSE 'inland' END AS "Zone", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "Zone")",
    R"(SELECT CASE WHEN "o"."Region" IN ('East', 'West') THEN 'coast' ELSE 'inland' END AS "Zone", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY CASE WHEN "o"."Region" IN ('East', 'West') THEN 'coast' ELSE 'inland' END)",
    R"(SELECT CASE "o"."Category" WHEN 'A' THEN 'first' WHEN 'B' THEN 'second' ELSE 'other' END AS "C", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY CASE "o"."Category" WHEN 'A' THEN 'first' WHEN 'B' THEN 'second' ELSE 'other' END)",
    R"(SELECT COUNT(*) AS "N", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY CASE WHEN "o"."Region" = 'East' THEN 1 ELSE 0 END)",
    R"(SELECT "o"."Category", CASE WHEN "o"."Cust" > 2 THEN 'hi' ELSE 'lo' END AS "B", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category", 2)",
    R"(SELECT CASE WHEN "o"."Cust" > 2 THEN 'hi' ELSE 'lo' END AS "Category", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT CASE WHEN "o"."Cust" > 2 THEN 'hi' ELSE 'lo' END AS "Category", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "Category")",
    R"(SELECT CASE WHEN "o"."Cust" > 2 THEN 'hi' ELSE 'lo' END AS "Band", "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "Band", "o"."Region" HAVING COUNT(*) > 1)",
    // A constant key: one group of all rows (or of each other key).
    R"(SELECT 'all' AS "K" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT 'all' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT 'all' AS "K", "o"."Region" FROM "SA"."Orders" "o" GROUP BY 1, 2)",
    R"(SELECT 1 AS "One" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100 GROUP BY 1)",
    // A distinct count beside other aggregates.
    R"(SELECT "o"."Region", COUNT(DISTINCT "o"."Category") AS "D", COUNT(*) AS "N", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT COUNT(DISTINCT "o"."Region") AS "R", COUNT(DISTINCT "o"."Cust") AS "C", MAX("o"."Amount") AS "M" FROM "SA"."Orders" "o")",
    R"(SELECT "o"."Category", COUNT(DISTINCT "o"."Cust") AS "C", MIN("o"."Amount") AS "A" FROM "SA"."Orders" "o" GROUP BY "o"."Category" HAVING COUNT(DISTINCT "o"."Region") > 1)",
    R"(SELECT "c"."Region", COUNT(DISTINCT "o"."Category") AS "D", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Region")",
    R"(SELECT COUNT(DISTINCT "o"."Category") AS "D", COUNT("o"."Category") AS "N" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 60)",
    // Aggregates of expressions.
    R"(SELECT "o"."Region", SUM("o"."Amount" * 2) AS "S2", MAX("o"."Amount") - MIN("o"."Amount") AS "Span" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT "o"."Region", SUM("o"."Amount") / COUNT(*) AS "Mean" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT "o"."Category", COUNT(CASE WHEN "o"."Ship Mode" = 'Air' THEN 1 END) AS "ByAir" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT MAX(UPPER("o"."Region")) AS "R", MIN("o"."Cust" + 1) AS "C" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    // A GROUP BY over a join, filtered by the other table.
    R"(SELECT "o"."Category", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" = 'East' GROUP BY "o"."Category")",
    R"(SELECT "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Name" <> 'Bob' GROUP BY "o"."Region")",
    R"(SELECT "c"."Name", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o", "SA"."Customers" "c" WHERE "o"."Cust" = "c"."Cust" AND "o"."Category" = 'A' GROUP BY "c"."Name")",
    R"(SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Region")",
    R"(SELECT "c"."Region", "o"."Category", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "o"."Amount" > 60 GROUP BY "c"."Region", "o"."Category")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" IN ('East', 'West') GROUP BY "o"."Ship Mode")",
    // A joined table the block names only in the join: each of its rows
    // still counts.
    R"(SELECT "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" = 'East')",
    R"(SELECT "c"."Region", COUNT(*) AS "N" FROM "SA"."Customers" "c" JOIN "SA"."Orders" "o" ON "c"."Cust" = "o"."Cust" GROUP BY "c"."Region")",
    R"(SELECT COUNT(*) AS "N", COUNT(DISTINCT "c"."Region") AS "R" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    R"(SELECT MAX("t"."N") AS "M" FROM (SELECT "c"."Name" AS "Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Name") "t")",
    R"(SELECT "c"."Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" JOIN (SELECT "x"."Cust" AS "Cust" FROM "SA"."Customers" "x" WHERE "x"."Region" = 'East') "t" ON "c"."Cust" = "t"."Cust" GROUP BY "c"."Name")",
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" JOIN "SA"."Orders" "o" ON "c"."Cust" = "o"."Cust" GROUP BY "c"."Name" HAVING SUM("o"."Amount") > 300)",
    withParameters(
        R"(SELECT "c"."Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "o"."Amount" > ? GROUP BY "c"."Name")",
        {"60"}),
    // HAVING over an aggregate the block does not select.
    R"(SELECT "o"."Region" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING SUM("o"."Amount") > 250)",
    R"(SELECT "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING MAX("o"."Amount") < 200)",
    R"(SELECT "o"."Category", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Category" HAVING COUNT(DISTINCT "o"."Region") >= 2)",
    R"(SELECT "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Name" HAVING COUNT(*) > 1)",
    R"(SELECT "o"."Region" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING AVG("o"."Amount") > 100 AND MIN("o"."Amount") > 50)",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category" HAVING SUM("o"."Amount") > 100)",
    // IN and EXISTS over grouped sub-queries.
    R"(SELECT "o"."Order Number" FROM "SA"."Orders" "o" WHERE "o"."Region" IN (SELECT "p"."Region" FROM "SA"."Orders" "p" GROUP BY "p"."Region" HAVING SUM("p"."Amount") > 250))",
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE EXISTS (SELECT "o"."Cust" FROM "SA"."Orders" "o" WHERE "o"."Cust" = "c"."Cust" GROUP BY "o"."Cust" HAVING COUNT(*) > 1))",
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE "c"."Cust" NOT IN (SELECT "o"."Cust" FROM "SA"."Orders" "o" GROUP BY "o"."Cust" HAVING MAX("o"."Amount") > 200))",
    R"(SELECT "o"."Order Number" FROM "SA"."Orders" "o" WHERE "o"."Amount" IN (SELECT MAX("p"."Amount") FROM "SA"."Orders" "p" GROUP BY "p"."Category"))",
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE NOT EXISTS (SELECT 1 FROM "SA"."Orders" "o" WHERE "o"."Cust" = "c"."Cust" AND "o"."Category" = 'B'))",
    R"(SELECT "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" GROUP BY "c"."Cust", "c"."Region") GROUP BY "o"."Region")",
    // Scalar sub-queries in the select list.
    R"(SELECT "o"."Region", SUM("o"."Amount") AS "S", (SELECT SUM("p"."Amount") FROM "SA"."Orders" "p") AS "Total" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT "c"."Name", (SELECT COUNT(*) FROM "SA"."Orders" "o" WHERE "o"."Cust" = "c"."Cust") AS "N" FROM "SA"."Customers" "c")",
    R"(SELECT (SELECT COUNT(DISTINCT "o"."Region") FROM "SA"."Orders" "o") AS "R", (SELECT COUNT(*) FROM "SA"."Customers" "c") AS "C" FROM "SA"."Customers" "x" WHERE "x"."Cust" = 1)",
    R"(SELECT "c"."Region", (SELECT MAX("o"."Amount") FROM "SA"."Orders" "o" WHERE "o"."Region" = "c"."Region") AS "M" FROM "SA"."Customers" "c" GROUP BY "c"."Region")",
    // Set operations of grouped blocks.
    R"(SELECT "o"."Region" AS "K", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" UNION ALL SELECT "o"."Category", SUM("o"."Amount") FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT "o"."Region" AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" UNION SELECT "c"."Region", COUNT(*) FROM "SA"."Customers" "c" GROUP BY "c"."Region")",
    R"(SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" UNION ALL SELECT SUM("o"."Amount") FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" UNION SELECT COUNT(*) FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT "o"."Region" AS "K" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING COUNT(*) > 1 UNION SELECT "c"."Region" FROM "SA"."Customers" "c" GROUP BY "c"."Region" HAVING COUNT(*) > 1)",
    R"(SELECT "u"."K", SUM("u"."S") AS "T" FROM (SELECT "o"."Region" AS "K", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" UNION ALL SELECT "o"."Region", SUM("o"."Amount") FROM "SA"."Orders" "o" WHERE "o"."Category" = 'A' GROUP BY "o"."Region") "u" GROUP BY "u"."K")",
    // Grouped blocks two derived tables down, under an outer aggregate.
    R"(SELECT MAX("b"."S") AS "M", COUNT(*) AS "N" FROM (SELECT "a"."R" AS "R", SUM("a"."A") AS "S" FROM (SELECT "o"."Region" AS "R", "o"."Category" AS "C", "o"."Amount" AS "A" FROM "SA"."Orders" "o") "a" GROUP BY "a"."R") "b")",
    R"(SELECT AVG("b"."N") AS "A" FROM (SELECT "a"."C" AS "C", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "C", "o"."Region" AS "R" FROM "SA"."Orders" "o" GROUP BY "o"."Category", "o"."Region") "a" GROUP BY "a"."C") "b")",
    R"(SELECT SUM("b"."S") AS "T", COUNT(*) AS "N" FROM (SELECT "a"."S" AS "S" FROM (SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region", "o"."Category") "a") "b")",
    R"(SELECT "b"."R", MAX("b"."S") AS "M" FROM (SELECT "a"."R" AS "R", "a"."C" AS "C", SUM("a"."A") AS "S" FROM (SELECT "o"."Region" AS "R", "o"."Category" AS "C", "o"."Amount" AS "A" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 50) "a" GROUP BY "a"."R", "a"."C") "b" GROUP BY "b"."R")",
    R"(SELECT COUNT(*) AS "N" FROM (SELECT "a"."C" FROM (SELECT "o"."Category" AS "C" FROM "SA"."Orders" "o" GROUP BY "o"."Category", "o"."Ship Mode") "a" GROUP BY "a"."C") "b")",
    // Windows over grouped blocks.
    R"(SELECT "o"."Region", SUM("o"."Amount") AS "S", RANK() OVER (ORDER BY SUM("o"."Amount") DESC) AS "Rk" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT "o"."Region", "o"."Category", SUM("o"."Amount") AS "S", SUM(SUM("o"."Amount")) OVER (PARTITION BY "o"."Region") AS "RT" FROM "SA"."Orders" "o" GROUP BY "o"."Region", "o"."Category")",
    R"(SELECT "o"."Category", COUNT(*) AS "N", SUM(COUNT(*)) OVER () AS "All" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT "t"."R", "t"."S", ROW_NUMBER() OVER (ORDER BY "t"."S" DESC, "t"."R") AS "N" FROM (SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region") "t")",
    R"(SELECT SUM("o"."Amount") AS "S", MAX(SUM("o"."Amount")) OVER () AS "Top" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    // DISTINCT over expressions and over grouped rows.
    R"(SELECT DISTINCT UPPER("o"."Region") AS "U" FROM "SA"."Orders" "o")",
    R"(SELECT DISTINCT "o"."Region" || '-' || "o"."Category" AS "RC" FROM "SA"."Orders" "o")",
    R"(SELECT COUNT(DISTINCT UPPER("o"."Region")) AS "N" FROM "SA"."Orders" "o")",
    R"(SELECT DISTINCT "o"."Cust" * 10 AS "C" FROM "SA"."Orders" "o" WHERE "o"."Region" <> 'East')",
    R"(SELECT DISTINCT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT DISTINCT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT DISTINCT "c"."Region", CASE WHEN "o"."Category" = 'A' THEN 'A' ELSE 'other' END AS "K" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    // Parameters in HAVING and WHERE of a grouped block.
    withParameters(
        R"(SELECT "o"."Region", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING SUM("o"."Amount") > ?)",
        {"250"}),
    withParameters(
        R"(SELECT "o"."Category" FROM "SA"."Orders" "o" WHERE "o"."Region" <> ? GROUP BY "o"."Category" HAVING COUNT(*) >= ?)",
        {"'East'", "2"}),
    withParameters(
        R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING MAX("o"."Amount") > ?)", {"100"}),
};

// Keys that are expressions of Amount: over the measure model the server
// sums Amount first, so these group by an aggregate and have no answer of
// their own (judged on the plain model only).
const std::vector<std::string> kPlainModelGrains = {
    R"(SELECT CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END AS "K", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT DISTINCT CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END AS "K", "o"."Category" FROM "SA"."Orders" "o")",
    R"(SELECT "o"."Category", COUNT(CASE WHEN "o"."Amount" > 100 THEN 1 END) AS "Big" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT SUM(CASE WHEN "o"."Category" = 'A' THEN "o"."Amount" ELSE 0 END) AS "InA", SUM(CASE WHEN "o"."Category" = 'B' THEN "o"."Amount" ELSE 0 END) AS "InB" FROM "SA"."Orders" "o")",
    R"(SELECT "SA"."Orders"."Category" AS "Category", CASE WHEN "SA"."Orders"."Amount" >= 100 THEN 'big' ELSE 'small' END AS "size", count(*) AS "count" FROM "SA"."Orders" GROUP BY "SA"."Orders"."Category", CASE WHEN "SA"."Orders"."Amount" >= 100 THEN 'big' ELSE 'small' END ORDER BY "SA"."Orders"."Category" ASC)",
};

// The generic tools' shapes: Tableau, DBeaver, LibreOffice Base, MS Query,
// SQLAlchemy and pandas, Metabase; escapes in GROUP BY.
const std::vector<std::string> kGenericGrains = {
    // Escapes as keys.
    R"(SELECT {fn UCASE("o"."Region")} AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY {fn UCASE("o"."Region")})",
    R"(SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY {fn LCASE("o"."Category")})",
    R"(SELECT {fn SUBSTRING("o"."Region", 1, 1)} AS "L", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT {fn CONCAT("o"."Region", "o"."Category")} AS "RC", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY {fn CONCAT("o"."Region", "o"."Category")} HAVING COUNT(*) > 1)",
    R"(SELECT {fn CONVERT("o"."Cust", SQL_VARCHAR)} AS "C", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE {d '2024-03-01'} < {d '2025-01-01'} GROUP BY {fn CONVERT("o"."Cust", SQL_VARCHAR)})",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY {fn UCASE({fn SUBSTRING("o"."Category", 1, 1)})})",
    // Tableau.
    R"(SELECT "Orders"."Region" AS "Region", SUM("Orders"."Amount") AS "sum:Amount:ok" FROM "SA"."Orders" "Orders" GROUP BY "Orders"."Region")",
    R"(SELECT COUNT(DISTINCT "Orders"."Category") AS "ctd:Category:ok", "Orders"."Region" AS "Region" FROM "SA"."Orders" "Orders" GROUP BY 2)",
    R"q(SELECT (CASE WHEN ("Orders"."Region" IN ('East', 'West')) THEN 'Coast' ELSE 'Inland' END) AS "Region (group)", SUM("Orders"."Amount") AS "sum:Amount:ok" FROM "SA"."Orders" "Orders" GROUP BY 1)q",
    R"(SELECT "Orders"."Region" AS "Region" FROM "SA"."Orders" "Orders" GROUP BY 1 HAVING (COUNT(1) > 1))",
    R"(SELECT "Orders"."Region" AS "Region", SUM("Orders"."Amount") AS "sum:Amount:ok" FROM "SA"."Orders" "Orders" INNER JOIN (SELECT "Orders"."Category" AS "Category", SUM("Orders"."Amount") AS "$__alias__0" FROM "SA"."Orders" "Orders" GROUP BY 1 ORDER BY 2 DESC LIMIT 2) "t0" ON ("Orders"."Category" = "t0"."Category") GROUP BY 1)",
    R"(SELECT "Customers"."Region" AS "Region", COUNT(DISTINCT "Orders"."Order Number") AS "ctd:Order Number:ok", SUM("Orders"."Amount") AS "sum:Amount:ok" FROM "SA"."Orders" "Orders" INNER JOIN "SA"."Customers" "Customers" ON ("Orders"."Cust" = "Customers"."Cust") GROUP BY 1)",
    // DBeaver: a grouping and its row count.
    R"(SELECT o."Region", count(*) FROM "SA"."Orders" o GROUP BY o."Region")",
    R"(SELECT COUNT(*) FROM (SELECT o."Region", sum(o."Amount") FROM "SA"."Orders" o GROUP BY o."Region", o."Category") dbvrcnt)",
    // LibreOffice Base.
    R"(SELECT "Region", COUNT( "Order Number" ) AS "Count", SUM( "Amount" ) AS "Sum" FROM "SA"."Orders" AS "Orders" GROUP BY "Region" HAVING ( SUM( "Amount" ) > 200 ))",
    R"(SELECT "Customers"."Name", SUM( "Orders"."Amount" ) FROM "SA"."Orders" AS "Orders", "SA"."Customers" AS "Customers" WHERE "Orders"."Cust" = "Customers"."Cust" GROUP BY "Customers"."Name")",
    // MS Query.
    R"(SELECT Orders.Category, Count(*), Sum(Orders.Amount) FROM "SA".Orders Orders GROUP BY Orders.Category HAVING (Sum(Orders.Amount)>100))",
    R"(SELECT Customers.Name, Sum(Orders.Amount) FROM "SA".Customers Customers, "SA".Orders Orders WHERE Customers.Cust = Orders.Cust GROUP BY Customers.Name)",
    // SQLAlchemy and pandas.
    R"(SELECT "Orders"."Region", count(*) AS count_1 FROM "SA"."Orders" AS "Orders" GROUP BY "Orders"."Region")",
    R"(SELECT anon_1."Region", anon_1.total FROM (SELECT "Orders"."Region" AS "Region", sum("Orders"."Amount") AS total FROM "SA"."Orders" AS "Orders" GROUP BY "Orders"."Region") AS anon_1 WHERE anon_1.total > 250)",
    R"(SELECT count(*) AS count_1 FROM (SELECT "Orders"."Category" AS "Category", count(DISTINCT "Orders"."Region") AS count_2 FROM "SA"."Orders" AS "Orders" GROUP BY "Orders"."Category") AS anon_1)",
    // Metabase.
    R"(SELECT "SA"."Orders"."Category" AS "Category", count(distinct "SA"."Orders"."Region") AS "count", sum("SA"."Orders"."Amount") AS "sum" FROM "SA"."Orders" GROUP BY "SA"."Orders"."Category" ORDER BY "SA"."Orders"."Category" ASC)",
    R"(SELECT "Customers"."Region" AS "Customers__Region", sum("SA"."Orders"."Amount") AS "sum" FROM "SA"."Orders" LEFT JOIN "SA"."Customers" "Customers" ON "SA"."Orders"."Cust" = "Customers"."Cust" GROUP BY "Customers"."Region" ORDER BY "Customers"."Region" ASC)",
};

// Power BI's and Qlik's shapes.
const std::vector<std::string> kPowerBiQlikGrains = {
    R"(select "_"."Category" as "c1", count(distinct("_"."Region")) as "a0", sum("_"."Amount") as "a1" from "SA"."Orders" "_" group by "_"."Category")",
    R"(select "_"."Region" as "c1", sum("_"."Amount") as "a0" from "SA"."Orders" "_" where "_"."Category" in ('A', 'B') group by "_"."Region")",
    R"(select top 1001 "rows"."Region" as "Region", sum("rows"."Amount") as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" where "_"."Amount" > 60) "rows" group by "Region")",
    R"(select "OTBL"."Region" as "C1", sum("OTBL"."Amount") as "C2" from "SA"."Orders" as "OTBL" inner join "SA"."Customers" as "ITBL" on ("OTBL"."Cust" = "ITBL"."Cust") where "ITBL"."Region" = 'East' group by "OTBL"."Region")",
    R"(select "_"."Region" as "c1", sum("_"."Amount") as "a0" from "SA"."Orders" "_" where "_"."Category" in (select "_"."Category" from "SA"."Orders" "_" group by "_"."Category" having count(1) > 2) group by "_"."Region")",
    R"(select "_"."Region" as "c1", count(1) as "a0" from "SA"."Orders" "_" group by "_"."Region", "_"."Category")",
    R"(select "ITBL"."Region" as "C1", count(1) as "C2" from "SA"."Orders" as "OTBL" inner join "SA"."Customers" as "ITBL" on ("OTBL"."Cust" = "ITBL"."Cust") group by "ITBL"."Region")",
    R"(select "C1" from (select "_"."Category" as "C1" from "SA"."Orders" "_" group by "_"."Category") "ITBL")",
    R"(SELECT "Region", "Category", SUM("Amount") FROM "SA"."Orders" GROUP BY "Region", "Category")",
    R"(SELECT "Region", COUNT(DISTINCT "Category") FROM "SA"."Orders" GROUP BY "Region")",
    R"(SELECT SUM("Amount") FROM "SA"."Orders" GROUP BY "Category" HAVING COUNT(*) > 1)",
};

// Joins two statement lists by taking the left one by value and appending a copy of the right one,
// so neither named list is changed. Order and duplicates are kept: {x, y} + {y, z} gives {x, y, y,
// z}, and a statement listed twice is passed on twice. An empty list on either side simply leaves
// the other. The standard library has no such operator for vectors; this one is found because its
// uses stand in the same unnamed namespace, below it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    // The range comes from b while the growth happens in a, and the two are distinct objects even
    // for list + list, because a is a copy made for the call. If a were a reference, joining a
    // list to itself would insert a vector's own range into itself, which the library does not
    // allow.
    a.insert(a.end(), b.begin(), b.end());
    // A by-value parameter is moved out on return, so a chain such as x + y + z copies x once and
    // then hands the same growing vector from one call to the next, instead of copying the whole
    // prefix at each step.
    return a;
}

// Constants: aggregates grouped by constants alone over no rows give no row,
// as SQL groups them (without the grouping they would give one); a constant
// selected beside columns and aggregates is its value in every row, never a
// row number.
const std::vector<std::string> kConstants = {
    R"(SELECT 'all' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'Nowhere' GROUP BY 1)",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'Nowhere' GROUP BY 'x')",
    R"(SELECT 'all' AS "K", 1 AS "One", MAX("o"."Amount") AS "M" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'Nowhere' GROUP BY 1, 2)",
    R"(SELECT 'all' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'Nowhere' GROUP BY 1 HAVING COUNT(*) = 0)",
    R"(SELECT 'all' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1 HAVING COUNT(*) > 3)",
    R"(SELECT COUNT(*) AS "N" FROM (SELECT 'all' AS "K", COUNT(*) AS "C" FROM "SA"."Orders" "o" WHERE "o"."Cust" > 9 GROUP BY 1) "t")",
    R"(SELECT 1 AS "One", "o"."Region" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100)",
    R"(SELECT '1' AS "S", 1.5 AS "F", "o"."Region", 10 AS "Ten" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 150)",
    R"(SELECT 1 AS "One", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    R"(SELECT "o"."Region", 1 AS "One", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region", 2)",
    // The same grouping in a sub-query, where one row over no rows would
    // make EXISTS true, and on the parser route at once for every tool.
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE EXISTS (SELECT 'x' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Cust" = "c"."Cust" AND "o"."Amount" > 150 GROUP BY 1))",
    R"(SELECT 'all' AS "K", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" WHERE TRIM("o"."Region") = 'Nowhere' GROUP BY 1)",
    R"(SELECT DISTINCT 'all' AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'Nowhere' GROUP BY 1)",
    R"(SELECT DISTINCT 'all' AS "K" FROM "SA"."Orders" "o" WHERE TRIM("o"."Region") <> '' GROUP BY 1)",
    // Grouped by a constant only, a column beside it has no one value for
    // the one group: refused with the reason (never a row per value).
    R"(SELECT 'all' AS "K", "o"."Region" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT 'all' AS "K", "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
};

// Power BI and Qlik number the KSID column where the statement selects it,
// and only there: a 1, '1' or a name beginning with 1 or KSID beside it is a
// value.
const std::vector<std::string> kPowerBiQlikKsid = {
    R"(select "_"."KSID", 1 as "One", "_"."Region" from "SA"."Orders" "_" where "_"."Amount" > 100)",
    R"(select 1 as "C1", "_"."KSID" as "C2", '1' as "C3" from "SA"."Orders" "_" where "_"."Amount" > 100)",
    R"(select "_"."Region" as "KSID_R", "_"."Category" as "1c", ("_"."KSID") as "K" from "SA"."Orders" "_")",
    R"(select "KSID", 1, "Region" from "SA"."Orders" where "Amount" > 100)",
    R"(select 1, "Region" from "SA"."Orders" where "Amount" > 100)",
    R"(select "_"."KSID" as "C1", "_"."Region" as "C2" from (select "KSID", "Region" from "SA"."Orders" where "Amount" > 100) "_")",
    R"(select "C1", "C2" from (select 1 as "C1", "_"."Region" as "C2" from "SA"."Orders" "_" where "_"."Amount" > 100) "ITBL")",
    R"(select 'x' as "C1", count(1) as "C2" from "SA"."Orders" "_" where "_"."Region" = 'Nowhere' group by 1)",
    R"(select sum("_"."Amount") as "a0" from "SA"."Orders" "_" where "_"."Region" = 'Nowhere' group by 'x')",
};

// A family has room for one list of its own, so the two lists for this pair of tools are joined
// here into one: eleven grouped shapes followed by nine about the KSID column. It must stay below
// both of them, since objects of one source file are initialized from top to bottom and an earlier
// place would read vectors not yet constructed. It also has to be a lasting object and not a
// temporary, because the family table keeps its address.
const std::vector<std::string> kPowerBiQlikOwn = kPowerBiQlikGrains + kPowerBiQlikKsid;

// The scenario for the second model, made from the shared one by pairing Amount with sum. Amount
// is the one column treated so, and the split between the lists rests on that: statements that
// test single values of Amount in a CASE were put in the plain-only list. Before adding another
// column here, look for keys built on it in the shared list; Cust, for example, is compared with 2
// in several CASE keys there, and these would then group by an aggregate too.
const std::string kMeasures = withServerSemantics(kSameRowsScenario, {{"Amount", "sum"}});

// Rows that still differ on some route (a mark fails once they agree).
const std::vector<Known> kKnown = {};

// One row of the test table: the tool process to imitate, the flag passed on as it is to
// expectSameRows, and the statements that only this family gets on top of the shared lists. Both
// pointers are borrowed and are dereferenced without a check, so they must be non-null and point
// to objects that live until the last test has run; the namespace-level constants do. Copying a
// Family, as googletest does with its parameters, copies the pointers and not the statement lists.
// The table fills the members by position, so their order matters.
struct Family {
    const ToolProcess* tool;
    bool generic;
    const std::vector<std::string>* own;
};

// The flag and the list go together: the first three entries have true with the generic list, the
// last two false with the joined one. Entries that share a list point to the same vector, so a
// statement added there reaches each of them. Some shapes in the generic list come from tools with
// no entry of their own here; they are sent under the three generic entries instead. A new entry
// needs no further code: it adds one run of each test below.
const Family kFamilies[] = {
    {&kTableauTool, true, &kGenericGrains}, {&kDbeaverTool, true, &kGenericGrains},
    {&kMsQueryTool, true, &kGenericGrains}, {&kPowerBiTool, false, &kPowerBiQlikOwn},
    {&kQlikTool, false, &kPowerBiQlikOwn},
};

// The family by its tool's name in the test's description.
void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.tool->name;
}

// An empty fixture that exists to tie the tests to a Family parameter: its base class supplies
// GetParam, and its name is what links the test bodies to the instantiation at the end. It has no
// set-up and holds no state, so what a run needs comes from the parameter and the constants above,
// and no test here hands anything to another through it.
class GrainSweepEndToEnd : public ::testing::TestWithParam<Family>
{
};

// Runs once for each family. This is the wider of the two sweeps: it adds the five statements that
// look at single values of Amount, which mean something only while each order row keeps its own
// Amount. Take two rows of one category with Amount 120 and 150: COUNT(CASE WHEN Amount > 100 THEN
// 1 END) is 2 over the rows, but 1 if they were first summed to 270.
TEST_P(GrainSweepEndToEnd, ThePlainModelGivesTheRowsTheStatementsMean)
{
    // Binds to the parameter object that googletest holds for the running test, so nothing is
    // copied; the reference is good for the length of the body, which is all it is used for.
    const Family& f = GetParam();
    // The lists are joined from left to right, shared statements first and the family's own last,
    // into a temporary that lives until this call returns. The known-differences list is empty, so
    // no statement is marked as differing. No scenario is named, which leaves the call on its
    // default model. Among the constants, the one with HAVING COUNT(*) = 0 is a sharp check on
    // grouping: if a rewrite dropped the GROUP BY, the aggregate over no rows would give one row
    // with count 0, the HAVING would keep it, and the answer would change from no row to one.
    expectSameRows(*f.tool, kGrains + kConstants + kPlainModelGrains + *f.own, f.generic, kKnown);
}

// The same sweep against the scenario where Amount is a measure, so that a rewrite right for plain
// columns is also tried where the server does the summing. A case can pass in the other test and
// fail here: MAX or MIN of Amount, for instance, needs the separate order rows, and an Amount
// already summed over a region would give that region's total. With rows of 100 and 150 the
// maximum is 150, while the summed value is 250. For such statements the shared lists ask for the
// client's own answer or a refusal with its reason.
TEST_P(GrainSweepEndToEnd, TheMeasureModelGivesTheRowsAsTheServerAggregatesThem)
{
    // The same families serve both models, so a failure under one name in this test but not in the
    // other points to the handling of the measure and not to the tool's own shapes.
    const Family& f = GetParam();
    // The plain-only list is left out on purpose. With Amount summed first, a key such as CASE
    // WHEN Amount > 100 depends on the grain of that sum: rows of 60 and 70 are both small on
    // their own, yet their sum of 130 is big, so no single answer could be expected. A new
    // statement that compares or branches on single Amounts belongs in that list, while one that
    // only aggregates Amount can go in the shared ones and be tried here too. The last argument is
    // what selects the measure scenario in place of the default.
    expectSameRows(*f.tool, kGrains + kConstants + *f.own, f.generic, kKnown, kMeasures);
}

// Without this the two test bodies would be defined but never run with a parameter. Five families
// times two tests give ten cases, named in the pattern Tools/GrainSweepEndToEnd.TestName/ToolName,
// so a filter can pick one tool or one model. ValuesIn takes its own copies of the table's
// entries, in table order.
INSTANTIATE_TEST_SUITE_P(Tools, GrainSweepEndToEnd, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             // Replaces googletest's default suffix, the entry's index, so that
                             // the fourth entry ends in its tool's name and not in 3, and keeps
                             // that name when the table is reordered. Googletest accepts only
                             // letters, digits and underscores here and wants each suffix to be
                             // unique within the suite, so a tool whose name has a space or a
                             // hyphen, or a second entry for the same tool, would stop the program
                             // at registration unless this function is changed to map the name.
                             return std::string(info.param.tool->name);
                         });

} // namespace
