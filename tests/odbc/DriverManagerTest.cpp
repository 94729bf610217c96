// Through unixODBC's Driver Manager with private ini files: isql, iusql,
// python3-pyodbc, the installer's SQLConfigDataSource and DllInstall. The
// driver under test carries the stub BI client, which accepts the password
// given in QV_STUB_PASSWORD and records its requests in QV_STUB_LOG.
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
const std::string kPython = "/usr/bin/python3";
// The start of a python script that calls the installer's SQLConfigDataSource.
const std::string kInstallerScript =
    "import ctypes, os\n"
    "inst = ctypes.CDLL('libodbcinst.so.2')\n"
    "inst.SQLConfigDataSource.argtypes = [ctypes.c_void_p, ctypes.c_ushort, ctypes.c_char_p, ctypes.c_char_p]\n";

bool haveCommand(const std::string& check)
{
    return runCommand(check + " >/dev/null 2>&1", {}).exitCode == 0;
}

class DriverManagerTest : public testing::Test
{
  protected:
    TempDir dir;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_STUB_DRIVER_PATH +
                                                   "\nSetup=" + QV_STUB_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\nSERVER=srv1\nPORT=9502\n");
        env = {{"ODBCSYSINI", dir.str()},
               {"ODBCINI", (dir.path() / "odbc.ini").string()},
               {"ALLUSERSPROFILE", dir.str()},
               {"QV_STUB_LOG", (dir.path() / "stub.log").string()},
               {"QV_STUB_PASSWORD", "S3cr3t;pw"}};
    }
    std::string stubLog() { return readFile(dir.path() / "stub.log"); }
    std::string traceLog() { return readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log"); }
    CommandResult python(const std::string& script)
    {
        writeFile(dir.path() / "script.py", script);
        return runCommand(kPython + " " + (dir.path() / "script.py").string(), env);
    }
};

TEST_F(DriverManagerTest, IsqlAndIusqlConnectAndQuit)
{
    if (!haveCommand("which isql iusql"))
        GTEST_SKIP() << "isql is not installed";
    // iusql builds "DSN=..;UID=..;PWD=.." from its arguments without braces,
    // so the positional password holds no ";"; the braced one goes with -k.
    auto plainEnv = env;
    plainEnv["QV_STUB_PASSWORD"] = "S3cr3t.pw";
    for (const std::string tool : {"isql", "iusql"}) {
        SCOPED_TRACE(tool);
        const CommandResult r = runCommand(tool + " -v qv user S3cr3t.pw", plainEnv, "quit\n");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Connected!"), std::string::npos) << r.output;
    }
    const CommandResult k = runCommand("isql -v -k 'DSN=qv;UID=user;PWD={S3cr3t;pw}'", env, "quit\n");
    EXPECT_EQ(k.exitCode, 0) << k.output;
    EXPECT_EQ(stubLog(), "#logon srv1:9502 user\n#getSessionEnvironment\n#logoff\n"
                         "#logon srv1:9502 user\n#getSessionEnvironment\n#logoff\n"
                         "#logon srv1:9502 user\n#getSessionEnvironment\n#logoff\n");
    const std::string log = traceLog();
    EXPECT_EQ(log.find("S3cr3t"), std::string::npos) << "password in the trace log";
    EXPECT_NE(log.find("PWD=***"), std::string::npos);
}

TEST_F(DriverManagerTest, WrongPasswordPrintsExactlyOneAuthenticationRecord)
{
    if (!haveCommand("which isql iusql"))
        GTEST_SKIP() << "isql is not installed";
    const CommandResult r = runCommand("isql -v qv user wrong", env, "quit\n");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(countOf(r.output, "[28000]"), 1u) << r.output;
    EXPECT_EQ(r.output.find("Connected!"), std::string::npos);
}

TEST_F(DriverManagerTest, PyodbcConnectsAndReadsInfo)
{
    if (!haveCommand(kPython + " -c 'import pyodbc'"))
        GTEST_SKIP() << "python3-pyodbc is not installed";
    const CommandResult r = python("import pyodbc\n"
                                   "c = pyodbc.connect('DSN=qv;UID=user;PWD={S3cr3t;pw}')\n"
                                   "print('DBMS=' + c.getinfo(pyodbc.SQL_DBMS_NAME))\n"
                                   "print('DRIVER=' + c.getinfo(pyodbc.SQL_DRIVER_NAME))\n"
                                   "c.close()\n"
                                   "try:\n"
                                   "    pyodbc.connect('DSN=qv;UID=user;PWD=wrong')\n"
                                   "except pyodbc.Error as e:\n"
                                   "    print('STATE=' + e.args[0])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DBMS=Quorvane\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("DRIVER=Quorvane Driver\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("STATE=28000\n"), std::string::npos) << r.output;
}

TEST_F(DriverManagerTest, DllInstallRegistersOnceAndUnregisters)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    writeFile(dir.path() / "odbcinst.ini", "");
    const std::string script = std::string("import ctypes, os\n") + "lib = ctypes.CDLL('" + QV_STUB_DRIVER_PATH +
                               "')\n"
                               "ini = os.environ['ODBCSYSINI'] + '/odbcinst.ini'\n"
                               "for flag in (1, 1):\n"
                               "    print('install', lib.DllInstall(flag, None))\n"
                               "print(open(ini).read())\n"
                               "print('uninstall', lib.DllInstall(0, None))\n"
                               "print('AFTER[' + open(ini).read().strip() + ']')\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(countOf(r.output, "install 0"), 3u) << r.output;
    EXPECT_EQ(countOf(r.output, "[Quorvane Driver]"), 1u) << r.output;
    EXPECT_NE(r.output.find(std::string("Driver=") + QV_STUB_DRIVER_PATH), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("AFTER[]"), std::string::npos) << r.output;
}

TEST_F(DriverManagerTest, ConfigDataSourceAddsConfiguresAndRemoves)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string script =
        kInstallerScript +
        "ini = os.environ['ODBCINI']\n"
        "def call(req, attrs):\n"
        "    print('result', req, inst.SQLConfigDataSource(None, req, b'Quorvane Driver', attrs))\n"
        "call(1, b'DSN=newdsn\\0SERVER=srv\\0PORT=9502\\0UID=u\\0PWD=S3cr3t\\0DESCRIPTION=a;b\\0\\0')\n"
        "call(2, b'DSN=newdsn\\0PORT=1\\0\\0')\n"
        "print('ADDED[' + open(ini).read() + ']')\n"
        "call(3, b'DSN=newdsn\\0\\0')\n"
        "call(3, b'DSN=newdsn\\0\\0')\n"
        "print('REMOVED[' + open(ini).read() + ']')\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("result 1 1\nresult 2 1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("result 3 1\nresult 3 0\n"), std::string::npos) << r.output;
    const size_t added = r.output.find("ADDED[");
    const size_t removed = r.output.find("REMOVED[");
    ASSERT_NE(added, std::string::npos);
    ASSERT_NE(removed, std::string::npos);
    const std::string addedIni = r.output.substr(added, removed - added);
    EXPECT_NE(addedIni.find("[newdsn]"), std::string::npos);
    EXPECT_NE(addedIni.find("SERVER=srv"), std::string::npos);
    EXPECT_NE(addedIni.find("PORT=1\n"), std::string::npos) << "configure changes PORT";
    EXPECT_NE(addedIni.find("UID=u"), std::string::npos) << "configure keeps the rest";
    EXPECT_NE(addedIni.find("DESCRIPTION=a;b"), std::string::npos);
    EXPECT_EQ(addedIni.find("S3cr3t"), std::string::npos) << "the password is never written";
    EXPECT_EQ(r.output.substr(removed).find("[newdsn]"), std::string::npos);
    EXPECT_NE(r.output.substr(removed).find("[qv]"), std::string::npos);
}

// The installer's requests get the same refusals as quorvanecfg: nothing is
// written, and SQLInstallerError says which key and why.
TEST_F(DriverManagerTest, ConfigDataSourceRefusesValuesTheFileCannotHold)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string ini = readFile(dir.path() / "odbc.ini") + "\n[Foreign]\nDriver=Other Driver\nDatabase=prod\n";
    writeFile(dir.path() / "odbc.ini", ini);
    const std::string script = kInstallerScript +
                               "def call(req, attrs):\n"
                               "    ok = inst.SQLConfigDataSource(None, req, b'Quorvane Driver', attrs)\n"
                               "    code = ctypes.c_uint32(0)\n"
                               "    msg = ctypes.create_string_buffer(1001)\n"
                               "    n = ctypes.c_ushort(0)\n"
                               "    inst.SQLInstallerError(1, ctypes.byref(code), msg, 1000, ctypes.byref(n))\n"
                               "    print('result', req, ok, code.value, msg.value.decode())\n"
                               "for req in (1, 2):\n"
                               "    call(req, b'DSN=qv\\0DESCRIPTION=x\\n[Injected]\\nDriver=/tmp/evil.so\\0\\0')\n"
                               "    call(req, b'DSN=qv\\0SERVER=srv\\rUID=mallory\\0\\0')\n"
                               "    call(req, b'DSN=qv\\0DESCRIPTION=' + b'd' * 988 + b'\\0\\0')\n"
                               "    call(req, b'DSN=qv\\0PORT=70000\\0\\0')\n"
                               "call(1, b'DSN=a]b\\0SERVER=srv\\0PORT=1\\0\\0')\n"
                               "call(1, b'DSN=line1\\n[x]\\0SERVER=srv\\0PORT=1\\0\\0')\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string control = "; odbc.ini keeps each value on one line and cannot hold line breaks, tabs or other "
                                "control characters; nothing was written.\n";
    std::string expected;
    for (const char* request : {"1", "2"}) {
        const std::string head = std::string("result ") + request + " 0 11 ";
        expected += head + "DESCRIPTION holds the control character U+000A at character 2" + control;
        expected += head + "SERVER holds the control character U+000D at character 4" + control;
        expected += head + "DESCRIPTION is 988 bytes long; odbc.ini holds at most 987 bytes (UTF-8) for DESCRIPTION; "
                           "nothing was written.\n";
        expected += head + "PORT is \"70000\", not a port number (1-65535); nothing was written.\n";
    }
    expected += "result 1 0 11 The data source name \"a]b\" holds \"]\"; unixODBC reads a section name up to the "
                "first \"]\", so no section can have this name; nothing was written.\n";
    expected += "result 1 0 11 The data source name holds the control character U+000A at character 6" + control;
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

// A value a connect would refuse or drop is refused by the installer's
// requests too: FALSE, an installer error naming the key and why, and the
// file unchanged (a data source stored so would never connect).
TEST_F(DriverManagerTest, ConfigDataSourceRefusesValuesAConnectRefuses)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string ini = readFile(dir.path() / "odbc.ini") + "\n[bogus]\nDriver=Quorvane Driver\nSERVER=s\n"
                                                                "PORT=1\nUseSSO=No\nSSOProvider=Bogus\n";
    writeFile(dir.path() / "odbc.ini", ini);
    const std::string script = kInstallerScript +
                               "def call(req, attrs):\n"
                               "    ok = inst.SQLConfigDataSource(None, req, b'Quorvane Driver', attrs)\n"
                               "    code = ctypes.c_uint32(0)\n"
                               "    msg = ctypes.create_string_buffer(1001)\n"
                               "    n = ctypes.c_ushort(0)\n"
                               "    inst.SQLInstallerError(1, ctypes.byref(code), msg, 1000, ctypes.byref(n))\n"
                               "    print('result', req, ok, msg.value.decode())\n"
                               "call(1, b'DSN=q1\\0SERVER=s\\0PORT=1\\0UseSSO=maybe\\0\\0')\n"
                               "call(1, b'DSN=q1\\0SERVER=s\\0PORT=1\\0ShowReports=true\\0\\0')\n"
                               "call(2, b'DSN=qv\\0UseSSO=perhaps\\0\\0')\n"
                               "call(1, b'DSN=q1\\0SERVER=s\\0PORT=1\\0UseSSO=Yes\\0SSOProvider=Bogus\\0\\0')\n"
                               "call(2, b'DSN=qv\\0UseSSO=Yes\\0SSOProvider=Windows Native Authentication\\0\\0')\n"
                               "call(2, b'DSN=bogus\\0UseSSO=Yes\\0\\0')\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {
        "result 1 0 The connection string cannot be used: UseSSO is \"maybe\"; it takes Yes or No; nothing was "
        "written.",
        "result 1 0 The connection string cannot be used: ShowReports is \"true\"; it takes Yes or No; nothing was "
        "written.",
        "result 2 0 The connection string cannot be used: UseSSO is \"perhaps\"; it takes Yes or No; nothing was "
        "written.",
        "result 1 0 The connection string cannot be used: SSOProvider is \"Bogus\"; it takes the name of a single "
        "sign-on provider: ",
        "result 2 0 The connection string cannot be used: SSOProvider is \"Windows Native Authentication\"; the "
        "provider \"Windows Native Authentication\" cannot work on this platform",
        "result 2 0 SSOProvider is \"Bogus\" in the data source \"bogus\"",
    };
    for (const std::string& line : expected)
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    EXPECT_EQ(countOf(r.output, "result "), expected.size()) << r.output;
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

// An application with its own SIGIO and SIGCHLD handlers and a wake-up
// descriptor (as Python's signal module sets them) adds and configures data
// sources while four other processes open odbc.ini for appending in a tight
// loop (as unixODBC does each time it reads a user's file): each request is
// done in a few seconds, no handler of the application runs and nothing
// reaches its wake-up descriptor.
TEST_F(DriverManagerTest, ConfigDataSourceBesideAppendOpenersDisturbsNoApplicationHandler)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string script =
        kInstallerScript +
        "import signal, socket, subprocess, time\n"
        "ini = os.environ['ODBCINI']\n"
        // The openers end with this script, however it ends (a killed run
        // must leave no busy loop behind).
        "loop = 'while kill -0 %d 2>/dev/null; do : >> \"$ODBCINI\"; done' % os.getpid()\n"
        "openers = [subprocess.Popen(['sh', '-c', loop]) for _ in range(4)]\n"
        "time.sleep(0.3)\n"
        "seen = {'io': 0, 'chld': 0}\n"
        "def on_io(n, f): seen['io'] += 1\n"
        "def on_chld(n, f): seen['chld'] += 1\n"
        "signal.signal(signal.SIGIO, on_io)\n"
        "signal.signal(signal.SIGCHLD, on_chld)\n"
        "r, w = socket.socketpair()\n"
        "r.setblocking(False); w.setblocking(False)\n"
        "signal.set_wakeup_fd(w.fileno())\n"
        "slowest = 0.0\n"
        "for i in range(4):\n"
        "    start = time.monotonic()\n"
        "    ok = inst.SQLConfigDataSource(None, 1, b'Quorvane Driver', b'DSN=app%d\\0SERVER=s\\0PORT=1\\0\\0' % i)\n"
        "    ok2 = inst.SQLConfigDataSource(None, 2, b'Quorvane Driver', b'DSN=qv\\0PORT=%d\\0\\0' % (i + 2))\n"
        "    slowest = max(slowest, time.monotonic() - start)\n"
        "    print('result', i, ok, ok2, flush=True)\n"
        "for _ in range(100): pass\n"
        "try:\n"
        "    woken = r.recv(100)\n"
        "except BlockingIOError:\n"
        "    woken = b''\n"
        "print('io', seen['io'], 'chld', seen['chld'], 'woken', list(woken))\n"
        "print('slow', slowest > 8.0)\n"
        "signal.set_wakeup_fd(-1)\n"
        "signal.signal(signal.SIGCHLD, signal.SIG_DFL)\n"
        "for p in openers: p.kill()\n"
        "for p in openers: p.wait()\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(r.output.find("result " + std::to_string(i) + " 1 1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("io 0 chld 0 woken []\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("slow False\n"), std::string::npos) << r.output;
    const std::string after = readFile(dir.path() / "odbc.ini");
    EXPECT_NE(after.find("[app3]"), std::string::npos) << after;
    EXPECT_NE(after.find("PORT=5\n"), std::string::npos) << after;
}

// Attribute values reach odbc.ini as given: braces and separators in a value
// are text, never more keys or another data source's name; a name in brackets
// is refused; configuring changes only the lines of the keys given.
TEST_F(DriverManagerTest, ConfigDataSourceStoresValuesAsGivenAndKeepsTheRest)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    // Written by hand: Latin-1 bytes and a description longer than unixODBC
    // reads whole stay as they are when other keys are configured.
    const std::string ini = "; kept\n[qv]\nDriver = Quorvane Driver\nDESCRIPTION=Caf\xe9 " + std::string(1200, 'd') +
                            "\nSERVER=srv1\nPORT=9502\nUID=Andr\xe9\nTrace=Yes\n\n[Foreign]\nDriver=Other Driver\n"
                            "Database=prod\n";
    writeFile(dir.path() / "odbc.ini", ini);
    const std::string script =
        kInstallerScript + "import sys\nini = os.environ['ODBCINI']\n"
                           "def call(req, attrs):\n"
                           "    print('result', req, inst.SQLConfigDataSource(None, req, b'Quorvane Driver', attrs), "
                           "flush=True)\n"
                           "    sys.stdout.buffer.write(b'INI[' + open(ini, 'rb').read() + b']\\n')\n"
                           "    sys.stdout.buffer.flush()\n"
                           "call(1, b'DSN=[qv]\\0SERVER=x\\0PORT=2\\0\\0')\n"
                           "call(1, b'DSN=B4\\0DESCRIPTION={x};DSN=qv;A=}\\0SERVER={bi.example}\\0PORT=2\\0\\0')\n"
                           "call(2, b'DSN=qv\\0PORT=443\\0\\0')\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string b4 = "\n[B4]\nDriver=Quorvane Driver\nDESCRIPTION={x};DSN=qv;A=}\nUseSSO=\nSSOProvider=\n"
                           "ShowReports=\nSERVER={bi.example}\nPORT=2\nUID=\nIncludeMyFolderReports=\n";
    std::string configured = ini + b4;
    configured.replace(configured.find("PORT=9502"), 9, "PORT=443");
    EXPECT_EQ(r.output,
              "result 1 0\nINI[" + ini + "]\nresult 1 1\nINI[" + ini + b4 + "]\nresult 2 1\nINI[" + configured + "]\n");
}

TEST_F(DriverManagerTest, ConfigDataSourceLeavesAnotherDriversDataSource)
{
    if (!haveCommand(kPython + " -c 'import ctypes'"))
        GTEST_SKIP() << "python3 is not installed";
    const std::string ini =
        readFile(dir.path() / "odbc.ini") +
        "\n; the other driver's\n[Foreign]\nDriver=Other Driver\nSERVER=db.example\nDatabase=prod\n";
    writeFile(dir.path() / "odbc.ini", ini);
    const std::string script =
        kInstallerScript +
        "for req, attrs in ((1, b'DSN=Foreign\\0SERVER=srv\\0PORT=1\\0\\0'), (2, b'DSN=Foreign\\0PORT=1\\0\\0'),\n"
        "                   (3, b'DSN=Foreign\\0\\0')):\n"
        "    print('result', req, inst.SQLConfigDataSource(None, req, b'Quorvane Driver', attrs))\n";
    const CommandResult r = python(script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("result 1 0\nresult 2 0\nresult 3 0\n"), std::string::npos) << r.output;
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}
// A data-source name with braces or ";" goes through the installer API as
// one name (attributes are NUL-separated: nothing in a value is read as
// another key), and every later use finds exactly that section: isql by
// the name, pyodbc with the name brace-quoted ("}" doubled), a configure and
// a removal by the same name, while [qv] beside it stays as it was.
TEST_F(DriverManagerTest, NamesWithBracesAndSemicolonsAreConfiguredConnectedAndRemovedWhole)
{
    if (!haveCommand(kPython + " -c 'import ctypes, pyodbc'") || !haveCommand("which isql"))
        GTEST_SKIP() << "python3-pyodbc or isql is not installed";
    const std::string before = readFile(dir.path() / "odbc.ini");
    const char* const names[] = {"{qv}", "a;b", "{c};DSN=qv", "q}v{"};
    int n = 0;
    for (const std::string name : names) {
        SCOPED_TRACE(name);
        const std::string server = "srv" + std::to_string(++n);
        std::string braced = "{";
        for (char c : name)
            braced += c == '}' ? std::string("}}") : std::string(1, c);
        braced += "}";
        writeFile(dir.path() / "name.txt", name);
        writeFile(dir.path() / "stub.log", "");
        const CommandResult added =
            python(kInstallerScript +
                   "name = open(os.path.join(os.environ['ODBCSYSINI'], 'name.txt'), 'rb').read()\n"
                   "print('added', inst.SQLConfigDataSource(None, 1, b'Quorvane Driver', b'DSN=' + name + "
                   "b'\\0SERVER=" +
                   server + "\\0PORT=9502\\0\\0'))\n");
        EXPECT_NE(added.output.find("added 1"), std::string::npos) << added.output;
        const std::string ini = readFile(dir.path() / "odbc.ini");
        EXPECT_NE(ini.find("[" + name + "]\nDriver=Quorvane Driver\n"), std::string::npos) << ini;
        EXPECT_EQ(ini.compare(0, before.size(), before), 0) << "[qv] changed: " << ini;

        // isql names the data source as it is (SQLConnect).
        const CommandResult isql = runCommand("isql -v -b '" + name + "' user 'S3cr3t;pw'", env, "quit\n");
        EXPECT_EQ(isql.exitCode, 0) << isql.output;
        // pyodbc gives it in a connection string, brace-quoted.
        writeFile(dir.path() / "braced.txt", braced);
        const CommandResult py = python("import pyodbc, os\n"
                                        "name = open(os.path.join(os.environ['ODBCSYSINI'], 'braced.txt')).read()\n"
                                        "c = pyodbc.connect('DSN=' + name + ';UID=user;PWD={S3cr3t;pw}')\n"
                                        "print('connected')\n"
                                        "c.close()\n");
        EXPECT_NE(py.output.find("connected"), std::string::npos) << py.output;
        EXPECT_EQ(stubLog(), "#logon " + server +
                                 ":9502 user\n#getSessionEnvironment\n#logoff\n"
                                 "#logon " +
                                 server + ":9502 user\n#getSessionEnvironment\n#logoff\n")
            << "both connects reached this data source's server, not [qv]'s";

        const CommandResult changed = python(
            kInstallerScript + "name = open(os.path.join(os.environ['ODBCSYSINI'], 'name.txt'), 'rb').read()\n"
                               "print('configured', inst.SQLConfigDataSource(None, 2, b'Quorvane Driver', b'DSN=' + "
                               "name + b'\\0PORT=9600\\0\\0'))\n"
                               "print('removed', inst.SQLConfigDataSource(None, 3, b'Quorvane Driver', b'DSN=' + "
                               "name + b'\\0\\0'))\n");
        EXPECT_NE(changed.output.find("configured 1\nremoved 1\n"), std::string::npos) << changed.output;
        EXPECT_EQ(readFile(dir.path() / "odbc.ini"), before) << "only that section was changed and removed";
    }
}
} // namespace
