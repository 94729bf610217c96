// The nesting bound of every XML text the BI client reads: counted without
// recursion the way the parser nests, refused before the parser descends.
#include "ksobiee/XmlDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Puts inner inside depth elements, built with loops so that even a huge depth needs no deep call
// stack. One level costs 7 bytes: 200000 levels around a single character make 1400001 bytes.
std::string nested(size_t depth, const std::string& inner = std::string())
{
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += "<e>";
    out += inner;
    for (size_t i = 0; i < depth; ++i)
        out += "</e>";
    return out;
}

struct DepthCase {
    const char* name;
    std::string text;
    bool tooDeep; // with a limit of 3
};

TEST(XmlDepthTest, CountsElementsAsTheParserNestsThem)
{
    // The limit is the deepest level still allowed: 3 passes, 4 is too deep. In the comment and
    // CDATA cases, counting the four inner tags would give 2 + 4 = 6 levels and a wrong refusal.
    // Three texts of depth 3 in a row open nine elements, but no more than three at once.
    const DepthCase cases[] = {
        {"three levels", nested(3, "x"), false},
        {"four levels", nested(4), true},
        {"siblings do not add up", "<a><b/><b></b><b>t</b></a>", false},
        {"empty elements hold nothing", nested(2, "<f/><f a='1'/>"), false},
        {"empty element with a blank before its end", nested(2, "<f />"), false},
        {"element in a third level", nested(3, "<f>x</f>"), true},
        {"markup inside a comment", nested(2, "<!-- <a><b><c><d> -->"), false},
        {"markup inside CDATA", nested(2, "<![CDATA[<a><b><c><d>]]>"), false},
        {"markup inside a processing instruction", "<?x <a><b><c><d> ?>" + nested(2), false},
        {"'>' and '/>' inside attribute values", nested(2, "<f a='>' b=\"/>\">x</f>"), false},
        {"tags inside a doctype", "<!DOCTYPE r [<!ELEMENT r (a)><!ATTLIST r x CDATA '>'>]>" + nested(3), false},
        {"end tags give levels back", nested(3) + nested(3) + nested(3), false},
        {"unclosed elements count", "<a><b><c><d>", true},
        {"text without markup", "just text & more", false},
    };
    for (const DepthCase& c : cases)
        EXPECT_EQ(xmlNestsDeeperThan(c.text.data(), c.text.size(), 3), c.tooDeep) << c.name;
}

TEST(XmlDepthTest, DocumentsRefuseTooDeepTextsWithoutDescending)
{
    // Deep enough to overflow the stack of a recursive parser many times.
    const std::string hostile = nested(200000, "x");
    const std::string deepest = nested(kMaxXmlDepth, "x");

    XmlDocument document;
    // The counter only serves by its difference, as earlier refusals may already have raised it.
    uint64_t before = xmlDepthRefusals();
    EXPECT_THROW(document.parse(hostile), rapidxml::parse_error);
    EXPECT_TRUE(document.empty());
    EXPECT_EQ(xmlDepthRefusals(), before + 1);

    // A copy, because parseTaking may change its argument and the result is compared with the
    // original.
    std::string taken = hostile;
    before = xmlDepthRefusals();
    EXPECT_FALSE(document.parseTaking(taken));
    EXPECT_EQ(taken, hostile) << "a refused text stays the caller's";
    EXPECT_EQ(xmlDepthRefusals(), before + 1);

    // parseXML reports the refusal by its return value and the error's flag, where parse throws.
    ErrorInfo error;
    EXPECT_EQ(parseXML(document, hostile, &error), -1);
    EXPECT_TRUE(error.parseError);

    before = xmlDepthRefusals();
    // Exactly kMaxXmlDepth levels must still parse, which pins the bound from the accepted side.
    document.parse(deepest);
    EXPECT_FALSE(document.empty());
    EXPECT_EQ(xmlDepthRefusals(), before) << "the deepest nesting allowed reads";
}

TEST(XmlDepthTest, MessageNamesTheServerAndTheRequest)
{
    // The service comes in as a parameter with its key, while the message must show the service
    // name and the action joined by one blank.
    const std::wstring m = tooDeepAnswerMessage("bi.example:9704", L"SoapImpl=nQSessionService", L"#logon");
    EXPECT_NE(m.find(L"bi.example:9704"), std::wstring::npos) << m;
    EXPECT_NE(m.find(L"nQSessionService #logon"), std::wstring::npos) << m;
    EXPECT_NE(m.find(std::to_wstring(kMaxXmlDepth)), std::wstring::npos) << m;
}

} // namespace
