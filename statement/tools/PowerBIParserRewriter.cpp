#include "statement/tools/PowerBIParserRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/ReportDerivedTable.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"
#include "statement/rules/SubjectAreaNormaliser.h"
#include "statement/tools/PowerBIOuterColumns.h"
#include "statement/tools/PowerBIQueryOptimization.h"
#include "statement/tools/PowerBIRegexRewriter.h"

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>

using namespace kssqlparser;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace
{

// The generic parser route's per-block rules with the Power BI count of
// distinct KSID values.
class PowerBIBlockRules : public ParserQueryRewriter
{
  public:
    using ParserQueryRewriter::ParserQueryRewriter;
    void modifyQueryforCount(std::wstring& text) override { PowerBIRegexRewriter::modifyQueryforCount(text); }
};

// The kinds of nodes that a WHERE clause's names are searched through.
bool isWhereContainer(int32_t kind)
{
    return kind == NK_FUNCTION || kind == NK_FUNCTION_FN || kind == NK_LITERAL_FN || kind == NK_EXPRESSION_LIST ||
           kind == NK_EXPRESSION_BLOCK || kind == NK_EXPR_ON;
}

std::wstring unquotedOnce(const std::string& text)
{
    std::wstring wide = utf8ToWideLenient(text);
    if (wide.size() > 1 && wide.front() == L'"') {
        wide.erase(0, 1);
        if (!wide.empty() && wide.back() == L'"')
            wide.pop_back();
    }
    return wide;
}

// The query block of a sub-query node found in a FROM item.
CSqlQueryBlock* blockOf(CSqlBase* node)
{
    if (auto* block = dynamic_cast<CSqlQueryBlock*>(node))
        return block;
    return node ? dynamic_cast<CSqlQueryBlock*>(node->findChild(NK_QUERYBLOCK)) : nullptr;
}

CSqlFromList* fromListOf(CSqlQueryBlock* block)
{
    return block ? dynamic_cast<CSqlFromList*>(block->fromList) : nullptr;
}

// A level of a left outer join selects columns of its left side only: its
// rows are the left rows repeated for each joined row that matches (none
// dropped), which the flat statement, reading the left table alone, would
// not give.
template <class Blocks> bool selectsOneSideOfALeftJoin(const Blocks& blocks)
{
    for (const auto& block : blocks) {
        if (!block || block->fromItems.size() < 2)
            continue;
        std::wstring joins = block->joinText;
        for (wchar_t& c : joins)
            c = toLowerChar(c);
        if (joins.find(L"left") == std::wstring::npos)
            continue;
        std::vector<std::wstring> joined;
        for (const FromItemInfo& item : block->fromItems)
            if (item.addedByJoin && !item.alias.empty())
                joined.push_back(item.alias + L".");
        if (joined.empty())
            continue;
        bool readsJoined = false;
        for (const SelectItemInfo& item : block->selectItems)
            for (const std::wstring& qualifier : joined)
                readsJoined = readsJoined || item.expression.find(qualifier) != std::wstring::npos;
        if (!readsJoined)
            return true;
    }
    return false;
}

// CROSS JOIN in the statement's code (a literal, a name or a comment holding
// the words is no join).
bool holdsCrossJoin(const std::wstring& text)
{
    static const Pattern crossJoin = compile(L"\\bCROSS\\s+JOIN\\b", Dialect::Ecma, true);
    return rewrite::holdsKeyword(text, L"cross", true) && rewrite::searchOutsideQuotes(text, crossJoin);
}

const wchar_t* const kRowCountMessage =
    L"The query counts rows (count(1), count(*) or a distinct count of KSID) of tables and names none of their "
    L"columns, with a join, a "
    L"sub-query, GROUP BY, HAVING or ORDER BY beside it: the BI server answers a count only over the columns of a "
    L"table, and this one cannot be written so without changing what it counts. The query was not sent.";

// The outermost block selects one count of rows and reads plain tables
// only (no derived table); tables holds each FROM item's table text, alias
// its alias.
bool countsRowsOfPlainTables(const std::wstring& text, std::vector<std::string>& tables,
                             std::vector<std::string>& aliases)
{
    if (!rewrite::holdsKeyword(text, L"count", true))
        return false;
    ParsedText parsed(text);
    if (!parsed.ok() || !parsed.block->fromList || !parsed.block->selectList ||
        !ParserQueryRewriter::isCountOrStarQuery(*parsed.root))
        return false;
    std::string expression, alias;
    getItem(*parsed.block->selectList, 0, expression, alias);
    if (trimCopy(expression) == "*")
        return false; // SELECT *: answered or expanded from the catalog
    const CSqlFromList& from = *parsed.block->fromList;
    for (size_t i = 0; i < from.items.size(); ++i) {
        std::string schema, table, itemAlias;
        NodeList subQueries;
        getItem(from, i, schema, table, &subQueries, itemAlias);
        if (!subQueries.empty() || table.empty())
            return false;
        tables.push_back(table);
        aliases.push_back(itemAlias);
    }
    return !tables.empty();
}

} // namespace

const SubjectAreaColumn* metaColumnAt(const std::vector<SubjectAreaColumn>& columns, uint64_t i)
{
    return i < columns.size() ? &columns[static_cast<size_t>(i)] : nullptr;
}

PowerBIParserRewriter::PowerBIParserRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows,
                                             TableMetadataLookup* metadata, SubjectAreaQueryRewrite* subjectArea,
                                             ReportQueryRewrite* reports, RegexRoute regexRoute)
    : clientFamily_(clientFamily), settings_(settings), maxRows_(maxRows), metadata_(rewrite::orDefault(metadata)),
      subjectArea_(rewrite::orDefault(subjectArea)), reports_(rewrite::orDefault(reports)),
      regexRoute_(std::move(regexRoute))
{
}

int PowerBIParserRewriter::ModifyQueryUsingParser(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::ModifyQueryUsingParser");
    // The rules read the columns of the statement's tables from its catalog.
    const grain::CatalogColumnsInScope catalogColumns(*metadata_);
    if (!request.options) {
        KSLOG(TL_ERROR, L"ModifyQueryUsingParser : request without options");
        return -1;
    }
    QueryOptions& options = *request.options;
    // Read before any rule takes a limit out: a limited SELECT * is sent.
    options.rowLimited = rewrite::limitsItsRows(text) ? 1 : 0;
    // The columns numbered as rows are those this rewrite sends KSID in.
    options.ksidNumberedPlaces.clear();
    const std::wstring clientText = text;
    try {
        static const Pattern dateOnlyTs = compile(L"(\\{ts '\\d{4}\\-\\d{2}\\-\\d{2})('\\})", Dialect::Perl, true);
        // Escapes of the code only: a name or a comment holding one stays.
        for (size_t at = 0; at < text.size();) {
            Match m;
            if (!rewrite::search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), dateOnlyTs, &m))
                break;
            const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
            const size_t end = at + static_cast<size_t>(m.position(2));
            if (sqllexis::keptCodeOnly(text)[start] == L'{') {
                text.insert(end, L" 00:00:00");
                at = end + 9;
            } else {
                at = start + 1;
            }
        }

        options.reportsQuery = isReportQuery(text) ? 1 : 0;
        if (!options.ignored && rewrite::isClientProbe(text, false)) {
            KSLOG(TL_INFO, L"query ignored...");
            options.ignored = 1;
            return -1;
        }
        if (!rewrite::readCatalogAndEscapes(request, text, *metadata_, L"ModifyQueryUsingParser"))
            return -1;
        // The bare names of a block's own ORDER BY are qualified with its
        // table below: an item's alias there is written as its item first.
        grain::writeOrderByAliasesAsTheirItems(text);
        // Note_report_derived_table: shapes the report rewrites cannot keep.
        int derived = 0;
        if (reportrewrite::rewriteOverDerivedReport(request, text, *metadata_, clientFamily_, settings_, maxRows_,
                                                    derived))
            return derived;

        // A sub-query's row limit stays with its block. LIMIT is no clause
        // the parser reads: each block's becomes its FETCH FIRST, the
        // statement's own the row cap (LIMIT 0: the columns and no row).
        // An OFFSET goes in the server's words (OFFSET m ROWS); the
        // statement's own FETCH caps the rows too.
        if (rewrite::holdsRowClauseWord(text)) {
            static const Pattern limit = compile(rewrite::kLimitClause, Dialect::Ecma, true);
            int64_t n = 0;
            rewrite::rewriteLimitClauses(text, limit, n);
            n = rewrite::withOuterFetchFirst(text, n);
            if (n == rewrite::kNoRows) {
                maxRows_ = 0;
                request.kind = REQUEST_SCHEMA;
            } else if (n > 0) {
                maxRows_ = static_cast<uint64_t>(n);
            }
        }

        QueryBlockInfoList descriptions;
        {
            ParsedText parsed(text);
            if (!parsed.ok()) {
                // Sent as the text pipeline makes it, from the client's text.
                KSLOG(TL_INFO, L"ModifyQueryUsingParser : the query does not parse; the text rules rewrite it");
                text = clientText;
                return regexRoute_ ? regexRoute_(request, text) : 0;
            }
            describeQueryBlocks(parsed.block, descriptions);
            // The whole statement: a UNION keeps all its members.
            text = parsed.sql();
            if (options.reportsQuery && parsed.block->fromList)
                options.usesConfiguredSubjectArea =
                    ParserQueryRewriter::queryUsesConfiguredSubjectArea(text, settings_.WhereExclusion) ? 1 : 0;
            // The records outlive the tree: only their texts are used.
            for (auto& info : descriptions)
                info->block = nullptr;
        }
        if (!text.empty() && !options.reportsQuery)
            RemoveParentTblNameUsingParser(text, settings_.ShowFolderInTableName);

        ProcessQueryUsingParser(request, text, descriptions);
        if (options.ignored)
            return 0;
        KSLOGBLOCK(TL_INFO3, L"ExecuteSqlQuery-> Modified query: ", text);

        SubjectAreaInfo record;
        metadata_->GetTableMetaData(std::wstring(text), record);
        if (!options.reportsQuery) {
            modifyWhereColumnsUsingMetadata(text, record);
            countRowsOfPlainTables(text, record);
        }
        const int answered = rewrite::answerOrExpandSelectStar(request, text, *metadata_, settings_);
        if (answered >= 0)
            return answered;
        return ModifyQueryForTableUsingParser(request, text, record, descriptions);
    } catch (const rewrite::RefusedStatement& e) {
        return rewrite::refuseStatement(request, e.message(), L"ModifyQueryUsingParser");
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(L"ModifyQueryUsingParser", e);
        return rewrite::refuseStatement(request, rewrite::failedStepMessage(L"ModifyQueryUsingParser", e),
                                        L"ModifyQueryUsingParser");
    } catch (const std::exception& e) {
        // A failure below the steps' own handlers (catalog lookups, memory):
        // nothing half-rewritten is sent, and the user is told why.
        KSLOG(TL_ERROR, L"ModifyQueryUsingParser : Exception : [%hs]", e.what());
        return rewrite::refuseStatement(request, rewrite::failedStepMessage(L"ModifyQueryUsingParser", e),
                                        L"ModifyQueryUsingParser");
    }
}

int PowerBIParserRewriter::ProcessQueryUsingParser(QueryRequest& request, std::wstring& text,
                                                   QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::ProcessQueryUsingParser");
    try {
        rewrite::stepPoint(L"ProcessQueryUsingParser");
        static const Pattern subQuery = compile(L"(\\s+)(FROM|JOIN)(\\s*\\(\\s*)", Dialect::Perl, true);
        PowerBIRegexRewriter::replaceDummyColumn(text, *request.options);
        // The outermost ORDER BY stays (with TOP n it says which n rows), by
        // the positions of the select items so that the flat statement can
        // take it; one that orders by anything else keeps the nesting. A
        // report query's is put back after the report rewrite.
        std::wstring orderBy;
        const bool report = isReportQuery(text);
        reportOrder_.clear();
        if (request.options->reportsQuery)
            ParserQueryRewriter::cutOuterOrderBy(text, &reportOrder_);
        const bool flat = report || ParserQueryRewriter::outerOrderByOrdinals(text, orderBy);
        if (flat)
            ParserQueryRewriter::cutOuterOrderBy(text);
        // A block below the statement keeps its ORDER BY only where it says
        // which rows its own row limit keeps.
        removeUnlimitedInnerOrderBys(text);
        if (selectTop(text))
            request.kind = REQUEST_SCHEMA;
        // Tables the flat statement would read as one (a self-join, or
        // subject areas joined) keep the nesting and their join conditions;
        // so do tables joined with an outer join, whose rows that match
        // nothing the subject area's own join would drop. A level with a
        // row limit of its own keeps it, in its own block.
        if (flat && !report && rewrite::searchOutsideQuotes(text, subQuery) &&
            !SubjectAreaNormaliser::readsTablesApart(text) && !SubjectAreaNormaliser::holdsOuterJoin(text) &&
            !rewrite::holdsNestedRowLimit(text))
            modifyQueryUsingParser(text, descriptions);
        ParserQueryRewriter::putOuterOrderBy(text, orderBy);

        KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::ModifySqlQuery_PowerBIUsingParser");
        PowerBIBlockRules rules(clientFamily_, settings_, maxRows_, metadata_, subjectArea_, reports_);
        rules.ModifySqlQueryUsingParser(request, text);
        rules.applyMetadataOnlyCondition(request, text);
        maxRows_ = rules.maxRows();
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The flattening, the row limits and the per-block rules (counts,
        // KSID, GROUP BY) stopped part way: neither the text as it stands
        // nor the one before says what the client asked.
        rewrite::failStep(L"ProcessQueryUsingParser", e);
    }
    return 0;
}

bool PowerBIParserRewriter::selectTop(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"top", true))
        return false;
    // Only the statement's own TOP caps the rows; the TOP of a sub-query,
    // a derived table or a set-operation branch becomes that block's FETCH
    // FIRST, after its ORDER BY.
    static const Pattern top = compile(rewrite::kTopClause, Dialect::Perl, true);
    const int64_t n = rewrite::rewriteTopClauses(text, top, false);
    if (n == rewrite::kNoRows) {
        maxRows_ = 0;
        return true; // TOP 0: the columns and no row (0 is no row cap)
    }
    if (n > 0)
        maxRows_ = static_cast<uint64_t>(n);
    return false;
}

void PowerBIParserRewriter::removeUnlimitedInnerOrderBys(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"order", true))
        return;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    std::vector<queryblocks::Range> cuts;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        // The order of a block without a row limit reaches no one: a
        // derived table, a sub-query or a WITH body gives its rows as a set.
        if (block.orderBy.present() && !block.top.present() && !block.limit.present() && !block.fetch.present() &&
            !block.offset.present())
            cuts.push_back(block.orderBy);
    }
    if (cuts.empty())
        return;
    std::sort(cuts.begin(), cuts.end(),
              [](const queryblocks::Range& a, const queryblocks::Range& b) { return a.begin > b.begin; });
    for (const queryblocks::Range& cut : cuts)
        text.erase(cut.begin, cut.size());
    KSLOG(TL_INFO, L"Removing Orderby Clause..");
    KSLOGBLOCK(TL_INFO2, L"Modified Query :", text);
}

void PowerBIParserRewriter::modifyQueryUsingParser(std::wstring& text, QueryBlockInfoList& descriptions)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI_Parser::modifyQueryUsingParser");
    static const Pattern joinedSubQuery = compile(L"(\\sleft\\souter\\sjoin)(\\s*)\\(", Dialect::Perl, true);
    if (descriptions.empty())
        return;
    powerbi::OrderedBlockList ordered;
    powerbi::addingAllQueryBlockToList(descriptions, ordered);
    if (!powerbi::isCompleteBlockList(ordered)) {
        // A block the parse numbered but did not describe (a sub-query in a
        // WHERE clause) leaves a hole: the records cannot be read by number.
        KSLOG(TL_INFO, L"modifyQueryUsingParser : the query blocks are not numbered 1 to %d; no flattening",
              static_cast<int>(ordered.size()));
        return;
    }
    if (selectsOneSideOfALeftJoin(ordered)) {
        KSLOG(TL_INFO, L"modifyQueryUsingParser : a left outer join level selects none of its joined side; no "
                       L"flattening");
        return;
    }
    if (powerbi::holdsMark(text)) {
        KSLOG(TL_INFO,
              L"modifyQueryUsingParser : the query holds a character reserved for internal use; no flattening");
        return;
    }
    // The join words of the code, as Power BI writes them: a literal, a name
    // or a comment holding them is no join.
    static const Pattern leftOuterJoin = compile(L"left outer join", Dialect::Ecma, false);
    if (!rewrite::searchOutsideQuotes(text, leftOuterJoin) || rewrite::searchOutsideQuotes(text, joinedSubQuery)) {
        if (ordered.size() >= 3)
            powerbi::queryOptimization(text, ordered);
    } else {
        std::vector<std::wstring> tableNames;
        std::vector<std::wstring> conditions;
        powerbi::modifyAliasNameIntoTblName(ordered, tableNames, conditions);
        powerbi::modifyOuterQueryColumns(text, ordered, tableNames, conditions);
    }
    powerbi::removeMarks(text);
}

int PowerBIParserRewriter::ModifyQueryForTableUsingParser(QueryRequest& request, std::wstring& text,
                                                          SubjectAreaInfo& record,
                                                          const QueryBlockInfoList& descriptions)
{
    const bool report = request.options && request.options->reportsQuery;
    if (report) {
        PowerBIBlockRules rules(clientFamily_, settings_, maxRows_);
        std::wstring order;
        if (!powerbi::prepareReportOrder(reports_, text, reportOrder_, order))
            return rewrite::refuseStatement(request, rewrite::kReportOrderMessage, L"ModifyReportsQuery");
        const int rc =
            rules.isReportsFilterQueryUsingParser(text)
                ? ModifyReportsQueryforfilterqueryUsingParser(text, record, settings_.UseWSDLv5 == 1, descriptions)
                : ModifyReportsQueryUsingParser(request, text, record, descriptions);
        if (rewrite::refuseFailedReportRewrite(request, record, rc, L"ModifyReportsQuery"))
            return -1;
        if (!powerbi::restoreReportOrder(reports_, text, order))
            return rewrite::refuseStatement(request, rewrite::kReportOrderMessage, L"ModifyReportsQuery");
        if (!powerbi::reportColumnsKept(reports_))
            return rewrite::refuseStatement(request, rewrite::kReportColumnsMessage, L"ModifyReportsQuery");
        if (!record.item.reportSqlPrefix.empty())
            text.insert(0, record.item.reportSqlPrefix);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Reports Query:", text);
    } else if (holdsCrossJoin(text) || selectsOneSideOfALeftJoin(descriptions)) {
        // The subject area's FROM would join the tables by the server's own
        // joins, or read the left side alone: a cross product keeps its
        // tables, each joined ON (1=1), a left outer join its join, and the
        // client's column names are the result's.
        ParsedText parsed(text);
        if (parsed.ok() && parsed.block->selectList) {
            addColumnAliases(*parsed.block->selectList);
            text = parsed.sql();
        }
        RegexQueryRewriter::ModifyCrossJoin(text);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Subject Query:", text);
    } else {
        subjectArea_->ModifySubjectAreaQueryWithCatalog(text, record);
        modifyCountColumnUsingParser(text);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Subject Query:", text);
    }
    // A GROUP BY of a block's code, in any letter case (one in a literal, a
    // name or a comment is none).
    if (rewrite::holdsGroupBy(text))
        ParserQueryRewriter::ModifyGroupByUsingParser(text);
    if (!report) {
        if (request.options)
            ParserQueryRewriter::replaceKsidReferencesNoting(text, request.options->ksidNumberedPlaces);
        else
            ParserQueryRewriter::replaceKsidReferences(text);
        ParserQueryRewriter::removeKsidJoinConditions(text);
    }
    return 0;
}

// The Power BI and Qlik report rewrite brings parser forms of its own.
int PowerBIParserRewriter::ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text,
                                                         SubjectAreaInfo& record,
                                                         const QueryBlockInfoList& descriptions)
{
    if (auto* own = dynamic_cast<PowerBIReportRewrite*>(reports_))
        return own->ModifyReportsQueryUsingParser(request, text, record, descriptions);
    return reports_->ModifyReportsQuery(request, text, record);
}

int PowerBIParserRewriter::ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record,
                                                                       bool tenG,
                                                                       const QueryBlockInfoList& descriptions)
{
    if (auto* own = dynamic_cast<PowerBIReportRewrite*>(reports_))
        return own->ModifyReportsQueryforfilterqueryUsingParser(text, record, tenG, descriptions);
    return reports_->ModifyReportsQueryforfilterquery(text, record, tenG);
}

void PowerBIParserRewriter::modifyCountColumnUsingParser(std::wstring& text, const char* traceName)
{
    KSFUNC(TL_FUNC, traceName);
    try {
        rewrite::stepPoint(L"modifyCountColumnUsingParser");
        ParsedText parsed(text);
        if (!parsed.ok() || parsed.block->selectList->items.size() != 2)
            return;
        CSqlSelectList& select = *parsed.block->selectList;
        // A count of rows beside the first item stays a count of rows (the
        // grain rule's count): neither a count of that item, which leaves out
        // the rows where it is NULL, nor the constant 1 beside a NULL
        // placeholder, which gives one row per row counted.
        select.organize();
        text = parsed.sql();
        KSLOGBLOCK(TL_INFO, L"ExecuteSqlQuery: modifyCountColumnUsingParser Query: ", text);
    } catch (const std::exception& e) {
        // The count of rows is what the statement asks for.
        rewrite::failStep(L"modifyCountColumnUsingParser", e);
    }
}

void PowerBIParserRewriter::countRowsOfPlainTables(std::wstring& text, const SubjectAreaInfo& record)
{
    if (SubjectAreaNormaliser::countRowsOfTableColumns(text, record))
        return;
    std::vector<std::string> tables, aliases;
    if (!countsRowsOfPlainTables(text, tables, aliases))
        return;
    // One table without an alias: its own name is the alias, so that the
    // derived table of its columns takes the names the statement reads.
    if (tables.size() == 1 && aliases.front().empty()) {
        const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
        if (!blocks.empty() && blocks[0].fromItems.size() == 1) {
            std::wstring aliased = text;
            std::wstring name = utf8ToWideLenient(tables.front());
            if (name.empty() || name.front() != L'"')
                name = rewrite::quotedIdentifier(name);
            aliased.insert(blocks[0].fromItems.front().end, L" " + name);
            if (SubjectAreaNormaliser::countRowsOfTableColumns(aliased, record)) {
                text = aliased;
                return;
            }
        }
    }
    // Sent as it is, the server refuses it every time.
    throw rewrite::RefusedStatement(kRowCountMessage);
}

int PowerBIParserRewriter::modifyWhereColumnsUsingMetadata(std::wstring& text, const SubjectAreaInfo& record)
{
    try {
        rewrite::stepPoint(L"modifyWhereColumnsUsingMetadata");
        ParsedText parsed(text);
        if (!parsed.ok())
            return -1;
        NodeList blocks;
        collectQueryBlocks(parsed.root.get(), blocks);
        for (CSqlBase* node : blocks)
            if (auto* block = dynamic_cast<CSqlQueryBlock*>(node); block && block->whereList)
                modifyWhereColumnsOfBlock(block, record);
        text = parsed.sql();
        return 0;
    } catch (const std::exception& e) {
        // A name of the condition left bare may read another table's column
        // of the same name.
        rewrite::failStep(L"modifyWhereColumnsUsingMetadata", e);
    }
}

int PowerBIParserRewriter::modifyWhereColumnsOfBlock(CSqlBase* node, const SubjectAreaInfo& record)
{
    auto* block = dynamic_cast<CSqlQueryBlock*>(node);
    if (!block || node->kind != NK_QUERYBLOCK)
        return -1;
    std::vector<CSqlBase*> names;
    collectWhereStringNodes(block->whereList, names);
    CSqlFromList* from = fromListOf(block);
    for (CSqlBase* name : names) {
        std::string qualifier;
        std::string column = name->token;
        if (from && from->kind == NK_FROM_LIST)
            resolveColumnTable(*from, qualifier, column, record);
        if (!qualifier.empty())
            name->token = qualifier + "." + column;
    }
    return 0;
}

void PowerBIParserRewriter::collectWhereStringNodes(CSqlBase* node, std::vector<CSqlBase*>& out)
{
    if (!node || !node->children)
        return;
    for (CSqlBase* child : *node->children) {
        if (isWhereContainer(child->kind))
            collectWhereStringNodes(child, out);
        else if (child->kind == NK_EXPR_STRING)
            out.push_back(child);
    }
}

int PowerBIParserRewriter::resolveColumnTable(CSqlFromList& from, std::string& qualifier, const std::string& column,
                                              const SubjectAreaInfo& record)
{
    // A derived table's columns are the names its select list shows (an
    // item's alias, else its column's own name): outside it they are read
    // through its alias, never as the table below it, whose columns are out
    // of this block's reach and may carry the same name for another meaning.
    bool derived = false;
    std::string derivedQualifier;
    bool base = false;
    size_t baseItem = 0;
    std::string baseQualifier;
    for (size_t i = 0; i < from.items.size(); ++i) {
        std::string schema, table, alias;
        NodeList subQueries;
        getItem(from, i, schema, table, &subQueries, alias);
        if (!subQueries.empty()) {
            CSqlQueryBlock* block = blockOf(subQueries.front());
            if (!block || !block->selectList)
                continue;
            for (const SelectItemText& item : selectItemTexts(*block->selectList)) {
                const std::string shown = !item.alias.empty()    ? item.alias
                                          : !item.column.empty() ? item.column
                                                                 : trimCopy(item.expression);
                if (shown != column)
                    continue;
                if (derived || base)
                    return -1; // supplied by two FROM items: left as written
                derived = true;
                derivedQualifier = alias;
                break;
            }
            continue;
        }
        const std::wstring s = unquotedOnce(schema);
        const std::wstring t = unquotedOnce(table);
        for (const TableInfo& info : record.tables) {
            if (info.name != t || info.catalogPath != s)
                continue;
            for (const SubjectAreaColumn& c : info.columns)
                if (column == wideToUtf8Lenient(rewrite::quotedIdentifier(c.name))) {
                    if (derived || (base && baseItem != i))
                        return -1;
                    baseItem = i;
                    // A table with an alias is read by that alias alone.
                    base = true;
                    baseQualifier = !alias.empty() ? alias
                                                   : wideToUtf8Lenient(rewrite::quotedIdentifier(info.catalogPath) +
                                                                       L"." + rewrite::quotedIdentifier(info.name));
                }
        }
    }
    // A derived table without an alias: the bare name is the only way to
    // read its column.
    qualifier = derived ? derivedQualifier : baseQualifier;
    return 0;
}
