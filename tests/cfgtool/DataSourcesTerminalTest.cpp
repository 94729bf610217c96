// quorvanecfg Launch_odbcad32 in a real terminal (tmux): a data source is
// created in the setup dialog, tested against the fake BI server and saved;
// isql then connects with it.
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class Tmux
{
  public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { tmux("kill-server"); }
    bool start(const std::string& command)
    {
        return tmux("-f /dev/null new-session -d -x 110 -y 45 -s qv " + quoted(command)).exitCode == 0;
    }
    void keys(const std::vector<std::string>& keys)
    {
        std::string line = "send-keys -t qv";
        for (const std::string& key : keys)
            line += " " + quoted(key);
        tmux(line);
        // Give the dialog's event loop a moment to take them in order.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    void text(const std::string& text) { keys({"-l", text}); }
    std::string screen() { return tmux("capture-pane -p -t qv").output; }
    bool shows(const std::string& text, int seconds = 20)
    {
        return waitFor([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(seconds));
    }

  private:
    CommandResult tmux(const std::string& args) { return runCommand("tmux -L " + socket_ + " " + args, {}); }
    std::string socket_;
};

bool onPath(const std::string& program)
{
    return runCommand("sh -c " + quoted("command -v " + program), {}).exitCode == 0;
}

// One data source created in the terminal dialog, tested, saved, and then
// used by isql. serverText gets the fake server's port; typedPort is what
// goes into the port box (empty: left empty); savedPort is what odbc.ini
// must then hold.
struct TerminalCase {
    std::function<std::string(const std::string& port)> serverText;
    bool typePort;
    std::function<std::string(const std::string& port)> savedPort;
    int fakePort; // 0: any free port
};

void createTestSaveThenIsql(const TerminalCase& c)
{
    if (!onPath("tmux") || !onPath("isql"))
        GTEST_SKIP() << "tmux or isql is not installed";
    TempDir dir;
    const fs::path fakeFolder = dir.path() / "fake";
    fs::create_directories(fakeFolder);
    fakebi::FakeBiProcess::Options options;
    options.folder = fakeFolder.string();
    options.scenarioJson = R"({"users": [{"name": "alice", "password": "s3cret"}]})";
    options.port = c.fakePort;
    fakebi::FakeBiProcess server(options);
    try {
        server.start();
    } catch (const std::exception& e) {
        if (c.fakePort != 0) // a fixed port may need root or be taken
            GTEST_SKIP() << "port " << c.fakePort << " is not available here: " << e.what();
        FAIL() << e.what();
    }
    const std::string port = std::to_string(server.port());

    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini", "");
    const fs::path data = dir.path() / "Kestrova" / "Quorvane";
    fs::create_directories(data);
    // The update check stays on this machine.
    writeFile(data / "Quorvane.config", "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\n");
    const std::map<std::string, std::string> env{
        {"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
    const fs::path done = dir.path() / "exit.txt";
    std::string command = "env";
    for (const auto& item : env)
        command += " " + item.first + "=" + quoted(item.second);
    command += " TERM=xterm LANG=C.UTF-8 " + quoted(QUORVANECFG_PATH) + " Launch_odbcad32; echo $? > " +
               quoted(done.string()) + "; sleep 120";

    Tmux tmux("qvdsn" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("Data sources of the Quorvane Driver", 30)) << tmux.screen();
    tmux.keys({"Enter"}); // Add...
    ASSERT_TRUE(tmux.shows("Create a New Data Source")) << tmux.screen();

    // Name, description, server, port.
    tmux.text("qvterm");
    tmux.keys({"Tab", "Tab"});
    tmux.text(c.serverText(port));
    tmux.keys({"Tab"});
    if (c.typePort)
        tmux.text(port);
    // Port hint, External Authentication (its provider list stays disabled), user, password.
    tmux.keys({"Tab", "Tab", "Tab"});
    tmux.text("alice");
    tmux.keys({"Tab"});
    tmux.text("s3cret");
    std::string screen = tmux.screen();
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << "the password is masked\n" << screen;
    EXPECT_NE(screen.find("alice"), std::string::npos) << screen;

    // Show password, the two types, the list link, Advanced, Test Connection.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("Successfully connected to BI Server.", 30)) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(waitFor([&] { return tmux.screen().find("Successfully connected") == std::string::npos; },
                        std::chrono::seconds(10)))
        << tmux.screen();
    auto logons = [&server] {
        size_t n = 0;
        for (const std::string& line : server.logLines())
            n += line.find("\"operation\":\"logon\"") != std::string::npos;
        return n;
    };
    EXPECT_EQ(logons(), 1u);

    // Save (the tested data source needs no second logon), then close the list.
    tmux.keys({"Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("qvterm") && waitFor([&] { return tmux.screen().find("Create a New") == std::string::npos; },
                                                std::chrono::seconds(20)))
        << tmux.screen();
    EXPECT_NE(tmux.screen().find("Data sources of the Quorvane Driver"), std::string::npos) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(done) && !readFile(done).empty(); }, std::chrono::seconds(30)))
        << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    EXPECT_EQ(logons(), 1u) << "the tested data source is saved without a second logon";

    const std::string ini = readFile(dir.path() / "odbc.ini");
    EXPECT_NE(ini.find("[qvterm]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("SERVER=" + c.serverText(port) + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PORT=" + c.savedPort(port) + "\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("s3cret"), std::string::npos) << ini;

    const CommandResult isql = runCommand("isql -b qvterm alice s3cret", env, "");
    EXPECT_EQ(isql.exitCode, 0) << isql.output;
}

TEST(DataSourcesTerminal, CreateTestSaveThenIsqlConnects)
{
    createTestSaveThenIsql({[](const std::string&) { return std::string("127.0.0.1"); }, true,
                            [](const std::string& port) { return port; }, 0});
}

// A server URL without a port and an empty port box: the test logs on at the
// scheme's port (80 here), Save stores it, and isql connects with it.
TEST(DataSourcesTerminal, PortDerivedFromTheServerUrlIsSavedAndIsqlConnects)
{
    createTestSaveThenIsql({[](const std::string&) { return std::string("http://127.0.0.1"); }, false,
                            [](const std::string&) { return std::string("80"); }, 80});
}

// Enter on a row of the list configures that data source; another driver's
// data source is not listed.
TEST(DataSourcesTerminal, EnterOnARowOpensConfigure)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    const std::string ini = "[Foreign]\nDriver=Other Driver\nSERVER=db.example\n\n"
                            "[qvrow]\nDriver=Quorvane Driver\nSERVER=row.example\nPORT=9704\nUID=bob\n";
    writeFile(dir.path() / "odbc.ini", ini);
    const fs::path data = dir.path() / "Kestrova" / "Quorvane";
    fs::create_directories(data);
    writeFile(data / "Quorvane.config", "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\n");
    const fs::path done = dir.path() / "exit.txt";
    const std::string command =
        "env ODBCSYSINI=" + quoted(dir.str()) + " ODBCINI=" + quoted((dir.path() / "odbc.ini").string()) +
        " ALLUSERSPROFILE=" + quoted(dir.str()) + " TERM=xterm LANG=C.UTF-8 " + quoted(QUORVANECFG_PATH) +
        " Launch_odbcad32; echo $? > " + quoted(done.string()) + "; sleep 120";
    Tmux tmux("qvrow" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("qvrow", 30)) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("Foreign"), std::string::npos) << tmux.screen();
    tmux.keys({"BTab"}); // from Add... to the list
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("row.example"), std::string::npos) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(waitFor([&] { return tmux.screen().find("Configure a Data Source") == std::string::npos; },
                        std::chrono::seconds(20)))
        << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(done) && !readFile(done).empty(); }, std::chrono::seconds(30)))
        << tmux.screen();
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

} // namespace
