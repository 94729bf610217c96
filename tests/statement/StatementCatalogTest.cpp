// The statement's catalog answers over a connection whose BI server is a
// table in memory: which rows SQLTablesW and SQLColumnsW give, which requests
// they cause, the subject area a query reads and SELECT * from the catalog.
#include "../core/SettingsTestEnv.h"

#include "ksobiee/BIError.h"
#include "statement/catalog/StatementCatalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <map>
#include <vector>

namespace
{

using Rows = std::vector<std::wstring>;

// Builds a column as the connection's catalog holds it, with the type the server gives and the
// type the driver reports kept apart. column(L"Amount", 2, 2) is a nullable NUMERIC that is
// reported as DOUBLE and is not the KSID column.
SubjectAreaColumn column(const std::wstring& name, int32_t type, int32_t ordinal, bool nullable = true)
{
    SubjectAreaColumn c;
    c.name = name;
    c.sqlType = type;
    // NUMERIC (2) is reported as DOUBLE (8), and other types pass through. The tests expect the
    // reported type, so Amount shows as 8 in the column rows, in the column types and after SELECT
    // *.
    c.reportedSqlType = type == 2 ? 8 : type;
    c.nullable = nullable;
    c.ordinal = ordinal;
    // Ordinal 0 is what makes a column the KSID column, so the columns a test passes to table()
    // are numbered from 1.
    c.ksid = ordinal == 0;
    return c;
}

// Builds a described table with KSID in front of the given columns. With no given columns the
// table still has one column, KSID, and that is the case the ignoreEmptyTables setting treats as
// empty.
TableInfo table(const std::wstring& area, const std::wstring& name, std::vector<SubjectAreaColumn> serverColumns)
{
    // The same server text is accepted as a catalog argument by the column listing;
    // ColumnsTakeNamesAsTablesDo asks for it by this text.
    TableInfo t(L"http://bi");
    t.name = name;
    t.catalogPath = area;
    t.columns.push_back(column(L"KSID", -9, 0));
    t.columns.insert(t.columns.end(), serverColumns.begin(), serverColumns.end());
    return t;
}

// A connection whose server lists three subject areas. Every load replaces
// the connection's catalog by a copy, as the driver's store does, so a
// listing that held on to an entry across a load would read freed memory.
class FakeConnection : public CatalogConnection
{
  public:
    // What the server would answer. The data serves the expectations below: Orders stands before
    // Order Lines so that sorting by name shows, Headings has no column but KSID, and one area
    // name holds a blank and parentheses to test that patterns take them literally.
    std::map<std::wstring, std::list<TableInfo>> server{
        {L"Sales",
         {table(L"Sales", L"Orders", {column(L"Id", 4, 1, false), column(L"Amount", 2, 2)}),
          table(L"Sales", L"Headings", {}), table(L"Sales", L"Order Lines", {column(L"When", 93, 1)})}},
        {L"HR", {table(L"HR", L"People", {column(L"Name", 12, 1)})}},
        {L"Finance (EU)", {table(L"Finance (EU)", L"Ledger", {column(L"Sum", 8, 1)})}},
    };
    // The catalog the connection has loaded so far. Clearing it puts the connection back to its
    // state before any request, while the logs below keep growing.
    CatalogMap own;
    // The names given to loadCatalog, in call order, so a test can tell both how often the catalog
    // was loaded and what was asked for.
    std::vector<std::wstring> loads;
    // The subject areas whose tables were requested, in order. A refused request is in it too,
    // while an answer from the catalog is not.
    std::vector<std::wstring> described;
    std::set<std::wstring> refused; // subject areas the server does not describe
    bool reports = false;

    CatalogMap& catalog() override { return own; }
    // Adds the areas that the catalog does not hold yet, by name and without their tables, which
    // are left to getTables. The name asked for is only recorded: a load for Sales brings in HR
    // and Finance (EU) as well.
    bool loadCatalog(const std::wstring& name, bool) override
    {
        loads.push_back(name);
        CatalogMap fresh = own;
        for (const auto& area : server) {
            // An entry already held is kept as it is, with its tables and its tablesLoaded flag.
            // Without this a second load would drop described tables, and a known area would be
            // asked for again.
            if (fresh.count(area.first))
                continue;
            SubjectAreaInfo info(L"http://bi");
            info.name = area.first;
            fresh[area.first] = info;
        }
        own = fresh;
        return true;
    }
    std::wstring dataSourceServer() const override { return L"bi.example:9502"; }
    bool showReports() const override { return reports; }
    // Stands for the request that describes one subject area. It fills the entry in place and sets
    // tablesLoaded, which makes later calls for that entry return without a request.
    Outcome getTables(SubjectAreaInfo& entry, ErrorInfo& why) override
    {
        // Reports and loaded entries are answered before anything is recorded, so a test can add
        // such an entry by hand although the server map has no area of that name.
        if (entry.report || entry.tablesLoaded)
            return Outcome::success();
        described.push_back(entry.name);
        if (refused.count(entry.name)) {
            // The entry is left untouched on a refusal, with tablesLoaded still false, so the next
            // call asks again instead of taking the area for one without tables.
            why.message = L"Subject area service is restarting";
            return Outcome::failure(why.message);
        }
        // The entry's name should be a key of the server map: operator[] adds an empty list for an
        // unknown name, and a later load would then offer it as a subject area.
        entry.tables = server[entry.name];
        entry.tablesLoaded = true;
        return Outcome::success();
    }
    int updateReportsData(SubjectAreaInfo&, ErrorInfo&) override { return 0; }
};

// Type attributes as the driver's type table gives them, for the types used here.
void fillTypes(ColumnInfo& c)
{
    // The switch sees the reported type, so a NUMERIC column arrives here as 8 and gets the
    // attributes of a double. A field that a case does not set, such as the radix of a timestamp,
    // is expected to come out as NULL.
    switch (c.sqlType) {
    case 4:
        c.typeName = L"integer";
        c.columnSize = 10;
        c.length = 4;
        c.radix = 10;
        c.octetLength = 4;
        break;
    case 8:
        c.typeName = L"double";
        c.columnSize = 15;
        c.length = 8;
        c.radix = 2;
        c.octetLength = 8;
        break;
    case 93:
        c.typeName = L"type_timestamp";
        c.columnSize = 26;
        // Only for this type do length and octetLength differ, so the timestamp row is the one
        // that shows which of them BUFFER_LENGTH is taken from: 16, not 50.
        c.length = 50;
        c.octetLength = 16;
        break;
    // Covers KSID (-9) and the Name column (12). The size 65535 is above 32767, the largest
    // SMALLINT, which the check on the type of COLUMN_SIZE relies on.
    default:
        c.typeName = L"text";
        c.columnSize = 65535;
        c.length = 200;
        c.octetLength = 200;
        break;
    }
}

class StatementCatalogTest : public testing::Test
{
  protected:
    FakeConnection connection;
    ResultSet result;
    // Tables with only KSID are ignored unless a test changes the setting, which keeps Headings
    // out of the table listings. The second value is the function that fills in the type
    // attributes.
    StatementCatalogOptions options{true, fillTypes};

    // Gives a new StatementCatalog for each request, over the one connection and the one result.
    // What carries over from call to call is therefore what the connection's catalog and the
    // result hold. A test changes options before it calls this.
    StatementCatalog listing() { return StatementCatalog(connection, result, options); }

    // Each row as its cells joined with "|".
    Rows rows() const
    {
        Rows out;
        for (const ResultRow& row : result.rows()) {
            std::wstring line;
            // A bar goes before each cell but the first, so five cells give four bars. A cell
            // without text adds nothing, which is why the catalog enumeration reads as the server
            // name followed by four bars.
            for (size_t i = 0; i < row.size(); ++i)
                line += (i ? L"|" : L"") + row[i];
            out.push_back(line);
        }
        return out;
    }
    Rows columnNames() const
    {
        Rows out;
        for (const ColumnInfo& c : result.columns())
            out.push_back(c.name);
        return out;
    }
};

TEST_F(StatementCatalogTest, TablesAnswersByArguments)
{
    // Null and an empty string are different arguments. For the schema Sales, a null table gives
    // its two tables, while an empty one gives the same two and then the VIEW row of the area
    // itself.
    const wchar_t* null = nullptr;
    // ODBC's order: type, catalog, schema, table name (not the server's order).
    const Rows everyTable{L"bi.example:9502|Finance (EU)|Ledger|TABLE|", L"bi.example:9502|HR|People|TABLE|",
                          L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|"};
    // In the patterns "_" stands for one character and "%" for any number. So s_LES matches Sales,
    // ORDER % needs the blank and takes Order Lines but not Orders, and Sales_ wants a sixth
    // character and finds nothing. Finding nothing is an empty result with return code 0, not a
    // failure.
    struct Case {
        const char* what;
        const wchar_t *catalog, *schema, *table, *types;
        Rows expected;
    } cases[] = {
        // ODBC's enumerations: the one column filled, the others NULL.
        {"catalog enumeration", L"%", L"", L"", null, {L"bi.example:9502||||"}},
        // A null pattern argument is "all": pyodbc's cursor.tables(), Ruby's db.tables.
        {"all null: every table", null, null, null, null, everyTable},
        {"catalog pattern, nothing else", L"%", null, null, null, everyTable},
        {"empty schema without a catalog: every table", null, L"", L"%", null, everyTable},
        {"LibreOffice: table and type patterns", null, null, L"%", L"%", everyTable},
        {"every schema, null table", null, L"%", null, null, everyTable},
        {"the catalog by its name", L"bi.example:9502", L"%", L"%", null, everyTable},
        {"another catalog", L"other", L"%", L"%", null, {}},
        // Tableau's listings: the catalog, the subject areas, one subject area.
        {"catalog given, empty schema", L"bi.example:9502", L"", L"%", null, {L"bi.example:9502|||VIEW|"}},
        {"every subject area",
         L"",
         L"%",
         L"",
         null,
         {L"bi.example:9502|Finance (EU)||VIEW|Finance (EU)", L"bi.example:9502|HR||VIEW|HR",
          L"bi.example:9502|Sales||VIEW|Sales"}},
        {"a subject area and an empty table: its tables, then its own row",
         null,
         L"Sales",
         L"",
         null,
         {L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|",
          L"bi.example:9502|Sales||VIEW|Sales"}},
        {"one subject area: its tables; the table with only KSID left out",
         null,
         L"Sales",
         null,
         null,
         {L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|"}},
        {"schema and table patterns, case ignored",
         null,
         L"s_LES",
         L"ORDER %",
         null,
         {L"bi.example:9502|Sales|Order Lines|TABLE|"}},
        {"name with parentheses", null, L"Finance (EU)", L"%", null, {L"bi.example:9502|Finance (EU)|Ledger|TABLE|"}},
        {"parentheses are characters of the name", null, L"Finance EU", L"%", null, {}},
        {"escaped wildcards without a wildcard beside them", null, L"Finance\\_(EU)", L"Ledger", null, {}},
        {"a catalog pattern", L"bi.example:95__", L"HR", null, null, {L"bi.example:9502|HR|People|TABLE|"}},
        {"no match", null, L"Sales_", null, null, {}},
        {"table pattern, no schema argument",
         null,
         null,
         L"%L%",
         null,
         {L"bi.example:9502|Finance (EU)|Ledger|TABLE|", L"bi.example:9502|HR|People|TABLE|",
          L"bi.example:9502|Sales|Order Lines|TABLE|"}},
        {"every table of every subject area",
         L"",
         L"%",
         L"ORDER%",
         null,
         {L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|"}},
        {"type % with a table pattern",
         L"",
         L"%",
         L"Ord%",
         L"%",
         {L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|"}},
        {"unquoted type list with a table pattern",
         null,
         null,
         L"People",
         L"TABLE,VIEW",
         {L"bi.example:9502|HR|People|TABLE|"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with nothing loaded, so it must load and describe what it lists and
        // cannot pass on the work of the case before it.
        connection.own.clear();
        EXPECT_EQ(listing().getTableInfo(c.catalog, c.schema, c.table, c.types), 0);
        EXPECT_EQ(rows(), c.expected);
        // The five columns are checked for the cases without rows too, since an empty listing
        // still has to describe its result.
        EXPECT_EQ(columnNames(), (Rows{L"TABLE_CAT", L"TABLE_SCHEM", L"TABLE_NAME", L"TABLE_TYPE", L"REMARKS"}));
    }
}

TEST_F(StatementCatalogTest, TableTypesEnumeratedAndFiltered)
{
    // The type list may be quoted or not. A subject area's own row has the type VIEW and appears
    // only for an empty table argument, so the same VIEW filter gives one row for an empty table
    // and none for a null one.
    struct Case {
        const char* what;
        const wchar_t *schema, *table, *types;
        Rows expected;
    } cases[] = {
        {"type enumeration", L"", L"", L"%", {L"|||TABLE|", L"|||VIEW|"}},
        {"views only", L"Sales", L"", L"VIEW", {L"bi.example:9502|Sales||VIEW|Sales"}},
        {"views only, no table argument: a subject area is no view of it", L"Sales", nullptr, L"VIEW", {}},
        {"tables only, quoted list",
         L"Sales",
         nullptr,
         L"'TABLE', 'SYSTEM TABLE'",
         {L"bi.example:9502|Sales|Order Lines|TABLE|", L"bi.example:9502|Sales|Orders|TABLE|"}},
        {"both", L"Sales", L"Orders", L"TABLE,VIEW", {L"bi.example:9502|Sales|Orders|TABLE|"}},
        {"a type the driver has not", L"Sales", nullptr, L"SYNONYM", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listing().getTableInfo(L"", c.schema, c.table, c.types), 0);
        EXPECT_EQ(rows(), c.expected);
    }
}

TEST_F(StatementCatalogTest, TableRemarksAreTheServersDescription)
{
    ASSERT_TRUE(connection.loadCatalog(L"%", false));
    // The reference is good only until the next load, which replaces the catalog's contents, so
    // the entry is completed before the listing is asked for.
    SubjectAreaInfo& area = connection.own[L"Described"];
    area.name = L"Described";
    area.server = L"http://bi";
    // Marks the entry as described. Otherwise getTables would ask the server for an area it does
    // not have and overwrite the tables added below.
    area.tablesLoaded = true;
    // Three kinds of description: plain text is passed on, a leading arrow is removed together
    // with the blanks after it, and an empty text stays empty. The tables are added as Plain,
    // InFolder, None and expected back sorted by name.
    for (const auto& [name, description] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"Plain", L"Orders placed"}, {L"InFolder", L"->  Lines of an order"}, {L"None", L""}}) {
        TableInfo t = table(L"Described", name, {column(L"Id", 4, 1)});
        t.description = description;
        area.tables.push_back(t);
    }
    EXPECT_EQ(listing().getTableInfo(nullptr, L"Described", L"%", nullptr), 0);
    EXPECT_EQ(rows(),
              (Rows{L"bi.example:9502|Described|InFolder|TABLE|Lines of an order",
                    L"bi.example:9502|Described|None|TABLE|", L"bi.example:9502|Described|Plain|TABLE|Orders placed"}));
}

TEST_F(StatementCatalogTest, TablesLoadOnlyWhatTheyList)
{
    // The calls build on each other, because the logs and the catalog are not cleared in between.
    // The order goes from the request that needs least to the one that describes an area, and then
    // repeats the last.
    EXPECT_EQ(listing().getTableInfo(L"%", L"", L"", nullptr), 0);
    EXPECT_TRUE(connection.loads.empty()) << "the catalog enumeration needs no catalog";
    EXPECT_EQ(listing().getTableInfo(L"", L"%", L"", nullptr), 0);
    EXPECT_EQ(connection.loads, Rows{L"%"});
    EXPECT_TRUE(connection.described.empty()) << "the list of subject areas describes none";
    // The schema pattern has to be applied to the area names before tables are requested: H%
    // matches HR alone, so Sales and Finance (EU) must not be described.
    EXPECT_EQ(listing().getTableInfo(L"", L"H%", L"", nullptr), 0);
    EXPECT_EQ(connection.described, Rows{L"HR"});
    EXPECT_EQ(listing().getTableInfo(L"", L"H%", L"", nullptr), 0);
    EXPECT_EQ(connection.described, Rows{L"HR"}) << "described tables stay in the connection's catalog";
}

TEST_F(StatementCatalogTest, EmptyTablesListedWhenTheSettingIsOffOrForReports)
{
    // With the setting off, Headings is listed although KSID is its only column.
    options.ignoreEmptyTables = false;
    EXPECT_EQ(listing().getTableInfo(nullptr, L"Sales", L"Head%", nullptr), 0);
    EXPECT_EQ(rows(), Rows{L"bi.example:9502|Sales|Headings|TABLE|"});

    options.ignoreEmptyTables = true;
    connection.own.clear();
    ASSERT_TRUE(connection.loadCatalog(L"%", false));
    SubjectAreaInfo& report = connection.own[L"/shared/R"];
    report.name = L"/shared/R";
    report.server = L"http://bi";
    // The report flag alone makes getTables return without a request; tablesLoaded is not set
    // here. It also exempts the table from the empty-table rule: Rep has no columns at all and is
    // listed with the setting on.
    report.report = true;
    TableInfo described(L"http://bi");
    described.name = L"Rep";
    described.catalogPath = L"/shared/R";
    report.tables.push_back(described);
    EXPECT_EQ(listing().getTableInfo(nullptr, L"/shared/R", L"%", nullptr), 0);
    // No description was set for Rep, and REMARKS holds the table's name. For a table of a subject
    // area without a description the same cell is expected empty.
    EXPECT_EQ(rows(), Rows{L"bi.example:9502|/shared/R|Rep|TABLE|Rep"});
}

TEST_F(StatementCatalogTest, ColumnNameAndTablePatterns)
{
    struct Case {
        const char* what;
        const wchar_t *schema, *table, *column;
        Rows names;
    } cases[] = {
        {"column pattern", L"Sales", L"Orders", L"A%", {L"Amount"}},
        {"one character", L"Sales", L"Orders", L"I_", {L"Id"}},
        {"every column", L"Sales", L"Orders", L"%", {L"KSID", L"Id", L"Amount"}},
        {"table pattern", L"Sales", L"Order%", L"W%", {L"When"}},
        {"schema pattern", L"S%", L"Orders", L"Id", {L"Id"}},
        {"no column of that name", L"Sales", L"Orders", L"Nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listing().getColumnInfo(nullptr, c.schema, c.table, c.column), 0);
        Rows names;
        // Cell 3 is COLUMN_NAME, counted from 0 after the catalog, the schema and the table.
        for (const ResultRow& row : result.rows())
            names.push_back(row[3]);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(StatementCatalogTest, ColumnsByTableNameThenPosition)
{
    // The server describes Orders, Headings, Order Lines in that order.
    EXPECT_EQ(listing().getColumnInfo(nullptr, L"Sales", nullptr, nullptr), 0);
    Rows names;
    // Cell 16 is ORDINAL_POSITION. It counts from 1 with KSID included, so When, which has ordinal
    // 1 on the server side, is expected at position 2.
    for (const ResultRow& row : result.rows())
        names.push_back(row[2] + L"." + row[3] + L"." + row[16]);
    // Headings appears here although ignoreEmptyTables is on: the setting drops it from the table
    // listing, not from the column listing.
    EXPECT_EQ(names, (Rows{L"Headings.KSID.1", L"Order Lines.KSID.1", L"Order Lines.When.2", L"Orders.KSID.1",
                           L"Orders.Id.2", L"Orders.Amount.3"}));
}

TEST_F(StatementCatalogTest, ColumnsListKsidFirstWithTypeAttributes)
{
    EXPECT_EQ(listing().getColumnInfo(nullptr, L"Sales", L"Orders", nullptr), 0);
    EXPECT_EQ(connection.loads, Rows{L"Sales"}) << "columns asked for before any table listing load the catalog";
    // Id was made not nullable, so its NULLABLE is 0 and its IS_NULLABLE is NO, and its ordinal 1
    // becomes position 3 minus one, that is 2, because KSID takes position 1. Amount shows the
    // reported type 8 and the radix 2 of a double.
    EXPECT_EQ(rows(), (Rows{
                          // ORDINAL_POSITION from 1, as in SELECT *; BUFFER_LENGTH the
                          // octet length; CHAR_OCTET_LENGTH, DECIMAL_DIGITS and
                          // NUM_PREC_RADIX NULL where the type has none.
                          L"bi.example:9502|Sales|Orders|KSID|-9|text|65535|200|||1|||-9||200|1|YES",
                          L"bi.example:9502|Sales|Orders|Id|4|integer|10|4|0|10|0|||4|||2|NO",
                          L"bi.example:9502|Sales|Orders|Amount|8|double|15|8||2|1|||8|||3|YES",
                      }));
    // Eighteen is the number of columns ODBC defines for SQLColumns. The check is an ASSERT
    // because the next lines index into the list.
    ASSERT_EQ(result.columns().size(), 18u);
    EXPECT_EQ(result.columns()[6].name, L"COLUMN_SIZE");
    EXPECT_EQ(result.columns()[6].sqlType, 4) << "65535 does not fit a SMALLINT";
    EXPECT_EQ(result.tableName(), L"Orders");

    // The second listing goes into the same result and must replace the three rows of Orders: two
    // are expected, KSID and When.
    EXPECT_EQ(listing().getColumnInfo(nullptr, L"Sales", L"Order Lines", nullptr), 0);
    ASSERT_EQ(result.rows().size(), 2u);
    EXPECT_EQ(rows()[1], L"bi.example:9502|Sales|Order Lines|When|93|type_timestamp|26|16|0||1|||9|3||2|YES")
        << "a timestamp's SQL_DATA_TYPE is SQL_DATETIME with subcode 3, its BUFFER_LENGTH 16 bytes";
}

TEST_F(StatementCatalogTest, ColumnsTakeNamesAsTablesDo)
{
    // The counts include KSID: 3 for Orders, 2 for People or Ledger. Order_ gives 3 and not 5
    // because "_" stands for exactly one character, which fits Orders but not Order Lines.
    struct Case {
        const char* what;
        const wchar_t *catalog, *schema, *table;
        size_t rows;
    } cases[] = {
        // Letter case is ignored as SQLTablesW ignores it (it used to count
        // here unless the name held "%" or "_").
        {"schema differing in case", nullptr, L"sales", L"Orders", 3},
        {"table differing in case", nullptr, L"Sales", L"orders", 3},
        {"schema pattern", nullptr, L"Sal%", L"Orders", 3},
        {"table pattern", nullptr, L"Sales", L"Order_", 3},
        {"escaped name without a wildcard", nullptr, L"Finance (EU)", L"Ledg\\%", 0},
        {"parentheses are characters of the name", nullptr, L"Finance EU", L"Ledger", 0},
        {"name with parentheses", nullptr, L"Finance _EU_", L"Ledger", 2},
        // The catalog is a name, not a pattern.
        {"catalog pattern", L"bi.example:95__", L"Sales", L"Orders", 0},
        {"catalog in another case", L"BI.EXAMPLE:9502", L"Sales", L"Orders", 3},
        {"other server", L"http://other", L"Sales", L"Orders", 0},
        {"catalog is the server text", L"http://bi", L"Sales", L"Orders", 3},
        {"catalog is the enumeration's SERVER text", L"bi.example:9502", L"Sales", L"Orders", 3},
        {"table only: every subject area is searched", L"", L"", L"People", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listing().getColumnInfo(c.catalog, c.schema, c.table, nullptr), 0);
        EXPECT_EQ(result.rows().size(), c.rows);
    }
}

TEST_F(StatementCatalogTest, TableColumnTypesLoadTheTableAsColumnsDo)
{
    // A fresh connection: the subject area is loaded and described on the
    // first ask, as SQLColumnsW does, then answered from the catalog.
    std::vector<ColumnInfo> columns;
    ASSERT_TRUE(listing().tableColumnTypes(L"Sales", L"Orders", columns));
    EXPECT_EQ(connection.loads, (std::vector<std::wstring>{L"Sales"}));
    EXPECT_EQ(connection.described, (std::vector<std::wstring>{L"Sales"}));
    ASSERT_EQ(columns.size(), 2u); // KSID left out
    EXPECT_EQ(columns[0].name, L"Id");
    EXPECT_EQ(columns[0].sqlType, 4);
    EXPECT_EQ(columns[0].columnSize, 10);
    EXPECT_EQ(columns[1].name, L"Amount");
    EXPECT_EQ(columns[1].sqlType, 8); // NUMERIC reported as DOUBLE, as SQLColumnsW gives it
    EXPECT_EQ(columns[1].columnSize, 15);

    const struct {
        const wchar_t *area, *table;
        bool known;
    } cases[] = {
        {L"sales", L"ORDERS", true}, // letter case folded when one name is alike
        {L"Sales", L"Nothing", false},
        {L"Nowhere", L"Orders", false},
    };
    for (const auto& c : cases) {
        std::vector<ColumnInfo> found;
        EXPECT_EQ(listing().tableColumnTypes(c.area, c.table, found), c.known) << c.area << L"." << c.table;
        // A lookup that finds nothing must leave the list empty, so a caller never gets columns
        // along with the answer false.
        EXPECT_EQ(found.empty(), !c.known);
    }
    // Still one request after the three lookups: another letter case and an unknown table are
    // answered from the described Sales, and the unknown area Nowhere causes no request to
    // describe it.
    EXPECT_EQ(connection.described, (std::vector<std::wstring>{L"Sales"}));
}

TEST_F(StatementCatalogTest, MetaDataOfTheSubjectAreaAQueryReads)
{
    struct Case {
        const char* what;
        std::wstring sql;
        std::wstring area; // empty: no record
    } cases[] = {
        {"plain", L"SELECT \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"", L"Sales"},
        {"EXTRACT(YEAR FROM ...) before the real FROM",
         L"SELECT EXTRACT(YEAR FROM \"HR\".\"People\".\"Hired\") y, \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"",
         L"Sales"},
        {"TRIM(BOTH ' ' FROM ...) before the real FROM",
         L"SELECT TRIM(BOTH ' ' FROM \"HR\".\"Name\") n FROM \"Sales\".\"Orders\"", L"Sales"},
        {"SUBSTRING(... FROM 1 FOR 2) before the real FROM",
         L"SELECT SUBSTRING(\"HR\".\"Name\" FROM 1 FOR 2) FROM \"Sales\".\"Orders\"", L"Sales"},
        {"lower-case from", L"select * from \"HR\".\"People\"", L"HR"},
        {"unknown subject area", L"SELECT 1 FROM \"Nope\".\"T\"", L""},
        {"no quoted FROM", L"SELECT 1 FROM Sales.Orders", L""},
        // A FROM in a literal, a quoted name or a comment names no table.
        {"literal before the real FROM",
         L"SELECT 'x FROM \"HR\".\"People\"' AS a, \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"", L"Sales"},
        {"quoted name before the real FROM",
         L"SELECT \"Orders\".\"Id\" AS \"x FROM \"\"HR\"\".\"\"People\"\"\" FROM \"Sales\".\"Orders\"", L"Sales"},
        {"block comment before the real FROM",
         L"SELECT /* FROM \"HR\".\"People\" */ \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"", L"Sales"},
        {"line comment before the real FROM",
         L"SELECT \"Orders\".\"Id\" -- FROM \"HR\".\"People\"\nFROM \"Sales\".\"Orders\"", L"Sales"},
        {"a literal's ')' inside TRIM", L"SELECT TRIM(BOTH ')' FROM \"HR\".\"Name\") n FROM \"Sales\".\"Orders\"",
         L"Sales"},
        {"only a literal names one", L"SELECT 'FROM \"HR\".\"People\"' FROM x", L""},
        // A table in brackets, with its alias inside them.
        {"bracketed table", L"SELECT \"O\".\"Id\" FROM (\"Sales\".\"Orders\" \"O\") WHERE \"O\".\"Id\" > 1", L"Sales"},
        {"bracketed twice", L"SELECT \"O\".\"Id\" FROM( ( \"Sales\".\"Orders\" \"O\"))", L"Sales"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connection.own.clear();
        // A new record for each case, because a query that names no known area is expected to
        // leave it as constructed: no name, not loaded, no tables.
        SubjectAreaInfo record;
        listing().GetTableMetaData(c.sql, record);
        EXPECT_EQ(record.name, c.area);
        EXPECT_EQ(record.tablesLoaded, !c.area.empty());
        EXPECT_EQ(record.tables.empty(), c.area.empty());
    }
}

TEST_F(StatementCatalogTest, ASubjectAreaTheServerDoesNotDescribeFailsEveryRouteAndIsAskedAgain)
{
    // Sales is refused: no route takes its table list for an empty one. The
    // catalog functions fail with the server's reason; a statement's lookups
    // find nothing and leave the reason in the request note the execute
    // reports; once the server describes it, the next call lists it.
    const std::wstring reason = L"Subject area service is restarting";
    const wchar_t* null = nullptr;
    // A way into the catalog under a common signature, where 0 means answered and -1 means failed,
    // so the same refusal and retry can be run over all of them.
    struct Route {
        const char* name;
        std::function<int(StatementCatalog&)> call;
    };
    const Route catalogRoutes[] = {
        {"SQLTables of the schema", [&](StatementCatalog& l) { return l.getTableInfo(null, L"Sales", L"%", null); }},
        {"SQLTables of every schema", [&](StatementCatalog& l) { return l.getTableInfo(null, L"%", L"%", null); }},
        {"SQLColumns", [&](StatementCatalog& l) { return l.getColumnInfo(null, L"Sales", L"Orders", L"%"); }},
        {"SQLStatistics", [&](StatementCatalog& l) { return l.getStatisticsInfo(null, L"Sales", L"Orders"); }},
    };
    for (const Route& route : catalogRoutes) {
        SCOPED_TRACE(route.name);
        connection.own.clear();
        connection.refused = {L"Sales"};
        // Kept as a named object, since the failure message is read from it after the call.
        StatementCatalog refusedListing = listing();
        EXPECT_EQ(route.call(refusedListing), -1);
        const std::wstring message = refusedListing.failureMessage();
        EXPECT_NE(message.find(L"[Sales]: " + reason), std::wstring::npos)
            << std::string(message.begin(), message.end());
        // The connection's catalog is deliberately not cleared here. Had the refusal been stored
        // as a described area without tables, the second call would succeed with no rows, and the
        // check on the rows below would fail.
        connection.refused.clear();
        StatementCatalog again = listing();
        EXPECT_EQ(route.call(again), 0) << "asked again, described";
        EXPECT_FALSE(result.rows().empty());
    }

    // A lookup's answer: 0 found, 1 not found, -1 failed (its reason kept).
    std::wstring said;
    // Keeps the reason for the check further down and turns the result into a number. The failure
    // is tested first, so the value is read only from a result that has one, and not found (1)
    // stays distinct from failed (-1).
    const auto code = [&](const Result<bool>& r) {
        said = r.reason();
        return !r ? -1 : (r.value() ? 0 : 1);
    };
    // The first and the last route can only tell found from not found, so they return -1 for the
    // latter and never write the reason. For them the request note is the one place where the
    // cause can be seen.
    const Route statementRoutes[] = {
        {"the query's record",
         [&](StatementCatalog& l) {
             SubjectAreaInfo record;
             l.GetTableMetaData(L"SELECT \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"", record);
             return record.tablesLoaded ? 0 : -1;
         }},
        {"SELECT *",
         [&](StatementCatalog& l) { return code(l.handleSelectStar(L"SELECT * FROM \"Sales\".\"Orders\"")); }},
        {"the columns of a star",
         [&](StatementCatalog& l) {
             std::vector<std::wstring> names;
             return code(l.tableColumnNames(L"Sales", L"Orders", names));
         }},
        {"a marker's column",
         [&](StatementCatalog& l) {
             std::vector<ColumnInfo> columns;
             return l.tableColumnTypes(L"Sales", L"Orders", columns) ? 0 : -1;
         }},
    };
    for (const Route& route : statementRoutes) {
        SCOPED_TRACE(route.name);
        connection.own.clear();
        // The list of areas is loaded beforehand, so the request left to fail is the one that
        // describes Sales.
        ASSERT_TRUE(connection.loadCatalog(L"%", false));
        connection.refused = {L"Sales"};
        {
            // The note has to exist before the lookup runs. The block ends it before the retry
            // begins, so the second note can show only what the retry itself leaves.
            ScopedRequestFailureNote note;
            StatementCatalog refusedListing = listing();
            // Removes the reason left by the route before, which a route that does not set it
            // would otherwise be checked against.
            said.clear();
            EXPECT_EQ(route.call(refusedListing), -1);
            // The lookups that give a failure give it with the reason.
            if (!said.empty()) {
                EXPECT_NE(said.find(L"[Sales]: " + reason), std::wstring::npos)
                    << std::string(said.begin(), said.end());
            }
            // An ASSERT, because the lines after it read through the pointer.
            ASSERT_NE(note.failure(), nullptr) << "the execute learns why";
            EXPECT_TRUE(note.failure()->refused);
            EXPECT_EQ(note.failure()->subject, L"Sales");
            EXPECT_EQ(note.failure()->error.message, reason);
        }
        connection.refused.clear();
        ScopedRequestFailureNote note;
        StatementCatalog again = listing();
        EXPECT_EQ(route.call(again), 0) << "asked again, described";
        EXPECT_EQ(note.failure(), nullptr);
    }
}

TEST_F(StatementCatalogTest, SelectStarTakesTheColumnsFromTheCatalog)
{
    ASSERT_TRUE(connection.loadCatalog(L"%", false));
    EXPECT_TRUE(listing().handleSelectStar(L"SELECT * FROM \"Sales\".\"Orders\"").value());
    EXPECT_EQ(columnNames(), (Rows{L"KSID", L"Id", L"Amount"}));
    // Only the columns are taken from the catalog; the statement has not been executed, so there
    // are no rows.
    EXPECT_TRUE(result.rows().empty());
    EXPECT_EQ(result.columns()[2].sqlType, 8) << "NUMERIC is reported as DOUBLE";
    EXPECT_EQ(result.columns()[1].nullable, 0);
    EXPECT_EQ(result.tableName(), L"Orders");

    // A comment holding the words of another table's SELECT * reads as blanks.
    EXPECT_TRUE(listing()
                    .handleSelectStar(L"/* SELECT * FROM \"Sales\".\"Nope\" */ SELECT * FROM \"Sales\".\"Orders\"")
                    .value());
    EXPECT_EQ(result.tableName(), L"Orders");

    // Four statements without an answer: an unknown table, an area name in another letter case, a
    // column list in place of the star, and a SELECT * inside a literal. Unlike the column
    // listing, this lookup does not match sales to Sales.
    for (const std::wstring sql :
         {L"SELECT * FROM \"Sales\".\"Nope\"", L"SELECT * FROM \"sales\".\"Orders\"",
          L"SELECT Id FROM \"Sales\".\"Orders\"", L"SELECT 'SELECT * FROM \"Sales\".\"Orders\"' FROM x"}) {
        SCOPED_TRACE(std::string(sql.begin(), sql.end()));
        const Result<bool> answered = listing().handleSelectStar(sql);
        // Not found is a successful result with the value false; a failure is kept for an area the
        // server refuses to describe.
        EXPECT_TRUE(answered.ok());
        EXPECT_FALSE(answered.value());
        // The call before the loop left the three columns of Orders in the result, so this also
        // checks that an unanswered statement clears them.
        EXPECT_TRUE(result.columns().empty());
    }
}

} // namespace
