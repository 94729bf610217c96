#include "reports/ReportCatalog.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/WaitControl.h"
#include "platform/TaskPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

const wchar_t* const kGetItemInfoBody =
    L"<v6:getItemInfo> <v6:path>[path]</v6:path> <v6:resolveLinks>false</v6:resolveLinks> "
    L"<v6:sessionID>[sId]</v6:sessionID> </v6:getItemInfo>";
const wchar_t* const kGetSubItemsBody = L"<v6:getSubItems> <v6:path>[path]</v6:path> <v6:mask>*</v6:mask> "
                                        L"<v6:resolveLinks>false</v6:resolveLinks> <v6:sessionID>[sId]</v6:sessionID> "
                                        L"</v6:getSubItems>";

namespace
{

const wchar_t* const kCatalogService = L"SoapImpl=webCatalogService";

SoapBody catalogBody(const wchar_t* text, const std::wstring& path)
{
    return SoapBody{text, {{L"[path]", escapeXml(path)}}};
}

// The printed answer, written to the log as one text (session ids masked).
void logAnswer(const XmlDocument& document, const std::wstring& sessionId)
{
    std::string printed;
    try {
        printed = document.print();
    } catch (...) {
    }
    KSLOGBLOCKA(TL_ERROR, L"Answer :", maskSecretsForDump(printed, sessionId));
}

// "sawsoap:getSubItemsResult" inside the first child of the first element,
// the first two taken by position.
const XmlNode* subItemsResult(const XmlDocument& document)
{
    const XmlNode* top = document.first();
    while (top && top->type() != rapidxml::node_element)
        top = top->next_sibling();
    const XmlNode* body = top ? top->first_node() : nullptr;
    while (body && body->type() != rapidxml::node_element)
        body = body->next_sibling();
    return xmlChild(body, "sawsoap:getSubItemsResult");
}

// What one folder's answer holds: sub-folders and reports, in answer order.
struct FolderItems {
    std::vector<std::wstring> folders;
    std::vector<SubjectAreaInfo> reports;
};

// False, with why, when an item lacks its path or type: the listing is
// then no whole list of the folder (an item of it cannot be placed), never
// a shorter one.
bool collectItems(const XmlNode* result, const std::wstring& server, FolderItems& out, ErrorInfo& why)
{
    size_t index = 0;
    for (const XmlNode* info = xmlChild(result, "sawsoap:itemInfo"); info; info = xmlNext(info)) {
        ++index;
        const CatalogItemFields item = readCatalogItem(info);
        if (!item.hasPath || item.path.empty() || !item.hasType) {
            why = ErrorInfo();
            why.message = L"the BI server's list of the folder's items holds an item (number " +
                          std::to_wstring(index) + L") without its " + (item.hasType ? L"path" : L"type");
            return false;
        }
        if (item.isFolder())
            out.folders.push_back(item.path);
        else if (item.isReport())
            out.reports.push_back(makeReportEntry(item, server));
    }
    return true;
}

// The server's fault says the path names an item, not a folder. Its message
// may have been replaced by the error table's text for the fault's code, so
// the fault's details and printed answer are read as well.
bool folderExpected(const ErrorInfo& error)
{
    const wchar_t* const text = L"Folder expected";
    return error.message.find(text) != std::wstring::npos || error.detailMessages.find(text) != std::wstring::npos ||
           error.serverAnswer.find(text) != std::wstring::npos;
}

// The error row the transport gives the server's "Path not found" faults.
constexpr int kPathInvalid = 6;

// What the server made of a folder's "#getSubItems": its items; the fault
// saying the path names an item, not a folder; the fault saying the path is
// not in the catalog; or a refusal (an error page, any other fault, an
// answer without the result, a request that failed). Only the first is
// something to list; the second and third are answers about the path; a
// refusal leaves the folder unread.
enum class FolderAnswer { Listed, NotAFolder, NotFound, Refused };

FolderAnswer readFolderAnswer(int posted, const std::string& answer, XmlDocument& document, const ErrorInfo& error,
                              const XmlNode*& items)
{
    items = nullptr;
    if (posted != 0)
        return FolderAnswer::Refused;
    if (parseXML(document, answer, nullptr) == 0)
        items = subItemsResult(document);
    if (items)
        return FolderAnswer::Listed;
    if (folderExpected(error))
        return FolderAnswer::NotAFolder;
    if (!error.codeText.empty() && ErrorInfo(error).getErrorCode() == kPathInvalid)
        return FolderAnswer::NotFound;
    return FolderAnswer::Refused;
}

// A folder the walk could not read: the request is recorded for the caller
// (a request without an answer is recorded by the transport already), so the
// walk ends as one that lost a request and nothing of it is kept.
void noteUnreadFolder(const std::wstring& folder, const ErrorInfo& error)
{
    KSLOG(TL_ERROR, L"Report catalog walk : folder [%ws] could not be read: %ws", folder,
          error.message.empty() ? std::wstring(L"the answer holds no list of items") : error.message);
    ErrorInfo reason = error;
    if (reason.message.empty())
        reason.message = L"the BI server's answer holds no list of the folder's items";
    noteRequestRefusal(L"#getSubItems", folder, reason);
}

std::wstring serverOf(CQuorvaneEx2& client)
{
    return client.getConnectionInfo().serverIdentity();
}

std::wstring currentSessionId(CQuorvaneEx2& client)
{
    return client.sessionId;
}

// The calling thread's wait was stopped (SQLCancel, the time-out) or a request
// of the caller's answer got no answer: a walk asks for nothing more, and what
// it found is incomplete.
bool callerWaitEnded()
{
    WaitControl* control = currentWaitControl();
    return currentRequestFailure() != nullptr || (control && control->shouldStop());
}

} // namespace

// ---- Items and entries ----

bool CatalogItemFields::isReport() const
{
    return equalsIgnoringCase(type, L"Object") && hasSignature && equalsIgnoringCase(signature, L"queryitem1");
}

bool CatalogItemFields::isFolder() const
{
    return equalsIgnoringCase(type, L"Folder");
}

CatalogItemFields readCatalogItem(const XmlNode* item)
{
    CatalogItemFields f;
    auto take = [item](const char* name, std::wstring& target) {
        const XmlNode* n = xmlChild(item, name);
        if (n)
            assignFromUtf8(target, xmlText(n));
        return n != nullptr;
    };
    f.hasPath = take("sawsoap:path", f.path);
    take("sawsoap:caption", f.caption);
    take("sawsoap:created", f.created);
    take("sawsoap:accessed", f.accessed);
    take("sawsoap:lastModified", f.lastModified);
    f.hasType = take("sawsoap:type", f.type);
    f.hasSignature = take("sawsoap:signature", f.signature);
    return f;
}

void removeBackslashes(std::wstring& text)
{
    if (text.find(L'\\') != std::wstring::npos)
        text.erase(std::remove(text.begin(), text.end(), L'\\'), text.end());
}

std::wstring reportTableName(const std::wstring& caption, const std::wstring& path)
{
    if (!caption.empty())
        return caption;
    // The path's last part, its escapes undone: a slash after a backslash
    // belongs to the name.
    std::wstring last;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == L'\\' && i + 1 < path.size())
            last += path[++i];
        else if (path[i] == L'/')
            last.clear();
        else
            last += path[i];
    }
    return last.empty() ? path : last;
}

SubjectAreaInfo makeReportEntry(const CatalogItemFields& item, const std::wstring& server)
{
    SubjectAreaInfo entry(server);
    entry.name = item.path;
    entry.caption = item.path;
    entry.report = true;
    entry.item.path = item.path;
    entry.item.rawPath = item.path;
    entry.item.caption = item.caption;
    entry.item.created = item.created;
    entry.item.accessed = item.accessed;
    entry.item.lastModified = item.lastModified;
    entry.item.dateFromServer = true;
    TableInfo table(server);
    table.name = reportTableName(item.caption, item.path);
    table.catalogPath = item.path;
    entry.tables.push_back(std::move(table));
    return entry;
}

SubjectAreaInfo makeFolderEntry(const CatalogItemFields& item, const std::wstring& server)
{
    SubjectAreaInfo entry(server);
    entry.name = item.path;
    entry.caption = item.path;
    entry.item.path = item.path;
    entry.item.rawPath = item.path;
    entry.item.kind = L"Folder";
    return entry;
}

namespace
{

std::wstring withoutBackslashes(std::wstring text)
{
    removeBackslashes(text);
    return text;
}

const std::wstring* tableNameOf(const SubjectAreaInfo& entry)
{
    return entry.tables.empty() ? nullptr : &entry.tables.front().name;
}

// The one report for which fits() holds; null when none or several do.
template <class Fits> SubjectAreaInfo* onlyReport(ReportMap& reports, Fits fits)
{
    SubjectAreaInfo* found = nullptr;
    for (auto& entry : reports) {
        if (!entry.second.report || !fits(entry.second))
            continue;
        if (found)
            return nullptr;
        found = &entry.second;
    }
    return found;
}

} // namespace

SubjectAreaInfo* findReportByPath(ReportMap& reports, const std::wstring& path)
{
    auto it = reports.find(path);
    if (it != reports.end() && it->second.report)
        return &it->second;
    const std::wstring plain = withoutBackslashes(path);
    return onlyReport(reports, [&plain](const SubjectAreaInfo& e) { return withoutBackslashes(e.name) == plain; });
}

const SubjectAreaInfo* findReportByPath(const ReportMap& reports, const std::wstring& path)
{
    return findReportByPath(const_cast<ReportMap&>(reports), path);
}

SubjectAreaInfo* findReportForTable(ReportMap& reports, const std::wstring& path, const std::wstring& table)
{
    auto exact = [&reports](const std::wstring& key) -> SubjectAreaInfo* {
        auto it = reports.find(key);
        return it != reports.end() && it->second.report ? &it->second : nullptr;
    };
    SubjectAreaInfo* byPath = exact(path);
    if (byPath && (table.empty() || (tableNameOf(*byPath) && *tableNameOf(*byPath) == table)))
        return byPath;
    // The table name's slashes escaped in the path's last part.
    if (table.find(L'/') != std::wstring::npos && path.size() >= table.size() &&
        path.compare(path.size() - table.size(), table.size(), table) == 0) {
        std::wstring escaped = table;
        replaceAll(escaped, L"/", L"\\/");
        if (SubjectAreaInfo* e = exact(path.substr(0, path.size() - table.size()) + escaped))
            return e;
    }
    const std::wstring plainPath = withoutBackslashes(path);
    const std::wstring plainTable = withoutBackslashes(table);
    if (SubjectAreaInfo* e = onlyReport(reports, [&](const SubjectAreaInfo& r) {
            const std::wstring* name = tableNameOf(r);
            return withoutBackslashes(r.name) == plainPath &&
                   (table.empty() || (name && withoutBackslashes(*name) == plainTable));
        }))
        return e;
    return byPath;
}

// ---- The folders of a walk ----

bool FolderWalk::add(const std::wstring& path, unsigned depth)
{
    if (seen_.count(path))
        return false;
    if (depth > kMaxDepth || paths_.size() >= kMaxFolders) {
        if (!warned_) {
            warned_ = true;
            KSLOG(TL_WARN,
                  L"Report catalog walk : folder [%ws] not read: the walk stops at %d folders and %d levels below "
                  L"its start",
                  path, static_cast<int>(kMaxFolders), static_cast<int>(kMaxDepth));
        }
        return false;
    }
    seen_.insert(path);
    paths_.push_back(path);
    depths_.push_back(depth);
    return true;
}

// ---- One item ----

int CQuorvaneEx2::getItemInfo(const std::wstring& path, ReportMap& reports, ErrorInfo& error)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getItemInfo");
    std::string answer;
    XmlDocument document;
    const int r = transport->PostRequest(kCatalogService, L"#getItemInfo", catalogBody(kGetItemInfoBody, path), answer,
                                         &error, document);
    if (r != 0)
        return r;
    // An answer that is not XML (an error page) says nothing of the item: a
    // failure with what came, never an item that is not there.
    if (parseXML(document, answer, &error) != 0) {
        if (error.message.empty())
            error.message = error.httpStatus != 0
                                ? L"the BI server answered with HTTP status " + std::to_wstring(error.httpStatus)
                                : L"the BI server's answer is not XML";
        KSLOG(TL_ERROR, L"getItemInfo: no answer about [%ws]: %ws", path, error.message);
        return -1;
    }
    const XmlNode* ret =
        xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:getItemInfoResult", "sawsoap:return"});
    if (!ret) {
        KSLOG(TL_ERROR, L"Unable to get information for Item info[%ws]", path);
        logAnswer(document, currentSessionId(*this));
        return -1;
    }
    const CatalogItemFields item = readCatalogItem(ret);
    if (!item.hasType || !item.hasPath || item.path.empty()) {
        // An item without its path or type names nothing: no answer about
        // the path, never an item that is not there.
        error.message = L"the BI server's answer to #getItemInfo about [" + path + L"] describes an item without its " +
                        (item.hasType ? L"path" : L"type");
        KSLOG(TL_ERROR, L"getItemInfo: %ws", error.message);
        return -1;
    }
    if (item.type == L"Folder") {
        storeSubjectAreaInfo(reports, makeFolderEntry(item, serverOf(*this)));
    } else if (item.type == L"Object") {
        if (item.hasSignature && equalsIgnoringCase(item.signature, L"queryitem1")) {
            SubjectAreaInfo entry = makeReportEntry(item, serverOf(*this));
            entry.item.kind = item.signature;
            storeSubjectAreaInfo(reports, entry);
        }
    } else {
        KSLOG(TL_ERROR, L"Added Path : [%ws] Type: [%ws]", path, item.type);
    }
    return 0;
}

// ---- Sequential walk ----

int CQuorvaneEx2::getSubItems(const std::wstring& path, ReportMap& reports, int* walked)
{
    KSLOG(TL_INFO, L"Getting reports from %ws", path);
    const std::wstring server = serverOf(*this);
    FolderWalk walk(std::vector<std::wstring>{path});
    // What the walk finds is held apart until it has ended well: a walk that
    // was stopped or lost a request hands back nothing.
    ReportMap found;
    int result = 0;
    bool ended = false;
    for (size_t i = 0; i < walk.size(); ++i) {
        if (callerWaitEnded()) {
            ended = true;
            break;
        }
        const std::wstring folder = walk.path(i);
        ErrorInfo error;
        std::string answer;
        XmlDocument document;
        const int posted = transport->PostRequest(kCatalogService, L"#getSubItems",
                                                  catalogBody(kGetSubItemsBody, folder), answer, &error, document);
        const XmlNode* items = nullptr;
        const FolderAnswer kind = readFolderAnswer(posted, answer, document, error, items);
        FolderItems listed;
        if (kind == FolderAnswer::Listed && !collectItems(items, server, listed, error)) {
            if (!currentRequestFailure())
                noteUnreadFolder(folder, error);
            ended = true;
            break;
        }
        if (kind == FolderAnswer::Listed) {
            result = 0;
            for (const std::wstring& sub : listed.folders)
                walk.add(sub, walk.depth(i) + 1);
            for (const SubjectAreaInfo& entry : listed.reports)
                storeSubjectAreaInfo(found, entry);
            continue;
        }
        if (i == 0 && kind != FolderAnswer::Refused) {
            // The path the caller named is an item (-2) or not in the
            // catalog (-1): answers about the path, not failures.
            result = kind == FolderAnswer::NotAFolder ? -2 : -1;
            if (kind == FolderAnswer::NotFound) {
                KSLOG(TL_ERROR, L"Unable to get information for Item info[%ws]", folder);
                logAnswer(document, currentSessionId(*this));
            }
            continue;
        }
        // A folder of the walk the server did not list (a sub-folder that
        // is gone, refused or answered with an error page): the walk is
        // incomplete and ends here.
        if (!currentRequestFailure())
            noteUnreadFolder(folder, error);
        ended = true;
        break;
    }
    if (ended || callerWaitEnded()) {
        KSLOG(TL_ERROR, L"getSubItems : the walk from [%ws] was stopped or lost a request; its reports are not kept",
              path);
        if (walked)
            *walked = -1;
        return -1;
    }
    for (const auto& entry : found)
        storeSubjectAreaInfo(reports, entry.second);
    if (walked)
        *walked = walk.truncated() ? 1 : 0;
    return result;
}

// ---- One path ----

int CQuorvaneEx2::getReportsInPath(const std::wstring& path, ReportMap& reports, int* walked)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsInPath");
    int ownWalked = 0;
    int* const state = walked ? walked : &ownWalked;
    const int r = getSubItems(path, reports, state);
    if (r != -2 || *state < 0)
        return r;
    ErrorInfo error;
    const int item = getItemInfo(path, reports, error);
    if (item == 0)
        return -2;
    // The server says the path names an item but would not describe it: no
    // answer about the path, so the lookup fails with the server's reason
    // (never a report that is not there) and the next one asks again.
    if (error.message.empty())
        error.message = L"the BI server's answer to #getItemInfo about [" + path + L"] holds no item";
    KSLOG(TL_ERROR, L"getReportsInPath : item [%ws] not described: %ws", path, error.message);
    if (!currentRequestFailure())
        noteRequestRefusal(L"#getItemInfo", path, error);
    *state = -1;
    return -1;
}

// ---- Parallel walk ----

namespace
{

// Holds the named lock "KS_VECTOR_MUTEX" and the in-process mutex together.
// The in-process mutex alone already guards this process's list and map; the
// named lock keeps the walks of other processes apart as well. The named lock
// is waited for in short slices, so that the calling thread's wait control
// (SQLCancel, the statement's time-out) ends the wait: the lock is then not
// held (stopped()) and the work is not done. When the named lock cannot be
// had within its own wait, the work goes on under the in-process mutex (never
// unguarded) and the time-out is logged.
class WalkLock
{
  public:
    explicit WalkLock(CQuorvaneEx2& client) : named_(client.vectorMutex())
    {
        using namespace std::chrono;
        constexpr milliseconds kSlice(100);
        const steady_clock::time_point until = steady_clock::now() + KSSharedMutex2::waitTimeout();
        WaitControl* control = currentWaitControl();
        for (;;) {
            if (control && control->shouldStop()) {
                stopped_ = true;
                return;
            }
            const milliseconds left = duration_cast<milliseconds>(until - steady_clock::now());
            if (left <= milliseconds(0))
                break;
            if (named_.lockWithin(std::min(left, kSlice))) {
                held_ = true;
                break;
            }
        }
        if (!held_)
            KSLOG(TL_WARN, L"getReportsListInFolder : KS_VECTOR_MUTEX not obtained, continuing under the process lock");
        guard_ = std::unique_lock<std::mutex>(client.reportListMutex());
    }
    ~WalkLock()
    {
        if (guard_.owns_lock())
            guard_.unlock();
        if (held_ && !named_.unlock())
            KSLOG(TL_WARN, L"getReportsListInFolder : KS_VECTOR_MUTEX was not released by its holder");
    }
    WalkLock(const WalkLock&) = delete;
    WalkLock& operator=(const WalkLock&) = delete;

    // The caller's wait was stopped before the lock was had: nothing is held.
    bool stopped() const { return stopped_; }

  private:
    KSSharedMutex2& named_;
    std::unique_lock<std::mutex> guard_;
    bool held_ = false;
    bool stopped_ = false;
};

} // namespace

int getSubItemsForWalk(CQuorvaneEx2& client, size_t index, FolderWalk& walk, ReportMap& reports)
{
    std::wstring folder;
    unsigned depth = 0;
    {
        // Adds may move the list's storage: the path is copied under the lock.
        WalkLock lock(client);
        if (lock.stopped() || index >= walk.size())
            return -1;
        folder = walk.path(index);
        depth = walk.depth(index);
    }
    ErrorInfo error;
    std::string answer;
    XmlDocument document;
    const int r = client.api().PostRequest(kCatalogService, L"#getSubItems", catalogBody(kGetSubItemsBody, folder),
                                           answer, &error, document);
    const XmlNode* items = nullptr;
    const FolderAnswer kind = readFolderAnswer(r, answer, document, error, items);
    if (kind == FolderAnswer::NotAFolder || (kind == FolderAnswer::NotFound && depth == 0)) {
        // A start folder that names a report, or that the catalog does not
        // hold (gone since it was configured): an answer about the path,
        // and nothing to list below it.
        if (kind == FolderAnswer::NotFound)
            KSLOG(TL_WARN, L"Report catalog walk : the configured folder [%ws] is not in the catalog: %ws", folder,
                  error.message);
        return -1;
    }
    if (kind != FolderAnswer::Listed) {
        if (r < 0) {
            KSLOG(TL_ERROR, L"Unable to get information for Item info[%ws]", folder);
            logAnswer(XmlDocument(), std::wstring());
        }
        if (!currentRequestFailure())
            noteUnreadFolder(folder, error);
        return -1;
    }
    FolderItems found;
    if (!collectItems(items, serverOf(client), found, error)) {
        if (!currentRequestFailure())
            noteUnreadFolder(folder, error);
        return -1;
    }
    if (found.folders.empty() && found.reports.empty())
        return 0;
    WalkLock lock(client);
    // Stopped while it waited for the lock: the folder's items are not added,
    // and the walk ends as stopped (the worker's wait control says so).
    if (lock.stopped())
        return -1;
    // A folder met before (a cycle, a folder of two parents) is not read again.
    for (const std::wstring& sub : found.folders)
        walk.add(sub, depth + 1);
    for (const SubjectAreaInfo& entry : found.reports)
        storeSubjectAreaInfo(reports, entry);
    return 0;
}

namespace
{

// What the workers of one level of the walk share: the first failure, and
// whether the caller's wait was stopped. Once either is set, folders not yet
// asked for are not asked for.
struct WalkOutcome {
    std::mutex mutex;
    std::atomic<bool> ended{false};
    bool cancelled = false;
    bool timedOut = false;
    bool failed = false;
    RequestFailure failure;
};

// One folder on a worker thread under copies of the caller's wait control and
// a failure note of its own, whose outcome goes to the shared record.
void walkOneFolder(CQuorvaneEx2& client, size_t index, FolderWalk& walk, ReportMap& reports, const WaitControl* caller,
                   WalkOutcome& outcome)
{
    if (outcome.ended.load())
        return;
    WaitControl own;
    if (caller) {
        own.cancel = caller->cancel;
        own.deadline = caller->deadline;
        own.limit = caller->limit;
    }
    ScopedRequestFailureNote note;
    {
        std::unique_ptr<ScopedWaitControl> scope;
        if (caller)
            scope = std::make_unique<ScopedWaitControl>(own);
        // A folder that could not be read is in the note (below); -1 without
        // a note is a start path that names a report or is not in the
        // catalog, which lists nothing and is no failure of the walk.
        if (!own.shouldStop() && getSubItemsForWalk(client, index, walk, reports) < 0 && !note.failure())
            KSLOG(TL_INFO2, L"getReportsListInFolder : nothing listed below folder %d", static_cast<int>(index));
    }
    const RequestFailure* lost = note.failure();
    if (!own.stopped() && !lost)
        return;
    std::lock_guard<std::mutex> guard(outcome.mutex);
    outcome.ended = true;
    outcome.cancelled = outcome.cancelled || own.cancelled;
    outcome.timedOut = outcome.timedOut || own.timedOut;
    if (lost && !outcome.failed) {
        outcome.failed = true;
        outcome.failure = *lost;
    }
}

} // namespace

int CQuorvaneEx2::getReportsListInFolder(std::list<std::wstring>& folderList, ReportMap& reports)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::getReportsListInFolder");
    // Note_wait_control, Note_request_failure: the caller's control and note
    // are per thread; the workers get copies and their outcome is handed back.
    WaitControl* caller = currentWaitControl();
    if (callerWaitEnded()) {
        KSLOG(TL_INFO, L"getReportsListInFolder : not walked, the call was stopped or a request got no answer before");
        return -1;
    }
    // The walk works on its own indexed list; the folders found are appended
    // to the caller's list when it ends.
    FolderWalk walk(folderList);
    const size_t given = walk.size();
    size_t done = 0;
    WalkOutcome outcome;
    for (;;) {
        size_t count;
        {
            WalkLock lock(*this);
            if (lock.stopped()) {
                // The caller's control holds why.
                outcome.ended = true;
                break;
            }
            count = walk.size();
        }
        if (done >= count)
            break;
        try {
            platform::parallelFor(done, count,
                                  [&](size_t i) { walkOneFolder(*this, i, walk, reports, caller, outcome); });
        } catch (const std::exception& e) {
            // Some folders of the level may not have been read: the walk is
            // incomplete.
            KSLOG(TL_ERROR, L"getReportsListInFolder : Exception : [%hs]", e.what());
            std::lock_guard<std::mutex> guard(outcome.mutex);
            if (!outcome.failed) {
                outcome.failed = true;
                outcome.failure.operation = L"getSubItems";
                outcome.failure.refused = true;
                outcome.failure.error.message = L"the catalog walk failed: " + utf8ToWideLenient(e.what());
            }
            outcome.ended = true;
        }
        done = count;
        if (outcome.ended.load())
            break;
    }
    if (outcome.ended.load()) {
        if (caller) {
            caller->cancelled = caller->cancelled || outcome.cancelled;
            caller->timedOut = caller->timedOut || outcome.timedOut;
        }
        if (outcome.failed)
            noteRequestFailure(outcome.failure);
        KSLOG(TL_ERROR, L"getReportsListInFolder : the walk was %ws; its reports are not kept",
              !outcome.failed           ? L"stopped"
              : outcome.failure.refused ? L"ended by a folder that could not be read"
                                        : L"ended by a request without an answer");
        return -1;
    }
    folderList.insert(folderList.end(), walk.paths().begin() + static_cast<std::ptrdiff_t>(given), walk.paths().end());
    return walk.truncated() ? 1 : 0;
}
