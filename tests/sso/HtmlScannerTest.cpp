// The page scanner: where forms are found, what a form and a page record hold.
#include "sso/HtmlScanner.h"
#include "tests/sso/SsoTestSupport.h"

#include <gtest/gtest.h>

namespace
{

std::vector<HtmlFormInfo> forms(const std::string& page)
{
    HtmlScanner scanner;
    std::vector<HtmlFormInfo> out;
    if (scanner.parse(page))
        scanner.getAllFormInfo(out);
    return out;
}

std::vector<HtmlFormInfo> links(const std::string& page)
{
    HtmlScanner scanner;
    std::vector<HtmlFormInfo> out;
    if (scanner.parse(page))
        scanner.getAllLinkInfo(out);
    return out;
}

TEST(HtmlScanner, FindsFormsInBodyDivAndSpanOnly)
{
    struct Case {
        const char* page;
        size_t count;
    } cases[] = {
        {"<html><body><form action=\"/a\"></form></body></html>", 1},
        {"<div><span><div><form action=\"/a\"><input name=\"x\"></form></div></span></div>", 1},
        {"<table><tr><td><form action=\"/a\"></form></td></tr></table>", 0},
        {"<section><form action=\"/a\"></form></section>", 0},
        {"", 0},
        {"not html at all", 0},
        {"<form id=\"1\"></form><form id=\"2\"></form>", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.count, forms(c.page).size()) << c.page;
}

TEST(HtmlScanner, FormRecordHoldsItsOwnElementsInDocumentOrder)
{
    const auto out = forms(R"HTML(<form id="f1" action="/login?a=1&amp;b=2" method="post">
        <div><input type="text" name="u" value="1" value="2"><a href="/x">x</a>
        <button title="Login" onclick="go()"><input name="inner"></button></div>
        <input type="password" name="p"></form>
        <form id="f2"><input name="other"></form>)HTML");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("/login?a=1&b=2", out[0].attributes.at("action"));
    EXPECT_EQ("post", out[0].attributes.at("method"));
    ASSERT_EQ(3u, out[0].inputs.size());
    EXPECT_EQ("u", out[0].inputs[0].at("name"));
    EXPECT_EQ("1", out[0].inputs[0].at("value")); // gumbo keeps the first of a repeated attribute
    EXPECT_EQ("inner", out[0].inputs[1].at("name"));
    EXPECT_EQ("p", out[0].inputs[2].at("name"));
    ASSERT_EQ(1u, out[0].links.size());
    ASSERT_EQ(1u, out[0].buttons.size());
    EXPECT_EQ("Login", out[0].buttons[0].at("title"));
    ASSERT_EQ(1u, out[1].inputs.size());
    EXPECT_EQ("other", out[1].inputs[0].at("name"));
}

TEST(HtmlScanner, PageRecordNeedsATitleAndNamesUntitledLinks)
{
    EXPECT_TRUE(links("<html><body><a href=\"/x\">x</a></body></html>").empty());
    EXPECT_TRUE(links("<title></title><a href=\"/x\">x</a>").empty());

    const auto out = links(R"(<html><head><title>E-Business Suite Home Page Redirect</title></head><body>
        <table><tr><td><a href="/one">First link</a></td></tr></table>
        <a href="/two" title=""><img src="i.png"></a><a href="/three" title="Kept">text</a>
        <input name="i"><button>b</button></body></html>)");
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("E-Business Suite Home Page Redirect", out[0].attributes.at("title"));
    ASSERT_EQ(3u, out[0].links.size());
    EXPECT_EQ("First link", out[0].links[0].at("title"));
    EXPECT_EQ("", out[0].links[1].at("title"));
    EXPECT_EQ("Kept", out[0].links[2].at("title"));
    EXPECT_EQ(1u, out[0].inputs.size());
    EXPECT_EQ(1u, out[0].buttons.size());
    EXPECT_NE(std::string::npos, ssoTestLogText().find("getAllLinkInfo:: Unable to get HTML body link information"));
}

} // namespace
