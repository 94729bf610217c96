// The systemd unit of the session service: what it says, where it goes, and
// how "/install" and "/uninstall" write and remove it beside the registration.
// The unit folder is a temporary one; the system's own is never touched.
#include "TestSupport.h"

#include "core/SessionServiceStart.h"
#include "platform/Platform.h"
#include "platform/ServiceControl.h"
#include "service/ServiceApp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// The unit text for a program, written out in full.
std::string expectedUnit(const std::string& binaryPath)
{
    return "[Unit]\n"
           "Description=Quorvane service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           binaryPath +
           "\n"
           "KillSignal=SIGTERM\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// A fresh unit folder per test, inside the test's data folder.
class SystemdUnitTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = testDataFolder() + "/units-" + info->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
        unit = folder + "/ksqvservice.service";
        oldMask = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(oldMask);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    std::string folder;
    std::string unit;
    mode_t oldMask = 0;
};

TEST_F(SystemdUnitTest, WritesTheUnitReadableByAllAndReplacesAnOlderOne)
{
    // An older unit, longer than the new text, is replaced whole.
    std::ofstream(unit) << expectedUnit("/opt/old/place/of/the/program/ksqvservice") << "Restart=always\n";
    int error = -1;
    ASSERT_TRUE(ksplatform::writeSystemdUnit(folder, "ksqvservice", "Quorvane service", "/usr/bin/ksqvservice", error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readFileBytes(unit), expectedUnit("/usr/bin/ksqvservice"));
    struct stat st {
    };
    ASSERT_EQ(::lstat(unit.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    EXPECT_TRUE(ksplatform::removeSystemdUnit(folder, "ksqvservice"));
    EXPECT_FALSE(fileExists(unit));
    EXPECT_FALSE(ksplatform::removeSystemdUnit(folder, "ksqvservice")); // nothing left to remove
}

TEST_F(SystemdUnitTest, ALinkInTheUnitsPlaceIsNotFollowed)
{
    const std::string target = folder + "/elsewhere";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(::symlink(target.c_str(), unit.c_str()), 0);
    int error = 0;
    EXPECT_FALSE(
        ksplatform::writeSystemdUnit(folder, "ksqvservice", "Quorvane service", "/usr/bin/ksqvservice", error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(readFileBytes(target), "keep\n");
}

TEST_F(SystemdUnitTest, AMissingFolderIsAnError)
{
    int error = 0;
    EXPECT_FALSE(ksplatform::writeSystemdUnit(folder + "/missing", "ksqvservice", "Quorvane service",
                                              "/usr/bin/ksqvservice", error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(SystemdUnitTest, InstallWritesTheUnitBesideTheRegistrationAndUninstallRemovesBoth)
{
    const std::string registration = ksplatform::serviceRegistrationFile(testDataFolder(), kSessionServiceName);
    const std::string program = ksplatform::getExecutablePath();
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(fileExists(registration));

    EXPECT_EQ(SvcInstall(folder), 0);
    EXPECT_EQ(readFileBytes(registration), program + "\n");
    EXPECT_EQ(readFileBytes(unit), expectedUnit(program));

    EXPECT_EQ(SvcUnInstall(folder), 0);
    EXPECT_FALSE(fileExists(registration));
    EXPECT_FALSE(fileExists(unit));
}

TEST_F(SystemdUnitTest, WithoutAUnitFolderOnlyTheRegistrationIsWritten)
{
    const std::string registration = ksplatform::serviceRegistrationFile(testDataFolder(), kSessionServiceName);
    EXPECT_EQ(SvcInstall(std::string()), 0);
    EXPECT_TRUE(fileExists(registration));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(SvcUnInstall(std::string()), 0);
    EXPECT_FALSE(fileExists(registration));
}

TEST_F(SystemdUnitTest, AMovedDataFolderGetsNoUnit)
{
    // The tests' data folder comes from ALLUSERSPROFILE: a unit would start
    // the service for the system's folder, not this one.
    ASSERT_NE(std::getenv("ALLUSERSPROFILE"), nullptr);
    EXPECT_EQ(systemdUnitFolder(), "");
}

} // namespace
