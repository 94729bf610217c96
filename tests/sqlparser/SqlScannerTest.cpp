// Scanner table: input text -> token codes, token texts and node kinds.
#include "sqlparser/SqlScanner.h"

#include "SqlGrammar.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace kssqlparser;

namespace
{

// One token as "code" or "code/kind:text" (kind and text of the token's node).
std::string describe(int code, const CSqlBase* node)
{
    std::ostringstream s;
    s << code;
    if (node)
        s << "/" << node->kind << ":" << node->token;
    return s.str();
}

std::string scanAll(const std::string& text)
{
    SqlParserContext context;
    SqlScanner scanner(context, text);
    std::string out;
    for (int guard = 0; guard < 1000; ++guard) {
        NodePtr node;
        const int code = scanner.next(node);
        if (code == 0)
            return out;
        if (!out.empty())
            out += " ";
        out += describe(code, node.get());
    }
    return out + " <unterminated>";
}

struct Tok {
    int code;
    int kind;
    const char* text;
};

std::string expect(std::initializer_list<Tok> tokens)
{
    std::string out;
    for (const Tok& t : tokens) {
        if (!out.empty())
            out += " ";
        std::ostringstream s;
        s << t.code;
        if (t.kind >= 0)
            s << "/" << t.kind << ":" << t.text;
        out += s.str();
    }
    return out;
}

constexpr int kNone = -1;
Tok kw(int code)
{
    return {code, kNone, ""};
}
Tok name(const char* text)
{
    return {TK_SQL_STRING, NK_EXPR_STRING, text};
}

struct ScanCase {
    const char* label;
    std::string input;
    std::string expected;
};

} // namespace

TEST(SqlScanner, TokenTable)
{
    const ScanCase cases[] = {
        {"keyword in any case", "select Select SELECT", expect({kw(TK_SELECT), kw(TK_SELECT), kw(TK_SELECT)})},
        {"keyword prefix is a name", "SELECTED", expect({name("SELECTED")})},
        {"ORDER BY", "ORDER BY", expect({kw(TK_ORDER), kw(TK_BY)})},
        {"ORDER wins a tie with the name", "ORDERS", expect({kw(TK_ORDER), name("S")})},
        {"longer names", "ORDERED ORDER_ID", expect({name("ORDERED"), name("ORDER_ID")})},
        // At the end of the text as before any other character: read as a
        // name there, it came back out of the writer followed by a line
        // break, and so as the keyword.
        {"ORDER at the end", "ORDER", expect({kw(TK_ORDER)})},
        {"ORDER before a point", "ORDER.x",
         expect({name("ORDER"), {TK_SQL_DOT_SEPERATOR, NK_EXPR_SEPERATOR, "."}, name("x")})},
        {"SET VARIABLE", "SET VARIABLE", expect({kw(TK_SET), kw(TK_VARIABLE)})},
        {"SETVARIABLE", "SETVARIABLE", expect({kw(TK_SET_VARIABLE), kw(TK_VARIABLE)})},
        // The markers before their literal only: alone, d, t and TS are
        // names (a bare alias).
        {"ODBC literal markers", "d '1' t'2' TS\n'3'",
         expect({{TK_FNSQL_LITERAL, NK_LITERAL_FN, "d"},
                 {TK_SQL_STRING, NK_EXPR_STRING_LITERAL, "'1'"},
                 {TK_FNSQL_LITERAL, NK_LITERAL_FN, "t"},
                 {TK_SQL_STRING, NK_EXPR_STRING_LITERAL, "'2'"},
                 {TK_FNSQL_LITERAL, NK_LITERAL_FN, "TS"},
                 {TK_SQL_STRING, NK_EXPR_STRING_LITERAL, "'3'"}})},
        {"ODBC literal marker words alone are names", "d t TS tx dd",
         expect({name("d"), name("t"), name("TS"), name("tx"), name("dd")})},
        {"reserved words", "DATE TIMESTAMP TOP LEFT RIGHT FULL DATE_KEY",
         expect({kw(TK_SQL_DATE),
                 kw(TK_SQL_TIMESTAMP),
                 kw(TK_TOP),
                 kw(TK_LEFT),
                 kw(TK_RIGHT),
                 {TK_FULL, NK_EXPR_JOIN, "FULL"},
                 name("DATE_KEY")})},
        {"ODBC type words", "SQL_INTEGER SQL_BIGINT sql_varchar",
         expect(
             {name("SQL_INTEGER"), name("SQL_BIGINT"), {TK_SQL_TOKEN_DATAFORMAT, NK_EXPR_DATAFORMAT, "sql_varchar"}})},
        {"quoted names: a doubled quote stays inside, a backslash is a character like any other",
         R"("a""b" "a\" "x y")", expect({name(R"("a""b")"), name(R"("a\")"), name(R"("x y")")})},
        {"string literal", "'it''s'", expect({{TK_SQL_STRING, NK_EXPR_STRING_LITERAL, "'it''s'"}})},
        {"count(*)", "count(*)",
         expect({{TK_SQL_FUNCTION_LIST, NK_FUNCTION, "count"},
                 {TK_LEFTPARENTHESIS, NK_EXPR_LEFT_PARANTHESIS, "("},
                 {TK_STAR, NK_EXPR_CALC, "*"},
                 {TK_RIGHTPARENTHESIS, NK_EXPR_RIGHT_PARANTHESIS, ")"}})},
        {"minus", "a-b", expect({name("a"), {TK_SQL_EXPR_CALC, NK_EXPR_CALC, "-"}, name("b")})},
        {"operator run", "1-+2",
         expect({{TK_NUMBER, NK_EXPR_NUMBER, "1"},
                 {TK_SQL_EXPR_CALC, NK_EXPR_CALC, "-+"},
                 {TK_NUMBER, NK_EXPR_NUMBER, "2"}})},
        // SQL's line comment: written back as an operator it would comment
        // out the rest of the regenerated line.
        {"line comment", "1--2\n3", expect({{TK_NUMBER, NK_EXPR_NUMBER, "1"}, {TK_NUMBER, NK_EXPR_NUMBER, "3"}})},
        {"a line comment ends at CR", "1--2\r3",
         expect({{TK_NUMBER, NK_EXPR_NUMBER, "1"}, {TK_NUMBER, NK_EXPR_NUMBER, "3"}})},
        {"a line comment ends at CRLF", "1--2\r\n3",
         expect({{TK_NUMBER, NK_EXPR_NUMBER, "1"}, {TK_NUMBER, NK_EXPR_NUMBER, "3"}})},
        {"star then compare", "*=", expect({{TK_STAR, NK_EXPR_CALC, "*"}, {TK_SQL_COMPARE, NK_EXPR_COMPARE, "="}})},
        {"two stars", "**", expect({{TK_SQL_EXPR_CALC, NK_EXPR_CALC, "**"}})},
        {"concatenation", "a||b", expect({name("a"), {TK_SQL_EXPR_CALC, NK_EXPR_CALC, "||"}, name("b")})},
        {"single bar dropped", "a | b", expect({name("a"), name("b")})},
        {"comment", "/* note */SELECT", expect({kw(TK_SELECT)})},
        {"comment over lines", "/* a\n b */ FROM", expect({kw(TK_FROM)})},
        {"open comment ends the input", "SELECT /* open", expect({kw(TK_SELECT)})},
        {"slash-star-star is an operator", "/**", expect({{TK_SQL_EXPR_CALC, NK_EXPR_CALC, "/**"}})},
        {"dash dash starts a comment", "--", expect({})},
        {"numbers", "1 1. 1.5 .5 1e5 1.5E-3",
         expect({{TK_NUMBER, NK_EXPR_NUMBER, "1"},
                 {TK_NUMBER, NK_EXPR_NUMBER, "1."},
                 {TK_NUMBER, NK_EXPR_NUMBER, "1.5"},
                 {TK_NUMBER, NK_EXPR_NUMBER, ".5"},
                 {TK_NUMBER, NK_EXPR_NUMBER, "1e5"},
                 {TK_NUMBER, NK_EXPR_NUMBER, "1.5E-3"}})},
        {"1.e5", "1.e5", expect({{TK_NUMBER, NK_EXPR_NUMBER, "1."}, name("e5")})},
        {"1.2.3", "1.2.3", expect({{TK_NUMBER, NK_EXPR_NUMBER, "1.2"}, {TK_NUMBER, NK_EXPR_NUMBER, ".3"}})},
        {"skipped characters", "a % [ ] _ $ @ b", expect({name("a"), name("b")})},
        {"name characters", "a_$#@1", expect({name("a_$#@1")})},
        {"expression keywords", "leading TRAILING both for null",
         expect({{TK_LEADING, NK_EXPR_LOGIC, "leading"},
                 {TK_TRAILING, NK_EXPR_LOGIC, "TRAILING"},
                 {TK_BOTH, NK_EXPR_LOGIC, "both"},
                 {TK_FOR, NK_EXPR_LOGIC, "for"},
                 {TK_SQL_NULL, NK_EXPR_NULL, "null"}})},
        {"set operators", "UNION intersect EXCEPT minus",
         expect({{TK_TOKEN_UNION, NK_EXPR_UNION, "UNION"},
                 {TK_TOKEN_UNION, NK_EXPR_UNION, "intersect"},
                 {TK_TOKEN_UNION, NK_EXPR_UNION, "EXCEPT"},
                 {TK_TOKEN_UNION, NK_EXPR_UNION, "minus"}})},
        {"join words", "join CROSS natural INNER outer",
         expect({{TK_JOIN, NK_EXPR_JOIN, "join"},
                 {TK_CROSS, NK_EXPR_JOIN, "CROSS"},
                 {TK_NATURAL, NK_EXPR_JOIN, "natural"},
                 {TK_INNER, NK_EXPR_JOIN, "INNER"},
                 {TK_OUTER, NK_EXPR_JOIN, "outer"}})},
        {"logic words", "AND or using",
         expect({{TK_TOKEN_LOGIC, NK_EXPR_LOGIC, "AND"},
                 {TK_TOKEN_LOGIC, NK_EXPR_LOGIC, "or"},
                 {TK_TOKEN_LOGIC, NK_EXPR_LOGIC, "using"}})},
        {"ordering words", "asc DESC nulls last",
         expect({{TK_TOKEN_LOGIC, NK_EXPR_OPERATOR, "asc"},
                 {TK_TOKEN_LOGIC, NK_EXPR_OPERATOR, "DESC"},
                 {TK_TOKEN_LOGIC, NK_EXPR_OPERATOR, "nulls"},
                 {TK_TOKEN_LOGIC, NK_EXPR_OPERATOR, "last"}})},
        {"operator words", "NOT is In like BETWEEN any",
         expect({{TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "NOT"},
                 {TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "is"},
                 {TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "In"},
                 {TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "like"},
                 {TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "BETWEEN"},
                 {TK_LOGIC_OPERATORS, NK_EXPR_OPERATOR, "any"}})},
        {"case words", "case END",
         expect({{TK_SQL_CASE_BEGIN, NK_EXPR_LOGIC, "case"}, {TK_SQL_CASE_END, NK_EXPR_LOGIC, "END"}})},
        {"functions", "cast Substring trim evaluate rank extract timestampadd TRUNCATE",
         expect({{TK_SQL_FUNCTION_CAST, NK_FUNCTION, "cast"},
                 {TK_SQL_FUNCTION_SUBSTRING, NK_FUNCTION, "Substring"},
                 {TK_SQL_FUNCTION_TRIM, NK_FUNCTION, "trim"},
                 {TK_SQL_FUNCTION_EVALUATE, NK_FUNCTION, "evaluate"},
                 {TK_SQL_FUNCTION_RANK, NK_FUNCTION, "rank"},
                 {TK_SQL_FUNCTION_EXTRACT, NK_FUNCTION, "extract"},
                 {TK_SQL_FUNCTION_TIMESTAMPADD, NK_FUNCTION, "timestampadd"},
                 {TK_SQL_FUNCTION_TRUNCATE, NK_FUNCTION, "TRUNCATE"}})},
        {"list functions", "COUNT concat locate replace",
         expect({{TK_SQL_FUNCTION_LIST, NK_FUNCTION, "COUNT"},
                 {TK_SQL_FUNCTION_LIST, NK_FUNCTION, "concat"},
                 {TK_SQL_FUNCTION_LIST, NK_FUNCTION, "locate"},
                 {TK_SQL_FUNCTION_LIST, NK_FUNCTION, "replace"}})},
        {"fetch words", "offset FETCH row rows only first next",
         expect({{TK_OFFSET, NK_EXPR_OPERATOR, "offset"},
                 {TK_FETCH, NK_EXPR_OPERATOR, "FETCH"},
                 {TK_ROW, NK_EXPR_OPERATOR, "row"},
                 {TK_ROWS, NK_EXPR_OPERATOR, "rows"},
                 {TK_ONLY, NK_EXPR_OPERATOR, "only"},
                 {TK_FIRST, NK_EXPR_OPERATOR, "first"},
                 {TK_NEXT, NK_EXPR_OPERATOR, "next"}})},
        {"classified keywords", "on top date timestamp integer fn { }",
         expect({kw(TK_ON), kw(TK_TOP), kw(TK_SQL_DATE), kw(TK_SQL_TIMESTAMP), kw(TK_SQL_INTEGER), kw(TK_FNSQL),
                 kw(TK_LEFT_CURLY_BRACKET), kw(TK_RIGHT_CURLY_BRACKET)})},
        {"clause words", "FROM where AS into LIMIT all distinct GROUP having unsuppressed variable",
         expect({kw(TK_FROM), kw(TK_WHERE), kw(TK_AS), kw(TK_INTO), kw(TK_LIMIT), kw(TK_ALL), kw(TK_DISTINCT),
                 kw(TK_GROUP), kw(TK_HAVING), kw(TK_UNSUPPRESSED), kw(TK_VARIABLE)})},
        {"separators", ", ; .",
         expect({{TK_COMMA, NK_EXPR_COMMA, ","}, kw(TK_SEMICOLON), {TK_SQL_DOT_SEPERATOR, NK_EXPR_SEPERATOR, "."}})},
        {"comparisons", "= <> != < <= > >=",
         expect({{TK_SQL_COMPARE, NK_EXPR_COMPARE, "="},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, "<>"},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, "!="},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, "<"},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, "<="},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, ">"},
                 {TK_SQL_COMPARE, NK_EXPR_COMPARE, ">="}})},
        {"empty text", "", ""},
        {"text ends at its first zero byte", std::string("SELECT\0FROM", 11), expect({kw(TK_SELECT)})},
        // Characters whose loss would change the statement are refused, so the parse fails.
        {"parameter marker refused", "a ? b", expect({name("a"), kw(kScanRefused), name("b")})},
        {"non-ASCII byte refused", "Ums\xC3\xA4tze",
         expect({name("Ums"), kw(kScanRefused), kw(kScanRefused), name("tze")})},
        {"unmatched quote refused", "x = 'abc",
         expect({name("x"), {TK_SQL_COMPARE, NK_EXPR_COMPARE, "="}, kw(kScanRefused), name("abc")})},
        {"inside quotes they belong to the token", "\"Ums\xC3\xA4tze?\" 'a?\xC3\xA4'",
         expect({name("\"Ums\xC3\xA4tze?\""), {TK_SQL_STRING, NK_EXPR_STRING_LITERAL, "'a?\xC3\xA4'"}})},
    };
    for (const ScanCase& c : cases)
        EXPECT_EQ(scanAll(c.input), c.expected) << c.label << ": " << c.input;
}

TEST(SqlScanner, PushedBackTextIsReadAgain)
{
    SqlParserContext context;
    SqlScanner scanner(context, "UNION x");
    NodePtr node;
    ASSERT_EQ(scanner.next(node), TK_TOKEN_UNION);
    pushBackText(node->token.c_str(), scanner.handle());
    NodePtr again;
    ASSERT_EQ(scanner.next(again), TK_TOKEN_UNION);
    EXPECT_EQ(again->token, "UNION");
    NodePtr last;
    ASSERT_EQ(scanner.next(last), TK_SQL_STRING);
    EXPECT_EQ(last->token, "x");
    EXPECT_EQ(scanner.next(last), 0);
}

TEST(SqlScanner, ClassifiersAnswerZeroForUnknownWords)
{
    SqlParserContext context;
    CSqlBase* value = nullptr;
    EXPECT_EQ(getParserToken("JoIn"), TK_JOIN);
    EXPECT_EQ(getParserToken("select"), 0);
    EXPECT_EQ(getParserToken_Function("sum", &value, &context), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(getParserToken_ExprKeywords("and", &value, &context), 0);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(getParserToken_Function("TRIM", &value, &context), TK_SQL_FUNCTION_TRIM);
    NodePtr owned(value);
    EXPECT_EQ(owned->kind, NK_FUNCTION);
    EXPECT_EQ(owned->token, "TRIM");
}
