#include "core/AppConstants.h"

#include "TestSupport.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

using testsupport::readFile;
using testsupport::runProgram;
using testsupport::splitLines;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(AppConstants, NamesAndPaths)
{
    AppConstants& app = getAppConstants();
    EXPECT_EQ(&app, &getAppConstants());
    EXPECT_EQ(app.maker(), L"Kestrova");
    EXPECT_EQ(app.product(), L"Quorvane");
    EXPECT_EQ(app.version(), L"5.12.0.0523");
    EXPECT_EQ(app.driverName(), L"Quorvane Driver");
    const fs::path data = fs::path(std::getenv("ALLUSERSPROFILE")) / "Kestrova" / "Quorvane";
    EXPECT_EQ(app.dataFolder(), data.wstring());
    EXPECT_EQ(app.configFile(), (data / "Quorvane.config").wstring());
    EXPECT_EQ(app.getCacheFolderPath(), (data / "cache").wstring());
    EXPECT_EQ(app.getCacheFolderPath(L"dsn1"), (data / "cache" / "dsn1").wstring());
    EXPECT_FALSE(fs::exists(data / "cache"));
    EXPECT_EQ(mainTraceLog, &app.traceLog());
}

// The installation's owner (the test owns the folder ALLUSERSPROFILE names):
// the installation folder and its settings file are readable by everyone and
// writable by the owner alone; the folders of the owner's own files are
// owner-only, including those an older layout left open to a group.
TEST(AppConstants, CreateDataFolderSetsInstallationAndOwnModes)
{
    AppConstants& app = getAppConstants();
    EXPECT_EQ(app.settingsFolder(), app.dataFolder());
    app.createDataFolder();
    ASSERT_TRUE(fs::is_directory(app.dataFolder()));
    struct stat st {
    };
    const fs::path logs = fs::path(app.dataFolder()) / "logs";
    fs::create_directories(logs);
    ASSERT_EQ(::chmod(fs::path(app.dataFolder()).c_str(), 02770), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 02770), 0);
    {
        std::ofstream(fs::path(app.configFile())) << "x";
    }
    ::chmod(fs::path(app.configFile()).c_str(), 0660);
    app.createDataFolder();
    ASSERT_EQ(::stat(fs::path(app.dataFolder()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(fs::path(app.configFile()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(AppConstants, ClientTypeAndFamily)
{
    AppConstants& app = getAppConstants();
    const int type = app.clientType();
    const int family = app.clientFamily();
    app.setClient(4, 2);
    EXPECT_EQ(app.clientType(), 4);
    EXPECT_EQ(app.clientFamily(), 2);
    app.setClientType(type);
    app.setClientFamily(family);
}

TEST(AppConstants, QASwitchesNeedQAModeAndExactWords)
{
    const struct {
        bool qaMode;
        const wchar_t* feature;
        const wchar_t* word;
        bool on;
    } cases[] = {
        {true, L"@AppTypeTableauPrep @UseParser", L"@AppTypeTableauPrep", true},
        {true, L"@AppTypeTableauPrep @UseParser", L"@UseParser", true},
        {false, L"@AppTypeTableauPrep @UseParser", L"@UseParser", false},
        {false, L"@AppTypeTableauPrep @UseParser", L"@AppTypeTableauPrep", false},
        {true, L"@apptypepbi", L"@AppTypePBI", false},
        {true, L"x@TestSSO,@SSODuo;", L"@SSODuo", true},
        {true, L"", L"@UseParser", false},
        // "@AppTypeTableau" is inside "@AppTypeTableauPrep": the callers test Prep first.
        {true, L"@AppTypeTableauPrep", L"@AppTypeTableau", true},
    };
    AppConstants& app = getAppConstants();
    const bool savedMode = app.qaMode();
    const std::wstring savedFeature = app.qaFeature();
    for (const auto& c : cases) {
        app.setQAMode(c.qaMode, c.feature);
        EXPECT_EQ(app.qaSwitch(c.word), c.on) << wideToUtf8(c.feature) << " / " << wideToUtf8(c.word);
    }
    app.setQAMode(savedMode, savedFeature);
}

TEST(AppConstants, DataFolderFallsBackToTheProgramsFolder)
{
    const std::string probe = CORE_PROBE_PATH;
    const std::string probeFolder = fs::path(probe).parent_path().string();
    TempDir dir;
    const struct {
        std::optional<std::string> profile;
        std::string folder;
    } cases[] = {
        {dir.path().string(), (dir.path() / "Kestrova" / "Quorvane").string()},
        {std::string(), probeFolder},
        {std::nullopt, "/var/lib/Kestrova/Quorvane"},
    };
    for (const auto& c : cases) {
        const auto result = runProgram({probe, "datafolder"}, {{"ALLUSERSPROFILE", c.profile}});
        ASSERT_EQ(result.exitCode, 0);
        const auto lines = splitLines(result.output);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.folder);
        EXPECT_EQ(lines[1], (fs::path(c.folder) / "Quorvane.config").string());
    }
}

TEST(AppConstants, MainLoggerClosesAtExitAndLateLinesAreHarmless)
{
    TempDir dir;
    const auto result = runProgram({CORE_PROBE_PATH, "exitlog"}, {{"ALLUSERSPROFILE", dir.path().string()}});
    ASSERT_EQ(result.exitCode, 0);
    const fs::path logs = dir.path() / "Kestrova" / "Quorvane" / "logs";
    const auto lines = splitLines(readFile(logs / "quorvane.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[LOG <] [Trace log Started]"), std::string::npos);
    EXPECT_NE(lines[1].find("last regular line"), std::string::npos);
    EXPECT_NE(lines[2].find("[LOG >] [Trace log closed] file:" + (logs / "quorvane.log").string()), std::string::npos);
    EXPECT_FALSE(fs::exists(logs / "quorvane.log-w.txt"));
}
