// ODBC catalog search patterns (SQLTablesW schema and table arguments) and the
// escaping of "/" in report names.
#pragma once
#include <string>

// The regular expression of an ODBC search pattern: "%" any run of characters,
// "_" any one character. The escape character "\" is dropped after the
// wildcards are translated (so "\_" still stands for any one character), and
// parentheses are dropped. Every other character matches itself: regular-
// expression characters of the client's text (".", "+", "*", "?", "{", "}",
// "^", "|", "[", "]", "$") are escaped, so a pattern can never change what the
// expression does. A null pattern counts as the empty text.
std::wstring makePatternRegex(const wchar_t* pattern);

// True when the whole name matches the pattern, case ignored. Parentheses in
// the name are removed first, as the pattern loses its own. A pattern that does
// not compile is logged and matches nothing.
bool matchTableNamePattern(const wchar_t* pattern, const std::wstring& name);

// When name contains "/", every occurrence of name in text is replaced by name
// with each "/" written "\/" (the form a catalog path uses inside a name).
void escapeSlashesInName(std::wstring& text, const std::wstring& name);
