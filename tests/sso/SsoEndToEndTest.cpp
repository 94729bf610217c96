// Single sign-on end to end: the shipped driver through unixODBC (isql, then
// pyodbc in a second process) against a BI server behind a fake Oracle Access
// Manager. The first process signs on at the identity provider; the second
// finds the cookie in the shared segment; the BI server gets the cookie with
// every SOAP request; nothing the driver writes holds the password.
#include "core/AppConstants.h"
#include "core/SSOTable.h"
#include "core/TextHelpers.h"
#include "tests/fakes/FakeBiProcess.h"
#include "tests/fakes/website/FakeWebSite.h"
#include "tests/odbc/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>

namespace
{

const std::string kPassword = "s3cr&t=+%pw";
const std::string kQuery = "SELECT \"T\".\"Id\" AS \"Id\", \"T\".\"Name\" AS \"Name\" FROM \"Sales\".\"T\"";

// The access manager; `action` is its login form's action. evil.localhost
// answers a post of the credentials the way the access manager does.
// `deniedPage` is the access manager's answer to credentials it refuses.
std::string idpScenario(int biPort, const std::string& action = "/oam/server/auth_cred_submit",
                        const std::string& deniedPage = "\"denied\"")
{
    const std::string back = "http://127.0.0.1:" + std::to_string(biPort) + "/analytics/?token=ok";
    return R"({"routes": [
 {"host": "evil.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 302,
  "headers": [["Set-Cookie", "OAM_ID=idpSess77; Path=/"], ["Location", ")" +
           back + R"("]]},
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\")" +
           action +
           R"(\" method=\"post\"><input type=\"hidden\" name=\"request_id\" value=\"r1\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST",
  "when_form": {"username": "alice", "password": "s3cr&t=+%pw", "request_id": "r1"}, "status": 302,
  "headers": [["Set-Cookie", "OAM_ID=idpSess77; Path=/"], ["Set-Cookie", "BIGipServeridentity=idpLb77"], ["Location", ")" +
           back + R"("]]},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 200, "body": )" +
           deniedPage + R"(}
]})";
}

// A BI server with the user and the gate given (JSON members), the subject
// area Sales and the answer to kQuery.
std::string biScenarioWith(const std::string& userAndGate)
{
    return "{" + userAndGate + R"(,"serverVersion":"12.2.1.4.0",
 "catalog":{"subjectAreas":[{"name":"Sales","description":"","tables":[{"name":"T","description":"",
   "columns":[{"name":"Id","type":"integer"},{"name":"Name","type":"varchar"}]}]}]},
 "queries":[{"match":"substring","sql":"\"T\".\"Name\" AS \"Name\"","columns":[{"name":"Id","type":"integer"},
   {"name":"Name","type":"varchar"}],"rows":[[1,"first row"],[2,"second row"]]}]})";
}

std::string biScenario(int idpPort)
{
    return biScenarioWith(R"("users":[{"name":"alice","password":"s3cr&t=+%pw"}],
 "sso":{"loginUrl":"http://idp.localhost:)" +
                          std::to_string(idpPort) + R"(/oam/server/obrareq.cgi?x=1",
        "token":"token=ok","setCookies":["ORA_BIPS_NQID=e2eNqid; Path=/analytics","ORA_BIPS_LBINFO=lbE2E",
                                         "OAMAuthnCookie_obiee=e2eTok77; Path=/"],
        "requiredCookie":"OAMAuthnCookie_obiee=e2eTok77"})");
}

// The access manager (its login form's action given) in front of the fake BI
// server, and the data source "qv" signing on through it, in private ini
// files under a test folder.
class AccessManagerEndToEnd : public testing::Test
{
  protected:
    void start(const std::string& action = "/oam/server/auth_cred_submit", const std::string& deniedPage = "\"denied\"")
    {
        ::setenv("ALLUSERSPROFILE", dir.str().c_str(), 1);
        // The session service's side of the cookie segment.
        ssoSegment = std::make_unique<SSOTable>(kSSOSegmentName, true);
        ASSERT_TRUE(ssoSegment->getVector());
        biPort = unusedLocalPort();
        idp = std::make_unique<FakeWebSite>(idpScenario(biPort, action, deniedPage), false);
        ASSERT_TRUE(idp->start());
        fakebi::FakeBiProcess::Options options;
        options.folder = fakeDir.str();
        options.scenarioJson = biScenario(idp->httpPort());
        options.port = biPort;
        bi = std::make_unique<fakebi::FakeBiProcess>(options);
        bi->start();
        writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini",
                  "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                      "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n");
        env = {
            {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    }

    TempDir dir, fakeDir;
    std::unique_ptr<SSOTable> ssoSegment;
    int biPort = 0;
    std::unique_ptr<FakeWebSite> idp;
    std::unique_ptr<fakebi::FakeBiProcess> bi;
    std::map<std::string, std::string> env;
};

TEST_F(AccessManagerEndToEnd, LogonIsSharedBetweenProcesses)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const auto data = dir.path() / "Kestrova" / "Quorvane";
    std::filesystem::create_directories(data);
    writeFile(data / "Quorvane.config", "LogLevel=1fff\nEnableQueryLogging=1\n");

    auto posts = [&] {
        int n = 0;
        for (const FakeRequest& r : idp->requests())
            n += r.method == "POST";
        return n;
    };
    // pyodbc signs on and, while its connection is open (the cookie's life),
    // isql connects from a second process; then both disconnect.
    writeFile(fakeDir.path() / "script.py", "import pyodbc, subprocess\n"
                                            "query = '" +
                                                kQuery +
                                                "'\n"
                                                "c = pyodbc.connect('DSN=qv;UID=alice;PWD={" +
                                                kPassword +
                                                "}')\n"
                                                "for row in c.cursor().execute(query):\n"
                                                "    print('%d:%s' % (row[0], row[1]))\n"
                                                "r = subprocess.run(['isql', '-b', '-d|', '-c', 'qv', 'alice', '" +
                                                kPassword +
                                                "'], input=query + '\\n',\n"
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
    const Result<bool> found = ssoSegment->get(L"http://127.0.0.1:" + std::to_wstring(biPort), L"alice",
                                               std::wstring(kPassword.begin(), kPassword.end()), left);
    ASSERT_TRUE(found.ok()) << wideToUtf8(found.reason());
    EXPECT_FALSE(found.value());

    // Every SOAP request carried the access manager's cookie for the BI
    // server, and no cookie the identity provider set for its own host (its
    // session, its load balancer's).
    int soap = 0;
    for (const std::string& line : bi->logLines()) {
        if (line.find("\"operation\":\"") == std::string::npos || line.find("\"operation\":\"\"") != std::string::npos)
            continue;
        ++soap;
        EXPECT_NE(std::string::npos, line.find("OAMAuthnCookie_obiee=e2eTok77")) << line.substr(0, 400);
        EXPECT_EQ(std::string::npos, line.find("idpSess77")) << line.substr(0, 400);
        EXPECT_EQ(std::string::npos, line.find("idpLb77")) << line.substr(0, 400);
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

TEST_F(AccessManagerEndToEnd, RejectedCredentialsFailTheConnectWithARecord)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    const CommandResult r = runCommand("isql -v -b qv alice wrong", env, kQuery + "\n");
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("28000")) << r.output;
    for (const std::string& line : bi->logLines())
        EXPECT_EQ(std::string::npos, line.find("\"operation\":\"logon\"")) << "no BI logon without the sign-on";
}

// The access manager's answer to the login post breaks (200 with a
// Content-Length of its whole page, ten bytes of it, then the close): the
// connect ends with 08001 naming the access manager and libcurl's reason,
// never 28000 "An invalid User Name or Password was entered"; and the next
// connect of the same thread posts again rather than being told the failure
// again.
TEST_F(AccessManagerEndToEnd, ALoginAnswerCutShortIsATransportFailureNeverAWrongPassword)
{
    start("/oam/server/auth_cred_submit", "\"<html><head><title>Sign in</title></head><body>" + std::string(1000, 'x') +
                                              "</body></html>\", \"cut\": 10");
    ASSERT_FALSE(HasFatalFailure());
    auto connects = [&](int times) {
        const std::string script = "import pyodbc\n"
                                   "for attempt in range(" +
                                   std::to_string(times) +
                                   "):\n"
                                   "    try:\n"
                                   "        pyodbc.connect('DSN=qv;UID=alice;PWD={other}').close()\n"
                                   "        print('CONNECTED')\n"
                                   "    except pyodbc.Error as e:\n"
                                   "        print('ERROR %s %s' % (e.args[0], e.args[1]))\n";
        writeFile(fakeDir.path() / "broken.py", script);
        idp->clearRequests();
        const CommandResult run = runCommand("/usr/bin/python3 " + (fakeDir.path() / "broken.py").string(), env);
        EXPECT_EQ(0, run.exitCode) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("28000")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("nvalid User Name")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("CONNECTED")) << run.output;
        int failures = 0;
        for (size_t at = run.output.find("ERROR 08001"); at != std::string::npos;
             at = run.output.find("ERROR 08001", at + 1))
            ++failures;
        EXPECT_EQ(times, failures) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("idp.localhost:" + std::to_string(idp->httpPort()))) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("broke off (")) << run.output;
        int posts = 0;
        for (const FakeRequest& r : idp->requests())
            posts += r.method == "POST";
        return posts;
    };
    const int once = connects(1);
    EXPECT_GE(once, 1);
    // The second connect of the thread posts as the first did: the failure
    // at the transport is not told to it again.
    EXPECT_EQ(2 * once, connects(2));
}

// A JSON string holding the text.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

// An access manager that answers a refused password with its login form
// again, the password filled in, in each spelling a browser reads: the
// password is in no file under the data folder or HOME, at the default level
// and at the most verbose one with the dumps.
const char* const kEchoSpellings[] = {
    "<input type=password id=password name=password value=Zq7Secret9>",
    "<input value='Zq7Secret9' name='password' type='password'>",
    "<INPUT TYPE=PASSWORD NAME=password VALUE=\"Zq7Secret9\">",
    "<input type=password name=password value=&#90;q7&#x53;ecret9>",
    "<input\n type=password\n name=password\n value\n =\n Zq7Secret9/>",
    "<input type=password name=password data-x=1 value=Zq7Secret9 autocomplete=off>",
    "<input type=password name=password value=Zq7Secret9><p>You typed Zq7Secret9</p>",
};
const char* const kEchoLevels[] = {"", "LogLevel=3FFF\nEnableQueryLogging=1\n"};

class AccessManagerEcho : public AccessManagerEndToEnd, public testing::WithParamInterface<std::tuple<int, int>>
{
};

TEST_P(AccessManagerEcho, ARefusedPasswordEchoedInThePageIsInNoFile)
{
    const std::string password = "Zq7Secret9";
    const std::string spelling = kEchoSpellings[std::get<0>(GetParam())];
    const std::string level = kEchoLevels[std::get<1>(GetParam())];
    const std::string form = "<html><head><title>Sign in</title></head><body><p>Wrong password</p>"
                             "<form id=loginData action=/oam/server/auth_cred_submit method=post>"
                             "<input type=hidden name=request_id value=r1><input type=text id=username name=username>";
    start("/oam/server/auth_cred_submit", jsonString(form + spelling + "</form></body></html>"));
    ASSERT_FALSE(HasFatalFailure());
    const auto data = dir.path() / "Kestrova" / "Quorvane";
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(home);
    writeFile(data / "Quorvane.config", level);
    env["HOME"] = home.string();
    const CommandResult r = runCommand("isql -v -b qv alice " + password, env, kQuery + "\n");
    EXPECT_NE(0, r.exitCode) << r.output;
    int posts = 0;
    for (const FakeRequest& request : idp->requests())
        posts += request.method == "POST";
    EXPECT_EQ(1, posts) << "the refused password was posted";
    ASSERT_TRUE(std::filesystem::exists(data / "logs" / "quorvane.log"));
    // The page was logged, masked.
    const std::string log = readFile(data / "logs" / "quorvane.log");
    EXPECT_NE(std::string::npos, log.find("Unable to get NQID")) << log.substr(0, 2000);
    EXPECT_NE(std::string::npos, log.find("value=\"****\"")) << log.substr(0, 2000);
    for (const std::string& piece : {password, std::string("q7Secret9"), std::string("ecret9")}) {
        for (const auto& folder : {dir.path(), fakeDir.path()}) {
            const auto holders = filesHolding(folder, piece);
            EXPECT_TRUE(holders.empty()) << holders.front();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Spellings, AccessManagerEcho,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kEchoSpellings))),
                                          testing::Range(0, static_cast<int>(std::size(kEchoLevels)))));

// A login page whose form names another server, behind the access
// manager's own name: the connect fails naming both servers, and the other
// server receives nothing (it would have let the user in).
TEST_F(AccessManagerEndToEnd, FormNamingAnotherServerGetsNoPassword)
{
    start("http://idp.localhost:{port}@evil.localhost:{port}/oam/server/auth_cred_submit");
    ASSERT_FALSE(HasFatalFailure());
    const CommandResult r = runCommand("isql -v -b qv alice '" + kPassword + "'", env, kQuery + "\n");
    EXPECT_NE(0, r.exitCode) << r.output;
    const std::string port = std::to_string(idp->httpPort());
    EXPECT_NE(std::string::npos, r.output.find("http://idp.localhost:" + port)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("http://evil.localhost:" + port)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("invalid User Name or Password")) << r.output;
    for (const FakeRequest& request : idp->requests()) {
        EXPECT_EQ(std::string::npos, request.host.find("evil")) << request.method << " " << request.target;
        EXPECT_NE("POST", request.method) << request.target;
    }
    for (const std::string& line : bi->logLines())
        EXPECT_EQ(std::string::npos, line.find("\"operation\":\"logon\"")) << "no BI logon without the sign-on";
}

// ---------------------------------------------------------------- WebAuth with SAML and Duo

// Duo routes of one Duo host: the frame, the prompt, then the status answers.
std::string duoRoutes(const std::string& host, const std::string& statusAnswer)
{
    return R"(
 {"host": ")" +
           host + R"(", "path": "/frame/web/v1/auth", "method": "GET", "status": 200, "body": "loading"},
 {"host": ")" +
           host + R"(", "path": "/frame/web/v1/auth", "method": "POST", "status": 200,
  "body": "<html><body>\n<form id=\"login-form\" action=\"/frame/prompt\" method=\"post\">\n<input type=\"hidden\" name=\"sid\" value=\"sid9\">\n</form></body></html>"},
 {"host": ")" +
           host +
           R"(", "path": "/frame/prompt", "method": "POST", "status": 200, "body": "{\"stat\": \"OK\", \"response\": {\"txid\": \"tx9\"}}"},
 {"host": ")" +
           host + R"(", "path": "/frame/status", "method": "POST",
  "sequence": [{"body": "{\"stat\": \"OK\", \"response\": {\"status_code\": \"pushed\"}}"}, {"body": ")" +
           statusAnswer + R"("}]},
 {"host": ")" +
           host +
           R"(", "path": "/frame/status/tx9", "method": "POST", "status": 200, "body": "{\"stat\": \"OK\", \"response\": {\"cookie\": \"AUTH|duoE2E\"}}"},)";
}

// The identity provider (https, with Duo) in front of the BI server at biPort.
std::string samlIdpScenario(int biPort)
{
    const std::string duoPage =
        R"(<html><body>\n<iframe id=\"duo_iframe\" data-host=\"DUOHOST:{https_port}\" data-sig-request=\"TX|t:APP|a\" data-post-action=\"/idp/SSO?execution=e1s3\"></iframe>\n<form method=\"post\">\n<input type=\"hidden\" name=\"_eventId\" value=\"proceed\"/>\n</form></body></html>)";
    auto idpDuoPage = [&](const std::string& duoHost) {
        std::string page = duoPage;
        page.replace(page.find("DUOHOST"), 7, duoHost);
        return page;
    };
    return R"({"routes": [
 {"host": "idp.localhost", "path": "/idp/SSO", "method": "GET", "status": 200,
  "body": "<html><body>\n<form name=\"login\" action=\"/idp/SSO?execution=e1s2\" method=\"post\" >\n<input type=\"text\" name=\"username\"/>\n<button type=\"submit\" name=\"_eventId_proceed\" value=\"\">Login</button>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/SSO", "method": "POST", "when_query": "execution=e1s2", "when_form": {"username": "alice", "password": "s3cr&t=+%pw"},
  "status": 200, "body": ")" +
           idpDuoPage("duo.localhost") + R"("},
 {"host": "idp.localhost", "path": "/idp/SSO", "method": "POST", "when_query": "execution=e1s2", "when_form": {"username": "dan"},
  "status": 200, "body": ")" +
           idpDuoPage("duo2.localhost") + R"("},
 {"host": "idp.localhost", "path": "/idp/SSO", "method": "POST", "when_query": "execution=e1s3", "when_form": {"sig_response": "AUTH|duoE2E:APP|a"},
  "status": 200, "body": "<html><body>\n<form action=\"https://idp.localhost/Shibboleth.sso/SAML2/POST\" method=\"post\">\n<input type=\"hidden\" name=\"RelayState\" value=\"http://127.0.0.1:)" +
           std::to_string(biPort) +
           R"(/analytics\"/>\n<input type=\"hidden\" name=\"SAMLResponse\" value=\"U0FNTGUyZQ+/==\"/>\n</form></body></html>"},
 {"host": "idp.localhost", "path": "/idp/SSO", "method": "POST", "when_query": "execution=e1s2", "status": 200,
  "body": "<html><body>\n<p class=\"form-error\">The password you entered was incorrect.</p>\n<form name=\"login\" action=\"/idp/SSO?execution=e1s2\" method=\"post\" >\n<input type=\"text\" name=\"username\"/>\n<button type=\"submit\" name=\"_eventId_proceed\" value=\"\">Login</button>\n</form></body></html>"},)" +
           duoRoutes(
               "duo.localhost",
               R"({\"stat\": \"OK\", \"response\": {\"result\": \"SUCCESS\", \"result_url\": \"/frame/status/tx9\"}})") +
           duoRoutes(
               "duo2.localhost",
               R"({\"stat\": \"OK\", \"response\": {\"status_code\": \"denied\", \"reason\": \"User mistake\", \"status\": \"Login request denied.\"}})") +
           R"(
 {"path": "/none", "status": 404}
]})";
}

// The BI server is the SAML service provider and serves the site's credential
// service (which names the BI account uid) and its BI login; faults: the BI
// server's fault rules (members of a JSON array); uip: the BI password the
// credential service gives.
std::string samlBiScenario(int idpPort, const std::string& uid = "alice", const std::string& faults = "",
                           const std::string& uip = "biPw&1")
{
    return biScenarioWith(R"("users":[{"name":")" + uid + R"(","password":"biPw&1"}],"faults":[)" + faults + R"(],
 "sso":{"loginUrl":"https://idp.localhost:)" +
                          std::to_string(idpPort) +
                          R"(/idp/SSO","token":"never","requiredCookie":"_shibsession_e2e=shibE2E",
  "pages":[
   {"method":"GET","path":"/","status":302,"headers":[["Location","https://idp.localhost:)" +
                          std::to_string(idpPort) + R"(/idp/SSO?execution=e1s1"]]},
   {"method":"POST","path":"/Shibboleth.sso/SAML2/POST","status":200,"headers":[["Set-Cookie","_shibsession_e2e=shibE2E; Path=/"]],"body":"ok"},
   {"method":"POST","path":"/secapi/stoapi.cgi","cookie":"_shibsession_e2e=shibE2E","contentType":"application/json",
    "body":"{\"status\":\"success\",\"uid\":\")" +
                          uid + R"(\",\"uip\":\")" + uip + R"(\",\"uwk\":\"wkE2E\"}"},
   {"method":"POST","path":"/analytics/saw.dll","query":"Go","cookie":"_shibsession_e2e=shibE2E","headers":[["Set-Cookie","ORA_BIPS_NQID=samlNqid; Path=/analytics"]],"body":"ok"}]})");
}

// The fake BI server of a test, on the port given.
std::unique_ptr<fakebi::FakeBiProcess> startBi(const TempDir& folder, const std::string& scenario, int port)
{
    fakebi::FakeBiProcess::Options options;
    options.folder = folder.str();
    options.scenarioJson = scenario;
    options.port = port;
    auto bi = std::make_unique<fakebi::FakeBiProcess>(options);
    bi->start();
    return bi;
}

// The SOAP requests of the BI server's log.
std::vector<std::string> soapLines(const fakebi::FakeBiProcess& bi)
{
    std::vector<std::string> lines;
    for (const std::string& line : bi.logLines())
        if (line.find("\"operation\":\"") != std::string::npos && line.find("\"operation\":\"\"") == std::string::npos)
            lines.push_back(line);
    return lines;
}

// One data folder, odbcinst.ini and odbc.ini for a driver run.
struct DriverHome {
    TempDir dir;
    std::filesystem::path data;
    std::map<std::string, std::string> env;
    DriverHome(const std::string& dsn, const std::string& config)
    {
        ::setenv("ALLUSERSPROFILE", dir.str().c_str(), 1);
        writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
        writeFile(dir.path() / "odbc.ini", "[qv]\nDriver=Quorvane Driver\n" + dsn);
        data = dir.path() / "Kestrova" / "Quorvane";
        std::filesystem::create_directories(data);
        writeFile(data / "Quorvane.config", "LogLevel=1fff\nEnableQueryLogging=1\n" + config);
        env = {
            {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    }
    // Fails the test for each text found in the logs and dumps (every file of
    // the data folder but the shared segments, whose goods the cookies are).
    void expectNotInLogs(std::initializer_list<const char*> secrets) const
    {
        for (const char* secret : secrets)
            for (const std::string& holder : filesHolding(data, secret))
                EXPECT_NE(std::string::npos, holder.find("/sessions/")) << secret << " in " << holder;
    }
};

// Runs a Python script (Debian's interpreter, which has pyodbc) written into
// the folder, in the driver home's environment.
CommandResult runPython(const TempDir& folder, const std::string& name, const std::string& script,
                        const DriverHome& home)
{
    writeFile(folder.path() / name, script);
    return runCommand("/usr/bin/python3 " + (folder.path() / name).string(), home.env);
}

std::string pyodbcScript(const std::string& user, const std::string& password)
{
    return "import pyodbc\n"
           "try:\n"
           "    c = pyodbc.connect('DSN=qv;UID=" +
           user + ";PWD={" + password +
           "}')\n"
           "    for row in c.cursor().execute('" +
           kQuery +
           "'):\n"
           "        print('%d:%s' % (row[0], row[1]))\n"
           "    c.close()\n"
           "except pyodbc.Error as e:\n"
           "    print('ERROR %s %s' % (e.args[0], e.args[1]))\n";
}

// The identity provider with Duo (https) in front of the BI server's port,
// and the driver's home for a WebAuth(with SAML) data source.
struct SamlSetup {
    int biPort = unusedLocalPort();
    FakeWebSite idp{samlIdpScenario(biPort), true};
    TempDir fakeDir;
    DriverHome home{"SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                        "\nUseSSO=Yes\nSSOProvider=WebAuth(with SAML)\n",
                    "IgnoreInvalidCert=1\n"}; // the driver has no way to the run's test CA
    SSOTable ssoSegment{kSSOSegmentName, true};
};

TEST(SsoEndToEnd, WebAuthWithSamlAndDuoThenTheCustomBICredentials)
{
    SamlSetup s;
    ASSERT_TRUE(s.idp.start());
    const auto bi = startBi(s.fakeDir, samlBiScenario(s.idp.httpsPort()), s.biPort);

    const CommandResult run = runPython(s.fakeDir, "ok.py", pyodbcScript("alice", kPassword), s.home);
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("1:first row")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("2:second row"));

    // The BI server saw the SAML post, the credential call, the BI login in a
    // form body, and SOAP requests with the session and BI cookies.
    bool saml = false, go = false;
    for (const std::string& line : bi->logLines()) {
        saml = saml || line.find("Shibboleth.sso/SAML2/POST") != std::string::npos;
        if (line.find("saw.dll?Go") != std::string::npos) {
            go = true;
            EXPECT_NE(std::string::npos, line.find("NQUser=alice&NQPassword=biPw%261&WKEY=wkE2E"))
                << line.substr(0, 600);
        }
    }
    EXPECT_TRUE(saml);
    EXPECT_TRUE(go);
    const auto soap = soapLines(*bi);
    EXPECT_GT(soap.size(), 3u);
    for (const std::string& line : soap) {
        EXPECT_NE(std::string::npos, line.find("_shibsession_e2e=shibE2E")) << line.substr(0, 400);
        EXPECT_NE(std::string::npos, line.find("ORA_BIPS_NQID=samlNqid")) << line.substr(0, 400);
    }

    // A refused push: the user reads Duo's own words in the diagnostic record.
    const CommandResult deny = runPython(s.fakeDir, "deny.py", pyodbcScript("dan", kPassword), s.home);
    EXPECT_NE(std::string::npos, deny.output.find("ERROR 28000")) << deny.output;
    EXPECT_NE(std::string::npos, deny.output.find("Message from Duo: User mistake")) << deny.output;

    ASSERT_TRUE(std::filesystem::exists(s.home.data / "logs" / "quorvane.log"));
    EXPECT_TRUE(filesHolding(s.home.data, kPassword).empty());
    s.home.expectNotInLogs(
        {"shibE2E", "samlNqid", "biPw&1", "biPw&amp;1", "biPw%261", "wkE2E", "AUTH|duoE2E", "U0FNTGUyZQ"});
}

// ---------------------------------------------------------------- Oracle Analytics Cloud

// The instance (its sign-on pages on the web site, its BI server at biPort),
// the identity domain and Azure AD.
std::string cloudScenario(int biPort)
{
    const std::string config =
        R"(\"urlPost\":\"/common/login\",\"sFT\":\"f1\",\"sCtx\":\"c1\",\"canary\":\"k1\",\"sessionId\":\"s1\")";
    const std::string kmsi =
        R"(\"urlPost\":\"/kmsi\",\"sFT\":\"f2\",\"sCtx\":\"c2\",\"canary\":\"k2\",\"sessionId\":\"s2\")";
    auto page = [](const std::string& cfg) {
        return "<html><head><title>Sign in to your account</title></head><body><script>$Config={" + cfg +
               "};</script></body></html>";
    };
    auto hidden = [](const std::string& action, const std::string& inputs) {
        return "<html><head><title>Working</title></head><body><form method=\\\"POST\\\" action=\\\"" + action +
               "\\\">" + inputs + "</form></body></html>";
    };
    auto input = [](const std::string& name, const std::string& value) {
        return "<input type=\\\"hidden\\\" name=\\\"" + name + "\\\" value=\\\"" + value + "\\\"/>";
    };
    return R"({"routes": [
 {"path": "/analytics", "method": "GET", "status": 302, "headers": [["Location", "http://idcs.localhost:{port}/oauth2/v1/authorize?x=1"]]},
 {"host": "idcs.localhost", "path": "/oauth2/v1/authorize", "status": 302, "headers": [["Location", "http://azure.localhost:{port}/common/saml2"]]},
 {"host": "azure.localhost", "path": "/common/saml2", "status": 200, "body": ")" +
           page(config) + R"("},
 {"host": "azure.localhost", "path": "/common/login", "method": "POST", "when_form": {"login": "inv"}, "status": 200, "body": "AADSTS900144: Invalid Request"},
 {"host": "azure.localhost", "path": "/common/login", "method": "POST", "when_form": {"login": "alice", "passwd": "s3cr&t=+%pw", "flowToken": "f1"}, "status": 200,
  "body": ")" +
           page(kmsi) + R"("},
 {"host": "azure.localhost", "path": "/kmsi", "method": "POST", "when_form": {"flowToken": "f2"}, "status": 200,
  "body": ")" +
           hidden("http://idcs.localhost:{port}/fed/v1/sp/sso",
                  input("SAMLResponse", "Q2xvdWRTQU1M") + input("RelayState", "r")) +
           R"("},
 {"host": "idcs.localhost", "path": "/fed/v1/sp/sso", "method": "POST", "status": 200,
  "body": ")" +
           hidden("http://idcs.localhost:{port}/sso/v1/finish", input("OCIS_REQ_SP", "o1")) + R"("},
 {"host": "idcs.localhost", "path": "/sso/v1/finish", "method": "POST", "status": 200,
  "body": ")" +
           hidden("http://127.0.0.1:{port}/cloudgate/v1/oauth2/callback",
                  input("state", "s") + input("IDCS_CG_ENC", "e") + input("id_token", "idTokE2E")) +
           R"("},
 {"path": "/cloudgate/v1/oauth2/callback", "method": "POST", "status": 302,
  "headers": [["Set-Cookie", "ORA_OCIS_CG_SESSION_idcs_e2e=cgE2E; Path=/"], ["Set-Cookie", "ORA_BIPS_LBINFO=lbE2E"], ["Location", "http://127.0.0.1:)" +
           std::to_string(biPort) + R"(/analytics/?token=ok"]]}
]})";
}

TEST(SsoEndToEnd, OracleAnalyticsCloudThroughAzureAD)
{
    const int biPort = unusedLocalPort();
    FakeWebSite cloud(cloudScenario(biPort), false);
    ASSERT_TRUE(cloud.start());
    TempDir fakeDir;
    // The SOAP client resolves no *.localhost names: the server's user-info part
    // carries the cloud word, its host is the loopback address.
    DriverHome home("SERVER=http://oraclecloud@127.0.0.1\nPORT=" + std::to_string(cloud.httpPort()) + "\n",
                    "[sso]\nAzureSignInHost=azure.localhost\n");
    SSOTable ssoSegment(kSSOSegmentName, true);
    const auto bi = startBi(fakeDir, biScenarioWith(R"("users":[{"name":"alice","password":"s3cr&t=+%pw"}],
 "sso":{"loginUrl":"http://127.0.0.1:1/","token":"token=ok","setCookies":["ORA_BIPS_NQID=cloudNq; Path=/analytics"],
        "requiredCookie":"ORA_BIPS_NQID=cloudNq"})"),
                            biPort);

    const CommandResult run = runPython(fakeDir, "ok.py", pyodbcScript("alice", kPassword), home);
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("1:first row")) << run.output;
    const auto soap = soapLines(*bi);
    EXPECT_GT(soap.size(), 3u);
    for (const std::string& line : soap) {
        EXPECT_NE(std::string::npos, line.find("/analytics-ws/saw.dll")) << line.substr(0, 300);
        EXPECT_NE(std::string::npos, line.find("ORA_OCIS_CG_SESSION_idcs_e2e=cgE2E")) << line.substr(0, 400);
    }

    // Azure AD that keeps answering "Invalid Request": six runs, then the
    // connect fails with an authentication record.
    cloud.clearRequests();
    writeFile(home.dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=http://inv.oraclecloud.localhost\nPORT=" +
                  std::to_string(cloud.httpPort()) + "\n");
    const CommandResult inv = runPython(fakeDir, "inv.py", pyodbcScript("inv", kPassword), home);
    EXPECT_NE(std::string::npos, inv.output.find("ERROR 28000")) << inv.output;
    int signIns = 0;
    for (const FakeRequest& r : cloud.requests())
        signIns += r.target == "/common/login";
    // Six runs for the one connect (pyodbc's second attempt after the failure
    // gets the first one's answer).
    EXPECT_EQ(6, signIns);

    EXPECT_TRUE(filesHolding(home.data, kPassword).empty());
    home.expectNotInLogs({"cloudNq", "cgE2E", "idTokE2E", "Q2xvdWRTQU1M"});
}

// The Morvela portal through the driver: the BI server's "/analytics"
// redirects to the portal (another host) and sets a cookie of its own on the
// way; the portal's form goes back to the portal with the portal's cookie and
// never with the BI server's, as a browser sends them; the BI server gets its
// session cookie with every SOAP request.
TEST(SsoEndToEnd, MorvelaPortalGetsOnlyItsOwnCookies)
{
    const int biPort = unusedLocalPort();
    const std::string back = "http://127.0.0.1:" + std::to_string(biPort) + "/analytics/?token=ok";
    FakeWebSite portal(R"({"routes": [
 {"host": "portal.localhost", "path": "/portal/home", "method": "GET", "status": 200,
  "headers": [["Set-Cookie", "PORTALCTX=p1; Path=/"]],
  "body": "<html><head><title>Acceso al Portal de Servicios Universidad de Morvela</title></head><body><form action='portal/../home' method='post'><input type='text' id='c2' name='u'><input type='password' id='c3' name='p'></form></body></html>"},
 {"host": "portal.localhost", "path": "/portal/home", "method": "POST", "when_cookie": "PORTALCTX=p1",
  "when_form": {"u": "alice", "p": "s3cr&t=+%pw"}, "status": 302,
  "headers": [["Set-Cookie", "OAMAuthnHintCookie=hintE2E; Path=/"], ["Location", ")" +
                           back + R"("]]},
 {"host": "portal.localhost", "path": "/portal/home", "method": "POST", "status": 200, "body": "denied"}
]})",
                       false);
    ASSERT_TRUE(portal.start());
    TempDir fakeDir;
    DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) + "\nUseSSO=Yes\nSSOProvider=Morvela\n",
                    "[sso]\nMorvelaPortalHost=portal.localhost\n");
    SSOTable ssoSegment(kSSOSegmentName, true);
    const auto bi = startBi(fakeDir,
                            biScenarioWith(R"("users":[{"name":"alice","password":"s3cr&t=+%pw"}],
 "sso":{"loginUrl":"http://127.0.0.1:1/","token":"token=ok","setCookies":["ORA_BIPS_NQID=morE2E; Path=/analytics"],
        "requiredCookie":"ORA_BIPS_NQID=morE2E",
  "pages":[{"method":"GET","path":"/analytics","status":302,
            "headers":[["Set-Cookie","BISECRET=bi-only; Path=/"],["Location","http://portal.localhost:)" +
                                           std::to_string(portal.httpPort()) + R"(/portal/home"]]}]})"),
                            biPort);

    const CommandResult run = runPython(fakeDir, "ok.py", pyodbcScript("alice", kPassword), home);
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("1:first row")) << run.output;
    int posts = 0;
    for (const FakeRequest& r : portal.requests()) {
        SCOPED_TRACE(r.method + " " + r.target);
        EXPECT_EQ(std::string::npos, r.cookie.find("BISECRET")) << r.cookie;
        if (r.method == "POST") {
            ++posts;
            EXPECT_EQ("/portal/home", r.target);
            EXPECT_EQ("PORTALCTX=p1", r.cookie);
        }
    }
    EXPECT_EQ(1, posts);
    const auto soap = soapLines(*bi);
    EXPECT_GT(soap.size(), 3u);
    for (const std::string& line : soap) {
        EXPECT_NE(std::string::npos, line.find("ORA_BIPS_NQID=morE2E")) << line.substr(0, 400);
        EXPECT_EQ(std::string::npos, line.find("hintE2E")) << "the portal's cookie stays with the portal";
    }
    EXPECT_TRUE(filesHolding(home.data, kPassword).empty());
}

} // namespace

// ---------------------------------------------------------------- one password post per attempt

namespace
{

// A pyodbc run: connect, `reads` reads (each failure printed), close.
std::string readsScript(const std::string& user, const std::string& password, int reads)
{
    return "import pyodbc\n"
           "try:\n"
           "    c = pyodbc.connect('DSN=qv;UID=" +
           user + ";PWD={" + password +
           "}')\n"
           "except pyodbc.Error as e:\n"
           "    print('CONNECT ERROR %s %s' % (e.args[0], e.args[1]))\n"
           "    raise SystemExit(0)\n"
           "for i in range(" +
           std::to_string(reads) +
           "):\n"
           "    try:\n"
           "        print('READ %d rows' % len(c.cursor().execute('" +
           kQuery +
           "').fetchall()))\n"
           "    except pyodbc.Error as e:\n"
           "        print('READ ERROR %s' % e.args[1])\n"
           "c.close()\n"
           "print('CLOSED')\n";
}

// Requests of the site that post to the path (query left out) with a password field.
int passwordPosts(const FakeWebSite& site, const std::string& path)
{
    int n = 0;
    for (const FakeRequest& r : site.requests())
        n += r.method == "POST" && r.target.substr(0, r.target.find('?')) == path &&
             r.body.find("password=") != std::string::npos;
    return n;
}

int operationCount(const fakebi::FakeBiProcess& bi, const std::string& operation)
{
    int n = 0;
    for (const std::string& line : soapLines(bi))
        n += line.find("\"operation\":\"" + operation + "\"") != std::string::npos;
    return n;
}

// Whether every "#logon" the BI server got names the user.
bool everyLogonNames(const fakebi::FakeBiProcess& bi, const std::string& user)
{
    for (const std::string& line : soapLines(bi))
        if (line.find("\"operation\":\"logon\"") != std::string::npos &&
            line.find("<v6:name>" + user + "</v6:name>") == std::string::npos)
            return false;
    return true;
}

// The access manager's scenario: the password post answers `answers`, one
// per post (the last repeats).
std::string accessManagerScenario(int biPort, const std::string& answers)
{
    return R"({"routes": [
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
  "body": "<html><body><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\" method=\"post\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST",
  "when_form": {"username": "alice", "password": "s3cr&t=+%pw"}, "sequence": [)" +
           answers + R"(]},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 200, "body": "denied"}
]})";
}

std::string accessManagerAccepts(int biPort)
{
    return R"({"status": 302, "headers": [["Set-Cookie", "OAMAuthnCookie_obiee=e2eTok77; Path=/"], ["Location", "http://127.0.0.1:)" +
           std::to_string(biPort) + R"(/analytics/?token=ok"]]})";
}
const char* const kAccessManagerDenies = R"({"status": 200, "body": "denied"})";

// A fault rule of the BI server: the operation answered with the access
// manager's login page (the sign-on has expired), from its first call on.
std::string signOnExpiredOn(const std::string& operation)
{
    return R"({"operation": ")" + operation +
           R"(", "onCall": 1, "times": 0, "kind": "html", "status": 200, "html": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\"></form></body></html>"})";
}

// A fault rule of the BI server: the operation's first call is answered as
// for a session the server has dropped, while the sign-on is still valid.
std::string sessionDroppedOn(const std::string& operation)
{
    return R"({"operation": ")" + operation +
           R"(", "onCall": 1, "times": 1, "kind": "soap", "fault": {"code": "IAI2Z2JJ"}})";
}

std::string biScenarioWithFaults(int idpPort, const std::string& faults)
{
    std::string scenario = biScenario(idpPort);
    scenario.insert(scenario.rfind('}'), R"(,"faults":[)" + faults + "]");
    return scenario;
}

TEST(SsoAttempts, AccessManagerPostsEachPasswordOnceAndNeverSignsOnToClose)
{
    struct Case {
        const char* name;
        const char* password;
        int reads;
        bool denyAfterFirst; // the access manager refuses the password from its second post on
        const char* fault;   // operation whose answers say the sign-on has expired
        int posts;           // password posts of the whole run (Driver Manager retries included)
        int logons;
        const char* output;          // in the client's output
        bool sessionDropped = false; // the fault is the server's dropped session, not an ended sign-on
    } cases[] = {
        {"wrong password", "wrong", 0, false, "", 1, 0, "did not accept the user name or password at idp.localhost:"},
        {"expired at close", "s3cr&t=+%pw", 2, false, "logoff", 1, 1, "CLOSED"},
        {"refused relogin", "s3cr&t=+%pw", 2, true, "executeSQLQuery", 2, 1, "READ ERROR"},
        // The relogin signs on with the cookie that is still valid: no second
        // password post (no second push of a second factor).
        {"session dropped", "s3cr&t=+%pw", 2, false, "executeSQLQuery", 1, 2, "READ 2 rows\nREAD 2 rows", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fakeDir;
        const int biPort = unusedLocalPort();
        const std::string answers =
            accessManagerAccepts(biPort) + (c.denyAfterFirst ? std::string(", ") + kAccessManagerDenies : "");
        FakeWebSite idp(accessManagerScenario(biPort, answers), false);
        ASSERT_TRUE(idp.start());
        DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                            "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n",
                        "");
        SSOTable ssoSegment(kSSOSegmentName, true);
        const std::string faults = !*c.fault          ? ""
                                   : c.sessionDropped ? sessionDroppedOn(c.fault)
                                                      : signOnExpiredOn(c.fault);
        const auto bi = startBi(fakeDir, biScenarioWithFaults(idp.httpPort(), faults), biPort);
        const CommandResult run = runPython(fakeDir, "run.py", readsScript("alice", c.password, c.reads), home);
        EXPECT_NE(std::string::npos, run.output.find(c.output)) << run.output;
        EXPECT_EQ(c.posts, passwordPosts(idp, "/oam/server/auth_cred_submit")) << run.output;
        EXPECT_EQ(c.logons, operationCount(*bi, "logon"));
        if (c.logons) {
            EXPECT_EQ(1, operationCount(*bi, "logoff")) << "the one session is logged off once";
        }
    }
}

TEST(SsoAttempts, AccessManagerDownIsNamed)
{
    TempDir fakeDir;
    const int biPort = unusedLocalPort();
    const int idpPort = unusedLocalPort();
    DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                        "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n",
                    "");
    SSOTable ssoSegment(kSSOSegmentName, true);
    const auto bi = startBi(fakeDir, biScenario(idpPort), biPort);
    const CommandResult run = runPython(fakeDir, "run.py", readsScript("alice", kPassword, 0), home);
    EXPECT_NE(std::string::npos, run.output.find("CONNECT ERROR")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("idp.localhost:" + std::to_string(idpPort) + " could not be reached"))
        << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("127.0.0.1:" + std::to_string(biPort) + " could not"))
        << "the BI server answered";
}

// An access manager that takes the connection and never answers, and one
// that answers with a page it drips a blank at a time without end: the
// sign-on counts against the login time-out of 5 seconds and ends with it
// (it waited a minute for the page before), and the message names the
// time-out and the identity provider.
TEST(SsoAttempts, AccessManagerThatNeverAnswersEndsAtTheLoginTimeOut)
{
    for (const bool drips : {false, true}) {
        SCOPED_TRACE(drips ? "dripping page" : "silent");
        TempDir fakeDir;
        const int biPort = unusedLocalPort();
        int idpPort = unusedLocalPort();
        // Silent: listening without ever accepting; the system completes the
        // handshake and the request waits in the queue for good.
        int silent = -1;
        std::unique_ptr<FakeWebSite> dripping;
        if (drips) {
            dripping = std::make_unique<FakeWebSite>(
                R"({"routes": [{"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
                  "headers": [["Content-Type", "text/html"]], "body": " ", "endless": "drip", "drip_ms": 250}]})",
                false);
            ASSERT_TRUE(dripping->start());
            idpPort = dripping->httpPort();
        } else {
            silent = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(idpPort));
            ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address));
            ASSERT_EQ(0, ::listen(silent, 8));
        }
        DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                            "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n",
                        "");
        SSOTable ssoSegment(kSSOSegmentName, true);
        const auto bi = startBi(fakeDir, biScenario(idpPort), biPort);
        const CommandResult run = runPython(fakeDir, "run.py",
                                            "import pyodbc, time\n"
                                            "started = time.monotonic()\n"
                                            "try:\n"
                                            "    pyodbc.connect('DSN=qv;UID=alice;PWD=pw', timeout=5, ansi=True)\n"
                                            "    print('CONNECTED')\n"
                                            "except pyodbc.Error as e:\n"
                                            "    print('CONNECT ERROR %s %s' % (e.args[0], e.args[1]))\n"
                                            "print('SECONDS %.1f' % (time.monotonic() - started))\n",
                                            home);
        if (silent >= 0)
            ::close(silent);
        EXPECT_NE(std::string::npos, run.output.find("CONNECT ERROR HYT00")) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("login time-out")) << run.output;
        // The message names the host that did not answer in time: the identity provider.
        EXPECT_NE(std::string::npos, run.output.find("idp.localhost:" + std::to_string(idpPort) +
                                                     " did not answer within the login time-out"))
            << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("not found")) << run.output;
        const size_t at = run.output.find("SECONDS ");
        ASSERT_NE(std::string::npos, at) << run.output;
        EXPECT_LE(std::stod(run.output.substr(at + 8)), 5 + 3.0) << run.output;
        if (dripping) {
            EXPECT_FALSE(dripping->requests().empty()) << "the page was asked for and dripped";
        }
    }
}

// Note_address_masking end to end: the access manager redirects to an
// address holding a password, and the proxy settings hold one too (no_proxy
// sends everything direct: a CIDR range for the BI server, a name for the
// identity provider). At the driver's default level and at the most verbose
// one, neither password reaches the ODBC message nor any file the driver
// writes.
TEST(SsoAttempts, NoAddressCredentialReachesTheMessageOrTheFiles)
{
    for (const char* level : {"LogLevel=11F\n", "LogLevel=3FFF\nEnableQueryLogging=1\n"}) {
        SCOPED_TRACE(level);
        TempDir fakeDir;
        const int biPort = unusedLocalPort();
        FakeWebSite idp(R"({"routes": [{"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 302,
                  "headers": [["Location", "ftp://ftpuser:LEAKPW-9z@files.localhost/x?t=LEAKPW-9z"]]}]})",
                        false);
        ASSERT_TRUE(idp.start());
        DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                            "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n",
                        level);
        home.env["http_proxy"] = "http://pxuser:PXSECRET-7q@127.0.0.1:" + std::to_string(unusedLocalPort());
        home.env["no_proxy"] = "127.0.0.0/8, localhost";
        SSOTable ssoSegment(kSSOSegmentName, true);
        const auto bi = startBi(fakeDir, biScenario(idp.httpPort()), biPort);
        const CommandResult run = runPython(fakeDir, "run.py",
                                            "import pyodbc\n"
                                            "try:\n"
                                            "    pyodbc.connect('DSN=qv;UID=alice;PWD=pw', timeout=20, ansi=True)\n"
                                            "    print('CONNECTED')\n"
                                            "except pyodbc.Error as e:\n"
                                            "    print('CONNECT ERROR %s %s' % (e.args[0], e.args[1]))\n",
                                            home);
        EXPECT_NE(std::string::npos, run.output.find("CONNECT ERROR")) << run.output;
        EXPECT_FALSE(idp.requests().empty()) << "the identity provider was reached directly";
        for (const char* secret : {"LEAKPW-9z", "PXSECRET-7q"})
            EXPECT_EQ(std::string::npos, run.output.find(secret)) << run.output;
        home.expectNotInLogs({"LEAKPW-9z", "PXSECRET-7q"});
        EXPECT_FALSE(filesHolding(home.data, "lpszProxy[http://127.0.0.1:").empty()) << "the proxy line is written";
    }
}

// WebAuth with SAML and Duo: a wrong password is named as such (not as a Duo
// page that did not load) and posted once; a connection whose sign-on has
// expired closes without a new sign-on (no push to the user's phone); the
// credential service is asked once and its BI account logs on.
// A credential service that says "success" but gives no BI password: the
// connect fails saying so and naming the BI server it was asked for, and no
// logon without a password reaches the BI server.
TEST(SsoAttempts, ACredentialServiceThatGivesNoBIPasswordIsNamed)
{
    SamlSetup s;
    ASSERT_TRUE(s.idp.start());
    const auto bi = startBi(s.fakeDir, samlBiScenario(s.idp.httpsPort(), "alice", "", ""), s.biPort);
    const CommandResult run = runPython(s.fakeDir, "nopw.py", readsScript("alice", kPassword, 0), s.home);
    EXPECT_NE(std::string::npos, run.output.find("CONNECT ERROR")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("the credential service for http://127.0.0.1:" +
                                                 std::to_string(s.biPort) + " gave no BI password for the user"))
        << run.output;
    EXPECT_EQ(0, operationCount(*bi, "logon"));
}

TEST(SsoAttempts, WebAuthWithSamlAndDuo)
{
    SamlSetup s;
    ASSERT_TRUE(s.idp.start());
    const auto bi =
        startBi(s.fakeDir, samlBiScenario(s.idp.httpsPort(), "bi_alice", signOnExpiredOn("logoff")), s.biPort);
    auto pushes = [&] {
        int n = 0;
        for (const FakeRequest& r : s.idp.requests())
            n += r.target == "/frame/prompt";
        return n;
    };

    const CommandResult wrong = runPython(s.fakeDir, "wrong.py", readsScript("alice", "wrong", 0), s.home);
    EXPECT_NE(std::string::npos, wrong.output.find("CONNECT ERROR 28000")) << wrong.output;
    EXPECT_NE(std::string::npos,
              wrong.output.find("identity provider did not accept the user name or password at idp.localhost:"))
        << wrong.output;
    EXPECT_EQ(std::string::npos, wrong.output.find("Duo")) << wrong.output;
    EXPECT_EQ(1, passwordPosts(s.idp, "/idp/SSO"));
    EXPECT_EQ(0, pushes());

    // A push the user denied is not sent again by the client's second attempt.
    s.idp.clearRequests();
    const CommandResult deny = runPython(s.fakeDir, "deny.py", readsScript("dan", kPassword, 0), s.home);
    EXPECT_NE(std::string::npos, deny.output.find("Message from Duo: User mistake")) << deny.output;
    EXPECT_EQ(1, pushes());

    s.idp.clearRequests();
    const CommandResult ok = runPython(s.fakeDir, "ok.py", readsScript("alice", kPassword, 1), s.home);
    EXPECT_NE(std::string::npos, ok.output.find("READ 2 rows")) << ok.output;
    EXPECT_NE(std::string::npos, ok.output.find("CLOSED")) << ok.output;
    EXPECT_EQ(1, passwordPosts(s.idp, "/idp/SSO"));
    EXPECT_EQ(1, pushes()) << "no push just to close";
    int credentialCalls = 0;
    for (const std::string& line : bi->logLines())
        credentialCalls += line.find("/secapi/stoapi.cgi") != std::string::npos;
    EXPECT_EQ(1, credentialCalls);
    EXPECT_EQ(1, operationCount(*bi, "logon"));
    EXPECT_EQ(1, operationCount(*bi, "logoff"));
    EXPECT_TRUE(everyLogonNames(*bi, "bi_alice"));
}

// WebAuth with the site's custom BI credentials: the site (https) in front of
// a BI server (plain http) that serves the credential service. The site runs
// on the BI server's host: the WebAuth cookie it sets for its host goes to
// the BI server only because the host is the same.
std::string webAuthIdpScenario()
{
    return R"JSON({"routes": [
 {"host": "127.0.0.1", "path": "/login", "method": "GET", "status": 200,
  "body": "<html><body>\n<form name=\"login\" action=\"/login\" method=\"post\" >\n<input type=\"text\" name=\"username\">\n<input type=\"hidden\" name=\"_eventId_proceed\" value=\"go\">\n</form></body></html>"},
 {"host": "127.0.0.1", "path": "/login", "method": "POST", "when_form": {"username": "carol", "password": "s3cr&t=+%pw", "_eventId_proceed": "go"},
  "status": 200, "headers": [["Set-Cookie", "webauth_at=watE2E; Path=/"]], "body": "signed in"},
 {"host": "127.0.0.1", "path": "/sso/pages/login.jsp", "method": "GET", "status": 200,
  "body": "<html><body>\n<FORM method='post' name='login' action='login.do'>\n<input type='text' name='username'>\n<input type='password' name='password'>\n<button type='submit' name='_eventId_proceed'>Login</button>\n</FORM></body></html>"},
 {"host": "127.0.0.1", "path": "/sso/pages/login.do", "method": "POST", "when_form": {"username": "quinn", "password": "s3cr&t=+%pw", "_eventId_proceed": ""},
  "status": 200, "headers": [["Set-Cookie", "webauth_at=watE2E; Path=/"]], "body": "signed in"},
 {"host": "127.0.0.1", "path": "/login", "method": "POST", "when_form": {"username": "hop"},
  "status": 302, "headers": [["Location", "http://127.0.0.1:{http_port}/welcome?ticket=t1"]]},
 {"host": "127.0.0.1", "path": "/login", "method": "POST", "status": 200,
  "body": "<html><body>\n<p>Wrong password</p>\n<form name=\"login\" action=\"/login\" method=\"post\" >\n<input type=\"text\" name=\"username\">\n<input type=\"hidden\" name=\"_eventId_proceed\" value=\"go\">\n</form></body></html>"}
]})JSON";
}

std::string webAuthBiScenario(int idpPort, const std::string& faults, const std::string& loginPath = "/login")
{
    return biScenarioWith(R"("users":[{"name":"biCarol","password":"bi&Pw=1"}],"faults":[)" + faults + R"(],
 "sso":{"loginUrl":"https://127.0.0.1:)" +
                          std::to_string(idpPort) + R"(/login","token":"never","requiredCookie":"webauth_at=watE2E",
  "pages":[
   {"method":"GET","path":"/","status":302,"headers":[["Location","https://127.0.0.1:)" +
                          std::to_string(idpPort) + loginPath + R"(?service=bi"]]},
   {"method":"POST","path":"/secapi/stoapi.cgi","cookie":"webauth_at=watE2E","contentType":"application/json",
    "body":"{\"status\":\"success\",\"uid\":\"biCarol\",\"uip\":\"bi&Pw=1\",\"uwk\":\"wk9\"}"},
   {"method":"POST","path":"/analytics/saw.dll","query":"Go","cookie":"webauth_at=watE2E","headers":[["Set-Cookie","ORA_BIPS_NQID=waNqid; Path=/analytics"]],"body":"ok"}]})");
}

TEST(SsoAttempts, WebAuthWithCustomCredentials)
{
    FakeWebSite idp(webAuthIdpScenario(), true);
    ASSERT_TRUE(idp.start());
    struct Case {
        const char* name;
        const char* user;
        int idpPort; // 0: the site's
        const char* fault;
        int posts;
        int credentialCalls;
        int logons;
        std::string output;
        const char* loginPath = "/login"; // of the identity provider's login page
        const char* postPath = "/login";  // where its form is posted
    } cases[] = {
        {"expired at close", "carol", 0, "logoff", 1, 1, 1, "READ 2 rows"},
        // Single-quoted attributes, a submit button without a value, an action
        // relative to the page.
        {"page as browsers read it", "quinn", 0, "", 1, 1, 1, "READ 2 rows", "/sso/pages/login.jsp",
         "/sso/pages/login.do"},
        {"wrong password", "dan", 0, "", 1, 0, 0, "did not accept the user name or password at 127.0.0.1:"},
        {"hand-over to http", "hop", 0, "", 1, 0, 0,
         "the redirect from https://127.0.0.1:" + std::to_string(idp.httpsPort()) +
             "/login to plain http (http://127.0.0.1:" + std::to_string(idp.httpPort()) + "/welcome) was refused"},
        {"site down", "carol", -1, "", 0, 0, 0, " could not be reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        idp.clearRequests();
        const int biPort = unusedLocalPort();
        const int idpPort = c.idpPort == 0 ? idp.httpsPort() : unusedLocalPort();
        TempDir fakeDir;
        DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) + "\nUseSSO=Yes\nSSOProvider=WebAuth\n",
                        "IgnoreInvalidCert=1\n");
        SSOTable ssoSegment(kSSOSegmentName, true);
        const auto bi =
            startBi(fakeDir, webAuthBiScenario(idpPort, *c.fault ? signOnExpiredOn(c.fault) : "", c.loginPath), biPort);
        const CommandResult run = runPython(fakeDir, "run.py", readsScript(c.user, kPassword, 1), home);
        EXPECT_NE(std::string::npos, run.output.find(c.output)) << run.output;
        if (c.idpPort < 0) {
            EXPECT_NE(std::string::npos, run.output.find("127.0.0.1:" + std::to_string(idpPort))) << run.output;
        }
        EXPECT_EQ(c.posts, passwordPosts(idp, c.postPath)) << run.output;
        int credentialCalls = 0;
        for (const std::string& line : bi->logLines())
            credentialCalls += line.find("/secapi/stoapi.cgi") != std::string::npos;
        EXPECT_EQ(c.credentialCalls, credentialCalls);
        EXPECT_EQ(c.logons, operationCount(*bi, "logon"));
        if (c.logons) {
            EXPECT_EQ(1, operationCount(*bi, "logoff"));
            EXPECT_TRUE(everyLogonNames(*bi, "biCarol"));
        }
    }
}

} // namespace
