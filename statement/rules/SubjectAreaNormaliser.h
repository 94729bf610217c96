// Subject-area normalisation of a parsed query: reporting tools address a
// subject area as a schema and its tables as tables ("SA"."Orders" "o"),
// while the BI server's logical SQL selects qualified columns from the
// subject area itself.
//
// - Every innermost query block (no sub-query in its FROM list) reads FROM
//   the subject area alone, its column references qualified by subject area
//   and table instead of the table's alias.
// - A query block whose FROM list mixes plain tables with derived tables gets
//   the plain tables merged into one new derived table that selects, from the
//   subject area, the columns the block uses; the block's references go to it.
#pragma once
#include "sqlparser/SqlNodes.h"
#include "statement/rules/GrainRule.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <string>
#include <vector>

// One FROM item as the parser describes it.
struct FromItemParts {
    int32_t index = 0;
    std::string schema;
    std::string table;
    kssqlparser::NodeList subQueries; // not owned; non-empty for a derived table
    std::string alias;
};

class SubjectAreaNormaliser : public SubjectAreaQueryRewrite
{
  public:
    explicit SubjectAreaNormaliser(int clientFamily) : clientFamily_(clientFamily) {}

    // Text rewritten in place; a text that does not parse, a query that
    // selects only "*", or only COUNT(1) or COUNT(*) of plain tables (no
    // column says which table is read), and a query the steps do not change
    // stay as they are. A count over a derived table is rewritten like any
    // other query.
    void ModifySubjectAreaQuery(std::wstring& text) override;
    // The same, judging the statement's joins by what the catalog record of
    // its subject area tells of the columns (a measure is no join key).
    void ModifySubjectAreaQueryWithCatalog(std::wstring& text, const SubjectAreaInfo& record) override;
    // A long text whose parse the steps leave as it is is remembered (the
    // last one, process-wide), so that the next call on the same text does
    // not parse it again.
    void noteParsedStatement(const std::wstring& text, kssqlparser::CSqlQueryMain& root,
                             kssqlparser::CSqlQueryBlock* block) override;

    // A table joined with itself on equal KSID columns (each row pairs with
    // itself) read once: the later FROM item goes with that condition, its
    // references read the earlier item, and the rest of an inner join's
    // condition goes to WHERE. Throws rewrite::RefusedStatement for a KSID
    // join that cannot be kept (tables of different subject areas, an outer
    // join whose condition also filters).
    static void readKsidSelfJoinsOnce(std::wstring& text);
    // Each bare name of a block that reads several FROM items qualified with
    // the one item that has such a column (a table by the catalog, a derived
    // table by its select list); any other name stays as written.
    static void qualifyBareNamesByOwner(kssqlparser::CSqlQueryBlock& block);

    // A statement of one block that only counts the rows of one aliased
    // table (count(1) or count(*), a WHERE at most) names no column the
    // server could read the table by: the table becomes a derived table
    // selecting its columns as the catalog record lists them, under the
    // table's alias, and the count counts that derived table's rows. An
    // innermost block of a longer statement that is such a count (under a
    // tool's wrapper, in a sub-query) is rewritten in its place the same way.
    // False, with the text unchanged, for any other statement or a table the
    // record does not list.
    static bool countRowsOfTableColumns(std::wstring& text, const SubjectAreaInfo& record);

    // The tree steps.
    static void useSubjectAreaInFromLists(kssqlparser::CSqlQueryMain& root,
                                          const grain::ColumnFacts& facts = grain::ColumnFacts::none());
    static void mergeTableItemsIntoSubQuery(kssqlparser::CSqlQueryMain& root,
                                            const grain::ColumnFacts& facts = grain::ColumnFacts::none());
    static void buildMergedSubQuery(kssqlparser::CSqlQueryBlock& block, const std::vector<FromItemParts>& tables,
                                    const std::vector<FromItemParts>& derived);
    // "select <the block's columns of the plain tables, qualified by subject
    // area and table> from <subject area>" (UTF-8); "" when the block uses no
    // column of them.
    static std::string buildMergedSelectText(kssqlparser::CSqlQueryBlock& block,
                                             const std::vector<FromItemParts>& tables,
                                             const std::vector<FromItemParts>& derived);

    // For a join the server does not make by itself (a table read twice, or
    // tables of different subject areas): every table item becomes a derived
    // table of its own subject area selecting the columns the block reads
    // through it, under the item's name, so the join condition stays.
    // Throws rewrite::RefusedStatement when a reference cannot be given to
    // one table.
    // A part of a join condition that is more than the join of two tables'
    // columns (a constant in it, or columns of one table only).
    static bool isFilterPart(const std::vector<kssqlparser::CSqlBase*>& part, const std::vector<FromItemParts>& tables);
    // A part that equates two columns of two different tables that the
    // grain rule takes for the subject area's own join of those tables
    // (grain::mayBeModelJoin: one name, no measure).
    static bool isServerJoinPart(const std::vector<kssqlparser::CSqlBase*>& part,
                                 const std::vector<FromItemParts>& tables,
                                 const grain::ColumnFacts& facts = grain::ColumnFacts::none());
    // False when a join condition compares two tables' columns other than
    // by the server's join (isServerJoinPart), unless it is an inner join
    // whose condition also holds the server's join: only then may the
    // comparison go to WHERE. A comparison in WHERE (a comma join's
    // condition) needs the server's join in the block as well.
    static bool comparisonsFitWhere(kssqlparser::CSqlQueryBlock& block, const std::vector<FromItemParts>& tables,
                                    const grain::ColumnFacts& facts = grain::ColumnFacts::none());
    static std::string sqlOfPart(const std::vector<kssqlparser::CSqlBase*>& part);
    // False when an outer join's condition filters the joined rows (the
    // subject area alone cannot say that).
    static bool joinFilters(kssqlparser::CSqlQueryBlock& block, const std::vector<FromItemParts>& tables);
    // A FROM item of the block is joined with LEFT, RIGHT or FULL (OUTER)
    // JOIN: its rows are not the subject area's own join of the tables.
    static bool joinsOuter(kssqlparser::CSqlQueryBlock& block);
    // Some block of the statement joins with an outer join (a statement
    // that does not parse: the words alone).
    static bool holdsOuterJoin(const std::wstring& text);
    // True when the statement (its blocks taken together) reads a table twice
    // or tables of different subject areas: a rewrite that puts its tables
    // into one FROM list would lose the join conditions between them.
    static bool readsTablesApart(const std::wstring& text);
    // True when a column reference is qualified by the alias of a FROM item
    // ("_"."Region", "$Outer"."Region"): a rewrite that replaces the derived
    // tables by their tables would leave that alias undefined.
    static bool readsThroughAliases(const std::wstring& text);
    static void keepTablesApart(kssqlparser::CSqlQueryBlock& block, const std::vector<FromItemParts>& tables);

    // The Power BI and Qlik statements' normalisation of the tree, run first
    // for those clients; nothing for the generic client.
    virtual void NormalizeQuery(kssqlparser::CSqlQueryMain& root) {}

  private:
    // countRowsOfTableColumns for a text of one block.
    static bool countRowsOfOneTable(std::wstring& text, const SubjectAreaInfo& record);
    bool isRememberedUnchanged(const std::wstring& text) const;
    void modifySubjectAreaQuery(std::wstring& text, const grain::ColumnFacts& facts);

    int clientFamily_;
};
