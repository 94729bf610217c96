// The merge of two writers' changes to an INI file, tried on random files and
// random edits: repeated sections and names differing in case, comments,
// CRLF and mixed line ends, no final line end. Each merge is checked against
// what it must keep (iniMergeLoss), and whole edits of a real file against a
// second program writing it around our rename in every way it can: emptying
// it, cutting it, rewriting it in place or by rename, removing it, from the
// old text or the new. Seeded: QUORVANE_PROPERTY_SEED repeats a run.
#include "SettingsTestEnv.h"

#include "core/SharedTextFile.h"
#include "tests/TestChild.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace settingstest;

namespace
{

unsigned seedOfRun()
{
    const char* given = std::getenv("QUORVANE_PROPERTY_SEED");
    return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20261217u;
}

// Random INI texts and edits of them.
class IniGen
{
  public:
    explicit IniGen(unsigned seed) : rng_(seed) {}

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    std::string sectionName() { return oneOf({"S", "s", "Sales", "SALES", "A", "B", "ODBC Data Sources"}); }
    std::string keyName() { return oneOf({"K", "k", "J", "SERVER", "Server", "PORT", "Description", "Driver"}); }
    std::string value() { return oneOf({"1", "2", "x", "host.example", "", "a b", "Quorvane Driver", "Other"}); }

    // A file: sections (some names repeated, in other cases), keys (some
    // repeated), comments and blank lines, with line ends of one kind or
    // mixed, and maybe no final line end.
    std::string file()
    {
        const int ends = static_cast<int>(pick(3)); // LF, CRLF, mixed
        const auto end = [&]() { return ends == 0 ? "\n" : ends == 1 ? "\r\n" : (chance(50) ? "\n" : "\r\n"); };
        std::string text;
        if (chance(30))
            text += std::string("; the machine's data sources") + end();
        const size_t sections = pick(6);
        for (size_t i = 0; i < sections; ++i) {
            if (chance(40))
                text += end();
            if (chance(25))
                text += "# about the next one" + std::string(end());
            text += (chance(15) ? "  [" : "[") + sectionName() + (chance(10) ? " ]" : "]") + end();
            if (chance(85))
                text += std::string("Driver=") + (chance(50) ? "Quorvane Driver" : "Other") + end();
            for (size_t k = pick(4); k > 0; --k) {
                if (chance(15))
                    text += ";" + value() + end();
                text += keyName() + (chance(20) ? " = " : "=") + value() + end();
            }
        }
        if (!text.empty() && chance(15)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
        }
        return text;
    }

    // One writer's change: a few sets and removals of keys and sections.
    std::string edit(const std::string& from, bool ignoreCase)
    {
        IniText text(from, ignoreCase);
        for (size_t n = 1 + pick(3); n > 0; --n) {
            const std::string section = sectionName();
            switch (pick(5)) {
            case 0:
            case 1:
                text.set(section, keyName(), value() + std::to_string(pick(1000)));
                break;
            case 2:
                text.removeKey(section, keyName());
                break;
            case 3: {
                const size_t which = pick(2);
                text.removeSectionIf(section, [which](size_t occurrence) { return occurrence == which; });
                break;
            }
            default:
                text.set("New" + std::to_string(pick(3)), "Driver", chance(50) ? "Quorvane Driver" : "Other");
                break;
            }
        }
        return text.bytes();
    }

    // The file as unixODBC's odbcinst writes it back: "key=value" and "\n",
    // no comments or blank lines kept.
    static std::string rewrittenByOdbcinst(const std::string& from)
    {
        std::string out;
        std::string line;
        size_t at = 0;
        while (at < from.size()) {
            size_t next = from.find('\n', at);
            next = next == std::string::npos ? from.size() : next + 1;
            line = from.substr(at, next - at);
            at = next;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == ';' || line[first] == '#')
                continue;
            line = line.substr(first);
            if (line[0] == '[') {
                out += (out.empty() ? "" : "\n") + line + "\n";
                continue;
            }
            const size_t eq = line.find('=');
            std::string key = line.substr(0, eq), val = eq == std::string::npos ? "" : line.substr(eq + 1);
            while (!key.empty() && key.back() == ' ')
                key.pop_back();
            while (!val.empty() && val.front() == ' ')
                val.erase(0, 1);
            out += key + "=" + val + "\n";
        }
        return out;
    }

  private:
    std::string oneOf(std::initializer_list<const char*> list)
    {
        return *(list.begin() + static_cast<long>(pick(list.size())));
    }

    std::mt19937 rng_;
};

// Every line of `text` with its line end.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t next = text.find('\n', at);
        next = next == std::string::npos ? text.size() : next + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

bool crlfFirst(const std::string& text)
{
    const size_t end = text.find('\n');
    return end != std::string::npos && end > 0 && text[end - 1] == '\r';
}

TEST(IniMergeProperty, RandomChangesOfTwoWritersAreAllKept)
{
    const unsigned seed = seedOfRun();
    IniGen gen(seed);
    for (int round = 0; round < 4000; ++round) {
        const bool ignoreCase = gen.chance(85);
        const std::string base = gen.file();
        const std::string early = gen.edit(base, ignoreCase);
        std::string lateText = gen.edit(gen.chance(20) ? early : base, ignoreCase);
        if (gen.chance(20))
            lateText = IniGen::rewrittenByOdbcinst(lateText);
        const std::string late = lateText;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + "\n--- base\n" + base +
                     "\n--- earlier\n" + early + "\n--- later\n" + late);
        const IniMergeResult merged = mergeIniChanges(base, early, late, ignoreCase);
        ASSERT_EQ(iniMergeLoss(base, early, late, merged.bytes, ignoreCase), "") << "--- merged\n" << merged.bytes;
        // Nothing changed: the very bytes.
        ASSERT_EQ(mergeIniChanges(base, base, base, ignoreCase).bytes, base);
        // Versions with line ends of one kind: each line of the merge ends
        // as it does in the version it came from.
        if (crlfFirst(base) == crlfFirst(early) && crlfFirst(base) == crlfFirst(late)) {
            for (const std::string& line : linesOf(merged.bytes)) {
                // The last line of a version may end in the merge, where
                // another version ends its last line.
                std::string content = line;
                while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
                    content.pop_back();
                bool found = false;
                for (const std::string* version : {&base, &early, &late}) {
                    const std::string& v = *version;
                    found = found || v.find(line.back() == '\n' ? line : line + "\n") != std::string::npos ||
                            (v.size() >= content.size() &&
                             v.compare(v.size() - content.size(), content.size(), content) == 0);
                }
                ASSERT_TRUE(found) << "the line \"" << line << "\" ends as in no version\n--- merged\n" << merged.bytes;
            }
        }
    }
}

// The second program's ways of writing around our rename.
enum class Way {
    EmptiesTheOld,  // truncates the file it opened before the rename, writes nothing
    CutsTheOld,     // writes half of its text into that file
    RewritesTheOld, // writes its whole text (made from the old) into it
    InPlaceFromOld, // writes its text made from the old into the path, in place
    InPlaceFromNew, // reads the path (ours) and writes its change in place
    RenamesFromOld, // renames a new file made from the old over the path
    RenamesFromNew, // the same, made from ours
    RemovesThePath, // removes the file
    RewritesTwice,  // writes its whole text into the replaced file at once, then
                    // (as odbcinst installing two drivers) reads the path and
                    // writes its next change there in place, a moment later
    // The ways below start from the moment our new file is made, and act a
    // random moment after it: before our last look at the file, between it
    // and our rename, or after it.
    RenamesJustBefore, // an editor: renames a finished file made from the old over the path
    HoldsToAppend,     // holds the file open to append (exec 3>>), from before our change: appends
                       // its section at once, and a key of it that random moment later
    UnendedFromOld,    // writes its finished text made from the old, without a final line end,
                       // into the replaced file at the rename (or into the path, when it comes first)
};
constexpr int kWays = 12;

// Whether a new file of ours (".odbc.ini.quorvane-XXXXXX") is in the folder.
bool ourNewFileIn(const std::string& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".odbc.ini.quorvane-", 0) == 0)
            return true;
    }
    return false;
}

// Forks a writer that waits (20 s at most) until our change made its new
// file, then runs `writer` `afterUs` later; before that, `first` (when
// given) runs in it and it says so. Returns its pid once `first` ran.
pid_t forkWriterAroundOurRename(const std::string& folder, std::chrono::microseconds afterUs,
                                const std::function<int()>& first, const std::function<int()>& writer)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t child = testchild::forkBound();
    if (child == 0) {
        ::close(ready[0]);
        const int began = first ? first() : 0;
        if (began != 0 || ::write(ready[1], "r", 1) != 1)
            ::_exit(began != 0 ? began : 2);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ourNewFileIn(folder)) {
            if (std::chrono::steady_clock::now() > end)
                ::_exit(3);
        }
        std::this_thread::sleep_for(afterUs);
        ::_exit(writer());
    }
    ::close(ready[1]);
    char byte = 0;
    const bool began = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && !began) {
        (void)waitChild(child, std::chrono::seconds(30));
        return -1;
    }
    return child;
}

void writeInPlace(const std::string& where, const std::string& text)
{
    const int fd = ::open(where.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        ::_exit(5);
    if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(6);
    ::close(fd);
}

class SharedTextFileProperty : public testing::Test
{
  protected:
    std::string folder = dataDir() + "/shared-text-property";
    std::string path = folder + "/odbc.ini";

    void SetUp() override
    {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
};

TEST_F(SharedTextFileProperty, AnotherWriterAroundTheRenameNeverCostsAChange)
{
    const unsigned seed = seedOfRun();
    IniGen gen(seed);
    // A few seconds of cases, the same ones for a seed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int tried = 0;
    for (; tried < 64 && std::chrono::steady_clock::now() < end; ++tried) {
        std::string base = gen.file();
        if (base.empty() || base.back() != '\n')
            base += "\n";
        // Ours always changes the file (a key of our own), so it renames.
        IniText mineText(gen.edit(base, true), true);
        mineText.set("Ours", "Driver", "Quorvane Driver" + std::to_string(tried));
        const std::string mine = mineText.bytes();
        const Way way = static_cast<Way>(gen.pick(kWays));
        const int secondAfterMs = way == Way::RewritesTwice ? static_cast<int>(gen.pick(30)) : 0;
        const bool fromNew = way == Way::InPlaceFromNew || way == Way::RenamesFromNew;
        // The later ways' texts are finished texts of theirs that must be
        // kept whole: a section of their own added to the old text.
        const bool finishedWay = way == Way::RenamesJustBefore || way == Way::UnendedFromOld;
        IniText theirsOnOld(finishedWay ? base : gen.edit(base, true), true);
        theirsOnOld.set("Theirs", "Driver", "Other" + std::to_string(tried));
        const std::string theirsOld = theirsOnOld.bytes();
        // Cut inside a key's name or a section header (a text that ends with
        // a whole "key=value" or "[section]" line is a finished one): one
        // character into such a line of the second half (the last, [Theirs],
        // is always one).
        size_t cutAt = std::string::npos, lastLineCut = 1;
        for (size_t at = 0; at < theirsOld.size();) {
            const size_t first = theirsOld.find_first_not_of(" \t", at);
            if (first != std::string::npos &&
                (theirsOld[first] == '[' || std::isalpha(static_cast<unsigned char>(theirsOld[first])))) {
                lastLineCut = first + 1;
                if (cutAt == std::string::npos && first >= theirsOld.size() / 2)
                    cutAt = first + 1;
            }
            const size_t next = theirsOld.find('\n', at);
            at = next == std::string::npos ? theirsOld.size() : next + 1;
        }
        if (cutAt == std::string::npos)
            cutAt = lastLineCut;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(tried) + ", way " +
                     std::to_string(static_cast<int>(way)) + "\n--- base\n" + base + "\n--- ours\n" + mine +
                     "\n--- theirs (made from the old)\n" + theirsOld);
        writeFile(path, base);
        // The moment of the later ways: within the 300 ms our rename is held
        // back by (QUORVANE_TEST_BEFORE_RENAME_MS below), or past it.
        const auto moment = std::chrono::microseconds(gen.pick(450000));
        const bool aroundOurs = way == Way::RenamesJustBefore || way == Way::HoldsToAppend;
        const std::string appended = "\n[Theirs]\nDriver=Other" + std::to_string(tried) + "\n";
        std::string unended = theirsOld;
        while (!unended.empty() && (unended.back() == '\n' || unended.back() == '\r'))
            unended.pop_back();
        int appender = -1;
        const pid_t child =
            aroundOurs ? forkWriterAroundOurRename(
                             folder, moment,
                             [&]() {
                                 if (way != Way::HoldsToAppend)
                                     return 0;
                                 appender = ::open(path.c_str(), O_WRONLY | O_APPEND);
                                 return appender >= 0 && ::write(appender, appended.data(), appended.size()) ==
                                                             static_cast<ssize_t>(appended.size())
                                            ? 0
                                            : 5;
                             },
                             [&]() {
                                 if (way == Way::HoldsToAppend) {
                                     const std::string key = "Late=" + std::to_string(tried) + "\n";
                                     if (::write(appender, key.data(), key.size()) != static_cast<ssize_t>(key.size()))
                                         return 6;
                                     ::close(appender);
                                     return 0;
                                 }
                                 const std::string temp = path + ".theirs";
                                 writeFile(temp, theirsOld);
                                 return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : 7;
                             })
                       : forkWriterOfReplaced(path, [&](int old) {
                             const std::string replaced = "/proc/self/fd/" + std::to_string(old);
                             // A write into the replaced file at once would be let in before
                             // our change (the old file put back): this one comes late, when
                             // it can only be merged.
                             if (way == Way::EmptiesTheOld || way == Way::CutsTheOld || way == Way::RewritesTheOld)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
                             if (way == Way::UnendedFromOld)
                                 std::this_thread::sleep_for(moment / 8);
                             switch (way) {
                             case Way::EmptiesTheOld:
                                 writeInPlace(replaced, "");
                                 break;
                             case Way::CutsTheOld:
                                 writeInPlace(replaced, theirsOld.substr(0, cutAt));
                                 break;
                             case Way::RewritesTheOld:
                                 writeInPlace(replaced, theirsOld);
                                 break;
                             case Way::InPlaceFromOld:
                                 writeInPlace(path, theirsOld);
                                 break;
                             case Way::InPlaceFromNew:
                             case Way::RenamesFromNew:
                             case Way::RenamesFromOld: {
                                 std::string text = theirsOld;
                                 if (fromNew) {
                                     IniText onNew(readFile(path), true);
                                     onNew.set("Theirs", "Driver", "Other" + std::to_string(tried));
                                     text = onNew.bytes();
                                 }
                                 if (way == Way::InPlaceFromNew) {
                                     writeInPlace(path, text);
                                 } else {
                                     const std::string temp = path + ".theirs";
                                     writeFile(temp, text);
                                     if (::rename(temp.c_str(), path.c_str()) != 0)
                                         return 7;
                                 }
                                 break;
                             }
                             case Way::RemovesThePath:
                                 ::unlink(path.c_str());
                                 break;
                             case Way::UnendedFromOld:
                                 writeInPlace(replaced, unended);
                                 break;
                             case Way::RenamesJustBefore:
                             case Way::HoldsToAppend:
                                 break;
                             case Way::RewritesTwice: {
                                 writeInPlace(replaced, theirsOld);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(secondAfterMs));
                                 IniText onPath(readFile(path), true);
                                 onPath.set("Theirs2", "Driver", "Again" + std::to_string(tried));
                                 writeInPlace(path, onPath.bytes());
                                 break;
                             }
                             }
                             return 0;
                         });
        ASSERT_GT(child, 0);
        std::string why;
        // The writer is a test process a busy machine may hold back: its
        // late write is given half a second to come.
        ::setenv("QUORVANE_TEST_LATE_WRITER_MS", "500", 1);
        if (aroundOurs)
            ::setenv("QUORVANE_TEST_BEFORE_RENAME_MS", "300", 1);
        const bool done = editSharedTextFile(
            path,
            [&base, &mine](std::string& bytes, std::string& reason) {
                // Made on the base: the child writes nothing before our
                // rename. On a busy machine it may come into the replaced
                // file's gate while the rename is still undone (the old file
                // is then put back and it writes there first): our change is
                // then made again on its text, as any edit is, or refused
                // where it cannot be made whole on it.
                if (bytes == base) {
                    bytes = mine;
                    return true;
                }
                const IniMergeResult again = mergeIniChanges(base, bytes, mine, true);
                if (!again.conflicts.empty() || !iniChangesMissing(base, mine, again.bytes, true).empty()) {
                    reason = "our change cannot be made whole on the other writer's text";
                    return false;
                }
                bytes = again.bytes;
                return true;
            },
            why);
        ::unsetenv("QUORVANE_TEST_LATE_WRITER_MS");
        ::unsetenv("QUORVANE_TEST_BEFORE_RENAME_MS");
        ASSERT_EQ(waitChild(child, std::chrono::seconds(30)), 0);
        const std::string after = readFile(path);
        SCOPED_TRACE("--- after (" + std::string(done ? "done" : "failed: " + why) + ")\n" + after);
        // Success: every change of ours is in the file, and every change of
        // theirs that was whole.
        const bool theirsWhole = way != Way::EmptiesTheOld && way != Way::CutsTheOld && way != Way::RemovesThePath;
        // A finished text of the other program, whenever it comes, never
        // fails the call: renamed in just before ours, appended by a program
        // that holds the file, or without a final line end.
        if (way == Way::RenamesJustBefore || way == Way::HoldsToAppend || way == Way::UnendedFromOld) {
            EXPECT_TRUE(done) << why;
            if (way == Way::HoldsToAppend) {
                EXPECT_EQ(IniText(after, true).value("Theirs", "Late").value_or("<lost>"), std::to_string(tried));
            }
        }
        if (done) {
            EXPECT_EQ(iniChangesMissing(base, mine, after, true), std::vector<std::string>{});
            if (theirsWhole) {
                EXPECT_EQ(IniText(after, true).value("Theirs", "Driver").value_or("<lost>"),
                          "Other" + std::to_string(tried));
            }
            if (way == Way::RewritesTwice) {
                EXPECT_EQ(IniText(after, true).value("Theirs2", "Driver").value_or("<lost>"),
                          "Again" + std::to_string(tried));
            }
        }
        // Never a half file, whatever the outcome: the removal aside, what
        // neither writer removed is there (ours, or theirs whole, or both).
        if (way != Way::RemovesThePath) {
            ASSERT_FALSE(after.empty()) << why;
            // The second write of RewritesTwice adds [Theirs2] to what it read.
            IniText twice(theirsOld, true);
            twice.set("Theirs2", "Driver", "Again" + std::to_string(tried));
            const std::string held = base + appended + "Late=" + std::to_string(tried) + "\n";
            const std::string& other = way == Way::RewritesTwice    ? twice.bytes()
                                       : way == Way::HoldsToAppend  ? held
                                       : way == Way::UnendedFromOld ? unended
                                                                    : (theirsWhole && !fromNew ? theirsOld : base);
            const std::string loss = iniMergeLoss(base, mine, other, after, true);
            const bool oursAlone = after == mine;
            const bool theirsAlone = theirsWhole && IniText(after, true).value("Ours", "Driver") == std::nullopt;
            if (!oursAlone && !theirsAlone && !fromNew) {
                EXPECT_EQ(loss, "");
            }
            // Ours, as written, is never left with a cut or emptied text.
            EXPECT_TRUE(done || !why.empty());
        } else {
            EXPECT_FALSE(done) << "a removed file reported as changed";
        }
    }
    EXPECT_GT(tried, 8) << "too few cases in the time";
}

} // namespace
