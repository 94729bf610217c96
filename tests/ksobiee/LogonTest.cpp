// Logon, session environment, logoff and the transport's failure rules,
// against the in-process BI server.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kstest;

namespace
{

// Names are compared exactly, case included, and the first match is returned. A missing header
// gives "<absent>" instead of an empty text, so a test can tell a header that was not sent from
// one sent without a value.
std::string header(const HttpPost& post, const std::string& name)
{
    for (const auto& h : post.headers)
        if (h.first == name)
            return h.second;
    return "<absent>";
}

// One client with a MiniServer of its own, so no request log or session leaks from one test to the
// next. The client counts its pauses through the address of `pauses`, so a Session must stay where
// it was built while its client is used. The client is declared last and is therefore destroyed
// before the counter.
struct Session {
    std::shared_ptr<MiniServer> server = std::make_shared<MiniServer>();
    int pauses = 0;
    std::unique_ptr<CQuorvaneEx2> client;
    explicit Session(bool v5 = false) { client = makeClient(server, v5, &pauses); }
    // Returns the result's number, 0 for success. The host goes in as SRV1 and is expected back in
    // lower case by the logon test; the password holds &, < and >, so every logon made through
    // here also goes through the XML escaping.
    int logon(ErrorInfo& e)
    {
        return client->logonWithCredentials(L"SRV1", L"9502", L"alice", L"s3cr&t<pw>", e).code();
    }
};

} // namespace

TEST(Envelope, HeadsHaveTheDocumentedLengths)
{
    // The two heads differ only in their namespace declaration: the v6 address has 30 characters
    // and the v5 one 32, hence 150 and 152. A space lost or added between the elements shows up
    // here before any request is compared.
    EXPECT_EQ(150u, std::wstring(kEnvelopeHeadV6).size());
    EXPECT_EQ(152u, std::wstring(kEnvelopeHeadV5).size());
}

// The parameter is the v5 flag handed to Session: false runs the sequence with the v6 namespace
// and true with the v5 one.
class LogonSequence : public ::testing::TestWithParam<bool>
{
};

TEST_P(LogonSequence, LogonEnvironmentLogoffSendGoldenRequests)
{
    const bool v5 = GetParam();
    Session s(v5);
    ErrorInfo error;
    // Everything below depends on this session, so a failure stops the test here. The id checked
    // next is the server's first one; a second logon would get sid-2.
    ASSERT_EQ(0, s.logon(error));
    EXPECT_EQ(L"sid-1-7f3a9c2e5b", s.client->sessionId);
    EXPECT_EQ(L"http://srv1", s.client->connection.biServer);
    ASSERT_EQ(1u, s.server->clients.size());
    EXPECT_EQ(L"http://srv1:9502/analytics", s.server->clients[0].url);
    EXPECT_EQ(300u, s.server->clients[0].timeoutSeconds);
    EXPECT_TRUE(s.server->clients[0].validateCertificates);

    std::wstring version;
    EXPECT_EQ(0, s.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_EQ(0, s.client->logoff().code());
    EXPECT_TRUE(s.client->sessionId.empty());

    // Written out in full and not built from kEnvelopeHeadV6 or kEnvelopeHeadV5, so a changed
    // constant makes the comparison fail instead of changing the expectation with it.
    const std::string head = v5 ? "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                  "xmlns:v5=\"com.siebel.analytics.web/soap/v5\"><soapenv:Header/> <soapenv:Body>"
                                : "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                  "xmlns:v6=\"urn://oracle.bi.webservices/v6\"><soapenv:Header/> <soapenv:Body>";
    const std::string tail = "</soapenv:Body> </soapenv:Envelope>";
    const std::string p = v5 ? "v5" : "v6";
    // The bodies are compared byte for byte, spaces included: logon and logoff have a space
    // between their elements, getSessionEnvironment has none. The password s3cr&t<pw> must arrive
    // as s3cr&amp;t&lt;pw&gt;, escaped once.
    const std::string golden[] = {
        head + "<" + p + ":logon> <" + p + ":name>alice</" + p + ":name> <" + p + ":password>s3cr&amp;t&lt;pw&gt;</" +
            p + ":password> </" + p + ":logon>" + tail,
        head + "<" + p + ":getSessionEnvironment><" + p + ":sessionID>sid-1-7f3a9c2e5b</" + p + ":sessionID></" + p +
            ":getSessionEnvironment>" + tail,
        head + "<" + p + ":logoff> <" + p + ":sessionID>sid-1-7f3a9c2e5b</" + p + ":sessionID> </" + p + ":logoff>" +
            tail,
    };
    const char* actions[] = {"#logon", "#getSessionEnvironment", "#logoff"};
    // The loop below indexes the log, so a wrong count has to end the test first. It also shows
    // that none of the three calls sent anything extra.
    ASSERT_EQ(3u, s.server->log.size());
    for (size_t i = 0; i < 3; ++i) {
        const HttpPost& post = s.server->log[i].post;
        EXPECT_EQ(golden[i], post.body) << actions[i];
        EXPECT_EQ("/saw.dll?SoapImpl=nQSessionService", post.relativeUri);
        EXPECT_EQ(actions[i], header(post, "SOAPAction"));
        EXPECT_EQ("text/xml; charset=utf-8", header(post, "Content-Type"));
        EXPECT_EQ("Quorvane v5.12.0.0523", header(post, "User-Agent"));
        // This test gives the provider no cookie text, and then the header must be left out
        // altogether, not sent empty.
        EXPECT_EQ("<absent>", header(post, "Cookie"));
    }
}

INSTANTIATE_TEST_SUITE_P(V6AndV5, LogonSequence, ::testing::Values(false, true));

// A missing server or port is reported ahead of a missing user or password: the row with all four
// empty gives UNKNOWN, not S3JT2YUU. The empty log shows that the values are checked before
// anything is sent.
TEST(Logon, MissingValuesFailWithoutARequest)
{
    struct Case {
        const wchar_t *server, *port, *user, *password;
        const wchar_t* code;
    } cases[] = {
        {L"", L"9502", L"alice", L"pw", L"UNKNOWN"},
        {L"srv1", L"", L"alice", L"pw", L"UNKNOWN"},
        {L"", L"", L"", L"", L"UNKNOWN"},
        {L"srv1", L"9502", L"", L"pw", L"S3JT2YUU"},
        {L"srv1", L"9502", L"alice", L"", L"S3JT2YUU"},
    };
    for (const Case& c : cases) {
        Session s;
        ErrorInfo error;
        EXPECT_EQ(-1, s.client->logonWithCredentials(c.server, c.port, c.user, c.password, error).code());
        EXPECT_EQ(c.code, error.codeText);
        EXPECT_TRUE(s.server->log.empty());
        EXPECT_TRUE(s.client->sessionId.empty());
    }
}

// The refusal comes from the server, so exactly one request is logged. No session came of it, so
// the logoff after it succeeds without sending anything and the log stays at one.
TEST(Logon, WrongPasswordIsAnAuthenticationFailure)
{
    Session s;
    ErrorInfo error;
    EXPECT_EQ(-1, s.client->logonWithCredentials(L"srv1", L"9502", L"alice", L"wrong", error).code());
    EXPECT_EQ(L"S3JT2YUU", error.codeText);
    EXPECT_EQ(3, error.getErrorCode());
    EXPECT_TRUE(s.client->sessionId.empty());
    EXPECT_EQ(1u, s.server->log.size());
    // Nothing to log off.
    EXPECT_EQ(0, s.client->logoff().code());
    EXPECT_EQ(1u, s.server->log.size());
}

// A refused logon's fault may echo the password in whatever form its server
// writes it (the driver's own "&amp;" "&lt;" with quotes left as they are,
// full escaping, numeric references): neither the application's message nor
// the HTTP dump shows it, and the server's words around it stay its own. The
// answers to every other request are the server's text as it is, whatever
// letters they share with the password.
TEST(Logon, AnEchoedPasswordIsMaskedAsAWordAndNothingElseIs)
{
    // The HTTP dump lies beside the trace log, under the same name with -w.txt added. Its path is
    // the same for every session of the process.
    const std::string dumpPath = wideToUtf8(getAppConstants().traceLog().filePath()) + "-w.txt";
    struct Case {
        const char* password;
        const char* echoed; // as the fault's XML holds it
        const char* message;
    };
    // The first three rows are one password in three ways of escaping it. The last is the single
    // letter a, which also occurs in Authentication, as, alice, failed and password: masking each
    // occurrence would spoil those words, so only the echoed word itself may be replaced.
    const Case cases[] = {
        {"a&b<c\"d'e", "a&amp;b&lt;c\"d'e", "Authentication as user alice failed: password ****** refused."},
        {"a&b<c\"d'e", "a&amp;b&lt;c&quot;d&apos;e", "Authentication as user alice failed: password ****** refused."},
        {"a&b<c\"d'e", "a&#38;b&#x3C;c&#34;d&#39;e", "Authentication as user alice failed: password ****** refused."},
        {"a", "a", "Authentication as user alice failed: password ****** refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echoed);
        Session s;
        // Earlier sessions have written to the same dump. Remembering its length lets the checks
        // below read only what this case added.
        const size_t dumpBefore = readFile(dumpPath).size();
        // A reply queued under an action is used up by one request of that action; once the queue
        // is empty the server answers by itself again.
        s.server->inject["#logon"].push_back(
            Reply::ok(soapFault("S3JT2YUU",
                                std::string("Authentication as user alice failed: password ") + c.echoed + " refused."),
                      500));
        ErrorInfo error;
        EXPECT_EQ(-1, s.client->logonWithCredentials(L"srv1", L"9502", L"alice", utf8ToWide(c.password), error).code());
        EXPECT_EQ(utf8ToWide(c.message), error.message);
        const std::string dump = readFile(dumpPath).substr(dumpBefore);
        EXPECT_NE(std::string::npos, dump.find("Authentication as user alice failed: password ****** refused."))
            << dump;
        // The search takes in the words around the password. For the password a, a search for the
        // letter alone would hit the rest of the sentence and fail even with correct masking.
        EXPECT_EQ(std::string::npos, dump.find(std::string("password ") + c.echoed + " refused")) << dump;
    }

    // A password that is also a table's name or a piece of the version: the
    // answers to later requests are not changed.
    Session s;
    // The password 12 is also the start of the version 12.2.1.4.0. If masking reached beyond the
    // logon's answer, the version would come back as ******.2.1.4.0.
    s.server->password = "12";
    ErrorInfo error;
    ASSERT_EQ(0, s.client->logonWithCredentials(L"srv1", L"9502", L"alice", L"12", error).code()) << error.message;
    const size_t dumpBefore = readFile(dumpPath).size();
    std::wstring version;
    ASSERT_EQ(0, s.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_NE(std::string::npos, readFile(dumpPath).substr(dumpBefore).find(">12.2.1.4.0<"));
}

// Each value is the other's placeholder. If the template were filled one name after the other, the
// user [password] put in first would be replaced again by the next step. The expected body comes
// out only when inserted values are not searched for placeholders.
TEST(Logon, PlaceholderTextInValuesIsSentLiterally)
{
    Session s;
    s.server->user = "[password]";
    s.server->password = "[user]";
    ErrorInfo error;
    ASSERT_EQ(0, s.client->logonWithCredentials(L"srv1", L"9502", L"[password]", L"[user]", error).code());
    EXPECT_NE(std::string::npos,
              s.server->log[0].post.body.find("<v6:name>[password]</v6:name> <v6:password>[user]</v6:password>"));
}

TEST(Relogin, ExpiredSessionRelogsInAndResendsWithTheNewId)
{
    Session s;
    ErrorInfo error;
    ASSERT_EQ(0, s.logon(error));
    s.server->validSessions.clear(); // the server forgot the session
    std::wstring version;
    EXPECT_EQ(0, s.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_EQ(L"sid-2-7f3a9c2e5b", s.client->sessionId);
    // The log holds the logon, the request refused with sid-1, the new logon and the same request
    // with sid-2. The caller sees only the success; the checks below prove that the resent body
    // was built with the new id and was not a copy of the first.
    ASSERT_EQ(4u, s.server->log.size());
    EXPECT_EQ("#logon", s.server->log[2].action());
    EXPECT_EQ("sid-1-7f3a9c2e5b", elementText(s.server->log[1].post.body, "sessionID"));
    EXPECT_EQ("sid-2-7f3a9c2e5b", elementText(s.server->log[3].post.body, "sessionID"));
}

// Elsewhere an invalid session leads to a new logon. When the logon itself gets that answer, a
// further logon would only repeat the situation, so a single request must be logged.
TEST(Relogin, InvalidSessionAnswerToLogonEndsThere)
{
    Session s;
    s.server->inject["#logon"].push_back(Reply::ok(soapFault("IAI2Z2JJ", "Invalid session"), 500));
    ErrorInfo error;
    EXPECT_EQ(-1, s.logon(error));
    EXPECT_EQ(1u, s.server->log.size());
    EXPECT_TRUE(s.client->sessionId.empty());
}

TEST(Relogin, ReloginWhoseLogonIsToldInvalidSessionDoesNotRecurse)
{
    Session s;
    ErrorInfo error;
    ASSERT_EQ(0, s.logon(error));
    s.server->validSessions.clear();
    // Queued after the first logon has succeeded, so it meets the logon that the expired session
    // sets off. That one must fail the call instead of starting yet another.
    s.server->inject["#logon"].push_back(Reply::ok(soapFault("IAI2Z2JJ", "Invalid session"), 500));
    std::wstring version;
    EXPECT_LT(s.client->getSessionEnvironment(version), 0);
    EXPECT_EQ(3u, s.server->log.size()); // logon, environment, failed relogin
}

// A retry would open a new session only to close it. The log must therefore hold the first logon
// and one logoff, and the local session id is cleared even though the server refused.
TEST(Relogin, LogoffIsNeverRetriedWithANewSession)
{
    Session s;
    ErrorInfo error;
    ASSERT_EQ(0, s.logon(error));
    s.server->validSessions.clear();
    // The server's refusal is reported; the session is dropped all the same.
    ErrorInfo why;
    EXPECT_NE(0, s.client->logoff(&why).code());
    EXPECT_NE(std::wstring::npos, why.message.find(L"nvalid")) << why.message;
    EXPECT_TRUE(s.client->sessionId.empty());
    EXPECT_EQ(2u, s.server->log.size());
    EXPECT_EQ(0, s.server->count("#logon") - 1);
}

TEST(Transport, LostConnectionIsResentOnceAfterThePause)
{
    Session s;
    ErrorInfo error;
    ASSERT_EQ(0, s.logon(error));
    // 12152 is the one failure number that the client answers with a resend. The single queued
    // failure is used up by the first attempt, so the second gets the real answer: two requests,
    // one pause.
    s.server->inject["#getSessionEnvironment"].push_back(Reply::fail(12152));
    std::wstring version;
    EXPECT_EQ(0, s.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_EQ(1, s.pauses);
    EXPECT_EQ(2, s.server->count("#getSessionEnvironment"));

    // Three failures are queued but only two may be used: the request and its one resend. The
    // totals carry on from above, so the count goes from 2 to 4 and the pauses from 1 to 2; a
    // third attempt would make it 5.
    s.server->inject["#getSessionEnvironment"] = {Reply::fail(12152), Reply::fail(12152), Reply::fail(12152)};
    EXPECT_EQ(-1, s.client->getSessionEnvironment(version));
    EXPECT_EQ(2, s.pauses);
    EXPECT_EQ(4, s.server->count("#getSessionEnvironment"));
}

// These failures end the call at the first attempt, without a pause. The failure number becomes
// the code text, and the HTTP status stays 0 because no answer came.
TEST(Transport, OtherTransportFailuresAreNotResent)
{
    for (int code : {12029, 12002}) {
        Session s;
        s.server->inject["#logon"].push_back(Reply::fail(code));
        ErrorInfo error;
        EXPECT_EQ(-1, s.logon(error));
        EXPECT_EQ(std::to_wstring(code), error.codeText);
        // The library's wording with its number is for the log; the user reads the failure.
        EXPECT_EQ(L"scripted failure", error.message);
        EXPECT_EQ(0, error.httpStatus);
        EXPECT_EQ(0, s.pauses);
        EXPECT_EQ(1u, s.server->log.size());
    }
}

// Under a request-failure note (a catalog function's several requests) the
// first request without an answer is kept, and the requests after it on that
// thread fail with it unsent; an answer, even a fault, or a lost connection
// the resend mended, is no such failure.
TEST(Transport, UnansweredRequestUnderANoteEndsTheRequestsAfterIt)
{
    // The rows part failures that left the request without an answer from those that did not. A
    // connection lost once is mended by the resend, and a fault is an answer, so neither is noted.
    const struct {
        const char* name;
        std::vector<Reply> replies; // of the first #getSessionEnvironment
        bool noted;
        const wchar_t* code; // of the noted failure
    } cases[] = {
        {"time-out", {Reply::fail(12002)}, true, L"12002"},
        {"cannot connect", {Reply::fail(12029)}, true, L"12029"},
        {"lost twice", {Reply::fail(12152), Reply::fail(12152)}, true, L"12152"},
        {"lost once, resent", {Reply::fail(12152)}, false, L""},
        {"fault", {Reply::ok(soapFault("XYZ", "metadata service down"), 500)}, false, L""},
    };
    for (const auto& c : cases) {
        Session s;
        ErrorInfo logon;
        ASSERT_EQ(0, s.logon(logon)) << c.name;
        const size_t before = s.server->log.size();
        std::wstring version;
        {
            // The note works for as long as it is in scope. The block ends before the last checks
            // so that they run without it.
            ScopedRequestFailureNote note;
            s.server->inject["#getSessionEnvironment"] = {c.replies.begin(), c.replies.end()};
            (void)s.client->getSessionEnvironment(version); // the note is what is looked at
            const RequestFailure* failure = note.failure();
            ASSERT_EQ(c.noted, failure != nullptr) << c.name;
            // The failure can also be reached without the note at hand: currentRequestFailure
            // gives the very same object while the note lives, and null once it is gone.
            EXPECT_EQ(failure, currentRequestFailure()) << c.name;
            // Counted only now, since the first call may have sent one request or two, depending
            // on whether it was resent.
            const size_t sent = s.server->log.size();
            ErrorInfo error;
            if (c.noted) {
                EXPECT_EQ(L"getSessionEnvironment", failure->operation) << c.name;
                EXPECT_EQ(c.code, failure->error.codeText) << c.name;
                EXPECT_EQ(L"scripted failure", failure->error.message) << c.name;
                std::vector<std::wstring> names;
                // A different operation is used on purpose of the check: the noted failure stops
                // whatever request comes next, not just a repeat of the one that failed. The
                // unchanged log shows that it was stopped before sending.
                EXPECT_NE(0, s.client->getSubjectAreas(names)) << c.name;
                EXPECT_EQ(sent, s.server->log.size()) << c.name << ": sent after the failure";
            } else {
                EXPECT_EQ(0, s.client->getSessionEnvironment(version)) << c.name;
                EXPECT_EQ(sent + 1, s.server->log.size()) << c.name;
            }
        }
        // Without the note every request is sent again.
        EXPECT_EQ(nullptr, currentRequestFailure()) << c.name;
        // The queued replies of each row have been used up by now, so the request is answered
        // normally. Success here shows that the failure went away with the note and left nothing
        // behind in the client.
        const size_t sent = s.server->log.size();
        EXPECT_EQ(0, s.client->getSessionEnvironment(version)) << c.name;
        EXPECT_EQ(sent + 1, s.server->log.size()) << c.name;
        EXPECT_GT(s.server->log.size(), before) << c.name;
    }
}

// A 500 with an HTML page has a table entry of its own, number 15; the other rows share number 5
// and a message made from the status line. The page is recognised in capitals and after leading
// white space, and an empty reason leaves no double space: "HTTP 503 from ".
TEST(Transport, ErrorStatusesWithoutAFaultSayStatusAndServer)
{
    struct Case {
        int status;
        const char* reason;
        const char* body;
        bool html;
        int code;
        const char* message; // start of the message; the server's host:port follows " from "
    } cases[] = {
        {500, "Internal Server Error", "  \n<HTML><body>Internal error</body></html>", true, 15,
         "PostRequest->Server returned returned status code : 500"},
        {404, "Not Found", "<html><body>no such page</body></html>", true, 5, "HTTP 404 Not Found from "},
        {503, "", "<HTML>busy</HTML>", true, 5, "HTTP 503 from "},
        // A proxy's plain answer, or none at all.
        {502, "Bad Gateway", "Bad Gateway", false, 5, "HTTP 502 Bad Gateway from "},
        {504, "Gateway Timeout", "", false, 5, "HTTP 504 Gateway Timeout from "},
    };
    for (const Case& c : cases) {
        Session s;
        Reply reply = Reply::ok(c.body, c.status);
        reply.reason = c.reason;
        s.server->inject["#logon"].push_back(reply);
        ErrorInfo error;
        EXPECT_EQ(-1, s.logon(error));
        EXPECT_EQ(c.code, error.getErrorCode()) << c.status;
        EXPECT_EQ(c.html, error.html) << c.status;
        EXPECT_EQ(c.status, error.httpStatus);
        // Calling rfind with position 0 can match only at the very start, so a result of 0 means
        // that the message begins with the expected text.
        EXPECT_EQ(0u, error.message.rfind(utf8ToWide(c.message), 0)) << wideToUtf8(error.message);
        // Where the status came from, for the user (appended to the table's text for 500).
        EXPECT_EQ(0u, error.failedWhere.rfind(L"HTTP " + std::to_wstring(c.status), 0))
            << wideToUtf8(error.failedWhere);
        EXPECT_NE(std::wstring::npos, error.failedWhere.find(L" from ")) << wideToUtf8(error.failedWhere);
        EXPECT_TRUE(s.client->sessionId.empty());
    }
}

// A logon answered with something that is no logon answer says what came
// back and from where, as a query's answer does, not only that the
// connection failed.
TEST(Transport, LogonAnswersWithoutASessionSayWhatTheyAre)
{
    struct Case {
        const char* name;
        // A std::string and not a plain pointer, because the gzip row contains zero bytes. That
        // row also passes its length of 10; without it the text would end at the first zero, after
        // three bytes.
        std::string body;
        const char* says;
    } cases[] = {
        {"HTML page", "<!DOCTYPE html><html><body>Sign in</body></html>", "it is an HTML page"},
        {"gzip body", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "<soap", "gzip-compressed"},
        {"empty", "", "the answer was empty"},
        {"other SOAP answer", "<soap:Envelope><soap:Body><x/></soap:Body></soap:Envelope>",
         "it is a SOAP answer without the logon's result"},
        {"broken XML", "<soap:Envelope><soap:Body>", "it is not well-formed XML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        // Each reply has status 200, so the client has only the body to tell it that this is no
        // logon answer.
        s.server->inject["#logon"].push_back(Reply::ok(c.body, 200));
        ErrorInfo error;
        EXPECT_EQ(-1, s.logon(error));
        const std::string message = wideToUtf8(error.message);
        EXPECT_EQ(0u, message.rfind("The BI server's answer to the logon could not be read: ", 0)) << message;
        EXPECT_NE(std::string::npos, message.find(c.says)) << message;
        EXPECT_NE(std::string::npos, message.find("(from srv1:9502)")) << message;
        EXPECT_TRUE(s.client->sessionId.empty());
    }
}

// The status is 500 here too, but the body is a fault: the fault's code is reported, and the text
// about status and server stays empty.
TEST(Transport, SoapFaultsCarryNoStatusText)
{
    Session s;
    s.server->inject["#logon"].push_back(Reply::ok(soapFault("S3JT2YUU", "Invalid user"), 500));
    ErrorInfo error;
    EXPECT_EQ(-1, s.logon(error));
    EXPECT_EQ(L"S3JT2YUU", error.codeText);
    EXPECT_TRUE(error.failedWhere.empty()) << wideToUtf8(error.failedWhere);
}

// The provider keeps one text wide and the other narrow. They are joined in this order with a
// semicolon between them into a single header.
TEST(Transport, CookieHeaderCarriesBothProviderTexts)
{
    Session s;
    s.client->getProvider()->cookie = L"OAMAuthnCookie=abc";
    s.client->getProvider()->customInfo.nqidCookie = "extra=1";
    ErrorInfo error;
    ASSERT_EQ(0, s.logon(error));
    EXPECT_EQ("OAMAuthnCookie=abc;extra=1", header(s.server->log[0].post, "Cookie"));
}

// Both ways of posting are given the same replies, and they differ in two of them: a 401 starts a
// new login only in PostRequest, a rejected credential only in PostRequestEx. A login page sent
// with status 200 does so in both.
TEST(SsoRelogin, IdentityProviderAnswersStartAFreshLoginPerVariant)
{
    struct Case {
        bool reportVariant;
        Reply reply;
        bool relogin;
    } cases[] = {
        {false, Reply::ok("<html>login</html>", 401), true},
        {true, Reply::ok("<html>login</html>", 401), false},
        {false, Reply::ok("<html>login</html>", 200), true},
        {true, Reply::ok("<html>login</html>", 200), true},
        // The default provider on a server that is not a cloud server: a
        // rejected credential is just that.
        {false, Reply::ok(soapFault("S3JT2YUU", "rejected"), 500), false},
        {true, Reply::ok(soapFault("S3JT2YUU", "rejected"), 500), true},
    };
    for (const Case& c : cases) {
        auto server = std::make_shared<MiniServer>();
        auto client = makeClient(server);
        // Set before the logon because it decides the address as well: with single sign-on the
        // requests go to /analytics-ws, as the last check of the loop confirms.
        client->connection.useSso = 1;
        ErrorInfo e;
        ASSERT_EQ(0, client->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
        server->inject["#getSessionEnvironment"].push_back(c.reply);
        // The session is given as the placeholder [sId] and not as an id, so the request sent
        // after a new login can carry the new session.
        const SoapBody body{L"<v6:getSessionEnvironment><v6:sessionID>[sId]</v6:sessionID></v6:getSessionEnvironment>",
                            {}};
        ErrorInfo error;
        int r;
        if (c.reportVariant) {
            ReportRequest request;
            request.error = &error;
            request.service = L"SoapImpl=nQSessionService";
            request.action = L"#getSessionEnvironment";
            request.body = body;
            std::string second;
            request.secondAnswer = &second;
            r = client->api().PostRequestEx(request);
            EXPECT_EQ(c.relogin, request.answer.find("12.2.1.4.0") != std::string::npos);
            // The second answer is filled in every row, also where no new login takes place.
            EXPECT_FALSE(second.empty());
        } else {
            std::string answer;
            XmlDocument doc;
            r = client->api().PostRequest(L"SoapImpl=nQSessionService", L"#getSessionEnvironment", body, answer, &error,
                                          doc);
            EXPECT_EQ(c.relogin, answer.find("12.2.1.4.0") != std::string::npos);
        }
        // The result is 0 even where the login page or the fault was left standing. A caller has
        // to look at the answer or the error to know whether the data came.
        EXPECT_EQ(0, r);
        // The first logon counts as one, so 2 means exactly one new login and 1 means none.
        EXPECT_EQ(c.relogin ? 2 : 1, server->count("#logon")) << c.reportVariant << " " << c.reply.status;
        EXPECT_EQ(L"http://srv1:9502/analytics-ws", server->clients.back().url);
    }
}

namespace
{

// A provider whose logins answer from a script: each answer says whether the
// cookie came from the table (no password posted) and the result.
class ScriptedSso : public CKSsso
{
  public:
    struct Answer {
        bool fromCache;
        int result;
    };
    // The list must not be empty: login reads at least its first entry, and at() throws when there
    // is none.
    explicit ScriptedSso(std::vector<Answer> answers) : CKSsso(nullptr, SSO_OAM), answers_(std::move(answers)) {}
    int login(const std::wstring&, const std::wstring&, const std::wstring&, std::wstring*) override
    {
        // Once the script is used up its last answer repeats: with two answers, calls one, two and
        // three get the first, the second and the second again.
        const Answer a = answers_.at(std::min(calls_++, answers_.size() - 1));
        // Sets the fields a caller reads after a login: where the cookie came from, the cookie
        // itself, emptied on failure, and a text that only a refusal has. An answer from the table
        // is not counted in posts, as no password left the client for it.
        cookieFromCache = a.fromCache;
        posts += a.fromCache ? 0 : 1;
        cookie = a.result == 0 ? L"OAMAuthnCookie_obiee=t;" : L"";
        errorText = a.result == SSO_REJECTED ? "the access manager did not accept the password at idp:1" : "";
        return a.result;
    }
    int posts = 0;

  private:
    std::vector<Answer> answers_;
    size_t calls_ = 0;
};

// The BI client's provider replaced by a scripted one (owned by the client).
struct ProviderSlot : ksobiee_base {
    static void replace(ksobiee_base& client, CKSsso* provider)
    {
        // A pointer to member formed through a derived class may name a protected member, and its
        // type still belongs to ksobiee_base. It can therefore be applied to a client that is no
        // ProviderSlot.
        CKSsso*& slot = client.*(&ProviderSlot::provider);
        // The client owns its provider, so the old one is deleted here and the new one must not be
        // deleted by the test. A pointer taken from getProvider before this call is no longer
        // valid.
        delete slot;
        slot = provider;
    }
};

} // namespace

TEST(SsoLogon, APasswordIsPostedAgainOnlyAfterACachedCookieAndARefusalStandsForTheConnect)
{
    using A = ScriptedSso::Answer;
    // In the first two rows the refused cookie came from the table, so the password may be posted
    // once. In the last two it was posted at once; their second answer would succeed, and the
    // expected failure shows that the logon never asks for it.
    struct Case {
        const char* name;
        std::vector<A> answers;
        int result;
        int posts;
    } cases[] = {
        {"cached cookie refused, then the password", {{true, SSO_REJECTED}, {false, 0}}, 0, 1},
        {"cached cookie refused, then the password refused",
         {{true, SSO_REJECTED}, {false, SSO_REJECTED}},
         SSO_REJECTED,
         1},
        {"password refused", {{false, SSO_REJECTED}, {false, 0}}, SSO_REJECTED, 1},
        {"other failure", {{false, SSO_FAILED}, {false, 0}}, SSO_FAILED, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bi = std::make_shared<MiniServer>();
        auto client = makeClient(bi);
        auto* sso = new ScriptedSso(c.answers);
        ProviderSlot::replace(*client, sso);
        client->connection.useSso = 1;
        // A server of its own per case: the failure of one is no answer for another.
        const std::wstring server = L"srv" + std::to_wstring(++n);
        ErrorInfo error;
        EXPECT_EQ(c.result, client->logonWithCredentials(server, L"9502", L"alice", L"s3cr&t<pw>", error).code());
        EXPECT_EQ(c.posts, sso->posts);
        if (c.result == SSO_REJECTED) {
            // A refusal by the access manager has number 4, while a wrong password told by the BI
            // server itself has number 3.
            EXPECT_EQ(4, error.getErrorCode());
            EXPECT_NE(std::wstring::npos, error.message.find(L"did not accept the password at idp:1")) << error.message;
        }
        // The BI server sees a logon only after the provider has delivered a cookie; a failed
        // login must not reach it.
        EXPECT_EQ(c.result == 0 ? 1 : 0, bi->count("#logon"));
        if (c.result == 0)
            continue;
        // The immediate second attempt gets the failure's answer; after a
        // refusal the later ones of the connect do too, after another
        // failure they try again.
        ErrorInfo again;
        EXPECT_EQ(c.result, client->relogin(again).code());
        EXPECT_EQ(c.posts, sso->posts);
        // After SSO_REJECTED the script is not asked again, so posts stays at 1. After SSO_FAILED
        // this attempt does log in, takes the script's second answer, 0, and brings posts from 1
        // to 2.
        EXPECT_EQ(c.result == SSO_REJECTED ? SSO_REJECTED : 0, client->relogin(again).code());
        EXPECT_EQ(c.posts + (c.result == SSO_REJECTED ? 0 : 1), sso->posts);
    }
}
