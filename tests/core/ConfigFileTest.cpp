#include "SettingsTestEnv.h"

#include "core/AppConstants.h"
#include "core/ConfigFile.h"
#include "core/TextHelpers.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

using namespace settingstest;

namespace
{

struct AllTypes {
    std::wstring text = L"unset";
    bool flag = false;
    int32_t i32 = -99;
    int64_t i64 = -99;
    uint64_t u64 = 99;
    uint64_t hex = 99;
};

SettingField<AllTypes> fieldOf(SettingType type)
{
    switch (type) {
    case ST_TEXT:
        return &AllTypes::text;
    case ST_BOOL:
        return &AllTypes::flag;
    case ST_INT32:
        return &AllTypes::i32;
    case ST_INT64:
        return &AllTypes::i64;
    case ST_UINT64:
        return &AllTypes::u64;
    default:
        return &AllTypes::hex;
    }
}

std::wstring valueOf(const AllTypes& r, SettingType type)
{
    switch (type) {
    case ST_TEXT:
        return r.text;
    case ST_BOOL:
        return r.flag ? L"true" : L"false";
    case ST_INT32:
        return std::to_wstring(r.i32);
    case ST_INT64:
        return std::to_wstring(r.i64);
    case ST_UINT64:
        return std::to_wstring(r.u64);
    default:
        return std::to_wstring(r.hex);
    }
}

struct RoundTrip {
    SettingType type;
    const char* inFile;  // the value as it stands in the file
    std::wstring loaded; // the field after the load
    const char* written; // the value as a save writes it
};

} // namespace

// Each value is read from a hand-written file, then saved back; the file line
// and the field must match the documented text forms.
TEST(ConfigFile, ValuesRoundTripByType)
{
    const RoundTrip cases[] = {
        {ST_TEXT, "first<LF>second", L"first\nsecond", "first<LF>second"},
        {ST_TEXT, "a<CR><LF>b", L"a\r\nb", "a<CR><LF>b"},
        {ST_TEXT, "", L"", ""},
        {ST_TEXT, "x=y;z", L"x=y;z", "x=y;z"},
        {ST_TEXT, "\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
        {ST_BOOL, "2", L"true", "1"},
        {ST_BOOL, "0", L"false", "0"},
        {ST_BOOL, "12abc", L"true", "1"},
        {ST_BOOL, "", L"false", "0"},
        {ST_INT32, "12abc", L"12", "12"},
        {ST_INT32, "", L"0", "0"},
        {ST_INT32, "abc", L"0", "0"},
        {ST_INT32, "-7", L"-7", "-7"},
        {ST_INT32, "99999999999", L"2147483647", "2147483647"},
        {ST_INT64, "-9223372036854775808", L"-9223372036854775808", "-9223372036854775808"},
        {ST_INT64, "", L"0", "0"},
        {ST_UINT64, "18446744073709551615", L"18446744073709551615", "18446744073709551615"},
        {ST_UINT64, "50000", L"50000", "50000"},
        {ST_HEX64, "0x11F", L"287", "11f"},
        {ST_HEX64, "11f", L"287", "11f"},
        {ST_HEX64, "1011f", L"65823", "1011f"},
        {ST_HEX64, "", L"0", "0"},
        {ST_HEX64, "ffffffffffffffff", L"18446744073709551615", "ffffffffffffffff"},
    };
    AppConstants& app = getAppConstants();
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " value [" + c.inFile + "]");
        const SettingDef<AllTypes> table[] = {{L"K", 0, c.type, fieldOf(c.type)},
                                              {nullptr, 0, ST_TEXT, &AllTypes::text}};
        writeFile(configPath(), std::string("K=") + c.inFile + "\n");
        AllTypes record;
        ASSERT_EQ(loadSettingsTable(app, L"", table, record), 0);
        EXPECT_EQ(valueOf(record, c.type), c.loaded);
        ASSERT_EQ(saveSettingsTable(app, L"", table, record), 0);
        EXPECT_EQ(readFile(configPath()), std::string("K=") + c.written + "\n");
    }
}

TEST(ConfigFile, LogLevelWrittenAsLowerCaseHex)
{
    EXPECT_EQ(uint64ToHexText(287), L"11f");
    EXPECT_EQ(uint64ToHexText(0), L"0");
    EXPECT_EQ(int64ToText(-5), L"-5");
}

TEST(ConfigFile, MissingFileIsCreatedEmptyReadableByAllWritableByItsOwner)
{
    AppConstants& app = getAppConstants();
    ::unlink(configPath().c_str());
    std::wstring value = L"kept";
    {
        ConfigFile file(app);
        EXPECT_EQ(file.GetValue(L"", L"LogLevel", value), -1);
        EXPECT_EQ(file.GetValue(L"qamode", L"EnableQAMode", value), -1);
    }
    EXPECT_EQ(value, L"kept");
    struct stat st = {};
    ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ConfigFile, SetValueCreatesSectionsAndKeepsTheRest)
{
    AppConstants& app = getAppConstants();
    writeFile(configPath(), "A=1\n[preview]\nEnablePreview=1\n[qamode]\nQAFeature=x\n");
    {
        ConfigFile file(app);
        EXPECT_EQ(file.SetValue(L"", L"A", L"2"), 0);
        EXPECT_EQ(file.SetValue(L"extra", L"K", L"v"), 0);
        EXPECT_EQ(file.commit(), 0);
    }
    EXPECT_EQ(readFile(configPath()), "A=2\n[preview]\nEnablePreview=1\n[qamode]\nQAFeature=x\n[extra]\nK=v\n");
    ConfigFile again(app);
    std::wstring value;
    EXPECT_EQ(again.GetValue(L"qamode", L"QAFeature", value), 0);
    EXPECT_EQ(value, L"x");
    // A section name is not a root key.
    EXPECT_EQ(again.GetValue(L"", L"preview", value), -1);
}

// A settings file as people edit it by hand. A line that cannot be taken (no
// "=", a repeated key or section, text that is not UTF-8) is skipped with a
// warning naming the file and the line, and every other line is still read:
// the first key or section of a name counts, the one a save changes. A ";" or
// "#" after a blank starts the line's comment, which a save keeps.
TEST(ConfigFile, LinesThatCannotBeTakenAreSkippedAndTheRestIsRead)
{
    struct Read {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value; // null: not found
    };
    const struct {
        std::string text;
        std::vector<Read> reads;
        std::vector<std::string> warnings; // after "<file> line "
        std::string saved;                 // the text after A is set to 5
    } cases[] = {
        {"A=1\nline without separator\n[qamode]\nEnableQAMode=1\n",
         {{L"", L"A", L"1"}, {L"qamode", L"EnableQAMode", L"1"}},
         {"2: the line has no \"=\" and is ignored"},
         "A=5\nline without separator\n[qamode]\nEnableQAMode=1\n"},
        {"A=1\nB=2\nA=3\n",
         {{L"", L"A", L"1"}, {L"", L"B", L"2"}},
         {"3: the key A repeats the one of line 1 and is ignored"},
         "A=5\nB=2\nA=3\n"},
        {"A=\xFF\xFE\n[qamode]\nEnableQAMode=1\n",
         {{L"", L"A", nullptr}, {L"qamode", L"EnableQAMode", L"1"}},
         {"1: the line is not UTF-8 text and is ignored"},
         "A=5\n[qamode]\nEnableQAMode=1\n"},
        {"A=1\n[qamode]\nEnableQAMode=1\n[preview]\nEnablePreview=1\n[qamode]\nEnableQAMode=0\nQAFeature=x\n",
         {{L"qamode", L"EnableQAMode", L"1"}, {L"qamode", L"QAFeature", nullptr}, {L"preview", L"EnablePreview", L"1"}},
         {"6: the section [qamode] repeats the one of line 2; its keys are ignored"},
         "A=5\n[qamode]\nEnableQAMode=1\n[preview]\nEnablePreview=1\n[qamode]\nEnableQAMode=0\nQAFeature=x\n"},
        {"=7\nA=1\n[]\nX=1\n[qamode\nEnableQAMode=1\n",
         {{L"", L"A", L"1"}, {L"", L"X", nullptr}, {L"qamode", L"EnableQAMode", L"1"}},
         {"1: the line has no key before \"=\" and is ignored", "3: the section has no name; its keys are ignored",
          "5: the section header has no \"]\""},
         "=7\nA=5\n[]\nX=1\n[qamode\nEnableQAMode=1\n"},
        {"A=1 ; rows per fetch\r\nB=x;y\r\nC=a\t#b\r\nD=#d\r\n",
         {{L"", L"A", L"1"}, {L"", L"B", L"x;y"}, {L"", L"C", L"a"}, {L"", L"D", L"#d"}},
         {},
         "A=5 ; rows per fetch\r\nB=x;y\r\nC=a\t#b\r\nD=#d\r\n"},
        {"A= ;none\n", {{L"", L"A", L""}}, {}, "A= 5 ;none\n"},
    };
    AppConstants& app = getAppConstants();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(configPath(), c.text);
        const size_t logStart = logText().size();
        {
            ConfigFile file(app);
            for (const Read& read : c.reads) {
                std::wstring value = L"unset";
                EXPECT_EQ(file.GetValue(read.section, read.key, value), read.value ? 0 : -1) << wideToUtf8(read.key);
                EXPECT_EQ(value, read.value ? read.value : L"unset") << wideToUtf8(read.key);
            }
            EXPECT_EQ(file.SetValue(L"", L"A", L"5"), 0);
            EXPECT_EQ(file.commit(), 0) << file.lastError();
        }
        EXPECT_EQ(readFile(configPath()), c.saved);
        const std::string log = logText().substr(logStart);
        // Said once, though the save read the file twice.
        for (const std::string& warning : c.warnings) {
            const size_t at = log.find(configPath() + " line " + warning);
            EXPECT_NE(at, std::string::npos) << warning << "\n" << log;
            EXPECT_EQ(log.find(configPath() + " line " + warning, at + 1), std::string::npos) << warning;
        }
        if (c.warnings.empty()) {
            EXPECT_EQ(log.find("readConfigFile"), std::string::npos) << log;
        }
    }
}

// A value that would not read back as written (a ";" or "#" after a blank
// would start a comment) is refused, and nothing of that save is written.
TEST(ConfigFile, ValueThatWouldNotReadBackIsRefusedWithItsReason)
{
    writeFile(configPath(), "A=1\n");
    ConfigFile file(getAppConstants());
    EXPECT_EQ(file.SetValue(L"", L"B", L"2"), 0);
    EXPECT_EQ(file.SetValue(L"", L"A", L"x ;y"), -1);
    EXPECT_EQ(file.commit(), -2);
    EXPECT_NE(file.lastError().find("the value of A cannot be stored in " + configPath()), std::string::npos)
        << file.lastError();
    EXPECT_EQ(readFile(configPath()), "A=1\n");
}

// A file that cannot be read as settings must never be replaced by a save
// built from an empty tree: its sections would be lost.
TEST(ConfigFile, UnreadableFileIsNeitherEmptyNorOverwritten)
{
    AppConstants& app = getAppConstants();
    // Something other than a file at the path.
    ::unlink(configPath().c_str());
    ASSERT_EQ(::mkdir(configPath().c_str(), 0700), 0);
    ConfigFile file(app);
    std::wstring value = L"kept";
    EXPECT_EQ(file.GetValue(L"", L"A", value), -1);
    EXPECT_EQ(value, L"kept");
    EXPECT_EQ(file.SetValue(L"", L"B", L"1"), -1);
    EXPECT_EQ(file.commit(), -2);
    EXPECT_NE(file.lastError().find(configPath() + " is not a file that can be read"), std::string::npos)
        << file.lastError();
    EXPECT_NE(logText().find("config.GetValue(exception): File["), std::string::npos);
    ::rmdir(configPath().c_str());
}

TEST(ConfigFile, FileWithoutReadPermissionIsNotTreatedAsEmpty)
{
    AppConstants& app = getAppConstants();
    writeFile(configPath(), "[qamode]\nEnableQAMode=1\n");
    ::chmod(configPath().c_str(), 0200);
    // Numbered outcomes of the child: 0 the save is refused.
    const int rc = runSubjectToFileModes([&] {
        if (std::ifstream(configPath()).is_open())
            return 1; // the file can be read: the case is not set up
        ConfigFile file(app);
        if (file.SetValue(L"", L"B", L"1") != -1)
            return 2;
        return file.commit() == -2 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    ::chmod(configPath().c_str(), 0600);
    EXPECT_EQ(readFile(configPath()), "[qamode]\nEnableQAMode=1\n");
}

TEST(ConfigFile, ByteOrderMarkOfAHandEditIsAccepted)
{
    writeFile(configPath(), "\xEF\xBB\xBFLogLevel=1f\n");
    ConfigFile file(getAppConstants());
    std::wstring value;
    EXPECT_EQ(file.GetValue(L"", L"LogLevel", value), 0);
    EXPECT_EQ(value, L"1f");
}

// Two processes save different keys many times; each save holds the lock from
// its read to its rename, so no save may drop a key the other one wrote, and
// a reader never sees a half-written file.
TEST(ConfigFile, ConcurrentSavesFromTwoProcessesLoseNothing)
{
    constexpr int kSaves = 200;
    writeFile(configPath(), "[qamode]\nEnableQAMode=1\n");
    kssync_shared_lock::setWaitTimeout(std::chrono::seconds(20));
    auto saver = [](const wchar_t* prefix) {
        AppConstants& app = getAppConstants();
        for (int i = 0; i < kSaves; ++i) {
            {
                ConfigFile file(app);
                if (file.SetValue(L"", prefix + std::to_wstring(i), std::to_wstring(i)) != 0 || file.commit() != 0) {
                    std::fprintf(stderr, "save %d failed: %s\n", i, file.lastError().c_str());
                    return 1;
                }
            }
            ConfigTree tree;
            if (readConfigFile(configPath(), tree) != 0 || tree.get_child_optional(L"qamode") == boost::none) {
                std::fprintf(stderr, "read after save %d failed: %s\n", i, readFile(configPath()).c_str());
                return 2;
            }
        }
        return 0;
    };
    pid_t children[2];
    const wchar_t* prefixes[2] = {L"first", L"second"};
    for (int c = 0; c < 2; ++c) {
        children[c] = testchild::forkBound();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0)
            ::_exit(saver(prefixes[c]));
    }
    // A guard against a hang, not a measure: 400 saves on a loaded machine
    // take minutes.
    for (pid_t child : children)
        EXPECT_EQ(waitChild(child, std::chrono::seconds(600)), 0);

    ConfigTree tree;
    ASSERT_EQ(readConfigFile(configPath(), tree), 0);
    for (const wchar_t* prefix : prefixes)
        for (int i = 0; i < kSaves; ++i)
            EXPECT_EQ(tree.get<std::wstring>(prefix + std::to_wstring(i), L"missing"), std::to_wstring(i));
    EXPECT_EQ(tree.get<std::wstring>(L"qamode.EnableQAMode", L""), L"1");
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dataDir()))
        EXPECT_EQ(entry.path().filename().string().find("Quorvane.config."), std::string::npos) << entry.path();
}
