#include "odbc/DiagRecord.h"

#include <map>

const wchar_t* const kDiagMessagePrefix = L"[Kestrova][Quorvane Driver]";

namespace {
const std::map<int32_t, std::pair<std::wstring, std::wstring>>& kindTable()
{
    static const std::map<int32_t, std::pair<std::wstring, std::wstring>> table = {
        {DIAG_OK, {L"OK", L""}},
        {DIAG_UNKNOWN, {L"UNKNOWN", L""}},
        {DIAG_WARNING, {L"01000", L"General Warning"}},
        {DIAG_GENERAL, {L"HY000", L"Generic Error"}},
        {DIAG_AUTH, {L"28000", L"Invalid Authentication"}},
        {DIAG_CONNSTR_ATTR, {L"01S00", L"Invalid connection string attribute"}},
        {DIAG_NOT_SUPPORTED, {L"IM001", L"Function Not Supported"}},
        {DIAG_NOT_IMPLEMENTED, {L"HYC00", L"Optional field not implemented"}},
    };
    return table;
}
} // namespace

std::pair<std::wstring, std::wstring> diagKindEntry(int32_t kind)
{
    const auto& table = kindTable();
    auto it = table.find(kind);
    if (it == table.end())
        it = table.find(DIAG_GENERAL);
    return it->second;
}

void addDiagRecord(DiagList& list, int32_t nativeError, int32_t kind, const std::wstring* message)
{
    auto entry = diagKindEntry(kind);
    DiagRecord rec;
    rec.recordNumber = static_cast<int32_t>(list.size()) + 1;
    rec.nativeError = nativeError;
    rec.kind = kindTable().count(kind) ? kind : DIAG_GENERAL;
    rec.sqlState = entry.first;
    rec.message = kDiagMessagePrefix + (message ? *message : entry.second);
    list.push_back(std::move(rec));
}

void addDiagState(DiagList& list, const std::wstring& sqlState, const std::wstring& message, int32_t nativeError)
{
    DiagRecord rec;
    rec.recordNumber = static_cast<int32_t>(list.size()) + 1;
    rec.nativeError = nativeError;
    rec.kind = DIAG_GENERAL;
    rec.sqlState = sqlState;
    rec.message = kDiagMessagePrefix + message;
    list.push_back(std::move(rec));
}

const DiagRecord* getDiagRecord(const DiagList& list, int32_t recordNumber)
{
    if (recordNumber < 1 || static_cast<size_t>(recordNumber) > list.size())
        return nullptr;
    return &list[static_cast<size_t>(recordNumber) - 1];
}
