#include "odbc/ServerAddress.h"

#include "ksobiee/obidefs.h"

#include <cwctype>

namespace
{

bool allDigits(const std::wstring& text)
{
    if (text.empty())
        return false;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return false;
    }
    return true;
}

std::wstring trimmed(const std::wstring& text)
{
    size_t b = 0, e = text.size();
    while (b < e && std::iswspace(text[b]))
        ++b;
    while (e > b && std::iswspace(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// The port written after the host in SERVER, or empty.
std::wstring portInServer(const std::wstring& server)
{
    std::wstring rest = server;
    const size_t scheme = rest.find(L"://");
    if (scheme != std::wstring::npos)
        rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of(L"/?#"));
    if (!rest.empty() && rest.front() == L'[') { // [v6 address]:port
        const size_t close = rest.find(L']');
        if (close == std::wstring::npos || close + 1 >= rest.size() || rest[close + 1] != L':')
            return std::wstring();
        return rest.substr(close + 2);
    }
    const size_t colon = rest.rfind(L':');
    return colon == std::wstring::npos ? std::wstring() : rest.substr(colon + 1);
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
    if (text.empty() || !allDigits(text))
        return false;
    const size_t first = text.find_first_not_of(L'0');
    if (first == std::wstring::npos || text.size() - first > 5)
        return false;
    const unsigned long value = std::stoul(text.substr(first));
    return value >= 1 && value <= 65535;
}

std::wstring checkServerAndPort(const std::wstring& dsnName, const std::wstring& server, std::wstring& port)
{
    const std::wstring where = sourceName(dsnName);
    if (trimmed(server).empty())
        return L"SERVER is missing in " + where + L": set SERVER to the BI server's host name (or https://host)";
    const std::wstring written = portInServer(trimmed(server));
    port = trimmed(port);
    if (port.empty()) {
        if (written.empty())
            return L"PORT is missing in " + where +
                   L": set PORT to the BI server's port number (for example PORT=9704) or write it in SERVER "
                   L"(host:9704)";
        if (!isPortNumber(written))
            return L"SERVER=" + server + L" in " + where + L" holds \"" + written +
                   L"\" where a port number (1-65535) belongs";
        port = written;
        return std::wstring();
    }
    if (!isPortNumber(port))
        return L"PORT=" + port + L" in " + where + L" is not a port number (1-65535)";
    return std::wstring();
}

std::wstring serverPort(const std::wstring& server)
{
    const std::wstring given = trimmed(server);
    const size_t schemeEnd = given.find(L"://");
    std::wstring scheme = schemeEnd == std::wstring::npos ? std::wstring() : given.substr(0, schemeEnd);
    for (wchar_t& c : scheme)
        c = static_cast<wchar_t>(std::towlower(c));
    if (!scheme.empty() && scheme != L"http" && scheme != L"https")
        return std::wstring();
    const std::wstring written = portInServer(given);
    if (!written.empty() || scheme.empty())
        return written;
    return scheme == L"https" ? L"443" : L"80";
}

ServerEndpoint serverEndpoint(const std::wstring& server, const std::wstring& port)
{
    ServerEndpoint out;
    out.port = port;
    out.problem = checkServerAndPort(std::wstring(), server, out.port);
    std::wstring given = trimmed(server);
    ConnectionInfo::formUrl(given, out.port, out.baseUrl);
    const size_t scheme = out.baseUrl.find(L"://");
    if (scheme == std::wstring::npos) { // not an address: probed as given
        out.scheme = L"http://";
        out.host = given;
        return out;
    }
    out.scheme = out.baseUrl.substr(0, scheme + 3);
    const size_t colon = out.baseUrl.rfind(L':');
    out.host = out.baseUrl.substr(scheme + 3, colon > scheme + 3 ? colon - scheme - 3 : std::wstring::npos);
    return out;
}
