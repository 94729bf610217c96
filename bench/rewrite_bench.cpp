// rewrite_bench: cost of turning client SQL into the server's logical SQL, per
// query size, through the regular-expression pipeline or the parser.
//
//   rewrite_bench --pipeline regex|parser [--seconds S] [--size NAME] [--iterations N]
//
// --size runs one statement of the corpus (short, medium, 20k, 200k) instead of
// all. --iterations runs exactly N rewrites of each statement instead of as many
// as fit in S seconds: with a fixed count, instruction counts taken under
// valgrind --tool=callgrind can be compared between two builds whatever the
// machine's load.
//
// One process per pipeline, so the peak RSS printed belongs to that pipeline.
// The corpus is generated: Tableau-shaped queries of about 60 B (short), 2 KB
// (medium: joins, CASE, aggregates, a derived table, an IN list), 20 KB and
// 200 KB (many select items and a long IN list, as filters on many values give).
// The pipelines present in this build are compiled in; a missing one prints
// "skipped".

#include "bench/BenchTable.h"
#include "bench/RewriteCorpus.h"

#if defined(QVBENCH_HAVE_REGEX_REWRITER)
#include "statement/rules/RegexQueryRewriter.h"
#endif
#if defined(QVBENCH_HAVE_SQLPARSER)
#include "sqlparser/SqlNodes.h"
#include "sqlparser/SqlParserContext.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::wstring widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
} // the corpus is ASCII

// One rewrite; returns false when the pipeline refused the text.
using Rewrite = bool (*)(const std::string& utf8, const std::wstring& wide, std::size_t& outChars);

#if defined(QVBENCH_HAVE_REGEX_REWRITER)
bool regexRewrite(const std::string&, const std::wstring& wide, std::size_t& outChars)
{
    QueryOptions options;
    QueryRequest request;
    request.options = &options;
    request.kind = 2;
    std::wstring text = wide;
    RegexQueryRewriter rewriter(1, 1, RewriteSettings{}, 0);
    const int rc = rewriter.ModifyQueryUsingRegex(request, text);
    outChars = text.size();
    return rc >= 0;
}
#endif

#if defined(QVBENCH_HAVE_SQLPARSER)
// Parse into a tree and write the tree back out: the work every parser
// rewrite does before and after its tree edits.
bool parserRewrite(const std::string&, const std::wstring& wide, std::size_t& outChars)
{
    kssqlparser::SqlParserContext context;
    kssqlparser::CSqlQueryMain root(&context);
    if (!root.parse(wide))
        return false;
    std::string out;
    root.toSql(out, 0, 0);
    outChars = out.size();
    return !out.empty();
}
#endif

} // namespace

int main(int argc, char** argv)
{
    std::string pipeline;
    std::string onlySize;
    double budget = 0.5;
    long fixedIterations = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--pipeline")
            pipeline = argv[i + 1];
        else if (a == "--size")
            onlySize = argv[i + 1];
        else if (a == "--seconds" || a == "--iterations") {
            char* end = nullptr;
            const double value = std::strtod(argv[i + 1], &end);
            if (end == argv[i + 1] || *end != '\0' || !(value > 0)) {
                std::fprintf(stderr, "rewrite_bench: %s takes a number above 0, not %s\n", a.c_str(), argv[i + 1]);
                return 2;
            }
            if (a == "--seconds")
                budget = value;
            else if (value >= 1 && value <= 1e9)
                fixedIterations = static_cast<long>(value);
            else {
                std::fprintf(stderr, "rewrite_bench: --iterations takes a count from 1 to 10^9, not %s\n", argv[i + 1]);
                return 2;
            }
        }
    }
    Rewrite rewrite = nullptr;
    const char* missing = "unknown pipeline (regex or parser)";
#if defined(QVBENCH_HAVE_REGEX_REWRITER)
    if (pipeline == "regex")
        rewrite = regexRewrite;
#else
    if (pipeline == "regex")
        missing = "the regular-expression rewriter (statement/rules/RegexQueryRewriter.h) is not in this build";
#endif
#if defined(QVBENCH_HAVE_SQLPARSER)
    if (pipeline == "parser")
        rewrite = parserRewrite;
#else
    if (pipeline == "parser")
        missing = "the SQL parser (sqlparser/) is not in this build";
#endif
    const double base = qvbench::currentRssMb();
    bool sizeFound = onlySize.empty();
    for (const auto& [name, sql] : qvbench::rewriteCorpus()) {
        if (!onlySize.empty() && name != onlySize)
            continue;
        sizeFound = true;
        if (!rewrite) {
            std::printf("BENCH rewrite_%s size=%s bytes=%zu skipped: %s\n", pipeline.c_str(), name.c_str(), sql.size(),
                        missing);
            continue;
        }
        const std::wstring wide = widen(sql);
        std::size_t outChars = 0;
        bool ok = true;
        long iterations = 0;
        const double w0 = qvbench::wallSeconds(), c0 = qvbench::cpuSeconds();
        double elapsed = 0;
        try {
            do {
                ok = rewrite(sql, wide, outChars) && ok;
                ++iterations;
                elapsed = qvbench::wallSeconds() - w0;
            } while (fixedIterations > 0 ? iterations < fixedIterations
                                         : (elapsed < budget && iterations < 100000) || iterations < 3);
        } catch (const std::exception& e) {
            std::printf("BENCH rewrite_%s size=%s bytes=%zu skipped: threw %s\n", pipeline.c_str(), name.c_str(),
                        sql.size(), e.what());
            continue;
        }
        const double cpu = qvbench::cpuSeconds() - c0;
        std::printf("BENCH rewrite_%s size=%s bytes=%zu us_per_query=%.1f cpu_us_per_query=%.1f iterations=%ld "
                    "out_chars=%zu rss_mb=%.1f base_mb=%.1f%s\n",
                    pipeline.c_str(), name.c_str(), sql.size(), elapsed * 1e6 / iterations, cpu * 1e6 / iterations,
                    iterations, outChars, qvbench::peakRssMb(), base, ok ? "" : " REFUSED");
        std::fflush(stdout);
    }
    if (!sizeFound) {
        std::fprintf(stderr, "rewrite_bench: no statement named %s in the corpus (short, medium, 20k or 200k)\n",
                     onlySize.c_str());
        return 2;
    }
    return 0;
}
