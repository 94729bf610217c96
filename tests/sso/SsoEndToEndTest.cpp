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
#include <initializer_list>
#include <memory>
#include <sstream>

namespace
{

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
  "headers": [["Set-Cookie", "OAM_ID=idpSess77; Path=/"], ["Set-Cookie", "BIGipServeridentity=idpLb77"], ["Location", ")" +
           back + R"("]]},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 200, "body": "denied"}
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
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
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
    EXPECT_EQ(-1, ssoSegment.get(L"http://127.0.0.1:" + std::to_wstring(biPort), L"alice",
                                 std::wstring(kPassword.begin(), kPassword.end()), left));

    // Every SOAP request carried the access manager's cookie for the BI
    // server, and no cookie the identity provider set for its own host (its
    // session, its load balancer's).
    int soap = 0;
    for (const std::string& line : bi.logLines()) {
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
    writeFile(dir.path() / "odbc.ini",
              "[qv]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                  "\nUseSSO=Yes\nSSOProvider=OAM (Oracle Access Manager)\n");
    const std::map<std::string, std::string> env = {
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};

    const CommandResult r = runCommand("isql -v -b qv alice wrong", env, kQuery + "\n");
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("28000")) << r.output;
    for (const std::string& line : bi.logLines())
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
           R"(/analytics\"/>\n<input type=\"hidden\" name=\"SAMLResponse\" value=\"U0FNTGUyZQ+/==\"/>\n</form></body></html>"},)" +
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
// service and its BI login.
std::string samlBiScenario(int idpPort)
{
    return biScenarioWith(R"("users":[{"name":"alice","password":"biPw&1"}],
 "sso":{"loginUrl":"https://idp.localhost:)" +
                          std::to_string(idpPort) +
                          R"(/idp/SSO","token":"never","requiredCookie":"_shibsession_e2e=shibE2E",
  "pages":[
   {"method":"GET","path":"/","status":302,"headers":[["Location","https://idp.localhost:)" +
                          std::to_string(idpPort) + R"(/idp/SSO?execution=e1s1"]]},
   {"method":"POST","path":"/Shibboleth.sso/SAML2/POST","status":200,"headers":[["Set-Cookie","_shibsession_e2e=shibE2E; Path=/"]],"body":"ok"},
   {"method":"POST","path":"/secapi/stoapi.cgi","cookie":"_shibsession_e2e=shibE2E","contentType":"application/json",
    "body":"{\"status\":\"success\",\"uid\":\"alice\",\"uip\":\"biPw&1\",\"uwk\":\"wkE2E\"}"},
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
        writeFile(data / "Quorvane.config", "LogLevel=8191\nEnableQueryLogging=1\n" + config);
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

TEST(SsoEndToEnd, WebAuthWithSamlAndDuoThenTheCustomBICredentials)
{
    const int biPort = unusedLocalPort();
    FakeWebSite idp(samlIdpScenario(biPort), true);
    ASSERT_TRUE(idp.start());
    TempDir fakeDir;
    DriverHome home("SERVER=127.0.0.1\nPORT=" + std::to_string(biPort) +
                        "\nUseSSO=Yes\nSSOProvider=WebAuth(with SAML)\n",
                    "IgnoreInvalidCert=1\n"); // the driver has no way to the run's test CA
    SSOTable ssoSegment(kSSOSegmentName, true);
    const auto bi = startBi(fakeDir, samlBiScenario(idp.httpsPort()), biPort);

    writeFile(fakeDir.path() / "ok.py", pyodbcScript("alice", kPassword));
    const CommandResult run = runCommand("/usr/bin/python3 " + (fakeDir.path() / "ok.py").string(), home.env);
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
    writeFile(fakeDir.path() / "deny.py", pyodbcScript("dan", kPassword));
    const CommandResult deny = runCommand("/usr/bin/python3 " + (fakeDir.path() / "deny.py").string(), home.env);
    EXPECT_NE(std::string::npos, deny.output.find("ERROR 28000")) << deny.output;
    EXPECT_NE(std::string::npos, deny.output.find("Message from Duo: User mistake")) << deny.output;

    ASSERT_TRUE(std::filesystem::exists(home.data / "logs" / "quorvane.log"));
    EXPECT_TRUE(filesHolding(home.data, kPassword).empty());
    home.expectNotInLogs(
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

    writeFile(fakeDir.path() / "ok.py", pyodbcScript("alice", kPassword));
    const CommandResult run = runCommand("/usr/bin/python3 " + (fakeDir.path() / "ok.py").string(), home.env);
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
    writeFile(fakeDir.path() / "inv.py", pyodbcScript("inv", kPassword));
    const CommandResult inv = runCommand("/usr/bin/python3 " + (fakeDir.path() / "inv.py").string(), home.env);
    EXPECT_NE(std::string::npos, inv.output.find("ERROR 28000")) << inv.output;
    int signIns = 0;
    for (const FakeRequest& r : cloud.requests())
        signIns += r.target == "/common/login";
    // Six runs per logon (the Driver Manager may try the connect more than once).
    EXPECT_TRUE(signIns > 0 && signIns % 6 == 0) << signIns;

    EXPECT_TRUE(filesHolding(home.data, kPassword).empty());
    home.expectNotInLogs({"cloudNq", "cgE2E", "idTokE2E", "Q2xvdWRTQU1M"});
}

} // namespace
