// Shared set-up of the dialog tests: each test process runs in its own
// temporary data folder with every log level on, and a shell that records
// message boxes and shell calls and answers from a script.
#pragma once
#include "platform/Dialogs.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace configuitest
{

std::string dataDir();
std::string configPath();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Writes the mail account file (owner-only, as the driver requires).
void writeMailAccount(const std::string& text);
// Everything the driver's log file holds so far.
std::string logText();

struct RecordedBox {
    std::wstring text, caption;
    unsigned flags;
};

class RecordingShell : public ksplatform::DialogShell
{
  public:
    RecordingShell() { previous_ = ksplatform::setDialogShell(this); }
    ~RecordingShell() override { ksplatform::setDialogShell(previous_); }
    int messageBox(ksplatform::Dialog*, const std::wstring& text, const std::wstring& caption, unsigned flags) override
    {
        boxes.push_back({text, caption, flags});
        if (onBox)
            onBox();
        if (answers.empty())
            return ksplatform::IDOK;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    bool openUrl(const std::string& url) override
    {
        urls.push_back(url);
        return desktop ? DialogShell::openUrl(url) : true;
    }
    bool showInFolder(const std::string& path) override
    {
        folders.push_back(path);
        return desktop ? DialogShell::showInFolder(path) : true;
    }
    // Set: the shell calls are also made for real, as on the desktop
    // (xdg-open, when there is a desktop session); else they always start.
    bool desktop = false;
    std::vector<RecordedBox> boxes;
    // Runs while each box shows, before it is answered.
    std::function<void()> onBox;
    std::deque<int> answers;
    std::vector<std::string> urls;
    std::vector<std::string> folders;

  private:
    ksplatform::DialogShell* previous_ = nullptr;
};

} // namespace configuitest
