// The client object, its connection record and the result-set block cursor.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/BISessionRecord.h"
#include "core/SharedRecordText.h"
#include "core/SharedSegment.h"
#include "core/TextHelpers.h"
#include "ksobiee/SharedSessionTable.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using namespace kstest;

namespace
{
// Runs the step in a forked child process that ends without any clean-up (as
// a killed one would); true when the step answered true.
bool inChildProcess(const std::function<bool()>& step)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(step() ? 0 : 1);
    int status = -1;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

TEST(ConnectionInfo, ServerAndPortGiveTheUrls)
{
    struct Case {
        const wchar_t* server;
        const wchar_t* port;
        bool sso;
        const wchar_t* provider;
        const wchar_t* storedServer;
        const wchar_t* wsUrl;
    } cases[] = {
        {L"srv1", L"9502", false, L"", L"http://srv1", L"http://srv1:9502/analytics"},
        {L"HTTPS://srv1:443/analytics", L"443", false, L"", L"HTTPS://srv1:443/analytics",
         L"https://srv1:443/analytics"},
        {L"http://bi.example.com/x?y=1", L"80", false, L"", L"http://bi.example.com/x?y=1",
         L"http://bi.example.com:80/analytics"},
        {L"srv1", L"9502", true, L"Default", L"http://srv1", L"http://srv1:9502/analytics-ws"},
        {L"srv1", L"9502", true, L"no such provider", L"http://srv1", L"http://srv1:9502/analytics-ws"},
        {L"srv1", L"9502", true, L"WebAuth", L"http://srv1", L"http://srv1:9502/analytics"},
        {L"srv1", L"9502", false, L"WebAuth", L"http://srv1", L"http://srv1:9502/analytics"},
    };
    for (const Case& c : cases) {
        CQuorvaneEx2 client(&getAppConstants(), 0, true, c.sso, c.provider, nullptr, false, false, L"", L"");
        EXPECT_EQ(c.sso ? c.provider : L"", client.connection.ssoProviderName);
        EXPECT_EQ(c.sso ? ssoProviderCodeFromName(c.provider) : 0, client.getProvider()->typeCode);
        EXPECT_EQ(5, client.connection.httpTimeout);
        EXPECT_TRUE(UpdateBIinfo(client.connection, c.server, c.port, L"u", L"p").ok());
        EXPECT_EQ(c.storedServer, client.connection.biServer) << c.server;
        EXPECT_EQ(c.wsUrl, client.connection.biWsUrl) << c.server;
        EXPECT_EQ(c.wsUrl, client.connection.serverIdentity()) << "the catalogs' key: " << c.server;
    }
    ConnectionInfo upper;
    EXPECT_TRUE(UpdateBIinfo(upper, L"HTTP://BI.Example.COM", L"9502", L"u", L"p").ok());
    EXPECT_EQ(L"http://bi.example.com:9502/analytics", upper.serverIdentity()) << "scheme and host in lower case";
}

// SERVER and PORT as users write them, through the BI and the sign-on
// record alike: every host form keeps what makes it a host (an IPv6
// address its brackets), the port PORT gives is the one used, and a SERVER
// or PORT that gives no address is refused naming the setting, with no URL
// left to send a request to (was: an empty base URL, and requests to
// "/analytics").
TEST(ConnectionInfo, EveryServerFormGivesItsAddressOrARefusalNamingTheSetting)
{
    struct Case {
        const wchar_t* server;
        const wchar_t* port;
        const wchar_t* baseUrl; // empty: refused
        const wchar_t* says;    // the refusal holds this
    } cases[] = {
        {L"127.0.0.1", L"9704", L"http://127.0.0.1:9704", L""},
        {L"[::1]", L"9704", L"http://[::1]:9704", L""},
        {L"http://[::1]:9704/analytics", L"9704", L"http://[::1]:9704", L""},
        // A port in SERVER that PORT contradicts: refused (was: PORT's, silently).
        {L"http://[::1]:9999/analytics", L"9704", L"",
         L"SERVER=http://[::1]:9999/analytics names port 9999 and PORT=9704 another"},
        {L"http://alice:pw@bi.example.com:80", L"9704", L"", L"SERVER=http://bi.example.com:80 names port 80"},
        {L"HTTPS://[0:0:0:0:0:0:0:1]", L"443", L"https://[::1]:443", L""},
        {L"Bi.Example.COM", L"80", L"http://bi.example.com:80", L""},
        {L"HTTPS://bi.example.com", L"9804", L"https://bi.example.com:9804", L""},
        {L"bi.example.com:9704", L"9704", L"http://bi.example.com:9704", L""},
        {L"bi.example.com", L"09704", L"http://bi.example.com:9704", L""},
        {L"http://alice:p%40ss%3Aw%2Frd@bi.example.com", L"9704", L"http://bi.example.com:9704", L""},
        {L"http://alice:p@ss:w/rd@bi.example.com", L"9704", L"", L"SERVER=http://bi.example.com is not"},
        {L"http://alice:p@ss:1234/rd@bi example", L"9704", L"", L"SERVER=http://bi example is not"},
        {L"bi.example.com", L"0", L"", L"PORT=0 is not a port number (1-65535)"},
        {L"bi.example.com", L"65536", L"", L"PORT=65536 is not a port number (1-65535)"},
        {L"bi.example.com", L"x", L"", L"PORT=x is not a port number (1-65535)"},
        {L"bi.example.com", L"", L"", L"PORT= is not a port number"},
        {L"http://bad host name", L"80", L"", L"SERVER=http://bad host name is not a host name"},
        {L"http://", L"80", L"", L"SERVER=http:// is not"},
        {L"::1", L"80", L"", L"SERVER=::1 is not"},
        {L"ftp://bi.example.com", L"21", L"", L"SERVER=ftp://bi.example.com names a scheme other than http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(std::wstring(c.server) + L" / " + c.port));
        for (const bool sso : {false, true}) {
            ConnectionInfo info;
            const Outcome r = sso ? UpdateSSOinfo(info, c.server, c.port, L"u", L"p")
                                  : UpdateBIinfo(info, c.server, c.port, L"u", L"p");
            const std::wstring& problem = r.reason();
            const std::wstring& url = sso ? info.ssoUrl : info.biBaseUrl;
            EXPECT_EQ(*c.baseUrl != 0, r.ok());
            EXPECT_EQ(c.baseUrl, url);
            if (*c.baseUrl) {
                EXPECT_EQ(L"", problem);
                if (!sso) {
                    EXPECT_EQ(std::wstring(c.baseUrl) + L"/analytics", info.serverIdentity());
                }
            } else {
                EXPECT_NE(std::wstring::npos, problem.find(c.says)) << wideToUtf8Lenient(problem);
                EXPECT_EQ(L"", sso ? info.ssoUrl : info.biWsUrl) << "nothing to send a request to";
            }
            // The password in SERVER never reaches a URL the client keeps,
            // nor the refusal.
            for (const wchar_t* secret : {L"rd@", L"p@ss", L"p%40ss", L"pw@"}) {
                EXPECT_EQ(std::wstring::npos, url.find(secret)) << wideToUtf8Lenient(url);
                EXPECT_EQ(std::wstring::npos, problem.find(secret)) << wideToUtf8Lenient(problem);
            }
        }
    }
}

TEST(ConnectionInfo, LogonLowerCasesTheServerAndStartsTheSsoPartFromTheSameValues)
{
    auto server = std::make_shared<MiniServer>();
    auto client = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, client->logonWithCredentials(L"BI.Example.COM", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    EXPECT_EQ(L"http://bi.example.com", client->connection.biServer);
    EXPECT_EQ(L"http://bi.example.com:9502", client->connection.ssoUrl);
    EXPECT_EQ(L"alice", client->connection.ssoUser);
}

namespace
{

// A statement stand-in that serves rows 0..total-1 in blocks.
class BlockOwner : public ResultSetOwner
{
  public:
    ResultSet rs{this};
    uint64_t total = 250;
    uint64_t perFetch = 100;
    uint64_t maxRows = 0;
    std::vector<std::pair<uint64_t, uint64_t>> asked;

    uint64_t getRowsPerFetch() override { return perFetch; }
    uint64_t getMaxRows() override { return maxRows; }
    int ExecuteSqlQuery(int kind, uint64_t offset, uint64_t count) override
    {
        asked.emplace_back(offset, count);
        rs.rows().clear();
        const uint64_t n = std::min(total, offset + count);
        for (uint64_t i = offset; i < n; ++i)
            rs.rows().push_back(ResultRow{std::to_wstring(i)});
        return 0;
    }
};

uint64_t drain(BlockOwner& o)
{
    o.rs.blockReading = true;
    uint64_t n = 0;
    for (int guard = 0; guard < 10000 && o.rs.nextRow(); ++guard)
        ++n;
    return n;
}

} // namespace

TEST(ResultSetCursor, ReadsBlocksUntilAShortOne)
{
    BlockOwner o;
    EXPECT_EQ(250u, drain(o));
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {100, 100}, {200, 100}}), o.asked);

    BlockOwner limited;
    limited.maxRows = 150;
    EXPECT_EQ(150u, drain(limited));
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {100, 50}}), limited.asked);
}

TEST(ResultSetCursor, ResetEmptiesColumnsAndRows)
{
    ResultSet rs;
    rs.columns().emplace_back();
    rs.rows().push_back(ResultRow{L"x"});
    rs.resetResultRows();
    EXPECT_TRUE(rs.columns().empty());
    EXPECT_TRUE(rs.rows().empty());
    ResultRow row;
    row.addShort(-1);
    row.addLong(2147483647);
    row.addCString(nullptr);
    EXPECT_EQ((std::vector<std::wstring>{L"-1", L"2147483647", L""}),
              std::vector<std::wstring>(row.begin(), row.end()));
}

// Each case owns the session segment, created as the session service does.
class SharedSessions : public ::testing::Test
{
  protected:
    static std::string sizedSegmentName()
    {
        SharedSegmentBase::setCreateSize(size_t(512) << 10);
        return kSessionSegmentName;
    }

    SharedVector<_BISessionInfo> service{sizedSegmentName(), true};
};

TEST_F(SharedSessions, ConnectionsShareOneSessionAndTheLastLogoffEndsIt)
{
    ASSERT_NE(nullptr, service.vector());

    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    auto b = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    ASSERT_EQ(0, b->logonWithCredentials(L"SRV1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    EXPECT_EQ(1, server->count("#logon"));
    EXPECT_EQ(a->sessionId, b->sessionId);
    ASSERT_EQ(1u, service.vector()->size());
    const _BISessionInfo& record = service.vector()->front();
    EXPECT_EQ(2, record.useCount);
    EXPECT_EQ(L"http://srv1:9502", loadRecordText(record.server));
    EXPECT_EQ(std::wstring::npos, loadRecordText(record.password).find(L"s3cr")); // never the password itself

    // A client whose own session is not the shared one leaves the record alone.
    auto other = makeClient(server);
    other->connection = a->connection;
    other->sessionId = L"someone-else";
    other->api().createHttpClient();
    // The server does not know that session: its refusal is reported.
    EXPECT_NE(0, other->logoff().code());
    EXPECT_TRUE(other->sessionId.empty());
    EXPECT_EQ(1, server->count("#logoff"));
    EXPECT_EQ(2, record.useCount);

    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(1, server->count("#logoff")); // a's share given back, nothing sent
    EXPECT_EQ(1, record.useCount);
    EXPECT_EQ(0, b->logoff().code());
    EXPECT_EQ(2, server->count("#logoff"));
    EXPECT_TRUE(service.vector()->empty());
}

TEST_F(SharedSessions, ReloginReplacesTheSharedRecord)
{
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    auto b = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    server->validSessions.clear();
    std::wstring version;
    ASSERT_EQ(0, a->getSessionEnvironment(version)); // a relogs in
    ASSERT_EQ(0, b->getSessionEnvironment(version)); // b takes a's new session
    EXPECT_EQ(2, server->count("#logon"));
    EXPECT_EQ(a->sessionId, b->sessionId);
    ASSERT_EQ(1u, service.vector()->size());
    EXPECT_EQ(a->sessionId, loadRecordText(service.vector()->front().sessionId));
}

TEST_F(SharedSessions, AnotherProcessTakesOverTheSession)
{
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());

    EXPECT_TRUE(inChildProcess([] {
        auto fresh = std::make_shared<MiniServer>(); // knows no session: a #logon would give another id
        auto b = makeClient(fresh);
        ErrorInfo be;
        const int r = b->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", be).code();
        return r == 0 && fresh->count("#logon") == 0 && b->sessionId == L"sid-1-7f3a9c2e5b";
    }));
    EXPECT_EQ(2, service.vector()->front().useCount);
}

// Two processes that both miss the shared record log on at the same time; the
// second to store its session must not count a use on the first one's record,
// or that session would never reach a use count of 0 and never be logged off.
TEST_F(SharedSessions, ASessionOpenedInARaceStaysItsOwn)
{
    ConnectionInfo info;
    EXPECT_TRUE(UpdateBIinfo(info, L"srv1", L"9502", L"alice", L"pw").ok());
    SharedBISessionTable first, second;
    EXPECT_EQ(1, first.add(info, L"sid-A"));
    EXPECT_EQ(0, second.add(info, L"sid-B")) << "its use is not counted";
    ASSERT_EQ(1u, service.vector()->size());
    EXPECT_EQ(1, service.vector()->front().useCount);
    EXPECT_EQ(-1, second.release(info, L"sid-B")); // not shared: its logoff is sent
    EXPECT_EQ(0, first.release(info, L"sid-A"));   // the last user of sid-A
}

// Two BI servers on one host (ports 9502 and 9504), same user and password:
// each keeps its own session, and a relogin on one leaves the other's alone.
TEST_F(SharedSessions, ServersOnOneHostKeepTheirOwnSessions)
{
    auto first = std::make_shared<MiniServer>();
    auto second = std::make_shared<MiniServer>();
    auto a = makeClient(first);
    auto b = makeClient(second);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9504", L"alice", L"s3cr&t<pw>", e).code());
    EXPECT_EQ(1, first->count("#logon"));
    EXPECT_EQ(1, second->count("#logon")) << "the second server's own session";
    ASSERT_EQ(2u, service.vector()->size());
    EXPECT_EQ(L"http://srv1:9504", loadRecordText(service.vector()->back().server));

    second->validSessions.clear();
    std::wstring version;
    ASSERT_EQ(0, b->getSessionEnvironment(version)); // b relogs in on its own server
    EXPECT_EQ(0, first->count("#logoff"));
    ASSERT_EQ(2u, service.vector()->size());
    EXPECT_EQ(a->sessionId, loadRecordText(service.vector()->front().sessionId));
    EXPECT_EQ(b->sessionId, loadRecordText(service.vector()->back().sessionId));

    // A host name too long for the record still gets a record of its own that
    // later logons find.
    const std::wstring longHost = L"bi-" + std::wstring(120, L'x') + L".example.com";
    ConnectionInfo info;
    EXPECT_TRUE(UpdateBIinfo(info, longHost, L"9502", L"alice", L"pw").ok());
    SharedBISessionTable table;
    EXPECT_EQ(1, table.add(info, L"sid-long"));
    std::wstring found;
    EXPECT_EQ(0, table.find(info, found));
    EXPECT_EQ(L"sid-long", found);
    EXPECT_TRUE(UpdateBIinfo(info, longHost, L"9503", L"alice", L"pw").ok());
    EXPECT_EQ(-1, table.find(info, found)) << "same head, other port";
    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(0, b->logoff().code());
}

// A process that ends without logging off (killed) gives its uses back the
// next time the table is read: the last live connection's logoff is sent.
TEST_F(SharedSessions, UsesOfAnEndedProcessAreGivenBack)
{
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());

    ASSERT_TRUE(inChildProcess([] {
        auto b = makeClient(std::make_shared<MiniServer>());
        ErrorInfo be;
        return b->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", be).code() == 0; // no logoff
    }));
    EXPECT_EQ(2, service.vector()->front().useCount);

    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(1, server->count("#logoff")) << "the ended process's use was not counted";
    EXPECT_TRUE(service.vector()->empty());
}

// One logon per user at a time: a second claim waits for the first one's
// session, and takes its turn when the first gives up or its process ends.
TEST_F(SharedSessions, ALogonUnderWayIsWaitedForNotRepeated)
{
    ConnectionInfo info;
    EXPECT_TRUE(UpdateBIinfo(info, L"srv1", L"9502", L"alice", L"pw").ok());
    SharedBISessionTable first, second;
    using Claim = BISessionTable::Claim;
    std::wstring id;
    ASSERT_EQ(Claim::reserved, first.claim(info, id));
    EXPECT_EQ(Claim::pending, second.claim(info, id));
    std::wstring found;
    EXPECT_EQ(-1, second.find(info, found)) << "a reservation is no session";
    EXPECT_TRUE(first.publish(info, L"sid-A"));
    ASSERT_EQ(Claim::joined, second.claim(info, id));
    EXPECT_EQ(L"sid-A", id);
    EXPECT_EQ(2, service.vector()->front().useCount);
    EXPECT_EQ(1, second.release(info, L"sid-A"));
    EXPECT_EQ(0, first.release(info, L"sid-A"));
    EXPECT_EQ(0, first.remove(info, L"sid-A")) << "the last use took the record";

    // A logon that failed hands the turn on.
    ASSERT_EQ(Claim::reserved, first.claim(info, id));
    first.abandon(info);
    EXPECT_EQ(Claim::reserved, second.claim(info, id));
    second.abandon(info);

    // So does one whose process ended during its logon.
    ASSERT_TRUE(inChildProcess([&info] {
        SharedBISessionTable own;
        std::wstring childId;
        return own.claim(info, childId) == BISessionTable::Claim::reserved;
    }));
    EXPECT_EQ(Claim::reserved, first.claim(info, id));
    EXPECT_EQ(1u, service.vector()->size());
}

// The last use released takes the record with it before that client's
// #logoff leaves: a connect meanwhile reserves a logon of its own instead of
// joining the session that is ending, and the ending session's logoff does not
// touch the new one's record.
TEST_F(SharedSessions, ASessionBeingLoggedOffIsNeverJoined)
{
    ConnectionInfo info;
    EXPECT_TRUE(UpdateBIinfo(info, L"srv1", L"9502", L"alice", L"pw").ok());
    SharedBISessionTable first, second;
    using Claim = BISessionTable::Claim;
    std::wstring id;
    ASSERT_EQ(Claim::reserved, first.claim(info, id));
    ASSERT_TRUE(first.publish(info, L"sid-A"));
    ASSERT_EQ(0, first.release(info, L"sid-A")); // the last use: its #logoff is about to leave
    EXPECT_TRUE(service.vector()->empty());
    std::wstring found;
    EXPECT_EQ(-1, second.find(info, found));
    ASSERT_EQ(Claim::reserved, second.claim(info, id)) << "joined the session being logged off";
    EXPECT_TRUE(second.publish(info, L"sid-B"));
    (void)first.remove(info, L"sid-A"); // the ending session's logoff answered; its record may be gone
    ASSERT_EQ(1u, service.vector()->size());
    EXPECT_EQ(L"sid-B", loadRecordText(service.vector()->front().sessionId));
    EXPECT_EQ(1, service.vector()->front().useCount);

    // Through the clients: a #logoff whose answer is lost is sent once, and
    // its session is not given back to the table (the logoff may have been
    // carried out): the next connection logs on anew.
    EXPECT_EQ(0, second.release(info, L"sid-B"));
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    auto b = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    server->inject["#logoff"].push_back(Reply::fail(kHttpErrorConnectionLost));
    ErrorInfo why;
    EXPECT_NE(0, a->logoff(&why).code());
    EXPECT_FALSE(why.message.empty());
    EXPECT_TRUE(a->sessionId.empty());
    EXPECT_TRUE(service.vector()->empty());
    ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    EXPECT_EQ(2, server->count("#logon"));
    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(0, b->logoff().code());
    EXPECT_EQ(2, server->count("#logoff")) << "the lost one once, then b's";
    EXPECT_TRUE(service.vector()->empty());
}

// A damaged or full table never breaks a connect nor gives it a session the
// server never opened: a record that can be no session (its id empty or
// garbled, its use count negative) is taken out and the user logs on anew,
// the next connection joining that session; a table with no room leaves each
// connection's session its own, logged off at its disconnect.
TEST_F(SharedSessions, ADamagedOrFullTableLeavesTheConnectASessionOfItsOwn)
{
    const std::wstring password = L"s3cr&t<pw>";
    std::wstring key;
    ASSERT_TRUE(service.passwordKey(password, key));
    const auto record = [&](const std::wstring& user, const std::wstring& sessionId, int32_t useCount) {
        _BISessionInfo r{};
        storeRecordText(r.server, L"http://srv1:9502");
        storeRecordText(r.user, user);
        storeRecordText(r.password, key);
        storeRecordText(r.sessionId, sessionId);
        r.useCount = useCount;
        return r;
    };
    struct Damage {
        const char* name;
        std::wstring sessionId;
        int32_t useCount;
    };
    const Damage damages[] = {
        {"empty session id", L"", 1},
        {"control characters", std::wstring(L"sid\x01\x02"), 1},
        {"blank inside", L"sid 7", 1},
        {"negative use count", L"sid-9", -3},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        service.vector()->clear();
        ASSERT_TRUE(service.append(record(L"alice", d.sessionId, d.useCount)));
        auto server = std::make_shared<MiniServer>();
        auto a = makeClient(server);
        auto b = makeClient(server);
        ErrorInfo e;
        ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", password, e).code()) << wideToUtf8(e.message);
        EXPECT_EQ(1, server->count("#logon")) << "a session of its own";
        EXPECT_NE(d.sessionId, a->sessionId);
        ASSERT_EQ(1u, service.vector()->size());
        EXPECT_EQ(a->sessionId, loadRecordText(service.vector()->front().sessionId)) << "in the damaged one's place";
        ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9502", L"alice", password, e).code());
        EXPECT_EQ(1, server->count("#logon")) << "the next connection joins it";
        EXPECT_EQ(a->sessionId, b->sessionId);
        EXPECT_EQ(0, a->logoff().code());
        EXPECT_EQ(0, b->logoff().code());
        EXPECT_EQ(1, server->count("#logoff"));
    }

    // Full: records of other users up to the last byte of the segment.
    service.vector()->clear();
    for (int i = 0; service.append(record(L"user" + std::to_wstring(i), L"sid-" + std::to_wstring(i), 1)); ++i) {
    }
    const size_t full = service.vector()->size();
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    auto b = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", password, e).code()) << wideToUtf8(e.message);
    ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9502", L"alice", password, e).code()) << wideToUtf8(e.message);
    EXPECT_EQ(2, server->count("#logon")) << "each connection's own session";
    EXPECT_NE(a->sessionId, b->sessionId);
    EXPECT_EQ(full, service.vector()->size());
    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(0, b->logoff().code());
    EXPECT_EQ(2, server->count("#logoff")) << "both ended at their disconnect";
    service.vector()->clear();
}

// The session service restarted: its new table is empty. Connections whose
// session the old table counted never log it off (others may still read
// through it; the server ends it when idle); a connection that logs on now
// gets a session of its own in the new table, which its logoff ends. A logon
// that reserved in the old table and completes in the new one keeps its
// session its own and logs it off.
TEST_F(SharedSessions, ASessionTheTableLostIsNeverLoggedOff)
{
    auto server = std::make_shared<MiniServer>();
    auto a = makeClient(server);
    auto b = makeClient(server);
    ErrorInfo e;
    ASSERT_EQ(0, a->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    ASSERT_EQ(0, b->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    ConnectionInfo info;
    EXPECT_TRUE(UpdateBIinfo(info, L"srv1", L"9502", L"alice", L"pw").ok());
    SharedBISessionTable early;
    std::wstring id;
    ASSERT_EQ(BISessionTable::Claim::reserved, early.claim(info, id));

    SharedVector<_BISessionInfo> restarted{kSessionSegmentName, true};
    ASSERT_NE(nullptr, restarted.vector());
    EXPECT_FALSE(early.publish(info, L"sid-early")) << "no reservation in the new table";
    EXPECT_EQ(-1, early.release(info, L"sid-early"));

    auto c = makeClient(server);
    ASSERT_EQ(0, c->logonWithCredentials(L"srv1", L"9502", L"alice", L"s3cr&t<pw>", e).code());
    EXPECT_EQ(2, server->count("#logon"));
    EXPECT_NE(a->sessionId, c->sessionId);
    EXPECT_EQ(0, a->logoff().code());
    EXPECT_EQ(0, server->count("#logoff")) << "logged off under a live reader";
    std::wstring version;
    EXPECT_EQ(0, b->getSessionEnvironment(version)); // b reads on through the old session
    EXPECT_EQ(2, server->count("#logon"));
    EXPECT_EQ(0, b->logoff().code());
    EXPECT_EQ(0, server->count("#logoff"));
    const std::string own = wideToUtf8Lenient(c->sessionId);
    EXPECT_EQ(0, c->logoff().code());
    ASSERT_EQ(1, server->count("#logoff"));
    EXPECT_NE(std::string::npos, server->log.back().envelope().find(own));
    EXPECT_TRUE(restarted.vector()->empty());
}

// A failed handshake is named by the cause libcurl found, each with its own
// words; IgnoreInvalidCert is suggested only where the certificate is the
// cause, and a server that answered in plain HTTP is told apart.
TEST(TransportFailure, TlsFailuresAreNamedByTheirCause)
{
    struct Case {
        const char* said; // libcurl's words (OpenSSL's)
        const char* says;
        bool suggestsIgnore;
    } cases[] = {
        {"OpenSSL/3.0.11: error:0A00010B:SSL routines::wrong version number",
         "the server at h:9704 answered in plain HTTP: use http://", false},
        {"error:1408F10B:SSL routines:ssl3_get_record:wrong version number",
         "the server at h:9704 answered in plain HTTP: use http://", false},
        {"SSL certificate problem: self-signed certificate", "TLS: the certificate of h:9704 is self-signed", true},
        {"SSL certificate problem: self signed certificate in certificate chain",
         "TLS: the certificate of h:9704 is self-signed", true},
        {"SSL certificate problem: certificate has expired", "TLS: the certificate of h:9704 has expired", true},
        {"SSL: no alternative certificate subject name matches target host name 'h'",
         "TLS: the certificate of h:9704 is for another name than h", true},
        {"SSL certificate problem: unable to get local issuer certificate",
         "TLS: the certificate of h:9704 is not trusted", true},
        {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to h:9704", "TLS: the handshake with h:9704 failed",
         false},
        {"error:0A000410:SSL routines::sslv3 alert handshake failure", "TLS: the handshake with h:9704 failed", false},
    };
    for (const Case& c : cases) {
        const std::string says = describeTransportFailure(
            kHttpErrorCannotConnect, 0, std::string("TLS handshake: ") + c.said, HostPort{"h", "9704"}, 300, 1);
        EXPECT_EQ(0u, says.find(c.says)) << c.said << "\n" << says;
        EXPECT_EQ(c.suggestsIgnore, says.find("IgnoreInvalidCert=1") != std::string::npos) << c.said << "\n" << says;
    }
}

// A time-out of ours names its setting; one the system reported before ours says
// what timed out and after how long.
TEST(TransportFailure, TimeOutsSayWhoseAndHowLong)
{
    struct Case {
        const char* text;
        unsigned timeoutSeconds;
        double elapsed;
        const char* says;
    } cases[] = {
        {"Failed to connect to any resolved endpoint", 300, 134.2,
         "no answer from h:9704 to the connection request: the system gave up after 134 seconds"},
        {"Failed to read HTTP status line", 300, 300.0, "no answer from h:9704 within 5 minutes (httpTimeout)"},
        {"Failed to connect to any resolved endpoint", 60, 60.1,
         "no answer from h:9704 to the connection request within 1 minute (httpTimeout)"},
        {"Failed to read HTTP status line", 300, 40.0,
         "the connection to h:9704 timed out in the system after 40 seconds"},
        {"Failed to read HTTP status line", 300, -1, "no answer from h:9704 within 5 minutes (httpTimeout)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.says, describeTransportFailure(kHttpErrorTimeout, ETIMEDOUT, c.text, HostPort{"h", "9704"},
                                                   c.timeoutSeconds, c.elapsed))
            << c.text << " " << c.elapsed;
}

// An error status names the party that answered: through a plain-HTTP proxy
// a 407 is the proxy's own, any other status may be the server's or the
// proxy's, and both are named; over HTTPS (a tunnel) and without a proxy,
// the server.
TEST(TransportFailure, StatusesNameThePartyThatAnswered)
{
    struct Case {
        int status;
        const char* reason;
        const wchar_t* url;
        const char* proxy;
        const char* says;
    } cases[] = {
        {407, "Proxy Authentication Required", L"http://bi.example:9704/analytics-ws/saw.dll", "http://px.local:3128",
         "HTTP 407 Proxy Authentication Required from the proxy px.local:3128 (the proxy from http_proxy, for "
         "bi.example:9704)"},
        {403, "Forbidden", L"http://bi.example:9704/analytics-ws/saw.dll", "http://user@px.local",
         "HTTP 403 Forbidden from bi.example:9704 (through the proxy px.local:8080 from http_proxy, which may have "
         "answered itself)"},
        {403, "Forbidden", L"https://bi.example:9804/analytics-ws/saw.dll", "http://px.local:3128",
         "HTTP 403 Forbidden from bi.example:9804"},
        // IPv6 hosts keep their brackets; a proxy without a port is named
        // with the port the transport connects to (an https proxy's 443).
        {403, "Forbidden", L"HTTP://[::1]:9704/analytics-ws/saw.dll", "[::1]:3128",
         "HTTP 403 Forbidden from [::1]:9704 (through the proxy [::1]:3128 from http_proxy, which may have answered "
         "itself)"},
        {407, "", L"http://bi.example/analytics-ws/saw.dll", "https://u:p%40w@PX.local",
         "HTTP 407 from the proxy px.local:443 (the proxy from http_proxy, for bi.example:80)"},
        {407, "", L"http://bi.example:9704/analytics-ws/saw.dll", "", "HTTP 407 from bi.example:9704"},
        // The user information ends at the last "@", whatever the password
        // holds: only the proxy's host and port are named.
        {407, "Proxy Authentication Required", L"http://bi.example:9704/analytics-ws/saw.dll",
         "http://alice:p/w?x#y@z@px.local:3128",
         "HTTP 407 Proxy Authentication Required from the proxy px.local:3128 (the proxy from http_proxy, for "
         "bi.example:9704)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.says, describeHttpStatusThrough(c.status, c.reason, c.url, c.proxy, "http_proxy")) << c.says;
}
