#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(TextCodec, Utf8RoundTripsEveryPlane)
{
    const std::wstring text = L"a\u00e9\u4e2d\U0001F600z";
    EXPECT_EQ(utf8ToWide(wideToUtf8(text)), text);
    EXPECT_EQ(wideToUtf8(text).size(), 1u + 2 + 3 + 4 + 1);
}

TEST(TextCodec, InvalidUtf8)
{
    const std::string cases[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
    for (const auto& bad : cases) {
        EXPECT_THROW(utf8ToWide(bad), std::range_error) << bad;
        EXPECT_NE(utf8ToWideLenient(bad).find(L'\uFFFD'), std::wstring::npos) << bad;
    }
}

TEST(TextCodec, Utf16SurrogatePairsAndUnpairedHalves)
{
    const std::wstring wide = L"x\U0001F600y";
    const std::u16string u16 = wideToUtf16(wide);
    ASSERT_EQ(u16.size(), 4u);
    EXPECT_EQ(utf16ToWide(u16.data(), u16.size()), wide);

    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(utf16ToWide(lone, 4), L"a\uFFFDb\uFFFD");
    const char16_t cutPair[] = {0xD83D};
    EXPECT_EQ(utf16ToWide(cutPair, 1), L"\uFFFD");
}

TEST(MaskString, ThirtyPercentBoundary)
{
    struct Case {
        size_t length, front, back;
        bool visible;
    } cases[] = {
        {40, 10, 5, false}, // 15/40 = 0.375
        {60, 10, 5, true},  // 0.25
        {20, 3, 3, true},   // exactly 0.3 stays visible
        {19, 3, 3, false},
        {10, 0, 0, false},  // ratio 0
    };
    for (const auto& c : cases) {
        std::wstring text;
        for (size_t i = 0; i < c.length; ++i)
            text.push_back(static_cast<wchar_t>(L'a' + i % 26));
        const std::wstring masked = maskString(text, c.front, c.back);
        ASSERT_EQ(masked.size(), c.length);
        if (c.visible) {
            EXPECT_EQ(masked.substr(0, c.front), text.substr(0, c.front));
            EXPECT_EQ(masked.substr(c.length - c.back), text.substr(c.length - c.back));
            EXPECT_EQ(masked.substr(c.front, c.length - c.front - c.back), std::wstring(c.length - c.front - c.back, L'*'));
        } else {
            EXPECT_EQ(masked, std::wstring(c.length, L'*'));
        }
    }
    EXPECT_EQ(maskString(L"", 3, 3), L"");
}
