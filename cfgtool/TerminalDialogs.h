// The terminal presentation of the dialogs for quorvanecfg (newt): every
// dialog of the headless layer shown as a text-mode window, and the message
// boxes and shell calls as text-mode message windows.
//
// Keys: Tab / Shift-Tab move between controls, Space toggles a check box,
// Enter presses a button or follows a link, Escape closes the dialog;
// Backspace edits the box that has the focus and nothing else. A balloon tip
// appears on the window's last line. A resized terminal is followed, grown
// or shrunk, at any depth of dialogs and message boxes: every window shown
// is laid out again at the new size, keeping what was typed, and a dialog
// taller than the screen scrolls with the focus. The terminal is given back
// on every way out, a signal that ends the program included.
#pragma once
#include "platform/Dialogs.h"

#include <chrono>
#include <string>
#include <vector>

struct newtComponent_struct;
struct newtExitStruct;

// A window on the terminal (a dialog or a message box). When the terminal's
// size changes every shown window is taken down, topmost first, and put up
// again at the new size from the bottom.
class TerminalLayer
{
  public:
    virtual ~TerminalLayer() = default;
    // Removes the window from the screen, keeping what the person entered
    // and where the focus was.
    virtual void takeDown() = 0;
    // Lays the window out at the screen's size and opens it; `draw` draws
    // its controls too (a window under the one that runs).
    virtual void putUp(bool draw) = 0;
};

class TerminalDialogs : public ksplatform::DialogPresenter, public ksplatform::DialogShell
{
  public:
    // Installs itself as the process's presenter and shell.
    TerminalDialogs();
    // Restores the previous ones and gives the terminal back.
    ~TerminalDialogs() override;
    TerminalDialogs(const TerminalDialogs&) = delete;
    TerminalDialogs& operator=(const TerminalDialogs&) = delete;

    int runModal(ksplatform::Dialog& dialog) override;
    int messageBox(ksplatform::Dialog* owner, const std::wstring& text, const std::wstring& caption,
                   unsigned flags) override;
    // Starts the desktop's browser when there is one; always shows the address.
    bool openUrl(const std::string& url) override;
    // Shows where the file or folder is.
    bool showInFolder(const std::string& path) override;

  private:
    class ScreenHold;
    class LayerHold;
    // newt's screen, taken at the first and given back at the last; while
    // it is held, a signal that ends the program gives the terminal back too.
    void beginScreen();
    void endScreen();
    // Runs the form until it ends, the person does something in it, or its
    // tick (Ctrl-L ends it like the tick, once the screen is redrawn). The
    // keys are read from the terminal here and handed to newt.
    void runForm(newtComponent_struct* form, newtExitStruct& es);
    // Takes a new terminal size into newt: every shown window laid out again.
    void followTerminalSize();
    // Every shown window taken down and put up again at the terminal's size.
    void layOutAgain();
    // A message window with the buttons; 1 for the first, ...; 0 for Escape.
    int askInWindow(const std::string& title, const std::string& body, const std::vector<std::string>& buttons,
                    size_t focus);
    int screenDepth_ = 0;
    int shownCols_ = 0, shownRows_ = 0;               // the size the screen buffer has
    int toldCols_ = 0, toldRows_ = 0;                 // the terminal's size when last read
    std::chrono::steady_clock::time_point resizedAt_; // the last size change; none: epoch
    int relayoutsAfterResize_ = 0;
    std::vector<TerminalLayer*> layers_;
    ksplatform::DialogPresenter* previousPresenter_ = nullptr;
    ksplatform::DialogShell* previousShell_ = nullptr;
};
