// The error object every BI request carries.
//
// Interim: the shared error table lives with the settings code, which has not
// landed yet. This is the subset the BI client reads and writes, with the same
// table rows; once core/ErrorInfo.h exists this header only includes it.
#pragma once
#include <cstdint>
#include <string>

struct ErrorDefinition {
    int code;
    const wchar_t* key;
    int64_t diagCode;
    const wchar_t* message;
};

const ErrorDefinition* findErrorDefinition(const std::wstring& key);

class ErrorInfo {
public:
    std::wstring message;
    std::wstring codeText;
    std::wstring detailMessages;
    std::wstring detailCodes;
    std::wstring keptApartMessage;
    std::wstring serverAnswer;
    std::string narrowText;
    bool relogin = false;
    bool parseError = false;
    bool html = false;
    int32_t httpStatus = 0;
    const ErrorDefinition* definition = nullptr;

    void SetError(int code);
    int getErrorCode();
    int getDiagCode();
};

// Maps a failed BI request's code text (server code or transport number) to
// a row of the error table.
void classifyServerError(ErrorInfo& error);
