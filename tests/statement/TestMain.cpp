// The rewriting tests keep their trace log in a temporary data folder, so a
// test can read the lines the rewriter wrote.
#include "core/TraceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string folder = (std::filesystem::temp_directory_path() / "qvstmt-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("mkdtemp failed");
    ::setenv("ALLUSERSPROFILE", folder.c_str(), 1);
    int rc = 0;
    {
        TraceLog log(&mainTraceLog);
        log.initialize(std::filesystem::path(folder).wstring(), L"quorvane", TL_ERROR | TL_WARN | TL_INFO | TL_INFO2);
        rc = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return rc;
}
