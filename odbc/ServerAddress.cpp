/*
 * Reads SERVER and PORT, reports what is wrong with them as text for the user, and forms the base
 * URL. Every reading of SERVER goes through readServer, so the check and the port lookup follow
 * the same rules. serverEndpoint runs the check first, because that may fill in the port from
 * which the URL is then formed. Failures come back as message text, where an empty text means
 * success.
 */
#include "odbc/ServerAddress.h"

#include "core/CurlSupport.h"
#include "core/TextHelpers.h"
#include "ksobiee/obidefs.h"

#include <cwctype>

namespace
{

// A text of blanks only gives an empty one, which the checks treat like a missing value.
std::wstring trimmed(const std::wstring& text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b]))
        ++b;
    while (e > b && std::iswspace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// SERVER as the connect reads it (kscurl::readServerNameAs: a text without
// "scheme://" is a host of http); 0 when it reads.
uint32_t readServer(const std::wstring& server, kscurl::UrlParts& parts, kscurl::ServerNameReading& written)
{
    return kscurl::readServerNameAs(wideToUtf8Lenient(trimmed(server)), "http", parts, written);
}

std::wstring sourceName(const std::wstring& dsnName)
{
    return dsnName.empty() ? std::wstring(L"the connection string") : L"the data source \"" + dsnName + L"\"";
}

} // namespace

bool isPortNumber(const std::wstring& text)
{
    // Decimal digits of a value from 1 to 65535; leading zeros, which HTTP
    // addresses allow, do not count (one rule for "00001" and "065535").
    std::string decimal;
    return kscurl::readPort(wideToUtf8Lenient(text), decimal);
}

// port is both input and output: it comes back trimmed, or filled from SERVER, and is left
// untouched when SERVER itself is refused.
std::wstring checkServerAndPort(const std::wstring& dsnName, const std::wstring& server, std::wstring& port,
                                bool serverGiven, bool portGiven)
{
    // An empty name makes sourceName answer "the connection string", so a key given there is not
    // blamed on the data source.
    const std::wstring where = sourceName(serverGiven ? std::wstring() : dsnName);
    const std::wstring portWhere = sourceName(portGiven ? std::wstring() : dsnName);
    if (trimmed(server).empty())
        return (serverGiven ? L"SERVER is empty in " : L"SERVER is missing in ") + where +
               L": set SERVER to the BI server's host name (or https://host)";
    kscurl::UrlParts parts;
    kscurl::ServerNameReading written;
    const uint32_t read = readServer(server, parts, written);
    if (read == 12006)
        return L"SERVER=" + kscurl::withoutUserInfo(server) + L" in " + where +
               L" names a scheme other than http and https";
    if (read != 0)
        return L"SERVER=" + kscurl::withoutUserInfo(server) + L" in " + where +
               L" is not a host name, host:port or http(s) address (a port written in it must be 1-65535; an IPv6 "
               L"address goes in brackets: [::1])";
    port = trimmed(port);
    if (port.empty()) {
        if (!written.portWritten)
            return (portGiven ? L"PORT is empty in " : L"PORT is missing in ") + portWhere +
                   L": set PORT to the BI server's port number (for example PORT=9704) or write it in SERVER "
                   L"(host:9704)";
        port = utf8ToWideLenient(parts.port);
        return std::wstring();
    }
    // A PORT that is set wins over one written in SERVER: "host:9704" with PORT=9705 keeps 9705,
    // and the two are not compared.
    if (!isPortNumber(port))
        return L"PORT=" + port + L" in " + portWhere + L" is not a port number (1-65535)";
    return std::wstring();
}

std::wstring serverPort(const std::wstring& server)
{
    kscurl::UrlParts parts;
    kscurl::ServerNameReading written;
    if (readServer(server, parts, written) != 0)
        return std::wstring();
    // A host alone names no port; an address with a scheme names its default.
    if (!written.portWritten && !written.schemeWritten)
        return std::wstring();
    return utf8ToWideLenient(parts.port);
}

ServerEndpoint serverEndpoint(const std::wstring& server, const std::wstring& port)
{
    ServerEndpoint out;
    out.port = port;
    // Works on out.port rather than the constant argument, so that a port found in SERVER reaches
    // formUrl below.
    out.problem = checkServerAndPort(std::wstring(), server, out.port);
    std::wstring given = trimmed(server);
    const std::wstring formed = ConnectionInfo::formUrl(given, out.port, out.baseUrl);
    kscurl::UrlParts parts;
    // baseUrl is split only when formUrl reported no error.
    if (!formed.empty() || kscurl::splitUrl(wideToUtf8Lenient(out.baseUrl), parts) != 0) {
        // Not an address (the problem says why): probed as given.
        if (out.problem.empty())
            out.problem = formed;
        out.scheme = L"http://";
        out.host = given;
        return out;
    }
    out.scheme = utf8ToWideLenient(parts.scheme) + L"://";
    out.host = utf8ToWideLenient(parts.host); // an IPv6 address in its brackets
    return out;
}
