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

// One bound column (SQLBindCol).
struct ColumnBinding {
    SQLUSMALLINT column = 0;
    SQLSMALLINT cType = 0;
    SQLPOINTER data = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* lengthPtr = nullptr;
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
    SQLLEN* lengthPtr = nullptr;
};

// Piecewise SQLGetData: which cell of which row was read how far. A new row
// (any cursor step) or another column starts over.
struct GetDataState {
    uint64_t rowSerial = 0;  // the statement's row serial when the cell was last read
    SQLUSMALLINT column = 0; // 0: nothing read yet on this row
    size_t offsetBytes = 0;  // bytes of the converted text already handed out
    bool finished = false;   // the whole value (or its NULL) was handed out
};

// The rowset of a block cursor. A fetch of more than one row keeps a copy of
// its rows, because the block of rows the result set holds may have moved on
// while the rowset was read; the cursor stands on one row of it (the first
// after the fetch, another after SQLSetPos(SQL_POSITION)).
struct FetchedRowset {
    ResultRows rows;
    size_t position = 0;
    bool kept = false; // false: the cursor is the result set's own current row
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
