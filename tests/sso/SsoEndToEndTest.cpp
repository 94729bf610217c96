// Single sign-on end to end: the shipped driver through unixODBC (isql, then
// pyodbc in a second process) against a BI server behind a fake Oracle Access
// Manager. The first process signs on at the identity provider; the second
// finds the cookie in the shared segment; the BI server gets the cookie with
// every SOAP request; nothing the driver writes holds the password.
#include "core/AppConstants.h"
#include "core/SSOTable.h"
#include "tests/fakes/FakeBiProcess.h"
#include "tests/fakes/website/FakeWebSite.h"
#include "tests/odbc/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

const std::string kPassword = "s3cr&t=+%pw";
const std::string kQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Name\" AS \"Name\" FROM \"Sales\".\"T\"";

std::string idpScenario(int biPort)
{
    const std::string back = "http://127.0.0.1:" + std::to_string(biPort) + "/analytics/?token=ok";
    return R"({"routes": [
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\" method=\"post\"><input type=\"hidden\" name=\"request_id\" value=\"r1\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST",
  "when_form": {"username": "alice", "password": "s3cr&t=+%pw", "request_id": "r1"}, "status": 302,
  "headers": [["Set-Cookie", "OAMAuthnCookie_obiee=e2eTok77; Path=/"], ["Location", ")" + back + R"("]]},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 200, "body": "denied"}
]})";
}

std::string biScenario(int idpPort)
{
    return R"({"users":[{"name":"alice","password":"s3cr&t=+%pw"}],"serverVersion":"12.2.1.4.0",
 "sso":{"loginUrl":"http://idp.localhost:)" + std::to_string(idpPort) + R"(/oam/server/obrareq.cgi?x=1",
        "token":"token=ok","setCookies":["ORA_BIPS_NQID=e2eNqid; Path=/analytics","ORA_BIPS_LBINFO=lbE2E"],
        "requiredCookie":"OAMAuthnCookie_obiee=e2eTok77"},
 "catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",
   "columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},
 "queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[{"name":"Id","type":"integer"},
   {"name":"Name","type":"varchar"}],"rows":[[1,"first row"],[2,"second row"]]}]})";
}

// Every file under the folder whose bytes hold the text (UTF-8 or UTF-16).
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text)
{
    std::u16string wide(text.begin(), text.end());
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::string bytes = readFile(entry.path());
        if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

TEST(SsoEndToEnd, AccessManagerLogonIsSharedBetweenProcesses)
{
    TempDir dir, fakeDir;
    ::setenv("ALLUSERSPROFILE", dir.str().c_str(), 1);
    // The session service's side of the cookie segment.
    SSOTable ssoSegment(kSSOSegmentName, true);
    ASSERT_TRUE(ssoSegment.getVector());

    const int biPort = unusedLocalPort();
    FakeWebSite idp(idpScenario(biPort), false);
    ASSERT_TRUE(idp.start());
    fakebi::FakeBiProcess::Options options;
    options.folder = fakeDir.str();
    options.scenarioJson = biScenario(idp.httpPort());
    options.port = biPort;
    fakebi::FakeBiProcess bi(options);
    bi.start();

    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                                           "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n");
    const auto data = dir.path() / "Kestrova" / "Quorvane";
    std::filesystem::create_directories(data);
    writeFile(data / "Quorvane.config", "LogLevel=8191\nEnableQueryLogging=1\n");
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};

    auto posts = [&] {
        int n = 0;
        for (const FakeRequest& r : idp.requests())
            n += r.method == "POST";
        return n;
    };
    // pyodbc signs on and, while its connection is open (the cookie's life),
    // isql connects from a second process; then both disconnect.
    writeFile(fakeDir.path() / "script.py",
              "import pyodbc, subprocess\n"
              "query = '" + kQuery + "'\n"
              "c = pyodbc.connect('DSN=qv;UID=alice;PWD={" + kPassword + "}')\n"
              "for row in c.cursor().execute(query):\n"
              "    print('%d:%s' % (row[0], row[1]))\n"
              "r = subprocess.run(['isql', '-b', '-d|', '-c', 'qv', 'alice', '" + kPassword + "'], input=query + '\\n',\n"
              "                   capture_output=True, text=True, timeout=60)\n"
              "print(r.stdout + r.stderr)\n"
              "print('isql exit %d' % r.returncode)\n"
              "c.close()\n");
    const CommandResult run = runCommand("/usr/bin/python3 " + (fakeDir.path() / "script.py").string(), env);
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("1:first row")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("2:second row"));
    EXPECT_NE(std::string::npos, run.output.find("isql exit 0")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("1|first row")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("2|second row"));
    EXPECT_EQ(1, posts()) << "the second process reuses the shared cookie";

    // The last logoff removed the user's cookie entry.
    std::wstring left;
    EXPECT_EQ(-1, ssoSegment.get(L"http://127.0.0.1:" + std::to_wstring(biPort), L"alice",
                                 std::wstring(kPassword.begin(), kPassword.end()), left));

    // Every SOAP request carried the access manager's cookie.
    int soap = 0;
    for (const std::string& line : bi.logLines()) {
        if (line.find("\"operation\":\"") == std::string::npos || line.find("\"operation\":\"\"") != std::string::npos)
            continue;
        ++soap;
        EXPECT_NE(std::string::npos, line.find("OAMAuthnCookie_obiee=e2eTok77")) << line.substr(0, 400);
    }
    EXPECT_GT(soap, 3);

    // Logs, dumps and both shared segments (the cookie table holds the cookie,
    // never the password).
    ASSERT_TRUE(std::filesystem::exists(data / "logs" / "quorvane.log"));
    const auto holders = filesHolding(data, kPassword);
    EXPECT_TRUE(holders.empty()) << holders.front();
    const auto cookieInLogs = filesHolding(data / "logs", "e2eTok77");
    EXPECT_TRUE(cookieInLogs.empty()) << cookieInLogs.front();
}

TEST(SsoEndToEnd, RejectedCredentialsFailTheConnectWithARecord)
{
    TempDir dir, fakeDir;
    ::setenv("ALLUSERSPROFILE", dir.str().c_str(), 1);
    SSOTable ssoSegment(kSSOSegmentName, true);
    const int biPort = unusedLocalPort();
    FakeWebSite idp(idpScenario(biPort), false);
    ASSERT_TRUE(idp.start());
    fakebi::FakeBiProcess::Options options;
    options.folder = fakeDir.str();
    options.scenarioJson = biScenario(idp.httpPort());
    options.port = biPort;
    fakebi::FakeBiProcess bi(options);
    bi.start();
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                                           "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n");
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};

    const CommandResult r = runCommand("isql -v -b qv alice wrong", env, kQuery + "\n");
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("28000")) << r.output;
    for (const std::string& line : bi.logLines())
        EXPECT_EQ(std::string::npos, line.find("\"operation\":\"logon\"")) << "no BI logon without the sign-on";
}

} // namespace
