// Statements whose rewrite used to send other rows than the client asked for,
// end to end: the shipped driver through unixODBC and pyodbc against the fake
// BI server, which answers only the exact texts below (white space aside);
// any other text gets the server's unknown-query fault.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// One query the fake server can answer. The columns and rows are raw JSON arrays that scenario()
// pastes in as they are, so each must be valid JSON by itself.
struct Answer {
    std::string sql; // the whole text, white space squeezed to single blanks
    std::string columns;
    std::string rows;
};

// Builds the fake server's whole set-up as one JSON text: the user that python() logs in with, the
// catalog, and one regex entry per answer. An empty answer list leaves "queries" empty, so the
// server then has no statement it can answer.
std::string scenario(const std::vector<Answer>& answers)
{
    std::string queries;
    for (const Answer& a : answers) {
        // JSON allows no comma after the last element, so the separator goes before each entry but
        // the first.
        if (!queries.empty())
            queries += ",\n";
        // The pattern lands between JSON quotes while the SQL itself is full of double quotes, so
        // it goes in through exactSqlPatternJson. The columns and rows are arrays and get no
        // quotes.
        queries += R"({"match": "regex", "sql": ")" + exactSqlPatternJson(a.sql) + R"(", "columns": )" + a.columns +
                   R"(, "rows": )" + a.rows + "}";
    }
    // "Sales" is a subject area, a table and a column of "Orders" at once, and Region and Year are
    // in both "Sales" and "Targets"; the join tests rest on those shared names. KSID is not
    // declared here, though the tests expect it first among a table's columns.
    return R"({
  "users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [
    {"name": "SA", "tables": [
      {"name": "Orders", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Customer", "type": "varchar"},
                                     {"name": "Sales", "type": "integer"}]}]},
    {"name": "Sales", "tables": [
      {"name": "Sales", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Year", "type": "integer"},
                                    {"name": "Amount", "type": "integer"}, {"name": "Day", "type": "timestamp"}]},
      {"name": "Targets", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Year", "type": "integer"},
                                      {"name": "Target", "type": "integer"}]}]}]},
  "queries": [)" +
           queries + "]}";
}

// Each test calls start() or fills dsn itself, then python(), and last compares what the client
// printed with what the server was sent. python() and sent() use dsn without a check, so it must
// be set first.
class StatementFaultsEndToEnd : public testing::Test
{
  protected:
    // Declared before dsn, which is built on this folder: members are destroyed in reverse order,
    // so the folder outlives the server and its data source.
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;

    // appType: a client family switch ("@AppTypeTableau", "@AppTypePBI") or
    // empty for an ODBC tool.
    void start(const std::string& appType, const std::vector<Answer>& answers)
    {
        // The settings are in the folder before the data source is made from it. No result here
        // has more than two rows, so with 100 rows per block one block read fetches it whole.
        writeDriverSettings(dir, appType.empty() ? std::string("MaxRowsFetched=100\n")
                                                 : "MaxRowsFetched=100\n" + qaFeatureSettings(appType));
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(answers), QV_DRIVER_PATH);
    }

    // Runs the script in a Python of its own after a fixed opening that connects and makes the
    // cursor "cur". The script continues at the top level of that program, so its lines must not
    // be indented. The user and password are those of scenario().
    CommandResult python(const std::string& script)
    {
        return dsn->python("import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', autocommit=True)\n"
                           "cur = c.cursor()\n" +
                           script);
    }

    // The squeezed SQL of the executeSQLQuery requests, in order.
    std::vector<std::string> sent() const
    {
        // Squeezed the same way as the texts in Answer, so a test can compare the two with plain
        // equality.
        std::vector<std::string> out;
        for (const std::string& sql : dsn->sentSql())
            out.push_back(squeezedSql(sql));
        return out;
    }

    // All sent statements as one text, one to a line, for the message of a failed expectation.
    std::string allSent() const
    {
        std::string all;
        for (const std::string& s : sent())
            all += s + "\n";
        return all;
    }

    // The rest of the output line that starts with the label: print('ROWS', []) writes "ROWS []",
    // and the answer for "ROWS" is "[]".
    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }
};

// Makes a Python literal of a statement. Triple quotes let it hold both the double quotes of names
// and the single quotes of literals, such as 'North'. A statement that ends in a single quote or
// holds a backslash would not come through unchanged.
std::string py(const std::string& sql)
{
    return "'''" + sql + "'''";
}

const char* const kRegionRows = R"([["East"], ["West"]])";
const char* const kRegionColumns = R"([{"name": "Region", "type": "varchar"}])";

// ---- Top-N: a limited derived table keeps its order ----

const char* const kTopN =
    R"(SELECT "Orders"."Region" AS "Region" FROM "SA"."Orders" "Orders" INNER JOIN (SELECT TOP 2 )"
    R"("Orders"."Customer" AS "Customer", SUM("Orders"."Sales") AS "$__alias__0" FROM "SA"."Orders" "Orders" )"
    R"(GROUP BY 1 ORDER BY 2 DESC) "t0" ON ("Orders"."Customer" = "t0"."Customer") GROUP BY 1)";

// What the server is sent for kTopN: the execute with the metadata-only
// condition, then the block read.
const char* const kTopNExecute =
    R"(SELECT "Orders"."KS_C0" AS "Region" FROM (SELECT "SA"."Orders"."Region" AS "KS_C0", "SA"."Orders"."Customer" )"
    R"(AS "KS_C1" FROM "SA" ) "Orders" INNER JOIN ( SELECT "SA"."Orders"."Customer" AS "Customer", )"
    R"(SUM("SA"."Orders"."Sales") AS "$__alias__0" FROM "SA" WHERE ( 1 = 2 ) GROUP BY "SA"."Orders"."Customer" ORDER BY 2 DESC )"
    R"(FETCH FIRST 2 ROWS ONLY ) "t0" ON ("Orders"."KS_C1" = "t0"."Customer") WHERE ( 1 = 2 ) GROUP BY "Orders"."KS_C0")";
// The same text without the two ( 1 = 2 ) conditions. ORDER BY 2 DESC has to stay beside FETCH
// FIRST 2 ROWS ONLY inside the derived table: without the order the two customers kept would be
// any two, not the two with the highest sales.
const char* const kTopNBlock =
    R"(SELECT "Orders"."KS_C0" AS "Region" FROM (SELECT "SA"."Orders"."Region" AS "KS_C0", "SA"."Orders"."Customer" )"
    R"(AS "KS_C1" FROM "SA" ) "Orders" INNER JOIN ( SELECT "SA"."Orders"."Customer" AS "Customer", )"
    R"(SUM("SA"."Orders"."Sales") AS "$__alias__0" FROM "SA" GROUP BY "SA"."Orders"."Customer" ORDER BY 2 DESC )"
    R"(FETCH FIRST 2 ROWS ONLY ) "t0" ON ("Orders"."KS_C1" = "t0"."Customer") GROUP BY "Orders"."KS_C0")";

// The parameter is the appType handed to start(), so the same statement and the same expected
// texts are checked for each client family.
class TopNEndToEnd : public StatementFaultsEndToEnd, public testing::WithParamInterface<const char*>
{
};

TEST_P(TopNEndToEnd, LimitedDerivedTableKeepsItsOrder)
{
    // The execute is answered with columns and no rows. The rows hang on the block text alone, so
    // reading them shows that the second text was sent too.
    start(GetParam(), {{kTopNExecute, kRegionColumns, "[]"}, {kTopNBlock, kRegionColumns, kRegionRows}});
    const CommandResult r =
        python("cur.execute(" + py(kTopN) + ")\nprint('ROWS', [tuple(x) for x in cur.fetchall()])\n");
    // An exception in the script ends Python with a nonzero code, and the output then holds its
    // traceback.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('East',), ('West',)]") << r.output << allSent();
    // The whole list is compared, so a further attempt with another text fails the test even when
    // the rows are right.
    EXPECT_EQ(sent(), (std::vector<std::string>{kTopNExecute, kTopNBlock})) << allSent();
}

INSTANTIATE_TEST_SUITE_P(Families, TopNEndToEnd, testing::Values("@AppTypeTableau", ""));

// ---- SELECT * ----

TEST_F(StatementFaultsEndToEnd, BareSelectStarIsAnsweredFromTheCatalogWithAWarning)
{
    // With no answers the server refuses every query, so a success can only have come from the
    // catalog.
    start("", {});
    const CommandResult r = python(R"(cur.execute('SELECT * FROM "SA"."Orders"')
print('COLUMNS', [d[0] for d in cur.description])
print('WARNING', 'SuppressSelectStar' in str(cur.messages), 'no rows were asked' in str(cur.messages))
print('ROWS', cur.fetchall())
)");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // KSID comes first although the scenario does not list it as a column of "Orders".
    EXPECT_EQ(line(r, "COLUMNS"), "['KSID', 'Region', 'Customer', 'Sales']") << r.output;
    EXPECT_EQ(line(r, "WARNING"), "True True") << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[]") << r.output;
    EXPECT_TRUE(sent().empty()) << allSent();
}

// With SuppressSelectStar off the "*" goes to the server as written: a
// server that refuses the statement gives the error with its reason, never
// the catalog's columns in place of an answer (a success without rows).
TEST_F(StatementFaultsEndToEnd, ASelectStarTheServerRefusesIsAnErrorWhenSentAsWritten)
{
    // Written here and not by start(), which has no place for a further setting. The empty
    // scenario makes the server refuse whatever it is sent.
    writeDriverSettings(dir, "MaxRowsFetched=100\nSuppressSelectStar=0\n");
    dsn = std::make_unique<FakeBiDsn>(dir, scenario({}), QV_DRIVER_PATH);
    // The script catches the error, so Python ends with 0 in both cases and the ANSWER line tells
    // which happened. For a pyodbc error args[0] is the SQLSTATE and args[1] the message.
    const CommandResult r = python(R"(try:
    cur.execute('SELECT * FROM "SA"."Orders"')
    print('ANSWER', [d[0] for d in cur.description], cur.fetchall())
except pyodbc.Error as e:
    print('ANSWER error', e.args[0], len(e.args[1]) > 0)
)");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ANSWER"), "error HY000 True") << r.output;
    // Only that something was sent is checked, neither its text nor how often it was tried.
    EXPECT_FALSE(sent().empty()) << "the statement went to the server";
}

// SELECT TOP 1 * of a table alone, or of Tableau's Custom SQL (the tool's
// way of learning a query's columns), is answered with the columns the
// server gives for the statement and no row; SQLExecDirect returns
// SQL_SUCCESS_WITH_INFO with a 01000 warning saying so (pyodbc gathers the
// diagnostics only on that return code).
struct TopOneStarCase {
    // Also the label the script prints and the test looks for, so it must be unique and without
    // blanks.
    const char* name;
    const char* sql;
    const char* schemaSql; // what the server is asked for the columns
    const char* serverColumns;
    const char* columns; // the client's result column names
};

// In the table case the constant 1 holds the place of KSID: the server calls that column "1", the
// client sees it as 'KSID'. The custom SQL keeps its outer "*", so its columns are just the two
// the inner query names.
const TopOneStarCase kTopOneStarCases[] = {
    {"table", R"(SELECT TOP 1 * FROM "SA"."Orders")",
     R"(SELECT 1 , "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Customer" AS "Customer", "SA"."Orders"."Sales" )"
     R"(AS "Sales" FROM "SA"."Orders" WHERE ( 1 = 2 ) FETCH FIRST 1 ROWS ONLY)",
     R"([{"name": "1", "type": "integer"}, {"name": "Region", "type": "varchar"},
         {"name": "Customer", "type": "varchar"}, {"name": "Sales", "type": "integer"}])",
     "['KSID', 'Region', 'Customer', 'Sales']"},
    {"custom_sql",
     R"(SELECT TOP 1 * FROM (SELECT "Orders"."Region" AS "Region", "Orders"."Sales" AS "Sales" FROM "SA"."Orders" )"
     R"("Orders") "Custom SQL Query")",
     R"(SELECT * FROM ( SELECT "Orders"."Region" AS "Region", "Orders"."Sales" AS "Sales" FROM "SA"."Orders" "Orders" )"
     R"(WHERE ( 1 = 2 ) ) "Custom SQL Query" WHERE ( 1 = 2 ) FETCH FIRST 1 ROWS ONLY)",
     R"([{"name": "Region", "type": "varchar"}, {"name": "Sales", "type": "integer"}])", "['Region', 'Sales']"},
};

TEST_F(StatementFaultsEndToEnd, TopOneStarIsAnsweredWithTheColumnsOnlyAndAWarning)
{
    std::vector<Answer> answers;
    std::string script;
    for (const TopOneStarCase& c : kTopOneStarCases) {
        answers.push_back({c.schemaSql, c.serverColumns, "[]"});
        // A message starts with its state in brackets and then a blank, so the first word is
        // '[01000]'. The whole list is printed, so a second warning would show as well.
        script += "cur.execute(" + py(c.sql) + ")\nprint('" + c.name +
                  "', [d[0] for d in cur.description], [m[0].split(' ')[0] for m in cur.messages], "
                  "'no rows were asked' in str(cur.messages), cur.fetchall())\n";
    }
    start("", answers);
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // For the custom SQL the whole line after the label is "['Region', 'Sales'] ['[01000]'] True
    // []": names, states, warning text found, no rows.
    for (const TopOneStarCase& c : kTopOneStarCases)
        EXPECT_EQ(line(r, c.name), std::string(c.columns) + " ['[01000]'] True []") << r.output << allSent();
}

// Three places for a "*": inside a derived table, as the list of a filtered table, and as the list
// of a join. Only in the last two does a number stand in for KSID.
const char* const kStarDerived = R"(SELECT "x"."Region" AS "Region" FROM (SELECT * FROM "SA"."Orders" "o") "x")";
const char* const kStarWhere = R"(SELECT * FROM "SA"."Orders" "o" WHERE "o"."Sales" > 1)";
const char* const kStarJoin =
    R"(SELECT * FROM "Sales"."Sales" "s" INNER JOIN "Sales"."Targets" "t" ON ("s"."Region" = "t"."Region"))";

TEST_F(StatementFaultsEndToEnd, SelectStarInsideAStatementIsSentWithTheColumns)
{
    // The outer level names its own column, so the inner "*" becomes the table's three declared
    // columns, with no 1 in front.
    const std::string derivedExecute =
        R"(SELECT "x"."Region" AS "Region" FROM ( SELECT "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Customer" AS )"
        R"("Customer", "SA"."Orders"."Sales" AS "Sales" FROM "SA" WHERE ( 1 = 2 ) ) "x" WHERE ( 1 = 2 ))";
    const std::string derivedBlock =
        R"(SELECT "x"."Region" AS "Region" FROM ( SELECT "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Customer" AS )"
        R"("Customer", "SA"."Orders"."Sales" AS "Sales" FROM "SA" ) "x")";
    // The statement's own "*" stands for the table's columns as SQLColumnsW
    // lists them, KSID first: the server gets a number in its place.
    const std::string whereExecute =
        R"(SELECT 1 , "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Customer" AS "Customer", "SA"."Orders"."Sales" )"
        R"(AS "Sales" FROM "SA" WHERE ( 1 = 2 ) AND ( "SA"."Orders"."Sales" > 1 ))";
    // The execute puts the client's condition in parentheses behind ( 1 = 2 ) AND; the block read
    // has it alone and bare.
    const std::string whereBlock =
        R"(SELECT 1 , "SA"."Orders"."Region" AS "Region", "SA"."Orders"."Customer" AS "Customer", "SA"."Orders"."Sales" )"
        R"(AS "Sales" FROM "SA" WHERE "SA"."Orders"."Sales" > 1)";
    // The server's own name for the constant column is "1"; the client must still see KSID there.
    const std::string four = R"([{"name": "1", "type": "integer"}, {"name": "Region", "type": "varchar"},
                                 {"name": "Customer", "type": "varchar"}, {"name": "Sales", "type": "integer"}])";
    // Both tables' columns; a name both have goes without its own alias.
    const std::string joinColumns =
        R"(SELECT 1 , "Sales"."Sales"."Region", "Sales"."Sales"."Year", "Sales"."Sales"."Amount" AS "Amount", )"
        R"("Sales"."Sales"."Day" AS "Day", 1 , "Sales"."Targets"."Region", "Sales"."Targets"."Year", )"
        R"("Sales"."Targets"."Target" AS "Target" FROM "Sales")";
    // The join has no WHERE of its own, so here the added condition is the whole clause. Both
    // tables and the ON condition have become the subject area "Sales" in the FROM.
    const std::string joinExecute = joinColumns + " WHERE ( 1 = 2 )";
    const std::string joinBlock = joinColumns;
    // The join is answered with a single column although its text asks for nine, because the test
    // only counts the rows that arrive.
    start("", {{derivedExecute, kRegionColumns, "[]"},
               {derivedBlock, kRegionColumns, kRegionRows},
               {whereExecute, four, "[]"},
               {whereBlock, four, R"([[1, "East", "Ann", 5]])"},
               {joinExecute, kRegionColumns, "[]"},
               {joinBlock, kRegionColumns, kRegionRows}});
    // All three run on one cursor, one after the other. The first value of the WHERE row is left
    // out of the tuple and printed apart, since it is the KSID place.
    const CommandResult r = python("cur.execute(" + py(kStarDerived) +
                                   ")\nprint('DERIVED', [tuple(x) for x in cur.fetchall()])\n"
                                   "cur.execute(" +
                                   py(kStarWhere) +
                                   ")\nrows = cur.fetchall()\nprint('WHERE', [tuple(x)[1:] for x in rows])\n"
                                   "print('WHERE_COLUMNS', [d[0] for d in cur.description], rows[0][0])\n"
                                   "cur.execute(" +
                                   py(kStarJoin) + ")\nprint('JOIN', len(cur.fetchall()))\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "DERIVED"), "[('East',), ('West',)]") << r.output;
    EXPECT_EQ(line(r, "WHERE"), "[('East', 'Ann', 5)]") << r.output;
    // The server answers 1 in the KSID place, but the client gets NULL there, which Python prints
    // as None.
    EXPECT_EQ(line(r, "WHERE_COLUMNS"), "['KSID', 'Region', 'Customer', 'Sales'] None") << r.output;
    EXPECT_EQ(line(r, "JOIN"), "2") << r.output;
    // One execute and one block read for each of the three statements, in the order the script
    // runs them.
    EXPECT_EQ(sent(), (std::vector<std::string>{derivedExecute, derivedBlock, whereExecute, whereBlock, joinExecute,
                                                joinBlock}))
        << allSent();
}

// ---- Power BI ----

// A join whose conditions name both aliases, each with a column both tables
// have.
const char* const kPbiJoin =
    R"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Target" as "C2" from "Sales"."Sales" "OTBL" )"
    R"(left outer join "Sales"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region") )"
    R"(where "OTBL"."Year" = 2020 and "ITBL"."Region" <> 'North') "_")";

TEST_F(StatementFaultsEndToEnd, PowerBIJoinAliasesKeepTheirOwnTables)
{
    const std::string columns = R"([{"name": "C1", "type": "varchar"}, {"name": "C2", "type": "integer"}])";
    // The parser route's text (the text rules' first text has no answer):
    // the left outer join stays, each alias reading its own table of the
    // subject area, for the column both tables have too.
    const std::string sides =
        R"(SELECT "_"."C1" AS "C1", "_"."C2" AS "C2" FROM ( SELECT "OTBL"."Region" AS "C1", "ITBL"."Target" AS "C2" )"
        R"(FROM ( SELECT "Sales"."Sales"."Region" AS "Region", "Sales"."Sales"."Year" AS "Year" FROM "Sales" ) "OTBL" )"
        R"(left outer join ( SELECT "Sales"."Targets"."Target" AS "Target", "Sales"."Targets"."Region" AS "Region" )"
        R"(FROM "Sales" ) "ITBL" ON ("OTBL"."Region" = "ITBL"."Region") WHERE )";
    // The metadata condition goes into the WHERE of the join and that of the outermost level; the
    // two subqueries that stand for the tables get none.
    const std::string execute =
        sides + R"(( 1 = 2 ) AND ( "OTBL"."Year" = 2020 and "ITBL"."Region" <> 'North' ) ) "_" WHERE ( 1 = 2 ))";
    // The block read, with the same join.
    const std::string block = sides + R"("OTBL"."Year" = 2020 and "ITBL"."Region" <> 'North' ) "_")";
    start("@AppTypePBI", {{execute, columns, "[]"}, {block, columns, R"([["East", 5]])"}});
    const CommandResult r =
        python("cur.execute(" + py(kPbiJoin) + ")\nprint('ROWS', [tuple(x) for x in cur.fetchall()])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('East', 5)]") << r.output << allSent();
    const std::vector<std::string> all = sent();
    ASSERT_FALSE(all.empty());
    // Only the last text is compared, because a text that had no answer may have gone out before
    // it.
    EXPECT_EQ(all.back(), block) << allSent();
}

// A tower whose middle level computes the column the outer level reads.
const char* const kPbiCaseTower =
    R"(select "C1" from (select case when "C1" > 10 then 'big' else 'small' end as "C1" from )"
    R"((select "Amount" as "C1" from "Sales"."Sales") "ITBL") "OTBL")";

TEST_F(StatementFaultsEndToEnd, PowerBICaseInAMiddleLevelIsKept)
{
    // C1 is a varchar here although the innermost C1 is the integer Amount: the middle level turns
    // it into 'big' or 'small'. A rewrite that folded the levels into one plain column would give
    // the number.
    const std::string columns = R"([{"name": "C1", "type": "varchar"}])";
    // The parser route keeps the tower (the text rules' text has no answer).
    const std::string execute =
        R"(SELECT "OTBL"."C1" AS "C1" FROM ( SELECT case when "ITBL"."C1" > 10 then 'big' else 'small' end AS "C1" )"
        R"(FROM ( SELECT "Sales"."Sales"."Amount" AS "C1" FROM "Sales" WHERE ( 1 = 2 ) ) "ITBL" WHERE ( 1 = 2 ) ) )"
        R"("OTBL" WHERE ( 1 = 2 ))";
    // The same tower without the condition that the execute carries at each of its three levels.
    const std::string block =
        R"(SELECT "OTBL"."C1" AS "C1" FROM ( SELECT case when "ITBL"."C1" > 10 then 'big' else 'small' end AS "C1" )"
        R"(FROM ( SELECT "Sales"."Sales"."Amount" AS "C1" FROM "Sales" ) "ITBL" ) "OTBL")";
    start("@AppTypePBI", {{execute, columns, "[]"}, {block, columns, R"([["big"]])"}});
    const CommandResult r =
        python("cur.execute(" + py(kPbiCaseTower) + ")\nprint('ROWS', [tuple(x) for x in cur.fetchall()])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('big',)]") << r.output << allSent();
    const std::vector<std::string> all = sent();
    // back() of an empty vector is undefined, so the test has to stop here when nothing was sent.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), block) << allSent();
}

// SQL_TSI_DAY and the YEAR after EXTRACT( are words of the language, while "Day" and "Year" are
// columns, so the rewrite must qualify the one kind and leave the other bare.
const char* const kPbiWords = R"(select TIMESTAMPADD(SQL_TSI_DAY, 1, "Day") as "C1", EXTRACT(YEAR FROM "Day") as )"
                              R"("C2" from "Sales"."Sales" where "Region" <> 'pbiwords' and "Year" > 0)";

TEST_F(StatementFaultsEndToEnd, PowerBIIntervalAndPartWordsStayBare)
{
    const std::string columns = R"([{"name": "C1", "type": "timestamp"}, {"name": "C2", "type": "integer"}])";
    const std::string execute =
        R"(SELECT TIMESTAMPADD(SQL_TSI_DAY , 1 , "Sales"."Sales"."Day") AS "C1", EXTRACT(YEAR FROM )"
        R"("Sales"."Sales"."Day") AS "C2" FROM "Sales" WHERE ( 1 = 2 ) AND ( "Sales"."Sales"."Region" <> 'pbiwords' )"
        R"(and "Sales"."Sales"."Year" > 0 ))";
    const std::string block =
        R"(SELECT TIMESTAMPADD(SQL_TSI_DAY , 1 , "Sales"."Sales"."Day") AS "C1", EXTRACT(YEAR FROM )"
        R"("Sales"."Sales"."Day") AS "C2" FROM "Sales" WHERE "Sales"."Sales"."Region" <> 'pbiwords' )"
        R"(and "Sales"."Sales"."Year" > 0)";
    start("@AppTypePBI", {{execute, columns, "[]"}, {block, columns, R"([["2020-01-02 00:00:00", 2020]])"}});
    // Only the second column is printed, so the test does not depend on how Python shows a
    // timestamp.
    const CommandResult r =
        python("cur.execute(" + py(kPbiWords) + ")\nprint('ROWS', [x[1] for x in cur.fetchall()])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[2020]") << r.output << allSent();
    // Every text is looked at, also one sent before the text that has an answer: a quoted interval
    // word would be read as a column name.
    for (const std::string& text : sent())
        EXPECT_EQ(text.find("\"SQL_TSI_DAY\""), std::string::npos) << text;
}

} // namespace
