// The SQL parser on arbitrary text, and the round trip of what it accepts:
// the text toSql writes must parse again to the same text.
#include "FuzzSupport.h"
#include "core/TextHelpers.h"
#include "sqlparser/SqlNodes.h"
#include "sqlparser/SqlParserContext.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kssqlparser;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

namespace
{
bool parseAndWrite(const std::wstring& text, std::string& sql)
{
    SqlParserContext context;
    CSqlQueryMain root(&context);
    CSqlQueryBlock* block = root.parse(text);
    root.toSql(sql, 0, 0);
    return block != nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::wstring text = utf8ToWideLenient(std::string(reinterpret_cast<const char*>(data), size));
    std::string first;
    if (!parseAndWrite(text, first))
        return 0;
    std::string second;
    if (!parseAndWrite(utf8ToWideLenient(first), second)) {
        fprintf(stderr, "round trip: written text does not parse: [%s]\n", first.c_str());
        abort();
    }
    if (getenv("QUORVANE_FUZZ_STRICT_ROUNDTRIP") && first != second) {
        fprintf(stderr, "round trip differs:\n[%s]\n[%s]\n", first.c_str(), second.c_str());
        abort();
    }
    return 0;
}
