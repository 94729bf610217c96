// What a hostile server, or a careless connection string, must not get out
// of the shipped driver, seen through unixODBC with real clients:
// - a query answered with a redirect to another host: that host receives
//   nothing (not the session id, not a cookie), and the error names the
//   status and the Location;
// - passwords under every spelling of a secret keyword, at the highest trace
//   level: neither the log nor the connection string handed back holds one
//   the driver did not read, and the log holds none at all;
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
    return R"({"users":[{"name":"alice","password":"pw"},{"name":"carl","password":"Hunt2Secret"},
                {"name":"bob","password":"Hunt3;Sec}ret"},
                {"name":"dave","password":"Hunt5;ss}word"},{"name":"erin","password":"Hunt6}y;zFragment"},
                {"name":"frank","password":"Sneaky-Pw_1"},{"name":"gina","password":"Sneaky-Pw_2"},
                {"name":"hank","password":"Amp&<Lt>\"Q'_9"}],"serverVersion":"12.2.1.4.0",
 "catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",
   "columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},
 "queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[{"name":"Id","type":"integer"},
   {"name":"Name","type":"varchar"}],"rows":[[1,"first row"],[2,"second row"]]}]})";
}

class HostileServerTest : public testing::Test
{
  protected:
    TempDir dir;
    std::filesystem::path data = dir.path() / "Kestrova" / "Quorvane";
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

// SQLDriverConnectW through unixODBC with ctypes (pyodbc does not show the
// connection string handed back); each string handed back is used to connect
// again.
const char* const kConnectScript = R"(import ctypes, sys
odbc = ctypes.CDLL('libodbc.so.2')
odbc.SQLDriverConnectW.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_short,
                                   ctypes.c_char_p, ctypes.c_short, ctypes.POINTER(ctypes.c_short), ctypes.c_ushort]
env = ctypes.c_void_p()
odbc.SQLAllocHandle(1, None, ctypes.byref(env))
odbc.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
def connect(text, completion):
    dbc = ctypes.c_void_p()
    odbc.SQLAllocHandle(2, env, ctypes.byref(dbc))
    out = ctypes.create_string_buffer(8192)
    length = ctypes.c_short()
    rc = odbc.SQLDriverConnectW(dbc, None, (text + '\0').encode('utf-16-le'), -3, out, 4096,
                                ctypes.byref(length), completion)
    handed = out.raw[:2 * length.value].decode('utf-16-le') if rc in (0, 1) else ''
    if rc in (0, 1):
        odbc.SQLDisconnect(dbc)
    else:
        state = ctypes.create_string_buffer(12)
        text = ctypes.create_string_buffer(4096)
        odbc.SQLGetDiagRecW(2, dbc, 1, state, None, text, 2000, None)
        handed = state.raw[:10].decode('utf-16-le') + ' ' + text.raw.decode('utf-16-le').split('\0')[0]
    odbc.SQLFreeHandle(2, dbc)
    return rc, handed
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

TEST_F(HostileServerTest, SecretsStayOutOfTheLogAndTheConnectionStringHandedBack)
{
    writeDriverSettings(dir, "LogLevel=7fff\n");
    FakeBiDsn dsn(dir, scenario(), QV_DRIVER_PATH);
    const CommandResult r = dsn.python(kConnectScript);
    SCOPED_TRACE(r.output.substr(0, 4000));
    ASSERT_EQ(0, r.exitCode);
    // Without prompting the string as used comes back, with the PWD the
    // driver read (so that it connects again) and no other secret.
    EXPECT_EQ("0 DSN=qv;UID=carl;PWD=Hunt2Secret;", outputLine(r, "CASE0"));
    EXPECT_EQ("0 DSN=qv;UID=carl;Pwd=Hunt2Secret", outputLine(r, "CASE1"));
    EXPECT_EQ("0 DSN=qv;UID=bob;PWD={Hunt3;Sec}}ret}", outputLine(r, "CASE2"));
    const std::string completed = outputLine(r, "CASE3");
    EXPECT_EQ(0u, completed.rfind("0 Driver=", 0)) << completed;
    EXPECT_NE(std::string::npos, completed.find(";PWD=Hunt2Secret")) << completed;
    // Every form the driver reads a password from connects, and the string
    // handed back connects again.
    EXPECT_EQ("0 DSN=qv;UID={frank}PWD=Sneaky-Pw_1", outputLine(r, "CASE6"));
    EXPECT_EQ("0 DSN=qv;UID=gina;{PWD=Sneaky-Pw_2", outputLine(r, "CASE7"));
    for (const char* again : {"AGAIN0", "AGAIN1", "AGAIN2", "AGAIN3", "AGAIN4", "AGAIN5", "AGAIN6", "AGAIN7", "AGAIN8"})
        EXPECT_EQ("0", outputLine(r, again)) << again;
    for (const char* unread : {"Hunt1Other", "Hunt4"})
        EXPECT_EQ("", secretFormIn(r.output, unread)) << unread;
    const std::string wrong = outputLine(r, "WRONG");
    EXPECT_EQ(0u, wrong.rfind("-1 28000 ", 0)) << wrong;
    EXPECT_NE(std::string::npos, wrong.find("]Authentication as user alice failed. Invalid username or password."))
        << wrong;

    // The highest trace level writes no password, read or not, anywhere
    // (the log, the HTTP dump, every other file of the data folder), in any
    // form.
    ASSERT_TRUE(std::filesystem::exists(data / "logs" / "quorvane.log"));
    for (const char* secret : {"Hunt1Other", "Hunt2Secret", "Hunt3", "Sec}ret", "Hunt4", "Hunt5;ss}word", "ss}word",
                               "Hunt6}y;zFragment", "zFragment", "Sneaky-Pw_1", "Sneaky-Pw_2", "Amp&<Lt>\"Q'_9"}) {
        const auto holders = filesHolding(data, secret);
        EXPECT_TRUE(holders.empty()) << secret << " in " << holders.front();
    }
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
