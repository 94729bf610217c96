/*
 * Words the messages a user sees when a statement is no query or its subject area cannot be found,
 * and shortens statements echoed in error texts. It scans the SQL by hand instead of parsing it,
 * so it also copes with text that is not valid SQL. One path reads the leading keyword to tell
 * queries from other statements; the other finds FROM, splits the dotted name after it and
 * compares the subject area with the known names. The functions keep no state between calls.
 */
#include "odbc/QueryMessages.h"

#include "core/TextHelpers.h"

#include <cwctype>
#include <vector>

namespace
{

const wchar_t kNamesRule[] =
    L"Subject area and table names are case-sensitive and are written in double quotes, as the catalog shows "
    L"them: FROM \"Subject Area\".\"Table\".";

// Position past blanks and comments from `at`.
size_t skipBlanks(const std::wstring& text, size_t at)
{
    // Loops because blanks and comments may alternate. A comment that is never closed swallows the
    // rest of the text, so the result can be text.size() and callers must test it before indexing.
    while (at < text.size()) {
        if (std::iswspace(text[at])) {
            ++at;
        } else if (text.compare(at, 2, L"--") == 0) {
            const size_t end = text.find(L'\n', at);
            at = end == std::wstring::npos ? text.size() : end + 1;
        } else if (text.compare(at, 2, L"/*") == 0) {
            const size_t end = text.find(L"*/", at + 2);
            at = end == std::wstring::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

bool isWordChar(wchar_t c)
{
    return std::iswalnum(c) || c == L'_';
}

std::wstring upper(std::wstring s)
{
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// The word at `at` (upper-cased) and the position after it.
std::wstring wordAt(const std::wstring& text, size_t& at)
{
    // When no word starts here, the result is empty and the position does not move.
    const size_t start = at;
    while (at < text.size() && isWordChar(text[at]))
        ++at;
    return upper(text.substr(start, at - start));
}

// The position just after the first FROM keyword outside quotes, or npos.
size_t afterFrom(const std::wstring& text)
{
    // A doubled quote inside a quoted name closes and reopens the quote at once, so "a""from" is
    // still skipped as a whole.
    wchar_t quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == L'"' || c == L'\'') {
            quote = c;
            continue;
        }
        // Both neighbours are checked so that FROM_DATE or VALID_FROM does not count as the
        // keyword, while FROM"Sales" does, a quote being no word character.
        if ((i == 0 || !isWordChar(text[i - 1])) && upper(text.substr(i, 4)) == L"FROM" &&
            (i + 4 >= text.size() || !isWordChar(text[i + 4])))
            return i + 4;
    }
    return std::wstring::npos;
}

// The parts of the FROM item's dotted name, each without its quotes; quoted
// tells whether the parts were quoted, one by one.
std::vector<std::wstring> fromNameParts(const std::wstring& text, size_t at, std::vector<bool>& quoted)
{
    // Parts and quoted grow together, one entry each per part. An item that starts with neither a
    // quote nor a word, such as a subquery's parenthesis, gives no parts.
    std::vector<std::wstring> parts;
    for (int guard = 0; guard < 8; ++guard) {
        at = skipBlanks(text, at);
        if (at < text.size() && text[at] == L'"') {
            std::wstring part;
            size_t i = at + 1;
            for (; i < text.size(); ++i) {
                // A doubled quote stands for one quote in the name: the inner i++ steps over the
                // first and the loop over the second, so "a""b" gives a"b.
                if (text[i] == L'"' && i + 1 < text.size() && text[i + 1] == L'"')
                    part += text[i++];
                else if (text[i] == L'"')
                    break;
                else
                    part += text[i];
            }
            parts.push_back(part);
            quoted.push_back(true);
            // After an unclosed quote this is one past the text's end; the bounds tests that
            // follow then end the loop.
            at = i + 1;
        } else {
            const size_t start = at;
            while (at < text.size() && isWordChar(text[at]))
                ++at;
            if (at == start)
                break;
            parts.push_back(text.substr(start, at - start));
            quoted.push_back(false);
        }
        at = skipBlanks(text, at);
        if (at >= text.size() || text[at] != L'.')
            break;
        ++at;
    }
    return parts;
}

} // namespace

std::wstring leadingKeyword(const std::wstring& text)
{
    // Opening parentheses and braces are passed over, with blanks or comments between them, so "(
    // (select 1))" gives SELECT.
    size_t at = skipBlanks(text, 0);
    while (at < text.size() && (text[at] == L'(' || text[at] == L'{'))
        at = skipBlanks(text, at + 1);
    return wordAt(text, at);
}

bool readsData(const std::wstring& text)
{
    const std::wstring keyword = leadingKeyword(text);
    // Text without a leading word counts as reading data, so a false result means there is a
    // keyword for notAQueryMessage to name.
    if (keyword.empty() || keyword == L"SELECT" || keyword == L"WITH" || keyword == L"SELECT_PHYSICAL")
        return true;
    if (keyword == L"SET") {
        size_t at = skipBlanks(text, 0);
        // Called only to move the position past SET; the next word then decides, so SET VARIABLE
        // passes and any other SET does not.
        wordAt(text, at);
        at = skipBlanks(text, at);
        return wordAt(text, at) == L"VARIABLE";
    }
    return false;
}

std::wstring notAQueryMessage(const std::wstring& text)
{
    return L"Quorvane reads data only: it runs SELECT queries on the BI server's subject areas, and this statement "
           L"begins with " +
           leadingKeyword(text) + L". Tables cannot be created or changed through the driver.";
}

std::wstring noSubjectAreaMessage(const std::wstring& text)
{
    // An empty result tells the caller that the text has a FROM and this message does not apply.
    if (afterFrom(text) != std::wstring::npos)
        return std::wstring();
    return std::wstring(L"The query reads from no subject area: the BI server answers queries on the tables of its "
                        L"subject areas. ") +
           kNamesRule;
}

std::wstring missingSubjectAreaMessage(const std::wstring& text, const std::vector<std::wstring>& knownSubjectAreas)
{
    const size_t from = afterFrom(text);
    if (from == std::wstring::npos)
        return noSubjectAreaMessage(text);
    std::vector<bool> quoted;
    const std::vector<std::wstring> parts = fromNameParts(text, from, quoted);
    // A lone bare word names no subject area; a dotted name is read as
    // written, with or without quotes; three parts begin with the catalog.
    if (parts.empty() || (parts.size() == 1 && !quoted[0])) {
        return L"The table " + (parts.empty() ? std::wstring(L"after FROM") : parts[0]) +
               L" is not written in double quotes, so the subject area is not known. " + kNamesRule;
    }
    // The subject area stands just before the table: "Sales"."Orders" gives Sales by the first
    // part, and "Cat"."Sales"."Orders" gives it by the last but one.
    const std::wstring name = parts.size() >= 3 ? parts[parts.size() - 2] : parts[0];
    std::wstring message =
        L"The subject area \"" + name + L"\" does not exist, or the user may not read it. " + kNamesRule;
    for (const std::wstring& known : knownSubjectAreas) {
        // Only a difference in case earns a hint: sales finds Sales, but an identical name is not
        // offered back. The first match wins.
        if (known != name && upper(known) == upper(name)) {
            message += L" Did you mean \"" + known + L"\"?";
            break;
        }
    }
    return message;
}

std::wstring boundStatementEcho(std::wstring message, const std::vector<const std::wstring*>& statements)
{
    constexpr size_t kEchoChars = 1000;
    constexpr size_t kMessageChars = 4000;
    const std::wstring ellipsis = L"...";
    // Masked before any cut: no cut leaves the start of a secret behind.
    message = maskAddressSecretsForText(message);
    for (const std::wstring* statement : statements) {
        if (!statement || statement->size() <= kEchoChars)
            continue;
        const std::wstring shortened = statement->substr(0, kEchoChars) + ellipsis;
        // The search resumes after the replacement, not inside it. A statement of 1001 characters
        // ending in a full stop is itself the start of its shortened form, so searching from the
        // same place again would never end.
        for (size_t at = message.find(*statement); at != std::wstring::npos;
             at = message.find(*statement, at + shortened.size()))
            message.replace(at, statement->size(), shortened);
    }
    // Caps what is left, such as an echo that differs from the statement and was not found above;
    // the result has at most 4003 characters with the ellipsis.
    if (message.size() > kMessageChars)
        message = message.substr(0, kMessageChars) + ellipsis;
    return message;
}
