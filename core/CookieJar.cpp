#include "core/CookieJar.h"

#include "core/AsciiText.h"
#include "core/CurlSupport.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

using kscurl::trim;

std::vector<CookiePair> cookiePairs(const std::string& text)
{
    std::vector<CookiePair> pairs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string piece = trim(text.substr(start, end - start));
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && !trim(piece.substr(0, eq)).empty())
            pairs.push_back({trim(piece.substr(0, eq)), trim(piece.substr(eq + 1))});
        start = end + 1;
    }
    return pairs;
}

bool parseSetCookie(const std::string& value, CookiePair& pair, std::map<std::string, std::string>& attributes)
{
    const size_t semi = value.find(';');
    const std::string first = value.substr(0, semi);
    const size_t eq = first.find('=');
    if (eq == std::string::npos)
        return false;
    pair.name = trim(first.substr(0, eq));
    pair.value = trim(first.substr(eq + 1));
    if (pair.name.empty())
        return false;
    if (semi != std::string::npos)
        for (const auto& a : cookiePairs(value.substr(semi + 1)))
            attributes[lowerAscii(a.name)] = a.value;
    return true;
}

void CookieJar::store(const std::string& host, const std::vector<std::string>& setCookieValues)
{
    auto& cookies = hosts_[lowerAscii(host)];
    for (const auto& value : setCookieValues) {
        CookiePair pair;
        std::map<std::string, std::string> attributes;
        if (!parseSetCookie(value, pair, attributes))
            continue;
        bool expired = false;
        if (attributes.count("max-age")) {
            try {
                expired = std::stol(attributes["max-age"]) <= 0;
            } catch (...) {
            }
        } else if (attributes.count("expires")) {
            const time_t when = curl_getdate(attributes["expires"].c_str(), nullptr);
            expired = when != -1 && when <= std::time(nullptr);
        }
        if (expired)
            cookies.erase(pair.name);
        else
            cookies[pair.name] = pair.value;
    }
}

std::string CookieJar::cookiesFor(const std::string& host) const
{
    std::string text;
    const auto found = hosts_.find(lowerAscii(host));
    if (found == hosts_.end())
        return text;
    for (const auto& [name, value] : found->second)
        text += (text.empty() ? "" : "; ") + name + "=" + value;
    return text;
}

void CookieJar::addTo(const std::string& host, std::vector<CookiePair>& cookies) const
{
    const auto found = hosts_.find(lowerAscii(host));
    if (found == hosts_.end())
        return;
    for (const auto& kept : found->second) // no structured binding: clang cannot capture one
        if (std::none_of(cookies.begin(), cookies.end(), [&](const CookiePair& c) { return c.name == kept.first; }))
            cookies.push_back({kept.first, kept.second});
}
