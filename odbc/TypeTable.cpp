#include "odbc/TypeTable.h"

#include <sqlext.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr const wchar_t* E = L"";
// A row the driver does not offer: name and type only.
constexpr TypeInfoRow off(const wchar_t* name, int16_t type)
{
    return TypeInfoRow{false, name, type, 0, E, E, E, 0, 0, 0, 0, 0, 0, 0, 0, type, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}
} // namespace

// Text columns hold up to 65535 characters: their length and display size
// follow the column size, their octet length is what the driver hands out at
// most (UTF-16 for the wide types, UTF-8 for the narrow ones). Timestamps
// carry fractions of up to 9 digits ("yyyy-mm-dd hh:mm:ss.fffffffff").
// SQL_DATA_TYPE is the type itself, or SQL_DATETIME with the subcode for
// the datetime types. Numbers count decimal digits (radix 10).
// clang-format off
const TypeInfoRow kTypeTable[] = {
    {true, L"char", 1, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 65535, 0, 262140, 0, 0, 65535},
    {true, L"bigint", -5, 19, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, -5, 0, 10, 0, 8, 0, 8, 19, 0, 20},
    off(L"binary", -2), off(L"bit", -7), off(L"date", 9), off(L"decimal", 3), off(L"default", 99),
    {true, L"double", 8, 15, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 8, 0, 10, 0, 8, 0, 8, 15, 0, 24},
    {true, L"float", 6, 15, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 6, 0, 10, 0, 8, 0, 8, 15, 0, 24},
    off(L"guid", -11),
    {true, L"integer", 4, 10, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 4, 0, 10, 0, 4, 0, 4, 10, 0, 11},
    off(L"interval_day", 103), off(L"interval_day_to_hour", 108), off(L"interval_day_to_minute", 109),
    off(L"interval_day_to_second", 110), off(L"interval_hour", 104), off(L"interval_hour_to_minute", 111),
    off(L"interval_hour_to_second", 112), off(L"interval_minute", 105), off(L"interval_minute_to_second", 113),
    off(L"interval_month", 102), off(L"interval_second", 106), off(L"interval_year", 101),
    off(L"interval_year_to_month", 107),
    {true, L"text", -1, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, -1, 0, 0, 0, 65535, 0, 262140, 0, 0, 65535},
    off(L"longvarbinary", -4),
    {true, L"numeric", 2, 28, E, E, L"precision", 1, 0, 2, 0, 0, 0, 0, 28, 2, 0, 10, 0, 28, 0, 30, 28, 0, 30},
    {true, L"real", 7, 7, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 7, 0, 10, 0, 4, 0, 4, 7, 0, 14},
    {true, L"smallint", 5, 5, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 5, 0, 10, 0, 2, 0, 2, 5, 0, 6},
    off(L"tinyint", -6), off(L"time", 10), off(L"timestamp", 11),
    {true, L"type_date", 91, 10, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 9, 1, 0, 0, 10, 0, 6, 0, 0, 10},
    // A time of the server carries fractions of up to 9 digits
    // ("hh:mm:ss.fffffffff", 18 characters), which it hands out as text and
    // to a timestamp; it reads into a 6-byte SQL_TIME_STRUCT.
    {true, L"type_time", 92, 18, E, E, E, 1, 0, 2, 0, 0, 0, 0, 9, 9, 2, 0, 0, 18, 9, 6, 9, 0, 18},
    {true, L"type_timestamp", 93, 29, E, E, E, 1, 0, 3, 0, 0, 0, 0, 9, 9, 3, 0, 0, 29, 9, 16, 9, 0, 29},
    off(L"varbinary", -3),
    {true, L"varchar", 12, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, 12, 0, 0, 0, 65535, 0, 262140, 0, 0, 65535},
    {true, L"char", -8, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, -8, 0, 0, 0, 65535, 0, 131070, 0, 0, 65535},
    {true, L"text", -10, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, -10, 0, 0, 0, 65535, 0, 131070, 0, 0, 65535},
    {true, L"text", -9, 65535, L"'", L"'", L"length", 1, 1, 3, 0, 0, 0, 0, 0, -9, 0, 0, 0, 65535, 0, 131070, 0, 0, 65535},
    {true, L"datetime", 9, 10, E, E, E, 1, 0, 2, 0, 0, 0, 0, 0, 9, 1, 0, 0, 10, 0, 6, 0, 0, 10},
};
// clang-format on
const size_t kTypeTableSize = sizeof(kTypeTable) / sizeof(kTypeTable[0]);
static_assert(sizeof(kTypeTable) / sizeof(kTypeTable[0]) == 41, "the type table has 41 rows");

const TypeInfoRow* findTypeRow(int16_t dataType)
{
    // The row the driver offers for the type, else the first one.
    const TypeInfoRow* first = nullptr;
    for (size_t i = 0; i < kTypeTableSize; ++i) {
        if (kTypeTable[i].dataType != dataType)
            continue;
        if (kTypeTable[i].enabled)
            return &kTypeTable[i];
        if (!first)
            first = &kTypeTable[i];
    }
    return first;
}

void setTypeAttributes(ColumnInfo& column)
{
    // The BI client gives a time of day the ODBC 2 code SQL_TIME: an ODBC 3
    // driver describes it as SQL_TYPE_TIME (the Driver Manager maps the
    // datetime codes back for ODBC 2 applications).
    if (column.sqlType == SQL_TIME)
        column.sqlType = SQL_TYPE_TIME;
    else if (column.sqlType == SQL_DATE)
        column.sqlType = SQL_TYPE_DATE;
    else if (column.sqlType == SQL_TIMESTAMP)
        column.sqlType = SQL_TYPE_TIMESTAMP;
    if (const TypeInfoRow* row = findTypeRow(column.sqlType)) {
        column.columnSize = row->columnSize;
        column.length = row->length;
        column.decimalDigits = row->decimalDigits;
        column.radix = row->numPrecRadix;
        column.octetLength = row->octetLength;
        column.precision = row->precision;
        column.scale = row->scale;
        column.isUnsigned = row->unsignedAttribute;
        column.displaySize = row->displaySize;
        column.typeTableValues[0] = row->sqlDatetimeSub;
        column.typeTableValues[1] = row->searchable;
        column.typeName = row->typeName;
        column.localTypeName = row->typeName;
    }
    column.conciseType = column.sqlType;
    column.literalPrefix = L"";
    column.literalSuffix = L"";
    column.autoUniqueValue = 0;
    column.caseSensitive = 0;
    column.isNullableText = column.nullable ? L"YES" : L"NO";
    column.typeNameExtra = L"  ";
}

namespace
{
void addColumn(ResultSet& rs, const wchar_t* name, int16_t type)
{
    ColumnInfo c;
    c.name = name;
    c.sqlType = type;
    c.serverType = type;
    c.ordinal = static_cast<int32_t>(rs.columns().size());
    setTypeAttributes(c);
    rs.columns().push_back(std::move(c));
}

std::wstring number(long long v)
{
    return std::to_wstring(v);
}
} // namespace

void populateTypeInfoColumns(ResultSet& rs)
{
    struct Col {
        const wchar_t* name;
        int16_t type;
    };
    static const Col kColumns[] = {
        {L"TYPE_NAME", SQL_WVARCHAR},          {L"DATA_TYPE", SQL_SMALLINT},
        {L"COLUMN_SIZE", SQL_INTEGER},         {L"LITERAL_PREFIX", SQL_WVARCHAR},
        {L"LITERAL_SUFFIX", SQL_WVARCHAR},     {L"CREATE_PARAMS", SQL_WVARCHAR},
        {L"NULLABLE", SQL_SMALLINT},           {L"CASE_SENSITIVE", SQL_SMALLINT},
        {L"SEARCHABLE", SQL_SMALLINT},         {L"UNSIGNED_ATTRIBUTE", SQL_SMALLINT},
        {L"FIXED_PREC_SCALE", SQL_SMALLINT},   {L"AUTO_UNIQUE_VALUE", SQL_SMALLINT},
        {L"LOCAL_TYPE_NAME", SQL_WVARCHAR},    {L"MINIMUM_SCALE", SQL_SMALLINT},
        {L"MAXIMUM_SCALE", SQL_SMALLINT},      {L"SQL_DATA_TYPE", SQL_SMALLINT},
        {L"SQL_DATETIME_SUB", SQL_SMALLINT},   {L"NUM_PREC_RADIX", SQL_INTEGER},
        {L"INTERVAL_PRECISION", SQL_SMALLINT},
    };
    for (const Col& c : kColumns)
        addColumn(rs, c.name, c.type);
}

bool isOdbcCType(int64_t type)
{
    switch (type) {
    case SQL_C_CHAR:
    case SQL_C_WCHAR:
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_C_BIT:
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_BINARY:
    case SQL_C_NUMERIC:
    case SQL_C_DATE: // also SQL_DATETIME, the verbose type of the dates
    case SQL_C_TIME:
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_DATE:
    case SQL_C_TYPE_TIME:
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_GUID:
    case SQL_C_DEFAULT:
        return true;
    default:
        return type >= SQL_C_INTERVAL_YEAR && type <= SQL_C_INTERVAL_MINUTE_TO_SECOND;
    }
}

bool isOdbcSqlType(int16_t type)
{
    if (findTypeRow(type))
        return true;
    switch (type) {
    case SQL_DATE:
    case SQL_TIME:
    case SQL_TIMESTAMP:
    case SQL_GUID:
        return true;
    default:
        return type >= SQL_INTERVAL_YEAR && type <= SQL_INTERVAL_MINUTE_TO_SECOND;
    }
}

bool isNumericSqlType(int16_t type)
{
    switch (type) {
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
    case SQL_BIGINT:
    case SQL_TINYINT:
    case SQL_BIT:
        return true;
    default:
        return false;
    }
}

namespace
{
// The ODBC 2 code of a datetime type (SQL_DATE, SQL_TIME, SQL_TIMESTAMP).
int16_t odbc2Code(int16_t type)
{
    switch (type) {
    case SQL_TYPE_DATE:
        return SQL_DATE;
    case SQL_TYPE_TIME:
        return SQL_TIME;
    case SQL_TYPE_TIMESTAMP:
        return SQL_TIMESTAMP;
    default:
        return type;
    }
}
} // namespace

bool populateTypeInfoRows(ResultSet& rs, int16_t dataType, bool odbc3)
{
    // Every SQL type of the table is one ODBC knows; the driver offers some.
    if (dataType != SQL_ALL_TYPES && !findTypeRow(dataType))
        return false;
    // The ODBC 2 codes of the datetime types name the enabled rows of their
    // ODBC 3 types.
    if (dataType == SQL_DATE)
        dataType = SQL_TYPE_DATE;
    else if (dataType == SQL_TIME)
        dataType = SQL_TYPE_TIME;
    else if (dataType == SQL_TIMESTAMP)
        dataType = SQL_TYPE_TIMESTAMP;
    // Ordered by DATA_TYPE, as ODBC orders the type list. The "datetime" row
    // is the ODBC 2 twin of "type_date": a date is listed once, under the
    // code of the application's ODBC version (91, 92, 93 for ODBC 3; 9, 10,
    // 11 for ODBC 2).
    std::vector<const TypeInfoRow*> offered;
    for (size_t i = 0; i < kTypeTableSize; ++i) {
        const TypeInfoRow& t = kTypeTable[i];
        if (t.enabled && t.dataType != SQL_DATETIME && (dataType == SQL_ALL_TYPES || t.dataType == dataType))
            offered.push_back(&t);
    }
    auto listed = [odbc3](const TypeInfoRow* t) { return odbc3 ? t->dataType : odbc2Code(t->dataType); };
    std::stable_sort(offered.begin(), offered.end(),
                     [&listed](const TypeInfoRow* a, const TypeInfoRow* b) { return listed(a) < listed(b); });
    for (const TypeInfoRow* offeredRow : offered) {
        const TypeInfoRow& t = *offeredRow;
        ResultRow row;
        row.addCString(t.typeName);
        row.push_back(number(listed(&t)));
        row.push_back(number(t.columnSize));
        row.addCString(t.literalPrefix);
        row.addCString(t.literalSuffix);
        row.addCString(t.createParams);
        for (int16_t v : {t.nullable, t.caseSensitive, t.searchable})
            row.push_back(number(v));
        // UNSIGNED_ATTRIBUTE: NULL for a type that is not a number.
        row.push_back(isNumericSqlType(t.dataType) ? number(t.unsignedAttribute) : std::wstring());
        for (int16_t v : {t.fixedPrecScale, t.autoUniqueValue})
            row.push_back(number(v));
        row.addCString(t.typeName);
        for (int16_t v : {t.minimumScale, t.maximumScale, t.sqlDataType, t.sqlDatetimeSub})
            row.push_back(number(v));
        row.push_back(number(t.numPrecRadix));
        row.push_back(number(t.intervalPrecision));
        rs.rows().push_back(std::move(row));
    }
    return true;
}
