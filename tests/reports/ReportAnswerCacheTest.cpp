// The report answer cache against the fake BI server: a good answer is written
// to "<digest>.resp" and read back when the server fails (SOAP fault, error
// page, dead server); an answer with an error is never written; a write skips
// when the lock cannot be had. And a report entry's columns loaded once.
#include "../TestChild.h"
#include "ReportSupport.h"

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "core/kssync_shared_lock.h"
#include "ksobiee/QAReplay.h"
#include "reports/ReportAnswerCache.h"
#include "reports/ReportCatalog.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

using reportstest::Live;
namespace fs = std::filesystem;

namespace
{

SubjectAreaInfo reportEntry(Live& l, const std::wstring& path)
{
    ReportMap found;
    EXPECT_EQ(-2, l.client->getReportsInPath(path, found));
    EXPECT_EQ(1u, found.size());
    return found.empty() ? SubjectAreaInfo() : found.begin()->second;
}

std::string cacheFile(const SubjectAreaInfo& report, const std::wstring& user = L"alice")
{
    std::wstring path;
    reportCacheFileName(path, report, user);
    return wideToUtf8Lenient(path);
}

std::vector<std::wstring> columnNames(const ResultSet& rs)
{
    std::vector<std::wstring> names;
    for (const ColumnInfo& c : rs.columns())
        names.push_back(c.name);
    return names;
}

struct XmlAnswer {
    ResultSet columns;
    ErrorInfo error;
    int result = 0;
    XmlAnswer(Live& l, const SubjectAreaInfo& report)
    {
        QueryOptions options;
        options.ksidReplaced = 1;
        result = l.client->sendXmlQuery_Reports(report, columns, error, options);
    }
};

class ReportAnswerCache : public testing::Test
{
  protected:
    void SetUp() override { fs::create_directories(wideToUtf8Lenient(getAppConstants().getCacheFolderPath())); }
};

} // namespace

TEST_F(ReportAnswerCache, GoodAnswerIsWrittenAndStandsInWhenTheServerFails)
{
    Live l;
    const SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
    const std::string file = cacheFile(report);
    fs::remove(file);

    // Named by the digest of server, catalog path, last-modified time and user.
    EXPECT_EQ(L"http://127.0.0.1:" + std::to_wstring(l.server.port()) + L"/analytics", report.server)
        << "the server's whole address";
    EXPECT_EQ(wideToUtf8Lenient(digestHex(report.server + L"/shared/Sales/Revenue2020-01-01T00:00:00Z\nalice")) +
                  ".resp",
              fs::path(file).filename().string());

    XmlAnswer live(l, report);
    ASSERT_EQ(0, live.result);
    EXPECT_EQ((std::vector<std::wstring>{L"Region", L"Revenue"}), columnNames(live.columns));
    ASSERT_TRUE(fs::exists(file));
    const std::string written = kstest::readFile(file);
    EXPECT_NE(std::string::npos, written.find("executeXMLQueryResult"));

    struct Failure {
        const char* name;
        fakebi::FaultKind kind;
    };
    for (const Failure& f :
         {Failure{"soap fault 500", fakebi::FaultKind::Soap}, Failure{"error page 500", fakebi::FaultKind::Html},
          Failure{"connection dropped", fakebi::FaultKind::Drop}}) {
        SCOPED_TRACE(f.name);
        fakebi::Scenario failing = reportstest::catalogScenario();
        fakebi::FaultRule rule;
        rule.operation = "executeXMLQuery";
        rule.times = 0;
        rule.kind = f.kind;
        rule.soap = fakebi::makeFault("ILQWWCUT", "Presentation server down");
        failing.faults.push_back(rule);
        l.server.setScenario(failing);

        XmlAnswer cached(l, report);
        EXPECT_EQ(0, cached.result) << "the saved answer gave the columns: an answer";
        EXPECT_FALSE(cached.error.message.empty()) << "the live failure stays in the error object";
        EXPECT_EQ((std::vector<std::wstring>{L"Region", L"Revenue"}), columnNames(cached.columns));
        EXPECT_EQ(written, kstest::readFile(file)) << "a failed answer is never cached";
    }
    l.server.stop();
    XmlAnswer dead(l, report);
    EXPECT_EQ(0, dead.result);
    EXPECT_EQ(2u, dead.columns.columns().size());

    // A saved answer that does not read gives no columns: the failure.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "<soap:Envelope><soap:Body>not the answer";
    XmlAnswer damaged(l, report);
    EXPECT_EQ(-1, damaged.result);
    EXPECT_TRUE(damaged.columns.columns().empty());
}

TEST_F(ReportAnswerCache, NoCacheAndAFailureGiveNoColumns)
{
    fakebi::Scenario failing = reportstest::catalogScenario();
    fakebi::FaultRule rule;
    rule.operation = "executeXMLQuery";
    rule.times = 0;
    rule.soap = fakebi::makeFault("ILQWWCUT", "Presentation server down");
    failing.faults.push_back(rule);
    Live l(failing);
    SubjectAreaInfo report = reportEntry(l, L"/shared/HR/Headcount");
    report.item.lastModified = L"a version never cached";
    fs::remove(cacheFile(report));
    XmlAnswer answer(l, report);
    EXPECT_EQ(-1, answer.result);
    EXPECT_TRUE(answer.columns.columns().empty());
    EXPECT_FALSE(fs::exists(cacheFile(report)));
    EXPECT_EQ(L"ILQWWCUT", answer.error.codeText) << "the live error stays in the error object";
}

TEST_F(ReportAnswerCache, WriteIsSkippedWhenTheLockIsHeldElsewhere)
{
    SubjectAreaInfo report(L"http://example.invalid");
    report.caption = L"/shared/Locked";
    report.item.lastModified = L"1";
    const std::string file = cacheFile(report);
    fs::remove(file);

    const auto wait = kssync_shared_lock::waitTimeout();
    kssync_shared_lock::setWaitTimeout(std::chrono::milliseconds(50));
    {
        kssync_shared_lock holder("quorvnae_query");
        ASSERT_TRUE(holder.lock());
        EXPECT_EQ(-1, save_report_xml_metadata(report, L"alice", "<answer/>")) << "a write not made says so";
        EXPECT_FALSE(fs::exists(file)) << "never written without the lock";
        std::string read;
        EXPECT_EQ(-1, load_report_metadata(report, L"alice", read)) << "no file";
        EXPECT_TRUE(read.empty());
    }
    kssync_shared_lock::setWaitTimeout(wait);

    EXPECT_EQ(0, save_report_xml_metadata(report, L"alice", "<answer/>"));
    std::string read;
    EXPECT_EQ(0, load_report_metadata(report, L"alice", read));
    EXPECT_EQ("<answer/>", read);
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << "no temporary file stays";
}

TEST_F(ReportAnswerCache, ReportColumnsAreLoadedIntoTheEntryOnce)
{
    Live l;
    SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
    EXPECT_EQ(0, l.client->updateReportsData(report));
    EXPECT_TRUE(report.reportDataLoaded);
    EXPECT_TRUE(report.flag3) << "a numeric column";
    const auto& columns = report.tables.front().columns;
    ASSERT_EQ(2u, columns.size());
    EXPECT_EQ(L"Region", columns[0].name);
    EXPECT_EQ(1, columns[0].ordinal);
    EXPECT_EQ(sqltype::WVARCHAR, columns[0].reportedSqlType);
    EXPECT_EQ(L"Revenue", columns[1].name);
    EXPECT_EQ(2, columns[1].ordinal);
    EXPECT_EQ(sqltype::DOUBLE, columns[1].reportedSqlType);

    EXPECT_EQ(0, l.client->updateReportsData(report));
    EXPECT_EQ(2u, report.tables.front().columns.size()) << "loaded once";
    EXPECT_EQ(1u, l.server.requests("executeXMLQuery").size());

    SubjectAreaInfo folder;
    folder.name = L"/shared";
    EXPECT_EQ(0, l.client->updateReportsData(folder));
    EXPECT_FALSE(folder.reportDataLoaded);
}

TEST_F(ReportAnswerCache, AnswersBelongToTheUserWhoGotThem)
{
    // alice reads a report's headings; the server then refuses bob that
    // report: bob gets no columns, never alice's cached headings. alice's own
    // answer still stands in for her when the server cannot answer.
    fakebi::Scenario scenario = reportstest::catalogScenario();
    scenario.users.push_back(fakebi::User{"bob", "b0b"});
    fakebi::FaultRule refusal;
    refusal.operation = "executeXMLQuery";
    refusal.times = 0;
    refusal.user = "bob";
    refusal.soap = fakebi::makeFault("U9KP7Q94", "Path not found (/shared/Sales/Revenue)");
    scenario.faults.push_back(refusal);
    Live l(scenario);
    const SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
    fs::remove(cacheFile(report, L"alice"));
    fs::remove(cacheFile(report, L"bob"));
    EXPECT_NE(cacheFile(report, L"alice"), cacheFile(report, L"bob"));

    XmlAnswer alice(l, report);
    ASSERT_EQ(0, alice.result);
    ASSERT_TRUE(fs::exists(cacheFile(report, L"alice")));

    CQuorvaneEx2 bob(&getAppConstants(), 1, false, false, L"", nullptr, false, false, L"(1=2)", L"");
    bob.api().setResendPause([] {});
    ErrorInfo e;
    ASSERT_EQ(0, bob.logonWithCredentials(L"127.0.0.1", std::to_wstring(l.server.port()), L"bob", L"b0b", e).code());
    ResultSet columns;
    ErrorInfo error;
    QueryOptions options;
    options.ksidReplaced = 1;
    EXPECT_NE(0, bob.sendXmlQuery_Reports(report, columns, error, options));
    EXPECT_TRUE(columns.columns().empty()) << "no other user's headings";
    EXPECT_FALSE(fs::exists(cacheFile(report, L"bob")));

    l.server.stop();
    XmlAnswer offline(l, report);
    EXPECT_EQ(2u, offline.columns.columns().size()) << "alice's own answer";
}

TEST_F(ReportAnswerCache, ReportTheServerSaysIsGoneFailsThisCallAndIsAskedAgain)
{
    Live l;
    SubjectAreaInfo gone = reportEntry(l, L"/shared/HR/Headcount");
    gone.caption = gone.name = L"/shared/HR/Deleted";
    l.server.clearRequests();
    ErrorInfo why;
    EXPECT_LT(l.client->updateReportsData(gone, &why), 0);
    EXPECT_TRUE(gone.gone);
    EXPECT_NE(why.message.find(L"no report at this path now"), std::wstring::npos) << wideToUtf8(why.message);
    EXPECT_EQ(1u, gone.tables.size()) << "still a table of the catalog";
    EXPECT_LT(l.client->updateReportsData(gone), 0);
    EXPECT_EQ(2u, l.server.requests("generateReportSQL").size()) << "asked again";
    // Back on the server: the next call reads its columns.
    gone.caption = gone.name = L"/shared/HR/Headcount";
    EXPECT_EQ(0, l.client->updateReportsData(gone));
    EXPECT_FALSE(gone.gone);
    EXPECT_TRUE(gone.reportDataLoaded);

    // A server that cannot answer is no sign of a gone report.
    SubjectAreaInfo live = reportEntry(l, L"/shared/HR/Headcount");
    l.server.stop();
    EXPECT_LT(l.client->updateReportsData(live), 0);
    EXPECT_FALSE(live.gone);
    EXPECT_EQ(1u, live.tables.size());
}

TEST_F(ReportAnswerCache, TheServersDateOfTheReportPicksTheCachedAnswer)
{
    // The answer of the version the server dates 2020 is cached. An entry
    // read from a cached list carries the list's date, which is never
    // refreshed (and is empty for a report added by its path alone): the
    // server's date for the report decides which answer may stand in.
    Live l;
    const SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
    ASSERT_EQ(0, XmlAnswer(l, report).result);

    fakebi::FaultRule down;
    down.operation = "executeXMLQuery";
    down.times = 0;
    down.soap = fakebi::makeFault("ILQWWCUT", "Presentation server down");
    const auto scenarioWith = [&down](const std::string& date) {
        fakebi::Scenario s = reportstest::catalogScenario();
        for (fakebi::CatalogItem& item : s.catalogItems) {
            if (item.path == "/shared/Sales/Revenue")
                item.lastModified = date;
        }
        s.faults.push_back(down);
        return s;
    };

    struct Case {
        const char* name;
        const char* serverDate;
        const wchar_t* listDate;
        size_t columns;
    };
    for (const Case& c : {Case{"same version, list date", "2020-01-01T00:00:00Z", L"2020-01-01T00:00:00Z", 2},
                          Case{"same version, no list date", "2020-01-01T00:00:00Z", L"", 2},
                          Case{"changed on the server", "2021-06-01T00:00:00Z", L"2020-01-01T00:00:00Z", 0},
                          Case{"changed, no list date", "2021-06-01T00:00:00Z", L"", 0}}) {
        SCOPED_TRACE(c.name);
        l.server.setScenario(scenarioWith(c.serverDate));
        SubjectAreaInfo listed = report;
        listed.item.dateFromServer = false;
        listed.item.lastModified = c.listDate;
        XmlAnswer failed(l, listed);
        // The saved answer of the same version is an answer; none is a failure.
        EXPECT_EQ(c.columns == 0, failed.result != 0);
        EXPECT_EQ(c.columns, failed.columns.columns().size()) << "never an older version's headings";
    }
}

// Every report version and user adds an answer file: the cache keeps to its
// limit after each write, dropping the least recently written answers first,
// never the one just written, and never a file it did not write.
TEST(ReportAnswerCachePrune, TheOldestAnswersGoFirstAndNothingElse)
{
    const fs::path folder = fs::temp_directory_path() / ("qv_answers_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<fs::path> answers;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) {
        const fs::path file = folder / (std::string(31, 'a') + std::to_string(i) + ".resp");
        std::ofstream(file) << std::string(100, 'x');
        fs::last_write_time(file, now - std::chrono::hours(10 - i));
        answers.push_back(file);
    }
    for (const char* other : {"notes.txt", "short.resp", "0123456789abcdef0123456789abcdeg.resp"}) {
        std::ofstream(folder / other) << std::string(1000, 'y');
        fs::last_write_time(folder / other, now - std::chrono::hours(20));
    }
    // New files beside an answer of writers killed before their rename: one
    // of a process that is gone goes, one of a running process stays.
    const pid_t gone = testchild::forkBound();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string deadOne = answers[1].filename().string() + ".tmp" + std::to_string(gone) + ".7.0";
    const std::string liveOne = answers[1].filename().string() + ".tmp" + std::to_string(::getpid()) + ".7.0";
    std::ofstream(folder / deadOne) << "cut";
    std::ofstream(folder / liveOne) << "cut";
    // Within the limit: no answer goes.
    EXPECT_EQ(0u, pruneReportAnswerCache(folder.wstring(), answers[0].wstring(), 500));
    EXPECT_FALSE(fs::exists(folder / deadOne));
    EXPECT_TRUE(fs::exists(folder / liveOne));
    fs::remove(folder / liveOne);
    // 500 bytes of answers, 250 allowed: the oldest go, but the one kept.
    EXPECT_EQ(3u, pruneReportAnswerCache(folder.wstring(), answers[0].wstring(), 250));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0123456789abcdef0123456789abcdeg.resp", answers[0].filename().string(),
                                              answers[4].filename().string(), "notes.txt", "short.resp"}));
    fs::remove_all(folder);
}

// Each outcome of a cache read and write is told apart: written, nobody to
// own it, not written; read, none saved, one there that cannot be read (a
// folder in its place, an empty file). A live request that fails with a
// saved answer that cannot be read fails with the live reason and no
// columns, and a write that cannot be made leaves the live answer standing.
TEST_F(ReportAnswerCache, EveryOutcomeOfAReadAndAWriteIsItsOwnStatus)
{
    SubjectAreaInfo report(L"http://example.invalid");
    report.caption = L"/shared/Outcomes";
    report.item.lastModified = L"7";
    const std::string file = cacheFile(report);
    fs::remove_all(file);

    std::string read = "stale";
    EXPECT_EQ(1, save_report_xml_metadata(report, L"", "<answer/>")) << "no user: nothing to write";
    EXPECT_EQ(-1, load_report_metadata(report, L"", read));
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(-1, load_report_metadata(report, L"alice", read)) << "none saved";

    struct Damage {
        const char* name;
        void (*make)(const std::string&);
    };
    for (const Damage& d : {Damage{"a folder in its place", [](const std::string& f) { fs::create_directories(f); }},
                            Damage{"an empty file", [](const std::string& f) { std::ofstream(f).close(); }}}) {
        SCOPED_TRACE(d.name);
        fs::remove_all(file);
        d.make(file);
        read = "stale";
        EXPECT_EQ(kReportAnswerUnreadable, load_report_metadata(report, L"alice", read));
        EXPECT_TRUE(read.empty());
    }
    // A folder where the file goes cannot be replaced: the write says so.
    fs::remove_all(file);
    fs::create_directories(file);
    EXPECT_EQ(-1, save_report_xml_metadata(report, L"alice", "<answer/>"));
    EXPECT_TRUE(fs::is_directory(file));
    fs::remove_all(file);
}

// An answer written by several processes at once, some killed in their
// write, beside readers: every read is one whole answer a writer wrote (or
// the first), the last file is the owner's only, and what killed writers
// left beside it goes with the next write.
TEST_F(ReportAnswerCache, AnswersWrittenAtOnceAreReadWholeAndKillsLeaveAWholeFile)
{
    SubjectAreaInfo report(L"http://example.invalid");
    report.caption = L"/shared/Raced";
    report.item.lastModified = L"9";
    const std::string file = cacheFile(report);
    fs::remove_all(file);
    // Answer n: its number, then as many bytes as the number says, so a cut
    // or spliced text never passes for one.
    const auto answer = [](unsigned n) {
        const size_t size = 1000 + (n * 7919u) % 300000;
        return "<answer n=\"" + std::to_string(n) + "\" size=\"" + std::to_string(size) + "\">" +
               std::string(size, static_cast<char>('a' + n % 26)) + "</answer>";
    };
    const auto whole = [&](const std::string& text) {
        const size_t quote = text.find('"', 11);
        if (text.rfind("<answer n=\"", 0) != 0 || quote == std::string::npos)
            return false;
        return text == answer(static_cast<unsigned>(std::stoul(text.substr(11, quote - 11))));
    };
    ASSERT_EQ(0, save_report_xml_metadata(report, L"alice", answer(0)));
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);

    const std::string stop = file + ".stop";
    std::vector<pid_t> readers;
    for (int r = 0; r < 2; ++r) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int reads = 0;
            for (; !fs::exists(stop) || reads < 2; ++reads) {
                std::string read;
                if (load_report_metadata(report, L"alice", read) != 0 || !whole(read))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        readers.push_back(pid);
    }
    std::vector<pid_t> writers;
    for (int w = 0; w < 3; ++w) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned n = 1; n <= 30; ++n)
                if (save_report_xml_metadata(report, L"alice", answer(100u * (w + 1) + n)) != 0)
                    ::_exit(1);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    // Writers killed at random moments of a long answer's write.
    for (int k = 0; k < 6; ++k) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned n = 1;; ++n)
                (void)save_report_xml_metadata(report, L"alice", answer(1000u * (k + 1) + n));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : writers)
        EXPECT_EQ(0, testchild::waitFor(pid, std::chrono::seconds(240))) << "a writer failed";
    std::ofstream(stop).close();
    for (pid_t pid : readers)
        EXPECT_EQ(0, testchild::waitFor(pid, std::chrono::seconds(60))) << "a read was not one whole answer";
    fs::remove(stop);

    std::string read;
    ASSERT_EQ(0, load_report_metadata(report, L"alice", read));
    EXPECT_TRUE(whole(read));
    ASSERT_EQ(0, save_report_xml_metadata(report, L"alice", answer(7)));
    struct stat st {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
        EXPECT_NE(e.path().string().rfind(file + ".tmp", 0), 0u) << "left: " << e.path();
    fs::remove(file);
}

TEST_F(ReportAnswerCache, AnAnswerThatCannotBeSavedIsUsedAndOneThatCannotBeReadIsNoAnswer)
{
    Live l;
    const SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
    const std::string file = cacheFile(report);
    fs::remove_all(file);
    fs::create_directories(file);

    XmlAnswer live(l, report);
    EXPECT_EQ(0, live.result) << "the live answer stands";
    EXPECT_EQ((std::vector<std::wstring>{L"Region", L"Revenue"}), columnNames(live.columns));

    fakebi::Scenario failing = reportstest::catalogScenario();
    fakebi::FaultRule rule;
    rule.operation = "executeXMLQuery";
    rule.times = 0;
    rule.soap = fakebi::makeFault("ILQWWCUT", "Presentation server down");
    failing.faults.push_back(rule);
    l.server.setScenario(failing);
    XmlAnswer failed(l, report);
    EXPECT_NE(0, failed.result);
    EXPECT_TRUE(failed.columns.columns().empty());
    EXPECT_EQ(L"ILQWWCUT", failed.error.codeText) << "the live reason";
    fs::remove_all(file);
}

// The QA route reads the server's answers from replay files; one that gives
// no columns is the report's failure, recorded with the file's name like a
// refusal of the server, never a report loaded with no columns.
TEST_F(ReportAnswerCache, AReplayThatGivesNoColumnsFailsTheReportWithTheFile)
{
    const std::string sqlLines = "TableName:[Markets]\tColName:[Region]\tDisplayFormula:[saw_0]\tDataType:[varchar]\n";
    const std::string xmlLines = "TableName: [Markets]\tColName: [Region]\tSqlFormula: [saw_0]\tDataType: [varchar]\n";
    struct Case {
        const char* name;
        bool sqlFile;
        bool xmlFile;
        const wchar_t* missing; // the file the failure names, or null
    };
    const Case cases[] = {{"no replay files", false, false, L"_executeSqlQuery.txt"},
                          {"no XML answer", true, false, L"_executeXMLQuery.txt"},
                          {"no SQL answer", false, true, L"_executeSqlQuery.txt"},
                          {"both answers", true, true, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Live l;
        SubjectAreaInfo report = reportEntry(l, L"/shared/Sales/Revenue");
        // QA mode is honoured only with a settings file no other user may write.
        const std::string config = wideToUtf8Lenient(getAppConstants().configFile());
        const bool madeConfig = !fs::exists(config);
        if (madeConfig)
            std::ofstream(config).close();
        fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
        getAppConstants().setQAMode(true, L"@UseParser@CustomerQuery");
        const auto replay = [&](const wchar_t* suffix) {
            return wideToUtf8Lenient(qaReplayFilePath(report.item.caption, suffix));
        };
        fs::create_directories(fs::path(replay(L"_executeSqlQuery.txt")).parent_path());
        for (const wchar_t* suffix : {L"_executeSqlQuery.txt", L"_executeXMLQuery.txt", L"_prompts.txt"})
            fs::remove(replay(suffix));
        // Replay files are read only when no other user may write them.
        const auto write = [&](const wchar_t* suffix, const std::string& text) {
            std::ofstream(replay(suffix)) << text;
            fs::permissions(replay(suffix), fs::perms::owner_read | fs::perms::owner_write);
        };
        write(L"_generateReportSQL.txt", "SELECT \"Markets\".\"Region\" saw_0 FROM \"Sales\"");
        if (c.sqlFile)
            write(L"_executeSqlQuery.txt", sqlLines);
        if (c.xmlFile)
            write(L"_executeXMLQuery.txt", xmlLines);
        ErrorInfo why;
        const int result = l.client->updateReportsData(report, &why);
        getAppConstants().setQAMode(false, L"");
        if (madeConfig)
            fs::remove(config);
        for (const wchar_t* suffix : {L"_executeSqlQuery.txt", L"_executeXMLQuery.txt", L"_generateReportSQL.txt"})
            fs::remove(replay(suffix));
        if (!c.missing) {
            EXPECT_EQ(0, result);
            EXPECT_TRUE(report.reportDataLoaded);
            EXPECT_FALSE(report.tables.front().columns.empty());
            continue;
        }
        EXPECT_LT(result, 0);
        EXPECT_FALSE(report.reportDataLoaded) << "asked again next time";
        EXPECT_NE(std::wstring::npos, why.message.find(c.missing)) << wideToUtf8Lenient(why.message);
    }
}
