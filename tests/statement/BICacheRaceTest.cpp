// The list files under processes that write, read and die at once: every
// change a writer was told it made is in the final file, every read is a
// whole list, and a writer killed at any moment leaves the file whole.
#include "../TestChild.h"
#include "CacheTestSupport.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace cachetest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

constexpr wchar_t kDsn[] = L"Race";
constexpr int kSeeds = 5; // entries of the first file, which nobody removes

CacheDataSource reportsOf(const std::wstring& uid)
{
    return CacheDataSource{kDsn, uid, L"Yes", L""};
}

CacheDataSource areasOf(const std::wstring& uid)
{
    return CacheDataSource{kDsn, uid, L"No", L""};
}

SubjectAreaInfo reportAt(const std::wstring& path)
{
    SubjectAreaInfo info(L"http://bi");
    info.name = path;
    info.report = true;
    info.item.path = path;
    info.item.caption = L"C";
    return info;
}

std::wstring seedReport(int i)
{
    return L"/users/john/seed" + std::to_wstring(i);
}
std::wstring seedArea(int i)
{
    return L"SeedArea" + std::to_wstring(i);
}

// One line per step of a writer, appended with write(2) so that a kill
// loses nothing written before it: "I <kind> <name>" before a change,
// "D" once it was answered as made, "F" when it was refused.
void journal(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(3);
}

// A writer: random adds and removals of its own report paths, folders and
// subject areas, each through the merge that keeps what others saved.
[[noreturn]] void runWriter(int id, const std::string& journalPath, unsigned seed)
{
    const int fd = ::open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        ::_exit(2);
    std::mt19937 random(seed);
    BICache cache;
    std::vector<std::wstring> mine; // reports of this writer now in the file
    for (int step = 0; step < 40; ++step) {
        const std::wstring name = L"w" + std::to_wstring(id) + L"_" + std::to_wstring(step);
        CatalogListChange change;
        std::string intent;
        bool areas = false;
        switch (random() % 5) {
        case 0:
            if (!mine.empty()) {
                const size_t at = random() % mine.size();
                change.removed.insert(mine[at]);
                intent = "I -report " + wideToUtf8(mine[at]);
                mine.erase(mine.begin() + static_cast<long>(at));
                break;
            }
            [[fallthrough]];
        case 1:
        case 2:
            change.added[L"/users/john/" + name] = reportAt(L"/users/john/" + name);
            intent = "I +report " + wideToUtf8(L"/users/john/" + name);
            mine.push_back(L"/users/john/" + name);
            break;
        case 3:
            change.addedFolders.push_back(L"/users/john/F" + name);
            intent = "I +folder " + wideToUtf8(L"/users/john/F" + name);
            break;
        default:
            change.added[L"A" + name].name = L"A" + name;
            intent = "I +area " + wideToUtf8(L"A" + name);
            areas = true;
            break;
        }
        journal(fd, intent);
        const Outcome made = areas ? cache.mergeSubjectAreaListIntoCache(change, areasOf(L"john"))
                                   : cache.mergeListIntoCache(change, reportsOf(L"john"));
        journal(fd, made ? std::string("D") : "F " + wideToUtf8(made.reason()));
        if (!made && change.removed.empty() && !change.added.empty() && !areas)
            mine.pop_back();
    }
    ::_exit(0);
}

// A reader: loads both lists again and again until stop exists. Every load
// must be whole: the seeds there, every name one a writer makes. Exit 0, or
// 1 with the first wrong load written to the report file.
[[noreturn]] void runReader(const std::string& stop, const std::string& report)
{
    BICache cache;
    std::string wrong;
    int loads = 0;
    while (wrong.empty() && (!fs::exists(stop) || loads < 2)) {
        CatalogMap catalog;
        FolderList folders;
        const Result<CacheListFound> reports = cache.LoadListFromCache(catalog, folders, reportsOf(L"john"), L"srv");
        if (found(reports) != "listed") {
            wrong = "report list: " + found(reports) + (reports ? "" : " " + wideToUtf8(reports.reason()));
        } else {
            for (int i = 0; i < kSeeds; ++i)
                if (!catalog.count(seedReport(i)))
                    wrong = "report list without " + wideToUtf8(seedReport(i));
            for (const auto& entry : catalog)
                if (entry.first.rfind(L"/users/john/", 0) != 0)
                    wrong = "report list with " + wideToUtf8(entry.first);
        }
        CatalogMap areas;
        const Result<CacheListFound> listed = cache.loadSubjectAreaListFromCache(areas, areasOf(L"john"), L"srv");
        if (!wrong.empty()) {
        } else if (found(listed) != "listed") {
            wrong = "area list: " + found(listed) + (listed ? "" : " " + wideToUtf8(listed.reason()));
        } else {
            for (int i = 0; i < kSeeds; ++i)
                if (!areas.count(seedArea(i)))
                    wrong = "area list without " + wideToUtf8(seedArea(i));
        }
        ++loads;
    }
    if (!wrong.empty()) {
        writeFile(report, wrong);
        ::_exit(1);
    }
    ::_exit(0);
}

struct Step {
    std::string kind, name;
    char answer = 0; // 'D' made, 'F' refused, 0 not answered (killed)
};

std::vector<Step> readJournal(const std::string& path)
{
    std::vector<Step> steps;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("I ", 0) == 0) {
            const size_t space = line.find(' ', 2);
            steps.push_back(Step{line.substr(2, space - 2), line.substr(space + 1)});
        } else if (!line.empty() && !steps.empty()) {
            steps.back().answer = line[0];
        }
    }
    return steps;
}

std::set<std::string> namesOf(const CatalogMap& map)
{
    std::set<std::string> out;
    for (const auto& entry : map)
        out.insert(wideToUtf8(entry.first));
    return out;
}

// Writers (some killed at random moments and followed by new ones) and
// readers of one data source's two list files, starting from lists saved
// under another spelling of the name, which the first process to look takes
// over.
TEST(BICacheRace, WritersReadersAndKillsLoseNoChangeAndNoReadIsHalf)
{
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    const std::string folder = cacheDir();
    fs::create_directories(folder);
    const std::string work = dataDir() + "/race";
    fs::remove_all(work);
    fs::create_directories(work);

    // The lists as an older version left them: under the name as spelt.
    std::string reportsText = R"({"john":{"reportList":[)";
    std::string areasText = R"({"john":{"SubjectAreaList":[)";
    for (int i = 0; i < kSeeds; ++i) {
        reportsText += std::string(i ? "," : "") + R"({"path":")" + wideToUtf8(seedReport(i)) + R"(","caption":"S"})";
        areasText += std::string(i ? "," : "") + R"({"Name":")" + wideToUtf8(seedArea(i)) + R"("})";
    }
    reportsText += "]}}";
    areasText += "]}}";
    BICache cache;
    const std::string reportsFile = wideToUtf8(cache.getCacheFilePath(reportsOf(L"john")));
    const std::string areasFile = wideToUtf8(cache.getCacheFilePath(areasOf(L"john")));
    fs::remove(reportsFile);
    fs::remove(areasFile);
    const std::string spelt = folder + "/Race-" + wideToUtf8(digestHex(kDsn)).substr(0, 8);
    writeFile(spelt + ".Reports.List", reportsText);
    writeFile(spelt + ".SubjectArea.List", areasText);
    ASSERT_TRUE(fs::exists(spelt + ".Reports.List"));

    const std::string stop = work + "/stop";
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            runReader(stop, work + "/reader" + std::to_string(r));
        readers.push_back(pid);
    }
    // Three writers at a time; the first five are killed at random moments.
    constexpr int kWriters = 8;
    constexpr int kKilled = 5;
    std::map<pid_t, int> running;
    int started = 0, killed = 0;
    auto start = [&] {
        const int id = started++;
        const unsigned childSeed = static_cast<unsigned>(random());
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            runWriter(id, work + "/journal" + std::to_string(id), childSeed);
        running[pid] = id;
    };
    for (int w = 0; w < 3; ++w)
        start();
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        if (killed < kKilled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
            auto victim = running.begin();
            std::advance(victim, static_cast<long>(random() % running.size()));
            ::kill(victim->first, SIGKILL);
            ++killed;
        } else {
            std::this_thread::sleep_for(10ms);
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->first, &status, WNOHANG) == it->first) {
                EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                    << "writer " << it->second << " status " << status;
                it = running.erase(it);
                if (started < kWriters)
                    start();
            } else {
                ++it;
            }
        }
    }
    for (const auto& writer : running)
        ::kill(writer.first, SIGKILL);
    ASSERT_TRUE(running.empty()) << "writers still running after 240 s";
    writeFile(stop, "");
    for (size_t r = 0; r < readers.size(); ++r) {
        const std::string why = work + "/reader" + std::to_string(r);
        EXPECT_EQ(waitChild(readers[r], 120s), 0) << (fs::exists(why) ? readFile(why) : "no report");
    }

    // The final lists: whole, private, every change answered as made in them.
    CatalogMap catalog, areas;
    FolderList folderList;
    ASSERT_EQ(found(cache.LoadListFromCache(catalog, folderList, reportsOf(L"john"), L"srv")), "listed");
    ASSERT_EQ(found(cache.loadSubjectAreaListFromCache(areas, areasOf(L"john"), L"srv")), "listed");
    const std::set<std::string> reportNames = namesOf(catalog), areaNames = namesOf(areas);
    const std::set<std::string> folders = [&] {
        std::set<std::string> out;
        for (const std::wstring& f : folderList)
            out.insert(wideToUtf8(f));
        return out;
    }();
    for (int i = 0; i < kSeeds; ++i) {
        EXPECT_EQ(reportNames.count(wideToUtf8(seedReport(i))), 1u);
        EXPECT_EQ(areaNames.count(wideToUtf8(seedArea(i))), 1u);
    }
    int made = 0;
    for (int id = 0; id < started; ++id) {
        const std::string path = work + "/journal" + std::to_string(id);
        if (!fs::exists(path))
            continue; // killed before it began
        // What each name of this writer must be at the end: present,
        // absent, or either (its last step unanswered).
        std::map<std::string, int> wanted; // 1 present, 0 absent, -1 either
        std::map<std::string, const std::set<std::string>*> where;
        for (const Step& step : readJournal(path)) {
            const bool adds = step.kind[0] == '+';
            where[step.name] = step.kind == "+folder" ? &folders : step.kind == "+area" ? &areaNames : &reportNames;
            if (step.answer == 'D') {
                wanted[step.name] = adds ? 1 : 0;
                ++made;
            } else if (step.answer == 0) {
                wanted[step.name] = -1;
            } else {
                ADD_FAILURE() << "writer " << id << ": " << step.kind << " " << step.name << " refused";
            }
        }
        for (const auto& [name, state] : wanted) {
            if (state < 0)
                continue;
            EXPECT_EQ(where[name]->count(name), static_cast<size_t>(state))
                << "writer " << id << ": " << name << (state ? " made but missing" : " removed but there");
        }
    }
    EXPECT_GT(made, 40);
    // A writer killed in its write leaves a new file behind; the next write
    // of a process takes it away.
    CatalogListChange last;
    last.added[L"/users/john/last"] = reportAt(L"/users/john/last");
    ASSERT_TRUE(cache.mergeListIntoCache(last, reportsOf(L"john")).ok());
    ASSERT_TRUE(cache.mergeSubjectAreaListIntoCache(CatalogListChange{}, areasOf(L"john")).ok());
    for (const std::string& file : {reportsFile, areasFile}) {
        struct stat st {
        };
        ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    for (const auto& entry : fs::directory_iterator(folder))
        for (const std::string& file : {reportsFile, areasFile})
            EXPECT_NE(entry.path().string().rfind(file + ".tmp", 0), 0u) << "left: " << entry.path();
    fs::remove_all(work);
}

} // namespace
