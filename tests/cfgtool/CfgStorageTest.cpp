// odbc.ini and the settings file belong to the machine: each command changes
// the lines it names and no other byte, values are stored as given (braces
// and separators included) and read back so by unixODBC, and parallel runs
// lose nothing.
#include "CfgSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace
{

const std::string kFail = "\n Status  : Failure \n Message : ";
const std::string kOk = "\n Status  : Success \n Message : ";

const std::string kMachineIni = "; the machine's data sources\n"
                                "[QVT]\n"
                                "Driver = Quorvane Driver\n"
                                "DESCRIPTION={Finance}\n"
                                "SERVER=old.example\n"
                                "PORT=1\n"
                                "UID=alice\n"
                                "Trace=Yes\n"
                                "\n"
                                "# the other driver's\n"
                                "[Other Sales]\n"
                                "Driver=Other Driver\n"
                                "Database=prod\n";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

class CfgStorage : public testing::Test
{
  protected:
    CfgInstall cfg;

    std::string command(const std::string& word, const std::string& jsonText)
    {
        return cfg.run({"/" + word, cfg.json("args.json", jsonText)}).out;
    }
    // What unixODBC's own tool reads of a data source.
    std::string odbcinstSection(const std::string& name) const
    {
        return runCommand("odbcinst -q -s -n " + shellQuoted(name), cfg.env()).output;
    }
};

struct StorageCase {
    const char* name;
    const char* word;
    std::string json;
    std::string output;
    std::function<std::string(const std::string&)> expectedFile; // from the file before the command
};

TEST_F(CfgStorage, EachCommandChangesOnlyWhatItNames)
{
    // A data source written by hand: Latin-1 bytes and a description longer
    // than unixODBC reads whole. Lines an update does not name keep them.
    const std::string latin = "\n[Latin]\nDriver=Quorvane Driver\nDESCRIPTION=Caf\xe9 " + std::string(1200, 'd') +
                              "\nSERVER=latin.example\nPORT=7\nUID=Andr\xe9\n";
    // A header after the first may be indented: unixODBC reads it as one.
    const std::string indented = "\n  [Indented]\nDriver=Quorvane Driver\nSERVER=i\nPORT=9\n";
    const std::string initial = kMachineIni + latin + indented;
    const std::string b4 = "\n[B4]\nDriver=Quorvane Driver\nDESCRIPTION={x};DSN=QVT;A=}\nUseSSO=No\nSSOProvider=\n"
                           "ShowReports=No\nSERVER={bi.example}\nPORT=2\nUID=\nIncludeMyFolderReports=No\n";
    const auto same = [](const std::string& before) { return before; };
    const StorageCase cases[] = {
        // A name in brackets is refused, not read as the section inside them
        // (a name in braces is a name of its own: CfgDataSources).
        {"a name in brackets", "Create-DataSource", R"({"DataSourceName":"[QVT]","ServerName":"h","Port":"2"})",
         kFail + "Failed to create DSN: The data source name \"[QVT]\" holds \"[\"; unixODBC reads a section name up "
                 "to the first \"]\", so no section can have this name; nothing was written.\n",
         same},
        // A value that looks like more keys is one value of its own section.
        {"values with braces and separators", "Create-DataSource",
         R"({"DataSourceName":"B4","Description":"{x};DSN=QVT;A=}","ServerName":"{bi.example}","Port":"2"})",
         kOk + "Data source created successfully\n", [&](const std::string& before) { return before + b4; }},
        {"read back with its braces", "Get-DataSource", R"({"DataSourceName":"B4"})",
         "\n Status : Success \n Data Source Info : \n\t DataSourceName : B4\n\t Description    : {x};DSN=QVT;A=}"
         "\n\t ServerName     : {bi.example}\n\t Port           : 2\n\t Single Sign-On : "
         "\n\t DataSourceType : Subject Areas\n",
         same},
        {"deleting gives the file back", "Delete-DataSource", R"({"DataSourceName":"B4"})",
         kOk + "Data source deleted successfully\n", [&](const std::string&) { return initial; }},
        {"an indented section is deleted whole", "Delete-DataSource", R"({"DataSourceName":"Indented"})",
         kOk + "Data source deleted successfully\n",
         [&](const std::string& before) { return replaced(before, indented, ""); }},
        {"only the port, beside bytes of any encoding and length", "Update-DataSource",
         R"({"DataSourceName":"Latin","Port":"8"})", kOk + "Data source updated successfully\n",
         [](const std::string& before) { return replaced(before, "\nPORT=7\n", "\nPORT=8\n"); }},
        {"the long description replaced, the Latin-1 user kept", "Update-DataSource",
         R"({"DataSourceName":"Latin","Description":"Neu","Single Sign-On":""})",
         kOk + "Data source updated successfully\n",
         [](const std::string& before) {
             return replaced(before, "DESCRIPTION=Caf\xe9 " + std::string(1200, 'd') + "\n", "DESCRIPTION=Neu\n");
         }},
        // An update writes the one line it was given.
        {"only the port", "Update-DataSource", R"({"DataSourceName":"QVT","Port":"443"})",
         kOk + "Data source updated successfully\n",
         [](const std::string& before) { return replaced(before, "PORT=1\n", "PORT=443\n"); }},
        {"a description in braces", "Update-DataSource", R"({"DataSourceName":"qvt","Description":"{Sales}"})",
         kOk + "Data source updated successfully\n",
         [](const std::string& before) { return replaced(before, "={Finance}\n", "={Sales}\n"); }},
        {"only the server", "Update-DataSource", R"({"DataSourceName":"QVT","ServerName":"new.example"})",
         kOk + "Data source updated successfully\n",
         [](const std::string& before) { return replaced(before, "=old.example\n", "=new.example\n"); }},
        {"reports", "Update-DataSource", R"({"DataSourceName":"QVT","DataSourceType":"Reports"})",
         kOk + "Data source updated successfully\n",
         [](const std::string& before) { return replaced(before, "Trace=Yes\n", "Trace=Yes\nShowReports=Yes\n"); }},
    };
    writeFile(cfg.dir.path() / "odbc.ini", initial);
    for (const StorageCase& c : cases) {
        const std::string before = cfg.odbcini();
        EXPECT_EQ(command(c.word, c.json), c.output) << c.name;
        EXPECT_EQ(cfg.odbcini(), c.expectedFile(before)) << c.name;
    }
    // unixODBC itself reads what was written.
    EXPECT_EQ(odbcinstSection("QVT"), "[QVT]\nDriver=Quorvane Driver\nDESCRIPTION={Sales}\nSERVER=new.example\n"
                                      "PORT=443\nUID=alice\nTrace=Yes\nShowReports=Yes\n");
    ASSERT_EQ(command("Create-DataSource",
                      R"({"DataSourceName":"B5","Description":"{x};DSN=QVT;A=}","ServerName":"h","Port":"2"})"),
              kOk + "Data source created successfully\n");
    EXPECT_NE(odbcinstSection("B5").find("\nDESCRIPTION={x};DSN=QVT;A=}\n"), std::string::npos)
        << odbcinstSection("B5");
}

// Provisioning scripts create data sources in parallel: three runs of twelve
// creations each, with another driver's section in the file. Every run's
// data sources are there whole, and the other driver's bytes are untouched.
TEST_F(CfgStorage, ParallelRunsLoseNoDataSource)
{
    writeFile(cfg.dir.path() / "odbc.ini", kMachineIni);
    constexpr int kRuns = 3;
    constexpr int kEach = 12;
    std::string script;
    for (int run = 1; run <= kRuns; ++run) {
        std::string loop;
        for (int i = 1; i <= kEach; ++i) {
            const std::string name = "P" + std::to_string(run) + "_" + std::to_string(i);
            const std::string file =
                cfg.json(name + ".json", R"({"DataSourceName":")" + name + R"(","ServerName":"h)" +
                                             std::to_string(run) + R"(","Port":")" + std::to_string(i) + R"("})");
            loop += shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /Create-DataSource " + shellQuoted(file) +
                    " 2>&1; ";
        }
        script += "( " + loop + ") & ";
    }
    const CommandResult r = runCommand("sh -c " + shellQuoted(script + "wait"), cfg.env(), "", 240);
    EXPECT_EQ(countOf(r.output, "Data source created successfully"), static_cast<size_t>(kRuns * kEach)) << r.output;
    const std::string after = cfg.odbcini();
    EXPECT_EQ(after.compare(0, kMachineIni.size(), kMachineIni), 0) << after;
    for (int run = 1; run <= kRuns; ++run) {
        for (int i = 1; i <= kEach; ++i) {
            const std::string section = "[P" + std::to_string(run) + "_" + std::to_string(i) +
                                        "]\nDriver=Quorvane Driver\nDESCRIPTION=\nUseSSO=No\nSSOProvider=\n"
                                        "ShowReports=No\nSERVER=h" +
                                        std::to_string(run) + "\nPORT=" + std::to_string(i) +
                                        "\nUID=\nIncludeMyFolderReports=No\n";
            EXPECT_NE(after.find(section), std::string::npos) << section << "\n" << after;
        }
    }
    EXPECT_EQ(countOf(after, "["), static_cast<size_t>(2 + kRuns * kEach)) << after;
}

// Two runs at once on one data source, round after round: two updates of
// different keys both land; a delete beside an update ends with the data
// source deleted (the update then found none), never brought back.
TEST_F(CfgStorage, UpdatesAndDeletesAtOnceLoseNothingAndBringNothingBack)
{
    writeFile(cfg.dir.path() / "odbc.ini", kMachineIni);
    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    auto atOnce = [&](const std::string& first, const std::string& second) {
        const std::string script =
            "( " + program + " " + first + " 2>&1 ) & ( " + program + " " + second + " 2>&1 ) & wait";
        return runCommand("sh -c " + shellQuoted(script), cfg.env(), "", 60).output;
    };
    const std::string updated = "Data source updated successfully";
    for (int round = 0; round < 10; ++round) {
        const std::string description = "Round " + std::to_string(round);
        const std::string port = std::to_string(1000 + round);
        const std::string out = atOnce(
            "/Update-DataSource " +
                shellQuoted(cfg.json("d.json", R"({"DataSourceName":"QVT","Description":")" + description + "\"}")),
            "/Update-DataSource " +
                shellQuoted(cfg.json("p.json", R"({"DataSourceName":"QVT","Port":")" + port + "\"}")));
        EXPECT_EQ(countOf(out, updated), 2u) << out;
        const std::string ini = cfg.odbcini();
        EXPECT_NE(ini.find("\nDESCRIPTION=" + description + "\n"), std::string::npos) << round << "\n" << ini;
        EXPECT_NE(ini.find("\nPORT=" + port + "\n"), std::string::npos) << round << "\n" << ini;
    }
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(command("Create-DataSource", R"({"DataSourceName":"Gone","ServerName":"h","Port":"1"})"),
                  kOk + "Data source created successfully\n");
        const std::string out =
            atOnce("/Delete-DataSource " + shellQuoted(cfg.json("del.json", R"({"DataSourceName":"Gone"})")),
                   "/Update-DataSource " + shellQuoted(cfg.json("up.json", R"({"DataSourceName":"Gone","Port":")" +
                                                                               std::to_string(2000 + round) + "\"}")));
        EXPECT_EQ(countOf(out, "Data source deleted successfully"), 1u) << out;
        // The update refused: the data source deleted before it, or right
        // after it was written (the removal stands).
        const bool refused = out.find("does not exist") != std::string::npos ||
                             out.find("not found") != std::string::npos ||
                             out.find("removed [Gone]") != std::string::npos;
        EXPECT_TRUE(refused || out.find(updated) != std::string::npos) << out;
        EXPECT_EQ(cfg.odbcini().find("[Gone]"), std::string::npos) << round << "\n" << out << cfg.odbcini();
    }
    EXPECT_EQ(cfg.odbcini().compare(0, 32, kMachineIni.substr(0, 32)), 0);
}

// A listing of every data source while another run deletes them one by
// one: a data source deleted between the listing's read of the names and its
// read of the data source is left out; the listing never fails for it, and
// shows each data source it lists whole.
TEST_F(CfgStorage, AListingBesideDeletesShowsWhatIsThereAndNeverFails)
{
    constexpr int kCount = 5;
    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    // Many data sources that stay make each listing long enough for deletes
    // to fall inside it.
    std::string kept;
    for (int i = 1; i <= 300; ++i)
        kept += "\n[K" + std::to_string(i) + "]\nDriver=Quorvane Driver\nSERVER=k\nPORT=1\n";
    std::string ini = kMachineIni + kept;
    std::string deletes;
    for (int i = 1; i <= kCount; ++i) {
        const std::string name = "L" + std::to_string(i);
        ini += "\n[" + name + "]\nDriver=Quorvane Driver\nSERVER=h" + name + "\nPORT=1\n";
        deletes += program + " /Delete-DataSource " +
                   shellQuoted(cfg.json("del" + name + ".json", R"({"DataSourceName":")" + name + "\"}")) +
                   " >/dev/null 2>&1; ";
    }
    writeFile(cfg.dir.path() / "odbc.ini", ini);
    const std::string all = shellQuoted(cfg.json("all.json", R"({"DataSourceName":"ALL"})"));
    const std::string script = "( " + deletes + ") & d=$!; while kill -0 $d 2>/dev/null; do " + program +
                               " /Get-DataSource " + all + " 2>&1; echo @@; done; wait";
    const std::string out = runCommand("sh -c " + shellQuoted(script), cfg.env(), "", 120).output;
    size_t listings = 0;
    for (size_t at = 0, end; (end = out.find("@@\n", at)) != std::string::npos; at = end + 3) {
        const std::string one = out.substr(at, end - at);
        ++listings;
        EXPECT_NE(one.find("Status : Success"), std::string::npos) << one;
        EXPECT_EQ(one.find("Failure"), std::string::npos) << one;
        for (int i = 1; i <= kCount; ++i) {
            const std::string name = "L" + std::to_string(i);
            const size_t shown = one.find("DataSourceName : " + name + "\n");
            if (shown != std::string::npos) {
                EXPECT_NE(one.find("ServerName     : h" + name + "\n", shown), std::string::npos) << one;
            }
        }
    }
    EXPECT_GT(listings, 0u) << out;
    EXPECT_EQ(cfg.odbcini(), kMachineIni + kept);
}

// unixODBC's own writer (odbcinst -i -s rewrites odbc.ini in place, without
// a lock) beside Create-DataSource runs: the file's thousand sections never
// vanish, whichever program writes last.
TEST_F(CfgStorage, UnixOdbcsWriterBesideLosesNoSection)
{
    std::string existing;
    for (int i = 0; i < 1000; ++i)
        existing += "[Old" + std::to_string(i) + "]\nDriver=Other Driver\nDatabase=db" + std::to_string(i) + "\n\n";
    writeFile(cfg.dir.path() / "odbc.ini", existing);
    constexpr int kEach = 12;
    std::string theirs, ours;
    for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        const std::string tmpl =
            cfg.json("t" + n + ".ini", "[Their" + n + "]\nDriver=Other Driver\nDatabase=t" + n + "\n");
        theirs += "odbcinst -i -s -f " + shellQuoted(tmpl) + " >/dev/null 2>&1; ";
        const std::string args =
            cfg.json("c" + n + ".json", R"({"DataSourceName":"New)" + n + R"(","ServerName":"h","Port":"1"})");
        ours +=
            shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /Create-DataSource " + shellQuoted(args) + " 2>&1; ";
    }
    const CommandResult r =
        runCommand("sh -c " + shellQuoted("( " + theirs + ") & ( " + ours + ") & wait"), cfg.env(), "", 240);
    const std::string after = cfg.odbcini();
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(after.find("[Old" + std::to_string(i) + "]"), std::string::npos) << i << "\n" << r.output;
    // Each run said what became of it.
    EXPECT_EQ(countOf(r.output, "Status  :"), static_cast<size_t>(kEach)) << r.output;
}

// One rule for what is stored: a port is the digits of 1 to 65535 (leading
// zeros as HTTP allows them, for "00001" and "065535" alike); a name the
// Driver Manager cannot hand to the driver is refused with the reason; a
// subject-area list with a name left out stores nothing.
TEST_F(CfgStorage, WhatCannotBeUsedIsRefusedWithTheReason)
{
    writeFile(cfg.dir.path() / "odbc.ini", kMachineIni);
    const std::pair<std::string, std::string> ports[] = {
        {"00001", kOk + "Data source created successfully\n"},
        {"065535", kOk + "Data source created successfully\n"},
        {"0000", kFail + "Failed to create DSN: Port (PORT in odbc.ini) is \"0000\", not a port number (1-65535); "
                         "nothing was written.\n"},
        {"0065536", kFail + "Failed to create DSN: Port (PORT in odbc.ini) is \"0065536\", not a port number "
                            "(1-65535); nothing was written.\n"},
    };
    int n = 0;
    for (const auto& [port, answer] : ports) {
        const std::string name = "Port" + std::to_string(++n);
        EXPECT_EQ(command("Create-DataSource",
                          R"({"DataSourceName":")" + name + R"(","ServerName":"h","Port":")" + port + R"("})"),
                  answer)
            << port;
        const bool stored = cfg.odbcini().find("[" + name + "]\nDriver=Quorvane Driver\n") != std::string::npos;
        EXPECT_EQ(stored, answer.find("Success") != std::string::npos) << port;
    }

    const std::string before = cfg.odbcini();
    EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":"Sales\ud83d\udcca","ServerName":"h","Port":"1"})"),
              kFail +
                  "Failed to create DSN: The data source name \"Sales\xF0\x9F\x93\x8A\" holds U+1F4CA at character 6, "
                  "outside the Basic Multilingual Plane; the Driver Manager (unixODBC) cannot pass such a name to "
                  "the driver, so no application could connect with it; nothing was written.\n");
    EXPECT_EQ(cfg.odbcini(), before);

    // A file unixODBC would read no data source of is refused before
    // anything is written: a byte-order mark, a line before the first header.
    const std::string args = cfg.json("bom.json", R"({"DataSourceName":"New","ServerName":"h","Port":"1"})");
    for (const auto& [bytes, reason] : {std::make_pair("\xEF\xBB\xBF" + kMachineIni, std::string("byte-order mark")),
                                        std::make_pair("Stray=1\n" + kMachineIni, std::string("its line 1"))}) {
        writeFile(cfg.dir.path() / "odbc.ini", bytes);
        const CfgRun r = cfg.run({"/Create-DataSource", args});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.out.find(kFail + "Failed to create DSN"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(reason), std::string::npos) << r.out;
        EXPECT_EQ(cfg.odbcini(), bytes);
    }
    // A file size limit (ulimit -f) below the new file's size: an ordinary
    // failure with its reason, not a run ended by SIGXFSZ.
    writeFile(cfg.dir.path() / "odbc.ini", before);
    {
        CfgInstall fresh;
        std::string padding;
        for (int i = 0; i < 1000; ++i)
            padding += "; a comment line of 30 bytes.\n";
        writeFile(fresh.dir.path() / "odbc.ini", kMachineIni + padding);
        const std::string program = shellQuoted((fresh.bin() / "quorvanecfg").string());
        const std::string limitArgs = fresh.json("new.json", R"({"DataSourceName":"New","ServerName":"h","Port":"1"})");
        // The limit in a shell of its own; the environment reaches the program.
        const CommandResult limited = runCommand(
            "sh -c " + shellQuoted("ulimit -f 20; exec " + program + " /Create-DataSource " + shellQuoted(limitArgs)),
            fresh.env());
        EXPECT_EQ(limited.exitCode, 1) << limited.output;
        EXPECT_NE(limited.output.find("the file size limit of this process (ulimit -f)"), std::string::npos)
            << limited.output;
        EXPECT_EQ(fresh.odbcini(), kMachineIni + padding);
    }

    ASSERT_EQ(command("Add-SubjectArea", R"({"DataSourceName":"QVT","UserName":"u","SubjectAreas":"Sales"})"),
              kOk + "SubjectArea(s) added successfully.\n");
    EXPECT_EQ(command("Add-SubjectArea", R"({"DataSourceName":"QVT","UserName":"u","SubjectAreas":"A,,B"})"),
              kFail + "Please provide a valid Subject Area name: item 2 of SubjectAreas \"A,,B\" is empty; nothing "
                      "was added.\n");
    EXPECT_EQ(command("Get-SubjectArea", R"({"DataSourceName":"QVT","UserName":"u"})"),
              "\n Status : Success\n Subject Areas : \n\tSales\n\n");
}

// Two runs adding subject areas to one user's list at once keep both's.
TEST_F(CfgStorage, ParallelListChangesLoseNoEntry)
{
    writeFile(cfg.dir.path() / "odbc.ini", kMachineIni);
    constexpr int kRuns = 2;
    constexpr int kEach = 8;
    std::string script;
    for (int run = 1; run <= kRuns; ++run) {
        std::string loop;
        for (int i = 1; i <= kEach; ++i) {
            const std::string file = cfg.json("sa" + std::to_string(run) + "_" + std::to_string(i) + ".json",
                                              R"({"DataSourceName":"QVT","UserName":"u","SubjectAreas":"SA)" +
                                                  std::to_string(run) + "_" + std::to_string(i) + R"("})");
            loop += shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /Add-SubjectArea " + shellQuoted(file) +
                    " 2>&1; ";
        }
        script += "( " + loop + ") & ";
    }
    const CommandResult r = runCommand("sh -c " + shellQuoted(script + "wait"), cfg.env(), "", 240);
    EXPECT_EQ(countOf(r.output, "SubjectArea(s) added successfully."), static_cast<size_t>(kRuns * kEach)) << r.output;
    const std::string list = command("Get-SubjectArea", R"({"DataSourceName":"QVT","UserName":"u"})");
    for (int run = 1; run <= kRuns; ++run) {
        for (int i = 1; i <= kEach; ++i) {
            const std::string name = "\tSA" + std::to_string(run) + "_" + std::to_string(i) + "\n";
            EXPECT_NE(list.find(name), std::string::npos) << name << list;
        }
    }
}

// Registrations run at once take turns on odbcinst.ini: one entry of this
// driver, and another driver's lines as they were.
TEST_F(CfgStorage, ParallelRegistrationsLeaveOneEntryAndTheOtherDrivers)
{
    const std::string other = "; drivers of this machine\n[Other Driver]\nDriver=/opt/other/libother.so\n"
                              "# tuned by hand\nFileUsage=1\n";
    writeFile(cfg.dir.path() / "odbcinst.ini", other);
    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    std::string script;
    for (int run = 0; run < 3; ++run)
        script += "( " + program + " /Register; echo \"exit $?\" ) & ";
    const CommandResult r = runCommand("sh -c " + shellQuoted(script + "wait"), cfg.env(), "", 240);
    EXPECT_EQ(countOf(r.output, "exit 0"), 3u) << r.output;
    const std::string ini = cfg.odbcinst();
    EXPECT_EQ(ini.compare(0, other.size(), other), 0) << ini;
    EXPECT_EQ(countOf(ini, "[Quorvane Driver]"), 1u) << ini;
    EXPECT_NE(ini.find("\nDriver=" + (cfg.bin() / "libksquorvane.so").string() + "\n"), std::string::npos) << ini;
}

// Update-AdvancedSettings writes the keys it was given: the other settings,
// the null date among them, comments and keys of others stay byte for byte.
TEST_F(CfgStorage, AdvancedSettingsKeepWhatTheyWereNotGiven)
{
    const std::string settingsFile = (cfg.dataFolder() / "Quorvane.config").string();
    ASSERT_EQ(
        command("Update-AdvancedSettings", R"j({"NullDateValue(forPowerBI)":"2020-12-31","MaxRowsFetched":"5"})j"),
        kOk + "Settings updated successfully.\n");
    const std::string written = readFile(settingsFile);
    ASSERT_NE(written.find("\nMaxRowsFetched=5\n"), std::string::npos) << written;
    const std::string edited = "; tuned by the administrator\n" +
                               replaced(written, "\nMaxRowsFetched=5\n", "\n# rows\nMaxRowsFetched=5\n") +
                               "[custom]\nMine=1\n";
    writeFile(settingsFile, edited);
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"MaxRowsFetched":"1000"})"),
              kOk + "Settings updated successfully.\n");
    // Each save stamps its time on the stamp's own line.
    const auto stampOf = [](const std::string& text) {
        const size_t at = text.find("\nLastUpdatedTime=");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at + 1) - at);
    };
    const std::string saved = readFile(settingsFile);
    ASSERT_FALSE(stampOf(saved).empty()) << saved;
    EXPECT_NE(stampOf(saved), stampOf(edited));
    EXPECT_EQ(saved, replaced(replaced(edited, "MaxRowsFetched=5\n", "MaxRowsFetched=1000\n"), stampOf(edited),
                              stampOf(saved)));
    EXPECT_NE(cfg.run({"/Get-AdvancedSettings"}).out.find("NullDateValue(forPowerBI): 2020-12-31\n"),
              std::string::npos);
}

} // namespace
