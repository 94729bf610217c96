/*
 * Flattens SQL of the form SELECT ... FROM (SELECT ...) AS "a" by putting the inner tables
 * directly in the outer FROM list and merging the inner conditions into the outer WHERE.
 * modifyQueryWithOutParser drives it: cutFromSubQuery peels one nesting level at a time,
 * parseSubQueryLevel turns each into a SubQueryLevel, and the collected levels then serve to
 * rename columns in the conditions and the body. Everything is pattern search and text
 * replacement, with no syntax tree. Names already rewritten carry a temporary marker, which has to
 * be removed before the text is handed back.
 */
#include "statement/SubQueryFlattening.h"

#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/RewriteRegex.h"
#include "statement/RewriteSupport.h"

#include <algorithm>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace powerbi
{

// Goes right after a name's opening quote, so a later replacement of the plain name no longer
// finds the rewritten one.
const wchar_t* const kModifiedColumnMarker = L"<<ModifiedColumn>>";

namespace
{

// A quoted name, dotted parts and digits after it included.
const wchar_t* const kQuotedChain = L"((\\\"[^\\\"]*\\\"[\\.0-9]*)+)";

const Pattern& quotedChain()
{
    static const Pattern p = compile(kQuotedChain, Dialect::Ecma, false);
    return p;
}

// SELECT ... FROM: the select part of a level (parenthesised groups and quoted
// names skipped whole).
const Pattern& selectPart()
{
    // The match ends with the FROM keyword itself, so group 0 holds the select list but not the
    // tables named after it.
    static const Pattern p =
        compile(L"(SELECT\\s*)(((\\\"[^\\\"]*\\\")|(\\([^\\)]*\\))|(?=FROM)|[\\s\\S])+)(FROM)", Dialect::Perl, true);
    return p;
}

// One match found outside literals and quoted names, its groups read from the
// real text (the masked copy has the same length).
struct Found {
    size_t position = 0;
    size_t length = 0;
    std::vector<std::wstring> groups; // [0] the whole match
    const std::wstring& operator[](size_t i) const
    {
        // Static because a reference is returned: an index past the last group reads as an empty
        // string that outlives the call.
        static const std::wstring kNone;
        return i < groups.size() ? groups[i] : kNone;
    }
};

// Match positions count from where the search began, so offset turns them into positions in the
// whole text. A group that took no part in the match is stored as an empty string, which keeps
// group numbers equal to those of the pattern.
Found foundOf(const std::wstring& text, const Match& m, size_t offset)
{
    Found f;
    f.position = offset + static_cast<size_t>(m.position(static_cast<int>(0)));
    f.length = static_cast<size_t>(m.length(static_cast<int>(0)));
    for (size_t i = 0; i < m.size(); ++i) {
        const int g = static_cast<int>(i);
        f.groups.push_back(
            m[g].matched ? text.substr(offset + static_cast<size_t>(m.position(g)), static_cast<size_t>(m.length(g)))
                         : std::wstring());
    }
    return f;
}

// Patterns that read the inside of quoted names ("C1", "KSID") search the
// real text; the others search a copy with literals and names masked.
enum class Scan { OutsideQuotes, Raw };

// found is written only on a match; after a failed search it still holds whatever it held before.
bool findOutside(const std::wstring& text, const Pattern& p, Found* found = nullptr, Scan scan = Scan::OutsideQuotes)
{
    const std::wstring masked = scan == Scan::Raw ? text : rewrite::maskQuoted(text);
    Match m;
    if (!rewrite::search(masked, p, &m))
        return false;
    if (found)
        *found = foundOf(text, m, 0);
    return true;
}

// Every match outside literals and quoted names, left to right.
std::vector<Found> findAllOutside(const std::wstring& text, const Pattern& p, Scan scan = Scan::OutsideQuotes)
{
    std::vector<Found> out;
    const std::wstring masked = scan == Scan::Raw ? text : rewrite::maskQuoted(text);
    size_t at = 0;
    Match m;
    while (at <= masked.size() &&
           rewrite::search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), p, &m)) {
        out.push_back(foundOf(text, m, at));
        const size_t end = out.back().position + out.back().length;
        // An empty match must still move the search on: with at = 3 and a match of length 0 at 3,
        // end is 3 and the next search starts at 4.
        at = end > at ? end : at + 1;
        if (out.size() > text.size())
            break; // every match takes a character at least
    }
    return out;
}

// Turns "Amount" into "<<ModifiedColumn>>Amount", still one quoted name. In a dotted chain only
// the first part gets the marker, and text that does not begin with a quote comes back unchanged.
std::wstring marked(const std::wstring& name)
{
    if (name.empty() || name[0] != L'"')
        return name;
    return L"\"" + std::wstring(kModifiedColumnMarker) + name.substr(1);
}

bool isMarked(const std::wstring& name)
{
    return name.find(kModifiedColumnMarker) != std::wstring::npos;
}

std::wstring trimmed(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t\r\n\f\v");
    if (first == std::wstring::npos)
        return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t\r\n\f\v") - first + 1);
}

// The lower-case word "where" removed, as a whole word outside literals and
// quoted names.
std::wstring withoutLowerWhere(const std::wstring& clause)
{
    static const Pattern where = compile(L"\\bwhere\\b", Dialect::Ecma, false);
    return rewrite::replaceAllOutsideQuotes(clause, where, L"");
}

// Columns of the select part used through the alias: "alias"."col" as "a"
// first (with their aliases), then the other "alias"."col" not listed yet.
void collectAliasColumns(const std::wstring& selectText, const std::wstring& alias,
                         std::vector<ColumnAliasPair>& columns)
{
    // Group 1 is the alias with its dot, group 2 the column chain and group 3 the chain's last
    // part. withAs adds group 4 for the word "as" and group 5 for the new name, hence f[2] and
    // f[5] below.
    const std::wstring p = L"(" + escapeForRegex(alias) + L"\\.)" + kQuotedChain;
    const Pattern plain = compile(p.c_str(), Dialect::Ecma, false);
    const Pattern withAs = compile((p + L"(\\sas\\s)(\\\"[^\\\"]*\\\")").c_str(), Dialect::Ecma, false);
    for (const Found& f : findAllOutside(selectText, withAs))
        columns.push_back({f[2], f[5]});
    for (const Found& f : findAllOutside(selectText, plain)) {
        // The plain pattern also matches the columns that withAs already took, so those are
        // skipped here; otherwise they would be listed a second time without their alias.
        const bool listed =
            std::any_of(columns.begin(), columns.end(), [&](const ColumnAliasPair& c) { return c.column == f[2]; });
        if (!listed)
            columns.push_back({f[2], L""});
    }
}

} // namespace

// Returns the inside of the first FROM ( ... ) and erases it from text, leaving the parentheses:
// SELECT x FROM (SELECT y FROM "T") AS "a" gives SELECT y FROM "T" and leaves SELECT x FROM () AS
// "a". Without a sub-query it returns an empty string and text is unchanged. If no closing
// parenthesis is found, everything up to the end is taken.
std::wstring cutFromSubQuery(std::wstring& text)
{
    static const Pattern fromOpen = compile(L"(\\s+FROM\\s+\\(\\s*)", Dialect::Perl, true);
    Found f;
    if (!findOutside(text, fromOpen, &f))
        return std::wstring();
    const size_t start = f.position + f.length;
    const size_t close = rewrite::findClosingParen(text, start);
    const size_t end = close == std::wstring::npos ? text.size() : close;
    std::wstring inner = text.substr(start, end - start);
    text.erase(start, end - start);
    return inner;
}

// Reads the tables, aliases, WHERE clause and selected columns of one level, after cutting deeper
// levels out of a working copy so that their names are not counted here. Appends to levels and to
// the comma-separated fromList; the caller's text is not changed.
void parseSubQueryLevel(SubQueryLevelList& levels, const std::wstring& levelText, std::wstring& fromList)
{
    static const Pattern startsWithSelect = compile(L"^(select)", Dialect::Perl, true);
    static const Pattern fromAs =
        compile(L"(\\sfrom\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\sas\\s)(\\\"[^\\\"]*\\\")", Dialect::Perl, true);
    static const Pattern fromOnly = compile(L"(\\sfrom\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Perl, true);
    static const Pattern joinAs =
        compile(L"(\\sjoin\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\sas\\s)(\\\"[^\\\"]*\\\")", Dialect::Perl, true);

    SubQueryLevel level;
    std::wstring copy = levelText;
    const std::wstring inner = cutFromSubQuery(copy);
    if (!inner.empty() && rewrite::search(inner, startsWithSelect))
        replaceAll(copy, inner, L"");

    Found f;
    if (findOutside(copy, fromAs, &f)) {
        level.fromTable = f[2];
        level.fromAlias = f[5];
        // The table and alias go but the keyword stays, because selectPart needs a FROM to end on.
        copy = rewrite::replaceAllOutsideQuotes(copy, fromAs, L"from");
    } else if (findOutside(copy, fromOnly, &f)) {
        level.fromTable = f[2];
    }
    // Has to be read before copy is cut down to its select part below, which no longer contains
    // the WHERE clause.
    level.whereClause = kssqlparser::findWhereClause(copy);

    if (findOutside(copy, joinAs, &f)) {
        level.joinTable = f[2];
        level.joinAlias = f[5];
        Found select;
        if (findOutside(copy, selectPart(), &select))
            copy = select[0];
        collectAliasColumns(copy, level.joinAlias, level.joinColumns);
        // With a join, a column is assigned to a table by its alias prefix, so the FROM table gets
        // columns only if it has an alias.
        if (!level.fromTable.empty() && !level.fromAlias.empty())
            collectAliasColumns(copy, level.fromAlias, level.fromColumns);
    } else if (!level.fromTable.empty()) {
        Found select;
        if (findOutside(copy, selectPart(), &select))
            copy = select[0];
        // Without an aliased join there is a single table to consider, so each quoted name in the
        // select part is taken as its column. The alias stays empty, which means resolveCColumns
        // never matches these entries.
        for (const Found& name : findAllOutside(copy, quotedChain()))
            level.fromColumns.push_back({name[0], L""});
    }

    // A level that only wraps a deeper one adds nothing; the caller still goes on to the level
    // inside it.
    if (level.joinTable.empty() && level.fromTable.empty() && level.whereClause.empty())
        return;
    // The join table comes first: FROM "A" AS "a" JOIN "B" AS "b" adds "B","A".
    for (const std::wstring* table : {&level.joinTable, &level.fromTable}) {
        if (table->empty())
            continue;
        if (!fromList.empty())
            fromList += L",";
        fromList += *table;
    }
    levels.push_back(std::move(level));
}

// Prefixes each listed column in text with its table. Levels are tried in the order they were
// parsed, outermost first, and within a level the join table before the FROM table; the first
// entry that matches wins.
void qualifyLevelColumns(std::wstring& text, const SubQueryLevelList& levels)
{
    if (levels.empty() || text.empty())
        return;
    // Names are collected from a snapshot, since text changes during the loop.
    const std::wstring copy = text;
    for (const Found& found : findAllOutside(copy, quotedChain())) {
        const std::wstring& name = found[0];
        bool done = false;
        for (const SubQueryLevel& level : levels) {
            auto qualify = [&](const std::wstring& table, const std::vector<ColumnAliasPair>& columns) {
                if (table.empty())
                    return;
                for (const ColumnAliasPair& column : columns) {
                    if (done || column.column != name)
                        continue;
                    // This replaces every occurrence at once. When the same name turns up again in
                    // the snapshot, the marker keeps "T"."amt" from becoming "T"."T"."amt".
                    replaceAll(text, name, table + L"." + marked(name));
                    done = true;
                }
            };
            qualify(level.joinTable, level.joinColumns);
            qualify(level.fromTable, level.fromColumns);
            if (done)
                break;
        }
    }
    replaceAll(text, kModifiedColumnMarker, L"");
}

// Replaces names such as "C1" in the condition by the table column that a level selected under
// that alias. With the entry {"amt", "C1"} of table "T", "C1" > 5 becomes "T"."amt" > 5, the
// marker still inside "amt". The names in text are replaced too, unless text defines the alias
// itself.
void resolveCColumns(std::wstring& text, std::wstring& condition, SubQueryLevelList& levels)
{
    static const Pattern cName = compile(L"(\\\"(C)([0-9])+\\\")", Dialect::Perl, true);
    static const Pattern definedAs = compile(L"(as)(\\s+)(\\\"[^\\\"]*\\\")", Dialect::Ecma, false);
    const std::wstring copy = condition;
    for (const Found& found : findAllOutside(copy, cName, Scan::Raw)) {
        const std::wstring& n = found[0];
        // An alias the text defines itself stays in the text.
        bool textDefinesIt = false;
        for (const Found& as : findAllOutside(text, definedAs))
            textDefinesIt = textDefinesIt || as[3] == n;
        for (SubQueryLevel& level : levels) {
            auto resolve = [&](const std::wstring& table, std::vector<ColumnAliasPair>& columns) {
                if (table.empty())
                    return;
                for (ColumnAliasPair& column : columns) {
                    if (column.alias != n)
                        continue;
                    // The marked name is stored back in the level, so qualifyLevelColumns will no
                    // longer match the plain name against this entry.
                    column.column = marked(column.column);
                    const std::wstring r = table + L"." + column.column;
                    replaceAll(condition, n, r);
                    if (!textDefinesIt)
                        replaceAll(text, n, r);
                }
            };
            resolve(level.joinTable, level.joinColumns);
            resolve(level.fromTable, level.fromColumns);
        }
    }
}

// Collects the levels, puts their tables in place of the sub-query, merges the conditions and
// qualifies the column names. text is assigned only at the end, so each early return leaves it as
// it came.
void modifyQueryWithOutParser(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::modifyQueryWithOutParser");
    static const Pattern ksidCount = compile(L"(fn convert\\(count\\(distinct\\()(\"KSID\")(\\))", Dialect::Perl, true);
    static const Pattern selectThenC = compile(L"(select)(\\s+)(\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    static const Pattern startsWithC = compile(L"(^\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    static const Pattern emptiedSubQuery =
        compile(L"(from)\\s*\\(\\s*\\)(\\s+)(as)(\\s+)((\"[^\\\"]*\\\"))", Dialect::Perl, true);
    static const Pattern whereWord = compile(L"(\\s+)(where)(\\s+)", Dialect::Ecma, true);
    static const Pattern cColumn = compile(L"(\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);

    const std::wstring full = text;
    if (rewrite::search(full, ksidCount))
        return; // left to the count rewrite

    std::wstring outer = full;
    std::wstring current = cutFromSubQuery(outer);
    bool wrapped = false;
    Found select;
    if (!current.empty() && findOutside(outer, selectPart(), &select)) {
        Found firstName;
        // An outer select that starts with a name like "C1" is treated as a wrapper: the
        // flattening then applies to the query inside it, and the wrapper is kept around the
        // result.
        if (findOutside(select[0], selectThenC, nullptr, Scan::Raw) &&
            findOutside(select[0], quotedChain(), &firstName) && rewrite::search(firstName[0], startsWithC)) {
            current = cutFromSubQuery(current);
            wrapped = true;
        }
    }

    // The loop below consumes current, but the complete sub-query text is needed later to empty it
    // out of body.
    const std::wstring first = current;
    SubQueryLevelList levels;
    std::wstring fromList;
    // Each level is parsed before the cut, which keeps only the next deeper level and drops the
    // rest. The loop ends when no sub-query is left, and guard bounds it by the text length.
    for (size_t guard = 0; !current.empty() && guard <= full.size(); ++guard) {
        parseSubQueryLevel(levels, trimmed(current), fromList);
        current = cutFromSubQuery(current);
    }
    // Nothing to flatten: the text stays as the client wrote it.
    if (fromList.empty())
        return;

    std::wstring wrappedInner;
    std::wstring body;
    if (wrapped) {
        // cutFromSubQuery empties its argument, so it works on a copy; full must stay intact for
        // putting the new body back.
        std::wstring copy = full;
        wrappedInner = cutFromSubQuery(copy);
        body = wrappedInner;
    } else {
        body = full;
    }
    if (!first.empty())
        replaceAll(body, first, L"");
    // The tables take the place of the emptied sub-query and its alias; a
    // sub-query without an alias has no such place, and the text stays whole.
    if (!findOutside(body, emptiedSubQuery)) {
        KSLOG(TL_INFO2, L"modifyQueryWithOutParser: the sub-query has no alias, the text is left as it is");
        return;
    }
    body = rewrite::replaceAllOutsideQuotes(body, emptiedSubQuery, L" from " + fromList);

    std::wstring where = kssqlparser::findWhereClause(body);
    if (!where.empty()) {
        // The old clause is taken out first, so that its parenthesised form does not end up beside
        // it.
        replaceAll(body, where, L"");
        where = L"  where (" + withoutLowerWhere(where) + L" )";
        kssqlparser::ModifyQueryForWhereClause(body, where, true);
    }

    std::wstring condition;
    for (const SubQueryLevel& level : levels) {
        if (level.whereClause.empty())
            continue;
        std::wstring c = L"  where (" + withoutLowerWhere(level.whereClause) + L")";
        // With a single table, each quoted name in the condition can be qualified directly. With a
        // join, the owner of a bare name is not known at this point.
        if (!level.fromTable.empty() && level.joinTable.empty()) {
            const std::wstring snapshot = c;
            for (const Found& name : findAllOutside(snapshot, quotedChain())) {
                if (!isMarked(name[0]))
                    replaceAll(c, name[0], level.fromTable + L"." + marked(name[0]));
            }
        }
        if (condition.empty()) {
            condition = c;
        } else {
            // Only the first condition keeps its "where"; later ones are joined as where (a) AND
            // (b). The parentheses keep an OR inside one level's condition from mixing with the
            // others.
            condition += L" AND " + rewrite::replaceAllOutsideQuotes(c, whereWord, L"");
        }
    }
    if (!condition.empty()) {
        // Aliases are resolved before the condition goes into body, because the sub-query that
        // defined them is gone.
        if (findOutside(condition, cColumn, nullptr, Scan::Raw))
            resolveCColumns(body, condition, levels);
        kssqlparser::ModifyQueryForWhereClause(body, condition, true);
    }
    // Runs after the conditions are in place; their marked names are skipped here and so do not
    // get a second table prefix.
    qualifyLevelColumns(body, levels);
    // The level conditions went in with their marks: none leaves this step.
    replaceAll(body, kModifiedColumnMarker, L"");

    if (!wrapped) {
        text = body;
        return;
    }
    std::wstring result = full;
    // For a wrapped query only the inner text is exchanged, and the outer select keeps its own
    // columns and clauses.
    replaceAll(result, wrappedInner, body);
    text = result;
}

} // namespace powerbi
