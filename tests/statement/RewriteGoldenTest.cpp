// The regular-expression pipelines on whole generated queries (the rewrite
// benchmark's corpus and a query mixing every rule's keywords, some inside
// literals and names), compared with outputs recorded from the pipelines:
// a faster pipeline must write the same text and request state, byte for byte.
// Texts up to 16 KB are kept whole in golden/; longer ones as length and hash.
// After an intended change of a rule, run with QV_RECORD_REWRITE_GOLDEN=1 to
// write the files again, and review the difference.
#include "bench/RewriteCorpus.h"
#include "core/TextHelpers.h"
#include "statement/rules/RegexQueryRewriter.h"
#include "statement/tools/PowerBIRegexRewriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Every rule's keywords at least once, outside and inside literals and names.
std::string mixedQuery()
{
    return "SELECT TOP 25 \"Orders\".\"KSID\" AS \"KSID\", \"Orders\".\"Region\" AS \"Region\", "
           "SUM(\"Orders\".\"Sales\") AS \"sum_sales\", {fn CONVERT(\"Orders\".\"Qty\", SQL_LONGVARCHAR)} AS \"q\", "
           "CASE WHEN \"Orders\".\"Note\" = 'SELECT TOP 3 x CROSS JOIN y LIMIT 4' THEN 1 ELSE 0 END AS \"odd\", "
           "\"Orders\".\"KSCOL_DONOT_USE\" AS \"dummy\", {fn UCASE(\"Orders\".\"Name\")} AS \"upper_name\" "
           "FROM \"Sales\".\"Orders\" \"Orders\" CROSS JOIN (SELECT TOP 5 \"Customers\".\"Customer Id\" AS \"cid\" "
           "FROM \"Sales\".\"Customers\" \"Customers\" ORDER BY 1) \"t0\" "
           "INNER JOIN \"Sales\".\"Regions\" \"Regions\" ON (\"Orders\".\"KSID\" = \"Regions\".\"KSID\") "
           "CROSS JOIN \"Sales\".\"Dates\" \"Dates\" "
           "WHERE (\"Orders\".\"Order Date\" >= CURRENT_DATE() AND \"Orders\".\"Shipped\" < CURRENT_TIMESTAMP( ) "
           "AND \"Orders\".\"Time\" > CURRENT_TIME() AND \"Orders\".\"Day\" = {ts '2020-01-02'} "
           "AND \"Orders\".\"Comment\" <> 'GROUP BY 7 HAVING COUNT(1) > 0') "
           "GROUP BY 2, {fn UCASE(\"Orders\".\"Name\")} HAVING COUNT(1) > 0 ORDER BY 2 DESC LIMIT 100";
}

// Keywords written with non-ASCII letters that fold to ASCII ones (KELVIN
// SIGN to "k", LATIN CAPITAL I WITH DOT to "i"): the rules ignoring case
// match them.
std::string foldingQuery()
{
    return "SELECT \"Orders\".\"\u212ASID\" AS \"K\", \"Orders\".\"Name\" AS \"N\" FROM \"Sales\".\"Orders\" "
           "\"Orders\" INNER JOIN \"Sales\".\"X\" \"X\" ON (\"Orders\".\"\u212ASID\" = \"X\".\"\u212ASID\") "
           "WHERE \"Orders\".\"Name\" <> 'caf\u00e9' GROUP BY 2 HAVING COUNT(1) > 0 L\u0130MIT 7";
}

struct Pipeline {
    const char* name;
    std::function<int(QueryRequest&, std::wstring&)> rewrite;
};

std::vector<Pipeline> pipelines()
{
    return {
        {"tableau",
         [](QueryRequest& r, std::wstring& t) {
             return RegexQueryRewriter(1, 1, RewriteSettings{}, 0).ModifyQueryUsingRegex(r, t);
         }},
        {"generic",
         [](QueryRequest& r, std::wstring& t) {
             return RegexQueryRewriter(0, 0, RewriteSettings{}, 0).ModifyQueryUsingRegex(r, t);
         }},
        {"powerbi",
         [](QueryRequest& r, std::wstring& t) {
             return PowerBIRegexRewriter(2, ParserRewriteSettings{}, 0).ModifyQueryUsingRegex(r, t);
         }},
        {"qlik",
         [](QueryRequest& r, std::wstring& t) {
             return PowerBIRegexRewriter(3, ParserRewriteSettings{}, 0).ModifyQueryUsingRegex(r, t);
         }},
    };
}

std::string fnv1a64(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// What the pipeline gave: its result, the request's state and the text.
std::string outcome(const Pipeline& pipeline, const std::string& sql)
{
    QueryOptions options;
    QueryRequest request;
    request.options = &options;
    request.kind = 2;
    std::wstring text = utf8ToWide(sql);
    const int rc = pipeline.rewrite(request, text);
    std::ostringstream out;
    out << "rc=" << rc << " kind=" << request.kind << " parser=" << request.useParser
        << " reports=" << int(options.reportsQuery) << " ignored=" << int(options.ignored)
        << " ksid=" << int(options.ksidReplaced) << " skip=" << int(options.skipSend)
        << " metadataCondition=" << int(options.reportsMetadataCondition) << "\n";
    const std::string written = wideToUtf8(text);
    if (written.size() > 16 * 1024)
        out << "bytes=" << written.size() << " fnv1a64=" << fnv1a64(written) << "\n";
    else
        out << written << "\n";
    return out.str();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(RewriteGoldenTest, PipelinesWriteTheRecordedTextForWholeQueries)
{
    auto corpus = qvbench::rewriteCorpus();
    corpus.emplace_back("mixed", mixedQuery());
    corpus.emplace_back("folding", foldingQuery());
    const bool record = std::getenv("QV_RECORD_REWRITE_GOLDEN") != nullptr;
    for (const Pipeline& pipeline : pipelines()) {
        for (const auto& [size, sql] : corpus) {
            const std::string path = std::string(QV_REWRITE_GOLDEN_DIR) + "/" + pipeline.name + "_" + size + ".txt";
            const std::string got = outcome(pipeline, sql);
            if (record) {
                std::ofstream(path, std::ios::binary) << got;
                continue;
            }
            const std::string want = readFile(path);
            ASSERT_FALSE(want.empty()) << "no recorded output " << path;
            EXPECT_EQ(want, got) << pipeline.name << " on the " << size << " query";
        }
    }
}

} // namespace
