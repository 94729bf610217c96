// Helper program for the client-detection tests: prints the family and client
// type that the detection gives this process (copies of it take the image
// names of client tools).
#include "odbc/ClientDetection.h"

#include <cstdio>

int main()
{
    const ClientProcessRow& row = detectClientProcess();
    std::printf("%d %d\n", row.family, row.clientType);
    return 0;
}
