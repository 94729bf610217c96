/*
 * Supplies the text steps that the report rewrites are put together from: a shared pattern table,
 * replacements that search a masked copy of the SQL but cut and copy the real text at the same
 * positions, and alias repair for a report's select list. The nesting functions peel a client
 * query level by level with cutFromSubQuery, which takes the sub-query out of its argument, so a
 * text still needed is copied first. The order and column checks parse two neighbouring levels and
 * match their select items by name. Apart from constants such as the compiled patterns, nothing is
 * kept between calls.
 */
#include "statement/reports/PowerBIReportText.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/ReportQueryRewriter.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/tools/SubQueryFlattening.h"

#include <algorithm>
#include <vector>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace powerbi::reporttext
{

namespace
{
// Building blocks of the patterns: a quoted name, and a whole s_N token.
#define QN LR"("[^"]*")"
// The underscore counts as a word character, so the s_1 inside ks_s_1 is no match. Text that
// already received its ks_ aliases can therefore be searched for s_N again.
#define NOT_AFTER_WORD LR"((?<![\w"]))"
// Needed because the digits can backtrack: on s_10 the pattern would otherwise settle for s_1, but
// the 0 that follows is a word character and rules that out.
#define NOT_BEFORE_WORD LR"((?![\w"]))"
} // namespace

// The table is built on the first call and shared from then on; callers hold a reference to it and
// must not expect a fresh copy.
const Patterns& pats()
{
    // The initialisers are positional: a new pattern must go in at the place its member has in
    // Patterns, or the ones after it shift to the wrong names. The group numbers matter too, since
    // formats such as "$5" and calls such as position(2) below refer to them.
    static const Patterns p{
        compile(L"((" QN LR"([\.0-9]*)+))", Dialect::Ecma, false),         // quotedChain
        compile(L"((" QN L")+)", Dialect::Ecma, false),                    // quotedRun
        compile(LR"((FROM\s+)(()" QN LR"([\.]*)+))", Dialect::Ecma, true), // fromName
        compile(LR"((FROM\s+)()" QN LR"([\.]*)+)", Dialect::Ecma, true),   // fromReplacement
        compile(LR"((SELECT\s*)((()" QN LR"()|(\([^\)]*\))|(?=FROM)|[\s\S])+)(FROM))", Dialect::Perl, true),
        compile(LR"(\s(case)\s)", Dialect::Perl, true),        // caseWord
        compile(LR"((\s+)(where)(\s+))", Dialect::Perl, true), // whereWordPerl
        compile(LR"((\s+)(where)(\s+))", Dialect::Ecma, true), // whereWordEcma
        compile(LR"((GROUP\s+BY)(\s*)(()" QN LR"()|(\{[^\}]*\})|[\.,\s0-9])+)", Dialect::Perl, true),
        compile(LR"((GROUP\s+BY)(\s*)(()" QN LR"()|(\{[^\}]*\})|[\.,\s0-9])+)", Dialect::Ecma, true),
        compile(L"((" NOT_AFTER_WORD LR"((s_)([0-9])+))(\s*)(((s_)([0-9])+)))" NOT_BEFORE_WORD, Dialect::Ecma,
                false),                                                                     // repeatedAlias
        compile(NOT_AFTER_WORD LR"((s_)([0-9])+)" NOT_BEFORE_WORD, Dialect::Ecma, false),   // reportAlias
        compile(LR"((REPORT_AGGREGATE)\(([^()])*\))", Dialect::Perl, true),                 // aggregateCall
        compile(LR"((SUM)\(([^()])*\))", Dialect::Perl, true),                              // sumCall
        compile(LR"((\)\s*(s_)([0-9])+)(\s*AS\s*)((ks_s_)([0-9])+))", Dialect::Perl, true), // parenAlias
        compile(LR"((CASE\s*)((()" QN LR"()|(\([^\)]*\))|(?=END)|[\s\S])+)(END.*ks_s_[0-9]+))", Dialect::Perl, true),
        compile(LR"(((END|end)\s*(s_)([0-9])+)(\s*AS\s*)((ks_s_)([0-9])+))", Dialect::Ecma, false), // endAlias
        compile(LR"((\(\s*(s_)([0-9])+)(\s*AS\s*)((ks_s_)([0-9])+\s*\)))", Dialect::Ecma, false),   // parenItemAlias
        compile(L"(" NOT_AFTER_WORD LR"((s_)([0-9])+)(\s*AS\s*)((ks_s_)([0-9])+))", Dialect::Ecma,
                false),                                                                 // doubleAlias
        compile(LR"((?<!\w)(ks_s_)([0-9]+))", Dialect::Ecma, false),                    // extraAlias
        compile(LR"((\sas\s)()" QN L")", Dialect::Perl, true),                          // aliasAfterAs
        compile(L"((" QN LR"([\.0-9]*)+)(\.))", Dialect::Perl, false),                  // qualifier
        compile(LR"((from)\s*\(\s*\))", Dialect::Perl, true),                           // emptyFrom
        compile(LR"((from)\s*\(\s*\)(\s+)(as)(\s+)(()" QN L"))", Dialect::Perl, true),  // emptyFromWithAlias
        compile(LR"((^"(C)([0-9])+"))", Dialect::Ecma, false),                          // cAlias
        compile(LR"((SELECT\s*)()" QN LR"(\.*(\sAS)*(\s*))+)", Dialect::Perl, true),    // singleColumn
        compile(LR"((SELECT\s*)()" QN LR"(\.*(\sAS)*(\s*))+(,))", Dialect::Perl, true), // severalColumns
        compile(LR"((select\s*)()" QN LR"()+(,)(\s*)(count\(1\))(\sas\s)()" QN L")", Dialect::Perl, true),
        compile(LR"((select\s*)()" QN LR"()+(,)(\s*)(count\(1\))(\sas\s)()" QN L")(,)", Dialect::Perl, true),
        compile(
            LR"((\s*)((()" QN LR"()|(\([^\)]*\))|(?=)" NOT_AFTER_WORD LR"(s_\d+)" NOT_BEFORE_WORD LR"()|[\s\S])+)()" NOT_AFTER_WORD LR"(s_\d+)" NOT_BEFORE_WORD LR"()(\s*[,]*))",
            Dialect::Perl, false),                                                              // selectItem
        compile(L"(" NOT_AFTER_WORD LR"(s_\d+)\s*(FROM))", Dialect::Ecma, true),                // lastItem
        compile(LR"(^(SELECT))", Dialect::Ecma, true),                                          // leadingSelect
        compile(LR"(^(case))", Dialect::Perl, true),                                            // leadingCase
        compile(LR"((\{(?>[^}{]*(?R)?)*\})|(\((?>[^)(]*(?R)?)*\)))", Dialect::Perl, false),     // bracketed
        compile(LR"((SELECT\s*)((?=UNION ALL)|(?=UNION)|[\s\S])+)", Dialect::Perl, true),       // unionBranch
        compile(LR"re("((ks_s_)([0-9])+)")re", Dialect::Perl, false),                           // quotedKsName
        compile(LR"re(("((ks_s_)([0-9])+)")(\s*)(((ks_s_)([0-9])+)))re", Dialect::Perl, false), // doubledKsName
        compile(LR"re(("((ks_s_)([0-9])+)")(\s*)(((ks_s_)([0-9])+))(\s*)AS(\s*))re", Dialect::Perl, true),
        compile(LR"re("((s_)([0-9])+)")re", Dialect::Perl, false),                                   // quotedSName
        compile(LR"re(("((s_)([0-9])+)")(\s*)(((s_)([0-9])+)))re", Dialect::Perl, false),            // doubledSName
        compile(LR"re(("((s_)([0-9])+)")(\s*)(((s_)([0-9])+))(\s*)as(\s*))re", Dialect::Perl, true), // doubledSNameAs
        compile(LR"((CASE\s*)((()" QN LR"()|(\([^\)]*\))|(?=END)|[\s\S])+)(end(\s*) as))", Dialect::Perl, true),
        compile(LR"(^(SELECT))", Dialect::Perl, true),                                              // leadingSelectPerl
        compile(LR"((FROM\s+)(()" QN LR"([\.]*)+\s+AS\s+()" QN LR"([\.]*)))", Dialect::Perl, true), // fromNameAlias
        compile(LR"((FROM\s+)(()" QN LR"([\.]*)+))", Dialect::Perl, true),                          // fromNamePerl
    };
    return p;
}

#undef QN
#undef NOT_AFTER_WORD
#undef NOT_BEFORE_WORD

// Gives "" for a group that took no part in the match, so a caller cannot tell that from a group
// that matched an empty text.
std::wstring group(const Match& m, int i)
{
    return m[i].matched ? m[i].str() : std::wstring();
}

// The match's positions count from at, the place where the search began, so at is added back. An
// empty match moves on by one character; without that the scan would find it again without end.
size_t nextScanPosition(const Match& m, size_t at)
{
    const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
    const size_t length = static_cast<size_t>(m.length(static_cast<int>(0)));
    return start + (length > 0 ? length : 1);
}

// The callback gets the match's absolute start, but positions inside m still count from where that
// search began; group i lies at start + position(i) - position(0). The text must not change while
// the scan runs, because m points into it.
void forEachMatch(const std::wstring& text, const Pattern& p, const std::function<void(const Match&, size_t)>& f)
{
    size_t at = 0;
    Match m;
    while (at <= text.size() && rewrite::search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), p, &m)) {
        const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        // Moved on before the callback is called, from the same at that start was computed with;
        // the two lines must keep this order.
        at = nextScanPosition(m, at);
        f(m, start);
    }
}

// The format's "$&" and "$n" filled with the match's text, read from the
// real text (the match was found on its masked copy of the same length).
std::wstring formatted(const std::wstring& text, const boost::wsmatch& m, size_t base, const wchar_t* format)
{
    // Worked example: with "$2 $6" and the match "END s_3 AS ks_s_3" of endAlias, group 2 is "END"
    // and group 6 is "ks_s_3", giving "END ks_s_3".
    std::wstring out;
    for (const wchar_t* f = format; *f; ++f) {
        // A dollar sign at the end of the format, or before anything but & or a digit, is copied
        // as it stands.
        if (*f != L'$' || !f[1]) {
            out += *f;
            continue;
        }
        int group = -1;
        if (f[1] == L'&') {
            group = 0;
            ++f;
        } else if (f[1] >= L'0' && f[1] <= L'9') {
            group = 0;
            // Takes as many digits as follow, so "$12" means group 12 and not group 1 followed by
            // a 2. In "$1)" the parenthesis ends the number.
            while (f[1] >= L'0' && f[1] <= L'9') {
                group = group * 10 + (f[1] - L'0');
                ++f;
            }
        } else {
            out += *f;
            continue;
        }
        // A group number the pattern does not have, or a group that did not match, adds nothing.
        // The base is where the match's positions start counting in text.
        if (group < static_cast<int>(m.size()) && m[group].matched)
            out += text.substr(base + static_cast<size_t>(m.position(group)), static_cast<size_t>(m.length(group)));
    }
    return out;
}

// Every match replaced by the format ("$&", "$n"), matches found in the
// code and the quoted names only: text inside a literal or a comment is
// neither matched nor changed (the groups carry it whole).
std::wstring replaceFormat(const std::wstring& text, const Pattern& p, const wchar_t* format)
{
    try {
        const std::wstring masked = sqllexis::withoutLiterals(text);
        std::wstring out;
        size_t copied = 0;
        // The iterator's positions count from the start of masked, which is why formatted is
        // called with base 0 and the same offsets can be used on text.
        for (boost::wsregex_iterator it(masked.begin(), masked.end(), p.re), end; it != end; ++it) {
            const boost::wsmatch& m = *it;
            const size_t at = static_cast<size_t>(m.position(static_cast<int>(0)));
            out.append(text, copied, at - copied);
            out += formatted(text, m, 0, format);
            copied = at + static_cast<size_t>(m.length(static_cast<int>(0)));
        }
        out.append(text, copied, std::wstring::npos);
        // The result is built from the original text, so a replacement is not searched again:
        // "s_1" turned into "s_1 AS ks_s_1" stays at one alias per call.
        return out;
    } catch (const boost::regex_error& e) {
        // regex_error is itself a runtime_error, so this handler has to come first; otherwise the
        // error code would be lost in the general one.
        throw rewrite::RegexFailure(p.dialect, true, e.code(), e.what());
    } catch (const std::runtime_error& e) {
        throw rewrite::RegexFailure(p.dialect, false, boost::regex_constants::error_unknown, e.what());
    }
}

// Each span the pattern finds in the code (names read as they are)
// repaired in its place.
void repairSpans(std::wstring& text, const Pattern& span, const std::function<std::wstring(const std::wstring&)>& fix)
{
    // The spans are collected before the first change, since their positions belong to the text as
    // it was when masked.
    const std::wstring masked = sqllexis::withoutLiterals(text);
    std::vector<std::pair<size_t, size_t>> found;
    forEachMatch(masked, span, [&](const Match& m, size_t at) {
        found.emplace_back(at, static_cast<size_t>(m.length(static_cast<int>(0))));
    });
    // Works from the last span to the first: a repair that changes the length moves only the text
    // behind it, so the positions still to come stay right.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const std::wstring was = text.substr(it->first, it->second);
        const std::wstring fixed = fix(was);
        if (fixed != was)
            text.replace(it->first, it->second, fixed);
    }
}

std::wstring quoted(const std::wstring& name)
{
    return rewrite::quotedIdentifier(name);
}

// Column number 7 gives "s_7", the form that the reportAlias pattern finds in a report's SQL.
std::wstring reportAlias(const SubjectAreaColumn& column)
{
    return L"s_" + std::to_wstring(column.reportColumnNumber);
}

// Checks that a first table exists before looking at its columns, and looks at no table after it.
// A caller that gets true may read tables.front() and its first column.
bool hasTableInformation(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

// Regular-expression failures, whether wrapped in RegexFailure or straight from Boost, are logged
// with their message in brackets; other exceptions go out as a text block. The exception is not
// thrown again.
void logFailure(const std::wstring& name, const std::exception& e)
{
    const auto* failure = dynamic_cast<const rewrite::RegexFailure*>(&e);
    if ((failure && failure->regexError()) || dynamic_cast<const boost::regex_error*>(&e))
        KSLOG(TL_ERROR, name + L" : Exception : [%hs]", e.what());
    else
        KSLOGBLOCKA(TL_ERROR, name + L" : Exception :", std::string(e.what()));
}

// Turns "s_N" aliases into "s_N AS ks_s_N" throughout the head, then takes the pair apart again
// where an AS is not allowed or not wanted. The repairs bits choose among the later steps; the
// aliasing itself and the REPORT_AGGREGATE repair run regardless. The span repairs look for the
// "AS ks_" text the aliasing step inserts, so they cannot run before it.
void repairReportHead(std::wstring& head, int repairs)
{
    const Patterns& p = pats();
    auto dropExtraAlias = [&](const wchar_t* format) {
        return [&p, format](const std::wstring& s) { return replaceFormat(s, p.doubleAlias, format); };
    };
    // Has to come before the aliasing: "s_1 s_1" is cut to "s_1" here, while later both would have
    // received an alias of their own.
    if (repairs & kRepeatedAlias)
        head = replaceFormat(head, p.repeatedAlias, L"$1");
    head = replaceFormat(head, p.reportAlias, L"$& AS ks_$&");
    // Inside the call an s_N is an argument, not a select item, so "s_2 AS ks_s_2" goes back to
    // "s_2".
    repairSpans(head, p.aggregateCall, dropExtraAlias(L"$1"));
    if (repairs & kSumRepair)
        repairSpans(head, p.sumCall, dropExtraAlias(L"$1"));
    // After a closing parenthesis the s_N is the alias of the expression in front of it, so the
    // new name takes its place: ") s_4 AS ks_s_4" becomes ") ks_s_4".
    if (repairs & kParenRepair)
        repairSpans(head, p.parenAlias, dropExtraAlias(L"$5"));
    if (repairs & kCaseRepair) {
        repairSpans(head, p.caseSpan, [&p](const std::wstring& span) {
            // The special forms go first, because the last replacement takes whatever pairs are
            // left. "END s_3 AS ks_s_3" becomes "END ks_s_3", and "(s_1 AS ks_s_1)" goes back to
            // "(s_1)"; run first, the general step would have left "(ks_s_1)" there.
            std::wstring s = replaceFormat(span, p.endAlias, L"$2 $6");
            s = replaceFormat(s, p.parenItemAlias, L"$1)");
            return replaceFormat(s, p.doubleAlias, L"$5");
        });
    }
}

// Removes the outermost level only when at least three are nested: SELECT a FROM (SELECT b FROM
// (SELECT c ...) x) y becomes SELECT b FROM (SELECT c ...) x. With fewer levels the text stays.
// Column lists are not compared here; sameColumnsBelow does that.
void dropOuterWrapper(std::wstring& text)
{
    std::wstring outer = text;
    const std::wstring sub = cutFromSubQuery(outer);
    if (sub.empty())
        return;
    // cutFromSubQuery changes its argument, so the test for a third level runs on a copy and sub
    // stays whole for the assignment at the end.
    std::wstring subCopy = sub;
    if (cutFromSubQuery(subCopy).empty())
        return;
    // The outer level stays when it does more than pass its sub-query on:
    // its own WHERE, GROUP BY or HAVING (in any case; a literal's or a
    // comment's words are none), another FROM item or a join, or a
    // sub-query of its own beside the one cut out.
    const std::vector<queryblocks::Block> blocks = queryblocks::read(outer);
    if (blocks.size() != 1 || blocks[0].setOperation || blocks[0].where.present() || blocks[0].groupBy.present() ||
        blocks[0].having.present() || blocks[0].fromItems.size() > 1)
        return;
    static const Pattern join = rewrite::compile(L"(?<![\\w])join(?![\\w])", rewrite::Dialect::Ecma, true);
    if (rewrite::search(queryblocks::textOf(sqllexis::codeOnly(outer), blocks[0].from), join))
        return;
    text = sub;
}

// Takes the query apart from the outside in and puts it together again, with qualifiers set to the
// alias after AS and generated columns aliased below the outermost level. keepTail decides what
// happens at a level without a SELECT ... FROM head: the tail of the level before is used again,
// or there is none.
void rebuildLevels(std::wstring& text, bool keepTail)
{
    const Patterns& p = pats();
    const std::wstring keep = text;
    std::wstring nested;
    std::wstring tail;
    bool outermost = true;
    while (!text.empty()) {
        // From here text holds this level alone, with its FROM emptied, and inner holds what stood
        // in it; an empty inner ends the loop after this pass.
        const std::wstring inner = cutFromSubQuery(text);
        std::wstring level = text;
        // Keywords and the alias are read in the code (names kept for the
        // alias): a FROM, an AS or a qualifier inside a literal or a
        // comment is none.
        Match head;
        if (rewrite::search(rewrite::maskQuoted(level), p.selectHead, &head))
            tail = level.substr(static_cast<size_t>(head.position(static_cast<int>(0)) + head.length(0)));
        else if (!keepTail)
            tail.clear();
        Match alias;
        const std::wstring tailNames = sqllexis::withoutLiterals(tail);
        if (!tail.empty() && rewrite::search(tailNames, p.aliasAfterAs, &alias))
            level = rewrite::replaceAllOutsideLiterals(
                level, p.qualifier,
                tail.substr(static_cast<size_t>(alias.position(2)), static_cast<size_t>(alias.length(2))) + L".");
        // The outermost level is left out because its select list carries the names the client
        // gets back.
        if (!outermost)
            aliasGeneratedColumns(level);
        // The first level starts the result; a deeper one goes into the empty FROM left by the
        // level around it. When there is no such FROM, the level is not added.
        if (nested.empty())
            nested = level;
        else if (rewrite::searchOutsideQuotes(nested, p.emptyFrom))
            nested = rewrite::replaceAllOutsideQuotes(nested, p.emptyFrom, L"from (" + level + L")");
        text = inner;
        outermost = false;
    }
    text = nested.empty() ? keep : nested;
}

// Returns the WHERE of the deepest level, looking at three levels at most: the query's own without
// a sub-query, the sub-query's with one, and the inner sub-query's with two. Conditions on the
// levels above the chosen one are not part of the result.
std::wstring clientCondition(const std::wstring& text, bool usingParser)
{
    // The query's own WHERE: a sub-query's is not the client's condition.
    auto whereOf = [usingParser](const std::wstring& query) {
        return usingParser ? kssqlparser::findWhereClauseUsingParser(query) : statementWhereClause(query);
    };
    std::wstring copy = text;
    const std::wstring sub = cutFromSubQuery(copy);
    if (sub.empty())
        return whereOf(text);
    std::wstring subCopy = sub;
    const std::wstring inner = cutFromSubQuery(subCopy);
    return inner.empty() ? whereOf(sub) : whereOf(inner);
}

// The match starts at the word FROM and ends with the quoted path, so block must bring its own
// FROM. Each path found is replaced, and a text without one stays unchanged.
void spliceReport(std::wstring& text, const std::wstring& block)
{
    const Pattern& path = pats().fromReplacement;
    // Matched in the code: a FROM inside a literal or a comment is none.
    const std::wstring masked = rewrite::maskQuoted(text);
    if (!rewrite::search(masked, path))
        return;
    std::wstring out;
    size_t copied = 0;
    forEachMatch(masked, path, [&](const Match& m, size_t at) {
        out.append(text, copied, at - copied);
        out += block;
        copied = at + static_cast<size_t>(m.length(static_cast<int>(0)));
    });
    out.append(text, copied, std::wstring::npos);
    text = out;
}

// An empty clause gives true with empty positions: there is no order to keep. False means the
// clause could not be read as positions of select items.
bool reportOrderPositions(const std::wstring& text, const std::wstring& clause, std::wstring& positions)
{
    positions.clear();
    const std::wstring order = trimWhiteSpace(clause);
    if (order.empty())
        return true;
    // The clause is attached to a copy, because its names can be resolved only against the select
    // list. For a list "A", "B", the clause ORDER BY "B" desc is to come out as ORDER BY 2 desc.
    std::wstring ordered = text;
    ParserQueryRewriter::putOuterOrderBy(ordered, order);
    return ParserQueryRewriter::outerOrderByOrdinals(ordered, positions) && !positions.empty();
}

namespace
{

// The name a column reference ("T"."C", T.C, "C") gives its column, without
// quotes; "" for any other expression.
std::wstring referencedName(const std::string& expression)
{
    static const Pattern reference = compile(
        LR"(^\s*(?:(?:"[^"]*"|[A-Za-z_][\w$#@]*)\s*\.\s*)*("[^"]*"|[A-Za-z_][\w$#@]*)\s*$)", Dialect::Ecma, false);
    Match m;
    const std::wstring text = utf8ToWideLenient(expression);
    // The pattern is anchored at both ends, so an expression such as sum("C") or "A" + 1 gives ""
    // although it contains a name.
    if (!rewrite::search(text, reference, &m))
        return std::wstring();
    std::wstring name = m[1].str();
    if (name.size() >= 2 && name.front() == L'"') {
        name = name.substr(1, name.size() - 2);
        replaceAll(name, L"\"\"", L"\"");
    }
    return name;
}

// The name of each select item's column: its alias, else the name its
// column reference gives it ("" for an unnamed expression).
std::vector<std::wstring> columnNames(const kssqlparser::CSqlSelectList& list)
{
    std::vector<std::wstring> names;
    for (size_t i = 0; i < list.items.size(); ++i) {
        std::string expression, alias;
        kssqlparser::getItem(list, i, expression, alias);
        const std::string given = kssqlparser::trimCopy(alias);
        // An alias goes through referencedName as well, to lose its quotes: "T"."C" AS "x" gives
        // x, "T"."C" alone gives C.
        names.push_back(given.empty() ? referencedName(expression) : referencedName(given));
    }
    return names;
}

// The 1-based position of the column named name among names (the inner
// level's columnNames): the same spelling first, then the same letters in any
// case; 0 when none.
size_t namedPosition(const std::vector<std::wstring>& names, const std::wstring& name)
{
    // The whole list is tried for the exact spelling first, so among A and a the name a gives 2,
    // not 1. The name must not be empty, or this loop would hit an unnamed expression; the callers
    // check that.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i + 1;
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty() && compareIgnoringCaseAndBlanks(names[i], name) == 0)
            return i + 1;
    return 0;
}

// The parsed level's SELECT DISTINCT.
bool isDistinct(const ParsedText& level)
{
    // The options pointer may be null. The level must have parsed (ok()) before this is called.
    const kssqlparser::CSqlSelectOpts* options = level.block->selectOpts;
    return options && std::any_of(options->options.begin(), options->options.end(),
                                  [](const auto& option) { return option.first == "DISTINCT"; });
}

} // namespace

// Turns positions in the outer select list into positions in the inner one. With outer "B", "A"
// and inner "A", "B", the text "ORDER BY 2 desc, 1" becomes "ORDER BY 1 desc, 2". On false,
// positions keeps its old value, since the new text is assigned only at the end.
bool orderPositionsBelow(const std::wstring& outer, const std::wstring& inner, std::wstring& positions)
{
    static const std::wstring kHead = L"ORDER BY ";
    if (positions.compare(0, kHead.size(), kHead) != 0)
        return false;
    ParsedText outerParse(outer);
    ParsedText innerParse(inner);
    if (!outerParse.ok() || !innerParse.ok())
        return false;
    const kssqlparser::CSqlSelectList& outerItems = *outerParse.block->selectList;
    const std::vector<std::wstring> innerNames = columnNames(*innerParse.block->selectList);
    std::wstring moved;
    const std::wstring items = positions.substr(kHead.size());
    for (size_t at = 0; at <= items.size();) {
        size_t end = items.find(L", ", at);
        if (end == std::wstring::npos)
            end = items.size();
        const std::wstring item = items.substr(at, end - at);
        size_t digits = 0;
        // At most nine digits are read, which keeps the number within what stoul can return.
        while (digits < item.size() && digits < 9 && item[digits] >= L'0' && item[digits] <= L'9')
            ++digits;
        if (digits == 0)
            return false;
        const size_t position = std::stoul(item.substr(0, digits));
        if (position < 1 || position > outerItems.items.size())
            return false;
        std::string expression, alias;
        kssqlparser::getItem(outerItems, position - 1, expression, alias);
        // The expression counts here, not the outer alias: it is the expression that names a
        // column of the inner level.
        const std::wstring name = referencedName(expression);
        const size_t below = name.empty() ? 0 : namedPosition(innerNames, name);
        if (below == 0)
            return false;
        // What follows the digits, such as " desc", is carried over unchanged.
        moved += (moved.empty() ? kHead : L", ") + std::to_wstring(below) + item.substr(digits);
        // Skips the two characters of ", ". After the last item this lies past the end and stops
        // the loop.
        at = end + 2;
    }
    positions = moved;
    return true;
}

// Tells whether the outer level can be dropped without the client seeing other columns: the same
// number, in the same order, under the same names. A text that does not parse counts as different.
bool sameColumnsBelow(const std::wstring& outer, const std::wstring& inner)
{
    ParsedText outerParse(outer);
    ParsedText innerParse(inner);
    if (!outerParse.ok() || !innerParse.ok())
        return false;
    // An outer DISTINCT the level below does not have would be lost with
    // the outer level.
    if (isDistinct(outerParse) && !isDistinct(innerParse))
        return false;
    const kssqlparser::CSqlSelectList& outerItems = *outerParse.block->selectList;
    const kssqlparser::CSqlSelectList& innerItems = *innerParse.block->selectList;
    if (outerItems.items.size() == 1) {
        // SELECT * (or "T".*) reads every column of the level below as it is.
        std::string expression, alias;
        kssqlparser::getItem(outerItems, 0, expression, alias);
        static const Pattern star =
            compile(LR"(^\s*(?:(?:"[^"]*"|[A-Za-z_][\w$#@]*)\s*\.\s*)*\*\s*$)", Dialect::Ecma, false);
        // A star with an alias is not accepted here and goes through the item comparison below.
        if (kssqlparser::trimCopy(alias).empty() && rewrite::search(utf8ToWideLenient(expression), star))
            return true;
    }
    if (outerItems.items.size() != innerItems.items.size())
        return false;
    const std::vector<std::wstring> innerNames = columnNames(innerItems);
    // Inner item i is the column the outer name stands for: by its exact
    // spelling there, or as namedPosition finds it.
    auto names = [&](size_t i, const std::wstring& name) {
        // The comparison at position i itself is for repeated names: with inner columns A, A the
        // second one is accepted, although namedPosition finds the first.
        return !name.empty() && (innerNames[i] == name || namedPosition(innerNames, name) == i + 1);
    };
    for (size_t i = 0; i < outerItems.items.size(); ++i) {
        std::string expression, alias;
        kssqlparser::getItem(outerItems, i, expression, alias);
        // The value must be inner's column i, and the name the client gets
        // (the alias, when there is one) must be that column's.
        if (!names(i, referencedName(expression)))
            return false;
        // For "A" AS "X" over an inner column A the value fits but the client would see A instead
        // of X, so the levels count as different.
        const std::string given = kssqlparser::trimCopy(alias);
        if (!given.empty() && !names(i, referencedName(given)))
            return false;
    }
    return true;
}

void addUnionCondition(std::wstring& block, const std::wstring& condition, const std::wstring& unionKeyword,
                       const std::wstring& whereCondition)
{
    // The block is changed in place by a rewriter built for this one call, so nothing carries over
    // from one block to the next.
    ReportTableRewrite(whereCondition).ModifyUnionQueryforWhereClause(block, condition, unionKeyword, true);
}

} // namespace powerbi::reporttext
