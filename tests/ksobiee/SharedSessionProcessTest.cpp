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

std::string passwordOf(const std::string& user)
{
    return user + kPassword;
}

// One step's answer from a driver process.
struct StepAnswer {
    bool answered = false; // false: the process ended (or did not answer in time)
    bool ok = false;
    uint32_t ms = 0;       // how long the step took in the process
    std::string sessionId; // after a logon
};

// A driver process with one connection at a time, forked before the fake
// servers start their threads. Told the two servers' ports first, then steps
// of three bytes: 'L' user server (log on as users[user], password
// passwordOf(user)), 'Q' (a request in the session), 'O' (log off). A hook
// makes it die or stop while it holds the session table.
struct DriverProcess {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    bool reaped = false;
    bool continuesStops_ = false; // a process that stopped itself is continued after a while
    std::atomic<bool> answered_{false};

    explicit DriverProcess(const char* hook = nullptr, const std::vector<std::string>& users = {"alice"},
                           bool continuesStops = false)
        : continuesStops_(continuesStops)
    {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            if (hook)
                ::setenv("QUORVANE_TEST_IN_SEGMENT_LOCK", hook, 1);
            uint16_t ports[2] = {0, 0};
            if (::read(down[0], ports, sizeof ports) != sizeof ports)
                ::_exit(1);
            std::unique_ptr<CQuorvaneEx2> client;
            char step[3];
            while (::read(down[0], step, 3) == 3) {
                const auto start = std::chrono::steady_clock::now();
                bool ok = false;
                std::string id;
                if (step[0] == 'L') {
                    client = std::make_unique<CQuorvaneEx2>(&getAppConstants(), 1, false, false, L"", nullptr, false,
                                                            false, L"(1=2)", L"");
                    ErrorInfo e;
                    const std::string& user = users[static_cast<size_t>(step[1])];
                    ok = client
                             ->logonWithCredentials(L"127.0.0.1", std::to_wstring(ports[static_cast<int>(step[2])]),
                                                    utf8ToWide(user), utf8ToWide(passwordOf(user)), e)
                             .code() == 0;
                    id = wideToUtf8Lenient(client->sessionId);
                } else if (step[0] == 'Q' && client) {
                    std::wstring version;
                    ok = client->getSessionEnvironment(version) == 0;
                    id = wideToUtf8Lenient(client->sessionId);
                } else if (step[0] == 'O' && client) {
                    ok = client->logoff().code() == 0;
                    client.reset();
                }
                const uint32_t ms = static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
                std::string answer(1, ok ? '+' : '-');
                answer.append(reinterpret_cast<const char*>(&ms), sizeof ms);
                answer.push_back(static_cast<char>(id.size()));
                answer += id;
                if (::write(up[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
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
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            ::waitpid(pid, nullptr, 0);
        }
    }
    bool tellPorts(uint16_t a, uint16_t b)
    {
        const uint16_t ports[2] = {a, b};
        return pid > 0 && ::write(toChild, ports, sizeof ports) == sizeof ports;
    }
    bool tellPort(uint16_t port) { return tellPorts(port, port); }
    // Runs one step; false when it failed or took over 20 seconds.
    bool run(char step, int user = 0, int server = 0)
    {
        return send(step, user, server) && answer(std::chrono::seconds(20)).ok;
    }
    bool send(char step, int user = 0, int server = 0)
    {
        const char bytes[3] = {step, static_cast<char>(user), static_cast<char>(server)};
        return pid > 0 && ::write(toChild, bytes, 3) == 3;
    }
    bool readFully(void* into, size_t n, std::chrono::steady_clock::time_point until)
    {
        char* at = static_cast<char*>(into);
        while (n > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{fromChild, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
                return false;
            const ssize_t got = ::read(fromChild, at, n);
            if (got <= 0)
                return false;
            at += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    StepAnswer answer(std::chrono::milliseconds within)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        if (!continuesStops_)
            return readAnswer(until);
        StepAnswer a;
        // A process that stopped itself (in the table's lock) is continued
        // after a while, as a person continues what they stopped.
        std::thread continuer([this, until] {
            auto stoppedSince = std::chrono::steady_clock::time_point();
            while (!answered_ && std::chrono::steady_clock::now() < until) {
                const char state = ksplatform::processState(pid);
                const auto now = std::chrono::steady_clock::now();
                if (state == 'T') {
                    if (stoppedSince == std::chrono::steady_clock::time_point())
                        stoppedSince = now;
                    else if (now - stoppedSince > std::chrono::milliseconds(2500))
                        ::kill(pid, SIGCONT);
                } else {
                    stoppedSince = std::chrono::steady_clock::time_point();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        a = readAnswer(until);
        answered_ = true;
        continuer.join();
        answered_ = false;
        return a;
    }
    StepAnswer readAnswer(std::chrono::steady_clock::time_point until)
    {
        StepAnswer a;
        char head[6];
        if (!readFully(head, sizeof head, until))
            return a;
        std::string id(static_cast<unsigned char>(head[5]), '\0');
        if (!id.empty() && !readFully(&id[0], id.size(), until))
            return a;
        a.answered = true;
        a.ok = head[0] == '+';
        std::memcpy(&a.ms, head + 1, sizeof a.ms);
        a.sessionId = id;
        return a;
    }
    void reap()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            ::waitpid(pid, nullptr, 0);
            reaped = true;
        }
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
    scenario.users.push_back({"alice", passwordOf("alice")});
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
        scenario.users.push_back({"alice", passwordOf("alice")});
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
        scenario.users.push_back({"alice", passwordOf("alice")});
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

namespace
{

// Waits until the process has stopped itself (a hook in the table's lock).
bool stoppedItself(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ksplatform::processState(pid) != 'T' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ksplatform::processState(pid) == 'T';
}

} // namespace

// The service restarts while a process is stopped inside the session table,
// publishing the session it has just logged on (Ctrl-Z at that moment): the
// new service takes the table over in place instead of copying it, so what
// the process writes once continued is not lost. A second process of the user
// joins that session, and the last of the two logs it off, once.
TEST(SharedSessionProcesses, ARestartWhileAProcessIsStoppedInsideTheTableLosesNoSession)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "service killed" : "service stopped");
        auto table = makeSessionTable();
        DriverProcess stopped("stop@2"), second; // its 2nd hold: the publishing of its session
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", passwordOf("alice")});
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(stopped.tellPort(server.port()));
        ASSERT_TRUE(second.tellPort(server.port()));
        ASSERT_TRUE(stopped.send('L'));
        ASSERT_TRUE(stoppedItself(stopped.pid));
        ASSERT_EQ(1, server.callCount("logon"));
        if (killed)
            table->keepFile();
        else
            keepLiveSessions(*table);
        table.reset();
        const auto start = std::chrono::steady_clock::now();
        table = makeSessionTable();
        ASSERT_TRUE(table->usable());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8))
            << "the new service waited for the stopped process";
        ASSERT_EQ(0, ::kill(stopped.pid, SIGCONT));
        ASSERT_TRUE(stopped.answer(std::chrono::seconds(20)).ok);
        ASSERT_TRUE(second.run('L'));
        EXPECT_EQ(1, server.callCount("logon")) << "the session published while the service restarted was lost";
        ASSERT_TRUE(stopped.run('O'));
        EXPECT_EQ(0, server.callCount("logoff"));
        ASSERT_TRUE(second.run('O'));
        EXPECT_EQ(1, server.callCount("logoff"));
        EXPECT_EQ(0u, server.openSessions());
        table.reset();
    }
}

// A logoff that meets a process stopped inside the session table: continued
// within the logoff's wait, the logoff gives its use back and the last user
// logs the session off; stopped for longer, the logoff says the session was
// left open, and the use it could not give back is given back at the
// process's next look into the table, so that the last user still logs the
// session off, once.
TEST(SharedSessionProcesses, ALogoffMeetingAStoppedHolderOfTheTableNeverLeavesItsUseBehind)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    for (const bool pastTheWait : {false, true}) {
        SCOPED_TRACE(pastTheWait ? "stopped past the logoff's wait" : "continued within the logoff's wait");
        auto table = makeSessionTable();
        DriverProcess first, second, holder("stop@1", {"bob"});
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", passwordOf("alice")});
        scenario.users.push_back({"bob", passwordOf("bob")});
        fakebi::FakeBiServer server(scenario);
        server.start();
        for (DriverProcess* d : {&first, &second, &holder})
            ASSERT_TRUE(d->tellPort(server.port()));
        ASSERT_TRUE(first.run('L'));
        ASSERT_TRUE(second.run('L'));
        ASSERT_EQ(1, server.callCount("logon"));
        ASSERT_TRUE(holder.send('L'));
        ASSERT_TRUE(stoppedItself(holder.pid));
        ASSERT_TRUE(second.send('O'));
        if (!pastTheWait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            ASSERT_EQ(0, ::kill(holder.pid, SIGCONT));
        }
        const StepAnswer off = second.answer(std::chrono::seconds(30));
        ASSERT_TRUE(off.answered);
        EXPECT_EQ(!pastTheWait, off.ok) << "a session left open is a failed logoff";
        if (pastTheWait) {
            ASSERT_EQ(0, ::kill(holder.pid, SIGCONT));
            // The next connect of that process gives the use back first.
            ASSERT_TRUE(second.run('L'));
            ASSERT_TRUE(second.run('O'));
        }
        EXPECT_TRUE(holder.answer(std::chrono::seconds(20)).ok);
        EXPECT_EQ(0, server.callCount("logoff"));
        ASSERT_TRUE(first.run('O'));
        EXPECT_EQ(1, server.callCount("logoff"));
        ASSERT_TRUE(holder.run('O'));
        EXPECT_EQ(2, server.callCount("logoff"));
        EXPECT_EQ(0u, server.openSessions()) << "a use was never given back";
    }
}

namespace
{

// Alice's server, whose first logon is answered after three seconds.
fakebi::Scenario aliceWithASlowFirstLogon()
{
    fakebi::Scenario scenario;
    scenario.users.push_back({"alice", passwordOf("alice")});
    fakebi::FaultRule slow;
    slow.operation = "logon";
    slow.kind = fakebi::FaultKind::Delay;
    slow.hangMs = 3000;
    scenario.faults.push_back(slow);
    return scenario;
}

// Waits until the server has the first logon (its answer held back).
bool logonArrived(const fakebi::FakeBiServer& server)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.callCount("logon") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server.callCount("logon") == 1;
}

} // namespace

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
        scenario.users.push_back({"alice", passwordOf("alice")});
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
        fakebi::FakeBiServer server(aliceWithASlowFirstLogon());
        server.start();
        ASSERT_TRUE(stopped.tellPort(server.port()));
        ASSERT_TRUE(next.tellPort(server.port()));
        ASSERT_TRUE(stopped.send('L'));
        // Its logon under way (the server holds its answer back): stopped there.
        ASSERT_TRUE(logonArrived(server));
        ASSERT_EQ(0, ::kill(stopped.pid, SIGSTOP));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(next.run('L'));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "waited for the stopped process's logon";
        EXPECT_EQ(2, server.callCount("logon"));
        ASSERT_EQ(0, ::kill(stopped.pid, SIGCONT));
        EXPECT_TRUE(stopped.answer(std::chrono::seconds(20)).ok);
        // Each logs its own session off.
        ASSERT_TRUE(next.run('O'));
        ASSERT_TRUE(stopped.run('O'));
        EXPECT_EQ(2, server.callCount("logoff"));
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table->vector()->empty());
    }
}

// A session whose every user was killed (reaped, or a zombie) is logged off
// by the next connect to its server of another user; a session the
// connecting user and password would join is joined instead; a session on
// another server waits for a connect there.
TEST(SharedSessionProcesses, ASessionEveryUserLeftIsLoggedOffByTheNextConnectToItsServer)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    for (const bool zombie : {false, true}) {
        SCOPED_TRACE(zombie ? "holders left zombies" : "holders reaped");
        auto table = makeSessionTable();
        ASSERT_NE(nullptr, table->vector());
        // Forked before the servers start their threads.
        const std::vector<std::string> users = {"alice", "bob"};
        DriverProcess aliceHere(nullptr, users), aliceThere(nullptr, users), bob(nullptr, users),
            aliceAgain(nullptr, users);
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", passwordOf("alice")});
        scenario.users.push_back({"bob", passwordOf("bob")});
        fakebi::FakeBiServer here(scenario), there(scenario);
        here.start();
        there.start();
        for (DriverProcess* p : {&aliceHere, &aliceThere, &bob, &aliceAgain})
            ASSERT_TRUE(p->tellPorts(here.port(), there.port()));
        ASSERT_TRUE(aliceHere.run('L', 0, 0));
        ASSERT_TRUE(aliceThere.run('L', 0, 1));
        for (DriverProcess* p : {&aliceHere, &aliceThere}) {
            ASSERT_EQ(0, ::kill(p->pid, SIGKILL));
            if (zombie) {
                siginfo_t info{};
                ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT));
            } else {
                p->reap();
            }
        }
        // Bob's connect here ends alice's session here, not the one there.
        ASSERT_TRUE(bob.run('L', 1, 0));
        EXPECT_EQ(1, here.callCount("logoff"));
        EXPECT_EQ(1u, here.openSessions()) << "bob's own";
        EXPECT_EQ(0, there.callCount("logoff"));
        EXPECT_EQ(1u, there.openSessions());
        // Alice's connect there goes on with her session there.
        ASSERT_TRUE(aliceAgain.run('L', 0, 1));
        EXPECT_EQ(1, there.callCount("logon"));
        EXPECT_EQ(0, there.callCount("logoff"));
        ASSERT_TRUE(aliceAgain.run('O'));
        ASSERT_TRUE(bob.run('O'));
        EXPECT_EQ(2, here.callCount("logoff"));
        EXPECT_EQ(1, there.callCount("logoff"));
        EXPECT_EQ(0u, here.openSessions());
        EXPECT_EQ(0u, there.openSessions());
        EXPECT_TRUE(table->vector()->empty());
    }
}

namespace
{

// A process killed amid a change of the session table, between a record and
// the uses traced to it (the change made by hand, as a kill at that moment
// would leave it). Forked before the fake servers start their threads; told
// what to change, it takes the table, changes it and ends holding it.
struct HalfChange {
    pid_t pid = -1;
    int toChild = -1;

    HalfChange()
    {
        int down[2];
        if (::pipe(down) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            char what = 0;
            if (::read(down[0], &what, 1) != 1)
                ::_exit(1);
            SharedVector<_BISessionInfo> mine(kSessionSegmentName);
            if (!mine.getVector())
                ::_exit(2);
            auto* hold = new SharedTableLock(mine); // never let go: the process ends holding it
            ShmVector<_BISessionUse>* uses = mine.companion<_BISessionUse>("_Uses");
            if (!hold->owns() || !uses)
                ::_exit(3);
            for (_BISessionInfo& r : *mine.vector()) {
                const bool reserved = r.sessionId[0] == u' ' && r.sessionId[1] == 0;
                if (what == 'R' && reserved) {
                    // The reservation appended, its use not yet traced.
                    for (auto u = uses->begin(); u != uses->end();)
                        u = std::memcmp(u->sessionId, r.sessionId, sizeof r.sessionId) == 0 ? uses->erase(u) : u + 1;
                } else if (what == 'C' && !reserved) {
                    ++r.useCount; // a joiner's use counted, not yet traced
                }
            }
            ::_exit(9);
        }
        ::close(down[0]);
        toChild = down[1];
    }
    ~HalfChange()
    {
        ::close(toChild);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Makes the change ('R' or 'C') and waits for the process to end.
    bool make(char what)
    {
        int status = 0;
        const bool done = pid > 0 && ::write(toChild, &what, 1) == 1 && ::waitpid(pid, &status, 0) == pid;
        pid = -1;
        return done && WIFEXITED(status) && WEXITSTATUS(status) == 9;
    }
};

} // namespace

// A process killed amid a change of the session table leaves a record and
// its traced uses disagreeing; the next look into the table sets them right:
// a reservation nobody holds keeps no logon of its user waiting, and a use
// counted on no process keeps no session from being logged off.
TEST(SharedSessionProcesses, AProcessKilledAmidAChangeOfTheTableHoldsNobodyBackNorASessionOpen)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    {
        SCOPED_TRACE("a reservation without its use");
        auto table = makeSessionTable();
        DriverProcess first, second;
        HalfChange killed;
        fakebi::FakeBiServer server(aliceWithASlowFirstLogon());
        server.start();
        ASSERT_TRUE(first.tellPort(server.port()));
        ASSERT_TRUE(second.tellPort(server.port()));
        ASSERT_TRUE(first.send('L'));
        ASSERT_TRUE(logonArrived(server));
        ASSERT_TRUE(killed.make('R'));
        first.reap(); // its logon under way ends with it
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(second.run('L'));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
            << "waited for a reservation nobody holds";
        EXPECT_EQ(2, server.callCount("logon"));
        ASSERT_TRUE(second.run('O'));
        EXPECT_TRUE(table->vector()->empty());
    }
    {
        SCOPED_TRACE("a use counted on no process");
        auto table = makeSessionTable();
        DriverProcess only;
        HalfChange killed;
        fakebi::Scenario scenario;
        scenario.users.push_back({"alice", passwordOf("alice")});
        fakebi::FakeBiServer server(scenario);
        server.start();
        ASSERT_TRUE(only.tellPort(server.port()));
        ASSERT_TRUE(only.run('L'));
        ASSERT_TRUE(killed.make('C'));
        ASSERT_TRUE(only.run('O'));
        EXPECT_EQ(1, server.callCount("logoff")) << "a use of nobody kept the session open";
        EXPECT_EQ(0u, server.openSessions());
        EXPECT_TRUE(table->vector()->empty());
    }
}

namespace
{

enum class Fate { lives, killed, zombie, stopped, diesInTheLock, stopsInTheLock };

const char* fateName(Fate f)
{
    switch (f) {
    case Fate::lives:
        return "lives";
    case Fate::killed:
        return "killed";
    case Fate::zombie:
        return "zombie";
    case Fate::stopped:
        return "stopped";
    case Fate::diesInTheLock:
        return "dies in the lock";
    case Fate::stopsInTheLock:
        return "stops in the lock";
    }
    return "?";
}

// One generated round: driver processes of three users on two servers log on
// at once; some are killed -9 (reaped, or left zombies), stopped, killed or
// stopped while they hold the session table, at random moments; a server
// drops every session once; the session service restarts in the middle
// (stopped with sessions in its table, or killed). Afterwards: no process got
// another user's session, no session was logged off twice, every session a
// process was given is logged off (or was dropped by its server), the table is
// empty, and no connect of a process that ran waited past the bound.
void playRound(unsigned seed)
{
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> users = {"alice", "bob", "carol"};
    constexpr int kDrivers = 14;
    // Each wait for a process that cannot answer ends within about two
    // seconds; a connect may meet a few of them, on a machine under full load.
    constexpr auto kConnectBound = std::chrono::milliseconds(20000);

    auto table = makeSessionTable(); // as the session service does
    ASSERT_NE(nullptr, table->vector());

    struct Plan {
        int user, server;
        Fate fate;
        int momentMs;
        std::string hook;
    };
    std::vector<Plan> plans;
    std::vector<std::unique_ptr<DriverProcess>> drivers;
    for (int i = 0; i < kDrivers; ++i) {
        Plan p{pick(3), pick(2), Fate::lives, pick(40), ""};
        const int f = pick(10);
        p.fate = f < 4   ? Fate::lives
                 : f < 5 ? Fate::killed
                 : f < 6 ? Fate::zombie
                 : f < 7 ? Fate::stopped
                 : f < 9 ? Fate::diesInTheLock
                         : Fate::stopsInTheLock;
        if (p.fate == Fate::diesInTheLock || p.fate == Fate::stopsInTheLock)
            p.hook = std::string(p.fate == Fate::diesInTheLock ? "kill@" : "stop@") + std::to_string(1 + pick(4));
        plans.push_back(p);
        drivers.push_back(std::make_unique<DriverProcess>(p.hook.empty() ? nullptr : p.hook.c_str(), users, true));
    }
    // One sweeper per user and server: it joins what killed holders left and
    // logs it off as the last user.
    std::vector<std::unique_ptr<DriverProcess>> sweepers;
    for (int i = 0; i < 6; ++i)
        sweepers.push_back(std::make_unique<DriverProcess>(nullptr, users, true));

    fakebi::Scenario scenario;
    for (const std::string& u : users)
        scenario.users.push_back({u, passwordOf(u)});
    fakebi::Scenario dropping = scenario;
    fakebi::FaultRule drop;
    drop.operation = "getSessionEnvironment";
    drop.onCall = 1 + pick(3);
    drop.kind = fakebi::FaultKind::Expire;
    dropping.faults.push_back(drop);
    fakebi::FakeBiServer first(dropping), second(scenario);
    first.start();
    second.start();
    for (auto& d : drivers)
        ASSERT_TRUE(d->tellPorts(first.port(), second.port()));
    for (auto& d : sweepers)
        ASSERT_TRUE(d->tellPorts(first.port(), second.port()));

    // Everybody logs on at once; the fates strike at their moments.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDrivers; ++i)
        ASSERT_TRUE(drivers[static_cast<size_t>(i)]->send('L', plans[static_cast<size_t>(i)].user,
                                                          plans[static_cast<size_t>(i)].server));
    std::vector<int> order(kDrivers);
    for (int i = 0; i < kDrivers; ++i)
        order[static_cast<size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return plans[static_cast<size_t>(a)].momentMs < plans[static_cast<size_t>(b)].momentMs;
    });
    for (int i : order) {
        const Plan& p = plans[static_cast<size_t>(i)];
        if (p.fate != Fate::killed && p.fate != Fate::zombie && p.fate != Fate::stopped)
            continue;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(p.momentMs));
        DriverProcess& d = *drivers[static_cast<size_t>(i)];
        if (p.fate == Fate::stopped) {
            ::kill(d.pid, SIGSTOP);
        } else {
            ::kill(d.pid, SIGKILL);
            if (p.fate == Fate::killed)
                d.reap();
        }
    }
    std::map<int, StepAnswer> logons;
    // Session ids given to processes that ended their connection (a process
    // killed between its last use and its logoff takes its session with it).
    std::set<std::string> given;
    std::map<int, std::set<std::string>> held;
    std::map<std::string, std::string> whoHeld; // for the failure's words
    auto note = [&](int i, const StepAnswer& a, const char* step, bool mustSucceed = true) {
        const Plan& p = plans[static_cast<size_t>(i)];
        if (!a.answered)
            return;
        if (mustSucceed) {
            EXPECT_TRUE(a.ok) << step << " of driver " << i << " (" << fateName(p.fate) << ")";
        }
        if (a.sessionId.empty())
            return;
        held[i].insert(a.sessionId);
        whoHeld[a.sessionId] += " driver " + std::to_string(i) + " (" + fateName(p.fate) + ", " + step + ")";
        const std::string owner = (p.server == 0 ? first : second).sessionUser(a.sessionId);
        EXPECT_EQ(owner, users[static_cast<size_t>(p.user)])
            << "driver " << i << " ran in session " << a.sessionId << " of another user";
    };
    for (int i = 0; i < kDrivers; ++i) {
        const Plan& p = plans[static_cast<size_t>(i)];
        if (p.fate == Fate::killed || p.fate == Fate::zombie || p.fate == Fate::stopped ||
            p.fate == Fate::stopsInTheLock)
            continue;
        const StepAnswer a = drivers[static_cast<size_t>(i)]->answer(std::chrono::seconds(30));
        if (p.fate == Fate::lives) {
            EXPECT_TRUE(a.answered) << "driver " << i;
            if (a.answered) {
                EXPECT_LT(std::chrono::milliseconds(a.ms), kConnectBound) << "connect of driver " << i << " waited";
            }
        }
        note(i, a, "logon");
        logons[i] = a;
    }

    // The service restarts: stopped with the sessions in its table, or killed.
    if (pick(2) == 0)
        keepLiveSessions(*table);
    else
        table->keepFile();
    table.reset();
    table = makeSessionTable();
    ASSERT_TRUE(table->usable());

    // A request in each session (the first server drops its sessions once):
    // a dropped session is logged on again without the process noticing.
    for (auto& [i, a] : logons) {
        if (!a.answered || !a.ok)
            continue;
        DriverProcess& d = *drivers[static_cast<size_t>(i)];
        if (d.send('Q'))
            note(i, d.answer(std::chrono::seconds(30)), "request");
    }
    // The stopped ones go on; their logons end now.
    for (int i = 0; i < kDrivers; ++i) {
        const Plan& p = plans[static_cast<size_t>(i)];
        DriverProcess& d = *drivers[static_cast<size_t>(i)];
        if (p.fate == Fate::stopped || p.fate == Fate::stopsInTheLock) {
            ::kill(d.pid, SIGCONT);
            {
                const StepAnswer a = d.answer(std::chrono::seconds(30));
                note(i, a, "logon after a stop");
                logons[i] = a;
            }
        }
    }
    // Everybody left logs off; the zombies are reaped only then.
    for (auto& [i, a] : logons) {
        if (!a.answered || !a.ok)
            continue;
        DriverProcess& d = *drivers[static_cast<size_t>(i)];
        if (!d.send('O'))
            continue;
        // A logoff that cannot have the session lock in its bound (a stopped
        // process holds it) leaves its session to the server's time-out, and
        // says so: it is not counted as logged off here.
        const StepAnswer off = d.answer(std::chrono::seconds(30));
        note(i, off, "logoff", false);
        if (off.answered && off.ok)
            given.insert(held[i].begin(), held[i].end());
    }
    for (auto& d : drivers)
        d->reap();
    // The sweepers join what the killed ones left, use it (a session the
    // server dropped meanwhile is logged on again on the way) and log it off.
    for (int s = 0; s < 6; ++s) {
        DriverProcess& d = *sweepers[static_cast<size_t>(s)];
        const int user = s % 3, server = s / 3;
        for (const char step : {'L', 'Q'}) {
            ASSERT_TRUE(d.send(step, user, server));
            const StepAnswer a = d.answer(std::chrono::seconds(30));
            EXPECT_TRUE(a.answered && a.ok) << "sweeper " << s << " step " << step;
            EXPECT_LT(std::chrono::milliseconds(a.ms), kConnectBound)
                << "sweeper " << s << " step " << step << " waited";
            if (a.answered && !a.sessionId.empty()) {
                given.insert(a.sessionId);
                whoHeld[a.sessionId] += " sweeper " + std::to_string(s);
                EXPECT_EQ((server == 0 ? first : second).sessionUser(a.sessionId), users[static_cast<size_t>(user)]);
            }
        }
        ASSERT_TRUE(d.send('O'));
        EXPECT_TRUE(d.answer(std::chrono::seconds(30)).ok) << "sweeper " << s;
    }

    {
        // A table taken over in place is looked into under its lock.
        SharedTableLock hold(*table);
        ASSERT_TRUE(hold.owns());
        ASSERT_NE(nullptr, table->Find());
        EXPECT_TRUE(table->vector()->empty()) << table->vector()->size() << " record(s) left";
    }
    for (fakebi::FakeBiServer* server : {&first, &second}) {
        std::map<std::string, int> logoffs;
        for (const fakebi::LoggedRequest& r : server->requests("logoff"))
            ++logoffs[r.sessionId];
        for (const auto& [id, n] : logoffs)
            EXPECT_EQ(n, 1) << "session " << id << " logged off " << n << " times";
        for (const std::string& id : server->openSessionIds())
            EXPECT_EQ(given.count(id), 0u)
                << "session " << id << " given to a process is never logged off; held by" << whoHeld[id];
    }
    first.stop();
    second.stop();
}

} // namespace

// Two rounds from a fixed seed; QUORVANE_TEST_ROUNDS=<n> plays n rounds from
// the seed QUORVANE_TEST_SEED (112 when not set) instead.
TEST(SharedSessionProcesses, GeneratedRoundsOfKillsStopsZombiesDropsAndARestart)
{
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    // A step sent to a process that has just been killed is no failure.
    ::signal(SIGPIPE, SIG_IGN);
    const char* rounds = std::getenv("QUORVANE_TEST_ROUNDS");
    const char* seed = std::getenv("QUORVANE_TEST_SEED");
    const unsigned first = seed ? static_cast<unsigned>(std::atol(seed)) : 112u;
    const unsigned count = rounds ? static_cast<unsigned>(std::atol(rounds)) : 2u;
    for (unsigned r = 0; r < count && !::testing::Test::HasFailure(); ++r)
        playRound(first + r);
}
