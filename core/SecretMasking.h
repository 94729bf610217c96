// Masking of the secrets that would otherwise reach a log, a dump or a
// screen: passwords, session ids, cookies. Every masking of the system is
// here; the plain "keep the ends, stars in between" form is maskString
// (core/TextHelpers.h).
#pragma once
#include <string>

// Cookie text for a log line: names stay, every value becomes "****".
// "A=secret; Path=/" -> "A=****; Path=****".
std::wstring maskCookieValues(const std::wstring& cookieText);

// "PWD=***" for the value of every PWD keyword of a connection string,
// whatever the keyword's case and whether or not the value is in braces.
std::wstring maskConnectionString(const std::wstring& text);

// Masks session ids, passwords and cookies in a text bound for a log or dump.
std::string maskSecretsForDump(const std::string& text, const std::wstring& sessionId);
