// Grammar table (statement -> parse result and regenerated SQL), the parse
// driver, the nesting limits and the automaton of the bison report.
#include "sqlparser/SqlScanner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace kssqlparser;

namespace
{

struct Parsed {
    int result = -1;
    std::string sql;
};

// Runs scanner and grammar directly (result 0, 1 or 2) and writes the organized root.
Parsed parseText(const std::string& text, bool dropParentheses = true)
{
    SqlParserContext context;
    context.dropParenthesisTokens = dropParentheses;
    CSqlQueryMain root(&context);
    Parsed parsed;
    {
        SqlScanner scanner(context, text);
        parsed.result = parseTokens(scanner, &root);
    }
    if (parsed.result == 0)
        root.organize();
    root.toSql(parsed.sql, 0, 0);
    return parsed;
}

std::string nested(const std::string& head, int depth, const std::string& core, const std::string& tail)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += head;
    text += core;
    for (int i = 0; i < depth; ++i)
        text += tail;
    return text;
}

struct GrammarCase {
    const char* input;
    int result;
    const char* sql;
};

} // namespace

TEST(SqlGrammar, StatementTable)
{
    const char* plain = "SELECT \n   a \nFROM \n   sales \n";
    const GrammarCase cases[] = {
        {"SELECT a FROM sales", 0, plain},
        {"select a from sales;", 0, plain},
        {"SELECT DISTINCT a FROM sales", 0, "SELECT DISTINCT  \n   a \nFROM \n   sales \n"},
        {"SELECT ALL a FROM sales", 0, plain},
        {"SELECT a FROM sales s", 0, "SELECT \n   a \nFROM \n   sales  s\n"},
        {"SELECT a INTO x FROM sales", 0, plain},
        {"SELECT TOP 10 a FROM sales", 0, "SELECT TOP 10 \n   a \nFROM \n   sales \n"},
        {"SELECT UNSUPPRESSED a FROM sales", 0, "SELECT UNSUPPRESSED  \n   a \nFROM \n   sales \n"},
        {"SELECT COUNT(DISTINCT a) FROM sales", 0, "SELECT \n   COUNT(DISTINCT a )\nFROM \n   sales \n"},
        {"SELECT * FROM sales", 0, "SELECT \n   * \nFROM \n   sales \n"},
        {"SELECT a, b AS x FROM tx WHERE a = 5 AND b > 0", 0,
         "SELECT \n   a , \n   b  AS x\nFROM \n   tx \nWHERE \n   a  = 5 \n   AND b  > 0 \n"},
        {"SELECT a FROM sales FETCH FIRST 5 ROWS ONLY", 0,
         "SELECT \n   a \nFROM \n   sales \n FETCH  FIRST 5  ROWS  ONLY \n"},
        {"SELECT a FROM sales OFFSET 5 ROWS", 0, "SELECT \n   a \nFROM \n   sales \n OFFSET 5  ROWS \n"},
        {"SELECT a FROM sales UNION SELECT b FROM stock", 0,
         "SELECT \n   a \nFROM \n   sales \nUNION\n\n   SELECT \n      b \n   FROM \n      stock \n\n"},
        {"SELECT a FROM sales union all SELECT b FROM stock", 0,
         "SELECT \n   a \nFROM \n   sales \nUNION ALL\n\n   SELECT \n      b \n   FROM \n      stock \n\n"},
        {"SELECT a FROM sales EXCEPT ALL SELECT b FROM stock", 0,
         "SELECT \n   a \nFROM \n   sales \nEXCEPT ALL\n\n   SELECT \n      b \n   FROM \n      stock \n\n"},
        {"SELECT a FROM sales intersect SELECT b FROM stock", 0,
         "SELECT \n   a \nFROM \n   sales \nintersect\n\n   SELECT \n      b \n   FROM \n      stock \n\n"},
        {"(SELECT a FROM sales) UNION (SELECT b FROM stock)", 0,
         "(\n   SELECT \n      a \n   FROM \n      sales \n\n)UNION\n(\n   SELECT \n      b \n   FROM \n      stock "
         "\n\n)"},
        {"SET VARIABLE x = 1; SELECT a FROM sales;", 0, "SET VARIABLE x  = 1 ;\nSELECT \n   a \nFROM \n   sales \n"},
        {"SELECT a FROM \"S\".\"T1\" JOIN \"S\".\"T2\" ON \"T1\".\"k\" = \"T2\".\"k\", s3", 0,
         "SELECT \n   a \nFROM \n   \"S\".\"T1\"    \n       JOIN \"S\".\"T2\"\n   ON \"T1\".\"k\" = \"T2\".\"k\", s3 "
         "\n"},
        // An unquoted table name after JOIN keeps a blank from the keyword.
        {"SELECT a FROM s1 JOIN s2 ON s1.k = s2.k", 0,
         "SELECT \n   a \nFROM \n   s1     \n       JOIN s2 \n   ON \"s1\".\"k\" = \"s2\".\"k\"\n"},
        {"SELECT a FROM s1 ON s1.k = 2", 0, "SELECT \n   a \nFROM \n   s1     \n   ON \"s1\".\"k\" = 2 \n"},
        {"SELECT a FROM s1 LEFT OUTER JOIN (SELECT b FROM s2) x ON (s1.k = x.k)", 0,
         "SELECT \n   a \nFROM \n   s1     \n       left OUTER JOIN (   SELECT \n         b \n      FROM \n         s2 "
         "\n"
         "   ) x\n   ON (\"s1\".\"k\" = \"x\".\"k\")\n"},
        {"SELECT TIMESTAMPADD(SQL_TSI_DAY, NULL, x), TRUNCATE(x) FROM s", 0,
         "SELECT \n   TIMESTAMPADD(SQL_TSI_DAY , CAST(NULL AS INTEGER), x ), \n   TRUNCATE(x , 0 )\nFROM \n   s \n"},
        {"SELECT SUBSTRING(x FROM 1 FOR 2), SUBSTRING(x, 1, 2), TRIM(LEADING FROM x) FROM s", 0,
         "SELECT \n   SUBSTRING(x FROM 1 FOR 2 ), \n   SUBSTRING(x , 1 , 2 ), \n   TRIM(LEADING FROM x )\nFROM \n   s "
         "\n"},
        {"SELECT CAST(a AS INTEGER), {fn UCASE(a)}, {d '2020-01-01'} FROM s", 0,
         "SELECT \n   CAST(a  AS INTEGER), \n   { fn UCASE(a ) }, \n   {d '2020-01-01' }\nFROM \n   s \n"},
        {"SELECT {d '2020-01-01' FROM s", 0, "SELECT \n   {d '2020-01-01' }\nFROM \n   s \n"},
        {"SELECT a FROM s WHERE x IN (SELECT y FROM s2) AND z IS NOT NULL ORDER BY a DESC, b", 0,
         "SELECT \n   a \nFROM \n   s \nWHERE \n   x  IN (\n      SELECT \n         y \n      FROM \n         s2 \n   "
         "\n   )\n"
         "   AND z  IS  NOT NULL\nORDER BY \n   a  DESC , b \n"},
        {"SELECT a, SUM(b) FROM s GROUP BY a HAVING SUM(b) > 10", 0,
         "SELECT \n   a , \n   SUM(b )\nFROM \n   s \nGROUP BY \n   a \nHAVING \n   SUM(b ) > 10 \n"},
        {"SELECT EXTRACT(YEAR FROM dd), RANK(a BY b) FROM s", 0,
         "SELECT \n   EXTRACT(YEAR FROM dd ), \n   RANK(a  BY b )\nFROM \n   s \n"},
        {"SELECT DATE '2020-01-01', LEFT(a, 2) FROM s", 0,
         "SELECT \n   date '2020-01-01', \n   left(a , 2 )\nFROM \n   s \n"},
        // Syntax errors.
        {"SELECT", 1, ""},
        {"FROM sales", 1, ""},
        {"", 1, ""},
        {"SELECT a FROM t", 0, "SELECT \n   a \nFROM \n   t \n"}, // t alone is a name, not the ODBC literal marker
        {"SELECT a FROM sales FETCH FIRST 1 ROW ONLY", 1, ""},
        {"SELECT SUBSTRING(x FROM 1) FROM s", 1, ""},
        // Input left over after a complete statement fails the parse, so the
        // caller keeps its own path instead of sending a truncated query.
        {"SELECT a FROM sales LIMIT 10", 1, ""},
        {"SELECT a FROM s1 FULL OUTER JOIN s2 ON s1.k = s2.k WHERE a = 1", 1, ""},
        {"SELECT a b c FROM sales", 1, ""},
        // Characters the scanner refuses.
        {"SELECT a FROM sales WHERE x = ?", 1, ""},
        {"SELECT Ums\xC3\xA4tze FROM sales", 1, ""},
        {"SELECT \"Ums\xC3\xA4tze\" FROM sales", 0, "SELECT \n   \"Ums\xC3\xA4tze\" \nFROM \n   sales \n"},
        // A line comment is dropped, not read as two minus signs and a name.
        {"SELECT a --note\nFROM sales", 0, "SELECT \n   a \nFROM \n   sales \n"},
        {"SELECT 'a--b' FROM sales", 0, "SELECT \n   'a--b'\nFROM \n   sales \n"},
    };
    for (const GrammarCase& c : cases) {
        const Parsed parsed = parseText(c.input);
        EXPECT_EQ(parsed.result, c.result) << c.input;
        EXPECT_EQ(parsed.sql, c.sql) << c.input;
    }
}

TEST(SqlGrammar, EmbeddedNulFailsTheParse)
{
    SqlParserContext context;
    CSqlQueryMain root(&context);
    EXPECT_EQ(root.parse(std::wstring(L"SELECT a\0b FROM s", 18)), nullptr);
}

TEST(SqlGrammar, FunctionsKeepTheirParenthesisTokensWhenTheContextSaysSo)
{
    const Parsed parsed = parseText("SELECT SUM(b), {fn UCASE(a)} FROM s", false);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.sql, "SELECT \n   SUM(b ), \n   { fn UCASE(a ) }\nFROM \n   s \n");

    SqlParserContext context;
    context.dropParenthesisTokens = false;
    CSqlQueryMain root(&context);
    CSqlQueryBlock* block = root.parse(L"SELECT SUM(b) FROM s");
    ASSERT_NE(block, nullptr);
    CSqlBase* function = block->selectList->items.at(0)->findChild(NK_FUNCTION);
    ASSERT_NE(function, nullptr);
    ASSERT_EQ(function->children->size(), 3u);
    EXPECT_EQ(function->children->front()->kind, NK_EXPR_LEFT_PARANTHESIS);
}

TEST(SqlGrammar, NestingLimitsOfTheParserStack)
{
    auto columnInParentheses = [](int depth) {
        return parseText("SELECT " + nested("(", depth, "a", ")") + " FROM sales").result;
    };
    EXPECT_EQ(columnInParentheses(194), 0);
    EXPECT_EQ(columnInParentheses(195), 2);

    auto fromSubQueries = [](int depth) {
        return parseText(nested("SELECT a FROM (", depth, "SELECT a FROM sales", ")")).result;
    };
    EXPECT_EQ(fromSubQueries(31), 0);
    EXPECT_EQ(fromSubQueries(32), 2);
}

TEST(SqlGrammar, ParseReturnsTheOutermostBlock)
{
    SqlParserContext context;
    {
        CSqlQueryMain root(&context);
        CSqlQueryBlock* block = root.parse(L"SELECT a FROM sales");
        ASSERT_NE(block, nullptr);
        ASSERT_NE(block->selectList, nullptr);
        EXPECT_EQ(root.ref, 0);
        EXPECT_EQ(block->ref, 1);
        CSqlQuerySelect* select = root.findSelect();
        ASSERT_NE(select, nullptr);
        EXPECT_EQ(select->parent, &root);
        EXPECT_EQ(block->parent, select->findSubQuery());
        EXPECT_EQ(block->selectList->parent, block);
    }
    {
        CSqlQueryMain root(&context);
        CSqlQueryBlock* block = root.parse(L"SELECT a FROM sales UNION SELECT b FROM stock");
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->ref, 1);
        CSqlBase* unionPart = root.findSelect()->findSubQuery()->findChild(NK_EXPRESSION_BLOCK);
        ASSERT_NE(unionPart, nullptr);
        auto* second = dynamic_cast<CSqlSubQuery*>(unionPart->findChild(NK_SUBQUERY));
        ASSERT_NE(second, nullptr);
        ASSERT_NE(second->findQueryBlock(), nullptr);
        EXPECT_EQ(second->findQueryBlock()->ref, 2);
    }
    {
        CSqlQueryMain root(&context);
        EXPECT_EQ(root.parse(L"SET VARIABLE x = 1"), nullptr);
        ASSERT_EQ(root.children->size(), 1u);
        EXPECT_EQ(root.children->front()->kind, NK_EXPR_SET_VARIABLE);
    }
    {
        CSqlQueryMain root(&context);
        EXPECT_EQ(root.parse(L"(SELECT a FROM sales) UNION (SELECT b FROM stock)"), nullptr);
        EXPECT_EQ(root.children->size(), 1u);
    }
    {
        CSqlQueryMain root(&context);
        EXPECT_EQ(root.parse(L"SELECT FROM sales"), nullptr);
        EXPECT_TRUE(root.children->empty()); // a failed parse leaves the root empty
    }
    {
        CSqlQueryMain root(&context);
        EXPECT_EQ(root.parse(std::wstring(L"SELECT a FROM sales") + wchar_t(0xD800)), nullptr);
    }
}

TEST(SqlGrammar, DropOrderByContextRemovesTheClause)
{
    SqlParserContext context;
    context.dropOrderBy = true;
    CSqlQueryMain root(&context);
    CSqlQueryBlock* block = root.parse(L"SELECT a FROM sales ORDER BY a");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->orderBy, nullptr);
    ASSERT_EQ(block->clauses.size(), 8u);
    EXPECT_EQ(block->clauses[6], nullptr);
    std::string sql;
    root.toSql(sql, 0, 0);
    EXPECT_EQ(sql, "SELECT \n   a \nFROM \n   sales \n");
}

TEST(SqlGrammar, RunParserAnswersZeroOrMinusOne)
{
    SqlParserContext context;
    CSqlQueryMain good(&context);
    EXPECT_EQ(context.runParser("SELECT a FROM sales", &good), 0);
    CSqlQueryMain bad(&context);
    EXPECT_EQ(context.runParser("SELECT a FROM", &bad), -1);
    CSqlQueryMain deep(&context);
    EXPECT_EQ(context.runParser("SELECT " + nested("(", 300, "a", ")") + " FROM s", &deep), -1);
}

// The automaton the rewriters were built against: 342 states, 75 shift/reduce
// conflicts and 113 reduce/reduce conflicts counted once per state and token
// (bison 3.8 counts 115: it counts each extra reduction when three reductions
// compete for one token, which happens for two tokens of one state).
TEST(SqlGrammar, BisonReportShowsTheExpectedAutomaton)
{
    std::ifstream report(SQLPARSER_GRAMMAR_REPORT);
    ASSERT_TRUE(report.is_open()) << SQLPARSER_GRAMMAR_REPORT;
    auto startsWith = [](const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; };
    auto countBefore = [](const std::string& text, const std::string& what) {
        const size_t at = text.find(what);
        if (at == std::string::npos)
            return 0;
        const size_t begin = text.find_last_of(' ', at - 1);
        return std::stoi(text.substr(begin + 1, at - begin - 1));
    };
    int states = 0;
    int shiftReduce = 0;
    int reduceReduce = 0;
    int current = -1;
    std::map<int, std::set<std::string>> shifted;
    std::map<int, std::set<std::string>> overruled; // tokens with a reduction in brackets
    std::string line;
    while (std::getline(report, line)) {
        if (startsWith(line, "State ") && line.find(" conflicts: ") != std::string::npos) {
            shiftReduce += countBefore(line, " shift/reduce");
            reduceReduce += countBefore(line, " reduce/reduce");
        } else if (startsWith(line, "State ")) {
            ++states;
            current = std::stoi(line.substr(6));
        } else if (current >= 0 && startsWith(line, "    ")) {
            std::istringstream words(line);
            std::string token;
            std::string action;
            words >> token >> action;
            if (action == "shift,")
                shifted[current].insert(token);
            else if (action == "[reduce")
                overruled[current].insert(token);
        }
    }
    // Reduce/reduce conflicts counted once per state and token: tokens with an
    // overruled reduction that the state does not shift.
    int reduceReducePairs = 0;
    for (const auto& entry : overruled)
        for (const std::string& token : entry.second)
            if (!shifted[entry.first].count(token))
                ++reduceReducePairs;
    EXPECT_EQ(states, 342);
    EXPECT_EQ(shiftReduce, 75);
    EXPECT_EQ(reduceReducePairs, 113);
    EXPECT_EQ(reduceReduce, 115);
}

// Client SQL of 200 KB: long flat lists parse and write back whole.
TEST(SqlGrammar, LongStatementRoundTrips)
{
    std::string text = "SELECT a FROM s WHERE \"c0\" = 0";
    for (int i = 1; i < 11000; ++i)
        text += " AND \"c" + std::to_string(i) + "\" = " + std::to_string(i);
    ASSERT_GT(text.size(), 200000u);
    const Parsed parsed = parseText(text);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_NE(parsed.sql.find("   AND \"c10999\"  = 10999 \n"), std::string::npos);
    const Parsed again = parseText(parsed.sql);
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.sql, parsed.sql);
}

// Operators the client separated by blanks stay apart in the regenerated
// text: "a - -1" written as "a--1" read back as "a" and a line comment that
// swallowed the rest of the line (found by fuzzing).
TEST(SqlGrammar, AdjacentOperatorsStayApartInTheRoundTrip)
{
    for (const char* text : {"SELECT a - -1, b FROM s", "SELECT a / *, b FROM s", "SELECT NC/// ///////////////",
                             "SELECT NCUTO/// ////// (SELECT 1/F/ c), xCUTO/// //////", "SELECT a + +b - -c FROM s"}) {
        const Parsed parsed = parseText(text);
        ASSERT_EQ(parsed.result, 0) << text;
        EXPECT_EQ(parsed.sql.find("--"), std::string::npos) << parsed.sql;
        EXPECT_EQ(parsed.sql.find("/*"), std::string::npos) << parsed.sql;
        const Parsed again = parseText(parsed.sql);
        ASSERT_EQ(again.result, 0) << parsed.sql;
        EXPECT_EQ(again.sql, parsed.sql);
    }
}

// A first select item that begins with ALL or DISTINCT keeps that word: the
// block's ALL is not kept, so "SELECT ALL ALL x" was written as "SELECT ALL x"
// and read back with the item x (found by fuzzing).
TEST(SqlGrammar, AQuantifierWordOfTheFirstItemStaysTheItems)
{
    for (const char* text :
         {"SELECT ALL ALL ALc", "SELECT DISTINCT DISTINCT a FROM s", "SELECT ALL DISTINCT a, b FROM s"}) {
        const Parsed parsed = parseText(text);
        ASSERT_EQ(parsed.result, 0) << text;
        const Parsed again = parseText(parsed.sql);
        ASSERT_EQ(again.result, 0) << parsed.sql;
        EXPECT_EQ(again.sql, parsed.sql);
    }
    // DISTINCT is written as itself, with no ALL beside it.
    const std::string distinct = parseText("SELECT DISTINCT a FROM s").sql;
    EXPECT_EQ(distinct.find("ALL"), std::string::npos) << distinct;
    EXPECT_EQ(distinct.rfind("SELECT DISTINCT ", 0), 0u) << distinct;
}

// Words stay apart in the regenerated text: among a call's arguments a
// logical keyword has no line break in front, and "a IS NULL THEN" written as
// "a IS NULLTHEN" read back as one name (found by fuzzing).
TEST(SqlGrammar, AdjacentWordsStayApartInTheRoundTrip)
{
    for (const char* text : {"SELECT CAST(x WHEN a IS NULL THEN 'n' AS INTEGER) FROM s",
                             "SELECT CAST(a IS NULL AND b IS NULL OR c AS INTEGER) FROM s"}) {
        const Parsed parsed = parseText(text);
        ASSERT_EQ(parsed.result, 0) << text;
        EXPECT_EQ(parsed.sql.find("NULLTHEN"), std::string::npos) << parsed.sql;
        EXPECT_EQ(parsed.sql.find("NULLAND"), std::string::npos) << parsed.sql;
        const Parsed again = parseText(parsed.sql);
        ASSERT_EQ(again.result, 0) << parsed.sql;
        EXPECT_EQ(again.sql, parsed.sql);
    }
}

// A line break inside a literal or a quoted name is part of its value: the
// indentation of nested clauses must not add blanks after it (found by
// fuzzing; a select item 'x<LF>y' was sent as 'x<LF>   y').
TEST(SqlGrammar, LineBreaksInsideLiteralsAreNotIndented)
{
    const std::string text = "SELECT 'x\ny' c, \"d\ne\" e, 'it''s\nz', 'a\\'b\nc' g FROM (SELECT 'x\ny' f FROM s) q";
    const Parsed parsed = parseText(text);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_NE(parsed.sql.find("'x\ny'"), std::string::npos) << parsed.sql;
    EXPECT_NE(parsed.sql.find("\"d\ne\""), std::string::npos) << parsed.sql;
    EXPECT_NE(parsed.sql.find("'it''s\nz'"), std::string::npos) << parsed.sql;
    EXPECT_NE(parsed.sql.find("'a\\'b\nc'"), std::string::npos) << parsed.sql;
    const Parsed again = parseText(parsed.sql);
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(again.sql, parsed.sql);
}

// In a quoted name a backslash is a character like any other: a name ending
// in one was read as the name \ but written back as a text the scanner read
// as the name \". and a stray quote (found by fuzzing).
TEST(SqlGrammar, ABackslashInAQuotedNameSurvivesTheRoundTrip)
{
    for (const char* text :
         {R"(SELECT "\".N FROM s)", R"(SELECT "a\", "b" FROM s)", R"(SELECT "a\""b" FROM "s\" WHERE "c\" = 'x\'y')"}) {
        const Parsed parsed = parseText(text);
        ASSERT_EQ(parsed.result, 0) << text;
        const Parsed again = parseText(parsed.sql);
        ASSERT_EQ(again.result, 0) << parsed.sql;
        EXPECT_EQ(again.sql, parsed.sql);
    }
    const Parsed name = parseText(R"(SELECT "\".N FROM s)");
    EXPECT_NE(name.sql.find(R"("\")"), std::string::npos) << name.sql;
}

// A last word ORDER is the keyword, as it is before any other character: read
// as a name at the very end, it came back out of the writer with a line break
// after it and was then read as the keyword. A quoted part among the middle
// parts of a longer name, which are joined into one name, keeps its quotes
// doubled (found by fuzzing: they ended the joined name's quotes).
TEST(SqlGrammar, TextsThatParseWriteTextsThatParseAgain)
{
    for (const char* text : {"SELECT a  Order", "SELECT a Order", "SELECT a ORDER", "SELECT a FROM s ORDER",
                             "SELECT a Orders", "SELECT a FROM s ORDER BY a", "SELECT Order.a FROM s",
                             "SELECT \"T\".N10_c.\"T\".N10_cPAS AS__E", "SELECT a.b.c.d.e FROM s"}) {
        SCOPED_TRACE(text);
        const Parsed parsed = parseText(text);
        if (parsed.result != 0)
            continue;
        const Parsed again = parseText(parsed.sql);
        ASSERT_EQ(again.result, 0) << parsed.sql;
        EXPECT_EQ(again.sql, parsed.sql);
    }
    EXPECT_NE(parseText("SELECT a  Order").result, 0);
    EXPECT_EQ(parseText("SELECT a FROM s ORDER BY a").result, 0);
}
