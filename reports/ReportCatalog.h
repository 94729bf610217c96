// The report catalog: catalog items read from the server's web catalog
// (webCatalogService) and the report entries built from them, the shape every
// report operation reads (a report's catalog path, its table, its dates).
//
// The walk itself is made of operations of the BI client (CQuorvaneEx2::
// getItemInfo, getSubItems, getReportsInPath, getReportsListInFolder,
// declared in ksobiee/ksobiee.h); this folder defines them, so the link
// arrows stay one-way (reports -> ksobiee).
#pragma once
#include "ksobiee/ksobiee.h"

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

using ReportMap = CQuorvaneEx2::ReportMap;

// The fields of one "sawsoap:itemInfo" (or "sawsoap:return") element, as
// wide texts converted from UTF-8; has* tell which elements were present.
struct CatalogItemFields {
    std::wstring path, caption, created, accessed, lastModified, type, signature;
    bool hasPath = false, hasType = false, hasSignature = false;

    // A report: type "Object" and signature "queryitem1" (both ignoring case).
    bool isReport() const;
    // A folder: type "Folder" ignoring case.
    bool isFolder() const;
};

// Reads the seven children of an item element (missing ones stay empty).
CatalogItemFields readCatalogItem(const XmlNode* item);

// Removes every backslash from the text.
void removeBackslashes(std::wstring& text);

// A report table's name: the caption; without one (a report added to a list
// by its path alone) the path's last part with its escapes undone, so that
// every report table has a name ("/shared/a\/b" gives "a/b").
std::wstring reportTableName(const std::wstring& caption, const std::wstring& path);

// The report entry of a catalog item. The catalog path exactly as the server
// wrote it, escapes included, is the entry's identity: it is the map key, the
// item path and the table's catalog path, so "sl\/ash" (a report named
// "sl/ash") and "sl/ash" (report "ash" of folder "sl") stay two entries, as
// do "back\\slash" and "backslash". The table is named by the caption as the
// server gives it (reportTableName). The signature text is left for the
// caller to set.
SubjectAreaInfo makeReportEntry(const CatalogItemFields& item, const std::wstring& server);
// The folder entry of a catalog item ("Folder", no tables, not a report).
SubjectAreaInfo makeFolderEntry(const CatalogItemFields& item, const std::wstring& server);

// The report whose catalog path is path: the entry of that exact path; else
// the one report whose path reads the same once backslashes are dropped (a
// path written without the server's escapes); null when there is none, or
// when several reports would fit.
const SubjectAreaInfo* findReportByPath(const ReportMap& reports, const std::wstring& path);
SubjectAreaInfo* findReportByPath(ReportMap& reports, const std::wstring& path);

// The report a client's query names by catalog path and table name
// ("<path>"."<table>"): the exact path whose table has that name; else the
// path with the table name's slashes escaped (a name written as the server
// shows it, "/f/sl/ash"."sl/ash" for "/f/sl\/ash"); else the one report whose
// path and table name read the same once backslashes are dropped; else the
// exact path whatever its table is called. Null when none fits.
SubjectAreaInfo* findReportForTable(ReportMap& reports, const std::wstring& path, const std::wstring& table);

// The folders of one walk. Each folder is read once, whatever the server
// answers (a folder listing itself or a parent, a folder listed by two
// parents): its path, exactly as the server wrote it, is the identity. The
// walk is bounded: folders deeper than kMaxDepth below the start or beyond
// kMaxFolders in all are not read, and a warning says so once per walk.
class FolderWalk
{
  public:
    static constexpr std::size_t kMaxFolders = 50000;
    static constexpr unsigned kMaxDepth = 128;

    // The start folders (depth 0), each once, in the order given.
    template <class Paths> explicit FolderWalk(const Paths& start)
    {
        for (const std::wstring& path : start)
            add(path, 0);
    }

    // Appends a folder not met before within the bounds; false when it was
    // met already or is out of bounds.
    bool add(const std::wstring& path, unsigned depth);

    std::size_t size() const { return paths_.size(); }
    const std::wstring& path(std::size_t index) const { return paths_[index]; }
    unsigned depth(std::size_t index) const { return depths_[index]; }
    const std::vector<std::wstring>& paths() const { return paths_; }
    // A folder was left out by the bounds.
    bool truncated() const { return warned_; }

  private:
    std::vector<std::wstring> paths_;
    std::vector<unsigned> depths_;
    std::unordered_set<std::wstring> seen_;
    bool warned_ = false;
};

// One folder of the parallel walk: requests its items, adds its sub-folders to
// the walk and stores its reports into the shared map, both under the
// client's locks. 0 when the folder was read, -1 otherwise (logged or silent
// as the walk's rules say).
[[nodiscard]] int getSubItemsForWalk(CQuorvaneEx2& client, std::size_t index, FolderWalk& walk, ReportMap& reports);

// The request bodies (placeholders "[path]" and "[sId]").
extern const wchar_t* const kGetItemInfoBody;
extern const wchar_t* const kGetSubItemsBody;
