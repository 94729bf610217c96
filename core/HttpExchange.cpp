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
}

void HttpExchange::printAllSetCookies() const
{
    KSLOG(TL_INFO, L"printAllSetCookies:");
    for (const auto& entry : cookiesPerHop)
        KSLOGBLOCK(TL_INFO, L"", maskCookieValues(entry));
}

std::wstring maskCookieValues(const std::wstring& cookieText)
{
    // Keeps each piece's name (and the separators) so a log still shows which
    // cookies travelled; the values are session secrets.
    std::wstring out;
    size_t start = 0;
    while (start <= cookieText.size()) {
        size_t end = cookieText.find(L';', start);
        const bool last = end == std::wstring::npos;
        if (last)
            end = cookieText.size();
        const std::wstring piece = cookieText.substr(start, end - start);
        const size_t eq = piece.find(L'=');
        if (eq == std::wstring::npos)
            out += piece;
        else
            out += piece.substr(0, eq + 1) + L"****";
        if (last)
            break;
        out += L';';
        start = end + 1;
    }
    return out;
}
