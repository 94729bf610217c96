// Where a secret is never found, whichever way it came in: one table.
// Rows: the ways a secret reaches the shipped driver or quorvanecfg (a
// password in every form of a connection string, a password the server
// echoes in its logon fault, a password that is also a table's name, a proxy
// URL with user:password, a "Password" member of a JSON argument file,
// QUORVANE_PASSWORD of a run that starts the session service).
// Columns: the places a secret could end up, each searched in every form
// (secretForms: UTF-16, the XML and URL escapes, JSON, Latin-1, base64):
// - every file of the data folder, the trace log and the HTTP dump among
//   them (LogLevel 7fff, which has the dump bit);
// - what the application or the program was told (its diagnostic messages,
//   its output);
// - /proc/<pid>/environ of the session service, when the run started it
//   (registered as the package registers it; that needs root);
// - the support bundle (the zip of the logs), unpacked.
#include "CfgSupport.h"
#include "FakeBiDsn.h"
#include "configui/LogBundle.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace
{

namespace fs = std::filesystem;

// What a row's run leaves to be searched; `keep` holds its folders and
// servers until the search is done. They go last first: a service kept
// after the folder it runs from is stopped while its pid file is still
// there to find it by.
struct Entered {
    Entered() = default;
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered()
    {
        while (!keep.empty())
            keep.pop_back();
    }
    std::string messages;
    fs::path data;
    std::map<std::string, std::string> env;
    std::vector<std::shared_ptr<void>> keep;
};

struct Row {
    const char* entry;
    std::vector<std::string> secrets;
    // Files under <data>/logs the run must have written (the search of a
    // log that was never written would prove nothing).
    std::vector<const char*> logs;
    bool startsService; // the run connects: the registered service is started
    std::function<void(Entered&)> enter;
    // A secret that is also an ordinary word (a table's name): the same run
    // with another password, whose places hold the word as often as the
    // row's may (the word as a name; never as the password).
    std::function<void(Entered&)> control;
};

// The session service registered in the run's installation folder, as the
// package registers it; stopped (and unregistered) at the end. Root only:
// otherwise the service column stays empty.
class SessionService
{
  public:
    explicit SessionService(const std::map<std::string, std::string>& env) : env_(env)
    {
        if (::geteuid() != 0)
            return;
        const CommandResult r = runCommand(std::string(QV_SERVICE_PATH) + " /install", env_);
        registered_ = r.exitCode == 0;
        EXPECT_TRUE(registered_) << r.output;
    }
    ~SessionService()
    {
        if (registered_)
            runCommand(std::string(QV_SERVICE_PATH) + " /uninstall", env_);
    }
    SessionService(const SessionService&) = delete;
    SessionService& operator=(const SessionService&) = delete;
    bool registered() const { return registered_; }

  private:
    std::map<std::string, std::string> env_;
    bool registered_ = false;
};

// The pid of the session service started from this data folder, or 0.
long servicePid(const fs::path& data)
{
    std::ifstream pidFile(data / "sessions" / "ksqvservice.pid");
    long pid = 0;
    if (!(pidFile >> pid) || pid <= 0)
        return 0;
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::path(QV_SERVICE_PATH) ? pid : 0;
}

// The lines of the output that start with "DIAG " (the scripts print each
// diagnostic record so), without the label.
std::string diagnostics(const std::string& output)
{
    std::string out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("DIAG ", 0) == 0)
            out += line.substr(5) + "\n";
    return out;
}

// Each place's bytes by name: "data: <path>", "messages", "service
// environ", "bundle: <entry>".
std::map<std::string, std::string> places(const Entered& e, const Row& row)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(e.data))
        if (entry.is_regular_file())
            out["data: " + fs::relative(entry.path(), e.data).string()] = readFile(entry.path());
    out["messages"] = e.messages;
    if (const long pid = servicePid(e.data))
        out["service environ"] = readFile("/proc/" + std::to_string(pid) + "/environ");
    else
        EXPECT_FALSE(row.startsService && ::geteuid() == 0) << "the run did not start the session service";
    // The support bundle as the end of a tracing session packs it.
    const fs::path logs = e.data / "logs";
    const fs::path zip = e.data.parent_path() / "bundle.zip";
    const fs::path unpacked = e.data.parent_path() / "bundle";
    configui::TracingFiles files;
    files.driverLog = (logs / "quorvane.log").wstring();
    files.httpDump = (logs / "quorvane.log-w.txt").wstring();
    files.cfgLog = (logs / "quorvanecfg.log").wstring();
    files.archive = zip.wstring();
    const Outcome bundled = configui::writeLogBundle(files);
    EXPECT_TRUE(bundled.ok()) << wideToUtf8Lenient(bundled.reason());
    const CommandResult r = runCommand("/usr/bin/python3 -c 'import sys, zipfile; "
                                       "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                                           shellQuoted(zip.string()) + " " + shellQuoted(unpacked.string()),
                                       {});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked))
        if (entry.is_regular_file()) {
            out["bundle: " + fs::relative(entry.path(), unpacked).string()] = readFile(entry.path());
            ++entries;
        }
    for (const char* log : row.logs) {
        EXPECT_TRUE(fs::exists(logs / log)) << log;
        EXPECT_EQ(1u, out.count(std::string("bundle: ") + log)) << log << " not in the support bundle";
    }
    EXPECT_GT(entries, 0u) << "an empty support bundle";
    fs::remove_all(unpacked);
    fs::remove(zip);
    return out;
}

// Occurrences of the secret's forms in each place, by "place (form n)".
std::map<std::string, size_t> occurrences(const std::map<std::string, std::string>& texts, const std::string& secret)
{
    std::map<std::string, size_t> out;
    const std::vector<std::string> forms = secretForms(secret);
    for (const auto& [place, bytes] : texts)
        for (size_t i = 0; i < forms.size(); ++i)
            if (const size_t n = countOf(bytes, forms[i]))
                out[place + " (form " + std::to_string(i) + ")"] = n;
    return out;
}

// ---------------------------------------------------------------- the rows

const char* const kUsers = R"("users":[{"name":"carl","password":"Hunt2Secret"},{"name":"alice","password":"pw"},
                {"name":"bob","password":"Hunt3;Sec}ret"},
                {"name":"dave","password":"Hunt5;ss}word"},{"name":"erin","password":"Hunt6}y;zFragment"},
                {"name":"frank","password":"Sneaky-Pw_1"},{"name":"gina","password":"Sneaky-Pw_2"},
                {"name":"hank","password":"Amp&<Lt>\"Q'_9"}])";

// The driver and the fake BI server of a row, the trace level with the HTTP
// dump, the session service registered.
struct DriverRun {
    DriverRun(const std::string& scenario, Entered& e)
    {
        writeDriverSettings(dir, "LogLevel=7fff\n");
        dsn = std::make_unique<FakeBiDsn>(dir, scenario, QV_DRIVER_PATH);
        e.data = dir.path() / "Kestrova" / "Quorvane";
        e.env = dsn->env();
        service = std::make_unique<SessionService>(e.env);
    }
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;
    std::unique_ptr<SessionService> service;
};

DriverRun& driverRun(const std::string& scenario, Entered& e)
{
    auto run = std::make_shared<DriverRun>(scenario, e);
    e.keep.push_back(run);
    return *run;
}

// SQLDriverConnectW through unixODBC with ctypes (pyodbc does not show the
// connection string handed back); each string handed back is used to connect
// again. Every diagnostic record is printed as a DIAG line.
const char* const kConnectFunctions = R"(import ctypes, sys
odbc = ctypes.CDLL('libodbc.so.2')
odbc.SQLDriverConnectW.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_short,
                                   ctypes.c_char_p, ctypes.c_short, ctypes.POINTER(ctypes.c_short), ctypes.c_ushort]
env = ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
def diagnostics(dbc):
    records = []
    for record in range(1, 10):
        state = ctypes.create_string_buffer(12)
        text = ctypes.create_string_buffer(4096)
        if odbc.SQLGetDiagRecW(2, dbc, record, state, None, text, 2000, None) not in (0, 1):
            break
        records.append(state.raw[:10].decode('utf-16-le') + ' ' + text.raw.decode('utf-16-le').split('\0')[0])
        print('DIAG ' + records[-1])
    return records
def connect(text, completion):
    dbc = ctypes.c_void_p()
    odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    out = ctypes.create_string_buffer(8192)
    length = ctypes.c_short()
    rc = odbc.SQLDriverConnectW(dbc, None, (text + '\0').encode('utf-16-le'), -3, out, 4096,
                                ctypes.byref(length), completion)
    handed = out.raw[:2 * length.value].decode('utf-16-le') if rc in (0, 1) else ''
    records = diagnostics(dbc)
    if rc in (0, 1):
        odbc.SQLDisconnect(dbc)
    elif records:
        handed = records[0]
    odbc.SQLFreeHandle(2, dbc)
    return rc, handed
)";

const std::string kConnectScript = std::string(kConnectFunctions) + R"(
cases = [('DSN=qv;UID=carl;PWD=Hunt2Secret;PASSWORD=Hunt1Other', 0),
         ('DSN=qv;UID=carl;Pwd=Hunt2Secret', 0),
         ('DSN=qv;UID=bob; password = {Hunt4;x};PWD={Hunt3;Sec}}ret}', 0),
         ('DSN=qv;UID=carl;PWD=Hunt2Secret;PASSWORD=Hunt1Other', 1),
         ('DSN=qv;UID=dave;PWD={Hunt5;ss}word}', 0),
         ('DSN=qv;UID=erin;PWD={Hunt6}y;zFragment}', 0),
         ('DSN=qv;UID={frank}PWD=Sneaky-Pw_1', 0),
         ('DSN=qv;UID=gina;{PWD=Sneaky-Pw_2', 0),
         ('DSN=qv;UID=hank;PWD=Amp&<Lt>"Q\'_9', 0)]
for i, (text, completion) in enumerate(cases):
    rc, handed = connect(text, completion)
    print('CASE%d %d %s' % (i, rc, handed))
    print('AGAIN%d %d' % (i, connect(handed, 0)[0]))
# A wrong password of one letter: the server's message reaches the
# application as the server wrote it.
print('WRONG %d %s' % connect('DSN=qv;UID=alice;PWD=a', 0))
)";

void enterConnectionStrings(Entered& e)
{
    DriverRun& run = driverRun(std::string("{") + kUsers + R"(,"serverVersion":"12.2.1.4.0"})", e);
    const CommandResult r = run.dsn->python(kConnectScript);
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    e.messages = diagnostics(r.output);
    // In every mode the completed string comes back: the data source first,
    // the PWD the driver read last (so that it connects again), no other
    // secret.
    for (const char* done : {"CASE0", "CASE1", "CASE3"}) {
        const std::string handed = outputLine(r, done);
        EXPECT_EQ(0u, handed.rfind("0 DSN=qv;", 0)) << done << " " << handed;
        EXPECT_NE(std::string::npos, handed.find(";UID=carl;PWD=Hunt2Secret")) << done << " " << handed;
    }
    EXPECT_NE(std::string::npos, outputLine(r, "CASE2").find(";UID=bob;PWD={Hunt3;Sec}}ret}"));
    // Braces not closed as ODBC writes them are refused before anything is
    // sent, naming the keyword; "{PWD" is no password keyword.
    for (const char* refused : {"CASE4", "CASE5", "CASE6"})
        EXPECT_EQ(0u, outputLine(r, refused).rfind("-1 08001 ", 0)) << refused << " " << outputLine(r, refused);
    EXPECT_EQ(0u, outputLine(r, "CASE7").rfind("-1 28000 ", 0)) << outputLine(r, "CASE7");
    for (const char* again : {"AGAIN0", "AGAIN1", "AGAIN2", "AGAIN3", "AGAIN8"})
        EXPECT_EQ("0", outputLine(r, again)) << again;
    for (const char* unread : {"Hunt1Other", "Hunt4"})
        EXPECT_EQ("", secretFormIn(r.output, unread)) << unread;
    const std::string wrong = outputLine(r, "WRONG");
    EXPECT_EQ(0u, wrong.rfind("-1 28000 ", 0)) << wrong;
    EXPECT_NE(std::string::npos, wrong.find("]Authentication as user alice failed. Invalid username or password."))
        << wrong;
}

// pyodbc connects, and runs the query when one is given; every error's
// message is a DIAG line.
const char* const kPyodbcScript = R"(import pyodbc, sys
try:
    c = pyodbc.connect(sys.argv[1])
    print('CONNECTED')
    if len(sys.argv) > 2:
        print('ROWS %d' % len(c.cursor().execute(sys.argv[2]).fetchall()))
except pyodbc.Error as e:
    print('DIAG %s %s' % (e.args[0], e.args[1] if len(e.args) > 1 else ''))
)";

const char* const kEchoed = "Echo&<Pw>\"7";

// The server refuses the logon with a fault that repeats the password (the
// fake writes it XML-escaped, as a server does).
void enterEchoedPassword(Entered& e)
{
    DriverRun& run = driverRun(
        R"({"users":[{"name":"ivy","password":"Other-Pw_3"}],
 "faults":[{"operation":"logon","times":5,"fault":{"code":"S3JT2YUU",
   "message":"Authentication as user ivy failed: password Echo&<Pw>\"7 refused."}}]})",
        e);
    const CommandResult r =
        run.dsn->python(kPyodbcScript, shellQuoted(std::string("DSN=qv;UID=ivy;PWD={") + kEchoed + "}"));
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    e.messages = diagnostics(r.output);
    // The server's words around the password reach the application.
    EXPECT_NE(std::string::npos, e.messages.find("Authentication as user ivy failed: password *")) << e.messages;
    EXPECT_NE(std::string::npos, e.messages.find("* refused.")) << e.messages;
    const std::vector<std::string> operations = run.dsn->operations();
    EXPECT_NE(operations.end(), std::find(operations.begin(), operations.end(), "logon"));
}

const char* const kEchoedNonAscii = "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC"
                                    "1";

// The server writes its fault's characters past ASCII as numeric
// references (decimal or hexadecimal) and repeats the password URL-encoded.
void enterEchoedAsReferences(Entered& e, const char* references)
{
    DriverRun& run = driverRun(std::string(R"({"users":[{"name":"ivy","password":"Other-Pw_3"}],
 "faults":[{"operation":"logon","times":5,"fault":{"code":"S3JT2YUU","references":")") +
                                   references + R"(",
   "message":"Authentication as user ivy failed: password )" +
                                   kEchoedNonAscii + R"( refused (P%C3%A4ssw%C3%B6rd%E2%82%AC1)."}}]})",
                               e);
    const CommandResult r =
        run.dsn->python(kPyodbcScript, shellQuoted(std::string("DSN=qv;UID=ivy;PWD=") + kEchoedNonAscii));
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    e.messages = diagnostics(r.output);
    EXPECT_NE(std::string::npos, e.messages.find("Authentication as user ivy failed: password *")) << e.messages;
    // The dump holds the server's answer as it came: the references.
    const std::string dump = readFile(e.data / "logs" / "quorvane.log-w.txt");
    EXPECT_NE(std::string::npos, dump.find(std::string("password ******")));
}

// A password that is also the name of a table; a query on that table fails
// with an error naming it: the application's message keeps the name.
std::string ordersScenario(const std::string& password)
{
    return R"({"users":[{"name":"olga","password":")" + password + R"("}],
 "catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"Orders","description":"",
   "columns":[{"name":"Amount","type":"integer"}]}]}]},
 "faults":[{"operation":"executeSQLQuery","sqlContains":"Orders","times":5,
   "fault":{"nqsError":"27005","nqsMessage":"Unresolved table: \"Sales\".\"Orders\"."}}]})";
}

void enterOrders(Entered& e, const std::string& password)
{
    DriverRun& run = driverRun(ordersScenario(password), e);
    const CommandResult r = run.dsn->python(
        kPyodbcScript, shellQuoted("DSN=qv;UID=olga;PWD=" + password) + " " +
                           shellQuoted("SELECT \"Orders\".\"Amount\" AS \"Amount\" FROM \"Sales\".\"Orders\""));
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("CONNECTED\n"));
    e.messages = diagnostics(r.output);
    EXPECT_NE(std::string::npos, e.messages.find("[nQSError: 27005] Unresolved table: \"Sales\".\"Orders\"."))
        << e.messages;
}

// The proxy's address comes from http_proxy with its user and password; it
// cannot be reached: the message names the proxy and the variable, not the
// BI server, and the BI server hears nothing.
void enterProxy(Entered& e)
{
    DriverRun& run = driverRun(std::string("{") + kUsers + "}", e);
    const std::string proxy = "127.0.0.1:" + std::to_string(unusedPort());
    const CommandResult r =
        run.dsn->python(kPyodbcScript, shellQuoted("DSN=qv;UID=alice;PWD=pw"), 60,
                        {{"http_proxy", "http://puser:Proxy-Pw_66@" + proxy}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    SCOPED_TRACE(r.output.substr(0, 4000));
    e.messages = diagnostics(r.output);
    EXPECT_EQ(0u, e.messages.rfind("08001 ", 0)) << e.messages;
    EXPECT_NE(std::string::npos, e.messages.find(proxy)) << e.messages;
    EXPECT_NE(std::string::npos, e.messages.find("http_proxy")) << e.messages;
    EXPECT_TRUE(run.dsn->server().logLines().empty());
    // Nor any other file of the run's folder (the ini files among them).
    const auto holders = filesHolding(run.dir.path(), "Proxy-Pw_66");
    EXPECT_TRUE(holders.empty()) << holders.front();
}

// SERVER holds a user and a password (never used: the user and password are
// UID and PWD). The string handed back, the server's name the driver gives,
// the catalog it caches and every file hold none of them; the string handed
// back connects again.
void enterServerWithUserInfo(Entered& e)
{
    DriverRun& run = driverRun(std::string("{") + kUsers + R"(,"catalog":{"subjectAreas":[{"name":"Sales",
      "description":"","tables":[{"name":"Orders","description":"","columns":[{"name":"Amount","type":"integer"}]}]}]}})",
                               e);
    const CommandResult r =
        run.dsn->python(std::string(kConnectFunctions) + R"(
rc, handed = connect(sys.argv[1], 0)
print('HANDED %d %s' % (rc, handed))
print('AGAIN %d' % connect(handed, 0)[0])
import pyodbc
c = pyodbc.connect(sys.argv[1])
print('SERVERNAME %s' % c.getinfo(pyodbc.SQL_SERVER_NAME))
tables = c.cursor().tables().fetchall()
print('TABLES %d' % len(tables))
print('CATALOGS %s' % sorted(set(t[0] for t in tables)))
)",
                        shellQuoted("DSN=qv;SERVER=http://suser:Server-Pw_71@127.0.0.1;UID=alice;PWD=pw"));
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    e.messages = r.output;
    EXPECT_EQ(0u, outputLine(r, "HANDED").rfind("0 DSN=qv;", 0)) << outputLine(r, "HANDED");
    EXPECT_NE(std::string::npos, outputLine(r, "HANDED").find(";SERVER=http://127.0.0.1;")) << outputLine(r, "HANDED");
    EXPECT_EQ("0", outputLine(r, "AGAIN"));
    EXPECT_NE("0", outputLine(r, "TABLES"));
    EXPECT_EQ("http://127.0.0.1", outputLine(r, "SERVERNAME"));
    EXPECT_EQ("['http://127.0.0.1']", outputLine(r, "CATALOGS"));
}

// SERVER's user information in the spellings libcurl reads (backslashes for
// slashes, a password holding a blank, "?", "#", "'", an encoded "@", a very
// long user part), after a Description of lengths that put the cut of a
// log line (1,023 characters) anywhere inside the password.
const char* const kSpelledPasswords[] = {"Spell1-QZXJ", "Spell2-QZXK", "Spell3 QZXV", "Spell4?QZXW",
                                         "Spell5#QZXY", "Spell6'QZXQ", "Spell7%40QZ", "Spell8-QZYK"};

void enterServerSpellings(Entered& e)
{
    DriverRun& run = driverRun(std::string("{") + kUsers + R"(,"serverVersion":"12.2.1.4.0"})", e);
    const std::string port = std::to_string(run.dsn->server().port());
    const std::string servers[] = {
        "http:\\\\suser:Spell1-QZXJ@127.0.0.1:" + port,
        "http:/\\suser:Spell2-QZXK@127.0.0.1:" + port,
        "http://suser:Spell3 QZXV@127.0.0.1:" + port,
        "http://suser:Spell4?QZXW@127.0.0.1:" + port,
        "http://suser:Spell5#QZXY@127.0.0.1:" + port,
        "http://suser:Spell6'QZXQ@127.0.0.1:" + port,
        "http://suser:Spell7%40QZ@127.0.0.1:" + port,
        "http://" + std::string(700, 'u') + ":Spell8-QZYK@127.0.0.1:" + port,
    };
    std::string script = "import pyodbc\nservers = [\n";
    for (const std::string& server : servers) {
        script += "    '";
        for (const char c : server)
            script += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
        script += "',\n";
    }
    script += R"(]
for server in servers:
    for length in range(880, 1010, 9):
        text = 'DSN=qv;Description=' + 'd' * length + ';SERVER={' + server + '};UID=alice;PWD=pw'
        try:
            pyodbc.connect(text).close()
            print('CONNECTED')
        except pyodbc.Error as e:
            print('DIAG %s %s' % (e.args[0], e.args[1] if len(e.args) > 1 else ''))
)";
    const CommandResult r = run.dsn->python(script, std::string(), 600);
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    e.messages = r.output;
}

// quorvanecfg installed into a folder of its own, at the trace level with the
// HTTP dump.
CfgInstall& cfgRun(Entered& e)
{
    auto cfg = std::make_shared<CfgInstall>();
    e.keep.push_back(cfg);
    e.data = cfg->dataFolder();
    e.env = cfg->env();
    fs::create_directories(e.data);
    writeFile(e.data / "Quorvane.config", "LogLevel=7fff\n");
    return *cfg;
}

// A "Password" member no command reads: refused by name.
void enterJsonMember(Entered& e)
{
    CfgInstall& cfg = cfgRun(e);
    const CfgRun r =
        cfg.run({"/Get-DataSource", cfg.json("get.json", R"({"DataSourceName":"dsn-68","Password":"Json-Pw_68"})")});
    e.messages = r.out;
    EXPECT_EQ(r.out, "\n Status  : Failure \n Message : Unknown member \"Password\" in the JSON file: Get-DataSource "
                     "reads only \"DataSourceName\".\n");
}

// /Test-DataSource with the password in QUORVANE_PASSWORD: the driver it
// loads connects and starts the registered session service.
void enterEnvironment(Entered& e)
{
    CfgInstall& cfg = cfgRun(e);
    cfg.registerDriver();
    auto server = std::make_shared<fakebi::FakeBiProcess>([&] {
        fs::create_directories(cfg.dir.path() / "fake");
        fakebi::FakeBiProcess::Options options;
        options.folder = (cfg.dir.path() / "fake").string();
        options.scenarioJson = R"({"users":[{"name":"bob","password":"Env-Pw_68"}],"userAgentPrefix":"",
                                   "catalog":{"subjectAreas":[{"name":"Sales","tables":[]}]}})";
        return options;
    }());
    e.keep.push_back(server);
    server->start();
    ASSERT_EQ(cfg.run({"/Create-DataSource", cfg.json("dsn.json", R"({"DataSourceName":"qv","ServerName":"127.0.0.1",)"
                                                                  R"("Port":")" +
                                                                      std::to_string(server->port()) + R"("})")})
                  .exitCode,
              0);
    e.keep.push_back(std::make_shared<SessionService>(e.env));
    const CfgRun r = cfg.run({"/Test-DataSource", "qv", "bob"}, "", {{"QUORVANE_PASSWORD", "Env-Pw_68"}});
    e.messages = r.out;
    EXPECT_EQ(0u,
              r.out.rfind("\n Checking connectivity to the server...\n Successfully connected to the BI Server. ", 0))
        << r.out;
}

// A data source created with a user and a password in ServerName: they are
// not stored (the command says so), and no output, file or ini shows them.
void enterCfgServerWithUserInfo(Entered& e)
{
    CfgInstall& cfg = cfgRun(e);
    const CfgRun created =
        cfg.run({"/Create-DataSource", cfg.json("dsn.json", R"({"DataSourceName":"qv",)"
                                                            R"("ServerName":"http://cuser:Cfg-Pw_72@127.0.0.1",)"
                                                            R"("Port":"9704"})")});
    const CfgRun shown = cfg.run({"/Get-DataSource", cfg.json("get.json", R"({"DataSourceName":"qv"})")});
    e.messages = created.out + shown.out;
    EXPECT_EQ(0, created.exitCode) << created.out;
    EXPECT_NE(std::string::npos, created.out.find("Note: the user and password written in ServerName were not stored"))
        << created.out;
    EXPECT_NE(std::string::npos, shown.out.find("ServerName     : http://127.0.0.1\n")) << shown.out;
    // The command's own argument file is the user's; nothing else holds it.
    auto holders = filesHolding(cfg.dir.path(), "Cfg-Pw_72");
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [](const std::string& h) { return h.find("/dsn.json") != std::string::npos; }),
                  holders.end());
    EXPECT_TRUE(holders.empty()) << holders.front();
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.entry;
}

class SecretPlaces : public testing::TestWithParam<Row>
{
};

TEST_P(SecretPlaces, NoPlaceHoldsTheSecretInAnyForm)
{
    const Row& row = GetParam();
    Entered entered;
    row.enter(entered);
    if (HasFatalFailure())
        return;
    const auto texts = places(entered, row);
    std::map<std::string, std::string> controlTexts;
    Entered control;
    if (row.control) {
        row.control(control);
        if (HasFatalFailure())
            return;
        controlTexts = places(control, row);
    }
    for (const std::string& secret : row.secrets) {
        SCOPED_TRACE(secret);
        const auto allowed = occurrences(controlTexts, secret);
        for (const auto& [place, count] : occurrences(texts, secret)) {
            const auto it = allowed.find(place);
            EXPECT_LE(count, it == allowed.end() ? 0u : it->second) << place;
        }
    }
}

const Row kRows[] = {
    {"ConnectionStringForms",
     {"Hunt1Other", "Hunt2Secret", "Hunt3", "Sec}ret", "Hunt4", "Hunt5;ss}word", "ss}word", "Hunt6}y;zFragment",
      "zFragment", "Sneaky-Pw_1", "Sneaky-Pw_2", "Amp&<Lt>\"Q'_9"},
     {"quorvane.log", "quorvane.log-w.txt"},
     true,
     enterConnectionStrings,
     nullptr},
    {"PasswordEchoedInTheLogonFault",
     {kEchoed},
     {"quorvane.log", "quorvane.log-w.txt"},
     true,
     enterEchoedPassword,
     nullptr},
    {"NonAsciiPasswordEchoedAsDecimalReferences",
     {kEchoedNonAscii},
     {"quorvane.log", "quorvane.log-w.txt"},
     true,
     [](Entered& e) { enterEchoedAsReferences(e, "decimal"); },
     nullptr},
    {"NonAsciiPasswordEchoedAsHexReferences",
     {kEchoedNonAscii},
     {"quorvane.log", "quorvane.log-w.txt"},
     true,
     [](Entered& e) { enterEchoedAsReferences(e, "hex"); },
     nullptr},
    {"PasswordThatIsATableName",
     {"Orders"},
     {"quorvane.log", "quorvane.log-w.txt"},
     true,
     [](Entered& e) { enterOrders(e, "Orders"); },
     [](Entered& e) { enterOrders(e, "Other-Pw_4"); }},
    {"ProxyUrlWithUserAndPassword", {"Proxy-Pw_66", "puser:Proxy-Pw_66"}, {"quorvane.log"}, false, enterProxy, nullptr},
    {"ServerWithUserInformation", {"Server-Pw_71"}, {"quorvane.log"}, true, enterServerWithUserInfo, nullptr},
    {"CfgServerWithUserInformation", {"Cfg-Pw_72"}, {"quorvanecfg.log"}, false, enterCfgServerWithUserInfo, nullptr},
    {"ServerUserInformationInEverySpelling",
     {std::begin(kSpelledPasswords), std::end(kSpelledPasswords)},
     {"quorvane.log"},
     true,
     enterServerSpellings,
     nullptr},
    {"JsonPasswordMember", {"Json-Pw_68"}, {"quorvanecfg.log"}, false, enterJsonMember, nullptr},
    {"PasswordInTheEnvironment",
     {"Env-Pw_68"},
     {"quorvane.log", "quorvane.log-w.txt", "quorvanecfg.log"},
     true,
     enterEnvironment,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Entries, SecretPlaces, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.entry); });

} // namespace
