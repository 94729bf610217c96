// The cookies an HTTP session keeps, and the rules of RFC 6265 for which of
// them go with a request: a cookie goes back only to the host that set it
// (or, when the server named a Domain covering that host, to the hosts of
// that domain), on a path under its Path, and a Secure cookie never over
// plain http.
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

// One cookie as a server set it, with its scope.
struct StoredCookie {
    std::string name, value;
    std::string domain;   // lower case, no leading dot: the setting host, or the Domain named
    bool hostOnly = true; // no (acceptable) Domain attribute: that host only
    std::string path;     // the Path attribute, or the default path of the request
    bool secure = false;  // only over https
    bool expired = false; // set again to remove it (Max-Age <= 0, Expires in the past)
};

// Where a request goes, as the cookie rules see it.
struct CookieTarget {
    std::string host; // lower case, no port, no brackets
    std::string path; // "/" when the URL names none; no query
    bool https = false;
};
// The target of an absolute http(s) URL; false for anything else.
bool cookieTargetOf(const std::string& url, CookieTarget& target);

// RFC 6265 5.1.3: host equals domain, or ends with "." + domain and is no
// IP address.
bool domainMatches(const std::string& host, const std::string& domain);
// RFC 6265 5.1.4.
bool pathMatches(const std::string& requestPath, const std::string& cookiePath);
// Whether the cookie goes with a request to the target; with checkPath false
// the path is not looked at.
bool cookieGoesTo(const StoredCookie& cookie, const CookieTarget& target, bool checkPath = true);
// The cookie a Set-Cookie value answered from host for requestPath makes;
// false when it is refused (malformed, or a Domain that does not cover the
// host or is a public suffix of the public suffix list, such as "com",
// "co.uk" or "github.io"; an IP address host sets host-only cookies only).
bool cookieFromSetCookie(const std::string& setCookie, const std::string& host, const std::string& requestPath,
                         StoredCookie& cookie);

class CookieJar
{
  public:
    // Takes the Set-Cookie header values of an answer from host to a request
    // for requestPath: a cookie set again with a past expiry is removed.
    void store(const std::string& host, const std::string& requestPath,
               const std::vector<std::string>& setCookieValues);
    // The cookies kept that domain-match host, whatever their path and
    // Secure flag ("NAME=value" joined by "; ").
    std::string cookiesFor(const std::string& host) const;
    // Appends the cookies that go with a request to target whose names
    // cookies does not hold yet.
    void addTo(const CookieTarget& target, std::vector<CookiePair>& cookies) const;

    // False when this jar saw the cookie (name and value) set, by whatever
    // host, and none of those settings would send it to the target; true for
    // a cookie it never saw set.
    bool mayGoTo(const std::string& name, const std::string& value, const CookieTarget& target,
                 bool checkPath = true) const;

    // A cookie text ("NAME=value;" pieces) with the pieces left out that this
    // jar saw set, by whatever host, and that would not go to the target
    // (host and scheme; the path too with checkPath). A piece no server set
    // in this jar's sight is kept as it is.
    std::wstring scopeText(const std::wstring& text, const CookieTarget& target, bool checkPath) const;

  private:
    std::vector<StoredCookie> cookies_;  // live, one per (name, domain, path)
    std::vector<StoredCookie> received_; // every cookie ever set, for scopeText
};
