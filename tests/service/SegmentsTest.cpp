// The shared cookie table and its segment holder, in one process and across
// forked processes (the creating side built here as the service builds it).
#include "TestSupport.h"

#include "core/BISessionRecord.h"
#include "core/KSSharedMutex2.h"
#include "core/LockWaitBound.h"
#include "core/SSOTable.h"
#include "core/SessionServiceStart.h"
#include "core/SharedRecordText.h"
#include "core/TextHelpers.h"
#include "core/kssync_shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::string utf16le(const std::wstring& text)
{
    std::string out;
    for (char16_t u : std::u16string(text.begin(), text.end())) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::vector<std::wstring> usersInOrder(SSOTable& table)
{
    std::vector<std::wstring> users;
    for (const _SSoInfo& r : *table.vector())
        users.push_back(loadRecordText(r.user));
    return users;
}

class CookieTableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        setServiceStarter([this] {
            ++startAttempts;
            return false;
        });
        shmem_mutex::setLockTimeout(std::chrono::seconds(5));
        service = std::make_unique<SSOTable>(kSSOSegmentName, true);
        ASSERT_NE(service->vector(), nullptr);
        table = std::make_unique<SSOTable>();
        ASSERT_NE(table->vector(), nullptr);
    }
    void TearDown() override
    {
        table.reset();
        service.reset();
        SharedSegmentBase::setCreateSize(SharedSegmentBase::kDefaultCreateSize);
        setServiceStarter(nullptr);
        shmem_mutex::setLockTimeout(std::chrono::seconds(30));
    }
    size_t records() { return service->vector()->size(); }

    int startAttempts = 0;
    std::unique_ptr<SSOTable> service;
    std::unique_ptr<SSOTable> table;
    const std::wstring key = L"https://idp.example.test/login";
};

TEST_F(CookieTableTest, LookupMatchesKeyUserAndPasswordExactly)
{
    ASSERT_EQ(table->add(key, L"Alice", L"pw-1", L"cookie-A"), 0);
    struct Case {
        std::wstring key, user, password;
        int rc;
        std::wstring cookie;
    } cases[] = {
        {key, L"Alice", L"pw-1", 0, L"cookie-A"},
        {key, L"alice", L"pw-1", -1, L""},
        {L"https://IDP.example.test/login", L"Alice", L"pw-1", -1, L""},
        {key, L"Alice", L"pw-2", -1, L""}, // password changed
        {key, L"Alice", L"PW-1", -1, L""},
        {key, L"Alice", L"", -1, L""},
    };
    for (const Case& c : cases) {
        std::wstring cookie = L"left over";
        EXPECT_EQ(table->get(c.key, c.user, c.password, cookie), c.rc) << wideToUtf8Lenient(c.user + L"/" + c.password);
        EXPECT_EQ(cookie, c.cookie);
    }
}

TEST_F(CookieTableTest, ExistingRecordGetsOnlyItsCookieReplaced)
{
    table->addWithBIUrl(key, L"bob", L"pw", L"first", L"https://bi.example.test/analytics");
    table->add(key, L"bob", L"pw", L"second");
    std::wstring cookie, biUrl;
    ASSERT_EQ(table->getWithBIUrl(key, L"bob", L"pw", cookie, biUrl), 0);
    EXPECT_EQ(cookie, L"second");
    EXPECT_EQ(biUrl, L"https://bi.example.test/analytics");
    EXPECT_EQ(records(), 1u);

    // An empty cookie empties an existing record, but is refused for a new one.
    table->add(key, L"bob", L"pw", L"");
    ASSERT_EQ(table->get(key, L"bob", L"pw", cookie), 0);
    EXPECT_EQ(cookie, L"");
    table->add(key, L"carol", L"pw", L"");
    EXPECT_EQ(records(), 1u);
    EXPECT_NE(readLogFile().find("SSOTable:add - cookie is empty"), std::string::npos);
}

// Another process would send a cut cookie and be taken for signed off: a
// text longer than its field is not shared at all, never cut.
TEST_F(CookieTableTest, TextsLongerThanTheirFieldsAreNotSharedNeverCut)
{
    // 10,239 units and the NUL: whole, the surrogate pair at its end included.
    const std::wstring fits = std::wstring(10237, L'a') + L"\U0001F600";
    table->add(key, L"fits", L"pw", fits);
    std::wstring cookie;
    ASSERT_EQ(table->get(key, L"fits", L"pw", cookie), 0);
    EXPECT_EQ(cookie, fits);
    const size_t before = records();

    // One unit more: not shared, and the user's earlier cookie, which this
    // sign-on replaced, goes.
    table->add(key, L"fits", L"pw", fits + L"c");
    EXPECT_EQ(table->get(key, L"fits", L"pw", cookie), -1);
    EXPECT_EQ(records(), before - 1);

    table->add(key, L"long", L"pw", std::wstring(12000, L'c'));
    EXPECT_EQ(table->get(key, L"long", L"pw", cookie), -1);

    // Keys and users longer than their fields, likewise.
    table->add(std::wstring(1500, L'k'), L"u", L"pw", L"x");
    table->add(key, std::wstring(100, L'u'), L"pw", L"x");
    EXPECT_EQ(records(), before - 1);
    EXPECT_NE(readLogFile().find("is not shared: its cookie or URL is longer"), std::string::npos);
}

TEST_F(CookieTableTest, RemoveErasesTheFirstRecordOfTheUserAndKeepsTheOrder)
{
    for (const wchar_t* user : {L"u1", L"u2", L"u3", L"u4", L"u5"})
        table->add(key, user, L"pw", std::wstring(L"cookie-") + user);
    table->add(L"https://other.example.test", L"u3", L"pw", L"other");

    table->remove(key, L"u3");
    EXPECT_EQ(usersInOrder(*table), (std::vector<std::wstring>{L"u1", L"u2", L"u4", L"u5", L"u3"}));
    std::wstring cookie;
    EXPECT_EQ(table->get(key, L"u4", L"pw", cookie), 0);
    EXPECT_EQ(cookie, L"cookie-u4");
    EXPECT_EQ(table->get(L"https://other.example.test", L"u3", L"pw", cookie), 0);

    table->remove(key, L"nobody");
    EXPECT_EQ(records(), 5u);
}

TEST_F(CookieTableTest, RemoveOfAnAnalyticsCloudAddressWithAPortUsesSchemeAndHost)
{
    // The record kept under `stored` goes when the address `removed` names
    // it: an Analytics Cloud address with an explicit port counts as scheme
    // and host, any other address is compared whole.
    struct Case {
        const wchar_t* stored;
        const wchar_t* removed;
        bool goes;
    };
    const Case cases[] = {
        {L"https://bi.oraclecloud.test", L"https://bi.oraclecloud.test:443/analytics", true},
        {L"HTTPS://bi.oraclecloud.test", L"HTTPS://bi.oraclecloud.test:9704", true},
        {L"http:bi.oraclecloud.test", L"http:bi.oraclecloud.test:80/analytics", true},
        {L"https://bi.oraclecloud.test", L"https://bi.oraclecloud.test:/analytics", true}, // an empty port
        {L"https://bi.oraclecloud.test", L"https://bi.oraclecloud.test:x9", true},
        // Without a port, or not an http(s) address: compared whole.
        {L"https://bi.oraclecloud.test", L"https://bi.oraclecloud.test/analytics", false},
        {L"https://bi.oraclecloud.test/analytics", L"https://bi.oraclecloud.test/analytics", true},
        {L"ftp://bi.oraclecloud.test", L"ftp://bi.oraclecloud.test:21", false},
        {L"https:///bi.oraclecloud.test", L"https:///bi.oraclecloud.test:1", false},
        {L"https://bi oraclecloud.test", L"https://bi oraclecloud.test:1", false},
        {L"bi.oraclecloud.test", L"bi.oraclecloud.test:443", false},
        // Not an Analytics Cloud address: the port stays part of the key.
        {L"https://bi.example.test", L"https://bi.example.test:443", false},
        {L"https://bi.example.test:443", L"https://bi.example.test:443", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(std::wstring(c.removed)));
        table->add(c.stored, L"u", L"pw", L"c1");
        table->remove(c.removed, L"u");
        std::wstring cookie;
        EXPECT_EQ(table->get(c.stored, L"u", L"pw", cookie), c.goes ? -1 : 0);
        table->remove(c.stored, L"u");
        EXPECT_EQ(records(), 0u);
    }
}

TEST_F(CookieTableTest, ThePasswordIsNotInTheSegmentFile)
{
    const std::wstring password = L"Pw-Secret-4711";
    table->add(key, L"dave", password, L"COOKIE-VALUE-123");
    const std::string bytes = readFileBytes(testSharedDir() + "/" + kSSOSegmentName);
    ASSERT_NE(bytes.find(utf16le(L"COOKIE-VALUE-123")), std::string::npos);
    EXPECT_EQ(bytes.find(utf16le(password)), std::string::npos);
    EXPECT_EQ(bytes.find(wideToUtf8(password)), std::string::npos);

    struct stat st {
    };
    ASSERT_EQ(::stat((testSharedDir() + "/" + kSSOSegmentName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CookieTableTest, AFullSegmentKeepsWhatItHasAndSharesNoMore)
{
    table.reset();
    service.reset();
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    service = std::make_unique<SSOTable>(kSSOSegmentName, true);
    table = std::make_unique<SSOTable>();
    size_t added = 0;
    for (int i = 0; i < 100; ++i) {
        const std::wstring user = L"user" + std::to_wstring(i);
        table->add(key, user, L"pw", L"cookie-" + user);
        if (records() == added)
            break;
        added = records();
    }
    ASSERT_GT(added, 0u);
    ASSERT_LT(added, 100u);
    for (size_t i = 0; i < added; ++i) {
        std::wstring cookie;
        const std::wstring user = L"user" + std::to_wstring(i);
        ASSERT_EQ(table->get(key, user, L"pw", cookie), 0);
        EXPECT_EQ(cookie, L"cookie-" + user);
    }
    EXPECT_NE(readLogFile().find("fn:Append : exception"), std::string::npos);
}

TEST_F(CookieTableTest, AReplacedSegmentIsOpenedAgain)
{
    table->add(key, L"erin", L"pw", L"old");
    service.reset();                                             // the service stops...
    service = std::make_unique<SSOTable>(kSSOSegmentName, true); // ...and starts again
    std::wstring cookie;
    EXPECT_EQ(table->get(key, L"erin", L"pw", cookie), -1);
    table->add(key, L"erin", L"pw", L"new");
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(startAttempts, 0);
}

TEST_F(CookieTableTest, AMissingSegmentAsksForTheServiceOnceAndGoesOnWithoutSharing)
{
    table.reset();
    service.reset();
    table = std::make_unique<SSOTable>();
    EXPECT_EQ(table->vector(), nullptr);
    startAttempts = 0;
    std::wstring cookie;
    EXPECT_EQ(table->get(key, L"u", L"pw", cookie), -1);
    EXPECT_EQ(table->add(key, L"u", L"pw", L"c"), 0);
    EXPECT_EQ(table->remove(key, L"u"), 0);
    EXPECT_EQ(startAttempts, 3);
    const std::string log = readLogFile();
    EXPECT_NE(log.find("attempting start quorvane service"), std::string::npos);
    EXPECT_NE(log.find("SSOTable:get - Unable to get SharedMem"), std::string::npos);
    EXPECT_NE(log.find("SSOTable:add - Unable to get SharedMem"), std::string::npos);
    EXPECT_NE(log.find("SSOTable:remove - Unable to get SharedMem"), std::string::npos);

    // A service that comes up during the start request is found at once.
    setServiceStarter([this] {
        service = std::make_unique<SSOTable>(kSSOSegmentName, true);
        return true;
    });
    table->add(key, L"u", L"pw", L"c");
    EXPECT_EQ(table->get(key, L"u", L"pw", cookie), 0);
}

TEST_F(CookieTableTest, AnIncompleteOrForeignSegmentFileCountsAsMissing)
{
    table.reset();
    service.reset();
    const std::string path = testSharedDir() + "/" + kSSOSegmentName;
    for (const std::string& content : {std::string(), std::string(8192, '\0'), std::string(8192, 'x')}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        SSOTable t;
        std::wstring cookie;
        EXPECT_EQ(t.get(key, L"u", L"pw", cookie), -1); // and does not hang
    }
    ::unlink(path.c_str());
}

// A pipe-controlled child holding the table mutex.
class MutexHolder
{
  public:
    explicit MutexHolder(bool dieHolding)
    {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            SSOTable t;
            char c = t.mutex().lock() ? 'L' : 'F';
            (void)::write(ready[1], &c, 1);
            if (dieHolding)
                ::_exit(0);
            (void)::read(release[0], &c, 1);
            t.mutex().unlock();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'L');
        ::close(ready[0]);
        if (dieHolding) {
            EXPECT_EQ(waitChild(pid_, 5000), 0);
        }
    }
    ~MutexHolder() { release(); }
    void release()
    {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
            waitChild(pid_, 5000);
        }
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST_F(CookieTableTest, AMutexHeldPastTheTimeoutLeavesTheRecordsAlone)
{
    table->add(key, L"u1", L"pw", L"c1");
    shmem_mutex::setLockTimeout(std::chrono::milliseconds(200));
    MutexHolder holder(false);
    std::wstring cookie;
    EXPECT_EQ(table->get(key, L"u1", L"pw", cookie), -1);
    table->add(key, L"u2", L"pw", L"c2");
    table->add(key, L"u1", L"pw", L"changed");
    table->remove(key, L"u1");
    EXPECT_NE(readLogFile().find("Lock failed with timeout"), std::string::npos);
    holder.release();
    EXPECT_EQ(records(), 1u);
    ASSERT_EQ(table->get(key, L"u1", L"pw", cookie), 0);
    EXPECT_EQ(cookie, L"c1");
}

// A close that must end by its own time (the logoff of every session as the
// process exits) bounds its thread's waits for every lock other processes
// share: the table mutex, the lock files, the named mutexes; and it never
// starts the session service for a table that is missing. Outside the bound
// each keeps its own wait.
TEST_F(CookieTableTest, AThreadsBoundLimitsEveryLockOtherProcessesShareAndTheServiceStart)
{
    using namespace std::chrono;
    shmem_mutex::setLockTimeout(seconds(5));
    const auto lockFileWait = kssync_shared_lock::waitTimeout();
    const auto namedWait = KSSharedMutex2::waitTimeout();
    kssync_shared_lock::setWaitTimeout(seconds(5));
    KSSharedMutex2::setWaitTimeout(seconds(5));

    // Each lock, held elsewhere while this thread waits under a bound of
    // 300 ms: it gives up by then, not after its own 5 s.
    struct Lock {
        const char* name;
        std::function<bool()> waitFor; // true when it was had
    };
    MutexHolder tableHolder(false);
    kssync_shared_lock fileHolder("qv_bound_test");
    ASSERT_TRUE(fileHolder.lock());
    std::atomic<bool> namedHeld{false}, releaseNamed{false};
    std::thread namedHolder([&] {
        KSSharedMutex2 m("KS_BOUND_TEST");
        namedHeld = m.lock();
        while (!releaseNamed)
            std::this_thread::sleep_for(milliseconds(10));
        m.unlock();
    });
    while (!namedHeld)
        std::this_thread::sleep_for(milliseconds(10));
    const Lock locks[] = {
        {"table mutex", [&] { return table->lock(); }},
        {"lock file", [] { return kssync_shared_lock("qv_bound_test").lock(); }},
        {"named mutex",
         [] {
             KSSharedMutex2 m("KS_BOUND_TEST");
             return m.lock();
         }},
    };
    for (const Lock& l : locks) {
        SCOPED_TRACE(l.name);
        const auto start = steady_clock::now();
        {
            lockwait::ScopedBound bound(steady_clock::now() + milliseconds(300), true);
            EXPECT_FALSE(l.waitFor());
        }
        EXPECT_LT(steady_clock::now() - start, milliseconds(2500)) << "within the bound, not the lock's own wait";
    }
    releaseNamed = true;
    namedHolder.join();
    tableHolder.release();
    fileHolder.unlock();
    kssync_shared_lock::setWaitTimeout(lockFileWait);
    KSSharedMutex2::setWaitTimeout(namedWait);

    // A missing table: the service is asked for only outside such a close.
    table.reset();
    service.reset();
    table = std::make_unique<SSOTable>();
    startAttempts = 0;
    {
        lockwait::ScopedBound bound(steady_clock::time_point::max(), false);
        EXPECT_EQ(table->remove(key, L"u"), 0);
        EXPECT_EQ(startAttempts, 0) << "no service started by a logoff";
    }
    EXPECT_EQ(table->remove(key, L"u"), 0);
    EXPECT_EQ(startAttempts, 1);
}

TEST_F(CookieTableTest, AHolderThatDiedDoesNotBlockTheTable)
{
    table->add(key, L"u1", L"pw", L"c1");
    shmem_mutex::setLockTimeout(std::chrono::milliseconds(2000));
    MutexHolder holder(true);
    std::wstring cookie;
    EXPECT_EQ(table->get(key, L"u1", L"pw", cookie), 0);
    EXPECT_EQ(cookie, L"c1");
}

TEST(SessionSegmentTest, HolderIsGenericOverTheRecordType)
{
    SharedVector<_BISessionInfo> service(kSessionSegmentName, true);
    ASSERT_NE(service.vector(), nullptr);
    SharedVector<_BISessionInfo> driver(kSessionSegmentName);
    auto* v = driver.getVector();
    ASSERT_NE(v, nullptr);
    _BISessionInfo r{};
    storeRecordText(r.server, L"http://bi.example.test");
    std::wstring k;
    ASSERT_TRUE(driver.passwordKey(L"secret", k));
    storeRecordText(r.password, k);
    storeRecordText(r.sessionId, L"sid-1");
    r.useCount = 1;
    {
        SharedTableLock hold(driver);
        ASSERT_TRUE(hold.owns());
        ASSERT_TRUE(driver.append(r));
    }
    ASSERT_EQ(service.vector()->size(), 1u);
    EXPECT_EQ(loadRecordText((*service.vector())[0].sessionId), L"sid-1");
    std::wstring again;
    ASSERT_TRUE(service.passwordKey(L"secret", again));
    EXPECT_EQ(again, k);
}

} // namespace
