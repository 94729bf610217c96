#include "statement/reports/ReportQueryParserRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlTextRewrites.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/reports/ReportRewriteText.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <cwctype>
#include <functional>
#include <memory>

using namespace kssqlparser;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace
{

// FROM, the quoted report path (its first name starting with "/"), blanks
// and the quoted alias: group 2 the path, group 6 the alias (its last quoted
// part).
const Pattern& reportReference()
{
    static const Pattern p = compile(LR"re((FROM\s+)((\"/[^\"]*\"[\.]*)(\"[^\"]*\"[\.]*)*)(\s+)((\"[^\"]*\"[\.]*)+))re",
                                     Dialect::Ecma, true);
    return p;
}

// FROM and the quoted report path, with or without an alias after it:
// group 2 the path.
const Pattern& reportPathReference()
{
    static const Pattern p = compile(LR"re((FROM\s+)((\"/[^\"]*\"[\.]*)(\"[^\"]*\"[\.]*)*))re", Dialect::Ecma, true);
    return p;
}

// Note_report_code_reading (ReportRewriteText.h): the searches of this file
// run on a masked copy of the text of the same length, and what they find is
// taken from and replaced in the real text at the same place.

// The match of p in text read on its code with the quoted names (literals
// masked, comments blank): m refers into names, which the caller keeps.
bool searchNames(const std::wstring& names, const Pattern& p, Match& m, size_t from = 0)
{
    return reportrewrite::searchCode(names, p, m, from);
}

// Every match of the pattern found outside quoted names and literals (with
// namesToo, also inside quoted names) replaced by the format ("$&", "$1",
// ...) applied to the match. The patterns given here hold no quote, so a
// match never spans a quoted section.
std::wstring formatOutsideQuotes(const std::wstring& text, const Pattern& p, const wchar_t* format,
                                 bool namesToo = false)
{
    const std::wstring masked = namesToo ? sqllexis::withoutLiterals(text) : rewrite::maskQuoted(text);
    std::wstring out;
    size_t copied = 0;
    size_t from = 0;
    Match m;
    while (from <= masked.size() &&
           rewrite::search(masked.cbegin() + static_cast<std::ptrdiff_t>(from), masked.cend(), p, &m)) {
        const size_t start = static_cast<size_t>(m[0].first - masked.cbegin());
        const size_t end = static_cast<size_t>(m[0].second - masked.cbegin());
        out.append(text, copied, start - copied);
        out += m.format(format);
        copied = end;
        // An empty match moves on by one character (none of these patterns
        // matches empty; the loop ends in any case).
        from = end > start ? end : end + 1;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

// s_N as a whole token.
const Pattern& reportName()
{
    static const Pattern p = compile(LR"re(\bs_[0-9]+\b)re", Dialect::Ecma, false);
    return p;
}

// s_N AS ks_s_N: group 1 the report name, group 3 the alias.
const Pattern& aliasedName()
{
    static const Pattern p = compile(LR"re(\b(s_[0-9]+)(\s*AS\s*)(ks_s_[0-9]+)\b)re", Dialect::Ecma, false);
    return p;
}

// Every match of the pattern, searched in `searched` (the text itself or a
// masked copy of the same length), replaced by edit(the matched text).
std::wstring editEachMatch(const std::wstring& text, const std::wstring& searched, const Pattern& p,
                           const std::function<std::wstring(const std::wstring&)>& edit)
{
    std::wstring out;
    size_t copied = 0;
    Match m;
    auto begin = searched.cbegin();
    while (begin != searched.cend() && rewrite::search(begin, searched.cend(), p, &m)) {
        const size_t start = static_cast<size_t>(m[0].first - searched.cbegin());
        const size_t end = static_cast<size_t>(m[0].second - searched.cbegin());
        out.append(text, copied, start - copied);
        out += edit(text.substr(start, end - start));
        copied = end;
        // An empty match moves on by one character.
        begin = m[0].length() == 0 ? m[0].second + 1 : m[0].second;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

// In every call matched by the pattern (outside quotes), s_N AS ks_s_N
// becomes s_N again: the alias belongs to the select item, not to the
// call's argument.
std::wstring unaliasInsideCalls(const std::wstring& head, const Pattern& call)
{
    return editEachMatch(head, rewrite::maskQuoted(head), call,
                         [](const std::wstring& text) { return formatOutsideQuotes(text, aliasedName(), L"$1"); });
}

// The condition of a WHERE clause text ("WHERE \n   ..."), in parentheses.
std::wstring parenthesisedCondition(const std::wstring& where)
{
    std::wstring text = reportsql::trimmed(where);
    if (text.size() >= 5 && (text.compare(0, 5, L"WHERE") == 0 || text.compare(0, 5, L"where") == 0))
        text = reportsql::trimmed(text.substr(5));
    return L"(" + text + L")";
}

// Deletes the alias (bare or quoted) with its dot wherever it qualifies a
// name: T1."ks_s_3" and "T1"."ks_s_3" become "ks_s_3".
std::wstring withoutQualifier(const std::wstring& condition, const std::wstring& aliasWord)
{
    if (aliasWord.empty())
        return condition;
    const Pattern qualifier =
        compile((LR"re((?<![\w\"])(?:\")re" + aliasWord + LR"re(\"|)re" + aliasWord + LR"re()\.)re").c_str(),
                Dialect::Ecma, false);
    // Where it stands as a qualifier in the code or a name, not in a literal.
    return rewrite::replaceAllOutsideLiterals(condition, qualifier, L"");
}

// The condition (a WHERE clause text or a bare condition) put in front of
// the WHERE of the text's main block only, as "(condition) AND (existing)";
// the blocks below it keep theirs. Nothing when the text does not parse.
void addToMainBlockWhere(std::wstring& text, const std::wstring& where)
{
    std::wstring condition = reportsql::trimmed(where);
    if (condition.compare(0, 5, L"WHERE") == 0 || condition.compare(0, 5, L"where") == 0)
        condition = reportsql::trimmed(condition.substr(5));
    if (condition.empty())
        return;
    auto parenthesised = [](const std::wstring& c) {
        return !c.empty() && c.front() == L'(' && rewrite::findClosingParen(c, 1) == c.size() - 1 ? c : L"(" + c + L")";
    };
    ParsedText parsed(text);
    if (!parsed.ok())
        return;
    CSqlQueryBlock& block = *parsed.block;
    std::wstring joined = parenthesised(condition);
    if (NodePtr old = block.detachClause(NK_WHERE)) {
        std::string existing;
        old->childrenToSql(existing);
        const std::wstring existingText = reportsql::trimmed(utf8ToWide(existing));
        if (!existingText.empty())
            joined += L" AND " + parenthesised(existingText);
    }
    auto list = std::make_unique<CSqlExpressionList>(block.context);
    list->addExpression(NK_EXPR_STRING, wideToUtf8(joined).c_str());
    auto clause = std::make_unique<CSqlWhereList>(block.context);
    NodePtr back = clause->addObjAtFront(std::move(list));
    back = block.addObj(std::move(clause));
    block.organize();
    if (block.whereList)
        block.whereList->setParent(&block);
    text = parsed.sql();
}

bool hasTableInformation(const SubjectAreaInfo& record)
{
    return !record.tables.empty() && !record.tables.front().columns.empty() && !record.item.reportSql.empty();
}

std::wstring quotedName(const std::wstring& name)
{
    return rewrite::quotedIdentifier(name);
}

} // namespace

ReportParserRewrite::ReportParserRewrite(const ParserRewriteSettings& settings) : settings_(settings) {}

std::wstring ReportParserRewrite::aliasPattern(const std::wstring& aliasWord)
{
    // The alias word (letters, digits and "_" only) as a whole qualifier,
    // bare or in double quotes: the parser writes every qualifier quoted, so
    // a text that went through it reads "T1"."Name" where the client wrote
    // T1."Name".
    return LR"re(((?<![\w\"])(?:\")re" + aliasWord + LR"re(\"|)re" + aliasWord + LR"re()\.)((\"[^\"]*\"[\.0-9]*)+))re";
}

std::wstring ReportParserRewrite::aliasReportHead(const std::wstring& input)
{
    std::wstring head = input;
    // A report name written twice ("s_3 s_3") keeps one.
    static const Pattern twice = compile(LR"re(\b(s_[0-9]+)\b(\s*)\b(s_[0-9]+)\b)re", Dialect::Ecma, false);
    head = formatOutsideQuotes(head, twice, L"$1");
    // Every s_N gets the alias ks_s_N ...
    head = formatOutsideQuotes(head, reportName(), L"$& AS ks_$&");
    // ... except the arguments of aggregate calls.
    static const Pattern reportAggregate = compile(LR"re((REPORT_AGGREGATE)\(([^()])*\))re", Dialect::Perl, true);
    static const Pattern sum = compile(LR"re((SUM)\(([^()])*\))re", Dialect::Perl, true);
    head = unaliasInsideCalls(head, reportAggregate);
    head = unaliasInsideCalls(head, sum);
    // An expression ending in ")" with its own alias s_N keeps only ks_s_N.
    static const Pattern closedAlias =
        compile(LR"re(\)(\s*)\bs_[0-9]+(\s*AS\s*)(ks_s_[0-9]+)\b)re", Dialect::Perl, true);
    head = formatOutsideQuotes(head, closedAlias, L")$1$3");
    // CASE ... END s_N: the item's alias becomes ks_s_N; inside the
    // expression a parenthesised s_N stays s_N, any other s_N AS ks_s_N
    // becomes ks_s_N. Each CASE up to the first END followed by its alias.
    static const Pattern caseItem =
        compile(LR"re(\bCASE\b(?:\"[^\"]*\"|\([^\)]*\)|[\s\S])*?\bEND\s*\bs_[0-9]+\s*AS\s*ks_s_[0-9]+\b)re",
                Dialect::Perl, true);
    static const Pattern endAlias =
        compile(LR"re(\b(END|end)(\s*)\bs_[0-9]+\s*AS\s*(ks_s_[0-9]+)\b)re", Dialect::Ecma, false);
    static const Pattern parenthesised =
        compile(LR"re((\(\s*)\b(s_[0-9]+)\s*AS\s*ks_s_[0-9]+\b(\s*\)))re", Dialect::Ecma, false);
    return editEachMatch(head, sqllexis::withoutLiterals(head), caseItem, [](const std::wstring& text) {
        std::wstring item = formatOutsideQuotes(text, endAlias, L"$1 $3");
        item = formatOutsideQuotes(item, parenthesised, L"$1$2$3");
        return formatOutsideQuotes(item, aliasedName(), L"$3");
    });
}

// ---- General route ----

int ReportParserRewrite::ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text,
                                                       SubjectAreaInfo& record)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ModifyReportsQueryUsingParser");
    try {
        rewrite::stepPoint(L"ModifyReportsQueryUsingParser");
        const std::wstring names = sqllexis::withoutLiterals(text);
        Match m;
        if (!searchNames(names, reportReference(), m)) {
            // A path without an alias is left as the client wrote it; but a
            // report that could not be loaded is refused here as well, so
            // its path never reaches the server.
            Match bare;
            if (searchNames(names, reportPathReference(), bare) && !hasTableInformation(record)) {
                KSLOG(TL_ERROR, L"Unable to find table information for: %ws",
                      reportrewrite::matchText(text, names, bare, 2));
                return -1;
            }
            return 0;
        }
        const std::wstring path = reportrewrite::matchText(text, names, m, 2);
        const std::wstring aliasWord = removeNonWordChars(reportrewrite::matchText(text, names, m, 6));
        if (!hasTableInformation(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", path);
            return -1;
        }
        const std::wstring reportSql = record.item.reportSql;
        ParsedText report(reportSql);
        QueryBlockInfoList reportBlocks;
        if (report.ok())
            describeQueryBlocks(report.block, reportBlocks);
        const TableInfo& table = record.tables.front();
        const bool condition = request.options && request.options->usesConfiguredSubjectArea;
        ParserQueryRewriter::SplitSubQueryUsingParser(0, text, condition, [&](std::wstring& piece, bool wanted) {
            return ProcessReportsQueryUsingParser(piece, reportSql, aliasWord, table, record.unionReport,
                                                  record.unionKeyword, request.kind, reportBlocks, wanted);
        });
        return 0;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryUsingParser", e);
    }
    return 0;
}

int ReportParserRewrite::ProcessReportsQueryUsingParser(std::wstring& query, const std::wstring& reportSql,
                                                        const std::wstring& aliasWord, const TableInfo& table,
                                                        bool unionFlag, const std::wstring& unionText, int kind,
                                                        const QueryBlockInfoList& reportBlocks, bool conditionFlag)
{
    (void)unionText;
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ProcessReportsQueryUsingParser");
    std::wstring v = reportBlocks.empty() ? reportSql : reportBlocks.front()->blockSql;
    std::wstring reportWhere = findWhereClauseUsingParser(v);
    std::wstring reportFrom = extractFromSubQueryUsingParser(v, false, L"", settings_.WhereCondition, {}, false);

    // A report WHERE holding the report's FROM sub-query is taken out and
    // put back after the client's condition went in.
    bool whereMoved = false;
    if (!reportWhere.empty() && !reportFrom.empty() && reportWhere.find(reportFrom) != std::wstring::npos) {
        const size_t at = reportsql::findAsCode(v, reportWhere);
        if (at != std::wstring::npos) {
            v.erase(at, reportWhere.size());
            reportFrom.clear();
            whereMoved = true;
        }
    }

    std::wstring reportText;
    std::wstring prefix;
    if (reportFrom.empty()) {
        prefix = L"s_";
        reportText = v;
    } else if (!reportBlocks.empty()) {
        // The report reads a FROM sub-query whose columns are s_N: its outer
        // select list names them ks_s_N, and the client refers to those.
        const QueryBlockInfo& first = *reportBlocks.front();
        prefix = L"ks_s_";
        reportText = first.blockSql;
        reportText.replace(0, std::min(first.headSql.size(), reportText.size()), aliasReportHead(first.headSql));
    }

    // The client's references alias."<display name>" become alias."<prefix>N".
    // Each reference found on the code with the names and renamed where it
    // stands (a literal or a comment holding the same text keeps it).
    const Pattern reference = compile(aliasPattern(aliasWord).c_str(), Dialect::Ecma, false);
    bool referenced = false;
    if (!aliasWord.empty()) {
        const std::wstring names = sqllexis::withoutLiterals(query);
        std::wstring out;
        size_t copied = 0;
        size_t from = 0;
        Match m;
        while (from < names.size() && searchNames(names, reference, m, from)) {
            referenced = true;
            const size_t at = reportrewrite::matchBegin(names, m);
            const size_t end = at + static_cast<size_t>(m.length(0));
            const std::wstring whole = query.substr(at, end - at);
            const std::wstring qualifier = reportrewrite::matchText(query, names, m, 1);
            for (const SubjectAreaColumn& column : table.columns) {
                if (column.reportColumnNumber < 0 || whole != qualifier + quotedName(column.name))
                    continue;
                out.append(query, copied, at - copied);
                out += qualifier + quotedName(prefix + std::to_wstring(column.reportColumnNumber));
                copied = end;
                break;
            }
            from = end > at ? end : end + 1;
        }
        out.append(query, copied, std::wstring::npos);
        query.swap(out);
    }

    // The client's WHERE goes into the report text on the report's names:
    // "(client) AND (report)".
    std::wstring clientWhere = findWhereClauseUsingParser(query);
    if (!clientWhere.empty()) {
        if (referenced)
            clientWhere = withoutQualifier(clientWhere, aliasWord);
        // ks_s_N (also in double quotes) names the report's s_N.
        static const Pattern outerName = compile(LR"re(\bks_s_([0-9]+)\b)re", Dialect::Ecma, false);
        clientWhere = formatOutsideQuotes(clientWhere, outerName, L"s_$1", true);
        addToMainBlockWhere(reportText, clientWhere);
    }

    if (whereMoved && !reportWhere.empty()) {
        static const Pattern where = compile(LR"re((\s+)(where)(\s+))re", Dialect::Ecma, true);
        if (rewrite::searchOutsideQuotes(reportText, where))
            reportText = rewrite::replaceAllOutsideQuotes(reportText, where,
                                                          L" WHERE " + parenthesisedCondition(reportWhere) + L" AND ");
        else
            addToMainBlockWhere(reportText, reportWhere);
    }

    // A UNION report gets the metadata-only condition of the schema request.
    if (unionFlag && kind == 1 && !reportText.empty()) {
        std::wstring condition = settings_.WhereCondition;
        ModifyQueryToRetrieveMetaData(reportText, condition, conditionFlag);
    }

    modifyReportPath(query, reportText);
    return 0;
}

void ReportParserRewrite::addConditionToMainBlock(std::wstring& text, const std::wstring& where)
{
    addToMainBlockWhere(text, where);
}

void ReportParserRewrite::modifyReportPath(std::wstring& query, std::wstring reportText)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::modifyReportPath");
    // The report's tree first: the query's tree, destroyed first, holds
    // copies of report nodes that point to the report's parse context.
    ParsedText report(reportText);
    ParsedText parsed(query);
    if (!parsed.ok()) {
        KSLOG(TL_ERROR, L"");
        return;
    }
    NodeList blocks;
    collectQueryBlocks(parsed.root.get(), blocks);

    // (report SQL) as an expression block, or the text itself when it does
    // not parse.
    auto replacement = std::make_unique<CSqlExpressionBlock>(&parsed.context);
    const CSqlQuerySelect* select = report.ok() ? report.root->findSelect() : nullptr;
    CSqlSubQuery* reportQuery = select ? select->findSubQuery() : nullptr;
    if (reportQuery) {
        replacement->addExpression(NK_EXPR_LEFT_PARANTHESIS, "(");
        NodePtr copy = reportQuery->clone();
        copy->setParent(replacement.get());
        replacement->children->push_back(copy.release());
        replacement->addExpression(NK_EXPR_RIGHT_PARANTHESIS, ")");
    } else {
        replacement->addExpression(NK_EXPR_STRING, wideToUtf8(reportText).c_str());
    }

    // Every block reading a report path gets its own copy. Only a catalog
    // path ("/...") is replaced: a report already put in (whose own tables
    // are names too) stays as it is when the text comes through again.
    auto namesPath = [](const CSqlBase* node) {
        const auto* name = dynamic_cast<const CSqlElementName*>(node);
        return name && name->nameText().rfind("\"/", 0) == 0;
    };
    for (CSqlBase* node : blocks) {
        auto* block = dynamic_cast<CSqlQueryBlock*>(node);
        if (!block || !block->fromList)
            continue;
        for (CSqlBase* item : block->fromList->items) {
            if (!item->children || item->children->empty() || !namesPath(item->children->front()))
                continue;
            NodePtr copy = replacement->clone();
            replaceNodeOfKind(std::move(copy), item, NK_ELEMENT_NAME);
            block->fromList->organize();
            block->organize();
            break;
        }
    }
    query = parsed.sql();
}

// ---- Filter route ----

int ReportParserRewrite::ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record,
                                                                     bool tenG, const QueryBlockInfoList& blocks)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ModifyReportsQueryforfilterqueryUsingParser");
    if (blocks.empty())
        return 0;
    try {
        rewrite::stepPoint(L"ModifyReportsQueryforfilterqueryUsingParser");
        const QueryBlockInfo& client = *blocks.front();
        const std::wstring tableName = client.fromItems.empty() ? std::wstring() : client.fromItems.front().tableName;
        const std::wstring alias = client.fromItems.empty() ? std::wstring() : client.fromItems.front().alias;
        if (!hasTableInformation(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", tableName);
            return -1;
        }
        const TableInfo& table = record.tables.front();
        const std::wstring& head = client.headSql;

        // The report columns the client names through its alias.
        ReportColumnMap columns;
        const std::wstring aliasWord = removeNonWordChars(alias);
        const Pattern reference = compile(aliasPattern(aliasWord).c_str(), Dialect::Ecma, false);
        const std::wstring names = sqllexis::withoutLiterals(text);
        Match m;
        auto begin = names.cbegin();
        while (!aliasWord.empty() && rewrite::search(begin, names.cend(), reference, &m)) {
            const std::wstring name = reportrewrite::matchText(text, names, m, 2);
            for (const SubjectAreaColumn& column : table.columns) {
                if (column.reportColumnNumber >= 0 && name == quotedName(column.name)) {
                    columns.emplace(L"s_" + std::to_wstring(column.reportColumnNumber), name);
                    break;
                }
            }
            begin = m[0].second;
        }

        ParsedText report(record.item.reportSql);
        QueryBlockInfoList reportBlocks;
        if (report.ok())
            describeQueryBlocks(report.block, reportBlocks);
        if (reportBlocks.empty() || columns.empty())
            return 0;
        const std::wstring reportText = reportBlocks.front()->blockSql;
        const std::wstring reportWhere = findWhereClauseUsingParser(reportText);
        std::wstring inner =
            extractFromSubQueryUsingParser(reportText, false, record.unionKeyword, settings_.WhereCondition, {}, false);
        if (!reportWhere.empty() && !inner.empty() && reportWhere.find(inner) != std::wstring::npos)
            inner.clear();
        if (inner.empty())
            inner = reportText;
        if (record.unionReport) {
            modifyUnionQueryforFilterUsingParser(text, inner, head, columns, alias, record.unionKeyword, tenG,
                                                 reportBlocks);
        } else {
            ParsedText parsedInner(inner);
            QueryBlockInfoList innerBlocks;
            if (parsedInner.ok())
                describeQueryBlocks(parsedInner.block, innerBlocks);
            if (!innerBlocks.empty())
                modifyQueryforFilter2UsingParser(text, inner, head, columns, alias, tenG, *innerBlocks.front());
        }
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryforfilterqueryUsingParser", e);
    }
    return 0;
}

int ReportParserRewrite::modifyQueryforFilter2UsingParser(std::wstring& query, const std::wstring& inner,
                                                          const std::wstring& head, const ReportColumnMap& columns,
                                                          std::wstring alias, bool tenG,
                                                          const QueryBlockInfo& innerBlock)
{
    (void)head;
    (void)tenG;
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::modifyQueryforFilter2UsingParser");
    int result = 0;
    if (inner.empty())
        return 0;
    try {
        rewrite::stepPoint(L"modifyQueryforFilter2UsingParser");
        static const Pattern leadingSelect = compile(L"^(SELECT)", Dialect::Ecma, false);
        static const Pattern leadingCase = compile(L"^(case)", Dialect::Ecma, true);
        std::wstring innerWhere = findWhereClauseUsingParser(inner);
        const std::wstring table =
            innerBlock.fromItems.empty() ? std::wstring() : innerBlock.fromItems.front().tableName;
        for (const auto& [reportName, displayName] : columns) {
            for (const SelectItemInfo& item : innerBlock.selectItems) {
                if (item.alias != reportName || item.expression.empty() || table.empty())
                    continue;
                std::wstring expression = rewrite::replaceFirst(item.expression, leadingSelect, L"");
                if (rewrite::search(expression, leadingCase))
                    expression = L"(" + expression + L")";
                // The alias as the FROM item has it, else in the other form
                // (bare or quoted) the client's text may use.
                const std::wstring word = removeNonWordChars(alias);
                const std::wstring other = alias == word ? quotedName(word) : word;
                for (const std::wstring& qualifier : {alias, other}) {
                    const std::wstring reference = qualifier + L"." + displayName;
                    const size_t at = reportsql::findAsCode(query, reference);
                    if (at != std::wstring::npos) {
                        query.replace(at, reference.size(), expression);
                        break;
                    }
                }
                query = rewrite::replaceAllOutsideLiterals(query, reportReference(), L"FROM " + table);
                result = 1;
                break;
            }
        }
        if (!innerWhere.empty())
            ModifyQueryToRetrieveMetaData(query, innerWhere, true);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"modifyQueryforFilter2UsingParser", e);
    }
    return result;
}

bool ReportParserRewrite::modifyUnionQueryforFilterUsingParser(std::wstring& query, const std::wstring& inner,
                                                               const std::wstring& head, const ReportColumnMap& columns,
                                                               const std::wstring& alias,
                                                               const std::wstring& unionKeyword, bool tenG,
                                                               const QueryBlockInfoList& reportBlocks)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::modifyUnionQueryforFilterUsingParser");
    if (inner.empty())
        return false;
    const std::wstring original = query;
    std::wstring joined;
    try {
        rewrite::stepPoint(L"modifyUnionQueryforFilterUsingParser");
        for (size_t i = 1; i < reportBlocks.size(); ++i) {
            std::wstring branch = original;
            if (modifyQueryforFilter2UsingParser(branch, reportBlocks[i]->blockSql, head, columns, alias, tenG,
                                                 *reportBlocks[i]) != 1)
                continue;
            if (joined.empty())
                joined = L"(" + branch + L")";
            else
                joined += L" " + unionKeyword + L" (" + branch + L")";
        }
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"modifyUnionQueryforFilterUsingParser", e);
    }
    query = joined.empty() ? original : joined;
    return !joined.empty();
}
