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
#include "tests/ScopedOwnership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A cookie lookup as these cases check it: 0 found, -1 not found, -2 the
// table could not be used.
[[maybe_unused]] static int lookupCode(const Result<bool>& found)
{
    return !found ? -2 : found.value() ? 0 : -1;
}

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
    ASSERT_EQ(table->add(key, L"Alice", L"pw-1", L"cookie-A").code(), 0);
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
        EXPECT_EQ(lookupCode(table->get(c.key, c.user, c.password, cookie)), c.rc)
            << wideToUtf8Lenient(c.user + L"/" + c.password);
        EXPECT_EQ(cookie, c.cookie);
    }
}

TEST_F(CookieTableTest, ExistingRecordGetsOnlyItsCookieReplaced)
{
    (void)table->addWithBIUrl(key, L"bob", L"pw", L"first", L"https://bi.example.test/analytics");
    (void)table->add(key, L"bob", L"pw", L"second");
    std::wstring cookie, biUrl;
    ASSERT_EQ(lookupCode(table->getWithBIUrl(key, L"bob", L"pw", cookie, biUrl)), 0);
    EXPECT_EQ(cookie, L"second");
    EXPECT_EQ(biUrl, L"https://bi.example.test/analytics");
    EXPECT_EQ(records(), 1u);

    // An empty cookie empties an existing record, but is refused for a new one.
    (void)table->add(key, L"bob", L"pw", L"");
    ASSERT_EQ(lookupCode(table->get(key, L"bob", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, L"");
    const Outcome empty = table->add(key, L"carol", L"pw", L"");
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(records(), 1u);
    EXPECT_NE(readLogFile().find("SSOTable:add - the sign-on of user carol is not shared: it gave no cookie"),
              std::string::npos);
}

// Another process would send a cut cookie and be taken for signed off: a
// text longer than its field is not shared at all, never cut.
TEST_F(CookieTableTest, TextsLongerThanTheirFieldsAreNotSharedNeverCut)
{
    // 10,239 units and the NUL: whole, the surrogate pair at its end included.
    const std::wstring fits = std::wstring(10237, L'a') + L"\U0001F600";
    (void)table->add(key, L"fits", L"pw", fits);
    std::wstring cookie;
    ASSERT_EQ(lookupCode(table->get(key, L"fits", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, fits);
    const size_t before = records();

    // One unit more: not shared, and the user's earlier cookie, which this
    // sign-on replaced, goes.
    (void)table->add(key, L"fits", L"pw", fits + L"c");
    EXPECT_EQ(lookupCode(table->get(key, L"fits", L"pw", cookie)), -1);
    EXPECT_EQ(records(), before - 1);

    (void)table->add(key, L"long", L"pw", std::wstring(12000, L'c'));
    EXPECT_EQ(lookupCode(table->get(key, L"long", L"pw", cookie)), -1);

    // Keys and users longer than their fields, likewise.
    (void)table->add(std::wstring(1500, L'k'), L"u", L"pw", L"x");
    (void)table->add(key, std::wstring(100, L'u'), L"pw", L"x");
    EXPECT_EQ(records(), before - 1);
    EXPECT_NE(readLogFile().find("is not shared: its cookie or URL is longer"), std::string::npos);
}

TEST_F(CookieTableTest, RemoveErasesTheFirstRecordOfTheUserAndKeepsTheOrder)
{
    for (const wchar_t* user : {L"u1", L"u2", L"u3", L"u4", L"u5"})
        (void)table->add(key, user, L"pw", std::wstring(L"cookie-") + user);
    (void)table->add(L"https://other.example.test", L"u3", L"pw", L"other");

    (void)table->remove(key, L"u3");
    EXPECT_EQ(usersInOrder(*table), (std::vector<std::wstring>{L"u1", L"u2", L"u4", L"u5", L"u3"}));
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table->get(key, L"u4", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, L"cookie-u4");
    EXPECT_EQ(lookupCode(table->get(L"https://other.example.test", L"u3", L"pw", cookie)), 0);

    (void)table->remove(key, L"nobody");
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
        (void)table->add(c.stored, L"u", L"pw", L"c1");
        (void)table->remove(c.removed, L"u");
        std::wstring cookie;
        EXPECT_EQ(lookupCode(table->get(c.stored, L"u", L"pw", cookie)), c.goes ? -1 : 0);
        (void)table->remove(c.stored, L"u");
        EXPECT_EQ(records(), 0u);
    }
}

TEST_F(CookieTableTest, ThePasswordIsNotInTheSegmentFile)
{
    const std::wstring password = L"Pw-Secret-4711";
    (void)table->add(key, L"dave", password, L"COOKIE-VALUE-123");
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
        (void)table->add(key, user, L"pw", L"cookie-" + user);
        if (records() == added)
            break;
        added = records();
    }
    ASSERT_GT(added, 0u);
    ASSERT_LT(added, 100u);
    for (size_t i = 0; i < added; ++i) {
        std::wstring cookie;
        const std::wstring user = L"user" + std::to_wstring(i);
        ASSERT_EQ(lookupCode(table->get(key, user, L"pw", cookie)), 0);
        EXPECT_EQ(cookie, L"cookie-" + user);
    }
    EXPECT_NE(readLogFile().find("fn:Append : exception"), std::string::npos);
}

TEST_F(CookieTableTest, AReplacedSegmentIsOpenedAgain)
{
    (void)table->add(key, L"erin", L"pw", L"old");
    service.reset();                                             // the service stops...
    service = std::make_unique<SSOTable>(kSSOSegmentName, true); // ...and starts again
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table->get(key, L"erin", L"pw", cookie)), -1);
    (void)table->add(key, L"erin", L"pw", L"new");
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
    // Each operation fails naming the table's file: the caller keeps its
    // sign-on to itself, and says why.
    const std::wstring unopened =
        L"the sign-on cookie table " + utf8ToWideLenient(sharedSegmentPath(kSSOSegmentName)) + L" cannot be opened";
    const Result<bool> looked = table->get(key, L"u", L"pw", cookie);
    const Outcome added = table->add(key, L"u", L"pw", L"c");
    const Outcome removed = table->remove(key, L"u");
    for (const Outcome* o : {&looked.outcome(), &added, &removed}) {
        EXPECT_FALSE(o->ok());
        EXPECT_NE(o->reason().find(unopened), std::wstring::npos) << wideToUtf8Lenient(o->reason());
    }
    EXPECT_EQ(startAttempts, 3);
    const std::string log = readLogFile();
    EXPECT_NE(log.find("attempting start quorvane service"), std::string::npos);
    EXPECT_NE(log.find("SSOTable: " + wideToUtf8Lenient(unopened)), std::string::npos) << log;

    // A service that comes up during the start request is found at once.
    setServiceStarter([this] {
        service = std::make_unique<SSOTable>(kSSOSegmentName, true);
        return true;
    });
    (void)table->add(key, L"u", L"pw", L"c");
    EXPECT_EQ(lookupCode(table->get(key, L"u", L"pw", cookie)), 0);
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
        const Result<bool> looked = t.get(key, L"u", L"pw", cookie); // and does not hang
        EXPECT_FALSE(looked.ok());
        EXPECT_NE(looked.reason().find(utf8ToWideLenient(path)), std::wstring::npos)
            << wideToUtf8Lenient(looked.reason());
    }
    ::unlink(path.c_str());
}

// A sessions folder or segment that another user owns, or may open or
// change, would give that user every session id and cookie written there: it
// is never used. The connection goes on without sharing, told why with the
// path; nothing is written into the file and no service is started there.
TEST_F(CookieTableTest, AFolderOrSegmentOfAnotherUserIsNeverUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const uid_t other = 65534;
    const std::string dir = testSharedDir();
    const std::string segment = dir + "/" + kSSOSegmentName;
    const std::string dataFolder = dir.substr(0, dir.rfind('/'));
    const std::string maker = dataFolder.substr(0, dataFolder.rfind('/'));
    struct Case {
        const char* name;
        std::string path; // what is changed, and named in the reason
        mode_t mode;      // 0: left as it is
        uid_t owner;
        const char* why;
        bool folder; // a refused folder starts no service
    } cases[] = {
        {"segment of another user", segment, 0, other, "belongs to user id 65534", false},
        {"segment open to others", segment, 0666, 0, "open to others (mode 0666)", false},
        {"segment open to the group", segment, 0640, 0, "open to others (mode 0640)", false},
        {"sessions folder of another user", dir, 0, other, "belongs to user id 65534", true},
        {"sessions folder open to others", dir, 0777, 0, "open to others (mode 0777)", true},
        {"folder above of another user", dataFolder, 0, other, "a folder above it, belongs to user id 65534", true},
        {"folder above others may change", maker, 0777, 0, "may be changed by others (mode 0777)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testowner::ScopedOwnership spoiled(c.path, c.mode, c.owner);
        ASSERT_TRUE(spoiled.applied());
        startAttempts = 0;
        {
            SSOTable t;
            const Outcome added = t.add(key, L"victim", L"pw", L"secret-cookie-of-the-victim");
            EXPECT_FALSE(added.ok());
            const std::string reason = wideToUtf8Lenient(added.reason());
            EXPECT_NE(reason.find(c.path), std::string::npos) << reason;
            EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
            std::wstring cookie;
            EXPECT_FALSE(t.get(key, L"victim", L"pw", cookie).ok());
        }
        if (c.folder) {
            EXPECT_EQ(startAttempts, 0) << "no service is started in another user's folder";
        }
        EXPECT_EQ(readFileBytes(segment).find(utf16le(L"secret-cookie-of-the-victim")), std::string::npos);
    }
    EXPECT_NE(readLogFile().find("is not this user's own"), std::string::npos);
    // Put back, the folder and the segment are used again.
    ASSERT_TRUE(table->add(key, L"victim", L"pw", L"cookie").ok());
    EXPECT_EQ(records(), 1u);
}

// Garbage in the library's header of a segment, below the records (its
// sizes, its index of named objects, its free-block lists): a process that
// opens the table afterwards never crashes nor hangs on it. Each damage is
// met by a fresh process, as a new driver process meets it; the segment is
// either refused (the reason naming the file and the damage, in the answer
// and the log) or, where the bytes hit nothing in use, read whole.
TEST_F(CookieTableTest, ASegmentDamagedBelowItsRecordsIsRefusedWithTheReasonNeverCrashes)
{
    struct Damage {
        const char* name;
        off_t at;
        size_t length;
        unsigned char fill; // 0: bytes of a fixed random sequence
    };
    const Damage damages[] = {
        {"header sizes set to ones", 8, 56, 0xFF},
        {"header sizes set to a pattern", 8, 56, 0x5A},
        {"allocator header random", 16, 240, 0},
        {"named index random", 64, 448, 0},
        {"named index ones", 128, 384, 0xFF},
        {"first blocks random", 256, 1792, 0},
        {"header zeroed past its mark", 4, 4092, 0},
        // at -1: the first letter of the table's name in the index changed,
        // the rest of the file sound (the table is not found by its name).
        {"table name changed", -1, 1, 'Q'},
    };
    table.reset();
    service.reset();
    SharedSegmentBase::setCreateSize(size_t(512) << 10);
    for (const char* segment : {kSSOSegmentName, kSessionSegmentName}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(segment) + ": " + d.name);
            // The segments as the service makes them, with a record each;
            // the file is kept, and damaged where no process has it mapped.
            const std::string path = sharedSegmentPath(segment);
            const std::string saved = path + ".saved";
            {
                SSOTable cookies(kSSOSegmentName, true);
                SharedVector<_BISessionInfo> sessions(kSessionSegmentName, true);
                ASSERT_NE(sessions.vector(), nullptr);
                SSOTable writer;
                ASSERT_TRUE(writer.add(key, L"u", L"pw", L"cookie-1").ok());
                _BISessionInfo r{};
                storeRecordText(r.sessionId, L"sid-1");
                ASSERT_TRUE(sessions.append(r));
                std::filesystem::copy_file(path, saved, std::filesystem::copy_options::overwrite_existing);
            }
            off_t at = d.at;
            if (at < 0) {
                const std::string content = readFileBytes(saved);
                const size_t name = content.find(std::string(segment) + "_Vector");
                ASSERT_NE(name, std::string::npos);
                at = static_cast<off_t>(name);
            }
            std::string bytes(d.length, static_cast<char>(d.fill));
            if (d.fill == 0 && std::string(d.name).find("zero") == std::string::npos) {
                std::mt19937 random(static_cast<unsigned>(d.at * 31 + d.length));
                for (char& c : bytes)
                    c = static_cast<char>(random() & 0xFF);
            }
            {
                const int fd = ::open(saved.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
                ::close(fd);
            }
            ASSERT_EQ(::rename(saved.c_str(), path.c_str()), 0);
            // 0: refused with the reason; 1: read whole; 2: a wrong answer.
            const pid_t child = ::fork();
            if (child == 0) {
                int rc = 2;
                if (std::string(segment) == kSSOSegmentName) {
                    SSOTable t;
                    std::wstring cookie;
                    const Result<bool> looked = t.get(key, L"u", L"pw", cookie);
                    if (!looked.ok() && looked.reason().find(utf8ToWideLenient(path)) != std::wstring::npos &&
                        looked.reason().find(L"damaged") != std::wstring::npos)
                        rc = 0;
                    else if (looked.ok() && looked.value() && cookie == L"cookie-1")
                        rc = 1;
                } else {
                    SharedVector<_BISessionInfo> opened(kSessionSegmentName);
                    SharedVector<_BISessionInfo>::vector_type* v = opened.getVector();
                    if (!v && !sharedSegmentDamage(kSessionSegmentName).empty())
                        rc = 0;
                    else if (v && v->size() == 1 && loadRecordText(v->front().sessionId) == L"sid-1")
                        rc = 1;
                }
                ::_exit(rc);
            }
            const int rc = waitChild(child, 60000);
            // Never a crash, a hang, nor a table left unused without the
            // damage said.
            EXPECT_TRUE(rc == 0 || rc == 1) << "child ended with " << rc << "\n" << readLogFile();
            ::unlink(path.c_str());
        }
    }
    // The plainest damage, its sizes, is always refused and said.
    EXPECT_NE(readLogFile().find("is damaged and not used"), std::string::npos);
    // So is a table the index does not hold by its name.
    EXPECT_NE(readLogFile().find("its index of named objects holds no table"), std::string::npos);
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
    (void)table->add(key, L"u1", L"pw", L"c1");
    shmem_mutex::setLockTimeout(std::chrono::milliseconds(200));
    MutexHolder holder(false);
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table->get(key, L"u1", L"pw", cookie)), -2);
    (void)table->add(key, L"u2", L"pw", L"c2");
    (void)table->add(key, L"u1", L"pw", L"changed");
    (void)table->remove(key, L"u1");
    EXPECT_NE(readLogFile().find("Lock failed with timeout"), std::string::npos);
    holder.release();
    EXPECT_EQ(records(), 1u);
    ASSERT_EQ(lookupCode(table->get(key, L"u1", L"pw", cookie)), 0);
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
        EXPECT_FALSE(table->remove(key, L"u").ok()) << "no table to take the record out of";
        EXPECT_EQ(startAttempts, 0) << "no service started by a logoff";
    }
    EXPECT_FALSE(table->remove(key, L"u").ok());
    EXPECT_EQ(startAttempts, 1);
}

TEST_F(CookieTableTest, AHolderThatDiedDoesNotBlockTheTable)
{
    (void)table->add(key, L"u1", L"pw", L"c1");
    shmem_mutex::setLockTimeout(std::chrono::milliseconds(2000));
    MutexHolder holder(true);
    std::wstring cookie;
    EXPECT_EQ(lookupCode(table->get(key, L"u1", L"pw", cookie)), 0);
    EXPECT_EQ(cookie, L"c1");
}

// A process that ends or stops while it holds the table (inside a change of
// the records, with the library's lists being changed) holds nobody back:
// the kernel gives a dead holder's lock back at once, the table is examined
// and used on; a stopped holder is waited for only for a moment, the waiter
// going on without the table. Before, each access waited for the library's
// own lock until it timed out, for every process, until the service restarted.
TEST_F(CookieTableTest, AHolderThatEndsOrStopsInsideTheTableHoldsNobodyBack)
{
    using namespace std::chrono;
    (void)table->add(key, L"before", L"pw", L"c0");
    shmem_mutex::setLockTimeout(seconds(20));
    const struct {
        const char* hook;
        bool stops;
    } cases[] = {{"kill@1", false}, {"exit@1", false}, {"kill@2", false}, {"stop@1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("QUORVANE_TEST_IN_SEGMENT_LOCK", c.hook, 1);
            SSOTable t;
            for (int i = 0; i < 4; ++i)
                (void)t.add(key, L"child" + std::to_wstring(i), L"pw", std::wstring(20, L'x'));
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        if (c.stops) {
            // Stopped in its first hold: wait for the stop itself.
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED), 0);
        } else {
            EXPECT_NE(waitChild(child, 10000), 0) << "it ended in the lock";
        }
        const auto start = steady_clock::now();
        std::wstring cookie;
        const Result<bool> found = table->get(key, L"before", L"pw", cookie);
        const auto took = steady_clock::now() - start;
        if (c.stops) {
            EXPECT_FALSE(found.ok()) << "the stopped holder still holds the table";
            EXPECT_LT(took, seconds(5)) << "waited for a stopped holder";
            ::kill(child, SIGCONT);
            EXPECT_EQ(waitChild(child, 10000), 0);
            ASSERT_EQ(lookupCode(table->get(key, L"before", L"pw", cookie)), 0);
        } else {
            EXPECT_LT(took, seconds(2)) << "waited for the lock of a dead holder";
            ASSERT_EQ(lookupCode(found), 0);
        }
        EXPECT_EQ(cookie, L"c0");
        ASSERT_TRUE(table->add(key, L"after", L"pw", L"c1").ok());
    }
    EXPECT_NE(readLogFile().find("ended while holding the lock"), std::string::npos);
    EXPECT_NE(readLogFile().find("that holds the table is stopped"), std::string::npos);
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
