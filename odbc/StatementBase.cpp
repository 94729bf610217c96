// Result, query text and bindings of the statement handle.
#include "odbc/Handles.h"

// Called once the rows' source is set up, as runQuery does after ExecuteSqlQuery; the query text
// stays. Clearing lastBlockResult matters because endOfData takes a negative value left there for
// a failed read.
void CKSodbcStatement::beginResult(int kind, bool blockReading)
{
    resultKind_ = kind;
    resultSet_.resetFetch();
    resultSet_.blockReading = blockReading;
    resultSet_.blocksRead = 0;
    resultSet_.lastBlockResult = 0;
    nextRowSerial();
}

void CKSodbcStatement::storeQuery(const std::wstring& text)
{
    // Every new text starts a new paged query on the server.
    closeCursor();
    // Must follow closeCursor, which empties queryText_; for the same reason text must not refer
    // to queryText_ itself.
    queryText_ = text;
    hasQuery_ = true;
}

void CKSodbcStatement::closeCursor()
{
    queryText_.clear();
    hasQuery_ = false;
    resultSet_.resetResultRows();
    resultSet_.resetFetch();
    resultKind_ = 0;
    resetQueryState();
    // With a new serial, getData drops its half-read value and executePrepared no longer takes an
    // earlier describing run for the result.
    nextRowSerial();
}

const ColumnBinding& CKSodbcStatement::bindColumn(SQLUSMALLINT column, SQLSMALLINT cType, SQLPOINTER data,
                                                  SQLLEN bufferLength, SQLLEN* lengthPtr)
{
    ColumnBinding& b = columns_[column];
    // Binding a column again replaces its whole record, precision and scale included. Only the
    // pointers are stored, so the application's buffers must outlive the binding.
    b = ColumnBinding{column, cType, data, bufferLength, lengthPtr};
    return b;
}

void CKSodbcStatement::unbindColumn(SQLUSMALLINT column) { columns_.erase(column); }

const ParameterBinding& CKSodbcStatement::bindParameter(const ParameterBinding& binding)
{
    ParameterBinding& b = parameters_[binding.number];
    b = binding;
    return b;
}

// Null means the column has no record; getData then falls back to the default C type and numeric
// layout.
const ColumnBinding* CKSodbcStatement::getColumnBinding(SQLUSMALLINT column) const
{
    auto it = columns_.find(column);
    return it == columns_.end() ? nullptr : &it->second;
}

void CKSodbcStatement::releaseColumnBindings() { columns_.clear(); }

void CKSodbcStatement::releaseBindings()
{
    columns_.clear();
    parameters_.clear();
}
