// The report list (dialog 127) and subject-area list (dialog 151) of a data
// source: names checked against the BI server, kept in the data source's
// metadata cache file, from which the driver's catalog takes them.
//
// Each check of a name runs on a worker thread with the dialog's logged-on
// client and posts its answer back; while it runs the dialog stays live and
// Cancel ends the wait. A name the server refuses is marked in the add box
// (the box keeps it, the message says why) and the list keeps every other
// entry.
#pragma once
#include "core/Outcome.h"
#include "ksobiee/obidefs.h"
#include "odbc/DSNinfo.h"
#include "platform/Dialogs.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BICache;
class CQuorvaneEx2;

namespace configui
{

enum CatalogListDialogId : int {
    IDD_REPORTS = 127,
    IDC_REP_PATH = 1172,
    IDC_REP_ADD = 1177,
    IDC_REP_CLEAR_PATH = 1181,
    IDC_LIST_SEARCH = 1173,
    IDC_REP_SEARCH = 1182,
    IDC_REP_CLEAR_SEARCH = 1183,
    IDC_REP_LIST = 1187,
    IDC_REP_REMOVE = 1184,
    IDC_REP_REMOVE_ALL = 1185,
    IDC_REP_MY_FOLDERS = 1193,
    IDC_REP_SAVE = 1170,
    IDC_LIST_CANCEL = 1171,

    IDD_SUBJECT_AREAS = 151,
    IDC_SA_NAME = 1195,
    IDC_SA_ADD = 1196,
    IDC_SA_CLEAR_NAME = 1197,
    IDC_SA_SEARCH = 1198,
    IDC_SA_CLEAR_SEARCH = 1199,
    IDC_SA_LIST = 1202,
    IDC_SA_REMOVE = 1200,
    IDC_SA_REMOVE_ALL = 1201,
    IDC_SA_SAVE = 1203,

    IDD_LIST_CONFIRM = 150,
    IDC_CONFIRM_TEXT = 1191,
    IDC_CONFIRM_YES = 1,
    IDC_CONFIRM_NO = 1192,

    // The line that says which check is running.
    IDC_LIST_STATUS = 1251,
};

// One entry of either list: its path or name, its type ("queryitem1" for a
// report, "Folder" for a folder, empty for a subject area) and its record.
struct CatalogListEntry {
    std::wstring name;
    std::wstring type;
    SubjectAreaInfo info;
};

// "/Shared Folders..." becomes "/shared...", "/My Folders..." becomes
// "/users/<uid>..."; both prefixes compared with case.
void normalizeReportPath(std::wstring& path, const std::wstring& uid);

// Both dialogs: which list they edit decides texts, checks and the cache calls.
class CatalogListDialog : public ksplatform::DialogProcedure
{
  public:
    enum class Kind { Reports, SubjectAreas };
    CatalogListDialog(Kind kind, CQuorvaneEx2& client, DSNinfo& record);
    ~CatalogListDialog() override;
    static const ksplatform::DialogTemplate& dialogTemplate(Kind kind);

    void onInit(ksplatform::Dialog& dialog) override;
    void onCommand(ksplatform::Dialog& dialog, int id, ksplatform::DialogNotify code) override;
    void onClose(ksplatform::Dialog& dialog) override;

    const std::vector<CatalogListEntry>& entries() const { return entries_; }
    bool changed() const { return changed_; }
    int checkWorker() const { return checkWorker_; }

  private:
    int listId() const;
    int nameId() const;
    std::wstring caption() const;
    // Shows the stored list; a list file that cannot be read is said (with
    // its path and why) and shown as nothing, never taken for an empty list.
    void load(ksplatform::Dialog& dialog);
    // Writes what was added or removed; fails with the reason (the file's
    // path and what went wrong) when the file was not written.
    Outcome save();
    // save(); when it fails the user is told and the dialog stays open.
    bool savedOrSaid(ksplatform::Dialog& dialog);
    void showEntries(ksplatform::Dialog& dialog, const std::wstring& filter);
    void updateButtons(ksplatform::Dialog& dialog);
    void startAdd(ksplatform::Dialog& dialog);
    void finishAdd(ksplatform::Dialog& dialog, const std::wstring& name, int result, const std::wstring& message,
                   const CatalogListEntry& entry);
    void removeSelected(ksplatform::Dialog& dialog);
    // The Yes/No box; the answer acts as the reason says.
    void confirm(ksplatform::Dialog& dialog, const std::wstring& text, int reason);
    void setBusy(ksplatform::Dialog& dialog, bool busy, const std::wstring& status);

    Kind kind_;
    CQuorvaneEx2& client_;
    DSNinfo& record_;
    std::unique_ptr<BICache> cache_;
    std::vector<CatalogListEntry> entries_;
    // The list's keys as loaded: Save changes only what was added or removed
    // here, in the list as it is at Save.
    std::set<std::wstring> openedKeys_, openedFolders_;
    bool changed_ = false;
    bool busy_ = false;
    uint64_t checkNumber_ = 0;
    int checkWorker_ = 0;
};

// Opens the dialog modally over parent; always 0 (-1 when nothing can show it).
int showReportsDialog(ksplatform::Dialog* parent, CQuorvaneEx2& client, DSNinfo& record);
int showSubjectAreaDialog(ksplatform::Dialog* parent, CQuorvaneEx2& client, DSNinfo& record);

} // namespace configui
