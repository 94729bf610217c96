#include "core/MailPost.h"

#include "core/AsciiText.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <cpprest/http_client.h>

#include <boost/asio/ssl.hpp>

#include <system_error>

namespace
{

std::wstring authorizationValue(const std::wstring& apiKey)
{
    if (apiKey.compare(0, 7, L"Bearer ") == 0)
        return apiKey;
    return L"Bearer " + apiKey;
}

// The request as the dump shows it; the authorization value is a secret.
std::wstring requestDumpText(const web::http::http_request& request, const std::wstring& endpoint,
                             const std::string& body)
{
    std::wstring text = utf8ToWideLenient(request.method()) + L" " + endpoint + L"\n";
    for (const auto& header : request.headers()) {
        const std::wstring name = utf8ToWideLenient(header.first);
        text += name + L": " +
                (lowerAscii(header.first) == "authorization" ? std::wstring(L"Bearer ****")
                                                             : utf8ToWideLenient(header.second)) +
                L"\n";
    }
    text += L"\n" + utf8ToWideLenient(body) + L"\n";
    return text;
}

web::http::client::http_client_config mailClientConfig(const MailPostSettings& settings, const std::string& host,
                                                       bool secure)
{
    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::duration_cast<std::chrono::microseconds>(settings.timeout));
    config.set_validate_certificates(!settings.tls.ignoreInvalidCert);
    if (!settings.tls.caFile.empty()) {
        const std::string caFile = settings.tls.caFile;
        config.set_ssl_context_callback([caFile](boost::asio::ssl::context& context) {
            boost::system::error_code ignored;
            context.set_default_verify_paths(ignored);
            context.load_verify_file(caFile, ignored);
        });
    }
    ProxyInfo proxy;
    getConfiguredProxyInfo(proxy);
    const std::string proxyUrl = proxy.proxyFor(secure, host);
    if (!proxyUrl.empty())
        config.set_proxy(web::web_proxy(web::uri(utility::conversions::to_string_t(proxyUrl))));
    else
        config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    return config;
}

} // namespace

bool postMailRequest(const MailPostSettings& settings, const std::wstring& jsonBody, std::string& responseOut)
{
    try {
        const std::string endpoint = wideToUtf8Lenient(settings.endpoint);
        const web::uri uri(endpoint);
        const bool secure = uri.scheme() == "https";
        web::http::client::http_client client(uri, mailClientConfig(settings, uri.host(), secure));

        const std::string body = wideToUtf8Lenient(jsonBody);
        web::http::http_request request(web::http::methods::POST);
        request.set_body(body, "application/json; charset=utf-8");
        request.headers().add("authorization", wideToUtf8Lenient(authorizationValue(settings.apiKey)));

        TraceLog* log = mainTraceLog;
        const bool dump = log && log->enabled(TL_HTTP);
        if (dump) {
            log->appendHttpDump(L"\n\nHTTP-REQUEST: <<<\n", false);
            log->appendHttpDump(L"------------------\n", false);
            log->appendHttpDump(requestDumpText(request, settings.endpoint, body), true);
        }

        const web::http::http_response response = client.request(request).get();
        bool accepted = true;
        const int status = response.status_code();
        if (status != 200 && status != 202) {
            KSLOG(TL_INFO, L"PostRequest->Server returned returned status code : %d", status);
            accepted = false;
        }
        responseOut = response.extract_utf8string(true).get();
        if (dump) {
            log->appendHttpDump(L"\n\nHTTP-RESPONSE:<<<\n", false);
            log->appendHttpDump(L"------------------\n", false);
            log->appendHttpDumpA(responseOut);
        }
        return accepted;
    } catch (const web::http::http_exception& e) {
        KSLOG(TL_ERROR, L"PostRequest->http_exception:[%d]%hs", e.error_code().value(), std::string(e.what()));
    } catch (const std::system_error& e) {
        KSLOG(TL_ERROR, L"PostRequest->system_error:%hs", std::string(e.what()));
    } catch (...) {
        KSLOG(TL_ERROR, L"PostRequest->unknown exception");
    }
    return false;
}
