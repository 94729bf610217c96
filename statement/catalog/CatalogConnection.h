// What the statement's catalog answers need of their connection: its catalog
// (subject areas, or reports and folders when the data source shows reports),
// the catalog loading, the data source's SERVER text and the BI client's table
// and report requests. The connection class of the ODBC layer implements it;
// tests give their own.
#pragma once
#include "core/Outcome.h"
#include "statement/catalog/BICache.h"

#include <list>
#include <string>

class CatalogConnection
{
  public:
    virtual ~CatalogConnection() = default;

    // The connection's own catalog, in key order. Loading may replace it
    // (the connection is topped up by copy from the driver's store), so
    // callers never hold an iterator across loadCatalog.
    virtual CatalogMap& catalog() = 0;
    // CKSQuorvaneConn::loadCatalog: the list of subject areas or reports and,
    // for a name other than "%" and "", that subject area, report or folder.
    // False when the BI server did not give the list and nothing is known.
    [[nodiscard]] virtual bool loadCatalog(const std::wstring& name, bool refresh) = 0;
    // The SERVER text of the data-source record.
    virtual std::wstring dataSourceServer() const = 0;
    // The data source shows reports (ShowReports is "Yes", case ignored).
    virtual bool showReports() const = 0;
    // The entry's tables (entry.tables), described by the BI server on first
    // use (nothing is asked for a report or an entry whose tables are
    // loaded). A success when they are there; a failure with the server's
    // reason when the server did not describe them (why holds the server's
    // error as it came): the list is then no answer, and the next call asks
    // again.
    virtual Outcome getTables(SubjectAreaInfo& entry, ErrorInfo& why) = 0;
    // Loads the report's SQL and columns (reports mode). 0 (also when there
    // was nothing to load); negative when they could not be read, with the
    // server's reason in why. The caller passes the failure on, or says why
    // its answer stands without the columns.
    [[nodiscard]] virtual int updateReportsData(SubjectAreaInfo& entry, ErrorInfo& why) = 0;
    // Whether the BI server's list of subject areas holds the name (listed);
    // a failure when the list was not given. Asked when a subject area of the
    // catalog is not described: one the server no longer has is left out of
    // a listing of many, with a warning.
    virtual Outcome serverListsSubjectArea(const std::wstring& name, bool& listed)
    {
        (void)name;
        listed = true;
        return Outcome::success();
    }
    // The current catalog: the data source's SERVER text.
    virtual std::wstring currentCatalog() const { return dataSourceServer(); }
    // The data source's "Schemas" value (Power BI lists tables by it).
    virtual std::wstring dataSourceSchemas() const { return std::wstring(); }
    virtual void setDataSourceSchemas(const std::wstring& schemas) {}
    // The last load of the report list left folders out (the walk's bounds):
    // the catalog is incomplete.
    virtual bool catalogTruncated() const { return false; }
    // The configured report folders the BI server no longer has.
    virtual std::vector<std::wstring> goneFolders() const { return {}; }
    // Why the last catalog load failed when no request of the BI server did
    // (the data source's report list file cannot be read); empty otherwise.
    virtual std::wstring catalogFailure() const { return std::wstring(); }
};
