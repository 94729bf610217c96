// Joins the server does not make by itself (a table read twice, tables of
// different subject areas), join conditions that filter rows, renamed
// derived-table columns and the outermost ORDER BY, as the tools write them,
// through both rewriting routes of every client family. Each outcome goes
// through the rewrite check (RewriteInvariants.h): nothing of the statement's
// meaning may be lost, or the statement is refused with its reason.
#include "CatalogLookup.h"
#include "FamilyRewrite.h"
#include "RewriteInvariants.h"
#include "core/TextHelpers.h"
#include "tests/odbc/SqlText.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// The catalog is both what the rewrite check judges against and what CatalogLookup serves in the
// tests that use a lookup. The shared names are deliberate test data: Customer Key is in Orders
// and Customers, Region in Orders, Customers and Targets, and Product Key in one table each of A
// and B. Cust belongs to Orders alone, so an equality with it compares differently named columns.
// KSID is in no table's column list. Moving or renaming a column here changes which joins and
// groupings the statements below exercise.
const rewritecheck::Catalog kCatalog = {
    {L"SA",
     {{L"Orders", {L"Order Number", L"Amount", L"Cust", L"Region", L"Customer Key"}},
      {L"Customers", {L"Customer Key", L"Manager Key", L"Name", L"Region"}},
      {L"Targets", {L"Region", L"Target"}}}},
    {L"A", {{L"Products", {L"Product Key", L"Product"}}}},
    {L"B", {{L"Stock", {L"Product Key", L"Qty"}}}},
};

using namespace familyroute;

// Converting to UTF-8 first lets the narrow literals of the tables be searched with
// std::string::find, and gives gtest text it can print. Both routes space their output
// differently, so comparisons go through this form and not the raw wide text.
std::string squeezed(const std::wstring& text)
{
    return squeezedSql(wideToUtf8(text));
}

// One row of a table that expectKeptOrRefused runs. The rows are initialised by position, so a new
// member must go at the end or every row has to change.
struct Statement {
    const char* what;
    // Each family listed is run twice, once per route, so a row with four families makes eight
    // rewrites. The expectations of the row must hold for all of them; a statement whose outcome
    // differs by family or route needs its own row or a shorter list.
    std::vector<int> families; // whose tools write it
    const wchar_t* sql;
    // Each part is searched on its own as a case-sensitive substring, so their order in the text
    // is not checked. The parts are not squeezed before the search: they must be written with the
    // spacing the squeezed text has, such as the blank before the bracket in FROM "SA" ) "p".
    std::vector<const char*> sentHolds; // parts of the sent text (white space squeezed)
    // When this is set, sentHolds is not looked at, because the helper returns before it reaches
    // the parts. The rows with a refusal therefore leave that list empty.
    const char* refusal;                // part of the refusal's message; nullptr = sent
};

// The SQL is cut into adjacent raw literals that the compiler joins, so the blank before each
// closing bracket matters: without it "SA"."Customers" and the alias "Customers" would run
// together, and SQL reads the doubled quote as part of one name. In the expected parts, renamed
// columns count from zero by position: a derived table of "Cust", "Amount" gives KS_C0 and KS_C1,
// hence sum("ITBL"."KS_C1"). ORDER BY ordinals count from one: a0 is the second item of "Cust",
// "a0", hence ORDER BY 2, while a column outside the select list keeps its name.
const Statement kStatements[] = {
    // Self-joins: each side read apart, the condition kept.
    {"Tableau self-join",
     {kTableau, kTools},
     LR"(SELECT "Customers"."Name" AS "Name", "Customers1"."Name" AS "Manager" FROM "SA"."Customers" )"
     LR"("Customers" INNER JOIN "SA"."Customers" "Customers1" ON ("Customers"."Manager Key" = )"
     LR"("Customers1"."Customer Key"))",
     {R"x(ON ("Customers"."Manager Key" = "Customers1"."Customer Key"))x",
      R"x("SA"."Customers"."Manager Key" AS "Manager Key" FROM "SA" ) "Customers")x"},
     nullptr},
    {"generic tool self-join with bare aliases",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT c."Name", m."Name" AS "Manager" FROM "SA"."Customers" c JOIN "SA"."Customers" m ON )"
     LR"(c."Manager Key" = m."Customer Key" WHERE c."Region" = 'East')",
     {R"x("c"."Manager Key" = "m"."Customer Key")x",
      R"x("SA"."Customers"."Customer Key" AS "Customer Key" FROM "SA" ))x"},
     nullptr},
    {"MS Query self-join in WHERE",
     {kTableau, kTools},
     LR"(SELECT c."Name" FROM "SA"."Customers" c, "SA"."Customers" m WHERE c."Manager Key" = m."Customer Key")",
     {R"x(WHERE "c"."Manager Key" = "m"."Customer Key")x"},
     nullptr},
    {"self-join whose reference names the table, not one side",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "SA"."Customers"."Name" FROM "SA"."Customers" "c" JOIN "SA"."Customers" "m" ON )"
     LR"("c"."Manager Key" = "m"."Customer Key")",
     {},
     "does not say which of them it reads"},
    // Subject areas joined: each table stays in its own.
    {"join across subject areas",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "p"."Product" AS "Product", "s"."Qty" AS "Qty" FROM "A"."Products" "p" INNER JOIN "B"."Stock" "s" )"
     LR"(ON ("p"."Product Key" = "s"."Product Key"))",
     {R"x(FROM "A" ) "p")x", R"x(FROM "B" ) "s")x", R"x(ON ("p"."Product Key" = "s"."Product Key"))x"},
     nullptr},
    // One subject area: the server's join, the filter parts kept.
    {"inner join with a filter in its condition",
     {kTableau, kTools},
     LR"(SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" "c" ON )"
     LR"(("o"."Customer Key" = "c"."Customer Key" AND "c"."Region" = 'East'))",
     {R"x(FROM "SA" WHERE)x", R"x("SA"."Customers"."Region" = 'East')x"},
     nullptr},
    {"left join with a filter in its condition",
     {kTableau, kTools},
     LR"(SELECT "o"."Amount" AS "Amount", "c"."Name" AS "Name" FROM "SA"."Orders" "o" LEFT OUTER JOIN )"
     LR"("SA"."Customers" "c" ON ("o"."Cust" = "c"."Customer Key" AND "c"."Region" = 'East'))",
     {R"x(ON ("o"."Cust" = "c"."Customer Key" AND "c"."Region" = 'East'))x"},
     nullptr},
    {"two tables of one subject area",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "o"."Amount" AS "Amount", "c"."Name" AS "Name" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" )"
     LR"("c" ON ("o"."Customer Key" = "c"."Customer Key"))",
     {R"x(FROM "SA")x"},
     nullptr},
    // Power BI and Qlik: renamed columns, null-safe joins, the outer order.
    {"Power BI join of two aggregates with a null-safe condition",
     {kPowerBI, kQlik},
     LR"(select "$Outer"."Region", "$Outer"."a0", "$Inner"."a1" from (select "ITBL"."Region", sum("ITBL"."Amount") )"
     LR"(as "a0" from "SA"."Orders" "ITBL" group by "ITBL"."Region") "$Outer" left outer join (select )"
     LR"("ITBL"."Region", sum("ITBL"."Target") as "a1" from "SA"."Targets" "ITBL" group by "ITBL"."Region") )"
     LR"("$Inner" on ("$Outer"."Region" = "$Inner"."Region" or "$Outer"."Region" is null and "$Inner"."Region" )"
     LR"(is null))",
     {R"x(ON ("$Outer"."KS_C0" = "$Inner"."KS_C0" or "$Outer"."KS_C0" is null and "$Inner"."KS_C0" is null))x"},
     nullptr},
    {"Power BI tower grouping by a renamed column",
     {kPowerBI, kQlik},
     LR"(select "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from )"
     LR"((select "Cust", "Amount" from "SA"."Orders" "$Table") "ITBL" group by "ITBL"."Cust") "OTBL" where not )"
     LR"("OTBL"."a0" is null)",
     {R"x(sum("ITBL"."KS_C1") AS "a0")x"},
     nullptr},
    {"Power BI tower written with AS, grouping in the middle",
     {kPowerBI, kQlik},
     LR"(select "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from (select )"
     LR"("Cust", "Amount" from "SA"."Orders" as "$Table") as "ITBL" group by "ITBL"."Cust") as "OTBL")",
     {R"x(sum("ITBL"."KS_C1") AS "a0")x", "GROUP BY"},
     nullptr},
    {"Power BI top 5 by an aggregate",
     {kPowerBI, kQlik},
     LR"(select top 5 "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from )"
     LR"("SA"."Orders" "ITBL" group by "ITBL"."Cust") "OTBL" order by "OTBL"."a0" desc)",
     {"ORDER BY 2 desc"},
     nullptr},
    {"Power BI top 5 by two keys, nulls last",
     {kPowerBI, kQlik},
     LR"(select top 5 "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from )"
     LR"("SA"."Orders" "ITBL" group by "ITBL"."Cust") "OTBL" order by "OTBL"."a0" desc nulls last, "OTBL"."Cust")",
     {"ORDER BY 2 desc nulls last , 1"},
     nullptr},
    {"Power BI tower filtered at every level",
     {kPowerBI, kQlik},
     LR"(select "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from (select )"
     LR"("Cust", "Amount" from "SA"."Orders" "$Table") "ITBL" group by "ITBL"."Cust" having sum("ITBL"."Amount") > )"
     LR"(10) "OTBL" where "OTBL"."Cust" <> 'x' order by "OTBL"."Cust")",
     {R"x(HAVING sum("ITBL"."KS_C1") > 10)x", R"x(WHERE "OTBL"."KS_C0" <> 'x' ORDER BY 1)x"},
     nullptr},
    {"Power BI order by a column it does not select",
     {kPowerBI, kQlik},
     LR"(select "OTBL"."Cust" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from "SA"."Orders" "ITBL" )"
     LR"(group by "ITBL"."Cust") "OTBL" order by "OTBL"."a0" desc)",
     {R"x(ORDER BY "OTBL"."a0" desc)x"},
     nullptr},
    {"Power BI self-join of OTBL and ITBL",
     {kPowerBI, kQlik},
     LR"(select "C1", "C2" from (select "OTBL"."Name" as "C1", "ITBL"."Name" as "C2" from "SA"."Customers" "OTBL" )"
     LR"(left outer join "SA"."Customers" "ITBL" on ("OTBL"."Manager Key" = "ITBL"."Customer Key")) "_")",
     {R"x(ON ("OTBL"."Manager Key" = "ITBL"."Customer Key"))x"},
     nullptr},
    {"Power BI table joined to a derived table",
     {kPowerBI, kQlik, kTableau},
     LR"(select "$Outer"."Name", "$Inner"."Name" as "Manager" from (select "_"."Name" as "Name", "_"."Manager Key" )"
     LR"(as "Manager Key" from "SA"."Customers" "_") "$Outer" left outer join "SA"."Customers" "$Inner" on )"
     LR"(("$Outer"."Manager Key" = "$Inner"."Customer Key"))",
     {R"x("SA"."Customers"."Customer Key" AS)x"},
     nullptr},
};

// The statement through one route of one family, judged by the rewrite
// check, its refusal or the parts its sent text must hold. The sent text
// (white space squeezed), or "" when it was refused.
std::string expectKeptOrRefused(const Statement& s, int family, bool parserRoute,
                                TableMetadataLookup* columns = nullptr)
{
    // With the default null lookup the route has to work from the statement alone; the grouping
    // test passes a lookup instead. Everything judged below comes from this one result, so the
    // check and the text expectations see the same run.
    const Rewritten run = rewrite(family, parserRoute, s.sql, columns);
    rewritecheck::Outcome outcome;
    // A negative rc is a refusal, zero or more means the text is sent. Only the fields that belong
    // to the result are filled in, so a refused outcome carries its message and no sent text.
    if (run.rc < 0) {
        outcome.refused = true;
        outcome.message = run.message;
    } else {
        // The check gets the text as the route wrote it, not the squeezed form, because squeezing
        // is only for the substring searches here.
        outcome.sent = run.text;
        // A row limit can leave the text and travel as the driver's cap: a LIMIT 1 after a UNION
        // ALL is expected as a cap of 1 with no limit in the SQL. The check needs both halves to
        // judge whether the client's limit is still there.
        outcome.rowCap = run.maxRows;
    }
    // This runs before the row's own expectations, so a refusal that the row expects is judged as
    // well, and so is one it does not expect.
    const auto problems = rewritecheck::check(s.sql, outcome, &kCatalog);
    // The expectations in this function are the non-fatal kind because gtest's ASSERT macros
    // return without a value and do not compile in a function that returns a string. A failure is
    // recorded and the code goes on, so each early exit has to be written out.
    EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << "\n" << squeezed(run.text);
    // The message must contain the row's wording as well as the rc being negative; a refusal for
    // some other reason fails the test. The empty string returned here makes the callers' "must
    // not contain" checks hold of themselves.
    if (s.refusal) {
        EXPECT_LT(run.rc, 0) << squeezed(run.text);
        EXPECT_NE(wideToUtf8(run.message).find(s.refusal), std::string::npos) << wideToUtf8(run.message);
        return std::string();
    }
    EXPECT_GE(run.rc, 0) << wideToUtf8(run.message);
    // EXPECT_GE above has already recorded the failure but does not stop. Without this return an
    // unexpected refusal would also be reported once for each part the text lacks, burying the
    // refusal message.
    if (run.rc < 0)
        return std::string();
    const std::string sent = squeezed(run.text);
    // All parts are tried even after one is missing, so a single run shows everything a changed
    // rewrite has lost.
    for (const char* part : s.sentHolds)
        EXPECT_NE(sent.find(part), std::string::npos) << "lacks " << part << "\n" << sent;
    return sent;
}

// The routes get no column lookup here. A row such as the Tableau self-join, with two families,
// makes four runs: the text route and then the parser route for the first family, then the same
// for the second.
TEST(JoinAndOrderRewrite, EveryRouteKeepsTheStatementOrRefusesIt)
{
    for (const Statement& s : kStatements)
        for (int family : s.families)
            for (bool parserRoute : {false, true}) {
                // The failures arise at the same few lines of the helper whatever the statement,
                // so this trace is what tells the combinations apart. It lasts until the end of
                // the loop body, which keeps one combination's label off the next one's failures.
                SCOPED_TRACE(std::string(s.what) + ", family " + std::to_string(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                // The returned text is dropped because the row's parts and the rewrite check
                // already say all that is expected of these statements.
                expectKeptOrRefused(s, family, parserRoute);
            }
}

// KSID self-joins, comparisons of two tables' columns and TOP 1 * with a
// filter: a join is never sent without the client's condition, and only the
// equality of same-named columns of two tables of one subject area is left
// to the server's own join.
const Statement kKsidAndComparisonStatements[] = {
    // A table joined with itself on KSID: each row pairs with itself, so the
    // table is read once.
    {"Tableau KSID self-join",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Customers"."Name" AS "Name", "Customers1"."Region" AS "Region" FROM "SA"."Customers" "Customers" )"
     LR"(INNER JOIN "SA"."Customers" "Customers1" ON ("Customers"."KSID" = "Customers1"."KSID"))",
     {R"x("SA"."Customers"."Region")x"},
     nullptr},
    {"DBeaver KSID self-join without parentheses",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT c."Name", c1."Region" FROM "SA"."Customers" c INNER JOIN "SA"."Customers" c1 ON )"
     LR"(c."KSID" = c1."KSID" WHERE c1."Region" = 'East')",
     {R"x("SA"."Customers"."Region" = 'East')x"},
     nullptr},
    {"MS Query KSID self-join as a comma join",
     {kTableau, kTools},
     LR"(SELECT Customers.Name, Customers1.Region FROM "SA".Customers Customers, "SA".Customers Customers1 )"
     LR"(WHERE (Customers.KSID=Customers1.KSID) AND (Customers1.Region='East'))",
     {R"x("SA"."Customers"."Region")x"},
     nullptr},
    {"Power BI merge of a table with itself on KSID",
     {kPowerBI, kQlik, kTableau},
     LR"(select "$Outer"."Name", "$Inner"."Region" from "SA"."Customers" "$Outer" left outer join )"
     LR"("SA"."Customers" "$Inner" on ("$Outer"."KSID" = "$Inner"."KSID"))",
     {R"x("SA"."Customers"."Region")x"},
     nullptr},
    {"KSID self-join whose outer join also filters",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT c."Name", c1."Region" FROM "SA"."Customers" c LEFT OUTER JOIN "SA"."Customers" c1 ON )"
     LR"(c."KSID" = c1."KSID" AND c1."Region" = 'East')",
     {},
     "KSID"},
    {"Tableau KSID self-join with a further condition",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Customers"."Name" AS "Name" FROM "SA"."Customers" "Customers" INNER JOIN "SA"."Customers" )"
     LR"("Customers1" ON ("Customers"."KSID" = "Customers1"."KSID") AND ("Customers1"."Region" = 'East'))",
     {R"x("SA"."Customers"."Region" = 'East')x"},
     nullptr},
    {"DBeaver KSID self-join with a further condition",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT a."Name", b."Region" FROM "SA"."Customers" a JOIN "SA"."Customers" b ON a."KSID" = b."KSID" AND )"
     LR"(b."Name" <> 'Ann')",
     {R"x("SA"."Customers"."Name" <> 'Ann')x"},
     nullptr},
    {"KSID join of two tables of one subject area",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(select o."Amount", c."Name" from "SA"."Orders" o join "SA"."Customers" c on o."KSID" = c."KSID")",
     {},
     "KSID"},
    {"KSID join across subject areas",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT p."Product", s."Qty" FROM "A"."Products" p INNER JOIN "B"."Stock" s ON (p."KSID" = s."KSID"))",
     {},
     "KSID"},
    // Two different tables of one subject area: the key equality is the
    // server's join; every other comparison of their columns is the client's.
    {"key equality and a comparison",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Orders"."Amount" AS "Amount", "Customers"."Name" AS "Name" FROM "SA"."Orders" "Orders" INNER JOIN )"
     LR"("SA"."Customers" "Customers" ON ("Orders"."Customer Key" = "Customers"."Customer Key" AND )"
     LR"("Orders"."Amount" > "Customers"."Manager Key"))",
     {R"x("SA"."Orders"."Amount" > "SA"."Customers"."Manager Key")x"},
     nullptr},
    {"a comparison and the key equality",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Orders"."Amount" AS "Amount" FROM "SA"."Orders" "Orders" INNER JOIN "SA"."Customers" "Customers" ON )"
     LR"(("Orders"."Amount" > "Customers"."Manager Key" AND "Orders"."Customer Key" = "Customers"."Customer Key"))",
     {R"x("SA"."Orders"."Amount" > "SA"."Customers"."Manager Key")x"},
     nullptr},
    {"key equality beside an unequal comparison",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT o."Amount", c."Name" FROM "SA"."Orders" o JOIN "SA"."Customers" c ON o."Customer Key" = )"
     LR"(c."Customer Key" AND o."Region" <> c."Region")",
     {R"x("SA"."Orders"."Region" <> "SA"."Customers"."Region")x"},
     nullptr},
    {"key equality beside an unequal comparison of differently named columns",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT o."Amount", c."Name" FROM "SA"."Orders" o JOIN "SA"."Customers" c ON o."Customer Key" = )"
     LR"(c."Customer Key" AND o."Cust" <> c."Name")",
     {R"x("SA"."Orders"."Cust" <> "SA"."Customers"."Name")x"},
     nullptr},
    {"DBeaver lower-case key equality beside an unequal comparison of names with blanks",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(select o."Amount", c."Name" from "SA"."Orders" o join "SA"."Customers" c on o."Customer Key" = )"
     LR"(c."Customer Key" and o."Order Number" <> c."Manager Key")",
     {R"x(<>)x"},
     nullptr},
    {"Tableau key equality beside an unequal comparison, in parentheses",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" "c" ON )"
     LR"(("o"."Customer Key" = "c"."Customer Key") AND ("o"."Cust" <> "c"."Name"))",
     {R"x(<>)x"},
     nullptr},
    {"DBeaver equality of differently named columns",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT o."Amount", c."Name" FROM "SA"."Orders" o JOIN "SA"."Customers" c ON o."Region" = c."Name")",
     {R"x("o"."Region" = "c"."Name")x"},
     nullptr},
    {"DBeaver key equality beside an equality of differently named columns",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT o."Amount", c."Name" FROM "SA"."Orders" o JOIN "SA"."Customers" c ON o."Region" = c."Name" AND )"
     LR"(o."Customer Key" = c."Customer Key")",
     {R"x("SA"."Orders"."Region" = "SA"."Customers"."Name")x"},
     nullptr},
    {"Tableau join on another key",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Orders"."Amount" AS "Amount", "Customers"."Name" AS "Name" FROM "SA"."Orders" "Orders" INNER JOIN )"
     LR"("SA"."Customers" "Customers" ON ("Orders"."Customer Key" = "Customers"."Manager Key"))",
     {R"x(ON ("Orders"."Customer Key" = "Customers"."Manager Key"))x"},
     nullptr},
    {"Power BI merge on another key",
     {kPowerBI, kQlik},
     LR"(select "$Outer"."Amount", "$Inner"."Name" from "SA"."Orders" "$Outer" left outer join "SA"."Customers" )"
     LR"("$Inner" on ("$Outer"."Customer Key" = "$Inner"."Manager Key"))",
     {R"x("$Outer"."Customer Key" = "$Inner")x"},
     nullptr},
    {"MS Query outer join escape with a comparison",
     {kTableau, kTools},
     LR"(SELECT Orders.Amount, Customers.Name FROM {oj "SA".Orders Orders LEFT OUTER JOIN "SA".Customers Customers )"
     LR"(ON Orders."Customer Key" = Customers."Customer Key" AND Orders.Amount > Customers."Manager Key"})",
     {R"x("Orders"."Amount" > "Customers"."Manager Key")x"},
     nullptr},
    {"MS Query comma join on differently named columns",
     {kTableau, kTools},
     LR"(SELECT Orders.Amount, Customers.Name FROM "SA".Orders Orders, "SA".Customers Customers WHERE )"
     LR"((Orders.Cust=Customers."Customer Key") AND (Customers.Region='East'))",
     {R"x(FROM "SA" ) "Customers")x"},
     nullptr},
    {"MS Query comma join on the key with a comparison",
     {kTableau, kTools},
     LR"(SELECT Orders.Amount, Customers.Name FROM "SA".Orders Orders, "SA".Customers Customers WHERE )"
     LR"((Orders."Customer Key"=Customers."Customer Key") AND (Orders.Amount>Customers."Manager Key"))",
     {R"x(FROM "SA" WHERE)x"},
     nullptr},
    {"two tables beside a derived table, joined on another key",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "d"."Name", "o"."Amount", "c"."Region" FROM (SELECT "t"."Name" AS "Name", "t"."Customer Key" AS )"
     LR"("Customer Key" FROM "SA"."Customers" "t") "d" INNER JOIN "SA"."Orders" "o" ON "d"."Customer Key" = )"
     LR"("o"."Customer Key" INNER JOIN "SA"."Customers" "c" ON ("o"."Cust" = "c"."Manager Key"))",
     {R"x("o"."Cust" = "c"."Manager Key")x"},
     nullptr},
    {"the server's own join of one subject area's tables",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Orders"."Amount" AS "Amount", "Customers"."Name" AS "Name" FROM "SA"."Orders" "Orders" INNER JOIN )"
     LR"("SA"."Customers" "Customers" ON ("Orders"."Customer Key" = "Customers"."Customer Key"))",
     {R"x(FROM "SA")x"},
     nullptr},
    // TOP 1 * with a filter and an order asks for a row, not for the columns.
    {"TOP 1 * with a filter and an order",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT TOP 1 * FROM "SA"."Orders" WHERE "Amount" > 100 ORDER BY "Amount" DESC)",
     {"ORDER BY"},
     nullptr},
};

// In the KSID self-joins both aliases are expected to end as one table: c1."Region" = 'East'
// becomes "SA"."Customers"."Region" = 'East'. That works for an inner join, where the extra
// condition only filters rows. With a LEFT OUTER JOIN and the same condition in ON, a customer in
// another region must stay with an empty right side, which one read with a filter cannot give, so
// that row expects a refusal. KSID between two different tables is expected to be refused too.
TEST(JoinAndOrderRewrite, KsidJoinsAndColumnComparisonsKeepTheirMeaning)
{
    // The same helper and row type serve this table, so a new statement needs only a new row. What
    // this loop adds are the searches below, which apply to all rows and so need no entry in
    // sentHolds.
    for (const Statement& s : kKsidAndComparisonStatements)
        for (int family : s.families)
            for (bool parserRoute : {false, true}) {
                SCOPED_TRACE(std::string(s.what) + ", family " + std::to_string(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                // For a refused statement this is the empty string, so the four searches below
                // pass and the refusal has been judged by the helper alone.
                const std::string sent = expectKeptOrRefused(s, family, parserRoute);
                // A condition that is true for all rows in place of the client's join condition
                // would pair each row with all the others. Both spacings are searched so that the
                // result does not depend on how a route writes the equals sign. These are plain
                // substring searches: a new statement whose own text holds 1 = 10, for example,
                // would match 1 = 1 and fail here.
                EXPECT_EQ(sent.find("1 = 1"), std::string::npos) << sent;
                EXPECT_EQ(sent.find("1=1"), std::string::npos) << sent;
                // The rows are read: not the schema request's never-true
                // condition.
                EXPECT_EQ(sent.find("1 = 2"), std::string::npos) << sent;
                EXPECT_EQ(sent.find("1=2"), std::string::npos) << sent;
            }
}

// Groupings and counts, as the tools write them: no route sends a GROUP BY
// with fewer keys than the client's (a key the select list does not show
// still splits the groups), and a count of rows names the table it counts.
const Statement kGroupingAndCountStatements[] = {
    {"a sum grouped by a column it does not select",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region")",
     {"GROUP BY"},
     nullptr},
    {"two keys, one of them selected",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Region", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region", "Cust")",
     {"GROUP BY"},
     nullptr},
    // (Power BI's and Qlik's parser route refuse a count of rows beside a
    // grouping with the reason: PowerBIParserRewriteTest.)
    {"a count grouped by a column it does not select",
     {kTableau, kTools},
     LR"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" GROUP BY "Cust")",
     {"GROUP BY"},
     nullptr},
    {"a derived table grouped by a column it does not select",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT MAX("t"."S") AS "M" FROM (SELECT SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY )"
     LR"("o"."Region") "t")",
     {"GROUP BY"},
     nullptr},
    {"TRIM beside a key it does not select",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders" WHERE TRIM("Cust") <> '' GROUP BY "Region")",
     {"GROUP BY"},
     nullptr},
    {"the distinct count of KSID",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(select count(distinct("_"."KSID")) as "a0" from "SA"."Orders" "_")",
     {"count("},
     nullptr},
    {"Power BI's distinct count of KSID converted to a double",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(select {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")",
     {"convert(count("},
     nullptr},
    {"COUNT(1) over a table",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT COUNT(1) AS "N" FROM "SA"."Orders")",
     {"COUNT(1"},
     nullptr},
    {"COUNT(*) over an aliased table",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT COUNT(*) AS "N" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'East')",
     {"'East'"},
     nullptr},
    {"COUNT(*) over a derived table that selects KSID",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT COUNT(*) FROM (SELECT o."KSID", o."Region" FROM "SA"."Orders" o) t)",
     {"COUNT(*)"},
     nullptr},
};

// Dropping a key the select list does not show changes the number of rows, not just their order.
// With SUM("Amount") grouped by "Region" and "Cust", two customers of one region are two rows;
// grouped by "Region" alone they would be one row with both amounts added. The expected parts
// follow the case the client wrote, such as count( beside COUNT(1, because the helper's search is
// case-sensitive.
TEST(JoinAndOrderRewrite, GroupingsAndCountsKeepTheirRows)
{
    // One lookup is built outside the loops and shared by all runs, which receive its address, so
    // it has to outlive them. It is made from the catalog that the check also uses, so rewriting
    // and judging agree on which columns exist.
    CatalogLookup columns(kCatalog);
    for (const Statement& s : kGroupingAndCountStatements)
        for (int family : s.families)
            for (bool parserRoute : {false, true}) {
                SCOPED_TRACE(std::string(s.what) + ", family " + std::to_string(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                // The lookup goes only to the rewrite; the helper hands the check the catalog
                // itself. This is the one difference from how the two tests above call the helper.
                const std::string sent = expectKeptOrRefused(s, family, parserRoute, &columns);
                // The quotes are part of what is searched, so this finds KSID as a quoted column
                // name and not as letters within another word. It also covers the derived table
                // that selects o."KSID" under a COUNT(*): the count has to survive without that
                // column being sent.
                EXPECT_EQ(sent.find("\"KSID\""), std::string::npos) << sent;
            }
}

// Ordinals name their own block's items by the whole qualified name: the
// Region of two tables stays two keys.
TEST(JoinAndOrderRewrite, OrdinalsOfTwoColumnsOfOneNameStayTwoKeys)
{
    // The lookup lets the routes find out which table has which column, and like the one above it
    // must live as long as the loops that pass its address.
    CatalogLookup columns(kCatalog);
    // The list holds two statements, not four: adjacent literals are joined and only the comma
    // between the second and third piece separates entries. In both, item 1 is the Region of
    // Customers and item 2 the Region of Orders. A customer from East with orders in East and West
    // therefore gives two groups; if both ordinals were resolved to one bare "Region", those two
    // would merge and their counts be added.
    for (const wchar_t* sql :
         {LR"(SELECT "Customers"."Region", "Orders"."Region", COUNT(*) FROM "SA"."Orders" "Orders" INNER JOIN )"
          LR"("SA"."Customers" "Customers" ON ("Orders"."Customer Key" = "Customers"."Customer Key") GROUP BY 1, 2)",
          LR"(SELECT "c"."Region", "o"."Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON )"
          LR"("o"."Cust" = "c"."Cust" GROUP BY 1, 2)"})
        for (int family : {kTableau, kTools, kPowerBI, kQlik})
            for (bool parserRoute : {false, true}) {
                SCOPED_TRACE(std::to_string(family) + (parserRoute ? ", parser route" : ", text route"));
                // These statements go straight to rewrite and not through expectKeptOrRefused,
                // because what is tested is the key list, which has no fixed text that a row could
                // name.
                const Rewritten run = rewrite(family, parserRoute, sql, &columns);
                // A refusal is not an accepted outcome here. The fatal form ends the whole test at
                // the first one, so the remaining families and routes are not run until it is
                // resolved.
                ASSERT_GE(run.rc, 0) << wideToUtf8(run.message);
                const std::string sent = squeezed(run.text);
                const size_t group = sent.find("GROUP BY");
                // The skip is also needed for the next step: substr called with npos as its start
                // throws std::out_of_range.
                if (group == std::string::npos)
                    continue; // the server groups by the select list itself
                // Only the text from GROUP BY onwards is searched, since the select list ahead of
                // it may well name both Region columns side by side.
                const std::string keys = sent.substr(group);
                // The outer brackets belong to the raw literal and are not searched, so this looks
                // for the same name twice with a comma between. Finding it would mean that both
                // ordinals were resolved to one item and a key was lost.
                EXPECT_EQ(keys.find(R"("Region_2" , "Region_2")"), std::string::npos) << sent;
                EXPECT_EQ(keys.find(R"("Region" , "Region")"), std::string::npos) << sent;
                // The same pair as above without the blank before the comma, so that a route's own
                // spacing cannot hide a repeated key.
                EXPECT_EQ(keys.find(R"("Region", "Region")"), std::string::npos) << sent;
            }
}

} // namespace

namespace
{

// Row limits of set operations, text inside literals and the names of result
// columns, through both routes of every family: a TOP of one UNION branch
// limits that branch only (the driver's row cap stays off), a limit after
// the union limits all of it, literals and comments that look like SQL reach
// the server as written, and a column the client did not alias is named by
// its own name.
struct LimitStatement {
    const char* what;
    // As in the other tables, both routes run for each family. The LIMIT row lists kTools alone,
    // so its cap of 1 is expected of no other family.
    std::vector<int> families;
    const wchar_t* sql;
    std::vector<const char*> sentHolds; // squeezed; keywords compared in upper case
    // These parts are put in upper case before the search but are neither squeezed nor split at a
    // bar, so each must be written as one form with the spacing of the squeezed text.
    std::vector<const char*> sentLacks;
    // Compared for equality, so 0 demands that no cap is set. With TOP 2 in the first branch, a
    // cap of 2 would cut the whole union to two rows and could drop the second branch entirely.
    uint64_t rowCap; // the driver's row cap
};

// The text is taken by value, so the caller's string stays as it is. Only the bytes a to z change:
// 'k' is 107, less 97 plus 65 gives 75, 'K'. The bytes of a UTF-8 character beyond ASCII lie
// outside that range and pass through, and no locale takes part.
std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// A branch limit may come back in either of two shapes, which is why the first rows give
// alternatives: a FETCH FIRST inside a bracketed branch, or the client's TOP kept in place. The
// literal rows work from both sides: 'SELECT TOP 3 x' must still be in the text, while FETCH FIRST
// 3 must not, as that would mean the words in the literal were taken for a limit. The same goes
// for TOP 4 in the comment.
const LimitStatement kLimitStatements[] = {
    {"TOP in the second branch of a UNION ALL",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT "Region" FROM "SA"."Orders" UNION ALL SELECT TOP 1 "Region" FROM "SA"."Orders")",
     {"UNION ALL (|UNION ALL SELECT TOP 1 ", "FETCH FIRST 1 ROWS ONLY)|FETCH FIRST 1 ROWS ONLY )|SELECT TOP 1 "},
     {},
     0},
    {"TOP in the first branch of a UNION ALL",
     {kTableau, kTools, kPowerBI, kQlik},
     LR"(SELECT TOP 2 "Region" FROM "SA"."Orders" UNION ALL SELECT "Region" FROM "SA"."Targets")",
     {"FETCH FIRST 2 ROWS ONLY) UNION ALL|FETCH FIRST 2 ROWS ONLY ) UNION ALL|SELECT TOP 2 "},
     {},
     0},
    {"DBeaver's LIMIT after a UNION ALL limits all of it",
     {kTools},
     LR"(SELECT "Region" FROM "SA"."Orders" UNION ALL SELECT "Region" FROM "SA"."Targets" LIMIT 1)",
     {},
     {"LIMIT", "FETCH FIRST 1"},
     1},
    {"KSID text in a literal",
     {kTableau, kTools},
     LR"(SELECT "O"."Amount" AS "Amount" FROM "SA"."Orders" "O" WHERE "O"."Region" = '"T"."KSID" AS k')",
     {R"x('"T"."KSID" AS k')x"},
     {"'1 AS K'"},
     0},
    {"TOP and CURRENT_DATE() inside a literal and a comment",
     {kTableau, kTools},
     LR"(SELECT "O"."Amount" AS "Amount" FROM "SA"."Orders" "O" WHERE "O"."Region" <> 'SELECT TOP 3 x' )"
     LR"(/* SELECT TOP 4 */)",
     {"'SELECT TOP 3 X'"},
     {"FETCH FIRST 3", "FETCH FIRST 4"},
     0},
    // Columns the client did not alias keep their own names when the
    // rewrite qualifies them anew.
    {"DBeaver's KSID self-join with unaliased columns",
     {kTableau, kTools},
     LR"(select a."Name", b."Region" from "SA"."Customers" a join "SA"."Customers" b on a."KSID" = b."KSID" and )"
     LR"(b."Region" = 'East')",
     {R"x("SA"."Customers"."Name" AS "Name", "SA"."Customers"."Region" AS "Region")x"},
     {},
     0},
};

// The row type has no refusal field: all of these statements must be sent. They go directly to
// rewrite without a lookup, and the row cap is compared with an exact number, which
// expectKeptOrRefused does not do.
TEST(JoinAndOrderRewrite, BranchLimitsStayWithTheirBranchAndLiteralsStayAsWritten)
{
    for (const LimitStatement& s : kLimitStatements) {
        for (int family : s.families) {
            for (bool parserRoute : {false, true}) {
                SCOPED_TRACE(std::string(s.what) + ", family " + std::to_string(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                const Rewritten run = rewrite(family, parserRoute, s.sql);
                // This stops the whole test and not just the current row, so a refusal hides the
                // outcome of the rows after it.
                ASSERT_GE(run.rc, 0) << wideToUtf8(run.message);
                // The whole text goes to upper case, literals included, which is why the expected
                // 'SELECT TOP 3 X' is written with a capital X.
                const std::string sent = upperAscii(squeezed(run.text));
                // A part may be given in several forms, split by "|" (the
                // parser route writes its own spacing, and keeps a branch's
                // TOP for the clients other than Tableau).
                for (const char* part : s.sentHolds) {
                    // The expected part is squeezed and put in upper case like the sent text, so
                    // both sides of the search have had the same treatment. This happens before
                    // the split, while the bars are still in the string.
                    const std::string forms = upperAscii(squeezedSql(part));
                    // One matching form is enough for the part to count as held, so the result is
                    // gathered over all forms and judged once after the loop.
                    bool held = false;
                    // For AB|CD, of length 5, the first pass takes AB from 0 to the bar at 2, the
                    // second starts at 3 and takes CD up to 5, and from = 6 ends the loop. An
                    // empty form, as after a trailing bar, matches any text and would make the
                    // part pass without testing anything. A bar therefore cannot be part of the
                    // SQL searched for, which rules out the || operator in these entries.
                    for (size_t from = 0; from <= forms.size();) {
                        // After the last bar find returns npos, and the end of the string is taken
                        // instead. Without that, from = bar + 1 would wrap round to 0 and the loop
                        // would start over without end.
                        const size_t bar = std::min(forms.find('|', from), forms.size());
                        held = held || sent.find(forms.substr(from, bar - from)) != std::string::npos;
                        from = bar + 1;
                    }
                    // The message prints the entry as the table has it, with all its alternatives,
                    // beside the upper-case text it was searched in.
                    EXPECT_TRUE(held) << "lacks " << part << "\n" << sent;
                }
                for (const char* part : s.sentLacks)
                    EXPECT_EQ(sent.find(upperAscii(part)), std::string::npos) << "holds " << part << "\n" << sent;
                // The cap is checked even when the text is as expected, because a limit on the
                // wrong scope may show up only here: the SQL can be right while the driver still
                // cuts the result.
                EXPECT_EQ(run.maxRows, s.rowCap) << sent;
            }
        }
    }
}

} // namespace
