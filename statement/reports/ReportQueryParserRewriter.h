// Queries on report tables rewritten through the parser (the generic
// client's parser route). A report is offered as a table named by its quoted
// catalog path; the server cannot read that path, so the query is rewritten
// with the report's own logical SQL (its result columns named s_0, s_1, ...):
//
// - general queries: the report SQL goes into the client's FROM as a
//   sub-query in place of the path, the client's column references become
//   the report's s_N (or ks_s_N) names and the client's WHERE moves into the
//   report SQL;
// - filter queries (one column, maybe with COUNT(1)): the client's column
//   references become the report's select expressions and the path the
//   report's own FROM table, so the query runs on the subject area directly;
//   for a UNION report once per branch, the branches joined again.
//
// Texts are inserted literally: nothing of the report SQL or the client's
// text is read as a regular-expression format. s_N names are matched as
// whole tokens outside quoted names, so s_1 is never found inside s_10.
//
// Every operation that parses builds its own parse contexts and trees and
// deletes them before it returns; a text that does not parse is left as it
// was (unless said otherwise).
#pragma once
#include "ksobiee/obidefs.h"
#include "sqlparser/SqlQueryBlocks.h"
#include "statement/rules/ParserQueryRewriter.h"

#include <map>
#include <string>

// Report column name "s_" + N -> the quoted display name as the client wrote
// it; a key keeps the first name added for it. Keys compare as text, so s_10
// comes before s_2.
using ReportColumnMap = std::map<std::wstring, std::wstring>;

class ReportParserRewrite
{
  public:
    // WhereCondition (the metadata-only condition) and UseWSDLv5 are read.
    explicit ReportParserRewrite(const ParserRewriteSettings& settings);
    virtual ~ReportParserRewrite() = default;

    // ---- General route ----

    // FROM "<path>" "<alias>": the report SQL in place of the path, every
    // FROM/JOIN sub-query of the client's text handled on its own. 0 (also
    // when the text names no report); -1, text unchanged, when the record has
    // no table, no columns or no report SQL.
    int ModifyReportsQueryUsingParser(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record);
    // One text (a sub-query of the client's text, or the whole of it): the
    // client's references renamed, its WHERE moved into the report text, the
    // report text in place of the path. Always 0.
    int ProcessReportsQueryUsingParser(std::wstring& query, const std::wstring& reportSql,
                                       const std::wstring& aliasWord, const TableInfo& table, bool unionFlag,
                                       const std::wstring& unionText, int kind,
                                       const kssqlparser::QueryBlockInfoList& reportBlocks, bool conditionFlag);
    // The report text as a parenthesised sub-query (or, when it does not
    // parse, as it is) in place of the first FROM item of every query block
    // that names a catalog path ("/..."); the alias after the path stays. The
    // query stays as it was when it does not parse.
    static void modifyReportPath(std::wstring& query, std::wstring reportText);
    // The condition (a WHERE clause text or a bare condition) put in front of
    // the WHERE of the text's main block only: "(condition) AND (existing)".
    static void addConditionToMainBlock(std::wstring& text, const std::wstring& where);

    // ---- Filter route ----

    // The client's block descriptions are those of its text before any
    // rewriting. 0 (also without descriptions); -1 when the record has no
    // table, no columns or no report SQL.
    int ModifyReportsQueryforfilterqueryUsingParser(std::wstring& text, SubjectAreaInfo& record, bool tenG,
                                                    const kssqlparser::QueryBlockInfoList& blocks);
    // Each mapped column reference replaced by the inner block's select
    // expression for it, the report path by the inner block's FROM table, the
    // inner WHERE added. 1 when a reference was replaced, else 0. The Power BI
    // and Qlik statements have their own.
    virtual int modifyQueryforFilter2UsingParser(std::wstring& query, const std::wstring& inner,
                                                 const std::wstring& head, const ReportColumnMap& columns,
                                                 std::wstring alias, bool tenG,
                                                 const kssqlparser::QueryBlockInfo& innerBlock);
    // A UNION report: the filter rewrite (modifyQueryforFilter2UsingParser)
    // once per union branch (every description after the first), each on the
    // query as it came in; the rewritten branches joined as
    // "(q1) <keyword> (q2) ...". True when the query was replaced; it stays
    // as it came in when no branch was rewritten.
    bool modifyUnionQueryforFilterUsingParser(std::wstring& query, const std::wstring& inner, const std::wstring& head,
                                              const ReportColumnMap& columns, const std::wstring& alias,
                                              const std::wstring& unionKeyword, bool tenG,
                                              const kssqlparser::QueryBlockInfoList& reportBlocks);

    // ---- Pieces ----

    // The report head rewritten so that every s_N of the outer select list is
    // named ks_s_N (the s_N inside aggregate and CASE expressions kept).
    static std::wstring aliasReportHead(const std::wstring& head);
    // ECMAScript pattern of a reference through the alias: group 1 the alias
    // word and its dot, group 2 the quoted name(s) after it.
    static std::wstring aliasPattern(const std::wstring& aliasWord);

  protected:
    const ParserRewriteSettings& settings() const { return settings_; }

  private:
    ParserRewriteSettings settings_;
};
