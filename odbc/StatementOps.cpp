#include "odbc/StatementOps.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "odbc/CatalogOps.h"
#include "odbc/CellConversion.h"
#include "odbc/ColumnDescriptor.h"
#include "odbc/KSQuorvane.h"
#include "odbc/QueryMessages.h"
#include "odbc/SqlState.h"
#include "odbc/TypeTable.h"
#include "statement/catalog/ParameterColumns.h"
#include "statement/rules/ClientSpelling.h"

#include <cstring>
#include <limits>

namespace
{

// Bytes of a fixed-size C type; 0 for character and binary types.
size_t fixedSize(SQLSMALLINT cType)
{
    switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_WCHAR:
    case SQL_C_BINARY:
        return 0;
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
        return sizeof(SQLSMALLINT);
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
        return sizeof(SQLINTEGER);
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
        return sizeof(SQLBIGINT);
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_BIT:
        return 1;
    case SQL_C_FLOAT:
        return sizeof(SQLREAL);
    case SQL_C_DOUBLE:
        return sizeof(SQLDOUBLE);
    case SQL_C_NUMERIC:
        return sizeof(SQL_NUMERIC_STRUCT);
    case SQL_C_DATE:
    case SQL_C_TYPE_DATE:
        return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TIME:
    case SQL_C_TYPE_TIME:
        return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TIMESTAMP:
    case SQL_C_TYPE_TIMESTAMP:
        return sizeof(SQL_TIMESTAMP_STRUCT);
    default:
        return 0;
    }
}

using SentValues = std::map<SQLUSMALLINT, DataAtExecution::Value>;

// Note_parameter_places: where the value and the length/indicator of a bound
// parameter are for one parameter set. The APD's bind offset
// (SQL_ATTR_PARAM_BIND_OFFSET_PTR) moves both; pyodbc's fast_executemany
// binds bare offsets from 16 and puts the buffer's address in the offset, so
// a bound pointer is never used without it. Row-wise binding steps a set by
// the bind type; column-wise binding steps values by the element size (the C
// type's size for fixed-size types, else the buffer length) and lengths by
// an SQLLEN. A null pointer stays null: ODBC adds no offset to it.
ParameterBinding parameterAt(const CKSodbcStatement& stmt, const ParameterBinding& b, SQLULEN set)
{
    const Descriptor* apd = stmt.descriptor(DESC_APD);
    SQLLEN offset = 0;
    if (apd->bindOffsetPtr())
        std::memcpy(&offset, apd->bindOffsetPtr(), sizeof(offset));
    const SQLULEN bindType = apd->bindType();
    SQLULEN valueStride = bindType;
    SQLULEN lengthStride = bindType;
    if (bindType == SQL_BIND_BY_COLUMN) {
        const size_t fixed = fixedSize(b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType);
        valueStride = fixed != 0 ? fixed : (b.bufferLength > 0 ? static_cast<SQLULEN>(b.bufferLength) : 0);
        lengthStride = sizeof(SQLLEN);
    }
    ParameterBinding at = b;
    if (b.value)
        at.value = static_cast<char*>(b.value) + offset + set * valueStride;
    auto moved = [&](SQLLEN* p) {
        return p ? reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(p) + offset + set * lengthStride) : nullptr;
    };
    at.lengthPtr = moved(b.lengthPtr);
    at.indicatorPtr = moved(b.indicatorPtr);
    return at;
}

// A parameter whose value comes with SQLPutData after the execute.
bool isDataAtExecution(const ParameterBinding& b)
{
    if (!b.lengthPtr)
        return false;
    const SQLLEN ind = b.lengthOrIndicator();
    return ind == SQL_DATA_AT_EXEC || ind <= SQL_LEN_DATA_AT_EXEC_OFFSET;
}

// The value getBindParamInfo reads for a data-at-execution parameter: the
// bytes that were sent, with their length as the indicator.
struct SentBinding {
    ParameterBinding binding;
    SQLLEN length;
    SentBinding(const ParameterBinding& bound, const DataAtExecution::Value& value) : binding(bound)
    {
        length = value.isNull ? SQL_NULL_DATA : static_cast<SQLLEN>(value.bytes.size());
        binding.value = const_cast<char*>(value.bytes.data());
        binding.bufferLength = static_cast<SQLLEN>(value.bytes.size());
        binding.lengthPtr = &length;
        binding.indicatorPtr = &length;
    }
};

// A value of character or numeric C data bound to a character SQL type for
// the marker at markerAt, which the statement compares with a numeric column
// (the column SQLDescribeParam describes it by): the server compares such a
// text as the number it reads, so a plain numeric literal, and any number,
// goes as that number (getBindParamInfo). The catalog is asked only for such
// values.
bool textComparedWithNumber(CKSodbcStatement& stmt, const ParameterBinding& b, const std::wstring& text,
                            size_t markerAt)
{
    switch (b.sqlType) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
        break;
    default:
        return false;
    }
    const SQLSMALLINT cType = b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType;
    switch (cType) {
    case SQL_C_CHAR:
    case SQL_C_WCHAR:
    case SQL_C_BIT:
    case SQL_C_TINYINT:
    case SQL_C_STINYINT:
    case SQL_C_UTINYINT:
    case SQL_C_SHORT:
    case SQL_C_SSHORT:
    case SQL_C_USHORT:
    case SQL_C_LONG:
    case SQL_C_SLONG:
    case SQL_C_ULONG:
    case SQL_C_SBIGINT:
    case SQL_C_UBIGINT:
    case SQL_C_FLOAT:
    case SQL_C_DOUBLE:
    case SQL_C_NUMERIC:
        break;
    default:
        return false;
    }
    ColumnInfo column;
    if (!statementMarkerColumn(stmt, text, markerAt, column))
        return false;
    switch (column.sqlType) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_DECIMAL:
    case SQL_NUMERIC:
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return true;
    default:
        return false;
    }
}

// The query text with the bound parameters put in (Note_parameters in
// CellConversion.h): false with a record when a marker has no usable value.
bool applyParameters(CKSodbcStatement& stmt, const std::wstring& text, const SentValues* sent, std::wstring& out)
{
    const size_t markers = countParameterMarkers(text);
    if (markers == 0) {
        out = text;
        return true;
    }
    if (markers > 50)
        KSLOG(TL_ERROR, L"prepareSqlQuery: param count > 50");
    std::vector<std::wstring> values;
    values.reserve(markers);
    std::vector<size_t> positions;
    forEachParameterMarker(text, [&](size_t at) { positions.push_back(at); });
    for (size_t n = 1; n <= markers; ++n) {
        auto it = stmt.parameterBindings().find(static_cast<SQLUSMALLINT>(n));
        if (it == stmt.parameterBindings().end()) {
            postDiag(stmt.diagnostics(), SqlState::CountFieldIncorrect,
                     L"parameter " + std::to_wstring(n) + L" is not bound");
            return false;
        }
        std::wstring value;
        const wchar_t* state = nullptr;
        const DataAtExecution::Value* given = nullptr;
        if (sent) {
            auto found = sent->find(it->first);
            if (found != sent->end())
                given = &found->second;
        }
        bool ok = false;
        std::wstring why;
        const bool numeric = textComparedWithNumber(stmt, it->second, text, positions[n - 1]);
        if (given) {
            const SentBinding withData(it->second, *given);
            ok = getBindParamInfo(withData.binding, value, state, &why, numeric);
        } else {
            ok = getBindParamInfo(parameterAt(stmt, it->second, 0), value, state, &why, numeric);
        }
        if (!ok) {
            addDiagState(stmt.diagnostics(), state ? state : sqlStateEntry(SqlState::GeneralError).state,
                         why.empty() ? L"The value of parameter " + std::to_wstring(n) + L" cannot be used" : why);
            return false;
        }
        if (state) // sent with a warning (01S07)
            addDiagState(stmt.diagnostics(), state, why);
        values.push_back(std::move(value));
    }
    out = substituteParameters(text, values);
    KSLOGBLOCK(TL_INFO2, L"prepareSqlQuery: after applying bind parameters:", out);
    return true;
}

// SQL_NEED_DATA when parameters of the text wait for SQLPutData: the text is
// kept until SQLParamData has had them all.
bool awaitDataAtExecution(CKSodbcStatement& stmt, const std::wstring& text)
{
    std::vector<SQLUSMALLINT> waiting;
    const size_t markers = countParameterMarkers(text);
    for (size_t n = 1; n <= markers; ++n) {
        auto it = stmt.parameterBindings().find(static_cast<SQLUSMALLINT>(n));
        if (it != stmt.parameterBindings().end() && isDataAtExecution(parameterAt(stmt, it->second, 0)))
            waiting.push_back(it->first);
    }
    if (waiting.empty())
        return false;
    stmt.closeCursor();
    DataAtExecution& pending = stmt.dataAtExecution();
    pending.active = true;
    pending.text = text;
    pending.parameters = std::move(waiting);
    KSLOG(TL_INFO, L"execute: %d parameters wait for their data", static_cast<int>(pending.parameters.size()));
    return true;
}

// Note_parameter_sets: the driver runs one set of parameters per execution.
// The server answers queries only, each with its own result, and a set of
// them has no result of its own that SQLMoreResults could hand on, so
// SQL_ATTR_PARAMSET_SIZE above 1 is refused (HYC00) where it is set, and an
// APD that came to an array another way is refused at the execution, rather
// than running the first set alone. SQLGetInfo says the same:
// SQL_PAS_NO_SELECT, SQL_PARC_NO_BATCH. The one set is reported where ODBC
// asks: SQL_ATTR_PARAMS_PROCESSED_PTR and SQL_ATTR_PARAM_STATUS_PTR.
bool refuseParameterArray(CKSodbcStatement& stmt)
{
    const SQLULEN sets = stmt.descriptor(DESC_APD)->arraySize();
    if (sets <= 1)
        return false;
    KSLOG(TL_ERROR, L"execute: %I64u parameter sets refused", static_cast<uint64_t>(sets));
    postDiag(stmt.diagnostics(), SqlState::OptionalFeatureNotImplemented,
             L"arrays of parameters (SQL_ATTR_PARAMSET_SIZE " + std::to_wstring(sets) +
                 L"): the driver runs one set of parameters per execution");
    return true;
}

// What the execution did with its one parameter set (Note_parameter_sets).
SQLRETURN reportParameterSet(CKSodbcStatement& stmt, SQLRETURN rc)
{
    if (rc == SQL_NEED_DATA)
        return rc;
    const Descriptor* ipd = stmt.descriptor(DESC_IPD);
    const bool refused = stmt.descriptor(DESC_APD)->arraySize() > 1;
    if (auto* processed = static_cast<SQLULEN*>(ipd->rowsProcessedPtr()))
        *processed = refused ? 0 : 1;
    if (auto* status = static_cast<SQLUSMALLINT*>(ipd->arrayStatusPtr()); status && !refused)
        status[0] = rc == SQL_SUCCESS             ? SQL_PARAM_SUCCESS
                    : rc == SQL_SUCCESS_WITH_INFO ? SQL_PARAM_SUCCESS_WITH_INFO
                                                  : SQL_PARAM_ERROR;
    return rc;
}

SQLRETURN runQuery(CKSodbcStatement& stmt, const std::wstring& text, const SentValues* sent = nullptr)
{
    if (refuseParameterArray(stmt))
        return SQL_ERROR;
    if (!readsData(text)) {
        // Nothing is sent: the BI server answers queries only.
        stmt.closeCursor();
        KSLOG(TL_ERROR, L"execute: not a query: %ws", leadingKeyword(text));
        postDiagMessage(stmt.diagnostics(), SqlState::GeneralError, notAQueryMessage(text));
        return SQL_ERROR;
    }
    if (!sent && awaitDataAtExecution(stmt, text))
        return SQL_NEED_DATA;
    // A warning posted by the parameters (01S07) or the execution (a SELECT
    // * answered from the catalog) makes the success one with information.
    const size_t recordsBefore = stmt.diagnostics().size();
    std::wstring sql;
    if (!applyParameters(stmt, text, sent, sql))
        return SQL_ERROR;
    stmt.storeQuery(sql);
    const size_t recordsAfterValues = stmt.diagnostics().size();
    const int rc = stmt.ExecuteSqlQuery(REQUEST_SCHEMA, 0, 0);
    stmt.beginResult(RESULT_QUERY, true);
    if (rc >= 0)
        return stmt.diagnostics().size() > recordsBefore ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    // A statement that failed opens no cursor.
    stmt.closeCursor();
    if (stmt.diagnostics().size() == recordsAfterValues) {
        const std::wstring why = noSubjectAreaMessage(sql);
        postDiagMessage(stmt.diagnostics(), SqlState::GeneralError,
                        why.empty() ? std::wstring(L"The BI server did not run the query: the driver could not "
                                                   L"prepare it for the server. Check its syntax, and that subject "
                                                   L"area, table and column names are in double quotes")
                                    : why);
    }
    return SQL_ERROR;
}

// The record of one cell's conversion names its row of the rowset (from 1)
// and its column (SQL_DIAG_ROW_NUMBER, SQL_DIAG_COLUMN_NUMBER).
SQLRETURN addCellRecord(CKSodbcStatement& stmt, const ConvertResult& r, SQLULEN rowOfRowset, size_t column)
{
    if (!r.sqlState)
        return r.rc;
    std::wstring message = r.message ? r.message : L"";
    message += L" (row " + std::to_wstring(rowOfRowset) + L" of the rowset, column " + std::to_wstring(column) + L")";
    addDiagState(stmt.diagnostics(), r.sqlState, message);
    DiagRecord& record = stmt.diagnostics().back();
    record.rowNumber = static_cast<int64_t>(rowOfRowset);
    record.columnNumber = static_cast<int32_t>(column);
    return r.rc;
}

// The numeric layout of a column's ARD record (SQL_DESC_PRECISION and
// SQL_DESC_SCALE), or the defaults for a column without one.
NumericLayout numericLayout(const ColumnBinding* record)
{
    NumericLayout layout;
    layout.precision = kDefaultNumericPrecision;
    if (record) {
        layout.precision = record->precision;
        layout.scale = record->scale;
    }
    return layout;
}

// The cursor stands on a row: the result set's current row, or a row of the
// kept rowset of a block fetch.
bool onRow(CKSodbcStatement& stmt)
{
    const FetchedRowset& rowset = stmt.fetchedRowset();
    if (rowset.kept)
        return rowset.position < rowset.rows.size();
    ResultSet& rs = stmt.resultSet();
    return rs.currentRow() < rs.rows().size();
}

// The cell of a 1-based column of the row the cursor stands on; a row shorter
// than the column list reads as NULL rather than past its end.
std::string_view cellOf(CKSodbcStatement& stmt, size_t column)
{
    if (column < 1)
        return std::string_view();
    const FetchedRowset& rowset = stmt.fetchedRowset();
    if (rowset.kept)
        return rowset.rows.cell(rowset.position, column - 1);
    ResultSet& rs = stmt.resultSet();
    return rs.rows().cell(rs.currentRow(), column - 1);
}

// Where a bound column's value and length of row i of a row array land.
// Row-wise binding steps both by the bind type. Column-wise binding steps the
// values by the element size - the C type's size for fixed-size types, whose
// BufferLength ODBC ignores, else the buffer length - and the lengths by the
// size of an SQLLEN. The bind offset moves both.
struct BoundPlace {
    char* data;
    LengthPlaces places;
    explicit BoundPlace(const ColumnBinding& b) : data(static_cast<char*>(b.data)), places{b.lengthPtr, b.indicatorPtr}
    {
    }
};

SQLULEN elementSize(const ColumnBinding& b, int16_t sqlType)
{
    const size_t fixed = fixedSize(b.cType == SQL_C_DEFAULT ? defaultCType(sqlType) : b.cType);
    if (fixed != 0)
        return fixed;
    return b.bufferLength > 0 ? static_cast<SQLULEN>(b.bufferLength) : 0;
}

BoundPlace boundPlace(const ColumnBinding& b, int16_t sqlType, SQLLEN offset, SQLULEN bindType, SQLULEN rowIndex)
{
    BoundPlace place(b);
    const SQLULEN lengthStride = bindType != SQL_BIND_BY_COLUMN ? bindType : sizeof(SQLLEN);
    auto moved = [&](SQLLEN* p) {
        return p ? reinterpret_cast<SQLLEN*>(reinterpret_cast<char*>(p) + offset + rowIndex * lengthStride) : nullptr;
    };
    if (place.data)
        place.data += offset + rowIndex * (bindType != SQL_BIND_BY_COLUMN ? bindType : elementSize(b, sqlType));
    place.places = LengthPlaces{moved(b.lengthPtr), moved(b.indicatorPtr)};
    return place;
}

// The bind offset and bind type of the ARD, for a row array.
void arrayLayout(CKSodbcStatement& stmt, SQLLEN& offset, SQLULEN& bindType)
{
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    offset = 0;
    if (ard->bindOffsetPtr())
        std::memcpy(&offset, ard->bindOffsetPtr(), sizeof(offset));
    bindType = ard->bindType();
}

// The row-value trace: "row[xx]: " and each bound character value as it
// landed in the caller's buffer (wide values as UTF-8), ", " after each bound
// column. Values of other types and NULLs add nothing.
void traceRowValues(CKSodbcStatement& stmt, SQLULEN rowIndex)
{
    SQLLEN offset = 0;
    SQLULEN bindType = SQL_BIND_BY_COLUMN;
    arrayLayout(stmt, offset, bindType);
    std::string line = "row[xx]: ";
    for (size_t j = 1; j <= stmt.resultSet().columns().size(); ++j) {
        const ColumnBinding* b = stmt.boundColumn(static_cast<SQLUSMALLINT>(j));
        if (!b)
            continue;
        const BoundPlace place = boundPlace(*b, stmt.resultSet().columns()[j - 1].sqlType, offset, bindType, rowIndex);
        const bool isNull = place.places.indicator && *place.places.indicator == SQL_NULL_DATA;
        const size_t room = b->bufferLength > 0 ? static_cast<size_t>(b->bufferLength) : 0;
        if (place.data && !isNull && b->cType == SQL_C_CHAR) {
            line.append(place.data, strnlen(place.data, room));
        } else if (place.data && !isNull && b->cType == SQL_C_WCHAR) {
            std::u16string units(room / 2, u'\0');
            std::memcpy(units.data(), place.data, units.size() * 2);
            units.resize(std::char_traits<char16_t>::length(units.c_str()));
            line += wideToUtf8Lenient(utf16ToWide(units.data(), units.size()));
        }
        line += ", ";
    }
    KSLOG(TL_INFO, L"%hs", line);
}

// Converts the bound columns of the current row; at/stride describe where
// row i of the row array lands. Returns the worst result.
SQLRETURN copyBoundColumns(CKSodbcStatement& stmt, SQLULEN rowIndex, bool useArray)
{
    ResultSet& rs = stmt.resultSet();
    SQLLEN offset = 0;
    SQLULEN bindType = SQL_BIND_BY_COLUMN;
    if (useArray)
        arrayLayout(stmt, offset, bindType);
    SQLRETURN result = SQL_SUCCESS;
    const std::wstring nullDate = stmt.getNullDate();
    for (size_t j = 1; j <= rs.columns().size(); ++j) {
        const ColumnBinding* b = stmt.boundColumn(static_cast<SQLUSMALLINT>(j));
        if (!b)
            continue;
        const BoundPlace place =
            useArray ? boundPlace(*b, rs.columns()[j - 1].sqlType, offset, bindType, rowIndex) : BoundPlace{*b};
        // Past the last row every cell reads as NULL.
        const std::string_view cell = cellOf(stmt, j);
        const NumericLayout numeric = numericLayout(b);
        const ConvertResult r = convertCell(cell, rs.columns()[j - 1].sqlType, b->cType, place.data, b->bufferLength,
                                            place.places, nullDate, &numeric);
        if (r.rc != SQL_SUCCESS) {
            addCellRecord(stmt, r, rowIndex + 1, j);
            if (r.rc == SQL_ERROR || result == SQL_SUCCESS)
                result = r.rc;
        }
    }
    return result;
}

// One step of the cursor; false at the end of the data.
bool step(CKSodbcStatement& stmt)
{
    stmt.nextRowSerial();
    if (!stmt.resultSet().nextRow())
        return false;
    stmt.countRowRead();
    return true;
}

// The end of the rows, or the failure that ended them: a block read that
// failed for any reason is an error, never a short result.
SQLRETURN endOfData(CKSodbcStatement& stmt)
{
    const int32_t failure = stmt.resultSet().lastBlockResult;
    if (failure < 0) {
        if (stmt.diagnostics().empty())
            postDiagMessage(stmt.diagnostics(), SqlState::GeneralError,
                            L"The BI server did not return the next rows (failure " + std::to_wstring(failure) +
                                L"); the rows fetched so far are not the whole result",
                            2);
        return SQL_ERROR;
    }
    return SQL_NO_DATA;
}

} // namespace

std::pair<SQLSMALLINT, SQLSMALLINT> verboseType(SQLSMALLINT concise)
{
    switch (concise) {
    case SQL_TYPE_DATE:
        return {SQL_DATETIME, SQL_CODE_DATE};
    case SQL_TYPE_TIME:
        return {SQL_DATETIME, SQL_CODE_TIME};
    case SQL_TYPE_TIMESTAMP:
        return {SQL_DATETIME, SQL_CODE_TIMESTAMP};
    default:
        return {concise, 0};
    }
}

namespace
{
// A result the application has not closed (SQLCloseCursor, SQLFreeStmt
// with SQL_CLOSE, SQLMoreResults): a statement cannot run over it (24000).
// The cursor is closed with the refusal: the Driver Manager takes a failed
// execute or prepare to leave the statement without one, and refuses the
// application's SQLCloseCursor from then on.
SQLRETURN refuseOverOpenCursor(CKSodbcStatement& stmt, const wchar_t* function)
{
    KSLOG(TL_ERROR, L"%ws: stmt:%p, a cursor is open", function, &stmt);
    stmt.closeCursor();
    return postError(stmt.diagnostics(), SqlState::InvalidCursorState,
                     L"the statement's cursor was open; close it (SQLCloseCursor or SQLFreeStmt with SQL_CLOSE) "
                     L"before " +
                         std::wstring(function));
}
} // namespace

std::wstring nativeSqlText(const std::wstring& text)
{
    std::wstring native = text;
    rewrite::removeOuterJoinEscapes(native);
    return native;
}

SQLRETURN executeDirect(CKSodbcStatement& stmt, const std::wstring& text)
{
    KSLOGBLOCK(TL_INFO, L"SQLExecDirect: Query:", text);
    if (stmt.cursorOpen())
        return refuseOverOpenCursor(stmt, L"SQLExecDirect");
    // The result run to describe a prepared statement was never a cursor.
    if (stmt.describeOnly())
        stmt.closeCursor();
    if (text.empty()) {
        KSLOG(TL_ERROR, L"Input String Is NULL : %ws", text);
        return postError(stmt.diagnostics(), SqlState::InvalidLength);
    }
    stmt.clearPrepared();
    const SQLRETURN rc = reportParameterSet(stmt, runQuery(stmt, text));
    if (rc == SQL_SUCCESS || rc == SQL_NEED_DATA)
        KSLOG(TL_INFO, L"SQLExecDirectW: returns:%d", static_cast<int>(rc));
    else
        KSLOG(TL_ERROR, L"SQLExecDirectW: returns:%d", static_cast<int>(rc));
    return rc;
}

SQLRETURN prepareStatement(CKSodbcStatement& stmt, const std::wstring& text)
{
    KSLOGBLOCK(TL_INFO, L"SQLPrepareW: sqlStr:", text);
    if (stmt.cursorOpen())
        return refuseOverOpenCursor(stmt, L"SQLPrepare");
    stmt.closeCursor();
    if (text.empty())
        return postError(stmt.diagnostics(), SqlState::InvalidLength);
    stmt.setPreparedText(text);
    KSLOG(TL_INFO, L"SQLPrepareW: returns:%d", 0);
    return SQL_SUCCESS;
}

SQLRETURN describePrepared(CKSodbcStatement& stmt)
{
    // ODBC lets an application describe a prepared statement's result before
    // SQLExecute. Only the server can tell the columns: a text without
    // parameter markers is run now, and SQLExecute takes this result.
    if (!stmt.prepared() || stmt.resultKind() != RESULT_NONE)
        return SQL_SUCCESS;
    const size_t markers = countParameterMarkers(stmt.preparedText());
    if (markers == 0) {
        const size_t before = stmt.diagnostics().size();
        const SQLRETURN rc = runQuery(stmt, stmt.preparedText());
        if (SQL_SUCCEEDED(rc)) {
            stmt.setDescribedRunSerial(stmt.rowSerial());
            stmt.setDescribeOnly(true);
            stmt.setDescribedWarnings(
                DiagList(stmt.diagnostics().begin() + static_cast<std::ptrdiff_t>(before), stmt.diagnostics().end()));
        }
        return rc;
    }
    // With markers the columns do not depend on the values: the server
    // describes the text with NULL in each marker's place. That result only
    // describes the statement; it holds no rows (a fetch before SQLExecute
    // finds none) and SQLExecute runs the text with the values bound then.
    const std::wstring placeholders =
        substituteParameters(stmt.preparedText(), std::vector<std::wstring>(markers, L"NULL"));
    const SQLRETURN rc = runQuery(stmt, placeholders);
    if (!SQL_SUCCEEDED(rc))
        return rc;
    stmt.resultSet().rows().release();
    stmt.beginResult(RESULT_QUERY, false);
    stmt.setDescribedWithPlaceholders(true);
    stmt.setDescribeOnly(true);
    KSLOG(TL_INFO, L"SQLPrepare: %d columns described with NULL for %d markers",
          static_cast<int>(stmt.resultSet().columns().size()), static_cast<int>(markers));
    return rc;
}

SQLRETURN executePrepared(CKSodbcStatement& stmt)
{
    if (!stmt.prepared())
        return postError(stmt.diagnostics(), SqlState::FunctionSequence, L"no prepared statement");
    const bool describedResultUntouched = stmt.describedRunSerial() != 0 &&
                                          stmt.describedRunSerial() == stmt.rowSerial() &&
                                          stmt.resultKind() == RESULT_QUERY;
    stmt.setDescribedRunSerial(0);
    DiagList warnings = stmt.takeDescribedWarnings();
    if (describedResultUntouched && stmt.describeOnly() && !stmt.describedWithPlaceholders()) {
        KSLOG(TL_INFO, L"SQLExecute: the result run to describe the statement is taken");
        stmt.setDescribeOnly(false);
        // The run's warnings are the execution's: said again here, where a
        // client gathers them.
        const bool warned = !warnings.empty();
        for (DiagRecord& warning : warnings) {
            warning.recordNumber = static_cast<int32_t>(stmt.diagnostics().size()) + 1;
            stmt.diagnostics().push_back(std::move(warning));
        }
        return reportParameterSet(stmt, warned ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    }
    // The columns described with NULL markers give way to the real result.
    if (stmt.describeOnly())
        stmt.closeCursor();
    stmt.setDescribedWithPlaceholders(false);
    if (stmt.cursorOpen())
        return refuseOverOpenCursor(stmt, L"SQLExecute");
    const SQLRETURN rc = reportParameterSet(stmt, runQuery(stmt, stmt.preparedText()));
    if (rc == SQL_SUCCESS || rc == SQL_NEED_DATA)
        KSLOG(TL_INFO, L"SQLExecute: returns:%d", static_cast<int>(rc));
    else
        KSLOG(TL_ERROR, L"SQLExecute: returns:%d", static_cast<int>(rc));
    return rc;
}

SQLRETURN freeStatement(CKSodbcStatement& stmt, SQLUSMALLINT option)
{
    switch (option) {
    case SQL_UNBIND:
        stmt.releaseColumnBindings();
        break;
    case SQL_RESET_PARAMS:
        stmt.releaseParameterBindings();
        break;
    default:
        stmt.closeCursor();
        break;
    }
    return SQL_SUCCESS;
}

SQLRETURN ksodbcFetch(CKSodbcStatement& stmt, SQLULEN n, SQLULEN* rowsFetched, SQLUSMALLINT* rowStatus)
{
    KSLOGF(TL_FUNC2, "ksodbcFetch", L"stmt:%p, numRows:%d", &stmt, static_cast<int>(n));
    if (n == 0)
        n = 1;
    if (rowStatus)
        for (SQLULEN i = 0; i < n; ++i)
            rowStatus[i] = SQL_ROW_NOROW;
    if (rowsFetched)
        *rowsFetched = 0;
    // A rowset of more than one row is kept for SQLSetPos and SQLGetData
    // (Note_unbound_fetch: isql, iusql and pyodbc fetch one row without bound
    // columns and read it with SQLGetData from the result set itself).
    FetchedRowset& rowset = stmt.fetchedRowset();
    rowset.kept = false;
    rowset.position = 0;
    rowset.rows.clear();
    ResultSet& rs = stmt.resultSet();
    const size_t width = rs.columns().size();
    std::vector<std::string_view> cells(n > 1 ? width : 0);
    // SQL_RD_OFF: the fetch moves the cursor and fills no bound buffer
    // (SQLGetData still reads the row it stands on).
    SQLULEN retrieve = SQL_RD_ON;
    stmt.getIntAttribute(SQL_ATTR_RETRIEVE_DATA, retrieve);
    const bool bound = retrieve != SQL_RD_OFF && stmt.hasBoundColumns();
    SQLRETURN result = SQL_SUCCESS;
    SQLULEN fetched = 0;
    for (SQLULEN i = 0; i < n; ++i) {
        if (!step(stmt)) {
            if (i == 0) {
                KSLOG(TL_INFO3, L"ksodbcFetch: returns SQL_NO_DATA");
                return endOfData(stmt);
            }
            if (rs.lastBlockResult < 0)
                return endOfData(stmt);
            break;
        }
        if (i == 0)
            rowset.firstRowNumber = stmt.rowsRead();
        if (n > 1) {
            for (size_t c = 0; c < width; ++c)
                cells[c] = rs.rows().cell(rs.currentRow(), c);
            rowset.rows.appendRow(cells.data(), width);
        }
        SQLRETURN r = SQL_SUCCESS;
        if (bound) {
            r = copyBoundColumns(stmt, i, true);
            if (mainTraceLog && mainTraceLog->enabled(TL_ROWVALUES))
                traceRowValues(stmt, i);
        }
        if (rowStatus)
            rowStatus[i] = r == SQL_SUCCESS             ? SQL_ROW_SUCCESS
                           : r == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO
                                                        : SQL_ROW_ERROR;
        if (r == SQL_ERROR)
            result = n == 1 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
        else if (r == SQL_SUCCESS_WITH_INFO && result == SQL_SUCCESS)
            result = SQL_SUCCESS_WITH_INFO;
        fetched = i + 1;
        if (rowsFetched)
            *rowsFetched = fetched;
    }
    // The cursor stands on the first row of the rowset.
    rowset.kept = n > 1;
    return result;
}

SQLRETURN fetch(CKSodbcStatement& stmt)
{
    Descriptor* ard = stmt.descriptor(DESC_ARD);
    Descriptor* ird = stmt.descriptor(DESC_IRD);
    if (stmt.describeOnly())
        return postError(stmt.diagnostics(), SqlState::FunctionSequence,
                         L"the prepared statement was not executed: no cursor is open to fetch from");
    if (!stmt.hasResult()) {
        KSLOG(TL_INFO, L"SQLFetch: stmt:%p, returns:%d", &stmt, -1);
        return postError(stmt.diagnostics(), SqlState::InvalidCursorState, L"no result set");
    }
    // Catalog lists and query results alike: the rowset of the ARD's array
    // size, with bind offsets, rows fetched and row status.
    const SQLRETURN rc =
        ksodbcFetch(stmt, ard->arraySize() == 0 ? 1 : ard->arraySize(), static_cast<SQLULEN*>(ird->rowsProcessedPtr()),
                    static_cast<SQLUSMALLINT*>(ird->arrayStatusPtr()));
    if (rc != SQL_SUCCESS)
        KSLOG(TL_INFO, L"SQLFetch: stmt:%p, returns:%d", &stmt, static_cast<int>(rc));
    return rc;
}

SQLRETURN extendedFetch(CKSodbcStatement& stmt, SQLUSMALLINT fetchType, SQLULEN* rowCount, SQLUSMALLINT* rowStatus)
{
    if (stmt.describeOnly())
        return postError(stmt.diagnostics(), SqlState::FunctionSequence,
                         L"the prepared statement was not executed: no cursor is open to fetch from");
    if (!stmt.hasResult())
        return postError(stmt.diagnostics(), SqlState::InvalidCursorState, L"no result set");
    if (fetchType != SQL_FETCH_NEXT)
        return postError(stmt.diagnostics(), SqlState::FetchTypeOutOfRange, L"the cursor moves forward only");
    // The rowset of SQL_ROWSET_SIZE rows (SQLFetch's array size is another
    // attribute); the counts go to the arguments, not to the IRD's pointers.
    const SQLULEN n = stmt.rowsetSize();
    return ksodbcFetch(stmt, n == 0 ? 1 : n, rowCount, rowStatus);
}

SQLRETURN setPosition(CKSodbcStatement& stmt, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType)
{
    // The BI server's results are read only: the cursor can be positioned on
    // a row of the rowset, nothing can be updated, deleted or locked.
    if (operation != SQL_POSITION)
        return postError(stmt.diagnostics(), SqlState::OptionalFeatureNotImplemented,
                         L"SQLSetPos can only position the cursor: the results are read only");
    if (lockType != SQL_LOCK_NO_CHANGE)
        return postError(stmt.diagnostics(), SqlState::OptionalFeatureNotImplemented,
                         L"SQLSetPos: rows of a read-only result are not locked");
    if (!stmt.cursorOpen())
        return postError(stmt.diagnostics(), SqlState::InvalidCursorState, L"no result set");
    FetchedRowset& rowset = stmt.fetchedRowset();
    const size_t rows = rowset.kept ? rowset.rows.size() : (onRow(stmt) ? 1 : 0);
    if (rows == 0)
        return postError(stmt.diagnostics(), SqlState::InvalidCursorState, L"no rowset was fetched");
    if (row > rows) {
        addDiagState(stmt.diagnostics(), L"HY107",
                     L"Row value out of range: row " + std::to_wstring(row) + L" of a rowset of " +
                         std::to_wstring(rows));
        return SQL_ERROR;
    }
    // Row 0 stands for the whole rowset; the cursor goes to its first row.
    if (rowset.kept)
        rowset.position = row == 0 ? 0 : static_cast<size_t>(row - 1);
    // SQLGetData starts over on the row positioned to.
    stmt.nextRowSerial();
    return SQL_SUCCESS;
}

SQLRETURN fetchScroll(CKSodbcStatement& stmt, SQLSMALLINT orientation)
{
    if (orientation != SQL_FETCH_NEXT)
        return postError(stmt.diagnostics(), SqlState::FetchTypeOutOfRange, L"the cursor moves forward only");
    return fetch(stmt);
}

SQLRETURN getData(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER target,
                  SQLLEN bufferLength, SQLLEN* indicator)
{
    ResultSet& rs = stmt.resultSet();
    if (stmt.describeOnly())
        return postError(stmt.diagnostics(), SqlState::FunctionSequence,
                         L"the prepared statement was not executed: no row to read");
    if (stmt.resultKind() == RESULT_NONE || !onRow(stmt))
        return SQL_NO_DATA;
    if (column < 1 || column > rs.columns().size())
        return postError(stmt.diagnostics(), SqlState::InvalidDescriptorIndex, L"column " + std::to_wstring(column));
    const int16_t sqlType = rs.columns()[column - 1].sqlType;
    // SQL_ARD_TYPE reads the column as its ARD record says (type, and the
    // precision and scale of a numeric structure); SQL_C_NUMERIC takes the
    // record's precision and scale too, the defaults without one.
    const ColumnBinding* record = stmt.getColumnBinding(column);
    if (cType == SQL_ARD_TYPE)
        cType = record ? record->cType : SQL_C_DEFAULT;
    const NumericLayout numeric = numericLayout(record);
    const SQLSMALLINT effectiveType = cType == SQL_C_DEFAULT ? defaultCType(sqlType) : cType;
    GetDataState& state = stmt.getDataState();
    // A value read whole stays read, whatever C type asks for it again; one
    // read partly starts over when another C type asks.
    const bool sameCell = state.rowSerial == stmt.rowSerial() && state.column == column;
    if (!sameCell || (state.cType != effectiveType && !state.finished)) {
        state = GetDataState{};
        state.rowSerial = stmt.rowSerial();
        state.column = column;
        state.cType = effectiveType;
    }
    if (state.finished)
        return SQL_NO_DATA;
    const FetchedRowset& rowset = stmt.fetchedRowset();
    const SQLULEN rowOfRowset = rowset.kept ? rowset.position + 1 : 1;
    const std::string_view cell = cellOf(stmt, column);
    PieceCursor piece{state.offsetBytes, false};
    ConvertResult r;
    const bool inPieces = !cell.empty() && readsInPieces(sqlType, effectiveType);
    if (inPieces) {
        // The value in the target's form is made on the first call and kept
        // for the pieces after it.
        if (!state.converted) {
            ConvertResult valid = checkCellText(cell);
            if (valid.rc != SQL_ERROR)
                valid = checkDatetimeCell(cell, sqlType);
            if (valid.rc == SQL_ERROR)
                return addCellRecord(stmt, valid, rowOfRowset, column);
            valueBytes(cell, sqlType, effectiveType, state.value, state.valueIsCell);
            state.converted = true;
        }
        const std::string_view bytes = state.valueIsCell ? cell : std::string_view(state.value);
        r = putPiece(bytes, sqlType, effectiveType, target, bufferLength, indicator, piece);
        // Every piece fills the buffer but for the terminator (putBytes); a
        // buffer with room for the terminator only moves nothing. The first
        // time that is 01004 with the length still to come (a larger buffer
        // goes on from there); a second time in a row it is an error, so that
        // a loop that reads until SQL_SUCCESS does not run forever.
        const bool stalled = r.rc == SQL_SUCCESS_WITH_INFO && target && bufferLength > 0 && !piece.finished &&
                             piece.offsetBytes == state.offsetBytes;
        if (stalled && state.stalled) {
            // One unit of the value and the terminator.
            const size_t needed = effectiveType == SQL_C_WCHAR ? 4 : 2;
            addCellRecord(stmt,
                          ConvertResult{SQL_ERROR, sqlStateEntry(SqlState::InvalidLength).state,
                                        L"Invalid string or buffer length"},
                          rowOfRowset, column);
            stmt.diagnostics().back().message += L": a buffer of " + std::to_wstring(bufferLength) +
                                                 L" bytes has no room for any of the value; it "
                                                 L"needs " +
                                                 std::to_wstring(needed) + L" bytes";
            return SQL_ERROR;
        }
        state.stalled = stalled;
    } else {
        // The statement's null date is read only by date and timestamp
        // targets; other reads skip making its text.
        const bool readsDate = effectiveType == SQL_C_DATE || effectiveType == SQL_C_TYPE_DATE ||
                               effectiveType == SQL_C_TIMESTAMP || effectiveType == SQL_C_TYPE_TIMESTAMP;
        r = convertCell(cell, sqlType, effectiveType, target, bufferLength, indicator,
                        readsDate ? stmt.getNullDate() : std::wstring(), &piece, &numeric);
    }
    if (r.rc == SQL_ERROR)
        return addCellRecord(stmt, r, rowOfRowset, column);
    state.offsetBytes = piece.offsetBytes;
    // A fixed-size value (or a NULL) is read whole by one call, with or
    // without a warning; a character value when its last piece went out.
    state.finished = !inPieces || piece.finished;
    if (state.finished)
        std::string().swap(state.value);
    return addCellRecord(stmt, r, rowOfRowset, column);
}

SQLRETURN describeColumn(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLWCHAR* name, SQLSMALLINT bufferChars,
                         SQLSMALLINT* nameLength, SQLSMALLINT* dataType, SQLULEN* columnSize,
                         SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable)
{
    // A describing run that succeeded with a warning keeps it in the answer.
    const SQLRETURN described = describePrepared(stmt);
    if (!SQL_SUCCEEDED(described))
        return SQL_ERROR;
    ResultSet& rs = stmt.resultSet();
    if (column < 1 || column > rs.columns().size() || resultColumnCount(stmt) == 0)
        return postError(stmt.diagnostics(), SqlState::InvalidDescriptorIndex, L"column " + std::to_wstring(column));
    const ColumnInfo& c = rs.columns()[column - 1];
    // SQLDescribeColW counts the name buffer in characters.
    const SQLRETURN written =
        writeOutText(stmt.diagnostics(), c.name, name, bufferChars, LengthUnit::Chars, nameLength);
    if (dataType)
        *dataType = c.sqlType;
    if (columnSize)
        *columnSize = static_cast<SQLULEN>(c.columnSize < 0 ? 0 : c.columnSize);
    if (decimalDigits)
        *decimalDigits = c.decimalDigits;
    if (nullable)
        *nullable = c.nullable ? SQL_NULLABLE : SQL_NO_NULLS;
    return written == SQL_SUCCESS ? described : written;
}

namespace
{
// The field of a described result's column.
SQLRETURN describedColumnAttribute(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                                   SQLSMALLINT bufferBytes, SQLSMALLINT* textLength, SQLLEN* number)
{
    ResultSet& rs = stmt.resultSet();
    auto putNumber = [&](SQLLEN v) {
        if (number)
            *number = v;
        return SQL_SUCCESS;
    };
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT)
        return putNumber(resultColumnCount(stmt));
    if (column < 1 || column > rs.columns().size() || resultColumnCount(stmt) == 0) {
        KSLOG(TL_ERROR, L"   SQLColAttributeW: Unable to fetch col info : col[%d] field[%d] ", column, field);
        return postError(stmt.diagnostics(), SqlState::InvalidDescriptorIndex, L"column " + std::to_wstring(column));
    }
    const ColumnInfo& c = rs.columns()[column - 1];
    auto putText = [&](const std::wstring& value) {
        KSLOG(TL_INFO2, L"   SQLColAttributeW: col[%d] field[%d] colattr[%ws] pCharAttr[%p] data[%ws]", column, field,
              value, text, value);
        return writeOutText(stmt.diagnostics(), value, text, bufferBytes, LengthUnit::Bytes, textLength);
    };
    auto str = [](const wchar_t* s) { return std::wstring(s ? s : L""); };
    const int descField = field == SQL_COLUMN_NAME ? SQL_DESC_NAME : field;
    if (const std::wstring* filled = descriptorText(c, descField))
        return putText(*filled);
    switch (field) {
    case SQL_DESC_CONCISE_TYPE:
        return putNumber(c.sqlType);
    case SQL_DESC_TYPE:
        // The verbose type, as the IRD holds it: SQL_DATETIME for the
        // date, time and timestamp columns.
        return putNumber(verboseType(c.sqlType).first);
    case SQL_DESC_DISPLAY_SIZE:
        return putNumber(c.displaySize);
    case SQL_DESC_UNSIGNED:
        return putNumber(c.isUnsigned);
    case SQL_DESC_FIXED_PREC_SCALE:
        return putNumber(0);
    case SQL_DESC_AUTO_UNIQUE_VALUE:
        return putNumber(c.autoUniqueValue);
    case SQL_DESC_CASE_SENSITIVE:
        return putNumber(c.caseSensitive);
    case SQL_DESC_SEARCHABLE:
        return putNumber(c.typeTableValues[1]);
    case SQL_DESC_UPDATABLE:
        return putNumber(SQL_ATTR_READONLY);
    case SQL_DESC_NUM_PREC_RADIX:
        return putNumber(c.radix);
    case SQL_COLUMN_LENGTH:
    case SQL_DESC_LENGTH:
        return putNumber(c.length);
    case SQL_COLUMN_PRECISION:
        // ODBC 2's precision is ODBC 3's column size: the characters of a
        // text, the digits of a number, the characters of a date or time.
        return putNumber(c.columnSize < 0 ? 0 : c.columnSize);
    case SQL_DESC_PRECISION:
        return putNumber(c.precision);
    case SQL_COLUMN_SCALE:
    case SQL_DESC_SCALE:
        return putNumber(c.scale);
    case SQL_COLUMN_NULLABLE:
    case SQL_DESC_NULLABLE:
        return putNumber(c.nullable ? SQL_NULLABLE : SQL_NO_NULLS);
    case SQL_DESC_UNNAMED:
        return putNumber(c.unnamed);
    case SQL_DESC_OCTET_LENGTH:
        return putNumber(c.octetLength);
    case SQL_DESC_TYPE_NAME:
        return putText(str(c.typeName));
    case SQL_DESC_LOCAL_TYPE_NAME:
        return putText(str(c.localTypeName));
    case SQL_DESC_TABLE_NAME:
    case SQL_DESC_BASE_TABLE_NAME:
        return putText(rs.tableName());
    case SQL_DESC_SCHEMA_NAME:
    case SQL_DESC_CATALOG_NAME:
        return putText(std::wstring());
    case SQL_COLUMN_NAME:
    case SQL_DESC_LABEL:
    case SQL_DESC_BASE_COLUMN_NAME:
    case SQL_DESC_NAME:
        return putText(c.name);
    case SQL_DESC_LITERAL_PREFIX:
        return putText(str(c.literalPrefix));
    case SQL_DESC_LITERAL_SUFFIX:
        return putText(str(c.literalSuffix));
    default:
        KSLOG(TL_ERROR, L"   SQLColAttributeW: Attribute field not handled : col[%d] field[%d] ", column, field);
        return postError(stmt.diagnostics(), SqlState::InvalidDescriptorField);
    }
}
} // namespace

SQLRETURN columnAttribute(CKSodbcStatement& stmt, SQLUSMALLINT column, SQLUSMALLINT field, SQLPOINTER text,
                          SQLSMALLINT bufferBytes, SQLSMALLINT* textLength, SQLLEN* number)
{
    // A describing run that succeeded with a warning keeps it in the answer.
    const SQLRETURN described = describePrepared(stmt);
    if (!SQL_SUCCEEDED(described))
        return SQL_ERROR;
    const SQLRETURN rc = describedColumnAttribute(stmt, column, field, text, bufferBytes, textLength, number);
    return rc == SQL_SUCCESS ? described : rc;
}

SQLSMALLINT resultColumnCount(CKSodbcStatement& stmt)
{
    if (!stmt.hasResult())
        return 0;
    return static_cast<SQLSMALLINT>(stmt.resultSet().columns().size());
}

bool resultColumnCountFits(CKSodbcStatement& stmt)
{
    const size_t n = stmt.hasResult() ? stmt.resultSet().columns().size() : 0;
    if (n <= static_cast<size_t>(std::numeric_limits<SQLSMALLINT>::max()))
        return true;
    postDiagMessage(stmt.diagnostics(), SqlState::GeneralError,
                    L"The result has " + std::to_wstring(n) +
                        L" columns; ODBC counts a result's columns in a 16-bit number (SQLSMALLINT), at most 32767",
                    2);
    return false;
}

SQLLEN resultRowCount(CKSodbcStatement& stmt)
{
    // A query's row count is not known before its last page (ODBC: -1).
    if (stmt.hasCatalogResult())
        return static_cast<SQLLEN>(stmt.resultSet().rows().size());
    return -1;
}

SQLSMALLINT parameterMarkerCount(CKSodbcStatement& stmt)
{
    const std::wstring& text = stmt.prepared() ? stmt.preparedText() : stmt.queryText();
    return static_cast<SQLSMALLINT>(countParameterMarkers(text));
}

SQLRETURN getTypeInfo(CKSodbcStatement& stmt, SQLSMALLINT dataType)
{
    bool odbc3 = true;
    if (const std::shared_ptr<CKSodbcConnection> conn = stmt.connection()) {
        if (const std::shared_ptr<CKSodbcEnv> env = conn->environment())
            odbc3 = env->odbcVersion() != SQL_OV_ODBC2;
    }
    stmt.closeCursor();
    ResultSet& rs = stmt.resultSet();
    populateTypeInfoColumns(rs);
    if (!populateTypeInfoRows(rs, dataType, odbc3)) {
        stmt.closeCursor();
        addDiagState(stmt.diagnostics(), L"HY004",
                     L"Invalid SQL data type: " + std::to_wstring(dataType) + L" is not an SQL data type");
        return SQL_ERROR;
    }
    stmt.beginResult(RESULT_CATALOG_LIST, false);
    rs.rowLimit = rs.rows().size();
    return SQL_SUCCESS;
}

SQLRETURN paramData(CKSodbcStatement& stmt, SQLPOINTER* value)
{
    DataAtExecution& pending = stmt.dataAtExecution();
    if (!pending.active)
        return postError(stmt.diagnostics(), SqlState::FunctionSequence, L"no parameter waits for data");
    if (pending.next < pending.parameters.size()) {
        const SQLUSMALLINT n = pending.parameters[pending.next++];
        pending.current = n;
        auto it = stmt.parameterBindings().find(n);
        if (it == stmt.parameterBindings().end()) {
            // Unbound while it waited (SQLFreeStmt(SQL_RESET_PARAMS)).
            stmt.cancelDataAtExecution();
            return postError(stmt.diagnostics(), SqlState::CountFieldIncorrect,
                             L"parameter " + std::to_wstring(n) + L" is not bound");
        }
        // The value pointer as the application sees it, with the bind offset
        // (pyodbc finds its own record of the value there).
        if (value)
            *value = parameterAt(stmt, it->second, 0).value;
        return SQL_NEED_DATA;
    }
    // Every value is in: run the text. A parameter that was named but got no
    // SQLPutData has an empty value.
    const std::wstring text = std::move(pending.text);
    const SentValues sent = std::move(pending.values);
    stmt.cancelDataAtExecution();
    const SQLRETURN rc = reportParameterSet(stmt, runQuery(stmt, text, &sent));
    if (rc == SQL_SUCCESS)
        KSLOG(TL_INFO, L"SQLParamData: returns:%d", 0);
    else
        KSLOG(TL_ERROR, L"SQLParamData: returns:%d", static_cast<int>(rc));
    return rc;
}

SQLRETURN putData(CKSodbcStatement& stmt, SQLPOINTER data, SQLLEN length)
{
    DataAtExecution& pending = stmt.dataAtExecution();
    if (!pending.active || pending.current == 0)
        return postError(stmt.diagnostics(), SqlState::FunctionSequence, L"no parameter takes data now");
    auto bound = stmt.parameterBindings().find(pending.current);
    if (bound == stmt.parameterBindings().end())
        return postError(stmt.diagnostics(), SqlState::CountFieldIncorrect,
                         L"parameter " + std::to_wstring(pending.current) + L" is not bound");
    const ParameterBinding& b = bound->second;
    const SQLSMALLINT cType = b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType;
    DataAtExecution::Value& value = pending.values[pending.current];
    if (length == SQL_NULL_DATA) {
        if (value.sent)
            return postError(stmt.diagnostics(), SqlState::ConcatenatedNull);
        value.isNull = value.sent = true;
        return SQL_SUCCESS;
    }
    if (value.isNull)
        return postError(stmt.diagnostics(), SqlState::ConcatenatedNull);
    const size_t fixed = fixedSize(cType);
    if (fixed != 0 && value.sent)
        return postError(stmt.diagnostics(), SqlState::PiecesOfFixedData);
    size_t bytes = 0;
    if (fixed != 0) {
        bytes = fixed; // ODBC ignores the length for fixed-size types
    } else if (length == SQL_NTS) {
        if (data && cType == SQL_C_WCHAR) {
            const auto* s = static_cast<const char16_t*>(data);
            while (s[bytes / 2])
                bytes += 2;
        } else if (data) {
            bytes = std::strlen(static_cast<const char*>(data));
        }
    } else if (length >= 0) {
        bytes = static_cast<size_t>(length);
    } else {
        return postError(stmt.diagnostics(), SqlState::InvalidLength);
    }
    if (!data && bytes != 0)
        return postError(stmt.diagnostics(), SqlState::InvalidNullPointer);
    if (bytes != 0)
        value.bytes.append(static_cast<const char*>(data), bytes);
    value.sent = true;
    return SQL_SUCCESS;
}

SQLRETURN checkParameterDirection(CKSodbcStatement& stmt, SQLUSMALLINT number, SQLSMALLINT ioType)
{
    const std::wstring which = L"parameter " + std::to_wstring(number);
    switch (ioType) {
    case SQL_PARAM_INPUT:
        return SQL_SUCCESS;
    case SQL_PARAM_INPUT_OUTPUT:
    case SQL_PARAM_OUTPUT:
    case SQL_PARAM_INPUT_OUTPUT_STREAM:
    case SQL_PARAM_OUTPUT_STREAM:
        // Sending it as an input literal would leave the application's
        // buffer as it was while it waits for a value.
        KSLOG(TL_ERROR, L"SQLBindParameter: %ws: output parameter (type %d) refused", which, ioType);
        return postError(stmt.diagnostics(), SqlState::OptionalFeatureNotImplemented,
                         which + L" is an output parameter (InputOutputType " + std::to_wstring(ioType) +
                             L"): the driver sends values into the query and a query gives none back; bind it "
                             L"as SQL_PARAM_INPUT");
    default:
        addDiagState(stmt.diagnostics(), L"HY105",
                     L"Invalid parameter type: " + which + L" has InputOutputType " + std::to_wstring(ioType));
        return SQL_ERROR;
    }
}

namespace
{
// The column the number-th marker of the statement's text is compared with
// (statementMarkerColumn); the markers counted as the values are put in.
bool markerColumn(CKSodbcStatement& stmt, SQLUSMALLINT number, ColumnInfo& column)
{
    const std::wstring& text = stmt.prepared() ? stmt.preparedText() : stmt.queryText();
    size_t at = std::wstring::npos, seen = 0;
    forEachParameterMarker(text, [&](size_t position) {
        if (++seen == number)
            at = position;
    });
    return at != std::wstring::npos && statementMarkerColumn(stmt, text, at, column);
}
} // namespace

SQLRETURN describeParameter(CKSodbcStatement& stmt, SQLUSMALLINT number, SQLSMALLINT* dataType, SQLULEN* size,
                            SQLSMALLINT* decimalDigits, SQLSMALLINT* nullable)
{
    const size_t markers = static_cast<size_t>(parameterMarkerCount(stmt));
    if (number < 1 || number > markers)
        return postError(stmt.diagnostics(), SqlState::InvalidDescriptorIndex, L"parameter " + std::to_wstring(number));
    // Every value goes into the text as a literal, written by the SQL type it
    // is bound with. A bound parameter is what the application bound. An
    // unbound one compared with a column of a table the statement reads is
    // that column (applications that bind every value as text bind it with
    // the type given here, and a number must go as a number); any other is
    // wide text.
    SQLSMALLINT type = SQL_WVARCHAR;
    SQLULEN columnSize = 0;
    SQLSMALLINT digits = 0;
    auto it = stmt.parameterBindings().find(number);
    ColumnInfo column;
    if (it != stmt.parameterBindings().end()) {
        type = it->second.sqlType;
        columnSize = it->second.columnSize;
        digits = it->second.decimalDigits;
    } else if (markerColumn(stmt, number, column)) {
        const paramcolumns::MarkerDescription d = paramcolumns::describeMarker(column);
        type = d.sqlType;
        columnSize = static_cast<SQLULEN>(d.columnSize);
        digits = d.decimalDigits;
    } else if (const TypeInfoRow* row = findTypeRow(type)) {
        columnSize = static_cast<SQLULEN>(row->columnSize);
    }
    if (dataType)
        *dataType = type;
    if (size)
        *size = columnSize;
    if (decimalDigits)
        *decimalDigits = digits;
    if (nullable)
        *nullable = SQL_NULLABLE;
    return SQL_SUCCESS;
}
