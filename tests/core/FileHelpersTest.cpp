#include "core/FileHelpers.h"

#include "TestSupport.h"
#include "core/AppConstants.h"
#include "core/KsFileStream.h"
#include "core/TextHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::modeOf;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace
{

// Sets the process umask for the life of the object.
class UmaskGuard
{
  public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

  private:
    mode_t saved_;
};

// Sets or unsets one environment variable for the life of the object.
class EnvGuard
{
  public:
    EnvGuard(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

} // namespace

TEST(FileHelpers, CreateDirectoryMakesParentsAndLeavesAnExistingFolderAlone)
{
    TempDir dir;
    const fs::path deep = dir.path() / "a" / "b\xC3\xA9" / "c";
    EXPECT_EQ(createDirectory(utf8ToWide(deep.string()), false), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    for (const fs::path& level : {dir.path() / "a", dir.path() / "a" / "b\xC3\xA9", deep})
        EXPECT_EQ(modeOf(level) & 07777, 0700u) << level;

    // Existing folder, grant off: nothing changes.
    ASSERT_EQ(::chmod(deep.c_str(), 02770), 0);
    EXPECT_EQ(createDirectory(utf8ToWide(deep.string()), false), 0);
    EXPECT_EQ(modeOf(deep) & 07777, 02770u);
    // Grant on: the folder becomes the owner's alone.
    EXPECT_EQ(createDirectory(utf8ToWide(deep.string()), true), 0);
    EXPECT_EQ(modeOf(deep) & 07777, 0700u);

    // A file in the way of a parent: the folder cannot be made.
    {
        std::ofstream(dir.path() / "file") << "x";
    }
    EXPECT_EQ(createDirectory((dir.path() / "file" / "sub").wstring(), false), -1);
}

TEST(FileHelpers, CreateOrOpenFileCreatesGrantsAndAppends)
{
    TempDir dir;
    const fs::path file = dir.path() / "new.log";
    {
        std::ofstream out;
        ASSERT_EQ(createOrOpenFile(file.wstring(), out, std::ios::app), 0);
        ASSERT_TRUE(out.is_open());
        out << "one\n";
    }
    EXPECT_EQ(modeOf(file) & 0777, 0600u);
    {
        std::ofstream out;
        ASSERT_EQ(createOrOpenFile(file.wstring(), out, std::ios::app), 0);
        out << "two\n";
    }
    EXPECT_EQ(readFile(file), "one\ntwo\n");
    {
        std::ofstream out;
        ASSERT_EQ(createOrOpenFile(file.wstring(), out, std::ios::trunc), 0);
        out << "three\n";
    }
    EXPECT_EQ(readFile(file), "three\n");
}

TEST(FileHelpers, CreateOrOpenFileRefusesLinksAndSpecialFiles)
{
    TempDir dir;
    const fs::path target = dir.path() / "target";
    {
        std::ofstream(target) << "untouched";
    }
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    const fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const fs::path& p : {link, dangling, fifo, dir.path()}) {
        std::ofstream out;
        EXPECT_EQ(createOrOpenFile(p.wstring(), out, std::ios::app), -1) << p;
        EXPECT_FALSE(out.is_open());
    }
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Nothing the system creates in a user's folder is open to any other user,
// whatever umask the host process runs with.
TEST(FileHelpers, NothingCreatedIsOpenToOthers)
{
    TempDir dir;
    UmaskGuard openUmask(0);
    const fs::path data = dir.path() / "Kestrova" / "Quorvane";
    createDirectory(data.wstring(), false);
    {
        std::ofstream out;
        createOrOpenFile((data / "Quorvane.config").wstring(), out, std::ios::trunc);
    }
    {
        TraceLog* saved = mainTraceLog;
        mainTraceLog = nullptr;
        TraceLog log(&mainTraceLog);
        log.initialize(data.wstring(), L"quorvane", 287);
        log.log(TL_INFO, L"line");
        log.appendHttpDump(L"dump", true);
        log.appendHttpDumpA("dumpA");
        mainTraceLog = saved;
    }
    {
        kestrova::ksfile_ofstream_t cache;
        createDirectory((data / "cache").wstring(), true);
        cache.open((data / "cache" / "dsn1.SubjectArea.List").wstring());
        cache << "{}";
    }
    // An existing file that others may write loses that when we open it.
    const fs::path loose = data / "loose.txt";
    {
        std::ofstream(loose) << "x";
    }
    ASSERT_EQ(::chmod(loose.c_str(), 0666), 0);
    {
        std::ofstream out;
        createOrOpenFile(loose.wstring(), out, std::ios::app);
    }

    size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "Kestrova")) {
        const mode_t mode = modeOf(entry.path());
        // The loose file keeps its read bits; no other user can reach it.
        EXPECT_EQ(mode & (entry.path() == loose ? 022 : 077), 0u) << entry.path();
        EXPECT_FALSE(mode & S_ISGID) << entry.path();
        ++checked;
    }
    EXPECT_GE(checked, 8u); // Quorvane, logs, cache and the files in them
}

TEST(FileHelpers, ExistsDeleteRenameRemove)
{
    TempDir dir;
    const fs::path a = dir.path() / "a.txt";
    const fs::path b = dir.path() / "b.txt";
    EXPECT_EQ(checkFileExists(a.wstring()), -1);
    EXPECT_EQ(checkFileExists(dir.wide()), 0);
    EXPECT_TRUE(deletePath(a.wstring())); // missing is fine
    {
        std::ofstream(a) << "A";
    }
    {
        std::ofstream(b) << "B";
    }
    EXPECT_EQ(checkFileExists(a.wstring()), 0);
    EXPECT_TRUE(renamePath(a.wstring(), b.wstring())); // replaces b
    EXPECT_EQ(readFile(b), "A");
    EXPECT_FALSE(renamePath(a.wstring(), b.wstring()));
    removeFile(b.wstring());
    EXPECT_EQ(checkFileExists(b.wstring()), -1);
    removeFile(b.wstring()); // logged, no throw
    fs::create_directories(dir.path() / "full" / "x");
    EXPECT_FALSE(deletePath((dir.path() / "full").wstring()));
}

TEST(FileHelpers, IsLargeFileAtTheZip64Boundary)
{
    TempDir dir;
    const struct {
        uintmax_t size;
        bool large;
    } cases[] = {{0, false}, {4294967294ULL, false}, {4294967295ULL, true}};
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "big.bin";
        {
            std::ofstream(file) << "";
        }
        fs::resize_file(file, c.size); // sparse
        std::ifstream in(file, std::ios::binary);
        in.seekg(10);
        EXPECT_EQ(isLargeFile(in), c.large) << c.size;
        EXPECT_EQ(in.tellg(), 0);
        fs::remove(file);
    }
}

TEST(FileHelpers, FileNameAndModuleDirectory)
{
    const struct {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* folder;
    } cases[] = {
        {L"/var/lib/Kestrova/x.log", L"x.log", L"/var/lib/Kestrova"},
        {L"C:\\ProgramData\\Kestrova\\x.log", L"x.log", L"C:\\ProgramData\\Kestrova"},
        {L"mixed/dir\\file", L"file", L"mixed/dir"},
        {L"plain", L"plain", L""},
        {L"/root.txt", L"root.txt", L"/"},
        {L"dir/", L"", L"dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getFileNameFromPath(c.path), c.name) << wideToUtf8(c.path);
        EXPECT_EQ(getFileNameFromPathA(wideToUtf8(c.path)), wideToUtf8(c.name));
        const std::wstring path = c.path;
        EXPECT_EQ(getModuleDirectory(nullptr, &path), c.folder) << wideToUtf8(c.path);
    }
    const std::wstring exe = utf8ToWide(ksplatform::getExecutablePath());
    EXPECT_EQ(getModuleDirectory(nullptr), fs::path(exe).parent_path().wstring());
}

TEST(FileHelpers, DataFolderFollowsAllUsersProfile)
{
    const std::wstring exeFolder = fs::path(ksplatform::getExecutablePath()).parent_path().wstring();
    const std::string longest(259, 'p');
    const std::string tooLong(260, 'p');
    const struct {
        const char* value; // null: unset
        std::wstring expected;
    } cases[] = {
        {"/srv/data", L"/srv/data/Kestrova/Quorvane"},
        {nullptr, L"/var/lib/Kestrova/Quorvane"},
        {"", exeFolder},
        {longest.c_str(), utf8ToWide(longest) + L"/Kestrova/Quorvane"},
        {tooLong.c_str(), exeFolder},
    };
    for (const auto& c : cases) {
        EnvGuard env("ALLUSERSPROFILE", c.value);
        EXPECT_EQ(getDataFolder(nullptr, L"Kestrova", L"Quorvane"), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(FileHelpers, SharedDirIsCreatedUnderTheDataFolder)
{
    // The test owns the folder ALLUSERSPROFILE names: its own folder is there.
    const std::string shared = getSharedDir();
    EXPECT_EQ(shared, (fs::path(std::getenv("ALLUSERSPROFILE")) / "Kestrova" / "Quorvane" / "sessions").string());
    EXPECT_TRUE(fs::is_directory(shared));
    EXPECT_EQ(modeOf(shared) & 07777, 0700u);
}

TEST(FileHelpers, DigestHexIsUpperCaseMd5OfUtf8)
{
    testsupport::expectWideCases(
        {
            {L"", L"D41D8CD98F00B204E9800998ECF8427E"},
            {L"abc", L"900150983CD24FB0D6963F7D28E17F72"},
            {L"\u00e9", L"66DDCD97CFDEABB2F6FB8A999B4BC76F"},
        },
        digestHex);
    EXPECT_EQ(hexUpper(std::string("\x00\x0f\xf0\xff", 4)), "000FF0FF");
}

TEST(TimeHelpers, StringToTime)
{
    std::tm local{};
    local.tm_year = 2022 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 23;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    const int64_t expected = static_cast<int64_t>(std::mktime(&local));
    const struct {
        const wchar_t* text;
        int64_t result;
    } cases[] = {
        {L"05/23/2022 14:05:09", expected}, {L"5/23/2022 14:5:9", expected},       {L"", -1},
        {L"2022-05-23 14:05:09", -1},       {L"13/01/2022 00:00:00", -1},          {L"02/30/2022 00:00:00", -1},
        {L"05/23/2022 24:00:00", -1},       {L"05/23/2022 14:05:09 trailing", -1}, {L"05/23/2022", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stringToTime(c.text), c.result) << wideToUtf8(c.text);
    // Round trip through the form the settings file is written in.
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(stringToTime(formatLocalTime("%m/%d/%Y %H:%M:%S", now)), static_cast<int64_t>(now));
}

TEST(TimeHelpers, LogTimestampForm)
{
    const std::wstring stamp = getLogTimestamp();
    ASSERT_EQ(stamp.size(), 11u) << wideToUtf8(stamp);
    EXPECT_EQ(stamp[6], L'_');
    EXPECT_TRUE(isDigits(stamp.substr(0, 6)) && isDigits(stamp.substr(7)));
}

TEST(FileStreams, InputStatusAndContent)
{
    TempDir dir;
    // A non-ASCII name: paths reach the file system as UTF-8, whatever the locale.
    const fs::path file = dir.path() / "answer \xC3\xA9.xml";
    {
        std::ofstream(file, std::ios::binary) << "<r>\xC3\xA9</r>";
    }
    kestrova::ksfile_ifstream_t in(utf8ToWide(file.string()));
    EXPECT_EQ(in.status(), 0);
    ASSERT_TRUE(in.is_open());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "<r>\xC3\xA9</r>");

    const std::wstring missing = (dir.path() / "missing.xml").wstring();
    kestrova::ksfile_ifstream_t none(missing);
    EXPECT_EQ(none.status(), -1);
    EXPECT_FALSE(none.is_open());
    EXPECT_EQ(none.errorText(), L"file(" + missing + L") does not exist");
}

TEST(FileStreams, OutputTruncatesAndReportsFailure)
{
    TempDir dir;
    const fs::path file = dir.path() / "out.txt";
    {
        std::ofstream(file) << "old content that is longer";
    }
    {
        kestrova::ksfile_ofstream_t out;
        EXPECT_EQ(out.open(file.wstring()), 0);
        out << "new";
    }
    EXPECT_EQ(readFile(file), "new");

    kestrova::ksfile_ofstream_t bad;
    EXPECT_EQ(bad.open((dir.path() / "no" / "such" / "folder.txt").wstring()), -2);
    EXPECT_FALSE(bad.is_open());
    EXPECT_FALSE(bad.errorText().empty());
}

TEST(ProcessHelpers, ImageNamesMatchIgnoringCaseAndExe)
{
    const struct {
        const wchar_t* image;
        const wchar_t* windows;
        bool match;
    } cases[] = {
        {L"tabsvc", L"tabsvc.exe", true},
        {L"PBIDESKTOP.EXE", L"PBIDesktop.exe", true},
        {L"qliksense", L"QlikSense.exe", true},
        {L"tabsvc2", L"tabsvc.exe", false},
        {L"", L"tabsvc.exe", false},
        {L".exe", L".exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(imageNameMatches(c.image, c.windows), c.match) << wideToUtf8(c.image);
    EXPECT_FALSE(getProcessBaseName(static_cast<long>(::getpid())).empty());
    EXPECT_EQ(getProcessNameFromPid(999999999), L"");
}
