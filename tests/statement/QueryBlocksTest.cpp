// The query blocks of a statement and the clauses of each, in every place a
// block can stand.
#include "statement/QueryBlocks.h"
#include "core/TextHelpers.h"
#include "statement/RewriteSupport.h"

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
        {L"SELECT YEAR(d) AS \"Y\", SUM(a) FROM t GROUP BY 1",
         L"SELECT YEAR(d) AS \"Y\", SUM(a) FROM t GROUP BY \"Y\""},
        {L"SELECT 'x', 1, COUNT(*) FROM t GROUP BY 1, 2", L"SELECT 'x', 1, COUNT(*) FROM t"},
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

} // namespace
