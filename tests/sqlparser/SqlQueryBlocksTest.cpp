// Query-block descriptions of parsed statements.
#include "sqlparser/SqlQueryBlocks.h"
#include "SqlParsedQuery.h"

#include <gtest/gtest.h>

using namespace kssqlparser;

namespace
{

struct ExpectedFrom {
    std::wstring table;
    std::wstring alias;
    bool isSubQuery;
    bool addedByJoin;
};

struct ExpectedBlock {
    std::wstring path;
    std::vector<std::pair<std::wstring, std::wstring>> selectItems; // expression, alias
    std::vector<ExpectedFrom> fromItems;
    bool hasJoin;
    std::wstring joinText;
    bool hasUnion;
    std::wstring unionText;
};

struct DescribeCase {
    const char* name;
    const char* query;
    std::vector<ExpectedBlock> blocks;
};

const DescribeCase kDescribeCases[] = {
    {"OneTable",
     R"(SELECT "A" FROM "SA"."T1" "X")",
     {{L"QB@1", {{L"\"A\"", L""}}, {{L"\"SA\".\"T1\"", L"\"X\"", false, false}}, false, L"", false, L""}}},
    {"FromSubQuery",
     R"(SELECT "X"."A", b AS bb FROM (SELECT "A", b FROM "SA"."T" WHERE c IN (1,2)) "X" WHERE "X"."A" = 1)",
     {{L"QB@1", {{L"\"X\".\"A\"", L""}, {L"b", L"bb"}}, {{L"", L"\"X\"", true, false}}, false, L"", false, L""},
      {L"QB@1.QB@2", {{L"\"A\"", L""}, {L"b", L""}}, {{L"\"SA\".\"T\"", L"", false, false}}, false, L"", false, L""}}},
    {"LeftOuterJoin",
     R"(SELECT "T1"."A" FROM "SA"."T1" "T1" LEFT OUTER JOIN "SA"."T2" "T2" ON "T1"."KSID" = "T2"."KSID" WHERE "T1"."A" = 1)",
     {{L"QB@1",
       {{L"\"T1\".\"A\"", L""}},
       {{L"\"SA\".\"T1\"", L"\"T1\"", false, false}, {L"\"SA\".\"T2\"", L"\"T2\"", false, true}},
       true,
       L" left OUTER JOIN",
       false,
       L""}}},
    {"JoinOfSubQuery",
     R"(SELECT "O"."A" FROM "SA"."T1" "O" JOIN (SELECT "B" FROM "SA"."T2") "I" ON "O"."A" = "I"."B")",
     {{L"QB@1",
       {{L"\"O\".\"A\"", L""}},
       {{L"\"SA\".\"T1\"", L"\"O\"", false, false}, {L"", L"\"I\"", true, true}},
       true,
       L" JOIN",
       false,
       L""},
      {L"QB@1.QB@2", {{L"\"B\"", L""}}, {{L"\"SA\".\"T2\"", L"", false, false}}, false, L"", false, L""}}},
    {"UnionInFrom",
     R"(SELECT x FROM ((SELECT a FROM sales) UNION ALL (SELECT b FROM stock)) "U")",
     {{L"QB@1", {{L"x", L""}}, {{L"", L"\"U\"", true, false}}, false, L"", true, L"UNION ALL"},
      {L"QB@1.QB@2", {{L"a", L""}}, {{L"sales", L"", false, false}}, false, L"", false, L""},
      {L"QB@1.QB@3", {{L"b", L""}}, {{L"stock", L"", false, false}}, false, L"", false, L""}}},
    {"UnionOfStatement",
     "SELECT a FROM sales UNION SELECT b FROM stock",
     {{L"QB@1", {{L"a", L""}}, {{L"sales", L"", false, false}}, false, L"", false, L""},
      {L"QB@2", {{L"b", L""}}, {{L"stock", L"", false, false}}, false, L"", false, L""}}},
};

class DescribeQueryBlocks : public ::testing::TestWithParam<DescribeCase>
{
};

TEST_P(DescribeQueryBlocks, RecordsFollowTheBlocksInPreOrder)
{
    const DescribeCase& c = GetParam();
    ParsedQuery parsed(c.query);
    ASSERT_NE(parsed.block, nullptr);
    QueryBlockInfoList records;
    describeQueryBlocks(parsed.root.get(), records);
    ASSERT_EQ(records.size(), c.blocks.size());
    for (size_t b = 0; b < records.size(); ++b) {
        SCOPED_TRACE(b);
        const QueryBlockInfo& record = *records[b];
        const ExpectedBlock& expected = c.blocks[b];
        EXPECT_EQ(record.blockPath, expected.path);
        EXPECT_EQ(record.blockNumber, static_cast<int64_t>(record.block->ref));
        ASSERT_EQ(record.selectItems.size(), expected.selectItems.size());
        for (size_t i = 0; i < record.selectItems.size(); ++i) {
            EXPECT_EQ(record.selectItems[i].expression, expected.selectItems[i].first);
            EXPECT_EQ(record.selectItems[i].alias, expected.selectItems[i].second);
            EXPECT_TRUE(record.selectItems[i].outerColumn.empty());
            EXPECT_EQ(record.selectItems[i].flags, 0);
        }
        ASSERT_EQ(record.fromItems.size(), expected.fromItems.size());
        for (size_t i = 0; i < record.fromItems.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(record.fromItems[i].tableName, expected.fromItems[i].table);
            EXPECT_EQ(record.fromItems[i].alias, expected.fromItems[i].alias);
            EXPECT_EQ(record.fromItems[i].isSubQuery, expected.fromItems[i].isSubQuery);
            EXPECT_EQ(record.fromItems[i].addedByJoin, expected.fromItems[i].addedByJoin);
            EXPECT_EQ(record.fromItems[i].blockPath, expected.path);
        }
        EXPECT_EQ(record.hasJoin, expected.hasJoin);
        EXPECT_EQ(record.joinText, expected.joinText);
        EXPECT_EQ(record.hasUnion, expected.hasUnion);
        EXPECT_EQ(record.unionText, expected.unionText);
        EXPECT_EQ(record.currentFromItem(), record.fromItems.empty() ? nullptr : &record.fromItems.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, DescribeQueryBlocks, ::testing::ValuesIn(kDescribeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeQueryBlocksTexts, HeadTailAndBlockTextsOfEachBlock)
{
    ParsedQuery parsed(R"(SELECT TOP 5 "X"."A", b AS bb FROM (SELECT "A", b FROM "SA"."T" WHERE c IN (1,2)) "X" )"
                       R"(WHERE "X"."A" = 1 AND b > 0 GROUP BY "X"."A", b ORDER BY b)");
    ASSERT_NE(parsed.block, nullptr);
    QueryBlockInfoList records;
    describeQueryBlocks(parsed.block, records);
    ASSERT_EQ(records.size(), 2u);
    const QueryBlockInfo& outer = *records[0];
    EXPECT_EQ(outer.headSql, L"SELECT TOP 5 \n   \"X\".\"A\", \n   b  AS bb\nFROM");
    EXPECT_EQ(outer.tailSql.substr(0, 10), L"\nWHERE \n  ");
    EXPECT_EQ(oneLine(outer.tailSql), R"(WHERE "X"."A" = 1 AND b > 0 GROUP BY "X"."A", b ORDER BY b)");
    EXPECT_EQ(oneLine(outer.blockSql), R"(SELECT TOP 5 "X"."A", b AS bb FROM ( SELECT "A" , b FROM "SA"."T" )"
                                       R"(WHERE c IN ( 1 , 2 ) ) "X" WHERE "X"."A" = 1 AND b > 0 )"
                                       R"(GROUP BY "X"."A", b ORDER BY b)");
    // The WHERE tokens land, each after a blank, on the block's last FROM item.
    EXPECT_EQ(outer.fromItems.back().conditionText.substr(0, 1), L" ");
    EXPECT_EQ(oneLine(outer.fromItems.back().conditionText), R"("X"."A" = 1 AND b > 0)");
    const QueryBlockInfo& inner = *records[1];
    EXPECT_EQ(oneLine(inner.blockSql), R"(SELECT "A" , b FROM "SA"."T" WHERE c IN ( 1 , 2 ))");
    EXPECT_EQ(oneLine(inner.fromItems.back().conditionText), "c IN ( 1 , 2 )");
}

TEST(DescribeQueryBlocksTexts, OnlyTheLastFromItemCarriesTheCondition)
{
    ParsedQuery parsed(
        R"(SELECT "A" FROM "SA"."T1" "P", "SA"."T2" "Q" JOIN "SA"."T3" "R" ON "Q"."K" = "R"."K" WHERE "A" = 'x')");
    ASSERT_NE(parsed.block, nullptr);
    QueryBlockInfoList records;
    describeQueryBlocks(parsed.root.get(), records);
    ASSERT_EQ(records.size(), 1u);
    const auto& items = records[0]->fromItems;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].conditionText.empty());
    EXPECT_TRUE(items[1].conditionText.empty());
    EXPECT_EQ(oneLine(items[2].conditionText), R"("A" = 'x')");
    EXPECT_EQ(items[2].tableName, L"\"SA\".\"T3\"");
    EXPECT_TRUE(items[2].addedByJoin);
}

TEST(BlockPath, NestedBlocksJoinTheirPathsAndOtherNodesTakeTheirBlocks)
{
    ParsedQuery parsed(R"(SELECT a FROM (SELECT b FROM (SELECT c FROM "SA"."T") "I") "O")");
    ASSERT_NE(parsed.block, nullptr);
    QueryBlockInfoList records;
    describeQueryBlocks(parsed.root.get(), records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]->blockPath, L"QB@1.QB@2.QB@3");
    EXPECT_EQ(records[2]->fromItems[0].blockPath, L"QB@1.QB@2.QB@3");
    std::string path;
    appendBlockPath(parsed.block->selectList, path);
    EXPECT_EQ(path, "QB@1");
}

} // namespace
