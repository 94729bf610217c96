#include "statement/RewriteSupport.h"

#include "core/TraceLog.h"

#include <climits>

namespace rewrite
{

namespace
{

// Walks text from `from` outside '...' literals and "..." names, keeping the
// parenthesis depth (counting the character at hand); the first index at
// which stop(index, depth) holds, or npos.
template <class Stop> size_t walkOutsideQuotes(const std::wstring& text, size_t from, int depth, Stop stop)
{
    for (size_t i = from; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"' || c == L'\'') {
            i = text.find(c, i + 1);
            if (i == std::wstring::npos)
                return i;
            continue;
        }
        if (c == L'(')
            ++depth;
        else if (c == L')')
            --depth;
        if (stop(i, depth))
            return i;
    }
    return std::wstring::npos;
}

} // namespace

size_t findClosingParen(const std::wstring& text, size_t from)
{
    return walkOutsideQuotes(text, from, 1, [&](size_t i, int depth) { return text[i] == L')' && depth < 1; });
}

int parenDepthAt(const std::wstring& text, size_t pos)
{
    int at = 0;
    walkOutsideQuotes(text, 0, 0, [&](size_t i, int depth) {
        if (i >= pos)
            return true;
        at = depth;
        return false;
    });
    return at;
}

int64_t rewriteTopClauses(std::wstring& text, const Pattern& top, bool outerFetchFirst)
{
    int64_t outer = 0;
    Match m;
    for (int guard = 0; guard < 1024 && searchOutsideQuotes(text, top, &m); ++guard) {
        const size_t at = static_cast<size_t>(m.position(static_cast<int>(0)));
        const size_t len = static_cast<size_t>(m.length(static_cast<int>(0)));
        const int64_t count =
            leadingRowCount(text, static_cast<size_t>(m.position(static_cast<int>(2))),
                            static_cast<size_t>(m.length(static_cast<int>(2))));
        const std::wstring fetch = L" FETCH FIRST " + std::to_wstring(count) + L" ROWS ONLY";
        if (parenDepthAt(text, at) > 0) {
            const size_t close = findClosingParen(text, at + len);
            if (close == std::wstring::npos) {
                text = text.substr(0, at) + L"select " + text.substr(at + len);
                continue;
            }
            text = text.substr(0, at) + L"select " + text.substr(at + len, close - at - len) + fetch + L" " +
                   text.substr(close);
            continue;
        }
        outer = count;
        text = text.substr(0, at) + L"select " + text.substr(at + len);
        if (outerFetchFirst)
            text += fetch;
    }
    return outer;
}

size_t findTopLevelOrderBy(const std::wstring& text)
{
    static const std::wstring kOrderBy = L"ORDER BY";
    return walkOutsideQuotes(
        text, 0, 0, [&](size_t i, int depth) { return depth == 0 && text.compare(i, kOrderBy.size(), kOrderBy) == 0; });
}

int64_t leadingRowCount(const std::wstring& text, size_t pos, size_t count)
{
    const size_t end = count == std::wstring::npos ? text.size() : std::min(text.size(), pos + count);
    int64_t value = 0;
    for (size_t i = pos; i < end && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > INT32_MAX)
            value = INT32_MAX; // stays clamped: later digits only grow it
    }
    return value;
}

void logRegexFailure(const wchar_t* op, const RegexFailure& e)
{
    const std::wstring name(op);
    if (!e.regexError())
        KSLOGBLOCKA(TL_ERROR, name + L" : Boost Other Exception :", std::string(e.what()));
    else if (e.dialect() == Dialect::Perl)
        KSLOG(TL_ERROR, name + L" : Boost Regex Exception : [%hs]", e.what());
    else if (e.badRepeat())
        KSLOG(TL_ERROR, name + L" : Regex Exception : [%hs]", e.what());
    else
        KSLOG(TL_ERROR, name + L" : Some other regex Exception : [%hs]", e.what());
}

void logRegexFailure(const RegexFailure& e)
{
    if (e.badRepeat())
        KSLOG(TL_ERROR, L"Regex Exception : [%hs]", e.what());
    else
        KSLOG(TL_ERROR, L"Some other regex Exception : [%hs]", e.what());
}

} // namespace rewrite
