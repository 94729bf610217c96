/*
 * Flattens a nested query into one SELECT over its base tables. modifyAliasNameIntoTblName runs
 * first: it collects table names and conditions and gives select items their table-qualified text.
 * modifyOuterQueryColumns then carries those texts from the inner blocks out to the outermost one
 * and writes the statement, with the names in its WHERE clause rewritten to match. The blocks'
 * select items are the shared state: expression keeps the text as written, outerColumn holds its
 * replacement, and flags is 1 once a table-qualified text was set or copied from a flagged item.
 * The query text changes only when the whole statement could be built.
 */
#include "statement/tools/PowerBIOuterColumns.h"
#include "statement/rules/RewriteSupport.h"

#include "core/SqlLexis.h"
#include "core/TraceLog.h"
#include "statement/rules/RewriteRegex.h"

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

// The qualifier of the last name of a qualified name and that name:
// "OTBL" and "Region" of "OTBL"."Region".
bool qualifiedParts(const std::wstring& text, std::wstring& before, std::wstring& last)
{
    // Group 2 is the last repetition of the leading chain and group 5 that of the trailing one.
    // For "SA"."T"."Col" they are "T" and "Col", so before holds just the nearest qualifier and
    // not "SA"."T".
    static const Pattern p =
        compile(L"((\\\"[^\\\"]*\\\"[\\.0-9]*)+)(\\.)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Ecma, false);
    // Names only: a quote inside a literal or a comment opens none.
    const std::wstring names = sqllexis::withoutLiterals(text);
    Match m;
    if (!rewrite::search(names, p, &m))
        return false;
    // Positions found in names are used to cut from text, so this relies on withoutLiterals
    // keeping the characters at their places.
    before = text.substr(static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)));
    last = text.substr(static_cast<size_t>(m.position(5)), static_cast<size_t>(m.length(5)));
    return true;
}

bool holdsSingleName(const std::wstring& text)
{
    // The pattern is not anchored: a text passes as soon as its code holds one quoted name,
    // whatever stands around it. The search for a quote first spares the lexing of texts without
    // one.
    static const Pattern p = compile(L"(\\\"[^\\\"]*\\\"[\\.0-9]*)", Dialect::Perl, false);
    return text.find(L'"') != std::wstring::npos && rewrite::search(sqllexis::withoutLiterals(text), p);
}

bool holdsJoinAlias(const std::wstring& text)
{
    // The letters may stand anywhere in the code or in a quoted name, so "OTBL2" counts too.
    return contains(text, L"OTBL") || contains(text, L"ITBL");
}

// outerColumn = table "." expression, the qualifier `whole` (when given) removed.
void qualifyItem(SelectItemInfo& item, const std::wstring& table, const std::wstring& whole)
{
    // With table "SA"."T" and whole "A"., the expression "A"."Region" becomes "SA"."T"."Region".
    // The expression itself stays unchanged, because later steps still match against it.
    item.outerColumn = table + L"." + (whole.empty() ? item.expression : removed(item.expression, whole));
    // copyInnerTableColumns copies only from items flagged 1 and fills only items flagged 0;
    // whereReplacement also asks for the flag before it trusts a match on the last name alone.
    item.flags = 1;
}

// The replacement of a WHERE name by the rules of one FROM item's select
// items; "" when no rule applies.
std::wstring whereReplacement(const std::wstring& name, const FromItemInfo& from, const Items& items)
{
    // Stays empty for an item without alias. A found qualifier ends in a dot and cannot equal it,
    // so all qualified select items then take the first branch below.
    const std::wstring prefix = from.alias.empty() ? std::wstring() : from.alias + L".";
    std::wstring nameBefore, nameLast;
    qualifiedParts(name, nameBefore, nameLast);
    const std::wstring lastOfName = lastQuotedName(name);
    // A name qualified by a join alias is a column of that alias's table only:
    // the same column name under the other alias is another column.
    const std::wstring nameQualifier = holdsJoinAlias(name) && !nameBefore.empty() ? nameBefore + L"." : std::wstring();
    for (const SelectItemInfo& item : items) {
        std::wstring whole, qualifier;
        std::wstring before, last;
        const bool qualified = findQualifier(item.expression, whole, qualifier);
        qualifiedParts(item.expression, before, last);
        if (qualified && whole != prefix) {
            if (!nameQualifier.empty() && nameQualifier != whole)
                continue;
            if (lastOfName == last && item.flags == 1 && !item.outerColumn.empty()) {
                const std::wstring& c = item.outerColumn;
                // The mark goes before the last character, normally the closing quote of the
                // column name. With "SA"."T"."Region" put in, a later replacement of "Region" then
                // finds no match inside it. The empty check above keeps size() - 1 from wrapping.
                return c.substr(0, c.size() - 1) + kRewrittenMark + c.substr(c.size() - 1);
            }
            continue;
        }
        if (qualified) {
            const std::wstring bare = marked(removed(item.expression, prefix));
            // A generated name says nothing about the column behind it, so only an equal alias
            // counts as a match.
            if (startsWithGeneratedName(name)) {
                if (name == item.alias)
                    return from.tableName + L"." + bare;
                continue;
            }
            if (name == item.expression)
                return from.tableName + L"." + bare;
            // The weaker match on the last name alone needs a flagged item, and a name qualified
            // by a join alias must carry this item's own prefix.
            if (lastOfName == last && item.flags == 1 && (nameQualifier.empty() || nameQualifier == prefix))
                return from.tableName + L"." + marked(removed(item.expression, before + L"."));
            continue;
        }
        if (holdsSingleName(item.expression) && prefix.empty()) {
            if (contains(item.outerColumn, lastOfName) && (lastOfName == item.alias || lastOfName == item.expression))
                return from.tableName + L"." + marked(item.expression);
        }
    }
    return std::wstring();
}

} // namespace

// Handles three kinds of FROM item. A plain table claims the unqualified select items and those
// under its alias; a sub-query claims items only when it has a table name and no alias; a table
// added by a join claims only items under its alias, since an unqualified name could belong to
// either side. Items without a table name add nothing to tableNames.
void modifyAliasNameIntoTblName(OrderedBlockList& ordered, std::vector<std::wstring>& tableNames,
                                std::vector<std::wstring>& conditions)
{
    KSFUNC(TL_FUNC, "modifyAliasNameIntoTblName");
    for (QueryBlockInfo* block : ordered) {
        for (const FromItemInfo& from : block->fromItems) {
            if (!from.addedByJoin && !from.isSubQuery) {
                if (!from.tableName.empty()) {
                    tableNames.push_back(from.tableName);
                    for (SelectItemInfo& item : block->selectItems) {
                        std::wstring whole, qualifier;
                        if (!findQualifier(item.expression, whole, qualifier))
                            qualifyItem(item, from.tableName, L"");
                        else if (qualifier == from.alias)
                            qualifyItem(item, from.tableName, whole);
                    }
                }
            } else if (!from.addedByJoin) {
                if (!from.tableName.empty() && from.alias.empty()) {
                    tableNames.push_back(from.tableName);
                    for (SelectItemInfo& item : block->selectItems)
                        qualifyItem(item, from.tableName, L"");
                }
            } else if (!from.tableName.empty()) {
                tableNames.push_back(from.tableName);
                for (SelectItemInfo& item : block->selectItems) {
                    std::wstring whole, qualifier;
                    if (findQualifier(item.expression, whole, qualifier) && qualifier == from.alias)
                        qualifyItem(item, from.tableName, whole);
                }
            }
            // Taken from all kinds of FROM item, even one without a table name, because the flat
            // statement has only its WHERE clause to hold them.
            if (!from.conditionText.empty())
                conditions.push_back(from.conditionText);
        }
    }
}

void findGroupbyAndFilter(const std::wstring& blockSql, std::wstring& groupBy)
{
    try {
        rewrite::stepPoint(L"findGroupbyAndFilter");
        const std::wstring found = outerGroupBy(blockSql);
        // groupBy is left alone when the block has no clause, so a caller passing an empty string
        // can test for empty afterwards.
        if (!found.empty())
            groupBy = found;
    } catch (const std::exception& e) {
        // The flat statement would lose the level's GROUP BY.
        rewrite::failStep(L"findGroupbyAndFilter", e);
    }
}

void copyInnerTableColumns(Items& outer, const Items& inner)
{
    for (SelectItemInfo& item : outer) {
        std::wstring col;
        // Flagged items are skipped, so the first block that supplies a column wins. The caller
        // goes from the anchor inwards, which makes that the nearest one.
        if (item.flags != 0 || !findAfterDot(item.expression, col))
            continue;
        // A generated name such as "C5" is known inside only as an alias, so it is compared with
        // source.alias; a real column name is compared with the name after the dot in the source's
        // expression.
        const bool generated = containsGeneratedName(col);
        for (const SelectItemInfo& source : inner) {
            if (source.flags != 1)
                continue;
            std::wstring sourceCol;
            const bool same = generated ? source.alias == col
                                        : findAfterDot(trimmed(source.expression), sourceCol) && sourceCol == col;
            if (same) {
                item.outerColumn = source.outerColumn;
                item.flags = 1;
                break;
            }
        }
    }
}

// Carries texts one level outwards, in three ways: a generated name takes over the source's text,
// a bracketed expression gets its first name chain replaced, and any other item has its trimmed
// text replaced. The first matching source wins, and an item without a match keeps what it had.
void modifyOuterColumnsFromInner(Items& outer, const Items& inner, std::wstring& groupBy)
{
    for (SelectItemInfo& item : outer) {
        const std::wstring b = trimmed(item.expression);
        if (startsWithGeneratedName(b)) {
            for (const SelectItemInfo& source : inner)
                if (contains(source.expression, b) || source.alias == b) {
                    item.outerColumn = source.outerColumn;
                    break;
                }
            continue;
        }
        if (holdsBracketedGroup(b)) {
            const std::vector<std::wstring> chains = quotedChains(b);
            if (chains.empty()) {
                // Without a quoted name, as in COUNT(1), nothing depends on an inner column, so
                // the text is taken over as it is.
                item.outerColumn = b;
                continue;
            }
            for (const SelectItemInfo& source : inner)
                if (!source.outerColumn.empty() && contains(source.expression, chains.front())) {
                    // For SUM("Amount") and a source "A"."Amount" whose outerColumn is
                    // "SA"."T"."Amount", this gives SUM("SA"."T"."Amount"). Sources with an empty
                    // outerColumn are passed over, or the name would be replaced by nothing.
                    item.outerColumn = replaced(item.expression, chains.front(), source.outerColumn);
                    break;
                }
            continue;
        }
        for (const SelectItemInfo& source : inner) {
            if (source.outerColumn.empty() || !contains(source.expression, b))
                continue;
            item.outerColumn = replaced(item.expression, b, source.outerColumn);
            for (const std::wstring& chain : quotedChains(groupBy))
                if (chain == b) {
                    // The GROUP BY has to name the column as the select list now does. replaced
                    // covers all its occurrences at once, so the first equal chain ends the loop.
                    groupBy = replaced(groupBy, b, source.outerColumn);
                    break;
                }
            break;
        }
    }
}

void addGeneratedColumnAliases(Items& items)
{
    for (SelectItemInfo& item : items) {
        const std::wstring name = trimmed(item.expression);
        // An item without outerColumn keeps its own expression (buildSelectColumnList).
        if (!item.outerColumn.empty() && startsWithGeneratedName(name))
            item.outerColumn += L" as " + name;
    }
}

std::wstring buildSelectColumnList(const Items& items)
{
    std::wstring list;
    for (const SelectItemInfo& item : items) {
        if (!list.empty())
            list += L", ";
        // Falls back to the text as written, so a column no step could resolve still appears in
        // the list. An empty result means there were no items, and the caller then leaves the
        // query alone.
        list += item.outerColumn.empty() ? item.expression : item.outerColumn;
        if (!item.alias.empty())
            list += L" as " + item.alias;
    }
    return list;
}

bool modifyWhereColumns(std::wstring& where, const OrderedBlockList& ordered)
{
    // The chains are read once from the text as it came in; names put in by the loop are not
    // visited themselves. Their marks keep a later replacement from matching inside them.
    for (const std::wstring& name : quotedChains(where)) {
        for (const QueryBlockInfo* block : ordered)
            for (const FromItemInfo& from : block->fromItems) {
                if (from.tableName.empty())
                    continue;
                const std::wstring with = whereReplacement(name, from, block->selectItems);
                if (!with.empty())
                    where = replaced(where, name, with);
            }
    }
    // Marks have to go before replaceJoinTableAliases, which looks names up in the blocks'
    // condition texts, where a marked name would not be found.
    removeMarks(where);
    if (holdsJoinAlias(where))
        return replaceJoinTableAliases(where, ordered);
    return true;
}

bool replaceJoinTableAliases(std::wstring& text, const OrderedBlockList& ordered)
{
    bool resolved = true;
    for (const std::wstring& name : quotedChains(text)) {
        if (!holdsJoinAlias(name))
            continue;
        std::wstring before, last;
        if (!qualifiedParts(name, before, last))
            continue;
        // The block whose condition holds the name: the alias is one of its
        // own FROM items.
        const FromItemInfo* own = nullptr;
        // Several blocks can use the same join alias for different tables, so only the first block
        // whose condition holds the name is searched. If that block has no table under the alias,
        // the search ends rather than borrowing one from another block.
        for (const QueryBlockInfo* block : ordered) {
            bool holds = false;
            for (const FromItemInfo& from : block->fromItems)
                holds = holds || (!from.tableName.empty() && contains(from.conditionText, name));
            if (!holds)
                continue;
            for (const FromItemInfo& from : block->fromItems)
                if (!from.tableName.empty() && from.alias == before) {
                    own = &from;
                    break;
                }
            break;
        }
        if (!own) {
            KSLOG(TL_INFO, L"replaceJoinTableAliases : the table of %ws is not known", name);
            // The loop goes on, so text may come back partly rewritten along with false; the
            // caller must not use it then. modifyOuterQueryColumns works on a local copy and drops
            // it.
            resolved = false;
            continue;
        }
        // With "OTBL" standing for "SA"."T", "OTBL"."Region" turns into "SA"."T"."Region", marked
        // until the loop is done.
        text = replaced(text, name, own->tableName + L"." + marked(removed(name, before + L".")));
    }
    removeMarks(text);
    return resolved;
}

void modifyOuterQueryColumns(std::wstring& text, OrderedBlockList& ordered, const std::vector<std::wstring>& tableNames,
                             const std::vector<std::wstring>& conditions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::modifyOuterQueryColumns");
    // The anchor is the outermost block that selects a qualified column; ordered.size() stands for
    // none found and also ends the search loop.
    size_t anchor = ordered.size();
    for (size_t i = 0; i < ordered.size() && anchor == ordered.size(); ++i)
        for (const SelectItemInfo& item : ordered[i]->selectItems) {
            std::wstring whole, qualifier;
            if (findQualifier(item.expression, whole, qualifier)) {
                anchor = i;
                break;
            }
        }
    if (anchor == ordered.size()) {
        KSLOG(TL_INFO, L"modifyOuterQueryColumns : no block selects a qualified column; query left as it is");
        return;
    }
    // Only blocks deeper than the anchor are sources. This must come before the climb below, which
    // passes the anchor's texts on to the levels outside it.
    for (size_t r = anchor + 1; r < ordered.size(); ++r)
        copyInnerTableColumns(ordered[anchor]->selectItems, ordered[r]->selectItems);

    std::wstring groupText;
    if (anchor == 0) {
        findGroupbyAndFilter(ordered[0]->blockSql, groupText);
    } else {
        // With anchor 2 this carries block 2 into block 1, then block 1 into block 0. The unsigned
        // index stops at 1, so j - 1 stays valid.
        for (size_t j = anchor; j >= 1; --j) {
            std::wstring d;
            findGroupbyAndFilter(ordered[j - 1]->blockSql, d);
            modifyOuterColumnsFromInner(ordered[j - 1]->selectItems, ordered[j]->selectItems, d);
            if (d.empty())
                continue;
            // A further level's grouping columns join the first clause's
            // list; two GROUP BY keywords in a row are no statement.
            static const Pattern keyword = compile(L"^\\s*GROUP\\s+BY", Dialect::Ecma, true);
            // GROUP BY "A" followed by GROUP BY "B" from the next level becomes GROUP BY "A" ,
            // "B".
            groupText += groupText.empty() ? d : rewrite::replaceFirst(d, keyword, L" ,");
        }
    }

    // Done after the climb, since modifyOuterColumnsFromInner assigns outerColumn anew and would
    // drop an alias added earlier.
    addGeneratedColumnAliases(ordered[0]->selectItems);
    const std::wstring columns = buildSelectColumnList(ordered[0]->selectItems);
    // Joined tables stand in the same comma list as the others; what ties them together is in the
    // conditions of the WHERE clause.
    const std::wstring tables = joined(tableNames, L" , ");
    if (columns.empty() || tables.empty()) {
        KSLOG(TL_INFO, L"modifyOuterQueryColumns : no column or table to write; query left as it is");
        return;
    }
    std::wstring statement = L"SELECT " + columns + L" FROM " + tables;
    std::wstring where = conditionList(conditions);
    if (!where.empty()) {
        where = L" WHERE " + where;
        // A condition name whose table cannot be told leaves the statement
        // as it is: a guessed table would filter the wrong rows.
        if (!modifyWhereColumns(where, ordered)) {
            KSLOG(TL_INFO, L"modifyOuterQueryColumns : a condition's table is not known; query left as it is");
            return;
        }
        statement += L" " + where;
    }
    if (!groupText.empty())
        statement += L" " + groupText;
    removeMarks(statement);
    // The one place where text is assigned: the early returns above leave the query as it was,
    // though select items in ordered may have changed by then.
    text = statement;
}

} // namespace powerbi
