// What a hostile server, or a careless connection string, must not get out
// of the shipped driver, seen through unixODBC with real clients:
// - a query answered with a redirect to another host: that host receives
//   nothing (not the session id, not a cookie), and the error names the
//   status and the Location;
// - characters XML 1.0 cannot carry in a statement, a password or a user
//   name: a clear error naming the field, and no request reaches the server.
#include "FakeBiDsn.h"
#include "core/SSOTable.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace
{

const char* const kQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Name\" AS \"Name\" FROM \"Sales\".\"T\"";

std::string scenario()
{
    return R"({"users":[{"name":"alice","password":"pw"}],"serverVersion":"12.2.1.4.0",
 "catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",
   "columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},
 "queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[{"name":"Id","type":"integer"},
   {"name":"Name","type":"varchar"}],"rows":[[1,"first row"],[2,"second row"]]}]})";
}

class HostileServerTest : public testing::Test
{
  protected:
    TempDir dir;
};

// The redirecting front (tests/fakes/redirecting_proxy.py) between pyodbc
// and the fake server; every redirect status, to an address and to a name.
const char* const kRedirectScript = R"(import json, os, pyodbc, subprocess, sys, time
proxy_script, upstream, folder, query, connect = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
port_file = os.path.join(folder, 'proxy.json')
proxy = subprocess.Popen(['/usr/bin/python3', proxy_script, '--upstream', upstream, '--port-file', port_file,
                          '--log', os.path.join(folder, 'other.log')])
try:
    for _ in range(200):
        if os.path.exists(port_file):
            break
        time.sleep(0.05)
    ports = json.load(open(port_file))
    print('OTHER %d' % ports['other'])
    c = pyodbc.connect(connect % ports['front'])
    for marker in ['REDIRECT_301', 'REDIRECT_302', 'REDIRECT_303', 'REDIRECT_307', 'REDIRECT_308', 'REDIRECT_302_NAME']:
        try:
            rows = c.cursor().execute(query + " WHERE \"T\".\"Name\" <> '" + marker + "'").fetchall()
            print('ROWS %s %d' % (marker, len(rows)))
        except pyodbc.Error as e:
            print('ERROR %s %s %s' % (marker, e.args[0], e.args[1] if len(e.args) > 1 else ''))
    print('AFTER %d' % len(c.cursor().execute(query).fetchall()))
    c.close()
finally:
    proxy.terminate()
    proxy.wait()
)";

// The script's arguments: the proxy, the fake server's port, the folder of
// the other host's log, the query and the connection string (%d: the port).
std::string redirectArguments(int upstream, const std::filesystem::path& folder, const std::string& connect)
{
    return std::string(REDIRECTING_PROXY) + " " + std::to_string(upstream) + " " + folder.string() + " '" + kQuery +
           "' '" + connect + "'";
}

// Every redirect status is an error that names it and its Location; the
// other host never heard of the client; the connection goes on serving.
void expectRedirectsRefused(const CommandResult& r, const std::filesystem::path& folder)
{
    const std::string other = outputLine(r, "OTHER");
    for (const char* status : {"301", "302", "303", "307", "308"}) {
        SCOPED_TRACE(status);
        const std::string line = outputLine(r, std::string("ERROR REDIRECT_") + status);
        EXPECT_NE(std::string::npos, line.find(std::string("HTTP ") + status)) << line;
        EXPECT_NE(std::string::npos, line.find("http://127.0.0.1:" + other + "/stolen?status=" + status)) << line;
        EXPECT_NE(std::string::npos, line.find("never follow a redirect")) << line;
    }
    EXPECT_NE(std::string::npos,
              outputLine(r, "ERROR REDIRECT_302_NAME").find("http://other.localhost:" + other + "/stolen"));
    EXPECT_EQ("2", outputLine(r, "AFTER"));
    EXPECT_EQ("", readFile(folder / "other.log"));
}

TEST_F(HostileServerTest, RedirectedQueriesReachNoOtherHost)
{
    writeDriverSettings(dir, "LogLevel=7fff\n");
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const CommandResult r =
        dsn.python(kRedirectScript, redirectArguments(dsn.server().port(), dir.path() / "fake",
                                                      "DSN=qv;SERVER=127.0.0.1;PORT=%d;UID=alice;PWD=pw"));
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    expectRedirectsRefused(r, dir.path() / "fake");
}

// The same behind an access manager: a redirect is how a gate sends a request
// whose sign-on has ended to its login page, so the user signs on again at
// the configured identity provider, and the request, sent once more, still
// follows no redirect. Neither the session nor the sign-on cookies reach the
// other host, and the identity provider's cookie never reaches the BI server.
TEST_F(HostileServerTest, RedirectsOnASingleSignOnConnectionAreNotFollowedEither)
{
    ::setenv("ALLUSERSPROFILE", dir.str().c_str(), 1);
    SSOTable ssoSegment(kSSOSegmentName, true); // the session service's side
    ASSERT_TRUE(ssoSegment.getVector());
    const int biPort = unusedLocalPort();
    FakeWebSite idp(R"({"routes": [
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\" method=\"post\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 302,
  "headers": [["Set-Cookie", "BIGipServeridentity=idpLb5"], ["Location", "http://127.0.0.1:)" +
                        std::to_string(biPort) + R"(/analytics/?token=ok"]]}]})",
                    false);
    ASSERT_TRUE(idp.start());
    std::string bi = scenario();
    bi.insert(1, R"("sso":{"loginUrl":"http://idp.localhost:)" + std::to_string(idp.httpPort()) +
                     R"(/oam/server/obrareq.cgi?x=1","token":"token=ok",
        "setCookies":["ORA_BIPS_NQID=nq5; Path=/analytics","OAMAuthnCookie_obiee=oam5; Path=/"],
        "requiredCookie":"OAMAuthnCookie_obiee=oam5"},)");
    std::filesystem::create_directories(dir.path() / "fake");
    fakebi::FakeBiProcess::Options options;
    options.folder = (dir.path() / "fake").string();
    options.scenarioJson = bi;
    options.port = biPort;
    fakebi::FakeBiProcess server(options);
    server.start();
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=1\nUseSSO=Yes\n"
                                       "SSOProvider=OAM (Oracle Access Manager)\n");
    writeDriverSettings(dir, "LogLevel=7fff\n");
    writeFile(dir.path() / "script.py", kRedirectScript);
    const CommandResult r = runCommand(
        "/usr/bin/python3 " + (dir.path() / "script.py").string() + " " +
            redirectArguments(biPort, dir.path() / "fake",
                              "DSN=qv;SERVER=127.0.0.1;PORT=%d;UID=alice;PWD=pw;UseSSO=Yes;"
                              "SSOProvider=OAM (Oracle Access Manager)"),
        {{"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}},
        std::string(), 120);
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    expectRedirectsRefused(r, dir.path() / "fake");
    int posts = 0;
    for (const FakeRequest& q : idp.requests())
        posts += q.method == "POST";
    EXPECT_GT(posts, 1) << "a redirect ends the sign-on: the user signs on again";
    for (const std::string& line : server.logLines())
        EXPECT_EQ(std::string::npos, line.find("idpLb5")) << "the identity provider's cookie stays with it";
}

const char* const kControlScript = R"(import pyodbc, sys
query = sys.argv[1]
def attempt(label, connect, sql=None):
    try:
        c = pyodbc.connect(connect)
        if sql:
            c.cursor().execute(sql).fetchall()
        print('%s OK' % label)
    except pyodbc.Error as e:
        print('%s %s %s' % (label, e.args[0], e.args[1] if len(e.args) > 1 else ''))
attempt('STATEMENT', 'DSN=qv;UID=alice;PWD=pw', query + " WHERE \"T\".\"Name\" <> 'a\x0bb'")
attempt('PASSWORD', 'DSN=qv;UID=alice;PWD=p\x01w')
attempt('USER', 'DSN=qv;UID=al\x02ice;PWD=pw')
attempt('NONCHARACTER', 'DSN=qv;UID=alice;PWD=pw', query + " WHERE \"T\".\"Name\" <> 'a\uffffb'")
)";

TEST_F(HostileServerTest, CharactersXmlCannotCarryAreRefusedBeforeAnythingIsSent)
{
    writeDriverSettings(dir, "LogLevel=7fff\n");
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const CommandResult r = dsn.python(kControlScript, "'" + std::string(kQuery) + "'");
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    const std::pair<const char*, const char*> expected[] = {
        {"STATEMENT", "The statement holds the character U+000B"},
        {"PASSWORD", "The password (PWD) holds the character U+0001"},
        {"USER", "The user name (UID) holds the character U+0002"},
        {"NONCHARACTER", "The statement holds the character U+FFFF"},
    };
    for (const auto& [label, words] : expected) {
        const std::string line = outputLine(r, label);
        EXPECT_NE(std::string::npos, line.find(words)) << line;
        EXPECT_NE(std::string::npos, line.find("not sent")) << line;
    }
    // The two good logons reached the server, nothing else of these did.
    int logons = 0;
    for (const std::string& op : dsn.operations())
        logons += op == "logon";
    EXPECT_EQ(2, logons);
    EXPECT_TRUE(dsn.executes().empty());
    for (const std::string& line : dsn.server().logLines()) {
        EXPECT_EQ(std::string::npos, line.find("\\u000b")) << line;
        EXPECT_EQ(std::string::npos, line.find("\\u0001")) << line;
        EXPECT_EQ(std::string::npos, line.find("\\u0002")) << line;
    }
}

} // namespace
