// The XML wrapper of the BI client: the parsed document, the lookups, the
// rowset shape and the parse of an answer.
#include "ksobiee/XmlDocument.h"

#include "ksobiee/QAReplay.h"

#include "core/AsciiText.h"
#include "core/SecretMasking.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <rapidxml/rapidxml_print.hpp>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace
{

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool onlyXmlSpace(const char* from, const char* to)
{
    for (; from < to; ++from)
        if (!isXmlSpace(*from))
            return false;
    return true;
}

// Where the first occurrence of word starts at or after from, or end.
const char* findWord(const char* from, const char* end, const char* word, size_t size)
{
    for (const char* p = from; end - p >= static_cast<std::ptrdiff_t>(size); ++p) {
        p = static_cast<const char*>(std::memchr(p, word[0], static_cast<size_t>(end - p)));
        if (!p || end - p < static_cast<std::ptrdiff_t>(size))
            return end;
        if (std::memcmp(p, word, size) == 0)
            return p;
    }
    return end;
}

} // namespace

// One pass over the tags, the way the parser splits them (attribute values
// may hold '>'). Plain: no comment, CDATA section or processing instruction
// inside the document (each splits or adds to an element's text), and no
// element inside a Row's cell (text after it would not be the element's
// value). Sliced as well: one top-level element whose children from the
// first Row on are elements with only blanks (or comments) between them,
// none of them a schema, so the rows can be parsed apart from the rest; a
// slice holds its Row elements and whatever other elements lie between them,
// which the readers pass over as they do in the whole tree. Malformed text,
// a doctype, or nesting deeper than kMaxXmlDepth gives neither; the full
// parse then reports it.
RowsetLayout scanRowsetText(const std::string& text, size_t rowsPerSlice)
{
    RowsetLayout layout;
    const char* const base = text.data();
    const char* p = base;
    const char* const end = base + text.size();
    const char* textFrom = p; // where the character data before the next tag starts
    size_t depth = 0;         // rowset 1, Row 2, cell 3
    bool inRow = false;
    int topElements = 0;
    bool rowsStarted = false;
    bool sliceable = true;
    bool plain = true;
    size_t rows = 0;
    while (p < end && (p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))))) {
        if (end - p < 2)
            return layout;
        if (depth == 1 && rowsStarted && !onlyXmlSpace(textFrom, p))
            sliceable = false;
        const char c = p[1];
        if (c == '!') {
            const bool comment = end - p >= 4 && std::memcmp(p, "<!--", 4) == 0;
            const bool cdata = end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0;
            if (!comment && !cdata)
                return layout; // a doctype
            const char* close = comment ? findWord(p + 4, end, "-->", 3) : findWord(p + 9, end, "]]>", 3);
            if (close == end)
                return layout;
            plain = false;
            if (cdata && depth == 1 && rowsStarted)
                sliceable = false; // text between the rows
            p = textFrom = close + 3;
            continue;
        }
        if (c == '?') {
            const char* close = std::strstr(p, "?>"); // the text ends in a NUL
            if (!close)
                return layout;
            if (depth > 0)
                plain = false;
            p = textFrom = close + 2;
            continue;
        }
        if (c == '/') {
            if (depth == 0)
                return layout;
            if (--depth < 2)
                inRow = false;
            p = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
            if (!p)
                return layout;
            p = textFrom = p + 1;
            if (depth == 1 && rowsStarted)
                layout.rowsEnd = static_cast<size_t>(p - base);
            continue;
        }
        const char* const name = p + 1;
        const char* q = name;
        while (q < end && !isXmlSpace(*q) && *q != '/' && *q != '>')
            ++q;
        const size_t nameLength = static_cast<size_t>(q - name);
        char quote = 0;
        while (q < end && (quote || *q != '>')) {
            if (quote) {
                if (*q == quote)
                    quote = 0;
            } else if (*q == '"' || *q == '\'') {
                quote = *q;
            }
            ++q;
        }
        if (q >= end)
            return layout;
        const bool emptyElement = q[-1] == '/';
        const size_t level = depth + 1;
        if (level > kMaxXmlDepth)
            return layout;
        if (level == 1) {
            ++topElements;
        } else if (level == 2) {
            const bool isRow = nameLength == 3 && std::memcmp(name, "Row", 3) == 0;
            inRow = isRow && !emptyElement;
            if (isRow) {
                if (!rowsStarted) {
                    rowsStarted = true;
                    layout.rowsBegin = static_cast<size_t>(p - base);
                }
                if (rowsPerSlice != 0 && rows % rowsPerSlice == 0)
                    layout.cuts.push_back(static_cast<size_t>(p - base));
                ++rows;
            } else if (rowsStarted && nameLength == 10 && std::memcmp(name, "xsd:schema", 10) == 0) {
                sliceable = false; // the readers look for it in the tree
            }
        } else if (inRow && level >= 4) {
            plain = false;
        }
        if (!emptyElement)
            depth = level;
        p = textFrom = q + 1;
        if (emptyElement && level == 2 && rowsStarted)
            layout.rowsEnd = static_cast<size_t>(p - base);
    }
    layout.plain = plain;
    layout.sliced = sliceable && rowsStarted && topElements == 1 && depth == 0 && !layout.cuts.empty();
    if (!layout.sliced)
        layout.cuts.clear();
    return layout;
}

namespace
{

thread_local uint64_t depthRefusals = 0;

// The '>' that ends the tag at p, outside quoted attribute values (and, in
// a declaration, outside its brackets), or end.
const char* tagEnd(const char* p, const char* end, bool declaration)
{
    int brackets = 0;
    char quote = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (declaration && c == '[') {
            ++brackets;
        } else if (declaration && c == ']') {
            --brackets;
        } else if (c == '>' && brackets <= 0) {
            break;
        }
    }
    return p;
}

// Counts a refusal and throws what the parser throws for a text it rejects.
void refuseTooDeep(char* text)
{
    ++depthRefusals;
    throw rapidxml::parse_error("elements nested too deep", text);
}

} // namespace

bool xmlNestsDeeperThan(const char* text, size_t size, size_t limit)
{
    const char* p = text;
    const char* const end = text + size;
    size_t depth = 0;
    while (p < end && (p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))))) {
        ++p;
        if (p >= end)
            break;
        if (*p == '/') {
            if (depth > 0)
                --depth;
            const char* close = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
            p = close ? close : end;
            continue;
        }
        if (*p == '?') {
            p = findWord(p, end, "?>", 2);
            continue;
        }
        if (*p == '!') {
            if (end - p >= 3 && p[1] == '-' && p[2] == '-') {
                p = findWord(p + 3, end, "-->", 3);
            } else if (end - p >= 8 && std::memcmp(p, "![CDATA[", 8) == 0) {
                p = findWord(p + 8, end, "]]>", 3);
            } else {
                p = tagEnd(p, end, true); // a declaration
            }
            continue;
        }
        // A start tag; "/>" ends an empty element.
        const char* q = tagEnd(p, end, false);
        if (q >= end || q[-1] != '/') {
            if (++depth > limit)
                return true;
        }
        p = q;
    }
    return false;
}

uint64_t xmlDepthRefusals()
{
    return depthRefusals;
}

std::wstring tooDeepAnswerMessage(const std::string& hostPort, const std::wstring& service, const std::wstring& action)
{
    std::wstring name = service;
    const std::wstring prefix = L"SoapImpl=";
    if (name.compare(0, prefix.size(), prefix) == 0)
        name.erase(0, prefix.size());
    return L"The answer of " + utf8ToWideLenient(hostPort) + L" to " + name + L" " + action +
           L" nests XML elements more than " + std::to_wstring(kMaxXmlDepth) + L" levels deep; it was not read.";
}

void XmlDocument::parse(std::string text, bool withoutDataNodes)
{
    faultReported_ = false;
    doc_.clear();
    buffer_ = std::move(text);
    if (xmlNestsDeeperThan(buffer_.data(), buffer_.size()))
        refuseTooDeep(&buffer_[0]);
    if (withoutDataNodes)
        doc_.parse<rapidxml::parse_no_data_nodes>(&buffer_[0]);
    else
        doc_.parse<rapidxml::parse_default>(&buffer_[0]);
}

bool XmlDocument::parseTaking(std::string& text)
{
    clear();
    if (xmlNestsDeeperThan(text.data(), text.size())) {
        ++depthRefusals;
        return false;
    }
    try {
        // A first reading that changes nothing tells whether the text is
        // XML; only then is it parsed in place.
        rapidxml::xml_document<char> check;
        check.parse<rapidxml::parse_non_destructive>(&text[0]);
    } catch (const std::exception&) {
        return false;
    }
    buffer_ = std::move(text);
    std::string().swap(text);
    try {
        doc_.parse<rapidxml::parse_default>(&buffer_[0]);
    } catch (const std::exception&) {
        clear();
        return false;
    }
    return true;
}

void XmlDocument::clear()
{
    faultReported_ = false;
    doc_.clear();
    std::string().swap(buffer_); // a page's text is let go, not kept as capacity
}

std::string XmlDocument::takeText(const XmlNode* node)
{
    const XmlNode* child = node ? node->first_node() : nullptr;
    const bool onePiece = child && !child->next_sibling() &&
                          (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata);
    const char* base = buffer_.data();
    if (!onePiece || child->value() < base || child->value() + child->value_size() > base + buffer_.size()) {
        std::string text = xmlText(node);
        clear();
        return text;
    }
    const size_t at = static_cast<size_t>(child->value() - base);
    const size_t size = child->value_size();
    doc_.clear();
    std::string text = std::move(buffer_);
    std::string().swap(buffer_);
    text.erase(0, at);
    text.resize(size);
    return text;
}

std::string XmlDocument::print() const
{
    std::string out;
    rapidxml::print(std::back_inserter(out), doc_, rapidxml::print_no_indenting);
    return out;
}

namespace
{

// An output of the printer that keeps the first bytes and counts the rest.
class BoundedOutput
{
  public:
    BoundedOutput(std::string* out, size_t limit, size_t* count) : out_(out), limit_(limit), count_(count) {}
    BoundedOutput& operator*() { return *this; }
    BoundedOutput& operator=(char c)
    {
        if (out_->size() < limit_)
            out_->push_back(c);
        ++*count_;
        return *this;
    }
    BoundedOutput& operator++() { return *this; }
    BoundedOutput operator++(int) { return *this; }

  private:
    std::string* out_;
    size_t limit_;
    size_t* count_;
};

// Takes off an incomplete UTF-8 sequence at the end of a text that was cut.
void dropCutSequence(std::string& text)
{
    size_t lead = text.size();
    for (size_t back = 0; back < 4 && lead > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[lead - 1]);
        --lead;
        if ((c & 0xC0) != 0x80) {
            const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (text.size() - lead < length)
                text.resize(lead);
            return;
        }
    }
}

} // namespace

std::string XmlDocument::print(size_t limit, size_t& whole) const
{
    std::string out;
    whole = 0;
    rapidxml::print(BoundedOutput(&out, limit, &whole), doc_, rapidxml::print_no_indenting);
    if (whole > out.size())
        dropCutSequence(out);
    return out;
}

std::string xmlTextBounded(const XmlNode* node, size_t limit, size_t& whole)
{
    whole = 0;
    std::string out;
    if (!node)
        return out;
    for (const XmlNode* c = node->first_node(); c; c = c->next_sibling()) {
        if (c->type() != rapidxml::node_data && c->type() != rapidxml::node_cdata)
            continue;
        const char* v = c->value();
        for (size_t i = 0; i < c->value_size(); ++i)
            whole += (static_cast<unsigned char>(v[i]) & 0xC0) != 0x80;
        if (out.size() < limit)
            out.append(v, std::min(c->value_size(), limit - out.size()));
    }
    if (out.size() >= limit)
        dropCutSequence(out);
    return out;
}

namespace
{

// The namespaces the driver's element names stand for, by the prefix it
// writes them with. A server may bind any prefix to them (or none, through a
// default namespace): the answer reads the same. The BI web services come in
// versions (v5 in compatibility mode, v6, v7), each its own namespace.
bool namespaceOfPrefix(std::string_view prefix, std::string_view uri)
{
    auto startsWith = [&uri](std::string_view start) { return uri.substr(0, start.size()) == start; };
    // The services' errors have a namespace of their own in the same family
    // ("com.siebel.analytics.web/soap/error/v1", ".../soap/v6/Error").
    const bool family = startsWith("urn://oracle.bi.webservices/") || startsWith("com.siebel.analytics.web/soap/");
    const bool errors = uri.find("/error") != std::string_view::npos || uri.find("/Error") != std::string_view::npos;
    if (prefix == "soap")
        return uri == "http://schemas.xmlsoap.org/soap/envelope/" || uri == "http://www.w3.org/2003/05/soap-envelope";
    if (prefix == "sawsoap")
        return family && !errors;
    if (prefix == "sawsoape")
        return family && errors;
    if (prefix == "xsd")
        return uri == "http://www.w3.org/2001/XMLSchema";
    return false;
}

bool knownPrefix(std::string_view prefix)
{
    return prefix == "soap" || prefix == "sawsoap" || prefix == "sawsoape" || prefix == "xsd";
}

std::string_view nodeName(const XmlNode* node)
{
    return std::string_view(node->name(), node->name_size());
}

// The prefix and local part of a qualified name.
std::pair<std::string_view, std::string_view> splitName(std::string_view qualified)
{
    const size_t colon = qualified.find(':');
    if (colon == std::string_view::npos)
        return {std::string_view(), qualified};
    return {qualified.substr(0, colon), qualified.substr(colon + 1)};
}

// The namespace the element's prefix is bound to where it stands (its own
// declarations, then its ancestors'); false when none is declared.
bool namespaceOf(const XmlNode* element, std::string_view prefix, std::string_view& uri)
{
    const std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (const XmlNode* n = element; n && n->type() == rapidxml::node_element; n = n->parent()) {
        for (const auto* a = n->first_attribute(); a; a = a->next_attribute()) {
            if (std::string_view(a->name(), a->name_size()) == attribute) {
                uri = std::string_view(a->value(), a->value_size());
                return true;
            }
        }
    }
    return false;
}

// Whether the element is the one the driver names: for the driver's known
// prefixes, by namespace and local name (an undeclared prefix is read as
// written); for any other name, by the name as written.
bool elementNamed(const XmlNode* element, std::string_view wanted)
{
    const std::string_view name = nodeName(element);
    const auto [wantedPrefix, wantedLocal] = splitName(wanted);
    if (wantedPrefix.empty() || !knownPrefix(wantedPrefix))
        return name == wanted;
    const auto [prefix, local] = splitName(name);
    if (local != wantedLocal)
        return false;
    std::string_view uri;
    if (!namespaceOf(element, prefix, uri))
        return prefix == wantedPrefix;
    return namespaceOfPrefix(wantedPrefix, uri);
}

// The same name as another element of the answer: the same local name in the
// same namespace.
bool sameElementName(const XmlNode* element, const XmlNode* other)
{
    const std::string_view name = nodeName(element), otherName = nodeName(other);
    if (name == otherName && name.find(':') == std::string_view::npos)
        return true;
    const auto [prefix, local] = splitName(name);
    const auto [otherPrefix, otherLocal] = splitName(otherName);
    if (local != otherLocal)
        return false;
    std::string_view uri, otherUri;
    const bool declared = namespaceOf(element, prefix, uri);
    const bool otherDeclared = namespaceOf(other, otherPrefix, otherUri);
    if (!declared || !otherDeclared)
        return !declared && !otherDeclared && prefix == otherPrefix;
    return uri == otherUri;
}

} // namespace

XmlNode* xmlChild(const XmlNode* parent, const char* name)
{
    if (!parent)
        return nullptr;
    for (XmlNode* n = parent->first_node(); n; n = n->next_sibling())
        if (n->type() == rapidxml::node_element && elementNamed(n, name))
            return n;
    return nullptr;
}

XmlNode* xmlNext(const XmlNode* node)
{
    for (XmlNode* n = node->next_sibling(); n; n = n->next_sibling())
        if (n->type() == rapidxml::node_element && sameElementName(n, node))
            return n;
    return nullptr;
}

XmlNode* XmlDocument::top(const char* name) const
{
    for (XmlNode* n = doc_.first_node(); n; n = n->next_sibling())
        if (n->type() == rapidxml::node_element && elementNamed(n, name))
            return n;
    return nullptr;
}

XmlNode* xmlPath(const XmlNode* start, std::initializer_list<const char*> names)
{
    const XmlNode* n = start;
    for (const char* name : names) {
        n = xmlChild(n, name);
        if (!n)
            return nullptr;
    }
    return const_cast<XmlNode*>(n);
}

std::string xmlText(const XmlNode* node)
{
    if (!node)
        return std::string();
    std::string out;
    for (const XmlNode* c = node->first_node(); c; c = c->next_sibling())
        if (c->type() == rapidxml::node_data || c->type() == rapidxml::node_cdata)
            out.append(c->value(), c->value_size());
    return out;
}

std::string_view xmlBlankContent(const XmlNode* element)
{
    if (!element || element->type() != rapidxml::node_element || element->first_node() || element->value_size() != 0 ||
        element->first_attribute() || element->name_size() == 0)
        return std::string_view();
    // The parser ends the name in place: the character after it (now a
    // terminator) was '>', '/' or white space before the '>'.
    const char* const name = element->name();
    const size_t nameSize = element->name_size();
    const char* p = name + nameSize + 1;
    const char* s = p;
    while (isXmlSpace(*s))
        ++s;
    if (*s == '/')
        return std::string_view(); // "<name />"
    if (*s == '>') {
        // The rest of the start tag, or the '>' of "<name/>" (which has no
        // end tag of its own name to find below).
        p = ++s;
        while (isXmlSpace(*s))
            ++s;
    }
    if (s == p || s[0] != '<' || s[1] != '/' || std::strncmp(s + 2, name, nameSize) != 0)
        return std::string_view();
    const char* e = s + 2 + nameSize;
    while (isXmlSpace(*e))
        ++e;
    if (*e != '>')
        return std::string_view();
    return std::string_view(p, static_cast<size_t>(s - p));
}

const char* xmlAttr(const XmlNode* node, const char* name)
{
    if (!node)
        return nullptr;
    const rapidxml::xml_attribute<char>* a = node->first_attribute(name);
    return a ? a->value() : nullptr;
}

void assignFromUtf8(std::wstring& target, const std::string& source)
{
    assignFromUtf8(target, source.data(), source.size());
}

void assignFromUtf8(std::wstring& target, const char* data, size_t size)
{
    // Most cells are ASCII: widened straight into the target, no
    // intermediate string.
    target.resize(size);
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            target = utf8ToWideLenient(std::string(data, size));
            return;
        }
        target[i] = static_cast<wchar_t>(c);
    }
}

void assignCellText(std::wstring& target, const XmlNode* cell)
{
    const XmlNode* child = cell->first_node();
    if (!child) {
        // No data nodes (or none at all): the element's value is its text;
        // a cell of white space only has that for its text.
        if (cell->value_size() == 0) {
            const std::string_view blank = xmlBlankContent(cell);
            assignFromUtf8(target, blank.data(), blank.size());
            return;
        }
        assignFromUtf8(target, cell->value(), cell->value_size());
        return;
    }
    if (!child->next_sibling() && (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)) {
        assignFromUtf8(target, child->value(), child->value_size());
        return;
    }
    assignFromUtf8(target, xmlText(cell));
}

bool looksLikeHtmlAnswer(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return startsWithAsciiNoCase(text, "<html", at) || startsWithAsciiNoCase(text, "<!DOCTYPE HTML", at);
}

namespace
{

bool looksLikeHtml(const std::string& text)
{
    return looksLikeHtmlAnswer(text);
}

} // namespace

int parseXMLOwned(XmlDocument& document, std::string text, bool withoutDataNodes)
{
    if (!document.empty())
        return 0;
    if (looksLikeHtml(text))
        return -1;
    try {
        document.parse(std::move(text), withoutDataNodes);
        return 0;
    } catch (const std::exception& e) {
        document.clear();
        KSLOG(TL_ERROR, L"obiee: parseXML exception(obiee) :%hs", e.what());
    }
    return -1;
}

int parseXMLTaking(XmlDocument& document, std::string& answer, ErrorInfo* error)
{
    if (document.empty() && !looksLikeHtml(answer) && document.parseTaking(answer)) {
        if (error) {
            error->parseError = false;
            error->html = false;
        }
        return 0;
    }
    return parseXML(document, answer, error);
}

namespace
{

// The most of an answer that is not XML (an HTML page, a broken text) that
// reaches the log.
constexpr size_t kMostAnswerLogged = 64 * 1024;

// Logs an answer that could not be read, once per answer however many
// readers try it, cut, and with the secrets of its exchange masked.
void logUnreadAnswer(XmlDocument& document, uint64_t level, const wchar_t* heading, const std::string& answer)
{
    TraceLog* tl = mainTraceLog;
    if (!tl || !tl->enabled(level) || !document.firstUnreadReport(answer))
        return;
    // A replayed answer is the tester's file, not the server's: the log
    // names it instead of copying what may be any bytes at all.
    if (!replayedAnswerFile().empty()) {
        tl->logBlockA(level, heading,
                      "the replay file " + wideToUtf8Lenient(replayedAnswerFile()) + " (" +
                          std::to_string(answer.size()) + " bytes, not copied here)");
        return;
    }
    std::string text = answer.substr(0, kMostAnswerLogged);
    text = maskKnownSecrets(maskSecretsForDump(text, std::wstring()), document.secrets());
    if (answer.size() > kMostAnswerLogged)
        text += "... (cut: " + std::to_string(answer.size()) + " bytes in all)";
    tl->logBlockA(level, heading, text);
}

} // namespace

int parseXML(XmlDocument& document, const std::string& answer, ErrorInfo* error)
{
    if (error) {
        error->parseError = false;
        error->html = false;
    }
    if (!document.empty())
        return 0;
    if (looksLikeHtml(answer)) {
        logUnreadAnswer(document, TL_ERROR, L"obiee: parseXML -> Invalid XML Response", answer);
        if (error)
            error->html = true;
        return -1;
    }
    try {
        document.parse(answer);
        return 0;
    } catch (const rapidxml::parse_error& e) {
        document.clear();
        KSLOG(TL_ERROR, L"obiee: parseXML exception(obiee) :%hs", e.what());
        logUnreadAnswer(document, TL_INFO, L"obiee: parseXML exception :", answer);
        if (error)
            error->parseError = true;
    } catch (const std::exception& e) {
        document.clear();
        KSLOG(TL_ERROR, L"obiee: parseXML exception(obiee) :%hs", e.what());
        if (error)
            error->parseError = true;
    }
    return -1;
}
