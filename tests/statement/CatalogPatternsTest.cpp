#include "CacheTestSupport.h"

#include "core/CBIConfig.h"
#include "statement/CatalogPatterns.h"
#include "statement/DsnCatalogStore.h"

#include <gtest/gtest.h>

namespace
{

struct PatternCase {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
};

const PatternCase kPatternCases[] = {
    // "%" is any run, including none; an empty pattern is only the empty name.
    {L"%", L"", true},
    {L"%", L"Sales Overview", true},
    {L"", L"", true},
    {L"", L"x", false},
    // "_" is exactly one character, case ignored.
    {L"Sales_", L"salesX", true},
    {L"Sales_", L"SALES1", true},
    {L"Sales_", L"Sales", false},
    {L"Sales_", L"SalesXY", false},
    {L"%Rev%", L"total revenue", true},
    // Parentheses leave name and pattern alike.
    {L"Revenue USD", L"Revenue (USD)", true},
    {L"Revenue (USD)", L"Revenue (USD)", true},
    {L"Revenue (USD)", L"Revenue USD", true},
    {L"f(x", L"f(x", true},
    {L"(", L"()", true},
    // Square brackets and dollar signs are literal.
    {L"a[1]", L"a[1]", true},
    {L"a[1]", L"a1", false},
    {L"[abc]", L"b", false},
    {L"cost$", L"cost$", true},
    {L"cost$", L"cost", false},
    // Other regular-expression characters of the client's pattern are literal.
    {L"a.b", L"a.b", true},
    {L"a.b", L"axb", false},
    {L"a+", L"a+", true},
    {L"a+", L"aaa", false},
    {L"*abc", L"*abc", true},
    {L"*abc", L"abc", false},
    {L"a|b", L"a|b", true},
    {L"a|b", L"a", false},
    {L"x?", L"x?", true},
    {L"x?", L"", false},
    {L"a{2}", L"a{2}", true},
    {L"a{2}", L"aa", false},
    {L"^a", L"^a", true},
    {L".*", L"anything", false},
    // The escape character makes the wildcard after it stand for itself
    // (the escaped wildcards used to stay wildcards: "axb" matched "a\_b").
    {L"a\\_b", L"a_b", true},
    {L"a\\_b", L"axb", false},
    {L"a\\_b", L"ab", false},
    {L"100\\%", L"100%", true},
    {L"100\\%", L"100 percent", false},
    {L"a\\.b", L"a.b", true},
    {L"a\\.b", L"axb", false},
    {L"a\\\\b", L"a\\b", true},
    {L"a\\", L"a", true},
    // Case folding covers letters beyond ASCII without the host's locale.
    {L"\u00c4rger%", L"\u00e4rger x", true},
    {L"\u0421\u0427\u0401\u0422", L"\u0441\u0447\u0451\u0442", true},
};

TEST(MatchTableNamePattern, MatchesWholeNameIgnoringCase)
{
    for (const PatternCase& c : kPatternCases) {
        EXPECT_EQ(matchTableNamePattern(c.pattern, c.name), c.matches)
            << "pattern " << testing::PrintToString(std::wstring(c.pattern)) << " name "
            << testing::PrintToString(std::wstring(c.name));
    }
}

TEST(MakePatternRegex, TranslatesWildcardsAndQuotesEverythingElse)
{
    const struct {
        const wchar_t* pattern;
        const wchar_t* regex;
    } cases[] = {
        {L"%", L".*"},  {L"_", L"."},   {L"a.b", L"a\\.b"},           {L"[x]", L"\\[x\\]"},       {L"$5", L"\\$5"},
        {L"\\_", L"_"}, {L"(a)", L"a"}, {L"a+b*c?", L"a\\+b\\*c\\?"}, {L"{^|}", L"\\{\\^\\|\\}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makePatternRegex(c.pattern), c.regex) << testing::PrintToString(std::wstring(c.pattern));
    EXPECT_EQ(makePatternRegex(nullptr), L"");
    EXPECT_TRUE(matchTableNamePattern(nullptr, L""));
    EXPECT_FALSE(matchTableNamePattern(nullptr, L"x"));
}

TEST(EscapeSlashesInName, EscapesEveryOccurrenceOfANameWithSlashes)
{
    std::wstring text = L"\"/shared/A/R\".\"/shared/A/R\"";
    escapeSlashesInName(text, L"/shared/A/R");
    EXPECT_EQ(text, L"\"\\/shared\\/A\\/R\".\"\\/shared\\/A\\/R\"");

    std::wstring plain = L"\"Sales\".\"Orders\"";
    escapeSlashesInName(plain, L"Orders");
    EXPECT_EQ(plain, L"\"Sales\".\"Orders\"");
}

TEST(IsColumnNameMatch, NullFilterNeverMatches)
{
    CBIConfigData settings;
    settings.IgnoreCatalogName = true;
    EXPECT_FALSE(isColumnNameMatch(L"Revenue", nullptr, settings));
    EXPECT_TRUE(isColumnNameMatch(L"Revenue", L"other", settings));

    settings.IgnoreCatalogName = false;
    EXPECT_FALSE(isColumnNameMatch(L"Revenue", nullptr, settings));
    EXPECT_TRUE(isColumnNameMatch(L"Revenue", L"Revenue", settings));
    EXPECT_FALSE(isColumnNameMatch(L"Revenue", L"revenue", settings));
    EXPECT_FALSE(isColumnNameMatch(L"Revenue", L"Rev", settings));
}

} // namespace
