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
// proxy, so libcurl does not read the environment on its own), read by
// readProxy. false when the proxy text is no proxy address: the request
// then fails as one whose proxy cannot be found, and nothing is sent.
// libcurl is handed the bypass list too (CURLOPT_NOPROXY, for `port`), so
// that it reads it as it reads no_proxy.
[[nodiscard]] bool applyProxy(CURL* curl, const ProxyInfo& proxy, bool secure, const std::string& host,
                              const std::string& port);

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

// An http(s) address in its parts, as libcurl's URL parser reads it.
struct UrlParts {
    std::string scheme;   // "http" or "https"
    std::string host;     // lower-case ASCII (other characters as written); an IPv6 address in its brackets
    std::string port;     // decimal; the scheme's port when the address names none
    std::string path;     // path and query as a request line sends them: "/" at least, no fragment
    std::string fragment; // after "#", never sent
    // "scheme://host:port".
    std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// The one reading of addresses of the driver: `reference` (a Location
// header, a form's action, a link) resolved against `base` (the absolute
// address of the page it came with) by RFC 3986 section 5, with libcurl's URL
// API, after the clean-up a browser makes first: blanks and control
// characters around the text and tabs and line ends inside it dropped, "\"
// before the query read as "/", any run of two or more slashes before a
// host read as "//", "http:path" on an http page a path of that page (and
// "https:host/path" from an http page the host named), a "@" in the user part
// before the last one not the end of it, and what no request line may hold
// (blanks, controls, quotes, angle brackets, non-ASCII as UTF-8)
// percent-encoded. An empty reference or one of a fragment alone is the
// base itself. Only http and https addresses are read.
// 0: read; 12005: malformed (no host, a bad port, a host no URL may hold);
// 12006: another scheme (javascript:, mailto:, ftp:, ...).
uint32_t resolveUrl(const std::string& base, const std::string& reference, UrlParts& parts);

// An absolute http(s) address in its parts: resolveUrl without a base.
// 0: read; 1: not an absolute address (a relative text); otherwise the
// error number of a malformed absolute address (12005, or 12006 for another
// scheme).
uint32_t splitUrl(const std::string& url, UrlParts& parts);

// A server the user names (a mail host, an update address): a host, a
// "host:port" or an absolute http(s) address, read by libcurl's URL parser; a
// text without "scheme://" is a host of https. `portWritten` (when given)
// tells whether the text names its port. 0: read; 12005: malformed; 12006:
// another scheme.
uint32_t readServerName(const std::string& text, UrlParts& parts, bool* portWritten = nullptr);

// What readServerNameAs found written in the text.
struct ServerNameReading {
    bool schemeWritten = false; // "scheme://" is written (in any case)
    bool portWritten = false;   // a port is written after the host
    bool userWritten = false;   // user information ("user:password@") is written
    bool pathWritten = false;   // a path other than "/", a query or a fragment is written
};

// readServerName with `defaultScheme` ("http" or "https") for a text that
// names no scheme: the BI server's SERVER setting is one of http then.
uint32_t readServerNameAs(const std::string& text, const std::string& defaultScheme, UrlParts& parts,
                          ServerNameReading& written);

// "host:port" of an address for a message: an IPv6 host in its brackets.
inline std::string hostPort(const UrlParts& parts)
{
    return parts.host + ":" + parts.port;
}

// True for a port as a setting may hold it: decimal digits only (leading
// zeros allowed), 1 to 65535. `decimal` gets it without leading zeros.
bool readPort(const std::string& text, std::string& decimal);

// A proxy the user names (http_proxy and its kin, a proxy setting), read
// as libcurl reads CURLOPT_PROXY (no scheme: http; the schemes http, https,
// socks4, socks4a, socks5, socks5h), except that the user information runs
// to the last "@", so a password may hold "@", ":", "/", "?" or "#" as
// written (libcurl would take a "/" for the end of the host).
struct ProxyAddress {
    std::string scheme; // lower case
    std::string host;   // lower-case ASCII; an IPv6 address in its brackets
    std::string port;   // decimal: the one written, else the default below
    bool portWritten = false;
    bool hasUser = false;
    // The address as libcurl is given it (CURLOPT_PROXY): the user
    // information percent-encoded and the port always written, so that
    // libcurl connects where the messages say. It holds the credentials:
    // never for a message.
    std::string url;
    // "host:port", for a message (no user information).
    std::string hostPort() const { return host + ":" + port; }
};

// The port of a proxy written without one: 8080 for an http proxy (the
// driver's default of old), 443 for an https proxy, 1080 for SOCKS.
std::string defaultProxyPort(const std::string& scheme);

// 0: read; 12005: malformed (no host, a bad port); 12006: a scheme no proxy
// has.
uint32_t readProxy(const std::string& text, ProxyAddress& proxy);

// Every byte but RFC 3986's unreserved ones (letters, digits, "-", ".", "_",
// "~") percent-encoded, by libcurl (curl_easy_escape): a form value or a
// query value.
std::string percentEncoded(const std::string& bytes);

// An address text as written with its user information left out, for a log
// line or a message, read as the masking of every text reads an address
// (withoutAddressUserInfo): "http://u:p/w@host:3128" -> "http://host:3128",
// "http://u:p@h/path@x" -> "http://h/path@x"; a text without a scheme is read
// as an address of one.
std::string withoutUserInfo(const std::string& text);
std::wstring withoutUserInfo(const std::wstring& text);
// A proxy setting without its user information: a proxy address has no path,
// so its user part runs to its last "@" (a password may hold "/", "?", "#").
std::string proxyWithoutUserInfo(const std::string& text);

} // namespace kscurl
