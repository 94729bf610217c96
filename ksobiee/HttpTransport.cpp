/*
 * Turns the outcome of HTTP requests into error numbers and sentences for the user, and supplies
 * the plain forms of reading an answer's body. mapTransportError chooses the number and
 * describeTransportFailure the words, handing TLS trouble to describeTlsFailure;
 * describeProxyFailure reuses the same path with the proxy as the address. Much of this rests on
 * phrases in the library's text, where the first match wins, so the order of the tests is part of
 * the result. Some functions open short connections of their own to learn what a peer does, and
 * these can block the caller for seconds.
 */
#include "ksobiee/HttpTransport.h"
#include "ksobiee/HttpFailureWords.h"

#include "core/AsciiText.h"
#include "core/TextHelpers.h"
#include "ksobiee/WaitControl.h"

#include "core/CurlSupport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
std::atomic<bool> transportsAtExit{false};
} // namespace

void markHttpTransportsAtExit()
{
    transportsAtExit.store(true);
}

int mapTransportError(int errorValue, bool timedOut, const std::string& text)
{
    // A time-out is settled before the text is read: a connect that timed out maps to
    // kHttpErrorTimeout even when its text says "Failed to connect". describeTransportFailure
    // counts on this and finds the connect phase again from the text.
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

namespace
{

// The text alone is lower-cased, so part must be written in lower case or it cannot match.
bool mentions(const std::string& text, const char* part)
{
    return lowerAscii(text).find(part) != std::string::npos;
}

std::string timeoutInWords(unsigned seconds)
{
    // Whole minutes are put in minutes: 300 gives "5 minutes" and 60 "1 minute", while 90 stays
    // "90 seconds".
    if (seconds >= 60 && seconds % 60 == 0) {
        const unsigned minutes = seconds / 60;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The REST library reports every failed connect as "no route to host". A
// plain connect to the same address tells the user what really happened:
// the errno of that attempt, 0 when it now succeeds or says nothing.
int probeConnect(const HostPort& where)
{
    if (where.host.empty() || where.port.empty())
        return 0;
    // getaddrinfo takes an IPv6 address without its brackets.
    std::string host = where.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A name that does not resolve also gives 0, so 0 means "nothing learned" and not "connected".
    // When several addresses come back, the first one alone is tried.
    if (getaddrinfo(host.c_str(), where.port.c_str(), &hints, &found) != 0 || !found)
        return 0;
    int result = 0;
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            result = errno;
            // On a non-blocking socket EINPROGRESS means the connect is still under way. poll
            // waits up to 3 seconds for it to end, and a wait that ends without an event counts as
            // ETIMEDOUT.
            if (result == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                result = poll(&p, 1, 3000) == 1 ? 0 : ETIMEDOUT;
                if (result == 0) {
                    // A writable socket says that the attempt is over, not how it went. SO_ERROR
                    // holds the outcome: 0 when connected, else the errno, such as ECONNREFUSED.
                    socklen_t length = sizeof(result);
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                        result = 0;
                }
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return result;
}

} // namespace

namespace
{
// A socket connected to `where` within 2 s, its sends and receives bounded to
// 2 s as well; -1 when there is none. `host` receives the host without the
// brackets of an IPv6 address.
int connectBriefly(const HostPort& where, std::string& host)
{
    if (where.host.empty() || where.port.empty())
        return -1;
    host = where.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), where.port.c_str(), &hints, &found) != 0 || !found)
        return -1;
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        // Set before connect, since on Linux the send time-out also bounds a blocking connect; set
        // after it, an address that never answers would hold the caller for the system's much
        // longer limit.
        timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}
} // namespace

bool speaksTls(const HostPort& where)
{
    std::string host;
    const int fd = connectBriefly(where, host);
    if (fd < 0)
        return false;
    bool tls = false;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (ssl) {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        SSL_set_fd(ssl, fd);
        if (!host.empty() && !std::isdigit(static_cast<unsigned char>(host[0])) && host.find(':') == std::string::npos)
            SSL_set_tlsext_host_name(ssl, host.c_str());
        // A handshake that completes (the certificate is not looked at
        // here) is a TLS server's.
        tls = SSL_connect(ssl) == 1;
        // A failed handshake leaves entries in this thread's OpenSSL error queue, where a later
        // OpenSSL call on the thread could take them for its own.
        ERR_clear_error();
        SSL_free(ssl);
    }
    if (context)
        SSL_CTX_free(context);
    // SSL_set_fd leaves the descriptor with the caller: SSL_free does not close it, so it is
    // closed here, after the SSL object that used it is gone.
    close(fd);
    return tls;
}

bool speaksPlainHttp(const HostPort& where)
{
    std::string host;
    const int fd = connectBriefly(where, host);
    if (fd < 0)
        return false;
    const std::string request = "HEAD / HTTP/1.0\r\nHost: " + where.text() + "\r\n\r\n";
    char answer[5] = {};
    size_t got = 0;
    // MSG_NOSIGNAL makes a send to a closed connection return an error; without it the SIGPIPE
    // could end the whole process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // TCP may deliver the five bytes in pieces, for instance "HT" and then "TP/". If the peer
        // closes or the receive time-out runs out first, got stays below 5 and the result is
        // false.
        while (got < sizeof answer) {
            const ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    // The buffer has no room for a terminating null, hence memcmp with a length and no string
    // comparison.
    return got == sizeof answer && std::memcmp(answer, "HTTP/", sizeof answer) == 0;
}

std::string describeTlsFailure(const std::string& text, const HostPort& where)
{
    const std::string hostPort = where.text();
    // A server that speaks plain HTTP answers the TLS greeting with text,
    // which OpenSSL reads as a record of no known version.
    if (mentions(text, "wrong version number") || mentions(text, "packet length too long") ||
        mentions(text, "unknown protocol") || mentions(text, "record layer failure") ||
        mentions(text, "http request") || mentions(text, "record_layer_failure"))
        return "the server at " + hostPort + " answered in plain HTTP: use http://";
    static const char* const kIgnore = " (set IgnoreInvalidCert=1 only for a test server)";
    // The particular causes come before the general one: "certificate has expired" also contains
    // "certificate", and the general test further down would report it merely as not trusted.
    if (mentions(text, "self-signed") || mentions(text, "self signed"))
        return "TLS: the certificate of " + hostPort + " is self-signed, which this machine does not trust" + kIgnore;
    if (mentions(text, "expired"))
        return "TLS: the certificate of " + hostPort + " has expired" + kIgnore;
    if (mentions(text, "not yet valid"))
        return "TLS: the certificate of " + hostPort + " is not valid yet" + kIgnore;
    if (mentions(text, "subject name") || mentions(text, "does not match") || mentions(text, "alternative"))
        return "TLS: the certificate of " + hostPort + " is for another name than " + where.host + kIgnore;
    if (mentions(text, "local issuer") || mentions(text, "unknown ca") || mentions(text, "issuer certificate") ||
        mentions(text, "verify failed") || mentions(text, "certificate") || mentions(text, "revoked"))
        return "TLS: the certificate of " + hostPort + " is not trusted (" + text + ")" + kIgnore;
    // Reached when nothing points to the certificate, so the library's text is passed on without
    // the advice about IgnoreInvalidCert.
    return "TLS: the handshake with " + hostPort + " failed (" + text + ")";
}

long HttpBodyInMemory::read(char* into, size_t max, HttpFailure&)
{
    const size_t n = std::min(max, body_.size() - at_);
    std::memcpy(into, body_.data() + at_, n);
    at_ += n;
    // The swap frees the memory at once, which clear() need not do. at_ must go back to 0 with it:
    // the next call computes size minus at_, and 0 minus an old position would wrap to a huge
    // count. A body of 10 bytes read with max 4 gives 4, 4, 2 and then 0.
    if (at_ == body_.size())
        std::string().swap(body_), at_ = 0;
    return static_cast<long>(n);
}

// Bytes read before a failure stay in into, so on false the caller holds a partial body. What into
// held at the start is kept, as each piece goes behind the current end.
bool readRestOfBody(HttpBodyReader& body, std::string& into, HttpFailure& failure)
{
    constexpr size_t kPiece = 64 * 1024;
    for (;;) {
        const size_t at = into.size();
        // Room grows by half at a time (not doubled): the copy made while
        // it grows stays near the size of the answer, whose bound the
        // transport keeps.
        if (into.capacity() < at + kPiece)
            into.reserve(std::max({at + kPiece, at + at / 2, size_t(1) << 20}));
        into.resize(at + kPiece);
        const long got = body.read(&into[at], kPiece, failure);
        // The string was enlarged by a whole piece for the reader to write into and is now cut to
        // what came. A result of -1 counts as 0 here, which takes off the unused room before the
        // loop ends.
        into.resize(at + static_cast<size_t>(std::max(got, 0L)));
        if (got <= 0)
            return got == 0;
    }
}

bool HttpTransport::postStreaming(const HttpPost& request, HttpAnswer& answer, std::unique_ptr<HttpBodyReader>& body,
                                  HttpFailure& failure)
{
    // Dropped before the post, so that a failure or an error status cannot leave the caller with
    // the reader of an earlier answer.
    body.reset();
    if (!post(request, answer, failure))
        return false;
    // Status 200 alone yields a reader. For any other status, 204 included, body stays null and
    // the text remains in answer.body.
    if (answer.status == 200) {
        body = std::make_unique<HttpBodyInMemory>(std::move(answer.body));
        // A string that was moved from has unspecified content, so it is emptied explicitly.
        answer.body.clear();
    }
    return true;
}

std::string describeAnswerTooLarge(const std::string& hostPort, const std::string& request, uint64_t maxAnswerBytes)
{
    // A bound of 268435456 bytes is a whole multiple of 2^20 and reads "256 MB"; 1000000 is not
    // and reads "1000000 bytes", so the message never shows a rounded bound.
    const uint64_t mb = maxAnswerBytes >> 20;
    const std::string bound = maxAnswerBytes % (uint64_t(1) << 20) == 0 ? std::to_string(mb) + " MB"
                                                                        : std::to_string(maxAnswerBytes) + " bytes";
    return "the answer of " + hostPort + " to " + request + " is larger than " + bound +
           " (MaxAnswerMB); it was given up and the connection closed";
}

std::string requestInWords(const HttpPost& post)
{
    std::string service;
    const size_t at = post.relativeUri.find("SoapImpl=");
    // The 9 is the length of "SoapImpl=". In "/saw.dll?SoapImpl=xmlViewService&x=1" the match is
    // at 9 and the '&' at 32, so 14 characters are taken from 18 on. Without an '&' the count is
    // huge and substr stops at the end of the text.
    if (at != std::string::npos)
        service = post.relativeUri.substr(at + 9, post.relativeUri.find('&', at) - at - 9);
    std::string action;
    // Header names are compared without regard to case, and if several match, the last one counts.
    for (const auto& h : post.headers)
        if (lowerAscii(h.first) == "soapaction")
            action = h.second;
    if (service.empty())
        return post.relativeUri + (action.empty() ? std::string() : " " + action);
    return action.empty() ? service : service + " " + action;
}

HostPort serverOfUrl(const std::wstring& url)
{
    kscurl::UrlParts parts;
    // The port is left empty, so that HostPort::text() gives the address back without a colon
    // added.
    if (kscurl::splitUrl(wideToUtf8Lenient(url), parts) != 0)
        return HostPort{wideToUtf8Lenient(url), std::string()};
    return HostPort{parts.host, parts.port};
}

std::string hostPortOfUrl(const std::wstring& url)
{
    return serverOfUrl(url).text();
}

std::string describeHttpStatus(int status, const std::string& reason, const std::wstring& url)
{
    std::string words = reason;
    // A reason phrase is the server's own text: only its printable ASCII is
    // kept, and a missing one is left out.
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](char c) {
                                   return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
                               }),
                words.end());
    // Cut after the filter, so the 80 counts characters that are really shown, and with nothing
    // but ASCII left the cut cannot split a multi-byte character.
    if (words.size() > 80)
        words.resize(80);
    return "HTTP " + std::to_string(status) + (words.empty() ? std::string() : " " + words) + " from " +
           hostPortOfUrl(url);
}

HostPort proxyHostPort(const std::string& proxyUrl)
{
    kscurl::ProxyAddress proxy;
    if (kscurl::readProxy(proxyUrl, proxy) != 0)
        return HostPort();
    return HostPort{proxy.host, proxy.port};
}

std::string describeHttpStatusThrough(int status, const std::string& reason, const std::wstring& url,
                                      const std::string& proxyUrl, const std::string& proxySource)
{
    const std::string plain = describeHttpStatus(status, reason, url);
    kscurl::UrlParts target;
    // Inside an HTTPS tunnel the proxy cannot write an HTTP status of its own, so the status is
    // the server's. A URL that splitUrl does not accept counts as not secure, and the proxy is
    // then named.
    const bool secure = kscurl::splitUrl(wideToUtf8Lenient(url), target) == 0 && target.scheme == "https";
    if (proxyUrl.empty() || secure)
        return plain;
    const HostPort named = proxyHostPort(proxyUrl);
    // An address that cannot be read is replaced by fixed words and not quoted, since such a text
    // may carry user information.
    const std::string proxy = named.empty() ? std::string("(not a proxy address)") : named.text();
    const std::string source = proxySource.empty() ? std::string("the proxy settings") : proxySource;
    if (status == 407) {
        // Proxy Authentication Required: the proxy's own answer.
        const std::string server = " from " + hostPortOfUrl(url);
        // describeHttpStatus ends its text with the server, which would be the wrong sender here.
        // The ending is cut and the proxy put in its place: "HTTP 407 Denied from bi.example:80"
        // becomes "HTTP 407 Denied from the proxy p:3128 (the proxy from the proxy settings, for
        // bi.example:80)". Comparing at the end, not searching, leaves a similar phrase inside the
        // reason alone.
        std::string text = plain;
        if (text.size() >= server.size() && text.compare(text.size() - server.size(), server.size(), server) == 0)
            text.resize(text.size() - server.size());
        return text + " from the proxy " + proxy + " (the proxy from " + source + ", for " + hostPortOfUrl(url) + ")";
    }
    return plain + " (through the proxy " + proxy + " from " + source + ", which may have answered itself)";
}

std::string describeRefusedRedirect(int status, const std::string& reason, const std::string& location,
                                    const std::wstring& url)
{
    // The Location is the server's text: printable ASCII only, its user
    // information and secret parameters masked as the driver reads the
    // address (tabs dropped, backslashes as slashes), and only then bounded:
    // no cut leaves the start of a secret behind.
    std::string where;
    for (char c : maskAddressSecretsForText(location))
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e)
            where += c;
    // Counted on the filtered text: 301 characters become 300 and three dots. A Location with
    // nothing printable in it ends up empty and is reported as "no Location".
    if (where.size() > 300)
        where = where.substr(0, 300) + "...";
    return describeHttpStatus(status, reason, url) + " redirects the request to " +
           (where.empty() ? std::string("no Location") : where) +
           "; SOAP requests never follow a redirect, so nothing was sent there (check SERVER, PORT and the "
           "scheme of the data source)";
}

// The code is expected to come from mapTransportError, and the tests run from the most telling
// sign to the least. The call may take a while, because the branch for failed connects can open a
// connection of its own.
std::string describeTransportFailure(int code, int errorValue, const std::string& text, const HostPort& where,
                                     unsigned timeoutSeconds, double elapsedSeconds)
{
    const std::string hostPort = where.text();
    if (code == kHttpErrorTimeout) {
        const bool connecting = mentions(text, "failed to connect");
        // Our own time-out did not run out: the system gave up (a TCP
        // connect without an answer, a connection whose packets stopped).
        if (elapsedSeconds >= 0 && elapsedSeconds + 1 < timeoutSeconds) {
            const std::string after = std::to_string(static_cast<unsigned>(elapsedSeconds + 0.5)) + " seconds";
            return connecting
                       ? "no answer from " + hostPort + " to the connection request: the system gave up after " + after
                       : "the connection to " + hostPort + " timed out in the system after " + after;
        }
        return "no answer from " + hostPort + (connecting ? " to the connection request" : "") + " within " +
               timeoutInWords(timeoutSeconds) + " (httpTimeout)";
    }
    // Tested before the connect branches: mapTransportError gives a failed resolution the same
    // number as a failed connect, and those would say no more than "cannot connect to".
    if (mentions(text, "error resolving") || mentions(text, "not known") || mentions(text, "host not found")) {
        return "host name " + where.host + " not found";
    }
    if (code == kHttpErrorCannotConnect && mentions(text, "failed to connect")) {
        // A refusal already reported needs no second attempt. Otherwise the probe adds a name
        // lookup and up to 3 seconds of waiting.
        const int seen = errorValue == ECONNREFUSED ? ECONNREFUSED : probeConnect(where);
        if (seen == ECONNREFUSED)
            return "connection refused by " + hostPort;
        if (seen == ETIMEDOUT)
            return "no answer from " + hostPort + " to the connection request";
        if (seen == EHOSTUNREACH || seen == ENETUNREACH)
            return hostPort + " cannot be reached from this machine";
        // Also the answer when the probe gives 0, for example because the server accepts
        // connections again by now: the request itself still failed.
        return "cannot connect to " + hostPort;
    }
    if (errorValue == ECONNREFUSED || mentions(text, "refused"))
        return "connection refused by " + hostPort;
    // Comes after the connect branch, so a text with both "failed to connect" and "ssl" is
    // explained by the probe and not as a TLS failure.
    if (mentions(text, "certificate") || mentions(text, "handshake") || mentions(text, "ssl") || mentions(text, "tls"))
        return describeTlsFailure(text, where);
    if (errorValue == EHOSTUNREACH || errorValue == ENETUNREACH)
        return hostPort + " cannot be reached from this machine";
    if (code == kHttpErrorCannotConnect)
        return "cannot connect to " + hostPort;
    return "the connection to " + hostPort + " was lost before the answer was complete";
}

// What the wait control's stop means for the user.
void describeStoppedWait(const WaitControl& control, const std::string& hostPort, HttpFailure& failure)
{
    // A time-out and a cancel share this number, so callers can tell them apart by the words
    // alone. A null limit is replaced by "the query time-out" before it is used as text.
    failure.code = kHttpErrorCancelled;
    const std::string limit = control.limit ? control.limit : "the query time-out";
    failure.text = control.timedOut ? "time-out expired" : "cancelled";
    failure.where = control.timedOut ? "no answer from " + hostPort + " within " + limit
                                     : "the wait for the answer from " + hostPort + " was cancelled";
}

// The answer has passed the bound: the failure says so (the caller closes
// the connection).
void describeTooLarge(const FailureContext& where, HttpFailure& failure)
{
    failure.code = kHttpErrorAnswerTooLarge;
    // This text gives the exact bytes, while where, through describeAnswerTooLarge, gives
    // megabytes when they come out even.
    failure.text = "answer larger than " + std::to_string(where.maxAnswerBytes) + " bytes";
    failure.where = describeAnswerTooLarge(where.server.text(), where.request, where.maxAnswerBytes);
}

// Through a proxy, a failure to connect is the proxy's: the BI server is
// only ever reached through it. The message names the proxy and where its
// address came from.
void describeProxyFailure(const FailureContext& where, HttpFailure& failure, int errorValue)
{
    const std::string via = " (the proxy from " + where.proxySource + ", for " + where.server.text() + ")";
    // Positions found in this copy are used on failure.text below, so the lower-casing must not
    // change the length.
    const std::string text = lowerAscii(failure.text);
    // The REST library's and libcurl's words for a tunnel the proxy refused.
    static const char* const kRefused[] = {"expected a 200 response from proxy, received: ",
                                           "connect tunnel failed, response "};
    size_t answered = std::string::npos;
    size_t skip = 0;
    // The first phrase found wins, and skip becomes its length. For "CONNECT tunnel failed,
    // response 403" the match is at 0 and skip is 32, which leaves "403" to follow "HTTP " in the
    // message.
    for (const char* words : kRefused)
        if (answered == std::string::npos && (answered = text.find(words)) != std::string::npos)
            skip = std::strlen(words);
    if (answered != std::string::npos) {
        // A refused tunnel counts as a failed connect whatever number came in, since the server
        // was not reached.
        failure.code = kHttpErrorCannotConnect;
        failure.where = "the proxy " + where.proxy.text() + " refused to open a tunnel: HTTP " +
                        failure.text.substr(answered + skip) + via;
    } else if (failure.code == kHttpErrorCannotConnect || mentions(text, "resolv")) {
        // The proxy is passed as the address, so both the words and a possible probe concern the
        // proxy. Failures that match neither branch keep their number and words: they are not
        // about reaching the proxy.
        failure.where = describeTransportFailure(failure.code, errorValue, failure.text, where.proxy,
                                                 where.timeoutSeconds, where.elapsedSeconds) +
                        via;
    }
}
