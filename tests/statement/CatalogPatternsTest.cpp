#include "CacheTestSupport.h"

#include "core/CBIConfig.h"
#include "statement/catalog/CatalogPatterns.h"
#include "statement/catalog/DsnCatalogStore.h"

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
    // Parentheses are characters like any other (they used to be dropped from
    // name and pattern, so "Rev EU" also selected "Rev (EU)").
    {L"Revenue USD", L"Revenue (USD)", false},
    {L"Revenue (USD)", L"Revenue (USD)", true},
    {L"Revenue (USD)", L"Revenue USD", false},
    {L"f(x", L"f(x", true},
    {L"(", L"()", false},
    {L"T _a_", L"T (a)", true},
    // Blanks, quotes and dots are themselves.
    {L"Say \"Hi\"", L"Say \"Hi\"", true},
    {L"Say \"Hi\"", L"Say Hi", false},
    {L"a b", L"a  b", false},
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
    // The escape character makes the wildcard or escape after it stand for
    // itself (the escaped wildcards used to stay wildcards: "axb" matched
    // "a\_b"), with or without another wildcard in the pattern.
    {L"a\\_b", L"a_b", true},
    {L"a\\_b", L"axb", false},
    {L"a\\_b", L"ab", false},
    {L"100\\%", L"100%", true},
    {L"100\\%", L"100 percent", false},
    {L"a\\\\b", L"a\\b", true},
    {L"a\\\\b", L"a\\\\b", false},
    {L"a\\\\%", L"a\\bc", true},
    // Before any other character, or at the end, a backslash is itself: a
    // report path as the server writes it ("sl\/ash") selects itself.
    {L"a\\.b", L"a\\.b", true},
    {L"a\\.b", L"a.b", false},
    {L"/f/sl\\/ash", L"/f/sl\\/ash", true},
    {L"/f/sl\\/ash", L"/f/sl/ash", false},
    {L"/f/sl\\\\/ash", L"/f/sl\\/ash", true},
    {L"a\\", L"a\\", true},
    {L"a\\", L"a", false},
    // Several runs, and a run that has to give back what it took.
    {L"%a%b%", L"xxaxxbxx", true},
    {L"%a%b%", L"xxbxxaxx", false},
    {L"%ab", L"aab", true},
    {L"a%b_", L"ab", false},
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

TEST(CatalogNameMatcher, ArgumentKindsAndIdentifiers)
{
    const auto pattern = CatalogArgument::Pattern;
    const auto ordinary = CatalogArgument::Ordinary;
    const struct {
        const wchar_t* argument;
        CatalogArgument kind;
        bool identifiers;
        const wchar_t* name;
        bool matches;
    } cases[] = {
        // An ordinary argument is its text: no wildcards, no escapes, case ignored.
        {L"A_b", ordinary, false, L"a_B", true},
        {L"A_b", ordinary, false, L"Axb", false},
        {L"100%", ordinary, false, L"100 percent", false},
        {L"a\\_b", ordinary, false, L"a\\_b", true},
        {L"a\\_b", ordinary, false, L"a_b", false},
        // Identifiers: unquoted loses trailing blanks, case ignored; quoted is
        // exact; neither knows wildcards or escapes.
        {L"sales  ", pattern, true, L"Sales", true},
        {L" sales", pattern, true, L"Sales", false},
        {L"Sa%", pattern, true, L"Sales", false},
        {L"Sa%", pattern, true, L"Sa%", true},
        {L"a\\_b", pattern, true, L"a\\_b", true},
        {L"a\\_b", pattern, true, L"a_b", false},
        {L"  \"Sales\" ", pattern, true, L"Sales", true},
        {L"\"Sales\"", pattern, true, L"SALES", false},
        {L"\"Say \"\"Hi\"\"\"", pattern, true, L"Say \"Hi\"", true},
        {L"\"", pattern, true, L"\"", true},
        // Letters beyond ASCII fold in every kind.
        {L"CAF\u00c9 Z\u00dcRICH", ordinary, false, L"caf\u00e9 z\u00fcrich", true},
        {L"caf\u00e9 z\u00fcrich", pattern, true, L"Caf\u00e9 Z\u00fcrich", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CatalogNameMatcher(c.argument, c.kind, c.identifiers).matches(c.name), c.matches)
            << testing::PrintToString(std::wstring(c.argument)) << " " << testing::PrintToString(std::wstring(c.name))
            << " identifiers " << c.identifiers;
    }
    EXPECT_TRUE(matchTableNamePattern(nullptr, L""));
    EXPECT_FALSE(matchTableNamePattern(nullptr, L"x"));
}

TEST(CatalogNameMatcher, LiteralAndPrefixNameWhatALoadAsksFor)
{
    const auto pattern = CatalogArgument::Pattern;
    EXPECT_EQ(CatalogNameMatcher(L"Back\\\\Slash", pattern).literal(), std::wstring(L"Back\\Slash"));
    EXPECT_EQ(CatalogNameMatcher(L"a\\_b", pattern).literal(), std::wstring(L"a_b"));
    EXPECT_EQ(CatalogNameMatcher(L"/f/sl\\/ash", pattern).literal(), std::wstring(L"/f/sl\\/ash"));
    EXPECT_FALSE(CatalogNameMatcher(L"a_b", pattern).literal());
    EXPECT_EQ(CatalogNameMatcher(L"\"Sa%\"", pattern, true).literal(), std::wstring(L"Sa%"));
    EXPECT_EQ(CatalogNameMatcher(L"/shared/a\\_b/%", pattern).prefix(), std::wstring(L"/shared/a_b/"));
    EXPECT_FALSE(CatalogNameMatcher(L"/shared/a_b/%", pattern).prefix());
    EXPECT_FALSE(CatalogNameMatcher(L"%Sales%", pattern).prefix());
    EXPECT_TRUE(CatalogNameMatcher(L"%%", pattern).matchesEverything());
    EXPECT_FALSE(CatalogNameMatcher(L"%", pattern, true).matchesEverything());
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
