// A data source read while another program replaces odbc.ini (our own writer
// and the editors put a new file in place by renaming it): each read of a
// data source sees the file before or after the change, never a mix of the
// two. A data source deleted between two questions must not pass for another
// driver's (one without a Driver), nor a connect take its server from one
// version and its port from the other.
#include "TestSupport.h"
#include "odbc/DSNinfo.h"
#include "odbc/DsnStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// ODBCINI pointed at a file of the test's own while it lives.
class ScopedUserIni
{
  public:
    explicit ScopedUserIni(const std::filesystem::path& file)
    {
        if (const char* was = std::getenv("ODBCINI"))
            saved_ = was;
        ::setenv("ODBCINI", file.c_str(), 1);
    }
    ~ScopedUserIni()
    {
        if (saved_.empty())
            ::unsetenv("ODBCINI");
        else
            ::setenv("ODBCINI", saved_.c_str(), 1);
    }
    ScopedUserIni(const ScopedUserIni&) = delete;
    ScopedUserIni& operator=(const ScopedUserIni&) = delete;

  private:
    std::string saved_;
};

std::string version(int n)
{
    const std::string other = "[Other]\nDriver=Other Driver\nDatabase=db\n\n";
    if (n == 0)
        return other;
    const std::string server = n == 1 ? "alpha.example" : "beta.example";
    const std::string port = n == 1 ? "1001" : "2002";
    return other + "[Gone]\nDriver=Quorvane Driver\nDESCRIPTION=v" + std::to_string(n) + "\nSERVER=" + server +
           "\nPORT=" + port + "\nUID=u\n";
}

// A writer replaces the file, in an order drawn from a fixed seed, with one of
// three versions (no such data source, or it on one server or the other)
// while data sources are read; every read answers with one version whole.
TEST(OdbcIniReads, ADataSourceReadWhileTheFileIsReplacedIsSeenWhole)
{
    TempDir dir;
    const std::filesystem::path ini = dir.path() / "odbc.ini";
    writeFile(ini, version(1));
    const ScopedUserIni user(ini);
    for (const unsigned seed : {114u, 1140u}) {
        std::atomic<bool> done{false};
        std::thread writer([&] {
            std::mt19937 draw(seed);
            const std::filesystem::path next = dir.path() / "odbc.ini.next";
            while (!done) {
                writeFile(next, version(static_cast<int>(draw() % 3)));
                std::filesystem::rename(next, ini);
            }
        });
        std::set<std::pair<std::wstring, std::wstring>> seen;
        int missing = 0;
        for (int i = 0; i < 3000; ++i) {
            std::wstring driver;
            const DsnOwner owner = dsnOwner(odbcIniStore(), L"Gone", &driver);
            ASSERT_NE(owner, DsnOwner::OtherDriver)
                << "read " << i << ": Driver=\"" << std::string(driver.begin(), driver.end()) << "\"";
            DSNinfo info;
            info.DSN = L"Gone";
            std::wstring error;
            if (info.LoadDSNinfo(error) != 0) {
                ++missing;
                continue;
            }
            const std::pair<std::wstring, std::wstring> at{info.SERVER, info.PORT};
            ASSERT_TRUE(at == std::make_pair(std::wstring(L"alpha.example"), std::wstring(L"1001")) ||
                        at == std::make_pair(std::wstring(L"beta.example"), std::wstring(L"2002")))
                << "read " << i << ": SERVER=" << std::string(at.first.begin(), at.first.end())
                << " PORT=" << std::string(at.second.begin(), at.second.end());
            ASSERT_EQ(info.DESCRIPTION, at.first == L"alpha.example" ? L"v1" : L"v2");
            seen.insert(at);
        }
        done = true;
        writer.join();
        EXPECT_GT(missing, 0) << "seed " << seed;
        EXPECT_EQ(seen.size(), 2u) << "seed " << seed;
    }
}

} // namespace
