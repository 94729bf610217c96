// Elements of an answer are read by namespace and local name: the prefixes a
// server writes are its own choice, the namespaces are not.
#include "ksobiee/XmlDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const char* const kSoap = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kV6 = "urn://oracle.bi.webservices/v6";

// A getSubjectAreas answer with the envelope and result under the prefixes
// given, each bound to the namespace given.
std::string answer(const std::string& soapPrefix, const std::string& soapNs, const std::string& sawPrefix,
                   const std::string& sawNs)
{
    const std::string s = soapPrefix.empty() ? "" : soapPrefix + ":";
    const std::string w = sawPrefix.empty() ? "" : sawPrefix + ":";
    const std::string soapDecl = soapPrefix.empty() ? "xmlns" : "xmlns:" + soapPrefix;
    const std::string sawDecl = sawPrefix.empty() ? "xmlns" : "xmlns:" + sawPrefix;
    return "<" + s + "Envelope " + soapDecl + "=\"" + soapNs + "\"><" + s + "Body><" + w + "getSubjectAreasResult " +
           sawDecl + "=\"" + sawNs + "\"><" + w + "subjectArea><" + w + "name>A</" + w + "name></" + w +
           "subjectArea><" + w + "subjectArea><" + w + "name>B</" + w + "name></" + w + "subjectArea></" + w +
           "getSubjectAreasResult></" + s + "Body></" + s + "Envelope>";
}

struct NamesCase {
    const char* name;
    std::string text;
    const char* read; // the names read, "" when no result is found
};

TEST(XmlNamesTest, ElementsAreReadByNamespaceNotPrefix)
{
    const NamesCase cases[] = {
        {"the usual prefixes", answer("soap", kSoap, "sawsoap", kV6), "A,B"},
        {"other prefixes, the same namespaces", answer("env", kSoap, "m", kV6), "A,B"},
        {"default namespaces", answer("", kSoap, "", kV6), "A,B"},
        {"SOAP 1.2 envelope", answer("soap", "http://www.w3.org/2003/05/soap-envelope", "sawsoap", kV6), "A,B"},
        {"the v5 services", answer("soap", kSoap, "sawsoap", "com.siebel.analytics.web/soap/v5"), "A,B"},
        {"the usual prefix bound to another namespace", answer("soap", kSoap, "sawsoap", "urn:example:another"), ""},
        {"the envelope in another namespace", answer("soap", "urn:example:envelope", "sawsoap", kV6), ""},
        {"undeclared prefixes read as written",
         "<soap:Envelope><soap:Body><sawsoap:getSubjectAreasResult>"
         "<sawsoap:subjectArea><sawsoap:name>A</sawsoap:name>"
         "</sawsoap:subjectArea></sawsoap:getSubjectAreasResult>"
         "</soap:Body></soap:Envelope>",
         "A"},
        // Siblings under two prefixes of one namespace are one list; an
        // item of another namespace between them is not one of it.
        {"mixed prefixes of one namespace",
         "<soap:Envelope xmlns:soap=\"" + std::string(kSoap) + "\"><soap:Body><a:getSubjectAreasResult xmlns:a=\"" +
             kV6 + "\" xmlns:b=\"" + kV6 +
             "\" xmlns:c=\"urn:example:another\"><a:subjectArea><b:name>A</b:name></a:subjectArea>"
             "<c:subjectArea><a:name>X</a:name></c:subjectArea><b:subjectArea><a:name>B</a:name></b:subjectArea>"
             "</a:getSubjectAreasResult></soap:Body></soap:Envelope>",
         "A,B"},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument document;
        document.parse(c.text);
        const XmlNode* result = xmlPath(document.top("soap:Envelope"), {"soap:Body", "sawsoap:getSubjectAreasResult"});
        std::string read;
        for (const XmlNode* sa = xmlChild(result, "sawsoap:subjectArea"); sa; sa = xmlNext(sa))
            read += (read.empty() ? "" : ",") + xmlText(xmlChild(sa, "sawsoap:name"));
        EXPECT_EQ(read, c.read);
    }
}

} // namespace
