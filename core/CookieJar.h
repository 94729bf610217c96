// The cookies an HTTP session keeps: what servers set, per host, sent back to
// that host only (host-only cookies, whatever Domain a server names).
#pragma once
#include <map>
#include <string>
#include <vector>

struct CookiePair {
    std::string name, value;
};

// The name-value pairs of a cookie text ("a=1; b=2;" or "a=1;b=2").
std::vector<CookiePair> cookiePairs(const std::string& text);

// RFC 6265 section 5.2: the cookie is the name-value pair before the first
// ";"; a pair without "=" or with an empty name is ignored. The attributes
// that follow are returned lower-cased by name.
bool parseSetCookie(const std::string& value, CookiePair& pair, std::map<std::string, std::string>& attributes);

class CookieJar
{
  public:
    // Takes the Set-Cookie header values of an answer from host: a cookie
    // that has expired (Max-Age <= 0, Expires in the past) is dropped.
    void store(const std::string& host, const std::vector<std::string>& setCookieValues);
    // The cookies kept for host ("NAME=value" joined by "; ").
    std::string cookiesFor(const std::string& host) const;
    // Appends the cookies kept for host whose names cookies does not hold yet.
    void addTo(const std::string& host, std::vector<CookiePair>& cookies) const;

  private:
    // host (lower case) -> cookie name -> value
    std::map<std::string, std::map<std::string, std::string>> hosts_;
};
