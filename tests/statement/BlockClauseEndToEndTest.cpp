// Every clause rule in every place a query block can stand: the statement
// itself, a derived table, an IN, EXISTS or scalar sub-query, a WITH body and
// a branch of a set operation (bracketed or not), on the regular-expression
// route and the parser route, for each tool's process name. Checked on the
// SQL the fake server received and on the rows the client got (the fake
// answers any SELECT with kServerRows rows; only the driver's row cap, the
// outermost block's limit, makes them fewer).
#include "core/TextHelpers.h"
#include "tests/odbc/FakeBiDsn.h"
#include "tests/odbc/ToolStatementRunner.h"
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr int kServerRows = 300;

const char* const kScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [
    {"name": "SA", "description": "", "tables": [
      {"name": "Orders", "description": "", "columns": [
        {"name": "Amount", "type": "double"}, {"name": "Cust", "type": "integer"},
        {"name": "Region", "type": "varchar"}, {"name": "Ship Mode", "type": "varchar"}]},
      {"name": "Customers", "description": "", "columns": [
        {"name": "Cust", "type": "integer"}, {"name": "Region", "type": "varchar"},
        {"name": "Name", "type": "varchar"}]}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "columnsFromSelect": true, "generateRows": 300}]
})json";

// A statement with one clause in one block place: {C} is where the clause
// goes (the block's own end), {S} an extra select item of the outermost block
// (the parser route's TRIM call, or nothing).
struct Place {
    const char* name;
    const char* sql;
    bool nested; // the clause stands in a block below the statement's
};

const Place kPlaces[] = {
    {"statement", R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC{C})", false},
    {"derived table",
     R"(SELECT "t"."Amount"{S} FROM (SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC{C}) "t")",
     true},
    {"IN",
     R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" "c" ORDER BY "c"."Cust"{C}))",
     true},
    {"EXISTS",
     R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE EXISTS (SELECT "c"."Name" FROM "SA"."Customers" "c" WHERE "c"."Cust" = "o"."Cust"{C}))",
     true},
    {"scalar",
     R"(SELECT "o"."Amount"{S}, (SELECT MAX("c"."Cust") FROM "SA"."Customers" "c"{C}) AS "M" FROM "SA"."Orders" "o")",
     true},
    {"WITH body",
     R"(WITH "w" AS (SELECT "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount"{C}) SELECT "w"."Amount"{S} FROM "w")",
     true},
    // The fake reads a statement that starts with its SELECT: the limited
    // branch is not the first.
    {"bracketed UNION branch",
     R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" UNION ALL (SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" ORDER BY "o"."Amount"{C}))",
     true},
    {"bare UNION branch",
     R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" UNION ALL SELECT "o"."Cust"{S} FROM "SA"."Orders" "o"{C} UNION ALL SELECT "o"."Amount"{S} FROM "SA"."Orders" "o")",
     true},
};

struct Route {
    const char* name;
    const char* item; // sends the statement to its route
};

const Route kRoutes[] = {
    {"text", ""},
    {"parser", R"(, TRIM("o"."Ship Mode") AS "SM")"},
};

struct Case {
    std::string label;
    std::string sql;
    std::vector<std::string> sentHas;   // patterns (any case) the SQL sent must hold
    std::vector<std::string> sentLacks; // patterns it must not hold
    int rows = kServerRows;             // rows the client gets; -1 refused
    const char* error = nullptr;        // part of the refusal's message
    bool schemaOnly = false;            // the columns only were asked for
};

std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The table of the generic tools: every limit clause in every place, on both
// routes; and the limit of the statement together with an inner one.
std::vector<Case> limitCases()
{
    std::vector<Case> cases;
    for (const Route& route : kRoutes)
        for (const Place& place : kPlaces) {
            // The parser route's TRIM is not given to a WITH body's outer
            // block in a scalar place: it stays where {S} is.
            auto build = [&](const std::string& clause) {
                return replaced(replaced(place.sql, "{C}", clause), "{S}", route.item);
            };
            const std::string where = std::string(route.name) + " route, " + place.name + ": ";
            if (place.nested) {
                cases.push_back({where + "LIMIT 3 stays with its block",
                                 build(" LIMIT 3"),
                                 {R"(FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)"},
                                 {R"(\bLIMIT\b)"},
                                 kServerRows});
                cases.push_back({where + "LIMIT 0 stays with its block",
                                 build(" LIMIT 0"),
                                 {R"(FETCH\s+FIRST\s+0\s+ROWS\s+ONLY)"},
                                 {R"(\bLIMIT\b)"},
                                 kServerRows});
                cases.push_back({where + "FETCH FIRST stays with its block",
                                 build(" FETCH FIRST 4 ROWS ONLY"),
                                 {R"(FETCH\s+FIRST\s+4\s+ROWS\s+ONLY)"},
                                 {},
                                 kServerRows});
                // Rows skipped stay with their block, in the server's dialect.
                cases.push_back({where + "LIMIT 3 OFFSET 2 stays with its block",
                                 build(" LIMIT 3 OFFSET 2"),
                                 {R"(OFFSET\s+2\s+ROWS\s+FETCH\s+(NEXT|FIRST)\s+3\s+ROWS\s+ONLY)"},
                                 {R"(\bLIMIT\b)"},
                                 kServerRows});
                cases.push_back({where + "OFFSET 2 ROWS FETCH NEXT 3 stays with its block",
                                 build(" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY"),
                                 {R"(OFFSET\s+2\s+ROWS\s+FETCH\s+NEXT\s+3\s+ROWS\s+ONLY)"},
                                 {},
                                 kServerRows});
                // The statement's own limit caps the rows; the inner one stays.
                cases.push_back({where + "inner LIMIT 3 and outer LIMIT 10",
                                 build(" LIMIT 3") + " LIMIT 10",
                                 {R"(FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)"},
                                 {R"(\bLIMIT\b)"},
                                 10});
            } else {
                cases.push_back({where + "LIMIT 7 caps the rows", build(" LIMIT 7"), {}, {R"(\bLIMIT\b)"}, 7});
                cases.push_back(
                    {where + "LIMIT 0 gives no row", build(" LIMIT 0"), {}, {R"(\bLIMIT\b)"}, 0, nullptr, true});
                // The server skips the rows; the driver caps what follows.
                cases.push_back({where + "LIMIT 7 OFFSET 5: the server skips 5, 7 rows",
                                 build(" LIMIT 7 OFFSET 5"),
                                 {R"(OFFSET\s+5\s+ROWS\s*$)"},
                                 {R"(\bLIMIT\b)"},
                                 7});
                cases.push_back({where + "LIMIT 5, 7: the server skips 5, 7 rows",
                                 build(" LIMIT 5, 7"),
                                 {R"(OFFSET\s+5\s+ROWS\s*$)"},
                                 {R"(\bLIMIT\b)"},
                                 7});
                cases.push_back({where + "OFFSET 5 ROWS FETCH NEXT 7 is sent as written",
                                 build(" OFFSET 5 ROWS FETCH NEXT 7 ROWS ONLY"),
                                 {R"(OFFSET\s+5\s+ROWS\s+FETCH\s+NEXT\s+7\s+ROWS\s+ONLY\s*$)"},
                                 {},
                                 7});
                cases.push_back(
                    {where + "OFFSET 5 alone", build(" OFFSET 5"), {R"(OFFSET\s+5\s+ROWS\s*$)"}, {}, kServerRows});
            }
        }
    return cases;
}

// GROUP BY ordinals: the whole item of the block's own select list.
std::vector<Case> groupByCases()
{
    std::vector<Case> cases;
    for (const Route& route : kRoutes) {
        // The parser route's TRIM goes inside the CASE.
        const std::string condition = *route.item ? R"(trim("o"."Region") = 'East')" : R"("o"."Amount" > 100)";
        const std::string grouped =
            "SELECT case when " + condition +
            R"( then 'big' else 'small' end, COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)";
        const std::string constant = std::string(R"(SELECT 'x' AS "K", "o"."Region")") + route.item +
                                     R"(, "o"."Cust", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1, 2, )" +
                                     (*route.item ? "4" : "3");
        const std::vector<std::string> caseKept = {R"(GROUP\s+BY\s+CASE\s+WHEN)"};
        const std::vector<std::string> noAmountGroup = {R"(GROUP\s+BY\s+("SA"\.)?("Orders"\.|"o"\.)?"Amount")",
                                                        R"(GROUP\s+BY\s+1\b)"};
        const std::string where = std::string(route.name) + " route, ";
        cases.push_back({where + "statement: GROUP BY 1 of a CASE", grouped, caseKept, noAmountGroup});
        cases.push_back({where + "derived table: GROUP BY 1 of a CASE",
                         R"(SELECT "d"."N" FROM ()" + grouped + R"() "d")", caseKept, noAmountGroup});
        cases.push_back({where + "WITH body: GROUP BY 1 of a CASE",
                         R"(WITH "g" AS ()" + grouped + R"() SELECT "g"."N" FROM "g")", caseKept, noAmountGroup});
        cases.push_back(
            {where + "UNION branch: GROUP BY 1 of a CASE", grouped + " UNION ALL " + grouped, caseKept, noAmountGroup});
        // A constant is counted and groups nothing.
        cases.push_back(
            {where + "statement: constants counted",
             constant,
             {R"(GROUP\s+BY\s+("SA"\.)?("Orders"\.|"o"\.)?"Region"\s*,\s*("SA"\.)?("Orders"\.|"o"\.)?"Cust")"},
             {R"(GROUP\s+BY\s+'x')", R"(COUNT\(\*\)\s*$)"}});
    }
    return cases;
}

// Tables of one subject area with no condition between them: a CROSS JOIN,
// or a comma join whose WHERE compares no two of them, is the cross product
// of their rows, never the subject area's own join (FROM "SA"); in every
// block place. A comma join whose WHERE joins them is the server's join.
std::vector<Case> crossProductCases()
{
    std::vector<Case> cases;
    const std::string crossed = R"("SA"."Orders" "o" CROSS JOIN "SA"."Customers" "c")";
    const std::string comma = R"("SA"."Orders" "o", "SA"."Customers" "c")";
    const std::string joined = R"("SA"."Orders" "o", "SA"."Customers" "c" WHERE "o"."Cust" = "c"."Cust")";
    // Kept: the CROSS JOIN as the server's INNER JOIN ON (1=1), a comma
    // join as written.
    const std::vector<std::string> crossKept = {
        R"(JOIN\s*("SA"\.)?"Customers"\s*("c"\s*)?ON\s*\(\s*1\s*=\s*1\s*\)|CROSS\s+JOIN)"};
    const std::vector<std::string> commaKept = {R"("Orders"\s*"o"\s*,\s*"SA"\."Customers"\s*"c")"};
    // Folded into one read of the subject area: the customer's columns
    // named through it.
    const std::vector<std::string> folded = {R"re("SA"\."Customers"\."(Name|Cust)")re"};
    // {F} the FROM list, {S} an extra item of the FROM list's block.
    struct Shape {
        const char* name;
        const char* sql;
        bool folds;
    } const shapes[] = {
        {"statement", R"(SELECT "o"."Amount", "c"."Name"{S} FROM {F})", true},
        {"derived table",
         R"(SELECT "t"."Amount" FROM (SELECT "o"."Amount" AS "Amount", "c"."Name" AS "Name"{S} FROM {F}) "t")", true},
        {"IN",
         R"(SELECT "x"."Amount" FROM "SA"."Orders" "x" WHERE "x"."Cust" IN (SELECT "o"."Cust"{S} FROM {F} AND "c"."Name" = 'A'))",
         false},
        {"EXISTS",
         R"(SELECT "x"."Amount" FROM "SA"."Orders" "x" WHERE EXISTS (SELECT "o"."Cust", "c"."Name"{S} FROM {F}))",
         false},
        {"WITH body",
         R"(WITH "w" AS (SELECT "o"."Amount" AS "Amount", "c"."Name" AS "Name"{S} FROM {F}) SELECT "w"."Amount" FROM "w")",
         false},
        {"UNION branch",
         R"(SELECT "x"."Amount", "x"."Region"{S} FROM "SA"."Orders" "x" UNION ALL SELECT "o"."Amount", "c"."Name"{S} FROM {F})",
         true},
    };
    for (const Route& route : kRoutes)
        for (const Shape& shape : shapes) {
            const std::string where = std::string(route.name) + " route, " + shape.name + ": ";
            const std::string extra = *route.item ? R"(, TRIM("o"."Region") AS "TR")" : "";
            std::string sql = replaced(shape.sql, "{S}", extra);
            if (std::string(shape.name) == "UNION branch" && *route.item)
                sql = replaced(sql, R"(TRIM("o"."Region") AS "TR" FROM "SA"."Orders" "x")",
                               R"(TRIM("x"."Region") AS "TR" FROM "SA"."Orders" "x")");
            // The IN shape adds its own filter: WHERE for the lists without one.
            auto with = [&](const std::string& from) {
                std::string out = replaced(sql, "{F}", from);
                if (from.find("WHERE") == std::string::npos)
                    out = replaced(out, R"( AND "c"."Name")", R"( WHERE "c"."Name")");
                return out;
            };
            cases.push_back({where + "CROSS JOIN stays a cross product", with(crossed), crossKept, folded});
            cases.push_back(
                {where + "comma join without a condition stays a cross product", with(comma), commaKept, folded});
            // Tables compared in WHERE are the subject area's own join (where
            // the step reads the block: the statement, a derived table, a
            // set branch).
            if (shape.folds)
                cases.push_back({where + "comma join with its condition is the server's join",
                                 with(joined),
                                 {R"(FROM\s+"SA"(?!\s*\.))", folded.front()},
                                 {}});
        }
    return cases;
}

// A sub-query of a WHERE, a HAVING or a select list reads the subject area
// as the statement does: its tables become one FROM of the subject area and
// its columns are named through it, on both routes. One that reads a name
// of the block around it (a correlated sub-query) keeps every table as
// written: one FROM of the subject area would make the outer row's column
// the sub-query's own.
std::vector<Case> subQueryAreaCases()
{
    std::vector<Case> cases;
    const std::string customers = R"(SELECT "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Name" <> 'x')";
    const std::string average = R"(SELECT AVG("a"."Amount") FROM "SA"."Orders" "a")";
    struct Shape {
        const char* name;
        std::string sql; // {S}: the route's extra select item
    } const shapes[] = {
        {"IN", R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Cust" IN ()" + customers + ")"},
        {"NOT IN", R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Cust" NOT IN ()" + customers + ")"},
        {"comparison", R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Amount" > ()" + average + ")"},
        {"scalar item", R"(SELECT "o"."Amount"{S}, ()" + average + R"() AS "Avg" FROM "SA"."Orders" "o")"},
        {"HAVING",
         R"(SELECT "o"."Region"{S}, SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region"{G} )"
         R"(HAVING SUM("o"."Amount") > ()" +
             average + ")"},
        {"IN inside IN",
         R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" FROM "SA"."Customers" )"
         R"("c" WHERE "c"."Cust" IN (SELECT "d"."Cust" FROM "SA"."Orders" "d" WHERE "d"."Amount" > 5)))"},
    };
    const std::vector<std::string> aliasedTables = {R"re("SA"\."(Orders|Customers)"\s+"[acdo]")re"};
    for (const Route& route : kRoutes)
        for (const Shape& shape : shapes) {
            const std::string where = std::string(route.name) + " route, " + shape.name + ": ";
            const bool parser = *route.item != 0;
            std::string sql = replaced(shape.sql, "{S}", route.item);
            sql = replaced(sql, "{G}", parser ? R"(, TRIM("o"."Ship Mode"))" : "");
            cases.push_back(
                {where + "the sub-query reads the subject area",
                 sql,
                 {R"re(\(\s*SELECT\s+(AVG\()?"SA"\."(Customers|Orders)"\.("Cust"|"Amount")\)?\s+FROM\s+"SA"\s)re"},
                 aliasedTables});
        }
    for (const Route& route : kRoutes) {
        const std::string where = std::string(route.name) + " route, correlated ";
        cases.push_back(
            {where + "IN keeps its tables",
             replaced(R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Cust" IN (SELECT "c"."Cust" )"
                      R"(FROM "SA"."Customers" "c" WHERE "c"."Region" = "o"."Region"))",
                      "{S}", route.item),
             {R"("SA"\."Customers"\s+"c")", R"("c"\."Region"\s*=\s*"o"\."Region")"},
             {}});
        cases.push_back({where + "comparison keeps its tables",
                         replaced(R"(SELECT "o"."Amount"{S} FROM "SA"."Orders" "o" WHERE "o"."Amount" > (SELECT )"
                                  R"(AVG("a"."Amount") FROM "SA"."Orders" "a" WHERE "a"."Cust" = "o"."Cust"))",
                                  "{S}", route.item),
                         {R"("SA"\."Orders"\s+"a")", R"("a"\."Cust"\s*=\s*"o"\."Cust")"},
                         {}});
    }
    return cases;
}

// Row previews and the tools' own spellings.
std::vector<Case> previewCases()
{
    return {
        {"generic: SELECT * with LIMIT is sent", R"(SELECT * FROM "SA"."Orders" LIMIT 200)", {R"(\bFROM\b)"}, {}, 200},
        {"generic: SELECT TOP n * is sent", R"(SELECT TOP 20 * FROM "SA"."Orders")", {R"(\bFROM\b)"}, {}, 20},
        {"generic: SELECT * FETCH FIRST is sent",
         R"(SELECT * FROM "SA"."Orders" FETCH FIRST 5 ROWS ONLY)",
         {R"(\bFROM\b)"},
         {},
         5},
        {"generic: TOP 0 gives no row",
         R"(SELECT TOP 0 "o"."Amount" FROM "SA"."Orders" "o")",
         {},
         {},
         0,
         nullptr,
         true},
    };
}

struct ToolCases {
    const ToolProcess* tool;
    std::vector<Case> cases;

    std::vector<std::string> statements() const
    {
        std::vector<std::string> all;
        for (const Case& c : cases)
            all.push_back(c.sql);
        return all;
    }
};

std::vector<ToolCases> allCases()
{
    std::vector<ToolCases> all;
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kDbeaverTool}) {
        ToolCases t{tool, {}};
        for (auto part : {limitCases(), groupByCases(), previewCases(), crossProductCases(), subQueryAreaCases()})
            t.cases.insert(t.cases.end(), part.begin(), part.end());
        all.push_back(t);
    }
    // Power BI and Qlik: their previews, TOP 0, a sub-query's limit kept with
    // its block (never moved to the result, never refused), and CROSS JOIN
    // kept a cross product.
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool}) {
        ToolCases t{tool, {}};
        t.cases.push_back({"preview: select top 1000 * is sent",
                           R"(select top 1000 * from "SA"."Orders" "$Table")",
                           {R"(\bfrom\b)"},
                           {},
                           kServerRows});
        t.cases.push_back({"preview: LIMIT 200 is sent",
                           R"(select * from "SA"."Orders" "$Table" limit 200)",
                           {R"(\bfrom\b)"},
                           {},
                           200});
        t.cases.push_back({"top 0 gives no row",
                           R"(select top 0 "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table")",
                           {},
                           {},
                           0,
                           nullptr,
                           true});
        t.cases.push_back({"LIMIT 0 gives no row",
                           R"(select "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table" limit 0)",
                           {},
                           {},
                           0,
                           nullptr,
                           true});
        // Rows skipped without a LIMIT: the statement's OFFSET in the
        // server's words, its FETCH the row cap as well.
        t.cases.push_back({"OFFSET 5 alone is sent as OFFSET 5 ROWS",
                           R"(select "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table" offset 5)",
                           {R"(OFFSET\s+5\s+ROWS\s*$)"},
                           {},
                           kServerRows});
        t.cases.push_back(
            {"OFFSET 5 ROWS FETCH NEXT 7 is sent as written and caps the rows",
             R"(select "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table" offset 5 rows fetch next 7 rows only)",
             {R"(OFFSET\s+5\s+ROWS\s+FETCH\s+NEXT\s+7\s+ROWS\s+ONLY\s*$)"},
             {},
             7});
        for (const Place& place : kPlaces) {
            if (!place.nested)
                continue;
            auto build = [&](const std::string& clause) {
                return replaced(replaced(place.sql, "{C}", clause), "{S}", "");
            };
            // A sub-query's rows skipped stay with its block (never refused,
            // never the result's): OFFSET m ROWS FETCH NEXT n ROWS ONLY; on
            // the text route and on the parser route (a TRIM in the
            // statement's select list).
            for (const Route& route : kRoutes) {
                auto on = [&](const std::string& clause) {
                    return replaced(replaced(place.sql, "{C}", clause), "{S}", route.item);
                };
                const std::string where = std::string(route.name) + " route, " + place.name + ": ";
                t.cases.push_back({where + "OFFSET 2 ROWS FETCH NEXT 3 stays with its block",
                                   on(" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY"),
                                   {R"(OFFSET\s+2\s+ROWS\s+FETCH\s+NEXT\s+3\s+ROWS\s+ONLY)"},
                                   {},
                                   kServerRows});
                t.cases.push_back({where + "LIMIT 3 OFFSET 2 stays with its block",
                                   on(" LIMIT 3 OFFSET 2"),
                                   {R"(OFFSET\s+2\s+ROWS\s+FETCH\s+(NEXT|FIRST)\s+3\s+ROWS\s+ONLY)"},
                                   {R"(\bLIMIT\b)"},
                                   kServerRows});
                t.cases.push_back({where + "OFFSET 2 alone stays with its block",
                                   on(" OFFSET 2"),
                                   {R"(OFFSET\s+2\s+ROWS)"},
                                   {},
                                   kServerRows});
                t.cases.push_back({where + "inner OFFSET and FETCH, outer LIMIT 10",
                                   on(" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY") + " LIMIT 10",
                                   {R"(OFFSET\s+2\s+ROWS\s+FETCH\s+NEXT\s+3\s+ROWS\s+ONLY)"},
                                   {R"(\bLIMIT\b)"},
                                   10});
            }
            t.cases.push_back({std::string(place.name) + ": an inner LIMIT stays with its block",
                               build(" LIMIT 3"),
                               {R"(FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)"},
                               {R"(\bLIMIT\b)"},
                               kServerRows});
            t.cases.push_back({std::string(place.name) + ": an inner LIMIT 0 stays with its block",
                               build(" LIMIT 0"),
                               {R"(FETCH\s+FIRST\s+0\s+ROWS\s+ONLY)"},
                               {R"(\bLIMIT\b)", R"(\(\s*1\s*=\s*2\s*\))"},
                               kServerRows});
            // The words of a limit in a comment are no limit.
            t.cases.push_back({std::string(place.name) + ": a comment's LIMIT is no limit",
                               build(" /* LIMIT 9 */ LIMIT 3 -- TOP 8\n"),
                               {R"(FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)"},
                               {R"(FETCH\s+FIRST\s+[98]\b)", R"(\bLIMIT\s+3\b)"},
                               kServerRows});
            t.cases.push_back({std::string(place.name) + ": inner LIMIT 3 and outer LIMIT 10",
                               build(" LIMIT 3") + " LIMIT 10",
                               {R"(FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)"},
                               {R"(\bLIMIT\b)"},
                               10});
            // Power BI's own spelling of a sub-query's limit: top n.
            std::string top = replaced(place.sql, "{C}", "");
            top = replaced(top, "{S}", "");
            const size_t inner = top.find("SELECT", 1);
            top.replace(inner, 6, "select top 4");
            t.cases.push_back({std::string(place.name) + ": an inner top n stays with its block",
                               top,
                               {R"(FETCH\s+FIRST\s+4\s+ROWS\s+ONLY)"},
                               {R"(\bTOP\b)"},
                               kServerRows});
        }
        // A GROUP BY whose removal would change the block's grain (a total
        // per region) stays, in every block place; one that only repeats
        // the select list may go.
        {
            const std::string perRegion =
                R"(select sum("o"."Amount") as "S" from "SA"."Orders" "o" group by "o"."Region")";
            const std::vector<std::pair<const char*, std::string>> grouped = {
                {"statement", perRegion},
                {"derived table", R"(select "d"."S" as "S" from ()" + perRegion + R"() "d")"},
                {"IN",
                 R"(select "x"."Amount" as "A" from "SA"."Orders" "x" where "x"."Amount" in ()" + perRegion + ")"},
                {"EXISTS", R"(select "x"."Amount" as "A" from "SA"."Orders" "x" where exists ()" + perRegion + ")"},
                {"scalar", R"(select ()" + perRegion + R"() as "S" from "SA"."Customers" "x")"},
                {"WITH body", R"(with "w" as ()" + perRegion + R"() select "w"."S" as "S" from "w")"},
                {"UNION branch", R"(select "x"."Amount" as "S" from "SA"."Orders" "x" union all )" + perRegion},
            };
            for (const auto& g : grouped)
                t.cases.push_back({std::string(g.first) + ": a GROUP BY that sets the grain stays",
                                   g.second,
                                   {R"re(GROUP\s+BY\s+("SA"\.)?("Orders"\.|"o"\.)"Region")re"},
                                   {},
                                   kServerRows});
        }
        t.cases.push_back(
            {"CROSS JOIN of two tables stays a cross product",
             R"(select "o"."Amount" as "Amount", "c"."Name" as "Name" from "SA"."Orders" "o" cross join "SA"."Customers" "c")",
             {R"(\bJOIN\s*("SA"\.)?"Customers"[^()]*ON\s*\(\s*1\s*=\s*1\s*\)|CROSS\s+JOIN)"},
             {R"(FROM\s+"SA"\s*$)"},
             kServerRows});
        t.cases.push_back(
            {"CROSS JOIN of a derived table stays a cross product",
             R"(select "o"."Amount" as "Amount", "x"."M" as "M" from "SA"."Orders" "o" cross join (select max("c"."Cust") as "M" from "SA"."Customers" "c") "x")",
             {R"(\)\s*"x"\s+ON\s*\(\s*1\s*=\s*1\s*\)|CROSS\s+JOIN)"},
             {},
             kServerRows});
        all.push_back(t);
    }
    return all;
}

using ToolRun = StatementRun;

bool found(const std::string& text, const std::string& pattern)
{
    return std::regex_search(text, std::regex(pattern, std::regex::icase | std::regex::ECMAScript));
}

bool isSchemaRequest(const std::string& sql)
{
    return found(sql, R"(\(\s*1\s*=\s*2\s*\))");
}

// Each statement through the driver under the tool's process name (pyodbc,
// one connection): its rows or error and the SQL the fake server received.
std::vector<ToolRun> runUnder(const ToolProcess& tool, const std::vector<std::string>& statements)
{
    return runToolStatements(tool, kScenario, statements);
}

TEST(BlockClauseEndToEnd, EveryClauseRuleWorksInTheBlockItStandsIn)
{
    for (const ToolCases& t : allCases()) {
        const std::vector<ToolRun> runs = runUnder(*t.tool, t.statements());
        ASSERT_EQ(runs.size(), t.cases.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            const Case& c = t.cases[i];
            const ToolRun& run = runs[i];
            SCOPED_TRACE(std::string(t.tool->name) + ": " + c.label + "\n  statement: " + c.sql);
            const std::string sentList = run.sentList();
            if (c.rows == -2) {
                // Refused, or sent with the inner limit kept in its block.
                if (!run.error.empty()) {
                    EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error << sentList;
                    continue;
                }
            } else if (c.rows < 0) {
                EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error << sentList;
                continue;
            }
            EXPECT_TRUE(run.error.empty()) << run.error << sentList;
            EXPECT_FALSE(run.sent.empty()) << "nothing was sent";
            if (!run.error.empty() || run.sent.empty())
                continue;
            const std::string& last = run.sent.back();
            if (c.rows != -2) {
                EXPECT_EQ(run.rowCount, c.rows) << sentList;
            }
            EXPECT_EQ(isSchemaRequest(last), c.schemaOnly) << sentList;
            for (const std::string& p : c.sentHas)
                EXPECT_TRUE(found(last, p)) << "missing " << p << sentList;
            for (const std::string& p : c.sentLacks)
                EXPECT_FALSE(found(last, p)) << "holds " << p << sentList;
        }
    }
}

// Every statement of the table gives, on every route, the rows it means
// over the scenario's data (the fake evaluates what it receives).
void expectEveryStatementsRowsOnEveryRoute(const std::string& scenarioJson)
{
    const std::vector<samerows::Known> known;
    for (const ToolCases& t : allCases()) {
        // MS Query and DBeaver take the generic tools' routes with the same
        // table: Tableau's run stands for them.
        if (t.tool == &kMsQueryTool || t.tool == &kDbeaverTool)
            continue;
        samerows::expectSameRows(*t.tool, t.statements(), t.tool != &kPowerBiTool && t.tool != &kQlikTool, known,
                                 scenarioJson);
    }
}

TEST(BlockClauseEndToEnd, EveryStatementGivesTheRowsItMeansOnEveryRoute)
{
    expectEveryStatementsRowsOnEveryRoute(samerows::kSameRowsScenario);
}

// The same over a model whose Amount is a measure the server sums where a
// request names it bare, attribute-only requests answered distinct: a
// clause moved to another block or a lost grouping shows as other rows.
TEST(BlockClauseEndToEnd, EveryStatementGivesTheRowsItMeansOverAModelWithMeasures)
{
    expectEveryStatementsRowsOnEveryRoute(
        samerows::withServerSemantics(samerows::kSameRowsScenario, {{"Amount", "sum"}}));
}

// Table (b) end to end: each text rule's trigger inside a literal or a
// quoted name reaches the server as the client wrote it, under every
// family's process name, and the statement is answered with its rows: no
// probe taken, no schema-only request, no report, no row cap.
TEST(BlockClauseEndToEnd, TriggersInALiteralOrANameReachTheServerAsWritten)
{
    struct Trigger {
        const char* rule;
        const char* text;
        bool generic; // the generic tools' routes apply it (Power BI and Qlik's do all)
    } const triggers[] = {
        {"row-count probe", R"(SUM(1) AS "COL")", true},
        {"schema probe", R"(SELECT 1 AS "COL" FROM "SA"."Orders")", true},
        {"probe phrase CREATE LOCAL", "CREATE LOCAL TEMPORARY TABLE t", true},
        {"probe phrase DROP TABLE", "DROP TABLE t", true},
        {"probe alias SUBQUERY", R"(x AS "SUBQUERY")", true},
        {"long text conversion", "{fn CONVERT(x, SQL_LONGVARCHAR)}", true},
        {"current date function", "CURRENT_DATE()", true},
        {"current timestamp function", "CURRENT_TIMESTAMP()", true},
        {"HAVING COUNT probe", "x HAVING COUNT(1) > 0", true},
        {"KSID join condition", R"(x JOIN y ON ("a"."KSID" = "b"."KSID"))", true},
        {"dummy column", R"("T"."KSCOL_DONOT_USE" AS "c")", false},
        {"bare dummy column", R"("KSCOL_DONOT_USE")", false},
        {"report path", R"(FROM "/shared/x"."y")", true},
        {"JOIN after a report path", R"(JOIN "/shared/x")", true},
        {"cross join", "a CROSS JOIN b", true},
        {"TOP", "SELECT TOP 3 x", true},
        {"LIMIT", "x LIMIT 5", true},
        {"OFFSET", "x LIMIT 5 OFFSET 2", true},
        {"FETCH FIRST", "x FETCH FIRST 5 ROWS ONLY", true},
        {"GROUP BY ordinal", "x GROUP BY 1", true},
        {"KSID count", R"({fn convert(count(distinct("KSID")), SQL_DOUBLE)})", false},
        {"count(1) as an alias", R"(count(1) as "a0" from)", false},
        {"saw name", "saw_1", true},
        {"outer join escape", "{oj a LEFT OUTER JOIN b ON a.x = b.x}", true},
        {"date escape", "{ts '2020-01-01'}", true},
        {"TRIM, BOTH and SUBSTRING", "TRIM(BOTH ' ' FROM SUBSTRING(x, 1, 2))", true},
        {"derived table", "x FROM (SELECT y FROM z) w", true},
        {"the jtest name", R"(WHERE "jtest" = 1)", true},
    };
    auto quoted = [](const std::string& t, char q) {
        std::string out(1, q);
        for (char c : t)
            out += c == q ? std::string(2, q) : std::string(1, c);
        return out + q;
    };
    struct Held {
        std::string label, sql, held;
    };
    for (const ToolProcess* tool : {&kMsQueryTool, &kTableauTool, &kDbeaverTool, &kPowerBiTool, &kQlikTool}) {
        const bool generic = tool != &kPowerBiTool && tool != &kQlikTool;
        std::vector<Held> cases;
        for (const Trigger& t : triggers) {
            if (generic && !t.generic)
                continue;
            const std::string literal = quoted(t.text, '\'');
            cases.push_back(
                {std::string(t.rule) + " in a literal",
                 R"(SELECT "o"."Amount" AS "Amount", "o"."Region" AS "Region" FROM "SA"."Orders" "o" WHERE "o"."Region" = )" +
                     literal,
                 literal});
            const std::string name = quoted(t.text, '"');
            cases.push_back({std::string(t.rule) + " in a quoted name",
                             R"(SELECT "o"."Amount" AS )" + name +
                                 R"(, "o"."Region" AS "Region" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'East')",
                             name});
        }
        std::vector<std::string> statements;
        for (const Held& c : cases)
            statements.push_back(c.sql);
        const std::vector<ToolRun> runs = runUnder(*tool, statements);
        ASSERT_EQ(runs.size(), cases.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            const Held& c = cases[i];
            const ToolRun& run = runs[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + c.label + "\n  statement: " + c.sql);
            const std::string sentList = run.sentList();
            EXPECT_TRUE(run.error.empty()) << run.error << sentList;
            ASSERT_FALSE(run.sent.empty()) << "nothing was sent";
            const std::string& last = run.sent.back();
            EXPECT_NE(last.find(c.held), std::string::npos) << "changed" << sentList;
            EXPECT_FALSE(isSchemaRequest(last)) << sentList;
            EXPECT_EQ(run.rowCount, kServerRows) << sentList;
        }
    }
}

} // namespace
