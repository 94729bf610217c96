#include "cfgtool/TerminalDialogs.h"

#include "core/TextHelpers.h"

#include <fcntl.h>
#include <newt.h>
#include <poll.h>
#include <signal.h>
#include <slang.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogControl;

namespace
{

std::string utf8(const std::wstring& text)
{
    return wideToUtf8Lenient(text);
}

// Cuts a text to at most `cols` characters (UTF-8 aware).
std::string fit(const std::wstring& text, int cols)
{
    if (cols <= 0)
        return std::string();
    return utf8(text.substr(0, static_cast<size_t>(cols)));
}

std::wstring buttonText(const DialogControl& c)
{
    if (c.kind == ControlKind::Link)
        return c.linkLabel();
    std::wstring text = c.text;
    text.erase(std::remove(text.begin(), text.end(), L'&'), text.end());
    if (text.empty() || c.kind == ControlKind::IconButton)
        text = c.tooltip.empty() ? (text.empty() ? L"..." : text) : c.tooltip;
    return text;
}

// Labels taller than two lines of text show as wrapped text blocks.
bool isTextBlock(const DialogControl& c)
{
    return c.kind == ControlKind::Label && c.cy >= 30;
}
int textBlockRows(const DialogControl& c)
{
    return std::max(1, std::min(8, c.cy / 10));
}

// Columns a text takes on the terminal.
int textColumns(const std::wstring& text)
{
    int cols = 0;
    for (wchar_t ch : text) {
        const int w = ::wcwidth(ch);
        cols += w < 0 ? 1 : w;
    }
    return cols;
}

// The flexible controls take the width the template gives them; the others
// as much as their text needs, so that no label or button is cut while the
// row has room.
bool flexibleWidth(const DialogControl& c)
{
    return c.kind == ControlKind::Edit || c.kind == ControlKind::DatePicker || c.kind == ControlKind::ListBox ||
           c.kind == ControlKind::DropDownList || isTextBlock(c);
}

int naturalColumns(const DialogControl& c)
{
    switch (c.kind) {
    case ControlKind::Label:
        return std::max(1, textColumns(c.text));
    case ControlKind::Group:
        return textColumns(c.text) + 6;
    case ControlKind::Link:
    case ControlKind::PushButton:
    case ControlKind::IconButton:
        return textColumns(buttonText(c)) + 4;
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
        return textColumns(c.text) + 4;
    default:
        return 1;
    }
}

struct Placement {
    int col = 0;
    int cols = 1;
};

// Places the controls of one row (in template order, left to right) within
// `width` columns: each starts at its template column or after the one before
// it; a row too wide moves controls left, then narrows the flexible ones,
// then cuts the longest texts.
std::vector<Placement> layoutRow(const std::vector<int>& templateCols, std::vector<int> want,
                                 const std::vector<bool>& flexible, int width)
{
    const size_t n = want.size();
    std::vector<Placement> out(n);
    if (n == 0)
        return out;
    auto total = [&] {
        int sum = static_cast<int>(n) - 1;
        for (int w : want)
            sum += w;
        return sum;
    };
    for (int floor : {8, 4}) {
        for (size_t i = 0; i < n && total() > width; ++i)
            if (flexible[i] && want[i] > floor)
                want[i] = std::max(floor, want[i] - (total() - width));
    }
    while (total() > width) {
        const size_t widest = static_cast<size_t>(std::max_element(want.begin(), want.end()) - want.begin());
        if (want[widest] <= 1)
            break;
        want[widest] = std::max(1, want[widest] - std::max(1, total() - width));
    }
    int nextFree = 0;
    for (size_t i = 0; i < n; ++i) {
        out[i].col = std::max(templateCols[i], nextFree);
        out[i].cols = want[i];
        nextFree = out[i].col + want[i] + 1;
    }
    int limit = width;
    for (size_t i = n; i-- > 0;) {
        out[i].col = std::max(0, std::min(out[i].col, limit - out[i].cols));
        limit = out[i].col - 1;
    }
    return out;
}

int digitsOnly(newtComponent, void*, int ch, int)
{
    if (ch >= 0x20 && ch < 0x7F && !(ch >= '0' && ch <= '9'))
        return 0;
    return ch;
}

// What decides the window's layout: rebuilt when it changes. Values that
// widgets can show in place (edit texts, check marks, selections, dates)
// are not part of it.
std::wstring structure(const Dialog& d)
{
    std::wstring s = d.caption();
    for (const auto& c : d.controls()) {
        s += L'\x1f';
        s += c.visible ? L'v' : L'-';
        s += c.enabled ? L'e' : L'-';
        s += c.passwordChar ? L'p' : L'-';
        if (c.kind != ControlKind::Edit && c.kind != ControlKind::DatePicker)
            s += c.text;
        for (const auto& item : c.items)
            s += L'\x1e' + item.text;
        if (c.balloon)
            s += L'\x1d' + c.balloon->title + L'\x1d' + c.balloon->text;
    }
    return s;
}

// ---- The keys ----
//
// newt reads the keys itself, and after Ctrl-L (it redraws) and Ctrl-Z it
// waits in S-Lang for the next key whatever else happens: a resize, or the
// tick that shows what a dialog's check found, would be followed only once
// the person pressed a key. So the terminal is read here. The form watches
// it besides its own input; when it has bytes the form returns, they are
// read and handed to newt through a pipe that stands in for the terminal
// (as standard input, where the form waits for keys, and as S-Lang's
// descriptor), and the form runs on. Every byte goes over as it came
// (escape sequences, UTF-8 text, a paste), but Ctrl-L, which redraws here,
// and Ctrl-Z, which does nothing in the dialogs.
class KeyFeed
{
  public:
    // Takes over the terminal S-Lang reads; false leaves newt reading it.
    bool start();
    // Gives the terminal back to S-Lang and standard input back. Keys that
    // newt has not read yet are kept for the next start.
    void stop();
    bool active() const { return terminal_ != -1; }
    int terminal() const { return terminal_; }
    // Where the terminal's own descriptor was kept while standard input is
    // the pipe (for its modes); -1 when not active.
    int keptInput() const { return keptInput_; }
    int pipeIn() const { return writeEnd_; }
    // True while bytes wait for room in the pipe.
    bool waiting() const { return !pending_.empty(); }
    // Reads what the terminal has (the rest of an escape sequence or of a
    // character that came cut in two is waited for a moment) and passes it
    // on; `redraw` when Ctrl-L was among it. False when the terminal is gone.
    bool take(bool& redraw);
    // Writes what waits into the pipe, as much as it takes.
    void pass();
    // Keys taken from S-Lang's buffer go back in front of those not read yet.
    void handBack(const std::string& keys);

  private:
    std::string drainPipe();
    static bool unfinished(const std::string& bytes);

    int slangInput_ = -1; // S-Lang's terminal descriptor
    int terminal_ = -1;   // where the terminal is read
    int readEnd_ = -1;    // the pipe S-Lang reads (its copy on standard input too)
    int writeEnd_ = -1;   // where the keys go in
    int keptInput_ = -1;  // standard input as it was
    std::string pending_;
};
KeyFeed keyFeed;

bool KeyFeed::start()
{
    if (active() || SLang_TT_Read_FD < 0)
        return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const int kept = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept == -1 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 || ::dup2(ends[0], STDIN_FILENO) == -1) {
        if (kept != -1)
            ::close(kept);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    slangInput_ = SLang_TT_Read_FD;
    // S-Lang reads standard input when there is no /dev/tty: the terminal
    // is then the copy kept of it.
    terminal_ = SLang_TT_Read_FD == STDIN_FILENO ? kept : SLang_TT_Read_FD;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    keptInput_ = kept;
    SLang_TT_Read_FD = readEnd_;
    pass();
    return true;
}

void KeyFeed::stop()
{
    if (!active())
        return;
    std::string unread;
    while (unread.size() < 4096 && SLang_Input_Buffer_Len > 0) {
        const unsigned int key = SLang_getkey();
        if (key == SLANG_GETKEY_ERROR)
            break;
        unread.push_back(static_cast<char>(key));
    }
    pending_ = unread + drainPipe() + pending_;
    ::dup2(keptInput_, STDIN_FILENO);
    SLang_TT_Read_FD = slangInput_;
    for (int fd : {keptInput_, readEnd_, writeEnd_})
        ::close(fd);
    terminal_ = readEnd_ = writeEnd_ = keptInput_ = slangInput_ = -1;
}

std::string KeyFeed::drainPipe()
{
    std::string bytes;
    int available = 0;
    if (::ioctl(readEnd_, FIONREAD, &available) != 0 || available <= 0)
        return bytes;
    bytes.resize(static_cast<size_t>(available));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(readEnd_, &bytes[got], bytes.size() - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    bytes.resize(got);
    return bytes;
}

// True when the bytes end in the middle of an escape sequence or of a
// UTF-8 character.
bool KeyFeed::unfinished(const std::string& bytes)
{
    const size_t escape = bytes.rfind('\x1b');
    if (escape != std::string::npos) {
        const std::string tail = bytes.substr(escape + 1);
        if (tail.empty())
            return true;
        if (tail[0] == 'O')
            return tail.size() < 2;
        if (tail[0] == '[') {
            for (size_t i = 1; i < tail.size(); ++i) {
                const unsigned char c = static_cast<unsigned char>(tail[i]);
                if (c >= 0x40 && c <= 0x7E)
                    return false; // the sequence's last byte
                if (c < 0x20 || c > 0x3F)
                    return false; // no sequence after all
            }
            return true;
        }
    }
    size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return false;
    const unsigned char first = static_cast<unsigned char>(bytes[lead - 1]);
    const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return bytes.size() - (lead - 1) < length;
}

bool KeyFeed::take(bool& redraw)
{
    // A sequence the terminal sent at once may come in two reads; a person
    // typing Escape alone sends nothing after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    std::string got;
    bool first = true;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{terminal_, POLLIN, 0};
        const int ready = ::poll(&watch, 1, first ? 0 : static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (watch.revents & POLLIN) {
                char buffer[4096];
                const ssize_t n = ::read(terminal_, buffer, sizeof(buffer));
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                    return false; // the terminal hung up
            } else if (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) {
                return false;
            }
        }
        if ((ready == 0 && first) || !unfinished(got) || std::chrono::steady_clock::now() >= deadline)
            break;
        first = false;
    }
    for (char byte : got) {
        if (byte == '\x0c')
            redraw = true;
        else if (byte != '\x1a')
            pending_.push_back(byte);
    }
    pass();
    return true;
}

void KeyFeed::pass()
{
    while (!pending_.empty() && writeEnd_ != -1) {
        const ssize_t n = ::write(writeEnd_, pending_.data(), pending_.size());
        if (n > 0)
            pending_.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // full: the rest when newt has read some
    }
}

void KeyFeed::handBack(const std::string& keys)
{
    pending_ = keys + drainPipe() + pending_;
    pass();
}

// newt opens a window only after throwing away the keys not read yet: keys
// typed ahead while a window is laid out again (a resize, a change of the
// dialog) would be lost. newt is shown no terminal to read while it opens
// the window, so the keys still waiting stay where they are; the few S-Lang
// had read already are handed back in front of them once the window is open.
void openCenteredWindow(int width, int height, const std::string& title)
{
    std::vector<unsigned char> held;
    while (held.size() < 4096 && SLang_Input_Buffer_Len > 0) {
        const unsigned int key = SLang_getkey();
        if (key == SLANG_GETKEY_ERROR)
            break;
        held.push_back(static_cast<unsigned char>(key));
    }
    // A pipe nobody writes to (its writing end stays open): nothing to read,
    // ever.
    static const int quiet = [] {
        int ends[2];
        return ::pipe2(ends, O_CLOEXEC) == 0 ? ends[0] : -1;
    }();
    const int terminal = SLang_TT_Read_FD;
    if (quiet != -1)
        SLang_TT_Read_FD = quiet;
    newtCenteredWindow(static_cast<unsigned>(width), static_cast<unsigned>(height), title.c_str());
    SLang_TT_Read_FD = terminal;
    if (held.empty())
        return;
    if (keyFeed.active())
        keyFeed.handBack(std::string(held.begin(), held.end()));
    else
        SLang_ungetkey_string(held.data(), static_cast<unsigned>(held.size()));
}

struct Bound {
    int id;
    ControlKind kind;
    newtComponent co;
};

class Window : public TerminalLayer
{
  public:
    Window(Dialog& dialog) : dialog_(dialog) {}
    ~Window() override { destroy(); }

    // True when the control focusId could take the focus.
    bool build(int focusId);
    void destroy();
    void takeDown() override;
    void putUp(bool draw) override;
    // Hands what the person changed in the widgets to the dialog. A date
    // picker's text goes over only once the person leaves it or `pressed`
    // (a button, a hot key): until then it is left as typed.
    void sync(bool pressed);
    // Shows the dialog's current values in the widgets.
    void refresh();
    int idOf(newtComponent co) const;
    const Bound* boundOf(newtComponent co) const;
    newtComponent form() const { return form_; }
    const std::wstring& shownStructure() const { return structure_; }
    // True when the screen no longer has the size the window was laid out for.
    bool screenChanged() const;
    // Backspace in the entry that has the focus (the form's own handling
    // would move the focus back a control when a button has it).
    void backspace();

  private:
    Dialog& dialog_;
    newtComponent form_ = nullptr;
    bool windowOpen_ = false;
    std::vector<Bound> bound_;
    std::wstring structure_;
    int builtCols_ = 0, builtRows_ = 0;
    std::map<newtComponent, std::vector<newtComponent>> radioGroups_;
    // Date pickers: the dialog's text last put into the entry, and text the
    // person typed that has not gone over yet (kept across rebuilds).
    std::map<int, std::string> shownDates_;
    std::map<int, std::string> dateDrafts_;
    // The control that had the focus when the window was last built or
    // taken down: it gets it back when the window is put up again.
    int lastFocus_ = -1;
    void keepDateDrafts();
};

void Window::keepDateDrafts()
{
    for (const auto& b : bound_)
        if (b.kind == ControlKind::DatePicker) {
            const std::string typed = newtEntryGetValue(b.co);
            if (typed != shownDates_[b.id])
                dateDrafts_[b.id] = typed;
        }
}

void Window::takeDown()
{
    if (form_)
        if (newtComponent current = newtFormGetCurrent(form_))
            if (idOf(current) != -1)
                lastFocus_ = idOf(current);
    keepDateDrafts();
    destroy();
}

void Window::putUp(bool draw)
{
    build(lastFocus_);
    if (draw)
        newtDrawForm(form_);
}

void Window::destroy()
{
    if (form_) {
        newtFormDestroy(form_);
        form_ = nullptr;
    }
    if (windowOpen_) {
        newtPopWindow();
        windowOpen_ = false;
    }
    bound_.clear();
}

bool Window::build(int focusId)
{
    keepDateDrafts();
    destroy();
    lastFocus_ = focusId;
    structure_ = structure(dialog_);
    int screenCols = 80, screenRows = 24;
    newtGetScreenSize(&screenCols, &screenRows);
    // No clearing here: the windows under this one are on the screen (after
    // a resize they were put up again just before it).
    builtCols_ = screenCols;
    builtRows_ = screenRows;
    const int width = std::max(20, std::min(screenCols - 4, 110));

    // Rows: controls whose tops lie within a few units of each other share one.
    std::vector<const DialogControl*> shown;
    for (const auto& c : dialog_.controls())
        if (c.visible && c.kind != ControlKind::Picture)
            shown.push_back(&c);
    std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->y < b->y; });
    std::map<const DialogControl*, int> rowOf;
    int row = -1, rowTop = -100, nextFree = 0;
    for (auto* c : shown) {
        if (c->y > rowTop + 5) {
            row = std::max(row + 1, nextFree);
            rowTop = c->y;
        }
        rowOf[c] = row;
        // A tall label (a report, a message) or list keeps the rows below it.
        if (isTextBlock(*c) || c->kind == ControlKind::ListBox)
            nextFree = std::max(nextFree, row + textBlockRows(*c));
    }
    const int rows = std::max(row + 1, nextFree);
    // A dialog taller than the screen scrolls: the form keeps every control
    // and shows the part around the focus; the status line then gives way.
    const bool scrolls = rows + 2 > screenRows - 2;
    const int height = std::max(3, std::min(screenRows - 2, rows + 2));
    openCenteredWindow(width, height, utf8(dialog_.caption()));
    windowOpen_ = true;
    form_ = newtForm(nullptr, nullptr, 0);
    if (scrolls)
        newtFormSetHeight(form_, height);

    auto colOf = [&](int x) { return std::min(width - 1, x * width / std::max(1, dialog_.width())); };
    std::map<const DialogControl*, Placement> placed;
    {
        std::map<int, std::vector<const DialogControl*>> byRow;
        for (auto* c : shown)
            byRow[rowOf[c]].push_back(c);
        for (auto& entry : byRow) {
            auto& members = entry.second;
            std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->x < b->x; });
            std::vector<int> cols, want;
            std::vector<bool> flexible;
            for (auto* c : members) {
                const int templateWidth = std::max(1, c->cx * width / std::max(1, dialog_.width()));
                cols.push_back(colOf(c->x));
                flexible.push_back(flexibleWidth(*c));
                want.push_back(flexible.back() ? std::max(4, templateWidth) : naturalColumns(*c));
            }
            const auto row = layoutRow(cols, want, flexible, width);
            for (size_t k = 0; k < members.size(); ++k)
                placed[members[k]] = row[k];
        }
    }
    newtComponent focus = nullptr;
    newtComponent lastRadio = nullptr;
    for (size_t i = 0; i < shown.size(); ++i) {
        const DialogControl& c = *shown[i];
        const int r = rowOf[&c];
        if (!scrolls && r >= height - 1)
            continue;
        const int col = placed[&c].col;
        const int cols = placed[&c].cols;

        newtComponent co = nullptr;
        switch (c.kind) {
        case ControlKind::Label:
            if (isTextBlock(c)) {
                const int blockRows =
                    scrolls ? textBlockRows(c) : std::max(1, std::min(textBlockRows(c), height - 1 - r));
                co = newtTextbox(col, r, cols, blockRows, NEWT_FLAG_WRAP);
                std::wstring text = c.text;
                text.erase(std::remove(text.begin(), text.end(), L'\r'), text.end());
                newtTextboxSetText(co, utf8(text).c_str());
                break;
            }
            co = newtLabel(col, r, fit(c.text, cols).c_str());
            break;
        case ControlKind::Group:
            co = newtLabel(col, r, fit(L"-- " + c.text + L" --", cols).c_str());
            break;
        case ControlKind::Link:
        case ControlKind::PushButton:
        case ControlKind::IconButton:
            co = newtCompactButton(col, r, fit(buttonText(c), std::max(1, cols - 4)).c_str());
            break;
        case ControlKind::CheckBox:
            co = newtCheckbox(col, r, fit(c.text, std::max(1, cols - 4)).c_str(), c.checked ? '*' : ' ', " *", nullptr);
            if (!c.enabled)
                newtCheckboxSetFlags(co, NEWT_FLAG_DISABLED, NEWT_FLAGS_SET);
            break;
        case ControlKind::RadioButton:
            if (c.style & ksplatform::CS_GROUPSTART)
                lastRadio = nullptr;
            co = newtRadiobutton(col, r, fit(c.text, std::max(1, cols - 4)).c_str(), c.checked, lastRadio);
            lastRadio = co;
            break;
        case ControlKind::Edit:
        case ControlKind::DatePicker: {
            std::string text = utf8(c.text);
            if (c.kind == ControlKind::DatePicker) {
                shownDates_[c.id] = text;
                auto draft = dateDrafts_.find(c.id);
                if (draft != dateDrafts_.end())
                    text = draft->second;
            }
            int flags = NEWT_FLAG_SCROLL;
            if (c.passwordChar)
                flags |= NEWT_FLAG_PASSWORD;
            if (!c.enabled)
                flags |= NEWT_FLAG_DISABLED;
            co = newtEntry(col, r, text.c_str(), std::max(4, cols), nullptr, flags);
            if (c.style & ksplatform::CS_DIGITS)
                newtEntrySetFilter(co, digitsOnly, nullptr);
            break;
        }
        case ControlKind::DropDownList:
        case ControlKind::ListBox: {
            const int listRows =
                c.kind == ControlKind::ListBox
                    ? (scrolls ? textBlockRows(c) : std::max(1, std::min(height - 1 - r, textBlockRows(c))))
                    : 1;
            // A multi-selection list marks entries with Space.
            const bool multiple = (c.style & ksplatform::CS_MULTISELECT) != 0;
            // Enter on an entry of a list box activates it (its default action).
            const int returnExit = c.kind == ControlKind::ListBox ? NEWT_FLAG_RETURNEXIT : 0;
            co = newtListbox(col, r, listRows, NEWT_FLAG_SCROLL | returnExit | (multiple ? NEWT_FLAG_MULTIPLE : 0));
            newtListboxSetWidth(co, std::max(4, cols));
            for (size_t k = 0; k < c.items.size(); ++k) {
                newtListboxAppendEntry(co, utf8(c.items[k].text).c_str(), reinterpret_cast<void*>(k + 1));
                if (multiple && c.items[k].selected)
                    newtListboxSelectItem(co, reinterpret_cast<void*>(k + 1), NEWT_FLAGS_SET);
            }
            if (c.selection >= 0)
                newtListboxSetCurrent(co, c.selection);
            break;
        }
        case ControlKind::Picture:
            break;
        }
        if (!co)
            continue;
        if (!c.enabled && c.kind != ControlKind::Label && c.kind != ControlKind::Group)
            newtComponentTakesFocus(co, 0);
        newtFormAddComponent(form_, co);
        bound_.push_back(Bound{c.id, c.kind, co});
        if (c.id == focusId && c.id != -1 && c.enabled)
            focus = co;
    }

    // The last line: the balloon tip shown last, or the keys.
    std::wstring status = L"Tab: next  Space: check  Enter: press  Esc: cancel";
    for (const auto& c : dialog_.controls())
        if (c.balloon && c.visible)
            status = L"! " + c.balloon->title + L": " + c.balloon->text;
    for (auto& ch : status)
        if (ch == L'\n')
            ch = L' ';
    if (!scrolls)
        newtFormAddComponent(form_, newtLabel(0, height - 1, fit(status, width).c_str()));

    newtFormAddHotKey(form_, NEWT_KEY_ESCAPE);
    newtFormAddHotKey(form_, NEWT_KEY_BKSPC);
    newtFormAddHotKey(form_, NEWT_KEY_RESIZE);
    newtFormSetTimer(form_, 150);
    if (focus)
        newtFormSetCurrent(form_, focus);
    return focus != nullptr;
}

bool Window::screenChanged() const
{
    int cols = 0, rows = 0;
    newtGetScreenSize(&cols, &rows);
    return cols != builtCols_ || rows != builtRows_;
}

void Window::backspace()
{
    const Bound* b = boundOf(newtFormGetCurrent(form_));
    if (!b || (b->kind != ControlKind::Edit && b->kind != ControlKind::DatePicker))
        return; // on a button, a check box or a list Backspace does nothing
    const std::string value = newtEntryGetValue(b->co);
    int at = std::min(newtEntryGetCursorPosition(b->co), static_cast<int>(value.size()));
    if (at <= 0)
        return;
    // One character back: over UTF-8 continuation bytes to its first byte.
    int from = at - 1;
    while (from > 0 && (static_cast<unsigned char>(value[static_cast<size_t>(from)]) & 0xC0) == 0x80)
        --from;
    const std::string edited = value.substr(0, static_cast<size_t>(from)) + value.substr(static_cast<size_t>(at));
    newtEntrySet(b->co, edited.c_str(), 0);
    newtEntrySetCursorPosition(b->co, from);
}

int Window::idOf(newtComponent co) const
{
    const Bound* b = boundOf(co);
    return b ? b->id : -1;
}

const Bound* Window::boundOf(newtComponent co) const
{
    for (const auto& b : bound_)
        if (b.co == co)
            return &b;
    return nullptr;
}

void Window::sync(bool pressed)
{
    const newtComponent current = newtFormGetCurrent(form_);
    for (const auto& b : bound_) {
        const DialogControl* c = dialog_.item(b.id);
        if (!c || !c->enabled)
            continue;
        switch (b.kind) {
        case ControlKind::Edit: {
            const std::wstring value = utf8ToWideLenient(newtEntryGetValue(b.co));
            if (value != c->text)
                dialog_.type(b.id, value);
            break;
        }
        case ControlKind::DatePicker: {
            // Read once the person is done with it: a half-typed date is
            // neither read nor replaced.
            const std::string typed = newtEntryGetValue(b.co);
            if (typed != shownDates_[b.id] && (pressed || current != b.co)) {
                dateDrafts_.erase(b.id);
                shownDates_[b.id] = typed;
                dialog_.enterDate(b.id, utf8ToWideLenient(typed));
            }
            break;
        }
        case ControlKind::CheckBox:
            if ((newtCheckboxGetValue(b.co) == '*') != c->checked)
                dialog_.click(b.id);
            break;
        case ControlKind::RadioButton:
            if (newtRadioGetCurrent(b.co) == b.co && !c->checked)
                dialog_.click(b.id);
            break;
        case ControlKind::DropDownList:
        case ControlKind::ListBox: {
            if (c->style & ksplatform::CS_MULTISELECT) {
                int count = 0;
                void** keys = newtListboxGetSelection(b.co, &count);
                std::vector<bool> marked(c->items.size(), false);
                for (int k = 0; keys && k < count; ++k) {
                    const intptr_t key = reinterpret_cast<intptr_t>(keys[k]) - 1;
                    if (key >= 0 && static_cast<size_t>(key) < marked.size())
                        marked[static_cast<size_t>(key)] = true;
                }
                std::free(keys);
                if (DialogControl* list = dialog_.item(b.id))
                    for (size_t k = 0; k < list->items.size(); ++k)
                        list->items[k].selected = marked[k];
            }
            const int index = static_cast<int>(reinterpret_cast<intptr_t>(newtListboxGetCurrent(b.co))) - 1;
            if (index >= 0 && index != c->selection)
                dialog_.choose(b.id, index);
            break;
        }
        default:
            break;
        }
        if (dialog_.ended())
            return;
    }
}

void Window::refresh()
{
    for (const auto& b : bound_) {
        const DialogControl* c = dialog_.item(b.id);
        if (!c)
            continue;
        switch (b.kind) {
        case ControlKind::Edit: {
            const std::string want = utf8(c->text);
            if (want != newtEntryGetValue(b.co))
                newtEntrySet(b.co, want.c_str(), 1);
            break;
        }
        case ControlKind::DatePicker: {
            // Only a date the dialog set itself replaces what is in the box.
            const std::string want = utf8(c->text);
            if (want != shownDates_[b.id]) {
                shownDates_[b.id] = want;
                dateDrafts_.erase(b.id);
                newtEntrySet(b.co, want.c_str(), 1);
            }
            break;
        }
        case ControlKind::CheckBox:
            if ((newtCheckboxGetValue(b.co) == '*') != c->checked)
                newtCheckboxSetValue(b.co, c->checked ? '*' : ' ');
            break;
        case ControlKind::RadioButton:
            if (c->checked && newtRadioGetCurrent(b.co) != b.co)
                newtRadioSetCurrent(b.co);
            break;
        case ControlKind::DropDownList:
        case ControlKind::ListBox:
            if (c->selection >= 0)
                newtListboxSetCurrent(b.co, c->selection);
            break;
        default:
            break;
        }
    }
}

std::wstring captionOrDefault(const std::wstring& caption)
{
    return caption.empty() ? L"Quorvane" : caption;
}

// The terminal's size as it tells it; false when it tells none.
bool terminalSize(int& cols, int& rows)
{
    struct winsize ws {
    };
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0)
        return false;
    cols = ws.ws_col;
    rows = ws.ws_row;
    return true;
}

// ---- The terminal given back on a signal ----
//
// A signal that ends the program while the dialogs hold the terminal (a
// SIGTERM of /KillProcess, Ctrl-C sent by kill, a hangup, a crash) would
// leave it raw, without echo and with the cursor hidden. The handler puts
// back the modes the terminal had and leaves the full-screen mode with
// write(2) and tcsetattr(3) alone (both safe in a handler), restores the
// signal's previous disposition and lets the signal take its course.

const int kRescuedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalSlots = 65;

struct TerminalRescue {
    volatile sig_atomic_t armed = 0;
    // The terminal's descriptor: standard input, or where it was kept while
    // the keys come through a pipe.
    volatile sig_atomic_t terminal = STDIN_FILENO;
    termios modes{};
    char reset[512] = {};
    size_t resetLength = 0;
    bool installed[kSignalSlots] = {};
    struct sigaction previous[kSignalSlots] = {};
};
TerminalRescue rescue;

void restoreTerminalNow()
{
    if (!rescue.armed)
        return;
    rescue.armed = 0;
    if (rescue.resetLength > 0) {
        ssize_t written = ::write(STDOUT_FILENO, rescue.reset, rescue.resetLength);
        (void)written;
    }
    ::tcsetattr(rescue.terminal, TCSANOW, &rescue.modes);
}

extern "C" void rescueTerminalOnSignal(int signal, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    restoreTerminalNow();
    if (signal > 0 && signal < kSignalSlots && rescue.installed[signal]) {
        ::sigaction(signal, &rescue.previous[signal], nullptr);
        rescue.installed[signal] = false;
    }
    errno = savedErrno;
    // A fault raised by the program itself happens again on return, now
    // with the previous disposition; a signal sent by someone is sent anew.
    const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
    if (!fault || !info || info->si_code <= 0)
        ::raise(signal);
}

extern "C" void restoreTerminalAtExit()
{
    restoreTerminalNow();
}

void appendCapability(const char* name)
{
    const char* value = SLtt_tgetstr(const_cast<char*>(name));
    if (!value)
        return;
    const size_t length = std::strlen(value);
    if (rescue.resetLength + length >= sizeof(rescue.reset))
        return;
    std::memcpy(rescue.reset + rescue.resetLength, value, length);
    rescue.resetLength += length;
}

// Taken before newt changes the terminal: its modes. Then, with the screen
// up, what undoes the full-screen mode; the handlers installed.
bool keepTerminalModes()
{
    return ::tcgetattr(STDIN_FILENO, &rescue.modes) == 0;
}

void armTerminalRescue()
{
    static const bool atExit = std::atexit(restoreTerminalAtExit) == 0;
    (void)atExit;
    rescue.resetLength = 0;
    // Attributes off, the cursor shown, the keypad back in its normal mode,
    // the full-screen mode left; the cursor then starts a fresh line.
    for (const char* capability : {"me", "ve", "ke", "te"})
        appendCapability(capability);
    appendCapability("cr");
    for (int signal : kRescuedSignals) {
        struct sigaction current {
        };
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue; // an ignored signal ends nothing
        struct sigaction action {
        };
        action.sa_sigaction = rescueTerminalOnSignal;
        action.sa_flags = SA_SIGINFO;
        sigfillset(&action.sa_mask);
        rescue.previous[signal] = current;
        rescue.installed[signal] = ::sigaction(signal, &action, nullptr) == 0;
    }
    rescue.armed = 1;
}

void disarmTerminalRescue()
{
    rescue.armed = 0;
    for (int signal : kRescuedSignals)
        if (rescue.installed[signal]) {
            ::sigaction(signal, &rescue.previous[signal], nullptr);
            rescue.installed[signal] = false;
        }
}

} // namespace

// The screen held while a scope runs, given back however it is left.
class TerminalDialogs::ScreenHold
{
  public:
    explicit ScreenHold(TerminalDialogs& owner) : owner_(owner) { owner_.beginScreen(); }
    ~ScreenHold() { owner_.endScreen(); }
    ScreenHold(const ScreenHold&) = delete;
    ScreenHold& operator=(const ScreenHold&) = delete;

  private:
    TerminalDialogs& owner_;
};

// A window on the stack of the shown ones while a scope runs.
class TerminalDialogs::LayerHold
{
  public:
    LayerHold(TerminalDialogs& owner, TerminalLayer& layer) : owner_(owner) { owner_.layers_.push_back(&layer); }
    ~LayerHold() { owner_.layers_.pop_back(); }
    LayerHold(const LayerHold&) = delete;
    LayerHold& operator=(const LayerHold&) = delete;

  private:
    TerminalDialogs& owner_;
};

TerminalDialogs::TerminalDialogs()
{
    previousPresenter_ = ksplatform::setDialogPresenter(this);
    previousShell_ = ksplatform::setDialogShell(this);
}

TerminalDialogs::~TerminalDialogs()
{
    ksplatform::setDialogPresenter(previousPresenter_);
    ksplatform::setDialogShell(previousShell_);
    while (screenDepth_ > 0)
        endScreen();
}

void TerminalDialogs::beginScreen()
{
    if (screenDepth_++ == 0) {
        const bool modesKept = keepTerminalModes();
        newtInit();
        if (modesKept)
            armTerminalRescue();
        if (keyFeed.start())
            rescue.terminal = keyFeed.keptInput();
        newtGetScreenSize(&shownCols_, &shownRows_);
        terminalSize(toldCols_, toldRows_);
        newtCls();
    }
}

void TerminalDialogs::endScreen()
{
    if (screenDepth_ > 0 && --screenDepth_ == 0) {
        disarmTerminalRescue();
        keyFeed.stop();
        rescue.terminal = STDIN_FILENO;
        newtFinished();
    }
}

int TerminalDialogs::runModal(Dialog& dialog)
{
    ScreenHold screen(*this);
    dialog.initialize();
    Window window(dialog);
    LayerHold shown(*this, window);
    // The dialog's own focus requests move the focus once; the person
    // moves it from there.
    int focusId = dialog.focus();
    int requestedFocus = dialog.focus();
    while (!dialog.ended()) {
        // A control that cannot take the focus now (a button disabled
        // while a check runs) keeps its claim until the person moves on.
        const bool focusPlaced = window.build(focusId) || focusId == -1;
        bool rebuild = false;
        while (!dialog.ended() && !rebuild) {
            newtExitStruct es{};
            runForm(window.form(), es);
            // A resize, like the timer's tick, is no key of the person's.
            const bool tick = es.reason == newtExitStruct::NEWT_EXIT_TIMER ||
                              (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == NEWT_KEY_RESIZE);
            window.sync(!tick);
            if (!dialog.ended() && !tick) {
                if (es.reason == newtExitStruct::NEWT_EXIT_COMPONENT) {
                    if (const Bound* b = window.boundOf(es.u.co)) {
                        focusId = b->id;
                        if (b->kind == ControlKind::Link)
                            dialog.activateLink(b->id);
                        else if (b->kind == ControlKind::ListBox)
                            dialog.activate(b->id);
                        else if (b->kind == ControlKind::PushButton || b->kind == ControlKind::IconButton)
                            dialog.click(b->id);
                    }
                } else if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == NEWT_KEY_BKSPC) {
                    window.backspace();
                    window.sync(false);
                } else if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
                    dialog.close();
                } else if (es.reason == newtExitStruct::NEWT_EXIT_ERROR) {
                    dialog.close();
                    if (!dialog.ended())
                        dialog.end(0); // the terminal is gone
                }
            }
            dialog.pump();
            if (newtComponent current = newtFormGetCurrent(window.form()))
                if (window.idOf(current) != -1 && (focusPlaced || !tick))
                    focusId = window.idOf(current);
            if (dialog.focus() != requestedFocus) {
                requestedFocus = dialog.focus();
                if (requestedFocus != -1 && requestedFocus != focusId) {
                    focusId = requestedFocus;
                    rebuild = true;
                }
            }
            // Every window shown is laid out again at a new size here, this
            // one included (it keeps its focus).
            followTerminalSize();
            rebuild = rebuild || structure(dialog) != window.shownStructure() || window.screenChanged();
            if (!rebuild)
                window.refresh();
        }
    }
    return dialog.result();
}

void TerminalDialogs::runForm(newtComponent form, newtExitStruct& es)
{
    if (!keyFeed.active()) {
        newtFormRun(form, &es);
        return;
    }
    for (;;) {
        // The terminal is watched while the pipe has room; else the pipe,
        // until newt has read enough of it.
        keyFeed.pass();
        newtFormWatchFd(form, keyFeed.terminal(), keyFeed.waiting() ? 0 : NEWT_FD_READ);
        newtFormWatchFd(form, keyFeed.pipeIn(), keyFeed.waiting() ? NEWT_FD_WRITE : 0);
        newtFormRun(form, &es);
        if (es.reason != newtExitStruct::NEWT_EXIT_FDREADY)
            return;
        if (es.u.watch != keyFeed.terminal())
            continue;
        bool redraw = false;
        if (!keyFeed.take(redraw)) {
            es.reason = newtExitStruct::NEWT_EXIT_ERROR; // the terminal is gone
            return;
        }
        if (redraw) {
            // The screen sent whole again; then, like the tick, a look at
            // the terminal's size and at the dialog.
            SLsmg_touch_lines(0, static_cast<unsigned>(SLtt_Screen_Rows));
            newtRefresh();
            es.reason = newtExitStruct::NEWT_EXIT_TIMER;
            return;
        }
    }
}

void TerminalDialogs::followTerminalSize()
{
    // newt reads the terminal's size only when told to: a resize (SIGWINCH)
    // is seen here, at the form's refresh tick or its resize key. The size
    // the screen buffer was made for is compared with the terminal's and
    // with newt's own (newt takes the size itself at a resize key, without
    // making the buffer again): any difference lays everything out anew.
    // (The terminal's size is compared with the one it last told: S-Lang
    // keeps a huge screen within its limits.)
    int cols = 0, rows = 0;
    const bool known = terminalSize(cols, rows);
    int newtCols = 0, newtRows = 0;
    newtGetScreenSize(&newtCols, &newtRows);
    const bool changed =
        (known && (cols != toldCols_ || rows != toldRows_)) || newtCols != shownCols_ || newtRows != shownRows_;
    const auto now = std::chrono::steady_clock::now();
    if (changed) {
        if (known) {
            toldCols_ = cols;
            toldRows_ = rows;
        }
        resizedAt_ = now;
        relayoutsAfterResize_ = 0;
        layOutAgain();
        return;
    }
    if (resizedAt_ == std::chrono::steady_clock::time_point())
        return;
    // A terminal may take its new size a moment after it told it (tmux
    // does, later under load), and what reached it before is lost: for a
    // few seconds the screen is sent whole at every tick, and laid out and
    // drawn anew a few times, so that each window's frame and title are
    // drawn again too.
    const auto since = now - resizedAt_;
    static const std::chrono::milliseconds kRelayouts[] = {
        std::chrono::milliseconds(400), std::chrono::milliseconds(1200), std::chrono::milliseconds(3000)};
    if (relayoutsAfterResize_ < 3 && since >= kRelayouts[relayoutsAfterResize_]) {
        ++relayoutsAfterResize_;
        layOutAgain();
        return;
    }
    if (since > std::chrono::seconds(5)) {
        resizedAt_ = std::chrono::steady_clock::time_point();
        return;
    }
    SLsmg_touch_lines(0, static_cast<unsigned>(shownRows_));
    newtRefresh();
}

void TerminalDialogs::layOutAgain()
{
    // Each newt window keeps what lay under it, read at the old size (and
    // nothing for cells off that screen): popped after the resize it would
    // write those cells into the new screen. So every shown window is taken
    // down first, topmost first, while the screen still has the old size;
    // then newt takes the terminal's size and the screen buffer is made
    // again at it (newt's own resize keeps the old one), and the windows
    // are put up again from the bottom, each laid out anew; the topmost is
    // the one running. The size kept is the one the buffer has.
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
        (*layer)->takeDown();
    newtResizeScreen(0);
    SLsmg_reinit_smg();
    newtGetScreenSize(&shownCols_, &shownRows_);
    newtCls();
    for (size_t i = 0; i < layers_.size(); ++i)
        layers_[i]->putUp(i + 1 < layers_.size());
    newtRefresh();
}

namespace
{

// A message box: the text (scrolling when the screen is too short for it)
// over a row of buttons. Laid out at the screen's size each time it is put up.
class MessageWindow : public TerminalLayer
{
  public:
    MessageWindow(std::string title, std::string body, std::vector<std::string> buttons, size_t focus)
        : title_(std::move(title)), body_(std::move(body)), buttonTexts_(std::move(buttons)), focus_(focus)
    {
    }
    ~MessageWindow() override { destroy(); }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    void takeDown() override
    {
        if (form_) {
            const newtComponent current = newtFormGetCurrent(form_);
            for (size_t i = 0; i < buttons_.size(); ++i)
                if (buttons_[i] == current)
                    focus_ = i;
        }
        destroy();
    }

    void putUp(bool draw) override
    {
        destroy();
        int cols = 80, rows = 24;
        newtGetScreenSize(&cols, &rows);
        const int width = std::max(16, std::min(cols - 6, 70));
        int textWidth = 0, textHeight = 0;
        char* flowed = newtReflowText(const_cast<char*>(body_.c_str()), width - 2, 0, 0, &textWidth, &textHeight);
        const int textRows = std::max(1, std::min(textHeight, rows - 6));
        const bool scrolls = textRows < textHeight;
        newtComponent text = newtTextbox(1, 1, width - 2, textRows, scrolls ? NEWT_FLAG_SCROLL : 0);
        newtTextboxSetText(text, flowed ? flowed : body_.c_str());
        std::free(flowed);
        const int buttonRow = textRows + 2;
        openCenteredWindow(width, buttonRow + 1, title_);
        windowOpen_ = true;
        form_ = newtForm(nullptr, nullptr, 0);
        newtFormAddComponent(form_, text);
        const int slots = static_cast<int>(buttonTexts_.size());
        for (int i = 0; i < slots; ++i) {
            const int label = static_cast<int>(buttonTexts_[static_cast<size_t>(i)].size()) + 4;
            const int centre = (2 * i + 1) * width / (2 * slots);
            newtComponent button = newtCompactButton(std::max(0, std::min(width - label, centre - label / 2)),
                                                     buttonRow, buttonTexts_[static_cast<size_t>(i)].c_str());
            newtFormAddComponent(form_, button);
            buttons_.push_back(button);
        }
        newtFormAddHotKey(form_, NEWT_KEY_ESCAPE);
        newtFormAddHotKey(form_, NEWT_KEY_RESIZE);
        newtFormSetTimer(form_, 150);
        if (focus_ < buttons_.size())
            newtFormSetCurrent(form_, buttons_[focus_]);
        if (draw)
            newtDrawForm(form_);
    }

    newtComponent form() const { return form_; }
    // 1 for the first button, ...; 0 for none of them.
    int answerOf(newtComponent co) const
    {
        for (size_t i = 0; i < buttons_.size(); ++i)
            if (buttons_[i] == co)
                return static_cast<int>(i) + 1;
        return 0;
    }

  private:
    void destroy()
    {
        if (form_) {
            newtFormDestroy(form_);
            form_ = nullptr;
        }
        buttons_.clear();
        if (windowOpen_) {
            newtPopWindow();
            windowOpen_ = false;
        }
    }

    std::string title_;
    std::string body_;
    std::vector<std::string> buttonTexts_;
    size_t focus_;
    newtComponent form_ = nullptr;
    std::vector<newtComponent> buttons_;
    bool windowOpen_ = false;
};

} // namespace

int TerminalDialogs::askInWindow(const std::string& title, const std::string& body,
                                 const std::vector<std::string>& buttons, size_t focus)
{
    ScreenHold screen(*this);
    MessageWindow box(title, body, buttons, focus);
    LayerHold shown(*this, box);
    box.putUp(false);
    for (;;) {
        newtExitStruct es{};
        runForm(box.form(), es);
        if (es.reason == newtExitStruct::NEWT_EXIT_COMPONENT && box.answerOf(es.u.co) != 0)
            return box.answerOf(es.u.co);
        if (es.reason == newtExitStruct::NEWT_EXIT_ERROR ||
            (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY && es.u.key == NEWT_KEY_ESCAPE))
            return 0;
        followTerminalSize();
    }
}

int TerminalDialogs::messageBox(Dialog*, const std::wstring& text, const std::wstring& caption, unsigned flags)
{
    const std::string title = utf8(captionOrDefault(caption));
    // Note_address_masking: no message shows the user information of an
    // address or a secret parameter of a query.
    std::string body = utf8(maskAddressSecretsForText(text));
    std::replace(body.begin(), body.end(), '\r', ' ');
    // Two buttons: the focus on the second one when asked, so that Enter
    // does not confirm a destructive action. Escape answers the second.
    const size_t focus = (flags & ksplatform::MB_DEFBUTTON2) != 0 ? 1 : 0;
    if (flags & ksplatform::MB_YESNO)
        return askInWindow(title, body, {"Yes", "No"}, focus) == 1 ? ksplatform::IDYES : ksplatform::IDNO;
    if (flags & ksplatform::MB_OKCANCEL)
        return askInWindow(title, body, {"OK", "Cancel"}, focus) == 1 ? ksplatform::IDOK : ksplatform::IDCANCEL;
    askInWindow(title, body, {"OK"}, 0);
    return ksplatform::IDOK;
}

bool TerminalDialogs::openUrl(const std::string& url)
{
    if (!ksplatform::isHttpsAddress(url))
        return false;
    const bool started = DialogShell::openUrl(url);
    messageBox(nullptr,
               utf8ToWideLenient((started ? "Opened in the browser:\n" : "Open this address in a browser:\n") + url),
               L"Quorvane", ksplatform::MB_OK | ksplatform::MB_ICONINFORMATION);
    return true;
}

bool TerminalDialogs::showInFolder(const std::string& path)
{
    messageBox(nullptr, utf8ToWideLenient("The file is here:\n" + path), L"Quorvane",
               ksplatform::MB_OK | ksplatform::MB_ICONINFORMATION);
    return true;
}
