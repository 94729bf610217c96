// Report column mapping: numbering the report's columns by their s_N aliases,
// pairing the schema columns with the XML schema's friendly headings, hiding
// calculated helper columns, and keeping names unique and bounded.
#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/ksobiee.h"
#include "reports/ReportParse.h"
#include "reports/ReportSqlText.h"
#include "reports/ReportTables.h"
#include "sqlparser/SqlItems.h"

#include <set>

using namespace reportsql;

namespace
{

// Lengths are counted in wchar_t units, since names are cut with resize and substr on wide
// strings.
constexpr size_t kMaxNameChars = 125;
constexpr size_t kMaxNameCharsPowerBI = 100;

// Null settings are allowed: getAppConstants() then supplies the client family, so callers pass
// their pointer on unchecked.
int clientFamilyOf(const AppConstants* settings)
{
    return (settings ? settings : &getAppConstants())->clientFamily();
}

// Tries the XML column's SQL formula against the expression; the formula is
// trimmed in place first.
void numberMatchingColumn(ResultSet& xmlColumns, const std::wstring& expression, const std::wstring& alias)
{
    for (ColumnInfo& column : xmlColumns.columns()) {
        column.sqlFormula = trimmed(column.sqlFormula);
        // Letter case and blanks are ignored here because the same formula may be spaced
        // differently in the XML and in the query.
        if (compareIgnoringCaseAndBlanks(column.sqlFormula, expression) != 0)
            continue;
        int32_t number = 0;
        // An alias such as s_12 gives sid 12. When the alias holds no number the column keeps the
        // sid it had.
        if (aliasNumber(alias, number)) {
            column.sid = number;
            KSLOG(TL_INFO3, L"Matched column [%ws] with report ID [%d]", column.name, number);
        }
        // The first column with this formula ends the search, even when its alias gave no number,
        // so one select item numbers at most one column.
        return;
    }
}

} // namespace

// Note_unique_report_names: a report table's column names are unique. Where
// renaming (two columns of one table heading), truncation or a "Prompt-"
// heading gives a name an earlier column already has, "_<n>" is appended
// with the smallest n from 2 that makes it unique, inside the length bound.
void makeReportColumnNamesUnique(std::vector<ColumnInfo>& columns, size_t limit)
{
    // Holds the final names of the columns already passed. Comparison is exact, so names that
    // differ in case alone count as different.
    std::set<std::wstring> taken;
    for (ColumnInfo& column : columns) {
        if (taken.count(column.name)) {
            // The suffix is always put on the original name, not on the previous candidate: three
            // columns called Sales become Sales, Sales_2 and Sales_3.
            const std::wstring base = column.name;
            for (int n = 2;; ++n) {
                const std::wstring suffix = L"_" + std::to_wstring(n);
                // The base gives way to the suffix: with limit 125, a 125-character name keeps its
                // first 123 characters and gets _2. A limit no longer than the suffix leaves an
                // empty base, as the plain subtraction would wrap around in size_t.
                std::wstring candidate = base.size() + suffix.size() > limit
                                             ? base.substr(0, limit > suffix.size() ? limit - suffix.size() : 0)
                                             : base;
                candidate += suffix;
                if (!taken.count(candidate)) {
                    KSLOG(TL_WARN, L"[reportsColName]: Renamed [%ws] as [%ws]", base, candidate);
                    column.name = candidate;
                    break;
                }
            }
        }
        // The name is recorded after any renaming, so a later column that really is called Sales_2
        // meets the generated one and becomes Sales_2_2.
        taken.insert(column.name);
    }
}

size_t reportColumnNameLimit(int clientFamily)
{
    return clientFamily == 2 ? kMaxNameCharsPowerBI : kMaxNameChars;
}

namespace
{

// Step 4 of the mapping: a long name without a friendly heading gets "C<n>_"
// in front; every name is bounded.
void boundNameLengths(ResultSet& schemaColumns, bool powerBICut)
{
    for (ColumnInfo& column : schemaColumns.columns()) {
        // The sid goes in front because the cut below removes the end: a 130-character name with
        // sid 7 grows to 133 characters and is cut to 125, still starting with C7_. Long names
        // that differ only in their tails thus stay apart.
        if (!column.matched && column.name.size() > kMaxNameChars) {
            column.name = L"C" + std::to_wstring(column.sid) + L"_" + column.name;
            KSLOG(TL_WARN, L"[reportsColName]: unable to find friendly Name for [%ws].[%ws]", schemaColumns.tableName(),
                  column.name);
        }
        if (column.name.size() > kMaxNameChars) {
            column.name.resize(kMaxNameChars);
            KSLOG(TL_INFO, L"[reportsColName]: truncated colName [%ws].[%ws]", schemaColumns.tableName(), column.name);
            if (powerBICut) {
                column.name.resize(kMaxNameCharsPowerBI);
                KSLOG(TL_INFO, L"[reportsColName]: PBI truncated colName [%ws].[%ws]", schemaColumns.tableName(),
                      column.name);
            }
        }
    }
    // This must follow the cuts, since two long names with the same beginning can become equal
    // through them.
    makeReportColumnNamesUnique(schemaColumns.columns(), powerBICut ? kMaxNameCharsPowerBI : kMaxNameChars);
}

} // namespace

// Gives the XML columns their sid by reading the query's select items with patterns: each item's
// expression is compared with the columns' formulas, and its s_N alias supplies the number. With
// sawFormulas nothing is done, because mapXMLandSQLtables then takes the numbers from the formulas
// themselves.
void getS_idfromQuery_1(ResultSet& xmlColumns, std::wstring query, bool sawFormulas)
{
    KSFUNC(TL_FUNC2, "getS_idfromQuery_1");
    if (sawFormulas)
        return;
    static const boost::wregex fromAtLineStart(L"^FROM", boost::regex::perl | boost::regex::icase);
    static const boost::wregex sName(L"((s_)([0-9])+)", boost::regex::perl);
    static const boost::wregex selectKeyword(L"\\ASELECT(\\s+DISTINCT)?\\s+", boost::regex::perl | boost::regex::icase);
    try {
        // The items are read on the query's code (Note_report_code_reading):
        // an s_N, a FROM or a line start inside a literal or a comment is
        // none; the expressions are taken from the query itself.
        const std::wstring code = sqllexis::codeOnly(query);
        size_t from = 0;
        // Every round consumes a non-empty match, so the walk moves on.
        while (from < code.size()) {
            boost::wsmatch m;
            if (!searchCode(code, from, m, selectItem()) || m.length(0) == 0)
                break;
            // Group 2 of selectItem() is the expression and group 8 the s_N alias. The match is
            // made on code but the text is cut from query, so literals keep their contents.
            std::wstring expression = trimmed(groupText(query, code, m, 2));
            // The walk starts at the query's head: the first item's text
            // holds the SELECT keyword, which is no part of its expression.
            boost::wsmatch head;
            const std::wstring expressionCode = sqllexis::codeOnly(expression);
            // For the query head "SELECT DISTINCT 0 s_0" the expression is first "SELECT DISTINCT
            // 0"; removing the keyword leaves "0", which can equal a column's formula. The pattern
            // is anchored with \A, so a SELECT further inside the expression stays.
            if (searchCode(expressionCode, 0, head, selectKeyword))
                expression =
                    trimmed(expression.substr(groupBegin(expressionCode, head) + static_cast<size_t>(head.length(0))));
            if (!expression.empty())
                numberMatchingColumn(xmlColumns, expression, groupText(query, code, m, 8));
            from = groupBegin(code, m) + static_cast<size_t>(m.length(0));
            const std::wstring rest = code.substr(from);
            // The match has consumed the blanks and commas after the alias, so rest may begin
            // directly with FROM, and its head counts as a line start. If an s_N still follows, as
            // in a further SELECT, the walk goes on.
            if (boost::regex_search(rest, fromAtLineStart) && !boost::regex_search(rest, sName))
                break;
        }
    } catch (const std::exception& e) {
        logPatternFailure(L"getS_idfromQuery_1 : ", e);
        // A pattern can fail at run time, for example when matching becomes too complex. The
        // parser then reads the query from the start; sids set before the failure stay unless it
        // sets them again.
        getSidUsingParser(xmlColumns, query, 0);
    }
}

// Does the numbering from the parse tree instead of patterns, for the first block's select list. A
// nonzero skip, or a query that gives no block, leaves the columns untouched.
void getSidUsingParser(ResultSet& xmlColumns, std::wstring query, int skip)
{
    KSFUNC(TL_FUNC2, "getSidUsingParser");
    if (skip != 0)
        return;
    ReportParse parsed(query);
    const kssqlparser::QueryBlockInfo* first = parsed.first();
    if (!first)
        return;
    for (const kssqlparser::SelectItemInfo& item : first->selectItems) {
        if (item.expression.empty())
            continue;
        numberMatchingColumn(xmlColumns, item.expression, item.alias);
    }
}

// Renames the schema columns in place, in four steps whose order matters: headings are assigned,
// equal names are flagged, flagged names are changed, and lengths are bounded last because the
// renaming makes names longer. Connections with useWsdlV5 take the simpler 10g mapping instead.
void CQuorvaneEx::mapXMLandSQLtables(ResultSet& xmlColumns, ResultSet& schemaColumns, bool sawFormulas)
{
    if (connection.useWsdlV5) {
        mapXMLandSQLtables10g(xmlColumns, schemaColumns);
        return;
    }
    KSFUNC(TL_FUNC2, "CQuorvaneEx::mapXMLandSQLtables");
    if (xmlColumns.columns().empty())
        KSLOG(TL_WARN, L"WARNING: xmlQueryTableinfo is empty");
    std::vector<ColumnInfo>& schema = schemaColumns.columns();

    // 1. Matching.
    for (const ColumnInfo& x : xmlColumns.columns()) {
        // -1 means that the formula names no report column, and the sid comparison below is then
        // skipped.
        int32_t n = -1;
        if (sawFormulas && x.sqlFormula.compare(0, 4, L"saw_") == 0) {
            int32_t number = 0;
            // A formula too short or not numeric after "saw_" names no column.
            if (numberAt(x.sqlFormula, 4, number)) {
                // The formula saw_3 gives 3, to be compared with the schema column's sid.
                n = number;
                KSLOG(TL_INFO3, L"Matched column [%ws] with report ID [%d]", x.sqlFormula, n);
            }
        }
        if (x.name.empty())
            continue;
        // The first schema column that fits, in schema order, takes the heading. Prompt columns
        // are passed over and keep their names.
        for (ColumnInfo& s : schema) {
            if (s.prompt)
                continue;
            bool byFormula = false;
            bool fits;
            if (!sawFormulas) {
                fits = s.sid == x.sid && s.sqlType == x.sqlType;
            } else {
                // An equal formula text is enough by itself. A match by number must also agree on
                // the SQL type.
                byFormula = x.sqlFormula == s.displayFormula;
                fits = byFormula || (n != -1 && s.sid == n && s.sqlType == x.sqlType);
            }
            if (!fits)
                continue;
            if (byFormula)
                KSLOG(TL_INFO3, L"XMLInfoTable column [%ws] matched with SQLTableInfo column [%ws]", x.name, s.name);
            else
                KSLOG(
                    TL_INFO3,
                    L"XMLInfoTable column [%ws] matched with SQLTableInfo column [%ws]\tSID: [%d]    DataType: [%d]\t",
                    x.name, s.name, sawFormulas ? n : x.sid, static_cast<int>(x.sqlType));
            s.name = x.name;
            // The table name is kept for step 3, where it tells equal headings apart; an empty one
            // does not overwrite what the schema column has.
            if (!x.tableName.empty())
                s.tableName = x.tableName;
            s.matched = 1;
            break;
        }
    }

    // 2. Duplicates and hiding.
    for (size_t i = 0; i < schema.size(); ++i) {
        // Names are just flagged here, on both sides of a pair. Renaming at once would hide the
        // first name from a third column that shares it.
        for (size_t j = i + 1; j < schema.size(); ++j)
            if (schema[j].name == schema[i].name) {
                schema[j].duplicate = 1;
                schema[i].duplicate = 1;
            }
        // A column named 0 keeps the hidden flag it came with, and so does one that
        // hideCalculatedColumns() picks out, unless that call changes it.
        if (schema[i].name != L"0" && !hideCalculatedColumns(schema[i]))
            schema[i].hidden = 0;
    }

    // 3. Renaming.
    for (ColumnInfo& s : schema) {
        if (!s.duplicate)
            continue;
        KSLOG(TL_WARN, L"[reportsColName]: Found 2 columns with same name [%ws]", s.name);
        // Every column of an equal group is renamed: Amount of table Sales becomes Sales-Amount,
        // and without a table name Amount with sid 3 becomes Amount_3. Two equal headings of one
        // table are still equal afterwards and are separated by the last step.
        s.name = s.tableName.empty() ? s.name + L"_" + std::to_wstring(s.sid) : s.tableName + L"-" + s.name;
        KSLOG(TL_WARN, L"Renamed it as [%ws]", s.name);
    }

    // 4. Length (and Note_unique_report_names).
    boundNameLengths(schemaColumns, clientFamilyOf(settings) == 2);
}

// The mapping for useWsdlV5 connections. It pairs columns by sid and SQL type alone, so the XML
// columns need their sids before this call; formulas and table names play no part.
void CQuorvaneEx::mapXMLandSQLtables10g(ResultSet& xmlColumns, ResultSet& schemaColumns)
{
    KSFUNC(TL_FUNC2, "CQuorvaneEx::mapXMLandSQLtables10g");
    if (xmlColumns.columns().empty())
        KSLOG(TL_WARN, L"WARNING: xmlQueryTableinfo is empty");
    std::vector<ColumnInfo>& schema = schemaColumns.columns();
    for (const ColumnInfo& x : xmlColumns.columns()) {
        if (x.name.empty())
            continue;
        for (ColumnInfo& s : schema) {
            if (s.prompt || s.sid != x.sid || s.sqlType != x.sqlType)
                continue;
            KSLOG(TL_INFO3,
                  L"XMLInfoTable column [%ws] matched with SQLTableInfo column [%ws]\tSID: [%d]    DataType: [%d]\t",
                  x.name, s.name, x.sid, static_cast<int>(x.sqlType));
            s.name = x.name;
            s.matched = 1;
            break;
        }
    }
    for (size_t i = 0; i < schema.size(); ++i)
        for (size_t j = i + 1; j < schema.size(); ++j)
            if (schema[j].name == schema[i].name) {
                KSLOG(TL_WARN, L"[reportsColName]: Found 2 columns with same name [%ws]", schema[i].name);
                // Unlike in the other mapping, the earlier column keeps its name and the later one
                // gets its sid: Amount with sids 1 and 4 becomes Amount and Amount_4.
                schema[j].name += L"_" + std::to_wstring(schema[j].sid);
                KSLOG(TL_WARN, L"Renamed them as [%ws] and [%ws]", schema[i].name, schema[j].name);
            }
    for (ColumnInfo& s : schema)
        if (s.name != L"0")
            s.hidden = 0;
    // The 125-character bound is used here whatever the client family.
    boundNameLengths(schemaColumns, false);
}

// Hides the schema columns whose select item starts with one of the helper keywords, found through
// the item's s_N alias. An item such as "REPORT_SUM(x) s_4" hides the columns with sid 4.
void CQuorvaneEx::hideCalculatedColumnsfromQuery(ResultSet& schemaColumns, std::wstring query, bool sawFormulas)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx::hideCalculatedColumnsfromQuery");
    if (sawFormulas)
        return;
    // In Boost's Perl syntax ^ also matches after a line break inside the text, so a keyword that
    // opens a later line of an expression counts too, as THEN can in a CASE. The list for client
    // family 2 leaves THEN out.
    static const boost::wregex calculated(
        L"(^REPORT_SUM)|(^REPORT_AGGREGATE)|(^AGGREGATE)|(^THEN)|(^SORTKEY)|(^DESCRIPTOR_IDOF)",
        boost::regex::perl | boost::regex::icase);
    static const boost::wregex calculatedPowerBI(
        L"(^REPORT_SUM)|(^REPORT_AGGREGATE)|(^AGGREGATE)|(^SORTKEY)|(^DESCRIPTOR_IDOF)",
        boost::regex::perl | boost::regex::icase);
    const boost::wregex& keyword = clientFamilyOf(settings) == 2 ? calculatedPowerBI : calculated;
    try {
        // Read on the query's code (Note_report_code_reading).
        const std::wstring code = sqllexis::codeOnly(query);
        size_t from = 0;
        boost::wsmatch block;
        while (searchCode(code, from, block, selectFrom()) && block.length(0) > 0) {
            const size_t listAt = groupBegin(code, block, 2);
            const std::wstring list = groupText(query, code, block, 2);
            // Cut at the same place and length as list, so that positions found in one are valid
            // in the other.
            const std::wstring listCode = code.substr(listAt, list.size());
            size_t at = 0;
            boost::wsmatch item;
            while (at < listCode.size() && searchCode(listCode, at, item, selectItemFlat()) && item.length(0) > 0) {
                // In selectItemFlat() the alias is group 6, not group 8 as in selectItem(),
                // because the two patterns have different numbers of groups.
                const std::wstring expression = trimmed(groupText(list, listCode, item, 2));
                int32_t number = 0;
                if (!expression.empty() && aliasNumber(groupText(list, listCode, item, 6), number) &&
                    boost::regex_search(expression, keyword)) {
                    for (ColumnInfo& column : schemaColumns.columns())
                        if (column.sid == number && !column.hidden)
                            column.hidden = 1;
                }
                at = groupBegin(listCode, item) + static_cast<size_t>(item.length(0));
            }
            // The search resumes right after the FROM keyword, so a SELECT nested in the FROM
            // clause is read as a block of its own.
            from = groupBegin(code, block) + static_cast<size_t>(block.length(0));
        }
    } catch (const std::exception& e) {
        // There is no second attempt with the parser here; columns hidden before the failure stay
        // hidden.
        logPatternFailure(L"hideCalculatedColumnsfromQuery : ", e);
    }
}

// Takes sids from the query by position: the schema column at index i gets the number of the
// select item at index i, as far as both lists reach. This relies on the two being in the same
// order.
void CQuorvaneEx2::modifyTableInfoFor12C(ResultSet& schemaColumns, const std::wstring& query)
{
    KSFUNC(TL_FUNC2, "CQuorvaneEx2::modifyTableInfoFor12C");
    if (schemaColumns.columns().empty())
        return;
    ReportParse parsed(query);
    const kssqlparser::QueryBlockInfo* first = parsed.first();
    if (!first)
        return;
    std::vector<ColumnInfo>& schema = schemaColumns.columns();
    for (size_t i = 0; i < schema.size() && i < first->selectItems.size(); ++i) {
        // Columns whose display formula refers to saw_ keep their present sid.
        if (schema[i].displayFormula.find(L"saw_") != std::wstring::npos)
            continue;
        int32_t number = 0;
        if (aliasNumber(first->selectItems[i].alias, number))
            schema[i].sid = number;
    }
}

// Adds s_N aliases to select items of the first block that lack them and rewrites reportSql from
// the changed tree. Numbers continue from the last one met: "0 s_0, A, B s_5, C" gives A the alias
// s_1 and C the alias s_6.
void CQuorvaneEx2::UpdateMissingColumnsSid(std::wstring& reportSql)
{
    KSFUNC(TL_FUNC, "CQuorvaneEx2::UpdateMissingColumnsSid");
    ReportParse parsed(reportSql);
    const kssqlparser::QueryBlockInfo* first = parsed.first();
    // SQL that does not parse is left as it is (the caller's own parse says
    // why); a union's branches keep their aliases, which the union steps
    // number.
    if (!first || first->hasUnion)
        return;
    static const boost::wregex endsInSName(LR"re(\b((s_)([0-9])+)\z)re", boost::regex::perl);
    kssqlparser::CSqlSelectList* list = first->block ? first->block->selectList : nullptr;
    if (!list)
        return;
    // Starting at -1 makes the first added alias s_0 when no numbered item comes before it.
    int32_t counter = -1;
    bool added = false;
    // The descriptions and the tree nodes are walked side by side: the description tells whether
    // an alias exists, the node receives the new one.
    for (size_t i = 0; i < first->selectItems.size() && i < list->items.size(); ++i) {
        const kssqlparser::SelectItemInfo& item = first->selectItems[i];
        int32_t number = 0;
        if (aliasNumber(item.alias, number)) {
            counter = number;
            continue;
        }
        if (!item.alias.empty() && item.alias.find(L"s_") != std::wstring::npos)
            continue; // an alias with "s_" that names no number is left alone
        // Here the s_N name is already the end of the expression text, so a second one is not
        // added.
        if (boost::regex_search(item.expression, endsInSName))
            continue;
        auto* node = dynamic_cast<kssqlparser::CSqlExpressionList*>(list->items[i]);
        if (!node)
            continue;
        // Counted up after the checks, so that a skipped item uses no number.
        ++counter;
        node->addExpression(kssqlparser::NK_EXPR_ALIAS, wideToUtf8Lenient(L"s_" + std::to_wstring(counter)).c_str());
        added = true;
    }
    // Without an addition the caller's text stays exactly as it was, not replaced by text
    // regenerated from the tree.
    if (added) {
        list->organize();
        reportSql = parsed.sql();
    }
}
