// The error object every BI request and connect carries, and the fixed table
// of the failures the system knows.
#pragma once
#include <cstdint>
#include <string>

// One row of errorDefinitions.
struct ErrorDefinition {
    int32_t code;
    const wchar_t* key;     // BI server error code or transport failure name
    int64_t diagCode;       // diagnostic table row: 1 unknown, 3 HY000, 4 28000
    const wchar_t* message; // text for the user
};

// The 17 rows in table order; the last row (code 0, empty key) closes it.
extern const ErrorDefinition errorDefinitions[];
extern const size_t errorDefinitionCount;

// Exact lookup by key (the closing row answers the empty key); null when unknown.
const ErrorDefinition* findErrorDefinition(const std::wstring& key);
// Lookup by code; null when unknown.
const ErrorDefinition* findErrorDefinitionByCode(int code);

class ErrorInfo
{
  public:
    // All texts empty, flags and status 0, no definition.
    ErrorInfo();
    ~ErrorInfo();

    // Attaches the row of that code: code text = key, message = row message
    // ("Http error" for 5). An unknown code only logs a warning and detaches.
    void SetError(int code);
    // The attached row's code (attaching the row whose key is the code text
    // when none is attached); 2 "Generic failure" when there is none.
    int getErrorCode();
    // The same lookup; the row's diagnostic code, or 1 when there is none.
    int getDiagCode();
    // The attached row, attaching the row of a non-empty code text.
    const ErrorDefinition* rowOfCodeText();
    // The message shown to the user for a failure of that code.
    std::wstring getUserMessage(int code) const;

    std::wstring message;          // failure text: the server's fault string or the row's message
    std::wstring codeText;         // the server's error code or the row's key
    std::wstring detailMessages;   // messages of the nested error details, run together
    std::wstring detailCodes;      // codes of the nested error details, joined with ":"
    std::wstring keptApartMessage; // message of a nested fault detail with code "OI2DL65P"
    std::wstring serverAnswer;     // the printed answer document of a fault that carries a code
    std::string narrowText;        // used by the transport while decoding an answer
    bool relogin = false;          // a relogin is in progress: no single-sign-on relogin then
    bool parseError = false;       // the answer was not XML
    bool html = false;             // the server answered with an HTML page
    int32_t httpStatus = 0;        // the answer's status, 0 when none was received
    const ErrorDefinition* definition = nullptr;
    std::wstring furtherText; // kept for the transport
    std::wstring failedWhere; // a transport failure in words: what failed and where
};
