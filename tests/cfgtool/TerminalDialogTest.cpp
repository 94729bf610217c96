// quorvanecfg Launch-AdvancedSettings in a real terminal (tmux): keys are
// typed into the dialog, OK saves, and Quorvane.config changes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    const pid_t pid = ::fork();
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
    bool start(const std::string& command)
    {
        int status = -1;
        run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "40", "-s", "qv",
             command},
            &status);
        return status == 0;
    }
    void keys(const std::vector<std::string>& keys)
    {
        std::vector<std::string> args{"tmux", "-L", socket_, "send-keys", "-t", "qv"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
        // Give the dialog's event loop a moment to take them in order.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::string screen() { return run({"tmux", "-L", socket_, "capture-pane", "-p", "-t", "qv"}); }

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

} // namespace
