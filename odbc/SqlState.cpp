/*
 * Turns a SqlState into the five-character state and text of a diagnostic record and appends that
 * record to a handle's list. The enum value is the index into one constant table, so enum and
 * table have to change together. postError calls postDiag, which builds the message and hands it
 * to postDiagMessage, where the form of the record is chosen. Nothing is kept between calls; the
 * caller's list is all that changes.
 */
#include "odbc/SqlState.h"

#include <iterator>

namespace
{
// Indexed by SqlState; the order is the enum's.
constexpr SqlStateEntry kEntries[] = {
    {L"OK", L""},
    {L"UNKNOWN", L""},
    {L"01000", L"General Warning"},
    {L"HY000", L"Generic Error"},
    {L"28000", L"Invalid Authentication"},
    {L"01S00", L"Invalid connection string attribute"},
    {L"IM001", L"Function Not Supported"},
    {L"HYC00", L"Optional field not implemented"},
    {L"01002", L"Disconnect error"},
    {L"01004", L"String data, right truncated"},
    {L"07002", L"COUNT field incorrect"},
    {L"07006", L"Restricted data type attribute violation"},
    {L"07009", L"Invalid descriptor index"},
    {L"08001", L"Unable to connect to the BI server"},
    {L"22002", L"Indicator variable required but not supplied"},
    {L"22003", L"Numeric value out of range"},
    {L"22007", L"Invalid datetime format"},
    {L"22018", L"Invalid character value for cast specification"},
    {L"24000", L"Invalid cursor state"},
    {L"HY000", L"General error"},
    {L"HY001", L"Memory allocation error"},
    {L"HY009", L"Invalid use of null pointer"},
    {L"HY010", L"Function sequence error"},
    {L"HY016", L"Cannot modify an implementation row descriptor"},
    {L"HY017", L"Invalid use of an automatically allocated descriptor handle"},
    {L"HY090", L"Invalid string or buffer length"},
    {L"HY091", L"Invalid descriptor field identifier"},
    {L"HY092", L"Invalid attribute/option identifier"},
    {L"HY092", L"Invalid attribute identifier"},
    {L"HY095", L"Function type out of range"},
    {L"HY096", L"Information type out of range"},
    {L"HY106", L"Fetch type out of range"},
    {L"HY110", L"Invalid driver completion"},
    {L"3C000", L"Duplicate cursor name"},
    {L"34000", L"Invalid cursor name"},
    {L"HY019", L"Non-character and non-binary data sent in pieces"},
    {L"HY020", L"Attempt to concatenate a null value"},
    {L"01S02", L"Option value changed"},
    {L"HY008", L"Operation canceled"},
    {L"HYT00", L"Timeout expired"},
    {L"HY021", L"Inconsistent descriptor information"},
};
// Checks the count only: two swapped rows still compile and post each other's state. A state added
// after InconsistentDescriptor has to be named here instead.
static_assert(std::size(kEntries) == static_cast<size_t>(SqlState::InconsistentDescriptor) + 1,
              "one entry per SqlState");
} // namespace

const SqlStateEntry& sqlStateEntry(SqlState state)
{
    const auto index = static_cast<size_t>(state);
    // A value outside the enum gives the HY000 "General error" entry; a negative one becomes a
    // huge index and ends there too.
    return index < std::size(kEntries) ? kEntries[index] : kEntries[static_cast<size_t>(SqlState::GeneralError)];
}

std::wstring sqlStateMessage(SqlState state, const std::wstring& detail)
{
    std::wstring message = sqlStateEntry(state).text;
    if (!detail.empty())
        message += L": " + detail;
    return message;
}

void postDiag(DiagList& list, SqlState state, const std::wstring& detail, int32_t nativeError)
{
    postDiagMessage(list, state, sqlStateMessage(state, detail), nativeError);
}

// The message is used as it stands, without the state's text. FunctionNotSupported (6) is posted
// by its number as the kind, DisconnectError (8) by its string "01002".
void postDiagMessage(DiagList& list, SqlState state, const std::wstring& message, int32_t nativeError)
{
    // The states of the kind table keep their kind on the record.
    if (state <= SqlState::OptionalFeatureNotImplemented)
        addDiagRecord(list, nativeError, static_cast<int32_t>(state), &message);
    else
        addDiagState(list, sqlStateEntry(state).state, message, nativeError);
}

// The result is SQL_ERROR whatever the state, even for a warning such as 01S02, and the native
// error is 0.
SQLRETURN postError(DiagList& list, SqlState state, const std::wstring& detail)
{
    postDiag(list, state, detail);
    return SQL_ERROR;
}
