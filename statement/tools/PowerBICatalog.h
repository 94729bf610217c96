// The SQLTablesW and SQLColumnsW answers of the Power BI and Qlik Sense
// statements. They differ from the generic ones (StatementCatalog) in how the
// tools ask:
// - Power BI: a null schema takes the data source's "Schemas" value ("%" for
//   "*"); a catalog with an empty schema enumerates the one catalog; SQLColumnsW
//   gets its schema and table with "_" and "%" escaped ("\_", "\%"), and a
//   schema that matches nothing is an error.
// - Qlik: a catalog with no schema (or "%") lists every subject area or report
//   entry as a schema row.
// Names and patterns, the column pattern included, are read as for every
// client (Note_catalog_names in statement/CatalogPatterns.h), and rows come
// in ODBC's order.
//
// Both load an entry's tables whenever they list it by a schema, so an answer
// never depends on what an earlier call happened to load.
#pragma once
#include "statement/catalog/StatementCatalog.h"

#include <string>

// "\_" read as "_", "\%" as "%".
std::wstring unescapePatternChars(const std::wstring& name);

class PowerBICatalog : public StatementCatalog
{
  public:
    using StatementCatalog::StatementCatalog;
    // 0; -1 when the BI server gave no subject-area list.
    [[nodiscard]] int getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                   const wchar_t* type) override;
    // 0; -1 with failureMessage() when no subject area matches the schema or
    // the report could not be loaded. Null schema and table read as "".
    [[nodiscard]] int getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                    const wchar_t* column) override;
};

class QlikCatalog : public StatementCatalog
{
  public:
    using StatementCatalog::StatementCatalog;
    [[nodiscard]] int getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                   const wchar_t* type) override;
    [[nodiscard]] int getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                    const wchar_t* column) override;
};
