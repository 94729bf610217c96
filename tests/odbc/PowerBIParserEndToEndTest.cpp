// The parser route of Power BI and Qlik Sense clients end to end: the shipped
// driver under the QA client-type switches, through unixODBC and pyodbc,
// against the fake BI server. The server rejects the text rules' first text;
// the second request is the parser's rewrite of the client's text.
#include "FakeBiDsn.h"
#include "ToolStatementRunner.h"
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Power BI's join: an outer query of "C<n>" names over a sub-query that joins
// two tables with a left outer join.
const char* const kJoin =
    R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" )"
    R"(left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region") )"
    R"(where "OTBL"."Region" = 'pbi2join') "_")";

// A tower of twelve blocks: the orders side nested nine deep (its table in
// block 12), the targets side a sub-query joined with a left outer join.
std::string deepTower()
{
    std::string orders = R"(select "Region" from "Sales"."Orders" where "Region" <> 'pbi2deep')";
    for (int level = 11; level >= 4; --level)
        orders = R"(select "Region" from ()" + orders + R"() "t)" + std::to_string(level) + "\"";
    return R"(select "_"."C1" as "C1", "_"."C2" as "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from ()" +
           orders +
           R"() "OTBL" left outer join (select "Region", "Amount" from "Sales"."Targets") "ITBL" )"
           R"(on ("OTBL"."Region" = "ITBL"."Region")) "_")";
}

std::string hundredRows()
{
    std::string rows;
    for (int i = 0; i < 100; ++i)
        rows += (rows.empty() ? "" : ", ") + std::string("[\"R") + std::to_string(i) + "\"]";
    return "[" + rows + "]";
}

const std::string kRejection =
    R"({"code": "OY6IVZ6M", "message": "rejected", "details": [{"code": "U9IM8TAC", "message": "[nQSError: 27005] Unresolved column"}]})";

// Each text the parser route writes has its answer; the text rules' first
// text of each query is rejected by a fault.
std::string scenario()
{
    return R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [
      {"name": "Orders", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]},
      {"name": "Targets", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]}]}]},
  "queries": [
    {"match": "regex", "sql": "^SELECT\\s+\"_\"\\.\"C1\" AS \"C1\",\\s+\"_\"\\.\"C2\" AS \"C2\"\\s+FROM[\\s\\S]*left outer join[\\s\\S]*'pbi2join'",
     "columns": [{"name": "C1", "type": "varchar"}, {"name": "C2", "type": "integer"}], "rows": [["East", 5], ["West", 7]]},
    {"match": "regex", "sql": "^SELECT\\s+\"_\"\\.\"C1\" AS \"C1\",\\s+\"_\"\\.\"C2\" AS \"C2\"\\s+FROM[\\s\\S]*'pbi2deep'[\\s\\S]*left outer join",
     "columns": [{"name": "C1", "type": "varchar"}, {"name": "C2", "type": "integer"}], "rows": [["North", 1]]},
    {"match": "regex", "sql": "^SELECT\\s+\"Sales\"\\.\"Orders\"\\.\"Region\" AS \"[^\"]+\"\\s+FROM\\s+\"Sales\"\\s+WHERE[\\s\\S]*\"Sales\"\\.\"Orders\"\\.\"Amount\"\\s*>\\s*0[\\s\\S]*'pbi2rows'",
     "columns": [{"name": "Region", "type": "varchar"}], "rows": )" +
           hundredRows() + R"(}],
  "faults": [
    {"operation": "executeSQLQuery", "sqlContains": "pbi2join", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(},
    {"operation": "executeSQLQuery", "sqlContains": "pbi2deep", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(},
    {"operation": "executeSQLQuery", "sqlContains": "pbi2rows", "onCall": 1, "times": 1, "kind": "soap", "fault": )" +
           kRejection + R"(}]
})";
}

const char* const kConnect = "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret', autocommit=True)";

class ParserRouteEndToEnd : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    void start(const std::string& appType)
    {
        writeDriverSettings(dir, qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(), QV_DRIVER_PATH);
    }

    CommandResult python(const std::string& script)
    {
        return dsn->python("import pyodbc\nc = " + std::string(kConnect) + "\ncur = c.cursor()\n" + script);
    }

    // The SQL of the executeSQLQuery requests, in order, unescaped.
    std::vector<std::string> querySqls() const { return dsn->sentSql(); }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    // The requests of one query (its marker in the text).
    std::vector<std::string> requestsOf(const std::string& marker) const
    {
        std::vector<std::string> out;
        for (const std::string& sql : querySqls())
            if (contains(sql, marker))
                out.push_back(sql);
        return out;
    }

    // The text rules' text rejected, then a rewrite of its own; every text
    // after the rejected one keeps the left outer join and its condition,
    // each side reading its own table: the orders without a target stay.
    void expectRejectedThenJoined(const std::string& marker)
    {
        const std::vector<std::string> sent = requestsOf(marker);
        ASSERT_GE(sent.size(), 2u) << marker;
        EXPECT_NE(sent[0], sent[1]) << "the second text is a rewrite of its own";
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_TRUE(contains(sent[i], R"(left outer join)")) << sent[i];
            EXPECT_TRUE(contains(sent[i], R"(ON ("OTBL".)")) << sent[i];
            EXPECT_TRUE(contains(sent[i], R"(AS "C2")")) << sent[i];
            EXPECT_FALSE(contains(sent[i], "<<")) << sent[i];
            EXPECT_FALSE(contains(sent[i], R"("Sales"."Targets"."Amount" AS "C2")")) << sent[i];
        }
    }

    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }
};

std::string pyString(const std::string& sql)
{
    return "'''" + sql + "'''";
}

TEST_F(ParserRouteEndToEnd, PowerBIRejectedJoinsAndTowersKeepTheirJoins)
{
    start("@AppTypePBI");
    const CommandResult r =
        python("cur.execute(" + pyString(kJoin) + ")\n" + "print('JOIN', [tuple(x) for x in cur.fetchall()])\n" +
               "cur.execute(" + pyString(deepTower()) + ")\n" + "print('DEEP', [tuple(x) for x in cur.fetchall()])\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "JOIN"), "[('East', 5), ('West', 7)]") << r.output;
    EXPECT_EQ(line(r, "DEEP"), "[('North', 1)]") << r.output;
    expectRejectedThenJoined("pbi2join");
    expectRejectedThenJoined("pbi2deep");
    // The join's WHERE condition stays in its level, the execute probe's
    // metadata-only condition in front.
    const std::vector<std::string> join = requestsOf("pbi2join");
    ASSERT_GE(join.size(), 2u);
    EXPECT_TRUE(contains(squeezedSql(join[1]), R"(( 1 = 2 ) AND ( "OTBL"."Region" = 'pbi2join' ))")) << join[1];
}

TEST_F(ParserRouteEndToEnd, PowerBITopIsTheRowLimitAndWhereNamesAreQualified)
{
    start("@AppTypePBI");
    const CommandResult r = python(R"(
cur.execute("select top 25 \"Region\" from \"Sales\".\"Orders\" where \"Amount\" > 0 and \"Region\" <> 'pbi2rows'")
print('COUNT', len(cur.fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "COUNT"), "25") << r.output;
    const std::vector<std::string> sent = requestsOf("pbi2rows");
    ASSERT_GE(sent.size(), 2u);
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_FALSE(contains(sent[i], "TOP")) << sent[i];
        EXPECT_FALSE(contains(sent[i], "top")) << sent[i];
    }
    EXPECT_TRUE(contains(sent[1], R"("Sales"."Orders"."Amount" > 0)")) << sent[1];
}

TEST_F(ParserRouteEndToEnd, QlikRejectedJoinKeepsItsJoinAndColumnNames)
{
    start("@AppTypeQlik");
    const CommandResult r =
        python("cur.execute(" + pyString(kJoin) + ")\n" + "print('JOIN', [tuple(x) for x in cur.fetchall()])\n" + R"(
cur.execute("select \"Region\" from \"Sales\".\"Orders\" where \"Amount\" > 0 and \"Region\" <> 'pbi2rows'")
print('COUNT', len(cur.fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "JOIN"), "[('East', 5), ('West', 7)]") << r.output;
    EXPECT_EQ(line(r, "COUNT"), "100") << r.output;
    expectRejectedThenJoined("pbi2join");
    const std::vector<std::string> sent = requestsOf("pbi2rows");
    ASSERT_GE(sent.size(), 2u);
    // The outermost select item keeps its column name as alias.
    EXPECT_TRUE(contains(sent[1], R"("Sales"."Orders"."Region" AS "Region")")) << sent[1];
}

// ---- the conversations' statements, judged by the rows they give ----

// Orders of six regions, targets of three of them and one of none; the
// model joins an order to its region's target.
const char* const kSalesData = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "Sales", "tables": [
      {"name": "Orders", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]},
      {"name": "Targets", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Amount", "type": "integer"}]}],
    "joins": [{"left": "Orders", "leftColumn": "Region", "right": "Targets", "rightColumn": "Region"}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";

// The sample rows of kSalesData's tables.
std::string salesData()
{
    std::string s = kSalesData;
    auto put = [&](const std::string& table, const std::string& rows) {
        const std::string columns = "{\"name\": \"" + table + "\", \"columns\": [";
        const size_t at = s.find("]}", s.find(columns));
        s.insert(at + 1, ", \"rows\": " + rows);
    };
    put("Orders",
        R"([["East", 5], ["West", 7], ["North", 20], ["East", 12], ["South", 30], ["Central", 15], ["West", 9]])");
    put("Targets", R"([["East", 50], ["West", 70], ["North", 10], ["Nowhere", 1]])");
    return s;
}

// Statements of the Power BI and Qlik conversations above, with values the
// sample holds.
std::vector<std::string> conversationStatements()
{
    return {
        // Power BI's nested shape: a "C<n>" wrapper over aliased sub-queries.
        R"(select "C1" from ( select "Region" as "C1" from ( select "Region", "Amount" from "Sales"."Orders" as "$Table" where "Amount" > 10 ) as "_" ) as "ITBL")",
        R"(select "Region" from "Sales"."Orders" where "Region" = 'East')",
        // Its join, with and without a filter of the outer side.
        R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region") where "OTBL"."Region" = 'East') "_")",
        R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_")",
        R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" inner join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_")",
        kJoin,
        deepTower(),
        R"(select top 3 "Region" from "Sales"."Orders" where "Amount" > 0 and "Region" <> 'pbi2rows' order by "Amount" desc)",
        R"(select "Orders"."Region" from "Sales"."Orders" where "Orders"."Region" = 'West')",
        R"(select "Region" from "Sales"."Orders" where "Amount" > 0 and "Region" <> 'pbi2rows')",
    };
}

// Power BI's join wrapped in "_", with the join and its condition given.
std::string wrappedJoin(const std::string& join, const std::string& right, const std::string& on)
{
    return R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" )" +
           join + " " + right + R"( "ITBL" on ()" + on + R"()) "_")";
}

// Joins whose rows are not the model's join of the two tables: the driver
// keeps each as written, or refuses it.
std::vector<std::string> joinStatements()
{
    const std::string targets = R"("Sales"."Targets")";
    const std::string byRegion = R"("OTBL"."Region" = "ITBL"."Region")";
    return {
        wrappedJoin("right outer join", targets, byRegion),
        wrappedJoin("full outer join", targets, byRegion),
        wrappedJoin("left outer join", targets, byRegion + R"( and "ITBL"."Amount" > 20)"),
        wrappedJoin("left outer join", R"((select "Region", "Amount" from "Sales"."Targets" where "Amount" > 20))",
                    byRegion),
        wrappedJoin("inner join", targets, R"("OTBL"."Amount" = "ITBL"."Amount")"),
        wrappedJoin("inner join", targets, R"("OTBL"."Amount" < "ITBL"."Amount")"),
        wrappedJoin("inner join", targets, byRegion + R"( and "OTBL"."Amount" < "ITBL"."Amount")"),
        wrappedJoin("left join", targets, byRegion),
        R"(select "o"."Region", "t"."Amount" from "Sales"."Orders" "o" left outer join "Sales"."Targets" "t" on "o"."Region" = "t"."Region")",
        R"(select "o"."Region", "t"."Amount" from "Sales"."Orders" "o" left outer join "Sales"."Targets" "t" on "o"."Region" = "t"."Region" where "o"."Amount" > 6)",
        R"(select "C1", count(*) as "C2" from (select "OTBL"."Region" as "C1" from "Sales"."Orders" "OTBL" left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_" group by "C1")",
    };
}

TEST(ConversationRowsEndToEnd, PowerBIAndQlikGetTheRowsTheirStatementsMean)
{
    const std::vector<std::string> statements = conversationStatements();
    // The left outer joins keep the orders without a target wherever the
    // model joins the two tables inner.
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool})
        samerows::expectSameRows(*tool, statements, false, {}, salesData());
}

// An outer level that names what a level below it shows: its aliases (bare
// or qualified, of columns, of an aggregate, of a constant, an alias that is
// another column's name) in the outer WHERE, GROUP BY, ORDER BY and select
// list, over one level or a tower.
std::vector<std::string> outerNameStatements()
{
    const std::string wrapped = R"((select "_"."Region" as "C1", "_"."Amount" as "C2" from "Sales"."Orders" "_") "_")";
    return {
        R"(select "C1", "C2" from )" + wrapped + R"( where "C1" <> 'East')",
        R"(select "_"."C1" as "C1", "_"."C2" as "C2" from )" + wrapped + R"( where "_"."C1" <> 'East')",
        R"(select "C1", sum("C2") as "S" from )" + wrapped + R"( where "C1" <> 'East' group by "C1")",
        R"(select top 3 "C1", "C2" from )" + wrapped + R"( where "C2" > 5 order by "C2" desc)",
        R"(select "C1", "C2" * 2 as "D" from )" + wrapped + R"( where "C2" > 10 and "C1" <> 'West')",
        R"(select "Amount" from (select "_"."Region" as "Amount", "_"."Amount" as "A" from "Sales"."Orders" "_") "_" where "Amount" = 'West')",
        R"(select "C1", "S" from (select "_"."Region" as "C1", sum("_"."Amount") as "S" from "Sales"."Orders" "_" group by "_"."Region") "_" where "S" > 15)",
        R"(select "C1", "K" from (select "_"."Region" as "C1", 'k' as "K" from "Sales"."Orders" "_") "_" where "K" = 'k' and "C1" <> 'West')",
        R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "Sales"."Orders" "OTBL" inner join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_" where "C2" > 20)",
        // Towers: the outer level reads the level below it, which passes the
        // innermost table's names up, renamed or not.
        R"(select "C1", "C2" from (select "C1", "C2" from (select "_"."Region" as "C1", "_"."Amount" as "C2" from "Sales"."Orders" "_") "_") "_" where "C1" <> 'East')",
        R"(select "Region" from (select "Region" from (select "Region" from "Sales"."Orders") "_") "_" where "Region" <> 'East')",
        R"(select "Amount" from (select "Region" as "Amount" from (select "Region", "Amount" from "Sales"."Orders") "_") "_")",
        R"(select "C1", sum("C2") as "S" from (select "C1", "C2" from (select "Region" as "C1", "Amount" as "C2" from "Sales"."Orders") "_") "_" group by "C1")",
        R"(select "C1" from (select "Region" as "C1" from (select "Region" from "Sales"."Orders") "_") "_" where "C1" <> 'East')",
    };
}

TEST(ConversationRowsEndToEnd, PowerBIAndQlikOuterLevelsReadTheNamesOfTheLevelBelow)
{
    const std::vector<std::string> statements = outerNameStatements();
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool})
        samerows::expectSameRows(*tool, statements, false, {}, salesData());
}

// The server refuses the text route's statement and the parser route then
// refuses it too (a count of rows beside GROUP BY or HAVING, which it cannot
// write over the table's columns): the client is told the driver's reason,
// what finally failed, with the server's first refusal after it as a further
// record, not that refusal alone. Every record is read, as a C client does.
TEST(ConversationRowsEndToEnd, AFallbackRefusedTooSaysWhatFinallyFailedAndWhy)
{
    const std::vector<std::string> statements = {
        R"(select count(*) as "a0" from "SA"."Orders" "_" group by "_"."Region")",
        R"(select count(1) as "a0" from "SA"."Orders" "_" having count(1) > 2)",
    };
    const char* const script = R"(import ctypes, ctypes.util, sys
odbc = ctypes.CDLL(ctypes.util.find_library('odbc') or 'libodbc.so.2')
for f in ('SQLAllocHandle', 'SQLSetEnvAttr', 'SQLDriverConnect', 'SQLExecDirect', 'SQLGetDiagRec', 'SQLFreeHandle',
          'SQLDisconnect'):
    getattr(odbc, f).restype = ctypes.c_short
env = ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
# A connection (a session of its own) per statement: the server refuses
# each session's first query.
for sql in open(sys.argv[1], encoding='utf-8').read().split('\x1e'):
    dbc, stmt = ctypes.c_void_p(), ctypes.c_void_p()
    odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    print('CONNECT %d' % odbc.SQLDriverConnect(dbc, None, b'DSN=qv;UID=alice;PWD=pw', -3, None, 0, None, 0))
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    print('EXEC %d' % odbc.SQLExecDirect(stmt, sql.encode(), -3))
    state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(8192), ctypes.c_short()
    n = 1
    while odbc.SQLGetDiagRec(3, stmt, n, state, ctypes.byref(native), text, 8192, ctypes.byref(length)) in (0, 1):
        print('DIAG %d %s %s' % (n, state.value.decode(), text.value.decode().replace('\n', ' ')))
        n += 1
    odbc.SQLFreeHandle(3, stmt)
    odbc.SQLDisconnect(dbc)
    odbc.SQLFreeHandle(2, dbc)
)";
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool}) {
        SCOPED_TRACE(tool->name);
        TempDir dir;
        FakeBiDsn dsn(dir, samerows::withRefusals(samerows::kSameRowsScenario), QV_DRIVER_PATH);
        std::string joined;
        for (const std::string& sql : statements)
            joined += (joined.empty() ? "" : "\x1e") + sql;
        writeFile(dir.path() / "statements.txt", joined);
        writeFile(dir.path() / "records.py", script);
        const CommandResult r = runCommand(
            toolCommand(dir, *tool,
                        (dir.path() / "records.py").string() + " " + (dir.path() / "statements.txt").string()),
            dsn.env(), std::string(), 120);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Each statement: an error whose first record is the driver's reason
        // and whose second is the server's first refusal, said to be earlier.
        std::vector<std::vector<std::string>> records;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("EXEC ", 0) == 0) {
                EXPECT_EQ(line, "EXEC -1");
                records.emplace_back();
            } else if (line.rfind("DIAG ", 0) == 0 && !records.empty()) {
                records.back().push_back(line);
            }
        }
        ASSERT_EQ(records.size(), statements.size()) << r.output;
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(statements[i]);
            ASSERT_EQ(records[i].size(), 2u) << r.output;
            EXPECT_EQ(records[i][0].rfind("DIAG 1 HY000 ", 0), 0u) << records[i][0];
            EXPECT_NE(records[i][0].find("The query counts rows"), std::string::npos) << records[i][0];
            EXPECT_EQ(records[i][0].find("refused on purpose"), std::string::npos) << records[i][0];
            EXPECT_NE(records[i][1].find("Before that, the BI server refused the statement"), std::string::npos)
                << records[i][1];
            EXPECT_NE(records[i][1].find("refused on purpose"), std::string::npos) << records[i][1];
        }
        // The parser route sent nothing: one text of each statement reached
        // the server (the schema request of the text route).
        EXPECT_EQ(dsn.executes().size(), statements.size());
    }
}

// Outer joins, joins on a condition of their own and joined derived tables
// give the rows they mean on every route, for both tools, whether the model
// joins the two tables inner or keeps every order.
TEST(ConversationRowsEndToEnd, PowerBIAndQlikJoinsKeepTheirOwnMeaning)
{
    std::vector<std::string> statements = joinStatements();
    statements.push_back(conversationStatements()[3]);
    statements.push_back(conversationStatements()[6]);
    std::string leftModel = salesData();
    const std::string join = R"("rightColumn": "Region")";
    leftModel.insert(leftModel.find(join) + join.size(), R"(, "kind": "left")");
    // Nothing the driver is told names the columns the model joins two
    // tables by: an equality of two same-named columns is taken for it.
    const std::vector<samerows::Known> known = {
        {statements[4].c_str(), "(powerbi|qlik)/",
         "an inner join on equal same-named columns is read as the model's join of the tables"},
    };
    for (const std::string& data : {salesData(), leftModel})
        for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool})
            samerows::expectSameRows(*tool, statements, false, known, data);
}

// Over a model whose Amounts are measures, the catalog says so: an equality
// of two Amounts is the client's own join, never the model's join of the
// tables by Region, on every route and for every tool.
TEST(ConversationRowsEndToEnd, JoinsOnAMeasureKeepTheirOwnMeaning)
{
    const std::string measures = samerows::withServerSemantics(salesData(), {{"Amount", "sum"}});
    const std::vector<std::string> statements = {
        joinStatements()[4],
        wrappedJoin("inner join", R"("Sales"."Targets")", R"("ITBL"."Amount" = "OTBL"."Amount")"),
        R"(select "o"."Region", "t"."Amount" from "Sales"."Orders" "o" inner join "Sales"."Targets" "t" on "o"."Amount" = "t"."Amount")",
        R"(select "o"."Region" from "Sales"."Orders" "o", "Sales"."Targets" "t" where "o"."Amount" = "t"."Amount")",
        R"(select count(*) as "N" from "Sales"."Orders" "o" join "Sales"."Targets" "t" on "o"."Amount" = "t"."Amount")",
    };
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool, &kTableauTool})
        samerows::expectSameRows(*tool, statements, tool == &kTableauTool, {}, measures);
}

// The conversations over a model whose Amounts are measures the server sums
// where a request names them bare, attribute-only requests answered distinct.
TEST(ConversationRowsEndToEnd, PowerBIAndQlikGetTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    const std::vector<std::string> statements = conversationStatements();
    const std::string measures = samerows::withServerSemantics(salesData(), {{"Amount", "sum"}});
    // An outer join is kept apart: each side is a derived table the server
    // reads at its own grain, so the side of attributes only is distinct and
    // a measure of the other side is summed once per region, where the
    // statement's row-level join sums it once per order.
    const char* const sideGrain = "a join kept apart reads each side at the server's grain: a measure summed once per "
                                  "distinct attribute row, not once per joined row";
    const std::vector<samerows::Known> known = {
        {statements[2].c_str(), "(powerbi|qlik)/", sideGrain},
        {statements[3].c_str(), "(powerbi|qlik)/", sideGrain},
    };
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool})
        samerows::expectSameRows(*tool, statements, false, known, measures);
}

// ---- every block place on the parser route, under the tools' process names ----

// Fourteen orders of five customers; the model joins an order to its
// customer. The fake evaluates what it gets over them.
const char* const kBlockData = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [
    {"name": "SA", "tables": [
      {"name": "Orders", "columns": [{"name": "Amount", "type": "double"}, {"name": "Cust", "type": "integer"},
        {"name": "Region", "type": "varchar"}],
       "rows": [[10, 1, "East"], [20, 2, "East"], [30, 3, "West"], [40, 4, "West"], [50, 5, "North"],
                [60, 1, "North"], [70, 2, "South"], [80, 3, "South"], [90, 4, "East"], [100, 5, "West"],
                [110, 1, "Central"], [120, 2, "Central"], [130, 3, "East"], [140, 9, "North"]]},
      {"name": "Customers", "columns": [{"name": "Cust", "type": "integer"}, {"name": "Region", "type": "varchar"},
        {"name": "Name", "type": "varchar"}],
       "rows": [[1, "East", "Ann"], [2, "West", "Bob"], [3, "East", "Cid"], [4, "North", "Dee"], [5, "South", "Eve"]]}],
     "joins": [{"left": "Orders", "leftColumn": "Cust", "right": "Customers", "rightColumn": "Cust"}]}]},
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";

struct BlockCase {
    const char* label;
    const char* sql;
    std::vector<const char*> sentHas;   // patterns (any case) the last SQL sent holds
    std::vector<const char*> sentLacks; // patterns it does not hold
    bool refused = false;               // refused, with error in the message
    const char* error = "";
};

bool holdsPattern(const std::string& text, const std::string& pattern)
{
    return std::regex_search(text, std::regex(pattern, std::regex::icase | std::regex::ECMAScript));
}

const BlockCase kBlockCases[] = {
    {"derived table: LIMIT keeps its order and stays in its block",
     R"(select "t"."Amount" from (select "o"."Amount" as "Amount" from "SA"."Orders" "o" order by "o"."Amount" desc limit 3) "t")",
     {R"(ORDER\s+BY\s+"SA"\."Orders"\."Amount"\s+desc\s+FETCH\s+FIRST\s+3\s+ROWS\s+ONLY\s*\))"},
     {R"(\blimit\b)"}},
    {"derived table: TOP stays in its block, the statement's TOP caps the rows",
     R"(select top 25 "C1" from (select top 5 "Region" as "C1" from "SA"."Orders" order by "Region") "_")",
     {R"(FETCH\s+FIRST\s+5\s+ROWS\s+ONLY)", R"(ORDER\s+BY)"},
     {R"(\btop\b)"}},
    {"IN: LIMIT stays in its block, the outer LIMIT caps the rows",
     R"(select "o"."Region" from "SA"."Orders" "o" where "o"."Cust" in (select "c"."Cust" from "SA"."Customers" "c" order by "c"."Cust" limit 3) limit 10)",
     // The IN sub-query reads the subject area as the statement does.
     {R"re(ORDER\s+BY\s+"SA"\."Customers"\."Cust"\s+FETCH\s+FIRST\s+3\s+ROWS\s+ONLY)re"},
     {R"(\blimit\b)", R"re("SA"\."Customers"\s+"c")re"}},
    {"scalar: LIMIT 1 stays in its block",
     R"(select "o"."Region", (select max("c"."Cust") from "SA"."Customers" "c" limit 1) as "M" from "SA"."Orders" "o")",
     {R"(FETCH\s+FIRST\s+1\s+ROWS\s+ONLY\s*\)\s*AS\s+"M")"},
     {R"(\blimit\b)"}},
    {"bracketed UNION branch: LIMIT stays in its branch",
     R"(select "o"."Amount" from "SA"."Orders" "o" union all (select "o"."Amount" from "SA"."Orders" "o" order by "o"."Amount" limit 3))",
     {R"(UNION\s+ALL\s*\([\s\S]*ORDER\s+BY[\s\S]*FETCH\s+FIRST\s+3\s+ROWS\s+ONLY\s*\))"},
     {R"(\blimit\b)"}},
    {"derived table: an ORDER BY without a limit goes, the statement's stays",
     R"(select "t"."Amount" from (select "o"."Amount" as "Amount" from "SA"."Orders" "o" order by "o"."Amount") "t" order by "t"."Amount" desc)",
     {R"(\)\s*"t"\s+ORDER\s+BY\s+1\s+desc)"},
     {R"(ORDER\s+BY\s+"SA")", R"(ORDER\s+BY\s+"o")"}},
    {"CROSS JOIN stays a cross product",
     R"(select "a"."Region", "b"."Name" from "SA"."Orders" "a" cross join "SA"."Customers" "b")",
     {R"("SA"\."Orders"\s+"a")", R"(JOIN\s*"SA"\."Customers"\s+"b"\s+ON\s*\(\s*1\s*=\s*1\s*\))"},
     {R"(FROM\s+"SA"\s)"}},
    {"a left outer join level of its left side only keeps its join",
     R"(select "C1" from (select "OTBL"."Region" as "C1" from "SA"."Orders" "OTBL" left outer join "SA"."Customers" "ITBL" on ("OTBL"."Cust" = "ITBL"."Cust")) "_")",
     {R"("SA"\."Orders"\s+"OTBL"\s+left\s+outer\s+join\s*"SA"\."Customers"\s+"ITBL")"},
     {}},
    {"a count of one table without an alias counts its columns' rows",
     R"(select count(*) as "a0" from "SA"."Orders" where "Region" = 'East')",
     {R"(FROM\s*\(\s*SELECT\s+"SA"\."Orders"\."Amount")", R"('East'\s*\)\s*"Orders")"},
     {}},
    {"a count beside a GROUP BY is refused with the reason",
     R"(select count(*) as "a0" from "SA"."Orders" "_" group by "_"."Region")",
     {},
     {},
     true,
     "counts rows"},
};

// The rows of every statement on every route are SQLite's answer to it
// (SameRows.h); on the parser route the text sent shows where each limit
// went.
TEST(ParserRouteBlocksEndToEnd, EveryBlockKeepsItsLimitUnderEachToolsProcessName)
{
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool}) {
        std::vector<std::string> statements;
        for (const BlockCase& c : kBlockCases)
            statements.push_back(c.sql);
        // The text rules refuse a sub-query's row limit; the parser route is
        // asked for by the QA switch, the family by the process name.
        const auto routes = samerows::expectSameRows(*tool, statements, false, {}, kBlockData);
        const std::vector<StatementRun>& runs = routes.at(1);
        ASSERT_EQ(runs.size(), std::size(kBlockCases));
        for (size_t i = 0; i < runs.size(); ++i) {
            const BlockCase& c = kBlockCases[i];
            const StatementRun& run = runs[i];
            const std::string sent = run.sent.empty() ? std::string() : run.sent.back();
            SCOPED_TRACE(std::string(tool->name) + ": " + c.label + "\n  statement: " + c.sql +
                         "\n  sent: " + squeezedSql(sent) + "\n  error: " + run.error);
            if (c.refused) {
                EXPECT_NE(run.error.find(c.error), std::string::npos);
                EXPECT_EQ(run.rowCount, -1);
                continue;
            }
            EXPECT_EQ(run.error, "");
            for (const char* p : c.sentHas)
                EXPECT_TRUE(holdsPattern(sent, p)) << "missing " << p;
            for (const char* p : c.sentLacks)
                EXPECT_FALSE(holdsPattern(sent, p)) << "holds " << p;
        }
    }
}

} // namespace
