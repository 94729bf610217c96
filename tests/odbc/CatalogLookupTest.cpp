// The driver object's catalog lookups as the connections call them: one
// catalog per data source, server and user for the process, connections
// topped up by copy, a cache file read instead of the server, and a report
// refresh that walks the folders again.
#include "MemoryDsnStore.h"
#include "odbc/CatalogOps.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QuorvaneConn.h"
#include "odbc/QuorvaneStmt.h"

#include <gtest/gtest.h>

namespace
{

// Stands in for the server and counts its calls, so a test can tell an answer that came from the
// process's catalog or a cache file from one that had to be fetched.
class CountingSubjectAreas : public SubjectAreaSource
{
  public:
    // Tests change this between calls to make catalogUser() report somebody else.
    std::wstring user = L"alice";
    int listCalls = 0, preloadCalls = 0, describeCalls = 0;

    std::wstring biServerName() override { return L"http://bi"; }
    std::wstring catalogUser() override { return user; }
    Outcome getSubjectAreas(std::vector<std::wstring>& names) override
    {
        ++listCalls;
        names = {L"Sales", L"HR"};
        return Outcome::success();
    }
    int preloadSubjectAreas(CatalogMap& catalog, bool, bool) override
    {
        ++preloadCalls;
        for (const wchar_t* name : {L"Sales", L"HR"}) {
            SubjectAreaInfo area(L"http://bi");
            area.name = name;
            // The map key repeats the area's name. The areas go in without tables; only
            // describeSubjectAreaTables adds one.
            catalog[name] = area;
        }
        return 0;
    }
    Outcome describeSubjectAreaTables(SubjectAreaInfo& area, bool) override
    {
        ++describeCalls;
        area.tables.emplace_back(L"http://bi");
        return Outcome::success();
    }
};

class CountingReports : public ReportSource
{
  public:
    int walks = 0;
    std::wstring biServerName() override { return L"http://bi"; }
    std::wstring catalogUser() override { return L"alice"; }
    // The folder list is ignored and the same key is written each time, so a second walk replaces
    // the entry: the catalog stays at one report while walks goes up.
    int getReportsListInFolder(const FolderList&, CatalogMap& catalog) override
    {
        ++walks;
        SubjectAreaInfo report(L"http://bi");
        report.name = L"/shared/F/R";
        report.report = true;
        catalog[report.name] = report;
        return 0;
    }
    int getReportsInPath(const std::wstring&, CatalogMap&, int&) override { return -1; }
};

// Catalogs outlive a test because they belong to the process, so each test passes a DSN name of
// its own. With a shared name, an earlier test's catalog could answer and the call counts would be
// off.
DsnCatalogInfo record(MemoryDsnStore& store, const std::wstring& dsn, const std::wstring& showReports = L"No")
{
    DsnCatalogInfo r(store);
    r.DSN = dsn;
    r.UID = L"alice";
    r.ShowReports = showReports;
    return r;
}

TEST(CatalogLookupTest, SecondConnectionOfTheProcessAsksTheServerNothing)
{
    CKSQuorvane driver(1, 1);
    MemoryDsnStore store;
    CountingSubjectAreas server;
    DsnCatalogInfo first = record(store, L"lookup-second");
    EXPECT_TRUE(driver.GetSubjectArea(server, first, L"%").ok());
    EXPECT_EQ(first.catalog.size(), 2u);
    EXPECT_EQ(server.preloadCalls, 1);

    DsnCatalogInfo second = record(store, L"lookup-second");
    // Only Sales is asked for, yet both areas are expected, since the whole known catalog is
    // copied over.
    EXPECT_TRUE(driver.GetSubjectArea(server, second, L"Sales").ok());
    EXPECT_EQ(second.catalog.size(), 2u) << "topped up by copy";
    // The sum is still the 1 preload made for the first connection; listing and describing were
    // not needed either time.
    EXPECT_EQ(server.preloadCalls + server.listCalls + server.describeCalls, 1);

    // Another user of the same data source gets a catalog of their own.
    server.user = L"bob";
    // The record still carries the UID alice. Only the server's catalogUser() now says bob, and
    // that alone must lead to a separate catalog and a second preload.
    DsnCatalogInfo other = record(store, L"lookup-second");
    EXPECT_TRUE(driver.GetSubjectArea(server, other, L"%").ok());
    EXPECT_EQ(server.preloadCalls, 2);
}

TEST(CatalogLookupTest, CacheFileFillsTheCatalogWithoutTheServer)
{
    MemoryDsnStore store;
    DsnCatalogInfo written = record(store, L"lookup-cache");
    CatalogMap areas;
    areas[L"Cached Area"] = SubjectAreaInfo(L"http://bi");
    // The cache entry is addressed through a record with the same DSN and user as the connection
    // below, so the lookup finds it. An ASSERT, because without the file the rest would test the
    // server path.
    ASSERT_TRUE((BICache().saveSubjectAreaListToCache(areas, cacheDataSourceOf(written))).ok());

    CKSQuorvane driver(1, 1);
    CountingSubjectAreas server;
    DsnCatalogInfo conn = record(store, L"lookup-cache");
    EXPECT_TRUE(driver.GetSubjectArea(server, conn, L"").ok());
    ASSERT_EQ(conn.catalog.size(), 1u);
    EXPECT_EQ(conn.catalog.begin()->first, L"Cached Area");
    EXPECT_EQ(server.preloadCalls + server.listCalls, 0);
}

TEST(CatalogLookupTest, ReportRefreshWalksTheFoldersAgain)
{
    CKSQuorvane driver(1, 1);
    MemoryDsnStore store;
    CountingReports server;
    DsnCatalogInfo conn = record(store, L"lookup-reports", L"Yes");
    conn.IncludeMyFolderReports = L"yes";
    EXPECT_EQ(driver.GetReportsList(server, conn, L"%", false), 0);
    EXPECT_EQ(server.walks, 1) << "no cache file: the user's folder is walked";
    EXPECT_EQ(conn.catalog.size(), 1u);
    EXPECT_EQ(driver.GetReportsList(server, conn, L"%", false), 0);
    EXPECT_EQ(server.walks, 1) << "loaded once";
    // The last argument is what forces the refresh; the two calls before it pass false and share
    // one walk.
    EXPECT_EQ(driver.GetReportsList(server, conn, L"%", true), 0);
    EXPECT_EQ(server.walks, 2) << "a refresh walks again";
}

TEST(CatalogLookupTest, RewritersLookUpTheStatementsConnectionCatalog)
{
    MemoryDsnStore store;
    auto env = makeHandle<CKSQuorvaneEnv>();
    auto conn = makeHandle<CKSQuorvaneConn>(env, store);
    auto stmt = makeHandle<CKSQuorvaneStmt2>(conn);
    stmt->createDescriptors();
    SubjectAreaInfo sales(L"http://bi");
    sales.name = L"Sales";
    sales.tablesLoaded = true;
    TableInfo orders(L"http://bi");
    orders.name = L"Orders";
    orders.catalogPath = L"Sales";
    for (const wchar_t* name : {L"KSID", L"Id"}) {
        SubjectAreaColumn c;
        c.name = name;
        orders.columns.push_back(c);
    }
    // push_back stores a copy, so the columns have to be filled in before this line, and the
    // tables before the area goes into the catalog below.
    sales.tables.push_back(orders);
    conn->catalog()[L"Sales"] = sales;

    SubjectAreaInfo record;
    // No subject area source is passed in, so the answer has to come from the connection's catalog
    // filled above.
    statementTableMetaData(*stmt, L"SELECT \"Orders\".\"Id\" FROM \"Sales\".\"Orders\"", record);
    EXPECT_EQ(record.name, L"Sales");
    EXPECT_TRUE(record.tablesLoaded);

    EXPECT_TRUE(statementSelectStar(*stmt, L"SELECT * FROM \"Sales\".\"Orders\"").value());
    ASSERT_EQ(stmt->resultSet().columns().size(), 2u);
    EXPECT_EQ(stmt->resultSet().columns()[0].name, L"KSID");
    // A table the catalog lacks is not an error: the result is ok but holds false, and the two
    // columns left by the previous statement are gone.
    const Result<bool> other = statementSelectStar(*stmt, L"SELECT * FROM \"Sales\".\"Other\"");
    EXPECT_TRUE(other.ok());
    EXPECT_FALSE(other.value());
    EXPECT_TRUE(stmt->resultSet().columns().empty());
}

TEST(CatalogLookupTest, DisconnectForgetsTheUsersCatalog)
{
    MemoryDsnStore store;
    store.sections[L"qv"] = {{L"driver", L"Quorvane Driver"}, {L"server", L"srv"}, {L"port", L"9502"}};
    auto env = makeHandle<CKSQuorvaneEnv>();
    auto conn = makeHandle<CKSQuorvaneConn>(env, store);
    std::wstring out;
    ASSERT_EQ(conn->connectToDBServer(nullptr, L"DSN=qv;UID=u;PWD=pwd", SQL_DRIVER_NOPROMPT, 1, out), 0);
    // Put in by hand so that the empty catalog after the disconnect shows it was cleared, not that
    // it was never filled.
    conn->catalog()[L"Sales"] = SubjectAreaInfo(L"srv");
    EXPECT_EQ(conn->disConnectToDBServer(), 0);
    EXPECT_TRUE(conn->catalog().empty());
}

} // namespace
