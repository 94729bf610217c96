// The headless dialog layer: what the configuration dialogs expect of a
// windowing system, without a screen.
//
// A dialog is built from a template (its controls with their ids, texts and
// places) and keeps every control's state here. Its behaviour lives in a
// DialogProcedure, which receives the messages: init, command (a button
// clicked, an edit box changed, a list selection changed), notify (a link
// activated, a date picked), close and private messages. A presentation (the
// terminal one of quorvanecfg, or a test) shows the state and turns a person's
// actions into the same messages through the "user actions" below.
//
// Threads: controls belong to the dialog's thread. Worker threads never touch
// them; they post closures through a DialogPoster, which the dialog's thread
// runs with pump(). Closing or destroying a dialog sets its workers' cancel
// flag and joins them (see "Workers").
//
// Message boxes and shell calls (opening an address, showing a file in its
// folder) go through the replaceable DialogShell.
//
// No window is ever shown unless a DialogPresenter is installed: a process
// without one (the driver inside a client's process) gets -1 from runModal.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ksplatform
{

enum class ControlKind {
    Label,
    Link, // text with one <a>...</a> part; activation sends a notify
    Picture,
    Group,
    CheckBox,
    RadioButton,
    Edit,
    DatePicker,
    DropDownList,
    ListBox,
    PushButton,
    IconButton, // push button painted with an icon
};

enum ControlStyle : unsigned {
    CS_NONE = 0,
    CS_DIGITS = 0x1,       // edit box: only the digits 0-9 can be typed
    CS_PASSWORD = 0x2,     // edit box: starts masked with U+2022
    CS_RIGHT = 0x4,        // label: right-aligned
    CS_HIDDEN = 0x8,       // starts hidden
    CS_DISABLED = 0x10,    // starts disabled
    CS_DEFAULT = 0x20,     // the default push button (Enter)
    CS_MULTISELECT = 0x40, // list box: several entries can be selected
    CS_BOLD = 0x80,        // label drawn bold
    CS_GROUPSTART = 0x100, // radio button: first of its group
};

// One control of a template; positions in dialog units (x, y, width, height).
struct ControlTemplate {
    int id;
    ControlKind kind;
    std::wstring text;
    int x, y, cx, cy;
    unsigned style = CS_NONE;
};

struct DialogTemplate {
    int id;
    std::wstring caption;
    int cx, cy;
    std::vector<ControlTemplate> controls;
};

// Calendar date of a date picker.
struct DialogDate {
    int year = 0, month = 0, day = 0;
    bool operator==(const DialogDate& o) const { return year == o.year && month == o.month && day == o.day; }
};

struct ListEntry {
    std::wstring text;
    int64_t data = 0;
    bool selected = false; // multi-selection lists
};

struct BalloonTip {
    std::wstring title;
    std::wstring text;
    bool error = true; // error icon, else information icon
};

constexpr wchar_t kPasswordChar = L'\u2022';

// The state of one control.
struct DialogControl {
    int id = -1;
    ControlKind kind = ControlKind::Label;
    unsigned style = CS_NONE;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::wstring text;
    bool enabled = true;
    bool visible = true;
    bool checked = false;
    wchar_t passwordChar = 0; // 0: the text shows plainly
    std::vector<ListEntry> items;
    int selection = -1; // single-selection lists; -1 none
    // Date pickers: the date, or none while the text typed into the picker
    // is not a date; `text` is what the picker shows (what was typed).
    std::optional<DialogDate> date;
    std::wstring tooltip;
    std::optional<BalloonTip> balloon; // the last balloon shown on it
    int imageId = 0;                   // icon or picture resource shown on it
    uint64_t userData = 0;

    // The visible part of a link's text: the text with "<a>" and "</a>" removed.
    std::wstring linkLabel() const;
};

// Notification codes of command and notify messages.
enum class DialogNotify {
    Clicked,   // button or check box clicked, also Enter on a button
    Changed,   // edit box text changed
    SelChange, // list selection changed
    LinkClick, // link clicked or Enter on it
    DateChange,
    Activated, // list box: Enter or a double click on an entry
};

class Dialog;

// Message boxes: buttons, icons and answers.
enum MessageBoxFlags : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_DEFBUTTON2 = 0x100, // the second button is the default (destructive questions)
};
enum MessageBoxAnswer : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

// Message boxes and shell calls of the dialogs; replaceable as a whole.
class DialogShell
{
  public:
    virtual ~DialogShell() = default;
    // Shows a message box owned by `owner` (may be null); the button chosen.
    // The default has nobody to ask: IDOK for MB_OK, else IDCANCEL / IDNO.
    virtual int messageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption, unsigned flags);
    // Opens an https address in the desktop's browser (xdg-open, argument
    // vector, no shell). False when not started (shellProblem() says why).
    // Callers check the scheme with isHttpsAddress first; the default
    // refuses anything else as well.
    virtual bool openUrl(const std::string& url);
    // Shows a folder, or the folder of a file, in the desktop's file manager.
    // False when not started (no desktop session; shellProblem() says why).
    virtual bool showInFolder(const std::string& path);
};

// Why the last openUrl or showInFolder of the default shell on this thread
// started nothing, in words for the person who asked ("no desktop session
// ...", "xdg-open could not be started: ..."); empty after one that started.
std::string shellProblem();

// The process-wide shell; the default one when none was set.
DialogShell& dialogShell();
// Replaces it (null restores the default); returns the previous one or null.
DialogShell* setDialogShell(DialogShell* shell);

// A date written as year-month-day ("2020-12-31"; month and day may have one
// digit), years 1400 to 9999; none for anything else or a day the calendar
// lacks.
std::optional<DialogDate> parseDialogDate(const std::wstring& text);
// The date as "YYYY-MM-DD".
std::wstring formatDialogDate(const DialogDate& date);

// True when the address starts with "https://" (any case), has a host and
// holds no blank or control character.
bool isHttpsAddress(const std::string& url);

// Starts `program` with `args` (argv[1..]) found on PATH, standard streams on
// /dev/null, without a shell; does not wait (a thread reaps it). False when it
// could not be started, with the errno value in *error when asked.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args, int* error = nullptr);

// Shows a modal dialog to a person: runs it until it ends and returns the
// result. Installed by programs that own a terminal or a screen.
class DialogPresenter
{
  public:
    virtual ~DialogPresenter() = default;
    virtual int runModal(Dialog& dialog) = 0;
};
DialogPresenter* dialogPresenter();
DialogPresenter* setDialogPresenter(DialogPresenter* presenter);

// A dialog's behaviour: one handler per message kind.
class DialogProcedure
{
  public:
    virtual ~DialogProcedure() = default;
    // Once, before anything is shown.
    virtual void onInit(Dialog& dialog) {}
    virtual void onCommand(Dialog& dialog, int id, DialogNotify code) {}
    virtual void onNotify(Dialog& dialog, int id, DialogNotify code) {}
    // Closing the window (Escape, the window's close): ends with 0 by default.
    virtual void onClose(Dialog& dialog);
    // A private message posted with Dialog::postMessage.
    virtual void onPrivate(Dialog& dialog, int message) {}
};

// Thread-safe handle to a dialog's post queue; outlives the dialog harmlessly.
class DialogPoster
{
  public:
    DialogPoster() = default;
    // Queues fn to run on the dialog's thread; false when the dialog is gone.
    bool post(std::function<void(Dialog&)> fn) const;
    explicit operator bool() const { return queue_ != nullptr; }

  private:
    friend class Dialog;
    struct Queue;
    explicit DialogPoster(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
};

// What a worker thread receives: its cancel flag and the dialog's poster.
class WorkerContext
{
  public:
    bool cancelled() const { return cancel_->load(); }
    // The flag itself, for calls that can stop early when it is set.
    const std::atomic<bool>* cancelFlag() const { return cancel_.get(); }
    bool post(std::function<void(Dialog&)> fn) const { return poster_.post(std::move(fn)); }

  private:
    friend class Dialog;
    WorkerContext(std::shared_ptr<std::atomic<bool>> cancel, DialogPoster poster)
        : cancel_(std::move(cancel)), poster_(std::move(poster))
    {
    }
    std::shared_ptr<std::atomic<bool>> cancel_;
    DialogPoster poster_;
};

class Dialog
{
  public:
    Dialog(const DialogTemplate& tmpl, DialogProcedure& procedure, Dialog* parent = nullptr);
    // Cancels and joins the workers; posts arriving later are dropped.
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    int templateId() const { return templateId_; }
    const std::wstring& caption() const { return caption_; }
    void setCaption(const std::wstring& caption) { caption_ = caption; }
    int width() const { return cx_; }
    int height() const { return cy_; }
    Dialog* parent() const { return parent_; }
    DialogShell& shell() const { return dialogShell(); }

    // ---- Running ----
    // Sends the init message (once). Presenters and tests call it first.
    void initialize();
    bool initialized() const { return initialized_; }
    // Shows the dialog through the installed presenter and returns its result;
    // -1 without a presenter (nothing is shown).
    int runModal();
    void end(int result);
    bool ended() const { return ended_; }
    int result() const { return result_; }

    // ---- Controls (dialog thread only) ----
    // The control with the id (never id -1); null when there is none.
    DialogControl* item(int id);
    const DialogControl* item(int id) const;
    std::vector<DialogControl>& controls() { return controls_; }
    const std::vector<DialogControl>& controls() const { return controls_; }

    // At most maxChars characters of the control's text.
    std::wstring getText(int id, size_t maxChars = static_cast<size_t>(-1)) const;
    void setText(int id, const std::wstring& text);
    // The text as an unsigned decimal number; 0 for an empty box or any
    // character other than a digit, and for a value beyond 64 bits.
    uint64_t getUnsigned(int id) const;
    void setUnsigned(int id, uint64_t value) { setText(id, std::to_wstring(value)); }
    bool isChecked(int id) const;
    void setChecked(int id, bool checked);
    bool isEnabled(int id) const;
    void enable(int id, bool enabled);
    bool isVisible(int id) const;
    void show(int id, bool visible);
    void setPasswordChar(int id, wchar_t ch);
    void setImage(int id, int imageId);
    // Lists: append an entry (its index), remove all, select.
    int addItem(int id, const std::wstring& text, int64_t data = 0);
    void clearItems(int id);
    // Selects the first entry whose text begins with prefix (ignoring case);
    // its index or -1 (selection unchanged).
    int selectPrefix(int id, const std::wstring& prefix);
    void select(int id, int index);
    int selection(int id) const;
    // Date pickers: setDate also shows the date as YYYY-MM-DD; getDate is
    // empty while the picker holds typed text that is not a date.
    void setDate(int id, const DialogDate& date);
    std::optional<DialogDate> getDate(int id) const;
    // Tooltip of a control; nothing for id -1, an unknown id or an empty text.
    bool setTooltip(int id, const std::wstring& text);
    // Balloon tip on an edit box; a tip without text shows nothing.
    bool showBalloon(int id, const BalloonTip& tip);
    void setFocus(int id);
    int focus() const { return focus_; }

    // ---- User actions (presentation and tests) ----
    // Disabled or hidden controls ignore them.
    // Push button: command Clicked. Check box: toggles, then Clicked. Radio
    // button: checks it and unchecks its group, then Clicked.
    void click(int id);
    // Edit box: replaces the text (a digits-only box drops other characters),
    // then command Changed when the text differs.
    void type(int id, const std::wstring& text);
    void choose(int id, int index);
    void activateLink(int id);
    // List box: Enter or a double click on the selected entry (command Activated).
    void activate(int id);
    void pickDate(int id, const DialogDate& date);
    // Date picker: the person typed `text` into it and left it (or pressed a
    // button): the picker keeps the text as typed, its date becomes the date
    // the text reads as (none when it is not one), then notify DateChange.
    void enterDate(int id, const std::wstring& text);
    void close();

    // ---- Messages ----
    // Queues a private message for the dialog's own thread (PostMessage).
    void postMessage(int message);
    DialogPoster poster() const { return DialogPoster(queue_); }
    // Runs what was posted so far on this thread; the number run.
    size_t pump();
    // Waits at most `timeout` for something to be posted; true when there is.
    bool waitForPost(std::chrono::milliseconds timeout);

    // ---- Workers ----
    // Starts a worker thread; its id.
    int startWorker(std::function<void(const WorkerContext&)> work);
    // Waits at most `timeout` for the worker to end; true when it has.
    bool waitWorker(int worker, std::chrono::milliseconds timeout);
    // Sets the worker's cancel flag without waiting for it to end.
    void cancelWorker(int worker);
    // Sets every worker's cancel flag and joins them.
    void stopWorkers();

  private:
    struct Worker {
        int id;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancel;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void sendCommand(int id, DialogNotify code);
    DialogControl* actionTarget(int id);

    int templateId_;
    std::wstring caption_;
    int cx_, cy_;
    std::vector<DialogControl> controls_;
    DialogProcedure& procedure_;
    Dialog* parent_;
    bool initialized_ = false;
    bool ended_ = false;
    int result_ = 0;
    int focus_ = -1;
    std::shared_ptr<DialogPoster::Queue> queue_;
    std::vector<Worker> workers_;
    int nextWorker_ = 1;
};

} // namespace ksplatform
