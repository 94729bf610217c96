// Connection strings through unixODBC (pyodbc, isql) against two fake BI servers
// whose users have different passwords: each row says where the logon went
// and as whom, read from the servers' request logs, or that the string was
// refused with nothing sent. Then a file data source saved by unixODBC's
// SAVEFILE connects again with the password alone.
#include "FakeBiDsn.h"

#include <gtest/gtest.h>

#include <memory>

namespace fs = std::filesystem;

namespace
{

const char* const kScenarioOne = R"({"users":[{"name":"alice","password":"pw-a1"},{"name":"bob","password":"pw-b1"}]})";
const char* const kScenarioTwo = R"({"users":[{"name":"alice","password":"pw-a2"},{"name":"bob","password":"pw-b2"}]})";

// Connects with the string of argv[1]; prints "OK" or "ERROR state message".
const char* const kConnectScript = R"(import pyodbc, sys
try:
    c = pyodbc.connect(sys.argv[1])
    print('OK')
    c.close()
except pyodbc.Error as e:
    print('ERROR %s %s' % (e.args[0], e.args[1] if len(e.args) > 1 else ''))
)";

// The user names of the logons a server accepted, in order.
std::vector<std::string> acceptedLogons(const fakebi::FakeBiProcess& server)
{
    std::vector<std::string> users;
    for (const std::string& line : server.logLines()) {
        if (line.find("\"operation\":\"logon\"") == std::string::npos ||
            line.find("\"outcome\":\"ok\"") == std::string::npos)
            continue;
        const std::string body = jsonUnescaped(line);
        const size_t open = body.find("<v6:name>");
        const size_t close = body.find("</v6:name>");
        users.push_back(open == std::string::npos || close == std::string::npos
                            ? std::string("?")
                            : body.substr(open + 9, close - open - 9));
    }
    return users;
}

size_t logonAttempts(const fakebi::FakeBiProcess& server)
{
    size_t n = 0;
    for (const std::string& line : server.logLines())
        n += line.find("\"operation\":\"logon\"") != std::string::npos;
    return n;
}

class ConnectionStringTest : public testing::Test
{
  protected:
    TempDir dir;
    std::unique_ptr<FakeBiDsn> dsn; // the data source QVN on server one
    std::unique_ptr<fakebi::FakeBiProcess> two;
    std::map<std::string, std::string> env;

    void SetUp() override
    {
        dsn = std::make_unique<FakeBiDsn>(dir, kScenarioOne, QV_DRIVER_PATH);
        const auto folder = dir.path() / "two";
        fs::create_directories(folder);
        fakebi::FakeBiProcess::Options options;
        options.folder = folder.string();
        options.scenarioJson = kScenarioTwo;
        two = std::make_unique<fakebi::FakeBiProcess>(options);
        two->start();
        writeFile(dir.path() / "odbcinst.ini", "[Quorvane Driver]\nDriver=" + std::string(QV_DRIVER_PATH) +
                                                   "\n[Other Driver]\nDriver=" + QV_DRIVER_PATH + ".other\n" +
                                                   "[Quorvane Alias]\nDriver=" + QV_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini",
                  "[QVN]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(dsn->server().port()) +
                      "\nUID=alice\n[FOREIGN]\nDriver=Other Driver\nSERVER=127.0.0.1\n"
                      "PORT=" +
                      std::to_string(two->port()) +
                      "\nUID=alice\n[ALIASED]\nDriver=Quorvane Alias\nSERVER=127.0.0.1\nPORT=" +
                      std::to_string(two->port()) + "\nUID=alice\n");
        env = dsn->env();
    }

    std::string connect(const std::string& connectionString)
    {
        const CommandResult r = dsn->python(kConnectScript, "'" + connectionString + "'");
        return r.output.substr(0, r.output.find('\n'));
    }

    // isql -k connects with the narrow SQLDriverConnect, where unixODBC
    // handles SAVEFILE and FILEDSN. "OK" or isql's output.
    std::string isqlConnect(const std::string& connectionString)
    {
        const CommandResult r = runCommand("isql -b -k '" + connectionString + "'", env, "\n", 60);
        return r.exitCode == 0 ? std::string("OK") : r.output;
    }
};

struct Row {
    const char* text; // "{two}" stands for server two's port
    int server;       // 1 or 2: logged on there; 0: refused, nothing sent
    const char* user; // as whom; for a refusal, a text the message holds
};

TEST_F(ConnectionStringTest, EachStringLogsOnWhereItSaysAsWhomItSays)
{
    const Row rows[] = {
        {"DSN=QVN;SERVER = 127.0.0.1;PORT = {two};UID=bob;PWD=pw-b2", 2, "bob"},
        {"DSN=QVN;UID = bob;PWD=pw-b1", 1, "bob"},
        {"DSN=QVN; PWD = pw-a1 ", 1, "alice"},
        {"DSN=QVN;UID=alice ;PWD=pw-a1", 1, "alice"},
        {"DSN=QVN;PWD={pw-a1};uid=bob;Uid=alice;Unknown=x", 1, "alice"},
        {"DRIVER={Quorvane Driver};SERVER=127.0.0.1 ;PORT={two};UID=alice;PWD=pw-a2", 2, "alice"},
        // DRIVER first: the data source is not read, so there is no server.
        {"DRIVER={Quorvane Driver};DSN=FOREIGN;UID=alice;PWD=pw-a2", 0, "SERVER is missing"},
        // This driver registered under another name is still this driver.
        {"DSN=ALIASED;UID=alice;PWD=pw-a2", 2, "alice"},
        {"DSN=QVN;UID=alice;PWD=pw-a1;UseSSO=maybe", 0, "UseSSO is \"maybe\""},
        {"DSN=QVN;UID=alice;PWD={pw-a1;ShowReports=No", 0, "value of PWD"},
        {"DSN=QVN;UID;PWD=pw-a1", 0, "UID has no"},
    };
    for (const Row& row : rows) {
        std::string text = row.text;
        const size_t at = text.find("{two}");
        if (at != std::string::npos)
            text.replace(at, 5, std::to_string(two->port()));
        SCOPED_TRACE(text);
        const std::vector<std::string> before[] = {acceptedLogons(dsn->server()), acceptedLogons(*two)};
        const size_t attempts = logonAttempts(dsn->server()) + logonAttempts(*two);
        const std::string outcome = connect(text);
        const std::vector<std::string> after[] = {acceptedLogons(dsn->server()), acceptedLogons(*two)};
        if (row.server == 0) {
            EXPECT_EQ(outcome.rfind("ERROR 08001", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(row.user), std::string::npos) << outcome;
            EXPECT_EQ(logonAttempts(dsn->server()) + logonAttempts(*two), attempts) << "nothing is sent";
            continue;
        }
        EXPECT_EQ(outcome, "OK");
        const int other = row.server == 1 ? 1 : 0;
        const int here = row.server - 1;
        ASSERT_EQ(after[here].size(), before[here].size() + 1);
        EXPECT_EQ(after[here].back(), row.user);
        EXPECT_EQ(after[other].size(), before[other].size()) << "no logon at the other server";
    }
}

// A value odbc.ini holds for a data source is checked as the same keyword in
// the connection string is: one the driver cannot use is refused with the
// keyword, the value, the data source and the file, and nothing is sent;
// the same keyword in the connection string takes its place and connects.
TEST_F(ConnectionStringTest, OdbcIniValuesAreCheckedAsTheConnectionStringIs)
{
    const std::string port = std::to_string(dsn->server().port());
    const std::string ini = (dir.path() / "odbc.ini").string();
    std::string sections;
    const struct IniRow {
        const char* dsn;
        const char* keys;      // the section's keys besides Driver, SERVER, PORT and UID
        const char* overrides; // added to the connection string
        const char* refusal;   // nullptr: logs on as alice at server one
    } rows[] = {
        {"SSO", "UseSSO=maybe", "", "UseSSO is \"maybe\" in the data source \"SSO\""},
        {"SSO", "UseSSO=maybe", ";UseSSO=No", nullptr},
        {"REPORTS", "ShowReports=sometimes", "", "ShowReports is \"sometimes\" in the data source \"REPORTS\""},
        {"MINE", "IncludeMyFolderReports=1", "", "IncludeMyFolderReports is \"1\" in the data source \"MINE\""},
        {"MINE", "IncludeMyFolderReports=1", ";IncludeMyFolderReports=yes", nullptr},
        {"PROVIDER", "UseSSO=Yes\nSSOProvider=Kerberos", "", "SSOProvider is \"Kerberos\" in the data source"},
        // Without single sign-on the provider is not read.
        {"UNUSED", "UseSSO=No\nSSOProvider=Kerberos", "", nullptr},
        {"CASES", "UseSSO=NO\nShowReports=no\nIncludeMyFolderReports=YES", "", nullptr},
        {"BADPORT", "PORT=97x4", "", "PORT is \"97x4\" in the data source \"BADPORT\""},
        {"BADPORT", "PORT=97x4", ";PORT={port}", nullptr},
    };
    for (const IniRow& row : rows) {
        if (sections.find("[" + std::string(row.dsn) + "]") != std::string::npos)
            continue;
        // A PORT among the row's keys comes first, so that unixODBC reads it.
        const std::string keys = row.keys;
        sections += "[" + std::string(row.dsn) + "]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\n" +
                    (keys.rfind("PORT=", 0) == 0 ? "" : "PORT=" + port + "\n") + "UID=alice\n" + keys + "\n";
    }
    writeFile(ini, readFile(ini) + sections);
    for (const IniRow& row : rows) {
        std::string text = "DSN=" + std::string(row.dsn) + ";PWD=pw-a1" + row.overrides;
        const size_t at = text.find("{port}");
        if (at != std::string::npos)
            text.replace(at, 6, port);
        SCOPED_TRACE(text);
        const size_t attempts = logonAttempts(dsn->server());
        const size_t logons = acceptedLogons(dsn->server()).size();
        const std::string outcome = connect(text);
        if (row.refusal) {
            EXPECT_EQ(outcome.rfind("ERROR 08001", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(row.refusal), std::string::npos) << outcome;
            EXPECT_NE(outcome.find(ini), std::string::npos) << "the file is named: " << outcome;
            EXPECT_EQ(logonAttempts(dsn->server()), attempts) << "nothing is sent";
            continue;
        }
        EXPECT_EQ(outcome, "OK");
        EXPECT_EQ(acceptedLogons(dsn->server()).size(), logons + 1);
    }
}

// unixODBC's SAVEFILE keeps what the driver hands back, without PWD and DSN;
// the file then connects with the password alone, to the same server as the
// same user, and holds each keyword once and no password.
TEST_F(ConnectionStringTest, SavedFileConnectsAgainWithThePasswordAlone)
{
    const std::string file = (dir.path() / "saved.dsn").string();
    ASSERT_EQ(isqlConnect("DSN=QVN;UID=bob;PWD=pw-b1;SAVEFILE=" + file), "OK");
    ASSERT_TRUE(fs::exists(file));
    const std::string saved = readFile(file);
    SCOPED_TRACE(saved);
    EXPECT_EQ(saved.find("pw-b1"), std::string::npos);
    for (const char* key : {"SERVER=", "PORT=", "UID=", "SAVEFILE", "DRIVER="}) {
        std::string upper = saved;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_LE(countOf(upper, key), 1u) << key;
    }
    EXPECT_NE(saved.find("UID=bob"), std::string::npos);

    const size_t logons = acceptedLogons(dsn->server()).size();
    EXPECT_EQ(isqlConnect("FILEDSN=" + file + ";PWD=pw-b1"), "OK");
    const std::vector<std::string> users = acceptedLogons(dsn->server());
    ASSERT_EQ(users.size(), logons + 1);
    EXPECT_EQ(users.back(), "bob");
    EXPECT_TRUE(acceptedLogons(*two).empty());
}

} // namespace
