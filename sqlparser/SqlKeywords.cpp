// Keyword classifiers of the scanner: case-insensitive tables from word to
// token code, built once on first use and only read afterwards.
#include "core/AsciiText.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlScanner.h"

#include "SqlGrammar.hpp"

#include <map>

namespace kssqlparser
{

namespace
{

// Maps scanner words to grammar token codes through tables whose comparator ignores ASCII case.
// Each classifier looks the word up in its own static tables; getParserToken returns just the
// code, while the other two also create the tree node for a matched word when the caller passes a
// place for it. Code 0 means no match: the classifier then logs an error and leaves the caller's
// value pointer as it was.
struct AsciiLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const char x = lowerAsciiChar(a[i]);
            const char y = lowerAsciiChar(b[i]);
            // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is
            // signed on the platform.
            if (x != y)
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
        // With an equal common part the shorter word comes first, so timestamp sorts before
        // timestampadd and the two stay different keys.
        return a.size() < b.size();
    }
};

using KeywordTable = std::map<std::string, int, AsciiLess>;

int lookUp(const KeywordTable& table, const char* text)
{
    // The map's key is a std::string, which must not be built from a null pointer.
    if (!text)
        return 0;
    auto it = table.find(text);
    return it == table.end() ? 0 : it->second;
}

void logMissing(const char* classifier, const char* text)
{
    KSLOG(TL_ERROR, L"%hs: token not in map [%hs]", classifier, text ? text : "");
}

} // namespace

int getParserToken(const char* text)
{
    static const KeywordTable table = {
        {"join", TK_JOIN},
        {"cross", TK_CROSS},
        {"natural", TK_NATURAL},
        {"inner", TK_INNER},
        {"full", TK_FULL},
        {"left", TK_LEFT},
        {"right", TK_RIGHT},
        {"outer", TK_OUTER},
        {"on", TK_ON},
        {"top", TK_TOP},
        {"date", TK_SQL_DATE},
        {"timestamp", TK_SQL_TIMESTAMP},
        {"integer", TK_SQL_INTEGER},
        {"{", TK_LEFT_CURLY_BRACKET},
        {"}", TK_RIGHT_CURLY_BRACKET},
        {"fn", TK_FNSQL},
    };
    const int code = lookUp(table, text);
    if (code == 0)
        logMissing("getParserToken", text);
    return code;
}

int getParserToken_Function(const char* text, CSqlBase** value, SqlParserContext* context)
{
    static const KeywordTable table = {
        {"cast", TK_SQL_FUNCTION_CAST},
        {"substring", TK_SQL_FUNCTION_SUBSTRING},
        {"trim", TK_SQL_FUNCTION_TRIM},
        {"evaluate", TK_SQL_FUNCTION_EVALUATE},
        {"rank", TK_SQL_FUNCTION_RANK},
        {"extract", TK_SQL_FUNCTION_EXTRACT},
        {"timestampadd", TK_SQL_FUNCTION_TIMESTAMPADD},
        {"truncate", TK_SQL_FUNCTION_TRUNCATE},
    };
    const int code = lookUp(table, text);
    if (code == 0) {
        logMissing("getParserToken_Function", text);
        return 0;
    }
    // The node gets the word as the client wrote it, not the lower-case form of the table. It is a
    // plain new, so the caller has to take ownership.
    if (value)
        *value = new CSqlFunction(context, text, NK_FUNCTION);
    return code;
}

int getParserToken_ExprKeywords(const char* text, CSqlBase** value, SqlParserContext* context)
{
    static const KeywordTable operators = {
        {"leading", TK_LEADING},
        {"trailing", TK_TRAILING},
        {"both", TK_BOTH},
        {"for", TK_FOR},
    };
    // Kept apart from the operators because a match creates a node of another kind.
    static const KeywordTable nulls = {
        {"null", TK_SQL_NULL},
    };
    int code = lookUp(operators, text);
    if (code != 0) {
        if (value)
            *value = new CSqlExpression(context, NK_EXPR_LOGIC, text);
        return code;
    }
    code = lookUp(nulls, text);
    if (code != 0) {
        if (value)
            *value = new CSqlExpression(context, NK_EXPR_NULL, text);
        return TK_SQL_NULL;
    }
    logMissing("getParserToken_ExprKeywords", text);
    return 0;
}

} // namespace kssqlparser
