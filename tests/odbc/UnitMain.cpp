// Unit tests run with a private data folder: the driver object and its trace
// log are built on first use and write under $ALLUSERSPROFILE.
#include "TestSupport.h"
#include "odbc/KSQuorvane.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    TempDir data;
    setenv("ALLUSERSPROFILE", data.str().c_str(), 1);
    // Build the driver object first: its trace log then writes into the data folder.
    getConnector();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    releaseConnector();
    return rc;
}
