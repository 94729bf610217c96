// CQuorvaneCLI: the subject-area and report commands over the cache files.
#include "cfgtool/QuorvaneCLI.h"

#include "core/FileSystem.h"
#include "core/TextHelpers.h"
#include "core/kssync_shared_lock.h"

#include "core/TraceLog.h"
#include "odbc/DSNinfo.h"

#include <boost/algorithm/string/predicate.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace
{
const wchar_t* const kDriverName = L"Quorvane Driver";

bool iequals(const std::wstring& a, const std::wstring& b)
{
    return boost::algorithm::iequals(a, b);
}

// The record every list command works on: configure request, this driver, the
// trimmed data-source name and the user from "UserName".
void prepareRecord(DSNinfo& dsn, const CliArgs& args)
{
    dsn.setRequest(DSN_REQ_CONFIG);
    dsn.Driver = kDriverName;
    dsn.DSN = trimText(args.get(L"DataSourceName"));
    dsn.UID = args.get(L"UserName");
}

// A report entry of the lists: named by its path, of the data source's server.
SubjectAreaInfo reportEntry(const std::wstring& path, const std::wstring& server)
{
    SubjectAreaInfo entry(server);
    entry.name = path;
    entry.report = true;
    entry.item.kind = L"queryitem1";
    entry.item.path = path;
    return entry;
}

void appendItems(std::wstring& text, const std::vector<std::wstring>& items)
{
    for (const std::wstring& item : items)
        text += L"\n\t" + item;
}

// A command refused: `output` gets the failure text, the log says which command.
int refuse(std::wstring& output, const std::wstring& text, const char* command)
{
    output = std::wstring(kFailureHead) + text;
    KSLOG(TL_ERROR, L"%hs - [%ws]", command, output);
    return -1;
}

// The non-empty names of a list (the report paths with `byPath`).
std::set<std::wstring> namesOf(const CatalogMap& list, bool byPath)
{
    std::set<std::wstring> names;
    for (const auto& entry : list) {
        const std::wstring& name = byPath ? entry.second.item.path : entry.first;
        if (!name.empty())
            names.insert(name);
    }
    return names;
}

// Why the cache file cannot be written, as far as can be told; else empty.
std::wstring writeProblem(const std::wstring& path)
{
    namespace fs = std::filesystem;
    const fs::path file(nativePath(path));
    const fs::path folder = file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return utf8ToWideLenient(folder.string()) + L" is not a folder";
    for (const fs::path& target : {folder, file}) {
        if (target == file && !fs::exists(file, ec))
            break;
        if (::access(target.c_str(), W_OK) != 0)
            return utf8ToWideLenient(target.string()) + L" cannot be written by this user (uid " +
                   std::to_wstring(::geteuid()) + L"): " + utf8ToWideLenient(std::strerror(errno));
    }
    return std::wstring();
}

// The failure text of a list (`what`) that was not written or did not read
// back as saved: why the file cannot be written when that can be told (the
// folder, the user), else the writer's reason.
std::wstring notSavedText(const wchar_t* what, BICache& cache, const CacheDataSource& source, const Outcome& written)
{
    const std::wstring path = cache.getCacheFilePath(source);
    if (path.empty())
        return std::wstring(what) + L" could not be saved: the data source \"" + source.DSN +
               L"\" gives no cache file name.";
    const std::wstring reason = writeProblem(path);
    if (reason.empty() && !written)
        return std::wstring(what) + L" could not be saved: " + written.reason() + L".";
    return std::wstring(what) + L" could not be saved to " + path + (reason.empty() ? L"" : L": " + reason) + L".";
}

// What a command's edit of a list did, for the read-back that confirms it
// was saved: names (report paths) it stored and ones it took out, exactly as
// stored; folders likewise (a folder given to add is there when one of any
// letter case is). Entries that other programs changed meanwhile are theirs
// and are not checked.
struct ListEdit {
    std::set<std::wstring> present, absent, presentFolders, absentFolders;
};

bool hasAllAndNone(const std::set<std::wstring>& names, const ListEdit& edit)
{
    const auto in = [&](const std::wstring& name) { return names.count(name) != 0; };
    return std::all_of(edit.present.begin(), edit.present.end(), in) &&
           std::none_of(edit.absent.begin(), edit.absent.end(), in);
}

// Whether the user's subject-area list reads back with the edit.
bool areasSaved(BICache& cache, const CacheDataSource& source, const std::wstring& server, const ListEdit& edit)
{
    CatalogMap back;
    // No file or an empty user section: the edit is then not read back,
    // which is the answer; so is a file that cannot be read.
    return cache.loadSubjectAreaListFromCache(back, source, server).ok() && hasAllAndNone(namesOf(back, false), edit);
}

// Whether the report and folder lists read back with the edit.
bool reportsSaved(BICache& cache, const CacheDataSource& source, const std::wstring& server, const ListEdit& edit)
{
    CatalogMap back;
    FolderList backFolders;
    // No file or an empty user section: the edit is then not read back,
    // which is the answer; a file that cannot be read is not read back.
    if (!cache.LoadListFromCache(back, backFolders, source, server))
        return false;
    const auto listed = [&](const std::wstring& folder) {
        return std::any_of(backFolders.begin(), backFolders.end(),
                           [&](const std::wstring& stored) { return iequals(stored, folder); });
    };
    const auto listedExactly = [&](const std::wstring& folder) {
        return std::find(backFolders.begin(), backFolders.end(), folder) != backFolders.end();
    };
    return hasAllAndNone(namesOf(back, true), edit) &&
           std::all_of(edit.presentFolders.begin(), edit.presentFolders.end(), listed) &&
           std::none_of(edit.absentFolders.begin(), edit.absentFolders.end(), listedExactly);
}

// Adds to the answer of a delete command the items it removed (after
// `deletedHead`) and the `noun` items it did not find, with `hint`.
void describeRemoval(std::wstring& output, const wchar_t* deletedHead, const std::vector<std::wstring>& deleted,
                     const wchar_t* noun, const std::vector<std::wstring>& missing, const wchar_t* hint)
{
    if (!deleted.empty()) {
        output += deletedHead;
        appendItems(output, deleted);
    }
    if (!missing.empty()) {
        output += std::wstring(L"\n The following ") + noun + L" not in the list : ";
        appendItems(output, missing);
        output += hint;
    }
}

// Removes from a list each item named (case ignored, by the key `nameOf` gives
// of an entry), recording it as deleted or as not in the list, and the name
// of the entry taken out in `removed`.
template <typename NameOf>
void removeNamed(CatalogMap& list, const std::vector<std::wstring>& items, NameOf nameOf,
                 std::vector<std::wstring>& deleted, std::vector<std::wstring>& missing,
                 std::set<std::wstring>& removed)
{
    for (const std::wstring& item : items) {
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const CatalogMap::value_type& entry) { return iequals(nameOf(entry), item); });
        if (found != list.end()) {
            removed.insert(nameOf(*found));
            list.erase(found);
            deleted.push_back(item);
        } else {
            missing.push_back(item);
        }
    }
}
} // namespace

int CQuorvaneCLI::listRecord(CliArgs& args, std::wstring& output, DSNinfo& dsn, bool reports, bool userFirst,
                             const wchar_t* noUser, const char* command)
{
    prepareRecord(dsn, args);
    if (!listsLock_) {
        listsLock_ = std::make_unique<kssync_shared_lock>("quorvane_lists");
        if (!listsLock_->lock()) {
            listsLock_.reset();
            return refuse(output,
                          L"The subject-area and report lists are being changed by another process; nothing was "
                          L"changed. Please try again.",
                          command);
        }
    }
    if (noUser && userFirst && dsn.UID.empty())
        return refuse(output, noUser, command);
    // The lists are one data source's: "ALL" names one here too.
    if (findDSN(args, output, reports ? &dsn : nullptr) != 0)
        return -1;
    output.clear();
    if (reports) {
        dsn.UID = args.get(L"UserName");
        dsn.ShowReports = L"Yes";
    }
    if (noUser && !userFirst && dsn.UID.empty())
        return refuse(output, noUser, command);
    return 0;
}

int CQuorvaneCLI::addSubjectArea(CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::addSubjectArea");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, false, false, L"Please provide a valid user name", "addSubjectArea") != 0)
        return -1;
    const std::vector<std::wstring> items = splitListValue(args.get(L"SubjectAreas"));
    if (items.empty())
        return refuse(output, L"Please provide a valid Subject Area name", "addSubjectArea");
    // A name left out between two commas is a slip, not a subject area.
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].empty()) {
            const std::wstring text = L"Please provide a valid Subject Area name: item " + std::to_wstring(i + 1) +
                                      L" of SubjectAreas \"" + args.get(L"SubjectAreas") +
                                      L"\" is empty; nothing was added.";
            return refuse(output, text.c_str(), "addSubjectArea");
        }
    }
    // Read, changed and written under one hold of the cache lock: what
    // another program saves meanwhile stays.
    BICache& cache = newCache();
    const CacheDataSource source = cacheDataSourceOf(dsn);
    ListEdit edit;
    const Outcome written = cache.editSubjectAreaListInCache(
        [&](CatalogMap& areas) {
            for (const std::wstring& name : items) {
                SubjectAreaInfo area(dsn.SERVER);
                area.name = name;
                areas[name] = area;
                edit.present.insert(name);
            }
        },
        source);
    if (!written || !areasSaved(cache, source, dsn.SERVER, edit))
        return refuse(output, notSavedText(L"The Subject Area(s)", cache, source, written), "addSubjectArea");
    output = std::wstring(kSuccessHead) + L"SubjectArea(s) added successfully.";
    KSLOG(TL_INFO, L"addSubjectArea - [%ws] : ", output);
    return 0;
}

int CQuorvaneCLI::getSubjectAreaList(CliArgs& args, std::wstring& output, CatalogMap* list)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getSubjectAreaList");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, false, true, L"Please provide the valid user name", "getSubjectAreaList") != 0)
        return -1;
    CatalogMap areas;
    BICache& cache = newCache();
    const Result<CacheListFound> loaded = cache.loadSubjectAreaListFromCache(areas, cacheDataSourceOf(dsn), dsn.SERVER);
    if (!loaded) {
        // A list file that cannot be read is no empty list.
        output = std::wstring(kFailureHead) + L"Unable to get the Subject Area(s): " + loaded.reason();
        KSLOG(TL_ERROR, L"getSubjectAreaList - [%ws] : ", output);
        return -2;
    }
    if (list) {
        // No file, or none for the user: an empty list.
        *list = areas;
        return 0;
    }
    if (loaded.value() != CacheListFound::listed) {
        output = std::wstring(kFailureHead) + L"Unable to get the Subject Area(s).";
    } else {
        output = std::wstring(kSuccessListHead) + L"\n Subject Areas : \n";
        for (const auto& area : areas)
            output += L"\t" + area.first + L"\n";
    }
    KSLOG(TL_INFO, L"getSubjectAreaList - [%ws] : ", output);
    return loaded.value() == CacheListFound::listed ? 0 : -1;
}

int CQuorvaneCLI::deleteSubjectArea(CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::deleteSubjectArea");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, false, true, L"Please provide the valid user name", "deleteSubjectArea") != 0)
        return -1;
    const std::vector<std::wstring> items = splitListValue(args.get(L"SubjectAreas"));
    if (items.empty())
        return refuse(output, L"Subject Area list is empty. Please provide a valid Subject Area name.",
                      "deleteSubjectArea");
    const bool all = iequals(trimText(args.get(L"SubjectAreas")), L"ALL");
    // The names are looked up in the list as stored when the lock is held.
    BICache& cache = newCache();
    const CacheDataSource source = cacheDataSourceOf(dsn);
    ListEdit edit;
    std::vector<std::wstring> deleted, missing;
    const Outcome written = cache.editSubjectAreaListInCache(
        [&](CatalogMap& areas) {
            if (all) {
                edit.absent = namesOf(areas, false);
                areas.clear();
                return;
            }
            removeNamed(
                areas, items, [](const CatalogMap::value_type& area) { return area.first; }, deleted, missing,
                edit.absent);
        },
        source);
    if (all) {
        output = std::wstring(kSuccessHead) + L"All the configured Subject Area(s) deleted successfully.";
    } else if (deleted.empty() || !missing.empty()) {
        output = kFailureListHead;
        describeRemoval(output, L"\n The following Subject Area(s) successfully deleted : ", deleted,
                        L"Subject Area(s)", missing,
                        L"\n Please try /Get-SubjectArea to view the list of SubjectAreas added in the list.");
    } else {
        output = std::wstring(kSuccessHead) + L"Subject Area(s) deleted successfully.";
    }
    KSLOG(TL_INFO, L"deleteSubjectArea - [%ws] : ", output);
    if (!written || !areasSaved(cache, source, dsn.SERVER, edit))
        return refuse(output, notSavedText(L"The Subject Area list", cache, source, written), "deleteSubjectArea");
    return 0;
}

int CQuorvaneCLI::addReports(CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::addReports");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, true, false, L"Please provide a valid user name.", "addReports") != 0)
        return -1;
    const std::vector<std::wstring> reportItems = splitListValue(args.get(L"ReportList"));
    const std::vector<std::wstring> folderItems = splitListValue(args.get(L"ReportFolderList"));
    if (reportItems.empty() && folderItems.empty())
        return refuse(output, L"Report/Folder list is empty. Please provide a valid Report/Folder path.", "addReports");
    // Read, changed and written under one hold of the cache lock: what
    // another program saves meanwhile stays.
    BICache& cache = newCache();
    const CacheDataSource source = cacheDataSourceOf(dsn);
    ListEdit edit;
    const Outcome written = cache.editListInCache(
        [&](CatalogMap& reports, FolderList& folders) {
            for (const std::wstring& path : reportItems) {
                reports[path] = reportEntry(path, dsn.SERVER);
                edit.present.insert(path);
            }
            for (const std::wstring& folder : folderItems) {
                const bool known = std::any_of(folders.begin(), folders.end(),
                                               [&](const std::wstring& stored) { return iequals(stored, folder); });
                if (!known)
                    folders.push_back(folder);
                edit.presentFolders.insert(folder);
            }
        },
        source);
    if (!written || !reportsSaved(cache, source, dsn.SERVER, edit))
        return refuse(output, notSavedText(L"The Report(s)", cache, source, written), "addReports");
    output = std::wstring(kSuccessHead) + L"Report(s) added successfully.";
    return 0;
}

int CQuorvaneCLI::getReports(CliArgs& args, std::wstring& output, FolderList* folderList, CatalogMap* reportList)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::getReports");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, true, false, L"Please provide a valid user name.", "getReports") != 0)
        return -1;
    CatalogMap reports;
    FolderList folders;
    // No file or an empty user section is said below as an empty list; a
    // file that cannot be read fails with why.
    BICache& cache = newCache();
    if (const Result<CacheListFound> loaded =
            cache.LoadListFromCache(reports, folders, cacheDataSourceOf(dsn), dsn.SERVER);
        !loaded) {
        output = std::wstring(kFailureHead) + L"Unable to get the Report(s): " + loaded.reason();
        KSLOG(TL_ERROR, L"getReports - [%ws] : ", output);
        return -2;
    }
    if (folderList && reportList) {
        *folderList = folders;
        *reportList = reports;
        return 0;
    }
    if (reports.empty() && folders.empty()) {
        output = std::wstring(kFailureHead) + L"Report/Folder list is empty for the provided user.";
        return 0;
    }
    output = kSuccessListHead;
    if (reports.empty()) {
        output += L"\n Report list is empty";
    } else {
        output += L"\n Reports List : ";
        for (const auto& report : reports)
            output += L"\n\t" + report.second.item.path;
    }
    if (folders.empty()) {
        output += L"\n Report folder list is empty.";
    } else {
        output += L"\n Report Folder List : ";
        for (const std::wstring& folder : folders)
            output += L"\n\t" + folder;
    }
    KSLOG(TL_INFO, L"getReports - [%ws] :", output);
    return 0;
}

int CQuorvaneCLI::deleteReports(CliArgs& args, std::wstring& output)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::deleteReports");
    DSNinfo dsn;
    if (listRecord(args, output, dsn, true, false, L"Please provide the valid user name", "deleteReports") != 0)
        return -1;
    const std::vector<std::wstring> reportItems = splitListValue(args.get(L"ReportList"));
    const std::vector<std::wstring> folderItems = splitListValue(args.get(L"ReportFolderList"));
    if (reportItems.empty() && folderItems.empty())
        return refuse(output, L"Report/Folder list is empty. Please provide the valid Report/Folder path",
                      "deleteReports");
    const bool all =
        iequals(trimText(args.get(L"ReportList")), L"ALL") || iequals(trimText(args.get(L"ReportFolderList")), L"ALL");
    // The paths are looked up in the lists as stored when the lock is held.
    BICache& cache = newCache();
    const CacheDataSource source = cacheDataSourceOf(dsn);
    ListEdit edit;
    std::vector<std::wstring> reportsDeleted, reportsMissing, foldersDeleted, foldersMissing;
    const Outcome written = cache.editListInCache(
        [&](CatalogMap& reports, FolderList& folders) {
            if (all) {
                edit.absent = namesOf(reports, true);
                edit.absentFolders.insert(folders.begin(), folders.end());
                reports.clear();
                folders.clear();
                return;
            }
            removeNamed(
                reports, reportItems, [](const CatalogMap::value_type& report) { return report.second.item.path; },
                reportsDeleted, reportsMissing, edit.absent);
            for (const std::wstring& item : folderItems) {
                const size_t before = folders.size();
                folders.remove_if([&](const std::wstring& folder) {
                    const bool named = iequals(folder, item);
                    if (named)
                        edit.absentFolders.insert(folder);
                    return named;
                });
                (folders.size() != before ? foldersDeleted : foldersMissing).push_back(item);
            }
        },
        source);
    // A path that is not in the list is a failure, with what was deleted.
    const bool missing = !reportsMissing.empty() || !foldersMissing.empty();
    const wchar_t* const tryGetReport = L"\n Please try /Get-Report to view the list of Reports added in the list.";
    if (all) {
        output = std::wstring(kSuccessHead) + L"All the configured Report(s)/Folder(s) deleted successfully.";
    } else if (missing) {
        output = kFailureListHead;
        describeRemoval(output, L"\n The following Report(s) successfully deleted : \n", reportsDeleted, L"Report(s)",
                        reportsMissing, tryGetReport);
        describeRemoval(output, L"\n The following Report Folder(s) successfully deleted : \n", foldersDeleted,
                        L"Report Folder(s)", foldersMissing, tryGetReport);
    } else if (reportsDeleted.empty() || foldersDeleted.empty()) {
        output = kSuccessHead;
        describeRemoval(output, L"The following Report(s) successfully deleted : \n", reportsDeleted, L"Report(s)",
                        reportsMissing, tryGetReport);
        describeRemoval(output, L"\n The following Report Folder(s) successfully deleted : \n", foldersDeleted,
                        L"Report Folder(s)", foldersMissing, tryGetReport);
    } else {
        output = std::wstring(kSuccessHead) + L"Report(s)/Folder(s) deleted successfully.";
    }
    KSLOG(TL_INFO, L"deleteReports - [%ws] : ", output);
    if (!written || !reportsSaved(cache, source, dsn.SERVER, edit))
        return refuse(output, notSavedText(L"The Report/Folder list", cache, source, written), "deleteReports");
    return missing ? -1 : 0;
}

Outcome CQuorvaneCLI::keepReports(CliArgs& args, const CatalogMap& valid,
                                  const std::vector<std::wstring>& invalidReports,
                                  const std::vector<std::wstring>& invalidFolders)
{
    KSFUNC(TL_FUNC, "CQuorvaneCLI::keepReports");
    DSNinfo dsn;
    std::wstring output;
    if (listRecord(args, output, dsn, true, false, nullptr, "keepReports") != 0)
        return Outcome::failure(output);
    // Applied to the lists as stored when the lock is held: an entry added
    // since the lists were checked was not checked and stays.
    BICache& cache = newCache();
    const CacheDataSource source = cacheDataSourceOf(dsn);
    ListEdit edit;
    const auto among = [](const std::vector<std::wstring>& paths, const std::wstring& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    const Outcome written = cache.editListInCache(
        [&](CatalogMap& reports, FolderList& folders) {
            for (auto stored = reports.begin(); stored != reports.end();) {
                const std::wstring path = stored->second.item.path;
                if (among(invalidReports, path)) {
                    edit.absent.insert(path);
                    stored = reports.erase(stored);
                    continue;
                }
                const auto fresh = std::find_if(valid.begin(), valid.end(), [&](const CatalogMap::value_type& entry) {
                    return entry.second.item.path == path;
                });
                if (fresh != valid.end()) {
                    stored->second = fresh->second;
                    edit.present.insert(path);
                }
                ++stored;
            }
            folders.remove_if([&](const std::wstring& folder) {
                const bool gone = among(invalidFolders, folder);
                (gone ? edit.absentFolders : edit.presentFolders).insert(folder);
                return gone;
            });
        },
        source);
    if (!written || !reportsSaved(cache, source, dsn.SERVER, edit))
        return Outcome::failure(notSavedText(L"The Report/Folder list", cache, source, written));
    return Outcome::success();
}
