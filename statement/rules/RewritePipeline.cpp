#include "statement/rules/RewritePipeline.h"

#include "core/MsFormat.h"
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "statement/reports/ReportDerivedTable.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/QueryBlocks.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"
#include "statement/rules/SelectStar.h"
#include "statement/rules/SubjectAreaNormaliser.h"

#include <algorithm>
#include <vector>

namespace rewrite
{

namespace
{

constexpr wchar_t kPieceOpen = 0xFDD0;
constexpr wchar_t kPieceClose = 0xFDD1;

} // namespace

bool holdsPieceMarks(const std::wstring& text)
{
    return text.find(kPieceOpen) != std::wstring::npos || text.find(kPieceClose) != std::wstring::npos;
}

namespace
{

// The derived tables of the text that no other derived table holds, in text
// order, each as the part between its own parentheses: the query whole, with
// any pair of parentheses of its own. A derived table is one by its place in
// a FROM clause (after FROM, JOIN, LATERAL or a comma of the FROM list; a
// comment before it changes nothing), found at any depth (inside an IN,
// EXISTS or scalar sub-query, a WITH body, a set-operation branch).
std::vector<queryblocks::Range> outerDerivedTables(const std::wstring& text)
{
    std::vector<queryblocks::Range> found;
    if (!holdsKeyword(text, L"from", true))
        return found;
    const std::shared_ptr<const std::vector<queryblocks::Block>> kept = queryblocks::readKept(text);
    const std::vector<queryblocks::Block>& blocks = *kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const queryblocks::Block& block = blocks[i];
        if (block.place != queryblocks::Place::DerivedTable)
            continue;
        bool held = false;
        for (int p = block.parent; p > 0 && !held; p = blocks[static_cast<size_t>(p)].parent)
            held = blocks[static_cast<size_t>(p)].place == queryblocks::Place::DerivedTable;
        if (held)
            continue;
        found.push_back(block.brackets.present() ? block.brackets : block.text);
    }
    std::sort(found.begin(), found.end(),
              [](const queryblocks::Range& a, const queryblocks::Range& b) { return a.begin < b.begin; });
    return found;
}

std::wstring pieceMark(size_t id)
{
    return std::wstring(1, kPieceOpen) + std::to_wstring(id) + kPieceClose;
}

} // namespace

bool cutFirstSubQuery(std::wstring& text, size_t id, std::wstring& piece)
{
    const std::vector<queryblocks::Range> tables = outerDerivedTables(text);
    if (tables.empty())
        return false;
    const queryblocks::Range& first = tables.front();
    piece = text.substr(first.begin, first.size());
    text.replace(first.begin, first.size(), pieceMark(id));
    return true;
}

size_t cutSubQueries(std::wstring& text, size_t firstId, std::vector<std::wstring>& pieces)
{
    const std::vector<queryblocks::Range> tables = outerDerivedTables(text);
    pieces.clear();
    pieces.reserve(tables.size());
    for (const queryblocks::Range& r : tables)
        pieces.push_back(text.substr(r.begin, r.size()));
    // Last first: the places of the earlier ones stay valid.
    for (size_t k = tables.size(); k-- > 0;)
        text.replace(tables[k].begin, tables[k].size(), pieceMark(firstId + k));
    return tables.size();
}

bool putPiecesBack(const std::wstring& blocks, const std::map<size_t, std::wstring>& pieces, std::wstring& out,
                   std::wstring& problem)
{
    out.clear();
    out.reserve(blocks.size());
    size_t used = 0;
    size_t at = 0;
    for (;;) {
        const size_t open = blocks.find(kPieceOpen, at);
        if (open == std::wstring::npos)
            break;
        const size_t close = blocks.find(kPieceClose, open);
        const std::wstring digits = close == std::wstring::npos || close - open > 12
                                        ? std::wstring()
                                        : blocks.substr(open + 1, close - open - 1);
        if (!isDigits(digits)) {
            problem = L"damaged sub-query mark";
            return false;
        }
        const size_t number = static_cast<size_t>(std::stoull(digits));
        const auto piece = pieces.find(number);
        if (piece == pieces.end()) {
            problem = msFormat(L"sub-query %zu is missing", number);
            return false;
        }
        out.append(blocks, at, open - at);
        out += piece->second;
        ++used;
        at = close + 1;
    }
    out.append(blocks, at, std::wstring::npos);
    if (used != pieces.size()) {
        problem = L"a sub-query lost its place";
        return false;
    }
    return true;
}

bool isTopOneStarProbe(const std::wstring& text, const Pattern& topOneStar)
{
    Match m;
    std::wstring masked;
    if (!searchOutsideQuotes(text, topOneStar, &m, &masked))
        return false;
    // The rest of the block the match begins: up to the parenthesis that
    // closes it, sub-queries below it left out.
    static const wchar_t* const kClauses[] = {L"WHERE", L"ORDER", L"GROUP", L"HAVING", L"JOIN", L"FETCH", L"LIMIT"};
    int depth = 0;
    size_t i = static_cast<size_t>(m.position(static_cast<int>(0)) + m.length(static_cast<int>(0)));
    while (i < masked.size()) {
        const wchar_t c = masked[i];
        if (c == L'(') {
            ++depth;
        } else if (c == L')') {
            if (--depth < 0)
                break;
        } else if (depth == 0 && (iswalpha(c) || c == L'_') &&
                   (i == 0 || !(iswalnum(masked[i - 1]) || masked[i - 1] == L'_'))) {
            size_t end = i;
            while (end < masked.size() && (iswalnum(masked[end]) || masked[end] == L'_'))
                ++end;
            const std::wstring word = asciiUpper(masked.substr(i, end - i));
            for (const wchar_t* clause : kClauses)
                if (word == clause)
                    return false; // a query of rows that asks for the first one
            i = end;
            continue;
        }
        ++i;
    }
    return true;
}

int splitSubQueries(QueryRequest& request, std::wstring& text, int depth, const SplitterSetup& setup,
                    const std::function<int(std::wstring&, bool)>& block)
{
    int rc = 0;
    try {
        stepPoint(setup.name);
        if (depth < 0 && holdsPieceMarks(text)) {
            KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", setup.errorName,
                  "the query holds characters reserved for internal use");
            return -1;
        }
        static const Pattern topOneStar = compile(L"(SELECT\\s+TOP\\s+)(1\\s+\\*)", Dialect::Ecma, false);
        static const Pattern topOneStarAnySpacing = compile(L"(SELECT\\s+TOP\\s*)(1\\s*\\*)", Dialect::Ecma, false);

        std::wstring w(text);
        if (depth < 0) {
            // The quoted name only: a literal or a comment holding it is
            // the client's text.
            const size_t jtest = sqllexis::keptWithoutLiterals(w).find(L"\"jtest\"");
            if (jtest != std::wstring::npos && jtest > 0)
                request.kind = REQUEST_SCHEMA;
        }
        if (w.find(L"TOP") != std::wstring::npos &&
            isTopOneStarProbe(w, setup.topOneStarAnySpacing ? topOneStarAnySpacing : topOneStar)) {
            request.kind = REQUEST_SCHEMA;
            // The client is told that no row was read.
            if (request.options)
                request.options->topOneStarSchemaOnly = 1;
        }
        const int d = depth + 1;
        if (d > setup.maxNesting) {
            KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", setup.errorName, "derived tables nested too deep");
            return -1;
        }

        std::map<size_t, std::wstring> pieces;
        std::vector<std::wstring> cut;
        // Every derived table of this level at once, from one reading of
        // the blocks.
        if (cutSubQueries(w, 0, cut) == 0)
            return block(text, depth < 0);
        for (size_t id = 0; id < cut.size(); ++id) {
            std::wstring& s = cut[id];
            // A derived table with a row limit keeps its ORDER BY: the block's
            // rewrite writes the limit after it as FETCH FIRST, so the rows it
            // gives are the first ones in the client's order.
            KSLOGBLOCK(TL_INFO, msFormat(L"SubQuery:%d, Query:", d), s);
            rc = splitSubQueries(request, s, d, setup, block);
            if (rc >= 0)
                pieces[id] = std::move(s);
        }
        if (rc < 0)
            return rc;
        rc = block(w, depth < 0);
        if (rc < 0)
            return rc;
        std::wstring out, problem;
        if (!putPiecesBack(w, pieces, out, problem)) {
            KSLOG(TL_ERROR, L"%ws : Exception : [%ws]", setup.errorName, problem);
            return -1;
        }
        text.swap(out);
        return rc;
    } catch (const RefusedStatement&) {
        throw;
    } catch (const RegexFailure& e) {
        // Some derived tables rewritten and others not: nothing of it is sent.
        failStep(setup.name, e);
    } catch (const std::exception& e) {
        failStep(setup.errorName, e);
    }
}

template <class Interface> Interface* givenOrDefault(Interface* given)
{
    static Interface fallback;
    return given ? given : &fallback;
}

TableMetadataLookup* orDefault(TableMetadataLookup* given)
{
    return givenOrDefault(given);
}

SubjectAreaQueryRewrite* orDefault(SubjectAreaQueryRewrite* given)
{
    return givenOrDefault(given);
}

ReportQueryRewrite* orDefault(ReportQueryRewrite* given)
{
    return givenOrDefault(given);
}

ParserAssistedRewrite* orDefault(ParserAssistedRewrite* given)
{
    return givenOrDefault(given);
}

int finishRewrite(QueryRequest& request, std::wstring& text, int rc, const wchar_t* name, TableMetadataLookup& metadata,
                  const RewriteSettings& settings, const std::function<int(SubjectAreaInfo&)>& finish)
{
    QueryOptions& options = *request.options;
    if (options.ignored)
        return rc;
    if (rc < 0) {
        KSLOGBLOCK(TL_ERROR, L"Modified query failed: ", text);
        clearResult(request);
        return -1;
    }
    KSLOGBLOCK(TL_INFO3, L"ExecuteSqlQuery-> Modified query: ", text);
    SubjectAreaInfo record;
    metadata.GetTableMetaData(std::wstring(text), record);
    if (!options.reportsQuery && !record.tablesLoaded) {
        static const wchar_t kNoSubjectArea[] =
            L"The Subject Area does not exist. \nPlease enter a valid Subject Area / verify the user has "
            L"permission to access the Subject Area.";
        KSLOG(TL_ERROR, L"%ws -> GetTableMetaData [%ws]", name, kNoSubjectArea);
        // The user gets the reason, not only that the query did not run.
        if (request.error && request.error->message.empty())
            request.error->message = kNoSubjectArea;
        return -1;
    }
    const int answered = answerOrExpandSelectStar(request, text, metadata, settings);
    if (answered >= 0)
        return answered;
    return finish(record);
}

bool refuseFailedReportRewrite(QueryRequest& request, const SubjectAreaInfo& record, int rc, const wchar_t* name)
{
    if (rc >= 0)
        return false;
    // A report that could not be loaded has no SQL or no columns: the user
    // is told so, and the catalog path never reaches the server.
    const bool missing =
        record.item.reportSql.empty() || record.tables.empty() || record.tables.front().columns.empty();
    if (missing) {
        KSLOG(TL_ERROR, L"%ws -> GetTableMetaData [%ws]", name, kNoReportMessage);
        if (request.error && request.error->message.empty())
            request.error->message = kNoReportMessage;
    } else {
        KSLOG(TL_ERROR, L"%ws : the report query could not be rewritten", name);
    }
    clearResult(request);
    return true;
}

int rewriteForCatalogEntry(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                           const RewriteSettings& settings, ParserAssistedRewrite& parser, ReportQueryRewrite& reports,
                           SubjectAreaQueryRewrite& subjectArea)
{
    static const Pattern crossJoin = compile(L"(\\s+)(CROSS\\s+JOIN\\s*)", Dialect::Perl, true);
    if (request.options && request.options->reportsQuery) {
        const int rc = parser.isReportsFilterQueryUsingParser(text)
                           ? reports.ModifyReportsQueryforfilterquery(text, record, settings.UseWSDLv5 == 1)
                           : reports.ModifyReportsQuery(request, text, record);
        if (refuseFailedReportRewrite(request, record, rc, L"ModifyReportsQuery"))
            return -1;
        if (!record.item.reportSqlPrefix.empty())
            text.insert(0, record.item.reportSqlPrefix);
        KSLOGBLOCK(TL_INFO2, L"Modified Reports Query :", text);
    } else {
        // The subject-area rewrite may qualify the columns anew: a column
        // the client did not alias keeps its own name.
        const std::wstring before = text;
        // A count of rows that names no column of its one table reads the
        // table by its columns, as on the Power BI and Qlik routes: the
        // server resolves no FROM of a table under an alias by itself (a
        // distinct count of the driver's KSID is such a count by now).
        SubjectAreaNormaliser::countRowsOfTableColumns(text, record);
        subjectArea.ModifySubjectAreaQueryWithCatalog(text, record);
        if (text != before)
            reportrewrite::nameResultColumns(text);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Subject Query:", text);
    }
    if (holdsKeyword(text, L"cross", true) && searchOutsideQuotes(text, crossJoin))
        RegexQueryRewriter::ModifyCrossJoin(text);
    return 0;
}

int refuseStatement(QueryRequest& request, const std::wstring& reason, const wchar_t* name)
{
    KSLOG(TL_ERROR, L"%ws : [%ws]", name, reason);
    if (request.error && request.error->message.empty())
        request.error->message = reason;
    clearResult(request);
    return -1;
}

void clearResult(QueryRequest& request)
{
    if (request.resultSet) {
        request.resultSet->columns().clear();
        request.resultSet->rows().clear();
    }
}

int guardedRewrite(QueryRequest& request, const std::wstring& text, const wchar_t* name,
                   const std::function<int(QueryOptions&)>& steps)
{
    if (!request.options) {
        KSLOG(TL_ERROR, L"%ws : request without options", name);
        return -1;
    }
    QueryOptions& options = *request.options;
    options.rowLimited = limitsItsRows(text) ? 1 : 0;
    try {
        return steps(options);
    } catch (const RefusedStatement& e) {
        return refuseStatement(request, e.message(), name);
    } catch (const std::exception& e) {
        // Nothing half-rewritten is sent, and the user is told why.
        KSLOG(TL_ERROR, L"%ws : Exception : [%hs]", name, e.what());
        return refuseStatement(request, failedStepMessage(name, e), name);
    }
}

} // namespace rewrite
