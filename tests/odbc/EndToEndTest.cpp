// The shipped driver (real BI client) through unixODBC against the fake BI
// server started as a process: isql, pyodbc and what the server was sent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
class EndToEndTest : public testing::Test
{
  protected:
    TempDir dir;
    // iusql writes its positional arguments into a connection string without
    // braces: bob's password holds no ";".
    FakeBiDsn dsn{dir,
                  R"({"users":[{"name":"alice","password":"s3cret;x"},{"name":"bob","password":"pl4in.pw"}],)"
                  R"("serverVersion":"12.2.1.4.0"})",
                  QV_DRIVER_PATH};
    const std::map<std::string, std::string>& env = dsn.env();

    std::vector<std::string> operations() { return dsn.operations(); }
};

TEST_F(EndToEndTest, IsqlAndIusqlLogOnAskTheEnvironmentAndLogOff)
{
    // SQLConnectW (isql), SQLDriverConnectW with a built string (iusql) and a
    // braced password given whole (isql -k).
    std::vector<std::string> expected;
    for (const std::string command :
         {"isql -v qv bob pl4in.pw", "iusql -v qv bob pl4in.pw", "isql -v -k 'DSN=qv;UID=alice;PWD={s3cret;x}'"}) {
        SCOPED_TRACE(command);
        const CommandResult r = runCommand(command, env, "quit\n");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Connected!"), std::string::npos) << r.output;
        for (const char* op : {"logon", "getSessionEnvironment", "logoff"})
            expected.push_back(op);
        EXPECT_EQ(operations(), expected);
    }
    const std::string log = readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "password in the trace log";
    EXPECT_EQ(log.find("pl4in"), std::string::npos) << "password in the trace log";
}

TEST_F(EndToEndTest, WrongPasswordGivesOneAuthenticationRecord)
{
    const CommandResult r = runCommand("isql -v qv alice wrong", env, "quit\n");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(countOf(r.output, "[28000]"), 1u) << r.output;
    // The record carries the server's own message.
    EXPECT_NE(r.output.find("[Quorvane Driver]Authentication as user alice failed. Invalid username or password."),
              std::string::npos)
        << r.output;
    EXPECT_EQ(operations(), std::vector<std::string>{"logon"});
}

TEST_F(EndToEndTest, PyodbcReadsTheDbmsNameServerAndVersion)
{
    const CommandResult r = dsn.python("import pyodbc\n"
                                       "c = pyodbc.connect('DSN=qv;UID=alice;PWD={s3cret;x}')\n"
                                       "print('DBMS=' + c.getinfo(pyodbc.SQL_DBMS_NAME))\n"
                                       "print('USER=' + c.getinfo(pyodbc.SQL_USER_NAME))\n"
                                       "print('SERVER=' + c.getinfo(pyodbc.SQL_SERVER_NAME))\n"
                                       "print('VERSION=' + c.getinfo(pyodbc.SQL_DBMS_VER))\n"
                                       "c.close()\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DBMS=Quorvane\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("USER=alice\n"), std::string::npos) << r.output;
    // The data source's server and the version the server reported at logon.
    EXPECT_NE(r.output.find("SERVER=127.0.0.1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("VERSION=12.2.1.4.0\n"), std::string::npos) << r.output;
    EXPECT_EQ(operations(), (std::vector<std::string>{"logon", "getSessionEnvironment", "logoff"}));
}

TEST_F(EndToEndTest, ExitingWithAConnectionStillOpenEndsCleanly)
{
    // A client that never disconnects: the driver tears the connection down
    // while the process exits, after which the REST client's threads are gone.
    writeFile(dir.path() / "noclose.py",
              "import ctypes\n"
              "odbc = ctypes.CDLL('libodbc.so.2')\n"
              "env = ctypes.c_void_p(); dbc = ctypes.c_void_p()\n"
              "odbc.SQLAllocHandle(1, None, ctypes.byref(env))\n"
              "odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)\n"
              "odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))\n"
              "s = b'DSN=qv;UID=alice;PWD={s3cret;x}'\n"
              "print('connect', odbc.SQLDriverConnect(dbc, None, s, len(s), None, 0, None, 0))\n");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "noclose.py").string(), env);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("connect 0"), std::string::npos) << r.output;
}
} // namespace
