// The parser route of the Power BI and Qlik Sense statements: the client's
// SQL rewritten through the driver's own parser when the server rejected the
// text pipeline's result (PowerBIRegexRewriter), when that pipeline asks for
// it, or under the QA switch "@UseParser".
//
// In order: date-only timestamp escapes completed; probe statements let
// through unsent; the text parsed, its query blocks described and the text
// regenerated; dummy column, ORDER BY and SELECT TOP (the statement's row
// limit) handled; nested sub-query towers flattened (PowerBIQueryOptimization.h,
// PowerBIOuterColumns.h); the per-block rules and the metadata-only condition
// of the generic parser route; the catalog entry looked up, bare WHERE names
// qualified from its metadata, SELECT * answered from it; and the report or
// subject-area rewrite, the count column, GROUP BY ordinals and the KSID
// clean-up.
//
// A text that does not parse is handed to the text pipeline instead (the
// regexRoute given to the constructor), so that what is sent is exactly that
// pipeline's result. Every operation that parses builds its own parse
// context and tree and deletes both before it returns.
#pragma once
#include "ksobiee/obidefs.h"
#include "sqlparser/SqlQueryBlocks.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kssqlparser
{
class CSqlFromList;
}

// The column at index i of a catalog table's columns; null when i is past
// the end.
const SubjectAreaColumn* metaColumnAt(const std::vector<SubjectAreaColumn>& columns, uint64_t i);

class PowerBIParserRewriter
{
  public:
    // The text pipeline of the same statement, for a text that does not parse.
    using RegexRoute = std::function<int(QueryRequest&, std::wstring&)>;

    // clientFamily 2 (Power BI) or 3 (Qlik). Null interfaces take the
    // defaults of RegexQueryRewriter.h. maxRows is the statement's current
    // row limit; a SELECT TOP n replaces it.
    PowerBIParserRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows = 0,
                          TableMetadataLookup* metadata = nullptr, SubjectAreaQueryRewrite* subjectArea = nullptr,
                          ReportQueryRewrite* reports = nullptr, RegexRoute regexRoute = nullptr);
    virtual ~PowerBIParserRewriter() = default;

    // The whole route, text rewritten in place. >= 0 ready to send (or the
    // select-star answer); -1 an ignored probe (option ignored set) or a
    // failure (the result set emptied).
    int ModifyQueryUsingParser(QueryRequest& request, std::wstring& text);
    // Dummy column, ORDER BY, SELECT TOP, the tower flattening, the per-block
    // rules and the metadata-only condition. 0; a failure is logged and
    // leaves the text as the steps before it made it.
    int ProcessQueryUsingParser(QueryRequest& request, std::wstring& text,
                                kssqlparser::QueryBlockInfoList& descriptions);
    // The tower flattening over the block records (nothing when they are
    // empty or do not number the blocks 1 to n).
    void modifyQueryUsingParser(std::wstring& text, kssqlparser::QueryBlockInfoList& descriptions);
    // The report rewrite or the subject-area rewrite with the count column,
    // GROUP BY ordinals, the KSID clean-up. 0.
    int ModifyQueryForTableUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                       const kssqlparser::QueryBlockInfoList& descriptions);

    // The report rewrites of the parser route; by default the statement's
    // report interface (RegexQueryRewriter.h).
    virtual int ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                              const kssqlparser::QueryBlockInfoList& descriptions);
    virtual int ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                                                            const kssqlparser::QueryBlockInfoList& descriptions);

    // In a two-column query whose second item holds count(1): the count of
    // the first column (count(1) becomes 1 when that column is a
    // CAST(NULL AS ...) placeholder). The text is regenerated whenever it has
    // exactly two select items; it stays when it does not parse.
    static void modifyCountColumnUsingParser(std::wstring& text,
                                             const char* traceName = "modifyCountColumnUsingParser");

    // An outermost block that only counts rows (count(1), count(*)) of plain
    // tables names no column the server can count over: over one table (its
    // name its alias when it has none) and FROM and WHERE only, the table
    // becomes a derived table of its catalog columns; any other such count
    // is refused (rewrite::RefusedStatement), never sent to be refused.
    static void countRowsOfPlainTables(std::wstring& text, const SubjectAreaInfo& record);

    // Bare quoted column names in the WHERE clauses of every query block get
    // the qualifier of the FROM item of their own block that supplies them
    // (a derived table's alias, or a table's subject area and table). 0; -1 with
    // the text unchanged when it does not parse to a block with a select list.
    static int modifyWhereColumnsUsingMetadata(std::wstring& text, const SubjectAreaInfo& record);
    // One query block's WHERE clause. -1 when the node is no query block.
    static int modifyWhereColumnsOfBlock(kssqlparser::CSqlBase* block, const SubjectAreaInfo& record);
    // The EXPR_STRING nodes of a WHERE clause, through calls, expression
    // lists and blocks and ON conditions (qualified names are left alone).
    static void collectWhereStringNodes(kssqlparser::CSqlBase* node, std::vector<kssqlparser::CSqlBase*>& out);
    // The FROM item that supplies `column` to the block: a derived table's
    // column is qualified by the derived table's alias (the name its select
    // list shows), a base table's by its alias, or by "<subject area>"."<table>"
    // when it has none. The
    // qualifier stays empty when no item, or more than one (-1), supplies it.
    static int resolveColumnTable(kssqlparser::CSqlFromList& from, std::string& qualifier, const std::string& column,
                                  const SubjectAreaInfo& record);

    uint64_t maxRows() const { return maxRows_; }
    int clientFamily() const { return clientFamily_; }

  private:
    // The outermost TOP as the row cap, every other TOP its block's FETCH
    // FIRST; true for TOP 0 (the columns only).
    bool selectTop(std::wstring& text);

  public:
    // The ORDER BY of every block below the statement that has no row limit
    // of its own (TOP, LIMIT, FETCH or OFFSET); the statement's own and the
    // one that says which rows a block's limit keeps stay.
    static void removeUnlimitedInnerOrderBys(std::wstring& text);

  private:
    int clientFamily_;
    ParserRewriteSettings settings_;
    uint64_t maxRows_;
    TableMetadataLookup* metadata_;
    SubjectAreaQueryRewrite* subjectArea_;
    ReportQueryRewrite* reports_;
    RegexRoute regexRoute_;
    // A report query's outermost ORDER BY as the client wrote it, cut from the
    // text until the report rewrite has run.
    std::wstring reportOrder_;
};
