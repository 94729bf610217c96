// The subject-area normalisation of Power BI and Qlik Sense queries, run on
// the parse tree before the generic steps (SubjectAreaNormaliser): every
// query block gets generated table and column aliases, and references are
// mapped through the sub-queries' aliases and qualified with their table.
// The outermost select list keeps each column's own name as its alias, so the
// columns reach the client under the names it asked for.
#pragma once
#include "statement/rules/SubjectAreaNormaliser.h"

class PowerBINormaliser : public SubjectAreaNormaliser
{
  public:
    explicit PowerBINormaliser(int clientFamily) : SubjectAreaNormaliser(clientFamily) {}
    void NormalizeQuery(kssqlparser::CSqlQueryMain& root) override;

  protected:
    // The aliases of the outermost block's select list: each column's own
    // name, the KSID column's generated mark.
    virtual void aliasOutermostSelectList(kssqlparser::CSqlSelectList& list);
};

class QlikNormaliser : public PowerBINormaliser
{
  public:
    using PowerBINormaliser::PowerBINormaliser;
    void NormalizeQuery(kssqlparser::CSqlQueryMain& root) override;

  protected:
    void aliasOutermostSelectList(kssqlparser::CSqlSelectList& list) override;
};
