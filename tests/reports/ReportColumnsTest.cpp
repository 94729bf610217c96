// The report SQL rules without a server: the patterns' group numbering, the
// exclusion list, the column mapping and the prompt-column rewriting on
// hand-built report records and column lists.
#include "ReportSupport.h"

#include "core/AppConstants.h"
#include "reports/ReportSqlText.h"
#include "reports/ReportTables.h"

#include <boost/regex.hpp>

namespace
{

// Builds a column record by hand. The sid is the number in an s_N or saw_N name, and the tests
// pass -1 for a column that has no number yet. The defaults give a text column without table or
// display formula, so a test spells out only the fields its rule reads.
ColumnInfo column(const wchar_t* name, int32_t sid, const wchar_t* table = L"", int16_t type = sqltype::WVARCHAR,
                  const wchar_t* displayFormula = L"")
{
    ColumnInfo c;
    c.name = name;
    c.sid = sid;
    c.tableName = table;
    c.sqlType = type;
    c.displayFormula = displayFormula;
    return c;
}

std::vector<std::wstring> names(const ResultSet& rs)
{
    std::vector<std::wstring> out;
    for (const ColumnInfo& c : rs.columns())
        out.push_back(c.name);
    return out;
}

// Runs of white space as one blank, none before a comma, trimmed.
std::wstring blanksCollapsed(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        const bool blank = c == L' ' || c == L'\n' || c == L'\t';
        // A blank is dropped when the output is still empty or already ends in one, so the output
        // holds at most one blank in a row and never starts with one.
        if (blank && (out.empty() || out.back() == L' '))
            continue;
        // One pop_back is enough, because the check above lets at most one blank stand at the end
        // of the output: "x3 \n , x4" becomes "x3, x4".
        if (c == L',' && !out.empty() && out.back() == L' ')
            out.pop_back();
        out += blank ? L' ' : c;
    }
    while (!out.empty() && out.back() == L' ')
        out.pop_back();
    return out;
}

// The client gets the address of the shared application constants, not a family of its own. Tests
// build it once and change the family afterwards with FamilyGuard, so the family has to be read
// during each call. The wsdlV5 switch is the only setting the tests vary.
std::unique_ptr<CQuorvaneEx2> offlineClient(bool wsdlV5 = false)
{
    return std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false, wsdlV5, L"(1=2)",
                                          L"");
}

// Restores the client family the process started with.
struct FamilyGuard {
    // The member initialiser runs before the constructor body, so it reads the family before the
    // body changes it. The destructor puts it back even when a fatal assertion leaves the test
    // early, which keeps later tests independent.
    int saved = getAppConstants().clientFamily();
    explicit FamilyGuard(int family) { getAppConstants().setClientFamily(family); }
    ~FamilyGuard() { getAppConstants().setClientFamily(saved); }
};

} // namespace

TEST(ReportPatterns, SelectItemGroups)
{
    // The recursive select-item pattern: group 2 the expression, group 8 the
    // alias; a parenthesised s_N is read as the item's end (the backslash
    // alternative never matches SQL).
    struct Case {
        const wchar_t* text;
        std::vector<std::pair<std::wstring, std::wstring>> items;
    };
    // The second case shows that an s_N inside a quoted name is no alias. The third shows the cost
    // of reading a parenthesised alias as an end: MAX(s_1) s_2 falls apart into two items, "MAX("
    // with s_1 and ") " with s_2.
    const Case cases[] = {
        {LR"("A"."B" s_1, SUM("C"."D") s_12 ,)", {{LR"("A"."B" )", L"s_1"}, {LR"(SUM("C"."D") )", L"s_12"}}},
        {LR"("x s_9 y" s_3)", {{LR"("x s_9 y" )", L"s_3"}}},
        {LR"(MAX(s_1) s_2)", {{L"MAX(", L"s_1"}, {L") ", L"s_2"}}},
    };
    for (const Case& c : cases) {
        // Narrowing character by character is enough here because the case texts are plain ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
        // The regex iterator and its matches point into this string, so it must be a named object
        // that lives through the whole loop.
        const std::wstring text = c.text;
        std::vector<std::pair<std::wstring, std::wstring>> found;
        for (boost::wsregex_iterator it(text.begin(), text.end(), reportsql::selectItem()), end; it != end; ++it) {
            // The match size counts the whole match as entry 0, so nine groups give 10. A group
            // added to the pattern would shift the numbers 2 and 8 that are read below, and this
            // check reports it first.
            ASSERT_EQ(10u, it->size()) << "nine groups";
            found.emplace_back((*it)[2].str(), (*it)[8].str());
        }
        EXPECT_EQ(c.items, found);
    }
    // The calculated-column twin: parenthesised groups skipped whole, alias in group 6.
    const std::wstring flat = LR"(SUM(s_1) s_2)";
    // The match holds iterators into the searched text and not copies, which is why flat and
    // nested are named strings that outlive the reads of m.
    boost::wsmatch m;
    ASSERT_TRUE(boost::regex_search(flat, m, reportsql::selectItemFlat()));
    EXPECT_EQ(L"SUM(s_1) ", m[2].str());
    EXPECT_EQ(L"s_2", m[6].str());
    // Balanced parentheses recurse.
    const std::wstring nested = L" ((a)(b (c))) djm (x)";
    ASSERT_TRUE(boost::regex_search(nested, m, reportsql::balancedParentheses()));
    EXPECT_EQ(L"((a)(b (c)))", m[0].str());
}

TEST(ReportTableRules, NeedToAddWhere)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* exclusion;
        bool addWhere;
    };
    // True means the path is not on the list. Entries count only inside double quotes; blanks
    // around entries and commas are ignored and so is letter case. A backslash in the path is
    // passed over, so Q1\Plan equals the entry Q1Plan, while a blank inside the quotes is
    // significant and makes "Rev enue" a different report.
    const Case cases[] = {
        {L"/shared/Sales/Revenue", L"", true},
        {L"/shared/Sales/Revenue", LR"("/shared/Sales/Revenue")", false},
        {L"/shared/Sales/Revenue", LR"( "/x" ,  "/SHARED/sales/revenue"  )", false},
        {L"/shared/Sales/Revenue", L"/shared/Sales/Revenue", true},
        {L"/shared/Q1\\Plan", LR"("/shared/Q1Plan")", false},
        {L"/shared/Sales/Revenue", LR"("/shared/Sales/Rev enue")", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.addWhere, needToAddWhere(c.path, c.exclusion)) << c.exclusion;
}

TEST(ReportColumnMapping, DuplicatesAreRenamedAndStayUnique)
{
    auto client = offlineClient();
    ResultSet xml;
    // XML and schema columns are paired by sid here, 2 with saw_2 and 5 with saw_5, and the XML
    // name replaces the schema name. Because both XML names are the same, the table name is put in
    // front.
    xml.columns() = {column(L"Revenue", 2, L"Sales"), column(L"Revenue", 5, L"Sales")};
    ResultSet schema;
    schema.columns() = {column(L"saw_2", 2), column(L"saw_5", 5)};
    client->mapXMLandSQLtables(xml, schema, false);
    // Both duplicates become "Sales-Revenue"; the second is then made unique.
    EXPECT_EQ((std::vector<std::wstring>{L"Sales-Revenue", L"Sales-Revenue_2"}), names(schema));

    // Without a table name the sid is what tells duplicates apart, so the suffixes are 2 and 5. In
    // the case above the _2 was a counter, since that column has sid 5.
    xml.columns() = {column(L"Revenue", 2), column(L"Revenue", 5)};
    schema.columns() = {column(L"saw_2", 2), column(L"saw_5", 5)};
    client->mapXMLandSQLtables(xml, schema, false);
    EXPECT_EQ((std::vector<std::wstring>{L"Revenue_2", L"Revenue_5"}), names(schema));

    auto tenG = offlineClient(true);
    // The schema list is rebuilt because the previous call renamed it in place. With the wsdlV5
    // client the first duplicate keeps its plain name and only the later one gets its sid as
    // suffix.
    schema.columns() = {column(L"saw_2", 2), column(L"saw_5", 5)};
    tenG->mapXMLandSQLtables(xml, schema, false);
    EXPECT_EQ((std::vector<std::wstring>{L"Revenue", L"Revenue_5"}), names(schema));
}

TEST(ReportColumnMapping, HidingFollowsNamesAndExpressions)
{
    auto client = offlineClient();
    ResultSet xml;
    xml.columns() = {column(L"Brand", 1), column(L"THEN total", 3)};
    ResultSet schema;
    // Columns 0 and 2 have no XML partner. Both start hidden, yet only the one named 0 remains so,
    // which shows that the name decides and not the missing partner.
    schema.columns() = {column(L"0", 0), column(L"b", 1), column(L"c", 2), column(L"t", 3)};
    // Every flag starts at 1 so that an expected 0 proves the call cleared it and did not merely
    // leave the default.
    for (ColumnInfo& c : schema.columns())
        c.hidden = 1;
    schema.columns()[0].hidden = 1;
    client->mapXMLandSQLtables(xml, schema, false);
    EXPECT_EQ(1, schema.columns()[0].hidden) << "a column named 0 stays hidden";
    EXPECT_EQ(0, schema.columns()[1].hidden);
    EXPECT_EQ(0, schema.columns()[2].hidden);
    EXPECT_EQ(1, schema.columns()[3].hidden) << "named THEN ...";

    // By the select-list expression; THEN hides nothing for Power BI.
    const std::wstring query =
        L"SELECT 0 s_0, \"A\".\"b\" s_1, REPORT_AGGREGATE(\"A\".\"c\" BY) s_2, THEN 1 s_3 FROM \"SA\"";
    for (int family : {1, 2}) {
        FamilyGuard guard(family);
        // A fresh set for each family, so that flags set in the first round cannot carry over into
        // the second.
        ResultSet s;
        s.columns() = {column(L"0", 0), column(L"b", 1), column(L"c", 2), column(L"t", 3)};
        client->hideCalculatedColumnsfromQuery(s, query, false);
        // Here the expression decides, not the column name: the constant 0 is not hidden,
        // REPORT_AGGREGATE is hidden in both families, and THEN is hidden only in family 1. The
        // cast is needed because braces reject narrowing a non-constant int to uint8_t.
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, static_cast<uint8_t>(family == 2 ? 0 : 1)}),
                  (std::vector<uint8_t>{s.columns()[0].hidden, s.columns()[1].hidden, s.columns()[2].hidden,
                                        s.columns()[3].hidden}))
            << "family " << family;
        // The select item is a REPORT_SUM, which would count as calculated; the last argument
        // being true is what keeps the flag at 0.
        client->hideCalculatedColumnsfromQuery(s, L"SELECT REPORT_SUM(x) s_0 FROM \"SA\"", true);
        EXPECT_EQ(0, s.columns()[0].hidden) << "nothing when the formulas are saw_N names";
    }
}

TEST(ReportColumnMapping, LongNamesAreBoundedAndUnique)
{
    auto client = offlineClient();
    const std::wstring long130(130, L'x');
    const std::wstring long110(110, L'y');
    for (int family : {1, 2}) {
        FamilyGuard guard(family);
        ResultSet xml;
        xml.columns() = {column(long110.c_str(), 2)};
        ResultSet schema;
        // Only sid 2 has an XML partner. The first and third columns share both name and sid, so
        // they end up with the same text after the cut and force the uniqueness step.
        schema.columns() = {column(long130.c_str(), 1), column(long110.c_str(), 2), column(long130.c_str(), 1)};
        client->mapXMLandSQLtables(xml, schema, false);
        const size_t limit = family == 2 ? 100 : 125;
        // The full name would be 3 + 130 + 2 = 135 characters. Cutting it to 125 or 100 drops the
        // trailing _1, leaving C1_ followed by 122 or 97 times x.
        const std::wstring cut = (L"C1_" + long130 + L"_1").substr(0, 125).substr(0, limit);
        ASSERT_EQ(3u, schema.columns().size());
        EXPECT_EQ(cut, schema.columns()[0].name) << "family " << family;
        EXPECT_EQ(long110, schema.columns()[1].name) << "110 characters are kept";
        // The _2 overwrites the last two characters instead of being appended, so the name stays
        // within the limit: 123 + 2 = 125, or 98 + 2 = 100.
        EXPECT_EQ(cut.substr(0, limit - 2) + L"_2", schema.columns()[2].name) << "unique after the cut";
    }
}

TEST(ReportColumnMapping, SawFormulasPairByFormulaOrNumber)
{
    auto client = offlineClient();
    ResultSet xml;
    ColumnInfo byFormula = column(L"Year", -1);
    byFormula.sqlFormula = L"saw_7";
    ColumnInfo shortFormula = column(L"Short", -1);
    shortFormula.sqlFormula = L"saw_";
    ColumnInfo notNumeric = column(L"Odd", -1);
    notNumeric.sqlFormula = L"saw_x1";
    xml.columns() = {column(L"Month", -1), byFormula, shortFormula, notNumeric};
    xml.columns()[0].sqlFormula = L"saw_1";
    ResultSet schema;
    // Column y has sid 3 but display formula saw_7, and it must take the name Year from the XML
    // formula saw_7. Column z with number 0 is the trap for saw_ and saw_x1: if a number that
    // cannot be read were taken as 0, z would be renamed to Short or Odd.
    schema.columns() = {column(L"m", 1, L"", sqltype::WVARCHAR, L"saw_1"),
                        column(L"y", 3, L"", sqltype::WVARCHAR, L"saw_7"),
                        column(L"z", 0, L"", sqltype::WVARCHAR, L"saw_0")};
    client->mapXMLandSQLtables(xml, schema, true);
    EXPECT_EQ((std::vector<std::wstring>{L"Month", L"Year", L"z"}), names(schema))
        << "formulas too short or not numeric pair with nothing";
    // The XML columns still have sid -1 at this point, so an unchanged -1 shows that the call
    // assigned nothing.
    getS_idfromQuery_1(xml, L"SELECT a s_0 FROM \"SA\"", true);
    EXPECT_EQ(-1, xml.columns()[0].sid) << "no numbering with saw_N formulas";
}

TEST(ReportColumnMapping, XmlColumnsNumberedFromTheQuery)
{
    ResultSet xml;
    xml.columns() = {column(L"Brand", -1), column(L"Revenue", -1), column(L"Other", -1)};
    xml.columns()[0].sqlFormula = L" \"Products\".\"Brand\" ";
    xml.columns()[1].sqlFormula = L"SUM(\"Facts\".\"Revenue\")";
    xml.columns()[2].sqlFormula = L"\"X\".\"Y\"";
    // The query differs from the XML formulas in letter case and in blanks inside the parentheses,
    // and the first XML formula has blanks around it. The pairs must be found all the same, while
    // a formula that is absent from the query keeps -1.
    getS_idfromQuery_1(xml, L"SELECT \"products\".\"Brand\" s_4,\n  sum( \"Facts\".\"Revenue\" ) s_7\nFROM \"SA\"",
                       false);
    EXPECT_EQ(4, xml.columns()[0].sid);
    EXPECT_EQ(7, xml.columns()[1].sid);
    EXPECT_EQ(-1, xml.columns()[2].sid);
    EXPECT_EQ(L"\"Products\".\"Brand\"", xml.columns()[0].sqlFormula) << "trimmed in place";

    ResultSet parsed;
    parsed.columns() = {column(L"Brand", -1)};
    parsed.columns()[0].sqlFormula = L"\"Products\".\"Brand\"";
    // The parser route has to reach the same number from the alias s_2 as the pattern route does
    // from its own query.
    getSidUsingParser(parsed, L"SELECT \"Products\".\"Brand\" s_2 FROM \"SA\"", 0);
    EXPECT_EQ(2, parsed.columns()[0].sid);
}

TEST(ReportColumnMapping, MissingAliasesAndPositions)
{
    auto client = offlineClient();
    // A missing alias takes the number after the one before it: x3 follows s_1 and becomes s_2, x5
    // follows s_7 and becomes s_8. Existing aliases are not renumbered.
    std::wstring sql = L"SELECT x1 s_0, x2 s_1, x3, x4 s_7, x5 FROM \"SA\"";
    client->UpdateMissingColumnsSid(sql);
    EXPECT_EQ(L"SELECT x1 s_0, x2 s_1, x3 s_2, x4 s_7, x5 s_8 FROM \"SA\"", blanksCollapsed(sql));
    // The outer select reads from a bracketed union, and such a query must come back character for
    // character, even though x1 has no alias.
    std::wstring unionSql = L"SELECT x1 FROM ((SELECT x1 FROM \"A\") UNION (SELECT x1 FROM \"B\")) djm";
    const std::wstring before = unionSql;
    client->UpdateMissingColumnsSid(unionSql);
    EXPECT_EQ(before, unionSql);

    ResultSet schema;
    // Numbers are given by position. Column a takes s_3 from the first item; b keeps the 9 it
    // already has although the second item says s_4; c stays at -1 because x3 has no alias, and d
    // because the list has no fourth item.
    schema.columns() = {column(L"a", -1), column(L"b", 9, L"", sqltype::WVARCHAR, L"saw_9"), column(L"c", -1),
                        column(L"d", -1)};
    client->modifyTableInfoFor12C(schema, L"SELECT x1 s_3, x2 s_4, x3 FROM \"SA\"");
    EXPECT_EQ((std::vector<int32_t>{3, 9, -1, -1}),
              (std::vector<int32_t>{schema.columns()[0].sid, schema.columns()[1].sid, schema.columns()[2].sid,
                                    schema.columns()[3].sid}));
}

namespace
{

PromptedFilter prompt(const wchar_t* area, const wchar_t* formula)
{
    PromptedFilter p;
    p.subjectArea = area;
    p.formula = formula;
    return p;
}

} // namespace

TEST(PromptColumns, SelectedColumnsAreFoundAndMissingOnesAdded)
{
    auto client = offlineClient();
    struct Case {
        const char* name;
        std::wstring query;
        std::vector<PromptedFilter> prompts;
        std::wstring expected;
        // Keyed by the column's number and subject area; the value holds the prompt's formula and
        // the column's former heading. The heading is empty at this stage and is filled in by
        // PrefixPromptColumns.
        PromptColumnMap map;
    };
    const std::wstring sa = L"\"SA\"";
    // A prompt is matched by its formula being contained in an item, without regard to the closing
    // quote, so "T"."A" is found in "T"."AB" and takes s_1. An item serves one prompt only, hence
    // the exact "T"."AB" is added as s_2. A new column is numbered after the last item, which
    // first gets an alias if it has none. A prompt for a subject area the query does not read is
    // skipped, and the call still succeeds.
    const Case cases[] = {
        {"already selected as s_3",
         LR"(SELECT 0 s_0, "SA"."Time"."Year" s_3 FROM "SA")",
         {prompt(L"\"SA\"", LR"("Time"."Year")")},
         LR"(SELECT 0 s_0, "SA"."Time"."Year" s_3 FROM "SA")",
         {{{3, sa}, {LR"("Time"."Year")", L""}}}},
        {"no aliases: s_0, then s_1",
         LR"(SELECT a, b FROM "SA")",
         {prompt(L"\"SA\"", LR"("T"."C")")},
         LR"(SELECT a, b s_0, "T"."C" s_1 FROM "SA")",
         {{{1, sa}, {LR"("T"."C")", L""}}}},
        {"two in one item: the second is added",
         LR"(SELECT "T"."AB" s_1 FROM "SA")",
         {prompt(L"\"SA\"", LR"("T"."A")"), prompt(L"\"SA\"", LR"("T"."AB")")},
         LR"(SELECT "T"."AB" s_1, "T"."AB" s_2 FROM "SA")",
         {{{1, sa}, {LR"("T"."A")", L""}}, {{2, sa}, {LR"("T"."AB")", L""}}}},
        {"an empty formula is in every item",
         LR"(SELECT x s_4 FROM "SA")",
         {prompt(L"\"SA\"", L"")},
         LR"(SELECT x s_4 FROM "SA")",
         {{{4, sa}, {L"", L""}}}},
        {"other subject area: nothing",
         LR"(SELECT x s_4 FROM "SA")",
         {prompt(L"\"Other\"", L"\"T\".\"C\"")},
         LR"(SELECT x s_4 FROM "SA")",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubjectAreaInfo report;
        // The call rewrites the query in place, so it works on a copy of the const case.
        std::wstring query = c.query;
        ASSERT_TRUE(
            client->ModifyReportQueryForPromptColumns(report, query, c.prompts, {PromptFilterSet{L"\"SA\"", 1}}).ok());
        EXPECT_EQ(c.expected, query);
        EXPECT_EQ(c.expected, report.item.reportSql) << "without a sub-query the report SQL is the query";
        EXPECT_EQ(c.map, report.item.promptColumns);
    }
}

TEST(PromptColumns, UnionBranchesGetPlaceholders)
{
    auto client = offlineClient();
    SubjectAreaInfo report;
    report.unionReport = true;
    report.unionKeyword = L"UNION";
    // The filter holds a second FROM with a bracketed group, and it must survive untouched. Only
    // the union directly after the outer FROM is rebuilt, and the outer select list grows by the
    // new aliases.
    report.item.reportSql =
        L"SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, a s_1, b s_2 FROM \"A\") UNION (SELECT 0 s_0, a s_1, "
        L"b s_2 FROM \"B\")) djm WHERE s_1 IN (SELECT x FROM (SELECT 1 FROM \"C\")) ORDER BY 2";
    // A non-empty sub-query text marks a report whose SQL wraps the query. The value x is not the
    // real sub-query, so the place to rewrite has to be found from the SQL itself.
    report.item.subqueryText = L"x";
    std::wstring query = L"SELECT 0 s_0, a s_1, b s_2 FROM \"A\" UNION SELECT 0 s_0, a s_1, b s_2 FROM \"B\"";
    ASSERT_TRUE(client
                    ->ModifyReportQueryForPromptColumns(
                        report, query, {prompt(L"\"A\"", L"\"T\".\"C\""), prompt(L"\"B\"", L"\"T\".\"D\"")},
                        {PromptFilterSet{L"\"A\"", 1}, PromptFilterSet{L"\"B\"", 1}})
                    .ok());
    // All branches of a UNION need the same number of columns. The prompt for "A" becomes s_3
    // there and 0 s_3 in the other branch; the prompt for "B" becomes s_4 with 0 s_4 in the first.
    EXPECT_EQ(L"SELECT s_0, s_1, s_2, s_3, s_4 FROM ((SELECT 0 s_0, a s_1, b s_2, \"T\".\"C\" s_3, 0 s_4 FROM \"A\" ) "
              L"UNION (SELECT 0 s_0, a s_1, b s_2, 0 s_3, \"T\".\"D\" s_4 FROM \"B\")) djm WHERE s_1 IN (SELECT x FROM "
              L"(SELECT 1 FROM \"C\")) ORDER BY 2",
              report.item.reportSql)
        << "only the group right after FROM is replaced";

    // Over one subject area: no placeholders, the same aliases in both branches.
    SubjectAreaInfo same;
    same.unionReport = true;
    same.unionKeyword = L"UNION";
    same.item.reportSql =
        L"SELECT s_0, s_1 FROM ((SELECT 0 s_0, a s_1 FROM \"A\") UNION (SELECT 0 s_0, b s_1 FROM \"A\")) t";
    same.item.subqueryText = L"x";
    // Neither branch selects c, so it is added to both as s_2, the number after s_1. Both branches
    // read "A", so the one prompt applies to each of them.
    std::wstring q2 = L"SELECT 0 s_0, a s_1 FROM \"A\" UNION SELECT 0 s_0, b s_1 FROM \"A\"";
    ASSERT_TRUE(
        client->ModifyReportQueryForPromptColumns(same, q2, {prompt(L"\"A\"", L"c")}, {PromptFilterSet{L"\"A\"", 1}})
            .ok());
    EXPECT_EQ(
        L"SELECT s_0, s_1, s_2 FROM ((SELECT 0 s_0, a s_1, c s_2 FROM \"A\" ) UNION (SELECT 0 s_0, b s_1, c s_2 FROM "
        L"\"A\")) t",
        same.item.reportSql);
}

// Prompted columns that have no place in the report's SQL (a query, the outer
// query or a union branch without a SELECT ... FROM the steps read) fail with
// the report's name: the report's table would lack them.
TEST(PromptColumns, ColumnsWithoutAPlaceInTheReportSqlAreAFailure)
{
    struct Case {
        const char* name;
        bool unionReport;
        std::wstring reportSql, subquery, query;
    };
    // The first two fail on the query itself. In the third the query can take the column but the
    // outer SQL cannot, and in the fourth the second branch has no FROM before which a column or
    // placeholder could go.
    const Case cases[] = {
        {"a query without FROM", false, L"", L"", L"SELECT 1"},
        {"an empty query", false, L"", L"", L""},
        {"an outer query without SELECT ... FROM", false, L"VALUES (1)", L"x", LR"(SELECT a s_1 FROM "SA")"},
        {"a union branch without FROM", true, LR"(SELECT s_0 FROM ((SELECT 0 s_0 FROM "A") UNION (SELECT 1)) t)", L"x",
         LR"(SELECT 0 s_0 FROM "A" UNION SELECT 1)"},
    };
    auto client = offlineClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubjectAreaInfo report;
        report.name = L"/shared/Sales/Margins";
        report.unionReport = c.unionReport;
        report.unionKeyword = L"UNION";
        report.item.reportSql = c.reportSql;
        report.item.subqueryText = c.subquery;
        std::wstring query = c.query;
        // Prompts for both areas are passed so that one call fits all cases: "SA" is the area of
        // the third query and "A" that of the union.
        const Outcome placed = client->ModifyReportQueryForPromptColumns(
            report, query, {prompt(L"\"SA\"", LR"("T"."C")"), prompt(L"\"A\"", LR"("T"."C")")},
            {PromptFilterSet{L"\"SA\"", 1}, PromptFilterSet{L"\"A\"", 1}});
        EXPECT_FALSE(placed.ok());
        EXPECT_NE(std::wstring::npos, placed.reason().find(L"report [/shared/Sales/Margins]"))
            << wideToUtf8(placed.reason());
        EXPECT_NE(std::wstring::npos, placed.reason().find(L"SELECT ... FROM")) << wideToUtf8(placed.reason());
    }
}

TEST(PromptColumns, PrefixRenamesOnce)
{
    auto client = offlineClient();
    SubjectAreaInfo report;
    report.item.promptColumns[{5, L"\"SA\""}] = {LR"("Time"."Year")", L""};
    report.item.promptColumns[{6, L"\"SA\""}] = {LR"("Time"."Month")", L""};
    report.item.promptColumns[{7, L"\"SA\""}] = {L"x", L""};
    ResultSet rs;
    // The map is looked up through the number in the display formula, not through the sid. The
    // third column has sid 7 and the map has an entry 7, but its formula saw carries no number, so
    // it keeps its name.
    rs.columns() = {column(L"0_5", 5, L"", sqltype::WVARCHAR, L"saw_5"),
                    column(L"Month", 6, L"", sqltype::WVARCHAR, L"saw_6"),
                    column(L"Short", 7, L"", sqltype::WVARCHAR, L"saw")};
    rs.columns()[0].hidden = 1;
    client->PrefixPromptColumns(report, rs);
    // The heading 0_5 says nothing of Year, so the new name comes from the last part of the
    // prompt's formula, "Time"."Year".
    EXPECT_EQ((std::vector<std::wstring>{L"Prompt-Year", L"Prompt-Month", L"Short"}), names(rs));
    EXPECT_EQ(0, rs.columns()[0].hidden);
    EXPECT_EQ(L"0_5", (report.item.promptColumns[{5, L"\"SA\""}].second)) << "the heading it had";
    client->PrefixPromptColumns(report, rs);
    EXPECT_EQ((std::vector<std::wstring>{L"Prompt-Year", L"Prompt-Month", L"Short"}), names(rs)) << "never twice";
}

namespace
{

// What a report's filter or a calculated item may hold that reads as SQL.
const std::vector<std::wstring> kReportTriggers = {L"x WHERE y",    L"FROM \"/shared/a\"", L"saw_1",       L"s_1",
                                                   L"--",           L"UNION SELECT 1",     L"REPORT_SUM(", L") (",
                                                   L"SELECT a FROM"};

// Doubling the quote character keeps the text one SQL literal or quoted name: with a double quote,
// FROM "/shared/a" becomes FROM ""/shared/a"". Without it the text would end early and its rest
// would be read as code.
std::wstring doubledQuotes(const std::wstring& text, wchar_t quote)
{
    std::wstring out;
    for (wchar_t c : text) {
        out += c;
        if (c == quote)
            out += c;
    }
    return out;
}

// The text in one place of a select list: an item of its own (a literal, a
// quoted name) or a comment between items.
struct ItemPlace {
    const char* name;
    std::wstring (*hold)(const std::wstring&);
};

// The literal and the quoted name add an item of their own with alias s_9, while the comments add
// none. The line comment must end in a line break, otherwise it would swallow the rest of the
// query.
const ItemPlace kItemPlaces[] = {
    {"literal", [](const std::wstring& t) { return L", '" + doubledQuotes(t, L'\'') + L"' s_9"; }},
    {"quoted name", [](const std::wstring& t) { return L", \"" + doubledQuotes(t, L'"') + L"\" s_9"; }},
    {"block comment", [](const std::wstring& t) { return L" /* " + t + L" */"; }},
    {"line comment", [](const std::wstring& t) { return L" -- " + t + L"\n"; }},
};

std::wstring withPlace(const std::wstring& sql, const std::wstring& place)
{
    std::wstring out = sql;
    const size_t at = out.find(L"{P}");
    return at == std::wstring::npos ? out : out.replace(at, 3, place);
}

std::wstring allReplaced(std::wstring text, const std::wstring& what, const std::wstring& with)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text cannot loop. An empty search text is ruled out first because it would be found at every
    // position.
    for (size_t at = text.find(what); !what.empty() && at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

// Table: the report SQL's select list and filter hold a trigger in each place;
// the prompt columns, the column numbering and the hidden calculated columns
// come out as with a neutral text there, and the trigger reaches the report
// SQL unchanged.
TEST(ReportCodeReading, PromptColumnsAndColumnMappingReadTheCodeOnly)
{
    auto client = offlineClient();
    const std::wstring plain = LR"(SELECT 0 s_0, "T"."A" s_1{P}, REPORT_SUM("T"."B") s_2 FROM "SA" WHERE 1 = 1)";
    const std::wstring unionQuery = LR"(SELECT 0 s_0, "T"."A" s_1{P} FROM "A" WHERE 1 = 1 UNION )"
                                    LR"(SELECT 0 s_0, "T"."A" s_1 FROM "B")";
    for (const ItemPlace& place : kItemPlaces) {
        for (const std::wstring& trigger : kReportTriggers) {
            // A trigger with an end-of-comment mark would close the block comment itself, and its
            // rest would rightly be code.
            if (std::string(place.name) == "block comment" && trigger.find(L"*/") != std::wstring::npos)
                continue;
            SCOPED_TRACE(std::string(place.name) + " | " + wideToUtf8(trigger));
            const std::wstring held = place.hold(trigger);
            // The neutral text sits in the same kind of place, so both runs have the same number
            // of items and the same aliases, and any difference comes from the trigger alone.
            const std::wstring neutral = place.hold(L"zz");

            // Prompt columns of a plain report.
            auto prompted = [&](const std::wstring& p) {
                SubjectAreaInfo report;
                std::wstring query = withPlace(plain, p);
                EXPECT_TRUE(client
                                ->ModifyReportQueryForPromptColumns(report, query, {prompt(L"\"SA\"", LR"("T"."C")")},
                                                                    {PromptFilterSet{L"\"SA\"", 1}})
                                .ok());
                return std::make_pair(report.item.reportSql, report.item.promptColumns);
            };
            const auto got = prompted(held);
            const auto base = prompted(neutral);
            // The trigger is swapped for the neutral text only after the rewriting. Had the
            // rewriting altered it, the exact text would not be found and the comparison would
            // fail.
            EXPECT_EQ(wideToUtf8(allReplaced(got.first, held, neutral)), wideToUtf8(base.first));
            EXPECT_EQ(got.second, base.second);

            // Prompt columns of a union report: one placeholder per branch.
            auto unionPrompted = [&](const std::wstring& p) {
                SubjectAreaInfo report;
                report.unionReport = true;
                report.unionKeyword = L"UNION";
                // Only the first branch carries the trigger; one such as UNION SELECT 1 must not
                // be taken for a further branch.
                const std::wstring query0 = withPlace(unionQuery, p);
                report.item.reportSql = L"SELECT s_0, s_1 FROM (" + query0 + L") djm";
                report.item.subqueryText = L"x";
                std::wstring query = query0;
                EXPECT_TRUE(client
                                ->ModifyReportQueryForPromptColumns(
                                    report, query, {prompt(L"\"A\"", LR"("T"."C")"), prompt(L"\"B\"", LR"("T"."D")")},
                                    {PromptFilterSet{L"\"A\"", 1}, PromptFilterSet{L"\"B\"", 1}})
                                .ok());
                return report.item.reportSql;
            };
            EXPECT_EQ(wideToUtf8(allReplaced(unionPrompted(held), held, neutral)), wideToUtf8(unionPrompted(neutral)));

            // Column numbers from the query, hidden calculated columns.
            auto mapped = [&](const std::wstring& p) {
                ResultSet xml;
                xml.columns() = {column(L"A", -1), column(L"B", -1)};
                xml.columns()[0].sqlFormula = LR"("T"."A")";
                xml.columns()[1].sqlFormula = LR"(REPORT_SUM("T"."B"))";
                const std::wstring query = withPlace(plain, p);
                getS_idfromQuery_1(xml, query, false);
                ResultSet schema;
                schema.columns() = {column(L"A", 1), column(L"B", 2)};
                client->hideCalculatedColumnsfromQuery(schema, query, false);
                // The two numbers and the two hidden flags go into one vector so that a single
                // comparison covers both functions.
                return std::vector<int32_t>{xml.columns()[0].sid, xml.columns()[1].sid, schema.columns()[0].hidden,
                                            schema.columns()[1].hidden};
            };
            EXPECT_EQ(mapped(held), mapped(neutral));
            // Fixes the neutral result itself, since two equally wrong runs would pass the
            // comparison above. Column B is hidden because its item is a REPORT_SUM, and A must
            // stay visible even with REPORT_SUM( in a comment beside it.
            EXPECT_EQ(mapped(neutral), (std::vector<int32_t>{1, 2, 0, 1}));
        }
    }
}

// A prompted column is selected by an item only where the item's code names
// it: the same formula inside a literal selects nothing, so it is added.
TEST(ReportCodeReading, APromptFormulaInALiteralIsNotSelected)
{
    auto client = offlineClient();
    SubjectAreaInfo report;
    // The prompt's formula stands in this query only between single quotes. A search of the raw
    // text would find it in the CASE item and map the prompt to s_1.
    std::wstring query = LR"(SELECT 0 s_0, CASE WHEN "T"."A" = '"T"."C"' THEN 1 END s_1 FROM "SA")";
    ASSERT_TRUE(client
                    ->ModifyReportQueryForPromptColumns(report, query, {prompt(L"\"SA\"", LR"("T"."C")")},
                                                        {PromptFilterSet{L"\"SA\"", 1}})
                    .ok());
    EXPECT_EQ(LR"(SELECT 0 s_0, CASE WHEN "T"."A" = '"T"."C"' THEN 1 END s_1, "T"."C" s_2 FROM "SA")",
              report.item.reportSql);
    // The key has number 2, that of the added column, and not 1, that of the CASE item.
    EXPECT_EQ((PromptColumnMap{{{2, L"\"SA\""}, {LR"("T"."C")", L""}}}), report.item.promptColumns);
}
