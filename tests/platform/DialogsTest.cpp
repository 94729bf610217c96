/*
 * Drives the dialog layer without a window: the tests build a Dialog from a template, act as the
 * user through calls such as type, click and enterDate, and compare the messages that a Recorder
 * collected. Further tests cover number parsing, worker threads that post back to the dialog, and
 * modal runs with and without a presenter. The last ones check which addresses count as https and
 * what the opener program is handed. The presenter and the environment variables outlive a single
 * test, so the tests that change them put them back.
 */
#include "platform/Dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace ksplatform;

namespace
{

// The tests rely on these ids and styles: 11 takes digits only, 12 is a password box, 60 starts
// disabled and 70 hidden. Only 30 starts a group, so 30 and 31 exclude each other.
const DialogTemplate kTemplate{
    500,
    L"Test dialog",
    200,
    100,
    {
        {-1, ControlKind::Label, L"Name", 0, 0, 10, 10},
        {10, ControlKind::Edit, L"", 0, 0, 10, 10},
        {11, ControlKind::Edit, L"", 0, 0, 10, 10, CS_DIGITS},
        {12, ControlKind::Edit, L"", 0, 0, 10, 10, CS_PASSWORD},
        {20, ControlKind::CheckBox, L"Check", 0, 0, 10, 10},
        {30, ControlKind::RadioButton, L"A", 0, 0, 10, 10, CS_GROUPSTART},
        {31, ControlKind::RadioButton, L"B", 0, 0, 10, 10},
        {40, ControlKind::DropDownList, L"", 0, 0, 10, 10},
        {50, ControlKind::Link, L"<a>Help ?</a>", 0, 0, 10, 10},
        {60, ControlKind::PushButton, L"Go", 0, 0, 10, 10, CS_DISABLED},
        {1, ControlKind::PushButton, L"OK", 0, 0, 10, 10, CS_DEFAULT},
        {70, ControlKind::DatePicker, L"", 0, 0, 10, 10, CS_HIDDEN},
    },
};

// Records every message it receives.
struct Recorder : DialogProcedure {
    // Messages in order of arrival, with the id and then the notification code as a number: "cmd
    // 10 1" is code 1 from control 10. Renumbering DialogNotify would change the expected texts.
    std::vector<std::string> seen;
    void onInit(Dialog&) override { seen.push_back("init"); }
    void onCommand(Dialog& d, int id, DialogNotify code) override
    {
        seen.push_back("cmd " + std::to_string(id) + " " + std::to_string(static_cast<int>(code)));
        // Button 1 closes the dialog with result 1, which the tests of ended, result and runModal
        // build on.
        if (id == 1)
            d.end(1);
    }
    void onNotify(Dialog&, int id, DialogNotify code) override
    {
        seen.push_back("notify " + std::to_string(id) + " " + std::to_string(static_cast<int>(code)));
    }
    void onPrivate(Dialog&, int message) override { seen.push_back("private " + std::to_string(message)); }
};

} // namespace

TEST(DialogLayer, ControlsFollowTheTemplateAndTheUserActions)
{
    Recorder proc;
    Dialog d(kTemplate, proc);
    d.initialize();
    // The second call must do nothing: onInit is expected once.
    d.initialize();
    EXPECT_EQ(proc.seen, std::vector<std::string>{"init"});
    EXPECT_EQ(d.caption(), L"Test dialog");
    // The label's id of -1 cannot be looked up, just like an id that is not in the template.
    EXPECT_EQ(d.item(-1), nullptr);
    EXPECT_EQ(d.item(999), nullptr);
    EXPECT_EQ(d.item(12)->passwordChar, kPasswordChar);
    EXPECT_FALSE(d.isEnabled(60));
    EXPECT_FALSE(d.isVisible(70));
    EXPECT_EQ(d.item(50)->linkLabel(), L"Help ?");

    proc.seen.clear();
    d.type(10, L"abc");
    d.type(10, L"abc"); // unchanged text: no message
    // The digits-only box drops the other characters and keeps 123, and the whole entry still
    // sends one message.
    d.type(11, L"1x2 3");
    EXPECT_EQ(d.getText(11), L"123");
    // The second argument limits how many characters are returned.
    EXPECT_EQ(d.getText(10, 2), L"ab");
    d.click(20);
    EXPECT_TRUE(d.isChecked(20));
    d.click(20);
    EXPECT_FALSE(d.isChecked(20));
    d.click(31);
    EXPECT_TRUE(d.isChecked(31));
    d.click(30);
    EXPECT_TRUE(d.isChecked(30));
    EXPECT_FALSE(d.isChecked(31));
    d.click(60);        // disabled: nothing
    d.pickDate(70, {}); // hidden: nothing
    d.activateLink(50);
    // Seven messages for eleven actions and more: the repeated text, the disabled button and the
    // hidden date picker must leave no trace here.
    EXPECT_EQ(proc.seen, (std::vector<std::string>{"cmd 10 1", "cmd 11 1", "cmd 20 0", "cmd 20 0", "cmd 31 0",
                                                   "cmd 30 0", "notify 50 3"}));

    d.addItem(40, L"Default", 0);
    d.addItem(40, L"Oracle Access Manager", 1);
    // The prefix matches regardless of case and gives the entry's index. A prefix without a match
    // gives -1 and leaves the selection where it was.
    EXPECT_EQ(d.selectPrefix(40, L"oracle"), 1);
    EXPECT_EQ(d.selectPrefix(40, L"None"), -1);
    EXPECT_EQ(d.selection(40), 1);
    d.choose(40, 5); // out of range: nothing
    EXPECT_EQ(d.selection(40), 1);

    // A tooltip needs an existing control and a text that is not empty. A balloon likewise needs a
    // text; its title alone is not enough.
    EXPECT_FALSE(d.setTooltip(-1, L"tip"));
    EXPECT_FALSE(d.setTooltip(20, L""));
    EXPECT_TRUE(d.setTooltip(20, L"tip"));
    EXPECT_FALSE(d.showBalloon(11, BalloonTip{L"Title", L"", true}));
    EXPECT_FALSE(d.item(11)->balloon);
    EXPECT_TRUE(d.showBalloon(11, BalloonTip{L"Title", L"Text", true}));
    d.type(11, L"7"); // typing hides the balloon
    EXPECT_FALSE(d.item(11)->balloon);

    // The click reaches Recorder::onCommand, which calls end(1), so the dialog has ended by the
    // time click returns.
    d.click(1);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 1);
    proc.seen.clear();
    d.click(20); // an ended dialog takes no more actions
    EXPECT_TRUE(proc.seen.empty());
}

TEST(DialogLayer, DatePickersKeepTypedTextAndListsActivate)
{
    const DialogTemplate tmpl{
        501,
        L"Dates",
        100,
        100,
        {{70, ControlKind::DatePicker, L"", 0, 0, 10, 10}, {80, ControlKind::ListBox, L"", 0, 0, 10, 10}}};
    Recorder proc;
    Dialog d(tmpl, proc);
    d.initialize();
    // A date set by code is shown as year-month-day, padded with zeros.
    d.setDate(70, {2020, 1, 2});
    EXPECT_EQ(d.getText(70), L"2020-01-02");

    // Months and days may lack the leading zero, but the separators must be there, nothing may
    // follow the day, and the date must exist in the calendar. Year 1399 is refused although its
    // form is right.
    const struct {
        const wchar_t* typed;
        std::optional<DialogDate> date;
    } cases[] = {
        {L"2020-11-30", DialogDate{2020, 11, 30}},
        {L"2020-1-5", DialogDate{2020, 1, 5}},
        {L"2024-02-29", DialogDate{2024, 2, 29}},
        {L"2020-11-3", DialogDate{2020, 11, 3}},
        {L"2021-02-29", std::nullopt}, // not a leap year
        {L"2020-11-31", std::nullopt},
        {L"2020-13-01", std::nullopt},
        {L"1399-01-01", std::nullopt},
        {L"2020-11-300", std::nullopt},
        {L"20201130", std::nullopt},
        {L"2020-11-30 ", std::nullopt},
        {L"2020-11-", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& c : cases) {
        proc.seen.clear();
        d.enterDate(70, c.typed);
        EXPECT_EQ(d.getText(70), c.typed) << "the text stays as typed";
        EXPECT_EQ(d.getDate(70).has_value(), c.date.has_value()) << c.typed[0];
        // Compares only when both sides have a date; a mismatch in presence was already reported
        // by the check before.
        if (c.date && d.getDate(70)) {
            EXPECT_EQ(*d.getDate(70), *c.date);
        }
        // Each entry sends exactly one notification, whether or not the text is a date.
        EXPECT_EQ(proc.seen, std::vector<std::string>{"notify 70 4"});
    }

    // Enter on a list entry: only with an entry selected.
    proc.seen.clear();
    // Nothing is selected yet, so this sends no message. Adding and selecting an entry by code
    // send none either, which leaves only the last activate in the list.
    d.activate(80);
    d.addItem(80, L"qv");
    d.select(80, 0);
    d.activate(80);
    EXPECT_EQ(proc.seen, std::vector<std::string>{"cmd 80 5"});
}

TEST(DialogLayer, UnsignedNumbersOfEditBoxes)
{
    Recorder proc;
    Dialog d(kTemplate, proc);
    struct Case {
        const wchar_t* text;
        uint64_t value;
    };
    // UINT64_MAX is the largest value read. One more gives 0 rather than wrapping or stopping at
    // the maximum, and so do a sign and a leading space. Box 10 has no digits-only style, so such
    // texts can be put in it.
    const Case cases[] = {
        {L"", 0},
        {L"0", 0},
        {L"42", 42},
        {L"4294967296", 4294967296ull},
        {L"18446744073709551615", UINT64_MAX},
        {L"18446744073709551616", 0},
        {L"-1", 0},
        {L" 5", 0},
    };
    for (const auto& c : cases) {
        d.setText(10, c.text);
        EXPECT_EQ(d.getUnsigned(10), c.value) << std::string(c.text, c.text + std::wcslen(c.text));
    }
}

TEST(DialogLayer, WorkersPostAndAreJoinedOnClose)
{
    Recorder proc;
    // Written on the worker's thread and read on the test's. It stands outside the block so that
    // it outlives the dialog and its workers.
    std::atomic<bool> sawCancel{false};
    {
        Dialog d(kTemplate, proc);
        d.initialize();
        const int quick = d.startWorker(
            [](const WorkerContext& ctx) { ctx.post([](Dialog& dlg) { dlg.setText(10, L"from worker"); }); });
        // Once the worker has finished, its post is surely queued, so the empty text checked next
        // shows that posting alone does not touch the control.
        ASSERT_TRUE(d.waitWorker(quick, std::chrono::seconds(20)));
        // Nothing reaches the control until the dialog's thread pumps.
        EXPECT_EQ(d.getText(10), L"");
        // pump runs the queued work on the calling thread and returns how many items it handled.
        EXPECT_EQ(d.pump(), 1u);
        EXPECT_EQ(d.getText(10), L"from worker");

        d.postMessage(1124);
        // The message is already queued, so even a wait of zero finds it; pump then delivers it
        // through onPrivate.
        EXPECT_TRUE(d.waitForPost(std::chrono::milliseconds(0)));
        d.pump();
        EXPECT_EQ(proc.seen.back(), "private 1124");

        // A worker still running at close sees its cancel flag and is joined.
        d.startWorker([&sawCancel](const WorkerContext& ctx) {
            // The count bounds the wait to roughly 20 seconds, so a cancel that never comes fails
            // the check on sawCancel instead of hanging the test.
            for (int i = 0; i < 20000 && !ctx.cancelled(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawCancel = ctx.cancelled();
            // Posted while the dialog is closing, so it must be dropped: running it would fail the
            // test.
            ctx.post([](Dialog&) { FAIL() << "posted after close"; });
        });
    }
    // Can be checked here only because leaving the block joined the worker.
    EXPECT_TRUE(sawCancel);

    // A poster kept past the dialog's life is harmless.
    DialogPoster late;
    {
        Dialog d(kTemplate, proc);
        late = d.poster();
    }
    EXPECT_FALSE(late.post([](Dialog&) {}));
}

TEST(DialogLayer, NoPresenterMeansNoWindow)
{
    Recorder proc;
    Dialog d(kTemplate, proc);
    ASSERT_EQ(dialogPresenter(), nullptr);
    // Without a presenter runModal gives -1 and does not even initialize the dialog.
    EXPECT_EQ(d.runModal(), -1);
    EXPECT_FALSE(d.initialized());

    // Stands in for the user: it initializes the dialog and presses OK, and the Recorder's end(1)
    // supplies the result.
    struct ScriptedPresenter : DialogPresenter {
        int runModal(Dialog& dialog) override
        {
            dialog.initialize();
            dialog.click(1);
            return dialog.result();
        }
    } presenter;
    setDialogPresenter(&presenter);
    EXPECT_EQ(d.runModal(), 1);
    // The presenter is a local object, so it must be unregistered before the test returns. The
    // message boxes below also need it gone.
    setDialogPresenter(nullptr);

    // Nobody to ask: the cautious answer.
    DialogShell shell;
    // With nobody to answer, the result is Cancel or No where there is a choice, and OK where that
    // is the only button.
    EXPECT_EQ(shell.messageBox(nullptr, L"q", L"c", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(shell.messageBox(nullptr, L"q", L"c", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(shell.messageBox(nullptr, L"q", L"c", MB_OK), IDOK);
}

TEST(DialogLayer, HttpsAddresses)
{
    struct Case {
        const char* url;
        bool ok;
    };
    // The scheme matches in any case, and a host must follow it: a port or an @ alone does not
    // count. Spaces and line breaks are refused anywhere, and so is a port above 65535. An IPv6
    // host in brackets may carry a port.
    const Case cases[] = {
        {"https://download.example.com/setup.run", true},
        {"HTTPS://Download.Example.com/", true},
        {"http://download.example.com/", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"https:///path", false},
        {"https://host/a b", false},
        {"https://host/\n--help", false},
        {"-https://host/", false},
        {"javascript:alert(1)", false},
        {"https://[::1]:8443/setup.run", true},
        {"https://:443/", false},
        {"https://@/", false},
        {"https://host:99999/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHttpsAddress(c.url), c.ok) << c.url;
}

// The opener gets the address as one argument, never through a shell.
TEST(DialogLayer, OpenUrlRunsXdgOpenWithAnArgumentVector)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qv_xdg_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path out = dir / "args.txt";
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" << out.string() << ".tmp'\n"
               << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // Copied because the setenv calls below may invalidate the pointers from getenv. Afterwards
    // oldDisplay only tells whether the variable was set.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* oldDisplay = std::getenv("DISPLAY");
    const std::string savedDisplay = oldDisplay ? oldDisplay : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    setenv("DISPLAY", ":99", 1);

    DialogShell shell;
    EXPECT_FALSE(shell.openUrl("http://host/plain"));
    // A shell would split this at the semicolon and the ampersand and expand ${IFS} and $(id). It
    // holds no literal space, which the address check would refuse.
    const std::string url = "https://host/x?a=1;touch${IFS}pwned&b=$(id)";
    ASSERT_TRUE(shell.openUrl(url));
    // openUrl can return before the opener has written its file, so this polls for up to about 10
    // seconds.
    for (int i = 0; i < 2000 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // A single bracketed line with the address unchanged shows that it arrived as one argument.
    EXPECT_EQ(text.str(), "[" + url + "]\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    unsetenv("DISPLAY");
    EXPECT_FALSE(shell.openUrl(url)); // no desktop session: nothing started
    EXPECT_FALSE(shell.showInFolder(dir.string()));
    // DISPLAY is set again only if it existed before; otherwise it stays unset, as the test found
    // it.
    if (oldDisplay)
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
}
