// The shipped driver in pyodbc against a server that crafts the HTTP answer
// of one kind of request (tests/fakes/crafting_bi_server.py): a chunk size of
// -1 or FFFFFFFFFFFFFFFF, a body dripped a byte a second, a length followed
// by silence, no answer at all, for the logon, a metadata request and the
// data request, with a login and a query time-out of 5 seconds. The client's
// process lives, ends within the time-out and a small margin, its peak memory
// stays small, the message says what happened and where, and nothing is
// sent again once the time is spent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <iostream>

namespace
{

// The crafting server as a process of its own on 127.0.0.1.
class CraftingServer : public PythonServerProcess
{
  public:
    CraftingServer(const std::filesystem::path& folder, const std::string& mode, const std::string& operation)
        : PythonServerProcess(CRAFTING_SERVER_PATH, folder / "port", {mode, operation})
    {
    }
    // How many requests of the operation it received.
    size_t received(const std::string& operation) const { return countOf(log(), operation + " "); }
};

// Connects with a login time-out of 5 s; then, with a query time-out of
// 5 s, lists the tables ("metadata") or runs a query ("data"). Prints the
// outcome ("CONNECT-ERROR state message", "ERROR state message", "ROWS n"),
// "SECONDS s" (of the step that failed) and "MAXRSS kb".
const char* const kScript = R"(import pyodbc, resource, sys, time
kind = sys.argv[1]
started = time.monotonic()
def done(line, message=''):
    print(line + ' ' + repr(message[:800]))
    print('SECONDS %.2f' % (time.monotonic() - started))
    print('MAXRSS %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    sys.exit(0)
try:
    # ansi: one attempt (after a failed connect pyodbc tries once more with
    # the narrow function, and each attempt has its own login time-out)
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', timeout=5, ansi=True)
except pyodbc.Error as e:
    done('CONNECT-ERROR %s' % e.args[0], e.args[1] if len(e.args) > 1 else '')
c.timeout = 5
cur = c.cursor()
started = time.monotonic()
try:
    if kind == 'metadata':
        rows = cur.tables().fetchall()
    else:
        rows = cur.execute('SELECT "T"."Id", "T"."Name" FROM "Sales"."T"').fetchall()
except pyodbc.Error as e:
    done('ERROR %s' % e.args[0], e.args[1] if len(e.args) > 1 else '')
done('ROWS %d' % len(rows))
)";

struct Case {
    const char* name;
    const char* mode;      // of the crafting server
    const char* operation; // the request it crafts the answer of
    const char* kind;      // what the script does after the connect
    const char* outcome;   // the outcome line begins so
    const char* says;      // a text of the message; "{port}" stands for the server's port
};

const char* const kLoginTimeOut = "login time-out";
const char* const kQueryTimeOut = "query time-out";

const char* const kNotHttp = "is not valid HTTP";
const char* const kLogonHtml = "The BI server's answer to the logon could not be read: it is an HTML page, not a SOAP "
                               "answer (a sign-on page or a proxy may stand in front of the server) (from "
                               "127.0.0.1:{port})";
const char* const kLogonGzip = "The BI server's answer to the logon could not be read: it is a gzip-compressed body, "
                               "which the driver did not ask for and does not read (a proxy or the server compressed "
                               "it) (from 127.0.0.1:{port})";

const Case kCases[] = {
    {"LogonChunkSizeNegative", "chunk-negative", "logon", "data", "CONNECT-ERROR", kNotHttp},
    {"LogonChunkSizeHuge", "chunk-huge", "logon", "data", "CONNECT-ERROR", kNotHttp},
    {"LogonDripped", "drip", "logon", "data", "CONNECT-ERROR", kLoginTimeOut},
    {"LogonLengthThenSilence", "silence", "logon", "data", "CONNECT-ERROR", kLoginTimeOut},
    {"LogonNeverAnswered", "hang", "logon", "data", "CONNECT-ERROR", kLoginTimeOut},
    // A whole answer that is no SOAP: the connect's 08001 says what it is
    // and where it came from.
    {"LogonHtmlPage", "html", "logon", "data", "CONNECT-ERROR 08001", kLogonHtml},
    {"LogonGzipBody", "gzip", "logon", "data", "CONNECT-ERROR 08001", kLogonGzip},
    {"MetadataDripped", "drip", "getSubjectAreas", "metadata", "ERROR", kQueryTimeOut},
    {"MetadataLengthThenSilence", "silence", "getSubjectAreas", "metadata", "ERROR", kQueryTimeOut},
    {"MetadataChunkSizeNegative", "chunk-negative", "getSubjectAreas", "metadata", "ERROR", kNotHttp},
    {"DataChunkSizeNegative", "chunk-negative", "executeSQLQuery", "data", "ERROR", kNotHttp},
    {"DataChunkSizeHuge", "chunk-huge", "executeSQLQuery", "data", "ERROR", kNotHttp},
    {"DataDripped", "drip", "executeSQLQuery", "data", "ERROR", kQueryTimeOut},
    {"DataLengthThenSilence", "silence", "executeSQLQuery", "data", "ERROR", kQueryTimeOut},
};

// The driver and the data source "qv" on the crafting server, in private ini
// files under the test folder; the environment a client runs with.
std::map<std::string, std::string> registerDataSource(const TempDir& dir, const CraftingServer& server)
{
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server.port()) + "\n");
    return {{"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
}

class HostileTransportTest : public testing::TestWithParam<Case>
{
};

TEST_P(HostileTransportTest, EndsWithinTheTimeOutAliveAndSmall)
{
    const Case& c = GetParam();
    TempDir dir;
    writeDriverSettings(dir, "");
    CraftingServer server(dir.path(), c.mode, c.operation);
    const std::map<std::string, std::string> env = registerDataSource(dir, server);
    writeFile(dir.path() / "script.py", kScript);
    const CommandResult r =
        runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string() + " " + c.kind, env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 2000));
    std::cout << c.name << ": " << r.output.substr(0, 400) << std::endl;
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";

    EXPECT_EQ(r.output.rfind(c.outcome, 0), 0u);
    std::string says = c.says;
    if (const size_t at = says.find("{port}"); at != std::string::npos)
        says.replace(at, 6, std::to_string(server.port()));
    EXPECT_NE(r.output.find(says), std::string::npos) << says;
    EXPECT_LE(std::stod(outputLine(r, "SECONDS")), 5 + 3.0) << "the time-out of 5 s and a small margin";
    EXPECT_LT(std::stoul(outputLine(r, "MAXRSS")), 200u * 1024) << "peak memory of the client";
    // Nothing is sent again once the time is spent.
    EXPECT_LE(server.received(c.operation), 1u);
}

// The logoff is bounded by the connection time-out the application set:
// against a server that takes #logoff and never answers, the close ends
// within the time-out (the server would hold it for a minute) and the
// connection is closed all the same.
TEST(HostileLogoff, CloseEndsWithinTheConnectionTimeOut)
{
    TempDir dir;
    writeDriverSettings(dir, "");
    CraftingServer server(dir.path(), "hang", "logoff");
    const std::map<std::string, std::string> env = registerDataSource(dir, server);
    // 113: SQL_ATTR_CONNECTION_TIMEOUT, set before the connect.
    writeFile(dir.path() / "script.py", R"(import pyodbc, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', attrs_before={113: 3}, ansi=True)
rows = c.cursor().execute('SELECT "T"."Id", "T"."Name" FROM "Sales"."T"').fetchall()
print('ROWS %d' % len(rows))
started = time.monotonic()
c.close()
print('CLOSED %.2f' % (time.monotonic() - started))
)");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 2000));
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";
    const std::string closed = outputLine(r, "CLOSED");
    ASSERT_FALSE(closed.empty());
    EXPECT_GE(std::stod(closed), 2.5) << "the logoff was sent and waited for";
    EXPECT_LE(std::stod(closed), 3 + 3.0) << "the connection time-out of 3 s and a small margin";
    EXPECT_EQ(server.received("logoff"), 1u);
}

// pyodbc drops the warning of a close; through the Driver Manager's own
// functions (ctypes) SQLDisconnect gives 01002 with SQL_SUCCESS_WITH_INFO,
// and its text names the server and the time-out that ended the wait.
TEST(HostileLogoff, TheCloseWarningSaysWhatWasNotAnswered)
{
    TempDir dir;
    writeDriverSettings(dir, "");
    CraftingServer server(dir.path(), "hang", "logoff");
    const std::map<std::string, std::string> env = registerDataSource(dir, server);
    writeFile(dir.path() / "script.py", R"(import ctypes, ctypes.util
odbc = ctypes.CDLL(ctypes.util.find_library('odbc') or 'libodbc.so.2')
for f in ('SQLAllocHandle', 'SQLSetEnvAttr', 'SQLSetConnectAttr', 'SQLDriverConnect', 'SQLDisconnect', 'SQLGetDiagRec'):
    getattr(odbc, f).restype = ctypes.c_short
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
odbc.SQLSetConnectAttr(dbc, 113, ctypes.c_void_p(3), -5)  # SQL_ATTR_CONNECTION_TIMEOUT 3 s
rc = odbc.SQLDriverConnect(dbc, None, b'DSN=qv;UID=alice;PWD=pw', -3, None, 0, None, 0)
print('CONNECT %d' % rc)
rc = odbc.SQLDisconnect(dbc)
print('DISCONNECT %d' % rc)
state, native, text, length = ctypes.create_string_buffer(6), ctypes.c_int(), ctypes.create_string_buffer(1024), ctypes.c_short()
n = 1
while odbc.SQLGetDiagRec(2, dbc, n, state, ctypes.byref(native), text, 1024, ctypes.byref(length)) in (0, 1):
    print('DIAG %s %s' % (state.value.decode(), text.value.decode()))
    n += 1
)");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env, "", 120);
    SCOPED_TRACE(r.output.substr(0, 2000));
    ASSERT_EQ(r.exitCode, 0) << "the client's process died";
    EXPECT_EQ(outputLine(r, "CONNECT"), "0");
    EXPECT_EQ(outputLine(r, "DISCONNECT"), "1") << "SQL_SUCCESS_WITH_INFO";
    EXPECT_NE(r.output.find("DIAG 01002 "), std::string::npos);
    EXPECT_NE(r.output.find("the BI server 127.0.0.1:" + std::to_string(server.port()) +
                            " did not answer the logoff within the connection time-out of 3 seconds"),
              std::string::npos);
    EXPECT_EQ(server.received("logoff"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileTransportTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
