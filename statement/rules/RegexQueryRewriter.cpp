#include "statement/rules/RegexQueryRewriter.h"

#include "core/CBIConfig.h"
#include "core/SqlLexis.h"
#include "core/TextHelpers.h"
#include "core/TraceLog.h"
#include "ksobiee/RequestKind.h"
#include "sqlparser/SqlTextRewrites.h"
#include "statement/catalog/GrainCatalog.h"
#include "statement/reports/ReportDerivedTable.h"
#include "statement/reports/ReportReferences.h"
#include "statement/rules/BlockTextRules.h"
#include "statement/rules/ClientSpelling.h"
#include "statement/rules/RewritePipeline.h"
#include "statement/rules/RewriteRegex.h"
#include "statement/rules/RewriteSupport.h"

using rewrite::compile;
using rewrite::Dialect;
using rewrite::Match;
using rewrite::Pattern;
using rewrite::search;

namespace
{

// End of the derived table's alias that starts at pos (after its closing
// parenthesis): a quoted name or a plain word, with or without AS; npos when
// there is none.
size_t derivedTableAliasEnd(const std::wstring& text, size_t pos)
{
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
    if (end - i == 2 && (text[i] | 0x20) == L'a' && (text[i + 1] | 0x20) == L's' && end < text.size() &&
        isWhiteSpaceChar(text[end]))
        i = skipBlanks(end);
    if (i >= text.size())
        return std::wstring::npos;
    if (text[i] == L'"') {
        // The quoted alias whole, a doubled quote inside it ("a""b") included.
        const size_t close = sqllexis::skipQuotedOrComment(text, i);
        return close > i + 1 && text[close - 1] == L'"' ? close : std::wstring::npos;
    }
    end = wordEnd(i);
    if (end == i || (text[i] >= L'0' && text[i] <= L'9'))
        return std::wstring::npos;
    static const wchar_t* const kNotAnAlias[] = {
        L"ON",     L"WHERE", L"INNER", L"LEFT",  L"RIGHT",   L"FULL",  L"CROSS", L"JOIN",   L"GROUP",     L"ORDER",
        L"HAVING", L"UNION", L"FETCH", L"LIMIT", L"NATURAL", L"USING", L"MINUS", L"EXCEPT", L"INTERSECT", L"OFFSET"};
    const std::wstring word = asciiUpper(text.substr(i, end - i));
    for (const wchar_t* keyword : kNotAnAlias)
        if (word == keyword)
            return std::wstring::npos;
    return end;
}

// A quoted alias that opens at pos (after blanks) and never closes.
bool unclosedAliasAt(const std::wstring& text, size_t pos)
{
    while (pos < text.size() && isWhiteSpaceChar(text[pos]))
        ++pos;
    if (pos >= text.size() || text[pos] != L'"')
        return false;
    const size_t end = sqllexis::skipQuotedOrComment(text, pos);
    return end <= pos + 1 || text[end - 1] != L'"';
}

// End of the table item that starts at pos: its name (quoted or bare parts
// joined by ".") and its alias when one follows; npos when no name starts there.
size_t tableItemEnd(const std::wstring& text, size_t pos)
{
    size_t i = pos;
    for (;;) {
        const size_t quoted = sqllexis::skipQuotedOrComment(text, i);
        if (i < text.size() && text[i] == L'"' && quoted > i + 1) {
            i = quoted;
        } else {
            const size_t start = i;
            while (i < text.size() && sqllexis::isWordChar(text[i]))
                ++i;
            if (i == start)
                return std::wstring::npos;
        }
        if (i < text.size() && text[i] == L'.')
            ++i;
        else
            break;
    }
    const size_t aliasEnd = derivedTableAliasEnd(text, i);
    return aliasEnd != std::wstring::npos ? aliasEnd : i;
}

} // namespace

RewriteSettings RewriteSettings::fromConfig(const CBIConfigData& config)
{
    RewriteSettings s;
    s.SuppressSelectStar = config.SuppressSelectStar;
    s.ShowFolderInTableName = config.ShowFolderInTableName;
    s.UseWSDLv5 = config.UseWSDLv5;
    s.WhereCondition = kssqlparser::conditionWithoutWhere(config.WhereCondition);
    return s;
}

void TableMetadataLookup::GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record)
{
    record.tablesLoaded = true;
}

Result<bool> TableMetadataLookup::handleSelectStar(const std::wstring& text)
{
    return Result<bool>::success(false);
}

Result<bool> TableMetadataLookup::tableColumnNames(const std::wstring&, const std::wstring&, std::vector<std::wstring>&)
{
    return Result<bool>::success(false);
}

RegexQueryRewriter::RegexQueryRewriter(int clientFamily, int clientType, const RewriteSettings& settings,
                                       uint64_t maxRows, TableMetadataLookup* metadata,
                                       SubjectAreaQueryRewrite* subjectArea, ReportQueryRewrite* reports,
                                       ParserAssistedRewrite* parser)
    : clientFamily_(clientFamily), clientType_(clientType), settings_(settings), maxRows_(maxRows),
      metadata_(rewrite::orDefault(metadata)), subjectArea_(rewrite::orDefault(subjectArea)),
      reports_(rewrite::orDefault(reports)), parser_(rewrite::orDefault(parser))
{
}

int RegexQueryRewriter::ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text)
{
    KSFUNC(TL_FUNC2, "CKSQuorvaneStmt2::ModifyQueryUsingRegex");
    // The rules read the columns of the statement's tables from its catalog.
    const grain::CatalogColumnsInScope catalogColumns(*metadata_);
    return rewrite::guardedRewrite(request, text, L"ModifyQueryUsingRegex", [&](QueryOptions& options) {
        options.reportsQuery = isReportQuery(text) ? 1 : 0;
        if (!options.reportsQuery)
            RemoveParentTblName(text, settings_.ShowFolderInTableName);
        if (!rewrite::prepareClientText(request, text, clientFamily_, *metadata_, L"ModifyQueryUsingRegex"))
            return -1;
        // Note_report_derived_table: shapes the report rewrites cannot keep.
        int derived = 0;
        if (reportrewrite::rewriteOverDerivedReport(request, text, *metadata_, clientFamily_, settings_, maxRows_,
                                                    derived))
            return derived;

        const int rc = ProcessQuery(request, text, -1);
        if (rc >= 0)
            parser_->applyMetadataOnlyCondition(request, text);
        return rewrite::finishRewrite(
            request, text, rc, L"ModifyQueryUsingRegex", *metadata_, settings_,
            [&](SubjectAreaInfo& record) { return modifyQueryAfterMetaData(request, text, record); });
    });
}

int RegexQueryRewriter::ProcessQuery(QueryRequest& request, std::wstring& text, int depth)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ProcessQuery");
    static const rewrite::SplitterSetup setup{L"ProcessQuery", L"ProcessQueryForComplexSubQueries", kMaxNesting, false};
    return rewrite::splitSubQueries(request, text, depth, setup, [&](std::wstring& block, bool outermost) {
        derivedTable_ = !outermost;
        const int rc = ProcessQuery(request, block);
        derivedTable_ = false;
        return rc;
    });
}

bool RegexQueryRewriter::topAndLimit(std::wstring& text)
{
    static const Pattern top = compile(rewrite::kTopClause, Dialect::Perl, true);
    static const Pattern limit = compile(rewrite::kLimitClause, Dialect::Perl, true);

    // A derived table keeps its limit, after its ORDER BY, in its own FETCH
    // FIRST: it limits the rows joined, not the rows of the result (Tableau's
    // top-N filters join such a table).
    if (derivedTable_) {
        rewrite::limitDerivedTable(text, top, limit);
        return false;
    }
    int64_t n =
        rewrite::holdsKeyword(text, L"top", true) ? rewrite::rewriteTopClauses(text, top, clientFamily_ == 1) : 0;
    // LIMIT n [OFFSET m], LIMIT m, n and OFFSET m (the rule looks for both words).
    rewrite::rewriteLimitClauses(text, limit, n);
    n = rewrite::withOuterFetchFirst(text, n);
    if (n == rewrite::kNoRows)
        return true;
    if (n != 0)
        maxRows_ = static_cast<uint64_t>(n);
    return false;
}

int RegexQueryRewriter::ProcessQuery(QueryRequest& request, std::wstring& text)
{
    if (!request.options)
        return -1;
    QueryOptions& options = *request.options;
    try {
        options.ignored = 0;
        rewrite::stepPoint(L"ModifySqlQuery");
        if (rewrite::isClientProbe(text, false)) {
            KSLOG(TL_INFO, L"query ignored...");
            options.ignored = 1;
            return -1;
        }
        if (rewrite::replaceSumOneProbe(text))
            request.kind = REQUEST_SCHEMA;
        // LIMIT 0 or TOP 0: the client asks for the columns only.
        if (topAndLimit(text))
            request.kind = REQUEST_SCHEMA;
        rewrite::applyServerDialectRules(text);

        if (rewrite::mentionsKsidJoinGroupingOrAlias(text)) {
            static const Pattern ksidAs =
                compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))+(\"KSID\")(\\s+AS\\s+)", Dialect::Perl, true);
            static const Pattern ksid =
                compile(L"(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))(\\.))+(\"KSID\")", Dialect::Perl, true);
            // DISTINCT over a KSID alone goes: KSID numbers the rows, so its
            // distinct count is the count of rows, and COUNT(DISTINCT 1)
            // would be 1.
            static const Pattern distinctKsid =
                compile(L"\\bDISTINCT\\s*(?=(\\(\\s*)*(((\"[^\\\"]*\")|([\\w\\$\\#\\@]+))\\.)*\"KSID\"(\\s*\\))+)",
                        Dialect::Perl, true);
            options.ksidReplaced = 1;
            if (rewrite::holdsKeyword(text, L"\"ksid\"", true)) {
                // Column references only: a literal holding such text is
                // the client's value and reaches the server as written.
                if (rewrite::holdsKeyword(text, L"distinct", true))
                    text = rewrite::replaceAllOutsideLiterals(text, distinctKsid, L"");
                text = rewrite::replaceAllOutsideLiterals(text, ksidAs, L"1 AS ");
                text = rewrite::replaceAllOutsideLiterals(text, ksid, L"1");
            }
        }

        if (rewrite::isSchemaProbe(text))
            request.kind = REQUEST_SCHEMA;

        // Each block's own GROUP BY (ModifyGroupBy reads the blocks; a
        // literal holding the words is none).
        ModifyGroupBy(text);
        // Ordinals in any letter case, each block's by its own select list.
        if (rewrite::holdsKeyword(text, L"group", true))
            UpdateGroupByInfo(text);
        return 0;
    } catch (const rewrite::RegexFailure& e) {
        // Row limits, KSID, counts or GROUP BY of the block stopped part way.
        rewrite::failStep(L"ModifySqlQuery", e);
    }
}

int RegexQueryRewriter::modifyQueryAfterMetaData(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record)
{
    return rewrite::rewriteForCatalogEntry(request, text, record, settings_, *parser_, *reports_, *subjectArea_);
}

void RegexQueryRewriter::ModifyCrossJoin(std::wstring& text)
{
    KSFUNC(TL_FUNC, "CKSQuorvaneStmt::ModifyCrossJoin");
    // The server joins with ON only: every CROSS JOIN becomes an INNER JOIN
    // whose condition is always true, right after the joined item (a derived
    // table with its alias, or a table name with its alias), so the result
    // stays the cross product. The words are looked for in the code only: a
    // filter value or a column name holding "cross join" stays as written.
    static const Pattern crossJoin = compile(L"(\\s+)(CROSS\\s+JOIN)(\\s*)", Dialect::Perl, true);
    static const std::wstring kInner = L" INNER JOIN ";
    static const std::wstring kAlways = L" ON (1=1)";

    std::wstring buf(text);
    size_t from = 0;
    Match m;
    std::wstring masked = rewrite::maskQuoted(buf);
    while (from < masked.size() &&
           search(masked.cbegin() + static_cast<std::ptrdiff_t>(from), masked.cend(), crossJoin, &m)) {
        const size_t start = from + static_cast<size_t>(m.position());
        const size_t itemStart = start + static_cast<size_t>(m.length());
        size_t itemEnd = std::wstring::npos;
        if (itemStart < buf.size() && buf[itemStart] == L'(') {
            KSLOG(TL_INFO2, L"The outer query has CROSS JOIN followed by SUB QUERY");
            const size_t close = rewrite::findClosingParen(buf, itemStart + 1);
            if (close != std::wstring::npos) {
                const size_t aliasEnd = derivedTableAliasEnd(buf, close + 1);
                itemEnd = aliasEnd != std::wstring::npos ? aliasEnd : close + 1;
                if (aliasEnd == std::wstring::npos && unclosedAliasAt(buf, close + 1))
                    itemEnd = std::wstring::npos; // a quote that never closes: nothing to put the condition after
            }
        } else {
            itemEnd = tableItemEnd(buf, itemStart);
        }
        if (itemEnd != std::wstring::npos) {
            buf.insert(itemEnd, kAlways);
            KSLOG(TL_INFO2, L"ON (1=1) inserted at the end of CROSS JOIN SUB QUERY");
        }
        buf.replace(start, itemStart - start, kInner);
        from = start + kInner.size();
        masked = rewrite::maskQuoted(buf);
    }
    text = buf;
    KSLOGBLOCK(TL_INFO2, L"Modified CROSS JOIN Query :", text);
}
