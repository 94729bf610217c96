// Statements as the tools write them, run end to end per client family: the
// shipped driver through unixODBC and pyodbc, in a process that carries the
// tool's image name (so the driver picks the tool's family as it would on
// the user's machine), against a fake BI server that evaluates the logical
// SQL it receives over sample data. Every statement runs on the text route,
// the parser route and the text route's fallback, and the rows the client
// gets must be SQLite's answer to the client's own statement on the same
// data (SameRows.h); the result's columns (the KSID column's place among
// them) are checked as the driver defines them, and every text the server
// got goes through the rewrite check (RewriteInvariants.h).
#include "RewriteInvariants.h"
#include "core/TextHelpers.h"
#include "tests/odbc/FakeBiDsn.h"
#include "tests/odbc/ToolStatementRunner.h"
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Twelve orders of five customers (each amount its own), the customers'
// managers and regions; the model joins an order to its customer.
constexpr int kOrders = 12;

const char* const kScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [
    {"name": "SA", "description": "", "tables": [
      {"name": "Orders", "description": "", "columns": [
        {"name": "Order Number", "type": "integer"}, {"name": "Amount", "type": "double"},
        {"name": "Cust", "type": "integer"}, {"name": "Ship \"Mode\"", "type": "varchar"},
        {"name": "Order Date", "type": "date"}],
       "rows": [[1, 120.5, 1, "Air", "2019-11-02"], [2, 80, 2, " Ground", "2020-01-15"],
                [3, 300, 3, "Air ", "2020-02-01"], [4, 45, 1, "Sea", "2019-12-31"],
                [5, 99.25, 4, "Air", "2020-03-10"], [6, 150, 5, "Ground", "2020-03-11"],
                [7, 60, 2, "Air", "2020-04-01"], [8, 210, 3, "Sea", "2018-06-30"],
                [9, 5, 4, "Ground", "2020-05-05"], [10, 175, 5, "Air", "2020-06-06"],
                [11, 30, 1, "Ground", "2020-07-07"], [12, 101, 3, "Air", "2021-01-01"]]},
      {"name": "Customers", "description": "", "columns": [
        {"name": "Customer Key", "type": "integer"}, {"name": "Manager Key", "type": "integer"},
        {"name": "Name", "type": "varchar"}, {"name": "Region", "type": "varchar"}],
       "rows": [[1, 100, "Ann", "East"], [2, 3, "Bob", "West"], [3, 1, "Cid", "East"], [4, 200, "Dee", "North"],
                [5, 2, "Eve", "South"]]}],
     "joins": [{"left": "Orders", "leftColumn": "Cust", "right": "Customers", "rightColumn": "Customer Key"}]},
    {"name": "B", "description": "", "tables": [
      {"name": "Stock", "description": "", "columns": [
        {"name": "Product", "type": "varchar"}, {"name": "Qty", "type": "integer"}],
       "rows": [["Bolt", 10], ["Nut", 0]]}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";

const char* const kSettings = "MaxRowsFetched=100\n";

const rewritecheck::Catalog kCatalog = {
    {L"SA",
     {{L"Orders", {L"Order Number", L"Amount", L"Cust", L"Ship \"Mode\"", L"Order Date"}},
      {L"Customers", {L"Customer Key", L"Manager Key", L"Name", L"Region"}}}},
    {L"B", {{L"Stock", {L"Product", L"Qty"}}}},
};

struct Statement {
    const ToolProcess* tool;
    const char* sql;
    int columns;       // -1: refused
    int ksidAt;        // the KSID column's place, -1 none
    const char* error; // part of the refusal's message
    bool fromCatalog;  // answered from the catalog, nothing sent
};

// clang-format off
const Statement kStatements[] = {
    // Result columns: exactly those of the select list.
    {&kTableauTool, R"(SELECT "Orders"."Order Number", "Orders"."Amount" FROM "SA"."Orders")", 2, -1},
    {&kTableauTool, R"(SELECT "Orders"."Order Number" AS "Order Number", "Orders"."Amount" AS "Amount" FROM "SA"."Orders" "Orders")", 2, -1},
    {&kTableauTool, R"(SELECT COUNT(*) FROM (SELECT * FROM "SA"."Orders") t)", 1, -1},
    {&kTableauTool, R"(select "Orders"."Cust" as "Cust", sum("Orders"."Amount") as "Total" from "SA"."Orders" "Orders" group by "Orders"."Cust")", 2, -1},
    {&kTableauTool, R"(SELECT "Orders"."Cust" AS "Cust", SUM("Orders"."Amount") AS "Total" FROM "SA"."Orders" "Orders" GROUP BY "Orders"."Cust")", 2, -1},
    {&kTableauTool, R"(SELECT "Orders"."KSID", "Orders"."Amount" FROM "SA"."Orders" "Orders")", 2, 0},
    {&kTableauTool, R"(SELECT "Orders"."Amount", "Orders"."KSID" AS "Row" FROM "SA"."Orders" "Orders")", 2, 1},
    {&kTableauTool, R"(SELECT * FROM "SA"."Orders")", 6, 0, nullptr, true},
    {&kTableauTool, R"(SELECT * FROM "SA"."Orders" "o" WHERE "o"."Cust" > 3)", 6, 0},
    // Row limits in any letter case.
    {&kTableauTool, R"(SELECT TOP 10 "Orders"."Amount" AS "Amount" FROM "SA"."Orders" "Orders")", 1, -1},
    {&kTableauTool, R"(select top 10 "Orders"."Amount" as "Amount" from "SA"."Orders" "Orders")", 1, -1},
    {&kTableauTool, R"(select "Orders"."Amount" from "SA"."Orders" "Orders" limit 7)", 1, -1},
    {&kTableauTool, R"(SELECT "Orders"."Amount" FROM "SA"."Orders" "Orders" ORDER BY "Orders"."Amount" DESC FETCH FIRST 5 ROWS ONLY)", 1, -1},
    {&kTableauTool, R"(SELECT "Orders"."Amount" FROM "SA"."Orders" "Orders" order by "Orders"."Amount" desc fetch first 4 rows only)", 1, -1},
    // Filters and the server's own join of one subject area's tables.
    {&kTableauTool, R"(SELECT "o"."Amount", "c"."Name" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Customer Key" WHERE "c"."Region" = 'East')", 2, -1},
    {&kTableauTool, R"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE "o"."Order Date" >= {d '2020-01-01'} AND "o"."Cust" IN (1, 2))", 1, -1},
    // Lower-case keywords behave as upper-case ones.
    {&kTableauTool, R"(select "o"."Amount", "c"."Name" from "SA"."Orders" "o" inner join "SA"."Customers" "c" on "o"."Cust" = "c"."Customer Key")", 2, -1},
    // KSID numbers each table's own rows: equal numbers of two tables pair unrelated rows.
    {&kTableauTool, R"(select "o"."Amount", "c"."Name" from "SA"."Orders" "o" inner join "SA"."Customers" "c" on ("o"."KSID" = "c"."KSID"))", -1, -1, "on their KSID columns"},
    // The parser route (TRIM sends a statement there at once).
    {&kTableauTool, R"(select trim("Orders"."Ship ""Mode""") as "m" from "SA"."Orders" "Orders" limit 3)", 1, -1},
    {&kTableauTool, R"(SELECT * FROM "SA"."Orders" "o" WHERE TRIM("o"."Ship ""Mode""") = 'Air')", 6, 0},
    {&kTableauTool, R"(SELECT "o"."KSID", TRIM("o"."Ship ""Mode""") FROM "SA"."Orders" "o" ORDER BY 2 DESC)", 2, 0},
    // What the Parts define and is kept: DISTINCT, HAVING COUNT(1) > 0.
    {&kTableauTool, R"(SELECT DISTINCT "Orders"."Cust" AS "Cust" FROM "SA"."Orders" "Orders")", 1, -1},
    {&kTableauTool, R"(SELECT DISTINCT TRIM("Orders"."Ship ""Mode""") AS "m" FROM "SA"."Orders" "Orders")", 1, -1},
    {&kTableauTool, R"(SELECT "Orders"."Cust" AS "Cust" FROM "SA"."Orders" "Orders" GROUP BY "Orders"."Cust" HAVING COUNT(1) > 0)", 1, -1},
    // A derived table's limit and order stay with it.
    {&kTableauTool, R"(SELECT "t"."Amount" FROM (SELECT TOP 5 "o"."Amount" AS "Amount" FROM "SA"."Orders" "o" ORDER BY "o"."Amount" DESC) "t")", 1, -1},
    // A limit the server cannot take is refused, not turned into another.
    {&kTableauTool, R"(SELECT TOP 10 PERCENT "Orders"."Amount" FROM "SA"."Orders" "Orders")", -1, -1, "TOP 10 PERCENT\" cannot be kept"},
    // Spellings: the server's own form, the catalog part, another catalog.
    {&kTableauTool, R"(SELECT "SA"."Orders"."Amount" FROM "SA")", 1, -1},
    {&kTableauTool, R"(SELECT "Orders"."Amount" FROM "127.0.0.1"."SA"."Orders" "Orders")", 1, -1},
    {&kTableauTool, R"(SELECT "Orders"."Amount" FROM "other host"."SA"."Orders" "Orders")", -1, -1, "catalog"},
    // A name of the WITH clause, quoted and holding a blank, is the query's own, not a table.
    {&kTableauTool, R"(WITH "o x" ("A") AS (SELECT "Orders"."Amount" FROM "SA"."Orders" "Orders") SELECT "o x"."A" AS "A" FROM "o x")", 1, -1},
    // MS Query: partly quoted names, {oj}, row-count wrappers.
    {&kMsQueryTool, R"(SELECT Orders."Order Number", Orders.Amount FROM "SA".Orders Orders)", 2, -1},
    {&kMsQueryTool, R"(SELECT Orders.Amount FROM "SA".Orders Orders WHERE (Orders.Cust=3) ORDER BY Orders.Amount)", 1, -1},
    {&kMsQueryTool, R"(SELECT "Orders"."Amount", "Customers"."Name" FROM {oj "SA"."Orders" "Orders" LEFT OUTER JOIN "SA"."Customers" "Customers" ON "Orders"."Cust" = "Customers"."Customer Key"})", 2, -1},
    {&kMsQueryTool, R"(SELECT COUNT(*) FROM (SELECT * FROM "SA"."Orders") t)", 1, -1},
    // Qlik: its LIMIT is kept.
    {&kQlikTool, R"(SELECT "Orders"."Amount" FROM "SA"."Orders" LIMIT 10)", 1, -1},
    {&kQlikTool, R"(SELECT "Orders"."Amount" FROM "SA"."Orders" limit 6)", 1, -1},
    {&kQlikTool, R"(SELECT "Orders"."Amount", "Orders"."Cust" FROM "SA"."Orders")", 2, -1},
    {&kQlikTool, R"(WITH "o x" AS (SELECT "Orders"."Amount" AS "Amount" FROM "SA"."Orders" "Orders") SELECT "o x"."Amount" FROM "o x")", 1, -1},
    // Power BI: plain reads and TOP.
    {&kPowerBiTool, R"(select "$Table"."Amount" as "Amount", "$Table"."Cust" as "Cust" from "SA"."Orders" as "$Table")", 2, -1},
    {&kPowerBiTool, R"(select top 100 "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table")", 1, -1},
    {&kPowerBiTool, R"(select top 25 "$Table"."Amount" as "Amount" from "SA"."Orders" as "$Table")", 1, -1},
    {&kPowerBiTool, R"(select "$Table"."Amount" as "Amount" from "127.0.0.1"."SA"."Orders" as "$Table")", 1, -1},
    {&kQlikTool, R"(SELECT "Orders"."Amount" FROM "127.0.0.1"."SA"."Orders")", 1, -1},
    {&kQlikTool, R"(SELECT "Orders"."Amount" FROM "elsewhere"."SA"."Orders")", -1, -1, "catalog \"elsewhere\""},
};
// clang-format on

class ToolStatementsEndToEndTest : public testing::Test
{
  protected:
    ToolStatementsEndToEndTest() : dsn(dir, kScenario, QV_DRIVER_PATH) {}
    void SetUp() override { writeDriverSettings(dir, kSettings); }

    TempDir dir;
    FakeBiDsn dsn;
};

bool isSchemaRequest(const std::string& sql)
{
    return squeezedSql(sql).find("( 1 = 2 )") != std::string::npos ||
           squeezedSql(sql).find("(1=2)") != std::string::npos;
}

// The row limit of the statement's outermost block (0 none): a TOP after its
// first SELECT, a LIMIT or FETCH FIRST at its end.
uint64_t outerRowLimit(const std::string& sql)
{
    static const std::regex top(R"(^\s*SELECT\s+(DISTINCT\s+)?TOP\s+(\d+)\s)", std::regex::icase);
    static const std::regex tail(R"(\b(LIMIT|FETCH\s+FIRST)\s+(\d+)[^()]*$)", std::regex::icase);
    std::smatch m;
    if (std::regex_search(sql, m, top) || std::regex_search(sql, m, tail))
        return std::stoull(m[2].str());
    return 0;
}

// What every statement that read rows sent: sound texts, the last one the
// data request, which kept the statement's meaning.
void expectSoundTexts(const std::string& statement, const StatementRun& r, const std::string& sentList)
{
    for (const std::string& sql : r.sent) {
        const auto problems = rewritecheck::checkSentText(utf8ToWide(sql), &kCatalog);
        EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << sentList;
    }
    const std::string& rowsText = r.sent.back();
    EXPECT_FALSE(isSchemaRequest(rowsText)) << sentList;
    rewritecheck::Outcome outcome;
    outcome.sent = utf8ToWide(rowsText);
    // The rows themselves show whether the limit held (SameRows.h); a
    // driver's row cap stands for the statement's own limit.
    outcome.rowCap = outerRowLimit(statement);
    const auto problems = rewritecheck::check(utf8ToWide(statement), outcome, &kCatalog);
    EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << sentList;
}

bool isGeneric(const ToolProcess* tool)
{
    return tool != &kPowerBiTool && tool != &kQlikTool;
}

TEST_F(ToolStatementsEndToEndTest, EachToolGetsWhatItsStatementsAskFor)
{
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kQlikTool, &kPowerBiTool}) {
        // Statements that read rows run on every route, their rows judged
        // against SQLite's; a SELECT * the catalog answers reads none.
        std::vector<const Statement*> statements, fromCatalog;
        std::vector<std::string> texts, catalogTexts;
        for (const Statement& s : kStatements) {
            if (s.tool != tool)
                continue;
            (s.fromCatalog ? fromCatalog : statements).push_back(&s);
            (s.fromCatalog ? catalogTexts : texts).push_back(s.sql);
        }
        const auto routes = samerows::expectSameRows(*tool, texts, isGeneric(tool), {}, kScenario, kSettings);
        // The columns as the driver defines them, on the text route.
        const std::vector<StatementRun>& runs = routes.front();
        for (size_t i = 0; i < runs.size() && i < statements.size(); ++i) {
            const Statement& s = *statements[i];
            const StatementRun& r = runs[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + s.sql);
            const std::string sentList = r.sentList();
            if (s.columns < 0) {
                EXPECT_NE(r.error.find(s.error), std::string::npos) << r.error << sentList;
                EXPECT_TRUE(r.sent.empty()) << sentList;
                continue;
            }
            ASSERT_TRUE(r.error.empty()) << r.error << sentList;
            EXPECT_EQ(static_cast<int>(r.names.size()), s.columns) << sentList;
            for (size_t c = 0; c < r.names.size(); ++c)
                EXPECT_EQ(r.names[c] == "KSID", static_cast<int>(c) == s.ksidAt) << "column " << c << sentList;
            ASSERT_FALSE(r.sent.empty());
            expectSoundTexts(s.sql, r, sentList);
        }
        if (catalogTexts.empty())
            continue;
        const std::vector<StatementRun> answered = runToolStatementsIn(dir, dsn, *tool, catalogTexts, true, 120);
        for (size_t i = 0; i < answered.size() && i < fromCatalog.size(); ++i) {
            const Statement& s = *fromCatalog[i];
            const StatementRun& r = answered[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + s.sql);
            ASSERT_TRUE(r.error.empty()) << r.error;
            EXPECT_EQ(static_cast<int>(r.names.size()), s.columns);
            EXPECT_EQ(r.names.empty() ? "" : r.names[static_cast<size_t>(s.ksidAt)], "KSID");
            EXPECT_EQ(r.rowCount, 0);
            EXPECT_TRUE(r.sent.empty()) << r.sentList();
        }
    }
}

// Every tool's statements over the model with Amount and Qty as measures
// the server sums where a request names them bare, attribute-only requests
// answered distinct.
TEST_F(ToolStatementsEndToEndTest, EachToolGetsTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    const std::string measures = samerows::withServerSemantics(kScenario, {{"Amount", "sum"}, {"Qty", "sum"}});
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kQlikTool, &kPowerBiTool}) {
        std::vector<std::string> texts;
        for (const Statement& s : kStatements)
            if (s.tool == tool && !s.fromCatalog)
                texts.push_back(s.sql);
        samerows::expectSameRows(*tool, texts, isGeneric(tool), {}, measures, kSettings);
    }
}

} // namespace

namespace
{

// Answers that are no answer to the query: the message says what came back.
const char* const kBrokenScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "SA", "description": "", "tables": [
      {"name": "Orders", "description": "", "columns": [{"name": "Amount", "type": "double"}]}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "columnsFromSelect": true, "generateRows": 3}],
  "faults": [
    {"operation": "executeSQLQuery", "sqlContains": "\"page\"", "times": 0, "kind": "html", "status": 200,
     "html": "<html><body>Sign in</body></html>"},
    {"operation": "executeSQLQuery", "sqlContains": "\"moved\"", "times": 0, "kind": "html", "status": 302},
    {"operation": "executeSQLQuery", "sqlContains": "\"garbled\"", "times": 0, "kind": "html", "status": 200,
     "html": "<soap:Envelope><soap:Body><sawsoap:executeSQLQueryResult>"}
  ]
})json";

TEST(BrokenAnswersEndToEnd, AreReportedAsWhatTheyAre)
{
    TempDir dir;
    FakeBiDsn dsn(dir, kBrokenScenario, QV_DRIVER_PATH);
    const CommandResult r = dsn.python(R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', autocommit=True)
for alias in ['page', 'moved', 'garbled']:
    try:
        c.cursor().execute('SELECT "Orders"."Amount" AS "%s" FROM "SA"."Orders"' % alias).fetchall()
        print('MESSAGE', alias, 'none')
    except pyodbc.Error as e:
        print('MESSAGE', alias, e.args[1])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::pair<const char*, const char*> expected[] = {
        {"page", "could not be read: it is an HTML page"},
        {"moved", "HTTP 302"},
        {"garbled", "could not be read: it is not well-formed XML"},
    };
    for (const auto& [alias, part] : expected) {
        const std::string message = outputLine(r, std::string("MESSAGE ") + alias);
        EXPECT_NE(message.find(part), std::string::npos) << message;
        EXPECT_NE(message.find("127.0.0.1:"), std::string::npos) << message;
        EXPECT_EQ(message.find("Check its syntax"), std::string::npos) << message;
        EXPECT_EQ(message.find("does not exist"), std::string::npos) << message;
    }
}

} // namespace

namespace
{

// isql, which reads columns by position: the two columns asked for, in
// their order, and the seven rows of a lower-case limit.
TEST_F(ToolStatementsEndToEndTest, IsqlGetsTheColumnsAndRowsAskedFor)
{
    auto rows = [&](const std::string& sql) {
        const CommandResult r = runCommand("isql -b -x0x7c qv alice pw", dsn.env(), sql + "\n");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        std::vector<std::string> out;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.find("SQL>") == std::string::npos)
                out.push_back(line);
        return out;
    };
    const auto two = rows(R"(SELECT "Orders"."Order Number", "Orders"."Amount" FROM "SA"."Orders")");
    ASSERT_EQ(two.size(), static_cast<size_t>(kOrders));
    std::vector<std::string> numbers, expected;
    for (const std::string& line : two) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 1) << line;
        numbers.push_back(line.substr(0, line.find('|')));
    }
    for (int n = 1; n <= kOrders; ++n)
        expected.push_back(std::to_string(n));
    std::sort(numbers.begin(), numbers.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(numbers, expected) << "the first column is the order number";
    EXPECT_EQ(rows(R"(select "Orders"."Amount" from "SA"."Orders" "Orders" limit 7)").size(), 7u);
}

} // namespace

namespace
{

// KSID self-joins, comparisons of two tables' columns, TOP 1 * over a filter
// and Power BI's and Qlik's columns qualified by their correlation name "_",
// as each tool writes them: the result's column names, the rows, and
// the text that read them (one read of a table joined with itself on KSID,
// never a join without its condition, never the schema request alone).
struct NamedResult {
    const ToolProcess* tool;
    const char* sql;
    std::vector<std::string> columns;
};

const std::vector<std::string> kOrdersStar = {"KSID", "Order Number", "Amount", "Cust", "Ship \"Mode\"", "Order Date"};

// The name a server gives a column: the fake names each one by its select
// item's text, a real server by its alias or, without one, its column's name.
std::string columnName(const std::string& item)
{
    const size_t as = item.rfind(" AS ");
    std::string name = as == std::string::npos ? item : item.substr(as + 4);
    if (as == std::string::npos && !name.empty() && name.back() == '"') {
        // The last part of a qualified name.
        size_t open = name.size() - 1;
        while (open > 0) {
            const size_t quote = name.rfind('"', open - 1);
            if (quote == std::string::npos)
                break;
            if (quote > 0 && name[quote - 1] == '"') {
                open = quote - 1;
                continue;
            }
            open = quote;
            break;
        }
        name = name.substr(open);
    }
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string bare;
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            bare += name[i];
            if (name[i] == '"' && name[i + 1] == '"')
                ++i;
        }
        name = bare;
    }
    return name;
}

// clang-format off
const NamedResult kJoinAndTopResults[] = {
    {&kTableauTool, R"(SELECT "Customers"."Name" AS "Name", "Customers1"."Region" AS "Region" FROM "SA"."Customers" "Customers" INNER JOIN "SA"."Customers" "Customers1" ON ("Customers"."KSID" = "Customers1"."KSID"))", {"Name", "Region"}},
    {&kTableauTool, R"(SELECT "Customers"."KSID" AS "KSID", "Customers1"."Name" AS "Name" FROM "SA"."Customers" "Customers" INNER JOIN "SA"."Customers" "Customers1" ON ("Customers"."KSID" = "Customers1"."KSID"))", {"KSID", "Name"}},
    {&kTableauTool, R"(SELECT c."Name", c1."Region" FROM "SA"."Customers" c INNER JOIN "SA"."Customers" c1 ON c."KSID" = c1."KSID" WHERE c1."Region" = 'East')", {"Name", "Region"}},
    {&kTableauTool, R"(SELECT "o"."Amount" AS "Amount", "c"."Name" AS "Name" FROM "SA"."Orders" "o" INNER JOIN "SA"."Customers" "c" ON ("o"."Cust" = "c"."Customer Key" AND "o"."Amount" > "c"."Manager Key"))", {"Amount", "Name"}},
    {&kTableauTool, R"(SELECT TOP 1 * FROM "SA"."Orders" WHERE "Amount" > 100 ORDER BY "Amount" DESC)", kOrdersStar},
    {&kMsQueryTool, R"(SELECT Customers.Name, Customers1.Region FROM "SA".Customers Customers, "SA".Customers Customers1 WHERE (Customers.KSID=Customers1.KSID))", {"Name", "Region"}},
    {&kMsQueryTool, R"(SELECT Orders.Amount, Customers.Name FROM {oj "SA".Orders Orders LEFT OUTER JOIN "SA".Customers Customers ON Orders.Cust = Customers."Customer Key" AND Orders.Amount > Customers."Manager Key"})", {"Amount", "Name"}},
    {&kMsQueryTool, R"(SELECT TOP 1 * FROM "SA"."Orders" WHERE "Amount" > 100 ORDER BY "Amount" DESC)", kOrdersStar},
    {&kQlikTool, R"(SELECT "Customers"."Name", "Customers1"."Region" FROM "SA"."Customers" "Customers" INNER JOIN "SA"."Customers" "Customers1" ON ("Customers"."KSID" = "Customers1"."KSID"))", {"Name", "Region"}},
    {&kQlikTool, R"(SELECT "_"."Amount", "_"."Cust" FROM "SA"."Orders" "_")", {"Amount", "Cust"}},
    {&kPowerBiTool, R"(select "_"."Amount", "_"."Cust" from "SA"."Orders" "_")", {"Amount", "Cust"}},
    {&kPowerBiTool, R"(select "$Outer"."Name" as "Name", "$Inner"."Region" as "Region" from "SA"."Customers" as "$Outer" inner join "SA"."Customers" as "$Inner" on ("$Outer"."KSID" = "$Inner"."KSID"))", {"Name", "Region"}},
    {&kPowerBiTool, R"(select "$Outer"."Amount" as "Amount", "$Inner"."Name" as "Name" from "SA"."Orders" as "$Outer" left outer join "SA"."Customers" as "$Inner" on ("$Outer"."Cust" = "$Inner"."Manager Key"))", {"Amount", "Name"}},
};
// clang-format on

TEST_F(ToolStatementsEndToEndTest, KsidSelfJoinsComparisonsAndTopOneStarGiveTheirColumnsAndRows)
{
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kQlikTool, &kPowerBiTool}) {
        std::vector<const NamedResult*> own;
        std::vector<std::string> texts;
        for (const NamedResult& n : kJoinAndTopResults)
            if (n.tool == tool) {
                own.push_back(&n);
                texts.push_back(n.sql);
            }
        const auto routes = samerows::expectSameRows(*tool, texts, isGeneric(tool), {}, kScenario, kSettings);
        const std::vector<StatementRun>& runs = routes.front();
        for (size_t i = 0; i < runs.size() && i < own.size(); ++i) {
            const NamedResult& n = *own[i];
            const StatementRun& r = runs[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + n.sql);
            const std::string sentList = r.sentList();
            // Each case on: a failure of one does not hide the others'.
            if (!r.error.empty() || r.sent.empty()) {
                ADD_FAILURE() << "error: " << r.error << sentList;
                continue;
            }
            std::vector<std::string> names;
            for (const std::string& c : r.names)
                names.push_back(columnName(c));
            EXPECT_EQ(names, n.columns) << sentList;
            expectSoundTexts(n.sql, r, sentList);
        }
    }
}

} // namespace
