/* Grammar of the driver's SQL parser: the statement shapes the client tools
   send (SELECT with unions and sub-queries, joins, CASE, ODBC escapes,
   SET VARIABLE), turned into parse-tree nodes.

   The grammar is deliberately permissive and its conflicts are resolved the
   standard way (shift over reduce, first production over later ones); the
   tests check the conflict counts in the bison report, so the automaton stays
   the one the rewriters were built against. */

%require "3.0"
%define api.pure full
%define api.prefix {kspgram}
%define api.token.prefix {TK_}
%define api.value.type {kssqlparser::CSqlBase*}
%param {void* scanner}
%parse-param {kssqlparser::CSqlQueryMain* root} {kssqlparser::CSqlBase** statements}

%code requires {
namespace kssqlparser {
class CSqlBase;
class CSqlQueryMain;
}
}

%code {
#include "sqlparser/SqlScanner.h"

#include <cctype>
#include <memory>

using namespace kssqlparser;

namespace {

// The nesting limit of the parser: the state and value stacks hold 200 entries.
#define YYINITDEPTH 200
#define YYMAXDEPTH 200

SqlParserContext* contextOf(void* scanner)
{
    return scannerContext(scanner);
}

int kspgramlex(CSqlBase** value, void* scanner)
{
    *value = nullptr;
    return scanParserToken(value, scanner);
}

void kspgramerror(void* /*scanner*/, CSqlQueryMain* root, CSqlBase** /*statements*/, const char* /*message*/)
{
    // The driver logs the failure with the statement text; here only the dump.
    QueryBlockList record;
    CSqlBase::dumpTree(root, record);
}

// add: the parent takes the node (a node it hands back is deleted).
void add(CSqlBase* parent, CSqlBase* node)
{
    NodePtr back = parent->addObj(NodePtr(node), true);
}

CSqlBase* leaf(void* scanner, int32_t kind, const char* text)
{
    return new CSqlExpression(contextOf(scanner), kind, text);
}

std::string textOf(const CSqlBase* node)
{
    return node ? node->token : std::string();
}

} // namespace

#define CTX contextOf(scanner)
}

%destructor { delete $$; } <>

%token COMMA 258 SEMICOLON 259 SQL_COMPARE 260 NUMBER 261 LEFTPARENTHESIS 262
%token RIGHTPARENTHESIS 263 TOKEN_LOGIC 264 LOGIC_OPERATORS 265 SELECT 266 TOP 267
%token FROM 268 WHERE 269 ALL 270 DISTINCT 271 UNIQUE 272 AS 273 STAR 274 INTO 275
%token LIMIT 276 TOKEN_UNION 277 ORDER 278 GROUP 279 BY 280 HAVING 281 SQL_STRING 282
%token SQL_DOT_SEPERATOR 283 SQL_CASE_BEGIN 284 SQL_CASE_END 285 SQL_EXPR_CALC 286
%token SQL_FUNCTION_CAST 287 SQL_FUNCTION_LIST 288 SQL_FUNCTION_SPECIAL 289
%token SQL_FUNCTION_TRIM 290 LEADING 291 TRAILING 292 BOTH 293 SQL_FUNCTION_SUBSTRING 294
%token FOR 295 SQL_FUNCTION_EVALUATE 296 SQL_FUNCTION_RANK 297 SQL_FUNCTION_EXTRACT 298
%token SQL_FUNCTION_TIMESTAMPADD 299 SQL_FUNCTION_TRUNCATE 300 SQL_NULL 301 JOIN 302
%token CROSS 303 NATURAL 304 INNER 305 FULL 306 LEFT 307 RIGHT 308 OUTER 309 ON 310
%token LEFT_CURLY_BRACKET 311 RIGHT_CURLY_BRACKET 312 FNSQL 313 FNSQL_LITERAL 314
%token OFFSET 315 FETCH 316 FIRST 317 NEXT 318 ROW 319 ROWS 320 ONLY 321
%token SQL_DFMT_CHARACTER 322 SQL_DFMT_VARCHAR 323 SQL_DFMT_BOOLEAN 324
%token SQL_DFMT_SMALLINT 325 SQL_DFMT_INTEGER 326 SQL_DFMT_DECIMAL 327
%token SQL_DFMT_NUMERIC 328 SQL_DFMT_REAL 329 SQL_DFMT_FLOAT 330
%token SQL_DFMT_DOUBLE_PRECISION 331 SQL_DFMT_TIME 332 SQL_DFMT_TIMESTAMP 333
%token SQL_DFMT_CLOB 334 SQL_DFMT_LARGE_OBJECT 335 SQL_DFMT_BLOB 336
%token SQL_DFMT_BINARY 337 UNSUPPRESSED 338 SQL_DATE 339 SQL_TIMESTAMP 340
%token SQL_INTEGER 341 SQL_TOKEN_DATAFORMAT 342 SET_VARIABLE 343 SET 344 VARIABLE 345

%start parse_main

%%

parse_main:
    query_main
      {
          /* Handed to the root only once the whole input has been read. */
          *statements = $1;
          $$ = nullptr;
      }
    ;

query_main:
    set_variable { $$ = $1; }
    | query_select { $$ = new CSqlQueryMain(CTX); add($$, $1); }
    | query_main SEMICOLON set_variable { $$ = new CSqlQueryMain(CTX); add($$, $1); add($$, $3); }
    | query_main SEMICOLON query_select { $$ = new CSqlQueryMain(CTX); add($$, $1); add($$, $3); }
    | query_main SEMICOLON { $$ = new CSqlQueryMain(CTX); add($$, $1); }
    ;

set_variable:
    SET VARIABLE sql_expression { $$ = new CSqlSetVariable(CTX); add($$, $3); }
    ;

query_select:
    select_subquery { $$ = new CSqlQuerySelect(CTX); add($$, $1); }
    ;

select_subquery:
    select_query_block sql_union { $$ = new CSqlSubQuery(CTX); add($$, $1); add($$, $2); }
    | LEFTPARENTHESIS select_subquery RIGHTPARENTHESIS sql_union
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); }
    ;

sql_union:
    %empty { $$ = nullptr; }
    | TOKEN_UNION ALL select_subquery
      {
          // The set operator keeps its own name (UNION, INTERSECT, EXCEPT, MINUS).
          std::string op = textOf($1);
          for (char& c : op)
              c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          $$ = new CSqlExpressionBlock(CTX); $1->setToken((op + " ALL").c_str()); add($$, $1); add($$, $3);
      }
    | TOKEN_UNION select_subquery { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); }
    ;

select_query_block:
    SELECT select_opts select_list select_into from_clause where_clause groupby_clause having_clause
    orderby_clause fetch_clause
      {
          $$ = new CSqlQueryBlock(CTX);
          add($$, $2); add($$, $3); delete $4; add($$, $5); add($$, $6);
          add($$, $7); add($$, $8); add($$, $9); add($$, $10);
      }
    ;

groupby_clause:
    %empty { $$ = nullptr; }
    | GROUP BY sql_expression { $$ = new CSqlGroupByClause(CTX); add($$, $3); }
    ;

orderby_clause:
    %empty { $$ = nullptr; }
    | ORDER BY orderby_expression { $$ = new CSqlOrderByClause(CTX); add($$, $3); }
    ;

orderby_expression:
    sql_expression_literal orderby_options { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | orderby_expression COMMA sql_expression_literal orderby_options
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); }
    ;

orderby_options:
    %empty { $$ = nullptr; }
    | TOKEN_LOGIC orderby_options { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | FIRST orderby_options { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

fetch_clause:
    %empty { $$ = nullptr; }
    | OFFSET NUMBER ROWS fetch_clause
      { $$ = new CSqlFetchClause(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); }
    | FETCH FIRST NUMBER ROWS ONLY
      { $$ = new CSqlFetchClause(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); add($$, $5); }
    | FETCH NEXT NUMBER ROWS ONLY
      { $$ = new CSqlFetchClause(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); add($$, $5); }
    ;

select_opts:
    %empty { $$ = nullptr; }
    | ALL { $$ = nullptr; }
    | DISTINCT { $$ = new CSqlSelectOpts(CTX, "DISTINCT", ""); }
    | UNIQUE { $$ = new CSqlSelectOpts(CTX, "DISTINCT", ""); }
    | TOP NUMBER { $$ = new CSqlSelectOpts(CTX, "TOP", textOf($2).c_str()); delete $2; }
    | UNSUPPRESSED { $$ = new CSqlSelectOpts(CTX, "UNSUPPRESSED", ""); }
    ;

select_into:
    %empty { $$ = nullptr; }
    | INTO SQL_STRING { delete $2; $$ = nullptr; }
    ;

select_list:
    select_expr sql_alias { $$ = new CSqlSelectList(CTX); add($$, $1); add($$, $2); }
    | select_list COMMA select_expr sql_alias
      { $$ = new CSqlSelectList(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); }
    ;

select_expr:
    STAR { delete $1; $$ = leaf(scanner, NK_EXPR_STRING, "*"); }
    | sql_expression { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    ;

sql_string:
    SQL_STRING { $$ = $1; }
    | sql_string SQL_DOT_SEPERATOR SQL_STRING
      { $$ = new CSqlElementName(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_alias:
    %empty { $$ = nullptr; }
    | SQL_STRING { $$ = leaf(scanner, NK_EXPR_ALIAS, textOf($1).c_str()); delete $1; }
    | AS SQL_STRING { $$ = leaf(scanner, NK_EXPR_ALIAS_AS, textOf($2).c_str()); delete $2; }
    ;

sql_string_or_number:
    sql_string { $$ = $1; }
    | NUMBER { $$ = $1; }
    | SQL_NULL { $$ = $1; }
    ;

sql_expression_on:
    %empty { $$ = nullptr; }
    | ON sql_expression { $$ = new CSqlOn(CTX); add($$, $2); }
    | ON LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = new CSqlOn(CTX); add($$, $2); add($$, $3); add($$, $4); }
    ;

query_table_expression:
    sql_string { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    | LEFTPARENTHESIS select_subquery RIGHTPARENTHESIS
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

from_clause:
    %empty { $$ = nullptr; }
    | FROM from_expression { $$ = new CSqlFromList(CTX); add($$, $2); }
    ;

from_expression:
    table_reference { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    | from_expression COMMA table_reference
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | from_expression join_clause sql_expression_on
      {
          /* The empty separator makes the join a FROM item of its own. */
          $$ = new CSqlExpressionList(CTX);
          add($$, $1); add($$, leaf(scanner, NK_EXPR_COMMA, "")); add($$, $2); add($$, $3);
      }
    ;

table_reference:
    query_table_expression tbl_alias { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

join_clause:
    %empty { $$ = nullptr; }
    | join_clause_expression join_table_reference join_alias
      { $$ = new CSqlJoin(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

join_clause_expression:
    inner_cross_join_clause { $$ = $1; }
    | outer_join_clause { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    | join_clause_expression inner_cross_join_clause { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | join_clause_expression outer_join_clause { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

inner_cross_join_clause:
    JOIN { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    | INNER JOIN { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | CROSS inner_cross_join_clause { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | NATURAL inner_cross_join_clause { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

join_table_reference:
    join_query_table_expression { $$ = new CSqlExpressionBlock(CTX); add($$, $1); }
    ;

join_query_table_expression:
    sql_string { $$ = new CSqlExpressionBlock(CTX); add($$, $1); }
    | LEFTPARENTHESIS select_subquery RIGHTPARENTHESIS
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

join_alias:
    tbl_alias { $$ = $1; }
    ;

outer_join_clause:
    OUTER { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    | LEFT { $$ = new CSqlExpressionList(CTX); add($$, leaf(scanner, NK_EXPR_JOIN, "left")); }
    | RIGHT { $$ = new CSqlExpressionList(CTX); add($$, leaf(scanner, NK_EXPR_JOIN, "right")); }
    ;

tbl_alias:
    %empty { $$ = nullptr; }
    | TOKEN_UNION
      {
          /* Reduced without reading ahead: the set operator is read again and
             continues the statement as a union. */
          pushBackText(textOf($1).c_str(), scanner);
          delete $1;
          $$ = nullptr;
      }
    | SQL_STRING { $$ = leaf(scanner, NK_EXPR_ALIAS, textOf($1).c_str()); delete $1; }
    | AS SQL_STRING { $$ = leaf(scanner, NK_EXPR_ALIAS_AS, textOf($2).c_str()); delete $2; }
    ;

where_clause:
    %empty { $$ = nullptr; }
    | WHERE where_expression { $$ = new CSqlWhereList(CTX); add($$, $2); }
    ;

where_expression:
    sql_expression { $$ = new CSqlExpressionList(CTX); add($$, $1); }
    ;

having_clause:
    %empty { $$ = nullptr; }
    | HAVING sql_expression { $$ = new CSqlHavingList(CTX); add($$, $2); }
    ;

sql_expr_calc:
    STAR { $$ = $1; }
    | SQL_EXPR_CALC { $$ = $1; }
    ;

sql_expression:
    sql_expression_literal { $$ = $1; }
    | sql_expression_options sql_expression { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_expression sql_logic sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_expression sql_by { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_expression COMMA sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_expression sql_expr_calc sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_expression sql_compare sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_compare:
    SQL_COMPARE { $$ = $1; }
    | TOKEN_LOGIC SQL_COMPARE { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

sql_expression_options:
    ALL { $$ = leaf(scanner, NK_EXPR_LOGIC, "ALL"); }
    | DISTINCT { $$ = leaf(scanner, NK_EXPR_LOGIC, "DISTINCT"); }
    ;

sql_expression_literal:
    sql_logic { $$ = $1; }
    | sql_expr_calc { $$ = $1; }
    | sql_functions_all { $$ = $1; }
    | sql_function_generic { $$ = $1; }
    | sql_expression_block { $$ = $1; }
    | sql_case_expr { $$ = $1; }
    | sql_string_or_number { $$ = $1; }
    | sql_by { $$ = $1; }
    | sql_dataformat { $$ = $1; }
    | sql_expr_calc sql_expression_literal { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_logic sql_expression_literal { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

sql_dataformat:
    SQL_TOKEN_DATAFORMAT { $$ = $1; }
    ;

sql_by:
    BY { $$ = leaf(scanner, NK_EXPR_OPERATOR, "BY"); }
    | BY sql_expression
      { $$ = new CSqlExpressionList(CTX); add($$, leaf(scanner, NK_EXPR_OPERATOR, "BY")); add($$, $2); }
    ;

sql_expression_block:
    LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | LEFTPARENTHESIS select_subquery RIGHTPARENTHESIS
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_logic:
    TOKEN_LOGIC { $$ = $1; }
    | sql_logic_operators { $$ = $1; }
    ;

sql_logic_operators:
    LOGIC_OPERATORS { $$ = $1; }
    | TOKEN_LOGIC sql_logic_operators { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | LOGIC_OPERATORS sql_logic_operators { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

sql_case_expr:
    SQL_CASE_BEGIN sql_case_expr_literal SQL_CASE_END
      { $$ = new CSqlExpressionBlock(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_case_expr_literal:
    sql_expression { $$ = $1; }
    | sql_logic { $$ = $1; }
    | sql_case_expr_literal sql_logic sql_case_expr_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_function_generic:
    SQL_STRING LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      {
          $$ = new CSqlFunction(CTX, textOf($1).c_str(), NK_FUNCTION); delete $1;
          add($$, $2); add($$, $3); add($$, $4);
      }
    | LEFT_CURLY_BRACKET sql_function_type_oracle RIGHT_CURLY_BRACKET { $$ = $2; }
    | LEFT_CURLY_BRACKET sql_function_type_oracle { $$ = $2; }
    | SQL_STRING LEFTPARENTHESIS RIGHTPARENTHESIS
      { $$ = new CSqlFunction(CTX, textOf($1).c_str(), NK_FUNCTION); delete $1; add($$, $2); add($$, $3); }
    ;

sql_function_type_oracle:
    FNSQL SQL_STRING LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      {
          $$ = new CSqlFunction(CTX, textOf($2).c_str(), NK_FUNCTION_FN); delete $2;
          add($$, $3); add($$, $4); add($$, $5);
      }
    | FNSQL SQL_STRING LEFTPARENTHESIS RIGHTPARENTHESIS
      { $$ = new CSqlFunction(CTX, textOf($2).c_str(), NK_FUNCTION_FN); delete $2; add($$, $3); add($$, $4); }
    | FNSQL SQL_FUNCTION_LIST LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      {
          $$ = new CSqlFunction(CTX, textOf($2).c_str(), NK_FUNCTION_FN); delete $2;
          add($$, $3); add($$, $4); add($$, $5);
      }
    | FNSQL SQL_FUNCTION_SPECIAL LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      {
          $$ = new CSqlFunction(CTX, textOf($2).c_str(), NK_FUNCTION_FN); delete $2;
          add($$, $3); add($$, $4); add($$, $5);
      }
    | FNSQL sql_functions_all { $$ = $2; $$->kind = NK_FUNCTION_FN; }
    | FNSQL_LITERAL SQL_STRING { $$ = $1; add($$, $2); }
    ;

sql_functions_all:
    sql_function_cast { $$ = $1; }
    | sql_function_substring { $$ = $1; }
    | sql_function_trim { $$ = $1; }
    | sql_function_evaluate { $$ = $1; }
    | sql_function_rank { $$ = $1; }
    | sql_function_date { $$ = $1; }
    | sql_function_extract { $$ = $1; }
    | sql_function_timestamp { $$ = $1; }
    | sql_function_timestampadd { $$ = $1; }
    | sql_function_truncate { $$ = $1; }
    | SQL_FUNCTION_LIST LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    | SQL_FUNCTION_SPECIAL LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    | SQL_FUNCTION_SPECIAL SQL_STRING { $$ = $1; $$->kind = NK_FUNCTION_NOPAREN; add($$, $2); }
    | LEFT LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = new CSqlFunction(CTX, "left", NK_FUNCTION); add($$, $2); add($$, $3); add($$, $4); }
    | RIGHT LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = new CSqlFunction(CTX, "right", NK_FUNCTION); add($$, $2); add($$, $3); add($$, $4); }
    ;

sql_function_date:
    SQL_DATE LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = new CSqlFunction(CTX, "date", NK_FUNCTION); add($$, $2); add($$, $3); add($$, $4); }
    | SQL_DATE SQL_STRING { $$ = new CSqlFunction(CTX, "date", NK_FUNCTION_NOPAREN); add($$, $2); }
    ;

sql_function_timestamp:
    SQL_TIMESTAMP SQL_STRING { $$ = new CSqlFunction(CTX, "timestamp", NK_FUNCTION_NOPAREN); add($$, $2); }
    ;

sql_function_extract:
    SQL_FUNCTION_EXTRACT LEFTPARENTHESIS sql_expression FROM sql_expression RIGHTPARENTHESIS
      {
          $$ = $1; add($$, $2); add($$, $3); add($$, leaf(scanner, NK_EXPR_LOGIC, "FROM"));
          add($$, $5); add($$, $6);
      }
    ;

sql_function_cast:
    SQL_FUNCTION_CAST LEFTPARENTHESIS sql_expression AS sql_expression RIGHTPARENTHESIS
      {
          $$ = $1; add($$, $2); add($$, $3); add($$, leaf(scanner, NK_EXPR_OPERATOR, "AS"));
          add($$, $5); add($$, $6);
      }
    | SQL_FUNCTION_CAST LEFTPARENTHESIS sql_expression AS sql_datatypes RIGHTPARENTHESIS
      {
          $$ = $1; add($$, $2); add($$, $3); add($$, leaf(scanner, NK_EXPR_OPERATOR, "AS"));
          add($$, $5); add($$, $6);
      }
    ;

sql_datatypes:
    SQL_DATE { $$ = leaf(scanner, NK_EXPR_DATAFORMAT, "DATE"); }
    | SQL_TIMESTAMP { $$ = leaf(scanner, NK_EXPR_DATAFORMAT, "TIMESTAMP"); }
    | SQL_INTEGER { $$ = leaf(scanner, NK_EXPR_DATAFORMAT, "INTEGER"); }
    ;

sql_function_evaluate:
    SQL_FUNCTION_EVALUATE LEFTPARENTHESIS sql_expression_2 RIGHTPARENTHESIS
      { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    ;

sql_expression_2:
    sql_expression { $$ = $1; }
    | sql_expression_2 AS sql_expression
      {
          $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, leaf(scanner, NK_EXPR_OPERATOR, "AS"));
          add($$, $3);
      }
    ;

sql_function_rank:
    SQL_FUNCTION_RANK LEFTPARENTHESIS sql_expression_3 RIGHTPARENTHESIS
      { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    ;

sql_expression_3:
    sql_expression_literal { $$ = $1; }
    | sql_expression_3 COMMA sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_expression_3 sql_logic COMMA sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); add($$, $4); }
    | sql_expression_3 sql_logic { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_expression_3 BY sql_expression_literal
      {
          $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, leaf(scanner, NK_EXPR_OPERATOR, "BY"));
          add($$, $3);
      }
    | sql_expression_3 sql_expr_calc sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

sql_function_substring:
    SQL_FUNCTION_SUBSTRING LEFTPARENTHESIS sql_expression RIGHTPARENTHESIS
      { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    | SQL_FUNCTION_SUBSTRING LEFTPARENTHESIS sql_expression FROM substring_start_position substring_for_length
      RIGHTPARENTHESIS
      {
          $$ = $1; add($$, $2); add($$, $3); add($$, leaf(scanner, NK_EXPR_LOGIC, "FROM"));
          add($$, $5); add($$, $6); add($$, $7);
      }
    ;

substring_start_position:
    sql_string_or_number { $$ = $1; }
    | sql_expression { $$ = $1; }
    ;

substring_for_length:
    FOR sql_expression { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    ;

sql_function_trim:
    SQL_FUNCTION_TRIM LEFTPARENTHESIS trimOperands RIGHTPARENTHESIS
      { $$ = $1; add($$, $2); add($$, $3); add($$, $4); }
    ;

trimOperands:
    trimType trimCharacter FROM trimSource
      {
          $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2);
          add($$, leaf(scanner, NK_EXPR_LOGIC, "FROM")); add($$, $4);
      }
    | trimCharacter FROM trimSource
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, leaf(scanner, NK_EXPR_LOGIC, "FROM")); add($$, $3); }
    | trimSource { $$ = $1; }
    ;

trimType:
    LEADING { $$ = $1; }
    | TRAILING { $$ = $1; }
    | BOTH { $$ = $1; }
    ;

trimCharacter:
    %empty { $$ = nullptr; }
    | sql_expression { $$ = $1; }
    ;

trimSource:
    sql_expression { $$ = $1; }
    ;

sql_function_timestampadd:
    SQL_FUNCTION_TIMESTAMPADD LEFTPARENTHESIS sql_function_param COMMA sql_function_param COMMA sql_function_param
    RIGHTPARENTHESIS
      {
          $$ = $1;
          /* The server needs a typed NULL for the interval count. */
          if ($5 && $5->kind == NK_EXPR_NULL)
              $5->setToken("CAST(NULL AS INTEGER)");
          add($$, $2); add($$, $3); add($$, $4); add($$, $5); add($$, $6); add($$, $7); add($$, $8);
      }
    ;

sql_function_truncate:
    SQL_FUNCTION_TRUNCATE LEFTPARENTHESIS sql_function_param COMMA sql_function_param RIGHTPARENTHESIS
      { $$ = $1; add($$, $2); add($$, $3); add($$, $4); add($$, $5); add($$, $6); }
    | SQL_FUNCTION_TRUNCATE LEFTPARENTHESIS sql_function_param RIGHTPARENTHESIS
      {
          /* A one-argument TRUNCATE gets the second argument 0. */
          $$ = $1; add($$, $2); add($$, $3); add($$, leaf(scanner, NK_EXPR_COMMA, ","));
          add($$, leaf(scanner, NK_EXPR_NUMBER, "0")); add($$, $4);
      }
    ;

sql_function_param:
    sql_fnparam_expression { $$ = $1; }
    ;

sql_fnparam_expression:
    sql_expression_literal { $$ = $1; }
    | sql_expression_options sql_fnparam_expression { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_fnparam_expression sql_logic sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_fnparam_expression sql_by { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); }
    | sql_fnparam_expression sql_expr_calc sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    | sql_fnparam_expression sql_compare sql_expression_literal
      { $$ = new CSqlExpressionList(CTX); add($$, $1); add($$, $2); add($$, $3); }
    ;

%%

int kssqlparser::parseTokens(SqlScanner& scanner, CSqlQueryMain* root)
{
    // The statements reach the root only when the parse is accepted; after a
    // failure they are deleted and the root receives nothing.
    CSqlBase* statements = nullptr;
    int result;
    try {
        result = kspgramparse(scanner.handle(), root, &statements);
    } catch (...) {
        delete statements;
        throw;
    }
    NodePtr owned(statements);
    if (result == 0)
        add(root, owned.release());
    return result;
}
