// The grain rules' decisions: which select item a GROUP BY entry names (read
// from the text's blocks and from the parse alike), how an entry is written,
// and when a GROUP BY may go, judged by the statement the client wrote.
#include "statement/rules/GrainRule.h"
#include "core/TextHelpers.h"
#include "ksobiee/obidefs.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::vector<grain::SelectItem> textItems(const std::wstring& sql)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(sql);
    return blocks.empty() ? std::vector<grain::SelectItem>() : grain::selectItems(sql, blocks.front());
}

std::vector<grain::SelectItem> textNames(const std::wstring& sql)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(sql);
    return blocks.empty() ? std::vector<grain::SelectItem>() : grain::itemNames(sql, blocks.front());
}

std::vector<grain::SelectItem> parsedItems(const std::wstring& sql)
{
    ParsedText parsed(sql);
    return parsed.ok() ? grain::selectItems(*parsed.block->selectList) : std::vector<grain::SelectItem>();
}

// The columns of the tables the rows below read, as a connection's catalog
// gives them; any other table's columns are not known.
bool catalogColumns(const std::wstring& area, const std::wstring& table, std::vector<std::wstring>& names)
{
    static const struct {
        const wchar_t* table;
        std::vector<std::wstring> columns;
    } kTables[] = {
        {L"T", {L"c", L"d"}},
        {L"U", {L"d", L"e"}},
        {L"O", {L"Region", L"Category", L"Amount"}},
        {L"Orders", {L"Order Number", L"Cust", L"Region", L"Category", L"Amount"}},
        {L"Customers", {L"Cust", L"Name", L"Region"}},
        {L"sales", {L"a", L"b"}},
    };
    if (area != L"SA")
        return false;
    for (const auto& t : kTables)
        if (table == t.table) {
            names = t.columns;
            return true;
        }
    return false;
}

struct NamedCase {
    const wchar_t* sql;
    const wchar_t* entry;
    int item;
};

// Both routes read the select list their own way; the entry names the same
// item in both readings.
TEST(GrainRule, AnEntryNamesItsOwnBlocksItemByTheWholeName)
{
    const NamedCase cases[] = {
        {LR"(SELECT "T"."c" AS "x" FROM "SA"."T")", LR"("T"."c")", 0},
        {LR"(SELECT "T"."c" AS "x" FROM "SA"."T")", LR"("c")", 0},
        {LR"(SELECT "T"."c" AS "x" FROM "SA"."T")", LR"("x")", 0},
        {LR"(SELECT "T"."c" AS "x" FROM "SA"."T")", LR"("U"."c")", grain::kNoItem},
        // Two tables' columns of one name: the qualifiers decide.
        {LR"(SELECT "c"."Region", "o"."Region", COUNT(*) FROM "SA"."O" "o", "SA"."C" "c")", LR"("o"."Region")", 1},
        {LR"(SELECT "c"."Region", "o"."Region", COUNT(*) FROM "SA"."O" "o", "SA"."C" "c")", LR"("c"."Region")", 0},
        {LR"(SELECT "c"."Region", "o"."Region", COUNT(*) FROM "SA"."O" "o", "SA"."C" "c")", LR"("Region")",
         grain::kTwoItems},
        {LR"(SELECT "c"."Region", "o"."Region", COUNT(*) FROM "SA"."O" "o", "SA"."C" "c")", L"2", 1},
        {LR"(SELECT "c"."Region", "o"."Region", COUNT(*) FROM "SA"."O" "o", "SA"."C" "c")", L"4", grain::kNoItem},
        // A bare name is a column before it is another item's alias.
        {LR"(SELECT "T"."c" AS "d", "U"."d" AS "e" FROM "SA"."T", "SA"."U")", LR"("d")", 1},
        {L"SELECT UPPER( a ) AS u, b FROM sales", L"upper(a)", 0},
        {L"SELECT UPPER( a ) AS u, b FROM sales", L"u", 0},
        {L"SELECT UPPER( a ) AS u, b FROM sales", L"B", 1},
        // Keys the select list does not show name nothing.
        {LR"(SELECT SUM("Amount") AS "S" FROM "SA"."Orders")", LR"("Region")", grain::kNoItem},
        {LR"(SELECT "Region" AS "R", SUM("Amount") FROM "SA"."Orders")", LR"("Category")", grain::kNoItem},
    };
    for (const NamedCase& c : cases) {
        EXPECT_EQ(grain::itemNamed(c.entry, textItems(c.sql)), c.item)
            << "text: " << wideToUtf8(c.sql) << " / " << wideToUtf8(c.entry);
        EXPECT_EQ(grain::itemNamed(c.entry, parsedItems(c.sql)), c.item)
            << "parse: " << wideToUtf8(c.sql) << " / " << wideToUtf8(c.entry);
    }
}

// An alias that another item's column bears would be read as that column.
TEST(GrainRule, AnAliasNamesItsItemOnlyWhenNoOtherColumnBearsIt)
{
    const std::wstring flattened =
        LR"(SELECT "SA"."Customers"."Region" AS "Region", "SA"."Orders"."Region" AS "Region_2", COUNT(*) AS "N" FROM "SA")";
    for (const auto& items : {textItems(flattened), textNames(flattened), parsedItems(flattened)}) {
        ASSERT_EQ(items.size(), 3u);
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 0));
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 1)); // a column item is written as itself
        EXPECT_TRUE(grain::aliasNamesOnlyItsItem(items, 2));
    }
    // Two items of one alias: neither alias names its item alone.
    const std::wstring twice =
        LR"(SELECT "o"."Category" AS "Region", "c"."Region" AS "region" FROM "SA"."O" "o", "SA"."C" "c")";
    for (const auto& items : {textItems(twice), textNames(twice), parsedItems(twice)}) {
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 0));
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 1));
    }
    // A column item's alias may be an unselected column of its tables (or
    // its own name, which another table bears too): never its key.
    const std::wstring plain =
        LR"(SELECT "o"."Region" AS "Region", "o"."Amount", "o"."Category" AS "Cust", UPPER("o"."Category") AS "U" FROM "SA"."Orders" "o")";
    for (const auto& items : {textItems(plain), textNames(plain), parsedItems(plain)}) {
        ASSERT_EQ(items.size(), 4u);
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 0));
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 1)); // no alias
        EXPECT_FALSE(grain::aliasNamesOnlyItsItem(items, 2));
        EXPECT_TRUE(grain::aliasNamesOnlyItsItem(items, 3));
        EXPECT_EQ(grain::BlockNames(items).aliasNamesOnlyItsItem(3), true);
        EXPECT_EQ(grain::BlockNames(items).aliasNamesOnlyItsItem(2), false);
    }
}

// The GROUP BY clause to the end, without blanks or line ends outside
// double quotes.
std::wstring groupByOf(const std::wstring& sql)
{
    std::wstring flat;
    bool quoted = false;
    for (wchar_t c : sql) {
        quoted = c == L'"' ? !quoted : quoted;
        if (quoted || (c != L' ' && c != L'\n' && c != L'\r' && c != L'\t'))
            flat += c;
    }
    const size_t at = flat.find(L"GROUPBY");
    return at == std::wstring::npos ? std::wstring() : flat.substr(at);
}

struct WrittenCase {
    const char* name;
    const wchar_t* sql;
    const wchar_t* groupBy; // without blanks outside quotes; empty: no GROUP BY left
};

// The parser route writes each entry as the rules say; every entry stays.
TEST(GrainRule, TheParserRouteWritesEachEntrySoThatItNamesItsItem)
{
    const WrittenCase cases[] = {
        // A column item's alias may be a column of "T" the select list does
        // not show: the entry stays as written.
        {"alias of the same column", LR"(SELECT "T"."c" AS "x" FROM "SA"."T" GROUP BY "T"."c")", LR"(GROUPBY"T"."c")"},
        {"column name of the item", LR"(SELECT "T"."c" AS "x" FROM "SA"."T" GROUP BY "c")", LR"(GROUPBY"c")"},
        {"alias of the same expression", LR"(SELECT LOWER("T"."c") AS "x" FROM "SA"."T" GROUP BY LOWER("T"."c"))",
         LR"(GROUPBY"x")"},
        {"qualified name not selected stays", LR"(SELECT "c" AS "x" FROM "SA"."T" GROUP BY "T"."c")",
         LR"(GROUPBY"T"."c")"},
        {"entries not selected stay", L"SELECT a, b FROM sales GROUP BY a, x, b", L"GROUPBYa,x,b"},
        {"only entry not selected stays", LR"(SELECT SUM("Amount") FROM "SA"."Orders" GROUP BY "Region")",
         LR"(GROUPBY"Region")"},
        {"second key not selected stays",
         LR"(SELECT "Region" AS "R", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region", "Category")",
         LR"(GROUPBY"Region","Category")"},
        // The alias "Region" is also the other table's column: each entry
        // keeps its whole name.
        {"same column of two tables",
         LR"(SELECT "Customers"."Region" AS "Region", "Orders"."Region" AS "Region_2", COUNT(*) AS "N" FROM "SA"."Orders", "SA"."Customers" GROUP BY "Customers"."Region", "Orders"."Region")",
         LR"(GROUPBY"Customers"."Region","Orders"."Region")"},
        {"same column of two tables reversed",
         LR"(SELECT "Customers"."Region" AS "A", "Orders"."Region" AS "B" FROM "SA"."Orders", "SA"."Customers" GROUP BY "Orders"."Region", "Customers"."Region")",
         LR"(GROUPBY"Orders"."Region","Customers"."Region")"},
        {"bare name of two items stays",
         LR"(SELECT "Customers"."Region" AS "A", "Orders"."Region" AS "B" FROM "SA"."Orders", "SA"."Customers" GROUP BY "Region")",
         LR"(GROUPBY"Region")"},
        {"column before another item's alias",
         LR"(SELECT "T"."c" AS "d", "U"."d" AS "e" FROM "SA"."T", "SA"."U" GROUP BY "d")", LR"(GROUPBY"d")"},
        {"case and blanks ignored", LR"(SELECT UPPER( a ) AS u, b FROM "SA"."sales" GROUP BY upper(a), b)",
         L"GROUPBYu,b"},
        // A computed item's alias that a table's column bears, or that the
        // catalog cannot tell: the expression stays.
        {"alias of an expression that a column bears",
         LR"(SELECT LOWER("T"."c") AS "d" FROM "SA"."T" GROUP BY LOWER("T"."c"))", LR"(GROUPBYLOWER("T"."c"))"},
        {"alias of an expression that another table's column bears",
         LR"(SELECT LOWER("T"."c") AS "e" FROM "SA"."T", "SA"."U" GROUP BY LOWER("T"."c"))",
         LR"(GROUPBYLOWER("T"."c"))"},
        {"alias of an expression over a table not known",
         LR"(SELECT LOWER("V"."c") AS "x" FROM "SA"."V" GROUP BY LOWER("V"."c"))", LR"(GROUPBYLOWER("V"."c"))"},
        // A derived table's columns are the names of its select list.
        {"alias of an expression over a derived table",
         LR"(SELECT LOWER("t"."c") AS "x" FROM (SELECT "T"."c" AS "c" FROM "SA"."T") "t" GROUP BY LOWER("t"."c"))",
         LR"(GROUPBY"x")"},
        {"alias of an expression that a derived table's column bears",
         LR"(SELECT LOWER("t"."c") AS "x" FROM (SELECT "T"."c" AS "c", "T"."d" AS "x" FROM "SA"."T") "t" GROUP BY LOWER("t"."c"))",
         LR"(GROUPBYLOWER("t"."c"))"},
        {"alias of an expression over a derived table with an unnamed item",
         LR"(SELECT LOWER("t"."c") AS "x" FROM (SELECT "T"."c", UPPER("T"."d") FROM "SA"."T") "t" GROUP BY LOWER("t"."c"))",
         LR"(GROUPBYLOWER("t"."c"))"},
        {"alias of an expression over MS Query's unquoted table",
         LR"(SELECT LOWER(T.c) AS x FROM "SA".T T GROUP BY LOWER(T.c))", LR"(GROUPBYx)"},
        {"alias named directly", LR"(SELECT "T"."c" AS "x" FROM "SA"."T" GROUP BY "x")", LR"(GROUPBY"x")"},
        // Ordinals over a flattened join: the first item's alias is the
        // second item's column.
        {"ordinals of two columns of one name",
         LR"(SELECT "SA"."Customers"."Region" AS "Region", "SA"."Orders"."Region" AS "Region_2", COUNT(*) AS "N" FROM "SA" GROUP BY 1, 2)",
         LR"(GROUPBY"SA"."Customers"."Region","SA"."Orders"."Region")"},
        // A column item whose alias is an unselected column of its table.
        {"ordinal of an item aliased as another column",
         LR"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY 1)",
         LR"(GROUPBY"o"."Category")"},
    };
    const grain::CatalogColumnsInScope catalog(catalogColumns);
    for (const WrittenCase& c : cases) {
        std::wstring text = c.sql;
        ParserQueryRewriter::ModifyGroupByUsingParser(text);
        EXPECT_EQ(wideToUtf8(groupByOf(text)), wideToUtf8(c.groupBy)) << c.name << ": " << wideToUtf8(text);
    }
}

// The text route's ordinals follow the same rule.
TEST(GrainRule, TheTextRouteWritesOrdinalsSoThatTheyNameTheirItems)
{
    const WrittenCase cases[] = {
        {"flattened join",
         LR"(SELECT "SA"."Customers"."Region" AS "Region", "SA"."Orders"."Region" AS "Region_2", COUNT(*) AS "N" FROM "SA" GROUP BY 1, 2)",
         LR"(GROUPBY"SA"."Customers"."Region","SA"."Orders"."Region")"},
        {"alias of its own column",
         LR"(SELECT "o"."Region" AS "Region", SUM("o"."Amount") FROM "SA"."O" "o" GROUP BY 1)",
         LR"(GROUPBY"o"."Region")"},
        {"alias that is another column",
         LR"(SELECT "o"."Category" AS "Region", SUM("o"."Amount") FROM "SA"."O" "o" GROUP BY 1)",
         LR"(GROUPBY"o"."Category")"},
        {"computed item", LR"(SELECT UPPER("o"."Region") AS "U", SUM("o"."Amount") FROM "SA"."O" "o" GROUP BY 1)",
         LR"(GROUPBY"U")"},
        {"no alias", LR"(SELECT "o"."Region", SUM("o"."Amount") FROM "SA"."O" "o" GROUP BY 1)",
         LR"(GROUPBY"o"."Region")"},
        {"computed item whose alias a column bears",
         LR"(SELECT UPPER("o"."Category") AS "Region", SUM("o"."Amount") FROM "SA"."O" "o" GROUP BY 1)",
         LR"(GROUPBYUPPER("o"."Category"))"},
        {"computed item over a table not known",
         LR"(SELECT UPPER("v"."Region") AS "U", SUM("v"."Amount") FROM "SA"."V" "v" GROUP BY 1)",
         LR"(GROUPBYUPPER("v"."Region"))"},
    };
    const grain::CatalogColumnsInScope catalog(catalogColumns);
    for (const WrittenCase& c : cases) {
        std::wstring text = c.sql;
        rewrite::replaceGroupByOrdinals(text);
        EXPECT_EQ(wideToUtf8(groupByOf(text)), wideToUtf8(c.groupBy)) << c.name << ": " << wideToUtf8(text);
    }
}

// A computed item repeated in GROUP BY is written as its alias only where no
// column of the block's tables bears that name; where the columns cannot be
// known (no catalog, a table it lacks) the expression stays.
TEST(GrainRule, TheTextRouteWritesAComputedItemByItsAliasOnlyWhereNoColumnBearsIt)
{
    const WrittenCase cases[] = {
        {"alias no column bears",
         LR"(SELECT {fn UCASE("o"."Category")} AS "U", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY {fn UCASE("o"."Category")})",
         LR"(GROUPBY"U")"},
        {"alias that is an unselected column",
         LR"(SELECT {fn UCASE("o"."Category")} AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY {fn UCASE("o"."Category")})",
         LR"(GROUPBY{fnUCASE("o"."Category")})"},
        {"alias that is the other table's column",
         LR"(SELECT UPPER("o"."Category") AS "Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY UPPER("o"."Category"))",
         LR"(GROUPBYUPPER("o"."Category"))"},
        {"table the catalog lacks",
         LR"(SELECT UPPER("v"."Category") AS "U", COUNT(*) AS "N" FROM "SA"."V" "v" GROUP BY UPPER("v"."Category"))",
         LR"(GROUPBYUPPER("v"."Category"))"},
    };
    {
        const grain::CatalogColumnsInScope catalog(catalogColumns);
        for (const WrittenCase& c : cases) {
            std::wstring text = c.sql;
            RegexQueryRewriter::ModifyGroupBy(text);
            EXPECT_EQ(wideToUtf8(groupByOf(text)), wideToUtf8(c.groupBy)) << c.name << ": " << wideToUtf8(text);
        }
    }
    // Without a catalog no alias is known to name no column.
    std::wstring text = cases[0].sql;
    RegexQueryRewriter::ModifyGroupBy(text);
    EXPECT_EQ(wideToUtf8(groupByOf(text)), R"(GROUPBY{fnUCASE("o"."Category")})");
}

struct AliasCase {
    const char* name;
    const wchar_t* sql;
    const wchar_t* written; // empty: the text stays as it is
};

// A bare name in GROUP BY or HAVING means a column of the block's tables
// where one bears it, else the item it is the alias of: such a name is
// written as the item, on every route, where the catalog tells.
TEST(GrainRule, AnAliasNamedInGroupByOrHavingIsWrittenAsItsItem)
{
    const AliasCase cases[] = {
        {"aliases of a column and an aggregate",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "R" HAVING "S" > 200)",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING SUM("o"."Amount") > 200)"},
        {"a plain alias in any case",
         LR"(SELECT "o"."Region" AS r, COUNT(*) AS n FROM "SA"."Orders" "o" GROUP BY R HAVING N > 1 AND r <> 'r')",
         LR"(SELECT "o"."Region" AS r, COUNT(*) AS n FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING COUNT(*) > 1 AND "o"."Region" <> 'r')"},
        {"an expression in a condition",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") * 2 AS "D" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING "D" > 5)",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") * 2 AS "D" FROM "SA"."Orders" "o" GROUP BY "o"."Region" HAVING (SUM("o"."Amount") * 2) > 5)"},
        // An alias that a table's column bears names that column: written as
        // the column of its table, which no later rewrite of the FROM list
        // leaves to be read as the alias.
        {"an alias that is a column of the table",
         LR"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category", "Region" HAVING "Region" <> 'East')",
         LR"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."Category", "o"."Region" HAVING "o"."Region" <> 'East')"},
        {"an alias that is the other table's column",
         LR"(SELECT "o"."Category" AS "Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "Name")",
         LR"(SELECT "o"."Category" AS "Name", COUNT(*) AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust" GROUP BY "c"."Name")"},
        {"an alias that is a column of an unaliased table",
         LR"(SELECT "Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" GROUP BY "Category", "Region")",
         LR"(SELECT "Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" GROUP BY "Category", "SA"."Orders"."Region")"},
        {"an alias that is a column of both tables",
         LR"(SELECT "o"."Category" AS "Region", COUNT(*) AS "N" FROM "SA"."Orders" "o", "SA"."Customers" "c" GROUP BY "Region")",
         L""},
        {"a table the catalog lacks",
         LR"(SELECT "v"."Region" AS "R", COUNT(*) AS "N" FROM "SA"."V" "v" GROUP BY "R" HAVING "N" > 1)", L""},
        // A derived table's columns are the names of its select list.
        {"a derived table",
         LR"(SELECT "t"."Region" AS "R", COUNT(*) AS "N" FROM (SELECT "o"."Region" AS "Region" FROM "SA"."Orders" "o") "t" GROUP BY "R")",
         LR"(SELECT "t"."Region" AS "R", COUNT(*) AS "N" FROM (SELECT "o"."Region" AS "Region" FROM "SA"."Orders" "o") "t" GROUP BY "t"."Region")"},
        {"an alias that is a derived table's column",
         LR"(SELECT MAX("t"."Category") AS "Region", COUNT(*) AS "N" FROM (SELECT "o"."Category", "o"."Region" FROM "SA"."Orders" "o") AS "t" GROUP BY "Region")",
         LR"(SELECT MAX("t"."Category") AS "Region", COUNT(*) AS "N" FROM (SELECT "o"."Category", "o"."Region" FROM "SA"."Orders" "o") AS "t" GROUP BY "t"."Region")"},
        {"a derived table of a set operation: its first branch's names",
         LR"(SELECT "t"."R" AS "K", COUNT(*) AS "N" FROM (SELECT "o"."Region" AS "R" FROM "SA"."Orders" "o" UNION ALL SELECT "c"."Region" FROM "SA"."Customers" "c") "t" GROUP BY "K" HAVING "N" > 1)",
         LR"(SELECT "t"."R" AS "K", COUNT(*) AS "N" FROM (SELECT "o"."Region" AS "R" FROM "SA"."Orders" "o" UNION ALL SELECT "c"."Region" FROM "SA"."Customers" "c") "t" GROUP BY "t"."R" HAVING COUNT(*) > 1)"},
        {"a derived table joined to a table",
         LR"(SELECT "c"."Name" AS "K", MAX("t"."S") AS "M" FROM "SA"."Customers" "c" JOIN (SELECT "o"."Cust", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Cust") "t" ON "c"."Cust" = "t"."Cust" GROUP BY "K")",
         LR"(SELECT "c"."Name" AS "K", MAX("t"."S") AS "M" FROM "SA"."Customers" "c" JOIN (SELECT "o"."Cust", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Cust") "t" ON "c"."Cust" = "t"."Cust" GROUP BY "c"."Name")"},
        {"a derived table with an unnamed item",
         LR"(SELECT "t"."Region" AS "R", COUNT(*) AS "N" FROM (SELECT "o"."Region", UPPER("o"."Category") FROM "SA"."Orders" "o") "t" GROUP BY "R")",
         L""},
        {"a derived table of a star",
         LR"(SELECT "t"."Region" AS "R", COUNT(*) AS "N" FROM (SELECT * FROM "SA"."Orders" "o") "t" GROUP BY "R")",
         L""},
        // MS Query leaves the parts of a name unquoted.
        {"a table whose name is not quoted",
         LR"(SELECT Orders.Category AS K, Count(*) AS N FROM "SA".Orders Orders GROUP BY K HAVING N > 1)",
         LR"(SELECT Orders.Category AS K, Count(*) AS N FROM "SA".Orders Orders GROUP BY Orders.Category HAVING Count(*) > 1)"},
        {"an alias that is a column of a table whose name is not quoted",
         LR"(SELECT Max(Orders.Category) AS Region, Count(*) AS N FROM SA.Orders Orders GROUP BY Region)",
         LR"(SELECT Max(Orders.Category) AS Region, Count(*) AS N FROM SA.Orders Orders GROUP BY "Orders".Region)"},
        {"an item's column of that name",
         LR"(SELECT "o"."Region" AS "R", "c"."Name" AS "K" FROM "SA"."Orders" "o", "SA"."Customers" "c" GROUP BY "R", "Name")",
         LR"(SELECT "o"."Region" AS "R", "c"."Name" AS "K" FROM "SA"."Orders" "o", "SA"."Customers" "c" GROUP BY "o"."Region", "Name")"},
        {"qualified names, literals and a sub-query's own names stay",
         LR"(SELECT "o"."Region" AS "R", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."R" HAVING 'N' <> "o"."N" AND "N" IN (SELECT COUNT(*) AS "N" FROM "SA"."Customers" "c" GROUP BY "c"."Region" HAVING "N" > 0))",
         LR"(SELECT "o"."Region" AS "R", COUNT(*) AS "N" FROM "SA"."Orders" "o" GROUP BY "o"."R" HAVING 'N' <> "o"."N" AND COUNT(*) IN (SELECT COUNT(*) AS "N" FROM "SA"."Customers" "c" GROUP BY "c"."Region" HAVING COUNT(*) > 0))"},
    };
    const grain::CatalogColumnsInScope catalog(catalogColumns);
    for (const AliasCase& c : cases) {
        std::wstring text = c.sql;
        const bool changed = grain::writeItemAliasesAsTheirItems(text);
        const std::wstring expected = *c.written ? c.written : c.sql;
        EXPECT_EQ(changed, *c.written != 0) << c.name;
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(expected)) << c.name;
    }
}

// A bare name in ORDER BY is an item's alias first: written as that item,
// so that no later qualification of bare names reads it as a column.
TEST(GrainRule, AnAliasNamedInOrderByIsWrittenAsItsItem)
{
    const AliasCase cases[] = {
        {"an alias that the table's column bears, in a derived table",
         LR"(SELECT "t"."R" FROM (SELECT "Region" AS "R", UPPER("Category") AS "Region" FROM "SA"."Orders" ORDER BY "Region" DESC, "N" LIMIT 3) "t")",
         LR"(SELECT "t"."R" FROM (SELECT "Region" AS "R", UPPER("Category") AS "Region" FROM "SA"."Orders" ORDER BY UPPER("Category") DESC, "N" LIMIT 3) "t")"},
        {"aliases of a column and an aggregate, any case, with the order's words",
         LR"(SELECT * FROM (SELECT "o"."Region" AS r, SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" ORDER BY "S" DESC NULLS LAST, R LIMIT 2) "t")",
         LR"(SELECT * FROM (SELECT "o"."Region" AS r, SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "o"."Region" ORDER BY SUM("o"."Amount") DESC NULLS LAST, "o"."Region" LIMIT 2) "t")"},
        {"the statement's own order", LR"(SELECT UPPER("Category") AS "Region" FROM "SA"."Orders" ORDER BY "Region")",
         L""},
        {"an item that is the name itself",
         LR"(SELECT * FROM (SELECT "Region" AS "Region" FROM "SA"."Orders" ORDER BY "Region" LIMIT 2) "t")", L""},
        {"a constant's alias",
         LR"(SELECT * FROM (SELECT 1 AS "K", "Region" FROM "SA"."Orders" ORDER BY "K" LIMIT 2) "t")", L""},
        {"an alias of two items",
         LR"(SELECT * FROM (SELECT "a" AS "K", "b" AS "K" FROM "SA"."Orders" ORDER BY "K" LIMIT 2) "t")", L""},
        {"a name that is no alias, an expression, an ordinal",
         LR"(SELECT * FROM (SELECT "a" AS "K" FROM "SA"."Orders" ORDER BY "b", UPPER("K"), 1 LIMIT 2) "t")", L""},
        {"a set operation's order",
         LR"(SELECT * FROM (SELECT "a" AS "K" FROM "SA"."T" UNION SELECT "b" FROM "SA"."U" ORDER BY "K" LIMIT 2) "t")",
         L""},
    };
    for (const AliasCase& c : cases) {
        std::wstring text = c.sql;
        const bool changed = grain::writeOrderByAliasesAsTheirItems(text);
        const std::wstring expected = *c.written ? c.written : c.sql;
        EXPECT_EQ(changed, *c.written != 0) << c.name;
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(expected)) << c.name;
    }
}

// Without a catalog every such name stays: it may be a column.
TEST(GrainRule, AnAliasStaysWhereNoCatalogTellsTheColumns)
{
    std::wstring text =
        LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "R" HAVING "S" > 200)";
    const std::wstring before = text;
    EXPECT_FALSE(grain::writeItemAliasesAsTheirItems(text));
    EXPECT_EQ(wideToUtf8(text), wideToUtf8(before));
    const grain::CatalogColumnsInScope none(
        [](const std::wstring&, const std::wstring&, std::vector<std::wstring>&) { return false; });
    EXPECT_FALSE(grain::writeItemAliasesAsTheirItems(text));
    EXPECT_EQ(wideToUtf8(text), wideToUtf8(before));
}

// A count of rows is told from a count of values by its argument alone.
TEST(GrainRule, ACountOfRowsIsToldFromACountOfValues)
{
    const struct {
        const wchar_t* argument;
        bool rows;
    } cases[] = {
        {L"1", true},
        {L"*", true},
        {L"( 1 )", true},
        {LR"(DISTINCT "o"."KSID")", true},
        {LR"(distinct("_"."KSID"))", true},
        {LR"("SA"."Orders"."KSID")", true},
        {L"ksid", true},
        {L"2", false},
        {LR"("o"."Region")", false},
        {LR"(DISTINCT "o"."Region")", false},
        {LR"("o"."KSID2")", false},
        {LR"("o"."KSID" + 1)", false},
        {LR"('KSID')", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grain::countsRows(c.argument), c.rows) << wideToUtf8(c.argument);
}

// Power BI's and Qlik's converted counts: a count of rows, however its
// table's rows are named, and nothing else.
TEST(GrainRule, AConvertedCountOfRowsIsToldByTheCountRule)
{
    const struct {
        const wchar_t* text;
        bool rows;
    } cases[] = {
        {LR"(select {fn convert(count(distinct("KSID")), SQL_DOUBLE)} as "C1" from (select "KSID" from "SA"."T") "_")",
         true},
        {LR"(select {fn convert(count(distinct("_"."KSID")), SQL_DOUBLE)} as "a0" from "SA"."Orders" as "_")", true},
        {LR"(select { FN CONVERT ( COUNT ( DISTINCT "KSID" ) , SQL_DOUBLE ) } as "a0" from "SA"."T" "_")", true},
        {LR"(select {fn convert(count(1), SQL_DOUBLE)} as "a0" from "SA"."T" "_")", true},
        {LR"(select {fn convert(count(*), SQL_DOUBLE)} as "a0" from "SA"."T" "_")", true},
        {LR"(select {fn convert(count(distinct("_"."Region")), SQL_DOUBLE)} as "a0" from "SA"."T" "_")", false},
        {LR"(select {fn convert(count("_"."KSID2"), SQL_DOUBLE)} as "a0" from "SA"."T" "_")", false},
        {LR"(select count(distinct("_"."KSID")) as "a0" from "SA"."T" "_")", false},
        {LR"(select 'fn convert(count(distinct("KSID"))' as "a0" from "SA"."T" "_")", false},
        {LR"(select "a" from "SA"."T" -- {fn convert(count(1), SQL_DOUBLE)})", false},
        {LR"x(select "fn convert(count(1)" from "SA"."T")x", false},
        {LR"x(select {fn convert(count("x"")"), SQL_DOUBLE)} from "SA"."T")x", false},
        {LR"(select {fn convert(count(distinct("KSID")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grain::convertsARowCount(c.text), c.rows) << wideToUtf8(c.text);
}

// A count of a table's KSID is sent as a count of rows only where it counts
// the same rows.
TEST(GrainRule, ACountOfKsidOverAJoinIsNoCountOfItsRows)
{
    const struct {
        const wchar_t* text;
        bool keeps;
    } cases[] = {
        {LR"(SELECT COUNT(DISTINCT "o"."KSID") FROM "SA"."Orders" "o")", true},
        {LR"(SELECT COUNT("o"."KSID") FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
         true},
        {LR"(SELECT COUNT(*) FROM "SA"."Orders" "o" LEFT JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")", true},
        {LR"(SELECT COUNT(DISTINCT "o"."Region") FROM "SA"."Orders" "o", "SA"."Customers" "c")", true},
        {LR"(SELECT COUNT(DISTINCT "c"."KSID") FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
         false},
        {LR"(select count( distinct ("c"."KSID")) from "SA"."Orders" "o", "SA"."Customers" "c")", false},
        {LR"(SELECT COUNT("c"."KSID") FROM "SA"."Orders" "o" LEFT OUTER JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
         false},
        // The block the count stands in decides.
        {LR"(SELECT "t"."N" FROM (SELECT COUNT(DISTINCT "o"."KSID") AS "N" FROM "SA"."Orders" "o") "t" JOIN "SA"."Customers" "c" ON 1 = 1)",
         true},
        {LR"(SELECT "t"."N" FROM (SELECT COUNT(DISTINCT "c"."KSID") AS "N" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust") "t")",
         false},
        {LR"(SELECT 'COUNT(DISTINCT "c"."KSID")' FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON 1 = 1)", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grain::ksidCountsKeepTheirRows(c.text), c.keeps) << wideToUtf8(c.text);
}

// SELECT DISTINCT beside a KSID: the rows of one table are distinct already;
// over a join the rule cannot keep them apart.
TEST(GrainRule, ADistinctBesideAKsidGoesOnlyOverOneTable)
{
    const struct {
        const wchar_t* text;
        bool keeps;
        const wchar_t* after; // the text after the rule (when it keeps the rows)
    } cases[] = {
        {LR"(SELECT DISTINCT "o"."KSID", "o"."Region" FROM "SA"."Orders" "o")", true,
         LR"(SELECT  "o"."KSID", "o"."Region" FROM "SA"."Orders" "o")"},
        {LR"(SELECT COUNT(*) FROM (SELECT distinct "KSID", "Region" FROM "SA"."Orders") "t")", true,
         LR"(SELECT COUNT(*) FROM (SELECT  "KSID", "Region" FROM "SA"."Orders") "t")"},
        {LR"(SELECT DISTINCT "o"."Region" FROM "SA"."Orders" "o" WHERE "o"."KSID" > 2)", true,
         LR"(SELECT DISTINCT "o"."Region" FROM "SA"."Orders" "o" WHERE "o"."KSID" > 2)"},
        {LR"(SELECT DISTINCT "o"."KSID" AS "K" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'DISTINCT')", true,
         LR"(SELECT  "o"."KSID" AS "K" FROM "SA"."Orders" "o" WHERE "o"."Region" = 'DISTINCT')"},
        {LR"(SELECT DISTINCT "c"."KSID", "c"."Name" FROM "SA"."Orders" "o" JOIN "SA"."Customers" "c" ON "o"."Cust" = "c"."Cust")",
         false, nullptr},
        {LR"(SELECT DISTINCT "c"."KSID" FROM "SA"."Orders" "o", "SA"."Customers" "c")", false, nullptr},
    };
    for (const auto& c : cases) {
        std::wstring text = c.text;
        EXPECT_EQ(grain::dropDistinctOfKsidRows(text), c.keeps) << wideToUtf8(c.text);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.after ? c.after : c.text));
    }
}

// An equality of two same-named columns of two tables may be the model's
// join of them unless the catalog says either column is a measure.
TEST(GrainRule, AMeasureIsNeverTheModelsJoinKey)
{
    SubjectAreaInfo record;
    for (const wchar_t* table : {L"Orders", L"Targets"}) {
        TableInfo t;
        t.name = table;
        for (const wchar_t* column : {L"Region", L"Amount"}) {
            SubjectAreaColumn c;
            c.name = column;
            c.aggregatable = std::wstring(column) == L"Amount";
            t.columns.push_back(c);
        }
        record.tables.push_back(t);
    }
    const grain::ColumnFacts catalog(record);
    const grain::ColumnFacts callback(
        [](const std::wstring& table, const std::wstring& column) { return table == L"Targets" && column == L"Cust"; });
    const struct {
        const grain::ColumnFacts& facts;
        const wchar_t* left[2];
        const wchar_t* right[2];
        bool modelJoin;
    } cases[] = {
        {grain::ColumnFacts::none(), {L"Orders", L"Amount"}, {L"Targets", L"Amount"}, true},
        {catalog, {L"Orders", L"Amount"}, {L"Targets", L"Amount"}, false},
        {catalog, {L"orders", L"AMOUNT"}, {L"TARGETS", L"amount"}, false},
        {catalog, {L"Orders", L"Region"}, {L"Targets", L"region"}, true},
        {catalog, {L"Orders", L"Region"}, {L"Targets", L"Amount"}, false},
        {catalog, {L"Orders", L"Region"}, {L"Orders", L"Region"}, false},
        {catalog, {L"Orders", L"Cust"}, {L"Customers", L"Cust"}, true},
        {callback, {L"Orders", L"Cust"}, {L"Targets", L"Cust"}, false},
        {callback, {L"Orders", L"Region"}, {L"Targets", L"Region"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grain::mayBeModelJoin(c.left[0], c.left[1], c.right[0], c.right[1], c.facts), c.modelJoin)
            << wideToUtf8(c.left[0]) << "." << wideToUtf8(c.left[1]) << " = " << wideToUtf8(c.right[0]) << "."
            << wideToUtf8(c.right[1]);
}

struct RetryCase {
    const char* name;
    const wchar_t* client; // the statement the client wrote
    const wchar_t* sent;   // the text a rewrite made of it
    bool drops;
    const wchar_t* retried = nullptr; // the text sent again, where checked
};

// The 42020 retry drops the outermost GROUP BY only where the client's own
// statement keeps its rows without it, whatever an earlier rewrite left.
TEST(GrainRule, TheRetryJudgesTheStatementTheClientWrote)
{
    const RetryCase cases[] = {
        {"a key the rewrite lost",
         LR"(SELECT "Region", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region", "Category")",
         LR"(SELECT "Region", SUM("Amount") AS "S" FROM "SA"."Orders" GROUP BY "Region")", false},
        {"ordinal of the select list",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY 1)",
         LR"(SELECT "SA"."Orders"."Region" AS "R", SUM("SA"."Orders"."Amount") AS "S" FROM "SA" GROUP BY "SA"."Orders"."Region")",
         true},
        // "R" may be an unselected column of Orders: the client's key.
        {"a column item's alias alone",
         LR"(SELECT "o"."Region" AS "R", SUM("o"."Amount") AS "S" FROM "SA"."Orders" "o" GROUP BY "R")",
         LR"(SELECT "SA"."Orders"."Region" AS "R", SUM("SA"."Orders"."Amount") AS "S" FROM "SA" GROUP BY "R")", false},
        {"a HAVING needs it", LR"(SELECT "Region", COUNT(*) FROM "SA"."Orders" GROUP BY "Region" HAVING COUNT(*) > 1)",
         LR"(SELECT "Region", COUNT(*) FROM "SA" GROUP BY "Region")", false},
        {"the text groups otherwise", LR"(SELECT "Region", COUNT(*) FROM "SA"."Orders" GROUP BY "Region")",
         LR"(SELECT "Region", "Category", COUNT(*) FROM "SA" GROUP BY "Region")", false},
        // A GROUP BY of no aggregate made the rows distinct: DISTINCT says so
        // in its place.
        {"a rewrite's own GROUP BY", LR"(SELECT DISTINCT "Region" FROM "SA"."Orders")",
         LR"(SELECT "Region" FROM "SA" GROUP BY "Region")", true, LR"(SELECT DISTINCT "Region" FROM "SA")"},
        {"the select list's columns alone",
         LR"(SELECT "o"."Region", "o"."Category" FROM "SA"."Orders" "o" GROUP BY "o"."Region", "o"."Category")",
         LR"(SELECT "SA"."Orders"."Region", "SA"."Orders"."Category" FROM "SA" GROUP BY 1, 2)", true,
         LR"(SELECT DISTINCT "SA"."Orders"."Region", "SA"."Orders"."Category" FROM "SA")"},
        {"the select list's columns beside an aggregate",
         LR"(SELECT "o"."Region", COUNT(*) FROM "SA"."Orders" "o" GROUP BY "o"."Region")",
         LR"(SELECT "SA"."Orders"."Region", COUNT(*) FROM "SA" GROUP BY "SA"."Orders"."Region")", true,
         LR"(SELECT "SA"."Orders"."Region", COUNT(*) FROM "SA")"},
    };
    for (const RetryCase& c : cases) {
        std::wstring sent = c.sent;
        EXPECT_EQ(ParserQueryRewriter::removeGroupByClause(sent, c.client), c.drops) << c.name;
        EXPECT_EQ(sent.find(L"GROUP BY") == std::wstring::npos, c.drops) << c.name << ": " << wideToUtf8(sent);
        if (!c.drops) {
            EXPECT_EQ(wideToUtf8(sent), wideToUtf8(c.sent)) << c.name;
        }
        if (c.retried) {
            EXPECT_EQ(wideToUtf8(sent), wideToUtf8(c.retried)) << c.name;
        }
    }
}

} // namespace
