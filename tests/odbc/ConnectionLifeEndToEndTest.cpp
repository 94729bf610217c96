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

// The query answers the rows 1 to rows.
std::string scenario(const std::string& faults = std::string(), int rows = 3)
{
    std::string values;
    for (int i = 1; i <= rows; ++i)
        values += (i > 1 ? ",[" : "[") + std::to_string(i) + "]";
    return R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
           R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
           R"("columns":[{"name":"Id","type":"integer"}]}]}]},)"
           R"("queries":[{"match":"substring","sql":"AS \"Id\"","columns":[{"name":"Id","type":"integer"}],)"
           R"("rows":[)" +
           values + "]}]" + (faults.empty() ? std::string() : "," + faults) + "}";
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

// A text member of a line of the fake server's log.
std::string logMember(const std::string& line, const std::string& name)
{
    const std::string key = "\"" + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

// The session ids the server received with an operation, in order.
std::vector<std::string> sessionsOf(FakeBiDsn& dsn, const std::string& operation)
{
    std::vector<std::string> out;
    for (const std::string& line : dsn.server().logLines())
        if (logMember(line, "operation") == operation)
            out.push_back(logMember(line, "sessionId"));
    return out;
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

    void start(const std::string& faults, int rows = 3)
    {
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(faults, rows), QV_DRIVER_PATH);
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
# One line at a time: two threads' prints would run into each other.
printing = threading.Lock()
def say(text):
    with printing:
        print(text, flush=True)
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
    try:
        say('ROWS %d' % len(c.cursor().execute(query).fetchall()))
    except pyodbc.Error as e:
        say('ERROR %r' % (e.args,))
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

// Processes that end with a shared session open (a connection held by a
// daemon thread, which the interpreter never frees): the first to end gives
// its use back and logs nothing off, as another process still reads through
// the session; the last one's end logs it off.
TEST_F(SharedSessions, AProcessEndingWithASharedSessionOpenLogsItOffOnlyAsItsLastUser)
{
    start("");
    const CommandResult r = dsn->python(R"(import pyodbc, subprocess, sys, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
joiner = subprocess.run([sys.executable, '-c', """
import pyodbc, sys, threading, time
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
print('JOINED', len(c.cursor().execute(sys.argv[1]).fetchall()), flush=True)
threading.Thread(target=lambda conn: time.sleep(120), args=(c,), daemon=True).start()
""", sys.argv[1]], stdout=subprocess.PIPE, text=True, timeout=60)
print(joiner.stdout.strip(), 'EXIT', joiner.returncode, flush=True)
print('ROWS', len(c.cursor().execute(sys.argv[1]).fetchall()), flush=True)
threading.Thread(target=lambda conn: time.sleep(120), args=(c,), daemon=True).start()
del c
)",
                                        "'" + std::string(kQuery) + "'", 90);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(outputLine(r, "JOINED"), "3 EXIT 0") << r.output;
    EXPECT_EQ(outputLine(r, "ROWS"), "3") << "the session outlived the joiner's end: " << r.output;
    EXPECT_EQ(operationCount(*dsn, "logon"), 1u) << r.output;
    EXPECT_EQ(operationCount(*dsn, "logoff"), 1u) << r.output;
    const std::vector<std::string> logoffs = sessionsOf(*dsn, "logoff");
    const std::vector<std::string> queries = sessionsOf(*dsn, "executeSQLQuery");
    ASSERT_EQ(logoffs.size(), 1u);
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(logoffs[0], queries.back()) << "the shared session, at the end";
}

// Pages of 100 rows (the least a page holds) out of 1000: a read takes ten
// requests.
const int kPagedRows = 1000;
const char* const kPagedSettings = "MaxRowsFetched=100\n";

// A process that connects (the connects of the test's processes take turns,
// as the Driver Manager's reading of odbc.ini needs), runs the query and reads
// row by row: at once ("read") or 3 ms a row ("slow", "pause"); given a fifth
// argument, it connects only once that file is in the folder. With "pause",
// after 50 rows it says "MID <name>" and waits for the file "go" in the folder; it prints "RESULT <name> ROWS n
// EXACT|WRONG" or "RESULT <name> ERROR ...", then closes, between "CLOSING <name> <time>" and "CLOSED <name> <time>"
// (monotonic seconds).
const char* const kPagedReader = R"(import fcntl, os, pyodbc, sys, time
folder, name, query, mode = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
if len(sys.argv) > 5:
    for _ in range(1200):
        if os.path.exists(os.path.join(folder, sys.argv[5])):
            break
        time.sleep(0.01)
with open(os.path.join(folder, 'connect.lock'), 'w') as turn:
    fcntl.flock(turn, fcntl.LOCK_EX)
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
print('CONNECTED', name, '%.3f' % time.monotonic(), flush=True)
rows = []
try:
    cur = c.cursor()
    cur.execute(query)
    while True:
        r = cur.fetchone()
        if r is None:
            break
        rows.append(r[0])
        if mode == 'pause' and len(rows) == 50:
            print('MID', name, flush=True)
            for _ in range(1200):
                if os.path.exists(os.path.join(folder, 'go')):
                    break
                time.sleep(0.05)
        if mode != 'read':
            time.sleep(0.003)
    print('RESULT', name, 'ROWS', len(rows), 'EXACT' if rows == list(range(1, len(rows) + 1)) else 'WRONG',
          flush=True)
except pyodbc.Error as e:
    print('RESULT', name, 'ERROR', len(rows), ' '.join(str(a) for a in e.args).replace('\n', ' '), flush=True)
print('CLOSING', name, '%.3f' % time.monotonic(), flush=True)
c.close()
print('CLOSED', name, '%.3f' % time.monotonic(), flush=True)
)";

// Two processes read slowly through one shared session while a third holds
// it. The session service is stopped (SIGTERM) and started again (by the
// holder's disconnect): the new table takes the session over from the old
// one, so the holder's disconnect sends no #logoff, the readers finish every
// row on it, and the last of them logs it off. A connect after that logs on a
// session of its own, which its disconnect ends: every session is logged off
// once, and none under a live reader.
TEST_F(SharedSessions, ARestartedServiceNeverLetsADisconnectEndTheSessionOfLiveReaders)
{
    writeDriverSettings(dir, kPagedSettings);
    start(R"("faults":[])", kPagedRows);
    writeFile(dir.path() / "reader.py", kPagedReader);
    const std::string reader = "/usr/bin/python3 " + (dir.path() / "reader.py").string();
    const CommandResult r = dsn->python(R"(import os, signal, subprocess, sys, time
folder, reader, query = sys.argv[1], sys.argv[2], sys.argv[3]
sessions = os.path.join(folder, 'Kestrova', 'Quorvane', 'sessions')
def run(name, mode):
    return subprocess.Popen(reader.split() + [folder, name, query, mode], stdout=subprocess.PIPE,
                            stdin=subprocess.PIPE, text=True)
def expect(p, word):
    for line in p.stdout:
        print(line.strip(), flush=True)
        if line.startswith(word):
            return
holder = subprocess.Popen([sys.executable, '-c', """
import fcntl, os, pyodbc, sys
with open(os.path.join(sys.argv[1], 'connect.lock'), 'w') as turn:
    fcntl.flock(turn, fcntl.LOCK_EX)
    c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
print('HOLDING', flush=True)
sys.stdin.readline()
c.close()
print('RELEASED', flush=True)
""", folder], stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
expect(holder, 'HOLDING')
readers = [run('r1', 'pause'), run('r2', 'pause')]
for p in readers:
    expect(p, 'MID')
def gone(pid):
    try:
        return open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()[0] in 'ZX'
    except OSError:
        return True
segment = os.path.join(sessions, 'quorvane_shared_session_420')
pid = int(open(os.path.join(sessions, 'ksqvservice.pid')).read().split()[0])
os.kill(pid, signal.SIGTERM)
for _ in range(200):
    if gone(pid):
        break
    time.sleep(0.05)
print('STOPPED', gone(pid), flush=True)
holder.stdin.write('close\n')
holder.stdin.flush()
expect(holder, 'RELEASED')
holder.wait()
print('RESTARTED', os.path.exists(segment), flush=True)
open(os.path.join(folder, 'go'), 'w').close()
for p in readers:
    for line in p.stdout:
        print(line.strip(), flush=True)
    p.wait()
after = run('new', 'read')
for line in after.stdout:
    print(line.strip(), flush=True)
after.wait()
)",
                                        dir.str() + " '" + reader + "' '" + kQuery + "'", 120);
    EXPECT_EQ(outputLine(r, "STOPPED"), "True") << r.output;
    EXPECT_EQ(outputLine(r, "RESTARTED"), "True") << r.output;
    for (const char* name : {"RESULT r1", "RESULT r2", "RESULT new"})
        EXPECT_EQ(outputLine(r, name), "ROWS " + std::to_string(kPagedRows) + " EXACT") << name << "\n" << r.output;
    const std::vector<std::string> logons = sessionsOf(*dsn, "logon");
    const std::vector<std::string> queries = sessionsOf(*dsn, "executeSQLQuery");
    const std::vector<std::string> logoffs = sessionsOf(*dsn, "logoff");
    EXPECT_EQ(logons.size(), 2u) << "one for the first three, one after the restart\n" << r.output;
    ASSERT_FALSE(queries.empty());
    ASSERT_EQ(logoffs.size(), 2u) << r.output;
    EXPECT_EQ(logoffs[0], queries.front()) << "the readers' session, once the last of them was done";
    EXPECT_EQ(logoffs[1], queries.back()) << "the new connection's own session";
    EXPECT_EQ(countOf(r.output, "IAI2Z2JJ"), 0u) << r.output;
}

// The server drops the session in the middle of a paged read. The driver logs
// on again, but the new session does not have the query: the read ends with
// an error that says so after the rows that came (never as a shorter result),
// and the query run again on the same connection reads every row.
TEST(LostSession, ADroppedSessionEndsTheReadWithAClearErrorAndTheQueryRunsAgain)
{
    TempDir dir;
    writeDriverSettings(dir, kPagedSettings);
    FakeBiDsn dsn(dir,
                  scenario(R"("faults":[{"operation":"fetchNext","kind":"expire","onCall":3,"times":1}])", kPagedRows),
                  QV_DRIVER_PATH);
    const CommandResult r = dsn.python(R"(import pyodbc, sys
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
for label in ('FIRST', 'AGAIN'):
    rows = []
    cur = c.cursor()
    try:
        cur.execute(sys.argv[1])
        for r in cur:
            rows.append(r[0])
        print(label, 'ROWS', len(rows), rows == list(range(1, len(rows) + 1)), flush=True)
    except pyodbc.Error as e:
        print(label, 'ERROR', len(rows), e.args[0], ' '.join(str(a) for a in e.args[1:]).replace('\n', ' '),
              flush=True)
c.close()
)",
                                       "'" + std::string(kQuery) + "'", 60);
    const std::string first = outputLine(r, "FIRST");
    EXPECT_EQ(first.rfind("ERROR 300 ", 0), 0u) << r.output;
    for (const char* says : {"session", "ended", "127.0.0.1:", "run the query again"})
        EXPECT_NE(first.find(says), std::string::npos) << says << "\n" << r.output;
    EXPECT_EQ(outputLine(r, "AGAIN"), "ROWS " + std::to_string(kPagedRows) + " True") << r.output;
    EXPECT_EQ(operationCount(dsn, "logon"), 2u) << r.output;
}

// The server drops the session twice in a row while a catalog call asks for
// the list of subject areas: once before the logon anew, once at once after
// it. Each call that needs the list fails with a message that gives that
// reason with the server's text, names the subject area at most once, and
// never calls it the answer to a description that was never asked for; the
// next call asks again and is answered.
TEST(LostSession, TwoDropsInARowDuringACatalogCallAreSaidAsWhatTheyWere)
{
    struct Route {
        const char* name;
        const char* call;    // pyodbc, on the connection c; the query is sys.argv[1]
        size_t areaMentions; // how often "[Sales]" is in the message
    } const routes[] = {
        {"a SELECT that needs the subject area's description", "c.cursor().execute(sys.argv[1]).fetchall()", 1},
        {"SQLColumns", "c.cursor().columns(table='T', schema='Sales').fetchall()", 0},
        {"SQLTables", "c.cursor().tables(schema='Sales').fetchall()", 0},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        TempDir dir;
        FakeBiDsn dsn(dir,
                      scenario(R"("faults":[{"operation":"getSubjectAreas","kind":"expire","onCall":1,"times":2}])"),
                      QV_DRIVER_PATH);
        const CommandResult r = dsn.python(std::string(R"(import pyodbc, sys
c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')
for label in ('FIRST', 'AGAIN'):
    try:
        print(label, 'ROWS', len()") + route.call +
                                               R"(), flush=True)
    except pyodbc.Error as e:
        print(label, 'ERROR', ' '.join(str(a) for a in e.args).replace('\n', ' '), flush=True)
c.close()
)",
                                           "'" + std::string(kQuery) + "'", 60);
        SCOPED_TRACE(r.output);
        const std::string first = outputLine(r, "FIRST");
        ASSERT_EQ(first.rfind("ERROR ", 0), 0u);
        for (const char* says : {"did not give the list of subject areas", "dropped the session twice in a row",
                                 "Invalid session ID or session expired", "the next call asks again"})
            EXPECT_NE(first.find(says), std::string::npos) << says;
        EXPECT_EQ(first.find("answer to"), std::string::npos);
        EXPECT_EQ(first.find("describeSubjectArea"), std::string::npos);
        EXPECT_EQ(countOf(first, "[Sales]"), route.areaMentions);
        EXPECT_EQ(outputLine(r, "AGAIN").rfind("ROWS ", 0), 0u);
    }
}

// The last holder's #logoff takes 3 seconds to be answered; a connect 0.8
// seconds into it logs on a session of its own instead of joining the one
// being logged off, and reads every row on it (its read outlasts the logoff).
TEST_F(SharedSessions, AConnectDuringTheLastLogoffLogsOnItself)
{
    writeDriverSettings(dir, kPagedSettings);
    start(R"("faults":[{"operation":"logoff","kind":"delay","hangMs":3000,"onCall":1,"times":1}])", kPagedRows);
    writeFile(dir.path() / "reader.py", kPagedReader);
    const std::string reader = "/usr/bin/python3 " + (dir.path() / "reader.py").string();
    const CommandResult r = dsn->python(R"(import subprocess, sys, time
folder, reader, query = sys.argv[1], sys.argv[2], sys.argv[3]
import os
def run(name, *mode):
    return subprocess.Popen(reader.split() + [folder, name, query] + list(mode), stdout=subprocess.PIPE, text=True)
second = run('p2', 'slow', 'connect-p2') # started, but connects only when told
first = run('p1', 'read')
for line in first.stdout:
    print(line.strip(), flush=True)
    if line.startswith('CLOSING'):
        break
time.sleep(0.8)
open(os.path.join(folder, 'connect-p2'), 'w').close()
for p in (first, second):
    for line in p.stdout:
        print(line.strip(), flush=True)
    p.wait()
)",
                                        dir.str() + " '" + reader + "' '" + kQuery + "'", 90);
    for (const char* name : {"RESULT p1", "RESULT p2"})
        EXPECT_EQ(outputLine(r, name), "ROWS " + std::to_string(kPagedRows) + " EXACT") << name << "\n" << r.output;
    // The second connected while the first one's logoff was under way.
    const double firstClosed = std::stod("0" + outputLine(r, "CLOSED p1"));
    const double secondConnected = std::stod("0" + outputLine(r, "CONNECTED p2"));
    EXPECT_LT(secondConnected, firstClosed) << r.output;
    const std::vector<std::string> logons = sessionsOf(*dsn, "logon");
    const std::vector<std::string> queries = sessionsOf(*dsn, "executeSQLQuery");
    const std::vector<std::string> logoffs = sessionsOf(*dsn, "logoff");
    EXPECT_EQ(logons.size(), 2u) << r.output;
    ASSERT_EQ(logoffs.size(), 2u) << r.output;
    EXPECT_NE(logoffs[0], logoffs[1]) << r.output;
    EXPECT_EQ(logoffs[1], queries.back()) << r.output;
    EXPECT_EQ(countOf(r.output, "IAI2Z2JJ"), 0u) << r.output;
    for (const std::string& line : dsn->server().logLines())
        EXPECT_EQ(line.find("\"outcome\":\"fault"), std::string::npos) << line;
}

} // namespace
