#include "statement/rules/BlockTextRules.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "statement/rules/RewriteRegex.h"

#include <algorithm>
#include <vector>

namespace rewrite
{

namespace
{

const wchar_t* const kProbePhrases[] = {
    L"CREATE LOCAL",    L"INSERT INTO",     L"CREATE INDEX", L"DROP TABLE",
    L"AS \"SUBQUERY\"", L"AS \"CHECKTOP\"", L"AS CHECKTEMP", L"SELECT \"SUBCOL\" AS \"COL\"",
};

using sqllexis::isWordChar;

// The statement's tokens: words, quoted names and literals whole, every other
// character on its own; white space separates and comments are no tokens.
std::vector<std::wstring> sqlTokens(const std::wstring& text)
{
    std::vector<std::wstring> tokens;
    size_t i = 0;
    while (i < text.size()) {
        const wchar_t c = text[i];
        size_t end = i + 1;
        if (isWhiteSpaceChar(c)) {
            ++i;
            continue;
        }
        const size_t skipped = sqllexis::skipQuotedOrComment(text, i);
        if (skipped != i && c != L'"' && c != L'\'') {
            i = skipped; // a comment is no token
            continue;
        }
        if (skipped != i) {
            end = skipped;
        } else if (isWordChar(c)) {
            while (end < text.size() && isWordChar(text[end]))
                ++end;
        }
        tokens.push_back(text.substr(i, end - i));
        i = end;
    }
    return tokens;
}

} // namespace

bool isClientProbe(const std::wstring& text, bool escapeIgnoringCase)
{
    if (text == L"SELECT 1")
        return true;
    // A phrase's tokens are words of the text: a text that holds none of
    // the phrases' last words is not tokenised.
    bool anyLastWord = false;
    for (const wchar_t* phrase : kProbePhrases) {
        const std::wstring last = sqlTokens(phrase).back();
        anyLastWord = anyLastWord || text.find(last) != std::wstring::npos;
    }
    if (anyLastWord) {
        const std::vector<std::wstring> tokens = sqlTokens(text);
        for (const wchar_t* phrase : kProbePhrases) {
            const std::vector<std::wstring> wanted = sqlTokens(phrase);
            if (std::search(tokens.begin(), tokens.end(), wanted.begin(), wanted.end()) != tokens.end())
                return true;
        }
    }
    static const Pattern exact =
        compile(L"^(\\s*SELECT\\s*)(\\{[^\\}]*\\})(\\s*AS\\s*)(\\\"COL\\\")$", Dialect::Ecma, false);
    static const Pattern anyCase =
        compile(L"^(\\s*SELECT\\s*)(\\{[^\\}]*\\})(\\s*AS\\s*)(\\\"COL\\\")$", Dialect::Ecma, true);
    return search(text, escapeIgnoringCase ? anyCase : exact);
}

bool replaceSumOneProbe(std::wstring& text)
{
    // Found in the code: the quoted name "COL" reads as "xxx" there, and the
    // text at the place found must be the probe itself.
    static const std::wstring sumOne = L"SUM(1) AS \"COL\"";
    static const std::wstring sumOneInCode = L"SUM(1) AS \"xxx\"";
    if (text.find(sumOne) == std::wstring::npos)
        return false;
    const std::wstring& code = sqllexis::keptCodeOnly(text);
    for (size_t at = code.find(sumOneInCode); at != std::wstring::npos; at = code.find(sumOneInCode, at + 1)) {
        if (text.compare(at, sumOne.size(), sumOne) != 0)
            continue;
        text.replace(at, sumOne.size(), L"*");
        return true;
    }
    return false;
}

void dropKsidJoinConditions(std::wstring& text)
{
    static const Pattern ksidJoin =
        compile(L"(\\s+ON\\s+)(\\()(\\s*)(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSID\")(\\s*)(=)(\\s*)"
                L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSID\")(\\s*)(\\))",
                Dialect::Ecma, false);
    if (text.find(L"\"KSID\"") != std::wstring::npos)
        text = replaceAllOutsideLiterals(text, ksidJoin, L"");
}

namespace
{

// HAVING followed by COUNT (maybe after "("), in any letter case: the only
// texts the probe patterns can match. A character outside ASCII, which the
// patterns' case folding might read as a letter of those words, leaves the
// answer to them.
bool havingCountAhead(const std::wstring& text)
{
    auto wordAt = [&](size_t i, const wchar_t* word) {
        for (size_t k = 0; word[k]; ++k, ++i)
            if (i >= text.size() || (text[i] | 0x20) != word[k])
                return false;
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0x80)
            return true;
        if (!wordAt(i, L"having"))
            continue;
        size_t j = i + 6;
        while (j < text.size() && isWhiteSpaceChar(text[j]))
            ++j;
        if (j < text.size() && text[j] == L'(')
            ++j;
        while (j < text.size() && isWhiteSpaceChar(text[j]))
            ++j;
        if (wordAt(j, L"count"))
            return true;
    }
    return false;
}

} // namespace

void dropHavingCountProbes(std::wstring& text)
{
    // Only the "> 0" probe form is removed, and only when no further
    // condition is joined to it: any other HAVING COUNT filters rows.
    static const Pattern havingCount =
        compile(L"(\\s+)(Having\\s+Count\\s*)((\\(\\d+\\))|\\d+)(\\s*>\\s*0)(?![\\w.])(?!\\s+(AND|OR)\\b)",
                Dialect::Ecma, true);
    static const Pattern havingCountParen =
        compile(L"(\\s+)(Having\\s+\\()(\\s*Count\\s*)((\\(\\d+\\))|\\d+)(\\s*>\\s*0)(\\s*\\))", Dialect::Ecma, true);
    if (!holdsKeyword(text, L"having", true) || !havingCountAhead(text))
        return;
    // A match starts with the blanks before a HAVING of the code: the
    // matcher is asked there only, not at every blank of a long statement.
    // A letter that the patterns' case folding may read as an ASCII one, or
    // white space outside ASCII, leaves the whole text to the matcher.
    auto places = [](const std::wstring& t, std::vector<size_t>& out) {
        const std::wstring& code = sqllexis::keptCodeOnly(t);
        out.clear();
        for (size_t i = 0; i < code.size(); ++i) {
            const wchar_t c = code[i];
            if (c >= 0x80 && (c == 0x130 || c == 0x131 || c == 0x17F || c == 0x212A || isWhiteSpaceChar(c)))
                return false;
            if ((code[i] | 0x20) != L'h' || (i > 0 && sqllexis::isWordChar(code[i - 1])) || i == 0 ||
                !isWhiteSpaceChar(code[i - 1]) || code.size() - i < 6)
                continue;
            size_t k = 1;
            while (k < 6 && (code[i + k] | 0x20) == L"having"[k])
                ++k;
            if (k < 6)
                continue;
            size_t start = i;
            while (start > 0 && isWhiteSpaceChar(code[start - 1]))
                --start;
            out.push_back(start);
        }
        return true;
    };
    std::vector<size_t> at;
    if (places(text, at))
        text = replaceAllOutsideQuotesAt(text, havingCount, L" ", at);
    else
        text = replaceAllOutsideQuotes(text, havingCount, L" ");
    if (places(text, at))
        text = replaceAllOutsideQuotesAt(text, havingCountParen, L" ", at);
    else
        text = replaceAllOutsideQuotes(text, havingCountParen, L" ");
}

void rewriteCurrentDateFunctions(std::wstring& text)
{
    static const Pattern currentDate = compile(L"\\s+(CURRENT_DATE\\(\\s*\\))", Dialect::Ecma, true);
    static const Pattern currentTime = compile(L"\\s+(CURRENT_TIME\\(\\s*\\))", Dialect::Ecma, true);
    static const Pattern currentTimestamp = compile(L"\\s+(CURRENT_TIMESTAMP\\(\\s*\\))", Dialect::Ecma, true);
    if (!holdsKeyword(text, L"current_", true))
        return;
    if (holdsKeyword(text, L"current_date", true))
        text = replaceAllOutsideQuotes(text, currentDate, L" CURDATE()");
    if (holdsKeyword(text, L"current_time", true))
        text = replaceAllOutsideQuotes(text, currentTime, L" CURTIME()");
    // The server's timestamp function; CURTIME() would drop the date.
    if (holdsKeyword(text, L"current_timestamp", true))
        text = replaceAllOutsideQuotes(text, currentTimestamp, L" NOW()");
}

void applyServerDialectRules(std::wstring& text)
{
    dropKsidJoinConditions(text);
    dropHavingCountProbes(text);
    rewriteCurrentDateFunctions(text);
    static const Pattern longVarchar = compile(L"SQL_LONGVARCHAR\\)", Dialect::Ecma, true);
    if (holdsKeyword(text, L"sql_longvarchar", true))
        text = replaceAllOutsideQuotes(text, longVarchar, L"SQL_BIGINT)");
}

bool mentionsKsidJoinGroupingOrAlias(const std::wstring& text)
{
    // Keywords in any case, with any blanks or line ends between and after
    // the words; read in the code only (a quoted name's text is hidden
    // there, its quotes kept).
    static const Pattern quotedAlias = compile(L"(\\s+AS\\s+)(\")", Dialect::Ecma, true);
    static const Pattern joinOrGrouping = compile(L"(?<![\\w])(JOIN|GROUP\\s+BY)(?![\\w])", Dialect::Ecma, true);
    // Names are read with their quotes.
    const std::wstring names = sqllexis::withoutLiterals(text);
    if (names.find(L"\"KSID") != std::wstring::npos)
        return true;
    const std::wstring& code = sqllexis::keptCodeOnly(text);
    return search(code, quotedAlias) || search(code, joinOrGrouping);
}

bool isSchemaProbe(const std::wstring& text)
{
    static const Pattern schemaProbe = compile(L"SELECT\\s+1\\s+AS\\s+\"COL\"\\s+FROM", Dialect::Ecma, true);
    return holdsKeyword(text, L"\"col\"", true) && search(sqllexis::keptWithoutLiterals(text), schemaProbe);
}

} // namespace rewrite
