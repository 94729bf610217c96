// The client's literals through both rewriting routes: ordinals, TOP and
// LIMIT counts are whole integers standing alone; any other number, string or
// date literal reaches the text sent exactly as the client wrote it.
#include "core/TextHelpers.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"
#include "tests/sqlparser/SqlParsedQuery.h"
#include "tests/statement/SqlLiterals.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct Sent {
    int rc = 0;
    std::wstring text;
    uint64_t maxRows = 0;
};

// The catalog's columns of the table the cases read: no column bears an
// item's alias.
struct Columns : TableMetadataLookup {
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        if (area != L"SA" || table != L"T")
            return Result<bool>::success(false);
        names = {L"a", L"b"};
        return Result<bool>::success(true);
    }
};

// The regular-expression route of a Tableau client for a query request (no
// schema condition), with the catalog knowing every table.
Sent regexRoute(const std::wstring& sql)
{
    QueryOptions options;
    ResultSet result;
    QueryRequest request;
    request.options = &options;
    request.resultSet = &result;
    Sent out;
    out.text = sql;
    Columns columns;
    RegexQueryRewriter rewriter(1, 1, RewriteSettings{}, 0, &columns);
    out.rc = rewriter.ModifyQueryUsingRegex(request, out.text);
    out.maxRows = rewriter.maxRows();
    return out;
}

// The parser route of the same client.
Sent parserRoute(const std::wstring& sql)
{
    QueryOptions options;
    ResultSet result;
    QueryRequest request;
    request.options = &options;
    request.resultSet = &result;
    Sent out;
    out.text = sql;
    Columns columns;
    ParserQueryRewriter rewriter(1, ParserRewriteSettings(), 0, &columns);
    out.rc = rewriter.ModifyQueryUsingParser(request, out.text);
    out.maxRows = rewriter.maxRows();
    return out;
}

const std::wstring kSelect = L"SELECT \"T\".\"a\" AS \"a\", SUM(\"T\".\"b\") AS \"s\" FROM \"SA\".\"T\" \"T\" ";
#define SEL "SELECT \"T\".\"a\" AS \"a\", SUM(\"T\".\"b\") AS \"s\" FROM \"SA\".\"T\" \"T\" "

struct Case {
    const char* name;
    std::wstring sql;
    const char* regex;  // the regex route's text, exactly (null: the client's)
    const char* parser; // the parser route's text, blanks squeezed (null: the client's)
    // Literals the parser route drops by design ("|"-joined). A constant
    // GROUP BY entry stays on both routes, as the client wrote it.
    const char* parserDrops;
    uint64_t maxRows;
};

// Columns: name | client SQL | regex route | parser route | parser drops | row limit.
const Case kCases[] = {
    {"integer_ordinals", kSelect + L"GROUP BY 1, 2", SEL "GROUP BY \"T\".\"a\", \"s\"",
     SEL "GROUP BY \"T\".\"a\", \"s\"", "", 0},
    {"decimal_constant", kSelect + L"GROUP BY 1.1000000000000001", nullptr, nullptr, "", 0},
    {"exponent_constant", kSelect + L"GROUP BY 1e3", nullptr, nullptr, "", 0},
    // A GROUP BY followed by blanks gets one more blank (the rule's own
    // spacing); the literal after it stays.
    {"fraction_alone", kSelect + L"GROUP BY .5", SEL "GROUP BY .5", nullptr, "", 0},
    {"negative_number", kSelect + L"GROUP BY -2", SEL "GROUP BY -2", nullptr, "", 0},
    {"ordinal_then_decimal", kSelect + L"GROUP BY 1, 2.5", SEL "GROUP BY \"T\".\"a\", 2.5",
     SEL "GROUP BY \"T\".\"a\", 2.5", "", 0},
    {"decimal_then_ordinal", kSelect + L"GROUP BY 2.5, 1", SEL "GROUP BY 2.5, \"T\".\"a\"",
     SEL "GROUP BY 2.5 , \"T\".\"a\"", "", 0},
    {"ordinal_in_an_expression", kSelect + L"GROUP BY 1 + 1", nullptr, SEL "GROUP BY 1 +1", "", 0},
    // A number inside an expression is no ordinal: the expression still names
    // its select item.
    {"number_in_a_select_expression",
     L"SELECT \"T\".\"a\" AS \"a\", \"T\".\"a\" + 1 AS \"p\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" + 1",
     "SELECT \"T\".\"a\" AS \"a\", \"T\".\"a\" + 1 AS \"p\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" + 1",
     "SELECT \"T\".\"a\" AS \"a\", \"T\".\"a\"+1 AS \"p\" FROM \"SA\".\"T\" \"T\" GROUP BY \"p\"", "1", 0},
    {"string_of_digits_and_points", kSelect + L"GROUP BY '1.5', 1", SEL "GROUP BY '1.5', \"T\".\"a\"",
     SEL "GROUP BY '1.5', \"T\".\"a\"", "", 0},
    {"date_escape", kSelect + L"GROUP BY {d '2020-01-02'}, 1", SEL "GROUP BY {d '2020-01-02'}, \"T\".\"a\"",
     SEL "GROUP BY {d '2020-01-02' }, \"T\".\"a\"", "", 0},
    {"order_by_ordinal_and_decimal", kSelect + L"ORDER BY 1 DESC, 2.5", nullptr, SEL "ORDER BY 1 DESC , 2.5", "", 0},
    {"select_list_constants",
     L"SELECT 1.5 AS \"c\", -2 AS \"d\", '3.0' AS \"e\", {ts '2020-01-01 10:00:00'} AS \"f\", 1e-3 AS \"g\" FROM "
     L"\"SA\".\"T\" \"T\"",
     nullptr,
     "SELECT 1.5 AS \"c\", -2 AS \"d\", '3.0' AS \"e\", {ts '2020-01-01 10:00:00' } AS \"f\", 1e-3 AS \"g\" FROM "
     "\"SA\".\"T\" \"T\"",
     "", 0},
    {"top_with_a_decimal_is_no_row_count", L"SELECT TOP 2.5 \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\"", nullptr,
     nullptr, "", 0},
    {"limit_with_an_exponent_is_no_row_count", L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" LIMIT 1e3",
     nullptr, nullptr, "", 0},
    {"limit_with_a_decimal_is_no_row_count", L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" LIMIT 2.5", nullptr,
     nullptr, "", 0},
    {"top_and_limit_integers", L"SELECT TOP 7 \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" LIMIT 5",
     "select  \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\"   FETCH FIRST 7 ROWS ONLY",
     "SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" FETCH FIRST 7 ROWS ONLY", "", 5},
    // Tableau's own test query grouping by a constant.
    {"tableau_group_by_constant",
     L"SELECT AVG(\"calcs\".\"int0\") AS \"TEMP(Test)(4016644369)(0)\"FROM \"public\".\"calcs\" \"calcs\" GROUP BY "
     L"1.1000000000000001",
     nullptr,
     "SELECT AVG(\"calcs\".\"int0\") AS \"TEMP(Test)(4016644369)(0)\" FROM \"public\".\"calcs\" \"calcs\" GROUP BY "
     "1.1000000000000001",
     "", 0},
};
#undef SEL

class Routes : public testing::TestWithParam<Case>
{
};

TEST_P(Routes, SendTheClientsLiterals)
{
    const Case& c = GetParam();
    const Sent regex = regexRoute(c.sql);
    EXPECT_EQ(regex.rc, 0);
    EXPECT_EQ(wideToUtf8(regex.text), c.regex ? std::string(c.regex) : wideToUtf8(c.sql));
    EXPECT_EQ(regex.maxRows, c.maxRows);
    EXPECT_EQ(sqlliterals::missingLiterals(c.sql, regex.text), "");

    const Sent parser = parserRoute(c.sql);
    EXPECT_EQ(parser.rc, 0);
    EXPECT_EQ(oneLine(parser.text), oneLine(c.parser ? std::string(c.parser) : wideToUtf8(c.sql)));
    EXPECT_EQ(parser.maxRows, c.maxRows);
    EXPECT_EQ(sqlliterals::missingLiterals(c.sql, parser.text), c.parserDrops);
}

INSTANTIATE_TEST_SUITE_P(Items, Routes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The number readers the rules share.
TEST(NumberReaders, WholeLiteralsAndOrdinalLists)
{
    const std::pair<const wchar_t*, size_t> literals[] = {
        {L"12", 2},     {L"1.1000000000000001", 18},
        {L"1e3", 3},    {L"1E+3x", 4},
        {L".5e-2,", 5}, {L"1.", 2},
        {L"2.5)", 3},   {L"1e", 1},
        {L".", 0},      {L"x1", 0},
        {L"-2", 0},
    };
    for (const auto& [text, end] : literals)
        EXPECT_EQ(rewrite::numericLiteralEnd(text, 0), end) << wideToUtf8(text);

    // (text, where the run of digits, commas and blanks ends) -> kept end.
    struct ListCase {
        const wchar_t* text;
        size_t runEnd;
        size_t kept;
    } lists[] = {
        {L"1, 2", 4, 4}, {L"1, 2)", 4, 4}, {L"1, 2 ORDER BY 3", 5, 5}, {L"1.5", 1, 0},    {L"1, 2.5", 4, 2},
        {L"1e3", 1, 0},  {L"1 + 2", 2, 0}, {L"1, 2 || 'x'", 5, 2},     {L"1, 'x'", 3, 3}, {L"12;", 2, 2},
    };
    for (const ListCase& l : lists)
        EXPECT_EQ(rewrite::wholeOrdinalListEnd(l.text, 0, l.runEnd), l.kept) << wideToUtf8(l.text);
}

// The checker itself: it must see a literal that a rewrite cut, and must not
// count what the rules consume by design.
TEST(LiteralCheck, SeesACutLiteralAndSkipsConsumedNumbers)
{
    using sqlliterals::missingLiterals;
    EXPECT_EQ(missingLiterals(L"SELECT a FROM t GROUP BY 1.1000000000000001",
                              L"SELECT a FROM t GROUP BY 1 .1000000000000001"),
              "1.1000000000000001");
    EXPECT_EQ(missingLiterals(L"SELECT a FROM t WHERE b = -2", L"SELECT a FROM t WHERE b = - 2"), "-2");
    EXPECT_EQ(missingLiterals(L"SELECT a FROM t WHERE b = 'x''y'", L"SELECT a FROM t WHERE b = 'x'"), "'x''y'");
    EXPECT_EQ(missingLiterals(L"SELECT a - 2 FROM t", L"SELECT a - 2 FROM t"), "");
    EXPECT_EQ(missingLiterals(L"SELECT TOP 5 a, b FROM t GROUP BY 1, 2 ORDER BY 2 DESC LIMIT 3",
                              L"select \"a\", \"b\" FROM t GROUP BY \"a\", \"b\""),
              "");
    EXPECT_EQ(missingLiterals(L"SELECT \"column40\", a, 7 FROM t GROUP BY 1 + 2", L"SELECT \"column40\", a FROM t"),
              "7|1|2");
}

} // namespace
