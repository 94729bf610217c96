// The rows a user gets are the rows the statement means. Each statement of
// the table runs through the shipped driver (pyodbc, in a process of the
// tool's name) against a fake BI server that evaluates the logical SQL it
// receives over sample data (SQLite), on every route a statement can take:
// the text route, the parser route, and the parser route after the server
// refused the text route's attempt. The rows must be SQLite's answer to the
// client's own statement on the same data; a route that cannot rewrite a
// statement soundly refuses it with its reason, never sends it with another
// meaning.
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace
{

using namespace samerows;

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
    // An item's alias that is another item's column.
    R"(SELECT "o"."Category" AS "Region", "c"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY 1, 2)",
    R"(SELECT "c"."Region" AS "Region", "o"."Region" AS "R2", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Region", "o"."Region")",
    // A column item's alias that is an unselected column of its table: the
    // client's name groups by the column, an ordinal by the item.
    R"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "Region", "o"."Category")",
    R"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category")",
    // Keys that are expressions, selected or not.
    R"(SELECT CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END)",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END)",
    R"(SELECT CAST("o"."Amount" AS INTEGER) AS "A", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY CAST("o"."Amount" AS INTEGER))",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY CAST("o"."Cust" AS INTEGER))",
    R"(SELECT MAX("o"."Amount") AS "M" FROM "SA"."Orders" "o" GROUP BY UPPER("o"."Region"))",
    // A grain inside a sub-query of a WHERE ... IN.
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE "c"."Cust" IN (SELECT MAX("o"."Cust") FROM "SA"."Orders" "o" GROUP BY "o"."Region"))",
    R"(SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE "c"."Cust" IN (SELECT "o"."Cust" FROM "SA"."Orders" "o" GROUP BY "o"."Cust" HAVING SUM("o"."Amount") > 200))",
    // HAVING over an item's alias.
    R"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING SUM("o"."Amount") > 200)",
    R"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "R" HAVING "S" > 200)",
    R"(SELECT "o"."Region" AS "R", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "R" HAVING "N" > 1 AND "R" <> 'East')",
    // A name in GROUP BY or HAVING that is a column of a table means the
    // column, also where it is an item's alias; one that is no column means
    // the item.
    R"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category", "o"."Region" HAVING "Region" <> 'East')",
    R"(SELECT "o"."Category" AS "Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "o"."Category", "Name")",
    R"(SELECT "o"."Category" AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "K" HAVING "N" > 1)",
    // DISTINCT inside a count, and DISTINCT rows ordered by what they do not show.
    R"(SELECT "o"."Region", COUNT(DISTINCT "o"."Category") AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT COUNT(DISTINCT "o"."Cust") AS "N" FROM "SA"."Orders" "o")",
    R"(SELECT COUNT(DISTINCT "o"."Category") AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
    R"(SELECT DISTINCT "o"."Category" FROM "SA"."Orders" "o" ORDER BY "o"."Category")",
    R"(SELECT DISTINCT "o"."Region", "o"."Category" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 60)",
    R"(SELECT DISTINCT "o"."Region" FROM "SA"."Orders" "o" ORDER BY "o"."Amount")",
    // Counts of rows name their table.
    R"(SELECT COUNT(DISTINCT "o"."KSID") AS "N" FROM "SA"."Orders" "o")",
    R"(SELECT COUNT(*) FROM (SELECT "o"."KSID", "o"."Region" FROM "SA"."Orders" "o") "t")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Customers")",
    R"(SELECT "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING COUNT(*) > 1)",
    R"(SELECT COUNT(DISTINCT "o"."Region") AS "N" FROM "SA"."Orders" "o")",
    // Counts over a join: of its rows, of one side's rows, of one side's values.
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    R"(SELECT COUNT(DISTINCT "o"."KSID") AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    R"(SELECT COUNT(DISTINCT "c"."KSID") AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    R"(SELECT "c"."Region", COUNT(DISTINCT "c"."Name") AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Region")",
    // DISTINCT inside a derived table and over one.
    R"(SELECT "t"."R" FROM (SELECT DISTINCT "o"."Region" AS "R" FROM "SA"."Orders" "o") "t")",
    R"(SELECT DISTINCT "t"."R" FROM (SELECT "o"."Region" AS "R", "o"."Amount" AS "A" FROM "SA"."Orders" "o") "t")",
    R"(SELECT COUNT(*) AS "N" FROM (SELECT DISTINCT "o"."Region" AS "R" FROM "SA"."Orders" "o") "t")",
    R"(SELECT COUNT(*) AS "N" FROM (SELECT DISTINCT "o"."KSID", "o"."Region" FROM "SA"."Orders" "o") "t")",
    // Plain reads, joins and filters.
    R"(SELECT "o"."Order Number", "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Amount" >= 100)",
    R"(SELECT "o"."Amount", "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" = 'East')",
    R"(SELECT "o"."Amount", "c"."Name" FROM "SA"."Orders" "o", "SA"."Customers" "c" WHERE "o"."Cust" = "c"."Cust")",
    R"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" CROSS JOIN "SA"."Customers" "c")",
    // Joins that are not the model's join of the tables (an order to its
    // customer): outer joins keep the rows that match nothing.
    R"(SELECT "o"."Order Number", "c"."Name" FROM "SA"."Orders" "o" LEFT OUTER JOIN "SA"."Customers" "c" ON "o"."Region" = "c"."Region")",
    R"(SELECT "o"."Order Number", "c"."Name" FROM "SA"."Customers" "c" RIGHT OUTER JOIN "SA"."Orders" "o" ON "c"."Region" = "o"."Region")",
    R"(SELECT "o"."Order Number", "c"."Name" FROM "SA"."Orders" "o" FULL OUTER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" AND "o"."Amount" > 150)",
    R"(SELECT "c"."Name", "t"."S" FROM "SA"."Customers" "c" LEFT OUTER JOIN (SELECT "o"."Cust" AS "Cust", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 150 GROUP BY "o"."Cust") "t" ON "c"."Cust" = "t"."Cust")",
    R"(SELECT "o"."Order Number", "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" < "c"."Cust" WHERE "o"."Amount" > 200)",
    R"(SELECT DISTINCT "o"."Region" FROM "SA"."Orders" "o")",
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'East'))",
    R"(SELECT "o"."Amount", (SELECT MAX("c"."Cust") FROM "SA"."Customers" "c") AS "M" FROM "SA"."Orders" "o")",
    // A block that names none of its own table's columns still reads its rows.
    R"(SELECT (SELECT MAX("o"."Amount") FROM "SA"."Orders" "o") AS "M" FROM "SA"."Customers" "x")",
    R"(SELECT "o"."Region" FROM "SA"."Orders" "o" UNION SELECT "c"."Region" FROM "SA"."Customers" "c")",
    R"(SELECT CASE WHEN "o"."Amount" > 100 THEN 'big' ELSE 'small' END AS "K", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    R"(SELECT "o"."Region", "o"."Amount", SUM("o"."Amount") OVER (PARTITION BY "o"."Region") AS "T" FROM "SA"."Orders" "o")",
    // Stars: the columns of each table, its KSID as the driver defines it.
    R"(SELECT * FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100)",
    R"(SELECT * FROM "SA"."Customers" WHERE "Region" = 'East')",
    R"(SELECT * FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" WHERE "c"."Region" = 'East')",
    R"(SELECT "c".*, "o"."Amount" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
    R"(SELECT * FROM (SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region") "t")",
    R"(SELECT TOP 3 * FROM "SA"."Orders" WHERE "Amount" > 50 ORDER BY "Amount" DESC)",
    // ORDER BY reads a name as a select item's alias first, also where a
    // column of the table bears it (GROUP BY reads the column first); an
    // ordinal numbers the items; a column the list does not show orders too.
    R"(SELECT UPPER("o"."Category") AS "Region", "o"."Order Number" FROM "SA"."Orders" "o" ORDER BY "Region", "o"."Order Number")",
    R"(SELECT UPPER("Category") AS "Region", "Order Number" FROM "SA"."Orders" ORDER BY "Region" DESC, "Order Number")",
    R"(SELECT "o"."Category" AS "Region", "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "Region" DESC, "o"."Amount")",
    R"(SELECT UPPER("o"."Category") AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY UPPER("o"."Category") ORDER BY "Region")",
    R"(SELECT UPPER("o"."Category") AS "Region", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY UPPER("o"."Category") ORDER BY 2 DESC, 1)",
    R"(SELECT UPPER("o"."Category") AS "Region", "o"."Order Number" FROM "SA"."Orders" "o" ORDER BY 1 DESC, 2 LIMIT 4)",
    R"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" ORDER BY "S" DESC, "R")",
    R"(SELECT "o"."Order Number" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 80 ORDER BY "o"."Amount" DESC)",
    R"(SELECT "Order Number" FROM "SA"."Orders" ORDER BY "Amount")",
    R"(SELECT "o"."Category" AS "Name", "c"."Name" AS "C", "o"."Order Number" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" ORDER BY "Name", "o"."Order Number")",
    R"(SELECT "c"."Name" AS "Region", "o"."Order Number" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" ORDER BY "Region" DESC, "o"."Order Number")",
    R"(SELECT "t"."U" AS "Region", "t"."N" FROM (SELECT UPPER("o"."Category") AS "U", "o"."Order Number" AS "N" FROM "SA"."Orders" "o") "t" ORDER BY "Region", "t"."N")",
    // ... also where an earlier item is that column.
    R"(SELECT "Region" AS "R2", UPPER("Category") AS "Region", "Order Number" FROM "SA"."Orders" ORDER BY "Region", "Order Number")",
    R"(SELECT "o"."Region" AS "R2", UPPER("o"."Category") AS "Region", "o"."Order Number" FROM "SA"."Orders" "o" ORDER BY "Region" DESC, 3)",
    R"(SELECT "Region", "Category" AS "Region2", "Order Number" FROM "SA"."Orders" ORDER BY "Region2", "Region", "Order Number")",
    // ... in a derived table whose limit the order decides.
    R"(SELECT "t"."R", "t"."N" FROM (SELECT "Region" AS "R", UPPER("Category") AS "Region", "Order Number" AS "N" FROM "SA"."Orders" ORDER BY "Region" DESC, "Order Number" LIMIT 4) "t")",
    R"(SELECT "t"."R" FROM (SELECT "o"."Region" AS "R", UPPER("o"."Category") AS "Region" FROM "SA"."Orders" "o" ORDER BY "Region", "o"."Order Number" DESC LIMIT 3) "t")",
    // A computed item grouped over a derived table: by its alias where the
    // derived table has no column of that name, by its expression where it has.
    R"(SELECT UPPER("t"."Category") AS "K", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "Category", "o"."Region" AS "Region" FROM "SA"."Orders" "o") "t" GROUP BY UPPER("t"."Category"))",
    R"(SELECT UPPER("t"."Category") AS "Region", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "Category", "o"."Region" AS "Region" FROM "SA"."Orders" "o") "t" GROUP BY 1)",
    R"(SELECT "t"."Category" AS "K", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "Category" FROM "SA"."Orders" "o") "t" GROUP BY "K" HAVING "N" > 1)",
    R"(SELECT MAX("t"."Category") AS "Region", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "Category", "o"."Region" FROM "SA"."Orders" "o") "t" GROUP BY "Region")",
    // Limits in their blocks.
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC LIMIT 3)",
    R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" LIMIT 3 OFFSET 2)",
    R"(SELECT "t"."Amount" FROM (SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC LIMIT 3) "t")",
    // A set operation is one block: its ORDER BY and its limit are the
    // whole's, after its last branch.
    R"(SELECT "Amount" FROM "SA"."Orders" UNION ALL SELECT "Cust" FROM "SA"."Customers" ORDER BY 1 DESC FETCH FIRST 2 ROWS ONLY)",
    R"(SELECT "Cust" FROM "SA"."Orders" UNION SELECT "Order Number" FROM "SA"."Orders" ORDER BY 1 DESC LIMIT 3)",
    R"(SELECT "Amount" FROM "SA"."Orders" WHERE "Amount" > 100 UNION ALL SELECT "Cust" FROM "SA"."Customers" ORDER BY 1)",
    R"(SELECT "Amount" FROM "SA"."Orders" UNION SELECT "Cust" FROM "SA"."Customers" ORDER BY 1 OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY)",
    // Derived tables under bare and quoted aliases, beside tables, their
    // columns read qualified and bare.
    R"(SELECT t."Order Number" FROM (SELECT "Order Number", "Amount" FROM "SA"."Orders" WHERE "Amount" > 100) t)",
    R"(SELECT u."Cust" FROM (SELECT "Cust" FROM "SA"."Orders" UNION SELECT "Cust" FROM "SA"."Customers") u)",
    R"(SELECT c."Name", t."Amount" FROM "SA"."Customers" c INNER JOIN (SELECT "Cust", "Amount" FROM "SA"."Orders") t ON c."Cust" = t."Cust")",
    R"(select "t"."Region", "Name" from (select "Region", "Cust" from "SA"."Orders" where "Amount" > 100) "t" inner join "SA"."Customers" "c" on "t"."Cust" = "c"."Cust" where "Name" <> 'Bob')",
    // An ORDER BY naming an item's alias beside a column the list does not show.
    R"(SELECT "Cust" AS "k" FROM "SA"."Orders" ORDER BY "k" DESC, "Order Number" LIMIT 3)",
};

// The generic tools' own spellings.
const std::vector<std::string> kGeneric = {
    R"(SELECT TOP 4 "o"."Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount")",
    R"(SELECT {fn UCASE("o"."Region")} AS "R" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100)",
    R"(SELECT Orders.Region, Sum(Orders.Amount) FROM "SA".Orders Orders GROUP BY Orders.Region)",
    R"(SELECT "c"."Name", "o"."Amount" FROM "SA"."Customers" "c" LEFT OUTER JOIN "SA"."Orders" "o" ON "c"."Cust" = "o"."Cust")",
    R"(SELECT SUBSTRING("o"."Region" FROM 1 FOR 2) AS "P", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY SUBSTRING("o"."Region" FROM 1 FOR 2))",
    // DISTINCT rows the KSID tells apart.
    R"(SELECT DISTINCT "o"."KSID", "o"."Region" FROM "SA"."Orders" "o" WHERE "o"."Amount" > 100)",
    // A computed item whose alias is an unselected column of its table.
    R"(SELECT {fn UCASE("o"."Category")} AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY {fn UCASE("o"."Category")})",
    R"(SELECT {fn UCASE("o"."Category")} AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
    // ... whose alias is no column: grouped and filtered by its alias.
    R"(SELECT {fn UCASE("o"."Category")} AS "U", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "U" HAVING "S" > 100)",
    // ... over a derived table, whose columns the catalog does not tell.
    R"(SELECT {fn UCASE("t"."Category")} AS "Region", COUNT(*) AS "N" FROM (SELECT "o"."Category" AS "Category", "o"."Region" AS "Region" FROM "SA"."Orders" "o") "t" GROUP BY {fn UCASE("t"."Category")})",
};

// Power BI's and Qlik's spellings.
const std::vector<std::string> kPowerBiQlik = {
    R"(select "$Table"."Region" as "Region", "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table")",
    R"(select "_"."Region" as "c1", sum("_"."Amount") as "a0" from "SA"."Orders" "_" group by "_"."Region")",
    R"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")",
    R"(select {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")",
    R"(select {fn convert(count(1), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")",
    R"(select cast(null as varchar(10)) as "C1", count(1) as "C2" from "SA"."Orders" "_")",
    R"(select "_"."Region" as "C1", count(1) as "C2" from "SA"."Orders" "_" group by "_"."Region")",
    R"(select {fn convert(count(distinct("_"."Region")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")",
    R"(select count(distinct("_"."Category")) as "a0" from "SA"."Orders" "_" where "_"."Amount" > 60)",
    // DISTINCT under Power BI's wrappers, and a distinct count in a wrapper.
    R"(select "C1" from (select distinct "_"."Region" as "C1" from "SA"."Orders" "_") "ITBL")",
    R"(select distinct "C1" from (select "_"."Region" as "C1", "_"."Amount" as "C2" from "SA"."Orders" "_") "ITBL")",
    R"(select "C1", "C2" from (select distinct "_"."Region" as "C1", "_"."Category" as "C2" from (select "Region", "Category" from "SA"."Orders" as "$Table" where "Amount" > 60) as "_") "ITBL")",
    R"(select "C1" from (select count(distinct("_"."Region")) as "C1" from "SA"."Orders" "_") "ITBL")",
    R"(select "C1" from (select count(distinct("_"."KSID")) as "C1" from "SA"."Orders" "_") "ITBL")",
    R"(select count(1) as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_") "_")",
    R"(select "rows"."Region" as "Region", sum("rows"."Amount") as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" where "_"."Category" = 'A') "rows" group by "Region")",
    R"(select top 3 "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" order by "_"."Amount" desc)",
    // Ordered by an alias that is also a column of the table, under a wrapper.
    R"(select top 4 "_"."Region" as "C1", upper("_"."Category") as "Region", "_"."Amount" as "C3" from "SA"."Orders" "_" order by "Region", "C3" desc)",
    R"(select "C1", "C2" from (select "_"."Region" as "C1", upper("_"."Category") as "C2" from "SA"."Orders" "_") "ITBL" order by "C2", "C1")",
    R"(SELECT "Customers"."Region", "Orders"."Region", COUNT(*) FROM "SA"."Orders" "Orders" JOIN "SA"."Customers" "Customers" ON "Orders"."Cust" = "Customers"."Cust" GROUP BY 1, 2)",
    // An outer level that filters or groups by what its wrapper shows.
    R"(select "C1", "C2" from (select "_"."Region" as "C1", "_"."Category" as "C2" from "SA"."Orders" "_") "ITBL" where "C2" <> 'A')",
    R"(select "_"."C1" as "C1" from (select "_"."Region" as "C1" from "SA"."Orders" "_" where "_"."Amount" > 60) "_" where "_"."C1" <> 'East')",
    R"(select "Region", count(1) as "N" from (select "_"."Category" as "Region", "_"."Region" as "R" from "SA"."Orders" "_") "ITBL" where "Region" <> 'B' group by "Region")",
    R"(select "C1", count(1) as "N" from (select "C1" from (select "Category" as "C1" from "SA"."Orders") "_") "ITBL" where "C1" <> 'A' group by "C1")",
    // Bare names over joined tables with aliases: each its own table's.
    R"(select "o"."Region", "c"."Name" from "SA"."Orders" "o" join "SA"."Customers" "c" on "o"."Cust" = "c"."Cust" where "Name" <> 'Ann' and "Amount" > 60)",
    // Rows with their KSID: the driver numbers them; DISTINCT folds none.
    R"(select "o"."KSID", "o"."Region" from "SA"."Orders" "o" where "o"."Amount" > 100)",
    R"(select distinct "o"."KSID", "o"."Region" from "SA"."Orders" "o" where "o"."Amount" > 100)",
    R"(select "KSID", "Region", "Amount" from "SA"."Orders" order by "Amount")",
    // Towers whose every level's clauses must reach the rows: flattened only
    // where each is carried, else kept nested.
    R"(select "C1", "C2" from (select "C1", "C2" from (select "Region" as "C1", sum("Amount") as "C2" from "SA"."Orders" group by "Region" having sum("Amount") > 300) "ITBL") "OTBL")",
    R"(select "C1", "C2" from (select "C1", "C2" from (select "Region" as "C1", sum("Amount") as "C2" from "SA"."Orders" where "Amount" > 60 group by "Region" having sum("Amount") > 200) "ITBL") "OTBL")",
    R"(select "C1", "C2" from (select "C1", "C2" from (select "C1", "C2" from (select "Region" as "C1", sum("Amount") as "C2" from "SA"."Orders" group by "Region" having sum("Amount") > 300) "ITBL") "_") "OTBL")",
    R"(select "C1" from (select "C1" from (select distinct "Region" as "C1" from "SA"."Orders") "ITBL") "OTBL")",
    R"(select "C1", "C2" from (select distinct "C1", "C2" from (select "Category" as "C1", "Region" as "C2", "Amount" as "C3" from "SA"."Orders") "ITBL") "OTBL")",
};

// Statements of tools the tables above lack, as each writes them.
const std::vector<std::string> kMoreTools = {
    // SQLAlchemy and pandas' read_sql.
    R"(SELECT "Orders"."Region", "Orders"."Amount" FROM "SA"."Orders" AS "Orders" WHERE "Orders"."Category" = 'A')",
    R"(SELECT count(*) AS count_1 FROM (SELECT "Orders"."Region" AS "Region" FROM "SA"."Orders" AS "Orders") AS anon_1)",
    // Metabase.
    R"(SELECT "SA"."Orders"."Region" AS "Region", sum("SA"."Orders"."Amount") AS "sum" FROM "SA"."Orders" GROUP BY "SA"."Orders"."Region" ORDER BY "SA"."Orders"."Region" ASC)",
    R"(SELECT "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Category" AS "Category" FROM "SA"."Orders" LIMIT 2000)",
    R"(SELECT count(*) AS "count" FROM "SA"."Orders")",
    // LibreOffice Base.
    R"(SELECT "Region", "Amount" FROM "SA"."Orders" "Orders" WHERE ( "Amount" > 100 ))",
    R"(SELECT "Region", SUM( "Amount" ) AS "Sum" FROM "SA"."Orders" GROUP BY "Region")",
    // DBeaver's data preview.
    R"(SELECT "Region", "Amount" FROM "SA"."Orders" ORDER BY "Amount" DESC LIMIT 3)",
    R"(SELECT o."Region", o."Category" FROM "SA"."Orders" o ORDER BY o."Region" LIMIT 200)",
    // Excel's MS Query, its escapes.
    R"(SELECT Orders.Region, Orders.Amount FROM "SA".Orders Orders WHERE ({fn UCASE(Orders.Region)} = 'EAST'))",
    R"(SELECT {fn LCASE(Orders.Category)}, Sum(Orders.Amount) FROM "SA".Orders Orders GROUP BY {fn LCASE(Orders.Category)})",
    R"(SELECT Orders.Region, Orders.Amount FROM "SA".Orders Orders ORDER BY Orders.Amount DESC)",
    // ... a computed item grouped by its ordinal, an alias that is no column
    // and one that is, over MS Query's unquoted table.
    R"(SELECT {fn UCASE(Orders.Category)} AS Cat, Sum(Orders.Amount) AS Total FROM "SA".Orders Orders GROUP BY 1 ORDER BY 2 DESC)",
    R"(SELECT {fn UCASE(Orders.Category)} AS Region, Count(*) AS N FROM "SA".Orders Orders GROUP BY 1 ORDER BY 1)",
    R"(SELECT Max(Orders.Category) AS Region, Count(*) AS N FROM "SA".Orders Orders GROUP BY Region)",
    R"(SELECT Orders.Category AS K, Count(*) AS N FROM "SA".Orders Orders GROUP BY K HAVING N > 1)",
};

// Statements whose rows still differ on some route, each with the routes
// and why (a mark fails once the rows agree).
const std::vector<Known> kKnown = {};

// Groupings by an expression of a measure: the server sums the measure
// first, so the client's statement groups by an aggregate and has no
// answer of its own (judged on the plain model only).
bool groupsByAMeasure(const std::string& statement)
{
    return statement.find(R"(GROUP BY CASE WHEN "o"."Amount")") != std::string::npos ||
           statement.find(R"(GROUP BY CAST("o"."Amount")") != std::string::npos;
}

std::vector<std::string> withoutMeasureGroupings(std::vector<std::string> statements)
{
    statements.erase(std::remove_if(statements.begin(), statements.end(), groupsByAMeasure), statements.end());
    return statements;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SameRowsEndToEnd, GenericToolsGetTheRowsTheirStatementsMean)
{
    expectSameRows(kTableauTool, kCommon + kGeneric, true, kKnown);
}

TEST(SameRowsEndToEnd, MsQueryGetsTheRowsItsStatementsMean)
{
    expectSameRows(kMsQueryTool, kCommon + kGeneric + kMoreTools, true, kKnown);
}

TEST(SameRowsEndToEnd, PowerBiGetsTheRowsItsStatementsMean)
{
    expectSameRows(kPowerBiTool, kCommon + kPowerBiQlik, false, kKnown);
}

TEST(SameRowsEndToEnd, QlikGetsTheRowsItsStatementsMean)
{
    expectSameRows(kQlikTool, kCommon + kPowerBiQlik, false, kKnown);
}

// The scenario with a table "SA"."Many" of rows N = 1 ... rows, in the
// opposite order.
std::string withManyRows(int rows)
{
    std::string table =
        R"({"name": "Many", "description": "", "columns": [{"name": "N", "type": "integer"}], "rows": [)";
    for (int n = rows; n >= 1; --n)
        table += "[" + std::to_string(n) + "]" + (n > 1 ? ", " : "");
    table += "]}, ";
    std::string scenario = kSameRowsScenario;
    const std::string tables = R"("tables": [)";
    scenario.insert(scenario.find(tables) + tables.size(), table);
    return scenario;
}

// A result of more rows than a page: Power BI's and Qlik's KSID cells
// number the rows of the whole result, page after page (the judge checks
// 1 ... n in the order the rows came).
TEST(SameRowsEndToEnd, PowerBiAndQlikNumberTheRowsOfEveryPage)
{
    const std::vector<std::string> statements = {
        R"(select "m"."KSID", "m"."N" from "SA"."Many" "m" order by "m"."N")",
        R"(select distinct "m"."KSID", "m"."N" from "SA"."Many" "m" where "m"."N" > 20 order by "m"."N" desc)",
        R"(select "KSID", "N" from "SA"."Many")",
    };
    for (const ToolProcess& tool : {kPowerBiTool, kQlikTool})
        expectSameRows(tool, statements, false, {}, withManyRows(250), "MaxRowsFetched=100\n");
}

} // namespace

// The same statements over a model whose Amount is a measure (summed where
// it is named bare) with the server's reading of attribute-only requests:
// a rewrite that drops or adds a GROUP BY, a DISTINCT or an item gives
// other rows here.
namespace
{

using namespace samerows;

const std::string kMeasures = withServerSemantics(kSameRowsScenario, {{"Amount", "sum"}});

const std::vector<Known>& kMeasureKnown = kKnown;

TEST(SameRowsEndToEnd, GenericToolsGetTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    expectSameRows(kTableauTool, withoutMeasureGroupings(kCommon + kGeneric + kMoreTools), true, kMeasureKnown,
                   kMeasures);
}

TEST(SameRowsEndToEnd, MsQueryGetsTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    expectSameRows(kMsQueryTool, withoutMeasureGroupings(kCommon + kGeneric + kMoreTools), true, kMeasureKnown,
                   kMeasures);
}

TEST(SameRowsEndToEnd, PowerBiGetsTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    expectSameRows(kPowerBiTool, withoutMeasureGroupings(kCommon + kPowerBiQlik), false, kMeasureKnown, kMeasures);
}

TEST(SameRowsEndToEnd, QlikGetsTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    expectSameRows(kQlikTool, withoutMeasureGroupings(kCommon + kPowerBiQlik), false, kMeasureKnown, kMeasures);
}

} // namespace
