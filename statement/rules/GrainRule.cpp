// The grain rules: what names a select item in a GROUP BY, how an entry is
// written, and when a GROUP BY may go.
#include "statement/rules/GrainRule.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "sqlparser/SqlItems.h"
#include "statement/catalog/BICache.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <unordered_set>

namespace grain
{

namespace
{

// The expression calls an aggregate function (outside literals and names).
bool callsAggregate(const std::wstring& expression)
{
    const std::wstring code = rewrite::comparable(sqllexis::codeOnly(expression));
    static const wchar_t* const kAggregates[] = {L"SUM(",       L"COUNT(",        L"AVG(",    L"MIN(",
                                                 L"MAX(",       L"STDDEV(",       L"MEDIAN(", L"VARIANCE(",
                                                 L"AGGREGATE(", L"COUNTDISTINCT("};
    for (const wchar_t* a : kAggregates) {
        const std::wstring name(a);
        for (size_t at = code.find(name); at != std::wstring::npos; at = code.find(name, at + 1))
            if (at == 0 || !sqllexis::isWordChar(code[at - 1]))
                return true;
    }
    return false;
}

std::wstring unquoted(const std::wstring& name)
{
    if (name.size() >= 2 && name.front() == L'"' && name.back() == L'"')
        return name.substr(1, name.size() - 2);
    return name;
}

// The parts of a comparable dotted name ("SA"."T"."c", T.C, c); empty when
// the text is anything else.
std::vector<std::wstring> nameParts(const std::wstring& code)
{
    std::vector<std::wstring> parts;
    size_t i = 0;
    while (i < code.size()) {
        size_t end = i;
        if (code[i] == L'"') {
            end = code.find(L'"', i + 1);
            if (end == std::wstring::npos)
                return {};
            ++end;
        } else {
            while (end < code.size() &&
                   (sqllexis::isWordChar(code[end]) || code[end] == L'$' || code[end] == L'#' || code[end] == L'@'))
                ++end;
            if (end == i || (code[i] >= L'0' && code[i] <= L'9'))
                return {};
        }
        parts.push_back(unquoted(code.substr(i, end - i)));
        if (end == code.size())
            break;
        if (code[end] != L'.')
            return {};
        i = end + 1;
        if (i == code.size())
            return {};
    }
    return parts;
}

bool sameName(const std::wstring& a, const std::wstring& b)
{
    return equalsIgnoringCase(a, b);
}

// The expression of an item written with its alias: without the alias and
// the AS before it.
std::wstring withoutAlias(const std::wstring& text, const queryblocks::Range& item, const queryblocks::Range& alias)
{
    const size_t end = alias.present() ? alias.begin : item.end;
    std::wstring expression = text.substr(item.begin, end - item.begin);
    if (!alias.present())
        return expression;
    const std::wstring masked = sqllexis::codeOnly(expression);
    size_t last = masked.find_last_not_of(L" \t\r\n\f\v");
    if (last != std::wstring::npos && last >= 1 && toLowerChar(masked[last]) == L's' &&
        toLowerChar(masked[last - 1]) == L'a' && (last < 2 || !sqllexis::isWordChar(masked[last - 2])))
        expression.erase(last - 1);
    return expression;
}

SelectItem describe(const std::wstring& expression, const std::wstring& alias)
{
    SelectItem item;
    item.expression = rewrite::comparable(expression);
    item.alias = alias;
    item.aliasName = unquoted(rewrite::comparable(alias));
    item.star = item.expression == L"*" ||
                (item.expression.size() > 2 && item.expression.compare(item.expression.size() - 2, 2, L".*") == 0);
    const std::vector<std::wstring> parts = nameParts(item.expression);
    if (!parts.empty())
        item.column = parts.back();
    item.constant = queryblocks::isConstantItem(expression, queryblocks::Range{0, expression.size()});
    item.aggregate = callsAggregate(expression);
    return item;
}

// The entry names the item by its alias alone: not by its number, its
// expression or its column's name.
bool namesByAliasOnly(const std::wstring& entry, const SelectItem& item)
{
    const std::wstring code = rewrite::comparable(entry);
    if (isDigits(code) || code == item.expression)
        return false;
    const std::vector<std::wstring> parts = nameParts(code);
    return !(parts.size() == 1 && !item.column.empty() && sameName(item.column, parts.front()));
}

} // namespace

bool countsRows(const std::wstring& argument)
{
    std::wstring bare;
    for (wchar_t c : argument)
        if (c != L'(' && c != L')' && !isWhiteSpaceChar(c))
            bare += c;
    if (bare == L"1" || bare == L"*")
        return true;
    // DISTINCT before the name: written apart in the argument, run together here.
    if (bare.size() > 8 && sameName(bare.substr(0, 8), L"DISTINCT") && bare[8] != L'.')
        bare.erase(0, 8);
    const std::vector<std::wstring> parts = nameParts(bare);
    if (parts.empty())
        return false;
    return sameName(parts.back(), L"KSID");
}

ColumnFacts::ColumnFacts(const SubjectAreaInfo& record)
{
    // Folded "table\0column" of every measure the record lists.
    auto measures = std::make_shared<std::unordered_set<std::wstring>>();
    auto key = [](const std::wstring& table, const std::wstring& column) {
        std::wstring k;
        for (wchar_t c : table)
            k += toLowerChar(c);
        k += L'\0';
        for (wchar_t c : column)
            k += toLowerChar(c);
        return k;
    };
    for (const TableInfo& table : record.tables)
        for (const SubjectAreaColumn& column : table.columns)
            if (column.aggregatable && !column.ksid)
                measures->insert(key(table.name, column.name));
    if (measures->empty())
        return;
    isMeasure_ = [measures, key](const std::wstring& table, const std::wstring& column) {
        return measures->count(key(table, column)) > 0;
    };
}

bool ColumnFacts::isMeasure(const std::wstring& table, const std::wstring& column) const
{
    return isMeasure_ && isMeasure_(table, column);
}

const ColumnFacts& ColumnFacts::none()
{
    static const ColumnFacts nothing;
    return nothing;
}

bool mayBeModelJoin(const std::wstring& leftTable, const std::wstring& leftColumn, const std::wstring& rightTable,
                    const std::wstring& rightColumn, const ColumnFacts& facts)
{
    if (leftColumn.empty() || !sameName(leftColumn, rightColumn) || sameName(leftTable, rightTable))
        return false;
    return !facts.isMeasure(leftTable, leftColumn) && !facts.isMeasure(rightTable, rightColumn);
}

namespace
{

// The position of the parenthesis that closes the one at `open` in code
// (literals masked), or code.size() when none does.
size_t closingParenthesis(const std::wstring& code, size_t open)
{
    int depth = 0;
    size_t end = open;
    for (; end < code.size(); ++end) {
        if (code[end] == L'(')
            ++depth;
        else if (code[end] == L')' && --depth == 0)
            break;
    }
    return end;
}

} // namespace

bool convertsARowCount(const std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"convert", true))
        return false;
    // Read on the code (names and literals masked at the same positions);
    // the argument is taken from the text itself.
    const std::wstring& code = sqllexis::keptCodeOnly(text);
    const size_t n = code.size();
    auto skipBlanks = [&](size_t at) {
        while (at < n && isWhiteSpaceChar(code[at]))
            ++at;
        return at;
    };
    // The word at `at` (no word character before or after it), then blanks.
    auto word = [&](size_t at, const wchar_t* w) {
        const size_t len = wcslen(w);
        if (at == std::wstring::npos || at + len > n || (at > 0 && sqllexis::isWordChar(code[at - 1])))
            return std::wstring::npos;
        for (size_t i = 0; i < len; ++i)
            if (toLowerChar(code[at + i]) != w[i])
                return std::wstring::npos;
        if (at + len < n && sqllexis::isWordChar(code[at + len]))
            return std::wstring::npos;
        return skipBlanks(at + len);
    };
    auto open = [&](size_t at) {
        return at != std::wstring::npos && at < n && code[at] == L'(' ? skipBlanks(at + 1) : std::wstring::npos;
    };
    for (size_t at = code.find_first_of(L"fF"); at != std::wstring::npos; at = code.find_first_of(L"fF", at + 1)) {
        const size_t p = word(open(word(word(at, L"fn"), L"convert")), L"count");
        if (p == std::wstring::npos || p >= n || code[p] != L'(')
            continue;
        // The argument runs to the parenthesis that closes the count's.
        const size_t end = closingParenthesis(code, p);
        if (end < n && countsRows(text.substr(p + 1, end - p - 1)))
            return true;
    }
    return false;
}

namespace
{

// The word w (lower case) at `at` of the code, any letter case, standing alone.
bool wordAt(const std::wstring& code, size_t at, const wchar_t* w)
{
    const size_t len = wcslen(w);
    if (at + len > code.size() || (at > 0 && sqllexis::isWordChar(code[at - 1])))
        return false;
    for (size_t i = 0; i < len; ++i)
        if (toLowerChar(code[at + i]) != w[i])
            return false;
    return at + len == code.size() || !sqllexis::isWordChar(code[at + len]);
}

// How block b reads its tables: more than one (a comma list or a JOIN of
// its own FROM clause), and through an outer join.
struct TablesRead {
    bool joined = false;
    bool outer = false;
};

TablesRead tablesRead(const std::wstring& code, const std::vector<queryblocks::Block>& blocks, size_t b)
{
    const queryblocks::Block& block = blocks[b];
    TablesRead read;
    read.joined = block.fromItems.size() > 1;
    if (block.from.present())
        for (size_t w = block.from.begin; w < block.from.end && w < code.size(); ++w) {
            const bool join = wordAt(code, w, L"join");
            const bool side =
                !join && (wordAt(code, w, L"left") || wordAt(code, w, L"right") || wordAt(code, w, L"full"));
            if ((join || side) && queryblocks::blockAt(blocks, w) == static_cast<int>(b)) {
                read.joined = read.joined || join;
                read.outer = read.outer || side;
            }
        }
    return read;
}

} // namespace

bool ksidCountsKeepTheirRows(const std::wstring& text)
{
    // A statement that names no KSID (the most) is read no further.
    if (!rewrite::holdsKeyword(text, L"ksid", true))
        return true;
    const std::wstring code = sqllexis::keptCodeOnly(text); // the reads below may replace the kept copy
    const size_t n = code.size();
    std::shared_ptr<const std::vector<queryblocks::Block>> blocks;
    for (size_t at = 0; at < n; ++at) {
        if (!wordAt(code, at, L"count"))
            continue;
        size_t p = at + 5;
        while (p < n && isWhiteSpaceChar(code[p]))
            ++p;
        if (p >= n || code[p] != L'(')
            continue;
        const size_t end = closingParenthesis(code, p);
        if (end >= n)
            break;
        const std::wstring argument = text.substr(p + 1, end - p - 1);
        std::wstring bare;
        for (wchar_t c : argument)
            if (c != L'(' && c != L')' && !isWhiteSpaceChar(c))
                bare += c;
        if (bare == L"1" || bare == L"*" || !countsRows(argument))
            continue;
        size_t first = p + 1;
        while (first < end && (isWhiteSpaceChar(code[first]) || code[first] == L'('))
            ++first;
        const bool distinct = wordAt(code, first, L"distinct");
        if (!blocks)
            blocks = queryblocks::readKept(text);
        const TablesRead read = tablesRead(code, *blocks, static_cast<size_t>(queryblocks::blockAt(*blocks, at)));
        if ((distinct && read.joined) || read.outer)
            return false;
    }
    return true;
}

bool dropDistinctOfKsidRows(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"ksid", true) || !rewrite::holdsKeyword(text, L"distinct", true))
        return true;
    const std::wstring code = sqllexis::keptCodeOnly(text);
    const std::shared_ptr<const std::vector<queryblocks::Block>> blocks = queryblocks::readKept(text);
    std::vector<queryblocks::TextEdit> edits;
    for (size_t b = 0; b < blocks->size(); ++b) {
        const queryblocks::Block& block = (*blocks)[b];
        if (block.select == queryblocks::npos)
            continue;
        size_t w = block.select + 6;
        while (w < code.size() && isWhiteSpaceChar(code[w]))
            ++w;
        if (!wordAt(code, w, L"distinct"))
            continue;
        bool selectsKsid = false;
        for (const SelectItem& item : itemNames(text, block))
            selectsKsid = selectsKsid || sameName(item.column, L"KSID");
        if (!selectsKsid)
            continue;
        // Each row of one table has a KSID of its own: the rows are distinct
        // already. Over a join a KSID repeats once per row it is joined to,
        // and the server, without the column, cannot tell those rows apart.
        if (tablesRead(code, *blocks, b).joined)
            return false;
        edits.push_back({w, 8, L""});
    }
    queryblocks::applyEdits(text, std::move(edits));
    return true;
}

int itemNamed(const std::wstring& entry, const std::vector<SelectItem>& items)
{
    const std::wstring code = rewrite::comparable(entry);
    if (!code.empty() && isDigits(code)) {
        if (code.size() > 9)
            return kNoItem;
        const size_t n = static_cast<size_t>(std::stoul(code));
        return n >= 1 && n <= items.size() ? static_cast<int>(n - 1) : kNoItem;
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].expression == code)
            return static_cast<int>(i);
    const std::vector<std::wstring> parts = nameParts(code);
    if (parts.size() != 1)
        return kNoItem;
    int found = kNoItem;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].column.empty() || !sameName(items[i].column, parts.front()))
            continue;
        if (found >= 0)
            return kTwoItems;
        found = static_cast<int>(i);
    }
    if (found >= 0)
        return found;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].aliasName.empty() || items[i].aliasName != parts.front())
            continue;
        if (found >= 0)
            return kTwoItems;
        found = static_cast<int>(i);
    }
    return found;
}

namespace
{

std::wstring folded(const std::wstring& name)
{
    std::wstring f(name);
    for (wchar_t& c : f)
        c = toLowerChar(c);
    return f;
}

} // namespace

BlockNames::BlockNames(std::vector<SelectItem> items) : items_(std::move(items))
{
    for (const SelectItem& item : items_) {
        if (!item.column.empty())
            ++columns_[folded(item.column)];
        if (!item.aliasName.empty())
            ++aliases_[folded(item.aliasName)];
    }
}

bool BlockNames::aliasNamesOnlyItsItem(size_t i) const
{
    if (i >= items_.size() || items_[i].aliasName.empty() || !items_[i].column.empty())
        return false;
    const std::wstring name = folded(items_[i].aliasName);
    const auto column = columns_.find(name);
    return column == columns_.end() && aliases_.at(name) == 1;
}

bool aliasNamesOnlyItsItem(const std::vector<SelectItem>& items, size_t i)
{
    // A column item is written as itself: its alias may be the name of a
    // column of its tables that the select list does not show, and a server
    // reads that column before the alias.
    if (i >= items.size() || items[i].aliasName.empty() || !items[i].column.empty())
        return false;
    for (size_t j = 0; j < items.size(); ++j)
        if (j != i && ((!items[j].column.empty() && sameName(items[j].column, items[i].aliasName)) ||
                       (!items[j].aliasName.empty() && sameName(items[j].aliasName, items[i].aliasName))))
            return false;
    return true;
}

std::wstring groupingText(const std::wstring& text, const queryblocks::Range& item,
                          const std::vector<SelectItem>& items, size_t i)
{
    const queryblocks::Range alias = queryblocks::itemAlias(text, item);
    if (alias.present() && aliasNamesOnlyItsItem(items, i))
        return queryblocks::textOf(text, alias);
    std::wstring expression = withoutAlias(text, item, alias);
    const size_t end = expression.find_last_not_of(L" \t\r\n\f\v");
    expression.erase(end == std::wstring::npos ? 0 : end + 1);
    return expression;
}

std::vector<SelectItem> selectItems(const std::wstring& text, const queryblocks::Block& block)
{
    std::vector<SelectItem> items;
    items.reserve(block.selectItems.size());
    for (const queryblocks::Range& r : block.selectItems) {
        const queryblocks::Range alias = queryblocks::itemAlias(text, r);
        items.push_back(describe(withoutAlias(text, r, alias), queryblocks::textOf(text, alias)));
    }
    return items;
}

namespace
{

// The item before its alias (already read), without the AS, trimmed.
std::wstring expressionBeforeAlias(const std::wstring& text, const queryblocks::Range& item,
                                   const queryblocks::Range& alias)
{
    size_t end = alias.present() ? alias.begin : item.end;
    while (end > item.begin && isWhiteSpaceChar(text[end - 1]))
        --end;
    // The AS before the alias.
    if (alias.present() && end >= item.begin + 3 && toLowerChar(text[end - 1]) == L's' &&
        toLowerChar(text[end - 2]) == L'a' && isWhiteSpaceChar(text[end - 3])) {
        end -= 2;
        while (end > item.begin && isWhiteSpaceChar(text[end - 1]))
            --end;
    }
    return text.substr(item.begin, end - item.begin);
}

} // namespace

std::wstring writtenExpression(const std::wstring& text, const queryblocks::Range& item)
{
    return expressionBeforeAlias(text, item, queryblocks::itemAlias(text, item));
}

std::vector<SelectItem> itemNames(const std::wstring& text, const queryblocks::Block& block)
{
    std::vector<SelectItem> items(block.selectItems.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const queryblocks::Range& r = block.selectItems[i];
        const queryblocks::Range alias = queryblocks::itemAlias(text, r);
        const std::vector<std::wstring> parts = nameParts(expressionBeforeAlias(text, r, alias));
        if (!parts.empty())
            items[i].column = parts.back();
        if (alias.present()) {
            items[i].alias = queryblocks::textOf(text, alias);
            items[i].aliasName = unquoted(items[i].alias);
        }
    }
    return items;
}

std::vector<SelectItem> selectItems(const kssqlparser::CSqlSelectList& list)
{
    std::vector<SelectItem> items;
    for (const kssqlparser::SelectItemText& t : kssqlparser::selectItemTexts(list)) {
        SelectItem item = describe(utf8ToWideLenient(t.expression), utf8ToWideLenient(t.alias));
        // The tree knows a column when it sees one; a bare name it leaves
        // unnamed is read from the text.
        if (!t.column.empty())
            item.column = unquoted(utf8ToWideLenient(t.column));
        items.push_back(std::move(item));
    }
    return items;
}

bool groupByMayGo(const std::wstring& text, const queryblocks::Block& block)
{
    if (block.setOperation || !block.groupBy.present() || block.having.present())
        return false;
    const std::vector<SelectItem> items = selectItems(text, block);
    std::vector<bool> grouped(items.size(), false);
    for (const SelectItem& item : items)
        if (item.star)
            return false; // the columns behind a star are not known here
    for (const queryblocks::Range& r : block.groupByItems) {
        const std::wstring entry = queryblocks::textOf(text, r);
        const int i = itemNamed(entry, items);
        if (i < 0)
            return false; // it groups by what the select list does not show
        const SelectItem& item = items[static_cast<size_t>(i)];
        if (item.constant || item.aggregate)
            return false;
        if (!item.column.empty() && namesByAliasOnly(entry, item))
            return false; // a column of that name, not shown, may be what it groups by
        grouped[static_cast<size_t>(i)] = true;
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].constant && !items[i].aggregate && !grouped[i])
            return false;
    return true;
}

Statement::Statement(const std::wstring& text)
    : text_(text), blocks_(queryblocks::readKept(text)), names_(blocks_->size()), mayGo_(blocks_->size(), -1)
{
}

std::shared_ptr<Statement> Statement::of(const std::wstring& text)
{
    thread_local std::shared_ptr<Statement> kept;
    if (!kept || kept->text_.size() != text.size() || kept->text_ != text)
        kept = std::make_shared<Statement>(text);
    return kept;
}

const BlockNames& Statement::names(size_t b)
{
    if (!names_[b])
        names_[b] = std::make_unique<BlockNames>(itemNames(text_, (*blocks_)[b]));
    return *names_[b];
}

bool Statement::groupByMayGo(size_t b)
{
    if (mayGo_[b] < 0)
        mayGo_[b] = grain::groupByMayGo(text_, (*blocks_)[b]) ? 1 : 0;
    return mayGo_[b] == 1;
}

std::wstring Statement::groupingText(size_t b, size_t i)
{
    const queryblocks::Block& block = (*blocks_)[b];
    const queryblocks::Range& item = block.selectItems[i];
    const queryblocks::Range alias = queryblocks::itemAlias(text_, item);
    if (alias.present() && names(b).aliasNamesOnlyItsItem(i) && aliasNamesNoColumn(b, i))
        return queryblocks::textOf(text_, alias);
    std::wstring expression = withoutAlias(text_, item, alias);
    const size_t end = expression.find_last_not_of(L" \t\r\n\f\v");
    expression.erase(end == std::wstring::npos ? 0 : end + 1);
    return expression;
}

bool Statement::aliasNamesNoColumn(size_t b, size_t i)
{
    if (tablesRead_.empty()) {
        tablesRead_.assign(blocks_->size(), -1);
        tables_.resize(blocks_->size());
    }
    if (tablesRead_[b] < 0)
        tablesRead_[b] = fromTables(text_, (*blocks_)[b], tables_[b]) ? 1 : 0;
    return columnOfTables(names(b).items()[i].aliasName, tables_[b], tablesRead_[b] == 1) == ColumnOfTables::No;
}

Rule::Rule(const std::wstring& clientText) : client_(Statement::of(clientText)) {}

bool Rule::outerGroupByMayGo() const
{
    return !client_->blocks().empty() && client_->groupByMayGo(0);
}

bool Rule::dropOuterGroupBy(std::wstring& sent) const
{
    // A GROUP BY the client did not write (a rewrite's own) is judged by the
    // text alone; one the client wrote must go from both without a change.
    const bool clientGroups = !client_->blocks().empty() && client_->blocks().front().groupBy.present();
    return (!clientGroups || outerGroupByMayGo()) && rewrite::dropOuterGroupByKeepingGrain(sent);
}

} // namespace grain
