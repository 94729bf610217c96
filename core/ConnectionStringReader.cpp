#include "core/ConnectionStringReader.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <cwctype>

namespace
{

// A value in braces as ODBC writes it: "}}" inside stands for one "}".
std::wstring unescapeBraces(const std::wstring& inner)
{
    std::wstring out;
    out.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == L'}' && i + 1 < inner.size() && inner[i + 1] == L'}')
            ++i;
    }
    return out;
}

std::wstring trimBlanks(const std::wstring& text)
{
    size_t from = 0, to = text.size();
    while (from < to && std::iswspace(text[from]))
        ++from;
    while (to > from && std::iswspace(text[to - 1]))
        --to;
    return text.substr(from, to - from);
}

// The name stretch of an attribute whose keyword starts at keywordAt, the
// text before it read from `from` on: it starts after the last ";".
void placeName(const std::wstring& text, size_t from, size_t keywordAt, size_t equalsAt, ConnectionAttribute& item)
{
    const size_t semicolon = keywordAt > from ? text.rfind(L';', keywordAt - 1) : std::wstring::npos;
    item.nameAt = semicolon != std::wstring::npos && semicolon >= from ? semicolon + 1 : from;
    item.writtenName = trimBlanks(text.substr(item.nameAt, equalsAt - item.nameAt));
}

ConnectionAttributes readBySplitting(const std::wstring& text)
{
    ConnectionAttributes out;
    out.exact = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos)
            end = text.size();
        const size_t eq = text.find(L'=', start);
        if (eq != std::wstring::npos && eq < end) {
            ConnectionAttribute item;
            item.keyword = text.substr(start, eq - start);
            item.nameAt = start;
            item.writtenName = trimBlanks(item.keyword);
            item.valueAt = eq + 1;
            item.valueLength = end - eq - 1;
            const std::wstring value = text.substr(eq + 1, end - eq - 1);
            item.value = value.substr(0, value.find(L'='));
            out.items.push_back(std::move(item));
        }
        start = end + 1;
    }
    return out;
}

} // namespace

ConnectionAttributes readConnectionAttributes(const std::wstring& text)
{
    try {
        static const boost::wregex attribute(
            L"(?<![\\w-])(\\w*)(=)((\\{(?:[^}]|\\}\\})*\\}(?=\\s*;|\\s*$))|\\{(?:.(?!;\\w*=))*\\}|[^;]*)",
            boost::regex::perl | boost::regex::icase);
        static const boost::wregex braces(L"^\\{(.*)\\}$", boost::regex::perl | boost::regex::icase);
        ConnectionAttributes out;
        auto begin = text.cbegin();
        const auto end = text.cend();
        boost::wsmatch match;
        while (begin != end && boost::regex_search(begin, end, match, attribute)) {
            ConnectionAttribute item;
            item.keyword = match[1].str();
            const size_t from = static_cast<size_t>(begin - text.cbegin());
            const size_t keywordAt = static_cast<size_t>(match[1].first - text.cbegin());
            placeName(text, from, keywordAt, static_cast<size_t>(match[2].first - text.cbegin()), item);
            item.valueAt = static_cast<size_t>(match[3].first - text.cbegin());
            item.valueLength = static_cast<size_t>(match[3].length());
            item.value = match[4].matched ? unescapeBraces(match[4].str().substr(1, match[4].length() - 2))
                                          : boost::regex_replace(match[3].str(), braces, L"$1");
            out.items.push_back(std::move(item));
            begin = match[0].second;
        }
        return out;
    } catch (const std::exception&) {
        return readBySplitting(text);
    }
}

bool isSecretAttributeName(const std::wstring& writtenName)
{
    return boost::algorithm::iends_with(writtenName, L"PWD") || boost::algorithm::iends_with(writtenName, L"PASSWORD");
}
