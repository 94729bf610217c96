/*
 * Rewrites a tower of nested sub-queries as one flat SELECT over the base tables.
 * queryOptimization chooses between two routes over the same block list, in which index 0 is the
 * outermost block and the last entry the innermost. On the join route a first pass gathers tables
 * and conditions and notes each resolved base-table form in the select items (outerColumn, with
 * flags set); a second pass reads those notes and writes the statement, so the order of the two
 * matters. The other route puts the outer select list directly over the innermost table. Both
 * build their result in a copy and assign the text at the end, so a tower they give up on leaves
 * the text as it was.
 */
#include "statement/tools/PowerBIQueryOptimization.h"

#include "core/TraceLog.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/tools/SubQueryFlattening.h"

using kssqlparser::FromItemInfo;
using kssqlparser::QueryBlockInfo;
using kssqlparser::SelectItemInfo;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace powerbi
{

namespace
{

using Items = std::vector<SelectItemInfo>;

// The level gives each row once (SELECT DISTINCT).
bool keepsDistinctRows(const QueryBlockInfo& level)
{
    // Only the block's head is searched, so a DISTINCT inside an aggregate or a sub-query further
    // on does not count.
    static const Pattern distinct = compile(L"^\\s*SELECT\\s+DISTINCT\\b", Dialect::Ecma, true);
    return rewrite::search(level.headSql, distinct);
}

bool inList(int position, const OrderedBlockList& ordered)
{
    // Callers turn block numbers starting at 1 into positions by subtracting 1, so a block number
    // 0 arrives here as -1 and is refused.
    return position >= 0 && static_cast<size_t>(position) < ordered.size();
}

// The name a level between the outer block and the innermost one gives the
// column `name` of the level above: the item that the name stands for must be
// a plain column of the level below (a renaming), and the level must have no
// clause after its FROM list. Empty when the level computes the column or
// filters, groups or orders its rows.
std::wstring nameBelow(const QueryBlockInfo& level, const std::wstring& name)
{
    // A clause after FROM or a DISTINCT changes which rows come through, so no name may be
    // followed through such a level, not even a plain one.
    if (!trimmed(level.tailSql).empty() || keepsDistinctRows(level))
        return std::wstring();
    // The first item shown under the name decides. With the item "T"."A" AS "X", the name "X"
    // gives "A"; with "A" + 1 AS "X" it gives an empty string.
    for (const SelectItemInfo& item : level.selectItems) {
        const std::wstring expression = trimmed(item.expression);
        const std::vector<std::wstring> chains = quotedChains(expression);
        const bool plain = chains.size() == 1 && chains.front() == expression;
        // A computed item without an alias has no name that the level above could use, so it gets
        // an empty one and is passed over.
        const std::wstring shownAs =
            item.alias.empty() ? (plain ? lastQuotedName(expression) : std::wstring()) : trimmed(item.alias);
        if (shownAs != name)
            continue;
        return plain ? lastQuotedName(expression) : std::wstring();
    }
    // A name that the level does not show at all ends up here too, and the caller treats it like a
    // computed one.
    return std::wstring();
}

// True when the outer block's bare name `name` is, through every level
// below it, the innermost table's column of that same name: no level renames
// another column to it or computes it.
bool passesThrough(const OrderedBlockList& ordered, const std::wstring& name)
{
    // Only a single unqualified quoted name qualifies. "T"."A" fails because its last part "A"
    // differs from the whole.
    if (quotedChains(name).size() != 1 || lastQuotedName(name) != name)
        return false;
    // The outermost and innermost blocks are left out of this loop; in a tower of three only level
    // 1 is checked.
    for (size_t level = 1; level + 1 < ordered.size(); ++level)
        if (nameBelow(*ordered[level], name) != name)
            return false;
    for (const SelectItemInfo& item : ordered.back()->selectItems) {
        const std::wstring expression = trimmed(item.expression);
        const std::wstring shownAs = item.alias.empty() ? lastQuotedName(expression) : trimmed(item.alias);
        if (shownAs != name)
            continue;
        // Showing the right name is not enough: "T"."A" AS "A" passes, while "T"."B" AS "A" is
        // another column under that name and fails.
        const std::vector<std::wstring> chains = quotedChains(expression);
        return chains.size() == 1 && chains.front() == expression && lastQuotedName(expression) == name;
    }
    return false;
}

} // namespace

// Entry point of the flattening; the text is the only output the caller needs, but the join route
// also writes into the block records behind the list.
void queryOptimization(std::wstring& text, OrderedBlockList& ordered)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::queryOptimization");
    static const Pattern joinTest = compile(L"(left\\s+outer\\s+join)(\\s*)", Dialect::Perl, true);
    std::vector<std::wstring> tables;
    std::vector<std::wstring> conditions;
    // With fewer than three blocks there is no level between the outer and the innermost one, and
    // the text stays as it is.
    if (ordered.size() < 3)
        return;
    // Searched outside quotes, so that a literal or a quoted name holding these words does not
    // pick the join route.
    if (rewrite::searchOutsideQuotes(text, joinTest)) {
        modifyQueryHasJoinwithSubQuery2(ordered, tables, conditions);
        modifyOuterQuery_HasJoinwithSubQuery(text, ordered, tables, conditions);
    } else {
        modifyQueryHasCase(text, ordered, tables);
    }
}

// Collects every base table of every block and resolves select items against it in one of three
// ways: a joined table and a table whose path has one block replace their alias directly, while a
// table deeper in the tower is resolved pair by pair up its path. Sub-query items are passed over,
// since their own tables turn up when their block is reached.
void modifyQueryHasJoinwithSubQuery2(OrderedBlockList& ordered, std::vector<std::wstring>& tables,
                                     std::vector<std::wstring>& conditions)
{
    KSFUNC(TL_FUNC, "modifyQueryHasJoinwithSubQuery2");
    for (QueryBlockInfo* block : ordered) {
        const std::vector<FromItemInfo> fromItems = block->fromItems;
        for (const FromItemInfo& from : fromItems) {
            if (from.isSubQuery)
                continue;
            const std::vector<int> numbers = getBlockNumbersFromPath(from.blockPath);
            if (!from.tableName.empty())
                tables.push_back(from.tableName);
            // The condition of a joined table goes into the common list, which the second pass
            // writes as the WHERE clause of the flat statement.
            if (from.addedByJoin) {
                if (!from.conditionText.empty()) {
                    std::wstring condition = from.conditionText;
                    qualifyConditionColumns(condition, from.tableName);
                    conditions.push_back(condition);
                }
                replaceAliasWithTableName(block->selectItems, from.tableName, from.alias);
            } else if (numbers.size() >= 2) {
                // The path runs from the inner block outwards. Numbers 3, 2, 1 give the pair (2,
                // 1) first, which maps columns to the table, and then (1, 0) with later set, which
                // only carries the result one level up. Going the other way round, the second step
                // would find nothing resolved to carry.
                for (size_t k = 0; k + 1 < numbers.size(); ++k)
                    modifyBlockPair(numbers[k] - 1, numbers[k + 1] - 1, ordered, conditions, k > 0);
            } else if (numbers.size() == 1) {
                replaceAliasWithTableName(block->selectItems, from.tableName, from.alias);
            }
        }
    }
}

// Connects two neighbouring blocks of a path, given as positions starting at 0. The first pair of
// a path resolves the outer items from the inner block's tables and collects conditions; each
// later pair just hands on what is already resolved.
void modifyBlockPair(int innerPos, int outerPos, OrderedBlockList& ordered, std::vector<std::wstring>& conditions,
                     bool later)
{
    // A path that points outside the list costs only this pair. Items that stay unresolved because
    // of it are looked up once more, or refused, when the outer query is written.
    if (!inList(innerPos, ordered) || !inList(outerPos, ordered)) {
        KSLOG(TL_INFO, L"modifyBlockPair : block position %d or %d outside the %d blocks; pair left out", innerPos,
              outerPos, static_cast<int>(ordered.size()));
        return;
    }
    QueryBlockInfo& inner = *ordered[static_cast<size_t>(innerPos)];
    QueryBlockInfo& outer = *ordered[static_cast<size_t>(outerPos)];
    if (later) {
        propagateOuterSelectItems(outer.selectItems, inner.selectItems);
        return;
    }
    const std::vector<FromItemInfo> outerItems = outer.fromItems;
    const std::vector<FromItemInfo> innerItems = inner.fromItems;
    for (const FromItemInfo& holder : outerItems) {
        // Only the FROM item that stands for the inner block matters here; childBlockIndex is
        // compared as a position starting at 0, like innerPos.
        if (holder.childBlockIndex != innerPos)
            continue;
        const std::wstring holderAlias = holder.alias + L".";
        for (const FromItemInfo& from : innerItems) {
            const std::wstring& table = from.tableName;
            const std::wstring alias = from.alias.empty() ? std::wstring() : from.alias + L".";
            if (!from.isSubQuery) {
                mapOuterSelectItems(outer.selectItems, inner.selectItems, table, alias, holderAlias);
                if (!from.conditionText.empty()) {
                    std::wstring condition = from.conditionText;
                    qualifyConditionWithSelectItems(condition, inner.selectItems, table, alias);
                    conditions.push_back(condition);
                }
            }
            if (!holder.conditionText.empty()) {
                std::wstring condition = holder.conditionText;
                qualifyConditionWithSelectItems(condition, inner.selectItems, table, alias);
                conditions.push_back(condition);
            }
        }
    }
}

// Resolves outer items against one table of the inner block. With outerAlias "q." and innerAlias
// "t.", the outer item q."A" and the inner item t."A" both reduce to "A", so over table "S"."T"
// the outer item gets outerColumn "S"."T"."A". A generated name is matched through the inner alias
// instead, and only where that alias stands for a case expression.
void mapOuterSelectItems(Items& outer, const Items& inner, const std::wstring& table, const std::wstring& innerAlias,
                         const std::wstring& outerAlias)
{
    for (SelectItemInfo& item : outer) {
        item.expression = trimmed(item.expression);
        const std::wstring b = removed(item.expression, outerAlias);
        if (containsGeneratedName(b)) {
            for (const SelectItemInfo& source : inner) {
                if (b != source.alias)
                    continue;
                // A source that already has a resolved form is left out here;
                // propagateOuterSelectItems is the step that hands such forms on.
                if (table.empty() || !source.outerColumn.empty() || !contains(source.expression, L"case"))
                    continue;
                std::wstring x = source.expression;
                // An expression holding a mark has had its names qualified already; doing it again
                // would put the table in front twice.
                if (!holdsMark(x))
                    for (const std::wstring& chain : quotedChains(source.expression))
                        x = replaced(x, chain, table + L"." + marked(chain));
                item.outerColumn = x;
                // The flat statement shows the whole case expression in place of the name, so the
                // name has to survive as the alias.
                if (item.alias.empty())
                    item.alias = b;
                // From here on the item counts as resolved: the propagation step passes it over
                // and the final pass writes outerColumn without another lookup.
                item.flags = 1;
                break;
            }
            // A generated name without a matching case expression is not tried as a plain column;
            // it stays unresolved for this table.
            continue;
        }
        for (const SelectItemInfo& source : inner) {
            std::wstring e = trimmed(source.expression);
            if (!innerAlias.empty())
                e = removed(e, innerAlias);
            if (!contains(e, L"case") && b == e && !table.empty()) {
                item.outerColumn = table + L"." + e;
                item.flags = 1;
                break;
            }
        }
    }
}

// Carries resolved forms from the inner block's items to the outer block's. It relies on the pair
// below having run first, because sources without outerColumn and flags are ignored.
void propagateOuterSelectItems(Items& outer, const Items& inner)
{
    for (SelectItemInfo& item : outer) {
        // A form found for this item through an earlier path is kept.
        if (item.flags != 0)
            continue;
        const std::wstring c = withoutQualifiers(item.expression);
        const bool generated = containsGeneratedName(c);
        for (const SelectItemInfo& source : inner) {
            if (source.outerColumn.empty() || !source.flags)
                continue;
            // A generated name is compared with the source's alias, any other name with the
            // source's expression, both without qualifiers. The loop goes on after a hit, so of
            // several matching sources the last one counts.
            if (generated ? c == source.alias : withoutQualifiers(source.expression) == c) {
                item.outerColumn = source.outerColumn;
                if (generated)
                    item.alias = c;
                item.flags = 1;
            }
        }
    }
}

// Turns a condition written in terms of the inner block's select list into one over the base
// table: the alias is taken out and each item expression found in the text gets the table in
// front.
void qualifyConditionWithSelectItems(std::wstring& condition, const Items& inner, const std::wstring& table,
                                     const std::wstring& alias)
{
    for (const SelectItemInfo& item : inner) {
        condition = removed(condition, alias);
        if (!table.empty() && !item.expression.empty())
            condition = replaced(condition, item.expression, table + L"." + marked(item.expression));
    }
    // The condition is finished at this point and joins the collected list without marks.
    removeMarks(condition);
}

void qualifyConditionColumns(std::wstring& condition, const std::wstring& table)
{
    if (table.empty())
        return;
    // The list of names is read once, before the first replacement, so the names written in by the
    // loop are not visited themselves.
    for (const std::wstring& chain : quotedChains(condition))
        condition = replaced(condition, chain, table + L"." + marked(chain));
    removeMarks(condition);
}

void replaceAliasWithTableName(Items& items, const std::wstring& table, const std::wstring& alias)
{
    for (SelectItemInfo& item : items) {
        if (!contains(item.expression, alias))
            continue;
        // Only outerColumn receives the table name. The expression keeps its alias, because later
        // steps still compare items by their expressions.
        item.outerColumn = replaced(item.expression, alias, table);
        item.flags = 1;
    }
}

// Writes the flat statement from the collected tables and conditions, the outer select list and
// the outer GROUP BY. Items the first pass resolved are taken as they are; the others are looked
// up in the second block. One item without a base-table form stops the whole rewrite, with the
// text and the records unchanged.
void modifyOuterQuery_HasJoinwithSubQuery(std::wstring& text, OrderedBlockList& ordered,
                                          const std::vector<std::wstring>& tables,
                                          const std::vector<std::wstring>& conditions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::modifyOuterQuery_HasJoinwithSubQuery");
    // The lookup below reads the block at index 1, so it must exist.
    if (ordered.size() < 2)
        return;
    QueryBlockInfo& outer = *ordered[0];
    const QueryBlockInfo& second = *ordered[1];
    std::wstring groupBy = outerGroupBy(outer.blockSql);

    // The items are written into a copy: the records keep their form when
    // the tower cannot be written flat.
    Items items = outer.selectItems;
    for (SelectItemInfo& item : items) {
        if (item.flags) {
            item.expression = item.outerColumn;
            continue;
        }
        // The part after the dot is what the second block can know the item by; without a dot the
        // whole expression is used.
        std::wstring n;
        if (!findAfterDot(item.expression, n))
            n = item.expression;
        bool found = false;
        if (startsWithGeneratedName(n)) {
            for (const SelectItemInfo& source : second.selectItems)
                if (source.alias == n) {
                    found = !source.outerColumn.empty();
                    // An alias of its own stands after the expression once.
                    item.expression = source.outerColumn + (item.alias.empty() ? L" as " + n : std::wstring());
                    break;
                }
        } else if (holdsBracketedGroup(n)) {
            const std::vector<std::wstring> chains = quotedChains(n);
            // Starts as found because an item with brackets need not name a column; without a
            // quoted name there is nothing to resolve and it is kept as written.
            found = true;
            for (const SelectItemInfo& source : second.selectItems)
                if (!chains.empty() && contains(source.expression, chains.front())) {
                    found = !source.outerColumn.empty();
                    item.expression = replaced(item.expression, chains.front(), source.outerColumn);
                    break;
                }
        } else {
            for (const SelectItemInfo& source : second.selectItems)
                if (contains(source.expression, n)) {
                    found = !source.outerColumn.empty();
                    // Must come before the expression is overwritten: the old expression is the
                    // text to look for in the GROUP BY, which would otherwise keep naming a
                    // sub-query that is no longer there.
                    if (!groupBy.empty())
                        groupBy = replaced(groupBy, item.expression, source.outerColumn);
                    item.expression = source.outerColumn;
                    break;
                }
        }
        if (!found) {
            KSLOG(TL_INFO,
                  L"modifyOuterQuery_HasJoinwithSubQuery : no base-table form for select item [%ws]; query "
                  L"left as it is",
                  item.expression);
            return;
        }
    }

    std::wstring list;
    for (const SelectItemInfo& item : items)
        list += (list.empty() ? L"" : L" , ") + item.expression +
                (item.alias.empty() ? std::wstring() : L" as " + item.alias);
    const std::wstring from = joined(tables, L" , ");
    // An empty select list or table list would give a statement that cannot be parsed.
    if (list.empty() || from.empty()) {
        KSLOG(TL_INFO, L"modifyOuterQuery_HasJoinwithSubQuery : no column or table to write; query left as it is");
        return;
    }
    std::wstring statement = L"SELECT " + list + L" FROM " + from;
    std::wstring where = conditionList(conditions);
    if (!where.empty()) {
        where = L" WHERE " + where;
        // The conditions may still use names that only the removed levels showed; they are
        // resolved here, while the clause is still a string of its own.
        modifyWhereClauseColumns(where, ordered);
        statement += L" " + where;
    }
    if (!groupBy.empty())
        statement += L" " + groupBy;
    // The last step on the statement, since resolved items can still carry marks from the first
    // pass.
    removeMarks(statement);
    // Records and text change together, only after every check has passed.
    outer.selectItems = items;
    text = statement;
}

// Replaces names left in the WHERE clause by table and column. If a block reads "S"."T" under the
// alias t and has the item t."A" with the generated alias G, then G in the clause becomes
// "S"."T"."A". A name that no block's items supply stays as written.
void modifyWhereClauseColumns(std::wstring& where, const OrderedBlockList& ordered)
{
    for (const std::wstring& name : quotedChains(where)) {
        const bool generated = startsWithGeneratedName(name);
        for (const QueryBlockInfo* block : ordered)
            for (const FromItemInfo& from : block->fromItems) {
                // Sub-query items have no table to qualify with; their columns are found through
                // the block that reads the table.
                if (from.tableName.empty())
                    continue;
                const std::wstring q = from.alias.empty() ? std::wstring() : from.alias + L".";
                for (const SelectItemInfo& item : block->selectItems) {
                    std::wstring e = trimmed(item.expression);
                    std::wstring whole, qualifier;
                    bool qualifies = false;
                    if (findQualifier(e, whole, qualifier)) {
                        // The qualifier is compared with its dot, so an item belonging to another
                        // FROM item of the same block is not taken for this one.
                        if (whole == q) {
                            e = removed(e, q);
                            qualifies = generated ? item.alias == name : e == name;
                        }
                    } else {
                        qualifies = e == name;
                    }
                    if (qualifies) {
                        where = replaced(where, name, from.tableName + L"." + marked(e));
                        // Ends the search in this block's items only; the remaining FROM items and
                        // blocks are still tried for the same name.
                        break;
                    }
                }
            }
    }
    removeMarks(where);
}

// Flattens a tower without a left outer join: the outer SELECT list, with generated names replaced
// by the innermost expressions behind them, over the innermost table with its WHERE, GROUP BY and
// HAVING. Whatever a level would lose on the way makes it return before the text is touched.
void modifyQueryHasCase(std::wstring& text, OrderedBlockList& ordered, std::vector<std::wstring> /*tables*/)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::modifyQueryHasCase");
    if (ordered.size() < 2)
        return;
    const QueryBlockInfo& innermost = *ordered.back();
    // The flat statement is the outer select list over the innermost table
    // and its WHERE: the outer block's own WHERE, GROUP BY or HAVING would be
    // lost, so a statement that has one keeps its nesting.
    if (!trimmed(ordered.front()->tailSql).empty()) {
        KSLOG(TL_INFO, L"modifyQueryHasCase : the outer block filters or groups its rows; query left as it is");
        return;
    }
    // The C name of the outer block as the innermost block names it, through
    // the levels between; empty when a level between computes it.
    auto innermostName = [&](const std::wstring& outerName) {
        std::wstring name = outerName;
        // Follows the name one level down at a time and stops as soon as a level computes it or
        // has clauses of its own.
        for (size_t level = 1; level + 1 < ordered.size() && !name.empty(); ++level)
            name = nameBelow(*ordered[level], name);
        return name;
    };
    // Every clause of the innermost block must reach the flat statement:
    // its WHERE, GROUP BY and HAVING read its own table and go with it; rows
    // it gives once (DISTINCT) or a row limit of its own would be lost, so
    // such a tower keeps its nesting.
    const std::vector<queryblocks::Block> own = queryblocks::read(innermost.blockSql);
    // The emptiness test comes before the reads of own[0]; a block that cannot be read keeps its
    // nesting as well.
    if (keepsDistinctRows(innermost) || own.empty() || own[0].setOperation || own[0].top.present() ||
        own[0].limit.present() || own[0].offset.present() || own[0].fetch.present()) {
        KSLOG(TL_INFO, L"modifyQueryHasCase : the innermost block gives distinct or limited rows; query left as it "
                       L"is");
        return;
    }
    // Copied as text, GROUP BY before HAVING, and appended after the WHERE to keep the order SQL
    // requires.
    const std::wstring grouping = trimmed(queryblocks::textOf(innermost.blockSql, own[0].groupBy) + L" " +
                                          queryblocks::textOf(innermost.blockSql, own[0].having));
    // Written into a copy: a step that finds no select head leaves the
    // statement as it was.
    std::wstring work = text;
    bool changed = false;
    for (const FromItemInfo& from : std::vector<FromItemInfo>(innermost.fromItems)) {
        // Only the table name is written after FROM, so innermost expressions using an alias would
        // refer to nothing; a table with an alias is therefore passed over.
        if (from.tableName.empty() || !from.alias.empty())
            continue;
        cutFromSubQuery(work);
        const std::wstring where = kssqlparser::findWhereClauseUsingParser(innermost.blockSql);
        // The statement's own SELECT up to its own FROM (a FROM in a
        // literal, a name, a comment or a sub-query of its select list is
        // not that).
        const std::vector<queryblocks::Block> blocks = queryblocks::read(work);
        if (blocks.empty() || blocks[0].select == queryblocks::npos || !blocks[0].from.present()) {
            KSLOG(TL_INFO, L"modifyQueryHasCase : no select head; query left as it is");
            return;
        }
        // The 4 is the length of FROM, so the head ends with that keyword. For SELECT "C1" FROM,
        // with SELECT at 0 and FROM at 12, it takes 16 characters.
        const std::wstring selectHead = work.substr(blocks[0].select, blocks[0].from.begin + 4 - blocks[0].select);
        work = selectHead;
        // The names come from the untouched head while work is being edited, so names inside the
        // inserted expressions are not looked up.
        for (const std::wstring& chain : quotedChains(selectHead)) {
            if (!startsWithGeneratedName(chain)) {
                // Any other name is kept as written: it must be the same
                // column of the innermost table, not renamed on the way.
                if (!passesThrough(ordered, chain)) {
                    KSLOG(TL_INFO,
                          L"modifyQueryHasCase : %ws is not a column of the innermost table by that name; query "
                          L"left as it is",
                          chain);
                    return;
                }
                continue;
            }
            const std::wstring inner = innermostName(chain);
            if (inner.empty()) {
                // Flattening would lose what a level between computes.
                KSLOG(TL_INFO,
                      L"modifyQueryHasCase : %ws is computed between the outer and the innermost block; "
                      L"query left as it is",
                      chain);
                return;
            }
            for (const SelectItemInfo& item : innermost.selectItems)
                if (item.alias == inner) {
                    // The generated name is written back as the alias, so the client still gets
                    // the column under the name it asked for.
                    work = replacedFirst(work, chain, item.expression + L" as " + marked(chain));
                    break;
                }
        }
        work += L" " + from.tableName;
        // Appended without adding a keyword, so the clause is used together with its own WHERE.
        if (!where.empty())
            work += L" " + where;
        if (!grouping.empty())
            work += L" " + grouping;
        changed = true;
    }
    // When no table qualified, nothing was built and the statement keeps its nesting.
    if (changed) {
        removeMarks(work);
        text = work;
    }
}

} // namespace powerbi
