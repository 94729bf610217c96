#include "reports/ReportSqlText.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"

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
    static const boost::wregex re =
        perl(LR"re((SELECT\s*)(((\"[^\"]*\")|(\([^\)]*\))|(?=FROM)|[\s\S])+)(FROM))re", true);
    return re;
}

const boost::wregex& selectOnly()
{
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

bool replaceFirst(std::wstring& text, const std::wstring& what, const std::wstring& with)
{
    const size_t at = text.find(what);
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
    return alias.find(L"s_") != std::wstring::npos && numberAt(alias, 2, value);
}

void logPatternFailure(const wchar_t* prefix, const std::exception& e)
{
    if (dynamic_cast<const boost::regex_error*>(&e))
        KSLOG(TL_ERROR, L"%wsRegex Exception : [%hs]", prefix, e.what());
    else
        KSLOG(TL_ERROR, L"%wsException : [%hs]", prefix, e.what());
}

} // namespace reportsql
