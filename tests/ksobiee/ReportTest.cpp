// Report query requests against the fake BI server over 127.0.0.1 (WSDL v6 and
// the v5 compatibility mode with its two merged runs), the hiding rule, and the
// QA replay of answers and report files in the test data folder.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/QAReplay.h"
#include "reports/ReportTables.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kstest;
namespace fs = std::filesystem;

namespace
{

// The password holds &, < and >, so each logon made with it also exercises the escaping of XML's
// special characters.
const char* const kPassword = "Pa55&<secret>";
// Contains FROM "Sales", the text the scenario's one query matches on, so every test that sends
// this SQL gets the seven-element answer below.
const char* const kReportSql = "SELECT \"Markets\".\"Region\" saw_0 FROM \"Sales\"";

// The first argument goes into name, not into sqlFormula. A column that needs a SQL formula as
// well has it set by the caller afterwards, as the "Calc & Co" report does.
fakebi::ResultColumn col(const std::string& formula, const std::string& type, const std::string& heading,
                         const std::string& table = "Markets")
{
    fakebi::ResultColumn c;
    c.name = formula;
    c.type = type;
    c.tableHeading = table;
    c.columnHeading = heading;
    return c;
}

// Builds the data the fake server answers from: one user, one query with two variants of its
// columns, and two catalog reports. Tests depend on its exact headings, types and numbers, so a
// change here has to be carried into the expected column tables of both modes.
fakebi::Scenario reportScenario()
{
    fakebi::Scenario s;
    s.users.push_back({"alice", kPassword});
    fakebi::QueryAnswer q;
    q.match = fakebi::SqlMatch::Substring;
    // Matching on a part of the SQL lets other statements share this answer, such as the one with
    // placeholder texts, while a SELECT from "Nowhere" finds none and gets a fault.
    q.sql = "FROM \"Sales\"";
    // With presentation information: the report's headings and saw_N formulas.
    fakebi::ResultColumn noHeading = col("saw_1", "integer", "");
    // The v6 client drops this element and moves later columns up; compatibility mode keeps it as
    // a column with an empty name. Both expectations hang on this flag.
    noHeading.noColumnHeading = true;
    // Each entry stands for one rule: quotes in a heading, a calculated name behind blanks, a "0"
    // heading, a THEN heading and the report's own KSID. saw_12 stands before saw_5, so a report
    // number counted from the position instead of read from the formula would show up as wrong.
    q.presentationColumns = {col("saw_0", "varchar", "Region"),
                             noHeading,
                             col("saw_2", "numeric", "Revenue \"net\""),
                             col("saw_3", "double", "  report_sum(Revenue)"),
                             col("saw_4", "varchar", "0"),
                             col("saw_12", "varchar", "THEN x"),
                             col("saw_5", "varchar", "KSID")};
    // Without it: the s_N aliases of the report SQL. Column s_2 answers with
    // another type than the presentation run.
    q.columns = {col("s_0", "varchar", "s_0"), col("s_1", "integer", "s_1"), col("s_2", "varchar", "s_2"),
                 col("s_3", "double", "s_3"),  col("s_4", "varchar", "s_4"), col("s_12", "varchar", "s_12"),
                 col("s_5", "varchar", "s_5")};
    s.queries.push_back(q);

    // This report's columns are derived from the definition in the fixture file, so the expected
    // ten columns of the Donations tests change with that file.
    fakebi::Report fromXml;
    fromXml.path = "/shared/R/Donations";
    fromXml.reportXml = readFile(fixturePath("sample-xml-query.xml"));
    fromXml.deriveFromReportXml();
    s.reports.push_back(fromXml);

    fakebi::Report calc;
    calc.path = "/shared/R/Calc & Co";
    // The heading starts with @ and a table name, and its quotes must become apostrophes:
    // @Time."Year" is expected back as 'Year'.
    fakebi::ResultColumn at = col("saw_0", "integer", "@Time.\"Year\"", "Time");
    at.sqlFormula = "\"Time\".\"Year\"";
    // Blanks on both sides of the heading show whether trimHeadings works, and the formula saw_1
    // is what sets sawFormulaSeen for this report.
    fakebi::ResultColumn union1 = col("saw_1", "varchar", " Name ", "People");
    union1.sqlFormula = "saw_1";
    calc.columns = {at, union1};
    s.reports.push_back(calc);
    // Has to follow the reports it works on; a test that appends another report to this scenario
    // calls it once more.
    s.addReportItems();
    return s;
}

// A running fake server with a client already logged on to it. The server is declared first, so it
// is destroyed last and outlives the client that talks to it. The v5 argument selects the
// compatibility mode.
struct Live {
    fakebi::FakeBiServer server;
    std::unique_ptr<CQuorvaneEx2> client;
    explicit Live(bool v5) : server(reportScenario())
    {
        // The server is started before the logon, which needs its port and an answer.
        server.start();
        client =
            std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false, v5, L"(1=2)", L"");
        // Replaces the wait between repeated sends with nothing, so a test with a stopped server
        // does not sit through it.
        client->api().setResendPause([] {});
        ErrorInfo e;
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor. After a failed logon the test body therefore still runs
        // and may report follow-up failures.
        EXPECT_EQ(0, client
                         ->logonWithCredentials(L"127.0.0.1", std::to_wstring(server.port()), L"alice",
                                                utf8ToWide(kPassword), e)
                         .code())
            << e.message;
    }
};

// The part of a ColumnInfo that the tests compare as a table. A sid of -1 means that the column
// has no report number. Table name, server type and nullability are not in here; tests that care
// about them check them separately.
struct Expected {
    const wchar_t* name;
    int32_t ordinal;
    int32_t sid;
    int16_t sqlType;
    uint8_t hidden;
    uint8_t ksid;
};

// Compares the columns in order. The size is asserted first, since the loop indexes both lists
// with the same i. That assert leaves only this helper, so the calling test goes on after a
// mismatch.
void expectColumns(const ResultSet& rs, const std::vector<Expected>& expected)
{
    ASSERT_EQ(expected.size(), rs.columns().size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ColumnInfo& c = rs.columns()[i];
        SCOPED_TRACE(wideToUtf8Lenient(c.name));
        EXPECT_EQ(expected[i].name, c.name);
        EXPECT_EQ(expected[i].ordinal, c.ordinal);
        EXPECT_EQ(expected[i].sid, c.sid);
        EXPECT_EQ(expected[i].sqlType, c.sqlType);
        EXPECT_EQ(expected[i].hidden, c.hidden);
        EXPECT_EQ(expected[i].ksid, c.ksid);
    }
}

// One catalog-path request as the report metadata loading makes it.
struct XmlRun {
    ResultSet rs;
    ErrorInfo error;
    QueryOptions options;
    ReportRequest request;
    int result = 0;

    // Ties options and error to the request by pointer and then runs the query at once, so a test
    // reads the outcome from the members. The pointers lead to this object's own members; a copy
    // of an XmlRun would still point into the first one.
    XmlRun(Live& l, const wchar_t* caption, bool ksidReplaced, bool trimHeadings = false)
    {
        SubjectAreaInfo report;
        report.caption = caption;
        options.ksidReplaced = ksidReplaced;
        options.trimHeadings = trimHeadings;
        request.options = &options;
        request.error = &error;
        result = l.client->sendXmlQuery_Reports2(report, rs, request);
    }
};

} // namespace

// The v6 path with one run: seven elements come back and six columns remain. The report number is
// taken from saw_N and kept apart from the position, so "THEN x" stands at position 4 with number
// 12, and KSID at position 5 with number 5.
TEST(ReportSqlQuery, ReadsHeadingsHiddenFlagsAndReportNumbers)
{
    Live l(false);
    ResultSet rs;
    ErrorInfo e;
    QueryOptions o;
    o.ksidReplaced = 1;
    ASSERT_EQ(0, l.client->sendSqlQuery_Reports(utf8ToWide(kReportSql), rs, e, o)) << e.message;
    // The element without a heading gives no column: later columns move up one
    // position.
    expectColumns(rs, {{L"Region", 0, 0, sqltype::WVARCHAR, 0, 0},
                       {L"Revenue 'net'", 1, 2, sqltype::DOUBLE, 0, 0},
                       {L"  report_sum(Revenue)", 2, 3, sqltype::DOUBLE, 1, 0},
                       {L"0", 3, 4, sqltype::WVARCHAR, 1, 0},
                       {L"THEN x", 4, 12, sqltype::WVARCHAR, 1, 0},
                       {L"KSID", 5, 5, sqltype::WVARCHAR, 0, 1}});
    // The answer's type is numeric, which the client presents as DOUBLE in sqlType; serverType
    // keeps what the server said.
    EXPECT_EQ(sqltype::NUMERIC, rs.columns()[1].serverType);
    EXPECT_EQ(L"Markets", rs.columns()[0].tableName);
    EXPECT_EQ(1, rs.columns()[0].nullable) << "a report value may be NULL";

    const auto sent = l.server.requests("executeSQLQuery");
    // One request is enough in v6, as headings and numbers come from the same answer.
    // Compatibility mode needs two.
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].body.find("<v6:presentationInfo>True</v6:presentationInfo>"));
    EXPECT_NE(std::string::npos, sent[0].body.find("<v6:outputFormat>SAWRowsetSchema</v6:outputFormat>"));
}

TEST(ReportSqlQuery, TrimmedHeadingsAndPowerBIKeepsThenColumns)
{
    Live l(false);
    AppConstants& app = getAppConstants();
    // Client family 2 is the one for which a heading starting with THEN is kept visible; with
    // family 0, in the test above, the same column is hidden.
    app.setClientFamily(2);
    ResultSet rs;
    ErrorInfo e;
    QueryOptions o;
    o.trimHeadings = 1;
    ASSERT_EQ(0, l.client->sendSqlQuery_Reports(utf8ToWide(kReportSql), rs, e, o));
    // The family belongs to the shared AppConstants and not to this client, so it is put back once
    // the query has run. The hidden flags checked below were set during that query and do not
    // change with it.
    app.setClientFamily(0);
    ASSERT_EQ(6u, rs.columns().size());
    // The two leading blanks are gone, and the name is still recognised as a calculated column.
    EXPECT_EQ(L"report_sum(Revenue)", rs.columns()[2].name);
    EXPECT_EQ(1, rs.columns()[2].hidden);
    EXPECT_EQ(L"THEN x", rs.columns()[4].name);
    EXPECT_EQ(0, rs.columns()[4].hidden);
}

// Two kinds of failure: the server answers with a fault, and the server does not answer at all. In
// both the caller gets a negative result and no columns.
TEST(ReportSqlQuery, FailuresAreReportedAndKeepTheAnswer)
{
    Live l(false);
    ResultSet rs;
    ErrorInfo e;
    QueryOptions o;
    // No answer for this SQL: the server's query fault.
    EXPECT_EQ(-1, l.client->sendSqlQuery_Reports(L"SELECT 1 FROM \"Nowhere\"", rs, e, o));
    EXPECT_TRUE(rs.columns().empty());
    // The code text is picked out of the fault, while narrowText keeps the answer as it came,
    // fault element included.
    EXPECT_EQ(L"OY6IVZ6M", e.codeText);
    EXPECT_NE(std::string::npos, e.narrowText.find("soap:Fault"));

    // With the listener gone the next request cannot be answered. Only the sign of the result is
    // checked here, not a particular code.
    l.server.stop();
    ErrorInfo dead;
    EXPECT_LT(l.client->sendSqlQuery_Reports(utf8ToWide(kReportSql), rs, dead, o), 0);
    EXPECT_TRUE(rs.columns().empty());
}

// The first run supplies names and types, the second the numbers. Revenue 'net' is numeric in the
// first and varchar in the second, so it ends with -1 instead of 2. Position 0 is the KSID
// pseudo-column without a number; the KSID at position 7 is the report's own and has number 5.
// Here only the "0" heading is hidden; the report_sum and THEN headings stay visible.
TEST(ReportSqlQuery, CompatibilityModeMergesTheTwoRuns)
{
    Live l(true);
    ResultSet rs;
    ErrorInfo e;
    QueryOptions o;
    ASSERT_EQ(0, l.client->sendSqlQuery_Reports(utf8ToWide(kReportSql), rs, e, o)) << e.message;
    // Names and types of the presentation run, numbers of the plain run; the
    // element without a heading stays as a nameless column; s_2 came back with
    // another type and keeps the first run's number (none).
    expectColumns(rs, {{L"KSID", 0, -1, sqltype::WVARCHAR, 0, 1},
                       {L"Region", 1, 0, sqltype::WVARCHAR, 0, 0},
                       {L"", 2, 1, sqltype::INTEGER, 0, 0},
                       {L"Revenue 'net'", 3, -1, sqltype::DOUBLE, 0, 0},
                       {L"  report_sum(Revenue)", 4, 3, sqltype::DOUBLE, 0, 0},
                       {L"0", 5, 4, sqltype::WVARCHAR, 1, 0},
                       {L"THEN x", 6, 12, sqltype::WVARCHAR, 0, 0},
                       {L"KSID", 7, 5, sqltype::WVARCHAR, 0, 1}});
    const auto sent = l.server.requests("executeSQLQuery");
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("v5", sent[0].version);
    EXPECT_NE(std::string::npos, sent[0].body.find("<v5:presentationInfo>True</v5:presentationInfo>"));
    // The second run sends a question mark in place of True, and the fake then answers with the
    // plain s_N columns.
    EXPECT_NE(std::string::npos, sent[1].body.find("<v5:presentationInfo>?</v5:presentationInfo>"));
}

// Square-bracket texts such as [opt] and [path] in a user's SQL or report path must reach the
// server unchanged, even when they look like marks of a request template.
TEST(ReportSqlQuery, PlaceholderTextsInTheSqlOrPathAreSentAsTheyAre)
{
    Live l(true);
    // A report at the odd path, so that both runs of the catalog path's
    // request are answered (a refused first run sends no second).
    fakebi::Scenario s = reportScenario();
    fakebi::Report odd;
    odd.path = "/shared/[opt]/[path]";
    odd.columns = {col("saw_0", "varchar", "A")};
    s.reports.push_back(odd);
    // reportScenario() made its call before the odd report existed, so the items are added again
    // with that report in the list.
    s.addReportItems();
    // The scenario is replaced as a whole, which is why it starts from a full copy with the users
    // and the query and not from the odd report alone.
    l.server.setScenario(s);
    ResultSet rs;
    ErrorInfo e;
    QueryOptions o;
    // The requests sent are what is looked at here.
    (void)l.client->sendSqlQuery_Reports(L"SELECT '[opt] [sId] [oFormat]' saw_0 FROM \"Sales\"", rs, e, o);
    (void)l.client->sendXmlQuery_Reports10gWithSid(L"/shared/[opt]/[path]", rs, e, o);
    const auto sql = l.server.requests("executeSQLQuery");
    // Both runs have to go out, otherwise the look at the second request below would index past
    // the end.
    ASSERT_EQ(2u, sql.size());
    EXPECT_NE(std::string::npos,
              sql[0].body.find("<v5:sql>SELECT '[opt] [sId] [oFormat]' saw_0 FROM \"Sales\"</v5:sql>"));
    const auto xml = l.server.requests("executeXMLQuery");
    ASSERT_EQ(2u, xml.size());
    // The second run is the one checked here, as it has its own presentationInfo value and so its
    // own request text to fill in.
    EXPECT_NE(std::string::npos, xml[1].body.find("<v5:reportPath>/shared/[opt]/[path]</v5:reportPath>"));
    EXPECT_NE(std::string::npos, xml[1].body.find("<v5:presentationInfo>?</v5:presentationInfo>"));
}

// A schema answer that also carries rows: cell ColumnN goes to the column at
// position N (+1 behind the KSID pseudo-column in compatibility mode), KSID
// cells stay empty. The element without a heading takes no position, so the
// cells after it are placed by the new positions.
TEST(ReportSqlQuery, RowsOfASchemaAnswerArePlacedByPosition)
{
    // Three elements, of which the second has no heading, and one row with a cell for each. The
    // text is escaped before it goes into the answer, because a rowset travels as XML text inside
    // the SOAP XML.
    const std::string rowset = "<rowset><xsd:schema><xsd:complexType><xsd:sequence>"
                               "<xsd:element saw-sql:columnHeading=\"A\" saw-sql:type=\"varchar\"/>"
                               "<xsd:element saw-sql:type=\"varchar\"/>"
                               "<xsd:element saw-sql:columnHeading=\"KSID\"/>"
                               "</xsd:sequence></xsd:complexType></xsd:schema>"
                               "<Row><Column0>a</Column0><Column1>b</Column1><Column2>k</Column2></Row></rowset>";
    for (bool v5 : {false, true}) {
        // Each mode gets its own server and client, so nothing from the v6 pass carries over into
        // the v5 pass.
        auto server = std::make_shared<MiniServer>();
        auto client = makeClient(server, v5);
        ErrorInfo e;
        ASSERT_EQ(0, client->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
        server->canned["#executeSQLQuery"] =
            soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return><sawsoap:rowset>" + xmlEscape(rowset) +
                       "</sawsoap:rowset></sawsoap:return></sawsoap:executeSQLQueryResult>");
        ResultSet rs;
        QueryOptions o;
        ASSERT_EQ(0, client->sendSqlQuery_Reports(L"SELECT 1 FROM \"SA\"", rs, e, o));
        // In compatibility mode the query runs twice, and still the row may appear only once.
        ASSERT_EQ(1u, rs.rows().size()) << v5;
        if (v5) {
            ASSERT_EQ(4u, rs.columns().size());
            // The pseudo-column takes position 0, so Column0 goes to 1 and Column1 to the nameless
            // column at 2. Column2 would go to 3, the report's KSID, whose cell stays empty.
            EXPECT_EQ((ResultRow{L"", L"a", L"b", L""}), rs.rows()[0]);
        } else {
            ASSERT_EQ(2u, rs.columns().size());
            // Only A and KSID are columns here. Column0 fills A; Column1 with "b" falls on KSID at
            // position 1 and is left empty; Column2 with "k" has no position 2 to go to.
            EXPECT_EQ((ResultRow{L"a", L""}), rs.rows()[0]);
        }
    }
}

// An answer without a rowset is a refusal or an answer that cannot be read,
// never an empty column list: every schema request (logical SQL in both
// modes, catalog path in compatibility mode) fails with a reason.
TEST(ReportSqlQuery, AnAnswerWithoutARowsetFailsWithTheReason)
{
    // One kind of bad answer, written once for each of the two query actions, with a piece of text
    // the error message must contain.
    struct Answer {
        const char* name;
        std::string sql;
        std::string xml;
        const wchar_t* reason;
    };
    const Answer answers[] = {
        {"fault", soapFault("OY6IVZ6M", "Busy: try later"), soapFault("OY6IVZ6M", "Busy: try later"),
         L"Busy: try later"},
        {"no rowset", soapAnswer("<sawsoap:executeSQLQueryResult><sawsoap:return/></sawsoap:executeSQLQueryResult>"),
         soapAnswer("<sawsoap:executeXMLQueryResult><sawsoap:return/></sawsoap:executeXMLQueryResult>"),
         L"holds no rowset"},
        {"other result", soapAnswer("<sawsoap:logoffResult/>"), soapAnswer("<sawsoap:logoffResult/>"),
         L"holds no rowset"},
    };
    for (bool v5 : {false, true}) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(std::string(a.name) + (v5 ? " v5" : " v6"));
            auto server = std::make_shared<MiniServer>();
            auto client = makeClient(server, v5);
            ErrorInfo e;
            ASSERT_EQ(0, client->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
            server->canned["#executeSQLQuery"] = a.sql;
            server->canned["#executeXMLQuery"] = a.xml;
            ResultSet rs;
            QueryOptions o;
            ErrorInfo sqlError;
            // Only "not 0" is asked for, as the reason is what matters to the caller; a result of
            // 0 with no columns would read as an empty report.
            EXPECT_NE(0, client->sendSqlQuery_Reports(L"SELECT 1 FROM \"SA\"", rs, sqlError, o));
            EXPECT_TRUE(rs.columns().empty());
            EXPECT_NE(std::wstring::npos, sqlError.message.find(a.reason)) << wideToUtf8Lenient(sqlError.message);
            // The request with report numbers belongs to compatibility mode. For v6 the catalog
            // path's bad answers are covered by the test that calls parseXmlQueryResult directly.
            if (!v5)
                continue;
            ResultSet xrs;
            ErrorInfo xmlError;
            EXPECT_NE(0, client->sendXmlQuery_Reports10gWithSid(L"/shared/R", xrs, xmlError, o));
            EXPECT_TRUE(xrs.columns().empty());
            EXPECT_NE(std::wstring::npos, xmlError.message.find(a.reason)) << wideToUtf8Lenient(xmlError.message);
        }
    }
}

// maptablesSID copies the report numbers from the first list into the second by position, and only
// if both lists have the same length. Copying in spite of a difference would give columns the
// numbers of their neighbours.
TEST(ReportSqlQuery, MapsNumbersOnlyBetweenEqualColumnLists)
{
    ResultSet source, target;
    for (int i = 0; i < 2; ++i) {
        ColumnInfo c;
        // The numbers 10 and 11 differ from the positions 0 and 1, so a result counted from the
        // position cannot pass for a copied one.
        c.sid = 10 + i;
        source.columns().push_back(c);
        target.columns().push_back(ColumnInfo());
    }
    ResultSet longer;
    longer.columns() = target.columns();
    longer.columns().push_back(ColumnInfo());
    // Two columns against three: nothing is copied, not even for the first two positions, and all
    // three keep the -1 they were created with.
    maptablesSID(source, longer);
    for (const ColumnInfo& c : longer.columns())
        EXPECT_EQ(-1, c.sid);
    maptablesSID(source, target);
    EXPECT_EQ(10, target.columns()[0].sid);
    EXPECT_EQ(11, target.columns()[1].sid);
}

TEST(ReportXmlQuery, ReadsTheColumnsOfARealReportDefinition)
{
    Live l(false);
    XmlRun x(l, L"/shared/R/Donations", true);
    ASSERT_EQ(0, x.result) << x.error.message;
    const ResultSet& rs = x.rs;
    // ksidReplaced is on, so no KSID column is put in front and the ten columns are the report's
    // own, starting at position 0.
    ASSERT_EQ(10u, rs.columns().size());
    EXPECT_EQ(L"Designation Number", rs.columns()[0].name);
    EXPECT_EQ(L"Designation", rs.columns()[0].tableName);
    // A formula keeps its double quotes, unlike a heading, where they turn into apostrophes.
    EXPECT_EQ(L"Designation.\"Designation Number\"", rs.columns()[0].sqlFormula);
    EXPECT_EQ(L"# Transaction Items", rs.columns()[9].name);
    EXPECT_EQ(9, rs.columns()[9].ordinal);
    // None of this report's formulas refers to a saw_N column; the "Calc & Co" report has one that
    // does and sets the flag.
    EXPECT_EQ(0, x.options.sawFormulaSeen);
    // In v6 the request record tells the caller which action and service were used. Compatibility
    // mode leaves it empty.
    EXPECT_EQ(L"#executeXMLQuery", x.request.action);
    EXPECT_EQ(L"SoapImpl=xmlViewService", x.request.service);
}

TEST(ReportXmlQuery, AtHeadingsLoseTheirTableAndSawFormulasAreFlagged)
{
    Live l(false);
    XmlRun x(l, L"/shared/R/Calc & Co", false, true); // the path is sent escaped
    ASSERT_EQ(0, x.result) << x.error.message;
    const ResultSet& rs = x.rs;
    // With ksidReplaced off a KSID column is put in front of the report's two, which moves them to
    // positions 1 and 2.
    ASSERT_EQ(3u, rs.columns().size());
    EXPECT_EQ(L"KSID", rs.columns()[0].name);
    EXPECT_EQ(1, rs.columns()[0].ksid);
    // The heading @Time."Year" loses its "@Time." part, and the double quotes that are left become
    // apostrophes.
    EXPECT_EQ(L"'Year'", rs.columns()[1].name);
    EXPECT_EQ(sqltype::INTEGER, rs.columns()[1].sqlType);
    EXPECT_EQ(L"Name", rs.columns()[2].name);
    EXPECT_EQ(2, rs.columns()[2].ordinal);
    EXPECT_EQ(1, x.options.sawFormulaSeen);
}

TEST(ReportXmlQuery, UnknownReportFailsWithNoColumnsAndTheFault)
{
    // The server's fault is a failure, not a report without columns.
    Live l(false);
    XmlRun x(l, L"/shared/R/Missing", false);
    EXPECT_EQ(-1, x.result);
    EXPECT_TRUE(x.rs.columns().empty());
    EXPECT_EQ(L"U9KP7Q94", x.error.codeText);
}

// The #executeXMLQuery answer as it reads: every answer that does not parse,
// or parses without its rowset, its schema or a column, is a failure with the
// reason (also the request's error), nothing read; a whole one gives the KSID
// column and the report's columns.
TEST(ReportXmlQuery, AnAnswerWithoutItsPartsIsAFailureWithTheReason)
{
    // The smallest rowset that can be read: a schema with one column. The failing cases below are
    // cut from it or leave out one of its parts.
    const std::string schema = R"(<rowset xmlns="urn:schemas-microsoft-com:xml-analysis:rowset"><xsd:schema>)"
                               R"(<xsd:complexType name="Row"><xsd:sequence>)"
                               R"(<xsd:element name="Column0" type="xsd:string" saw-sql:type="varchar" )"
                               R"(saw-sql:columnHeading="Region"/></xsd:sequence></xsd:complexType></xsd:schema>)"
                               R"(</rowset>)";
    const auto envelope = [](const std::string& body) {
        return R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)" + body +
               "</soap:Body></soap:Envelope>";
    };
    // Escaping makes the rowset plain text inside the envelope. A rowset cut off after two thirds
    // therefore still sits in a well-formed envelope, and the failure has to come from parsing the
    // inner text.
    const auto result = [&](const std::string& rowset) {
        return envelope("<sawsoap:executeXMLQueryResult><sawsoap:return><sawsoap:rowset>" + xmlEscape(rowset) +
                        "</sawsoap:rowset></sawsoap:return></sawsoap:executeXMLQueryResult>");
    };
    struct Case {
        const char* name;
        std::string answer;
        const wchar_t* reason; // empty: read
    };
    const Case cases[] = {
        {"not XML", "HTTP/1.1 gateway text <<", L"is not XML"},
        {"an envelope without the result", envelope(""), L"holds no rowset"},
        {"a fault",
         envelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>Report is locked"
                  "</faultstring></soap:Fault>"),
         L"Report is locked"},
        {"a result without its rowset",
         envelope("<sawsoap:executeXMLQueryResult><sawsoap:return/></sawsoap:executeXMLQueryResult>"),
         L"holds no rowset"},
        {"a rowset cut short", result(schema.substr(0, schema.size() * 2 / 3)), L"is not XML"},
        {"a rowset without its schema", result(R"(<rowset xmlns="urn:x"><Row/></rowset>)"), L"holds no schema"},
        {"a schema without a column",
         result(R"(<rowset><xsd:schema><xsd:complexType name="Row"><xsd:sequence/></xsd:complexType></xsd:schema>)"
                R"(</rowset>)"),
         L"holds no column"},
        {"a whole answer", result(schema), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResultSet rs;
        ErrorInfo error;
        QueryOptions options;
        ReportRequest request;
        request.options = &options;
        request.error = &error;
        // The answer is put straight into the request, so parsing is tested without a server or a
        // client.
        request.answer = c.answer;
        const Outcome read = parseXmlQueryResult(rs, request);
        if (*c.reason == 0) {
            ASSERT_TRUE(read.ok()) << wideToUtf8(read.reason());
            // KSID and Region: the default options ask for the KSID column, so the one column of
            // the schema is found at position 1.
            ASSERT_EQ(2u, rs.columns().size());
            EXPECT_EQ(L"Region", rs.columns()[1].name);
            continue;
        }
        EXPECT_FALSE(read.ok());
        EXPECT_NE(std::wstring::npos, read.reason().find(c.reason)) << wideToUtf8(read.reason());
        // The same reason must reach both kinds of caller, those who look at the Outcome and those
        // who look at the request's ErrorInfo.
        EXPECT_EQ(read.reason(), error.message);
        EXPECT_TRUE(rs.columns().empty());
    }
}

// The catalog path in compatibility mode: the second run supplies the report numbers. With
// ksidReplaced on there is no pseudo-column, so number and position agree for all ten columns.
TEST(ReportXmlQuery, CompatibilityModeRunsTwiceWithReportNumbers)
{
    Live l(true);
    XmlRun x(l, L"/shared/R/Donations", true);
    ASSERT_EQ(0, x.result);
    const ResultSet& rs = x.rs;
    ASSERT_EQ(10u, rs.columns().size());
    for (int32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(i, rs.columns()[i].sid);
        EXPECT_EQ(i, rs.columns()[i].ordinal);
    }
    EXPECT_EQ(L"Account Number", rs.columns()[1].name);
    EXPECT_EQ(1, rs.columns()[1].nullable);
    const auto sent = l.server.requests("executeXMLQuery");
    ASSERT_EQ(2u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].body.find("<v5:presentationInfo>True</v5:presentationInfo>"));
    EXPECT_NE(std::string::npos, sent[1].body.find("<v5:presentationInfo>?</v5:presentationInfo>"));
    // The request record stays empty in this mode.
    EXPECT_TRUE(x.request.action.empty());
}

// Whether a column is hidden depends on its name and on the client family. Leading blanks do not
// protect a calculated name, but REPORT_SUM in the middle of a line does not count. THEN counts at
// the start of the name or after a line break, and only for family 1; family 2 keeps such columns
// visible.
TEST(ReportHiding, PatternsPerClientFamily)
{
    // No logon is needed, as the rule looks at the column and the family and sends no request.
    CQuorvaneEx client(&getAppConstants(), 1, false, false, L"", nullptr, false, false);
    struct Case {
        const wchar_t* name;
        bool hiddenTableau;
        bool hiddenPowerBI;
    };
    const Case cases[] = {
        {L"REPORT_SUM(x)", true, true},
        {L"  aggregate(x by y)", true, true},
        {L"THEN 1", true, false},
        {L"SortKey", true, true},
        {L"DESCRIPTOR_IDOF(a)", true, true},
        {L"Revenue\nTHEN", true, false},
        {L"Total REPORT_SUM", false, false},
        {L"", false, false},
    };
    AppConstants& app = getAppConstants();
    for (int family : {1, 2}) {
        app.setClientFamily(family);
        for (const Case& c : cases) {
            // A fresh column for each case, since the call writes the hidden flag into it.
            ColumnInfo column;
            column.name = c.name;
            const bool expected = family == 2 ? c.hiddenPowerBI : c.hiddenTableau;
            EXPECT_EQ(expected, client.hideCalculatedColumns(column))
                << wideToUtf8Lenient(c.name) << " family " << family;
            // The return value and the flag must say the same, because callers may use either one.
            EXPECT_EQ(expected ? 1 : 0, column.hidden);
        }
    }
    // The family is shared state; the tests that follow count on 0.
    app.setClientFamily(0);
}

// ---------------------------------------------------------------- QA replay

namespace
{

// A complete v6 answer with a single column. It has no heading, so its name comes from
// displayFormula. B_FROM_FILE does not occur in the fake's scenario, so seeing it proves that the
// stored file was used.
const std::string kAnswerB =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body><sawsoap:executeSQLQueryResult xmlns:sawsoap=\"urn://oracle.bi.webservices/v6\">"
    "<sawsoap:return><sawsoap:rowset>" +
    xmlEscape("<rowset><xsd:schema><xsd:complexType><xsd:sequence>"
              "<xsd:element name=\"Column0\" saw-sql:type=\"varchar\" saw-sql:displayFormula=\"B_FROM_FILE\"/>"
              "</xsd:sequence></xsd:complexType></xsd:schema></rowset>") +
    "</sawsoap:rowset></sawsoap:return></sawsoap:executeSQLQueryResult></soap:Body></soap:Envelope>";

// Gives each replay test an empty QA folder under the data folder and a way to switch QA mode
// through the settings file. QA mode is process-wide, so TearDown turns it off and removes the
// folder and the settings file; otherwise later tests could read replay files in place of server
// answers.
class QAReplay : public ::testing::Test
{
  protected:
    std::string qa;
    std::string config;

    void SetUp() override
    {
        qa = dataFolder() + "/QA";
        fs::create_directories(qa);
        config = wideToUtf8(getAppConstants().configFile());
    }
    void TearDown() override
    {
        getAppConstants().setQAMode(false, L"");
        std::error_code ec;
        // The overloads with an error_code do not throw, so a folder or settings file that a test
        // left missing does not turn the cleanup into a failure.
        fs::remove_all(qa, ec);
        fs::remove(config, ec);
    }

    // QA mode from the settings file, as the driver reads it at start.
    void switchQA(bool on, const std::wstring& feature, mode_t configMode = 0600)
    {
        {
            // The inner block ends the ConfigFile's life before the mode is set, so nothing it
            // does to the file at its end can come after the chmod.
            ConfigFile file(getAppConstants());
            file.SetValue(L"qamode", L"EnableQAMode", on ? L"1" : L"0");
            file.SetValue(L"qamode", L"QAFeature", feature);
        }
        ::chmod(config.c_str(), configMode);
        // Loading comes last: it reads the values just stored and takes the file's mode into
        // account, since a settings file others may write to is not followed.
        getAppConstants().loadQAMode();
    }
    // Writes a replay file and gives it an exact mode. The chmod is needed because a new file's
    // mode depends on the umask, and a file that is written again keeps its earlier mode.
    void writeQA(const std::string& name, const std::string& text, mode_t mode = 0600)
    {
        const std::string path = qa + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the content is
        // complete before the mode changes. Binary mode keeps the \r\n that one of the tests
        // writes on purpose.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::wstring firstColumn(Live& l) { return firstColumn(*l.client); }
    // Tells which answer was used by the name of its first column: s_0 for the fake server's,
    // B_FROM_FILE for the stored one.
    static std::wstring firstColumn(CQuorvaneEx2& client)
    {
        ResultSet rs;
        ErrorInfo e;
        QueryOptions o;
        // Asks for no KSID column in front, so that the first column is the answer's own.
        o.ksidReplaced = 1;
        (void)client.executeSqlQuerySync(utf8ToWide(kReportSql), 1, rs, e, o); // a failure shows as "<none>"
        return rs.columns().empty() ? L"<none>" : rs.columns()[0].name;
    }
};

} // namespace

// The replay file is prepared once and then one condition at a time is changed: QA mode, the mode
// of the settings file, the mode of the replay file, and a link in its place. Whenever a condition
// fails the server's answer is used, without an error.
TEST_F(QAReplay, StoredAnswerReplacesTheServersOnlyInTrustedQAMode)
{
    Live l(false);
    writeQA("sqlResponse.txt", kAnswerB);

    switchQA(false, L"@ReadCustomerSOAPResponse");
    EXPECT_EQ(L"s_0", firstColumn(l)); // the fake's answer A

    switchQA(true, L"@ReadCustomerSOAPResponse");
    EXPECT_EQ(L"B_FROM_FILE", firstColumn(l));
    // The request still went to the server.
    EXPECT_EQ(2u, l.server.requests("executeSQLQuery").size());

    // A settings file or replay file that others may change is not followed.
    switchQA(true, L"@ReadCustomerSOAPResponse", 0660);
    // 0660 lets the group write the settings file, so QA mode does not take effect although the
    // file says it is on.
    EXPECT_EQ(L"s_0", firstColumn(l));
    switchQA(true, L"@ReadCustomerSOAPResponse");
    // The settings file is back to 0600, so the group's write permission on the replay file is now
    // the only thing that differs from the working case.
    writeQA("sqlResponse.txt", kAnswerB, 0620);
    EXPECT_EQ(L"s_0", firstColumn(l));
    // Nor is a link to a file elsewhere.
    writeQA("elsewhere.txt", kAnswerB);
    fs::remove(qa + "/sqlResponse.txt");
    // The link's target has the right content and mode 0600, which leaves the link itself as the
    // only reason for not reading it.
    fs::create_symlink(qa + "/elsewhere.txt", qa + "/sqlResponse.txt");
    EXPECT_EQ(L"s_0", firstColumn(l));
}

// The switch makes the catalog-path query fail inside the client. The user must see the QA text,
// not the name of an exception class, and the server must see no request.
TEST_F(QAReplay, RaiseHttpExceptionFailsTheXmlQueryBeforeItIsSent)
{
    Live l(false);
    switchQA(true, L"@RaiseHttpException");
    {
        XmlRun x(l, L"/shared/R/Donations", false);
        EXPECT_TRUE(x.rs.columns().empty());
        EXPECT_EQ(std::wstring::npos, x.error.message.find(L"http_exception")) << wideToUtf8(x.error.message);
        EXPECT_NE(std::wstring::npos, x.error.message.find(L"QA: raised HTTP exception"))
            << wideToUtf8(x.error.message);
    }
    EXPECT_TRUE(l.server.requests("executeXMLQuery").empty());
    // Without the switch the same request goes out.
    switchQA(false, L"@RaiseHttpException");
    XmlRun plain(l, L"/shared/R/Donations", false);
    EXPECT_FALSE(plain.rs.columns().empty());
    EXPECT_FALSE(l.server.requests("executeXMLQuery").empty());
}

// readQAResponseFile returns true when a replay file is responsible for the action and false when
// the server's answer counts. The action picks the file; with "@CustomSoapResponse" the request
// body has a say as well.
TEST_F(QAReplay, SwitchesChooseTheAnswerFile)
{
    switchQA(true, L"@ReadCustomerSOAPResponse");
    // Each file holds a different letter, so the text that comes back tells which file was chosen.
    writeQA("generateReportSQL.txt", "G");
    writeQA("promptResponse.txt", "P");
    writeQA("CustomSOAPResponse_Fetch.txt", "C");
    writeQA("Response_timestampreports.txt", "T");
    std::string a;
    EXPECT_TRUE(readQAResponseFile(L"#generateReportSQL", L"", a));
    EXPECT_EQ("G", a);
    EXPECT_TRUE(readQAResponseFile(L"#getPromptedFilters", L"", a));
    EXPECT_EQ("P", a);
    // A chosen file that is missing gives an empty answer.
    EXPECT_TRUE(readQAResponseFile(L"#executeXMLQuery", L"", a));
    // The variable still held "P" from the call before, so this also shows that the old text is
    // cleared.
    EXPECT_EQ("", a);
    // fetchNext is the server's, and the custom rule is not consulted here.
    EXPECT_FALSE(readQAResponseFile(L"#fetchNext", L"SAWRowsetSchemaAndData", a));

    switchQA(true, L"@CustomSoapResponse");
    EXPECT_TRUE(readQAResponseFile(L"#executeSQLQuery", L"<v6:outputFormat>SAWRowsetSchemaAndData<", a));
    EXPECT_EQ("C", a);
    // The requested format has to be SAWRowsetSchemaAndData. SAWRowsetSchema, though it is the
    // beginning of that name, does not select the custom file.
    EXPECT_FALSE(readQAResponseFile(L"#executeSQLQuery", L"<v6:outputFormat>SAWRowsetSchema<", a));

    switchQA(true, L"@PBINullDate");
    EXPECT_TRUE(readQANullDateResponse(L"#executeSQLQuery", L"SELECT ... Order BY 1 FETCH FIRST 501 ROWS ONLY", a));
    EXPECT_EQ("T", a);
    // The two statements differ only in "Order BY" and "ORDER BY": the comparison is
    // case-sensitive, and the all-capitals form does not select the file.
    EXPECT_FALSE(readQANullDateResponse(L"#executeSQLQuery", L"SELECT ... ORDER BY 1 FETCH FIRST 501 ROWS ONLY", a));

    // No replay applies to a logon, so the server's text is handed on as the answer and the return
    // value is false.
    std::string http = "server";
    EXPECT_FALSE(getSoapAnswerText(L"#logon", L"", a, http));
    EXPECT_EQ("server", a);
}

// "@CustomerQuery" reads a report's columns and prompts from files whose names begin with the
// report's caption. The first half covers how lines are read, the second half the ways in which no
// columns come out.
TEST_F(QAReplay, ReportFilesGiveColumnsAndPromptGroups)
{
    switchQA(true, L"@CustomerQuery");
    // The first line ends in \r\n and the second has no column and is skipped. The "0" column
    // shows that the number comes from saw_7, not from its position 1.
    writeQA("Sales Report_executeSqlQuery.txt",
            "TableName:[Markets]\tColName:[Region]\tDisplayFormula:[saw_0]\tDataType:[varchar]\r\n"
            "no column here\n"
            "TableName:[Markets]\tColName:[0]\tDisplayFormula:[saw_7]\tDataType:[numeric]\n"
            "ColName:[REPORT_SUM(\"x\")]\tDataType:[12]\n"
            "ColName:[KSID]\tDataType:[integer]\n");
    // This format has a blank after each colon. The second line has no DataType and so gives no
    // column, but its saw_3 formula is still noticed.
    writeQA("Sales Report_executeXMLQuery.txt",
            "TableName: [Markets]\tColName: [Region]\tSqlFormula: [\"Markets\".\"Region\"]\tDataType: [varchar]\n"
            "TableName: [Markets]\tColName: [Skipped]\tSqlFormula: [saw_3]\n"
            "ColName: [Amount]\tDataType: [double]\n");
    writeQA("Sales Report_prompts.txt", "[Markets][Region.\"Sub Region\"]\n"
                                        "ignored line\n"
                                        "[Time][It's]\n"
                                        "[Sales][]\n");

    // This client never logs on; everything it returns below comes from the files.
    CQuorvaneEx client(&getAppConstants(), 1, false, false, L"", nullptr, false, false);
    ResultSet sql;
    EXPECT_TRUE(client.sendSqlQuery_ReportsUsingFile(L"Sales Report", sql).ok());
    // The SQL file gets no KSID column in front; the KSID here is a line of the file, and it comes
    // out as WVARCHAR although the line says integer. Columns without a saw_N formula have number
    // -1.
    expectColumns(sql, {{L"Region", 0, 0, sqltype::WVARCHAR, 0, 0},
                        {L"0", 1, 7, sqltype::DOUBLE, 1, 0},
                        {L"REPORT_SUM('x')", 2, -1, sqltype::WVARCHAR, 1, 0},
                        {L"KSID", 3, -1, sqltype::WVARCHAR, 0, 1}});
    EXPECT_EQ(sqltype::NUMERIC, sql.columns()[1].serverType);

    ResultSet xml;
    QueryOptions o;
    EXPECT_TRUE(client.sendXmlQuery_ReportsUsingFile(L"Sales Report", xml, o).ok());
    // The XML reader does put KSID in front, which is why Region is at position 1 and Amount at 2.
    // Neither has a saw_N formula, so neither has a number.
    expectColumns(xml, {{L"KSID", 0, -1, sqltype::WVARCHAR, 0, 1},
                        {L"Region", 1, -1, sqltype::WVARCHAR, 0, 0},
                        {L"Amount", 2, -1, sqltype::DOUBLE, 0, 0}});
    EXPECT_EQ(1, o.sawFormulaSeen); // from the line that gave no column

    SubjectAreaInfo report;
    report.item.caption = L"Sales Report";
    std::vector<PromptFilterSet> groups;
    std::vector<PromptedFilter> prompts;
    EXPECT_TRUE(client.getPromptColumnsUsingFile(report, groups, prompts).ok());
    ASSERT_EQ(3u, prompts.size());
    EXPECT_EQ(L"Markets", prompts[0].subjectArea);
    // The file has Region without quotes and "Sub Region" with them; the formula comes back with
    // both parts quoted, and the point still separates them.
    EXPECT_EQ(L"\"Region\".\"Sub Region\"", prompts[0].formula);
    EXPECT_EQ(L"\"It's\"", prompts[1].formula); // a name keeps its apostrophe
    EXPECT_EQ(L"", prompts[2].formula);
    EXPECT_EQ(L"", prompts[2].extra);
    // One group stands for the whole file, not one for each subject area. It carries the area of
    // the last line, Sales, and the count of all three prompts.
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(L"Sales", groups[0].subjectArea);
    EXPECT_EQ(3, groups[0].promptColumnCount);

    // Each way a replay reader gives no columns is a failure naming its file:
    // never "0 with no columns" for the caller to take as an empty report.
    const std::string sqlFile = qa + "/Sales Report_executeSqlQuery.txt";
    const std::string xmlFile = qa + "/Sales Report_executeXMLQuery.txt";
    struct NoColumns {
        const char* name;
        std::function<void()> arrange;
        const char* why;
    };
    // The order matters, as each case works on the files and the client the one before it left
    // behind. QA mode goes off last, since after that nothing is read. By then the files are still
    // 2 GB, yet the reason given is QA mode and not the size.
    const std::vector<NoColumns> cases = {
        {"a file without a column line",
         [&] {
             writeQA("Sales Report_executeSqlQuery.txt", "no column here\n");
             writeQA("Sales Report_executeXMLQuery.txt", "ColName: [NoType]\n");
         },
         "gives no columns"},
        {"a missing file",
         [&] {
             ::unlink(sqlFile.c_str());
             ::unlink(xmlFile.c_str());
         },
         "gives no columns"},
        {"a file past MaxAnswerMB (a sparse 2 GB one costs nothing)",
         [&] {
             // The limit stays at 1 MB for this client from here on; the case that follows is not
             // affected by it.
             client.getConnectionInfo().setMaxAnswerMB(1);
             writeQA("Sales Report_executeSqlQuery.txt", "");
             writeQA("Sales Report_executeXMLQuery.txt", "");
             // truncate extends the file without writing data. An ASSERT inside this lambda only
             // ends the lambda, so the checks in the loop would still run after it.
             ASSERT_EQ(0, ::truncate(sqlFile.c_str(), off_t(2) << 30));
             ASSERT_EQ(0, ::truncate(xmlFile.c_str(), off_t(2) << 30));
         },
         "cannot be read"},
        {"QA mode off", [&] { switchQA(false, L""); }, "is not read"},
    };
    for (const NoColumns& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ResultSet sqlColumns;
        const Outcome sqlRead = client.sendSqlQuery_ReportsUsingFile(L"Sales Report", sqlColumns);
        EXPECT_FALSE(sqlRead.ok());
        // The reason carries the full path, so a tester can see which file was looked for; a
        // caption alone would not show the folder.
        EXPECT_NE(std::wstring::npos, sqlRead.reason().find(utf8ToWide(sqlFile))) << wideToUtf8(sqlRead.reason());
        EXPECT_NE(std::wstring::npos, sqlRead.reason().find(utf8ToWide(c.why))) << wideToUtf8(sqlRead.reason());
        ResultSet xmlColumns;
        QueryOptions none;
        const Outcome xmlRead = client.sendXmlQuery_ReportsUsingFile(L"Sales Report", xmlColumns, none);
        EXPECT_FALSE(xmlRead.ok());
        EXPECT_NE(std::wstring::npos, xmlRead.reason().find(utf8ToWide(xmlFile))) << wideToUtf8(xmlRead.reason());
        EXPECT_NE(std::wstring::npos, xmlRead.reason().find(utf8ToWide(c.why))) << wideToUtf8(xmlRead.reason());
    }
    EXPECT_NE(std::string::npos,
              readFile(wideToUtf8(mainTraceLog->filePath()))
                  .find("QA replay file not read: " + sqlFile + " is larger than 1 MB (MaxAnswerMB)"));
}

// The report SQL file of "@CustomerQuery" is bounded like every other replay
// file: past MaxAnswerMB it is not read at all (a sparse 2 GB file would cost
// seconds and gigabytes); that is a failure naming the file, the report's SQL
// left as it was. So is a prompts file past the bound.
TEST_F(QAReplay, ReportSqlFileIsBoundedByMaxAnswerMB)
{
    switchQA(true, L"@CustomerQuery");
    writeQA("Big Report_generateReportSQL.txt", "SELECT 1 FROM \"Sales\"");
    SubjectAreaInfo report;
    report.item.caption = L"Big Report";
    // A known text to start from, so that a replaced SQL and an untouched one can be told apart.
    report.item.reportSql = L"SELECT own";
    // The bound is given in bytes here, 1 << 20 for 1 MB, while setMaxAnswerMB takes megabytes.
    EXPECT_TRUE(loadQaReportSql(report, uint64_t(1) << 20).ok());
    EXPECT_EQ(L"SELECT 1 FROM \"Sales\"", report.item.reportSql);

    const std::string big = qa + "/Big Report_generateReportSQL.txt";
    // The file keeps its valid SQL at the start and grows with zeros. A reader that took just the
    // first part would still find a statement, so the unchanged "SELECT own" shows that nothing
    // was taken.
    ASSERT_EQ(0, ::truncate(big.c_str(), off_t(2) << 30));
    report.item.reportSql = L"SELECT own";
    const auto started = std::chrono::steady_clock::now();
    const Outcome read = loadQaReportSql(report, uint64_t(1) << 20);
    // Two seconds leave ample room for a check of the size, but are meant to catch a reader that
    // goes through all 2 GB.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_FALSE(read.ok());
    EXPECT_NE(std::wstring::npos, read.reason().find(utf8ToWide(big))) << wideToUtf8(read.reason());
    EXPECT_EQ(L"SELECT own", report.item.reportSql);
    EXPECT_NE(std::string::npos, readFile(wideToUtf8(mainTraceLog->filePath()))
                                     .find("QA replay file not read: " + big + " is larger than 1 MB (MaxAnswerMB)"));
    fs::remove(big);

    writeQA("Big Report_prompts.txt", "[Sales][\"Region\"]\n");
    const std::string prompts = qa + "/Big Report_prompts.txt";
    // As with the SQL file, the first line stays a valid prompt. The empty list below shows that
    // it is not picked up from a file past the bound.
    ASSERT_EQ(0, ::truncate(prompts.c_str(), off_t(2) << 30));
    CQuorvaneEx client(&getAppConstants(), 1, false, false, L"", nullptr, false, false);
    client.getConnectionInfo().setMaxAnswerMB(1);
    std::vector<PromptFilterSet> groups;
    std::vector<PromptedFilter> found;
    const Outcome promptsRead = client.getPromptColumnsUsingFile(report, groups, found);
    EXPECT_FALSE(promptsRead.ok());
    EXPECT_NE(std::wstring::npos, promptsRead.reason().find(utf8ToWide(prompts))) << wideToUtf8(promptsRead.reason());
    EXPECT_TRUE(found.empty());
    fs::remove(prompts);
}

TEST_F(QAReplay, CaptionsCannotLeaveTheQAFolder)
{
    switchQA(true, L"@CustomerQuery");
    // Parent steps, an absolute path, a backslash and an empty caption. For each of them the
    // result must be a plain file name directly inside the QA folder.
    for (const wchar_t* caption : {L"../x", L"..", L"a/../../x", L"..\\x", L"/etc/passwd", L""}) {
        const std::wstring path = qaReplayFilePath(caption, L"_prompts.txt");
        const std::wstring folder = qaFolder() + L"/";
        // ASSERT, because the rest of the path is cut at the folder's length, which only makes
        // sense once the path is known to start with it.
        ASSERT_EQ(0u, path.compare(0, folder.size(), folder)) << wideToUtf8(path);
        const std::wstring name = path.substr(folder.size());
        EXPECT_EQ(std::wstring::npos, name.find(L'/')) << wideToUtf8(name);
        EXPECT_EQ(std::wstring::npos, name.find(L"..")) << wideToUtf8(name);
    }
    // A file one level up that "../x" would have named is never read.
    const std::string outside = dataFolder() + "/x_prompts.txt";
    std::ofstream(outside) << "[Evil][Column]\n";
    ::chmod(outside.c_str(), 0600);
    CQuorvaneEx client(&getAppConstants(), 1, false, false, L"", nullptr, false, false);
    SubjectAreaInfo report;
    report.item.caption = L"../x";
    std::vector<PromptFilterSet> groups;
    std::vector<PromptedFilter> prompts;
    // A prompts file that does not exist counts as a report without prompts. That differs from the
    // column files, where a missing file is a failure, and from a prompts file past the size
    // bound.
    EXPECT_TRUE(client.getPromptColumnsUsingFile(report, groups, prompts).ok()) << "no such file: no prompts";
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(groups.empty());
    fs::remove(outside);
}

namespace
{

// The highest resident memory of this process so far. The value only grows, so a difference
// between two calls shows how far the work in between went above the earlier peak, not what it
// allocated in total.
long peakResidentMB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in kilobytes.
    return usage.ru_maxrss / 1024;
}

} // namespace

// A replayed answer is bounded by MaxAnswerMB like the server's: a file past
// the bound is refused before a byte of it is read (a 2 GB one costs neither
// its memory nor its time). Errors about a replayed answer name the replay
// file, not the server, and the log does not copy the file's bytes.
TEST_F(QAReplay, ReplayedAnswersAreBoundedAndNamedAsTheReplayFile)
{
    fakebi::FakeBiServer server(reportScenario());
    server.start();
    CQuorvaneEx2 client(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"(1=2)", L"");
    client.api().setResendPause([] {});
    client.getConnectionInfo().setMaxAnswerMB(1);
    ErrorInfo logon;
    ASSERT_EQ(0, client
                     .logonWithCredentials(L"127.0.0.1", std::to_wstring(server.port()), L"alice",
                                           utf8ToWide(kPassword), logon)
                     .code())
        << logon.message;
    // Switched on after the logon, which has gone to the real fake server, so the client has a
    // working session and its requests still go out.
    switchQA(true, L"@ReadCustomerSOAPResponse");
    const std::string file = qa + "/sqlResponse.txt";
    // Used for a negative check: an error about a stored answer that names this address would send
    // the reader to the wrong place.
    const std::string serverName = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* says;
    };
    // The one-byte case is 1,048,577 bytes against a bound of 1,048,576. The malformed text
    // carries a marker that is searched for in the log afterwards. An empty file is within the
    // bound, but it is a failure too.
    const Case cases[] = {
        {"sparse 2 GB",
         [&] {
             writeQA("sqlResponse.txt", "");
             ASSERT_EQ(0, ::truncate(file.c_str(), off_t(2) << 30));
         },
         "is larger than 1 MB (MaxAnswerMB)"},
        {"one byte past the bound", [&] { writeQA("sqlResponse.txt", std::string((1u << 20) + 1, ' ')); },
         "is larger than 1 MB (MaxAnswerMB)"},
        {"malformed", [&] { writeQA("sqlResponse.txt", "<soap:Envelope>REPLAYED_BYTES_7f3a <<< &&& \x01\x02"); },
         "not well-formed XML"},
        {"empty", [&] { writeQA("sqlResponse.txt", ""); }, "the answer was empty"},
    };
    // Taken after the logon, so that the memory for server and client is already part of the
    // starting value.
    const long peakBefore = peakResidentMB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        ResultSet rs;
        ErrorInfo e;
        QueryOptions o;
        o.ksidReplaced = 1;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_NE(0, client.executeSqlQuerySync(utf8ToWide(kReportSql), 1, rs, e, o));
        // The time includes the request to the fake server, which is sent even though its answer
        // is not used.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        const std::string message = wideToUtf8Lenient(e.message);
        EXPECT_NE(std::string::npos, message.find(c.says)) << message;
        EXPECT_NE(std::string::npos, message.find("the replay file " + file)) << message;
        EXPECT_EQ(std::string::npos, message.find(serverName)) << message;
        EXPECT_TRUE(rs.columns().empty());
    }
    // Reading the 2 GB file into memory would raise the peak by about 2048 MB; 64 MB leaves room
    // for ordinary growth during the four cases.
    EXPECT_LT(peakResidentMB() - peakBefore, 64);
    const std::string log = readFile(wideToUtf8(mainTraceLog->filePath()));
    EXPECT_EQ(std::string::npos, log.find("REPLAYED_BYTES_7f3a"));
    EXPECT_NE(std::string::npos, log.find("the replay file " + file));
    // The server's own answers are named after the server again.
    switchQA(false, L"@ReadCustomerSOAPResponse");
    // The same client, still limited to 1 MB and after four failed queries, reads the server's
    // answer again.
    EXPECT_EQ(L"s_0", firstColumn(client));
}
