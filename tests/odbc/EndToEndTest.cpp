// The shipped driver (real BI client) through unixODBC against the fake BI
// server started as a process: isql, pyodbc and what the server was sent.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
class EndToEndTest : public testing::Test {
protected:
    TempDir dir;
    FakeBiDsn dsn{dir, R"({"users":[{"name":"alice","password":"s3cret;x"}],"serverVersion":"12.2.1.4.0"})",
                  QV_DRIVER_PATH};
    const std::map<std::string, std::string>& env = dsn.env();

    std::vector<std::string> operations() { return dsn.operations(); }
};

TEST_F(EndToEndTest, IsqlLogsOnAsksTheEnvironmentAndLogsOff)
{
    const CommandResult r = runCommand("isql -v -k 'DSN=qv;UID=alice;PWD={s3cret;x}'", env, "quit\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Connected!"), std::string::npos) << r.output;
    EXPECT_EQ(operations(), (std::vector<std::string>{"logon", "getSessionEnvironment", "logoff"}));
    const std::string log = readFile(dir.path() / "Kestrova" / "Quorvane" / "logs" / "quorvane.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "password in the trace log";
}

TEST_F(EndToEndTest, WrongPasswordGivesOneAuthenticationRecord)
{
    const CommandResult r = runCommand("isql -v qv alice wrong", env, "quit\n");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(countOf(r.output, "[28000]"), 1u) << r.output;
    EXPECT_EQ(operations(), std::vector<std::string>{"logon"});
}

TEST_F(EndToEndTest, PyodbcReadsTheDbmsName)
{
    writeFile(dir.path() / "script.py", "import pyodbc\n"
                                        "c = pyodbc.connect('DSN=qv;UID=alice;PWD={s3cret;x}')\n"
                                        "print('DBMS=' + c.getinfo(pyodbc.SQL_DBMS_NAME))\n"
                                        "c.close()\n");
    const CommandResult r = runCommand("/usr/bin/python3 " + (dir.path() / "script.py").string(), env);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("DBMS=Quorvane\n"), std::string::npos) << r.output;
    EXPECT_EQ(operations(), (std::vector<std::string>{"logon", "getSessionEnvironment", "logoff"}));
}
} // namespace
