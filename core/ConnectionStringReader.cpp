/*
 * Splits a connection string into attributes in one left-to-right scan, and tells by its name
 * whether an attribute holds a secret. Each round skips separators, reads a keyword, then a braced
 * or plain value, and leaves the position where the next round starts. Keywords and values are
 * cleaned copies, while the recorded positions are offsets into the text as given. Malformed
 * braces do not stop the scan; they are noted in the item.
 */
#include "core/ConnectionStringReader.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cwctype>

namespace
{

bool isBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// The stretch [from, to) of the text without the blanks at its ends.
std::wstring trimmed(const std::wstring& text, size_t from, size_t to)
{
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return text.substr(from, to - from);
}

size_t skipBlanks(const std::wstring& text, size_t at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
    return at;
}

} // namespace

ConnectionAttributes readConnectionAttributes(const std::wstring& text)
{
    ConnectionAttributes out;
    const size_t n = text.size();
    size_t at = 0;
    while (true) {
        // Past this loop the position is on neither a blank nor ";", so each round below moves it
        // forward and the scan ends. Empty attributes (";;") yield no item.
        while (at < n && (isBlank(text[at]) || text[at] == L';'))
            ++at;
        if (at >= n)
            break;
        ConnectionAttribute item;
        item.nameAt = at;
        size_t equals = at;
        while (equals < n && text[equals] != L'=' && text[equals] != L';')
            ++equals;
        item.keyword = trimmed(text, at, equals);
        if (equals >= n || text[equals] == L';') {
            // A name without "=": no value.
            item.hasValue = false;
            item.valueAt = item.endAt = equals;
            out.items.push_back(std::move(item));
            at = equals;
            continue;
        }
        item.valueAt = equals + 1;
        const size_t open = skipBlanks(text, equals + 1);
        // A brace counts only as the first non-blank: "A=x{y;z}" has the value "x{y".
        if (open < n && text[open] == L'{') {
            size_t p = open + 1;
            while (p < n) {
                if (text[p] == L'}') {
                    // The pair is tested before the close: "{a}}b}" gives "a}b", whereas "{a}}"
                    // stays unclosed with the value "a}".
                    if (p + 1 < n && text[p + 1] == L'}') {
                        item.value += L'}';
                        p += 2;
                        continue;
                    }
                    break;
                }
                item.value += text[p++];
            }
            if (p >= n) {
                item.problem = ConnectionAttribute::Problem::Unclosed;
                item.valueLength = n - item.valueAt;
                item.endAt = at = n;
            } else {
                item.valueLength = p + 1 - item.valueAt;
                const size_t after = skipBlanks(text, p + 1);
                if (after < n && text[after] != L';') {
                    item.problem = ConnectionAttribute::Problem::TextAfterBrace;
                    const size_t semicolon = text.find(L';', after);
                    item.endAt = semicolon == std::wstring::npos ? n : semicolon;
                } else {
                    item.endAt = after;
                }
                // Not endAt: in "A={b}c;D=e" the first item ends at 6, but the next starts at 5 as
                // "c" without a value, so the ranges of items can overlap.
                at = after;
            }
        } else {
            size_t end = equals + 1;
            while (end < n && text[end] != L';')
                ++end;
            item.value = trimmed(text, equals + 1, end);
            item.valueLength = end - item.valueAt;
            item.endAt = at = end;
        }
        out.items.push_back(std::move(item));
    }
    return out;
}

bool isSecretAttributeName(const std::wstring& keyword)
{
    // Braces and blanks are no part of the name: "{PWD}" and "P WD" are
    // plainly meant as the password.
    std::wstring name;
    for (const wchar_t c : keyword)
        if (c != L'{' && c != L'}' && !std::iswspace(c))
            name += c;
    // Only the end is compared: "PWDX" does not match, nor does an empty name.
    return boost::algorithm::iends_with(name, L"PWD") || boost::algorithm::iends_with(name, L"PASSWORD");
}
