#include "CacheTestSupport.h"

#include "core/FileHelpers.h"
#include "core/KSSharedMutex2.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

using namespace cachetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

CacheDataSource reportsSource(const std::wstring& dsn, const std::wstring& uid = L"john")
{
    return CacheDataSource{dsn, uid, L"Yes", L""};
}

CacheDataSource subjectAreaSource(const std::wstring& dsn, const std::wstring& uid = L"john")
{
    return CacheDataSource{dsn, uid, L"No", L""};
}

SubjectAreaInfo report(const std::wstring& path, const std::wstring& caption = L"Caption")
{
    SubjectAreaInfo info(L"http://bi");
    info.name = path;
    info.report = true;
    info.item.path = path;
    info.item.caption = caption;
    info.item.created = L"2026-01-02";
    return info;
}

CatalogMap reports(std::initializer_list<std::wstring> paths)
{
    CatalogMap map;
    for (const std::wstring& path : paths)
        map[path] = report(path);
    return map;
}

std::string pathOf(BICache& cache, const CacheDataSource& source)
{
    return wideToUtf8(cache.getCacheFilePath(source));
}

rapidjson::Document parse(const std::string& text)
{
    rapidjson::Document document;
    document.Parse(text.c_str());
    return document;
}

// The "path" (or "Name") members of one list of one section, in file order.
std::vector<std::string> listed(const std::string& file, const char* section, const char* list,
                                const char* member = "path")
{
    std::vector<std::string> out;
    const rapidjson::Document document = parse(readFile(file));
    if (!document.IsObject() || !document.HasMember(section) || !document[section].HasMember(list))
        return out;
    for (const auto& item : document[section][list].GetArray())
        out.push_back(item[member].GetString());
    return out;
}

using Strings = std::vector<std::string>;
using WStrings = std::vector<std::wstring>;

TEST(CacheFileName, KeepsLettersAndDigitsAndAddsADigestOfTheNameInAnyCase)
{
    const std::wstring base = cacheFileBaseName(L"Sales_BI 2");
    ASSERT_EQ(base.size(), std::wstring(L"salesbi2-").size() + 8);
    EXPECT_EQ(base.substr(0, 9), L"salesbi2-");
    EXPECT_EQ(base, cacheFileBaseName(L"Sales_BI 2"));
    // unixODBC takes "sales_bi 2" for the same data source: the same lists.
    EXPECT_EQ(base, cacheFileBaseName(L"SALES_bi 2"));

    // Names that keep the same letters and digits get different files.
    EXPECT_NE(cacheFileBaseName(L"a.b"), cacheFileBaseName(L"ab"));
    // Only punctuation: no letters, still a file name of its own.
    EXPECT_EQ(cacheFileBaseName(L"_-_").substr(0, 1), L"-");
    EXPECT_EQ(cacheFileBaseName(L""), L"");

    BICache cache;
    const std::wstring reportsPath = cache.getCacheFilePath(CacheDataSource{L"Sales_BI 2", L"u", L"yEs", L""});
    EXPECT_EQ(getFileNameFromPathA(wideToUtf8(reportsPath)), wideToUtf8(base) + ".Reports.List");
    EXPECT_EQ(fs::path(wideToUtf8(reportsPath)).parent_path().string(), cacheDir());
    EXPECT_TRUE(fs::is_directory(cacheDir()));
    const std::wstring areasPath = cache.getCacheFilePath(CacheDataSource{L"Sales_BI 2", L"u", L"No", L""});
    EXPECT_EQ(getFileNameFromPathA(wideToUtf8(areasPath)), wideToUtf8(base) + ".SubjectArea.List");
    EXPECT_EQ(cache.getCacheFilePath(CacheDataSource{}), L"");
}

// Lists saved under a name's spelling before spellings were one (letters as
// spelt, digest of the exact name) are found under any spelling; a killed
// save's new file goes with the next save; deleting a data source's lists
// leaves nothing a new data source of the name could inherit.
TEST(CacheFileName, OneSetOfListsPerDataSourceWhateverItsSpelling)
{
    BICache cache;
    const std::string folder = cacheDir();
    fs::create_directories(folder);
    const std::string legacy =
        folder + "/MixedCase-" + wideToUtf8(digestHex(L"MixedCase")).substr(0, 8) + ".SubjectArea.List";
    writeFile(legacy, R"({"john":{"SubjectAreaList":[{"Name":"Old"}]}})");
    CatalogMap catalog;
    ASSERT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L"mixedcase"), L"srv")), "listed");
    EXPECT_EQ(keys(catalog), (WStrings{L"Old"}));
    EXPECT_FALSE(fs::exists(legacy));
    catalog.clear();
    ASSERT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L"MIXEDCASE"), L"srv")), "listed");
    EXPECT_EQ(keys(catalog), (WStrings{L"Old"}));

    // A new file of a save killed before its rename, by a process now gone.
    const std::string file = pathOf(cache, subjectAreaSource(L"MixedCase"));
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string leftover = file + ".tmp" + std::to_string(gone) + ".77.0";
    const std::string live = file + ".tmp" + std::to_string(::getppid()) + ".77.0";
    writeFile(leftover, "{");
    writeFile(live, "{");
    CatalogMap areas;
    areas[L"New"];
    ASSERT_TRUE((cache.saveSubjectAreaListToCache(areas, subjectAreaSource(L"MixedCase"))).ok());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(live)) << "a running process's file stays";
    fs::remove(live);

    ASSERT_TRUE((cache.SaveListToCache(reports({L"/shared/R"}), FolderList{}, reportsSource(L"mixedCASE"))).ok());
    ASSERT_TRUE((cache.removeListFiles(L"Mixedcase")).ok());
    catalog.clear();
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L"MixedCase"), L"srv")), "missing");
    FolderList folders;
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, reportsSource(L"MixedCase"), L"srv")), "missing");
    EXPECT_TRUE(catalog.empty());
}

TEST(BICacheReports, SaveSortsItemsIntoSectionsAndLoadReadsThemBack)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"save-load");
    ASSERT_TRUE((cache.SaveListToCache(reports({L"/shared/a/R", L"/users/john/R", L"/users", L"/other/R"}),
                                       FolderList{L"/shared/F", L"/users/john/F"}, source))
                    .ok());

    const std::string file = pathOf(cache, source);
    EXPECT_EQ(listed(file, "shared", "reportList"), (Strings{"/other/R", "/shared/a/R", "/users"}));
    EXPECT_EQ(listed(file, "john", "reportList"), (Strings{"/users/john/R"}));
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/F"}));
    EXPECT_EQ(listed(file, "john", "folderList"), (Strings{"/users/john/F"}));
    EXPECT_EQ(listed(file, "shared", "reportList", "maxRowsToFetch"), (Strings{"default", "default", "default"}));
    // Compact JSON.
    EXPECT_EQ(readFile(file).find_first_of(" \n"), std::string::npos);

    CatalogMap catalog{{L"stale", report(L"stale")}};
    FolderList folders{L"stale"};
    ASSERT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"http://bi")), "listed");
    EXPECT_EQ(keys(catalog), (WStrings{L"/other/R", L"/shared/a/R", L"/users", L"/users/john/R"}));
    EXPECT_EQ(folders, (FolderList{L"/users/john/F", L"/shared/F"}));
    const SubjectAreaInfo& r = catalog.at(L"/shared/a/R");
    EXPECT_TRUE(r.report);
    EXPECT_EQ(r.server, L"http://bi");
    EXPECT_EQ(r.item.kind, L"queryItem1");
    EXPECT_EQ(r.item.caption, L"Caption");
    EXPECT_EQ(r.item.created, L"2026-01-02");
    EXPECT_EQ(r.item.maxRowsToFetch, L"default");
    ASSERT_EQ(r.tables.size(), 1u);
    EXPECT_EQ(r.tables.front().name, L"Caption");
    EXPECT_EQ(r.tables.front().catalogPath, L"/shared/a/R");

    // Another user sees the shared items only, and is told its section is empty.
    catalog.clear();
    folders.clear();
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, reportsSource(L"save-load", L"mary"), L"http://bi")),
              "nothing for the user");
    EXPECT_EQ(keys(catalog), (WStrings{L"/other/R", L"/shared/a/R", L"/users"}));
    EXPECT_EQ(folders, (FolderList{L"/shared/F"}));
}

TEST(BICacheReports, ReadsFilesWrittenByOtherTools)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"handwritten");
    writeFile(pathOf(cache, source), R"({"john":{"reportList":[{"path":"/users/john/A","caption":"mine"}],)"
                                     R"("folderList":[{"path":""},{"path":"/users/john/F"}]},)"
                                     R"("shared":{"reportList":[{"path":"/users/john/A","caption":"shared one"},)"
                                     R"({"path":"\\shared\\B\\R","caption":"back"}]}})");
    CatalogMap catalog;
    FolderList folders;
    ASSERT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "listed");
    // A shared report replaces the user's of the same name; an empty folder path is skipped.
    EXPECT_EQ(catalog.at(L"/users/john/A").item.caption, L"shared one");
    EXPECT_EQ(folders, (FolderList{L"/users/john/F"}));
    // The path keeps the server's escapes: they tell items apart.
    const SubjectAreaInfo& b = catalog.at(L"\\shared\\B\\R");
    EXPECT_EQ(b.caption, L"\\shared\\B\\R");
    EXPECT_EQ(b.item.path, L"\\shared\\B\\R");
    EXPECT_EQ(b.item.maxRowsToFetch, L"");
}

TEST(BICacheReports, EscapedPathsStayApartThroughTheFile)
{
    // "sl\/ash" (a report named "sl/ash") and "sl/ash" (report "ash" of
    // folder "sl"), "back\\slash" and "backslash": four reports, written and
    // read back as four.
    BICache cache;
    const CacheDataSource source = reportsSource(L"escapes");
    const WStrings paths{L"/shared/E/back\\\\slash", L"/shared/E/backslash", L"/shared/E/sl/ash",
                         L"/shared/E/sl\\/ash"};
    CatalogMap written;
    for (const std::wstring& path : paths)
        written[path] = report(path, path.substr(path.rfind(L'E') + 2));
    ASSERT_TRUE((cache.UpdateReportListToCache(written, source)).ok());
    CatalogMap catalog;
    FolderList folders;
    (void)cache.LoadListFromCache(catalog, folders, source,
                                  L"http://bi"); // -1: no folders listed; the reports are looked at
    EXPECT_EQ(keys(catalog), paths);
    for (const std::wstring& path : paths) {
        SCOPED_TRACE(wideToUtf8(path));
        EXPECT_EQ(catalog.at(path).caption, path) << "the path requests are made with";
        EXPECT_EQ(catalog.at(path).tables.front().catalogPath, path);
        EXPECT_EQ(catalog.at(path).tables.front().name, written.at(path).item.caption);
    }
}

TEST(BICacheReports, UpdatesAddOnlyNewSharedAndUserItems)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"updates");
    const std::string file = pathOf(cache, source);

    ASSERT_TRUE(
        (cache.UpdateFolderListToCache(FolderList{L"/shared/F", L"/users/john/F", L"/other/F", L"/users"}, source))
            .ok());
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/F"}));
    EXPECT_EQ(listed(file, "john", "folderList"), (Strings{"/users/john/F"}));

    ASSERT_TRUE((cache.UpdateFolderListToCache(FolderList{L"/shared/F", L"/users/john/F", L"/shared/G"}, source)).ok());
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/F", "/shared/G"}));
    EXPECT_EQ(listed(file, "john", "folderList"), (Strings{"/users/john/F"}));

    ASSERT_TRUE((cache.UpdateReportListToCache(reports({L"/shared/R", L"/users/john/R", L"/other/R"}), source)).ok());
    ASSERT_TRUE((cache.UpdateReportListToCache(reports({L"/shared/R", L"/shared/S"}), source)).ok());
    EXPECT_EQ(listed(file, "shared", "reportList"), (Strings{"/shared/R", "/shared/S"}));
    EXPECT_EQ(listed(file, "john", "reportList"), (Strings{"/users/john/R"}));
    // The folders written earlier are still there.
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/F", "/shared/G"}));
}

TEST(BICacheSubjectAreas, SaveAndLoadTheUsersList)
{
    BICache cache;
    const CacheDataSource source = subjectAreaSource(L"areas");
    CatalogMap catalog;
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, source, L"srv")), "missing"); // no file yet

    CatalogMap areas;
    areas[L"Sales"];
    areas[L"HR"];
    ASSERT_TRUE((cache.saveSubjectAreaListToCache(areas, source)).ok());
    const std::string file = pathOf(cache, source);
    EXPECT_EQ(listed(file, "john", "SubjectAreaList", "Name"), (Strings{"HR", "Sales"}));

    ASSERT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, source, L"srv")), "listed");
    EXPECT_EQ(keys(catalog), (WStrings{L"HR", L"Sales"}));
    const SubjectAreaInfo& sales = catalog.at(L"Sales");
    EXPECT_EQ(sales.server, L"srv");
    EXPECT_FALSE(sales.tablesLoaded);
    ASSERT_EQ(sales.tables.size(), 1u);
    EXPECT_EQ(sales.tables.front().catalogPath, L"Sales");

    // Another user has no list of its own.
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L"areas", L"mary"), L"srv")),
              "nothing for the user");

    // An empty map leaves an empty list for the user; the shared section stays.
    writeFile(file, R"({"john":{"SubjectAreaList":[{"Name":"X"}]},"shared":{"keep":true}})");
    ASSERT_TRUE((cache.saveSubjectAreaListToCache(CatalogMap{}, source)).ok());
    const rapidjson::Document document = parse(readFile(file));
    ASSERT_TRUE(document.IsObject());
    EXPECT_TRUE(document["john"]["SubjectAreaList"].IsArray());
    EXPECT_EQ(document["john"]["SubjectAreaList"].Size(), 0u);
    EXPECT_TRUE(document["shared"]["keep"].GetBool());
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, source, L"srv")), "nothing for the user");
}

TEST(BICache, DataSourceWithoutNameHasNoFile)
{
    BICache cache;
    CatalogMap catalog{{L"kept", report(L"kept")}};
    FolderList folders{L"kept"};
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, reportsSource(L""), L"srv")), "missing");
    EXPECT_EQ(catalog.size(), 1u);
    EXPECT_EQ(folders.size(), 1u);
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L""), L"srv")), "missing");
    EXPECT_FALSE((cache.saveSubjectAreaListToCache(catalog, subjectAreaSource(L""))).ok());
    EXPECT_NE(logText().find("loadSubjectAreaListFromCache : Empty cache file path"), std::string::npos);
    EXPECT_NE(logText().find("saveSubjectAreaListToCache : Empty cache file path"), std::string::npos);
}

// ---- What a load found ----

// Both loaders tell each state of the list file apart: no file is nothing
// configured; a file whose user section lists nothing is that; a file that
// cannot be read, does not parse or holds lists of another type is a failure
// whose reason names the file and what is wrong, with no list filled.
TEST(BICacheLoads, EachStateOfTheListFileIsToldApart)
{
    struct Case {
        const char* name;
        const char* reports; // text of the reports list file; null: no file
        const char* areas;   // text of the subject-area list file; null: no file
        const char* found;   // what both loads answer
        const char* reason;  // in the failure's reason, besides the file's path
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr, "missing", ""},
        {"listed", R"({"john":{"folderList":[{"path":"/users/john/F"}]}})",
         R"({"john":{"SubjectAreaList":[{"Name":"Sales"}]}})", "listed", ""},
        {"another user's only", R"({"mary":{"folderList":[{"path":"/users/mary/F"}]}})",
         R"({"mary":{"SubjectAreaList":[{"Name":"Sales"}]}})", "nothing for the user", ""},
        {"empty lists", R"({"john":{"folderList":[],"reportList":[]}})", R"({"john":{"SubjectAreaList":[]}})",
         "nothing for the user", ""},
        {"cut", R"({"john":{"folderList":[{"path":"/us)", R"({"john":{"SubjectAreaList":[{"Na)", "unreadable",
         "at byte"},
        {"list of another type", R"({"john":{"folderList":{"path":"/users/john/F"}}})",
         R"({"john":{"SubjectAreaList":{"Name":"Sales"}}})", "unreadable", "is not an array"},
        {"section of another type", R"({"john":["/users/john/F"]})", R"({"john":"Sales"})", "unreadable",
         "section [john] is not an object"},
        {"no object", R"(["/users/john/F"])", R"(["Sales"])", "unreadable", "holds no JSON object"},
        {"empty file", "", "", "unreadable", "at byte"},
        // Another version's spelling of the lists or their members is no
        // list the driver wrote: nothing of it is read as fewer items.
        {"lists spelt otherwise", R"({"john":{"ReportList":[{"path":"/users/john/R"}]}})",
         R"({"john":{"subjectAreaList":[{"Name":"Sales"}]}})", "unreadable", "which is none of its lists"},
        {"members spelt otherwise", R"({"john":{"folderList":[{"Path":"/users/john/F"}]}})",
         R"({"john":{"SubjectAreaList":[{"name":"Sales"}]}})", "unreadable", "which is not one of its members"},
        {"a member the driver does not write", R"({"john":{"reportList":[{"path":"/users/john/R","v":"2"}]}})",
         R"({"john":{"SubjectAreaList":[{"Name":"Sales","Tables":"*"}]}})", "unreadable",
         "which is not one of its members"},
        {"an item without its name", R"({"john":{"reportList":[{"caption":"R"}]}})",
         R"({"john":{"SubjectAreaList":[{}]}})", "unreadable", "has no"},
        {"a member that is no text", R"({"john":{"folderList":[{"path":7}]}})",
         R"({"john":{"SubjectAreaList":[{"Name":["Sales"]}]}})", "unreadable", "is not a text"},
        {"an item that is no object", R"({"shared":{"folderList":["/shared/F"]}})",
         R"({"john":{"SubjectAreaList":["Sales"]}})", "unreadable", "is not an object"},
        // A file where the cache folder should be (set up below).
        {"a file in the folder's place", "", "", "unreadable", "is not a folder"},
    };
    BICache cache;
    for (const Case& c : cases) {
        for (const bool areas : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (areas ? " (subject areas)" : " (reports)"));
            const CacheDataSource source = areas ? subjectAreaSource(L"states") : reportsSource(L"states");
            const std::string file = pathOf(cache, source);
            fs::remove(file);
            const bool folderIsAFile = std::string(c.name) == "a file in the folder's place";
            const fs::path folder = fs::path(file).parent_path();
            const fs::path keptFolder = folder.string() + ".kept";
            if (folderIsAFile) {
                fs::rename(folder, keptFolder);
                writeFile(folder.string(), R"({"john":{"folderList":[{"path":"/users/john/F"}]}})");
            } else if (const char* text = areas ? c.areas : c.reports) {
                writeFile(file, text);
            }
            CatalogMap catalog{{L"stale", report(L"stale")}};
            FolderList folders{L"stale"};
            const Result<CacheListFound> loaded = areas ? cache.loadSubjectAreaListFromCache(catalog, source, L"srv")
                                                        : cache.LoadListFromCache(catalog, folders, source, L"srv");
            EXPECT_EQ(found(loaded), c.found) << wideToUtf8(loaded.reason());
            EXPECT_EQ(catalog.count(L"stale"), 0u) << "no list of before is left";
            EXPECT_EQ(std::count(folders.begin(), folders.end(), L"stale"), areas ? 1 : 0);
            if (loaded.ok()) {
                EXPECT_TRUE(loaded.reason().empty());
                EXPECT_EQ(catalog.empty() && (areas || folders.empty()), std::string(c.found) != "listed");
                continue;
            }
            EXPECT_NE(loaded.reason().find(L"the cache file [" + utf8ToWide(file) + L"] cannot be read: "),
                      std::wstring::npos)
                << wideToUtf8(loaded.reason());
            EXPECT_NE(loaded.reason().find(utf8ToWide(c.reason)), std::wstring::npos) << wideToUtf8(loaded.reason());
            EXPECT_TRUE(catalog.empty());
            if (!areas) {
                EXPECT_TRUE(folders.empty());
            }
            if (folderIsAFile) {
                EXPECT_NE(loaded.reason().find(L"[" + utf8ToWide(folder.string()) + L"]"), std::wstring::npos)
                    << "names the folder: " << wideToUtf8(loaded.reason());
                fs::remove(folder);
                fs::rename(keptFolder, folder);
            }
        }
    }
}

// ---- Damaged files ----

TEST(BICacheDamagedFiles, TruncatedFileIsUnreadableNotEmpty)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"truncated");
    const std::string file = pathOf(cache, source);
    writeFile(file, R"({"john":{"folderList":[{"path":"/users/john/F"}]},"shared":{"folderLi)");

    CatalogMap catalog;
    FolderList folders;
    const Result<CacheListFound> loaded = cache.LoadListFromCache(catalog, folders, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_TRUE(folders.empty());
    EXPECT_NE(loaded.reason().find(utf8ToWide(file)), std::wstring::npos) << "the path is said";
    EXPECT_NE(loaded.reason().find(L"at byte"), std::wstring::npos) << "and why";
    CatalogMap areas;
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(areas, subjectAreaSource(L"truncated"), L"srv")), "missing");
    writeFile(pathOf(cache, subjectAreaSource(L"truncated")), R"({"john":{"SubjectAreaList":[{"Name":"Sal)");
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(areas, subjectAreaSource(L"truncated"), L"srv")), "unreadable");
    EXPECT_TRUE(areas.empty());
}

// Every writer of the list files, each with a change of its own kind:
// reports and folders, or subject areas. `change` and `areas` must outlive
// the writers.
struct CacheWriter {
    const char* name; // as its log lines name it
    bool subjectAreas;
    std::function<Outcome(BICache&, const CacheDataSource&)> write;
};

std::vector<CacheWriter> everyCacheWriter(const CatalogListChange& change, const CatalogMap& areas)
{
    return {
        {"SaveListToCache", false,
         [](BICache& c, const CacheDataSource& s) { return c.SaveListToCache(reports({L"/shared/R"}), {}, s); }},
        {"UpdateFolderListToCache", false,
         [](BICache& c, const CacheDataSource& s) { return c.UpdateFolderListToCache({L"/shared/F"}, s); }},
        {"UpdateReportListToCache", false,
         [](BICache& c, const CacheDataSource& s) { return c.UpdateReportListToCache(reports({L"/shared/R"}), s); }},
        {"RemoveReportFromCache", false,
         [](BICache& c, const CacheDataSource& s) { return c.RemoveReportFromCache(L"/users/john/R", s); }},
        {"editListInCache", false,
         [&](BICache& c, const CacheDataSource& s) { return c.mergeListIntoCache(change, s); }},
        {"saveSubjectAreaListToCache", true,
         [&](BICache& c, const CacheDataSource& s) { return c.saveSubjectAreaListToCache(areas, s); }},
        {"editSubjectAreaListInCache", true,
         [&](BICache& c, const CacheDataSource& s) { return c.mergeSubjectAreaListIntoCache(change, s); }},
    };
}

// The file is the only record of the configured folders: no writer replaces a
// file it could not read (the update fails with the path and the reason, the
// file stays byte for byte, and a load still fails rather than reading a
// rebuilt file that lacks them). Only an empty file is written afresh.
TEST(BICacheDamagedFiles, NoWriterReplacesAFileItCouldNotRead)
{
    CatalogListChange change;
    change.addedFolders = {L"/shared/New"};
    change.added = reports({L"/shared/NewR"});
    CatalogMap areas;
    areas[L"Sales"].name = L"Sales";
    const std::vector<CacheWriter> writers = everyCacheWriter(change, areas);
    struct Damage {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Damage damages[] = {
        {"truncated", R"({"john":{"folderList":[{"path":"/users/john/F"}]},"shared":{"folderLi)", "at byte"},
        {"garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0garbage",
                     13) +
             "\xff\xfe",
         "at byte"},
        {"text", "folderList = /shared/Sales\n", "at byte"},
        {"not an object", R"([{"path":"/shared/Sales"}])", "holds no JSON object"},
    };
    BICache cache;
    for (const CacheWriter& w : writers) {
        const CacheDataSource source = w.subjectAreas ? subjectAreaSource(L"damaged") : reportsSource(L"damaged");
        const std::string file = pathOf(cache, source);
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::string(w.name) + " over a " + d.name + " file");
            writeFile(file, d.text);
            const size_t logged = logText().size();
            const Outcome written = w.write(cache, source);
            EXPECT_FALSE(written.ok());
            EXPECT_EQ(readFile(file), d.text) << "the damaged file stays as it was";
            const std::string log = logText().substr(logged);
            EXPECT_NE(log.find(std::string(w.name) + " : the cache file [" + file + "] cannot be read: "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(d.reason), std::string::npos) << log;
            EXPECT_NE(written.reason().find(L"the cache file [" + utf8ToWide(file) + L"] cannot be read: "),
                      std::wstring::npos)
                << "the caller learns the file and why: " << wideToUtf8(written.reason());
            if (std::string(d.name) != "not an object") {
                CatalogMap catalog;
                FolderList folders;
                EXPECT_EQ(found(w.subjectAreas ? cache.loadSubjectAreaListFromCache(catalog, source, L"srv")
                                               : cache.LoadListFromCache(catalog, folders, source, L"srv")),
                          "unreadable")
                    << "a later load still fails";
            }
            for (const auto& entry : fs::directory_iterator(cacheDir()))
                EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        }
        // An empty file holds nothing to lose: it is written.
        writeFile(file, "");
        EXPECT_TRUE(w.write(cache, source).ok()) << w.name;
        EXPECT_TRUE(parse(readFile(file)).IsObject()) << w.name;
        fs::remove(file);
    }
}

TEST(BICacheDamagedFiles, ListsAndItemsOfAnotherTypeAreUnreadable)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"wrongtypes");
    const std::string file = pathOf(cache, source);
    writeFile(file, R"({"john":{"reportList":[{"path":"/users/john/R","caption":42},7,"x"],)"
                    R"("folderList":[{"path":7},{"path":"/users/john/F"}]},)"
                    R"("shared":3})");
    CatalogMap catalog;
    FolderList folders;
    // A section of another type holds lists nobody can read: the file is
    // unreadable, naming what is wrong, not a file without those lists.
    Result<CacheListFound> loaded = cache.LoadListFromCache(catalog, folders, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_NE(loaded.reason().find(L"section [shared] is not an object"), std::wstring::npos);
    EXPECT_TRUE(catalog.empty() && folders.empty());
    // Items or members of another type within a list are no list the
    // driver wrote either: the file is unreadable, never fewer items.
    writeFile(file, R"({"john":{"reportList":[{"path":"/users/john/R","caption":42},7,"x"],)"
                    R"("folderList":[{"path":7},{"path":"/users/john/F"}]}})");
    loaded = cache.LoadListFromCache(catalog, folders, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_NE(loaded.reason().find(L"item 1 of [john].reportList: its member \"caption\" is not a text"),
              std::wstring::npos)
        << wideToUtf8(loaded.reason());
    EXPECT_TRUE(catalog.empty() && folders.empty());

    // An update replaces the section of the wrong type and keeps the rest.
    writeFile(file, R"({"john":{"reportList":[{"path":"/users/john/R","caption":42},7,"x"],)"
                    R"("folderList":[{"path":7},{"path":"/users/john/F"}]},)"
                    R"("shared":3})");
    ASSERT_TRUE((cache.UpdateFolderListToCache(FolderList{L"/shared/G"}, source)).ok());
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/G"}));
    EXPECT_EQ(parse(readFile(file))["john"]["folderList"].Size(), 2u);

    // Lists and the root of the wrong type.
    writeFile(file, R"({"john":{"SubjectAreaList":"Sales","reportList":{},"folderList":5}})");
    loaded = cache.LoadListFromCache(catalog, folders, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_NE(loaded.reason().find(L"[john].reportList is not an array"), std::wstring::npos);
    loaded = cache.loadSubjectAreaListFromCache(catalog, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_NE(loaded.reason().find(L"[john].SubjectAreaList is not an array"), std::wstring::npos);
    // A root of another type is not replaced by an update: what it holds may
    // be somebody's lists.
    // nor is it read as an empty list.
    writeFile(file, R"([{"path":"/shared/R"}])");
    loaded = cache.LoadListFromCache(catalog, folders, source, L"srv");
    EXPECT_EQ(found(loaded), "unreadable");
    EXPECT_NE(loaded.reason().find(L"holds no JSON object"), std::wstring::npos);
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, source, L"srv")), "unreadable");
    EXPECT_FALSE((cache.UpdateFolderListToCache(FolderList{L"/shared/H"}, source)).ok());
    EXPECT_EQ(readFile(file), R"([{"path":"/shared/R"}])");
}

TEST(BICacheDamagedFiles, DeeplyNestedFileIsRefusedWithoutExhaustingTheStack)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"nested");
    const std::string file = pathOf(cache, source);
    const size_t depth = 2000000;
    writeFile(file, R"({"john":{"folderList":[{"path":"/users/john/F"}]},"x":)" + std::string(depth, '[') +
                        std::string(depth, ']') + "}");
    CatalogMap catalog;
    FolderList folders;
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "unreadable");
    EXPECT_TRUE(folders.empty());
    EXPECT_NE(logText().find("JSON nested too deeply."), std::string::npos);

    // Within the limit the file reads, and an update writes the nesting back.
    writeFile(file, R"({"john":{"folderList":[{"path":"/users/john/F"}]},"x":[[[[[[1]]]]]]})");
    ASSERT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "listed");
    ASSERT_TRUE((cache.UpdateFolderListToCache(FolderList{L"/shared/G"}, source)).ok());
    EXPECT_NE(readFile(file).find(R"("x":[[[[[[1]]]]]])"), std::string::npos);
}

TEST(BICacheDamagedFiles, SymbolicLinkInTheFilesPlaceIsNeitherReadNorReplaced)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"symlinked");
    const std::string file = pathOf(cache, source);
    const std::string victim = cacheDir() + "/victim.json";
    const std::string victimText = R"({"john":{"folderList":[{"path":"/users/john/secret"}]}})";
    writeFile(victim, victimText);
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);

    CatalogMap catalog;
    FolderList folders;
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "unreadable");
    EXPECT_TRUE(folders.empty());

    EXPECT_FALSE((cache.UpdateFolderListToCache(FolderList{L"/shared/G"}, source)).ok());
    EXPECT_FALSE((cache.SaveListToCache(CatalogMap{}, FolderList{L"/shared/G"}, source)).ok());
    EXPECT_EQ(readFile(victim), victimText);
    struct stat st {
    };
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(logText().find("is not a regular file"), std::string::npos);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(cacheDir()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(BICacheDamagedFiles, FileThatCannotBeReadIsNotReplaced)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"unreadable");
    const std::string file = pathOf(cache, source);
    const std::string text = R"({"john":{"folderList":[{"path":"/users/john/F"}]}})";
    writeFile(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const int rc = runSubjectToFileModes([&] {
        if (std::ifstream(file).is_open())
            return 1; // the file can be read: the case is not set up
        CatalogMap catalog;
        FolderList folders;
        if (found(cache.LoadListFromCache(catalog, folders, source, L"srv")) != "unreadable")
            return 2; // an unreadable file is not an empty list
        return cache.UpdateFolderListToCache(FolderList{L"/shared/G"}, source).ok() ? 3 : 0;
    });
    EXPECT_EQ(rc, 0);
    ::chmod(file.c_str(), 0660);
    EXPECT_EQ(readFile(file), text);
}

// ---- Writes that cannot be made ----

TEST(BICacheWrites, EveryWriterReportsAWriteThatCannotBeMadeWithThePathAndLeavesNoFile)
{
    // The cache folder cannot be created: a regular file holds its place.
    // Every writer answers -1 and the log names the file and the reason; a
    // load then finds no file (-1), which is not an unreadable one.
    const std::string kept = dataDir() + "/cache.kept";
    fs::remove_all(kept);
    if (fs::exists(cacheDir()))
        fs::rename(cacheDir(), kept);
    writeFile(cacheDir(), "not a folder");
    struct Writer {
        const char* name;
        std::function<Outcome(BICache&, const CacheDataSource&)> write;
    };
    const Writer writers[] = {
        {"SaveListToCache",
         [](BICache& c, const CacheDataSource& s) { return c.SaveListToCache(reports({L"/shared/R"}), {}, s); }},
        {"UpdateFolderListToCache",
         [](BICache& c, const CacheDataSource& s) { return c.UpdateFolderListToCache({L"/shared/F"}, s); }},
        {"UpdateReportListToCache",
         [](BICache& c, const CacheDataSource& s) { return c.UpdateReportListToCache(reports({L"/shared/R"}), s); }},
        {"RemoveReportFromCache",
         [](BICache& c, const CacheDataSource& s) { return c.RemoveReportFromCache(L"/users/john/R", s); }},
        {"saveSubjectAreaListToCache",
         [](BICache& c, const CacheDataSource& s) {
             CatalogMap areas;
             areas[L"Sales"].name = L"Sales";
             return c.saveSubjectAreaListToCache(areas, subjectAreaSource(L"unwritable"));
         }},
    };
    BICache cache;
    const CacheDataSource source = reportsSource(L"unwritable");
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const size_t logged = logText().size();
        const Outcome written = w.write(cache, source);
        EXPECT_FALSE(written.ok());
        EXPECT_NE(written.reason().find(L"[" + utf8ToWide(cacheDir()) + L"/"), std::wstring::npos)
            << "the caller learns the file: " << wideToUtf8(written.reason());
        EXPECT_NE(written.reason().find(L"Not a directory"), std::wstring::npos)
            << "and why: " << wideToUtf8(written.reason());
        const std::string log = logText().substr(logged);
        EXPECT_NE(log.find(std::string(w.name) + " : the cache file [" + cacheDir() + "/"), std::string::npos) << log;
        EXPECT_NE(log.find("Not a directory"), std::string::npos) << "the reason: " << log;
    }
    CatalogMap catalog;
    FolderList folders;
    // What the folder configured cannot be seen: no "nothing configured".
    EXPECT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "unreadable");
    EXPECT_EQ(found(cache.loadSubjectAreaListFromCache(catalog, subjectAreaSource(L"unwritable"), L"srv")),
              "unreadable");
    EXPECT_EQ(readFile(cacheDir()), "not a folder");
    fs::remove(cacheDir());
    if (fs::exists(kept))
        fs::rename(kept, cacheDir());
}

// A write that cannot be made (a folder the user may not write to, a full
// disk) fails with the file's path and the system's reason, and the list
// the user had stays whole: the old file byte for byte, no new file beside
// it, and a load still reads it.
TEST(BICacheWrites, AWriteThatFailsSaysWhyAndKeepsTheOldListWhole)
{
    CatalogListChange change;
    change.addedFolders = {L"/shared/New"};
    change.added = reports({L"/shared/NewR"});
    change.removed = {L"/users/john/R"};
    CatalogMap areas;
    areas[L"HR"].name = L"HR";
    const std::vector<CacheWriter> writers = everyCacheWriter(change, areas);
    const std::string reportsText = R"({"john":{"reportList":[{"path":"/users/john/R","caption":"R"}],)"
                                    R"("folderList":[{"path":"/users/john/F"}]}})";
    const std::string areasText = R"({"john":{"SubjectAreaList":[{"Name":"Sales"}]}})";
    // Exit codes of the child that makes the write: 0 as expected, 77 the
    // case cannot be set up on this machine, others the step that failed.
    constexpr int kNotHere = 77;
    struct Condition {
        const char* name;
        const char* reason;       // the system's words, in the failure
        std::function<int()> set; // in the child, before the write
    };
    const std::string folder = cacheDir();
    BICache cache;
    const std::string reportsFile = pathOf(cache, reportsSource(L"nowrite"));
    const std::string areasFile = pathOf(cache, subjectAreaSource(L"nowrite"));
    const Condition conditions[] = {
        {"read-only folder", "Permission denied", [&] { return ::access(folder.c_str(), W_OK) == 0 ? kNotHere : 0; }},
        {"full disk", "No space left on device",
         [&] {
             // A small file system of its own over the cache folder, in a
             // mount namespace of this child only, filled to the last block
             // after the old list is in it.
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
                 return kNotHere;
             writeFile(reportsFile, reportsText);
             writeFile(areasFile, areasText);
             std::ofstream filler(folder + "/filler", std::ios::binary);
             const std::string block(4096, 'x');
             while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
             }
             return 0;
         }},
    };
    for (const Condition& condition : conditions) {
        for (const CacheWriter& w : writers) {
            SCOPED_TRACE(std::string(w.name) + " with a " + condition.name);
            const CacheDataSource source = w.subjectAreas ? subjectAreaSource(L"nowrite") : reportsSource(L"nowrite");
            const std::string file = pathOf(cache, source);
            const std::string& old = w.subjectAreas ? areasText : reportsText;
            writeFile(file, old);
            ASSERT_EQ(::chmod(folder.c_str(), std::string(condition.name) == "read-only folder" ? 0555 : 0755), 0);
            int pipeEnds[2];
            ASSERT_EQ(::pipe(pipeEnds), 0);
            const int rc = runSubjectToFileModes([&] {
                ::close(pipeEnds[0]);
                if (const int set = condition.set(); set != 0)
                    return set;
                BICache writer;
                const Outcome written = w.write(writer, source);
                const std::string reason = wideToUtf8(written.reason());
                (void)!::write(pipeEnds[1], reason.data(), reason.size());
                if (written.ok())
                    return 1;
                if (readFile(file) != old)
                    return 2; // the old list is not whole
                for (const auto& entry : fs::directory_iterator(folder))
                    if (entry.path().string().find(".tmp") != std::string::npos)
                        return 3; // a half-written file is left
                CatalogMap catalog;
                FolderList folders;
                const std::string loaded =
                    found(w.subjectAreas ? writer.loadSubjectAreaListFromCache(catalog, source, L"srv")
                                         : writer.LoadListFromCache(catalog, folders, source, L"srv"));
                return loaded == "listed" ? 0 : 4;
            });
            ::close(pipeEnds[1]);
            std::string reason;
            char buffer[512];
            for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
                reason.append(buffer, static_cast<size_t>(n));
            ::close(pipeEnds[0]);
            ::chmod(folder.c_str(), 0755);
            if (rc == kNotHere) {
                std::cout << "[ SKIPPED  ] " << condition.name << " cannot be made here\n";
                break;
            }
            EXPECT_EQ(rc, 0) << "1 written, 2 old list changed, 3 new file left, 4 not read back; reason: " << reason;
            EXPECT_NE(reason.find(file), std::string::npos) << "names the file: " << reason;
            EXPECT_NE(reason.find(condition.reason), std::string::npos) << "says why: " << reason;
            EXPECT_EQ(readFile(file), old);
        }
    }
}

// ---- The lock ----

TEST(BICacheLock, NothingIsWrittenWhenTheLockIsNotObtained)
{
    BICache cache;
    const CacheDataSource source = reportsSource(L"locked");
    const std::string file = pathOf(cache, source);
    ASSERT_TRUE((cache.UpdateFolderListToCache(FolderList{L"/shared/A"}, source)).ok());

    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        KSSharedMutex2 lock("KS_CACHE_MUTEX");
        ASSERT_TRUE(lock.lock());
        holding = true;
        // Held until the test has tried its update, however slow the machine;
        // the bound only keeps a broken run from hanging.
        for (int i = 0; i < 60000 && !release; ++i)
            std::this_thread::sleep_for(5ms);
        lock.unlock();
    });
    for (int i = 0; i < 1000 && !holding; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(holding);

    const auto saved = KSSharedMutex2::waitTimeout();
    KSSharedMutex2::setWaitTimeout(100ms);
    EXPECT_FALSE((cache.UpdateFolderListToCache(FolderList{L"/shared/B"}, source)).ok()) << "the caller learns it";
    // A read goes ahead: the file is only ever replaced whole.
    CatalogMap catalog;
    FolderList folders;
    const std::string loaded =
        found(cache.LoadListFromCache(catalog, folders, reportsSource(L"locked", L"mary"), L"srv"));
    KSSharedMutex2::setWaitTimeout(saved);
    release = true;
    holder.join();

    EXPECT_EQ(loaded, "nothing for the user");
    EXPECT_EQ(folders, (FolderList{L"/shared/A"}));
    EXPECT_EQ(listed(file, "shared", "folderList"), (Strings{"/shared/A"}));
    EXPECT_NE(logText().find("cache lock not obtained"), std::string::npos);
}

TEST(BICacheLock, TwoProcessesUpdatingOneFileLoseNoEntries)
{
    const CacheDataSource source = reportsSource(L"two-processes");
    const int perProcess = 25;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            BICache cache;
            for (int i = 0; i < perProcess; ++i) {
                const std::wstring n = std::to_wstring(c) + L"_" + std::to_wstring(i);
                ASSERT_TRUE((cache.UpdateFolderListToCache(FolderList{L"/shared/f" + n}, source)).ok());
                ASSERT_TRUE((cache.UpdateReportListToCache(reports({L"/users/john/r" + n}), source)).ok());
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children)
        EXPECT_EQ(waitChild(child, 60s), 0);

    BICache cache;
    CatalogMap catalog;
    FolderList folders;
    ASSERT_EQ(found(cache.LoadListFromCache(catalog, folders, source, L"srv")), "listed");
    EXPECT_EQ(folders.size(), 2u * perProcess);
    EXPECT_EQ(catalog.size(), 2u * perProcess);
}

} // namespace
