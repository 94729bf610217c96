// Report references in client SQL: whether a query reads a report (a table
// named by its quoted catalog path), and the folder prefixes the catalog puts
// in front of table names when ShowFolderInTableName is on.
#pragma once
#include <string>

// True when the SQL, ignoring case, holds FROM or JOIN, white space and a
// quoted name beginning with "/". A regular-expression error is logged and gives false.
bool isReportQuery(const std::wstring& sql);

// With showFolderInTableName not 0 and a "/" in the SQL: every quoted name
// loses its first folder segment ("F/T" -> "T", "/shared/x" -> "shared/x").
// Errors are logged; the SQL keeps the replacements made before the error.
void RemoveParentTblName(std::wstring& sql, int showFolderInTableName);

// The parser form: with showFolderInTableName not 0, the table names of the
// FROM items of every query block (sub-queries included) lose their first
// folder segment; names elsewhere keep theirs. SQL that does not parse is
// left as it is.
void RemoveParentTblNameUsingParser(std::wstring& sql, int showFolderInTableName);
