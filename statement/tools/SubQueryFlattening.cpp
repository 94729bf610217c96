#include "statement/tools/SubQueryFlattening.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SubjectAreaNormaliser.h"

#include <algorithm>
#include <functional>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace powerbi
{

constexpr size_t npos = std::wstring::npos;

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
        static const std::wstring kNone;
        return i < groups.size() ? groups[i] : kNone;
    }
};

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

// Patterns that read the inside of quoted names ("C1", "KSID") search a copy
// with only literals and comments hidden; the others search a copy with
// literals, names and comments masked.
enum class Scan { OutsideQuotes, Names };

std::wstring scanned(const std::wstring& text, Scan scan)
{
    return scan == Scan::Names ? sqllexis::withoutLiterals(text) : rewrite::maskQuoted(text);
}

bool findOutside(const std::wstring& text, const Pattern& p, Found* found = nullptr, Scan scan = Scan::OutsideQuotes)
{
    const std::wstring masked = scanned(text, scan);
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
    const std::wstring masked = scanned(text, scan);
    size_t at = 0;
    Match m;
    while (at <= masked.size() &&
           rewrite::search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), p, &m)) {
        out.push_back(foundOf(text, m, at));
        const size_t end = out.back().position + out.back().length;
        at = end > at ? end : at + 1;
        if (out.size() > text.size())
            break; // every match takes a character at least
    }
    return out;
}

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

bool isBlankChar(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// Every occurrence of what (a quoted name, or a mark inside one) that stands
// in the code or in a quoted name replaced by with; text inside literals and
// comments stays as written. With ownBlockOnly, an occurrence inside a
// sub-query of the text (IN, EXISTS, scalar, derived table) stays too: a
// level's names are not that sub-query's.
void replaceInCode(std::wstring& text, const std::wstring& what, const std::wstring& with, bool ownBlockOnly = false)
{
    if (what.empty() || text.find(what) == std::wstring::npos)
        return;
    const std::wstring masked = sqllexis::withoutLiterals(text);
    std::vector<bool> below;
    if (ownBlockOnly) {
        below.assign(text.size(), false);
        const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
        for (size_t i = 1; i < blocks.size(); ++i) {
            if (blocks[i].place == queryblocks::Place::SetBranch)
                continue; // a branch of the text's own set operation
            const queryblocks::Range& r = blocks[i].brackets.present() ? blocks[i].brackets : blocks[i].text;
            for (size_t k = r.begin; k < r.end && k < below.size(); ++k)
                below[k] = true;
        }
    }
    std::wstring out;
    size_t copied = 0;
    for (size_t at = masked.find(what); at != std::wstring::npos; at = masked.find(what, at)) {
        if (text.compare(at, what.size(), what) != 0 || (!below.empty() && below[at])) {
            ++at;
            continue;
        }
        out.append(text, copied, at - copied);
        out += with;
        copied = at + what.size();
        at = copied;
    }
    out.append(text, copied, std::wstring::npos);
    text.swap(out);
}

// The WHERE keyword at the front of a clause (after its blanks) taken out,
// in any letter case; the blanks around it stay. A "where" further in (a
// sub-query's) stays.
std::wstring withoutWhereKeyword(const std::wstring& clause)
{
    size_t i = 0;
    while (i < clause.size() && isBlankChar(clause[i]))
        ++i;
    if (clause.size() >= i + 5 && compareIgnoringCaseAndBlanks(clause.substr(i, 5), L"where") == 0 &&
        (clause.size() == i + 5 || !sqllexis::isWordChar(clause[i + 5])))
        return clause.substr(0, i) + clause.substr(i + 5);
    return clause;
}

// The start of the clause of block that follows its WHERE (the end of the
// block's text when none does).
size_t afterWhere(const queryblocks::Block& block)
{
    size_t end = block.text.end;
    for (const queryblocks::Range* r :
         {&block.groupBy, &block.having, &block.orderBy, &block.limit, &block.offset, &block.fetch})
        if (r->present() && r->begin > block.where.begin)
            end = std::min(end, r->begin);
    return end;
}

// The WHERE clause of the statement's own block: from the blanks before its
// keyword up to the next clause of that block (a sub-query's WHERE is not
// the statement's); [begin, end) in *at when asked.
std::wstring ownWhereClause(const std::wstring& text, std::pair<size_t, size_t>* at = nullptr)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    if (blocks.empty() || blocks[0].setOperation || !blocks[0].where.present())
        return std::wstring();
    size_t begin = blocks[0].where.begin;
    while (begin > 0 && isBlankChar(text[begin - 1]))
        --begin;
    size_t end = afterWhere(blocks[0]);
    // The blanks that end the statement go with its last clause.
    if (end == blocks[0].text.end &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), isBlankChar))
        end = text.size();
    if (at)
        *at = {begin, end};
    return text.substr(begin, end - begin);
}

// The condition [begin, end) of masked is one parenthesised group.
bool isOneGroup(const std::wstring& masked, size_t begin, size_t end)
{
    if (end <= begin || masked[begin] != L'(' || masked[end - 1] != L')')
        return false;
    int depth = 0;
    for (size_t i = begin; i < end; ++i) {
        if (masked[i] == L'(') {
            ++depth;
        } else if (masked[i] == L')') {
            --depth;
            if (depth == 0 && i + 1 < end)
                return false;
        }
    }
    return depth == 0;
}

// " WHERE cond" -> " WHERE (cond)" unless cond is one parenthesised group.
std::wstring parenthesisedWhere(const std::wstring& whereText)
{
    size_t i = 0;
    while (i < whereText.size() && isBlankChar(whereText[i]))
        ++i;
    if (whereText.size() < i + 6 || compareIgnoringCaseAndBlanks(whereText.substr(i, 5), L"where") != 0 ||
        !isBlankChar(whereText[i + 5]))
        return whereText;
    size_t start = i + 5;
    while (start < whereText.size() && isBlankChar(whereText[start]))
        ++start;
    size_t end = whereText.size();
    while (end > start && isBlankChar(whereText[end - 1]))
        --end;
    if (end == start || isOneGroup(sqllexis::codeOnly(whereText), start, end))
        return whereText;
    return whereText.substr(0, start) + L"(" + whereText.substr(start, end - start) + L")" + whereText.substr(end);
}

} // namespace

std::wstring statementWhereClause(const std::wstring& text)
{
    return ownWhereClause(text);
}

void addStatementCondition(std::wstring& text, const std::wstring& whereText, bool intoDerivedTables)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    if (blocks.empty())
        return;
    const std::wstring masked = sqllexis::codeOnly(text);
    std::vector<bool> chosen(blocks.size(), false);
    std::function<void(int)> choose = [&](int b) {
        const queryblocks::Block& block = blocks[static_cast<size_t>(b)];
        if (!block.setOperation) {
            chosen[static_cast<size_t>(b)] = true;
            return;
        }
        for (int branch : block.branches)
            choose(branch);
    };
    choose(0);
    // Parents come before their children: a derived table of a chosen
    // block's FROM is seen after it.
    for (size_t i = 1; intoDerivedTables && i < blocks.size(); ++i)
        if (blocks[i].place == queryblocks::Place::DerivedTable && blocks[i].parent >= 0 &&
            chosen[static_cast<size_t>(blocks[i].parent)])
            choose(static_cast<int>(i));

    struct Edit {
        size_t at, length;
        std::wstring with;
    };
    std::vector<Edit> edits;
    const std::wstring added = parenthesisedWhere(whereText);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (!chosen[i])
            continue;
        const queryblocks::Block& block = blocks[i];
        if (block.where.present()) {
            size_t start = block.where.begin;
            while (start > 0 && isBlankChar(masked[start - 1]))
                --start;
            size_t condition = block.where.begin + 5;
            while (condition < masked.size() && isBlankChar(masked[condition]))
                ++condition;
            size_t stop = std::max(condition, afterWhere(block));
            while (stop > condition && (isBlankChar(masked[stop - 1]) || masked[stop - 1] == L';'))
                --stop;
            if (stop == condition) {
                edits.push_back({start, condition - start, added + L" "});
            } else if (isOneGroup(masked, condition, stop)) {
                edits.push_back({start, condition - start, added + L" AND "});
            } else {
                edits.push_back({start, condition - start, added + L" AND ("});
                edits.push_back({stop, 0, L")"});
            }
            continue;
        }
        size_t before = npos;
        for (const queryblocks::Range* r :
             {&block.groupBy, &block.having, &block.orderBy, &block.limit, &block.offset, &block.fetch})
            if (r->present())
                before = std::min(before, r->begin);
        if (before != npos) {
            edits.push_back({before, 0, whereText + L" "});
            continue;
        }
        // At the block's end: before a closing ";" and a trailing comment.
        size_t end = block.text.end;
        while (end > block.text.begin && (isBlankChar(masked[end - 1]) || masked[end - 1] == L';'))
            --end;
        // The statement's end when only blanks follow.
        if (i == 0 && !block.brackets.present() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(end), text.end(), isBlankChar))
            end = text.size();
        edits.push_back({end, 0, whereText});
    }
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    for (const Edit& e : edits)
        text.replace(e.at, e.length, e.with);
}

namespace
{

// Columns of the select part used through the alias: "alias"."col" as "a"
// first (with their aliases), then the other "alias"."col" not listed yet.
void collectAliasColumns(const std::wstring& selectText, const std::wstring& alias,
                         std::vector<ColumnAliasPair>& columns)
{
    const std::wstring p = L"(" + escapeForRegex(alias) + L"\\.)" + kQuotedChain;
    const Pattern plain = compile(p.c_str(), Dialect::Ecma, false);
    const Pattern withAs = compile((p + L"(\\sas\\s)(\\\"[^\\\"]*\\\")").c_str(), Dialect::Ecma, false);
    // The alias is a quoted name: matched where names are read as they are.
    for (const Found& f : findAllOutside(selectText, withAs, Scan::Names))
        columns.push_back({f[2], f[5]});
    for (const Found& f : findAllOutside(selectText, plain, Scan::Names)) {
        const bool listed =
            std::any_of(columns.begin(), columns.end(), [&](const ColumnAliasPair& c) { return c.column == f[2]; });
        if (!listed)
            columns.push_back({f[2], L""});
    }
}

} // namespace

namespace
{

// The statement's first FROM item when it is a derived table: [begin, end)
// of its text, from the first character after "(" and its blanks up to the
// ")" that closes it (the end of the text when none does). The block reading
// finds it, so a "FROM (" in a literal, a name, a comment, an expression or a
// sub-query of another clause is never taken for it.
bool firstDerivedTable(const std::wstring& text, size_t& begin, size_t& end)
{
    if (text.find(L'(') == std::wstring::npos)
        return false;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    if (blocks.empty() || blocks[0].setOperation || !blocks[0].from.present())
        return false;
    const std::wstring& masked = sqllexis::keptCodeOnly(text);
    // The parenthesis that opens the first item: FROM, blanks, "(".
    size_t open = blocks[0].from.begin + 4;
    while (open < masked.size() && isBlankChar(masked[open]))
        ++open;
    if (open >= masked.size() || masked[open] != L'(')
        return false;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        if (block.parent != 0 || block.place != queryblocks::Place::DerivedTable)
            continue;
        const size_t at = block.brackets.present() ? block.brackets.begin : block.text.begin;
        size_t p = at;
        while (p > open && isBlankChar(masked[p - 1]))
            --p;
        if (!(block.brackets.present() ? at == open : p == open + 1))
            return false;
        begin = open + 1;
        while (begin < masked.size() && isBlankChar(masked[begin]))
            ++begin;
        const size_t close = rewrite::findClosingParen(text, open + 1);
        end = close == std::wstring::npos ? text.size() : close;
        return begin <= end;
    }
    return false;
}

} // namespace

std::wstring cutFromSubQuery(std::wstring& text)
{
    return cutFromSubQuery(text, nullptr);
}

std::wstring cutFromSubQuery(std::wstring& text, size_t* at)
{
    if (at)
        *at = std::wstring::npos;
    size_t begin = 0, end = 0;
    if (!firstDerivedTable(text, begin, end))
        return std::wstring();
    std::wstring inner = text.substr(begin, end - begin);
    text.erase(begin, end - begin);
    if (at)
        *at = begin;
    return inner;
}

void parseSubQueryLevel(SubQueryLevelList& levels, const std::wstring& levelText, std::wstring& fromList)
{
    static const Pattern fromAs =
        compile(L"(\\sfrom\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\sas\\s)(\\\"[^\\\"]*\\\")", Dialect::Perl, true);
    static const Pattern fromOnly = compile(L"(\\sfrom\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Perl, true);
    static const Pattern joinAs =
        compile(L"(\\sjoin\\s)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\sas\\s)(\\\"[^\\\"]*\\\")", Dialect::Perl, true);

    SubQueryLevel level;
    std::wstring copy = levelText;
    cutFromSubQuery(copy);
    // The level's own clauses: a table, a join or a WHERE of one of its
    // sub-queries is not the level's.
    const std::vector<queryblocks::Block> blocks = queryblocks::read(copy);
    if (blocks.empty() || blocks[0].setOperation)
        return;
    const queryblocks::Block& own = blocks[0];
    const std::wstring from = L" " + queryblocks::textOf(copy, own.from);
    Found f;
    if (findOutside(from, fromAs, &f)) {
        level.fromTable = f[2];
        level.fromAlias = f[5];
    } else if (findOutside(from, fromOnly, &f)) {
        level.fromTable = f[2];
    }
    level.whereClause = ownWhereClause(copy);

    std::wstring selectPart;
    if (own.select != npos) {
        const size_t end = own.from.present() ? own.from.begin : own.text.end;
        selectPart = copy.substr(own.select, end - own.select);
    }
    if (findOutside(from, joinAs, &f)) {
        level.joinTable = f[2];
        level.joinAlias = f[5];
        collectAliasColumns(selectPart, level.joinAlias, level.joinColumns);
        if (!level.fromTable.empty() && !level.fromAlias.empty())
            collectAliasColumns(selectPart, level.fromAlias, level.fromColumns);
    } else if (!level.fromTable.empty()) {
        for (const Found& name : findAllOutside(selectPart, quotedChain()))
            level.fromColumns.push_back({name[0], L""});
    }

    if (level.joinTable.empty() && level.fromTable.empty() && level.whereClause.empty())
        return;
    for (const std::wstring* table : {&level.joinTable, &level.fromTable}) {
        if (table->empty())
            continue;
        if (!fromList.empty())
            fromList += L",";
        fromList += *table;
    }
    levels.push_back(std::move(level));
}

void qualifyLevelColumns(std::wstring& text, const SubQueryLevelList& levels)
{
    if (levels.empty() || text.empty())
        return;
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
                    replaceInCode(text, name, table + L"." + marked(name), true);
                    done = true;
                }
            };
            qualify(level.joinTable, level.joinColumns);
            qualify(level.fromTable, level.fromColumns);
            if (done)
                break;
        }
    }
    replaceInCode(text, kModifiedColumnMarker, L"");
}

void resolveCColumns(std::wstring& text, std::wstring& condition, SubQueryLevelList& levels)
{
    static const Pattern cName = compile(L"(\\\"(C)([0-9])+\\\")", Dialect::Perl, true);
    static const Pattern definedAs = compile(L"(as)(\\s+)(\\\"[^\\\"]*\\\")", Dialect::Ecma, false);
    const std::wstring copy = condition;
    for (const Found& found : findAllOutside(copy, cName, Scan::Names)) {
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
                    column.column = marked(column.column);
                    const std::wstring r = table + L"." + column.column;
                    replaceInCode(condition, n, r, true);
                    if (!textDefinesIt)
                        replaceInCode(text, n, r, true);
                }
            };
            resolve(level.joinTable, level.joinColumns);
            resolve(level.fromTable, level.fromColumns);
        }
    }
}

namespace
{

// A level the flat statement could not keep: one that limits, groups or
// de-duplicates its rows, or is a set operation (below the statement), a
// CROSS JOIN anywhere (the levels' tables would be joined by the subject
// area instead of crossed), or a level read through its alias (the flat
// statement would leave the alias undefined).
bool keepsItsLevels(const std::wstring& text)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    const std::wstring masked = sqllexis::codeOnly(text);
    auto wordAt = [&](size_t i, const wchar_t* word) {
        size_t k = 0;
        for (; word[k]; ++k)
            if (i + k >= masked.size() || (masked[i + k] | 0x20) != word[k])
                return false;
        return (i == 0 || !sqllexis::isWordChar(masked[i - 1])) &&
               (i + k >= masked.size() || !sqllexis::isWordChar(masked[i + k]));
    };
    for (size_t i = 1; i < blocks.size(); ++i) {
        const queryblocks::Block& b = blocks[i];
        if (b.setOperation || b.top.present() || b.limit.present() || b.fetch.present() || b.offset.present() ||
            b.groupBy.present() || b.having.present())
            return true;
        if (b.select != npos) {
            size_t w = b.select + 6;
            while (w < masked.size() && isBlankChar(masked[w]))
                ++w;
            if (wordAt(w, L"distinct"))
                return true;
        }
    }
    // A level's joins go with its levels: the flat FROM list keeps no join
    // condition, and reads tables joined by any other join as the subject
    // area's own join of them.
    for (size_t i = 0; i < masked.size(); ++i)
        if (wordAt(i, L"join"))
            return true;
    return SubjectAreaNormaliser::readsThroughAliases(text);
}

// "  where (x)" -> "(x)": the leading blanks, the keyword and the blanks
// after it taken out (a sub-query's "where" further in stays).
std::wstring afterWhereKeyword(const std::wstring& clause)
{
    const std::wstring rest = withoutWhereKeyword(clause);
    if (rest.size() == clause.size())
        return clause;
    const size_t first = rest.find_first_not_of(L" \t\r\n\f\v");
    return first == std::wstring::npos ? std::wstring() : rest.substr(first);
}

} // namespace

void modifyQueryWithOutParser(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::modifyQueryWithOutParser");
    static const Pattern selectThenC = compile(L"(select)(\\s+)(\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    static const Pattern startsWithC = compile(L"(^\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);
    static const Pattern emptiedSubQuery =
        compile(L"(from)\\s*\\(\\s*\\)(\\s+)(as)(\\s+)((\"[^\\\"]*\\\"))", Dialect::Perl, true);
    static const Pattern cColumn = compile(L"(\\\"(C)([0-9])+\\\")", Dialect::Ecma, false);

    const std::wstring full = text;
    // A converted count of rows is left to the count rewrite (the grain
    // rule says which counts count rows).
    if (grain::convertsARowCount(full))
        return;
    if (keepsItsLevels(full)) {
        KSLOG(TL_INFO2, L"modifyQueryWithOutParser: a level the flat statement cannot keep, the text stays nested");
        return;
    }

    std::wstring outer = full;
    std::wstring current = cutFromSubQuery(outer);
    bool wrapped = false;
    Found select;
    if (!current.empty() && findOutside(outer, selectPart(), &select)) {
        Found firstName;
        if (findOutside(select[0], selectThenC, nullptr, Scan::Names) &&
            findOutside(select[0], quotedChain(), &firstName) && rewrite::search(firstName[0], startsWithC)) {
            current = cutFromSubQuery(current);
            wrapped = true;
        }
    }

    SubQueryLevelList levels;
    std::wstring fromList;
    for (size_t guard = 0; !current.empty() && guard <= full.size(); ++guard) {
        parseSubQueryLevel(levels, trimmed(current), fromList);
        current = cutFromSubQuery(current);
    }
    // Nothing to flatten: the text stays as the client wrote it.
    if (fromList.empty())
        return;

    // The wrapper keeps its select list: the flattening is done on the level
    // it reads, put back in its place at the end.
    std::wstring result = full;
    size_t wrappedAt = 0, wrappedEnd = 0;
    std::wstring body = full;
    if (wrapped) {
        if (!firstDerivedTable(full, wrappedAt, wrappedEnd))
            return;
        body = full.substr(wrappedAt, wrappedEnd - wrappedAt);
    }
    cutFromSubQuery(body);
    // The tables take the place of the emptied sub-query and its alias; a
    // sub-query without an alias has no such place, and the text stays whole.
    if (!findOutside(body, emptiedSubQuery)) {
        KSLOG(TL_INFO2, L"modifyQueryWithOutParser: the sub-query has no alias, the text is left as it is");
        return;
    }
    body = rewrite::replaceAllOutsideQuotes(body, emptiedSubQuery, L" from " + fromList);

    std::pair<size_t, size_t> whereAt;
    std::wstring where = ownWhereClause(body, &whereAt);
    if (!where.empty()) {
        body.erase(whereAt.first, whereAt.second - whereAt.first);
        addStatementCondition(body, L"  where (" + withoutWhereKeyword(where) + L" )", false);
    }

    std::wstring condition;
    for (const SubQueryLevel& level : levels) {
        if (level.whereClause.empty())
            continue;
        std::wstring c = L"  where (" + withoutWhereKeyword(level.whereClause) + L")";
        if (!level.fromTable.empty() && level.joinTable.empty()) {
            const std::wstring snapshot = c;
            for (const Found& name : findAllOutside(snapshot, quotedChain())) {
                if (!isMarked(name[0]))
                    replaceInCode(c, name[0], level.fromTable + L"." + marked(name[0]), true);
            }
        }
        if (condition.empty()) {
            condition = c;
        } else {
            condition += L" AND " + afterWhereKeyword(c);
        }
    }
    if (!condition.empty()) {
        if (findOutside(condition, cColumn, nullptr, Scan::Names))
            resolveCColumns(body, condition, levels);
        addStatementCondition(body, condition, false);
    }
    qualifyLevelColumns(body, levels);
    // The level conditions went in with their marks: none leaves this step.
    replaceInCode(body, kModifiedColumnMarker, L"");

    if (!wrapped) {
        text = body;
        return;
    }
    result.replace(wrappedAt, wrappedEnd - wrappedAt, body);
    text = result;
}

} // namespace powerbi
