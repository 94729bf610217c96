// The single-use tokens of sign-on pages, URLs and headers never reach the
// log; what the page was (its names and structure) still does.
#include "core/SecretMasking.h"

#include <gtest/gtest.h>

namespace
{

TEST(SecretMaskingTest, SignOnTokensAreMaskedForTheLog)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"GET /obrar.cgi?encreply=r1xyz&x=2 HTTP/1.1", L"GET /obrar.cgi?encreply=****&x=**** HTTP/1.1"},
        {L"Location: https://bi.example/analytics/?token=abc#top",
         L"Location: https://bi.example/analytics/?token=****#top"},
        {L"<a href=\"/a?SAMLRequest=xyz&amp;RelayState=r\">", L"<a href=\"/a?SAMLRequest=****&amp;RelayState=****\">"},
        {L"<input type=\"hidden\" name=\"SAMLResponse\" value=\"PHN+x=\">",
         L"<input type=\"hidden\" name=\"SAMLResponse\" value=\"****\">"},
        {L"<INPUT name='request_id' VALUE='req-1&amp;2'/>", L"<INPUT name='request_id' VALUE=\"****\"/>"},
        {L"$Config={\"sFT\":\"ft1\",\"canary\":\"can1\",\"urlPost\":\"/common/login\"}",
         L"$Config={\"sFT\":\"****\",\"canary\":\"****\",\"urlPost\":\"/common/login\"}"},
        {L"<iframe data-sig-request=\"TX|abc:APP|def\">", L"<iframe data-sig-request=\"****\">"},
        {L"<title>Sign in</title><form action=\"/login\" method=\"post\">",
         L"<title>Sign in</title><form action=\"/login\" method=\"post\">"},
        {L"/frame/status", L"/frame/status"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(out, maskTokensForLog(in)) << std::string(in, in + wcslen(in)).c_str();
}

// A fault may echo what its request carried: every occurrence of the
// exchange's password and session ids is masked, in the text a message shows
// and in the printed answer (where XML escapes the password).
TEST(SecretMaskingTest, EchoedPasswordsAndSessionIdsAreMasked)
{
    KnownSecrets secrets;
    secrets.addSessionId(L"sessA1B2C3D4E5F6G7H8I9J0K1");
    secrets.addSessionId(L" "); // the blank of a logon under way is no id
    secrets.addPassword(L"p&w<1>");
    secrets.addPassword(L"");
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Invalid password p&w<1> for alice", L"Invalid password ****** for alice"},
        {L"<faultstring>Invalid password p&amp;w&lt;1&gt;</faultstring>",
         L"<faultstring>Invalid password ******</faultstring>"},
        {L"session sessA1B2C3D4E5F6G7H8I9J0K1 expired", L"session ses********************0K1 expired"},
        {L"nothing secret here", L"nothing secret here"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(out, maskKnownSecrets(std::wstring(in), secrets));
        std::string narrow(in, in + wcslen(in)), expected(out, out + wcslen(out));
        EXPECT_EQ(expected, maskKnownSecrets(narrow, secrets));
    }
    EXPECT_EQ(1u, secrets.sessionIds.size());
    EXPECT_EQ(1u, secrets.passwords.size());
}

} // namespace
