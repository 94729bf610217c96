// Masking of the secrets that would otherwise reach a log, a dump or a
// screen: passwords, session ids, cookies. Every masking of the system is
// here; the plain "keep the ends, stars in between" form is maskString
// (core/TextHelpers.h).
#pragma once
#include <string>
#include <vector>

// Cookie text for a log line: names stay, every value becomes "****".
// "A=secret; Path=/" -> "A=****; Path=****".
std::wstring maskCookieValues(const std::wstring& cookieText);

// "***" for the value of every secret attribute of a connection string (PWD,
// PASSWORD, SSOPassword..., any case, blanks around the keyword and the "="),
// found by the driver's own reading (core/ConnectionStringReader.h), so every
// form the driver takes a password from is masked.
std::wstring maskConnectionString(const std::wstring& text);

// Note_address_masking: an address, a proxy setting, a header block or any
// text that holds them, for a log line, a dump, a message or a dialog. The
// user information of every address in it ("scheme://user:password@",
// to the last "@" before the address's query) is taken out, and the value
// of every query parameter becomes "****". Proxy settings go through
// proxyForLog (core/ProxyInfo.h), which reads them as a proxy is read
// (a scheme is optional there). The trace log, the HTTP dump and the ODBC
// messages take the user information out of whatever reaches them as well.
std::wstring maskAddressesForText(const std::wstring& text);
std::string maskAddressesForText(const std::string& text);

// withoutAddressUserInfo (core/TextHelpers.h) takes out the user
// information alone.

// maskAddressSecretsForText (core/TextHelpers.h) is the last net of every
// text the system writes or shows.

// A page, a URL or a header block of the single-sign-on exchanges, for the
// log: the single-use tokens they carry become "****" (values of URL query
// parameters, of form inputs, and of script or JSON members whose names say
// token, ticket, code, state, nonce, canary, session, signature, SAML,
// assertion, password, secret or key), and the user information of every
// address in them (as maskAddressesForText). Names and structure stay readable.
// Tags are read with the sign-on's own HTML reader (core/HtmlPage.h), so a
// form value is masked in every spelling a browser reads it in.
std::wstring maskTokensForLog(const std::wstring& text);

// Masks session ids, passwords and cookies in a text bound for a log or dump.
std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId);

// The secrets of one exchange that an answer may echo back (a fault that
// repeats the request's password or session id): the transport names them,
// and every text read from that answer for a log or a message is masked.
struct KnownSecrets {
    std::vector<std::wstring> sessionIds; // shown with three characters kept at each end
    std::vector<std::wstring> passwords;  // shown as "******"
    void addSessionId(const std::wstring& id);
    void addPassword(const std::wstring& password);
    bool empty() const { return sessionIds.empty() && passwords.empty(); }
};

// The known secrets in a text read from an answer, masked: every occurrence
// of a session id of four characters or more (shorter ones, such as the
// blank of a logon under way, are no id); a password only where it stands as
// a word of its own (never inside a longer word, so the mask shows nothing of
// where its letters occur), each character as it is or as XML writes it
// ("&amp;", "&lt;", "&quot;", "&#39;"...).
std::wstring maskKnownSecrets(std::wstring text, const KnownSecrets& secrets);
std::string maskKnownSecrets(std::string text, const KnownSecrets& secrets);

// A page that answered a post carrying a credential, for a log: its tokens
// masked as by maskTokensForLog, and the known secrets wherever they stand
// (an identity provider may repeat the password in its text).
std::wstring maskSecretPageForLog(const std::wstring& page, const KnownSecrets& secrets);
std::wstring maskSecretPageForLog(const std::wstring& page, const std::wstring& password);
