/*
 * Empties an exchange's texts for another use, and logs its collected cookies entry by entry, each
 * passed through the masking before it reaches the log.
 */
#include "core/HttpExchange.h"

#include "core/TraceLog.h"

void HttpExchange::reset()
{
    host.clear();
    port.clear();
    method.clear();
    hostPort.clear();
    relativeUrl.clear();
    unused7.clear();
    postData.clear();
    cookie.clear();
    unused11.clear();
    requestCookies.clear();
    responseHeaders.clear();
    responseBody.clear();
    responseCookies.clear();
    scheme.clear();
    failure.clear();
    pageTarget.clear();
}

void HttpExchange::printAllSetCookies() const
{
    KSLOG(TL_INFO, L"printAllSetCookies:");
    for (const auto& entry : cookiesPerHop)
        KSLOGBLOCK(TL_INFO, L"", maskCookieValues(entry));
}
