// The Power BI and Qlik parser route: client SQL in, logical SQL out, with
// the catalog steps faked by a small metadata fixture. Flat statements are
// compared with their white space normalised.
#include "core/TextHelpers.h"
#include "statement/rules/ParsedText.h"
#include "statement/tools/PowerBIBlockText.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIParserRewriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

std::wstring norm(const std::wstring& text)
{
    std::wstring out;
    bool blank = false;
    for (wchar_t c : text) {
        if (c == L' ' || c == L'\n' || c == L'\t' || c == L'\r') {
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += L' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string narrow(const std::wstring& text)
{
    return wideToUtf8Lenient(text);
}

// The client's text parsed, described and regenerated, as the route's first
// steps leave it.
struct Described {
    std::wstring text;
    kssqlparser::QueryBlockInfoList blocks;

    explicit Described(const std::wstring& sql)
    {
        ParsedText parsed(sql);
        if (parsed.ok())
            kssqlparser::describeQueryBlocks(parsed.block, blocks);
        text = parsed.sql();
        for (auto& info : blocks)
            info->block = nullptr;
    }
};

// The tower flattening step alone.
std::wstring flatten(const std::wstring& sql)
{
    Described d(sql);
    PowerBIParserRewriter rewriter(2, ParserRewriteSettings{}, 0);
    rewriter.modifyQueryUsingParser(d.text, d.blocks);
    return d.text;
}

SubjectAreaInfo salesFixture()
{
    SubjectAreaInfo record;
    record.name = L"SA";
    record.tablesLoaded = true;
    for (const wchar_t* name : {L"Sales", L"Targets"}) {
        TableInfo table;
        table.name = name;
        table.catalogPath = L"SA";
        for (const wchar_t* column : {L"Region", L"Amount"}) {
            SubjectAreaColumn c;
            c.name = column;
            table.columns.push_back(c);
        }
        if (std::wstring(name) == L"Sales") {
            SubjectAreaColumn c;
            c.name = L"Year";
            table.columns.push_back(c);
        }
        record.tables.push_back(table);
    }
    return record;
}

struct FixtureLookup : TableMetadataLookup {
    SubjectAreaInfo record = salesFixture();
    void GetTableMetaData(const std::wstring&, SubjectAreaInfo& out) override { out = record; }
    Result<bool> handleSelectStar(const std::wstring&) override { return Result<bool>::success(false); }
};

struct PipelineRun {
    int rc = 0;
    std::wstring text;
    QueryOptions options;
    uint64_t maxRows = 0;
    std::vector<std::wstring> regexRouteTexts;
};

// The subject-area normalisation runs only when normalise is set.
PipelineRun run(const std::wstring& sql, int family = 2, uint64_t maxRows = 0, bool ignoredOnEntry = false,
                bool normalise = false)
{
    PipelineRun out;
    ResultSet rs;
    QueryRequest request;
    request.kind = 2;
    request.options = &out.options;
    request.resultSet = &rs;
    out.options.ignored = ignoredOnEntry ? 1 : 0;
    out.text = sql;
    FixtureLookup lookup;
    std::unique_ptr<SubjectAreaNormaliser> normaliser;
    if (normalise && family == 3)
        normaliser = std::make_unique<QlikNormaliser>(family);
    else if (normalise)
        normaliser = std::make_unique<PowerBINormaliser>(family);
    PowerBIParserRewriter rewriter(family, ParserRewriteSettings{}, maxRows, &lookup, normaliser.get(), nullptr,
                                   [&out](QueryRequest&, std::wstring& text) {
                                       out.regexRouteTexts.push_back(text);
                                       text = L"TEXT RULES";
                                       return 0;
                                   });
    out.rc = rewriter.ModifyQueryUsingParser(request, out.text);
    out.maxRows = rewriter.maxRows();
    return out;
}

bool holdsInternalMark(const std::wstring& text)
{
    return text.find(powerbi::kRewrittenMark) != std::wstring::npos ||
           text.find(L"<<ModifiedColumn>>") != std::wstring::npos;
}

// ---- The flat statements ----

struct Golden {
    const char* name;
    const wchar_t* sql;
    const wchar_t* expected; // white space normalised; null: the text as regenerated
};

// A join written as an outer query over a sub-query that joins two tables.
const wchar_t* const kJoin =
    LR"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "SA"."Sales" "OTBL" )"
    LR"(left outer join "SA"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")%ls) "_"%ls)";

std::wstring joinOf(const std::wstring& where, const std::wstring& tail)
{
    std::wstring text = kJoin;
    text.replace(text.find(L"%ls"), 3, where);
    text.replace(text.find(L"%ls"), 3, tail);
    return text;
}

// A tower: each side of the join a sub-query of its own.
std::wstring towerOf(const std::wstring& innerItems, const std::wstring& joinedItems)
{
    return LR"(select "_"."C1" as "C1", "_"."C2" as "C2" from (select "OTBL"."Region" as "C1", )" + innerItems +
           LR"( from (select "Region" from "SA"."Sales" where "Region" <> 'x') "OTBL" left outer join (select )" +
           joinedItems + LR"( from "SA"."Targets") "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_")";
}

// Ten and more levels: the sales side nested nine deep, its table in block 12
// (blocks are numbered level by level).
std::wstring deepTower()
{
    std::wstring sales = LR"(select "Region" from "SA"."Sales")";
    for (int level = 11; level >= 4; --level)
        sales = LR"(select "Region" from ()" + sales + LR"() "t)" + std::to_wstring(level) + L"\"";
    return LR"(select "_"."C1" as "C1", "_"."C2" as "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from ()" +
           sales +
           LR"() "OTBL" left outer join (select "Region", "Amount" from "SA"."Targets") "ITBL" )"
           LR"(on ("OTBL"."Region" = "ITBL"."Region")) "_")";
}

TEST(PowerBIParserRoute, FlatStatementsOfJoinsAndTowers)
{
    const std::wstring towerPlain = towerOf(LR"("ITBL"."Amount" as "C2")", LR"("Region", "Amount")");
    const std::wstring towerCase =
        towerOf(LR"("ITBL"."C2" as "C2")", LR"("Region", case when "Amount" > 10 then 'big' else 'small' end as "C2")");
    const std::wstring tricky =
        LR"(select "C1", "C2" from (select "OTBL"."Re(gion" as "C1", "ITBL"."Am$1ount" as "C2" from "S.A"."Sa[les" "OTBL" )"
        LR"(left outer join "SA"."T\x" "ITBL" on ("OTBL"."Re(gion" = "ITBL"."Re(gion") where "OTBL"."Re(gion" = '$&') "_")";
    const std::wstring caseShape = LR"(select "C1" from (select "C1" from (select case when "Amount" > 10 then 'big' )"
                                   LR"(else 'small' end as "C1" from "SA"."Sales" where "Region" = 'East') "a") "b")";
    const Golden goldens[] = {
        {"outer columns against the joined tables, ON condition dropped", nullptr,
         LR"(SELECT "SA"."Sales"."Region" as "C1", "SA"."Targets"."Amount" as "C2" FROM "SA"."Sales" , "SA"."Targets" GROUP BY "C1")"},
        {"a WHERE of the joined block, its name against the table", nullptr,
         LR"(SELECT "SA"."Sales"."Region" as "C1", "SA"."Targets"."Amount" as "C2" FROM "SA"."Sales" , "SA"."Targets" WHERE ( "SA"."Sales"."Region" = 'East'))"},
        // (It used to take the block's last table, the joined one.)
        {"a join-alias name no item selects takes its own FROM item's table", nullptr,
         LR"(SELECT "SA"."Sales"."Region" as "C1", "SA"."Targets"."Amount" as "C2" FROM "SA"."Sales" , "SA"."Targets" WHERE ( "SA"."Sales"."Year" = 2020 ))"},
        {"a column both tables have, each under its own alias", nullptr,
         LR"(SELECT "SA"."Sales"."Region" as "C1", "SA"."Targets"."Amount" as "C2" FROM "SA"."Sales" , "SA"."Targets" WHERE ( "SA"."Targets"."Region" <> 'x' and "SA"."Sales"."Region" = 'East' and "SA"."Targets"."Year" = 1 ))"},
        {"names with pattern characters are replaced literally", tricky.c_str(),
         LR"(SELECT "S.A"."Sa[les"."Re(gion" as "C1", "SA"."T\x"."Am$1ount" as "C2" FROM "S.A"."Sa[les" , "SA"."T\x" WHERE ( "S.A"."Sa[les"."Re(gion" = '$&'))"},
        {"tower of sub-queries joined by a left outer join", towerPlain.c_str(),
         LR"(SELECT "SA"."Sales"."Region" as "C1" , "SA"."Targets"."Amount" as "C2" FROM "SA"."Sales" , "SA"."Targets" WHERE ( "SA"."Sales"."Region" <> 'x'))"},
        {"a CASE of the joined sub-query reaches the outer level whole", towerCase.c_str(),
         LR"(SELECT "SA"."Sales"."Region" as "C1" , case when "SA"."Targets"."Amount" > 10 then 'big' else 'small' end as "C2" FROM "SA"."Sales" , "SA"."Targets" WHERE ( "SA"."Sales"."Region" <> 'x'))"},
        {"CASE shape: the innermost expressions over its table and WHERE", caseShape.c_str(),
         LR"(SELECT case when "Amount" > 10 then 'big' else 'small' end as "C1" FROM "SA"."Sales" WHERE "Region" = 'East')"},
        {"block numbers of two digits (tables in block order: the joined side is block 4)", nullptr,
         LR"(SELECT "SA"."Sales"."Region" as "C1" , "SA"."Targets"."Amount" as "C2" FROM "SA"."Targets" , "SA"."Sales")"},
    };
    const std::wstring sqls[] = {
        joinOf(L"", LR"( group by "C1")"),
        joinOf(LR"( where "OTBL"."Region" = 'East')", L""),
        joinOf(LR"( where "OTBL"."Year" = 2020)", L""),
        joinOf(LR"( where "ITBL"."Region" <> 'x' and "OTBL"."Region" = 'East' and "ITBL"."Year" = 1)", L""),
        tricky,
        towerPlain,
        towerCase,
        caseShape,
        deepTower(),
    };
    for (size_t i = 0; i < std::size(goldens); ++i) {
        const std::wstring out = flatten(sqls[i]);
        EXPECT_EQ(narrow(norm(out)), narrow(goldens[i].expected)) << goldens[i].name;
        EXPECT_FALSE(holdsInternalMark(out)) << goldens[i].name;
    }
}

// The join words in a literal or a quoted name are no join: the tower is
// flattened as the same tower with other words there.
TEST(PowerBIParserRoute, JoinWordsInALiteralOrANameAreNoJoin)
{
    const std::wstring shape = LR"(select "C1" from (select "C1" from (select case when "Amount" > 10 then 'big' )"
                               LR"(else 'small' end as "C1" from "SA"."Sales" where "Region" = {V}) "a") "b")";
    auto with = [&](const std::wstring& value) {
        std::wstring text = shape;
        text.replace(text.find(L"{V}"), 3, value);
        return text;
    };
    const std::wstring plain = norm(flatten(with(L"'East'")));
    EXPECT_EQ(
        narrow(plain),
        R"(SELECT case when "Amount" > 10 then 'big' else 'small' end as "C1" FROM "SA"."Sales" WHERE "Region" = 'East')");
    for (const wchar_t* value : {L"'left outer join'", L"'x left outer join y'"}) {
        std::wstring expected = plain;
        expected.replace(expected.find(L"'East'"), 6, value);
        EXPECT_EQ(narrow(norm(flatten(with(value)))), narrow(expected)) << narrow(value);
    }
}

TEST(PowerBIParserRoute, StatementsWithoutAnchorStayAsTheyWere)
{
    const std::wstring cases[] = {
        // The joined sub-query's C2 is a plain renamed column: no base-table form.
        towerOf(LR"("ITBL"."C2" as "C2")", LR"("Region", "Amount" as "C2")"),
        // No block selects a qualified column.
        LR"(select "C1" from (select "Region" as "C1" from "SA"."Sales" left outer join "SA"."T" on (1=1)) "_")",
        // A sub-query in a WHERE clause takes a block number: the described
        // blocks are not numbered 1 to n.
        LR"(select "C1" from (select "C1" from (select "OTBL"."Region" as "C1" from "SA"."Sales" "OTBL" left outer join )"
        LR"("SA"."T" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "a") "_" where "C1" in (select "Region" from "SA"."X"))",
        // Two blocks without a join: nothing to flatten.
        LR"(select "C1" from (select "Region" as "C1" from "SA"."Sales") "_")",
        // A condition names a join alias no FROM item of its block has: no
        // table is guessed for it.
        joinOf(LR"( where "OTBL2"."Year" = 2020)", L""),
        // The middle level computes the C name the outer level reads.
        LR"(select "C1" from (select case when "C1" > 10 then 'big' else 'small' end as "C1" from )"
        LR"((select "Amount" as "C1" from "SA"."Sales") "a") "b")",
        // The middle level filters.
        LR"(select "C1" from (select "C1" from (select case when "Amount" > 10 then 'big' else 'small' end as "C1" )"
        LR"(from "SA"."Sales") "a" where "C1" = 'big') "b")",
    };
    for (const std::wstring& sql : cases)
        EXPECT_EQ(narrow(flatten(sql)), narrow(Described(sql).text)) << narrow(sql);
}

TEST(PowerBIParserRoute, BlockListByNumber)
{
    struct PathCase {
        const wchar_t* path;
        std::vector<int> numbers;
    } paths[] = {
        {L"QB@1.QB@2.QB@3", {3, 2, 1}}, {L"QB@1.QB@2.QB@12", {12, 2, 1}}, {L"QB@1", {1}}, {L"", {}}, {L"QB@1.QBx2", {}},
        {L"QB@1.QB@99999999999", {}},
    };
    for (const PathCase& c : paths)
        EXPECT_EQ(powerbi::getBlockNumbersFromPath(c.path), c.numbers) << narrow(c.path);

    // Block 1 holds blocks 2 and 3; block 2 holds blocks 4 and 5 (numbered
    // level by level).
    Described d(
        LR"(select "a"."x" from (select "p"."x" from (select "x" from "S"."T1") "p", (select "x" from "S"."T2") "q") "a", )"
        LR"((select "x" from "S"."T3") "b")");
    powerbi::OrderedBlockList ordered;
    powerbi::addingAllQueryBlockToList(d.blocks, ordered);
    ASSERT_EQ(ordered.size(), 5u);
    ASSERT_TRUE(powerbi::isCompleteBlockList(ordered));
    for (size_t i = 0; i < ordered.size(); ++i)
        EXPECT_EQ(ordered[i]->blockNumber, static_cast<int64_t>(i + 1));
    EXPECT_EQ(ordered[0]->fromItems[0].childBlockIndex, 1);
    EXPECT_EQ(ordered[0]->fromItems[1].childBlockIndex, 2);
    EXPECT_EQ(ordered[1]->fromItems[0].childBlockIndex, 3);
    EXPECT_EQ(ordered[1]->fromItems[1].childBlockIndex, 4);

    ordered[2] = nullptr;
    EXPECT_FALSE(powerbi::isCompleteBlockList(ordered));
    ordered[2] = ordered[3];
    EXPECT_FALSE(powerbi::isCompleteBlockList(ordered));

    std::vector<SubjectAreaColumn> columns(2);
    EXPECT_EQ(metaColumnAt(columns, 1), &columns[1]);
    EXPECT_EQ(metaColumnAt(columns, 2), nullptr);
    EXPECT_EQ(metaColumnAt({}, 0), nullptr);
}

// ---- The whole route ----

TEST(PowerBIParserRoute, EdgeCases)
{
    struct Case {
        const char* name;
        const wchar_t* sql;
        std::vector<const wchar_t*> holds; // in the result
        std::vector<const wchar_t*> lacks; // not in it
        int rc;
        int ignored;
        uint64_t maxRows; // the statement's limit was 7
    } cases[] = {
        {"the probe SELECT 1", L"SELECT 1", {L"SELECT 1"}, {}, -1, 1, 7},
        {"a probe phrase", LR"(CREATE LOCAL TEMPORARY TABLE "x" ("a" int))", {}, {}, -1, 1, 7},
        {"lower-case select 1 is a query", L"select 1 from \"SA\".\"Sales\"", {L"SELECT"}, {}, 0, 0, 7},
        {"date-only timestamps get midnight",
         LR"(select "Region" from "SA"."Sales" where "d" = {ts '2021-05-01'} or "e" = {TS '2021-06-02'})",
         {L"'2021-05-01 00:00:00'", L"'2021-06-02 00:00:00'"},
         {},
         0,
         0,
         7},
        {"a timestamp with its time stays",
         LR"(select "Region" from "SA"."Sales" where "d" = {ts '2021-05-01 13:00:00'})",
         {L"'2021-05-01 13:00:00'"},
         {L"00:00:00"},
         0,
         0,
         7},
        {"the first TOP is the row limit, every TOP goes",
         LR"(select top 25 "C1" from (select "Region" as "C1" from "SA"."Sales") "_")",
         {},
         {L"top", L"TOP"},
         0,
         0,
         25},
        // A sub-query's TOP stays with its block, with the ORDER BY that says
        // which rows it keeps; only the statement's TOP caps the rows. (It
        // used to be refused, and before that dropped.)
        {"a sub-query's row limit stays in its block",
         LR"(select top 25 "C1" from (select top 5 "Region" as "C1" from "SA"."Sales" order by "Region") "_")",
         {L"FIRST 5", L"ORDER BY"},
         {L"top", L"TOP"},
         0,
         0,
         25},
        {"TOP 0 means no limit", LR"(SELECT TOP 0 "Region" from "SA"."Sales")", {}, {L"TOP"}, 0, 0, 0}, // TOP0
        {"the dummy column goes, the ORDER BY stays by position",
         LR"(select "Region", "KSCOL_DONOT_USE" from "SA"."Sales" order by "Region")",
         {L"1", L"ORDER BY"},
         {L"KSCOL_DONOT_USE"},
         0,
         0,
         7},
        {"a top-level UNION keeps every member",
         LR"(select "Region" from "SA"."Sales" union select "Region" from "SA"."Targets")",
         {L"\"SA\".\"Sales\"", L"\"SA\".\"Targets\"", L"union"},
         {},
         0,
         0,
         7},
        {"count(1) beside one column still counts the rows, those whose column is NULL too",
         LR"(select "Region", count(1) as "C2" from "SA"."Sales" group by "Region")",
         {L"count(1 )"},
         {L"count(\"Region\""},
         0,
         0,
         7},
        {"count(1) beside a NULL placeholder still counts the rows",
         LR"(select cast(null as varchar(10)) as "C1", COUNT(1) as "C2" from "SA"."Sales")",
         {L"(1 ) AS \"C2\""},
         {L" 1  AS \"C2\""},
         0,
         0,
         7},
        {"three items leave count(1)",
         LR"(select "Region", "Amount", count(1) as "C3" from "SA"."Sales" group by "Region", "Amount")",
         {L"count(1"},
         {},
         0,
         0,
         7},
        {"a bare WHERE name gets its subject area and table",
         LR"(select "Region" from "SA"."Sales" where "Amount" > 10 and "x"."Amount" < 5)",
         {L"\"SA\".\"Sales\".\"Amount\" > 10", L"\"x\".\"Amount\" < 5"},
         {},
         0,
         0,
         7},
        {"a name of two tables is left for the server to judge, not given to one of them",
         LR"(select "Region" from "SA"."Sales", "SA"."Targets" where "Amount" > 10 and "Year" = 2)",
         {L"\"SA\".\"Sales\".\"Year\""},
         {L"\"SA\".\"Targets\".\"Amount\"", L"\"SA\".\"Sales\".\"Amount\""},
         0,
         0,
         7},
        {"a left-outer-join tower keeps its join: the rows that match nothing stay",
         nullptr,
         {L"left outer join", L"ON (\"OTBL\".\"Region\" = \"ITBL\".\"Region\")", L"\"ITBL\".\"Amount\" AS \"C2\""},
         {L"\"SA\".\"Targets\".\"Amount\" AS \"C2\""},
         0,
         0,
         7},
    };
    const std::wstring tower = towerOf(LR"("ITBL"."Amount" as "C2")", LR"("Region", "Amount")");
    for (const Case& c : cases) {
        const PipelineRun o = run(c.sql ? c.sql : tower.c_str(), 2, 7);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_EQ(o.options.ignored, c.ignored) << c.name;
        EXPECT_EQ(o.maxRows, c.maxRows) << c.name;
        for (const wchar_t* part : c.holds)
            EXPECT_NE(o.text.find(part), std::wstring::npos) << c.name << ": " << narrow(o.text);
        for (const wchar_t* part : c.lacks)
            EXPECT_EQ(o.text.find(part), std::wstring::npos) << c.name << ": " << narrow(o.text);
        EXPECT_FALSE(holdsInternalMark(o.text)) << c.name;
        EXPECT_TRUE(o.regexRouteTexts.empty()) << c.name;
    }
}

TEST(PowerBIParserRoute, ProbeFilterSkippedWhenAlreadyIgnored)
{
    const PipelineRun o = run(L"SELECT 1", 2, 0, true);
    EXPECT_NE(o.rc, -1);
}

TEST(PowerBIParserRoute, TextThatDoesNotParseGoesThroughTheTextRules)
{
    const std::wstring sql = LR"(select "Region" from "SA"."Sales" where {ts '2021-05-01'} = ((()";
    const PipelineRun o = run(sql);
    ASSERT_EQ(o.regexRouteTexts.size(), 1u);
    EXPECT_EQ(o.regexRouteTexts[0], sql) << "the client's text, as it came";
    EXPECT_EQ(o.text, L"TEXT RULES");
    EXPECT_EQ(o.rc, 0);
}

TEST(PowerBIParserRoute, QlikKeepsColumnNamesAsAliases)
{
    const PipelineRun pbi = run(LR"(select "Region" from "SA"."Sales")", 2, 0, false, true);
    const PipelineRun qlik = run(LR"(select "Region" from "SA"."Sales")", 3, 0, false, true);
    EXPECT_NE(qlik.text.find(L"AS \"Region\""), std::wstring::npos) << narrow(qlik.text);
    // Power BI's too: never a generated name for a named column.
    EXPECT_NE(pbi.text.find(L"AS \"Region\""), std::wstring::npos) << narrow(pbi.text);
    EXPECT_EQ(pbi.text.find(L"KS_C"), std::wstring::npos) << narrow(pbi.text);
}

TEST(PowerBIParserRoute, WhereQualificationLeavesUnparsedTextAlone)
{
    std::wstring text = L"select from where (";
    EXPECT_EQ(PowerBIParserRewriter::modifyWhereColumnsUsingMetadata(text, salesFixture()), -1);
    EXPECT_EQ(text, L"select from where (");
    text = LR"(select "Region" from "SA"."Other" where "Amount" = 1)";
    EXPECT_EQ(PowerBIParserRewriter::modifyWhereColumnsUsingMetadata(text, salesFixture()), 0);
    EXPECT_EQ(text.find(L"\"SA\".\"Other\".\"Amount\""), std::wstring::npos) << "no such table in the metadata";
}

// A bare name in a WHERE over a derived table is that table's column, read
// through its alias: never the table below it, out of the block's reach
// (and maybe another column under the same name).
TEST(PowerBIParserRoute, WhereNamesOfADerivedTableAreReadThroughItsAlias)
{
    const struct {
        const wchar_t* sql;
        const wchar_t* where; // the WHERE as sent
    } cases[] = {
        {LR"(select "C1" from (select "_"."Region" as "C1" from "SA"."Sales" "_") "ITBL" where "C1" <> 'East')",
         LR"("ITBL"."C1" <> 'East')"},
        // An alias that is another column's name is the item it names.
        {LR"(select "Amount" from (select "_"."Region" as "Amount" from "SA"."Sales" "_") "_" where "Amount" = 'W')",
         LR"("_"."Amount" = 'W')"},
        // Names the derived table shows without an alias, and an aggregate's
        // or a constant's alias.
        {LR"(select "Region" from (select "Region", "Amount" from "SA"."Sales") "_" where "Amount" > 1)",
         LR"("_"."Amount" > 1)"},
        {LR"(select "C1" from (select "Region" as "C1", sum("Amount") as "S" from "SA"."Sales" group by "Region") "_" where "S" > 1)",
         LR"("_"."S" > 1)"},
        {LR"(select "C1" from (select "Region" as "C1", 'k' as "K" from "SA"."Sales") "_" where "K" = 'k')",
         LR"("_"."K" = 'k')"},
        // Three levels: the outer block reads the level just below it.
        {LR"(select "C1" from (select "C1" from (select "_"."Region" as "C1" from "SA"."Sales" "_") "_") "T" where "C1" <> 'E')",
         LR"("T"."C1" <> 'E')"},
        // A name the derived table does not show (another case) stays bare.
        {LR"(select "c1" from (select "_"."Region" as "c1" from "SA"."Sales" "_") "_" where "C1" <> 'East')",
         LR"("C1" <> 'East')"},
        // A derived table without an alias is read by the bare name.
        {LR"(select "C1" from (select "_"."Region" as "C1" from "SA"."Sales" "_") where "C1" <> 'East')",
         LR"("C1" <> 'East')"},
        // Two FROM items that both supply the name: left as written.
        {LR"(select "C1" from (select "Region" as "Amount" from "SA"."Sales") "D", "SA"."Targets" where "Amount" > 1)",
         LR"("Amount" > 1)"},
        // A table of the block's own FROM list: its subject area and table,
        // or its alias when it has one (its only name in the block).
        {LR"(select "Region" from "SA"."Sales" where "Year" = 2020)", LR"("SA"."Sales"."Year" = 2020)"},
        {LR"(select "s"."Region" from "SA"."Sales" "s" where "Year" = 2020)", LR"("s"."Year" = 2020)"},
        // A name two tables supply is for the server to judge, not the
        // later table's.
        {LR"(select "s"."Region" from "SA"."Sales" "s", "SA"."Targets" "t" where "Amount" > 1 and "Year" = 2020)",
         LR"("Amount" > 1 and "s"."Year" = 2020)"},
    };
    for (const auto& c : cases) {
        std::wstring text = c.sql;
        EXPECT_EQ(PowerBIParserRewriter::modifyWhereColumnsUsingMetadata(text, salesFixture()), 0);
        std::wstring flat;
        for (wchar_t ch : text)
            if (ch != L'\n' && (ch != L' ' || (!flat.empty() && flat.back() != L' ')))
                flat += ch;
        const size_t where = flat.rfind(L"WHERE ");
        ASSERT_NE(where, std::wstring::npos) << narrow(text);
        std::wstring got = flat.substr(where + 6);
        while (!got.empty() && got.back() == L' ')
            got.pop_back();
        EXPECT_EQ(narrow(got), narrow(c.where)) << narrow(c.sql);
    }
}

// An outer level that only counts rows names no column: on this route too it
// counts the rows of its derived table, or of a derived table of its table's
// columns, read from the subject area.
TEST(PowerBIParserRoute, RowCountsThatNameNoColumnReadTheSubjectArea)
{
    const struct {
        const wchar_t* sql;
        int family;
    } cases[] = {
        {LR"(select count(1) as "$RowCount" from (select "_"."Region", "_"."Amount" from "SA"."Sales" "_" where "_"."Region" = 'East') "$Table")",
         2},
        {LR"(select count(*) as "a0" from "SA"."Sales" "_")", 2},
        {LR"(SELECT COUNT(*) AS "n" FROM "SA"."Sales" "_")", 3},
    };
    for (const auto& c : cases) {
        const PipelineRun o = run(c.sql, c.family, 0, false, true);
        const std::wstring text = norm(o.text);
        EXPECT_EQ(o.rc, 0) << narrow(c.sql);
        EXPECT_NE(text.find(L"\"SA\".\"Sales\".\"Region\""), std::wstring::npos) << narrow(text);
        EXPECT_NE(text.find(L"FROM \"SA\" "), std::wstring::npos) << narrow(text);
        EXPECT_EQ(text.find(L"\"SA\".\"Sales\" \"_\""), std::wstring::npos) << narrow(text);
        EXPECT_EQ(text.find(L"\"SA\".\"_\""), std::wstring::npos) << narrow(text);
    }
}

} // namespace

namespace
{

// One row limit or order in each place a query block can stand, on this
// route: the limit stays with its block as its FETCH FIRST (after the ORDER
// BY that says which rows it keeps), only the statement's own caps the rows,
// and an ORDER BY goes only where no limit of its block needs it.
TEST(PowerBIParserRoute, EveryBlockKeepsItsOwnLimitAndTheOrderItNeeds)
{
    struct Place {
        const char* name;
        const wchar_t* sql; // {C}: the block's clauses
    } places[] = {
        {"derived table",
         LR"(select "t"."Amount" from (select "o"."Amount" as "Amount" from "SA"."Sales" "o"{C}) "t")"},
        {"IN",
         LR"(select "o"."Region" from "SA"."Sales" "o" where "o"."Region" in (select "c"."Region" from "SA"."Targets" "c"{C}))"},
        {"scalar",
         LR"(select "o"."Region", (select max("c"."Amount") from "SA"."Targets" "c"{C}) as "M" from "SA"."Sales" "o")"},
        {"bracketed UNION branch",
         LR"(select "o"."Amount" from "SA"."Sales" "o" union all (select "o"."Amount" from "SA"."Sales" "o"{C}))"},
    };
    struct Clause {
        const char* name;
        const wchar_t* text;
        std::vector<const wchar_t*> holds; // white space normalised
        std::vector<const wchar_t*> lacks;
    } clauses[] = {
        {"LIMIT n", LR"( order by 1 desc limit 3)", {L"ORDER BY 1 desc FETCH FIRST 3 ROWS ONLY"}, {L"limit", L"LIMIT"}},
        {"TOP n", nullptr, {L"ORDER BY 1 desc FETCH FIRST 3 ROWS ONLY"}, {L"top", L"TOP"}},
        {"FETCH FIRST",
         LR"( order by 1 desc fetch first 3 rows only)",
         {L"ORDER BY 1 desc fetch first 3 rows only"},
         {}},
        {"LIMIT 0", LR"( limit 0)", {L"FETCH FIRST 0 ROWS ONLY"}, {L"limit"}},
        {"ORDER BY without a limit", LR"( order by 1 desc)", {}, {L"ORDER BY", L"order by"}},
    };
    for (const Place& place : places) {
        for (const Clause& clause : clauses) {
            for (const wchar_t* outer : {L"", L" limit 10"}) {
                std::wstring sql = place.sql;
                const size_t at = sql.find(L"{C}");
                if (clause.text) {
                    sql.replace(at, 3, clause.text);
                } else {
                    // TOP: the block's SELECT gets it, its order after the FROM item.
                    sql.replace(at, 3, L" order by 1 desc");
                    const size_t select = sql.rfind(L"select", at);
                    sql.insert(select + 6, L" top 3");
                }
                sql += outer;
                const PipelineRun o = run(sql, 2, 0, false, true);
                const std::wstring text = norm(o.text);
                const std::string label = std::string(place.name) + ", " + clause.name +
                                          (*outer ? ", outer limit" : "") + "\n  " + narrow(sql) + "\n  -> " +
                                          narrow(text);
                EXPECT_EQ(o.rc, 0) << label;
                EXPECT_EQ(o.maxRows, *outer ? 10u : 0u) << label;
                EXPECT_TRUE(o.regexRouteTexts.empty()) << label;
                for (const wchar_t* part : clause.holds)
                    EXPECT_NE(text.find(part), std::wstring::npos) << "missing " << narrow(part) << ": " << label;
                for (const wchar_t* part : clause.lacks)
                    EXPECT_EQ(text.find(part), std::wstring::npos) << "holds " << narrow(part) << ": " << label;
            }
        }
    }
}

// The statement's own ORDER BY stays whatever its sub-queries lose; a
// keyword in a literal, a quoted name or a comment is no clause.
TEST(PowerBIParserRoute, OrderAndLimitWordsAreReadInTheCodeOnly)
{
    const struct {
        const wchar_t* sql;
        std::vector<const wchar_t*> holds;
        uint64_t maxRows;
    } cases[] = {
        {LR"(select "t"."Amount" from (select "o"."Amount" as "Amount" from "SA"."Sales" "o" order by "o"."Amount") "t" order by "t"."Amount" desc limit 7)",
         {L") \"t\" ORDER BY 1 desc"},
         7},
        {LR"(select "C1" from (select top 5 "Region" as "C1" from "SA"."Sales" where "Region" = 'order by x limit 3' order by "Region") "_")",
         {L"'order by x limit 3' ORDER BY", L"FETCH FIRST 5 ROWS ONLY"},
         0},
        {LR"(select "C1" from (select "Region" as "C1" from "SA"."Sales" where "Region" <> 'top 9 limit 4') "_")",
         {L"'top 9 limit 4'"},
         0},
    };
    for (const auto& c : cases) {
        const PipelineRun o = run(c.sql, 2, 0, false, true);
        const std::wstring text = norm(o.text);
        EXPECT_EQ(o.rc, 0) << narrow(c.sql);
        EXPECT_EQ(o.maxRows, c.maxRows) << narrow(text);
        for (const wchar_t* part : c.holds)
            EXPECT_NE(text.find(part), std::wstring::npos) << narrow(part) << " in " << narrow(text);
    }
}

// CROSS JOIN keeps its tables apart on this route (the subject area's FROM
// would join them by the server's own joins); the words in a literal join
// nothing.
TEST(PowerBIParserRoute, CrossJoinStaysACrossProduct)
{
    for (int family : {2, 3}) {
        const PipelineRun o = run(
            LR"(select "a"."Region", "b"."Amount" from "SA"."Sales" "a" cross join "SA"."Targets" "b" where "a"."Region" = 'East')",
            family, 0, false, true);
        const std::wstring text = norm(o.text);
        EXPECT_EQ(o.rc, 0);
        EXPECT_NE(text.find(L"\"SA\".\"Sales\" \"a\""), std::wstring::npos) << narrow(text);
        EXPECT_NE(text.find(L"\"SA\".\"Targets\" \"b\" ON (1 = 1 )"), std::wstring::npos) << narrow(text);
        EXPECT_NE(text.find(L"AS \"Region\""), std::wstring::npos) << narrow(text);
        EXPECT_EQ(text.find(L"FROM \"SA\" "), std::wstring::npos) << narrow(text);

        const PipelineRun literal =
            run(LR"(select "a"."Region" from "SA"."Sales" "a" where "a"."Region" = 'x cross join y')", family, 0, false,
                true);
        EXPECT_NE(norm(literal.text).find(L"FROM \"SA\" WHERE"), std::wstring::npos) << narrow(literal.text);
        EXPECT_NE(literal.text.find(L"'x cross join y'"), std::wstring::npos) << narrow(literal.text);
    }
}

// An outer level that only counts rows of plain tables: one table without an
// alias is counted through a derived table of its columns; a count beside a
// grouping, an order or a join is refused with the reason, never sent.
TEST(PowerBIParserRoute, RowCountsOfPlainTablesAreRewrittenOrRefused)
{
    for (int family : {2, 3}) {
        const PipelineRun plain =
            run(LR"(select count(*) as "a0" from "SA"."Sales" where "Region" = 'East')", family, 0, false, true);
        const std::wstring text = norm(plain.text);
        EXPECT_EQ(plain.rc, 0) << narrow(text);
        EXPECT_NE(text.find(L"FROM ( SELECT \"SA\".\"Sales\".\"Region\""), std::wstring::npos) << narrow(text);
        EXPECT_NE(text.find(L"'East' ) \"Sales\""), std::wstring::npos) << narrow(text);

        for (
            const wchar_t* sql :
            {LR"(select count(*) as "a0" from "SA"."Sales" "_" group by "_"."Region")",
             LR"(select count(1) as "a0" from "SA"."Sales" "_" having count(1) > 2)",
             LR"(select count(*) as "a0" from "SA"."Sales" order by 1)",
             LR"(select count(*) as "a0" from "SA"."Sales" "s", "SA"."Targets" "t" where "s"."Region" = "t"."Region")"}) {
            const PipelineRun o = run(sql, family, 0, false, true);
            EXPECT_EQ(o.rc, -1) << narrow(sql) << " -> " << narrow(o.text);
        }
    }
}

// A left outer join level that selects its left side only gives each left
// row once for every matching joined row: read flat, the left table alone
// would give it once. The join reaches the server as written; a level that
// selects both sides is flattened as before.
TEST(PowerBIParserRoute, LeftJoinOfOneSideKeepsItsJoin)
{
    const std::wstring leftOnly =
        LR"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "OTBL"."Amount" as "C2" from "SA"."Sales" "OTBL" )"
        LR"(left outer join "SA"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_")";
    const std::wstring bothSides =
        LR"(select "C1", "C2" from (select "OTBL"."Region" as "C1", "ITBL"."Amount" as "C2" from "SA"."Sales" "OTBL" )"
        LR"(left outer join "SA"."Targets" "ITBL" on ("OTBL"."Region" = "ITBL"."Region")) "_")";
    for (int family : {2, 3}) {
        const std::wstring kept = norm(run(leftOnly, family, 0, false, true).text);
        EXPECT_NE(kept.find(LR"("SA"."Sales" "OTBL" left outer join)"), std::wstring::npos) << narrow(kept);
        EXPECT_NE(kept.find(LR"("SA"."Targets" "ITBL" ON ("OTBL"."Region" = "ITBL"."Region"))"), std::wstring::npos)
            << narrow(kept);
        EXPECT_NE(kept.find(LR"(AS "C1")"), std::wstring::npos) << narrow(kept);
        // Both sides read: the join stays too, the orders without a target
        // with it.
        const std::wstring both = norm(run(bothSides, family, 0, false, true).text);
        EXPECT_NE(both.find(L"left outer join"), std::wstring::npos) << narrow(both);
        EXPECT_NE(both.find(LR"(ON ("OTBL"."Region" = "ITBL"."Region"))"), std::wstring::npos) << narrow(both);
        EXPECT_EQ(both.find(LR"("SA"."Targets"."Amount" AS "C2")"), std::wstring::npos) << narrow(both);
    }
}

} // namespace
