#include "statement/catalog/ParameterColumns.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "statement/catalog/CatalogPatterns.h"

#include <algorithm>
#include <initializer_list>

namespace paramcolumns
{

namespace
{

enum class Kind { Word, Name, Literal, Marker, Op, Open, Close, Comma, Dot };

struct Token {
    Kind kind;
    std::wstring text; // a word upper-cased, a name without its quotes, an operator
    std::wstring raw;  // a word as written
};

using sqllexis::isWordChar;

// The name of a quoted-name run without its quotes, a doubled quote read as one.
std::wstring unquoted(const std::wstring& text, size_t begin, size_t end)
{
    std::wstring name;
    for (size_t k = begin + 1; k < end; ++k) {
        if (text[k] != L'"') {
            name += text[k];
        } else if (k + 1 < end && text[k + 1] == L'"') {
            name += L'"';
            ++k;
        } else {
            break;
        }
    }
    return name;
}

// The statement's tokens, comments left out. markerToken is the index of the
// marker token at markerAt; -1 when no marker starts there.
std::vector<Token> tokensOf(const std::wstring& text, size_t markerAt, int& markerToken)
{
    std::vector<Token> out;
    markerToken = -1;
    for (const sqllexis::Span& span : sqllexis::read(text)) {
        switch (span.run) {
        case sqllexis::Run::Comment:
            break;
        case sqllexis::Run::Literal:
            out.push_back({Kind::Literal, text.substr(span.begin, span.end - span.begin), std::wstring()});
            break;
        case sqllexis::Run::Name:
            out.push_back({Kind::Name, unquoted(text, span.begin, span.end), std::wstring()});
            break;
        case sqllexis::Run::Code:
            for (size_t i = span.begin; i < span.end;) {
                const wchar_t c = text[i];
                if (isWhiteSpaceChar(c)) {
                    ++i;
                } else if (isWordChar(c)) {
                    size_t e = i;
                    while (e < span.end && isWordChar(text[e]))
                        ++e;
                    const std::wstring word = text.substr(i, e - i);
                    out.push_back({Kind::Word, asciiUpper(word), word});
                    i = e;
                } else {
                    const wchar_t next = i + 1 < span.end ? text[i + 1] : L'\0';
                    std::wstring op(1, c);
                    if ((c == L'<' && (next == L'>' || next == L'=')) || (c == L'>' && next == L'=') ||
                        (c == L'!' && next == L'=') || (c == L'|' && next == L'|'))
                        op += next;
                    Kind kind = Kind::Op;
                    if (c == L'?') {
                        kind = Kind::Marker;
                        if (i == markerAt)
                            markerToken = static_cast<int>(out.size());
                    } else if (c == L'(') {
                        kind = Kind::Open;
                    } else if (c == L')') {
                        kind = Kind::Close;
                    } else if (c == L',') {
                        kind = Kind::Comma;
                    } else if (c == L'.') {
                        kind = Kind::Dot;
                    }
                    out.push_back({kind, op, std::wstring()});
                    i += op.size();
                }
            }
            break;
        }
    }
    return out;
}

bool oneOf(const std::wstring& word, std::initializer_list<const wchar_t*> words)
{
    return std::any_of(words.begin(), words.end(), [&](const wchar_t* w) { return word == w; });
}

// Words that are SQL, never a table, column or alias name.
bool isKeyword(const std::wstring& upper)
{
    return oneOf(upper, {L"SELECT", L"FROM",      L"WHERE",    L"AND",          L"OR",           L"NOT",
                         L"IN",     L"BETWEEN",   L"LIKE",     L"IS",           L"NULL",         L"TRUE",
                         L"FALSE",  L"ON",        L"AS",       L"JOIN",         L"INNER",        L"LEFT",
                         L"RIGHT",  L"FULL",      L"OUTER",    L"CROSS",        L"NATURAL",      L"USING",
                         L"GROUP",  L"ORDER",     L"BY",       L"HAVING",       L"UNION",        L"INTERSECT",
                         L"EXCEPT", L"MINUS",     L"FETCH",    L"LIMIT",        L"OFFSET",       L"CASE",
                         L"WHEN",   L"THEN",      L"ELSE",     L"END",          L"EXISTS",       L"ANY",
                         L"ALL",    L"SOME",      L"DISTINCT", L"DATE",         L"TIME",         L"TIMESTAMP",
                         L"ESCAPE", L"INTERVAL",  L"TOP",      L"CURRENT_DATE", L"CURRENT_TIME", L"CURRENT_TIMESTAMP",
                         L"WITH",   L"ASC",       L"DESC",     L"FIRST",        L"NEXT",         L"ROWS",
                         L"ONLY",   L"PARTITION", L"QUALIFY",  L"OVER",         L"CAST",         L"EXTRACT"});
}

struct Reading {
    std::vector<Token> t;
    std::vector<int> partner; // the matching parenthesis of each "(" and ")"; -1 for none
    int lo = 0, hi = 0;       // the tokens of the marker's query block (its set-operation branch)

    int size() const { return static_cast<int>(t.size()); }
    bool is(int i, Kind kind) const { return i >= 0 && i < size() && t[i].kind == kind; }
    bool word(int i, const wchar_t* w) const { return is(i, Kind::Word) && t[i].text == w; }
    // A name: quoted, or a word that is no keyword and no number.
    bool name(int i) const
    {
        if (is(i, Kind::Name))
            return true;
        return is(i, Kind::Word) && !(t[i].text[0] >= L'0' && t[i].text[0] <= L'9') && !isKeyword(t[i].text);
    }
    std::wstring nameText(int i) const { return t[i].kind == Kind::Name ? t[i].text : t[i].raw; }

    // The "(" that encloses token i; -1 at depth 0.
    int enclosingOpen(int i) const
    {
        int depth = 0;
        for (int k = i - 1; k >= 0; --k) {
            if (t[k].kind == Kind::Close) {
                ++depth;
            } else if (t[k].kind == Kind::Open) {
                if (depth == 0)
                    return k;
                --depth;
            }
        }
        return -1;
    }

    // Tokens in [lo, hi) that are words at the range's own depth.
    template <class F> void eachTopWord(int from, int to, F&& f) const
    {
        for (int k = from; k < to; ++k) {
            if (t[k].kind == Kind::Open) {
                if (partner[k] < 0)
                    return;
                k = partner[k];
            } else if (t[k].kind == Kind::Word && f(k)) {
                return;
            }
        }
    }

    // A column reference of one to three names that ends at token k; its
    // first token into start.
    bool referenceEndingAt(int k, std::vector<std::wstring>& parts, int& start) const
    {
        if (k < lo || !name(k))
            return false;
        parts.assign(1, nameText(k));
        int j = k;
        while (j - 2 >= lo && is(j - 1, Kind::Dot) && name(j - 2)) {
            j -= 2;
            parts.insert(parts.begin(), nameText(j));
        }
        if (parts.size() > 3 || (j - 1 >= lo && is(j - 1, Kind::Dot)))
            return false;
        start = j;
        return true;
    }
    // The same starting at token k; its last token into end.
    bool referenceStartingAt(int k, std::vector<std::wstring>& parts, int& end) const
    {
        if (k >= hi || !name(k))
            return false;
        parts.assign(1, nameText(k));
        int j = k;
        while (j + 2 < hi && is(j + 1, Kind::Dot) && name(j + 2)) {
            j += 2;
            parts.push_back(nameText(j));
        }
        if (parts.size() > 3 || (j + 1 < hi && (is(j + 1, Kind::Dot) || is(j + 1, Kind::Open))))
            return false;
        end = j;
        return true;
    }

    // The AND at token i joins the bounds of a BETWEEN.
    bool betweenAnd(int i) const
    {
        for (int k = i - 1; k >= lo; --k) {
            if (t[k].kind == Kind::Close) {
                if (partner[k] < 0)
                    return false;
                k = partner[k];
            } else if (t[k].kind == Kind::Open || t[k].kind == Kind::Comma) {
                return false;
            } else if (t[k].kind == Kind::Word) {
                if (t[k].text == L"BETWEEN")
                    return true;
                if (oneOf(t[k].text, {L"AND", L"OR", L"WHERE", L"ON", L"HAVING", L"WHEN", L"SELECT", L"THEN"}))
                    return false;
            }
        }
        return false;
    }
    // Token i ends what stands before a predicate: the predicate is a whole
    // condition, not an operand of an expression.
    bool leftEdge(int i) const
    {
        if (i < lo || is(i, Kind::Open) || is(i, Kind::Comma))
            return true;
        if (!is(i, Kind::Word))
            return false;
        if (t[i].text == L"AND")
            return !betweenAnd(i);
        return oneOf(t[i].text, {L"WHERE", L"ON", L"HAVING", L"WHEN", L"OR", L"NOT"});
    }
    // Token i starts what follows a predicate.
    bool rightEdge(int i) const
    {
        if (i >= hi || is(i, Kind::Close) || is(i, Kind::Comma) || (is(i, Kind::Op) && t[i].text == L";"))
            return true;
        return is(i, Kind::Word) &&
               oneOf(t[i].text, {L"AND",    L"OR",      L"THEN", L"ORDER", L"GROUP",     L"HAVING", L"FETCH", L"LIMIT",
                                 L"OFFSET", L"ELSE",    L"END",  L"WHERE", L"INNER",     L"LEFT",   L"RIGHT", L"FULL",
                                 L"CROSS",  L"NATURAL", L"JOIN", L"UNION", L"INTERSECT", L"EXCEPT", L"MINUS"});
    }
    // The reference that ends at token k, optionally followed by NOT, opens
    // a whole predicate.
    bool subjectBefore(int k, std::vector<std::wstring>& parts) const
    {
        if (word(k, L"NOT"))
            --k;
        int start = 0;
        return referenceEndingAt(k, parts, start) && leftEdge(start - 1);
    }
};

bool isComparison(const Reading& r, int i)
{
    return r.is(i, Kind::Op) && oneOf(r.t[i].text, {L"=", L"<>", L"!=", L"<", L">", L"<=", L">="});
}

// The column reference the marker at token m is an operand against; like
// is set for LIKE.
bool markerSubject(const Reading& r, int m, std::vector<std::wstring>& parts, bool& like)
{
    like = false;
    // col <op> ?
    if (isComparison(r, m - 1)) {
        int start = 0;
        return r.referenceEndingAt(m - 2, parts, start) && r.leftEdge(start - 1) && r.rightEdge(m + 1);
    }
    // ? <op> col
    if (isComparison(r, m + 1)) {
        int end = 0;
        return r.leftEdge(m - 1) && r.referenceStartingAt(m + 2, parts, end) && r.rightEdge(end + 1);
    }
    // col [NOT] LIKE ?
    if (r.word(m - 1, L"LIKE")) {
        like = true;
        return (r.rightEdge(m + 1) || r.word(m + 1, L"ESCAPE")) && r.subjectBefore(m - 2, parts);
    }
    // col [NOT] BETWEEN ? AND ...
    if (r.word(m - 1, L"BETWEEN"))
        return r.word(m + 1, L"AND") && r.subjectBefore(m - 2, parts);
    // col [NOT] BETWEEN ... AND ?
    if (r.word(m - 1, L"AND") && r.betweenAnd(m - 1) && r.rightEdge(m + 1)) {
        int k = m - 2;
        for (; k >= r.lo && !r.word(k, L"BETWEEN"); --k)
            if (r.is(k, Kind::Close))
                k = r.partner[k];
        return k < m - 2 && r.subjectBefore(k - 1, parts);
    }
    // col [NOT] IN (..., ?, ...)
    if ((r.is(m - 1, Kind::Open) || r.is(m - 1, Kind::Comma)) &&
        (r.is(m + 1, Kind::Comma) || r.is(m + 1, Kind::Close))) {
        const int open = r.enclosingOpen(m);
        if (open < r.lo || r.partner[open] < 0 || !r.word(open - 1, L"IN"))
            return false;
        bool query = false;
        r.eachTopWord(open + 1, r.partner[open], [&](int k) { return query = r.t[k].text == L"SELECT"; });
        return !query && r.rightEdge(r.partner[open] + 1) && r.subjectBefore(open - 2, parts);
    }
    return false;
}

struct FromItem {
    std::wstring area, table, alias; // alias empty when none
};

// The FROM list of the block: its "area"."table" items; complete is false
// when it holds anything else (a derived table, a name of another shape),
// whose alias or name goes into others.
bool readFromList(const Reading& r, std::vector<FromItem>& items, bool& complete, std::vector<std::wstring>& others)
{
    int from = -1, end = r.hi;
    r.eachTopWord(r.lo, r.hi, [&](int k) {
        if (from < 0) {
            if (r.t[k].text == L"FROM")
                from = k;
            return false;
        }
        if (oneOf(r.t[k].text, {L"WHERE", L"GROUP", L"ORDER", L"HAVING", L"FETCH", L"LIMIT", L"OFFSET"})) {
            end = k;
            return true;
        }
        return false;
    });
    if (from < 0)
        return false;
    complete = true;
    int i = from + 1;
    while (i < end) {
        std::vector<std::wstring> parts;
        if (r.is(i, Kind::Open)) {
            if (r.partner[i] < 0)
                return false;
            complete = false;
            i = r.partner[i] + 1;
        } else {
            int last = 0;
            if (!r.referenceStartingAt(i, parts, last))
                return false;
            i = last + 1;
        }
        if (r.word(i, L"AS"))
            ++i;
        std::wstring alias;
        if (i < end && r.name(i))
            alias = r.nameText(i++);
        if (parts.size() == 2) {
            items.push_back({parts[0], parts[1], alias});
        } else {
            complete = false;
            others.push_back(!alias.empty() ? alias : parts.empty() ? std::wstring() : parts.back());
        }
        // An ON or USING condition runs to the next item.
        bool next = false;
        while (i < end && !next) {
            if (r.is(i, Kind::Open) && r.partner[i] >= 0) {
                i = r.partner[i] + 1;
            } else if (r.is(i, Kind::Comma)) {
                ++i;
                next = true;
            } else if (r.is(i, Kind::Word) && oneOf(r.t[i].text, {L"JOIN", L"INNER", L"LEFT", L"RIGHT", L"FULL",
                                                                  L"OUTER", L"CROSS", L"NATURAL"})) {
                while (i < end && !r.word(i, L"JOIN"))
                    ++i;
                ++i;
                next = true;
            } else {
                ++i;
            }
        }
    }
    return !items.empty() || !complete;
}

bool isCharacterType(int16_t type)
{
    // SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR and their wide forms.
    return type == 1 || type == 12 || type == -1 || type == -8 || type == -9 || type == -10;
}

std::vector<std::wstring> columnNames(const std::vector<ColumnInfo>& columns)
{
    std::vector<std::wstring> names;
    for (const ColumnInfo& c : columns)
        names.push_back(c.name);
    return names;
}

} // namespace

int matchingName(const std::vector<std::wstring>& names, const std::wstring& name)
{
    for (bool folded : {false, true}) {
        int found = -1, count = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            if (folded ? namesEqualIgnoringCase(names[i], name) : names[i] == name) {
                found = static_cast<int>(i);
                ++count;
            }
        }
        if (count == 1)
            return found;
        if (count > 1)
            return -1;
    }
    return -1;
}

bool markerColumn(const std::wstring& text, size_t markerAt, const TableColumns& tableColumns, ColumnInfo& column)
{
    Reading r;
    int m = -1;
    r.t = tokensOf(text, markerAt, m);
    if (m < 0)
        return false;
    r.partner.assign(r.t.size(), -1);
    std::vector<int> open;
    for (int i = 0; i < r.size(); ++i) {
        if (r.t[i].kind == Kind::Open) {
            open.push_back(i);
        } else if (r.t[i].kind == Kind::Close && !open.empty()) {
            r.partner[i] = open.back();
            r.partner[open.back()] = i;
            open.pop_back();
        }
    }
    // The marker's query block: the innermost parenthesised SELECT around
    // it, or the statement; then its set-operation branch.
    r.lo = 0;
    r.hi = r.size();
    for (int o = r.enclosingOpen(m); o >= 0; o = r.enclosingOpen(o)) {
        if (r.word(o + 1, L"SELECT")) {
            if (r.partner[o] < 0)
                return false;
            r.lo = o + 1;
            r.hi = r.partner[o];
            break;
        }
    }
    int branch = r.lo;
    int branchEnd = r.hi;
    r.eachTopWord(r.lo, r.hi, [&](int k) {
        if (!oneOf(r.t[k].text, {L"UNION", L"INTERSECT", L"EXCEPT", L"MINUS"}))
            return false;
        if (k < m) {
            branch = k + 1;
            return false;
        }
        branchEnd = k;
        return true;
    });
    r.lo = branch;
    r.hi = branchEnd;

    std::vector<std::wstring> parts;
    bool like = false;
    if (!markerSubject(r, m, parts, like))
        return false;
    std::vector<FromItem> items;
    std::vector<std::wstring> others;
    bool complete = false;
    if (!readFromList(r, items, complete, others))
        return false;

    // The table the reference names, and its columns.
    std::vector<ColumnInfo> columns;
    int found = -1;
    if (parts.size() == 1) {
        // A bare name: the one column of that name among every table read.
        if (!complete)
            return false;
        std::vector<ColumnInfo> all;
        for (const FromItem& item : items) {
            std::vector<ColumnInfo> own;
            if (!tableColumns(item.area, item.table, own))
                return false;
            all.insert(all.end(), own.begin(), own.end());
        }
        found = matchingName(columnNames(all), parts[0]);
        if (found < 0)
            return false;
        column = all[static_cast<size_t>(found)];
    } else {
        int item = -1;
        if (parts.size() == 3) {
            std::vector<std::wstring> paths;
            for (const FromItem& f : items)
                paths.push_back(f.area + L"\x1F" + f.table);
            item = matchingName(paths, parts[0] + L"\x1F" + parts[1]);
        } else {
            std::vector<std::wstring> aliases, tables;
            for (const FromItem& f : items) {
                aliases.push_back(f.alias);
                tables.push_back(f.table);
            }
            // An alias first; a table's own name when no alias is that name
            // and no other item (a derived table) may be it.
            item = matchingName(aliases, parts[0]);
            if (item < 0 && std::none_of(others.begin(), others.end(),
                                         [&](const std::wstring& o) { return namesEqualIgnoringCase(o, parts[0]); }))
                item = matchingName(tables, parts[0]);
        }
        if (item < 0 ||
            !tableColumns(items[static_cast<size_t>(item)].area, items[static_cast<size_t>(item)].table, columns))
            return false;
        found = matchingName(columnNames(columns), parts.back());
        if (found < 0)
            return false;
        column = columns[static_cast<size_t>(found)];
    }
    return !like || isCharacterType(column.sqlType);
}

MarkerDescription describeMarker(const ColumnInfo& column)
{
    MarkerDescription d;
    switch (column.sqlType) {
    case -6: // SQL_TINYINT
    case 5:  // SQL_SMALLINT
    case 4:  // SQL_INTEGER
    case -5: // SQL_BIGINT
        d.sqlType = sqltype::DOUBLE;
        d.columnSize = 15;
        d.decimalDigits = 0;
        break;
    default:
        d.sqlType = column.sqlType;
        d.columnSize = column.columnSize > 0 ? static_cast<uint64_t>(column.columnSize) : 0;
        d.decimalDigits = column.decimalDigits;
        break;
    }
    return d;
}

} // namespace paramcolumns
