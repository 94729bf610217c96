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
#include "tests/TestChild.h"
#include "tests/configui/AdvancedDialogHost.h"
#include "tests/configui/ConfigUiTestSupport.h"
#include "tests/fakes/website/FakeWebSite.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// What one read of an archive found: every entry read whole (its CRC checked)
// and the directory walked to its end, or why not.
struct ArchiveRead {
    std::map<std::string, std::string> entries;
    std::string wrong; // empty when whole
};

ArchiveRead readWholeZip(const std::string& path)
{
    ArchiveRead read;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip) {
        read.wrong = "not a zip archive";
        return read;
    }
    int rc = unzGoToFirstFile(zip);
    for (; rc == UNZ_OK && read.wrong.empty(); rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info{};
        std::string data;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(zip) != UNZ_OK) {
            read.wrong = "an entry cannot be opened";
            break;
        }
        char buf[4096];
        int n;
        while ((n = unzReadCurrentFile(zip, buf, sizeof(buf))) > 0)
            data.append(buf, static_cast<size_t>(n));
        if (n < 0 || unzCloseCurrentFile(zip) != UNZ_OK)
            read.wrong = std::string("entry ") + name + " is not whole";
        read.entries[name] = data;
    }
    if (read.wrong.empty() && rc != UNZ_END_OF_LIST_OF_FILE)
        read.wrong = "the directory ends early";
    unzClose(zip);
    return read;
}

// Programs making the log bundle of one session at once, one of them killed
// at a random moment now and then, beside a reader: every read of the
// archive is a whole archive that keeps every entry an earlier one had; at
// the end every entry of a bundle reported made is there with its content,
// the archive is the owner's only and no new file of a finished writer is
// left beside it.
TEST(ZipWriterTest, BundlesMadeAtOnceKeepEveryEntryAndAreReadWhole)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string archive = dir + "/quorvane_race.zip";
    {
        ZipWriter first(archive);
        std::istringstream text("first");
        ASSERT_TRUE(first.addStream(text, "first.log"));
        ASSERT_TRUE(first.close());
    }
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    const std::string stop = dir + "/stop";
    const std::string readerReport = dir + "/reader.txt";
    const pid_t reader = testchild::forkBound();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // Entries never go away: each read holds at least the last one's.
        std::set<std::string> seen;
        std::string wrong;
        for (int reads = 0; wrong.empty() && (!fs::exists(stop) || reads < 2); ++reads) {
            const ArchiveRead read = readWholeZip(archive);
            wrong = read.wrong;
            for (const std::string& name : seen)
                if (wrong.empty() && !read.entries.count(name))
                    wrong = name + " is gone";
            for (const auto& entry : read.entries) {
                const bool own = entry.first[0] == 'w' || entry.first == "last.log";
                if (wrong.empty() && own && entry.second != entry.first + " content")
                    wrong = entry.first + " holds another text";
                seen.insert(entry.first);
            }
        }
        if (!wrong.empty()) {
            std::ofstream(readerReport) << wrong;
            ::_exit(1);
        }
        ::_exit(0);
    }
    // Each writer: bundles of its own entries (large enough that a bundle
    // takes a while), writing the name of each bundle it was told was made.
    constexpr int kWriters = 4, kBundles = 6;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::ofstream made(dir + "/made" + std::to_string(w), std::ios::app);
            for (int b = 0; b < kBundles; ++b) {
                ZipWriter zip(archive);
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(b) + ".log";
                std::istringstream text(name + " content");
                std::string noise(200000 + 1000 * b, '\0');
                for (size_t i = 0; i < noise.size(); ++i)
                    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
                std::istringstream big(noise);
                if (!zip.addStream(text, name) || !zip.addStream(big, "noise_" + name) || !zip.close())
                    ::_exit(1);
                made << name << std::endl;
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    // Writers killed at random moments, each while its bundle is made.
    std::vector<pid_t> killed;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = testchild::forkBound();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ZipWriter zip(archive);
            std::string noise(3000000, 'k');
            std::istringstream big(noise);
            (void)zip.addStream(big, "killed.log");
            (void)zip.close();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        ::kill(pid, SIGKILL);
        killed.push_back(pid);
    }
    for (pid_t pid : killed)
        ::waitpid(pid, nullptr, 0);
    for (pid_t pid : writers) {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed or hung: " << status;
    }
    std::ofstream(stop) << "";
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (fs::exists(readerReport) ? readFile(readerReport) : "reader ended by a signal");

    // One more bundle: the new files of the killed writers go with it.
    {
        ZipWriter last(archive);
        std::istringstream text("last.log content");
        ASSERT_TRUE(last.addStream(text, "last.log"));
        ASSERT_TRUE(last.close());
    }
    const ArchiveRead final = readWholeZip(archive);
    EXPECT_EQ(final.wrong, "");
    EXPECT_EQ(final.entries.count("first.log"), 1u);
    EXPECT_EQ(final.entries.count("last.log"), 1u);
    for (int w = 0; w < kWriters; ++w) {
        std::istringstream made(readFile(dir + "/made" + std::to_string(w)));
        int bundles = 0;
        for (std::string name; std::getline(made, name); ++bundles) {
            EXPECT_EQ(final.entries.count(name), 1u) << name << " was reported made";
            EXPECT_EQ(final.entries.count("noise_" + name), 1u) << name;
        }
        EXPECT_EQ(bundles, kBundles) << "writer " << w;
    }
    struct stat st {
    };
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left: " << e.path();
    fs::remove_all(dir);
}

// An archive whose directory cannot be read to its end is not replaced by
// one that silently drops its entries: the bundle fails, the old file stays.
TEST(ZipWriterTest, AnArchiveThatCannotBeReadWholeIsNotReplaced)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string archive = dir + "/bundle.zip";
    {
        ZipWriter zip(archive);
        for (const char* name : {"a.log", "b.log", "c.log"}) {
            std::istringstream text(std::string(name) + " text");
            ASSERT_TRUE(zip.addStream(text, name));
        }
        ASSERT_TRUE(zip.close());
    }
    // The second entry's record in the directory spoilt.
    std::string bytes = readFile(archive);
    size_t record = bytes.find("PK\x01\x02");
    ASSERT_NE(record, std::string::npos);
    record = bytes.find("PK\x01\x02", record + 4);
    ASSERT_NE(record, std::string::npos);
    bytes[record + 2] = 'X';
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    {
        ZipWriter zip(archive);
        std::istringstream text("d text");
        ASSERT_TRUE(zip.addStream(text, "d.log"));
        EXPECT_FALSE(zip.close());
    }
    EXPECT_EQ(readFile(archive), bytes);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left: " << e.path();
    fs::remove_all(dir);
}

// A bundle that does not fit on the disk fails and leaves the old archive
// byte for byte, with no new file beside it.
TEST(ZipWriterTest, ABundleThatDoesNotFitLeavesTheOldArchive)
{
    const std::string dir = tempFolder();
    ASSERT_FALSE(dir.empty());
    const std::string archive = dir + "/bundle.zip";
    // 0 as expected, 77 the case cannot be set up here, others the step that failed.
    const pid_t child = testchild::forkBound();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A small file system of its own over the folder, in a mount
        // namespace of this child only, filled to the last block after the
        // old archive is in it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=128k") != 0)
            ::_exit(77);
        {
            ZipWriter old(archive);
            std::istringstream text("old text");
            if (!old.addStream(text, "old.log") || !old.close())
                ::_exit(1);
        }
        const std::string before = readFile(archive);
        {
            std::ofstream filler(dir + "/filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
            }
        }
        std::string noise(400000, '\0');
        for (size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        try {
            ZipWriter zip(archive);
            std::istringstream big(noise);
            const bool added = zip.addStream(big, "big.log");
            if (zip.close() && added)
                ::_exit(2); // said written
        } catch (const std::exception&) {
            // refused at once: as good
        }
        if (readFile(archive) != before)
            ::_exit(3);
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().string().find(".tmp") != std::string::npos)
                ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "a file system of its own cannot be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 said written, 3 old archive changed, 4 new file left";
    fs::remove_all(dir);
}

TEST(LogBundle, TracingStartAndEndThroughTheDialog)
{
    RecordingShell shell;
    writeFile(configPath(), noUpdateCheck());
    AdvancedDialogHost host;
    CBIConfig& config = host.config;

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

    ksplatform::Dialog& d = host.open(&setup);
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
    // The words, then what failed: the archive, by its path.
    EXPECT_EQ(shell.boxes[1].text.rfind(L"Unable to create the zip of the log files:\n", 0), 0u) << shell.boxes[1].text;
    EXPECT_NE(shell.boxes[1].text.find(L"the archive " + files.archive + L" could not be"), std::wstring::npos)
        << shell.boxes[1].text;
    EXPECT_EQ(shell.boxes[1].flags & ksplatform::MB_ICONERROR, ksplatform::MB_ICONERROR);
    EXPECT_TRUE(shell.folders.empty());
}

// A tracing session whose settings cannot be saved traces in this program
// only: starting says so, naming the settings file, and so does ending
// (other programs then keep tracing), each with the file's own reason.
TEST(LogBundle, TracingWhoseSettingsCannotBeSavedSaysSoNamingTheFile)
{
    RecordingShell shell;
    writeFile(configPath(), noUpdateCheck());
    AdvancedDialogHost host;
    ksplatform::Dialog& d = host.open();
    // A folder where the settings file was: not writable as a file, even by root.
    fs::remove(configPath());
    fs::create_directory(configPath());
    const std::wstring file = utf8ToWide(configPath());
    struct Step {
        const char* name;
        std::deque<int> answers;
        const wchar_t* said;
        const wchar_t* buttonAfter;
    };
    const Step steps[] = {
        {"start", {}, L"Tracing has started in this program only", L"End Tracing"},
        {"end, no bundle",
         {ksplatform::IDCANCEL},
         L"The settings could not be saved: other processes keep tracing",
         L"Start Tracing"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        shell.boxes.clear();
        shell.answers = step.answers;
        d.click(IDC_ADV_TRACING);
        EXPECT_EQ(d.getText(IDC_ADV_TRACING), step.buttonAfter);
        ASSERT_FALSE(shell.boxes.empty());
        const RecordedBox& box = shell.boxes.back();
        EXPECT_EQ(box.text.rfind(step.said, 0), 0u) << box.text;
        EXPECT_NE(box.text.find(L"The settings file " + file + L" could not be written: " + file), std::wstring::npos)
            << box.text;
        EXPECT_EQ(box.caption, L"Tracing");
        EXPECT_EQ(box.flags & ksplatform::MB_ICONERROR, ksplatform::MB_ICONERROR);
    }
    fs::remove(configPath());
}

// A session log that cannot be opened (here a folder stands where the
// session's file goes, which even root cannot open as a file): tracing still
// starts, and the person who started it is told that this program's lines
// are not kept, naming the file and why. The settings are saved as ever.
TEST(LogBundle, TracingWhoseLogCannotBeOpenedSaysSoNamingTheFile)
{
    RecordingShell shell;
    writeFile(configPath(), noUpdateCheck());
    // The session's stamp is the minute of the click: this minute's and the
    // next one's files are taken.
    std::vector<std::string> blocked;
    const std::time_t now = std::time(nullptr);
    for (std::time_t at : {now, now + 60}) {
        std::tm local{};
        ::localtime_r(&at, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%m%d%y_%H%M", &local);
        blocked.push_back(wideToUtf8(tracingFiles(getAppConstants().dataFolder(), utf8ToWide(stamp)).driverLog));
        fs::create_directories(blocked.back());
    }
    AdvancedDialogHost host;
    ksplatform::Dialog& d = host.open();
    d.click(IDC_ADV_TRACING);
    EXPECT_EQ(d.getText(IDC_ADV_TRACING), L"End Tracing");
    const std::wstring file =
        tracingFiles(getAppConstants().dataFolder(), host.config.getSettings().LogTimestamp).driverLog;
    ASSERT_EQ(shell.boxes.size(), 1u);
    const RecordedBox& box = shell.boxes[0];
    EXPECT_EQ(box.text, L"Tracing has started, but this program's lines are not kept: the log file " + file +
                            L" could not be opened: " + utf8ToWide(std::strerror(EISDIR)) + L".");
    EXPECT_EQ(box.caption, L"Tracing");
    EXPECT_EQ(box.flags & ksplatform::MB_ICONERROR, ksplatform::MB_ICONERROR);
    EXPECT_NE(readFile(configPath()).find("IsTracingStarted=1"), std::string::npos);

    // Ended: the lines go to the normal log again.
    shell.answers = {ksplatform::IDCANCEL};
    d.click(IDC_ADV_TRACING);
    KSLOG(TL_INFO, L"after a session that kept nothing");
    EXPECT_EQ(mainTraceLog->filePath(), getAppConstants().dataFolder() + L"/logs/quorvane.log");
    EXPECT_TRUE(mainTraceLog->openProblem().empty()) << wideToUtf8(mainTraceLog->openProblem());
    for (const std::string& folder : blocked)
        fs::remove_all(folder);
}

} // namespace
