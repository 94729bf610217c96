#include "ksobiee/ksobiee_api.h"

#include "core/AppConstants.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/ksobiee.h"

#include <cpprest/base_uri.h>
#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <thread>

const wchar_t* const kEnvelopeHeadV6 =
    L"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    L"xmlns:v6=\"urn://oracle.bi.webservices/v6\"><soapenv:Header/> <soapenv:Body>";
const wchar_t* const kEnvelopeHeadV5 =
    L"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    L"xmlns:v5=\"com.siebel.analytics.web/soap/v5\"><soapenv:Header/> <soapenv:Body>";
const wchar_t* const kEnvelopeTail = L"</soapenv:Body> </soapenv:Envelope>";

// ---------------------------------------------------------------- XML helpers


namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool onlyXmlSpace(const char* from, const char* to)
{
    for (; from < to; ++from)
        if (!isXmlSpace(*from))
            return false;
    return true;
}

} // namespace

// One pass over the tags, the way the parser splits them (attribute values
// may hold '>'). Plain: no comment, CDATA section, doctype or processing
// instruction inside the document (each splits or adds to an element's
// text), and no element inside a Row's cell (text after it would not be the
// element's value). Sliced as well: one top-level element whose children
// from the first Row on are Row elements with only blanks between them, so
// the rows can be parsed apart from the rest. Malformed text gives neither;
// the full parse then reports it.
RowsetLayout scanRowsetText(const std::string& text, size_t rowsPerSlice)
{
    RowsetLayout layout;
    const char* const base = text.data();
    const char* p = base;
    const char* const end = base + text.size();
    const char* textFrom = p; // where the character data before the next tag starts
    int depth = 0;            // rowset 1, Row 2, cell 3
    bool inRow = false;
    int topElements = 0;
    bool rowsStarted = false;
    bool sliceable = true;
    size_t rows = 0;
    while (p < end && (p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p))))) {
        if (end - p < 2)
            return layout;
        if (depth == 1 && rowsStarted && !onlyXmlSpace(textFrom, p))
            sliceable = false;
        const char c = p[1];
        if (c == '!')
            return layout;
        if (c == '?') {
            if (depth > 0)
                return layout;
            const char* close = std::strstr(p, "?>"); // the text ends in a NUL
            if (!close)
                return layout;
            p = textFrom = close + 2;
            continue;
        }
        if (c == '/') {
            if (--depth < 0)
                return layout;
            if (depth < 2)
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
        const int level = depth + 1;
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
            } else if (rowsStarted) {
                sliceable = false;
            }
        } else if (inRow && level >= 4) {
            return layout;
        }
        if (!emptyElement)
            depth = level;
        p = textFrom = q + 1;
        if (emptyElement && level == 2 && rowsStarted)
            layout.rowsEnd = static_cast<size_t>(p - base);
    }
    layout.plain = true;
    layout.sliced = sliceable && rowsStarted && topElements == 1 && depth == 0 && !layout.cuts.empty();
    if (!layout.sliced)
        layout.cuts.clear();
    return layout;
}

void XmlDocument::parse(std::string text, bool withoutDataNodes)
{
    doc_.clear();
    buffer_ = std::move(text);
    if (withoutDataNodes)
        doc_.parse<rapidxml::parse_no_data_nodes>(&buffer_[0]);
    else
        doc_.parse<rapidxml::parse_default>(&buffer_[0]);
}

void XmlDocument::clear()
{
    doc_.clear();
    std::string().swap(buffer_); // a page's text is let go, not kept as capacity
}

std::string XmlDocument::print() const
{
    std::string out;
    rapidxml::print(std::back_inserter(out), doc_, rapidxml::print_no_indenting);
    return out;
}

XmlNode* xmlChild(const XmlNode* parent, const char* name)
{
    if (!parent)
        return nullptr;
    for (XmlNode* n = parent->first_node(name); n; n = n->next_sibling(name))
        if (n->type() == rapidxml::node_element)
            return n;
    return nullptr;
}

XmlNode* xmlNext(const XmlNode* node)
{
    for (XmlNode* n = node->next_sibling(node->name(), node->name_size()); n; n = n->next_sibling(node->name(), node->name_size()))
        if (n->type() == rapidxml::node_element)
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
        // No data nodes (or none at all): the element's value is its text.
        assignFromUtf8(target, cell->value(), cell->value_size());
        return;
    }
    if (!child->next_sibling() && (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)) {
        assignFromUtf8(target, child->value(), child->value_size());
        return;
    }
    assignFromUtf8(target, xmlText(cell));
}

std::wstring fillTemplate(const std::wstring& text, const std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    // Positions are found in the template only, so a value that holds a
    // placeholder's text is never replaced itself.
    struct Hit {
        size_t pos;
        size_t len;
        const std::wstring* value;
    };
    std::vector<Hit> hits;
    for (const auto& v : values) {
        const size_t pos = text.find(v.first);
        if (pos != std::wstring::npos)
            hits.push_back({pos, v.first.size(), &v.second});
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
    std::wstring out;
    size_t at = 0;
    for (const Hit& h : hits) {
        if (h.pos < at)
            continue; // overlapping placeholder names: the first one wins
        out.append(text, at, h.pos - at);
        out += *h.value;
        at = h.pos + h.len;
    }
    out.append(text, at, std::wstring::npos);
    return out;
}

// ---------------------------------------------------------------- masking

namespace {

std::string maskA(const std::string& value, size_t front, size_t back)
{
    return wideToUtf8Lenient(maskString(utf8ToWideLenient(value), front, back));
}

// Replaces the text of every element with the given local name, whatever its
// prefix and attributes ("<v6:sessionID>", "<sawsoap:sessionID xsi:type=...>").
void maskElements(std::string& text, const std::string& tag, bool fullMask)
{
    size_t pos = 0;
    while ((pos = text.find(tag, pos)) != std::string::npos) {
        const size_t tagAt = pos;
        pos += tag.size();
        if (pos >= text.size() || (text[pos] != '>' && !std::isspace(static_cast<unsigned char>(text[pos]))))
            continue;
        const size_t lt = text.rfind('<', tagAt);
        if (lt == std::string::npos)
            continue;
        const std::string between = text.substr(lt + 1, tagAt - lt - 1);
        const bool isStart = between.empty() || (between[0] != '/' && between.back() == ':' &&
                                                  between.find_first_of("> \t\r\n/") == std::string::npos);
        const size_t gt = text.find('>', pos);
        if (!isStart || gt == std::string::npos || text[gt - 1] == '/')
            continue;
        const size_t start = gt + 1;
        const size_t end = text.find('<', start);
        if (end == std::string::npos)
            break;
        const std::string value = text.substr(start, end - start);
        const std::string masked = fullMask ? std::string(value.empty() ? 0 : 6, '*') : maskA(value, 3, 3);
        text.replace(start, end - start, masked);
        pos = start + masked.size();
    }
}

void maskHeaderLine(std::string& text, const std::string& name, size_t front, size_t back)
{
    const std::string head = "\n" + name + ": ";
    size_t pos = 0;
    while ((pos = text.find(head, pos)) != std::string::npos) {
        const size_t start = pos + head.size();
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string masked = maskA(text.substr(start, end - start), front, back);
        text.replace(start, end - start, masked);
        pos = start + masked.size();
    }
}

bool startsWithNoCase(const std::string& text, size_t at, const char* word)
{
    for (size_t i = 0; word[i]; ++i) {
        if (at + i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

} // namespace

std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId)
{
    std::string out = text;
    maskElements(out, "sessionID", false);
    maskElements(out, "password", true);
    maskHeaderLine(out, "Cookie", 10, 5);
    // The id may also stand elsewhere (an attribute, a fault text).
    const std::wstring trimmed = sessionId == L" " ? std::wstring() : sessionId;
    if (trimmed.size() >= 4) {
        const std::string id = wideToUtf8Lenient(trimmed);
        replaceAllA(out, id, maskA(id, 3, 3));
    }
    return out;
}

// ---------------------------------------------------------------- parsing

namespace {

bool looksLikeHtml(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return startsWithNoCase(text, at, "<html") || startsWithNoCase(text, at, "<!DOCTYPE HTML");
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

int parseXML(XmlDocument& document, const std::string& answer, ErrorInfo* error)
{
    if (error) {
        error->parseError = false;
        error->html = false;
    }
    if (!document.empty())
        return 0;
    if (looksLikeHtml(answer)) {
        KSLOGBLOCKA(TL_ERROR, L"obiee: parseXML -> Invalid XML Response", maskSecretsForDump(answer, std::wstring()));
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
        KSLOGBLOCKA(TL_INFO, L"obiee: parseXML exception :", maskSecretsForDump(answer, std::wstring()));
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

namespace {

struct FaultDetails {
    std::wstring codes;
    std::wstring messages;
    bool contributed = false;
};

void takeDetail(const XmlNode* err, FaultDetails& out, ErrorInfo& error)
{
    std::wstring code, message;
    assignFromUtf8(code, xmlText(xmlChild(err, "sawsoape:Code")));
    assignFromUtf8(message, xmlText(xmlChild(err, "sawsoape:Message")));
    if (code == L"OI2DL65P") {
        error.keptApartMessage = message;
        return;
    }
    if (out.contributed)
        out.codes += L":";
    out.codes += code;
    out.messages += message;
    out.contributed = true;
}

} // namespace

int parseSoapFault(XmlDocument& document, ErrorInfo* error)
{
    if (!error)
        return 0;
    error->codeText.clear();
    error->message.clear();
    if (error->html) {
        if (error->httpStatus != 200) {
            if (error->httpStatus == 500) {
                error->SetError(15);
                error->message = L"PostRequest->Server returned returned status code : 500";
            } else {
                error->SetError(5);
            }
        }
        return 0;
    }
    XmlNode* fault = xmlPath(document.top("soap:Envelope"), {"soap:Body", "soap:Fault"});
    if (fault) {
        assignFromUtf8(error->message, xmlText(xmlChild(fault, "faultstring")));
        XmlNode* top = xmlPath(fault, {"detail", "sawsoape:Error"});
        assignFromUtf8(error->codeText, xmlText(xmlChild(top, "sawsoape:Code")));
        if (XmlNode* second = xmlChild(top, "sawsoape:Error")) {
            error->detailMessages.clear();
            error->detailCodes.clear();
            FaultDetails details;
            for (XmlNode* third = xmlChild(second, "sawsoape:Error"); third; third = xmlNext(third))
                takeDetail(third, details, *error);
            if (!details.contributed)
                for (XmlNode* e = second; e; e = xmlNext(e))
                    takeDetail(e, details, *error);
            error->detailCodes = details.codes;
            error->detailMessages = details.messages;
        }
    }
    if (!error->codeText.empty()) {
        std::string printed;
        try {
            printed = document.print();
        } catch (...) {
        }
        KSLOG(TL_ERROR, L"OBIEE returned Error code : %ws", error->codeText);
        assignFromUtf8(error->serverAnswer, printed);
        KSLOGBLOCKA(TL_ERROR, L"OBIEE returned Error", maskSecretsForDump(printed, std::wstring()));
        if (error->codeText == L"OY6IVZ6M") {
            auto has = [](const std::wstring& t, const wchar_t* p) { return t.find(p) != std::wstring::npos; };
            if (has(error->detailMessages, L"46044"))
                error->SetError(13);
            else if (has(error->detailMessages, L"46008"))
                error->SetError(12);
            else if (has(error->detailMessages, L"01089"))
                error->SetError(14);
            else if (has(error->detailMessages, L"15036"))
                error->SetError(16);
            else if (has(error->detailCodes, L"CYYBM6B7"))
                error->SetError(10);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- transport

bool isRepeatableAction(const std::wstring& action)
{
    // Each next-page request moves the server's cursor of the query: once
    // carried out, a copy of it is answered with the page after the lost one.
    return action != L"#fetchNext";
}

ksobiee_api::ksobiee_api(CQuorvane* owner)
    : owner_(owner), factory_(makeCpprestTransport), resendPause_([] { std::this_thread::sleep_for(std::chrono::seconds(30)); })
{
}

ksobiee_api::~ksobiee_api() = default;

void ksobiee_api::createHttpClient()
{
    const ConnectionInfo& info = owner_->getConnectionInfo();
    settings_.url = info.biWsUrl;
    settings_.timeoutSeconds = static_cast<unsigned>(std::max(info.httpTimeout, 0)) * 60u;
    settings_.validateCertificates = !info.ignoreInvalidCert;
    settings_.proxyAccessType = -1;
    settings_.proxyUrl.clear();
    if (info.useProxy && owner_->hasProxy()) {
        const int access = owner_->proxy.accessType;
        KSLOG(TL_INFO, L"Proxy - Access Type : %d", access);
        if (access == 0 || access == 3 || access == 4)
            settings_.proxyAccessType = access;
        if (access == 0 || access == 3) {
            // The user's proxy for this server (http_proxy/https_proxy, no_proxy).
            try {
                const web::uri base(wideToUtf8Lenient(info.biBaseUrl));
                settings_.proxyUrl = owner_->proxy.proxyFor(base.scheme() == "https", base.host());
            } catch (const std::exception&) {
            }
        }
    }
    settings_.useServerCredentials = owner_->getProvider() && owner_->getProvider()->typeCode == 4;
    if (settings_.useServerCredentials) {
        settings_.user = info.biUser;
        settings_.password = info.biPassword;
    } else {
        settings_.user.clear();
        settings_.password.clear();
    }
    std::shared_ptr<HttpTransport> fresh;
    try {
        fresh = factory_(settings_);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", e.what());
    }
    std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
    http_ = std::move(fresh);
}

bool ksobiee_api::hasHttpClient() const
{
    std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
    return static_cast<bool>(http_);
}

void ksobiee_api::setRequestTimeout(unsigned seconds)
{
    if (!hasHttpClient())
        return;
    settings_.timeoutSeconds = seconds;
    std::shared_ptr<HttpTransport> fresh;
    try {
        fresh = factory_(settings_);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", e.what());
    }
    std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
    http_ = std::move(fresh);
}

std::wstring ksobiee_api::buildEnvelope(const SoapBody& body) const
{
    std::wstring sessionId;
    {
        std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
        sessionId = owner_->sessionId;
    }
    return buildEnvelope(body, sessionId);
}

std::wstring ksobiee_api::buildEnvelope(const SoapBody& body, const std::wstring& sessionId) const
{
    std::vector<std::pair<std::wstring, std::wstring>> values = body.values;
    const bool hasSid = std::any_of(values.begin(), values.end(), [](const auto& v) { return v.first == L"[sId]"; });
    if (!hasSid)
        values.emplace_back(L"[sId]", escapeXml(sessionId));
    std::wstring text = fillTemplate(body.text, values);
    const bool v5 = owner_->getConnectionInfo().useWsdlV5 != 0;
    if (v5) {
        replaceAll(text, L"<v6:", L"<v5:");
        replaceAll(text, L"</v6:", L"</v5:");
    }
    return std::wstring(v5 ? kEnvelopeHeadV5 : kEnvelopeHeadV6) + text + kEnvelopeTail;
}

int ksobiee_api::sendSoapEnvelope(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                  std::string& answer, ErrorInfo* error, std::wstring* sentSessionId)
{
    try {
        const ConnectionInfo& info = owner_->getConnectionInfo();
        HttpPost post;
        post.repeatable = isRepeatableAction(action);
        post.relativeUri = "/saw.dll?" + wideToUtf8Lenient(service);
        std::wstring sessionId, cookie;
        std::shared_ptr<HttpTransport> http;
        {
            std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
            sessionId = owner_->sessionId;
            cookie = owner_->getCookieHeader();
            http = http_;
        }
        if (sentSessionId)
            *sentSessionId = sessionId;
        const std::wstring envelope = buildEnvelope(body, sessionId);
        post.body = wideToUtf8Lenient(envelope);
        post.headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
        if (!cookie.empty())
            post.headers.emplace_back("Cookie", wideToUtf8Lenient(cookie));
        post.headers.emplace_back("SOAPAction", wideToUtf8Lenient(action));
        const AppConstants* app = owner_->settings ? owner_->settings : &getAppConstants();
        post.headers.emplace_back("User-Agent", wideToUtf8Lenient(app->product() + L" v" + app->version()));

        TraceLog* tl = mainTraceLog;
        if (tl && tl->enabled(TL_HTTP)) {
            tl->appendHttpDump(action == L"#logon" ? L"\n\nSQL-REQUEST: #Logon <<<\n" : L"\n\nSQL-REQUEST: <<<\n", false);
            tl->appendHttpDump(L"------------------\n", false);
            std::string text = "POST " + wideToUtf8Lenient(info.biWsUrl) + post.relativeUri + " HTTP/1.1\r\n";
            for (const auto& h : post.headers)
                text += h.first + ": " + h.second + "\r\n";
            text += "\r\n" + post.body;
            tl->appendHttpDumpA(maskSecretsForDump(text, sessionId));
        }

        HttpAnswer reply;
        HttpFailure failure;
        bool ok = false;
        if (action == L"#executeXMLQuery" && getAppConstants().qaSwitch(L"@RaiseHttpException")) {
            failure.code = kHttpErrorConnectionLost;
            failure.text = "QA: raised HTTP exception";
        } else if (!http) {
            failure.code = kHttpErrorCannotConnect;
            failure.text = "no HTTP client";
        } else {
            ok = http->post(post, reply, failure);
        }
        if (!ok) {
            KSLOG(TL_ERROR, L"PostRequest->http_exception:[%d]%hs", failure.code, failure.text);
            if (error) {
                error->codeText = std::to_wstring(failure.code);
                error->message = L"PostRequest->http_exception:[" + error->codeText + L"]" + utf8ToWideLenient(failure.text);
                error->failedWhere = utf8ToWideLenient(failure.where);
                if (!error->failedWhere.empty())
                    error->message += L": " + error->failedWhere;
            }
            return -1;
        }

        // The answer handler.
        if (error)
            error->httpStatus = reply.status;
        if (reply.status != 200)
            KSLOG(TL_INFO, L"PostRequest->Server returned returned status code : %d", reply.status);
        // In QA mode a stored answer may stand in for the server's.
        if (getAppConstants().qaMode())
            getSoapAnswerText(action, envelope, answer, reply.body);
        else
            answer = std::move(reply.body);
        if (tl && tl->enabled(TL_HTTP)) {
            tl->appendHttpDump(L"\n\nSQL-RESPONSE:<<<\n", false);
            tl->appendHttpDump(L"------------------\n", false);
            tl->appendHttpDumpA(maskSecretsForDump(answer, sessionId));
        }
        return 0;
    } catch (const std::system_error& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", e.what());
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", e.what());
    } catch (...) {
        KSLOG(TL_ERROR, L"PostRequest->unknown exception");
    }
    return -1;
}

int ksobiee_api::retryPostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                  std::string& answer, ErrorInfo* error)
{
    if (!error || error->codeText != L"12152" || error->message.find(L"http_exception") == std::wstring::npos)
        return -1;
    if (!isRepeatableAction(action)) {
        // The request may have been carried out before its answer was lost:
        // a second copy would be answered with what comes after it.
        KSLOG(TL_WARN, L" %ws occured... not resent: %ws is not safe to send twice", error->message, action);
        return -1;
    }
    KSFUNC(TL_FUNC, "ksobiee_api::retryPostRequest");
    KSLOG(TL_INFO, L" %ws occured... Retrying...", error->message);
    if (resendPause_)
        resendPause_();
    return sendSoapEnvelope(service, action, body, answer, error);
}

int ksobiee_api::PostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                             std::string& answer, ErrorInfo* error, XmlDocument& document)
{
    return postWithRules(service, action, body, answer, error, document, nullptr, false);
}

int ksobiee_api::PostRequestEx(ReportRequest& request)
{
    return postWithRules(request.service, request.action, request.body, request.answer, request.error,
                         request.document, request.secondAnswer, true);
}

int ksobiee_api::postWithRules(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                               std::string& answer, ErrorInfo* error, XmlDocument& document, std::string* secondAnswer,
                               bool reportVariant)
{
    const wchar_t* const who = reportVariant ? L"PostRequestEx" : L"PostRequest";
    std::wstring oldId;
    int r = sendSoapEnvelope(service, action, body, answer, error, &oldId);
    if (r < 0) {
        r = retryPostRequest(service, action, body, answer, error);
        if (r < 0)
            return r;
    }
    if (secondAnswer)
        *secondAnswer = answer;
    document.clear();
    parseXML(document, answer, error);
    if (!error)
        return r;

    bool reloginDue = false;
    parseSoapFault(document, error);
    if (error->codeText == L"U9KP7Q94" || error->codeText == L"QM3V3HLV") {
        error->SetError(6);
    } else if (error->codeText == L"IAI2Z2JJ") {
        KSLOG(TL_WARN, L"%ws: OBI Session [%ws] is invalid, attempting to relogin...", who, maskString(oldId, 3, 3));
        reloginDue = action != L"#logoff";
    }
    const ConnectionInfo& info = owner_->getConnectionInfo();
    bool ssoEnded = false;
    if (info.useSso && !error->relogin) {
        // An identity provider's login page, or a rejected single-sign-on
        // credential, means the single-sign-on session has ended.
        const bool htmlLogin =
            error->html && (error->httpStatus == 200 || (!reportVariant && error->httpStatus == 401));
        const bool rejected = !error->html && error->codeText == L"S3JT2YUU" &&
                              (reportVariant || ssoProviderCodeFromName(info.ssoProviderName) != 0 ||
                               info.biServer.find(L"oraclecloud") != std::wstring::npos);
        if (htmlLogin || rejected) {
            KSLOG(TL_WARN, L"%ws: SSO session might be invalid, attempting to relogin...", who);
            ssoEnded = true;
            reloginDue = true;
        }
    }
    if (!reloginDue)
        return r;

    std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
    if (!reloginActive_ && owner_->sessionId != oldId) {
        // Another request logged on again while this one was under way: this
        // one is sent once more with the new session instead of logging on twice.
        KSLOG(TL_INFO, L"%ws: OBI session renewed meanwhile -> resending with session id:%ws", who,
              maskString(owner_->sessionId, 3, 3));
        error->codeText.clear();
        error->message.clear();
        document.clear();
        answer.clear();
        return sendSoapEnvelope(service, action, body, answer, error);
    }
    if (ssoEnded)
        if (CKSsso* p = owner_->getProvider())
            p->removeSsoEntry(info.ssoUrl, info.ssoUser);
    // A relogin never starts another one: the logon inside it, or a logon
    // that is itself told the session is invalid, fails instead.
    if (reloginActive_ || error->relogin || action == L"#logon")
        return -1;

    reloginActive_ = true;
    r = owner_->relogin(*error);
    reloginActive_ = false;
    if (r < 0) {
        KSLOG(TL_ERROR, L"%ws: Relogin failed", who);
        if (!reportVariant)
            if (CKSsso* p = owner_->getProvider())
                p->removeSsoEntry(info.ssoUrl, info.ssoUser);
        return r;
    }
    KSLOG(TL_INFO, L"%ws: Relogin Successful -> OBI New session id:%ws", who, maskString(owner_->sessionId, 3, 3));
    // The body is filled again, so the resend carries the new session id.
    document.clear();
    answer.clear();
    return sendSoapEnvelope(service, action, body, answer, error);
}
