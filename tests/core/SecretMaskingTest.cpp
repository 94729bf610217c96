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

} // namespace
