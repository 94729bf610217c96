// The text fields of a result column's implementation row descriptor, which
// SQLColAttributeW answers: kept in the column's attribute map under their
// descriptor field ids. The numeric fields are the column's own members.
#pragma once
#include "ksobiee/ResultSet.h"

#include <string>

// Where a result column comes from, as far as the driver knows it: the
// catalog (the data source's server, as SQLTablesW names it), the schema
// (the subject area) and the table.
struct ColumnOrigin {
    std::wstring catalog;
    std::wstring schema;
    std::wstring table;
};

// The origin of a query's columns: the subject area and table of the first
// FROM item written "subject area"."table" in the client's text; the table
// only when the FROM clause names no other.
ColumnOrigin queryOrigin(const std::wstring& text, const std::wstring& catalog);

// Fills the column's text fields: type and local type names, literal prefix
// and suffix, table and base table (the column's own table heading when the
// server gave one, else the origin's table), schema, catalog, label, name
// and base column name.
void fillDescriptorFields(ColumnInfo& column, const ColumnOrigin& origin);

// A text field of the column; null when it has none.
const std::wstring* descriptorText(const ColumnInfo& column, int field);
