// Shared text files: the in-place INI edits keep every byte they do not name,
// and a change is one locked read-modify-write that parallel writers cannot
// lose and that keeps the file's mode and a symbolic link in place.
#include "SettingsTestEnv.h"

#include "core/SharedTextFile.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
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
        {"only the chosen section of a name goes", true,
         "[S]\nDriver=Ours\n\n[B]\nx=1\n\n; theirs\n[s]\nDriver=Other\n",
         [](IniText& t) { t.removeSectionIf("S", [&t](size_t n) { return t.value("S", "Driver", n) == "Ours"; }); },
         "[B]\nx=1\n\n; theirs\n[s]\nDriver=Other\n"},
        {"later repeats of a section go, the first stays where it is", true, "[Q]\nA=1\n[B]\nx=1\n[Q]\nA=2\n",
         [](IniText& t) { t.removeSectionIf("Q", [](size_t n) { return n > 0; }); }, "[Q]\nA=1\n[B]\nx=1\n"},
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

// unixODBC reads no section of a file with anything but blank and comment
// lines before its first header, or whose first header is indented; after
// that, an indented header is a section like any other.
TEST(IniText, FilesUnixOdbcCannotReadAreNamed)
{
    const std::pair<std::string, std::string> cases[] = {
        {"; c\n\n# d\n[A]\nK=1\n  [B]\nK=2\n", ""},    {"", ""},
        {"\xEF\xBB\xBF[A]\nK=1\n", "byte-order mark"}, {"  [A]\nK=1\n", "its line 1 (\"[A]\")"},
        {"; c\nK=1\n[A]\n", "its line 2 (\"K=1\")"},
    };
    for (const auto& [bytes, problem] : cases) {
        const std::string said = unixOdbcReadProblem(bytes);
        if (problem.empty())
            EXPECT_EQ(said, "") << bytes;
        else
            EXPECT_NE(said.find(problem), std::string::npos) << bytes << ": " << said;
    }
    const IniText text("[A]\nK=1\n  [B]\nK=2\n", true);
    EXPECT_EQ(text.value("B", "K").value_or("<none>"), "2");
    EXPECT_FALSE(text.value("A", "[B]"));
}

// Two writers' changes of one INI text, each made on `base`, merged: every
// change of either side is in the result, a key changed two ways keeps the
// later writer's value and is named, and lines no side changed keep their
// bytes.
struct MergeCase {
    const char* name;
    std::string base, earlier, later, merged;
    std::vector<std::string> conflicts; // a piece of each conflict named, in order
};

TEST(IniMerge, EveryChangeOfEverySideIsKept)
{
    const std::string two = "[A]\nK=1\nJ=1\n\n[B]\nX=1\n";
    const MergeCase cases[] = {
        {"each adds a section",
         two,
         two + "\n[E]\nD=e\n",
         two + "\n[L]\nD=l\n",
         "[A]\nK=1\nJ=1\n\n[B]\nX=1\n\n[E]\nD=e\n\n[L]\nD=l\n",
         {}},
        {"one removes a section, the other adds a key to another",
         two,
         "[B]\nX=1\n",
         two + "Y=2\n",
         "[B]\nX=1\nY=2\n",
         {}},
        {"one removes a section, the other adds one",
         two,
         "[B]\nX=1\n",
         two + "\n[L]\nD=l\n",
         "[B]\nX=1\n\n[L]\nD=l\n",
         {}},
        {"both remove the same section", two, "[B]\nX=1\n", "[B]\nX=1\n", "[B]\nX=1\n", {}},
        {"each changes another key of one section",
         two,
         "[A]\nK=2\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=1\nJ=3\n\n[B]\nX=1\n",
         "[A]\nK=2\nJ=3\n\n[B]\nX=1\n",
         {}},
        {"one removes a key, the other changes its neighbour",
         two,
         "[A]\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=1\nJ=3\n\n[B]\nX=1\n",
         "[A]\nJ=3\n\n[B]\nX=1\n",
         {}},
        {"each adds a key to one section",
         two,
         "[A]\nK=1\nJ=1\nE=e\n\n[B]\nX=1\n",
         "[A]\nK=1\nJ=1\nL=l\n\n[B]\nX=1\n",
         "[A]\nK=1\nJ=1\nE=e\nL=l\n\n[B]\nX=1\n",
         {}},
        {"both set a key the same way",
         two,
         "[A]\nK=2\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK = 2\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK = 2\nJ=1\n\n[B]\nX=1\n",
         {}},
        {"a key set two ways keeps the later value",
         two,
         "[A]\nK=2\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=3\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=3\nJ=1\n\n[B]\nX=1\n",
         {"[A] K: one writer set \"2\" and a later one \"3\"; \"3\" was kept"}},
        {"a key removed and later set is set",
         two,
         "[A]\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=3\nJ=1\n\n[B]\nX=1\n",
         "[A]\nK=3\nJ=1\n\n[B]\nX=1\n",
         {"[A] K: one writer removed it and a later one set \"3\""}},
        {"a key set and later removed stays removed",
         two,
         "[A]\nK=2\nJ=1\n\n[B]\nX=1\n",
         "[A]\nJ=1\n\n[B]\nX=1\n",
         "[A]\nJ=1\n\n[B]\nX=1\n",
         {"[A] K: one writer set \"2\" and a later one removed it"}},
        {"a section removed and later changed keeps the later one's",
         two,
         "[B]\nX=1\n",
         "[A]\nK=1\nJ=5\n\n[B]\nX=1\n",
         "[A]\nK=1\nJ=5\n[B]\nX=1\n",
         {"[A]: one writer removed it and a later one changed it"}},
        {"a section changed and later removed stays removed",
         two,
         "[A]\nK=1\nJ=5\n\n[B]\nX=1\n",
         "[B]\nX=1\n",
         "[B]\nX=1\n",
         {"[A]: one writer changed it and a later one removed it"}},
        {"both add one new section: its keys are merged",
         two,
         two + "\n[N]\nP=1\n",
         two + "\n[N]\nQ=2\n",
         two + "\n[N]\nP=1\nQ=2\n",
         {}},
        {"names compare as unixODBC compares them",
         "[Sales]\nSERVER=a\nPORT=1\n",
         "[Sales]\nserver=b\nPORT=1\n",
         "[SALES]\nSERVER=a\nPORT=2\n",
         "[SALES]\nserver=b\nPORT=2\n",
         {}},
        {"a repeated section is matched by its place among those of its name",
         "[Q]\nA=1\n[B]\nx=1\n[Q]\nA=2\n",
         "[Q]\nA=1\n[B]\nx=1\n[Q]\nA=3\n",
         "[Q]\nA=9\n[B]\nx=1\n[Q]\nA=2\n",
         "[Q]\nA=9\n[B]\nx=1\n[Q]\nA=3\n",
         {}},
        {"keys before the first section",
         "Root=1\n[A]\nK=1\n",
         "Root=2\n[A]\nK=1\n",
         "Root=1\n[A]\nK=1\nJ=2\n",
         "Root=2\n[A]\nK=1\nJ=2\n",
         {}},
        // odbcinst writes the whole file anew: no comments, "key=value",
        // "\n", a blank line after every section.
        {"a writer that formats anew changes only what it meant to",
         "; mine\r\n[A]\r\n; about K\r\nK = 1\r\n\r\n[B]\r\nX=1\r\n",
         "; mine\r\n[A]\r\n; about K\r\nK = 1\r\n",
         "[A]\nK=1\n\n[B]\nX=1\n\n[N]\nDriver=d\n\n",
         "[A]\r\nK = 1\r\n\r\n[N]\r\nDriver=d\r\n\r\n",
         {}},
        {"a comment changed beside a value changed",
         "[A]\n; old\nK=1\n",
         "[A]\n; new\nK=1\n",
         "[A]\n; old\nK=2\n",
         "[A]\n; new\nK=2\n",
         {}},
        {"the comments describing a removed section go with it",
         "[A]\nK=1\n\n; about B\n[B]\nX=1\n\n; about C\n[C]\nY=1\n",
         "[A]\nK=1\n\n; about C\n[C]\nY=1\n",
         "[A]\nK=1\n\n; about B\n[B]\nX=1\n\n; about C\n[C]\nY=2\n",
         "[A]\nK=1\n\n; about C\n[C]\nY=2\n",
         {}},
        {"lines added with other line ends take the file's",
         "[A]\r\nK=1\r\n",
         "[A]\r\nK=2\r\n",
         "[A]\nK=1\nJ=3\n",
         "[A]\r\nK=2\r\nJ=3\r\n",
         {}},
        {"a last line without a line end that a side ended",
         "[A]\nK=1",
         "[A]\nK=2",
         "[A]\nK=1\n\n[B]\nX=1\n",
         "[A]\nK=2\n\n[B]\nX=1\n",
         {}},
        {"a last line no side ended", "[A]\nK=1", "[A]\nK=2", "[A]\nK=1\nJ=3", "[A]\nK=2\nJ=3", {}},
        {"an empty base", "", "[E]\nD=1\n", "[L]\nD=2\n", "[E]\nD=1\n[L]\nD=2\n", {}},
        {"everything removed by one side", two, "", two, "", {}},
        // Each line keeps its own line end: a CRLF first line does not make
        // the bare LF lines of the file CRLF.
        {"mixed line ends kept line by line",
         "[A]\r\nK=1\n\n[B]\nX=1\r\n",
         "[A]\r\nK=2\n\n[B]\nX=1\r\n",
         "[A]\r\nK=1\n\n[B]\nX=1\r\nY=2\r\n",
         "[A]\r\nK=2\n\n[B]\nX=1\r\nY=2\r\n",
         {}},
        // A second section of the name, another driver's, left alone when
        // the later writer removed the first (ours): our change of the first
        // goes with it, never into the other driver's section.
        {"the later writer removed the first of two sections of a name",
         "[S]\nDriver=Quorvane Driver\nSERVER=a\n\n[S]\nDriver=Other\nSERVER=other-host\n",
         "[S]\nDriver=Quorvane Driver\nSERVER=a\nDESCRIPTION=mine\n\n[S]\nDriver=Other\nSERVER=other-host\n",
         "[S]\nDriver=Other\nSERVER=other-host\n",
         "[S]\nDriver=Other\nSERVER=other-host\n",
         {"[S]: one writer changed it and a later one removed it"}},
        {"another driver's section put in the place of a changed one",
         "[S]\nDriver=Quorvane Driver\nSERVER=a\n",
         "[S]\nDriver=Quorvane Driver\nSERVER=a\nDESCRIPTION=mine\n",
         "[S]\nDriver=Other\nSERVER=other-host\n",
         "[S]\nDriver=Other\nSERVER=other-host\n",
         {"[S]: one writer changed it and a later one put another driver's section in its place"}},
        // Both removed the first of two sections, one also the second.
        {"a removal both wanted",
         "[S]\nDriver=Quorvane Driver\nSERVER=1\n\n[S]\nDriver=Quorvane Driver\nSERVER=2\n\n[T]\nK=1\n",
         "[T]\nK=1\n",
         "[S]\nDriver=Quorvane Driver\nSERVER=2\n\n[T]\nK=1\n",
         "[T]\nK=1\n",
         {}},
    };
    for (const MergeCase& c : cases) {
        const IniMergeResult result = mergeIniChanges(c.base, c.earlier, c.later, true);
        EXPECT_EQ(result.bytes, c.merged) << c.name;
        EXPECT_EQ(iniMergeLoss(c.base, c.earlier, c.later, result.bytes, true), "") << c.name;
        ASSERT_EQ(result.conflicts.size(), c.conflicts.size()) << c.name;
        for (size_t i = 0; i < c.conflicts.size(); ++i)
            EXPECT_NE(result.conflicts[i].find(c.conflicts[i]), std::string::npos)
                << c.name << ": " << result.conflicts[i];
    }
    // Where names compare exactly (the settings file), sections of names in
    // another case are others.
    EXPECT_EQ(mergeIniChanges("[a]\nK=1\n", "[a]\nK=2\n", "[a]\nK=1\n[A]\nK=3\n", false).bytes, "[a]\nK=2\n[A]\nK=3\n");
}

// The check of a merge against its versions names what a merge lost or made
// up, and passes every merge of the table above.
TEST(IniMerge, WhatAMergeLostIsNamed)
{
    const std::string base = "; data sources\n[A]\nK=1\n\n[B]\nX=1\n";
    const std::string early = "; data sources\n[A]\nK=2\n\n[B]\nX=1\n";
    const std::string late = "; data sources\n[A]\nK=1\n\n[B]\nX=1\nY=1\n";
    struct LossCase {
        const char* name;
        std::string result;
        const char* named; // empty: nothing lost
    };
    const LossCase cases[] = {
        {"both changes", "; data sources\n[A]\nK=2\n\n[B]\nX=1\nY=1\n", ""},
        {"the merge of an emptied file", "", "[A] would be missing"},
        {"one change lost", "; data sources\n[A]\nK=1\n\n[B]\nX=1\nY=1\n", "[A] K would be \"1\""},
        {"a section no writer removed lost", "; data sources\n[A]\nK=2\n", "[B] would be missing"},
        {"a key made up", "; data sources\n[A]\nK=2\nZ=9\n\n[B]\nX=1\nY=1\n", "[A] Z is in the merge"},
    };
    for (const LossCase& c : cases) {
        const std::string said = iniMergeLoss(base, early, late, c.result, true);
        if (*c.named == '\0')
            EXPECT_EQ(said, "") << c.name;
        else
            EXPECT_NE(said.find(c.named), std::string::npos) << c.name << ": " << said;
    }
    // A value of ours merged into another driver's section of the name.
    const std::string two = "[S]\nDriver=Quorvane Driver\n\n[S]\nDriver=Other\nSERVER=o\n";
    EXPECT_NE(iniMergeLoss(two, "[S]\nDriver=Quorvane Driver\nD=mine\n\n[S]\nDriver=Other\nSERVER=o\n",
                           "[S]\nDriver=Other\nSERVER=o\n", "[S]\nDriver=Other\nSERVER=o\nD=mine\n", true),
              "");
}

// Which changes of ours a merged file lacks: each named by section and key.
TEST(IniMerge, AChangeOfOursMissingFromTheResultIsNamed)
{
    const std::string base = "[A]\nK=1\n\n[B]\nX=1\n\n[C]\nY=1\n";
    const std::string ours = "[A]\nK=2\n\n[C]\nY=1\nZ=1\n";
    EXPECT_EQ(iniChangesMissing(base, ours, ours, true), std::vector<std::string>{});
    EXPECT_EQ(iniChangesMissing(base, ours, "[A]\nk = 2\n\n[c]\nZ=1\nY=1\n[N]\nP=1\n", true),
              std::vector<std::string>{});
    EXPECT_EQ(iniChangesMissing(base, ours, base, true), (std::vector<std::string>{"[A] K", "[C] Z", "[B] (removed)"}));
    EXPECT_EQ(iniChangesMissing(base, ours, "[A]\nK=3\n\n[C]\nY=1\nZ=1\n", true), std::vector<std::string>{"[A] K"});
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
        const pid_t pid = testchild::forkBound();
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
    // Each change holds the file until it stood for its settle time: the
    // 160 changes take a minute or more, one after another.
    for (pid_t pid : children)
        EXPECT_EQ(waitChild(pid, std::chrono::seconds(300)), 0);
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

// A program that writes the file in place without a lock (unixODBC's
// installer does, in blocks of 4096 bytes) beside our edits: no edit is ever
// made on a half-written file, so the other program's sections never vanish.
TEST_F(SharedTextFile, AnUnlockedWriterBesideNeverLeavesAHalfFile)
{
    std::string theirs;
    for (int i = 0; i < 1000; ++i)
        theirs += "[Old" + std::to_string(i) + "]\nDriver=Other\nDatabase=db" + std::to_string(i * 7) + "\n\n";
    // Each block of the writer ends within a line, as most do.
    for (size_t end = 4095; end < theirs.size(); end += 4096) {
        if (theirs[end] == '\n')
            theirs.insert(end, " ");
    }
    writeFile(path, theirs);
    const pid_t writer = testchild::forkBound();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Runs of rewrites every 60 ms (as a script running odbcinst one
        // time after another), each run followed by a quiet second.
        for (;;) {
            for (int run = 0; run < 16; ++run) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                for (size_t at = 0; fd >= 0 && at < theirs.size(); at += 4096) {
                    if (::write(fd, theirs.data() + at, std::min<size_t>(4096, theirs.size() - at)) < 0)
                        break;
                    ::usleep(300);
                }
                if (fd >= 0)
                    ::close(fd);
                ::usleep(60000);
            }
            ::usleep(1000000);
        }
        ::_exit(0);
    }
    // A dozen edits are tried. The writer puts its old content back every
    // 60 ms while it runs, over an edit each time it is merged back in: an
    // edit stands only once the writer is quiet, and one that cannot until
    // its deadline is refused (its change is not in the file), which is
    // right; an edit that is made must never have read a half file.
    constexpr int kEdits = 12;
    int written = 0, refused = 0, halfSeen = 0;
    // A refused edit waits out its deadline (20 s): a dozen on a
    // loaded machine take minutes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    for (int k = 0; written + refused < kEdits && std::chrono::steady_clock::now() < end; ++k) {
        std::string edited;
        std::string why;
        const bool done = editSharedTextFile(
            path,
            [&](std::string& bytes, std::string&) {
                edited = bytes;
                IniText text(bytes, true);
                text.set("Ours", "K" + std::to_string(k), "v");
                bytes = text.bytes();
                return true;
            },
            why);
        if (!done) {
            // Refused for the other program's writing: while it was at it
            // throughout, or when it wrote its old content over our change
            // again each time the change was merged back in (its old content
            // lacks the section earlier edits added: it removes it).
            EXPECT_TRUE(why.find("keeps being changed by another program") != std::string::npos ||
                        why.find("keeps being written by another program") != std::string::npos ||
                        why.find("removed [Ours]") != std::string::npos)
                << why;
            ++refused;
            continue;
        }
        ++written;
        if (edited.compare(0, theirs.size(), theirs) != 0) {
            ++halfSeen;
            ADD_FAILURE() << "an edit of " << edited.size() << " bytes of the writer's " << theirs.size();
        }
    }
    ::kill(writer, SIGKILL);
    waitChild(writer, std::chrono::seconds(10));
    EXPECT_EQ(halfSeen, 0) << "of " << written << " edits";
    EXPECT_EQ(written + refused, kEdits) << written << " made, " << refused << " refused";
    EXPECT_GE(written, 1) << refused << " refused";
}

// Programs that open the file for writing only for a moment (unixODBC opens
// the user's odbc.ini to append nothing, to make sure it exists, whenever it
// reads it) beside our checks that the file is whole: the process making the
// checks, which may be an application that loaded the driver, is never ended
// by a signal for it, and the edits beside them are made.
TEST_F(SharedTextFile, AMomentaryWriterBesideOurChecksEndsNoProcess)
{
    writeFile(path, "[A]\nK=1\n");
    const pid_t opener = testchild::forkBound();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        for (;;) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd >= 0)
                ::close(fd);
        }
    }
    const pid_t checker = testchild::forkBound();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < end)
            (void)sharedTextFileWhole(path);
        ::_exit(0);
    }
    const pid_t editor = testchild::forkBound();
    ASSERT_GE(editor, 0);
    if (editor == 0) {
        std::string why;
        for (int k = 0; k < 5; ++k)
            (void)editSharedTextFile(path, setKey("Ours", "K" + std::to_string(k), "v"), why);
        ::_exit(0);
    }
    int status = 0;
    for (const pid_t pid : {checker, editor}) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? std::string("ended by signal ") + ::strsignal(WTERMSIG(status)) : "");
    }
    ::kill(opener, SIGKILL);
    waitChild(opener, std::chrono::seconds(10));
}

// Programs that keep opening the file for appending and write nothing (as
// unixODBC does to a user's odbc.ini each time it reads it) beside edits of
// ours and a program that rewrites the file in place without a lock (as
// odbcinst does): each edit is made, none waits on the appending programs
// until it gives up, and every change of every side is in the file.
TEST_F(SharedTextFile, EditsBesideProgramsThatOpenTheFileToAppendAreMadeAndKeepARewritersChanges)
{
    writeFile(path, "; theirs\n[A]\nK=1\n");
    std::vector<pid_t> openers;
    for (int i = 0; i < 4; ++i) {
        const pid_t opener = testchild::forkBound();
        ASSERT_GE(opener, 0);
        if (opener == 0) {
            for (;;) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        openers.push_back(opener);
    }
    // The rewriter reads the file and writes it back at once with a section
    // of its own added, three times, a while apart.
    const pid_t rewriter = testchild::forkBound();
    ASSERT_GE(rewriter, 0);
    if (rewriter == 0) {
        for (int r = 0; r < 3; ++r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const std::string text = readFile(path) + "\n[Theirs" + std::to_string(r) + "]\nDriver=Other\n";
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                ::_exit(1);
            ::close(fd);
        }
        ::_exit(0);
    }
    constexpr int kEdits = 6;
    std::vector<std::string> failures;
    for (int k = 0; k < kEdits; ++k) {
        std::string why;
        if (!editSharedTextFile(path, setKey("Ours", "K" + std::to_string(k), "v"), why))
            failures.push_back(why);
    }
    EXPECT_EQ(waitChild(rewriter, std::chrono::seconds(30)), 0);
    for (const pid_t opener : openers) {
        ::kill(opener, SIGKILL);
        waitChild(opener, std::chrono::seconds(10));
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    const std::string after = readFile(path);
    const IniText text(after, true);
    EXPECT_EQ(after.rfind("; theirs\n[A]\nK=1\n", 0), 0u) << after;
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(text.value("Theirs" + std::to_string(r), "Driver").value_or("<lost>"), "Other") << r << "\n" << after;
    for (int k = 0; k < kEdits; ++k)
        EXPECT_EQ(text.value("Ours", "K" + std::to_string(k)).value_or("<lost>"), "v") << k << "\n" << after;
}

// Another program rewrites the file in place (as unixODBC's odbcinst does,
// without a lock) while our new file is being synced: the check right before
// the rename sees it, and the change is made again on the other program's
// content, so that both changes are kept.
TEST_F(SharedTextFile, AWriterDuringTheSyncIsNeverRenamedAway)
{
    writeFile(path, "[A]\nK=1\n");
    const pid_t child = testchild::forkBound();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("QUORVANE_TEST_SYNC_DELAY_MS", "800", 1);
        std::string why;
        ::_exit(editSharedTextFile(path, setKey("Ours", "K", "2"), why) ? 0 : 1);
    }
    // Within the child's first sync (its file is written at once).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string theirs = "[A]\nK=1\n\n[Theirs]\nDriver=Other\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    ::close(fd);
    EXPECT_EQ(waitChild(child, std::chrono::seconds(30)), 0);
    EXPECT_EQ(readFile(path), theirs + "\n[Ours]\nK=2\n");
}

// Another program that takes no lock writes at the moment of our rename, as
// odbcinst does when it opened the file just before it or read it just
// before it: into the file we replaced (it holds that file open), and/or
// into the path (made from our file, or from the file as it was before our
// change), at once or a while after the rename (as odbcinst does on a
// loaded machine). Every change of every side ends in the file, and our call
// succeeds, for each of our changes crossed with each way of writing.
TEST_F(SharedTextFile, WritesAroundTheRenameAreMergedWithOurs)
{
    const std::string base = "; the machine's data sources\n[A]\nK=1\nJ=1\n\n[B]\nX=1\n";
    struct Ours {
        const char* name;
        std::function<void(IniText&)> change;
        std::function<void(const IniText&)> check;
    };
    const Ours ours[] = {
        {"a section removed", [](IniText& t) { t.removeSection("B"); },
         [](const IniText& t) { EXPECT_FALSE(t.hasSection("B")); }},
        {"a key set", [](IniText& t) { t.set("A", "K", "ours"); },
         [](const IniText& t) { EXPECT_EQ(t.value("A", "K").value_or("<none>"), "ours"); }},
        {"a section added", [](IniText& t) { t.set("Ours", "Driver", "d"); },
         [](const IniText& t) { EXPECT_EQ(t.value("Ours", "Driver").value_or("<none>"), "d"); }},
        {"a key removed", [](IniText& t) { t.removeKey("A", "J"); },
         [](const IniText& t) { EXPECT_FALSE(t.value("A", "J")); }},
    };
    // What the other program writes: into the replaced file (its change made
    // on the base), then into the path (made from what the path holds, or
    // from the base as read before our rename).
    enum class Path { None, FromOurFile, FromTheOldFile };
    struct Theirs {
        const char* name;
        bool intoReplaced;
        Path intoPath;
        int afterMs; // how long after our rename it writes (0: at once, and we wait for it)
    };
    const Theirs theirs[] = {
        {"into the replaced file", true, Path::None, 0},
        {"into the replaced file, then into ours", true, Path::FromOurFile, 0},
        {"into ours, from the old file", false, Path::FromTheOldFile, 0},
        // (At once, this writer would be let into the old file before our
        // change, and its second write, from the old text, would undo its
        // first as it would without us.)
        {"into the replaced file, and into ours from the old file, 100 ms after our rename", true, Path::FromTheOldFile,
         100},
        {"into ours, from our file", false, Path::FromOurFile, 0},
        {"into ours, from the old file, 100 ms after our rename", false, Path::FromTheOldFile, 100},
        {"into ours, from our file, 100 ms after our rename", false, Path::FromOurFile, 100},
    };
    // odbcinst's way of writing: the whole file anew, no comments.
    const auto odbcinstWrites = [](const std::string& from, const std::function<void(IniText&)>& change) {
        IniText text(from, true);
        change(text);
        std::string out;
        for (const std::string& section : IniText(text.bytes(), true).sectionNames()) {
            out += "[" + section + "]\n";
            for (const char* key : {"K", "J", "X", "Driver", "Theirs"}) {
                if (const auto value = text.value(section, key))
                    out += std::string(key) + "=" + *value + "\n";
            }
            out += "\n";
        }
        return out;
    };
    for (const Ours& o : ours) {
        for (const Theirs& t : theirs) {
            const std::string label = std::string(o.name) + ", " + t.name;
            writeFile(path, base);
            // Once our rename made the path name another file:
            const pid_t child = forkWriterOfReplaced(path, [&](int old) {
                // A late writer comes after the old file can no longer be
                // put back (however long a busy machine holds our rename up).
                if (t.afterMs > 0)
                    waitUntilUnnamed(old);
                std::this_thread::sleep_for(std::chrono::milliseconds(t.afterMs));
                const auto writeInto = [](const std::string& where, const std::string& text) {
                    const int fd = ::open(where.c_str(), O_WRONLY | O_TRUNC);
                    const bool done =
                        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                    if (fd >= 0)
                        ::close(fd);
                    return done;
                };
                if (t.intoReplaced &&
                    !writeInto("/proc/self/fd/" + std::to_string(old),
                               odbcinstWrites(base, [](IniText& x) { x.set("Replaced", "Driver", "r"); })))
                    return 4;
                if (t.intoPath != Path::None) {
                    const std::string from = t.intoPath == Path::FromOurFile ? readFile(path) : base;
                    if (!writeInto(path, odbcinstWrites(from, [](IniText& x) { x.set("A", "Theirs", "p"); })))
                        return 5;
                }
                return 0;
            });
            ASSERT_GT(child, 0) << label;
            std::string why;
            // The other program here is a test process a busy machine may
            // hold back: it is given time to write before our look (but for
            // the late writers, which the settle time is to see).
            if (t.afterMs == 0)
                ::setenv("QUORVANE_TEST_LATE_WRITER_MS", "500", 1);
            const bool done = editSharedTextFile(
                path,
                [&o](std::string& bytes, std::string&) {
                    IniText text(bytes, true);
                    o.change(text);
                    bytes = text.bytes();
                    return true;
                },
                why);
            ::unsetenv("QUORVANE_TEST_LATE_WRITER_MS");
            ASSERT_EQ(waitChild(child, std::chrono::seconds(30)), 0) << label;
            EXPECT_TRUE(done) << label << ": " << why;
            const IniText after(readFile(path), true);
            SCOPED_TRACE(label + ":\n" + after.bytes());
            o.check(after);
            if (t.intoReplaced) {
                EXPECT_EQ(after.value("Replaced", "Driver").value_or("<lost>"), "r");
            }
            if (t.intoPath != Path::None) {
                EXPECT_EQ(after.value("A", "Theirs").value_or("<lost>"), "p");
            }
            // What neither side changed is there.
            if (std::string(o.name) != "a key set") {
                EXPECT_EQ(after.value("A", "K").value_or("<lost>"), "1");
            }
            EXPECT_EQ(after.hasSection("B"), std::string(o.name) != "a section removed");
        }
    }
}

// The other program sets the key our change set, after us, or removes its
// section: its change stays, its other change too, and our call fails
// saying what it did.
TEST_F(SharedTextFile, AKeySetTwoWaysKeepsTheLaterValueAndFailsNamingIt)
{
    struct Case {
        const char* theirs; // written into the file our change replaced
        const char* said;
        const char* valueOfK;
    };
    const Case cases[] = {
        {"[A]\nK=theirs\n\n[T]\nDriver=t\n\n",
         "changed [A] K at the same moment as this change, after it; its values "
         "were kept",
         "theirs"},
        {"[T]\nDriver=t\n\n",
         "removed [A] (or put another driver's section of the name in its place) at the same "
         "moment as this change, after it; that stands",
         "<none>"},
    };
    for (const Case& c : cases) {
        writeFile(path, "[A]\nK=1\n");
        // The child holds the file before our change replaces it.
        const pid_t child = forkWriterOfReplaced(path, [&c](int old) {
            // Late: a write at once would be let in before our change.
            waitUntilUnnamed(old);
            const std::string theirs = c.theirs;
            const int fd = ::open(("/proc/self/fd/" + std::to_string(old)).c_str(), O_WRONLY | O_TRUNC);
            return fd >= 0 && ::write(fd, theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size()) ? 0 : 4;
        });
        ASSERT_GT(child, 0);
        std::string why;
        ::setenv("QUORVANE_TEST_LATE_WRITER_MS", "500", 1);
        EXPECT_FALSE(editSharedTextFile(path, setKey("A", "K", "ours"), why));
        ::unsetenv("QUORVANE_TEST_LATE_WRITER_MS");
        ASSERT_EQ(waitChild(child, std::chrono::seconds(30)), 0);
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        const IniText after(readFile(path), true);
        EXPECT_EQ(after.value("A", "K").value_or("<none>"), c.valueOfK);
        EXPECT_EQ(after.value("T", "Driver").value_or("<none>"), "t");
    }
}

// Another program that found the file by its name just before our rename
// (odbcinst opening it to rewrite it) writes into the file we replaced: it
// waits in its open, the old file is put back at the path, and its write is
// made there, before our change, which is made again on what it wrote. No
// moment shows a file without its change once it is done, and both changes
// stand, with success.
TEST_F(SharedTextFile, AWriterOfTheReplacedFileIsLetInBeforeOurChange)
{
    const std::string base = "[A]\nK=1\n\n[B]\nX=1\n";
    struct Case {
        const char* name;
        std::string theirs; // written into the replaced file, made on the base
        std::function<void(const IniText&)> check;
        // The writer also holds the file open to append (as unixODBC opens a
        // user's odbc.ini whenever it reads it) for a while after its write,
        // so that the gate cannot be had again when it is done.
        bool appendsBeside = false;
    };
    const Case cases[] = {
        {"a section added", base + "\n[Theirs]\nDriver=t\n",
         [](const IniText& t) { EXPECT_EQ(t.value("Theirs", "Driver").value_or("<lost>"), "t"); }},
        {"the key we set, set", "[A]\nK=theirs\n\n[B]\nX=1\n",
         [](const IniText& t) { EXPECT_EQ(t.value("A", "K").value_or("<lost>"), "ours"); }},
        {"a section we leave alone, removed", "[A]\nK=1\n", [](const IniText& t) { EXPECT_FALSE(t.hasSection("B")); }},
        // Half of a rewrite (it stopped after emptying the file, or in the
        // middle of a line): never taken for the file's text; ours stands,
        // and the call fails saying so.
        {"emptied", "", nullptr},
        {"cut", "[A]\nK=1\n\n[B]\nX", nullptr},
        {"emptied, beside a program that opens it to append", "", nullptr, true},
        {"cut, beside a program that opens it to append", "[A]\nK=1\n\n[B]\nX", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, base);
        int seen[2];
        ASSERT_EQ(::pipe(seen), 0);
        const pid_t child = forkWriterOfReplaced(path, [&](int old) {
            ::close(seen[0]);
            const std::string replaced = "/proc/self/fd/" + std::to_string(old);
            const int fd = ::open(replaced.c_str(), O_WRONLY | O_TRUNC);
            const int appending = c.appendsBeside ? ::open(replaced.c_str(), O_WRONLY | O_APPEND) : -1;
            if (fd < 0 || (c.appendsBeside && appending < 0) ||
                ::write(fd, c.theirs.data(), c.theirs.size()) != static_cast<ssize_t>(c.theirs.size()))
                return 4;
            ::close(fd);
            // Right after its write, what the path holds (as the next
            // program run after it reads it): its change.
            const std::string atPath = readFile(path);
            if (appending >= 0) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ::close(appending);
            }
            return ::write(seen[1], atPath.data(), atPath.size()) == static_cast<ssize_t>(atPath.size()) ? 0 : 5;
        });
        ::close(seen[1]);
        ASSERT_GT(child, 0);
        // The writer here is a test process a busy machine may hold back: it
        // is given seconds to come.
        ::setenv("QUORVANE_TEST_PUT_BACK_MS", "2000", 1);
        std::vector<std::string> given;
        std::string why;
        const bool done = editSharedTextFile(
            path,
            [&given](std::string& bytes, std::string&) {
                given.push_back(bytes);
                IniText text(bytes, true);
                text.set("A", "K", "ours");
                bytes = text.bytes();
                return true;
            },
            why);
        ::unsetenv("QUORVANE_TEST_PUT_BACK_MS");
        ASSERT_EQ(waitChild(child, std::chrono::seconds(30)), 0);
        std::string atPath;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(seen[0], buffer, sizeof buffer)) > 0)
            atPath.append(buffer, static_cast<size_t>(n));
        ::close(seen[0]);
        const std::string final = readFile(path);
        if (!c.check) {
            EXPECT_FALSE(done);
            EXPECT_NE(why.find("half of a rewrite"), std::string::npos) << why;
            EXPECT_EQ(final, "[A]\nK=ours\n\n[B]\nX=1\n");
            // Its half, or already ours back in its place.
            EXPECT_TRUE(atPath == c.theirs || atPath == final) << atPath;
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename().string().find(".quorvane-"), std::string::npos) << entry.path();
            continue;
        }
        EXPECT_TRUE(done) << why;
        // Its write, or already ours made on it.
        EXPECT_TRUE(atPath == c.theirs || atPath == final) << "the path right after the other program's write:\n"
                                                           << atPath;
        ASSERT_GE(given.size(), 2u);
        EXPECT_EQ(given.back(), c.theirs) << "our change made again on what it wrote";
        const IniText after(final, true);
        SCOPED_TRACE(after.bytes());
        c.check(after);
        if (std::string(c.name) != "the key we set, set") {
            EXPECT_EQ(after.value("A", "K").value_or("<lost>"), "ours");
        }
        // Nothing of ours left beside the file.
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".quorvane-"), std::string::npos) << entry.path();
    }
}

// odbcinst installing two drivers from one template writes the file twice,
// each time opening it anew by its name, the second right after the first.
// The first comes in at our rename and is let in with the old file put back;
// the second opens the file (emptying it) while what the first left is read,
// and writes a moment later. Neither write is lost, nor taken for half of a
// rewrite, and our change stands on both.
TEST_F(SharedTextFile, AWriterThatRewritesTwiceInARowLosesNeitherWrite)
{
    const std::string base = "[A]\nK=1\n";
    const std::string first = base + "\n[T1]\nDriver=t1\n";
    const std::string second = first + "\n[T2]\nDriver=t2\n";
    writeFile(path, base);
    const pid_t child = forkWriterOfReplaced(path, [&](int old) {
        const std::string replaced = "/proc/self/fd/" + std::to_string(old);
        int fd = ::open(replaced.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || ::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size()))
            return 4;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (fd < 0 || ::write(fd, second.data(), second.size()) != static_cast<ssize_t>(second.size()))
            return 5;
        ::close(fd);
        return 0;
    });
    ASSERT_GT(child, 0);
    // The writer is given seconds to come, and the read of what its first
    // write left is held back until its second open has come.
    ::setenv("QUORVANE_TEST_PUT_BACK_MS", "2000", 1);
    ::setenv("QUORVANE_TEST_LET_IN_READ_MS", "500", 1);
    std::string why;
    const bool done = editSharedTextFile(path, setKey("A", "K", "ours"), why);
    ::unsetenv("QUORVANE_TEST_PUT_BACK_MS");
    ::unsetenv("QUORVANE_TEST_LET_IN_READ_MS");
    ASSERT_EQ(waitChild(child, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(done) << why;
    const IniText after(readFile(path), true);
    SCOPED_TRACE(after.bytes());
    EXPECT_EQ(after.value("T1", "Driver").value_or("<lost>"), "t1");
    EXPECT_EQ(after.value("T2", "Driver").value_or("<lost>"), "t2");
    EXPECT_EQ(after.value("A", "K").value_or("<lost>"), "ours");
}

// A decision that leaves the file alone (here: a refusal because a section
// is missing) is taken only on the file as it stands whole, never on half of
// another program's rewrite in place.
TEST_F(SharedTextFile, ARefusalIsDecidedOnlyOnAWholeFile)
{
    writeFile(path, "[B]\nX=1\n[A]\nK=1\n");
    const pid_t writer = testchild::forkBound();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0 || ::write(fd, "[B]\nX=1\n", 8) != 8)
            ::_exit(1);
        ::usleep(2500000); // holds the file open for writing, half written, as long as a starved writer may
        if (::write(fd, "[A]\nK=1\n", 8) != 8)
            ::_exit(1);
        ::close(fd);
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string why;
    const bool done = editSharedTextFile(
        path,
        [](std::string& bytes, std::string& reason) {
            IniText text(bytes, true);
            if (!text.hasSection("A")) {
                reason = "no [A]";
                return false;
            }
            text.set("A", "K", "2");
            bytes = text.bytes();
            return true;
        },
        why);
    EXPECT_EQ(waitChild(writer, std::chrono::seconds(10)), 0);
    EXPECT_TRUE(done) << why;
    EXPECT_EQ(readFile(path), "[B]\nX=1\n[A]\nK=2\n");
}

// A process that keeps the file open for writing and never lets go gets the
// change refused in bounded time, the file untouched.
TEST_F(SharedTextFile, AWriterThatNeverLetsGoIsReportedInBoundedTime)
{
    writeFile(path, "[A]\nK=1\n");
    const pid_t holder = testchild::forkBound();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::open(path.c_str(), O_WRONLY) < 0)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_FALSE(editSharedTextFile(path, setKey("A", "K", "2"), why));
    EXPECT_NE(why.find("keeps being changed by another program"), std::string::npos) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ::kill(holder, SIGKILL);
    waitChild(holder, std::chrono::seconds(10));
    EXPECT_EQ(readFile(path), "[A]\nK=1\n");
}

// The quiet time is counted on our own clock from the read: a file whose
// modification time lies in the future is changed at once.
TEST_F(SharedTextFile, AFileDatedAheadIsChanged)
{
    writeFile(path, "[A]\nK=1\n");
    struct timespec times[2] = {{0, UTIME_OMIT}, {}};
    ::clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += 600;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    ASSERT_TRUE(editSharedTextFile(path, setKey("A", "K", "2"), why)) << why;
    // Well below the ten minutes the file's date would make a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(readFile(path), "[A]\nK=2\n");
}

// The file that replaces the old one has its POSIX ACL and its other
// extended attributes, and none the folder's default ACL would give it.
TEST_F(SharedTextFile, TheReplacementKeepsTheACLAndExtendedAttributes)
{
    if (std::system("command -v setfacl >/dev/null 2>&1 && command -v getfacl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
    writeFile(path, "[A]\nK=1\n");
    const std::string quoted = "'" + path + "'";
    if (std::system(("setfacl -m u:1000:rw,g::r,m::rw " + quoted).c_str()) != 0)
        GTEST_SKIP() << "this file system takes no ACL";
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "odbc", 4, 0), 0);
    // A default ACL on the folder: a new file there would take it.
    ASSERT_EQ(std::system(("setfacl -d -m u:1001:r '" + folder + "'").c_str()), 0);
    const auto acl = [&] {
        std::string out;
        FILE* pipe = ::popen(("getfacl -c -n -p " + quoted + " 2>/dev/null").c_str(), "r");
        char buffer[256];
        while (pipe && std::fgets(buffer, sizeof(buffer), pipe))
            out += buffer;
        if (pipe)
            ::pclose(pipe);
        return out;
    };
    const std::string before = acl();
    ASSERT_NE(before.find("user:1000:rw-"), std::string::npos) << before;
    std::string why;
    ASSERT_TRUE(editSharedTextFile(path, setKey("A", "K", "2"), why)) << why;
    EXPECT_EQ(readFile(path), "[A]\nK=2\n");
    EXPECT_EQ(acl(), before);
    char value[16] = {};
    EXPECT_EQ(::getxattr(path.c_str(), "user.origin", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "odbc");
}

// Temporary files of a writer that was killed (a while ago) go with the next
// change; a file of the user's that only looks alike stays, and so does the
// new file of a writer still at work: one held by its writer (two callers
// may each hold the lock of another file of the path, one of them replaced
// by sed -i), or one just made (its writer not yet holding it).
TEST_F(SharedTextFile, LeftoversOfAKilledWriterAreRemoved)
{
    writeFile(path, "[A]\nK=1\n");
    const std::string leftover = folder + "/.odbc.ini.quorvane-Ab12Cd";
    const std::string working = folder + "/.odbc.ini.quorvane-Wk12Cd";
    const std::string justMade = folder + "/.odbc.ini.quorvane-Jm12Cd";
    const std::string users = folder + "/.odbc.ini.backup";
    writeFile(leftover, "[A]\nK=half");
    writeFile(working, "[A]\nK=theirs\n");
    writeFile(justMade, "[A]\nK=new\n");
    writeFile(users, "mine");
    const auto aWhileAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    std::filesystem::last_write_time(leftover, aWhileAgo);
    std::filesystem::last_write_time(working, aWhileAgo);
    const int held = ::open(working.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const pid_t writer = testchild::forkBound();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::flock(held, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    ::close(held);
    // The child holds its flock once the lock is refused to us.
    for (int tries = 0; tries < 2000; ++tries) {
        const int probe = ::open(working.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        ::close(probe);
        if (locked)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string why;
    ASSERT_TRUE(editSharedTextFile(path, setKey("A", "K", "2"), why)) << why;
    ::kill(writer, SIGKILL);
    waitChild(writer, std::chrono::seconds(10));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(readFile(working), "[A]\nK=theirs\n");
    EXPECT_EQ(readFile(justMade), "[A]\nK=new\n");
    EXPECT_EQ(readFile(users), "mine");
    EXPECT_EQ(readFile(path), "[A]\nK=2\n");
}

// A writer killed (SIGKILL) at any moment of its change: the file is, byte
// for byte, what it was or what the change makes it, and the next change
// removes what the killed writer left behind.
TEST_F(SharedTextFile, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile)
{
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += "[S" + std::to_string(i) + "]\nDriver=Other\nDatabase=db" + std::to_string(i) + "\n";
    writeFile(path, content);
    const std::string tempPrefix = ".odbc.ini.quorvane-";
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, tempPrefix.size(), tempPrefix) == 0)
                found.push_back(name);
        }
        return found;
    };
    // The change is made only on a file unchanged for a while (it waits for
    // writers that take no lock); the file is dated back so that each run
    // spends its time on the change itself, where the kills should land.
    const auto ageFile = [&] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {}};
        ::clock_gettime(CLOCK_REALTIME, &times[1]);
        times[1].tv_sec -= 5;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const auto runWriter = [&](const std::string& value) {
        const pid_t pid = testchild::forkBound();
        if (pid == 0) {
            std::string why;
            ::_exit(editSharedTextFile(path, setKey("S7", "Database", value), why) ? 0 : 1);
        }
        return pid;
    };

    // How long one change takes here, unkilled: the kills fall within it.
    ageFile();
    auto start = std::chrono::steady_clock::now();
    const pid_t timed = runWriter("timed");
    ASSERT_GT(timed, 0);
    ASSERT_EQ(waitChild(timed, std::chrono::seconds(30)), 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    content = readFile(path);

    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", one change " + std::to_string(span.count()) + " us");
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, span.count() * 5 / 4);
    int keptOld = 0, madeNew = 0, leftBehind = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (int round = 0; round < 150 && std::chrono::steady_clock::now() < end; ++round) {
        const std::string value = "round" + std::to_string(round);
        std::string changed = content, ignored;
        setKey("S7", "Database", value)(changed, ignored);
        ageFile();
        const pid_t writer = runWriter(value);
        ASSERT_GT(writer, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        const std::string now = readFile(path);
        if (now == content) {
            ++keptOld;
        } else if (now == changed) {
            ++madeNew;
        } else {
            ADD_FAILURE() << "round " << round << ": a file of " << now.size() << " bytes, neither the old "
                          << content.size() << " nor the new " << changed.size();
            break;
        }
        if (!temporaries().empty())
            ++leftBehind;
        // A new file that no live writer holds is left over once it is a few
        // seconds old (younger, it may be a writer's between making it and
        // locking it): the killed run's is dated back so.
        for (const std::string& name : temporaries()) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {}};
            ::clock_gettime(CLOCK_REALTIME, &times[1]);
            times[1].tv_sec -= 120;
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }

        // One more change: it is made, and nothing of the killed run stays.
        const std::string after = "after" + std::to_string(round);
        std::string expected = now;
        setKey("S8", "Database", after)(expected, ignored);
        ageFile();
        std::string why;
        ASSERT_TRUE(editSharedTextFile(path, setKey("S8", "Database", after), why)) << why;
        EXPECT_EQ(temporaries(), std::vector<std::string>()) << "round " << round;
        ASSERT_EQ(readFile(path), expected) << "round " << round;
        content = expected;
    }
    std::cout << "[ kills    ] old content " << keptOld << ", new content " << madeNew << ", a new file left behind "
              << leftBehind << "\n";
}

// Where the file cannot be replaced whole, nothing is written and the reason
// says what to do; the file keeps every byte.
TEST_F(SharedTextFile, WhatCannotBeReplacedWholeIsRefusedWithTheFix)
{
    const std::string before = "[A]\nK=1\n";
    writeFile(path, before);
    // A hard link: replacing the file would leave the other name behind.
    const std::string other = folder + "/other-name.ini";
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    std::string why;
    EXPECT_FALSE(editSharedTextFile(path, setKey("A", "K", "2"), why));
    EXPECT_NE(why.find("has 2 hard links"), std::string::npos) << why;
    EXPECT_NE(why.find("ln -sf"), std::string::npos) << why;
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readFile(other), before);
    std::filesystem::remove(other);

    // A folder that takes no new file, beside a file that may be written:
    // written over in place, a full disk or a kill could cut it.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const int rc = runSubjectToFileModes([&]() {
        std::string reason;
        if (editSharedTextFile(path, setKey("A", "K", "2"), reason))
            return 1;
        return reason.find("no new file can be made in " + folder) != std::string::npos ? 0 : 2;
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path), before);
}

// A file of another user, changed by a user who may write it and its folder
// but cannot give a new file that owner: the change is refused with the fix,
// as a new file of the changing user would take the file from its owner.
TEST_F(SharedTextFile, AFileWhoseOwnerCannotBeKeptIsRefusedWithTheFix)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the file another owner and run the change as a third user";
    // Its own folder, which every user can reach and write to.
    char made[] = "/tmp/quorvane_owner_XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string ownFolder = made;
    struct Remove {
        std::string at;
        ~Remove() { std::filesystem::remove_all(at); }
    } remove{ownFolder};
    ASSERT_EQ(::chmod(ownFolder.c_str(), 0777), 0);
    const std::string file = ownFolder + "/odbc.ini";
    const std::string before = "[A]\nK=1\n";
    writeFile(file, before);
    constexpr uid_t kOwner = 4242, kOther = 4343;
    ASSERT_EQ(::chown(file.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);

    const pid_t child = testchild::forkBound();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            ::_exit(3);
        std::string why;
        if (editSharedTextFile(file, setKey("A", "K", "2"), why))
            ::_exit(1);
        ::_exit(why.find("belongs to user 4242") != std::string::npos &&
                        why.find("Run the command as root or as the file's owner.") != std::string::npos
                    ? 0
                    : 2);
    }
    EXPECT_EQ(waitChild(child, std::chrono::seconds(30)), 0) << "1: written, 2: another reason, 3: no third user";
    EXPECT_EQ(readFile(file), before);
    struct stat st = {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ownFolder), std::filesystem::directory_iterator()), 1)
        << "the new file is not left behind";
}

// A write past the file size limit (ulimit -f) fails like any other write,
// instead of ending the process with SIGXFSZ; the file keeps every byte.
TEST_F(SharedTextFile, AFileSizeLimitIsAnOrdinaryFailure)
{
    const std::string before = "[A]\nK=" + std::string(3000, 'x') + "\n";
    writeFile(path, before);
    const pid_t child = testchild::forkBound();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit limit = {3500, 3500};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        std::string why;
        if (editSharedTextFile(path, setKey("A", "More", std::string(1000, 'y')), why))
            ::_exit(1);
        ::_exit(why.find("ulimit -f") != std::string::npos && why.find("keeps its old content") != std::string::npos
                    ? 0
                    : 2);
    }
    EXPECT_EQ(waitChild(child, std::chrono::seconds(30)), 0) << "-1: ended by a signal";
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// A full disk: the new copy cannot be written, the old file stays byte for
// byte and the reason says so. A small file system of its own (tmpfs).
TEST_F(SharedTextFile, AFullDiskLeavesTheOldContent)
{
    const std::string small = folder + "/small";
    std::filesystem::create_directories(small);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + small + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)std::system(("umount '" + at + "'").c_str()); }
    } unmount{small};
    const std::string file = small + "/odbc.ini";
    std::string before = "; kept\n";
    for (int i = 0; i < 300; ++i)
        before += "[S" + std::to_string(i) + "]\nDriver=Quorvane Driver\nSERVER=h\n";
    writeFile(file, before);
    // Fill what is left, so that no second copy fits.
    {
        const int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(1024, 'f');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }
    std::string why;
    EXPECT_FALSE(editSharedTextFile(file, setKey("S1", "PORT", "443"), why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(why.find("keeps its old content"), std::string::npos) << why;
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(small), std::filesystem::directory_iterator()), 2);
}

} // namespace
