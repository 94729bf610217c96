// Every foundation test process gets its own data folder: ALLUSERSPROFILE
// points into a temporary folder for the whole run.
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testsupport::TempDir profile;
    ::setenv("ALLUSERSPROFILE", profile.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
