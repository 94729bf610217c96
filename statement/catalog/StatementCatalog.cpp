#include "statement/catalog/StatementCatalog.h"

#include "reports/ReportCatalog.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/BIError.h"
#include "ksobiee/CellNullability.h"
#include "statement/catalog/CatalogPatterns.h"
#include "statement/catalog/ParameterColumns.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cwctype>

#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace
{

// The message of a catalog answer that lacks a report's columns.
std::wstring reportColumnsFailure(const std::wstring& report, const ErrorInfo& why)
{
    return L"The BI server did not give the columns of report [" + report + L"]: " + why.message;
}

// The report's columns could not be read for a statement: the reason is kept
// in the calling thread's request note, which the execute reports; it is
// also the failure's reason.
Outcome passReportFailureOn(const SubjectAreaInfo& entry, const ErrorInfo& why)
{
    const std::wstring reason = reportColumnsFailure(entry.name, why);
    KSLOG(TL_ERROR, L"%ws", reason);
    // The user is told which report failed, whichever request it was.
    noteRequestSubject(entry.name);
    if (!currentRequestFailure()) {
        ErrorInfo named = why;
        if (named.message.empty())
            named.message = L"the BI server's answer holds no reason";
        named.message = reportColumnsFailure(entry.name, named);
        noteRequestRefusal(L"#generateReportSQL", entry.name, named);
    }
    return Outcome::failure(reason);
}

// The message of a catalog answer that lacks a subject area's tables.
std::wstring tablesFailure(const std::wstring& area, const std::wstring& reason)
{
    return L"The BI server did not give the tables of subject area [" + area + L"]: " + reason +
           L"; nothing of the answer is kept, and the next call asks again";
}

} // namespace

bool StatementCatalog::describedTables(SubjectAreaInfo& entry)
{
    ErrorInfo why;
    const Outcome described = connection_.getTables(entry, why);
    if (described)
        return true;
    // A request without an answer is reported from the call's note: it
    // names the subject area too.
    noteRequestSubject(entry.name);
    failureMessage_ = tablesFailure(entry.name, described.reason());
    KSLOG(TL_ERROR, L"%ws", failureMessage_);
    return false;
}

Outcome StatementCatalog::describedTablesForStatement(SubjectAreaInfo& entry)
{
    ErrorInfo why;
    const Outcome described = connection_.getTables(entry, why);
    if (described)
        return described;
    // The statement cannot be built on a table list the server did not
    // give: the reason is kept in the calling thread's request note, which
    // the execute reports (as for a report's columns).
    if (why.message.empty())
        why.message = described.reason();
    const std::wstring reason = tablesFailure(entry.name, described.reason());
    KSLOG(TL_ERROR, L"%ws", reason);
    noteRequestSubject(entry.name);
    if (!currentRequestFailure())
        noteRequestRefusal(L"#describeSubjectArea", entry.name, why);
    return Outcome::failure(reason);
}

bool StatementCatalog::loadedForStatement(const std::wstring& area)
{
    // A subject area the catalog lacks (outside the data source's list, or
    // added on the server later) is looked up as SQLColumnsW does.
    if (!connection_.catalog().empty() && entryNamed(area))
        return true;
    if (connection_.loadCatalog(area, false))
        return true;
    if (!currentRequestFailure()) {
        // What failed is said as what it was: the subject area was not looked
        // up because the list was not given (after drops of the session, say),
        // never an answer to a description that was not asked for. The text
        // names the subject area, so it is not put under the description's
        // heading again.
        ErrorInfo why;
        const std::wstring failure = connection_.catalogFailure();
        why.message =
            L"Subject area [" + area + L"] could not be looked up: " +
            (failure.empty() ? std::wstring(L"the BI server did not give the list of subject areas") : failure);
        noteRequestRefusal(L"#describeSubjectArea", area, why);
    }
    return false;
}

bool StatementCatalog::goneFoldersLeftOut(const std::wstring& schemaText, const CatalogNameMatcher& schemaMatch)
{
    if (!connection_.showReports())
        return true;
    const bool named = !schemaText.empty() && schemaMatch.literal();
    for (const std::wstring& folder : connection_.goneFolders()) {
        const std::wstring gone =
            L"Report folder [" + folder + L"] is in the data source's list but the BI server no longer has it";
        if (named) {
            if (schemaText == folder || schemaText.compare(0, folder.size() + 1, folder + L"/") == 0) {
                failureMessage_ = gone;
                KSLOG(TL_ERROR, L"%ws", gone);
                return false;
            }
            continue;
        }
        const std::wstring warning = gone + L"; it is left out";
        if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
            KSLOG(TL_WARN, L"%ws", warning);
            warnings_.push_back(warning);
        }
    }
    return true;
}

bool StatementCatalog::leftOutAsGone(const SubjectAreaInfo& entry)
{
    // A request without an answer fails the listing: nothing more is asked.
    if (entry.report || currentRequestFailure())
        return false;
    bool listed = true;
    const Outcome asked = connection_.serverListsSubjectArea(entry.name, listed);
    if (!asked) {
        KSLOG(TL_ERROR, L"Subject area [%ws]: %ws", entry.name, asked.reason());
        return false;
    }
    if (listed)
        return false;
    const std::wstring warning = L"Subject area [" + entry.name +
                                 L"] is in the data source's list but the BI server no longer has it; it is left "
                                 L"out of the answer";
    KSLOG(TL_WARN, L"%ws", warning);
    warnings_.push_back(warning);
    failureMessage_.clear();
    return true;
}

bool StatementCatalog::reportLeftOutAsMissing(const SubjectAreaInfo& entry, const ErrorInfo& why, bool listing)
{
    const std::wstring missing = L"Report [" + entry.name + L"] is in the catalog's listing but the BI server has no " +
                                 L"report at that path now: " + why.message + L"; the next call asks again";
    if (!listing) {
        failureMessage_ = missing;
        KSLOG(TL_ERROR, L"%ws", missing);
        return false;
    }
    const std::wstring warning = missing + L" (it is left out of the answer)";
    KSLOG(TL_WARN, L"%ws", warning);
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end())
        warnings_.push_back(warning);
    return true;
}

namespace
{

constexpr int16_t kSmallInt = 5;
constexpr int16_t kInteger = 4;
constexpr int16_t kDatetime = 9;

struct ColumnSpec {
    const wchar_t* name;
    int16_t sqlType;
};

void appendColumns(ResultSet& result, std::initializer_list<ColumnSpec> specs)
{
    int32_t ordinal = static_cast<int32_t>(result.columns().size());
    for (const ColumnSpec& spec : specs) {
        ColumnInfo column;
        column.name = spec.name;
        column.sqlType = spec.sqlType;
        column.serverType = spec.sqlType;
        column.ordinal = ++ordinal;
        result.columns().push_back(std::move(column));
    }
}

// The columns that describe a column's type, DATA_TYPE to IS_NULLABLE: the
// same in a table's column list and in a procedure's. COLUMN_SIZE is an
// INTEGER: text columns are 65535 wide, more than a SMALLINT holds.
void appendTypeDescriptionColumns(ResultSet& result)
{
    appendColumns(result, {{L"DATA_TYPE", kSmallInt},
                           {L"TYPE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_SIZE", kInteger},
                           {L"BUFFER_LENGTH", kInteger},
                           {L"DECIMAL_DIGITS", kSmallInt},
                           {L"NUM_PREC_RADIX", kSmallInt},
                           {L"NULLABLE", kSmallInt},
                           {L"REMARKS", sqltype::WVARCHAR},
                           {L"COLUMN_DEF", sqltype::WVARCHAR},
                           {L"SQL_DATA_TYPE", kSmallInt},
                           {L"SQL_DATETIME_SUB", kSmallInt},
                           {L"CHAR_OCTET_LENGTH", kInteger},
                           {L"ORDINAL_POSITION", kInteger},
                           {L"IS_NULLABLE", sqltype::WVARCHAR}});
}

std::wstring textOf(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

// Every key of the catalog, so that a visit survives a load that replaces
// the catalog (CatalogConnection::catalog).
std::vector<std::wstring> keysOf(const CatalogMap& catalog)
{
    std::vector<std::wstring> keys;
    keys.reserve(catalog.size());
    for (const auto& entry : catalog)
        keys.push_back(entry.first);
    return keys;
}

// ECMAScript dialect: "." stops at a line end, "^" only at the start.
const boost::wregex::flag_type kEcmaScriptIcase =
    boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s | boost::regex::icase;

void logRegexError(const boost::regex_error& e)
{
    if (e.code() == boost::regex_constants::error_badrepeat)
        KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
    else
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
}

// A double-quoted name loses its quotes; a lone quote stays.
// The name inside its quotes, a doubled quote read as one.
std::wstring unquotedName(std::wstring name)
{
    if (name.size() > 1 && name.front() == L'"') {
        unquoteString(name);
        for (size_t at = name.find(L"\"\""); at != std::wstring::npos; at = name.find(L"\"\"", at + 1))
            name.erase(at, 1);
    }
    return name;
}

// ODBC's non-concise type and datetime subcode of a concise SQL type.
std::pair<int16_t, int16_t> verboseType(int16_t sqlType)
{
    switch (sqlType) {
    case 91:
        return {kDatetime, 1};
    case 92:
        return {kDatetime, 2};
    case 93:
        return {kDatetime, 3};
    default:
        return {sqlType, 0};
    }
}

bool isCharacterType(int16_t sqlType)
{
    switch (sqlType) {
    case 1:   // SQL_CHAR
    case 12:  // SQL_VARCHAR
    case -1:  // SQL_LONGVARCHAR
    case -8:  // SQL_WCHAR
    case -9:  // SQL_WVARCHAR
    case -10: // SQL_WLONGVARCHAR
        return true;
    default:
        return false;
    }
}

bool isNumericType(int16_t sqlType)
{
    switch (sqlType) {
    case 2:  // SQL_NUMERIC
    case 3:  // SQL_DECIMAL
    case 4:  // SQL_INTEGER
    case 5:  // SQL_SMALLINT
    case 6:  // SQL_FLOAT
    case 7:  // SQL_REAL
    case 8:  // SQL_DOUBLE
    case -5: // SQL_BIGINT
    case -6: // SQL_TINYINT
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- column lists ----

void populateResultTableInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"TABLE_TYPE", sqltype::WVARCHAR},
                           {L"REMARKS", sqltype::WVARCHAR}});
}

void populateResultColInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_NAME", sqltype::WVARCHAR}});
    appendTypeDescriptionColumns(result);
}

void populatePrimaryKeyInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_NAME", sqltype::WVARCHAR},
                           {L"KEY_SEQ", kSmallInt},
                           {L"PK_NAME", sqltype::WVARCHAR}});
}

void populateForeignKeyInfo(ResultSet& result)
{
    appendColumns(result, {{L"PKTABLE_CAT", sqltype::WVARCHAR},
                           {L"PKTABLE_SCHEM", sqltype::WVARCHAR},
                           {L"PKTABLE_NAME", sqltype::WVARCHAR},
                           {L"PKCOLUMN_NAME", sqltype::WVARCHAR},
                           {L"FKTABLE_CAT", sqltype::WVARCHAR},
                           {L"FKTABLE_SCHEM", sqltype::WVARCHAR},
                           {L"FKTABLE_NAME", sqltype::WVARCHAR},
                           {L"FKCOLUMN_NAME", sqltype::WVARCHAR},
                           {L"KEY_SEQ", kSmallInt},
                           {L"UPDATE_RULE", kSmallInt},
                           {L"DELETE_RULE", kSmallInt},
                           {L"FK_NAME", sqltype::WVARCHAR},
                           {L"PK_NAME", sqltype::WVARCHAR},
                           {L"DEFERRABILITY", kSmallInt}});
}

void populateStatisticsInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"NON_UNIQUE", kSmallInt},
                           {L"INDEX_QUALIFIER", sqltype::WVARCHAR},
                           {L"INDEX_NAME", sqltype::WVARCHAR},
                           {L"TYPE", kSmallInt},
                           {L"ORDINAL_POSITION", kSmallInt},
                           {L"COLUMN_NAME", sqltype::WVARCHAR},
                           {L"ASC_OR_DESC", sqltype::WVARCHAR},
                           {L"CARDINALITY", kInteger},
                           {L"PAGES", kInteger},
                           {L"FILTER_CONDITION", sqltype::WVARCHAR}});
}

void populateSpecialColumnsInfo(ResultSet& result)
{
    appendColumns(result, {{L"SCOPE", kSmallInt},
                           {L"COLUMN_NAME", sqltype::WVARCHAR},
                           {L"DATA_TYPE", kSmallInt},
                           {L"TYPE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_SIZE", kInteger},
                           {L"BUFFER_LENGTH", kInteger},
                           {L"DECIMAL_DIGITS", kSmallInt},
                           {L"PSEUDO_COLUMN", kSmallInt}});
}

void populateTablePrivilegesInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"GRANTOR", sqltype::WVARCHAR},
                           {L"GRANTEE", sqltype::WVARCHAR},
                           {L"PRIVILEGE", sqltype::WVARCHAR},
                           {L"IS_GRANTABLE", sqltype::WVARCHAR}});
}

void populateColumnPrivilegesInfo(ResultSet& result)
{
    appendColumns(result, {{L"TABLE_CAT", sqltype::WVARCHAR},
                           {L"TABLE_SCHEM", sqltype::WVARCHAR},
                           {L"TABLE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_NAME", sqltype::WVARCHAR},
                           {L"GRANTOR", sqltype::WVARCHAR},
                           {L"GRANTEE", sqltype::WVARCHAR},
                           {L"PRIVILEGE", sqltype::WVARCHAR},
                           {L"IS_GRANTABLE", sqltype::WVARCHAR}});
}

void populateProceduresInfo(ResultSet& result)
{
    appendColumns(result, {{L"PROCEDURE_CAT", sqltype::WVARCHAR},
                           {L"PROCEDURE_SCHEM", sqltype::WVARCHAR},
                           {L"PROCEDURE_NAME", sqltype::WVARCHAR},
                           {L"NUM_INPUT_PARAMS", kInteger},
                           {L"NUM_OUTPUT_PARAMS", kInteger},
                           {L"NUM_RESULT_SETS", kInteger},
                           {L"REMARKS", sqltype::WVARCHAR},
                           {L"PROCEDURE_TYPE", kSmallInt}});
}

void populateProcedureColumnsInfo(ResultSet& result)
{
    appendColumns(result, {{L"PROCEDURE_CAT", sqltype::WVARCHAR},
                           {L"PROCEDURE_SCHEM", sqltype::WVARCHAR},
                           {L"PROCEDURE_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_NAME", sqltype::WVARCHAR},
                           {L"COLUMN_TYPE", kSmallInt}});
    appendTypeDescriptionColumns(result);
}

// The driver's own row-id column, which a client's column lists leave out.
bool isKsidColumn(const SubjectAreaColumn& column)
{
    return column.ksid || column.name == L"KSID";
}

ColumnInfo columnInfoOf(const SubjectAreaColumn& column)
{
    ColumnInfo info;
    info.name = column.name;
    info.sqlType = static_cast<int16_t>(column.reportedSqlType);
    info.serverType = static_cast<int16_t>(column.sqlType);
    // As a query's result describes the column (cellsNullable).
    info.nullable = cellsNullable(column.nullable, info.sqlType, isKsidColumn(column), false);
    info.aggregatable = column.aggregatable ? 1 : 0;
    info.ordinal = column.ordinal;
    info.ksid = column.ksid ? 1 : 0;
    info.remarks = column.description;
    return info;
}

// SQL_TABLE_STAT: the TYPE of a table's statistics row.
constexpr int16_t kTableStat = 0;

// Rows in the order ODBC gives a catalog list: by the key columns' texts,
// left to right (each list adds the rows of one table in their own order,
// which the stable sort keeps).
void orderRows(ResultSet& result, std::initializer_list<size_t> keys)
{
    ResultRows& stored = result.rows();
    std::vector<ResultRow> rows;
    rows.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
        rows.push_back(stored[i]);
    std::stable_sort(rows.begin(), rows.end(), [&keys](const ResultRow& a, const ResultRow& b) {
        for (size_t key : keys) {
            const int order = a[key].compare(b[key]);
            if (order != 0)
                return order < 0;
        }
        return false;
    });
    stored.clear();
    for (const ResultRow& row : rows)
        stored.push_back(row);
}

// REMARKS of a table: the server's description, without the "->" that
// places the table in a folder.
std::wstring tableRemarks(const TableInfo& table)
{
    std::wstring d = table.description;
    if (d.compare(0, 2, L"->") == 0)
        d.erase(0, 2);
    const size_t first = d.find_first_not_of(L" \t");
    return first == std::wstring::npos ? std::wstring() : d.substr(first);
}

// The table types a SQLTablesW type list asks for ("TABLE", "'TABLE','VIEW'");
// empty for all.
std::vector<std::wstring> tableTypesOf(const std::wstring& list)
{
    std::vector<std::wstring> types;
    if (list == L"%")
        return types;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L',', start);
        if (end == std::wstring::npos)
            end = list.size();
        std::wstring item = list.substr(start, end - start);
        const size_t a = item.find_first_not_of(L" \t'");
        const size_t b = item.find_last_not_of(L" \t'");
        item = a == std::wstring::npos ? std::wstring() : item.substr(a, b - a + 1);
        for (wchar_t& c : item)
            c = static_cast<wchar_t>(std::towupper(c));
        if (!item.empty())
            types.push_back(item);
        start = end + 1;
    }
    return types;
}

// ---- StatementCatalog ----

StatementCatalog::StatementCatalog(CatalogConnection& connection, ResultSet& result, StatementCatalogOptions options)
    : connection_(connection), result_(result), options_(std::move(options))
{
}

SubjectAreaInfo* StatementCatalog::entryNamed(const std::wstring& name)
{
    CatalogMap& catalog = connection_.catalog();
    auto it = catalog.find(name);
    return it == catalog.end() ? nullptr : &it->second;
}

void StatementCatalog::addEntryRow(const SubjectAreaInfo& entry)
{
    result_.rows().push_back(ResultRow{catalogName(), entry.name, L"", L"VIEW", entry.name});
}

std::wstring StatementCatalog::catalogName() const
{
    return connection_.dataSourceServer();
}

bool StatementCatalog::catalogMatches(const wchar_t* catalog, const SubjectAreaInfo* entry, CatalogArgument kind) const
{
    if (!catalog || !*catalog)
        return true;
    // The data source's SERVER text, as every catalog column shows it; the BI
    // server's address an entry was read from is taken too.
    const CatalogNameMatcher match(catalog, kind, options_.identifierArguments);
    if (match.matches(catalogName()))
        return true;
    return entry && match.matches(entry->server);
}

std::wstring StatementCatalog::loadName(const CatalogNameMatcher& schema) const
{
    if (const std::optional<std::wstring>& name = schema.literal()) {
        // A name the catalog holds in another letter case is loaded already;
        // the BI server knows it only as the catalog spells it.
        const CatalogMap& catalog = connection_.catalog();
        if (catalog.find(*name) != catalog.end())
            return *name;
        for (const auto& entry : catalog) {
            if (namesEqualIgnoringCase(entry.first, *name))
                return entry.first;
        }
        return *name;
    }
    // A pattern's fixed start is walked up to its last folder: the start
    // may end in a slash ("/shared/Sales/%") or in part of a name
    // ("/shared/Sa%"), neither of which is a folder to ask the server for.
    if (connection_.showReports() && schema.prefix() && !schema.prefix()->empty()) {
        const std::wstring& start = *schema.prefix();
        const size_t slash = start.rfind(L'/');
        if (slash == std::wstring::npos || slash == 0)
            return L"%";
        return start.substr(0, slash) + L"%";
    }
    return L"%";
}

int StatementCatalog::getTableInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                   const wchar_t* type)
{
    result_.resetResultRows();
    populateResultTableInfo(result_);
    const std::wstring catalogText = textOf(catalog);
    std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    const std::wstring typeText = textOf(type);
    const bool schemaGiven = schema != nullptr;
    const bool tableGiven = table != nullptr;

    // Note_catalog_enumerations: the enumeration forms of ODBC, each with its
    // one column filled and the others NULL (empty). The table types are
    // asked for with empty strings for the three names; null names with
    // "%" (every type) ask for every table, as any other null name does.
    if (typeText == L"%" && catalog && schemaGiven && tableGiven && catalogText.empty() && schemaText.empty() &&
        tableText.empty()) {
        for (const wchar_t* kind : {L"TABLE", L"VIEW"})
            result_.rows().push_back(ResultRow{L"", L"", L"", kind, L""});
        return 0;
    }
    // SQL_ALL_CATALOGS: "%" with an empty schema and table, both given.
    if (catalogText == L"%" && schemaGiven && schemaText.empty() && tableGiven && tableText.empty()) {
        result_.rows().push_back(ResultRow{catalogName(), L"", L"", L"", L""});
        return 0;
    }
    // A catalog given with an empty schema (and a table other than the
    // empty one): the data source's one catalog.
    if (catalog && schemaGiven && schemaText.empty()) {
        result_.rows().push_back(ResultRow{catalogName(), L"", L"", L"VIEW", L""});
        return 0;
    }
    // Note_catalog_arguments: a null pattern argument is "%", all; a catalog
    // other than the data source's one names nothing here.
    if (!catalogText.empty() && catalogText != L"%" &&
        !catalogMatches(catalogText.c_str(), nullptr, CatalogArgument::Pattern))
        return 0;
    if (!schemaGiven || schemaText.empty())
        schemaText = L"%";

    const std::vector<std::wstring> types = tableTypesOf(typeText);
    auto wanted = [&types](const wchar_t* kind) {
        return types.empty() || std::find(types.begin(), types.end(), kind) != types.end();
    };
    // Note_catalog_names: one reading of the schema and table arguments.
    const bool identifiers = options_.identifierArguments;
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, identifiers);
    const CatalogNameMatcher tableMatch(tableText, CatalogArgument::Pattern, identifiers);
    if (!connection_.loadCatalog(loadName(schemaMatch), false) || !goneFoldersLeftOut(schemaText, schemaMatch))
        return -1;
    const bool everyArea = !identifiers && schemaText == L"%";
    // The subject areas themselves are listed for the forms Tableau lists them
    // by: a catalog given with every schema and no table, or an empty table
    // name beside the schema.
    const bool areaRows = tableGiven && tableText.empty();
    const bool areasOnly = catalog && everyArea && schemaGiven && (!tableGiven || tableText.empty());
    for (const std::wstring& key : keysOf(connection_.catalog())) {
        SubjectAreaInfo* entry = entryNamed(key);
        if (!entry)
            continue;
        // The schema enumeration: one row per subject area.
        if (areasOnly) {
            if (wanted(L"VIEW"))
                addEntryRow(*entry);
            continue;
        }
        if (!schemaMatch.matches(entry->name))
            continue;
        if (areaRows && wanted(L"VIEW"))
            addEntryRow(*entry);
        if (!wanted(L"TABLE"))
            continue;

        // The tables of a matching entry are loaded whether or not a table
        // pattern was given, so the answer never depends on earlier calls.
        // A report's entry is named by its catalog path as the server writes
        // it, escapes included: it is loaded under that name already.
        ErrorInfo why;
        if (connection_.updateReportsData(*entry, why) < 0) {
            // A report the server has no longer is no table of this answer:
            // named, the call fails; in a listing it is left out, said.
            if (entry->gone) {
                if (reportLeftOutAsMissing(*entry, why, !schemaMatch.literal()))
                    continue;
                return -1;
            }
            // A report's one table is known from the catalog: it is listed
            // without its columns, and SQLColumnsW reports why they could
            // not be read.
            KSLOG(TL_INFO, L"getTableInfo: report [%ws] listed without its columns: %ws", entry->name, why.message);
        }
        // A subject area the server did not describe fails the answer: its
        // tables are not none. In a listing of many, one the server no
        // longer has is left out with a warning; the one the client names
        // fails.
        if (!describedTables(*entry)) {
            if (!schemaMatch.literal() && leftOutAsGone(*entry))
                continue;
            return -1;
        }
        for (const TableInfo& t : entry->tables) {
            // The first column is always KSID: a table without server columns is empty.
            if (!entry->report && options_.ignoreEmptyTables && t.columns.size() <= 1)
                continue;
            if (!tableText.empty() && !tableMatch.matches(t.name))
                continue;
            // A report's table is remarked by its name; a subject area's by
            // the description the server gave it.
            result_.rows().push_back(
                ResultRow{catalogName(), t.catalogPath, t.name, L"TABLE", entry->report ? t.name : tableRemarks(t)});
        }
    }
    orderTableRows();
    return 0;
}

void StatementCatalog::orderTableRows()
{
    // TABLE_TYPE, TABLE_CAT, TABLE_SCHEM, TABLE_NAME.
    orderRows(result_, {3, 0, 1, 2});
}

void StatementCatalog::orderColumnRows()
{
    // TABLE_CAT, TABLE_SCHEM, TABLE_NAME, then ORDINAL_POSITION, the order
    // each table's rows are added in.
    orderRows(result_, {0, 1, 2});
}

ColumnInfo StatementCatalog::describedColumn(const SubjectAreaColumn& column) const
{
    ColumnInfo info = columnInfoOf(column);
    if (options_.fillTypeAttributes)
        options_.fillTypeAttributes(info);
    return info;
}

void StatementCatalog::addColumnRows(const TableInfo& table, const std::wstring& columnPattern)
{
    // ORDINAL_POSITION counts from 1 in the table's column order, which is
    // the order of SELECT * on the table (KSID first).
    const CatalogNameMatcher columnMatch(columnPattern, CatalogArgument::Pattern, options_.identifierArguments);
    int32_t position = 0;
    for (const SubjectAreaColumn& c : table.columns) {
        ++position;
        // The column-name pattern; empty or "%" is every column.
        if (!columnPattern.empty() && !columnMatch.matches(c.name))
            continue;
        const ColumnInfo info = describedColumn(c);
        const auto verbose = verboseType(info.sqlType);
        const bool character = isCharacterType(info.sqlType);
        const bool numeric = isNumericType(info.sqlType);
        ResultRow row;
        row.addText(catalogName());
        row.addText(table.catalogPath);
        row.addText(table.name);
        row.addText(c.name);
        row.addShort(info.sqlType);
        row.addCString(info.typeName);
        row.addLong(info.columnSize);
        // BUFFER_LENGTH: the bytes SQLFetch hands out with SQL_C_DEFAULT,
        // the octet length (6 for a date and a time, 16 for a timestamp).
        row.addLong(info.octetLength);
        // DECIMAL_DIGITS: NULL where a type has none (text, a date, and the
        // floating types FLOAT, REAL and DOUBLE, whose digits after the point
        // are not fixed); exact numbers their scale, times their fraction.
        const bool approximate = info.sqlType == 6 || info.sqlType == 7 || info.sqlType == 8;
        const bool digits = (numeric && !approximate) || info.sqlType == 92 || info.sqlType == 93;
        row.addText(digits ? std::to_wstring(info.decimalDigits) : std::wstring());
        // NUM_PREC_RADIX: numbers only.
        row.addText(numeric ? std::to_wstring(info.radix) : std::wstring());
        row.addShort(info.nullable ? 1 : 0);
        row.addText(info.remarks);
        row.addText(info.columnDefault);
        row.addShort(verbose.first);
        // NULL for types without a datetime subcode.
        row.addText(verbose.second ? std::to_wstring(verbose.second) : std::wstring());
        // CHAR_OCTET_LENGTH: character columns only, as BUFFER_LENGTH.
        row.addText(character ? std::to_wstring(info.octetLength) : std::wstring());
        row.addLong(position);
        row.addText(info.nullable ? L"YES" : L"NO");
        result_.rows().push_back(std::move(row));
    }
}

int StatementCatalog::getColumnInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table,
                                    const wchar_t* column)
{
    result_.resetResultRows();
    populateResultColInfo(result_);
    const std::wstring columnText = textOf(column);
    const std::wstring catalogText = textOf(catalog);
    const std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    // Note_catalog_names: the catalog is an ordinary argument, the schema,
    // table and column are patterns.
    const bool identifiers = options_.identifierArguments;
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Pattern, identifiers);
    const CatalogNameMatcher tableMatch(tableText, CatalogArgument::Pattern, identifiers);

    const bool loaded = forEachSelectedTable(catalogText, schemaText, schemaMatch, [&](const TableInfo& t) {
        if (tableText.empty() || tableMatch.matches(t.name))
            addTableColumnRows(t, columnText);
    });
    if (!loaded)
        return -1;
    orderColumnRows();
    return 0;
}

bool StatementCatalog::forEachSelectedTable(const std::wstring& catalogText, const std::wstring& schemaText,
                                            const CatalogNameMatcher& schemaMatch,
                                            const std::function<void(const TableInfo&)>& each)
{
    // A client may ask for columns before it listed any table: the catalog is
    // loaded then, as SQLTablesW would have done.
    const std::wstring load = schemaText.empty() ? std::wstring() : loadName(schemaMatch);
    if ((connection_.catalog().empty() || (schemaMatch.literal() && !entryNamed(load))) &&
        !connection_.loadCatalog(load, false))
        return false;
    if (!goneFoldersLeftOut(schemaText, schemaMatch))
        return false;

    // The catalog the client names is the data source's SERVER text, which
    // every catalog column shows. A report the server no longer has is left
    // out with a warning, as SQLTablesW leaves it out.
    for (const std::wstring& key : keysOf(connection_.catalog())) {
        SubjectAreaInfo* entry = entryNamed(key);
        if (!entry)
            continue;
        if (!catalogMatches(catalogText.c_str(), entry, CatalogArgument::Ordinary))
            continue;
        if (!schemaText.empty() && !schemaMatch.matches(entry->name))
            continue;
        // A report's columns are built the first time a client asks for them.
        if (entry->report && !entry->reportDataLoaded) {
            ErrorInfo why;
            const int loaded = connection_.updateReportsData(*entry, why);
            if (!(entry = entryNamed(key)))
                continue;
            if (loaded < 0 && entry->gone) {
                if (reportLeftOutAsMissing(*entry, why, schemaText.empty() || !schemaMatch.literal()))
                    continue;
                return false;
            }
            if (loaded < 0) {
                // The answer would lack the report's columns: it fails with
                // the server's reason, and the next call asks again.
                failureMessage_ = reportColumnsFailure(entry->name, why);
                KSLOG(TL_ERROR, L"%ws", failureMessage_);
                return false;
            }
        }
        // Columns the server did not give now but an earlier answer did:
        // the first answer built on them says so.
        if (!entry->cachedAnswerNote.empty()) {
            warnings_.push_back(entry->cachedAnswerNote);
            entry->cachedAnswerNote.clear();
        }
        // Prompted filters left out: the columns stand without theirs.
        if (!entry->skippedFiltersNote.empty()) {
            warnings_.push_back(entry->skippedFiltersNote);
            entry->skippedFiltersNote.clear();
        }
        if (!describedTables(*entry)) {
            // As SQLTablesW: one of many the server no longer has is left out.
            if ((schemaText.empty() || !schemaMatch.literal()) && leftOutAsGone(*entry))
                continue;
            return false;
        }
        for (const TableInfo& t : entry->tables)
            each(t);
    }
    return true;
}

int StatementCatalog::getStatisticsInfo(const wchar_t* catalog, const wchar_t* schema, const wchar_t* table)
{
    result_.resetResultRows();
    populateStatisticsInfo(result_);
    const std::wstring catalogText = textOf(catalog);
    const std::wstring schemaText = textOf(schema);
    const std::wstring tableText = textOf(table);
    // Note_catalog_names: every argument is an ordinary one (a name, no
    // wildcards), or an identifier with SQL_ATTR_METADATA_ID on.
    const bool identifiers = options_.identifierArguments;
    const CatalogNameMatcher schemaMatch(schemaText, CatalogArgument::Ordinary, identifiers);
    const CatalogNameMatcher tableMatch(tableText, CatalogArgument::Ordinary, identifiers);
    const bool loaded = forEachSelectedTable(catalogText, schemaText, schemaMatch, [&](const TableInfo& t) {
        if (!tableMatch.matches(t.name))
            return;
        // The table's statistics row: the BI server keeps no indexes and
        // gives no row or page counts, so the index columns, CARDINALITY
        // and PAGES are NULL and no index rows follow.
        ResultRow row{catalogName(), t.catalogPath, t.name};
        row.addText(std::wstring()); // NON_UNIQUE
        row.addText(std::wstring()); // INDEX_QUALIFIER
        row.addText(std::wstring()); // INDEX_NAME
        row.addShort(kTableStat);
        for (int i = 0; i < 6; ++i) // ORDINAL_POSITION .. FILTER_CONDITION
            row.addText(std::wstring());
        result_.rows().push_back(std::move(row));
    });
    if (!loaded)
        return -1;
    // NON_UNIQUE, TYPE, INDEX_QUALIFIER, INDEX_NAME and ORDINAL_POSITION are
    // alike in every row: the tables in name order.
    orderRows(result_, {0, 1, 2});
    return 0;
}

void StatementCatalog::addTableColumnRows(const TableInfo& table, const std::wstring& columnPattern)
{
    std::wstring name = table.name, server = catalogName(), path = table.catalogPath;
    result_.setNameField0(name);
    result_.setNameField1(server);
    result_.setNameField2(path);
    addColumnRows(table, columnPattern);
}

void StatementCatalog::GetTableMetaData(const std::wstring& query, SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt::GetTableMetaData");
    std::wstring text = query;
    std::wstring quotedArea, areaName, tableName;
    try {
        // A quoted name may hold a doubled quote (a report named Say "Hi").
        // A table in brackets ("FROM ("SA"."T" "a")") is read the same.
        static const boost::wregex fromPattern(
            L"(FROM(?:\\s+|\\s*(?:\\(\\s*)+))(\"(?:[^\"]|\"\")*\")(\\.)(\"(?:[^\"]|\"\")*\")", kEcmaScriptIcase);
        // TRIM and SUBSTRING take a FROM inside their parentheses just as
        // EXTRACT does ("TRIM(BOTH ' ' FROM x)", "SUBSTRING(x FROM 1 FOR 2)").
        static const boost::wregex extractPattern(L"(EXTRACT|TRIM|SUBSTRING)(\\s*)\\(([^()])*\\)",
                                                  boost::regex::perl | boost::regex::icase);
        // The patterns read the text's code with its quoted names: a FROM, a
        // name or a call in a literal or a comment is none. What a group
        // stands for is taken from the text at the same place.
        const std::wstring names = sqllexis::withoutLiterals(text);
        auto group = [&](const boost::wsmatch& m, int g) {
            return m[g].matched
                       ? text.substr(static_cast<size_t>(m[g].first - names.cbegin()), static_cast<size_t>(m.length(g)))
                       : std::wstring();
        };
        boost::wsmatch from;
        if (!boost::regex_search(names, from, fromPattern) || !from[4].matched) {
            // The server's own form: columns qualified by subject area and
            // table, FROM the subject area alone.
            static const boost::wregex areaPattern(L"\\bFROM\\s+(\"(?:[^\"]|\"\")*\")(?!\\s*\\.)",
                                                   boost::regex::perl | boost::regex::icase);
            if (connection_.showReports() || !boost::regex_search(names, from, areaPattern))
                return;
            const std::wstring area = unquotedName(group(from, 1));
            // A catalog the server did not give leaves the record empty; why
            // is in the call's request note, which the execute reports.
            if (!loadedForStatement(area))
                return;
            if (SubjectAreaInfo* entry = entryNamed(area)) {
                // Not described: the record stays empty and the execute
                // reports the server's reason.
                if (describedTablesForStatement(*entry).ok())
                    record = *entry;
            }
            return;
        }
        size_t foundAt = static_cast<size_t>(from[0].first - names.cbegin());
        size_t foundEnd = foundAt + static_cast<size_t>(from.length(0));
        quotedArea = group(from, 2);
        tableName = group(from, 4);

        // A FROM inside EXTRACT(part FROM column) and its kin is not the query's FROM:
        // look again after that call.
        for (boost::wsregex_iterator x(names.begin(), names.end(), extractPattern), end; x != end; ++x) {
            const size_t callAt = static_cast<size_t>(x->position());
            const size_t callEnd = callAt + static_cast<size_t>(x->length());
            if (foundAt < callAt || foundEnd > callEnd)
                continue;
            boost::wsmatch after;
            if (!boost::regex_search(names.cbegin() + static_cast<std::ptrdiff_t>(callEnd), names.cend(), after,
                                     fromPattern, boost::match_prev_avail) ||
                !after[4].matched)
                return;
            foundAt = static_cast<size_t>(after[0].first - names.cbegin());
            foundEnd = foundAt + static_cast<size_t>(after.length(0));
            quotedArea = group(after, 2);
            tableName = group(after, 4);
        }
    } catch (const boost::regex_error& e) {
        logRegexError(e);
        return;
    }

    const std::wstring areaPath = unquotedName(quotedArea);
    areaName = areaPath;
    tableName = unquotedName(tableName);
    if (tableName.find(L'/') != std::wstring::npos)
        escapeSlashesInName(areaName, tableName);

    if (!connection_.showReports()) {
        // As above: the execute reports a catalog the server did not give.
        if (!loadedForStatement(areaName))
            return;
        if (SubjectAreaInfo* entry = entryNamed(areaName)) {
            // As above: the execute reports a description the server did not give.
            if (describedTablesForStatement(*entry).ok())
                record = *entry;
        }
        return;
    }

    // As above: the execute reports a catalog the server did not give.
    if (!connection_.loadCatalog(areaName, false))
        return;
    // The catalog path as the server wrote it (escapes included) names the
    // report; the lookup also takes a path written without the escapes.
    SubjectAreaInfo* entry = findReportForTable(connection_.catalog(), areaPath, tableName);
    if (!entry)
        return;
    const std::wstring key = entry->name;
    entry->item.caption = areaName;
    ErrorInfo why;
    if (connection_.updateReportsData(*entry, why) < 0) {
        // The query cannot be built without the report's columns: the
        // execute reports the server's reason (the call's request note), not
        // a missing report.
        (void)passReportFailureOn(*entry, why);
        return;
    }
    if ((entry = entryNamed(key)))
        record = *entry;
}

Result<bool> StatementCatalog::tableColumnNames(const std::wstring& area, const std::wstring& table,
                                                std::vector<std::wstring>& names)
{
    SubjectAreaInfo* entry = entryNamed(area);
    // A subject area the connection has not loaded yet is loaded as the
    // statement's own look-up would (once per connection; reports aside).
    if (!entry && !connection_.showReports() && loadedForStatement(area))
        entry = entryNamed(area);
    if (!entry || entry->report)
        return Result<bool>::success(false);
    // A table list the server did not give knows no table: the statement
    // fails with the server's reason.
    if (const Outcome described = describedTablesForStatement(*entry); !described)
        return Result<bool>::failure(described);
    for (const TableInfo& t : entry->tables) {
        if (t.name != table)
            continue;
        for (const SubjectAreaColumn& c : t.columns)
            if (!isKsidColumn(c))
                names.push_back(c.name);
        return Result<bool>::success(true);
    }
    return Result<bool>::success(false);
}

bool StatementCatalog::tableColumnTypes(const std::wstring& area, const std::wstring& table,
                                        std::vector<ColumnInfo>& columns)
{
    std::wstring key = area;
    const auto entryOf = [&]() -> SubjectAreaInfo* {
        if (SubjectAreaInfo* exact = entryNamed(area))
            return exact;
        const std::vector<std::wstring> keys = keysOf(connection_.catalog());
        const int found = paramcolumns::matchingName(keys, area);
        if (found < 0)
            return nullptr;
        key = keys[static_cast<size_t>(found)];
        return entryNamed(key);
    };
    SubjectAreaInfo* entry = entryOf();
    if (!entry) {
        // As SQLColumnsW loads the subject area its schema argument names.
        const CatalogNameMatcher schema(area, CatalogArgument::Ordinary);
        if (!connection_.loadCatalog(loadName(schema), false) || !(entry = entryOf()))
            return false;
    }
    if (entry->report && !entry->reportDataLoaded) {
        ErrorInfo why;
        const int loaded = connection_.updateReportsData(*entry, why);
        if (!(entry = entryNamed(key)))
            return false;
        if (loaded < 0) {
            // A marker is then described without the report's columns (as
            // wide text); the execute itself reports the failure.
            KSLOG(TL_INFO, L"tableColumnTypes: report [%ws] without columns: %ws", key, why.message);
            return false;
        }
    }
    // Not described: the marker is described as wide text, and the execute
    // reports the server's reason.
    if (!describedTablesForStatement(*entry).ok())
        return false;
    const std::list<TableInfo>& tables = entry->tables;
    std::vector<std::wstring> names;
    for (const TableInfo& t : tables)
        names.push_back(t.name);
    const int found = paramcolumns::matchingName(names, table);
    if (found < 0)
        return false;
    const TableInfo& t = *std::next(tables.begin(), found);
    for (const SubjectAreaColumn& c : t.columns) {
        if (!isKsidColumn(c))
            columns.push_back(describedColumn(c));
    }
    return true;
}

Result<bool> StatementCatalog::handleSelectStar(const std::wstring& text)
{
    const Result<bool> notAnswered = Result<bool>::success(false);
    result_.resetResultRows();
    std::wstring areaName, tableName;
    try {
        static const boost::wregex pattern(L"(SELECT\\s+\\*\\s+FROM\\s+)(\"[^\\\"]*\")(\\.)(\"[^\\\"]*\")",
                                           kEcmaScriptIcase);
        // On the code with its quoted names: a comment or a literal holding
        // the same words names no table.
        const std::wstring names = sqllexis::withoutLiterals(text);
        boost::wsmatch match;
        if (!boost::regex_search(names, match, pattern) || !match[4].matched)
            return notAnswered;
        auto group = [&](int g) {
            return text.substr(static_cast<size_t>(match[g].first - names.cbegin()),
                               static_cast<size_t>(match.length(g)));
        };
        areaName = unquotedName(group(2));
        tableName = unquotedName(group(4));
    } catch (const boost::regex_error& e) {
        logRegexError(e);
        return notAnswered;
    }
    KSLOG(TL_INFO, L"Handling Select Star - sa:%ws, tbl:%ws", areaName, tableName);

    SubjectAreaInfo* entry = entryNamed(areaName);
    if (!entry)
        return notAnswered;
    // The table in the entry's table list; a list the server did not give
    // is the failure, with the server's reason.
    const TableInfo* table = nullptr;
    auto findTable = [&](SubjectAreaInfo& e) -> Outcome {
        table = nullptr;
        if (const Outcome described = describedTablesForStatement(e); !described)
            return described;
        for (const TableInfo& t : e.tables) {
            if (t.name == tableName) {
                table = &t;
                break;
            }
        }
        return Outcome::success();
    };
    if (const Outcome found = findTable(*entry); !found)
        return Result<bool>::failure(found);
    if (!table)
        return notAnswered;
    if (entry->report && !entry->reportDataLoaded) {
        // Loading the report's data may rebuild its table list.
        ErrorInfo why;
        if (connection_.updateReportsData(*entry, why) < 0) {
            // No columns to describe: the server's reason (a report the
            // server has no longer included).
            return Result<bool>::failure(passReportFailureOn(*entry, why));
        }
        if (!(entry = entryNamed(areaName)))
            return notAnswered;
        if (const Outcome found = findTable(*entry); !found)
            return Result<bool>::failure(found);
        if (!table)
            return notAnswered;
    }
    std::wstring server = table->server, path = table->catalogPath, name = table->name;
    result_.setNameField1(server);
    result_.setNameField2(path);
    result_.setNameField0(name);
    for (const SubjectAreaColumn& c : table->columns)
        result_.columns().push_back(columnInfoOf(c));
    KSLOG(TL_INFO, L"Found Match ... updated col info...");
    return Result<bool>::success(true);
}
