// What a statement keeps between calls besides its attributes: the caller's
// column and parameter bindings and the position of a piecewise SQLGetData.
#pragma once
#include "ksobiee/ResultRows.h"

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The precision a numeric structure gets unless the application's row
// descriptor says another (SQL_DESC_PRECISION); its scale is 0 then.
constexpr SQLSMALLINT kDefaultNumericPrecision = 38;

// One record of the application row descriptor (SQLBindCol, SQLSetDescField,
// SQLSetDescRec). The column is bound only while its data pointer is set:
// a record that has only a type or an indicator receives nothing.
struct ColumnBinding {
    SQLUSMALLINT column = 0;
    SQLSMALLINT cType = 0;
    SQLPOINTER data = nullptr;
    SQLLEN bufferLength = 0;
    // Note_length_and_indicator: the length (SQL_DESC_OCTET_LENGTH_PTR) and
    // the NULL indicator (SQL_DESC_INDICATOR_PTR) are one buffer when
    // SQLBindCol or SQLBindParameter bound them, and may be two when the
    // application set them apart through the descriptor. A fetch writes
    // SQL_NULL_DATA to the indicator alone, a value's length to the length
    // buffer alone (and 0 to an indicator of its own); a parameter is NULL
    // by its indicator and takes its length from the length buffer.
    SQLLEN* lengthPtr = nullptr;
    SQLLEN* indicatorPtr = nullptr;
    // SQL_DESC_PRECISION and SQL_DESC_SCALE, which SQL_C_NUMERIC reads.
    SQLSMALLINT precision = kDefaultNumericPrecision;
    SQLSMALLINT scale = 0;
    bool bound() const { return data != nullptr; }
};

// One bound parameter (SQLBindParameter).
struct ParameterBinding {
    SQLUSMALLINT number = 0;
    SQLSMALLINT ioType = SQL_PARAM_INPUT;
    SQLSMALLINT cType = 0;
    SQLSMALLINT sqlType = 0;
    SQLULEN columnSize = 0;
    SQLSMALLINT decimalDigits = 0;
    SQLPOINTER value = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* lengthPtr = nullptr; // Note_length_and_indicator
    SQLLEN* indicatorPtr = nullptr;
    // SQL_NULL_DATA when the indicator says NULL, else the length buffer's
    // value (SQL_NTS without one).
    SQLLEN lengthOrIndicator() const
    {
        if (indicatorPtr && *indicatorPtr == SQL_NULL_DATA)
            return SQL_NULL_DATA;
        return lengthPtr ? *lengthPtr : SQL_NTS;
    }
};

// Piecewise SQLGetData: which cell of which row was read how far. A new row
// (any cursor step) or another column starts over.
// A character or binary value is converted once, at its first piece, and
// each call hands out the next bytes of it: reading a large cell in pieces
// costs the cell's length, not the length times the number of pieces.
struct GetDataState {
    uint64_t rowSerial = 0;   // the statement's row serial when the cell was last read
    SQLUSMALLINT column = 0;  // 0: nothing read yet on this row
    SQLSMALLINT cType = 0;    // the C type the value is read as (another one starts over)
    size_t offsetBytes = 0;   // bytes of the converted text already handed out
    bool finished = false;    // the whole value (or its NULL) was handed out
    bool stalled = false;     // the last call had no room for any of the value
    bool converted = false;   // value holds the converted bytes
    bool valueIsCell = false; // the cell's own bytes are the value (UTF-8 to SQL_C_CHAR)
    std::string value;
};

// The rowset of a block cursor. A fetch of more than one row keeps a copy of
// its rows, because the block of rows the result set holds may have moved on
// while the rowset was read; the cursor stands on one row of it (the first
// after the fetch, another after SQLSetPos(SQL_POSITION)).
struct FetchedRowset {
    ResultRows rows;
    size_t position = 0;
    uint64_t firstRowNumber = 0; // the result's number of the rowset's first row
    bool kept = false;           // false: the cursor is the result set's own current row
};

// Data at execution: SQLExecute or SQLExecDirectW found parameters bound
// with SQL_DATA_AT_EXEC or SQL_LEN_DATA_AT_EXEC(n) and answered
// SQL_NEED_DATA; SQLParamData names them one by one, SQLPutData sends their
// values in pieces, and the last SQLParamData runs the text. Cancelling,
// closing the cursor or a new execution drops what was sent.
struct DataAtExecution {
    struct Value {
        std::string bytes;   // the pieces, as sent
        bool isNull = false; // SQLPutData(SQL_NULL_DATA)
        bool sent = false;   // at least one SQLPutData
    };
    bool active = false;
    std::wstring text;                    // the statement text to run
    std::vector<SQLUSMALLINT> parameters; // the data-at-execution parameters, in order
    size_t next = 0;                      // the next one SQLParamData asks for
    SQLUSMALLINT current = 0;             // the one taking SQLPutData (0: none yet)
    std::map<SQLUSMALLINT, Value> values;
};
