// A client's query on a report table: the report's own logical SQL is put in
// place of the report path in FROM, the client's references to report
// columns become the report SQL's s_N (or ks_s_N) names, and the client's
// WHERE clause is merged into the report's as "(client) AND (report)".
//
// Filter queries (one report column, used to fill a prompt or filter list)
// are not run over the report's SQL: they become a query on the subject area
// the report reads, the column replaced by the report's expression for it
// and the report's own WHERE clause added; a UNION report gives one such
// query per branch, joined by the report's union keyword.
//
// Note on inserted texts: the report's SQL, the client's conditions and the
// rewritten union body are inserted literally (never read as replacement
// formats), and the report SQL goes in place of its path by position.
//
// Note on s_N names: the report's column aliases are read as whole tokens
// outside quoted names, so s_1 is never found inside s_10, ks_s_1 or a name
// such as "Units_s_1".
//
// Every search of the client's text and the report's SQL reads the code only
// (Note_report_code_reading in ReportRewriteText.h): a literal, a comment or
// a quoted name holding FROM, WHERE, UNION, a report path or a column
// reference neither steers the rewrite nor is changed by it.
#pragma once
#include "statement/rules/RegexQueryRewriter.h"

#include <map>
#include <string>

// Report column alias ("s_" and the column's number) -> its display name in
// double quotes; walked in text order (s_1, s_10, s_2).
using ReportColumnMap = std::map<std::wstring, std::wstring>;

class ReportTableRewrite : public ReportQueryRewrite
{
  public:
    // whereCondition: the metadata-only condition of the setting WhereCondition.
    explicit ReportTableRewrite(std::wstring whereCondition = L"(1=2)");

    // 0 when done or when the query names no report path; -1 when the report
    // has no table, no column or no report SQL, or a rewrite step failed (the
    // text then keeps the state it had reached).
    int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) override;
    // A filter query on a report. 0, or -1 when the report's table information
    // is missing; a query of another shape is left as it is.
    int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG) override;

    // Every sub-query below the text's own block (a derived table wherever
    // it stands in FROM, an IN, EXISTS or scalar sub-query, a WITH body; those
    // of a set operation's branches) cut out and rewritten on its own
    // (recursively), the rest rewritten by ProcessReportsQuery, the pieces put
    // back. number is the running sub-query number of the log lines (-1 on
    // the first call); alias the report's correlation name as written.
    // Returns 0; on a failure the text keeps what it was.
    int SplitSubQuery(int number, std::wstring& text, const std::wstring& reportSql, const std::wstring& alias,
                      const TableInfo& table, bool unionReport, const std::wstring& unionKeyword, int kind,
                      bool usesConfiguredSubjectArea = true);
    // One query block: the report SQL (with its outer columns renamed ks_s_N
    // when it selects from a sub-query) in place of "FROM <path>", the
    // column references alias."Name" renamed and the client's WHERE merged.
    // Errors reach the caller. Returns 0.
    int ProcessReportsQuery(std::wstring& text, const std::wstring& reportSql, const std::wstring& alias,
                            const TableInfo& table, bool unionReport, const std::wstring& unionKeyword, int kind,
                            bool usesConfiguredSubjectArea);

    // Adds the WHERE text (" WHERE " + condition) to every UNION branch of the
    // text's FROM sub-query, leaving the branches' own nested FROM/JOIN
    // sub-queries untouched; nothing when add is false.
    void ModifyUnionQueryforWhereClause(std::wstring& text, const std::wstring& whereText,
                                        const std::wstring& unionKeyword, bool add);

    // One report query block: each mapped column of the filter query replaced
    // by the report's expression for it, FROM <path> <alias> by the subject
    // area the report reads, the report's WHERE added. True when a column was
    // replaced. clientSelect is not used here.
    virtual bool modifyQueryforFilter2(std::wstring& text, const std::wstring& reportSelect,
                                       const std::wstring& clientSelect, const ReportColumnMap& columns,
                                       const std::wstring& alias, bool tenG);
    bool modifyQueryforFilter2_10g(std::wstring& text, const std::wstring& reportSelect,
                                   const std::wstring& clientSelect, const ReportColumnMap& columns,
                                   const std::wstring& alias);
    // The same once per UNION branch of the report; the rewritten queries
    // joined as "(q1) <keyword> (q2)", branches without a replacement left out.
    virtual void modifyUnionQueryforFilter(std::wstring& text, const std::wstring& reportSelect,
                                           const std::wstring& clientSelect, const ReportColumnMap& columns,
                                           const std::wstring& alias, const std::wstring& unionKeyword, bool tenG);
    void modifyUnionQueryforFilter_10g(std::wstring& text, const std::wstring& reportSelect,
                                       const std::wstring& clientSelect, const ReportColumnMap& columns,
                                       const std::wstring& alias, const std::wstring& unionKeyword);

    // The regular-expression filter-query test: SELECT followed by exactly one
    // quoted column (optionally with AS and an alias).
    static bool isReportsFilterQuery(const std::wstring& text);

    const std::wstring& whereCondition() const { return whereCondition_; }

  private:
    bool filterOneBlock(std::wstring& text, const std::wstring& reportSelect, const ReportColumnMap& columns,
                        const std::wstring& alias, bool tenG, const wchar_t* name);
    void unionFilter(std::wstring& text, const std::wstring& reportSelect, const std::wstring& clientSelect,
                     const ReportColumnMap& columns, const std::wstring& alias, const std::wstring& unionKeyword,
                     bool tenG, const wchar_t* name);

    std::wstring whereCondition_;
};
