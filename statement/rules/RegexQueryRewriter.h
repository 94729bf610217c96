// The regular-expression rewriter of the generic client's statements: turns
// the SQL that Tableau and the ODBC tools generate into the BI server's
// logical SQL without parsing it.
//
// The statement builds one RegexQueryRewriter per execution request, hands it
// the request and its SQL (ModifyQueryUsingRegex), and reads back maxRows().
// What the pipeline needs from the rest of the statement engine - the catalog
// lookups, the subject-area and report rewrites, the parser-assisted steps -
// comes through the small interfaces below; each has a default that leaves
// the text as it is, and the statement class implements them.
#pragma once
#include "core/Outcome.h"
#include "ksobiee/obidefs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kssqlparser
{
class CSqlQueryMain;
class CSqlQueryBlock;
} // namespace kssqlparser

struct CBIConfigData;

// The driver settings the pipeline reads.
struct RewriteSettings {
    int32_t SuppressSelectStar = 1;
    int32_t ShowFolderInTableName = 0;
    int32_t UseWSDLv5 = 0;
    // The metadata-only condition a schema request carries.
    std::wstring WhereCondition = L"(1=2)";

    static RewriteSettings fromConfig(const CBIConfigData& config);
};

// Catalog lookups of the statement.
class TableMetadataLookup
{
  public:
    virtual ~TableMetadataLookup() = default;
    // Fills record with the catalog entry (subject area or report) the query
    // reads; tablesLoaded says it was found. The default finds every query.
    virtual void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record);
    // A SELECT * on one table answered from the catalog (nothing is sent):
    // true when it was, false when the catalog has no answer for it (the
    // statement goes to the server), a failure with the reason when the
    // catalog could not be had from the server. The default answers nothing.
    virtual Result<bool> handleSelectStar(const std::wstring& text);
    // The names of the columns of table in the subject area, the KSID
    // pseudo-column left out: true when found, false when the catalog does
    // not know the table, a failure with the reason when the server did not
    // describe its subject area. The default knows none.
    virtual Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                          std::vector<std::wstring>& names);
    // The catalog a statement may name in front of a subject area: the data
    // source's SERVER text, as the catalog functions report it. The default
    // has none.
    virtual std::wstring catalogName() { return std::wstring(); }
};

// The subject-area normalisation of the parse tree.
class SubjectAreaQueryRewrite
{
  public:
    virtual ~SubjectAreaQueryRewrite() = default;
    virtual void ModifySubjectAreaQuery(std::wstring& text) {}
    // The same with the catalog record of the subject area the statement
    // reads (what the record tells of its columns may decide the rewrite).
    virtual void ModifySubjectAreaQueryWithCatalog(std::wstring& text, const SubjectAreaInfo& record)
    {
        ModifySubjectAreaQuery(text);
    }
    // A statement's text and its fresh parse, seen by another step: the
    // rewrite may keep what it needs for a later call on the same text.
    virtual void noteParsedStatement(const std::wstring& text, kssqlparser::CSqlQueryMain& root,
                                     kssqlparser::CSqlQueryBlock* block)
    {
    }
};

// The report rewrites: the report's own logical SQL in place of its table.
class ReportQueryRewrite
{
  public:
    virtual ~ReportQueryRewrite() = default;
    virtual int ModifyReportsQuery(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record) { return 0; }
    virtual int ModifyReportsQueryforfilterquery(std::wstring& text, SubjectAreaInfo& record, bool tenG) { return 0; }
};

// Steps done on the parse tree.
class ParserAssistedRewrite
{
  public:
    virtual ~ParserAssistedRewrite() = default;
    // Kind 1: adds the metadata-only condition (WhereCondition) and sets the
    // usesConfiguredSubjectArea option.
    virtual void applyMetadataOnlyCondition(QueryRequest& request, std::wstring& text) {}
    // A single-column (or column plus COUNT(1)) query filling a filter list.
    virtual bool isReportsFilterQueryUsingParser(const std::wstring& text) { return false; }
    // The select items of the query block, in order: each item's alias, or
    // its expression when it has none. False when the text does not parse.
    virtual bool selectItemsFromParse(const std::wstring& text, std::vector<std::wstring>& items) { return false; }
};

class RegexQueryRewriter
{
  public:
    // Null interfaces take the defaults. maxRows is the statement's current
    // row limit; TOP n and LIMIT n replace it.
    RegexQueryRewriter(int clientFamily, int clientType, const RewriteSettings& settings, uint64_t maxRows = 0,
                       TableMetadataLookup* metadata = nullptr, SubjectAreaQueryRewrite* subjectArea = nullptr,
                       ReportQueryRewrite* reports = nullptr, ParserAssistedRewrite* parser = nullptr);

    // The whole pipeline; text rewritten in place. >= 0 success (0 to send,
    // or the select-star answer), -1 failure or an ignored probe (option
    // ignored set). request.options must point to the request's options; a
    // failure empties request.resultSet (columns and rows) when there is one.
    int ModifyQueryUsingRegex(QueryRequest& request, std::wstring& text);
    // Sub-query splitter: every query block rewritten on its own and put back
    // in place. First call with depth -1. -1 when a block fails or a piece
    // cannot be put back; the text is then left as it was.
    int ProcessQuery(QueryRequest& request, std::wstring& text, int depth);
    // Rules of one query block. 0, or -1 for an ignored probe.
    int ProcessQuery(QueryRequest& request, std::wstring& text);
    // GROUP BY ordinals replaced by the select items' texts.
    void UpdateGroupByInfo(std::wstring& text);
    // Report or subject-area rewrite, then the CROSS JOIN step. Always 0.
    int modifyQueryAfterMetaData(QueryRequest& request, std::wstring& text, SubjectAreaInfo& record);
    // Every CROSS JOIN becomes INNER JOIN; a derived table joined that way
    // gets " ON (1=1)" after its alias.
    static void ModifyCrossJoin(std::wstring& text);
    // Computed select-list expressions repeated in GROUP BY replaced by their
    // aliases. Matching errors reach the caller.
    static void ModifyGroupBy(std::wstring& text);

    uint64_t maxRows() const { return maxRows_; }
    int clientFamily() const { return clientFamily_; }
    int clientType() const { return clientType_; }
    const RewriteSettings& settings() const { return settings_; }

    // Nested derived tables deeper than this fail the rewrite.
    static constexpr int kMaxNesting = 200;

  private:
    // The block's row limits; true when the statement asks for no row
    // (LIMIT 0, TOP 0 of its outermost block).
    bool topAndLimit(std::wstring& text);

    int clientFamily_;
    int clientType_;
    RewriteSettings settings_;
    uint64_t maxRows_;
    bool derivedTable_ = false; // the block being rewritten is a derived table
    TableMetadataLookup* metadata_;
    SubjectAreaQueryRewrite* subjectArea_;
    ReportQueryRewrite* reports_;
    ParserAssistedRewrite* parser_;
};
