// quorvanecfg commands that open a dialog in the terminal.
#pragma once
#include <string>

// "Launch-AdvancedSettings": the advanced settings dialog on the driver's
// settings; `output` stays empty. Needs a terminal on standard input and output.
int launchAdvancedSettings(std::string& output);
