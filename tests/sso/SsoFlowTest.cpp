// Every provider's login against its fake identity-provider site: real HTTP
// and HTTPS servers on 127.0.0.1 under *.localhost names. Per provider: the
// exact cookie text on success, the result of a wrong password (and no cookie
// entry), a page without its form or field, and the cookie cache.
#include "core/SSOTable.h"
#include "core/TextHelpers.h"
#include "core/WaitControl.h"
#include "sso/KSssoProviders.h"
#include "tests/fakes/website/FakeWebSite.h"
#include "tests/sso/SsoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A cookie lookup as these cases check it: 0 found, -1 not found, -2 the
// table could not be used.
[[maybe_unused]] static int lookupCode(const Result<bool>& found)
{
    // The error state is tested first, so value() is read only from a result that holds one. A
    // caller can then tell a plain miss (-1) from a table that failed (-2), which a bare bool
    // could not show.
    return !found ? -2 : found.value() ? 0 : -1;
}

namespace
{

// A password that breaks any form body that is not percent-encoded.
const char* const kPassword = "p&w=%2B+ \u00fc;";
// The same characters as kPassword, in the form the providers take. The two must change together,
// along with every when_form entry of the routes and the percent-encoded bodies the tests compare:
// run() logs in with the wide text, the log checks search for the narrow one.
const std::wstring kPasswordW = L"p&w=%2B+ \u00fc;";

const char* kScenario = R"JSON({"routes": [
 {"host": "ebs3.localhost", "path": "/", "status": 200,
  "body": "<html><head><title>E-Business Suite Home Page Redirect</title></head><body><a href=\"http://ebs3.localhost:{http_port}/OA_HTML/AppsLogin\">Home</a></body></html>"},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "POST",
  "when_form": {"usernameField": "carl", "passwordField": "p&w=%2B+ \u00fc;", "_FORM_SUBMIT_BUTTON": "GoButton", "token": "a b&c"},
  "status": 302, "headers": [["Set-Cookie", "SSI00=ssiCarl"], ["Location", "/OA_HTML/OA.jsp?home=2"]]},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "GET", "when_query": "home=2", "status": 200,
  "body": "<html><head><title>Oracle Applications Home Page</title></head><body><a class=\"r\" id=\"n1\" title=\"SSI BI Roles\" href=\"http://bi.localhost:{http_port}/analytics/saw.dll?SSI\">SSI BI</a></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": "tom", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Location", "/smartorg/home.jsf?v=link"]]},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": "tina", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Location", "/smartorg/home.jsf?v=form"]]},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": "tess", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Location", "/smartorg/home.jsf?v=second"]]},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": "tara", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Location", "/smartorg/home.jsf?v=nosession"]]},
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "when_query": "v=nosession", "status": 200,
  "body": "<html><body><form id=\"f\"><a class=\"c\" id=\"bi\" title=\"Access Oracle Business Intelligence\" href=\"/smartorg/bi/launch?v=nosession\">BI</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/bi/launch", "when_query": "v=nosession", "status": 200,
  "body": "<html><body><form action=\"{scheme}://bi.localhost:{port}/analytics/saml/acs3\" method=\"post\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"resp3\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saml/acs3", "method": "POST", "status": 200,
  "body": "<html><body><form action=\"{scheme}://bi.localhost:{port}/analytics/saml/nosession\" method=\"post\"><input type=\"hidden\" name=\"tok\" value=\"t3\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saml/nosession", "method": "POST", "status": 200,
  "body": "<html><body>No session<a href=\"/analytics/saml/acs3?bi_req=taleoReqFail66\">again</a></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "when_query": "v=link", "status": 200,
  "body": "<html><body><form id=\"f\"><a class=\"c\" id=\"bi\" title=\"Access Oracle Business Intelligence\" href=\"http://taleo.localhost:{http_port}/smartorg/bi/launch\">BI</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "when_query": "v=form", "status": 200,
  "body": "<html><body><form id=\"f\"><a class=\"c\" id=\"bi\" title=\"Access Oracle Business Intelligence\" href=\"/smartorg/bi/launch?v=form\">BI</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "when_query": "v=second", "status": 200,
  "body": "<html><body><form id=\"f\"><a class=\"c\" id=\"bi\" title=\"Access Oracle Business Intelligence\" href=\"/smartorg/bi/launch?v=second\">BI</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/bi/launch", "when_query": "v=form", "status": 200,
  "body": "<html><body><form action=\"http://bi.localhost:{http_port}/analytics/saml/acs\" method=\"post\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"resp1\"></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/bi/launch", "when_query": "v=second", "status": 200,
  "body": "<html><body><form action=\"{scheme}://bi.localhost:{port}/analytics/saml/acs2\" method=\"post\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"resp2\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saml/acs2", "method": "POST", "status": 200,
  "body": "<html><body><form action=\"http://bi.localhost:{http_port}/analytics/saw.dll?bieehome\" method=\"post\"><input type=\"hidden\" name=\"tok\" value=\"t2\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/oam/server/logout.html", "status": 200,
  "headers": [["Set-Cookie", "ORA_BIPS_LBINFO=lbOld; Path=/"]]},
 {"host": "bi.localhost", "path": "/analytics/", "when_query": "token=ok", "status": 200,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=nqid777; Path=/analytics"], ["Set-Cookie", "ORA_BIPS_LBINFO=lbNew"]],
  "body": "<html><head><title>BI</title></head><body>home</body></html>"},
 {"host": "bi.localhost", "path": "/analytics/", "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_LBINFO=lbBI"],
              ["Location", "{scheme}://idp.localhost:{port}/oam/server/obrareq.cgi?encquery=x"]]},
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form name=\"plain\" action=\"/oam/elsewhere\"></form><div><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\" method=\"post\"><input type=\"hidden\" name=\"request_id\" value=\"req-1&amp;2\"><input type=\"text\" id=\"username\" name=\"username\" value=\"prefilled\"><input type=\"password\" id=\"password\" name=\"password\"><input type=\"submit\" value=\"Login\"><input name=\"untyped\" value=\"u\"></form></div></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST",
  "when_form": {"username": "alice", "password": "p&w=%2B+ \u00fc;", "request_id": "req-1&2"}, "status": 302,
  "headers": [["Set-Cookie", "OAM_ID=idpSession1; Path=/; HttpOnly"], ["Set-Cookie", "BIGipServeridentity=bigip9"],
              ["Location", "{scheme}://bi.localhost:{port}/obrar.cgi?encreply=r1"]]},
 {"host": "bi.localhost", "path": "/obrar.cgi", "when_query": "encreply=r1", "status": 302,
  "headers": [["Set-Cookie", "OAMAuthnCookie_obiee=oamTok123; Path=/; HttpOnly"],
              ["Location", "/analytics/?token=ok"]]},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body>Wrong user name or password<input type=\"hidden\" name=\"OAM_REQ\" value=\"oamReqFail77\"></body></html>"},
 {"host": "oam307.localhost", "path": "/analytics/", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\"/oam/server/auth_cred_submit\" method=\"post\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "oam307.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "when_form": {"username": "alice"}, "status": 307,
  "headers": [["Location", "{scheme}://evil.localhost:{port}/oam/server/auth_cred_submit?t=tok307"]]},
 {"host": "oam307.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 308,
  "headers": [["Location", "/oam/elsewhere"]]},
 {"host": "noform.localhost", "path": "/analytics/", "status": 200,
  "body": "<html><head><title>x</title></head><body><form id=\"f\" action=\"/login\"><input type=\"text\" id=\"username\" name=\"u\"></form></body></html>"},
 {"host": "nofield.localhost", "path": "/analytics/", "status": 200,
  "body": "<html><head><title>x</title></head><body><form id=\"f\" action=\"/oam/login\"><input type=\"text\" id=\"username\" name=\"u\"></form></body></html>"},

 {"host": "ebs.localhost", "path": "/", "status": 200,
  "body": "<html><head><title>E-Business Suite Home Page Redirect</title></head><body><a href=\"{scheme}://ebs.localhost:{port}/OA_HTML/AppsLogin\">Home</a></body></html>"},
 {"host": "ebs.localhost", "path": "/OA_HTML/AppsLogin", "status": 302,
  "headers": [["Set-Cookie", "JSESSIONID=ebsJs1"], ["Location", "/OA_HTML/AppsLocalLogin.jsp"]]},
 {"host": "ebs.localhost", "path": "/OA_HTML/AppsLocalLogin.jsp", "status": 200,
  "body": "<html><head><title>Login</title></head><body><form id=\"DefaultFormName\" name=\"DefaultFormName\" method=\"POST\" action=\"/OA_HTML/OA.jsp?page=login\"><input type=\"text\" id=\"usernameField\" name=\"usernameField\"><input type=\"password\" id=\"passwordField\" name=\"passwordField\"><input type=\"hidden\" name=\"_FORM_SUBMIT_BUTTON\"><input type=\"hidden\" name=\"token\" value=\"a b&amp;c\"><input type=\"checkbox\" name=\"remember\" value=\"yes\"><input type=\"checkbox\" name=\"keep\" value=\"1\" checked><input name=\"notype\" value=\"x\"><button title=\"Login\" onclick=\"submitForm('DefaultFormName',1,{'_FORM_SUBMIT_BUTTON':'GoButton'});return false\">Log In</button></form></body></html>"},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "POST",
  "when_form": {"usernameField": "alice", "passwordField": "p&w=%2B+ \u00fc;", "_FORM_SUBMIT_BUTTON": "GoButton", "token": "a b&c"},
  "status": 302, "headers": [["Set-Cookie", "SSI00=ssiTok"], ["Location", "/OA_HTML/OA.jsp?home=1"]]},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "POST",
  "when_form": {"usernameField": "bob", "passwordField": "p&w=%2B+ \u00fc;", "_FORM_SUBMIT_BUTTON": "GoButton", "token": "a b&c"},
  "status": 302, "headers": [["Set-Cookie", "SSI00=ssiBob"], ["Location", "{scheme}://bi.localhost:{port}/analytics/direct"]]},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "POST", "status": 200,
  "body": "<html><head><title>Login</title></head><body>Error: invalid login<a href=\"/OA_HTML/x?request_id=reqFail88\">again</a></body></html>"},
 {"host": "ebs.localhost", "path": "/OA_HTML/OA.jsp", "method": "GET", "status": 200,
  "body": "<html><head><title>Oracle Applications Home Page</title></head><body><a class=\"r\" id=\"n1\" title=\"SSI BI Roles\" href=\"{scheme}://bi.localhost:{port}/analytics/saw.dll?SSI\">SSI BI</a></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saw.dll", "method": "GET", "when_cookie": "SSI00=ssiTok", "when_query": "SSI", "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=ebsNqid; Path=/analytics"], ["Set-Cookie", "_WL_AUTHCOOKIE_JSESSIONID=wl1"],
              ["Location", "/analytics/home"]]},
 {"host": "bi.localhost", "path": "/analytics/home", "status": 200, "headers": [["Set-Cookie", "JSESSIONID=biJs2"]], "body": "home"},
 {"host": "bi.localhost", "path": "/analytics/direct", "status": 200, "headers": [["Set-Cookie", "ORA_BIPS_NQID=directNqid"]], "body": "home"},
 {"host": "ebs2.localhost", "path": "/", "status": 200,
  "body": "<html><head><title>Something else</title></head><body><a href=\"{scheme}://ebs2.localhost:{port}/x\">x</a></body></html>"},

 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "GET", "status": 200,
  "body": "<html><head><title>Taleo</title></head><body><form id=\"dialogTemplate-dialogForm\" action=\"/smartorg/iam/accessmanagement/login.jsf?act=1\" method=\"post\"><input type=\"text\" id=\"dialogTemplate-dialogForm-content-login-name1\" name=\"user\"><input type=\"password\" id=\"dialogTemplate-dialogForm-content-login-password\" name=\"pw\"><input type=\"hidden\" id=\"jsfCmdId\" name=\"jsfCmdId\"><input type=\"hidden\" name=\"noId\" value=\"zz\"><input type=\"checkbox\" id=\"rm\" name=\"remember\" value=\"yes\"><input type=\"radio\" id=\"lk\" name=\"lang\" value=\"en\" checked><input type=\"hidden\" id=\"vs\" name=\"viewState\"><a title=\"Log in to the system\" onclick=\"cmdSubmit('dialogForm','login.cmd');return false\">Log in</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": "alice", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Set-Cookie", "JSESSIONID=taleoJs"], ["Location", "/smartorg/home.jsf"]]},
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST", "status": 200,
  "body": "<html><head><title>Taleo</title></head><body>Invalid credentials</body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "status": 200,
  "body": "<html><head><title>Home</title></head><body><form id=\"f\"><a class=\"c\" id=\"bi\" title=\"Access Oracle Business Intelligence\" href=\"/smartorg/bi/launch\">BI</a></form></body></html>"},
 {"host": "taleo.localhost", "path": "/smartorg/bi/launch", "status": 200,
  "body": "<html><head><title>Redirect</title></head><body><form action=\"{scheme}://bi.localhost:{port}/analytics/saml/acs\" method=\"post\"><input type=\"hidden\" name=\"SAMLResponse\" value=\"resp1\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saml/acs", "method": "POST", "when_form": {"SAMLResponse": "resp1"}, "status": 200,
  "headers": [["Set-Cookie", "ORA_BIPS_LBINFO=lbT"]],
  "body": "<html><head><title>Go</title></head><body><form action=\"{scheme}://bi.localhost:{port}/analytics/saw.dll?bieehome\" method=\"post\"><input type=\"hidden\" name=\"tok\" value=\"t2\"></form></body></html>"},
 {"host": "bi.localhost", "path": "/analytics/saw.dll", "method": "POST", "when_form": {"tok": "t2"}, "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=taleoNqid"], ["Location", "/analytics/saw.dll?Dashboard"]]},
 {"host": "bi.localhost", "path": "/analytics/saw.dll", "method": "GET", "when_query": "Dashboard", "status": 200,
  "headers": [["Set-Cookie", "arg_sessionid=argS"]], "body": "dashboard"},
 {"host": "taleo2.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "status": 200,
  "body": "<html><head><title>Taleo</title></head><body><form id=\"f\" action=\"/x\"><input type=\"text\" id=\"dialogTemplate-dialogForm-content-login-name1\" name=\"user\"><input type=\"password\" id=\"pw\" name=\"pw\"></form></body></html>"},

 {"host": "mbi.localhost", "path": "/analytics", "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_LBINFO=lbM"], ["Set-Cookie", "BISECRET=bi-only; Path=/"],
              ["Location", "{scheme}://portal.localhost:{port}/oam/login?x=1"]]},
 {"host": "portal.localhost", "path": "/oam/login", "status": 302,
  "headers": [["Set-Cookie", "OAMRequestContext=ctx1; Path=/"], ["Set-Cookie", "OAMPathOnly=p1"],
              ["Location", "/portal/home"]]},
 {"host": "portal.localhost", "path": "/portal/home", "method": "GET", "status": 200,
  "body": "<html><head><title>Acceso al Portal de Servicios Universidad de Morvela</title></head><body><div><form action=\"{scheme}://portal.localhost:{port}/portal/home\" method=\"post\"><input type=\"text\" id=\"c2\" name=\"u\"><input type=\"password\" id=\"c3\" name=\"p\"><input type=\"hidden\" name=\"h\" value=\"1\"><input name=\"nt\" value=\"skip\"><input type=\"checkbox\" name=\"remember\" value=\"yes\"><input type=\"radio\" name=\"lang\" value=\"es\" checked></form></div></body></html>"},
 {"host": "portal.localhost", "path": "/portal/home", "method": "POST", "when_cookie": "OAMRequestContext=ctx1",
  "when_form": {"u": "alice", "p": "p&w=%2B+ \u00fc;", "h": "1"}, "status": 302,
  "headers": [["Set-Cookie", "OAMAuthnCookie_portal.localhost:443=oamM; Path=/"], ["Set-Cookie", "OAMAuthnHintCookie=hint"],
              ["Location", "{scheme}://mbi.localhost:{port}/analytics/ok"]]},
 {"host": "portal.localhost", "path": "/portal/home", "method": "POST", "status": 200,
  "body": "<html><head><title>Acceso al Portal de Servicios Universidad de Morvela</title></head><body>Error<input type=\"hidden\" name=\"portal_req\" value=\"morReqFail55\"></body></html>"},
 {"host": "mbi.localhost", "path": "/analytics/ok", "status": 200, "headers": [["Set-Cookie", "ORA_BIPS_NQID=morNqid"]], "body": "ok"},
 {"host": "mbi2.localhost", "path": "/analytics", "status": 200,
  "body": "<html><head><title>Acceso al Portal de Servicios Universidad de Morvela</title></head><body><form action=\"http://portal.localhost/x\"><input type=\"text\" id=\"c2\" name=\"u\"></form></body></html>"},
 {"host": "bi3.localhost", "path": "/analytics/", "when_query": "token=ok", "status": 200,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=nqid3; Path=/analytics"]], "body": "<html><head><title>BI</title></head><body>home</body></html>"},
 {"host": "bi3.localhost", "path": "/analytics/", "status": 302,
  "headers": [["Location", "//idp3.localhost:{port}/oam/dir/obrareq.cgi?back=https://a.example/x"]]},
 {"host": "idp3.localhost", "path": "/oam/dir/obrareq.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\"../dir2/oam_submit\" method=\"post\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp3.localhost", "path": "/oam/dir2/oam_submit", "method": "POST", "when_form": {"username": "alice"}, "status": 302,
  "headers": [["Location", "//bi3.localhost:{port}/sso/obrar.cgi?encreply=r3&back=https://a.example/x"]]},
 {"host": "bi3.localhost", "path": "/sso/obrar.cgi", "when_query": "encreply=r3", "status": 302,
  "headers": [["Set-Cookie", "OAMAuthnCookie_obiee=oamTok3; Path=/; HttpOnly"], ["Location", "../analytics/?token=ok"]]}
]})JSON";

// Login forms whose action names another server than the page's own, one
// host per flow and kind of action: x1 names evil.localhost plainly, x2 puts
// the page's own host before an "@" in front of it, x3 names it
// protocol-relative ("//evil.localhost:port/..."). evil.localhost answers
// every post the way the real server would, so a flow that sent it the
// credentials would sign on.
std::string foreignActionRoutes()
{
    // Builds the form action for one host and kind. With host oamx2.localhost and variant 2 the
    // authority reads oamx2.localhost:{port}@evil.localhost:{port}, and the placeholders stay in
    // the text for the site to fill in.
    auto action = [](const std::string& host, int variant, const std::string& path) {
        if (variant == 1)
            return "{scheme}://evil.localhost:{port}" + path;
        // Everything before the "@" is user info in a URL, so the server named here is
        // evil.localhost although the text starts with the page's own host and port. A comparison
        // of text prefixes would take it for the same server.
        if (variant == 2)
            return "{scheme}://" + host + ":{port}@evil.localhost:{port}" + path;
        // Without a scheme the action takes the page's, so one route text serves both the http and
        // the https run.
        return "//evil.localhost:{port}" + path;
    };
    // Each route added here starts with a comma, because scenario() puts the text behind the last
    // entry of kScenario's array.
    std::string routes;
    // The numbers 1 to 3 become part of the host names, and
    // CredentialsGoOnlyToTheServerThatServedTheForm builds the same names from its prefixes. A new
    // variant needs its number here, its branch in action() and its label in that test.
    for (int v = 1; v <= 3; ++v) {
        const std::string n = std::to_string(v);
        const std::string oam = "oamx" + n + ".localhost", ebs = "ebsx" + n + ".localhost",
                          taleo = "taleox" + n + ".localhost", mor = "mbix" + n + ".localhost";
        // EBS needs two pages where the other flows need one: its login starts at a home page
        // whose link leads to the login form. That link stays on the page's own host, so the
        // form's action is the first thing in the flow that names another server. The backslashes
        // before the quotes are JSON escapes, kept as they are by the raw literals.
        routes +=
            R"(,
 {"host": ")" +
            oam + R"(", "path": "/analytics/", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form id=\"loginData\" action=\")" +
            action(oam, v, "/oam/server/auth_cred_submit") +
            R"(\" method=\"post\"><input type=\"hidden\" name=\"request_id\" value=\"req-1&amp;2\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": ")" +
            ebs + R"(", "path": "/", "status": 200,
  "body": "<html><head><title>E-Business Suite Home Page Redirect</title></head><body><a href=\"{scheme}://)" +
            ebs + R"(:{port}/OA_HTML/AppsLocalLogin.jsp\">Home</a></body></html>"},
 {"host": ")" +
            ebs + R"(", "path": "/OA_HTML/AppsLocalLogin.jsp", "status": 200,
  "body": "<html><head><title>Login</title></head><body><form id=\"DefaultFormName\" method=\"POST\" action=\")" +
            action(ebs, v, "/OA_HTML/OA.jsp?page=login") +
            R"(\"><input type=\"text\" id=\"usernameField\" name=\"usernameField\"><input type=\"password\" id=\"passwordField\" name=\"passwordField\"></form></body></html>"},
 {"host": ")" +
            taleo + R"(", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "GET", "status": 200,
  "body": "<html><head><title>Taleo</title></head><body><form id=\"dialogTemplate-dialogForm\" action=\")" +
            action(taleo, v, "/smartorg/iam/accessmanagement/login.jsf?act=1") +
            R"(\" method=\"post\"><input type=\"text\" id=\"dialogTemplate-dialogForm-content-login-name1\" name=\"user\"><input type=\"password\" id=\"dialogTemplate-dialogForm-content-login-password\" name=\"pw\"></form></body></html>"},
 {"host": ")" +
            mor + R"(", "path": "/analytics", "status": 200,
  "body": "<html><head><title>Acceso al Portal de Servicios Universidad de Morvela</title></head><body><div><form action=\")" +
            action(mor, v, "/portal/home") +
            R"(\" method=\"post\"><input type=\"text\" id=\"c2\" name=\"u\"><input type=\"password\" id=\"c3\" name=\"p\"></form></div></body></html>"})";
    }
    // Besides the answers of evil.localhost, the tail holds the bi2.localhost flow used by
    // ProtocolRelativeActionOfThePagesOwnServer. Its login page mixes checked and unchecked
    // choices, a type in capitals and a hidden field without a value. The route for its post asks
    // only for the text fields; the test itself compares the whole body.
    return routes + R"(,
 {"host": "evil.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "status": 302,
  "headers": [["Location", "{scheme}://bi.localhost:{port}/obrar.cgi?encreply=r1"]]},
 {"host": "evil.localhost", "path": "/OA_HTML/OA.jsp", "method": "POST", "status": 302,
  "headers": [["Set-Cookie", "SSI00=ssiEvil"], ["Location", "{scheme}://bi.localhost:{port}/analytics/direct"]]},
 {"host": "evil.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST", "status": 302,
  "headers": [["Location", "{scheme}://taleo.localhost:{port}/smartorg/home.jsf?v=link"]]},
 {"host": "evil.localhost", "path": "/portal/home", "method": "POST", "status": 302,
  "headers": [["Location", "{scheme}://mbi.localhost:{port}/analytics/ok"]]},
 {"host": "bi2.localhost", "path": "/analytics/", "status": 302,
  "headers": [["Location", "{scheme}://idp.localhost:{port}/oam/server/obrareq2.cgi"]]},
 {"host": "idp.localhost", "path": "/oam/server/obrareq2.cgi", "status": 200,
  "body": "<html><head><title>Sign in</title></head><body><form name=\"login\" method=\"post\" action=\"//idp.localhost:{port}/oam/server/auth_cred_submit2\" id=\"loginData\"><input type=\"hidden\" name=\"request_id\" value=\"req-2\"><input type=\"hidden\" name=\"empty_hidden\"><input type=\"checkbox\" name=\"remember\"><input type=\"checkbox\" name=\"trust\" value=\"yes\"><input type=\"CHECKBOX\" name=\"keep\" value=\"1\" checked><input type=\"radio\" name=\"lang\" value=\"fr\"><input type=\"radio\" name=\"lang\" value=\"en\" checked=\"checked\"><input type=\"text\" id=\"username\" name=\"username\"><input type=\"password\" id=\"password\" name=\"password\"></form></body></html>"},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit2", "method": "POST",
  "when_form": {"username": "alice", "password": "p&w=%2B+ \u00fc;", "request_id": "req-2", "empty_hidden": ""}, "status": 302,
  "headers": [["Location", "{scheme}://bi.localhost:{port}/obrar.cgi?encreply=r1"]]})";
}

// Taleo's hand-over forms with actions relative to the page that holds them,
// posted where a browser posts them. Per case n: the user trel<n> signs on
// (on taleo.localhost, or with `signIn` on a sign-in page of its own whose
// form's action is empty), the BI link leads to tbi<n>.localhost's
// /sso/handover/start.jsf?v=1, whose form (SAMLResponse=resp<n>) has action
// `first`; the page that answers it has a form (tok=t<n>) with action
// `second`, or none at all. tbi<n> answers only posts to the targets
// expected, and sets the BI session cookie only for the second.
struct TaleoHandOver {
    const char* signIn;       // host of a sign-in page whose form's action is empty, or null
    const char* first;        // action of the first form
    const char* firstHost;    // host the first form is posted to (tbi<n> when null)
    const char* firstPosted;  // its target there
    const char* second;       // action of the second form; null: the page has no form
    const char* secondPosted; // target of the second post (on the first post's host)
};
// Case numbers are index plus one, and case 4 spells tbi4 in its action, so a new case belongs at
// the end. The first form's page is /sso/handover/start.jsf?v=1. In case 3 "../acs/./x" climbs to
// /sso/ and gives /sso/acs/x; from there "../saw dll?a b=1" gives /sso/saw%20dll?a%20b=1. In case
// 2 both "" and "#" mean the page's own address, query included. In case 5 the fragment is dropped
// and the first post is repeated. In case 6 the second action resolves next to /analytics/saml/acs
// on tbi6b.
const TaleoHandOver kTaleoHandOvers[] = {
    {nullptr, "login.jsf?act=1", nullptr, "/sso/handover/login.jsf?act=1", "/analytics/saw.dll?bieehome",
     "/analytics/saw.dll?bieehome"},
    {"taleo3.localhost", "", nullptr, "/sso/handover/start.jsf?v=1", "#", "/sso/handover/start.jsf?v=1"},
    {nullptr, "../acs/./x", nullptr, "/sso/acs/x", "../saw dll?a b=1", "/sso/saw%20dll?a%20b=1"},
    {nullptr, "//tbi4.localhost:{port}/analytics/saml/acs", nullptr, "/analytics/saml/acs", "?go=1",
     "/analytics/saml/acs?go=1"},
    {nullptr, "acs#top", nullptr, "/sso/handover/acs", nullptr, "/sso/handover/acs"},
    {nullptr, "{scheme}://tbi6b.localhost:{port}/analytics/saml/acs", "tbi6b.localhost", "/analytics/saml/acs",
     "saw.dll?bieehome", "/analytics/saml/saw.dll?bieehome"},
};

// Turns the table into routes, so the fake site and the test's expected posts come from the same
// strings. The text starts with a comma, which scenario() cuts off before putting it at the head
// of the array.
std::string taleoHandOverRoutes()
{
    // Routes match path and query separately, while the table holds them as one target.
    // "/sso/handover/login.jsf?act=1" splits into "/sso/handover/login.jsf" and "act=1".
    auto splitTarget = [](const std::string& target, std::string& path, std::string& query) {
        const size_t q = target.find('?');
        // Without a "?" q is npos, and substr(0, npos) is the whole target, so "/sso/acs/x" needs
        // no branch of its own for the path.
        path = target.substr(0, q);
        query = q == std::string::npos ? std::string() : target.substr(q + 1);
    };
    std::string routes;
    for (size_t i = 0; i < std::size(kTaleoHandOvers); ++i) {
        const TaleoHandOver& c = kTaleoHandOvers[i];
        // The first entry gives user trel1 and host tbi1.localhost. The test derives the same
        // names from the index, so both places have to count from one.
        const std::string n = std::to_string(i + 1), user = "trel" + n, bi = "tbi" + n + ".localhost";
        // Both posts are answered on this host, since the second action is resolved against the
        // page that answered the first. It differs from bi only in case 6, where the hand-over
        // page is on tbi6 and the posts go to tbi6b.
        const std::string posted = c.firstHost ? c.firstHost : bi;
        std::string path1, query1, path2, query2;
        splitTarget(c.firstPosted, path1, query1);
        splitTarget(c.secondPosted, path2, query2);
        // The user's name in the query gives each case a home page of its own on the shared
        // taleo.localhost, and with it a BI link to its own host.
        const std::string home = "/smartorg/home.jsf?v=" + user;
        // The form's action is empty, so it has to be posted back to the address of its page with
        // the query kept. The when_query of the post route holds the login to that: posted without
        // lang and redirectionURI, it would not match. The answer then leads to taleo.localhost,
        // where the home pages of all cases live.
        if (c.signIn) {
            routes +=
                R"(,
 {"host": ")" + std::string(c.signIn) +
                R"(", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "GET", "status": 200,
  "body": "<html><head><title>Taleo</title></head><body><form action='' id='dialogTemplate-dialogForm' method='post'><input type='text' id='dialogTemplate-dialogForm-content-login-name1' name='user'><input type='password' id='dialogTemplate-dialogForm-content-login-password' name='pw'></form></body></html>"},
 {"host": ")" + std::string(c.signIn) +
                R"(", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST", "when_query": "lang=en&redirectionURI=",
  "when_form": {"user": ")" +
                user +
                R"(", "pw": "p&w=%2B+ \u00fc;"}, "status": 302, "headers": [["Location", "{scheme}://taleo.localhost:{port})" +
                home + R"("]]})";
        } else {
            // These users sign in on taleo.localhost's ordinary page, so their post also carries
            // that page's command id and its empty viewState. The route must come ahead of the
            // general post route for the same path, which answers "Invalid credentials".
            routes += R"(,
 {"host": "taleo.localhost", "path": "/smartorg/iam/accessmanagement/login.jsf", "method": "POST",
  "when_form": {"user": ")" +
                      user +
                      R"(", "pw": "p&w=%2B+ \u00fc;", "jsfCmdId": "login.cmd", "viewState": ""},
  "status": 302, "headers": [["Location", ")" +
                      home + R"("]]})";
        }
        // With no second action the answer to the first post is a page without a form. The tok
        // value t<n> ties the second post to its own case.
        const std::string secondForm = c.second ? "<form method='post' action='" + std::string(c.second) +
                                                      R"('><input type='hidden' name='tok' value='t)" + n + "'></form>"
                                                : std::string();
        // The route for the second post stands before the one for the first, and it asks for the
        // handedOver cookie that the first answer sets. In case 5 both posts have the same target
        // and the same SAMLResponse, so only the cookie tells them apart; in the other order the
        // first route would answer both and the BI session cookie would never be set. Path=/ on
        // handedOver matters too: by default it would be kept to /sso/handover, and case 1's
        // second post goes to /analytics.
        routes += R"(,
 {"host": "taleo.localhost", "path": "/smartorg/home.jsf", "when_query": "v=)" +
                  user + R"(", "status": 200,
  "body": "<html><body><form id='f'><a class='c' id='bi' title='Access Oracle Business Intelligence' href='{scheme}://)" +
                  bi + R"(:{port}/sso/handover/start.jsf?v=1'>BI</a></form></body></html>"},
 {"host": ")" + bi +
                  R"(", "path": "/sso/handover/start.jsf", "method": "GET", "status": 200,
  "body": "<html><body><form action=')" +
                  c.first + R"(' method='post'><input type='hidden' name='SAMLResponse' value='resp)" + n +
                  R"('></form></body></html>"},
 {"host": ")" + posted +
                  R"(", "path": ")" + path2 + R"(", "method": "POST", "when_query": ")" + query2 +
                  R"(", "when_form": {")" + (c.second ? "tok" : "SAMLResponse") + R"(": ")" +
                  (c.second ? "t" : "resp") + n + R"("}, "when_cookie": "handedOver=)" + n + R"(", "status": 302,
  "headers": [["Set-Cookie", "ORA_BIPS_NQID=relNqid)" +
                  n + R"("], ["Location", "/analytics/home"]]},
 {"host": ")" + posted +
                  R"(", "path": ")" + path1 + R"(", "method": "POST", "when_query": ")" + query1 +
                  R"(", "when_form": {"SAMLResponse": "resp)" + n + R"("}, "status": 200,
  "headers": [["Set-Cookie", "handedOver=)" +
                  n + R"(; Path=/"]], "body": "<html><body>)" + secondForm + R"(</body></html>"},
 {"host": ")" + posted +
                  R"(", "path": "/analytics/home", "status": 200, "body": "home"})";
    }
    return routes;
}

// Broken answers at the hops of each flow (ahead of the flows' own routes):
// an answer cut short of its Content-Length, a connection closed with no
// answer, a connection reset. The login posts break for users named after
// the break; the first pages on hosts of their own.
std::string brokenAnswerRoutes()
{
    // Each entry is a name and the route properties that produce the break. The name becomes part
    // of host names, user names and query values, so the test can pick a break by its spelling.
    // The cut answer has status 200 and the title of a sign-in page, so it looks like an ordinary
    // page except for its missing end.
    const char* const breaks[][2] = {
        {"cut",
         R"("status": 200, "cut": 10, "body": "<html><head><title>Sign in</title></head><body>__________</body></html>")"},
        {"close", R"("close": true)"},
        {"reset", R"("reset": true)"},
    };
    // Host, path and user name field of each flow's login post. The field names have to equal the
    // input names in kScenario's login forms, or the routes never match and the general post
    // routes answer instead.
    const char* const posts[][3] = {
        {"idp.localhost", "/oam/server/auth_cred_submit", "username"},
        {"ebs.localhost", "/OA_HTML/OA.jsp", "usernameField"},
        {"taleo.localhost", "/smartorg/iam/accessmanagement/login.jsf", "user"},
        {"portal.localhost", "/portal/home", "u"},
    };
    // Every route added here ends with a comma and none starts with one, because the text goes in
    // front of entries that already follow.
    std::string routes;
    for (const auto& b : breaks) {
        const std::string how = b[0];
        // For the break "cut" this gives four routes that match the user cutpost, one for each
        // provider's login post. Other users of the same path fall through to the later routes.
        for (const auto& post : posts)
            routes += std::string(R"(
 {"host": ")") + post[0] +
                      R"(", "path": ")" + post[1] + R"(", "method": "POST", "when_form": {")" + post[2] + R"(": ")" +
                      how + R"(post"}, )" + b[1] + "},";
        // The access manager's first page, and the page it redirects to.
        routes += R"(
 {"host": "first)" +
                  how + R"(.localhost", "path": "/analytics/", )" + b[1] + R"(},
 {"host": "hop)" + how +
                  R"(.localhost", "path": "/analytics/", "status": 302,
  "headers": [["Location", "{scheme}://idp.localhost:{port}/oam/server/obrareq.cgi?encquery=)" +
                  how + R"("]]},
 {"host": "idp.localhost", "path": "/oam/server/obrareq.cgi", "when_query": "encquery=)" +
                  how + R"(", )" + b[1] +
                  R"(},
 {"host": "idp.localhost", "path": "/oam/server/auth_cred_submit", "method": "POST", "when_form": {"username": ")" +
                  how + R"(redirect"}, "status": 302,
  "headers": [["Location", "{scheme}://bi.localhost:{port}/obrar.cgi?encreply=)" +
                  how + R"("]]},
 {"host": "bi.localhost", "path": "/obrar.cgi", "when_query": "encreply=)" +
                  how + R"(", )" + b[1] + "},";
    }
    // The trailing comma is valid only because kScenario's own routes come after this text.
    return routes;
}

// The whole scenario: the routes above, the foreign actions and (ahead of
// Taleo's own, since the first route that matches answers) Taleo's hand-over
// forms with relative actions.
std::string scenario()
{
    // A copy is assembled, since the pieces go to both ends of the array. The finished order is
    // broken answers, Taleo's hand-over cases, kScenario's routes, foreign actions.
    std::string text = kScenario;
    // The last newline followed by "]}" closes the routes array, so this lands behind the last
    // entry. The brackets of the headers inside the routes are not followed by a brace at the
    // start of a line.
    text.insert(text.rfind("\n]}"), foreignActionRoutes());
    // The first "[" in the text opens the routes array. substr(1) removes the leading comma, and
    // one is added at the end. Placed any later, trel1's post would meet the general post route of
    // taleo.localhost and be refused, and home.jsf?v=trel1 would get alice's home page.
    text.insert(text.find('[') + 1, taleoHandOverRoutes().substr(1) + ",");
    // Inserted last at the same spot, so these routes end up ahead of all others. Otherwise the
    // post of the user cutpost would be answered by the general route as a wrong password, and no
    // connection would break.
    text.insert(text.find('[') + 1, brokenAnswerRoutes());
    return text;
}

// The values index the array of provider names in run(), so their order has to follow that array.
enum class Kind { OAM, EBS, Taleo, Morvela };

struct Expect {
    int result;
    std::wstring cookie; // exact cookie text on success
    std::string message; // part of errorText on failure
};

// Runs logins against one fake site that lives for the whole suite; the parameter chooses https
// (true) or http (false). State that outlasts a test is the site, the cookie table and the log.
// SetUp() empties only the request list, so tests that sign on successfully through the cookie
// table remove their entry at the end, and log checks that need one login's text remember the
// length beforehand.
class SsoFlowTest : public ::testing::TestWithParam<bool>
{
  protected:
    static void SetUpTestSuite()
    {
        // Starting the servers once spares every test a start and gives all of them the same
        // ports.
        site_ = new FakeWebSite(scenario());
        ASSERT_TRUE(site_->start());
        // Names the fake portal as the Morvela flow's portal host, matching the portal.localhost
        // routes. It has to be in place before the first Morvela login and holds for the rest of
        // the process.
        setSsoSetting(L"MorvelaPortalHost", L"portal.localhost");
    }
    static void TearDownTestSuite()
    {
        // site_ is a plain owning pointer, so it is deleted here and cleared.
        delete site_;
        site_ = nullptr;
    }
    // Checks such as "no request at all" or "exactly five requests" hold only if the list starts
    // empty for each test.
    void SetUp() override { site_->clearRequests(); }

    bool tls() const { return GetParam(); }
    // Both the login address given by run() and the key used to look up or remove table entries
    // come from here. A key spelled differently would miss the entry, and the checks that none was
    // stored would pass without proving anything.
    std::wstring url(const std::string& host) const
    {
        return utf8ToWide(tls() ? site_->httpsUrl(host) : site_->httpUrl(host));
    }
    std::wstring port() const { return std::to_wstring(tls() ? site_->httpsPort() : site_->httpPort()); }

    // The factory returns an object the caller owns, and the unique_ptr takes it over. Each call
    // gives a new provider, so nothing kept inside an earlier one can answer a later login.
    std::unique_ptr<CKSsso> provider(const wchar_t* name) const
    {
        std::unique_ptr<CKSsso> p(createSsoProvider(name));
        // The fake site's https certificate is checked against the site's own authority file.
        // Without it the https runs would fail at the first connection, before any page is read.
        p->httpOptions.tls.caFile = site_->caFile();
        return p;
    }

    // One login; user names are unique per test so that cache entries of
    // other tests do not answer.
    int run(Kind kind, const std::string& host, const std::wstring& user, const std::wstring& password,
            std::unique_ptr<CKSsso>& p, SSOLoginInfo& info, const std::wstring& urlOverride = L"")
    {
        // Indexed by Kind, in the same order. These are the names createSsoProvider() is asked
        // for.
        const wchar_t* names[] = {L"OAM (Oracle Access Manager)", L"Oracle EBS", L"Taleo", L"Morvela"};
        // The provider is handed back through p because the callers read cookie and errorText from
        // it after the login.
        p = provider(names[static_cast<int>(kind)]);
        // Starts from a blank record, so BI fields found afterwards were filled in by this login.
        info = SSOLoginInfo();
        // The server is given with its scheme but without the port, which travels in ssoPort.
        // Taleo's redirectionURI shows the same form, with no port in it.
        info.ssoServer = utf8ToWide((tls() ? "https://" : "http://") + host);
        info.ssoPort = port();
        // The override lets a case aim at an address outside the site, such as the port where
        // nothing listens.
        info.ssoUrl = urlOverride.empty() ? url(host) : urlOverride;
        info.user = user;
        info.password = password;
        // The access manager is called through login(), which takes address, user and password
        // directly. The others go through siteLogin(), which also reports the BI server in info.
        // The last argument of login() is an optional place for the cookie text; with null the
        // callers read p->cookie instead.
        if (kind == Kind::OAM)
            return p->login(info.ssoUrl, user, password, nullptr);
        return p->siteLogin(info);
    }

    static inline FakeWebSite* site_ = nullptr;
};

// Looks the cookie up through a table object of its own, not through the provider under test. The
// lookup's result is dropped, so an empty string covers both a miss and a table that could not be
// used; lookupCode() is the way to tell them apart.
std::wstring cachedCookie(const std::wstring& url, const std::wstring& user, const std::wstring& password)
{
    SSOTable table;
    std::wstring cookie;
    (void)table.get(url, user, password, cookie);
    return cookie;
}

// The path is logout page, BI page, redirect to the identity provider, its form, the login post,
// and two redirects back to /analytics/?token=ok. Cookies are set along the way by two hosts,
// which is what makes the exact cookie text worth checking.
TEST_P(SsoFlowTest, OracleAccessManager)
{
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    const std::wstring user = L"alice";
    // An ASSERT, because every later check reads the outcome of this login; its error text is
    // printed when it fails.
    ASSERT_EQ(0, run(Kind::OAM, "bi.localhost", user, kPasswordW, p, info)) << p->errorText;
    // The access manager's own cookies (its session, its load balancer's)
    // stay with it: only the BI server's host's go into the cookie text.
    const std::wstring expected = L"OAMAuthnCookie_obiee=oamTok123;ORA_BIPS_LBINFO=lbNew;";
    // ORA_BIPS_LBINFO is set three times on the way: lbOld by the logout page, lbBI by the first
    // redirect, lbNew by the last page. The latest value has to win. The last page also sets
    // ORA_BIPS_NQID, which the text of this provider does not include, so the exact comparison
    // covers that as well.
    EXPECT_EQ(expected, p->cookie);
    EXPECT_EQ(expected, cachedCookie(url("bi.localhost"), user, kPasswordW));
    const auto seen = site_->requests();
    ASSERT_FALSE(seen.empty());
    // The flow asks for the logout page before anything else, so its cookies are the oldest ones
    // and are replaced by those of the real sign-on.
    EXPECT_EQ("/oam/server/logout.html", seen.front().target);
    // The checks on the post sit inside a loop and a condition. Without this flag they would pass
    // unnoticed if no post had been made.
    bool posted = false;
    for (const FakeRequest& r : seen) {
        // "p%26" is how the password begins once encoded, with "&" as %26, so it would show up in
        // any target that carried the password.
        EXPECT_EQ(std::string::npos, r.target.find("p%26")) << "the password never goes into a URL";
        // The body shows two conversions. The page's value req-1&amp;2 is first read as req-1&2
        // and then encoded as req-1%262. In the password the literal "%2B" becomes %252B while the
        // plus sign becomes %2B, so the server gets back exactly what was typed. The page's
        // prefilled user name is replaced by alice.
        if (r.method == "POST") {
            posted = true;
            EXPECT_EQ(tls() ? "https" : "http", r.scheme);
            // Inputs without a type or a name are not sent.
            EXPECT_EQ("request_id=req-1%262&username=alice&password=p%26w%3D%252B%2B%20%C3%BC%3B", r.body);
        }
    }
    EXPECT_TRUE(posted);

    // A second provider (another connection) gets the cookie without a request.
    site_->clearRequests();
    // A new provider object, so the cookie can come only from the shared table.
    std::unique_ptr<CKSsso> again = provider(L"OAM (Oracle Access Manager)");
    std::wstring out;
    // Here the cookie is asked for through the output argument, the other way to get it besides
    // p->cookie, and a cached login has to fill it too.
    EXPECT_EQ(0, again->login(url("bi.localhost"), user, kPasswordW, &out));
    EXPECT_EQ(expected, out);
    EXPECT_TRUE(site_->requests().empty());
    (void)SSOTable().remove(url("bi.localhost"), user);

    // Read after both logins, so the log of the cached one is covered as well.
    const std::string log = ssoTestLogText();
    // The password must be absent as typed and in its encoded form, as the next check shows; a
    // logged form body would contain only the encoded one.
    EXPECT_EQ(std::string::npos, log.find(kPassword));
    EXPECT_EQ(std::string::npos, log.find("p%26w"));
    EXPECT_EQ(std::string::npos, log.find("oamTok123"));
    // Nor the single-use tokens of the hops (query, form field).
    EXPECT_EQ(std::string::npos, log.find("encreply=r1"));
    // "req-1" is the start of the request_id value, so this finds it whether the rest is written
    // as "&2" or as %262.
    EXPECT_EQ(std::string::npos, log.find("req-1"));
}

// Wrong password and broken pages, per provider.
TEST_P(SsoFlowTest, FailuresLeaveNoCookieEntry)
{
    // One login expected to fail. result is -2 where the server's answer is taken as a refusal or
    // as no session, and -1 where the flow could not go on. Taleo's wrong password is a -1: its
    // answer is a page without the BI link, and the message names that missing link. Cases that
    // leave out the last two fields get null there, which turns the log check off.
    struct Case {
        Kind kind;
        const char* host;
        const wchar_t* password;
        const wchar_t* user;
        int result;
        const char* message;
        // A page that the failure logs: the request token it carries, and
        // that token as the log must show it (name kept, value masked).
        const char* pageToken;
        const char* maskedAs;
    } cases[] = {
        {Kind::OAM, "bi.localhost", L"wrong", L"alice", -2, "did not accept", "oamReqFail77",
         "name=\"OAM_REQ\" value=\"****\""},
        {Kind::OAM, "noform.localhost", kPasswordW.c_str(), L"alice", -1, "login form was not found"},
        {Kind::OAM, "nofield.localhost", kPasswordW.c_str(), L"alice", -1, "no user name or password field"},
        {Kind::EBS, "ebs.localhost", L"wrong", L"alice", -2, "did not let the user through", "reqFail88",
         "request_id=****"},
        {Kind::EBS, "ebs2.localhost", kPasswordW.c_str(), L"alice", -1, "home page redirect was not found"},
        {Kind::Taleo, "taleo.localhost", L"wrong", L"alice", -1, "Access Oracle Business Intelligence"},
        {Kind::Taleo, "taleo.localhost", kPasswordW.c_str(), L"tara", -2, "did not open a session", "taleoReqFail66",
         "bi_req=****"},
        {Kind::Taleo, "taleo2.localhost", kPasswordW.c_str(), L"alice", -1, "no user name or password field"},
        {Kind::Morvela, "mbi.localhost", L"wrong", L"alice", -2, "did not accept", "morReqFail55",
         "name=\"portal_req\" value=\"****\""},
        {Kind::Morvela, "mbi2.localhost", kPasswordW.c_str(), L"alice", -1, "no user name or password field"},
        // The host that did not answer and why.
        {Kind::OAM, "dead.localhost", kPasswordW.c_str(), L"alice", -1, ".localhost:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + std::string(" ") + wideToUtf8(c.user));
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        // The port is found at run time, so the full address cannot stand in the table. The table
        // therefore holds only ".localhost:" for this case, and the stricter check follows below.
        const std::wstring dead = L"http://dead.localhost:" + std::to_wstring(unusedLocalPort()); // nothing listens
        // The log grows over the whole run. Remembering its length lets the masking check look at
        // this login alone, so a token logged by an earlier case cannot decide it.
        const size_t logBefore = ssoTestLogText().size();
        const int r =
            run(c.kind, c.host, c.user, c.password, p, info, std::string(c.host) == "dead.localhost" ? dead : L"");
        EXPECT_EQ(c.result, r);
        EXPECT_NE(std::string::npos, p->errorText.find(c.message)) << p->errorText;
        // The message must give the complete address, port included, followed by a reason in
        // parentheses.
        if (std::string(c.host) == "dead.localhost") {
            EXPECT_NE(std::string::npos, p->errorText.find(wideToUtf8(dead) + " could not be reached ("))
                << p->errorText;
        }
        EXPECT_TRUE(p->cookie.empty());
        EXPECT_TRUE(cachedCookie(url(c.host), c.user, c.password).empty());
        // The page that ended the login is logged with its request tokens
        // masked: the names stay readable, the values do not.
        if (c.pageToken) {
            // Cut at the remembered length. maskedAs shows that the page was logged at all;
            // without that check, the absence of the token would prove little.
            const std::string log = ssoTestLogText().substr(logBefore);
            EXPECT_NE(std::string::npos, log.find(c.maskedAs)) << log;
            EXPECT_EQ(std::string::npos, log.find(c.pageToken)) << log;
        }
    }
}

// An answer cut short, a connection closed with no answer or reset, at any
// hop of a flow (the first page, a page it redirects to, the login post, a
// redirect after it) is a failure of the transport naming the host and
// libcurl's reason: never a refusal of the user name or password.
TEST_P(SsoFlowTest, ABrokenAnswerAtAnyHopIsATransportFailure)
{
    // user selects the break and broken says where it happens. The two hosts differ whenever the
    // flow has moved on: hopcut.localhost starts the flow, but idp.localhost is the one that
    // breaks.
    struct Case {
        Kind kind;
        std::string host; // where the flow starts
        std::string user;
        std::string broken; // the host whose answer breaks
    };
    std::vector<Case> cases;
    // Three breaks with seven places each make 21 logins. The host and user names built here have
    // to match those in brokenAnswerRoutes(); a misspelled user would reach the general post route
    // and be refused instead of cut off.
    for (const std::string how : {"cut", "close", "reset"}) {
        cases.push_back({Kind::OAM, "first" + how + ".localhost", "alice", "first" + how + ".localhost"});
        cases.push_back({Kind::OAM, "hop" + how + ".localhost", "alice", "idp.localhost"});
        cases.push_back({Kind::OAM, "bi.localhost", how + "post", "idp.localhost"});
        // The credentials are accepted here, and the answer that breaks comes from the BI server
        // the login returns to. This covers a failure after the password has already done its
        // work.
        cases.push_back({Kind::OAM, "bi.localhost", how + "redirect", "bi.localhost"});
        cases.push_back({Kind::EBS, "ebs.localhost", how + "post", "ebs.localhost"});
        cases.push_back({Kind::Taleo, "taleo.localhost", how + "post", "taleo.localhost"});
        cases.push_back({Kind::Morvela, "mbi.localhost", how + "post", "portal.localhost"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.user);
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        const int r = run(c.kind, c.host, utf8ToWide(c.user), kPasswordW, p, info);
        EXPECT_EQ(SSO_FAILED, r) << p->errorText;
        // These two phrases are the ones the refusal cases of FailuresLeaveNoCookieEntry expect.
        // Neither may appear when the server gave no complete answer.
        EXPECT_EQ(std::string::npos, p->errorText.find("did not accept")) << p->errorText;
        EXPECT_EQ(std::string::npos, p->errorText.find("did not let")) << p->errorText;
        // The host whose answer broke, and libcurl's words for it.
        EXPECT_NE(std::string::npos, p->errorText.find(c.broken + ":")) << p->errorText;
        // The phrase is followed by the reason in parentheses, and the check before it ties the
        // message to the host that broke, not the one where the login started.
        EXPECT_NE(std::string::npos, p->errorText.find(" broke off (")) << p->errorText;
        EXPECT_TRUE(p->cookie.empty());
        EXPECT_TRUE(cachedCookie(url(c.host), utf8ToWide(c.user), kPasswordW).empty());
    }
}

// Links and hand-over forms that the flows follow themselves are held to the
// rule of form actions: a page that came over https never sends the user, the
// form data or the suite's session cookie on over plain http.
TEST_P(SsoFlowTest, HandOverTargetsNeverLeaveHttps)
{
    // Over http {scheme} is http as well, so the links to {http_port} leave nothing and these
    // logins have no step to refuse.
    if (!tls())
        GTEST_SKIP() << "nothing to leave over plain http";
    // The user picks how far the flow gets before it meets a plain http target. For Taleo, tom
    // meets it in the BI link, tina in the first hand-over form and tess in the second. tess's
    // first form still goes out over https to /analytics/saml/acs2, and only the answer's form
    // names http.
    struct Case {
        Kind kind;
        const char* host;
        const wchar_t* user;
        const char* message;
    } cases[] = {
        {Kind::EBS, "ebs3.localhost", L"alice", "home page link would leave https"},
        {Kind::EBS, "ebs.localhost", L"carl", "SSI BI link would leave https"},
        {Kind::Taleo, "taleo.localhost", L"tom", "link would leave https"},
        {Kind::Taleo, "taleo.localhost", L"tina", "hand-over form to the BI server would leave https"},
        {Kind::Taleo, "taleo.localhost", L"tess", "second hand-over form would leave https"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + wideToUtf8(c.user));
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        EXPECT_EQ(-1, run(c.kind, c.host, c.user, kPasswordW, p, info));
        EXPECT_NE(std::string::npos, p->errorText.find(c.message)) << p->errorText;
        EXPECT_TRUE(p->cookie.empty());
        // Makes sure the flow really started; the loop below would pass on an empty list.
        EXPECT_FALSE(site_->requests().empty());
        // The site serves http as well and records the scheme of each request. Had the refused
        // step been taken, it would appear here as "http".
        for (const FakeRequest& r : site_->requests())
            EXPECT_EQ("https", r.scheme) << r.method << " " << r.target;
    }
}

// A login form whose action names another server than the one that served
// the page gets no credentials, whichever flow posts them and however the
// action names that server; the failure names both servers, and nothing at
// all reaches evil.localhost.
TEST_P(SsoFlowTest, CredentialsGoOnlyToTheServerThatServedTheForm)
{
    // Labels for the trace only, indexed by variant minus one and so in the order of the variants
    // in foreignActionRoutes().
    const char* const kinds[] = {"plain", "user-info", "protocol-relative"};
    const struct {
        Kind kind;
        const char* prefix;
    } flows[] = {{Kind::OAM, "oamx"}, {Kind::EBS, "ebsx"}, {Kind::Taleo, "taleox"}, {Kind::Morvela, "mbix"}};
    for (const auto& flow : flows) {
        for (int v = 1; v <= 3; ++v) {
            // For flow OAM and v = 3 this is oamx3.localhost, one of the hosts
            // foreignActionRoutes() sets up.
            const std::string host = flow.prefix + std::to_string(v) + ".localhost";
            SCOPED_TRACE(host + " (" + kinds[v - 1] + " action)");
            site_->clearRequests();
            std::unique_ptr<CKSsso> p;
            SSOLoginInfo info;
            EXPECT_EQ(-1, run(flow.kind, host, L"alice", kPasswordW, p, info));
            // The message has to give both servers with their ports, so a reader can see which
            // page named which target. It must not speak of the user name or password, because
            // nothing was sent that could have been refused.
            EXPECT_NE(std::string::npos, p->errorText.find("another server")) << p->errorText;
            EXPECT_NE(std::string::npos, p->errorText.find(host + ":" + wideToUtf8(port()))) << p->errorText;
            EXPECT_NE(std::string::npos, p->errorText.find("evil.localhost:" + wideToUtf8(port()))) << p->errorText;
            EXPECT_EQ(std::string::npos, p->errorText.find("user name or password")) << p->errorText;
            EXPECT_TRUE(p->cookie.empty());
            EXPECT_TRUE(cachedCookie(url(host), L"alice", kPasswordW).empty());
            // The login page was fetched. Without this, a flow that failed before its first
            // request would pass all checks on the requests.
            EXPECT_FALSE(site_->requests().empty());
            for (const FakeRequest& r : site_->requests()) {
                EXPECT_EQ(std::string::npos, r.host.find("evil")) << r.method << " " << r.target;
                EXPECT_EQ(std::string::npos, r.body.find("p%26w")) << r.host << r.target;
                // The login form is the first thing any of these flows posts, so a refused form
                // means no post at all, to either server.
                EXPECT_NE("POST", r.method) << r.host << r.target;
            }
        }
    }
}

// A protocol-relative action that names the page's own server is posted
// there, as a browser posts it; a hidden field without a value goes as
// "name=", a checked box or radio with its value, an unchecked one not at all.
TEST_P(SsoFlowTest, ProtocolRelativeActionOfThePagesOwnServer)
{
    // The first page is on bi2.localhost, the form on idp.localhost, and its action is
    // "//idp.localhost:{port}/...". That is the page's own server, so it must not be mistaken for
    // a foreign one just because the action names a host.
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    ASSERT_EQ(0, run(Kind::OAM, "bi2.localhost", L"alice", kPasswordW, p, info)) << p->errorText;
    bool posted = false;
    for (const FakeRequest& r : site_->requests()) {
        // Only the login post is of interest; the rest of the flow is made of GET requests.
        if (r.method != "POST")
            continue;
        posted = true;
        EXPECT_EQ("/oam/server/auth_cred_submit2", r.target);
        EXPECT_EQ("idp.localhost:" + wideToUtf8(port()), r.host);
        // Fields follow the order of the page. remember and trust are unchecked and missing; keep
        // is checked and sent although its type is written in capitals; of the two lang radios
        // only "en" goes. empty_hidden has no value attribute and is sent as an empty field.
        EXPECT_EQ("request_id=req-2&empty_hidden=&keep=1&lang=en&username=alice&password=p%26w%3D%252B%2B%20%C3%BC%3B",
                  r.body);
    }
    EXPECT_TRUE(posted);
    (void)SSOTable().remove(url("bi2.localhost"), L"alice");
}

// The sign-on's addresses read as a browser reads them: a scheme-relative
// Location names the server to go to, with the page's scheme; a query that
// holds "://" is still part of a path (over https too); a relative action
// and a "../" Location resolve next to the page that named them.
TEST_P(SsoFlowTest, AddressesOfTheFlowAreReadAgainstTheirPages)
{
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    ASSERT_EQ(0, run(Kind::OAM, "bi3.localhost", L"alice", kPasswordW, p, info)) << p->errorText;
    EXPECT_NE(std::wstring::npos, p->cookie.find(L"OAMAuthnCookie_obiee=oamTok3;")) << wideToUtf8(p->cookie);
    std::vector<std::string> seen;
    for (const FakeRequest& r : site_->requests()) {
        EXPECT_EQ(tls() ? "https" : "http", r.scheme) << r.target;
        // The port changes from run to run, so it is cut off at the last colon of the host,
        // leaving entries such as "POST idp3.localhost /oam/dir2/oam_submit".
        seen.push_back(r.method + " " + r.host.substr(0, r.host.rfind(':')) + " " + r.target);
    }
    // Two steps show the resolving. The form on /oam/dir/obrareq.cgi has action
    // "../dir2/oam_submit", which gives /oam/dir2/oam_submit. The Location
    // "../analytics/?token=ok" from /sso/obrar.cgi gives /analytics/?token=ok. The steps before
    // them carry an address in their query that has to arrive unchanged.
    const std::vector<std::string> expected = {
        "GET bi3.localhost /analytics/",
        "GET idp3.localhost /oam/dir/obrareq.cgi?back=https://a.example/x",
        "POST idp3.localhost /oam/dir2/oam_submit",
        "GET bi3.localhost /sso/obrar.cgi?encreply=r3&back=https://a.example/x",
        "GET bi3.localhost /analytics/?token=ok",
    };
    // Each step has to occur somewhere in the list. Order and further requests are left open, such
    // as the logout request this flow begins with.
    for (const std::string& step : expected)
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), step)) << step;
    (void)SSOTable().remove(url("bi3.localhost"), L"alice");
}

// The suite's home page leads to its login form, the post ends on the suite's own home page, and
// only the SSI BI link there leads to the second host. The BI address is therefore not known until
// the link has been read, and the test checks that it comes back in info.
TEST_P(SsoFlowTest, OracleEBSThroughTheSsiBiLinkOnASecondHost)
{
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    ASSERT_EQ(0, run(Kind::EBS, "ebs.localhost", L"alice", kPasswordW, p, info)) << p->errorText;
    // The suite's session cookie goes to the SSI BI link (the flow hands it
    // over there), but it is the suite's own: the cookie text for the BI
    // server leaves it out.
    const std::wstring expected = L"JSESSIONID=wl1;_WL_AUTHCOOKIE_JSESSIONID=wl1;ORA_BIPS_NQID=ebsNqid;";
    EXPECT_EQ(expected, p->cookie);
    // biUrl is the full address, while biHost is the bare name here. Taleo reports biHost with its
    // scheme in front, so code that uses the field has to know the provider.
    EXPECT_EQ(url("bi.localhost"), info.biUrl);
    EXPECT_EQ(L"bi.localhost", info.biHost);
    EXPECT_EQ(port(), info.biPort);
    // Keeps the cookie check in the loop from passing when the link was never followed.
    bool sawSsi = false;
    for (const FakeRequest& r : site_->requests()) {
        // Of the page's choices, only the checked one goes, as a browser posts them.
        if (r.method == "POST") {
            // The page's hidden _FORM_SUBMIT_BUTTON has no value; "GoButton" comes from the
            // onclick text of the Login button. The token is read as "a b&c" from its entity form
            // and then encoded.
            EXPECT_EQ("usernameField=alice&passwordField=p%26w%3D%252B%2B%20%C3%BC%3B&_FORM_SUBMIT_BUTTON=GoButton&"
                      "token=a%20b%26c&keep=1",
                      r.body);
        }
        if (r.target == "/analytics/saw.dll?SSI") {
            // bi.localhost answers this link only when SSI00=ssiTok comes with it, although
            // ebs.localhost set that cookie. A browser would not carry it to another host, so the
            // flow has to hand it over itself.
            sawSsi = true;
            EXPECT_NE(std::string::npos, r.cookie.find("SSI00=ssiTok"));
        }
    }
    EXPECT_TRUE(sawSsi);

    // Cache hit: the BI URL and port come back with the cookie, no request.
    site_->clearRequests();
    // run() creates another provider and a blank info, so the BI address checked below can come
    // only from the stored entry.
    std::unique_ptr<CKSsso> again;
    SSOLoginInfo second;
    ASSERT_EQ(0, run(Kind::EBS, "ebs.localhost", L"alice", kPasswordW, again, second));
    EXPECT_EQ(expected, again->cookie);
    EXPECT_EQ(url("bi.localhost"), second.biUrl);
    EXPECT_EQ(port(), second.biPort);
    // An empty list shows that the whole answer, BI address included, came from the table and no
    // page was fetched.
    EXPECT_TRUE(site_->requests().empty());
    (void)SSOTable().remove(url("ebs.localhost"), L"alice");
}

// bob's post is redirected straight to bi.localhost. The flow has to notice that it has already
// arrived there and take that server's address, instead of looking for a link on a page that has
// none.
TEST_P(SsoFlowTest, OracleEBSWhenThePostReachesTheBIServerItself)
{
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    ASSERT_EQ(0, run(Kind::EBS, "ebs.localhost", L"bob", kPasswordW, p, info)) << p->errorText;
    EXPECT_EQ(L"ORA_BIPS_NQID=directNqid;", p->cookie);
    EXPECT_EQ(url("bi.localhost"), info.biUrl);
    // No target may contain "SSI", which shows that the detour over the link was not taken.
    for (const FakeRequest& r : site_->requests())
        EXPECT_EQ(std::string::npos, r.target.find("SSI")) << r.target;
    (void)SSOTable().remove(url("ebs.localhost"), L"bob");
}

// After the sign-in the home page's link leads to a launch page, whose form is posted to the BI
// server, which answers with a second form that is posted in turn. Both forms have to be sent by
// the flow itself.
TEST_P(SsoFlowTest, TaleoCarriesTheSignInOverToTheBIServer)
{
    std::unique_ptr<CKSsso> p;
    SSOLoginInfo info;
    ASSERT_EQ(0, run(Kind::Taleo, "taleo.localhost", L"alice", kPasswordW, p, info)) << p->errorText;
    // Taleo's session cookie stays with Taleo.
    const std::wstring expected = L"ORA_BIPS_LBINFO=lbT;ORA_BIPS_NQID=taleoNqid;arg_sessionid=argS;";
    // The three cookies come from three steps on the BI server: the first hand-over post, the
    // second, and the page the second redirects to. A cookie missing from the text therefore
    // points at the step that was lost.
    EXPECT_EQ(expected, p->cookie);
    EXPECT_EQ(url("bi.localhost"), info.biUrl);
    // Unlike EBS, this provider reports the host with its scheme.
    EXPECT_EQ(utf8ToWide(tls() ? "https://bi.localhost" : "http://bi.localhost"), info.biHost);
    EXPECT_EQ(port(), info.biPort);
    const auto seen = site_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ("/smartorg/iam/accessmanagement/login.jsf?lang=en&redirectionURI=" +
                  std::string(tls() ? "https" : "http") + "://taleo.localhost",
              seen.front().target);
    // Of the sign-in page's choices, only the checked one goes, as a browser posts them.
    bool signedIn = false;
    // The hand-over posts are in the list too. Only the sign-in post has the user field, so that
    // field is used to pick it out.
    for (const FakeRequest& r : seen) {
        if (r.method != "POST" || r.body.find("user=alice") == std::string::npos)
            continue;
        signedIn = true;
        EXPECT_EQ(std::string::npos, r.body.find("remember")) << r.body;
        EXPECT_NE(std::string::npos, r.body.find("lang=en")) << r.body;
    }
    EXPECT_TRUE(signedIn);

    // The table entry written by the first login has to serve the second one without any request.
    site_->clearRequests();
    std::unique_ptr<CKSsso> again;
    SSOLoginInfo second;
    ASSERT_EQ(0, run(Kind::Taleo, "taleo.localhost", L"alice", kPasswordW, again, second));
    EXPECT_EQ(expected, again->cookie);
    EXPECT_TRUE(site_->requests().empty());
    (void)SSOTable().remove(url("taleo.localhost"), L"alice");
}

// Hand-over forms whose actions are relative to their page (a path next to
// it, one of its server, "", "#", "?q", "//host/path", a blank in need of
// encoding) are posted where a browser posts them; a second page without a
// form repeats the first post where it went. The BI URL stored with the
// cookie names the server the last form was posted to.
TEST_P(SsoFlowTest, TaleoHandOverFormsWithRelativeActions)
{
    // The cases run in one test, each with its own user and host, so cookies and table entries of
    // one cannot satisfy another.
    for (size_t i = 0; i < std::size(kTaleoHandOvers); ++i) {
        const TaleoHandOver& c = kTaleoHandOvers[i];
        const std::string n = std::to_string(i + 1);
        // The same choice as in taleoHandOverRoutes(): the host that receives the posts,
        // tbi6b.localhost for case 6 and tbi<n>.localhost for the rest.
        const std::string bi = c.firstHost ? c.firstHost : "tbi" + n + ".localhost";
        const std::wstring user = utf8ToWide("trel" + n);
        SCOPED_TRACE("case " + n + ": '" + c.first + "' then '" + (c.second ? c.second : "(no form)") + "'");
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        ASSERT_EQ(0, run(Kind::Taleo, c.signIn ? c.signIn : "taleo.localhost", user, kPasswordW, p, info))
            << p->errorText;
        // The value relNqid<n> is set only by the answer to the second post, so finding it proves
        // that both posts arrived and that the right case answered.
        EXPECT_NE(std::wstring::npos, p->cookie.find(utf8ToWide("ORA_BIPS_NQID=relNqid" + n + ";"))) << p->cookie;
        // Hosts starting with "tbi" are the BI servers, which leaves out the sign-in post to
        // Taleo. The port is cut off because it differs between runs.
        std::vector<std::string> posts;
        for (const FakeRequest& r : site_->requests())
            if (r.method == "POST" && r.host.rfind("tbi", 0) == 0)
                posts.push_back(r.host.substr(0, r.host.find(':')) + r.target);
        // The complete list is compared, so order counts and a third post would fail. Case 5
        // expects /sso/handover/acs twice, the repeat being the answer to a page without a form.
        const std::vector<std::string> expected = {bi + c.firstPosted, bi + c.secondPosted};
        EXPECT_EQ(expected, posts);
        EXPECT_EQ(url(bi), info.biUrl);
        EXPECT_EQ(utf8ToWide((tls() ? "https://" : "http://") + bi), info.biHost);
        EXPECT_EQ(port(), info.biPort);
        const std::wstring ssoUrl = url(c.signIn ? c.signIn : "taleo.localhost");
        // The local name hides the function cachedCookie(), which returns the cookie only. The BI
        // address stored beside it is read directly from the table.
        std::wstring cachedCookie, cachedBiUrl;
        ASSERT_EQ(0, lookupCode(SSOTable().getWithBIUrl(ssoUrl, user, kPasswordW, cachedCookie, cachedBiUrl)));
        // For case 6 this has to be tbi6b, where the form was posted, and not tbi6, where the link
        // led.
        EXPECT_EQ(url(bi), cachedBiUrl);
        (void)SSOTable().remove(ssoUrl, user);
    }
}

TEST_P(SsoFlowTest, MorvelaPostsThePortalFormWithItsCookiesEveryTime)
{
    // The text joins cookies of two hosts: the BI server's session and the portal's two sign-on
    // cookies. The portal's others, such as OAMRequestContext, are absent.
    const std::wstring expected =
        L"ORA_BIPS_NQID=morNqid;OAMAuthnCookie_portal.localhost:443=oamM;OAMAuthnHintCookie=hint;";
    for (int round = 0; round < 2; ++round) { // no cookie table: each run signs on afresh
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        ASSERT_EQ(0, run(Kind::Morvela, "mbi.localhost", L"alice", kPasswordW, p, info)) << p->errorText;
        EXPECT_EQ(expected, p->cookie);
        EXPECT_EQ(url("mbi.localhost"), info.biUrl);
        EXPECT_EQ(port(), info.biPort);
        const auto seen = site_->requests();
        // The five are the BI page, the portal's login address, the portal page with the form, the
        // post, and the BI server's /analytics/ok. The same count in the second round shows that
        // nothing was answered from a store.
        EXPECT_EQ(5u, seen.size());
        // The password goes to the portal with the portal's own cookies, as a
        // browser sends them: not the BI server's (set on its redirect), nor
        // one the portal set for another path; the BI server gets its own back.
        for (const FakeRequest& r : seen) {
            SCOPED_TRACE(r.method + " " + r.host + r.target);
            const bool portal = r.host.find("portal.localhost") == 0;
            if (r.method == "POST") {
                EXPECT_NE(std::string::npos, r.cookie.find("OAMRequestContext=ctx1"));
                // OAMPathOnly is set on /oam/login without a Path, so it applies to /oam only and
                // must not go to /portal/home. OAMRequestContext has Path=/ and must.
                EXPECT_EQ(std::string::npos, r.cookie.find("OAMPathOnly"));
                // Of the page's choices, only the checked one goes, as a browser posts them.
                EXPECT_EQ(std::string::npos, r.body.find("remember")) << r.body;
                EXPECT_NE(std::string::npos, r.body.find("lang=es")) << r.body;
            }
            // Both cookies were set by mbi.localhost on the redirect to the portal. Finding either
            // here would mean that cookies are sent without regard to the host that set them.
            if (portal) {
                EXPECT_EQ(std::string::npos, r.cookie.find("BISECRET"));
                EXPECT_EQ(std::string::npos, r.cookie.find("ORA_BIPS_LBINFO"));
            } else if (r.target == "/analytics/ok") {
                // The way back is checked as well: the BI server receives the cookie it set at the
                // start, and none of the portal's.
                EXPECT_NE(std::string::npos, r.cookie.find("BISECRET=bi-only"));
                EXPECT_EQ(std::string::npos, r.cookie.find("OAMRequestContext"));
            }
        }
    }
    // Looks for an entry after two successful logins, since this provider is expected to store
    // none.
    EXPECT_TRUE(cachedCookie(url("mbi.localhost"), L"alice", kPasswordW).empty());
}

// A post of the credentials answered with a 307 or 308 (which would repeat
// the post, password and all, elsewhere) is not followed, and the login says
// so: never that the password was refused.
TEST_P(SsoFlowTest, ARedirectThatWouldRepeatThePostIsAFailureOfItsOwn)
{
    for (const wchar_t* user : {L"alice", L"bert"}) { // alice's post is answered 307, bert's 308
        SCOPED_TRACE(wideToUtf8(user));
        site_->clearRequests();
        std::unique_ptr<CKSsso> p;
        SSOLoginInfo info;
        EXPECT_EQ(-1, run(Kind::OAM, "oam307.localhost", user, kPasswordW, p, info));
        // The route for alice is matched by her name; any other user falls to the next one. Her
        // 307 leads to another host, while the 308 stays on the same one, so the refusal to follow
        // cannot depend on the target being foreign.
        const std::string code = std::wstring(user) == L"alice" ? "307" : "308";
        EXPECT_NE(std::string::npos, p->errorText.find("posting the login form failed")) << p->errorText;
        EXPECT_NE(std::string::npos, p->errorText.find("answered with a " + code + " redirect")) << p->errorText;
        EXPECT_NE(std::string::npos, p->errorText.find("not followed")) << p->errorText;
        EXPECT_EQ(std::string::npos, p->errorText.find("did not accept")) << p->errorText;
        // tok307 stands in the query of the Location. The message may say that there was a
        // redirect but must not repeat what its address carried.
        EXPECT_EQ(std::string::npos, p->errorText.find("tok307")) << p->errorText;
        for (const FakeRequest& r : site_->requests())
            EXPECT_EQ(std::string::npos, r.host.find("evil")) << r.target;
        EXPECT_TRUE(cachedCookie(url("oam307.localhost"), user, kPasswordW).empty());
    }
}

// An identity provider that drips its login page until the connect's login
// time-out ends the sign-on: the failure says so, and never reads as a page
// without its form.
TEST(SsoLoginTimeOut, APageThatDripsPastTheDeadlineNamesTheTimeOut)
{
    // A plain socket is used because the answer has to arrive byte by byte over time.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still zero, so the system picks a free one; getsockname() below reads
    // back which.
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 8));
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int idpPort = ntohs(address.sin_port);
    // Shared by the test and the server thread, hence atomic. It ends both the accept loop and a
    // drip in progress.
    std::atomic<bool> stop{false};
    // The thread uses stop and listener by reference, so it has to be joined before they go out of
    // scope. From here to the join the test uses only EXPECT checks: an ASSERT would return early
    // and destroy a thread that is still joinable, which ends the process.
    std::thread server([&] {
        while (!stop) {
            pollfd waiting{listener, POLLIN, 0};
            // The wait is limited to 50 ms so the loop sees stop soon after it is set, even when
            // no client connects.
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            const int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0)
                continue;
            // The request is read once and its content ignored, since every request gets the same
            // answer.
            char request[4096];
            (void)::recv(peer, request, sizeof request, 0);
            // The header promises 100000 bytes. At one blank every 50 ms no more than 200 follow
            // the opening tags, so the page can never be complete and only the deadline ends the
            // wait.
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n<html><body>";
            // MSG_NOSIGNAL turns a send to a client that has gone into an error return. Without it
            // the first timed-out login would raise SIGPIPE and kill the test program.
            bool open = ::send(peer, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            for (int i = 0; open && !stop && i < 200; ++i) { // at most 10 s
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // When the client gives up at its deadline, a later send fails and the loop ends,
                // which frees the thread for the next attempt.
                open = ::send(peer, " ", 1, MSG_NOSIGNAL) > 0;
            }
            ::close(peer);
        }
    });
    // The deadlines are 400, 437, 474 and 511 ms. Against a drip every 50 ms they fall at
    // different points between two bytes, so the time-out is not always met in the same state.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        std::unique_ptr<CKSsso> p(createSsoProvider(L"WebAuth"));
        WaitControl control;
        // The deadline is a point on the steady clock, so a change of the system time cannot move
        // it. It has to be set right before the login, as the time counts from here.
        control.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400 + 37 * attempt);
        // This text names the limit, and the error message is expected to contain its words "login
        // time-out".
        control.limit = "the login time-out";
        {
            // The control applies to the login only while this object lives. The inner block ends
            // it before the checks, which read what the login left in control. A user name per
            // attempt keeps the logins apart.
            ScopedWaitControl scope(control);
            EXPECT_NE(0, p->login(L"http://idp.localhost:" + std::to_wstring(idpPort),
                                  L"zed" + std::to_wstring(attempt), L"pw", nullptr));
        }
        EXPECT_TRUE(control.timedOut);
        EXPECT_NE(std::string::npos, p->errorText.find("login time-out")) << p->errorText;
        // "not found" is how a page without its form is reported. The part of the page that did
        // arrive has no form, so this would be the message if the cut-off page were examined as if
        // it were whole.
        EXPECT_EQ(std::string::npos, p->errorText.find("not found")) << p->errorText;
    }
    // The order matters: the thread is told to stop, then waited for, and only then is the
    // listener closed, because the thread polls it until it ends.
    stop = true;
    server.join();
    ::close(listener);
}

// Every TEST_P runs twice, and the lambda names the runs, so a test shows up with the ending /http
// or /https. Test names allow only letters, digits and underscores, which both words satisfy.
INSTANTIATE_TEST_SUITE_P(HttpAndHttps, SsoFlowTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

} // namespace
