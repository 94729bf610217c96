// SOAP transport of the BI client: envelopes, headers, the HTTP post, the
// resend after a lost connection, relogin on an invalid session, the HTTP dump
// and the reading of SOAP faults.
#pragma once
#include "ksobiee/BIError.h"
#include "ksobiee/HttpTransport.h"

#include <rapidxml/rapidxml.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CQuorvane;
struct QueryOptions;

using XmlNode = rapidxml::xml_node<char>;

// A parsed answer. The parser works on its own copy of the text, so the
// answer the caller holds stays intact for logging and error reports.
class XmlDocument {
public:
    // Parses its own copy of the text (taken by value, so a temporary is
    // moved in rather than copied). Throws rapidxml::parse_error.
    // Without data nodes, each element holds its first run of text as its
    // value (see RowsetLayout::plain for when that reads the same).
    void parse(std::string text, bool withoutDataNodes = false);
    void clear();
    bool empty() const { return doc_.first_node() == nullptr; }
    XmlNode* first() const { return doc_.first_node(); }
    // The first top-level node of the given name.
    XmlNode* top(const char* name) const { return doc_.first_node(name); }
    // The document printed back as text.
    std::string print() const;

private:
    std::string buffer_; // parsed in place
    rapidxml::xml_document<char> doc_;
};

// First child element of the given name, or null (null parent gives null).
XmlNode* xmlChild(const XmlNode* parent, const char* name);
// Next sibling element of the same name.
XmlNode* xmlNext(const XmlNode* node);
// Walks a chain of first children by name.
XmlNode* xmlPath(const XmlNode* start, std::initializer_list<const char*> names);
// The element's text: its data and CDATA children run together.
std::string xmlText(const XmlNode* node);
// The value of an attribute, or null when absent.
const char* xmlAttr(const XmlNode* node, const char* name);
// Replaces target by the wide form of a UTF-8 text (invalid bytes become U+FFFD).
void assignFromUtf8(std::wstring& target, const std::string& source);
void assignFromUtf8(std::wstring& target, const char* data, size_t size);
// The text of a cell element as xmlText gives it, into target, without
// intermediate copies when the cell holds one run of text.
void assignCellText(std::wstring& target, const XmlNode* cell);

// A request body: a template written with the "v6" prefix and the values of
// its bracketed placeholders. Every placeholder is replaced at its first
// occurrence in one pass over the template, so a value is never searched for
// placeholders again. "[sId]" is filled by the transport with the current
// session id, so a resend after a relogin carries the new one.
struct SoapBody {
    std::wstring text;
    std::vector<std::pair<std::wstring, std::wstring>> values;
};
std::wstring fillTemplate(const std::wstring& text, const std::vector<std::pair<std::wstring, std::wstring>>& values);

// One request of the report metadata loading.
struct ReportRequest {
    QueryOptions* options = nullptr;
    ErrorInfo* error = nullptr;
    std::wstring service;
    std::wstring action;
    SoapBody body;
    std::string answer;
    std::string* secondAnswer = nullptr;
    XmlDocument document;
};

extern const wchar_t* const kEnvelopeHeadV6;
extern const wchar_t* const kEnvelopeHeadV5;
extern const wchar_t* const kEnvelopeTail;

// Parses the answer into the document unless it already holds nodes. 0 or -1
// (HTML page or malformed XML, flagged in the error).
int parseXML(XmlDocument& document, const std::string& answer, ErrorInfo* error);
// The same for a text the caller gives away (a rowset taken out of an answer):
// parsed without a further copy; a failure logs only the parser's reason.
int parseXMLOwned(XmlDocument& document, std::string text, bool withoutDataNodes = false);

// The shape of a rowset text (scanRowsetText). A plain text reads the same
// from a tree without data nodes, which takes half the memory; a sliced one
// holds its rows as one run [rowsBegin, rowsEnd) of Row elements, so they can
// be parsed a slice at a time (each slice starting at one of cuts) instead
// of as one tree for the whole page.
struct RowsetLayout {
    bool plain = false;
    bool sliced = false;
    size_t rowsBegin = 0;
    size_t rowsEnd = 0;
    std::vector<size_t> cuts;
};
RowsetLayout scanRowsetText(const std::string& text, size_t rowsPerSlice);
// Decodes a fault or an HTML answer into the error object. Returns 0.
int parseSoapFault(XmlDocument& document, ErrorInfo* error);

// false for a SOAP action that changes the server's state so that sending it
// a second time gives another answer (the next page of a query): such a
// request is never sent again after its answer was lost or cut short.
bool isRepeatableAction(const std::wstring& action);

// Masks session ids, passwords and cookies in a text bound for a log or dump.
std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId);

class ksobiee_api {
public:
    explicit ksobiee_api(CQuorvane* owner);
    ~ksobiee_api();
    ksobiee_api(const ksobiee_api&) = delete;
    ksobiee_api& operator=(const ksobiee_api&) = delete;

    void setOwner(CQuorvane* owner) { owner_ = owner; }
    void createHttpClient();
    void setRequestTimeout(unsigned seconds);
    bool hasHttpClient() const;

    int PostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                    std::string& answer, ErrorInfo* error, XmlDocument& document);
    int PostRequestEx(ReportRequest& request);
    // sentSessionId, when given, receives the session id the envelope carried.
    int sendSoapEnvelope(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                         std::string& answer, ErrorInfo* error, std::wstring* sentSessionId = nullptr);
    int retryPostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                         std::string& answer, ErrorInfo* error);

    // The envelope exactly as it is posted.
    std::wstring buildEnvelope(const SoapBody& body) const;
    std::wstring buildEnvelope(const SoapBody& body, const std::wstring& sessionId) const;

    // Test and replay seams: the HTTP layer and the pause before a resend.
    void setTransportFactory(HttpTransportFactory factory) { factory_ = std::move(factory); }
    void setResendPause(std::function<void()> pause) { resendPause_ = std::move(pause); }

private:
    int postWithRules(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                      std::string& answer, ErrorInfo* error, XmlDocument& document, std::string* secondAnswer,
                      bool reportVariant);

    CQuorvane* owner_;
    HttpClientSettings settings_;
    HttpTransportFactory factory_;
    // Shared: a post under way keeps the client it started with when a
    // relogin on another thread replaces it.
    std::shared_ptr<HttpTransport> http_; // guarded by sessionMutex_
    std::function<void()> resendPause_;
    // Several threads may post at once (the catalog walk): the session id and
    // cookies are read, and a relogin runs, under this lock, so one expired
    // session is logged on again once. Recursive: the relogin posts its logon
    // on the same thread.
    mutable std::recursive_mutex sessionMutex_;
    bool reloginActive_ = false; // guarded by sessionMutex_
};
