// Queries of Power BI and Qlik Sense clients on catalog reports: the report's
// own logical SQL put in place of the report path, and the client's report
// column names turned into the report's numbered select aliases (s_N, or
// ks_s_N when the report reads from a FROM sub-query). A filter query (one
// report column, perhaps with a count(1) column, that fills a filter list)
// instead gets the report's select expression for the column and reads the
// report's subject area directly, under the report's own WHERE clause.
//
// Two routes, as for every statement: text rules (the regular-expression
// pipeline's report step) and, after the server rejected their result, the
// parse tree (the parser pipeline's two report steps). The Qlik class keeps
// the client's column names as aliases and reads column names off the parse
// tree.
//
// Note_report_text: the report's SQL and the client's texts are inserted
// literally (never read as replacement formats); the report block is spliced
// at the positions of the report path. The client's condition joins the
// report's as "(client) AND (report)" (ModifyQueryForWhereClause). Report
// aliases s_N are matched as whole tokens, never inside a longer name or a
// quoted name, so s_1 never matches the front of s_10. A client column name
// is replaced where the scan found it, so a name already rewritten (whose
// qualifier may equal another column's name) is never hit again.
#pragma once
#include "ksobiee/obidefs.h"
#include "sqlparser/SqlQueryBlocks.h"
#include "statement/reports/ReportRewriteText.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <functional>
#include <map>
#include <string>

class CatalogConnection;

// s_N -> the report column's name as the client writes it (quoted when the
// client quotes it). Ordered as text: s_10 comes before s_2. The first name
// given for a key stays.
using ReportColumnMap = std::map<std::wstring, std::wstring>;

// Runs the function on the statement's connection catalog, locked; false
// when the statement has no connection of this driver.
using ReportCatalogAccess = std::function<bool(const std::function<void(CatalogConnection&)>&)>;

namespace powerbi
{
// The select list of a report level text: every quoted ks_s_N (or, without
// one, s_N) name gets its bare name as alias, except inside parentheses or
// braces, before AS, and inside CASE ... end as. Text in front of the first
// SELECT is dropped; a text without SELECT ... FROM stays as it is.
void aliasGeneratedColumns(std::wstring& text);
} // namespace powerbi

namespace powerbi::lexis
{
// Text searches and replacements of the report rewrites that read the
// statement's code and quoted names only: a literal, a comment or a part of
// a longer quoted name never holds a match. Texts are compared and inserted
// literally.

// Index of the first occurrence of what, at or after from, that stands whole
// in the code and names of text; npos when none.
size_t find(const std::wstring& text, const std::wstring& what, size_t from = 0);
// The first such occurrence replaced; false when there is none.
bool replaceFirst(std::wstring& text, const std::wstring& what, const std::wstring& with);
// Every such occurrence replaced (left to right, the replacement never read
// again); the number replaced.
size_t replaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with);
// The pattern searched in a copy of text whose literals and comments are
// hidden (quoted names kept); the match's positions are the text's. masked
// holds the copy the match refers to: read the groups with groupOf.
bool search(const std::wstring& text, const rewrite::Pattern& p, std::wstring& masked, rewrite::Match& m);
bool search(const std::wstring& text, const rewrite::Pattern& p);
// Group i of a match found by search, read from the text itself ("" when
// the group did not take part).
std::wstring groupOf(const std::wstring& text, const rewrite::Match& m, int i);
// Every match of the pattern replaced by a fixed text, matches found as
// search finds them.
std::wstring replaceAllMatches(const std::wstring& text, const rewrite::Pattern& p, const std::wstring& with);
// f(the matched text, its position) for each match of p in the code and
// names of text, each search running after the previous match.
void forEachMatch(const std::wstring& text, const rewrite::Pattern& p,
                  const std::function<void(const std::wstring&, size_t)>& f);
} // namespace powerbi::lexis

namespace powerbi
{
// The client's outermost ORDER BY around a report rewrite (reports): before
// it, the clause cut from the client's text is read as the positions of the
// text's select items (order) and handed to the rewrite; after it, the
// positions the rewrite kept true are put at the end of the rewritten text.
// False when the order cannot be kept: the statement is not to be sent.
bool prepareReportOrder(ReportQueryRewrite* reports, const std::wstring& text, const std::wstring& clause,
                        std::wstring& order);
bool restoreReportOrder(ReportQueryRewrite* reports, std::wstring& text, const std::wstring& order);
// False when the report rewrite could not keep the columns of the client's
// outermost select list (PowerBIReportRewrite::columnsLost): the statement
// is not to be sent.
bool reportColumnsKept(const ReportQueryRewrite* reports);
} // namespace powerbi

class PowerBIReportRewrite : public ReportQueryRewrite
{
  public:
    // whereCondition: the WhereCondition setting. catalog: the connection's
    // catalog, for the CASE path (nothing is done there without it).
    explicit PowerBIReportRewrite(std::wstring whereCondition = L"(1=2)", ReportCatalogAccess catalog = nullptr);
    ~PowerBIReportRewrite() override = default;

    // ---- text route ----

    // A filter query: one quoted column (perhaps qualified, perhaps with an
    // alias), or one quoted column and count(1) as an alias, and no FROM
    // sub-query. Failures are logged and give false.
    bool isReportsFilterQuery(const std::wstring& text);
    // 0 done or nothing to do; 1 the query held CASE (ModifyReportsQueryHasCase
    // did the work); -1 the report has no columns or no SQL (logged).
    int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) override;
    // 0, or -1 when the report has no columns or no SQL.
    int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG) override;
    // Every mapped client column becomes the report part's select expression
    // for it, the report path its subject area; the report part's WHERE is
    // added. True when a column was rewritten.
    virtual bool modifyQueryforFilter2(std::wstring& text, const std::wstring& reportPart,
                                       const std::wstring& selectPart, const ReportColumnMap& columns,
                                       std::wstring extra, bool tenG);
    // The filter rewrite per union branch of the report part; the rewritten
    // branches joined by the union keyword. Always false.
    bool modifyUnionQueryforFilter(std::wstring& text, const std::wstring& reportPart, const std::wstring& selectPart,
                                   const ReportColumnMap& columns, std::wstring extra, std::wstring unionKeyword,
                                   bool tenG);
    // A query with CASE: the report looked up in the connection's catalog by
    // the FROM name, the client's sub-query folded away. 0, or -1 when no
    // catalog entry fits.
    int ModifyReportsQueryHasCase(std::wstring& text, CatalogConnection& connection);
    // With three or more blocks: each FROM sub-query of the second block gives
    // way to the last block's SQL. True when something was replaced.
    static bool collapseSubQueryNesting(const kssqlparser::QueryBlockInfoList& blocks, std::wstring& text);

    // ---- parser route ----

    // 0, or -1 when the report has no columns or no SQL.
    virtual int ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                              const kssqlparser::QueryBlockInfoList& descriptions);
    // 0, or -1 when the report has no columns or no SQL.
    virtual int ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                                                            const kssqlparser::QueryBlockInfoList& descriptions);
    // 1 when a map entry was applied, else 0.
    virtual int modifyQueryforFilter2UsingParser(std::wstring& text, const std::wstring& inner,
                                                 const std::wstring& clientHead, const ReportColumnMap& columns,
                                                 const std::wstring& alias, bool tenG,
                                                 const kssqlparser::QueryBlockInfo& innerBlock);

    const std::wstring& whereCondition() const { return whereCondition_; }

    // ---- the client's outermost ORDER BY ----

    // The order the next data or filter query is to keep, as the positions
    // of its outermost select items ("ORDER BY 2 desc, 1"; "" for none). A
    // rewrite that puts the client's second level in place of the outermost
    // moves the positions to that level's items; when an ordered item names
    // none of them, the order is lost (orderLost) and outerOrder is "". When
    // that level's columns are not the outer level's (a part of them, in
    // another order, or expressions over them), the outer level stays and
    // the columns are lost (columnsLost): the query is not to be sent.
    void setOuterOrder(std::wstring positions)
    {
        outerOrder_ = std::move(positions);
        orderLost_ = false;
        columnsLost_ = false;
    }
    const std::wstring& outerOrder() const { return outerOrder_; }
    bool orderLost() const { return orderLost_; }
    bool columnsLost() const { return columnsLost_; }

  protected:
    // dropOuterWrapper, and the outer order moved to the level that stays;
    // the outer level kept, columnsLost set, when the level below does not
    // give its columns.
    void dropOuterLevel(std::wstring& text);
    // The report SQL prepared for the data query: the report's WHERE taken
    // out when it holds the FROM sub-query, the outer select items aliased
    // ks_s_N when there is a sub-query.
    using PreparedReport = reportrewrite::PreparedReport;
    enum class HeadRepairs { PowerBI, PowerBICase, Qlik };
    PreparedReport prepareReport(const std::wstring& reportSql, HeadRepairs repairs) const;
    // The report's WHERE back into the block, then the client's condition
    // (cond) in front of it; the block becomes "FROM (" block ") " table.
    void mergeConditions(PreparedReport& report, std::wstring cond, const std::wstring& table,
                         const SubjectAreaInfo& record, bool usingParser) const;
    // The client's report column names (quoted chains other than the FROM
    // name) renamed to table."<prefix>N"; qlikAlias keeps the column name as
    // the alias.
    static void renameReportColumns(std::wstring& text, const std::wstring& fromName, const std::wstring& table,
                                    const std::wstring& prefix, const TableInfo& columns, bool qlikAlias);
    // The text route's data query; Qlik: its own head repairs and aliases.
    int modifyReportsQueryText(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record, bool qlik);
    // The filter map and the hand-over to the filter rewrite.
    int reportsFilterQueryText(std::wstring& text, SubjectAreaInfo& record, bool tenG);
    // Shared by the Power BI and the Qlik filter rewrites.
    bool filterRewriteText(std::wstring& text, const std::wstring& reportPart, const ReportColumnMap& columns,
                           bool qlik);
    bool filterRewriteUsingParser(std::wstring& text, const std::wstring& inner, const ReportColumnMap& columns,
                                  const kssqlparser::QueryBlockInfo& innerBlock, bool qlik, int& result);
    int reportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record, bool qlik);
    int filterQueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                               const kssqlparser::QueryBlockInfoList& descriptions, bool qlik);

    std::wstring whereCondition_;
    ReportCatalogAccess catalog_;
    std::wstring outerOrder_;
    bool orderLost_ = false;
    bool columnsLost_ = false;
};

class QlikReportRewrite : public PowerBIReportRewrite
{
  public:
    using PowerBIReportRewrite::PowerBIReportRewrite;

    int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) override;
    int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG) override;
    bool modifyQueryforFilter2(std::wstring& text, const std::wstring& reportPart, const std::wstring& selectPart,
                               const ReportColumnMap& columns, std::wstring extra, bool tenG) override;

    int ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record,
                                      const kssqlparser::QueryBlockInfoList& descriptions) override;
    int ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                                                    const kssqlparser::QueryBlockInfoList& descriptions) override;
    int modifyQueryforFilter2UsingParser(std::wstring& text, const std::wstring& inner, const std::wstring& clientHead,
                                         const ReportColumnMap& columns, const std::wstring& alias, bool tenG,
                                         const kssqlparser::QueryBlockInfo& innerBlock) override;

    // The select items that are report column names (quoted or bare) become
    // "table"."<prefix>N" AS "name"; quoted names in the WHERE clause become
    // "table"."<prefix>N". The text stays when it does not parse.
    static void modifyReportColumnsUsingParser(std::wstring& text, const TableInfo& table, const std::wstring& prefix);
};
