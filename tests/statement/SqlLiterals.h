// The literals of a client's SQL text, and the check that a rewrite keeps
// them: every string, number, date and time literal of the client's text
// must reach the text sent unchanged, except the numbers a rule consumes by
// design (TOP n, LIMIT n, GROUP BY / ORDER BY ordinals). A rule that drops
// another literal says so in its own test case.
//
// The reader here is the tests' own, written from SQL's grammar rather than
// from the rewriters' code: '...' strings (doubled quotes kept), numbers with
// their fraction and exponent, a sign that cannot be an operator kept with its
// number; "..." names and words are skipped whole (the 40 of "column40" is no
// number). Escapes such as {d '2020-01-02'} count through their string.
#pragma once
#include "core/TextHelpers.h"

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace sqlliterals
{

struct Token {
    enum Kind { Word, Name, String, Number, Other } kind;
    std::wstring text;
};

inline bool isWordStart(wchar_t c)
{
    return std::iswalpha(static_cast<wint_t>(c)) || c == L'_';
}

inline bool isWordPart(wchar_t c)
{
    return std::iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'$' || c == L'#' || c == L'@';
}

inline std::wstring upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

// Words after which a sign starts a number instead of subtracting.
inline bool isKeyword(const std::wstring& word)
{
    static const wchar_t* const kKeywords[] = {L"SELECT", L"BY",   L"WHERE", L"AND",  L"OR",     L"NOT",
                                               L"WHEN",   L"THEN", L"ELSE",  L"IN",   L"HAVING", L"ON",
                                               L"CASE",   L"TOP",  L"LIMIT", L"LIKE", L"BETWEEN"};
    const std::wstring u = upper(word);
    return std::any_of(std::begin(kKeywords), std::end(kKeywords), [&](const wchar_t* k) { return u == k; });
}

inline std::vector<Token> tokens(const std::wstring& text)
{
    std::vector<Token> out;
    size_t i = 0;
    auto digits = [&](size_t at) {
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9')
            ++at;
        return at;
    };
    while (i < text.size()) {
        const wchar_t c = text[i];
        if (std::iswspace(static_cast<wint_t>(c))) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        Token::Kind kind = Token::Other;
        if (c == L'\'' || c == L'"') {
            // A doubled quote stays inside.
            for (;;) {
                const size_t close = text.find(c, end);
                end = close == std::wstring::npos ? text.size() : close + 1;
                if (close == std::wstring::npos || end >= text.size() || text[end] != c)
                    break;
                ++end;
            }
            kind = c == L'"' ? Token::Name : Token::String;
        } else if (isWordStart(c)) {
            while (end < text.size() && isWordPart(text[end]))
                ++end;
            kind = Token::Word;
        } else if ((c >= L'0' && c <= L'9') ||
                   (c == L'.' && i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9')) {
            end = digits(i);
            if (end < text.size() && text[end] == L'.')
                end = digits(end + 1);
            if (end < text.size() && (text[end] == L'e' || text[end] == L'E')) {
                size_t e = end + 1;
                if (e < text.size() && (text[e] == L'+' || text[e] == L'-'))
                    ++e;
                if (digits(e) > e)
                    end = digits(e);
            }
            kind = Token::Number;
            // A sign right in front of the number, where no operand precedes it.
            const bool signed_ = i > 0 && (text[i - 1] == L'-' || text[i - 1] == L'+') && !out.empty() &&
                                 out.back().text == std::wstring(1, text[i - 1]);
            if (signed_) {
                const Token* before = out.size() >= 2 ? &out[out.size() - 2] : nullptr;
                const bool operand = before && (before->kind == Token::Number || before->kind == Token::String ||
                                                before->kind == Token::Name || before->text == L")" ||
                                                (before->kind == Token::Word && !isKeyword(before->text)));
                if (!operand) {
                    const std::wstring sign = out.back().text;
                    out.pop_back();
                    out.push_back({Token::Number, sign + text.substr(i, end - i)});
                    i = end;
                    continue;
                }
            }
        }
        out.push_back({kind, text.substr(i, end - i)});
        i = end;
    }
    return out;
}

// The literals of the text, in order; with consumedByDesign set, without the
// numbers TOP and LIMIT take and the GROUP BY / ORDER BY ordinals (integers
// standing alone as a whole item of the clause).
inline std::vector<std::wstring> literals(const std::wstring& text, bool skipConsumed)
{
    const std::vector<Token> all = tokens(text);
    std::vector<std::wstring> out;
    bool inByList = false;
    int depth = 0;
    int listDepth = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const Token& t = all[i];
        const std::wstring word = t.kind == Token::Word ? upper(t.text) : std::wstring();
        if (t.text == L"(")
            ++depth;
        if (t.text == L")") {
            if (inByList && depth == listDepth)
                inByList = false;
            --depth;
        }
        if (word == L"BY" && i > 0 && (upper(all[i - 1].text) == L"GROUP" || upper(all[i - 1].text) == L"ORDER")) {
            inByList = true;
            listDepth = depth;
            continue;
        }
        static const wchar_t* const kClauseStarts[] = {L"HAVING", L"ORDER",     L"GROUP",  L"UNION", L"LIMIT",
                                                       L"FETCH",  L"OFFSET",    L"EXCEPT", L"MINUS", L"WHERE",
                                                       L"FROM",   L"INTERSECT", L"SELECT"};
        if (inByList && std::any_of(std::begin(kClauseStarts), std::end(kClauseStarts),
                                    [&](const wchar_t* k) { return word == k; }))
            inByList = false;
        if (t.kind != Token::String && t.kind != Token::Number)
            continue;
        if (skipConsumed && t.kind == Token::Number) {
            const std::wstring before = i > 0 ? upper(all[i - 1].text) : std::wstring();
            if (before == L"TOP" || before == L"LIMIT")
                continue;
            const bool integer =
                std::all_of(t.text.begin(), t.text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
            const bool startsItem = before == L"BY" || before == L",";
            const bool endsItem = i + 1 == all.size() || all[i + 1].text == L"," || all[i + 1].text == L")" ||
                                  all[i + 1].text == L";" || all[i + 1].kind == Token::Word;
            if (inByList && integer && startsItem && endsItem)
                continue;
        }
        out.push_back(t.text);
    }
    return out;
}

// The client's literals that the text sent lacks (each occurrence counted),
// "|"-joined: "" when every one arrived.
inline std::string missingLiterals(const std::wstring& client, const std::wstring& sent)
{
    std::vector<std::wstring> available = literals(sent, false);
    std::string missing;
    for (const std::wstring& literal : literals(client, true)) {
        const auto at = std::find(available.begin(), available.end(), literal);
        if (at != available.end()) {
            available.erase(at);
            continue;
        }
        missing += (missing.empty() ? "" : "|") + wideToUtf8(literal);
    }
    return missing;
}

} // namespace sqlliterals
