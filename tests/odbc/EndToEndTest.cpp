// The shipped driver (real BI client) through unixODBC against the fake BI
// server started as a process: isql, pyodbc and what the server was sent.
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {
class EndToEndTest : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<fakebi::FakeBiProcess> server;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        const auto fakeFolder = dir.path() / "fake";
        std::filesystem::create_directories(fakeFolder);
        fakebi::FakeBiProcess::Options options;
        options.folder = fakeFolder.string();
        options.scenarioJson = R"({"users":[{"name":"alice","password":"s3cret;x"}],"serverVersion":"12.2.1.4.0"})";
        server = std::make_unique<fakebi::FakeBiProcess>(options);
        server->start();
        writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" +
                                               std::to_string(server->port()) + "\n");
        env = {{"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    }

    // The operations the server received, in order.
    std::vector<std::string> operations()
    {
        std::vector<std::string> out;
        for (const std::string& line : server->logLines()) {
            const std::string key = "\"operation\":\"";
            const size_t at = line.find(key);
            if (at != std::string::npos)
                out.push_back(line.substr(at + key.size(), line.find('"', at + key.size()) - at - key.size()));
        }
        return out;
    }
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
