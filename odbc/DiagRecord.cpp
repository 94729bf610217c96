/*
 * Builds the diagnostic records of a handle and appends them to the list it is given.
 * addDiagRecord finds the SQLSTATE by kind and can fall back on that kind's default text, while
 * addDiagState takes both as given. getDiagRecord reads a record back by its number.
 */
#include "odbc/DiagRecord.h"

#include "core/TextHelpers.h"
#include "odbc/SqlState.h"

#include <iterator>

const wchar_t* const kDiagMessagePrefix = L"[Kestrova][Quorvane Driver]";

namespace
{
// The kinds in the order of DiagKind, each an entry of the SQLSTATE table.
constexpr SqlState kKindStates[] = {
    SqlState::KindOk,
    SqlState::KindUnknown,
    SqlState::GeneralWarning,
    SqlState::GenericError,
    SqlState::InvalidAuthorization,
    SqlState::InvalidConnStringAttribute,
    SqlState::FunctionNotSupported,
    SqlState::OptionalFeatureNotImplemented,
};

bool knownKind(int32_t kind)
{
    // Both ends are checked before the kind is used as an array index: 0 to 7 pass, -1 and 8 do
    // not.
    return kind >= 0 && static_cast<size_t>(kind) < std::size(kKindStates);
}
} // namespace

std::pair<std::wstring, std::wstring> diagKindEntry(int32_t kind)
{
    const SqlStateEntry& entry = sqlStateEntry(kKindStates[knownKind(kind) ? kind : DIAG_GENERAL]);
    return {entry.state, entry.text};
}

void addDiagRecord(DiagList& list, int32_t nativeError, int32_t kind, const std::wstring* message)
{
    auto entry = diagKindEntry(kind);
    DiagRecord rec;
    // Numbers follow position, so the third record gets 3 and getDiagRecord finds it at index 2;
    // removing or reordering records would break this.
    rec.recordNumber = static_cast<int32_t>(list.size()) + 1;
    rec.nativeError = nativeError;
    rec.kind = knownKind(kind) ? kind : DIAG_GENERAL;
    rec.sqlState = entry.first;
    // Note_address_masking: no message shows the user information of an address
    // or a secret parameter of a query.
    rec.message = kDiagMessagePrefix + maskAddressSecretsForText(message ? *message : entry.second);
    list.push_back(std::move(rec));
}

void addDiagState(DiagList& list, const std::wstring& sqlState, const std::wstring& message, int32_t nativeError)
{
    DiagRecord rec;
    rec.recordNumber = static_cast<int32_t>(list.size()) + 1;
    rec.nativeError = nativeError;
    // The kind stays general whatever the state, so only sqlState tells these records apart.
    rec.kind = DIAG_GENERAL;
    rec.sqlState = sqlState;
    rec.message = kDiagMessagePrefix + maskAddressSecretsForText(message);
    list.push_back(std::move(rec));
}

const DiagRecord* getDiagRecord(const DiagList& list, int32_t recordNumber)
{
    if (recordNumber < 1 || static_cast<size_t>(recordNumber) > list.size())
        return nullptr;
    // Points into the vector: a later append may reallocate it and leave the pointer dangling.
    return &list[static_cast<size_t>(recordNumber) - 1];
}
