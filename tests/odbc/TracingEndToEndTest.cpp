// A tracing session whose log file cannot be opened in a client's process,
// seen by a C-level client (ctypes on unixODBC): the connect succeeds, with
// SQL_SUCCESS_WITH_INFO and one 01000 record that names the file and says
// why, through the narrow and the wide functions; the records the connect
// had already (a cut output string) are kept. With the log writable no such
// record, and the session's lines are in the file.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace
{

// Connects through the function of argv[1] and prints "CONNECT rc", then
// "DIAG state message" for each record of the connection (read through the
// wide SQLGetDiagRecW after a wide connect, the narrow one otherwise).
const char* const kConnectScript = R"(import ctypes, ctypes.util, sys
odbc = ctypes.CDLL(ctypes.util.find_library('odbc') or 'libodbc.so.2')
for f in ('SQLAllocHandle', 'SQLSetEnvAttr', 'SQLDriverConnect', 'SQLDriverConnectW', 'SQLConnect', 'SQLConnectW',
          'SQLGetDiagRec', 'SQLGetDiagRecW', 'SQLDisconnect'):
    getattr(odbc, f).restype = ctypes.c_short
def w(text):
    return ctypes.create_string_buffer((text + '\0').encode('utf-16-le'))
entry = sys.argv[1]
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
text = 'DSN=qv;UID=alice;PWD=pw'
if entry == 'SQLDriverConnect':
    rc = odbc.SQLDriverConnect(dbc, None, text.encode(), -3, None, 0, None, 0)
elif entry == 'SQLDriverConnect-short':
    out, length = ctypes.create_string_buffer(8), ctypes.c_short()
    rc = odbc.SQLDriverConnect(dbc, None, text.encode(), -3, out, 8, ctypes.byref(length), 0)
elif entry == 'SQLDriverConnectW':
    rc = odbc.SQLDriverConnectW(dbc, None, w(text), len(text), None, 0, None, 0)
elif entry == 'SQLConnect':
    rc = odbc.SQLConnect(dbc, b'qv', 2, b'alice', 5, b'pw', 2)
else:
    rc = odbc.SQLConnectW(dbc, w('qv'), 2, w('alice'), 5, w('pw'), 2)
print('CONNECT %d' % rc)
wide = entry.endswith('W')
native, length = ctypes.c_int(), ctypes.c_short()
n = 1
while True:
    if wide:
        state, message = ctypes.create_string_buffer(12), ctypes.create_string_buffer(4096)
        r = odbc.SQLGetDiagRecW(2, dbc, n, state, ctypes.byref(native), message, 2048, ctypes.byref(length))
        decode = lambda b: b.raw.decode('utf-16-le').split('\0')[0]
    else:
        state, message = ctypes.create_string_buffer(6), ctypes.create_string_buffer(2048)
        r = odbc.SQLGetDiagRec(2, dbc, n, state, ctypes.byref(native), message, 2048, ctypes.byref(length))
        decode = lambda b: b.value.decode()
    if r not in (0, 1):
        break
    print('DIAG %s %s' % (decode(state), decode(message).replace('\n', ' ')))
    n += 1
if rc in (0, 1):
    odbc.SQLDisconnect(dbc)
)";

struct Case {
    const char* entry;               // the function the client connects with
    bool blocked;                    // a folder stands where the session's log file goes
    int rc;                          // of the connect
    std::vector<std::string> states; // of its records, in order
};

std::vector<std::string> diagLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DIAG ", 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST(TracingEndToEnd, ASessionLogThatCannotBeOpenedIsSaidByTheConnect)
{
    const Case cases[] = {
        {"SQLDriverConnect", true, 1, {"01000"}},
        {"SQLDriverConnectW", true, 1, {"01000"}},
        {"SQLConnect", true, 1, {"01000"}},
        {"SQLConnectW", true, 1, {"01000"}},
        {"SQLDriverConnect-short", true, 1, {"01004", "01000"}},
        {"SQLDriverConnect", false, 0, {}},
        {"SQLConnectW", false, 0, {}},
    };
    TempDir dir;
    writeDriverSettings(dir, "IsTracingStarted=1\nLogTimestamp=121726_2213\n");
    FakeBiDsn dsn(dir, R"({"users":[{"name":"alice","password":"pw"}]})", QV_DRIVER_PATH);
    const fs::path log = dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane_121726_2213.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.blocked ? " with a folder in the log's place" : " with the log free"));
        fs::remove_all(log);
        if (c.blocked)
            fs::create_directories(log);
        const CommandResult r = dsn.python(kConnectScript, c.entry);
        SCOPED_TRACE(r.output.substr(0, 2000));
        ASSERT_EQ(r.exitCode, 0) << "the client's process died";
        EXPECT_EQ(outputLine(r, "CONNECT"), std::to_string(c.rc));
        const std::vector<std::string> records = diagLines(r.output);
        ASSERT_EQ(records.size(), c.states.size());
        for (size_t i = 0; i < records.size(); ++i)
            EXPECT_EQ(records[i].rfind("DIAG " + c.states[i] + " ", 0), 0u) << records[i];
        if (c.blocked) {
            const std::string& said = records.back();
            EXPECT_NE(said.find("the log file " + log.string() + " could not be opened: Is a directory"),
                      std::string::npos)
                << said;
        } else {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_NE(text.str().find("Trace log Started"), std::string::npos) << "the session's lines are kept";
        }
    }
}

} // namespace
