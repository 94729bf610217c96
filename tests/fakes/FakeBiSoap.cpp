/*
 * Builds the XML answers of a SOAP service as strings and decodes the request envelopes sent to
 * it. On the way in, decodeEnvelope compares fixed text at both ends of the body, then parses it
 * and fills a SoapRequest. On the way out, rowsetDocument turns a QueryAnswer into rowset XML,
 * reading cells through rowCount and cellValue, while resultEnvelope and faultEnvelope wrap
 * payloads in one shared head and tail. Rows are either stored or computed from their index, so
 * large results need no storage. The functions share only constants, so no call order is needed
 * between them.
 */
#include "tests/fakes/FakeBiSoap.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace fakebi
{

// decodeEnvelope compares request heads byte for byte, so the attribute order and the single space
// before soapenv:Body are part of the contract. An equivalent envelope with other whitespace is
// rejected.
const char* const kEnvelopeHeadV6 = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                    "xmlns:v6=\"urn://oracle.bi.webservices/v6\"><soapenv:Header/> <soapenv:Body>";
const char* const kEnvelopeHeadV5 = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                    "xmlns:v5=\"com.siebel.analytics.web/soap/v5\"><soapenv:Header/> <soapenv:Body>";
const char* const kEnvelopeTail = "</soapenv:Body> </soapenv:Envelope>";
// These repeat the URIs bound inside the two request heads; change them together.
const char* const kNamespaceV6 = "urn://oracle.bi.webservices/v6";
const char* const kNamespaceV5 = "com.siebel.analytics.web/soap/v5";

namespace
{

// Leaves soap:Envelope and soap:Body open, so each use must be closed with kAnswerTail.
const char* const kAnswerHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                                "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>";
const char* const kAnswerTail = "</soap:Body></soap:Envelope>";

// Recurses into details, writing each one as a child Error after the Message of its parent. The
// sawsoape prefix is not declared here; the caller has to add that to the outermost element.
void appendError(std::string& out, const FaultError& e)
{
    out += "<sawsoape:Error><sawsoape:Code>" + xmlEscape(e.code) + "</sawsoape:Code><sawsoape:Message>" +
           xmlEscape(e.message) + "</sawsoape:Message>";
    for (const auto& d : e.details)
        appendError(out, d);
    out += "</sawsoape:Error>";
}

// Maps a column's type name to its schema type by exact, case-sensitive match, with xsd:string for
// anything unlisted. generatedCell tests the same names, so a type added to only one of them can
// give cells that don't fit the declared type.
std::string xsdType(const std::string& t)
{
    if (t == "integer" || t == "smallint" || t == "tinyint" || t == "bigint")
        return "xsd:int";
    if (t == "double" || t == "float" || t == "real")
        return "xsd:double";
    if (t == "numeric" || t == "decimal")
        return "xsd:decimal";
    if (t == "date")
        return "xsd:date";
    if (t == "timestamp" || t == "datetime")
        return "xsd:dateTime";
    if (t == "time")
        return "xsd:time";
    return "xsd:string";
}

} // namespace

void splitDisplayFormula(const std::string& formula, std::string& table, std::string& column)
{
    auto unquote = [](std::string s) {
        if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
            s = s.substr(1, s.size() - 2);
        return s;
    };
    // The quoted form is tried first because a quoted name may hold a dot itself. For
    // "Sales"."Rev. Total" the match starts at the closing quote of Sales: dot + 1 characters give
    // "Sales", and the text from dot + 2 gives "Rev. Total". Splitting at the last dot would cut
    // the column name in half.
    std::string::size_type dot = formula.find("\".\"");
    if (dot != std::string::npos) {
        table = unquote(formula.substr(0, dot + 1));
        column = unquote(formula.substr(dot + 2));
        return;
    }
    // Handles names without the quote-dot-quote sequence: Sales.Revenue gives Sales and Revenue.
    // With no dot at all, the table comes back empty and the whole text is the column.
    dot = formula.rfind('.');
    if (dot == std::string::npos) {
        table.clear();
        column = unquote(formula);
    } else {
        table = unquote(formula.substr(0, dot));
        column = unquote(formula.substr(dot + 1));
    }
}

namespace
{

// Computes a cell from column type and row index alone, so the same row always yields the same
// text and any page can be produced independently. Row 0 gives 1, 1.5 or a heading followed by _1.
std::string generatedCell(const ResultColumn& col, std::uint64_t row)
{
    const std::string& t = col.type;
    char buf[64];
    if (t == "integer" || t == "smallint" || t == "tinyint" || t == "bigint")
        return std::to_string(row + 1);
    if (t == "double" || t == "float" || t == "real" || t == "numeric" || t == "decimal") {
        std::snprintf(buf, sizeof buf, "%llu.5", static_cast<unsigned long long>(row + 1));
        return buf;
    }
    // Days stop at 28 so that the date is valid in every month; 28 days times 12 months makes 336
    // rows a year. Row 400 gives day 400 % 28 + 1 = 9, month 14 % 12 + 1 = 3 and year 2001, so
    // 2001-03-09. Dates repeat after 33600 rows.
    unsigned day = static_cast<unsigned>(row % 28) + 1;
    unsigned month = static_cast<unsigned>((row / 28) % 12) + 1;
    unsigned year = 2000 + static_cast<unsigned>((row / 336) % 100);
    if (t == "date") {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
        return buf;
    }
    if (t == "timestamp" || t == "datetime") {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT12:34:56", year, month, day);
        return buf;
    }
    if (t == "time")
        return "12:34:56";
    std::string table, column = col.columnHeading;
    if (column.empty())
        splitDisplayFormula(col.name, table, column);
    return column + "_" + std::to_string(row + 1);
}

} // namespace

// Escapes in one pass over the input, so the ampersands it writes are not escaped again. Bytes
// outside the five special characters, including UTF-8 sequences, pass through unchanged.
std::string xmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Inserts innerXml as it stands, so the caller must supply well-formed XML with its text already
// escaped. Elements inside it may use the sawsoap prefix, which is bound to ns here.
std::string resultEnvelope(const std::string& ns, const std::string& resultName, const std::string& innerXml)
{
    std::string out = kAnswerHead;
    out += "<sawsoap:" + resultName + " xmlns:sawsoap=\"" + ns + "\">";
    out += innerXml;
    out += "</sawsoap:" + resultName + ">";
    out += kAnswerTail;
    return out;
}

std::string faultEnvelope(const SoapFault& fault)
{
    std::string out = kAnswerHead;
    out += "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>" + xmlEscape(fault.faultString) +
           "</faultstring><detail>";
    // The declaration sits on the outer error; appendError writes the same element
    // name for every level.
    std::string err;
    // Built in a separate string so that the outer tag starts at offset 0, which lets the insert
    // position be just the length of the tag name.
    appendError(err, fault.error);
    err.insert(std::string("<sawsoape:Error").size(), " xmlns:sawsoape=\"com.siebel.analytics.web/soap/error/v1\"");
    out += err;
    out += "</detail></soap:Fault>";
    out += kAnswerTail;
    // Runs after all escaping; done earlier, xmlEscape would turn the ampersand of each reference
    // into &amp;.
    if (fault.numericReferences) {
        // UTF-8 sequences to references; the envelope is ASCII otherwise.
        std::string referenced;
        for (size_t i = 0; i < out.size();) {
            const unsigned char b = static_cast<unsigned char>(out[i]);
            if (b < 0x80) {
                referenced += out[i++];
                continue;
            }
            // The lead byte gives the sequence length, and the mask keeps its payload bits. For C3
            // A9 the length is 2, C3 & 1F is 3, and (3 << 6) | 29 is E9, written as &#xE9; or
            // &#233;.
            const size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            unsigned long code = b & (0x7F >> length);
            for (size_t k = 1; k < length && i + k < out.size(); ++k)
                code = (code << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3F);
            i += length;
            char ref[16];
            std::snprintf(ref, sizeof ref, fault.hexReferences ? "&#x%lX;" : "&#%lu;", code);
            referenced += ref;
        }
        out.swap(referenced);
    }
    return out;
}

std::string htmlPage(int status)
{
    std::string s = std::to_string(status);
    return "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head><title>" + s +
           " Error</title></head><body><h1>Error " + s + "</h1><p>The server encountered an error.</p></body></html>\n";
}

// A generated count takes precedence over stored rows whenever it is set, even when it is zero.
std::uint64_t rowCount(const QueryAnswer& a)
{
    return a.generatedRows ? *a.generatedRows : a.rows.size();
}

// Returns nullopt for NULL. Stored rows may be shorter than the column list, and their missing
// cells read as NULL. Generated cells are not checked against the row count, so callers bound the
// row with rowCount.
std::optional<std::string> cellValue(const QueryAnswer& a, std::uint64_t row, std::size_t column)
{
    if (column >= a.columns.size())
        return std::nullopt;
    if (a.generatedRows)
        return generatedCell(a.columns[column], row);
    if (row >= a.rows.size() || column >= a.rows[row].size())
        return std::nullopt;
    return a.rows[row][column];
}

// Writes the schema, the rows, both or neither: a null rows pointer gives a document without Row
// elements. Element names are Column plus the zero-based index in both parts, which is what ties a
// cell to its schema entry.
std::string rowsetDocument(const std::vector<ResultColumn>& columns, bool withSchema, const QueryAnswer* rows,
                           std::uint64_t first, std::uint64_t count)
{
    std::string out = "<rowset xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\">\n";
    if (withSchema) {
        out += "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:saw-sql=\"urn:saw-sql\" "
               "targetNamespace=\"urn:schemas-microsoft-com:xml-analysis:rowset\">\n"
               "<xsd:complexType name=\"Row\">\n<xsd:sequence>\n";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const ResultColumn& c = columns[i];
            std::string table, column;
            splitDisplayFormula(c.name, table, column);
            // Explicit headings override the names split out of the display formula.
            if (!c.tableHeading.empty())
                table = c.tableHeading;
            if (!c.columnHeading.empty())
                column = c.columnHeading;
            // An unset nullable counts as nullable. minOccurs of 0 matches the row loop below,
            // which omits the element for a NULL cell.
            out += "<xsd:element name=\"Column" + std::to_string(i) + "\" type=\"" + xsdType(c.type) +
                   "\" minOccurs=\"" + (c.nullable.value_or(true) ? "0" : "1") + "\" maxOccurs=\"1\" saw-sql:type=\"" +
                   xmlEscape(c.type) + "\" saw-sql:displayFormula=\"" + xmlEscape(c.name) + "\"";
            if (!c.sqlFormula.empty())
                out += " saw-sql:sqlFormula=\"" + xmlEscape(c.sqlFormula) + "\"";
            out += " saw-sql:aggregationRule=\"none\" saw-sql:aggregationType=\"nonAgg\" saw-sql:tableHeading=\"" +
                   xmlEscape(table) + "\"";
            if (!c.noColumnHeading)
                out += " saw-sql:columnHeading=\"" + xmlEscape(column) + "\"";
            out += " />\n";
        }
        out += "</xsd:sequence>\n</xsd:complexType>\n</xsd:schema>\n";
    }
    if (rows) {
        // Clips the page to the rows that exist: first 90 and count 50 over 100 rows writes rows
        // 90 to 99. A first at or past the end writes none.
        std::uint64_t end = std::min(first + count, rowCount(*rows));
        for (std::uint64_t r = first; r < end; ++r) {
            out += "<Row>";
            for (std::size_t c = 0; c < columns.size(); ++c) {
                auto v = cellValue(*rows, r, c);
                if (!v)
                    continue; // NULL: the column element is left out
                std::string n = std::to_string(c);
                out += "<Column" + n + ">" + xmlEscape(*v) + "</Column" + n + ">";
            }
            out += "</Row>\n";
        }
    }
    out += "</rowset>";
    return out;
}

// Returns an empty string on success and otherwise a message saying what was wrong. Fields of out
// are filled as decoding proceeds, so after an error it may be partly set.
std::string decodeEnvelope(const std::string& body, SoapRequest& out)
{
    const std::string headV6 = kEnvelopeHeadV6, headV5 = kEnvelopeHeadV5, tail = kEnvelopeTail;
    std::string other;
    if (body.compare(0, headV6.size(), headV6) == 0) {
        out.version = "v6";
        other = "v5";
    } else if (body.compare(0, headV5.size(), headV5) == 0) {
        out.version = "v5";
        other = "v6";
    } else {
        return "envelope head is neither the v6 nor the v5 head";
    }
    const std::size_t headSize = out.version == "v6" ? headV6.size() : headV5.size();
    // The size test comes first because it keeps head and tail from overlapping and the
    // subtractions here and below from wrapping around.
    if (body.size() < headSize + tail.size() || body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
        return "envelope does not end with \"" + tail + "\"";
    const std::string inner = body.substr(headSize, body.size() - headSize - tail.size());
    // Searches the raw text because rapidxml does not resolve namespaces, and the message can then
    // name the mixed-up version. Escaped text such as &lt;v5: does not match.
    if (inner.find("<" + other + ":") != std::string::npos || inner.find("</" + other + ":") != std::string::npos)
        return "body uses the " + other + " prefix inside a " + out.version + " envelope";

    // rapidxml parses in place: it needs a writable, zero-terminated buffer, and its nodes point
    // into it. The copy leaves body intact and must live as long as doc is used.
    std::vector<char> text(body.begin(), body.end());
    text.push_back('\0');
    rapidxml::xml_document<> doc;
    try {
        // Without this flag rapidxml accepts a closing tag whose name differs from the opening
        // one.
        doc.parse<rapidxml::parse_validate_closing_tags>(text.data());
    } catch (const rapidxml::parse_error& e) {
        return std::string("envelope is not well-formed XML: ") + e.what();
    }
    auto* env = doc.first_node("soapenv:Envelope");
    auto* soapBody = env ? env->first_node("soapenv:Body") : nullptr;
    auto* op = soapBody ? soapBody->first_node() : nullptr;
    if (!op)
        return "no operation element in soapenv:Body";
    if (op->next_sibling())
        return "more than one element in soapenv:Body";
    const std::string prefix = out.version + ":";
    // Plain text at the start of the body would be a data node with an empty name, so it fails the
    // prefix test too.
    std::string opName(op->name(), op->name_size());
    if (opName.compare(0, prefix.size(), prefix) != 0)
        return "operation element \"" + opName + "\" lacks " + prefix;
    out.operation = opName.substr(prefix.size());

    // Depth-first walk of the operation's elements.
    // (rapidxml's last_node asserts on a childless node, so children are pushed from
    // a forward list.)
    std::vector<rapidxml::xml_node<>*> stack;
    auto pushChildren = [&stack](rapidxml::xml_node<>* parent) {
        const std::size_t at = stack.size();
        for (auto* c = parent->first_node(); c; c = c->next_sibling())
            stack.push_back(c);
        // Reversing only the newly pushed part puts the first child on top, so elements are
        // visited in document order. Children b and c are stored as c, b, and b is popped first.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(at), stack.end());
    };
    pushChildren(op);
    while (!stack.empty()) {
        auto* n = stack.back();
        stack.pop_back();
        // Text appears as data nodes among the children; it is skipped here because the parent
        // element's value() already carries its first text.
        if (n->type() != rapidxml::node_element)
            continue;
        std::string name(n->name(), n->name_size());
        if (name.compare(0, prefix.size(), prefix) != 0)
            return "element \"" + name + "\" lacks " + prefix;
        std::string local = name.substr(prefix.size());
        std::string value(n->value(), n->value_size());
        // Privileges are collected in a list, in document order, as well as being entered in
        // fields like any other element.
        if (local == "privileges")
            out.privileges.push_back(value);
        out.fields.emplace(local, value);
        // Nested elements land in the same flat fields under their local names, without their
        // parent's name.
        pushChildren(n);
    }
    return std::string();
}

} // namespace fakebi
