// Report tables against the fake BI server: a report's logical SQL, its
// prompted filters, the schema query the server receives and the column list
// that results (friendly, hidden and "Prompt-" columns), from report
// definitions of a real server and from small fixtures of our own.
#include "ReportSupport.h"

#include "core/TextHelpers.h"
#include "reports/ReportCatalog.h"
#include "reports/ReportTables.h"

#include <cstring>
#include <filesystem>

using reportstest::Live;
namespace fs = std::filesystem;

namespace
{

// Reads the file anew on each call, so a test can add reports, faults or filters to its own copy
// without changing what another test sees.
fakebi::Scenario tablesScenario()
{
    return fakebi::Scenario::fromFile(std::string(REPORTS_TEST_DATA) + "/report_tables.json");
}

// Looks the report up by its full path, which is expected to answer -2 with exactly one entry. The
// checks are EXPECT because the fatal ASSERT macros only work in functions that return void.
SubjectAreaInfo entryFor(Live& l, const std::wstring& path)
{
    ReportMap found;
    EXPECT_EQ(-2, l.client->getReportsInPath(path, found));
    EXPECT_EQ(1u, found.size());
    // An empty map gives a default entry, so a failed lookup shows up as failed checks and begin()
    // of an empty map is never dereferenced.
    return found.empty() ? SubjectAreaInfo() : found.begin()->second;
}

std::string unescaped(std::string text)
{
    // The ampersand entity has to come last: "&amp;lt;" stands for the text "&lt;" and ends as
    // that. Were it replaced first, the "&lt;" pass would then turn the result into "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& e : entities) {
        size_t at = 0;
        while ((at = text.find(e.first, at)) != std::string::npos) {
            text.replace(at, std::strlen(e.first), e.second);
            // Steps past the replacement so that it is not read again: "&amp;amp;" becomes "&amp;"
            // and stays so, instead of shrinking on to a bare "&".
            at += std::strlen(e.second);
        }
    }
    return text;
}

// The logical SQL of every schema request the server received.
std::vector<std::string> schemaQueries(Live& l)
{
    std::vector<std::string> out;
    // Takes whatever requests the server holds at this moment. Loaded clears them just before it
    // asks for the columns, so after a Loaded the list is what that one call sent, in the order
    // the server returns it.
    for (const auto& r : l.server.requests("executeSQLQuery"))
        out.push_back(unescaped(kstest::elementText(r.body, "sql")));
    return out;
}

// Runs of white space as one blank, trimmed.
std::string blanksCollapsed(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        // A blank is dropped at the start of the output and after another blank, so " a \n b"
        // gives "a b". Only space, newline and tab count as blanks.
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    // The loop above can still leave one blank at the end: "a \n" gives "a ".
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// "name" for a visible column, "(name)" for a hidden one.
std::vector<std::string> columnList(const ResultSet& rs)
{
    std::vector<std::string> out;
    for (const ColumnInfo& c : rs.columns()) {
        const std::string name = wideToUtf8Lenient(c.name);
        out.push_back(c.hidden ? "(" + name + ")" : name);
    }
    return out;
}

// Takes a report through both steps a client needs, its catalog entry and then its columns, and
// keeps the outcome for the test to check. Both members are filled during construction, so the
// Live passed in must already be running with its final scenario.
struct Loaded {
    SubjectAreaInfo report;
    ResultSet columns;
    int result = 0;
    Loaded(Live& l, const std::wstring& path) : report(entryFor(l, path))
    {
        // The catalog lookup in the initialiser list has already talked to the server. Clearing
        // after it, and before the next call, leaves only the requests that getReportsData2 itself
        // causes.
        l.server.clearRequests();
        result = l.client->getReportsData2(report, columns);
    }
};

class ReportTables : public testing::Test
{
  protected:
    // Runs before the test body builds its client, so the cache folder is there by then. Missing
    // parent folders are made too, and a folder that already exists is no error.
    void SetUp() override { fs::create_directories(wideToUtf8Lenient(getAppConstants().getCacheFolderPath())); }
};

} // namespace

TEST_F(ReportTables, SetVariableGroupByAndPromptedFilters)
{
    Live l(tablesScenario());
    Loaded r(l, L"/shared/Sales/Margins");
    ASSERT_EQ(0, r.result);
    // Brand is prompted and already selected as s_1, so only its heading changes. Region is
    // prompted but not selected, so it is appended as s_4, after the report's own columns, and the
    // positions of s_0 to s_3 stay as they were.
    EXPECT_EQ((std::vector<std::string>{"(0)", "Prompt-Brand", "Revenue", "(Total Revenue)", "Prompt-Region"}),
              columnList(r.columns));
    // The inner SELECT with the prompted column added and the condition
    // joined to its own WHERE clause, before its GROUP BY.
    EXPECT_EQ((std::vector<std::string>{
                  "SELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1,\n   \"Base Facts\".\"Revenue\" s_2,\n"
                  "   REPORT_SUM(\"Base Facts\".\"Revenue\" BY ) s_3, \"Markets\".\"Region\" s_4 FROM \"Sample Sales\" "
                  "WHERE (1=2) AND (\"Products\".\"Brand\" <> 'Generic')\nGROUP BY \"Products\".\"Brand\"\n"}),
              schemaQueries(l));
    EXPECT_EQ(L"SET VARIABLE QUERY_SRC_CD='Report';", r.report.item.reportSqlPrefix);
    // The report's own SQL keeps the outer SELECT, which must name the added s_4 as well, and does
    // not carry (1=2). That condition is never true, so it belongs only in the schema query, which
    // asks for columns and not for rows.
    EXPECT_EQ(
        L"SELECT s_0, s_1, s_2, s_3, s_4 FROM (\nSELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1,\n"
        L"   \"Base Facts\".\"Revenue\" s_2,\n   REPORT_SUM(\"Base Facts\".\"Revenue\" BY ) s_3, "
        L"\"Markets\".\"Region\" "
        L"s_4 FROM \"Sample Sales\"\nWHERE\n(\"Products\".\"Brand\" <> 'Generic')\nGROUP BY \"Products\".\"Brand\"\n) "
        L"djm ORDER BY 2 ASC NULLS LAST",
        r.report.item.reportSql);
    // The key joins the zero-based column position with the quoted subject area, the value joins
    // the formula with the plain heading: 1 is s_1 (Brand), 4 is the added s_4 (Region).
    EXPECT_EQ((PromptColumnMap{{{1, L"\"Sample Sales\""}, {L"\"Products\".\"Brand\"", L"Brand"}},
                               {{4, L"\"Sample Sales\""}, {L"\"Markets\".\"Region\"", L"Region"}}}),
              r.report.item.promptColumns);
    EXPECT_FALSE(r.report.unionReport);
    // Position 2 is Revenue. The type given to the client and the type the server named are kept
    // apart and differ here, so a mix-up of the two fields would fail.
    EXPECT_EQ(sqltype::DOUBLE, r.columns.columns()[2].sqlType);
    EXPECT_EQ(sqltype::NUMERIC, r.columns.columns()[2].serverType);
}

TEST_F(ReportTables, UnionOverTwoSubjectAreas)
{
    Live l(tablesScenario());
    Loaded r(l, L"/shared/Sales/Regions");
    ASSERT_EQ(0, r.result);
    EXPECT_TRUE(r.report.unionReport);
    EXPECT_EQ(L"UNION ALL", r.report.unionKeyword);
    // Both prompted columns come after the three the branches share, City as s_3 from the first
    // branch and Zone as s_4 from the second, and both are headed as prompts although each exists
    // in one subject area only.
    EXPECT_EQ((std::vector<std::string>{"(0_0)", "Region", "Revenue", "Prompt-City", "Prompt-Zone"}),
              columnList(r.columns));
    // Each branch carries its own prompted column and a placeholder for the
    // other's; every branch gets the condition.
    EXPECT_EQ(
        (std::vector<std::string>{
            "SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2, \"Markets\".\"City\" s_3, 0 s_4 "
            "FROM \"Sales A\" WHERE (1=2) AND (1=2) UNION ALL SELECT 0 s_0, \"Markets\".\"Region\" s_1, "
            "\"Facts\".\"Revenue\" s_2, 0 s_3, \"Markets\".\"Zone\" s_4 FROM \"Sales B\" WHERE (1=2) AND (1=2)"}),
        schemaQueries(l));
    // A UNION needs the same number of columns in every branch, so the literal 0 fills s_4 in the
    // first branch and s_3 in the second. Here the branches keep their parentheses and carry no
    // (1=2), unlike in the schema query.
    EXPECT_EQ(
        L"SELECT s_0, s_1, s_2, s_3, s_4 FROM ((SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2, "
        L"\"Markets\".\"City\" s_3, 0 s_4 FROM \"Sales A\" ) UNION ALL (SELECT 0 s_0, \"Markets\".\"Region\" s_1, "
        L"\"Facts\".\"Revenue\" s_2, 0 s_3, \"Markets\".\"Zone\" s_4 FROM \"Sales B\")) djm ORDER BY 2",
        r.report.item.reportSql);
}

TEST_F(ReportTables, RejectedSchemaQueryIsRetriedThroughTheParser)
{
    fakebi::Scenario scenario = tablesScenario();
    fakebi::FaultRule rule;
    rule.operation = "executeSQLQuery";
    // Only the first schema query is refused; the second must get through, or the load could not
    // end with result 0.
    rule.times = 1;
    rule.soap = fakebi::makeQueryFault("27002", "Near <REPORT_SUM>: Syntax error");
    scenario.faults.push_back(rule);
    Live l(scenario);
    Loaded r(l, L"/shared/Sales/Margins");
    ASSERT_EQ(0, r.result);
    const std::vector<std::string> sent = schemaQueries(l);
    // The refused query and one retry. A third request would mean that the client kept on trying.
    ASSERT_EQ(2u, sent.size());
    // White space is evened out because the parser lays the text out differently. The tokens still
    // have to match, including the condition joined in front of the report's own filter.
    EXPECT_EQ("SELECT 0 s_0, \"Products\".\"Brand\" s_1, \"Base Facts\".\"Revenue\" s_2, "
              "REPORT_SUM(\"Base Facts\".\"Revenue\" BY ) s_3, \"Markets\".\"Region\" s_4 FROM \"Sample Sales\" "
              "WHERE (1=2) AND ( \"Products\".\"Brand\" <> 'Generic' ) GROUP BY \"Products\".\"Brand\"",
              blanksCollapsed(sent[1]))
        << "the parser's form of the same query";
    // The same list as without the fault: the retry must not lose the added Region column or the
    // hidden marks.
    EXPECT_EQ((std::vector<std::string>{"(0)", "Prompt-Brand", "Revenue", "(Total Revenue)", "Prompt-Region"}),
              columnList(r.columns));
    // Compared without evening out the blanks, so the two blanks before the equals sign count.
    EXPECT_EQ(L"SET VARIABLE QUERY_SRC_CD  = 'Report';", r.report.item.reportSqlPrefix) << "as the parser writes it";
}

// Only the text in front of the first SELECT is the prefix: the same text
// further on (here a newline) stays, or tokens would run together.
TEST_F(ReportTables, PrefixComesOffTheFrontOnly)
{
    fakebi::Scenario scenario = tablesScenario();
    fakebi::Report report = scenario.reports[0];
    report.path = "/shared/Sales/Leading";
    report.sql = "\nSELECT s_0, s_1, s_2 FROM (\nSELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1,\n"
                 "   \"Base Facts\".\"Revenue\" s_2\nFROM \"Sample Sales\"\n) djm ORDER BY 2";
    // Without prompted filters no column is added, so the SQL can be compared with the original
    // text character for character.
    report.promptedFilters.clear();
    scenario.reports.push_back(report);
    // Has to come after the report is pushed and before Live is built, since Live takes the
    // scenario by value and later changes here would not reach the server.
    scenario.addReportItems();
    Live l(scenario);
    Loaded r(l, L"/shared/Sales/Leading");
    EXPECT_EQ(L"\n", r.report.item.reportSqlPrefix);
    // Only the first character, the newline, is gone. If every newline were removed along with it,
    // "s_2\nFROM" would become "s_2FROM".
    EXPECT_EQ(utf8ToWide(report.sql.substr(1)), r.report.item.reportSql);
    const std::vector<std::string> sent = schemaQueries(l);
    ASSERT_FALSE(sent.empty());
    // Position 0 means that the query begins with the inner SELECT, its line breaks untouched.
    // What follows it, such as the added condition, is left open.
    EXPECT_EQ(0u, sent[0].find("SELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1,\n   \"Base Facts\".\"Revenue\" "
                               "s_2\nFROM \"Sample Sales\""))
        << sent[0];
}

TEST_F(ReportTables, RealReportDefinitions)
{
    const std::string data = REPORTS_TEST_DATA;
    // The data folder is pasted into the JSON text as it is, so its path must not contain
    // characters that JSON would need escaped.
    fakebi::Scenario scenario = fakebi::Scenario::fromJson(
        R"({"users": [{"name": "alice", "password": "s3cret"}], "reports": [
             {"path": "/shared/CCCi/Donations", "reportXmlFile": ")" +
        data + R"(/sample-xml-query.xml"},
             {"path": "/shared/CCCi/Transactions", "reportXmlFile": ")" +
        data + R"(/sample-xml-query-no-column-order.xml"}]})");
    // The schema answers: the definitions' columns under the server's saw_N
    // display formulas, headed by their bare column names.
    const std::pair<const char*, const char*> marks[] = {
        {"/shared/CCCi/Donations", "Designation.\"Designation Number\" s_0"},
        {"/shared/CCCi/Transactions", "\"Master Account Number\" s_0"}};
    // Each mark is a piece of SQL found in one report's query only, because it ties a column to
    // s_0. Matching by substring lets the answer be picked without repeating the whole query here.
    for (const auto& mark : marks) {
        fakebi::QueryAnswer answer;
        answer.match = fakebi::SqlMatch::Substring;
        answer.sql = mark.second;
        // The column is copied, so clearing its formula changes the answer only and not the
        // report's own definition.
        for (fakebi::ResultColumn c : scenario.findReport(mark.first)->columns) {
            c.sqlFormula.clear();
            answer.columns.push_back(c);
        }
        scenario.queries.push_back(answer);
    }
    Live l(scenario);

    Loaded donations(l, L"/shared/CCCi/Donations");
    ASSERT_EQ(0, donations.result);
    EXPECT_EQ((std::vector<std::string>{"Designation Number", "Account Number", "Account Name", "Transaction Date",
                                        "Sub Type", "Amount", "ROW_WID", "ROW_ID", "Transaction Number",
                                        "# Transaction Items"}),
              columnList(donations.columns));
    EXPECT_EQ((std::vector<std::string>{
                  "SELECT Designation.\"Designation Number\" s_0, \"- Account Profile\".\"Account Number\" s_1, "
                  "\"- Account Profile\".\"Account Name\" s_2, \"- Transaction Date\".\"Transaction Date\" s_3, "
                  "Transaction.\"Sub Type\" s_4, \"Transaction Item\".Amount s_5, \"Transaction Item\".ROW_WID s_6, "
                  "\"Transaction Item\".ROW_ID s_7, Transaction.\"Transaction Number\" s_8, "
                  "\"- Fact - Transaction Items\".\"# Transaction Items\" s_9 FROM \"CCCi Analytics\" WHERE (1=2)"}),
              schemaQueries(l))
        << "saw_N names become s_N; the condition is added";
    EXPECT_TRUE(donations.report.item.promptColumns.empty())
        << "the prompted column sits in a later sibling of the filter's first comparison";

    // This second load clears the server's requests, so the check of the first report's query has
    // to stand before it.
    Loaded transactions(l, L"/shared/CCCi/Transactions");
    ASSERT_EQ(0, transactions.result);
    // Two "Account Number" columns of different tables take their table
    // headings in front.
    EXPECT_EQ((std::vector<std::string>{"Master Account Number",
                                        "Master Account Name",
                                        "- Source Account Profile-Account Number",
                                        "- Source Account Profile-Account Name",
                                        "Transaction Date",
                                        "Transaction Sub Type",
                                        "Transaction Status",
                                        "Campaign Code",
                                        "Transaction Amount",
                                        "Transaction Type",
                                        "Transaction Number",
                                        "- Account Of Record Profile-Account Number",
                                        "- Account Of Record Profile-Account Name",
                                        "Anon Flag",
                                        "Designation Number",
                                        "Designation Name",
                                        "Status",
                                        "Payment Status",
                                        "Payment Type",
                                        "# Transactions"}),
              columnList(transactions.columns));

    std::vector<PromptFilterSet> filters;
    std::vector<PromptedFilter> prompts;
    // A filter without a usable prompted column still yields its set, with the subject area and a
    // count of 0. An empty prompt list therefore does not mean that the report has no filter.
    EXPECT_EQ(0, l.client->GetPromptedFilters(donations.report, filters, prompts));
    ASSERT_EQ(1u, filters.size());
    EXPECT_EQ(L"\"CCCi Analytics\"", filters[0].subjectArea);
    EXPECT_EQ(0, filters[0].promptColumnCount);
    EXPECT_TRUE(prompts.empty());
}

TEST_F(ReportTables, MalformedPromptedFilterIsReportedAndSkipped)
{
    fakebi::Scenario scenario = tablesScenario();
    // The fixture's one good filter ends up between two bad ones: an element that is never closed
    // in front, plain text behind. This shows that reading goes on after a bad filter and also
    // copes with one at the end.
    std::vector<std::string>& texts = scenario.reports[0].promptedFilters;
    texts.insert(texts.begin(), "<saw:filter subjectArea=\"x\"><sawx:expr xsi:type=\"sawx:sqlExpression\">");
    texts.push_back("not xml at all <<<");
    Live l(scenario);
    SubjectAreaInfo report = entryFor(l, L"/shared/Sales/Margins");
    std::vector<PromptFilterSet> filters;
    std::vector<PromptedFilter> prompts;
    std::wstring skipped;
    // Bad filters do not turn the result into an error; the caller learns of them only through the
    // optional last argument. The numbers in that text count from 1.
    EXPECT_EQ(0, l.client->GetPromptedFilters(report, filters, prompts, &skipped));
    ASSERT_EQ(1u, filters.size()) << "only the well-formed filter";
    // The two left out are said, each with why.
    EXPECT_NE(skipped.find(L"filter 1 of 3: not well-formed XML"), std::wstring::npos) << wideToUtf8(skipped);
    EXPECT_NE(skipped.find(L"filter 3 of 3: not well-formed XML"), std::wstring::npos) << wideToUtf8(skipped);
    EXPECT_EQ(2, filters[0].promptColumnCount);
    ASSERT_EQ(2u, prompts.size());
    // The prompts do not follow the order of the columns: Region comes first here, although Brand
    // is s_1 and Region s_4.
    EXPECT_EQ(L"\"Markets\".\"Region\"", prompts[0].formula);

    // The whole load is run as well: with the bad filters skipped it gives the same five columns
    // as the untouched report.
    Loaded r(l, L"/shared/Sales/Margins");
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(5u, r.columns.columns().size());
}

// The schema request of reports whose SQL holds a line comment, a set
// operation other than UNION, or a SET VARIABLE value that holds the word
// "select": the condition lands in the code of every branch, outside any
// comment, and the prefix is cut at the statement's own SELECT.
TEST_F(ReportTables, SchemaRequestKeepsCommentsBranchesAndPrefixWhole)
{
    struct Case {
        const char* path;
        const char* sql;
        const char* prefix;
        size_t branches; // each schema request holds the condition in each branch
    };
    const Case cases[] = {
        {"/shared/Sales/Commented",
         "SELECT s_0, s_1 FROM (\nSELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1 -- the brand\n"
         "FROM \"Sample Sales\" -- every row\n) djm ORDER BY 2",
         "", 1},
        {"/shared/Sales/Commented Where",
         "SELECT s_0, s_1 FROM (\nSELECT\n   0 s_0,\n   \"Products\".\"Brand\" s_1\nFROM \"Sample Sales\"\n"
         "WHERE \"Products\".\"Brand\" <> 'x' -- not x\nGROUP BY \"Products\".\"Brand\"\n) djm",
         "", 1},
        {"/shared/Sales/Minus",
         "SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales A\") MINUS "
         "(SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales B\")) djm",
         "", 2},
        {"/shared/Sales/Intersect",
         "SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales A\") INTERSECT "
         "(SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales B\")) djm",
         "", 2},
        // A union whose branches hold WHERE in a line comment, a block
        // comment, a literal and a quoted name, one with its own WHERE.
        {"/shared/Sales/Commented Union",
         "SELECT s_0, s_1 FROM ((SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales A\" -- WHERE x\n) UNION ALL "
         "(SELECT 0 s_0, \"Markets\".\"Region\" \"WHERE s_1\" FROM \"Sales B\" /* WHERE y */ WHERE "
         "\"Markets\".\"Region\" <> 'x WHERE y')) djm",
         "", 2},
        {"/shared/Sales/Selected",
         "SET VARIABLE PATH='/shared/Sales/Selected Customers';SELECT s_0, s_1 FROM (\nSELECT 0 s_0, "
         "\"Products\".\"Brand\" s_1 FROM \"Sample Sales\") djm",
         "SET VARIABLE PATH='/shared/Sales/Selected Customers';", 1},
    };
    fakebi::Scenario scenario = tablesScenario();
    for (const Case& c : cases) {
        // A copy of the first report, so all but the path, the SQL and the filters stays as in the
        // fixture. It is a copy and not a reference because the push_back below may move the
        // vector's elements.
        fakebi::Report report = scenario.reports[0];
        report.path = c.path;
        report.sql = c.sql;
        report.promptedFilters.clear();
        scenario.reports.push_back(report);
    }
    scenario.addReportItems();
    Live l(scenario);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Loaded r(l, utf8ToWide(c.path));
        // In the last case a cut at the first "Select" would fall inside the quoted path and leave
        // "SET VARIABLE PATH='/shared/Sales/" as the prefix.
        EXPECT_EQ(utf8ToWide(c.prefix), r.report.item.reportSqlPrefix);
        const std::vector<std::string> sent = schemaQueries(l);
        ASSERT_FALSE(sent.empty());
        // Every request is checked, so a retry has to meet the same rules as the first query.
        for (const std::string& query : sent) {
            // The condition is code: no line comment runs over it.
            size_t held = 0;
            for (size_t w = query.find("(1=2)"); w != std::string::npos; w = query.find("(1=2)", w + 1)) {
                ++held;
                const size_t lineStart = query.rfind('\n', w);
                const size_t comment = query.rfind("--", w);
                // A newline must lie between the last "--" and the condition. "-- every row\nWHERE
                // (1=2)" passes, "-- every row WHERE (1=2)" fails. The test is purely textual: a
                // "--" inside a literal on the same line would fail too.
                EXPECT_TRUE(comment == std::string::npos || (lineStart != std::string::npos && comment < lineStart))
                    << query;
                const size_t open = query.rfind("/*", w);
                // The last block comment opened before the condition must also close before it. If
                // it never closes, find gives npos, the largest size_t, which is not below w, so
                // the check fails as it should.
                EXPECT_TRUE(open == std::string::npos || query.find("*/", open) < w) << query;
            }
            // A lower bound, because a branch may hold the condition more than once, as the UNION
            // ALL test above shows.
            EXPECT_LE(c.branches, held) << query;
            // The prefix is kept in its own field and must not be sent with the schema query.
            EXPECT_EQ(std::string::npos, query.find("SET VARIABLE")) << query;
        }
    }
}
