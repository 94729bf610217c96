// Self-joins, joins across subject areas and Power BI's TOP n with ORDER BY,
// end to end: the shipped driver through unixODBC and pyodbc, in a process
// that carries the tool's image name (and its host's, for Power BI), against
// the fake BI server, which answers only the exact texts below (white space
// aside): any other text gets the server's unknown-query fault. What the
// client gets, and what the server was sent, checked by the rewrite check.
#include "RewriteInvariants.h"
#include "core/TextHelpers.h"
#include "tests/odbc/FakeBiDsn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

const rewritecheck::Catalog kCatalog = {
    {L"SA", {{L"Orders", {L"Cust", L"Amount"}}, {L"Customers", {L"Customer Key", L"Manager Key", L"Name"}}}},
    {L"A", {{L"Products", {L"Product Key", L"Product"}}}},
    {L"B", {{L"Stock", {L"Product Key", L"Qty"}}}},
};

struct Answer {
    std::string sql; // the whole text, white space squeezed to single blanks
    std::string columns;
    std::string rows;
};

// The first execute asks for the columns only, with the never-true condition;
// the block read that follows sends the same text without it.
std::string blockRead(std::string execute)
{
    const std::string condition = " WHERE ( 1 = 2 )";
    for (size_t at = execute.find(condition); at != std::string::npos; at = execute.find(condition))
        execute.erase(at, condition.size());
    return execute;
}

// The execute's answer (columns, no rows) and the block read's (the rows).
std::vector<Answer> answers(const std::string& execute, const std::string& columns, const std::string& rows)
{
    return {{execute, columns, "[]"}, {blockRead(execute), columns, rows}};
}

std::string scenario(const std::vector<Answer>& answers)
{
    std::string queries;
    for (const Answer& a : answers)
        queries += std::string(queries.empty() ? "" : ",\n") + R"({"match": "regex", "sql": ")" +
                   exactSqlPatternJson(a.sql) + R"(", "columns": )" + a.columns + R"(, "rows": )" + a.rows + "}";
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [
    {"name": "SA", "tables": [
      {"name": "Orders", "columns": [{"name": "Cust", "type": "varchar"}, {"name": "Amount", "type": "integer"}]},
      {"name": "Customers", "columns": [{"name": "Customer Key", "type": "integer"},
                                        {"name": "Manager Key", "type": "integer"}, {"name": "Name", "type": "varchar"}]}]},
    {"name": "A", "tables": [
      {"name": "Products", "columns": [{"name": "Product Key", "type": "integer"}, {"name": "Product", "type": "varchar"}]}]},
    {"name": "B", "tables": [
      {"name": "Stock", "columns": [{"name": "Product Key", "type": "integer"}, {"name": "Qty", "type": "integer"}]}]}]},
  "queries": [)" +
           queries + "]}";
}

// How a tool's process is started: its image name and the image name of the
// host that starts it ("" for none).
struct Tool {
    const char* image;
    const char* host;
};

const Tool kTableau{"tabprotosrv", "tableau"};
const Tool kPowerBI{"Microsoft.Mashup.Container.NetFX45.exe", "PBIDesktop.exe"};
const Tool kQlik{"qvconnect64", ""};

class JoinAndOrderEndToEnd : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    void start(const std::vector<Answer>& answers)
    {
        writeDriverSettings(dir, "MaxRowsFetched=100\n");
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(answers), QV_DRIVER_PATH);
    }

    // The script run by a copy of Python that carries the tool's image name,
    // started by a shell that carries the host's.
    CommandResult runAs(const Tool& tool, const std::string& script)
    {
        const auto folder = dir.path() / "tool";
        std::filesystem::create_directories(folder);
        const auto program = folder / tool.image;
        std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), program,
                                   std::filesystem::copy_options::overwrite_existing);
        writeFile(dir.path() / "script.py",
                  "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', autocommit=True)\n"
                  "cur = c.cursor()\n" +
                      script);
        std::string command = program.string() + " " + (dir.path() / "script.py").string();
        if (*tool.host) {
            const auto host = folder / tool.host;
            std::filesystem::copy_file("/bin/sh", host, std::filesystem::copy_options::overwrite_existing);
            // Not the shell's last command: the host stays the parent.
            command = host.string() + " -c '" + command + "; exit $?'";
        }
        return runCommand(command, dsn->env(), std::string(), 120);
    }

    std::vector<std::string> sent() const { return dsn->squeezedSentSql(); }

    std::string allSent() const
    {
        std::string all;
        for (const std::string& s : sent())
            all += "\n  sent: " + s;
        return all;
    }

    // The text that read the rows kept what the client's statement asks for.
    void expectKept(const std::string& client, uint64_t rowCap = 0) const
    {
        // The execute and the block read, each answered at once.
        const std::vector<std::string> texts = sent();
        ASSERT_EQ(texts.size(), 2u) << allSent();
        EXPECT_EQ(dsn->queryOutcomes(), (std::vector<std::string>{"ok", "ok"})) << allSent();
        for (const std::string& text : texts) {
            const auto problems = rewritecheck::checkSentText(utf8ToWide(text), &kCatalog);
            EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << text;
        }
        rewritecheck::Outcome outcome;
        outcome.sent = utf8ToWide(texts.back());
        outcome.rowCap = rowCap;
        const auto problems = rewritecheck::check(utf8ToWide(client), outcome, &kCatalog);
        EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << allSent();
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }
};

std::string py(const std::string& sql)
{
    return "'''" + sql + "'''";
}

std::string readRows(const std::string& sql)
{
    return "cur.execute(" + py(sql) +
           ")\nprint('COLUMNS', len(cur.description))\nprint('ROWS', [tuple(x) for x in cur.fetchall()])\n";
}

const char* const kNameColumns = R"([{"name": "Name", "type": "varchar"}, {"name": "Manager", "type": "varchar"}])";
const char* const kManagers = R"([["Ann", "Bo"], ["Cy", "Bo"]])";

// ---- Self-join ----

const char* const kTableauSelfJoin =
    R"(SELECT "c"."Name" AS "Name", "m"."Name" AS "Manager" FROM "SA"."Customers" "c" INNER JOIN )"
    R"("SA"."Customers" "m" ON ("c"."Manager Key" = "m"."Customer Key"))";
const char* const kTableauSelfJoinSent =
    R"(SELECT "c"."Name" AS "Name", "m"."Name" AS "Manager" FROM (SELECT "SA"."Customers"."Name" AS "Name", )"
    R"("SA"."Customers"."Manager Key" AS "Manager Key" FROM "SA" ) "c" INNER JOIN (SELECT "SA"."Customers"."Name" )"
    R"(AS "Name", "SA"."Customers"."Customer Key" AS "Customer Key" FROM "SA" ) "m" ON ("c"."Manager Key" = )"
    R"("m"."Customer Key"))";

TEST_F(JoinAndOrderEndToEnd, TableauSelfJoinKeepsItsCondition)
{
    start(answers(std::string(kTableauSelfJoinSent) + " WHERE ( 1 = 2 )", kNameColumns, kManagers));
    const CommandResult r = runAs(kTableau, readRows(kTableauSelfJoin));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "COLUMNS"), "2") << r.output << allSent();
    EXPECT_EQ(line(r, "ROWS"), "[('Ann', 'Bo'), ('Cy', 'Bo')]") << r.output << allSent();
    expectKept(kTableauSelfJoin);
}

const char* const kPowerBISelfJoin =
    R"(select "$Outer"."Name", "$Inner"."Name" as "Manager" from (select "_"."Name" as "Name", "_"."Manager Key" )"
    R"(as "Manager Key" from "SA"."Customers" "_") "$Outer" left outer join "SA"."Customers" "$Inner" on )"
    R"(("$Outer"."Manager Key" = "$Inner"."Customer Key"))";
// Each side read apart; the columns renamed in the joined table are followed
// in the condition; the result's columns keep the client's names.
const char* const kPowerBISelfJoinSent =
    R"(SELECT "$Outer"."Name" AS "Name", "$Inner"."KS_C0" AS "Manager" FROM ( SELECT "SA"."Customers"."Name" AS )"
    R"("Name", "SA"."Customers"."Manager Key" AS "Manager Key" FROM "SA" ) "$Outer" left outer join ( SELECT )"
    R"("SA"."Customers"."Name" AS "KS_C0", "SA"."Customers"."Customer Key" AS "KS_C1" FROM "SA" ) "$Inner" ON )"
    R"(("$Outer"."Manager Key" = "$Inner"."KS_C1") WHERE ( 1 = 2 ))";

TEST_F(JoinAndOrderEndToEnd, PowerBISelfJoinKeepsItsCondition)
{
    start(answers(kPowerBISelfJoinSent, kNameColumns, kManagers));
    const CommandResult r = runAs(kPowerBI, readRows(kPowerBISelfJoin));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('Ann', 'Bo'), ('Cy', 'Bo')]") << r.output << allSent();
    expectKept(kPowerBISelfJoin);
}

// A reference by subject area and table names neither side: refused before
// anything is sent, with the reason.
TEST_F(JoinAndOrderEndToEnd, QlikSelfJoinThatCannotBeToldApartIsRefused)
{
    start({});
    const CommandResult r = runAs(
        kQlik, "try:\n    cur.execute(" +
                   py(R"(SELECT "SA"."Customers"."Name" FROM "SA"."Customers" "c" JOIN "SA"."Customers" "m" ON )"
                      R"("c"."Manager Key" = "m"."Customer Key")") +
                   ")\n    print('RESULT', 'no error')\nexcept pyodbc.Error as e:\n    print('RESULT', str(e))\n");
    EXPECT_NE(line(r, "RESULT").find("does not say which of them it reads"), std::string::npos) << r.output;
    EXPECT_TRUE(sent().empty()) << allSent();
}

// ---- Subject areas joined ----

const char* const kAcrossAreas =
    R"(SELECT "p"."Product" AS "Product", "s"."Qty" AS "Qty" FROM "A"."Products" "p" INNER JOIN "B"."Stock" "s" )"
    R"(ON ("p"."Product Key" = "s"."Product Key"))";
const char* const kAcrossAreasSent =
    R"(SELECT "p"."Product" AS "Product", "s"."Qty" AS "Qty" FROM (SELECT "A"."Products"."Product" AS "Product", )"
    R"("A"."Products"."Product Key" AS "Product Key" FROM "A" ) "p" INNER JOIN (SELECT "B"."Stock"."Qty" AS "Qty", )"
    R"("B"."Stock"."Product Key" AS "Product Key" FROM "B" ) "s" ON ("p"."Product Key" = "s"."Product Key") )"
    R"(WHERE ( 1 = 2 ))";

TEST_F(JoinAndOrderEndToEnd, JoinAcrossSubjectAreasKeepsEachTableInItsOwn)
{
    start(answers(kAcrossAreasSent, R"([{"name": "Product", "type": "varchar"}, {"name": "Qty", "type": "integer"}])",
                  R"([["Bolt", 4]])"));
    const CommandResult r = runAs(kTableau, readRows(kAcrossAreas));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('Bolt', 4)]") << r.output << allSent();
    expectKept(kAcrossAreas);
}

// ---- Power BI: TOP n by an ORDER BY ----

const char* const kTopFive =
    R"(select top 5 "OTBL"."Cust", "OTBL"."a0" from (select "ITBL"."Cust", sum("ITBL"."Amount") as "a0" from )"
    R"("SA"."Orders" "ITBL" group by "ITBL"."Cust") "OTBL" order by "OTBL"."a0" desc)";
// The TOP is the driver's row cap; the order goes to the server by position;
// the metadata condition goes into the statement's own WHERE, not the
// derived table's.
const char* const kTopFiveSent =
    R"(SELECT "OTBL"."KS_C0" AS "Cust", "OTBL"."a0" AS "a0" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", )"
    R"(sum("SA"."Orders"."Amount") AS "a0" FROM "SA" GROUP BY "SA"."Orders"."Cust" ) "OTBL" WHERE ( 1 = 2 ) )"
    R"(ORDER BY 2 desc)";

TEST_F(JoinAndOrderEndToEnd, PowerBITopFiveAreTheFirstFiveInTheClientsOrder)
{
    // The server, asked to order, answers seven rows in that order.
    start(answers(kTopFiveSent, R"([{"name": "Cust", "type": "varchar"}, {"name": "a0", "type": "integer"}])",
                  R"([["g", 70], ["f", 60], ["e", 50], ["d", 40], ["c", 30], ["b", 20], ["a", 10]])"));
    const CommandResult r = runAs(kPowerBI, readRows(kTopFive));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('g', 70), ('f', 60), ('e', 50), ('d', 40), ('c', 30)]") << r.output << allSent();
    expectKept(kTopFive, 5);
}

// ---- Row counts that name no column ----

// Power BI folds its row count over the query it counts; a count straight
// over a table names no column either. Each is read from the subject area at
// the first request, and counts the rows of what it counts.
const char* const kPowerBIFoldedCount =
    R"(select count(1) as "$RowCount" from (select "_"."Cust", "_"."Amount" from "SA"."Orders" "_" where )"
    R"("_"."Cust" = 'East') "$Table")";
const char* const kPowerBIFoldedCountSent =
    R"(SELECT count(1 ) AS "$RowCount" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS )"
    R"("KS_C1" FROM "SA" WHERE "SA"."Orders"."Cust" = 'East' ) "$Table")";
const char* const kPowerBIFoldedCountProbe =
    R"(SELECT count(1 ) AS "$RowCount" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS )"
    R"("KS_C1" FROM "SA" WHERE ( 1 = 2 ) AND ( "SA"."Orders"."Cust" = 'East' ) ) "$Table")";
const char* const kPowerBITableCount = R"(select count(*) as "a0" from "SA"."Orders" "_")";
const char* const kPowerBITableCountSent =
    R"(SELECT count(*) AS "a0" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS "KS_C1" )"
    R"(FROM "SA" ) "_")";
const char* const kPowerBITableCountProbe =
    R"(SELECT count(*) AS "a0" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS "KS_C1" )"
    R"(FROM "SA" WHERE ( 1 = 2 ) ) "_")";

TEST_F(JoinAndOrderEndToEnd, PowerBIRowCountOfAFoldedLevel)
{
    const std::string column = R"([{"name": "$RowCount", "type": "integer"}])";
    start({{kPowerBIFoldedCountProbe, column, "[]"}, {kPowerBIFoldedCountSent, column, "[[3]]"}});
    const CommandResult r = runAs(kPowerBI, readRows(kPowerBIFoldedCount));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[(3,)]") << r.output << allSent();
    expectKept(kPowerBIFoldedCount);
}

TEST_F(JoinAndOrderEndToEnd, PowerBIRowCountOfATable)
{
    const std::string column = R"([{"name": "a0", "type": "integer"}])";
    start({{kPowerBITableCountProbe, column, "[]"}, {kPowerBITableCountSent, column, "[[7]]"}});
    const CommandResult r = runAs(kPowerBI, readRows(kPowerBITableCount));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[(7,)]") << r.output << allSent();
    expectKept(kPowerBITableCount);
}

// Folded outer levels that read their level through its alias keep the
// nesting on the first route: flat, the alias would be named as a table
// ("SA"."_"."Cust") or left undefined ("$Outer").
const char* const kPowerBIFoldedLevel =
    R"(select "_"."Cust" as "C1" from (select "Cust", "Amount" from "SA"."Orders" as "$Table" where "Amount" > 1) )"
    R"(as "_")";
const char* const kPowerBIFoldedLevelProbe =
    R"(SELECT "_"."KS_C0" AS "C1" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS "KS_C1" )"
    R"(FROM "SA" WHERE ( 1 = 2 ) AND ( "SA"."Orders"."Amount" > 1 ) ) AS "_")";
const char* const kPowerBIFoldedLevelSent =
    R"(SELECT "_"."KS_C0" AS "C1" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", "SA"."Orders"."Amount" AS "KS_C1" )"
    R"(FROM "SA" WHERE "SA"."Orders"."Amount" > 1 ) AS "_")";
const char* const kPowerBIFoldedJoin =
    R"(select "rows"."Cust" as "Cust" from (select "_"."Cust" as "Cust" from (select "$Outer"."Cust", )"
    R"("$Inner"."Name" from "SA"."Orders" as "$Outer" left outer join "SA"."Customers" as "$Inner" on )"
    R"(("$Outer"."Cust" = "$Inner"."Name")) as "_") as "rows")";
const char* const kPowerBIFoldedJoinSent =
    R"(SELECT "rows"."Cust" AS "Cust" FROM ( SELECT "_"."KS_C0" AS "Cust" FROM ( SELECT "$Outer"."Cust" AS "KS_C0", )"
    R"("$Inner"."Name" AS "KS_C1" FROM ( SELECT "SA"."Orders"."Cust" AS "Cust" FROM "SA" ) AS "$Outer" left outer )"
    R"(join ( SELECT "SA"."Customers"."Name" AS "Name" FROM "SA" ) AS "$Inner" ON ("$Outer"."Cust" = )"
    R"("$Inner"."Name") ) AS "_" ) AS "rows" WHERE ( 1 = 2 ))";

TEST_F(JoinAndOrderEndToEnd, PowerBIFoldedLevelReadThroughItsAlias)
{
    const std::string column = R"([{"name": "C1", "type": "varchar"}])";
    start({{kPowerBIFoldedLevelProbe, column, "[]"}, {kPowerBIFoldedLevelSent, column, R"([["East"], ["West"]])"}});
    const CommandResult r = runAs(kPowerBI, readRows(kPowerBIFoldedLevel));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('East',), ('West',)]") << r.output << allSent();
    expectKept(kPowerBIFoldedLevel);
}

TEST_F(JoinAndOrderEndToEnd, PowerBIFoldedJoinReadThroughItsAliases)
{
    start(answers(kPowerBIFoldedJoinSent, R"([{"name": "Cust", "type": "varchar"}])", R"([["East"]])"));
    const CommandResult r = runAs(kPowerBI, readRows(kPowerBIFoldedJoin));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('East',)]") << r.output << allSent();
    expectKept(kPowerBIFoldedJoin);
}

TEST_F(JoinAndOrderEndToEnd, QlikRowCountOfATable)
{
    const char* const client = R"(SELECT COUNT(*) AS "n" FROM "SA"."Orders" "_")";
    const char* const sentText = R"(SELECT COUNT(*) AS "n" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", )"
                                 R"("SA"."Orders"."Amount" AS "KS_C1" FROM "SA" ) "_")";
    const char* const probe = R"(SELECT COUNT(*) AS "n" FROM ( SELECT "SA"."Orders"."Cust" AS "KS_C0", )"
                              R"("SA"."Orders"."Amount" AS "KS_C1" FROM "SA" WHERE ( 1 = 2 ) ) "_")";
    const std::string column = R"([{"name": "n", "type": "integer"}])";
    start({{probe, column, "[]"}, {sentText, column, "[[5]]"}});
    const CommandResult r = runAs(kQlik, readRows(client));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[(5,)]") << r.output << allSent();
    expectKept(client);
}

} // namespace
