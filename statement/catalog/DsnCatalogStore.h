// The driver object's catalog lookups: the process-wide catalog of subject
// areas (or, for data sources that show reports, of catalog reports and
// folders), so that every connection of one user to one data source shares one
// catalog and the BI server is asked once.
//
// Entries are keyed by everything that changes what a connection sees: data
// source, BI server, user, whether the data source shows reports or subject
// areas, and whether it adds the user's own folder. One user never receives
// another user's subject areas or reports from the store, and two connections
// of one process that differ in ShowReports or IncludeMyFolderReports (in the
// connection string, say) each get their own catalog. Lookups of
// different keys run in parallel; lookups of one key run one at a time (the
// second waits and then finds the catalog loaded). The driver object owns one
// store; CKSQuorvane::GetSubjectArea and CKSQuorvane::GetReportsList delegate
// to it.
#pragma once
#include "core/Outcome.h"
#include "statement/catalog/BICache.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct CBIConfigData;
class CQuorvane;
class CQuorvaneEx2;

// The BI client calls the subject-area lookup makes.
class SubjectAreaSource
{
  public:
    virtual ~SubjectAreaSource() = default;
    // The BI server the client is connected to, as the identity that keys
    // its catalogs (ConnectionInfo::serverIdentity).
    virtual std::wstring biServerName() = 0;
    // The user the BI server knows the session by.
    virtual std::wstring catalogUser() = 0;
    // The names of the server's subject areas; a failure says why (a
    // refusal, no answer, an answer without the list).
    virtual Outcome getSubjectAreas(std::vector<std::wstring>& names) = 0;
    [[nodiscard]] virtual int preloadSubjectAreas(CatalogMap& catalog, bool showFolder, bool describeAll) = 0;
    // Why the last preloadSubjectAreas failed, as the server said it ("" when
    // not known).
    virtual std::wstring preloadFailure() const { return std::wstring(); }
    // The area's tables, described by the server: a failure says why (a
    // refusal, no answer, an answer without the subject area).
    virtual Outcome describeSubjectAreaTables(SubjectAreaInfo& area, bool showFolder) = 0;
};

// The BI client calls the reports lookup makes (the report operations of the
// BI client: a folder walk, and one catalog path).
class ReportSource
{
  public:
    virtual ~ReportSource() = default;
    virtual std::wstring biServerName() = 0;
    virtual std::wstring catalogUser() = 0;
    // Walks every folder and adds its reports to the catalog: 0; 1 when the
    // walk's bounds left folders out; -1 when the walk was stopped or a
    // request got no answer (the catalog is then incomplete).
    [[nodiscard]] virtual int getReportsListInFolder(const FolderList& folders, CatalogMap& catalog) = 0;
    // The items of one catalog path: 0 when the path is a folder, -2 when it is
    // a single report, other values when nothing was found. walked says how
    // the walk below the path ended, as getReportsListInFolder's result does
    // (-1: nothing was added to found).
    [[nodiscard]] virtual int getReportsInPath(const std::wstring& path, CatalogMap& found, int& walked) = 0;
};

// SubjectAreaSource over the BI client.
class QuorvaneSubjectAreaSource : public SubjectAreaSource
{
  public:
    explicit QuorvaneSubjectAreaSource(CQuorvane& client) : client_(client) {}
    std::wstring biServerName() override;
    std::wstring catalogUser() override;
    Outcome getSubjectAreas(std::vector<std::wstring>& names) override;
    [[nodiscard]] int preloadSubjectAreas(CatalogMap& catalog, bool showFolder, bool describeAll) override;
    std::wstring preloadFailure() const override { return preloadFailure_; }
    Outcome describeSubjectAreaTables(SubjectAreaInfo& area, bool showFolder) override;

  private:
    CQuorvane& client_;
    std::wstring preloadFailure_;
};

// ReportSource over the BI client: the folder walk runs on a copy of the
// folders, so the sub-folders it finds are not added to the caller's list.
class QuorvaneReportSource : public ReportSource
{
  public:
    explicit QuorvaneReportSource(CQuorvaneEx2& client) : client_(client) {}
    std::wstring biServerName() override;
    std::wstring catalogUser() override;
    [[nodiscard]] int getReportsListInFolder(const FolderList& folders, CatalogMap& catalog) override;
    [[nodiscard]] int getReportsInPath(const std::wstring& path, CatalogMap& found, int& walked) override;

  private:
    CQuorvaneEx2& client_;
};

// The connection's own catalog (the catalog and folders of its
// DsnCatalogInfo), topped up by copy from the store.
struct ConnectionCatalog {
    CatalogMap& catalog;
    FolderList& folders;
    // Why a failed lookup failed when it was not a request of the BI server
    // (the report list file cannot be read); cleared by every lookup.
    std::wstring* failure = nullptr;
    // The configured report folders the server no longer has.
    std::vector<std::wstring>* goneFolders = nullptr;
};

class DsnCatalogStore
{
  public:
    DsnCatalogStore() = default;
    DsnCatalogStore(const DsnCatalogStore&) = delete;
    DsnCatalogStore& operator=(const DsnCatalogStore&) = delete;

    // Loads the data source's subject-area list once (cache file, else the
    // server's list), adds the subject area name when the server has it
    // ("%" and the empty name ask for the list only), and tops the
    // connection's catalog up. A failure says why: the list was not given
    // and nothing is known, or the server lists the name but did not
    // describe it (nothing of it is kept; the next lookup asks again). A name
    // the server does not list is no failure: the caller finds it missing.
    Outcome GetSubjectArea(SubjectAreaSource& client, const CacheDataSource& source, ConnectionCatalog connection,
                           const std::wstring& name, const CBIConfigData& settings);

    // Loads the reports and folders (cache file, then a walk of the folders)
    // when refresh is set or nothing is loaded yet, adds the report or folder
    // name when the server has it (and records it in the cache file), and tops
    // the connection's catalog and folders up. 0; 1 when the bounds of the
    // folders' walk or of the named folder's walk left folders out (the list
    // is incomplete); -1 when either walk was stopped or lost a request
    // (nothing of it kept) or on a caught exception (logged).
    [[nodiscard]] int GetReportsList(ReportSource& client, const CacheDataSource& source, ConnectionCatalog connection,
                                     const std::wstring& name, bool refresh);

    // Number of catalogs held (one per key).
    size_t entryCount() const;

  private:
    struct Key {
        std::wstring dsn, server, user;
        bool reports = false;  // reports and folders, not subject areas
        bool myFolder = false; // the user's own folder is added
        bool operator<(const Key& other) const;
    };
    static Key reportsKey(const CacheDataSource& source, const std::wstring& server, const std::wstring& user);
    struct Entry {
        std::mutex mutex; // one lookup of this key at a time
        CatalogMap catalog;
        FolderList folders;
        bool truncated = false; // the last walk left folders out
        // Configured folders the server said it does not have at the last walk.
        std::vector<std::wstring> goneFolders;
    };

    // The key's entry, created empty: it never starts from a connection's
    // catalog, which may hold what another user of that connection loaded.
    std::shared_ptr<Entry> entryFor(const Key& key);
    // Records the configured folders of the entry the server no longer has.
    static void noteGoneFolders(ReportSource& client, Entry& entry);

    mutable std::mutex mutex_; // guards entries_ only
    std::map<Key, std::shared_ptr<Entry>> entries_;
};

// Column filter of the Power BI column lookup: false for a null filter; true
// when the setting IgnoreCatalogName is on; otherwise exact equality.
bool isColumnNameMatch(const std::wstring& columnName, const wchar_t* filter, const CBIConfigData& settings);
