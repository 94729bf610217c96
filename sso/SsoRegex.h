// Regular expressions of the single-sign-on flows: ECMAScript syntax over wide
// text, "." never crosses a line end, "^"/"$" only at the ends of the text.
#pragma once
#include "core/TextHelpers.h"
#include "core/TraceLog.h"

#include <boost/regex.hpp>

#include <string>

inline boost::wregex ssoRegex(const std::wstring& pattern, bool ignoreCase)
{
    boost::wregex::flag_type flags = boost::regex::perl | boost::regex::no_mod_m | boost::regex::no_mod_s;
    if (ignoreCase)
        flags |= boost::regex::icase;
    boost::wregex re;
    re.imbue(utf8Locale());
    re.assign(pattern, flags);
    return re;
}

// Logs a regular-expression error with the first text for a bad repetition and
// the second for any other error (both take the error's text as %hs).
inline void logRegexError(const boost::regex_error& e, const wchar_t* badRepetition, const wchar_t* other)
{
    KSLOG(TL_ERROR, e.code() == boost::regex_constants::error_badrepeat ? badRepetition : other, std::string(e.what()));
}
