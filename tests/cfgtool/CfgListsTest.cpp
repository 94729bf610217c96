// quorvanecfg's subject-area and report commands over the cache files.
#include "CfgSupport.h"

#include "cfgtool/CfgProgram.h"
#include "cfgtool/QuorvaneCLI.h"
#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "statement/catalog/BICache.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace
{

const std::string kFail = "\n Status  : Failure \n Message : ";
const std::string kOk = "\n Status  : Success \n Message : ";

class CfgLists : public testing::Test
{
  protected:
    CfgInstall cfg;

    void SetUp() override
    {
        ASSERT_EQ(run("Create-DataSource", R"("ServerName":"bi.example","Port":"9704")"),
                  kOk + "Data source created successfully\n");
        ASSERT_EQ(run("Create-DataSource",
                      R"("DataSourceName":"rep","ServerName":"bi.example","Port":"9704",)"
                      R"("DataSourceType":"Reports")",
                      false),
                  kOk + "Data source created successfully\n");
    }

    // The command with the members (the data source "sa" unless named).
    std::string run(const std::string& word, const std::string& members, bool defaultName = true)
    {
        const std::string text = "{" + std::string(defaultName ? R"("DataSourceName":"sa",)" : "") + members + "}";
        return cfg.run({"/" + word, cfg.json("args.json", text)}).out;
    }

    // Runs `body` in a child of this test with the installation's environment
    // and its standard output in `out`: the child's exit status. The child
    // is this test's program, so a cache hook set there is seen.
    int inChild(const std::function<int()>& body, std::string& out)
    {
        const std::string outFile = (cfg.dir.path() / "child.out").string();
        std::fflush(nullptr);
        const pid_t pid = testchild::forkBound();
        if (pid == 0) {
            for (const auto& [name, value] : cfg.env())
                ::setenv(name.c_str(), value.c_str(), 1);
            const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_WRONLY);
            if (fd < 0 || null < 0 || ::dup2(fd, 1) < 0 || ::dup2(null, 2) < 0)
                ::_exit(120);
            // The folders are taken from the environment at first use: one
            // taken before the fork would be another folder's.
            if (getAppConstants().dataFolder().rfind(utf8ToWide(cfg.dir.str()), 0) != 0)
                ::_exit(121);
            const int rc = body();
            std::fflush(nullptr);
            ::_exit(rc & 0xff);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        out = readFile(outFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The program on one command and its argument file, in this process.
int programRun(const std::string& word, const std::string& file)
{
    std::string program = "quorvanecfg", option = "/" + word, path = file;
    char* argv[] = {program.data(), option.data(), path.data(), nullptr};
    return cfgProgramMain(3, argv);
}

TEST_F(CfgLists, SubjectAreasAddCompareExactlyAndDeleteIgnoringCase)
{
    EXPECT_EQ(run("Add-SubjectArea", R"("UserName":"u1","SubjectAreas":"A, B")"),
              kOk + "SubjectArea(s) added successfully.\n");
    EXPECT_EQ(run("Add-SubjectArea", R"("UserName":"u1","SubjectAreas":"b")"),
              kOk + "SubjectArea(s) added successfully.\n");
    EXPECT_EQ(run("Add-SubjectArea", R"("UserName":"u2","SubjectAreas":"Z")"),
              kOk + "SubjectArea(s) added successfully.\n");
    EXPECT_EQ(run("Get-SubjectArea", R"("UserName":"u1")"),
              "\n Status : Success\n Subject Areas : \n\tA\n\tB\n\tb\n\n");

    EXPECT_EQ(run("Delete-SubjectArea", R"("UserName":"u1","SubjectAreas":"a")"),
              kOk + "Subject Area(s) deleted successfully.\n");
    EXPECT_EQ(run("Delete-SubjectArea", R"("UserName":"u1","SubjectAreas":"B,Nope")"),
              "\n Status : Failure\n The following Subject Area(s) successfully deleted : \n\tB"
              "\n The following Subject Area(s) not in the list : \n\tNope"
              "\n Please try /Get-SubjectArea to view the list of SubjectAreas added in the list.\n");
    EXPECT_EQ(run("Get-SubjectArea", R"("UserName":"u1")"), "\n Status : Success\n Subject Areas : \n\tb\n\n");
    // Another user's section is untouched.
    EXPECT_EQ(run("Get-SubjectArea", R"("UserName":"u2")"), "\n Status : Success\n Subject Areas : \n\tZ\n\n");

    EXPECT_EQ(run("Delete-SubjectArea", R"("UserName":"u1","SubjectAreas":" all ")"),
              kOk + "All the configured Subject Area(s) deleted successfully.\n");
    EXPECT_EQ(run("Get-SubjectArea", R"("UserName":"u1")"), kFail + "Unable to get the Subject Area(s).\n");
}

TEST_F(CfgLists, SubjectAreaFailureTexts)
{
    struct Case {
        const char* word;
        const char* members;
        std::string expected;
    };
    const Case cases[] = {
        {"Get-SubjectArea", R"("DataSourceName":"nope")", kFail + "Please provide the valid user name"},
        {"Get-SubjectArea", R"("DataSourceName":"nope","UserName":"u")",
         kFail + "Provided Data Source name does not exist."},
        {"Add-SubjectArea", R"("DataSourceName":"sa","SubjectAreas":"A")", kFail + "Please provide a valid user name"},
        {"Add-SubjectArea", R"("DataSourceName":"sa","UserName":"u")",
         kFail + "Please provide a valid Subject Area name"},
        {"Delete-SubjectArea", R"("DataSourceName":"sa")", kFail + "Please provide the valid user name"},
        {"Delete-SubjectArea", R"("DataSourceName":"sa","UserName":"u")",
         kFail + "Subject Area list is empty. Please provide a valid Subject Area name."},
        {"Get-SubjectArea", R"("DataSourceName":"sa","UserName":"u")", kFail + "Unable to get the Subject Area(s)."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.word, c.members, false), c.expected + "\n") << c.word << " " << c.members;
    // Two commas alone: two empty items, refused; no empty name is stored.
    EXPECT_EQ(run("Add-SubjectArea", R"("UserName":"u","SubjectAreas":",,")"),
              kFail + "Please provide a valid Subject Area name: item 1 of SubjectAreas \",,\" is empty; nothing was "
                      "added.\n");
    EXPECT_EQ(run("Get-SubjectArea", R"("UserName":"u")"), kFail + "Unable to get the Subject Area(s).\n");
}

TEST_F(CfgLists, ReportsAndFolders)
{
    auto rep = [this](const std::string& word, const std::string& members) {
        return run(word, R"("DataSourceName":"rep","UserName":"u1",)" + members, false);
    };
    EXPECT_EQ(rep("Get-Report", R"("ReportList":"")"), kFail + "Report/Folder list is empty for the provided user.\n");
    EXPECT_EQ(rep("Add-Report", R"("ReportList":" /shared/R/Rep1 ,/shared/R/Rep2","ReportFolderList":"/shared/F")"),
              kOk + "Report(s) added successfully.\n");
    // A folder already stored with other letter case is not added again.
    EXPECT_EQ(rep("Add-Report", R"("ReportFolderList":"/SHARED/f,/users/u1/Mine")"),
              kOk + "Report(s) added successfully.\n");
    // The cache keeps the user's own folders in the user's section, read first.
    EXPECT_EQ(rep("Get-Report", R"("ReportList":"")"),
              "\n Status : Success\n Reports List : \n\t/shared/R/Rep1\n\t/shared/R/Rep2"
              "\n Report Folder List : \n\t/users/u1/Mine\n\t/shared/F\n");

    // Only reports given, all found: still the detailed form (no folder deleted).
    EXPECT_EQ(rep("Delete-Report", R"("ReportList":"/shared/r/rep1")"),
              kOk + "The following Report(s) successfully deleted : \n\n\t/shared/r/rep1\n");
    EXPECT_EQ(rep("Delete-Report", R"("ReportList":"/shared/R/Rep2","ReportFolderList":"/Shared/F")"),
              kOk + "Report(s)/Folder(s) deleted successfully.\n");
    // A path not in the list fails the command; what was found is deleted.
    EXPECT_EQ(rep("Delete-Report", R"("ReportList":"/x","ReportFolderList":"/users/u1/mine")"),
              "\n Status : Failure\n The following Report(s) not in the list : \n\t/x"
              "\n Please try /Get-Report to view the list of Reports added in the list."
              "\n The following Report Folder(s) successfully deleted : \n\n\t/users/u1/mine\n");
    EXPECT_EQ(rep("Get-Report", R"("ReportList":"")"), kFail + "Report/Folder list is empty for the provided user.\n");

    EXPECT_EQ(rep("Add-Report", R"("ReportList":"/shared/A","ReportFolderList":"/shared/B")"),
              kOk + "Report(s) added successfully.\n");
    EXPECT_EQ(rep("Delete-Report", R"("ReportList":"/shared/A","ReportFolderList":"ALL")"),
              kOk + "All the configured Report(s)/Folder(s) deleted successfully.\n");
    EXPECT_EQ(rep("Get-Report", R"("ReportList":"")"), kFail + "Report/Folder list is empty for the provided user.\n");

    // The user named "shared" owns the shared lists: they are read once.
    const std::string shared = R"("DataSourceName":"rep","UserName":"shared",)";
    EXPECT_EQ(run("Add-Report", shared + R"("ReportList":"/shared/R","ReportFolderList":"/shared/Sales")", false),
              kOk + "Report(s) added successfully.\n");
    EXPECT_EQ(run("Get-Report", shared + R"("ReportList":"")", false),
              "\n Status : Success\n Reports List : \n\t/shared/R\n Report Folder List : \n\t/shared/Sales\n");
    EXPECT_EQ(run("Delete-Report", shared + R"("ReportList":"ALL")", false),
              kOk + "All the configured Report(s)/Folder(s) deleted successfully.\n");

    EXPECT_EQ(run("Add-Report", R"("DataSourceName":"rep","ReportList":"/a")", false),
              kFail + "Please provide a valid user name.\n");
    EXPECT_EQ(rep("Add-Report", R"("ReportList":"")"),
              kFail + "Report/Folder list is empty. Please provide a valid Report/Folder path.\n");
    EXPECT_EQ(rep("Delete-Report", R"("ReportList":"")"),
              kFail + "Report/Folder list is empty. Please provide the valid Report/Folder path\n");
}

// A list command reads the list, changes it and writes it under one hold of
// the cache lock: what another program (the setup dialog, a connection of the
// driver) saves while the command runs stays. The other program's save is
// made just before the command's own update takes the lock, which is after a
// command that read the list first and saved it apart had read it.
TEST_F(CfgLists, ACommandKeepsWhatAnotherProgramSavesMeanwhile)
{
    const CacheDataSource areas{L"sa", L"u1", L"", L""};
    const CacheDataSource reports{L"rep", L"u1", L"Yes", L""};
    const auto otherAddsArea = [&] {
        CatalogListChange change;
        change.added[L"Other"].name = L"Other";
        ASSERT_TRUE((BICache().mergeSubjectAreaListIntoCache(change, areas)).ok());
    };
    const auto otherAddsReport = [&] {
        CatalogListChange change;
        change.added[L"/shared/Other"].item.path = L"/shared/Other";
        change.addedFolders.push_back(L"/users/u1/Other");
        ASSERT_TRUE((BICache().mergeListIntoCache(change, reports)).ok());
    };
    const auto command = [this](const std::string& word, const std::string& members) {
        const std::string file = cfg.json(word + ".json", "{" + members + "}");
        return [word, file] { return programRun(word, file); };
    };
    const std::string sa = R"("DataSourceName":"sa","UserName":"u1",)";
    const std::string rep = R"("DataSourceName":"rep","UserName":"u1",)";
    struct Case {
        const char* what;
        std::string before; // Add-SubjectArea or Add-Report members run first
        std::function<int()> command;
        std::function<void()> other;
        std::string answer;
        std::string listAfter; // Get-SubjectArea or Get-Report
    };
    const Case cases[] = {
        {"Add-SubjectArea", "", command("Add-SubjectArea", sa + R"("SubjectAreas":"Mine")"), otherAddsArea,
         kOk + "SubjectArea(s) added successfully.\n", "\n Status : Success\n Subject Areas : \n\tMine\n\tOther\n\n"},
        {"Delete-SubjectArea", sa + R"("SubjectAreas":"Old,Kept")",
         command("Delete-SubjectArea", sa + R"("SubjectAreas":"old")"), otherAddsArea,
         kOk + "Subject Area(s) deleted successfully.\n",
         "\n Status : Success\n Subject Areas : \n\tKept\n\tOther\n\n"},
        {"Add-Report", "", command("Add-Report", rep + R"("ReportList":"/shared/Mine","ReportFolderList":"/shared/F")"),
         otherAddsReport, kOk + "Report(s) added successfully.\n",
         "\n Status : Success\n Reports List : \n\t/shared/Mine\n\t/shared/Other"
         "\n Report Folder List : \n\t/users/u1/Other\n\t/shared/F\n"},
        {"Delete-Report", rep + R"("ReportList":"/shared/Old,/shared/Kept","ReportFolderList":"/shared/F")",
         command("Delete-Report", rep + R"("ReportList":"/shared/old")"), otherAddsReport,
         kOk + "The following Report(s) successfully deleted : \n\n\t/shared/old\n",
         "\n Status : Success\n Reports List : \n\t/shared/Kept\n\t/shared/Other"
         "\n Report Folder List : \n\t/users/u1/Other\n\t/shared/F\n"},
        // After a connection test: what the server no longer has goes, what
        // was added since the check stays.
        {"keepReports", rep + R"("ReportList":"/shared/Gone,/shared/Kept","ReportFolderList":"/shared/GoneF")",
         [] {
             CQuorvaneCLI cli;
             CliArgs args;
             args[L"DataSourceName"] = L"rep";
             args[L"UserName"] = L"u1";
             CatalogMap valid;
             valid[L"/shared/Kept"].item.path = L"/shared/Kept";
             valid[L"/shared/Kept"].item.caption = L"Kept";
             return cli.keepReports(args, valid, {L"/shared/Gone"}, {L"/shared/GoneF"}).ok() ? 0 : 1;
         },
         otherAddsReport, "",
         "\n Status : Success\n Reports List : \n\t/shared/Kept\n\t/shared/Other"
         "\n Report Folder List : \n\t/users/u1/Other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool reportCase = c.listAfter.find("Reports List") != std::string::npos;
        const std::string& members = reportCase ? rep : sa;
        // Each case starts from an empty list.
        run(reportCase ? "Delete-Report" : "Delete-SubjectArea",
            members + (reportCase ? R"("ReportList":"ALL")" : R"("SubjectAreas":"ALL")"), false);
        if (!c.before.empty()) {
            ASSERT_NE(run(reportCase ? "Add-Report" : "Add-SubjectArea", c.before, false).find("Success"),
                      std::string::npos);
        }
        std::string out;
        const std::function<void()> other = c.other;
        EXPECT_EQ(inChild(
                      [&] {
                          BICache::runBeforeNextUpdate(other);
                          return c.command();
                      },
                      out),
                  0);
        EXPECT_EQ(out, c.answer);
        EXPECT_EQ(run(reportCase ? "Get-Report" : "Get-SubjectArea", members + R"("ReportList":"")", false),
                  c.listAfter);
    }
}

} // namespace
