// What the user is told about a statement the driver cannot run or the BI
// server did not find anything for: what was wrong and what to write instead.
#pragma once
#include <string>
#include <vector>

// The statement's first keyword, upper-cased, past blanks, comments, "(" and
// an ODBC escape's "{"; empty when it does not begin with a word.
std::wstring leadingKeyword(const std::wstring& text);

// A statement the BI server answers with rows: SELECT, WITH, SELECT_PHYSICAL
// or a SET VARIABLE prefix. A text that does not begin with a word is left to
// the server.
bool readsData(const std::wstring& text);

// For a statement that is not a query.
std::wstring notAQueryMessage(const std::wstring& text);

// For a query whose subject area the driver could not find: names the
// subject area (or says the FROM clause names none, or names a table without
// double quotes) and says that names are case-sensitive and quoted; a known
// subject area that differs only in case is suggested.
std::wstring missingSubjectAreaMessage(const std::wstring& text, const std::vector<std::wstring>& knownSubjectAreas);

// For a query the driver answered without the server because it reads from
// no subject area ("SELECT 1"); empty when the query has a FROM clause.
std::wstring noSubjectAreaMessage(const std::wstring& text);

// A diagnostic message that repeats a statement (the BI server's errors echo
// the text they got) keeps the statement's first 1,000 characters and "...";
// a message still longer than 4,000 characters is cut there with "...". A
// client's message buffer stays small whatever the statement's length.
std::wstring boundStatementEcho(std::wstring message, const std::vector<const std::wstring*>& statements);
