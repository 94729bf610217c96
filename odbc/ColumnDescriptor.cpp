/*
 * Finds out which subject area and table a query reads, and keeps that with the other text fields
 * of a result column. A small scanner, not an SQL parser, walks the first FROM clause and collects
 * the items written as two quoted names; what it can't settle stays empty. The resulting origin is
 * then combined with the column's own texts in its attribute map, keyed by descriptor field id,
 * where later lookups find them.
 */
#include "odbc/ColumnDescriptor.h"

#include <sql.h>
#include <sqlext.h>

#include <cwctype>
#include <vector>

namespace
{

// The underscore counts as part of a word, so FROM_DATE is not taken for the keyword FROM.
bool isWordChar(wchar_t c)
{
    return std::iswalnum(c) || c == L'_';
}

// The keyword at position i (any case, not inside a longer word).
bool keywordAt(const std::wstring& text, size_t i, const wchar_t* keyword)
{
    // Only the text is upper-cased, so the keyword must be passed in capitals. After the loop k is
    // its length, which places the check of the character behind it.
    size_t k = 0;
    for (; keyword[k]; ++k) {
        if (i + k >= text.size() || static_cast<wchar_t>(std::towupper(text[i + k])) != keyword[k])
            return false;
    }
    return (i == 0 || !isWordChar(text[i - 1])) && (i + k >= text.size() || !isWordChar(text[i + k]));
}

size_t skipBlanks(const std::wstring& text, size_t i)
{
    while (i < text.size() && std::iswspace(text[i]))
        ++i;
    return i;
}

// A double-quoted name at i ("" inside stands for one quote); npos when there
// is none.
size_t quotedName(const std::wstring& text, size_t i, std::wstring& name)
{
    if (i >= text.size() || text[i] != L'"')
        return std::wstring::npos;
    // The name is cleared only once an opening quote is found, and an unclosed one leaves the part
    // read so far in it; use it only when the result is not npos. The text "a""b" gives a"b.
    name.clear();
    for (++i; i < text.size(); ++i) {
        if (text[i] == L'"') {
            if (i + 1 < text.size() && text[i + 1] == L'"') {
                name += L'"';
                ++i;
                continue;
            }
            return i + 1;
        }
        name += text[i];
    }
    return std::wstring::npos;
}

// "subject area"."table" at i; npos when the text holds something else.
size_t qualifiedTable(const std::wstring& text, size_t i, std::wstring& area, std::wstring& table)
{
    // Blanks may stand on both sides of the dot. The area can already be filled when the table
    // part fails, so both outputs count only with a result other than npos.
    i = quotedName(text, i, area);
    if (i == std::wstring::npos)
        return i;
    i = skipBlanks(text, i);
    if (i >= text.size() || text[i] != L'.')
        return std::wstring::npos;
    return quotedName(text, skipBlanks(text, i + 1), table);
}

} // namespace

ColumnOrigin queryOrigin(const std::wstring& text, const std::wstring& catalog)
{
    ColumnOrigin origin;
    origin.catalog = catalog;
    // Every item after FROM, JOIN or a comma of the first FROM clause;
    // string literals are skipped.
    std::vector<std::pair<std::wstring, std::wstring>> items;
    bool inFrom = false;
    bool inCondition = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\'') {
            // A doubled quote needs no case of its own: 'it''s' is skipped as two literals in a
            // row. An unclosed literal ends the scan, and the items found before it still count.
            const size_t end = text.find(L'\'', i + 1);
            if (end == std::wstring::npos)
                break;
            i = end;
            continue;
        }
        const bool from = keywordAt(text, i, L"FROM");
        const bool join = inFrom && keywordAt(text, i, L"JOIN");
        // Commas of a join condition ("ON f(a, b)") separate no FROM items.
        if (inFrom && keywordAt(text, i, L"ON"))
            inCondition = true;
        if (join)
            inCondition = false;
        const bool comma = inFrom && !inCondition && c == L',';
        if (inFrom && (keywordAt(text, i, L"WHERE") || keywordAt(text, i, L"GROUP") || keywordAt(text, i, L"ORDER") ||
                       keywordAt(text, i, L"HAVING") || c == L')'))
            break;
        if (!from && !join && !comma)
            continue;
        if (from && inFrom)
            break;
        inFrom = true;
        // Steps over the four letters of FROM or JOIN, or over the single comma, to where the
        // item's first quote is expected.
        const size_t start = skipBlanks(text, i + (from ? 4 : join ? 4 : 1));
        std::wstring area, table;
        const size_t end = qualifiedTable(text, start, area, table);
        if (end == std::wstring::npos) {
            if (from && start < text.size() && text[start] == L'(')
                return origin; // a sub-query: its columns' origin is not known here
            continue;
        }
        items.emplace_back(area, table);
        // The loop's own increment then lands exactly on the character after the table name, so a
        // comma directly behind it is still seen.
        i = end - 1;
    }
    if (items.empty())
        return origin;
    origin.schema = items.front().first;
    // The schema holds for all the columns only if every item names the same area, compared
    // exactly, case included. Items from "A" and "B" leave it empty.
    for (const auto& item : items) {
        if (item.first != origin.schema) {
            origin.schema.clear();
            break;
        }
    }
    // Two items leave the table empty even when both name the same table, as in a self-join.
    if (items.size() == 1)
        origin.table = items.front().second;
    return origin;
}

void fillDescriptorFields(ColumnInfo& column, const ColumnOrigin& origin)
{
    // The column's type texts may be null pointers, from which no std::wstring may be built; they
    // become empty texts.
    auto text = [](const wchar_t* s) { return std::wstring(s ? s : L""); };
    const std::wstring& table = column.tableName.empty() ? origin.table : column.tableName;
    column.attributes[SQL_DESC_TYPE_NAME] = text(column.typeName);
    column.attributes[SQL_DESC_LOCAL_TYPE_NAME] = text(column.localTypeName);
    column.attributes[SQL_DESC_LITERAL_PREFIX] = text(column.literalPrefix);
    column.attributes[SQL_DESC_LITERAL_SUFFIX] = text(column.literalSuffix);
    column.attributes[SQL_DESC_TABLE_NAME] = table;
    column.attributes[SQL_DESC_BASE_TABLE_NAME] = table;
    column.attributes[SQL_DESC_SCHEMA_NAME] = origin.schema;
    column.attributes[SQL_DESC_CATALOG_NAME] = origin.catalog;
    column.attributes[SQL_DESC_LABEL] = column.name;
    column.attributes[SQL_DESC_NAME] = column.name;
    column.attributes[SQL_DESC_BASE_COLUMN_NAME] = column.name;
}

const std::wstring* descriptorText(const ColumnInfo& column, int field)
{
    // Null means the field has no entry at all; a field filled with nothing gives a pointer to an
    // empty text. The pointer leads into the column's map and lives no longer than that entry.
    auto it = column.attributes.find(field);
    return it == column.attributes.end() ? nullptr : &it->second;
}
