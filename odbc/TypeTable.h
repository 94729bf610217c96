// The driver's type table: the rows of SQLGetTypeInfoW and the describe
// attributes of result columns.
#pragma once
#include "ksobiee/ResultSet.h"

#include <cstdint>

struct TypeInfoRow {
    bool enabled;
    const wchar_t* typeName;
    int16_t dataType;
    int32_t columnSize;
    const wchar_t* literalPrefix;
    const wchar_t* literalSuffix;
    const wchar_t* createParams;
    int16_t nullable, caseSensitive, searchable, unsignedAttribute, fixedPrecScale, autoUniqueValue;
    int16_t minimumScale, maximumScale, sqlDataType, sqlDatetimeSub;
    int32_t numPrecRadix;
    int16_t intervalPrecision;
    // Describe values of a result column of this type.
    int32_t length;
    int16_t decimalDigits;
    int32_t octetLength;
    int16_t precision, scale;
    int32_t displaySize;
};

// All 41 rows in table order (enabled or not).
extern const TypeInfoRow kTypeTable[];
extern const size_t kTypeTableSize;

// The enabled row of the type, else the first disabled one; null when none.
const TypeInfoRow* findTypeRow(int16_t dataType);

// A number type of SQL (exact, approximate, bit).
bool isNumericSqlType(int16_t type);
// An SQL data type ODBC defines (a row of the type table, an ODBC 2
// datetime code, an interval, SQL_GUID), whether the driver offers it or not.
bool isOdbcSqlType(int16_t type);
// A C type ODBC defines for an application buffer (SQLBindCol,
// SQLBindParameter, the ARD's SQL_DESC_TYPE), SQL_C_DEFAULT included.
bool isOdbcCType(int64_t type);

// Fills a column's type attributes from its SQL type's row.
void setTypeAttributes(ColumnInfo& column);

// The 19 columns of SQLGetTypeInfoW's result.
void populateTypeInfoColumns(ResultSet& resultSet);
// SQLGetTypeInfoW's rows: every enabled row of the type asked, or all enabled
// rows for SQL_ALL_TYPES (0); the datetime types under their ODBC 3 codes
// (91, 92, 93), or their ODBC 2 codes (9, 10, 11) for an ODBC 2
// application. False for a number that is no SQL type (HY004).
bool populateTypeInfoRows(ResultSet& resultSet, int16_t dataType, bool odbc3 = true);
