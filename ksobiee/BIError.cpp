#include "ksobiee/BIError.h"

#include "core/TraceLog.h"

namespace {

const ErrorDefinition kErrorDefinitions[] = {
    {1, L"UNKNOWN", 1, L"Unknown failure"},
    {2, L"Generic failure", 3, L"Generic failure"},
    {3, L"S3JT2YUU", 4, L"OBIEE authentication failure. An invalid User Name or Password was entered."},
    {4, L"SSO failure", 4, L"SSO authentication failure. An invalid User Name or Password was entered."},
    {5, L"Http error", 3, L"Http Error"},
    {6, L"Report path is invalid", 3, L"The Report path does not exist.\nPlease enter a valid Report or Folder path."},
    {7, L"ILQWWCUT", 3, L"Quorvane has detected that OBIEE is unable to return the requested large volume of data."},
    {8, L"Http timedout", 3, L"Quorvane has detected that OBIEE is taking too long to return data."},
    {9, L"Connection error", 3, L"A connection with the server could not be established. Please check the internet connections."},
    {10, L"OY6IVZ6M:CYYBM6B7", 3, L"This error occurs when the query getting cancelled due to a timeout specified in the OBIEE."},
    {13, L"OY6IVZ6M:46044", 3, L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator to resolve this issue."},
    {12, L"OY6IVZ6M:46008", 3, L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator to resolve this issue."},
    {14, L"OY6IVZ6M:01089", 3, L"Unable to execute the query as the OBIEE seems to be shutting down. Please contact your OBIEE Administrator to resolve this issue."},
    {16, L"OY6IVZ6M:15036", 3, L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator to make the appropriate changes in the RPD to resolve this issue."},
    {11, L"ACIOA5LN", 3, L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator to resolve this issue."},
    {15, L"500 Internal Server Error", 3, L"It seems like there is an issue with your OBIEE environment. Please contact your OBIEE Administrator to resolve this issue."},
    {0, L"", 0, L"command executed successfully"},
};

const ErrorDefinition* byCode(int code)
{
    for (const ErrorDefinition& row : kErrorDefinitions)
        if (row.code == code)
            return &row;
    return nullptr;
}

} // namespace

const ErrorDefinition* findErrorDefinition(const std::wstring& key)
{
    for (const ErrorDefinition& row : kErrorDefinitions)
        if (key == row.key)
            return &row;
    return nullptr;
}

void ErrorInfo::SetError(int code)
{
    const ErrorDefinition* row = byCode(code);
    if (!row) {
        KSLOG(TL_WARN, L"SetError: Invalid Error Code: %d", code);
        definition = nullptr;
        return;
    }
    definition = row;
    codeText = row->key;
    message = code == 5 ? codeText : std::wstring(row->message);
    KSLOG(TL_INFO, L"SetError: [%ws] %ws", codeText, message);
}

int ErrorInfo::getErrorCode()
{
    if (!definition)
        definition = findErrorDefinition(codeText);
    return definition ? definition->code : 2;
}

int ErrorInfo::getDiagCode()
{
    if (!definition)
        definition = findErrorDefinition(codeText);
    return definition ? static_cast<int>(definition->diagCode) : 1;
}

void classifyServerError(ErrorInfo& error)
{
    const std::wstring& code = error.codeText;
    auto has = [](const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; };
    if (code == L"ILQWWCUT")
        error.SetError(7);
    else if (code == L"12002")
        error.SetError(8);
    else if (code == L"12029")
        error.SetError(9);
    else if (code == L"OY6IVZ6M") {
        if (has(error.detailMessages, L"46044"))
            error.SetError(13);
        else if (has(error.detailMessages, L"46008"))
            error.SetError(12);
        else if (has(error.detailMessages, L"01089"))
            error.SetError(14);
        else if (has(error.detailMessages, L"15036"))
            error.SetError(16);
        else if (has(error.detailCodes, L"CYYBM6B7"))
            error.SetError(10);
    } else if (code == L"ACIOA5LN")
        error.SetError(11);
}
