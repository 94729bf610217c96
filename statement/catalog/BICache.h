// The per-data-source metadata cache: lists of subject areas, or of catalog
// reports and report folders, kept as JSON in <data>/cache so that a
// connection fills its catalog without asking the BI server, and so that the
// configuration dialogs and program can edit the lists the driver then uses.
//
// File: <data>/cache/<base>.SubjectArea.List or <base>.Reports.List, one JSON
// object whose members are sections: one per user (named by the data source's
// UID) and "shared". Every process of the machine shares the files under the
// named lock "KS_CACHE_MUTEX".
//
// Note on writes: an update holds the lock from its read to its write and
// replaces the file by renaming a finished temporary file over it, so two
// processes updating one file lose no entries and a reader never sees half a
// file. When the lock is not obtained nothing is written. A symbolic link (or
// anything else that is not a regular file) in the file's place, or a file
// that cannot be read, is neither read nor replaced. A load of a file that
// cannot be read, does not parse or whose lists are of another JSON type
// fails with the path and the reason, apart from a missing file (nothing
// configured); so does an update (the file left as it is): the file is the
// only record of the folders configured in it, and a rebuilt file would lose
// them while a later load took it for whole. An empty file is written afresh.
// An item of another JSON type inside a list is logged and left out. Every
// writer answers whether it wrote: a failed write (no lock, the folder not
// writable, a full disk, a failed rename) fails with the file's path and the
// reason and leaves the old file whole, never a half-written one.
#pragma once
#include "core/Outcome.h"
#include "ksobiee/obidefs.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <rapidjson/fwd.h>

class KSSharedMutex2;

// What a load that succeeded found. The lists it filled are whole in each
// case; a file that is there but cannot be read, does not parse or holds
// lists of another JSON type is no answer but the load's failure (the lists
// left empty), which the caller reports or answers by asking the server, and
// never takes for an empty list.
enum class CacheListFound {
    listed,         // the user's section lists something
    nothingForUser, // the file is there; the user's section lists nothing
    missing,        // no file: nothing is configured yet
};

using CatalogMap = std::map<std::wstring, SubjectAreaInfo>;
using FolderList = std::list<std::wstring>;

// The settings of a data source that the cache and the catalog lookups read
// (the fields of the data-source record of the same names).
struct CacheDataSource {
    std::wstring DSN;
    std::wstring UID;
    std::wstring ShowReports;
    std::wstring IncludeMyFolderReports;

    // ShowReports is "Yes", case ignored.
    bool showReportsOn() const;
    // IncludeMyFolderReports is "Yes", case ignored.
    bool includeMyFolderReportsOn() const;
};

// What an editor of a list added and removed since it loaded the list, keyed
// as the list loads (a report or subject area by its name, a folder by its
// path). A merge applies only this to the list as stored at that moment.
struct CatalogListChange {
    CatalogMap added;
    std::set<std::wstring> removed;
    FolderList addedFolders;
    std::set<std::wstring> removedFolders;
};

// The cache fields of any data-source record with these members
// (DSNConnectionInfo, DSNinfo, DsnCatalogInfo).
template <class Record> CacheDataSource cacheDataSourceOf(const Record& record)
{
    return CacheDataSource{record.DSN, record.UID, record.ShowReports, record.IncludeMyFolderReports};
}

// Base of a data source's cache file names: the name's ASCII letters and
// digits in lower case, "-" and the first 8 hexadecimal digits of the MD5
// digest of the name in lower case (ASCII), so that names differing only in
// other characters ("a.b", "ab") never share a file, and spellings that
// unixODBC takes for one data source ("Sales", "sales") always do. Empty for an empty name or when no digest is
// available. The driver and the configuration program both name files through this.
std::wstring cacheFileBaseName(const std::wstring& dsn);

class BICache
{
  public:
    BICache();
    ~BICache();
    BICache(const BICache&) = delete;
    BICache& operator=(const BICache&) = delete;

    // <data>/cache/<base>.<Reports|SubjectArea>.List; creates the cache folder.
    // Empty when the DSN is empty.
    std::wstring getCacheFilePath(const CacheDataSource& source);

    // Removes the data source's list files (reports and subject areas, every
    // user's and the shared section), as its data source is deleted: a new
    // data source of the name starts without them. Fails naming a file that stays.
    Outcome removeListFiles(const std::wstring& dsn);

    // Reports and folders of the user's section, then of "shared" (a shared
    // report replaces the user's of the same name). With nothingForUser the
    // shared section is loaded all the same. Fails, both lists empty, when
    // the file cannot be read, does not parse or holds lists of another JSON
    // type (the reason names the file). An empty DSN (no file name): missing,
    // the lists left as they were.
    Result<CacheListFound> LoadListFromCache(CatalogMap& catalog, FolderList& folders, const CacheDataSource& source,
                                             const std::wstring& biServer);
    // Replaces the report and folder lists of the user's and the shared section.
    // Fails (logged; the reason names the file and what went wrong; the file
    // stays as it was) when nothing was written. The writers below answer alike.
    Outcome SaveListToCache(const CatalogMap& reports, const FolderList& folders, const CacheDataSource& source);
    // Adds folders not yet listed ("/shared/..." to "shared", "/users/<x>/..."
    // to the user's section; other paths are not stored, nor are users items
    // of a user named "shared", whose section would be the shared one).
    Outcome UpdateFolderListToCache(const FolderList& folders, const CacheDataSource& source);
    // Applies the change to the report and folder lists as they are in the
    // file, read and written under one hold of the lock, so that what another
    // process saved since the editor loaded the lists stays. Lists are read as
    // LoadListFromCache reads them and written as SaveListToCache writes them.
    // Fails as editListInCache.
    Outcome mergeListIntoCache(const CatalogListChange& change, const CacheDataSource& source);
    // The general form of mergeListIntoCache: edit gets the report and folder
    // lists as stored at that moment and changes them in place; what it
    // leaves is written, all under one hold of the lock. Fails when nothing
    // was written (no cache file name, no lock, a file that cannot be read or
    // replaced), in which case edit may not have run.
    Outcome editListInCache(const std::function<void(CatalogMap&, FolderList&)>& edit, const CacheDataSource& source);
    // As UpdateFolderListToCache for report items.
    Outcome UpdateReportListToCache(const CatalogMap& reports, const CacheDataSource& source);
    // Takes the report of that exact path out of the user's section. The
    // shared section, which lists what the data source is set up with for
    // every user, is left as it is, also for a user named "shared" (nothing
    // is removed then, a success).
    Outcome RemoveReportFromCache(const std::wstring& path, const CacheDataSource& source);
    // The user's subject areas; fails as LoadListFromCache. An empty DSN (no
    // file name): missing.
    Result<CacheListFound> loadSubjectAreaListFromCache(CatalogMap& catalog, const CacheDataSource& source,
                                                        const std::wstring& biServer);
    // Replaces the user's subject-area list by the map's keys.
    Outcome saveSubjectAreaListToCache(const CatalogMap& areas, const CacheDataSource& source);
    // As mergeListIntoCache for the user's subject areas (the folder parts of
    // the change are not used).
    Outcome mergeSubjectAreaListIntoCache(const CatalogListChange& change, const CacheDataSource& source);
    // As editListInCache for the user's subject areas (keyed by name).
    Outcome editSubjectAreaListInCache(const std::function<void(CatalogMap&)>& edit, const CacheDataSource& source);

    // For tests: runs once, in the calling thread, just before the next update
    // of any cache file of this process takes the lock; an empty function
    // clears it.
    static void runBeforeNextUpdate(std::function<void()> hook);

    // Readers of the last document read, by section name.
    void GetReportsList(const std::wstring& section, CatalogMap& catalog, const std::wstring& biServer);
    void GetFolderList(const std::wstring& section, FolderList& folders);
    void GetSubjectAreaList(const std::wstring& section, CatalogMap& catalog, const std::wstring& biServer);

  private:
    // Lock, read, unlock: found (listed) or missing; fails (logged) naming
    // the file and why it cannot be read. The read goes ahead when the lock
    // times out (files are only ever replaced whole, so an unlocked read is
    // still sound).
    Result<CacheListFound> lockedRead(const std::wstring& path);
    // An update of the source's file: modify() changes the document read from
    // the file (an empty object when there is none) and the result is written,
    // all under one hold; fails when nothing was written. Nothing is written
    // without the lock. No exception leaves it (logged under the operation's
    // name, as is an empty path when logEmptyPath is set).
    template <class Modify>
    Outcome lockedUpdate(const char* operation, const CacheDataSource& source, bool logEmptyPath, Modify modify);
    template <class Modify> Outcome updateFile(const char* operation, const std::wstring& path, Modify& modify);

    std::unique_ptr<KSSharedMutex2> lock_;
    std::unique_ptr<rapidjson::Document> document_;
};

// Parses the file into document; fails (logged, the reason naming the file)
// when the file cannot be opened, is not a regular file or does not parse.
// After a failure the document is unchanged.
Outcome loadJsonFile(rapidjson::Document& document, const std::string& path);
// Writes the document compactly to a temporary file beside path and renames it
// over path; fails (logged, the reason naming the file) when nothing could be
// written or the path holds something other than a regular file. The old file
// then stays.
Outcome saveJsonFile(const rapidjson::Document& document, const std::string& path);
