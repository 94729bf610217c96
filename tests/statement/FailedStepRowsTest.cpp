// A rewrite step that fails part way, for every step of every route: the
// client gets the rows its statement means or an error naming the step,
// never other rows. Each step is made to fail on demand
// (rewrite::ArmedStepFailure, as the regular-expression library fails when a
// match grows too complex) while statements it rewrites go through the route
// in this process; the text the route would send is run by the fake server's
// evaluator over the sample data, and its rows are compared with SQLite's
// answer to the client's own statement.
#include "CatalogLookup.h"
#include "FamilyRewrite.h"
#include "SameRows.h"
#include "core/TextHelpers.h"
#include "ksobiee/RequestKind.h"
#include "statement/rules/RewriteSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using familyroute::kPowerBI;
using familyroute::kQlik;
using familyroute::kTableau;

// The grouping, counting, limiting and joining shapes of the generic tools.
const std::vector<std::string> kGenericStatements = {
    R"(SELECT "Orders"."Region" AS "Region", SUM("Orders"."Amount") AS "S" FROM "SA"."Orders" "Orders" GROUP BY 1)",
    R"(SELECT COUNT(*) FROM (SELECT o."Region", sum(o."Amount") FROM "SA"."Orders" o GROUP BY o."Region", o."Category") dbvrcnt)",
    R"(SELECT "c"."Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Name")",
    R"(SELECT TOP 3 "o"."Order Number" FROM "SA"."Orders" "o" ORDER BY "o"."Order Number")",
    R"(SELECT "o"."Order Number" FROM "SA"."Orders" "o" ORDER BY "o"."Order Number" DESC LIMIT 2)",
    R"(SELECT "o"."Category", COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE TRIM("o"."Category") <> '' GROUP BY "o"."Category")",
};

// Power BI's and Qlik's shapes: nested levels, counts of rows, KSID.
const std::vector<std::string> kPowerBiStatements = {
    R"(select "_"."Category" as "c1", count(distinct("_"."Region")) as "a0", sum("_"."Amount") as "a1" from "SA"."Orders" "_" group by "_"."Category")",
    R"(select top 1001 "rows"."Region" as "Region", sum("rows"."Amount") as "a0" from (select "_"."Region" as "Region", "_"."Amount" as "Amount" from "SA"."Orders" "_" where "_"."Amount" > 60) "rows" group by "Region")",
    R"(select "_"."Region" as "c1", count(1) as "a0" from "SA"."Orders" "_" group by "_"."Region", "_"."Category")",
    R"(select "C1" from (select "_"."Category" as "C1" from "SA"."Orders" "_" group by "_"."Category") "ITBL")",
    R"(select "Region" as "C1" from ( select "Region", "Amount" from "SA"."Orders" as "$Table" where "Amount" > 100 ) as "_")",
    R"(SELECT "Region", "Category", SUM("Amount") FROM "SA"."Orders" GROUP BY 1, 2)",
    R"(select "_"."Region" as "c1", count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_" where "_"."Region" = 'East' group by "_"."Region")",
    R"(select "C1", "C2" from (select "_"."Region" as "C1", "_"."Amount" as "C2" from "SA"."Orders" "_") "_" where "C1" <> 'East')",
    R"(select "Region" from (select "Region" from (select "Region" from "SA"."Orders") "_") "_" where "Region" <> 'East')",
};

struct RouteSteps {
    const char* name;
    int family;
    bool parser;
    const std::vector<std::string>* statements;
    // The steps of the route that these statements reach.
    std::vector<const wchar_t*> steps;
};

const RouteSteps kRoutes[] = {
    {"generic text route",
     kTableau,
     false,
     &kGenericStatements,
     {L"ProcessQuery", L"ModifySqlQuery", L"UpdateGroupByInfo", L"ModifySubjectAreaQuery"}},
    {"generic parser route",
     kTableau,
     true,
     &kGenericStatements,
     {L"ProcessQueryUsingParser", L"ModifySqlQueryUsingParser", L"ModifyGroupByUsingParser",
      L"ModifyGroupByUsingParser.aliases", L"UpdateGroupByInfoUsingParser", L"replaceKsidReferences",
      L"removeKsidJoinConditions", L"ModifySubjectAreaQuery"}},
    {"Power BI text route",
     kPowerBI,
     false,
     &kPowerBiStatements,
     {L"CKSQuorvaneStmt_PBI::ProcessQuery", L"CKSQuorvaneStmt_PBI::modifyQueryWithOutParser", L"ModifySqlQuery_PowerBI",
      L"modifyQueryforCount", L"replaceCountColumn", L"countRowsOfTableColumns", L"UpdateGroupByInfo",
      L"ModifySubjectAreaQuery"}},
    {"Power BI parser route",
     kPowerBI,
     true,
     &kPowerBiStatements,
     {L"ProcessQueryUsingParser", L"modifyCountColumnUsingParser", L"modifyWhereColumnsUsingMetadata",
      L"countRowsOfTableColumns", L"ModifySubjectAreaQuery", L"ModifyGroupByUsingParser",
      L"UpdateGroupByInfoUsingParser", L"replaceKsidReferences", L"removeKsidJoinConditions"}},
    {"Qlik text route",
     kQlik,
     false,
     &kPowerBiStatements,
     {L"CKSQuorvaneStmt_PBI::ProcessQuery", L"ModifySqlQuery_PowerBI", L"modifyQueryforCount",
      L"countRowsOfTableColumns", L"ModifySubjectAreaQuery"}},
    {"Qlik parser route",
     kQlik,
     true,
     &kPowerBiStatements,
     {L"ProcessQueryUsingParser", L"modifyCountColumnUsingParser", L"modifyWhereColumnsUsingMetadata",
      L"ModifySubjectAreaQuery", L"replaceKsidReferences"}},
};

void PrintTo(const RouteSteps& route, std::ostream* out)
{
    *out << route.name;
}

rewritecheck::Catalog catalogOf(const fakebi::Scenario& data)
{
    rewritecheck::Catalog catalog;
    for (const auto& area : data.subjectAreas)
        for (const auto& table : area.tables) {
            std::vector<std::wstring>& columns = catalog[utf8ToWide(area.name)][utf8ToWide(table.name)];
            for (const auto& column : table.columns)
                columns.push_back(utf8ToWide(column.name));
        }
    return catalog;
}

// What the client gets of a route's rewrite: the refusal's message, or the
// rows the server gives for the text sent (capped at the statement's row
// limit; none for a request of the columns only), without the row-key
// columns whose cells are the driver's.
struct Got {
    bool refused = false;
    std::string message;
    std::string sent;
    std::vector<std::string> rows;
    std::string serverError;
};

Got run(const RouteSteps& route, const std::string& sql, CatalogLookup& lookup, const fakebi::SqlEvaluator& server)
{
    Got got;
    const familyroute::Rewritten r = familyroute::rewrite(route.family, route.parser, utf8ToWide(sql), &lookup);
    if (r.rc < 0 && !r.options.ignored) {
        got.refused = true;
        got.message = wideToUtf8(r.message);
        return got;
    }
    got.sent = wideToUtf8(r.text);
    fakebi::Evaluation e = server.evaluate(got.sent);
    if (!e.error.empty()) {
        got.serverError = e.error;
        return got;
    }
    std::vector<bool> drop(e.columns.size());
    for (size_t c = 0; c < e.columns.size(); ++c) {
        // Power BI's and Qlik's row keys are the columns the driver numbers.
        const auto& numbered = r.options.ksidNumberedPlaces;
        drop[c] = route.family == kTableau
                      ? e.columns[c].name == "KSID"
                      : std::find(numbered.begin(), numbered.end(), static_cast<uint32_t>(c)) != numbered.end();
        if (e.columns[c].type == "double" || e.columns[c].type == "integer")
            for (auto& row : e.rows)
                if (row[c])
                    row[c] = fakebi::comparableNumber(std::stod(*row[c]));
    }
    if (r.kind == REQUEST_SCHEMA)
        e.rows.clear();
    if (r.maxRows > 0 && e.rows.size() > r.maxRows)
        e.rows.resize(r.maxRows);
    got.rows = samerows::lines(samerows::withoutColumns(e.rows, drop));
    return got;
}

class FailedStepRows : public ::testing::TestWithParam<RouteSteps>
{
};

// Every step of the route made to fail in turn: each statement the step
// rewrites is refused naming the step, or gives the rows it means.
TEST_P(FailedStepRows, AStepThatFailsGivesTheRowsMeantOrAnErrorNamingIt)
{
    const RouteSteps& route = GetParam();
    const fakebi::Scenario data = fakebi::Scenario::fromJson(samerows::kSameRowsScenario);
    const fakebi::SqlEvaluator reference(data, fakebi::SqlEvaluator::Dialect::Client);
    const fakebi::SqlEvaluator server(data, fakebi::SqlEvaluator::Dialect::Server);
    const rewritecheck::Catalog catalog = catalogOf(data);
    CatalogLookup lookup(catalog);

    for (const wchar_t* step : route.steps) {
        SCOPED_TRACE(std::string(route.name) + ", step " + wideToUtf8(step));
        int reached = 0;
        for (const std::string& sql : *route.statements) {
            SCOPED_TRACE("statement: " + sql);
            const auto meant = samerows::expectedRows(reference, sql);
            ASSERT_TRUE(meant) << "SQLite does not read the statement";
            // Unarmed, the route gives the rows (the harness reads them).
            const Got plain = run(route, sql, lookup, server);
            ASSERT_FALSE(plain.refused) << plain.message;
            ASSERT_EQ(plain.serverError, "") << plain.sent;
            ASSERT_EQ(plain.rows, *meant) << plain.sent;

            rewrite::ArmedStepFailure armed(step);
            const Got got = run(route, sql, lookup, server);
            if (armed.hits() == 0)
                continue;
            ++reached;
            if (got.refused) {
                EXPECT_NE(got.message.find("step " + wideToUtf8(step) + " failed"), std::string::npos) << got.message;
                EXPECT_NE(got.message.find("complexity of matching"), std::string::npos) << got.message;
                continue;
            }
            // Going on without the step: the same rows, never others.
            EXPECT_EQ(got.serverError, "") << got.sent;
            EXPECT_EQ(got.rows, *meant) << "sent: " << got.sent << samerows::shown(got.rows);
        }
        EXPECT_GT(reached, 0) << "no statement reaches the step";
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, FailedStepRows, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<RouteSteps>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

} // namespace
