// Report references in client SQL: which queries read a report, and the two
// forms of the folder-prefix removal (every quoted name by regular
// expressions; only the FROM items' table names through the parse tree).
#include "statement/reports/ReportReferences.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(ReportReferences, ReportQueryTable)
{
    struct Case {
        const wchar_t* sql;
        bool report;
    };
    const Case cases[] = {
        {L"SELECT \"x\" FROM \"/shared/Sales/Revenue\"", true},
        {L"select \"x\" from\n\t \"/shared/Sales/Revenue\"", true},
        {L"SELECT \"x\" FrOm \"/users/alice/My Report\" WHERE 1=1", true},
        {L"SELECT 'FROM \"/x' FROM \"SA\".\"T\"", false}, // a literal is no FROM
        {L"SELECT \"x\" FROM \"SA\".\"T\"", false},
        // A report joined to a table of a subject area is read too.
        {L"SELECT \"x\" FROM \"SA\".\"T\" t JOIN \"/shared/Sales/R\".\"R\" r ON 1=1", true},
        {L"SELECT \"x\" FROM \"SA\".\"/T\"", false},
        {L"SELECT \"x\" FROM /shared/Sales", false},
        {L"SELECT \"x\" FROM\"/shared/Sales\"", false}, // no white space after FROM
        {L"SELECT \"x\" FROMAGE \"/shared\"", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.report, isReportQuery(c.sql)) << wideToUtf8Lenient(c.sql);
}

TEST(ReportReferences, FolderRemovalRegexAndParserForms)
{
    struct Case {
        const char* name;
        const wchar_t* sql;
        const wchar_t* regex;       // the regular-expression form's result
        const wchar_t* parserHas;   // the parser form's result holds this ...
        const wchar_t* parserLacks; // ... and not this (null: nothing to check)
    };
    const Case cases[] = {
        {"from_and_select_list", L"SELECT \"Folder/Orders\".\"x\" FROM \"SA\".\"Folder/Orders\"",
         L"SELECT \"Orders\".\"x\" FROM \"SA\".\"Orders\"", L"\"SA\".\"Orders\"", L"\"SA\".\"Folder/Orders\""},
        {"select_list_keeps_folder_in_parser_form", L"SELECT \"Folder/Orders\".\"x\" FROM \"SA\".\"Folder/Orders\"",
         L"SELECT \"Orders\".\"x\" FROM \"SA\".\"Orders\"", L"\"Folder/Orders\".\"x\"", nullptr},
        {"two_levels_lose_one", L"SELECT 1 FROM \"SA\".\"A/B/Orders\"", L"SELECT 1 FROM \"SA\".\"B/Orders\"",
         L"\"SA\".\"B/Orders\"", L"A/B"},
        {"sub_query", L"SELECT \"t\".\"x\" FROM (SELECT \"F/T\".\"x\" x FROM \"SA\".\"F/T\") \"t\"",
         L"SELECT \"t\".\"x\" FROM (SELECT \"T\".\"x\" x FROM \"SA\".\"T\") \"t\"", L"\"SA\".\"T\"", L"\"SA\".\"F/T\""},
        {"where_keeps_folder_in_parser_form", L"SELECT 1 FROM \"SA\".\"F/T\" WHERE \"F/T\".\"a\" = 1",
         L"SELECT 1 FROM \"SA\".\"T\" WHERE \"T\".\"a\" = 1", L"\"F/T\".\"a\"", L"\"SA\".\"F/T\""},
        {"no_slash_in_names", L"SELECT 1 FROM \"SA\".\"T\" WHERE \"T\".\"a\" = 'x/y'",
         L"SELECT 1 FROM \"SA\".\"T\" WHERE \"T\".\"a\" = 'x/y'", L"'x/y'", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring regex = c.sql;
        RemoveParentTblName(regex, 1);
        EXPECT_EQ(c.regex, regex);
        std::wstring parser = c.sql;
        RemoveParentTblNameUsingParser(parser, 1);
        EXPECT_NE(std::wstring::npos, parser.find(c.parserHas)) << wideToUtf8Lenient(parser);
        if (c.parserLacks) {
            EXPECT_EQ(std::wstring::npos, parser.find(c.parserLacks)) << wideToUtf8Lenient(parser);
        }

        // With the setting off both forms leave the SQL untouched.
        std::wstring off = c.sql;
        RemoveParentTblName(off, 0);
        RemoveParentTblNameUsingParser(off, 0);
        EXPECT_EQ(c.sql, off);
    }
}

TEST(ReportReferences, ParserFormLeavesUnparsableSqlAlone)
{
    for (const wchar_t* sql : {L"SELECT FROM \"SA\".\"F/T\" WHERE (", L"not sql at all \"F/T\""}) {
        std::wstring text = sql;
        RemoveParentTblNameUsingParser(text, 1);
        EXPECT_EQ(sql, text);
    }
}

} // namespace
