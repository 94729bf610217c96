#include "statement/catalog/DsnCatalogStore.h"

#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"

#include <algorithm>
#include <tuple>

namespace
{

// "%" and the empty name ask for the list only.
bool namesOne(const std::wstring& name)
{
    return !name.empty() && name != L"%";
}

// The connection gets every entry of the store's catalog it lacks (what it
// has keeps the columns it loaded), and the store's folders when it holds
// fewer. Counting alone would miss a new entry once the store dropped one.
void topUp(ConnectionCatalog& connection, const CatalogMap& catalog, const FolderList* folders)
{
    if (connection.catalog.empty()) {
        connection.catalog = catalog;
    } else {
        for (const auto& entry : catalog)
            connection.catalog.insert(entry);
    }
    if (folders && connection.folders.size() < folders->size())
        connection.folders = *folders;
}

void logException(const char* operation, const std::exception& e)
{
    KSLOGBLOCKA(TL_ERROR, utf8ToWideLenient(operation) + L" : Exception :", std::string(e.what()));
}

} // namespace

// ---- The BI client as a subject-area source ----

std::wstring QuorvaneSubjectAreaSource::biServerName()
{
    return client_.getConnectionInfo().serverIdentity();
}

std::wstring QuorvaneSubjectAreaSource::catalogUser()
{
    return client_.getConnectionInfo().biUser;
}

Outcome QuorvaneSubjectAreaSource::getSubjectAreas(std::vector<std::wstring>& names)
{
    ErrorInfo why;
    if (client_.getSubjectAreas(names, &why) != 0)
        return Outcome::failure(why.message.empty() ? std::wstring(L"no answer") : why.message);
    return Outcome::success();
}

int QuorvaneSubjectAreaSource::preloadSubjectAreas(CatalogMap& catalog, bool showFolder, bool describeAll)
{
    ErrorInfo why;
    const int r = client_.preloadSubjectAreas(catalog, showFolder, describeAll, &why);
    preloadFailure_ = r != 0 ? why.message : std::wstring();
    return r;
}

Outcome QuorvaneSubjectAreaSource::describeSubjectAreaTables(SubjectAreaInfo& area, bool showFolder)
{
    ErrorInfo why;
    if (client_.describeSubjectAreaTables(area, showFolder, &why) != 0)
        return Outcome::failure(why.message);
    return Outcome::success();
}

// ---- The BI client as a report source ----

std::wstring QuorvaneReportSource::biServerName()
{
    return client_.getConnectionInfo().serverIdentity();
}

std::wstring QuorvaneReportSource::catalogUser()
{
    return client_.getConnectionInfo().biUser;
}

int QuorvaneReportSource::getReportsListInFolder(const FolderList& folders, CatalogMap& catalog)
{
    FolderList walked = folders;
    return client_.getReportsListInFolder(walked, catalog);
}

int QuorvaneReportSource::getReportsInPath(const std::wstring& path, CatalogMap& found, int& walked)
{
    return client_.getReportsInPath(path, found, &walked);
}

// ---- DsnCatalogStore ----

bool DsnCatalogStore::Key::operator<(const Key& other) const
{
    return std::tie(dsn, server, user, reports, myFolder) <
           std::tie(other.dsn, other.server, other.user, other.reports, other.myFolder);
}

DsnCatalogStore::Key DsnCatalogStore::reportsKey(const CacheDataSource& source, const std::wstring& server,
                                                 const std::wstring& user)
{
    return Key{source.DSN, server, user, true, source.includeMyFolderReportsOn()};
}

std::shared_ptr<DsnCatalogStore::Entry> DsnCatalogStore::entryFor(const Key& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::shared_ptr<Entry>& entry = entries_[key];
    if (!entry)
        entry = std::make_shared<Entry>();
    return entry;
}

size_t DsnCatalogStore::entryCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

Outcome DsnCatalogStore::GetSubjectArea(SubjectAreaSource& client, const CacheDataSource& source,
                                        ConnectionCatalog connection, const std::wstring& name,
                                        const CBIConfigData& settings)
{
    try {
        const std::wstring server = client.biServerName();
        const std::shared_ptr<Entry> entry = entryFor(Key{source.DSN, server, client.catalogUser(), false, false});
        std::lock_guard<std::mutex> guard(entry->mutex);
        const bool showFolder = settings.ShowFolderInTableName != 0;

        // A list the server did not give, with nothing known before, is a
        // failure: callers report it rather than an empty catalog.
        Outcome result = Outcome::success();
        if (entry->catalog.empty()) {
            BICache cache;
            // No file or no subject area in it for the user: the server is
            // asked for all of them. A file that cannot be read holds the
            // subject areas the data source is limited to, which nobody can
            // see: the call fails naming the file (never the server's whole
            // list in their place), nothing is kept and the next call reads
            // it again.
            const Result<CacheListFound> loaded = cache.loadSubjectAreaListFromCache(entry->catalog, source, server);
            if (!loaded) {
                entry->catalog.clear();
                return Outcome::failure(L"The subject-area list of the data source is not readable: " +
                                        loaded.reason() + L"; the next call reads it again");
            }
            if (loaded.value() != CacheListFound::listed &&
                client.preloadSubjectAreas(entry->catalog, showFolder, settings.LoadAllTableInfoAtLogon != 0) != 0 &&
                entry->catalog.empty()) {
                const std::wstring why = client.preloadFailure();
                result = Outcome::failure(L"The BI server did not give the list of subject areas" +
                                          (why.empty() ? std::wstring() : L" (" + why + L")") +
                                          L"; the next call asks again");
            }
        }

        if (namesOne(name) && entry->catalog.find(name) == entry->catalog.end()) {
            std::vector<std::wstring> names;
            if (const Outcome listedAreas = client.getSubjectAreas(names); !listedAreas) {
                // Not a subject area the server lacks: a list it did not give.
                KSLOG(TL_ERROR, L"GetSubjectArea: [%ws]. The BI server did not give the list of subject areas: %ws",
                      name, listedAreas.reason());
                result = Outcome::failure(L"The BI server did not give the list of subject areas (" +
                                          listedAreas.reason() + L"), so subject area [" + name +
                                          L"] could not be looked up; the next call asks again");
            } else if (std::find(names.begin(), names.end(), name) == names.end()) {
                KSLOG(TL_ERROR, L"GetSubjectArea: [%ws]. [%ws]", name,
                      L"The Subject Area does not exist. \\nPlease enter a valid Subject Area / verify the user has "
                      L"permission to access the Subject Area.");
            } else {
                SubjectAreaInfo area(server);
                area.name = name;
                // A subject area the server lists but does not describe is
                // no subject area without tables: the lookup fails with the
                // server's reason, nothing is kept, and the next lookup asks
                // again. One described without tables is not kept either.
                const Outcome described = client.describeSubjectAreaTables(area, showFolder);
                if (!described) {
                    KSLOG(TL_ERROR, L"GetSubjectArea: [%ws] not described: %ws", name, described.reason());
                    result = Outcome::failure(L"The BI server did not give the tables of subject area [" + name +
                                              L"]: " + described.reason() +
                                              L"; nothing of the answer is kept, and the next call asks again");
                } else if (!area.tables.empty()) {
                    storeSubjectAreaInfo(entry->catalog, area);
                }
            }
        }

        topUp(connection, entry->catalog, nullptr);
        return result;
    } catch (const std::exception& e) {
        logException("CKSQuorvane::GetSubjectArea", e);
        return Outcome::failure(L"The subject area lookup failed: " + utf8ToWideLenient(e.what()));
    }
}

int DsnCatalogStore::GetReportsList(ReportSource& client, const CacheDataSource& source, ConnectionCatalog connection,
                                    const std::wstring& name, bool refresh)
{
    KSFUNC(TL_FUNC2, "CKSQuorvane::GetReportsList");
    try {
        const std::wstring server = client.biServerName();
        const std::shared_ptr<Entry> entry = entryFor(reportsKey(source, server, client.catalogUser()));
        std::lock_guard<std::mutex> guard(entry->mutex);

        if (connection.failure)
            connection.failure->clear();
        if (refresh || entry->catalog.empty()) {
            BICache cache;
            // No file yet or an empty user section: the folders configured
            // are then none. A file that cannot be read or does not parse
            // holds the configured folders nobody can see: the list would
            // lack them, so the call fails with the path and reason (no empty
            // list), nothing is kept and the next call reads it again.
            const Result<CacheListFound> loaded =
                cache.LoadListFromCache(entry->catalog, entry->folders, source, server);
            if (!loaded) {
                entry->catalog.clear();
                entry->folders.clear();
                if (connection.failure)
                    *connection.failure = L"The report list of the data source is not readable: " + loaded.reason() +
                                          L"; the next call reads it again";
                return -1;
            }
            // One walk over the folders and the user's own folder, so a
            // folder both reach is read once. The user's folder is walked
            // whenever the data source says so, whatever the user's cached
            // section holds (the driver itself adds to it) and without a
            // data source name too.
            FolderList walk = entry->folders;
            const std::wstring owner = !source.UID.empty() ? source.UID : client.catalogUser();
            if (source.includeMyFolderReportsOn() && !owner.empty())
                walk.push_back(L"/users/" + owner);
            entry->truncated = false;
            if (!walk.empty()) {
                const int walked = client.getReportsListInFolder(walk, entry->catalog);
                if (walked < 0) {
                    // A walk that was stopped or lost a request found only
                    // part of the catalog: nothing of it is kept or given,
                    // and the next lookup loads and walks again.
                    entry->catalog.clear();
                    entry->folders.clear();
                    return -1;
                }
                entry->truncated = walked > 0;
            }
            noteGoneFolders(client, *entry);
        }

        const bool isFolder = std::find(entry->folders.begin(), entry->folders.end(), name) != entry->folders.end();
        if (namesOne(name) && !isFolder && entry->catalog.find(name) == entry->catalog.end()) {
            CatalogMap found;
            int walked = 0;
            const int kind = client.getReportsInPath(name, found, walked);
            // A named folder's walk follows the rules of the folders' walk:
            // stopped or short of a request, nothing of it is kept, given or
            // recorded; cut at its bounds, the catalog is incomplete.
            if (walked < 0)
                return -1;
            entry->truncated = entry->truncated || walked > 0;
            for (const auto& item : found)
                storeSubjectAreaInfo(entry->catalog, item.second);
            // The answer stands whether or not the cache file records it: a
            // failed write is logged with the file's path and reason by the
            // cache, and here for the item it missed.
            BICache cache;
            Outcome recorded = Outcome::success();
            if (kind == -2) {
                recorded = cache.UpdateReportListToCache(found, source);
            } else if (kind == 0) {
                entry->folders.push_back(name);
                recorded = cache.UpdateFolderListToCache(FolderList{name}, source);
            }
            if (!recorded && !source.DSN.empty())
                KSLOG(TL_WARN, L"GetReportsList: [%ws] is listed but not recorded: %ws", name, recorded.reason());
        }

        topUp(connection, entry->catalog, &entry->folders);
        if (connection.goneFolders)
            *connection.goneFolders = entry->goneFolders;
        return entry->truncated ? 1 : 0;
    } catch (const std::exception& e) {
        logException("CKSQuorvane::GetReportsList", e);
        return -1;
    }
}

void DsnCatalogStore::noteGoneFolders(ReportSource& client, Entry& entry)
{
    // A configured folder the walk found nothing below is asked about once
    // more: the server either lists it (empty) or says it is not in its
    // catalog (gone since it was configured). Asking needs no answer: a
    // refusal leaves the folder as it was.
    entry.goneFolders.clear();
    for (const std::wstring& folder : entry.folders) {
        const std::wstring below = folder + L"/";
        const bool holdsItems = std::any_of(entry.catalog.begin(), entry.catalog.end(), [&](const auto& item) {
            return item.first.compare(0, below.size(), below) == 0;
        });
        if (holdsItems)
            continue;
        CatalogMap found;
        int walked = 0;
        if (client.getReportsInPath(folder, found, walked) == -1 && walked == 0 && found.empty()) {
            KSLOG(TL_WARN, L"GetReportsList: the configured folder [%ws] is not in the BI server's catalog", folder);
            entry.goneFolders.push_back(folder);
        }
    }
}

bool isColumnNameMatch(const std::wstring& columnName, const wchar_t* filter, const CBIConfigData& settings)
{
    if (!filter)
        return false;
    if (settings.IgnoreCatalogName)
        return true;
    return columnName == filter;
}
