/*
 * Builds the table and column lists that the ODBC catalog calls return for two client tools, out
 * of the connection's catalog of subject areas and reports. An entry point clears the result,
 * settles what its schema argument means, has the connection load the catalog, then filters and
 * lists the entries and puts the rows in order. The table lists work on the connection's live
 * catalog and look an entry up again by key after a loading call; the column lists work on a copy
 * of it. Where report data is fetched, that comes before describedTables, and a failed catalog
 * load or table description ends the call with -1.
 */
#include "statement/tools/PowerBICatalog.h"

#include "core/TraceLog.h"
#include "statement/catalog/CatalogPatterns.h"

#include <vector>

namespace
{

// Null and empty both come out as "", so code that must tell them apart tests the pointer itself,
// as the Qlik table list does with catalog and schema.
std::wstring textOf(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

// The table lists loop over this copy of the keys and not over the live map: a loading call inside
// the loop may change the catalog, which could invalidate an iterator into it. The key is then
// resolved afresh with entryNamed.
std::vector<std::wstring> keysOf(const CatalogMap& catalog)
{
    std::vector<std::wstring> keys;
    for (const auto& entry : catalog)
        keys.push_back(entry.first);
    return keys;
}

// The first column of every table is KSID: a table without server columns is
// empty (reports are listed whatever their columns).
bool isEmptyTable(const SubjectAreaInfo& entry, const TableInfo& table, bool ignoreEmptyTables)
{
    // A count of 0 or 1 means no server column. With the option on, a subject area's table holding
    // just KSID is dropped, while one holding KSID and Region stays.
    return !entry.report && ignoreEmptyTables && table.columns.size() <= 1;
}

// A "TABLE" row for each table of the entry the pattern names (an empty
// pattern names every table); a table without server columns is left out when
// ignoreEmptyTables is on.
void addTableRows(ResultSet& result, const std::wstring& catalogName, const SubjectAreaInfo& entry,
                  const std::wstring& tablePattern, bool identifiers, bool ignoreEmptyTables)
{
    const CatalogNameMatcher tableMatch(tablePattern, CatalogArgument::Pattern, identifiers);
    for (const TableInfo& t : entry.tables) {
        if (isEmptyTable(entry, t, ignoreEmptyTables))
            continue;
        // The empty pattern is let through before the matcher is asked, so listing all tables does
        // not depend on how the matcher reads "".
        if (!tablePattern.empty() && !tableMatch.matches(t.name))
            continue;
        // The values follow the column order of SQLTables: catalog, schema, table, type, remarks.
        // The schema is the table's catalogPath, and the name serves as the remark too.
        result.rows().push_back(ResultRow{catalogName, t.catalogPath, t.name, L"TABLE", t.name});
    }
}

const wchar_t* const kNoSubjectArea = L"The Subject Area does not exist. \nPlease enter a valid Subject Area / verify "
                                      L"the user has permission to access the Subject Area.";
const wchar_t* const kNoReport =
    L"The Report does not exist. \nPlease enter a valid Report Path / verify the user has permission to access the "
    L"Report.";

} // namespace

std::wstring unescapePatternChars(const std::wstring& name)
{
    std::wstring out;
    for (size_t i = 0; i < name.size(); ++i) {
        // The backslash is dropped and the next round copies the character after it: "Sales\_EU"
        // gives "Sales_EU". A backslash before another character, or at the very end of the name,
        // is kept.
        if (name[i] == L'\\' && i + 1 < name.size() && (name[i + 1] == L'_' || name[i + 1] == L'%'))
            continue;
        out += name[i];
    }
    return out;
}

// ---- Power BI ----

int PowerBICatalog::getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                 const wchar_t* type)
{
    (void)type;
    result_.resetResultRows();
    populateResultTableInfo(result_);
    std::wstring schemaText;
    if (schema) {
        schemaText = schema;
    } else {
        // An unset schema list is stored on the connection as "*", not just assumed for this call.
        // Below, only the first character is tested, so a value that merely starts with "*" widens
        // to "%" as well.
        if (connection_.dataSourceSchemas().empty())
            connection_.setDataSourceSchemas(L"*");
        schemaText = connection_.dataSourceSchemas();
        if (!schemaText.empty() && schemaText[0] == L'*')
            schemaText = L"%";
    }
    const std::wstring tableText = table ? std::wstring(table) : std::wstring(L"%");

    // The catalog enumeration: the connection's one catalog.
    if (catalog && schemaText.empty()) {
        // Only the catalog name and the type are filled in, since the row stands for a catalog and
        // not for a table. The return comes before loadCatalog, so this enumeration needs no
        // catalog load.
        result_.rows().push_back(ResultRow{catalogName(), L"", L"", L"VIEW", L""});
        return 0;
    }
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, options_.identifierArguments);
    if (!connection_.loadCatalog(loadName(schemaMatch), true))
        return -1;
    for (const std::wstring& key : keysOf(connection_.catalog())) {
        SubjectAreaInfo* entry = entryNamed(key);
        if (!entry)
            continue;
        // Only the subject areas the schema pattern names are listed.
        if (!schemaText.empty()) {
            if (!schemaMatch.matches(entry->name))
                continue;
            // Runs only for entries that passed the schema pattern, so the tables of the others
            // are not described. One failure fails the whole answer, not just this entry.
            if (!describedTables(*entry))
                return -1;
            // The pointer from before describedTables is not used again, as that call may have
            // changed the catalog; an entry that is gone by now is skipped.
            if (!(entry = entryNamed(key)))
                continue;
        }
        // With a null catalog and an empty schema, entries arrive here unfiltered and without a
        // describedTables call, so the rows show the tables the entry already holds.
        addTableRows(result_, catalogName(), *entry, tableText, options_.identifierArguments,
                     options_.ignoreEmptyTables);
    }
    orderTableRows();
    return 0;
}

int PowerBICatalog::getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                  const wchar_t* column)
{
    result_.resetResultRows();
    populateResultColInfo(result_);
    const std::wstring columnText = textOf(column);
    const std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    int status = 1; // nothing matched yet

    // Note_catalog_names: Power BI escapes "_" and "%" in the names it
    // gives, as the pattern arguments ask.
    const bool identifiers = options_.identifierArguments;
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, identifiers);
    const CatalogNameMatcher tableMatch(tableText, CatalogArgument::Pattern, identifiers);
    // loadCatalog is given a plain name, not a pattern: the matcher's literal where it has one,
    // else the text with its escapes taken out. Filtering below still goes through schemaMatch.
    std::wstring schemaCopy = schemaMatch.literal() ? *schemaMatch.literal() : unescapePatternChars(schemaText);
    // A "/" in the table argument marks a request for a report. The name is then adjusted with the
    // table's text before the load, and the same name becomes the entry's caption below.
    const bool reportRequest = tableText.find(L'/') != std::wstring::npos;
    if (reportRequest)
        escapeSlashesInName(schemaCopy, tableMatch.literal() ? *tableMatch.literal() : tableText);
    if (!connection_.loadCatalog(schemaCopy, false))
        return -1;

    // What this call loads stays in its own copy of the catalog.
    CatalogMap entries = connection_.catalog();
    for (auto& item : entries) {
        SubjectAreaInfo& entry = item.second;
        // A null catalog, or the option to ignore it, leaves the schema pattern as the only filter
        // on entries.
        if (catalog && !options_.ignoreCatalogName && !catalogMatches(catalog, &entry, CatalogArgument::Ordinary))
            continue;
        if (!schemaMatch.matches(entry.name))
            continue;
        // Set before updateReportsData, which is handed this entry with the requested name already
        // in it.
        if (reportRequest)
            entry.caption = schemaCopy;
        ErrorInfo why;
        if (connection_.updateReportsData(entry, why) < 0) {
            // The answer lacks the report's columns: it fails with the
            // server's reason.
            failureMessage_ = L"The BI server did not give the columns of report [" + entry.name + L"]: " + why.message;
            KSLOG(TL_ERROR, L"getColumnInfo: [%ws]", failureMessage_);
            return -1;
        }
        // Reached when the update reported no error. A report whose data is still not loaded gives
        // -1, so it is told apart from 1, where no entry matched at all.
        status = entry.report && !entry.reportDataLoaded ? -1 : 0;
        if (!describedTables(entry))
            return -1;
        for (const TableInfo& t : entry.tables) {
            if (!tableMatch.matches(t.name))
                continue;
            addTableColumnRows(t, columnText);
        }
    }
    orderColumnRows();
    if (status == 1 || status == -1) {
        // The two codes differ only in the message: 1 says that the subject area does not exist,
        // -1 that the report does not.
        failureMessage_ = status == 1 ? kNoSubjectArea : kNoReport;
        KSLOG(TL_ERROR, L"getColumnInfo: [%ws]", failureMessage_);
        return -1;
    }
    return 0;
}

// ---- Qlik ----

int QlikCatalog::getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table, const wchar_t* type)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::getTableInfo");
    (void)type;
    result_.resetResultRows();
    populateResultTableInfo(result_);
    // Two cases ask for the catalog row: both arguments null, or a catalog with an empty, non-null
    // schema. A catalog with a null schema is not one of them; it lists the entries further down.
    if ((!catalog && !schema) || (catalog && schema && !*schema)) {
        result_.rows().push_back(ResultRow{catalogName(), L"", L"", L"VIEW", L""});
        return 0;
    }
    const std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, options_.identifierArguments);
    // An empty schema is passed on as it is, without going through loadName.
    if (!connection_.loadCatalog(schemaText.empty() ? schemaText : loadName(schemaMatch), false))
        return -1;
    for (const std::wstring& key : keysOf(connection_.catalog())) {
        SubjectAreaInfo* entry = entryNamed(key);
        if (!entry)
            continue;
        // Entries are listed here as schema rows without fetching report data or describing
        // tables, which keeps this listing free of those loads.
        if (catalog && (!schema || schemaText == L"%")) {
            addEntryRow(*entry);
            continue;
        }
        if (!schemaText.empty() && !schemaMatch.matches(entry->name))
            continue;
        ErrorInfo why;
        if (connection_.updateReportsData(*entry, why) < 0 && entryNamed(key)) {
            // A report's one table is known from the catalog: it is listed
            // without its columns, and SQLColumnsW reports why they could
            // not be read.
            KSLOG(TL_INFO, L"getTableInfo: report [%ws] listed without its columns: %ws", key, why.message);
        }
        // Looked up again here and once more after describedTables, because either call may have
        // changed the catalog.
        if (!(entry = entryNamed(key)))
            continue;
        if (!describedTables(*entry))
            return -1;
        if (!(entry = entryNamed(key)))
            continue;
        addTableRows(result_, catalogName(), *entry, tableText, options_.identifierArguments,
                     options_.ignoreEmptyTables);
    }
    orderTableRows();
    return 0;
}

int QlikCatalog::getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                               const wchar_t* column)
{
    result_.resetResultRows();
    populateResultColInfo(result_);
    const std::wstring columnText = textOf(column);
    const std::wstring catalogText = textOf(catalog);
    const std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    const bool identifiers = options_.identifierArguments;
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, identifiers);
    const CatalogNameMatcher tableMatch(tableText, CatalogArgument::Pattern, identifiers);
    if (!connection_.loadCatalog(schemaText.empty() ? schemaText : loadName(schemaMatch), false))
        return -1;
    // Loads below fill this copy, so the entries stay put during the loop and need no second
    // lookup by key, unlike in getTableInfo.
    CatalogMap entries = connection_.catalog();
    for (auto& item : entries) {
        SubjectAreaInfo& entry = item.second;
        if (!catalogMatches(catalogText.c_str(), &entry, CatalogArgument::Ordinary) ||
            (!schemaText.empty() && !schemaMatch.matches(entry.name)))
            continue;
        ErrorInfo why;
        if (connection_.updateReportsData(entry, why) < 0) {
            // The answer would lack the report's columns: it fails with the
            // server's reason.
            failureMessage_ = L"The BI server did not give the columns of report [" + entry.name + L"]: " + why.message;
            KSLOG(TL_ERROR, L"getColumnInfo: [%ws]", failureMessage_);
            return -1;
        }
        if (!describedTables(entry))
            return -1;
        for (const TableInfo& t : entry.tables) {
            if (!tableText.empty() && !tableMatch.matches(t.name))
                continue;
            addTableColumnRows(t, columnText);
        }
    }
    orderColumnRows();
    // A schema that matches nothing gives an empty result and 0 here, where the Power BI version
    // returns -1 with a message.
    return 0;
}
