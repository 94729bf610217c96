// Both rewriting pipelines end to end: the shipped driver through unixODBC
// (isql) against the fake BI server, and the SQL the server was sent.
#include "tests/odbc/FakeBiDsn.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// Both tables of the SA catalog have a Cust column, and the ON clause compares the two without
// Cust being selected. A rewrite that leaves the client's join condition in therefore shows up in
// the sent SQL. The plain column Name keeps its own alias in both requests, which is what the
// scenario's first query rule looks for.
const char* const kJoin = "SELECT \"o\".\"Amount\" AS \"Amount\", \"c\".\"Name\" AS \"Name\" FROM \"SA\".\"Orders\" "
                          "\"o\" INNER JOIN \"SA\".\"Customers\" \"c\" ON (\"o\".\"Cust\" = \"c\".\"Cust\")";
// The output name Who ties this statement to two entries of kScenario: the fault that refuses a
// request containing it once, and the query rule that answers it afterwards. Renaming it here
// means renaming it in both.
const char* const kRejected = "SELECT \"c\".\"Name\" AS \"Who\" FROM \"SA\".\"Customers\" \"c\"";

// The named delimiter is needed because the JSON contains a closing bracket directly followed by a
// quote, which would end a plain raw string. Backslashes are doubled for JSON, so \\s reaches the
// regex as \s. The Grp rule answers only when no GROUP BY follows the alias, while the second
// fault refuses texts that contain one, so a grouped Grp query gets rows only once its grouping is
// gone. The Who fault strikes one request, but the GROUP BY fault has to meet the execute and the
// block request alike.
const char* const kScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [{"name": "SA", "description": "", "tables": [
    {"name": "Orders", "description": "", "columns": [{"name": "Amount", "type": "numeric"},
                                                      {"name": "Cust", "type": "integer"}]},
    {"name": "Customers", "description": "", "columns": [{"name": "Name", "type": "varchar"},
                                                         {"name": "Id", "type": "integer"},
                                                         {"name": "Cust", "type": "integer"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "\"SA\".\"Customers\".\"Name\" AS \"Name\"",
     "columns": [{"name": "Amount", "type": "numeric"}, {"name": "Name", "type": "varchar"}],
     "rows": [[1.5, "Ann"], [2.5, "Bo"]]},
    {"match": "regex", "sql": "AS \"Grp\"(?![\\s\\S]*GROUP BY)",
     "columns": [{"name": "Grp", "type": "varchar"}, {"name": "N", "type": "integer"}], "rows": [["Ann", 2]]},
    {"match": "substring", "sql": "TRIM(",
     "columns": [{"name": "Name", "type": "varchar"}], "rows": [["Ann"]]},
    {"match": "substring", "sql": "AS \"Who\"",
     "columns": [{"name": "Who", "type": "varchar"}], "rows": [["Ann"]]},
    {"match": "regex", "sql": "FETCH\\s+FIRST\\s+10\\s+ROWS\\s+ONLY",
     "columns": [{"name": "Cust", "type": "integer"}], "rows": [[7]]}
  ],
  "faults": [{"operation": "executeSQLQuery", "sqlContains": "AS \"Who\"", "onCall": 1, "times": 1,
              "kind": "soap", "fault": {"code": "OY6IVZ6M", "message": "Query failed",
              "details": [{"code": "U9IM8TAC", "message": "[nQSError: 27002] Near <Who>: Syntax error."}]}},
             {"operation": "executeSQLQuery", "sqlContains": "GROUP BY", "onCall": 1, "times": 0,
              "kind": "soap", "fault": {"code": "OY6IVZ6M", "message": "Query failed",
              "details": [{"code": "U9IM8TAC", "message": "[nQSError: 42020] GROUP BY clause not allowed."}]}}]
})json";

// Tells an execute that asks for the column description from a block request by the value in the
// raw request line. The trailing < ties the match to the end of an element's text, so a longer
// word that merely starts with the value does not count.
bool isSchemaRequest(const std::string& line)
{
    return line.find("SAWRowsetSchema<") != std::string::npos;
}

// The shipped driver against a fake BI server answering the scenario.
class FakeServerTest : public testing::Test
{
  protected:
    // GoogleTest builds a new fixture object for each test, so the scenario, its fault counters
    // and the list of recorded requests start afresh every time.
    explicit FakeServerTest(const std::string& scenario) : dsn(dir, scenario, QV_DRIVER_PATH) {}

    // Has to stay declared before dsn: members are constructed in declaration order, and dsn's
    // constructor is handed this directory. Destruction runs the other way round, so the directory
    // outlives dsn.
    TempDir dir;
    FakeBiDsn dsn;

    // GoogleTest calls this after the constructor and before the test body, so the settings file
    // is there before the first isql process loads the driver. The scenarios answer with at most
    // three rows, well below the 100 set here.
    void SetUp() override { writeDriverSettings(dir, "MaxRowsFetched=100\n"); }

    // Runs one statement in an isql process of its own, so each call connects anew. The newline
    // ends the statement, so sql must itself be a single line. The user and password have to match
    // the users entry of every scenario. Exit code 0 does not prove that the statement worked: the
    // tests below expect it for refused statements too, so they also look at the output or at what
    // was sent.
    CommandResult isql(const std::string& sql)
    {
        // -b suppresses the prompts and -d sets the column separator, which is why the tests can
        // look for a row as Ann|2. The single quotes keep the shell from taking the bar for a
        // pipe.
        return runCommand("isql -b -d'|' qv alice pw", dsn.env(), sql + "\n");
    }

    // isql with the driver's messages shown.
    CommandResult isqlVerbose(const std::string& sql)
    {
        // Tests that check the text of an error go through this call, since -v is what makes isql
        // print the diagnostics it gets from the driver.
        return runCommand("isql -v -b -d'|' qv alice pw", dsn.env(), sql + "\n");
    }

    // The SQL of each execute request, white space squeezed.
    std::vector<std::string> sentSql()
    {
        // The list covers all requests since the fixture was built, not just those of the latest
        // isql call. A test that runs several statements has to remember how many entries it has
        // already checked.
        std::vector<std::string> out;
        for (const std::string& sql : dsn.sentSql())
            out.push_back(squeezedSql(sql));
        return out;
    }

    // Gives the raw request lines, for checks that need more than the SQL: isSchemaRequest reads
    // the requested format from them, and a refused request's line also carries the fault code.
    // sentSqlOf takes the SQL out of such a line.
    std::vector<std::string> executes() { return dsn.executes(); }

    // The log lies below the test's own directory, so whatever is found in it comes from this
    // test's statements. Call it after isql has returned; it reads the file as it is at that
    // moment.
    std::string traceLog() { return readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log"); }
};

// Ties the shared fixture to kScenario. TEST_F creates its fixtures without arguments, so each
// scenario needs a small class like this one.
class PipelineEndToEndTest : public FakeServerTest
{
  protected:
    PipelineEndToEndTest() : FakeServerTest(kScenario) {}
};

// Follows one statement through both requests: the execute, which only asks for the columns, and
// the block request that fetches the rows. The first scenario rule matches both, because the
// conversion is put around Amount and leaves the Name item as it was.
TEST_F(PipelineEndToEndTest, JoinIsNormalisedWithTheConditionOnlyOnTheExecute)
{
    // Bo is in the second of the two rows, so finding it shows that the fetch went on past the
    // first.
    const CommandResult r = isql(kJoin);
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Bo")) << r.output;
    // The size check is an ASSERT because the lines after it index sent[0] and sent[1]; an EXPECT
    // would go on and read past the end of a shorter list.
    const auto sent = executes();
    ASSERT_EQ(2u, sent.size());
    ASSERT_TRUE(isSchemaRequest(sent[0]));
    // The subject area's own join stands for the client's: no aliases, no key
    // condition; the never-true condition only on the execute.
    EXPECT_EQ(squeezedSql(sentSqlOf(sent[0])),
              "SELECT \"SA\".\"Orders\".\"Amount\" AS \"Amount\", \"SA\".\"Customers\".\"Name\" AS "
              "\"Name\" FROM \"SA\" WHERE ( 1 = 2 )");
    // The column the server reported as numeric is read converted.
    EXPECT_EQ(squeezedSql(sentSqlOf(sent[1])),
              "SELECT { fn convert(\"SA\".\"Orders\".\"Amount\", SQL_DOUBLE) } AS \"Amount\", "
              "\"SA\".\"Customers\".\"Name\" AS \"Name\" FROM \"SA\"");
}

// Three requests are expected: the first send, which uses up the one-time Who fault, then the
// parser's execute with the never-true condition, then its block request without it. The alias Who
// survives the rewrite, so the scenario's Who rule can answer the second and third.
TEST_F(PipelineEndToEndTest, RejectedSendIsRetriedWithTheParserRewriteOfTheClientText)
{
    const CommandResult r = isql(kRejected);
    ASSERT_EQ(0, r.exitCode) << r.output;
    const auto sent = executes();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(std::string::npos, sent[0].find("OY6IVZ6M")) << "the first send was not the rejected one";
    EXPECT_EQ(squeezedSql(sentSqlOf(sent[1])),
              "SELECT \"SA\".\"Customers\".\"Name\" AS \"Who\" FROM \"SA\" WHERE ( 1 = 2 )");
    EXPECT_EQ(squeezedSql(sentSqlOf(sent[2])), "SELECT \"SA\".\"Customers\".\"Name\" AS \"Who\" FROM \"SA\"");
    // The position of each route's name in the log gives the order in which they ran: the text
    // route has to appear before the parser.
    const std::string log = traceLog();
    EXPECT_LT(log.find("[CKSQuorvaneStmt::ProcessQuery]"), log.find("[CKSQuorvaneStmt2::ProcessQueryUsingParser]"));
}

// Comparing the whole list, not single entries, also rules out an extra refused send ahead of the
// two expected ones. The log then confirms the route: the parser's entry is there and the text
// route's is not.
TEST_F(PipelineEndToEndTest, TrimGoesToTheParserAtOnce)
{
    const std::string client = "SELECT TRIM(\"c\".\"Name\") AS \"Name\" FROM \"SA\".\"Customers\" \"c\"";
    const CommandResult r = isql(client);
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Ann")) << r.output;
    EXPECT_EQ(sentSql(), (std::vector<std::string>{
                             "SELECT TRIM(\"SA\".\"Customers\".\"Name\") AS \"Name\" FROM \"SA\" WHERE ( 1 = 2 )",
                             "SELECT TRIM(\"SA\".\"Customers\".\"Name\") AS \"Name\" FROM \"SA\""}));
    const std::string log = traceLog();
    EXPECT_NE(std::string::npos, log.find("[CKSQuorvaneStmt2::ProcessQueryUsingParser]"));
    EXPECT_EQ(std::string::npos, log.find("[CKSQuorvaneStmt::ProcessQuery]")) << "the regex route ran first";
}

// TRIM, BOTH or SUBSTRING in a literal or a quoted name is no function
// call: the text route runs first, as for any other statement.
TEST_F(PipelineEndToEndTest, TrimInALiteralOrANameKeepsTheTextRoute)
{
    // The words stand in the two places where they are mere text: TRIM BOTH as a quoted output
    // name and SUBSTRING as a string literal. A plain search for these words would wrongly send
    // the statement straight to the parser.
    const std::string client = "SELECT \"c\".\"Name\" AS \"TRIM BOTH\" FROM \"SA\".\"Customers\" \"c\" WHERE "
                               "\"c\".\"Name\" <> 'SUBSTRING'";
    // No query rule of kScenario matches this statement, so there is no result to check and
    // r.output serves only as a failure message. With the text route's send unanswered the parser
    // gets its turn, which is why the log can show both routes in order.
    const CommandResult r = isql(client);
    const std::string log = traceLog();
    const size_t textRoute = log.find("[CKSQuorvaneStmt::ProcessQuery]");
    ASSERT_NE(std::string::npos, textRoute) << r.output;
    EXPECT_LT(textRoute, log.find("[CKSQuorvaneStmt2::ProcessQueryUsingParser]"));
    // The literal must come through unchanged in whatever was sent, by either route.
    for (const std::string& sent : sentSql())
        EXPECT_NE(std::string::npos, sent.find("'SUBSTRING'")) << sent;
}

// TOP 10 stands at the head of the client's text, while its replacement goes to the very end,
// behind the condition added to the execute. The scenario rule matches the FETCH FIRST clause
// alone, so the row with 7 comes back only if the limit was rewritten.
TEST_F(PipelineEndToEndTest, TopBecomesFetchFirst)
{
    const CommandResult r = isql("SELECT TOP 10 \"Orders\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Orders\"");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("7")) << r.output;
    const auto sent = executes();
    ASSERT_EQ(2u, sent.size());
    // Squeezing does not make (1=2) and ( 1 = 2 ) equal, so an expected text has to use the
    // spacing of the rewrite that produced it. The block request further down is compared without
    // squeezing: its lower-case select and the two blanks after it, where the client had TOP 10,
    // are part of what is checked.
    EXPECT_EQ(squeezedSql(sentSqlOf(sent[0])),
              "SELECT \"Orders\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Orders\" WHERE (1=2) FETCH FIRST 10 ROWS ONLY");
    // The block request is the client's text with the rewrite's own edits.
    EXPECT_EQ("select  \"Orders\".\"Cust\" AS \"Cust\" FROM \"SA\".\"Orders\" FETCH FIRST 10 ROWS ONLY",
              sentSqlOf(sent[1]));
}

// The GROUP BY fault and the Grp rule work as a pair: with the grouping a request is refused,
// without it the row Ann, 2 is returned. Four requests follow, since the block request starts with
// the grouping again although the execute has already been refused with it.
TEST_F(PipelineEndToEndTest, GroupingTheServerRejectsIsResentWithoutIt)
{
    const CommandResult r = isql("SELECT \"c\".\"Name\" AS \"Grp\", COUNT(\"c\".\"Id\") AS \"N\" FROM "
                                 "\"SA\".\"Customers\" \"c\" GROUP BY \"c\".\"Name\"");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Ann|2")) << r.output;
    // Execute and block request, each first with the grouping and then
    // without it.
    const std::string select =
        "SELECT \"SA\".\"Customers\".\"Name\" AS \"Grp\", COUNT(\"SA\".\"Customers\".\"Id\") AS \"N\" "
        "FROM \"SA\"";
    // Kept apart from select because the never-true condition goes between the two: a WHERE has to
    // come before GROUP BY. The leading blank lets the parts be joined directly.
    const std::string groupBy = " GROUP BY \"SA\".\"Customers\".\"Name\"";
    EXPECT_EQ(sentSql(), (std::vector<std::string>{select + " WHERE ( 1 = 2 )" + groupBy, select + " WHERE ( 1 = 2 )",
                                                   select + groupBy, select}));
}

// A HAVING needs its block's GROUP BY: without it the server would test all
// rows as one group. The refused grouping is never sent again without it;
// the client is told why, with the server's own word.
TEST_F(PipelineEndToEndTest, GroupingAHavingNeedsIsNeverResentWithoutIt)
{
    // The verbose call is needed because the test reads the error message. Apart from the HAVING,
    // the statement is the one from the test above.
    const CommandResult r =
        isqlVerbose("SELECT \"c\".\"Name\" AS \"Grp\", COUNT(\"c\".\"Id\") AS \"N\" FROM "
                    "\"SA\".\"Customers\" \"c\" GROUP BY \"c\".\"Name\" HAVING COUNT(\"c\".\"Id\") > 1");
    // Ann|2 is what the scenario would answer to this query without its grouping, so seeing it
    // would mean that the forbidden resend had taken place.
    EXPECT_EQ(std::string::npos, r.output.find("Ann|2")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("or a HAVING condition needs it")) << r.output;
    // 42020 comes from the detail message of the scenario's fault, so finding it shows that the
    // server's own error reached the client along with the driver's explanation.
    EXPECT_NE(std::string::npos, r.output.find("42020")) << r.output;
    const std::vector<std::string> sent = sentSql();
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(sent.empty());
    for (const std::string& sql : sent) {
        EXPECT_NE(std::string::npos, sql.find(" GROUP BY ")) << sql;
        EXPECT_NE(std::string::npos, sql.find(" HAVING ")) << sql;
    }
}

// The full output is compared, so the wording of both messages, their prefix and the closing isql
// line are all fixed here; a change to the driver's text has to be made in this test as well.
TEST_F(PipelineEndToEndTest, ProbeAndUnknownSubjectAreaSendNothing)
{
    // Both refused by the driver after it connected (a driver that cannot be
    // loaded or connect ends isql with 1 and "Could not SQLConnect").
    const CommandResult probe = isqlVerbose("SELECT 1");
    EXPECT_EQ(0, probe.exitCode) << probe.output;
    EXPECT_EQ(probe.output,
              "[S1000][Kestrova][Quorvane Driver]The query reads from no subject area: the BI server "
              "answers queries on the tables of its subject areas. Subject area and table names are case-sensitive and "
              "are written in double quotes, as the catalog shows them: FROM \"Subject Area\".\"Table\".\n"
              "[ISQL]ERROR: Could not SQLExecute\n");
    // An empty list means that the driver refused the statement by itself. The second such check,
    // after the Nowhere query, still covers both statements, since the list is never reset within
    // a test.
    EXPECT_TRUE(executes().empty());
    const CommandResult r = isqlVerbose("SELECT \"T\".\"x\" AS \"x\" FROM \"Nowhere\".\"T\"");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(r.output,
              "[S1000][Kestrova][Quorvane Driver]The subject area \"Nowhere\" does not exist, or the user may not "
              "read it. Subject area and table names are case-sensitive and are written in double quotes, as the "
              "catalog shows them: FROM \"Subject Area\".\"Table\".\n"
              "[ISQL]ERROR: Could not SQLExecute\n");
    EXPECT_TRUE(executes().empty());
    // The log keeps a shorter sentence of its own for this case, different from the message the
    // client sees.
    EXPECT_NE(std::string::npos, traceLog().find("The Subject Area does not exist."));
}

// ---------------------------------------------------------------------------
// The client's constants reach the server as written: Tableau groups a sheet
// by a constant (a query from Tableau's own test suite), and the server must
// see that constant, not an ordinal followed by a fraction.

const char* const kConstantScenario = R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [{"name": "public", "description": "", "tables": [
    {"name": "calcs", "description": "", "columns": [{"name": "int0", "type": "integer"}]}]}]},
  "queries": [
    {"match": "regex", "sql": "GROUP BY\\s+1\\.1000000000000001\\s*$",
     "columns": [{"name": "TEMP(Test)(4016644369)(0)", "type": "double"}], "rows": [[4.25]]}
  ]
})json";

// Ties the fixture to the scenario with the single table calcs in the subject area public.
class ConstantEndToEndTest : public FakeServerTest
{
  protected:
    ConstantEndToEndTest() : FakeServerTest(kConstantScenario) {}
};

TEST_F(ConstantEndToEndTest, GroupByConstantReachesTheServerIntact)
{
    // The alias is directly followed by FROM with no blank between, and contains brackets and
    // digits of its own. The rewrite has to find the end of the name by its closing quote.
    const CommandResult r =
        isql("SELECT AVG(\"calcs\".\"int0\") AS \"TEMP(Test)(4016644369)(0)\"FROM \"public\".\"calcs\" "
             "\"calcs\" GROUP BY 1.1000000000000001");
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("4.25")) << r.output;
    const auto sent = executes();
    ASSERT_EQ(2u, sent.size());
    EXPECT_TRUE(isSchemaRequest(sent[0]));
    // Both requests are checked, the execute included: its added condition has to go in front of
    // the GROUP BY and leave the constant alone.
    for (const std::string& line : sent)
        EXPECT_NE(std::string::npos, squeezedSql(sentSqlOf(line)).find(" GROUP BY 1.1000000000000001"))
            << sentSqlOf(line);
}

// ---------------------------------------------------------------------------
// SQL as Tableau writes it for a generic ODBC source, through the driver: what
// reaches the server is the BI server's logical SQL, and every row the server
// answers reaches the client.

struct TableauCase {
    // Shown through SCOPED_TRACE when a check fails, to tell which row of the table it was.
    const char* name;
    // The client's text, passed to isql as one line, so it must contain no line break.
    const char* sql;
    // Used twice: as the expected text, and as a query rule of the fake server. The never-true
    // condition goes into the blocks of derived tables and into each branch of a union. Where the
    // client has a WHERE of its own, the condition comes first and the client's part is put in
    // brackets, as in ( 1 = 2 ) AND ( 1 = 0 ); without brackets an OR in it could make the whole
    // true again.
    const char* execute; // the execute request, white space squeezed
    // Also both expectation and server rule. It is the execute text without the never-true
    // condition and without the brackets that condition made necessary.
    const char* block;   // the block request, white space squeezed
};

// A new row here is enough to add a case: the scenario and the test both loop over this table. The
// rows show some fixed rules. GROUP BY 1 becomes the first item's column, or its alias when the
// item is an expression, as with Calc. HAVING (COUNT(1) > 0) is dropped, TOP 5 becomes FETCH FIRST
// 5 ROWS ONLY behind the ORDER BY, and CROSS JOIN becomes INNER JOIN with ON (1=1). Columns used
// in a case must be in the catalog of tableauScenario.
const TableauCase kTableauCases[] = {
    {"group by ordinals",
     "SELECT \"Orders\".\"Region\" AS \"Region\", SUM(\"Orders\".\"Sales\") AS \"sum:Sales:ok\" FROM \"SA\".\"Orders\" "
     "\"Orders\" GROUP BY 1",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\", SUM(\"SA\".\"Orders\".\"Sales\") AS \"sum:Sales:ok\" FROM "
     "\"SA\" "
     "WHERE ( 1 = 2 ) GROUP BY \"SA\".\"Orders\".\"Region\"",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\", SUM(\"SA\".\"Orders\".\"Sales\") AS \"sum:Sales:ok\" FROM "
     "\"SA\" "
     "GROUP BY \"SA\".\"Orders\".\"Region\""},
    {"count distinct with the row probe",
     "SELECT COUNT(DISTINCT \"Orders\".\"Customer\") AS \"ctd:Customer:ok\" FROM \"SA\".\"Orders\" \"Orders\" HAVING "
     "(COUNT(1) > 0)",
     "SELECT COUNT(DISTINCT \"SA\".\"Orders\".\"Customer\") AS \"ctd:Customer:ok\" FROM \"SA\" WHERE ( 1 = 2 )",
     "SELECT COUNT(DISTINCT \"SA\".\"Orders\".\"Customer\") AS \"ctd:Customer:ok\" FROM \"SA\""},
    {"sum of a cast",
     "SELECT SUM(CAST(\"Orders\".\"Qty\" AS DOUBLE)) AS \"sum:Qty:ok\" FROM \"SA\".\"Orders\" \"Orders\"",
     "SELECT SUM(CAST(\"SA\".\"Orders\".\"Qty\" AS DOUBLE )) AS \"sum:Qty:ok\" FROM \"SA\" WHERE ( 1 = 2 )",
     "SELECT SUM(CAST(\"SA\".\"Orders\".\"Qty\" AS DOUBLE )) AS \"sum:Qty:ok\" FROM \"SA\""},
    {"escapes grouped by expression",
     "SELECT {fn YEAR(\"Orders\".\"Order Date\")} AS \"yr:Order Date:ok\", SUM({fn CONVERT(\"Orders\".\"Qty\", "
     "SQL_DOUBLE)}) AS \"sum:Qty:ok\" FROM \"SA\".\"Orders\" \"Orders\" GROUP BY {fn YEAR(\"Orders\".\"Order Date\")}",
     "SELECT { fn YEAR(\"SA\".\"Orders\".\"Order Date\") } AS \"yr:Order Date:ok\", SUM({ fn "
     "CONVERT(\"SA\".\"Orders\".\"Qty\", SQL_DOUBLE) }) AS \"sum:Qty:ok\" FROM \"SA\" WHERE ( 1 = 2 ) GROUP BY "
     "\"yr:Order Date:ok\"",
     "SELECT { fn YEAR(\"SA\".\"Orders\".\"Order Date\") } AS \"yr:Order Date:ok\", SUM({ fn "
     "CONVERT(\"SA\".\"Orders\".\"Qty\", SQL_DOUBLE) }) AS \"sum:Qty:ok\" FROM \"SA\" GROUP BY \"yr:Order Date:ok\""},
    {"timestamp literals and case",
     "SELECT (CASE WHEN (\"Orders\".\"Sales\" > 100) THEN 'High' ELSE 'Low' END) AS \"Calc\" FROM \"SA\".\"Orders\" "
     "\"Orders\" WHERE ((\"Orders\".\"Order Date\" >= {ts '2020-01-01 00:00:00'}) AND (\"Orders\".\"Region\" = "
     "'O''Brien')) GROUP BY 1",
     "SELECT ( CASE WHEN ( \"SA\".\"Orders\".\"Sales\" > 100 ) THEN 'High' ELSE 'Low' END ) AS \"Calc\" FROM \"SA\" "
     "WHERE ( 1 = 2 ) AND ( ( \"SA\".\"Orders\".\"Order Date\" >= {ts '2020-01-01 00:00:00' } ) AND ( "
     "\"SA\".\"Orders\".\"Region\" = 'O''Brien' ) ) GROUP BY \"Calc\"",
     "SELECT ( CASE WHEN ( \"SA\".\"Orders\".\"Sales\" > 100 ) THEN 'High' ELSE 'Low' END ) AS \"Calc\" FROM \"SA\" "
     "WHERE ( ( \"SA\".\"Orders\".\"Order Date\" >= {ts '2020-01-01 00:00:00' } ) AND ( \"SA\".\"Orders\".\"Region\" = "
     "'O''Brien' ) ) GROUP BY \"Calc\""},
    {"derived table t0",
     "SELECT \"t0\".\"Region\" AS \"Region\", \"t0\".\"__measure__0\" AS \"avg:Sales:ok\" FROM (SELECT "
     "\"Orders\".\"Region\" AS \"Region\", AVG(\"Orders\".\"Sales\") AS \"__measure__0\" FROM \"SA\".\"Orders\" "
     "\"Orders\" GROUP BY \"Orders\".\"Region\") \"t0\"",
     "SELECT \"t0\".\"Region\" AS \"Region\", \"t0\".\"__measure__0\" AS \"avg:Sales:ok\" FROM ( SELECT "
     "\"SA\".\"Orders\".\"Region\" AS \"Region\", AVG(\"SA\".\"Orders\".\"Sales\") AS \"__measure__0\" FROM \"SA\" "
     "WHERE ( 1 = 2 ) GROUP BY \"SA\".\"Orders\".\"Region\" ) \"t0\" WHERE ( 1 = 2 )",
     "SELECT \"t0\".\"Region\" AS \"Region\", \"t0\".\"__measure__0\" AS \"avg:Sales:ok\" FROM ( SELECT "
     "\"SA\".\"Orders\".\"Region\" AS \"Region\", AVG(\"SA\".\"Orders\".\"Sales\") AS \"__measure__0\" FROM \"SA\" "
     "GROUP BY \"SA\".\"Orders\".\"Region\" ) \"t0\""},
    {"cross join with a derived table",
     "SELECT \"t1\".\"Region\" AS \"Region\", \"t0\".\"__measure__1\" AS \"m\" FROM (SELECT \"Orders\".\"Region\" AS "
     "\"Region\" FROM \"SA\".\"Orders\" \"Orders\" GROUP BY 1) \"t1\" CROSS JOIN (SELECT SUM(\"Orders\".\"Sales\") AS "
     "\"__measure__1\" FROM \"SA\".\"Orders\" \"Orders\" HAVING (COUNT(1) > 0)) \"t0\"",
     "SELECT \"t1\".\"Region\" AS \"Region\", \"t0\".\"__measure__1\" AS \"m\" FROM ( SELECT "
     "\"SA\".\"Orders\".\"Region\" "
     "AS \"Region\" FROM \"SA\" WHERE ( 1 = 2 ) GROUP BY \"SA\".\"Orders\".\"Region\" ) \"t1\" INNER JOIN ( SELECT "
     "SUM(\"SA\".\"Orders\".\"Sales\") AS \"__measure__1\" FROM \"SA\" WHERE ( 1 = 2 ) ) \"t0\" ON (1=1) WHERE ( 1 = 2 "
     ")",
     "SELECT \"t1\".\"Region\" AS \"Region\", \"t0\".\"__measure__1\" AS \"m\" FROM ( SELECT "
     "\"SA\".\"Orders\".\"Region\" "
     "AS \"Region\" FROM \"SA\" GROUP BY \"SA\".\"Orders\".\"Region\" ) \"t1\" INNER JOIN ( SELECT "
     "SUM(\"SA\".\"Orders\".\"Sales\") AS "
     "\"__measure__1\" FROM \"SA\" ) \"t0\" ON (1=1)"},
    {"top n filter joined", // the derived table's limit and order stay its own
     "SELECT \"Orders\".\"Region\" AS \"Region\" FROM \"SA\".\"Orders\" \"Orders\" INNER JOIN (SELECT TOP 1 "
     "\"Orders\".\"Customer\" AS \"Customer\", SUM(\"Orders\".\"Sales\") AS \"$__alias__0\" FROM \"SA\".\"Orders\" "
     "\"Orders\" GROUP BY 1 ORDER BY 2 DESC) \"t0\" ON (\"Orders\".\"Customer\" = \"t0\".\"Customer\") GROUP BY 1",
     "SELECT \"Orders\".\"KS_C0\" AS \"Region\" FROM (SELECT \"SA\".\"Orders\".\"Region\" AS \"KS_C0\", "
     "\"SA\".\"Orders\".\"Customer\" AS \"KS_C1\" FROM \"SA\" ) \"Orders\" INNER JOIN ( SELECT "
     "\"SA\".\"Orders\".\"Customer\" AS \"Customer\", SUM(\"SA\".\"Orders\".\"Sales\") AS \"$__alias__0\" FROM \"SA\" "
     "WHERE ( 1 = 2 ) GROUP BY \"SA\".\"Orders\".\"Customer\" ORDER BY 2 DESC FETCH FIRST 1 ROWS ONLY ) \"t0\" ON "
     "(\"Orders\".\"KS_C1\" "
     "= "
     "\"t0\".\"Customer\") WHERE ( 1 = 2 ) GROUP BY \"Orders\".\"KS_C0\"",
     "SELECT \"Orders\".\"KS_C0\" AS \"Region\" FROM (SELECT \"SA\".\"Orders\".\"Region\" AS \"KS_C0\", "
     "\"SA\".\"Orders\".\"Customer\" AS \"KS_C1\" FROM \"SA\" ) \"Orders\" INNER JOIN ( SELECT "
     "\"SA\".\"Orders\".\"Customer\" AS \"Customer\", SUM(\"SA\".\"Orders\".\"Sales\") AS \"$__alias__0\" FROM \"SA\" "
     "GROUP BY \"SA\".\"Orders\".\"Customer\" ORDER BY 2 DESC FETCH FIRST 1 ROWS ONLY ) \"t0\" ON "
     "(\"Orders\".\"KS_C1\" = "
     "\"t0\".\"Customer\") "
     "GROUP BY "
     "\"Orders\".\"KS_C0\""},
    {"top", "SELECT TOP 5 \"Orders\".\"Region\" AS \"Region\" FROM \"SA\".\"Orders\" \"Orders\" ORDER BY 1",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\" FROM \"SA\" WHERE ( 1 = 2 ) ORDER BY 1 FETCH FIRST 5 ROWS ONLY",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\" FROM \"SA\" ORDER BY 1 FETCH FIRST 5 ROWS ONLY"},
    {"empty result probe", "SELECT \"Orders\".\"Region\" AS \"Region\" FROM \"SA\".\"Orders\" \"Orders\" WHERE (1=0)",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\" FROM \"SA\" WHERE ( 1 = 2 ) AND ( 1 = 0 )",
     "SELECT \"SA\".\"Orders\".\"Region\" AS \"Region\" FROM \"SA\" WHERE ( 1 = 0 )"},
    {"union branches keep their own grouping",
     "SELECT {fn YEAR(\"Orders\".\"Order Date\")} AS \"y\" FROM \"SA\".\"Orders\" \"Orders\" GROUP BY {fn "
     "YEAR(\"Orders\".\"Order Date\")} UNION ALL SELECT {fn MONTH(\"Orders\".\"Order Date\")} AS \"y\" FROM "
     "\"SA\".\"Orders\" \"Orders\" WHERE \"Orders\".\"Qty\" > 1 GROUP BY {fn MONTH(\"Orders\".\"Order Date\")}",
     "SELECT { fn YEAR(\"SA\".\"Orders\".\"Order Date\") } AS \"y\" FROM \"SA\" WHERE ( 1 = 2 ) GROUP BY \"y\" UNION "
     "ALL "
     // Each branch groups by its own item's alias (the second branch's
     // expression was left as written while the rule read the text's first
     // clause only).
     "SELECT { fn MONTH(\"SA\".\"Orders\".\"Order Date\") } AS \"y\" FROM \"SA\" WHERE ( 1 = 2 ) AND ( "
     "\"SA\".\"Orders\".\"Qty\" > 1 ) GROUP BY \"y\"",
     "SELECT { fn YEAR(\"SA\".\"Orders\".\"Order Date\") } AS \"y\" FROM \"SA\" GROUP BY \"y\" UNION ALL SELECT { fn "
     "MONTH(\"SA\".\"Orders\".\"Order Date\") } AS \"y\" FROM \"SA\" WHERE \"SA\".\"Orders\".\"Qty\" > 1 GROUP BY "
     "\"y\""},
};

// The server answers each case's two requests, as written and no other
// text: anything else gets the unknown-query fault.
std::string tableauScenario()
{
    // Collects the rules as the inside of a JSON array. The separator goes before each entry
    // except the first, because JSON allows no trailing comma.
    std::string queries;
    for (const TableauCase& c : kTableauCases) {
        // Two rules per case, so the eleven cases give 22. All of them return the same three rows,
        // whatever columns the query selects.
        for (const char* sql : {c.execute, c.block}) {
            if (!queries.empty())
                queries += ",\n";
            // The raw string ends at the first bracket followed by a quote, so the piece before
            // the pattern is {"match": "regex", "sql": " with its last quote still open. The
            // pattern is placed inside that JSON string, and the next piece begins with the quote
            // that closes it.
            queries += R"({"match": "regex", "sql": ")" + exactSqlPatternJson(sql) + R"(",
     "columns": [{"name": "Region", "type": "varchar"}, {"name": "N", "type": "integer"}],
     "rows": [["East", 1], ["North", 2], ["West", 3]]})";
        }
    }
    return R"json({
  "users": [{"name": "alice", "password": "pw"}],
  "serverVersion": "12.2.1.4.0",
  "catalog": {"subjectAreas": [{"name": "SA", "description": "", "tables": [
    {"name": "Orders", "description": "", "columns": [{"name": "Region", "type": "varchar"},
      {"name": "Sales", "type": "double"}, {"name": "Qty", "type": "integer"},
      {"name": "Customer", "type": "varchar"}, {"name": "Order Date", "type": "timestamp"}]}]}]},
  "queries": [)json" +
           queries + "]}";
}

// The scenario text is built anew for each test of this class, from the same table that the test
// loops over.
class TableauEndToEndTest : public FakeServerTest
{
  protected:
    TableauEndToEndTest() : FakeServerTest(tableauScenario()) {}
};

// All cases run against one fake server, one isql process after another, so the recorded requests
// pile up in a single list.
TEST_F(TableauEndToEndTest, TableauQueriesReachTheServerAsLogicalSql)
{
    // Number of requests already checked. For the third case it is 4: the list must then hold 6
    // entries, with the execute at index 4 and the block request at index 5.
    size_t seen = 0;
    for (const TableauCase& c : kTableauCases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = isql(c.sql);
        EXPECT_EQ(0, r.exitCode) << r.output;
        // Every row the server answered reaches the client.
        for (const char* value : {"East|", "North|", "West|"})
            EXPECT_NE(std::string::npos, r.output.find(value)) << r.output;
        // Read again after each statement, since sentSql returns a copy that does not grow. The
        // size check is an ASSERT: after one missing or extra request the indexes of all later
        // cases would be off.
        const auto sent = sentSql();
        ASSERT_EQ(seen + 2, sent.size()) << "one execute and one block request";
        EXPECT_EQ(sent[seen], c.execute);
        EXPECT_EQ(sent[seen + 1], c.block);
        seen = sent.size();
    }
}

// The counterpart to the test above: it shows that the fake server really is strict, so that rows
// coming back there mean the text was right.
TEST_F(TableauEndToEndTest, AnyOtherTextIsNotAnswered)
{
    // A filter the rewrite would have lost: the server knows only the text
    // without it, and says so.
    const CommandResult r = isqlVerbose("SELECT \"Orders\".\"Region\" AS \"Region\" FROM \"SA\".\"Orders\" \"Orders\" "
                                        "WHERE (\"Orders\".\"Qty\" > 1)");
    // isql connected and ran to its end, so its exit code stays 0; the failure shows only in the
    // output, by the missing rows and the error line.
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("East|")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("[ISQL]ERROR: Could not SQLExecute")) << r.output;
}

} // namespace
