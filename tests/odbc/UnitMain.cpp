// Unit tests run with a private data folder: the driver object and its trace
// log are built on first use and write under $ALLUSERSPROFILE.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    TempDir data;
    setenv("ALLUSERSPROFILE", data.str().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
