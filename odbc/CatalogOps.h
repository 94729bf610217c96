// What the catalog exports do below the boundary: fill the statement's result
// set from the connection's catalog and mark it as a catalog result, which
// SQLFetch, SQLGetData and the describe functions then read like any other
// (Note_catalog_arguments and Note_catalog_labels in statement/StatementCatalog.h).
#pragma once
#include "odbc/Handles.h"
#include "statement/RegexQueryRewriter.h"

#include <string>

// SQLTablesW (result kind 1).
SQLRETURN catalogTables(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                        const std::wstring& table, const std::wstring& type);
// SQLColumnsW (result kind 2).
SQLRETURN catalogColumns(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                         const std::wstring& table, const std::wstring& column);

// The catalog lists the BI server has nothing for: their columns, no rows.
enum class EmptyCatalogList { PrimaryKeys, ForeignKeys, Statistics, SpecialColumns };
SQLRETURN catalogEmptyList(CKSodbcStatement& stmt, EmptyCatalogList list);

// The statement's catalog lookups for the rewriters: the subject area a query
// reads and SELECT * answered from the catalog into the statement's result
// set, each under the connection's catalog lock.
class StatementCatalogLookup : public TableMetadataLookup {
public:
    explicit StatementCatalogLookup(CKSodbcStatement& stmt) : stmt_(stmt) {}
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override;
    int handleSelectStar(const std::wstring& text) override;

private:
    CKSodbcStatement& stmt_;
};
