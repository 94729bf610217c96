#include "core/SqlLexis.h"

namespace sqllexis
{

namespace
{

// True when the ASCII keyword (upper case) stands at i as a whole word.
bool wordAt(const std::wstring& text, size_t i, const wchar_t* keyword)
{
    if (i > 0 && isWordChar(text[i - 1]))
        return false;
    size_t k = 0;
    for (; keyword[k]; ++k) {
        if (i + k >= text.size())
            return false;
        wchar_t c = text[i + k];
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - 32);
        if (c != keyword[k])
            return false;
    }
    return i + k >= text.size() || !isWordChar(text[i + k]);
}

size_t keywordLength(const wchar_t* keyword)
{
    return std::char_traits<wchar_t>::length(keyword);
}

} // namespace

size_t skipOpenedQuotedOrComment(const std::wstring& text, size_t i)
{
    const wchar_t c = text[i];
    if (c == L'\'' || c == L'"') {
        const wchar_t* p = text.data();
        const size_t n = text.size();
        size_t j = i + 1;
        for (;;) {
            const wchar_t* quote = std::char_traits<wchar_t>::find(p + j, n - j, c);
            if (!quote)
                return n;
            j = static_cast<size_t>(quote - p);
            if (j + 1 < n && p[j + 1] == c) {
                j += 2; // a doubled quote stays inside
                continue;
            }
            return j + 1;
        }
    }
    if (c == L'-' && i + 1 < text.size() && text[i + 1] == L'-') {
        const size_t eol = text.find_first_of(L"\r\n", i + 2);
        return eol == std::wstring::npos ? text.size() : eol;
    }
    if (c == L'/' && i + 1 < text.size() && text[i + 1] == L'*') {
        const size_t close = text.find(L"*/", i + 2);
        return close == std::wstring::npos ? text.size() : close + 2;
    }
    return i;
}

std::vector<Span> read(const std::wstring& text)
{
    std::vector<Span> spans;
    size_t code = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t end = skipQuotedOrComment(text, i);
        if (end == i) {
            ++i;
            continue;
        }
        if (i > code)
            spans.push_back({Run::Code, code, i});
        const wchar_t c = text[i];
        spans.push_back({c == L'\'' ? Run::Literal : c == L'"' ? Run::Name : Run::Comment, i, end});
        i = code = end;
    }
    if (code < text.size())
        spans.push_back({Run::Code, code, text.size()});
    return spans;
}

namespace
{

// Writes into out (which holds a copy of text) the masks described in the
// header.
void mask(const std::wstring& text, std::wstring& out, bool names)
{
    // Bit c set for the characters that can open a literal, a name or a
    // comment (all below 64), so plain code costs one or two tests.
    constexpr unsigned long long kOpeners = (1ULL << L'\'') | (1ULL << L'"') | (1ULL << L'-') | (1ULL << L'/');
    const wchar_t* in = text.data();
    wchar_t* o = &out[0];
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const wchar_t c = in[i];
        if (static_cast<unsigned long>(c) >= 64 || !((kOpeners >> c) & 1)) {
            ++i;
            continue;
        }
        const size_t end = skipOpenedQuotedOrComment(text, i);
        if (end == i) {
            ++i;
            continue;
        }
        if (c == L'"' && !names) {
            // The name kept, but a doubled quote inside it hidden: the only
            // quotes left open and close names, so a pattern that matches a
            // quoted name never starts or ends inside one.
            const size_t inner = end - (end > i + 1 && in[end - 1] == c ? 1 : 0);
            for (size_t j = i + 1; j < inner; ++j)
                if (in[j] == L'"')
                    o[j] = L'x';
            i = end;
            continue;
        }
        if (c == L'\'' || c == L'"') {
            const size_t inner = end - (end > i + 1 && in[end - 1] == c ? 1 : 0);
            for (size_t j = i + 1; j < inner; ++j)
                o[j] = L'x';
        } else {
            for (size_t j = i; j < end; ++j)
                o[j] = L' ';
        }
        i = end;
    }
}

// The rules of one rewrite ask for the masked copy of the same text again and
// again (each keyword rule matches on it, and most leave the text as it was),
// so the last text and its copy are kept per thread, one pair per kind of
// mask, and the copy is made again only when the text changed.
const std::wstring& masked(const std::wstring& text, bool names)
{
    struct Kept {
        std::wstring original;
        std::wstring masked;
    };
    thread_local Kept kept[2];
    Kept& k = kept[names ? 1 : 0];
    if (k.original.size() != text.size() || k.original != text) {
        k.original = text;
        k.masked = text;
        mask(text, k.masked, names);
    }
    return k.masked;
}

} // namespace

std::wstring codeOnly(const std::wstring& text)
{
    return masked(text, true);
}

std::wstring withoutLiterals(const std::wstring& text)
{
    return masked(text, false);
}

const std::wstring& keptCodeOnly(const std::wstring& text)
{
    return masked(text, true);
}

const std::wstring& keptWithoutLiterals(const std::wstring& text)
{
    return masked(text, false);
}

std::wstring withoutTrailingSeparators(const std::wstring& text)
{
    const std::vector<Span> spans = read(text);
    size_t end = text.size();
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        if (span->run == Run::Comment) {
            end = span->begin;
            continue;
        }
        if (span->run != Run::Code)
            break;
        size_t i = span->end;
        while (i > span->begin && (text[i - 1] == L';' || text[i - 1] == L' ' || text[i - 1] == L'\t' ||
                                   text[i - 1] == L'\r' || text[i - 1] == L'\n'))
            --i;
        end = i;
        if (i > span->begin)
            break;
    }
    return text.substr(0, end);
}

std::vector<std::pair<size_t, size_t>> setOperationBranches(const std::wstring& text)
{
    std::vector<std::pair<size_t, size_t>> branches;
    static const wchar_t* const kSetOperators[] = {L"UNION", L"INTERSECT", L"EXCEPT", L"MINUS"};
    static const wchar_t* const kWholeClauses[] = {L"ORDER", L"LIMIT", L"FETCH"};
    size_t start = 0;
    size_t tail = text.size();
    int depth = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t end = skipQuotedOrComment(text, i);
        if (end != i) {
            i = end;
            continue;
        }
        const wchar_t c = text[i];
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        if (depth == 0 && isWordChar(c) && (i == 0 || !isWordChar(text[i - 1]))) {
            bool found = false;
            for (const wchar_t* op : kSetOperators) {
                if (!wordAt(text, i, op))
                    continue;
                branches.emplace_back(start, i);
                size_t j = i + keywordLength(op);
                size_t k = j;
                while (k < text.size() && (text[k] == L' ' || text[k] == L'\t' || text[k] == L'\r' || text[k] == L'\n'))
                    ++k;
                if (wordAt(text, k, L"ALL"))
                    j = k + 3;
                else if (wordAt(text, k, L"DISTINCT"))
                    j = k + 8;
                start = j;
                tail = text.size();
                i = j;
                found = true;
                break;
            }
            if (found)
                continue;
            if (tail == text.size())
                for (const wchar_t* clause : kWholeClauses)
                    if (wordAt(text, i, clause)) {
                        tail = i;
                        break;
                    }
        }
        ++i;
    }
    branches.emplace_back(start, branches.empty() ? text.size() : tail);
    return branches;
}

} // namespace sqllexis
