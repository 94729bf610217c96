// quorvanecfg Launch-AdvancedSettings in a real terminal (tmux): keys are
// typed into the dialog, OK saves, and Quorvane.config changes.
#include <gtest/gtest.h>

#ifdef QV_FAKE_BI
#include "tests/TestChild.h"
#include "tests/fakes/FakeBiProcess.h"
#endif

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Runs a program with arguments (no shell); its standard output, and its
// exit status in `status`.
std::string run(const std::vector<std::string>& args, int* status = nullptr)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return std::string();
    const pid_t pid = testchild::forkBound();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool onPath(const std::string& program)
{
    int status = -1;
    run({"sh", "-c", "command -v " + program + " >/dev/null"}, &status);
    return status == 0;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls (at most `limit`) until the condition holds.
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

class Tmux
{
  public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { run({"tmux", "-L", socket_, "kill-server"}); }
    bool start(const std::string& command, int cols = 100, int rows = 40)
    {
        int status = -1;
        run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
             std::to_string(rows), "-s", "qv", command},
            &status);
        return status == 0;
    }
    void resize(int cols, int rows)
    {
        run({"tmux", "-L", socket_, "resize-window", "-t", "qv", "-x", std::to_string(cols), "-y",
             std::to_string(rows)});
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    bool shows(const std::string& text, int seconds = 20)
    {
        return waitFor([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(seconds));
    }
    bool gone(const std::string& text, int seconds = 20)
    {
        return waitFor([&] { return screen().find(text) == std::string::npos; }, std::chrono::seconds(seconds));
    }
    // The terminal device of the pane (for stty -F).
    std::string tty()
    {
        std::string out = run({"tmux", "-L", socket_, "display-message", "-p", "-t", "qv", "#{pane_tty}"});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    // Types the keys; then gives the dialog's event loop `pause` to take
    // them in order.
    void keys(const std::vector<std::string>& keys, std::chrono::milliseconds pause = std::chrono::milliseconds(400))
    {
        std::vector<std::string> args{"tmux", "-L", socket_, "send-keys", "-t", "qv"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
        std::this_thread::sleep_for(pause);
    }
    std::string screen() { return run({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "qv"}); }
    // Types the keys, then waits (at most `seconds`) for `text` to show.
    ::testing::AssertionResult opens(const std::vector<std::string>& typed, const std::string& text, int seconds = 20)
    {
        keys(typed);
        if (shows(text, seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "\"" << text << "\" does not show\n" << screen();
    }
    // Types the keys, then waits for `text` to go.
    ::testing::AssertionResult closes(const std::vector<std::string>& typed, const std::string& text)
    {
        keys(typed);
        if (gone(text))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "\"" << text << "\" stays\n" << screen();
    }
    // The window titled `title` shows whole: the title on the top edge of
    // its frame, between the frame's corners.
    bool framed(const std::string& title, int seconds = 20)
    {
        return waitFor([&] { return titledFrame(screen(), title); }, std::chrono::seconds(seconds));
    }
    // The window titled `title` shows whole and `columns` wide, frame
    // included: laid out for the terminal's size.
    bool framedAt(const std::string& title, size_t columns, int seconds = 20)
    {
        return waitFor(
            [&] {
                const std::string shown = screen();
                for (size_t at = shown.find(title); at != std::string::npos; at = shown.find(title, at + 1)) {
                    const size_t begin = shown.rfind('\n', at) == std::string::npos ? 0 : shown.rfind('\n', at) + 1;
                    const std::string line = shown.substr(begin, shown.find('\n', at) - begin);
                    const size_t left = line.find("\u250c"), right = line.find("\u2510");
                    if (left == std::string::npos || right == std::string::npos || right < left)
                        continue;
                    // Characters, not bytes: the frame's are three bytes each.
                    const std::string frame = line.substr(left, right - left + 3);
                    const size_t width = static_cast<size_t>(std::count_if(frame.begin(), frame.end(), [](char c) {
                        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                    }));
                    if (width == columns && titledFrame(line, title))
                        return true;
                }
                return false;
            },
            std::chrono::seconds(seconds));
    }
    static bool titledFrame(const std::string& screen, const std::string& title)
    {
        for (size_t at = screen.find(title); at != std::string::npos; at = screen.find(title, at + 1)) {
            const size_t begin = screen.rfind('\n', at);
            const size_t end = screen.find('\n', at);
            const std::string before = screen.substr(begin == std::string::npos ? 0 : begin + 1,
                                                     at - (begin == std::string::npos ? 0 : begin + 1));
            const std::string after = screen.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (before.find("\u250c") != std::string::npos && before.find("\u2524") != std::string::npos &&
                after.find("\u251c") != std::string::npos && after.find("\u2510") != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    std::string socket_;
};

TEST(TerminalDialog, AdvancedSettingsTypedSavedToTheSettingsFile)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";

    std::string pattern = (fs::temp_directory_path() / "qv_tmux_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path data = root / "Kestrova" / "Quorvane";
    fs::create_directories(data);
    const fs::path ini = data / "Quorvane.config";
    // The update check must stay on this machine: port 9 on loopback answers nothing.
    std::ofstream(ini) << "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\nMaxRowsFetched=50000\n"
                          "SuppressSelectStar=1\n";
    const fs::path done = root / "exit.txt";

    Tmux tmux("qvtest" + std::to_string(::getpid()));
    const std::string command = "env ALLUSERSPROFILE='" + root.string() + "' TERM=xterm LANG=C.UTF-8 '" +
                                QUORVANECFG_PATH + "' Launch-AdvancedSettings; echo $? > '" + done.string() +
                                "'; sleep 120";
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(waitFor([&] { return tmux.screen().find("Maximum number of rows per fetch") != std::string::npos; },
                        std::chrono::seconds(30)))
        << tmux.screen();
    // No mail account here: the dialog says why notifications are off.
    EXPECT_NE(tmux.screen().find("No mail account is set up, so no failure notification can be sent"),
              std::string::npos)
        << tmux.screen();

    // Help -> custom time-out -> certificate -> "Suppress query - select  *": switch it off.
    tmux.keys({"Tab", "Tab", "Tab", "Space"});
    EXPECT_NE(tmux.screen().find("[ ] Suppress query - select  *"), std::string::npos) << tmux.screen();
    // On to the row limit (ignore tables, prefix, the null date's box and its
    // check box, the row limit); an emptied box gets the balloon on the last line.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "End"});
    for (int i = 0; i < 8; ++i)
        tmux.keys({"BSpace"});
    EXPECT_TRUE(
        waitFor([&] { return tmux.screen().find("Please provide a value greater than zero") != std::string::npos; },
                std::chrono::seconds(10)))
        << tmux.screen();
    tmux.keys({"7", "7", "7", "7", "7", "7", "7", "7", "7", "7"}); // beyond 32 bits
    EXPECT_NE(tmux.screen().find("7777777777"), std::string::npos) << tmux.screen();
    // Query logging, Start Tracing, Open Log Folder, OK.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Enter"});

    ASSERT_TRUE(waitFor([&] { return fs::exists(done) && !readFile(done).empty(); }, std::chrono::seconds(30)))
        << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    const std::string saved = readFile(ini);
    EXPECT_NE(saved.find("MaxRowsFetched=7777777777"), std::string::npos) << saved;
    EXPECT_NE(saved.find("SuppressSelectStar=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("LastUpdatedTime="), std::string::npos) << saved;
    EXPECT_NE(saved.find("UpdateCheckUrl=https://localhost:9/"), std::string::npos) << saved;

    std::error_code ec;
    fs::remove_all(root, ec);
}

// The null-date box typed key by key, with pauses longer than the form's
// refresh tick: the box shows what was typed at every step (a half-typed date
// is neither read nor replaced, Backspace stays done), an unreadable date is
// refused with the balloon and left in the box, and OK saves the date typed.
TEST(TerminalDialog, NullDateKeepsWhatIsTypedKeyByKey)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";

    std::string pattern = (fs::temp_directory_path() / "qv_tmux_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path data = root / "Kestrova" / "Quorvane";
    fs::create_directories(data);
    const fs::path ini = data / "Quorvane.config";
    std::ofstream(ini) << "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\nNullDateValue=2020-01-02\n";
    const fs::path done = root / "exit.txt";

    Tmux tmux("qvdate" + std::to_string(::getpid()));
    const std::string command = "env ALLUSERSPROFILE='" + root.string() + "' TERM=xterm LANG=C.UTF-8 '" +
                                QUORVANECFG_PATH + "' Launch-AdvancedSettings; echo $? > '" + done.string() +
                                "'; sleep 120";
    ASSERT_TRUE(tmux.start(command));
    ASSERT_TRUE(
        waitFor([&] { return tmux.screen().find("2020-01-02") != std::string::npos; }, std::chrono::seconds(30)))
        << tmux.screen();
    // The box's line: what follows the check box's label.
    auto box = [&tmux] {
        const std::string screen = tmux.screen();
        const size_t line = screen.find("Enable Null date value (for PowerBI)");
        if (line == std::string::npos)
            return std::string("(no date line)");
        std::string text = screen.substr(line + 36, screen.find('\n', line) - line - 36);
        text.erase(0, text.find_first_not_of(' '));
        return text.substr(0, text.find('_'));
    };
    auto balloon = [&tmux] { return tmux.screen().find("Please provide the date") != std::string::npos; };
    auto clearBox = [&tmux] {
        for (int i = 0; i < 12; ++i)
            tmux.keys({"BSpace"});
    };
    // Types `text` after what the box holds (`shown`), checking the box after each key.
    auto typeSlowly = [&](const std::string& text, const std::string& shown = std::string()) {
        for (size_t i = 0; i < text.size(); ++i) {
            tmux.keys({"-l", text.substr(i, 1)});
            EXPECT_EQ(box(), shown + text.substr(0, i + 1)) << tmux.screen();
        }
    };

    // Help, custom time-out, certificate, the three options, then the date box.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
    clearBox();
    EXPECT_EQ(box(), "") << tmux.screen();
    typeSlowly("2020-11-3");
    tmux.keys({"BSpace"});
    EXPECT_EQ(box(), "2020-11-") << "Backspace stays done\n" << tmux.screen();
    typeSlowly("30", "2020-11-");
    EXPECT_FALSE(balloon()) << tmux.screen();

    // Leaving the box with an unreadable date: refused, left as typed.
    clearBox();
    typeSlowly("2020-11-3x");
    tmux.keys({"Tab"});
    EXPECT_TRUE(waitFor(balloon, std::chrono::seconds(10))) << tmux.screen();
    EXPECT_EQ(box(), "2020-11-3x") << tmux.screen();
    // OK refuses it and saves nothing.
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
    EXPECT_TRUE(waitFor(balloon, std::chrono::seconds(10))) << tmux.screen();
    EXPECT_FALSE(fs::exists(done) && !readFile(done).empty()) << tmux.screen();
    EXPECT_NE(readFile(ini).find("NullDateValue=2020-01-02"), std::string::npos) << readFile(ini);

    // Back to the box, a readable date, OK: saved as typed.
    tmux.keys({"BTab", "BTab", "BTab", "BTab", "BTab", "BTab"});
    clearBox();
    typeSlowly("2020-11-30");
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(done) && !readFile(done).empty(); }, std::chrono::seconds(30)))
        << tmux.screen();
    EXPECT_EQ(readFile(done), "0\n");
    EXPECT_NE(readFile(ini).find("NullDateValue=2020-11-30\n"), std::string::npos) << readFile(ini);

    std::error_code ec;
    fs::remove_all(root, ec);
}

// The words of `stty -a` output ("icanon", "-echo", ...).
std::vector<std::string> sttyWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == '\n' || c == ';' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// The terminal in its line mode: the line editing and the echo on.
::testing::AssertionResult cooked(const std::string& stty)
{
    const std::vector<std::string> words = sttyWords(stty);
    for (const char* mode : {"icanon", "echo"})
        if (std::find(words.begin(), words.end(), mode) == words.end())
            return ::testing::AssertionFailure() << "no " << mode << " in:\n" << stty;
    return ::testing::AssertionSuccess();
}

std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder with the driver registered, one data source and the
// installation's settings (the update check kept on this machine); the
// variables that point unixODBC and the program there. The allocator fills
// what it hands out with a pattern (MALLOC_PERTURB_), so that cells a window
// kept without reading them are not zero by luck.
class DialogFolder
{
  public:
    explicit DialogFolder(std::string odbcIni = "[qvsize]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=9\nUID=bob\n")
        : ini(std::move(odbcIni))
    {
        std::string pattern = (fs::temp_directory_path() / "qv_resize_XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            root = pattern;
        const fs::path data = root / "Kestrova" / "Quorvane";
        fs::create_directories(data);
        std::ofstream(data / "Quorvane.config") << "UpdateCheckUrl=https://localhost:9/Downloads/Version.json\n";
        std::ofstream(root / "odbcinst.ini") << "[Quorvane Driver]\nDriver=" << QV_DRIVER_PATH << "\n";
        std::ofstream(root / "odbc.ini") << ini;
    }
    ~DialogFolder()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The program with the arguments, in that environment, without a desktop.
    std::string command(const std::string& args) const
    {
        return "env -u DISPLAY -u WAYLAND_DISPLAY MALLOC_PERTURB_=165 ODBCSYSINI=" + shellQuoted(root.string()) +
               " ODBCINI=" + shellQuoted((root / "odbc.ini").string()) +
               " ALLUSERSPROFILE=" + shellQuoted(root.string()) + " TERM=xterm LANG=C.UTF-8 " +
               shellQuoted(QUORVANECFG_PATH) + " " + args;
    }
    // Runs `args`, then writes its exit status to <name>.exit and the
    // terminal's modes to <name>.stty.
    std::string step(const std::string& args, const std::string& name) const
    {
        return command(args) + "; echo $? > " + shellQuoted((root / (name + ".exit")).string()) + "; stty -a > " +
               shellQuoted((root / (name + ".stty")).string()) + "; ";
    }
    std::string exitOf(const std::string& name) const { return readFile(root / (name + ".exit")); }
    std::string sttyOf(const std::string& name) const { return readFile(root / (name + ".stty")); }
    bool ended(const std::string& name) const
    {
        return waitFor([&] { return !readFile(root / (name + ".stty")).empty(); }, std::chrono::seconds(30));
    }

    const std::string ini;
    fs::path root;
};

struct TerminalSize {
    int cols;
    int rows;
};

class DialogResize : public ::testing::TestWithParam<TerminalSize>
{
};

// The terminal grown to 150x50 and shrunk back to `size` with a window
// open: the window shows whole at each size and the program `running`, which
// shows it, runs on.
struct GrowAndShrink {
    Tmux& tmux;
    const DialogFolder& folder;
    TerminalSize size;
    std::string running = "list";

    // `title`: the window's; `text`: what it says (a message box).
    void operator()(const std::string& title, const std::string& text = std::string()) const
    {
        SCOPED_TRACE(title + " " + text);
        for (const TerminalSize to : {TerminalSize{150, 50}, size}) {
            tmux.resize(to.cols, to.rows);
            EXPECT_TRUE(tmux.framed(title)) << to.cols << "x" << to.rows << "\n" << tmux.screen();
            EXPECT_TRUE(text.empty() || tmux.shows(text)) << tmux.screen();
            EXPECT_EQ(folder.exitOf(running), "") << "the program ended";
        }
    }
};

// Escape over the program's last window ends the program `name`: it exits
// with 0, gives the terminal back in its line mode and saved nothing.
void expectEscapeEndsSavingNothing(Tmux& tmux, const DialogFolder& folder, const std::string& name = "list")
{
    tmux.keys({"Escape"});
    ASSERT_TRUE(folder.ended(name)) << tmux.screen();
    EXPECT_EQ(folder.exitOf(name), "0\n");
    EXPECT_TRUE(cooked(folder.sttyOf(name)));
    EXPECT_EQ(readFile(folder.root / "odbc.ini"), folder.ini) << "Escape saved";
}

// Every dialog and message box, at every depth, opened in a small terminal,
// grown to 150x50 and shrunk back: the program lives on (a window kept what
// lay under it at the old size and wrote it into the new screen), what was
// typed stays, Escape then saves nothing and gives the terminal back.
TEST_P(DialogResize, EveryDialogFollowsAGrowAndAShrink)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    const TerminalSize size = GetParam();
    DialogFolder folder;
    Tmux tmux("qvresize" + std::to_string(::getpid()) + "x" + std::to_string(size.cols) + "x" +
              std::to_string(size.rows));
    ASSERT_TRUE(
        tmux.start(folder.step("Launch_odbcad32", "list") + folder.step("Launch-AdvancedSettings", "adv") + "sleep 120",
                   size.cols, size.rows));
    GrowAndShrink resizeBothWays{tmux, folder, size};

    ASSERT_TRUE(tmux.shows("Quorvane: Data Sources", 30)) << tmux.screen();
    resizeBothWays("Quorvane: Data Sources");

    ASSERT_TRUE(tmux.opens({"Tab", "Tab", "Enter"}, "Remove Data Source")); // Remove: a question over the list
    resizeBothWays("Remove Data Source");
    ASSERT_TRUE(tmux.closes({"Enter"}, "Remove Data Source")); // No keeps the focus through the resizes
    EXPECT_EQ(readFile(folder.root / "odbc.ini"), folder.ini);

    ASSERT_TRUE(tmux.opens({"BTab", "BTab", "Enter"}, "Create a New Data Source")); // Add...
    ASSERT_TRUE(tmux.opens({"-l", "qvtyped"}, "qvtyped"));
    resizeBothWays("Create a New Data Source");
    EXPECT_TRUE(tmux.shows("qvtyped")) << "the name typed was lost\n" << tmux.screen();

    // Support (the last control): a message over the setup dialog over the list.
    ASSERT_TRUE(tmux.opens({"BTab", "Enter"}, "Open this address in a browser"));
    resizeBothWays("Quorvane", "Open this address in a browser");
    ASSERT_TRUE(tmux.closes({"Enter"}, "Open this address in a browser"));

    // Cancel, then Advanced Settings (Save and Test Connection wait for the
    // server and the user): a dialog over the setup.
    ASSERT_TRUE(tmux.opens({"BTab", "BTab", "Enter"}, "Quorvane: Advanced settings"));
    resizeBothWays("Quorvane: Advanced settings");
    ASSERT_TRUE(tmux.closes({"Escape"}, "Quorvane: Advanced settings"));
    EXPECT_TRUE(tmux.shows("qvtyped")) << tmux.screen();
    // The windows under it were put up again whole at each resize: closed,
    // it leaves them as they were.
    EXPECT_TRUE(tmux.framed("Create a New Data Source")) << tmux.screen();

    ASSERT_TRUE(tmux.closes({"Escape"}, "Create a New Data Source"));
    EXPECT_TRUE(tmux.framed("Quorvane: Data Sources")) << tmux.screen();
    resizeBothWays("Quorvane: Data Sources");
    ASSERT_NO_FATAL_FAILURE(expectEscapeEndsSavingNothing(tmux, folder));

    // The advanced settings on their own; a tracing session started and
    // ended: the question whether to pack the logs, then where the archive is.
    resizeBothWays.running = "adv";
    ASSERT_TRUE(tmux.shows("Quorvane: Advanced settings", 30)) << tmux.screen();
    resizeBothWays("Quorvane: Advanced settings");
    // The tracing buttons are reached by keys counted on the dialog at full
    // height (a shorter screen scrolls it).
    if (size.rows >= 24) {
        // Start Tracing
        ASSERT_TRUE(
            tmux.opens({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"}, "End Tracing"));
        ASSERT_TRUE(tmux.opens({"Enter"}, "Do you want to create a zip"));
        resizeBothWays("Tracing", "Do you want to create a zip");
        ASSERT_TRUE(tmux.opens({"Enter"}, "The file is here")); // OK
        resizeBothWays("Quorvane", "The file is here");
        ASSERT_TRUE(tmux.closes({"Enter"}, "The file is here"));
    }
    expectEscapeEndsSavingNothing(tmux, folder, "adv");
}

INSTANTIATE_TEST_SUITE_P(Sizes, DialogResize,
                         ::testing::Values(TerminalSize{60, 24}, TerminalSize{64, 24}, TerminalSize{60, 16},
                                           TerminalSize{100, 12}),
                         [](const ::testing::TestParamInfo<TerminalSize>& info) {
                             return std::to_string(info.param.cols) + "x" + std::to_string(info.param.rows);
                         });

#ifdef QV_FAKE_BI
// The dialogs that talk to the BI server, opened from Configure in a small
// terminal, each grown to 150x50 and shrunk back: a failed logon's message,
// the subject-area and the report lists (the name typed kept), then, with the
// server gone, the Test Connection failure and the connection diagnostics.
// Escape saves nothing and gives the terminal back.
TEST_P(DialogResize, TheServerDialogsFollowAGrowAndAShrink)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    const TerminalSize size = GetParam();
    std::string pattern = (fs::temp_directory_path() / "qv_fake_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path fakeFolder = pattern;
    fakebi::FakeBiProcess::Options options;
    options.folder = fakeFolder.string();
    options.scenarioJson = R"({"users": [{"name": "alice", "password": "s3cret"}]})";
    auto server = std::make_unique<fakebi::FakeBiProcess>(options);
    server->start();
    DialogFolder folder("[qvdlg]\nDriver=Quorvane Driver\nSERVER=127.0.0.1\nPORT=" + std::to_string(server->port()) +
                        "\nUID=alice\n");
    Tmux tmux("qvserver" + std::to_string(::getpid()) + "x" + std::to_string(size.cols) + "x" +
              std::to_string(size.rows));
    ASSERT_TRUE(tmux.start(folder.step("Launch_odbcad32", "list") + "sleep 120", size.cols, size.rows));
    const GrowAndShrink resizeBothWays{tmux, folder, size};

    ASSERT_TRUE(tmux.shows("Quorvane: Data Sources", 30)) << tmux.screen();
    ASSERT_TRUE(tmux.opens({"BTab", "Enter"}, "Configure a Data Source")); // the list, then Configure on its row
    // Configure starts in the password box; then Show Password, the two
    // types, the list link, Advanced Settings, Test Connection.
    tmux.keys({"-l", "wrong"});
    ASSERT_TRUE(
        tmux.opens({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"}, "The User ID or Password is invalid", 30));
    resizeBothWays("Test Connection", "The User ID or Password is invalid");
    ASSERT_TRUE(tmux.closes({"Enter"}, "The User ID or Password is invalid"));
    EXPECT_TRUE(tmux.framed("Configure a Data Source")) << tmux.screen();

    // Configure closed and opened again (the list keeps its row), the
    // right password; the subject-area list.
    ASSERT_TRUE(tmux.closes({"Escape"}, "Configure a Data Source"));
    ASSERT_TRUE(tmux.opens({"Enter"}, "Configure a Data Source"));
    tmux.keys({"-l", "s3cret"});
    ASSERT_TRUE(tmux.opens({"Tab", "Tab", "Tab", "Tab", "Enter"}, "Subject Area Configuration", 30));
    ASSERT_TRUE(tmux.opens({"-l", "zq7"}, "zq7")); // short: the box is narrow in a small terminal
    resizeBothWays("Subject Area Configuration");
    EXPECT_TRUE(tmux.shows("zq7")) << "the name typed was lost\n" << tmux.screen();
    ASSERT_TRUE(tmux.closes({"Escape"}, "Subject Area Configuration"));

    // Reports as the type, then their list.
    ASSERT_TRUE(tmux.opens({"BTab", "Space", "Tab", "Enter"}, "Reports Configuration", 30));
    ASSERT_TRUE(tmux.opens({"-l", "zr8"}, "zr8"));
    resizeBothWays("Reports Configuration");
    EXPECT_TRUE(tmux.shows("zr8")) << "the path typed was lost\n" << tmux.screen();
    ASSERT_TRUE(tmux.closes({"Escape"}, "Reports Configuration"));

    // Test Connection with the right password: the success dialog.
    ASSERT_TRUE(tmux.opens({"Tab", "Tab", "Enter"}, "Successfully connected to BI Server", 30));
    resizeBothWays("Success !", "Successfully connected to BI Server");
    ASSERT_TRUE(tmux.closes({"Enter"}, "Successfully connected to BI Server"));

    // The server gone: Configure opened again, Test Connection cannot
    // connect and offers the diagnostics.
    ASSERT_TRUE(tmux.closes({"Escape"}, "Configure a Data Source"));
    server.reset();
    ASSERT_TRUE(tmux.opens({"Enter"}, "Configure a Data Source"));
    tmux.keys({"-l", "s3cret"});
    ASSERT_TRUE(
        tmux.opens({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Enter"}, "Unable to connect to the BI server", 30));
    EXPECT_TRUE(tmux.shows("connection refused by 127.0.0.1:")) << "what failed and where is not shown\n"
                                                                << tmux.screen();
    resizeBothWays("Test Connection", "Unable to connect to the BI server");
    ASSERT_TRUE(tmux.opens({"Tab", "Enter"}, "Connection Diagnostics", 30)); // Run Diagnostics
    resizeBothWays("Connection Diagnostics", "Server Name");
    ASSERT_TRUE(tmux.closes({"Escape"}, "Connection Diagnostics"));
    EXPECT_TRUE(tmux.framed("Configure a Data Source")) << tmux.screen();

    ASSERT_TRUE(tmux.closes({"Escape"}, "Configure a Data Source"));
    expectEscapeEndsSavingNothing(tmux, folder);
    std::error_code ec;
    fs::remove_all(fakeFolder, ec);
}
#endif

// Ctrl-L sends the screen again and leaves the dialogs as they were: a
// resize right after it is followed, and a check that ends after it shows
// its answer, both with no key pressed.
TEST(TerminalDialog, CtrlLLeavesResizesAndChecksFollowedWithNoKey)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    DialogFolder folder;
    Tmux tmux("qvctrll" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(folder.step("Launch_odbcad32", "list") + "sleep 120", 60, 24));
    ASSERT_TRUE(tmux.framedAt("Quorvane: Data Sources", 58, 30)) << tmux.screen();
    // The window is as wide as the terminal lets it, up to 110 columns.
    for (const TerminalSize to : {TerminalSize{150, 50}, TerminalSize{60, 24}, TerminalSize{100, 12}}) {
        tmux.keys({"C-l"}, std::chrono::milliseconds(100));
        tmux.resize(to.cols, to.rows);
        EXPECT_TRUE(tmux.framedAt("Quorvane: Data Sources", static_cast<size_t>(std::min(to.cols - 4, 110) + 2)))
            << to.cols << "x" << to.rows << "\n"
            << tmux.screen();
    }
    tmux.resize(60, 24);
    ASSERT_TRUE(tmux.framedAt("Quorvane: Data Sources", 58)) << tmux.screen();

    // Typing goes on as before (UTF-8 text included); Ctrl-L and Ctrl-Z
    // type nothing. Add... starts in the name's box.
    ASSERT_TRUE(tmux.opens({"Enter"}, "Create a New Data Source"));
    tmux.keys({"-l", "qv"});
    tmux.keys({"C-l"});
    tmux.keys({"-l", "x\u00e9"});
    tmux.keys({"C-z"});
    tmux.keys({"-l", "y"});
    EXPECT_TRUE(tmux.shows("qvx\u00e9y")) << tmux.screen();
    ASSERT_TRUE(tmux.closes({"Escape"}, "Create a New Data Source"));

    // Configure (it starts in the password box), then Test Connection
    // pressed with Ctrl-L right behind: nothing listens on the port, and
    // the check's answer shows.
    ASSERT_TRUE(tmux.opens({"BTab", "Enter"}, "Configure a Data Source"));
    tmux.keys({"-l", "pw"});
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab"});
    tmux.keys({"Enter", "C-l"}, std::chrono::milliseconds(0));
    EXPECT_TRUE(tmux.shows("Unable to connect to the BI server", 30)) << tmux.screen();
    // Ctrl-L in the dialog over the setup, and a resize.
    tmux.keys({"C-l"}, std::chrono::milliseconds(100));
    tmux.resize(150, 50);
    EXPECT_TRUE(tmux.framedAt("Test Connection", 112)) << tmux.screen();
    tmux.resize(60, 24);
    ASSERT_TRUE(tmux.closes({"Escape"}, "Unable to connect to the BI server"));
    ASSERT_TRUE(tmux.closes({"Escape"}, "Configure a Data Source"));
    expectEscapeEndsSavingNothing(tmux, folder);
}

// Without a controlling terminal (no /dev/tty: started by setsid) the
// dialogs read their keys from standard input, and the terminal is given
// back in its line mode.
TEST(TerminalDialog, KeysReachTheDialogsWithoutAControllingTerminal)
{
    if (!onPath("tmux") || !onPath("setsid"))
        GTEST_SKIP() << "tmux or setsid is not installed";
    DialogFolder folder;
    Tmux tmux("qvsetsid" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start("setsid -w " + folder.command("Launch_odbcad32") + " 2>/dev/null; echo $? > " +
                               shellQuoted((folder.root / "list.exit").string()) + "; stty -a > " +
                               shellQuoted((folder.root / "list.stty").string()) + "; sleep 120",
                           80, 24));
    ASSERT_TRUE(tmux.shows("Quorvane: Data Sources", 30)) << tmux.screen();
    ASSERT_TRUE(tmux.opens({"Enter"}, "Create a New Data Source")); // Add...
    tmux.keys({"-l", "qvnotty"});
    EXPECT_TRUE(tmux.shows("qvnotty")) << tmux.screen();
    ASSERT_TRUE(tmux.closes({"Escape"}, "Create a New Data Source"));
    expectEscapeEndsSavingNothing(tmux, folder);
}

// A signal that ends the program while a dialog shows (a SIGTERM of
// /KillProcess, an interrupt, a hangup), two dialogs deep or with a message
// box up, gives the terminal back in its line mode; the signal still ends
// the program.
TEST(TerminalDialog, ASignalThatEndsTheProgramGivesTheTerminalBack)
{
    if (!onPath("tmux"))
        GTEST_SKIP() << "tmux is not installed";
    struct Case {
        int signal;
        std::vector<std::string> keys; // from the list
        std::string shows;
    };
    const std::vector<std::string> add{"Enter"};                  // Add...: two dialogs deep
    const std::vector<std::string> remove{"Tab", "Tab", "Enter"}; // the Remove question over the list
    const std::vector<Case> cases{{SIGTERM, add, "Create a New Data Source"}, {SIGINT, add, "Create a New Data Source"},
                                  {SIGHUP, add, "Create a New Data Source"},  {SIGTERM, remove, "Remove Data Source"},
                                  {SIGINT, remove, "Remove Data Source"},     {SIGHUP, remove, "Remove Data Source"}};
    DialogFolder folder;
    std::string command;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "run" + std::to_string(i);
        // The shell's own process becomes the program: its pid is the program's.
        command += "sh -c " +
                   shellQuoted("echo $$ > " + shellQuoted((folder.root / (name + ".pid")).string()) + "; exec " +
                               folder.command("Launch_odbcad32")) +
                   "; echo $? > " + shellQuoted((folder.root / (name + ".exit")).string()) + "; stty -a > " +
                   shellQuoted((folder.root / (name + ".stty")).string()) + "; ";
    }
    Tmux tmux("qvsignal" + std::to_string(::getpid()));
    ASSERT_TRUE(tmux.start(command + "sleep 120", 80, 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "run" + std::to_string(i);
        SCOPED_TRACE("signal " + std::to_string(cases[i].signal) + " over " + cases[i].shows);
        ASSERT_TRUE(tmux.shows("Quorvane: Data Sources", 30)) << tmux.screen();
        tmux.keys(cases[i].keys);
        ASSERT_TRUE(tmux.shows(cases[i].shows)) << tmux.screen();
        // The dialogs hold the terminal in its raw mode.
        EXPECT_FALSE(cooked(run({"stty", "-a", "-F", tmux.tty()})));
        const pid_t pid = static_cast<pid_t>(std::atol(readFile(folder.root / (name + ".pid")).c_str()));
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, cases[i].signal), 0);
        ASSERT_TRUE(folder.ended(name)) << tmux.screen();
        EXPECT_EQ(folder.exitOf(name), std::to_string(128 + cases[i].signal) + "\n") << "the signal ended the program";
        EXPECT_TRUE(cooked(folder.sttyOf(name)));
        EXPECT_EQ(readFile(folder.root / "odbc.ini"), folder.ini);
    }
}

} // namespace
