// Transport of the failure-notification mail: posts a JSON body to the hosted
// mail API (its "send" operation) and reports whether the service accepted it.
// Nothing about the service is built in: every value comes from the settings.
//
// The post goes over the program's one HTTP client (httpExchange): one
// deadline for the whole exchange, a bound on the answer, no redirect
// followed. The API key is a secret of the operator's account: it is sent
// over https only, to a server whose certificate verifies.
#pragma once
#include "core/ProxyInfo.h"

#include <chrono>
#include <cstdint>
#include <string>

struct MailPostSettings {
    std::wstring endpoint;   // full URL of the API's send operation ("https://.../v3/mail/send")
    std::wstring apiKey;     // sent as "authorization: Bearer <key>" (a value already starting "Bearer " is sent as is)
    std::wstring sender;     // used by the body builder, carried here with the rest
    std::wstring templateId; // idem
    // Certificates are always verified (ignoreInvalidCert is not honoured
    // here); caFile names the CA bundle that verifies the mail service.
    HttpTlsSettings tls;
    std::chrono::seconds timeout{300}; // the whole exchange
    // The service answers with a few lines of JSON at most.
    uint64_t maxAnswerBytes = 256 * 1024;
};

// POST `jsonBody` (UTF-8, "application/json; charset=utf-8") to the endpoint.
// True when the service answers 200 or 202; `responseOut` receives the answer's
// body in every case an answer came, and otherwise what failed and where. An
// endpoint that is not https is refused before anything is sent. A set
// `cancel` flag ends the post early. Never throws.
bool postMailRequest(const MailPostSettings& settings, const std::wstring& jsonBody, std::string& responseOut,
                     const std::atomic<bool>* cancel = nullptr);

// Why postMailRequest refuses `endpoint` before anything is sent (it is not
// an absolute https URL), in the words of its log line; empty when the
// endpoint is taken.
std::string mailEndpointRefusal(const std::wstring& endpoint);

// Whether the mail service answers where and as its post would be sent: a
// GET of the root of the endpoint's host and port, https only, the
// certificate verified (tls.caFile), through the configured proxy, within
// the post's deadline and answer bound. Any HTTP answer counts, whatever its
// status. An endpoint postMailRequest refuses is never asked. No key is
// sent. A set `cancel` flag ends the check early (false). Never throws.
bool isMailServiceReachable(const MailPostSettings& settings, const std::atomic<bool>* cancel = nullptr);

// Failure mails are posted on a worker of their own, so that a slow or
// silent mail service never holds the query that failed. At most
// kMostQueuedMails wait; past that a mail is dropped (and logged).
constexpr size_t kMostQueuedMails = 16;

// Queues one post; false when it was dropped (the queue is full, or the
// worker has been stopped for good).
bool queueMailPost(MailPostSettings settings, std::string jsonBody);

// Waits until every queued post has been sent or given up; false when
// `most` passed first.
bool waitForQueuedMails(std::chrono::milliseconds most);

// Stops the worker for good: the posts queued and under way get up to 2
// seconds to finish; then the one under way is ended, the rest are dropped,
// and the worker is joined. Run when the driver library is
// unloaded and at process exit, so that no code of the library runs after
// it is gone. Later calls, and later queueMailPost calls, do nothing.
void stopMailPosts();
