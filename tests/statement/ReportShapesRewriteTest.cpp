// Queries over report tables as the tools write them, through both rewriting
// routes of every client family with the family's own report rewrite, under
// the rewrite check (RewriteInvariants.h): a UNION report takes the client's
// DISTINCT, grouping, aggregates, filter, order and row limit as a whole;
// Power BI's "$Table", "_" and "rows" correlation names, Qlik's own column
// aliases and Tableau's Custom SQL keep naming what they name. Nothing of the
// statement's meaning may be lost, or the statement is refused with its
// reason.
#include "ReportRecords.h"
#include "RewriteInvariants.h"
#include "core/TextHelpers.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/ReportQueryRewriter.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/SubjectAreaNormaliser.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIParserRewriter.h"
#include "statement/tools/PowerBIRegexRewriter.h"
#include "tests/odbc/SqlText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace
{

// The subject area the reports read.
const rewritecheck::Catalog kCatalog = {
    {L"Sales A", {{L"Markets", {L"Region", L"City", L"Country"}}, {L"Facts", {L"Revenue"}}}},
};

// A UNION ALL report of two cities, and a report of one block that keeps
// its own filter and order.
const wchar_t* const kUnionReport =
    L"SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Markets\".\"City\" s_2 FROM "
    L"\"Sales A\" WHERE (\"Markets\".\"City\" = 'Paris')) UNION ALL (SELECT 0 s_0, \"Markets\".\"Region\" s_1, "
    L"\"Markets\".\"City\" s_2 FROM \"Sales A\" WHERE (\"Markets\".\"City\" = 'Rome'))) djm";
// s_0 is the constant 0 in position 1, so ORDER BY 2 sorts by s_1, the region. The numbers after
// "s_" are the ones ReportLookup gives with the column names: Region 1, City 2, Revenue 3.
const wchar_t* const kPlainReport =
    L"SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Markets\".\"City\" s_2, \"Facts\".\"Revenue\" s_3 FROM \"Sales A\" "
    L"WHERE (\"Markets\".\"Country\" = 'FR') ORDER BY 2";

// A report of the five regions with the most revenue, in its own order, and
// a report of the revenue per region.
const wchar_t* const kTopReport =
    L"SELECT 0 s_0, \"Markets\".\"Region\" s_1, \"Facts\".\"Revenue\" s_2 FROM \"Sales A\" WHERE "
    L"(\"Markets\".\"Country\" = 'FR') ORDER BY 3 DESC NULLS LAST FETCH FIRST 5 ROWS ONLY";
// s_2 is an aggregate, so a client's filter on Revenue has to stand outside this block: SUM cannot
// appear in a WHERE clause, and a filter on the raw column would change the sums instead of
// choosing among them.
const wchar_t* const kSumReport = L"SELECT 0 s_0, \"Markets\".\"Region\" s_1, SUM(\"Facts\".\"Revenue\") s_2 FROM "
                                  L"\"Sales A\" GROUP BY \"Markets\".\"Region\"";

// Reports whose SQL ends in ";" and in a line comment, and two reports that
// set a variable each (two of them the same way).
const wchar_t* const kSemicolonReport =
    L"SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales A\" WHERE (\"Markets\".\"Region\" <> 'East');";
// Text appended on the same line after "--" belongs to the comment, so the ")" that closes a
// derived table would be swallowed if this SQL were pasted in unchanged. The ORDER BY before it
// has to survive when the comment goes.
const wchar_t* const kCommentReport =
    L"SELECT 0 s_0, \"Markets\".\"Region\" s_1 FROM \"Sales A\" ORDER BY 2 -- the regions, in order";

// One report that ReportLookup finds by its exact path, before it tries the reports known by a
// part of the text.
struct ExtraReport {
    // The catalog path without quotes. It must start with the 14 characters "/shared/Sales/",
    // because the lookup takes the report's name from what follows them.
    const wchar_t* path;
    const wchar_t* sql;
    // The statement that sets a variable before the report's query runs, kept apart from the SQL;
    // an empty text for a report that sets none.
    const wchar_t* prefix;
};
// Eur and Eur2 share a prefix but not their SQL, while Eur and Usd share their SQL but not the
// prefix. A join of the first pair must send the setting once; a join of the second must be
// refused, since one statement cannot run under both currencies.
const ExtraReport kExtraReports[] = {
    {L"/shared/Sales/Semi", kSemicolonReport, L""},
    {L"/shared/Sales/Note", kCommentReport, L""},
    {L"/shared/Sales/Eur", kSemicolonReport, L"SET VARIABLE PREFERRED_CURRENCY='EUR';"},
    {L"/shared/Sales/Eur2", kCommentReport, L"SET VARIABLE PREFERRED_CURRENCY='EUR';"},
    {L"/shared/Sales/Usd", kSemicolonReport, L"SET VARIABLE PREFERRED_CURRENCY='USD';"},
};

// The catalog: "/shared/Sales/Regions" is the UNION report, ".../Top" and
// ".../Sum" the two above, ".../Gone" a report that could not be loaded, the
// extra reports above, any other path the plain one. Each lookup is given
// one report's path.
struct ReportLookup : TableMetadataLookup {
    // Fills the record for the first path in the text, trying the extra reports first and then the
    // reports known by name, with the plain report as the fallback. Where nothing is to be found
    // it returns with the record as the caller passed it, which is how a report that could not be
    // loaded looks to the rewriters.
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& found) override
    {
        // Position of the double quote that opens the first path; the path itself starts one
        // character later. A text without a path gives npos, which has to be tested before 1 is
        // added, as npos + 1 wraps to 0.
        const size_t firstPath = text.find(L"\"/");
        for (const ExtraReport& extra : kExtraReports) {
            // The path must match in full and be followed by its closing quote. Without that last
            // test "/shared/Sales/Eur" would also accept "/shared/Sales/Eur2": the first 17
            // characters agree, and only the next one, "2" instead of a quote, tells them apart.
            // Reading that character is within bounds, because the comparison before it has shown
            // the text to be long enough.
            if (firstPath == std::wstring::npos ||
                text.compare(firstPath + 1, std::wcslen(extra.path), extra.path) != 0 ||
                text[firstPath + 1 + std::wcslen(extra.path)] != L'"')
                continue;
            // Skipping the 14 characters of "/shared/Sales/" leaves the name, so
            // "/shared/Sales/Semi" gives "Semi". Region is column 1 because both SQL texts of the
            // extra reports select it as s_1.
            found = makeReportRecord(extra.sql, {{L"Region", 1}}, L"", extra.path + 14);
            found.item.reportSqlPrefix = extra.prefix;
            // Marks the record as loaded. The early return for "Gone" leaves this flag untouched.
            found.tablesLoaded = true;
            // Leaves at once, since the code below does not know these paths and would replace the
            // record with the plain report.
            return;
        }
        // Each search gives the place of a name or npos. As npos is the largest size_t, a name
        // that is absent loses to one that is present when the smallest position is taken.
        const size_t regions = text.find(L"/shared/Sales/Regions");
        const size_t top = text.find(L"/shared/Sales/Top");
        const size_t sum = text.find(L"/shared/Sales/Sum");
        // The quote before the first path, whatever the path is; it serves as the fallback for
        // names such as Rev and Plain that are not searched for.
        const size_t anyPath = text.find(L"\"/");
        // A text without a path, such as a subject-area table's name, is not a report. This test
        // also keeps the anyPath + 1 below from wrapping to 0, which would win as the smallest
        // position.
        if (anyPath == std::wstring::npos || text.find(L"/shared/Sales/Gone") != std::wstring::npos)
            return;
        // The earliest path decides. anyPath + 1 is the first character after the quote, the same
        // position a named report has when it comes first, so the two tie and the comparisons
        // below settle it for the named one. With Rev first and Top later, anyPath + 1 is smaller
        // than top and the plain report is chosen.
        const size_t first = std::min({regions, top, sum, anyPath + 1});
        // The named reports are compared before the fallback because of that tie. The number
        // beside each column is the n of its s_n in the report's SQL, so Revenue is 2 in Top and
        // Sum but 3 in the plain report. A wrong number would make the derived table name the
        // wrong column.
        if (first == regions)
            found = makeReportRecord(kUnionReport, {{L"Region", 1}, {L"City", 2}}, L"UNION ALL", L"Regions");
        else if (first == top)
            found = makeReportRecord(kTopReport, {{L"Region", 1}, {L"Revenue", 2}}, L"", L"Top");
        else if (first == sum)
            found = makeReportRecord(kSumReport, {{L"Region", 1}, {L"Revenue", 2}}, L"", L"Sum");
        else
            found = makeReportRecord(kPlainReport, {{L"Region", 1}, {L"City", 2}, {L"Revenue", 3}}, L"", L"Rev");
        // Reached by the four reports of this chain; the extra reports set the flag in their own
        // loop.
        found.tablesLoaded = true;
    }
};

// An unscoped enum, so that a family converts to the int which the normalisers and rewriters take.
// kTableau and kTools go through the same classes in rewrite() and differ there by this number
// alone.
enum Family { kTableau = 1, kPowerBI = 2, kQlik = 3, kTools = 4 };

// What one run leaves behind, copied out of the rewriter and the error record before they go out
// of scope.
struct Rewritten {
    // The route's return code: below zero the statement was refused, otherwise it is sent.
    int rc = 0;
    // Starts as the client's SQL and is rewritten in place. After a refusal it is shown in failure
    // messages but not judged as a sent text.
    std::wstring text;
    std::wstring message;
    // The row limit the rewriter reports beside the text. A client's limit may leave the SQL and
    // live on here, so the text alone does not show whether the limit was kept.
    uint64_t maxRows = 0;
};

// The client's text through one route of one family's pipeline, with the
// report rewrite the driver gives that family.
Rewritten rewrite(int family, bool parserRoute, const std::wstring& sql, int suppressSelectStar = 1)
{
    // The settings object is shared by the route under test and by the parser rewriter that the
    // text route is given, so both see the same SuppressSelectStar.
    ParserRewriteSettings settings;
    settings.SuppressSelectStar = suppressSelectStar;
    // The request holds plain pointers to the options, the error record and the result set. All
    // three are locals of this function, so they outlive the calls below.
    QueryOptions options;
    ErrorInfo error;
    ResultSet rs;
    QueryRequest request;
    request.options = &options;
    // A request for rows, unlike the schema request in the last test, which sets 1 and gets a
    // filter that lets no row through.
    request.kind = 2;
    request.error = &error;
    request.resultSet = &rs;
    Rewritten run;
    // The rewriters change this copy, so the caller's SQL stays as written and can later be
    // compared with what was sent.
    run.text = sql;
    ReportLookup lookup;
    // Power BI and Qlik share both rewriter classes. What differs is the normaliser and the report
    // rewrite handed to them, which is why these two are held through base-class pointers and
    // picked first.
    if (family == kPowerBI || family == kQlik) {
        // The rewriters get raw pointers from get(), so the owners are declared outside the
        // branches below and live until the rewriters are gone.
        std::unique_ptr<SubjectAreaNormaliser> normaliser;
        std::unique_ptr<PowerBIReportRewrite> reports;
        if (family == kQlik) {
            normaliser = std::make_unique<QlikNormaliser>(family);
            reports = std::make_unique<QlikReportRewrite>();
        } else {
            normaliser = std::make_unique<PowerBINormaliser>(family);
            reports = std::make_unique<PowerBIReportRewrite>();
        }
        // The parser route is one object. The text route needs a second one, a plain
        // ParserQueryRewriter passed as its last argument, and it must be created first so that it
        // outlives the rewriter using it.
        if (parserRoute) {
            PowerBIParserRewriter r(family, settings, 0, &lookup, normaliser.get(), reports.get());
            run.rc = r.ModifyQueryUsingParser(request, run.text);
            run.maxRows = r.maxRows();
        } else {
            ParserQueryRewriter parser(family, settings, 0, &lookup, normaliser.get());
            PowerBIRegexRewriter r(family, settings, 0, &lookup, normaliser.get(), reports.get(), &parser);
            run.rc = r.ModifyQueryUsingRegex(request, run.text);
            // Read from the rewriter that was called, not from the parser it was given, since the
            // caller's limit is reported by the route that ran.
            run.maxRows = r.maxRows();
        }
    } else {
        // Tableau and the other tools use the base normaliser. Its family number is what tells the
        // two apart.
        SubjectAreaNormaliser normaliser(family);
        // Serves both routes: it is the route itself when parserRoute is set, and the helper
        // passed to the text rewriter otherwise. It takes no report rewrite, unlike the text
        // rewriter below.
        ParserQueryRewriter parser(family, settings, 0, &lookup, &normaliser);
        if (parserRoute) {
            run.rc = parser.ModifyQueryUsingParser(request, run.text);
            run.maxRows = parser.maxRows();
        } else {
            ReportTableRewrite reports;
            RegexQueryRewriter r(family, family, settings, 0, &lookup, &normaliser, &reports, &parser);
            run.rc = r.ModifyQueryUsingRegex(request, run.text);
            run.maxRows = r.maxRows();
        }
    }
    // Copied whatever the return code is, because a refusal is judged by its message. The error
    // record itself ends with this function.
    run.message = error.message;
    return run;
}

// Brings the wide text into UTF-8 with its white space squeezed, the form in which parts are
// searched and failures are printed.
std::string squeezed(const std::wstring& text)
{
    return squeezedSql(wideToUtf8(text));
}

// Raises the ASCII letters alone, without regard to the locale. The bytes of other UTF-8
// characters lie outside "a" to "z" and stay as they are, so a name with accents is not damaged.
std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// One row of the test table, run through both routes for each family it lists. The fields are
// filled by position, so a row that needs a later field has to write out those before it. A row
// with a refusal leaves both lists of parts empty, as they are not looked at.
struct Statement {
    // Shown with every failure of the row, but not just a label: the test looks for "TOP in one
    // branch" in it to choose the row whose row limit must be 0. Rewording that row's text would
    // silently drop the check.
    const char* what;
    std::vector<int> families; // whose tools write it
    const wchar_t* sql;
    // The parts are searched separately, each from the start of the text, so their order is not
    // checked. Letter case, double quotes and blanks just inside parentheses do not count. To tie
    // two clauses together, put them in one part, as ") \"ks_report\") \"T1\" GROUP BY 1" does.
    std::vector<const char*> sentHolds; // parts of the sent text (white space squeezed)
    // Compared in the same loose way, so "LIMIT" would also be found inside a longer name or a
    // literal. Choose a text that a right result cannot contain in any letter case or quoting.
    std::vector<const char*> sentLacks; // texts the sent text must not hold
    // Searched in the message exactly, letter case included, unlike the parts of the sent text.
    const char* refusal = nullptr;      // part of the refusal's message; nullptr = sent
    // To set it to 0 a row must first give nullptr for the refusal, as the star row with the
    // setting off does.
    int suppressSelectStar = 1;         // the driver setting SuppressSelectStar
};

// Rows list fewer families where a shape belongs to particular tools, or where the expected text
// is not meant for the rest.
const std::vector<int> kEveryFamily = {kTableau, kPowerBI, kQlik, kTools};

// The report's block as a derived table, its columns under their own names.
#define UNION_BLOCK "SELECT s_1 AS \"Region\", s_2 AS \"City\" FROM (SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0,"
// Stops right after "SELECT 0 s_0," so that it pins the renaming level, s_1 to "Region" and so on,
// and the start of the report's own SQL beneath it. It is a macro because adjacent string literals
// are joined at compile time, which lets a row write "FROM (" PLAIN_BLOCK as one part; a pointer
// constant could not be joined.
#define PLAIN_BLOCK "SELECT s_1 AS \"Region\", s_2 AS \"City\", s_3 AS \"Revenue\" FROM (SELECT 0 s_0,"

// Each row holds the client's SQL, the families, the parts the sent text must and must not hold,
// and perhaps a refusal. Long statements are split into several raw literals that the compiler
// joins, so a blank needed at a seam has to stand inside one of the pieces. A ")" directly
// followed by a double quote ends a raw literal, so split the SQL differently where it needs that
// pair.
const Statement kStatements[] = {
    // A UNION report: the client's clauses apply to the whole union.
    {"DISTINCT over a UNION report (a tool's filter list)",
     kEveryFamily,
     LR"(SELECT DISTINCT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")",
     {"SELECT DISTINCT \"T1\".\"Region\" AS \"Region\" FROM (" UNION_BLOCK, ") \"ks_report\") \"T1\""},
     {"SELECT DISTINCT \"Markets\""}},
    {"grouping and order by position over a UNION report",
     kEveryFamily,
     LR"(SELECT "T1"."Region" AS "Region", COUNT("T1"."City") AS "Cities" FROM "/shared/Sales/Regions"."Regions" )"
     LR"("T1" GROUP BY 1 ORDER BY 1)",
     {") \"ks_report\") \"T1\" GROUP BY 1 ORDER BY 1"},
     {}},
    {"a filter and an order over a UNION report",
     kEveryFamily,
     LR"(SELECT "T1"."Region", "T1"."City" FROM "/shared/Sales/Regions"."Regions" "T1" WHERE "T1"."City" <> )"
     LR"('Oslo' ORDER BY 1)",
     {") \"ks_report\") \"T1\" WHERE \"T1\".\"City\" <> 'Oslo' ORDER BY 1"},
     {}},
    {"the first rows of a UNION report in order",
     {kTableau, kTools, kPowerBI},
     LR"(SELECT TOP 5 "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1" ORDER BY "T1"."Region" DESC)",
     {") \"ks_report\") \"T1\" ORDER BY \"T1\".\"Region\" DESC"},
     {}},
    {"lower-case grouping without a correlation name over a UNION report",
     kEveryFamily,
     LR"(select "Region", count(*) from "/shared/Sales/Regions"."Regions" group by "Region")",
     {") \"ks_report\") \"Regions\" group by \"Region\""},
     {}},
    {"Qlik's row limit over a UNION report",
     kEveryFamily,
     LR"(SELECT "Region", "City" FROM "/shared/Sales/Regions"."Regions" ORDER BY "City" LIMIT 3)",
     {") \"ks_report\") \"Regions\" ORDER BY \"City\""},
     {"LIMIT"}},
    {"MS Query's partly quoted names over a UNION report",
     {kTableau, kTools},
     LR"(SELECT DISTINCT T1.Region FROM "/shared/Sales/Regions".Regions T1 WHERE (T1.City<>'Oslo'))",
     {"\"ks_report\") T1 WHERE (T1.City<>'Oslo')"},
     {}},
    // Power BI's own shapes.
    {"Power BI's navigator query",
     {kPowerBI, kQlik, kTableau},
     LR"(select "$Table"."Region" as "Region", "$Table"."Revenue" as "Revenue" from "/shared/Sales/Rev"."Rev" )"
     LR"("$Table")",
     {"select \"$Table\".\"Region\" as \"Region\", \"$Table\".\"Revenue\" as \"Revenue\" from (" PLAIN_BLOCK},
     {"ks_s_", "\"Rev\" \"$Table\""}},
    {"Power BI's navigator query with AS and TOP",
     {kPowerBI},
     LR"(select top 100 "$Table"."Region" as "Region" from "/shared/Sales/Rev"."Rev" as "$Table")",
     {") \"ks_report\") \"$Table\""},
     {"ks_s_"}},
    {"Power BI's filtered wrapper over a report",
     {kPowerBI, kQlik, kTableau},
     LR"(select "_"."Region" from (select "Region", "Revenue" from "/shared/Sales/Rev"."Rev" "$Table") "_" where )"
     LR"("_"."Revenue" > 100)",
     {") \"ks_report\") \"$Table\"", "\"_\" where \"_\".\"Revenue\" > 100"},
     {"ks_s_"}},
    {"Power BI's distinct values of a report column",
     {kPowerBI, kQlik},
     LR"(select distinct "_"."Region" from "/shared/Sales/Rev"."Rev" "_")",
     {"select distinct \"_\".\"Region\" AS \"Region\" from (" PLAIN_BLOCK},
     {"FROM \"Sales A\" WHERE (\"_\""}},
    {"Power BI's grouping over rows",
     {kPowerBI, kQlik},
     LR"(select "rows"."Region" as "Region", sum("rows"."Revenue") as "a0" from (select "_"."Region" as "Region", )"
     LR"("_"."Revenue" as "Revenue" from "/shared/Sales/Rev"."Rev" "_") "rows" group by "rows"."Region")",
     {") \"ks_report\") \"_\"", "\"rows\" group by \"rows\".\"Region\""},
     {"ks_s_"}},
    {"Power BI's filter on a plain report",
     {kPowerBI, kQlik},
     LR"(select "_"."Region", "_"."City" from "/shared/Sales/Rev"."Rev" "_" where "_"."City" <> 'Oslo')",
     {") \"ks_report\") \"_\" where \"_\".\"City\" <> 'Oslo'"},
     {"(\"_\".\"City\""}},
    // Power BI's outer levels over its navigation step select a part of the
    // columns, reorder them or compute over them: each level stays as
    // written around the report's derived table.
    {"Power BI's expression over a part of its nested level's columns",
     {kPowerBI},
     LR"(select "_"."Region", "_"."Revenue" * 2 as "Double" from (select "Region", "Revenue", "City" from )"
     LR"("/shared/Sales/Rev"."Rev" "$Table") "_")",
     {"select \"_\".\"Region\" AS \"Region\", \"_\".\"Revenue\" * 2 as \"Double\" from (select \"Region\", "
      "\"Revenue\", \"City\" from (" PLAIN_BLOCK,
      ") \"ks_report\") \"$Table\") \"_\""},
     {"ks_s_", "\"Sales A\" WHERE (\"_\""}},
    {"Power BI's nested level's columns in another order, filtered",
     {kPowerBI},
     LR"(select "_"."City", "_"."Region" from (select "Region", "City", "Revenue" from "/shared/Sales/Rev"."Rev" )"
     LR"("$Table") "_" where "_"."Region" <> 'Oslo')",
     {"select \"_\".\"City\" AS \"City\", \"_\".\"Region\" AS \"Region\" from (select \"Region\", \"City\", "
      "\"Revenue\" from (" PLAIN_BLOCK,
      ") \"ks_report\") \"$Table\") \"_\" where \"_\".\"Region\" <> 'Oslo'"},
     {"ks_s_", "(\"_\".\"Region\""}},
    {"Power BI's one column of three levels in its order",
     {kPowerBI},
     LR"(select "_"."City" from (select "_"."Region", "_"."City" from (select "Region", "City", "Revenue" from )"
     LR"("/shared/Sales/Rev"."Rev" "$Table") "_" where "_"."Region" <> 'Oslo') "_" order by "_"."City")",
     {"select \"_\".\"City\" AS \"City\" from (select \"_\".\"Region\", \"_\".\"City\" from (select \"Region\", "
      "\"City\", \"Revenue\" from (" PLAIN_BLOCK,
      ") \"ks_report\") \"$Table\") \"_\" where \"_\".\"Region\" <> 'Oslo') \"_\" order by \"_\".\"City\""},
     {"ks_s_"}},
    {"Power BI's expression over a UNION report's column, another order",
     {kPowerBI},
     LR"(select "_"."City", upper("_"."Region") as "Upper" from (select "Region", "City" from )"
     LR"("/shared/Sales/Regions"."Regions" "$Table") "_" order by "_"."City" desc)",
     {"select \"_\".\"City\" AS \"City\", upper(\"_\".\"Region\") as \"Upper\" from (select \"Region\", "
      "\"City\" from (" UNION_BLOCK,
      ") \"ks_report\") \"$Table\") \"_\" order by \"_\".\"City\" desc"},
     {"ks_s_"}},
    // Qlik's own column aliases.
    {"Qlik's aliases over a report",
     {kQlik},
     LR"(SELECT "Region" AS "R", "Revenue" AS "V" FROM "/shared/Sales/Rev"."Rev")",
     {"SELECT \"Region\" AS \"R\", \"Revenue\" AS \"V\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\""},
     {"AS \"Region\" AS"}},
    {"Qlik's aliases over a report's qualified columns",
     {kQlik},
     LR"(SELECT "Rev"."Region" AS "R" FROM "/shared/Sales/Rev"."Rev")",
     {"SELECT \"Rev\".\"Region\" AS \"R\" FROM ("},
     {"AS \"Region\" AS"}},
    // Tableau's Custom SQL keeps the names it gives.
    {"Tableau's Custom SQL over a report",
     {kTableau, kTools},
     LR"(SELECT "Custom SQL Query"."Region" AS "Region", SUM("Custom SQL Query"."Revenue") AS "sum:Revenue:ok" )"
     LR"(FROM (SELECT "T"."Region", "T"."Revenue" FROM "/shared/Sales/Rev"."Rev" "T") "Custom SQL Query" GROUP BY )"
     LR"("Custom SQL Query"."Region")",
     {"SELECT \"Custom SQL Query\".\"Region\" AS \"Region\", SUM(\"Custom SQL Query\".\"Revenue\") AS "
      "\"sum:Revenue:ok\""},
     {"AS \"s_1\"", "ks_s_"}},
    // A report's own order and row limit, its grouping and its aggregates
    // stay inside it: the client's query applies to the report's rows.
    {"Tableau's column of a report with its own order and row limit",
     kEveryFamily,
     LR"(SELECT "Top"."Region" AS "Region" FROM "/shared/Sales/Top"."Top" "Top")",
     {"ORDER BY 3 DESC NULLS LAST FETCH FIRST 5 ROWS ONLY) \"ks_report\") \"Top\""},
     {}},
    {"a filter outside a report's row limit",
     kEveryFamily,
     LR"(SELECT "Top"."Region" AS "Region" FROM "/shared/Sales/Top"."Top" "Top" WHERE "Top"."Region" <> 'Ann')",
     {"FETCH FIRST 5 ROWS ONLY) \"ks_report\") \"Top\" WHERE \"Top\".\"Region\" <> 'Ann'"},
     {"'Ann') ORDER BY 3", "\"s_1\" <>"}},
    {"the first rows of a report's own first rows",
     {kTableau, kTools, kPowerBI},
     LR"(SELECT TOP 2 "Top"."Region" AS "Region" FROM "/shared/Sales/Top"."Top" "Top" ORDER BY "Top"."Region")",
     {"FETCH FIRST 5 ROWS ONLY) \"ks_report\") \"Top\" ORDER BY \"Top\".\"Region\""},
     {}},
    {"a filter on a report's aggregate",
     kEveryFamily,
     LR"(SELECT "Sum"."Region" AS "Region" FROM "/shared/Sales/Sum"."Sum" "Sum" WHERE "Sum"."Revenue" > 100)",
     {"GROUP BY \"Markets\".\"Region\") \"ks_report\") \"Sum\" WHERE \"Sum\".\"Revenue\" > 100"},
     {"SUM(\"Facts\".\"Revenue\") > 100"}},
    {"Tableau's count of a report's rows",
     {kTableau, kTools},
     LR"(SELECT COUNT(1) AS "cnt:Rev" FROM "/shared/Sales/Rev"."Rev" "Rev")",
     {"SELECT COUNT(1) AS \"cnt:Rev\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\""},
     {}},
    {"DBeaver's distinct values of a report column with a row limit",
     {kTools, kTableau},
     LR"(SELECT DISTINCT n."Region" FROM "/shared/Sales/Rev"."Rev" n LIMIT 200)",
     {"SELECT DISTINCT n.\"Region\" AS \"Region\" FROM (" PLAIN_BLOCK, ") \"ks_report\") n"},
     {"LIMIT"}},
    // Every reference to a report becomes its derived table.
    {"a report joined to another report",
     kEveryFamily,
     LR"(SELECT t."Region", s."Revenue" FROM "/shared/Sales/Top"."Top" t JOIN "/shared/Sales/Sum"."Sum" s ON )"
     LR"(t."Region" = s."Region")",
     {"FETCH FIRST 5 ROWS ONLY) \"ks_report\") t JOIN (",
      "GROUP BY \"Markets\".\"Region\") \"ks_report\") s ON t.\"Region\" = s.\"Region\"", "t.\"Region\" AS \"Region\"",
      "s.\"Revenue\" AS \"Revenue\""},
     {}},
    {"a report joined to itself",
     kEveryFamily,
     LR"(SELECT a."Region", b."City" FROM "/shared/Sales/Rev"."Rev" a INNER JOIN "/shared/Sales/Rev"."Rev" b ON )"
     LR"(a."Region" = b."Region" AND a."City" <> b."City")",
     {"\"ks_report\") ", "\"Region\" = ", "\"City\" <> "},
     {}},
    {"a report inside an IN sub-query",
     kEveryFamily,
     LR"(SELECT "Sum"."Region" AS "Region", "Sum"."Revenue" AS "Revenue" FROM "/shared/Sales/Sum"."Sum" "Sum" WHERE )"
     LR"("Sum"."Region" IN (SELECT t."Region" FROM "/shared/Sales/Top"."Top" t))",
     {"GROUP BY \"Markets\".\"Region\") \"ks_report\") \"Sum\" WHERE \"Sum\".\"Region\" IN (SELECT t.\"Region\" FROM (",
      "FETCH FIRST 5 ROWS ONLY) \"ks_report\") t)"},
     {}},
    {"a report inside EXISTS",
     {kTableau, kTools},
     LR"(SELECT "Rev"."City" AS "City" FROM "/shared/Sales/Rev"."Rev" "Rev" WHERE EXISTS (SELECT 1 FROM )"
     LR"("/shared/Sales/Top"."Top" t WHERE t."Region" = "Rev"."Region"))",
     {"WHERE EXISTS (SELECT 1 FROM (", "FETCH FIRST 5 ROWS ONLY) \"ks_report\") t WHERE"},
     {}},
    {"MS Query's unquoted names over a plain report",
     {kTableau, kTools},
     LR"(SELECT Plain.Region, Plain.City FROM "/shared/Sales/Plain".Plain Plain)",
     {"SELECT Plain.Region AS \"Region\", Plain.City AS \"City\" FROM (" PLAIN_BLOCK, ") \"ks_report\") Plain"},
     {}},
    {"a report whose name holds a double quote",
     kEveryFamily,
     LR"(SELECT "v"."Region" AS "Region" FROM "/shared/Sales/Say ""Hi"".v2"."Say ""Hi"".v2" "v")",
     {"SELECT \"v\".\"Region\" AS \"Region\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"v\""},
     {}},
    // Result columns keep the client's names.
    {"Qlik's and Power BI's unaliased columns",
     {kPowerBI, kQlik},
     LR"(select "_"."Region", "_"."City" from "/shared/Sales/Rev"."Rev" "_")",
     {"\"_\".\"Region\" AS \"Region\", \"_\".\"City\" AS \"City\""},
     {}},
    {"DBeaver's unaliased columns of a report",
     {kTools, kTableau},
     LR"(SELECT r."Region", r."City" FROM "/shared/Sales/Rev"."Rev" r)",
     {"r.\"Region\" AS \"Region\", r.\"City\" AS \"City\""},
     {"s_1\" FROM", "AS \"s_"}},
    // The report's own query with fewer columns: merged into its SQL.
    {"Tableau's plain columns of a plain report",
     {kTableau, kTools},
     LR"(SELECT "Rev"."Region", "Rev"."City" AS "City" FROM "/shared/Sales/Rev"."Rev" "Rev")",
     {"AS \"Region\"", "AS \"City\"", "\"Sales A\""},
     {"ks_report"}},
    // Every FROM shape that names a report: each reference becomes the
    // report's derived table, or the statement is refused with its reason.
    {"a join of two reports in parentheses joined to a third",
     kEveryFamily,
     LR"(SELECT a."Region", b."Revenue", c."City" FROM ("/shared/Sales/Top"."Top" a INNER JOIN "/shared/Sales/Sum"."Sum" )"
     LR"(b ON a."Region" = b."Region") INNER JOIN "/shared/Sales/Rev"."Rev" c ON a."Region" = c."Region")",
     {"FETCH FIRST 5 ROWS ONLY) \"ks_report\") a INNER JOIN (", "\"ks_report\") b ON a.\"Region\" = b.\"Region\")",
      "\"ks_report\") c ON a.\"Region\" = c.\"Region\""},
     {}},
    {"a whole join in parentheses",
     {kTableau, kTools},
     LR"(SELECT a."Region", b."Revenue" FROM ("/shared/Sales/Top"."Top" a INNER JOIN "/shared/Sales/Sum"."Sum" b ON )"
     LR"(a."Region" = b."Region"))",
     {"FROM ((SELECT", "\"ks_report\") b ON a.\"Region\" = b.\"Region\")"},
     {}},
    {"a report after a comma that follows a join",
     {kTableau, kTools},
     LR"(SELECT a."Region", c."City" FROM "/shared/Sales/Top"."Top" a INNER JOIN "/shared/Sales/Sum"."Sum" b ON )"
     LR"(a."Region" = b."Region", "/shared/Sales/Rev"."Rev" c WHERE a."Region" = c."Region")",
     {"\"ks_report\") b ON a.\"Region\" = b.\"Region\", (SELECT", "\"ks_report\") c WHERE"},
     {}},
    {"a subject-area table after a comma that follows a join of reports",
     {kTableau, kTools},
     LR"(SELECT a."Region" FROM "/shared/Sales/Top"."Top" a INNER JOIN "/shared/Sales/Sum"."Sum" b ON )"
     LR"(a."Region" = b."Region", "Sales A"."Markets" m WHERE a."Region" = m."Region")",
     {},
     {},
     "subject-area table"},
    {"MS Query's outer join escape over two reports",
     {kTableau, kTools},
     LR"(SELECT Rev.Region, Plain.City FROM {oj "/shared/Sales/Rev".Rev Rev LEFT OUTER JOIN "/shared/Sales/Plain".Plain )"
     LR"(Plain ON Rev.Region = Plain.Region})",
     {"\"ks_report\") Rev LEFT OUTER JOIN (", "\"ks_report\") Plain ON Rev.Region = Plain.Region"},
     {"{OJ", "}"}},
    {"a report inside a WITH clause",
     {kTableau, kTools},
     LR"(WITH r AS (SELECT "Rev"."Region" AS "Region" FROM "/shared/Sales/Rev"."Rev" "Rev") SELECT "Region" FROM r)",
     {"WITH r AS (SELECT \"Rev\".\"Region\" AS \"Region\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\") SELECT"},
     {}},
    {"a report inside a WITH clause under a quoted name",
     {kTableau, kTools},
     LR"(WITH "r x" AS (SELECT "Rev"."Region" AS "Region" FROM "/shared/Sales/Rev"."Rev" "Rev") SELECT "Region" FROM "r x")",
     {"WITH \"r x\" AS (SELECT \"Rev\".\"Region\" AS \"Region\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\") SELECT",
      "FROM \"r x\""},
     {}},
    {"reports under several WITH names, a word and a quoted name holding a quote",
     {kTableau, kTools},
     LR"(WITH a AS (SELECT "Rev"."Region" AS "Region" FROM "/shared/Sales/Rev"."Rev" "Rev"), "b ""c""" AS (SELECT )"
     LR"("Top"."Region" AS "Region" FROM "/shared/Sales/Top"."Top" "Top") SELECT A."Region" FROM A INNER JOIN )"
     LR"("b ""c""" t ON A."Region" = t."Region")",
     {"\"ks_report\") \"Rev\"), \"b \"\"c\"\"\" AS (SELECT", "FETCH FIRST 5 ROWS ONLY) \"ks_report\") \"Top\")"},
     {}},
    {"a WITH name with its column list, a comment before it and a literal in its query",
     {kTableau, kTools},
     LR"(WITH /* the regions */ "x" ("c1") AS (SELECT "Rev"."Region" FROM "/shared/Sales/Rev"."Rev" "Rev" WHERE )"
     LR"("Rev"."City" <> ') AS (') SELECT "c1" FROM "x")",
     {"FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\" WHERE", "SELECT \"c1\" AS \"c1\" FROM \"x\""},
     {}},
    {"a quoted name the WITH clause defines in another letter case",
     {kTableau, kTools},
     LR"(WITH "r x" AS (SELECT "Rev"."Region" AS "Region" FROM "/shared/Sales/Rev"."Rev" "Rev") SELECT "Region" FROM "R X")",
     {},
     {},
     "subject-area table"},
    {"DBeaver's columns qualified by the report's path",
     {kTableau, kTools},
     LR"(SELECT "/shared/Sales/Rev"."Rev"."Region" FROM "/shared/Sales/Rev"."Rev")",
     {"SELECT \"Rev\".\"Region\" AS \"Region\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\""},
     {}},
    {"a single report in parentheses",
     {kTableau, kTools},
     LR"(SELECT "Region", "City" FROM ("/shared/Sales/Rev"."Rev") WHERE "City" <> 'Oslo')",
     {"FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\" WHERE \"City\" <> 'Oslo'"},
     {}},
    // A report's SQL goes in as the server reads it.
    {"a report whose SQL ends in a semicolon",
     kEveryFamily,
     LR"(SELECT s."Region" FROM "/shared/Sales/Semi"."Semi" s WHERE s."Region" <> 'West')",
     {"(\"Markets\".\"Region\" <> 'East')) \"ks_report\") s WHERE"},
     {";"}},
    {"a report whose SQL ends in a line comment",
     kEveryFamily,
     LR"(SELECT s."Region" FROM "/shared/Sales/Note"."Note" s WHERE s."Region" <> 'West')",
     {"ORDER BY 2) \"ks_report\") s WHERE"},
     {"-- the regions"}},
    {"two reports under the same variable setting",
     {kTableau, kTools},
     LR"(SELECT a."Region" FROM "/shared/Sales/Eur"."Eur" a JOIN "/shared/Sales/Eur2"."Eur2" b ON a."Region" = b."Region")",
     {"SET VARIABLE PREFERRED_CURRENCY='EUR';SELECT"},
     {"'EUR';SET"}},
    {"two reports under different variable settings",
     {kTableau, kTools},
     LR"(SELECT a."Region" FROM "/shared/Sales/Eur"."Eur" a JOIN "/shared/Sales/Usd"."Usd" b ON a."Region" = b."Region")",
     {},
     {},
     "SET VARIABLE"},
    {"the one column of a report with its own order",
     {kTableau, kTools},
     LR"(SELECT "N"."Region" AS "Region" FROM "/shared/Sales/Note"."Note" "N")",
     {"ORDER BY 2) \"ks_report\") \"N\""},
     {}},
    // Result columns the client did not alias are named by their own name.
    {"Qlik's alias beside an unaliased column",
     {kQlik, kTools},
     LR"(SELECT "Region" AS "R", "Revenue" FROM "/shared/Sales/Rev"."Rev")",
     {"SELECT \"Region\" AS \"R\", \"Revenue\" AS \"Revenue\" FROM ("},
     {}},
    // "*" over a report is written out as the report's columns.
    {"a star over a report with a filter",
     {kTableau, kTools},
     LR"(SELECT * FROM "/shared/Sales/Rev"."Rev" r WHERE r."City" <> 'Oslo')",
     {"SELECT r.\"Region\" AS \"Region\", r.\"City\" AS \"City\", r.\"Revenue\" AS \"Revenue\" FROM ("},
     {"SELECT * "}},
    {"a star over a report with a filter, SuppressSelectStar off",
     {kTableau, kTools},
     LR"(SELECT * FROM "/shared/Sales/Rev"."Rev" r WHERE r."City" <> 'Oslo')",
     {"SELECT * FROM (" PLAIN_BLOCK, ") \"ks_report\") r WHERE r.\"City\" <> 'Oslo'"},
     {"r.\"Region\""},
     nullptr,
     0},
    // A row limit of one UNION branch stays with that branch.
    {"TOP in one branch of a union of reports",
     {kTableau, kTools},
     LR"(SELECT "Region" FROM "/shared/Sales/Rev"."Rev" UNION ALL SELECT TOP 1 "Region" FROM "/shared/Sales/Top"."Top")",
     {"UNION ALL (SELECT", "FETCH FIRST 1 ROWS ONLY)"},
     {}},
    // One column alone would be read without the report's other columns.
    {"Tableau's one column of a plain report",
     {kTableau, kTools},
     LR"(SELECT "Rev"."City" AS "City" FROM "/shared/Sales/Rev"."Rev" "Rev")",
     {"SELECT \"Rev\".\"City\" AS \"City\" FROM (" PLAIN_BLOCK, ") \"ks_report\") \"Rev\""},
     {}},
};

// Runs each row through each of its families and both routes. The general rewrite check comes
// first and applies to refusals too; then come either the expected refusal or the row's own
// expectations of the sent text. The general check catches lost meaning that a row's parts do not
// mention, while the parts pin the exact shape.
TEST(ReportShapesRewrite, EveryRouteKeepsTheStatementOrRefusesIt)
{
    for (const Statement& s : kStatements) {
        for (int family : s.families) {
            // The text route runs first, then the parser route. Both are held to the same parts,
            // so a row cannot describe a result that one route alone gives.
            for (bool parserRoute : {false, true}) {
                // Adds the row, family and route to the failures inside this pass of the loop, as
                // the checks below are the same lines for all of them.
                SCOPED_TRACE(std::string(s.what) + ", family " + std::to_string(family) +
                             (parserRoute ? ", parser route" : ", text route"));
                const Rewritten run = rewrite(family, parserRoute, s.sql, s.suppressSelectStar);
                // Holds either a refusal with its message or a sent text with its row limit, never
                // a mixture, since the two branches fill different fields.
                rewritecheck::Outcome outcome;
                if (run.rc < 0) {
                    outcome.refused = true;
                    outcome.message = run.message;
                } else {
                    outcome.sent = run.text;
                    // The limit goes to the check together with the text. For the row with LIMIT 3
                    // the word LIMIT must be gone from the SQL, so the number of rows has to be
                    // visible here instead.
                    outcome.rowCap = run.maxRows;
                }
                // Compares the outcome with the client's untouched SQL, using the catalog for the
                // subject area's tables and columns. It runs before the refusal branch, so an
                // unexpected refusal is described here before the assertion below ends the test.
                const auto problems = rewritecheck::check(s.sql, outcome, &kCatalog);
                EXPECT_TRUE(problems.empty()) << rewritecheck::describe(problems) << "\n" << squeezed(run.text);
                // A refusal counts only with its reason: the code must be negative and the message
                // must hold the expected words, so a statement refused for something else fails.
                if (s.refusal) {
                    EXPECT_LT(run.rc, 0) << squeezed(run.text);
                    EXPECT_NE(wideToUtf8(run.message).find(s.refusal), std::string::npos) << wideToUtf8(run.message);
                    // There is no sent text to judge after a refusal, so the remaining checks are
                    // skipped for this route.
                    continue;
                }
                // A fatal check: an unexpected refusal leaves the whole test, and the rows after
                // it are not run. Once it is repaired, later rows may still show failures of their
                // own.
                ASSERT_GE(run.rc, 0) << wideToUtf8(run.message);
                // Only a limit of the whole statement caps the rows.
                if (std::string(s.what).find("TOP in one branch") != std::string::npos) {
                    // In that row TOP 1 belongs to the second branch and must appear there as
                    // FETCH FIRST 1 ROWS ONLY. A limit of 1 for the statement would cut the rows
                    // of the first branch as well.
                    EXPECT_EQ(run.maxRows, 0u) << squeezed(run.text);
                }
                // A catalog path never reaches the server as a table.
                EXPECT_EQ(run.text.find(L"\"/"), std::wstring::npos) << squeezed(run.text);
                // Keywords in any letter case, names with or without their
                // quotes, no blank inside parentheses: Qlik's text is sent as
                // the parser writes it (a bare alias t comes out as "t").
                auto comparable = [](const std::string& text) {
                    // The same function treats the sent text and the expected parts, so a change
                    // here moves both sides alike and cannot favour one of them.
                    std::string out = upper(squeezedSql(text));
                    // Drops the quotes, so "T1"."Region" becomes T1.REGION and "b ""c""" becomes B
                    // C. A lost or added quote therefore goes unnoticed by the parts.
                    out.erase(std::remove(out.begin(), out.end(), '"'), out.end());
                    // Removes the blank from either pair: for "( " it is the second character, at
                    // + 1, and for " )" the first, at + 0. So "( SELECT X )" becomes "(SELECT X)".
                    // The search goes on from the same place, which is in bounds because one
                    // character of the pair remains.
                    for (const char* blank : {"( ", " )"})
                        for (size_t at = out.find(blank); at != std::string::npos; at = out.find(blank, at))
                            out.erase(at + (blank[0] == ' ' ? 0 : 1), 1);
                    return out;
                };
                const std::string sent = comparable(squeezed(run.text));
                // A missing part does not stop the loop, so one run lists all the parts that a
                // route failed to produce.
                for (const char* part : s.sentHolds)
                    EXPECT_NE(sent.find(comparable(part)), std::string::npos) << "lacks " << part << "\n" << sent;
                for (const char* part : s.sentLacks)
                    EXPECT_EQ(sent.find(comparable(part)), std::string::npos) << "holds " << part << "\n" << sent;
            }
        }
    }
}

// The schema request reads no rows of the report, and a report that could
// not be loaded is refused with its reason.
TEST(ReportShapesRewrite, SchemaRequestAndMissingReport)
{
    // The result set is left unset in this request, unlike in rewrite(); the test looks at the
    // rewritten text and the return code.
    QueryOptions options;
    ErrorInfo error;
    QueryRequest request;
    request.options = &options;
    // Marks the schema request. The same DISTINCT query is in the table above, where it is run for
    // rows and no such filter is expected.
    request.kind = 1;
    request.error = &error;
    ReportLookup lookup;
    SubjectAreaNormaliser normaliser(kTableau);
    ParserQueryRewriter parser(kTableau, ParserRewriteSettings{}, 0, &lookup, &normaliser);
    std::wstring text = LR"(SELECT DISTINCT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")";
    // Fatal, because after a refusal the text would not be worth searching.
    ASSERT_GE(parser.ModifyQueryUsingParser(request, text), 0) << wideToUtf8(error.message);
    // The filter must stand between the report's block and the client's correlation name. There
    // 1=2 lets no row out of the report, while the DISTINCT query around it still has its column.
    // This search keeps quotes and letter case, unlike the one in the first test.
    EXPECT_NE(squeezed(text).find(") \"ks_report\" WHERE (1=2)) \"T1\""), std::string::npos) << squeezed(text);

    // A lookup that finds nothing for any text. It leaves the record as passed in, as ReportLookup
    // does for "Gone", so the rewriter has to notice by itself that no report was loaded.
    struct NoReport : TableMetadataLookup {
        void GetTableMetaData(const std::wstring&, SubjectAreaInfo&) override {}
    } none;
    // A second request with its own error record, so that a message from the first half cannot
    // satisfy the check at the end.
    QueryOptions options2;
    ErrorInfo error2;
    QueryRequest request2;
    request2.options = &options2;
    request2.kind = 2;
    request2.error = &error2;
    PowerBINormaliser pbi(kPowerBI);
    PowerBIReportRewrite reports;
    // Built without the parser rewriter that rewrite() passes as the last argument, so the refusal
    // has to come from the text route without that helper.
    PowerBIRegexRewriter r(kPowerBI, ParserRewriteSettings{}, 0, &none, &pbi, &reports);
    std::wstring navigator = LR"(select "$Table"."Region" as "Region" from "/shared/Sales/Gone"."Gone" "$Table")";
    // Not fatal, so the message is compared and printed even when the return code is wrong.
    EXPECT_LT(r.ModifyQueryUsingRegex(request2, navigator), 0);
    EXPECT_NE(error2.message.find(L"The Report does not exist"), std::wstring::npos) << wideToUtf8(error2.message);
}

} // namespace
