/*
 * Turns a client tool's SQL text into text the server accepts, by pattern rules applied in place.
 * A query passes through three stages: split into blocks, rewrite block by block, then adapt the
 * joined text to a report or a subject area once the metadata has been looked up. Derived tables
 * are handled from the inside out, with the enclosing block last, and numbered marks hold their
 * places meanwhile. The blocks share the request's options and kind as well as the rewriter's row
 * limit, so what a later block writes there replaces what an earlier one left. A negative return
 * code means the text must not be sent; options.ignored tells a recognised probe from a real
 * failure.
 */
#include "statement/RegexQueryRewriter.h"

#include "core/CBIConfig.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "statement/ReportReferences.h"
#include "statement/RewriteRegex.h"
#include "statement/RewriteSupport.h"

#include <map>

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::search;

namespace
{

// Note on sub-query pieces: the splitter cuts every derived table out of its
// parentheses and leaves a numbered mark in its place, "\uFDD0" number
// "\uFDD1" (Unicode noncharacters, which never occur in interchange text).
// The rewritten pieces are put back by their marks, so a piece can neither
// land at the wrong place nor be lost: a mark whose piece is missing, or a
// piece whose mark has gone, fails the rewrite.
constexpr wchar_t kPieceOpen = 0xFDD0;
constexpr wchar_t kPieceClose = 0xFDD1;

// Matched as plain substrings, with case and spacing exactly as written here. One hit anywhere in
// a block makes ProcessQuery set options.ignored and return -1, so a new entry must not be able to
// turn up in a real query.
const wchar_t* const kProbeTexts[] = {
    L"CREATE LOCAL",    L"INSERT INTO",     L"CREATE INDEX", L"DROP TABLE",
    L"AS \"SUBQUERY\"", L"AS \"CHECKTOP\"", L"AS CHECKTEMP", L"SELECT \"SUBCOL\" AS \"COL\"",
};

bool contains(const std::wstring& text, const wchar_t* what)
{
    return text.find(what) != std::wstring::npos;
}

// Puts the pieces back at their marks. False when a mark has no piece or a
// piece has no mark.
bool reassemble(const std::wstring& blocks, const std::map<size_t, std::wstring>& pieces, std::wstring& out,
                std::wstring& problem)
{
    // Copies the stretches between marks and puts the piece in place of each mark. With piece 0 =
    // SELECT b FROM t, the text SELECT a FROM (mark 0) x becomes SELECT a FROM (SELECT b FROM t)
    // x. Inserted text is not scanned again; nested marks were already resolved when the piece
    // itself was processed.
    out.clear();
    out.reserve(blocks.size());
    size_t used = 0;
    size_t at = 0;
    for (;;) {
        const size_t open = blocks.find(kPieceOpen, at);
        if (open == std::wstring::npos)
            break;
        const size_t close = blocks.find(kPieceClose, open);
        // The distance counts the digits plus one, so a mark holds 1 to 11 digits. The bound also
        // keeps a stray opening mark from pairing with a closing one far away.
        if (close == std::wstring::npos || close == open + 1 || close - open > 12) {
            problem = L"damaged sub-query mark";
            return false;
        }
        size_t number = 0;
        for (size_t i = open + 1; i < close; ++i) {
            if (blocks[i] < L'0' || blocks[i] > L'9') {
                problem = L"damaged sub-query mark";
                return false;
            }
            number = number * 10 + static_cast<size_t>(blocks[i] - L'0');
        }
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
    // Numbers are unique within one level, so a smaller count of marks means some rule removed a
    // stretch of the block that held one. With two pieces and one mark left, the rewrite fails
    // instead of sending a query without that sub-query.
    if (used != pieces.size()) {
        problem = L"a sub-query lost its place";
        return false;
    }
    return true;
}

// End of the derived table's alias that starts at pos (after its closing
// parenthesis): a quoted name or a plain word, with or without AS; npos when
// there is none.
size_t derivedTableAliasEnd(const std::wstring& text, size_t pos)
{
    // Returns the index just after the alias, which is where ModifyCrossJoin inserts its ON
    // clause.
    auto skipBlanks = [&](size_t i) {
        while (i < text.size() && isWhiteSpaceChar(text[i]))
            ++i;
        return i;
    };
    auto isWordChar = [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_' ||
               c == L'$' || c == L'#' || c == L'@' || c > 0x7F;
    };
    auto wordEnd = [&](size_t i) {
        while (i < text.size() && isWordChar(text[i]))
            ++i;
        return i;
    };
    size_t i = skipBlanks(pos);
    size_t end = wordEnd(i);
    // Setting bit 0x20 lowers an ASCII letter, so AS, As and as are alike. The blank after it is
    // required: a longer word such as ASSETS has a different length and stays an alias.
    if (end - i == 2 && (text[i] | 0x20) == L'a' && (text[i + 1] | 0x20) == L's' && end < text.size() &&
        isWhiteSpaceChar(text[end]))
        i = skipBlanks(end);
    if (i >= text.size())
        return std::wstring::npos;
    if (text[i] == L'"') {
        const size_t close = text.find(L'"', i + 1);
        return close == std::wstring::npos ? close : close + 1;
    }
    end = wordEnd(i);
    if (end == i || (text[i] >= L'0' && text[i] <= L'9'))
        return std::wstring::npos;
    // A word from this list means that the derived table has no alias and the next clause has
    // begun, as in ") WHERE x = 1". Taking it for an alias would put the ON clause after the
    // keyword WHERE.
    static const wchar_t* const kNotAnAlias[] = {L"ON",   L"WHERE", L"INNER", L"LEFT",   L"RIGHT", L"FULL",  L"CROSS",
                                                 L"JOIN", L"GROUP", L"ORDER", L"HAVING", L"UNION", L"FETCH", L"LIMIT"};
    std::wstring word = text.substr(i, end - i);
    for (wchar_t& c : word)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    for (const wchar_t* keyword : kNotAnAlias)
        if (word == keyword)
            return std::wstring::npos;
    return end;
}

// Drops columns and rows alike, so that a failed rewrite does not leave the caller with a
// half-filled result. A request without a result set is accepted.
void clearResult(QueryRequest& request)
{
    if (request.resultSet) {
        request.resultSet->columns().clear();
        request.resultSet->rows().clear();
    }
}

} // namespace

RewriteSettings RewriteSettings::fromConfig(const CBIConfigData& config)
{
    RewriteSettings s;
    s.SuppressSelectStar = config.SuppressSelectStar;
    s.ShowFolderInTableName = config.ShowFolderInTableName;
    s.UseWSDLv5 = config.UseWSDLv5;
    return s;
}

// The default lookup reads no catalog: it fills in no tables and reports success, because
// ModifyQueryUsingRegex refuses a subject-area query whose tablesLoaded is false.
void TableMetadataLookup::GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record)
{
    record.tablesLoaded = true;
}

// A negative value means "not answered here", so the query takes the normal path; zero or more
// would end the rewrite with that value as the result.
int TableMetadataLookup::handleSelectStar(const std::wstring& text)
{
    return -1;
}

// The four helpers are kept as plain pointers and not owned: the caller must keep them alive as
// long as the rewriter. Null selects the default helper.
RegexQueryRewriter::RegexQueryRewriter(int clientFamily, int clientType, const RewriteSettings& settings,
                                       uint64_t maxRows, TableMetadataLookup* metadata,
                                       SubjectAreaQueryRewrite* subjectArea, ReportQueryRewrite* reports,
                                       ParserAssistedRewrite* parser)
    : clientFamily_(clientFamily), clientType_(clientType), settings_(settings), maxRows_(maxRows), metadata_(metadata),
      subjectArea_(subjectArea), reports_(reports), parser_(parser)
{
    // One instance of each default serves all rewriters of the process, so the default classes
    // must not keep anything that belongs to a single query.
    static TableMetadataLookup defaultMetadata;
    static SubjectAreaQueryRewrite defaultSubjectArea;
    static ReportQueryRewrite defaultReports;
    static ParserAssistedRewrite defaultParser;
    if (!metadata_)
        metadata_ = &defaultMetadata;
    if (!subjectArea_)
        subjectArea_ = &defaultSubjectArea;
    if (!reports_)
        reports_ = &defaultReports;
    if (!parser_)
        parser_ = &defaultParser;
}

// Returns zero or more when the text is ready or the query was answered from metadata, and -1
// otherwise. The order matters: the block rules run first, so the metadata lookup and the report
// or subject-area rules see the reassembled text.
int RegexQueryRewriter::ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt2::ModifyQueryUsingRegex");
    if (!request.options) {
        KSLOG(TL_ERROR, L"ModifyQueryUsingRegex : request without options");
        return -1;
    }
    QueryOptions& options = *request.options;
    try {
        options.reportsQuery = isReportQuery(text) ? 1 : 0;
        if (!options.reportsQuery)
            RemoveParentTblName(text, settings_.ShowFolderInTableName);

        // Depth -1 marks the client's whole statement; the splitter raises it by one per level.
        const int rc = ProcessQuery(request, text, -1);
        if (rc >= 0)
            parser_->applyMetadataOnlyCondition(request, text);
        // Tested before the failure branch because a probe also comes back as -1. It must leave
        // without an error in the log and without its result set being cleared.
        if (options.ignored)
            return rc;
        if (rc < 0) {
            KSLOG(TL_ERROR, L"Modified query failed: ");
            if (mainTraceLog && mainTraceLog->enabled(TL_ERROR))
                mainTraceLog->writeLine(text);
            clearResult(request);
            return -1;
        }

        KSLOGBLOCK(TL_INFO3, L"ExecuteSqlQuery-> Modified query: ", text);
        SubjectAreaInfo record;
        metadata_->GetTableMetaData(std::wstring(text), record);
        // A report query goes on even when the lookup loaded no tables; a subject-area query needs
        // them and otherwise ends in the error below.
        if (options.reportsQuery || record.tablesLoaded) {
            options.skipSend = settings_.SuppressSelectStar != 0 ? 1 : 0;
            if (settings_.SuppressSelectStar != 0) {
                const int answered = metadata_->handleSelectStar(text);
                // An answer of zero or more means the lookup dealt with the query itself, so
                // sending is skipped and the answer returned. A negative one sets skipSend back to
                // 0 and the rewrite continues.
                options.skipSend = answered >= 0 ? 1 : 0;
                if (answered >= 0)
                    return answered;
            }
            return modifyQueryAfterMetaData(request, text, record);
        }
        KSLOG(TL_ERROR, L"ModifyQueryUsingRegex -> GetTableMetaData [%ws]",
              L"The Subject Area does not exist. \nPlease enter a valid Subject Area / verify the user has "
              L"permission to access the Subject Area.");
        return -1;
    } catch (const std::exception& e) {
        // A failure below the rules' own handlers (catalog lookups, memory):
        // nothing half-rewritten is sent.
        KSLOG(TL_ERROR, L"ModifyQueryUsingRegex : Exception : [%hs]", e.what());
        clearResult(request);
        return -1;
    }
}

int RegexQueryRewriter::ProcessQuery(QueryRequest& request, std::wstring& text, int depth)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ProcessQuery");
    // Checked only on the client's own text, since deeper calls receive parts of text that has
    // passed this test. A mark character from outside could otherwise be mistaken for the place of
    // a piece.
    if (depth < 0 && (text.find(kPieceOpen) != std::wstring::npos || text.find(kPieceClose) != std::wstring::npos)) {
        KSLOG(TL_ERROR, L"ProcessQueryForComplexSubQueries : Exception : [%hs]",
              "the query holds characters reserved for internal use");
        return -1;
    }
    return splitAndProcess(request, text, depth);
}

int RegexQueryRewriter::splitAndProcess(QueryRequest& request, std::wstring& text, int depth)
{
    int rc = 0;
    try {
        // Only a SELECT in parentheses directly after FROM or JOIN is cut out; one in a condition,
        // such as IN (SELECT ...), stays in its block. Group 4 is the SELECT itself, so its
        // position is where the piece starts, after the parenthesis.
        static const Pattern subQuery = compile(L"(\\s+)(FROM|JOIN)(\\s*\\(\\s*)(SELECT\\s+)", Dialect::Ecma, true);
        static const Pattern topOneStar = compile(L"(SELECT\\s+TOP\\s+)(1\\s+\\*)", Dialect::Ecma, false);
        static const Pattern topN = compile(L"(SELECT\\s+TOP\\s+[0-9]+)", Dialect::Ecma, false);

        std::wstring w(text);
        if (depth < 0) {
            const size_t jtest = w.find(L"\"jtest\"");
            if (jtest != std::wstring::npos && jtest > 0)
                request.kind = 1;
        }
        if (search(w, topOneStar))
            request.kind = 1;
        ++depth;
        // Bounds the recursion, because every derived table inside another adds a further round of
        // calls.
        if (depth > kMaxNesting) {
            KSLOG(TL_ERROR, L"ProcessQueryForComplexSubQueries : Exception : [%hs]", "derived tables nested too deep");
            return -1;
        }
        Match m;
        // With no derived table left, the block is rewritten directly in the caller's text.
        if (!search(w, subQuery, &m))
            return ProcessQuery(request, text);

        std::map<size_t, std::wstring> pieces;
        size_t number = 0;
        // Takes the leftmost match, hence the outer table of a nest, with its inner tables still
        // inside. In SELECT a FROM (SELECT b FROM t) x the piece is positions 15 to 29. The mark
        // then stands where SELECT stood, so the same place cannot match again and the loop ends.
        while (search(w, subQuery, &m)) {
            const size_t id = number++;
            const size_t start = static_cast<size_t>(m.position(4));
            const size_t close = rewrite::findClosingParen(w, start);
            // Without a closing parenthesis the piece runs to the end of the text.
            const size_t end = close == std::wstring::npos ? w.size() : close;
            std::wstring s = w.substr(start, end - start);
            w.replace(start, end - start, std::wstring(1, kPieceOpen) + std::to_wstring(id) + kPieceClose);

            // A TOP n derived table loses its ordering: the server takes no
            // ORDER BY in a derived table, and the row limit goes to the request.
            if (search(s, topN)) {
                const size_t orderBy = rewrite::findTopLevelOrderBy(s);
                if (orderBy != std::wstring::npos)
                    s.erase(orderBy);
            }
            KSLOG(TL_INFO, L"SubQuery:%d, Query:%ws", depth, s);

            // The piece goes through the same split, which resolves its own derived tables before
            // it returns. A piece that fails is not stored, so its mark later makes reassemble
            // fail even if the following pieces succeed.
            rc = ProcessQuery(request, s, depth);
            if (rc >= 0) {
                pieces[id] = std::move(s);
                // The enclosing block is processed once, after its last derived table has been cut
                // out. Its rules therefore see marks instead of inner SQL and cannot change a
                // piece a second time.
                if (!search(w, subQuery)) {
                    rc = ProcessQuery(request, w);
                    break;
                }
            }
        }

        if (rc >= 0) {
            std::wstring out, problem;
            if (!reassemble(w, pieces, out, problem)) {
                KSLOG(TL_ERROR, L"ProcessQueryForComplexSubQueries : Exception : [%ws]", problem);
                return -1;
            }
            // On this path the caller's text changes only here, after the pieces have all found
            // their places.
            text.swap(out);
        }
        return rc;
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(L"ProcessQuery", e);
    } catch (const std::exception& e) {
        KSLOG(TL_ERROR, L"ProcessQueryForComplexSubQueries : Exception : [%hs]", e.what());
    }
    return rc;
}

// Moves the row limit from the SQL text to maxRows_. For client family 1, SELECT TOP 100 a FROM t
// becomes "select  a FROM t FETCH FIRST 100 ROWS ONLY" and maxRows_ is 100; other families get no
// FETCH clause.
void RegexQueryRewriter::topAndLimit(std::wstring& text)
{
    static const Pattern top = compile(L"\\b(SELECT\\s+TOP\\s+)(\\d+)\\b", Dialect::Perl, true);
    static const Pattern limit = compile(L"\\b(LIMIT)(\\s+)([\"\\w]+)", Dialect::Perl, false);

    int64_t n = 0;
    Match m;
    // Declared out here so that the searched copy lives as long as the match. The match positions
    // are applied to text itself, so both must have the same character positions.
    std::wstring masked;
    if (rewrite::searchOutsideQuotes(text, top, &m, &masked)) {
        n = rewrite::leadingRowCount(text, static_cast<size_t>(m.position(2)), static_cast<size_t>(m.length(2)));
        text = rewrite::replaceAllOutsideQuotes(text, top, L"select ");
        if (clientFamily_ == 1)
            text += L" FETCH FIRST " + std::to_wstring(n) + L" ROWS ONLY";
    }
    // Runs after TOP, so when a block has both, the LIMIT count wins.
    if (rewrite::searchOutsideQuotes(text, limit, &m, &masked)) {
        n = rewrite::leadingRowCount(text, static_cast<size_t>(m.position(3)), static_cast<size_t>(m.length(3)));
        text = rewrite::replaceAllOutsideQuotes(text, limit, L" ");
    }
    // A count of zero leaves the earlier limit in force. Since the outer block is processed last,
    // its limit replaces one taken from a derived table.
    if (n != 0)
        maxRows_ = static_cast<uint64_t>(n);
}

// Applies the rules to one block without derived tables after FROM or JOIN. Returns -1 for a probe
// or a request without options.
int RegexQueryRewriter::ProcessQuery(QueryRequest& request, std::wstring& text)
{
    if (!request.options)
        return -1;
    QueryOptions& options = *request.options;
    try {
        // Reset for each block, so the flag describes the block processed last.
        options.ignored = 0;
        bool probe = text == L"SELECT 1";
        for (const wchar_t* what : kProbeTexts)
            probe = probe || contains(text, what);
        // The anchors demand that the block be nothing but this one item, for example SELECT {fn
        // NOW()} AS "COL".
        static const Pattern escapeProbe =
            compile(L"^(\\s*SELECT\\s*)(\\{[^\\}]*\\})(\\s*AS\\s*)(\\\"COL\\\")$", Dialect::Ecma, false);
        if (probe || search(text, escapeProbe)) {
            KSLOG(TL_INFO, L"query ignored...");
            options.ignored = 1;
            return -1;
        }

        // Turns a counting query into a plain select: SELECT SUM(1) AS "COL" FROM "T" becomes
        // SELECT * FROM "T". Case and spacing must match exactly, and the first occurrence is
        // replaced.
        const size_t sumOne = text.find(L"SUM(1) AS \"COL\"");
        if (sumOne != std::wstring::npos) {
            text.replace(sumOne, wcslen(L"SUM(1) AS \"COL\""), L"*");
            request.kind = 1;
        }

        topAndLimit(text);

        // Removes a join condition that only compares two KSID columns: "A" JOIN "B" ON
        // ("A"."KSID" = "B"."KSID") becomes "A" JOIN "B". It must run before KSID columns are
        // replaced by 1, or the condition would read (1 = 1) and no longer match. A condition with
        // more in the parentheses stays.
        static const Pattern ksidJoin =
            compile(L"(\\s+ON\\s+)(\\()(\\s*)(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSID\")(\\s*)(=)(\\s*)"
                    L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))*(\"KSID\")(\\s*)(\\))",
                    Dialect::Ecma, false);
        text = rewrite::replaceAll(text, ksidJoin, L"");

        // Only the "> 0" probe form is removed, and only when no further
        // condition is joined to it.
        static const Pattern havingCount =
            compile(L"(\\s+)(Having\\s+Count\\s*)((\\(\\d+\\))|\\d+)(\\s*>\\s*0)(?![\\w.])(?!\\s+(AND|OR)\\b)",
                    Dialect::Ecma, true);
        static const Pattern havingCountParen = compile(
            L"(\\s+)(Having\\s+\\()(\\s*Count\\s*)((\\(\\d+\\))|\\d+)(\\s*>\\s*0)(\\s*\\))", Dialect::Ecma, true);
        // Having Count(1) > 0 disappears, while Count(1) > 0.5 stays: the first lookahead refuses
        // a digit, letter or dot after the zero, which would leave ".5" behind. The second pattern
        // takes the form with the whole condition in parentheses.
        text = rewrite::replaceAllOutsideQuotes(text, havingCount, L" ");
        text = rewrite::replaceAllOutsideQuotes(text, havingCountParen, L" ");

        static const Pattern currentDate = compile(L"\\s+(CURRENT_DATE\\(\\s*\\))", Dialect::Ecma, true);
        static const Pattern currentTime = compile(L"\\s+(CURRENT_TIME\\(\\s*\\))", Dialect::Ecma, true);
        static const Pattern currentTimestamp = compile(L"\\s+(CURRENT_TIMESTAMP\\(\\s*\\))", Dialect::Ecma, true);
        // The patterns include the blanks before the call, so the replacements start with one to
        // keep the words apart.
        text = rewrite::replaceAllOutsideQuotes(text, currentDate, L" CURDATE()");
        text = rewrite::replaceAllOutsideQuotes(text, currentTime, L" CURTIME()");
        // The server's timestamp function; CURTIME() would drop the date.
        text = rewrite::replaceAllOutsideQuotes(text, currentTimestamp, L" NOW()");

        static const Pattern longVarchar = compile(L"SQL_LONGVARCHAR\\)", Dialect::Ecma, true);
        text = rewrite::replaceAll(text, longVarchar, L"SQL_BIGINT)");

        static const Pattern quotedAlias = compile(L"(\\s+AS\\s+)(\"[^\\\"]*\")", Dialect::Ecma, false);
        if (contains(text, L"\"KSID") || contains(text, L"JOIN ") || contains(text, L"GROUP BY ") ||
            search(text, quotedAlias)) {
            static const Pattern ksidAs =
                compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))+(\"KSID\")(\\s+AS\\s+)", Dialect::Perl, true);
            static const Pattern ksid =
                compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))+(\"KSID\")", Dialect::Perl, true);
            // Set for any block that passes the test above, even if it holds no KSID column to
            // replace.
            options.ksidReplaced = 1;
            text = rewrite::replaceAll(text, ksidAs, L"1 AS ");
            // Needs at least one qualifier: "S"."T"."KSID" becomes 1, a bare "KSID" stays as it
            // is.
            text = rewrite::replaceAll(text, ksid, L"1");
        }

        static const Pattern schemaProbe = compile(L"SELECT\\s+1\\s+AS\\s+\"COL\"\\s+FROM", Dialect::Ecma, true);
        if (search(text, schemaProbe))
            request.kind = 1;

        // Comes after the KSID step, so GROUP BY "T"."KSID" already reads GROUP BY 1 when
        // ModifyGroupBy receives it.
        const size_t groupBy = text.find(L"GROUP BY ");
        if (groupBy != std::wstring::npos && groupBy > 0) {
            ModifyGroupBy(text);
            static const Pattern ordinals = compile(L"(GROUP BY)(\\s*)([0-9,\\s]+)", Dialect::Ecma, false);
            if (search(text, ordinals))
                UpdateGroupByInfo(text);
        }
        return 0;
    } catch (const rewrite::RegexFailure& e) {
        rewrite::logRegexFailure(L"ModifySqlQuery", e);
    }
    return 0;
}

int RegexQueryRewriter::modifyQueryAfterMetaData(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    static const Pattern crossJoin = compile(L"(\\s+)(CROSS\\s+JOIN\\s*)", Dialect::Perl, true);
    if (request.options && request.options->reportsQuery) {
        if (parser_->isReportsFilterQueryUsingParser(text))
            reports_->ModifyReportsQueryforfilterquery(text, record, settings_.UseWSDLv5 == 1);
        else
            reports_->ModifyReportsQuery(request, text, record);
        // Goes in after the report rules have run, so they do not see the prefix, and it ends up
        // at the very start of the text.
        if (!record.item.reportSqlPrefix.empty())
            text.insert(0, record.item.reportSqlPrefix);
        KSLOGBLOCK(TL_INFO2, L"Modified Reports Query :", text);
    } else {
        subjectArea_->ModifySubjectAreaQuery(text);
        KSLOGBLOCK(TL_INFO2, L"ExecuteSqlQuery: Modified Subject Query:", text);
    }
    // Kept last so that a CROSS JOIN brought in by the report or subject-area rules is converted
    // too.
    if (search(text, crossJoin))
        ModifyCrossJoin(text);
    return 0;
}

// Works in two passes. The loop handles joins to a derived table, which also get a condition that
// is always true: "A" CROSS JOIN (SELECT 1 x) "B" becomes "A" INNER JOIN (SELECT 1 x) "B" ON
// (1=1). The final replacement converts the remaining ones, without adding a condition.
void RegexQueryRewriter::ModifyCrossJoin(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyCrossJoin");
    static const Pattern crossJoin = compile(L"(\\s+)(CROSS\\s+JOIN\\s*)", Dialect::Perl, true);
    static const Pattern derived = compile(L"(\\s+)(CROSS\\sJOIN)(\\s*\\(\\s*)", Dialect::Ecma, true);
    static const std::wstring kInner = L" INNER JOIN ";

    std::wstring buf(text);
    size_t from = 0;
    Match m;
    while (search(buf.cbegin() + static_cast<std::ptrdiff_t>(from), buf.cend(), derived, &m)) {
        KSLOG(TL_INFO2, L"The outer query has CROSS JOIN followed by SUB QUERY");
        // Match positions count from where the search began, so from is added to get an index into
        // buf.
        const size_t start = from + static_cast<size_t>(m.position());
        const size_t matchEnd = start + static_cast<size_t>(m.length());
        const size_t close = rewrite::findClosingParen(buf, matchEnd);
        if (close != std::wstring::npos) {
            const size_t aliasEnd = derivedTableAliasEnd(buf, close + 1);
            if (aliasEnd != std::wstring::npos) {
                // Inserted before the keywords are replaced: the alias lies to their right, so
                // start and the end of the keywords keep their positions. The other order would
                // shift aliasEnd whenever the blanks differ in length.
                buf.insert(aliasEnd, L" ON (1=1)");
                KSLOG(TL_INFO2, L"ON (1=1) inserted at the end of CROSS JOIN SUB QUERY");
            }
        }
        // This CROSS JOIN (blanks before it, the keywords, blanks after it)
        // becomes INNER JOIN.
        size_t keywordsEnd = start + static_cast<size_t>(m.length(1) + m.length(2));
        while (keywordsEnd < buf.size() && isWhiteSpaceChar(buf[keywordsEnd]))
            ++keywordsEnd;
        buf.replace(start, keywordsEnd - start, kInner);
        // Continues at the opening parenthesis, not behind the derived table, so a CROSS JOIN
        // nested inside it is found as well.
        from = start + kInner.size();
    }
    text = rewrite::replaceAll(buf, crossJoin, kInner);
    KSLOGBLOCK(TL_INFO2, L"Modified CROSS JOIN Query :", text);
}
