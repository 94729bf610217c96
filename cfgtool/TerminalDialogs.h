// The terminal presentation of the dialogs for quorvanecfg (newt): every
// dialog of the headless layer shown as a text-mode window, and the message
// boxes and shell calls as text-mode message windows.
//
// Keys: Tab / Shift-Tab move between controls, Space toggles a check box,
// Enter presses a button or follows a link, Escape closes the dialog;
// Backspace edits the box that has the focus and nothing else. A balloon tip
// appears on the window's last line. A resized terminal is followed: the
// windows are laid out again at the new size, and a dialog taller than the
// screen scrolls with the focus.
#pragma once
#include "platform/Dialogs.h"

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
    void beginScreen();
    void endScreen();
    // Takes a new terminal size into newt (the windows then lay out again).
    void followTerminalSize();
    int screenDepth_ = 0;
    ksplatform::DialogPresenter* previousPresenter_ = nullptr;
    ksplatform::DialogShell* previousShell_ = nullptr;
};
