#include "CacheTestSupport.h"

#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "statement/catalog/DsnCatalogStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace cachetest;
using namespace std::chrono_literals;

// The store's results are checked through the catalogs and counts they fill;
// calls whose result is not the point of the case cast it away.
namespace
{

// A BI client that answers from per-user tables and counts every call.
class StubSubjectAreas : public SubjectAreaSource
{
  public:
    std::wstring user = L"john";
    std::wstring server = L"http://bi";
    // Subject areas the server lists; those with tables can be described.
    std::map<std::wstring, std::vector<std::wstring>> areasByUser{
        {L"john", {L"Sales", L"HR", L"Finance", L"Empty"}},
        {L"mary", {L"Marketing"}},
    };
    std::vector<std::wstring> preloaded{L"Sales", L"HR"};
    std::atomic<int> preloadCalls{0}, listCalls{0}, describeCalls{0};
    int preloadResult = 0;        // what the list request answers (non-zero: the server failed)
    std::wstring describeRefusal; // not empty: every description is refused with it

    std::wstring biServerName() override { return server; }
    std::wstring catalogUser() override { return user; }
    Outcome getSubjectAreas(std::vector<std::wstring>& names) override
    {
        ++listCalls;
        const auto& mine = areasByUser[user];
        names.insert(names.end(), mine.begin(), mine.end());
        return Outcome::success();
    }
    int preloadSubjectAreas(CatalogMap& catalog, bool, bool) override
    {
        ++preloadCalls;
        std::this_thread::sleep_for(20ms); // widens the window for concurrent lookups
        if (preloadResult != 0)
            return preloadResult;
        catalog.clear();
        for (const std::wstring& name : user == L"john" ? preloaded : areasByUser[user]) {
            SubjectAreaInfo area(server);
            area.name = name;
            catalog[name] = area;
        }
        return 0;
    }
    Outcome describeSubjectAreaTables(SubjectAreaInfo& area, bool) override
    {
        ++describeCalls;
        if (!describeRefusal.empty())
            return Outcome::failure(describeRefusal);
        if (area.name != L"Empty")
            area.tables.emplace_back(server);
        return Outcome::success();
    }
};

struct Connection {
    CatalogMap catalog;
    FolderList folders;
    ConnectionCatalog view() { return ConnectionCatalog{catalog, folders}; }
};

using WStrings = std::vector<std::wstring>;

CacheDataSource areaSource(const std::wstring& dsn, const std::wstring& uid = L"john")
{
    return CacheDataSource{dsn, uid, L"No", L""};
}

TEST(DsnCatalogStoreSubjectAreas, SecondLookupOfOneUserAsksTheServerNothing)
{
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    const CacheDataSource source = areaSource(L"store-basic");

    Connection first;
    EXPECT_TRUE(store.GetSubjectArea(client, source, first.view(), L"%", settings).ok());
    EXPECT_EQ(client.preloadCalls, 1);
    EXPECT_EQ(keys(first.catalog), (WStrings{L"HR", L"Sales"}));

    // A second connection of the same user gets the catalog by copy.
    Connection second;
    EXPECT_TRUE(store.GetSubjectArea(client, source, second.view(), L"Sales", settings).ok());
    EXPECT_EQ(keys(second.catalog), (WStrings{L"HR", L"Sales"}));
    EXPECT_EQ(client.preloadCalls, 1);
    EXPECT_EQ(client.listCalls, 0);
    EXPECT_EQ(client.describeCalls, 0);
}

TEST(DsnCatalogStoreSubjectAreas, ListTheServerDidNotGiveIsAFailureUntilItDoes)
{
    // An empty answer would read as a server without subject areas.
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    const CacheDataSource source = areaSource(L"store-failed-list");
    client.preloadResult = -1;
    Connection first;
    EXPECT_FALSE(store.GetSubjectArea(client, source, first.view(), L"%", settings).ok());
    EXPECT_TRUE(first.catalog.empty());

    client.preloadResult = 0;
    Connection second;
    EXPECT_TRUE(store.GetSubjectArea(client, source, second.view(), L"%", settings).ok());
    EXPECT_EQ(keys(second.catalog), (WStrings{L"HR", L"Sales"}));

    // Once known, a later failure of the server changes nothing.
    client.preloadResult = -1;
    Connection third;
    EXPECT_TRUE(store.GetSubjectArea(client, source, third.view(), L"%", settings).ok());
    EXPECT_EQ(client.preloadCalls, 2);
}

TEST(DsnCatalogStoreSubjectAreas, AnotherUserNeverSeesTheFirstUsersEntries)
{
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    Connection john;
    (void)store.GetSubjectArea(client, areaSource(L"store-users"), john.view(), L"Finance", settings);
    EXPECT_EQ(keys(john.catalog), (WStrings{L"Finance", L"HR", L"Sales"}));

    client.user = L"mary";
    Connection mary;
    (void)store.GetSubjectArea(client, areaSource(L"store-users", L"mary"), mary.view(), L"%", settings);
    EXPECT_EQ(keys(mary.catalog), (WStrings{L"Marketing"}));
    EXPECT_EQ(client.preloadCalls, 2);
    // Asking for john's subject area by name does not hand it out either.
    (void)store.GetSubjectArea(client, areaSource(L"store-users", L"mary"), mary.view(), L"Finance", settings);
    EXPECT_EQ(keys(mary.catalog), (WStrings{L"Marketing"}));

    // The same user on another BI server is another entry too.
    client.user = L"john";
    client.server = L"http://other";
    Connection elsewhere;
    (void)store.GetSubjectArea(client, areaSource(L"store-users"), elsewhere.view(), L"%", settings);
    EXPECT_EQ(keys(elsewhere.catalog), (WStrings{L"HR", L"Sales"}));
    EXPECT_EQ(client.preloadCalls, 3);
    EXPECT_EQ(store.entryCount(), 3u);
}

TEST(DsnCatalogStoreSubjectAreas, NamedSubjectAreaIsAddedOnlyWhenTheServerHasIt)
{
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    const CacheDataSource source = areaSource(L"store-named");
    Connection connection;

    (void)store.GetSubjectArea(client, source, connection.view(), L"Finance", settings);
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"Finance", L"HR", L"Sales"}));
    EXPECT_EQ(client.listCalls, 1);
    EXPECT_EQ(client.describeCalls, 1);
    (void)store.GetSubjectArea(client, source, connection.view(), L"Finance", settings);
    EXPECT_EQ(client.listCalls, 1);

    // Differing only in case: not a subject area of the server.
    (void)store.GetSubjectArea(client, source, connection.view(), L"finance", settings);
    EXPECT_EQ(client.describeCalls, 1);
    EXPECT_EQ(connection.catalog.count(L"finance"), 0u);
    EXPECT_NE(logText().find("GetSubjectArea: [finance]. [The Subject Area does not exist. \\nPlease enter a valid "
                             "Subject Area / verify the user has permission to access the Subject Area.]"),
              std::string::npos);

    // Without tables it is not kept, and is asked for again.
    (void)store.GetSubjectArea(client, source, connection.view(), L"Empty", settings);
    (void)store.GetSubjectArea(client, source, connection.view(), L"Empty", settings);
    EXPECT_EQ(client.describeCalls, 3);
    EXPECT_EQ(connection.catalog.count(L"Empty"), 0u);
}

TEST(DsnCatalogStoreSubjectAreas, ANamedSubjectAreaTheServerListsButDoesNotDescribeFailsWithTheReason)
{
    // Finance is outside the list the catalog was loaded with; the server
    // lists it but refuses its description. The lookup fails naming it with
    // the server's reason (no empty success), nothing is kept, and the next
    // lookup asks again and keeps it.
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    const CacheDataSource source = areaSource(L"store-refused");
    Connection connection;
    client.describeRefusal = L"Metadata service is restarting";
    const Outcome refused = store.GetSubjectArea(client, source, connection.view(), L"Finance", settings);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.reason().find(L"[Finance]"), std::wstring::npos) << wideToUtf8(refused.reason());
    EXPECT_NE(refused.reason().find(L"Metadata service is restarting"), std::wstring::npos);
    EXPECT_EQ(connection.catalog.count(L"Finance"), 0u);

    client.describeRefusal.clear();
    EXPECT_TRUE(store.GetSubjectArea(client, source, connection.view(), L"Finance", settings).ok());
    EXPECT_EQ(connection.catalog.count(L"Finance"), 1u);
    EXPECT_EQ(client.describeCalls, 2);
}

TEST(DsnCatalogStoreSubjectAreas, CacheFileFillsTheCatalogWithoutTheServer)
{
    const CacheDataSource source = areaSource(L"store-cached");
    CatalogMap cached;
    cached[L"FromCache"];
    ASSERT_TRUE((BICache().saveSubjectAreaListToCache(cached, source)).ok());

    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    Connection connection;
    (void)store.GetSubjectArea(client, source, connection.view(), L"", settings);
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"FromCache"}));
    EXPECT_EQ(connection.catalog.at(L"FromCache").server, L"http://bi");
    EXPECT_EQ(client.preloadCalls, 0);

    // The cache has no list for mary: her list comes from the server.
    client.user = L"mary";
    Connection mary;
    (void)store.GetSubjectArea(client, areaSource(L"store-cached", L"mary"), mary.view(), L"", settings);
    EXPECT_EQ(keys(mary.catalog), (WStrings{L"Marketing"}));
    EXPECT_EQ(client.preloadCalls, 1);
}

// The list file limits the data source to its subject areas: one that is
// there but cannot be read (cut, of another shape) fails the lookup naming
// the file, and is never replaced by the server's whole list; mended, it is
// read on the next call.
TEST(DsnCatalogStoreSubjectAreas, AListFileThatCannotBeReadFailsNamingItNotTheServersWholeList)
{
    const CacheDataSource source = areaSource(L"store-damaged");
    BICache cache;
    const std::string file = wideToUtf8(cache.getCacheFilePath(source));
    const std::pair<const char*, const char*> damages[] = {
        {R"({"john":{"SubjectAreaList":[{"Name":"Sal)", "at byte"},
        {R"({"john":{"SubjectAreaList":"Sales"}})", "[john].SubjectAreaList is not an array"},
    };
    for (const auto& [text, reason] : damages) {
        SCOPED_TRACE(text);
        writeFile(file, text);
        DsnCatalogStore store;
        StubSubjectAreas client;
        CBIConfigData settings;
        Connection connection;
        const Outcome looked = store.GetSubjectArea(client, source, connection.view(), L"%", settings);
        EXPECT_FALSE(looked.ok());
        EXPECT_NE(looked.reason().find(utf8ToWide(file)), std::wstring::npos) << wideToUtf8(looked.reason());
        EXPECT_NE(looked.reason().find(utf8ToWide(reason)), std::wstring::npos) << wideToUtf8(looked.reason());
        EXPECT_TRUE(connection.catalog.empty());
        EXPECT_EQ(client.preloadCalls, 0) << "the server's whole list is no answer here";

        writeFile(file, R"({"john":{"SubjectAreaList":[{"Name":"Finance"}]}})");
        Connection next;
        EXPECT_TRUE(store.GetSubjectArea(client, source, next.view(), L"%", settings).ok());
        EXPECT_EQ(keys(next.catalog), (WStrings{L"Finance"}));
    }
}

TEST(DsnCatalogStoreSubjectAreas, ConcurrentConnectionsLoadOnce)
{
    DsnCatalogStore store;
    StubSubjectAreas client;
    CBIConfigData settings;
    const CacheDataSource source = areaSource(L"store-threads");
    std::vector<Connection> connections(8);
    std::vector<std::thread> threads;
    for (Connection& c : connections)
        threads.emplace_back([&] { EXPECT_TRUE(store.GetSubjectArea(client, source, c.view(), L"%", settings).ok()); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(client.preloadCalls, 1);
    for (const Connection& c : connections)
        EXPECT_EQ(keys(c.catalog), (WStrings{L"HR", L"Sales"}));
}

// ---- Reports ----

class StubReports : public ReportSource
{
  public:
    std::wstring user = L"john";
    std::vector<FolderList> walks; // the folders of every walk, in order
    int pathCalls = 0;
    // What getReportsInPath answers: -2 a single report, 0 a folder.
    std::map<std::wstring, int> pathKinds{{L"/shared/One", -2}, {L"/shared/Dir", 0}};
    // What the next walks answer, in order (then 0): -1 stopped or a request
    // lost (after adding what it found), 1 bounds reached.
    std::vector<int> walkResults;
    // How the walk below a named path ends (else 0): as walkResults.
    std::map<std::wstring, int> pathWalks;

    std::wstring biServerName() override { return L"http://bi"; }
    std::wstring catalogUser() override { return user; }
    int getReportsListInFolder(const FolderList& folders, CatalogMap& catalog) override
    {
        walks.push_back(folders);
        for (const std::wstring& folder : folders)
            catalog[folder + L"/R"].name = folder + L"/R";
        if (walkResults.empty())
            return 0;
        const int result = walkResults.front();
        walkResults.erase(walkResults.begin());
        return result;
    }
    int getReportsInPath(const std::wstring& path, CatalogMap& found, int& walked) override
    {
        ++pathCalls;
        const auto ends = pathWalks.find(path);
        walked = ends == pathWalks.end() ? 0 : ends->second;
        if (walked < 0)
            return -1;
        const auto it = pathKinds.find(path);
        if (it == pathKinds.end())
            return -1;
        const std::wstring reportPath = it->second == -2 ? path : path + L"/Inside";
        SubjectAreaInfo& info = found[reportPath];
        info.name = reportPath;
        info.report = true;
        info.item.path = reportPath;
        return it->second;
    }
};

CacheDataSource reportSource(const std::wstring& dsn, const std::wstring& includeMine = L"")
{
    return CacheDataSource{dsn, L"john", L"Yes", includeMine};
}

CatalogMap reportsNamed(std::initializer_list<std::wstring> paths)
{
    CatalogMap map;
    for (const std::wstring& path : paths) {
        SubjectAreaInfo& info = map[path];
        info.name = info.item.path = path;
        info.report = true;
    }
    return map;
}

TEST(DsnCatalogStoreReports, FoldersFromTheCacheAreWalkedOnceAndAgainOnRefresh)
{
    const CacheDataSource source = reportSource(L"reports-refresh");
    ASSERT_TRUE((BICache().UpdateFolderListToCache(FolderList{L"/shared/F"}, source)).ok());

    DsnCatalogStore store;
    StubReports client;
    Connection connection;
    (void)store.GetReportsList(client, source, connection.view(), L"%", false);
    ASSERT_EQ(client.walks.size(), 1u);
    EXPECT_EQ(client.walks[0], (FolderList{L"/shared/F"}));
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"/shared/F/R"}));
    EXPECT_EQ(connection.folders, (FolderList{L"/shared/F"}));

    Connection second;
    (void)store.GetReportsList(client, source, second.view(), L"%", false);
    EXPECT_EQ(client.walks.size(), 1u);
    EXPECT_EQ(second.folders, (FolderList{L"/shared/F"}));

    (void)store.GetReportsList(client, source, second.view(), L"%", true);
    (void)store.GetReportsList(client, source, second.view(), L"%", true);
    EXPECT_EQ(client.walks.size(), 3u);
    EXPECT_EQ(client.pathCalls, 0);
}

TEST(DsnCatalogStoreReports, MyFolderIsWalkedWhenTheCacheHasNothingForTheUser)
{
    DsnCatalogStore store;
    StubReports client;
    Connection connection;
    (void)store.GetReportsList(client, reportSource(L"reports-mine", L"yES"), connection.view(), L"%", false);
    ASSERT_EQ(client.walks.size(), 1u);
    EXPECT_EQ(client.walks[0], (FolderList{L"/users/john"}));
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"/users/john/R"}));

    StubReports other;
    Connection without;
    (void)store.GetReportsList(other, reportSource(L"reports-not-mine", L"No"), without.view(), L"%", false);
    EXPECT_TRUE(other.walks.empty());
}

TEST(DsnCatalogStoreReports, MyFolderIsWalkedWhateverTheUsersSectionHoldsAndWithoutADataSourceName)
{
    // The driver itself records what a client names in the user's section:
    // that never stops the user's own folder from being walked.
    const CacheDataSource source = reportSource(L"reports-mine-listed", L"Yes");
    ASSERT_TRUE((BICache().UpdateReportListToCache(reportsNamed({L"/users/john/Sub/Named"}), source)).ok());
    ASSERT_TRUE((BICache().UpdateFolderListToCache(FolderList{L"/users/john/Sub"}, source)).ok());
    for (const CacheDataSource& s : {source, CacheDataSource{L"", L"john", L"Yes", L"Yes"}}) {
        SCOPED_TRACE(s.DSN.empty() ? "without a data source name" : "listed entries");
        DsnCatalogStore store;
        StubReports client;
        Connection connection;
        (void)store.GetReportsList(client, s, connection.view(), L"%", false);
        ASSERT_EQ(client.walks.size(), 1u);
        EXPECT_EQ(client.walks[0].back(), L"/users/john");
        EXPECT_EQ(connection.catalog.count(L"/users/john/R"), 1u);
    }
}

TEST(DsnCatalogStoreReports, AFailedWalkKeepsNothingAndATruncatedOneSaysSo)
{
    const CacheDataSource source = reportSource(L"reports-walk-fails");
    ASSERT_TRUE((BICache().UpdateFolderListToCache(FolderList{L"/shared/F"}, source)).ok());
    DsnCatalogStore store;
    StubReports client;
    client.walkResults = {-1, 1};
    Connection connection;
    EXPECT_EQ(store.GetReportsList(client, source, connection.view(), L"%", false), -1);
    EXPECT_TRUE(connection.catalog.empty()) << "nothing of a failed walk is given";
    // Nothing of it was kept either: the next lookup walks again.
    EXPECT_EQ(store.GetReportsList(client, source, connection.view(), L"%", false), 1);
    EXPECT_EQ(client.walks.size(), 2u);
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"/shared/F/R"}));
    Connection second;
    EXPECT_EQ(store.GetReportsList(client, source, second.view(), L"%", false), 1) << "still incomplete";
    EXPECT_EQ(client.walks.size(), 2u);
}

TEST(DsnCatalogStoreReports, ANamedFolderWalkFollowsTheSameRules)
{
    // A folder the client names is walked on its own: a failed walk keeps and
    // records nothing, and one cut at its bounds makes the list incomplete.
    const CacheDataSource source = reportSource(L"reports-named-walk");
    DsnCatalogStore store;
    StubReports client;
    client.pathWalks[L"/shared/Dir"] = -1;
    Connection connection;
    EXPECT_EQ(store.GetReportsList(client, source, connection.view(), L"/shared/Dir", false), -1);
    EXPECT_TRUE(connection.catalog.empty()) << "nothing of a failed walk is given";
    EXPECT_TRUE(connection.folders.empty());
    CatalogMap cached;
    FolderList cachedFolders;
    (void)BICache().LoadListFromCache(cached, cachedFolders, source, L"http://bi"); // the lists are looked at
    EXPECT_TRUE(cachedFolders.empty()) << "nor recorded in the cache file";

    client.pathWalks[L"/shared/Dir"] = 1;
    EXPECT_EQ(store.GetReportsList(client, source, connection.view(), L"/shared/Dir", false), 1);
    EXPECT_EQ(client.pathCalls, 2) << "the failed walk is asked for again";
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"/shared/Dir/Inside"}));
    Connection second;
    EXPECT_EQ(store.GetReportsList(client, source, second.view(), L"/shared/Dir", false), 1) << "still incomplete";
    EXPECT_EQ(client.pathCalls, 2);
}

TEST(DsnCatalogStoreReports, CachedFoldersAndMyFolderAreOneWalk)
{
    // The shared folders of the cache and the user's own folder: one walk, so
    // a folder both reach is read once.
    const CacheDataSource source = reportSource(L"reports-one-walk", L"Yes");
    ASSERT_TRUE((BICache().UpdateFolderListToCache(FolderList{L"/shared/F"}, source)).ok());
    DsnCatalogStore store;
    StubReports client;
    Connection connection;
    (void)store.GetReportsList(client, source, connection.view(), L"%", false);
    ASSERT_EQ(client.walks.size(), 1u);
    EXPECT_EQ(client.walks[0], (FolderList{L"/shared/F", L"/users/john"}));
    EXPECT_EQ(keys(connection.catalog), (WStrings{L"/shared/F/R", L"/users/john/R"}));
    EXPECT_EQ(connection.folders, (FolderList{L"/shared/F"})) << "the user's folder is not made a listed folder";
}

TEST(DsnCatalogStoreReports, NamedReportOrFolderIsAddedAndRecordedInTheCache)
{
    const CacheDataSource source = reportSource(L"reports-named");
    DsnCatalogStore store;
    StubReports client;
    Connection connection;

    (void)store.GetReportsList(client, source, connection.view(), L"/shared/One", false);
    EXPECT_EQ(connection.catalog.count(L"/shared/One"), 1u);
    (void)store.GetReportsList(client, source, connection.view(), L"/shared/Dir", false);
    EXPECT_EQ(connection.catalog.count(L"/shared/Dir/Inside"), 1u);
    EXPECT_EQ(connection.folders, (FolderList{L"/shared/Dir"}));
    (void)store.GetReportsList(client, source, connection.view(), L"/shared/Unknown", false);
    EXPECT_EQ(client.pathCalls, 3);

    // Known names are not asked for again.
    (void)store.GetReportsList(client, source, connection.view(), L"/shared/One", false);
    (void)store.GetReportsList(client, source, connection.view(), L"/shared/Dir", false);
    EXPECT_EQ(client.pathCalls, 3);

    CatalogMap catalog;
    FolderList folders;
    ASSERT_EQ(found(BICache().LoadListFromCache(catalog, folders, source, L"http://bi")),
              "nothing for the user"); // john's section is empty
    EXPECT_EQ(keys(catalog), (WStrings{L"/shared/One"}));
    EXPECT_EQ(folders, (FolderList{L"/shared/Dir"}));
}

TEST(DsnCatalogStoreReports, EachWayOfSeeingTheDataSourceHasItsOwnCatalog)
{
    // One process, one data source and user: subject areas, reports, and
    // reports with the user's own folder are three catalogs, in any order.
    DsnCatalogStore store;
    StubReports reports;
    StubSubjectAreas areas;
    Connection withReports, withAreas, withMine;
    (void)store.GetReportsList(reports, reportSource(L"views"), withReports.view(), L"%", false);
    (void)store.GetSubjectArea(areas, areaSource(L"views"), withAreas.view(), L"%", CBIConfigData());
    (void)store.GetReportsList(reports, reportSource(L"views", L"Yes"), withMine.view(), L"%", false);
    EXPECT_EQ(keys(withReports.catalog), WStrings{});
    EXPECT_EQ(keys(withAreas.catalog), (WStrings{L"HR", L"Sales"}));
    EXPECT_EQ(keys(withMine.catalog), (WStrings{L"/users/john/R"}));
    EXPECT_EQ(store.entryCount(), 3u);

    Connection areasAgain;
    (void)store.GetSubjectArea(areas, areaSource(L"views"), areasAgain.view(), L"%", CBIConfigData());
    EXPECT_EQ(keys(areasAgain.catalog), (WStrings{L"HR", L"Sales"})) << "never the reports";
}

} // namespace
