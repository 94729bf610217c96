// A connection's data-source record with its catalog: the subject areas (or,
// when the data source shows reports, the reports and folders) it has loaded,
// topped up by copy from the driver object's catalog store.
#pragma once
#include "odbc/DSNinfo.h"
#include "statement/catalog/BICache.h"

struct DsnCatalogInfo : public DSNinfo {
    using DSNinfo::DSNinfo;

    CatalogMap catalog;
    FolderList folders;
    // Configured report folders the BI server no longer has (left out of
    // listings with a warning).
    std::vector<std::wstring> goneFolders;
};
