// Connection strings and the ODBC.INI merge, parameter markers and their
// substitution, and cell conversion into every C type with any buffer size
// (guard bytes around the target catch a write past the given size).
#include "FuzzSupport.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "ksobiee/ResultSet.h"
#include "odbc/CellConversion.h"
#include "odbc/DSNinfo.h"
#include "odbc/DsnStore.h"
#include "statement/catalog/ParameterColumns.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Sets the scratch folder before the first input, so that code reading ALLUSERSPROFILE later finds
// the private path.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

namespace
{
// Keeps the DSN sections in memory, as DSN name to key to value, so the merge runs without a real
// ODBC.INI and each input starts from a fresh store.
class FuzzDsnStore : public DsnStore
{
  public:
    std::map<std::wstring, std::map<std::wstring, std::wstring>> sections;
    // count comes first because operator[] would create the missing section. A section without
    // keys is reported as not existing.
    bool sectionExists(const std::wstring& dsn) override { return sections.count(dsn) && !sections[dsn].empty(); }
    std::wstring readKey(const std::wstring& dsn, const std::wstring& key) override
    {
        // Lookups use find so that reading adds no entries. A missing section, a missing key and a
        // key with an empty value all give the same empty string.
        auto s = sections.find(dsn);
        if (s == sections.end())
            return std::wstring();
        auto k = s->second.find(key);
        return k == s->second.end() ? std::wstring() : k->second;
    }
    bool writeDsn(const std::wstring& dsn, const std::wstring& driver) override
    {
        // Assigning the whole map drops the keys the section had before, leaving Driver alone;
        // writeKey in contrast keeps the others and creates the section when needed.
        sections[dsn] = {{L"Driver", driver}};
        return true;
    }
    bool writeKey(const std::wstring& dsn, const std::wstring& key, const std::wstring& value) override
    {
        sections[dsn][key] = value;
        return true;
    }
    bool removeDsn(const std::wstring& dsn) override { return sections.erase(dsn) > 0; }
};

// Codes without a case in fixedSize, such as SQL_C_INTERVAL_DAY and 999, get a target of exactly
// bufferLength bytes in convertOne.
const SQLSMALLINT kCTypes[] = {
    SQL_C_CHAR,      SQL_C_WCHAR,          SQL_C_SSHORT,  SQL_C_USHORT,       SQL_C_SLONG,
    SQL_C_ULONG,     SQL_C_FLOAT,          SQL_C_DOUBLE,  SQL_C_BIT,          SQL_C_STINYINT,
    SQL_C_UTINYINT,  SQL_C_SBIGINT,        SQL_C_UBIGINT, SQL_C_BINARY,       SQL_C_TYPE_DATE,
    SQL_C_TYPE_TIME, SQL_C_TYPE_TIMESTAMP, SQL_C_DATE,    SQL_C_TIME,         SQL_C_TIMESTAMP,
    SQL_C_NUMERIC,   SQL_C_DEFAULT,        SQL_C_GUID,    SQL_C_INTERVAL_DAY, 999};
const int16_t kSqlTypes[] = {sqltype::WVARCHAR, sqltype::NUMERIC, sqltype::INTEGER,   sqltype::FLOAT,
                             sqltype::DOUBLE,   sqltype::TIME,    sqltype::TYPE_DATE, sqltype::TYPE_TIMESTAMP};

// The fixed size ODBC writes for a C type whatever the buffer length says.
size_t fixedSize(SQLSMALLINT cType)
{
    switch (cType) {
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
        return 2;
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_FLOAT:
        return 4;
    case SQL_C_DOUBLE:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
        return 8;
    case SQL_C_BIT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
        return 1;
    case SQL_C_TYPE_DATE:
    case SQL_C_DATE:
        return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TYPE_TIME:
    case SQL_C_TIME:
        return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP:
        return sizeof(SQL_TIMESTAMP_STRUCT);
    case SQL_C_NUMERIC:
        return sizeof(SQL_NUMERIC_STRUCT);
    case SQL_C_GUID:
        return sizeof(SQLGUID);
    default:
        // Zero tells convertOne that the type has no fixed size, so the buffer length decides, as
        // for SQL_C_CHAR and SQL_C_BINARY.
        return 0;
    }
}

// Draws one conversion from the input and runs it between two guard areas, aborting when a guard
// byte changes. The order of the draws is part of the input format: changing it gives saved inputs
// another meaning.
void convertOne(FuzzedDataProvider& in)
{
    const int16_t sqlType = in.PickValueInArray(kSqlTypes);
    const SQLSMALLINT cType = in.PickValueInArray(kCTypes);
    const SQLLEN bufferLength = in.ConsumeIntegralInRange<SQLLEN>(0, 64);
    const bool withIndicator = in.ConsumeBool();
    const bool piecewise = in.ConsumeBool();
    const std::wstring cell = utf8ToWideLenient(in.ConsumeRandomLengthString(256));
    // SQL_C_DEFAULT is resolved to the type's default first, since fixedSize would give 0 for it
    // and the target could be too small for a fixed-size value.
    const size_t own = fixedSize(cType == SQL_C_DEFAULT ? defaultCType(sqlType) : cType);
    // With bufferLength 1, SQL_C_SLONG still gets 4 bytes, because ODBC ignores the length for it,
    // while SQL_C_CHAR gets 1 byte.
    const size_t size = own ? own : static_cast<size_t>(bufferLength);
    constexpr size_t kGuard = 32;
    // For a 4-byte target the area has 68 bytes: guard at 0 to 31, target at 32 to 35, guard from
    // 36 on.
    std::vector<unsigned char> area(kGuard + size + kGuard, 0xA5);
    SQLLEN indicator = 0;
    PieceCursor piece;
    // Piecewise reading repeats the call with the same cursor, which carries the state from one
    // piece to the next. The limit of 8 ends the loop even when a long cell and a small buffer
    // leave the cursor unfinished.
    for (int call = 0; call < (piecewise ? 8 : 1); ++call) {
        convertCell(cell, sqlType, cType, area.data() + kGuard, bufferLength, withIndicator ? &indicator : nullptr, L"",
                    piecewise ? &piece : nullptr);
        // One index checks both guards, and it does so after each call, before a later piece can
        // run.
        for (size_t i = 0; i < kGuard; ++i)
            if (area[i] != 0xA5 || area[kGuard + size + i] != 0xA5) {
                fprintf(stderr, "convertCell wrote outside the target: cType %d sqlType %d length %ld\n", cType,
                        sqlType, static_cast<long>(bufferLength));
                abort();
            }
        if (piece.finished)
            break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    FuzzedDataProvider in(data, size);
    // FuzzedDataProvider takes integers from the end of the data and strings from the front, so
    // the choice of route sits in the last bytes, not the first.
    const int what = in.ConsumeIntegralInRange(0, 2);
    if (what == 0) {
        const std::wstring iniValue = utf8ToWideLenient(in.ConsumeRandomLengthString(128));
        const std::wstring text = utf8ToWideLenient(in.ConsumeRemainingBytesAsString());
        AttributeMap attributes;
        ParseConnectionAttributes(text, attributes);
        readConnectionString(text, true);
        maskConnectionString(text);
        FuzzDsnStore store;
        store.sections[L"fuzz"] = {{L"Driver", L"Quorvane"},
                                   {L"UID", iniValue},
                                   {L"Server", iniValue},
                                   {L"Port", iniValue},
                                   {L"ShowReports", iniValue}};
        DSNinfo info(store);
        info.loadFromConnectionString(text);
        std::wstring error;
        // The attributes of the string must be loaded first, since this call looks for what is
        // missing among them; the string is then rebuilt from the result.
        info.loadMissingKeysFromIni(error, info.attributes());
        info.buildConnectionString();
    } else if (what == 1) {
        std::vector<std::wstring> values;
        // The number of values is drawn independently of the markers in the text, so substitution
        // also meets too few and too many values.
        const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t i = 0; i < count; ++i)
            values.push_back(utf8ToWideLenient(in.ConsumeRandomLengthString(32)));
        const std::wstring text = utf8ToWideLenient(in.ConsumeRemainingBytesAsString());
        countParameterMarkers(text);
        substituteParameters(text, values);
        // The column each marker is compared with, over a catalog in which
        // every table has the columns A and B.
        const auto tableColumns = [](const std::wstring&, const std::wstring& table, std::vector<ColumnInfo>& columns) {
            for (const wchar_t* name : {L"A", L"B"}) {
                ColumnInfo c;
                c.name = name;
                c.sqlType = table.empty() ? 4 : 8;
                columns.push_back(c);
            }
            // An unqualified lookup (empty table name) fills both columns with type 4 but returns
            // false; a named table gives type 8 and true.
            return !table.empty();
        };
        forEachParameterMarker(text, [&](size_t at) {
            ColumnInfo column;
            paramcolumns::markerColumn(text, at, tableColumns, column);
        });
    } else {
        // This ends because convertOne's first draw consumes at least one byte while some remain.
        // Once the data runs out, later draws give their lowest value, such as length 0 or an
        // empty cell.
        while (in.remaining_bytes() > 0)
            convertOne(in);
    }
    return 0;
}
