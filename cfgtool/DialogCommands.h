// quorvanecfg commands that open a dialog in the terminal.
#pragma once
#include <string>

// "Launch-AdvancedSettings": the advanced settings dialog on the driver
// object's settings; `output` stays empty. 0 when the dialog was shown, -1
// without a terminal on standard input and output.
int launchAdvancedSettings(std::string& output);

// "Launch_odbcad32": the list of this driver's data sources, each opening the
// data-source setup dialog. 0 when the dialog was shown, -1 without a
// terminal on standard input and output.
int launchDataSourcesDialog();
