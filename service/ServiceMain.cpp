// ksqvservice: the session service that owns the shared session segments.
#include "service/ServiceApp.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return serviceProgramMain(args);
}
