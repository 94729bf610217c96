// What the HTTP transports say about a failure, in words for the user: the
// pieces both transports (cpprest and libcurl) share.
#pragma once
#include "core/WaitControl.h"
#include "ksobiee/HttpTransport.h"

#include <cstdint>
#include <string>

// What a failure message needs to say where it happened.
struct FailureContext {
    HostPort server;
    HostPort proxy; // empty without a proxy
    std::string proxySource;
    unsigned timeoutSeconds = 0;
    double elapsedSeconds = -1; // how long the request ran, when known
    std::string request;        // requestInWords of the post
    uint64_t maxAnswerBytes = 0;
};

// What a failed TLS handshake with `where` means for the user, from
// libcurl's words `text`: a server that answered in plain HTTP, a
// certificate self-signed, expired, for another name or of an unknown
// authority (only these suggest IgnoreInvalidCert), another failure.
std::string describeTlsFailure(const std::string& text, const HostPort& where);

// Whether the server at `where` answers a plain HTTP request with an HTTP
// answer (within two seconds): a TLS greeting to it went to a plain HTTP port.
bool speaksPlainHttp(const HostPort& where);

// Whether the server at `where` answers a TLS greeting with one of its own
// (within two seconds): a plain http request to it went to a TLS port.
bool speaksTls(const HostPort& where);

// What the wait control's stop means for the user.
void describeStoppedWait(const WaitControl& control, const std::string& hostPort, HttpFailure& failure);

// The answer has passed the bound: the failure says so (the caller closes
// the connection).
void describeTooLarge(const FailureContext& where, HttpFailure& failure);

// Through a proxy, a failure to connect is the proxy's: the BI server is
// only ever reached through it. The message names the proxy and where its
// address came from.
void describeProxyFailure(const FailureContext& where, HttpFailure& failure, int errorValue);
