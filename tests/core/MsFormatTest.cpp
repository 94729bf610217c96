#include "core/MsFormat.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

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

// The driver lives in a host process that may set a numeric locale with a
// decimal comma; documented texts keep the full stop.
TEST(MsFormat, DecimalPointIgnoresTheHostsLocale)
{
    if (!std::filesystem::exists("/usr/bin/localedef"))
        GTEST_SKIP() << "localedef not installed";
    testsupport::TempDir locales;
    const auto built = testsupport::runProgram(
        {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", (locales.path() / "de_DE.UTF-8").string()}, {}, 60);
    if (!std::filesystem::exists(locales.path() / "de_DE.UTF-8" / "LC_NUMERIC"))
        GTEST_SKIP() << "no German locale source to build from";
    const int rc = testsupport::runInChild([&] {
        ::setenv("LOCPATH", locales.path().c_str(), 1);
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            return 2;
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        if (std::string(probe) != "1,5")
            return 3; // the locale is not in effect: nothing proven
        return msFormat(L"%.2f|%g|%d", 1.5, 0.25, 1234) == L"1.50|0.25|1234" ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}
