// A client's statement through one rewriting route (the regular-expression
// or the parser route) of one client family's pipeline, built as the driver
// builds it, for the tests of what each route sends.
#pragma once

#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/rules/SubjectAreaNormaliser.h"
#include "statement/tools/PowerBINormaliser.h"
#include "statement/tools/PowerBIParserRewriter.h"
#include "statement/tools/PowerBIRegexRewriter.h"

#include <cstdint>
#include <memory>
#include <string>

namespace familyroute
{

enum Family { kTableau = 1, kPowerBI = 2, kQlik = 3, kTools = 4 };

struct Rewritten {
    int rc = 0;
    int kind = 0;         // the request's kind once rewritten
    QueryOptions options; // the request's options once rewritten
    std::wstring text;
    std::wstring message; // a refusal's message
    uint64_t maxRows = 0;
};

// The client's text through one route of one family's pipeline, with a
// catalog that knows every subject area (and, when one is given, their
// tables' columns).
inline Rewritten rewrite(int family, bool parserRoute, const std::wstring& sql, TableMetadataLookup* columns = nullptr)
{
    Rewritten run;
    ErrorInfo error;
    ResultSet rs;
    QueryRequest request;
    request.options = &run.options;
    request.kind = 2;
    request.error = &error;
    request.resultSet = &rs;
    run.text = sql;
    TableMetadataLookup anyArea;
    TableMetadataLookup& lookup = columns ? *columns : anyArea;
    if (family == kPowerBI || family == kQlik) {
        std::unique_ptr<SubjectAreaNormaliser> normaliser;
        if (family == kQlik)
            normaliser = std::make_unique<QlikNormaliser>(family);
        else
            normaliser = std::make_unique<PowerBINormaliser>(family);
        if (parserRoute) {
            PowerBIParserRewriter r(family, ParserRewriteSettings{}, 0, &lookup, normaliser.get());
            run.rc = r.ModifyQueryUsingParser(request, run.text);
            run.maxRows = r.maxRows();
        } else {
            PowerBIRegexRewriter r(family, ParserRewriteSettings{}, 0, &lookup, normaliser.get());
            run.rc = r.ModifyQueryUsingRegex(request, run.text);
            run.maxRows = r.maxRows();
        }
    } else {
        SubjectAreaNormaliser normaliser(family);
        ParserQueryRewriter parser(family, ParserRewriteSettings{}, 0, &lookup, &normaliser);
        if (parserRoute) {
            run.rc = parser.ModifyQueryUsingParser(request, run.text);
            run.maxRows = parser.maxRows();
        } else {
            RegexQueryRewriter r(family, family, RewriteSettings{}, 0, &lookup, &normaliser, nullptr, &parser);
            run.rc = r.ModifyQueryUsingRegex(request, run.text);
            run.maxRows = r.maxRows();
        }
    }
    run.kind = request.kind;
    run.message = error.message;
    return run;
}

} // namespace familyroute
