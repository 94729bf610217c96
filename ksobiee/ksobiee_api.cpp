#include "ksobiee/ksobiee_api.h"

#include "core/AppConstants.h"
#include "core/CurlSupport.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/QAReplay.h"
#include "ksobiee/QATransport.h"
#include "ksobiee/WaitControl.h"
#include "ksobiee/ksobiee.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <thread>

const wchar_t* const kEnvelopeHeadV6 = L"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                       L"xmlns:v6=\"urn://oracle.bi.webservices/v6\"><soapenv:Header/> <soapenv:Body>";
const wchar_t* const kEnvelopeHeadV5 =
    L"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    L"xmlns:v5=\"com.siebel.analytics.web/soap/v5\"><soapenv:Header/> <soapenv:Body>";
const wchar_t* const kEnvelopeTail = L"</soapenv:Body> </soapenv:Envelope>";

namespace
{

using Placeholder = std::pair<const std::wstring*, const std::wstring*>; // name, value

// The template with each placeholder's first occurrence replaced by its
// value, appended to out with room for `after` more characters. Positions are found in the template only, so a
// value that holds a placeholder's text is never replaced itself.
void appendFilledTemplate(std::wstring& out, const std::wstring& text, const std::vector<Placeholder>& values,
                          size_t after = 0)
{
    struct Hit {
        size_t pos;
        size_t len;
        const std::wstring* value;
    };
    std::vector<Hit> hits;
    size_t size = text.size();
    for (const auto& v : values) {
        const size_t pos = text.find(*v.first);
        if (pos != std::wstring::npos) {
            hits.push_back({pos, v.first->size(), v.second});
            size += v.second->size();
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
    // A statement can be long: the text is built in one piece.
    out.reserve(out.size() + size + after);
    size_t at = 0;
    for (const Hit& h : hits) {
        if (h.pos < at)
            continue; // overlapping placeholder names: the first one wins
        out.append(text, at, h.pos - at);
        out += *h.value;
        at = h.pos + h.len;
    }
    out.append(text, at, std::wstring::npos);
}

std::vector<Placeholder> placeholders(const std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    std::vector<Placeholder> out;
    out.reserve(values.size() + 1);
    for (const auto& v : values)
        out.emplace_back(&v.first, &v.second);
    return out;
}

} // namespace

std::wstring fillTemplate(const std::wstring& text, const std::vector<std::pair<std::wstring, std::wstring>>& values)
{
    std::wstring out;
    appendFilledTemplate(out, text, placeholders(values));
    return out;
}

// ---------------------------------------------------------------- transport

namespace
{
// The name the log lines of a post carry.
const wchar_t* postName(bool reportVariant)
{
    return reportVariant ? L"PostRequestEx" : L"PostRequest";
}

// Only the answer to a request that carried the password (the logon) can
// echo it: the answers to every other request are the server's text as it
// is, whatever letters the password shares with them.
bool carriesPassword(const SoapBody& body)
{
    return std::any_of(body.values.begin(), body.values.end(),
                       [](const auto& value) { return value.first == L"[password]"; });
}

void addSentPasswords(KnownSecrets& secrets, const ConnectionInfo& sent)
{
    secrets.addPassword(sent.biPassword);
    secrets.addPassword(sent.ssoPassword);
}

// The fault of the answer to a request sent again with the new session
// after a logon anew is read as the first answer's is: its code and text are
// the request's reason (not the bare HTTP status). A new session refused at
// once as well is said as what happened: the session was dropped twice in a
// row. An answer without a fault leaves the error as it is.
void readResentFault(const std::string& answer, ErrorInfo& error, const KnownSecrets& secrets)
{
    XmlDocument fault;
    fault.secrets() = secrets;
    ErrorInfo scratch;
    if (parseXML(fault, answer, &scratch) != 0 || !xmlPath(fault.top("soap:Envelope"), {"soap:Body", "soap:Fault"}))
        return;
    (void)parseSoapFault(fault, &error);
    if (error.codeText != kInvalidSessionCode)
        return;
    error.message = L"the BI server dropped the session twice in a row, the second time at once after the logon "
                    L"anew: " +
                    (error.message.empty() ? std::wstring(L"no reason given") : error.message);
}
} // namespace

// The pause before the one resend after a lost connection.
constexpr std::chrono::seconds kResendPause{30};

bool isRepeatableAction(const std::wstring& action)
{
    // Each next-page request moves the server's cursor of the query: once
    // carried out, a copy of it is answered with the page after the lost one.
    // A logoff that was carried out ended the session: a copy of it would be
    // refused as an unknown session, after the pause before it.
    return action != L"#fetchNext" && action != L"#logoff";
}

ksobiee_api::ksobiee_api(CQuorvane* owner)
    : owner_(owner), factory_(makeCurlTransport),
      // A cancel or the query time-out ends the pause (Note_wait_control).
      resendPause_([] { sleepUnlessStopped(kResendPause); })
{
}

ksobiee_api::~ksobiee_api() = default;

void ksobiee_api::createHttpClient()
{
    const ConnectionInfo& info = owner_->getConnectionInfo();
    settings_.url = info.biWsUrl;
    // Every request has a bound: a setting of no minutes takes the default.
    settings_.timeoutSeconds = static_cast<unsigned>(info.httpTimeout > 0 ? info.httpTimeout : 5) * 60u;
    settings_.maxAnswerBytes = info.maxAnswerBytes;
    settings_.validateCertificates = !info.ignoreInvalidCert;
    settings_.proxyAccessType = -1;
    settings_.proxyUrl.clear();
    settings_.proxySource.clear();
    settings_.noProxy.clear();
    if (info.useProxy && owner_->hasProxy()) {
        const int access = owner_->proxy.accessType;
        KSLOG(TL_INFO, L"Proxy - Access Type : %d", access);
        if (access == 0 || access == 3 || access == 4)
            settings_.proxyAccessType = access;
        if (access == 0 || access == 3) {
            // The user's proxy for this server (http_proxy/https_proxy, no_proxy).
            kscurl::UrlParts base;
            if (kscurl::splitUrl(wideToUtf8Lenient(info.biBaseUrl), base) == 0) {
                settings_.proxyUrl = owner_->proxy.proxyFor(base.scheme == "https", base.host, base.port);
                settings_.proxySource = proxySourceFor(base.scheme == "https", settings_.proxyUrl);
                settings_.noProxy = owner_->proxy.bypassListFor(base.port);
            }
        }
    }
    settings_.useServerCredentials = owner_->getProvider() && owner_->getProvider()->typeCode == SSO_WINDOWS_NATIVE;
    if (settings_.useServerCredentials) {
        settings_.user = info.biUser;
        settings_.password = info.biPassword;
    } else {
        settings_.user.clear();
        settings_.password.clear();
    }
    replaceHttpClient();
}

void ksobiee_api::replaceHttpClient()
{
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
    replaceHttpClient();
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
    std::vector<Placeholder> values = placeholders(body.values);
    const bool hasSid = std::any_of(values.begin(), values.end(), [](const auto& v) { return *v.first == L"[sId]"; });
    static const std::wstring kSid = L"[sId]";
    std::wstring sid;
    if (!hasSid) {
        sid = escapeXml(sessionId);
        values.emplace_back(&kSid, &sid);
    }
    const bool v5 = owner_->getConnectionInfo().useWsdlV5 != 0;
    if (v5) {
        std::wstring text;
        appendFilledTemplate(text, body.text, values);
        replaceAll(text, L"<v6:", L"<v5:");
        replaceAll(text, L"</v6:", L"</v5:");
        return std::wstring(kEnvelopeHeadV5) + text + kEnvelopeTail;
    }
    // The envelope in one buffer: the body's values (the statement) are copied once.
    static const size_t kTailSize = std::wcslen(kEnvelopeTail);
    std::wstring out(kEnvelopeHeadV6);
    appendFilledTemplate(out, body.text, values, kTailSize);
    out += kEnvelopeTail;
    return out;
}

void ksobiee_api::noteTransportFailure(ErrorInfo* error, const HttpFailure& failure)
{
    KSLOG(TL_ERROR, L"PostRequest->http_exception:[%d]%hs", failure.code, failure.text);
    if (!error)
        return;
    // The library's own wording and number stay in the log and in
    // furtherText (the resend rule reads it there); the user reads what
    // failed and where.
    error->codeText = std::to_wstring(failure.code);
    error->httpStatus = 0; // no answer
    error->furtherText = L"PostRequest->http_exception:[" + error->codeText + L"]" + utf8ToWideLenient(failure.text);
    error->failedWhere = utf8ToWideLenient(failure.where);
    error->message = error->failedWhere.empty() ? utf8ToWideLenient(failure.text) : error->failedWhere;
}

namespace
{

// Whether XML 1.0 can carry the character: no C0 control but tab, line feed
// and carriage return; no U+FFFE, U+FFFF, surrogate or value past U+10FFFF.
bool xmlCanCarry(wchar_t c)
{
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x20)
        return u == 0x9 || u == 0xA || u == 0xD;
    return !(u >= 0xD800 && u <= 0xDFFF) && u != 0xFFFE && u != 0xFFFF && u <= 0x10FFFF;
}

// The field a placeholder of a request body is filled from, in the user's words.
std::wstring fieldOfPlaceholder(const std::wstring& placeholder)
{
    static const std::pair<const wchar_t*, const wchar_t*> names[] = {
        {L"[user]", L"the user name (UID)"},      {L"[password]", L"the password (PWD)"},
        {L"[query]", L"the statement"},           {L"[path]", L"the report path"},
        {L"[sa]", L"the subject area name"},      {L"[ta]", L"the table name"},
        {L"[queryID]", L"the query id"},          {L"[sId]", L"the session id"},
        {L"[privilege]", L"the privilege names"},
    };
    for (const auto& n : names)
        if (placeholder == n.first)
            return n.second;
    return L"the value of " + placeholder;
}

} // namespace

bool ksobiee_api::refuseUncarriableText(const SoapBody& body, const std::wstring& sessionId, ErrorInfo* error) const
{
    std::vector<std::pair<std::wstring, const std::wstring*>> fields;
    for (const auto& v : body.values)
        fields.emplace_back(v.first, &v.second);
    fields.emplace_back(L"[sId]", &sessionId);
    fields.emplace_back(L"the request text", &body.text);
    for (const auto& f : fields) {
        const auto bad = std::find_if_not(f.second->begin(), f.second->end(), xmlCanCarry);
        if (bad == f.second->end())
            continue;
        wchar_t code[16];
        std::swprintf(code, 16, L"U+%04X", static_cast<unsigned>(static_cast<uint32_t>(*bad)));
        std::wstring field = f.first.front() == L'[' ? fieldOfPlaceholder(f.first) : f.first;
        field[0] = static_cast<wchar_t>(std::towupper(field[0]));
        const std::wstring words =
            field + L" holds the character " + code +
            L", which a SOAP request cannot carry (XML 1.0 allows no control character but tab, line feed and "
            L"carriage return, and no U+FFFE, U+FFFF or unpaired surrogate): the request was not sent to " +
            utf8ToWideLenient(hostPortOfUrl(settings_.url));
        KSLOG(TL_ERROR, L"PostRequest->refused: %ws", words);
        if (error) {
            error->SetError(2);
            error->httpStatus = 0;
            error->html = false;
            error->furtherText.clear();
            error->failedWhere.clear();
            error->message = words;
        }
        return true;
    }
    return false;
}

void ksobiee_api::noteRefusedRedirect(ErrorInfo* error, const HttpAnswer& reply) const
{
    const std::string words = describeRefusedRedirect(reply.status, reply.reason, reply.location, settings_.url);
    KSLOG(TL_ERROR, L"PostRequest->redirect refused: %hs", words);
    if (!error)
        return;
    error->SetError(5);
    error->httpStatus = reply.status;
    error->html = false;
    error->furtherText.clear();
    error->failedWhere = utf8ToWideLenient(words);
    error->message = error->failedWhere;
}

bool ksobiee_api::isRefusedRedirect(const ErrorInfo* error)
{
    return error && error->httpStatus >= 300 && error->httpStatus < 400;
}

int ksobiee_api::sendSoapEnvelope(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                  std::string& answer, ErrorInfo* error, std::wstring* sentSessionId,
                                  std::unique_ptr<HttpBodyReader>* streamed)
{
    if (streamed)
        streamed->reset();
    try {
        const ConnectionInfo& info = owner_->getConnectionInfo();
        HttpPost post;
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
        // Nothing goes out that the server would read as another text (or
        // refuse as ill-formed): such a request is not built at all.
        if (refuseUncarriableText(body, sessionId, error))
            return -1;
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
            tl->appendHttpDump(action == L"#logon" ? L"\n\nSQL-REQUEST: #Logon <<<\n" : L"\n\nSQL-REQUEST: <<<\n",
                               false);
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
        setReplayedAnswerFile(std::wstring());
        if (getAppConstants().qaMode()) {
            QATransport qa(http.get(), settings_.maxAnswerBytes);
            ok = qa.post(post, reply, failure);
        } else if (!http) {
            failure.code = kHttpErrorCannotConnect;
            failure.text = "no HTTP client";
        } else if (streamed && !(tl && tl->enabled(TL_HTTP))) {
            ok = http->postStreaming(post, reply, *streamed, failure);
        } else {
            ok = http->post(post, reply, failure);
        }
        if (!ok) {
            noteTransportFailure(error, failure);
            return -1;
        }

        if (reply.status >= 300 && reply.status < 400) {
            noteRefusedRedirect(error, reply);
            return -1;
        }

        // The answer handler.
        if (error) {
            error->httpStatus = reply.status;
            error->furtherText.clear();
            // An error status in words ("HTTP 502 Bad Gateway from
            // bi.example:9704"), for an answer that turns out to carry no
            // SOAP fault of its own (parseSoapFault).
            error->failedWhere.clear();
            if (reply.status != 200)
                error->failedWhere = utf8ToWideLenient(describeHttpStatusThrough(
                    reply.status, reply.reason, settings_.url, settings_.proxyUrl, settings_.proxySource));
        }
        if (reply.status != 200)
            KSLOG(TL_INFO, L"PostRequest->Server returned returned status code : %d", reply.status);
        answer = std::move(reply.body);
        if (tl && tl->enabled(TL_HTTP)) {
            tl->appendHttpDump(L"\n\nSQL-RESPONSE:<<<\n", false);
            tl->appendHttpDump(L"------------------\n", false);
            // The logon's answer may echo its password (a logon fault).
            KnownSecrets echoed;
            if (carriesPassword(body))
                addSentPasswords(echoed, info);
            tl->appendHttpDumpA(maskKnownSecrets(maskSecretsForDump(answer, sessionId), echoed));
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
    if (!error || error->codeText != L"12152" || error->furtherText.find(L"http_exception") == std::wstring::npos)
        return -1;
    if (!isRepeatableAction(action)) {
        // The request may have been carried out before its answer was lost:
        // a second copy would be answered with what comes after it.
        KSLOG(TL_WARN, L" %ws occured... not resent: %ws is not safe to send twice", error->message, action);
        return -1;
    }
    // The resend comes only while time remains: a pause that the caller's
    // time-out would cut short ends in nothing but that time-out, and the
    // failure that really happened would be lost for it.
    if (const WaitControl* control = currentWaitControl();
        control && control->deadline != std::chrono::steady_clock::time_point() &&
        control->deadline - std::chrono::steady_clock::now() <= kResendPause) {
        KSLOG(TL_WARN, L" %ws occured... not resent: %hs ends before the pause of %d seconds", error->message,
              control->limit ? control->limit : "the time-out", static_cast<int>(kResendPause.count()));
        return -1;
    }
    KSFUNC(TL_FUNC, "ksobiee_api::retryPostRequest");
    KSLOG(TL_INFO, L" %ws occured... Retrying...", error->message);
    if (resendPause_)
        resendPause_();
    // Stopped while it paused: the failure stands and nothing is sent again.
    if (const WaitControl* control = currentWaitControl(); control && control->stopped())
        return -1;
    return sendSoapEnvelope(service, action, body, answer, error);
}

int ksobiee_api::PostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                             std::string& answer, ErrorInfo* error, XmlDocument& document)
{
    return postWithRules(service, action, body, answer, error, document, nullptr, false);
}

int ksobiee_api::PostRequestTakingAnswer(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                         std::string& answer, ErrorInfo* error, XmlDocument& document)
{
    return postWithRules(service, action, body, answer, error, document, nullptr, false, true);
}

int ksobiee_api::PostRequestStreaming(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                      std::string& answer, ErrorInfo* error, XmlDocument& document,
                                      const StreamOpener& open)
{
    return postWithRules(service, action, body, answer, error, document, nullptr, false, true, &open);
}

int ksobiee_api::PostRequestEx(ReportRequest& request)
{
    return postWithRules(request.service, request.action, request.body, request.answer, request.error, request.document,
                         request.secondAnswer, true);
}

int ksobiee_api::postWithRules(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                               std::string& answer, ErrorInfo* error, XmlDocument& document, std::string* secondAnswer,
                               bool reportVariant, bool takeAnswer, const StreamOpener* open)
{
    const wchar_t* const who = postName(reportVariant);
    // The client is closing: nothing but its logoff goes to the server.
    if (owner_->closing() && action != L"#logoff") {
        KSLOG(TL_INFO, L"%ws: %ws not sent, the connection is being closed", who, action);
        if (error) {
            error->codeText.clear();
            error->httpStatus = 0;
            error->message = L"The request was not sent: the connection to the BI server is being closed";
        }
        return -1;
    }
    // Note_request_failure: an earlier request of the caller's answer got
    // none; this one is not waited for again.
    if (const RequestFailure* earlier = currentRequestFailure()) {
        KSLOG(TL_INFO, L"%ws: %ws not sent, %ws got no answer before", who, action, earlier->operation);
        if (error)
            *error = earlier->error;
        return -1;
    }
    // What the server may echo back in a fault: the session id the request
    // was sent with, and the password when it carried one.
    {
        KnownSecrets& secrets = document.secrets();
        secrets.addSessionId(owner_->sessionId);
        if (carriesPassword(body))
            addSentPasswords(secrets, owner_->getConnectionInfo());
    }
    std::wstring oldId;
    std::unique_ptr<HttpBodyReader> streamed;
    int r = sendSoapEnvelope(service, action, body, answer, error, &oldId, open ? &streamed : nullptr);
    if (r >= 0 && streamed) {
        // A 200 answer still arriving: the opener reads it as it comes, or
        // whole when it has another shape.
        HttpFailure failure;
        const int opened = (*open)(answer, streamed, failure);
        streamed.reset();
        if (opened > 0)
            return 1;
        if (opened < 0) {
            noteTransportFailure(error, failure);
            r = -1;
        }
    }
    const ConnectionInfo& info = owner_->getConnectionInfo();
    bool reloginDue = false;
    bool ssoEnded = false;
    if (r < 0 && isRefusedRedirect(error) && info.useSso && !error->relogin) {
        // A gate in front of the BI server sends a request whose sign-on has
        // ended to its login page: the redirect is not followed, the user
        // signs on again at the configured identity provider and the request
        // is sent once more (as for the login page itself, below).
        KSLOG(TL_WARN, L"%ws: SSO session might be invalid (redirected), attempting to relogin...", who);
        reloginDue = ssoEnded = true;
    } else if (r < 0) {
        r = retryPostRequest(service, action, body, answer, error);
        if (r < 0) {
            if (error)
                noteRequestFailure(action, *error);
            return r;
        }
    }
    bool tooDeep = false;
    if (!reloginDue && !checkAnswer(document, answer, error, secondAnswer, takeAnswer, service, action, oldId,
                                    reportVariant, reloginDue, ssoEnded, tooDeep))
        return tooDeep ? -1 : r;
    if (!reloginDue)
        return r;
    return relogAndResend(service, action, body, answer, error, document, oldId, reportVariant, ssoEnded);
}

bool ksobiee_api::checkAnswer(XmlDocument& document, std::string& answer, ErrorInfo* error, std::string* secondAnswer,
                              bool takeAnswer, const std::wstring& service, const std::wstring& action,
                              const std::wstring& oldId, bool reportVariant, bool& reloginDue, bool& ssoEnded,
                              bool& tooDeep)
{
    const wchar_t* const who = postName(reportVariant);
    if (secondAnswer)
        *secondAnswer = answer;
    document.clear();
    const uint64_t refusedBefore = xmlDepthRefusals();
    // An answer that is not XML is recorded in error (parseError) and leaves
    // the document empty: the fault reading below and the caller's lookup of
    // its result find nothing.
    if (takeAnswer)
        (void)parseXMLTaking(document, answer, error);
    else
        (void)parseXML(document, answer, error);
    if (xmlDepthRefusals() != refusedBefore) {
        // Not an answer of a BI server: no fault to read, nothing to log on
        // again for; the request fails with what happened and where.
        const std::wstring message = tooDeepAnswerMessage(answerOrigin(settings_.url), service, action);
        KSLOG(TL_ERROR, L"%ws: %ws", who, message);
        if (error) {
            error->codeText.clear();
            error->message = message;
            error->parseError = true;
        }
        tooDeep = true;
        return false;
    }
    if (!error)
        return false;

    parseSoapFault(document, error);
    // "Path not found" of the catalog and report services is the report or
    // folder path row; the metadata service's is about a subject area or
    // table, whose answer keeps the server's own code and text.
    if ((error->codeText == L"U9KP7Q94" || error->codeText == L"QM3V3HLV") && service != L"SoapImpl=metadataService") {
        error->SetError(6);
    } else if (error->codeText == kInvalidSessionCode) {
        reloginDue = action != L"#logoff";
        if (reloginDue)
            KSLOG(TL_WARN, L"%ws: OBI Session [%ws] is invalid, attempting to relogin...", who,
                  maskString(oldId, 3, 3));
        else
            KSLOG(TL_INFO, L"%ws: OBI Session [%ws] is no longer known to the server", who, maskString(oldId, 3, 3));
    }
    const ConnectionInfo& info = owner_->getConnectionInfo();
    if (info.useSso && !error->relogin) {
        // An identity provider's login page, or a rejected single-sign-on
        // credential, means the single-sign-on session has ended.
        const bool htmlLogin =
            error->html && (error->httpStatus == 200 || (!reportVariant && error->httpStatus == 401));
        const bool rejected = !error->html && error->codeText == L"S3JT2YUU" &&
                              (reportVariant || ssoProviderCodeFromName(info.ssoProviderName) != 0 ||
                               info.biServer.find(L"oraclecloud") != std::wstring::npos);
        if (htmlLogin || rejected) {
            ssoEnded = true;
            if (action == L"#logoff") {
                // A session that is closing is dropped as it stands: no
                // sign-on (password, second factor) just to log it off.
                KSLOG(TL_WARN, L"%ws: SSO session has ended; the closing session is dropped", who);
            } else {
                KSLOG(TL_WARN, L"%ws: SSO session might be invalid, attempting to relogin...", who);
                reloginDue = true;
            }
        }
    }
    return true;
}

int ksobiee_api::relogAndResend(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                std::string& answer, ErrorInfo* error, XmlDocument& document, const std::wstring& oldId,
                                bool reportVariant, bool ssoEnded)
{
    const wchar_t* const who = postName(reportVariant);
    const ConnectionInfo& info = owner_->getConnectionInfo();
    std::lock_guard<std::recursive_mutex> guard(sessionMutex_);
    if (!reloginActive_ && owner_->sessionId != oldId) {
        // Another request logged on again while this one was under way: this
        // one is sent once more with the new session instead of logging on twice.
        KSLOG(TL_INFO, L"%ws: OBI session renewed meanwhile -> resending with session id:%ws", who,
              maskString(owner_->sessionId, 3, 3));
        document.secrets().addSessionId(owner_->sessionId);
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
    const Outcome relogged = owner_->relogin(*error);
    reloginActive_ = false;
    if (!relogged) {
        const int r = relogged.code();
        KSLOG(TL_ERROR, L"%ws: Relogin failed", who);
        if (!reportVariant)
            if (CKSsso* p = owner_->getProvider())
                p->removeSsoEntry(info.ssoUrl, info.ssoUser);
        return r;
    }
    KSLOG(TL_INFO, L"%ws: Relogin Successful -> OBI New session id:%ws", who, maskString(owner_->sessionId, 3, 3));
    document.secrets().addSessionId(owner_->sessionId);
    // The body is filled again, so the resend carries the new session id.
    document.clear();
    answer.clear();
    const int resent = sendSoapEnvelope(service, action, body, answer, error);
    if (resent >= 0 && error && error->httpStatus != 200 && !answer.empty()) {
        readResentFault(answer, *error, document.secrets());
        if (error->codeText == kInvalidSessionCode)
            KSLOG(TL_WARN, L"%ws: %ws: %ws", who, action, error->message);
    }
    return resent;
}
