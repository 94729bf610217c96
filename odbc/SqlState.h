// Every SQLSTATE the driver posts, with the message text that goes with it.
//
// A record's message is the state's text, or "<text>: <detail>" where the
// call adds what it was about ("Invalid descriptor index: column 3"). Texts
// that come from elsewhere (the BI server's own message) replace the state's
// text (postDiagMessage).
#pragma once
#include "odbc/DiagRecord.h"

#include <sql.h>

#include <cstdint>
#include <string>

enum class SqlState {
    // The kinds of diagnostic record (DiagKind), in their order and with
    // their values.
    KindOk,
    KindUnknown,
    GeneralWarning,                // 01000
    GenericError,                  // HY000, the kind table's text
    InvalidAuthorization,          // 28000
    InvalidConnStringAttribute,    // 01S00
    FunctionNotSupported,          // IM001
    OptionalFeatureNotImplemented, // HYC00
    // States the ODBC layer posts itself.
    DisconnectError,          // 01002
    StringTruncated,          // 01004
    CountFieldIncorrect,      // 07002
    RestrictedDataType,       // 07006
    InvalidDescriptorIndex,   // 07009
    UnableToConnect,          // 08001
    IndicatorRequired,        // 22002
    NumericOutOfRange,        // 22003
    InvalidDatetimeFormat,    // 22007
    InvalidCharacterValue,    // 22018
    InvalidCursorState,       // 24000
    GeneralError,             // HY000
    MemoryAllocation,         // HY001
    InvalidNullPointer,       // HY009
    FunctionSequence,         // HY010
    CannotModifyIrd,          // HY016
    InvalidAutoDescriptorUse, // HY017
    InvalidLength,            // HY090
    InvalidDescriptorField,   // HY091
    InvalidAttribute,         // HY092
    InvalidEnvAttribute,      // HY092, the environment's wording
    FunctionTypeOutOfRange,   // HY095
    InfoTypeOutOfRange,       // HY096
    FetchTypeOutOfRange,      // HY106
    InvalidDriverCompletion,  // HY110
    DuplicateCursorName,      // 3C000
    InvalidCursorName,        // 34000
    PiecesOfFixedData,        // HY019
    ConcatenatedNull,         // HY020
    OptionValueChanged,       // 01S02
    OperationCanceled,        // HY008
    TimeoutExpired,           // HYT00
    InconsistentDescriptor,   // HY021
};

struct SqlStateEntry {
    const wchar_t* state;
    const wchar_t* text;
};

// The five-character state and the message text of an entry.
const SqlStateEntry& sqlStateEntry(SqlState state);
// The state's text, followed by ": detail" when a detail is given.
std::wstring sqlStateMessage(SqlState state, const std::wstring& detail = std::wstring());

// Appends a record: the entry's state, its text with the detail.
void postDiag(DiagList& list, SqlState state, const std::wstring& detail = std::wstring(), int32_t nativeError = 0);
// Appends a record with the entry's state and a message of its own.
void postDiagMessage(DiagList& list, SqlState state, const std::wstring& message, int32_t nativeError = 0);
// For the operations below the exports that report through their result:
// posts the record and gives SQL_ERROR.
SQLRETURN postError(DiagList& list, SqlState state, const std::wstring& detail = std::wstring());
