// Diagnostic records of a handle and the table of their kinds.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Kinds of diagnostic record, each with its SQLSTATE and default message.
enum DiagKind : int32_t {
    DIAG_OK = 0,
    DIAG_UNKNOWN = 1,
    DIAG_WARNING = 2,        // 01000
    DIAG_GENERAL = 3,        // HY000
    DIAG_AUTH = 4,           // 28000
    DIAG_CONNSTR_ATTR = 5,   // 01S00
    DIAG_NOT_SUPPORTED = 6,  // IM001
    DIAG_NOT_IMPLEMENTED = 7 // HYC00
};

struct DiagRecord {
    int32_t recordNumber = 0; // 1-based
    int32_t nativeError = 0;
    int32_t kind = DIAG_GENERAL;
    std::wstring sqlState;
    std::wstring message;
    // SQL_DIAG_ROW_NUMBER (the row of the rowset, from 1) and
    // SQL_DIAG_COLUMN_NUMBER of a record about one cell; -2 (unknown)
    // otherwise.
    int64_t rowNumber = -2;
    int32_t columnNumber = -2;
};

using DiagList = std::vector<DiagRecord>;

// (SQLSTATE, default message) of a kind; an unknown kind is taken as HY000.
std::pair<std::wstring, std::wstring> diagKindEntry(int32_t kind);

// Appends a record of a kind: SQLSTATE from the kind table, the message or
// the kind's default message.
void addDiagRecord(DiagList& list, int32_t nativeError, int32_t kind, const std::wstring* message = nullptr);
// Appends a record with an explicit SQLSTATE (states outside the kind table,
// such as 08001, HY001, HY092, HY096).
void addDiagState(DiagList& list, const std::wstring& sqlState, const std::wstring& message, int32_t nativeError = 0);

// The record with that 1-based number, or null.
const DiagRecord* getDiagRecord(const DiagList& list, int32_t recordNumber);

// The message prefix that identifies the component, as ODBC asks of drivers.
extern const wchar_t* const kDiagMessagePrefix;
