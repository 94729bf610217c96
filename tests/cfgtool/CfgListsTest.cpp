// quorvanecfg's subject-area and report commands over the cache files.
#include "CfgSupport.h"

#include <gtest/gtest.h>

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
};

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

} // namespace
