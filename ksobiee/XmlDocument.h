// The XML wrapper of the BI client (rapidxml): a parsed answer, lookups by
// element name, the shape of a rowset text and the parse of an answer.
#pragma once
#include "core/SecretMasking.h"
#include "ksobiee/BIError.h"

#include <rapidxml/rapidxml.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using XmlNode = rapidxml::xml_node<char>;

// The deepest nesting of elements the driver reads. The XML parser descends
// one level of its own call stack per element, so a server (or anything on
// the way) nesting elements without end would overflow the stack of the
// client's process; no answer of a BI server comes near this.
constexpr size_t kMaxXmlDepth = 256;

// True when the text nests elements deeper than limit (as the XML parser
// counts them; comments, CDATA sections, declarations and quoted attribute
// values hold no elements). One pass without recursion.
bool xmlNestsDeeperThan(const char* text, size_t size, size_t limit = kMaxXmlDepth);

// How many texts the calling thread's parses have refused for nesting deeper
// than kMaxXmlDepth. A caller that reports what failed and where compares
// the count before and after its reading.
uint64_t xmlDepthRefusals();

// What the user reads of an answer refused for its nesting: the server
// ("host:port") and the request ("SoapImpl=xmlViewService", "#fetchNext").
std::wstring tooDeepAnswerMessage(const std::string& hostPort, const std::wstring& service, const std::wstring& action);

// A parsed answer. The parser works on its own copy of the text, so the
// answer the caller holds stays intact for logging and error reports.
class XmlDocument
{
  public:
    // Parses its own copy of the text (taken by value, so a temporary is
    // moved in rather than copied). Throws rapidxml::parse_error, also for a
    // text nested deeper than kMaxXmlDepth (counted in xmlDepthRefusals).
    // Without data nodes, each element holds its first run of text as its
    // value (see RowsetLayout::plain for when that reads the same).
    void parse(std::string text, bool withoutDataNodes = false);
    // Parses the text where it lies: the document takes it over (text is
    // left empty) instead of copying it. False, with text untouched and the
    // document empty, when the text is not well-formed XML or nested deeper
    // than kMaxXmlDepth.
    bool parseTaking(std::string& text);
    void clear();
    // The text of an element of this document (as xmlText gives it); the
    // document is cleared. A text of one piece is cut out of the parsed
    // buffer, which becomes the result, rather than copied.
    std::string takeText(const XmlNode* node);
    bool empty() const { return doc_.first_node() == nullptr; }
    XmlNode* first() const { return doc_.first_node(); }
    // The first top-level element of the given name (read as xmlChild reads it).
    XmlNode* top(const char* name) const;
    // The document printed back as text.
    std::string print() const;
    // The first `limit` bytes of the printed document, without the rest
    // ever being held; whole gets the size of the whole print.
    std::string print(size_t limit, size_t& whole) const;

    // The secrets of the exchange the answer came from (the request's
    // password, the session ids), masked in whatever is read from it for a
    // log or a message. They stay with the document object over its parses.
    KnownSecrets& secrets() { return secrets_; }
    const KnownSecrets& secrets() const { return secrets_; }
    // True the first time it is asked after each parse: a fault is logged
    // once, however many readers decode it from the same answer.
    bool firstFaultReport()
    {
        const bool first = !faultReported_;
        faultReported_ = true;
        return first;
    }
    // True the first time it is asked for an answer text that could not be
    // parsed (the same text, tried again by the next reader, is not).
    bool firstUnreadReport(const std::string& answer)
    {
        const bool first = unreadAnswer_ != answer.data() || unreadSize_ != answer.size();
        unreadAnswer_ = answer.data();
        unreadSize_ = answer.size();
        return first;
    }

  private:
    std::string buffer_; // parsed in place
    rapidxml::xml_document<char> doc_;
    KnownSecrets secrets_;
    bool faultReported_ = false;
    const char* unreadAnswer_ = nullptr;
    size_t unreadSize_ = 0;
};

// First child element of the given name, or null (null parent gives null).
// Names written with the answer's namespaces' usual prefixes ("soap:",
// "sawsoap:", "sawsoape:", "xsd:") are matched by namespace and local name:
// another prefix bound to the same namespace reads the same, an element of
// another namespace is not taken. Other names are matched as written.
XmlNode* xmlChild(const XmlNode* parent, const char* name);
// Next sibling element of the same name (the same namespace and local name).
XmlNode* xmlNext(const XmlNode* node);
// Walks a chain of first children by name.
XmlNode* xmlPath(const XmlNode* start, std::initializer_list<const char*> names);
// The element's text: its data and CDATA children run together.
std::string xmlText(const XmlNode* node);
// The same, no longer than limit bytes (cut before a UTF-8 sequence, never
// inside one); whole gets the characters of the whole text.
std::string xmlTextBounded(const XmlNode* node, size_t limit, size_t& whole);
// The content of an element that holds white space only (blanks, tabs,
// line ends), which the parser keeps no node for: read back from the parsed
// text between the start and the end tag. Empty for any other element (one
// with attributes, children or text, or written "<name/>").
std::string_view xmlBlankContent(const XmlNode* element);
// The value of an attribute, or null when absent.
const char* xmlAttr(const XmlNode* node, const char* name);
// Replaces target by the wide form of a UTF-8 text (invalid bytes become U+FFFD).
void assignFromUtf8(std::wstring& target, const std::string& source);
void assignFromUtf8(std::wstring& target, const char* data, size_t size);
// The text of a cell element as xmlText gives it (white space only is kept
// as the cell's text), into target, without intermediate copies when the
// cell holds one run of text.
void assignCellText(std::wstring& target, const XmlNode* cell);

// True for a text that begins (after white space) like an HTML page.
bool looksLikeHtmlAnswer(const std::string& text);

// Parses the answer into the document unless it already holds nodes. 0 or -1
// (HTML page or malformed XML, flagged in the error).
[[nodiscard]] int parseXML(XmlDocument& document, const std::string& answer, ErrorInfo* error);
// The same for an answer that is not needed afterwards: a well-formed answer
// becomes the document's text (answer is left empty); any other is read and
// reported as parseXML does, and kept.
[[nodiscard]] int parseXMLTaking(XmlDocument& document, std::string& answer, ErrorInfo* error);
// The same for a text the caller gives away (a rowset taken out of an answer):
// parsed without a further copy; a failure logs only the parser's reason.
[[nodiscard]] int parseXMLOwned(XmlDocument& document, std::string text, bool withoutDataNodes = false);

// The shape of a rowset text (scanRowsetText). A plain text reads the same
// from a tree without data nodes, which takes half the memory; a sliced one
// holds its rows as one run [rowsBegin, rowsEnd) of elements, so they can be
// parsed a slice at a time (each slice starting at one of cuts, at a Row)
// instead of as one tree for the whole page.
struct RowsetLayout {
    bool plain = false;
    bool sliced = false;
    size_t rowsBegin = 0;
    size_t rowsEnd = 0;
    std::vector<size_t> cuts;
};
RowsetLayout scanRowsetText(const std::string& text, size_t rowsPerSlice);
