// quorvanecfg Launch_odbcad32 in a real terminal (tmux): a data source is
// created in the setup dialog, tested against the fake BI server and saved;
// isql then connects with it.
#include "TestSupport.h"
#include "tests/fakes/FakeBiProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

// The driver registered, the installation's settings (the update check kept
// on this machine) and the given odbc.ini in `dir`; the variables that point
// unixODBC and the program there.
// A fake BI server, under the test folder, that knows the user alice;
// port 0: any free port.
fakebi::FakeBiProcess::Options aliceServer(const TempDir& dir, int port = 0)
{
    const fs::path folder = dir.path() / "fake";
    fs::create_directories(folder);
    fakebi::FakeBiProcess::Options options;
    options.folder = folder.string();
    options.scenarioJson = R"({"users": [{"name": "alice", "password": "s3cret"}]})";
    options.port = port;
    return options;
}

std::map<std::string, std::string> prepareFolder(const TempDir& dir, const std::string& odbcIni)
{
    writeFile(dir.path() / "odbcinst.ini", std::string("[Quorvane Driver]\nDriver=") + QV_DRIVER_PATH + "\n");
    writeFile(dir.path() / "odbc.ini", odbcIni);
    const fs::path data = dir.path() / "Kestrova" / "Quorvane";
    fs::create_directories(data);
    writeFile(data / "Quorvane.config", "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\n");
    return {{"ODBCSYSINI", dir.str()}, {"ODBCINI", (dir.path() / "odbc.ini").string()}, {"ALLUSERSPROFILE", dir.str()}};
}

// The data-source list in the terminal with those variables; its exit status
// goes to `done`.
std::string listCommand(const std::map<std::string, std::string>& env, const fs::path& done)
{
    std::string command = "env";
    for (const auto& item : env)
        command += " " + item.first + "=" + quoted(item.second);
    return command + " TERM=xterm LANG=C.UTF-8 " + quoted(QUORVANECFG_PATH) + " Launch_odbcad32; echo $? > " +
           quoted(done.string()) + "; sleep 120";
}

class Tmux
{
  public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { tmux("kill-server"); }
    bool start(const std::string& command) { return start(command, 110, 45); }
    bool start(const std::string& command, int cols, int rows)
    {
        return tmux("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                    " -s qv " + quoted(command))
                   .exitCode == 0;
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
    void resize(int cols, int rows)
    {
        tmux("resize-window -t qv -x " + std::to_string(cols) + " -y " + std::to_string(rows));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    std::string screen() { return tmux("capture-pane -p -t qv").output; }
    bool shows(const std::string& text, int seconds = 20)
    {
        return waitFor([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(seconds));
    }
    // Waits until the screen no longer shows the text (a window closed).
    bool gone(const std::string& text, int seconds = 20)
    {
        return waitFor([&] { return screen().find(text) == std::string::npos; }, std::chrono::seconds(seconds));
    }

  private:
    CommandResult tmux(const std::string& args) { return runCommand("tmux -L " + socket_ + " " + args, {}); }
    std::string socket_;
};

// Waits until the program has ended and written its exit status to `done`.
bool exited(const fs::path& done)
{
    return waitFor([&] { return fs::exists(done) && !readFile(done).empty(); }, std::chrono::seconds(30));
}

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
    fakebi::FakeBiProcess server(aliceServer(dir, c.fakePort));
    try {
        server.start();
    } catch (const std::exception& e) {
        if (c.fakePort != 0) // a fixed port may need root or be taken
            GTEST_SKIP() << "port " << c.fakePort << " is not available here: " << e.what();
        FAIL() << e.what();
    }
    const std::string port = std::to_string(server.port());

    const std::map<std::string, std::string> env = prepareFolder(dir, "");
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(env, done);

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
    ASSERT_TRUE(tmux.gone("Successfully connected", 10)) << tmux.screen();
    auto logons = [&server] {
        size_t n = 0;
        for (const std::string& line : server.logLines())
            n += line.find("\"operation\":\"logon\"") != std::string::npos;
        return n;
    };
    EXPECT_EQ(logons(), 1u);

    // Save (the tested data source needs no second logon), then close the list.
    tmux.keys({"Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("qvterm") && tmux.gone("Create a New", 20)) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Data sources of the Quorvane Driver"), std::string::npos) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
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
    const std::string ini = "[Foreign]\nDriver=Other Driver\nSERVER=db.example\n\n"
                            "[qvrow]\nDriver=Quorvane Driver\nSERVER=row.example\nPORT=9704\nUID=bob\n";
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ini), done);
    Tmux tmux("qvrow" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("qvrow", 30)) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("Foreign"), std::string::npos) << tmux.screen();
    tmux.keys({"BTab"}); // from Add... to the list
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("row.example"), std::string::npos) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.gone("Configure a Data Source", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

// Remove takes exactly the data source shown, whatever its name holds: with
// "a;b", "a", "{c}" and "c" side by side, removing "a;b" and then "{c}"
// leaves "a" and "c" with every byte.
TEST(DataSourcesTerminal, RemoveTakesExactlyTheNamedDataSource)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string keptA = "[a]\nDriver=Quorvane Driver\nSERVER=a.example\nPORT=1\n";
    const std::string keptC = "[c]\nDriver=Quorvane Driver\nSERVER=c.example\nPORT=3\n";
    const std::string ini = "[a;b]\nDriver=Quorvane Driver\nSERVER=ab.example\nPORT=12\n\n" + keptA +
                            "\n[{c}]\nDriver=Quorvane Driver\nSERVER=braced.example\nPORT=33\n\n" + keptC;
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ini), done);
    Tmux tmux("qvexact" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("{c}", 30)) << tmux.screen();
    // The first row ("a;b") is selected; Add has the focus: Configure, Remove.
    tmux.keys({"Tab", "Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("Remove the data source \"a;b\"?")) << tmux.screen();
    tmux.keys({"BTab", "Enter"}); // Yes
    ASSERT_TRUE(tmux.gone("a;b", 20)) << tmux.screen();
    std::string after = readFile(dir.path() / "odbc.ini");
    EXPECT_EQ(after.find("[a;b]"), std::string::npos) << after;
    EXPECT_NE(after.find(keptA), std::string::npos) << after;
    EXPECT_NE(after.find("[{c}]"), std::string::npos) << after;
    EXPECT_NE(after.find(keptC), std::string::npos) << after;

    // Now "a", "{c}", "c": the list, its second row, then Remove.
    tmux.keys({"BTab", "BTab", "BTab", "Down", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("Remove the data source \"{c}\"?")) << tmux.screen();
    tmux.keys({"BTab", "Enter"});
    ASSERT_TRUE(tmux.gone("{c}", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    after = readFile(dir.path() / "odbc.ini");
    EXPECT_EQ(after.find("[{c}]"), std::string::npos) << after;
    EXPECT_NE(after.find(keptA), std::string::npos) << after;
    EXPECT_NE(after.find(keptC), std::string::npos) << after;
}

// Add with the name of an existing data source asks before replacing it;
// Enter answers No, and odbc.ini keeps every byte.
TEST(DataSourcesTerminal, AddOverAnExistingNameAsksAndEnterKeepsIt)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string ini = "[Foreign]\nDriver=Other Driver\nSERVER=db.example\n\n"
                            "[qvkeep]\nDriver=Quorvane Driver\nDESCRIPTION=kept\nSERVER=keep.example\nPORT=9704\n"
                            "UID=bob\n";
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ini), done);
    Tmux tmux("qvask" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("qvkeep", 30)) << tmux.screen();
    tmux.keys({"Enter"}); // Add...
    ASSERT_TRUE(tmux.shows("Create a New Data Source")) << tmux.screen();
    tmux.text("qvkeep ");
    tmux.keys({"Tab", "Tab"});
    tmux.text("127.0.0.1");
    tmux.keys({"Tab"});
    tmux.text("1");
    tmux.keys({"Tab", "Tab", "Tab"});
    tmux.text("alice");
    tmux.keys({"Tab"});
    tmux.text("pw");
    // Show password, the two types, the list link, Advanced, Test Connection, Save.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(tmux.shows("already exists")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Replace it?"), std::string::npos) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.gone("already exists", 10)) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Create a New Data Source"), std::string::npos) << "the dialog stays open";
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.gone("Create a New Data Source", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

// Configure renaming a data source onto the name of another asks the same
// question; Enter answers No and both stay as they were.
TEST(DataSourcesTerminal, RenameOntoAnExistingNameAsksAndEnterKeepsBoth)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string ini = "[qvold]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=1\nUID=alice\n\n"
                            "[qvold2]\nDriver=Quorvane Driver\nDESCRIPTION=kept\nSERVER=keep.example\nPORT=9704\n"
                            "UID=bob\n";
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ini), done);
    Tmux tmux("qvonto" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("qvold2", 30)) << tmux.screen();
    tmux.keys({"BTab", "Enter"}); // the list, then Configure on its first row
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    tmux.text("pw"); // Configure starts in the password box
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "BTab", "BTab", "BTab", "End"});
    tmux.text("2");
    tmux.keys({"BTab", "BTab", "BTab", "Enter"}); // Save
    ASSERT_TRUE(tmux.shows("already exists")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("\"qvold2\""), std::string::npos) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.gone("already exists", 10)) << tmux.screen();
    EXPECT_NE(tmux.screen().find("Configure a Data Source"), std::string::npos) << "the dialog stays open";
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.gone("Configure a Data Source", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

// Test Connection against a server that takes the connection and never
// answers: Cancel ends the dialog at once, and the program then ends, not
// after the 5-minute request time-out.
TEST(DataSourcesTerminal, CancelOfATestAgainstASilentServerEndsAtOnce)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    // Listened on, never accepted from.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    socklen_t size = sizeof(address);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string port = std::to_string(ntohs(address.sin_port));

    TempDir dir;
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ""), done);
    Tmux tmux("qvsilent" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("Data sources of the Quorvane Driver", 30)) << tmux.screen();
    tmux.keys({"Enter"}); // Add...
    ASSERT_TRUE(tmux.shows("Create a New Data Source")) << tmux.screen();
    tmux.text("qvsilent");
    tmux.keys({"Tab", "Tab"});
    tmux.text("127.0.0.1");
    tmux.keys({"Tab"});
    tmux.text(port);
    tmux.keys({"Tab", "Tab", "Tab"});
    tmux.text("alice");
    tmux.keys({"Tab"});
    tmux.text("pw");
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"}); // Test Connection
    ASSERT_TRUE(tmux.shows("Cancel stops waiting", 10)) << tmux.screen();
    // Escape, the terminal's Cancel, ends the dialog; the pending request is
    // given up with it.
    const auto start = std::chrono::steady_clock::now();
    // The bounds leave room for a loaded machine and stay far below the
    // request's time-out, which is what would hold the dialog otherwise.
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.gone("Create a New Data Source", 20)) << tmux.screen();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "held by the request";
    ASSERT_TRUE(tmux.shows("Data sources of the Quorvane Driver", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    // Two key presses, each followed by the pause Tmux::keys makes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "held by the request";
    EXPECT_EQ(readFile(done), "0\n");
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), "");
    ::close(silent);
}

// The line of the screen that holds `text`; empty when none does.
std::string lineWith(const std::string& screen, const std::string& text)
{
    const size_t at = screen.find(text);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = screen.rfind('\n', at);
    const size_t end = screen.find('\n', at);
    return screen.substr(begin == std::string::npos ? 0 : begin + 1, (end == std::string::npos ? screen.size() : end) -
                                                                         (begin == std::string::npos ? 0 : begin + 1));
}

// Characters (not bytes) of a UTF-8 text: the columns it takes on the screen.
size_t columnsOf(const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A new name typed in Configure renames the data source: the section of the
// old name goes, the new one holds every key, and the subject-area list kept
// for the old name comes along.
TEST(DataSourcesTerminal, RenameInConfigureRenamesWithItsLists)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    fakebi::FakeBiProcess server(aliceServer(dir));
    server.start();
    const std::string port = std::to_string(server.port());

    const std::map<std::string, std::string> env =
        prepareFolder(dir, "[Foreign]\nDriver=Other Driver\nSERVER=db.example\n\n"
                           "[qvold]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" +
                               port + "\nUID=alice\n");
    writeFile(dir.path() / "add.json", R"({"DataSourceName":"qvold","UserName":"alice","SubjectAreas":"Sales A"})");
    ASSERT_EQ(runCommand(quoted(QUORVANECFG_PATH) + " /Add-SubjectArea " + quoted((dir.path() / "add.json").string()),
                         env, "")
                  .exitCode,
              0);

    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(env, done);
    Tmux tmux("qvren" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(tmux.shows("qvold", 30)) << tmux.screen();
    tmux.keys({"BTab", "Enter"}); // the list, then Configure on its row
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    tmux.text("s3cret"); // Configure starts in the password box
    // Back to the name (user, External Authentication, port hint, port,
    // server, description), add a "2" to it, then back round to Save.
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "BTab", "BTab", "BTab", "End"});
    tmux.text("2");
    ASSERT_NE(tmux.screen().find("qvold2"), std::string::npos) << tmux.screen();
    tmux.keys({"BTab", "BTab", "BTab", "Enter"});
    ASSERT_TRUE(tmux.gone("Configure a Data Source", 30)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();

    const std::string ini = readFile(dir.path() / "odbc.ini");
    EXPECT_EQ(ini.find("[qvold]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[qvold2]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PORT=" + port + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[Foreign]\nDriver=Other Driver\nSERVER=db.example\n"), std::string::npos) << ini;
    writeFile(dir.path() / "get.json", R"({"DataSourceName":"qvold2","UserName":"alice"})");
    const CommandResult list = runCommand(
        quoted(QUORVANECFG_PATH) + " /Get-SubjectArea " + quoted((dir.path() / "get.json").string()), env, "");
    EXPECT_NE(list.output.find("Sales A"), std::string::npos) << list.output;
}

// Configure's Save writes only what the user changed, into odbc.ini as it is
// at Save: a description another program saved while the dialog was open
// stays beside the server the user typed.
TEST(DataSourcesTerminal, ConfigureSaveKeepsAChangeSavedMeanwhile)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    fakebi::FakeBiProcess server(aliceServer(dir));
    server.start();
    const std::string port = std::to_string(server.port());
    const std::string opened =
        "[qvmid]\nDriver=Quorvane Driver\nDESCRIPTION=as opened\nSERVER=localhost\nPORT=" + port + "\nUID=alice\n";
    const std::map<std::string, std::string> env = prepareFolder(dir, opened);
    const fs::path done = dir.path() / "exit.txt";
    Tmux tmux("qvmid" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(listCommand(env, done)));
    ASSERT_TRUE(tmux.shows("qvmid", 30)) << tmux.screen();
    tmux.keys({"BTab", "Enter"}); // the list, then Configure on its row
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    ASSERT_NE(tmux.screen().find("as opened"), std::string::npos) << tmux.screen();
    // Another program saves a new description meanwhile.
    writeFile(dir.path() / "odbc.ini",
              "[qvmid]\nDriver=Quorvane Driver\nDESCRIPTION=saved meanwhile\nSERVER=localhost\nPORT=" + port +
                  "\nUID=alice\n");
    tmux.text("s3cret"); // Configure starts in the password box
    // Back to the server (user, External Authentication, port hint, port,
    // server), typed anew, then round to Save (description, name, Save).
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "BTab", "End"});
    tmux.keys(std::vector<std::string>(9, "BSpace"));
    tmux.text("127.0.0.1");
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "BTab", "Enter"});
    ASSERT_TRUE(tmux.gone("Configure a Data Source", 30)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), "[qvmid]\nDriver=Quorvane Driver\nDESCRIPTION=saved meanwhile\n"
                                                 "SERVER=127.0.0.1\nPORT=" +
                                                     port + "\nUID=alice\n");
}

// An 80x24 terminal: labels and buttons whole; Backspace on a button edits
// nothing and moves no focus; Remove's question answers No to Enter; a resize
// lays the window out again at the new size.
TEST(DataSourcesTerminal, KeysAndSizesOfASmallTerminal)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string ini = "[qvkeys]\nDriver=Quorvane Driver\nSERVER=keys.example\nPORT=9704\nUID=bob\n";
    const fs::path done = dir.path() / "exit.txt";
    const std::string command = listCommand(prepareFolder(dir, ini), done);
    Tmux tmux("qvkeys" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command, 80, 24));
    ASSERT_TRUE(tmux.shows("qvkeys", 30)) << tmux.screen();

    tmux.keys({"Tab", "Tab", "Enter"}); // Remove
    ASSERT_TRUE(tmux.shows("Remove the data source")) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.gone("Remove the data source", 10)) << tmux.screen();
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini) << "Enter answered Yes";
    ASSERT_TRUE(tmux.shows("qvkeys")) << tmux.screen();

    tmux.keys({"Tab", "Tab", "Tab", "Tab"}); // Close, Add..., the list
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    std::string screen = tmux.screen();
    EXPECT_NE(screen.find("<Show Password>"), std::string::npos) << screen;
    EXPECT_NE(screen.find("<Advanced Settings>"), std::string::npos) << screen;
    // From the password box to Show Password; Backspace there, then a key.
    tmux.keys({"Tab", "BSpace"});
    tmux.text("Y");
    screen = tmux.screen();
    EXPECT_EQ(lineWith(screen, "Password *").find("*_"), std::string::npos) << screen;
    EXPECT_NE(lineWith(screen, "User ID *").find("bob_"), std::string::npos) << screen;
    // Backspace in a box still edits it.
    tmux.keys({"BTab", "BTab"});
    tmux.keys({"End", "BSpace"});
    EXPECT_NE(lineWith(tmux.screen(), "User ID *").find(" bo_"), std::string::npos) << tmux.screen();

    tmux.resize(100, 30);
    screen = tmux.screen();
    const std::string top = lineWith(screen, "Configure a Data Source");
    ASSERT_FALSE(top.empty()) << screen;
    // The window is wider than 80 columns now, and drawn once.
    const size_t corner = top.rfind("\u2510");
    ASSERT_NE(corner, std::string::npos) << screen;
    EXPECT_GT(columnsOf(top.substr(0, corner)), 80u) << screen;
    size_t titles = 0;
    for (size_t at = screen.find("Configure a Data Source"); at != std::string::npos;
         at = screen.find("Configure a Data Source", at + 1))
        ++titles;
    EXPECT_EQ(titles, 1u) << screen;
    tmux.resize(70, 16);
    ASSERT_TRUE(tmux.shows("Configure a Data Source")) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.gone("Configure a Data Source", 20)) << tmux.screen();
    tmux.keys({"Escape"});
    ASSERT_TRUE(exited(done)) << tmux.screen();
    EXPECT_EQ(readFile(dir.path() / "odbc.ini"), ini);
}

} // namespace
