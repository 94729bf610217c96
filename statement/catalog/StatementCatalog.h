// The statement's answers from the connection's catalog, never by sending
// SQL: the SQLTablesW and SQLColumnsW result sets, the column lists of the
// key, statistics and special-column results, the catalog record of the
// subject area a query reads (for the rewriters) and the columns of a
// SELECT * on one table.
//
// Note_catalog_arguments: a null pattern argument of SQLTablesW and
// SQLColumnsW means "all" (pyodbc's cursor.tables(), Ruby's db.tables), and
// so, outside ODBC's exact enumeration forms, does an empty one: an empty
// catalog, schema or table narrows nothing. The one-row answers are for the
// exact forms only (SQL_ALL_CATALOGS: "%" with an empty schema and table;
// SQL_ALL_TABLE_TYPES; a catalog given with an empty schema). A table given
// as the empty text asks for a subject area's own "VIEW" row together with
// its tables; a catalog given with the schema "%" and no table lists the
// subject areas only. Every *_CAT column holds the data source's SERVER text.
//
// Note_catalog_labels: every catalog result carries complete describe fields
// (names, SQL types and, through the type filler, sizes and type names), so
// that generic tools can label and size the columns. The table and column
// lists use the ODBC column names (TABLE_SCHEM, REMARKS), which tools read
// rows by.
#pragma once
#include "ksobiee/ResultSet.h"
#include "statement/catalog/CatalogConnection.h"
#include "statement/catalog/CatalogPatterns.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <functional>
#include <string>

// Fills a column's type attributes (type name, sizes, radix, descriptor
// fields) from the driver's type table.
using ColumnTypeFiller = std::function<void(ColumnInfo&)>;

struct StatementCatalogOptions {
    // IgnoreEmptyTables: leave out tables that hold only the KSID column.
    bool ignoreEmptyTables = true;
    ColumnTypeFiller fillTypeAttributes;
    // IgnoreCatalogName: any catalog argument matches (Power BI SQLColumnsW).
    bool ignoreCatalogName = true;
    // SQL_ATTR_METADATA_ID on: the name arguments are identifiers, not
    // patterns (Note_catalog_names in statement/CatalogPatterns.h).
    bool identifierArguments = false;
};

// Column lists of the catalog results (appended to the result set's columns).
void populateResultTableInfo(ResultSet& result);
void populateResultColInfo(ResultSet& result);
void populatePrimaryKeyInfo(ResultSet& result);
void populateForeignKeyInfo(ResultSet& result);
void populateStatisticsInfo(ResultSet& result);
void populateSpecialColumnsInfo(ResultSet& result);
void populateTablePrivilegesInfo(ResultSet& result);
void populateColumnPrivilegesInfo(ResultSet& result);
void populateProceduresInfo(ResultSet& result);
void populateProcedureColumnsInfo(ResultSet& result);

// A result column set up from a catalog column (name, reported SQL type,
// nullability, aggregation, position, KSID marker); no type attributes.
ColumnInfo columnInfoOf(const SubjectAreaColumn& column);

// Also the catalog lookup the rewriters call (TableMetadataLookup).
class StatementCatalog : public TableMetadataLookup
{
  public:
    StatementCatalog(CatalogConnection& connection, ResultSet& result, StatementCatalogOptions options);
    virtual ~StatementCatalog() = default;

    // SQLTablesW: the SERVER row, the subject areas (reports) as "VIEW" rows
    // and their tables as "TABLE" rows (Note_catalog_arguments). Catalog,
    // schema and table are search patterns (Note_catalog_names); the type
    // list narrows the rows ("%" all). Rows by TABLE_TYPE, TABLE_CAT,
    // TABLE_SCHEM, TABLE_NAME. 0, or -1 when the subject-area list could not
    // be had from the BI server.
    [[nodiscard]] virtual int getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                           const wchar_t* type);
    // SQLColumnsW: one row per column of the tables the arguments select
    // (Note_catalog_names: the catalog names the data source's SERVER text
    // or the entry's BI server; schema, table and column are patterns), by
    // TABLE_CAT, TABLE_SCHEM, TABLE_NAME, ORDINAL_POSITION. The catalog is
    // loaded when the connection has none yet, or lacks the one subject area
    // the schema names. 0, or -1 as above.
    [[nodiscard]] virtual int getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                            const wchar_t* column);
    // SQLStatisticsW: the statistics row (TYPE SQL_TABLE_STAT, no counts) of
    // every table the arguments name (Note_catalog_names: ordinary
    // arguments; a null or empty catalog or schema narrows nothing), by
    // TABLE_CAT, TABLE_SCHEM, TABLE_NAME. The server keeps no indexes, so no
    // index rows. 0, or -1 as above.
    [[nodiscard]] int getStatisticsInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table);
    // The message of a -1 answer for the diagnostic record ("" for the
    // default one); its native error is 3.
    // A catalog load that failed without a request failing gives its own.
    std::wstring failureMessage() const
    {
        return failureMessage_.empty() ? connection_.catalogFailure() : failureMessage_;
    }
    // The connection's report list is incomplete (the walk's bounds left
    // folders out): the answer is given with a warning.
    bool catalogTruncated() const { return connection_.catalogTruncated(); }
    // What the answer left out and why (a subject area of the data source's
    // list the server no longer has): each is given as a warning record.
    const std::vector<std::wstring>& warnings() const { return warnings_; }
    // The catalog record of the subject area (or report) the query reads
    // ("FROM "area"."table"", a FROM inside EXTRACT(... FROM ...) skipped),
    // its tables loaded; empty (tables-loaded clear) when none matches.
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override;
    // SELECT * FROM "area"."table": the table's columns, KSID first, no rows
    // and no type attributes. True when found; false when the catalog does
    // not know the table (the result set is empty); a failure with the
    // server's reason when the table list or the report's columns could not
    // be had (also noted for the execute).
    Result<bool> handleSelectStar(const std::wstring& text) override;
    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override;
    // The columns of the table "area"."table" (KSID left out) with the type
    // attributes SQLColumnsW gives them. A name the catalog spells in another
    // letter case only is taken when it is the one such name. The subject
    // area (or report) is loaded, and the table described, when first asked
    // for, as SQLColumnsW does. False when the catalog does not know the
    // table.
    [[nodiscard]] bool tableColumnTypes(const std::wstring& area, const std::wstring& table,
                                        std::vector<ColumnInfo>& columns);

  protected:
    // A "VIEW" row for a catalog entry.
    void addEntryRow(const SubjectAreaInfo& entry);
    // The one catalog name of every *_CAT column: the data source's SERVER
    // text as configured.
    std::wstring catalogName() const;
    // A catalog argument names this catalog: null or empty, the SERVER text
    // (or a pattern matching it), or the BI server the entry was read from.
    bool catalogMatches(const wchar_t* catalog, const SubjectAreaInfo* entry, CatalogArgument kind) const;
    // What the connection loads for a schema argument: the one name it
    // selects (as the catalog spells it when only letter case differs), or
    // the list alone ("%") for a pattern with wildcards.
    std::wstring loadName(const CatalogNameMatcher& schema) const;
    // The result rows in ODBC's order for SQLTablesW and SQLColumnsW.
    void orderTableRows();
    void orderColumnRows();
    // One result row per column of the table (SQLColumnsW layout).
    void addColumnRows(const TableInfo& table, const std::wstring& columnPattern = std::wstring());
    // A column with the type attributes SQLColumnsW gives it.
    ColumnInfo describedColumn(const SubjectAreaColumn& column) const;
    // The same after the result set's name texts became the table's.
    void addTableColumnRows(const TableInfo& table, const std::wstring& columnPattern = std::wstring());
    // Calls `each` for every table of the entries the catalog and schema
    // arguments select (SQLColumnsW, SQLStatisticsW), reports the server no
    // longer has left out; the catalog is loaded first when the connection
    // has none, or lacks the one entry the schema names, and a report's
    // tables are built when first asked for. False when the catalog cannot
    // be loaded.
    [[nodiscard]] bool forEachSelectedTable(const std::wstring& catalogText, const std::wstring& schemaText,
                                            const CatalogNameMatcher& schemaMatch,
                                            const std::function<void(const TableInfo&)>& each);
    // The entry of that name, or null (after a load the catalog may be new).
    SubjectAreaInfo* entryNamed(const std::wstring& name);
    // The entry's tables described (CatalogConnection::getTables): true when
    // they are; false when the server did not describe them, with the
    // server's reason in failureMessage_ for the catalog function's answer.
    [[nodiscard]] bool describedTables(SubjectAreaInfo& entry);
    // The same for a statement's lookups: a failure with the reason, which
    // also goes to the calling thread's request note, which the execute
    // reports.
    Outcome describedTablesForStatement(SubjectAreaInfo& entry);
    // A subject area a listing of many could not describe: true when the
    // server's list no longer holds it (it is left out, with a warning in
    // warnings_); false when the listing must fail.
    [[nodiscard]] bool leftOutAsGone(const SubjectAreaInfo& entry);
    // A report whose path the server said it does not have in this call
    // (entry.gone): in a listing of many it is left out with a warning
    // naming it (true); named by the client it fails the call (false, with
    // the message).
    [[nodiscard]] bool reportLeftOutAsMissing(const SubjectAreaInfo& entry, const ErrorInfo& why, bool listing);
    // Configured report folders the server no longer has: a listing of many
    // leaves them out with a warning each; a call naming one (or a report
    // in it) fails (false, failureMessage() says why).
    [[nodiscard]] bool goneFoldersLeftOut(const std::wstring& schemaText, const CatalogNameMatcher& schemaMatch);
    // The catalog holds the subject area a statement reads, loaded when it
    // lacks it; false when the load failed (why is noted for the execute).
    [[nodiscard]] bool loadedForStatement(const std::wstring& area);

    CatalogConnection& connection_;
    ResultSet& result_;
    StatementCatalogOptions options_;
    std::wstring failureMessage_;
    std::vector<std::wstring> warnings_;
};
