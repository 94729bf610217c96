/*
 * Turns failure codes and server error texts into a diagnostic code and a message for the user.
 * One constant table holds the known failures; two maps, built from it on first use, find a row by
 * key or by code and hand out pointers into the table. An error gets its row at once through
 * SetError, or later, when a getter looks up the code text filled in meanwhile. The user message
 * is composed separately, from the code passed in and the texts the object holds.
 */
#include "core/ErrorInfo.h"

#include "core/TraceLog.h"

#include <map>
#include <unordered_map>

// Support articles cited by the messages of codes 7, 8 and 10.
#define KS_ARTICLE_LARGE_DATA L"https://support.kestrova.com/quorvane/articles/large-data-volume"
#define KS_ARTICLE_SLOW_SERVER L"https://support.kestrova.com/quorvane/articles/slow-server-response"
#define KS_ARTICLE_QUERY_TIMEOUT L"https://support.kestrova.com/quorvane/articles/query-timeout"

#define KS_INTERNAL_ERROR                                                                                              \
    L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator "     \
    L"to resolve this issue."

// Lookups do not depend on row order: 13 stands before 12, and 11 comes after 16, so a code is not
// a position. Codes and keys must stay unique, because the maps keep the first row of a duplicate
// and ignore later ones.
const ErrorDefinition errorDefinitions[] = {
    {1, L"UNKNOWN", 1, L"Unknown failure"},
    {2, L"Generic failure", 3, L"Generic failure"},
    {3, L"S3JT2YUU", 4, L"OBIEE authentication failure. An invalid User Name or Password was entered."},
    {4, L"SSO failure", 4, L"SSO authentication failure. An invalid User Name or Password was entered."},
    {5, L"Http error", 3, L"Http Error"},
    {6, L"Report path is invalid", 3, L"The Report path does not exist.\nPlease enter a valid Report or Folder path."},
    {7, L"ILQWWCUT", 3,
     L"Quorvane has detected that OBIEE is unable to return the requested large volume of data. Quorvane has "
     L"already tried retrieving the data by reducing the number of rows per fetch to <<rows_per_fetch>>, but the "
     L"OBIEE is still unable to return the data. \r\nWe can decrease the number of rows per fetch and retrieve the "
     L"data by splitting up the huge data. \r\nPlease refer to the following article to resolve this issue: "
     L"\r\n " KS_ARTICLE_LARGE_DATA},
    {8, L"Http timedout", 3,
     L"Quorvane has detected that OBIEE is taking too long to return data. This might occur when the OBIEE is "
     L"inactive or unable to perform the request. \r\nPlease refer to the following article to resolve this "
     L"issue: " KS_ARTICLE_SLOW_SERVER L"."},
    {9, L"Connection error", 3,
     L"A connection with the server could not be established. Please check the internet connections."},
    {10, L"OY6IVZ6M:CYYBM6B7", 3,
     L"This error occurs when the query getting cancelled due to a timeout specified in the OBIEE. \r\nCan you "
     L"please increase the default timeout value set in the OBIEE. Please refer to the following article to "
     L"resolve this issue: " KS_ARTICLE_QUERY_TIMEOUT},
    {13, L"OY6IVZ6M:46044", 3, KS_INTERNAL_ERROR},
    {12, L"OY6IVZ6M:46008", 3, KS_INTERNAL_ERROR},
    {14, L"OY6IVZ6M:01089", 3,
     L"Unable to execute the query as the OBIEE seems to be shutting down. Please contact your OBIEE "
     L"Administrator to resolve this issue."},
    {16, L"OY6IVZ6M:15036", 3,
     L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator "
     L"to make the appropriate changes in the RPD to resolve this issue."},
    {11, L"ACIOA5LN", 3, KS_INTERNAL_ERROR},
    {15, L"500 Internal Server Error", 3,
     L"It seems like there is an issue with your OBIEE environment. Please contact your OBIEE Administrator to "
     L"resolve this issue."},
    {0, L"", 0, L"command executed successfully"},
};

// Computed beside the definition because the header declares the array without a bound, where
// sizeof cannot work. The closing row is counted, so code 0 is indexed too.
const size_t errorDefinitionCount = sizeof(errorDefinitions) / sizeof(errorDefinitions[0]);

namespace
{

// Both maps point at the table's own rows, so a failure has the same address whichever way it is
// found.
struct ErrorIndexes {
    std::unordered_map<std::wstring, const ErrorDefinition*> byKey;
    std::map<int, const ErrorDefinition*> byCode;

    ErrorIndexes()
    {
        for (size_t i = 0; i < errorDefinitionCount; ++i) {
            byKey.emplace(errorDefinitions[i].key, &errorDefinitions[i]);
            byCode.emplace(errorDefinitions[i].code, &errorDefinitions[i]);
        }
    }
};

// Built once, on first use; the initialisation of a function-local static is
// safe when several threads construct their first ErrorInfo together.
const ErrorIndexes& indexes()
{
    static const ErrorIndexes built;
    return built;
}

} // namespace

const ErrorDefinition* findErrorDefinition(const std::wstring& key)
{
    const auto& byKey = indexes().byKey;
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : it->second;
}

const ErrorDefinition* findErrorDefinitionByCode(int code)
{
    const auto& byCode = indexes().byCode;
    auto it = byCode.find(code);
    return it == byCode.end() ? nullptr : it->second;
}

ErrorInfo::ErrorInfo()
{
    // Builds the maps before this constructor ends, so they are also destroyed after an ErrorInfo
    // that has static storage.
    indexes();
}

ErrorInfo::~ErrorInfo() = default;

void ErrorInfo::SetError(int code)
{
    const ErrorDefinition* row = findErrorDefinitionByCode(code);
    // Assigned before the null check so that an unknown code drops the earlier row; codeText and
    // message then keep their former values.
    definition = row;
    if (!row) {
        KSLOG(TL_WARN, L"SetError: Invalid Error Code: %d", code);
        return;
    }
    codeText = row->key;
    message = code == 5 ? codeText : std::wstring(row->message);
    KSLOG(TL_INFO, L"SetError: [%ws] %ws", codeText, message);
}

// The closing row answers the empty key but describes no failure: an error
// without a code text takes the defaults.
const ErrorDefinition* ErrorInfo::rowOfCodeText()
{
    // An attached row is kept: a codeText changed afterwards is not looked up while definition is
    // set. A miss leaves it null, so the next call searches again.
    if (!definition && !codeText.empty())
        definition = findErrorDefinition(codeText);
    return definition;
}

int ErrorInfo::getErrorCode()
{
    rowOfCodeText();
    return definition ? definition->code : 2;
}

int ErrorInfo::getDiagCode()
{
    rowOfCodeText();
    // The fallbacks are independent: for an unlisted code text, getErrorCode gives 2 while this
    // gives 1, not the 3 of row 2.
    return definition ? static_cast<int>(definition->diagCode) : 1;
}

std::wstring ErrorInfo::getUserMessage(int code) const
{
    const ErrorDefinition* row = findErrorDefinitionByCode(code);
    const std::wstring rowText = row ? row->message : L"";
    // Every row has a message, so this is reached only for an unknown code without details, even
    // when message is set.
    if (rowText.empty() && detailMessages.empty())
        return std::wstring();
    // After SetError(9), getUserMessage(9) returns the row text alone. After SetError(5), message
    // is "Http error" but the row says "Http Error", so the long form below is built.
    if (message == rowText && detailMessages.empty())
        return rowText;
    std::wstring text = L"Quorvane has received the following error while executing the query in the OBIEE:";
    if (!codeText.empty())
        text += L"\r\nError Code: " + codeText;
    // Details replace message rather than add to it.
    if (!detailMessages.empty())
        text += L"\r\nError Message: " + detailMessages;
    else if (!message.empty())
        text += L"\r\nError Message: " + message;
    if (!rowText.empty())
        text += L"\r\n" + rowText;
    return text;
}
