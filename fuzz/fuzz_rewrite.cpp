// The two rewriting routes on arbitrary client SQL: no crash, no hang, and
// never an empty statement reported as ready to send.
#include "FuzzSupport.h"
#include "core/TextHelpers.h"
#include "ksobiee/ResultSet.h"
#include "ksobiee/obidefs.h"
#include "statement/rules/ParserQueryRewriter.h"
#include "statement/rules/RegexQueryRewriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

namespace
{
struct Request {
    QueryOptions options;
    ResultSet result;
    QueryRequest request;
    explicit Request(int kind)
    {
        request.kind = kind;
        request.options = &options;
        request.resultSet = &result;
    }
};

void checkSent(const char* route, int rc, const std::wstring& text, const std::wstring& input)
{
    if (rc >= 0 && text.empty() && !input.empty()) {
        fprintf(stderr, "%s: empty statement reported as success\n", route);
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const int family = 1 + data[0] % 4; // Tableau, Power BI, Qlik, generic
    const int kind = data[1] % 3;
    const std::wstring input = utf8ToWideLenient(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    ParserRewriteSettings settings;
    {
        Request r(kind);
        std::wstring text = input;
        ParserQueryRewriter parser(family, settings);
        const int rc = parser.ModifyQueryUsingParser(r.request, text);
        checkSent("parser route", rc, text, input);
    }
    {
        Request r(kind);
        std::wstring text = input;
        ParserQueryRewriter assist(family, settings);
        RegexQueryRewriter regex(family, 0, settings, 0, nullptr, nullptr, nullptr, &assist);
        try {
            const int rc = regex.ModifyQueryUsingRegex(r.request, text);
            checkSent("regex route", rc, text, input);
        } catch (const std::runtime_error&) {
            // Boost.Regex giving up on a pathological text is reported to the
            // caller, which fails the statement; not a crash.
        }
    }
    return 0;
}
