#include "SettingsTestEnv.h"

#include "core/ErrorInfo.h"

#include <gtest/gtest.h>

using namespace settingstest;

namespace
{

const std::wstring kHeading = L"Quorvane has received the following error while executing the query in the OBIEE:";

struct Row {
    int code;
    const wchar_t* key;
    int diag;
};

// code, key and diagnostic code of every row, in table order.
const Row kRows[] = {
    {1, L"UNKNOWN", 1},
    {2, L"Generic failure", 3},
    {3, L"S3JT2YUU", 4},
    {4, L"SSO failure", 4},
    {5, L"Http error", 3},
    {6, L"Report path is invalid", 3},
    {7, L"ILQWWCUT", 3},
    {8, L"Http timedout", 3},
    {9, L"Connection error", 3},
    {10, L"OY6IVZ6M:CYYBM6B7", 3},
    {13, L"OY6IVZ6M:46044", 3},
    {12, L"OY6IVZ6M:46008", 3},
    {14, L"OY6IVZ6M:01089", 3},
    {16, L"OY6IVZ6M:15036", 3},
    {11, L"ACIOA5LN", 3},
    {15, L"500 Internal Server Error", 3},
    {0, L"", 0},
};

const std::wstring kInternalError = L"Unable to execute the query due to an internal error in the OBIEE. Please "
                                    L"contact your OBIEE Administrator to resolve this issue.";

// The message the user gets for each code, written out (index = code).
const std::wstring kUserMessages[] = {
    L"command executed successfully",
    L"Unknown failure",
    L"Generic failure",
    L"OBIEE authentication failure. An invalid User Name or Password was entered.",
    L"SSO authentication failure. An invalid User Name or Password was entered.",
    L"", // 5: the full form, below
    L"The Report path does not exist.\nPlease enter a valid Report or Folder path.",
    L"Quorvane has detected that OBIEE is unable to return the requested large volume of data. Quorvane has already "
    L"tried retrieving the data by reducing the number of rows per fetch to <<rows_per_fetch>>, but the OBIEE is still "
    L"unable to return the data. \r\nWe can decrease the number of rows per fetch and retrieve the data by splitting "
    L"up the huge data. \r\nPlease refer to the following article to resolve this issue: \r\n "
    L"https://support.kestrova.com/quorvane/articles/large-data-volume",
    L"Quorvane has detected that OBIEE is taking too long to return data. This might occur when the OBIEE is inactive "
    L"or unable to perform the request. \r\nPlease refer to the following article to resolve this issue: "
    L"https://support.kestrova.com/quorvane/articles/slow-server-response.",
    L"A connection with the server could not be established. Please check the internet connections.",
    L"This error occurs when the query getting cancelled due to a timeout specified in the OBIEE. \r\nCan you please "
    L"increase the default timeout value set in the OBIEE. Please refer to the following article to resolve this "
    L"issue: https://support.kestrova.com/quorvane/articles/query-timeout",
    kInternalError,
    kInternalError,
    kInternalError,
    L"Unable to execute the query as the OBIEE seems to be shutting down. Please contact your OBIEE Administrator to "
    L"resolve this issue.",
    L"It seems like there is an issue with your OBIEE environment. Please contact your OBIEE Administrator to resolve "
    L"this issue.",
    L"Unable to execute the query due to an internal error in the OBIEE. Please contact your OBIEE Administrator to "
    L"make the appropriate changes in the RPD to resolve this issue.",
};

} // namespace

TEST(ErrorInfo, TableRowsInOrder)
{
    ASSERT_EQ(errorDefinitionCount, 17u);
    for (size_t i = 0; i < errorDefinitionCount; ++i) {
        EXPECT_EQ(errorDefinitions[i].code, kRows[i].code) << i;
        EXPECT_EQ(std::wstring(errorDefinitions[i].key), kRows[i].key) << i;
        EXPECT_EQ(errorDefinitions[i].diagCode, kRows[i].diag) << i;
        EXPECT_EQ(findErrorDefinition(kRows[i].key), &errorDefinitions[i]);
        EXPECT_EQ(findErrorDefinitionByCode(kRows[i].code), &errorDefinitions[i]);
    }
    EXPECT_EQ(std::wstring(findErrorDefinitionByCode(3)->message),
              L"OBIEE authentication failure. An invalid User Name or Password was entered.");
    EXPECT_EQ(std::wstring(findErrorDefinitionByCode(0)->message), L"command executed successfully");
    const std::wstring largeData = findErrorDefinitionByCode(7)->message;
    EXPECT_NE(largeData.find(L"<<rows_per_fetch>>"), std::wstring::npos);
    EXPECT_NE(largeData.find(L"to resolve this issue: \r\n https://"), std::wstring::npos);
    const std::wstring slow = findErrorDefinitionByCode(8)->message;
    EXPECT_EQ(slow.back(), L'.');
    EXPECT_EQ(findErrorDefinition(L"ilqwwcut"), nullptr); // exact match only
}

// Every code from 0 to 17 through SetError and the three readers.
TEST(ErrorInfo, EveryCodeThroughSetErrorAndReaders)
{
    for (int code = 0; code <= 17; ++code) {
        SCOPED_TRACE(code);
        ErrorInfo error;
        error.message = L"own message";
        error.codeText = L"own code";
        error.SetError(code);
        const ErrorDefinition* row = findErrorDefinitionByCode(code);
        if (code == 17) {
            EXPECT_EQ(row, nullptr);
            EXPECT_EQ(error.definition, nullptr);
            EXPECT_EQ(error.message, L"own message");
            EXPECT_EQ(error.codeText, L"own code");
            EXPECT_EQ(error.getErrorCode(), 2);
            EXPECT_EQ(error.getDiagCode(), 1);
            EXPECT_EQ(error.getUserMessage(code), L"");
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(error.definition, row);
        EXPECT_EQ(error.codeText, row->key);
        EXPECT_EQ(error.message, code == 5 ? std::wstring(L"Http error") : kUserMessages[code]);
        EXPECT_EQ(error.getErrorCode(), code);
        EXPECT_EQ(error.getDiagCode(), row->diagCode);
        if (code == 5) {
            // "Http error" differs from the row's "Http Error": the full form.
            EXPECT_EQ(error.getUserMessage(code), kHeading + L"\r\nError Code: Http error\r\nError Message: Http error"
                                                             L"\r\nHttp Error");
        } else {
            EXPECT_EQ(error.getUserMessage(code), kUserMessages[code]);
        }
    }
    EXPECT_NE(logText().find("SetError: Invalid Error Code: 17"), std::string::npos);
    EXPECT_NE(logText().find("SetError: [S3JT2YUU] OBIEE authentication failure."), std::string::npos);
}

TEST(ErrorInfo, CodeTextFromTheTransportSelectsTheRow)
{
    struct Case {
        const wchar_t* codeText;
        int code;
        int diag;
    } cases[] = {
        {L"ILQWWCUT", 7, 3}, {L"S3JT2YUU", 3, 4}, {L"OY6IVZ6M:46008", 12, 3}, {L"NOT A KEY", 2, 1}, {L"", 2, 1}};
    for (const Case& c : cases) {
        ErrorInfo error;
        error.codeText = c.codeText;
        EXPECT_EQ(error.getErrorCode(), c.code) << c.codeText;
        EXPECT_EQ(error.getDiagCode(), c.diag) << c.codeText;
    }
}

TEST(ErrorInfo, UserMessageForms)
{
    const std::wstring internal = findErrorDefinitionByCode(11)->message;
    struct Case {
        const char* name;
        int code;
        std::wstring message, codeText, details;
        std::wstring expected;
    } cases[] = {
        {"own message, no code, no details", 11, L"Server said no", L"", L"",
         kHeading + L"\r\nError Message: Server said no\r\n" + internal},
        {"code text and details win over the message", 11, L"Server said no", L"ACIOA5LN", L"detail one detail two",
         kHeading + L"\r\nError Code: ACIOA5LN\r\nError Message: detail one detail two\r\n" + internal},
        {"message equal to the row text", 11, internal, L"ACIOA5LN", L"", internal},
        {"unknown code with details", 17, L"m", L"X1", L"d", kHeading + L"\r\nError Code: X1\r\nError Message: d"},
        {"unknown code, no details", 17, L"m", L"X1", L"", L""},
        {"empty message and details", 9, L"", L"", L"", kHeading + L"\r\n" + findErrorDefinitionByCode(9)->message},
    };
    for (const Case& c : cases) {
        ErrorInfo error;
        error.message = c.message;
        error.codeText = c.codeText;
        error.detailMessages = c.details;
        EXPECT_EQ(error.getUserMessage(c.code), c.expected) << c.name;
    }
}
