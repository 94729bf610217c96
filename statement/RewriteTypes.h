// The execution request and catalog record the query rewriters work on.
//
// TODO(issue "Statement engine: regular-expression rewriting pipeline and
// GROUP BY rewriting"): the BI client defines QueryRequest, QueryOptions and
// SubjectAreaInfo in ksobiee/obidefs.h; once that header is on main this file
// only includes it. Until then these are the fields the rewriters read and
// write, with the same names, types and start values.
#pragma once
#include <cstdint>
#include <string>

// Option flags of one execution request.
struct QueryOptions {
    uint8_t ksidReplaced = 0;
    uint8_t reportsMetadataCondition = 0;
    uint8_t skipSend = 1;
    uint8_t usesConfiguredSubjectArea = 1;
    uint8_t ignored = 0;
    uint8_t reportsQuery = 0;
    uint8_t trimHeadings = 0;
    uint64_t ksidFirstRow = 1;
    uint8_t sawFormulaSeen = 0;
};

// One statement execution request, handed to the rewriters and the BI client.
struct QueryRequest {
    const std::wstring* sqlText = nullptr;
    int32_t kind = 0; // 0 block read, 1 or 2 execute, 3 nothing
    QueryOptions* options = nullptr;
    uint64_t rowOffset = 0;
    uint64_t rowsPerFetch = 0;
    bool useParser = false;
    bool done = false;
    std::wstring queryId;
};

// Catalog properties of a report: what the rewriters read of them.
struct CatalogItemInfo {
    std::wstring path;
    std::wstring reportSql;
    std::wstring reportSqlPrefix;
};

// One subject area, or in reports mode one catalog report.
struct SubjectAreaInfo {
    std::wstring name;
    bool tablesLoaded = false;
    bool report = false;
    CatalogItemInfo item;
};
