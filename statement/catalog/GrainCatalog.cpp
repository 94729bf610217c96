// Bare names in GROUP BY and HAVING read as SQL reads them: a column of the
// block's tables first, a select item's alias otherwise.
#include "statement/catalog/GrainCatalog.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"

#include <memory>
#include <utility>

namespace grain
{

namespace
{

thread_local const TableColumns* tCatalogColumns = nullptr;

bool isNameChar(wchar_t c)
{
    return sqllexis::isWordChar(c) || c == L'$' || c == L'#' || c == L'@';
}

// The name a bare identifier stands for, as the select items' alias names
// are compared (rewrite::comparable, quotes taken off): a quoted name as
// written, a plain one in upper case. Empty when the text is no single name.
std::wstring bareName(const std::wstring& written)
{
    const std::wstring code = rewrite::comparable(written);
    if (code.empty())
        return std::wstring();
    if (code.front() == L'"') {
        std::wstring name;
        for (size_t i = 1; i < code.size(); ++i) {
            if (code[i] != L'"') {
                name += code[i];
                continue;
            }
            if (i + 1 < code.size() && code[i + 1] == L'"') {
                name += L'"';
                ++i;
                continue;
            }
            return i + 1 == code.size() ? name : std::wstring();
        }
        return std::wstring();
    }
    if (code.front() >= L'0' && code.front() <= L'9')
        return std::wstring();
    for (wchar_t c : code)
        if (!isNameChar(c))
            return std::wstring();
    return code;
}

// A name written as a quoted identifier (a double quote in it doubled).
std::wstring quotedName(const std::wstring& name)
{
    std::wstring quoted = L"\"";
    for (wchar_t c : name) {
        quoted += c;
        if (c == L'"')
            quoted += c;
    }
    return quoted + L"\"";
}

// Words of the condition language that are never a name.
bool isConditionWord(const std::wstring& upper)
{
    static const wchar_t* const kWords[] = {L"AND",   L"OR",   L"NOT",  L"NULL", L"IS",     L"IN",       L"LIKE",
                                            L"CASE",  L"WHEN", L"THEN", L"ELSE", L"END",    L"BETWEEN",  L"TRUE",
                                            L"FALSE", L"ANY",  L"ALL",  L"SOME", L"EXISTS", L"DISTINCT", L"ESCAPE"};
    for (const wchar_t* w : kWords)
        if (upper == w)
            return true;
    return false;
}

// The expression stands as one term in a condition: a name, a call, an
// escape in braces or a parenthesised whole.
bool isOneTerm(const std::wstring& expression)
{
    const std::wstring code = sqllexis::codeOnly(expression);
    if (code.empty())
        return false;
    size_t i = 0;
    while (i < code.size() && (isNameChar(code[i]) || code[i] == L'"' || code[i] == L'.' || code[i] == L'x'))
        ++i;
    if (i == code.size())
        return true; // a (dotted) name
    if (code[i] != L'(' && code[i] != L'{')
        return false;
    const wchar_t open = code[i];
    const wchar_t close = open == L'(' ? L')' : L'}';
    int depth = 0;
    for (size_t k = i; k < code.size(); ++k) {
        if (code[k] == L'\'') {
            const size_t end = code.find(L'\'', k + 1);
            if (end == std::wstring::npos)
                return false;
            k = end;
            continue;
        }
        if (code[k] == open)
            ++depth;
        else if (code[k] == close && --depth == 0)
            return k + 1 == code.size();
    }
    return false;
}

// The one select item a bare name is the alias of, when no item is a column
// of that name (a column of the tables, which the name means); -1 otherwise.
int aliasedItem(const std::wstring& name, const std::vector<SelectItem>& items)
{
    int found = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].column.empty() && equalsIgnoringCase(items[i].column, name))
            return -1;
        if (items[i].aliasName.empty() || items[i].aliasName != name)
            continue;
        if (found >= 0)
            return -1;
        found = static_cast<int>(i);
    }
    return found;
}

} // namespace

CatalogColumnsInScope::CatalogColumnsInScope(TableMetadataLookup& lookup)
    : CatalogColumnsInScope(TableColumns(
          [&lookup](const std::wstring& area, const std::wstring& table, std::vector<std::wstring>& names) {
              const Result<bool> known = lookup.tableColumnNames(area, table, names);
              return known.ok() && known.value();
          }))
{
}

CatalogColumnsInScope::CatalogColumnsInScope(TableColumns columns)
    : columns_(std::move(columns)), previous_(tCatalogColumns)
{
    tCatalogColumns = &columns_;
}

CatalogColumnsInScope::~CatalogColumnsInScope()
{
    tCatalogColumns = previous_;
}

ColumnOfTables columnOfTables(const std::wstring& name, const std::vector<FromTable>& tables, bool known, size_t* owner)
{
    if (owner)
        *owner = std::wstring::npos;
    if (!known || tables.empty() || !tCatalogColumns || !*tCatalogColumns)
        return ColumnOfTables::Unknown;
    // KSID, which the lookup leaves out, is a column of every table (of a
    // derived table only where its select list names it).
    const bool ksid = equalsIgnoringCase(name, L"KSID");
    size_t having = 0;
    size_t last = 0;
    for (size_t i = 0; i < tables.size(); ++i) {
        std::vector<std::wstring> names;
        if (tables[i].derived) {
            if (!tables[i].columnsKnown)
                return ColumnOfTables::Unknown;
        } else {
            if (!(*tCatalogColumns)(tables[i].area, tables[i].table, names))
                return ColumnOfTables::Unknown;
            if (ksid) {
                ++having;
                last = i;
                continue;
            }
        }
        for (const std::wstring& column : tables[i].derived ? tables[i].columns : names)
            if (equalsIgnoringCase(column, name)) {
                ++having;
                last = i;
                break;
            }
    }
    if (having == 0)
        return ColumnOfTables::No;
    if (owner && having == 1)
        *owner = last;
    return ColumnOfTables::Yes;
}

namespace
{

// The names of a derived table's columns, read from its select list (of a
// set operation, its first branch's): an item's alias, else the column it
// is. False when an item has neither (its name is the server's own) or is a
// star.
bool derivedColumns(const std::wstring& text, size_t open, std::vector<std::wstring>& names)
{
    const std::shared_ptr<const std::vector<queryblocks::Block>> blocks = queryblocks::readKept(text);
    // The block's text starts at the first character in the parentheses.
    size_t start = open + 1;
    while (start < text.size() && isWhiteSpaceChar(text[start]))
        ++start;
    for (const queryblocks::Block& b : *blocks) {
        if (b.place != queryblocks::Place::DerivedTable || b.text.begin != start)
            continue;
        const queryblocks::Block* first = &b;
        if (b.setOperation) {
            if (b.branches.empty())
                return false;
            first = &(*blocks)[static_cast<size_t>(b.branches.front())];
        }
        for (const SelectItem& item : selectItems(text, *first)) {
            if (item.star)
                return false;
            if (!item.aliasName.empty())
                names.push_back(item.aliasName);
            else if (!item.column.empty())
                names.push_back(item.column);
            else
                return false;
        }
        return !names.empty();
    }
    return false;
}

} // namespace

bool fromTables(const std::wstring& text, const queryblocks::Block& block, std::vector<FromTable>& tables)
{
    tables.clear();
    if (!block.from.present() || block.from.size() < 4)
        return false;
    std::vector<rewrite::PlainTable> read;
    if (!rewrite::fromSources(text, block.from.begin + 4, block.from.end, read))
        return false;
    for (rewrite::PlainTable& t : read) {
        FromTable table{std::move(t.area), std::move(t.table), std::move(t.alias)};
        if (t.derived != std::wstring::npos) {
            table.derived = true;
            table.columnsKnown = derivedColumns(text, t.derived, table.columns);
        }
        tables.push_back(std::move(table));
    }
    return true;
}

ColumnOfTables columnOfBlockTables(const std::wstring& text, const queryblocks::Block& block, const std::wstring& name)
{
    if (!tCatalogColumns)
        return ColumnOfTables::Unknown;
    std::vector<FromTable> tables;
    const bool known = fromTables(text, block, tables);
    return columnOfTables(name, tables, known);
}

bool writeItemAliasesAsTheirItems(std::wstring& text)
{
    // Nothing to tell without the catalog, nor without the clauses.
    if (!tCatalogColumns)
        return false;
    const bool groups = rewrite::holdsKeyword(text, L"group", true);
    if (!groups && !rewrite::holdsKeyword(text, L"having", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> blocks = queryblocks::readKept(text);
    std::vector<queryblocks::TextEdit> edits;
    for (size_t b = 0; b < blocks->size(); ++b) {
        const queryblocks::Block& block = (*blocks)[b];
        if (block.setOperation || block.selectItems.empty() || (!block.groupBy.present() && !block.having.present()))
            continue;
        std::vector<SelectItem> items;
        std::vector<FromTable> tables;
        int tablesRead = -1; // -1 not read yet, 0 not plain tables, 1 read
        // What a bare name written so stands for: the item it is the alias
        // of (its index) when the catalog tells that no table of the block
        // has a column of that name; kColumn, with the table's qualifier,
        // when one table has; -1 when the name stays as written.
        constexpr int kColumn = -2;
        std::wstring qualifier;
        const auto itemFor = [&](const std::wstring& written) -> int {
            const std::wstring name = bareName(written);
            if (name.empty())
                return -1;
            if (items.empty())
                items = selectItems(text, block);
            const int i = aliasedItem(name, items);
            if (i < 0 || items[static_cast<size_t>(i)].star)
                return -1;
            if (tablesRead < 0)
                tablesRead = fromTables(text, block, tables) ? 1 : 0;
            size_t owner = std::wstring::npos;
            switch (columnOfTables(name, tables, tablesRead == 1, &owner)) {
            case ColumnOfTables::No:
                return items[static_cast<size_t>(i)].constant ? -1 : i;
            case ColumnOfTables::Yes:
                if (owner == std::wstring::npos)
                    return -1; // two tables have it: the client's own ambiguity
                qualifier = !tables[owner].alias.empty()
                                ? tables[owner].alias
                                : quotedName(tables[owner].area) + L"." + quotedName(tables[owner].table);
                return kColumn;
            case ColumnOfTables::Unknown:
                break;
            }
            return -1;
        };
        const auto asColumn = [&](size_t at, size_t length) {
            edits.push_back({at, length, qualifier + L"." + text.substr(at, length)});
        };
        for (const queryblocks::Range& entry : block.groupByItems) {
            const int i = itemFor(queryblocks::textOf(text, entry));
            if (i == kColumn)
                asColumn(entry.begin, entry.size());
            else if (i >= 0 && !items[static_cast<size_t>(i)].aggregate)
                edits.push_back(
                    {entry.begin, entry.size(), writtenExpression(text, block.selectItems[static_cast<size_t>(i)])});
        }
        if (!block.having.present())
            continue;
        // The clause alone is read: it starts in code (its keyword).
        const size_t base = block.having.begin;
        const std::wstring masked = sqllexis::codeOnly(text.substr(base, block.having.size()));
        const auto at = [&](size_t p) { return masked[p - base]; };
        // The names of the condition itself, not those of a sub-query in it.
        std::vector<queryblocks::Range> inner;
        for (const queryblocks::Block& other : *blocks)
            if (other.parent == static_cast<int>(b) && other.text.begin >= block.having.begin &&
                other.text.end <= block.having.end)
                inner.push_back(other.brackets.present() ? other.brackets : other.text);
        const size_t begin = block.having.begin + 6; // after HAVING
        for (size_t p = begin; p < block.having.end;) {
            bool skipped = false;
            for (const queryblocks::Range& r : inner)
                if (p >= r.begin && p < r.end) {
                    p = r.end;
                    skipped = true;
                    break;
                }
            if (skipped)
                continue;
            const wchar_t c = at(p);
            size_t end = p + 1;
            if (c == L'\'') {
                const size_t close = masked.find(L'\'', p + 1 - base);
                p = close == std::wstring::npos ? block.having.end : base + close + 1;
                continue;
            }
            if (c == L'"') {
                const size_t close = masked.find(L'"', p + 1 - base);
                if (close == std::wstring::npos)
                    break;
                end = base + close + 1;
            } else if (isNameChar(c) && !(c >= L'0' && c <= L'9')) {
                while (end < block.having.end && isNameChar(at(end)))
                    ++end;
                if (isConditionWord(asciiUpper(text.substr(p, end - p)))) {
                    p = end;
                    continue;
                }
            } else {
                if (isNameChar(c))
                    while (end < block.having.end && isNameChar(at(end)))
                        ++end; // a number
                p = end;
                continue;
            }
            // A bare name: no qualifier before it, no part or call after it.
            size_t before = p;
            while (before > begin && isWhiteSpaceChar(at(before - 1)))
                --before;
            size_t after = end;
            while (after < block.having.end && isWhiteSpaceChar(at(after)))
                ++after;
            const bool bare = !(before > begin && at(before - 1) == L'.') &&
                              !(after < block.having.end && (at(after) == L'.' || at(after) == L'('));
            if (bare) {
                const int i = itemFor(text.substr(p, end - p));
                if (i == kColumn) {
                    asColumn(p, end - p);
                } else if (i >= 0) {
                    const std::wstring expression = writtenExpression(text, block.selectItems[static_cast<size_t>(i)]);
                    edits.push_back({p, end - p, isOneTerm(expression) ? expression : L"(" + expression + L")"});
                }
            }
            p = end;
        }
    }
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

bool writeOrderByAliasesAsTheirItems(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"order", true))
        return false;
    const std::shared_ptr<const std::vector<queryblocks::Block>> blocks = queryblocks::readKept(text);
    std::vector<queryblocks::TextEdit> edits;
    for (const queryblocks::Block& block : *blocks) {
        // A set operation's ORDER BY names the columns of its result; the
        // statement's own ORDER BY is sent as the client wrote it (or as
        // the ordinals of its items).
        if (&block == &blocks->front() || block.setOperation || block.selectItems.empty() || !block.orderBy.present())
            continue;
        std::vector<SelectItem> items;
        for (const queryblocks::Range& entry : block.orderByItems) {
            // The entry's leading name, then nothing but the words of the order.
            const std::wstring written = queryblocks::textOf(text, entry);
            const std::wstring code = sqllexis::codeOnly(written); // literals and names masked
            size_t end = 0;
            if (!code.empty() && code[0] == L'"') {
                end = code.find(L'"', 1);
                while (end != std::wstring::npos && end + 1 < code.size() && code[end + 1] == L'"')
                    end = code.find(L'"', end + 2);
                if (end == std::wstring::npos)
                    continue;
                ++end;
            } else {
                while (end < code.size() && isNameChar(code[end]))
                    ++end;
            }
            bool orderWordsOnly = true;
            for (size_t p = end; p < code.size() && orderWordsOnly;) {
                if (isWhiteSpaceChar(code[p])) {
                    ++p;
                    continue;
                }
                size_t e = p;
                while (e < code.size() && isNameChar(code[e]))
                    ++e;
                const std::wstring word = asciiUpper(code.substr(p, e - p));
                orderWordsOnly =
                    word == L"ASC" || word == L"DESC" || word == L"NULLS" || word == L"FIRST" || word == L"LAST";
                p = e;
            }
            const std::wstring name = orderWordsOnly ? bareName(written.substr(0, end)) : std::wstring();
            if (name.empty())
                continue;
            if (items.empty())
                items = selectItems(text, block);
            int found = -1;
            for (size_t i = 0; i < items.size(); ++i) {
                if (items[i].aliasName.empty() || items[i].aliasName != name)
                    continue;
                found = found < 0 ? static_cast<int>(i) : -2;
            }
            if (found < 0)
                continue;
            const SelectItem& item = items[static_cast<size_t>(found)];
            // A constant would be read as an ordinal; an item that is the
            // name itself needs nothing.
            if (item.constant || item.star || bareName(item.expression) == name)
                continue;
            edits.push_back({entry.begin, end, writtenExpression(text, block.selectItems[static_cast<size_t>(found)])});
        }
    }
    if (edits.empty())
        return false;
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

} // namespace grain
