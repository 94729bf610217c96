/*
 * Runs SQL statements of a BI client or server against an in-memory SQLite database filled from a
 * scenario, and reports rows, column types and errors. The constructor attaches one database per
 * subject area, and for the client dialect one per report path, so that a dotted name resolves as
 * schema and table. A statement is cut into tokens, passed through a chain of rewrites that each
 * take and return a token vector, and glued back into SQLite text. The order of the rewrites
 * matters: measures are aggregated while table names are still separate tokens, groups are added
 * after that, and functions are folded into single tokens last. The evaluation step then prepares
 * the text, steps through the rows and derives each column's type from the values it saw.
 */
#include "tests/fakes/FakeBiEvaluator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace fakebi
{
namespace
{

// Quoted is a name in double quotes and String a literal in single quotes. Word covers keywords,
// plain names and also finished SQL text that a rewrite puts in as one token.
enum class Kind { Word, Quoted, String, Number, Punct };

// One token as written: quotes and doubled quotes stay in the text, so joining the texts gives SQL
// again. A rewrite may store a whole call or join in one Word, which hides its parts from the
// passes after it.
struct Tok {
    Kind kind;
    std::string text;
};

// The cast to unsigned char is needed because toupper on a negative char is undefined, and bytes
// of UTF-8 names are negative where char is signed.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The statement's tokens; comments are dropped.
std::vector<Tok> tokenize(const std::string& sql)
{
    std::vector<Tok> out;
    size_t i = 0;
    const size_t n = sql.size();
    while (i < n) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            while (i < n && sql[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            // A block comment that is never closed swallows the rest of the statement.
            const size_t end = sql.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else if (c == '\'' || c == '"') {
            size_t j = i + 1;
            for (; j < n; ++j) {
                if (sql[j] == c) {
                    // A doubled quote is part of the text, so 'it''s' stays one token: the first
                    // quote of the pair moves j onto the second and the loop steps past both.
                    if (j + 1 < n && sql[j + 1] == c) {
                        ++j;
                        continue;
                    }
                    break;
                }
            }
            // For an unterminated literal j ends at n. The min keeps the substring within the
            // text, and i then becomes n + 1, which ends the outer loop.
            out.push_back({c == '\'' ? Kind::String : Kind::Quoted, sql.substr(i, std::min(j + 1, n) - i)});
            i = j + 1;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Letters and dots are taken along, so 1.5 and 1e5 are one token each. A leading sign
            // is not: -5 gives a Punct and a Number.
            size_t j = i;
            while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.'))
                ++j;
            out.push_back({Kind::Number, sql.substr(i, j - i)});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' || c == '@' ||
                   static_cast<unsigned char>(c) >= 0x80) {
            // Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token without
            // decoding it.
            size_t j = i;
            while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '$' ||
                             sql[j] == '#' || sql[j] == '@' || static_cast<unsigned char>(sql[j]) >= 0x80))
                ++j;
            out.push_back({Kind::Word, sql.substr(i, j - i)});
            i = j;
        } else {
            // These must stay one token because joined puts a space between tokens, and SQLite
            // does not read "< =" as an operator. A single character at the very end of the text
            // matches none of the pairs.
            static const char* const pairs[] = {"<>", "<=", ">=", "!=", "||"};
            std::string p(1, c);
            for (const char* two : pairs)
                if (sql.compare(i, 2, two) == 0)
                    p = two;
            out.push_back({Kind::Punct, p});
            i += p.size();
        }
    }
    return out;
}

// Rebuilds SQL from the tokens in [from, to), with one space between them. SQLite accepts the
// spaces this puts around dots and before parentheses. The range end is clamped to the vector, so
// the default means up to the last token, and a start at or past the end gives an empty string.
std::string joined(const std::vector<Tok>& toks, size_t from = 0, size_t to = std::string::npos)
{
    std::string out;
    to = std::min(to, toks.size());
    for (size_t i = from; i < to; ++i) {
        if (!out.empty())
            out += ' ';
        out += toks[i].text;
    }
    return out;
}

// Only the token is uppercased, so w must be passed in capitals. A name in double quotes does not
// match, even "SELECT", because its kind is Quoted.
bool isWord(const Tok& t, const char* w)
{
    return t.kind == Kind::Word && upper(t.text) == w;
}

// The check of the kind means that a parenthesis or comma inside a literal or a quoted name does
// not count, which the depth counters below rely on.
bool isPunct(const Tok& t, const char* p)
{
    return t.kind == Kind::Punct && t.text == p;
}

// Drops the first and last character and turns each doubled quote into one: "a""b" gives a"b. It
// expects a token with both quotes present.
std::string unquoted(const std::string& q)
{
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        out += q[i];
        if (q[i] == '"' && i + 2 < q.size() && q[i + 1] == '"')
            ++i;
    }
    return out;
}

// The reverse of unquoted. Catalog names pass through here before they go into SQL text, so a
// quote within a name cannot end it early.
std::string quoted(const std::string& name)
{
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The index of the parenthesis that closes the one at open (or the end).
size_t closing(const std::vector<Tok>& t, size_t open)
{
    // The parenthesis at open is counted too, so depth is 1 after the first step and reaches 0 at
    // its partner. An unmatched one gives t.size(), which callers have to check or clamp before
    // using it as an index.
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (isPunct(t[i], "("))
            ++depth;
        else if (isPunct(t[i], ")") && --depth == 0)
            return i;
    }
    return t.size();
}

// The top-level commas between two parentheses split the arguments.
std::vector<std::vector<Tok>> arguments(const std::vector<Tok>& t, size_t open, size_t close)
{
    // Starts with one empty list, so a call without arguments gives one empty argument, not zero
    // arguments.
    std::vector<std::vector<Tok>> out(1);
    int depth = 0;
    for (size_t i = open + 1; i < close; ++i) {
        if (isPunct(t[i], "("))
            ++depth;
        else if (isPunct(t[i], ")"))
            --depth;
        // A comma at a greater depth belongs to an inner call: f(a, g(b, c)) has two arguments,
        // the second being all of g(b, c).
        if (depth == 0 && isPunct(t[i], ",")) {
            out.emplace_back();
            continue;
        }
        out.back().push_back(t[i]);
    }
    return out;
}

// MINUS has to be listed because withoutTop asks this before withBranches has turned it into
// EXCEPT.
bool isSetOperator(const Tok& t)
{
    return isWord(t, "UNION") || isWord(t, "INTERSECT") || isWord(t, "EXCEPT") || isWord(t, "MINUS");
}

// Where the block that starts at its SELECT ends: at the parenthesis that
// closes its place, at a set operator of its depth, or at the end.
size_t blockEnd(const std::vector<Tok>& t, size_t select)
{
    // The count starts at 0 inside the block, so a closing parenthesis met at 0 is the one around
    // it. In "( SELECT a FROM t )" the block starts at 1 and the result is 5, one past its last
    // token; callers treat the index as exclusive.
    int depth = 0;
    for (size_t i = select + 1; i < t.size(); ++i) {
        if (isPunct(t[i], "("))
            ++depth;
        else if (isPunct(t[i], ")")) {
            if (depth == 0)
                return i;
            --depth;
        } else if (depth == 0 && isSetOperator(t[i]))
            return i;
    }
    return t.size();
}

// The first token of the block's own depth (from..end) that satisfies pred.
size_t findAtDepth(const std::vector<Tok>& t, size_t from, size_t end, const std::function<bool(const Tok&)>& pred)
{
    // Parentheses adjust the depth and are not offered to pred. A miss is reported as end, so
    // callers compare the result with the end they passed in, and can use it as a range limit
    // without a special case.
    int depth = 0;
    for (size_t i = from; i < end; ++i) {
        if (isPunct(t[i], "("))
            ++depth;
        else if (isPunct(t[i], ")"))
            --depth;
        else if (depth == 0 && pred(t[i]))
            return i;
    }
    return end;
}

// ODBC escapes: {fn f(...)}, {oj ...}, {d '...'}, {ts '...'}, {t '...'}.
std::vector<Tok> withoutEscapes(const std::vector<Tok>& t)
{
    std::vector<Tok> out;
    // One entry for each open brace, telling whether its closing brace goes too. The stack lets
    // nested escapes work: {fn ucase({fn lcase(x)})} loses both pairs, while a brace that opens no
    // escape keeps its partner.
    std::vector<bool> dropClose;
    for (size_t i = 0; i < t.size(); ++i) {
        if (isPunct(t[i], "{")) {
            const bool escape = i + 1 < t.size() && t[i + 1].kind == Kind::Word &&
                                (isWord(t[i + 1], "FN") || isWord(t[i + 1], "OJ") || isWord(t[i + 1], "D") ||
                                 isWord(t[i + 1], "TS") || isWord(t[i + 1], "T"));
            dropClose.push_back(escape);
            if (escape) {
                // Steps over the escape's keyword, and the loop's own step then leaves the brace.
                // What remains of {d '...'} is the plain literal, which compares as text with the
                // TEXT column that holds dates.
                ++i;
                continue;
            }
        } else if (isPunct(t[i], "}") && !dropClose.empty()) {
            const bool drop = dropClose.back();
            dropClose.pop_back();
            if (drop)
                continue;
        }
        out.push_back(t[i]);
    }
    return out;
}

// Functions whose spelling differs in SQLite.
std::vector<Tok> mappedFunctions(const std::vector<Tok>& in)
{
    // The simple renames change a name in place, and the loop then walks on into the arguments.
    // The other calls are folded into one Word token, so their arguments must be mapped by a
    // recursive call first; nothing looks into the token afterwards.
    std::vector<Tok> t = in;
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        // Only a name followed by a parenthesis is a call. A bare CURRENT_DATE passes through, as
        // SQLite knows that word itself.
        if (t[i].kind != Kind::Word || !isPunct(t[i + 1], "("))
            continue;
        const std::string name = upper(t[i].text);
        if (name == "UCASE")
            t[i].text = "upper";
        else if (name == "LCASE")
            t[i].text = "lower";
        else if (name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH")
            t[i].text = "length";
        else if (name == "CURDATE" || name == "CURRENT_DATE" || name == "CURTIME" || name == "NOW" ||
                 name == "CURRENT_TIMESTAMP") {
            // Everything up to the closing parenthesis is dropped, a precision argument included.
            // The result is one token, so the quotes and parentheses in date('now') play no part
            // in later steps.
            const size_t close = closing(t, i + 1);
            const char* f = name == "CURDATE" || name == "CURRENT_DATE"
                                ? "date('now')"
                                : (name == "CURTIME" ? "time('now')" : "datetime('now')");
            t.erase(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(std::min(close + 1, t.size())));
            t.insert(t.begin() + static_cast<long>(i), Tok{Kind::Word, f});
        } else if (name == "SUBSTRING" || name == "TRIM" || name == "CONVERT" || name == "CONCAT") {
            const size_t close = closing(t, i + 1);
            // A call without its closing parenthesis is left as it is, for SQLite to report.
            if (close >= t.size())
                continue;
            std::vector<Tok> body(t.begin() + static_cast<long>(i + 2), t.begin() + static_cast<long>(close));
            std::string replacement;
            if (name == "SUBSTRING") {
                // SUBSTRING(x FROM a [FOR b]) or SUBSTRING(x, a[, b])
                size_t from = body.size(), forAt = body.size();
                // A FROM or FOR at a greater depth belongs to an inner call or sub-query. For "x
                // FROM 2 FOR 3" the marks land at 1 and 3, and the result is substr(x, 2, 3).
                int depth = 0;
                for (size_t k = 0; k < body.size(); ++k) {
                    if (isPunct(body[k], "("))
                        ++depth;
                    else if (isPunct(body[k], ")"))
                        --depth;
                    else if (depth == 0 && isWord(body[k], "FROM") && from == body.size())
                        from = k;
                    else if (depth == 0 && isWord(body[k], "FOR"))
                        forAt = k;
                }
                // The comma form already has substr's argument order, so only the name changes.
                if (from == body.size())
                    replacement = "substr(" + joined(mappedFunctions(body)) + ")";
                else
                    replacement = "substr(" + joined(mappedFunctions(body), 0, from) + ", " +
                                  joined(mappedFunctions(body), from + 1, forAt) +
                                  (forAt < body.size() ? ", " + joined(mappedFunctions(body), forAt + 1) : "") + ")";
            } else if (name == "TRIM") {
                // TRIM([BOTH|LEADING|TRAILING] ['c'] FROM x) or TRIM(x)
                std::string f = "trim";
                // The index of the first token after the direction word. If FROM stands right
                // there, no character was given and SQLite's trim falls back to spaces.
                size_t k = 0;
                if (!body.empty() && isWord(body[0], "LEADING"))
                    f = "ltrim", k = 1;
                else if (!body.empty() && isWord(body[0], "TRAILING"))
                    f = "rtrim", k = 1;
                else if (!body.empty() && isWord(body[0], "BOTH"))
                    k = 1;
                // SQLite wants the text first and the characters second. In TRIM(LEADING '0' FROM
                // code) k is 1 and FROM is at 2, which gives ltrim(code, '0').
                const size_t from = findAtDepth(body, k, body.size(), [](const Tok& x) { return isWord(x, "FROM"); });
                if (from == body.size())
                    replacement = f + "(" + joined(mappedFunctions(body)) + ")";
                else if (from == k)
                    replacement = f + "(" + joined(mappedFunctions(body), from + 1) + ")";
                else
                    replacement = f + "(" + joined(mappedFunctions(body), from + 1) + ", " +
                                  joined(mappedFunctions(body), k, from) + ")";
            } else if (name == "CONVERT") {
                // CONVERT(x, SQL_TYPE)
                const auto args = arguments(t, i + 1, close);
                // A CONVERT of another shape stays untouched.
                if (args.size() != 2 || args[1].empty())
                    continue;
                // The last token of the second argument is taken as the type name.
                const std::string type = upper(args[1].back().text);
                // Types are matched by a part of their name, so SQL_VARCHAR becomes TEXT and
                // SQL_SMALLINT becomes INTEGER. A type that matches nothing here, such as
                // SQL_DATE, becomes TEXT, in line with sqliteType.
                const char* as =
                    type.find("CHAR") != std::string::npos                            ? "TEXT"
                    : (type.find("INT") != std::string::npos || type == "SQL_BIGINT") ? "INTEGER"
                    : (type.find("DOUBLE") != std::string::npos || type.find("FLOAT") != std::string::npos ||
                       type.find("REAL") != std::string::npos || type.find("NUMERIC") != std::string::npos ||
                       type.find("DECIMAL") != std::string::npos)
                        ? "REAL"
                        : "TEXT";
                replacement = std::string("CAST(") + joined(mappedFunctions(args[0])) + " AS " + as + ")";
            } else {
                // CONCAT(a, b, c) becomes (a || b || c). The outer parentheses keep it a single
                // operand when the call stands inside a larger expression.
                const auto args = arguments(t, i + 1, close);
                for (const auto& a : args)
                    replacement += (replacement.empty() ? "(" : " || ") + joined(mappedFunctions(a));
                replacement += ")";
            }
            // The whole call shrinks to one token at i, and the loop goes on behind it, so a
            // replacement is not mapped a second time.
            t.erase(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(close + 1));
            t.insert(t.begin() + static_cast<long>(i), Tok{Kind::Word, replacement});
        }
    }
    return t;
}

// Without the settings in front (SET VARIABLE ...;) and a ";" at the end.
std::vector<Tok> withoutSettings(std::vector<Tok> t)
{
    // Several settings may stand in front of the query, hence the loop. A SET without a semicolon
    // takes the whole statement with it and leaves no tokens.
    while (!t.empty() && isWord(t[0], "SET")) {
        size_t semicolon = 0;
        while (semicolon < t.size() && !isPunct(t[semicolon], ";"))
            ++semicolon;
        t.erase(t.begin(), t.begin() + static_cast<long>(std::min(semicolon + 1, t.size())));
    }
    while (!t.empty() && isPunct(t.back(), ";"))
        t.pop_back();
    return t;
}

// "SELECT TOP n" (the client's form) becomes a LIMIT at the block's end.
std::vector<Tok> withoutTop(std::vector<Tok> t)
{
    for (size_t i = 0; i < t.size(); ++i) {
        if (!isWord(t[i], "SELECT"))
            continue;
        // TOP may come after DISTINCT or ALL, and that word has to stay where it is.
        size_t k = i + 1;
        if (k < t.size() && (isWord(t[k], "DISTINCT") || isWord(t[k], "ALL")))
            ++k;
        // The number is required so that a column that happens to be called TOP is not taken for
        // the limit.
        if (k + 1 < t.size() && isWord(t[k], "TOP") && t[k + 1].kind == Kind::Number) {
            const std::string n = t[k + 1].text;
            t.erase(t.begin() + static_cast<long>(k), t.begin() + static_cast<long>(k + 2));
            // Computed after the erase, because removing the two tokens shifts the end. SELECT TOP
            // 5 a FROM t becomes SELECT a FROM t LIMIT 5; in a sub-query the LIMIT lands just
            // before the closing parenthesis.
            const size_t end = blockEnd(t, i);
            t.insert(t.begin() + static_cast<long>(end), {Tok{Kind::Word, "LIMIT"}, Tok{Kind::Number, n}});
            // A branch of a set operation keeps its limit to itself: SQLite
            // reads a LIMIT there as the whole operation's.
            const bool branch =
                (end + 2 < t.size() && isSetOperator(t[end + 2])) ||
                (i > 0 && (isSetOperator(t[i - 1]) || ((isWord(t[i - 1], "ALL") || isWord(t[i - 1], "DISTINCT")) &&
                                                       i > 1 && isSetOperator(t[i - 2]))));
            // The branch is wrapped as SELECT * FROM ( ... LIMIT n ), which also keeps an ORDER BY
            // inside with its limit. The closing parenthesis goes in first since it lies further
            // back and so leaves i valid.
            if (branch) {
                t.insert(t.begin() + static_cast<long>(end + 2), Tok{Kind::Punct, ")"});
                t.insert(t.begin() + static_cast<long>(i), {Tok{Kind::Word, "SELECT"}, Tok{Kind::Punct, "*"},
                                                            Tok{Kind::Word, "FROM"}, Tok{Kind::Punct, "("}});
                // Moves i onto the original SELECT again, now four tokens later. The loop then
                // continues inside the block, where sub-queries may have a TOP of their own.
                i += 4;
            }
        }
    }
    return t;
}

// OFFSET m ROWS / FETCH FIRST|NEXT n ROWS ONLY become SQLite's LIMIT n OFFSET m.
std::vector<Tok> withLimits(std::vector<Tok> t)
{
    for (size_t i = 0; i < t.size(); ++i) {
        // A number must follow, which tells the clause from a column with that name.
        const bool offset = isWord(t[i], "OFFSET") && i + 1 < t.size() && t[i + 1].kind == Kind::Number;
        const bool fetch =
            isWord(t[i], "FETCH") && i + 2 < t.size() && (isWord(t[i + 1], "FIRST") || isWord(t[i + 1], "NEXT"));
        if (!offset && !fetch)
            continue;
        // Either may stay empty: skip without an OFFSET, take without a FETCH. For OFFSET 10 ROWS
        // FETCH NEXT 5 ROWS ONLY they are 10 and 5, k ends eight tokens after i, and the result is
        // LIMIT 5 OFFSET 10.
        std::string skip, take;
        size_t k = i;
        if (offset) {
            skip = t[k + 1].text;
            k += 2;
            if (k < t.size() && (isWord(t[k], "ROWS") || isWord(t[k], "ROW")))
                ++k;
        }
        if (k + 2 < t.size() && isWord(t[k], "FETCH") && (isWord(t[k + 1], "FIRST") || isWord(t[k + 1], "NEXT"))) {
            size_t m = k + 2;
            // The count is optional in the standard form: FETCH FIRST ROW ONLY means one row.
            take = "1";
            if (m < t.size() && t[m].kind == Kind::Number)
                take = t[m++].text;
            if (m < t.size() && (isWord(t[m], "ROWS") || isWord(t[m], "ROW")))
                ++m;
            if (m < t.size() && isWord(t[m], "ONLY"))
                ++m;
            k = m;
        } else if (!offset) {
            continue;
        }
        if (offset && i > 0 && t[i - 1].kind == Kind::Number && i > 1 && isWord(t[i - 2], "LIMIT"))
            continue; // LIMIT n OFFSET m: SQLite's own
        // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit there. So
        // OFFSET 10 ROWS alone becomes LIMIT -1 OFFSET 10.
        std::vector<Tok> limit = {Tok{Kind::Word, "LIMIT"}, Tok{Kind::Number, take.empty() ? "-1" : take}};
        if (!skip.empty()) {
            limit.push_back(Tok{Kind::Word, "OFFSET"});
            limit.push_back(Tok{Kind::Number, skip});
        }
        t.erase(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(k));
        t.insert(t.begin() + static_cast<long>(i), limit.begin(), limit.end());
        // Leaves i on the last token put in. Otherwise the loop would meet the new OFFSET and try
        // to rewrite it once more.
        i += limit.size() - 1;
    }
    return t;
}

// A bracketed branch of a set operation is read as a derived table; MINUS is EXCEPT.
std::vector<Tok> withBranches(std::vector<Tok> t)
{
    for (size_t i = 0; i < t.size(); ++i) {
        if (isWord(t[i], "MINUS"))
            t[i].text = "EXCEPT";
        // A bracketed first branch: "(SELECT ...) UNION ...".
        if (isPunct(t[i], "(") && i + 1 < t.size() && isWord(t[i + 1], "SELECT") &&
            (i == 0 || !isWord(t[i - 1], "FROM"))) {
            // SQLite does not allow a parenthesis to open a branch, so the first branch is only
            // recognised by the set operator after its closing parenthesis. A bracketed sub-query
            // in an expression has none there and is left alone.
            const size_t close = closing(t, i);
            if (close + 1 < t.size() && isSetOperator(t[close + 1])) {
                t.insert(t.begin() + static_cast<long>(i),
                         {Tok{Kind::Word, "SELECT"}, Tok{Kind::Punct, "*"}, Tok{Kind::Word, "FROM"}});
                // Puts i back on the parenthesis. The loop then goes on inside it, so that
                // bracketed branches nested deeper are handled as well.
                i += 3;
            }
            continue;
        }
        if (!isSetOperator(t[i]))
            continue;
        // ALL or DISTINCT belongs to the operator and must stay in front of the added SELECT.
        size_t k = i + 1;
        if (k < t.size() && (isWord(t[k], "ALL") || isWord(t[k], "DISTINCT")))
            ++k;
        if (k < t.size() && isPunct(t[k], "(")) {
            // The added FROM also protects the parenthesis: when the loop reaches it, the test
            // above sees a FROM before it and does not wrap the branch twice.
            t.insert(t.begin() + static_cast<long>(k),
                     {Tok{Kind::Word, "SELECT"}, Tok{Kind::Punct, "*"}, Tok{Kind::Word, "FROM"}});
        }
    }
    return t;
}

// Compares the name alone. Callers also look for the parenthesis after it, since a column may be
// called Count or Max.
bool isAggregateName(const Tok& t)
{
    return isWord(t, "COUNT") || isWord(t, "SUM") || isWord(t, "AVG") || isWord(t, "MIN") || isWord(t, "MAX");
}

// Whether the item holds an aggregate of its own block (a window function
// or a sub-query's aggregate is none).
bool hasAggregate(const std::vector<Tok>& item)
{
    for (size_t i = 0; i + 1 < item.size(); ++i) {
        if (isPunct(item[i], "(") && isWord(item[i + 1], "SELECT")) {
            // Jumps to the end of the sub-query, and the loop's own step then leaves it.
            i = closing(item, i);
            continue;
        }
        if (isAggregateName(item[i]) && isPunct(item[i + 1], "(")) {
            // An OVER after the call makes it a window function. Its arguments are still searched,
            // so SUM(SUM(x)) OVER () counts as an aggregate because of the inner SUM.
            const size_t close = closing(item, i + 1);
            if (close + 1 < item.size() && isWord(item[close + 1], "OVER"))
                continue;
            return true;
        }
    }
    return false;
}

// Words that may stand at the end or in the middle of an expression and so are neither an alias
// nor a name. Without END here, withoutAlias would cut the last word from CASE WHEN a THEN b END.
bool isKeyword(const Tok& t)
{
    static const std::set<std::string> words = {"END", "NULL", "AND", "OR", "NOT", "THEN", "ELSE", "WHEN", "CASE"};
    return t.kind == Kind::Word && words.count(upper(t.text)) != 0;
}

// The item's expression without its alias.
std::vector<Tok> withoutAlias(std::vector<Tok> item)
{
    // CAST(x AS TEXT) is not affected, because its last token is the closing parenthesis and AS is
    // not the last but one.
    if (item.size() >= 2 && isWord(item[item.size() - 2], "AS"))
        item.resize(item.size() - 2);
    else if (item.size() >= 2 && (item.back().kind == Kind::Quoted || item.back().kind == Kind::Word) &&
             !isKeyword(item.back())) {
        // A last word without AS is an alias only if the token before it can end an expression. In
        // "SUM(x) total" the parenthesis does, so total goes; in "a + b" the plus does not, so b
        // stays, and so does the column after a dot.
        const Tok& before = item[item.size() - 2];
        if ((before.kind == Kind::Quoted || (before.kind == Kind::Word && !isKeyword(before)) ||
             before.kind == Kind::String || before.kind == Kind::Number || isPunct(before, ")")) &&
            !isPunct(before, "."))
            item.pop_back();
    }
    return item;
}

// A block with aggregates and no GROUP BY is grouped by its other items, as
// the server groups a request.
std::vector<Tok> withImpliedGroups(std::vector<Tok> t)
{
    // Text is inserted behind i, so the walk stays valid, and the SELECT of a sub-query is met
    // later with an end computed afresh.
    for (size_t i = 0; i < t.size(); ++i) {
        if (!isWord(t[i], "SELECT"))
            continue;
        const size_t end = blockEnd(t, i);
        // A block without FROM gives end here, and then everything up to the end is read as the
        // select list.
        const size_t from = findAtDepth(t, i + 1, end, [](const Tok& x) { return isWord(x, "FROM"); });
        if (findAtDepth(t, i + 1, end, [](const Tok& x) { return isWord(x, "GROUP"); }) != end)
            continue;
        // DISTINCT or ALL is no part of the first item and must not get into the GROUP BY.
        size_t first = i + 1;
        if (first < from && (isWord(t[first], "DISTINCT") || isWord(t[first], "ALL")))
            ++first;
        std::vector<std::vector<Tok>> items(1);
        int depth = 0;
        for (size_t k = first; k < from; ++k) {
            if (isPunct(t[k], "("))
                ++depth;
            else if (isPunct(t[k], ")"))
                --depth;
            if (depth == 0 && isPunct(t[k], ",")) {
                items.emplace_back();
                continue;
            }
            items.back().push_back(t[k]);
        }
        // One aggregate in any of the items is enough to make the whole block a grouped one.
        bool aggregate = false;
        for (const auto& item : items)
            aggregate = aggregate || hasAggregate(item);
        if (!aggregate)
            continue;
        std::vector<Tok> entries;
        for (const auto& item : items) {
            // A window function is read after the grouping: no entry.
            const bool window = std::any_of(item.begin(), item.end(), [](const Tok& x) { return isWord(x, "OVER"); });
            if (hasAggregate(item) || window)
                continue;
            const std::vector<Tok> expr = withoutAlias(item);
            // A lone literal is left out, because SQLite reads an integer in GROUP BY as a column
            // position: for the item "0 s" the clause GROUP BY 0 would be an error. The constant
            // that replaces a row key is dropped here in the same way.
            if (expr.empty() || (expr.size() == 1 && (expr[0].kind == Kind::String || expr[0].kind == Kind::Number)))
                continue;
            if (!entries.empty())
                entries.push_back(Tok{Kind::Punct, ","});
            entries.insert(entries.end(), expr.begin(), expr.end());
        }
        // With nothing but aggregates the block gives one row over all its input, which needs no
        // GROUP BY.
        if (entries.empty())
            continue;
        // GROUP BY must come after WHERE and before these clauses. If none is present, the place
        // is the end of the block. So SELECT r, SUM(x) FROM t WHERE y ORDER BY r gets GROUP BY r
        // between y and ORDER.
        const size_t at = findAtDepth(t, from, end, [](const Tok& x) {
            return isWord(x, "HAVING") || isWord(x, "ORDER") || isWord(x, "LIMIT") || isWord(x, "OFFSET") ||
                   isWord(x, "FETCH") || isWord(x, "WINDOW");
        });
        entries.insert(entries.begin(), {Tok{Kind::Word, "GROUP"}, Tok{Kind::Word, "BY"}});
        t.insert(t.begin() + static_cast<long>(at), entries.begin(), entries.end());
    }
    return t;
}

// A name as the statement writes it equals a catalog name: quoted exactly,
// unquoted in any case.
bool names(const Tok& t, const std::string& name)
{
    if (t.kind == Kind::Quoted)
        return unquoted(t.text) == name;
    return t.kind == Kind::Word && upper(t.text) == upper(name);
}

// What a KSID item reads where the server's meaning applies: the driver
// sends a constant for it.
const char* const kRowKeyCell = "(row key)";

// Keywords are excluded so that the end of a CASE expression is not read as the start of a column
// name.
bool isNamePart(const Tok& t)
{
    return t.kind == Kind::Quoted || (t.kind == Kind::Word && !isKeyword(t));
}

// A subject-area table a block reads, with the alias it is read under.
struct BlockTable {
    // Both pointers lead into the scenario's own vectors and are not owned. They hold as long as
    // the scenario is neither changed nor destroyed.
    const SubjectArea* area;
    const CatalogTable* table;
    std::string alias; // empty: none
};

// The measures of the tables a block reads: which column a name of the
// block's own text reads, and its default aggregation.
class BlockMeasures
{
  public:
    // rowKeys: the tables carry the client's KSID row key, which the driver
    // sends as a constant: it neither groups nor tells rows apart.
    BlockMeasures(std::vector<BlockTable> tables, bool rowKeys) : tables_(std::move(tables)), rowKeys_(rowKeys) {}

    // Kept in the order of the FROM clause, which sets the column order when a star is written
    // out.
    const std::vector<BlockTable>& tables() const { return tables_; }

    bool empty() const { return tables_.empty(); }

    // The name at t[at] (one to three parts, "SA"."Table"."Column") and
    // whether it names a measure: its length, or 0, and its aggregation.
    size_t measureAt(const std::vector<Tok>& t, size_t at, std::string& aggregation) const
    {
        // A token after a dot is the middle of a name that was already tried from its first part,
        // so it is not read as a name of its own.
        if (!isNamePart(t[at]) || (at > 0 && isPunct(t[at - 1], ".")))
            return 0;
        std::vector<const Tok*> parts = {&t[at]};
        size_t k = at + 1;
        // Reads up to four parts, one more than is valid, so that a name that is too long can be
        // told apart and refused below.
        while (k + 1 < t.size() && isPunct(t[k], ".") && isNamePart(t[k + 1]) && parts.size() < 4) {
            parts.push_back(&t[k + 1]);
            k += 2;
        }
        // A name before a parenthesis is a function, and one before a further dot is something
        // like "T".*; neither is a column.
        if (parts.size() > 3 || (k < t.size() && (isPunct(t[k], "(") || isPunct(t[k], "."))))
            return 0;
        const Tok& column = *parts.back();
        for (const BlockTable& b : tables_) {
            // A bare column name fits any table, so the first table that has the column decides.
            // With two parts the first must be the alias, or the table's name if it has no alias.
            // The full three-part name fits only a table read without an alias.
            const bool owner = parts.size() == 1 ||
                               (parts.size() == 2 &&
                                (b.alias.empty() ? names(*parts[0], b.table->name) : names(*parts[0], b.alias))) ||
                               (parts.size() == 3 && b.alias.empty() && names(*parts[0], b.area->name) &&
                                names(*parts[1], b.table->name));
            if (!owner)
                continue;
            // Checked before the catalog columns, as the constructor adds this column itself and
            // the scenario does not list it.
            if (rowKeys_ && names(column, "KSID")) {
                aggregation = kRowKey;
                return k - at;
            }
            for (const CatalogColumn& c : b.table->columns)
                if (names(column, c.name)) {
                    // An attribute ends the search at once, even if a later table has a measure of
                    // the same name. The aggregation argument is left unset whenever the result is
                    // 0.
                    if (c.aggregation.empty())
                        return 0;
                    aggregation = c.aggregation;
                    return k - at;
                }
        }
        return 0;
    }

    // The expression with every measure it names outside an aggregate
    // aggregated by its rule (a sub-query's names are its own block's).
    std::vector<Tok> aggregated(const std::vector<Tok>& expr) const
    {
        std::vector<Tok> out;
        for (size_t i = 0; i < expr.size(); ++i) {
            // The parentheses of an aggregate and of an OVER clause are copied as they stand.
            // Wrapping a measure inside SUM("Sales") again would give a nested aggregate, which
            // SQLite rejects.
            const bool call = i + 1 < expr.size() && isPunct(expr[i + 1], "(") &&
                              (isAggregateName(expr[i]) || isWord(expr[i], "OVER"));
            if ((isPunct(expr[i], "(") && i + 1 < expr.size() && isWord(expr[i + 1], "SELECT")) || call) {
                // Clamped to the last token, because closing gives the size when the parenthesis
                // is unmatched.
                const size_t close = std::min(closing(expr, call ? i + 1 : i), expr.size() - 1);
                out.insert(out.end(), expr.begin() + static_cast<long>(i), expr.begin() + static_cast<long>(close + 1));
                i = close;
                continue;
            }
            std::string rule;
            const size_t n = measureAt(expr, i, rule);
            if (n == 0) {
                out.push_back(expr[i]);
                continue;
            }
            // The key becomes a text constant, which withImpliedGroups leaves out of the GROUP BY
            // and evaluate recognises by its value.
            if (rule == kRowKey) {
                out.push_back(Tok{Kind::String, "'" + std::string(kRowKeyCell) + "'"});
                i += n - 1;
                continue;
            }
            // SQL has no function for this rule, so it is spelled COUNT ( DISTINCT x ). Any other
            // rule is uppercased and used as the function's name, so "sum" gives SUM ( x ); the
            // scenario has to use names that SQLite knows.
            const bool distinct = rule == "countDistinct";
            out.push_back(Tok{Kind::Word, distinct ? "COUNT" : upper(rule)});
            out.push_back(Tok{Kind::Punct, "("});
            if (distinct)
                out.push_back(Tok{Kind::Word, "DISTINCT"});
            out.insert(out.end(), expr.begin() + static_cast<long>(i), expr.begin() + static_cast<long>(i + n));
            out.push_back(Tok{Kind::Punct, ")"});
            // The name's n tokens are consumed here, less the one that the loop's step takes.
            i += n - 1;
        }
        return out;
    }

    // Stands in the place of an aggregation when measureAt meets the row key. The space keeps it
    // apart from any function name.
    static constexpr const char* kRowKey = "row key";

  private:
    std::vector<BlockTable> tables_;
    bool rowKeys_;
};

// The subject-area tables of a block's FROM clause (from..end): "SA"."T"
// [AS] alias, or "SA" read whole (every table of the area, by its name).
std::vector<BlockTable> blockTables(const std::vector<Tok>& t, size_t from, size_t end, const Scenario& scenario,
                                    bool& onlyTables)
{
    // Turned off when the clause also holds a sub-query, another table or a whole area. A star
    // then covers columns this code cannot list, so withMeasures leaves it alone.
    onlyTables = true;
    // Words that may follow a table's name directly. Without this list, in "SA"."T" JOIN the word
    // JOIN would be taken for the alias.
    static const std::set<std::string> joinWords = {"JOIN",   "INNER",   "LEFT",  "RIGHT",  "FULL",  "OUTER",
                                                    "CROSS",  "NATURAL", "ON",    "USING",  "WHERE", "GROUP",
                                                    "HAVING", "ORDER",   "LIMIT", "OFFSET", "FETCH", "UNION"};
    std::vector<BlockTable> out;
    for (size_t k = from + 1; k < end; ++k) {
        if (isPunct(t[k], "(") && k + 1 < end && isWord(t[k + 1], "SELECT")) {
            // A sub-query's tables belong to its own block, which withMeasures treats separately.
            k = closing(t, k);
            onlyTables = false;
            continue;
        }
        // Only the first part of a dotted name can be a subject area.
        if (t[k].kind != Kind::Quoted || isPunct(t[k - 1], "."))
            continue;
        const SubjectArea* area = scenario.findSubjectArea(unquoted(t[k].text));
        if (!area) {
            // Another table (a report's): its columns are not known here.
            const bool table = isWord(t[k - 1], "FROM") || isWord(t[k - 1], "JOIN") || isPunct(t[k - 1], ",") ||
                               isPunct(t[k - 1], "(");
            // A quoted name in another place, such as an alias or a column in an ON condition,
            // says nothing about the tables. It counts only where a table can stand and with a dot
            // after it.
            onlyTables = onlyTables && !(table && k + 1 < end && isPunct(t[k + 1], "."));
            continue;
        }
        if (k + 2 < end && isPunct(t[k + 1], ".") && t[k + 2].kind == Kind::Quoted) {
            for (const CatalogTable& table : area->tables) {
                // A table the area does not have adds no entry; SQLite reports it when the
                // statement is prepared.
                if (table.name != unquoted(t[k + 2].text))
                    continue;
                size_t m = k + 3;
                if (m < end && isWord(t[m], "AS"))
                    ++m;
                std::string alias;
                if (m < end &&
                    (t[m].kind == Kind::Quoted || (t[m].kind == Kind::Word && !joinWords.count(upper(t[m].text)))))
                    alias = t[m].kind == Kind::Quoted ? unquoted(t[m].text) : t[m].text;
                out.push_back({area, &table, alias});
            }
            k += 2;
        } else {
            // Each of the area's tables is entered under its own name, so that its columns can be
            // found. Which of them are really joined is settled later, in translatedAs.
            for (const CatalogTable& table : area->tables)
                out.push_back({area, &table, std::string()});
            onlyTables = false;
        }
    }
    return out;
}

// The meaning the server gives a block that reads a subject area's tables:
// a measure named outside an aggregate is aggregated by its default rule
// (in the select list, HAVING and ORDER BY; a WHERE filters rows), the
// block then grouped by its other items (withImpliedGroups); with the
// server's semantics an attribute-only block gives distinct rows.
std::vector<Tok> withMeasures(std::vector<Tok> t, const Scenario& scenario, bool rowKeys)
{
    // Goes from the last SELECT to the first. A sub-query comes after the SELECT around it and is
    // therefore finished first, and replacing a block leaves all earlier positions intact.
    for (size_t s = t.size(); s-- > 0;) {
        if (!isWord(t[s], "SELECT"))
            continue;
        const size_t end = blockEnd(t, s);
        const size_t from = findAtDepth(t, s + 1, end, [](const Tok& x) { return isWord(x, "FROM"); });
        if (from == end)
            continue;
        const size_t fromEnd = findAtDepth(t, from + 1, end, [](const Tok& x) {
            return isWord(x, "WHERE") || isWord(x, "GROUP") || isWord(x, "HAVING") || isWord(x, "ORDER") ||
                   isWord(x, "LIMIT") || isWord(x, "OFFSET") || isWord(x, "FETCH") || isWord(x, "WINDOW");
        });
        bool onlyTables = false;
        const BlockMeasures measures(blockTables(t, from, fromEnd, scenario, onlyTables), rowKeys);
        // A block that reads no table of a subject area, for example one over a sub-query alone,
        // keeps its text.
        if (measures.empty())
            continue;
        size_t first = s + 1;
        const bool quantified = first < from && (isWord(t[first], "DISTINCT") || isWord(t[first], "ALL"));
        if (quantified)
            ++first;
        // The select list, item by item; a measure read as it is keeps its
        // name as the item's.
        std::vector<std::vector<Tok>> items;
        for (size_t k = first; k < from;) {
            const size_t comma = findAtDepth(t, k, from, [](const Tok& x) { return isPunct(x, ","); });
            std::vector<Tok> item(t.begin() + static_cast<long>(k), t.begin() + static_cast<long>(comma));
            k = comma + (comma < from ? 1 : 0);
            // A star over the area's own tables is their columns, measures
            // among them.
            const bool star = item.size() == 1 && isPunct(item[0], "*");
            const bool tableStar =
                item.size() == 3 && isNamePart(item[0]) && isPunct(item[1], ".") && isPunct(item[2], "*");
            // Other items pass through unchanged here. A star is written out because each measure
            // in it needs an aggregate of its own.
            if (!onlyTables || (!star && !tableStar)) {
                items.push_back(std::move(item));
                continue;
            }
            for (const BlockTable& b : measures.tables()) {
                // With an alias set, the star has to use it, since SQL hides the table's name
                // behind the alias.
                if (tableStar && !names(item[0], b.alias.empty() ? b.table->name : b.alias))
                    continue;
                // Columns are written out with their table in front, so that a name found in two
                // tables stays unambiguous.
                std::vector<Tok> qualifier = {Tok{Kind::Quoted, quoted(b.alias)}, Tok{Kind::Punct, "."}};
                if (b.alias.empty())
                    qualifier = {Tok{Kind::Quoted, quoted(b.area->name)}, Tok{Kind::Punct, "."},
                                 Tok{Kind::Quoted, quoted(b.table->name)}, Tok{Kind::Punct, "."}};
                std::vector<std::string> columns;
                // The key goes first because the constructor creates it as the first column of the
                // client's tables.
                if (rowKeys)
                    columns.push_back("KSID");
                for (const CatalogColumn& c : b.table->columns)
                    columns.push_back(c.name);
                for (const std::string& c : columns) {
                    items.push_back(qualifier);
                    items.back().push_back(Tok{Kind::Quoted, quoted(c)});
                }
            }
        }
        std::vector<Tok> list;
        bool aggregate = false;
        for (const std::vector<Tok>& item : items) {
            const std::vector<Tok> expr = withoutAlias(item);
            std::vector<Tok> out = measures.aggregated(expr);
            std::string rule;
            // True for an item that is just one measure without an alias. It is given the column's
            // name, as SQLite would otherwise name the result after the whole expression: "Sales"
            // becomes SUM("Sales") AS "Sales". In the other case the tokens that withoutAlias cut
            // off are put back.
            if (expr.size() == item.size() && !expr.empty() && measures.measureAt(expr, 0, rule) == expr.size())
                out.insert(out.end(), {Tok{Kind::Word, "AS"}, Tok{Kind::Quoted, quoted(expr.back().kind == Kind::Quoted
                                                                                           ? unquoted(expr.back().text)
                                                                                           : expr.back().text)}});
            else
                out.insert(out.end(), item.begin() + static_cast<long>(expr.size()), item.end());
            aggregate = aggregate || hasAggregate(out);
            if (!list.empty())
                list.push_back(Tok{Kind::Punct, ","});
            list.insert(list.end(), out.begin(), out.end());
        }
        // HAVING and ORDER BY read the aggregated measures too.
        std::vector<Tok> rest(t.begin() + static_cast<long>(from), t.begin() + static_cast<long>(end));
        const size_t having = findAtDepth(rest, 0, rest.size(), [](const Tok& x) { return isWord(x, "HAVING"); });
        const size_t order = findAtDepth(rest, 0, rest.size(), [](const Tok& x) { return isWord(x, "ORDER"); });
        const size_t limit = findAtDepth(rest, 0, rest.size(), [](const Tok& x) {
            return isWord(x, "LIMIT") || isWord(x, "OFFSET") || isWord(x, "FETCH");
        });
        const bool grouped =
            findAtDepth(rest, 0, rest.size(), [](const Tok& x) { return isWord(x, "GROUP"); }) != rest.size();
        // Replaces a range of rest with its aggregated form. The length may change, so positions
        // behind the range are stale afterwards, which is why the calls run from back to front.
        auto aggregateRange = [&](size_t a, size_t b) {
            const std::vector<Tok> part(rest.begin() + static_cast<long>(a), rest.begin() + static_cast<long>(b));
            const std::vector<Tok> done = measures.aggregated(part);
            rest.erase(rest.begin() + static_cast<long>(a), rest.begin() + static_cast<long>(b));
            rest.insert(rest.begin() + static_cast<long>(a), done.begin(), done.end());
        };
        const size_t size = rest.size();
        const bool hasHaving = having < size, hasOrder = order < size, hasLimit = limit < size;
        // Worked out on a copy before rest is changed, because the decision about grouping below
        // needs to know whether a measure stands in the ORDER BY.
        const bool orderAggregates =
            hasOrder && hasAggregate(measures.aggregated(std::vector<Tok>(
                            rest.begin() + static_cast<long>(order),
                            rest.begin() + static_cast<long>(hasLimit && limit > order ? limit : size))));
        // Back to front: the earlier places stay where they are.
        if (hasOrder)
            aggregateRange(order + 1, std::max(order + 1, hasLimit && limit > order ? limit : size));
        // The earlier rewrite of ORDER BY touched only what lies behind its keyword, so the
        // position of ORDER is still right as an end here.
        if (hasHaving)
            aggregateRange(having + 1,
                           hasOrder && order > having ? order : (hasLimit && limit > having ? limit : size));
        if (!aggregate && !grouped && (orderAggregates || hasHaving)) {
            // Attributes with a measure only in HAVING or ORDER BY: the
            // measure is read at the grain of the attributes.
            std::vector<Tok> entries = {Tok{Kind::Word, "GROUP"}, Tok{Kind::Word, "BY"}};
            for (size_t k = 0; k < list.size();) {
                const size_t comma = findAtDepth(list, k, list.size(), [](const Tok& x) { return isPunct(x, ","); });
                const std::vector<Tok> expr = withoutAlias(
                    std::vector<Tok>(list.begin() + static_cast<long>(k), list.begin() + static_cast<long>(comma)));
                if (!expr.empty() &&
                    !(expr.size() == 1 && (expr[0].kind == Kind::String || expr[0].kind == Kind::Number))) {
                    // The first two entries are the words GROUP and BY, so a size above 2 means
                    // that an item is already there and a comma is due.
                    if (entries.size() > 2)
                        entries.push_back(Tok{Kind::Punct, ","});
                    entries.insert(entries.end(), expr.begin(), expr.end());
                }
                k = comma + 1;
            }
            // The earliest of the clauses is where GROUP BY belongs, and its position has survived
            // the rewrites behind it. SELECT r FROM ... ORDER BY m, with m a measure of rule sum,
            // becomes GROUP BY r ORDER BY SUM(m).
            if (entries.size() > 2)
                rest.insert(rest.begin() + static_cast<long>(std::min({having, order, limit})), entries.begin(),
                            entries.end());
        } else if (scenario.biSemantics && !aggregate && !grouped && !quantified) {
            // An explicit ALL counts as quantified, so it keeps duplicate rows even under the
            // server's semantics.
            list.insert(list.begin(), Tok{Kind::Word, "DISTINCT"});
        }
        // Takes over SELECT and, where present, its DISTINCT or ALL; first was moved past that
        // word, so the list does not hold it.
        std::vector<Tok> block(t.begin() + static_cast<long>(s),
                               t.begin() + static_cast<long>(quantified ? s + 2 : s + 1));
        block.insert(block.end(), list.begin(), list.end());
        block.insert(block.end(), rest.begin(), rest.end());
        t.erase(t.begin() + static_cast<long>(s), t.begin() + static_cast<long>(end));
        t.insert(t.begin() + static_cast<long>(s), block.begin(), block.end());
    }
    return t;
}

// A block that lists a subject area's tables with aliases of their own
// ("SA"."Orders" "T0", "SA"."Targets" "T1") and names its columns by their
// full names ("SA"."Orders"."Region") reads them as the server reads the
// area: its tables joined as the model says, as FROM "SA" does.
std::vector<Tok> withAreaTableLists(std::vector<Tok> t, const Scenario& scenario)
{
    for (size_t i = 0; i < t.size(); ++i) {
        if (!isWord(t[i], "FROM"))
            continue;
        // The block around: from its SELECT to its end.
        size_t select = i;
        // Walks back with parentheses counted in reverse, so that the SELECT of a closed sub-query
        // is skipped. If none is found, the unsigned index wraps round to a huge value, which the
        // check after the loop catches.
        for (int depth = 0; select-- > 0;) {
            if (isPunct(t[select], ")"))
                ++depth;
            else if (isPunct(t[select], "("))
                --depth;
            else if (depth == 0 && isWord(t[select], "SELECT"))
                break;
        }
        if (select >= t.size())
            continue;
        const size_t end = blockEnd(t, select);
        const size_t listEnd = findAtDepth(t, i + 1, end, [](const Tok& x) {
            return isWord(x, "WHERE") || isWord(x, "GROUP") || isWord(x, "HAVING") || isWord(x, "ORDER") ||
                   isWord(x, "FETCH") || isWord(x, "OFFSET") || isWord(x, "LIMIT");
        });
        // Items: "SA"."Table" [AS] "alias", separated by commas.
        const SubjectArea* area = nullptr;
        // Catalog names of the tables that have an alias, not the aliases themselves, since the
        // test below looks for those names in the columns.
        std::set<std::string> aliased;
        bool list = true;
        for (size_t k = i + 1; k < listEnd && list;) {
            if (k + 2 >= listEnd || t[k].kind != Kind::Quoted || !isPunct(t[k + 1], ".") ||
                t[k + 2].kind != Kind::Quoted) {
                list = false;
                break;
            }
            const SubjectArea* a = scenario.findSubjectArea(unquoted(t[k].text));
            // All items must come from the same area, as one area name is going to replace the
            // whole list.
            if (!a || (area && a != area)) {
                list = false;
                break;
            }
            area = a;
            const std::string table = unquoted(t[k + 2].text);
            k += 3;
            if (k < listEnd && isWord(t[k], "AS"))
                ++k;
            if (k < listEnd && (t[k].kind == Kind::Quoted || t[k].kind == Kind::Word)) {
                aliased.insert(table);
                ++k;
            }
            // Anything but a comma after an item, such as an explicit join with its condition,
            // means the statement states its own joins, and these are kept.
            if (k < listEnd && !isPunct(t[k], ",")) {
                list = false;
                break;
            }
            ++k;
        }
        // Without an alias the full column names already match the tables as listed, and the
        // statement is fine for SQLite as it is.
        if (!list || !area || aliased.empty())
            continue;
        // A full name of an aliased table in the block's own text.
        bool fullNames = false;
        // Five tokens make up "SA"."Table"."Column", hence the bound k + 4. One such name of an
        // aliased table is enough: SQLite could not resolve it, because the alias hides the
        // table's name.
        for (size_t k = select; k + 4 < end && !fullNames; ++k) {
            if (k > select && isPunct(t[k], "(") && isWord(t[k + 1], "SELECT")) {
                k = closing(t, k);
                continue;
            }
            fullNames = t[k].kind == Kind::Quoted && unquoted(t[k].text) == area->name && isPunct(t[k + 1], ".") &&
                        t[k + 2].kind == Kind::Quoted && aliased.count(unquoted(t[k + 2].text)) &&
                        isPunct(t[k + 3], ".") && t[k + 4].kind == Kind::Quoted;
        }
        if (!fullNames)
            continue;
        // Leaves FROM "SA", which translatedAs later replaces with the joins between the tables
        // the block names. This pass therefore has to run before that step.
        t.erase(t.begin() + static_cast<long>(i + 1), t.begin() + static_cast<long>(listEnd));
        t.insert(t.begin() + static_cast<long>(i + 1), Tok{Kind::Quoted, quoted(area->name)});
    }
    return t;
}

// One column with an aggregation is enough to switch on the server's reading of measures for all
// statements, even when the scenario does not ask for the server's semantics.
bool hasMeasures(const Scenario& scenario)
{
    for (const SubjectArea& area : scenario.subjectAreas)
        for (const CatalogTable& table : area.tables)
            for (const CatalogColumn& c : table.columns)
                if (!c.aggregation.empty())
                    return true;
    return false;
}

// The SQLite column type of a catalog type.
std::string sqliteType(const std::string& type)
{
    // The type matters for the inserts: all cells are written as text literals, and the column's
    // affinity turns '12' into a number in INTEGER and REAL columns. Dates and unknown types stay
    // text.
    if (type == "integer" || type == "bigint" || type == "smallint")
        return "INTEGER";
    if (type == "double" || type == "float" || type == "numeric" || type == "decimal" || type == "real")
        return "REAL";
    return "TEXT";
}

} // namespace

// Writes a number so that equal values give equal text: whole numbers below 1e15 in size lose
// their decimals, so 3.0 gives 3. Others are cut to ten significant digits, which drops rounding
// noise, so 0.1 + 0.2 gives 0.3.
std::string comparableNumber(double value)
{
    char buf[64];
    if (value == static_cast<double>(static_cast<long long>(value)) && value < 1e15 && value > -1e15)
        std::snprintf(buf, sizeof buf, "%.0f", value);
    else
        std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

// Builds the whole database up front: areas with their rows first, then the reports, whose SQL
// reads those tables. Any failure is thrown with the statement that caused it.
SqlEvaluator::SqlEvaluator(const Scenario& scenario, Dialect dialect) : scenario_(scenario), dialect_(dialect)
{
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK)
        throw std::runtime_error("SQLite: cannot open a database in memory");
    // A name in double quotes is a name: one that names nothing is an error,
    // never the text of a literal.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    auto exec = [&](const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // The message is copied before it is freed, as the exception needs it afterwards.
            const std::string why = message ? message : "unknown";
            sqlite3_free(message);
            throw std::runtime_error("SQLite: " + why + " in: " + sql);
        }
    };
    for (const SubjectArea& area : scenario_.subjectAreas) {
        // The area becomes a schema of its own, which is how "SA"."Table" and
        // "SA"."Table"."Column" resolve without rewriting. SQLite limits how many databases can be
        // attached at once, and areas and report paths share that limit.
        exec("ATTACH DATABASE ':memory:' AS " + quoted(area.name));
        for (const CatalogTable& table : area.tables) {
            std::string create = "CREATE TABLE " + quoted(area.name) + "." + quoted(table.name) + " (";
            std::string sep;
            // The client's tables have a row key in front of the catalog columns. It is numbered
            // from 1 within each table.
            if (dialect_ == Dialect::Client) {
                create += "\"KSID\" INTEGER";
                sep = ", ";
            }
            for (const CatalogColumn& c : table.columns) {
                create += sep + quoted(c.name) + " " + sqliteType(c.type);
                sep = ", ";
            }
            exec(create + ")");
            size_t number = 0;
            for (const auto& row : table.rows) {
                std::string insert = "INSERT INTO " + quoted(area.name) + "." + quoted(table.name) + " VALUES (";
                std::string s;
                if (dialect_ == Dialect::Client) {
                    insert += std::to_string(++number);
                    s = ", ";
                }
                // The INSERT names no columns, so a row must have as many cells as the table has
                // columns, in catalog order.
                for (size_t k = 0; k < row.size(); ++k) {
                    // An unset cell stays NULL, while an empty text becomes '' and remains a
                    // value.
                    std::string cell = "NULL";
                    if (row[k]) {
                        cell = "'";
                        for (char ch : *row[k])
                            cell += ch == '\'' ? std::string("''") : std::string(1, ch);
                        cell += "'";
                    }
                    insert += s + cell;
                    s = ", ";
                }
                exec(insert + ")");
            }
        }
    }
    if (dialect_ != Dialect::Client)
        return;
    // A report is a table the client names by its path, "/folder/Name"."Name":
    // the rows of its SQL as the server runs it, under its columns' headings.
    std::set<std::string> attached;
    // Attaching a name twice is an error in SQLite. The set starts with the areas, so a report
    // whose path is already in use adds its table to the existing database.
    for (const SubjectArea& area : scenario_.subjectAreas)
        attached.insert(area.name);
    for (const Report& report : scenario_.reports) {
        if (report.sql.empty() || report.columns.empty())
            continue;
        // The last part of the path: "/folder/Name" gives Name. Without a slash rfind returns
        // npos, and adding 1 wraps to 0, which keeps the whole path.
        const std::string table = report.path.substr(report.path.rfind('/') + 1);
        if (attached.insert(report.path).second)
            exec("ATTACH DATABASE ':memory:' AS " + quoted(report.path));
        std::string create = "CREATE TABLE " + quoted(report.path) + "." + quoted(table) + " (";
        for (size_t c = 0; c < report.columns.size(); ++c) {
            const ResultColumn& col = report.columns[c];
            create += (c ? ", " : "") + quoted(col.columnHeading.empty() ? col.name : col.columnHeading) + " " +
                      sqliteType(col.type);
        }
        exec(create + ")");
        // The report's columns are the last of its SQL's select list (a
        // leading "0 saw_0" is the request's own).
        const std::string sql = translatedAs(report.sql, Dialect::Server);
        sqlite3_stmt* stmt = nullptr;
        // Prepared only to learn the names of the result columns; no row is read from this
        // statement.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error("SQLite: " + std::string(sqlite3_errmsg(db_)) + " in the report " + report.path +
                                     ": " + sql);
        const int n = sqlite3_column_count(stmt);
        std::string items;
        // With three result columns and two in the report, c runs over 1 and 2 and the leading one
        // is skipped. The max keeps the start at 0 when the SQL gives fewer columns than the
        // report declares.
        for (int c = std::max(0, n - static_cast<int>(report.columns.size())); c < n; ++c)
            items += (items.empty() ? "" : ", ") + quoted(sqlite3_column_name(stmt, c));
        sqlite3_finalize(stmt);
        exec("INSERT INTO " + quoted(report.path) + "." + quoted(table) + " SELECT " + items + " FROM (" + sql + ")");
    }
}

SqlEvaluator::~SqlEvaluator()
{
    // SQLite refuses to close a connection with open statements, so evaluate has to finalize its
    // own on each way out.
    sqlite3_close(db_);
}

std::string SqlEvaluator::translated(const std::string& sql) const
{
    return translatedAs(sql, dialect_);
}

// The dialect is a parameter and not read from the member, because the constructor of a client
// evaluator translates the reports' SQL as the server would.
std::string SqlEvaluator::translatedAs(const std::string& sql, Dialect dialect) const
{
    // The server reads the ODBC escapes as the client does; the settings of
    // a request (SET VARIABLE ...;) and a closing ";" change no row.
    std::vector<Tok> t = withoutEscapes(withoutSettings(tokenize(sql)));
    // Runs before withBranches, since it needs to see the original branches to decide which limit
    // must be wrapped.
    if (dialect == Dialect::Client)
        t = withoutTop(t);
    t = withLimits(t);
    t = withBranches(t);
    if (dialect == Dialect::Client) {
        // A table named with its catalog: "catalog"."SA"."Table".
        for (size_t i = 0; i + 4 < t.size(); ++i)
            if (t[i].kind == Kind::Quoted && isPunct(t[i + 1], ".") && t[i + 2].kind == Kind::Quoted &&
                isPunct(t[i + 3], ".") && t[i + 4].kind == Kind::Quoted && (i == 0 || !isPunct(t[i - 1], ".")) &&
                !scenario_.findSubjectArea(unquoted(t[i].text)) && scenario_.findSubjectArea(unquoted(t[i + 2].text)))
                t.erase(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(i + 2));
    }
    if (dialect == Dialect::Server)
        t = withAreaTableLists(t, scenario_);
    // Measures and the server's semantics mean the same for the client's own
    // statement: it means what the server makes of it.
    const bool serverMeaning = scenario_.biSemantics || hasMeasures(scenario_);
    // Must come before the areas are expanded below: it finds tables by their quoted name tokens,
    // and the expansion merges those into one Word.
    if (serverMeaning)
        t = withMeasures(t, scenario_, dialect == Dialect::Client);
    {
        // FROM "SA": the tables its block names, joined as the area's model says.
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            // A dot after the name means a single table, "SA"."Table", which SQLite resolves by
            // itself.
            if (!isWord(t[i], "FROM") || t[i + 1].kind != Kind::Quoted || (i + 2 < t.size() && isPunct(t[i + 2], ".")))
                continue;
            const SubjectArea* area = scenario_.findSubjectArea(unquoted(t[i + 1].text));
            if (!area)
                continue;
            // The block around it: from its opening parenthesis (or the start) to the close.
            size_t open = 0, close = t.size();
            int depth = 0;
            // Going backwards, each closing parenthesis must be matched by an opening one. The
            // first opening one met at depth 0 encloses this FROM; without one, the whole
            // statement is the block.
            for (size_t k = i; k-- > 0;) {
                if (isPunct(t[k], ")"))
                    ++depth;
                else if (isPunct(t[k], "(") && depth-- == 0) {
                    open = k;
                    close = closing(t, k);
                    break;
                }
            }
            // A branch of a set operation is a block of its own: its tables
            // are those between the set operators of its depth around it.
            depth = 0;
            // Narrows the range to one branch: the last set operator before i becomes its start
            // and the first one after i its end.
            for (size_t k = open + (isPunct(t[open], "(") ? 1 : 0); k < close; ++k) {
                if (isPunct(t[k], "("))
                    ++depth;
                else if (isPunct(t[k], ")"))
                    --depth;
                else if (depth == 0 && isSetOperator(t[k])) {
                    if (k < i)
                        open = k;
                    else {
                        close = k;
                        break;
                    }
                }
            }
            std::vector<std::string> named;
            for (size_t k = open + (isPunct(t[open], "(") ? 1 : 0); k + 2 < close; ++k) {
                // A sub-query's tables are its own block's.
                if (isPunct(t[k], "(") && isWord(t[k + 1], "SELECT")) {
                    k = closing(t, k);
                    continue;
                }
                if (t[k].kind != Kind::Quoted || !isPunct(t[k + 1], ".") || t[k + 2].kind != Kind::Quoted)
                    continue;
                // Tells the two spellings apart. With the area "A", both "A"."T"."C" and "T"."C"
                // give T; the first form is recognised by the area's name and by the second dot.
                std::string table = unquoted(t[k + 2].text);
                if (unquoted(t[k].text) != area->name || k + 3 >= close || !isPunct(t[k + 3], "."))
                    table = unquoted(t[k].text); // "Table"."Column"
                if (k > 0 && isPunct(t[k - 1], "."))
                    continue;
                // Keeps only tables of this area, so an alias is dropped here. Each is entered
                // once, in the order of first mention, and the first of them starts the join.
                for (const CatalogTable& ct : area->tables)
                    if (ct.name == table && std::find(named.begin(), named.end(), table) == named.end())
                        named.push_back(table);
            }
            if (named.empty())
                continue; // SQLite says the subject area is no table
            // Join them as the model does, adding the tables on the way.
            std::vector<std::string> in = {named.front()};
            std::string from = quoted(area->name) + "." + quoted(named.front());
            for (size_t n = 1; n < named.size(); ++n) {
                if (std::find(in.begin(), in.end(), named[n]) != in.end())
                    continue;
                // Breadth-first from the tables already in to this one.
                std::map<std::string, const AreaJoin*> via;
                std::vector<std::string> queue = in;
                std::set<std::string> seen(in.begin(), in.end());
                // Being breadth-first, the search finds a path with the fewest joins, and it stops
                // once the wanted table has been seen.
                for (size_t q = 0; q < queue.size() && !seen.count(named[n]); ++q)
                    for (const AreaJoin& j : area->joins) {
                        std::string other;
                        if (j.left == queue[q])
                            other = j.right;
                        else if (j.right == queue[q])
                            other = j.left;
                        if (other.empty() || seen.count(other))
                            continue;
                        seen.insert(other);
                        via[other] = &j;
                        queue.push_back(other);
                    }
                // The text is returned at once with the area's name still in the FROM clause. The
                // leading SQL comment names the table, and evaluate includes the text in its error
                // when SQLite rejects it.
                if (!seen.count(named[n]))
                    return "/* the model joins no path to " + named[n] + " */ " + joined(t);
                std::vector<std::string> path;
                for (std::string at = named[n]; via.count(at);) {
                    path.push_back(at);
                    const AreaJoin* j = via[at];
                    at = j->left == at ? j->right : j->left;
                }
                // The path was collected from the wanted table backwards, so it is joined in
                // reverse. If the model links A to B and B to C and the block names A and C, the
                // path is C, B, and B is joined before C. Each ON condition may then refer only to
                // tables already present.
                for (auto p = path.rbegin(); p != path.rend(); ++p) {
                    const AreaJoin* j = via[*p];
                    const std::string a = quoted(area->name) + ".";
                    // A left join keeps every row of its left table, the
                    // side already in when it is the left, else the new one.
                    const char* word = j->kind != "left" ? " JOIN " : j->right == *p ? " LEFT JOIN " : " RIGHT JOIN ";
                    from += word + a + quoted(*p) + " ON " + a + quoted(j->left) + "." + quoted(j->leftColumn) + " = " +
                            a + quoted(j->right) + "." + quoted(j->rightColumn);
                    // Tables added on the way count as joined too, so a later name that was
                    // already passed through is not joined again.
                    in.push_back(*p);
                }
            }
            // One Word for the whole join chain, so the passes after this one see no separate
            // names, commas or keywords in it.
            t[i + 1] = Tok{Kind::Word, from};
        }
    }
    // Comes after withMeasures, which creates aggregates that the statement did not write. A
    // client statement without measures or the server's semantics keeps plain SQL rules, so a
    // missing GROUP BY is not filled in.
    if (dialect == Dialect::Server || serverMeaning)
        t = withImpliedGroups(t);
    // Functions last: a mapped call is one token, its names no longer seen.
    return joined(mappedFunctions(t));
}

// Failures are returned in the error field and not thrown, together with the translated text, so
// that a test can see what SQLite was given.
Evaluation SqlEvaluator::evaluate(const std::string& sql) const
{
    Evaluation out;
    const std::string text = translated(sql);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, &tail) != SQLITE_OK) {
        out.error = std::string(sqlite3_errmsg(db_)) + " in: " + text;
        return out;
    }
    // SQLite prepares only the first statement and points tail at the rest. Anything there besides
    // blanks and semicolons would be dropped without notice, so it is reported.
    if (tail && std::string(tail).find_first_not_of(" \t\r\n;") != std::string::npos) {
        sqlite3_finalize(stmt);
        out.error = "more than one statement in: " + text;
        return out;
    }
    const int n = sqlite3_column_count(stmt);
    std::vector<int> seen(static_cast<size_t>(n), 0); // 1 integer, 2 real, 4 text
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_NULL:
                row.emplace_back(std::nullopt);
                break;
            case SQLITE_INTEGER:
                seen[static_cast<size_t>(c)] |= 1;
                row.emplace_back(std::to_string(sqlite3_column_int64(stmt, c)));
                break;
            case SQLITE_FLOAT: {
                seen[static_cast<size_t>(c)] |= 2;
                char buf[64];
                // Seventeen digits are enough to read back the same double, at the price of text
                // such as 0.10000000000000001 for 0.1. The shorter form is what comparableNumber
                // gives.
                std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, c));
                row.emplace_back(std::string(buf));
                break;
            }
            default:
                seen[static_cast<size_t>(c)] |= 4;
                // The length comes from SQLite and not from a terminating zero, so text with a
                // zero byte in it is kept whole.
                row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
            }
        }
        out.rows.push_back(std::move(row));
    }
    // A failure halfway leaves no partial rows, but the columns are still described below.
    if (rc != SQLITE_DONE) {
        out.error = std::string(sqlite3_errmsg(db_)) + " in: " + text;
        out.rows.clear();
    }
    // Taken from the statement as the caller wrote it, not from the translation. The names are
    // used only if their number matches the result, which a star in the select list can prevent;
    // SQLite's own names then serve under the table "R".
    const std::vector<ResultColumn> named = columnsOfSelectList(sql);
    for (int c = 0; c < n; ++c) {
        ResultColumn col;
        if (named.size() == static_cast<size_t>(n)) {
            col = named[static_cast<size_t>(c)];
        } else {
            col.name = "\"R\".\"" + std::string(sqlite3_column_name(stmt, c)) + "\"";
            col.tableHeading = "R";
            col.columnHeading = sqlite3_column_name(stmt, c);
        }
        // The widest kind seen wins, because SQLite types values and not columns: a column with 1
        // and 2.5 has the bits 1 and 2 set and becomes double, and a single text makes it varchar.
        const int s = seen[static_cast<size_t>(c)];
        if (s & 4)
            col.type = "varchar";
        else if (s & 2)
            col.type = "double";
        else if (s & 1)
            col.type = "integer";
        else {
            // With no rows, or only NULLs, the declared type of the table column decides. An
            // expression has none, so sqlite3_column_decltype gives null and the type falls back
            // to varchar.
            const char* declared = sqlite3_column_decltype(stmt, c);
            const std::string d = declared ? upper(declared) : "";
            col.type = d == "INTEGER" ? "integer" : (d == "REAL" ? "double" : "varchar");
        }
        col.nullable = true;
        out.columns.push_back(col);
        const char* origin = sqlite3_column_origin_name(stmt, c);
        // Looks at the column the value comes from, so a row key read under an alias is still
        // found. The function exists only in SQLite builds with column metadata enabled.
        bool rowKey = dialect_ == Dialect::Client && origin && std::string(origin) == "KSID";
        // Covers the statements in which withMeasures replaced the key by its constant, where no
        // origin column is left to ask for.
        for (const auto& row : out.rows)
            rowKey = rowKey || (row[static_cast<size_t>(c)] && *row[static_cast<size_t>(c)] == kRowKeyCell);
        out.rowKeys.push_back(rowKey);
    }
    // Done only now because the names, declared types and origins above are read from the
    // statement.
    sqlite3_finalize(stmt);
    return out;
}

} // namespace fakebi
