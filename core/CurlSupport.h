// Shared pieces of the libcurl-based clients (single-sign-on client and the
// plain GET): global initialisation, proxy and TLS options, error numbers.
#pragma once
#include "core/ProxyInfo.h"

#include <curl/curl.h>
#include <string>

namespace kscurl
{

// curl_global_init, once per process.
void globalInit();

// Proxy for the request URL's scheme and host, or none (an explicit empty
// proxy, so libcurl does not read the environment on its own).
void applyProxy(CURL* curl, const ProxyInfo& proxy, bool secure, const std::string& host);

// Certificate checks on, unless tls.ignoreInvalidCert; tls.caFile trusted too.
void applyTls(CURL* curl, const HttpTlsSettings& tls);

// The WinHTTP error number that the logs and callers know for a libcurl
// failure (12029 cannot connect, 12002 time-out, 12007 name not resolved,
// 12175 TLS failure, 12152 connection lost, 12030 connection aborted).
uint32_t errorNumber(CURLcode code);

// True for failures that happen before the request reached the server.
bool isConnectFailure(CURLcode code);

// Trimming of blanks, tabs and line ends: header names, host names and
// cookie pieces are ASCII by protocol (their lower case: lowerAscii of
// core/AsciiText.h).
std::string trim(const std::string& text);

// An absolute http(s) URL in its parts.
struct UrlParts {
    std::string scheme; // lower case, empty for a relative text
    std::string host;   // as written; an IPv6 address in its brackets
    std::string port;   // the scheme's port when the URL names none
    std::string path;   // from the first "/", "?" or "#" on
};

// 0: absolute http(s) URL split; 1: not an absolute URL (relative text);
// otherwise the error number of a malformed absolute URL (12005, or 12006
// for another scheme).
uint32_t splitUrl(const std::string& url, UrlParts& parts);

} // namespace kscurl
