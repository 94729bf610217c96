/*
 * Supplies the patterns and the small text tools with which report SQL is read without a full
 * parse. A caller first makes a code reading of the text with sqllexis::codeOnly, searches it with
 * searchCode, and then uses groupBegin and groupText to cut the matched part out of the real text.
 * This works only while both strings have the same length and positions. The callers pick groups
 * by number, so adding or removing a parenthesis in a pattern means changing them too. Each
 * pattern is a function-local static, compiled at its first use and shared afterwards.
 */
#include "reports/ReportSqlText.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <algorithm>
#include <climits>
#include <cwchar>

namespace reportsql
{

namespace
{

boost::wregex perl(const wchar_t* text, bool icase)
{
    return boost::wregex(text, icase ? boost::regex::perl | boost::regex::icase : boost::regex::perl);
}

} // namespace

const boost::wregex& selectFrom()
{
    // A repetition ends once a round matches nothing, so the empty look-ahead stops the list at
    // the first FROM outside quotes and parentheses. Group 2 is the select list. The parenthesis
    // branch ends at the first closing one and does not follow nesting.
    static const boost::wregex re =
        perl(LR"re((SELECT\s*)(((\"[^\"]*\")|(\([^\)]*\))|(?=FROM)|[\s\S])+)(FROM))re", true);
    return re;
}

const boost::wregex& selectOnly()
{
    // The same list without requiring a FROM, so it runs to the end of the text when there is
    // none.
    static const boost::wregex re = perl(LR"re((SELECT\s*)(((\"[^\"]*\")|(\([^\)]*\))|(?=FROM)|[\s\S])+))re", true);
    return re;
}

const boost::wregex& fromTable()
{
    static const boost::wregex re = perl(LR"re((\s+FROM\s+)(\"[^\"]*\"))re", true);
    return re;
}

const boost::wregex& selectItem()
{
    static const boost::wregex re =
        perl(LR"re((\s*)(((\"[^\"]*\")|(\\(([^()]*+|(?0))*\\))|(?=s_\d+)|[\s\S])+)(s_\d+)(\s*[,]*))re", false);
    return re;
}

const boost::wregex& selectItemFlat()
{
    // The look-ahead stops at the first s_N, so one match covers one item. Group 2 is the
    // expression, group 6 the alias, and the trailing blanks and commas are consumed.
    static const boost::wregex re =
        perl(LR"re((\s*)(((\"[^\"]*\")|(\([^\)]*\))|(?=s_\d+)|[\s\S])+)(s_\d+)(\s*[,]*))re", false);
    return re;
}

const boost::wregex& threePartName()
{
    static const boost::wregex re = perl(LR"re(((\"[^\"]*\"[\.]*)\"[^\"]*\"[\.]*\"[^\"]*\")+)re", false);
    return re;
}

const boost::wregex& unionBranch()
{
    static const boost::wregex re = perl(LR"re((SELECT\s*)((?=UNION ALL)|(?=UNION)|[\s\S])+)re", true);
    return re;
}

const boost::wregex& balancedParentheses()
{
    // (?R) applies the whole pattern again at an inner parenthesis, so "(a(b)c)" is matched as one
    // piece.
    static const boost::wregex re = perl(LR"re(\(([^()]|(?R))*\))re", false);
    return re;
}

const boost::wregex& quotedPair()
{
    static const boost::wregex re = perl(LR"re((\"[^\"]*\")(.)(\"[^\"]*\"))re", false);
    return re;
}

std::wstring trimmed(const std::wstring& text)
{
    return trimWhiteSpace(text);
}

bool searchCode(const std::wstring& code, size_t from, boost::wsmatch& m, const boost::wregex& re,
                boost::regex_constants::match_flag_type flags)
{
    if (from > code.size())
        return false;
    // Tells Boost that a character exists before the start, so ^ and \b look at it instead of
    // taking from as the beginning of the text.
    if (from > 0)
        flags |= boost::match_prev_avail;
    // The match keeps iterators into code, so code must outlive m and stay unchanged while m is
    // used.
    return boost::regex_search(code.cbegin() + static_cast<std::ptrdiff_t>(from), code.cend(), m, re, flags);
}

size_t groupBegin(const std::wstring& code, const boost::wsmatch& m, int g)
{
    // Counted from the start of code, not from the position where the search began.
    return static_cast<size_t>(m[g].first - code.cbegin());
}

std::wstring groupText(const std::wstring& text, const std::wstring& code, const boost::wsmatch& m, int g)
{
    if (!m[g].matched)
        return std::wstring();
    return text.substr(groupBegin(code, m, g), static_cast<size_t>(m.length(g)));
}

size_t findAsCode(const std::wstring& text, const std::wstring& what, size_t from)
{
    if (what.empty())
        return std::wstring::npos;
    // The plain search comes first, so a text without the phrase is never split into spans.
    size_t at = text.find(what, from);
    if (at == std::wstring::npos)
        return at;
    const std::wstring code = sqllexis::codeOnly(text);
    const std::wstring whatCode = sqllexis::codeOnly(what);
    const std::vector<sqllexis::Span> spans = sqllexis::read(text);
    for (; at != std::wstring::npos; at = text.find(what, at + 1)) {
        // The same reading at that place ...
        if (code.compare(at, whatCode.size(), whatCode) != 0)
            continue;
        // ... and the place not inside a literal, name or comment that
        // began before it.
        const bool inside = std::any_of(spans.begin(), spans.end(), [at](const sqllexis::Span& span) {
            // The comparison is strict: a place where a span begins is not inside it, so a quoted
            // name can itself be searched for.
            return span.run != sqllexis::Run::Code && span.begin < at && span.end > at;
        });
        if (!inside)
            return at;
    }
    return std::wstring::npos;
}

bool replaceFirst(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    const size_t at = findAsCode(text, what);
    if (at == std::wstring::npos)
        return false;
    text.replace(at, what.size(), with);
    return true;
}

std::wstring withoutChar(const std::wstring& text, wchar_t c)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t x : text)
        if (x != c)
            out += x;
    return out;
}

// Everything from from to the end must be digits after an optional sign, so "12x" is refused. On
// failure value is left untouched.
bool numberAt(const std::wstring& text, size_t from, int32_t& value)
{
    if (from >= text.size())
        return false;
    size_t i = from;
    bool negative = false;
    if (text[i] == L'+' || text[i] == L'-')
        negative = text[i++] == L'-';
    if (i >= text.size())
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        v = v * 10 + (text[i] - L'0');
        // One more than INT_MAX is let through because -2147483648 is valid; the range check after
        // the sign refuses +2147483648. Stopping here also keeps v from overflowing on long digit
        // strings.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool aliasNumber(const std::wstring& alias, int32_t& value)
{
    // Digits are read from index 2, so s_ must in effect be the first two characters: s_12 gives
    // 12, while xs_3 and a bare s_ fail.
    return alias.find(L"s_") != std::wstring::npos && numberAt(alias, 2, value);
}

void logPatternFailure(const wchar_t* prefix, const std::exception& e)
{
    // Pattern errors are logged under their own wording; prefix names the calling function.
    if (dynamic_cast<const boost::regex_error*>(&e))
        KSLOG(TL_ERROR, L"%wsRegex Exception : [%hs]", prefix, e.what());
    else
        KSLOG(TL_ERROR, L"%wsException : [%hs]", prefix, e.what());
}

} // namespace reportsql
