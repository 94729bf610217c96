// quorvanecfg as a process: registration, the command line, the data-source
// and settings commands, the connection test and the process clean-up.
#include "CfgSupport.h"
#include "core/TextHelpers.h"
#include "core/TimeHelpers.h"
#include "tests/TestChild.h"
#include "tests/fakes/FakeBiProcess.h"

#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace
{

const std::string kFail = "\n Status  : Failure \n Message : ";
const std::string kOk = "\n Status  : Success \n Message : ";

TEST(CfgRegistration, RegisterWritesOneDriverEntryAndRunsTheServiceSwitchesInOrder)
{
    CfgInstall cfg;
    // Registering twice still leaves one entry.
    for (int i = 0; i < 2; ++i) {
        const CfgRun r = cfg.run({"/Register"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "");
    }
    const std::string ini = cfg.odbcinst();
    EXPECT_EQ(countOf(ini, "[Quorvane Driver]"), 1u) << ini;
    EXPECT_NE(ini.find("Driver=" + (cfg.bin() / "libksquorvane.so").string()), std::string::npos) << ini;
    EXPECT_EQ(cfg.serviceLog(), "/uninstall\n/install\n/setsecurity\n/uninstall\n/install\n/setsecurity\n");

    // UnRegister then Register in one run: unregistered first, then again registered.
    EXPECT_EQ(cfg.run({"/UnRegister", "--register"}).exitCode, 0);
    EXPECT_EQ(countOf(cfg.odbcinst(), "[Quorvane Driver]"), 1u);
    EXPECT_EQ(cfg.serviceLog().substr(std::string("/uninstall\n/install\n/setsecurity\n").size() * 2),
              "/uninstall\n/uninstall\n/install\n/setsecurity\n");

    EXPECT_EQ(cfg.run({"/unregister"}).exitCode, 0);
    EXPECT_EQ(cfg.odbcinst().find("[Quorvane Driver]"), std::string::npos) << cfg.odbcinst();

    // The service program runs with its own small environment, never the
    // caller's: the data folder it needs, no password, nothing else.
    EXPECT_EQ(cfg.run({"/Register"}, "", {{"QUORVANE_PASSWORD", "Env-Pw_68"}}).exitCode, 0);
    const std::string environment = readFile(cfg.dir.path() / "service.env");
    EXPECT_NE(environment.find("ALLUSERSPROFILE=" + cfg.dir.str() + "\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
              std::string::npos)
        << environment;
    EXPECT_EQ(environment.find("Env-Pw_68"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("ODBCINI="), std::string::npos) << environment;
}

// /Register changes the entry where it stands and keeps an administrator's
// keys in it; when odbcinst.ini cannot be changed, /Register and /UnRegister
// fail and say why, and the file keeps every byte.
TEST(CfgRegistration, TheEntryIsChangedWhereItStandsOrTheRunFailsWithTheReason)
{
    CfgInstall cfg;
    const std::string library = (cfg.bin() / "libksquorvane.so").string();
    const std::string head = "; drivers\n[Other]\nDriver=/opt/o.so\n\n";
    const std::string tail = "\n[Later]\nDriver=/opt/l.so\n";
    writeFile(cfg.dir.path() / "odbcinst.ini", head +
                                                   "[Quorvane Driver]\nDriver=/old/libksquorvane.so\nThreading=0\n"
                                                   "DontDLClose=1\n" +
                                                   tail + "\n[Quorvane Driver]\nDriver=/again.so\n");
    ASSERT_EQ(cfg.run({"/Register"}).exitCode, 0);
    EXPECT_EQ(cfg.odbcinst(), head + "[Quorvane Driver]\nDriver=" + library + "\nThreading=0\nDontDLClose=1\n" +
                                  "Description=Quorvane ODBC driver for BI servers\nSetup=" + library +
                                  "\nUsageCount=1\n" + tail);

    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    const std::string ini = (cfg.dir.path() / "odbcinst.ini").string();
    const std::string bom = "\xEF\xBB\xBF[Other]\nDriver=/opt/o.so\n";
    const std::pair<std::string, std::string> unchangeable[] = {{"byte-order mark", bom}, {"2 hard links", ""}};
    for (const auto& [reason, bytes] : unchangeable) {
        writeFile(ini, bytes.empty() ? head + "[Quorvane Driver]\nDriver=/old/libksquorvane.so\n" : bytes);
        if (bytes.empty()) {
            ASSERT_EQ(::link(ini.c_str(), (cfg.dir.path() / "linked.ini").c_str()), 0);
        }
        const std::string before = cfg.odbcinst();
        const std::string log = cfg.serviceLog();
        for (const char* option : {" /Register", " /UnRegister"}) {
            const CommandResult r = runCommand(program + option, cfg.env());
            EXPECT_NE(r.exitCode, 0) << option << " " << reason;
            EXPECT_NE(r.output.find("failed: "), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
            EXPECT_EQ(cfg.odbcinst(), before) << option << " " << reason;
        }
        // A registration that failed installs no service.
        EXPECT_EQ(cfg.serviceLog(), log + "/uninstall\n") << reason;
    }
}

TEST(CfgRegistration, WithoutTheDriverLibraryNothingIsRegisteredAndTheServiceIsLeftAlone)
{
    CfgInstall cfg(false);
    // A failure, and the exit status says so (the reason goes to standard error).
    const CfgRun r = cfg.run({"/Register"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "quorvanecfg: the driver library " + (cfg.bin() / "libksquorvane.so").string() +
                         " could not be loaded; nothing was registered\n");
    EXPECT_EQ(cfg.odbcinst().find("[Quorvane Driver]"), std::string::npos);
    EXPECT_EQ(cfg.serviceLog(), "");
}

// A registration without its session service is a failure: with the
// service program missing nothing is registered; a service step that fails
// fails the run.
TEST(CfgRegistration, AMissingOrFailingServiceProgramFailsTheRun)
{
    CfgInstall cfg;
    std::filesystem::remove(cfg.bin() / "ksqvservice");
    const CfgRun missing = cfg.run({"/Register"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(cfg.odbcinst().find("[Quorvane Driver]"), std::string::npos) << cfg.odbcinst();

    // A service program that refuses /install: the driver is registered,
    // the run still fails, and /setsecurity was tried all the same.
    const std::string service = (cfg.bin() / "ksqvservice").string();
    writeFile(service, "#!/bin/sh\necho \"$@\" >> " + shellQuoted((cfg.dir.path() / "service.log").string()) +
                           "\n[ \"$1\" != /install ]\n");
    std::filesystem::permissions(service, std::filesystem::perms::owner_all);
    const CfgRun failing = cfg.run({"/Register"});
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_EQ(cfg.serviceLog(), "/uninstall\n/install\n/setsecurity\n");
    // The reasons are on standard error.
    const CommandResult said = runCommand(shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /Register", cfg.env());
    EXPECT_EQ(said.output,
              "quorvanecfg: the service program " + service + " /install failed (exit status 1); see its log\n");
    std::filesystem::remove(service);
    const CommandResult gone = runCommand(shellQuoted((cfg.bin() / "quorvanecfg").string()) + " /Register", cfg.env());
    EXPECT_EQ(gone.output, "quorvanecfg: the service program " + service +
                               " cannot be run: No such file or directory; nothing was registered\n");
}

// A normal user cannot change the machine's registration: /Register and
// /UnRegister say so, fail, and run nothing (the user's own session service
// would otherwise be stopped by the service program's /uninstall).
TEST(CfgAsNormalUser, RegistrationIsRefusedAndNoServiceSwitchRuns)
{
    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    CfgInstall cfg;
    ASSERT_EQ(cfg.run({"/Register"}).exitCode, 0);
    const std::string registered = cfg.odbcinst();
    const std::string switches = cfg.serviceLog();
    for (const char* option : {"/Register", "/UnRegister"}) {
        const CfgRun r = cfg.runAs(4311, {option});
        EXPECT_EQ(r.exitCode, 1) << option;
        EXPECT_EQ(r.out, std::string("quorvanecfg: ") + option +
                             " changes this machine's ODBC driver list and its session service, which this user "
                             "cannot: " +
                             cfg.dir.str() +
                             "/odbcinst.ini cannot be written by this user (uid 4311): Permission "
                             "denied. Run it as root; nothing was changed.\n");
    }
    EXPECT_EQ(cfg.odbcinst(), registered);
    EXPECT_EQ(cfg.serviceLog(), switches);
}

// The settings are the installation's, root's: a normal user's dialog says
// so at once, without opening; the command fails.
TEST(CfgAsNormalUser, AdvancedSettingsDialogSaysTheSettingsAreRoots)
{
    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script is not installed";
    CfgInstall cfg;
    // A terminal from script(1); its exit status is the program's.
    const CfgRun r = cfg.runAs(4312, {"/Launch-AdvancedSettings"}, true);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("Message : The advanced settings are this installation's and only its administrator (root) "
                         "can change them. " +
                         cfg.dir.str() +
                         " cannot be written by this user (uid 4312): Permission denied. Run "
                         "quorvanecfg /Launch-AdvancedSettings as root; /Get-AdvancedSettings shows "
                         "them."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(cfg.dataFolder() / "Quorvane.config"));
}

// A normal user's own odbc.ini gets the same refusals as root's system file.
TEST(CfgAsNormalUser, OwnDataSourcesRefuseValuesTheFileCannotHold)
{
    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    CfgInstall cfg;
    const std::string good = cfg.json("good.json", R"({"DataSourceName":"Mine","ServerName":"h","Port":"80"})");
    const std::string bad =
        cfg.json("bad.json", R"({"DataSourceName":"Mine","Description":"x\n[Injected]\nDriver=/tmp/evil.so"})");
    for (const char* file : {"good.json", "bad.json"})
        std::filesystem::permissions(cfg.dir.path() / file, std::filesystem::perms(0644));
    ASSERT_EQ(cfg.runAs(4313, {"/Create-DataSource", good}).out, kOk + "Data source created successfully\n");
    const std::filesystem::path own = cfg.homeOf(4313) / "odbc.ini";
    const std::string before = readFile(own);
    ASSERT_NE(before.find("[Mine]"), std::string::npos) << before;
    const CfgRun r = cfg.runAs(4313, {"/Update-DataSource", bad});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(kFail + "Failed to update DSN: Description (DESCRIPTION in odbc.ini) holds the control "
                                 "character U+000A at character 2"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(own), before);
    EXPECT_EQ(cfg.odbcini(), "") << "the system file was touched";
}

TEST(CfgCommandLine, HelpUnknownOptionsAndTheDialogLaunches)
{
    CfgInstall cfg;
    const CfgRun help = cfg.run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("Usage: quorvanecfg", 0), 0u) << help.out;

    // An unknown element stops the run before anything is done.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/Register", "/Bogus"}, {"Bogus-Word"}, {"/Register", "-x"}}) {
        const CfgRun r = cfg.run(args);
        EXPECT_EQ(r.exitCode, 2) << args.back();
        EXPECT_NE(r.out.find("unknown option"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Usage: quorvanecfg"), std::string::npos) << r.out;
    }
    EXPECT_EQ(cfg.serviceLog(), "");

    // A known word works without "/" too.
    EXPECT_EQ(cfg.run({"get-advancedsettings"}).out.rfind("\n Status : Success\n CustomHTTPTimeout: 5\n", 0), 0u);

    // An unknown Verb-Noun word is a command the dispatcher refuses.
    EXPECT_EQ(cfg.run({"/Frobnicate-Thing"}).out, kFail + "Please provide a valid command.\n");

    // Without a terminal the dialogs cannot be shown: said, and a failure.
    const CfgRun dialog = cfg.run({"/Launch-AdvancedSettings"});
    EXPECT_EQ(dialog.exitCode, 1);
    EXPECT_EQ(dialog.out, kFail +
                              "The advanced settings dialog needs a terminal on standard input and output, and there "
                              "is none. Use /Get-AdvancedSettings and /Update-AdvancedSettings instead.\n");
    const CfgRun list = cfg.run({"/Launch_odbcad32"});
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_NE(list.out.find("needs a terminal on standard input and output: there is none"), std::string::npos)
        << list.out;
}

// An answer that cannot be written (standard output on a full disk) is no
// success: the run fails and says so on standard error, keeping the
// command's own failure status. A refusal is standard error's own text, and
// reaches the user whatever standard output is.
TEST(CfgCommandLine, AnAnswerThatCannotBeWrittenFailsTheRun)
{
    CfgInstall cfg;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 1, "quorvanecfg: the output could not be written"},
        {{"/Get-AdvancedSettings"}, 1, "quorvanecfg: the output could not be written"},
        {{"/Frobnicate-Thing"}, 1, "Please provide a valid command."}, // a refused command: its failure stands
        {{"/Bogus"}, 2, "quorvanecfg: unknown option '/Bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Standard error into the captured pipe, standard output onto /dev/full.
        std::string command =
            "sh -c 'exec \"$0\" \"$@\" 2>&1 >/dev/full' " + shellQuoted((cfg.bin() / "quorvanecfg").string());
        for (const std::string& arg : c.args)
            command += " " + shellQuoted(arg);
        const CommandResult r = runCommand(command, cfg.env());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(CfgCommandLine, LaunchAppRunsTheProgramWithItsArgumentsAndWaits)
{
    CfgInstall cfg;
    const std::string marker = (cfg.dir.path() / "launched").string();
    const CfgRun r = cfg.run({"/LaunchApp", "/bin/sh", "-c", "printf '%s' \"$0\" > \"$1\"", "a b/c", marker});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(marker), "a b/c");
}

TEST(CfgCommandLine, ServiceProgramAnswersHelpAndRefusesUnknownOptions)
{
    const CommandResult help = runCommand(std::string(QV_SERVICE_PATH) + " --help", {});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: ksqvservice", 0), 0u) << help.output;
    const CommandResult bad = runCommand(std::string(QV_SERVICE_PATH) + " --bogus", {});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.output.find("Usage: ksqvservice"), std::string::npos);
}

class CfgDataSources : public testing::Test
{
  protected:
    CfgInstall cfg;

    std::string command(const std::string& word, const std::string& jsonText)
    {
        const CfgRun r = cfg.run({"/" + word, cfg.json("args.json", jsonText)});
        // Every failure ends the program with a non-zero status.
        EXPECT_EQ(r.exitCode, r.out.find("Failure") == std::string::npos ? 0 : 1) << r.out;
        return r.out;
    }

    void create(const std::string& name, const std::string& extra = "")
    {
        ASSERT_EQ(command("Create-DataSource", R"({"DataSourceName":")" + name +
                                                   R"(","Description":"d","ServerName":"bi.example","Port":"9704")" +
                                                   extra + "}"),
                  kOk + "Data source created successfully\n");
    }
};

TEST_F(CfgDataSources, CreateGetUpdateDeleteWithTheirTexts)
{
    // odbc.ini cannot keep the blanks around a value: removed, and said.
    ASSERT_EQ(command("Create-DataSource",
                      R"({"DataSourceName":"Sales","Description":"d","ServerName":"bi.example","Port":"9704",)"
                      R"("Single Sign-On":" WebAuth ","DataSourceType":"reports"})"),
              kOk + "Data source created successfully\n Note: the blanks around Single Sign-On were removed; "
                    "odbc.ini does not keep them.\n");
    const std::string info = "\n Status : Success \n Data Source Info : \n\t DataSourceName : Sales"
                             "\n\t Description    : d\n\t ServerName     : bi.example\n\t Port           : 9704"
                             "\n\t Single Sign-On : WebAuth\n\t DataSourceType : Reports\n";
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":" Sales "})"), info);
    const std::string ini = cfg.odbcini() + readFile(cfg.dir.path() / ".odbc.ini");
    EXPECT_NE(ini.find("UseSSO"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("PWD"), std::string::npos) << ini;

    // Only the port changes; the rest is kept.
    EXPECT_EQ(command("update-datasource", R"({"DataSourceName":"Sales","Port":"443"})"),
              kOk + "Data source updated successfully\n");
    std::string updated = info;
    updated.replace(updated.find("9704"), 4, "443");
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"Sales"})"), updated);

    create("Other");
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"all"})"),
              "\n Status : Success\n Data Sources : "
              "\n\t DataSourceName : Sales\n\t Description    : d\n\t ServerName     : bi.example"
              "\n\t Port           : 443\n\t Single Sign-On : WebAuth\n\t DataSourceType : Reports\n"
              "\n\t DataSourceName : Other\n\t Description    : d\n\t ServerName     : bi.example"
              "\n\t Port           : 9704\n\t Single Sign-On : \n\t DataSourceType : Subject Areas\n");

    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Sales"})"),
              kOk + "Data source deleted successfully\n");
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"Sales"})"),
              kFail + "Provided Data Source name does not exist.\n");
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Sales"})"),
              kFail + "Provided Data Source name does not exist.\n");
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"ALL"})"),
              kFail + "Provided Data Source name does not exist.\n");
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Other"})"),
              kOk + "Data source deleted successfully\n");
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"ALL"})"), "\n Status : Success\n Data Sources : \n");
}

TEST_F(CfgDataSources, RefusedCreatesAndUpdates)
{
    create("Sales");
    const std::string before = cfg.odbcini();
    const std::pair<const char*, std::string> cases[] = {
        {R"({"DataSourceName":"Sales","ServerName":"h","Port":"1"})", "Data source name already exists."},
        {R"({"DataSourceName":"ALL","ServerName":"h","Port":"1"})", "Data source name already exists."},
        {R"({"DataSourceName":"New","ServerName":"h"})",
         "Please provide all the required data source information. Missing or blank: \"Port\"; nothing was written."},
        {R"({"DataSourceName":"New","Port":"1","ServerName":" "})",
         "Please provide all the required data source information. Missing or blank: \"ServerName\"; nothing was "
         "written."},
        {R"({"Port":"1"})", "Please provide all the required data source information. Missing or blank: "
                            "\"DataSourceName\", \"ServerName\"; nothing was written."},
        {R"({"DataSourceName":"New","ServerName":"h","Port":"1","Single Sign-On":"webauth"})",
         "Please provide the valid Single Sign-On. \"webauth\" is not a single sign-on provider; Single Sign-On "
         "takes one of \"Default\", \"OAM (Oracle Access Manager)\", \"WebAuth\", \"WebAuth(with SAML)\", "
         "\"Taleo\", \"Oracle EBS\", \"Morvela\" (as written), or is left out for none; nothing was written."},
    };
    for (const auto& [json, message] : cases)
        EXPECT_EQ(command("Create-DataSource", json), kFail + message + "\n") << json;
    EXPECT_EQ(cfg.odbcini(), before);
    EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Nope","Port":"1"})"),
              kFail + "Provided Data Source name does not exist.\n");

    // A file the installer cannot write is named.
    const std::string missing = cfg.dir.str() + "/missing";
    const CfgRun r = cfg.run({"/Create-DataSource", cfg.json("new.json", R"({"DataSourceName":"New","ServerName":"h",)"
                                                                         R"("Port":"1"})")},
                             "", {{"ODBCSYSINI", missing}, {"ODBCINI", missing + "/odbc.ini"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kFail + "Failed to create DSN: Unable to create Data Source (" + missing +
                         "/odbc.ini cannot be opened: No such file or directory)\n");
}

// A single sign-on provider that cannot log on on this platform is refused
// where a data source is written, with the reason; one stored by hand is
// shown by Get-DataSource with a note, and Test-DataSource names it rather
// than the network.
TEST_F(CfgDataSources, AProviderThatCannotWorkHereIsRefusedAndNoted)
{
    create("Sales");
    const std::string before = cfg.odbcini();
    const std::string native = R"("Single Sign-On":"Windows Native Authentication")";
    const std::string reason = "Single Sign-On is \"Windows Native Authentication\"; the provider \"Windows Native "
                               "Authentication\" cannot work on this platform";
    EXPECT_NE(command("Create-DataSource", R"({"DataSourceName":"New","ServerName":"h","Port":"1",)" + native + "}")
                  .find(reason),
              std::string::npos);
    EXPECT_NE(command("Update-DataSource", R"({"DataSourceName":"Sales",)" + native + "}").find(reason),
              std::string::npos);
    EXPECT_EQ(cfg.odbcini(), before);

    writeFile(cfg.dir.path() / "odbc.ini", before + "\n[Native]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=1\n"
                                                    "UseSSO=Yes\nSSOProvider=Windows Native Authentication\n");
    const std::string shown = command("Get-DataSource", R"({"DataSourceName":"Native"})");
    EXPECT_NE(shown.find("Single Sign-On : Windows Native Authentication\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n Note: SSOProvider is \"Windows Native Authentication\" in the data source \"Native\""),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("cannot work on this platform"), std::string::npos) << shown;
    const CfgRun tested = cfg.run({"/Test-DataSource", "Native", "alice", "pw"});
    EXPECT_NE(tested.out.find("cannot work on this platform"), std::string::npos) << tested.out;
    EXPECT_EQ(tested.out.find("network connectivity"), std::string::npos) << tested.out;

    // A sign-on that fails is reported as the sign-on's failure, naming
    // where, not as the BI server's network.
    cfg.registerDriver();
    writeFile(cfg.dir.path() / "odbc.ini", before + "\n[Web]\nDriver=Quorvane Driver\nSERVER=http://127.0.0.1\n"
                                                    "PORT=9\nUseSSO=Yes\nSSOProvider=WebAuth\n");
    const CfgRun web = cfg.run({"/Test-DataSource", "Web", "alice", "pw"});
    EXPECT_NE(web.out.find("Single sign-on through \"WebAuth\" failed: "), std::string::npos) << web.out;
    EXPECT_NE(web.out.find("http://127.0.0.1:9"), std::string::npos) << web.out;
    EXPECT_EQ(web.out.find("network connectivity"), std::string::npos) << web.out;
}

// A value odbc.ini cannot hold whole is refused before anything is written,
// naming the key and the limit: the file keeps every byte, another driver's
// data sources and our own included. (unixODBC reads back at most 998 bytes
// of key and value on a line and keeps each value on one line.)
TEST_F(CfgDataSources, ValuesTheFileCannotHoldAreRefusedAndNothingIsWritten)
{
    create("Ours");
    writeFile(cfg.dir.path() / "odbc.ini", "[Foreign]\nDriver=Other Driver\nDatabase=prod\n\n" + cfg.odbcini());
    const std::string before = cfg.odbcini();

    const std::string lineBreak = "; odbc.ini keeps each value on one line and cannot hold line breaks, tabs or "
                                  "other control characters; nothing was written.";
    struct Case {
        std::string member; // JSON text of one member
        std::string message;
    };
    const Case cases[] = {
        {R"("Description":"line1\n[Injected]\nDriver=/tmp/evil.so")",
         "Description (DESCRIPTION in odbc.ini) holds the control character U+000A at character 6" + lineBreak},
        {R"("ServerName":"127.0.0.1\nUID=mallory")",
         "ServerName (SERVER in odbc.ini) holds the control character U+000A at character 10" + lineBreak},
        {R"("ServerName":"h\r")",
         "ServerName (SERVER in odbc.ini) holds the control character U+000D at character 2" + lineBreak},
        {R"("Description":"a\tb")",
         "Description (DESCRIPTION in odbc.ini) holds the control character U+0009 at character 2" + lineBreak},
        {R"("Description":"a\u0000b")",
         "Description (DESCRIPTION in odbc.ini) holds the control character U+0000 at character 2" + lineBreak},
        {R"("Description":"a)"
         "\x7f"
         R"(b")",
         "Description (DESCRIPTION in odbc.ini) holds the control character U+007F at character 2" + lineBreak},
        {R"("Single Sign-On":"WebAuth\n")",
         "Single Sign-On (SSOProvider in odbc.ini) holds the control character U+000A at character 8" + lineBreak},
        {R"("Description":")" + std::string(100000, 'x') + "\"",
         "Description (DESCRIPTION in odbc.ini) is 100000 bytes long; odbc.ini holds at most 987 bytes (UTF-8) "
         "for DESCRIPTION; nothing was written."},
        {R"("Description":")" + std::string(988, 'x') + "\"",
         "Description (DESCRIPTION in odbc.ini) is 988 bytes long; odbc.ini holds at most 987 bytes (UTF-8) for "
         "DESCRIPTION; nothing was written."},
        // 497 two-byte characters are 994 bytes.
        {[] {
             std::string text = R"("ServerName":")";
             for (int i = 0; i < 497; ++i)
                 text += "\xc3\xa9";
             return text + "\"";
         }(),
         "ServerName (SERVER in odbc.ini) is 994 bytes long; odbc.ini holds at most 992 bytes (UTF-8) for SERVER; "
         "nothing was written."},
        {R"("Port":"abc")", "Port (PORT in odbc.ini) is \"abc\", not a port number (1-65535); nothing was written."},
        {R"("Port":"0")", "Port (PORT in odbc.ini) is \"0\", not a port number (1-65535); nothing was written."},
        {R"("Port":"70000")",
         "Port (PORT in odbc.ini) is \"70000\", not a port number (1-65535); nothing was written."},
        {R"("Port":"-1")", "Port (PORT in odbc.ini) is \"-1\", not a port number (1-65535); nothing was written."},
    };
    const std::string base = R"("ServerName":"h","Port":"80")";
    // The other members a create needs; the case's member takes the place of
    // the one of its name (a member given twice is refused).
    auto withBase = [](const std::string& member) {
        std::string text = member;
        for (const std::string other : {R"("ServerName":"h")", R"("Port":"80")"}) {
            const std::string name = other.substr(0, other.find(':') + 1);
            if (member.compare(0, name.size(), name) != 0)
                text += "," + other;
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member.substr(0, 60));
        EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":"New",)" + withBase(c.member) + "}"),
                  kFail + "Failed to create DSN: " + c.message + "\n");
        EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Ours",)" + c.member + "}"),
                  kFail + "Failed to update DSN: " + c.message + "\n");
        EXPECT_TRUE(cfg.odbcini() == before) << "odbc.ini changed";
    }

    // Data-source names: what a section name of odbc.ini cannot carry.
    const std::string refusedName = kFail + "Failed to create DSN: The data source name ";
    const std::pair<std::string, std::string> names[] = {
        {R"(line1\n[Injected])", "holds the control character U+000A at character 6" + lineBreak},
        {R"(a\rb)", "holds the control character U+000D at character 2" + lineBreak},
        {"a]b", "\"a]b\" holds \"]\"; unixODBC reads a section name up to the first \"]\", so no section can "
                "have this name; nothing was written."},
        {"[a", "\"[a\" holds \"[\"; unixODBC reads a section name up to the first \"]\", so no section can "
               "have this name; nothing was written."},
        {std::string(33, 'n'), "\"" + std::string(33, 'n') +
                                   "\" is 33 bytes long; a data source name holds at most 32 bytes (UTF-8); "
                                   "nothing was written."},
        {"odbc data sources", "\"odbc data sources\" is the name of odbc.ini's list of data sources; nothing was "
                              "written."},
    };
    for (const auto& [name, message] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":")" + name + R"(",)" + base + "}"),
                  refusedName + message + "\n");
        EXPECT_TRUE(cfg.odbcini() == before) << "odbc.ini changed";
    }

    // What fits is stored whole and read back whole: 987 bytes of description,
    // a 32-byte name.
    const std::string longest(987, 'd');
    const std::string name32(32, 'n');
    EXPECT_EQ(command("Create-DataSource",
                      R"({"DataSourceName":")" + name32 + R"(","Description":")" + longest + R"(",)" + base + "}"),
              kOk + "Data source created successfully\n");
    EXPECT_NE(command("Get-DataSource", R"({"DataSourceName":")" + name32 + R"("})")
                  .find("Description    : " + longest + "\n"),
              std::string::npos);
    EXPECT_EQ(cfg.odbcini().rfind(before, 0), 0u) << "the sections before it changed";

    // Names a section holds are names, whatever characters of connection
    // strings or keys they hold: created, read and deleted whole.
    for (const std::string name : {"a=b", "x;{y}}", "q'&<%/ \u00fc", "(w)!@*?#,"}) {
        SCOPED_TRACE(name);
        const std::string json = R"({"DataSourceName":")" + name + R"("})";
        EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":")" + name + R"(",)" + base + "}"),
                  kOk + "Data source created successfully\n");
        EXPECT_NE(command("Get-DataSource", json).find("DataSourceName : " + name + "\n"), std::string::npos);
        EXPECT_EQ(command("Delete-DataSource", json), kOk + "Data source deleted successfully\n");
        EXPECT_TRUE(cfg.odbcini().rfind(before, 0) == 0) << "another section changed";
    }
}

// A name given with blanks around it is found and stored without them, and
// the create says so.
TEST_F(CfgDataSources, BlanksAroundTheNameAndTheValuesAreRemovedAndSaid)
{
    EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":" Spaced ","Description":" d ",)"
                                           R"("ServerName":"h","Port":" 80"})"),
              kOk + "Data source created successfully"
                    "\n Note: the blanks around DataSourceName were removed; odbc.ini does not keep them."
                    "\n Note: the blanks around Description were removed; odbc.ini does not keep them."
                    "\n Note: the blanks around Port were removed; odbc.ini does not keep them.\n");
    const std::string ini = cfg.odbcini();
    EXPECT_NE(ini.find("[Spaced]\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("DESCRIPTION=d\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PORT=80\n"), std::string::npos) << ini;
    // A line break is no blank: refused, not trimmed.
    EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":"Other\n","ServerName":"h","Port":"80"})"),
              kFail + "Failed to create DSN: The data source name holds the control character U+000A at character "
                      "6; odbc.ini keeps each value on one line and cannot hold line breaks, tabs or other control "
                      "characters; nothing was written.\n");
    EXPECT_EQ(cfg.odbcini(), ini);
}

// odbc.ini is shared with every driver of the machine: another driver's data
// sources are neither listed, read, changed nor removed, and the file keeps
// every byte of them (comments and layout included).
TEST_F(CfgDataSources, AnotherDriversDataSourcesAreLeftByteForByte)
{
    create("Ours");
    const std::string foreign = "; kept by the other driver's tools\n"
                                "[Foreign]\nDriver=Other Driver\nSERVER=db.example\nDatabase=prod\n\n"
                                "[NoDriver]\nSERVER=x\n\n"
                                "[ByPath]\nDriver=/opt/other/libother.so\nDatabase=test\n\n";
    writeFile(cfg.dir.path() / "odbc.ini", foreign + cfg.odbcini());
    const std::string before = cfg.odbcini();

    const std::pair<const char*, const char*> refused[] = {
        {"Foreign", "Driver=Other Driver"}, {"NoDriver", "no Driver key"}, {"ByPath", "Driver=/opt/other/libother.so"}};
    for (const auto& [name, driver] : refused) {
        const std::string text = kFail + "The data source \"" + name + "\" belongs to another driver (" + driver +
                                 "); Quorvane does not read or change it.\n";
        const std::string arg = std::string(R"({"DataSourceName":")") + name;
        EXPECT_EQ(command("Update-DataSource", arg + R"(","Port":"1"})"), text) << name;
        EXPECT_EQ(command("Delete-DataSource", arg + R"("})"), text) << name;
        EXPECT_EQ(command("Get-DataSource", arg + R"("})"), text) << name;
        EXPECT_EQ(command("Get-SubjectArea", arg + R"(","UserName":"u"})"), text) << name;
        EXPECT_EQ(command("Add-Report", arg + R"(","UserName":"u","ReportList":"/shared/r"})"), text) << name;
        // A name taken by any driver cannot be created again.
        EXPECT_EQ(command("Create-DataSource", arg + R"(","ServerName":"h","Port":"1"})"),
                  kFail + "Data source name already exists.\n")
            << name;
        EXPECT_EQ(cfg.odbcini(), before) << name;
    }
    EXPECT_EQ(cfg.run({"/Test-DataSource", "Foreign", "alice", "pw"}).out,
              "\n Checking connectivity to the server...\n"
              "Connection failed. The data source \"Foreign\" belongs to another driver (Driver=Other Driver); "
              "Quorvane does not read or change it.\n");

    // Only this driver's data sources are listed: by its name in any case, or
    // by the path of its library.
    writeFile(cfg.dir.path() / "odbc.ini", before + "[Lib]\nDriver=" + (cfg.bin() / "libksquorvane.so").string() +
                                               "\nSERVER=lib.example\nPORT=1\n\n[Cased]\nDriver=quorvane DRIVER\n"
                                               "SERVER=c.example\nPORT=2\n");
    const std::string all = command("Get-DataSource", R"({"DataSourceName":"ALL"})");
    for (const char* name : {"Ours", "Lib", "Cased"})
        EXPECT_NE(all.find(std::string("DataSourceName : ") + name + "\n"), std::string::npos) << all;
    for (const char* name : {"Foreign", "NoDriver", "ByPath"})
        EXPECT_EQ(all.find(name), std::string::npos) << all;

    // Changing and removing ours leaves the others' sections in place.
    EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Ours","Port":"443"})"),
              kOk + "Data source updated successfully\n");
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Lib"})"), kOk + "Data source deleted successfully\n");
    const std::string after = cfg.odbcini();
    for (const char* kept :
         {"[Foreign]", "Driver=Other Driver", "Database=prod", "[NoDriver]", "[ByPath]", "Database=test", "[Cased]"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
    EXPECT_EQ(after.find("[Lib]"), std::string::npos) << after;

    // Ours, and a later section of the same name of another driver: the
    // delete takes ours alone, and the other driver's stays byte for byte.
    const std::string theirs = "[Twice]\nDriver=PostgreSQL\nDatabase=sales\n";
    writeFile(cfg.dir.path() / "odbc.ini", after + "[Twice]\nDriver=Quorvane Driver\nSERVER=t\nPORT=1\n\n" + theirs);
    // The answer says where the name now leads.
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Twice"})"),
              kOk + "Data source deleted successfully\n Note: DSN=Twice now reaches another driver's data source of "
                    "that name (Driver=PostgreSQL).\n");
    EXPECT_EQ(cfg.odbcini(), after + theirs);
}

// Each unreadable argument file says what is wrong with it, and where.
TEST_F(CfgDataSources, ArgumentFilesThatCannotBeRead)
{
    const std::string unreadable = kFail + "Unable to read given JSON file. ";
    const std::string folder = cfg.dir.str() + "/";
    const std::pair<const char*, std::string> files[] = {
        {
            "none.json",
            "",
        },
        {"blank.json", " \n\t\n"},
        {"empty.json", "{}"},
        {"broken.json", "{\n  \"DataSourceName\":"},
        {"trailing.json", "{\"DataSourceName\":\"a\"} x"},
        {"array.json", "[\"a\"]"},
        {"number.json", "{\"DataSourceName\":1}"},
        {"nested.json", "{\"DataSourceName\":{\"a\":\"b\"}}"},
        {"latin1.json", "{\"DataSourceName\":\"\xe9\"}"},
        {"twice.json", "{\"DataSourceName\":\"a\",\"UserName\":\"u\",\"DataSourceName\":\"b\"}"},
    };
    const std::string expected[] = {
        folder + "none.json is empty.",
        folder + "blank.json is empty.",
        folder + "empty.json holds an empty object; the command needs its members.",
        folder + "broken.json has a syntax error at line 2, column 20: Invalid value.",
        folder + "trailing.json has a syntax error at line 1, column 24: The document root must not be followed by "
                 "other values.",
        folder + "array.json holds an array where an object of string members (\"DataSourceName\": \"...\") belongs.",
        "The member \"DataSourceName\" of " + folder +
            "number.json is a number; every member's value must be a string (in double quotes).",
        "The member \"DataSourceName\" of " + folder +
            "nested.json is an object; every member's value must be a string (in double quotes).",
        folder + "latin1.json has a syntax error at line 1, column 20: Invalid encoding in string.",
        "The member \"DataSourceName\" appears more than once in " + folder + "twice.json; give each member once.",
    };
    for (size_t i = 0; i < std::size(files); ++i) {
        const CfgRun r = cfg.run({"/Get-DataSource", cfg.json(files[i].first, files[i].second)});
        EXPECT_EQ(r.out, unreadable + expected[i] + "\n") << files[i].first;
        EXPECT_EQ(r.exitCode, 1) << files[i].first;
    }
    EXPECT_EQ(cfg.run({"/Get-DataSource", folder + "missing.json"}).out,
              unreadable + folder + "missing.json does not exist.\n");
    EXPECT_EQ(cfg.run({"/Get-DataSource", cfg.dir.str()}).out, unreadable + cfg.dir.str() + " is not a file.\n");

    // A member no command reads (a typo) is refused, not ignored.
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"x","UserNme":"alice"})"),
              kFail + "Unknown member \"UserNme\" in the JSON file: Get-DataSource reads only \"DataSourceName\".\n");
    EXPECT_EQ(command("Create-DataSource", R"({"DataSourceName":"x","ServerName":"h","Port":"1","Descripton":"d"})"),
              kFail + "Unknown member \"Descripton\" in the JSON file: Create-DataSource reads only "
                      "\"DataSourceName\", \"Description\", \"ServerName\", \"Port\", \"Single Sign-On\", "
                      "\"DataSourceType\", \"IncludeMyFolderReports\", \"UserName\", \"SubjectAreas\", "
                      "\"ReportList\", \"ReportFolderList\".\n");
    // The log names every member but shows the value only of one a command
    // reads and that is no secret: a refused "Password" member by name alone.
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"dsn-68","Password":"Json-Pw_68"})"),
              kFail + "Unknown member \"Password\" in the JSON file: Get-DataSource reads only \"DataSourceName\".\n");
    const std::string log = readFile(cfg.dataFolder() / "logs" / "quorvanecfg.log");
    EXPECT_NE(log.find("Key : [DataSourceName] - Value : [dsn-68]"), std::string::npos) << log;
    EXPECT_NE(log.find("Key : [Password] - Value : [(not logged)]"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << "the value of the misspelt member UserNme";
    // The password's value in no file, message or support bundle, in any
    // form: the table of tests/odbc/SecretPlacesEndToEndTest.cpp.
    EXPECT_EQ(cfg.odbcini(), "");

    // A path in double quotes is read without them; a path with blanks works.
    const std::string spaced = cfg.json("with blank.json", R"({"DataSourceName":"Nope"})");
    EXPECT_EQ(cfg.run({"/Get-DataSource", "\"" + spaced + "\""}).out,
              kFail + "Provided Data Source name does not exist.\n");
    EXPECT_EQ(cfg.run({"/Get-DataSource", spaced}).out, kFail + "Provided Data Source name does not exist.\n");
}

// Every refusal and every failure exits with 1 and says why; the files it
// would have changed keep every byte. Nothing is reported as done unless it
// was.
TEST_F(CfgDataSources, FailuresAreNeverReportedAsSuccess)
{
    create("Ours", R"(,"DataSourceType":"Reports","IncludeMyFolderReports":"Yes")");
    create("Areas");
    ASSERT_EQ(command("Add-Report", R"({"DataSourceName":"Ours","UserName":"alice","ReportList":"/shared/A",)"
                                    R"("ReportFolderList":"/shared/F"})"),
              kOk + "Report(s) added successfully.\n");
    writeFile(cfg.dir.path() / "odbc.ini", "[Other Sales]\nDriver=Other Driver\nSERVER=db\n\n" + cfg.odbcini());
    const std::filesystem::path cache = cfg.dataFolder() / "cache";
    auto snapshot = [&] {
        std::string all = cfg.odbcini();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(cache, ec))
            all += "\n--- " + entry.path().filename().string() + "\n" + readFile(entry.path());
        return all;
    };
    const std::string required = "Please provide all the required data source information. Missing or blank: ";
    const std::string written = "; nothing was written.";
    const std::string notFound = "Provided Data Source name does not exist.";
    const std::string typeWords = "\"; it takes \"Reports\" or \"Subject Areas\" (any case); nothing was written.";
    const std::string mineWords = "\"; it takes \"Yes\" or \"No\" (any case); nothing was written.";
    struct Case {
        const char* verb;
        std::string json;
        std::string out; // the whole answer
    };
    const Case cases[] = {
        // A blank server or port would be stored as an empty key.
        {"Create-DataSource", R"({"DataSourceName":"New","ServerName":"  ","Port":"80"})",
         kFail + required + "\"ServerName\"" + written},
        {"Create-DataSource", R"({"DataSourceName":"New","ServerName":"h","Port":" "})",
         kFail + required + "\"Port\"" + written},
        {"Update-DataSource", R"({"DataSourceName":"Ours","ServerName":""})",
         kFail + required + "\"ServerName\"" + written},
        {"Update-DataSource", R"({"DataSourceName":"Ours","Port":" \t"})", kFail + required + "\"Port\"" + written},
        // "ALL" lists in Get-DataSource only; no command makes an [all] section or list.
        {"Update-DataSource", R"({"DataSourceName":"all","Port":"81"})", kFail + notFound},
        {"Add-SubjectArea", R"({"DataSourceName":"ALL","UserName":"alice","SubjectAreas":"S"})", kFail + notFound},
        {"Add-Report", R"({"DataSourceName":"All","UserName":"alice","ReportList":"/shared/B"})", kFail + notFound},
        // A choice that is neither word nor its opposite.
        {"Create-DataSource", R"({"DataSourceName":"New","ServerName":"h","Port":"80","DataSourceType":"Report"})",
         kFail + "Failed to create DSN: DataSourceType is \"Report" + typeWords},
        {"Update-DataSource", R"({"DataSourceName":"Ours","DataSourceType":"SubjectAreas"})",
         kFail + "Failed to update DSN: DataSourceType is \"SubjectAreas" + typeWords},
        {"Create-DataSource",
         R"({"DataSourceName":"New","ServerName":"h","Port":"80","IncludeMyFolderReports":"true"})",
         kFail + "Failed to create DSN: IncludeMyFolderReports is \"true" + mineWords},
        {"Update-DataSource", R"({"DataSourceName":"Ours","IncludeMyFolderReports":"Y"})",
         kFail + "Failed to update DSN: IncludeMyFolderReports is \"Y" + mineWords},
        // A path that is not in the list is not deleted "successfully".
        {"Delete-Report", R"({"DataSourceName":"Ours","UserName":"alice","ReportList":"/shared/Nope"})",
         "\n Status : Failure\n The following Report(s) not in the list : \n\t/shared/Nope"
         "\n Please try /Get-Report to view the list of Reports added in the list."},
        {"Delete-Report", R"({"DataSourceName":"Ours","UserName":"alice","ReportFolderList":"/shared/G"})",
         "\n Status : Failure\n The following Report Folder(s) not in the list : \n\t/shared/G"
         "\n Please try /Get-Report to view the list of Reports added in the list."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.json);
        const std::string before = snapshot();
        const CfgRun r = cfg.run({std::string("/") + c.verb, cfg.json("case.json", c.json)});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out + "\n");
        EXPECT_TRUE(snapshot() == before) << "a refused command changed a file";
    }
    EXPECT_EQ(cfg.odbcini().find("[all]"), std::string::npos);

    // The stored choices are kept when the file gives them empty, and the
    // words are taken in any case.
    EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Ours","DataSourceType":"","Port":"82"})"),
              kOk + "Data source updated successfully\n");
    EXPECT_NE(command("Get-DataSource", R"({"DataSourceName":"Ours"})").find("DataSourceType : Reports\n"),
              std::string::npos);
    EXPECT_EQ(command("Update-DataSource", R"({"DataSourceName":"Areas","DataSourceType":"subject areas",)"
                                           R"("IncludeMyFolderReports":"NO"})"),
              kOk + "Data source updated successfully\n");

    // Deleting one listed and one unknown report deletes the first, and fails.
    const CfgRun partly = cfg.run({"/Delete-Report", cfg.json("d.json", R"({"DataSourceName":"Ours","UserName":)"
                                                                        R"("alice","ReportList":"/shared/A,/x"})")});
    EXPECT_EQ(partly.exitCode, 1);
    EXPECT_EQ(partly.out, "\n Status : Failure\n The following Report(s) successfully deleted : \n\n\t/shared/A"
                          "\n The following Report(s) not in the list : \n\t/x"
                          "\n Please try /Get-Report to view the list of Reports added in the list.\n");
    EXPECT_EQ(command("Get-Report", R"({"DataSourceName":"Ours","UserName":"alice"})"),
              "\n Status : Success\n Report list is empty\n Report Folder List : \n\t/shared/F\n");
}

// One argument file serves every data-source command: a member another
// command reads is let through, a member no command reads is refused.
TEST_F(CfgDataSources, TheCreateFileAlsoGetsAndDeletes)
{
    const std::string file =
        cfg.json("dsn.json", R"({"DataSourceName":"Sales","Description":"d","ServerName":"h","Port":"80",)"
                             R"("DataSourceType":"Reports","IncludeMyFolderReports":"No","UserName":"alice",)"
                             R"("ReportList":"/shared/R"})");
    const CfgRun created = cfg.run({"/Create-DataSource", file});
    ASSERT_EQ(created.exitCode, 0) << created.out;
    for (const char* verb : {"/Get-DataSource", "/Get-Report", "/Delete-DataSource"}) {
        const CfgRun r = cfg.run({verb, file});
        EXPECT_EQ(r.exitCode, 0) << verb << r.out;
        EXPECT_EQ(r.out.find("Unknown member"), std::string::npos) << verb << r.out;
    }
    EXPECT_EQ(cfg.odbcini().find("[Sales]"), std::string::npos) << cfg.odbcini();
    // A settings key is one a command reads, too; a typo is not.
    EXPECT_EQ(command("Get-DataSource", R"({"DataSourceName":"Sales","MaxRowsFetched":"1"})"),
              kFail + "Provided Data Source name does not exist.\n");
    EXPECT_EQ(command("Delete-DataSource", R"({"DataSourceName":"Sales","DataSourceTyp":"Reports"})"),
              kFail + "Unknown member \"DataSourceTyp\" in the JSON file: Delete-DataSource reads only "
                      "\"DataSourceName\".\n");
}

// A list that cannot be written is a failure that names the file; a list
// that reads back as written is the only success.
TEST_F(CfgDataSources, ListsThatCannotBeSavedAreFailures)
{
    create("Areas");
    create("Reps", R"(,"DataSourceType":"Reports")");
    const std::filesystem::path cache = cfg.dataFolder() / "cache";
    std::filesystem::create_directories(cfg.dataFolder());
    std::filesystem::remove_all(cache);
    writeFile(cache, "not a folder"); // no list can be written under it
    const std::string folder = cache.string();
    // The answer names the list's file (the name in lower case, a digest)
    // and the reason.
    auto expectRefused = [&](const CfgRun& r, const std::string& head, const std::string& what,
                             const std::string& file) {
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const std::string start = head + what + " could not be saved to " + folder + "/" + file + "-";
        EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
        const std::string end = ": " + folder + " is not a folder.\n";
        EXPECT_TRUE(r.out.size() > end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0)
            << r.out;
    };
    struct Case {
        const char* verb;
        const char* json;
        const char* what;
        const char* file;
    };
    const Case cases[] = {
        {"Add-SubjectArea", R"({"DataSourceName":"Areas","UserName":"alice","SubjectAreas":"Sales"})",
         "The Subject Area(s)", "areas"},
        {"Add-Report", R"({"DataSourceName":"Reps","UserName":"alice","ReportList":"/shared/R"})", "The Report(s)",
         "reps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        expectRefused(cfg.run({std::string("/") + c.verb, cfg.json("case.json", c.json)}), kFail, c.what, c.file);
    }
    EXPECT_EQ(readFile(cache), "not a folder");
    // Create-DataSource says the data source was made and its list was not.
    const CfgRun r = cfg.run({"/Create-DataSource", cfg.json("c.json", R"({"DataSourceName":"More","ServerName":"h",)"
                                                                       R"("Port":"1","UserName":"alice",)"
                                                                       R"("SubjectAreas":"Sales"})")});
    expectRefused(r, kOk + "Data source created successfully\n Configuring the Subject Area(s)..." + kFail,
                  "The Subject Area(s)", "more");
}

// A list the user can read but not write: a delete is refused, and the list
// stays as it was.
TEST_F(CfgDataSources, ADeleteFromAListTheUserCannotWriteFails)
{
    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    const uid_t user = 4314;
    const std::string own = cfg.json("own.json", R"({"DataSourceName":"Areas","ServerName":"h","Port":"1",)"
                                                 R"("UserName":"alice","SubjectAreas":"S1,S2"})");
    const std::string del =
        cfg.json("del.json", R"({"DataSourceName":"Areas","UserName":"alice","SubjectAreas":"S1"})");
    for (const std::string& file : {own, del})
        std::filesystem::permissions(file, std::filesystem::perms(0644));
    const CfgRun created = cfg.runAs(user, {"/Create-DataSource", own});
    ASSERT_EQ(created.exitCode, 0) << created.out;
    // The user's own cache folder and list, now root's: readable, not writable.
    const std::filesystem::path cache = cfg.homeOf(user) / ".local/state/Kestrova/Quorvane/cache";
    std::vector<std::filesystem::path> lists;
    for (const auto& entry : std::filesystem::directory_iterator(cache))
        lists.push_back(entry.path());
    ASSERT_EQ(lists.size(), 1u);
    const std::string before = readFile(lists[0]);
    for (const std::filesystem::path& path : {cache, lists[0]}) {
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        std::filesystem::permissions(path, std::filesystem::perms(path == cache ? 0755 : 0644));
    }
    const CfgRun r = cfg.runAs(user, {"/Delete-SubjectArea", del});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kFail + "The Subject Area list could not be saved to " + lists[0].string() + ": " +
                         cache.string() + " cannot be written by this user (uid 4314): Permission denied.\n");
    EXPECT_EQ(readFile(lists[0]), before);
}

TEST_F(CfgDataSources, AdvancedSettingsRoundTripThroughTheSettingsFile)
{
    const std::string settingsFile = (cfg.dataFolder() / "Quorvane.config").string();
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"MaxRowsFetched":"0","SuppressSelectStar":"yes",)"
                                                 R"("CustomHTTPTimeout":"1x"})"),
              kFail +
                  "\n Please enter an integer value for the CustomHTTPTimeout."
                  "\n Only the following values are allowed for the SuppressSelectStar setting: \"true\" , \"false\"."
                  "\n Please enter a value greater than zero for the MaxRowsFetched.\n");
    EXPECT_EQ(command("Update-AdvancedSettings", R"j({"NullDateValue(forPowerBI)":"2021-02-30"})j"),
              kFail + "Please provide the value for NullDateValue(forPowerBI) in the following format: YYYY-MM-DD\n");
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"CustomHTTPTimeout":"99999999999"})"),
              kFail + "\n Please enter an integer value for the CustomHTTPTimeout.\n");

    EXPECT_EQ(command("Update-AdvancedSettings", R"({"CustomHTTPTimeout":"10","IgnoreInvalidCertificate":"TRUE",)"
                                                 R"j("NullDateValue(forPowerBI)":"2020-12-31","MaxRowsFetched":"123",)j"
                                                 R"("TotalRecordsPerReport":"18446744073709551615"})"),
              kOk + "Settings updated successfully.\n");
    EXPECT_NE(readFile(settingsFile).find("httpTimeout=10"), std::string::npos) << readFile(settingsFile);
    const CfgRun get = cfg.run({"/Get-AdvancedSettings"});
    EXPECT_EQ(get.out, "\n Status : Success\n CustomHTTPTimeout: 10\n IgnoreInvalidCertificate: true"
                       "\n SuppressSelectStar: true\n IgnoreTablesWithNoColumns: true"
                       "\n PrefixFolderNameInTableName: false\n NullDateValue(forPowerBI): 2020-12-31"
                       "\n TotalRecordsPerReport: 18446744073709551615\n MaxRowsFetched: 123"
                       "\n EnableQueryLogging: false\n");

    // Every save is stamped, each stamp later than the one before (in the
    // same second too): drivers already running compare it at their next
    // statement and load the new settings.
    const auto stampOf = [&settingsFile]() {
        const std::string text = readFile(settingsFile);
        const size_t at = text.find("LastUpdatedTime=");
        return at == std::string::npos ? std::string() : text.substr(at + 16, text.find('\n', at) - at - 16);
    };
    const std::string firstStamp = stampOf();
    EXPECT_GT(stringToTime(utf8ToWide(firstStamp)), 0) << firstStamp;

    // Only the timeout given: it changes, the rest stays, the null date too.
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"CustomHTTPTimeout":"0"})"),
              kOk + "Settings updated successfully.\n");
    EXPECT_GT(stringToTime(utf8ToWide(stampOf())), stringToTime(utf8ToWide(firstStamp))) << stampOf();
    std::string expected = get.out;
    expected.replace(expected.find("Timeout: 10"), 11, "Timeout: 0");
    EXPECT_EQ(cfg.run({"/Get-AdvancedSettings"}).out, expected);
    // Given empty, the null date is cleared.
    EXPECT_EQ(command("Update-AdvancedSettings", R"j({"NullDateValue(forPowerBI)":""})j"),
              kOk + "Settings updated successfully.\n");
    expected.replace(expected.find("2020-12-31"), 10, "");
    EXPECT_EQ(cfg.run({"/Get-AdvancedSettings"}).out, expected);
}

// A settings file edited by hand, with a repeated key and section and a line
// without "=": the command line reads every other setting as the driver does,
// names the skipped lines in its log, and an update changes only its own
// line, keeping that line's comment and every other byte.
TEST_F(CfgDataSources, HandEditedSettingsFileIsReadAndUpdatedLineByLine)
{
    const std::string settingsFile = (cfg.dataFolder() / "Quorvane.config").string();
    const std::string text = "httpTimeout=7\nMaxRowsFetched=1000   ; rows per fetch\nhttpTimeout=9\n"
                             "a line without a separator\nSuppressSelectStar=0\n"
                             "[preview]\nEnablePreview=0\n[preview]\nEnablePreview=1\n";
    std::filesystem::create_directories(cfg.dataFolder());
    writeFile(settingsFile, text);
    EXPECT_EQ(cfg.run({"/Get-AdvancedSettings"}).out,
              "\n Status : Success\n CustomHTTPTimeout: 7\n IgnoreInvalidCertificate: false"
              "\n SuppressSelectStar: false\n IgnoreTablesWithNoColumns: true"
              "\n PrefixFolderNameInTableName: false\n NullDateValue(forPowerBI): 1900-12-31"
              "\n TotalRecordsPerReport: 0\n MaxRowsFetched: 1000\n EnableQueryLogging: false\n");
    const std::string log =
        readFile(cfg.dataFolder() / "logs" / "quorvane.log") + readFile(cfg.dataFolder() / "logs" / "quorvanecfg.log");
    for (const std::string& warning : {settingsFile + " line 3: the key httpTimeout repeats the one of line 1",
                                       settingsFile + " line 4: the line has no \"=\"",
                                       settingsFile + " line 8: the section [preview] repeats the one of line 6"})
        EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;

    EXPECT_EQ(command("Update-AdvancedSettings", R"({"MaxRowsFetched":"2000"})"),
              kOk + "Settings updated successfully.\n");
    const std::string saved = readFile(settingsFile);
    // Keys the file lacked are added after its last root key.
    EXPECT_EQ(saved.rfind("httpTimeout=7\nMaxRowsFetched=2000   ; rows per fetch\nhttpTimeout=9\n"
                          "a line without a separator\nSuppressSelectStar=0\n",
                          0),
              0u)
        << saved;
    const std::string sections = "[preview]\nEnablePreview=0\n[preview]\nEnablePreview=1\n";
    EXPECT_EQ(saved.substr(saved.size() - std::min(saved.size(), sections.size())), sections) << saved;
    EXPECT_NE(cfg.run({"/Get-AdvancedSettings"}).out.find("MaxRowsFetched: 2000"), std::string::npos);

    // A save that fails says why.
    std::filesystem::remove(settingsFile);
    std::filesystem::create_directory(settingsFile);
    EXPECT_EQ(command("Update-AdvancedSettings", R"({"MaxRowsFetched":"3000"})"),
              kFail + "The settings could not be saved to " + settingsFile + ": " + settingsFile +
                  " is not a file that can be read.\n");
    std::filesystem::remove(settingsFile);
}

class CfgTestDataSource : public testing::Test
{
  protected:
    CfgInstall cfg;
    std::unique_ptr<fakebi::FakeBiProcess> server;

    void SetUp() override
    {
        cfg.registerDriver();
        std::filesystem::create_directories(cfg.dir.path() / "fake");
        fakebi::FakeBiProcess::Options options;
        options.folder = (cfg.dir.path() / "fake").string();
        options.scenarioJson =
            R"({"users":[{"name":"alice","password":"s3cret"},{"name":"bob","password":"pw2"}],)"
            R"("userAgentPrefix":"",)"
            R"("catalog":{"subjectAreas":[{"name":"Sales","tables":[]}],)"
            R"("items":[{"path":"/shared/R","type":"Folder"},)"
            R"({"path":"/shared/R/Rep","type":"Object","signature":"queryitem1","caption":"Rep"}]}})";
        server = std::make_unique<fakebi::FakeBiProcess>(options);
        server->start();
        const CfgRun r = cfg.run(
            {"/Create-DataSource", cfg.json("dsn.json", R"({"DataSourceName":"qv","ServerName":"127.0.0.1","Port":")" +
                                                            std::to_string(server->port()) +
                                                            R"(","UserName":"alice","SubjectAreas":"Sales, Gone"})")});
        ASSERT_EQ(r.out, kOk + "Data source created successfully\n Configuring the Subject Area(s)..." + kOk +
                             "SubjectArea(s) added successfully.\n");
    }
};

TEST_F(CfgTestDataSource, SuccessVerifiesTheStoredSubjectAreasAndDropsTheInvalidOne)
{
    const CfgRun r = cfg.run({"/Test-DataSource", "qv", "alice", "s3cret"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\n Checking connectivity to the server...\n Successfully connected to the BI Server. "
                     "\n Verifying the added Subject Areas...\n The following Subject Area(s) are invalid: \nGone\n"
                     " Deleted the Subject Area(s) from the list.\n Data source validation completed successfully.\n");
    EXPECT_EQ(cfg.run({"/Get-SubjectArea", cfg.json("get.json", R"({"DataSourceName":"qv","UserName":"alice"})")}).out,
              "\n Status : Success\n Subject Areas : \n\tSales\n\n");
    const std::string log =
        readFile(cfg.dataFolder() / "logs" / "quorvane.log") + readFile(cfg.dataFolder() / "logs" / "quorvanecfg.log");
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "password in a trace log";
}

TEST_F(CfgTestDataSource, PasswordFromTheEnvironmentOrStandardInput)
{
    const std::string ok = "\n Checking connectivity to the server...\n Successfully connected to the BI Server. "
                           "\n Verifying the added Subject Areas...\n Subject Area list is empty.\n"
                           " Data source validation completed successfully.\n";
    // bob has no stored subject areas.
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "bob"}, "pw2\n").out, ok);
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "bob"}, "", {{"QUORVANE_PASSWORD", "pw2"}}).out, ok);
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "bob"}, "").out,
              " Status: Failure. \n Message: Please provide the parameters in the following format: <Data source "
              "name> <User name> <Password>.\n");
}

TEST_F(CfgTestDataSource, ReportsDataSourceWithoutStoredLists)
{
    ASSERT_EQ(cfg.run({"/Create-DataSource",
                       cfg.json("rep.json", R"({"DataSourceName":"rep","ServerName":"127.0.0.1","Port":")" +
                                                std::to_string(server->port()) + R"(","DataSourceType":"Reports"})")})
                  .out,
              kOk + "Data source created successfully\n");
    EXPECT_EQ(cfg.run({"/Test-DataSource", "rep", "alice", "s3cret"}).out,
              "\n Checking connectivity to the server...\n Successfully connected to the BI Server. "
              "\n Verifying the added Reports...\n Report/Folder list is empty.\n"
              " Data source validation completed successfully.\n");

    ASSERT_EQ(
        cfg.run({"/Add-Report", cfg.json("r.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                                   R"("ReportList":"/shared/R/Rep","ReportFolderList":"/shared/R"})")})
            .out,
        kOk + "Report(s) added successfully.\n");
    EXPECT_EQ(cfg.run({"/Test-DataSource", "rep", "alice", "s3cret"}).out,
              "\n Checking connectivity to the server...\n Successfully connected to the BI Server. "
              "\n Verifying the added Reports...\n Reports verified successfully.\n"
              " Data source validation completed successfully.\n");
}

// The stored list the check verifies is read from the data source's list
// file: one that cannot be read fails the check naming the file, never
// passes as an empty list (subject areas and reports alike).
TEST_F(CfgTestDataSource, AStoredListThatCannotBeReadFailsTheCheckWithItsFile)
{
    ASSERT_EQ(cfg.run({"/Create-DataSource",
                       cfg.json("rep.json", R"({"DataSourceName":"rep","ServerName":"127.0.0.1","Port":")" +
                                                std::to_string(server->port()) + R"(","DataSourceType":"Reports"})")})
                  .exitCode,
              0);
    ASSERT_EQ(
        cfg.run({"/Add-Report", cfg.json("r.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                                   R"("ReportList":"/shared/R/Rep","ReportFolderList":"/shared/R"})")})
            .exitCode,
        0);
    struct Case {
        const char* dsn;
        const char* suffix; // of the list file
        const char* verifying;
    };
    for (const Case& c : {Case{"qv", ".SubjectArea.List", "Subject Areas"}, Case{"rep", ".Reports.List", "Reports"}}) {
        SCOPED_TRACE(c.dsn);
        std::filesystem::path list;
        for (const auto& entry : std::filesystem::directory_iterator(cfg.dataFolder() / "cache")) {
            const std::string name = entry.path().filename().string();
            if (name.size() > std::strlen(c.suffix) &&
                name.compare(name.size() - std::strlen(c.suffix), std::string::npos, c.suffix) == 0 &&
                readFile(entry.path()).find(c.dsn == std::string("qv") ? "Sales" : "/shared/R") != std::string::npos)
                list = entry.path();
        }
        ASSERT_FALSE(list.empty());
        const std::string kept = readFile(list);
        writeFile(list, "{\"alice\": [not json");
        const CfgRun r = cfg.run({"/Test-DataSource", c.dsn, "alice", "s3cret"});
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("Verifying the added ") + c.verifying), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(list.string()), std::string::npos) << "names the file: " << r.out;
        EXPECT_NE(r.out.find("Data source validation failed: the stored list could not be read."), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("list is empty"), std::string::npos) << r.out;
        EXPECT_EQ(readFile(list), "{\"alice\": [not json") << "the file is left for the user to mend";
        writeFile(list, kept);
    }
}

// Reports the server no longer has are removed from the lists, also when no
// report is left; what is said to be deleted is deleted.
TEST_F(CfgTestDataSource, ReportsTheServerLacksAreRemovedFromTheList)
{
    ASSERT_EQ(cfg.run({"/Create-DataSource",
                       cfg.json("rep.json", R"({"DataSourceName":"rep","ServerName":"127.0.0.1","Port":")" +
                                                std::to_string(server->port()) + R"(","DataSourceType":"Reports"})")})
                  .exitCode,
              0);
    const std::string get = cfg.json("get.json", R"({"DataSourceName":"rep","UserName":"alice"})");
    ASSERT_EQ(cfg.run({"/Add-Report", cfg.json("r.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                                         R"("ReportList":"/shared/R/Gone"})")})
                  .exitCode,
              0);
    const CfgRun r = cfg.run({"/Test-DataSource", "rep", "alice", "s3cret"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\n Checking connectivity to the server...\n Successfully connected to the BI Server. "
                     "\n Verifying the added Reports...\n The following Report(s) are invalid: \n /shared/R/Gone\n"
                     " Deleted the Report(s) from the list.\n Data source validation completed successfully.\n");
    EXPECT_EQ(cfg.run({"/Get-Report", get}).out, kFail + "Report/Folder list is empty for the provided user.\n");

    // One valid and one gone, with a gone folder: only the valid ones stay.
    ASSERT_EQ(cfg.run({"/Add-Report", cfg.json("r2.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                                          R"("ReportList":"/shared/R/Rep,/shared/R/Gone",)"
                                                          R"("ReportFolderList":"/shared/R,/shared/Gone"})")})
                  .exitCode,
              0);
    // The folder the server no longer has is named, as the driver's listings
    // name it, and taken out.
    const CfgRun second = cfg.run({"/Test-DataSource", "rep", "alice", "s3cret"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_NE(
        second.out.find(" The following Report(s) are invalid: \n /shared/R/Gone\n The following Report folder(s) "
                        "are invalid: \n /shared/Gone\n Deleted the Report(s) from the list.\n"),
        std::string::npos)
        << second.out;
    EXPECT_EQ(cfg.run({"/Get-Report", get}).out,
              "\n Status : Success\n Reports List : \n\t/shared/R/Rep\n Report Folder List : \n\t/shared/R\n");
}

// A check that finds invalid entries but cannot take them out of the list
// (the user may not write to the lists' folder) fails: the exit code is not
// 0 and the answer says which file and why; the list stays as it was.
TEST_F(CfgTestDataSource, InvalidEntriesThatCannotBeDeletedFailTheCheckWithTheReason)
{
    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    const std::string rep =
        cfg.json("rep.json", R"({"DataSourceName":"rep","ServerName":"127.0.0.1","Port":")" +
                                 std::to_string(server->port()) + R"(","DataSourceType":"Reports"})");
    ASSERT_EQ(cfg.run({"/Create-DataSource", rep}).exitCode, 0);
    // Another user's own lists (in its own data folder), which it then may
    // no longer change.
    const uid_t uid = 4314;
    const std::string add = cfg.json("r.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                               R"("ReportList":"/shared/R/Rep,/shared/R/Gone"})");
    std::filesystem::permissions(add, std::filesystem::perms(0644));
    ASSERT_EQ(cfg.runAs(uid, {"/Add-Report", add}).out, kOk + "Report(s) added successfully.\n");
    std::filesystem::path list;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cfg.homeOf(uid)))
        if (entry.is_regular_file() && entry.path().string().find("/cache/") != std::string::npos &&
            readFile(entry.path()).find("/shared/R/Gone") != std::string::npos)
            list = entry.path();
    ASSERT_FALSE(list.empty());
    const std::string kept = readFile(list);
    std::filesystem::permissions(list.parent_path(), std::filesystem::perms(0555));

    const CfgRun r = cfg.runAs(uid, {"/Test-DataSource", "rep", "alice", "s3cret"});
    std::filesystem::permissions(list.parent_path(), std::filesystem::perms(0755));
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(" The following Report(s) are invalid: \n /shared/R/Gone\n Error deleting the Report(s) "
                         "from the list."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" Data source validation failed: the invalid entries are still in the list. The "
                         "Report/Folder list could not be saved to " +
                         list.string() + ": "),
              std::string::npos)
        << "the command's failure names the file: " << r.out;
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << "and why: " << r.out;
    EXPECT_EQ(r.out.find("completed successfully"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(list), kept);
}

// A stored report or folder the server gives no answer about (a busy page, a
// fault other than "not found") is no invalid entry: it stays in the lists,
// and the check fails naming it with the server's reason.
TEST_F(CfgTestDataSource, ReportsTheServerDoesNotAnswerForAreKeptAndFailTheCheck)
{
    ASSERT_EQ(cfg.run({"/Create-DataSource",
                       cfg.json("rep.json", R"({"DataSourceName":"rep","ServerName":"127.0.0.1","Port":")" +
                                                std::to_string(server->port()) + R"(","DataSourceType":"Reports"})")})
                  .exitCode,
              0);
    const std::string get = cfg.json("get.json", R"({"DataSourceName":"rep","UserName":"alice"})");
    ASSERT_EQ(cfg.run({"/Add-Report", cfg.json("r.json", R"({"DataSourceName":"rep","UserName":"alice",)"
                                                         R"("ReportList":"/shared/R/Rep",)"
                                                         R"("ReportFolderList":"/shared/R"})")})
                  .exitCode,
              0);
    const std::string stored =
        "\n Status : Success\n Reports List : \n\t/shared/R/Rep\n Report Folder List : \n\t/shared/R\n";
    ASSERT_EQ(cfg.run({"/Get-Report", get}).out, stored);
    struct Refusal {
        const char* name;
        const char* rule;
        const char* reason;
    };
    const Refusal refusals[] = {
        {"busy page", R"("kind":"html","status":503,"html":"<html><body>Busy</body></html>")", "503"},
        {"SOAP fault", R"("kind":"soap","fault":{"code":"SVC0BUSY","message":"Catalog service is restarting"})",
         "Catalog service is restarting"},
    };
    server->stop();
    int round = 0;
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::filesystem::path folder = cfg.dir.path() / ("refusing" + std::to_string(round++));
        std::filesystem::create_directories(folder);
        fakebi::FakeBiProcess::Options options;
        options.folder = folder.string();
        options.scenarioJson = R"({"users":[{"name":"alice","password":"s3cret"}],"userAgentPrefix":"",)"
                               R"("catalog":{"items":[{"path":"/shared/R","type":"Folder"},)"
                               R"({"path":"/shared/R/Rep","type":"Object","signature":"queryitem1","caption":"Rep"}]},)"
                               R"("faults":[{"operation":"getItemInfo","onCall":1,"times":0,)" +
                               std::string(refusal.rule) + "}]}";
        options.port = server->port();
        fakebi::FakeBiProcess refusing(options);
        refusing.start();
        const CfgRun r = cfg.run({"/Test-DataSource", "rep", "alice", "s3cret"});
        refusing.stop();
        EXPECT_NE(r.exitCode, 0) << r.out;
        const std::string head = "\n Verifying the added Reports...\n The BI server did not answer for the following "
                                 "Report(s) or folder(s); they are kept in the list: \n /shared/R/Rep: ";
        EXPECT_NE(r.out.find(head), std::string::npos) << r.out;
        const size_t folderAt = r.out.find("\n /shared/R: ");
        ASSERT_NE(folderAt, std::string::npos) << r.out;
        EXPECT_NE(r.out.substr(r.out.find(head), folderAt).find(refusal.reason), std::string::npos)
            << "the report with the server's reason: " << r.out;
        EXPECT_NE(r.out.find(refusal.reason, folderAt), std::string::npos) << "the folder too: " << r.out;
        EXPECT_EQ(r.out.find("invalid"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Data source validation failed"), std::string::npos) << r.out;
        EXPECT_EQ(cfg.run({"/Get-Report", get}).out, stored) << "nothing is deleted";
    }
}

// A password reaches the server exactly as given: from the command line,
// QUORVANE_PASSWORD or standard input, quotes, braces, semicolons and
// blanks included. The fake BI server admits only the exact text.
TEST_F(CfgTestDataSource, PasswordsReachTheServerUnchanged)
{
    const std::string passwords[] = {
        "\"quoted-Pw1", "\"both\"", "{braced}", "{a;b}}c", "semi;colon=1", " blanks ", "<&'>", "\xc3\xa9t\xc3\xa9",
    };
    std::string users;
    for (size_t i = 0; i < std::size(passwords); ++i) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.String(passwords[i].c_str());
        users += R"({"name":"u)" + std::to_string(i) + R"(","password":)" + buffer.GetString() + "},";
    }
    server->stop();
    std::filesystem::create_directories(cfg.dir.path() / "fake2");
    fakebi::FakeBiProcess::Options options;
    options.folder = (cfg.dir.path() / "fake2").string();
    options.scenarioJson = R"({"users":[)" + users.substr(0, users.size() - 1) + R"(],"userAgentPrefix":""})";
    options.port = server->port(); // where the data source points
    fakebi::FakeBiProcess exact(options);
    exact.start();
    const std::string ok = "\n Checking connectivity to the server...\n Successfully connected to the BI Server. ";
    for (size_t i = 0; i < std::size(passwords); ++i) {
        const std::string user = "u" + std::to_string(i);
        const std::string& password = passwords[i];
        SCOPED_TRACE(password);
        EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", user, password}).out.rfind(ok, 0), 0u) << "command line";
        EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", user}, "", {{"QUORVANE_PASSWORD", password}}).out.rfind(ok, 0), 0u)
            << "QUORVANE_PASSWORD";
        EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", user}, password + "\n").out.rfind(ok, 0), 0u) << "standard input";
    }
    // The cut form of the first one is refused: the server saw the whole text.
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "u0", "quoted-Pw"}).out,
              "\n Checking connectivity to the server...\nThe User ID or Password is invalid\n");
    size_t admitted = 0;
    for (const std::string& line : exact.logLines())
        admitted += line.find("\"operation\":\"logon\"") != std::string::npos &&
                    line.find("\"status\":200") != std::string::npos;
    EXPECT_EQ(admitted, 3 * std::size(passwords));

    // The driver's connect takes them as they are: isql's SQLConnect, and
    // pyodbc's connection string with the password in ODBC braces.
    ASSERT_EQ(cfg.run({"/Register"}).exitCode, 0);
    const std::string script =
        "import pyodbc, sys\n"
        "pw = sys.stdin.buffer.read().decode('utf-8')\n"
        "c = pyodbc.connect('DSN=qv;UID=' + sys.argv[1] + ';PWD={' + pw.replace('}', '}}') + '}')\n"
        "c.close()\n"
        "print('connected')\n";
    writeFile(cfg.dir.path() / "connect.py", script);
    for (size_t i = 0; i < std::size(passwords); ++i) {
        const std::string user = "u" + std::to_string(i);
        SCOPED_TRACE(passwords[i]);
        const CommandResult isql =
            runCommand("isql -b qv " + user + " " + shellQuoted(passwords[i]), cfg.env(), std::string());
        EXPECT_EQ(isql.exitCode, 0) << isql.output;
        const CommandResult python =
            runCommand("/usr/bin/python3 " + shellQuoted((cfg.dir.path() / "connect.py").string()) + " " + user,
                       cfg.env(), passwords[i]);
        EXPECT_EQ(python.output, "connected\n");
    }
}

TEST_F(CfgTestDataSource, WrongPasswordUnknownDataSourceAndServerDown)
{
    const std::string head = "\n Checking connectivity to the server...\n";
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "alice", "wrong"}).out, head + "The User ID or Password is invalid\n");
    EXPECT_EQ(cfg.run({"/Test-DataSource", "nope", "alice", "s3cret"}).out,
              head + "Connection failed. The Data source with the provided name does not exist.\n");
    const std::string serverPort = std::to_string(server->port());
    server->stop();
    // The fixed words, then what failed and where.
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "alice", "s3cret"}).out,
              head +
                  "Unable to connect to the BI server.\nPlease check the connection information or your network "
                  "connectivity to the BI server.\nconnection refused by 127.0.0.1:" +
                  serverPort + "\n");

    // A port that cannot be used (written by hand) is named, as the connect names it.
    std::string ini = cfg.odbcini();
    const size_t port = ini.find("PORT=");
    ini.replace(port, ini.find('\n', port) - port, "PORT=70000");
    writeFile(cfg.dir.path() / "odbc.ini", ini);
    const CfgRun r = cfg.run({"/Test-DataSource", "qv", "alice", "s3cret"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, head + "Connection failed. PORT is \"70000\" in the data source \"qv\" (" +
                         (cfg.dir.path() / "odbc.ini").string() + "); it takes a port number (1-65535).\n");
    // So is a Yes/No key with another value, which a connect refuses too.
    ini = cfg.odbcini();
    ini.replace(ini.find("PORT=70000"), std::string("PORT=70000").size(), "PORT=" + std::to_string(server->port()));
    const size_t sso = ini.find("UseSSO=");
    ASSERT_NE(sso, std::string::npos) << ini;
    ini.replace(sso, ini.find('\n', sso) - sso, "UseSSO=maybe");
    writeFile(cfg.dir.path() / "odbc.ini", ini);
    EXPECT_EQ(cfg.run({"/Test-DataSource", "qv", "alice", "s3cret"}).out,
              head + "Connection failed. UseSSO is \"maybe\" in the data source \"qv\" (" +
                  (cfg.dir.path() / "odbc.ini").string() + "); it takes Yes or No.\n");
}

// A test of a data source is the connect a client makes: the Driver Manager
// finds the driver through odbcinst.ini (Driver64 before Driver) or the
// library path the data source names. Where it would miss, the test fails
// naming what, and a real client fails the same way; where it finds the
// library, the test logs on.
TEST_F(CfgTestDataSource, ADataSourceNoClientCanReachFailsNamingWhatTheDriverManagerMisses)
{
    const std::string head = "\n Checking connectivity to the server...\n";
    const std::string odbcinst = (cfg.dir.path() / "odbcinst.ini").string();
    const std::string library = (cfg.bin() / "libksquorvane.so").string();
    const std::string missing = (cfg.dir.path() / "gone" / "libksquorvane.so").string();
    const std::string ini = cfg.odbcini();
    struct Case {
        const char* name;
        std::string odbcinst;
        std::string driverKey; // empty: the data source's own Driver=Quorvane Driver
        std::string says;      // empty: the test logs on
    } cases[] = {
        {"not registered", "", "",
         "Connection failed. The driver \"Quorvane Driver\" of the data source \"qv\" is not registered in " +
             odbcinst +
             ": a connect through the Driver Manager fails with IM002 (data source name not found and no default "
             "driver specified). Register the driver (quorvanecfg /Register, as root).\n"},
        {"another driver's entry only", "[Other]\nDriver=" + library + "\n", "", "is not registered in " + odbcinst},
        {"registered to a missing library", "[Quorvane Driver]\nDriver=" + missing + "\n", "",
         "Connection failed. The driver library " + missing + " that " + odbcinst +
             " registers for \"Quorvane Driver\" cannot be found (No such file or directory): a connect through the "
             "Driver Manager fails (it cannot load the driver).\n"},
        {"Driver64 before Driver", "[Quorvane Driver]\nDriver64=" + missing + "\nDriver=" + library + "\n", "",
         "registers for \"Quorvane Driver\" cannot be found"},
        {"registered under Driver64", "[Quorvane Driver]\nDriver64=" + library + "\n", "", ""},
        {"a library path that is not there", "", missing,
         "Connection failed. The driver library " + missing + " that the data source \"qv\" names cannot be found"},
        {"a library path", "", library, ""},
        {"a folder as the library", "[Quorvane Driver]\nDriver=" + cfg.bin().string() + "\n", "", "is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(odbcinst, c.odbcinst);
        std::string mine = ini;
        if (!c.driverKey.empty()) {
            const size_t at = mine.find("Driver=Quorvane Driver");
            ASSERT_NE(at, std::string::npos) << mine;
            mine.replace(at, std::string("Driver=Quorvane Driver").size(), "Driver=" + c.driverKey);
        }
        writeFile(cfg.dir.path() / "odbc.ini", mine);
        const CfgRun r = cfg.run({"/Test-DataSource", "qv", "bob", "pw2"});
        // A real client through the Driver Manager agrees.
        const CommandResult isql = runCommand("isql -b qv bob pw2", cfg.env(), "quit\n");
        if (c.says.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_NE(r.out.find("Successfully connected to the BI Server."), std::string::npos) << r.out;
            EXPECT_EQ(isql.exitCode, 0) << isql.output;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Successfully connected"), std::string::npos) << r.out;
            EXPECT_NE(isql.exitCode, 0) << isql.output;
        }
    }
}

// Values the connection string gives are named as the connection string's,
// never blamed on the data source whose odbc.ini value they replaced.
TEST_F(CfgTestDataSource, AValueOfTheConnectionStringIsNamedAsItsOwn)
{
    const struct {
        const char* given;
        const char* says;
    } cases[] = {
        {"PORT=;", "PORT is empty in the connection string: set PORT"},
        {"PORT=70000;", "The connection string cannot be used: PORT is \"70000\"; it takes a port number (1-65535)"},
        {"SERVER=;", "SERVER is empty in the connection string: set SERVER"},
        {"SERVER=ftp://h;", "SERVER=ftp://h in the connection string names a scheme other than http and https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const CommandResult isql = runCommand(
            "isql -v -b -k " + shellQuoted(std::string("DSN=qv;UID=bob;PWD=pw2;") + c.given), cfg.env(), "quit\n");
        EXPECT_NE(isql.exitCode, 0) << isql.output;
        EXPECT_NE(isql.output.find(c.says), std::string::npos) << isql.output;
        EXPECT_EQ(isql.output.find("in the data source \"qv\""), std::string::npos) << isql.output;
    }
    // The data source's own value missing is still the data source's.
    std::string ini = cfg.odbcini();
    const size_t port = ini.find("PORT=");
    ini.erase(port, ini.find('\n', port) + 1 - port);
    writeFile(cfg.dir.path() / "odbc.ini", ini);
    const CommandResult isql = runCommand("isql -v -b -k 'DSN=qv;UID=bob;PWD=pw2'", cfg.env(), "quit\n");
    EXPECT_NE(isql.output.find("PORT is missing in the data source \"qv\""), std::string::npos) << isql.output;
}

// A data source that is not found in a file this user cannot read, or in
// one unixODBC reads no section of, is not simply "missing": the reason is
// said with the file.
TEST(CfgDataSourceFiles, AFileThatCannotBeReadIsNamedBesideNotFound)
{
    CfgInstall cfg;
    const std::string section = "[qv]\nDriver=Quorvane Driver\nSERVER=h\nPORT=1\n";
    const std::string get = cfg.json("get.json", R"({"DataSourceName":"qv"})");
    const std::string notFound = "Provided Data Source name does not exist.";

    writeFile(cfg.dir.path() / "odbc.ini", "\xEF\xBB\xBF" + section);
    const CfgRun bom = cfg.run({"/Get-DataSource", get});
    EXPECT_EQ(bom.exitCode, 1);
    EXPECT_NE(bom.out.find(notFound + " " + (cfg.dir.path() / "odbc.ini").string() +
                           ": it begins with a byte-order mark (the bytes EF BB BF)"),
              std::string::npos)
        << bom.out;
    // A file that reads is said nothing of.
    writeFile(cfg.dir.path() / "odbc.ini", section);
    const CfgRun plain = cfg.run({"/Get-DataSource", cfg.json("nope.json", R"({"DataSourceName":"nope"})")});
    EXPECT_EQ(plain.out, "\n Status  : Failure \n Message : " + notFound + "\n");

    if (!canRunAsAnotherUser())
        GTEST_SKIP() << "a file another user cannot read needs root and setpriv";
    // The user's odbc.ini is root's and 0600; the system's has no such data source.
    writeFile(cfg.dir.path() / "odbc.ini", "");
    const uid_t uid = 4317;
    const std::filesystem::path home = cfg.homeOf(uid);
    std::filesystem::create_directories(home);
    writeFile(home / "odbc.ini", section);
    std::filesystem::permissions(home / "odbc.ini", std::filesystem::perms(0600));
    std::filesystem::permissions(get, std::filesystem::perms(0644));
    const CfgRun r = cfg.runAs(uid, {"/Get-DataSource", get});
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(notFound + " " + (home / "odbc.ini").string() +
                         " cannot be read by this user (Permission denied), so its data sources cannot be told."),
              std::string::npos)
        << r.out;
}

// A failure's text goes to standard error, a result to standard output; the
// exit status says which.
TEST(CfgOutput, FailuresGoToStandardErrorAndResultsToStandardOutput)
{
    CfgInstall cfg;
    const std::string program = shellQuoted((cfg.bin() / "quorvanecfg").string());
    const std::string json = shellQuoted(cfg.json("get.json", R"({"DataSourceName":"nope"})"));
    const struct {
        const char* name;
        std::string args;
        int exitCode;
        bool failure;
    } cases[] = {
        {"unknown option", "/Nope", 2, true},
        {"a command that fails", "/Get-DataSource " + json, 1, true},
        {"a test without its arguments", "/Test-DataSource qv", 1, true},
        {"a test of a data source that is not there", "/Test-DataSource nope alice pw", 1, true},
        {"help", "--help", 0, false},
        {"a command that works", "/Get-AdvancedSettings", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult out =
            runCommand("sh -c " + shellQuoted(program + " " + c.args + " 2>/dev/null"), cfg.env(), std::string());
        const CommandResult err =
            runCommand("sh -c " + shellQuoted(program + " " + c.args + " 2>&1 >/dev/null"), cfg.env(), std::string());
        EXPECT_EQ(out.exitCode, c.exitCode) << out.output << err.output;
        if (c.failure) {
            EXPECT_FALSE(err.output.empty());
            EXPECT_EQ(out.output.find("Failure"), std::string::npos) << out.output;
            EXPECT_EQ(out.output.find("unknown option"), std::string::npos) << out.output;
        } else {
            EXPECT_EQ(err.output, "");
            EXPECT_FALSE(out.output.empty());
        }
    }
}

// What quorvanecfg stores is what a connect accepts: every choice it writes,
// in the spellings it takes, reads back through unixODBC without a refusal.
TEST_F(CfgTestDataSource, EveryChoiceItStoresIsAcceptedByTheConnect)
{
    ASSERT_EQ(cfg.run({"/Register"}).exitCode, 0);
    const std::string port = std::to_string(server->port());
    const struct {
        const char* name;
        const char* members; // added to the JSON of the create
        bool logsOn;         // single sign-on is not the fake server's: only no refusal is asked
    } rows[] = {
        {"reports", R"("DataSourceType":"reports","IncludeMyFolderReports":"yes")", true},
        {"areas", R"("DataSourceType":"Subject Areas","IncludeMyFolderReports":"NO")", true},
        {"sso", R"j("Single Sign-On":"OAM (Oracle Access Manager)")j", false},
        {"ssodefault", R"("Single Sign-On":"Default")", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CfgRun created =
            cfg.run({"/Create-DataSource",
                     cfg.json(std::string(row.name) + ".json", R"({"DataSourceName":")" + std::string(row.name) +
                                                                   R"(","ServerName":"127.0.0.1","Port":")" + port +
                                                                   R"(","UserName":"alice",)" + row.members + "}")});
        ASSERT_EQ(created.exitCode, 0) << created.out;
        const CommandResult isql =
            runCommand("isql -b " + std::string(row.name) + " alice s3cret", cfg.env(), std::string(), 60);
        EXPECT_EQ(isql.output.find("in the data source"), std::string::npos) << isql.output;
        EXPECT_EQ(isql.output.find("cannot be used"), std::string::npos) << isql.output;
        if (row.logsOn) {
            EXPECT_EQ(isql.exitCode, 0) << isql.output;
        }
    }
    // An update's choice too.
    ASSERT_EQ(cfg.run({"/Update-DataSource", cfg.json("upd.json", R"({"DataSourceName":"areas",)"
                                                                  R"("DataSourceType":"Reports"})")})
                  .exitCode,
              0);
    const CommandResult isql = runCommand("isql -b areas alice s3cret", cfg.env(), std::string(), 60);
    EXPECT_EQ(isql.exitCode, 0) << isql.output;
}

// A python process that holds the given library (or none) and sleeps: "load"
// loads it (dlopen), "exec" maps it executable by hand, "read" maps it for
// reading only, as a checksum or backup tool does.
pid_t startHolder(const std::string& library, const std::filesystem::path& ready, const std::string& how = "load")
{
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        const std::string script = "import ctypes, mmap, sys, time\n"
                                   "how, path = sys.argv[3], sys.argv[1]\n"
                                   "if path and how == 'load': ctypes.CDLL(path)\n"
                                   "if path and how != 'load':\n"
                                   "    f = open(path, 'rb')\n"
                                   "    prot = mmap.PROT_READ | (mmap.PROT_EXEC if how == 'exec' else 0)\n"
                                   "    m = mmap.mmap(f.fileno(), 0, flags=mmap.MAP_PRIVATE, prot=prot)\n"
                                   "open(sys.argv[2], 'w').close()\n"
                                   "time.sleep(120)\n";
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), library.c_str(), ready.c_str(), how.c_str(),
              nullptr);
        _exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
}

// Only a process that has this installation's driver loaded (an executable
// mapping of its file) is ended: one that maps it for reading, one without
// it and one with another copy of the driver are left running.
TEST(CfgKillProcess, EndsTheProcessHoldingThisDriverAndLeavesTheOthers)
{
    CfgInstall cfg;
    const std::string installed = (cfg.bin() / "libksquorvane.so").string();
    const struct {
        const char* what;
        std::string library;
        const char* how;
        bool ended;
    } rows[] = {
        {"loaded", installed, "load", true},
        {"mapped executable", installed, "exec", true},
        {"mapped for reading", installed, "read", false},
        {"no driver", "", "load", false},
        // Another copy of the driver (as another installation or another test has it).
        {"another copy loaded", QV_DRIVER_PATH, "load", false},
    };
    std::vector<pid_t> pids;
    for (const auto& row : rows) {
        const std::filesystem::path ready = cfg.dir.path() / ("ready" + std::to_string(pids.size()));
        pids.push_back(startHolder(row.library, ready, row.how));
        ASSERT_TRUE(std::filesystem::exists(ready)) << row.what;
    }

    const CfgRun r = cfg.run({"/KillProcess"});
    EXPECT_EQ(r.exitCode, 0);
    size_t endedCount = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        int status = 0;
        if (rows[i].ended) {
            ++endedCount;
            EXPECT_NE(r.out.find(" Ended process " + std::to_string(pids[i]) + " (python3"), std::string::npos)
                << r.out;
            EXPECT_EQ(waitpid(pids[i], &status, WNOHANG), pids[i]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        } else {
            EXPECT_EQ(r.out.find(" Ended process " + std::to_string(pids[i]) + " "), std::string::npos) << r.out;
            EXPECT_EQ(waitpid(pids[i], &status, WNOHANG), 0) << "ended without the driver loaded";
            kill(pids[i], SIGKILL);
            waitpid(pids[i], &status, 0);
        }
    }
    EXPECT_EQ(countOf(r.out, "\n"), endedCount) << r.out;
}

} // namespace
