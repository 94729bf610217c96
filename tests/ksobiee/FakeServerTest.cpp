// The BI client over real HTTP against the fake BI server on 127.0.0.1.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kstest;

namespace
{

// The password carries &, < and >, so a logon in these tests works only if they survive the trip
// through the XML request. DumpAndLogHoldNoSecrets searches for the pieces "Pa55" and "secret", so
// a change here needs the same change there.
const char* const kPassword = "Pa55&<secret>";

// Builds the answer set the tests share: one user and 250 rows for statements that contain FROM
// "Sales". At 100 rows a page this gives pages of 100, 100 and 50, which several tests expect
// literally. The Sales answer must stay at queries[0], as the not-ready test changes it through
// that index.
fakebi::Scenario baseScenario()
{
    fakebi::Scenario s;
    s.users.push_back({"alice", kPassword});
    s.serverVersion = "12.2.1.4.0";
    fakebi::QueryAnswer q;
    q.match = fakebi::SqlMatch::Substring;
    q.sql = "FROM \"Sales\"";
    q.columns = {{"\"Orders\".\"Id\"", "integer", "", ""},
                 {"\"Orders\".\"Name\"", "varchar", "", ""},
                 {"\"Orders\".\"Day\"", "date", "", ""}};
    // The Id equals the row index, so a test can spot a lost, repeated or misplaced row by value.
    // Name is NULL where the index divides by 7: row 245 (35 * 7) is NULL, while row 249 holds
    // "n&249", whose & also has to come through XML intact.
    for (int i = 0; i < 250; ++i)
        q.rows.push_back({std::to_string(i),
                          i % 7 == 0 ? std::nullopt : std::optional<std::string>("n&" + std::to_string(i)),
                          std::string("2024-01-01")});
    s.queries.push_back(q);
    return s;
}

// Sets only the operation and the kind; a test that needs hangMs, onCall or served sets them on
// the returned rule.
fakebi::FaultRule fault(const std::string& operation, fakebi::FaultKind kind)
{
    fakebi::FaultRule r;
    r.operation = operation;
    r.kind = kind;
    return r;
}

// A running fake server with a client set up to talk to it. The client is declared after the
// server and so destroyed first, while the server still exists. The pause callback captures this,
// so a Live must stay where it was constructed.
struct Live {
    fakebi::FakeBiServer server;
    int pauses = 0;
    std::unique_ptr<CQuorvaneEx2> client;
    explicit Live(fakebi::Scenario s = baseScenario(), bool v5 = false) : server(std::move(s))
    {
        server.start();
        // The v5 flag decides the version the server sees in the requests: "v5" when true, "v6"
        // when false, as LiveSequence checks.
        client =
            std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false, v5, L"(1=2)", L"");
        // The callback counts instead of waiting, so pauses tells a test how many times the client
        // went through its own resend path.
        client->api().setResendPause([this] { ++pauses; });
    }
    std::wstring port() const { return std::to_wstring(server.port()); }
    // Returns the result code, 0 for success and -1 for failure in these tests; the details land
    // in e.
    int logon(ErrorInfo& e, const std::wstring& password = utf8ToWide(kPassword))
    {
        return client->logonWithCredentials(L"127.0.0.1", port(), L"alice", password, e).code();
    }
};

// A paged query on the "Sales" answer of the base scenario, schema and data,
// 100 rows a page.
struct SalesQuery {
    std::wstring sql = L"SELECT \"Orders\".\"Id\" FROM \"Sales\"";
    QueryOptions options;
    ResultSet rs;
    ErrorInfo qe;
    // Holds raw pointers to the sql, options, rs and qe members beside it. Don't copy or move a
    // SalesQuery: the q of the copy would still point into the original.
    QueryRequest q;
    SalesQuery()
    {
        q.sqlText = &sql;
        q.kind = 0;
        q.options = &options;
        q.rowsPerFetch = 100;
        q.resultSet = &rs;
        q.error = &qe;
    }
};

} // namespace

// The parameter is the v5 flag of Live, so the same sequence runs once in each protocol version.
class LiveSequence : public ::testing::TestWithParam<bool>
{
};

TEST_P(LiveSequence, LogonEnvironmentLogoff)
{
    Live l(baseScenario(), GetParam());
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e)) << e.codeText << " " << e.message;
    std::wstring version;
    EXPECT_EQ(0, l.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_EQ(0, l.client->logoff().code());
    // Asks the server, not the client, whether the session is gone, so a logoff that merely
    // cleared local state would fail here.
    EXPECT_EQ(0u, l.server.openSessions());
    const auto requests = l.server.requests();
    // One request each for logon, environment and logoff; a hidden resend or an additional logon
    // would raise the count.
    ASSERT_EQ(3u, requests.size());
    for (const auto& r : requests) {
        EXPECT_EQ("", r.problem) << r.action;
        EXPECT_EQ(GetParam() ? "v5" : "v6", r.version);
        EXPECT_EQ("/analytics/saw.dll?SoapImpl=nQSessionService", r.target);
    }
}

INSTANTIATE_TEST_SUITE_P(V6AndV5, LiveSequence, ::testing::Values(false, true));

// Both failures return -1, so only the error code tells them apart: 3 for a rejected password, 15
// for an HTML page where a SOAP answer was expected.
TEST(Live, WrongPasswordAndHtmlErrorPage)
{
    Live l;
    ErrorInfo e;
    EXPECT_EQ(-1, l.logon(e, L"nope"));
    EXPECT_EQ(3, e.getErrorCode());

    fakebi::Scenario s = baseScenario();
    s.faults.push_back(fault("logon", fakebi::FaultKind::Html));
    Live h(s);
    ErrorInfo e2;
    EXPECT_EQ(-1, h.logon(e2));
    EXPECT_EQ(15, e2.getErrorCode());
}

TEST(Live, ExpiredSessionIsRenewedAndTheRequestResent)
{
    Live l;
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    // Copied before the sessions expire, because the renewal overwrites sessionId in the client.
    const std::wstring first = l.client->sessionId;
    l.server.expireSessions();
    std::wstring version;
    EXPECT_EQ(0, l.client->getSessionEnvironment(version));
    EXPECT_EQ(L"12.2.1.4.0", version);
    EXPECT_NE(first, l.client->sessionId);
    const auto env = l.server.requests("getSessionEnvironment");
    // A single call by the test makes two requests: the first with the expired id, then, after a
    // second logon, the same operation with the new id.
    ASSERT_EQ(2u, env.size());
    EXPECT_EQ(wideToUtf8(first), env[0].sessionId);
    EXPECT_EQ(wideToUtf8(l.client->sessionId), env[1].sessionId);
    EXPECT_EQ(2, l.server.callCount("logon"));
}

TEST(Live, LostConnectionsAreResentOnce)
{
    for (fakebi::FaultKind kind : {fakebi::FaultKind::Drop, fakebi::FaultKind::Truncate}) {
        fakebi::Scenario s = baseScenario();
        s.faults.push_back(fault("getSessionEnvironment", kind));
        Live l(s);
        ErrorInfo e;
        ASSERT_EQ(0, l.logon(e));
        std::wstring version;
        EXPECT_EQ(0, l.client->getSessionEnvironment(version));
        EXPECT_EQ(L"12.2.1.4.0", version);
        // One resend: ours after the pause, or the HTTP library's own when it
        // finds a kept-alive connection closed before any answer.
        EXPECT_LE(l.pauses, 1);
        // Counted at the server, so the total is two whichever layer did the resend: the spoiled
        // call and the one that brought the version.
        EXPECT_EQ(2u, l.server.requests("getSessionEnvironment").size());
    }
}

TEST(Live, RefusedPortIsNotRetried)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays 0 from the initializer, which makes bind pick a free port; getsockname then
    // reads back which one it was.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd); // nothing listens there now

    // Built directly rather than through Live, which would start a server.
    CQuorvaneEx2 client(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"", L"");
    int pauses = 0;
    client.api().setResendPause([&] { ++pauses; });
    ErrorInfo e;
    EXPECT_EQ(
        -1,
        client.logonWithCredentials(L"127.0.0.1", std::to_wstring(ntohs(addr.sin_port)), L"alice", L"pw", e).code());
    // The same code text as for a refused certificate in the TLS test: in both cases no usable
    // connection came about.
    EXPECT_EQ(L"12029", e.codeText);
    EXPECT_EQ(0, pauses);
}

TEST(Live, HangingServerTimesOut)
{
    fakebi::Scenario s = baseScenario();
    fakebi::FaultRule hang = fault("getSessionEnvironment", fakebi::FaultKind::Hang);
    hang.hangMs = 5000;
    s.faults.push_back(hang);
    Live l(s);
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    // Set after the logon, so only the calls under test run with the short limit. It has to expire
    // before the 5000 ms hang ends, or the call would get its answer.
    l.client->api().setRequestTimeout(1);
    std::wstring version;
    EXPECT_EQ(-1, l.client->getSessionEnvironment(version));
    // A time-out is not treated like a lost connection: the request isn't sent again.
    EXPECT_EQ(0, l.pauses);

    QueryOptions options;
    ResultSet rs;
    ErrorInfo qe;
    fakebi::Scenario q = baseScenario();
    q.faults.push_back(hang);
    // Reuses the hang rule for the query operation; the scenario is then swapped on the running
    // server, so the same client goes on to the second check.
    q.faults.back().operation = "executeSQLQuery";
    l.server.setScenario(q);
    EXPECT_EQ(-1, l.client->executeSqlQuerySync(L"SELECT 1 FROM \"Sales\"", 1, rs, qe, options));
    EXPECT_EQ(8, qe.getErrorCode()); // time-out
}

// Each fetch that returns 0 leaves just its own page in rs, so the test adds up the sizes itself.
// Result 2 means no rows yet and is simply asked again.
TEST(Live, PagedQueryArrivesInPagesWithNullCells)
{
    Live l;
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    SalesQuery paged;
    QueryRequest& q = paged.q;
    ResultSet& rs = paged.rs;
    const ErrorInfo& qe = paged.qe;
    std::vector<size_t> pages;
    ASSERT_EQ(0, l.client->executeSqlQueryPaged(q)) << qe.message;
    pages.push_back(rs.rows().size());
    size_t seen = rs.rows().size();
    // The guard ends the loop should done never be set; the page list below would then show what
    // went wrong.
    for (int guard = 0; !q.done && guard < 10; ++guard) {
        const int r = l.client->fetchNextPage(q);
        ASSERT_TRUE(r == 0 || r == 2) << r;
        if (r == 0) {
            pages.push_back(rs.rows().size());
            // Cells stay in their columns on pages without a schema.
            EXPECT_EQ(std::to_wstring(seen), rs.rows()[0][1]);
            // Serves as the expected first Id of the next page: 100 for the second, 200 for the
            // third.
            seen += rs.rows().size();
        }
    }
    EXPECT_EQ((std::vector<size_t>{100, 100, 50}), pages);
    // The client puts a KSID column in front of the three from the server, which moves Id to index
    // 1, Name to 2 and Day to 3.
    ASSERT_EQ(4u, rs.columns().size());
    EXPECT_EQ(L"KSID", rs.columns()[0].name);
    EXPECT_EQ(sqltype::TYPE_DATE, rs.columns()[3].sqlType);
    // rs now holds the last page, rows 200 to 249, so index 45 is row 245 and index 49 is row 249.
    ASSERT_EQ(50u, rs.rows().size());
    EXPECT_EQ(L"", rs.rows()[45][2]); // row 245: NULL
    EXPECT_EQ(L"n&249", rs.rows()[49][2]);
}

// A query the server has not finished answers pages without rows ("not ready",
// result 2) before its first page and between pages; asking again brings every
// row, in order, with the finished flag only on the last page.
TEST(Live, NotReadyPagesAreAskedAgainUntilTheRowsCome)
{
    fakebi::Scenario s = baseScenario();
    s.queries[0].notReadyPages = 2;
    s.queries[0].notReadyBetweenPages = 2;
    Live l(s);
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    SalesQuery paged;
    QueryRequest& q = paged.q;
    ResultSet& rs = paged.rs;
    // The result of the opening call is element 0, so the list covers the whole exchange and not
    // just the fetches.
    std::vector<int> results{l.client->executeSqlQueryPaged(q)};
    std::vector<size_t> pages;
    size_t next = 0;
    for (int guard = 0; !q.done && guard < 20; ++guard) {
        const int r = l.client->fetchNextPage(q);
        results.push_back(r);
        // Without rows there is nothing to compare. An error code would also pass through here,
        // but it stays in results and fails the comparison below.
        if (r != 0)
            continue;
        pages.push_back(rs.rows().size());
        ASSERT_FALSE(rs.rows().empty());
        EXPECT_EQ(std::to_wstring(next), rs.rows()[0][1]);
        next += rs.rows().size();
    }
    // Two not-ready answers come before each of the three pages, nine results in all: one from the
    // opening call and eight from the loop, well within the guard of 20.
    EXPECT_EQ((std::vector<int>{2, 2, 0, 2, 2, 0, 2, 2, 0}), results);
    EXPECT_EQ((std::vector<size_t>{100, 100, 50}), pages);
    EXPECT_TRUE(q.done);
    ASSERT_EQ(4u, rs.columns().size());
    EXPECT_EQ(L"KSID", rs.columns()[0].name);
}

// In compatibility mode the statement asks for 0 rows per page: no limit, the
// whole answer arrives in the first page.
TEST(Live, ZeroRowsPerFetchBringsEveryRowAtOnce)
{
    Live l(baseScenario(), true);
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    SalesQuery paged;
    paged.q.rowsPerFetch = 0;
    ASSERT_EQ(0, l.client->executeSqlQueryPaged(paged.q)) << paged.qe.message;
    EXPECT_TRUE(paged.q.done);
    ASSERT_EQ(250u, paged.rs.rows().size());
    EXPECT_EQ(L"249", paged.rs.rows().back()[1]);
    const auto sent = l.server.requests("executeSQLQuery");
    ASSERT_EQ(1u, sent.size());
    // Checks that the 0 itself reaches the server rather than being replaced by some default page
    // size.
    EXPECT_NE(std::string::npos, sent[0].body.find("<v5:maxRowsPerPage>0</v5:maxRowsPerPage>"));
}

TEST(Live, DumpAndLogHoldNoSecrets)
{
    Live l;
    // Set before the logon, so the cookie is in place for every request whose trace is searched
    // below.
    l.client->getProvider()->cookie = L"OAMAuthnCookie=QkFEQ09PS0lFVkFMVUUxMjM0NTY3ODkw";
    ErrorInfo e;
    ASSERT_EQ(0, l.logon(e));
    const std::string first = wideToUtf8(l.client->sessionId);
    // Forces a renewal, so two session ids pass through the trace and both must be absent from it.
    l.server.expireSessions();
    std::wstring version;
    ASSERT_EQ(0, l.client->getSessionEnvironment(version));
    const std::string second = wideToUtf8(l.client->sessionId);
    ASSERT_EQ(0, l.client->logoff().code());

    const std::string logPath = wideToUtf8(getAppConstants().traceLog().filePath());
    const std::string dump = readFile(logPath + "-w.txt");
    const std::string log = readFile(logPath);
    // These two finds prove that the logon was dumped and its password masked; without them an
    // empty dump would pass all the searches below.
    ASSERT_NE(std::string::npos, dump.find("SQL-REQUEST: #Logon <<<"));
    ASSERT_NE(std::string::npos, dump.find("<v6:password>******</v6:password>"));
    for (const std::string* text : {&dump, &log}) {
        // "Pa55" and "secret" contain no character that XML escapes, so they would be found
        // whether the password was written raw or escaped.
        EXPECT_EQ(std::string::npos, text->find("Pa55")) << "password";
        EXPECT_EQ(std::string::npos, text->find("secret")) << "password";
        EXPECT_EQ(std::string::npos, text->find("QkFEQ09PS0lFVkFMVUUx")) << "cookie";
        EXPECT_EQ(std::string::npos, text->find(first)) << "session id";
        EXPECT_EQ(std::string::npos, text->find(second)) << "session id";
    }
    struct stat st {
    };
    ASSERT_EQ(0, stat((logPath + "-w.txt").c_str(), &st));
    // The mask 0007 picks the permission bits for other users: none may read, write or execute the
    // dump.
    EXPECT_EQ(0u, st.st_mode & 0007u);
}

TEST(Live, TlsCertificatesAreVerifiedUnlessIgnored)
{
    // Must be a writable array: mkdtemp replaces the XXXXXX in place, and dir points into this
    // same buffer.
    char dirTemplate[] = "/tmp/ksobiee-tls-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    ASSERT_NE(nullptr, dir);
    fakebi::CertificateFiles cert;
    try {
        cert = fakebi::generateSelfSignedCertificate(dir);
    } catch (const std::exception& e) {
        // Leaves the test as skipped, not failed, on a machine where no certificate can be made.
        GTEST_SKIP() << e.what();
    }
    fakebi::Scenario scenario = baseScenario();
    fakebi::QueryAnswer big;
    big.match = fakebi::SqlMatch::Substring;
    big.sql = "FROM \"Big\"";
    big.columns = {{"\"Orders\".\"Id\"", "integer", "", ""}, {"\"Orders\".\"Name\"", "varchar", "", ""}};
    big.generatedRows = 60000;
    scenario.queries.push_back(big);
    fakebi::ServerOptions options;
    options.tls = true;
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    fakebi::FakeBiServer server(scenario, options);
    server.start();
    // The same self-signed certificate is offered both times: the client must refuse it by default
    // and accept it only with the ignore flag.
    for (bool ignore : {false, true}) {
        CQuorvaneEx2 client(&getAppConstants(), 1, ignore, false, L"", nullptr, false, false, L"", L"");
        client.api().setResendPause([] {});
        ErrorInfo e;
        const int r = client
                          .logonWithCredentials(L"https://127.0.0.1", std::to_wstring(server.port()), L"alice",
                                                utf8ToWide(kPassword), e)
                          .code();
        if (ignore) {
            EXPECT_EQ(0, r) << e.message;
            // A page of several megabytes is read as it arrives over TLS too,
            // every row of it (unless the trace dumps answers whole).
            const uint64_t flags = mainTraceLog ? mainTraceLog->flags() : 0;
            if (mainTraceLog)
                mainTraceLog->setFlags(flags & ~uint64_t(TL_HTTP));
            // Puts the trace flags back from a destructor, because a failing ASSERT returns from
            // the test at once and would otherwise leave HTTP tracing off for later tests.
            struct RestoreFlags {
                uint64_t flags;
                ~RestoreFlags()
                {
                    if (mainTraceLog)
                        mainTraceLog->setFlags(flags);
                }
            } restore{flags};
            SalesQuery paged;
            paged.sql = L"SELECT \"Orders\".\"Id\" FROM \"Big\"";
            // Equal to the number of generated rows, so the whole answer is one large page.
            paged.q.rowsPerFetch = 60000;
            ASSERT_EQ(0, client.executeSqlQueryPaged(paged.q)) << paged.qe.message;
            ASSERT_TRUE(paged.q.pendingPage) << "a large page is read as it arrives";
            ErrorInfo pe;
            PageFeed::Pull pulled = PageFeed::Pull::rows;
            // Each pull adds to the same row list until it reports something other than rows. The
            // guard exceeds 60000, so even one row per pull would reach the end.
            for (int guard = 0; guard < 100000 && pulled == PageFeed::Pull::rows; ++guard)
                pulled = paged.q.pendingPage->pull(paged.rs.rows(), SIZE_MAX, pe);
            EXPECT_EQ(PageFeed::Pull::end, pulled) << wideToUtf8Lenient(pe.message);
            EXPECT_EQ(60000u, paged.rs.rows().size());
            EXPECT_EQ(0, client.logoff().code());
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(L"12029", e.codeText) << e.message;
        }
    }
    server.stop();
    // With an error code remove_all reports a failed cleanup there instead of throwing, so
    // leftovers in /tmp don't fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// An answer lost or cut short after the server carried the request out: the
// first page (a fresh #executeSQLQuery) may be asked for again and every row
// arrives; a #fetchNext has moved the server's cursor, so it is never sent
// again and the read fails instead of going on past a gap.
TEST(Live, LostPageAnswersAreResentOnlyWhenTheQueryStartsAgain)
{
    struct Case {
        std::string operation;
        int onCall;
        fakebi::FaultKind kind;
    };
    const Case cases[] = {
        {"executeSQLQuery", 1, fakebi::FaultKind::Truncate}, {"executeSQLQuery", 1, fakebi::FaultKind::Drop},
        {"fetchNext", 1, fakebi::FaultKind::Truncate},       {"fetchNext", 1, fakebi::FaultKind::Drop},
        {"fetchNext", 2, fakebi::FaultKind::Truncate},       {"fetchNext", 2, fakebi::FaultKind::Drop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation + " call " + std::to_string(c.onCall) +
                     (c.kind == fakebi::FaultKind::Drop ? " dropped" : " cut short"));
        fakebi::Scenario s = baseScenario();
        fakebi::FaultRule f = fault(c.operation, c.kind);
        f.onCall = c.onCall;
        // The server carries out the request before its answer is lost, so for fetchNext the
        // cursor has already moved on.
        f.served = true;
        s.faults.push_back(f);
        Live l(s);
        ErrorInfo e;
        ASSERT_EQ(0, l.logon(e));
        SalesQuery paged;
        QueryRequest& q = paged.q;
        ResultSet& rs = paged.rs;
        std::vector<std::wstring> ids;
        int last = l.client->executeSqlQueryPaged(q);
        // Rows are collected before done is checked; the other way round, the last page would be
        // dropped from ids.
        for (int guard = 0; guard < 10; ++guard) {
            if (last == 0)
                for (const auto& row : rs.rows())
                    ids.push_back(row[1]);
            if (last < 0 || q.done)
                break;
            last = l.client->fetchNextPage(q);
        }
        // The lost first answer must be invisible to the caller: all 250 ids arrive once and in
        // order.
        if (c.operation == "executeSQLQuery") {
            EXPECT_EQ(0, last) << paged.qe.message;
            ASSERT_EQ(250u, ids.size());
            for (size_t i = 0; i < ids.size(); ++i)
                EXPECT_EQ(std::to_wstring(i), ids[i]);
            continue;
        }
        EXPECT_EQ(-1, last);
        EXPECT_EQ(0, l.pauses);
        // Call numbers start at 1, so a fault on call 2 must leave the count at exactly 2; a
        // resend would make it 3.
        EXPECT_EQ(c.onCall, l.server.callCount("fetchNext")); // not sent again
        EXPECT_NE(std::wstring::npos, paged.qe.message.find(L"cannot be asked for again")) << paged.qe.message;
        // The rows before the lost page are all there, in order.
        ASSERT_EQ(static_cast<size_t>(100 * c.onCall), ids.size());
        // The first page comes from executeSQLQuery, so losing fetch 1 leaves ids 0 to 99 and
        // losing fetch 2 leaves 0 to 199.
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(std::to_wstring(i), ids[i]);
    }
}
