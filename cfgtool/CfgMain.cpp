// quorvanecfg: the console configuration program.
#include "cfgtool/DialogCommands.h"
#include "core/AppConstants.h"
#include "core/TextHelpers.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
    AppConstants& app = getAppConstants();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "Launch-AdvancedSettings") == 0) {
            std::string output;
            launchAdvancedSettings(output);
            std::cout << output << "\n";
            return 0;
        }
        if (std::strcmp(argv[i], "/Version") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Status: 0\n"
                      << "Message: " << wideToUtf8Lenient(app.product()) << " " << wideToUtf8Lenient(app.version())
                      << ", data folder " << wideToUtf8Lenient(app.dataFolder()) << "\n";
        }
    }
    return 0;
}
