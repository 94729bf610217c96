// Text conversions and small text utilities used at every boundary.
// Wide text (std::wstring, UTF-32 on Linux) inside; UTF-8 on the wire and in
// files; UTF-16 at the ODBC boundary. Nothing here depends on the process locale.
#pragma once
#include <cstdint>
#include <locale>
#include <string>
#include <vector>

// UTF-8 -> wide. Invalid UTF-8 throws std::range_error.
std::wstring utf8ToWide(const std::string& text);
// Wide -> UTF-8. A surrogate code point or a value past U+10FFFF throws std::range_error.
std::string wideToUtf8(const std::wstring& text);

// Lenient forms for logs and paths: every invalid sequence becomes U+FFFD.
std::wstring utf8ToWideLenient(const std::string& text);
std::string wideToUtf8Lenient(const std::wstring& text);

// UTF-16 <-> wide. An unpaired surrogate becomes U+FFFD; a character past
// U+FFFF is written as a surrogate pair.
std::wstring utf16ToWide(const char16_t* text, size_t units);
std::u16string wideToUtf16(const std::wstring& text);

// Replaces every occurrence of what by with, left to right, without overlap.
void replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with);
void replaceAllA(std::string& text, const std::string& what, const std::string& with);

// "<", ">" and "&" escaped; quotes are left alone.
std::wstring escapeXml(const std::wstring& text);

// Copy for a log line: the first keepFront and last keepBack characters stay
// when together they are at most 30 % of the text, otherwise all stars.
std::wstring maskString(const std::wstring& text, size_t keepFront, size_t keepBack);

// ---- Splitting ----

// Parts between the delimiters: an empty text gives no parts, two delimiters
// in a row give an empty part, a delimiter at the end gives no empty last part.
std::vector<std::wstring> splitString(const std::wstring& text, wchar_t delimiter);
// Runs of characters not in delimiters; never an empty token.
std::vector<std::wstring> tokenizeString(const std::wstring& text, const std::wstring& delimiters);
// Parts split at the separator outside double quotes; a quoted stretch stays
// whole with its quotes, an unclosed quote runs to the end, two separators in a
// row give an empty part, an empty last part is not added.
std::vector<std::wstring> splitQualifiedName(const std::wstring& text, wchar_t separator = L'.');

// ---- Quoting and escaping ----

// In place. Quote character '"' when doubleQuote (an SQL name), else '\''
// (an SQL literal). Empty -> two quotes; a text already starting with the
// quote is left alone; otherwise the quote character is doubled inside and
// the text is wrapped in it.
void quoteString(std::wstring& text, bool doubleQuote);
// Narrow form with the double quote as quote character.
void quoteStringA(std::string& text);
// Every apostrophe becomes two (in place).
void escapeSingleQuotesA(std::string& text);
// A text starting with '"' loses its first and last character (a lone '"'
// becomes empty); any other text is unchanged.
void unquoteString(std::wstring& text);
// Literal text for a regular expression: a blank becomes "\s", every other
// non-word ASCII character gets a backslash ("<", ">", "`" and "'", which
// Boost reads as anchors after a backslash, are written "\x{3C}" and so on);
// letters, digits, '_' and non-ASCII characters stay as they are.
std::wstring escapeForRegex(const std::wstring& text);
// Copy without U+0020 blanks outside double-quoted stretches (tabs and line
// ends stay); an unclosed quote runs to the end.
std::wstring removeBlanksOutsideQuotes(const std::wstring& text);

// ---- Tests ----

// Not empty and only the digits 0-9.
bool isDigits(const std::wstring& text);
// 0 when a and b are equal once both are trimmed and lower-cased and runs of
// white space outside single or double quotes are skipped; non-zero otherwise.
// Case folding is done here, never through the process locale.
int compareIgnoringCaseAndBlanks(const std::wstring& a, const std::wstring& b);
// True when the texts are equal ignoring case (toLowerChar, never the locale).
bool equalsIgnoringCase(const std::wstring& a, const wchar_t* b);
bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b);
// Lower case of one character (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic), independent of the process locale.
wchar_t toLowerChar(wchar_t c);
// Copy with the ASCII letters a-z upper-cased (SQL keywords; names keep
// every other character as it is).
std::wstring asciiUpper(std::wstring text);
// White space independent of the process locale. Inline: the statement
// scans ask it of nearly every character.
inline bool isWhiteSpaceChar(wchar_t c)
{
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80)
        return (u >= 0x09 && u <= 0x0D) || u == 0x20;
    return u == 0x85 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
           u == 0x202F || u == 0x205F || u == 0x3000;
}
// Copy without the white space (isWhiteSpaceChar) at either end.
std::wstring trimWhiteSpace(const std::wstring& text);

// ---- HTML ----

// In place: "&amp;", "&lt;", "&gt;", "&nbsp;" (a plain blank), "&copy;",
// "&quot;", "&reg;", "&apos;", "&#<decimal>;" and "&#x<hex>;". A reference
// that is unterminated, unknown, malformed, NUL or not a Unicode scalar value
// is copied unchanged.
void decodeHtmlEntities(std::wstring& text);

// ---- Helpers the single-sign-on, report and rewriting code share ----

// A UTF-8 locale object ("C.UTF-8") to imbue regular expressions with, so that
// case-insensitive matching and "\w" know non-ASCII letters; the global locale
// is never changed. The classic locale where the system has no UTF-8 one.
const std::locale& utf8Locale();

// Copy without the characters the Perl-syntax pattern "\W" matches (letters of
// any script, digits and "_" stay).
std::wstring removeNonWordChars(const std::wstring& text);

// In place: "%" first, then line feed, carriage return, tab, "'", ";", ":",
// "@", "&", "=", "+", "$", ",", "/", "?", "#", "[", "]", "^", "~", "`", "{",
// "}", "|", "\", '"', "<" and ">" become "%XX" (upper-case hex). Blanks,
// letters, digits and everything else stay as they are.
void urlEncode(std::string& text);
void urlEncodeWide(std::wstring& text);

// The user information of every "scheme://user:password@" (or
// scheme-relative "//user:password@") in a text taken out, also of an
// address written percent-encoded in another's query ("%3A%2F%2Fuser%3Apw%40"),
// nothing else changed (Note_address_masking in core/SecretMasking.h).
std::wstring withoutAddressUserInfo(const std::wstring& text);
std::string withoutAddressUserInfo(const std::string& text);

// The words whose presence in a name (of a form input, a JSON member, a query
// parameter) says its value is a secret or a single-use token, as a regular
// expression's alternation ("token|ticket|...").
const wchar_t* secretNameWords();

// Note_address_masking: the last net of every text the system writes or
// shows (the trace log, the HTTP dump, the ODBC messages, quorvanecfg's
// output and message boxes, the failure mail): the user information
// of every address (also one percent-encoded inside another's query), and
// the value of every parameter after "?", "&", "#" or ";" whose name says a
// credential, a session or a single-use token (access_token, code, ticket,
// NQPassword, jsessionid, sig, SAMLResponse, api_key...) becomes "****".
// Other parameters stay readable.
std::wstring maskAddressSecretsForText(const std::wstring& text);
std::string maskAddressSecretsForText(const std::string& text);
