// A statement's result: column records, the rows of the current block and the
// block cursor. Lives below the ODBC layer so that the BI client can fill it
// and the statement and ODBC code can read it without a dependency cycle.
#pragma once
#include "ksobiee/ResultRows.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// ODBC SQL type codes the BI client assigns (values from sql.h/sqlext.h, which
// only the ODBC layer includes).
namespace sqltype
{
constexpr int16_t WVARCHAR = -9;
constexpr int16_t BIGINT = -5;
constexpr int16_t NUMERIC = 2;
constexpr int16_t INTEGER = 4;
constexpr int16_t FLOAT = 6;
constexpr int16_t DOUBLE = 8;
constexpr int16_t TIME = 10;
constexpr int16_t TYPE_DATE = 91;
constexpr int16_t TYPE_TIMESTAMP = 93;
} // namespace sqltype

// One result column; also the implementation row descriptor record.
class ColumnInfo
{
  public:
    std::wstring tableName;
    std::wstring name;
    std::wstring displayFormula;
    std::wstring sqlFormula;
    int16_t sqlType = sqltype::WVARCHAR;
    int16_t serverType = sqltype::WVARCHAR;
    uint8_t aggregatable = 0;
    int32_t ordinal = -1;
    uint8_t ksid = 0;
    // The driver's KSID column put in front of the server's columns (no
    // server column behind it).
    uint8_t driverAdded = 0;
    uint8_t hidden = 0;
    int32_t sid = -1;
    // Report columns: paired with a column of the report's XML schema, named
    // "Prompt-..." for a prompted column, and sharing its name with another.
    uint8_t matched = 0;
    uint8_t prompt = 0;
    uint8_t duplicate = 0;
    // Type attributes, set from the SQL type before they are read.
    int16_t conciseType = 0;
    int16_t autoUniqueValue = 0;
    int16_t caseSensitive = 0;
    int32_t columnSize = 0;
    int32_t length = 0;
    int16_t nullable = 1;
    int16_t decimalDigits = 0;
    int32_t radix = 0;
    int32_t octetLength = 0;
    int16_t precision = 0, scale = 0, unnamed = 0, isUnsigned = 0;
    int32_t displaySize = 0;
    const wchar_t* literalPrefix = nullptr;
    const wchar_t* literalSuffix = nullptr;
    const wchar_t* localTypeName = nullptr;
    const wchar_t* typeName = nullptr;
    const wchar_t* typeNameExtra = nullptr;
    std::wstring remarks;
    std::wstring columnDefault;
    std::wstring isNullableText;
    int16_t typeTableValues[5] = {0, 0, 0, 0, 0};
    std::map<int, std::wstring> attributes;
};

// What the block cursor needs of the statement that owns a result set.
class ResultSetOwner
{
  public:
    virtual ~ResultSetOwner() = default;
    virtual uint64_t getRowsPerFetch() = 0;
    virtual uint64_t getMaxRows() = 0;
    // Replaces the rows of the result set with the block; 0 or more on success.
    [[nodiscard]] virtual int ExecuteSqlQuery(int kind, uint64_t rowOffset, uint64_t rowsPerFetch) = 0;
    // The block is still arriving (ResultSet::pagePending): appends the rows
    // that have come, waiting for at least one unless the block ends (which
    // clears pagePending). 0, or negative when the block broke off.
    [[nodiscard]] virtual int continuePage() { return 0; }
};

class ResultSet
{
  public:
    explicit ResultSet(ResultSetOwner* owner = nullptr);
    ~ResultSet();

    std::vector<ColumnInfo>& columns() { return columns_; }
    const std::vector<ColumnInfo>& columns() const { return columns_; }
    ResultRows& rows() { return rows_; }
    const ResultRows& rows() const { return rows_; }

    void resetResultRows();
    void resetFetch() { fetchStarted_ = false; }
    // True once the cursor has been moved since the result was made.
    bool fetchStarted() const { return fetchStarted_; }
    int setNameField0(std::wstring& text);
    int setNameField1(std::wstring& text);
    int setNameField2(std::wstring& text);
    const std::wstring& tableName() const { return names_[0]; }

    bool nextRow();
    [[nodiscard]] int readNextBlock();
    // Index of the row the cursor stands on; rows().size() at the end.
    size_t currentRow() const { return current_; }

    uint64_t rowLimit = 0;
    uint64_t rowsPerBlock = 50000;
    uint64_t blocksRead = 0;
    // The result's number (from 1) of the current block's first row: the
    // KSID column's cells number the rows of the whole result, page after
    // page, so that no two rows of it share one.
    uint64_t firstRowOfBlock = 1;
    bool blockReading = false;
    int32_t lastBlockResult = 0;
    // The rows of the current block are still arriving: more come through
    // the owner's continuePage.
    bool pagePending = false;

  private:
    // True when the row the cursor stands on is there, asking the owner for
    // rows of a block still arriving when needed.
    bool rowAvailable();

    std::wstring names_[3];
    std::vector<ColumnInfo> columns_;
    ResultRows rows_;
    size_t current_ = 0;
    bool fetchStarted_ = false;
    ResultSetOwner* owner_ = nullptr;
};
