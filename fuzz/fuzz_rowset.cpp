// The rows reader against the XML parser: every input is read by both (as a
// page and with a thousand rows in front, so the input's rows come late), and
// the readings must be the same, cell for cell. A difference aborts.
#include "FuzzSupport.h"
#include "ksobiee/ResultSet.h"
#include "ksobiee/RowsetReader.h"
#include "ksobiee/ksobiee.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

std::string reading(const ResultSet& rs)
{
    std::string out;
    for (const ColumnInfo& c : rs.columns())
        out += std::to_string(c.sqlType) + "/" + std::to_string(c.ksid) + "/" + std::to_string(c.ordinal) + "|";
    for (size_t i = 0; i < rs.rows().size(); ++i) {
        out += "\n";
        for (size_t k = 0; k < rs.rows()[i].size(); ++k) {
            out += std::string(rs.rows()[i].cell(k));
            out += '\x1f';
        }
    }
    return out;
}

void compare(const std::string& text)
{
    QueryOptions options;
    ResultSet byReader, byParser;
    byReader.rows().emplace_back(1, L"held");
    byParser.rows().emplace_back(1, L"held");
    const bool readerRead = parseRowsetSync(text, byReader, options).ok();
    const bool parserRead = parseRowsetSyncByParser(text, byParser, options).ok();
    if (reading(byReader) != reading(byParser) || readerRead != parserRead)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    compare(text);
    RowsetStart start;
    if (findRowsetStart(text, start)) {
        std::string large = text.substr(0, start.rowsBegin);
        for (int i = 0; i < 1000; ++i)
            large += "<Row><Column0>x</Column0></Row>";
        large.append(text, start.rowsBegin, std::string::npos);
        compare(large);
    }
    return 0;
}
