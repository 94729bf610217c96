/*
 * Keeps a dialog's controls in memory and turns user actions into calls on a DialogProcedure, with
 * no screen of its own. An action such as click or type looks the control up, changes its state
 * and then calls the handler, so handlers see the new state. Work from other threads arrives as
 * closures in a mutex-guarded queue that the dialog's thread empties with pump; the queue is
 * shared with the posters and so can outlive the dialog. Workers are cancelled and joined when
 * runModal returns and again on destruction. The shell and the presenter are process-wide pointers
 * that can be swapped, and the default shell starts xdg-open as a detached process.
 */
#include "platform/Dialogs.h"
#include "platform/Platform.h"

#include <curl/curl.h>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>

extern char** environ;

namespace ksplatform
{

// ---- Post queue ----

struct DialogPoster::Queue {
    std::mutex mutex;
    // Signalled both when a closure is queued and when a worker ends, so each waiter has to test
    // its own condition after waking.
    std::condition_variable posted;
    std::deque<std::function<void(Dialog&)>> items;
    // Set once by ~Dialog and not reset; from then on post returns false for the posters still
    // holding the queue.
    bool closed = false;
};

bool DialogPoster::post(std::function<void(Dialog&)> fn) const
{
    // An empty function is refused here because pump calls each closure without testing it, and
    // calling an empty std::function throws.
    if (!queue_ || !fn)
        return false;
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        if (queue_->closed)
            return false;
        queue_->items.push_back(std::move(fn));
    }
    // Wakes all waiters, since waitForPost and waitWorker share this condition and a single
    // wake-up could go to the wrong one.
    queue_->posted.notify_all();
    return true;
}

// ---- Controls ----

std::wstring DialogControl::linkLabel() const
{
    std::wstring out = text;
    for (const wchar_t* tag : {L"<a>", L"</a>"}) {
        // The search restarts at the beginning after each erase, so a tag that only forms when its
        // neighbours close up goes too. "See <a>terms</a> now" becomes "See terms now"; the match
        // is exact, so "<A>" stays.
        for (size_t at = out.find(tag); at != std::wstring::npos; at = out.find(tag))
            out.erase(at, std::wcslen(tag));
    }
    return out;
}

// ---- Shell ----

int DialogShell::messageBox(Dialog*, const std::wstring&, const std::wstring&, unsigned flags)
{
    // Bit tests, so icon and default-button flags do not disturb the answer: MB_YESNO |
    // MB_ICONWARNING is 0x34, which has 0x4 set and gives IDNO.
    if (flags & MB_YESNO)
        return IDNO;
    return (flags & MB_OKCANCEL) ? IDCANCEL : IDOK;
}

static bool desktopSession()
{
    auto nonEmpty = [](const char* name) {
        auto v = getEnv(name);
        // A variable that is set but empty counts as no session.
        return v && !v->empty();
    };
    return nonEmpty("DISPLAY") || nonEmpty("WAYLAND_DISPLAY");
}

namespace
{
// Kept per thread, so a failure on one thread does not replace the reason another thread is about
// to read.
thread_local std::string t_shellProblem;

// What the shell is told to open: xdg-open, which hands it to the desktop's
// own program; the problem kept when it could not be started.
bool startOpener(const std::string& target)
{
    if (!desktopSession()) {
        t_shellProblem = "there is no desktop session here (DISPLAY and WAYLAND_DISPLAY are not set)";
        return false;
    }
    int error = 0;
    if (!spawnDetached("xdg-open", {target}, &error)) {
        // The text comes from the code spawnDetached hands back, not from errno, which
        // posix_spawnp need not set.
        t_shellProblem = "xdg-open could not be started: " + std::string(std::strerror(error));
        return false;
    }
    return true;
}
} // namespace

std::string shellProblem()
{
    return t_shellProblem;
}

bool DialogShell::openUrl(const std::string& url)
{
    // Cleared first, so that a reason left by an earlier failure is gone when this call succeeds.
    t_shellProblem.clear();
    if (!isHttpsAddress(url)) {
        t_shellProblem = "it is not an https address";
        return false;
    }
    return startOpener(url);
}

bool DialogShell::showInFolder(const std::string& path)
{
    t_shellProblem.clear();
    if (path.empty()) {
        t_shellProblem = "no folder was given";
        return false;
    }
    // File managers differ in how they select a file: show its folder.
    std::string folder = path;
    struct stat st {
    };
    // A path that cannot be examined is passed on as it stands; only an existing non-directory is
    // cut back to its folder.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        const size_t slash = folder.find_last_of('/');
        // "/data/a.log" gives "/data", "/a.log" gives "/" (the slash at 0 is kept, or the folder
        // would be empty), and "a.log" gives ".".
        folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash == 0 ? 1 : slash);
    }
    return startOpener(folder);
}

namespace
{
DialogShell defaultShell;
// Null stands for the default shell. The pointer is not owned: whoever installs a shell keeps it
// alive while it can still be used.
std::atomic<DialogShell*> currentShell{nullptr};
std::atomic<DialogPresenter*> currentPresenter{nullptr};
} // namespace

DialogShell& dialogShell()
{
    // Loaded once, so the test and the dereference use the same pointer even when another thread
    // swaps the shell in between.
    DialogShell* s = currentShell.load();
    return s ? *s : defaultShell;
}

DialogShell* setDialogShell(DialogShell* shell)
{
    return currentShell.exchange(shell);
}

DialogPresenter* dialogPresenter()
{
    return currentPresenter.load();
}
DialogPresenter* setDialogPresenter(DialogPresenter* presenter)
{
    return currentPresenter.exchange(presenter);
}

bool isHttpsAddress(const std::string& url)
{
    // Blanks and control characters never pass (the text goes to the
    // desktop's opener as one argument, as written).
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    // Written as "https://" and a host straight after it (no third slash,
    // no empty user or port: libcurl, like a browser, would let those pass
    // and name another host) ...
    static const char scheme[] = "https://";
    const size_t n = sizeof(scheme) - 1;
    if (url.size() <= n || url[n] == '/' || url[n] == '\\' || url[n] == ':' || url[n] == '@')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    // ... and read by libcurl's URL parser, as every address of the driver:
    // an https address with a host and a good port.
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    // With flags 0 libcurl neither guesses a missing scheme nor accepts one it does not support.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* readScheme = nullptr;
    char* host = nullptr;
    const bool https = curl_url_get(parsed.get(), CURLUPART_SCHEME, &readScheme, 0) == CURLUE_OK && readScheme &&
                       std::string(readScheme) == "https";
    const bool named = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    // Both strings were allocated by libcurl and are released before the result is returned; one
    // that was not filled in is still null, which curl_free accepts.
    curl_free(readScheme);
    curl_free(host);
    return https && named;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& args, int* error)
{
    // The pointers borrow the characters of program and args, which stay alive throughout the
    // spawn call. argv[0] is the program name, and the closing null marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    // The error code is the return value itself; it is what the caller receives in *error.
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error)
            *error = rc;
        return false;
    }
    // Without a wait the ended child would stay a zombie of this process. The thread holds only a
    // copy of the pid and retries when a signal interrupts the wait.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void DialogProcedure::onClose(Dialog& dialog)
{
    dialog.end(0);
}

// ---- Dialog ----

Dialog::Dialog(const DialogTemplate& tmpl, DialogProcedure& procedure, Dialog* parent)
    : templateId_(tmpl.id), caption_(tmpl.caption), cx_(tmpl.cx), cy_(tmpl.cy), procedure_(procedure), parent_(parent),
      queue_(std::make_shared<DialogPoster::Queue>())
{
    controls_.reserve(tmpl.controls.size());
    for (const auto& t : tmpl.controls) {
        DialogControl c;
        c.id = t.id;
        c.kind = t.kind;
        c.style = t.style;
        c.x = t.x;
        c.y = t.y;
        c.cx = t.cx;
        c.cy = t.cy;
        c.text = t.text;
        // The style bits give only the starting state; enable, show and setPasswordChar later
        // change the fields and leave style alone.
        c.enabled = !(t.style & CS_DISABLED);
        c.visible = !(t.style & CS_HIDDEN);
        if (t.style & CS_PASSWORD)
            c.passwordChar = kPasswordChar;
        controls_.push_back(std::move(c));
    }
}

Dialog::~Dialog()
{
    // Workers are joined before the queue closes, so none is still running when the dialog's
    // members go away. What they posted meanwhile is discarded unrun.
    stopWorkers();
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->closed = true;
    queue_->items.clear();
}

void Dialog::initialize()
{
    if (initialized_)
        return;
    // Set before the handler runs, so an initialize called from within onInit does not start it a
    // second time.
    initialized_ = true;
    procedure_.onInit(*this);
}

int Dialog::runModal()
{
    DialogPresenter* presenter = dialogPresenter();
    if (!presenter)
        return -1;
    const int rc = presenter->runModal(*this);
    // The workers have ended before the caller gets the result. Closures they queued remain there
    // until a pump or the destructor.
    stopWorkers();
    return rc;
}

void Dialog::end(int result)
{
    // Only records the outcome: the presenter has to look at ended() to leave its loop. From here
    // actionTarget refuses further user actions, and a second call replaces the result.
    ended_ = true;
    result_ = result;
}

DialogControl* Dialog::item(int id)
{
    // -1 is the default id and several controls may carry it, so it matches none instead of the
    // first. Among other duplicates the first in template order wins.
    if (id == -1)
        return nullptr;
    for (auto& c : controls_)
        if (c.id == id)
            return &c;
    return nullptr;
}

const DialogControl* Dialog::item(int id) const
{
    return const_cast<Dialog*>(this)->item(id);
}

std::wstring Dialog::getText(int id, size_t maxChars) const
{
    const DialogControl* c = item(id);
    if (!c)
        return std::wstring();
    return c->text.substr(0, maxChars);
}

void Dialog::setText(int id, const std::wstring& text)
{
    // Changes made by the program, here and in the other setters, call no handler; only the user
    // actions do. A handler can therefore set controls without triggering itself.
    if (DialogControl* c = item(id))
        c->text = text;
}

uint64_t Dialog::getUnsigned(int id) const
{
    const std::wstring text = getText(id);
    if (text.empty())
        return 0;
    uint64_t value = 0;
    for (wchar_t ch : text) {
        if (ch < L'0' || ch > L'9')
            return 0;
        const uint64_t digit = static_cast<uint64_t>(ch - L'0');
        // Tests before multiplying, so the value cannot wrap. With value 1844674407370955161,
        // digit 5 passes and gives UINT64_MAX, while for digit 6 the limit is 1844674407370955160
        // and the result is 0.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

bool Dialog::isChecked(int id) const
{
    const DialogControl* c = item(id);
    return c && c->checked;
}

void Dialog::setChecked(int id, bool checked)
{
    if (DialogControl* c = item(id))
        c->checked = checked;
}

bool Dialog::isEnabled(int id) const
{
    const DialogControl* c = item(id);
    return c && c->enabled;
}

void Dialog::enable(int id, bool enabled)
{
    if (DialogControl* c = item(id))
        c->enabled = enabled;
}

bool Dialog::isVisible(int id) const
{
    const DialogControl* c = item(id);
    return c && c->visible;
}

void Dialog::show(int id, bool visible)
{
    if (DialogControl* c = item(id))
        c->visible = visible;
}

void Dialog::setPasswordChar(int id, wchar_t ch)
{
    if (DialogControl* c = item(id))
        c->passwordChar = ch;
}

void Dialog::setImage(int id, int imageId)
{
    if (DialogControl* c = item(id))
        c->imageId = imageId;
}

int Dialog::addItem(int id, const std::wstring& text, int64_t data)
{
    DialogControl* c = item(id);
    if (!c)
        return -1;
    c->items.push_back(ListEntry{text, data, false});
    return static_cast<int>(c->items.size()) - 1;
}

void Dialog::clearItems(int id)
{
    if (DialogControl* c = item(id)) {
        c->items.clear();
        // The old index would point into an empty list.
        c->selection = -1;
    }
}

int Dialog::selectPrefix(int id, const std::wstring& prefix)
{
    DialogControl* c = item(id);
    if (!c)
        return -1;
    for (size_t i = 0; i < c->items.size(); ++i) {
        const std::wstring& t = c->items[i].text;
        if (t.size() < prefix.size())
            continue;
        bool same = true;
        // An empty prefix compares no characters and so selects the first entry, if there is one.
        for (size_t k = 0; k < prefix.size() && same; ++k)
            same = std::towlower(t[k]) == std::towlower(prefix[k]);
        if (same) {
            c->selection = static_cast<int>(i);
            return c->selection;
        }
    }
    return -1;
}

void Dialog::select(int id, int index)
{
    DialogControl* c = item(id);
    if (!c)
        return;
    // An index outside the list clears the selection. The selected flags of a multi-selection list
    // are not touched.
    c->selection = (index >= 0 && index < static_cast<int>(c->items.size())) ? index : -1;
}

int Dialog::selection(int id) const
{
    const DialogControl* c = item(id);
    return c ? c->selection : -1;
}

void Dialog::setDate(int id, const DialogDate& date)
{
    if (DialogControl* c = item(id)) {
        c->date = date;
        c->text = formatDialogDate(date);
    }
}

std::optional<DialogDate> Dialog::getDate(int id) const
{
    const DialogControl* c = item(id);
    return c ? c->date : std::nullopt;
}

bool Dialog::setTooltip(int id, const std::wstring& text)
{
    DialogControl* c = item(id);
    if (!c || text.empty())
        return false;
    c->tooltip = text;
    return true;
}

bool Dialog::showBalloon(int id, const BalloonTip& tip)
{
    DialogControl* c = item(id);
    if (!c || tip.text.empty())
        return false;
    c->balloon = tip;
    return true;
}

void Dialog::setFocus(int id)
{
    if (item(id))
        focus_ = id;
}

DialogControl* Dialog::actionTarget(int id)
{
    DialogControl* c = item(id);
    // The common gate of the user actions: besides disabled and hidden controls, it turns away
    // everything once the dialog has ended.
    if (!c || !c->enabled || !c->visible || ended_)
        return nullptr;
    return c;
}

void Dialog::sendCommand(int id, DialogNotify code)
{
    procedure_.onCommand(*this, id, code);
}

void Dialog::click(int id)
{
    DialogControl* c = actionTarget(id);
    if (!c)
        return;
    switch (c->kind) {
    case ControlKind::CheckBox:
        c->checked = !c->checked;
        break;
    case ControlKind::RadioButton: {
        // The group runs from the nearest group start before it to the next one.
        size_t self = static_cast<size_t>(c - controls_.data());
        // Example: radio buttons at 3 to 6, with group starts at 3 and 5. A click on 4 steps back
        // to 3 and stops there; the loop then unchecks 3, checks 4 and breaks at 5, leaving the
        // second group alone. A control of another kind also bounds the group.
        size_t first = self;
        while (first > 0 && !(controls_[first].style & CS_GROUPSTART) &&
               controls_[first - 1].kind == ControlKind::RadioButton)
            --first;
        for (size_t i = first; i < controls_.size() && controls_[i].kind == ControlKind::RadioButton; ++i) {
            if (i != first && (controls_[i].style & CS_GROUPSTART))
                break;
            controls_[i].checked = i == self;
        }
        break;
    }
    case ControlKind::PushButton:
    case ControlKind::IconButton:
        break;
    case ControlKind::Link:
        // A link reports through onNotify, so it returns without the Clicked command below.
        activateLink(id);
        return;
    default:
        return;
    }
    sendCommand(id, DialogNotify::Clicked);
}

void Dialog::type(int id, const std::wstring& text)
{
    DialogControl* c = actionTarget(id);
    if (!c || c->kind != ControlKind::Edit)
        return;
    std::wstring value;
    for (wchar_t ch : text)
        if (!(c->style & CS_DIGITS) || (ch >= L'0' && ch <= L'9'))
            value.push_back(ch);
    // Compared after filtering: typing "12a" into a digits-only box that shows "12" is no change
    // and sends nothing.
    if (value == c->text)
        return;
    c->text = value;
    c->balloon.reset();
    sendCommand(id, DialogNotify::Changed);
}

void Dialog::choose(int id, int index)
{
    DialogControl* c = actionTarget(id);
    if (!c || (c->kind != ControlKind::DropDownList && c->kind != ControlKind::ListBox))
        return;
    if (index < 0 || index >= static_cast<int>(c->items.size()))
        return;
    // Toggles this entry and leaves the others as they are. The selection below still moves to it,
    // so in such a list it names the last entry touched, which may just have been deselected.
    if (c->style & CS_MULTISELECT)
        c->items[static_cast<size_t>(index)].selected = !c->items[static_cast<size_t>(index)].selected;
    c->selection = index;
    sendCommand(id, DialogNotify::SelChange);
}

void Dialog::activateLink(int id)
{
    DialogControl* c = actionTarget(id);
    if (!c || c->kind != ControlKind::Link)
        return;
    procedure_.onNotify(*this, id, DialogNotify::LinkClick);
}

void Dialog::pickDate(int id, const DialogDate& date)
{
    DialogControl* c = actionTarget(id);
    if (!c || c->kind != ControlKind::DatePicker)
        return;
    c->date = date;
    c->text = formatDialogDate(date);
    c->balloon.reset();
    procedure_.onNotify(*this, id, DialogNotify::DateChange);
}

void Dialog::enterDate(int id, const std::wstring& text)
{
    DialogControl* c = actionTarget(id);
    if (!c || c->kind != ControlKind::DatePicker)
        return;
    c->text = text;
    // Text that is not a date leaves the date empty while the text stays visible, and the handler
    // is told either way, so it must check getDate.
    c->date = parseDialogDate(text);
    c->balloon.reset();
    procedure_.onNotify(*this, id, DialogNotify::DateChange);
}

void Dialog::activate(int id)
{
    DialogControl* c = actionTarget(id);
    if (!c || c->kind != ControlKind::ListBox || c->selection < 0)
        return;
    sendCommand(id, DialogNotify::Activated);
}

std::optional<DialogDate> parseDialogDate(const std::wstring& text)
{
    // Digits only, in three parts: 4 digits, then 1 or 2, then 1 or 2.
    int parts[3] = {0, 0, 0};
    size_t digits[3] = {0, 0, 0};
    int part = 0;
    for (wchar_t ch : text) {
        if (ch == L'-') {
            // The bound keeps part a valid index: a third dash is refused before any digit could
            // be counted in a fourth part.
            if (++part > 2)
                return std::nullopt;
            continue;
        }
        if (ch < L'0' || ch > L'9' || ++digits[part] > (part == 0 ? 4u : 2u))
            return std::nullopt;
        parts[part] = parts[part] * 10 + (ch - L'0');
    }
    // Catches missing pieces: "2020-12" ends with part 1, and "2020--5" has no month digits.
    if (part != 2 || digits[0] != 4 || digits[1] == 0 || digits[2] == 0)
        return std::nullopt;
    const int year = parts[0], month = parts[1], day = parts[2];
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. February has 29 there, so the leap-year
    // test below has to refuse that day in common years: 1900 lacks it, 2000 has it.
    if (year < 1400 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1])
        return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return std::nullopt;
    return DialogDate{year, month, day};
}

std::wstring formatDialogDate(const DialogDate& date)
{
    wchar_t buffer[32];
    // Pads month and day, so 2020, 2, 9 becomes "2020-02-09", which parseDialogDate reads back to
    // the same date.
    std::swprintf(buffer, 32, L"%04d-%02d-%02d", date.year, date.month, date.day);
    return buffer;
}

void Dialog::close()
{
    // Closing is a request: the dialog ends only if the handler calls end, so an override of
    // onClose can keep it open.
    if (!ended_)
        procedure_.onClose(*this);
}

void Dialog::postMessage(int message)
{
    // Goes through the queue even when called on the dialog's own thread, so onPrivate runs at a
    // later pump and not inside the caller.
    poster().post([message](Dialog& d) { d.procedure_.onPrivate(d, message); });
}

size_t Dialog::pump()
{
    size_t count = 0;
    // Only what was queued before this call: a posted closure that posts
    // again runs at the next pump, so this always returns.
    std::deque<std::function<void(Dialog&)>> batch;
    {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        // Swapping frees the mutex before the closures run; they may post themselves, which would
        // deadlock if it were still held.
        batch.swap(queue_->items);
    }
    for (auto& fn : batch) {
        fn(*this);
        ++count;
    }
    return count;
}

bool Dialog::waitForPost(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(queue_->mutex);
    // A worker's end also wakes this wait, but with nothing queued it goes on waiting until the
    // timeout.
    return queue_->posted.wait_for(lock, timeout, [this] { return !queue_->items.empty(); });
}

int Dialog::startWorker(std::function<void(const WorkerContext&)> work)
{
    Worker w;
    w.id = nextWorker_++;
    w.cancel = std::make_shared<std::atomic<bool>>(false);
    w.done = std::make_shared<std::atomic<bool>>(false);
    WorkerContext context(w.cancel, poster());
    // The thread gets its own shared references to the flag and the queue, not a pointer to the
    // Worker, whose address changes when workers_ grows.
    auto done = w.done;
    auto queue = queue_;
    w.thread = std::thread([work = std::move(work), context, done, queue] {
        try {
            work(context);
        } catch (...) {
            // A worker's failure ends the worker, never the process.
        }
        done->store(true);
        // Taking the mutex after setting done closes a gap: a waiter either sees the flag in its
        // test or is already waiting when the notification comes, so it cannot miss it.
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->posted.notify_all();
    });
    const int id = w.id;
    workers_.push_back(std::move(w));
    return id;
}

bool Dialog::waitWorker(int worker, std::chrono::milliseconds timeout)
{
    for (auto& w : workers_) {
        if (w.id != worker)
            continue;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(queue_->mutex);
        // The wait releases the mutex, so workers can post meanwhile, but their closures do not
        // run until the next pump. True means the work has finished; the thread is joined only in
        // stopWorkers.
        return queue_->posted.wait_until(lock, deadline, [&w] { return w.done->load(); });
    }
    // An unknown id counts as ended, which includes the ids of workers already removed by
    // stopWorkers.
    return true;
}

void Dialog::cancelWorker(int worker)
{
    for (auto& w : workers_) {
        if (w.id == worker)
            w.cancel->store(true);
    }
}

void Dialog::stopWorkers()
{
    // Sets all the flags before the first join, so the workers wind down side by side. The joins
    // have no time limit and nothing is pumped meanwhile: a worker must check its flag and must
    // not wait for a posted closure to run.
    for (auto& w : workers_)
        w.cancel->store(true);
    for (auto& w : workers_)
        if (w.thread.joinable())
            w.thread.join();
    workers_.clear();
}

} // namespace ksplatform
