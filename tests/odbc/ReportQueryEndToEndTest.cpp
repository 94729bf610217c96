// A client's query on a report table through pyodbc, unixODBC and the shipped
// driver against the fake BI server in reports mode: the server answers only
// the exact logical SQL written out below (anything else is a query fault),
// so a rewrite that loses or changes a clause fails the test.
#include "FakeBiDsn.h"
#include "ToolStatementRunner.h"
#include "tests/statement/SameRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

// The report: a sub-query over the subject area with a filter of its own.
const char* const kReportSql = "SELECT saw_0, saw_1 FROM (SELECT \"Products\".\"Brand\" saw_0, \"Markets\".\"Region\" "
                               "saw_1 FROM \"Sample Sales\" WHERE (\"Products\".\"Brand\" <> 'Generic')) djm ORDER BY "
                               "saw_0";

// The report loader's schema query of the report's sub-query.
const char* const kReportSchemaSql = R"(SELECT "Products"."Brand" s_0, "Markets"."Region" s_1 FROM "Sample Sales" )"
                                     R"(WHERE (1=2) AND ("Products"."Brand" <> 'Generic'))";

// The report whole, as the derived table "B" exposing its columns by name
// (the metadata condition outside it on the schema request).
#define BRANDS_REPORT                                                                                                  \
    R"(SELECT s_0 AS "Brand", s_1 AS "Region" FROM (SELECT s_0, s_1 FROM (SELECT "Products"."Brand" s_0, )"            \
    R"("Markets"."Region" s_1 FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic')) djm ORDER BY s_0) )"        \
    R"("ks_report")"

// SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM
// "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = 'North'): the
// client's filter outside the report, on the schema request and the data
// request.
const char* const kGeneralSchemaSql = R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ()" BRANDS_REPORT
                                      R"( WHERE (1=2)) "B" WHERE ("B"."Region" = 'North'))";
const char* const kGeneralDataSql = R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ()" BRANDS_REPORT
                                    R"() "B" WHERE ("B"."Region" = 'North'))";

// SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands"
// "B": the client's DISTINCT over the report's rows, in both requests.
const char* const kFilterSchemaSql =
    R"(SELECT DISTINCT "B"."Brand" AS "Brand" FROM ()" BRANDS_REPORT R"( WHERE (1=2)) "B")";
const char* const kFilterDataSql = R"(SELECT DISTINCT "B"."Brand" AS "Brand" FROM ()" BRANDS_REPORT R"() "B")";

std::string column(const std::string& name, const std::string& table, const std::string& heading)
{
    return "{\"name\": " + jsonText(name) + ", \"type\": \"varchar\", \"tableHeading\": " + jsonText(table) +
           ", \"columnHeading\": " + jsonText(heading) + "}";
}

std::string query(const std::string& sql, const std::string& columns, const std::string& rows)
{
    return "{\"match\": \"exact\", \"sql\": " + jsonText(sql) + ", \"columns\": [" + columns + "], \"rows\": " + rows +
           "}";
}

// faults: the scenario's "faults" members, if any.
std::string scenario(const std::string& faults = "")
{
    const std::string brand = column("Brand", "Products", "Brand");
    const std::string region = column("Region", "Markets", "Region");
    const std::string reportColumns =
        column("saw_0", "Products", "Brand") + ", " + column("saw_1", "Markets", "Region");
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n"
           "\"reports\": [{\"path\": \"/shared/Sales/Brands\", \"sql\": " +
           jsonText(kReportSql) + ", \"columns\": [" + reportColumns +
           "]}],\n"
           "\"queries\": [" +
           query(kReportSchemaSql, reportColumns, "[]") + ",\n" +
           query(kGeneralSchemaSql, brand + ", " + region, "[]") + ",\n" +
           query(kGeneralDataSql, brand + ", " + region, "[[\"Acme\", \"North\"], [\"Bolt\", \"North\"]]") + ",\n" +
           query(kFilterSchemaSql, brand, "[]") + ",\n" +
           query(kFilterDataSql, brand, "[[\"Acme\"], [\"Bolt\"], [\"Cube\"]]") + "],\n\"faults\": [" + faults + "]}";
}

class ReportQueryEndToEndTest : public testing::Test
{
  protected:
    explicit ReportQueryEndToEndTest(const std::string& faults = "") : dsn(dir, scenario(faults), QV_DRIVER_PATH) {}

    TempDir dir;
    FakeBiDsn dsn;

    CommandResult python(const std::string& script)
    {
        return dsn.python(
            "import pyodbc\nc = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')\ncur = c.cursor()\n" +
            script);
    }
};

TEST_F(ReportQueryEndToEndTest, PyodbcQueriesAReportWithItsWhereOutsideAndFillsAFilterList)
{
    const CommandResult r = python(R"(
cur.execute('SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = \'North\')')
print('GENERAL', [tuple(x) for x in cur.fetchall()])
cur.execute('SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B"')
print('FILTER', [tuple(x) for x in cur.fetchall()])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "GENERAL"), "[('Acme', 'North'), ('Bolt', 'North')]") << r.output;
    EXPECT_EQ(outputLine(r, "FILTER"), "[('Acme',), ('Bolt',), ('Cube',)]") << r.output;
    // The report's schema, then each client query's schema and data request;
    // no query was rejected and sent again.
    const std::vector<std::string> operations = dsn.operations();
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "executeSQLQuery"), 5);
}

// The report behind the path cannot be loaded: the user may not read it, or
// no such report exists. The query fails with that reason and its text, which
// names a catalog path and no subject area, is never sent; also when the path
// has no alias, on either route (TRIM sends a query to the parser route at
// once).
class MissingReportEndToEndTest : public ReportQueryEndToEndTest
{
  protected:
    MissingReportEndToEndTest()
        : ReportQueryEndToEndTest(R"({"operation": "generateReportSQL", "sqlContains": "/shared/Sales/Brands", )"
                                  R"("times": 0, "fault": {"code": "U9KP7Q94", "message": "Access denied"}})")
    {
    }
};

TEST_F(MissingReportEndToEndTest, PyodbcGetsTheReportDoesNotExistAndNoQueryIsSent)
{
    const CommandResult r = python(R"(
for what, sql in [
    ('UNREADABLE', 'SELECT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = \'North\')'),
    ('UNREADABLE_FILTER', 'SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B"'),
    ('UNKNOWN', 'SELECT "G"."Brand" AS "Brand" FROM "/shared/Sales/Gone"."Gone" "G"'),
    ('UNKNOWN_NO_ALIAS', 'SELECT "Brand", "Region" FROM "/shared/Sales/Gone"."Gone"'),
    ('UNKNOWN_NO_ALIAS_PARSER', 'SELECT TRIM("Brand") AS "Brand", "Region" FROM "/shared/Sales/Gone"."Gone"'),
]:
    try:
        cur.execute(sql)
        print(what, 'ran', cur.fetchall())
    except pyodbc.Error as e:
        print(what, 'Report does not exist' in str(e), 'Please enter a valid Report Path' in str(e))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* what :
         {"UNREADABLE", "UNREADABLE_FILTER", "UNKNOWN", "UNKNOWN_NO_ALIAS", "UNKNOWN_NO_ALIAS_PARSER"})
        EXPECT_EQ(outputLine(r, what), "True True") << what << "\n" << r.output;
    for (const std::string& line : dsn.server().logLines()) {
        if (line.find("\"operation\":\"executeSQLQuery\"") == std::string::npos)
            continue;
        EXPECT_EQ(line.find("/shared/Sales/"), std::string::npos) << line;
    }
}

// Queries over a report with its own order and row limit (its five regions
// of most revenue), as the tools write them, each tool's statements run in a
// process of the tool's image name so that the driver picks the tool's family
// as on the user's machine. The server answers only the report's SQL whole
// inside a derived table with the client's query around it, with the rows
// that gives: the report's five rows, the client's filter applied to them. A
// merge that moved the filter inside the limit, dropped the report's order or
// limit, or sent a catalog path as a table matches nothing and fails the
// query.
const char* const kBestSql = "SELECT \"Markets\".\"Region\" saw_0, \"Facts\".\"Revenue\" saw_1 FROM \"Sample Sales\" "
                             "ORDER BY saw_1 DESC FETCH FIRST 5 ROWS ONLY";

// The report's own rows, in its order: North 9, South 7, East 5, West 3, Ann 2.
// Its limit keeps "Oslo" (1) out, which a filter inside the limit would let in.
#define BEST_WITHOUT_NORTH R"([["South", "7"], ["East", "5"], ["West", "3"], ["Ann", "2"]])"
#define BEST_WITHOUT_ANN R"([["North", "9"], ["South", "7"], ["East", "5"], ["West", "3"]])"

struct ToolReportQuery {
    const ToolProcess* tool;
    const char* sql;
    // What the server must get after the report's derived table (a regular
    // expression up to the end of the text), and the rows it answers with.
    const char* outside;
    const char* rows;
    // The result's column names as the server gives them to the text it got
    // (an alias, else the column's name), or the part of the refusal.
    std::vector<std::string> columns;
    const char* error = nullptr;
};

// clang-format off
const ToolReportQuery kToolReportQueries[] = {
    {&kTableauTool, R"(SELECT "Best"."Region" AS "Region", "Best"."Revenue" AS "Revenue" FROM "/shared/Sales/Best"."Best" "Best" WHERE "Best"."Region" <> 'Ann')",
     R"( "Best" WHERE "Best"\."Region" <> 'Ann')", BEST_WITHOUT_ANN, {"Region", "Revenue"}},
    {&kTableauTool, R"(SELECT a."Region", b."Revenue" FROM "/shared/Sales/Best"."Best" a JOIN "/shared/Sales/Best"."Best" b ON a."Region" = b."Region")",
     R"( a JOIN \(SELECT [\s\S]*\) b ON a\."Region" = b\."Region")", R"([["North", "9"]])", {"Region", "Revenue"}},
    {&kTableauTool, R"(SELECT r."Region", o."Amount" FROM "/shared/Sales/Best"."Best" r JOIN "Sample Sales"."Orders" o ON r."Region" = o."Region")",
     "", "", {}, "subject-area table"},
    // MS Query's unquoted names and parenthesised filter.
    {&kMsQueryTool, R"(SELECT Best.Region, Best.Revenue FROM "/shared/Sales/Best".Best Best WHERE (Best.Region<>'North'))",
     R"( Best WHERE \(Best\.Region<>'North'\))", BEST_WITHOUT_NORTH, {"Region", "Revenue"}},
    // DBeaver's short correlation names, its order and row limit.
    {&kDbeaverTool, R"(SELECT b."Region", b."Revenue" FROM "/shared/Sales/Best"."Best" b WHERE b."Region" <> 'North' ORDER BY b."Region" LIMIT 200)",
     R"( b WHERE b\."Region" <> 'North' ORDER BY b\."Region"\s*)", BEST_WITHOUT_NORTH, {"Region", "Revenue"}},
    // Qlik's unqualified names without a correlation name.
    {&kQlikTool, R"(SELECT "Region", "Revenue" FROM "/shared/Sales/Best"."Best" WHERE "Revenue" <> '9')",
     R"( "Best" WHERE "Revenue" <> '9')", BEST_WITHOUT_NORTH, {"Region", "Revenue"}},
    // Power BI's "_" in lower-case keywords.
    {&kPowerBiTool, R"(select "_"."Region", "_"."Revenue" from "/shared/Sales/Best"."Best" "_" where "_"."Region" <> 'Ann')",
     R"( "_" where "_"\."Region" <> 'Ann')", BEST_WITHOUT_ANN, {"Region", "Revenue"}},
};
// clang-format on

std::string regexQuery(const std::string& pattern, const std::string& columns, const std::string& rows)
{
    return "{\"match\": \"regex\", \"sql\": " + jsonText(pattern) + ", \"columns\": [" + columns +
           "], \"rows\": " + rows + "}";
}

std::string toolScenario()
{
    const std::string region = column("Region", "Markets", "Region");
    const std::string revenue = column("Revenue", "Facts", "Revenue");
    const std::string reportColumns = column("saw_0", "Markets", "Region") + ", " + column("saw_1", "Facts", "Revenue");
    // The report inside, whole: its order and its row limit. The client's
    // part after it in any white space (a route may lay the text out on
    // lines).
    const std::string report =
        R"(ORDER BY s_1 DESC FETCH FIRST 5 ROWS ONLY\) "ks_report"(\s+WHERE\s*\(\s*1\s*=\s*2\s*\))?\))";
    std::string queries;
    for (const ToolReportQuery& q : kToolReportQueries) {
        if (q.error)
            continue;
        std::string columns;
        for (size_t i = 0; i < q.columns.size(); ++i)
            columns += std::string(i ? ", " : "") + (i ? revenue : region);
        std::string outside;
        for (const char* c = q.outside; *c; ++c)
            outside += *c == ' ' ? std::string("\\s+") : std::string(1, *c);
        queries += regexQuery(report + outside + "\\s*$", columns, q.rows) + ",\n";
    }
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n"
           "\"reports\": [{\"path\": \"/shared/Sales/Best\", \"sql\": " +
           jsonText(kBestSql) + ", \"columns\": [" + reportColumns + "]}],\n\"queries\": [" + queries +
           regexQuery("^SELECT \"Markets\"\\.\"Region\" s_0", reportColumns, "[]") + "]}";
}

// The names a server gives the columns of a text's outermost select list:
// each item's alias, else the last part of its column's name.
std::vector<std::string> serverColumnNames(const std::string& sql)
{
    auto upper = [](std::string w) {
        for (char& c : w)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return w;
    };
    const std::string up = upper(sql);
    std::vector<std::string> items;
    size_t start = up.find("SELECT ");
    if (start == std::string::npos)
        return {};
    start += 7;
    int depth = 0;
    for (size_t i = start; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '"' || c == '\'') {
            const size_t close = sql.find(c, i + 1);
            i = close == std::string::npos ? sql.size() : close;
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        const bool from = depth == 0 && up.compare(i, 6, " FROM ") == 0;
        if (depth == 0 && (c == ',' || from)) {
            items.push_back(sql.substr(start, i - start));
            start = i + 1;
            if (from)
                break;
        }
    }
    std::vector<std::string> names;
    for (std::string item : items) {
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
            item.pop_back();
        const size_t as = upper(item).rfind(" AS ");
        std::string name = as == std::string::npos ? item : item.substr(as + 4);
        const size_t dot = name.rfind('.');
        if (as == std::string::npos && dot != std::string::npos)
            name = name.substr(dot + 1);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
            name.erase(0, 1);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        names.push_back(name);
    }
    return names;
}

// The statements run in one process of the tool's image name (the one
// pyodbc runner); one line each, in the statements' order: ROWS and the rows
// as JSON, or ERROR and the message.
std::vector<std::string> runStatementsAs(const TempDir& dir, FakeBiDsn& dsn, const ToolProcess& tool,
                                         const std::vector<std::string>& statements)
{
    const std::vector<StatementRun> runs =
        runToolStatementsIn(dir, dsn, tool, statements, true, 120, "DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes");
    std::vector<std::string> lines;
    for (const StatementRun& run : runs) {
        if (!run.error.empty()) {
            lines.push_back("ERROR " + jsonText(run.error));
            continue;
        }
        std::string rows;
        for (const auto& row : run.rows) {
            std::string cells;
            for (const auto& cell : row)
                cells += (cells.empty() ? "" : ", ") + (cell ? jsonText(*cell) : std::string("null"));
            rows += (rows.empty() ? "[" : ", [") + cells + "]";
        }
        lines.push_back("ROWS [" + rows + "]");
    }
    return lines;
}

// What the server received since `from`, squeezed: every statement into
// `all`, and the ones that read a report's rows (not its schema probe) returned.
std::vector<std::string> reportRowReads(const FakeBiDsn& dsn, size_t from, std::vector<std::string>& all)
{
    std::vector<std::string> reads;
    const std::vector<std::string> sent = dsn.sentSql();
    for (size_t i = from; i < sent.size(); ++i) {
        all.push_back(squeezedSql(sent[i]));
        const std::string& squeezed = all.back();
        if (squeezed.find("ks_report") != std::string::npos && squeezed.find("(1=2)") == std::string::npos &&
            squeezed.find("( 1 = 2 )") == std::string::npos)
            reads.push_back(squeezed);
    }
    return reads;
}

class ToolReportQueryEndToEndTest : public testing::Test
{
  protected:
    ToolReportQueryEndToEndTest() : dsn(dir, toolScenario(), QV_DRIVER_PATH) {}

    std::vector<std::string> runAs(const ToolProcess& tool, const std::vector<const ToolReportQuery*>& statements)
    {
        std::vector<std::string> sqls;
        for (const ToolReportQuery* q : statements)
            sqls.push_back(q->sql);
        return runStatementsAs(dir, dsn, tool, sqls);
    }

    TempDir dir;
    FakeBiDsn dsn;
};

// The rows each tool gets are the report's own rows with its filter applied
// after the report's limit, under the names the client gave them.
TEST_F(ToolReportQueryEndToEndTest, EveryToolReadsTheReportsOwnRowsWhereverItNamesIt)
{
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kDbeaverTool, &kQlikTool, &kPowerBiTool}) {
        std::vector<const ToolReportQuery*> statements;
        for (const ToolReportQuery& q : kToolReportQueries)
            if (q.tool == tool)
                statements.push_back(&q);
        const size_t sentBefore = dsn.sentSql().size();
        const std::vector<std::string> lines = runAs(*tool, statements);
        std::vector<std::string> squeezedSent;
        const std::vector<std::string> rowReads = reportRowReads(dsn, sentBefore, squeezedSent);
        std::string sentList;
        for (const std::string& squeezed : squeezedSent)
            sentList += "\n  sent: " + squeezed;
        size_t read = 0;
        for (size_t i = 0; i < statements.size() && i < lines.size(); ++i) {
            const ToolReportQuery& q = *statements[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + q.sql);
            if (q.error) {
                EXPECT_EQ(lines[i].rfind("ERROR ", 0), 0u) << lines[i];
                EXPECT_NE(lines[i].find(q.error), std::string::npos) << lines[i];
                continue;
            }
            EXPECT_EQ(lines[i], std::string("ROWS ") + q.rows) << sentList;
            ASSERT_LT(read, rowReads.size()) << sentList;
            EXPECT_EQ(serverColumnNames(rowReads[read++]), q.columns) << sentList;
        }
        // One read of the rows per statement: none was refused and sent
        // again in another form.
        EXPECT_EQ(read, rowReads.size()) << sentList;
        // No catalog path ever reached the server as a table.
        for (const std::string& squeezed : squeezedSent)
            EXPECT_EQ(squeezed.find("/shared/"), std::string::npos) << squeezed;
    }
}

// Reports whose SQL holds what a text rewrite must read as SQL: a literal
// that looks like a result column's name, a ";" at its end, a line comment
// at its end, and SET VARIABLE prefixes. Each statement runs under the
// tools' process names; what the server got is checked as text, and the
// server answers any row read with two rows (a row cap of 1 would show).
const char* const kLowSql = "SELECT \"Markets\".\"Region\" saw_0 FROM \"Sample Sales\" WHERE \"Markets\".\"Region\" <> "
                            "'Seesaw_1' AND \"Markets\".\"Region\" <> 'East';";
const char* const kEurSql =
    "SET VARIABLE PREFERRED_CURRENCY='EUR';SELECT \"Markets\".\"Region\" saw_0 FROM \"Sample Sales\" -- regions";
const char* const kUsdSql =
    "SET VARIABLE PREFERRED_CURRENCY='USD';SELECT \"Markets\".\"Region\" saw_0 FROM \"Sample Sales\"";

std::string textScenario()
{
    const std::string reportColumns = column("saw_0", "Markets", "Region");
    const std::string region = column("Region", "Markets", "Region");
    std::string reports;
    for (const auto& [path, sql] : {std::pair<const char*, const char*>{"/shared/Sales/Low", kLowSql},
                                    {"/shared/Sales/Eur", kEurSql},
                                    {"/shared/Sales/Usd", kUsdSql}})
        reports += std::string(reports.empty() ? "" : ",\n") + "{\"path\": " + jsonText(path) +
                   ", \"sql\": " + jsonText(sql) + ", \"columns\": [" + reportColumns + "]}";
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n\"reports\": [" + reports +
           "],\n\"queries\": [" + regexQuery("ks_report", region, R"([["North"], ["South"]])") + ",\n" +
           regexQuery("^(SET VARIABLE [^;]*;)?\\s*SELECT \"Markets\"\\.\"Region\" s_0", reportColumns, "[]") + "]}";
}

struct TextCase {
    const char* sql;
    const char* rows;                   // ROWS and the rows, or ERROR and a part of the message
    std::vector<const char*> sentHolds; // parts of the row read the server got (squeezed)
    std::vector<const char*> sentLacks;
};

// clang-format off
const TextCase kTextCases[] = {
    {R"(SELECT l."Region" FROM "/shared/Sales/Low"."Low" l WHERE l."Region" <> 'West')",
     R"(ROWS [["North"], ["South"]])", {"<> 'Seesaw_1' AND", "'East') \"ks_report\") l WHERE l.\"Region\" <> 'West'"}, {"Sees_1", ";"}},
    {R"(SELECT e."Region" FROM "/shared/Sales/Eur"."Eur" e WHERE e."Region" <> 'West')",
     R"(ROWS [["North"], ["South"]])", {"SET VARIABLE PREFERRED_CURRENCY='EUR';SELECT", "\"ks_report\") e WHERE e.\"Region\" <> 'West'"},
     {"-- regions"}},
    {R"(SELECT e."Region" FROM "/shared/Sales/Eur"."Eur" e JOIN "/shared/Sales/Usd"."Usd" u ON e."Region" = u."Region")",
     "ERROR", {}, {}},
    {R"(SELECT "Region" FROM "/shared/Sales/Low"."Low" UNION ALL SELECT TOP 1 "Region" FROM "/shared/Sales/Low"."Low")",
     R"(ROWS [["North"], ["South"]])", {"UNION ALL (select", "FETCH FIRST 1 ROWS ONLY)"}, {}},
    // A sub-query's LIMIT over the report stays with its block; only the
    // outermost limit caps the rows.
    {R"(SELECT d."Region" FROM (SELECT l."Region" FROM "/shared/Sales/Low"."Low" l LIMIT 1) d)",
     R"(ROWS [["North"], ["South"]])", {"FETCH FIRST 1 ROWS ONLY) d"}, {"LIMIT"}},
    {R"(SELECT d."Region" FROM (SELECT l."Region" FROM "/shared/Sales/Low"."Low" l LIMIT 5) d LIMIT 1)",
     R"(ROWS [["North"]])", {"FETCH FIRST 5 ROWS ONLY) d"}, {"LIMIT"}},
    {R"(SELECT l."Region" FROM "/shared/Sales/Low"."Low" l WHERE l."Region" IN (SELECT k."Region" FROM "/shared/Sales/Low"."Low" k LIMIT 1))",
     R"(ROWS [["North"], ["South"]])", {"FETCH FIRST 1 ROWS ONLY)"}, {"LIMIT"}},
    {R"(SELECT "Region" FROM "/shared/Sales/Low"."Low" UNION ALL (SELECT "Region" FROM "/shared/Sales/Low"."Low" LIMIT 1))",
     R"(ROWS [["North"], ["South"]])", {"FETCH FIRST 1 ROWS ONLY)"}, {"LIMIT"}},
};
// clang-format on

class ReportTextEndToEndTest : public testing::Test
{
  protected:
    ReportTextEndToEndTest() : dsn(dir, textScenario(), QV_DRIVER_PATH) {}

    TempDir dir;
    FakeBiDsn dsn;
};

TEST_F(ReportTextEndToEndTest, ReportSqlGoesInAsTheServerReadsItUnderEveryTool)
{
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kDbeaverTool}) {
        std::vector<std::string> sqls;
        for (const TextCase& c : kTextCases)
            sqls.push_back(c.sql);
        const size_t sentBefore = dsn.sentSql().size();
        const std::vector<std::string> lines = runStatementsAs(dir, dsn, *tool, sqls);
        ASSERT_EQ(lines.size(), std::size(kTextCases));
        std::vector<std::string> squeezedSent;
        const std::vector<std::string> reads = reportRowReads(dsn, sentBefore, squeezedSent);
        std::string sentList;
        for (const std::string& squeezed : squeezedSent) {
            sentList += "\n  sent: " + squeezed;
            // Two settings are never stacked in front of one query.
            EXPECT_EQ(squeezed.find("PREFERRED_CURRENCY='USD';SET"), std::string::npos) << squeezed;
            EXPECT_EQ(squeezed.find("PREFERRED_CURRENCY='EUR';SET"), std::string::npos) << squeezed;
            EXPECT_EQ(squeezed.find("/shared/"), std::string::npos) << squeezed;
        }
        size_t read = 0;
        for (size_t i = 0; i < std::size(kTextCases); ++i) {
            const TextCase& c = kTextCases[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + c.sql);
            if (std::string(c.rows) == "ERROR") {
                EXPECT_EQ(lines[i].rfind("ERROR ", 0), 0u) << lines[i];
                EXPECT_NE(lines[i].find("SET VARIABLE"), std::string::npos) << lines[i];
                continue;
            }
            EXPECT_EQ(lines[i], c.rows) << sentList;
            ASSERT_LT(read, reads.size()) << sentList;
            const std::string& got = reads[read++];
            for (const char* part : c.sentHolds)
                EXPECT_NE(got.find(part), std::string::npos) << "lacks " << part << "\n" << got;
            for (const char* part : c.sentLacks)
                EXPECT_EQ(got.find(part), std::string::npos) << "holds " << part << "\n" << got;
        }
        EXPECT_EQ(read, reads.size()) << sentList;
    }
}

// A report whose filter holds literals that read as SQL ('x WHERE y', a
// catalog path, saw_1, a line comment's mark), read by the statements a user
// writes around it: its filter literal and the client's own, the report
// inside an IN sub-query, a comma-joined derived table and a WITH body. The
// server answers any read of the report's rows with two rows; what it got is
// checked as text: every literal as written, the report's SQL whole, no
// catalog path as a table.
const char* const kWordsSql = "SELECT \"Markets\".\"Region\" saw_0 FROM \"Sample Sales\" WHERE \"Markets\".\"Region\" "
                              "<> 'x WHERE y' AND \"Markets\".\"Region\" <> 'FROM \"/shared/a\"' AND "
                              "\"Markets\".\"Region\" <> 'saw_1' AND \"Markets\".\"Region\" <> '--'";

std::string wordsScenario()
{
    const std::string reportColumns = column("saw_0", "Markets", "Region");
    const std::string region = column("Region", "Markets", "Region");
    return "{\"users\": [{\"name\": \"alice\", \"password\": \"s3cret\"}],\n\"reports\": [{\"path\": "
           "\"/shared/Sales/Words\", \"sql\": " +
           jsonText(kWordsSql) + ", \"columns\": [" + reportColumns + "]}],\n\"queries\": [" +
           regexQuery("ks_report", region, R"([["North"], ["South"]])") + ",\n" +
           regexQuery("^SELECT \"Markets\"\\.\"Region\" s_0", reportColumns, "[]") + "]}";
}

// The report's filter condition as the server must get it, squeezed (the
// schema request puts the metadata condition in front of it).
const char* const kWordsFilter = "\"Markets\".\"Region\" <> 'x WHERE y' AND \"Markets\".\"Region\" <> 'FROM "
                                 "\"/shared/a\"' AND \"Markets\".\"Region\" <> 'saw_1' AND \"Markets\".\"Region\" <> "
                                 "'--'";
// The client's literal naming the report's path, which is a value.
const char* const kWordsLiteral = "'x FROM \"/shared/Sales/Words\".\"Words\" WHERE y'";

// clang-format off
const TextCase kWordsCases[] = {
    // The client's filter literal holding a keyword and a catalog path.
    {R"(SELECT w."Region" FROM "/shared/Sales/Words"."Words" w WHERE w."Region" <> 'x FROM "/shared/Sales/Words"."Words" WHERE y')",
     R"(ROWS [["North"], ["South"]])", {kWordsFilter, "\"ks_report\") w WHERE w.\"Region\" <> 'x FROM \"/shared/Sales/Words\".\"Words\" WHERE y'"}, {}},
    // The report inside an IN sub-query of another read of it.
    {R"(SELECT w."Region" FROM "/shared/Sales/Words"."Words" w WHERE w."Region" IN (SELECT k."Region" FROM "/shared/Sales/Words"."Words" k WHERE k."Region" <> '--'))",
     R"(ROWS [["North"], ["South"]])", {kWordsFilter, "\"ks_report\") k WHERE k.\"Region\" <> '--')"}, {}},
    // Comma-joined derived tables, each reading the report.
    {R"(SELECT d."Region" FROM (SELECT k."Region" FROM "/shared/Sales/Words"."Words" k) d, (SELECT j."Region" AS "Other" FROM "/shared/Sales/Words"."Words" j WHERE j."Region" <> 'saw_1') e WHERE d."Region" = e."Other")",
     R"(ROWS [["North"], ["South"]])", {kWordsFilter, "\"ks_report\") j WHERE j.\"Region\" <> 'saw_1') e WHERE d.\"Region\" = e.\"Other\""}, {}},
    // A WITH body.
    {R"(WITH r AS (SELECT k."Region" FROM "/shared/Sales/Words"."Words" k WHERE k."Region" <> 'x WHERE y') SELECT r."Region" FROM r)",
     R"(ROWS [["North"], ["South"]])", {kWordsFilter, "\"ks_report\") k WHERE k.\"Region\" <> 'x WHERE y') SELECT r.\"Region\" AS \"Region\" FROM r"}, {}},
};
// clang-format on

class ReportWordsEndToEndTest : public testing::Test
{
  protected:
    ReportWordsEndToEndTest() : dsn(dir, wordsScenario(), QV_DRIVER_PATH) {}

    TempDir dir;
    FakeBiDsn dsn;
};

TEST_F(ReportWordsEndToEndTest, LiteralsHoldingSqlWordsReachTheServerUnchangedWhereverTheReportStands)
{
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kDbeaverTool}) {
        std::vector<std::string> sqls;
        for (const TextCase& c : kWordsCases)
            sqls.push_back(c.sql);
        const size_t sentBefore = dsn.sentSql().size();
        const std::vector<std::string> lines = runStatementsAs(dir, dsn, *tool, sqls);
        ASSERT_EQ(lines.size(), std::size(kWordsCases));
        std::vector<std::string> squeezedSent;
        const std::vector<std::string> reads = reportRowReads(dsn, sentBefore, squeezedSent);
        std::string sentList;
        for (const std::string& squeezed : squeezedSent) {
            sentList += "\n  sent: " + squeezed;
            // The report's filter whole in every request that holds the
            // report (its schema request included); no path as a table.
            if (squeezed.find("Sample Sales") != std::string::npos) {
                EXPECT_NE(squeezed.find(kWordsFilter), std::string::npos) << squeezed;
            }
            std::string code = squeezed;
            for (size_t at = code.find(kWordsLiteral); at != std::string::npos; at = code.find(kWordsLiteral))
                code.erase(at, std::strlen(kWordsLiteral));
            EXPECT_EQ(code.find("\"/shared/Sales"), std::string::npos) << squeezed;
        }
        size_t read = 0;
        for (size_t i = 0; i < std::size(kWordsCases); ++i) {
            const TextCase& c = kWordsCases[i];
            SCOPED_TRACE(std::string(tool->name) + ": " + c.sql);
            EXPECT_EQ(lines[i], c.rows) << sentList;
            ASSERT_LT(read, reads.size()) << sentList;
            const std::string& got = reads[read++];
            for (const char* part : c.sentHolds)
                EXPECT_NE(got.find(part), std::string::npos) << "lacks " << part << "\n" << got;
        }
        EXPECT_EQ(read, reads.size()) << sentList;
    }
}

} // namespace

namespace
{
// A report table written in brackets with its alias inside them reads the
// report as written without them, whether the catalog shows the folder in
// the table's name or not.
TEST_F(ReportQueryEndToEndTest, ABracketedReportTableReadsOnBothFolderSettings)
{
    for (const char* showFolder : {"0", "1"}) {
        SCOPED_TRACE(std::string("ShowFolderInTableName=") + showFolder);
        writeDriverSettings(dir, std::string("ShowFolderInTableName=") + showFolder + "\n");
        const CommandResult r = python(R"(
try:
    cur.execute('SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ("/shared/Sales/Brands"."Brands" "B") WHERE ("B"."Region" = \'North\')')
    print('GENERAL', [tuple(x) for x in cur.fetchall()])
except pyodbc.Error as e:
    print('GENERAL', e)
)");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(outputLine(r, "GENERAL"), "[('Acme', 'North'), ('Bolt', 'North')]") << r.output;
    }
}
} // namespace

namespace
{

// ---- the report tables judged by the rows they give ----

// A report whose FROM line ends in a comment, its filter on the next line.
const char* const kCommentSql = "SELECT \"Products\".\"Brand\" saw_0 FROM \"Sample Sales\" -- keep brand Acme "
                                "only\nWHERE \"Products\".\"Brand\" = 'Acme'";

// The sample behind the reports above: each fact a region's revenue from a
// brand; the model joins a fact to its market and its product. The reports'
// SQL is evaluated over it as the server runs it, and so is what the driver
// sends; the client's statement reads each report as a table of its rows.
std::string reportRowsScenario()
{
    auto columnOf = [](const std::string& name, const std::string& table, const std::string& heading,
                       const std::string& type) {
        return "{\"name\": " + jsonText(name) + ", \"type\": " + jsonText(type) +
               ", \"tableHeading\": " + jsonText(table) + ", \"columnHeading\": " + jsonText(heading) + "}";
    };
    const std::string region = columnOf("saw_0", "Markets", "Region", "varchar");
    const std::string brand = columnOf("saw_0", "Products", "Brand", "varchar");
    const std::string brandsColumns = brand + ", " + columnOf("saw_1", "Markets", "Region", "varchar");
    const std::string bestColumns = region + ", " + columnOf("saw_1", "Facts", "Revenue", "integer");
    std::string reports;
    for (const auto& [path, sql, columns] :
         {std::tuple<const char*, const char*, std::string>{"/shared/Sales/Brands", kReportSql, brandsColumns},
          {"/shared/Sales/Best", kBestSql, bestColumns},
          {"/shared/Sales/Low", kLowSql, region},
          {"/shared/Sales/Eur", kEurSql, region},
          {"/shared/Sales/Usd", kUsdSql, region},
          {"/shared/Sales/Words", kWordsSql, region},
          {"/shared/Sales/Cmt", kCommentSql, brand}})
        reports += std::string(reports.empty() ? "" : ",\n") + "{\"path\": " + jsonText(path) +
                   ", \"sql\": " + jsonText(sql) + ", \"columns\": [" + columns + "]}";
    return R"json({"users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [{"name": "Sample Sales", "tables": [
      {"name": "Markets", "columns": [{"name": "Region", "type": "varchar"}],
       "rows": [["North"], ["South"], ["East"], ["West"], ["Ann"], ["Oslo"], ["Seesaw_1"]]},
      {"name": "Products", "columns": [{"name": "Brand", "type": "varchar"}],
       "rows": [["Acme"], ["Bolt"], ["Cube"], ["Generic"]]},
      {"name": "Facts", "columns": [{"name": "Region", "type": "varchar"}, {"name": "Brand", "type": "varchar"},
                                    {"name": "Revenue", "type": "integer"}],
       "rows": [["North", "Acme", 9], ["South", "Bolt", 7], ["East", "Acme", 5], ["West", "Cube", 3],
                ["Ann", "Bolt", 2], ["Oslo", "Generic", 1], ["Seesaw_1", "Cube", 4], ["North", "Generic", 6]]}],
    "joins": [{"left": "Facts", "leftColumn": "Region", "right": "Markets", "rightColumn": "Region"},
              {"left": "Facts", "leftColumn": "Brand", "right": "Products", "rightColumn": "Brand"}]}]},
  "reports": [)json" +
           reports + R"json(],
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";
}

TEST(ReportRowsEndToEnd, EveryToolGetsTheRowsItsReportStatementsMean)
{
    const std::string scenarioJson = reportRowsScenario();
    for (const ToolProcess* tool : {&kTableauTool, &kMsQueryTool, &kDbeaverTool, &kQlikTool, &kPowerBiTool}) {
        const bool generic = tool != &kQlikTool && tool != &kPowerBiTool;
        std::vector<std::string> statements;
        for (const ToolReportQuery& q : kToolReportQueries)
            if (q.tool == tool)
                statements.push_back(q.sql);
        if (generic) {
            statements.push_back(
                R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM "/shared/Sales/Brands"."Brands" "B" WHERE ("B"."Region" = 'North'))");
            statements.push_back(R"(SELECT DISTINCT "B"."Brand" AS "Brand" FROM "/shared/Sales/Brands"."Brands" "B")");
            for (const TextCase& c : kTextCases)
                statements.push_back(c.sql);
            for (const TextCase& c : kWordsCases)
                statements.push_back(c.sql);
        }
        statements.push_back(R"(SELECT "c"."Brand" FROM "/shared/Sales/Cmt"."Cmt" "c")");
        samerows::expectSameRows(*tool, statements, generic, {}, scenarioJson, "", "ShowReports=Yes\n");
    }
}

// The report statements over a model whose Revenue is a measure the server
// sums where a request names it bare (the reports' own SQL included),
// attribute-only requests answered distinct.
TEST(ReportRowsEndToEnd, EveryToolGetsTheRowsOfMeasuresAsTheServerAggregatesThem)
{
    const std::string scenarioJson = samerows::withServerSemantics(reportRowsScenario(), {{"Revenue", "sum"}});
    for (const ToolProcess* tool : {&kTableauTool, &kQlikTool, &kPowerBiTool}) {
        const bool generic = tool == &kTableauTool;
        std::vector<std::string> statements;
        for (const ToolReportQuery& q : kToolReportQueries)
            if (q.tool == tool)
                statements.push_back(q.sql);
        statements.push_back(R"(SELECT "c"."Brand" FROM "/shared/Sales/Cmt"."Cmt" "c")");
        samerows::expectSameRows(*tool, statements, generic, {}, scenarioJson, "", "ShowReports=Yes\n");
    }
}

// A report table in brackets, its alias inside them, whether the catalog
// shows the folder in the table's name or not.
TEST(ReportRowsEndToEnd, ABracketedReportTableGivesItsRowsOnBothFolderSettings)
{
    const std::vector<std::string> statements = {
        R"(SELECT "B"."Brand" AS "Brand", "B"."Region" AS "Region" FROM ("/shared/Sales/Brands"."Brands" "B") WHERE ("B"."Region" = 'North'))",
        R"(SELECT "c"."Brand" FROM ("/shared/Sales/Cmt"."Cmt" "c"))",
    };
    for (const char* showFolder : {"0", "1"}) {
        SCOPED_TRACE(std::string("ShowFolderInTableName=") + showFolder);
        samerows::expectSameRows(kTableauTool, statements, true, {}, reportRowsScenario(),
                                 std::string("ShowFolderInTableName=") + showFolder + "\n", "ShowReports=Yes\n");
    }
}

// Reports whose SQL leads with the request's own "0 saw_0" column: the
// regions of French cities, and the revenue of each brand (an aggregate).
const char* const kRegionsSql =
    "SELECT saw_0, saw_1, saw_2 FROM (SELECT 0 saw_0, \"Markets\".\"Region\" saw_1, "
    "\"Markets\".\"City\" saw_2 FROM \"Sales A\" WHERE (\"Markets\".\"Country\" = 'FR')) djm "
    "ORDER BY 2";
const char* const kMarginsSql = "SELECT saw_0, saw_1, saw_2 FROM (SELECT 0 saw_0, \"Products\".\"Brand\" saw_1, "
                                "SUM(\"Base Facts\".\"Revenue\") saw_2 FROM \"Sample Sales\" GROUP BY "
                                "\"Products\".\"Brand\") djm ORDER BY 2";

// A report of two subject areas' regions, bracketed branches of a UNION ALL.
const char* const kBothSql = "SELECT saw_0, saw_1 FROM ((SELECT 0 saw_0, \"Markets\".\"Region\" saw_1 FROM \"Sales A\" "
                             "WHERE \"Markets\".\"City\" = 'Lyon') UNION ALL (SELECT 0 saw_0, \"Markets\".\"Region\" "
                             "saw_1 FROM \"Sales B\")) djm ORDER BY 2";

std::string powerBiReportScenario()
{
    auto columnOf = [](const std::string& formula, const std::string& heading, const std::string& type) {
        return "{\"name\": " + jsonText(formula) + ", \"type\": " + jsonText(type) +
               ", \"columnHeading\": " + jsonText(heading) + "}";
    };
    return R"json({"users": [{"name": "alice", "password": "pw"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales A", "tables": [
      {"name": "Markets", "columns": [{"name": "Region", "type": "varchar"}, {"name": "City", "type": "varchar"},
                                      {"name": "Country", "type": "varchar"}],
       "rows": [["North", "Lyon", "FR"], ["South", "Nice", "FR"], ["North", "Caen", "FR"], ["Oslo", "Oslo", "NO"],
                ["South", "Pau", "FR"], ["West", "Brest", "FR"]]}]},
    {"name": "Sales B", "tables": [
      {"name": "Markets", "columns": [{"name": "Region", "type": "varchar"}],
       "rows": [["North"], ["East"], ["East"]]}]},
    {"name": "Sample Sales", "tables": [
      {"name": "Products", "columns": [{"name": "Brand", "type": "varchar"}],
       "rows": [["Acme"], ["Bolt"], ["Cube"]]},
      {"name": "Base Facts", "columns": [{"name": "Brand", "type": "varchar"}, {"name": "Revenue", "type": "double"}],
       "rows": [["Acme", 1000.5], ["Acme", 250], ["Bolt", 900], ["Cube", 1500], ["Bolt", 50.25]]}],
     "joins": [{"left": "Base Facts", "leftColumn": "Brand", "right": "Products", "rightColumn": "Brand"}]}]},
  "reports": [{"path": "/shared/Sales/Regions", "sql": )json" +
           jsonText(kRegionsSql) + ", \"columns\": [" + columnOf("\"Markets\".\"Region\"", "Region", "varchar") + ", " +
           columnOf("\"Markets\".\"City\"", "City", "varchar") +
           "]},\n{\"path\": \"/shared/Sales/Margins\", \"sql\": " + jsonText(kMarginsSql) + ", \"columns\": [" +
           columnOf("\"Products\".\"Brand\"", "Brand", "varchar") + ", " +
           columnOf("\"Base Facts\".\"Revenue\"", "Revenue", "numeric") +
           "]},\n{\"path\": \"/shared/Sales/Both\", \"sql\": " + jsonText(kBothSql) + ", \"columns\": [" +
           columnOf("\"Markets\".\"Region\"", "Region", "varchar") + R"json(]}],
  "queries": [{"match": "regex", "sql": "[\\s\\S]", "evaluate": true}]
})json";
}

// Power BI's and Qlik's statements over reports: navigator previews, filter
// lists, TOP by an order, folded row counts, nested wrappers, and the
// generic client's queries on an aggregate report and on a UNION report.
TEST(ReportRowsEndToEnd, PowerBiAndQlikGetTheRowsOfTheirReportStatements)
{
    const std::vector<std::string> statements = {
        R"(select "Region", "City" from "/shared/Sales/Regions"."Regions" where "City" = 'Lyon')",
        R"(select "Region" from "/shared/Sales/Regions"."Regions")",
        R"(select "Brand", "Revenue" from "/shared/Sales/Margins"."Margins" where "Revenue" > 1000)",
        R"(select top 2 "Region", "City" from "/shared/Sales/Regions"."Regions" order by "City" desc)",
        R"(select "OTBL"."City" from (select "ITBL"."Region", "ITBL"."City" from (select "Region", "City" from "/shared/Sales/Regions"."Regions") "ITBL") "OTBL")",
        R"(select "$Table"."Region" as "Region", "$Table"."City" as "City" from "/shared/Sales/Regions"."Regions" "$Table")",
        R"(select distinct "_"."Region" from "/shared/Sales/Regions"."Regions" "_")",
        R"(select "rows"."Region" as "Region", count("rows"."City") as "a0" from (select "_"."Region" as "Region", "_"."City" as "City" from "/shared/Sales/Regions"."Regions" "_") "rows" group by "rows"."Region")",
        R"(select "_"."City", "_"."Region" || '!' as "Loud" from (select "Region", "City" from "/shared/Sales/Regions"."Regions" "$Table") "_" where "_"."Region" <> 'Oslo')",
        // The outer level names what its wrapper shows: an alias, bare or
        // qualified, one that is another column's name, through a tower.
        R"(select "C1", "C2" from (select "_"."Region" as "C1", "_"."City" as "C2" from "/shared/Sales/Regions"."Regions" "_") "_" where "C2" <> 'Lyon')",
        R"(select "_"."C1" from (select "_"."City" as "C1" from "/shared/Sales/Regions"."Regions" "_") "_" where "_"."C1" <> 'Lyon')",
        R"(select "Region", count(1) as "N" from (select "_"."City" as "Region" from "/shared/Sales/Regions"."Regions" "_") "ITBL" where "Region" <> 'Lyon' group by "Region")",
        R"(select "C1" from (select "C1" from (select "City" as "C1" from "/shared/Sales/Regions"."Regions") "_") "ITBL" where "C1" <> 'Lyon')",
    };
    const std::string scenarioJson = powerBiReportScenario();
    for (const ToolProcess* tool : {&kPowerBiTool, &kQlikTool})
        samerows::expectSameRows(*tool, statements, false, {}, scenarioJson, "", "ShowReports=Yes\n");
    samerows::expectSameRows(
        kTableauTool,
        {R"(SELECT "T1"."Brand" AS "Brand", "T1"."Revenue" AS "Revenue" FROM "/shared/Sales/Margins"."Margins" "T1" WHERE ("T1"."Revenue" > 1000))",
         R"(SELECT DISTINCT "T1"."Brand" AS "Brand" FROM "/shared/Sales/Margins"."Margins" "T1")",
         R"(SELECT "T1"."Region", COUNT(*) AS "N" FROM "/shared/Sales/Regions"."Regions" "T1" GROUP BY "T1"."Region")",
         R"(SELECT DISTINCT "T1"."Region" AS "Region" FROM "/shared/Sales/Both"."Both" "T1")",
         R"(SELECT "T1"."Region" AS "Region" FROM "/shared/Sales/Both"."Both" "T1" WHERE "T1"."Region" <> 'West')"},
        true, {}, scenarioJson, "", "ShowReports=Yes\n");
}

} // namespace
