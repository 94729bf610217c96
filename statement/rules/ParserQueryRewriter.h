// The parser-based rewriter of the generic client's statements, and the
// parse-tree rewrites that both rewriters (this one and RegexQueryRewriter)
// apply to a query: KSID references and joins, GROUP BY and ORDER BY clauses,
// the metadata-only condition of the first execution, reports filter queries.
//
// The statement builds one ParserQueryRewriter per execution request, the
// same way it builds a RegexQueryRewriter, hands it the request and the
// client's SQL (ModifyQueryUsingParser) and reads back maxRows(). The
// catalog, report and subject-area steps come through the interfaces of
// RegexQueryRewriter.h.
//
// Every operation that parses builds its own parse context and tree and
// deletes both before it returns. A text that does not parse is left exactly
// as it was: no operation writes back SQL regenerated from a failed parse.
#pragma once
#include "ksobiee/obidefs.h"
#include "sqlparser/SqlQueryBlocks.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct CBIConfigData;

namespace kssqlparser
{
class CSqlQueryMain;
}

// The driver settings the parser route reads beside those of the regex route.
struct ParserRewriteSettings : RewriteSettings {
    std::wstring WhereExclusion;

    static ParserRewriteSettings fromConfig(const CBIConfigData& config);
};

class ParserQueryRewriter : public ParserAssistedRewrite
{
  public:
    // Null interfaces take the defaults of RegexQueryRewriter.h; without a
    // report interface, report queries go through ReportParserRewrite
    // (ReportQueryParserRewriter.h). maxRows is the statement's current row
    // limit; a Tableau TOP n or any LIMIT n replaces it.
    ParserQueryRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows = 0,
                        TableMetadataLookup* metadata = nullptr, SubjectAreaQueryRewrite* subjectArea = nullptr,
                        ReportQueryRewrite* reports = nullptr);

    // ---- The generic parser pipeline ----

    // The whole pipeline on the client's text, rewritten in place. >= 0 ready
    // to send (or the select-star answer), -1 failure or an ignored probe
    // (option ignored set). request.options must be set; a failure empties
    // request.resultSet when there is one.
    int ModifyQueryUsingParser(QueryRequest& request, std::wstring& text);
    // Sub-query splitter: each FROM/JOIN sub-query rewritten on its own
    // (innermost first), the outer block without them, everything put back in
    // place. First call with depth -1. Negative when a block fails or the
    // sub-queries nest deeper than kMaxNesting; the text then stays as it was.
    int ProcessQueryUsingParser(QueryRequest& request, std::wstring& text, int depth);
    // The report twin of the splitter: leaf(text, condition) rewrites each
    // sub-query (condition true) and then the reassembled whole (condition as
    // given). Returns the last sub-query's result, or the leaf's result on a
    // text without sub-queries; negative as for ProcessQueryUsingParser.
    using ReportLeafRewrite = std::function<int(std::wstring& text, bool condition)>;
    static int SplitSubQueryUsingParser(int number, std::wstring& text, bool condition, const ReportLeafRewrite& leaf);
    // Report or subject-area rewrite, CROSS JOIN, GROUP BY and KSID steps. 0.
    // The block descriptions of the client's text are for the parser's report
    // filter rewrite; a report interface given to the constructor does not
    // take them.
    int ModifyQueryForTableUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                       const kssqlparser::QueryBlockInfoList& blocks);
    // GROUP BY ordinals replaced by the select items they number, by the
    // text route's rule (rewrite::replaceGroupByOrdinals: a clause of
    // constants only gives way to HAVING COUNT(*) > 0 or DISTINCT, so the
    // rows stay); then, through the tree, the ordinals of blocks that rule
    // does not read: one of an expression becomes it, one of a constant
    // refuses the statement (RefusedStatement).
    static void UpdateGroupByInfoUsingParser(std::wstring& text);

    // ---- Rewrites of one query block and of the whole tree ----

    // Rules of one query block (no FROM/JOIN sub-query left in it): probes,
    // TOP/LIMIT, KSID joins, HAVING COUNT probes, date functions. 0 rewritten,
    // -1 passed through (an ignored probe: option ignored set).
    int64_t ModifySqlQueryUsingParser(QueryRequest& request, std::wstring& text);
    // GROUP BY entries written as a select expression become its alias;
    // clauses left empty are removed.
    static void ModifyGroupByUsingParser(std::wstring& text);
    // The outermost GROUP BY of the text about to be sent again removed,
    // where the grain rules say both the client's statement (clientText) and
    // the text keep their rows without it. True when it was removed.
    static bool removeGroupByClause(std::wstring& text, const std::wstring& clientText);
    static void removeOrderByClause(std::wstring& text);
    // Every ORDER BY below the outermost block removed (a derived table
    // without a row limit gives its rows in no order the client can see).
    static void removeInnerOrderByClauses(std::wstring& text);
    // The outermost block's ORDER BY with each item written as the position
    // of the select item it names ("ORDER BY 2 desc, 1"): it stays true
    // whatever a rewrite makes of the columns' names. True with "" when there
    // is none; false when an item orders by something the select list does
    // not give (or the text does not parse).
    static bool outerOrderByOrdinals(const std::wstring& text, std::wstring& orderBy);
    // The outermost block's ORDER BY clause cut out of the text (up to its
    // FETCH, LIMIT or OFFSET, or the end), and given in clause when asked
    // for; false when it has none.
    static bool cutOuterOrderBy(std::wstring& text, std::wstring* clause = nullptr);
    // The ORDER BY text put back at the end of the outermost block: before
    // its FETCH FIRST, else at the end of the text.
    static void putOuterOrderBy(std::wstring& text, const std::wstring& orderBy);
    // References to the KSID column in select lists and WHERE become 1.
    static void replaceKsidReferences(std::wstring& text);
    // The same, noting in numbered the places (0-based) of the statement's
    // own select items that were the KSID column alone: the result's columns
    // that carry the rows' numbers (set only when the text was rewritten).
    static void replaceKsidReferencesNoting(std::wstring& text, std::vector<uint32_t>& numbered);
    // ON conditions that only join KSID to KSID removed (IS NULL tests looked
    // past); every other ON condition stays whole, its NULL tests included.
    static void removeKsidJoinConditions(std::wstring& text);
    // Kind 1 only: the usesConfiguredSubjectArea option from WhereExclusion,
    // and then the WhereCondition put in front of the WHERE of the main block
    // and of its FROM sub-queries.
    void applyMetadataOnlyCondition(QueryRequest& request, std::wstring& text) override;
    // The exclusion test: false when the first quoted name of the FROM items
    // is listed in the exclusion list (the condition is not wanted).
    static bool queryUsesConfiguredSubjectArea(const std::wstring& text, const std::wstring& exclusion);
    static void ModifyQueryToRetrieveMetaData(std::wstring& text, std::wstring condition, bool wanted);
    bool isReportsFilterQueryUsingParser(const std::wstring& text) override;
    bool selectItemsFromParse(const std::wstring& text, std::vector<std::wstring>& items) override;
    // The outermost block selects only "*", or only a count of its rows:
    // COUNT(1), COUNT(*) or a count of KSID (DISTINCT or not).
    static bool isCountOrStarQuery(const kssqlparser::CSqlQueryMain& root);
    // counters[level] counts the FROM/JOIN sub-queries at each nesting level.
    // False (counting stops) beyond kMaxNesting levels.
    static bool countNestedSubQueries(std::wstring text, std::vector<int32_t>& counters, int level);
    // False when the name equals an entry of the comma-separated list
    // (entries trimmed; case and surrounding double quotes ignored).
    static bool isNameNotInList(const std::wstring& name, const std::wstring& list);

    // Select items whose alias is one of the numeric columns (names in double
    // quotes) are sent as "{ fn convert(expression, SQL_DOUBLE) }". 0 when an
    // item was wrapped, -1 otherwise; the text stays when it does not parse.
    static int wrapNumericColumns(std::wstring& text, const std::vector<std::wstring>& numericColumns);

    // The statement's COUNT(DISTINCT "KSID") rewrite of Power BI and Qlik
    // clients; nothing for the generic client.
    virtual void modifyQueryforCount(std::wstring& text) {}

    uint64_t maxRows() const { return maxRows_; }
    int clientFamily() const { return clientFamily_; }

    // Nested sub-queries deeper than this fail the rewrite.
    static constexpr int kMaxNesting = 64;

  private:
    // The block's row limits; true when the statement asks for no row
    // (LIMIT 0, TOP 0 of its outermost block).
    bool topAndLimit(std::wstring& text);

    int clientFamily_;
    ParserRewriteSettings settings_;
    uint64_t maxRows_;
    bool derivedTable_ = false; // the block being rewritten is a derived table
    TableMetadataLookup* metadata_;
    SubjectAreaQueryRewrite* subjectArea_;
    ReportQueryRewrite* reports_;
};
