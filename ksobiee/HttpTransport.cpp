#include "ksobiee/HttpTransport.h"

#include "core/TextHelpers.h"

#include <cpprest/http_client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace {
std::atomic<bool> transportsAtExit{false};
} // namespace

void markHttpTransportsAtExit()
{
    transportsAtExit.store(true);
}

int mapTransportError(int errorValue, bool timedOut, const std::string& text)
{
    if (timedOut || errorValue == ETIMEDOUT)
        return kHttpErrorTimeout;
    switch (errorValue) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
        return kHttpErrorCannotConnect;
    default:
        break;
    }
    // The asio client words its connect-phase failures (resolution, connect,
    // TLS handshake) this way; everything else happened after the request
    // went out.
    if (text.find("Failed to connect") != std::string::npos || text.find("resolv") != std::string::npos ||
        text.find("handshake") != std::string::npos || text.find("certificate") != std::string::npos)
        return kHttpErrorCannotConnect;
    return kHttpErrorConnectionLost;
}

namespace {

using namespace web::http;
using namespace web::http::client;

class CpprestTransport : public HttpTransport {
public:
    explicit CpprestTransport(const HttpClientSettings& s)
        : client_(std::make_unique<http_client>(web::uri(utility::conversions::to_string_t(wideToUtf8Lenient(s.url))),
                                                makeConfig(s)))
    {
    }
    ~CpprestTransport() override
    {
        // See markHttpTransportsAtExit: past that point the client is left to
        // the operating system rather than torn down.
        if (transportsAtExit.load())
            (void)client_.release();
    }

    bool post(const HttpPost& request, HttpAnswer& answer, HttpFailure& failure) override
    {
        try {
            http_request req(methods::POST);
            req.set_request_uri(web::uri(request.relativeUri));
            std::string contentType = "text/xml; charset=utf-8";
            for (const auto& h : request.headers) {
                if (h.first == "Content-Type")
                    contentType = h.second;
                else
                    req.headers().add(h.first, h.second);
            }
            req.set_body(request.body, contentType);
            // A client of its own has no kept-alive connection: the library
            // resends a request silently when it finds such a connection
            // closed, which a request that must not go twice cannot allow.
            std::unique_ptr<http_client> once;
            if (!request.repeatable)
                once = std::make_unique<http_client>(client_->base_uri(), client_->client_config());
            http_client& client = once ? *once : *client_;
            http_response resp = client.request(req).get();
            answer.status = resp.status_code();
            readBody(resp, answer.body);
            return true;
        } catch (const http_exception& e) {
            const std::error_code ec = e.error_code();
            const bool timedOut = ec == std::errc::timed_out;
            failure.code = mapTransportError(ec.value(), timedOut, e.what());
            failure.text = e.what();
        } catch (const std::exception& e) {
            failure.code = kHttpErrorConnectionLost;
            failure.text = e.what();
        }
        return false;
    }

private:
    // The body as received (what extract_utf8string(true) gives), read here
    // on the caller's thread while it arrives: the library's continuation
    // would build the whole answer on one of its own threads, and pages of
    // tens of megabytes would then live in that thread's malloc arena.
    static void readBody(const http_response& resp, std::string& body)
    {
        body.clear();
        const utility::size64_t announced = resp.headers().content_length();
        if (announced > 0 && announced < (utility::size64_t(1) << 31))
            body.reserve(static_cast<size_t>(announced));
        concurrency::streams::streambuf<uint8_t> in = resp.body().streambuf();
        // Read in pieces as they arrive, so the library's buffer never holds
        // the whole answer beside ours: into the answer's reserved room, then
        // (a body longer than announced, or sent in chunks) through a spare
        // piece appended to it.
        constexpr size_t kPiece = 64 * 1024;
        std::vector<uint8_t> spare;
        for (;;) {
            const size_t at = body.size();
            size_t got = 0;
            if (body.capacity() > at) {
                const size_t room = std::min(kPiece, body.capacity() - at);
                body.resize(at + room);
                got = in.getn(reinterpret_cast<uint8_t*>(&body[at]), room).get();
                body.resize(at + got);
            } else {
                spare.resize(kPiece);
                got = in.getn(spare.data(), spare.size()).get();
                body.append(reinterpret_cast<const char*>(spare.data()), got);
            }
            if (got == 0)
                break;
        }
        // A body cut short reports the transport's failure here.
        resp.content_ready().get();
    }

    static http_client_config makeConfig(const HttpClientSettings& s)
    {
        http_client_config config;
        config.set_timeout(std::chrono::seconds(s.timeoutSeconds));
        config.set_validate_certificates(s.validateCertificates);
        if (!s.proxyUrl.empty())
            config.set_proxy(web::web_proxy(web::uri(s.proxyUrl)));
        else if (s.proxyAccessType == 0 || s.proxyAccessType == 3)
            config.set_proxy(web::web_proxy(web::web_proxy::use_default));
        else if (s.proxyAccessType == 4)
            config.set_proxy(web::web_proxy(web::web_proxy::use_auto_discovery));
        if (s.useServerCredentials)
            config.set_credentials(web::credentials(wideToUtf8Lenient(s.user), wideToUtf8Lenient(s.password)));
        return config;
    }

    std::unique_ptr<http_client> client_;
};

} // namespace

std::unique_ptr<HttpTransport> makeCpprestTransport(const HttpClientSettings& settings)
{
    return std::make_unique<CpprestTransport>(settings);
}
