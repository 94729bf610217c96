// Report-query rewriting over hand-built report records: the report's SQL in
// place of its path with the client's WHERE merged, sub-query splitting,
// filter queries in both server modes, UNION reports and their filters.
// Expected texts are written out by hand.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "ksobiee/RequestKind.h"
#include "statement/reports/ReportQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// The generic rewrites' report table is named R.
SubjectAreaInfo reportRecord(const std::wstring& sql, const std::vector<ReportColumn>& columns,
                             const std::wstring& unionKeyword = L"")
{
    // The table is named R in UNION records too, though their queries call the report "U". The
    // expected texts keep "U", so the alias in the result comes from the client's query and not
    // from the record.
    return makeReportRecord(sql, columns, unionKeyword, L"R");
}

// A report without a FROM sub-query.
const wchar_t* const kPlainSql = LR"(SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales")";
// A report over a FROM sub-query with a REPORT_AGGREGATE column and a WHERE inside.
const wchar_t* const kAggregateSql =
    LR"(SELECT s_0, s_1, s_2, REPORT_AGGREGATE(s_2 BY s_1) s_3 FROM (SELECT 0 s_0, "Products"."Brand" s_1, )"
    LR"("Facts"."Revenue" s_2 FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic')) djm ORDER BY 2)";
// A UNION ALL report whose branches stand in brackets.
const wchar_t* const kUnionSql =
    LR"(SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A") )"
    LR"(UNION ALL (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales B")) djm)";

// Pairs a client name with its N: "Revenue" is 2, so it is looked up as s_2, or as ks_s_2 once the
// outer names are renamed. A client's '*' is expanded from this list in this order, so a change
// here also changes the expected texts of the '*' cases.
const std::vector<ReportColumn> kSalesColumns = {{L"Brand", 1}, {L"Revenue", 2}, {L"Total", 3}};
// s_0, the constant 0 that the branches select, has no entry because no client name leads to it.
// The rewrite still renames it to ks_s_0 in the outer select list.
const std::vector<ReportColumn> kRegionColumns = {{L"Region", 1}, {L"Revenue", 2}};

// One row is a report (its SQL, columns and union keyword), a client query against it and the
// complete text the rewrite must give.
struct RewriteCase {
    const char* what;
    const wchar_t* reportSql;
    std::vector<ReportColumn> columns;
    // Empty for a plain report. makeReportRecord derives the unionReport flag from this being
    // non-empty, so the keyword alone decides which path the record takes.
    const wchar_t* unionKeyword;
    // Decides whether the metadata condition is added: the UNION report gets (1=2) in its branches
    // on REQUEST_SCHEMA and none on REQUEST_BLOCK_READ. The plain report gets none even on
    // REQUEST_SCHEMA.
    int32_t kind;
    const wchar_t* query;
    // Compared character by character, so the doubled blanks where pieces are joined are part of
    // the expectation.
    const wchar_t* expected;
};

// ModifyReportsQuery turns the quoted path into a derived table holding the report's SQL and
// renames the client's columns to that table's names. These are s_N as long as the report reads
// its subject area directly, and ks_s_N when the report's own FROM is a sub-query, because its
// outer select list is then given new aliases. A client WHERE ends up twice: inside the report
// with bare names, and outside with the alias.
TEST(ReportQueryRewrite, ReportSqlTakesThePlaceOfItsPath)
{
    // In the aggregate case Revenue has number 2, so the client's "R"."Revenue" > 10 becomes
    // ("s_2" > 10) in the inner sub-query, where s_2 is defined, and "R"."ks_s_2" > 10 outside.
    // The report's own condition is put in brackets when the two are joined. This matters when it
    // holds an OR: in (client) AND (a OR b), dropping the second pair would let the AND bind to a
    // alone and let rows matching b past the client's condition.
    const std::vector<RewriteCase> cases = {
        {"plain report: columns become the alias and s_N", kPlainSql, kSalesColumns, L"", REQUEST_SCHEMA,
         LR"(SELECT "R"."Brand" AS "Brand", "R"."Revenue" AS "Revenue" FROM "/shared/Sales/R"."R" "R")",
         LR"(SELECT "R"."s_1" AS "Brand", "R"."s_2" AS "Revenue" FROM (SELECT "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales") "R")"},
        {"plain report: the client's WHERE goes into the report without the alias", kPlainSql, kSalesColumns, L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" WHERE ("R"."Revenue" > 1000))",
         LR"(SELECT "R"."s_1" AS "Brand" FROM (SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 )"
         LR"(FROM "Sample Sales" WHERE ("s_2" > 1000)) "R" WHERE ("R"."s_2" > 1000))"},
        {"aggregate report: outer s_N become ks_s_N except inside REPORT_AGGREGATE, whose item keeps one "
         "alias; client WHERE and report WHERE joined as (client) AND (report)",
         kAggregateSql, kSalesColumns, L"", REQUEST_BLOCK_READ,
         LR"(SELECT "R"."Brand" AS "Brand", "R"."Total" AS "Total" FROM "/shared/Sales/R"."R" "R" )"
         LR"(WHERE "R"."Revenue" > 10)",
         LR"(SELECT "R"."ks_s_1" AS "Brand", "R"."ks_s_3" AS "Total" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, )"
         LR"(s_2 AS ks_s_2, REPORT_AGGREGATE(s_2 BY s_1) ks_s_3 FROM (SELECT 0 s_0, "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales" WHERE ("s_2" > 10) AND ("Products"."Brand" <> 'Generic')) )"
         LR"(djm ORDER BY 2) "R" WHERE "R"."ks_s_2" > 10)"},
        {"UNION report on the schema request: the client's condition and the metadata condition in "
         "every branch",
         kUnionSql, kRegionColumns, L"UNION ALL", REQUEST_SCHEMA,
         LR"(SELECT "U"."Region" AS "Region" FROM "/shared/Sales/U"."U" "U" WHERE ("U"."Revenue" > 5))",
         LR"(SELECT "U"."ks_s_1" AS "Region" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM )"
         LR"((SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A" WHERE (1=2) AND ("s_2" > 5)  )"
         LR"(UNION ALL SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales B" )"
         LR"(WHERE (1=2) AND ("s_2" > 5)) djm) "U" WHERE ("U"."ks_s_2" > 5))"},
        {"UNION report on a block read: no metadata condition", kUnionSql, kRegionColumns, L"UNION ALL",
         REQUEST_BLOCK_READ, LR"(SELECT "U"."Region" AS "Region" FROM "/shared/Sales/U"."U" "U")",
         LR"(SELECT "U"."ks_s_1" AS "Region" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 FROM )"
         LR"(((SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A") )"
         LR"(UNION ALL (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales B")) djm) "U")"},
        {"a report whose FROM sub-query sits in its WHERE: that WHERE comes back after the client's",
         LR"(SELECT "A"."x" s_1 FROM "SA" WHERE "A"."y" = 2 OR "A"."y" IN (SELECT t.y FROM (SELECT "B"."y" y )"
         LR"(FROM "SB") t))",
         {{L"X", 1}},
         L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT "R"."X" AS "X" FROM "/shared/R"."R" "R" WHERE "R"."X" = 1)",
         LR"(SELECT "R"."s_1" AS "X" FROM (SELECT "A"."x" s_1 FROM "SA" WHERE ("s_1" = 1) AND ("A"."y" = 2 OR )"
         LR"("A"."y" IN (SELECT t.y FROM (SELECT "B"."y" y FROM "SB") t))) "R" WHERE "R"."s_1" = 1)"},
        {"s_1 and s_10 are separate names; a quoted name holding s_2 is left alone",
         LR"(SELECT s_1, s_10, "x_s_2" FROM (SELECT "A"."One" s_1, "A"."Ten" s_10 FROM "SA") t)",
         {{L"One", 1}, {L"Ten", 10}},
         L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT "R"."Ten" AS "Ten", "R"."One" AS "One" FROM "/shared/R"."R" "R")",
         LR"(SELECT "R"."ks_s_10" AS "Ten", "R"."ks_s_1" AS "One" FROM (SELECT s_1 AS ks_s_1, s_10 AS ks_s_10, )"
         LR"("x_s_2" FROM (SELECT "A"."One" s_1, "A"."Ten" s_10 FROM "SA") t) "R")"},
        {"two s_N names separated only by blanks keep the first",
         LR"(SELECT s_1 s_1, s_2 FROM (SELECT "A"."One" s_1, "A"."Two" s_2 FROM "SA") t)",
         {{L"One", 1}, {L"Two", 2}},
         L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT "R"."One" AS "One" FROM "/shared/R"."R" "R")",
         LR"(SELECT "R"."ks_s_1" AS "One" FROM (SELECT s_1 AS ks_s_1, s_2 AS ks_s_2 FROM )"
         LR"((SELECT "A"."One" s_1, "A"."Two" s_2 FROM "SA") t) "R")"},
        {"report SQL and client text go in literally: $ sequences and the placeholder stay",
         LR"(SELECT "A"."x" s_1 FROM "SA" WHERE "A"."y" = '$1 $& \1')",
         {{L"X", 1}},
         L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT "R"."X" AS "<<reports_query>>" FROM "/shared/R"."R" "R")",
         LR"(SELECT "R"."s_1" AS "<<reports_query>>" FROM (SELECT "A"."x" s_1 FROM "SA" WHERE "A"."y" = '$1 $& \1') )"
         LR"("R")"},
        {"two derived tables at one level: each rewritten by itself and put back", kPlainSql, kSalesColumns, L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT a."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R") a JOIN )"
         LR"((SELECT "R"."Revenue" AS "Revenue" FROM "/shared/Sales/R"."R" "R") b ON 1=1)",
         LR"(SELECT a."Brand" FROM (SELECT "R"."s_1" AS "Brand" FROM (SELECT "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales") "R") a JOIN (SELECT "R"."s_2" AS "Revenue" FROM )"
         LR"((SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales") "R") b ON 1=1)"},
        {"a single chain of nested sub-queries is rewritten in one go", kPlainSql, kSalesColumns, L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT t."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R") t)",
         LR"(SELECT t."Brand" FROM (SELECT "R"."s_1" AS "Brand" FROM (SELECT "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales") "R") t)"},
        {"no quoted alias after the path: bare column names, '*' as the report's columns", kPlainSql, kSalesColumns,
         L"", REQUEST_BLOCK_READ, LR"(SELECT * FROM "/shared/Sales/R"."R")",
         LR"(SELECT "s_1" "Brand", "s_2" "Revenue", "s_3" "Total" FROM (SELECT "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales"))"},
        {"'*' with an alias: the report's columns under their names",
         kPlainSql,
         {{L"Brand", 1}, {L"Revenue", 2}},
         L"",
         REQUEST_BLOCK_READ,
         LR"(SELECT * FROM "/shared/Sales/R"."R" "R")",
         LR"(SELECT "R"."s_1" "Brand", "R"."s_2" "Revenue" FROM (SELECT "Products"."Brand" s_1, )"
         LR"("Facts"."Revenue" s_2 FROM "Sample Sales") "R")"},
        {"lower-case from: the path is replaced as after FROM", kPlainSql, kSalesColumns, L"", REQUEST_BLOCK_READ,
         LR"(SELECT "R"."Brand" AS "Brand" from "/shared/Sales/R"."R" "R")",
         LR"(SELECT "R"."s_1" AS "Brand" FROM (SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM )"
         LR"("Sample Sales") "R")"},
        {"no quoted name after FROM: unchanged", kPlainSql, kSalesColumns, L"", REQUEST_BLOCK_READ,
         LR"(SELECT a FROM t WHERE 1=1)", LR"(SELECT a FROM t WHERE 1=1)"},
    };
    // Record, options, request and rewriter are built anew in the loop, so nothing one case leaves
    // behind can reach the next.
    for (const RewriteCase& c : cases) {
        SubjectAreaInfo record = reportRecord(c.reportSql, c.columns, c.unionKeyword);
        QueryOptions options;
        QueryRequest request;
        request.kind = c.kind;
        // The request holds a pointer to the options, so they have to live at least until the
        // rewrite call has returned.
        request.options = &options;
        std::wstring text = c.query;
        ReportTableRewrite rewriter;
        // The text is rewritten in place. The return value 0 does not mean that something changed:
        // the query without a quoted name after FROM also gives 0 and stays as it was.
        EXPECT_EQ(rewriter.ModifyReportsQuery(request, text, record), 0) << c.what;
        // Both sides are converted to UTF-8, so a mismatch is printed as ordinary narrow text.
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.expected)) << c.what;
    }
}

// A record without a table, without columns or without SQL gives -1 from both entry points. The
// caller's text must then be exactly what it passed in, with no part of the rewrite done.
TEST(ReportQueryRewrite, MissingReportInformationFailsAndKeepsTheQuery)
{
    const std::wstring query = LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R")";
    // Each record lacks one thing and has the others, so a failing row points to the check that is
    // missing.
    std::vector<std::pair<const char*, SubjectAreaInfo>> records = {
        {"no table", reportRecord(kPlainSql, kSalesColumns)},
        {"no column", reportRecord(kPlainSql, {})},
        {"no report SQL", reportRecord(L"", kSalesColumns)},
    };
    // makeReportRecord adds a table even when it gets no columns, so the record without a table is
    // made by clearing the list afterwards. The index relies on "no table" being the first row.
    records[0].second.tables.clear();
    for (auto& [what, record] : records) {
        QueryOptions options;
        QueryRequest request;
        request.options = &options;
        std::wstring text = query;
        ReportTableRewrite rewriter;
        EXPECT_EQ(rewriter.ModifyReportsQuery(request, text, record), -1) << what;
        EXPECT_EQ(text, query) << what;
        // The second entry point gets its own copy of the query, so its check does not depend on
        // what the first call did to text.
        std::wstring filter = query;
        // The last argument chooses the 10g mode; false is the normal mode.
        EXPECT_EQ(rewriter.ModifyReportsQueryforfilterquery(filter, record, false), -1) << what;
        EXPECT_EQ(filter, query) << what;
    }
}

TEST(ReportQueryRewrite, AClientsEmptyParenthesesAreNoPlaceOfACutOutSubQuery)
{
    // A cut-out sub-query leaves a mark of its own, so the client's "( )"
    // stays as written and the sub-queries around it are rewritten.
    SubjectAreaInfo record = reportRecord(kPlainSql, kSalesColumns);
    QueryOptions options;
    QueryRequest request;
    request.options = &options;
    // Two derived tables and one client-written "( )" stand at the same level. If the empty pair
    // counted as a place to fill, there would be three places for two sub-queries, and a sub-query
    // could go back to the wrong one.
    std::wstring text =
        LR"(SELECT a."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R") a JOIN )"
        LR"((SELECT "R"."Revenue" AS "Revenue" FROM "/shared/Sales/R"."R" "R") b ON 1=1 JOIN ( ) c ON 1=1)";
    // The assertion ends the test on a failure code, as comparing the text would then say nothing
    // more.
    ASSERT_EQ(ReportTableRewrite().ModifyReportsQuery(request, text, record), 0);
    EXPECT_EQ(wideToUtf8(text),
              wideToUtf8(LR"(SELECT a."Brand" FROM (SELECT "R"."s_1" AS "Brand" FROM (SELECT "Products"."Brand" s_1, )"
                         LR"("Facts"."Revenue" s_2 FROM "Sample Sales") "R") a JOIN (SELECT "R"."s_2" AS "Revenue" )"
                         LR"(FROM (SELECT "Products"."Brand" s_1, "Facts"."Revenue" s_2 FROM "Sample Sales") "R") b )"
                         LR"(ON 1=1 JOIN ( ) c ON 1=1)"));
}

// A statement whose sub-queries cannot be put back is refused with the
// reason: neither a half-rewritten text nor the catalog path reaches the
// server.
TEST(ReportQueryRewrite, SubQueriesThatCannotBePutBackAreRefusedWithTheReason)
{
    // The bracket opened after JOIN has no partner: the query has two "(" and one ")". The first
    // derived table is complete, so the refusal must come although part of the statement could be
    // rewritten.
    const std::vector<std::pair<const char*, std::wstring>> cases = {
        {"a sub-query that never closes has no hole to go back to",
         LR"(SELECT a."Brand" FROM (SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R") a JOIN )"
         LR"((SELECT "R"."Revenue" AS "Revenue" FROM "/shared/Sales/R"."R" "R" b ON 1=1)"},
    };
    for (const auto& [what, query] : cases) {
        SubjectAreaInfo record = reportRecord(kPlainSql, kSalesColumns);
        QueryOptions options;
        QueryRequest request;
        request.options = &options;
        std::wstring text = query;
        ReportTableRewrite rewriter;
        // The exception is caught by hand because its message is checked as well as its type.
        try {
            // Expected to throw, which is why the return value is not looked at. An exception of
            // another type is not caught here and makes gtest fail the test.
            rewriter.ModifyReportsQuery(request, text, record);
            // Reached only when the call returned normally; the message then shows the text that
            // would have gone on to the server.
            ADD_FAILURE() << what << ": not refused; sent " << wideToUtf8(text);
        } catch (const rewrite::RefusedStatement& e) {
            // The message has to name both the step that gave up and the reason. Searching for the
            // two parts leaves the wording around them free.
            EXPECT_NE(e.message().find(L"step SplitSubQuery"), std::wstring::npos) << what;
            EXPECT_NE(e.message().find(L"a sub-query never closes"), std::wstring::npos) << what;
        }
    }
}

// The constructor argument takes the place of the (1=2) that a default-built rewriter adds.
// Whether it is used at all depends on the request kind and on usesConfiguredSubjectArea in the
// options.
TEST(ReportQueryRewrite, TheMetadataConditionComesFromTheSetting)
{
    SubjectAreaInfo record = reportRecord(kUnionSql, kRegionColumns, L"UNION ALL");
    QueryOptions options;
    QueryRequest request;
    // Needed for the condition to appear: a block read of the same UNION report adds none.
    request.kind = REQUEST_SCHEMA;
    request.options = &options;
    std::wstring text = LR"(SELECT "U"."Region" AS "Region" FROM "/shared/Sales/U"."U" "U")";
    ReportTableRewrite rewriter(L"(0=1)");
    ASSERT_EQ(rewriter.ModifyReportsQuery(request, text, record), 0);
    // The client has no WHERE here, so the condition stands alone after the keyword, without an
    // AND. The branches also lose their own brackets, which they keep when no condition is added.
    EXPECT_EQ(wideToUtf8(text),
              wideToUtf8(LR"(SELECT "U"."ks_s_1" AS "Region" FROM (SELECT s_0 AS ks_s_0, s_1 AS ks_s_1, s_2 AS ks_s_2 )"
                         LR"(FROM (SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 FROM "Sales A"  )"
                         LR"(WHERE (0=1) UNION ALL SELECT 0 s_0, "Markets"."Region" s_1, "Facts"."Revenue" s_2 )"
                         LR"(FROM "Sales B" WHERE (0=1)) djm) "U")"));

    // The subject area is not the configured one: no condition.
    options.usesConfiguredSubjectArea = 0;
    // The first call overwrote text, so the query is set again. The request is reused as it is and
    // sees the changed option through its pointer.
    text = LR"(SELECT "U"."Region" AS "Region" FROM "/shared/Sales/U"."U" "U")";
    ASSERT_EQ(rewriter.ModifyReportsQuery(request, text, record), 0);
    // Checks that the condition is absent and leaves the rest of the text to the block-read case
    // above.
    EXPECT_EQ(text.find(L"(0=1)"), std::wstring::npos) << wideToUtf8(text);
}

// Like RewriteCase, but with the server mode in place of a request kind, since the filter entry
// point takes no request.
struct FilterCase {
    const char* what;
    const wchar_t* reportSql;
    std::vector<ReportColumn> columns;
    const wchar_t* unionKeyword;
    // False for the normal mode, true for 10g. The modes differ in how they look for the s_N
    // aliases in the report's select list: the normal mode skips bracketed groups, the 10g mode
    // does not.
    bool tenG;
    const wchar_t* query;
    // The same as query where the rewrite is expected to leave the text alone.
    const wchar_t* expected;
};

// A filter query gets no derived table. ModifyReportsQueryforfilterquery finds the column's
// number, takes the expression that carries this s_N in the report and writes it in place of the
// client's column; FROM then names the report's subject area. "R"."Brand" has number 1, s_1 stands
// for "Products"."Brand", and the result selects that from "Sample Sales" under the client's
// alias. GROUP BY and WHERE columns are replaced the same way, and the report's WHERE goes in
// before GROUP BY.
TEST(ReportFilterRewrite, FilterQueriesReadTheSubjectArea)
{
    // For MAX(s_1) s_2 the normal mode passes over the bracketed s_1 and so takes the whole call
    // as the expression of s_2. Text order puts s_10 before s_2 because '1' sorts before '2',
    // which shows in where the blanks fall. In a UNION report a branch that lacks the column
    // disappears together with the keyword that would have joined it, so one remaining branch
    // stands alone in its brackets.
    const std::vector<FilterCase> cases = {
        {"the column becomes the report's expression, FROM the subject area, the report's WHERE added", kAggregateSql,
         kSalesColumns, L"", false,
         LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R" GROUP BY "R"."Brand")",
         LR"(SELECT "Products"."Brand"  AS "Brand" FROM "Sample Sales"  WHERE ("Products"."Brand" <> 'Generic') )"
         LR"(GROUP BY "Products"."Brand" )"},
        {"10g mode: the same for a report without parenthesised items", kAggregateSql, kSalesColumns, L"", true,
         LR"(SELECT "R"."Revenue" AS "Revenue" FROM "/shared/Sales/R"."R" "R")",
         LR"(SELECT "Facts"."Revenue"  AS "Revenue" FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic'))"},
        {"normal mode steps over a parenthesised group",
         LR"(SELECT "A"."x" s_1, MAX(s_1) s_2 FROM "SA")",
         {{L"X", 1}, {L"Top", 2}},
         L"",
         false,
         LR"(SELECT "R"."Top" AS "Top" FROM "/shared/R"."R" "R")",
         LR"(SELECT MAX(s_1)  AS "Top" FROM "SA")"},
        {"10g mode reads into it: the alias found first inside the call is not the one asked for",
         LR"(SELECT "A"."x" s_1, MAX(s_1) s_2 FROM "SA")",
         {{L"X", 1}, {L"Top", 2}},
         L"",
         true,
         LR"(SELECT "R"."Top" AS "Top" FROM "/shared/R"."R" "R")",
         LR"(SELECT )  AS "Top" FROM "SA")"},
        {"a CASE expression is put in parentheses",
         LR"(SELECT 0 s_0, case when "A"."x" > 1 then 'big' else 'small' end s_1 FROM "SA")",
         {{L"Size", 1}},
         L"",
         false,
         LR"(SELECT "R"."Size" AS "Size" FROM "/shared/R"."R" "R")",
         LR"(SELECT (case when "A"."x" > 1 then 'big' else 'small' end ) AS "Size" FROM "SA")"},
        {"s_1 is not read in s_10",
         LR"(SELECT "A"."Ten" s_10, "A"."One" s_1 FROM "SA")",
         {{L"One", 1}, {L"Ten", 10}},
         L"",
         false,
         LR"(SELECT "R"."One" AS "One" FROM "/shared/R"."R" "R")",
         LR"(SELECT "A"."One"  AS "One" FROM "SA")"},
        {"the map is walked in text order, s_10 before s_2",
         LR"(SELECT "A"."Two" s_2, "A"."Ten" s_10 FROM "SA")",
         {{L"Two", 2}, {L"Ten", 10}},
         L"",
         false,
         LR"(SELECT "R"."Two" AS "Two" FROM "/shared/R"."R" "R" WHERE "R"."Ten" = 'x')",
         LR"(SELECT  "A"."Two"  AS "Two" FROM "SA" WHERE "A"."Ten"  = 'x')"},
        {"a column the report does not select leaves the query as it is",
         LR"(SELECT "A"."One" s_1 FROM "SA")",
         {{L"One", 1}, {L"Two", 2}},
         L"",
         false,
         LR"(SELECT "R"."Two" AS "Two" FROM "/shared/R"."R" "R")",
         LR"(SELECT "R"."Two" AS "Two" FROM "/shared/R"."R" "R")"},
        {"union report: one query per branch joined by the union keyword", kUnionSql, kRegionColumns, L"UNION ALL",
         false, LR"(SELECT "U"."Region" AS "Region" FROM "/shared/Sales/U"."U" "U")",
         LR"((SELECT "Markets"."Region"  AS "Region" FROM "Sales A") UNION ALL )"
         LR"((SELECT "Markets"."Region"  AS "Region" FROM "Sales B"))"},
        {"union report in 10g mode", kUnionSql, kRegionColumns, L"UNION ALL", true,
         LR"(SELECT "U"."Revenue" AS "Revenue" FROM "/shared/Sales/U"."U" "U")",
         LR"((SELECT "Facts"."Revenue"  AS "Revenue" FROM "Sales A") UNION ALL )"
         LR"((SELECT "Facts"."Revenue"  AS "Revenue" FROM "Sales B"))"},
        {"union report: a branch without the column is left out",
         LR"(SELECT s_1 FROM ((SELECT "A"."r" s_1 FROM "SA") UNION (SELECT 'none' s_2 FROM "SB")) t)",
         {{L"Region", 1}},
         L"UNION",
         false,
         LR"(SELECT "U"."Region" AS "Region" FROM "/shared/U"."U" "U")",
         LR"((SELECT  "A"."r"  AS "Region" FROM "SA"))"},
        {"DISTINCT stays with the filter query", kAggregateSql, kSalesColumns, L"", false,
         LR"(SELECT DISTINCT "R"."Brand" AS "Brand" FROM "/shared/Sales/R"."R" "R")",
         LR"(SELECT DISTINCT "Products"."Brand"  AS "Brand" FROM "Sample Sales" WHERE ("Products"."Brand" <> 'Generic'))"},
        {"a function call in the select list is no filter query", kAggregateSql, kSalesColumns, L"", false,
         LR"(SELECT MAX("R"."Brand") AS "Brand" FROM "/shared/Sales/R"."R" "R")",
         LR"(SELECT MAX("R"."Brand") AS "Brand" FROM "/shared/Sales/R"."R" "R")"},
        {"lower-case from is not recognised", kAggregateSql, kSalesColumns, L"", false,
         LR"(SELECT "R"."Brand" AS "Brand" from "/shared/Sales/R"."R" "R")",
         LR"(SELECT "R"."Brand" AS "Brand" from "/shared/Sales/R"."R" "R")"},
    };
    for (const FilterCase& c : cases) {
        SubjectAreaInfo record = reportRecord(c.reportSql, c.columns, c.unionKeyword);
        std::wstring text = c.query;
        ReportTableRewrite rewriter;
        // 0 is also the result when the query is left as it is, as for a function call in the
        // select list or a column the report does not select. The -1 for missing report
        // information is checked in the test above.
        EXPECT_EQ(rewriter.ModifyReportsQueryforfilterquery(text, record, c.tenG), 0) << c.what;
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.expected)) << c.what;
    }
}

// ModifyUnionQueryforWhereClause puts the given clause at the end of each branch and drops the
// branch's brackets. A WHERE inside a branch's own sub-query, such as x=1 in the first case,
// belongs to that sub-query and must come back as it was. The branches here have no WHERE of their
// own, so a clause that brings its keyword along can simply follow them.
TEST(ReportFilterRewrite, UnionWhereClauseReachesEveryBranchButNotItsSubQueries)
{
    struct Case {
        const char* what;
        const wchar_t* query;
        // Holds the WHERE keyword and a leading blank, as it is appended as it stands.
        const wchar_t* where;
        const wchar_t* expected;
    };
    // The '$1' in the second case has to arrive literally; used as the replacement text of a
    // regular expression it would be read as a group reference. In the third case the outer WHERE
    // and its IN (1, 2) lie behind the UNION group, so they neither receive the clause nor count
    // as part of a branch.
    const std::vector<Case> cases = {
        {"nested FROM and JOIN sub-queries of each branch come back unchanged",
         LR"(SELECT s_1 FROM ((SELECT a s_1 FROM (SELECT a FROM t WHERE x=1) q) UNION )"
         LR"((SELECT b s_1 FROM u JOIN (SELECT b FROM v WHERE y=2) w ON 1=1)) d)",
         L" WHERE c > 0",
         LR"(SELECT s_1 FROM (SELECT a s_1 FROM (SELECT a FROM t WHERE x=1) q  WHERE c > 0 UNION )"
         LR"(SELECT b s_1 FROM u JOIN (SELECT b FROM v WHERE y=2) w ON 1=1 WHERE c > 0) d)"},
        {"a JOIN sub-query without a FROM sub-query in it ends the step",
         LR"(SELECT s_1 FROM ((SELECT a s_1 FROM t JOIN (SELECT 1 AS k) j ON 1=1) UNION ALL (SELECT b s_1 FROM u)) d)",
         L" WHERE z = '$1'",
         LR"(SELECT s_1 FROM (SELECT a s_1 FROM t JOIN (SELECT 1 AS k) j ON 1=1  WHERE z = '$1' UNION ALL )"
         LR"(SELECT b s_1 FROM u WHERE z = '$1') d)"},
        {"only the FROM sub-query group is replaced",
         LR"(SELECT s_1 FROM ((SELECT a s_1 FROM t) UNION (SELECT b s_1 FROM u)) d WHERE s_1 IN (1, 2))",
         L" WHERE k = 1",
         LR"(SELECT s_1 FROM (SELECT a s_1 FROM t  WHERE k = 1 UNION SELECT b s_1 FROM u WHERE k = 1) d )"
         LR"(WHERE s_1 IN (1, 2))"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.query;
        // "UNION ALL" is looked for first, because a search for "UNION" would also succeed on a
        // UNION ALL query and give the wrong keyword.
        const std::wstring keyword =
            std::wstring(c.query).find(L"UNION ALL") != std::wstring::npos ? L"UNION ALL" : L"UNION";
        ReportTableRewrite().ModifyUnionQueryforWhereClause(text, c.where, keyword, true);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.expected)) << c.what;
    }
    // With the last argument false the clause must not show up anywhere. What else happens to the
    // text is not checked here.
    std::wstring text = kUnionSql;
    ReportTableRewrite().ModifyUnionQueryforWhereClause(text, L" WHERE k = 1", L"UNION ALL", false);
    EXPECT_EQ(text.find(L"k = 1"), std::wstring::npos) << "add flag false: no condition";
}

// A query counts as a filter query when its select list is a single quoted column, with or without
// an alias. The keywords may be in lower case here, while ModifyReportsQueryforfilterquery leaves
// a query with a lower-case from unchanged, so true does not promise that a rewrite follows.
TEST(ReportFilterRewrite, RegularExpressionFilterTest)
{
    // The alias may differ from the column's name, as "B" does for "Brand". A second column is
    // enough for false, with or without aliases, and so is a call such as COUNT(*).
    const std::vector<std::pair<const wchar_t*, bool>> cases = {
        {LR"(SELECT "R"."Brand" FROM "/shared/R"."R" "R")", true},
        {LR"(SELECT "R"."Brand" AS "Brand" FROM "/shared/R"."R" "R")", true},
        {LR"(select "R"."Brand" as "B" from "/shared/R"."R" "R")", true},
        {LR"(SELECT "R"."Brand" AS "Brand", "R"."Revenue" AS "Revenue" FROM "/shared/R"."R" "R")", false},
        {LR"(SELECT "R"."Brand", "R"."Revenue" FROM "/shared/R"."R" "R")", false},
        {LR"(SELECT COUNT(*) FROM "/shared/R"."R" "R")", false},
    };
    for (const auto& [query, expected] : cases)
        EXPECT_EQ(ReportTableRewrite::isReportsFilterQuery(query), expected) << wideToUtf8(query);
}

} // namespace
