// One request of the single-sign-on HTTP client and what came back.
#pragma once
#include "core/SecretMasking.h"

#include <cstdint>
#include <string>
#include <vector>

struct HttpExchange {
    std::wstring url;         // absolute URL of the first request (host/port/scheme source)
    std::wstring host;        // in, and the host of the last hop on return
    std::wstring port;        // decimal; in, and the port of the last hop on return
    std::wstring method;      // "GET", a form's verb; every redirect makes it "GET"
    std::wstring hostPort;    // host ":" port, whenever taken from a URL
    std::wstring relativeUrl; // path and query requested; empty = the root
    std::wstring unused7;
    std::string postData;   // UTF-8 form body; sent when not empty (first hop only)
    std::string cookie;     // UTF-8 cookie text the caller wants sent
    int32_t statusCode = 0; // status of the last answer
    std::wstring unused11;
    std::wstring requestCookies;  // second cookie text; a redirect sets it to that answer's cookies
    std::wstring responseHeaders; // raw header block of the last answer (CR LF lines)
    std::wstring responseBody;    // body of the last answer, decoded from UTF-8
    std::wstring responseCookies; // "NAME=value;" pieces of the last answer's Set-Cookie lines
    std::vector<std::wstring> cookiesPerHop;
    bool sendCookies = false;   // cookie headers go with the request
    bool secretAnswers = false; // the answers carry credentials or tokens: their
                                // bodies are not written to the trace log
    std::wstring scheme;        // "http"/"https" of the last hop; a send that starts from
                                // host and port (not the URL) keeps it
    std::wstring failure;       // after a failed send: what failed and where, in words
                                // (the host that could not be reached, the redirect
                                // refused and from where); empty after a send that worked
    std::wstring pageTarget;    // path and query that the last answer was the answer to:
                                // with scheme, host and port, the address of the page
                                // in responseBody (what its relative links resolve against)

    // Empties every text but `url`; keeps statusCode, cookiesPerHop and the flags.
    void reset();
    // INFO "printAllSetCookies:" and each entry of cookiesPerHop with its values masked.
    void printAllSetCookies() const;
};
