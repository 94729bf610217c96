// Queries on report tables through the parser route, over hand-built report
// records: the report path replaced by the report's SQL, the report head's
// ks_s_ aliases, the general route (references, WHERE merge, sub-queries),
// the filter route (plain and UNION reports, both server modes).
#include "ReportRecords.h"
#include "statement/reports/ReportQueryParserRewriter.h"

#include "core/TextHelpers.h"
#include "statement/rules/ParsedText.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

namespace
{

// Runs of white space as one blank, none after "(" or before ")": the
// parser's layout (line breaks, indentation) is not what these cases test.
std::string flat(const std::wstring& text)
{
    // Works in one pass with a single pending flag: white space is only remembered, and a blank is
    // written when a later character needs one. That is why blanks at the start and end of the
    // text vanish without a separate trim.
    std::wstring out;
    bool blank = false;
    for (wchar_t c : text) {
        // The cast is there because iswspace takes a wint_t, not a wchar_t. Quotes are not looked
        // at, so a run of blanks inside a quoted name or literal shrinks to one as well; expected
        // strings must be written with that in mind.
        if (std::iswspace(static_cast<wint_t>(c))) {
            blank = true;
            continue;
        }
        // An empty out means the blanks were leading ones. The other two tests drop the blank
        // beside a parenthesis, so `BY ) s_3` comes out as `BY) s_3`. A blank is never added where
        // the text had none, which is why some expected strings below hold `'Paris')UNION ALL`
        // without a gap.
        if (blank && !out.empty() && out.back() != L'(' && c != L')')
            out += L' ';
        // Cleared even when the blank was dropped, otherwise it would turn up before the next
        // character, as in `( ab` giving `(a b`.
        blank = false;
        out += c;
    }
    // UTF-8 makes the result comparable with the narrow expected strings and readable in a failure
    // message.
    return wideToUtf8(out);
}

// The report text takes the place of both parts of the path, `"/shared/R"."R"`, and the client's
// alias then names the derived table. Parentheses are added only around a report that parses; one
// that does not is put in bare, so the two outcomes can be told apart in the expected text.
TEST(ReportPath, ReportSqlTakesThePlaceOfThePath)
{
    // Query and report are wide because the rewriter works on wide strings; expected is narrow
    // because flat returns UTF-8.
    struct Case {
        const wchar_t* query;
        const wchar_t* report;
        const char* expected;
    } cases[] = {
        // The alias after the path stays.
        {LR"(SELECT "T1"."s_1" FROM "/shared/Sales/Margins"."Margins" "T1" WHERE "T1"."s_1" = 'A')",
         LR"(SELECT 0 s_0, "P"."Brand" s_1 FROM "Sample Sales" WHERE x = 1)",
         R"(SELECT "T1"."s_1" FROM (SELECT 0 s_0, "P"."Brand" s_1 FROM "Sample Sales" WHERE x = 1) "T1" WHERE "T1"."s_1" = 'A')"},
        // A report text that does not parse goes in as it is.
        {LR"(SELECT "T1"."s_1" FROM "/shared/Sales/Margins"."Margins" "T1")", L"NOT SQL AT ALL",
         R"(SELECT "T1"."s_1" FROM NOT SQL AT ALL "T1")"},
        // A report that is a UNION goes in whole.
        {LR"(SELECT "T1"."s_1" FROM "/shared/R"."R" "T1")",
         LR"(SELECT 0 s_0, "A"."x" s_1 FROM "SA" UNION ALL SELECT 0 s_0, "B"."y" s_1 FROM "SB")",
         R"(SELECT "T1"."s_1" FROM (SELECT 0 s_0, "A"."x" s_1 FROM "SA" UNION ALL SELECT 0 s_0, "B"."y" s_1 FROM "SB") "T1")"},
        // A sub-query item is no path; the block inside it reads the report.
        {LR"(SELECT "X"."a" FROM (SELECT "T1"."s_1" a FROM "/shared/R"."R" "T1") "X")", LR"(SELECT 1 s_1 FROM "SA")",
         R"(SELECT "X"."a" FROM (SELECT "T1"."s_1" a FROM (SELECT 1 s_1 FROM "SA") "T1") "X")"},
        // Every block reading a path gets its own copy of the report.
        {LR"(SELECT "T1"."s_1" FROM "/shared/R"."R" "T1" UNION SELECT "T2"."s_1" FROM "/shared/R"."R" "T2")",
         LR"(SELECT 1 s_1 FROM "SA")",
         R"(SELECT "T1"."s_1" FROM (SELECT 1 s_1 FROM "SA") "T1" UNION SELECT "T2"."s_1" FROM (SELECT 1 s_1 FROM "SA") "T2")"},
        // Only a catalog path is replaced: a subject-area table stays.
        {LR"(SELECT "T1"."s_1" FROM "SA"."T" "T0", "/shared/R"."R" "T1")", LR"(SELECT 1 s_1 FROM "SA")",
         R"(SELECT "T1"."s_1" FROM "SA"."T" "T0", (SELECT 1 s_1 FROM "SA") "T1")"},
        // A client text that does not parse stays as it was.
        {LR"(SELECT FROM WHERE "/shared/R"."R")", LR"(SELECT 1 s_1 FROM "SA")", R"(SELECT FROM WHERE "/shared/R"."R")"},
    };
    for (const Case& c : cases) {
        // modifyReportPath edits its argument in place, so each case works on a copy and the
        // literal stays available for the failure message.
        std::wstring query = c.query;
        ReportParserRewrite::modifyReportPath(query, c.report);
        EXPECT_EQ(flat(query), c.expected) << wideToUtf8(c.query);
    }
}

// Two ways of aliasing meet here. A bare item gets an alias added, `s_1` to `s_1 AS ks_s_1`, while
// an item that already has one gets it renamed, `SUM(s_2) s_2` to `SUM(s_2) ks_s_2`. Inside a CASE
// a bare name is renamed where it stands, but one in parentheses is left: `WHEN s_1 = 'x' THEN
// (s_2)` becomes `WHEN ks_s_1 = 'x' THEN (s_2)`.
TEST(ReportHead, OuterColumnsGetTheirKsAliases)
{
    // head is only the start of a report, up to and including its FROM. It is no complete
    // statement, so these cases need no table or alias behind it.
    struct Case {
        const wchar_t* head;
        const char* expected;
    } cases[] = {
        {L"SELECT s_0, s_1, s_2 FROM", "SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM"},
        // s_10 is one name, never s_1 followed by 0.
        {L"SELECT s_10, s_2 FROM", "SELECT s_10 AS ks_s_10, s_2 AS ks_s_2 FROM"},
        // A name written twice keeps one.
        {L"SELECT s_3 s_3 FROM", "SELECT s_3 AS ks_s_3 FROM"},
        // Aggregate arguments keep their report names; the item its alias.
        {L"SELECT SUM(s_2) s_2, REPORT_AGGREGATE(s_4 BY s_1) s_5 FROM",
         "SELECT SUM(s_2) ks_s_2, REPORT_AGGREGATE(s_4 BY s_1) ks_s_5 FROM"},
        // Each CASE up to its own END and alias.
        {L"SELECT CASE WHEN s_1 = 'x' THEN (s_2) ELSE 0 END s_3, s_4, CASE s_5 WHEN 1 THEN 2 END s_6 FROM",
         "SELECT CASE WHEN ks_s_1 = 'x' THEN (s_2) ELSE 0 END ks_s_3, s_4 AS ks_s_4, CASE ks_s_5 WHEN 1 THEN 2 END "
         "ks_s_6 FROM"},
        // Names inside quotes and longer words are no report names.
        {LR"(SELECT "s_1", xs_1, s_1x, s_1 FROM)", R"(SELECT "s_1", xs_1, s_1x, s_1 AS ks_s_1 FROM)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flat(ReportParserRewrite::aliasReportHead(c.head)), c.expected) << wideToUtf8(c.head);
}

// ---- Hand-built report records ----

using Columns = std::vector<ReportColumn>;

// A report without FROM sub-query: its columns are s_N.
const wchar_t* const kPlainReport =
    LR"(SELECT "Products"."Brand" s_1, "Base Facts"."Revenue" s_2 FROM "Sample Sales" WHERE "Products"."Brand" <> 'Generic')";
// An aggregate report reading a FROM sub-query: its outer columns are ks_s_N.
const wchar_t* const kAggregateReport =
    LR"(SELECT s_0, s_1, s_2, s_3 FROM (SELECT 0 s_0, "Products"."Brand" s_1, "Base Facts"."Revenue" s_2, )"
    LR"(REPORT_SUM("Base Facts"."Revenue" BY ) s_3 FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic') )"
    LR"(GROUP BY "Products"."Brand") djm ORDER BY 2 ASC NULLS LAST)";
// A UNION report.
const wchar_t* const kUnionReport =
    LR"(SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A" )"
    LR"(WHERE "Markets"."City" = 'Paris') UNION ALL (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 )"
    LR"(FROM "Sales B")) djm ORDER BY 2)";

// The number is the N of the report's s_N, so Brand stands for s_1, or for ks_s_1 where the outer
// block was aliased. Total has an s_3 only in the aggregate report; the cases that pair this list
// with the plain report do not ask for Total. The s_0 item has no entry and so no client name
// leads to it.
const Columns kBrandRevenue = {{L"Brand", 1}, {L"Revenue", 2}, {L"Total", 3}};
const Columns kRegionRevenue = {{L"Region", 1}, {L"Revenue", 2}};

// A client condition ends up in two places. `T1."Brand" = 'A'` becomes `"T1"."s_1" = 'A'` in the
// client's own WHERE, and `("s_1" = 'A')` in the report's, without the table alias because T1 is
// not visible in there. An existing report condition is put in parentheses and joined with AND, so
// an OR on either side cannot change the meaning of the other.
TEST(ReportGeneralRoute, TableOfReports)
{
    struct Case {
        const char* name;
        const wchar_t* query;
        SubjectAreaInfo record;
        // Goes into request.kind: 1 in the schema request case, 2 in the others. With 1 the
        // expected text has `(1 = 2)` in the outer block and in both union branches, ahead of an
        // existing condition or as a new WHERE where the branch had none. Such a query returns its
        // columns but no rows.
        int kind;
        const char* expected;
    } cases[] = {
        {"plain report: s_N names, the client's WHERE joined to the report's",
         LR"(SELECT T1."Brand", T1."Revenue" FROM "/shared/Sales/Plain"."Plain" "T1" WHERE T1."Brand" = 'A')",
         makeReportRecord(kPlainReport, kBrandRevenue), 2,
         R"(SELECT "T1"."s_1", "T1"."s_2" FROM (SELECT "Products"."Brand" s_1, "Base Facts"."Revenue" s_2 FROM )"
         R"("Sample Sales" WHERE ("s_1" = 'A') AND ("Products"."Brand" <> 'Generic')) "T1" WHERE "T1"."s_1" = 'A')"},
        {"aggregate report: ks_s_N outside, the client's condition on the outer block only",
         LR"(SELECT "T1"."Brand", SUM("T1"."Revenue") AS "R" FROM "/shared/Sales/Margins"."Margins" "T1" )"
         LR"(WHERE ("T1"."Brand" = 'A' OR "T1"."Revenue" > 5) GROUP BY "T1"."Brand")",
         makeReportRecord(kAggregateReport, kBrandRevenue), 2,
         R"(SELECT "T1"."ks_s_1", SUM("T1"."ks_s_2") AS "R" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, )"
         R"(s_2 AS ks_s_2, s_3 AS ks_s_3 FROM (SELECT 0 s_0, "Products"."Brand" s_1, "Base Facts"."Revenue" s_2, )"
         R"(REPORT_SUM("Base Facts"."Revenue" BY) s_3 FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic') )"
         R"(GROUP BY "Products"."Brand") djm WHERE ("s_1" = 'A' OR "s_2" > 5) ORDER BY 2 ASC NULLS LAST) "T1" )"
         R"(WHERE ("T1"."ks_s_1" = 'A' OR "T1"."ks_s_2" > 5) GROUP BY "T1"."ks_s_1")"},
        {"UNION report, schema request: the metadata-only condition in every block",
         LR"(SELECT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")",
         makeReportRecord(kUnionReport, kRegionRevenue, L"UNION ALL"), 1,
         R"(SELECT "T1"."ks_s_1" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM ((SELECT 0 s_0, )"
         R"("Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A" WHERE (1 = 2) AND ("Markets"."City" = )"
         R"('Paris'))UNION ALL (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales B" WHERE )"
         R"((1 = 2))) djm WHERE (1 = 2) ORDER BY 2) "T1")"},
        {"UNION report, data request: no metadata-only condition",
         LR"(SELECT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")",
         makeReportRecord(kUnionReport, kRegionRevenue, L"UNION ALL"), 2,
         R"(SELECT "T1"."ks_s_1" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM ((SELECT 0 s_0, )"
         R"("Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A" WHERE "Markets"."City" = 'Paris')UNION )"
         R"(ALL (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales B")) djm ORDER BY 2) "T1")"},
        {"a sub-query of the client's text reads the report",
         LR"(SELECT "X"."b" FROM (SELECT "T1"."Brand" b FROM "/shared/Sales/Plain"."Plain" "T1" WHERE "T1"."Revenue" > 1) "X")",
         makeReportRecord(kPlainReport, kBrandRevenue), 2,
         R"(SELECT "X"."b" FROM (SELECT "T1"."s_1" b FROM (SELECT "Products"."Brand" s_1, "Base Facts"."Revenue" s_2 )"
         R"(FROM "Sample Sales" WHERE ("s_2" > 1) AND ("Products"."Brand" <> 'Generic')) "T1" WHERE "T1"."s_2" > 1) )"
         R"("X")"},
        {"s_10 and s_2 each keep their own number",
         LR"(SELECT "T1"."Ten", "T1"."Two" FROM "/shared/R"."R" "T1" WHERE "T1"."Ten" = 1)",
         makeReportRecord(LR"(SELECT "A"."x" s_2, "A"."y" s_10 FROM "SA")", {{L"Ten", 10}, {L"Two", 2}}), 2,
         R"(SELECT "T1"."s_10", "T1"."s_2" FROM (SELECT "A"."x" s_2, "A"."y" s_10 FROM "SA" WHERE ("s_10" = 1)) )"
         R"("T1" WHERE "T1"."s_10" = 1)"},
        {"a name that is no report column stays",
         LR"(SELECT T1."Brand", T1."Other" FROM "/shared/Sales/Plain"."Plain" "T1")",
         makeReportRecord(kPlainReport, kBrandRevenue), 2,
         R"(SELECT "T1"."s_1", "T1"."Other" FROM (SELECT "Products"."Brand" s_1, "Base Facts"."Revenue" s_2 FROM )"
         R"("Sample Sales" WHERE "Products"."Brand" <> 'Generic') "T1")"},
        {"report SQL with $ and backslashes goes in as it is",
         LR"(SELECT T1."Brand" FROM "/shared/R"."R" "T1" WHERE T1."Brand" = '$1\0')",
         makeReportRecord(LR"(SELECT "A"."x$1" s_1 FROM "SA" WHERE "A"."y" = '$&\1')", {{L"Brand", 1}}), 2,
         R"(SELECT "T1"."s_1" FROM (SELECT "A"."x$1" s_1 FROM "SA" WHERE ("s_1" = '$1\0') AND ("A"."y" = '$&\1')) )"
         R"("T1" WHERE "T1"."s_1" = '$1\0')"},
    };
    // The braces matter: with parentheses instead, this line would declare a function taking a
    // function, not an object. One rewriter serves the whole table, so state carried over from one
    // case would show up as a mismatch in a later one.
    ReportParserRewrite rewrite{ParserRewriteSettings()};
    // The loop variable is not const, so the route gets the record itself and not a read-only view
    // of it.
    for (Case& c : cases) {
        QueryOptions options;
        QueryRequest request;
        request.kind = c.kind;
        // The request holds only a pointer, so options has to be declared first and live as long
        // as the request is used. Both are new for each case, which keeps one case's results out
        // of the next.
        request.options = &options;
        std::wstring text = c.query;
        // A return of 0 does not prove that anything was rewritten, since the route also gives 0
        // when there is nothing to do. Only the comparison of the text tells the two apart.
        EXPECT_EQ(rewrite.ModifyReportsQueryUsingParser(request, text, c.record), 0) << c.name;
        EXPECT_EQ(flat(text), c.expected) << c.name;
    }
}

// Fixes the meaning of the two return values: 0 when the query gives the route no work, -1 when
// the record cannot describe the report. The text must stay as it was in both.
TEST(ReportGeneralRoute, NothingToDoOrNoTableInformation)
{
    ReportParserRewrite rewrite{ParserRewriteSettings()};
    QueryOptions options;
    QueryRequest request;
    request.kind = 2;
    request.options = &options;

    // No FROM "<path>" "<alias>": nothing to do.
    const std::wstring withoutAlias = LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain")";
    std::wstring text = withoutAlias;
    SubjectAreaInfo record = makeReportRecord(kPlainReport, kBrandRevenue);
    EXPECT_EQ(rewrite.ModifyReportsQueryUsingParser(request, text, record), 0);
    // Compared without flat on purpose, because untouched means the same characters, layout
    // included. Parsing the text and writing it back would already fail here.
    EXPECT_EQ(text, withoutAlias);

    // A record without columns, or without report SQL: -1, text unchanged,
    // whether the path has an alias or not.
    const std::wstring withAlias = LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain" "T1")";
    SubjectAreaInfo noColumns = makeReportRecord(kPlainReport, {});
    SubjectAreaInfo noSql = makeReportRecord(L"", kBrandRevenue);
    // The query without an alias gave 0 above with a full record and must give -1 here. The check
    // of the record therefore has to come before the search for an aliased path.
    for (const std::wstring& query : {withAlias, withoutAlias}) {
        for (SubjectAreaInfo* r : {&noColumns, &noSql}) {
            // Set anew in each round, so that a change made in one combination cannot pass into
            // the next.
            text = query;
            EXPECT_EQ(rewrite.ModifyReportsQueryUsingParser(request, text, *r), -1) << wideToUtf8(query);
            EXPECT_EQ(text, query);
        }
    }
}

// The filter route on the client's text and its block descriptions.
int filterRoute(ReportParserRewrite& rewrite, std::wstring& text, SubjectAreaInfo& record, bool tenG)
{
    // The descriptions are taken from the text before the route changes it, so both arguments of
    // the call below speak of the same statement.
    ParsedText parsed(text);
    kssqlparser::QueryBlockInfoList blocks;
    // A text that does not parse leaves blocks empty. The route accepts that: with an empty list
    // and a complete record it returns 0 and keeps the text.
    if (parsed.ok())
        kssqlparser::describeQueryBlocks(parsed.block, blocks);
    return rewrite.ModifyReportsQueryforfilterqueryUsingParser(text, record, tenG, blocks);
}

// Unlike the general route, no derived table is built here. The client's column is replaced by the
// expression behind its s_N, and the path by the report's own FROM and WHERE: `"T1"."Brand"` leads
// to s_1, then to `"Products"."Brand"`, read from `"Sample Sales"`. For the aggregate report the
// expression comes from the inner block, and its GROUP BY and ORDER BY do not come along. A UNION
// report repeats the client's select, DISTINCT included, in each branch.
TEST(ReportFilterRoute, TableOfReportsInBothServerModes)
{
    struct Case {
        const char* name;
        const wchar_t* query;
        SubjectAreaInfo record;
        const char* expected;
    } cases[] = {
        {"plain report: its expression and table, its WHERE",
         LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain" "T1")", makeReportRecord(kPlainReport, kBrandRevenue),
         R"(SELECT "Products"."Brand" FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic'))"},
        {"aggregate report: the expression of its FROM sub-query",
         LR"(SELECT "T1"."Brand" AS "Brand" FROM "/shared/Sales/Margins"."Margins" "T1")",
         makeReportRecord(kAggregateReport, kBrandRevenue),
         R"(SELECT "Products"."Brand" AS "Brand" FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic'))"},
        {"UNION report: one branch per union branch",
         LR"(SELECT DISTINCT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")",
         makeReportRecord(kUnionReport, kRegionRevenue, L"UNION ALL"),
         R"((SELECT DISTINCT "Markets"."Region" FROM "Sales A" WHERE ("Markets"."City" = 'Paris')) UNION ALL )"
         R"((SELECT DISTINCT "Markets"."Region" FROM "Sales B"))"},
        {"CASE expression in parentheses", LR"(SELECT DISTINCT "T1"."K" FROM "/shared/R"."R" "T1")",
         makeReportRecord(LR"(SELECT CASE WHEN "A"."x" > 1 THEN 'big' ELSE 'small' END s_3 FROM "SA")", {{L"K", 3}}),
         R"(SELECT DISTINCT (CASE WHEN "A"."x" > 1 THEN 'big' ELSE 'small' END) FROM "SA")"},
        {"s_10 before s_2, a column named twice mapped once",
         LR"(SELECT DISTINCT "T1"."Ten" FROM "/shared/R"."R" "T1" WHERE "T1"."Two" = 'a' OR "T1"."Ten" = 'b')",
         makeReportRecord(LR"(SELECT "A"."x" s_2, "A"."y" s_10 FROM "SA")", {{L"Ten", 10}, {L"Two", 2}}),
         R"(SELECT DISTINCT "A"."y" FROM "SA" WHERE "A"."x" = 'a' OR "T1"."Ten" = 'b')"},
        {"report texts with $ and backslashes go in as they are",
         LR"(SELECT DISTINCT "T1"."K" FROM "/shared/R"."R" "T1")",
         makeReportRecord(LR"(SELECT "A"."x$1\0" s_3 FROM "S$&")", {{L"K", 3}}),
         R"(SELECT DISTINCT "A"."x$1\0" FROM "S$&")"},
        {"no report column named: unchanged", LR"(SELECT DISTINCT "T1"."Other" FROM "/shared/R"."R" "T1")",
         makeReportRecord(kPlainReport, kBrandRevenue), R"(SELECT DISTINCT "T1"."Other" FROM "/shared/R"."R" "T1")"},
    };
    ReportParserRewrite rewrite{ParserRewriteSettings()};
    for (Case& c : cases) {
        // Both modes must give the same text. The query is copied for each run but the record is
        // shared, so a run that altered the record could make the second one fail.
        for (bool tenG : {false, true}) {
            std::wstring text = c.query;
            EXPECT_EQ(filterRoute(rewrite, text, c.record, tenG), 0) << c.name;
            EXPECT_EQ(flat(text), c.expected) << c.name << (tenG ? " (v5)" : "");
        }
    }
}

// Each half leaves out one input: first the block descriptions with a complete record, which
// counts as nothing to do, then the report SQL with descriptions present, which is an error.
TEST(ReportFilterRoute, NoDescriptionsOrNoTableInformation)
{
    ReportParserRewrite rewrite{ParserRewriteSettings()};
    SubjectAreaInfo record = makeReportRecord(kPlainReport, kBrandRevenue);
    std::wstring text = LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain" "T1")";
    EXPECT_EQ(rewrite.ModifyReportsQueryforfilterqueryUsingParser(text, record, false, {}), 0);
    EXPECT_EQ(text, LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain" "T1")");
    SubjectAreaInfo empty = makeReportRecord(L"", kBrandRevenue);
    // The text is not set again before this call, because the check above has just shown it to be
    // unchanged.
    EXPECT_EQ(filterRoute(rewrite, text, empty, false), -1);
    EXPECT_EQ(text, LR"(SELECT T1."Brand" FROM "/shared/Sales/Plain"."Plain" "T1")");
}

// A statement's own filter rewrite per branch: the UNION rewrite joins the
// branches it rewrote and keeps the query when none was.
class BranchCounter : public ReportParserRewrite
{
  public:
    using ReportParserRewrite::ReportParserRewrite;
    // Stands in for the per-branch rewrite that the UNION rewrite calls. A result of 1 says that
    // query now holds the rewritten branch, 0 that this branch adds nothing. The parameters
    // without a name play no part in the decision.
    int modifyQueryforFilter2UsingParser(std::wstring& query, const std::wstring& inner, const std::wstring&,
                                         const ReportColumnMap&, std::wstring, bool,
                                         const kssqlparser::QueryBlockInfo&) override
    {
        // Counted before the test below, so a branch that is turned down counts too.
        ++calls;
        // inner is the text of the branch at hand, and "Sales B" occurs only in the second branch
        // of kUnionReport. Exactly one of the two branches is therefore rewritten.
        if (inner.find(L"Sales B") == std::wstring::npos)
            return 0;
        // Written without parentheses, so that those in the joined result can only come from the
        // UNION rewrite.
        query = L"SELECT 'B'";
        return 1;
    }
    int calls = 0;
};

TEST(ReportFilterRoute, UnionBranchesThroughTheStatementsOwnFilterRewrite)
{
    BranchCounter rewrite{ParserRewriteSettings()};
    ParsedText report(kUnionReport);
    kssqlparser::QueryBlockInfoList blocks;
    // A fatal check, because the next line hands the parsed block on and has nothing valid to work
    // with if the parse failed.
    ASSERT_TRUE(report.ok());
    kssqlparser::describeQueryBlocks(report.block, blocks);
    // Three blocks: the outer select and the two union branches, with the "Sales B" branch last.
    // The call count and the pop_back below both rest on this, hence ASSERT rather than EXPECT.
    ASSERT_EQ(blocks.size(), 3u);
    std::wstring query = L"SELECT client";
    EXPECT_TRUE(rewrite.modifyUnionQueryforFilterUsingParser(query, L"inner", L"", {}, L"", L"UNION", false, blocks));
    // One rewritten branch comes back in parentheses and without the word UNION, since there is
    // nothing to join it to.
    EXPECT_EQ(query, L"(SELECT 'B')");
    // Two calls for three blocks: the outer select is not handed to the filter rewrite as a
    // branch.
    EXPECT_EQ(rewrite.calls, 2);
    // An empty inner text, or no branch rewritten: the query stays.
    EXPECT_FALSE(rewrite.modifyUnionQueryforFilterUsingParser(query, L"", L"", {}, L"", L"UNION", false, blocks));
    // Takes away the "Sales B" block, the one branch that the override rewrites. What remains gets
    // 0 from it, which leads to the case where no branch was rewritten.
    blocks.pop_back();
    // Needed because query still holds `(SELECT 'B')` from the first call.
    query = L"SELECT client";
    EXPECT_FALSE(rewrite.modifyUnionQueryforFilterUsingParser(query, L"inner", L"", {}, L"", L"UNION", false, blocks));
    EXPECT_EQ(query, L"SELECT client");
}

// The parser route's whole pipeline on a report query: its catalog lookup
// gives the report record, the finishing step picks the route.
struct ReportLookup : TableMetadataLookup {
    // Handed out for whatever table name is asked for, so a test sets it before the rewriter runs.
    // Each lookup assigns a copy, and changes to that copy do not come back here.
    SubjectAreaInfo record;
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& out) override { out = record; }
    // No query in these cases selects `*`, so a plain success carrying false is enough.
    Result<bool> handleSelectStar(const std::wstring&) override { return Result<bool>::success(false); }
};

// The expected texts differ from those of the general route above. The report goes in whole as
// "ks_report", and a select around it turns the numbers back into names, `s_1 AS "Brand"`. The
// client's `"T1"."Brand"` and its WHERE can then stay as written, and nothing is merged into the
// report's own conditions. Items without a column entry, such as s_0, are not passed on by that
// select.
TEST(ReportParserPipeline, RouteChosenByTheFinishingStep)
{
    struct Case {
        const char* name;
        const wchar_t* query;
        SubjectAreaInfo record;
        const char* expected;
    } cases[] = {
        {"general query with a derived table of the client",
         LR"(SELECT "X"."b" FROM (SELECT "T1"."Brand" b FROM "/shared/Sales/Margins"."Margins" "T1" )"
         LR"(WHERE "T1"."Revenue" > 1) "X")",
         makeReportRecord(kAggregateReport, kBrandRevenue),
         // The report whole inside; the client's filter on its result.
         R"(SET VARIABLE QUERY_SRC_CD='Report';SELECT "X"."b" AS "b" FROM (SELECT "T1"."Brand" b FROM (SELECT s_1 AS )"
         R"("Brand", s_2 AS "Revenue", s_3 AS "Total" FROM (SELECT s_0, s_1, s_2, s_3 FROM (SELECT 0 s_0, )"
         R"("Products"."Brand" s_1, "Base Facts"."Revenue" s_2, REPORT_SUM("Base Facts"."Revenue" BY) s_3 FROM )"
         R"("Sample Sales" WHERE ("Products"."Brand" <> 'Generic') GROUP BY "Products"."Brand") djm ORDER BY 2 ASC )"
         R"(NULLS LAST) "ks_report") "T1" WHERE "T1"."Revenue" > 1) "X")"},
        // DISTINCT over the whole union: a region of both branches comes once.
        {"filter query on a UNION report",
         LR"(SELECT DISTINCT "T1"."Region" FROM "/shared/Sales/Regions"."Regions" "T1")",
         makeReportRecord(kUnionReport, kRegionRevenue, L"UNION ALL"),
         R"(SET VARIABLE QUERY_SRC_CD='Report';SELECT DISTINCT "T1"."Region" AS "Region" FROM (SELECT s_1 AS "Region", s_2 AS )"
         R"("Revenue" FROM (SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 )"
         R"(FROM "Sales A" WHERE "Markets"."City" = 'Paris') UNION ALL (SELECT 0 s_0, "Markets"."Region" s_1, )"
         R"("Facts"."Revenue" s_2 FROM "Sales B")) djm ORDER BY 2) "ks_report") "T1")"},
        {"the report's own two-part table stays inside its derived table",
         LR"(SELECT "X"."b" FROM (SELECT "T1"."Brand" b FROM "/shared/R"."R" "T1") "X")",
         makeReportRecord(LR"(SELECT "A"."x" s_1 FROM "SA"."T")", {{L"Brand", 1}}),
         R"(SET VARIABLE QUERY_SRC_CD='Report';SELECT "X"."b" AS "b" FROM (SELECT "T1"."Brand" b FROM (SELECT s_1 AS )"
         R"("Brand" FROM (SELECT "A"."x" s_1 FROM "SA"."T") "ks_report") "T1") "X")"},
    };
    // The report's prefix statement goes in front (regenerated by the GROUP BY
    // step when the text has one).
    for (Case& c : cases) {
        ReportLookup lookup;
        lookup.record = c.record;
        // Set on the lookup's own copy, so the record in the case table stays as built. The prefix
        // is expected at the very start of each result, directly before the SELECT.
        lookup.record.item.reportSqlPrefix = L"SET VARIABLE QUERY_SRC_CD='Report';";
        // The rewriter is given the address of lookup, so lookup is declared before it and
        // outlives it.
        ParserQueryRewriter rewriter(1, ParserRewriteSettings(), 0, &lookup);
        QueryOptions options;
        QueryRequest request;
        request.kind = 2;
        request.options = &options;
        std::wstring text = c.query;
        // Zero or more is accepted, as the value itself is not what is tested; the routes above
        // use -1 for missing table information.
        EXPECT_GE(rewriter.ModifyQueryUsingParser(request, text), 0) << c.name;
        // The pipeline reports back through the options that the request points to. They are new
        // for each case, so a 1 cannot be left over from the case before.
        EXPECT_EQ(options.reportsQuery, 1) << c.name;
        EXPECT_EQ(flat(text), c.expected) << c.name;
    }
}

} // namespace
