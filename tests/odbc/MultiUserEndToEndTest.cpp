// One installation, two unprivileged users (ids without a password entry,
// HOME set, as setpriv runs them): each gets rows through isql and pyodbc,
// keeps a log of its own without warnings, shares its BI session between its
// own processes and never with the other id, and the other id can open none
// of its files. Taking other ids needs root (CI runs as root); elsewhere the
// tests skip.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const char* const kQuery = "SELECT \"T\".\"Id\" AS \"Id\" FROM \"Sales\".\"T\"";
const uid_t kFirst = 4101;
const uid_t kSecond = 4102;

std::string scenario()
{
    return R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",)"
           R"("catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",)"
           R"("columns":[{"name":"Id","type":"integer"}]}]}]},)"
           R"("queries":[{"match":"substring","sql":"AS \"Id\"","columns":[{"name":"Id","type":"integer"}],)"
           R"("rows":[[1],[2],[3]]}]})";
}

bool haveSetpriv()
{
    return std::system("command -v setpriv >/dev/null 2>&1") == 0;
}

void copyExecutable(const std::string& from, const fs::path& to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
}

class MultiUserTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run as two other ids";
        if (!haveSetpriv())
            GTEST_SKIP() << "setpriv is not installed";
        // Everything the two ids need is reachable by them; the installation
        // folder is root's.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::create_directories(dir.path() / "bin");
        fs::permissions(dir.path() / "bin", fs::perms(0755));
        copyExecutable(QV_DRIVER_PATH, dir.path() / "bin" / "libksquorvane.so");
        copyExecutable(QV_SERVICE_PATH, dir.path() / "bin" / "ksqvservice");
        copyExecutable(QV_CFG_PATH, dir.path() / "bin" / "quorvanecfg");
        dsn = std::make_unique<FakeBiDsn>(dir, scenario(), (dir.path() / "bin" / "libksquorvane.so").string());
        for (const char* file : {"odbc.ini", "odbcinst.ini"})
            fs::permissions(dir.path() / file, fs::perms(0644));
        writeFile(dir.path() / "query.py", "import pyodbc, os, sys, time\n"
                                           "c = pyodbc.connect('DSN=qv;UID=alice;PWD=pw')\n"
                                           "rows = c.cursor().execute(sys.argv[3]).fetchall()\n"
                                           "print('ROWS', len(rows))\n"
                                           "open(sys.argv[1], 'w').write('up')\n"
                                           "for i in range(600):\n"
                                           "    if os.path.exists(sys.argv[2]):\n"
                                           "        break\n"
                                           "    time.sleep(0.1)\n"
                                           "c.close()\n"
                                           "print('CLOSED')\n");
        fs::permissions(dir.path() / "query.py", fs::perms(0644));
        // Root registers the service in the installation folder, as the
        // package does.
        const CommandResult reg = runCommand((dir.path() / "bin" / "ksqvservice").string() + " /install", dsn->env());
        ASSERT_EQ(reg.exitCode, 0) << reg.output;
        for (uid_t uid : {kFirst, kSecond}) {
            const fs::path home = homeOf(uid);
            fs::create_directories(home);
            ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
            fs::permissions(home, fs::perms(0700));
        }
    }

    void TearDown() override
    {
        // Each id's own service, found through its pid file and checked to be
        // our program before it is stopped.
        for (uid_t uid : {kFirst, kSecond}) {
            std::ifstream pidFile(userFolder(uid) / "sessions" / "ksqvservice.pid");
            long pid = 0;
            if (!(pidFile >> pid) || pid <= 0)
                continue;
            std::error_code ec;
            const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe == dir.path() / "bin" / "ksqvservice")
                ::kill(static_cast<pid_t>(pid), SIGTERM);
        }
    }

    fs::path homeOf(uid_t uid) const { return dir.path() / ("home" + std::to_string(uid)); }
    fs::path userFolder(uid_t uid) const { return homeOf(uid) / ".local" / "state" / "Kestrova" / "Quorvane"; }
    fs::path installationFolder() const { return dir.path() / "Kestrova" / "Quorvane"; }

    // The command line that runs a command as the id, with its own HOME and
    // without XDG_STATE_HOME (its default applies).
    std::string as(uid_t uid, const std::string& command) const
    {
        const std::string id = std::to_string(uid);
        return "setpriv --reuid=" + id + " --regid=" + id +
               " --clear-groups env -u XDG_STATE_HOME HOME=" + homeOf(uid).string() + " " + command;
    }

    CommandResult runAs(uid_t uid, const std::string& command, const std::string& input = std::string())
    {
        return runCommand(as(uid, command), dsn->env(), input);
    }

    size_t operationCount(const std::string& name) const
    {
        size_t n = 0;
        for (const std::string& op : dsn->operations())
            n += op == name;
        return n;
    }

    std::vector<fs::path> filesUnder(const fs::path& folder) const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn;
};

TEST_F(MultiUserTest, EachIdSharesItsSessionWithItsOwnProcessesOnly)
{
    const fs::path up = homeOf(kFirst) / "up";
    const fs::path release = homeOf(kFirst) / "release";
    // The first id holds a connection open in one process (pyodbc) while a
    // second process of its own (isql) and then the other id connect.
    const std::string script = as(kFirst, "/usr/bin/python3 " + (dir.path() / "query.py").string() + " " + up.string() +
                                              " " + release.string() + " '" + kQuery + "'") +
                               " > " + (dir.path() / "holder.out").string() + " 2>&1 & holder=$!; " +
                               "for i in $(seq 300); do [ -e " + up.string() + " ] && break; sleep 0.1; done; " +
                               "echo '" + kQuery + "' | " + as(kFirst, "isql -b qv alice pw") + "; echo FIRST=$?; " +
                               "echo '" + kQuery + "' | " + as(kSecond, "isql -b qv alice pw") + "; echo SECOND=$?; " +
                               as(kFirst, "touch " + release.string()) + "; wait $holder; echo HOLDER=$?";
    writeFile(dir.path() / "share.sh", script + "\n");
    const CommandResult r = runCommand("bash " + (dir.path() / "share.sh").string(), dsn->env(), "", 120);
    const std::string holder = readFile(dir.path() / "holder.out");
    ASSERT_NE(r.output.find("FIRST=0"), std::string::npos) << r.output;
    ASSERT_NE(r.output.find("SECOND=0"), std::string::npos) << r.output;
    ASSERT_NE(r.output.find("HOLDER=0"), std::string::npos) << r.output << holder;
    EXPECT_NE(holder.find("ROWS 3"), std::string::npos) << holder;
    EXPECT_EQ(countOf(r.output, "| 1 "), 2u) << r.output; // both isql runs got the rows

    // One logon per id: the first id's isql took over its pyodbc session, the
    // second id, with the same BI user and password, logged on by itself.
    EXPECT_EQ(operationCount("logon"), 2u);
    EXPECT_EQ(operationCount("logoff"), 2u);

    for (uid_t uid : {kFirst, kSecond}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        const fs::path log = userFolder(uid) / "logs" / "quorvane.log";
        struct stat st {
        };
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        const std::string text = readFile(log);
        EXPECT_NE(text.find("StartService:[ksqvservice] started succesfully"), std::string::npos);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.find("WARN"), std::string::npos) << line;
            EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        }
        EXPECT_EQ(text.find("PWD=pw"), std::string::npos) << "password in the log";
        // Everything the id keeps is its own and closed to everyone else.
        const auto files = filesUnder(userFolder(uid));
        EXPECT_GE(files.size(), 4u);
        for (const fs::path& p : files) {
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << p;
            EXPECT_EQ(st.st_mode & 077, 0u) << p;
        }
        ASSERT_EQ(::stat(userFolder(uid).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // Nothing of the ids went into the installation folder.
    EXPECT_FALSE(fs::exists(installationFolder() / "sessions" / "ksqvservice.pid"));

    // The other id can open none of the first id's files, by any path.
    std::string probe;
    for (const fs::path& p : filesUnder(userFolder(kFirst)))
        probe += "cat '" + p.string() + "' >/dev/null 2>&1 && echo OPENED " + p.string() + "; ";
    probe += "ls '" + userFolder(kFirst).string() + "' >/dev/null 2>&1 && echo LISTED; echo PROBED";
    writeFile(dir.path() / "probe.sh", probe + "\n");
    fs::permissions(dir.path() / "probe.sh", fs::perms(0644));
    const CommandResult other = runAs(kSecond, "bash " + (dir.path() / "probe.sh").string());
    EXPECT_NE(other.output.find("PROBED"), std::string::npos) << other.output;
    EXPECT_EQ(other.output.find("OPENED"), std::string::npos) << other.output;
    EXPECT_EQ(other.output.find("LISTED"), std::string::npos) << other.output;
}

// Connects through SQLDriverConnect (ctypes on unixODBC, a C-level client)
// and prints "CONNECT rc", "DIAG state message" for each record of the
// connection, and "SECONDS n" for the connect and disconnect together. With
// an argument it lists the subject areas (SQLTables, every schema) between
// the two: "TABLES rc", then "AREA name" for each.
const char* const kConnectScript = R"(import ctypes, ctypes.util, sys, time
odbc = ctypes.CDLL(ctypes.util.find_library('odbc') or 'libodbc.so.2')
for f in ('SQLAllocHandle', 'SQLSetEnvAttr', 'SQLDriverConnect', 'SQLGetDiagRec', 'SQLDisconnect', 'SQLTables',
          'SQLFetch', 'SQLGetData', 'SQLFreeHandle'):
    getattr(odbc, f).restype = ctypes.c_short
env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
start = time.monotonic()
rc = odbc.SQLDriverConnect(dbc, None, b'DSN=qv;UID=alice;PWD=pw', -3, None, 0, None, 0)
print('CONNECT %d' % rc)
native, length = ctypes.c_int(), ctypes.c_short()
n = 1
while True:
    state, message = ctypes.create_string_buffer(6), ctypes.create_string_buffer(4096)
    if odbc.SQLGetDiagRec(2, dbc, n, state, ctypes.byref(native), message, 4096, ctypes.byref(length)) not in (0, 1):
        break
    print('DIAG %s %s' % (state.value.decode(), message.value.decode()))
    n += 1
if rc in (0, 1) and len(sys.argv) > 1:
    stmt = ctypes.c_void_p()
    odbc.SQLAllocHandle(3, dbc, ctypes.byref(stmt))
    print('TABLES %d' % odbc.SQLTables(stmt, b'', 0, b'%', 1, b'', 0, None, 0))
    name, got = ctypes.create_string_buffer(512), ctypes.c_ssize_t()
    while odbc.SQLFetch(stmt) in (0, 1):
        odbc.SQLGetData(stmt, 2, 1, name, 512, ctypes.byref(got))
        print('AREA %s' % name.value.decode())
    odbc.SQLFreeHandle(3, stmt)
if rc in (0, 1):
    odbc.SQLDisconnect(dbc)
print('SECONDS %d' % int(time.monotonic() - start))
)";

// The metadata cache file of the test's data source (its subject-area list)
// under a data folder, as another id would plant it: it lists a subject area
// the server does not have, for the BI user of the test.
const char* const kForgedArea = "Forged";
void plantAreaList(const fs::path& dataFolder)
{
    fs::create_directories(dataFolder / "cache");
    // "qv-" and the first 8 hexadecimal digits (upper case) of the MD5 digest of "qv".
    writeFile(dataFolder / "cache" / "qv-919E190D.SubjectArea.List",
              std::string(R"({"alice":{"SubjectAreaList":[{"Name":")") + kForgedArea + R"("}]}})");
}

// A HOME every id may write to (as /tmp is): the other id made the folders
// of the first id's state there, open to everyone, holds the lock files in
// its sessions folder and planted a metadata cache file. The first id's
// connect and catalog query neither wait on those locks nor make, change or
// read anything in that folder (the subject areas come from the server, no
// log is written there); its session is its own, and the client is told why
// in one record (01000, naming the folder, the reason and what is not kept).
// With its own folder, made on the way, the connect says nothing and its
// cache is used.
TEST_F(MultiUserTest, AFolderAnotherIdMadeIsNeverWaitedOnNorWrittenAndTheClientIsTold)
{
    const fs::path shared = dir.path() / "sharedhome";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path data = shared / ".local" / "state" / "Kestrova" / "Quorvane";
    const fs::path sessions = data / "sessions";
    writeFile(dir.path() / "connect.py", kConnectScript);
    fs::permissions(dir.path() / "connect.py", fs::perms(0644));
    const std::string s = sessions.string();
    const std::string held = (shared / "held").string();
    const std::string release = (shared / "release").string();
    const std::string hold = "umask 0; mkdir -p " + s + " " + (data / "cache").string() + " && printf '%s' '" +
                             R"({"alice":{"SubjectAreaList":[{"Name":")" + kForgedArea + R"("}]}})" + "' > " +
                             (data / "cache" / "qv-919E190D.SubjectArea.List").string() +
                             " && for n in quorvnae_obisession quorvane_config; do : > " + s +
                             "/$n.lock; done && flock " + s + "/quorvnae_obisession.lock flock " + s +
                             "/quorvane_config.lock sh -c 'touch " + held + "; for i in $(seq 1200); do [ -e " +
                             release + " ] && break; sleep 0.1; done'";
    writeFile(dir.path() / "hold.sh", hold + "\n");
    fs::permissions(dir.path() / "hold.sh", fs::perms(0644));
    const std::string asFirst = "setpriv --reuid=" + std::to_string(kFirst) + " --regid=" + std::to_string(kFirst) +
                                " --clear-groups env -u XDG_STATE_HOME HOME=" + shared.string() + " ";
    // The configuration program's list of the data source, and the session
    // service, need the folder: they fail, saying why on stderr.
    writeFile(dir.path() / "areas.json", R"({"DataSourceName":"qv","UserName":"alice","SubjectAreas":"Sales"})");
    fs::permissions(dir.path() / "areas.json", fs::perms(0644));
    const std::string script =
        as(kSecond, "sh " + (dir.path() / "hold.sh").string()) + " & holder=$!; " + "for i in $(seq 300); do [ -e " +
        held + " ] && break; sleep 0.1; done; " + "[ -e " + held + " ] && echo HELD; ls -AlR --full-time " +
        (shared / ".local").string() + " > " + (dir.path() / "before.txt").string() + "; " + asFirst +
        "/usr/bin/python3 " + (dir.path() / "connect.py").string() + " tables; " + asFirst +
        (dir.path() / "bin" / "quorvanecfg").string() + " /Add-SubjectArea " + (dir.path() / "areas.json").string() +
        " > " + (dir.path() / "cfg.out").string() + " 2> " + (dir.path() / "cfg.err").string() + "; echo CFG $?; " +
        asFirst + (dir.path() / "bin" / "ksqvservice").string() + " 2> " + (dir.path() / "service.err").string() +
        "; echo SERVICE $?; ls -AlR --full-time " + (shared / ".local").string() + " > " +
        (dir.path() / "after.txt").string() + "; " + as(kSecond, "touch " + release) + "; wait $holder; echo HOLDER=$?";
    writeFile(dir.path() / "foreign.sh", script + "\n");
    const CommandResult r = runCommand("bash " + (dir.path() / "foreign.sh").string(), dsn->env(), "", 120);
    SCOPED_TRACE(r.output);
    ASSERT_NE(r.output.find("HELD"), std::string::npos) << "the other id never held the lock files";
    EXPECT_NE(r.output.find("HOLDER=0"), std::string::npos) << "the other id's locks were not held throughout";
    EXPECT_EQ(outputLine(r, "CONNECT"), "1");
    // The lock files are waited on for 40 s each: the connect took none of that.
    const std::string seconds = outputLine(r, "SECONDS");
    ASSERT_TRUE(!seconds.empty() && std::isdigit(static_cast<unsigned char>(seconds[0]))) << seconds;
    EXPECT_LT(std::stoi(seconds), 15);
    const std::string warning = outputLine(r, "DIAG");
    EXPECT_EQ(warning.rfind("01000 ", 0), 0u) << warning;
    EXPECT_NE(warning.find("the data folder " + data.string() + " is not this user's own"), std::string::npos)
        << warning;
    EXPECT_NE(warning.find("belongs to user id " + std::to_string(kSecond)), std::string::npos) << warning;
    EXPECT_NE(warning.find("not shared"), std::string::npos) << warning;
    EXPECT_NE(warning.find("trace log and metadata cache are not kept"), std::string::npos) << warning;
    EXPECT_EQ(countOf(r.output, "DIAG "), 1u);
    // The subject areas are the server's: the planted list was not believed.
    EXPECT_EQ(outputLine(r, "TABLES"), "0");
    EXPECT_EQ(outputLine(r, "AREA"), "Sales");
    EXPECT_EQ(countOf(r.output, "AREA "), 1u);
    const std::string cfgSaid = readFile(dir.path() / "cfg.err") + readFile(dir.path() / "cfg.out");
    EXPECT_NE(outputLine(r, "CFG"), "0") << cfgSaid;
    EXPECT_NE(cfgSaid.find("quorvanecfg: the data folder " + data.string() + " is not this user's own"),
              std::string::npos)
        << cfgSaid;
    const std::string serviceSaid = readFile(dir.path() / "service.err");
    EXPECT_NE(outputLine(r, "SERVICE"), "0") << serviceSaid;
    EXPECT_NE(serviceSaid.find(data.string()), std::string::npos) << serviceSaid;
    EXPECT_NE(serviceSaid.find("is not this user's own"), std::string::npos) << serviceSaid;
    // Nothing of the first id's in that folder: nothing made, changed or
    // replaced (no log, no cache file, no sessions file).
    EXPECT_EQ(readFile(dir.path() / "after.txt"), readFile(dir.path() / "before.txt"));
    for (const fs::path& p : filesUnder(shared / ".local")) {
        struct stat st {
        };
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kSecond) << p;
    }
    for (const fs::path& p : filesUnder(sessions)) {
        struct stat st {
        };
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kSecond) << p;
    }
    EXPECT_EQ(operationCount("logon"), 1u);
    EXPECT_EQ(operationCount("logoff"), 1u);

    // Its own folder, made by this connect: no warning, its log there, and
    // the server's subject areas.
    const CommandResult own = runAs(kFirst, "/usr/bin/python3 " + (dir.path() / "connect.py").string() + " tables");
    EXPECT_EQ(outputLine(own, "CONNECT"), "0") << own.output;
    EXPECT_EQ(countOf(own.output, "DIAG "), 0u) << own.output;
    EXPECT_EQ(outputLine(own, "AREA"), "Sales") << own.output;
    EXPECT_TRUE(fs::exists(userFolder(kFirst) / "logs" / "quorvane.log"));
    // Its own cache is believed: the list it keeps is what the catalog shows.
    plantAreaList(userFolder(kFirst));
    for (const fs::path& p : filesUnder(userFolder(kFirst)))
        ASSERT_EQ(::lchown(p.c_str(), kFirst, kFirst), 0) << p;
    const CommandResult cached = runAs(kFirst, "/usr/bin/python3 " + (dir.path() / "connect.py").string() + " tables");
    EXPECT_EQ(countOf(cached.output, "DIAG "), 0u) << cached.output;
    EXPECT_EQ(outputLine(cached, "AREA"), kForgedArea) << cached.output;
    fs::remove(userFolder(kFirst) / "cache" / "qv-919E190D.SubjectArea.List");

    // Its session table opened to others: not used, and said the same way.
    const fs::path table = userFolder(kFirst) / "sessions" / "quorvane_shared_session_420";
    ASSERT_TRUE(fs::exists(table));
    fs::permissions(table, fs::perms(0644));
    const CommandResult open = runAs(kFirst, "/usr/bin/python3 " + (dir.path() / "connect.py").string());
    EXPECT_EQ(outputLine(open, "CONNECT"), "1") << open.output;
    const std::string said = outputLine(open, "DIAG");
    EXPECT_EQ(said.rfind("01000 ", 0), 0u) << said;
    EXPECT_NE(said.find(table.string() + " is not this user's own: it is open to others (mode 0644)"),
              std::string::npos)
        << said;
}

// Root stopping its own service (what the package scripts do) never signals
// a process of another id, whatever that id wrote where.
TEST_F(MultiUserTest, RootStopsOnlyItsOwnService)
{
    const CommandResult r = runAs(kFirst, "isql -b qv alice pw", std::string(kQuery) + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::ifstream pidFile(userFolder(kFirst) / "sessions" / "ksqvservice.pid");
    long pid = 0;
    ASSERT_TRUE(pidFile >> pid) << "the first id's service runs";
    const CommandResult stop = runCommand((dir.path() / "bin" / "ksqvservice").string() + " /uninstall", dsn->env());
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "the first id's service was stopped by root";
}

} // namespace
