// Transport of the failure-notification mail: posts a JSON body to the hosted
// mail API (its "send" operation) and reports whether the service accepted it.
// Nothing about the service is built in: every value comes from the settings.
#pragma once
#include "core/ProxyInfo.h"

#include <chrono>
#include <string>

struct MailPostSettings {
    std::wstring endpoint;   // full URL of the API's send operation (".../v3/mail/send")
    std::wstring apiKey;     // sent as "authorization: Bearer <key>" (a value already starting "Bearer " is sent as is)
    std::wstring sender;     // used by the body builder, carried here with the rest
    std::wstring templateId; // idem
    HttpTlsSettings tls;     // certificates verified unless tls.ignoreInvalidCert
    std::chrono::seconds timeout{300};
};

// POST `jsonBody` (UTF-8, "application/json; charset=utf-8") to the endpoint.
// True when the service answers 200 or 202; `responseOut` receives the answer's
// body in every case an answer came. Never throws.
bool postMailRequest(const MailPostSettings& settings, const std::wstring& jsonBody, std::string& responseOut);
