// What a user is told when the subject area of a query is not found, for
// each way a tool writes the FROM item.
#include "odbc/QueryMessages.h"

#include <gtest/gtest.h>

namespace
{

TEST(QueryMessagesTest, TheMissingSubjectAreaIsTheOneTheFromItemNames)
{
    const std::vector<std::wstring> known = {L"Sales", L"SB"};
    struct Case {
        const wchar_t* sql;
        const wchar_t* part; // a part of the message
    } cases[] = {
        {L"SELECT 1 FROM \"Sale\".\"Orders\"", L"The subject area \"Sale\" does not exist"},
        {L"SELECT 1 FROM \"http://host\".\"Sale\".\"Orders\"", L"The subject area \"Sale\" does not exist"},
        {L"SELECT 1 FROM sales.Orders o", L"Did you mean \"Sales\"?"},
        {L"SELECT 1 FROM \"sb\".Orders Orders", L"Did you mean \"SB\"?"},
        {L"SELECT 1 FROM \"Sales\"", L"The subject area \"Sales\" does not exist"},
        {L"SELECT 1 FROM Orders", L"The table Orders is not written in double quotes"},
        {L"SELECT 1", L"reads from no subject area"},
    };
    for (const Case& c : cases) {
        const std::wstring message = missingSubjectAreaMessage(c.sql, known);
        EXPECT_NE(message.find(c.part), std::wstring::npos) << std::string(message.begin(), message.end());
    }
}

} // namespace
