/*
 * Checks the text helpers for encoding, masking, splitting, quoting, escaping and comparing
 * against literal inputs and results, so a table of cases also states the rule its helper keeps.
 * Helpers that return a new text are compared directly. Those that change their argument get a
 * copy of the row's text, made in the loop or by inPlace(), which turns such a helper into a
 * function expectWideCases() can call. The tests share no state, so they can run alone or in any
 * order.
 */
#include "core/TextHelpers.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <chrono>
#include <stdexcept>

TEST(TextCodec, Utf8RoundTripsEveryPlane)
{
    // One character for each UTF-8 length from one to four bytes, with an ASCII letter at the end
    // to show that decoding finds its place again after the longest form.
    const std::wstring text = L"a\u00e9\u4e2d\U0001F600z";
    EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
    EXPECT_EQ(wideToUtf8(text).size(), 1u + 2 + 3 + 4 + 1);
}

TEST(TextCodec, InvalidUtf8)
{
    // In order: a two-byte sequence cut short, an overlong form of "/", an encoded surrogate half,
    // a value above U+10FFFF, a byte UTF-8 never uses, and a continuation byte without a lead.
    const std::string cases[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
    for (const auto& bad : cases) {
        EXPECT_THROW(utf8ToWide(bad), std::range_error) << bad;
        // The strict decoder throws where the lenient one goes on and leaves U+FFFD, so the same
        // bad bytes run through both.
        EXPECT_NE(utf8ToWideLenient(bad).find(L'\uFFFD'), std::wstring::npos) << bad;
    }
}

TEST(TextCodec, Utf16SurrogatePairsAndUnpairedHalves)
{
    const std::wstring wide = L"x\U0001F600y";
    const std::u16string u16 = wideToUtf16(wide);
    // U+1F600 lies above U+FFFF and takes two UTF-16 units: x, high half, low half, y.
    ASSERT_EQ(u16.size(), 4u);
    EXPECT_EQ(utf16ToWide(u16.data(), u16.size()), wide);

    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    // Each unpaired half becomes one U+FFFD, and the unit after a lone high half is not swallowed
    // with it: the "b" survives.
    EXPECT_EQ(utf16ToWide(lone, 4), L"a\uFFFDb\uFFFD");
    // A high half as the very last unit: the decoder has to check the length before it looks for
    // the low half.
    const char16_t cutPair[] = {0xD83D};
    EXPECT_EQ(utf16ToWide(cutPair, 1), L"\uFFFD");
}

TEST(MaskString, ThirtyPercentBoundary)
{
    // The ends stay readable only while front plus back is at most 0.3 of the length. With 3 + 3,
    // a length of 20 gives 0.3 and shows them, while 19 gives 0.316 and masks everything.
    struct Case {
        size_t length, front, back;
        bool visible;
    } cases[] = {
        {40, 10, 5, false},                    // 15/40 = 0.375
        {60, 10, 5, true},                     // 0.25
        {20, 3, 3, true},                      // exactly 0.3 stays visible
        {19, 3, 3, false},  {10, 0, 0, false}, // ratio 0
    };
    for (const auto& c : cases) {
        std::wstring text;
        // Cycling through the alphabet makes the two ends differ and keeps "*" out of the input.
        // At length 60 the front is "abcdefghij" and the back, positions 55 to 59, is "defgh".
        for (size_t i = 0; i < c.length; ++i)
            text.push_back(static_cast<wchar_t>(L'a' + i % 26));
        const std::wstring masked = maskString(text, c.front, c.back);
        // The length never changes, masked or not. It is asserted because the substr() calls below
        // would throw on a shorter result.
        ASSERT_EQ(masked.size(), c.length);
        if (c.visible) {
            EXPECT_EQ(masked.substr(0, c.front), text.substr(0, c.front));
            EXPECT_EQ(masked.substr(c.length - c.back), text.substr(c.length - c.back));
            EXPECT_EQ(masked.substr(c.front, c.length - c.front - c.back),
                      std::wstring(c.length - c.front - c.back, L'*'));
        } else {
            EXPECT_EQ(masked, std::wstring(c.length, L'*'));
        }
    }
    // Front plus back exceeds the length here, and a ratio to length 0 has no value, so empty text
    // has to come back empty.
    EXPECT_EQ(maskString(L"", 3, 3), L"");
}

using Parts = std::vector<std::wstring>;
using testsupport::expectWideCases;
using testsupport::inPlace;

TEST(TextSplit, SplitString)
{
    // Empty parts at the start and in the middle are kept, but a separator at the very end opens
    // no further part: "a," gives one part, "," gives one empty part, and empty text gives none.
    const struct {
        const wchar_t* text;
        Parts parts;
    } cases[] = {
        {L"a,,b", {L"a", L"", L"b"}}, {L"a,", {L"a"}}, {L"", {}},
        {L",a", {L"", L"a"}},         {L",", {L""}},   {L"abc", {L"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitString(c.text, L','), c.parts) << c.text;
}

TEST(TextSplit, TokenizeString)
{
    // Unlike splitString(), runs of delimiters count as one and no empty token comes out. Every
    // character of the second argument is a delimiter of its own.
    const struct {
        const wchar_t* text;
        const wchar_t* delimiters;
        Parts tokens;
    } cases[] = {
        {L",a,,b,", L",", {L"a", L"b"}},
        {L"", L",", {}},
        {L",,,", L",", {}},
        {L" a\tb ;c", L" \t;", {L"a", L"b", L"c"}},
        {L"\"x y\"", L" ", {L"\"x", L"y\""}}, // quotes have no meaning
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizeString(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(TextSplit, SplitQualifiedName)
{
    // A dot inside double quotes does not split, and the quotes stay in the part. A quote that is
    // never closed holds to the end of the text. Empty parts follow the rule of splitString():
    // kept, except after a final dot.
    const struct {
        const wchar_t* text;
        Parts parts;
    } cases[] = {
        {L"\"my.area\".table", {L"\"my.area\"", L"table"}},
        {L"a..b", {L"a", L"", L"b"}},
        {L"a.b.", {L"a", L"b"}},
        {L".a", {L"", L"a"}},
        {L"\"open.quote", {L"\"open.quote"}},
        {L"", {}},
        {L"s.\"t\".\"c.d\"", {L"s", L"\"t\"", L"\"c.d\""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitQualifiedName(c.text), c.parts) << c.text;
    // The separator can be replaced, and quotes protect a blank just as they protect the default
    // dot.
    EXPECT_EQ(splitQualifiedName(L"get \"a b\" c", L' '), (Parts{L"get", L"\"a b\"", L"c"}));
}

TEST(TextQuote, QuoteAndUnquote)
{
    // Text that already begins with the chosen quote is left alone, even when no closing quote
    // follows. Only the chosen kind counts: 'x' in double-quote mode is still wrapped, with its
    // apostrophes unchanged.
    const struct {
        const wchar_t* text;
        bool doubleQuote;
        const wchar_t* quoted;
    } cases[] = {
        {L"O'Neil", false, L"'O''Neil'"},
        {L"", false, L"''"},
        {L"", true, L"\"\""},
        {L"'already", false, L"'already"},
        {L"\"already", true, L"\"already"},
        // A name keeps its apostrophes; its double quotes are doubled.
        {L"O'Neil", true, L"\"O'Neil\""},
        {L"'x'", true, L"\"'x'\""},
        {L"a\"b;{c}&<%/ \u00fc", true, L"\"a\"\"b;{c}&<%/ \u00fc\""},
        {L"a\"b'c", false, L"'a\"b''c'"},
    };
    for (const auto& c : cases) {
        std::wstring t = c.text;
        quoteString(t, c.doubleQuote);
        EXPECT_EQ(t, c.quoted) << c.text;
    }

    // The narrow variant has no choice of quote and follows the double-quote rows above.
    const struct {
        const char* text;
        const char* quoted;
    } narrow[] = {{"", "\"\""}, {"it's", "\"it's\""}, {"\"kept", "\"kept"}, {"a\"b", "\"a\"\"b\""}};
    for (const auto& c : narrow) {
        std::string t = c.text;
        quoteStringA(t);
        EXPECT_EQ(t, c.quoted) << c.text;
    }
    // Apostrophes are doubled without a look at pairs already there, so three become six; calling
    // it twice on the same text escapes twice.
    std::string esc = "a'b''";
    escapeSingleQuotesA(esc);
    EXPECT_EQ(esc, "a''b''''");

    // The first character alone decides. When it is a quote, the last character goes too, whatever
    // it is, so "ab with no closing quote shrinks to a. Without a leading quote nothing changes,
    // and a single quote gives empty text.
    expectWideCases({{L"\"ab\"", L"ab"}, {L"\"ab", L"a"}, {L"ab\"", L"ab\""}, {L"\"", L""}, {L"", L""}, {L"\"\"", L""}},
                    inPlace(unquoteString));
}

TEST(TextEscape, EscapeForRegexMatchesTheTextLiterally)
{
    EXPECT_EQ(escapeForRegex(L"a.b c"), L"a\\.b\\sc");
    EXPECT_EQ(escapeForRegex(L"x_1"), L"x_1");
    // These four need the hexadecimal form: in Boost's Perl syntax a backslash before <, >, ' or `
    // is an anchor for a word or buffer edge, not the character itself.
    EXPECT_EQ(escapeForRegex(L"a<b>'c`"), L"a\\x{3C}b\\x{3E}\\x{27}c\\x{60}");
    // Letters beyond ASCII count as word characters and get no backslash.
    EXPECT_EQ(escapeForRegex(L"\u00e9t\u00e9"), L"\u00e9t\u00e9");

    std::wstring allAscii;
    // All of ASCII except NUL, 127 characters, so a metacharacter the escaping misses makes the
    // pattern fail to match or to compile.
    for (wchar_t c = 0x01; c < 0x80; ++c)
        allAscii.push_back(c);
    const std::wstring texts[] = {allAscii, L"Sales (2024) [Q1]", L"a|b\\c$^", L"tab\there", L"\u00e9l\u00e8ve-\u4e2d"};
    for (const auto& text : texts) {
        const boost::wregex perl(escapeForRegex(text), boost::regex::perl);
        EXPECT_TRUE(boost::regex_match(text, perl)) << wideToUtf8(text);
        // The escaped text must not depend on the syntax flags of the pattern it is put into, so
        // it is matched under a second set.
        const boost::wregex ecma(escapeForRegex(text),
                                 boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s);
        EXPECT_TRUE(boost::regex_match(text, ecma)) << wideToUtf8(text);
        // Found inside longer text too, not only as a whole.
        EXPECT_TRUE(boost::regex_search(L"pre " + text + L" post", perl)) << wideToUtf8(text);
    }
    // A blank stands for any white space.
    EXPECT_TRUE(boost::regex_match(std::wstring(L"a\tb"), boost::wregex(escapeForRegex(L"a b"))));
}

TEST(TextEscape, RemoveBlanksOutsideQuotes)
{
    // Only the blank itself is removed; tabs and line feeds stay. An unclosed double quote
    // protects everything up to the end.
    expectWideCases(
        {
            {L" a b ", L"ab"},
            {L"a \"b c\" d", L"a\"b c\"d"},
            {L"a\tb\nc", L"a\tb\nc"},
            {L"x \"open quote", L"x\"open quote"},
        },
        removeBlanksOutsideQuotes);
}

TEST(TextTests, IsDigits)
{
    EXPECT_TRUE(isDigits(L"0123456789"));
    // Empty text is not a number, so callers need no extra check for it.
    EXPECT_FALSE(isDigits(L""));
    EXPECT_FALSE(isDigits(L"12a"));
    EXPECT_FALSE(isDigits(L"-1"));
    EXPECT_FALSE(isDigits(L"\u0663")); // Arabic-Indic three is not 0-9
}

TEST(TextTests, CompareIgnoringCaseAndBlanks)
{
    // White space is skipped outside quotes and counts inside single or double quotes, while case
    // is ignored everywhere: 'a b' equals 'A B', but 'a  b' differs from 'AB'. Case folding covers
    // accented and Cyrillic letters as well.
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    } cases[] = {
        {L"a  b", L"AB", true},
        {L"'a  b'", L"'AB'", false},
        {L"\"a  b\"", L"\"A B\"", false},
        {L"  Sales . Amount\t", L"sales.amount", true},
        {L"'a b'", L"'A B'", true},
        {L"abc", L"ab", false},
        {L"", L"   ", true},
        {L"\u00C9T\u00C9 \u0416", L"\u00e9t\u00e9\u0436", true},
        {L"select 'x  y' from t", L"SELECT 'x  y' FROM t", true},
        {L"select 'x  y' from t", L"SELECT 'x y' FROM t", false},
    };
    // Only zero against non-zero is checked; the sign for unequal texts is left open here.
    for (const auto& c : cases)
        EXPECT_EQ(compareIgnoringCaseAndBlanks(c.a, c.b) == 0, c.equal) << wideToUtf8(c.a) << " vs " << wideToUtf8(c.b);
}

TEST(TextHtml, DecodeHtmlEntities)
{
    // A reference is replaced only when it is complete and valid; otherwise its characters stay as
    // they were. Kept are surrogates, values above U+10FFFF, numbers too big for 32 bits, and an
    // upper-case X as the hexadecimal mark. The result is not decoded again: "&amp;amp;" ends as
    // "&amp;".
    expectWideCases(
        {
            {L"x&#65;y&amp;z", L"xAy&z"},
            {L"&lt;&gt;&nbsp;&copy;&quot;&reg;&apos;", L"<> \u00A9\"\u00AE'"},
            {L"&#x41;&#x1F600;&#128512;", L"A\U0001F600\U0001F600"},
            {L"a&b", L"a&b"},                           // unterminated: kept
            {L"a&b &amp; c", L"a&b & c"},               // a later reference still decodes
            {L"&am;&;&ampx;&zz;", L"&am;&;&ampx;&zz;"}, // unknown names: kept
            {L"&#0;", L"&#0;"},                         // never a NUL
            {L"&#xD800;&#x110000;&#99999999999;", L"&#xD800;&#x110000;&#99999999999;"},
            {L"&#;&#x;&#12a;&#X41;", L"&#;&#x;&#12a;&#X41;"},
            {L"AT&T; x", L"AT&T; x"},
            {L"fish & chips; ok", L"fish & chips; ok"},
            {L"&amp;amp;", L"&amp;"},
            {L"", L""},
            {L"&", L"&"},
        },
        inPlace(decodeHtmlEntities));
}

// A login page is server text: a long stretch of "&" without any ";" (query
// strings, scripts) is read in one pass, not once per "&".
TEST(TextHtml, ManyAmpersandsWithoutSemicolonStayLinear)
{
    std::wstring text;
    for (int i = 0; i < 400000; ++i)
        text += L"&a=1";
    // The only ";" stands at the very end, so a search for it from any earlier ampersand would
    // cross all the remaining text.
    text += L"&amp;";
    // The five characters of the last reference shrink to one; everything before them must stay as
    // it is.
    std::wstring expected = text.substr(0, text.size() - 5) + L"&";
    // No clock: a scan that goes back over the text at every ampersand needs
    // some 10^12 steps for these 1.6 million characters and never ends within
    // the test run's time-out, which fails the test.
    decodeHtmlEntities(text);
    EXPECT_EQ(text, expected);
}

TEST(TextShared, NonWordRemoval)
{
    // Letters of any script, digits and the underscore stay; the rest is dropped, so a text of
    // punctuation alone becomes empty.
    expectWideCases(
        {
            {L"Sales Amount (USD)", L"SalesAmountUSD"},
            {L"a_b-1.2", L"a_b12"},
            {L"\u00c9t\u00e9 \u4e2d\u6587!", L"\u00c9t\u00e9\u4e2d\u6587"},
            {L"", L""},
            {L"--", L""},
        },
        removeNonWordChars);
}

TEST(TextShared, UrlEncodeTable)
{
    // Every character that gets encoded appears here once, "%" included.
    std::string all = "%\n\r\t';:@&=+$,/?#[]^~`{}|\\\"<>";
    urlEncode(all);
    EXPECT_EQ(all, "%25%0A%0D%09%27%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D%5E%7E%60%7B%7D%7C%5C%22%3C%3E");
    // The blank, these marks and the bytes of UTF-8 letters pass through, so the result is not a
    // fully percent-encoded text.
    std::string kept = "a b-_.!*()0\xC3\xA9";
    urlEncode(kept);
    EXPECT_EQ(kept, "a b-_.!*()0\xC3\xA9");
    std::string already = "100%25";
    urlEncode(already); // "%" goes first, so an encoded text is encoded once more, never mixed
    EXPECT_EQ(already, "100%2525");
    std::wstring wide = L"p@ss w\u00f6rd&x=1";
    urlEncodeWide(wide);
    EXPECT_EQ(wide, L"p%40ss w\u00f6rd%26x%3D1");
}
