// Masking of the secrets that would otherwise reach a log, a dump or a
// screen: passwords, session ids, cookies. Every masking of the system is
// here; the plain "keep the ends, stars in between" form is maskString
// (core/TextHelpers.h).
#pragma once
#include <string>

// Cookie text for a log line: names stay, every value becomes "****".
// "A=secret; Path=/" -> "A=****; Path=****".
std::wstring maskCookieValues(const std::wstring& cookieText);

// "***" for the value of every secret keyword of a connection string (PWD,
// PASSWORD, SSOPassword...): any case, blanks around the keyword and the "=",
// the value in braces or not.
std::wstring maskConnectionString(const std::wstring& text);

// The connection string without the secret attributes the driver does not
// read (PASSWORD=, "PWD =", SSOPassword=...): only a plain PWD= stays, as
// written. What is handed back to the application as the connection string
// used.
std::wstring withoutUnreadSecrets(const std::wstring& text);

// A page, a URL or a header block of the single-sign-on exchanges, for the
// log: the single-use tokens they carry become "****" (values of URL query
// parameters, of form inputs, and of script or JSON members whose names say
// token, ticket, code, state, nonce, canary, session, signature, SAML,
// assertion, password, secret or key). Names and structure stay readable.
std::wstring maskTokensForLog(const std::wstring& text);

// Masks session ids, passwords and cookies in a text bound for a log or dump.
std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId);
