// Files and texts from outside: the metadata cache file, the settings file,
// HTML entities and the other text helpers, and Set-Cookie/Cookie headers.
#include "FuzzSupport.h"
#include "core/ConfigFile.h"
#include "core/HttpExchange.h"
#include "core/TextHelpers.h"
#include "core/kshttp.h"
#include "statement/catalog/BICache.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

// libFuzzer calls this once before the first input, so ALLUSERSPROFILE is set before the
// function-local statics below are built and before case 1 passes getenv's result to std::string,
// which must not be null.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    useScratchDataFolder();
    return 0;
}

namespace
{
// Mode "wb" empties an existing file, so nothing of an earlier input remains behind a shorter one.
// When the file cannot be opened it returns silently and the caller goes on.
void writeFile(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte only picks the case, so one byte is the least that works and gives an empty
    // text. A first byte of 6 picks 6 % 4 = 2, the text helpers.
    if (size < 1 || size > 16384)
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        static BICache cache;
        CacheDataSource source{L"fuzz", L"user", L"Yes", L"Yes"};
        CatalogMap catalog;
        FolderList folders;
        // The cache itself names the path, so the bytes land in the file it uses for this source;
        // they must be written before the load.
        writeFile(wideToUtf8Lenient(cache.getCacheFilePath(source)), bytes);
        (void)cache.LoadListFromCache(catalog, folders, source, L"server");            // any answer but a crash
        (void)cache.UpdateFolderListToCache({L"/shared/a", L"/users/user/b"}, source); // any answer but a crash
        CacheDataSource areas{L"fuzz", L"user", L"No", L"No"};
        writeFile(wideToUtf8Lenient(cache.getCacheFilePath(areas)), bytes);
        (void)cache.loadSubjectAreaListFromCache(catalog, areas, L"server"); // any answer but a crash
        (void)cache.saveSubjectAreaListToCache(catalog, areas);              // any answer but a crash
        break;
    }
    case 1: {
        const std::string path = std::string(getenv("ALLUSERSPROFILE")) + "/fuzz.ini";
        writeFile(path, bytes);
        ConfigTree tree;
        // Only a tree that was read with result 0 is written back, over the same file.
        if (readConfigFile(path, tree) == 0)
            writeConfigFile(path, tree);
        break;
    }
    case 2: {
        std::wstring text = utf8ToWideLenient(bytes);
        std::wstring copy = text;
        decodeHtmlEntities(copy);
        escapeXml(text);
        escapeForRegex(text);
        removeBlanksOutsideQuotes(text);
        compareIgnoringCaseAndBlanks(text, copy);
        removeNonWordChars(text);
        urlEncodeWide(copy);
        maskString(text, 2, 2);
        std::string narrow = bytes;
        urlEncode(narrow);
        // The strict conversion may throw range_error on malformed UTF-8, which counts as a valid
        // answer here; another exception type would still end the run.
        try {
            utf8ToWide(bytes);
        } catch (const std::range_error&) {
        }
        break;
    }
    default: {
        static kshttp_curl http(nullptr);
        const std::wstring headers = utf8ToWideLenient(bytes);
        std::wstring out;
        http.GetResponseCookies(headers, out);
        http.GetRequestCookies(headers, out);
        maskCookieValues(headers);
        break;
    }
    }
    return 0;
}
