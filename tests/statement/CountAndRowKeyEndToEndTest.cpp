// Counts beside derived tables and the driver's own KSID row key, through
// the shipped driver against the evaluating fake, under a plain tool's,
// Power BI's and Qlik's process names, on every route: the statements of
// each table are answered (never refused), with SQLite's rows for the
// client's own statement; the refused ones are refused by the driver with
// their reason, the same on every route.
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace samerows;

// A derived table that only filters (joined on a column unique in it: its
// one GROUP BY key, or SELECT DISTINCT of it) beside a count of the table's
// rows. The orders of customers 2 and 5 (the two largest totals) travel by
// Ground three times and by Air once: a read of the combinations of the
// named columns would count Ground twice.
const std::vector<std::string> kFilteringDerivedTables = {
    // Tableau's Top N filter with a count.
    R"(SELECT "Orders"."Ship Mode" AS "Ship Mode", COUNT("Orders"."Order Number") AS "cnt:Order Number:ok" FROM "SA"."Orders" "Orders" INNER JOIN (SELECT "Orders"."Cust" AS "Cust", SUM("Orders"."Amount") AS "$__alias__0" FROM "SA"."Orders" "Orders" GROUP BY 1 ORDER BY 2 DESC LIMIT 2) "t0" ON ("Orders"."Cust" = "t0"."Cust") GROUP BY 1)",
    R"(SELECT "Orders"."Ship Mode" AS "Ship Mode", COUNT(*) AS "N" FROM "SA"."Orders" "Orders" INNER JOIN (SELECT "Orders"."Cust" AS "Cust", SUM("Orders"."Amount") AS "$__alias__0" FROM "SA"."Orders" "Orders" GROUP BY 1 ORDER BY 2 DESC LIMIT 2) "t0" ON ("Orders"."Cust" = "t0"."Cust") GROUP BY 1)",
    // The key by expression, DISTINCT, a HAVING that counts.
    R"(SELECT "o"."Ship Mode", COUNT(1) AS "N" FROM "SA"."Orders" "o" JOIN (SELECT "c"."Cust" AS "K" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'East' GROUP BY "c"."Cust") "t" ON "o"."Cust" = "t"."K" GROUP BY "o"."Ship Mode")",
    R"(SELECT "o"."Ship Mode", COUNT(*) AS "N" FROM "SA"."Orders" "o" INNER JOIN (SELECT DISTINCT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'East') "t" ON "o"."Cust" = "t"."Cust" GROUP BY "o"."Ship Mode")",
    R"(SELECT "o"."Ship Mode" FROM "SA"."Orders" "o" JOIN (SELECT "p"."Cust" AS "Cust" FROM "SA"."Orders" "p" GROUP BY "p"."Cust" HAVING SUM("p"."Amount") > 200) "t" ON "o"."Cust" = "t"."Cust" GROUP BY "o"."Ship Mode" HAVING COUNT(*) > 1)",
};

// Statements with no sound form: refused by the driver with the reason.
const std::vector<std::string> kRefusedCounts = {
    // The derived table's column is not known to be unique in it.
    R"(SELECT "o"."Ship Mode", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN (SELECT "c"."Cust" AS "Cust" FROM "SA"."Customers" "c" WHERE "c"."Region" = 'East') "t" ON "o"."Cust" = "t"."Cust" GROUP BY "o"."Ship Mode")",
};

// The driver's own KSID: a count of it counts the rows; an order by it is
// the order the rows come in (the driver numbers them so).
const std::vector<std::string> kRowKeysAndCounts = {
    R"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")",
    R"(select count("KSID") as "n" from "SA"."Orders" where "Amount" > 100)",
    R"(select "Region", "Amount" from "SA"."Orders" order by "KSID")",
    R"(select "o"."Region", "o"."Amount" from "SA"."Orders" "o" where "o"."Amount" > 100 order by "o"."KSID" desc, "o"."Amount")",
};

// Values of KSID other than its count: the driver gives the numbers (or, to
// a plain client, nothing), the server has none to aggregate.
const std::vector<std::string> kRowKeyValues = {
    R"(select max("KSID") from "SA"."Orders")",
    R"(select "o"."Region", min("o"."KSID") as "m" from "SA"."Orders" "o" group by "o"."Region")",
};

void expectAnswered(const ToolProcess& tool, const std::vector<std::string>& statements, bool generic)
{
    const auto runs = expectSameRows(tool, statements, generic);
    for (size_t r = 0; r < runs.size(); ++r)
        for (size_t i = 0; i < runs[r].size() && i < statements.size(); ++i)
            EXPECT_EQ("", runs[r][i].error)
                << tool.name << ", " << kRoutes[r].name << ": " << statements[i] << runs[r][i].sentList();
}

void expectRefused(const ToolProcess& tool, const std::vector<std::string>& statements, bool generic,
                   const std::string& reason)
{
    const auto runs = expectSameRows(tool, statements, generic);
    for (size_t r = 0; r < runs.size(); ++r)
        for (size_t i = 0; i < runs[r].size() && i < statements.size(); ++i)
            EXPECT_NE(std::string::npos, runs[r][i].error.find(reason))
                << tool.name << ", " << kRoutes[r].name << ": " << statements[i] << "\n  " << runs[r][i].error
                << runs[r][i].sentList();
}

struct Family {
    const ToolProcess* tool;
    bool generic;
};

const Family kFamilies[] = {{&kTableauTool, true}, {&kPowerBiTool, false}, {&kQlikTool, false}};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.tool->name;
}

class CountAndRowKeyEndToEnd : public ::testing::TestWithParam<Family>
{
};

TEST_P(CountAndRowKeyEndToEnd, ACountBesideADerivedTableThatOnlyFiltersIsAnswered)
{
    expectAnswered(*GetParam().tool, kFilteringDerivedTables, GetParam().generic);
}

TEST_P(CountAndRowKeyEndToEnd, ACountWithNoSoundFormIsRefusedWithTheReason)
{
    expectRefused(*GetParam().tool, kRefusedCounts, GetParam().generic, "counts the rows");
}

TEST_P(CountAndRowKeyEndToEnd, TheRowKeyAndCountsOfRowsAreAnsweredOnEveryRoute)
{
    expectAnswered(*GetParam().tool, kRowKeysAndCounts, GetParam().generic);
}

TEST_P(CountAndRowKeyEndToEnd, AValueOfTheRowKeyIsRefusedWithTheReasonOnEveryRoute)
{
    expectRefused(*GetParam().tool, kRowKeyValues, GetParam().generic, "KSID");
}

// A count of rows that names no column of its one table (a distinct count
// of KSID is one once the KSID is read as the row count) reads the table by
// its columns on every route, as the server resolves no FROM of a table
// under an alias by itself.
TEST_P(CountAndRowKeyEndToEnd, ACountOfRowsReadsItsTableByItsColumns)
{
    const std::vector<std::string> statements = {kRowKeysAndCounts[0]};
    const auto runs = expectSameRows(*GetParam().tool, statements, GetParam().generic);
    for (size_t r = 0; r < runs.size(); ++r)
        for (const StatementRun& run : runs[r])
            for (const std::string& sql : run.sent)
                EXPECT_EQ(std::string::npos, sql.find(R"("Orders" "_")")) << kRoutes[r].name << run.sentList();
}

INSTANTIATE_TEST_SUITE_P(Tools, CountAndRowKeyEndToEnd, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) {
                             return std::string(info.param.tool->name);
                         });

} // namespace
