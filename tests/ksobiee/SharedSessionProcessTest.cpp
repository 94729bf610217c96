// Sharing of BI sessions between driver processes, against the fake BI server.
// Its own executable: the driver processes are forked, and a child forked from
// a process whose HTTP client library or server already runs threads cannot
// rely on their locks.
#include "TestSupport.h"

#include "core/AppConstants.h"
#include "core/BISessionRecord.h"
#include "core/SharedSegment.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "service/ServiceApp.h"
#include "tests/fakes/FakeBiServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A session held across a restart of the session service (stopped with the
// session in its table, or killed) stays in the table: a second process of
// the user joins it rather than logging on again, and the last of the two
// logs it off, once.
TEST(SharedSessionProcesses, ASessionOutlivesARestartOfTheServiceAndIsLoggedOffOnce)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "service killed" : "service stopped");
        auto table = makeSessionTable();
        ASSERT_NE(nullptr, table->vector());
        DriverProcess first, second;
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", kPassword});
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(first.tellPort(server.port()));
        ASSERT_TRUE(second.tellPort(server.port()));
        ASSERT_TRUE(first.run('L'));
        if (killed)
            table->keepFile(); // what a killed service leaves
        else
            keepLiveSessions(*table);
        table.reset();
        table = makeSessionTable();
        ASSERT_NE(nullptr, table->vector());
        ASSERT_EQ(1u, table->vector()->size());
        ASSERT_TRUE(second.run('L'));
        EXPECT_EQ(1, server.callCount("logon"));
        ASSERT_TRUE(first.run('O'));
        EXPECT_EQ(0, server.callCount("logoff"));
        ASSERT_TRUE(second.run('O'));
        EXPECT_EQ(1, server.callCount("logoff"));
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table->vector()->empty());
        table.reset();
    }
}

// A holder that cannot answer holds nobody back: the use of a zombie (killed,
// not yet reaped) is given back, so the last live user logs the session off;
// the reservation of a process stopped amid its logon is given back after a
// moment, and the next connect of the user logs on itself.
TEST(SharedSessionProcesses, AZombieOrAStoppedHolderHoldsNobodyBack)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    {
        SCOPED_TRACE("zombie");
        auto table = makeSessionTable();
        DriverProcess zombie, live;
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", kPassword});
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(zombie.tellPort(server.port()));
        ASSERT_TRUE(live.tellPort(server.port()));
        ASSERT_TRUE(zombie.run('L'));
        ASSERT_TRUE(live.run('L'));
        EXPECT_EQ(1, server.callCount("logon"));
        ASSERT_EQ(0, ::kill(zombie.pid, SIGKILL)); // not reaped: a zombie
        siginfo_t info{};
        ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT));
        ASSERT_EQ('Z', ksplatform::processState(zombie.pid));
        ASSERT_TRUE(live.run('O'));
        EXPECT_EQ(1, server.callCount("logoff")) << "the zombie's use kept the session";
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table->vector()->empty());
    }
    {
        SCOPED_TRACE("stopped amid its logon");
        auto table = makeSessionTable();
        DriverProcess stopped, next;
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", kPassword});
        fakebi::FaultRule slow;
        slow.operation = "logon";
        slow.kind = fakebi::FaultKind::Delay;
        slow.hangMs = 3000;
        scenario.faults.push_back(slow);
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(stopped.tellPort(server.port()));
        ASSERT_TRUE(next.tellPort(server.port()));
        const char step = 'L';
        ASSERT_EQ(1, ::write(stopped.toChild, &step, 1));
        // Its logon under way (the server holds its answer back): stopped there.
        const auto sent = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.callCount("logon") == 0 && std::chrono::steady_clock::now() < sent)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1, server.callCount("logon"));
        ASSERT_EQ(0, ::kill(stopped.pid, SIGSTOP));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(next.run('L'));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "waited for the stopped process's logon";
        EXPECT_EQ(2, server.callCount("logon"));
        ASSERT_EQ(0, ::kill(stopped.pid, SIGCONT));
        char answer = 0;
        pollfd p{stopped.fromChild, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 20000));
        ASSERT_EQ(1, ::read(stopped.fromChild, &answer, 1));
        EXPECT_EQ('+', answer);
        // Each logs its own session off.
        ASSERT_TRUE(next.run('O'));
        ASSERT_TRUE(stopped.run('O'));
        EXPECT_EQ(2, server.callCount("logoff"));
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table->vector()->empty());
    }
}
