// The life of a connection as pyodbc and a C client see it: the login and
// connection time-outs against a server that accepts and never answers, a
// connect to a live server while another user's logon waits on a silent one,
// a server that goes away (08S01, SQL_ATTR_CONNECTION_DEAD), and the shared
// session of one user across processes when the server drops its sessions or
// a process is killed. The shared table needs the session service registered,
// which only root can do (CI runs as root); those tests skip elsewhere.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char* const kQuery = "SELECT \"T\".\"Id\" AS \"Id\" FROM \"Sales\".\"T\"";

std::string scenario(const std::string& faults = std::string())
{
    return R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
           R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
           R"("columns":[{"name":"Id","type":"integer"}]}]}]},)"
           R"("queries":[{"match":"substring","sql":"AS \"Id\"","columns":[{"name":"Id","type":"integer"}],)"
           R"("rows":[[1],[2],[3]]}])" +
           (faults.empty() ? std::string() : "," + faults) + "}";
}

std::string fill(std::string text, const std::string& key, const std::string& value)
{
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

size_t operationCount(const FakeBiDsn& dsn, const std::string& name)
{
    size_t n = 0;
    for (const std::string& op : dsn.operations())
        n += op == name;
    return n;
}

// ---------------------------------------------------------------- time-outs

struct TimeoutCase {
    const char* name;
    const char* connectArguments;  // pyodbc.connect's arguments after the connection string
    const char* state;             // of the record
    std::vector<std::string> says; // texts of the record ({port}: the silent server's)
};

void PrintTo(const TimeoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectTimeouts : public testing::TestWithParam<TimeoutCase>
{
};

// A server that accepts and never answers: the connect ends after the
// time-out the application set (the BI client's own is minutes), with HYT00.
// Meanwhile a connect of the same user to a live server, started later on
// another thread, is done first: the silent logon holds no lock of the user.
TEST_P(ConnectTimeouts, SilentServerEndsTheConnectAfterTheApplicationsTimeOut)
{
    const TimeoutCase& c = GetParam();
    TempDir dir;
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const std::string script = fill(R"(import pyodbc, socket, threading, time
silent = socket.socket()
silent.bind(('127.0.0.1', 0))
silent.listen(8)
port = silent.getsockname()[1]
held = []
def accept():
    while True:
        try:
            held.append(silent.accept()[0])
        except OSError:
            return
threading.Thread(target=accept, daemon=True).start()
print('PORT', port, flush=True)
def live():
    time.sleep(0.5)
    t = time.monotonic()
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
    c.close()
    print('LIVE %.1f' % (time.monotonic() - t), flush=True)
other = threading.Thread(target=live)
other.start()
t = time.monotonic()
try:
    pyodbc.connect('DSN=qv;UID=alice;PWD=pw;PORT=%d' % port{args})
    print('SILENT connected')
except pyodbc.Error as e:
    print('SILENT', e.args[0], ' '.join(str(a) for a in e.args[1:]).replace('\n', ' '), flush=True)
print('SECONDS %.1f' % (time.monotonic() - t), flush=True)
other.join()
)",
                                    "{args}", c.connectArguments);
    const CommandResult r = dsn.python(script, "", 60);
    const std::string port = outputLine(r, "PORT");
    const std::string silent = outputLine(r, "SILENT");
    EXPECT_EQ(silent.rfind(std::string(c.state) + " ", 0), 0u) << r.output;
    for (const std::string& text : c.says)
        EXPECT_NE(silent.find(fill(text, "{port}", port)), std::string::npos) << "missing: " << text << "\n"
                                                                              << r.output;
    const double seconds = std::stod("0" + outputLine(r, "SECONDS"));
    EXPECT_GE(seconds, 1.5) << r.output;
    EXPECT_LT(seconds, 30) << r.output; // not the BI client's own minutes
    // The live connect was through before the silent one gave up.
    const size_t live = r.output.find("LIVE ");
    ASSERT_NE(live, std::string::npos) << r.output;
    EXPECT_LT(live, r.output.find("SILENT ")) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectTimeouts,
    testing::Values(TimeoutCase{"LoginTimeout",
                                ", timeout=2",
                                "HYT00",
                                {"127.0.0.1:{port}", "login time-out of 2 seconds (SQL_ATTR_LOGIN_TIMEOUT)"}},
                    TimeoutCase{
                        "ConnectionTimeout",
                        ", attrs_before={113: 2}",
                        "HYT01",
                        {"127.0.0.1:{port}", "connection time-out of 2 seconds (SQL_ATTR_CONNECTION_TIMEOUT)"}}),
    [](const testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// The connection's time-out bounds each call's wait for the server (HYT01);
// a shorter query time-out of the statement is the one that ends it (HYT00).
// The connection goes on.
TEST(CallTimeouts, ConnectionTimeOutBoundsEachCallAndAShorterQueryTimeOutWins)
{
    TempDir dir;
    FakeBiDsn dsn(dir,
                  scenario(R"("faults":[{"operation":"executeSQLQuery","kind":"hang","hangMs":30000,)"
                           R"("sqlContains":"Slow","times":0}])"),
                  QV_DRIVER_PATH);
    const CommandResult r = dsn.python(std::string(R"(import pyodbc, sys, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw', attrs_before={113: 3})
def timed(label, query_timeout):
    c.set_attr(0, query_timeout)  # SQL_ATTR_QUERY_TIMEOUT of the statements allocated next
    cur = c.cursor()
    t = time.monotonic()
    try:
        cur.execute('SELECT "T"."Id" AS "Slow" FROM "Sales"."T"').fetchall()
        print(label, 'rows')
    except pyodbc.Error as e:
        print(label, e.args[0], e.args[1].replace('\n', ' '), 'QUICK' if time.monotonic() - t < 15 else 'SLOW')
timed('CONNECTION', 0)
timed('QUERY', 1)
print('ROWS', len(c.cursor().execute(sys.argv[1]).fetchall()))
)"),
                                       "'" + std::string(kQuery) + "'", 60);
    const std::string connection = outputLine(r, "CONNECTION");
    EXPECT_EQ(connection.rfind("HYT01 ", 0), 0u) << r.output;
    EXPECT_NE(connection.find("connection time-out of 3 seconds (SQL_ATTR_CONNECTION_TIMEOUT)"), std::string::npos)
        << r.output;
    EXPECT_NE(connection.find("QUICK"), std::string::npos) << r.output;
    const std::string query = outputLine(r, "QUERY");
    EXPECT_EQ(query.rfind("HYT00 ", 0), 0u) << r.output;
    EXPECT_NE(query.find("SQL_ATTR_QUERY_TIMEOUT"), std::string::npos) << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "3") << r.output;
}

// ---------------------------------------------------------------- a lost server

// pyodbc: once the server is gone, every execute says the link is lost and
// where, never that the subject area does not exist (the first one's catalog
// look-up is what finds the server gone).
TEST(LostServer, ExecuteAfterTheServerWentAwayIsALostLink)
{
    TempDir dir;
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const std::string script = std::string(R"(import pyodbc, os, signal, sys, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
os.kill(int(sys.argv[1]), signal.SIGKILL)
time.sleep(0.3)
for label in ('AFTER', 'AGAIN'):
    try:
        c.cursor().execute(sys.argv[2]).fetchall()
        print(label, 'rows')
    except pyodbc.Error as e:
        print(label, e.args[0], ' '.join(str(a) for a in e.args[1:]).replace('\n', ' '), flush=True)
)");
    const CommandResult r =
        dsn.python(script, std::to_string(dsn.server().pid()) + " '" + std::string(kQuery) + "'", 60);
    const std::string where = "127.0.0.1:" + std::to_string(dsn.server().port());
    for (const char* label : {"AFTER", "AGAIN"}) {
        const std::string line = outputLine(r, label);
        EXPECT_EQ(line.rfind("08S01 ", 0), 0u) << label << ": " << r.output;
        EXPECT_NE(line.find(where), std::string::npos) << label << ": " << r.output;
        EXPECT_EQ(line.find("does not exist"), std::string::npos) << label << ": " << r.output;
    }
}

// A C client: the time-outs set before the connect read back; the connection
// reads dead from the first lost link on.
TEST(LostServer, ConnectionReadsDeadFromTheLostLinkOn)
{
    TempDir dir;
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const CommandResult r = runCommand(std::string(CONNECTION_STATE_PROBE) + " 'DSN=qv;UID=alice;PWD=pw' '" + kQuery +
                                           "' " + std::to_string(dsn.server().pid()),
                                       dsn.env(), "", 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "LOGIN_TIMEOUT"), "7") << r.output;
    EXPECT_EQ(outputLine(r, "CONNECTION_TIMEOUT"), "9") << r.output;
    EXPECT_EQ(outputLine(r, "CONNECTION_TIMEOUT_RESET"), "11") << r.output;
    EXPECT_EQ(outputLine(r, "DEAD_BEFORE"), "0") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "3") << r.output;
    const std::string where = "127.0.0.1:" + std::to_string(dsn.server().port());
    for (const char* label : {"FIRST_LOST", "SECOND_LOST"}) {
        EXPECT_EQ(outputLine(r, label).substr(0, 5), "08S01") << label << ": " << r.output;
        EXPECT_NE(outputLine(r, label).find(where), std::string::npos) << label << ": " << r.output;
    }
    EXPECT_EQ(outputLine(r, "DEAD_ONCE"), "1") << r.output;
    EXPECT_EQ(outputLine(r, "DEAD_TWICE"), "1") << r.output;
}

// ---------------------------------------------------------------- without the session service

// No session service registered: connections work, each logs on by itself,
// and the log says once, at INFO, that sessions are not shared.
TEST(NoSessionService, ConnectsWorkAndTheLogSaysSoOnce)
{
    TempDir dir;
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const CommandResult r = dsn.python(std::string(R"(import pyodbc, sys
a = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
b = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
print('ROWS', len(a.cursor().execute(sys.argv[1]).fetchall()), len(b.cursor().execute(sys.argv[1]).fetchall()))
a.close()
b.close()
)"),
                                       "'" + std::string(kQuery) + "'", 60);
    EXPECT_EQ(outputLine(r, "ROWS"), "3 3") << r.output;
    EXPECT_EQ(operationCount(dsn, "logon"), 2u);
    EXPECT_EQ(operationCount(dsn, "logoff"), 2u);
    const std::string log = readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(countOf(log, "is not registered: BI sessions are not shared"), 1u) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    }
}

// ---------------------------------------------------------------- shared sessions

// The session service registered in the test's installation folder, as the
// package does; stopped at the end.
class SharedSessions : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "registering the session service needs root";
    }

    void start(const std::string& faults)
    {
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(faults), QV_DRIVER_PATH);
        const CommandResult reg = runCommand(std::string(QV_SERVICE_PATH) + " /install", dsn->env());
        ASSERT_EQ(reg.exitCode, 0) << reg.output;
    }

    void TearDown() override
    {
        std::ifstream pidFile(dir.path() / "Kestrova" / "Quorvane" / "sessions" / "ksqvservice.pid");
        long pid = 0;
        if (!(pidFile >> pid) || pid <= 0)
            return;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == fs::path(QV_SERVICE_PATH))
            ::kill(static_cast<pid_t>(pid), SIGTERM);
    }

    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;
};

// Three processes of two connections each share one session. The server
// drops every session at the first query: the connections meet again on one
// new session (two logons in all), every row exact, one logoff at the end.
TEST_F(SharedSessions, ConnectionsShareOneNewSessionAfterTheServerDroppedTheirs)
{
    start(R"("faults":[{"operation":"executeSQLQuery","kind":"expire","onCall":1,"times":1}])");
    const fs::path barrier = dir.path() / "barrier";
    fs::create_directories(barrier);
    const std::string worker = R"(import fcntl, pyodbc, os, sys, threading, time
barrier, name, query = sys.argv[1], sys.argv[2], sys.argv[3]
# The Driver Manager's reading of odbc.ini fails while another process or
# thread reads it: the connects take turns; the queries run together.
connecting = threading.Lock()
def run(k):
    with connecting, open(os.path.join(barrier, '..', 'connect.lock'), 'w') as turn:
        fcntl.flock(turn, fcntl.LOCK_EX)
        c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
    # All connected before the first query; all answered before the first close.
    def meet(step):
        open(os.path.join(barrier, '%s-%s-%d' % (step, name, k)), 'w').close()
        for _ in range(300):
            if sum(f.startswith(step) for f in os.listdir(barrier)) >= 6:
                return
            time.sleep(0.05)
    meet('connected')
    # One text per print: the two threads' lines never run into each other.
    try:
        print('ROWS %d' % len(c.cursor().execute(query).fetchall()), flush=True)
    except pyodbc.Error as e:
        print('ERROR %r' % (e.args,), flush=True)
    meet('answered')
    c.close()
threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
for t in threads: t.start()
for t in threads: t.join()
)";
    writeFile(dir.path() / "worker.py", worker);
    std::string command;
    for (int p = 0; p < 3; ++p)
        command += "/usr/bin/python3 " + (dir.path() / "worker.py").string() + " " + barrier.string() + " p" +
                   std::to_string(p) + " '" + kQuery + "' & ";
    command += "wait";
    writeFile(dir.path() / "workers.sh", command + "\n");
    const CommandResult r = runCommand("bash " + (dir.path() / "workers.sh").string(), dsn->env(), "", 90);
    EXPECT_EQ(countOf(r.output, "ROWS 3"), 6u) << r.output;
    EXPECT_EQ(operationCount(*dsn, "logon"), 2u) << r.output;
    EXPECT_EQ(operationCount(*dsn, "logoff"), 1u) << r.output;
}

// A process killed while it shares a session leaves no use behind: the
// session is logged off when the last live connection closes.
TEST_F(SharedSessions, KilledProcessesUseIsGivenBack)
{
    start("");
    const CommandResult r = dsn->python(R"(import pyodbc, signal, subprocess, sys, time
holder = subprocess.Popen([sys.executable, '-c', '''
import pyodbc, time
c = pyodbc.connect("DSN=qv;UID=alice;PWD=pw")
print("UP", flush=True)
time.sleep(60)
'''], stdout=subprocess.PIPE, text=True)
print('HOLDER', holder.stdout.readline().strip(), flush=True)
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
holder.send_signal(signal.SIGKILL)
holder.wait()
print('ROWS', len(c.cursor().execute(sys.argv[1]).fetchall()), flush=True)
c.close()
print('CLOSED', flush=True)
)",
                                        "'" + std::string(kQuery) + "'", 90);
    EXPECT_EQ(outputLine(r, "HOLDER"), "UP") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "3") << r.output;
    EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << r.output;
    EXPECT_EQ(operationCount(*dsn, "logon"), 1u) << r.output;
    EXPECT_EQ(operationCount(*dsn, "logoff"), 1u) << r.output;
}

} // namespace
