// Shared text files: the in-place INI edits keep every byte they do not name,
// and a change is one locked read-modify-write that parallel writers cannot
// lose and that keeps the file's mode and a symbolic link in place.
#include "SettingsTestEnv.h"

#include "core/SharedTextFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace settingstest;

namespace
{

struct EditCase {
    const char* name;
    bool ignoreCase;
    std::string before;
    std::function<void(IniText&)> edit;
    std::string after;
};

TEST(IniText, EditsChangeOnlyTheLinesTheyName)
{
    const std::string twoSections = "[A]\nK=1\n\n; about B\n[B]\nx=1\n";
    const EditCase cases[] = {
        {"an existing key keeps its spelling and spacing", true, "[A]\nKey = old  \nX=1\n",
         [](IniText& t) { t.set("a", "KEY", "new"); }, "[A]\nKey = new  \nX=1\n"},
        {"a new key follows the section's last key", true, twoSections, [](IniText& t) { t.set("A", "J", "2"); },
         "[A]\nK=1\nJ=2\n\n; about B\n[B]\nx=1\n"},
        {"lines end as the file's lines do", true, "[A]\r\nK=1\r\n", [](IniText& t) { t.set("A", "J", "2"); },
         "[A]\r\nK=1\r\nJ=2\r\n"},
        {"a new section comes last, set off by a blank line", true, "[A]\nK=1",
         [](IniText& t) { t.set("B", "K", "v"); }, "[A]\nK=1\n\n[B]\nK=v\n"},
        {"removing a section keeps the comment of the next one", true, twoSections,
         [](IniText& t) { t.removeSection("a"); }, "; about B\n[B]\nx=1\n"},
        {"adding and removing the last section gives the text back", true, "; c\n[A]\nK=1\n",
         [](IniText& t) {
             t.set("New", "Driver", "d");
             t.removeSection("New");
         },
         "; c\n[A]\nK=1\n"},
        {"braces, separators and brackets in a value are only text", true, "[A]\nK=1\n",
         [](IniText& t) { t.set("A", "D", "{x};DSN=QVT;[B]=}"); }, "[A]\nK=1\nD={x};DSN=QVT;[B]=}\n"},
        {"a key without a value gets one", true, "[A]\nFlag\n", [](IniText& t) { t.set("A", "flag", "Yes"); },
         "[A]\nFlag=Yes\n"},
        {"the first of two sections of a name is the one changed", true, "[a]\nK=1\n[A]\nK=2\n",
         [](IniText& t) { t.set("A", "K", "3"); }, "[a]\nK=3\n[A]\nK=2\n"},
        {"every section of the name is removed", true, "[a]\nK=1\n[B]\nx=1\n[A]\nK=2\n",
         [](IniText& t) { t.removeSection("A"); }, "[B]\nx=1\n"},
        {"the same value changes nothing", true, "[A]\nK = 1 ; kept\n", [](IniText& t) { t.set("A", "K", "1 ; kept"); },
         "[A]\nK = 1 ; kept\n"},
        {"a byte-order mark stays and its section is found", false, "\xEF\xBB\xBF[A]\nK=1\n",
         [](IniText& t) { t.set("A", "K", "2"); }, "\xEF\xBB\xBF[A]\nK=2\n"},
        {"root keys go before the first section", false, "; settings\nA=1\n[preview]\nE=1\n",
         [](IniText& t) { t.set("", "B", "2"); }, "; settings\nA=1\nB=2\n[preview]\nE=1\n"},
        {"names compare exactly where the reader does", false, "[a]\nK=1\n", [](IniText& t) { t.set("A", "K", "2"); },
         "[a]\nK=1\n\n[A]\nK=2\n"},
    };
    for (const EditCase& c : cases) {
        IniText text(c.before, c.ignoreCase);
        c.edit(text);
        EXPECT_EQ(text.bytes(), c.after) << c.name;
    }
}

TEST(IniText, ReadsAsTheDriverManagerReads)
{
    const IniText text("; c\n  [ Spaced ]  \n  SERVER =  a b  \n[Tail] junk\nK2=v2\n;Trace=Yes\nkey\n[spaced]\nK=dup\n",
                       true);
    EXPECT_EQ(text.value("SPACED", "server").value_or("<none>"), "a b");
    EXPECT_EQ(text.value("Tail", "K2").value_or("<none>"), "v2");
    EXPECT_EQ(text.value("Tail", "key").value_or("<none>"), "");
    EXPECT_FALSE(text.value("Tail", ";Trace"));
    EXPECT_FALSE(text.value("Spaced", "K")); // the first section of the name is the one read
    EXPECT_EQ(text.sectionNames(), (std::vector<std::string>{"Spaced", "Tail"}));
}

class SharedTextFile : public testing::Test
{
  protected:
    std::string folder = dataDir() + "/shared-text";
    std::string path = folder + "/odbc.ini";

    void SetUp() override
    {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }

    static std::function<bool(std::string&, std::string&)> setKey(const std::string& section, const std::string& key,
                                                                  const std::string& value)
    {
        return [=](std::string& bytes, std::string&) {
            IniText text(bytes, true);
            text.set(section, key, value);
            bytes = text.bytes();
            return true;
        };
    }
};

TEST_F(SharedTextFile, ASymbolicLinkStaysAndItsTargetKeepsItsMode)
{
    const std::string target = folder + "/real.ini";
    writeFile(target, "; theirs\n[A]\nK=1\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::filesystem::create_symlink("real.ini", path);
    std::string why;
    ASSERT_TRUE(editSharedTextFile(path, setKey("A", "K", "2"), why)) << why;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(readFile(target), "; theirs\n[A]\nK=2\n");
    struct stat st = {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing is left behind in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST_F(SharedTextFile, ARefusedOrEmptyChangeLeavesTheFileAlone)
{
    writeFile(path, "[A]\nK=1\n");
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string why;
    EXPECT_FALSE(editSharedTextFile(
        path,
        [](std::string& bytes, std::string& reason) {
            bytes.clear();
            reason = "refused";
            return false;
        },
        why));
    EXPECT_EQ(why, "refused");
    EXPECT_TRUE(editSharedTextFile(path, setKey("A", "K", "1"), why)) << why;
    struct stat after = {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(path), "[A]\nK=1\n");

    EXPECT_FALSE(editSharedTextFile(folder + "/missing/odbc.ini", setKey("A", "K", "1"), why));
    EXPECT_NE(why.find(folder + "/missing/odbc.ini cannot be opened"), std::string::npos) << why;
}

// Writers in several processes at once, each adding its own keys one change
// at a time: none is lost, nor a byte of the section they all leave alone.
TEST_F(SharedTextFile, ParallelWritersLoseNothing)
{
    const std::string foreign = "; another driver's\n[Other Sales]\nDriver=Other\nx=1\n";
    writeFile(path, foreign);
    constexpr int kWriters = 4;
    constexpr int kKeys = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string why;
            for (int k = 0; k < kKeys; ++k) {
                if (!editSharedTextFile(
                        path, setKey("W" + std::to_string(w), "K" + std::to_string(k), std::to_string(w * 1000 + k)),
                        why))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_EQ(waitChild(pid, std::chrono::seconds(120)), 0);
    const std::string after = readFile(path);
    EXPECT_EQ(after.compare(0, foreign.size(), foreign), 0) << after;
    const IniText text(after, true);
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(text.value("W" + std::to_string(w), "K" + std::to_string(k)).value_or("<lost>"),
                      std::to_string(w * 1000 + k))
                << w << "/" << k;
    }
}

} // namespace
