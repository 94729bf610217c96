#include "statement/rules/ParserQueryRewriter.h"

#include "core/CBIConfig.h"
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlItems.h"
#include "sqlparser/SqlTextRewrites.h"
#include "sqlparser/SqlTreeServices.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/reports/ReportDerivedTable.h"
#include "statement/reports/ReportQueryParserRewriter.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace kssqlparser;
using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::search;

namespace
{

bool isCallNamed(const CSqlBase* node, const char* name)
{
    if (node->kind < NK_FUNCTION || node->kind > NK_LITERAL_FN)
        return false;
    std::wstring token = utf8ToWide(node->token);
    return compareIgnoringCaseAndBlanks(token, utf8ToWide(name)) == 0;
}

// COUNT with exactly one argument whose token is one of the texts.
bool isCountOf(const CSqlBase* node, const char* a, const char* b)
{
    if (!isCallNamed(node, "count") || !node->children || node->children->size() != 1)
        return false;
    const std::string& arg = node->children->front()->token;
    return arg == a || (b && arg == b);
}

// A count of the rows: COUNT(1) or COUNT(*), or a count of KSID (DISTINCT or
// not, under any qualifier), KSID numbering the rows; the argument in any
// parentheses.
bool isRowCount(const CSqlBase* node)
{
    if (!isCallNamed(node, "count") || !node->children || node->children->empty())
        return false;
    std::string argument;
    for (const CSqlBase* child : *node->children)
        child->toSql(argument, node->kind, 0);
    return grain::countsRows(utf8ToWideLenient(argument));
}

void logRewriteFailure(const wchar_t* operation, const std::exception& e)
{
    KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", operation, e.what());
}

// Parses the text, hands every query block to the step (outermost first) and
// writes the regenerated text back. False, with the text as it was, when the
// text does not parse, or when the step fails and mayGoOn says that the text
// before it means the same; a failure of any other step refuses the
// statement (Note on failed steps).
bool rewriteEachBlock(std::wstring& text, const wchar_t* operation, const std::function<void(CSqlQueryBlock&)>& step,
                      bool mayGoOn = false)
{
    try {
        rewrite::stepPoint(operation);
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        for (CSqlBase* node : parsed.blocks())
            if (auto* block = dynamic_cast<CSqlQueryBlock*>(node))
                step(*block);
        text = parsed.sql();
        return true;
    } catch (const std::exception& e) {
        if (!mayGoOn)
            rewrite::failStep(operation, e);
        logRewriteFailure(operation, e);
        return false;
    }
}

// The clause of the kind removed from every query block.
bool removeClauseEverywhere(std::wstring& text, int32_t clauseKind, const wchar_t* operation)
{
    // Used for ORDER BY, which the server refused: a failure sends the text
    // as it was, which the server refuses again.
    return rewriteEachBlock(
        text, operation,
        [clauseKind](CSqlQueryBlock& block) {
            if (!block.clauseOf(clauseKind))
                return;
            NodePtr clause = block.detachClause(clauseKind);
            block.organize();
        },
        true);
}

// A select item that is a constant: one number, literal or escape literal.
bool isConstantItem(const CSqlBase* item)
{
    const CSqlBase* only = nullptr;
    for (const CSqlBase* child : *item->children) {
        if (child->kind == NK_EXPR_ALIAS || child->kind == NK_EXPR_ALIAS_AS)
            continue;
        if (only)
            return false;
        only = child;
    }
    return only && (only->kind == NK_EXPR_NUMBER || only->kind == NK_EXPR_STRING_LITERAL ||
                    only->kind == NK_LITERAL_FN || only->kind == NK_EXPR_NULL);
}

// The report interface over the parser's report rewrite.
class ParserReportStep : public ReportQueryRewrite
{
  public:
    ParserReportStep(ReportParserRewrite& reports, const QueryBlockInfoList& blocks)
        : reports_(reports), blocks_(blocks)
    {
    }
    int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) override
    {
        return reports_.ModifyReportsQueryUsingParser(request, text, record);
    }
    int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG) override
    {
        return reports_.ModifyReportsQueryforfilterqueryUsingParser(text, record, tenG, blocks_);
    }

  private:
    ReportParserRewrite& reports_;
    const QueryBlockInfoList& blocks_;
};

} // namespace

ParserRewriteSettings ParserRewriteSettings::fromConfig(const CBIConfigData& config)
{
    ParserRewriteSettings s;
    static_cast<RewriteSettings&>(s) = RewriteSettings::fromConfig(config);
    s.WhereCondition = conditionWithoutWhere(config.WhereCondition);
    s.WhereExclusion = config.WhereExclusion;
    return s;
}

ParserQueryRewriter::ParserQueryRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows,
                                         TableMetadataLookup* metadata, SubjectAreaQueryRewrite* subjectArea,
                                         ReportQueryRewrite* reports)
    : clientFamily_(clientFamily), settings_(settings), maxRows_(maxRows), metadata_(rewrite::orDefault(metadata)),
      subjectArea_(rewrite::orDefault(subjectArea)), reports_(reports)
{
}

// ---- The pipeline ----

int ParserQueryRewriter::ModifyQueryUsingParser(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt2::ModifyQueryUsingParser");
    // The rules read the columns of the statement's tables from its catalog.
    const grain::CatalogColumnsInScope catalogColumns(*metadata_);
    return rewrite::guardedRewrite(request, text, L"ModifyQueryUsingParser", [&](QueryOptions& options) {
        options.reportsQuery = isReportQuery(text) ? 1 : 0;
        if (!options.ignored) {
            bool probe = false;
            try {
                probe = rewrite::isClientProbe(text, false);
            } catch (const rewrite::RegexFailure& e) {
                // Only a test: the text is not changed, and a statement not
                // taken for a probe is rewritten and sent as any other.
                rewrite::logRegexFailure(L"ModifySqlQueryUsingParser", e);
            }
            if (probe) {
                KSLOG(TL_INFO, L"query ignored...");
                options.ignored = 1;
                return -1;
            }
        }

        QueryBlockInfoList blocks;
        {
            ParsedText parsed(text);
            if (parsed.ok())
                describeQueryBlocks(parsed.block, blocks);
            // The descriptions point into the tree: only their texts are used
            // once it is gone.
            for (auto& info : blocks)
                info->block = nullptr;
        }
        if (!text.empty() && !options.reportsQuery)
            RemoveParentTblNameUsingParser(text, settings_.ShowFolderInTableName);
        if (!rewrite::prepareClientText(request, text, clientFamily_, *metadata_, L"ModifyQueryUsingParser"))
            return -1;
        // Note_report_derived_table: shapes the report rewrites cannot keep.
        int derived = 0;
        if (reportrewrite::rewriteOverDerivedReport(request, text, *metadata_, clientFamily_, settings_, maxRows_,
                                                    derived))
            return derived;

        const int rc = ProcessQueryUsingParser(request, text, -1);
        if (rc >= 0)
            applyMetadataOnlyCondition(request, text);
        return rewrite::finishRewrite(
            request, text, rc, L"ModifyQueryUsingParser", *metadata_, settings_,
            [&](SubjectAreaInfo& record) { return ModifyQueryForTableUsingParser(request, text, record, blocks); });
    });
}

int ParserQueryRewriter::ProcessQueryUsingParser(QueryRequest& request, std::wstring& text, int depth)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ProcessQueryUsingParser");
    static const rewrite::SplitterSetup setup{L"ProcessQueryUsingParser",
                                              L"ProcessQueryForComplexSubQueriesUsingParser", kMaxNesting, true};
    return rewrite::splitSubQueries(request, text, depth, setup, [&](std::wstring& block, bool outermost) {
        derivedTable_ = !outermost;
        const int rc = static_cast<int>(ModifySqlQueryUsingParser(request, block));
        derivedTable_ = false;
        return rc;
    });
}

int ParserQueryRewriter::SplitSubQueryUsingParser(int number, std::wstring& text, bool condition,
                                                  const ReportLeafRewrite& leaf)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::SplitSubQueryUsingParser");
    try {
        rewrite::stepPoint(L"SplitSubQueryUsingParser");
        if (number == 0 && rewrite::holdsPieceMarks(text)) {
            KSLOG(TL_ERROR, L"SplitSubQueryUsingParser : Exception : [%hs]",
                  "the query holds characters reserved for internal use");
            return -1;
        }
        if (number > kMaxNesting) {
            KSLOG(TL_ERROR, L"SplitSubQueryUsingParser : Exception : [%hs]", "sub-queries nested too deep");
            return -1;
        }
        std::wstring w(text);
        std::map<size_t, std::wstring> pieces;
        std::wstring s;
        size_t id = 0;
        if (!rewrite::cutFirstSubQuery(w, id, s))
            return leaf(text, condition);
        int rc = 0;
        do {
            KSLOG(TL_INFO, L"SubQuery:%d", number + 1);
            rc = SplitSubQueryUsingParser(number + 1, s, true, leaf);
            if (rc < 0)
                return rc;
            pieces[id++] = std::move(s);
        } while (rewrite::cutFirstSubQuery(w, id, s));
        std::wstring out, problem;
        if (!rewrite::putPiecesBack(w, pieces, out, problem)) {
            KSLOG(TL_ERROR, L"SplitSubQueryUsingParser : Exception : [%ws]", problem);
            return -1;
        }
        const int outer = leaf(out, condition);
        if (outer < 0)
            return outer;
        text.swap(out);
        return rc;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The report's blocks are rewritten in part: the statement is
        // refused with the reason.
        rewrite::failStep(L"SplitSubQueryUsingParser", e);
    }
    return -1;
}

int ParserQueryRewriter::ModifyQueryForTableUsingParser(QueryRequest& request, std::wstring& text,
                                                        SubjectAreaInfo& record, const QueryBlockInfoList& blocks)
{
    static const Pattern innerJoin = compile(L"(\\s+)(INNER\\s+JOIN\\s*)", Dialect::Perl, true);
    // Report queries go through the parser's own report rewrite (with the
    // client's block descriptions for filter queries) unless the caller
    // gave a report interface of its own.
    ReportParserRewrite parserReports(settings_);
    ParserReportStep step(parserReports, blocks);
    if (rewrite::rewriteForCatalogEntry(request, text, record, settings_, *this, reports_ ? *reports_ : step,
                                        *subjectArea_) < 0)
        return -1;
    // A GROUP BY of a block's code, in any letter case (one in a literal, a
    // name or a comment is none).
    if (rewrite::holdsGroupBy(text))
        ModifyGroupByUsingParser(text);
    if (!request.options || !request.options->reportsQuery) {
        replaceKsidReferences(text);
        // The join words of the code: a literal or a name holding them is no join.
        if (!rewrite::searchOutsideQuotes(text, innerJoin))
            removeKsidJoinConditions(text);
    }
    return 0;
}

void ParserQueryRewriter::UpdateGroupByInfoUsingParser(std::wstring& text)
{
    // The grouping rule of every route first: in each block the statement's
    // reader describes, an ordinal becomes its own item, and a clause of
    // constants only gives way to what keeps the block's rows (one row per
    // distinct select list, none over no rows).
    rewrite::replaceGroupByOrdinals(text);
    // The tree then sees the ordinals of blocks that reader does not
    // describe. One numbering an expression becomes it; one numbering a
    // constant has no rewrite here that keeps the rows, so the statement is
    // refused rather than grouped otherwise.
    rewriteEachBlock(text, L"UpdateGroupByInfoUsingParser", [](CSqlQueryBlock& block) {
        if (!block.selectList || !block.groupBy || !block.groupBy->children)
            return;
        const CSqlSelectList& select = *block.selectList;
        NodeList& entries = *block.groupBy->children;
        for (size_t i = 0; i < entries.size(); ++i) {
            CSqlBase* entry = entries[i];
            const std::wstring digits = utf8ToWide(entry->token);
            // An ordinal is an integer standing alone as a whole entry: the
            // 2 of "-2" or of "x + 2" is part of an expression.
            auto isComma = [&](size_t k) { return entries[k]->kind == NK_EXPR_COMMA; };
            const bool alone = (i == 0 || isComma(i - 1)) && (i + 1 == entries.size() || isComma(i + 1));
            const size_t ordinal = alone && entry->kind == NK_EXPR_NUMBER && isDigits(digits) && digits.size() <= 9
                                       ? std::stoul(digits)
                                       : 0;
            if (ordinal < 1 || ordinal > select.items.size())
                continue;
            if (isConstantItem(select.items[ordinal - 1]))
                throw std::runtime_error("GROUP BY " + entry->token +
                                         " numbers a constant select item of a query block the grouping rule "
                                         "could not read");
            std::string expression, alias;
            getItem(select, ordinal - 1, expression, alias);
            entry->token = expression;
        }
        block.organize();
    });
}

// ---- Rewrites of one block and of the tree ----

int64_t ParserQueryRewriter::ModifySqlQueryUsingParser(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ModifySqlQueryUsingParser");
    if (!request.options)
        return -1;
    QueryOptions& options = *request.options;
    options.ignored = 0;
    try {
        rewrite::stepPoint(L"ModifySqlQueryUsingParser");
        if (rewrite::isClientProbe(text, true)) {
            KSLOG(TL_INFO, L"ModifySqlQueryUsingParser query ignored...");
            options.ignored = 1;
            return -1;
        }
        if (rewrite::replaceSumOneProbe(text))
            request.kind = REQUEST_SCHEMA;
        // LIMIT 0 or TOP 0: the client asks for the columns only.
        if (topAndLimit(text))
            request.kind = REQUEST_SCHEMA;
        rewrite::applyServerDialectRules(text);
        if (rewrite::mentionsKsidJoinGroupingOrAlias(text))
            options.ksidReplaced = 1;
        if (clientFamily_ == 2 || clientFamily_ == 3)
            modifyQueryforCount(text);
        if (rewrite::isSchemaProbe(text))
            request.kind = REQUEST_SCHEMA;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // Row limits, counts and the server's dialect of the block stopped
        // part way.
        rewrite::failStep(L"ModifySqlQueryUsingParser", e);
    }
    return 0;
}

bool ParserQueryRewriter::topAndLimit(std::wstring& text)
{
    // Whole words only: a name such as CREDIT_LIMIT or XSELECT is no keyword.
    static const Pattern top = compile(rewrite::kTopClause, Dialect::Ecma, true);
    static const Pattern limit = compile(rewrite::kLimitClause, Dialect::Ecma, true);
    // A derived table keeps its limit, after its ORDER BY, in its own FETCH
    // FIRST (for every client); the result's rows are not limited by it.
    if (derivedTable_) {
        rewrite::limitDerivedTable(text, top, limit);
        return false;
    }
    int64_t n = 0;
    if (clientFamily_ == 1)
        n = rewrite::rewriteTopClauses(text, top, true);
    // The server takes no LIMIT: its row count becomes the statement's row
    // limit (for every client), so that the client still gets no more rows
    // than it asked for.
    rewrite::rewriteLimitClauses(text, limit, n);
    n = rewrite::withOuterFetchFirst(text, n);
    if (n == rewrite::kNoRows)
        return true;
    if (n != 0)
        maxRows_ = static_cast<uint64_t>(n);
    return false;
}

namespace
{

// The alias (without quotes) is no column of the tables the parsed block
// reads, as the thread's catalog tells; false when that is not known.
bool aliasNamesNoColumnOfTables(CSqlQueryBlock& block, const std::wstring& aliasName)
{
    std::string sql;
    block.toSql(sql, 0, 0);
    const std::wstring text = utf8ToWideLenient(sql);
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    return !blocks.empty() && grain::columnOfBlockTables(text, blocks.front(), aliasName) == grain::ColumnOfTables::No;
}

} // namespace

void ParserQueryRewriter::ModifyGroupByUsingParser(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt2::ModifyGroupByUsingParser");
    try {
        rewrite::stepPoint(L"ModifyGroupByUsingParser");
        // Ordinals and constants by the rule the text route follows too
        // (every block it reads, a WITH body included), then the tree's.
        UpdateGroupByInfoUsingParser(text);
    } catch (const rewrite::RegexFailure& e) {
        // An ordinal left as it is groups by a constant.
        rewrite::failStep(L"ModifyGroupByUsingParser", e);
    }
    // Only the spelling of the entries: one left as the client wrote it
    // groups by the same thing, so a failure keeps the text before it.
    const bool rewritten = rewriteEachBlock(
        text, L"ModifyGroupByUsingParser.aliases",
        [](CSqlQueryBlock& block) {
            if (!block.selectList)
                return;
            // An entry that names a select item is written as the grain rules
            // say (the item's alias when that names it alone); any other stays.
            const grain::BlockNames names(grain::selectItems(*block.selectList));
            modifyGroupBy(block, [&names, &block](const std::string& entry) {
                const int i = grain::itemNamed(utf8ToWideLenient(entry), names.items());
                if (i < 0 || !names.aliasNamesOnlyItsItem(static_cast<size_t>(i)))
                    return std::string();
                // Nor where a table of the block has (or may have) a column of
                // that name, which the server would read instead.
                if (!aliasNamesNoColumnOfTables(block, names.items()[static_cast<size_t>(i)].aliasName))
                    return std::string();
                return wideToUtf8(names.items()[static_cast<size_t>(i)].alias);
            });
            if (block.groupBy && (!block.groupBy->children || block.groupBy->children->empty())) {
                NodePtr clause = block.detachClause(NK_GROUP_BY);
                block.organize();
            }
        },
        true);
    if (rewritten)
        KSLOGBLOCK(TL_INFO2, L"ModifyGroupByUsingParser : \n", text);
}

bool ParserQueryRewriter::removeGroupByClause(std::wstring& text, const std::wstring& clientText)
{
    // Only the outermost block, and only where the server's own grouping by
    // the select list gives the rows of the statement the client wrote (an
    // earlier rewrite may have changed the text's GROUP BY).
    if (!grain::Rule(clientText).dropOuterGroupBy(text)) {
        KSLOG(TL_INFO, L"removeGroupByClause : the GROUP BY cannot go without changing the rows");
        return false;
    }
    KSLOG(TL_INFO, L"Removing GroupBy Clause..");
    KSLOGBLOCK(TL_INFO2, L"Modified Query :", text);
    return true;
}

void ParserQueryRewriter::removeOrderByClause(std::wstring& text)
{
    if (!removeClauseEverywhere(text, NK_ORDER_BY, L"removeOrderByClause"))
        return;
    KSLOG(TL_INFO, L"Removing Orderby Clause..");
    KSLOGBLOCK(TL_INFO2, L"Modified Query :", text);
}

void ParserQueryRewriter::removeInnerOrderByClauses(std::wstring& text)
{
    try {
        rewrite::stepPoint(L"removeInnerOrderByClauses");
        ParsedText parsed(text);
        if (!parsed.ok())
            return;
        bool removed = false;
        for (CSqlBase* node : parsed.blocks()) {
            auto* block = dynamic_cast<CSqlQueryBlock*>(node);
            if (!block || block == parsed.block || !block->orderBy)
                continue;
            NodePtr clause = block->detachClause(NK_ORDER_BY);
            block->organize();
            removed = true;
        }
        if (!removed)
            return;
        text = parsed.sql();
        KSLOG(TL_INFO, L"Removing Orderby Clause..");
        KSLOGBLOCK(TL_INFO2, L"Modified Query :", text);
    } catch (const std::exception& e) {
        // The order of a block without a row limit of its own reaches no
        // one: the text before the step gives the same rows.
        logRewriteFailure(L"removeInnerOrderByClauses", e);
    }
}

namespace
{

bool isOrderWord(const CSqlBase* node)
{
    if (node->kind != NK_EXPR_OPERATOR && node->kind != NK_EXPR_LOGIC)
        return false;
    std::wstring word = utf8ToWideLenient(node->token);
    for (wchar_t& c : word)
        c = toLowerChar(c);
    return word == L"asc" || word == L"desc" || word == L"nulls" || word == L"first" || word == L"last";
}

// The 1-based position of the select item that the ORDER BY expression
// names (its expression or its alias, white space and case aside; or its
// position already); 0 when none.
size_t selectPosition(const CSqlSelectList& select, const std::string& expression)
{
    const std::wstring wanted = utf8ToWideLenient(expression);
    if (isDigits(wanted)) {
        const size_t n = static_cast<size_t>(std::stoull(wideToUtf8Lenient(wanted).substr(0, 9)));
        return n >= 1 && n <= select.items.size() ? n : 0;
    }
    // An ORDER BY name is an item's alias first (SQL reads it so), also where
    // an earlier item is a column of that name; then an item's expression.
    std::vector<std::pair<std::wstring, std::wstring>> items(select.items.size());
    for (size_t i = 0; i < select.items.size(); ++i) {
        std::string itemExpression, alias;
        getItem(select, i, itemExpression, alias);
        items[i] = {utf8ToWideLenient(itemExpression), utf8ToWideLenient(alias)};
        if (!alias.empty() && compareIgnoringCaseAndBlanks(items[i].second, wanted) == 0)
            return i + 1;
    }
    for (size_t i = 0; i < items.size(); ++i)
        if (compareIgnoringCaseAndBlanks(items[i].first, wanted) == 0)
            return i + 1;
    return 0;
}

} // namespace

bool ParserQueryRewriter::outerOrderByOrdinals(const std::wstring& text, std::wstring& orderBy)
{
    orderBy.clear();
    try {
        // A set operation is one block: its ORDER BY (with its LIMIT,
        // OFFSET or FETCH) orders the whole, after its last branch, and
        // stays where it is; no branch's select list numbers it.
        if (rewrite::holdsKeyword(text, L"order", true)) {
            const auto blocks = queryblocks::readKept(text);
            if (!blocks->empty() && blocks->front().setOperation && blocks->front().orderBy.present())
                return false;
        }
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        const CSqlBase* clause = parsed.block->orderBy;
        if (!clause || !clause->children || clause->children->empty())
            return true;
        std::wstring out;
        std::string expression;
        std::wstring words;
        auto flush = [&]() {
            const size_t position = selectPosition(*parsed.block->selectList, trimCopy(expression));
            if (position == 0)
                return false;
            out += (out.empty() ? L"ORDER BY " : L", ") + std::to_wstring(position) + words;
            expression.clear();
            words.clear();
            return true;
        };
        for (const CSqlBase* child : *clause->children) {
            if (child->kind == NK_EXPR_COMMA) {
                if (!flush())
                    return false;
            } else if (!expression.empty() && isOrderWord(child)) {
                words += L" " + utf8ToWideLenient(child->token);
            } else {
                if (!words.empty())
                    return false; // a word of the order inside an expression
                child->toSql(expression, child->kind, 0);
            }
        }
        if (!flush())
            return false;
        orderBy = out;
        return true;
    } catch (const std::exception& e) {
        // The statement then keeps its nesting and its ORDER BY where it is.
        logRewriteFailure(L"outerOrderByOrdinals", e);
        return false;
    }
}

bool ParserQueryRewriter::cutOuterOrderBy(std::wstring& text, std::wstring* clause)
{
    static const Pattern orderBy = compile(L"\\bORDER\\s+BY\\b", Dialect::Ecma, true);
    static const Pattern after = compile(L"\\b(FETCH|LIMIT|OFFSET)\\b", Dialect::Ecma, true);
    const std::wstring masked = rewrite::maskQuoted(text);
    Match m;
    for (size_t at = 0;
         at < masked.size() && search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), orderBy, &m);) {
        const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        at = start + static_cast<size_t>(m.length(static_cast<int>(0)));
        if (rewrite::parenDepthAt(text, start) != 0)
            continue;
        size_t end = text.size();
        for (size_t from = at; from < masked.size() &&
                               search(masked.cbegin() + static_cast<std::ptrdiff_t>(from), masked.cend(), after, &m);) {
            const size_t found = from + static_cast<size_t>(m.position(static_cast<int>(0)));
            if (rewrite::parenDepthAt(text, found) == 0) {
                end = found;
                break;
            }
            from = found + static_cast<size_t>(m.length(static_cast<int>(0)));
        }
        if (clause)
            *clause = text.substr(start, end - start);
        text.erase(start, end - start);
        return true;
    }
    return false;
}

void ParserQueryRewriter::putOuterOrderBy(std::wstring& text, const std::wstring& orderBy)
{
    if (orderBy.empty())
        return;
    // The statement's ORDER BY goes before its own OFFSET and FETCH (the
    // server reads them after it, and refuses OFFSET ... ORDER BY); a
    // sub-query's, a literal's or a comment's words are none.
    if (rewrite::holdsKeyword(text, L"fetch", true) || rewrite::holdsKeyword(text, L"offset", true)) {
        static const Pattern rowClause =
            compile(L"\\b(OFFSET\\s+\\S+\\s+ROWS?|FETCH\\s+(FIRST|NEXT))\\b", Dialect::Ecma, true);
        const std::wstring code = sqllexis::keptCodeOnly(text);
        for (size_t from = 0; from < code.size();) {
            Match m;
            if (!rewrite::search(code.cbegin() + static_cast<std::ptrdiff_t>(from), code.cend(), rowClause, &m))
                break;
            const size_t at = from + static_cast<size_t>(m.position(static_cast<int>(0)));
            if (rewrite::parenDepthAt(text, at) == 0) {
                text.insert(at, orderBy + L" ");
                return;
            }
            from = at + 1;
        }
    }
    while (!text.empty() && isWhiteSpaceChar(text.back()))
        text.pop_back();
    text += L" " + orderBy;
}

namespace
{

// A name without its double quotes, in upper case (quoted and bare
// spellings of one name compare equal).
std::string bareName(std::string name)
{
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// The column a select item names, alias aside (its qualifier, bare name):
// an element name, or a quoted name standing alone. False when the item is
// more than that.
bool soleName(const CSqlBase* item, std::string& qualifier, std::string& column)
{
    const CSqlBase* found = nullptr;
    if (!item || !item->children)
        return false;
    for (const CSqlBase* child : *item->children) {
        if (child->kind == NK_EXPR_ALIAS || child->kind == NK_EXPR_ALIAS_AS)
            continue;
        if (found)
            return false;
        found = child;
    }
    if (const auto* name = dynamic_cast<const CSqlElementName*>(found)) {
        qualifier = name->qualifier;
        column = name->objectName;
        return true;
    }
    if (found && found->kind == NK_EXPR_STRING && found->token.size() > 2 && found->token.front() == '"') {
        qualifier.clear();
        column = found->token;
        return true;
    }
    return false;
}

// True when select item `index` of the block is the KSID column: the column
// itself, or the column of a derived table of its FROM list that is (at any
// depth) the KSID column of that table's own tables.
bool selectsKsid(const CSqlQueryBlock& block, size_t index, int depth)
{
    const CSqlBase* item = index < block.selectList->items.size() ? block.selectList->items[index] : nullptr;
    if (isKsidItem(item))
        return true;
    std::string qualifier;
    std::string named;
    if (!soleName(item, qualifier, named) || !block.fromList || depth > ParsedText::kMaxNesting)
        return false;
    const std::string column = bareName(named);
    const std::string table = bareName(qualifier);
    const size_t tables = block.fromList->items.size();
    for (size_t f = 0; f < tables; ++f) {
        std::string area;
        std::string tableName;
        std::string alias;
        NodeList subQueries;
        getItem(*block.fromList, f, area, tableName, &subQueries, alias);
        if (subQueries.size() != 1 || (table.empty() ? tables != 1 : bareName(alias) != table))
            continue;
        CSqlBase* node = subQueries.front();
        if (node->kind == NK_SUBQUERY)
            node = node->findChild(NK_QUERYBLOCK);
        const auto* derived = dynamic_cast<const CSqlQueryBlock*>(node);
        if (!derived || !derived->selectList)
            return false;
        // The derived table's column of that name: its item's alias, else
        // the column the item is.
        for (size_t i = 0; i < derived->selectList->items.size(); ++i) {
            std::string expression;
            std::string itemAlias;
            getItem(*derived->selectList, i, expression, itemAlias, -1);
            std::string ownQualifier;
            std::string ownColumn;
            const std::string itemName = !itemAlias.empty() ? bareName(itemAlias)
                                         : soleName(derived->selectList->items[i], ownQualifier, ownColumn)
                                             ? bareName(ownColumn)
                                             : std::string();
            if (itemName == column)
                return selectsKsid(*derived, i, depth + 1);
        }
        return false;
    }
    return false;
}

} // namespace

void ParserQueryRewriter::replaceKsidReferences(std::wstring& text)
{
    std::vector<uint32_t> unused;
    replaceKsidReferencesNoting(text, unused);
}

void ParserQueryRewriter::replaceKsidReferencesNoting(std::wstring& text, std::vector<uint32_t>& numbered)
{
    std::vector<uint32_t> places;
    bool outermost = true;
    const bool rewritten = rewriteEachBlock(text, L"replaceKsidReferences", [&](CSqlQueryBlock& block) {
        // The statement's own block comes first: its items are the result's
        // columns.
        if (outermost && block.selectList)
            for (size_t i = 0; i < block.selectList->items.size(); ++i)
                if (selectsKsid(block, i, 0))
                    places.push_back(static_cast<uint32_t>(i));
        outermost = false;
        replaceKsidWithOne(block.selectList);
        replaceKsidWithOne(block.whereList);
        block.organize();
    });
    if (rewritten)
        numbered = std::move(places);
}

void ParserQueryRewriter::removeKsidJoinConditions(std::wstring& text)
{
    rewriteEachBlock(text, L"removeKsidJoinConditions", [](CSqlQueryBlock& block) {
        if (!block.fromList)
            return;
        for (CSqlBase* item : block.fromList->items) {
            if (!item->children)
                continue;
            NodeList& children = *item->children;
            for (size_t i = 0; i < children.size();) {
                if (children[i]->kind == NK_EXPR_ON) {
                    // The NULL tests are looked past only to find a KSID join:
                    // any other condition keeps them (a join that matches
                    // NULL to NULL gives those rows too).
                    NodePtr bare = children[i]->clone();
                    removeNullTests(bare.get());
                    if (isKsidJoin(bare.get())) {
                        delete children[i];
                        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
                        continue;
                    }
                }
                ++i;
            }
        }
        block.organize();
    });
}

void ParserQueryRewriter::applyMetadataOnlyCondition(QueryRequest& request, std::wstring& text)
{
    if (request.kind != 1 || !request.options)
        return;
    const bool wanted = queryUsesConfiguredSubjectArea(text, settings_.WhereExclusion);
    request.options->usesConfiguredSubjectArea = wanted ? 1 : 0;
    // The subject-area step reads the same statement later (the request of
    // the rows): it is shown this parse.
    std::wstring condition = settings_.WhereCondition;
    kssqlparser::ModifyQueryToRetrieveMetaData(
        text, condition, wanted, [this](const std::wstring& parsedText, CSqlQueryMain& root, CSqlQueryBlock* block) {
            subjectArea_->noteParsedStatement(parsedText, root, block);
        });
}

bool ParserQueryRewriter::queryUsesConfiguredSubjectArea(const std::wstring& text, const std::wstring& exclusion)
{
    try {
        if (exclusion.empty())
            return true;
        ParsedText parsed(text);
        if (!parsed.block)
            return true;
        for (CSqlBase* node : parsed.blocks()) {
            // The statement's own blocks (the main block and its union branches)
            // decide; a derived table's block does not: a FROM holding only
            // sub-queries has no deciding name.
            auto* block = dynamic_cast<CSqlQueryBlock*>(node);
            if (!block || !block->fromList || block->findAncestor(NK_FROM_LIST))
                continue;
            for (CSqlBase* item : block->fromList->items) {
                if (!item->children)
                    continue;
                for (CSqlBase* child : *item->children) {
                    const CSqlBase* name = nullptr;
                    if (child->kind == NK_EXPR_STRING)
                        name = child;
                    else if (child->kind == NK_ELEMENT_NAME)
                        name = child->findChild(NK_EXPR_STRING);
                    else if (child->kind == NK_EXPRESSION_BLOCK)
                        break;
                    if (name)
                        return isNameNotInList(utf8ToWide(name->token), exclusion);
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        // Asked for the columns only: the metadata-only condition changes
        // no column.
        logRewriteFailure(L"queryUsesConfiguredSubjectArea", e);
        return true;
    }
}

void ParserQueryRewriter::ModifyQueryToRetrieveMetaData(std::wstring& text, std::wstring condition, bool wanted)
{
    kssqlparser::ModifyQueryToRetrieveMetaData(text, condition, wanted);
}

bool ParserQueryRewriter::isNameNotInList(const std::wstring& name, const std::wstring& list)
{
    auto bare = [](std::wstring text) {
        const size_t first = text.find_first_not_of(L" \t\r\n");
        if (first == std::wstring::npos)
            return std::wstring();
        text = text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
        if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"')
            text = text.substr(1, text.size() - 2);
        return text;
    };
    const std::wstring wanted = bare(name);
    for (const std::wstring& entry : splitString(list, L',')) {
        const std::wstring candidate = bare(entry);
        if (std::equal(candidate.begin(), candidate.end(), wanted.begin(), wanted.end(),
                       [](wchar_t x, wchar_t y) { return toLowerChar(x) == toLowerChar(y); }))
            return false;
    }
    return true;
}

bool ParserQueryRewriter::isReportsFilterQueryUsingParser(const std::wstring& text)
{
    try {
        rewrite::stepPoint(L"isReportsFilterQueryUsingParser");
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        const NodeList blocks = parsed.blocks();
        if (blocks.size() != 1 || blocks.front() != parsed.block)
            return false;
        const NodeList& items = parsed.block->selectList->items;
        if (items.size() == 1)
            return !isCountOrStarQuery(*parsed.root);
        if (items.size() != 2 || !items[1]->children)
            return false;
        for (const CSqlBase* child : *items[1]->children)
            if (isCountOf(child, "1", nullptr))
                return true;
        return false;
    } catch (const std::exception& e) {
        // Which of the report's rewrites applies is not known.
        rewrite::failStep(L"isReportsFilterQueryUsingParser", e);
    }
}

bool ParserQueryRewriter::selectItemsFromParse(const std::wstring& text, std::vector<std::wstring>& items)
{
    try {
        ParsedText parsed(text);
        if (!parsed.ok())
            return false;
        const CSqlSelectList& select = *parsed.block->selectList;
        for (size_t i = 0; i < select.items.size(); ++i) {
            std::string expression, alias;
            getItem(select, i, expression, alias);
            items.push_back(utf8ToWide(alias.empty() ? expression : alias));
        }
        return true;
    } catch (const std::exception& e) {
        logRewriteFailure(L"selectItemsFromParse", e);
        return false;
    }
}

bool ParserQueryRewriter::isCountOrStarQuery(const CSqlQueryMain& root)
{
    const CSqlQuerySelect* select = root.findSelect();
    const CSqlSubQuery* sub = select ? select->findSubQuery() : nullptr;
    const CSqlQueryBlock* block = sub ? sub->findQueryBlock() : nullptr;
    if (!block || !block->selectList || block->selectList->items.size() != 1)
        return false;
    const CSqlBase* item = block->selectList->items.front();
    if (!item->children)
        return false;
    for (const CSqlBase* child : *item->children) {
        if ((child->kind == NK_EXPR_STRING || child->kind == NK_EXPR_CALC) && child->token == "*")
            return true;
        if (isRowCount(child))
            return true;
        // Power BI's count converted to a double: { fn convert(count(...), SQL_DOUBLE) }.
        if (child->kind == NK_FUNCTION_FN && isCallNamed(child, "convert") && child->children &&
            !child->children->empty() && isRowCount(child->children->front()))
            return true;
    }
    return false;
}

bool ParserQueryRewriter::countNestedSubQueries(std::wstring text, std::vector<int32_t>& counters, int level)
{
    if (level < 0 || level >= kMaxNesting) {
        KSLOG(TL_ERROR, L"countNestedSubQueries : Exception : [%hs]", "sub-queries nested too deep");
        return false;
    }
    static const Pattern opener = compile(L"(\\s+)(FROM|JOIN)(\\s*\\(\\s*)", Dialect::Ecma, true);
    Match m;
    while (rewrite::searchOutsideQuotes(text, opener, &m)) {
        const size_t start = static_cast<size_t>(m.position());
        const size_t bodyStart = start + static_cast<size_t>(m.length());
        const size_t close = rewrite::findClosingParen(text, bodyStart);
        const size_t bodyEnd = close == std::wstring::npos ? text.size() : close;
        const std::wstring body = text.substr(bodyStart, bodyEnd - bodyStart);
        text.erase(start, bodyEnd - start);
        if (counters.size() <= static_cast<size_t>(level))
            counters.resize(static_cast<size_t>(level) + 1, 0);
        ++counters[static_cast<size_t>(level)];
        if (rewrite::searchOutsideQuotes(body, opener) && !countNestedSubQueries(body, counters, level + 1))
            return false;
    }
    return true;
}

int ParserQueryRewriter::wrapNumericColumns(std::wstring& text, const std::vector<std::wstring>& numericColumns)
{
    try {
        ParsedText parsed(text);
        if (!parsed.ok())
            return -1;
        int rc = -1;
        CSqlSelectList& select = *parsed.block->selectList;
        for (size_t i = 0; i < select.items.size(); ++i) {
            std::string expression, alias;
            getItem(select, i, expression, alias);
            if (alias.empty() || !select.items[i]->children)
                continue;
            const std::wstring wideAlias = utf8ToWide(alias);
            if (std::find(numericColumns.begin(), numericColumns.end(), wideAlias) == numericColumns.end())
                continue;
            CSqlBase* item = select.items[i];
            // A resend (after the GROUP BY retry) already carries the conversion.
            const CSqlBase* first = item->children->empty() ? nullptr : item->children->front();
            if (first && first->kind == NK_FUNCTION_FN && first->token == "convert")
                continue;
            auto convert = std::make_unique<CSqlFunction>(&parsed.context, "convert", NK_FUNCTION_FN);
            NodeList kept;
            for (CSqlBase* child : *item->children) {
                if (child->kind == NK_EXPR_ALIAS || child->kind == NK_EXPR_ALIAS_AS) {
                    kept.push_back(child);
                } else {
                    child->parent = convert.get();
                    convert->children->push_back(child);
                }
            }
            convert->children->push_back(new CSqlExpression(&parsed.context, NK_EXPR_COMMA, ","));
            convert->children->push_back(new CSqlExpression(&parsed.context, NK_EXPR_DATAFORMAT, "SQL_DOUBLE"));
            convert->parent = item;
            kept.insert(kept.begin(), convert.release());
            item->children->swap(kept);
            rc = 0;
        }
        select.organize();
        parsed.block->organize();
        text = parsed.sql();
        return rc;
    } catch (const std::exception& e) {
        // The request is sent as rewritten: the values are the same, only
        // not converted to doubles by the server.
        logRewriteFailure(L"wrapNumericColumns", e);
        return -1;
    }
}
