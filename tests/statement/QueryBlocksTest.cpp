// The query blocks of a statement and the clauses of each, in every place a
// block can stand.
#include "statement/rules/QueryBlocks.h"
#include "core/TextHelpers.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteSupport.h"

#include <gtest/gtest.h>

namespace
{

using queryblocks::Block;
using queryblocks::Place;
using queryblocks::Range;

const wchar_t* placeName(Place p)
{
    switch (p) {
    case Place::Statement:
        return L"stmt";
    case Place::DerivedTable:
        return L"derived";
    case Place::InList:
        return L"in";
    case Place::Exists:
        return L"exists";
    case Place::Scalar:
        return L"scalar";
    case Place::WithBody:
        return L"with";
    case Place::SetBranch:
        return L"branch";
    }
    return L"?";
}

// One line per block: its place and parent, then each clause present.
std::wstring describe(const std::wstring& sql)
{
    const std::vector<Block> blocks = queryblocks::read(sql);
    std::wstring out;
    for (const Block& b : blocks) {
        out += placeName(b.place);
        out += L"@" + std::to_wstring(b.parent);
        if (b.brackets.present())
            out += L"()";
        if (b.setOperation)
            out += L" set" + std::to_wstring(b.branches.size());
        auto add = [&](const wchar_t* name, const Range& r) {
            if (r.present())
                out += std::wstring(L" ") + name + L"[" + queryblocks::textOf(sql, r) + L"]";
        };
        add(L"top", b.topCount);
        if (!b.selectItems.empty()) {
            out += L" items";
            for (const Range& r : b.selectItems)
                out += L"{" + queryblocks::textOf(sql, r) + L"}";
        }
        add(L"where", b.where);
        if (!b.groupByItems.empty()) {
            out += L" group";
            for (const Range& r : b.groupByItems)
                out += L"{" + queryblocks::textOf(sql, r) + L"}";
        }
        add(L"having", b.having);
        add(L"order", b.orderBy);
        add(L"limit", b.limitCount);
        add(L"fetch", b.fetchCount);
        out += L"\n";
    }
    return out;
}

TEST(QueryBlocks, EveryPlaceAndItsOwnClauses)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* blocks;
    } const rows[] = {
        {L"SELECT a, b FROM t WHERE a > 1 GROUP BY a, b HAVING COUNT(*) > 1 ORDER BY 1 LIMIT 10",
         L"stmt@-1 items{a}{b} where[WHERE a > 1] group{a}{b} having[HAVING COUNT(*) > 1] order[ORDER BY 1] "
         L"limit[10]\n"},
        {L"SELECT x FROM (SELECT TOP 5 a AS x FROM t ORDER BY a) d",
         L"stmt@-1 items{x}\nderived@0 top[5] items{a AS x} order[ORDER BY a]\n"},
        {L"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b DESC LIMIT 3) LIMIT 10",
         L"stmt@-1 items{a} where[WHERE a IN (SELECT b FROM u ORDER BY b DESC LIMIT 3)] limit[10]\n"
         L"in@0 items{b} order[ORDER BY b DESC] limit[3]\n"},
        {L"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.c = t.c LIMIT 1)",
         L"stmt@-1 items{a} where[WHERE EXISTS (SELECT 1 FROM u WHERE u.c = t.c LIMIT 1)]\n"
         L"exists@0 items{1} where[WHERE u.c = t.c] limit[1]\n"},
        {L"SELECT a, (SELECT MAX(b) FROM u FETCH FIRST 1 ROWS ONLY) FROM t",
         L"stmt@-1 items{a}{(SELECT MAX(b) FROM u FETCH FIRST 1 ROWS ONLY)}\nscalar@0 items{MAX(b)} fetch[1]\n"},
        {L"WITH \"t\" AS (SELECT a FROM s LIMIT 5) SELECT COUNT(*) FROM \"t\"",
         L"stmt@-1 items{COUNT(*)}\nwith@0 items{a} limit[5]\n"},
        {L"(SELECT a FROM t LIMIT 2) UNION ALL (SELECT a FROM u LIMIT 3)",
         L"stmt@-1 set2\nbranch@0() items{a} limit[2]\nbranch@0() items{a} limit[3]\n"},
        {L"SELECT a FROM t UNION ALL (SELECT a FROM u LIMIT 3) ORDER BY 1 LIMIT 4",
         L"stmt@-1 set2 order[ORDER BY 1] limit[4]\nbranch@0 items{a}\nbranch@0() items{a} limit[3]\n"},
        // Keywords inside literals, quoted names and comments are text.
        {L"SELECT 'x LIMIT 5', \"GROUP BY\" FROM t -- ORDER BY 1\nWHERE b = ') UNION SELECT ('",
         L"stmt@-1 items{'x LIMIT 5'}{\"GROUP BY\"} where[WHERE b = ') UNION SELECT (']\n"},
        // Commas of calls and CASE stay inside their item.
        {L"select case when a > 1 then 'big' else 'small' end, count(*), 'x' from t group by 1, 3",
         L"stmt@-1 items{case when a > 1 then 'big' else 'small' end}{count(*)}{'x'} group{1}{3}\n"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(describe(row.sql), row.blocks) << wideToUtf8(row.sql);
}

TEST(QueryBlocks, BlockAtFindsTheInnermostBlock)
{
    const std::wstring sql = L"SELECT a FROM t WHERE a IN (SELECT b FROM u LIMIT 3) LIMIT 10";
    const auto blocks = queryblocks::read(sql);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(queryblocks::blockAt(blocks, sql.find(L"LIMIT 3")), 1);
    EXPECT_EQ(queryblocks::blockAt(blocks, sql.find(L"LIMIT 10")), 0);
}

TEST(QueryBlocks, AliasesAndConstants)
{
    struct Row {
        const wchar_t* item;
        const wchar_t* alias;
        bool constant;
    } const rows[] = {
        {L"\"o\".\"Amount\" AS \"A\"", L"\"A\"", false},
        {L"\"o\".\"Amount\" \"A\"", L"\"A\"", false},
        {L"\"o\".\"Amount\"", L"", false},
        {L"CASE WHEN a > 1 THEN 'big' ELSE \"b\" END", L"", false},
        {L"CASE WHEN a > 1 THEN 'big' ELSE \"b\"", L"", false},
        {L"SUM(x) total", L"", false},
        {L"'x'", L"", true},
        {L"'x' AS \"k\"", L"\"k\"", true},
        {L"-2.5", L"", true},
        {L"\"a\" * 0", L"", false},
        {L"CAST(x AS INTEGER)", L"", false},
    };
    for (const Row& row : rows) {
        const std::wstring item = row.item;
        const Range all{0, item.size()};
        EXPECT_EQ(queryblocks::textOf(item, queryblocks::itemAlias(item, all)), row.alias) << wideToUtf8(item);
        EXPECT_EQ(queryblocks::isConstantItem(item, all), row.constant) << wideToUtf8(item);
    }
}

TEST(QueryBlockRules, LimitStaysWithItsBlock)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* out;
        int64_t n; // the statement's row limit; 0 none
    } const rows[] = {
        {L"SELECT a FROM t LIMIT 10", L"SELECT a FROM t  ", 10},
        {L"SELECT a FROM t LIMIT 0", L"SELECT a FROM t  ", rewrite::kNoRows},
        {L"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.c = t.c LIMIT 1)",
         L"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.c = t.c FETCH FIRST 1 ROWS ONLY)", 0},
        {L"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b DESC LIMIT 3) LIMIT 10",
         L"SELECT a FROM t WHERE a IN (SELECT b FROM u ORDER BY b DESC FETCH FIRST 3 ROWS ONLY)  ", 10},
        {L"WITH \"t\" AS (SELECT a FROM s LIMIT 5) SELECT COUNT(*) FROM \"t\"",
         L"WITH \"t\" AS (SELECT a FROM s FETCH FIRST 5 ROWS ONLY) SELECT COUNT(*) FROM \"t\"", 0},
        {L"(SELECT a FROM t LIMIT 2) UNION ALL (SELECT a FROM u LIMIT 3)",
         L"(SELECT a FROM t FETCH FIRST 2 ROWS ONLY) UNION ALL (SELECT a FROM u FETCH FIRST 3 ROWS ONLY)", 0},
        {L"SELECT a FROM t UNION ALL (SELECT a FROM u LIMIT 3)",
         L"SELECT a FROM t UNION ALL (SELECT a FROM u FETCH FIRST 3 ROWS ONLY)", 0},
        {L"SELECT a FROM t LIMIT 2 UNION ALL SELECT a FROM u",
         L"(SELECT a FROM t FETCH FIRST 2 ROWS ONLY) UNION ALL SELECT a FROM u", 0},
        {L"SELECT a FROM t UNION ALL SELECT a FROM u LIMIT 4", L"SELECT a FROM t UNION ALL SELECT a FROM u  ", 4},
        {L"SELECT (SELECT MAX(b) FROM u LIMIT 0) FROM t",
         L"SELECT (SELECT MAX(b) FROM u FETCH FIRST 0 ROWS ONLY) FROM t", 0},
        // Literals, names and comments are text.
        {L"SELECT 'LIMIT 5' AS \"LIMIT 6\" FROM t -- LIMIT 7\n LIMIT 8",
         L"SELECT 'LIMIT 5' AS \"LIMIT 6\" FROM t -- LIMIT 7\n  ", 8},
    };
    static const rewrite::Pattern limit = rewrite::compile(rewrite::kLimitClause, rewrite::Dialect::Perl, true);
    for (const Row& row : rows) {
        std::wstring text = row.sql;
        int64_t n = 0;
        EXPECT_TRUE(rewrite::rewriteLimitClauses(text, limit, n)) << wideToUtf8(row.sql);
        EXPECT_EQ(text, row.out) << wideToUtf8(row.sql);
        EXPECT_EQ(n, row.n) << wideToUtf8(row.sql);
    }
}

TEST(QueryBlockRules, GroupByOrdinalsAreTheirOwnBlocksItems)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* out;
    } const rows[] = {
        {L"SELECT CASE WHEN \"o\".\"Amount\" > 100 THEN 'big' ELSE 'small' END, COUNT(*) FROM \"SA\".\"Orders\" \"o\" "
         L"GROUP BY 1",
         L"SELECT CASE WHEN \"o\".\"Amount\" > 100 THEN 'big' ELSE 'small' END, COUNT(*) FROM \"SA\".\"Orders\" \"o\" "
         L"GROUP BY CASE WHEN \"o\".\"Amount\" > 100 THEN 'big' ELSE 'small' END"},
        {L"select \"Amount\"*0, \"Cust\"/10, count(*) from \"SA\".\"Orders\" group by 1, 2",
         L"select \"Amount\"*0, \"Cust\"/10, count(*) from \"SA\".\"Orders\" group by \"Amount\"*0, \"Cust\"/10"},
        {L"SELECT 'x', Region, Category, COUNT(*) FROM t GROUP BY 1,2,3",
         L"SELECT 'x', Region, Category, COUNT(*) FROM t GROUP BY Region,Category"},
        {L"SELECT \"Customers\".\"Region\", \"Orders\".\"Region\", COUNT(*) FROM t GROUP BY 1, 2",
         L"SELECT \"Customers\".\"Region\", \"Orders\".\"Region\", COUNT(*) FROM t GROUP BY \"Customers\".\"Region\", "
         L"\"Orders\".\"Region\""},
        // The columns of t are not known: "Y" may be one of them.
        {L"SELECT YEAR(d) AS \"Y\", SUM(a) FROM t GROUP BY 1",
         L"SELECT YEAR(d) AS \"Y\", SUM(a) FROM t GROUP BY YEAR(d)"},
        // Constants alone beside an aggregate: no row where no row is read,
        // as the grouping gave (a HAVING of the block's own kept with it).
        {L"SELECT 'x', 1, COUNT(*) FROM t GROUP BY 1, 2", L"SELECT 'x', 1, COUNT(*) FROM t HAVING COUNT(*) > 0"},
        {L"SELECT 'x', SUM(a) FROM t WHERE b = 1 GROUP BY 1 ORDER BY 2",
         L"SELECT 'x', SUM(a) FROM t WHERE b = 1 HAVING COUNT(*) > 0 ORDER BY 2"},
        {L"SELECT 'x', COUNT(*) FROM t GROUP BY 1 HAVING COUNT(*) = 0 OR SUM(a) > 1",
         L"SELECT 'x', COUNT(*) FROM t HAVING (COUNT(*) = 0 OR SUM(a) > 1) AND COUNT(*) > 0"},
        {L"SELECT 'x' FROM t GROUP BY 1 HAVING MAX(a) IS NULL",
         L"SELECT DISTINCT 'x' FROM t HAVING (MAX(a) IS NULL) AND COUNT(*) > 0"},
        {L"SELECT a FROM t WHERE EXISTS (SELECT 1, COUNT(*) FROM u GROUP BY 1)",
         L"SELECT a FROM t WHERE EXISTS (SELECT 1, COUNT(*) FROM u HAVING COUNT(*) > 0)"},
        // Constants alone, no aggregate: one row of all, as the grouping gave.
        {L"SELECT 'x' FROM t GROUP BY 1", L"SELECT DISTINCT 'x' FROM t"},
        {L"select 'x', 1 from t where a > 1 group by 2, 1", L"select DISTINCT 'x', 1 from t where a > 1"},
        {L"SELECT DISTINCT 'x' FROM t GROUP BY 1", L"SELECT DISTINCT 'x' FROM t"},
        {L"SELECT a FROM t WHERE a IN (SELECT 1 FROM u GROUP BY 1)",
         L"SELECT a FROM t WHERE a IN (SELECT DISTINCT 1 FROM u)"},
        // Each block numbers its own select list.
        {L"SELECT a, b FROM t WHERE a IN (SELECT c FROM u GROUP BY 1) GROUP BY 2, 1",
         L"SELECT a, b FROM t WHERE a IN (SELECT c FROM u GROUP BY c) GROUP BY b, a"},
        {L"SELECT a, b FROM t GROUP BY 1, 2 UNION SELECT c, 'k' FROM u GROUP BY 1, 2",
         L"SELECT a, b FROM t GROUP BY a, b UNION SELECT c, 'k' FROM u GROUP BY c"},
        // Out of range, a number in an expression: no ordinal.
        {L"SELECT a FROM t GROUP BY 0, 3, a + 1", L"SELECT a FROM t GROUP BY 0, 3, a + 1"},
    };
    for (const Row& row : rows) {
        std::wstring text = row.sql;
        rewrite::replaceGroupByOrdinals(text);
        EXPECT_EQ(text, row.out) << wideToUtf8(row.sql);
    }
}

// A GROUP BY goes only where the block keeps its grain without it: it lists
// exactly the block's select items that are no aggregate. Crossed with every
// place a block stands; the other blocks are left as they are.
TEST(QueryBlockRules, GroupByGoesOnlyWhereTheBlockKeepsItsGrain)
{
    struct Grouped {
        const wchar_t* label;
        const wchar_t* block; // a grouped block
        bool dropped;
        // The block without its GROUP BY when that is not the block with the
        // clause cut off: a block of no aggregate keeps its rows distinct.
        const wchar_t* without = nullptr;
    } const grouped[] = {
        {L"the select list's columns",
         L"SELECT \"o\".\"Region\" FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Region\"", true,
         L"SELECT DISTINCT \"o\".\"Region\" FROM \"SA\".\"Orders\" \"o\""},
        {L"the select list's columns, DISTINCT already",
         L"SELECT distinct \"o\".\"Region\", \"o\".\"Cust\" FROM \"SA\".\"Orders\" \"o\" GROUP BY 1, 2", true},
        {L"the select list's columns and a constant",
         L"SELECT 'k', \"o\".\"Region\", \"o\".\"Cust\" FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Cust\", "
         L"\"o\".\"Region\"",
         true, L"SELECT DISTINCT 'k', \"o\".\"Region\", \"o\".\"Cust\" FROM \"SA\".\"Orders\" \"o\""},
        // A column item named by its alias alone: the alias may be an
        // unselected column of the table, so the grouping stays.
        {L"by ordinal and alias, beside an aggregate",
         L"SELECT \"o\".\"Region\" AS \"R\", \"o\".\"Cust\", SUM(\"o\".\"Amount\") FROM \"SA\".\"Orders\" \"o\" GROUP "
         L"BY "
         L"\"R\", 2",
         false},
        {L"by ordinal and column, beside an aggregate",
         L"SELECT \"o\".\"Region\" AS \"R\", \"o\".\"Cust\", SUM(\"o\".\"Amount\") FROM \"SA\".\"Orders\" \"o\" GROUP "
         L"BY \"o\".\"Region\", 2",
         true},
        {L"a column the select list does not show",
         L"SELECT \"o\".\"Region\", SUM(\"o\".\"Amount\") FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Region\", "
         L"\"o\".\"Cust\"",
         false},
        {L"an aggregate alone: a total per group",
         L"SELECT SUM(\"o\".\"Amount\") FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Region\"", false},
        {L"a column of the select list left out",
         L"SELECT \"o\".\"Region\", \"o\".\"Cust\", COUNT(*) FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Region\"",
         false},
        // Without its GROUP BY the HAVING would test the whole block as one
        // group: a count of all rows instead of one per region.
        {L"the select list's columns with a HAVING",
         L"SELECT \"o\".\"Region\" FROM \"SA\".\"Orders\" \"o\" GROUP BY \"o\".\"Region\" HAVING COUNT(*) > 1", false},
        {L"by ordinal beside an aggregate, with a HAVING on it",
         L"SELECT \"o\".\"Region\", SUM(\"o\".\"Amount\") FROM \"SA\".\"Orders\" \"o\" GROUP BY 1 HAVING "
         L"SUM(\"o\".\"Amount\") > 100",
         false},
    };
    // {G} the grouped block.
    const wchar_t* const places[] = {
        L"{G}",
        L"SELECT \"d\".* FROM ({G}) \"d\"",
        L"SELECT \"x\".\"Amount\" FROM \"SA\".\"Orders\" \"x\" WHERE \"x\".\"Region\" IN ({G})",
        L"SELECT \"x\".\"Amount\" FROM \"SA\".\"Orders\" \"x\" WHERE EXISTS ({G})",
        L"SELECT \"x\".\"Amount\", ({G}) AS \"S\" FROM \"SA\".\"Orders\" \"x\"",
        L"WITH \"w\" AS ({G}) SELECT \"w\".* FROM \"w\"",
        L"SELECT \"x\".\"Region\" FROM \"SA\".\"Orders\" \"x\" UNION ALL {G}",
        L"SELECT \"x\".\"Region\" FROM \"SA\".\"Orders\" \"x\" UNION ALL ({G})",
    };
    for (const wchar_t* place : places)
        for (const Grouped& g : grouped) {
            std::wstring text = place;
            text.replace(text.find(L"{G}"), 3, g.block);
            std::wstring expected = text;
            if (g.dropped) {
                std::wstring inner = g.without ? g.without : g.block;
                if (!g.without)
                    inner.erase(inner.find(L" GROUP BY"));
                expected = place;
                expected.replace(expected.find(L"{G}"), 3, inner);
            }
            std::wstring out = text;
            EXPECT_EQ(rewrite::dropGroupByKeepingGrainEverywhere(out), g.dropped)
                << wideToUtf8(g.label) << " in " << wideToUtf8(place);
            EXPECT_EQ(out, expected) << wideToUtf8(g.label) << " in " << wideToUtf8(place);
        }
}

// TOP n of every block read from the block reading: the statement's own is
// the row cap (its FETCH FIRST after its code, never inside a comment that
// ends the text), one of a block below stays with that block, one of a bare
// set-operation branch puts the branch in brackets; a DISTINCT before TOP
// stays, and a TOP of no whole number is sent as written. ("SELECT TOP n"
// becomes "select ", the blank after n staying.)
TEST(QueryBlockRules, TopStaysWithItsBlock)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* out;
        int64_t cap;
    } const rows[] = {
        {L"SELECT TOP 5 a FROM t", L"select  a FROM t FETCH FIRST 5 ROWS ONLY", 5},
        {L"SELECT TOP 5 a FROM t -- the first five\n", L"select  a FROM t FETCH FIRST 5 ROWS ONLY -- the first five\n",
         5},
        {L"SELECT DISTINCT TOP 5 a FROM t", L"SELECT DISTINCT a FROM t FETCH FIRST 5 ROWS ONLY", 5},
        {L"SELECT TOP 0 a FROM t", L"select  a FROM t FETCH FIRST 0 ROWS ONLY", rewrite::kNoRows},
        {L"SELECT d.a FROM (SELECT TOP 3 a FROM t ORDER BY a) d",
         L"SELECT d.a FROM (select  a FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY ) d", 0},
        {L"SELECT a FROM u WHERE a IN (SELECT TOP 3 a FROM t ORDER BY a)",
         L"SELECT a FROM u WHERE a IN (select  a FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY )", 0},
        {L"SELECT a FROM u WHERE EXISTS (SELECT DISTINCT TOP 1 a FROM t WHERE t.a = u.a)",
         L"SELECT a FROM u WHERE EXISTS (SELECT DISTINCT a FROM t WHERE t.a = u.a FETCH FIRST 1 ROWS ONLY )", 0},
        {L"SELECT (SELECT TOP 1 a FROM t) FROM u", L"SELECT (select  a FROM t FETCH FIRST 1 ROWS ONLY ) FROM u", 0},
        {L"WITH w AS (SELECT TOP 2 a FROM t) SELECT a FROM w",
         L"WITH w AS (select  a FROM t FETCH FIRST 2 ROWS ONLY ) SELECT a FROM w", 0},
        {L"SELECT a FROM u UNION ALL (SELECT TOP 2 a FROM t)",
         L"SELECT a FROM u UNION ALL (select  a FROM t FETCH FIRST 2 ROWS ONLY )", 0},
        {L"SELECT a FROM u UNION ALL SELECT TOP 2 a FROM t ORDER BY 1",
         L"SELECT a FROM u UNION ALL (select  a FROM t FETCH FIRST 2 ROWS ONLY) ORDER BY 1", 0},
        {L"SELECT TOP 4 a FROM (SELECT TOP 3 a FROM t) d",
         L"select  a FROM (select  a FROM t FETCH FIRST 3 ROWS ONLY ) d FETCH FIRST 4 ROWS ONLY", 4},
        // No whole number, or in a literal, a name or a comment: no TOP.
        {L"SELECT TOP 5.5 a FROM t", L"SELECT TOP 5.5 a FROM t", 0},
        {L"SELECT 'SELECT TOP 5 a' AS \"TOP 3\" FROM t /* SELECT TOP 2 */",
         L"SELECT 'SELECT TOP 5 a' AS \"TOP 3\" FROM t /* SELECT TOP 2 */", 0},
    };
    static const rewrite::Pattern top = rewrite::compile(rewrite::kTopClause, rewrite::Dialect::Perl, true);
    for (const Row& row : rows) {
        std::wstring text = row.sql;
        EXPECT_EQ(rewrite::rewriteTopClauses(text, top, true), row.cap) << wideToUtf8(row.sql);
        EXPECT_EQ(text, row.out) << wideToUtf8(row.sql);
    }
}

// Rows skipped and rows limited, in every place a block stands: the server
// skips them in its own dialect (OFFSET m ROWS before the block's FETCH);
// only the statement's own limit is the driver's row cap.
TEST(QueryBlockRules, OffsetStaysWithItsBlockInTheServersDialect)
{
    struct Clause {
        const wchar_t* name;
        const wchar_t* client; // as the client writes it
        const wchar_t* inner;  // what an inner block gets
        const wchar_t* outer;  // what the statement keeps
        int64_t outerCap;      // the statement's row cap from it
    } const clauses[] = {
        {L"LIMIT n OFFSET m", L" LIMIT 3 OFFSET 2", L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", L" OFFSET 2 ROWS", 3},
        {L"OFFSET m LIMIT n", L" OFFSET 2 LIMIT 3", L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", L" OFFSET 2 ROWS", 3},
        {L"LIMIT m, n", L" LIMIT 2, 3", L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", L" OFFSET 2 ROWS", 3},
        {L"OFFSET m alone", L" OFFSET 2", L" OFFSET 2 ROWS", L" OFFSET 2 ROWS", 0},
        {L"OFFSET m ROWS alone", L" offset 2 rows", L" OFFSET 2 ROWS", L" OFFSET 2 ROWS", 0},
        {L"OFFSET m ROWS FETCH NEXT n", L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY",
         L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", L" OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY", 0},
        {L"FETCH then OFFSET", L" FETCH FIRST 3 ROWS ONLY OFFSET 2", L" OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY",
         L" OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY", 0},
        {L"LIMIT 0 OFFSET m", L" LIMIT 0 OFFSET 2", L" OFFSET 2 ROWS FETCH NEXT 0 ROWS ONLY", L" OFFSET 2 ROWS",
         rewrite::kNoRows},
    };
    struct Place {
        const wchar_t* name;
        const wchar_t* sql; // {C}: the block's end
        bool inner;
    } const places[] = {
        {L"statement", L"SELECT a FROM t ORDER BY a{C}", false},
        {L"derived table", L"SELECT d.a FROM (SELECT a FROM t ORDER BY a{C}) d", true},
        {L"comma-joined derived table", L"SELECT d.a FROM u, (SELECT a FROM t ORDER BY a{C}) d", true},
        {L"IN", L"SELECT a FROM u WHERE a IN (SELECT a FROM t ORDER BY a{C})", true},
        {L"EXISTS", L"SELECT a FROM u WHERE EXISTS (SELECT a FROM t WHERE t.a = u.a ORDER BY a{C})", true},
        {L"scalar", L"SELECT (SELECT MAX(a) FROM t{C}) FROM u", true},
        {L"WITH body", L"WITH w AS (SELECT a FROM t ORDER BY a{C}) SELECT a FROM w", true},
        {L"bracketed branch", L"SELECT a FROM u UNION ALL (SELECT a FROM t ORDER BY a{C})", true},
        {L"set operation", L"SELECT a FROM u UNION ALL SELECT a FROM t ORDER BY 1{C}", false},
    };
    static const rewrite::Pattern limit = rewrite::compile(rewrite::kLimitClause, rewrite::Dialect::Perl, true);
    auto put = [](std::wstring sql, const std::wstring& clause) {
        sql.replace(sql.find(L"{C}"), 3, clause);
        return sql;
    };
    for (const Place& place : places)
        for (const Clause& clause : clauses) {
            std::wstring text = put(place.sql, clause.client);
            const std::wstring label = std::wstring(place.name) + L", " + clause.name + L": " + text;
            int64_t n = 0;
            rewrite::rewriteLimitClauses(text, limit, n);
            if (place.inner) {
                EXPECT_EQ(text, put(place.sql, clause.inner)) << wideToUtf8(label);
                EXPECT_EQ(n, 0) << wideToUtf8(label);
            } else {
                EXPECT_EQ(text, put(place.sql, clause.outer)) << wideToUtf8(label);
                EXPECT_EQ(n, clause.outerCap) << wideToUtf8(label);
            }
        }
    // A bare branch goes in brackets with its own clauses.
    std::wstring bare = L"SELECT a FROM t LIMIT 3 OFFSET 2 UNION ALL SELECT a FROM u";
    int64_t n = 0;
    rewrite::rewriteLimitClauses(bare, limit, n);
    EXPECT_EQ(bare, L"(SELECT a FROM t OFFSET 2 ROWS FETCH NEXT 3 ROWS ONLY) UNION ALL SELECT a FROM u");
    // Never read in a literal, a quoted name or a comment; a count that is
    // no whole number is sent as written, never dropped.
    const wchar_t* const untouched[] = {
        L"SELECT 'OFFSET 5' AS \"OFFSET 6\" FROM t -- OFFSET 7\n",
        L"SELECT a FROM t /* LIMIT 2 OFFSET 3 */",
        L"SELECT a FROM t OFFSET 2.5",
        L"SELECT a FROM t OFFSET \"m\"",
    };
    for (const wchar_t* sql : untouched) {
        std::wstring text = sql;
        n = 0;
        rewrite::rewriteLimitClauses(text, limit, n);
        EXPECT_EQ(text, sql) << wideToUtf8(sql);
        EXPECT_EQ(n, 0) << wideToUtf8(sql);
    }
}

// The splitter's derived tables are the query blocks in a FROM clause,
// whatever joins them and whatever stands before their parenthesis.
TEST(QueryBlockRules, DerivedTablesAreCutByTheirBlock)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* outer;              // with the marks shown as <n>
        std::vector<const wchar_t*> parts; // the pieces, in order
    } const rows[] = {
        {L"SELECT d.a FROM (SELECT a FROM t) d", L"SELECT d.a FROM (<0>) d", {L"SELECT a FROM t"}},
        {L"SELECT d.a FROM(SELECT a FROM t)d", L"SELECT d.a FROM(<0>)d", {L"SELECT a FROM t"}},
        {L"SELECT * FROM u, (SELECT a FROM t) d, (select b from v) e",
         L"SELECT * FROM u, (<0>) d, (<1>) e",
         {L"SELECT a FROM t", L"select b from v"}},
        {L"SELECT * FROM u JOIN (SELECT a FROM t) d ON u.a = d.a CROSS JOIN ( SELECT b FROM v ) e",
         L"SELECT * FROM u JOIN (<0>) d ON u.a = d.a CROSS JOIN ( <1> ) e",
         {L"SELECT a FROM t", L"SELECT b FROM v"}},
        {L"SELECT * FROM /* the orders */ (SELECT a FROM t) d",
         L"SELECT * FROM /* the orders */ (<0>) d",
         {L"SELECT a FROM t"}},
        {L"SELECT * FROM -- the orders\n(SELECT a FROM t) d",
         L"SELECT * FROM -- the orders\n(<0>) d",
         {L"SELECT a FROM t"}},
        // Nested: the outer one is cut whole; its own are its rewrite's.
        {L"SELECT * FROM (SELECT e.a FROM (SELECT a FROM t) e) d",
         L"SELECT * FROM (<0>) d",
         {L"SELECT e.a FROM (SELECT a FROM t) e"}},
        {L"SELECT * FROM ((SELECT a FROM t) UNION (SELECT a FROM u)) d",
         L"SELECT * FROM (<0>) d",
         {L"(SELECT a FROM t) UNION (SELECT a FROM u)"}},
        {L"SELECT * FROM ((SELECT a FROM t)) d", L"SELECT * FROM (<0>) d", {L"(SELECT a FROM t)"}},
        // A derived table of a sub-query in WHERE or of a WITH body.
        {L"SELECT a FROM u WHERE a IN (SELECT d.a FROM (SELECT a FROM t) d)",
         L"SELECT a FROM u WHERE a IN (SELECT d.a FROM (<0>) d)",
         {L"SELECT a FROM t"}},
        // No derived table: an IN list, a call, a literal, a name, a comment.
        {L"SELECT a FROM u WHERE a IN (SELECT b FROM t)", L"SELECT a FROM u WHERE a IN (SELECT b FROM t)", {}},
        {L"SELECT 'x FROM (SELECT a FROM t)' AS \"FROM (SELECT\" FROM u -- FROM (SELECT b FROM v)\n",
         L"SELECT 'x FROM (SELECT a FROM t)' AS \"FROM (SELECT\" FROM u -- FROM (SELECT b FROM v)\n",
         {}},
        {L"SELECT EXTRACT(YEAR FROM (d)) FROM u", L"SELECT EXTRACT(YEAR FROM (d)) FROM u", {}},
    };
    auto shown = [](std::wstring text) {
        for (wchar_t& c : text)
            c = c == 0xFDD0 ? L'<' : c == 0xFDD1 ? L'>' : c;
        return text;
    };
    for (const Row& row : rows) {
        std::wstring all = row.sql;
        std::vector<std::wstring> pieces;
        rewrite::cutSubQueries(all, 0, pieces);
        EXPECT_EQ(shown(all), row.outer) << wideToUtf8(row.sql);
        ASSERT_EQ(pieces.size(), row.parts.size()) << wideToUtf8(row.sql);
        for (size_t i = 0; i < pieces.size(); ++i)
            EXPECT_EQ(pieces[i], row.parts[i]) << wideToUtf8(row.sql);
        // One at a time gives the same.
        std::wstring one = row.sql;
        std::wstring piece;
        size_t id = 0;
        while (rewrite::cutFirstSubQuery(one, id, piece)) {
            ASSERT_LT(id, row.parts.size()) << wideToUtf8(row.sql);
            EXPECT_EQ(piece, row.parts[id]) << wideToUtf8(row.sql);
            ++id;
        }
        EXPECT_EQ(shown(one), row.outer) << wideToUtf8(row.sql);
        // And the pieces go back where they were.
        std::map<size_t, std::wstring> back;
        for (size_t i = 0; i < pieces.size(); ++i)
            back[i] = pieces[i];
        std::wstring out, problem;
        EXPECT_TRUE(rewrite::putPiecesBack(all, back, out, problem)) << wideToUtf8(problem);
        EXPECT_EQ(out, row.sql);
    }
}

} // namespace

namespace
{

// A catalog of two tables, for the SELECT * expansion.
struct TwoTables : TableMetadataLookup {
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        if (area != L"SA")
            return Result<bool>::success(false);
        if (table == L"Orders")
            names = {L"Amount", L"Cust", L"Region"};
        else if (table == L"Customers")
            names = {L"Cust", L"Name"};
        else
            return Result<bool>::success(false);
        return Result<bool>::success(true);
    }
};

} // namespace

// The server reads an ORDER BY (or GROUP BY) ordinal against the select list
// it is sent. Every step of the text route that changes a block's select
// list (SELECT * written out from the catalog, KSID references made the
// number 1, DISTINCT taken off a KSID count, GROUP BY ordinals replaced)
// keeps each item in its place: the ordinal the client wrote names the same
// item in the text sent, in every block it can stand in, so it is kept as
// written.
TEST(QueryBlockRules, OrdinalsNameTheSameItemInTheTextSent)
{
    struct Row {
        const char* name;
        const wchar_t* sql;
        std::vector<const wchar_t*> named; // per ordinal of ORDER BY, in text order: what its item names
    } const rows[] = {
        // The statement's own "*" stands for each table's KSID column and its
        // columns, as the catalog lists them to the client; the KSID goes as
        // the number 1.
        {"SELECT * of the statement",
         LR"(SELECT * FROM "SA"."Orders" ORDER BY 2, 4 DESC)",
         {L"\"Amount\"", L"\"Region\""}},
        {"SELECT * of two tables",
         LR"(SELECT * FROM "SA"."Orders" "o", "SA"."Customers" "c" WHERE "o"."Cust" = "c"."Cust" ORDER BY 7)",
         {L"\"c\".\"Name\""}},
        {"SELECT * of a derived table",
         LR"(SELECT "d"."Region" FROM (SELECT * FROM "SA"."Orders" ORDER BY 3 FETCH FIRST 2 ROWS ONLY) "d" ORDER BY 1)",
         {L"\"d\".\"Region\"", L"\"Region\""}},
        {"SELECT * of a WITH body",
         LR"(WITH "w" AS (SELECT * FROM "SA"."Customers" ORDER BY 2 FETCH FIRST 2 ROWS ONLY) SELECT "w"."Name" FROM "w")",
         {L"\"Name\""}},
        {"SELECT * of each set branch",
         LR"(SELECT * FROM "SA"."Customers" UNION ALL SELECT * FROM "SA"."Customers" ORDER BY 3)",
         {L"\"Name\""}},
        {"KSID made a number",
         LR"(SELECT "o"."KSID", "o"."Amount" FROM "SA"."Orders" "o" ORDER BY 2)",
         {L"\"o\".\"Amount\""}},
        {"KSID count and a GROUP BY ordinal",
         LR"(SELECT COUNT(DISTINCT "o"."KSID") AS "N", "o"."Region" FROM "SA"."Orders" "o" GROUP BY 2 ORDER BY 2, 1)",
         {L"\"o\".\"Region\"", L"AS \"N\""}},
        {"EXISTS sub-query",
         LR"(SELECT "o"."Amount" FROM "SA"."Orders" "o" WHERE EXISTS (SELECT "c"."Name", "c"."Cust" FROM "SA"."Customers" "c" WHERE "c"."Cust" = "o"."Cust" ORDER BY 2 FETCH FIRST 1 ROWS ONLY))",
         {L"\"c\".\"Cust\""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TwoTables lookup;
        QueryOptions options;
        ResultSet rs;
        ErrorInfo error;
        QueryRequest request;
        request.kind = 2;
        request.options = &options;
        request.resultSet = &rs;
        request.error = &error;
        std::wstring text = row.sql;
        RegexQueryRewriter rewriter(4, 4, RewriteSettings{}, 0, &lookup);
        ASSERT_GE(rewriter.ModifyQueryUsingRegex(request, text), -1);
        EXPECT_EQ(options.skipSend, 0) << wideToUtf8(text);
        const std::vector<Block> blocks = queryblocks::read(text);
        std::vector<std::wstring> named;
        for (const Block& b : blocks) {
            // A set operation numbers the items of its first branch.
            const Block& listed = b.setOperation ? blocks[static_cast<size_t>(b.branches.front())] : b;
            for (const Range& entry : b.orderByItems) {
                std::wstring ordinal = queryblocks::textOf(text, entry);
                ordinal = ordinal.substr(0, ordinal.find(L' '));
                if (!isDigits(ordinal))
                    continue;
                const size_t k = std::stoul(ordinal);
                ASSERT_LE(k, listed.selectItems.size()) << wideToUtf8(text);
                named.push_back(queryblocks::textOf(text, listed.selectItems[k - 1]));
            }
        }
        ASSERT_EQ(named.size(), row.named.size()) << wideToUtf8(text);
        for (size_t i = 0; i < named.size(); ++i)
            EXPECT_NE(named[i].find(row.named[i]), std::wstring::npos)
                << wideToUtf8(named[i]) << "\n in " << wideToUtf8(text);
    }
}

// The HAVING COUNT probe is looked for only at the HAVINGs of the code; it
// goes with the blanks before it wherever it stands, and nothing else does.
TEST(QueryBlockRules, HavingCountProbeGoesInEveryBlock)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* out;
    } const rows[] = {
        {L"SELECT a FROM t GROUP BY a HAVING COUNT(1) > 0", L"SELECT a FROM t GROUP BY a "},
        {L"SELECT a FROM t GROUP BY a \n\t HAVING   count (1)>0 ORDER BY a", L"SELECT a FROM t GROUP BY a  ORDER BY a"},
        {L"SELECT a FROM t GROUP BY a HAVING (COUNT(1) > 0)", L"SELECT a FROM t GROUP BY a "},
        {L"SELECT a FROM t WHERE a IN (SELECT b FROM u GROUP BY b HAVING COUNT(1) > 0) GROUP BY a HAVING COUNT(1) > 0",
         L"SELECT a FROM t WHERE a IN (SELECT b FROM u GROUP BY b ) GROUP BY a "},
        {L"SELECT a FROM t GROUP BY a /* c */ HAVING COUNT(1) > 0", L"SELECT a FROM t GROUP BY a "},
        // Filters and text stay.
        {L"SELECT a FROM t GROUP BY a HAVING COUNT(1) > 5", nullptr},
        {L"SELECT a FROM t GROUP BY a HAVING COUNT(1) > 0 AND SUM(b) > 2", nullptr},
        {L"SELECT 'x HAVING COUNT(1) > 0' FROM t GROUP BY a HAVING COUNT(1) > 1", nullptr},
        {L"SELECT a AS \"y HAVING COUNT(1) > 0\" FROM t", nullptr},
        // Outside ASCII the whole text is searched, as the pattern reads it.
        {L"SELECT a FROM t GROUP BY a\u00A0HAVING COUNT(1) > 0", nullptr},
        {L"SELECT \u00E9 FROM t GROUP BY a HAVING COUNT(1) > 0", L"SELECT \u00E9 FROM t GROUP BY a "},
    };
    for (const Row& row : rows) {
        std::wstring text = row.sql;
        rewrite::dropHavingCountProbes(text);
        EXPECT_EQ(text, row.out ? row.out : row.sql) << wideToUtf8(row.sql);
    }
}
