// Two threads parse at once: the scanner is reentrant, the parser pure, the
// keyword and kind-name tables are built once.
#include "sqlparser/SqlNodes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace kssqlparser;

namespace
{

const wchar_t* const kStatements[] = {
    L"SELECT a FROM sales",
    L"SELECT TOP 10 a, SUM(b) AS s FROM \"SA\".\"T\" x WHERE a = 'it''s' GROUP BY a ORDER BY a DESC",
    L"SELECT a FROM s1 LEFT OUTER JOIN (SELECT b FROM s2) y ON (s1.k = y.k)",
    L"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM s UNION ALL SELECT b FROM s2",
    L"SELECT {fn UCASE(a)}, {d '2020-01-01'}, TIMESTAMPADD(SQL_TSI_DAY, NULL, x) FROM s",
    L"SELECT a FROM sales WHERE x = ?",
    L"SELECT a FROM sales LIMIT 10",
};

// Writes every statement and joins the results (failed parses as "-").
std::string parseRound(int count)
{
    std::string all;
    for (int i = 0; i < count; ++i) {
        SqlParserContext context;
        CSqlQueryMain root(&context);
        const wchar_t* text = kStatements[i % (sizeof kStatements / sizeof *kStatements)];
        if (root.parse(text)) {
            std::string sql;
            root.toSql(sql, 0, 0);
            all += sql;
        } else {
            all += "-";
        }
        all += "|";
    }
    return all;
}

} // namespace

TEST(SqlParserThreads, TwoThreadsParseAThousandStatementsEach)
{
    constexpr int kCount = 1000;
    std::string results[2];
    std::thread first([&] { results[0] = parseRound(kCount); });
    std::thread second([&] { results[1] = parseRound(kCount); });
    first.join();
    second.join();
    const std::string expected = parseRound(kCount);
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}
