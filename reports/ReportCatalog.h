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

#include <list>
#include <map>
#include <string>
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

// The report entry of a catalog item: keyed by the path without backslashes,
// caption = the path as given, one table named by the caption without
// backslashes. The signature text is left for the caller to set.
SubjectAreaInfo makeReportEntry(const CatalogItemFields& item, const std::wstring& server);
// The folder entry of a catalog item ("Folder", no tables, not a report).
SubjectAreaInfo makeFolderEntry(const CatalogItemFields& item, const std::wstring& server);

// The report whose catalog path (as given, or without backslashes) is path;
// null when the map holds none. The lookup the report rewriting uses for a
// path written in a query.
const SubjectAreaInfo* findReportByPath(const ReportMap& reports, const std::wstring& path);
SubjectAreaInfo* findReportByPath(ReportMap& reports, const std::wstring& path);

// One folder of the parallel walk: requests its items, appends its sub-folders
// to the shared list and stores its reports into the shared map, both under
// the client's locks. 0 when the folder was read, -1 otherwise (logged or
// silent as the walk's rules say).
int getSubItemsForWalk(CQuorvaneEx2& client, size_t index, std::vector<std::wstring>& folders, ReportMap& reports);

// The request bodies (placeholders "[path]" and "[sId]").
extern const wchar_t* const kGetItemInfoBody;
extern const wchar_t* const kGetSubItemsBody;
