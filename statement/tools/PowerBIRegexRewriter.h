// The regular-expression rewriter of the Power BI and Qlik Sense statements:
// the SQL those tools write (nested FROM sub-queries with "C<n>" aliases,
// counts of distinct KSID values, dummy columns, probe statements) turned into
// the BI server's logical SQL by text rules, before any parse tree is built.
//
// The statement builds one PowerBIRegexRewriter per execution request, the
// same way the generic statement builds a RegexQueryRewriter, hands it the
// request and the text (ModifyQueryUsingRegex) and reads back maxRows(). The
// catalog, report, subject-area and parser-assisted steps come through the
// interfaces of RegexQueryRewriter.h.
//
// Keyword rules follow the generic pipeline's notes (RewriteRegex.h): they
// match outside literals and quoted names, and texts taken from the client's
// SQL are inserted literally.
#pragma once
#include "ksobiee/obidefs.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <cstdint>
#include <string>

class PowerBIRegexRewriter
{
  public:
    // clientFamily 2 (Power BI) or 3 (Qlik: the text goes through the parser
    // and back first). Null interfaces take the defaults of
    // RegexQueryRewriter.h. maxRows is the statement's current row limit; a
    // SELECT TOP n replaces it.
    PowerBIRegexRewriter(int clientFamily, const ParserRewriteSettings& settings, uint64_t maxRows = 0,
                         TableMetadataLookup* metadata = nullptr, SubjectAreaQueryRewrite* subjectArea = nullptr,
                         ReportQueryRewrite* reports = nullptr, ParserAssistedRewrite* parser = nullptr);

    // The whole pipeline. >= 0: send the text (or it was answered from the
    // catalog); -1: failure (the result set emptied), an ignored probe
    // (option ignored set), or a report query that needs the parser route
    // (request.useParser set).
    int ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text);
    // Dummy column, ORDER BY, SELECT TOP, the flattening, the per-block rules.
    // The per-block rules' result; 0 after a caught failure.
    int modifyQuery(QueryRequest& request, std::wstring& text);
    // The per-block rules: probes, SUM(1) AS "COL", TOP, KSID joins, LIMIT,
    // HAVING COUNT probes, CURRENT_* functions, the count rewrite, GROUP BY and,
    // for an execute request, the metadata-only condition. 0, or -1 for an
    // ignored probe.
    int ModifySqlQuery_PowerBI(QueryRequest& request, std::wstring& text);
    // The report rewrite of a report query, or the subject-area rewrite with
    // the count column; then the KSID references and joins.
    int modifyReportOrSubjectQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record);

    // References to the dummy column "KSCOL_DONOT_USE" become 1
    // (dummyColumnReplaced set when the text changed).
    static void replaceDummyColumn(std::wstring& text, QueryOptions& options);
    // Power BI's count of distinct KSID values over a sub-query that selects
    // the quoted KSID column and tests it for null becomes a constant select
    // from that sub-query's table.
    static void modifyQueryforCount(std::wstring& text);
    // count(1) as "alias" after a list of quoted names becomes
    // COUNT (<the name before it>) as "alias".
    static void replaceCountColumn(std::wstring& text);
    static void modifyCountColumn(std::wstring& text);

    uint64_t maxRows() const { return maxRows_; }

  private:
    // The metadata-only condition in front of the WHERE condition (or of the
    // GROUP BY or ORDER BY clause, or at the end).
    void addMetadataCondition(QueryRequest& request, std::wstring& text);
    void removeGroupBy(std::wstring& text);

    int clientFamily_;
    ParserRewriteSettings settings_;
    uint64_t maxRows_;
    TableMetadataLookup* metadata_;
    SubjectAreaQueryRewrite* subjectArea_;
    ReportQueryRewrite* reports_;
    ParserAssistedRewrite* parser_;
    // A report query's outermost ORDER BY as the client wrote it, cut from the
    // text until the report rewrite has run.
    std::wstring reportOrder_;
};
