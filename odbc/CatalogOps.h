// What the catalog exports do below the boundary: fill the statement's result
// set from the connection's catalog and mark it as a catalog result, which
// SQLFetch, SQLGetData and the describe functions then read like any other
// (Note_catalog_arguments and Note_catalog_labels in statement/StatementCatalog.h).
#pragma once
#include "core/Outcome.h"
#include "ksobiee/obidefs.h"
#include "odbc/CKSodbcStatement.h"

#include <string>
#include <vector>

// Which of the catalog, schema and table arguments the caller gave (not
// null): the Power BI and Qlik answers tell a null argument from an empty one.
struct CatalogArgsGiven {
    bool catalog = true;
    bool schema = true;
    bool table = true;
    // SQLColumnsW's column name given as "" (not null): a pattern that
    // matches only an empty name, so no column (ODBC's pattern arguments).
    bool emptyColumnPattern = false;
};
// SQLTablesW (result kind 1).
[[nodiscard]] SQLRETURN catalogTables(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                                      const std::wstring& table, const std::wstring& type, CatalogArgsGiven given = {});
// SQLColumnsW (result kind 2).
[[nodiscard]] SQLRETURN catalogColumns(CKSodbcStatement& stmt, const std::wstring& catalog, const std::wstring& schema,
                                       const std::wstring& table, const std::wstring& column,
                                       CatalogArgsGiven given = {});

// SQLStatisticsW: each named table's statistics row (the server keeps no
// indexes, so there are no index rows).
[[nodiscard]] SQLRETURN catalogStatistics(CKSodbcStatement& stmt, const std::wstring& catalog,
                                          const std::wstring& schema, const std::wstring& table,
                                          CatalogArgsGiven given = {});

// The catalog lists the BI server has nothing for: their columns, no rows.
enum class EmptyCatalogList {
    PrimaryKeys,
    ForeignKeys,
    SpecialColumns,
    TablePrivileges,
    ColumnPrivileges,
    Procedures,
    ProcedureColumns
};
[[nodiscard]] SQLRETURN catalogEmptyList(CKSodbcStatement& stmt, EmptyCatalogList list);

// The rewriters' catalog lookups of a statement, answered from its
// connection's catalog under the connection's catalog lock: the subject area
// (or report) the query reads, and SELECT * on one table answered into the
// statement's result set (true; false when not answered, the result set
// empty; a failure with the server's reason when the catalog could not be
// had). The statement classes' TableMetadataLookup overrides call these.
void statementTableMetaData(CKSodbcStatement& stmt, const std::wstring& text, SubjectAreaInfo& record);
Result<bool> statementSelectStar(CKSodbcStatement& stmt, const std::wstring& text);
Result<bool> statementTableColumns(CKSodbcStatement& stmt, const std::wstring& area, const std::wstring& table,
                                   std::vector<std::wstring>& names);

// The column the parameter marker at markerAt (the index of its "?" in text)
// is compared with, as SQLColumnsW describes it (paramcolumns::markerColumn),
// from the connection's catalog under its lock; the catalog may load the
// table from the BI server. False when there is none, or the catalog could
// not say (the request failed, was cancelled or timed out): no diagnostic is
// posted for it.
[[nodiscard]] bool statementMarkerColumn(CKSodbcStatement& stmt, const std::wstring& text, size_t markerAt,
                                         ColumnInfo& column);
