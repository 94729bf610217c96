// A statement's catalog lookup over a small catalog of subject areas, for the
// rewriting tests that need the columns of the tables a statement reads (a
// count of rows is sent over a derived table of its table's columns).
#pragma once

#include "RewriteInvariants.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <string>
#include <vector>

class CatalogLookup : public TableMetadataLookup
{
  public:
    explicit CatalogLookup(const rewritecheck::Catalog& catalog) : catalog_(catalog) {}

    // The first subject area of the catalog the text names (in double
    // quotes), with all its tables.
    void GetTableMetaData(const std::wstring& text, SubjectAreaInfo& record) override
    {
        for (const auto& [area, tables] : catalog_) {
            if (text.find(L"\"" + area + L"\".") == std::wstring::npos)
                continue;
            record.name = area;
            record.tablesLoaded = true;
            for (const auto& [name, columns] : tables) {
                TableInfo table;
                table.name = name;
                table.catalogPath = area;
                for (const std::wstring& column : columns) {
                    SubjectAreaColumn c;
                    c.name = column;
                    table.columns.push_back(c);
                }
                record.tables.push_back(table);
            }
            return;
        }
        TableMetadataLookup::GetTableMetaData(text, record);
    }

    Result<bool> tableColumnNames(const std::wstring& area, const std::wstring& table,
                                  std::vector<std::wstring>& names) override
    {
        const auto found = catalog_.find(area);
        if (found == catalog_.end() || !found->second.count(table))
            return Result<bool>::success(false);
        names = found->second.at(table);
        return Result<bool>::success(true);
    }

  private:
    const rewritecheck::Catalog& catalog_;
};
