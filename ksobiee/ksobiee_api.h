// SOAP transport of the BI client: envelopes, headers, the HTTP post, the
// resend after a lost connection, relogin on an invalid session and the HTTP
// dump. The XML wrapper, the reading of SOAP faults and the masking for dumps
// have their own files; QA mode puts its wrapper around the HTTP layer
// (ksobiee/QATransport.h).
#pragma once
#include "core/SecretMasking.h"
#include "ksobiee/BIError.h"
#include "ksobiee/HttpTransport.h"
#include "ksobiee/SoapFault.h"
#include "ksobiee/XmlDocument.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CQuorvane;
struct QueryOptions;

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

// false for a SOAP action that changes the server's state so that sending it
// a second time gives another answer (the next page of a query): such a
// request is never sent again after its answer was lost or cut short.
bool isRepeatableAction(const std::wstring& action);

class ksobiee_api
{
  public:
    explicit ksobiee_api(CQuorvane* owner);
    ~ksobiee_api();
    ksobiee_api(const ksobiee_api&) = delete;
    ksobiee_api& operator=(const ksobiee_api&) = delete;

    void setOwner(CQuorvane* owner) { owner_ = owner; }
    void createHttpClient();
    void setRequestTimeout(unsigned seconds);
    bool hasHttpClient() const;

    [[nodiscard]] int PostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                  std::string& answer, ErrorInfo* error, XmlDocument& document);
    // The same for an answer only the document is read from afterwards
    // (pages of rows): the document takes the answer's text over.
    [[nodiscard]] int PostRequestTakingAnswer(const std::wstring& service, const std::wstring& action,
                                              const SoapBody& body, std::string& answer, ErrorInfo* error,
                                              XmlDocument& document);
    [[nodiscard]] int PostRequestEx(ReportRequest& request);
    // A request whose answer may be read while it arrives: a 200 answer's
    // beginning is given to `open` (the body still arriving in `body`), which
    // answers 1 when it takes the body over, 0 when it read the answer whole
    // into `answer`, or -1 with the failure when the body broke off. Gives 1
    // when the answer is being read by the opener; otherwise as
    // PostRequestTakingAnswer.
    using StreamOpener =
        std::function<int(std::string& answer, std::unique_ptr<HttpBodyReader>& body, HttpFailure& failure)>;
    [[nodiscard]] int PostRequestStreaming(const std::wstring& service, const std::wstring& action,
                                           const SoapBody& body, std::string& answer, ErrorInfo* error,
                                           XmlDocument& document, const StreamOpener& open);
    // sentSessionId, when given, receives the session id the envelope carried.
    // With `streamed`, a 200 answer's body is left to the reader it receives
    // (when the trace does not dump answers).
    [[nodiscard]] int sendSoapEnvelope(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                       std::string& answer, ErrorInfo* error, std::wstring* sentSessionId = nullptr,
                                       std::unique_ptr<HttpBodyReader>* streamed = nullptr);
    [[nodiscard]] int retryPostRequest(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                       std::string& answer, ErrorInfo* error);

    // The envelope exactly as it is posted.
    std::wstring buildEnvelope(const SoapBody& body) const;
    std::wstring buildEnvelope(const SoapBody& body, const std::wstring& sessionId) const;

    // Test and replay seams: the HTTP layer and the pause before a resend.
    void setTransportFactory(HttpTransportFactory factory) { factory_ = std::move(factory); }
    void setResendPause(std::function<void()> pause) { resendPause_ = std::move(pause); }

  private:
    // A new HTTP client from the current settings in place of the old one
    // (none when it cannot be made; logged).
    void replaceHttpClient();
    [[nodiscard]] int postWithRules(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                    std::string& answer, ErrorInfo* error, XmlDocument& document,
                                    std::string* secondAnswer, bool reportVariant, bool takeAnswer = false,
                                    const StreamOpener* open = nullptr);
    // Parses an answer and decides from its fault whether a relogin is due;
    // false when there is no error object to decide with, or when the answer
    // nests too deep to be read (tooDeep set, the error says so).
    [[nodiscard]] bool checkAnswer(XmlDocument& document, std::string& answer, ErrorInfo* error,
                                   std::string* secondAnswer, bool takeAnswer, const std::wstring& service,
                                   const std::wstring& action, const std::wstring& oldId, bool reportVariant,
                                   bool& reloginDue, bool& ssoEnded, bool& tooDeep);
    // The relogin a request's answer called for, and the request's one resend.
    [[nodiscard]] int relogAndResend(const std::wstring& service, const std::wstring& action, const SoapBody& body,
                                     std::string& answer, ErrorInfo* error, XmlDocument& document,
                                     const std::wstring& oldId, bool reportVariant, bool ssoEnded);
    // A failure before a whole answer, in the error.
    static void noteTransportFailure(ErrorInfo* error, const HttpFailure& failure);
    // True, with the error filled, when a value of the body (or the session
    // id) holds a character XML 1.0 cannot carry: the request is not sent.
    bool refuseUncarriableText(const SoapBody& body, const std::wstring& sessionId, ErrorInfo* error) const;
    // A redirect answer, which is never followed, in the error.
    void noteRefusedRedirect(ErrorInfo* error, const HttpAnswer& reply) const;
    static bool isRefusedRedirect(const ErrorInfo* error);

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
