// Tracing sessions started and ended in the advanced settings dialog, and the
// zip bundle of their files.
#include "configui/LogBundle.h"
#include "configui/AdvancedSettingsDialog.h"
#include "configui/ZipWriter.h"
#include "core/AppConstants.h"
#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "core/TraceLog.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace configui;
using namespace configuitest;
namespace fs = std::filesystem;

namespace
{

// Entry name -> content of every entry of an archive (names in order in `order`).
std::map<std::string, std::string> readZip(const std::string& path, std::vector<std::string>* order = nullptr,
                                           std::map<std::string, unz_file_info64>* infos = nullptr)
{
    std::map<std::string, std::string> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip)
        return entries;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
        std::string data;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buf[4096];
            int n;
            while ((n = unzReadCurrentFile(zip, buf, sizeof(buf))) > 0)
                data.append(buf, static_cast<size_t>(n));
            unzCloseCurrentFile(zip);
        }
        if (order)
            order->push_back(name);
        if (infos)
            (*infos)[name] = info;
        entries[name] = data;
    }
    unzClose(zip);
    return entries;
}

std::string tempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "qv_zip_XXXXXX").string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// A file's time stamp, set to a local time.
void setModified(const std::string& path, int year, int month, int day, int hour, int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Each entry carries its file's time (what unzip and file managers show), and
// a name that is not plain ASCII is marked UTF-8 (general purpose bit 11).
void expectEntry(const unz_file_info64& info, int year, int month, int day, int hour, int minute, int second,
                 bool utf8Name)
{
    EXPECT_EQ(info.tmu_date.tm_year, static_cast<uLong>(year));
    EXPECT_EQ(info.tmu_date.tm_mon + 1, static_cast<uLong>(month));
    EXPECT_EQ(info.tmu_date.tm_mday, static_cast<uLong>(day));
    EXPECT_EQ(info.tmu_date.tm_hour, static_cast<uLong>(hour));
    EXPECT_EQ(info.tmu_date.tm_min, static_cast<uLong>(minute));
    EXPECT_EQ(info.tmu_date.tm_sec, static_cast<uLong>(second)); // zip keeps even seconds
    EXPECT_EQ((info.flag & 0x800) != 0, utf8Name);
}

TEST(ZipWriterTest, EntriesByFileNameWithoutDuplicates)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    writeFile(dir + "/a.log", "first a");
    writeFile(dir + "/b.log", std::string(100000, 'b'));
    const std::string utf8Name = "r\xc3\xa9sum\xc3\xa9.log";
    writeFile(dir + "/" + utf8Name, "accented");
    setModified(dir + "/a.log", 2024, 3, 5, 14, 30, 20);
    setModified(dir + "/b.log", 1979, 6, 1, 8, 0, 0); // before zip's epoch: its first day
    setModified(dir + "/" + utf8Name, 2031, 12, 31, 23, 59, 58);
    const std::string archive = dir + "/bundle.zip";
    {
        ZipWriter zip(archive);
        EXPECT_TRUE(zip.addFile(dir + "/a.log"));
        EXPECT_TRUE(zip.addFile(dir + "/b.log"));
        EXPECT_TRUE(zip.addFile(dir + "/" + utf8Name));
        std::istringstream again("x");
        EXPECT_FALSE(zip.addStream(again, "a.log")); // one entry per name
        std::istringstream empty("x");
        EXPECT_FALSE(zip.addStream(empty, ""));
        EXPECT_FALSE(fs::exists(archive)); // written under a temporary name until closed
        EXPECT_TRUE(zip.close());
    }
    std::vector<std::string> order;
    std::map<std::string, unz_file_info64> infos;
    auto entries = readZip(archive, &order, &infos);
    EXPECT_EQ(order, (std::vector<std::string>{"a.log", "b.log", utf8Name}));
    EXPECT_EQ(entries["b.log"], std::string(100000, 'b'));
    expectEntry(infos["a.log"], 2024, 3, 5, 14, 30, 20, false);
    expectEntry(infos["b.log"], 1980, 1, 1, 0, 0, 0, false);
    expectEntry(infos[utf8Name], 2031, 12, 31, 23, 59, 58, true);

    // A second run adds to the archive: the new copy replaces the old entry.
    writeFile(dir + "/a.log", "second a");
    writeFile(dir + "/c.log", "c");
    {
        ZipWriter zip(archive);
        EXPECT_TRUE(zip.addFile(dir + "/a.log"));
        EXPECT_TRUE(zip.addFile(dir + "/c.log"));
        EXPECT_FALSE(zip.addFile(dir + "/missing.log"));
        EXPECT_FALSE(zip.close()); // the failed add is reported, the rest is kept
    }
    order.clear();
    infos.clear();
    entries = readZip(archive, &order, &infos);
    EXPECT_EQ(order.size(), 4u);
    // The entries kept from the first run keep their dates and flags.
    expectEntry(infos["b.log"], 1980, 1, 1, 0, 0, 0, false);
    expectEntry(infos[utf8Name], 2031, 12, 31, 23, 59, 58, true);
    EXPECT_EQ(entries[utf8Name], "accented");
    EXPECT_EQ(entries["a.log"], "second a");
    EXPECT_EQ(entries["b.log"], std::string(100000, 'b'));
    EXPECT_EQ(entries["c.log"], "c");

    EXPECT_THROW(ZipWriter(dir + "/no/such/folder/x.zip"), std::runtime_error);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    fs::remove_all(dir);
}

TEST(LogBundle, TracingStartAndEndThroughTheDialog)
{
    RecordingShell shell;
    writeFile(configPath(), "UpdateCheckUrl=https://localhost:" + std::to_string(unusedLocalPort()) + "/v.json\n");
    CBIConfig config;
    config.setDefaults(cbiConfigSettingsTable);
    AdvancedSettingsServices services;
    services.isServer = [] { return false; };
    services.mailServiceReachable = [](const MailPostSettings&, const std::atomic<bool>*) { return false; };

    // The setup dialog that opened this one shows its tracing controls.
    const ksplatform::DialogTemplate setupTemplate{
        153,
        L"setup",
        10,
        10,
        {{IDC_SETUP_TRACING_GROUP, ksplatform::ControlKind::Group, L"Tracing", 0, 0, 1, 1, ksplatform::CS_HIDDEN},
         {IDC_SETUP_TRACING_TEXT, ksplatform::ControlKind::Label, L"", 0, 0, 1, 1, ksplatform::CS_HIDDEN},
         {IDC_ADV_TRACING, ksplatform::ControlKind::PushButton, L"End Tracing", 0, 0, 1, 1, ksplatform::CS_HIDDEN}}};
    ksplatform::DialogProcedure setupProc;
    ksplatform::Dialog setup(setupTemplate, setupProc);

    AdvancedSettingsDialog proc(config, services);
    ksplatform::Dialog d(AdvancedSettingsDialog::dialogTemplate(), proc, &setup);
    d.initialize();
    d.click(IDC_ADV_TRACING);
    EXPECT_EQ(d.getText(IDC_ADV_TRACING), L"End Tracing");
    EXPECT_TRUE(setup.isVisible(IDC_SETUP_TRACING_GROUP));
    EXPECT_TRUE(setup.isVisible(IDC_SETUP_TRACING_TEXT));
    EXPECT_TRUE(setup.isVisible(IDC_ADV_TRACING));

    const std::wstring stamp = config.getSettings().LogTimestamp;
    ASSERT_EQ(stamp.size(), 11u); // %m%d%y_%H%M
    EXPECT_NE(readFile(configPath()).find("IsTracingStarted=1"), std::string::npos);
    // Stamped, so that drivers already running start the session at their
    // next statement.
    {
        const std::string saved = readFile(configPath());
        const size_t at = saved.find("LastUpdatedTime=");
        ASSERT_NE(at, std::string::npos) << saved;
        EXPECT_GT(stringToTime(utf8ToWide(saved.substr(at + 16, saved.find('\n', at) - at - 16))), 0) << saved;
    }
    const TracingFiles files = tracingFiles(getAppConstants().dataFolder(), stamp);
    EXPECT_EQ(mainTraceLog->filePath(), files.driverLog);
    KSLOG(TL_INFO, L"a line of the tracing session");
    writeFile(wideToUtf8(files.cfgLog), "configuration program log\n");

    // End: asked, zipped (no HTTP dump: two entries), shown in its folder.
    // A umask that lets others read: the archive is still owner-only, as the
    // logs in it.
    // Tracing has stopped when the question shows: the bundle made after
    // it holds every line of the session, and no process adds to it.
    shell.answers = {ksplatform::IDOK};
    std::string settingsAtQuestion;
    shell.onBox = [&] {
        settingsAtQuestion = readFile(configPath());
        KSLOG(TL_INFO, L"a line while the question shows");
    };
    const mode_t umaskBefore = ::umask(022);
    d.click(IDC_ADV_TRACING);
    shell.onBox = nullptr;
    EXPECT_NE(settingsAtQuestion.find("IsTracingStarted=0"), std::string::npos) << settingsAtQuestion;
    ::umask(umaskBefore);
    EXPECT_EQ(d.getText(IDC_ADV_TRACING), L"Start Tracing");
    EXPECT_FALSE(setup.isVisible(IDC_SETUP_TRACING_GROUP));
    ASSERT_EQ(shell.boxes.size(), 1u);
    EXPECT_EQ(shell.boxes[0].text, L"Do you want to create a zip of the generated log files?");
    EXPECT_EQ(shell.boxes[0].caption, L"Tracing");
    ASSERT_EQ(shell.folders.size(), 1u);
    EXPECT_EQ(shell.folders[0], wideToUtf8(files.archive));
    auto entries = readZip(wideToUtf8(files.archive));
    ASSERT_EQ(entries.size(), 2u);
    const std::string driverLogName = "quorvane_" + wideToUtf8(stamp) + ".log";
    EXPECT_NE(entries[driverLogName].find("a line of the tracing session"), std::string::npos);
    EXPECT_EQ(entries["quorvanecfg.log"], "configuration program log\n");
    // Every line the session traced, up to and with its stop: what the file
    // holds is what the bundle holds.
    EXPECT_EQ(entries[driverLogName], readFile(wideToUtf8(files.driverLog)));
    EXPECT_EQ(entries[driverLogName].find("a line while the question shows"), std::string::npos);
    {
        struct stat st {
        };
        ASSERT_EQ(::stat(wideToUtf8(files.archive).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_NE(readFile(configPath()).find("IsTracingStarted=0"), std::string::npos);
    KSLOG(TL_INFO, L"after the session"); // the file follows the session at the next line
    EXPECT_EQ(mainTraceLog->filePath(), getAppConstants().dataFolder() + L"/logs/quorvane.log");

    // Ending again with the same stamp (HTTP dump now there, and the backup
    // a rotation left of the session's log): added, never doubled.
    writeFile(wideToUtf8(files.httpDump), "dump");
    writeFile(wideToUtf8(files.driverLog) + ".bak", "earlier lines of the session\n");
    config.getSettings().LogTimestamp = stamp;
    shell.answers = {ksplatform::IDOK};
    EXPECT_TRUE(endTracing(&d, config));
    entries = readZip(wideToUtf8(files.archive));
    EXPECT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[driverLogName + "-w.txt"], "dump");
    EXPECT_EQ(entries[driverLogName + ".bak"], "earlier lines of the session\n");

    // Cancel: no archive work, settings still saved.
    const auto before = fs::last_write_time(wideToUtf8(files.archive));
    shell.answers = {ksplatform::IDCANCEL};
    EXPECT_TRUE(endTracing(&d, config));
    EXPECT_EQ(fs::last_write_time(wideToUtf8(files.archive)), before);
    EXPECT_EQ(shell.folders.size(), 2u);
}

TEST(LogBundle, AFailedBundleIsReported)
{
    RecordingShell shell;
    CBIConfig config;
    config.setDefaults(cbiConfigSettingsTable);
    config.getSettings().LogTimestamp = L"121426_1200";
    const TracingFiles files = tracingFiles(getAppConstants().dataFolder(), L"121426_1200");
    fs::create_directories(wideToUtf8(files.archive)); // a folder where the archive should go
    writeFile(wideToUtf8(files.driverLog), "log");
    shell.answers = {ksplatform::IDOK};
    EXPECT_FALSE(endTracing(nullptr, config));
    ASSERT_EQ(shell.boxes.size(), 2u);
    EXPECT_EQ(shell.boxes[1].text, L"Unable to create the zip of the log files");
    EXPECT_EQ(shell.boxes[1].flags & ksplatform::MB_ICONERROR, ksplatform::MB_ICONERROR);
    EXPECT_TRUE(shell.folders.empty());
}

} // namespace
