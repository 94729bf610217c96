// The single-use tokens of sign-on pages, URLs and headers never reach the
// log; what the page was (its names and structure) still does.
#include "core/SecretMasking.h"
#include "core/CurlSupport.h"
#include "core/TextHelpers.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>

namespace
{

// `mask` turns `in` into `out` in the wide spelling and in UTF-8 alike.
template <typename Mask> void expectMaskedInBothSpellings(const wchar_t* in, const wchar_t* out, const Mask& mask)
{
    const std::string label = wideToUtf8Lenient(in);
    EXPECT_EQ(out, mask(std::wstring(in))) << label;
    EXPECT_EQ(wideToUtf8Lenient(out), mask(label)) << label;
}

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

// An identity provider that answers the password post with its login form
// again may repeat the password in the form: every spelling a browser reads
// is masked, as the sign-on's own HTML reader reads it.
// Note_address_masking: the user information of every address in a text
// goes, wherever it stands and whatever its password holds; the values of
// queries are masked; nothing else changes.
TEST(SecretMaskingTest, AddressesLoseTheirUserInformationAndQueryValues)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"http://u:pw@host:1/x", L"http://host:1/x"},
        {L"ftp://ftpuser:LEAK-9z@files.localhost/x", L"ftp://files.localhost/x"},
        {L"Location: //ruser:pw@host/x", L"Location: //host/x"},
        {L"https://u:p/w@rd@host/a?next=b", L"https://host/a?next=****"},
        {L"to http://a:b@h1/ and (https://c:d@h2:2)", L"to http://h1/ and (https://h2:2)"},
        {L"[http://u:p@h]", L"[http://h]"},
        {L"go=http://u:p@h/x", L"go=http://h/x"},
        {L"http://host/p?mail=a@b.example&t=1", L"http://host/p?mail=****&t=****"},
        {L"a//b@c and mailto:x@y", L"a//b@c and mailto:x@y"},
        {L"http://host/path", L"http://host/path"},
        {L"no address, a@b", L"no address, a@b"},
        {L"", L""},
        {L"https://app/cb#access_token=LEAKPW1&id_token=LEAKPW2", L"https://app/cb#access_token=****&id_token=****"},
        {L"http://u:p@[::1]:8080/x", L"http://[::1]:8080/x"},
        {L"http://u%3Ax:p%40w@host/x", L"http://host/x"},
        {L"https://idp/a?redirect_uri=https%3A%2F%2Fu%3ALEAKPW%40app%2Fcb", L"https://idp/a?redirect_uri=****"},
    };
    for (const auto& [in, out] : cases) {
        expectMaskedInBothSpellings(in, out, [](const auto& text) { return maskAddressesForText(text); });
        // The page and header masking of the sign-on takes it out too.
        EXPECT_EQ(std::wstring::npos, maskTokensForLog(in).find(L":pw@")) << wideToUtf8Lenient(in);
    }
    EXPECT_EQ(L"http://host/p?x=1", withoutAddressUserInfo(std::wstring(L"http://u:p@host/p?x=1")));
}

// Note_address_masking: an address is read as the driver reads it (tabs and
// line ends dropped, backslashes as slashes, any number of slashes after
// http:), its authority ending at the first "/", "?" or "#" after the scheme;
// where it cannot be read so, everything from the scheme to the "@" goes.
TEST(SecretMaskingTest, AddressesAreReadAsTheDriverFollowsThem)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Location: http:\\\\u:LEAKPW@host/x", L"Location: http:\\\\host/x"},
        {L"to http:/\\u:LEAKPW@host/x", L"to http:/\\host/x"},
        {L"to http:/\t/u:LEAKPW@host/x", L"to http:/\t/host/x"},
        {L"to HTTPS:u:LEAKPW@host/x", L"to HTTPS:host/x"},
        {L"to http:/u:LEAKPW@host/x", L"to http:/host/x"},
        {L"to http://ui-user:LEAK PW@host/x; not followed", L"to http://host/x; not followed"},
        {L"to http://u:LE'AKPW@host/x", L"to http://host/x"},
        {L"to http://u:LE?AKPW@host/x", L"to http://host/x"},
        {L"to http://u:LE#AKPW@host/x", L"to http://host/x"},
        {L"to http://u:12?AKPW@host/x", L"to http://host/x"},
        {L"to http://u:LE\"AKPW@host/x", L"to http://host/x"},
        {L"to http://u:LEAKPW%40host/x", L"to http://host/x"},
        {L"<a href=\"http://u:LEAKPW&#64;host/x\">", L"<a href=\"http://host/x\">"},
        {L"<a href=\"http://u:LEAKPW&#x40;host/x\">", L"<a href=\"http://host/x\">"},
        {L"http://u:p@h/path@x", L"http://h/path@x"},
        {L"http://h/path@x", L"http://h/path@x"},
        {L"to http://u:1234/w@host/x", L"to http://host/x"},
        {L"http://host?mail=a@b", L"http://host?mail=a@b"},
        {L"http://host/x?to=a@b", L"http://host/x?to=a@b"},
        {L"HTTP: 404 for a@b", L"HTTP: 404 for a@b"},
        {L"C:\\Users\\me@x", L"C:\\Users\\me@x"},
    };
    for (const auto& [in, out] : cases)
        expectMaskedInBothSpellings(in, out, [](const auto& text) { return maskAddressSecretsForText(text); });
    // A SERVER or proxy value keeps what follows its authority.
    EXPECT_EQ("http://h/path@x", kscurl::withoutUserInfo(std::string("http://u:p@h/path@x")));
    EXPECT_EQ("http:\\\\h/x", kscurl::withoutUserInfo(std::string("http:\\\\u:p@h/x")));
    EXPECT_EQ("proxy:3128", kscurl::withoutUserInfo(std::string("u:p/w@rd@proxy:3128")));
    EXPECT_EQ("socks5h://proxy:1080", kscurl::withoutUserInfo(std::string("socks5h://u:p?w#x@proxy:1080")));
}

// The secret's letters: none of them stands anywhere else in the texts built.
const std::string kSecretLetters = "QZXJKVWY";

// Every piece of four characters of the password that holds one of its
// letters, found in `text`.
std::string pieceFound(const std::string& text, const std::string& password)
{
    for (size_t i = 0; i + 4 <= password.size(); ++i) {
        const std::string piece = password.substr(i, 4);
        if (piece.find_first_of(kSecretLetters) != std::string::npos && text.find(piece) != std::string::npos)
            return piece;
    }
    return std::string();
}

// User information spelled every way libcurl or a page reads it: the
// password holds blanks, quotes, "?", "#", "/", "\\", an encoded "@", and may
// be very long; the scheme's slashes are written any way the driver reads.
struct Spelling {
    std::string address;  // the whole address
    std::string password; // what must not show
};

Spelling randomSpelling(std::mt19937& random)
{
    static const char* const schemes[] = {"http://", "https://", "http:\\\\", "http:/\\", "http:/\t/",
                                          "HTTP://", "http:/",   "https:",    "ftp://",   "http:/\r\n/"};
    // No "@" as such: one followed by a "/" ends the user part where libcurl
    // reads it ("http://u:p@h/path@x" has the path "/path@x").
    static const char* const pieces[] = {" ", "'", "\"", "?", "#", "/", "\\", "%40", "&#64;", ":", "%", "&", "=", ";"};
    std::uniform_int_distribution<size_t> pick(0, 1000);
    const std::string scheme = schemes[pick(random) % (sizeof schemes / sizeof *schemes)];
    const size_t length = pick(random) % 3 == 0 ? 300 + pick(random) : 8 + pick(random) % 24;
    std::string password;
    while (password.size() < length) {
        if (pick(random) % 4 == 0)
            password += pieces[pick(random) % (sizeof pieces / sizeof *pieces)];
        else
            password += kSecretLetters[pick(random) % kSecretLetters.size()];
    }
    // The "@" that ends the user part, as such or encoded.
    const char* const ats[] = {"@", "%40", "&#64;"};
    const std::string at = ats[pick(random) % 3];
    return Spelling{scheme + "user:" + password + at + "host.localhost:8080/path?x=1", password};
}

// Any address of the generator in a text of any length around it: no piece
// of the password is left by the last net, whatever the text is cut to
// afterwards (a cut keeps a prefix of the masked text).
TEST(SecretMaskingTest, NoPieceOfAGeneratedUserInformationIsLeft)
{
    std::mt19937 random(20110);
    for (int round = 0; round < 3000; ++round) {
        const Spelling spelling = randomSpelling(random);
        const std::string before(random() % 1100, 'a');
        const std::string text = "Location: " + before + " " + spelling.address + " and more";
        const std::string masked = maskAddressSecretsForText(text);
        ASSERT_EQ("", pieceFound(masked, spelling.password)) << spelling.address;
        ASSERT_EQ("",
                  pieceFound(wideToUtf8Lenient(maskAddressSecretsForText(utf8ToWideLenient(text))), spelling.password))
            << spelling.address;
        ASSERT_EQ("", pieceFound(kscurl::withoutUserInfo(spelling.address), spelling.password)) << spelling.address;
        // libcurl's own reading of the address finds no user part the
        // masking leaves.
        CURLU* url = curl_url();
        ASSERT_NE(nullptr, url);
        const size_t start = std::string("Location: ").size() + before.size() + 1;
        const std::string address = masked.substr(start, masked.rfind(" and more") - start);
        if (curl_url_set(url, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* user = nullptr;
            EXPECT_NE(CURLUE_OK, curl_url_get(url, CURLUPART_USER, &user, 0)) << masked;
            curl_free(user);
        }
        curl_url_cleanup(url);
    }
}

// The last net of the log, the dump, the messages and the mail: user
// information of every address (also one encoded inside another's query)
// and the parameters whose names say a secret; other parameters stay.
TEST(SecretMaskingTest, TheLastNetTakesSecretParametersAndUserInformationOutOfAnyText)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"GET /cb?code=LEAKPW&state=LEAKPW&lang=en", L"GET /cb?code=****&state=****&lang=en"},
        {L"https://app/cb#access_token=LEAKPW&token_type=bearer&expires_in=3600",
         L"https://app/cb#access_token=****&token_type=****&expires_in=3600"},
        {L"/x.jsf;jsessionid=LEAKPW?a=1", L"/x.jsf;jsessionid=****?a=1"},
        {L"saw.dll?Go&NQUser=alice&NQPassword=LEAKPW", L"saw.dll?Go&NQUser=alice&NQPassword=****"},
        {L"a?ORA_BIPS_NQID=LEAKPW&x=1", L"a?ORA_BIPS_NQID=****&x=1"},
        {L"/sso?SAMLResponse=LEAKPW&RelayState=LEAKPW", L"/sso?SAMLResponse=****&RelayState=****"},
        {L"p?ticket=ST-LEAKPW&sig=LEAKPW&api_key=LEAKPW&pwd=LEAKPW", L"p?ticket=****&sig=****&api_key=****&pwd=****"},
        {L"<a href=\"/x?a=1&amp;id_token=LEAKPW\">", L"<a href=\"/x?a=1&amp;id_token=****\">"},
        {L"failed: http://u:LEAKPW@host:1/x?lang=en", L"failed: http://host:1/x?lang=en"},
        {L"at http://u:LEAKPW@[fe80::1]:9/x", L"at http://[fe80::1]:9/x"},
        {L"https://idp/a?redirect_uri=https%3A%2F%2Fu%3ALEAKPW%40app%2Fcb&lang=en",
         L"https://idp/a?redirect_uri=https%3A%2F%2Fapp%2Fcb&lang=en"},
        {L"next=%2F%2Fu%3ALEAKPW%40app", L"next=%2F%2Fapp"},
        {L"SoapImpl=nQSessionService; a=b, c@d", L"SoapImpl=nQSessionService; a=b, c@d"},
        {L"SELECT a FROM t WHERE b = 'x'", L"SELECT a FROM t WHERE b = 'x'"},
        {L"?code=", L"?code="},
    };
    for (const auto& [in, out] : cases)
        expectMaskedInBothSpellings(in, out, [](const auto& text) { return maskAddressSecretsForText(text); });
}

TEST(SecretMaskingTest, AFormValueIsMaskedInEverySpellingABrowserReads)
{
    const wchar_t* const pages[] = {
        L"<input type=password name=pw value=Zq7Secret9>",
        L"<input type=password value=Zq7Secret9/>",
        L"<input value='Zq7Secret9' type='password'>",
        L"<INPUT TYPE=PASSWORD VALUE=\"Zq7Secret9\">",
        L"<Input Value=&#90;q7Secret9 type=password>",
        L"<input type=password value=\"Zq7&#x53;ecret9\" name=pw>",
        L"<input\n  type=password\n  value\n=\nZq7Secret9\n>",
        L"<html><body><form><table><tr><td><input name=pw value=Zq7Secret9></td></tr></table></form></body></html>",
        L"<input type=text name=user value=alice><input name=pw value=Zq7Secret9 autocomplete=off>",
        L"<div data-password=Zq7Secret9></div>",
        L"<p>text<input value=Zq7Secret9",
        L"<script>var f='<input value=Zq7Secret9>';</script>",
    };
    for (const wchar_t* page : pages) {
        const std::wstring masked = maskTokensForLog(page);
        EXPECT_EQ(masked.find(L"Secret9"), std::wstring::npos) << wideToUtf8(masked);
        EXPECT_EQ(masked.find(L"ecret9"), std::wstring::npos) << wideToUtf8(masked);
    }
    // The page stays readable: names and structure are kept.
    EXPECT_EQ(maskTokensForLog(L"<input type=password name=pw value=Zq7Secret9>"),
              L"<input type=password name=pw value=\"****\">");
    // A page answering a post that carried the password: the password goes
    // wherever it stands, in the text too.
    EXPECT_EQ(maskSecretPageForLog(L"<p>Wrong password Zq7Secret9</p><input value=Zq7Secret9>", L"Zq7Secret9"),
              L"<p>Wrong password ******</p><input value=\"****\">");
}

// A fault may echo what its request carried: the exchange's session ids are
// masked wherever they occur, its password wherever it stands as a word of
// its own, in every form XML writes it (the driver's own "&amp;" "&lt;"
// "&gt;", a server's "&quot;" "&apos;" or numeric references). Inside a
// longer word it stays: masking there would change the server's message and
// show where the password's letters are.
TEST(SecretMaskingTest, EchoedPasswordsAndSessionIdsAreMasked)
{
    struct Case {
        const wchar_t *password, *in, *out;
    };
    const Case cases[] = {
        {L"p&w<1>", L"Invalid password p&w<1> for alice", L"Invalid password ****** for alice"},
        {L"p&w<1>", L"<faultstring>Invalid password p&amp;w&lt;1&gt;</faultstring>",
         L"<faultstring>Invalid password ******</faultstring>"},
        {L"x&\"y'<", L"<m>bad x&amp;\"y'&lt;</m>", L"<m>bad ******</m>"},
        {L"x&\"y'<", L"<m>bad x&amp;&quot;y&apos;&lt;</m>", L"<m>bad ******</m>"},
        {L"x&\"y'<", L"<m>bad x&#38;&#x22;y&#39;&#60;</m>", L"<m>bad ******</m>"},
        {L"pw", L"session sessA1B2C3D4E5F6G7H8I9J0K1 expired", L"session ses********************0K1 expired"},
        {L"", L"nothing secret here", L"nothing secret here"},
        // Never inside a longer word.
        {L"a", L"Authentication error. An invalid user name or password was entered.",
         L"Authentication error. An invalid user name or password was entered."},
        {L"a", L"<soap:Envelope xmlns:soap=\"a\">", L"<soap:Envelope xmlns:soap=\"******\">"},
        {L"Orders", L"Table SalesOrders or Orders_2024 not found", L"Table SalesOrders or Orders_2024 not found"},
        {L"2024", L"<d>2024-01-01</d> 20245 x2024", L"<d>******-01-01</d> 20245 x2024"},
        {L"Orders", L"Wrong password Orders.", L"Wrong password ******."},
        {L"pass word", L"Wrong password 'pass word'", L"Wrong password '******'"},
        {L"-x-", L"a-x-b", L"a******b"},
        // Any character as a numeric reference, decimal or hexadecimal, and
        // the password URL-encoded (its UTF-8 bytes, either case of hex).
        {L"P\u00e4ssw\u00f6rd\u20ac1", L"password P&#228;ssw&#246;rd&#8364;1 refused", L"password ****** refused"},
        {L"P\u00e4ssw\u00f6rd\u20ac1", L"password P&#xE4;ssw&#xf6;rd&#x20AC;1 refused", L"password ****** refused"},
        {L"P\u00e4ssw\u00f6rd\u20ac1", L"password P\u00e4ssw&#246;rd\u20ac1 refused", L"password ****** refused"},
        {L"P\u00e4ssw\u00f6rd\u20ac1", L"pwd=P%C3%A4ssw%C3%B6rd%E2%82%AC1&user=a", L"pwd=******&user=a"},
        {L"P\u00e4ssw\u00f6rd\u20ac1", L"pwd=P%c3%a4ssw%c3%b6rd%e2%82%ac1", L"pwd=******"},
        {L"a&b c", L"pwd=a%26b+c;", L"pwd=******;"},
        {L"\U0001F600x", L"is &#x1F600;x or &#128512;x", L"is ****** or ******"},
        // A reference or an escape of another character is no match.
        {L"P\u00e4ss", L"password P&#229;ss P%C3%A5ss", L"password P&#229;ss P%C3%A5ss"},
    };
    for (const Case& c : cases) {
        KnownSecrets secrets;
        secrets.addSessionId(L"sessA1B2C3D4E5F6G7H8I9J0K1");
        secrets.addSessionId(L" "); // the blank of a logon under way is no id
        secrets.addPassword(c.password);
        expectMaskedInBothSpellings(c.in, c.out, [&](const auto& text) { return maskKnownSecrets(text, secrets); });
        EXPECT_EQ(1u, secrets.sessionIds.size());
        EXPECT_EQ(c.password[0] ? 1u : 0u, secrets.passwords.size());
    }
}

} // namespace
