// The column a parameter marker is compared with. Applications that bind
// every value as text (PHP's odbc_execute and PDO_ODBC, Perl's DBD::ODBC)
// bind it with the SQL type SQLDescribeParam gives, and the driver writes a
// value into the statement by that type: a marker compared with a number or
// date column must be described as that column, or the value goes as a
// quoted text the BI server refuses to compare with the column.
//
// The statement is read by its structure (core/SqlLexis.h: literals, quoted
// names and comments are not code): a marker that is a whole operand of
//   col <op> ?   ? <op> col        (=, <>, !=, <, >, <=, >=)
//   col [NOT] IN (..., ?, ...)
//   col [NOT] BETWEEN ? AND ?      (either marker)
//   col [NOT] LIKE ?               (character columns only)
// where col is a column reference ("T"."C", "Area"."T"."C", T.C, "C", or
// qualified by an alias of the FROM list) of a table the marker's query
// block reads, takes that column's type. Anything else (expressions,
// functions, sub-queries as the other operand, a name two tables have, a
// column the catalog does not know, a derived table the name may belong to)
// has no column: the caller describes the marker as it would otherwise.
#pragma once
#include "ksobiee/ResultSet.h"

#include <functional>
#include <string>
#include <vector>

namespace paramcolumns
{

// The columns of the table "area"."table" as the catalog describes them
// (type attributes filled, as SQLColumns gives them); false when the
// catalog does not know the table.
using TableColumns =
    std::function<bool(const std::wstring& area, const std::wstring& table, std::vector<ColumnInfo>& columns)>;

// The column the marker that starts at markerAt (the index of its "?" in
// text) is compared with, into column. False when there is none or it is
// not known for certain.
bool markerColumn(const std::wstring& text, size_t markerAt, const TableColumns& tableColumns, ColumnInfo& column);

// How SQLDescribeParam describes a marker compared with column: as the
// column, except that a marker compared with an integer column (TINYINT,
// SMALLINT, INTEGER, BIGINT) is described as DOUBLE (size 15, no decimal
// digits). "Amount" < ? may be given 12.9, and "Amount" = ? 12.5, which
// mean something other than 12: clients that bind by the description (PHP,
// pyodbc's fast_executemany with floats) would otherwise have the fraction
// cut, or refused, by the integer type they were told to bind. (pyodbc's
// fast_executemany binds a Python int as a whole number whatever the
// description, so a large int is not rounded to a double's 53 bits.)
struct MarkerDescription {
    int16_t sqlType = 0;
    uint64_t columnSize = 0;
    int16_t decimalDigits = 0;
};
MarkerDescription describeMarker(const ColumnInfo& column);

// The one name of names that is name: the name as written, or else the one
// name alike with letter case folded. -1 when there is none or more than one.
int matchingName(const std::vector<std::wstring>& names, const std::wstring& name);

} // namespace paramcolumns
