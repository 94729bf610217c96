// The report catalog walk against the fake BI server: the parallel walk level
// by level (repeated as a stress loop, and under ThreadSanitizer in the thread
// build), the sequential walk, single paths and the "Folder expected" fault,
// and relogin once for a session that expires in the middle of a walk.
#include "ReportSupport.h"

#include "core/TextHelpers.h"
#include "reports/ReportCatalog.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>

using reportstest::Live;

namespace
{

// Runs the client's folder walks against a fake server and judges them from two sides: the reports
// that end up in the caller's map, and the getSubItems requests the server recorded. The request
// side matters because a map keyed by path hides a folder that was read twice. Tests that need a
// server build their own Live, so recorded requests do not carry over from one test to the next.
// The later tests use a crafted catalog whose builder also fills two file-level variables, from
// which the expected folders and reports are then derived. The remaining tests exercise the path
// helpers and the walk's bounds with no server.
const std::set<std::wstring> kSharedReports = {L"/shared/HR/Headcount", L"/shared/Sales/EMEA/Germany",
                                               L"/shared/Sales/EMEA/Q1\\Plan", L"/shared/Sales/Revenue"};

std::set<std::wstring> keysOf(const ReportMap& reports)
{
    std::set<std::wstring> keys;
    for (const auto& r : reports)
        keys.insert(r.first);
    return keys;
}

// A multiset, so that a folder requested twice appears twice and comparisons or counts against it
// fail. The order of the requests is lost, which parallel walks need because their order within a
// level is not fixed.
std::multiset<std::string> walkedFolders(const fakebi::FakeBiServer& server)
{
    std::multiset<std::string> out;
    for (const auto& r : server.requests("getSubItems"))
        out.insert(kstest::elementText(r.body, "path"));
    return out;
}

} // namespace

TEST(ReportCatalogWalk, ParallelWalkFindsEveryReportOfThreeLevels)
{
    Live l;
    std::list<std::wstring> folders{L"/shared"};
    ReportMap reports;
    EXPECT_EQ(0, l.client->getReportsListInFolder(folders, reports));

    EXPECT_EQ(kSharedReports, keysOf(reports)) << "other object kinds, links and folders are not reports";
    // Every folder once, level by level; the sub-folders found are appended.
    EXPECT_EQ(
        (std::multiset<std::string>{"/shared", "/shared/Empty", "/shared/HR", "/shared/Sales", "/shared/Sales/EMEA"}),
        walkedFolders(l.server));
    // Has to be an ASSERT: front() and back() below are undefined on an empty list.
    ASSERT_EQ(5u, folders.size());
    EXPECT_EQ(L"/shared", folders.front());
    EXPECT_EQ(L"/shared/Sales/EMEA", folders.back()) << "the third level is found last";

    // The reference points at the map's own entry and is reused further down to compare addresses.
    // If the report is missing, at() throws and the test fails here.
    const SubjectAreaInfo& plan = reports.at(L"/shared/Sales/EMEA/Q1\\Plan");
    EXPECT_TRUE(plan.report);
    EXPECT_EQ(L"/shared/Sales/EMEA/Q1\\Plan", plan.caption) << "the catalog path keeps its backslash";
    EXPECT_EQ(L"/shared/Sales/EMEA/Q1\\Plan", plan.item.path);
    EXPECT_EQ(L"Q1Plan", plan.item.caption);
    // The port is known only at run time, so the expected address is put together from the running
    // server.
    const std::wstring server = L"http://127.0.0.1:" + std::to_wstring(l.server.port()) + L"/analytics";
    EXPECT_EQ(server, plan.server) << "scheme, host, port and path";
    EXPECT_EQ(L"2020-01-01T00:00:00Z", plan.item.lastModified);
    ASSERT_EQ(1u, plan.tables.size());
    EXPECT_EQ(L"Q1Plan", plan.tables.front().name);
    EXPECT_EQ(L"/shared/Sales/EMEA/Q1\\Plan", plan.tables.front().catalogPath);
    EXPECT_EQ(server, plan.tables.front().server);
    EXPECT_TRUE(plan.tables.front().columns.empty()) << "columns are loaded on demand";

    // Comparing addresses shows that the lookup hands back the entry inside the map and not a
    // copy. A folder path such as /shared/Sales gives null, since folders have no entry in this
    // map.
    EXPECT_EQ(&reports.at(L"/shared/Sales/Revenue"), findReportByPath(reports, L"/shared/Sales/Revenue"));
    EXPECT_EQ(&plan, findReportByPath(reports, L"/shared/Sales/EMEA/Q1\\Plan"));
    EXPECT_EQ(&plan, findReportByPath(reports, L"/shared/Sales/EMEA/Q1Plan")) << "written without the escape";
    EXPECT_EQ(nullptr, findReportByPath(reports, L"/shared/Sales"));
}

TEST(ReportCatalogWalk, StressRepeatedWalksGiveTheSameAnswer)
{
    // Many short levels on several threads: the list and map must come out
    // the same every time (run under ThreadSanitizer in the thread build).
    Live l;
    for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE(run);
        std::list<std::wstring> folders{L"/shared", L"/users/alice", L"/shared/Sales/Revenue"};
        ReportMap reports;
        ASSERT_EQ(0, l.client->getReportsListInFolder(folders, reports));
        std::set<std::wstring> expected = kSharedReports;
        expected.insert(L"/users/alice/My Report");
        ASSERT_EQ(expected, keysOf(reports)) << "a report path in the list adds nothing ('Folder expected')";
        // Five folders under /shared including itself, plus /users/alice, plus the report path: a
        // given path that turns out to be a report stays in the list, though it adds nothing to
        // the map.
        ASSERT_EQ(7u, folders.size());
    }
}

// The given list holds one folder twice and also a folder that the walk would find by itself below
// another. Both kinds of duplicate must cost a single request. The three reports are Revenue,
// Germany and Q1\Plan.
TEST(ReportCatalogWalk, FolderAndItsSubFolderGivenAreReadOnce)
{
    Live l;
    std::list<std::wstring> folders{L"/shared/Sales", L"/shared/Sales/EMEA", L"/shared/Sales"};
    ReportMap reports;
    EXPECT_EQ(0, l.client->getReportsListInFolder(folders, reports));
    EXPECT_EQ(1u, walkedFolders(l.server).count("/shared/Sales/EMEA"));
    EXPECT_EQ(1u, walkedFolders(l.server).count("/shared/Sales"));
    EXPECT_EQ(3u, reports.size());
}

TEST(ReportCatalogWalk, SequentialWalkReadsEachFolderOnce)
{
    Live l;
    ReportMap reports;
    EXPECT_EQ(0, l.client->getSubItems(L"/shared", reports));
    EXPECT_EQ(kSharedReports, keysOf(reports));
    // One request for each of /shared, Empty, HR, Sales and EMEA, the same five folders as in the
    // parallel walk.
    EXPECT_EQ(5u, l.server.requests("getSubItems").size());
}

TEST(ReportCatalogWalk, PathsNamingAReportAFolderOrNothing)
{
    // The expected result of getSubItems, that of getReportsInPath, and the keys the latter leaves
    // in its map.
    struct Case {
        const wchar_t* path;
        int subItems;
        int inPath;
        std::set<std::wstring> found;
    };
    // The return codes tell the three situations apart: 0 for a folder, -2 for a path that names a
    // report, -1 for a path that does not exist. With -2, getReportsInPath still stores the report
    // itself, so a caller must not take every negative result for an empty map.
    const Case cases[] = {
        {L"/shared/Sales/Revenue", -2, -2, {L"/shared/Sales/Revenue"}},
        {L"/shared/HR", 0, 0, {L"/shared/HR/Headcount"}},
        {L"/shared/Nowhere", -1, -1, {}},
    };
    Live l;
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(c.path));
        ReportMap sequential;
        EXPECT_EQ(c.subItems, l.client->getSubItems(c.path, sequential));
        ReportMap reports;
        EXPECT_EQ(c.inPath, l.client->getReportsInPath(c.path, reports));
        EXPECT_EQ(c.found, keysOf(reports));
    }
    ReportMap single;
    EXPECT_EQ(-2, l.client->getReportsInPath(L"/shared/Sales/Revenue", single));
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ(L"queryitem1", single.begin()->second.item.kind);
    EXPECT_EQ(L"Revenue", single.begin()->second.tables.front().name);
}

TEST(ReportCatalogWalk, ItemInfoStoresFoldersAndReportsOnly)
{
    Live l;
    ReportMap items;
    ErrorInfo e;
    // The four calls share one map, so the size checked at the end covers them all. A return of 0
    // does not mean that something was stored: Notes and Dashboard succeed and leave the map as it
    // was.
    EXPECT_EQ(0, l.client->getItemInfo(L"/shared/Sales", items, e));
    EXPECT_EQ(0, l.client->getItemInfo(L"/shared/Sales/Notes", items, e)) << "other types are logged, not stored";
    EXPECT_EQ(0, l.client->getItemInfo(L"/shared/Sales/Dashboard", items, e)) << "another object kind";
    EXPECT_EQ(-1, l.client->getItemInfo(L"/shared/Nowhere", items, e));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(L"Folder", items.at(L"/shared/Sales").item.kind);
    EXPECT_FALSE(items.at(L"/shared/Sales").report);
    EXPECT_TRUE(items.at(L"/shared/Sales").tables.empty());
}

TEST(ReportCatalogWalk, ExpiredSessionDuringAWalkIsLoggedOnAgainOnce)
{
    Live l;
    // Drops what was recorded so far, so that the logon count below covers the walk alone.
    l.server.clearRequests();
    l.server.expireSessions();
    // Four start folders make up the first level, so several requests can meet the expired
    // session. EMEA is found only on the next level, and its two reports in the result show that
    // the walk goes on after the relogin.
    std::list<std::wstring> folders{L"/shared/Sales", L"/shared/HR", L"/shared/Empty", L"/users/alice"};
    ReportMap reports;
    EXPECT_EQ(0, l.client->getReportsListInFolder(folders, reports));
    EXPECT_EQ(1u, l.server.requests("logon").size()) << "one relogin for the whole level";
    EXPECT_EQ(
        (std::set<std::wstring>{L"/shared/HR/Headcount", L"/shared/Sales/EMEA/Germany", L"/shared/Sales/EMEA/Q1\\Plan",
                                L"/shared/Sales/Revenue", L"/users/alice/My Report"}),
        keysOf(reports));
}

TEST(ReportCatalogWalk, DeadServerLeavesTheListAsGiven)
{
    Live l;
    l.server.stop();
    std::list<std::wstring> folders{L"/shared", L"/users/alice"};
    ReportMap reports;
    EXPECT_EQ(-1, l.client->getReportsListInFolder(folders, reports));
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(2u, folders.size());
}

TEST(ReportCatalogWalk, BackslashRemoval)
{
    // Every backslash goes, with no unescaping: in the last case a doubled backslash leaves
    // nothing behind instead of one, and /a\b\\c becomes /abc.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L""}, {L"/a/b", L"/a/b"}, {L"\\", L""}, {L"/a\\b\\\\c", L"/abc"}};
    for (const auto& c : cases) {
        std::wstring text = c.first;
        removeBackslashes(text);
        EXPECT_EQ(c.second, text);
    }
}

TEST(ReportCatalogWalk, RequestsValidateAgainstTheServerSchema)
{
    // The operation element as sent, in the schema's target namespace.
    Live l;
    ReportMap reports;
    ErrorInfo e;
    EXPECT_EQ(0, l.client->getItemInfo(L"/shared/Sales", reports, e));
    EXPECT_EQ(0, l.client->getSubItems(L"/shared/HR", reports));
    const std::string schema = std::string(REPORTS_TEST_DATA) + "/sawservices.xsd";
    // A nonzero status means the tool could not be run. The skip comes after the two calls above,
    // so their results are checked even without it.
    if (std::system("xmllint --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    for (const char* op : {"getItemInfo", "getSubItems"}) {
        SCOPED_TRACE(op);
        const auto sent = l.server.requests(op);
        ASSERT_FALSE(sent.empty());
        const std::string& body = sent.front().body;
        const std::string open = std::string("<v6:") + op;
        const size_t from = body.find(open);
        const std::string close = std::string("</v6:") + op + ">";
        const size_t to = body.find(close);
        ASSERT_NE(std::string::npos, from);
        ASSERT_NE(std::string::npos, to);
        std::string element = body.substr(from, to + close.size() - from);
        // Cutting the element out of the envelope loses any declaration of the v6 prefix made
        // further out, so it is added here. The element starts with the text in open, hence
        // open.size() is the place right after the tag name.
        element.insert(open.size(), " xmlns:v6=\"com.siebel.analytics.web/soap/v5\"");
        const std::string file = kstest::dataFolder() + "/request-" + op + ".xml";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before xmllint reads it.
        std::ofstream(file) << element;
        EXPECT_EQ(0, std::system(("xmllint --noout --schema '" + schema + "' '" + file + "' 2>/dev/null").c_str()))
            << element;
    }
}

namespace
{

// alsoIn names further folders whose listing shows this item, besides the parent given by its
// path. That is how the crafted catalog gets loops and folders with two parents.
fakebi::CatalogItem folderItem(const std::string& path, std::vector<std::string> alsoIn = {})
{
    fakebi::CatalogItem item;
    item.path = path;
    item.type = "Folder";
    item.alsoIn = std::move(alsoIn);
    return item;
}

fakebi::CatalogItem reportItem(const std::string& path, const std::string& caption,
                               std::vector<std::string> alsoIn = {})
{
    fakebi::CatalogItem item;
    item.path = path;
    item.signature = "queryitem1";
    item.caption = caption;
    item.alsoIn = std::move(alsoIn);
    return item;
}

// The three-level catalog with what a crafted or unusual server shows:
// - /users/alice/loop lists its parent and itself;
// - /shared/D holds 8 levels of two folders each, every folder listed by
//   both folders of the level above (2^8 paths to the last level);
// - /shared/E holds names that differ only by the server's escapes: a report
//   named "sl/ash", folder "sl" with report "ash", reports named
//   "back\slash" and "backslash"; and one report also listed in /shared/HR.
constexpr int kLevels = 8;
// Filled by craftedScenario(), as is kDeepReport. The expected sets read both, so the scenario has
// to be built before craftedFolders() or craftedReports() is called.
std::vector<std::string> kCraftedDiamond; // the folders below /shared/D
std::wstring kDeepReport;

fakebi::Scenario craftedScenario()
{
    fakebi::Scenario s = reportstest::catalogScenario();
    // More than one test builds the scenario in the same process; without this the folder names
    // would pile up.
    kCraftedDiamond.clear();
    auto& items = s.catalogItems;
    items.push_back(folderItem("/users/alice/loop", {"/users/alice/loop"}));
    for (auto& item : items)
        if (item.path == "/users/alice")
            item.alsoIn = {"/users/alice/loop"};
    items.push_back(folderItem("/shared/D"));
    // a and b are the two folders of the level above. Level 1 has just /shared/D above it, so b
    // starts empty. Level 2 is then /shared/D/a1/a2 and /shared/D/a1/b2, both listed in
    // /shared/D/b1 as well. Paths always run through a; b adds only the second listing.
    std::string a = "/shared/D", b;
    for (int level = 1; level <= kLevels; ++level) {
        // Both are sub-folders of a, and b lists them as well.
        const std::vector<std::string> alsoIn = b.empty() ? std::vector<std::string>{} : std::vector<std::string>{b};
        const std::string nextA = a + "/a" + std::to_string(level), nextB = a + "/b" + std::to_string(level);
        items.push_back(folderItem(nextA, alsoIn));
        items.push_back(folderItem(nextB, alsoIn));
        kCraftedDiamond.push_back(nextA);
        kCraftedDiamond.push_back(nextB);
        a = nextA;
        b = nextB;
    }
    // Listed by both folders of the last level, so a walk meets this report twice and must still
    // keep one entry.
    items.push_back(reportItem(a + "/Deep", "Deep", {b}));
    kDeepReport = utf8ToWideLenient(a + "/Deep");
    items.push_back(folderItem("/shared/E"));
    // In these catalog paths a slash inside a name is written \/ and a backslash \\, while the
    // caption holds the plain name. With the backslashes taken out, this path equals that of the
    // report "ash" in folder "sl".
    items.push_back(reportItem("/shared/E/sl\\/ash", "sl/ash"));
    items.push_back(folderItem("/shared/E/sl"));
    items.push_back(reportItem("/shared/E/sl/ash", "ash"));
    items.push_back(reportItem("/shared/E/back\\\\slash", "back\\slash"));
    items.push_back(reportItem("/shared/E/backslash", "backslash", {"/shared/HR"}));
    return s;
}

// Folders every walk of the crafted start folders reads, each once.
std::set<std::string> craftedFolders()
{
    // With the 16 folders of the diamond this makes 21. /shared/HR is not among them: it lists a
    // report from /shared/E but is not below a start folder.
    std::set<std::string> out{"/users/alice", "/users/alice/loop", "/shared/D", "/shared/E", "/shared/E/sl"};
    out.insert(kCraftedDiamond.begin(), kCraftedDiamond.end());
    return out;
}

std::set<std::wstring> craftedReports()
{
    return {L"/users/alice/My Report",  kDeepReport,           L"/shared/E/sl\\/ash", L"/shared/E/sl/ash",
            L"/shared/E/back\\\\slash", L"/shared/E/backslash"};
}

} // namespace

TEST(ReportCatalogWalk, EveryFolderIsReadOnceWhateverTheServerLists)
{
    // Both walks, from the same start folders: a folder listing itself or its
    // parent, and folders reached by two paths at every level, cost one
    // request each. (Without the check the diamond alone takes 2^8 requests
    // for its last level and the loop never ends.)
    Live l(craftedScenario());
    struct Walk {
        const char* name;
        std::function<void(ReportMap&)> run;
    };
    // The sequential variant makes three separate calls into one map. The start folders do not
    // overlap, so one request per folder can be expected across the calls too.
    const Walk walks[] = {
        {"parallel",
         [&](ReportMap& reports) {
             std::list<std::wstring> folders{L"/users/alice", L"/shared/D", L"/shared/E"};
             EXPECT_EQ(0, l.client->getReportsListInFolder(folders, reports));
             std::set<std::wstring> listed(folders.begin(), folders.end());
             EXPECT_EQ(folders.size(), listed.size()) << "each folder once in the list handed back";
         }},
        {"sequential",
         [&](ReportMap& reports) {
             for (const wchar_t* start : {L"/users/alice", L"/shared/D", L"/shared/E"})
                 EXPECT_EQ(0, l.client->getSubItems(start, reports));
         }},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.name);
        // Both walks use the same server, so the requests of the first must be gone before the
        // second is counted.
        l.server.clearRequests();
        ReportMap reports;
        w.run(reports);
        const std::multiset<std::string> walked = walkedFolders(l.server);
        const std::set<std::string> folders = craftedFolders();
        // The size check is what finds repeats: turning the multiset into a set in the next line
        // removes them.
        EXPECT_EQ(folders.size(), walked.size());
        EXPECT_EQ(folders, std::set<std::string>(walked.begin(), walked.end()));
        EXPECT_EQ(craftedReports(), keysOf(reports));
        // Names as the server gives them; escapes keep four tables apart.
        for (const auto& [path, caption] :
             std::map<std::wstring, std::wstring>{{L"/shared/E/sl\\/ash", L"sl/ash"},
                                                  {L"/shared/E/sl/ash", L"ash"},
                                                  {L"/shared/E/back\\\\slash", L"back\\slash"},
                                                  {L"/shared/E/backslash", L"backslash"}}) {
            SCOPED_TRACE(wideToUtf8Lenient(path));
            ASSERT_EQ(1u, reports.count(path));
            ASSERT_EQ(1u, reports.at(path).tables.size());
            EXPECT_EQ(caption, reports.at(path).tables.front().name);
            EXPECT_EQ(path, reports.at(path).tables.front().catalogPath);
            EXPECT_EQ(path, reports.at(path).caption) << "the path requests are made with";
        }
    }
}

TEST(ReportCatalogWalk, QueriesNameTheReportTheyMean)
{
    Live l(craftedScenario());
    ReportMap reports;
    EXPECT_EQ(0, l.client->getSubItems(L"/shared/E", reports));
    struct Case {
        const wchar_t* path;
        const wchar_t* table;
        const wchar_t* found; // null: none
    };
    // In the third row the path is an exact key, yet the table name leads to the other report. In
    // the sixth the table name is the caption of the report back\\slash, and still the exact path
    // wins.
    const Case cases[] = {
        {L"/shared/E/sl\\/ash", L"sl/ash", L"/shared/E/sl\\/ash"},
        {L"/shared/E/sl/ash", L"ash", L"/shared/E/sl/ash"},
        // The path written without the escape, told apart by the table name.
        {L"/shared/E/sl/ash", L"sl/ash", L"/shared/E/sl\\/ash"},
        {L"/shared/E/back\\\\slash", L"back\\slash", L"/shared/E/back\\\\slash"},
        {L"/shared/E/backslash", L"backslash", L"/shared/E/backslash"},
        {L"/shared/E/backslash", L"back\\slash", L"/shared/E/backslash"},
        {L"/shared/E/nothing", L"nothing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8Lenient(std::wstring(c.path) + L" . " + c.table));
        const SubjectAreaInfo* found = findReportForTable(reports, c.path, c.table);
        if (!c.found) {
            EXPECT_EQ(nullptr, found);
            continue;
        }
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(c.found, found->name);
    }
    EXPECT_EQ(&reports.at(L"/shared/E/sl/ash"), findReportByPath(reports, L"/shared/E/sl/ash")) << "the exact path";
    // A single backslash matches neither key exactly. Without backslashes the text equals both
    // back\\slash and backslash, so there is no unique answer.
    EXPECT_EQ(nullptr, findReportByPath(reports, L"/shared/E/back\\slash")) << "two reports fit: none is guessed";
}

TEST(ReportCatalogWalk, WalkStopsAtItsBoundsAndSaysSo)
{
    // Depth: a folder deeper than the bound below the start is not read.
    std::vector<std::wstring> start{L"/a", L"/a", L"/b"};
    FolderWalk walk(start);
    EXPECT_EQ(2u, walk.size()) << "start folders once";
    std::wstring path = L"/a";
    unsigned depth = 0;
    // Goes one level deeper until add() refuses. depth counts the accepted levels, so it ends
    // exactly at the bound: a folder at kMaxDepth is taken, one at kMaxDepth + 1 is not.
    while (walk.add(path + L"/x", depth + 1)) {
        path += L"/x";
        ++depth;
    }
    EXPECT_EQ(FolderWalk::kMaxDepth, depth);
    EXPECT_FALSE(walk.add(L"/a", 1)) << "met before";
    // Count: no more than the bound in all.
    for (size_t i = 0; walk.size() < FolderWalk::kMaxFolders + 10 && i < FolderWalk::kMaxFolders + 10; ++i)
        walk.add(L"/b/" + std::to_wstring(i), 1);
    EXPECT_EQ(FolderWalk::kMaxFolders, walk.size());
}
