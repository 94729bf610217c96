// The parser route of the Power BI and Qlik report rewrites (see
// statement/PowerBIReportRewriter.h). Every parse has its own context and
// tree (ReportParse, ParsedText), released before the operation returns.
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "reports/ReportParse.h"
#include "reports/ReportSqlText.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTextRewrites.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/PowerBIReportText.h"
#include "statement/reports/ReportQueryParserRewriter.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/tools/PowerBIParserRewriter.h"
#include "statement/tools/SubQueryFlattening.h"

using namespace kssqlparser;
using powerbi::cutFromSubQuery;
using rewrite::Match;
using namespace powerbi::reporttext;
namespace lexis = powerbi::lexis;

namespace
{

// The union filter rewrite of the generic parser route, with this client's
// filter rewrite per branch.
class UnionBranchFilter : public ReportParserRewrite
{
  public:
    // The owner is kept by reference, so it must outlive this object. filterQueryUsingParser
    // builds one on its stack around *this and drops it when the union rewrite returns.
    UnionBranchFilter(const ParserRewriteSettings& settings, PowerBIReportRewrite& owner)
        : ReportParserRewrite(settings), owner_(owner)
    {
    }
    // Hands a branch back to the owner's own filter rewrite with its arguments unchanged, so a
    // branch of a union gets the same column replacement as a report with a single block.
    int modifyQueryforFilter2UsingParser(std::wstring& query, const std::wstring& inner, const std::wstring& head,
                                         const ReportColumnMap& columns, std::wstring alias, bool tenG,
                                         const QueryBlockInfo& innerBlock) override
    {
        return owner_.modifyQueryforFilter2UsingParser(query, inner, head, columns, alias, tenG, innerBlock);
    }

  private:
    PowerBIReportRewrite& owner_;
};

} // namespace

// ---- data queries ----

int PowerBIReportRewrite::ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text,
                                                        SubjectAreaInfo& record, const QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::ModifyReportsQueryUsingParser");
    (void)descriptions;
    // The flag picks the Power BI variant: the report's head is repaired, columns are renamed by
    // renameReportColumns, and column aliases are added when flag3 is set.
    return reportsQueryUsingParser(request, text, record, false);
}

int QlikReportRewrite::ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                                     const QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::ModifyReportsQueryUsingParser");
    (void)descriptions;
    // Same path as for Power BI, but with no head repairs, with the parser-based column renaming
    // and without the closing alias step.
    return reportsQueryUsingParser(request, text, record, true);
}

// Puts the report's SQL in place of the report named in the client's query, changing text in
// place. The report is first split into condition, block and column prefix, then the client's
// columns are renamed to that prefix, the conditions are merged and the block is spliced in.
// Returns 0 when done or when no report is named in the FROM, and -1 when the record has no table
// information; in both of these early exits text is still unchanged.
int PowerBIReportRewrite::reportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                                  bool qlik)
{
    try {
        rewrite::stepPoint(L"ModifyReportsQueryUsingParser");
        const Patterns& p = pats();
        // The subquery test works on a copy, so text stays whole whatever the cut does to its
        // argument. The answer is taken now because dropOuterLevel below changes the nesting it
        // depends on.
        std::wstring copy = text;
        const bool hadSubQuery = !cutFromSubQuery(copy).empty();
        Match m;
        std::wstring masked;
        if (!lexis::search(text, p.fromName, masked, m))
            return 0;
        // The match comes from a search that also fills masked, but the groups are cut from text,
        // so names keep the client's spelling. Group 2 is the full reference, group 3 the report's
        // name.
        const std::wstring reference = lexis::groupOf(text, m, 2);
        const std::wstring reportName = lexis::groupOf(text, m, 3);
        if (!hasTableInformation(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", reference);
            return -1;
        }

        // Declared outside the inner block because it outlives the parse: it holds only copied
        // strings, while first and parsed end with that block.
        PreparedReport report;
        {
            ReportParse parsed(record.item.reportSql);
            const QueryBlockInfo* first = parsed.first();
            // A report that yields no block is used as its whole stored SQL.
            std::wstring reportText = first ? first->blockSql : record.item.reportSql;
            report.where = findWhereClauseUsingParser(reportText);
            std::wstring inner =
                extractFromSubQueryUsingParser(reportText, false, L"", whereCondition_, parsed.blocks, true);
            // A subquery that lies inside the WHERE clause belongs to a condition and is not the
            // report's source. The clause is then cut from the report's text and kept in
            // report.where for the merge. For example, with SELECT a FROM t WHERE b IN (SELECT c
            // FROM u) and inner SELECT c FROM u, the text left is SELECT a FROM t, and clearing
            // inner keeps the prefix s_.
            if (!report.where.empty() && !inner.empty() && report.where.find(inner) != std::wstring::npos) {
                const size_t at = reportText.find(report.where);
                if (at != std::wstring::npos)
                    reportText.erase(at, report.where.size());
                inner.clear();
                report.whereRemoved = true;
            }
            report.prefix = L"s_";
            report.block = reportText;
            // The repaired head replaces exactly headSql.size() characters, so the block must
            // begin with that very text. Reading from first->blockSql loses nothing here: a
            // non-empty inner means the WHERE clause was not cut out above, so reportText still
            // equals it.
            if (!inner.empty() && first && first->blockSql.compare(0, first->headSql.size(), first->headSql) == 0) {
                std::wstring head = first->headSql;
                repairReportHead(head, qlik ? 0 : kRepeatedAlias | kSumRepair | kParenRepair | kCaseRepair);
                // The prefix has to fit the column aliases of the block spliced in later, since
                // the client's columns are renamed with it: column number 3 becomes ks_s_3 here
                // and s_3 otherwise.
                report.prefix = L"ks_s_";
                report.block = head + first->blockSql.substr(first->headSql.size());
            }
        }

        dropOuterLevel(text);
        if (!text.empty()) {
            if (qlik)
                QlikReportRewrite::modifyReportColumnsUsingParser(text, record.tables.front(), report.prefix);
            else
                renameReportColumns(text, reference, reportName, report.prefix, record.tables.front(), false);
        }
        if (hadSubQuery)
            rebuildLevels(text, true);
        // The client's condition is read from text before the splice. Afterwards text would also
        // hold the report's own conditions, and the two could no longer be told apart.
        mergeConditions(report, clientCondition(text, true), reportName, record, true);
        spliceReport(text, report.block);

        // Options may be null, which skips this step. The condition is passed as a copy, so
        // whereCondition_ keeps its value whatever the call does to its argument.
        if (request.options && request.options->reportsMetadataCondition) {
            std::wstring condition = whereCondition_;
            ModifyQueryToRetrieveMetaData(text, condition, request.options->usesConfiguredSubjectArea != 0);
        }
        if (!qlik && record.flag3) {
            // Text has changed since any earlier parse, so it is parsed afresh. If the parser does
            // not accept the spliced statement, it goes on without the added aliases.
            ParsedText parsed(text);
            if (parsed.ok()) {
                addColumnAliases(*parsed.block->selectList);
                text = parsed.sql();
            }
        }
    } catch (const rewrite::RefusedStatement&) {
        // Caught ahead of the general handler so that a refusal already decided further down keeps
        // its own reason instead of being reported again as a failure of this step.
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"ModifyReportsQueryUsingParser", e);
    }
    return 0;
}

// Replaces column names by the report's numbered columns, in the select list with the old name as
// alias and in the WHERE clause without one. With table Sales, prefix s_ and Region as report
// column 3, the item "Region" becomes "Sales"."s_3" AS "Region", and the condition "Region" = 'N'
// becomes "Sales"."s_3" = 'N'. Text the parser does not accept is left as it is.
void QlikReportRewrite::modifyReportColumnsUsingParser(std::wstring& text, const TableInfo& table,
                                                       const std::wstring& prefix)
{
    ParsedText parsed(text);
    if (!parsed.ok())
        return;
    auto reference = [&](const SubjectAreaColumn& column) {
        return wideToUtf8(rewrite::quotedIdentifier(table.name)) + ".\"" + wideToUtf8(prefix) +
               std::to_string(column.reportColumnNumber) + "\"";
    };
    // Brings quoted and unquoted names to one form for comparison with the catalog name: "a""b"
    // becomes a"b, while a name without a leading quote is returned as it stands. The comparison
    // itself respects letter case.
    auto bare = [](std::string name) {
        if (!name.empty() && name.front() == '"' && name.size() >= 2) {
            name = name.substr(1, name.size() - 2);
            replaceAllA(name, "\"\"", "\""); // a quote inside a name is written twice
        }
        return name;
    };
    CSqlSelectList& select = *parsed.block->selectList;
    for (size_t i = 0; i < select.items.size(); ++i) {
        std::string expression, alias;
        getItem(select, i, expression, alias);
        const std::string name = bare(trimCopy(expression));
        CSqlBase* item = select.items[i];
        for (const SubjectAreaColumn& column : table.columns) {
            // Only an item that is nothing but the column name matches. SUM("Region") or a name
            // qualified by its table equals no catalog name and stays.
            if (name != wideToUtf8(column.name) || !item->children || item->children->empty())
                continue;
            // Reference and alias go in as the text of one node. The alias keeps the column name
            // the client asked for, although the report numbers its columns.
            const std::string replacement =
                reference(column) + " AS " + wideToUtf8(rewrite::quotedIdentifier(column.name));
            replaceChildAt(*item->children, 0,
                           NodePtr(new CSqlExpression(&parsed.context, NK_EXPR_STRING, replacement.c_str())));
        }
    }
    select.organize();

    // Quoted column names of the WHERE clause become numbered references.
    std::function<void(CSqlBase*)> walk = [&](CSqlBase* node) {
        // Ends the recursion at a missing node or a leaf.
        if (!node || !node->children)
            return;
        for (CSqlBase* child : *node->children) {
            switch (child->kind) {
            case NK_EXPR_STRING: {
                // The whole token must be the column name. No alias is added, because AS cannot
                // stand inside a condition.
                const std::string token = bare(trimCopy(child->token));
                for (const SubjectAreaColumn& column : table.columns) {
                    if (token == wideToUtf8(column.name)) {
                        child->token = reference(column);
                        break;
                    }
                }
                break;
            }
            // Only these kinds are descended into. A child of another kind keeps its names, along
            // with everything below it.
            case NK_ELEMENT_NAME:
            case NK_FUNCTION:
            case NK_FUNCTION_FN:
            case NK_LITERAL_FN:
            case NK_EXPRESSION_LIST:
            case NK_EXPRESSION_BLOCK:
                walk(child);
                break;
            default:
                break;
            }
        }
    };
    if (parsed.block->whereList)
        walk(parsed.block->whereList);
    // The statement is written back from the tree even when no column matched, so its layout may
    // differ from the client's.
    text = parsed.sql();
}

// ---- filter queries ----

int PowerBIReportRewrite::ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record,
                                                                      bool tenG, const QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::ModifyReportsQueryforfilterqueryUsingParser");
    return filterQueryUsingParser(text, record, tenG, descriptions, false);
}

int QlikReportRewrite::ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record,
                                                                   bool tenG, const QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::ModifyReportsQueryforfilterqueryUsingParser");
    return filterQueryUsingParser(text, record, tenG, descriptions, true);
}

// Rewrites a client query that lists the values of report columns. It collects the report columns
// the query names, then has their names replaced by the expressions behind them in the report's
// SQL. Returns -1 without table information and otherwise 0, which says only that the step ended,
// not that something was replaced.
int PowerBIReportRewrite::filterQueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                                                 const QueryBlockInfoList& descriptions, bool qlik)
{
    try {
        rewrite::stepPoint(L"ModifyReportsQueryforfilterqueryUsingParser");
        // Checked first because front() below needs an element.
        if (descriptions.empty())
            return 0;
        const QueryBlockInfo& client = *descriptions.front();
        const std::wstring clientTable = client.fromItems.empty() ? std::wstring() : client.fromItems.front().tableName;
        if (!hasTableInformation(record)) {
            KSLOG(TL_ERROR, L"Unable to find table information for: %ws", clientTable);
            return -1;
        }
        const std::wstring head = client.headSql;
        const TableInfo& table = record.tables.front();

        // Maps a column's alias in the report to its name as the client's query spells it. The key
        // is later compared with the report's select items, and the value is the text searched for
        // in the query.
        ReportColumnMap columns;
        if (qlik) {
            ParsedText parsed(text);
            std::vector<std::string> names;
            if (parsed.ok()) {
                CSqlQueryBlock& block = *parsed.block;
                // A clause the query lacks is null and is skipped. If the parse fails, names stays
                // empty, no column is found and the query is left unchanged further down.
                for (CSqlBase* clause :
                     {static_cast<CSqlBase*>(block.selectList), static_cast<CSqlBase*>(block.whereList),
                      static_cast<CSqlBase*>(block.groupBy), static_cast<CSqlBase*>(block.having)})
                    if (clause)
                        collectQuotedNamesAndSums(clause, names);
            }
            for (const std::string& collected : names) {
                const std::wstring name = utf8ToWideLenient(collected);
                const bool isQuoted = name.size() >= 2 && name.front() == L'"' && name.back() == L'"';
                for (const SubjectAreaColumn& c : table.columns) {
                    // The catalog name is put into the form of the collected one, quoted or bare,
                    // since the value stored must be found literally in the client's text later.
                    const std::wstring formed = isQuoted ? quoted(c.name) : c.name;
                    if (formed == name) {
                        columns.emplace(reportAlias(c), formed);
                        break;
                    }
                }
            }
        } else {
            lexis::forEachMatch(text, pats().quotedChain, [&](const std::wstring& chain, size_t) {
                for (const SubjectAreaColumn& c : table.columns) {
                    // The whole chain must be the one quoted column name; a longer chain, such as
                    // one with a table in front, does not match.
                    if (chain == quoted(c.name)) {
                        columns.emplace(reportAlias(c), chain);
                        break;
                    }
                }
            });
        }

        // Must stay alive to the end of the rewrite: first points into it, and its blocks are
        // passed on below.
        ReportParse report(record.item.reportSql);
        const QueryBlockInfo* first = report.first();
        if (!first || columns.empty())
            return 0;
        const std::wstring reportText = first->blockSql;
        const std::wstring where = findWhereClauseUsingParser(reportText);
        std::wstring inner = extractFromSubQueryUsingParser(reportText, false, record.unionKeyword, whereCondition_,
                                                            report.blocks, true);
        // Without a subquery as source, or with one that is only part of a condition, the report's
        // own block supplies the column expressions.
        if (inner.empty() || (!where.empty() && where.find(inner) != std::wstring::npos))
            inner = reportText;
        if (record.unionReport) {
            ParserRewriteSettings settings;
            settings.WhereCondition = whereCondition_;
            settings.UseWSDLv5 = tenG ? 1 : 0;
            // Each side of a union has its own expressions for the columns, so the union rewrite
            // splits the report and comes back to this object through the adapter.
            UnionBranchFilter unionFilter(settings, *this);
            unionFilter.modifyUnionQueryforFilterUsingParser(text, inner, head, columns, L"", record.unionKeyword, tenG,
                                                             report.blocks);
        } else {
            // The select items needed are those of inner, which may be a subquery of the report,
            // so it gets a parse of its own. That parse must live until the call returns.
            ReportParse innerParse(inner);
            if (innerParse.first())
                modifyQueryforFilter2UsingParser(text, inner, head, columns, L"", tenG, *innerParse.first());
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

// Returns 1 when at least one column was replaced, otherwise 0. The head, alias and tenG arguments
// have no effect here.
int PowerBIReportRewrite::modifyQueryforFilter2UsingParser(std::wstring& text, const std::wstring& inner,
                                                           const std::wstring& clientHead,
                                                           const ReportColumnMap& columns, const std::wstring& alias,
                                                           bool tenG, const QueryBlockInfo& innerBlock)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::modifyQueryforFilter2UsingParser");
    (void)clientHead;
    (void)alias;
    (void)tenG;
    int result = 0;
    filterRewriteUsingParser(text, inner, columns, innerBlock, false, result);
    return result;
}

int QlikReportRewrite::modifyQueryforFilter2UsingParser(std::wstring& text, const std::wstring& inner,
                                                        const std::wstring& clientHead, const ReportColumnMap& columns,
                                                        const std::wstring& alias, bool tenG,
                                                        const QueryBlockInfo& innerBlock)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_QLIK_Parser::modifyQueryforFilter2UsingParser");
    (void)clientHead;
    (void)alias;
    (void)tenG;
    int result = 0;
    filterRewriteUsingParser(text, inner, columns, innerBlock, true, result);
    return result;
}

// For each wanted column, finds the select item of the report with that alias and puts its
// expression where the client's query has the name, then adds the report's condition and adjusts
// the count column. The caller must pass result as 0: it is set to 1 on a replacement but not
// cleared here.
bool PowerBIReportRewrite::filterRewriteUsingParser(std::wstring& text, const std::wstring& inner,
                                                    const ReportColumnMap& columns, const QueryBlockInfo& innerBlock,
                                                    bool qlik, int& result)
{
    if (inner.empty())
        return false;
    try {
        rewrite::stepPoint(L"modifyQueryforFilter2UsingParser");
        const Patterns& p = pats();
        const std::wstring innerWhere = findWhereClauseUsingParser(inner);
        const std::wstring innerTable =
            innerBlock.fromItems.empty() ? std::wstring() : innerBlock.fromItems.front().tableName;
        for (const auto& [key, value] : columns) {
            for (const SelectItemInfo& item : innerBlock.selectItems) {
                // Without a table in the report's block no column is replaced, though the steps
                // after the loop still run.
                if (item.alias != key || item.expression.empty() || innerTable.empty())
                    continue;
                std::wstring expr = rewrite::replaceAll(item.expression, p.leadingSelectPerl, L"");
                // The Power BI alias gets ks_ inside the opening quote: "Region" becomes
                // "ks_Region". This relies on value being quoted, as it is for the names collected
                // for this client.
                const std::wstring newAlias = qlik ? value : value.substr(0, 1) + L"ks_" + value.substr(1);
                // Parentheses keep a CASE expression one operand where the name stood, for example
                // in front of a comparison.
                if (rewrite::search(expr, p.leadingCase))
                    expr = L"(" + expr + L")";
                std::wstring fromText;
                Match f;
                std::wstring masked;
                // The FROM text is saved before the replacements below, because it later takes the
                // place of a match that includes an alias.
                if (!qlik && lexis::search(text, p.fromNamePerl, masked, f))
                    fromText = lexis::groupOf(text, f, 0);
                Match g;
                if (lexis::search(text, p.groupByPerl, masked, g)) {
                    // These offsets are applied to text itself, so they must fit the unmasked
                    // text. They are read before text changes, as is each part cut with them.
                    const size_t at = static_cast<size_t>(g.position(static_cast<int>(0)));
                    const size_t end = at + static_cast<size_t>(g.length(static_cast<int>(0)));
                    std::wstring before = text.substr(0, at);
                    std::wstring groupBy = text.substr(at, end - at);
                    const std::wstring after = text.substr(end);
                    // GROUP BY takes the bare expression, because an alias definition is not valid
                    // there, while the select list takes it with one. With value "Region" and
                    // expression T.R, SELECT "Region" FROM X GROUP BY "Region" becomes SELECT T.R
                    // AS "ks_Region" FROM X GROUP BY T.R, apart from the added blanks.
                    lexis::replaceFirst(groupBy, value, expr);
                    lexis::replaceFirst(before, value, expr + L" AS " + newAlias);
                    text = before + L" " + groupBy + L" " + after;
                } else {
                    // Without GROUP BY, only the Qlik form names the expression; the Power BI form
                    // puts in the expression alone.
                    lexis::replaceFirst(text, value, qlik ? expr + L" AS " + value : expr);
                }
                Match a;
                if (!qlik && lexis::search(text, p.fromNameAlias, masked, a)) {
                    const std::wstring withAlias = lexis::groupOf(text, a, 0);
                    lexis::replaceFirst(text, withAlias, fromText);
                }
                ReportParserRewrite::modifyReportPath(text, innerTable);
                result = 1;
                // The first select item with the alias settles the column. The next column
                // searches the changed text anew, since all positions have moved.
                break;
            }
        }
        // Added after the loop, so that the search for the client's names cannot hit the report's
        // own condition. It is also added when no column was replaced.
        if (!innerWhere.empty()) {
            std::wstring condition = innerWhere;
            ModifyQueryToRetrieveMetaData(text, condition, true);
        }
        PowerBIParserRewriter::modifyCountColumnUsingParser(
            text, qlik ? "CKSQuorvaneStmt_QLIK_Parser::modifyCountColumnUsingParser" : "modifyCountColumnUsingParser");
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's SQL stands in part where the report was named: the
        // statement is refused with the reason.
        rewrite::failStep(L"modifyQueryforFilter2UsingParser", e);
    }
    // Tells whether a column was replaced. On false the condition and count steps may still have
    // changed text, unless inner was empty.
    return result != 0;
}
