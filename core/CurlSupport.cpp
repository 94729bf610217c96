#include "core/CurlSupport.h"

#include "core/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kscurl
{

namespace
{
constexpr uint32_t kInvalidUrl = 12005;
} // namespace

uint32_t splitUrl(const std::string& url, UrlParts& parts)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || url.find_first_of("/?#") < sep)
        return 1;
    parts.scheme = lowerAscii(url.substr(0, sep));
    if (parts.scheme != "http" && parts.scheme != "https")
        return 12006; // unrecognised scheme
    const size_t authStart = sep + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos)
        authEnd = url.size();
    std::string authority = url.substr(authStart, authEnd - authStart);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return kInvalidUrl;
        parts.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return kInvalidUrl;
            port = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (parts.host.empty())
        return kInvalidUrl;
    if (port.empty()) {
        parts.port = parts.scheme == "https" ? "443" : "80";
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return kInvalidUrl;
        const long number = std::stol(port);
        if (number <= 0 || number > 65535)
            return kInvalidUrl;
        parts.port = std::to_string(number);
    }
    parts.path = url.substr(authEnd);
    return 0;
}

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyProxy(CURL* curl, const ProxyInfo& proxy, bool secure, const std::string& host)
{
    const std::string url = proxy.proxyFor(secure, host);
    curl_easy_setopt(curl, CURLOPT_PROXY, url.c_str()); // "" = direct, not the environment
}

void applyTls(CURL* curl, const HttpTlsSettings& tls)
{
    const long verify = tls.ignoreInvalidCert ? 0L : 1L;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, tls.ignoreInvalidCert ? 0L : 2L);
    if (!tls.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, tls.caFile.c_str());
}

uint32_t errorNumber(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return 12007;
    case CURLE_COULDNT_CONNECT:
        return 12029;
    case CURLE_OPERATION_TIMEDOUT:
        return 12002;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return 12175;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return 12005;
    case CURLE_SEND_ERROR:
        return 12030;
    default:
        return 12152;
    }
}

bool isConnectFailure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return true;
    default:
        return false;
    }
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace kscurl
