// The rewrite check itself: what it must flag and what it must let pass.
#include "RewriteInvariants.h"

#include <gtest/gtest.h>

namespace
{

using rewritecheck::Catalog;
using RunOutcome = rewritecheck::Outcome;

// The cases lean on what this catalog has and lacks. Customer Key stands in both Orders and
// Customers, so an equality of it can count as the server's own join, while Cust and Manager Key
// differ in name and so cannot. SA has no Stock, B has no Products, and the flagged references
// rely on those gaps: adding either table would turn an expected problem into a pass. The quotes
// inside Ship "Mode" are single here and doubled in the SQL, so the lookup works only if the check
// undoubles them.
const Catalog kCatalog = {
    {L"SA",
     {{L"Orders", {L"Order Number", L"Amount", L"Cust", L"Ship \"Mode\"", L"Customer Key"}},
      {L"Customers", {L"Customer Key", L"Manager Key", L"Name", L"Region"}}}},
    {L"B", {{L"Stock", {L"Product", L"Qty"}}}},
};

// Rows are filled by position, so a new or moved field shifts the initializers of the whole table.
// The inner braces fill Outcome in the same way and leave its defaults for the rest: one string is
// a sent text with no row cap, a string and 7 is a text sent with a cap of 7, and {L"", 0, true,
// L"..."} is a refusal with its message.
struct Case {
    // Shown in the trace of a failure. All cases run inside one test, so this is what tells which
    // of them failed.
    const char* what;
    // Where a case is only about the soundness of the sent text, this is often a bare SELECT 1
    // with no filter, order, limit or grouping, so that nothing can also be reported as lost.
    const wchar_t* client;
    // The sent text is written by hand and no rewriter runs here, so a case can hold a faulty
    // rewrite whether or not the driver would ever produce it.
    RunOutcome outcome;
    // Matched as a case-sensitive substring, so keep it specific enough to name the fault. "LIMIT"
    // in capitals is not met by a message that only says "row limit". An empty string would match
    // whatever single problem came back; only nullptr asks for none.
    const char* expected; // a part of the one problem expected; nullptr = none
};

// A flagged case must hold exactly one fault, because the test counts the problems. That is why
// the text sent with LIMIT 3 also has a row cap of 3: the cap keeps the client's limit, and only
// the forbidden keyword is left to report. Several cases come in pairs that differ in one detail.
// With Cust and Amount selected and the client ordering by Amount, ORDER BY 2 names Amount and
// passes, while ORDER BY 1 names Cust and is flagged. Likewise limit 7 is lost without a cap and
// kept with a cap of 7.
const Case kCases[] = {
    {"a plain rewrite keeps everything",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" WHERE \"o\".\"Cust\" = 3 ORDER BY \"o\".\"Amount\" DESC",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\" WHERE \"SA\".\"Orders\".\"Cust\" = 3 ORDER BY "
      L"\"SA\".\"Orders\".\"Amount\" DESC"},
     nullptr},
    {"a quote left open", L"SELECT 1 FROM \"SA\"", {L"SELECT \"SA\".\"Orders\".\"Amount FROM \"SA\""}, "quote"},
    {"a parenthesis left open", L"SELECT 1 FROM \"SA\"", {L"SELECT (1 FROM \"SA\""}, "parentheses"},
    {"a self-join sent without its condition",
     L"SELECT \"c\".\"Name\", \"m\".\"Name\" FROM \"SA\".\"Customers\" \"c\" JOIN \"SA\".\"Customers\" \"m\" ON "
     L"\"c\".\"Manager Key\" = \"m\".\"Customer Key\"",
     {L"SELECT \"SA\".\"Customers\".\"Name\", \"SA\".\"Customers\".\"Name\" FROM \"SA\""},
     "join condition lost"},
    {"two tables of one subject area joined by the server",
     L"SELECT \"o\".\"Amount\", \"c\".\"Name\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"\"o\".\"Customer Key\" = \"c\".\"Customer Key\"",
     {L"SELECT \"SA\".\"Orders\".\"Amount\", \"SA\".\"Customers\".\"Name\" FROM \"SA\""},
     nullptr},
    {"a filter in a join condition is no join of the server's",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"\"o\".\"Customer Key\" = \"c\".\"Customer Key\" AND \"c\".\"Region\" = 'East'",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     "join condition lost: \"Region\" = 'East'"},
    {"KSID joins go",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"(\"o\".\"KSID\" = \"c\".\"KSID\")",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     nullptr},
    {"a table re-homed in another subject area",
     L"SELECT \"s\".\"Qty\" FROM \"B\".\"Stock\" \"s\"",
     {L"SELECT \"B\".\"Products\".\"Product\" FROM \"B\""},
     "has no table Products"},
    {"a derived table's renamed column still named by its old name",
     L"SELECT \"ITBL\".\"Name\" FROM (SELECT \"c\".\"Name\" FROM \"SA\".\"Customers\" \"c\") \"ITBL\"",
     {L"SELECT \"ITBL\".\"Name\" FROM (SELECT \"SA\".\"Customers\".\"Name\" AS \"KS_C0\" FROM \"SA\") \"ITBL\""},
     "has no column Name"},
    {"an unknown alias",
     L"SELECT 1 FROM \"SA\"",
     {L"SELECT \"x\".\"Name\" FROM \"SA\".\"Customers\" \"c\""},
     "no table or alias x"},
    {"the server's own two-part form: table and column under FROM \"area\"",
     L"SELECT \"c\".\"Name\" FROM \"SA\".\"Customers\" \"c\"",
     {L"SELECT \"Customers\".\"Name\" FROM \"SA\""},
     nullptr},
    {"the two-part form naming a table the area lacks",
     L"SELECT 1 FROM \"SA\"",
     {L"SELECT \"Stock\".\"Qty\" FROM \"SA\""},
     "subject area SA has no table Stock"},
    {"the KSID column sent",
     L"SELECT \"o\".\"KSID\" FROM \"SA\".\"Orders\" \"o\"",
     {L"SELECT \"SA\".\"Orders\".\"KSID\" FROM \"SA\""},
     "KSID"},
    {"a lower-case limit lost",
     L"select \"o\".\"Amount\" from \"SA\".\"Orders\" \"o\" limit 7",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     "row limit 7"},
    {"a limit kept as the driver's row cap",
     L"select \"o\".\"Amount\" from \"SA\".\"Orders\" \"o\" limit 7",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\"", 7},
     nullptr},
    {"a TOP kept as FETCH FIRST",
     L"SELECT TOP 5 \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\"",
     {L"select \"SA\".\"Orders\".\"Amount\" FROM \"SA\" FETCH FIRST 5 ROWS ONLY"},
     nullptr},
    {"LIMIT sent to the server",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" LIMIT 3",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\" LIMIT 3", 3},
     "LIMIT"},
    {"an ORDER BY lost",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" ORDER BY \"o\".\"Amount\" DESC",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     "ORDER BY with 1 keys became 0"},
    {"a nested limit lost",
     L"SELECT \"t\".\"Amount\" FROM (SELECT TOP 5 \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" ORDER BY "
     L"\"o\".\"Amount\" DESC) \"t\"",
     {L"SELECT \"t\".\"Amount\" FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\" FROM \"SA\") \"t\""},
     "row limit of a derived table"},
    {"a null-safe join branch dropped",
     L"SELECT \"a\".\"Name\" FROM \"SA\".\"Customers\" \"a\" JOIN \"SA\".\"Customers\" \"b\" ON (\"a\".\"Region\" "
     L"= \"b\".\"Region\" or \"a\".\"Region\" is null and \"b\".\"Region\" is null)",
     {L"SELECT \"a\".\"Name\" FROM \"SA\".\"Customers\" \"a\" JOIN \"SA\".\"Customers\" \"b\" ON "
      L"\"a\".\"Region\" = \"b\".\"Region\""},
     "join condition lost"},
    {"a join condition through renamed derived-table columns",
     L"SELECT \"o\".\"Cust\" FROM (SELECT \"Cust\" FROM \"SA\".\"Orders\") \"o\" JOIN (SELECT \"Customer Key\" FROM "
     L"\"SA\".\"Customers\") \"c\" ON \"o\".\"Cust\" = \"c\".\"Customer Key\"",
     {L"SELECT \"o\".\"KS_C0\" FROM (SELECT \"SA\".\"Orders\".\"Cust\" AS \"KS_C0\" FROM \"SA\") \"o\" JOIN (SELECT "
      L"\"SA\".\"Customers\".\"Customer Key\" AS \"KS_C0\" FROM \"SA\") \"c\" ON \"o\".\"KS_C0\" = \"c\".\"KS_C0\""},
     nullptr},
    {"an ORDER BY sent by the select item's position",
     L"SELECT \"o\".\"Cust\", \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" ORDER BY \"o\".\"Amount\" DESC",
     {L"SELECT \"SA\".\"Orders\".\"Cust\", \"SA\".\"Orders\".\"Amount\" FROM \"SA\" ORDER BY 2 DESC"},
     nullptr},
    {"an ORDER BY sent by another item's position",
     L"SELECT \"o\".\"Cust\", \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" ORDER BY \"o\".\"Amount\" DESC",
     {L"SELECT \"SA\".\"Orders\".\"Cust\", \"SA\".\"Orders\".\"Amount\" FROM \"SA\" ORDER BY 1 DESC"},
     "ORDER BY key 1 Amount became Cust"},
    {"a date escape written out",
     L"SELECT 1 FROM \"SA\".\"Orders\" \"o\" WHERE \"o\".\"Cust\" > {d '2020-01-02'}",
     {L"SELECT 1 FROM \"SA\" WHERE \"SA\".\"Orders\".\"Cust\" > DATE '2020-01-02'"},
     nullptr},
    {"HAVING COUNT(1) > 0 dropped on purpose",
     L"SELECT \"o\".\"Cust\" FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Cust\" HAVING COUNT(1) > 0",
     {L"SELECT \"SA\".\"Orders\".\"Cust\" FROM \"SA\""},
     nullptr},
    {"a doubled quote in a name",
     L"SELECT 1 FROM \"SA\".\"Orders\" \"o\"",
     {L"SELECT \"SA\".\"Orders\".\"Ship \"\"Mode\"\"\" FROM \"SA\""},
     nullptr},
    // KSID self-joins and comparisons of two tables' columns.
    {"a KSID self-join sent as two reads joined without a condition",
     L"SELECT \"c\".\"Name\", \"c1\".\"Region\" FROM \"SA\".\"Customers\" \"c\" INNER JOIN \"SA\".\"Customers\" "
     L"\"c1\" ON (\"c\".\"KSID\" = \"c1\".\"KSID\")",
     {L"SELECT \"c\".\"Name\", \"c1\".\"Region\" FROM (SELECT \"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\") "
      L"\"c\" INNER JOIN (SELECT \"SA\".\"Customers\".\"Region\" AS \"Region\" FROM \"SA\") \"c1\""},
     "without a condition"},
    {"a KSID self-join sent with ON 1 = 1",
     L"SELECT \"c\".\"Name\" FROM \"SA\".\"Customers\" \"c\" JOIN \"SA\".\"Customers\" \"c1\" ON "
     L"\"c\".\"KSID\" = \"c1\".\"KSID\"",
     {L"SELECT \"c\".\"Name\" FROM (SELECT \"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\") \"c\" JOIN (SELECT "
      L"\"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\") \"c1\" ON 1 = 1"},
     "without a condition"},
    {"a KSID self-join sent as a comma join with WHERE 1 = 1",
     L"SELECT c.Name FROM \"SA\".Customers c, \"SA\".Customers c1 WHERE (c.KSID=c1.KSID)",
     {L"SELECT \"c\".\"Name\" FROM (SELECT \"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\") \"c\", (SELECT "
      L"\"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\") \"c1\" WHERE 1 = 1"},
     "without a condition"},
    {"a KSID self-join read once",
     L"SELECT \"c\".\"Name\", \"c1\".\"Region\" FROM \"SA\".\"Customers\" \"c\" INNER JOIN \"SA\".\"Customers\" "
     L"\"c1\" ON (\"c\".\"KSID\" = \"c1\".\"KSID\")",
     {L"SELECT \"SA\".\"Customers\".\"Name\", \"SA\".\"Customers\".\"Region\" FROM \"SA\""},
     nullptr},
    {"an equality of differently named columns is no join of the server's",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"\"o\".\"Cust\" = \"c\".\"Manager Key\"",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     "join condition lost: \"Cust\" = \"Manager Key\""},
    {"a comparison beside the key equality dropped",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"\"o\".\"Customer Key\" = \"c\".\"Customer Key\" AND \"o\".\"Amount\" > \"c\".\"Manager Key\"",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\""},
     "join condition lost: \"Amount\" > \"Manager Key\""},
    {"a comparison beside the key equality kept in WHERE",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" JOIN \"SA\".\"Customers\" \"c\" ON "
     L"\"o\".\"Customer Key\" = \"c\".\"Customer Key\" AND \"o\".\"Amount\" > \"c\".\"Manager Key\"",
     {L"SELECT \"SA\".\"Orders\".\"Amount\" FROM \"SA\" WHERE (\"SA\".\"Orders\".\"Amount\" > "
      L"\"SA\".\"Customers\".\"Manager Key\")"},
     nullptr},
    {"a client's own cross join stays one",
     L"SELECT \"o\".\"Amount\" FROM \"SA\".\"Orders\" \"o\" CROSS JOIN \"B\".\"Stock\" \"s\"",
     {L"SELECT \"o\".\"Amount\" FROM (SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\" FROM \"SA\") \"o\" INNER "
      L"JOIN (SELECT \"B\".\"Stock\".\"Qty\" AS \"Qty\" FROM \"B\") \"s\" ON (1=1)"},
     nullptr},
    {"a refusal with its reason",
     L"SELECT 1 FROM \"SA\".\"Orders\" \"o\" LIMIT 3",
     {L"", 0, true, L"the row limit cannot be kept"},
     nullptr},
    {"a refusal without one", L"SELECT 1 FROM \"SA\".\"Orders\" \"o\"", {L"", 0, true, L""}, "without a message"},
};

// Goes through check alone, which has to report the soundness of the sent text as well as the
// losses, since the table mixes both kinds. Cases share no state, so their order affects only
// which failure is seen first.
TEST(RewriteInvariantsTest, FlagsWhatWasLostAndPassesWhatWasKept)
{
    for (const Case& c : kCases) {
        // The trace lasts until the end of this pass of the loop, so a failure carries the label
        // of its own case and not those of earlier ones.
        SCOPED_TRACE(c.what);
        // The catalog has to be passed: it defaults to nullptr, and then unknown tables and
        // columns would go unreported and the cases that expect them would fail.
        const auto problems = rewritecheck::check(c.client, c.outcome, &kCatalog);
        // This branch guards against false alarms: a rewrite that kept the meaning, or dropped
        // only what may be dropped, must give no problem at all.
        if (!c.expected) {
            // An EXPECT lets the remaining cases run after a false alarm, and the problems are
            // printed because their text shows what was wrongly flagged.
            EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems);
            // Needed for more than speed: the checks below would demand one problem and hand a
            // null pointer to find.
            continue;
        }
        // An ASSERT because the next line reads problems[0], which does not exist when nothing was
        // flagged. It leaves the whole test function, so the cases after a wrong count are not run
        // until that one is put right. Two problems fail as well as none, which catches a check
        // that reports one fault twice or adds a false alarm to a true one.
        ASSERT_EQ(problems.size(), 1u) << rewritecheck::describe(problems);
        // The count alone would accept a problem of the wrong kind, so the wording is compared
        // too. Only a part of it is, which leaves the rest of a message free to change.
        EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
    }
}

} // namespace
