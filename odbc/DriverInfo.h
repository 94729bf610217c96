// Fixed answers about the driver: SQLGetInfoW and the info-type names.
#pragma once
#include <cstdint>
#include <string>

struct InfoAnswer {
    enum class Kind { None, UInt16, UInt32, Text } kind = Kind::None;
    uint32_t number = 0;
    std::wstring text;
};

// The answer for an info type; Kind::None for an id the driver does not
// answer. pbiOrQlik: the driver object's family is Power BI or Qlik.
// serverName and dbmsVersion: the connection's server and the version its
// server reported at logon (empty: not reported, answered as "01.00.0000").
InfoAnswer infoAnswer(int infoType, bool pbiOrQlik, const std::wstring& dataSourceName,
                      const std::wstring& userName = std::wstring(), const std::wstring& serverName = std::wstring(),
                      const std::wstring& dbmsVersion = std::wstring());

// Standard name of an info type for the trace ("Not Known" when unknown).
const wchar_t* infoTypeName(int infoType);
