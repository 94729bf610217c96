// Queries on report tables through the parser route, over hand-built report
// records: the report path replaced by the report's SQL, the report head's
// ks_s_ aliases, the general route (references, WHERE merge, sub-queries),
// the filter route (plain and UNION reports, both server modes).
#include "statement/ReportQueryParserRewriter.h"

#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

namespace
{

// Runs of white space as one blank, none after "(" or before ")": the
// parser's layout (line breaks, indentation) is not what these cases test.
std::string flat(const std::wstring& text)
{
    std::wstring out;
    bool blank = false;
    for (wchar_t c : text) {
        if (std::iswspace(static_cast<wint_t>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty() && out.back() != L'(' && c != L')')
            out += L' ';
        blank = false;
        out += c;
    }
    return wideToUtf8(out);
}

TEST(ReportPath, ReportSqlTakesThePlaceOfThePath)
{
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
        // A client text that does not parse stays as it was.
        {LR"(SELECT FROM WHERE "/shared/R"."R")", LR"(SELECT 1 s_1 FROM "SA")", R"(SELECT FROM WHERE "/shared/R"."R")"},
    };
    for (const Case& c : cases) {
        std::wstring query = c.query;
        ReportParserRewrite::modifyReportPath(query, c.report);
        EXPECT_EQ(flat(query), c.expected) << wideToUtf8(c.query);
    }
}

TEST(ReportHead, OuterColumnsGetTheirKsAliases)
{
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

} // namespace
