// Text builders for the fake BI server's answers: SOAP envelopes in the shape the
// real server writes them, SOAP faults with nested errors, and rowset documents.
#pragma once

#include "tests/fakes/FakeBiScenario.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakebi
{

extern const char* const kEnvelopeHeadV6;
extern const char* const kEnvelopeHeadV5;
extern const char* const kEnvelopeTail;
extern const char* const kNamespaceV6;
extern const char* const kNamespaceV5;

// "&", "<", ">", '"' and "'" as entities.
std::string xmlEscape(const std::string& text);

// Parts of a display formula "\"T\".\"C\"" (or T."C", T.C): table and column
// heading without their double quotes.
void splitDisplayFormula(const std::string& formula, std::string& table, std::string& column);

// A whole answer: soap:Envelope / soap:Body / <sawsoap:result> holding innerXml,
// the sawsoap prefix declared on the result element with the request's namespace.
std::string resultEnvelope(const std::string& sawsoapNamespace, const std::string& resultName,
                           const std::string& innerXml);

// A SOAP fault answer with detail / sawsoape:Error nested as in the fault.
std::string faultEnvelope(const SoapFault& fault);

// An HTML error page as a web server in front of the BI server sends it.
std::string htmlPage(int status);

// Rows of an answer: explicit or generated.
std::uint64_t rowCount(const QueryAnswer& answer);
std::optional<std::string> cellValue(const QueryAnswer& answer, std::uint64_t row, std::size_t column);

// The rowset document: the schema (when withSchema) and rows [first, first+count).
// A NULL cell is an omitted "ColumnN" element.
std::string rowsetDocument(const std::vector<ResultColumn>& columns, bool withSchema, const QueryAnswer* rows,
                           std::uint64_t first, std::uint64_t count);

// A decoded request: the envelope version, the operation and the texts of its
// elements by local name (first occurrence in document order), plus every
// "privileges" element in order.
struct SoapRequest {
    std::string version;   // "v6" or "v5"
    std::string operation; // local name of the body's first element
    std::map<std::string, std::string> fields;
    std::vector<std::string> privileges;

    std::string field(const std::string& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return fields.count(name) != 0; }
};

// Checks the envelope text exactly as the driver writes it (head, one prefix for the
// whole body, tail) and decodes it. Returns the problem as text, empty when sound.
std::string decodeEnvelope(const std::string& body, SoapRequest& out);

} // namespace fakebi
