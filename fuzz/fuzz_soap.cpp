// SOAP answers and rowset pages: parseXML, parseSoapFault, the rowset shape
// scan, and the rowset reader on both its whole-tree and its sliced path.
#include "FuzzSupport.h"
#include "core/ErrorInfo.h"
#include "ksobiee/ResultSet.h"
#include "ksobiee/ksobiee.h"
#include "ksobiee/ksobiee_api.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        XmlDocument document;
        ErrorInfo error;
        if (parseXML(document, text, &error) == 0)
            parseSoapFault(document, &error);
    }
    for (size_t perSlice : {1, 2, 1000}) {
        const RowsetLayout layout = scanRowsetText(text, perSlice);
        if (layout.sliced) {
            if (layout.rowsBegin > layout.rowsEnd || layout.rowsEnd > text.size() || layout.cuts.empty() ||
                layout.cuts.front() != layout.rowsBegin)
                abort();
            for (size_t i = 0; i < layout.cuts.size(); ++i)
                if (layout.cuts[i] >= layout.rowsEnd || (i && layout.cuts[i] <= layout.cuts[i - 1]))
                    abort();
        }
    }
    QueryOptions options;
    {
        ResultSet rs;
        (void)parseRowsetSync(text, rs, options);
    }
    // The same text with a thousand rows in front of its first Row: a page
    // large enough to be read a slice at a time, the input's rows in the
    // second slice.
    const size_t firstRow = text.find("<Row");
    if (firstRow != std::string::npos) {
        std::string large = text.substr(0, firstRow);
        for (int i = 0; i < 1000; ++i)
            large += "<Row><Column0>x</Column0></Row>";
        large.append(text, firstRow, std::string::npos);
        ResultSet rs;
        (void)parseRowsetSync(large, rs, options);
    }
    return 0;
}
