// The catalog functions of the shipped driver through unixODBC against the
// fake BI server: what pyodbc and iusql list, under which column names, and
// which metadata requests the server received for it.
#include "FakeBiDsn.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace
{

const char* const kScenario = R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [
      {"name": "Orders", "columns": [
        {"name": "Order Id", "type": "integer", "nullable": false},
        {"name": "Amount", "type": "numeric"},
        {"name": "Region", "type": "varchar", "nullable": false},
        {"name": "Ordered On", "type": "date"},
        {"name": "Shipped At", "type": "timestamp"}]},
      {"name": "Headings", "columns": []}]},
    {"name": "HR", "tables": [
      {"name": "People", "columns": [{"name": "Name", "type": "varchar"}]}]}]},
  "queries": [
    {"match": "substring", "sql": "\"Orders\".\"Shipped At\"",
     "columns": [{"name": "\"Orders\".\"Order Id\"", "type": "integer"},
                 {"name": "\"Orders\".\"Amount\"", "type": "numeric"},
                 {"name": "\"Orders\".\"Region\"", "type": "varchar"},
                 {"name": "\"Orders\".\"Ordered On\"", "type": "date"},
                 {"name": "\"Orders\".\"Shipped At\"", "type": "timestamp"}],
     "rows": [["1", "2.5", "North", "2026-01-02", null]]}]
})";

const char* const kConnect = "pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret')";

class CatalogEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, kScenario, QV_DRIVER_PATH};
    const std::map<std::string, std::string>& env = dsn.env();

    // The metadata requests the server received, in order.
    std::vector<std::string> metadataRequests()
    {
        std::vector<std::string> out;
        for (const std::string& op : dsn.operations()) {
            if (op == "getSubjectAreas" || op == "describeSubjectArea" || op == "describeTable")
                out.push_back(op);
        }
        return out;
    }

    CommandResult python(const std::string& script) { return dsn.python("import pyodbc\n" + script); }

    // Output line that starts with the label, without the label.
    static std::string line(const CommandResult& r, const std::string& label) { return outputLine(r, label); }
};

TEST_F(CatalogEndToEndTest, PyodbcListsTheCatalogUnderTheOdbcColumnNames)
{
    const CommandResult r = python(std::string("c = ") + kConnect + R"(
cur = c.cursor()
def names(rows): return [(r.table_cat, r.table_schem, r.table_name, r.table_type) for r in rows]
print('ENUM', names(cur.tables(catalog='%', schema='', table='')))
print('ALL', names(cur.tables()))
print('EVERYSCHEMA', names(cur.tables(schema='%')))
print('LIBRE', names(cur.tables(table='%', tableType='%')))
print('EVERYTYPE', names(cur.tables(tableType='%')))
print('TYPES', names(cur.tables(catalog='', schema='', table='', tableType='%')))
print('AREAS', [(r.table_cat, r.table_schem, r.table_type, r.remarks) for r in cur.tables(catalog='', schema='%', table='')])
print('SALES', [(r.table_schem, r.table_name, r.table_type) for r in cur.tables(schema='Sales')])
print('SALESAREA', [(r.table_schem, r.table_name, r.table_type) for r in cur.tables(schema='Sales', table='')])
print('LABELS', [d[0] for d in cur.description])
cols = cur.columns(table='Orders', schema='Sales').fetchall()
print('COLS', [(r.column_name, r.data_type, r.type_name, r.ordinal_position, r.is_nullable) for r in cols])
print('SIZES', [(r.column_name, r.buffer_length, r.char_octet_length, r.decimal_digits, r.num_prec_radix) for r in cols])
print('CATS', sorted(set(r.table_cat for r in cols)), c.getinfo(pyodbc.SQL_DATABASE_NAME))
print('COLLABELS', [d[0] for d in cur.description][:4])
star = c.cursor().execute('SELECT * FROM "Sales"."Orders"')
print('STAR', [d[0] for d in star.description])
print('NULLABILITY', [(r.column_name, r.nullable, r.is_nullable) for r in cols] ==
      [(d[0], int(d[6]), 'YES' if d[6] else 'NO') for d in star.description])
star.close()
print('KEYS', cur.primaryKeys('Orders', schema='Sales').fetchall(), cur.statistics('Orders', schema='Sales').fetchall())
c.close()
c2 = )" + kConnect + R"(
print('SECOND', [r.table_schem for r in c2.cursor().tables(catalog='', schema='%', table='')])
c2.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The catalog enumeration: the catalog's name and nothing else.
    EXPECT_EQ(line(r, "ENUM"), "[('127.0.0.1', None, None, None)]") << r.output;
    // Null arguments are "all": every table, each under the one catalog name.
    const std::string everyTable =
        "[('127.0.0.1', 'HR', 'People', 'TABLE'), ('127.0.0.1', 'Sales', 'Orders', 'TABLE')]";
    EXPECT_EQ(line(r, "ALL"), everyTable);
    EXPECT_EQ(line(r, "EVERYSCHEMA"), everyTable);
    EXPECT_EQ(line(r, "LIBRE"), everyTable) << "a table pattern with table type %";
    // Null names with table type % are every table; empty strings for the
    // three names ask for the table types.
    EXPECT_EQ(line(r, "EVERYTYPE"), everyTable);
    EXPECT_EQ(line(r, "TYPES"), "[(None, None, None, 'TABLE'), (None, None, None, 'VIEW')]");
    EXPECT_EQ(line(r, "AREAS"), "[('127.0.0.1', 'HR', 'VIEW', 'HR'), ('127.0.0.1', 'Sales', 'VIEW', 'Sales')]");
    EXPECT_EQ(line(r, "SALES"), "[('Sales', 'Orders', 'TABLE')]") << "Headings has no server column and is left out";
    // ODBC's order: the tables, then the subject area's own row.
    EXPECT_EQ(line(r, "SALESAREA"), "[('Sales', 'Orders', 'TABLE'), ('Sales', None, 'VIEW')]");
    EXPECT_EQ(line(r, "LABELS"), "['table_cat', 'table_schem', 'table_name', 'table_type', 'remarks']");
    // ORDINAL_POSITION from 1, the place in SELECT *.
    // Nullability as a query's result gives it: "Region", which the catalog
    // calls not nullable, is text, and an empty text reads as NULL.
    EXPECT_EQ(line(r, "COLS"), "[('KSID', -9, 'text', 1, 'YES'), ('Order Id', 4, 'integer', 2, 'NO'), "
                               "('Amount', 8, 'double', 3, 'YES'), ('Region', -9, 'text', 4, 'YES'), "
                               "('Ordered On', 91, 'type_date', 5, 'YES'), "
                               "('Shipped At', 93, 'type_timestamp', 6, 'YES')]");
    EXPECT_EQ(line(r, "STAR"), "['KSID', 'Order Id', 'Amount', 'Region', 'Ordered On', 'Shipped At']");
    EXPECT_EQ(line(r, "NULLABILITY"), "True") << "SQLColumns and SQLDescribeCol agree";
    // BUFFER_LENGTH is what SQL_C_DEFAULT hands out; CHAR_OCTET_LENGTH the
    // same for text and NULL otherwise; no digits or radix for text, no
    // digits for a floating type.
    EXPECT_EQ(line(r, "SIZES"), "[('KSID', 131070, 131070, None, None), ('Order Id', 4, None, 0, 10), "
                                "('Amount', 8, None, None, 10), ('Region', 131070, 131070, None, None), "
                                "('Ordered On', 6, None, None, None), ('Shipped At', 16, None, 9, None)]");
    EXPECT_EQ(line(r, "CATS"), "['127.0.0.1'] 127.0.0.1");
    EXPECT_EQ(line(r, "COLLABELS"), "['table_cat', 'table_schem', 'table_name', 'column_name']");
    // No keys; the statistics hold the table's own row and no index rows.
    EXPECT_EQ(line(r, "KEYS"),
              "[] [('127.0.0.1', 'Sales', 'Orders', None, None, None, 0, None, None, None, None, None, "
              "None)]");
    EXPECT_EQ(line(r, "SECOND"), "['HR', 'Sales']");
    // One list for both connections of the process, one description of each
    // subject area whose tables were listed; nothing for the second connection.
    EXPECT_EQ(metadataRequests(),
              (std::vector<std::string>{"getSubjectAreas", "describeSubjectArea", "describeSubjectArea"}));
}

// A query the server answers describes its columns as the catalog does: the
// server's schema says minOccurs="1" for a column that is not nullable, and
// SQLDescribeCol gives the same NULLABLE as SQLColumns for each column (text
// is nullable whatever the server says: an empty text reads as NULL).
TEST_F(CatalogEndToEndTest, AQueryDescribesNullabilityAsSQLColumnsDoes)
{
    const CommandResult r = python(std::string("c = ") + kConnect + R"(
cur = c.cursor()
cols = {r.column_name: r.nullable for r in cur.columns(table='Orders', schema='Sales').fetchall()}
q = c.cursor().execute('SELECT "Orders"."Order Id", "Orders"."Amount", "Orders"."Region", "Orders"."Ordered On", "Orders"."Shipped At" FROM "Sales"."Orders"')
described = [(d[0].split('.')[-1].strip('"'), int(d[6])) for d in q.description]
print('DESCRIBED', described)
print('AGREE', all(cols[name] == nullable for name, nullable in described))
print('ROWS', [tuple(str(v) for v in row) for row in q.fetchall()])
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "DESCRIBED"), "[('Order Id', 0), ('Amount', 1), ('Region', 1), ('Ordered On', 1), "
                                    "('Shipped At', 1)]")
        << r.output;
    EXPECT_EQ(line(r, "AGREE"), "True") << r.output;
    EXPECT_EQ(line(r, "ROWS"), "[('1', '2.5', 'North', '2026-01-02', 'None')]") << r.output;
}

TEST_F(CatalogEndToEndTest, PyodbcProcedureListsAreEmptyWithTheirColumns)
{
    // The server has no procedures: empty lists, never IM001 or a cursor state error.
    const CommandResult r = python(std::string("c = ") + kConnect + R"(
cur = c.cursor()
print('PROCS', cur.procedures().fetchall(), len(cur.description), cur.description[2][0])
print('PROCCOLS', cur.procedureColumns(procedure='p').fetchall(), len(cur.description), cur.description[4][0])
c.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "PROCS"), "[] 8 procedure_name") << r.output;
    EXPECT_EQ(line(r, "PROCCOLS"), "[] 19 column_type") << r.output;
    EXPECT_TRUE(metadataRequests().empty());
}

// A null name argument: "all" with SQL_ATTR_METADATA_ID off (pyodbc passes
// NULL for every argument it is not given); with it on every name argument is
// an identifier that must be given (HY009), and the table of the key,
// statistics, special-column and column-privilege lists must be given
// whatever the attribute. pyodbc sets the attribute on the connection (I),
// the C calls (raw) on the statement.
TEST_F(CatalogEndToEndTest, NullNameArgumentsAreAllOrRefusedAsOdbcSays)
{
    const struct {
        const char* call;
        const char* result; // the rows' count, or the SQLSTATE
    } cases[] = {
        // The attribute off: nulls are "all" (catalog and schema here).
        {"cur.tables(table='Orders')", "1"},
        {"cur.columns(table='Orders')", "6"},
        {"cur.columns(table='Orders', column='Amount')", "1"},
        {"cur.statistics('Orders')", "1"},
        {"cur.primaryKeys('Orders')", "0"},
        {"cur.rowIdColumns('Orders')", "0"},
        {"cur.procedures()", "0"},
        {"raw('SQLTablePrivilegesW', 0, None, None, None)", "0"},
        // The table those lists name is never "all".
        {"raw('SQLPrimaryKeysW', 0, None, 'Sales', None)", "HY009"},
        {"raw('SQLStatisticsW', 0, None, 'Sales', None, 0, 0)", "HY009"},
        {"raw('SQLSpecialColumnsW', 0, 1, None, 'Sales', None, 0, 1)", "HY009"},
        {"raw('SQLColumnPrivilegesW', 0, None, 'Sales', None, 'Amount')", "HY009"},
        {"cur.foreignKeys(catalog='127.0.0.1', schema='Sales')", "HY009"},
        // The attribute on: each name argument left null is refused, each
        // function's, whichever it is.
        {"I(lambda: cur.tables(schema='Sales', table='Orders'))", "HY009"},
        {"I(lambda: cur.tables(catalog='127.0.0.1', table='Orders'))", "HY009"},
        {"I(lambda: cur.tables(catalog='127.0.0.1', schema='Sales'))", "HY009"},
        {"I(lambda: cur.tables(catalog='127.0.0.1', schema='Sales', table='Orders'))", "1"},
        {"I(lambda: cur.columns(schema='Sales', table='Orders', column='Amount'))", "HY009"},
        {"I(lambda: cur.columns(catalog='127.0.0.1', table='Orders', column='Amount'))", "HY009"},
        {"I(lambda: cur.columns(catalog='127.0.0.1', schema='Sales', column='Amount'))", "HY009"},
        {"I(lambda: cur.columns(catalog='127.0.0.1', schema='Sales', table='Orders'))", "HY009"},
        {"I(lambda: cur.columns(catalog='127.0.0.1', schema='sales', table='orders', column='amount'))", "1"},
        {"raw('SQLColumnsW', 1, '127.0.0.1', 'Sales', 'Orders', None)", "HY009"},
        {"raw('SQLColumnsW', 1, '127.0.0.1', 'Sales', 'Orders', 'Amount')", "1"},
        {"I(lambda: cur.statistics('Orders', schema='Sales'))", "HY009"},
        {"I(lambda: cur.statistics('Orders', catalog='127.0.0.1'))", "HY009"},
        {"I(lambda: cur.statistics('Orders', catalog='127.0.0.1', schema='Sales'))", "1"},
        {"raw('SQLStatisticsW', 1, '127.0.0.1', 'Sales', 'Orders', 1, 0)", "1"},
        {"I(lambda: cur.primaryKeys('Orders', schema='Sales'))", "HY009"},
        {"I(lambda: cur.primaryKeys('Orders', catalog='127.0.0.1', schema='Sales'))", "0"},
        {"I(lambda: cur.rowIdColumns('Orders', catalog='127.0.0.1'))", "HY009"},
        {"I(lambda: cur.rowIdColumns('Orders', catalog='127.0.0.1', schema='Sales'))", "0"},
        {"I(lambda: cur.foreignKeys('Orders', '127.0.0.1', 'Sales'))", "HY009"},
        {"I(lambda: cur.foreignKeys('Orders', '127.0.0.1', 'Sales', 'People', '127.0.0.1', 'HR'))", "0"},
        {"raw('SQLTablePrivilegesW', 1, '127.0.0.1', 'Sales', None)", "HY009"},
        {"raw('SQLTablePrivilegesW', 1, '127.0.0.1', 'Sales', 'Orders')", "0"},
        {"raw('SQLColumnPrivilegesW', 1, '127.0.0.1', 'Sales', 'Orders', None)", "HY009"},
        {"raw('SQLColumnPrivilegesW', 1, '127.0.0.1', 'Sales', 'Orders', 'Amount')", "0"},
        {"I(lambda: cur.procedures(catalog='127.0.0.1', schema='Sales'))", "HY009"},
        {"I(lambda: cur.procedures('p', '127.0.0.1', 'Sales'))", "0"},
        {"raw('SQLProcedureColumnsW', 1, '127.0.0.1', 'Sales', 'p', None)", "HY009"},
        {"raw('SQLProcedureColumnsW', 1, '127.0.0.1', 'Sales', 'p', 'c')", "0"},
        // Off again, the nulls are "all" again.
        {"cur.columns(table='Orders', column='Amount')", "1"},
    };
    std::string script = std::string("import ctypes\nc = ") + kConnect + R"(
class Fresh:
    # A new cursor for each call, which takes the connection's attributes as
    # they are then.
    def __getattr__(self, name): return getattr(c.cursor(), name)
cur = Fresh()
def I(call):
    c.set_attr(10014, 1)
    try:
        return call()
    finally:
        c.set_attr(10014, 0)
odbc = ctypes.CDLL('libodbc.so.2')
def w(s): return None if s is None else ctypes.create_string_buffer(s.encode('utf-16-le') + b'\0\0')
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
cs = 'DSN=qv;UID=alice;PWD=s3cret'
assert odbc.SQLDriverConnectW(dbc, None, w(cs), len(cs), None, 0, None, 0) == 0
def raw(name, metadata_id, *args):
    # The catalog call through the Driver Manager's C entry: names (or None
    # for a null pointer) with SQL_NTS, numbers as SQLUSMALLINT.
    stmt = ctypes.c_void_p()
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    odbc.SQLSetStmtAttr(stmt, 10014, ctypes.c_void_p(metadata_id), 0)
    call = []
    for a in args:
        call += [ctypes.c_ushort(a)] if isinstance(a, int) else [w(a), ctypes.c_short(-3)]
    if getattr(odbc, name)(stmt, *call) == -1:
        state, native, text, n = ctypes.create_string_buffer(16), ctypes.c_int(), ctypes.create_string_buffer(2048), ctypes.c_short()
        odbc.SQLGetDiagRecW(3, stmt, 1, state, ctypes.byref(native), text, 1024, ctypes.byref(n))
        result = state.raw[:10].decode('utf-16-le')
    else:
        result = 0
        while odbc.SQLFetch(stmt) == 0:
            result += 1
    odbc.SQLFreeHandle(3, stmt)
    return result
def check(n, call):
    try:
        got = call()
        print('CASE', n, len(got.fetchall()) if hasattr(got, 'fetchall') else got)
    except pyodbc.Error as e:
        print('CASE', n, e.args[0])
)";
    for (size_t i = 0; i < std::size(cases); ++i)
        script += "check(" + std::to_string(i) + ", lambda: " + cases[i].call + ")\n";
    const CommandResult r = python(script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(line(r, "CASE " + std::to_string(i)), cases[i].result) << cases[i].call << "\n" << r.output;
}

TEST_F(CatalogEndToEndTest, CachedSubjectAreaListAsksTheServerNothing)
{
    const auto cacheFolder = dir.path() / "Kestrova" / "Quorvane" / "cache";
    std::filesystem::create_directories(cacheFolder);
    writeFile(cacheFolder / (wideToUtf8(cacheFileBaseName(L"qv")) + ".SubjectArea.List"),
              R"({"alice":{"SubjectAreaList":[{"Name":"Sales"},{"Name":"Cached Only"}]}})");
    const CommandResult r = python(std::string("c = ") + kConnect + R"(
print('AREAS', [r.table_schem for r in c.cursor().tables(catalog='', schema='%', table='')])
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(line(r, "AREAS"), "['Cached Only', 'Sales']") << r.output;
    EXPECT_TRUE(metadataRequests().empty());
}

TEST_F(CatalogEndToEndTest, IusqlHelpPrintsLabelledLists)
{
    for (const std::string tool : {"isql", "iusql"}) {
        SCOPED_TRACE(tool);
        const CommandResult r = runCommand(tool + " -v qv alice s3cret", env, "help\nhelp Orders\nquit\n");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        for (const char* text : {"| TABLE_CAT", "| TABLE_SCHEM", "| 127.0.0.1", "| TABLE", "| COLUMN_NAME",
                                 "| ORDINAL_POSITION", "| Sales", "| Order Id", "| Region"})
            EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
        const size_t ksid = r.output.find("| KSID");
        EXPECT_NE(ksid, std::string::npos);
        EXPECT_LT(ksid, r.output.find("| Order Id")) << "KSID first";
        EXPECT_EQ(r.output.find("http://"), std::string::npos) << "one catalog name, the SERVER text";
    }
}

TEST(CatalogServerFailureTest, SubjectAreaListTheServerRefusesIsAnErrorNotAnEmptyCatalog)
{
    TempDir dir;
    std::string scenario = kScenario;
    scenario.insert(scenario.rfind('}'), R"(, "faults": [{"operation": "getSubjectAreas", "times": 0, "kind": "soap",
        "fault": {"code": "XYZ", "message": "metadata service down"}}])");
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const CommandResult r = dsn.python(std::string("import pyodbc\nc = ") + kConnect + R"(
cur = c.cursor()
for call in (lambda: cur.tables(schema='%'), lambda: cur.columns(table='Orders', schema='Sales')):
    try:
        print('ROWS', call().fetchall())
    except pyodbc.Error as e:
        print('ERROR', e.args[0])
print('ENUM', len(cur.tables(catalog='%', schema='', table='').fetchall()))
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(countOf(r.output, "ERROR HY000\n"), 2u) << r.output;
    EXPECT_NE(r.output.find("ENUM 1\n"), std::string::npos) << "the enumeration asks the server nothing";
}

// Names that hold every character a name may: quotes, dots, blanks,
// parentheses, backslashes, "%", "_" and letters beyond ASCII. The server
// lists "café zürich"'s tables Products first.
const char* const kAwkwardScenario = R"json({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Rev (EU)", "tables": [{"name": "T (a)", "columns": [{"name": "x", "type": "integer"}]}]},
    {"name": "Rev EU", "tables": [{"name": "T a", "columns": [{"name": "y", "type": "integer"}]}]},
    {"name": "Back\\Slash", "tables": [{"name": "t\\1", "columns": [{"name": "c\\2", "type": "varchar"}]}]},
    {"name": "caf\u00e9 z\u00fcrich", "tables": [
      {"name": "Products", "columns": [{"name": "Sku", "type": "varchar"}, {"name": "Price", "type": "numeric"}]},
      {"name": "Orders", "columns": [{"name": "Id", "type": "integer"}]}]},
    {"name": "Say \"Hi\"", "tables": [
      {"name": "a_b", "columns": [{"name": "u", "type": "integer"}]},
      {"name": "a.b", "columns": [{"name": "d", "type": "integer"}]}]},
    {"name": "50% off", "tables": [{"name": "Half", "columns": [{"name": "h", "type": "integer"}]}]},
    {"name": "500 off", "tables": [{"name": "Full", "columns": [{"name": "f", "type": "integer"}]}]}]}
})json";

// One catalog call with pyodbc and the rows it must give, both written in
// Python: tables as (TABLE_SCHEM, TABLE_NAME, TABLE_TYPE), columns as
// (TABLE_SCHEM, TABLE_NAME, COLUMN_NAME), in the order given.
struct CatalogCallCase {
    const char* call;
    const char* rows;
};

const CatalogCallCase kCatalogCalls[] = {
    // Parentheses are characters: a name selects itself, not its look-alike.
    {R"(T(schema='Rev EU'))", R"([('Rev EU', 'T a', 'TABLE')])"},
    {R"(T(schema='Rev (EU)'))", R"([('Rev (EU)', 'T (a)', 'TABLE')])"},
    {R"(T(schema='Rev%', table='T a'))", R"([('Rev EU', 'T a', 'TABLE')])"},
    {R"(T(schema='Rev%', table='T _a_'))", R"([('Rev (EU)', 'T (a)', 'TABLE')])"},
    {R"(C(schema='Rev%', table='T_a'))", R"([('Rev EU', 'T a', 'KSID'), ('Rev EU', 'T a', 'y')])"},
    {R"(C(schema='Rev (EU)', table='T (a)', column='x'))", R"([('Rev (EU)', 'T (a)', 'x')])"},
    // An empty column pattern matches only an empty name: no column.
    {R"(C(schema='Rev (EU)', table='T (a)', column=''))", "[]"},
    // The search-pattern escape, with or without a wildcard beside it; a
    // backslash before another character is itself.
    {R"(C(schema=r'Back\\Slash', table=r't\\1', column=r'c\\2'))", R"([('Back\\Slash', 't\\1', 'c\\2')])"},
    {R"(C(schema=r'Back\\Slash%', table=r't\\_', column=r'c\\%'))", R"([('Back\\Slash', 't\\1', 'c\\2')])"},
    {R"(T(schema=r'Back\\Slash'))", R"([('Back\\Slash', 't\\1', 'TABLE')])"},
    {R"(T(schema=r'Back\Slash'))", R"([('Back\\Slash', 't\\1', 'TABLE')])"},
    {R"(C(schema=r'Back\\\\Slash'))", "[]"},
    // Letter case is ignored in every function, letters beyond ASCII too.
    {R"(T(schema='CAFÉ ZÜRICH', table='orders'))", R"([('café zürich', 'Orders', 'TABLE')])"},
    {R"(C(schema='CAFÉ ZÜRICH', table='orders'))",
     R"([('café zürich', 'Orders', 'KSID'), ('café zürich', 'Orders', 'Id')])"},
    {R"(C(schema='rev eu', table='t A', column='Y'))", R"([('Rev EU', 'T a', 'y')])"},
    // ODBC's order: by type, catalog, schema, table name; columns by table,
    // then ordinal position.
    {R"(T(schema='café zürich'))", R"([('café zürich', 'Orders', 'TABLE'), ('café zürich', 'Products', 'TABLE')])"},
    {R"(C(schema='café zürich'))",
     R"([('café zürich', 'Orders', 'KSID'), ('café zürich', 'Orders', 'Id'), ('café zürich', 'Products', 'KSID'),)"
     R"( ('café zürich', 'Products', 'Sku'), ('café zürich', 'Products', 'Price')])"},
    {R"(T(schema='Rev EU', table=''))", R"([('Rev EU', 'T a', 'TABLE'), ('Rev EU', None, 'VIEW')])"},
    {R"(T(schema='Rev%', table='T%'))", R"([('Rev (EU)', 'T (a)', 'TABLE'), ('Rev EU', 'T a', 'TABLE')])"},
    // Quotes and dots are themselves; "_" is any one character, "\_" an underscore.
    {R"(T(schema='Say "Hi"', table='a.b'))", R"([('Say "Hi"', 'a.b', 'TABLE')])"},
    {R"(T(schema='Say "Hi"', table='a_b'))", R"([('Say "Hi"', 'a.b', 'TABLE'), ('Say "Hi"', 'a_b', 'TABLE')])"},
    {R"(C(schema='Say "Hi"', table=r'a\_b'))", R"([('Say "Hi"', 'a_b', 'KSID'), ('Say "Hi"', 'a_b', 'u')])"},
    {R"(C(schema='Say "Hi"', table='a.b', column='D'))", R"([('Say "Hi"', 'a.b', 'd')])"},
    // "%" is any run, "\%" a percent sign.
    {R"(T(schema='50% off'))", R"([('50% off', 'Half', 'TABLE'), ('500 off', 'Full', 'TABLE')])"},
    {R"(T(schema=r'50\% off'))", R"([('50% off', 'Half', 'TABLE')])"},
    {R"(C(schema=r'50\% off', column='%'))", R"([('50% off', 'Half', 'KSID'), ('50% off', 'Half', 'h')])"},
    // The catalog: a pattern for SQLTables, a name taken as it is for SQLColumns.
    {R"(T(catalog='127.0.0._', schema='Rev EU'))", R"([('Rev EU', 'T a', 'TABLE')])"},
    {R"(C(catalog='127.0.0._', schema='Rev EU'))", "[]"},
    {R"(C(catalog='127.0.0.1', schema='Rev EU', column='y'))", R"([('Rev EU', 'T a', 'y')])"},
    // SQL_ATTR_METADATA_ID on (TI, CI): identifiers, quoted exact, unquoted
    // without trailing blanks and case; no wildcards, no escapes. Every name
    // is given (the catalog as the data source names it); an empty table or
    // column name narrows nothing.
    {R"py(TI(catalog='127.0.0.1', schema='"Rev (EU)"', table=''))py",
     R"([('Rev (EU)', 'T (a)', 'TABLE'), ('Rev (EU)', None, 'VIEW')])"},
    {R"(TI(catalog='127.0.0.1', schema='"REV EU"', table=''))", "[]"},
    {R"(TI(catalog='127.0.0.1', schema='rev eu  ', table='t A'))", R"([('Rev EU', 'T a', 'TABLE')])"},
    {R"(TI(catalog='127.0.0.1', schema='50% off', table=''))",
     R"([('50% off', 'Half', 'TABLE'), ('50% off', None, 'VIEW')])"},
    {R"(TI(catalog='127.0.0.1', schema=r'Back\\Slash', table=''))", "[]"},
    {R"(CI(catalog='127.0.0.1', schema=r'Back\Slash', table=r't\1', column=''))",
     R"([('Back\\Slash', 't\\1', 'KSID'), ('Back\\Slash', 't\\1', 'c\\2')])"},
    {R"(CI(catalog='127.0.0.1', schema='"Say ""Hi"""', table='A_B', column=''))",
     R"([('Say "Hi"', 'a_b', 'KSID'), ('Say "Hi"', 'a_b', 'u')])"},
    // The lists the BI server has nothing for take the same names and stay
    // empty; the statistics hold the named table's own row.
    {R"(list(cur.primaryKeys('T (a)', schema='Rev (EU)')))", "[]"},
    {R"([tuple(r)[:7] for r in cur.statistics(r't\1', schema=r'Back\Slash')])",
     R"([('127.0.0.1', 'Back\\Slash', 't\\1', None, None, None, 0)])"},
    {R"([tuple(r)[:7] for r in cur.statistics('T (a)', schema='Rev EU')])", "[]"},
    {R"(list(cur.procedures(schema=r'50\% off', procedure='%')))", "[]"},
};

TEST(CatalogNamesEndToEndTest, EachCatalogCallSelectsExactlyTheNamesOdbcRulesMatchInOdbcOrder)
{
    TempDir dir;
    FakeBiDsn dsn{dir, kAwkwardScenario, QV_DRIVER_PATH};
    std::string script = std::string("import pyodbc\nc = ") + kConnect + R"(
cur = c.cursor()
def T(**args): return [(r.table_schem, r.table_name, r.table_type) for r in c.cursor().tables(**args)]
def C(**args): return [(r.table_schem, r.table_name, r.column_name) for r in c.cursor().columns(**args)]
def identifiers(list_rows):
    def call(**args):
        c.set_attr(10014, 1)
        try:
            return list_rows(**args)
        finally:
            c.set_attr(10014, 0)
    return call
TI, CI = identifiers(T), identifiers(C)
def check(n, call, expected):
    try:
        got = call()
    except pyodbc.Error as e:
        got = e.args
    print('CASE', n, 'OK' if got == expected else 'GOT %r' % (got,))
)";
    for (size_t i = 0; i < std::size(kCatalogCalls); ++i)
        script +=
            "check(" + std::to_string(i) + ", lambda: " + kCatalogCalls[i].call + ", " + kCatalogCalls[i].rows + ")\n";
    const CommandResult r = dsn.python(script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (size_t i = 0; i < std::size(kCatalogCalls); ++i)
        EXPECT_EQ(outputLine(r, "CASE " + std::to_string(i)), "OK")
            << kCatalogCalls[i].call << " should give " << kCatalogCalls[i].rows;
}

// A catalog request the BI server does not answer within the BI client's
// time-out (httpTimeout, one minute here) ends the catalog function with
// ODBC's connection time-out, as a query's would: the list built without the
// answer is not given, nothing more is waited for, and the next call asks
// again.
struct UnansweredCatalogCase {
    const char* name;
    const char* fault;     // the scenario's fault, answered once
    const char* call;      // the pyodbc catalog call
    const char* asked;     // what the message says was not given
    const char* operation; // the request that got no answer
    int rowsAgain;         // rows of the same call afterwards
};

void PrintTo(const UnansweredCatalogCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnansweredCatalogTest : public testing::TestWithParam<UnansweredCatalogCase>
{
};

TEST_P(UnansweredCatalogTest, IsTheConnectionTimeOutWithWhatFailedAndWhere)
{
    const UnansweredCatalogCase& c = GetParam();
    TempDir dir;
    std::string scenario = kScenario;
    scenario.insert(scenario.rfind('}'), std::string(R"(, "faults": [)") + c.fault + "]");
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    writeDriverSettings(dir, "httpTimeout=1\n");
    const CommandResult r = dsn.python(std::string("import pyodbc, time\nc = ") + kConnect + R"(
cur = c.cursor()
started = time.monotonic()
try:
    print('ROWS', len()" + c.call + R"(.fetchall()))
except pyodbc.Error as e:
    print('ERROR', e.args[0], e.args[1])
print('SECONDS', int(time.monotonic() - started))
print('AGAIN', len()" + c.call + R"(.fetchall()))
)",
                                       std::string(), 200);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string where =
        "(no answer from 127.0.0.1:" + std::to_string(dsn.server().port()) + " within 1 minute (httpTimeout))";
    EXPECT_EQ(outputLine(r, "ERROR")
                  .rfind(std::string("HYT01 [HYT01] [Kestrova][Quorvane Driver]The BI server did "
                                     "not give ") +
                             c.asked + " " + where,
                         0),
              0u)
        << r.output;
    // One wait of the time-out, not one per request the list would need.
    const int seconds = std::atoi(outputLine(r, "SECONDS").c_str());
    EXPECT_GE(seconds, 55) << r.output;
    EXPECT_LE(seconds, 110) << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), std::to_string(c.rowsAgain)) << r.output;
    int requests = 0;
    for (const std::string& op : dsn.operations())
        requests += op == c.operation;
    EXPECT_EQ(requests, 2) << "once for the failed call, once for the call after it\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, UnansweredCatalogTest,
    testing::Values(UnansweredCatalogCase{"SubjectAreaListNeverAnswered",
                                          R"({"operation": "getSubjectAreas", "kind": "hang", "hangMs": 150000})",
                                          "cur.tables(schema='%')", "the list of subject areas", "getSubjectAreas", 2},
                    // Half the answer, then nothing: the list of one subject area is
                    // not asked for a second time after the whole list got no answer.
                    UnansweredCatalogCase{"SubjectAreaListStalls",
                                          R"({"operation": "getSubjectAreas", "kind": "stall", "hangMs": 150000})",
                                          "cur.tables(schema='Sales')", "the list of subject areas", "getSubjectAreas",
                                          1},
                    // The columns of a subject area whose description never came are an
                    // error, not an empty list.
                    UnansweredCatalogCase{"SubjectAreaTablesNeverAnswered",
                                          R"({"operation": "describeSubjectArea", "kind": "hang", "hangMs": 150000})",
                                          "cur.columns(table='Orders', schema='Sales')",
                                          "the tables of a subject area of [Sales]", "describeSubjectArea", 6}),
    [](const testing::TestParamInfo<UnansweredCatalogCase>& info) { return std::string(info.param.name); });

} // namespace
