// Sharing of BI sessions between driver processes, against the fake BI server.
// Its own executable: the driver processes are forked, and a child forked from
// a process whose HTTP client library or server already runs threads cannot
// rely on their locks.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/BISessionRecord.h"
#include "core/SharedSegment.h"
#include "core/TextHelpers.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kstest;

namespace
{

const char* const kPassword = "Pa55&<secret>";

} // namespace

namespace
{

// A driver process with one connection, told by its parent when to log on and
// when to log off; it answers each step with one byte ('+' done, '-' failed).
// It is forked before the fake server starts its threads, and learns the
// server's port from its first message.
struct DriverProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;

    DriverProcess()
    {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            uint16_t portNumber = 0;
            if (::read(down[0], &portNumber, sizeof portNumber) != sizeof portNumber)
                ::_exit(1);
            const std::wstring port = std::to_wstring(portNumber);
            CQuorvaneEx2 client(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"(1=2)", L"");
            char step = 0;
            while (::read(down[0], &step, 1) == 1) {
                bool ok = false;
                if (step == 'L') {
                    ErrorInfo e;
                    ok =
                        client.logonWithCredentials(L"127.0.0.1", port, L"alice", utf8ToWide(kPassword), e).code() == 0;
                } else if (step == 'O') {
                    ok = client.logoff().code() == 0;
                }
                const char answer = ok ? '+' : '-';
                if (::write(up[1], &answer, 1) != 1)
                    break;
            }
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    ~DriverProcess()
    {
        ::close(toChild);
        ::close(fromChild);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool tellPort(uint16_t port) { return pid > 0 && ::write(toChild, &port, sizeof port) == sizeof port; }
    // Runs one step in the child; false when it failed or took over 20 seconds.
    bool run(char step)
    {
        if (pid <= 0 || ::write(toChild, &step, 1) != 1)
            return false;
        pollfd p{fromChild, POLLIN, 0};
        char answer = 0;
        return ::poll(&p, 1, 20000) == 1 && ::read(fromChild, &answer, 1) == 1 && answer == '+';
    }
};

} // namespace

// Two driver processes with the same credentials share one server session
// through the machine's session table: one "#logon"; the first logoff only
// gives its use back, the last one ends the session on the server.
TEST(SharedSessionProcesses, TwoProcessesShareOneServerSession)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    SharedVector<_BISessionInfo> table(kSessionSegmentName, true); // as the session service does
    ASSERT_NE(nullptr, table.vector());
    DriverProcess first, second;
    fakebi::Scenario scenario;
    scenario.users.push_back({"alice", kPassword});
    fakebi::FakeBiServer server(scenario);
    server.start();
    ASSERT_TRUE(first.tellPort(server.port()));
    ASSERT_TRUE(second.tellPort(server.port()));

    ASSERT_TRUE(first.run('L'));
    ASSERT_TRUE(second.run('L'));
    EXPECT_EQ(1, server.callCount("logon"));
    ASSERT_EQ(1u, table.vector()->size());
    EXPECT_EQ(2, table.vector()->front().useCount);

    ASSERT_TRUE(first.run('O'));
    EXPECT_EQ(0, server.callCount("logoff"));
    EXPECT_EQ(1u, server.openSessions());
    ASSERT_TRUE(second.run('O'));
    EXPECT_EQ(1, server.callCount("logoff"));
    EXPECT_EQ(0u, server.openSessions());
    EXPECT_TRUE(table.vector()->empty());
}

// Session ids as long as the record's field and longer: an id the record
// keeps whole is shared; a longer one is never cut (a cut id is an invalid
// session in every process that joins it), so each process logs on itself
// and logs its own session off.
TEST(SharedSessionProcesses, LongSessionIdsAreSharedWholeOrNotAtAll)
{
    struct Case {
        int idLength;
        bool shared;
    } cases[] = {{99, true}, {100, false}, {150, false}};
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    SharedVector<_BISessionInfo> table(kSessionSegmentName, true);
    ASSERT_NE(nullptr, table.vector());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idLength);
        DriverProcess first, second;
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", kPassword});
        scenario.sessionIdLength = c.idLength;
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(first.tellPort(server.port()));
        ASSERT_TRUE(second.tellPort(server.port()));

        ASSERT_TRUE(first.run('L'));
        ASSERT_TRUE(second.run('L'));
        EXPECT_EQ(c.shared ? 1 : 2, server.callCount("logon"));
        EXPECT_EQ(c.shared ? 1u : 2u, server.openSessions()) << "every session id the server got was one it gave";
        EXPECT_EQ(c.shared ? 1u : 0u, table.vector()->size());
        ASSERT_TRUE(first.run('O'));
        ASSERT_TRUE(second.run('O'));
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table.vector()->empty());
    }
}
