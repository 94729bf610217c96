/*
 * Runs the two modal dialogs that edit a data source's stored list of report paths or subject
 * areas. One class serves both and takes ids and texts from a table picked by its kind. Opening
 * loads the stored list into entries_ and remembers its keys; edits change entries_, and the list
 * box is rebuilt from it. A typed name is looked up on the BI server by a worker whose posted
 * answer is dropped if the wait was given up. Saving compares entries_ with the remembered keys
 * and passes the differences to the cache.
 */
#include "configui/CatalogListDialogs.h"

#include "configui/ControlHelpers.h"
#include "configui/DataSourceDialog.h"
#include "core/ErrorInfo.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "statement/catalog/BICache.h"

#include <algorithm>
#include <cwctype>

namespace configui
{

using ksplatform::ControlKind;
using ksplatform::Dialog;
using ksplatform::DialogControl;
using ksplatform::DialogNotify;
using ksplatform::DialogTemplate;

namespace
{

constexpr size_t kMaxChars = 256;
// Tells confirm that the window is being closed. It has to differ from both remove-all ids, 1185
// and 1201, because confirm takes a reason equal to the dialog's own one as the question about
// emptying the list.
constexpr int kReasonClose = 16;
// In the report list an entry whose type is not this text is handled as a folder by load, save and
// showEntries, so a third type would need changes in those three.
const wchar_t* const kReportType = L"queryitem1";
const wchar_t* const kFolderType = L"Folder";
const wchar_t* const kSaveQuestion = L"Do you want to save the configuration changes ?";

// What tells the two list dialogs apart: their control ids and their texts.
struct KindParts {
    // The tables below fill these members by position, and the ids are plain ints, so two swapped
    // entries would still compile and wire a button to the wrong action.
    int dialogId, add, clearName, search, clearSearch, remove, removeAll, save, list, name;
    const wchar_t* caption;
    const wchar_t* nameLabel;
    const wchar_t* listLabel;
    const wchar_t* addTip;
    const wchar_t* searchTip;
    const wchar_t* removeTip;
    const wchar_t* removeAllTip;
    const wchar_t* alreadyAdded;
    const wchar_t* notSelected;
    const wchar_t* removeAllQuestion;
};

const KindParts kReportParts{
    IDD_REPORTS,
    IDC_REP_ADD,
    IDC_REP_CLEAR_PATH,
    IDC_REP_SEARCH,
    IDC_REP_CLEAR_SEARCH,
    IDC_REP_REMOVE,
    IDC_REP_REMOVE_ALL,
    IDC_REP_SAVE,
    IDC_REP_LIST,
    IDC_REP_PATH,
    L"Reports Configuration",
    L"Enter folder or a specific report path",
    L"Selected folders and reports path (Space marks)",
    L"Add report/folder to select list",
    L"Search for reports in the selected list",
    L"Remove selected reports from list",
    L"Remove all entries in the selected reports list",
    L"Report path is already added to the List.",
    L"Reports/Folders path not selected in the List",
    L"Are you sure you want to remove all the Reports/Folders ?",
};

const KindParts kSubjectAreaParts{
    IDD_SUBJECT_AREAS,
    IDC_SA_ADD,
    IDC_SA_CLEAR_NAME,
    IDC_SA_SEARCH,
    IDC_SA_CLEAR_SEARCH,
    IDC_SA_REMOVE,
    IDC_SA_REMOVE_ALL,
    IDC_SA_SAVE,
    IDC_SA_LIST,
    IDC_SA_NAME,
    L"Subject Area Configuration",
    L"Enter Subject Area name",
    L"Selected Subject Areas (Space marks)",
    L"Add subject area to select list",
    L"Search for subject area in the selected list",
    L"Remove selected subjectarea from list",
    L"Remove all entries in the selected subject area list",
    L"Subject Area is already added to the List.",
    L"Subject Area not selected in the List",
    L"Are you sure you want to remove all the Subject Areas ?",
};

// Whatever is not Reports gets the subject-area table; a third kind would need its own branch here
// and in dialogTemplate.
const KindParts& partsOf(CatalogListDialog::Kind kind)
{
    return kind == CatalogListDialog::Kind::Reports ? kReportParts : kSubjectAreaParts;
}

// The layout both dialogs share; the reports dialog has the "My Folder" box
// above the status line, so what follows the box moves down.
DialogTemplate listTemplate(const KindParts& parts, bool myFolders)
{
    // The check box takes y 166 to 176, so the status line moves from 166 to 180 and the buttons
    // from 182 to 196. The buttons then end at 210 inside a height of 226; without the box they
    // end at 196 inside 210.
    const int below = myFolders ? 14 : 0;
    DialogTemplate out{
        parts.dialogId,
        parts.caption,
        300,
        myFolders ? 226 : 210,
        {
            {-1, ControlKind::Label, parts.nameLabel, 10, 6, 280, 10},
            {parts.name, ControlKind::Edit, L"", 10, 18, 180, 12},
            {parts.add, ControlKind::IconButton, L"", 195, 18, 45, 12},
            {parts.clearName, ControlKind::IconButton, L"", 245, 18, 45, 12},
            {IDC_LIST_SEARCH, ControlKind::Edit, L"", 10, 34, 180, 12},
            {parts.search, ControlKind::IconButton, L"", 195, 34, 45, 12},
            {parts.clearSearch, ControlKind::IconButton, L"", 245, 34, 45, 12},
            {-1, ControlKind::Label, parts.listLabel, 10, 50, 280, 10},
            {parts.list, ControlKind::ListBox, L"", 10, 62, 280, 80, ksplatform::CS_MULTISELECT},
            {parts.remove, ControlKind::IconButton, L"", 10, 150, 130, 12},
            {parts.removeAll, ControlKind::IconButton, L"", 150, 150, 140, 12},
        },
    };
    if (myFolders)
        out.controls.push_back(
            {IDC_REP_MY_FOLDERS, ControlKind::CheckBox, L"Include My Folder Reports", 10, 166, 150, 10});
    out.controls.push_back({IDC_LIST_STATUS, ControlKind::Label, L"", 10, 166 + below, 280, 10});
    out.controls.push_back(
        {parts.save, ControlKind::PushButton, L"Save", 90, 182 + below, 50, 14, ksplatform::CS_DEFAULT});
    out.controls.push_back({IDC_LIST_CANCEL, ControlKind::PushButton, L"Cancel", 150, 182 + below, 50, 14});
    return out;
}

// Both templates are built once and handed out by reference. listTemplate reads the parts tables,
// which is why those are defined above them.
const DialogTemplate kReportsTemplate = listTemplate(kReportParts, true);
const DialogTemplate kSubjectAreaTemplate = listTemplate(kSubjectAreaParts, false);

// Converts one character at a time with towupper, so the length stays the same and the result
// depends on the C locale in force.
std::wstring upper(const std::wstring& text)
{
    std::wstring out = text;
    for (auto& ch : out)
        ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
    return out;
}

bool equalsNoCase(const std::wstring& a, const std::wstring& b)
{
    return upper(a) == upper(b);
}

} // namespace

void normalizeReportPath(std::wstring& path, const std::wstring& uid)
{
    // 15 and 11 are the lengths of the two prefixes; on a shorter path compare looks at what is
    // there and reports a difference. With uid "u1", "/Shared Folders/Sales" becomes
    // "/shared/Sales" and "/My Folders/Q1" becomes "/users/u1/Q1". A path with neither prefix
    // stays as it is.
    if (path.compare(0, 15, L"/Shared Folders") == 0 && path.size() >= 15)
        path.replace(0, 15, L"/shared");
    else if (path.compare(0, 11, L"/My Folders") == 0 && path.size() >= 11)
        path.replace(0, 11, L"/users/" + uid);
}

// The client and the record are kept as references, so both must outlive the dialog. The cache is
// created later, in onInit.
CatalogListDialog::CatalogListDialog(Kind kind, CQuorvaneEx2& client, DSNinfo& record)
    : kind_(kind), client_(client), record_(record)
{
}

// Defined here because the header just forward-declares BICache, and unique_ptr needs the full
// type to destroy it.
CatalogListDialog::~CatalogListDialog() = default;

const DialogTemplate& CatalogListDialog::dialogTemplate(Kind kind)
{
    return kind == Kind::Reports ? kReportsTemplate : kSubjectAreaTemplate;
}

int CatalogListDialog::listId() const
{
    return partsOf(kind_).list;
}
int CatalogListDialog::nameId() const
{
    return partsOf(kind_).name;
}

std::wstring CatalogListDialog::caption() const
{
    return partsOf(kind_).caption;
}

// Loads the list before it sets the button states, because updateButtons looks at the rows that
// load has put into the list box.
void CatalogListDialog::onInit(Dialog& dialog)
{
    const KindParts& ids = partsOf(kind_);
    const bool reports = kind_ == Kind::Reports;
    setIconButton(dialog, ids.add, 139, ids.addTip);
    setIconButton(dialog, ids.clearName, 140, L"Clear entered text");
    setIconButton(dialog, ids.search, 138, ids.searchTip);
    setIconButton(dialog, ids.clearSearch, 140, L"Clear search text");
    setIconButton(dialog, ids.remove, 137, ids.removeTip);
    setIconButton(dialog, ids.removeAll, 134, ids.removeAllTip);
    // load and save both go through cache_, so it has to exist before load is called below.
    if (!cache_)
        cache_ = std::make_unique<BICache>();
    load(dialog);
    updateButtons(dialog);
    // The subject-area template has no such box. The stored word is compared without regard to
    // case, and anything but "yes" leaves the box clear.
    if (reports)
        dialog.setChecked(IDC_REP_MY_FOLDERS, equalsNoCase(record_.IncludeMyFolderReports, L"Yes"));
    dialog.setFocus(ids.name);
}

void CatalogListDialog::load(Dialog& dialog)
{
    entries_.clear();
    const CacheDataSource source = cacheDataSourceOf(record_);
    const std::wstring server = client_.getConnectionInfo().biServer;
    CatalogMap map;
    // No file yet or an empty user section are empty lists; a file that
    // cannot be read is no empty list: the user is told which file and why.
    Outcome loaded = Outcome::success();
    // Reports and folders come back in separate containers and are joined into entries_, reports
    // first. From then on the entry's type is what tells them apart.
    if (kind_ == Kind::Reports) {
        FolderList folders;
        const Result<CacheListFound> read = cache_->LoadListFromCache(map, folders, source, server);
        loaded = read.outcome();
        for (const auto& report : map)
            entries_.push_back({report.first, kReportType, report.second});
        for (const std::wstring& folder : folders)
            entries_.push_back({folder, kFolderType, SubjectAreaInfo()});
    } else {
        const Result<CacheListFound> read = cache_->loadSubjectAreaListFromCache(map, source, server);
        loaded = read.outcome();
        for (const auto& area : map)
            entries_.push_back({area.first, std::wstring(), area.second});
    }
    if (!loaded) {
        KSLOG(TL_ERROR, L"CatalogListDialog: the list of [%ws] cannot be shown: %ws", record_.DSN, loaded.reason());
        dialog.shell().messageBox(&dialog,
                                  L"The stored list cannot be shown: " + loaded.reason() +
                                      L".\nNothing can be saved to it until the file is mended or removed.",
                                  caption(), ksplatform::MB_OK | ksplatform::MB_ICONERROR);
    }
    // The state as loaded, against which save works out its changes. Folders are remembered by
    // entry name and the others by info.name; save has to use the same fields, or unchanged
    // entries would look removed and added.
    openedKeys_.clear();
    openedFolders_.clear();
    for (const CatalogListEntry& entry : entries_) {
        if (kind_ == Kind::Reports && entry.type != kReportType)
            openedFolders_.insert(entry.name);
        else
            openedKeys_.insert(entry.info.name);
    }
    showEntries(dialog, std::wstring());
}

Outcome CatalogListDialog::save()
{
    // Only what was added or removed here is written, into the list as it is
    // in the file at that moment (read and written under one hold of the
    // cache lock): what another program saved since the dialog opened stays.
    CatalogListChange change;
    // These gather what the list holds now. With A and B loaded and B and C present at saving, C
    // goes out as added and A as removed, while B is not mentioned. An entry removed and added
    // again before saving counts as unchanged.
    std::set<std::wstring> keys, folders;
    for (const CatalogListEntry& entry : entries_) {
        if (kind_ == Kind::Reports && entry.type != kReportType) {
            // addedFolders would take repeated values, so the result of insert keeps a folder that
            // occurs twice from being pushed twice.
            if (folders.insert(entry.name).second && !openedFolders_.count(entry.name))
                change.addedFolders.push_back(entry.name);
            continue;
        }
        if (entry.info.name.empty())
            KSLOG(TL_ERROR, L"SA key is empty line(%d) file(%hs)", 230, "ksobiee/obidefs.h");
        keys.insert(entry.info.name);
        if (!openedKeys_.count(entry.info.name))
            change.added[entry.info.name] = entry.info;
    }
    // Has to run after the loop above has seen the whole list: a loaded key that is missing from
    // keys by now was taken out in the dialog.
    for (const std::wstring& key : openedKeys_) {
        if (!keys.count(key))
            change.removed.insert(key);
    }
    for (const std::wstring& folder : openedFolders_) {
        if (!folders.count(folder))
            change.removedFolders.insert(folder);
    }
    const CacheDataSource source = cacheDataSourceOf(record_);
    return kind_ == Kind::Reports ? cache_->mergeListIntoCache(change, source)
                                  : cache_->mergeSubjectAreaListIntoCache(change, source);
}

// Serves the callers that close the dialog after a save. On false they return without calling end,
// so entries_ and changed_ stay as they were and another attempt works out the same differences.
bool CatalogListDialog::savedOrSaid(Dialog& dialog)
{
    const Outcome saved = save();
    if (saved)
        return true;
    // The edit is not lost: the dialog stays open with it.
    KSLOG(TL_ERROR, L"CatalogListDialog: the list of [%ws] was not saved: %ws", record_.DSN, saved.reason());
    dialog.shell().messageBox(&dialog,
                              L"The list could not be saved: " + saved.reason() +
                                  L". \nYour changes are still shown; please try again.",
                              caption(), ksplatform::MB_OK | ksplatform::MB_ICONERROR);
    return false;
}

// Rebuilds the list box from entries_. A row's data is the index of its entry, so the rows go
// stale when entries_ changes; load, finishAdd and removeSelected therefore call this after their
// change. The filter matches anywhere in the name without regard to case, so "sal" finds
// "/shared/Sales", and an empty filter shows everything.
void CatalogListDialog::showEntries(Dialog& dialog, const std::wstring& filter)
{
    const int id = listId();
    dialog.clearItems(id);
    // Holds indices, so sorting the view leaves the order in entries_ alone. The bare names are
    // compared, before the marker is put in front, so reports and folders are mixed by name and
    // not grouped by type.
    std::vector<size_t> order;
    const std::wstring wanted = upper(filter);
    for (size_t i = 0; i < entries_.size(); ++i)
        if (wanted.empty() || upper(entries_[i].name).find(wanted) != std::wstring::npos)
            order.push_back(i);
    // The list shows its rows in order of their text.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries_[a].name < entries_[b].name; });
    for (size_t i : order) {
        const bool report = entries_[i].type == kReportType;
        dialog.addItem(id, (kind_ == Kind::Reports ? (report ? L"[report] " : L"[folder] ") : L"") + entries_[i].name,
                       static_cast<int64_t>(i));
    }
}

// Derives the button states from the two text boxes, the rows shown and busy_. Since it counts the
// rows shown and not entries_, a search that matches nothing also turns off both remove buttons.
// While a check is waited for, adding, removing and saving are off.
void CatalogListDialog::updateButtons(Dialog& dialog)
{
    const KindParts& ids = partsOf(kind_);
    const bool free = !busy_;
    const bool hasName = !dialog.getText(ids.name, kMaxChars).empty();
    dialog.enable(ids.add, hasName && free);
    dialog.enable(ids.clearName, hasName);
    const bool hasSearch = !dialog.getText(IDC_LIST_SEARCH, kMaxChars).empty();
    dialog.enable(ids.search, hasSearch);
    dialog.enable(ids.clearSearch, hasSearch);
    const DialogControl* list = dialog.item(ids.list);
    const bool rows = list && !list->items.empty();
    dialog.enable(ids.remove, rows && free);
    dialog.enable(ids.removeAll, rows && free);
    dialog.enable(ids.save, free);
}

// busy_ has to be set before updateButtons, which reads it. Ending the wait also resets
// checkWorker_, as no check is being waited for then.
void CatalogListDialog::setBusy(Dialog& dialog, bool busy, const std::wstring& status)
{
    busy_ = busy;
    if (!busy)
        checkWorker_ = 0;
    dialog.setText(IDC_LIST_STATUS, status);
    updateButtons(dialog);
}

// Refuses what can be judged locally, then leaves the question to the server to a worker. The
// worker uses copies and the client and does not change the dialog's members; the function it
// posts does that. An empty name is not tested here, as the Add button is disabled while the box
// is empty.
void CatalogListDialog::startAdd(Dialog& dialog)
{
    std::wstring name = dialog.getText(nameId(), kMaxChars);
    if (kind_ == Kind::Reports) {
        if (name == L"/") {
            dialog.shell().messageBox(&dialog, L"Please enter valid report path", caption(),
                                      ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            return;
        }
        // Done before the comparison below, so that "/Shared Folders/Sales" is recognised as the
        // existing entry "/shared/sales".
        normalizeReportPath(name, record_.UID);
    }
    for (const CatalogListEntry& entry : entries_) {
        if (equalsNoCase(entry.name, name)) {
            if (kind_ == Kind::Reports)
                KSLOG(TL_INFO, L"addReportToCache - ReportPath found : [%ws]", name);
            else
                KSLOG(TL_INFO, L"addSubjectAreaToCache - Subject Area name is found : [%ws]", name);
            dialog.shell().messageBox(&dialog, partsOf(kind_).alreadyAdded, caption(),
                                      ksplatform::MB_OK | ksplatform::MB_ICONERROR);
            dialog.setFocus(nameId());
            return;
        }
    }
    setBusy(dialog, true, L"Checking " + name + L" with the BI server ... (Cancel stops waiting)");
    // Numbers the checks so that a late answer can be told from the current one. The first check
    // gets 1; Cancel raises the counter to 2, the answer still carrying 1 is dropped, and the next
    // check gets 3.
    const uint64_t number = ++checkNumber_;
    const Kind kind = kind_;
    const std::wstring server = record_.SERVER;
    CQuorvaneEx2* client = &client_;
    // The values are captured by copy because startAdd returns while the worker may still be
    // running; the client is reached through the copied pointer.
    checkWorker_ = dialog.startWorker([=](const ksplatform::WorkerContext& context) {
        int result = 0;
        std::wstring text;
        CatalogListEntry entry;
        entry.name = name;
        if (kind == Kind::Reports) {
            CQuorvaneEx2::ReportMap found;
            ErrorInfo error;
            result = client->getItemInfo(name, found, error);
            if (result != 0) {
                text = error.getErrorCode() == 5 ? unableToConnectText(error.message) : error.message;
                KSLOG(TL_ERROR, L"addReportToCache: [%ws]", text);
            } else if (found.empty()) {
                text = L"The Report path does not exist. \nPlease enter a valid Report or Folder path.";
                // The call itself succeeded with nothing found, so result is made nonzero here;
                // finishAdd takes nonzero as a refusal.
                result = -1;
            } else {
                // The first item found decides. A kind other than "Folder" is stored as a report.
                entry.info = found.begin()->second;
                entry.type = entry.info.item.kind == kFolderType ? kFolderType : kReportType;
                KSLOG(TL_INFO, L"addReportToCache - ReportPath : [%ws]  Type: [%ws]", name, entry.type);
            }
        } else {
            std::vector<std::wstring> names;
            if (const int r = client->getSubjectAreas(names); r != 0) {
                // No list is no proof the name is unknown.
                text = L"Unable to read the Subject Areas from the BI server. \nPlease try again later.";
                KSLOG(TL_ERROR, L"addSubjectAreaToCache: [%ws] (%d)", text, r);
                result = -1;
            } else if (std::find(names.begin(), names.end(), name) == names.end()) {
                // The name has to match the server's spelling exactly, case included, unlike in
                // the duplicate check above.
                text = L"The Subject Area does not exist. \nPlease enter a valid Subject Area / Verify the user has "
                       L"permission to access the Subject Area.";
                KSLOG(TL_ERROR, L"addSubjectAreaToCache: [%ws]", text);
                result = -1;
            } else {
                KSLOG(TL_INFO, L"addSubjectAreaToCache - Subject Area Name : [%ws]", name);
                // The type stays empty for a subject area. save uses info.name as the key, so it
                // has to be filled here.
                entry.info = SubjectAreaInfo(server);
                entry.info.name = name;
            }
        }
        context.post([this, number, name, result, text, entry](Dialog& d) {
            if (number != checkNumber_)
                return; // abandoned with Cancel
            // Clears the status line first. finishAdd may then write "Not added" into it, which
            // the other order would wipe out.
            setBusy(d, false, std::wstring());
            finishAdd(d, name, result, text, entry);
        });
    });
}

// On a refusal entries_ and changed_ stay as they were. On success the entry is appended, and
// changed_ makes Cancel and closing ask about saving.
void CatalogListDialog::finishAdd(Dialog& dialog, const std::wstring& name, int result, const std::wstring& message,
                                  const CatalogListEntry& entry)
{
    if (result != 0) {
        // The refused name stays in the add box, marked by the status line.
        dialog.setText(IDC_LIST_STATUS, L"Not added: " + name);
        dialog.shell().messageBox(&dialog, message, caption(), ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        dialog.setFocus(nameId());
        updateButtons(dialog);
        return;
    }
    entries_.push_back(entry);
    changed_ = true;
    // A row added while a search is active is shown all the same.
    showEntries(dialog, std::wstring());
    updateButtons(dialog);
}

void CatalogListDialog::removeSelected(Dialog& dialog)
{
    DialogControl* list = dialog.item(listId());
    std::vector<size_t> chosen;
    // The range test keeps a row whose data is not an index into entries_ from reaching the erase
    // below.
    if (list)
        for (const auto& row : list->items)
            if (row.selected && row.data >= 0 && static_cast<size_t>(row.data) < entries_.size())
                chosen.push_back(static_cast<size_t>(row.data));
    if (chosen.empty()) {
        dialog.shell().messageBox(&dialog, partsOf(kind_).notSelected, caption(),
                                  ksplatform::MB_OK | ksplatform::MB_ICONERROR);
        return;
    }
    // Sorting through reverse iterators gives descending order, and erasing from the back keeps
    // the smaller indices valid: with 1 and 3 chosen, entry 3 goes first and entry 1 has not
    // moved.
    std::sort(chosen.rbegin(), chosen.rend());
    for (size_t index : chosen)
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    changed_ = true;
    // Keeps the current search in force, unlike an add, and renews the row indices that erasing
    // has shifted.
    showEntries(dialog, dialog.getText(IDC_LIST_SEARCH, kMaxChars));
    updateButtons(dialog);
}

// For remove-all, Yes empties the list and the dialog stays open, while No changes nothing. For
// the other reasons, Yes saves and closes if the save worked, and No closes without saving.
void CatalogListDialog::confirm(Dialog& dialog, const std::wstring& text, int reason)
{
    const bool removeAll = reason == partsOf(kind_).removeAll;
    // Emptying the list is not undone by Cancel: Enter alone must not do it.
    const int answer = dialog.shell().messageBox(&dialog, text, caption(),
                                                 ksplatform::MB_YESNO | ksplatform::MB_ICONQUESTION |
                                                     (removeAll ? ksplatform::MB_DEFBUTTON2 : 0u));
    if (answer == ksplatform::IDYES) {
        if (removeAll) {
            // Empties the whole list, including entries that a search is hiding. The file keeps
            // its entries until a later save passes them on as removed.
            entries_.clear();
            dialog.clearItems(listId());
            changed_ = true;
            updateButtons(dialog);
            return;
        }
        if (!savedOrSaid(dialog))
            return;
        changed_ = false;
        dialog.end(0);
        return;
    }
    if (answer == ksplatform::IDNO && !removeAll)
        dialog.end(0);
}

void CatalogListDialog::onCommand(Dialog& dialog, int id, DialogNotify code)
{
    const KindParts& ids = partsOf(kind_);
    // The two text boxes are dealt with before the chain of buttons, and their notices other than
    // Changed end here without effect.
    if (id == ids.name) {
        if (code == DialogNotify::Changed)
            updateButtons(dialog);
        return;
    }
    if (id == IDC_LIST_SEARCH) {
        if (code == DialogNotify::Changed) {
            showEntries(dialog, dialog.getText(IDC_LIST_SEARCH, kMaxChars));
            updateButtons(dialog);
        }
        return;
    }
    if (id == ids.add) {
        if (!busy_)
            startAdd(dialog);
    } else if (id == ids.clearName) {
        dialog.setText(ids.name, std::wstring());
        updateButtons(dialog);
    } else if (id == ids.search) {
        showEntries(dialog, dialog.getText(IDC_LIST_SEARCH, kMaxChars));
    } else if (id == ids.clearSearch) {
        dialog.setText(IDC_LIST_SEARCH, std::wstring());
        showEntries(dialog, std::wstring());
        updateButtons(dialog);
    } else if (id == ids.remove) {
        removeSelected(dialog);
    } else if (id == ids.removeAll) {
        confirm(dialog, ids.removeAllQuestion, ids.removeAll);
    } else if (id == ids.save) {
        // Tested here as well as through the disabled button, since the check being waited for
        // could still add an entry.
        if (busy_)
            return;
        // The box belongs to record_ and not to the cached list; save does not deal with it, so it
        // is stored here.
        if (kind_ == Kind::Reports)
            record_.IncludeMyFolderReports = dialog.isChecked(IDC_REP_MY_FOLDERS) ? L"Yes" : L"No";
        if (!savedOrSaid(dialog))
            return;
        changed_ = false;
        dialog.end(0);
    } else if (id == IDC_LIST_CANCEL) {
        // While a check is waited for, Cancel gives up the wait and leaves the dialog open. The
        // worker's request is not stopped; raising the counter makes its answer drop when it
        // comes. The next Cancel closes the dialog, asking first if there are changes.
        if (busy_) {
            ++checkNumber_;
            setBusy(dialog, false, L"Stopped waiting for the BI server.");
            return;
        }
        if (changed_)
            confirm(dialog, kSaveQuestion, IDC_LIST_CANCEL);
        else
            dialog.end(0);
    }
}

// Raises the counter first, so that the answer of a check still running cannot add an entry while
// the question is on screen.
void CatalogListDialog::onClose(Dialog& dialog)
{
    ++checkNumber_;
    if (changed_)
        confirm(dialog, kSaveQuestion, kReasonClose);
    else
        dialog.end(0);
}

namespace
{
// procedure is declared before dialog and so is destroyed after it, which matters because the
// dialog holds on to it for its calls. The result does not tell whether anything was saved: a
// negative value becomes -1 and the rest 0.
int showList(Dialog* parent, CatalogListDialog::Kind kind, CQuorvaneEx2& client, DSNinfo& record)
{
    CatalogListDialog procedure(kind, client, record);
    Dialog dialog(CatalogListDialog::dialogTemplate(kind), procedure, parent);
    const int result = dialog.runModal();
    return result < 0 ? -1 : 0;
}
} // namespace

int showReportsDialog(Dialog* parent, CQuorvaneEx2& client, DSNinfo& record)
{
    return showList(parent, CatalogListDialog::Kind::Reports, client, record);
}

int showSubjectAreaDialog(Dialog* parent, CQuorvaneEx2& client, DSNinfo& record)
{
    return showList(parent, CatalogListDialog::Kind::SubjectAreas, client, record);
}

} // namespace configui
