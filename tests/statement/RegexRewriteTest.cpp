// The regular-expression rewriting pipeline: client SQL in, logical SQL and
// request state out, with the catalog and parser-based steps faked.
#include "ReportRecords.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"
#include "tests/statement/SqlLiterals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Every line the trace log got since the object was made.
class LogWatch
{
  public:
    // The log's present size is kept as a byte offset, so lines() later returns only what was
    // appended after this point. The log may only grow while the object lives: if the file became
    // shorter than start_, substr would throw std::out_of_range. A watch therefore has to be made
    // before the call whose messages it should see.
    LogWatch() : start_(readAll().size()) {}
    // The whole file is read again on each call, so a line written between two calls shows up in
    // the second one. When nothing was appended, the offset equals the size and substr gives an
    // empty string, which is valid.
    std::string lines() const { return readAll().substr(start_); }
    bool has(const std::string& part) const { return lines().find(part) != std::string::npos; }

  private:
    // Binary mode matters because start_ counts bytes: with newline translation the offset and the
    // text could disagree. A file that cannot be opened gives an empty string, since nothing is
    // inserted from a stream buffer that failed to open.
    static std::string readAll()
    {
        // Without a trace log both the offset and the later text are empty, so has() answers false
        // for a message. Tests that expect a message therefore need mainTraceLog to be set, while
        // EXPECT_FALSE checks pass even without it.
        if (!mainTraceLog)
            return {};
        std::ifstream in(std::filesystem::path(mainTraceLog->filePath()), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    size_t start_;
};

// The columns of the subject area "SA"'s tables the rule tables read. None
// bears the alias of a computed item there, so such an item's GROUP BY is
// written as its alias.
bool ruleTableColumns(const std::wstring& area, const std::wstring& table, std::vector<std::wstring>& names)
{
    // The map is keyed by table name alone because it serves one subject area, and the area is
    // tested separately below. Adding a column here can change expected texts: a column named like
    // a computed item's alias would stop that item's GROUP BY from being written as the alias.
    static const std::map<std::wstring, std::vector<std::wstring>> kTables = {
        {L"T", {L"a", L"b", L"d", L"x", L"amount"}},
        {L"U", {L"a", L"d", L"k", L"v", L"x"}},
        {L"A", {L"d"}},
        {L"B", {L"d", L"k"}}};
    const auto found = kTables.find(table);
    // An unknown area or table answers false and leaves names untouched, so a caller must look at
    // the result before it uses the list.
    if (area != L"SA" || found == kTables.end())
        return false;
    names = found->second;
    return true;
}

// The same catalog for the rules called on their own.
struct RuleTables : grain::CatalogColumnsInScope {
    // Tests that call a static rule directly keep one of these as a local variable. Those rules
    // take only the text, so the catalog cannot be handed to them as an argument, and the object
    // has to stay alive until the last such call.
    RuleTables() : grain::CatalogColumnsInScope(ruleTableColumns) {}
};

// The statement's side of the pipeline: a catalog with the subject areas
// "SA" and "/shared/..." reports, recording what the pipeline asked for.
struct FakeStatement : TableMetadataLookup, SubjectAreaQueryRewrite, ReportQueryRewrite, ParserAssistedRewrite {
    // Catalog
    bool knowsEverything = true;
    bool knowsColumns = true;      // of the rule tables' tables (a star is written out)
    bool selectStarAnswer = false; // answered from the catalog
    // GetTableMetaData copies this into the record, and the report test expects to find it in
    // front of the rewritten SQL. It is empty unless a test sets it.
    std::wstring reportPrefix;
    // Parser
    bool filterQuery = false;
    // selectItemsFromParse hands this list out together with the answer in parses. The GROUP BY
    // tests further down expect that this call is not made at all, as the select items are read
    // from the text itself.
    std::vector<std::wstring> parsedItems;
    bool parses = true;
    // The statement's result, which a failed rewrite empties.
    ResultSet result;
    // What happened
    std::vector<std::string> calls;
    // Holds the is10g argument of the last ModifyReportsQueryforfilterquery call. It stays false
    // when that call is never made, so a test should check called() as well before it reads a
    // false here.
    bool tenG = false;

    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override
    {
        // Each recorded fake method adds its own name before it does anything else, so calls also
        // keeps the order in which the pipeline came by. The names are plain strings that called()
        // compares exactly, so a renamed method needs its string and the tests' strings changed
        // too.
        calls.push_back("GetTableMetaData");
        // A report of one column for the filter query, of two otherwise.
        if (text.find(L"\"/") != std::wstring::npos) {
            // The report's SQL numbers its outputs from s_0, a constant, so the visible columns
            // begin at 1: x belongs to s_1 and y to s_2. These pairs are what the report cases
            // rely on when they expect s_1 AS "x", s_2 AS "y" in the derived table.
            record = filterQuery ? makeReportRecord(L"SELECT 0 s_0, \"A\".\"x\" s_1 FROM \"SA\"", {{L"x", 1}})
                                 : makeReportRecord(L"SELECT 0 s_0, \"A\".\"x\" s_1, \"A\".\"y\" s_2 FROM \"SA\"",
                                                    {{L"x", 1}, {L"y", 2}});
        }
        // These two fields are set after the record was possibly replaced as a whole above; set
        // earlier, they would be lost for a report. A text naming "Nowhere" is reported as not
        // loaded even when knowsEverything is true, which is how a test asks for a missing subject
        // area.
        record.tablesLoaded = knowsEverything && text.find(L"\"Nowhere\"") == std::wstring::npos;
        record.item.reportSqlPrefix = reportPrefix;
    }
    Result<bool> handleSelectStar(const std::wstring&) override
    {
        calls.push_back("handleSelectStar");
        return Result<bool>::success(selectStarAnswer);
    }
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        // With knowsColumns false the lookup is skipped and names stays as it was. The answer is a
        // successful Result holding false, meaning that the table is not known, which is different
        // from a lookup that failed.
        return Result<bool>::success(knowsColumns && ruleTableColumns(area, table, names));
    }
    // The text is left as it came, so the SQL a test compares is the work of the pipeline's own
    // rules. The report rewrites below leave it alone for the same reason and return 0.
    void ModifySubjectAreaQuery(std::wstring& text) override { calls.push_back("ModifySubjectAreaQuery"); }
    int ModifyReportsQuery(QueryRequest&, std::wstring& text, SubjectAreaInfo&) override
    {
        calls.push_back("ModifyReportsQuery");
        return 0;
    }
    int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo&, bool is10g) override
    {
        calls.push_back("ModifyReportsQueryforfilterquery");
        tenG = is10g;
        return 0;
    }
    void applyMetadataOnlyCondition(QueryRequest& request, std::wstring&) override
    {
        calls.push_back("applyMetadataOnlyCondition");
    }
    // The same flag also decides in GetTableMetaData whether the report has one column or two, so
    // a test that sets it gets a matching pair of answers. This call is not recorded in calls.
    bool isReportsFilterQueryUsingParser(const std::wstring&) override { return filterQuery; }
    bool selectItemsFromParse(const std::wstring&, std::vector<std::wstring>& items) override
    {
        calls.push_back("selectItemsFromParse");
        items = parsedItems;
        return parses;
    }
    bool called(const std::string& name) const
    {
        // Only whole names match, so "ModifyReportsQuery" is not found when just
        // "ModifyReportsQueryforfilterquery" was called. The report tests depend on telling those
        // two apart.
        for (const auto& c : calls)
            if (c == name)
                return true;
        return false;
    }
};

// Everything a test may check after a run, held by value. The request's two pointers are null in
// it, so options must be read from the options member and not through request.options.
struct PipelineRun {
    int rc = 0;
    std::wstring text;
    QueryRequest request;
    QueryOptions options;
    uint64_t maxRows = 0;
};

// Runs one client statement through a new rewriter and gathers what changed. Without a statement
// argument it uses a default fake, which lives only for this call; a test that wants to inspect
// recorded calls or the result set passes its own. The function shares its name with the namespace
// rewrite, which works because a name before :: is looked up among namespaces and types only, not
// functions.
PipelineRun rewrite(const std::wstring& sql, int family = 0, int kind = 1, FakeStatement* statement = nullptr,
                    RewriteSettings settings = {})
{
    FakeStatement local;
    FakeStatement& st = statement ? *statement : local;
    PipelineRun out;
    out.request.kind = kind;
    // The pipeline reports its flags through this pointer, so it has to be set before the rewrite.
    // It points into the object being returned, and for that reason it is cleared again at the
    // end.
    out.request.options = &out.options;
    // Connects the request to the fake's result set, so a test can fill that set beforehand and
    // see whether a failed rewrite emptied it.
    out.request.resultSet = &st.result;
    out.text = sql;
    // One fake stands in for all four collaborators, because FakeStatement derives from the four
    // interfaces; each argument converts to the base it needs. Their calls therefore end up in one
    // common list.
    RegexQueryRewriter rewriter(family, 0, settings, 0, &st, &st, &st, &st);
    out.rc = rewriter.ModifyQueryUsingRegex(out.request, out.text);
    // Both pointers are cleared before the return: the options pointer would refer to this
    // function's own object if the return made a copy or a move, and the result pointer would
    // outlive the default fake.
    out.request.options = nullptr;
    out.request.resultSet = nullptr;
    // The row limit is kept by the rewriter and not by the request, so it has to be read before
    // the rewriter goes out of scope. A value of 0 means that the statement itself has no limit.
    out.maxRows = rewriter.maxRows();
    return out;
}

// ---------------------------------------------------------------------------
// The table: (client SQL, client family, request kind) -> (logical SQL, result,
// request kind, option flags, row limit).

struct Case {
    // Becomes part of the test's name in Google Test, so it must be unique in the table and
    // consist of letters, digits and underscores only.
    const char* name;
    // The same SQL can end differently by client: top_tableau with 1 expects FETCH FIRST 10 ROWS
    // ONLY in the text, while top_odbc_tool with 0 expects the limit in maxRows alone. Limits
    // inside derived tables and IN sub-queries are written into the text for both.
    int family;
    int kind;
    const wchar_t* sql;
    const wchar_t* expected; // null: the SQL unchanged
    // A value of 0 goes with SQL that may be sent on, or that was answered already; -1 goes with
    // probes and refused statements. The runner compares literals only when this is not negative.
    int rc;
    // Differs from kind where the rules turn a request into another sort: select_1_as_col and
    // top_1_star go in as 0 and are expected to come out as 1, while select_1_from_table stays 0.
    int kindAfter;
    // Do not read this as "the SQL held a KSID". The case credit_limit_quoted has no KSID but an
    // AS alias and expects 1, whereas credit_limit_word has neither and expects 0. The join on
    // KSID, which is refused, expects 0 too.
    int ksidReplaced;
    // Is 1 for the probe cases only. A statement that fails, such as dropped_derived_table_fails,
    // has the same rc of -1 but expects 0 here, so this flag is what tells a probe from an error.
    int ignored;
    int reportsQuery;
    // In this table it is 1 exactly where rc is -1. That does not hold in general: a select-star
    // answered from the catalog has rc 0 and is still not sent, as a separate test shows.
    int skipSend;
    // The limit of the outermost block only. Numbers above 2147483647 are cut to that value, LIMIT
    // wins over TOP (TOP 5 with LIMIT 3 gives 3), and a LIMIT whose operand is a quoted name gives
    // 0 even beside a TOP 5.
    uint64_t maxRows;
    // Client literals the rules drop by design ("|"-joined), beside the
    // numbers TOP, LIMIT and GROUP BY ordinals consume.
    const char* dropped = "";
};

// Columns: name, family, kind in | SQL | logical SQL | rc, kind out, ksidReplaced, ignored,
// reportsQuery, skipSend, maxRows.
const Case kCases[] = {
    // Probes a client sends to learn what the server can do are not sent.
    {"probe_select_1", 0, 1, L"SELECT 1", nullptr, -1, 1, 0, 1, 0, 1, 0},
    {"probe_escape_as_col", 0, 1, L"SELECT {fn CURDATE()} AS \"COL\"", nullptr, -1, 1, 0, 1, 0, 1, 0},
    {"probe_subquery_alias", 0, 1, L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" AS \"SUBQUERY\"", nullptr, -1, 1, 0,
     1, 0, 1, 0},
    {"probe_temp_table", 0, 1, L"CREATE LOCAL TEMPORARY TABLE \"#Tableau_1\" (\"x\" INTEGER)", nullptr, -1, 1, 0, 1, 0,
     1, 0},
    {"probe_drop_table", 0, 1, L"DROP TABLE \"#Tableau_1\"", nullptr, -1, 1, 0, 1, 0, 1, 0},
    {"probe_in_derived_table", 0, 1, L"SELECT \"q\".\"a\" FROM (SELECT 1) \"q\"", nullptr, -1, 1, 0, 1, 0, 1, 0},
    // Schema requests.
    {"select_1_from_table", 0, 0, L"SELECT 1 FROM \"SA\".\"T\"", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"select_1_as_col", 0, 0, L"SELECT 1 AS \"COL\" FROM \"SA\".\"T\"", nullptr, 0, 1, 1, 0, 0, 0, 0},
    // The row-count probe SUM(1) becomes "*": its 1 goes by design.
    {"sum_1_as_col", 0, 0, L"SELECT SUM(1) AS \"COL\" FROM \"SA\".\"T\" \"T\"", L"SELECT * FROM \"SA\".\"T\" \"T\"", 0,
     1, 0, 0, 0, 0, 0, "1"},
    {"top_1_star", 0, 0, L"SELECT TOP 1 * FROM \"SA\".\"T\"", L"select  * FROM \"SA\".\"T\"", 0, 1, 0, 0, 0, 0, 1},
    {"jtest_name", 0, 0, L"SELECT * FROM \"SA\".\"T\" WHERE \"jtest\" = 1", nullptr, 0, 1, 0, 0, 0, 0, 0},
    // TOP and LIMIT.
    // A TOP inside an IN sub-query limits that list only, for every client.
    {"top_in_where_sub_query_tableau", 1, 0,
     L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN (SELECT TOP 5 \"p\".\"c\" AS \"c\" "
     L"FROM \"SA\".\"P\" \"p\")",
     L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN (select  \"p\".\"c\" AS \"c\" "
     L"FROM \"SA\".\"P\" \"p\" FETCH FIRST 5 ROWS ONLY )",
     0, 0, 1, 0, 0, 0, 0},
    {"top_in_where_sub_query_odbc_tool", 0, 0,
     L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN (SELECT TOP 5 \"p\".\"c\" AS \"c\" "
     L"FROM \"SA\".\"P\" \"p\")",
     L"SELECT \"o\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"o\" WHERE \"o\".\"c\" IN (select  \"p\".\"c\" AS \"c\" "
     L"FROM \"SA\".\"P\" \"p\" FETCH FIRST 5 ROWS ONLY )",
     0, 0, 1, 0, 0, 0, 0},
    {"top_tableau", 1, 0, L"SELECT TOP 10 \"T\".\"a\" FROM \"SA\".\"T\" \"T\"",
     L"select  \"T\".\"a\" FROM \"SA\".\"T\" \"T\" FETCH FIRST 10 ROWS ONLY", 0, 0, 0, 0, 0, 0, 10},
    {"top_odbc_tool", 0, 0, L"SELECT TOP 10 \"T\".\"a\" FROM \"SA\".\"T\" \"T\"",
     L"select  \"T\".\"a\" FROM \"SA\".\"T\" \"T\"", 0, 0, 0, 0, 0, 0, 10},
    {"top_lower_case", 0, 0, L"select top 7 \"T\".\"a\" FROM \"SA\".\"T\" \"T\"",
     L"select  \"T\".\"a\" FROM \"SA\".\"T\" \"T\"", 0, 0, 0, 0, 0, 0, 7},
    {"top_past_32_bits", 1, 0, L"SELECT TOP 99999999999 \"a\" FROM \"SA\".\"T\"",
     L"select  \"a\" FROM \"SA\".\"T\" FETCH FIRST 2147483647 ROWS ONLY", 0, 0, 0, 0, 0, 0, 2147483647},
    {"limit", 0, 0, L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" LIMIT 25",
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\"  ", 0, 0, 0, 0, 0, 0, 25},
    {"limit_past_32_bits", 0, 0, L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" LIMIT 4294967296",
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\"  ", 0, 0, 0, 0, 0, 0, 2147483647},
    {"limit_beats_top", 0, 0, L"SELECT TOP 5 \"T\".\"a\" FROM \"SA\".\"T\" \"T\" LIMIT 3",
     L"select  \"T\".\"a\" FROM \"SA\".\"T\" \"T\"  ", 0, 0, 0, 0, 0, 0, 3},
    {"limit_quoted_name", 0, 0, L"SELECT TOP 5 \"T\".\"a\" FROM \"SA\".\"T\" \"T\" LIMIT \"x\"",
     L"select  \"T\".\"a\" FROM \"SA\".\"T\" \"T\"  ", 0, 0, 0, 0, 0, 0, 0},
    // Keywords inside names, literals and longer words stay.
    {"credit_limit_quoted", 0, 0, L"SELECT \"T\".\"CREDIT_LIMIT\" AS \"CREDIT_LIMIT\" FROM \"SA\".\"T\" \"T\"", nullptr,
     0, 0, 1, 0, 0, 0, 0},
    {"credit_limit_word", 0, 0, L"SELECT CREDIT_LIMIT FROM \"SA\".\"T\"", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"top10_name", 0, 0, L"SELECT \"TOP10 Customers\".\"x\" FROM \"SA\".\"TOP10 Customers\"", nullptr, 0, 0, 0, 0, 0, 0,
     0},
    {"keywords_in_literal", 0, 0,
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" = 'SELECT TOP 5 LIMIT 3'", nullptr, 0, 0, 0, 0, 0,
     0, 0},
    {"current_date_in_literal", 0, 0,
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"n\" = ' CURRENT_DATE()'", nullptr, 0, 0, 0, 0, 0, 0, 0},
    {"having_in_name", 0, 0, L"SELECT \"T\".\"a\" AS \"x HAVING COUNT(1) > 0\" FROM \"SA\".\"T\" \"T\"", nullptr, 0, 0,
     1, 0, 0, 0, 0},
    // KSID joins, references and counts.
    {"ksid_join", 0, 0,
     L"SELECT \"A\".\"x\" FROM \"SA\".\"A\" \"A\" INNER JOIN \"SA\".\"B\" \"B\" ON ( \"A\".\"KSID\" = \"B\".\"KSID\" )",
     nullptr, -1, 0, 0, 0, 0, 1, 0}, // KSID numbers each table's own rows: refused
    {"ksid_select_item", 0, 0, L"SELECT \"A\".\"KSID\" AS \"K\", \"A\".\"x\" FROM \"SA\".\"A\" \"A\"",
     L"SELECT 1 AS \"K\", \"A\".\"x\" FROM \"SA\".\"A\" \"A\"", 0, 0, 1, 0, 0, 0, 0},
    {"ksid_count", 0, 0, L"SELECT COUNT(\"T\".\"KSID\") AS \"cnt\" FROM \"SA\".\"T\" \"T\"",
     L"SELECT COUNT(1) AS \"cnt\" FROM \"SA\".\"T\" \"T\"", 0, 0, 1, 0, 0, 0, 0},
    // HAVING COUNT probes (their numbers go with them).
    {"having_count_probe", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING COUNT(1) > 0",
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" ", 0, 0, 1, 0, 0, 0, 0, "1|0"},
    {"having_count_probe_in_parens", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING (COUNT(1) > 0)",
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" ", 0, 0, 1, 0, 0, 0, 0, "1|0"},
    {"having_count_other_number", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING COUNT(1) > 5",
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING COUNT(1) > 5", 0, 0, 1, 0, 0, 0,
     0},
    {"having_count_with_and", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING COUNT(1) > 0 AND "
     L"SUM(\"T\".\"x\") > 10",
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\" HAVING COUNT(1) > 0 AND "
     L"SUM(\"T\".\"x\") > 10",
     0, 0, 1, 0, 0, 0, 0},
    // Date and time functions, types.
    {"current_date", 0, 0, L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" = CURRENT_DATE( )",
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" = CURDATE()", 0, 0, 0, 0, 0, 0, 0},
    {"current_timestamp_and_time", 0, 0,
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" < current_timestamp() AND \"T\".\"t\" < "
     L"CURRENT_TIME()",
     L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" < NOW() AND \"T\".\"t\" < CURTIME()", 0, 0, 0, 0, 0,
     0, 0},
    {"longvarchar", 0, 0, L"SELECT CAST(\"T\".\"a\" AS SQL_LONGVARCHAR) AS \"a\" FROM \"SA\".\"T\" \"T\"",
     L"SELECT CAST(\"T\".\"a\" AS SQL_BIGINT) AS \"a\" FROM \"SA\".\"T\" \"T\"", 0, 0, 1, 0, 0, 0, 0},
    // GROUP BY: ordinals through the column pattern, expressions to aliases.
    {"group_by_ordinals", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\", \"T\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"T\" GROUP BY 1, 2",
     L"SELECT \"T\".\"a\" AS \"a\", \"T\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\", \"T\".\"b\"", 0,
     0, 1, 0, 0, 0, 0},
    {"group_by_ordinals_out_of_range", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\", \"T\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"T\" GROUP BY 0, 3",
     L"SELECT \"T\".\"a\" AS \"a\", \"T\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"T\" GROUP BY 0, 3", 0, 0, 1, 0, 0, 0, 0},
    {"group_by_expression", 0, 0,
     L"SELECT YEAR(\"T\".\"d\") AS \"Y\", SUM(\"T\".\"x\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY YEAR(\"T\".\"d\")",
     L"SELECT YEAR(\"T\".\"d\") AS \"Y\", SUM(\"T\".\"x\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY \"Y\"", 0, 0, 1, 0,
     0, 0, 0},
    {"group_by_with_case_parsed", 0, 0,
     L"SELECT case when \"T\".\"a\" = 1 then 'x' end AS \"c\" FROM \"SA\".\"T\" \"T\" GROUP BY 1",
     L"SELECT case when \"T\".\"a\" = 1 then 'x' end AS \"c\" FROM \"SA\".\"T\" \"T\" GROUP BY \"c\"", 0, 0, 1, 0, 0, 0,
     0},
    // Derived tables.
    // A derived table with a row limit keeps its ORDER BY, followed by its own
    // FETCH FIRST, for every client; the statement's rows are not limited by
    // it.
    {"nested_top_order_by", 0, 0,
     L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT TOP 5 \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY "
     L"\"T\".\"a\") \"t\"",
     L"SELECT \"t\".\"a\" AS \"a\" FROM (select  \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY \"T\".\"a\" "
     L"FETCH FIRST 5 ROWS ONLY) \"t\"",
     0, 0, 1, 0, 0, 0, 0},
    {"nested_top_order_by_tableau", 1, 0,
     L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT TOP 5 \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY "
     L"\"T\".\"a\") \"t\"",
     L"SELECT \"t\".\"a\" AS \"a\" FROM (select  \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY \"T\".\"a\" "
     L"FETCH FIRST 5 ROWS ONLY) \"t\"",
     0, 0, 1, 0, 0, 0, 0},
    {"nested_limit_order_by", 4, 0,
     L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY "
     L"\"T\".\"a\" DESC LIMIT 7) \"t\" ORDER BY \"t\".\"a\"",
     L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY \"T\".\"a\" "
     L"DESC   FETCH FIRST 7 ROWS ONLY) \"t\" ORDER BY \"t\".\"a\"",
     0, 0, 1, 0, 0, 0, 0},
    {"nested_fetch_first_stays", 0, 0,
     L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" ORDER BY "
     L"\"T\".\"a\" FETCH FIRST 3 ROWS ONLY) \"t\"",
     nullptr, 0, 0, 1, 0, 0, 0, 0},
    // Tableau's top-N filter: the derived table keeps its order and its
    // FETCH FIRST; the joined result is not cut to its size.
    {"top_n_filter_join_tableau", 1, 0,
     L"SELECT \"O\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"O\" INNER JOIN (SELECT TOP 5 \"O\".\"c\" AS \"c\" FROM "
     L"\"SA\".\"O\" \"O\" ORDER BY 1 DESC) \"t0\" ON (\"O\".\"c\" = \"t0\".\"c\")",
     L"SELECT \"O\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"O\" INNER JOIN (select  \"O\".\"c\" AS \"c\" FROM "
     L"\"SA\".\"O\" \"O\" ORDER BY 1 DESC FETCH FIRST 5 ROWS ONLY) \"t0\" ON (\"O\".\"c\" = \"t0\".\"c\")",
     0, 0, 1, 0, 0, 0, 0},
    {"top_n_filter_join_odbc_tool", 0, 0,
     L"SELECT \"O\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"O\" INNER JOIN (SELECT TOP 5 \"O\".\"c\" AS \"c\" FROM "
     L"\"SA\".\"O\" \"O\" ORDER BY 1 DESC) \"t0\" ON (\"O\".\"c\" = \"t0\".\"c\")",
     L"SELECT \"O\".\"r\" AS \"r\" FROM \"SA\".\"O\" \"O\" INNER JOIN (select  \"O\".\"c\" AS \"c\" FROM "
     L"\"SA\".\"O\" \"O\" ORDER BY 1 DESC FETCH FIRST 5 ROWS ONLY) \"t0\" ON (\"O\".\"c\" = \"t0\".\"c\")",
     0, 0, 1, 0, 0, 0, 0},
    {"top_outside_and_inside_tableau", 1, 0,
     L"SELECT TOP 20 \"t\".\"a\" AS \"a\" FROM (SELECT TOP 5 \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\") \"t\"",
     L"select  \"t\".\"a\" AS \"a\" FROM (select  \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" FETCH FIRST 5 ROWS "
     L"ONLY) \"t\" FETCH FIRST 20 ROWS ONLY",
     0, 0, 1, 0, 0, 0, 20},
    {"group_by_ordinals_beside_a_sub_query_in_where", 0, 0,
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"k\" IN (SELECT \"U\".\"k\" FROM \"SA\".\"U\" "
     L"\"U\" GROUP BY 1) GROUP BY 1",
     L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"k\" IN (SELECT \"U\".\"k\" FROM \"SA\".\"U\" "
     L"\"U\" GROUP BY \"U\".\"k\") GROUP BY \"T\".\"a\"",
     0, 0, 1, 0, 0, 0, 0},
    // UNION branches: each GROUP BY stays with its own branch.
    {"union_branches_group_by_ordinals", 0, 0,
     L"SELECT \"A\".\"x\" AS \"x\", SUM(\"A\".\"s\") AS \"s\" FROM \"SA\".\"A\" \"A\" GROUP BY 1 UNION ALL SELECT "
     L"\"B\".\"y\" AS \"y\", SUM(\"B\".\"s\") AS \"s\" FROM \"SA\".\"B\" \"B\" GROUP BY 1",
     L"SELECT \"A\".\"x\" AS \"x\", SUM(\"A\".\"s\") AS \"s\" FROM \"SA\".\"A\" \"A\" GROUP BY \"A\".\"x\" UNION ALL "
     L"SELECT "
     L"\"B\".\"y\" AS \"y\", SUM(\"B\".\"s\") AS \"s\" FROM \"SA\".\"B\" \"B\" GROUP BY \"B\".\"y\"",
     0, 0, 1, 0, 0, 0, 0},
    {"union_branches_group_by_expressions", 0, 0,
     L"SELECT {fn YEAR(\"A\".\"d\")} AS \"y\" FROM \"SA\".\"A\" \"A\" GROUP BY {fn YEAR(\"A\".\"d\")} UNION ALL "
     L"SELECT {fn MONTH(\"B\".\"d\")} AS \"y\" FROM \"SA\".\"B\" \"B\" WHERE \"B\".\"k\" > 1 GROUP BY {fn "
     L"MONTH(\"B\".\"d\")}",
     // Each branch groups by its own item's alias (the second was left as
     // written when the rule saw the first clause of the text only).
     L"SELECT {fn YEAR(\"A\".\"d\")} AS \"y\" FROM \"SA\".\"A\" \"A\" GROUP BY \"y\" UNION ALL "
     L"SELECT {fn MONTH(\"B\".\"d\")} AS \"y\" FROM \"SA\".\"B\" \"B\" WHERE \"B\".\"k\" > 1 GROUP BY \"y\"",
     0, 0, 1, 0, 0, 0, 0},
    {"from_without_blank", 0, 0,
     L"SELECT \"q\".\"a\" FROM(SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" = CURRENT_DATE()) \"q\"",
     L"SELECT \"q\".\"a\" FROM(SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" = CURDATE()) \"q\"", 0, 0,
     0, 0, 0, 0, 0},
    {"parenthesis_in_literal", 0, 0,
     L"SELECT \"q\".\"a\" FROM (SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" = ')' AND \"T\".\"d\" = "
     L"CURRENT_DATE()) \"q\"",
     L"SELECT \"q\".\"a\" FROM (SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" = ')' AND \"T\".\"d\" = "
     L"CURDATE()) \"q\"",
     0, 0, 0, 0, 0, 0, 0},
    // The LIMIT of a derived table limits that table's rows, not the
    // statement's.
    {"two_derived_tables", 0, 0,
     L"SELECT \"a\".\"x\" FROM (SELECT \"T\".\"x\" AS \"x\" FROM \"SA\".\"T\" \"T\") \"a\" INNER JOIN (SELECT "
     L"\"U\".\"x\" AS \"x\" FROM \"SA\".\"U\" \"U\" LIMIT 4) \"b\" ON (\"a\".\"x\" = \"b\".\"x\")",
     L"SELECT \"a\".\"x\" FROM (SELECT \"T\".\"x\" AS \"x\" FROM \"SA\".\"T\" \"T\") \"a\" INNER JOIN (SELECT "
     L"\"U\".\"x\" AS \"x\" FROM \"SA\".\"U\" \"U\"   FETCH FIRST 4 ROWS ONLY) \"b\" ON (\"a\".\"x\" = \"b\".\"x\")",
     0, 0, 1, 0, 0, 0, 0},
    {"dropped_derived_table_fails", 0, 0,
     L"SELECT \"a\".\"x\" FROM (SELECT 1) \"a\" INNER JOIN (SELECT \"U\".\"x\" AS \"x\" FROM \"SA\".\"U\" \"U\") \"b\" "
     L"ON (\"a\".\"x\" = \"b\".\"x\")",
     nullptr, -1, 0, 1, 0, 0, 1, 0},
    // CROSS JOIN with a derived table.
    {"cross_join_derived", 0, 0,
     L"SELECT \"A\".\"x\" AS \"x\" FROM \"SA\".\"A\" \"A\" CROSS JOIN (SELECT COUNT(1) AS \"n\" FROM \"SA\".\"B\" "
     L"\"B\") \"s\"",
     L"SELECT \"A\".\"x\" AS \"x\" FROM \"SA\".\"A\" \"A\" INNER JOIN (SELECT COUNT(1) AS \"n\" FROM \"SA\".\"B\" "
     L"\"B\") \"s\" ON (1=1)",
     0, 0, 1, 0, 0, 0, 0},
    {"cross_join_plain_and_derived", 0, 0,
     L"SELECT \"A\".\"x\" AS \"x\" FROM \"SA\".\"A\" \"A\" CROSS JOIN \"SA\".\"C\" \"C\" CROSS JOIN (SELECT COUNT(1) "
     L"AS \"n\" FROM \"SA\".\"B\" \"B\") \"s\" WHERE \"A\".\"y\" = 1",
     L"SELECT \"A\".\"x\" AS \"x\" FROM \"SA\".\"A\" \"A\" INNER JOIN \"SA\".\"C\" \"C\" ON (1=1) INNER JOIN (SELECT "
     L"COUNT(1) AS \"n\" FROM \"SA\".\"B\" \"B\") \"s\" ON (1=1) WHERE \"A\".\"y\" = 1",
     0, 0, 1, 0, 0, 0, 0},
    // Reports.
    {"report_query", 0, 0, L"SELECT \"x\" FROM \"/shared/Sales/Revenue\"",
     L"SELECT \"x\" AS \"x\" FROM (SELECT s_1 AS \"x\", s_2 AS \"y\" FROM (SELECT 0 s_0, \"A\".\"x\" s_1, \"A\".\"y\" "
     L"s_2 FROM "
     L"\"SA\") \"ks_report\") \"Revenue\"",
     0, 0, 0, 0, 1, 0, 0},
};

// The fixture holds no state: each run builds its own FakeStatement, so cases cannot influence one
// another and may run in whatever order.
class PipelineTable : public testing::TestWithParam<Case>
{
};

TEST_P(PipelineTable, RewritesClientSql)
{
    const Case& c = GetParam();
    FakeStatement statement;
    // Given in case the pipeline asks for parsed items. It matches the one alias of the case
    // group_by_with_case_parsed, whose GROUP BY 1 has to become GROUP BY "c".
    statement.parsedItems = {L"\"c\""};
    // The cases show each star as sent when the catalog cannot write it out.
    statement.knowsColumns = std::wstring(c.sql).find(L'*') == std::wstring::npos;
    const PipelineRun out = rewrite(c.sql, c.family, c.kind, &statement);
    // A null expected text stands for the client's SQL itself, so a refused statement is also
    // checked to come back unaltered. The comparison is made in UTF-8 so that a failure prints
    // readable text instead of wide characters.
    EXPECT_EQ(wideToUtf8(out.text), wideToUtf8(c.expected ? c.expected : c.sql));
    EXPECT_EQ(out.rc, c.rc);
    EXPECT_EQ(out.request.kind, c.kindAfter);
    EXPECT_EQ(out.options.ksidReplaced, c.ksidReplaced);
    EXPECT_EQ(out.options.ignored, c.ignored);
    EXPECT_EQ(out.options.reportsQuery, c.reportsQuery);
    EXPECT_EQ(out.options.skipSend, c.skipSend);
    EXPECT_EQ(out.maxRows, c.maxRows);
    if (c.rc >= 0) { // what is sent keeps the client's literals
        // The list of literals lost on the way must equal the case's dropped text exactly. For
        // having_count_probe the clause HAVING COUNT(1) > 0 goes away, so "1|0" is expected; for a
        // case with LIMIT 25 nothing is listed, since such row counts are allowed to vanish from
        // the text.
        EXPECT_EQ(sqlliterals::missingLiterals(c.sql, out.text), c.dropped);
    }
}

// The name function replaces Google Test's running numbers, so a failing case is reported by its
// own name and can be picked with a test filter without counting rows.
INSTANTIATE_TEST_SUITE_P(ClientQueries, PipelineTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The pipeline around the rules: catalog, select-star answer, reports.

TEST(Pipeline, UnknownSubjectAreaSendsNothing)
{
    // Made before the rewrite on purpose: the same message left in the log by an earlier test
    // would otherwise satisfy the check at the end.
    LogWatch log;
    FakeStatement st;
    // The name "Nowhere" makes the fake's catalog leave tablesLoaded false. The pipeline must stop
    // right there, so the subject-area rewrite is not reached and the user gets the message from
    // the log.
    const PipelineRun out = rewrite(L"SELECT \"T\".\"a\" FROM \"Nowhere\".\"T\" \"T\"", 0, 1, &st);
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.options.skipSend, 1);
    EXPECT_FALSE(st.called("ModifySubjectAreaQuery"));
    EXPECT_TRUE(
        log.has("ModifyQueryUsingRegex -> GetTableMetaData [The Subject Area does not exist. \nPlease enter a valid "
                "Subject Area / verify the user has permission to access the Subject Area.]"));
}

TEST(Pipeline, SelectStarAnsweredFromCatalog)
{
    FakeStatement answered;
    answered.selectStarAnswer = true;
    PipelineRun out = rewrite(L"SELECT * FROM \"SA\".\"T\"", 0, 1, &answered);
    // An answer from the catalog counts as success, so rc is 0, yet there is nothing left to send
    // and skipSend is 1. A caller that looks at rc alone would send the query needlessly.
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.options.skipSend, 1);
    EXPECT_FALSE(answered.called("ModifySubjectAreaQuery"));

    // SuppressSelectStar 0: the catalog is not asked and the query is sent.
    FakeStatement sent;
    // The fake would still answer from the catalog if asked. Keeping this true proves that the
    // setting alone decides, because the call must be missing from the list altogether.
    sent.selectStarAnswer = true;
    RewriteSettings settings;
    settings.SuppressSelectStar = 0;
    out = rewrite(L"SELECT * FROM \"SA\".\"T\"", 0, 1, &sent, settings);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.options.skipSend, 0);
    EXPECT_FALSE(sent.called("handleSelectStar"));
    EXPECT_TRUE(sent.called("ModifySubjectAreaQuery"));
}

TEST(Pipeline, ReportQueriesGoToTheReportRewrites)
{
    // Both settings are switched on to meet the report path. ShowFolderInTableName normally strips
    // folders from quoted names, which would damage "/shared/Sales/Revenue", and UseWSDLv5 is what
    // the test expects to arrive as is10g being true.
    RewriteSettings settings;
    settings.ShowFolderInTableName = 1;
    settings.UseWSDLv5 = 1;

    FakeStatement filter;
    // Makes the fake call this a filter query and also gives the report a single column, x. The
    // statement below selects just that column, so it still counts as the report's own query and
    // reaches the filter rewrite.
    filter.filterQuery = true;
    filter.reportPrefix = L"SET VARIABLE LOCALE='en'; ";
    // Only the report's own query with fewer columns reaches them (the one
    // column of a report of one column, plain columns of a plain report).
    PipelineRun out =
        rewrite(L"SELECT \"R\".\"x\" FROM \"/shared/Sales/Revenue\".\"Revenue\" \"R\"", 0, 1, &filter, settings);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.options.reportsQuery, 1);
    EXPECT_TRUE(filter.called("ModifyReportsQueryforfilterquery"));
    EXPECT_TRUE(filter.tenG);
    EXPECT_FALSE(filter.called("ModifySubjectAreaQuery"));
    // The report path keeps its folders; the prefix goes in front; the
    // column keeps its name.
    EXPECT_EQ(out.text, L"SET VARIABLE LOCALE='en'; SELECT \"R\".\"x\" AS \"x\" FROM "
                        L"\"/shared/Sales/Revenue\".\"Revenue\" \"R\"");

    // This fake has the two-column report and is no filter query, so selecting x and y must lead
    // to the ordinary report rewrite. Both names are checked, since exactly one of the two
    // rewrites may run.
    FakeStatement plain;
    out = rewrite(L"SELECT \"R\".\"x\", \"R\".\"y\" FROM \"/shared/Sales/Revenue\".\"Revenue\" \"R\"", 0, 1, &plain,
                  settings);
    EXPECT_TRUE(plain.called("ModifyReportsQuery"));
    EXPECT_FALSE(plain.called("ModifyReportsQueryforfilterquery"));

    // Anything else is the report as a derived table, sent without them.
    FakeStatement derived;
    // The WHERE on y makes this more than a choice of the report's columns, so neither report
    // rewrite may be called. The report's SQL becomes an inner block and the client's condition
    // stays outside it.
    out = rewrite(L"SELECT \"R\".\"x\" FROM \"/shared/Sales/Revenue\".\"Revenue\" \"R\" WHERE \"R\".\"y\" > 1", 0, 1,
                  &derived, settings);
    EXPECT_EQ(out.rc, 0);
    EXPECT_FALSE(derived.called("ModifyReportsQuery"));
    EXPECT_FALSE(derived.called("ModifyReportsQueryforfilterquery"));
    // The inner block carries an always-false condition in this run of kind 1; the table's case
    // report_query, of kind 0, expects none. Only the end of the text is looked for, and the whole
    // of it is printed when the search fails.
    EXPECT_NE(out.text.find(L"\"ks_report\" WHERE (1=2)) \"R\" WHERE \"R\".\"y\" > 1"), std::wstring::npos)
        << wideToUtf8(out.text);
}

// SELECT TOP 1 * of a table alone - or of a tool's own query as a derived
// table (Tableau's Custom SQL) - is answered from the schema: the request is
// marked so that the client is told no row was read. A filter, order or join
// of the outer block asks for the first row, which is read, and the request
// is not marked; so is any other row count.
struct TopOneStarCase {
    // Free text with blanks is fine here, unlike in the big table, because it goes only to
    // SCOPED_TRACE and never into a test name.
    const char* name;
    const wchar_t* sql;
    // The requests go in as kind 2. A 1 here means that the statement was turned into a schema
    // request, and a 2 means that it stays one whose rows are read.
    int kindAfter;
    int marked;
};

// The pairs differ in one detail each. A filter and an order inside the derived table leave the
// statement a schema request, whereas the same words in the outer block ask for a real first row.
// TOP 10 shows that only a count of 1 is treated this way.
const TopOneStarCase kTopOneStarCases[] = {
    {"a table", L"SELECT TOP 1 * FROM \"SA\".\"T\"", 1, 1},
    {"a table by its alias", L"SELECT TOP 1 * FROM \"SA\".\"T\" \"T\"", 1, 1},
    {"Tableau's Custom SQL",
     L"SELECT TOP 1 * FROM (SELECT \"T\".\"a\" AS \"a\", \"T\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"T\") "
     L"\"Custom SQL Query\"",
     1, 1},
    {"Tableau's Custom SQL with its own filter and order",
     L"SELECT TOP 1 * FROM (SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" > 1 ORDER BY 1) "
     L"\"Custom SQL Query\"",
     1, 1},
    {"a filter", L"SELECT TOP 1 * FROM \"SA\".\"T\" WHERE \"x\" > 1", 2, 0},
    {"a filter on Tableau's Custom SQL",
     L"SELECT TOP 1 * FROM (SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\") \"Custom SQL Query\" WHERE "
     L"\"Custom SQL Query\".\"a\" > 1",
     2, 0},
    {"an order", L"SELECT TOP 1 * FROM \"SA\".\"T\" ORDER BY \"x\" DESC", 2, 0},
    {"ten rows", L"SELECT TOP 10 * FROM \"SA\".\"T\"", 2, 0},
};

TEST(Pipeline, TopOneStarAnsweredFromTheSchemaIsMarkedForTheWarning)
{
    for (const TopOneStarCase& c : kTopOneStarCases) {
        SCOPED_TRACE(c.name);
        // The default fake declines to answer the star itself, so the outcome depends on the rules
        // alone. Kind 2 is needed to see the change, because a request that already came in as 1
        // would look the same either way.
        const PipelineRun out = rewrite(c.sql, 0, 2);
        EXPECT_EQ(out.request.kind, c.kindAfter) << wideToUtf8(out.text);
        EXPECT_EQ(out.options.topOneStarSchemaOnly, c.marked) << wideToUtf8(out.text);
    }
}

TEST(Pipeline, FolderPrefixesGoWhenTheCatalogShowsThem)
{
    RewriteSettings settings;
    settings.ShowFolderInTableName = 1;
    const PipelineRun out =
        rewrite(L"SELECT \"Folder/Orders\".\"x\" FROM \"SA\".\"Folder/Orders\" WHERE \"Folder/Orders\".\"y\" = 1", 0, 1,
                nullptr, settings);
    // Each quoted name loses its part up to the slash, so "Folder/Orders" becomes "Orders" in the
    // select list, the FROM and the WHERE alike. Changing only some of them would leave column
    // references without their table.
    EXPECT_EQ(out.text, L"SELECT \"Orders\".\"x\" FROM \"SA\".\"Orders\" WHERE \"Orders\".\"y\" = 1");
}

TEST(Pipeline, MetadataConditionOnlyAfterASuccessfulRewrite)
{
    // Puts one column and one row into the result as leftovers of an earlier query. Without them,
    // an emptied result could not be told from one that was never touched.
    auto withOldResult = [](FakeStatement& st) {
        st.result.columns().emplace_back();
        st.result.rows().emplace_back();
    };
    FakeStatement ok;
    withOldResult(ok);
    rewrite(L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\"", 0, 1, &ok);
    EXPECT_TRUE(ok.called("applyMetadataOnlyCondition"));
    // A successful rewrite leaves the old result alone, so the single column put there is still
    // counted.
    EXPECT_EQ(ok.result.columns().size(), 1u);

    LogWatch log;
    FakeStatement failed;
    withOldResult(failed);
    // The first derived table, (SELECT 1), is a probe and is dropped by the rules, while the
    // second is a real one. The outer text then has no piece 0 to put back, and this makes the
    // whole rewrite fail.
    const std::wstring sql = L"SELECT \"a\".\"x\" FROM (SELECT 1) \"a\" INNER JOIN (SELECT \"U\".\"x\" AS \"x\" FROM "
                             L"\"SA\".\"U\" \"U\") \"b\" ON (1=1)";
    const PipelineRun out = rewrite(sql, 0, 1, &failed);
    EXPECT_EQ(out.rc, -1);
    // On failure the caller gets the client's SQL back in full, not a half-assembled text with
    // pieces missing.
    EXPECT_EQ(out.text, sql);
    EXPECT_FALSE(failed.called("applyMetadataOnlyCondition"));
    EXPECT_TRUE(failed.result.columns().empty());
    EXPECT_TRUE(failed.result.rows().empty());
    // The failure comes before the catalog is asked, so a broken statement costs no metadata
    // lookup.
    EXPECT_FALSE(failed.called("GetTableMetaData"));
    // Sub-queries are counted from 0, so number 0 is the first derived table in the text. The two
    // messages come from different steps: the first names the cause, the second records the failed
    // query.
    EXPECT_TRUE(log.has("ProcessQueryForComplexSubQueries : Exception : [sub-query 0 is missing]"));
    EXPECT_TRUE(log.has("Modified query failed: "));
}

TEST(Pipeline, ProbeSkipsEverythingAfterTheRules)
{
    FakeStatement st;
    st.result.columns().emplace_back();
    const PipelineRun out = rewrite(L"SELECT 1", 0, 1, &st);
    // A probe returns -1 just like a failed rewrite, but the old result keeps its column and
    // ignored is set. Code that treats the two alike would wipe a result the client still uses.
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(out.options.ignored, 1);
    EXPECT_EQ(st.result.columns().size(), 1u);
    EXPECT_FALSE(st.called("GetTableMetaData"));
}

// ---------------------------------------------------------------------------
// The sub-query splitter.

TEST(Splitter, RefusesTextHoldingItsOwnMarks)
{
    // U+FDD0 and U+FDD1 are Unicode noncharacters, which do not occur in ordinary text, and around
    // a number they look like the splitter's mark for a cut-out piece. A client literal holding
    // the same sequence could not be told from a real mark when pieces are put back, so the
    // statement is refused even though the marks stand inside quotes.
    const PipelineRun out = rewrite(std::wstring(L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" = '") +
                                    wchar_t(0xFDD0) + L"0" + wchar_t(0xFDD1) + L"'");
    EXPECT_EQ(out.rc, -1);
}

TEST(Splitter, DeepNestingFailsInsteadOfExhaustingTheStack)
{
    // Wraps one simple block in the given number of derived tables. CURRENT_DATE() sits in the
    // innermost block, so its replacement proves that the rules reached the bottom.
    auto nested = [](int levels) {
        std::wstring sql = L"SELECT \"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" = CURRENT_DATE()";
        for (int i = 0; i < levels; ++i)
            sql = L"SELECT \"q\".\"a\" AS \"a\" FROM (" + sql + L") \"q\"";
        return sql;
    };
    PipelineRun out = rewrite(nested(50));
    EXPECT_EQ(out.rc, 0);
    EXPECT_NE(out.text.find(L"= CURDATE())"), std::wstring::npos);
    // "CURRENT_DATE()" has 14 characters and "CURDATE()" has 9, hence the 5. Comparing sizes
    // checks cheaply that taking 50 levels apart and putting them together again neither lost nor
    // added a blank or parenthesis elsewhere.
    EXPECT_EQ(out.text.size(), nested(50).size() - 5); // "CURRENT_DATE()" -> "CURDATE()"

    // The depth is taken from the constant, so the test stays beyond the limit when the limit is
    // changed. The statement has to end with an ordinary error code, as a stack overflow could not
    // be caught.
    out = rewrite(nested(RegexQueryRewriter::kMaxNesting + 10));
    EXPECT_EQ(out.rc, -1);
}

TEST(Splitter, TopSubQueryKeepsItsOrderingWithItsLimit)
{
    // Three levels with an ORDER BY each. Only the middle one has a TOP, so only there FETCH FIRST
    // 3 ROWS ONLY appears, placed after that block's ORDER BY and before its closing parenthesis.
    // The two blanks after select are what remains around the removed TOP 3.
    const PipelineRun out =
        rewrite(L"SELECT \"t\".\"a\" AS \"a\" FROM (SELECT TOP 3 \"i\".\"a\" AS \"a\" FROM (SELECT "
                L"\"T\".\"a\" AS \"a\" FROM \"SA\".\"T\" \"T\" "
                L"ORDER BY \"T\".\"a\") \"i\" ORDER BY \"i\".\"a\" DESC) \"t\" ORDER BY \"t\".\"a\"");
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.text,
              L"SELECT \"t\".\"a\" AS \"a\" FROM (select  \"i\".\"a\" AS \"a\" FROM (SELECT \"T\".\"a\" AS "
              L"\"a\" FROM \"SA\".\"T\" \"T\" "
              L"ORDER BY \"T\".\"a\") \"i\" ORDER BY \"i\".\"a\" DESC FETCH FIRST 3 ROWS ONLY) \"t\" ORDER BY "
              L"\"t\".\"a\"");
    // The TOP belongs to a derived table, so the statement as a whole has no limit. A 3 here would
    // cut off rows that the outer block is entitled to return.
    EXPECT_EQ(out.maxRows, 0u);
}

TEST(Splitter, PiecesGoBackLiterally)
{
    // The literal is made of sequences that regex replacement formats give a meaning to: $& is the
    // whole match, $1 and \1 are groups, and $$ is a dollar sign. If a piece were put back as a
    // replacement format instead of as plain text, the client's value would be changed silently.
    const std::wstring sql = L"SELECT \"q\".\"a\" FROM (SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"b\" = "
                             L"'$& $1 \\1 $$') \"q\"";
    const PipelineRun out = rewrite(sql);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.text, sql);
}

TEST(Splitter, MalformedSqlEndsCleanly)
{
    // The pipeline brings its own catalog through the fake, but ModifyGroupBy is also called on
    // its own below, and there the columns come from this object.
    const RuleTables tables;
    // Broken text goes on as written, apart from the edits whose words are
    // whole: the server's parser is the one to reject it.
    struct MalformedCase {
        const wchar_t* sql;
        // This can differ from the two columns that follow, which show a single rule. For GROUP BY
        // 1 the pipeline writes "y", while ModifyGroupBy alone changes nothing: ordinals are
        // handled by UpdateGroupByInfo, and ModifyGroupBy replaces written-out expressions.
        const wchar_t* rewritten; // the pipeline's text (rc 0); null: unchanged
        const wchar_t* crossJoin; // ModifyCrossJoin alone; null: unchanged
        const wchar_t* groupBy;   // ModifyGroupBy alone; null: unchanged
    };
    // The texts end in the middle of a literal, a name, a parenthesis or a clause, where a scanner
    // could run past the end. The first is the empty string, which must come back empty with rc 0.
    const MalformedCase cases[] = {
        {L"", nullptr, nullptr, nullptr},
        {L"'", nullptr, nullptr, nullptr},
        {L"\"", nullptr, nullptr, nullptr},
        {L"SELECT \"a\" FROM (SELECT", nullptr, nullptr, nullptr},
        {L"SELECT \"a\" FROM (SELECT \"b\" FROM \"SA\".\"T\" WHERE \"c\" = ')", nullptr, nullptr, nullptr},
        {L"SELECT \"a FROM (SELECT 1", nullptr, nullptr, nullptr},
        {L"SELECT \"a\" FROM (SELECT \"b\" FROM \"SA\".\"T\")) ) \"q\" JOIN ( SELECT", nullptr, nullptr, nullptr},
        // A GROUP BY without entries has no ordinal to replace.
        {L"SELECT \"a\" FROM \"SA\".\"T\" GROUP BY ", nullptr, nullptr, nullptr},
        {L"SELECT YEAR( AS \"y\" FROM \"SA\".\"T\" GROUP BY YEAR(", nullptr, nullptr, nullptr},
        // The ordinal names the only select item, unclosed escape or not.
        {L"SELECT {fn YEAR(\"d\") AS \"y\" FROM \"SA\".\"T\" GROUP BY 1",
         L"SELECT {fn YEAR(\"d\") AS \"y\" FROM \"SA\".\"T\" GROUP BY \"y\"", nullptr, nullptr},
        {L"SELECT TOP", nullptr, nullptr, nullptr},
        // The join word changes; a derived table that never closes gets no
        // join condition.
        {L"SELECT 1 FROM \"SA\".\"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\"",
         L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\"",
         L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\"", nullptr},
        {L"SELECT 1 FROM \"SA\".\"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\") \"s",
         L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") \"s",
         L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") \"s", nullptr},
        {L"SELECT 1 FROM \"SA\".\"A\" CROSS JOIN", L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN ",
         L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN ", nullptr},
        // The execute request's key column is a constant, alias or not.
        {L"SELECT \"T\".\"KSID\" AS FROM \"SA\".\"T\" \"T\" LIMIT", L"SELECT 1 AS FROM \"SA\".\"T\" \"T\" LIMIT",
         nullptr, nullptr},
    };
    for (const MalformedCase& c : cases) {
        const std::string name = wideToUtf8(c.sql);
        const PipelineRun out = rewrite(c.sql);
        // Broken SQL is no failure of the pipeline: rc stays 0 and the text is passed on.
        // Returning -1 would keep the statement from the server and with it the server's own error
        // message.
        EXPECT_EQ(out.rc, 0) << name;
        EXPECT_EQ(wideToUtf8(out.text), wideToUtf8(c.rewritten ? c.rewritten : c.sql)) << name;
        // Each rule starts again from the client's text and not from the result of the rule
        // before, so the three expected columns are independent of each other.
        std::wstring text = c.sql;
        RegexQueryRewriter::ModifyCrossJoin(text);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.crossJoin ? c.crossJoin : c.sql)) << name;
        text = c.sql;
        RegexQueryRewriter::ModifyGroupBy(text);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.groupBy ? c.groupBy : c.sql)) << name;
    }
}

// ---------------------------------------------------------------------------
// GROUP BY rewriting.

struct TextCase {
    // Used only in failure messages, so these names are free of Google Test's naming rules and
    // need not be unique.
    const char* name;
    const wchar_t* in;
    const wchar_t* out; // null: unchanged
};

// Each case's text through the rule, compared with its expected form.
template <size_t N> void expectTextRule(const TextCase (&cases)[N], void (*apply)(std::wstring&))
{
    for (const TextCase& c : cases) {
        // The rules change their argument in place, so a copy is taken and the original stays
        // available for both comparisons.
        std::wstring text = c.in;
        apply(text);
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(c.out ? c.out : c.in)) << c.name;
        // No loss of literals is allowed here, whereas the pipeline table has a field for intended
        // ones. A case whose rule drops a value by design would fail at this line and belongs in
        // that other table.
        EXPECT_EQ(sqlliterals::missingLiterals(c.in, text), "") << c.name;
    }
}

// The basic step is that a GROUP BY entry equal to a computed select item is replaced by the
// item's alias: YEAR("T"."d") AS "Y" makes GROUP BY YEAR("T"."d") into GROUP BY "Y". The other
// cases mark its borders: plain columns stay, items without an alias stay, a repeated entry is
// replaced the first time only, and a clause is matched with the select list of its own block.
const TextCase kGroupByCases[] = {
    {"call_to_alias",
     L"SELECT YEAR(\"T\".\"d\") AS \"Y\", SUM(\"T\".\"x\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY YEAR(\"T\".\"d\") "
     L"ORDER BY 1",
     L"SELECT YEAR(\"T\".\"d\") AS \"Y\", SUM(\"T\".\"x\") AS \"S\" FROM \"SA\".\"T\" \"T\" GROUP BY \"Y\" ORDER BY 1"},
    {"escape_to_alias",
     L"SELECT {fn YEAR(\"T\".\"d\")} AS \"Y\" FROM \"SA\".\"T\" \"T\" GROUP BY {fn YEAR(\"T\".\"d\")}",
     L"SELECT {fn YEAR(\"T\".\"d\")} AS \"Y\" FROM \"SA\".\"T\" \"T\" GROUP BY \"Y\""},
    {"alias_with_blank",
     L"SELECT YEAR(\"T\".\"d\") AS \"Order Year\" FROM \"SA\".\"T\" \"T\" GROUP BY YEAR(\"T\".\"d\")",
     L"SELECT YEAR(\"T\".\"d\") AS \"Order Year\" FROM \"SA\".\"T\" \"T\" GROUP BY \"Order Year\""},
    {"alias_taken_literally",
     L"SELECT YEAR(\"T\".\"d\") AS \"$1 $& \\\\ y\" FROM \"SA\".\"T\" \"T\" GROUP BY YEAR(\"T\".\"d\")",
     L"SELECT YEAR(\"T\".\"d\") AS \"$1 $& \\\\ y\" FROM \"SA\".\"T\" \"T\" GROUP BY \"$1 $& \\\\ y\""},
    {"first_occurrence_only", L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP BY YEAR(\"d\"), YEAR(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP BY \"Y\", YEAR(\"d\")"},
    {"plain_columns_stay", L"SELECT \"T\".\"a\" AS \"A\" FROM \"SA\".\"T\" \"T\" GROUP BY \"T\".\"a\"", nullptr},
    {"after_a_dot_stays", L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP BY \"T\".YEAR(\"d\")", nullptr},
    {"without_alias_stays",
     L"SELECT YEAR(\"T\".\"d\"), SUM(\"T\".\"x\" + \"T\".\"y\") FROM \"SA\".\"T\" \"T\" GROUP BY YEAR(\"T\".\"d\")",
     nullptr},
    {"stops_at_the_next_union_branch",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP BY \"k\" UNION SELECT YEAR(\"d\") AS \"Y\" FROM "
     L"\"SA\".\"U\"",
     nullptr},
    {"sub_query_in_where_keeps_its_clause",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" WHERE \"k\" IN (SELECT \"k\" FROM \"SA\".\"U\" GROUP BY "
     L"YEAR(\"d\")) GROUP BY YEAR(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" WHERE \"k\" IN (SELECT \"k\" FROM \"SA\".\"U\" GROUP BY "
     L"YEAR(\"d\")) GROUP BY \"Y\""},
    // The clause in any letter case, with a line end or several blanks
    // between its words, in every block place; the same words in a literal,
    // a quoted name or a comment are no clause.
    {"lower_case_group_by", L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by YEAR(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by \"Y\""},
    {"mixed_case_group_by", L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" Group By YEAR(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" Group By \"Y\""},
    {"line_end_between_the_words", L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP\nBY  YEAR(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" GROUP\nBY  \"Y\""},
    {"lower_case_in_a_derived_table",
     L"SELECT q.\"Y\" FROM (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group\n by YEAR(\"d\")) q",
     L"SELECT q.\"Y\" FROM (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group\n by \"Y\") q"},
    {"lower_case_in_an_in_sub_query",
     L"SELECT \"a\" FROM \"SA\".\"U\" WHERE \"a\" IN (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by "
     L"YEAR(\"d\"))",
     L"SELECT \"a\" FROM \"SA\".\"U\" WHERE \"a\" IN (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by \"Y\")"},
    {"lower_case_in_an_exists_sub_query",
     L"SELECT \"a\" FROM \"SA\".\"U\" WHERE EXISTS (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" Group By "
     L"YEAR(\"d\"))",
     L"SELECT \"a\" FROM \"SA\".\"U\" WHERE EXISTS (SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" Group By \"Y\")"},
    {"lower_case_in_each_set_branch",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by YEAR(\"d\") UNION ALL SELECT MONTH(\"d\") AS \"M\" "
     L"FROM \"SA\".\"U\" GROUP\r\nBY MONTH(\"d\")",
     L"SELECT YEAR(\"d\") AS \"Y\" FROM \"SA\".\"T\" group by \"Y\" UNION ALL SELECT MONTH(\"d\") AS \"M\" "
     L"FROM \"SA\".\"U\" GROUP\r\nBY \"M\""},
    {"lower_case_beside_decoys",
     L"SELECT YEAR(\"d\") AS \"Y\", 'group by YEAR(\"d\")' AS \"group by x\" FROM \"SA\".\"T\" /* GROUP BY */ "
     L"group by YEAR(\"d\") -- group by YEAR(\"d\")\n",
     L"SELECT YEAR(\"d\") AS \"Y\", 'group by YEAR(\"d\")' AS \"group by x\" FROM \"SA\".\"T\" /* GROUP BY */ "
     L"group by \"Y\" -- group by YEAR(\"d\")\n"},
};

TEST(GroupByTable, ModifyGroupBy)
{
    const RuleTables tables;
    // The helper takes an ordinary function pointer, which the address of a static member function
    // is. If the rule became a non-static member or got another parameter, this call would no
    // longer compile.
    expectTextRule(kGroupByCases, &RegexQueryRewriter::ModifyGroupBy);
}

// The three ordinals take three different ways. Entry 2 is a computed item with an alias and
// becomes "y$1"; entry 1 is a plain column and becomes "T"."a", not its alias "$&"; entry 3 has no
// alias and is repeated as COUNT("T"."b"). The aliases look like replacement formats to show that
// they are inserted unchanged.
TEST(UpdateGroupByInfo, OrdinalsBecomeColumnsLiterally)
{
    const RuleTables tables;
    FakeStatement st;
    // UpdateGroupByInfo is not static, unlike the rules called above, so it needs a rewriter with
    // its collaborators. The fake is also how the test sees whether a parse was requested.
    RegexQueryRewriter rewriter(0, 0, RewriteSettings{}, 0, &st, &st, &st, &st);
    std::wstring text = L"SELECT \"T\".\"a\" AS \"$&\", {fn YEAR(\"T\".\"d\")} AS \"y$1\", COUNT(\"T\".\"b\") FROM "
                        L"\"SA\".\"T\" \"T\" GROUP BY 2, 1, 3";
    rewriter.UpdateGroupByInfo(text);
    EXPECT_EQ(
        text,
        L"SELECT \"T\".\"a\" AS \"$&\", {fn YEAR(\"T\".\"d\")} AS \"y$1\", COUNT(\"T\".\"b\") FROM \"SA\".\"T\" \"T\" "
        L"GROUP BY \"y$1\", \"T\".\"a\", COUNT(\"T\".\"b\")");
    // The items must be read from the block itself. Had the parser been asked, the fake would have
    // handed over its empty list.
    EXPECT_FALSE(st.called("selectItemsFromParse"));
}

TEST(UpdateGroupByInfo, CaseInAnyLetterCaseIsOneItem)
{
    const RuleTables tables;
    // The select items come from the block's own reading: no parse is asked
    // for, and a CASE (any letter case) is one item.
    FakeStatement st;
    // No items are prepared in this fake, so a wrong turn to the parser would show twice: in the
    // recorded calls and in the rewritten text.
    RegexQueryRewriter rewriter(0, 0, RewriteSettings{}, 0, &st, &st, &st, &st);
    const std::wstring sql = L"SELECT case when \"T\".\"a\" > 1 then 1 else 0 end AS \"k\", SUM(\"T\".\"x\") FROM "
                             L"\"SA\".\"T\" \"T\" GROUP BY 1";
    std::wstring text = sql;
    // GROUP BY 1 has to reach the whole case ... end expression and from there its alias "k".
    // Splitting the CASE at one of its inner words would leave ordinal 1 with a fragment.
    rewriter.UpdateGroupByInfo(text);
    EXPECT_FALSE(st.called("selectItemsFromParse"));
    EXPECT_EQ(text, L"SELECT case when \"T\".\"a\" > 1 then 1 else 0 end AS \"k\", SUM(\"T\".\"x\") FROM \"SA\".\"T\" "
                    L"\"T\" GROUP BY \"k\"");
}

// ---------------------------------------------------------------------------
// CROSS JOIN.

const TextCase kCrossJoinCases[] = {
    {"quoted_alias_with_as",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\") AS \"s\" WHERE \"A\".\"y\" = 1",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") AS \"s\" ON (1=1) WHERE "
     L"\"A\".\"y\" = 1"},
    {"plain_alias",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\") s WHERE \"A\".\"y\" = 1",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") s ON (1=1) WHERE \"A\".\"y\" = 1"},
    {"no_alias", L"SELECT 1 FROM \"SA\".\"A\" \"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\") WHERE \"A\".\"y\" = 1",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") ON (1=1) WHERE \"A\".\"y\" = 1"},
    {"nested_parentheses",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" cross join ( SELECT MAX(\"x\") FROM \"SA\".\"B\" WHERE \"z\" = ')') \"s\"",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN ( SELECT MAX(\"x\") FROM \"SA\".\"B\" WHERE \"z\" = ')') \"s\" ON "
     L"(1=1)"},
    {"two_derived_tables",
     L"SELECT 1 FROM (SELECT 1 AS \"a\") \"p\" CROSS JOIN (SELECT 2 AS \"b\") \"q\" CROSS JOIN (SELECT 3 AS \"c\") "
     L"\"r\"",
     L"SELECT 1 FROM (SELECT 1 AS \"a\") \"p\" INNER JOIN (SELECT 2 AS \"b\") \"q\" ON (1=1) INNER JOIN (SELECT 3 AS "
     L"\"c\") \"r\" ON (1=1)"},
    {"words_in_literals_and_names_stay",
     L"SELECT \"A\".\"x\" AS \"a Cross Join b\" FROM \"SA\".\"A\" \"A\" WHERE \"A\".\"n\" = 'a cross join (b'",
     nullptr},
    {"only_the_real_cross_join",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\" WHERE \"z\" = ' CROSS JOIN (') "
     L"\"s\"",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\" WHERE \"z\" = ' CROSS JOIN (') "
     L"\"s\" ON "
     L"(1=1)"},
    {"plain_tables", L"SELECT 1 FROM \"SA\".\"A\" \"A\"\nCROSS  JOIN\t\"SA\".\"B\" \"B\"",
     L"SELECT 1 FROM \"SA\".\"A\" \"A\" INNER JOIN \"SA\".\"B\" \"B\" ON (1=1)"},
    // A cross product stays one: every joined item gets the always-true
    // condition after its alias, a quoted alias with a doubled quote whole.
    {"plain_tables_without_alias", L"SELECT 1 FROM \"SA\".\"A\" CROSS JOIN \"SA\".\"B\" WHERE \"A\".\"y\" = 1",
     L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN \"SA\".\"B\" ON (1=1) WHERE \"A\".\"y\" = 1"},
    {"bare_names_with_as", L"SELECT 1 FROM SA.A a CROSS JOIN SA.B AS b ORDER BY 1",
     L"SELECT 1 FROM SA.A a INNER JOIN SA.B AS b ON (1=1) ORDER BY 1"},
    {"doubled_quote_alias", L"SELECT 1 FROM \"SA\".\"A\" CROSS JOIN (SELECT \"x\" FROM \"SA\".\"B\") \"a\"\"b\"",
     L"SELECT 1 FROM \"SA\".\"A\" INNER JOIN (SELECT \"x\" FROM \"SA\".\"B\") \"a\"\"b\" ON (1=1)"},
    {"in_a_literal_and_a_name", L"SELECT 'a CROSS JOIN b' AS \"c CROSS JOIN d\" FROM \"SA\".\"A\"",
     L"SELECT 'a CROSS JOIN b' AS \"c CROSS JOIN d\" FROM \"SA\".\"A\""},
};

TEST(CrossJoinTable, ModifyCrossJoin)
{
    // No RuleTables object is made here, because this rule works on the text alone. It writes
    // INNER JOIN with single blanks whatever stood between the words: "\nCROSS  JOIN\t" in the
    // case plain_tables becomes " INNER JOIN ".
    expectTextRule(kCrossJoinCases, &RegexQueryRewriter::ModifyCrossJoin);
}

// ---------------------------------------------------------------------------
// Report references.

TEST(ReportReferences, ReportQueryIsFromAQuotedCatalogPath)
{
    // What counts is a quoted name beginning with a slash right after FROM. Letter case and line
    // ends in between make no difference, as the second check shows.
    EXPECT_TRUE(isReportQuery(L"SELECT \"x\" FROM \"/shared/Sales/Revenue\""));
    EXPECT_TRUE(isReportQuery(L"select \"x\" from\n  \"/shared/Sales/Revenue\""));
    // A report table in brackets, with its alias inside them.
    EXPECT_TRUE(isReportQuery(L"SELECT \"P\".\"x\" FROM (\"/shared/Sales/Paren\".\"Paren\" \"P\")"));
    // Neither a missing blank after FROM nor a second bracket may hide the report. Missed here,
    // the statement would be treated as a query on a subject area.
    EXPECT_TRUE(isReportQuery(L"SELECT \"P\".\"x\" FROM((\"/shared/Sales/Paren\".\"Paren\" \"P\"))"));
    EXPECT_FALSE(isReportQuery(L"SELECT 'FROM \"/x' FROM \"SA\".\"T\"")); // a literal is no FROM
    EXPECT_FALSE(isReportQuery(L"SELECT \"x\" FROM \"SA\".\"T\""));
    // Without quotes the path is not a quoted name, so the statement is no report query although
    // the path looks like one.
    EXPECT_FALSE(isReportQuery(L"SELECT \"x\" FROM /shared/Sales"));
}

TEST(ReportReferences, FolderPrefixes)
{
    // One call removes one folder level: "A/B/Orders" becomes "B/Orders", not "Orders". A leading
    // slash counts as an empty first level, so "/shared/x" loses only the slash; that would spoil
    // a report path, which is why report queries must not pass through this step. Slashes in a
    // literal such as 'x/y' are data and stay.
    const TextCase cases[] = {
        {"one_level", L"SELECT \"Folder/Orders\".\"x\" FROM \"SA\".\"Folder/Orders\"",
         L"SELECT \"Orders\".\"x\" FROM \"SA\".\"Orders\""},
        {"two_levels", L"SELECT 1 FROM \"SA\".\"A/B/Orders\"", L"SELECT 1 FROM \"SA\".\"B/Orders\""},
        {"leading_slash", L"SELECT 1 FROM \"/shared/x\"", L"SELECT 1 FROM \"shared/x\""},
        {"no_slash_in_names", L"SELECT 1 FROM \"SA\".\"T\" WHERE \"T\".\"a\" = 'x/y'", nullptr},
    };
    // The lambda fixes the setting at 1 so that the two-argument function fits the helper. It must
    // capture nothing, since only then does it convert to a plain function pointer.
    expectTextRule(cases, [](std::wstring& text) { RemoveParentTblName(text, 1); });
    // With the setting off nothing changes.
    for (const TextCase& c : cases) {
        std::wstring text = c.in;
        RemoveParentTblName(text, 0);
        EXPECT_EQ(text, c.in) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Client SQL of 200 KB is rewritten completely: no rule gives up on it.

std::wstring bigSelectList(int columns)
{
    // Makes the given number of plain columns plus two computed items, SUM as "total" and YEAR as
    // "yr". The comma at the end of each loop entry is right because those two items always
    // follow, even for 0 columns.
    std::wstring list;
    for (int i = 1; i <= columns; ++i)
        list += L"\"T\".\"column" + std::to_wstring(i) + L"\" AS \"column" + std::to_wstring(i) + L"\", ";
    return list + L"SUM(\"T\".\"amount\") AS \"total\", YEAR(\"T\".\"d\") AS \"yr\"";
}

std::wstring ordinalList(int columns)
{
    // Matches bigSelectList called with the same number: ordinals 1 to n name the plain columns,
    // the SUM is left out as an aggregate, and the YEAR item is written as an expression. One
    // clause thus tests both ways of rewriting. A different count would shift the ordinals onto
    // other items.
    std::wstring list;
    for (int i = 1; i <= columns; ++i)
        list += std::to_wstring(i) + L", ";
    return list + L"YEAR(\"T\".\"d\")";
}

TEST(LargeQueries, LongInListInADerivedTable)
{
    // The 10,000 values alone come to 208,888 characters, just above the 204,800 asserted below.
    // There is little room, so shorter values or a clearly smaller count would make the size
    // assertion fail before the rewrite is even tried.
    std::wstring values;
    for (int i = 0; i < 10000; ++i)
        values += (i ? L", 'value number " : L"'value number ") + std::to_wstring(i) + L"'";
    const std::wstring sql = L"SELECT TOP 100 " + bigSelectList(40) +
                             L" FROM \"SA\".\"T\" \"T\" INNER JOIN (SELECT \"U\".\"k\" AS \"k\" FROM \"SA\".\"U\" "
                             L"\"U\" WHERE \"U\".\"v\" IN (" +
                             values +
                             L") AND \"U\".\"d\" < CURRENT_DATE()) \"s\" ON (\"T\".\"k\" = \"s\".\"k\") GROUP BY " +
                             ordinalList(40) + L" HAVING COUNT(1) > 0";
    ASSERT_GT(sql.size(), 200u * 1024u);

    LogWatch log;
    // Family 1 is used so that TOP 100 shows up in the text as FETCH FIRST, behind a very long
    // sub-query, and not only as a number in maxRows.
    const PipelineRun out = rewrite(sql, 1);
    ASSERT_EQ(out.rc, 0);
    // A rule that gives up on long input would write an error line, even where the text happens to
    // look right. The message is cut to 2,000 characters because a logged statement may be as long
    // as the query.
    EXPECT_FALSE(log.has("[ERROR]")) << log.lines().substr(0, 2000);
    // Searching backwards from position 0 can match at the very start only, so this is a cheap
    // test for a prefix that does not walk through the whole text.
    EXPECT_EQ(out.text.rfind(L"select  \"T\".\"column1\"", 0), 0u);
    // The list must come through unchanged, and CURRENT_DATE() just behind it must have been
    // replaced. This shows that the rules worked on both sides of the long stretch.
    EXPECT_NE(out.text.find(values + L") AND \"U\".\"d\" < CURDATE()) \"s\" ON"), std::wstring::npos);
    // The derived table's columns are not known: the computed item is
    // grouped by its expression.
    const std::wstring tail = L"\"T\".\"column39\", \"T\".\"column40\", YEAR(\"T\".\"d\")  FETCH FIRST 100 ROWS ONLY";
    // Guards the subtraction in the next check: the sizes are unsigned, so a text shorter than the
    // tail would wrap around to a huge offset and make substr throw.
    ASSERT_GT(out.text.size(), tail.size());
    // The end shows several rules at once. Ordinals 39 and 40 became columns, and the HAVING
    // COUNT(1) > 0 probe is gone, leaving its blank, hence the two blanks before FETCH FIRST.
    EXPECT_EQ(out.text.substr(out.text.size() - tail.size()), tail);
    EXPECT_EQ(out.maxRows, 100u);
}

TEST(LargeQueries, LongSelectListWithGroupByOrdinals)
{
    // Here the length comes from the names and not from one literal. The plain select items make
    // about 185,000 characters and their ordinals about 32,000, so only both together pass the
    // 204,800 asserted below; reducing the count much would break that.
    const int columns = 5500;
    const std::wstring sql = L"SELECT " + bigSelectList(columns) +
                             L" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"d\" < CURRENT_TIMESTAMP() GROUP BY " +
                             ordinalList(columns) + L" LIMIT 500";
    ASSERT_GT(sql.size(), 200u * 1024u);

    LogWatch log;
    const PipelineRun out = rewrite(sql);
    ASSERT_EQ(out.rc, 0);
    EXPECT_FALSE(log.has("[ERROR]")) << log.lines().substr(0, 2000);
    // The start of the clause is checked here and its end further down, so a rewrite that stopped
    // partway through the 5,500 ordinals would be noticed.
    EXPECT_NE(out.text.find(L"< NOW() GROUP BY \"T\".\"column1\", \"T\".\"column2\", "), std::wstring::npos);
    const std::wstring tail = L"\"T\".\"column5499\", \"T\".\"column5500\", \"yr\"  ";
    ASSERT_GT(out.text.size(), tail.size());
    // All tables of this statement are known to the catalog and none has a column yr, so the YEAR
    // entry is written as "yr", unlike in the test before. The two blanks are what LIMIT 500
    // leaves behind, and for family 0 no FETCH FIRST takes its place.
    EXPECT_EQ(out.text.substr(out.text.size() - tail.size()), tail);
    EXPECT_EQ(out.maxRows, 500u);
}

// ---------------------------------------------------------------------------
// Regex support: error lines by dialect and kind, the quote mask, row counts.

TEST(RewriteSupport, FailuresAreLoggedByDialectAndKind)
{
    // The pattern a** repeats a repetition and (a leaves a group open. In the Ecma dialect these
    // two faults have different log lines, while the same open group in the Perl dialect is logged
    // with the Boost wording. Someone reading a log can tell from the line which engine refused
    // the pattern.
    struct {
        const wchar_t* pattern;
        rewrite::Dialect dialect;
        const char* line;
    } cases[] = {
        {L"a**", rewrite::Dialect::Ecma, "Step : Regex Exception : ["},
        {L"(a", rewrite::Dialect::Ecma, "Step : Some other regex Exception : ["},
        {L"(a", rewrite::Dialect::Perl, "Step : Boost Regex Exception : ["},
    };
    for (const auto& c : cases) {
        LogWatch log;
        try {
            rewrite::compile(c.pattern, c.dialect, false);
            // Reached only if compile accepted the broken pattern. Without this line such a case
            // would fail merely on the missing log entry, which points in the wrong direction.
            ADD_FAILURE() << c.line;
        } catch (const rewrite::RegexFailure& e) {
            EXPECT_EQ(e.dialect(), c.dialect);
            rewrite::logRegexFailure(L"Step", e);
        }
        // The expected lines end at the opening bracket, since the text after it is left to the
        // regex library and may differ between library builds.
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
}

TEST(RewriteSupport, QuoteMaskAndRowCounts)
{
    // Quote signs stay and each character between them turns into x, so the masked text is as long
    // as the original and a position found in one is valid in the other. A doubled quote is
    // content: 'b''c' has four inner characters and gives four x. An unclosed quote masks up to
    // the end.
    EXPECT_EQ(rewrite::maskQuoted(L"a 'b''c' \"d'e\" f \"g"), L"a 'xxxx' \"xxx\" f \"x");
    // Comments are no code: a quote or a keyword inside one starts nothing.
    EXPECT_EQ(rewrite::maskQuoted(L"a -- b 'c\nd /* 'e */ f"), L"a        \nd          f");
    // The count is read from the leading digits and stops at the first other character, so "10abc"
    // gives 10 and a quoted name, having none, gives 0. From 2147483648 upwards the result stays
    // at 2147483647; the 26-digit case shows that this also holds for numbers that would overflow
    // 64 bits.
    EXPECT_EQ(rewrite::leadingRowCount(L"25"), 25);
    EXPECT_EQ(rewrite::leadingRowCount(L"10abc"), 10);
    EXPECT_EQ(rewrite::leadingRowCount(L"\"x\""), 0);
    EXPECT_EQ(rewrite::leadingRowCount(L"2147483647"), 2147483647);
    EXPECT_EQ(rewrite::leadingRowCount(L"2147483648"), 2147483647);
    EXPECT_EQ(rewrite::leadingRowCount(L"99999999999999999999999999"), 2147483647);
}

} // namespace

// ---------------------------------------------------------------------------
// SELECT *: only the bare statement is answered from the catalog.

#include "statement/rules/SelectStar.h"

namespace
{

TEST(SelectStar, OnlyTheWholeStatementOnOneTableIsBare)
{
    struct Row {
        const wchar_t* sql;
        // True only when the star is the entire select list of one table, with an alias, a
        // semicolon or the always-false condition as permitted extras. A real filter, a join, an
        // ORDER BY or a further column changes what would be returned, so a plain column list from
        // the catalog would not answer it.
        bool bare;
    };
    const Row rows[] = {
        {L"SELECT * FROM \"SA\".\"T\"", true},
        {L"  select  *  from \"SA\" . \"T\" ;", true},
        {L"SELECT * FROM \"SA\".\"T\" \"t\"", true},
        {L"SELECT * FROM \"SA\".\"T\" AS t WHERE (1=2)", true},
        {L"SELECT \n   * \nFROM \n   \"S\".\"T\"\nWHERE \n   (\n      1  = 2 \n   )\n", true},
        {L"SELECT * FROM \"SA\".\"T\" WHERE \"T\".\"a\" = 1", false},
        {L"SELECT * FROM \"SA\".\"T\" WHERE (1=2) AND \"T\".\"a\" = 1", false},
        {L"SELECT \"x\".\"C\" AS \"C\" FROM (SELECT * FROM \"SA\".\"T\") \"x\"", false},
        {L"SELECT * FROM \"SA\".\"T\" \"a\" INNER JOIN \"SA\".\"U\" \"b\" ON (\"a\".\"k\" = \"b\".\"k\")", false},
        {L"SELECT * FROM \"SA\".\"T\" ORDER BY 1", false},
        {L"SELECT *, \"T\".\"a\" FROM \"SA\".\"T\"", false},
    };
    // The condition passed along is the one filter a bare statement may have. It is compared
    // without regard to blanks and line ends, because the row with "1  = 2" spread over several
    // lines must count as bare, while adding AND "T"."a" = 1 to it must not.
    for (const Row& row : rows)
        EXPECT_EQ(rewrite::isBareSelectStar(row.sql, L"(1=2)"), row.bare) << wideToUtf8(row.sql);
}

// Columns of the catalog's tables, by area and table.
struct StarCatalog : TableMetadataLookup {
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        // Unknown areas and tables give a successful false and not an error, so expansion can
        // leave such a star alone and carry on. T and U share the column k on purpose, which
        // supplies the duplicate name needed in the join rows.
        if (area != L"SA")
            return Result<bool>::success(false);
        if (table == L"T")
            names = {L"a", L"k"};
        else if (table == L"U")
            names = {L"k", L"b"};
        else
            return Result<bool>::success(false);
        return Result<bool>::success(true);
    }
};

// Columns are qualified by the table's alias where there is one and by "SA"."T" otherwise; an
// alias written without quotes, t, comes out as "t". Each column gets its own name as alias unless
// two tables share it: joining T (a, k) and U (k, b) gives aliases to a and b, but none to the two
// k, as these would collide.
TEST(SelectStar, StarInsideAStatementIsWrittenOutFromTheCatalog)
{
    struct Row {
        const wchar_t* sql;
        const wchar_t* expected; // null: unchanged
    };
    const Row rows[] = {
        {L"SELECT \"x\".\"a\" AS \"a\" FROM (SELECT * FROM \"SA\".\"T\") \"x\"",
         L"SELECT \"x\".\"a\" AS \"a\" FROM (SELECT \"SA\".\"T\".\"a\" AS \"a\", \"SA\".\"T\".\"k\" AS \"k\" FROM "
         L"\"SA\".\"T\") \"x\""},
        {L"SELECT * FROM \"SA\".\"T\" \"t\" WHERE \"t\".\"a\" = '*'",
         L"SELECT \"t\".\"a\" AS \"a\", \"t\".\"k\" AS \"k\" FROM \"SA\".\"T\" \"t\" WHERE \"t\".\"a\" = '*'"},
        {L"SELECT DISTINCT * FROM \"SA\".\"T\" AS t",
         L"SELECT DISTINCT \"t\".\"a\" AS \"a\", \"t\".\"k\" AS \"k\" FROM \"SA\".\"T\" AS t"},
        // Both tables' columns; a name both have stays without alias.
        {L"SELECT * FROM \"SA\".\"T\" \"a\" INNER JOIN \"SA\".\"U\" \"b\" ON (\"a\".\"k\" = \"b\".\"k\") ORDER BY 1",
         L"SELECT \"a\".\"a\" AS \"a\", \"a\".\"k\", \"b\".\"k\", \"b\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"a\" INNER "
         L"JOIN "
         L"\"SA\".\"U\" \"b\" ON (\"a\".\"k\" = \"b\".\"k\") ORDER BY 1"},
        {L"SELECT * FROM \"SA\".\"T\" \"a\", \"SA\".\"U\" \"b\"",
         L"SELECT \"a\".\"a\" AS \"a\", \"a\".\"k\", \"b\".\"k\", \"b\".\"b\" AS \"b\" FROM \"SA\".\"T\" \"a\", "
         L"\"SA\".\"U\" \"b\""},
        // Unknown tables, derived tables and names in quotes stay as written.
        {L"SELECT * FROM \"SA\".\"Nope\" \"n\"", nullptr},
        {L"SELECT * FROM (SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\") \"x\"", nullptr},
        {L"SELECT \"T\".\"a\" FROM \"SA\".\"T\" \"T\" WHERE \"T\".\"a\" = 'SELECT * FROM \"SA\".\"T\"'", nullptr},
    };
    for (const Row& row : rows) {
        StarCatalog catalog;
        std::wstring text = row.sql;
        // Success is expected even in the rows where nothing can be expanded, so an unknown table
        // is no error. Whether a star was written out can be seen only from the text, which the
        // next check compares.
        EXPECT_TRUE(rewrite::expandSelectStars(text, catalog).ok());
        EXPECT_EQ(wideToUtf8(text), wideToUtf8(row.expected ? row.expected : row.sql));
    }
}

} // namespace
