#include "statement/tools/PowerBIRegexRewriter.h"

#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/reports/PowerBIReportRewriter.h"
#include "statement/reports/ReportDerivedTable.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/ParsedText.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"
#include "statement/rules/SubjectAreaNormaliser.h"
#include "statement/tools/SubQueryFlattening.h"

#include <algorithm>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;

namespace
{

// Failure lines of the count rewrites: "<op> : Exception : [...]" for an
// expression error, the block "<op> : Exception :" for any other failure.
// Some match of p on the text's code names "KSID" exactly where its quoted
// name stands (p reads the name as the code shows it, "xxxx").
bool codeNamesKsid(const std::wstring& text, const Pattern& p)
{
    const std::wstring code = sqllexis::codeOnly(text);
    for (auto at = code.cbegin(); at != code.cend();) {
        Match m;
        if (!rewrite::search(at, code.cend(), p, &m))
            return false;
        const size_t begin = static_cast<size_t>(m[0].first - code.cbegin());
        const size_t name = code.find(L'"', begin);
        if (name != std::wstring::npos && text.compare(name, 6, L"\"KSID\"") == 0)
            return true;
        at = m[0].first + 1;
    }
    return false;
}

void logCountFailure(const wchar_t* op, const std::exception& e, bool expressionError)
{
    if (expressionError)
        KSLOG(TL_ERROR, std::wstring(op) + L" : Exception : [%hs]", e.what());
    else
        KSLOGBLOCKA(TL_ERROR, std::wstring(op) + L" : Exception :", std::string(e.what()));
}

// Every match that begins in the code (not in a literal, a quoted name or a
// comment) replaced by what make() builds from the match's groups.
template <class Make> std::wstring replaceEach(const std::wstring& text, const Pattern& p, Make make)
{
    const std::wstring& masked = text;
    const std::wstring code = sqllexis::codeOnly(text);
    std::wstring out;
    size_t copied = 0;
    size_t at = 0;
    Match m;
    while (at <= masked.size() &&
           rewrite::search(masked.cbegin() + static_cast<std::ptrdiff_t>(at), masked.cend(), p, &m)) {
        const size_t start = at + static_cast<size_t>(m.position(static_cast<int>(0)));
        const size_t length = static_cast<size_t>(m.length(static_cast<int>(0)));
        auto group = [&](int i) {
            return m[i].matched ? text.substr(at + static_cast<size_t>(m.position(i)), static_cast<size_t>(m.length(i)))
                                : std::wstring();
        };
        if (code[start] != text[start]) {
            at = start + 1;
            continue;
        }
        out.append(text, copied, start - copied);
        out += make(group);
        copied = start + length;
        at = length > 0 ? copied : copied + 1;
    }
    out.append(text, copied, std::wstring::npos);
    return out;
}

// A block that limits its rows: TOP, LIMIT, FETCH or OFFSET of its own.
bool limitsItsRows(const queryblocks::Block& block)
{
    return block.top.present() || block.limit.present() || block.fetch.present() || block.offset.present();
}

bool mayHoldALimit(const std::wstring& text)
{
    return rewrite::holdsKeyword(text, L"top", true) || rewrite::holdsKeyword(text, L"limit", true) ||
           rewrite::holdsKeyword(text, L"fetch", true) || rewrite::holdsKeyword(text, L"offset", true);
}

// A block below the statement that groups its rows (GROUP BY or HAVING of
// its own) or gives each row once (SELECT DISTINCT): flattening the levels
// into one would lose the grouping.
bool groupsBelowTheTop(const std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"group", true) && !rewrite::holdsKeyword(text, L"having", true) &&
        !rewrite::holdsKeyword(text, L"distinct", true))
        return false;
    static const Pattern distinct = compile(L"^SELECT\\s+DISTINCT\\b", Dialect::Ecma, true);
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (blocks[i].groupBy.present() || blocks[i].having.present())
            return true;
        if (blocks[i].select != queryblocks::npos) {
            const std::wstring head = text.substr(blocks[i].select, 32);
            if (rewrite::search(head.cbegin(), head.cend(), distinct))
                return true;
        }
    }
    return false;
}

// Each block below the statement keeps its own row limit, in the server's
// words: its TOP n or LIMIT n becomes its FETCH FIRST n ROWS ONLY after its
// own clauses (a bare set-operation branch is bracketed first, so that the
// limit stays the branch's). Only the statement's own limit is left for the
// driver's row cap. True when a block below the statement limits its rows.
bool keepSubQueryLimits(std::wstring& text)
{
    if (!mayHoldALimit(text))
        return false;
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    std::vector<queryblocks::TextEdit> edits;
    bool limited = false;
    for (size_t i = 1; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        if (!limitsItsRows(block))
            continue;
        limited = true;
        int64_t count = -1;
        size_t fetchAt = block.text.end;
        if (block.top.present()) {
            count = rewrite::leadingRowCount(text, block.topCount.begin, block.topCount.size());
            size_t end = block.top.end;
            while (end < block.text.end && (text[end] == L' ' || text[end] == L'\t'))
                ++end;
            edits.push_back({block.top.begin, end - block.top.begin, L""});
        }
        if (block.limit.present() && block.limitCount.present()) {
            const std::wstring n = queryblocks::textOf(text, block.limitCount);
            // A LIMIT of a name or of no plain number is no row count this
            // rule knows: it reaches the server as written.
            if (!n.empty() && std::all_of(n.begin(), n.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
                const int64_t limit = rewrite::leadingRowCount(text, block.limitCount.begin, block.limitCount.size());
                count = count < 0 ? limit : std::min(count, limit);
                edits.push_back({block.limit.begin, block.limitCount.end - block.limit.begin, L""});
                fetchAt = block.limit.begin;
            }
        }
        if (count < 0 || block.fetch.present())
            continue; // no count to move, or the block says its FETCH already
        const std::wstring fetch = L"FETCH FIRST " + std::to_wstring(count) + L" ROWS ONLY";
        const bool bare = block.place == queryblocks::Place::SetBranch && !block.brackets.present();
        if (bare)
            edits.push_back({block.text.begin, 0, L"("});
        if (fetchAt == block.text.end) {
            edits.push_back({fetchAt, 0, L" " + fetch + (bare ? L")" : L"")});
        } else {
            edits.push_back({fetchAt, 0, fetch});
            if (bare)
                edits.push_back({block.text.end, 0, L")"});
        }
    }
    queryblocks::applyEdits(text, std::move(edits));
    return limited;
}

// The ORDER BY of every block that does not limit its rows taken out (with
// outerToo the statement's too): without a limit a sub-query's order says
// nothing about its rows. A limited block keeps its order, which says which
// rows its limit keeps.
void dropOrderByClauses(std::wstring& text, bool outerToo)
{
    const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
    std::vector<queryblocks::TextEdit> edits;
    for (size_t i = outerToo ? 0 : 1; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        if (!block.orderBy.present() || (i > 0 && limitsItsRows(block)))
            continue;
        size_t end = block.orderBy.end;
        while (end < text.size() &&
               (text[end] == L' ' || text[end] == L'\t' || text[end] == L'\r' || text[end] == L'\n'))
            ++end;
        edits.push_back({block.orderBy.begin, end - block.orderBy.begin, L" "});
    }
    queryblocks::applyEdits(text, std::move(edits));
}

// The statement is a set operation (its branches are its blocks).
bool isSetOperation(const std::wstring& text)
{
    const auto blocks = queryblocks::readKept(text);
    return !blocks->empty() && blocks->front().setOperation;
}

// CROSS JOIN in the code (not in a literal, a name or a comment).
bool crossJoins(const std::wstring& text)
{
    static const Pattern crossJoin = compile(L"\\bCROSS\\s+JOIN\\b", Dialect::Ecma, true);
    return rewrite::holdsKeyword(text, L"cross", true) && rewrite::searchOutsideQuotes(text, crossJoin);
}

} // namespace

PowerBIRegexRewriter::PowerBIRegexRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows,
                                           TableMetadataLookup* metadata, SubjectAreaQueryRewrite* subjectArea,
                                           ReportQueryRewrite* reports, ParserAssistedRewrite* parser)
    : clientFamily_(clientFamily), settings_(settings), maxRows_(maxRows), metadata_(rewrite::orDefault(metadata)),
      subjectArea_(rewrite::orDefault(subjectArea)), reports_(rewrite::orDefault(reports)),
      parser_(rewrite::orDefault(parser))
{
}

int PowerBIRegexRewriter::ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt_PBI_Parser::ModifyQueryUsingRegex");
    // The rules read the columns of the statement's tables from its catalog.
    const grain::CatalogColumnsInScope catalogColumns(*metadata_);
    if (!request.options) {
        KSLOG(TL_ERROR, L"ModifyQueryUsingRegex : request without options");
        return -1;
    }
    QueryOptions& options = *request.options;
    // Read before any rule takes a limit out: a limited SELECT * is sent.
    options.rowLimited = rewrite::limitsItsRows(text) ? 1 : 0;
    // The columns numbered as rows are those this rewrite sends KSID in.
    options.ksidNumberedPlaces.clear();
    try {
        // A date-only timestamp escape gets a midnight time.
        static const Pattern dateOnlyTs = compile(L"(\\{ts '\\d{4}\\-\\d{2}\\-\\d{2})('\\})", Dialect::Perl, true);
        if (rewrite::holdsKeyword(text, L"{ts '", true))
            text = replaceEach(text, dateOnlyTs, [](auto group) { return group(1) + L" 00:00:00" + group(2); });

        options.reportsQuery = isReportQuery(text) ? 1 : 0;
        if (!text.empty() && clientFamily_ == 3) {
            // Qlik's SQL is sent in the form the parser writes.
            ParsedText parsed(text);
            if (parsed.block)
                text = parsed.sql();
        }
        if (!text.empty() && !options.reportsQuery)
            RemoveParentTblName(text, settings_.ShowFolderInTableName);
        if (!rewrite::readCatalogAndEscapes(request, text, *metadata_, L"ModifyQueryUsingRegex"))
            return -1;
        // The bare names of a block's own ORDER BY are qualified with its
        // table below: an item's alias there is written as its item first.
        grain::writeOrderByAliasesAsTheirItems(text);
        // Note_report_derived_table: shapes the report rewrites cannot keep.
        int derived = 0;
        if (reportrewrite::rewriteOverDerivedReport(request, text, *metadata_, clientFamily_, settings_, maxRows_,
                                                    derived))
            return derived;

        // A sub-query's row limit stays with its block (modifyQuery), with
        // the order that says which rows it keeps.
        int rc = modifyQuery(request, text);
        if (options.ignored)
            return rc;
        if (rc < 0) {
            KSLOGBLOCK(TL_ERROR, L"ExecuteSqlQuery-> Modified query failed: ", text);
            rewrite::clearResult(request);
            return -1;
        }
        KSLOGBLOCK(TL_INFO3, L"ExecuteSqlQuery-> Modified query: ", text);

        SubjectAreaInfo record;
        metadata_->GetTableMetaData(std::wstring(text), record);
        // Reports with a numeric column need the parser route.
        if (record.flag3 && options.reportsQuery) {
            request.useParser = true;
            return -1;
        }
        rc = rewrite::answerOrExpandSelectStar(request, text, *metadata_, settings_);
        if (rc >= 0)
            return rc;
        return modifyReportOrSubjectQuery(request, text, record);
    } catch (const rewrite::RefusedStatement& e) {
        return rewrite::refuseStatement(request, e.message(), L"ModifyQueryUsingRegex");
    } catch (const std::exception& e) {
        // A failure below the rules' own handlers (catalog lookups, memory):
        // nothing half-rewritten is sent, and the user is told why.
        KSLOG(TL_ERROR, L"ModifyQueryUsingRegex : Exception : [%hs]", e.what());
        return rewrite::refuseStatement(request, rewrite::failedStepMessage(L"ModifyQueryUsingRegex", e),
                                        L"ModifyQueryUsingRegex");
    }
}

int PowerBIRegexRewriter::modifyQuery(QueryRequest& request, std::wstring& text)
{
    try {
        rewrite::stepPoint(L"CKSQuorvaneStmt_PBI::ProcessQuery");
        static const Pattern subQuery = compile(L"(\\s+)(FROM|JOIN)(\\s+\\(\\s*)", Dialect::Ecma, true);
        static const Pattern selectTop = compile(L"\\b(SELECT\\s+TOP\\s+)(\\d+)\\b", Dialect::Perl, true);

        replaceDummyColumn(text, *request.options);
        // A TOP of one UNION branch limits that branch, not the result; a
        // sub-query's TOP or LIMIT limits that sub-query.
        rewrite::limitBranchTops(text);
        const bool limitedBelow = keepSubQueryLimits(text);
        // The outermost ORDER BY stays (with TOP n it says which n rows), by
        // the positions of the select items so that the flattened statement
        // can take it; one that orders by anything else keeps the nesting. A
        // report query's is put back after the report rewrite.
        std::wstring outerOrderBy;
        const bool report = isReportQuery(text);
        bool flat = true;
        reportOrder_.clear();
        if (rewrite::holdsKeyword(text, L"order by", true)) {
            if (request.options->reportsQuery)
                ParserQueryRewriter::cutOuterOrderBy(text, &reportOrder_);
            flat = report || ParserQueryRewriter::outerOrderByOrdinals(text, outerOrderBy);
            if (!outerOrderBy.empty())
                ParserQueryRewriter::cutOuterOrderBy(text);
            // A set operation's ORDER BY stands after its last branch and
            // belongs to the whole; the parse tree hangs it on a branch, so
            // the blocks as the text reads them decide.
            if (flat)
                dropOrderByClauses(text, true);
            else if (limitedBelow || isSetOperation(text))
                dropOrderByClauses(text, false);
            else
                ParserQueryRewriter::removeInnerOrderByClauses(text);
        }

        Match m;
        std::wstring masked;
        if (rewrite::holdsKeyword(text, L"top", true) && rewrite::searchOutsideQuotes(text, selectTop, &m, &masked)) {
            maxRows_ = static_cast<uint64_t>(
                rewrite::leadingRowCount(text, static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2))));
            // TOP 0: the columns and no row (0 is no row cap).
            if (maxRows_ == 0)
                request.kind = REQUEST_SCHEMA;
            text = rewrite::replaceAllOutsideQuotes(text, selectTop, L"select ");
        }

        // Tables the flat statement would read as one (a self-join, or
        // subject areas joined) keep the nesting and their join conditions,
        // and grouping levels keep theirs. A level read through its alias
        // ("_"."Region", "$Outer"."Region") keeps the nesting too: the flat
        // statement would name that alias as a table, or not at all.
        if (flat && !limitedBelow && !isReportQuery(text) && rewrite::searchOutsideQuotes(text, subQuery) &&
            !SubjectAreaNormaliser::readsTablesApart(text) && !groupsBelowTheTop(text) &&
            !SubjectAreaNormaliser::readsThroughAliases(text)) {
            KSFUNC(TL_FUNC, "CKSQuorvaneStmt_PBI::modifyQuery");
            // Note_flattening_failure: a flattening that fails part-way leaves
            // the text it started from; the per-block rules still run, so no
            // half-flattened SQL is ever sent.
            const std::wstring before = text;
            try {
                rewrite::stepPoint(L"CKSQuorvaneStmt_PBI::modifyQueryWithOutParser");
                powerbi::modifyQueryWithOutParser(text);
            } catch (const rewrite::RegexFailure& e) {
                rewrite::logRegexFailure(L"CKSQuorvaneStmt_PBI::modifyQueryWithOutParser", e);
                text = before;
            } catch (const std::exception& e) {
                KSLOG(TL_ERROR, L"CKSQuorvaneStmt_PBI::modifyQueryWithOutParser : Exception : [%hs]", e.what());
                text = before;
            }
        }
        ParserQueryRewriter::putOuterOrderBy(text, outerOrderBy);
        return ModifySqlQuery_PowerBI(request, text);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // The row limits and the ORDER BY were taken out part way.
        rewrite::failStep(L"CKSQuorvaneStmt_PBI::ProcessQuery", e);
    }
}

void PowerBIRegexRewriter::replaceDummyColumn(std::wstring& text, QueryOptions& options)
{
    static const Pattern dummyAs =
        compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSCOL_DONOT_USE\")(\\s+AS\\s+)", Dialect::Ecma, true);
    static const Pattern dummy =
        compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSCOL_DONOT_USE\")", Dialect::Ecma, true);
    if (!rewrite::holdsKeyword(text, L"\"kscol_donot_use\"", true))
        return;
    const size_t before = text.size();
    // Quoted names are matched, literals and comments never.
    text = rewrite::replaceAllOutsideLiterals(text, dummyAs, L"1 AS ");
    text = rewrite::replaceAllOutsideLiterals(text, dummy, L"1");
    if (text.size() != before)
        options.reportsMetadataCondition = 1; // the dummy column was replaced
}

void PowerBIRegexRewriter::removeGroupBy(std::wstring& text)
{
    if (!rewrite::holdsKeyword(text, L"group", true))
        return;
    // A block that selects one item and groups by it alone (no comma of
    // the block's own select list or GROUP BY; one of a function's
    // arguments, a literal or another block is none) groups nothing the
    // server's own grouping does not: its GROUP BY goes. One that groups by
    // anything else, or that a HAVING needs, stays (without it a sum would
    // become a total).
    rewrite::dropGroupByKeepingGrainEverywhere(text, true);
    // The ordinals of the GROUP BYs that stay name their block's items.
    RegexQueryRewriter generic(clientFamily_, 0, settings_, maxRows_, metadata_, subjectArea_, reports_, parser_);
    generic.UpdateGroupByInfo(text);
}

void PowerBIRegexRewriter::addMetadataCondition(QueryRequest& request, std::wstring& text)
{
    if (request.kind != 1)
        return;
    try {
        rewrite::stepPoint(L"ModifyQueryForWhereClause_PowerBI");
        const bool wanted = ParserQueryRewriter::queryUsesConfiguredSubjectArea(text, settings_.WhereExclusion);
        request.options->usesConfiguredSubjectArea = wanted ? 1 : 0;
        // The statement's own WHERE (each branch's of a set operation);
        // never a sub-query's (a condition that selects nothing there
        // would turn NOT IN / NOT EXISTS into every row), nor a literal's.
        if (wanted)
            powerbi::addStatementCondition(text, L" WHERE " + settings_.WhereCondition, false);
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // A request for the columns without its condition makes the server
        // run the whole statement, and a probe meant to read no row reads
        // them.
        rewrite::failStep(L"ModifyQueryForWhereClause_PowerBI", e);
    }
}

int PowerBIRegexRewriter::ModifySqlQuery_PowerBI(QueryRequest& request, std::wstring& text)
{
    QueryOptions& options = *request.options;
    try {
        options.ignored = 0;
        rewrite::stepPoint(L"ModifySqlQuery_PowerBI");
        if (rewrite::isClientProbe(text, false)) {
            KSLOG(TL_INFO, L"query ignored...");
            options.ignored = 1;
            return -1;
        }
        if (rewrite::replaceSumOneProbe(text))
            request.kind = REQUEST_SCHEMA;

        static const Pattern limit = compile(rewrite::kLimitClause, Dialect::Ecma, true);
        // A sub-query's TOP is its own FETCH FIRST; the statement's own TOP
        // went to the row cap (modifyQuery) and goes from the text.
        keepSubQueryLimits(text);
        if (rewrite::holdsKeyword(text, L"top", true)) {
            const std::vector<queryblocks::Block> blocks = queryblocks::read(text);
            if (!blocks.empty() && blocks[0].top.present())
                text.replace(blocks[0].top.begin, blocks[0].top.size(), L" ");
        }
        rewrite::dropKsidJoinConditions(text);
        // The server takes no LIMIT: its count becomes the statement's row
        // limit, so the client still gets no more rows than it asked for;
        // an OFFSET is sent in the server's words (OFFSET m ROWS), and the
        // statement's own FETCH caps the rows too.
        if (rewrite::holdsRowClauseWord(text)) {
            int64_t limited = 0;
            rewrite::rewriteLimitClauses(text, limit, limited);
            limited = rewrite::withOuterFetchFirst(text, limited);
            if (limited == rewrite::kNoRows)
                request.kind = REQUEST_SCHEMA; // LIMIT 0: the columns only
            else if (limited > 0)
                maxRows_ =
                    maxRows_ == 0 ? static_cast<uint64_t>(limited) : std::min(maxRows_, static_cast<uint64_t>(limited));
        }
        rewrite::dropHavingCountProbes(text);
        rewrite::rewriteCurrentDateFunctions(text);

        modifyQueryforCount(text);
        if (rewrite::mentionsKsidJoinGroupingOrAlias(text))
            options.ksidReplaced = 1;
        removeGroupBy(text);
        addMetadataCondition(request, text);
        return 0;
    } catch (const rewrite::RefusedStatement&) {
        throw;
    } catch (const std::exception& e) {
        // KSID, counts, row limits or GROUP BY of the block stopped part way.
        rewrite::failStep(L"ModifySqlQuery_PowerBI", e);
    }
}

void PowerBIRegexRewriter::modifyQueryforCount(std::wstring& text)
{
    try {
        rewrite::stepPoint(L"modifyQueryforCount");
        static const Pattern fromTable = compile(L"(from\\s*)((\\\"[^\\\"]*\\\"[\\.0-9]*)+)", Dialect::Perl, true);
        if (!rewrite::holdsKeyword(text, L"\"ksid\"", true))
            return;
        // A converted count of the rows (the grain rule says which counts
        // count rows), read in the code: the words in a literal or a
        // comment are no count.
        if (!grain::convertsARowCount(text))
            return;
        std::wstring copy = text;
        const std::wstring sub = powerbi::cutFromSubQuery(copy);
        // The sub-query selects "KSID" and tests it for null: the keywords
        // in any case with any blanks or line ends between the words, read
        // in the code; the name exactly as written.
        // (On the code a name reads "xxxx", its text checked on the sub-query.)
        static const Pattern selectKsid = compile(L"(?<![\\w])select\\s+\"xxxx\"", Dialect::Perl, true);
        static const Pattern whenKsidNull =
            compile(L"(?<![\\w])when\\s+\"xxxx\"\\s+is\\s+null(?![\\w])", Dialect::Perl, true);
        Match m;
        std::wstring masked;
        if (!codeNamesKsid(sub, selectKsid) || !codeNamesKsid(sub, whenKsidNull) ||
            !rewrite::searchOutsideQuotes(sub, fromTable, &m, &masked))
            return;
        const std::wstring from = sub.substr(static_cast<size_t>(m.position(static_cast<int>(0))),
                                             static_cast<size_t>(m.length(static_cast<int>(0))));
        text = L"select 10 as \"C1\", 10 as \"C2\"  " + from;
    } catch (const std::exception& e) {
        // The count of rows is what the statement asks for.
        rewrite::failStep(L"modifyQueryforCount", e);
    }
}

void PowerBIRegexRewriter::replaceCountColumn(std::wstring& text)
{
    try {
        rewrite::stepPoint(L"replaceCountColumn");
        static const Pattern countAs = compile(L"((count\\(1\\))(\\sas\\s)(\\\"[^\\\"]*\\\"))", Dialect::Perl, true);
        if (rewrite::holdsKeyword(text, L"count(1)", true) && rewrite::searchOutsideQuotes(text, countAs))
            modifyCountColumn(text);
    } catch (const std::exception& e) {
        // The rule only looks (modifyCountColumn sends count(1) as it is):
        // the text is unchanged.
        KSLOGBLOCKA(TL_ERROR, L"replaceCountColumn-> Exception :", std::string(e.what()));
    }
}

void PowerBIRegexRewriter::modifyCountColumn(std::wstring& text)
{
    KSFUNC(TL_FUNC, "modifyCountColumn");
    try {
        static const Pattern listThenCount = compile(
            L"((\\s*select\\s*)((\\\"[^\\\"]*\\\"[\\.0-9]*)+))+(\\s*,)(\\s*)((count\\(1\\))(\\sas\\s)(\\\"[^\\\"]*"
            L"\\\"))(\\s*)(from)",
            Dialect::Perl, true);
        if (!rewrite::searchOutsideQuotes(text, listThenCount))
            return;
        // count(1) after a list of columns counts the rows of each group and
        // is sent as it is: a count of the column before it would leave out
        // the rows where that column is NULL.
        KSLOGBLOCK(TL_INFO, L"ExecuteSqlQuery: modifyCountColumn query: ", text);
    } catch (const rewrite::RegexFailure& e) {
        // Only a look: the text is unchanged.
        logCountFailure(L"modifyCountColumn", e, e.regexError());
    } catch (const std::exception& e) {
        logCountFailure(L"modifyCountColumn", e, false);
    }
}

int PowerBIRegexRewriter::modifyReportOrSubjectQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    const bool report = request.options && request.options->reportsQuery;
    int rc = 0;
    if (report) {
        // The Power BI and Qlik report rewrite brings its own filter-query test.
        auto* own = dynamic_cast<PowerBIReportRewrite*>(reports_);
        std::wstring order;
        if (!powerbi::prepareReportOrder(reports_, text, reportOrder_, order))
            return rewrite::refuseStatement(request, rewrite::kReportOrderMessage, L"ModifyReportsQuery");
        if (own ? own->isReportsFilterQuery(text) : parser_->isReportsFilterQueryUsingParser(text))
            rc = reports_->ModifyReportsQueryforfilterquery(text, record, settings_.UseWSDLv5 == 1);
        else
            rc = reports_->ModifyReportsQuery(request, text, record);
        if (rewrite::refuseFailedReportRewrite(request, record, rc, L"ModifyReportsQuery"))
            return -1;
        if (!powerbi::restoreReportOrder(reports_, text, order))
            return rewrite::refuseStatement(request, rewrite::kReportOrderMessage, L"ModifyReportsQuery");
        if (!powerbi::reportColumnsKept(reports_))
            return rewrite::refuseStatement(request, rewrite::kReportColumnsMessage, L"ModifyReportsQuery");
        if (!record.item.reportSqlPrefix.empty())
            text.insert(0, record.item.reportSqlPrefix);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Reports Query:", text);
        return rc;
    }
    // A count that names no column reads the table by its columns.
    SubjectAreaNormaliser::countRowsOfTableColumns(text, record);
    // A CROSS JOIN pairs every row of one side with every row of the other:
    // the subject-area step would read its tables as one subject-area FROM,
    // joined by the server's own model. The statement keeps its FROM as
    // written, each CROSS JOIN the INNER JOIN with an always-true condition
    // that the server takes (as on the generic route).
    if (crossJoins(text))
        RegexQueryRewriter::ModifyCrossJoin(text);
    else
        subjectArea_->ModifySubjectAreaQueryWithCatalog(text, record);
    replaceCountColumn(text);
    KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Subject Query:", text);
    if (request.options)
        ParserQueryRewriter::replaceKsidReferencesNoting(text, request.options->ksidNumberedPlaces);
    else
        ParserQueryRewriter::replaceKsidReferences(text);
    ParserQueryRewriter::removeKsidJoinConditions(text);
    return rc;
}
