// The update check: a small JSON version document fetched over HTTPS; when it
// names a newer version than the program's own, the dialogs show their
// upgrade text and link, and the link opens the download address the
// document gives for this kind of installation.
#pragma once
#include "core/ProxyInfo.h"
#include "platform/Dialogs.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace configui
{

// Where the version document is read from: the setting UpdateCheckUrl.
struct UpdateCheckOptions {
    std::wstring address; // https://host[:port]/path
    HttpTlsSettings tls;
    // The whole fetch, and the most the document may hold: it is a few
    // lines of JSON.
    std::chrono::milliseconds deadline{std::chrono::seconds(60)};
    uint64_t maxDocumentBytes = 256 * 1024;
};

// Fetches the document and stores every top-level member in the process-wide
// version values (existing names overwritten). False when nothing could be
// fetched (also for an address that is not https) or the body is not a JSON
// object. A set `cancel` flag stops the fetch early.
bool checkLatestVersion(const UpdateCheckOptions& options, const std::atomic<bool>* cancel = nullptr);

// A copy of the version values (member name -> UTF-8 text).
std::map<std::string, std::string> versionValues();
void clearVersionValues();

// True when the first three numbers of documentVersion are greater than those
// of ownVersion. Empty, fewer than three parts, a part without digits or out
// of the 32-bit range: not newer.
bool isNewerVersion(const std::wstring& documentVersion, const std::wstring& ownVersion);

// The download address for the application type: the member "Server-" or
// "Desktop-" followed by the type; empty when missing.
std::wstring upgradeAddress(const std::wstring& appType, bool server);

struct UpdateCheckResult {
    bool newer = false;
    std::wstring address; // the upgrade address when newer
};

// One check as a dialog's worker runs it: fetches when alwaysFetch is set or
// the version values are still empty (otherwise reuses them), then compares
// the document's "Version" with the program's version.
UpdateCheckResult runUpdateCheck(const UpdateCheckOptions& options, const std::wstring& appType, bool alwaysFetch,
                                 const std::function<bool()>& isServer, const std::atomic<bool>* cancel = nullptr);

// The update check of a dialog, on a worker of that dialog: `check` runs
// there; when it finds a newer version, the dialog's thread hands the upgrade
// address to `found` and shows the link and the text. The worker's id.
int startDialogUpdateCheck(ksplatform::Dialog& dialog,
                           std::function<UpdateCheckResult(const std::atomic<bool>* cancel)> check, int linkId,
                           int textId, std::function<void(const std::wstring& address)> found);

} // namespace configui
