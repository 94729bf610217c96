#include "core/MsFormat.h"

#include <gtest/gtest.h>

TEST(MsFormat, MicrosoftConventions)
{
    const std::wstring wide = L"w\u00e9";
    const std::string narrow = "n\xC3\xA9";
    EXPECT_EQ(msFormat(L"%ws|%hs|%s|%S", wide, narrow, wide, narrow), L"w\u00e9|n\u00e9|w\u00e9|n\u00e9");
    EXPECT_EQ(msFormat(L"%I64u %I64d %lu %d", 18446744073709551615ULL, -5LL, 7UL, -3), L"18446744073709551615 -5 7 -3");
    EXPECT_EQ(msFormat(L"level:%04X", 0x5011FULL), L"level:5011F");
    EXPECT_EQ(msFormat(L"%04X|%-4d|%4s|%.2f", 0x1f, 5, L"ab", 1.005), L"001F|5   |  ab|1.00");
    EXPECT_EQ(msFormat(L"failed(%uld)", 5u), L"failed(5ld)");
    EXPECT_EQ(msFormat(L"100%%"), L"100%");
    EXPECT_EQ(msFormat(L"%p", reinterpret_cast<void*>(0xABCDEF)), L"0000000000ABCDEF");
}

TEST(MsFormat, MissingArgumentsAndNullsDoNotCrash)
{
    const wchar_t* nullWide = nullptr;
    EXPECT_EQ(msFormat(L"[%ws] [%d]"), L"[] [0]");
    EXPECT_EQ(msFormat(L"%ws", nullWide), L"(null)");
    EXPECT_EQ(msFormat(L"%n%d", 4), L"4");
    EXPECT_EQ(msFormat(L"trailing %"), L"trailing %");
}
