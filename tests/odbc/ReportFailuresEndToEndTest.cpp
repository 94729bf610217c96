// Reports mode of the shipped driver against the fake BI server when the
// server refuses one request: a busy page (HTTP 503) or a SOAP fault for one
// sub-folder of a walk, for a report's columns, for the logoff; and a
// disconnect from a second thread while the folders are walked. A refusal is
// never an empty answer: the call fails with the server's reason, nothing of
// it is kept, and the next call asks again.
#include "FakeBiDsn.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

namespace
{

std::string catalogScenario(const std::string& faults)
{
    std::ifstream in(std::string(REPORTS_TEST_DATA) + "/report_catalog.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string scenario = text.str();
    if (!faults.empty())
        scenario.insert(scenario.rfind('}'), R"(, "faults": [)" + faults + "]");
    return scenario;
}

std::filesystem::path reportListFile(const TempDir& dir)
{
    return dir.path() / "Kestrova" / "Quorvane" / "cache" / (wideToUtf8(cacheFileBaseName(L"qv")) + ".Reports.List");
}

void configureFolders(const TempDir& dir, const std::string& folders)
{
    std::filesystem::create_directories(reportListFile(dir).parent_path());
    writeFile(reportListFile(dir), R"({"shared":{"folderList":[)" + folders + "]}}");
}

// The two refusals of one request: the server is busy (an HTML page with
// status 503), or it answers a SOAP fault.
struct Refusal {
    const char* name;
    std::string rule;   // the fault rule's members after operation and match
    const char* reason; // what the client's message holds of the server's reason
};

const Refusal kRefusals[] = {
    {"busy page", R"("kind": "html", "status": 503, "html": "<html><body>Busy</body></html>")", "503"},
    {"SOAP fault", R"("kind": "soap", "fault": {"code": "SVC0BUSY", "message": "Catalog service is restarting"})",
     "Catalog service is restarting"},
};

// Answers that arrive whole but lack what they must hold.
const Refusal kNoResult{"answer without its result", R"("kind": "noresult")", "holds no result"};

std::string firstCallFault(const std::string& operation, const std::string& path, const Refusal& refusal)
{
    return R"({"operation": ")" + operation + R"(", "sqlContains": ")" + path + R"(", "onCall": 1, "times": 1, )" +
           refusal.rule + "}";
}

// SQLTables through the ODBC calls themselves (pyodbc keeps no catalog
// call's messages). Each argument "LABEL=schema" lists the report tables of
// that schema ("LABEL=" for all); "NEW" connects again in the same process.
// Prints: label, return code, first record's state, whether its message
// names the folder (argv[1]) and holds the reason (argv[2]), the schemas.
const char* const kTables = R"(
import ctypes, sys
odbc = ctypes.CDLL('libodbc.so.2')
env = ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
def connect():
    dbc = ctypes.c_void_p()
    odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    conn = ctypes.create_string_buffer(b'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
    print('CONNECT', odbc.SQLDriverConnect(dbc, None, conn, -3, None, 0, None, 0))
    return dbc
dbc = connect()
folder, reason = sys.argv[1].encode(), sys.argv[2].encode()
for call in sys.argv[3:]:
    if call == 'NEW':
        dbc = connect()
        continue
    label, schema = call.split('=', 1)
    stmt = ctypes.c_void_p()
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    name = ctypes.create_string_buffer(schema.encode()) if schema else None
    rc = odbc.SQLTables(stmt, None, 0, name, -3 if schema else 0, None, 0, None, 0)
    state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(1024), ctypes.c_short()
    if odbc.SQLGetDiagRec(3, stmt, 1, state, ctypes.byref(native), text, 1024, ctypes.byref(length)) not in (0, 1):
        state.value, text.value = b'-', b''
    schemas, cell, got = set(), ctypes.create_string_buffer(1024), ctypes.c_long()
    while rc in (0, 1) and odbc.SQLFetch(stmt) in (0, 1):
        if odbc.SQLGetData(stmt, 2, 1, cell, 1024, ctypes.byref(got)) in (0, 1) and got.value > 0:
            schemas.add(cell.value.decode())
    odbc.SQLFreeHandle(3, stmt)
    print(label, rc, state.value.decode(), folder in text.value and reason in text.value, sorted(schemas))
)";

TEST(ReportFailuresEndToEndTest, AFolderTheServerRefusesFailsTheListingAndIsWalkedAgain)
{
    // /shared/Sales/EMEA is refused once. Whether its parent is a configured
    // folder (walked in parallel with /shared/HR) or the folder the client
    // names (walked one request at a time), the call fails with the folder
    // and the server's reason; the next call, and a new connection of the
    // process, list every report.
    const std::string all = "['/shared/HR/Headcount', '/shared/Sales/EMEA/Germany', "
                            "'/shared/Sales/EMEA/Q1\\\\Plan', '/shared/Sales/Revenue']";
    const std::string sales =
        "['/shared/Sales/EMEA/Germany', '/shared/Sales/EMEA/Q1\\\\Plan', '/shared/Sales/Revenue']";
    for (const Refusal& refusal : kRefusals) {
        for (const bool configured : {true, false}) {
            SCOPED_TRACE(std::string(refusal.name) + (configured ? ", configured folder" : ", named folder"));
            TempDir dir;
            FakeBiDsn dsn{dir, catalogScenario(firstCallFault("getSubItems", "/shared/Sales/EMEA", refusal)),
                          QV_DRIVER_PATH};
            if (configured)
                configureFolders(dir, R"({"path":"/shared/Sales"},{"path":"/shared/HR"})");
            // A named folder's reports are listed by a listing of every
            // schema (the folder's own name matches none of their paths).
            const std::string calls = configured ? "FIRST= AGAIN= NEW LATER="
                                                 : "FIRST=/shared/Sales AFTER= AGAIN=/shared/Sales ALL= NEW LATER=";
            const CommandResult r =
                dsn.python(kTables, "/shared/Sales/EMEA '" + std::string(refusal.reason) + "' " + calls);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(outputLine(r, "FIRST"), "-1 HY000 True []") << r.output;
            if (configured) {
                EXPECT_EQ(outputLine(r, "AGAIN"), "0 - False " + all) << r.output;
                EXPECT_EQ(outputLine(r, "LATER"), "0 - False " + all) << r.output;
            } else {
                EXPECT_EQ(outputLine(r, "AFTER"), "0 - False []") << "nothing of the failed walk: " << r.output;
                EXPECT_EQ(outputLine(r, "AGAIN"), "0 - False []") << r.output;
                EXPECT_EQ(outputLine(r, "ALL"), "0 - False " + sales) << r.output;
                EXPECT_EQ(outputLine(r, "LATER"), "0 - False " + sales) << r.output;
            }
        }
    }
}

TEST(ReportFailuresEndToEndTest, AReportListFileThatDoesNotParseFailsTheListingWithItsPathAndIsReadAgain)
{
    // The configured folders are in the data source's report list file. A
    // file cut short, or one whose lists are not lists, is no empty list:
    // SQLTables fails naming the file and why, and once the file is whole
    // again the next call lists its folders.
    struct Damage {
        const char* name;
        std::string text; // the file's text ("" = the whole file cut short)
        const char* why;  // what the message says is wrong
    };
    const Damage damages[] = {
        {"cut short", "", "at byte"},
        {"folder list not a list", R"({"shared":{"folderList":{"path":"/shared/HR"}}})", "not an array"},
        {"report list not a list", R"({"shared":{"folderList":[{"path":"/shared/HR"}],"reportList":"x"}})",
         "not an array"},
        {"section not an object", R"({"shared":[{"path":"/shared/HR"}]})", "not an object"},
        {"file not an object", R"([{"path":"/shared/HR"}])", "cannot be read"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
        configureFolders(dir, R"({"path":"/shared/HR"})");
        const std::string whole = readFile(reportListFile(dir));
        writeFile(reportListFile(dir), damage.text.empty() ? whole.substr(0, whole.size() - 5) : damage.text);
        // The script's first call runs on the damaged file; a second script,
        // after the file is whole again, in a new process.
        const std::string args =
            "'" + reportListFile(dir).string() + "' '" + std::string(damage.why) + "' FIRST= AGAIN=";
        const CommandResult cut = dsn.python(kTables, args);
        ASSERT_EQ(cut.exitCode, 0) << cut.output;
        EXPECT_EQ(outputLine(cut, "FIRST"), "-1 HY000 True []") << cut.output;
        EXPECT_EQ(outputLine(cut, "AGAIN"), "-1 HY000 True []") << "read again, still damaged: " << cut.output;
        writeFile(reportListFile(dir), whole);
        const CommandResult mended = dsn.python(kTables, args);
        ASSERT_EQ(mended.exitCode, 0) << mended.output;
        EXPECT_EQ(outputLine(mended, "FIRST"), "0 - False ['/shared/HR/Headcount']") << mended.output;
    }
}

TEST(ReportFailuresEndToEndTest, AReportWhoseColumnsTheServerRefusesFailsSQLColumnsWithTheReason)
{
    // The first request for the columns of /shared/Sales/Revenue is refused:
    // SQLColumns fails with the report and the server's reason (not an empty
    // list), the report is still listed, and the next SQLColumns and a query
    // of the report get its columns.
    struct Case {
        const char* operation;
        const Refusal& refusal;
    };
    const Case cases[] = {
        {"generateReportSQL", kRefusals[0]},  {"generateReportSQL", kRefusals[1]},  {"generateReportSQL", kNoResult},
        {"getPromptedFilters", kRefusals[0]}, {"getPromptedFilters", kRefusals[1]}, {"executeXMLQuery", kRefusals[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + ", " + c.refusal.name);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(firstCallFault(c.operation, "/shared/Sales/Revenue", c.refusal)),
                      QV_DRIVER_PATH};
        const CommandResult r = dsn.python(R"(
import pyodbc, sys
cur = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes').cursor()
path = '/shared/Sales/Revenue'
try:
    print('FIRST', [x.column_name for x in cur.columns(schema=path)])
except pyodbc.Error as e:
    print('FIRST error', e.args[0], path in e.args[1] and sys.argv[1] in e.args[1])
print('LISTED', [t.table_name for t in cur.tables(schema=path)])
print('AGAIN', [x.column_name for x in cur.columns(schema=path)])
)",
                                           "'" + std::string(c.refusal.reason) + "'");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(outputLine(r, "FIRST"), "error HY000 True") << r.output;
        EXPECT_EQ(outputLine(r, "LISTED"), "['Revenue']") << r.output;
        EXPECT_EQ(outputLine(r, "AGAIN"), "['Region', 'Revenue']") << r.output;
    }
}

// Subject areas of the fake server for the subject-area mode cases.
const char* const kSubjectAreas = R"({
  "users": [{"name": "alice", "password": "s3cret"}],
  "catalog": {"subjectAreas": [
    {"name": "Sales", "tables": [
      {"name": "Orders", "columns": [{"name": "Order Id", "type": "integer"}, {"name": "Amount", "type": "numeric"}]}]},
    {"name": "HR", "tables": [{"name": "People", "columns": [{"name": "Name", "type": "varchar"}]}]}]}
})";

std::string withFaults(const std::string& scenario, const std::string& faults)
{
    std::string text = scenario;
    text.insert(text.rfind('}'), R"(, "faults": [)" + faults + "]");
    return text;
}

TEST(ReportFailuresEndToEndTest, ASubjectAreaTheServerDoesNotDescribeFailsTablesAndColumnsAndIsAskedAgain)
{
    // Both forms of the description of Sales are refused. SQLTables and
    // SQLColumns of Sales fail with the subject area and the server's reason
    // (no empty table list), and the next call asks the server again and
    // lists the tables.
    struct Case {
        const char* call;
        const Refusal& refusal;
        int refused; // requests refused
    };
    const Case cases[] = {
        {"tables", kRefusals[0], 2},
        {"tables", kRefusals[1], 2},
        {"columns", kRefusals[0], 2},
        {"columns", kRefusals[1], 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + ", " + c.refusal.name);
        TempDir dir;
        FakeBiDsn dsn{dir,
                      withFaults(kSubjectAreas, R"({"operation": "describeSubjectArea", "onCall": 1, "times": )" +
                                                    std::to_string(c.refused) + ", " + c.refusal.rule + "}"),
                      QV_DRIVER_PATH};
        const CommandResult r = dsn.python(R"(
import pyodbc, sys
cur = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret').cursor()
call, reason = sys.argv[1], sys.argv[2]
def listing():
    if call == 'tables':
        return [t.table_name for t in cur.tables(schema='Sales')]
    return [x.column_name for x in cur.columns(schema='Sales', table='Orders')]
try:
    print('FIRST', listing())
except pyodbc.Error as e:
    print('FIRST error', e.args[0], 'Sales' in e.args[1] and reason in e.args[1])
    print('MESSAGE', e.args[1])
print('AGAIN', listing())
)",
                                           std::string(c.call) + " '" + c.refusal.reason + "'");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(outputLine(r, "FIRST"), "error HY000 True") << r.output;
        EXPECT_EQ(outputLine(r, "AGAIN"),
                  std::string(c.call) == "tables" ? "['Orders']" : "['KSID', 'Order Id', 'Amount']")
            << r.output;
        const std::vector<std::string> ops = dsn.operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "describeSubjectArea"), c.refused + 1)
            << "asked again: " << r.output;
    }
}

// SQLDisconnect through the ODBC calls: prints its return code, the first
// record's state, whether the message holds argv[1], and the seconds taken.
const char* const kDisconnect = R"(
import ctypes, sys, time
odbc = ctypes.CDLL('libodbc.so.2')
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
odbc.SQLSetConnectAttr(dbc, 113, ctypes.c_void_p(5), 0)
conn = ctypes.create_string_buffer(b'DSN=qv;UID=alice;PWD=s3cret')
print('CONNECT', odbc.SQLDriverConnect(dbc, None, conn, -3, None, 0, None, 0))
start = time.time()
rc = odbc.SQLDisconnect(dbc)
state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(1024), ctypes.c_short()
if odbc.SQLGetDiagRec(2, dbc, 1, state, ctypes.byref(native), text, 1024, ctypes.byref(length)) not in (0, 1):
    state.value, text.value = b'-', b''
print('DISCONNECT', rc, state.value.decode(), sys.argv[1].encode() in text.value)
print('PROMPT', time.time() - start < 10)
)";

TEST(ReportFailuresEndToEndTest, ALogoffTheServerRefusesOrDoesNotAnswerIsReportedAndSentOnce)
{
    struct Case {
        const char* name;
        std::string rule;
        const char* reason;
    };
    const Case cases[] = {
        {"busy page", kRefusals[0].rule, "503"},
        {"SOAP fault", R"("kind": "soap", "fault": {"code": "IAI2Z2JJ", "message": "Invalid session ID"})",
         "Invalid session ID"},
        // The answer is lost: the logoff is not sent again after a pause.
        {"lost answer", R"("kind": "drop", "served": true)", "logoff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(R"({"operation": "logoff", "onCall": 1, "times": 1, )" + c.rule + "}"),
                      QV_DRIVER_PATH};
        const CommandResult r = dsn.python(kDisconnect, std::string("'") + c.reason + "'");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(outputLine(r, "CONNECT"), "0") << r.output;
        const std::string disconnect = outputLine(r, "DISCONNECT");
        EXPECT_EQ(disconnect.substr(0, 8), "1 01002 ") << r.output;
        if (std::string(c.name) != "lost answer") {
            EXPECT_EQ(disconnect, "1 01002 True") << "the server's reason is given: " << r.output;
        }
        EXPECT_EQ(outputLine(r, "PROMPT"), "True") << r.output;
        const std::vector<std::string> ops = dsn.operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "logoff"), 1) << "never sent twice: " << r.output;
    }
}

TEST(ReportFailuresEndToEndTest, ADisconnectFromAnotherThreadMidWalkLeavesNoSessionAndSendsNothingAfterTheLogoff)
{
    // The walk of /shared/Sales waits 2 seconds for /shared/Sales/EMEA while
    // another thread disconnects. The disconnect ends the walk's further
    // requests, or waits for it; either way the one session is logged off,
    // nothing reaches the server after the #logoff, and a later connection
    // of the process lists every report.
    TempDir dir;
    FakeBiDsn dsn{dir,
                  catalogScenario(R"({"operation": "getSubItems", "sqlContains": "/shared/Sales/EMEA", "onCall": 1,)"
                                  R"( "times": 1, "kind": "delay", "hangMs": 2000})"),
                  QV_DRIVER_PATH};
    // The Driver Manager lets the two threads into the driver at once.
    writeFile(dir.path() / "odbcinst.ini", readFile(dir.path() / "odbcinst.ini") + "Threading=0\n");
    configureFolders(dir, R"({"path":"/shared/Sales"},{"path":"/shared/HR"})");
    const CommandResult r = dsn.python(R"(
import pyodbc, threading, time
connect = 'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes'
c = pyodbc.connect(connect)
cur = c.cursor()
out = {}
def walk():
    try:
        out['walk'] = sorted(t.table_schem for t in cur.tables() if t.table_type == 'TABLE')
    except pyodbc.Error as e:
        out['walk'] = 'error ' + e.args[0]
t = threading.Thread(target=walk)
t.start()
time.sleep(0.7)
start = time.time()
c.close()
print('CLOSED', time.time() - start < 10)
t.join(20)
print('WALKDONE', not t.is_alive())
print('WALK', out.get('walk'))
c2 = pyodbc.connect(connect)
print('LATER', sorted(t.table_schem for t in c2.cursor().tables() if t.table_type == 'TABLE'))
c2.close()
)");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "CLOSED"), "True") << r.output;
    EXPECT_EQ(outputLine(r, "WALKDONE"), "True") << r.output;
    const std::string walk = outputLine(r, "WALK");
    EXPECT_TRUE(walk.rfind("error ", 0) == 0 || walk.find("/shared/Sales/EMEA/Germany") != std::string::npos)
        << "no short list: " << r.output;
    EXPECT_EQ(outputLine(r, "LATER"), "['/shared/HR/Headcount', '/shared/Sales/EMEA/Germany', "
                                      "'/shared/Sales/EMEA/Q1\\\\Plan', '/shared/Sales/Revenue']")
        << r.output;
    // Two connections: two logons, two logoffs, and between the first
    // logoff and the second logon nothing was sent.
    const std::vector<std::string> ops = dsn.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "logon"), 2) << r.output;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "logoff"), 2) << r.output;
    const auto firstLogoff = std::find(ops.begin(), ops.end(), "logoff");
    ASSERT_NE(firstLogoff, ops.end());
    EXPECT_EQ(*std::next(firstLogoff), "logon") << "nothing after the first #logoff but the next connect";
    EXPECT_EQ(ops.back(), "logoff");
}

// A connection freed while connected (SQLFreeHandle without SQLDisconnect,
// called on the driver itself, as no Driver Manager lets it through) logs
// its session off; a logoff the server does not answer holds the free only
// for the short close time-out.
const char* const kFreeConnected = R"(
import ctypes, sys, time
odbc = ctypes.CDLL(sys.argv[1])
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
text = 'DSN=qv;UID=alice;PWD=s3cret'.encode('utf-16-le') + b'\0\0'
conn = ctypes.create_string_buffer(text, len(text))
print('CONNECT', odbc.SQLDriverConnectW(dbc, None, conn, -3, None, 0, None, 0))
start = time.time()
print('FREE', odbc.SQLFreeHandle(2, dbc))
print('PROMPT', time.time() - start < 8)
print('ENV', odbc.SQLFreeHandle(1, env))
)";

TEST(ReportFailuresEndToEndTest, AConnectionFreedWhileConnectedLogsItsSessionOff)
{
    const char* const hang = R"({"operation": "logoff", "onCall": 1, "times": 1, "kind": "hang", "hangMs": 30000})";
    for (const bool serverHolds : {false, true}) {
        SCOPED_TRACE(serverHolds ? "the server holds the logoff" : "the server answers");
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(serverHolds ? hang : ""), QV_DRIVER_PATH};
        const CommandResult r = dsn.python(kFreeConnected, QV_DRIVER_PATH);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(outputLine(r, "CONNECT"), "0") << r.output;
        EXPECT_EQ(outputLine(r, "FREE"), "0") << r.output;
        EXPECT_EQ(outputLine(r, "PROMPT"), "True") << "the close time-out bounds the logoff: " << r.output;
        EXPECT_EQ(outputLine(r, "ENV"), "0") << r.output;
        const std::vector<std::string> ops = dsn.operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "logon"), 1) << r.output;
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "logoff"), 1) << "the session is logged off once: " << r.output;
        EXPECT_EQ(ops.back(), "logoff") << r.output;
    }
}

// ---- sessions of connections open when the process ends (Note_exit_close)

// Whether the client's output shows it crashed or a sanitizer complained.
bool endedCleanly(const CommandResult& r)
{
    return r.exitCode == 0 && r.output.find("Sanitizer") == std::string::npos &&
           r.output.find("Segmentation") == std::string::npos && r.output.find("Aborted") == std::string::npos;
}

long long operationCount(const FakeBiDsn& dsn, const char* operation)
{
    const std::vector<std::string> ops = dsn.operations();
    return std::count(ops.begin(), ops.end(), operation);
}

TEST(ReportFailuresEndToEndTest, AScriptThatEndsWithItsConnectionOpenLogsTheSessionOffOnce)
{
    // pyodbc frees a connection still referenced by a module at the end of
    // the interpreter (its own disconnect); one held by a daemon thread, or
    // in use by one, is never freed: the driver's exit close logs it off.
    // A server that holds the #logoff keeps the exit within the close
    // time-out; a walk on another thread at exit sends nothing after the
    // #logoff and logs on no more.
    struct Case {
        const char* name;
        const char* fault; // "" for none
        const char* script;
        double mostSeconds; // the longest the script may run
        bool readsColumns;  // the script prints the columns of a report it read
    };
    const char* const holdLogoff =
        R"({"operation": "logoff", "onCall": 1, "times": 1, "kind": "hang", "hangMs": 30000})";
    const char* const slowWalk = R"({"operation": "getSubItems", "sqlContains": "/shared/Sales/EMEA", "onCall": 1,)"
                                 R"( "times": 1, "kind": "delay", "hangMs": 3000})";
    const char* const heldByThread = R"(
import pyodbc, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
print('COLUMNS', [x.column_name for x in c.cursor().columns(schema='/shared/Sales/Revenue')])
threading.Thread(target=lambda conn: time.sleep(120), args=(c,), daemon=True).start()
del c
print('DONE')
)";
    const Case cases[] = {
        {"module global", "", R"(
import pyodbc
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
print('COLUMNS', [x.column_name for x in c.cursor().columns(schema='/shared/Sales/Revenue')])
print('DONE')
)",
         20, true},
        {"held by a daemon thread", "", heldByThread, 20, true},
        {"held by a daemon thread, the server holds the logoff", holdLogoff, heldByThread, 15, true},
        {"a walk on a daemon thread", slowWalk, R"(
import pyodbc, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
cur = c.cursor()
threading.Thread(target=lambda: cur.tables(schema='/shared/Sales').fetchall(), daemon=True).start()
time.sleep(0.7)
print('DONE')
)",
         20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(c.fault), QV_DRIVER_PATH};
        // The Driver Manager lets the two threads into the driver at once.
        writeFile(dir.path() / "odbcinst.ini", readFile(dir.path() / "odbcinst.ini") + "Threading=0\n");
        const auto start = std::chrono::steady_clock::now();
        const CommandResult r = dsn.python(c.script);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(endedCleanly(r)) << r.exitCode << "\n" << r.output;
        if (c.readsColumns) {
            EXPECT_EQ(outputLine(r, "COLUMNS"), "['Region', 'Revenue']") << r.output;
        }
        EXPECT_NE(r.output.find("DONE"), std::string::npos) << r.output;
        EXPECT_LT(seconds, c.mostSeconds) << "the exit is held no longer than the close time-out";
        EXPECT_EQ(operationCount(dsn, "logon"), 1) << r.output;
        EXPECT_EQ(operationCount(dsn, "logoff"), 1) << "logged off once: " << r.output;
        EXPECT_EQ(dsn.operations().back(), "logoff") << "nothing after the #logoff: " << r.output;
    }
}

TEST(ReportFailuresEndToEndTest, AServerGoneBeforeTheExitNeitherHoldsNorBreaksIt)
{
    // The server process is killed while the script holds its connection
    // open: the exit close finds nobody to log off with and the script ends
    // at once, cleanly.
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = dsn.python(R"(
import os, pyodbc, signal, sys, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
print('COLUMNS', [x.column_name for x in c.cursor().columns(schema='/shared/Sales/Revenue')])
threading.Thread(target=lambda conn: time.sleep(120), args=(c,), daemon=True).start()
del c
os.kill(int(sys.argv[1]), signal.SIGKILL)
time.sleep(0.3)
print('DONE')
)",
                                       std::to_string(dsn.server().pid()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(endedCleanly(r)) << r.exitCode << "\n" << r.output;
    EXPECT_EQ(outputLine(r, "COLUMNS"), "['Region', 'Revenue']") << r.output;
    EXPECT_NE(r.output.find("DONE"), std::string::npos) << r.output;
    EXPECT_LT(seconds, 15) << r.output;
    EXPECT_EQ(operationCount(dsn, "logon"), 1) << r.output;
}

TEST(ReportFailuresEndToEndTest, AForkedChildNeverLogsOffItsParentsSession)
{
    // The child of a process with an open connection ends (pyodbc's
    // disconnect of the inherited connection, then the exit close): the
    // session is the parent's, which reads through it afterwards without a
    // new logon, and its own exit logs it off once.
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
    const CommandResult r = dsn.python(R"(
import os, pyodbc, sys, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes')
pid = os.fork()
if pid == 0:
    sys.exit(0)
os.waitpid(pid, 0)
print('COLUMNS', [x.column_name for x in c.cursor().columns(schema='/shared/Sales/Revenue')])
threading.Thread(target=lambda conn: time.sleep(120), args=(c,), daemon=True).start()
del c
)");
    EXPECT_TRUE(endedCleanly(r)) << r.exitCode << "\n" << r.output;
    EXPECT_EQ(outputLine(r, "COLUMNS"), "['Region', 'Revenue']") << r.output;
    EXPECT_EQ(operationCount(dsn, "logon"), 1) << "the session stayed valid after the child ended: " << r.output;
    EXPECT_EQ(operationCount(dsn, "logoff"), 1) << r.output;
    EXPECT_EQ(dsn.operations().back(), "logoff") << r.output;
}

TEST(ReportFailuresEndToEndTest, ACProgramThatCallsExitWithOpenConnectionsLogsEachSessionOff)
{
    // A C program through unixODBC with two connections open calls exit():
    // each session is logged off once. With "fork" a child first exits with
    // both connections inherited: it logs off nothing, and the parent reads
    // through both sessions afterwards.
    for (const char* mode : {"exit", "fork"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
        std::map<std::string, std::string> env = dsn.env();
        // The Driver Manager's handles, never freed, are no leak of the driver.
        env["ASAN_OPTIONS"] = "detect_leaks=0";
#ifdef QV_SANITIZER_PRELOAD
        // A C program does not load the C++ runtime before the driver does.
        env["LD_PRELOAD"] = QV_SANITIZER_PRELOAD;
#endif
        const CommandResult r =
            runCommand(std::string(EXIT_CLIENT_PATH) + " 'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' 2 " + mode, env,
                       std::string(), 60);
        EXPECT_TRUE(endedCleanly(r)) << r.exitCode << "\n" << r.output;
        EXPECT_EQ(outputLine(r, "CONNECTED"), "2") << r.output;
        if (std::string(mode) == "fork") {
            EXPECT_EQ(outputLine(r, "CHILD"), "0") << r.output;
            EXPECT_GE(operationCount(dsn, "executeSQLQuery"), 2) << r.output;
        }
        // A session the child had logged off would have been logged on again.
        EXPECT_EQ(operationCount(dsn, "logon"), 2) << r.output;
        EXPECT_EQ(operationCount(dsn, "logoff"), 2) << r.output;
        EXPECT_EQ(dsn.operations().back(), "logoff") << r.output;
    }
}

TEST(ReportFailuresEndToEndTest, AProgramEndingWithSessionsOnASilentServerClosesThemAllWithinTheBound)
{
    // A C program calls exit() with three connections open. When the server
    // holds every #logoff, one session's silent logoff uses up no other's
    // time: each #logoff is sent, and the exit ends within the close's
    // bound. When another process holds the lock of the shared session table
    // (a logon elsewhere that does not end), the connections log on without
    // the table: their sessions are their own, and each close sends its
    // #logoff without waiting for that lock.
    struct Case {
        const char* name;
        bool holdLock;
        long long logoffs;
    };
    for (const Case& c :
         {Case{"the server holds every logoff", false, 3}, Case{"another process holds the session lock", true, 3}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeBiDsn dsn{dir, catalogScenario(R"({"operation": "logoff", "times": 0, "kind": "hang", "hangMs": 30000})"),
                      QV_DRIVER_PATH};
        std::map<std::string, std::string> env = dsn.env();
        env["ASAN_OPTIONS"] = "detect_leaks=0";
#ifdef QV_SANITIZER_PRELOAD
        env["LD_PRELOAD"] = QV_SANITIZER_PRELOAD;
#endif
        const std::filesystem::path data = dir.path() / "Kestrova" / "Quorvane";
        std::string command =
            std::string(EXIT_CLIENT_PATH) + " 'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' 3 " +
            (c.holdLock ? "hold '" + (data / "sessions" / "quorvnae_obisession.lock").string() + "'" : "exit");
        const auto start = std::chrono::steady_clock::now();
        const CommandResult r = runCommand(command, env, std::string(), 90);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(endedCleanly(r)) << r.exitCode << "\n" << r.output;
        EXPECT_EQ(outputLine(r, "CONNECTED"), "3") << r.output;
        if (c.holdLock) {
            EXPECT_EQ(outputLine(r, "LOCKED"), "1") << r.output;
        }
        EXPECT_LT(seconds, 8.5) << "every close within one bound: " << r.output;
        EXPECT_EQ(operationCount(dsn, "logon"), 3) << r.output;
        EXPECT_EQ(operationCount(dsn, "logoff"), c.logoffs) << r.output;
        std::string log;
        for (const auto& file : std::filesystem::recursive_directory_iterator(data / "logs"))
            if (file.is_regular_file())
                log += readFile(file.path());
        size_t left = 0;
        for (size_t at = log.find("no answer for session"); at != std::string::npos;
             at = log.find("no answer for session", at + 1))
            ++left;
        EXPECT_EQ(left, 3u) << "each silent logoff logged as left to the server";
    }
}

} // namespace

// SQLTables / SQLColumns through the ODBC calls (pyodbc keeps no catalog
// call's warnings). argv[1] is the connection string, argv[2] a text the
// first record's message is checked for; each further "LABEL=CALL:schema"
// (CALL "tables" or "columns") prints the label, the return code, the first
// record's state, whether its message holds argv[2], and the tables named.
const char* const kCatalogCalls = R"(
import ctypes, sys
odbc = ctypes.CDLL('libodbc.so.2')
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
print('CONNECT', odbc.SQLDriverConnect(dbc, None, ctypes.create_string_buffer(sys.argv[1].encode()), -3, None, 0, None, 0))
said = sys.argv[2].encode()
for call in sys.argv[3:]:
    label, what = call.split('=', 1)
    kind, schema = what.split(':', 1)
    stmt = ctypes.c_void_p()
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    name = ctypes.create_string_buffer(schema.encode())
    if kind == 'tables':
        rc = odbc.SQLTables(stmt, None, 0, name, -3, None, 0, None, 0)
    else:
        rc = odbc.SQLColumns(stmt, None, 0, name, -3, None, 0, None, 0)
    state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(2048), ctypes.c_short()
    if odbc.SQLGetDiagRec(3, stmt, 1, state, ctypes.byref(native), text, 2048, ctypes.byref(length)) not in (0, 1):
        state.value, text.value = b'-', b''
    tables, cell, got = set(), ctypes.create_string_buffer(1024), ctypes.c_long()
    while rc in (0, 1) and odbc.SQLFetch(stmt) in (0, 1):
        if odbc.SQLGetData(stmt, 3, 1, cell, 1024, ctypes.byref(got)) in (0, 1) and got.value > 0:
            tables.add(cell.value.decode())
    odbc.SQLFreeHandle(3, stmt)
    print(label, rc, state.value.decode(), said in text.value, sorted(tables))
)";

TEST(ReportFailuresEndToEndTest, AConfiguredSubjectAreaTheServerNoLongerHasIsAWarningWhileTheRestIsListed)
{
    // The data source's list holds Retired, which the server no longer has.
    // Listings of every subject area give the rest with a warning naming it
    // (SQL_SUCCESS_WITH_INFO, 01000); a call naming Retired fails.
    TempDir dir;
    FakeBiDsn dsn{dir, kSubjectAreas, QV_DRIVER_PATH};
    const auto cacheFolder = dir.path() / "Kestrova" / "Quorvane" / "cache";
    std::filesystem::create_directories(cacheFolder);
    writeFile(cacheFolder / (wideToUtf8(cacheFileBaseName(L"qv")) + ".SubjectArea.List"),
              R"({"alice":{"SubjectAreaList":[{"Name":"Sales"},{"Name":"Retired"},{"Name":"HR"}]}})");
    const CommandResult r = dsn.python(kCatalogCalls, "'DSN=qv;UID=alice;PWD=s3cret' 'Retired' ALL=tables:% "
                                                      "AGAIN=tables:% COLUMNS=columns:% NAMED=tables:Retired "
                                                      "NAMEDCOLUMNS=columns:Retired ONE=tables:Sales");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "ALL"), "1 01000 True ['Orders', 'People']") << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), "1 01000 True ['Orders', 'People']") << r.output;
    EXPECT_EQ(outputLine(r, "COLUMNS"), "1 01000 True ['Orders', 'People']") << r.output;
    EXPECT_EQ(outputLine(r, "NAMED"), "-1 HY000 True []") << r.output;
    EXPECT_EQ(outputLine(r, "NAMEDCOLUMNS"), "-1 HY000 True []") << r.output;
    EXPECT_EQ(outputLine(r, "ONE"), "0 - False ['Orders']") << r.output;
}

namespace
{

// Every way one answer of the server can fail once: an error page (500, 503),
// a SOAP fault, a body cut short, an empty body, the result element empty, a
// rowset cut, and an answer that comes late (which must be the whole answer);
// and answers that read otherwise than they are written (below).
struct AnswerFailure {
    const char* name;
    const char* rule;   // the fault rule's members after operation and match
    const char* reason; // what the message holds of the server's reason ("" = nothing fixed)
    bool whole;         // the call must give the whole answer
};

const AnswerFailure kAnswerFailures[] = {
    {"e500", R"("kind": "html", "status": 500)", "500", false},
    {"e503", R"("kind": "html", "status": 503)", "503", false},
    {"soap", R"("kind": "soap", "fault": {"code": "SVC0BUSY", "message": "Catalog service is restarting"})",
     "Catalog service is restarting", false},
    {"cut", R"("kind": "truncate", "served": true)", "", false},
    {"empty", R"("kind": "empty")", "", false},
    {"noresult", R"("kind": "noresult")", "", false},
    {"cutrowset", R"("kind": "cutrowset")", "", false},
    {"slow", R"("kind": "delay", "hangMs": 400)", "", true},
    // The server says it has nothing at the path once: the call fails or
    // warns naming it, and nothing of that answer outlives the call.
    {"notfound", R"("kind": "soap", "fault": {"code": "U9KP7Q94", "message": "Path not found"})", "", false},
    // The same XML under other prefixes, or with an element the driver does
    // not read first in each item: the whole answer.
    {"prefixes", R"("kind": "prefixes")", "", true},
    {"extrafirst", R"("kind": "extrafirst")", "", true},
    // The result in another namespace, a well-formed answer with an error
    // status, an item without its name or path: no answer, never a shorter one.
    {"foreignns", R"("kind": "foreignns")", "", false},
    {"status", R"("kind": "status", "status": 503)", "503", false},
    {"nameless", R"("kind": "nameless")", "", false},
};

// The calls each case makes on a connection of its own, twice: SQLTables,
// SQLColumns and SQLStatistics of the one table, and a query of it read to
// the end over several pages.
const char* const kAnswerCalls[] = {"tables", "columns", "statistics", "query"};

// The rows every query of these cases answers: five, in pages of two.
const char* const kAnswerRows = R"([[1, "a"], [2, "b"], [3, "c"], [4, "d"], [5, "e"]])";
const char* const kAnswerRowsRead = "[(1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')]";

// Runs the cases given as "USER:SCHEMA:TABLE:CALL" (argv[1] the connection
// string's end), each in a process of its own and all at once (a cut answer
// is sent again after a pause): the call twice on one connection, printing
// "CASE schema FIRST|AGAIN" and the names or rows, or "ERR state" and the
// message.
const char* const kAnswerCallsScript = R"(
import pyodbc, subprocess, sys
def run(cur, schema, table, call):
    if call == 'tables':
        return [t.table_name for t in cur.tables(schema=schema)]
    if call == 'columns':
        return [c.column_name for c in cur.columns(schema=schema, table=table)]
    if call == 'statistics':
        return [s.table_name for s in cur.statistics(table, schema=schema)]
    return [tuple(r) for r in cur.execute('SELECT "X"."A", "X"."B" FROM "%s"."%s" "X"' % (schema, table)).fetchall()]
if len(sys.argv) > 3:
    runs = [subprocess.Popen([sys.executable, sys.argv[0], sys.argv[1], case], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT) for case in sys.argv[2:]]
    failed = 0
    for p in runs:
        sys.stdout.write(p.communicate()[0].decode(errors='replace'))
        failed = failed or p.returncode
    sys.exit(failed)
user, schema, table, call = sys.argv[2].split(':')
cur = pyodbc.connect('DSN=qv;UID=%s;PWD=s3cret%s' % (user, sys.argv[1])).cursor()
for label in ('FIRST', 'AGAIN'):
    try:
        print('CASE', schema, label, run(cur, schema, table, call))
    except pyodbc.Error as e:
        print('CASE', schema, label, 'ERR', e.args[0], ' '.join(e.args[1].split()))
)";

// One case of the tables below: the schema (subject area or report path) and
// table it reads, the call, and the user whose connection makes it.
struct AnswerCase {
    std::string user, schema, table, call;
};

using AnswerParam = std::tuple<const char*, AnswerFailure>;

std::string answerParamName(const testing::TestParamInfo<AnswerParam>& info)
{
    return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class EveryAnswerFailedOnce : public testing::TestWithParam<AnswerParam>
{
  protected:
    TempDir dir;

    static void add(std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; }

    // The fault rule failing the operation once for the case's user (and
    // the requests whose text holds `match`).
    std::string rule(const AnswerCase& c, const std::string& match) const
    {
        return R"({"operation": ")" + std::string(std::get<0>(GetParam())) + R"(", "user": ")" + c.user +
               R"(", "sqlContains": ")" + match + R"(", "onCall": 1, "times": 1, )" + std::get<1>(GetParam()).rule +
               "}";
    }

    // Runs the cases against the server and checks each: the first call
    // gives the whole answer or fails with the server's reason (naming what
    // failed where the server gave none); the second, on the same
    // connection, gives the whole answer. empty: the failed answer is itself
    // a valid one saying there is nothing (a list with no item), so the
    // first call may give nothing.
    void check(FakeBiDsn& dsn, const std::vector<AnswerCase>& cases, const std::string& connection,
               const std::function<std::string(const AnswerCase&)>& whole, bool empty = false)
    {
        const AnswerFailure& failure = std::get<1>(GetParam());
        const std::string operation = std::get<0>(GetParam());
        // Pages of two rows: a query's answer comes in several.
        writeDriverSettings(dir, "MaxRowsFetched=2\n");
        std::string args = "'" + connection + "'";
        for (const AnswerCase& c : cases)
            args += " '" + c.user + ":" + c.schema + ":" + c.table + ":" + c.call + "'";
        const CommandResult r = dsn.python(kAnswerCallsScript, args, 120);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        for (const AnswerCase& c : cases) {
            SCOPED_TRACE(c.schema + " " + c.call);
            const std::string first = outputLine(r, "CASE " + c.schema + " FIRST");
            if (failure.whole) {
                EXPECT_EQ(first, whole(c)) << "a late answer is the whole answer";
            } else if (first != whole(c) && !(empty && first == "[]")) {
                EXPECT_EQ(first.rfind("ERR ", 0), 0u) << "neither the whole answer nor a failure: " << first;
                if (*failure.reason) {
                    EXPECT_NE(first.find(failure.reason), std::string::npos)
                        << "the server's reason is lost: " << first;
                } else {
                    // The report, or the folder whose walk failed.
                    EXPECT_NE(first.find(c.schema.substr(0, c.schema.rfind('/'))), std::string::npos)
                        << "the failure names nothing: " << first;
                }
            }
            EXPECT_EQ(outputLine(r, "CASE " + c.schema + " AGAIN"), whole(c)) << "after recovery";
        }
    }
};

class EverySubjectAreaAnswerFailedOnce : public EveryAnswerFailedOnce
{
};

TEST_P(EverySubjectAreaAnswerFailedOnce, FailsWithTheReasonOrGivesTheWholeAnswerAndTheNextCallGivesIt)
{
    // Each case has a user, a connection and a subject area of its own,
    // in the data source's list ("In") or outside it ("Out"); the one
    // request fails once for it. Catalog calls and a query either fail with
    // the server's reason or give the whole answer; the next call gives it.
    const std::string operation = std::get<0>(GetParam());
    const bool queryOnly = operation == "executeSQLQuery" || operation == "fetchNext";
    std::vector<AnswerCase> cases;
    std::string users, areas, queries, faults, sections;
    for (const char* where : {"In", "Out"}) {
        // The list is asked for only for an area outside the data source's list.
        if (operation == "getSubjectAreas" && std::string(where) == "In")
            continue;
        for (const char* call : kAnswerCalls) {
            if (queryOnly && std::string(call) != "query")
                continue;
            const AnswerCase c{std::string("u") + where + call, std::string(where) + "-" + call, "T", call};
            cases.push_back(c);
            add(users, R"({"name": ")" + c.user + R"(", "password": "s3cret"})");
            add(areas, R"({"name": ")" + c.schema +
                           R"(", "tables": [{"name": "T", "columns": [{"name": "A", "type": "integer"}, )"
                           R"({"name": "B", "type": "varchar"}]}]})");
            add(queries, R"({"match": "substring", "sql": "\")" + c.schema +
                             R"(\"", "columns": [{"name": "\"T\".\"A\"", "type": "integer"}, )"
                             R"({"name": "\"T\".\"B\"", "type": "varchar"}], "rows": )" +
                             kAnswerRows + "}");
            add(faults, rule(c, operation == "getSubjectAreas" ? "" : c.schema));
            add(sections, "\"" + c.user + R"(": {"SubjectAreaList": [{"Name": "Sales"})" +
                              (std::string(where) == "In" ? R"(, {"Name": ")" + c.schema + "\"}" : "") + "]}");
        }
    }
    add(areas, R"({"name": "Sales", "tables": [{"name": "Orders", "columns": [{"name": "Id", "type": "integer"}]}]})");
    FakeBiDsn dsn{dir,
                  R"({"users": [)" + users + R"(], "catalog": {"subjectAreas": [)" + areas + R"(]}, "queries": [)" +
                      queries + R"(], "faults": [)" + faults + "]}",
                  QV_DRIVER_PATH};
    const auto cacheFolder = dir.path() / "Kestrova" / "Quorvane" / "cache";
    std::filesystem::create_directories(cacheFolder);
    writeFile(cacheFolder / (wideToUtf8(cacheFileBaseName(L"qv")) + ".SubjectArea.List"), "{" + sections + "}");
    // A list answer with no subject area in it is the server saying it has
    // none: the area is not found, and the next call asks again.
    const bool noneListed = operation == "getSubjectAreas" && std::string(std::get<1>(GetParam()).name) == "noresult";
    check(
        dsn, cases, "",
        [](const AnswerCase& c) -> std::string {
            if (c.call == "columns")
                return "['KSID', 'A', 'B']";
            return c.call == "query" ? kAnswerRowsRead : "['T']";
        },
        noneListed);
}

INSTANTIATE_TEST_SUITE_P(Requests, EverySubjectAreaAnswerFailedOnce,
                         testing::Combine(testing::Values("getSubjectAreas", "describeSubjectArea", "describeTable",
                                                          "executeSQLQuery", "fetchNext"),
                                          testing::ValuesIn(kAnswerFailures)),
                         answerParamName);

class EveryReportAnswerFailedOnce : public EveryAnswerFailedOnce
{
};

TEST_P(EveryReportAnswerFailedOnce, FailsWithTheReasonOrGivesTheWholeAnswerAndTheNextCallGivesIt)
{
    // Each case has a user, a connection and a report in a folder of its
    // own, named by the client (its catalog path looked up) or walked (its
    // folder configured); the one request fails once for it. Catalog calls
    // and a query of the report either fail with the server's reason or
    // give the whole answer; the next call gives it.
    const std::string operation = std::get<0>(GetParam());
    const bool queryOnly = operation == "fetchNext";
    std::vector<AnswerCase> cases;
    std::string users, items = R"({"path": "/shared", "type": "Folder"})", reports, queries, faults, sections;
    for (const char* mode : {"named", "walked"}) {
        // Only a walk lists a folder's items.
        if (operation == "getSubItems" && std::string(mode) == "named")
            continue;
        for (const char* call : kAnswerCalls) {
            if (queryOnly && std::string(call) != "query")
                continue;
            const std::string id = std::string(mode) + "-" + call;
            const std::string folder = "/shared/" + id;
            const AnswerCase c{"u-" + id, folder + "/R", "R", call};
            cases.push_back(c);
            add(users, R"({"name": ")" + c.user + R"(", "password": "s3cret"})");
            if (std::string(mode) == "walked")
                add(sections, "\"" + c.user + R"(": {"folderList": [{"path": ")" + folder + R"("}]})");
            add(items, R"({"path": ")" + folder + R"(", "type": "Folder"})");
            // The report's SQL names a table of its own, which its queries hold.
            const std::string table = "T-" + id;
            add(reports, R"({"path": ")" + c.schema + R"(", "sql": "SELECT \")" + table + R"(\".\"A\" saw_0, \")" +
                             table + R"(\".\"B\" saw_1 FROM \"SA\"", "columns": [{"name": "\")" + table +
                             R"(\".\"A\"", "type": "integer", "tableHeading": ")" + table +
                             R"(", "columnHeading": "A"}, {"name": "\")" + table +
                             R"(\".\"B\"", "type": "varchar", "tableHeading": ")" + table +
                             R"(", "columnHeading": "B"}]})");
            add(queries, R"({"match": "substring", "sql": "\")" + table +
                             R"(\"", "columns": [{"name": "saw_0", "type": "integer", "tableHeading": ")" + table +
                             R"(", "columnHeading": "A"}, {"name": "saw_1", "type": "varchar", "tableHeading": ")" +
                             table + R"(", "columnHeading": "B"}], "rows": )" + kAnswerRows + "}");
            const bool bySql = operation == "executeSQLQuery" || operation == "fetchNext";
            add(faults, rule(c, bySql ? table : folder));
        }
    }
    FakeBiDsn dsn{dir,
                  R"({"users": [)" + users + R"(], "catalog": {"items": [)" + items + R"(]}, "reports": [)" + reports +
                      R"(], "queries": [)" + queries + R"(], "faults": [)" + faults + "]}",
                  QV_DRIVER_PATH};
    std::filesystem::create_directories(reportListFile(dir).parent_path());
    writeFile(reportListFile(dir), "{" + sections + "}");
    check(dsn, cases, ";ShowReports=Yes", [](const AnswerCase& c) -> std::string {
        if (c.call == "columns")
            return "['A', 'B']";
        return c.call == "query" ? kAnswerRowsRead : "['R']";
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, EveryReportAnswerFailedOnce,
                         testing::Combine(testing::Values("getSubItems", "getItemInfo", "generateReportSQL",
                                                          "executeXMLQuery", "executeSQLQuery", "fetchNext"),
                                          testing::ValuesIn(kAnswerFailures)),
                         answerParamName);

} // namespace

TEST(ReportFailuresEndToEndTest, TheServersSubjectAreaListFailedOnceIsNoShorterListAndIsAskedAgain)
{
    // No list file: the data source's subject areas are the server's list.
    // Each user's first #getSubjectAreas fails one way: the listing gives
    // the whole list or fails, and the next call (the same process) gives
    // the whole list: nothing of a list read wrong is kept.
    // A cut answer is sent again after the transport's pause, whatever the
    // request: the table above has it.
    std::vector<AnswerFailure> failures;
    for (const AnswerFailure& failure : kAnswerFailures)
        if (std::string(failure.name) != "cut")
            failures.push_back(failure);
    std::string users;
    std::string faults;
    for (const AnswerFailure& failure : failures) {
        const std::string user = std::string("u") + failure.name;
        users += std::string(users.empty() ? "" : ", ") + R"({"name": ")" + user + R"(", "password": "s3cret"})";
        faults += std::string(faults.empty() ? "" : ", ") + R"({"operation": "getSubjectAreas", "user": ")" + user +
                  R"(", "onCall": 1, "times": 1, )" + failure.rule + "}";
    }
    std::string scenario = kSubjectAreas;
    const std::string alice = R"({"name": "alice", "password": "s3cret"})";
    scenario.replace(scenario.find(alice), alice.size(), users);
    TempDir dir;
    FakeBiDsn dsn{dir, withFaults(scenario, faults), QV_DRIVER_PATH};
    for (const AnswerFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        const CommandResult r =
            dsn.python(kCatalogCalls, std::string("'DSN=qv;UID=u") + failure.name + ";PWD=s3cret' '" + failure.reason +
                                          "' FIRST=tables:% AGAIN=tables:% NAMED=tables:HR");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // (An empty reason is in every message.)
        const std::string plain = std::string("0 - ") + (*failure.reason ? "False" : "True");
        const std::string whole = plain + " ['Orders', 'People']";
        const std::string first = outputLine(r, "FIRST");
        // A result holding no subject area is the server saying it has none.
        const bool none = std::string(failure.name) == "noresult" && first == plain + " []";
        if (failure.whole || first == whole) {
            EXPECT_EQ(first, whole) << r.output;
        } else if (!none) {
            EXPECT_EQ(first.rfind("-1 HY000 True", 0), 0u) << "neither the whole list nor a failure: " << r.output;
        }
        EXPECT_EQ(outputLine(r, "AGAIN"), whole) << "after recovery: " << r.output;
        EXPECT_EQ(outputLine(r, "NAMED"), plain + " ['People']") << r.output;
    }
}

TEST(ReportFailuresEndToEndTest, AFolderPatternIsWalkedFromTheFolderItsFixedStartLiesIn)
{
    // A pattern's fixed start that ends in a slash, or in part of a name, is
    // no folder to ask the server for: the folder it lies in is walked, and
    // the pattern picks its reports (was the server's "path not found").
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
    const CommandResult r = dsn.python(kCatalogCalls, "'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' 'x' "
                                                      "SLASH=tables:/shared/Sales/% PART=tables:/shared/Sal% "
                                                      "INNER=tables:/shared/Sales/E%A/G% NONE=tables:/shared/Nope/%");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "SLASH"), "0 - False ['Germany', 'Q1Plan', 'Revenue']") << r.output;
    EXPECT_EQ(outputLine(r, "PART"), "0 - False ['Germany', 'Q1Plan', 'Revenue']") << r.output;
    EXPECT_EQ(outputLine(r, "INNER"), "0 - False ['Germany']") << r.output;
    EXPECT_EQ(outputLine(r, "NONE"), "0 - False []") << r.output;
    // Neither the slash nor the part of a name was asked for as a folder.
    for (const std::string& line : dsn.server().logLines()) {
        EXPECT_EQ(line.find("/</v6:path>"), std::string::npos) << line;
        EXPECT_EQ(line.find("/shared/Sal</v6:path>"), std::string::npos) << line;
    }
}

TEST(ReportFailuresEndToEndTest, ReportColumnsFromTheSavedAnswerWhileTheServerRefusesSaySo)
{
    // A first process reads the columns of /shared/Sales/Revenue, which
    // saves the answer. In a second, the server refuses #executeXMLQuery:
    // SQLColumns gives the columns of the saved answer with a warning that
    // says where they come from and the server's reason (01000).
    TempDir dir;
    FakeBiDsn dsn{dir,
                  catalogScenario(R"({"operation": "executeXMLQuery", "sqlContains": "/shared/Sales/Revenue", )"
                                  R"("onCall": 2, "times": 0, )" +
                                  kRefusals[1].rule + "}"),
                  QV_DRIVER_PATH};
    const std::string args = "'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' '" + std::string(kRefusals[1].reason) +
                             "' COLUMNS=columns:/shared/Sales/Revenue";
    const CommandResult first = dsn.python(kCatalogCalls, args);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(outputLine(first, "COLUMNS"), "0 - False ['Revenue']") << first.output;
    const CommandResult saved = dsn.python(kCatalogCalls, args);
    ASSERT_EQ(saved.exitCode, 0) << saved.output;
    EXPECT_EQ(outputLine(saved, "COLUMNS"), "1 01000 True ['Revenue']") << saved.output;
}

TEST(ReportFailuresEndToEndTest, APromptedFilterThatCannotBeReadIsLeftOutWithAWarning)
{
    // The server gives /shared/HR/Headcount a prompted filter that is no XML:
    // it is left out (the report's columns stand without its prompted
    // columns), and the call that reads them says so (01000); a report
    // without such a filter is plain.
    TempDir dir;
    std::string scenario = catalogScenario("");
    const std::string report = R"({"path": "/shared/HR/Headcount",)";
    const size_t at = scenario.find(report);
    ASSERT_NE(at, std::string::npos);
    scenario.insert(at + report.size(), R"( "promptedFilters": ["not xml at all <<<"],)");
    FakeBiDsn dsn{dir, scenario, QV_DRIVER_PATH};
    const CommandResult r =
        dsn.python(kCatalogCalls, "'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' 'Headcount] could not be read' "
                                  "COLUMNS=columns:/shared/HR/Headcount PLAIN=columns:/shared/Sales/Revenue");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "COLUMNS"), "1 01000 True ['Headcount']") << r.output;
    EXPECT_EQ(outputLine(r, "PLAIN"), "0 - False ['Revenue']") << r.output;
}

TEST(ReportFailuresEndToEndTest, AConfiguredReportFolderTheServerNoLongerHasIsAWarningWhileTheRestIsListed)
{
    // The data source's folders are HR, Empty (a folder without items) and
    // Gone, which the server no longer has. Listings of every report give the
    // rest with a warning naming Gone alone (SQL_SUCCESS_WITH_INFO, 01000);
    // a call naming Gone fails; one naming a report elsewhere is plain.
    TempDir dir;
    FakeBiDsn dsn{dir, catalogScenario(""), QV_DRIVER_PATH};
    configureFolders(dir, R"({"path":"/shared/HR"},{"path":"/shared/Empty"},{"path":"/shared/Gone"})");
    const CommandResult r = dsn.python(kCatalogCalls, "'DSN=qv;UID=alice;PWD=s3cret;ShowReports=Yes' '[/shared/Gone]' "
                                                      "ALL=tables:% AGAIN=tables:% COLUMNS=columns:% "
                                                      "NAMED=tables:/shared/Gone NAMEDCOLUMNS=columns:/shared/Gone "
                                                      "ONE=tables:/shared/HR/Headcount");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "ALL"), "1 01000 True ['Headcount']") << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), "1 01000 True ['Headcount']") << r.output;
    EXPECT_EQ(outputLine(r, "COLUMNS"), "1 01000 True ['Headcount']") << r.output;
    EXPECT_EQ(outputLine(r, "NAMED"), "-1 HY000 True []") << r.output;
    EXPECT_EQ(outputLine(r, "NAMEDCOLUMNS"), "-1 HY000 True []") << r.output;
    EXPECT_EQ(outputLine(r, "ONE"), "0 - False ['Headcount']") << r.output;
}
