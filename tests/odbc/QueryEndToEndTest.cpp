// Queries end to end: the shipped driver through unixODBC (isql, iusql,
// pyodbc) against the fake BI server serving 250 rows in pages of 100, and
// what the server was asked.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <vector>

namespace
{

const char* const kQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Amount\" AS \"Amount\", \"T\".\"Day\" AS \"Day\", "
                           "\"T\".\"Stamp\" AS \"Stamp\", \"T\".\"Name\" AS \"Name\", \"T\".\"Long\" AS \"Long\" "
                           "FROM \"Sales\".\"T\"";
const int kRows = 250;
// The long IN list: 1001 up to this, about 100,000 characters.
const int kLastListed = 16562;
// What pyodbc's parameterised query becomes with its values put in.
const char* const kParameterQuery =
    "SELECT \"T\".\"Id\" AS \"Id\" FROM \"Sales\".\"T\" WHERE \"T\".\"Name\" = 'O''Brien ?' AND \"T\".\"Id\" = 7";

// The cells of row i (1-based); NULL cells are empty optionals in the JSON.
std::string nameOf(int i)
{
    return "J\xC3\xB6rg \xCE\xA9 \xE2\x9C\x93 " + std::to_string(i);
}
std::string longOf(int i)
{
    std::string text = "L" + std::to_string(i) + ":";
    while (text.size() < 3000)
        text += static_cast<char>('a' + text.size() % 26);
    return text;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string scenario()
{
    std::ostringstream rows;
    for (int i = 1; i <= kRows; ++i) {
        if (i > 1)
            rows << ",";
        char day[32], stamp[32];
        std::snprintf(day, sizeof(day), "2026-%02d-%02d", 1 + i % 12, 1 + i % 28);
        std::snprintf(stamp, sizeof(stamp), "2026-03-04T%02d:%02d:%02d", i % 24, i % 60, (i * 7) % 60);
        rows << "[" << i << "," << (i % 10 == 0 ? std::string("null") : std::to_string(i) + ".5") << ","
             << jsonString(day) << "," << jsonString(stamp) << ","
             << (i % 7 == 0 ? std::string("null") : jsonString(nameOf(i))) << "," << jsonString(longOf(i)) << "]";
    }
    std::ostringstream s;
    s << R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
      << R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
      << R"("columns":[{"name":"Id","type":"integer"},{"name":"Amount","type":"double"},{"name":"Day","type":"date"},)"
      << R"({"name":"Stamp","type":"timestamp"},{"name":"Name","type":"varchar"},{"name":"Long","type":"varchar"}]}]}]},)"
      // The schema request carries the metadata-only condition, the block
      // requests the client's text.
      << R"("queries":[{"match":"substring","sql":"\"T\".\"Long\" AS \"Long\"","columns":[)"
      << R"({"name":"Id","type":"integer"},{"name":"Amount","type":"double"},{"name":"Day","type":"date"},)"
      << R"({"name":"Stamp","type":"timestamp"},{"name":"Name","type":"varchar"},{"name":"Long","type":"varchar"}],)"
      << R"("rows":[)" << rows.str() << "]},"
      << R"({"match":"exact","sql":)" << jsonString(kParameterQuery)
      << R"(,"columns":[{"name":"Id","type":"integer"}],"rows":[[7]]},)"
      << R"({"match":"substring","sql":"AS \"Pid\"","columns":[{"name":"Pid","type":"integer"}],"rows":[[1]]},)"
      // The long statements, rewritten to read from the subject area: an
      // answer only for the rewritten text's head and the list's ends.
      << R"({"match":"regex","sql":"^\\s*SELECT\\s+\"Sales\"\\.\"T\"\\.\"Id\"\\s+AS\\s+\"Listed\"\\s+FROM\\s+)"
      << R"(\"Sales\"\\s+WHERE[\\s\\S]*IN\\s*\\(\\s*1001\\s*,\\s*1002\\s*,[\\s\\S]*,\\s*)" << kLastListed
      << R"(\\s*\\)[\\s\\S]*$","columns":[{"name":"Listed","type":"integer"}],"rows":[[1001],[1002]]},)"
      << R"({"match":"regex","sql":"^\\s*SELECT\\s+\"Sales\"\\.\"T\"\\.\"Id\"\\s+AS\\s+\"Named\"\\s+FROM\\s+)"
      << R"(\"Sales\"\\s+WHERE[\\s\\S]*\"Sales\"\\.\"T\"\\.\"Name\"\\s*=\\s*'abc[a-z]*'[\\s\\S]*$",)"
      << R"("columns":[{"name":"Named","type":"integer"}],"rows":[[7]]}]})";
    return s.str();
}

class QueryEndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    FakeBiDsn dsn{dir, scenario(), QV_DRIVER_PATH};
    fakebi::FakeBiProcess* server = &dsn.server();
    std::map<std::string, std::string> env = dsn.env();

    void SetUp() override
    {
        // Pages of 100 rows, so that 250 rows take a paged request and two more pages.
        writeDriverSettings(dir, "MaxRowsFetched=100\n");
    }

    std::vector<std::string> requests(const std::string& operation)
    {
        std::vector<std::string> out;
        for (const std::string& line : server->logLines())
            if (line.find("\"operation\":\"" + operation + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }

    // One schema request, one paged request of 100 rows, then the pages.
    void expectPagedRequests()
    {
        const auto executes = requests("executeSQLQuery");
        ASSERT_EQ(executes.size(), 2u);
        EXPECT_NE(executes[0].find("SAWRowsetSchema<"), std::string::npos) << executes[0].substr(0, 2000);
        EXPECT_NE(executes[1].find("SAWRowsetSchemaAndData"), std::string::npos);
        EXPECT_NE(executes[1].find("<v6:maxRowsPerPage>100</v6:maxRowsPerPage>"), std::string::npos);
        EXPECT_EQ(requests("fetchNext").size(), 2u);
    }

    // Checks the delimited output of isql/iusql -b -d| against the rows.
    // iusql shows non-ASCII text garbled and has room for 300 characters a
    // cell (its own limits): those cells are checked with isql only.
    void checkDelimited(const CommandResult& r, bool isql)
    {
        ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
        std::istringstream in(r.output);
        std::string line;
        int row = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line.find('|') == std::string::npos)
                continue;
            std::vector<std::string> cells(1);
            for (char c : line) {
                if (c == '|')
                    cells.emplace_back();
                else
                    cells.back() += c;
            }
            if (cells.size() < 6)
                continue;
            // A leading KSID pseudo-column comes first while the query is not
            // rewritten: the cells are read from the end.
            const size_t base = cells.size() - 6;
            if (cells[base] == "Id")
                continue; // heading
            ++row;
            SCOPED_TRACE("row " + std::to_string(row));
            EXPECT_EQ(cells[base], std::to_string(row));
            EXPECT_EQ(cells[base + 1], row % 10 == 0 ? std::string() : std::to_string(row) + ".5");
            EXPECT_EQ(cells[base + 2].substr(0, 5), "2026-");
            EXPECT_EQ(cells[base + 3].substr(0, 11), "2026-03-04 "); // ODBC's text form of a timestamp
            if (isql) {
                EXPECT_EQ(cells[base + 4], row % 7 == 0 ? std::string() : nameOf(row));
                EXPECT_EQ(cells[base + 5].size(), longOf(row).size());
                EXPECT_TRUE(cells[base + 5] == longOf(row)) << cells[base + 5].substr(0, 20);
            }
            if (testing::Test::HasFailure())
                break;
        }
        EXPECT_EQ(row, kRows);
    }
};

TEST_F(QueryEndToEndTest, IsqlBatchPrintsEveryRow)
{
    const CommandResult r = runCommand("isql -b -d'|' -c -L4000 qv alice pw", env, std::string(kQuery) + "\n");
    checkDelimited(r, true);
    expectPagedRequests();
}

// A hand-edited settings file with a repeated LogLevel, a line without "="
// and a repeated section: the driver skips those lines alone, so the page
// size it asks for is still the file's 100.
TEST_F(QueryEndToEndTest, HandEditedSettingsFileKeepsThePageSize)
{
    writeDriverSettings(dir, "LogLevel=11f\nMaxRowsFetched=100 ; rows per page\nLogLevel=1f\nnot a setting\n"
                             "[qamode]\nEnableQAMode=0\n[qamode]\nEnableQAMode=0\n");
    const CommandResult r = runCommand("isql -b -d'|' -c -L4000 qv alice pw", env, std::string(kQuery) + "\n");
    checkDelimited(r, true);
    expectPagedRequests();
}

TEST_F(QueryEndToEndTest, IusqlBatchPrintsEveryRow)
{
    const CommandResult r = runCommand("iusql -b -d'|' -c qv alice pw", env, std::string(kQuery) + "\n");
    checkDelimited(r, false);
    expectPagedRequests();
}

TEST_F(QueryEndToEndTest, PyodbcFetchallGetsTypedRows)
{
    std::ostringstream py;
    py << "import pyodbc, datetime\n"
          "c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')\n"
          "cur = c.cursor()\n"
          "cur.execute('''"
       << kQuery
       << "''')\n"
          "names = [d[0] for d in cur.description]\n"
          "rows = cur.fetchall()\n"
          "base = len(names) - 6\n"
          "assert names[base:] == ['Id', 'Amount', 'Day', 'Stamp', 'Name', 'Long'], names\n"
          "assert len(rows) == 250, len(rows)\n"
          "for i, r in enumerate(rows, 1):\n"
          "    r = list(r)[base:]\n"
          "    assert r[0] == i and type(r[0]) is int, r[0]\n"
          "    assert r[1] == (None if i % 10 == 0 else i + 0.5), r[1]\n"
          "    assert r[2] == datetime.date(2026, 1 + i % 12, 1 + i % 28), r[2]\n"
          "    assert r[3] == datetime.datetime(2026, 3, 4, i % 24, i % 60, (i * 7) % 60), r[3]\n"
          "    assert r[4] == (None if i % 7 == 0 else 'J\\u00f6rg \\u03a9 \\u2713 %d' % i), r[4]\n"
          "    long = 'L%d:' % i\n"
          "    while len(long) < 3000: long += chr(ord('a') + len(long) % 26)\n"
          "    assert r[5] == long, (len(r[5]), r[5][:40])\n"
          "print('ROWS', len(rows))\n"
          "c.close()\n";
    const CommandResult r = dsn.python(py.str());
    EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
    EXPECT_NE(r.output.find("ROWS 250"), std::string::npos) << r.output.substr(0, 3000);
    expectPagedRequests();
}

TEST_F(QueryEndToEndTest, PyodbcParametersArePutIntoTheQuery)
{
    // Without the metadata-only condition the text arrives as substituted.
    writeDriverSettings(dir, "MaxRowsFetched=100\nWhereExclusion=Sales\n");
    // pyodbc prepares, binds and executes: the server gets the text with the
    // values in place, once, and its rows come back.
    const CommandResult r =
        dsn.python("import pyodbc\n"
                   "c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')\n"
                   "cur = c.cursor()\n"
                   "cur.execute('SELECT \"T\".\"Id\" AS \"Id\" FROM \"Sales\".\"T\" WHERE \"T\".\"Name\" = ? AND "
                   "\"T\".\"Id\" = ?', \"O'Brien ?\", 7)\n"
                   "print('ROWS', cur.fetchall())\n"
                   "c.close()\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ROWS [(7, )]"), std::string::npos) << r.output;
    const auto executes = requests("executeSQLQuery");
    ASSERT_EQ(executes.size(), 2u); // the schema, then the paged rows
    EXPECT_NE(executes[0].find("SAWRowsetSchema<"), std::string::npos);
    EXPECT_NE(executes[0].find("= 'O''Brien ?' AND"), std::string::npos) << executes[0].substr(0, 3000);
}

// Wide text is read strictly wherever it enters: an unpaired surrogate in
// statement text, a cursor name, a catalog function's argument, a text
// attribute or the connection's own text is refused with 22018, never run,
// looked up or stored with U+FFFD in its place (SQLExecDirectW of
// 'a<D800>b' ran as 'a\ufffdb', while the same unit in a SQL_C_WCHAR
// parameter, and bytes that are no UTF-8 in narrow text, were refused).
// The same texts with the pair whole are accepted.
TEST_F(QueryEndToEndTest, WideTextWithAnUnpairedSurrogateIsRefusedWhereverItEnters)
{
    const CommandResult r = dsn.python(R"(import ctypes
odbc = ctypes.CDLL('libodbc.so.2')
def units(text):
    raw = text.encode('utf-16-le', 'surrogatepass')
    return [int.from_bytes(raw[i:i + 2], 'little') for i in range(0, len(raw), 2)]
def w(text):
    u = units(text)
    return (ctypes.c_uint16 * (len(u) + 1))(*(u + [0]))
def state(kind, handle):
    st = ctypes.create_string_buffer(12)
    msg = ctypes.create_string_buffer(2048)
    if odbc.SQLGetDiagRecW(kind, handle, 1, st, None, msg, 1000, None) not in (0, 1):
        return '-'
    return st.raw[:10].decode('utf-16-le') + ' ' + msg.raw.decode('utf-16-le').split('\0')[0].replace(' ', '_')
env = ctypes.c_void_p(); odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
def newDbc():
    dbc = ctypes.c_void_p(); odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    return dbc
dbc = newDbc()
good = 'DSN=qv;UID=alice;PWD=pw'
print('CONNECT', odbc.SQLDriverConnectW(dbc, None, w(good), len(units(good)), None, 0, None, 0))
def newStmt():
    stmt = ctypes.c_void_p(); odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    return stmt
def query(text):
    return 'SELECT \'' + text + '\' AS "Pid" FROM "Sales"."T"'
NTS = -3
cases = []
def case(name, kind, handle, call):
    cases.append((name, kind, handle, call))
for label, bad, whole in (('high', 'a\ud800b', 'a\U0001d11eb'), ('low', 'a\udc00b', 'a\u20acb'),
                          ('reversed', '\udc00\ud800', '\U0001d11e')):
    for good_, text in (('refused', bad), ('whole', whole)):
        name = label + '-' + good_
        s = newStmt()
        case('SQLExecDirectW ' + name, 3, s, lambda s=s, t=text: odbc.SQLExecDirectW(s, w(query(t)), NTS))
        s = newStmt()
        case('SQLPrepareW ' + name, 3, s, lambda s=s, t=text: odbc.SQLPrepareW(s, w(query(t)), NTS))
        case('SQLNativeSqlW ' + name, 2, dbc, lambda t=text: odbc.SQLNativeSqlW(
            dbc, w(query(t)), NTS, ctypes.create_string_buffer(512), 256, ctypes.byref(ctypes.c_int())))
        s = newStmt()
        case('SQLSetCursorNameW ' + name, 3, s, lambda s=s, t=text: odbc.SQLSetCursorNameW(s, w('C' + t), NTS))
        s = newStmt()
        case('SQLTablesW ' + name, 3, s, lambda s=s, t=text: odbc.SQLTablesW(s, None, 0, w('S' + t), NTS, None, 0,
                                                                          None, 0))
        s = newStmt()
        case('SQLColumnsW ' + name, 3, s, lambda s=s, t=text: odbc.SQLColumnsW(s, None, 0, w('Sales'), NTS,
                                                                            w('T' + t), NTS, None, 0))
# A counted length that ends between the halves of a pair leaves one half.
s = newStmt()
cut = query('a\U0001d11e')
case('SQLExecDirectW cut-refused', 3, s,
     lambda: odbc.SQLExecDirectW(s, w(cut), len(units(cut.split('\U0001d11e')[0])) + 1))
case('SQLSetConnectAttrW high-refused', 2, dbc,
     lambda: odbc.SQLSetConnectAttrW(dbc, 109, w('srv\ud800'), NTS))
d1 = newDbc()
case('SQLDriverConnectW high-refused', 2, d1, lambda: odbc.SQLDriverConnectW(
    d1, None, w('DSN=qv;UID=alice;PWD=p\ud800w'), NTS, None, 0, None, 0))
d2 = newDbc()
case('SQLConnectW high-refused', 2, d2, lambda: odbc.SQLConnectW(d2, w('qv'), NTS, w('al\ud800ice'), NTS,
                                                                 w('pw'), NTS))
for name, kind, handle, call in cases:
    rc = call()
    print('CASE', name.replace(' ', ':'), rc, state(kind, handle) if rc not in (0,) else '-')
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "CONNECT"), "0") << r.output;
    size_t refused = 0, whole = 0;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("CASE ", 0) != 0)
            continue;
        std::istringstream words(line.substr(5));
        std::string name, rc, state, message;
        words >> name >> rc >> state >> message;
        SCOPED_TRACE(line);
        if (name.find("-refused") != std::string::npos) {
            ++refused;
            EXPECT_EQ(rc, "-1");
            EXPECT_EQ(state, "22018");
            EXPECT_NE(message.find("unpaired_surrogate"), std::string::npos);
        } else {
            ++whole;
            // A whole pair is text (a catalog name that is not there finds
            // nothing, which is no error).
            EXPECT_TRUE(rc == "0" || rc == "1") << "accepted";
        }
    }
    EXPECT_EQ(refused, 3u * 6 + 4) << r.output;
    EXPECT_EQ(whole, 3u * 6) << r.output;
    // Nothing with U+FFFD in its place reached the server.
    for (const std::string& request : requests("executeSQLQuery")) {
        EXPECT_EQ(request.find("\xef\xbf\xbd"), std::string::npos) << request.substr(0, 2000);
        EXPECT_EQ(request.find("\\ufffd"), std::string::npos) << request.substr(0, 2000);
    }
}

TEST_F(QueryEndToEndTest, PyodbcLongTextBytesAndNoneParametersReachTheServer)
{
    writeDriverSettings(dir, "MaxRowsFetched=100\nWhereExclusion=Sales\n");
    // pyodbc sends a text longer than the driver's varchar size (65,535) as
    // data at execution, bytes as SQL_C_BINARY, and asks SQLDescribeParam
    // how to send None.
    // Rewriting a text of 100,000 characters takes long on a loaded machine:
    // a wider bound than the default minute.
    const CommandResult r =
        dsn.python("import pyodbc\n"
                   "c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')\n"
                   "cur = c.cursor()\n"
                   "long = ''.join(chr(ord('a') + i % 26) for i in range(99999)) + '\\u00e9'\n"
                   "cur.execute('SELECT \"T\".\"Id\" AS \"Pid\" FROM \"Sales\".\"T\" WHERE \"T\".\"Long\" = ? AND "
                   "\"T\".\"Name\" = ? AND \"T\".\"Day\" = ?', long, b'caf\\xc3\\xa9 bytes', None)\n"
                   "print('ROWS', cur.fetchall())\n"
                   "try:\n"
                   "    cur.execute('SELECT \"T\".\"Id\" AS \"Pid\" FROM \"Sales\".\"T\" WHERE \"T\".\"Name\" = ?', "
                   "b'\\xff\\xfe')\n"
                   "except pyodbc.Error as e:\n"
                   "    print('REFUSED', e.args[0])\n"
                   "c.close()\n",
                   "", 240);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ROWS [(1, )]"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("REFUSED 22018"), std::string::npos) << r.output;
    std::string longText;
    for (int i = 0; i < 99999; ++i)
        longText += static_cast<char>('a' + i % 26);
    longText += "\xC3\xA9";
    const auto executes = requests("executeSQLQuery");
    ASSERT_EQ(executes.size(), 2u) << r.output; // the schema, then the paged rows; the refused one is never sent
    EXPECT_NE(executes[0].find("= '" + longText + "' AND"), std::string::npos);
    EXPECT_NE(executes[0].find("= 'caf\xC3\xA9 bytes' AND"), std::string::npos) << executes[0].substr(0, 200);
    EXPECT_NE(executes[0].find("\\\"Day\\\" = NULL"), std::string::npos)
        << executes[0].substr(executes[0].size() - 600);
}

TEST_F(QueryEndToEndTest, PyodbcStatementsOfAHundredThousandCharactersAreRewrittenSentAndAnswered)
{
    // Tableau's shape, a table under its alias: the schema request gets the
    // metadata-only condition and both requests read from the subject area.
    // Once an IN list of integers written into the statement, once a
    // parameter of 100,000 characters. Correctness is the point, not the
    // time: a generous bound for a loaded machine and sanitizer builds.
    std::string script = R"(import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
cur = c.cursor()
sql = ('SELECT "T"."Id" AS "Listed" FROM "Sales"."T" "T" WHERE ("T"."Id" IN ('
       + ', '.join(str(i) for i in range(1001, LAST + 1)) + '))')
print('LENGTH', len(sql))
cur.execute(sql)
print('LISTED', [tuple(r) for r in cur.fetchall()])
long = 'abc' + ''.join(chr(ord('a') + i % 26) for i in range(99997))
cur.execute('SELECT "T"."Id" AS "Named" FROM "Sales"."T" "T" WHERE ("T"."Name" = ?)', long)
print('NAMED', [tuple(r) for r in cur.fetchall()])
c.close()
)";
    script.replace(script.find("LAST"), 4, std::to_string(kLastListed));
    const CommandResult r = dsn.python(script, "", 120);
    ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 3000);
    ASSERT_GE(std::stol(outputLine(r, "LENGTH")), 100000L) << r.output.substr(0, 300);
    EXPECT_EQ(outputLine(r, "LISTED"), "[(1001,), (1002,)]") << r.output.substr(0, 3000);
    EXPECT_EQ(outputLine(r, "NAMED"), "[(7,)]") << r.output.substr(0, 3000);

    // What the server received, every white space left out (the parser's
    // layout is not the point): each statement whole, as the schema request
    // with the condition, then as the request of the rows.
    std::string list;
    for (int i = 1001; i <= kLastListed; ++i)
        list += (i > 1001 ? "," : "") + std::to_string(i);
    std::string value = "abc";
    for (int i = 0; i < 99997; ++i)
        value += static_cast<char>('a' + i % 26);
    const std::string listed = "SELECT\"Sales\".\"T\".\"Id\"AS\"Listed\"FROM\"Sales\"WHERE";
    const std::string named = "SELECT\"Sales\".\"T\".\"Id\"AS\"Named\"FROM\"Sales\"WHERE";
    const std::string column = "\"Sales\".\"T\".";
    const std::vector<std::string> expected = {
        listed + "(1=2)AND(" + column + "\"Id\"IN(" + list + "))",
        listed + "(" + column + "\"Id\"IN(" + list + "))",
        named + "(1=2)AND(" + column + "\"Name\"='" + value + "')",
        named + "(" + column + "\"Name\"='" + value + "')",
    };
    std::vector<std::string> sent = dsn.sentSql();
    for (std::string& sql : sent)
        sql.erase(
            std::remove_if(sql.begin(), sql.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            sql.end());
    ASSERT_EQ(sent.size(), expected.size()) << r.output.substr(0, 3000);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_TRUE(sent[i] == expected[i]) << "request " << i << ": " << sent[i].substr(0, 300) << " ... "
                                            << sent[i].substr(sent[i].size() > 300 ? sent[i].size() - 300 : 0);
}

} // namespace
