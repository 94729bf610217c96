// Select and FROM items, generated aliases and the GROUP BY rewrite.
#include "sqlparser/SqlItems.h"
#include "SqlParsedQuery.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kssqlparser;

namespace
{

TEST(SelectListGetItem, ExpressionAndAliasTrimmed)
{
    ParsedQuery parsed(R"(SELECT "T"."C" AS "X", SUM(b) , c FROM "SA"."T")");
    ASSERT_NE(parsed.block, nullptr);
    const CSqlSelectList& list = *parsed.block->selectList;
    std::string expression;
    std::string alias;
    // Both texts come back trimmed at their outer ends. Item 0 is written as `"T"."C" AS "X"`, and
    // the AS keyword ends up in neither part.
    getItem(list, 0, expression, alias, 0);
    EXPECT_EQ(expression, R"("T"."C")");
    EXPECT_EQ(alias, R"("X")");

    // The strings are in-out arguments, as the out-of-range call further down shows, so they are
    // emptied to make sure that what they hold next comes from this call.
    expression.clear();
    alias.clear();
    getItem(list, 1, expression, alias, -1);
    // The blank before the parenthesis is the one a plain name token writes after itself. Trimming
    // touches the ends of the text, not its inside.
    EXPECT_EQ(expression, "SUM(b )");
    EXPECT_EQ(alias, "");

    // Out of range: the texts are only trimmed.
    expression = "  keep ";
    alias = " mine ";
    // The list has three items, so index 3 is the first one past the end.
    getItem(list, 3, expression, alias, 0);
    EXPECT_EQ(expression, "keep");
    EXPECT_EQ(alias, "mine");

    // Two alias tokens: the later one counts.
    CSqlBase* item = list.items[2];
    // addObj returns a node it did not link, and a null pointer otherwise. Keeping the result
    // means a refused node would live until the end of the test instead of vanishing at once.
    NodePtr back = item->addObj(std::make_unique<CSqlExpression>(&parsed.context, NK_EXPR_ALIAS, "\"Later\""));
    expression.clear();
    alias.clear();
    getItem(list, 2, expression, alias, 0);
    EXPECT_EQ(expression, "c");
    EXPECT_EQ(alias, "\"Later\"");
}

TEST(FromListGetItem, TablesSubQueriesAndAliases)
{
    ParsedQuery parsed(
        R"(SELECT a FROM "SA"."T1" "X", (SELECT b FROM stock) AS "Y", plain JOIN "SA"."T2" "Z" ON a = b)");
    ASSERT_NE(parsed.block, nullptr);
    // Four items come from two commas and one JOIN: the right side of a join is an item of its
    // own, and its ON condition adds none.
    const CSqlFromList& list = *parsed.block->fromList;
    ASSERT_EQ(list.items.size(), 4u);
    struct Expected {
        const char* qualifier;
        const char* table;
        size_t subQueries;
        const char* alias;
    };
    // The table text is not trimmed here, unlike the select list's expression: `plain ` keeps the
    // blank its token writes, while a dotted name has none. A sub-query leaves qualifier and table
    // empty and shows up in the node list instead.
    const Expected expected[] = {
        {R"("SA")", R"("T1")", 0, R"("X")"},
        {"", "", 1, R"("Y")"},
        {"", "plain ", 0, ""},
        {R"("SA")", R"("T2")", 0, R"("Z")"},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::string qualifier;
        std::string table;
        NodeList subQueries;
        std::string alias;
        getItem(list, i, qualifier, table, &subQueries, alias);
        EXPECT_EQ(qualifier, expected[i].qualifier);
        EXPECT_EQ(table, expected[i].table);
        // This must be an ASSERT, because the block below indexes the list.
        ASSERT_EQ(subQueries.size(), expected[i].subQueries);
        if (!subQueries.empty()) {
            EXPECT_EQ(subQueries[0]->kind, NK_QUERYBLOCK);
        }
        EXPECT_EQ(alias, expected[i].alias);
    }
    std::string untouched = "u";
    std::string none;
    // Index 9 is past the end, so the qualifier keeps its "u". The null pointer stands where the
    // sub-query list would go.
    getItem(list, 9, untouched, none, nullptr, none);
    EXPECT_EQ(untouched, "u");
}

TEST(GeneratedAliases, SelectItemsWithoutAlias)
{
    ParsedQuery parsed(R"(SELECT 1, "T"."KSID", SUM(x), KSID, a AS "N", b FROM "SA"."T")");
    ASSERT_NE(parsed.block, nullptr);
    // The result is the number of items, not of aliases added: `a AS "N"` keeps its own alias and
    // is still counted among the six.
    EXPECT_EQ(addMissingAliases(*parsed.block->selectList), 6u);
    // Generated names use the zero-based position among all items, so `b` gets "KS_C5" although an
    // aliased item precedes it. The leading 1 and the quoted "KSID" column both become "KS_KSID",
    // so names from this function can repeat; the unquoted KSID gets a positional name.
    EXPECT_EQ(oneLine(parsed.sql()), R"(SELECT 1 AS "KS_KSID", "T"."KSID" AS "KS_KSID", SUM(x ) AS "KS_C2", )"
                                     R"(KSID AS "KS_C3", a AS "N", b AS "KS_C5" FROM "SA"."T")");
}

TEST(GeneratedAliases, FromItemsKeepTheirCommas)
{
    ParsedQuery parsed(R"(SELECT a FROM t1, t2 "B", (SELECT c FROM t3) JOIN "t4" ON a = c)");
    ASSERT_NE(parsed.block, nullptr);
    // A FROM group holds its trailing comma as a token, so the alias has to go in before that
    // comma: `t1 "KS_T0",` and not `t1, "KS_T0"`. Table aliases are written without AS.
    addMissingAliases(*parsed.block->fromList);
    EXPECT_EQ(oneLine(parsed.sql()),
              R"(SELECT a FROM t1 "KS_T0", t2 "B", ( SELECT c FROM t3 ) "KS_T2" JOIN "t4" "KS_T3" ON a = c)");
    EXPECT_EQ(parsed.block->fromList->items.size(), 4u);
}

TEST(GeneratedAliases, FromItemThatIsNoExpressionListGetsNone)
{
    SqlParserContext context;
    CSqlFromList list(&context);
    auto* leaf = new CSqlExpression(&context, NK_EXPR_STRING, "odd");
    // Linked by hand instead of through organize(), which would wrap the token in a group and so
    // hide the case under test. The children list owns the leaf; items merely points at the same
    // node.
    list.children->push_back(leaf);
    list.items.push_back(leaf);
    addGeneratedAlias(list, 0);
    // An index past the end leaves the list as it is.
    addGeneratedAlias(list, 5);
    std::string sql;
    list.toSql(sql, 0, 0);
    EXPECT_EQ(oneLine(sql), "FROM odd");
}

TEST(ColumnAliases, NamesOfTheItemsOrGenerated)
{
    ParsedQuery parsed(R"(SELECT a, "T"."C", SUM(x), 1 AS n, 7 FROM "SA"."T")");
    ASSERT_NE(parsed.block, nullptr);
    // A plain name gives its own text as alias, a dotted one its last part, a call the positional
    // "KS_C2" and the number 7 its digits. The client's unquoted n stays unquoted.
    EXPECT_EQ(addColumnAliases(*parsed.block->selectList), 5u);
    EXPECT_EQ(oneLine(parsed.sql()),
              R"(SELECT a AS "a", "T"."C" AS "C", SUM(x ) AS "KS_C2", 1 AS n, 7 AS "7" FROM "SA"."T")");
}

// One name for several items: each after the first gets "_<n>", the smallest
// n from 2 that no other item (or an alias the client wrote) has.
TEST(ColumnAliases, EveryAliasOfTheListIsItsOwn)
{
    ParsedQuery parsed(
        R"(SELECT "T"."a", "T"."a" + 1, "U"."a", "T"."b" AS "A_2", "U"."A" FROM "SA"."T" "T", "SA"."U" "U")");
    ASSERT_NE(parsed.block, nullptr);
    // Names are compared without regard to case. Item 1 wants "a", finds it used, skips 2 because
    // of the client's "A_2" and takes "a_3"; item 2 takes "a_4". Item 4 wants "A", which clashes
    // with "a", and 2 to 4 are gone, so it becomes "A_5".
    addColumnAliases(*parsed.block->selectList);
    EXPECT_EQ(oneLine(parsed.sql()),
              R"(SELECT "T"."a" AS "a", "T"."a"+1 AS "a_3", "U"."a" AS "a_4", "T"."b" AS "A_2", )"
              R"("U"."A" AS "A_5" FROM "SA"."T" "T", "SA"."U" "U")");
}

// The entries are written as the caller's rule says, each once, in their
// order; an entry the rule names nothing for stays, and none goes.
TEST(ModifyGroupBy, EntriesBecomeWhatTheTargetNames)
{
    ParsedQuery parsed(
        R"(SELECT "T"."c" AS "x", "T"."d", SUM("T"."e") FROM "SA"."T" GROUP BY "T"."c", "T"."d", "T"."f")");
    ASSERT_NE(parsed.block, nullptr);
    std::vector<std::string> asked;
    modifyGroupBy(*parsed.block, [&asked](const std::string& entry) {
        asked.push_back(entry);
        // The entry was pushed just before, so the size is 1 during the first call alone. Later
        // calls return an empty string, which means "leave this entry".
        return asked.size() == 1 ? std::string("\"x\"") : std::string();
    });
    std::string clause;
    parsed.block->groupBy->toSql(clause, 0, 0);
    EXPECT_EQ(oneLine(clause), R"(GROUP BY "x", "T"."d", "T"."f")");
    EXPECT_EQ(asked.size(), 3u);
}

TEST(ModifyGroupByLog, NewContentsBetweenBrackets)
{
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/ks_groupby_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "parser.log";
    {
        ParsedQuery parsed(R"(SELECT "T"."c" AS "x" FROM "SA"."T" GROUP BY "T"."c")");
        ASSERT_NE(parsed.block, nullptr);
        // Switched on after the parse, so the parser's own dump does not get into the file.
        parsed.context.logEnabled = true;
        ASSERT_EQ(parsed.context.logStream->open(file.wstring()), 0);
        modifyGroupBy(*parsed.block, [](const std::string&) { return std::string("\"x\""); });
        // Closed before the file is read back below.
        parsed.context.logStream->close();
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("modified GroupBy [ \"x\"]"), std::string::npos) << text.str();
    std::filesystem::remove_all(folder);
}

TEST(ModifyGroupByLog, NothingWithoutBothClauses)
{
    ParsedQuery parsed("SELECT a FROM sales");
    ASSERT_NE(parsed.block, nullptr);
    const std::string before = parsed.sql();
    // There is no GROUP BY to rewrite, so the rule, which would name "x" for any entry, must leave
    // no trace in the SQL.
    modifyGroupBy(*parsed.block, [](const std::string&) { return std::string("\"x\""); });
    EXPECT_EQ(parsed.sql(), before);
}

} // namespace

namespace
{

// The warning and entry lines reach the driver's trace log. The main logger is
// process-wide state, so the logging runs in a child process.
TEST(TraceLines, WarningAndEntryLinesAreWritten)
{
    char folder[] = "/tmp/ks_items_log_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child does its logging and leaves through _exit, so it never returns into the test
    // runner and runs the remaining tests a second time.
    if (child == 0) {
        TraceLog log(&mainTraceLog);
        log.initialize(std::filesystem::path(folder).wstring(), L"itemstest", 0xFFFF);
        SqlParserContext context;
        CSqlFromList list(&context);
        auto* leaf = new CSqlExpression(&context, NK_EXPR_STRING, "odd");
        list.children->push_back(leaf);
        list.items.push_back(leaf);
        addGeneratedAlias(list, 0);
        std::wstring query = L"SELECT a FROM sales";
        ModifyQueryForWhereClause(query, L" WHERE (1=2)", false);
        // _exit runs no destructors, so the log has to be shut down by hand first.
        log.shutdown();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if a signal ended the child, so a crash while logging fails here and not as a missing
    // line.
    ASSERT_TRUE(WIFEXITED(status));
    std::string text;
    // Recursive, because the log file may lie in a folder below the one given to initialize.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    // The text is already in memory, so the folder goes before the checks.
    std::filesystem::remove_all(folder);
    EXPECT_NE(text.find("sqlparser->update table alias->Invalid expr type"), std::string::npos) << text;
    EXPECT_NE(text.find("Need to add where : 0"), std::string::npos) << text;
    EXPECT_NE(text.find("ModifyQueryForWhereClause"), std::string::npos) << text;
}

} // namespace
