// Client detection of a real process chain: the host application counts when
// it runs the client tool through a helper process. Copies of the probes,
// named like the tools, make the chain.
#include "core/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(ClientDetection, HostApplicationOfAHelperProcessNamesTheClient)
{
    const fs::path spawner = PARENT_PROBE_PATH;
    const fs::path probe = CLIENT_PROBE_PATH;
    testsupport::TempDir dir(probe.parent_path());
    auto copyNamed = [&](const fs::path& from, const std::string& name) {
        const fs::path copy = dir.path() / name;
        if (!fs::exists(copy)) {
            std::error_code ec;
            fs::create_hard_link(from, copy, ec);
            if (ec)
                fs::copy_file(from, copy);
        }
        return copy.string();
    };
    const std::string client = copyNamed(probe, "microsoft.mashup.container.netfx45.exe");
    const struct {
        std::vector<std::string> chain; // outermost first; the client runs under the last
        std::string expected;           // family and client type
    } cases[] = {
        {{"PBIDesktop.exe"}, "2 4\n"},
        {{"PBIDesktop.exe", "launcher"}, "2 4\n"}, // a child of a child of the host
        {{"Other.exe", "launcher"}, "1 1\n"},
        {{"launcher"}, "1 1\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv;
        for (const auto& name : c.chain) {
            argv.push_back(copyNamed(spawner, name));
            argv.push_back("spawn");
        }
        argv.push_back(client);
        const auto result = testsupport::runProgram(argv, {{"ALLUSERSPROFILE", dir.path().string()}});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.expected) << c.chain.front();
    }
}
