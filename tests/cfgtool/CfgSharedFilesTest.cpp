// quorvanecfg beside the other programs of the machine that share its files:
// unixODBC's odbcinst writing odbc.ini at the same moment, root's own odbc.ini
// beside the system one, a file with an ACL or dated ahead, an untrusted
// settings file, and data-source names in another case.
#include "CfgSupport.h"

#include "core/SharedTextFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

namespace fs = std::filesystem;

const std::string kFail = "\n Status  : Failure \n Message : ";
const std::string kOk = "\n Status  : Success \n Message : ";

class CfgSharedFiles : public testing::Test
{
  protected:
    CfgInstall cfg;

    CfgRun command(const std::string& word, const std::string& jsonText,
                   const std::map<std::string, std::string>& env = {})
    {
        return cfg.run({"/" + word, cfg.json("args.json", jsonText)}, std::string(), env);
    }
    std::string cfgCommandLine(const std::string& word, const std::string& jsonFile) const
    {
        return shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /" + word + " " + shellQuoted(jsonFile);
    }
    fs::path systemIni() const { return cfg.dir.path() / "odbc.ini"; }
};

// odbcinst installs a data source while quorvanecfg's update of another one
// is syncing its new file (drawn out to 1.5 s): both changes are in the
// file, and both programs said success.
TEST_F(CfgSharedFiles, AnOdbcinstInstallDuringAnUpdateIsKept)
{
    ASSERT_EQ(command("Create-DataSource", R"({"DataSourceName":"Sales","ServerName":"a.example","Port":"1"})").out,
              kOk + "Data source created successfully\n");
    const std::string args =
        cfg.json("update.json", R"({"DataSourceName":"Sales","ServerName":"b.example","Port":"2"})");
    const std::string tmpl = cfg.json("their.ini", "[Theirs]\nDriver=Other Driver\nDatabase=t\n");
    std::map<std::string, std::string> env = cfg.env();
    env["QUORVANE_TEST_SYNC_DELAY_MS"] = "1500";
    const CommandResult r =
        runCommand("sh -c " + shellQuoted("( " + cfgCommandLine("Update-DataSource", args) +
                                          " 2>&1; echo \"cfg=$?\" ) & sleep 0.5; odbcinst -i -s -f " +
                                          shellQuoted(tmpl) + " >/dev/null 2>&1; echo \"odbcinst=$?\"; wait"),
                   env, "", 60);
    EXPECT_NE(r.output.find("odbcinst=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("cfg=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Data source updated successfully"), std::string::npos) << r.output;
    const std::string after = cfg.odbcini();
    EXPECT_NE(after.find("[Theirs]\nDriver=Other Driver\nDatabase=t\n"), std::string::npos) << after;
    EXPECT_NE(after.find("SERVER=b.example\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("a.example"), std::string::npos) << after;
}

// odbcinst rewrites odbc.ini in place without a lock: it empties the file
// and writes it again. A delete that looks in that moment finds no data
// source; its refusal stands only on the file as it stands whole, so the
// delete waits the rewrite out and is done.
TEST_F(CfgSharedFiles, ADeleteDuringAnInPlaceRewriteWaitsForItAndIsDone)
{
    std::string ini = "[Theirs]\nDriver=Other Driver\nDatabase=t\n";
    for (int i = 0; i < 3; ++i)
        ini += "\n[DEL" + std::to_string(i) + "]\nDriver=Quorvane Driver\nSERVER=s\nPORT=1\n";
    writeFile(systemIni(), ini);
    const std::string path = systemIni().string();
    std::thread rewriter([&path, &ini] {
        // Not inherited by the program run meanwhile: only this thread writes.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (::write(fd, ini.data(), ini.size()) != static_cast<ssize_t>(ini.size()))
            ADD_FAILURE() << "the rewrite was cut";
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const CfgRun r = command("Delete-DataSource", R"({"DataSourceName":"DEL1"})");
    rewriter.join();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Data source deleted successfully"), std::string::npos) << r.out;
    const std::string after = cfg.odbcini();
    EXPECT_EQ(after.find("[DEL1]"), std::string::npos) << after;
    EXPECT_NE(after.find("[DEL0]"), std::string::npos) << after;
    EXPECT_NE(after.find("[DEL2]"), std::string::npos) << after;
    EXPECT_NE(after.find("[Theirs]"), std::string::npos) << after;
}

// Another program removes the data source of the name (another driver's)
// while a create of it looks: "already exists" stands only on a file that
// stayed the same for a while, so the create sees the removal and is done.
TEST_F(CfgSharedFiles, ACreateBesideARemovalOfTheNameIsDone)
{
    const std::string theirs = "[Theirs]\nDriver=Other Driver\nDatabase=t\n";
    writeFile(systemIni(), theirs + "\n[Sales]\nDriver=Other Driver\nDatabase=s\n");
    const std::string path = systemIni().string();
    std::thread remover([&path, &theirs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // In place, without a lock, as odbcinst -u does.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) != static_cast<ssize_t>(theirs.size()))
            ADD_FAILURE() << "the removal was not written";
        if (fd >= 0)
            ::close(fd);
    });
    const CfgRun r = command("Create-DataSource", R"({"DataSourceName":"Sales","ServerName":"a.example","Port":"1"})");
    remover.join();
    EXPECT_EQ(r.out, kOk + "Data source created successfully\n");
    const IniText after(cfg.odbcini(), true);
    EXPECT_EQ(after.value("Sales", "SERVER").value_or("<none>"), "a.example") << after.bytes();
    EXPECT_EQ(after.sectionCount("Sales"), 1u) << after.bytes();
    EXPECT_EQ(after.value("Theirs", "Database").value_or("<lost>"), "t") << after.bytes();
}

// The same beside real odbcinst installs, one after another (two odbcinst
// at once lose each other's file): deletes of data sources that are in the
// file never answer that they do not exist, and are done.
TEST_F(CfgSharedFiles, DeletesBesideOdbcinstInstallsNeverSayAPresentDataSourceIsMissing)
{
    std::string ini;
    for (int i = 0; i < 40; ++i)
        ini += "[Filler" + std::to_string(i) + "]\nDriver=Other Driver\nDatabase=" + std::string(100, 'f') + "\n\n";
    std::string installs = "( ";
    std::string deletes;
    for (int k = 0; k < 6; ++k) {
        const std::string name = "DEL" + std::to_string(k);
        ini += "[" + name + "]\nDriver=Quorvane Driver\nSERVER=s\nPORT=1\n\n";
        const std::string args = cfg.json(name + ".json", R"({"DataSourceName":")" + name + R"("})");
        const std::string tmpl =
            cfg.json("their" + std::to_string(k) + ".ini", "[Theirs" + std::to_string(k) + "]\nDriver=Other Driver\n");
        installs += "odbcinst -i -s -f " + shellQuoted(tmpl) + " >/dev/null 2>&1; ";
        deletes += "( out=$(" + cfgCommandLine("Delete-DataSource", args) + " 2>&1); rc=$?; echo \"" + name +
                   "=$rc $out\" | tr '\\n' ' '; echo ) & ";
    }
    writeFile(systemIni(), ini);
    const CommandResult r =
        runCommand("sh -c " + shellQuoted(installs + ") & " + deletes + "wait"), cfg.env(), "", 120);
    EXPECT_EQ(r.output.find("does not exist"), std::string::npos) << r.output;
    for (int k = 0; k < 6; ++k)
        EXPECT_NE(r.output.find("DEL" + std::to_string(k) + "=0 "), std::string::npos) << r.output;
}

// Reads of data sources that are in odbc.ini, four streams of them, beside
// twenty odbcinst installs of others, one run after another (each empties the
// file and writes it again, without a lock): none answers that a data source
// is missing, however often a read falls into a rewrite, and however loaded
// the machine (the answer stands only on a file read whole and the same a
// settle time apart, never on one read of a rewrite's half).
TEST_F(CfgSharedFiles, ReadsBesideOdbcinstInstallsNeverSayAPresentDataSourceIsMissing)
{
    std::string ini;
    for (int i = 0; i < 40; ++i)
        ini += "[Filler" + std::to_string(i) + "]\nDriver=Other Driver\nDatabase=" + std::string(100, 'f') + "\n\n";
    // One after another: two odbcinst at once lose each other's file (and
    // ours with it), which is no false answer.
    std::string installs = "( ";
    for (int k = 0; k < 20; ++k) {
        const std::string tmpl =
            cfg.json("their" + std::to_string(k) + ".ini", "[Theirs" + std::to_string(k) + "]\nDriver=Other Driver\n");
        installs += "odbcinst -i -s -f " + shellQuoted(tmpl) + " >/dev/null 2>&1; ";
    }
    std::string reads;
    for (int k = 0; k < 4; ++k) {
        const std::string name = "Present" + std::to_string(k);
        ini += "[" + name + "]\nDriver=Quorvane Driver\nSERVER=s\nPORT=1\n\n";
        const std::string args = cfg.json(name + ".json", R"({"DataSourceName":")" + name + R"("})");
        reads += "( for i in 1 2 3 4 5 6 7 8 9 10; do out=$(" + cfgCommandLine("Get-DataSource", args) +
                 " 2>&1); echo \"" + name + "=$? $out\" | tr '\\n' ' '; echo; done ) & ";
    }
    writeFile(systemIni(), ini);
    const CommandResult r = runCommand("sh -c " + shellQuoted(installs + ") & " + reads + "wait"), cfg.env(), "", 180);
    EXPECT_EQ(r.output.find("does not exist"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Failure"), std::string::npos) << r.output;
    for (int k = 0; k < 4; ++k)
        EXPECT_NE(r.output.find("Present" + std::to_string(k) + "=0 "), std::string::npos) << r.output;
    const IniText after(cfg.odbcini(), true);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(after.value("Present" + std::to_string(k), "SERVER").value_or("<lost>"), "s") << after.bytes();
}

// A program rewrites odbc.ini in place three times in a row (emptying it and
// writing it again a while later, as odbcinst does on a loaded machine, one
// run right after the other): a read of a data source that falls into the
// first rewrite, and again into the next, waits until the file stands and
// finds it.
TEST_F(CfgSharedFiles, AReadBesideRewritesOneAfterAnotherFindsThePresentDataSource)
{
    const std::string ini = "[Theirs]\nDriver=Other Driver\nDatabase=t\n\n[Present]\nDriver=Quorvane "
                            "Driver\nSERVER=s\nPORT=1\n";
    writeFile(systemIni(), ini);
    const std::string path = systemIni().string();
    std::thread rewriter([&path, &ini] {
        for (int round = 0; round < 3; ++round) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            if (::write(fd, ini.data(), ini.size()) != static_cast<ssize_t>(ini.size()))
                ADD_FAILURE() << "the rewrite was cut";
            ::close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const CfgRun r = command("Get-DataSource", R"({"DataSourceName":"Present"})");
    rewriter.join();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("DataSourceName : Present"), std::string::npos) << r.out;
}

// Other programs at the edges of quorvanecfg's rename of odbc.ini, as a
// shell user writes the file: an editor renaming its finished file (old text
// and a section of its own, with no final newline) over the path between
// quorvanecfg's last look and its rename (held back 1.5 s for the test), and
// a program that holds the file open to append, appending a section before
// the update and a key of it a second later. Every call says success, and
// every change of every side is in the file.
TEST_F(CfgSharedFiles, ProgramsAtTheEdgesOfTheRenameKeepTheirChanges)
{
    struct Row {
        const char* name;
        std::string other; // the shell commands of the other program, given the file as $F
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> theirs; // key of [R] -> value
    };
    const std::vector<Row> rows = {
        {"an editor's rename right before ours, no final newline",
         "sleep 0.7; cp \"$F\" \"$F.edit\"; printf '\\n[R]\\nDriver=Other Driver\\nK=1' >> \"$F.edit\"; mv \"$F.edit\" "
         "\"$F\"",
         {{"QUORVANE_TEST_BEFORE_RENAME_MS", "1500"}},
         {{"Driver", "Other Driver"}, {"K", "1"}}},
        {"a program holding the file to append",
         "exec 3>>\"$F\"; printf '\\n[R]\\nDriver=Other Driver\\n' >&3; sleep 1; printf 'Late=1\\n' >&3; exec 3>&-",
         {},
         {{"Driver", "Other Driver"}, {"Late", "1"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(systemIni(), "[Theirs]\nDriver=Other Driver\nDatabase=t\n\n[Sales]\nDriver=Quorvane Driver\nSERVER=a."
                               "example\nPORT=1\n");
        const std::string args =
            cfg.json("update.json", R"({"DataSourceName":"Sales","ServerName":"b.example","Port":"2"})");
        std::map<std::string, std::string> env = cfg.env();
        for (const auto& [key, value] : row.env)
            env[key] = value;
        env["F"] = systemIni().string();
        const CommandResult r = runCommand("sh -c " + shellQuoted("( " + row.other + " ) & sleep 0.2; " +
                                                                  cfgCommandLine("Update-DataSource", args) +
                                                                  " 2>&1; echo \"cfg=$?\"; wait"),
                                           env, "", 90);
        EXPECT_NE(r.output.find("Data source updated successfully"), std::string::npos) << r.output;
        const IniText after(cfg.odbcini(), true);
        EXPECT_EQ(after.value("Sales", "SERVER").value_or("<lost>"), "b.example") << after.bytes();
        EXPECT_EQ(after.value("Theirs", "Database").value_or("<lost>"), "t") << after.bytes();
        for (const auto& [key, value] : row.theirs)
            EXPECT_EQ(after.value("R", key).value_or("<lost>"), value) << key << "\n" << after.bytes();
    }
}

// quorvanecfg deletes and creates data sources while odbcinst, one run after
// another, installs, sets again and removes others in the same odbc.ini
// (odbcinst takes no lock, reads the file and writes it anew in place): once
// all are done, every change of either side is in the file, and every
// quorvanecfg command said success.
TEST_F(CfgSharedFiles, DeletesAndCreatesBesideOdbcinstInstallsAndRemovalsLoseNoChange)
{
    constexpr int kNames = 5;
    constexpr int kRounds = 4;
    std::string ini;
    for (int i = 0; i < 30; ++i)
        ini += "[Filler" + std::to_string(i) + "]\nDriver=Other Driver\nDatabase=" + std::string(60, 'f') + "\n\n";
    for (int k = 0; k < kNames; ++k) {
        const std::string n = std::to_string(k);
        ini += "[DEL" + n + "]\nDriver=Quorvane Driver\nSERVER=s\nPORT=1\n\n";
        ini += "[GONE" + n + "]\nDriver=Other Driver\n\n";
    }
    writeFile(systemIni(), ini);
    // odbcinst's side: each round installs THEIRS<k> with the round's value
    // and installs and removes FLIP<k>; the first removes GONE<k>.
    std::string theirs = "( ";
    for (int r = 1; r <= kRounds; ++r) {
        for (int k = 0; k < kNames; ++k) {
            const std::string n = std::to_string(k);
            const std::string tmpl = cfg.json("t" + std::to_string(r) + n + ".ini",
                                              "[THEIRS" + n + "]\nDriver=Other Driver\nDatabase=r" + std::to_string(r) +
                                                  "\n\n[FLIP" + n + "]\nDriver=Other Driver\n");
            theirs += "odbcinst -i -s -f " + shellQuoted(tmpl) + " >/dev/null 2>&1 || echo odbcinst-failed; ";
            theirs += "odbcinst -u -s -n FLIP" + n + " >/dev/null 2>&1 || echo odbcinst-failed; ";
            if (r == 1)
                theirs += "odbcinst -u -s -n GONE" + n + " >/dev/null 2>&1 || echo odbcinst-failed; ";
        }
    }
    theirs += ") & ";
    // quorvanecfg's side, spread over odbcinst's runs.
    std::string ours;
    for (int k = 0; k < kNames; ++k) {
        const std::string n = std::to_string(k);
        const std::string del = cfg.json("del" + n + ".json", R"({"DataSourceName":"DEL)" + n + R"("})");
        const std::string add = cfg.json("add" + n + ".json", R"({"DataSourceName":"NEW)" + n + R"(","ServerName":"n)" +
                                                                  n + R"(.example","Port":"1"})");
        for (const auto& [word, args, name] : {std::make_tuple(std::string("Delete-DataSource"), del, "DEL" + n),
                                               std::make_tuple(std::string("Create-DataSource"), add, "NEW" + n)})
            ours += "( out=$(" + cfgCommandLine(word, args) + " 2>&1); rc=$?; echo \"" + name +
                    "=$rc $out\" | tr '\\n' ' '; echo ) & sleep 0.05; ";
    }
    const CommandResult r = runCommand("sh -c " + shellQuoted(theirs + ours + "wait"), cfg.env(), "", 180);
    EXPECT_EQ(r.output.find("odbcinst-failed"), std::string::npos) << r.output;
    for (int k = 0; k < kNames; ++k) {
        const std::string n = std::to_string(k);
        EXPECT_NE(r.output.find("DEL" + n + "=0 "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("NEW" + n + "=0 "), std::string::npos) << r.output;
    }
    const std::string after = cfg.odbcini();
    SCOPED_TRACE(r.output + "\n" + after);
    const IniText file(after, true);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(file.value("Filler" + std::to_string(i), "Driver").value_or("<lost>"), "Other Driver") << i;
    for (int k = 0; k < kNames; ++k) {
        const std::string n = std::to_string(k);
        EXPECT_FALSE(file.hasSection("DEL" + n)) << k;
        EXPECT_EQ(file.value("NEW" + n, "SERVER").value_or("<lost>"), "n" + n + ".example") << k;
        EXPECT_EQ(file.value("THEIRS" + n, "Database").value_or("<lost>"), "r" + std::to_string(kRounds)) << k;
        EXPECT_FALSE(file.hasSection("FLIP" + n)) << k;
        EXPECT_FALSE(file.hasSection("GONE" + n)) << k;
    }
}

// Several quorvanecfg processes creating and updating data sources beside a
// program that reads odbc.ini whole and writes it back in place with a
// section added (as an editor or a script does, without a lock), and
// odbcinst installing others: whatever the order, the file is never left
// empty or cut, and no section that nobody removed is lost (odbcinst itself
// drops the comments when it rewrites the file).
TEST_F(CfgSharedFiles, SeveralWritersBesideAnInPlaceWriterAndOdbcinstLoseNothing)
{
    std::string ini = "; the data sources of this machine\n# kept by every writer\n";
    for (int i = 0; i < 40; ++i)
        ini += "; about Other" + std::to_string(i) + "\n[Other" + std::to_string(i) +
               "]\nDriver=Other Driver\nDatabase=" + std::string(40, 'o') + "\n\n";
    ini += "[Mine]\nDriver=Quorvane Driver\nSERVER=s\nPORT=1\n";
    writeFile(systemIni(), ini);
    const std::string file = shellQuoted(systemIni().string());
    // The in-place writer and odbcinst take turns (they would lose each
    // other's writes, neither locking the file); quorvanecfg runs beside both.
    std::string others = "( ";
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        others += "t=$(cat " + file + "); printf '%s\\n\\n[INPLACE" + n + "]\\nDriver=Other Driver\\n' \"$t\" > " +
                  file + "; ";
        const std::string tmpl =
            cfg.json("t" + n + ".ini", "[THEIRS" + n + "]\nDriver=Other Driver\nDatabase=d" + n + "\n");
        others += "odbcinst -i -s -f " + shellQuoted(tmpl) + " >/dev/null 2>&1 || echo odbcinst-failed; ";
    }
    others += ") & ";
    std::string ours;
    for (int k = 0; k < 6; ++k) {
        const std::string n = std::to_string(k);
        const std::string add = cfg.json("add" + n + ".json",
                                         R"({"DataSourceName":"NEW)" + n + R"(","ServerName":"n.example","Port":"1"})");
        const std::string upd =
            cfg.json("upd" + n + ".json", R"({"DataSourceName":"Mine","Description":"d)" + n + R"("})");
        for (const auto& [word, args] : {std::make_pair(std::string("Create-DataSource"), add),
                                         std::make_pair(std::string("Update-DataSource"), upd)})
            ours += "( " + cfgCommandLine(word, args) + " >/dev/null 2>&1 ) & sleep 0.03; ";
    }
    const CommandResult r = runCommand("sh -c " + shellQuoted(others + ours + "wait"), cfg.env(), "", 240);
    EXPECT_EQ(r.output.find("odbcinst-failed"), std::string::npos) << r.output;
    const std::string after = cfg.odbcini();
    SCOPED_TRACE(after);
    const IniText text(after, true);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(text.value("Other" + std::to_string(i), "Database").value_or("<lost>"), std::string(40, 'o')) << i;
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(text.hasSection("INPLACE" + std::to_string(i))) << i;
        EXPECT_EQ(text.value("THEIRS" + std::to_string(i), "Database").value_or("<lost>"), "d" + std::to_string(i))
            << i;
    }
    EXPECT_EQ(text.value("Mine", "Driver").value_or("<lost>"), "Quorvane Driver");
}

// quorvanecfg's registrations (and a removal followed by a registration)
// beside odbcinst installing other drivers in odbcinst.ini (and, with
// removals, installing and removing one more each time), neither waiting
// for the other: every registration says success only when it stands, and
// at the end the driver is there once, every other driver nobody removed is
// there with its keys, and the removed ones are gone.
void registrationsBesideOdbcinst(CfgInstall& cfg, bool removals)
{
    std::string ini = "; drivers of this machine\n";
    for (int i = 0; i < 25; ++i)
        ini += "[Other" + std::to_string(i) + "]\nDriver=/opt/other/libo" + std::to_string(i) +
               ".so\nFileUsage=1\nThreading=" + std::to_string(i % 4) + "\n\n";
    writeFile(cfg.dir.path() / "odbcinst.ini", ini);
    constexpr int kNames = 4;
    constexpr int kRounds = 3;
    std::string theirs = "( ";
    for (int r = 1; r <= kRounds; ++r) {
        for (int k = 0; k < kNames; ++k) {
            const std::string n = std::to_string(k);
            const std::string tmpl =
                cfg.json("d" + std::to_string(r) + n + ".ini",
                         "[THEIRS" + n + "]\nDriver=/opt/t/lib" + n + ".so\nSetup=/opt/t/s" + n + ".so\n" +
                             (removals ? "\n[FLIP" + n + "]\nDriver=/opt/f/lib" + n + ".so\n" : std::string()));
            theirs += "odbcinst -i -d -f " + shellQuoted(tmpl) + " >/dev/null 2>&1 || echo odbcinst-failed; ";
            if (removals)
                theirs += "odbcinst -u -d -n FLIP" + n + " >/dev/null 2>&1 || echo odbcinst-failed; ";
        }
    }
    theirs += ") & ";
    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    std::string ours = "( " + program + " /UnRegister >/dev/null 2>&1; echo \"removal=$?\"; " + program +
                       " /Register >/dev/null 2>&1; echo \"register=$?\" ) & ";
    for (int run = 0; run < 4; ++run)
        ours += "sleep 0." + std::to_string(run * 2 + 1) + "; ( out=$(" + program +
                " /Register 2>&1); echo \"register=$? $out\" | tr '\\n' ' '; echo ) & ";
    const CommandResult r = runCommand("sh -c " + shellQuoted(theirs + ours + "wait"), cfg.env(), "", 240);
    EXPECT_EQ(r.output.find("odbcinst-failed"), std::string::npos) << r.output;
    EXPECT_EQ(countOf(r.output, "register=0"), 5u) << r.output;
    EXPECT_EQ(countOf(r.output, "removal=0"), 1u) << r.output;
    const std::string after = cfg.odbcinst();
    SCOPED_TRACE(r.output + "\n" + after);
    const IniText file(after, true);
    for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(file.value("Other" + n, "Driver").value_or("<lost>"), "/opt/other/libo" + n + ".so");
        EXPECT_EQ(file.value("Other" + n, "Threading").value_or("<lost>"), std::to_string(i % 4));
    }
    for (int k = 0; k < kNames; ++k) {
        const std::string n = std::to_string(k);
        EXPECT_EQ(file.value("THEIRS" + n, "Setup").value_or("<lost>"), "/opt/t/s" + n + ".so");
        if (removals) { // each install counted (the same window as below)
            EXPECT_EQ(file.value("THEIRS" + n, "UsageCount").value_or("<lost>"), std::to_string(kRounds));
        }
        EXPECT_FALSE(file.hasSection("FLIP" + n)) << k;
    }
    EXPECT_EQ(countOf(after, "[Quorvane Driver]"), 1u);
    EXPECT_EQ(file.value("Quorvane Driver", "Driver").value_or("<lost>"), (cfg.bin() / "libksquorvane.so").string());
}

TEST_F(CfgSharedFiles, RegistrationsBesideOdbcinstDriverInstallsLoseNoDriver)
{
    registrationsBesideOdbcinst(cfg, false);
}

// odbcinst's install that opens the file the moment a registration replaces
// it must never be missing from the path once it is done: the next odbcinst
// command (here a removal of the driver just installed, which finds nothing
// and says success when the driver is missing) would act on a file without
// it, and the registration's merge then bring the removed driver back.
TEST_F(CfgSharedFiles, RegistrationsBesideOdbcinstInstallsAndRemovalsLoseNoChange)
{
    registrationsBesideOdbcinst(cfg, true);
}

// A hand-written line longer than unixODBC reads at once, whose rest would
// be read as a section of its own: a change is refused naming the line, and
// the file keeps every byte.
TEST_F(CfgSharedFiles, ALineUnixOdbcReadsInPiecesIsRefusedAndTheFileKeepsItsBytes)
{
    const std::string ini =
        "[Sales]\nDriver=Quorvane Driver\nDESCRIPTION=" + std::string(987, 'd') + "[Evil]\nSERVER=a.example\nPORT=1\n";
    writeFile(systemIni(), ini);
    const CfgRun r = command("Update-DataSource", R"({"DataSourceName":"Sales","ServerName":"10.0.0.1","Port":"2"})");
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("its line 3 is 1005 bytes long; unixODBC reads at most 999 bytes"), std::string::npos)
        << r.out;
    EXPECT_EQ(cfg.odbcini(), ini);
}

// Root's own odbc.ini ($ODBCINI) beside the system one, both with [Sales]: a
// connect as root reads root's own first, and so does quorvanecfg; a change
// it would make in the system file, which no connect of root would read, is
// refused naming root's file.
TEST_F(CfgSharedFiles, RootReadsItsOwnDataSourceBeforeTheSystemOne)
{
    const std::string system = "[Sales]\nDriver=Quorvane Driver\nSERVER=system.example\nPORT=1\n";
    writeFile(systemIni(), system);
    const fs::path own = cfg.dir.path() / "root-odbc.ini";
    writeFile(own, "[Sales]\nDriver=Quorvane Driver\nSERVER=own.example\nPORT=2\n");
    const std::map<std::string, std::string> env = {{"ODBCINI", own.string()}};
    const CfgRun shown = command("Get-DataSource", R"({"DataSourceName":"Sales"})", env);
    EXPECT_NE(shown.out.find("ServerName     : own.example"), std::string::npos) << shown.out;
    // What unixODBC itself reads for a connect (user and system data sources).
    std::map<std::string, std::string> odbcEnv = cfg.env();
    odbcEnv["ODBCINI"] = own.string();
    EXPECT_NE(runCommand("odbcinst -q -s -n Sales", odbcEnv).output.find("SERVER=own.example"), std::string::npos);

    const CfgRun update = command("Update-DataSource", R"({"DataSourceName":"Sales","ServerName":"new.example"})", env);
    EXPECT_NE(update.exitCode, 0);
    EXPECT_EQ(update.out.rfind(kFail + "Failed to update DSN: ", 0), 0u) << update.out;
    EXPECT_NE(update.out.find("the data source \"Sales\" that a connect as this user reads is in the user's own " +
                              own.string() + ", which unixODBC reads before " + systemIni().string()),
              std::string::npos)
        << update.out;
    EXPECT_EQ(cfg.odbcini(), system);
    const CfgRun removal = command("Delete-DataSource", R"({"DataSourceName":"Sales"})", env);
    EXPECT_NE(removal.exitCode, 0);
    EXPECT_EQ(cfg.odbcini(), system);
}

// A key line that starts with a blank in the system odbc.ini: unixODBC reads
// it when it reads that file alone and skips it for a connect. Such a data
// source is neither shown, tested nor changed: the reason names the line.
TEST_F(CfgSharedFiles, AnIndentedKeyOfTheSystemFileIsRefusedWithTheFix)
{
    const std::string system = "[Sales]\nDriver=Quorvane Driver\n  SERVER=indented.example\nSERVER=plain.example\n"
                               "PORT=1\n";
    writeFile(systemIni(), system);
    const std::map<std::string, std::string> env = {{"ODBCINI", (cfg.dir.path() / "none.ini").string()}};
    const std::string fix = "has the key line 3 (\"  SERVER=indented.example\") that starts with a blank";
    for (const auto& [word, json] : std::vector<std::pair<std::string, std::string>>{
             {"Get-DataSource", R"({"DataSourceName":"Sales"})"},
             {"Update-DataSource", R"({"DataSourceName":"Sales","ServerName":"new.example"})"},
             {"Delete-DataSource", R"({"DataSourceName":"Sales"})"}}) {
        const CfgRun r = command(word, json, env);
        EXPECT_NE(r.exitCode, 0) << word;
        EXPECT_NE(r.out.find(fix), std::string::npos) << word << ": " << r.out;
    }
    const CfgRun test = cfg.run({"/Test-DataSource", "Sales", "u", "p"}, std::string(), env);
    EXPECT_NE(test.out.find(fix), std::string::npos) << test.out;
    EXPECT_EQ(cfg.odbcini(), system);
}

// An odbc.ini with a POSIX ACL and an extended attribute keeps both when
// quorvanecfg replaces it; one dated ten minutes ahead is changed at once.
TEST_F(CfgSharedFiles, AFileKeepsItsACLAndOneDatedAheadIsChanged)
{
    if (std::system("command -v setfacl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setfacl and getfacl (package acl) are not installed";
    const std::string ini = shellQuoted(systemIni().string());
    ASSERT_EQ(std::system(("setfacl -m u:1000:rw,g::r,m::rw " + ini).c_str()), 0);
    const std::string before = runCommand("getfacl -c -n -p " + ini, {}).output;
    ASSERT_NE(before.find("user:1000:rw-"), std::string::npos) << before;
    ASSERT_EQ(command("Create-DataSource", R"({"DataSourceName":"Sales","ServerName":"a.example","Port":"1"})").out,
              kOk + "Data source created successfully\n");
    EXPECT_EQ(runCommand("getfacl -c -n -p " + ini, {}).output, before);

    ASSERT_EQ(std::system(("touch -d '+10 minutes' " + ini).c_str()), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Sales","Port":"2"})").out,
              kOk + "Data source updated successfully\n");
    // Well below the ten minutes the file's date would make a wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(cfg.odbcini().find("PORT=2\n"), std::string::npos);
}

// A settings file that others may write: the certificate switch read from it
// is shown off (not honoured), and the user's "false" is still what is saved,
// with no other key written than the save's time stamp.
TEST_F(CfgSharedFiles, AGivenSettingIsSavedFromAnUntrustedFile)
{
    const fs::path settings = cfg.dataFolder() / "Quorvane.config";
    fs::create_directories(cfg.dataFolder());
    writeFile(settings, "IgnoreInvalidCert=1\nhttpTimeout=7\n");
    ASSERT_EQ(::chmod(settings.c_str(), 0664), 0);
    const auto savedWithoutStamp = [&settings]() {
        std::string text = readFile(settings);
        const size_t at = text.find("LastUpdatedTime=");
        if (at != std::string::npos)
            text.erase(at, text.find('\n', at) + 1 - at);
        return text;
    };
    EXPECT_NE(cfg.run({"/Get-AdvancedSettings"}).out.find("IgnoreInvalidCertificate: false"), std::string::npos)
        << cfg.run({"/Get-AdvancedSettings"}).out;
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"IgnoreInvalidCertificate":"false"})").out,
              kOk + "Settings updated successfully.\n");
    EXPECT_EQ(savedWithoutStamp(), "IgnoreInvalidCert=0\nhttpTimeout=7\n");
    // Another key given leaves the switch as the file has it.
    writeFile(settings, "IgnoreInvalidCert=1\nhttpTimeout=7\n");
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"MaxRowsFetched":"5"})").out,
              kOk + "Settings updated successfully.\n");
    EXPECT_EQ(savedWithoutStamp(), "IgnoreInvalidCert=1\nhttpTimeout=7\nMaxRowsFetched=5\n");
}

// unixODBC finds [Sales] for "sales" too: the lists follow the data source
// whatever the spelling, and go with it when it is deleted, together with
// its line in [ODBC Data Sources]; what the name then reaches is said.
TEST_F(CfgSharedFiles, ListsFollowTheDataSourceInAnySpellingAndGoWithIt)
{
    ASSERT_EQ(command("Create-DataSource", R"({"DataSourceName":"Sales","ServerName":"a.example","Port":"1"})").out,
              kOk + "Data source created successfully\n");
    writeFile(systemIni(), "[ODBC Data Sources]\nSales=Quorvane Driver\n\n" + cfg.odbcini() +
                               "\n[sales]\nDriver=Other Driver\nDatabase=x\n");
    EXPECT_EQ(command("Add-SubjectArea", R"({"DataSourceName":"sales","UserName":"u","SubjectAreas":"A1"})").exitCode,
              0);
    const CfgRun listed = command("Get-SubjectArea", R"({"DataSourceName":"Sales","UserName":"u"})");
    EXPECT_NE(listed.out.find("A1"), std::string::npos) << listed.out;

    const CfgRun removal = command("Delete-DataSource", R"({"DataSourceName":"SALES"})");
    EXPECT_EQ(removal.exitCode, 0) << removal.out;
    EXPECT_NE(removal.out.find("Note: DSN=SALES now reaches another driver's data source of that name "
                               "(Driver=Other Driver)."),
              std::string::npos)
        << removal.out;
    EXPECT_EQ(cfg.odbcini(), "[ODBC Data Sources]\n\n[sales]\nDriver=Other Driver\nDatabase=x\n");
    EXPECT_EQ(fs::is_empty(cfg.dataFolder() / "cache"), true);
}

} // namespace
